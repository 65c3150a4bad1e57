#pragma once

#include <QIcon>
#include <QImage>

namespace kelvo {

// The maker's word mark, 200 x 66 RGBA, decoded from the PNG built into the client. A null image
// when the data cannot be decoded.
QImage LoadLogo();

// The application icon (the word mark's ring on a blue tile) at 48, 128 and 256 pixels, the same
// pictures that are installed for the desktop. An empty icon when the data cannot be decoded.
QIcon LoadAppIcon();

} // namespace kelvo
