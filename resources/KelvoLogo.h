#pragma once

#include <QImage>

namespace kelvo {

// The maker's word mark, 200 x 66 RGBA, decoded from the PNG built into the client. A null image
// when the data cannot be decoded.
QImage LoadLogo();

} // namespace kelvo
