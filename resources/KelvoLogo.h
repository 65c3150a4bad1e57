#pragma once

#include <QIcon>
#include <QImage>

#include <vector>

namespace kelvo {

// The maker's word mark, 200 x 66 RGBA, decoded from the PNG built into the client. A null image
// when the data cannot be decoded.
QImage LoadLogo();

// The application icon (the word mark's ring on a blue tile) at 48, 128 and 256 pixels, the same
// pictures that are installed for the desktop, in two steps so that the decoding can run on a
// worker while the window is built: the pictures (any thread; those that cannot be decoded are
// left out), then the icon made of them (the window's thread).
std::vector<QImage> LoadAppIconImages();
QIcon AppIconFrom(const std::vector<QImage>& Images);

} // namespace kelvo
