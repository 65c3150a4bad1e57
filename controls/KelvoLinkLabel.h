// Screen-reader support for the window's one-line text links, which are plain labels.
#pragma once

class QWidget;

namespace kelvo {

// Makes a one-line label that acts on Enter read as a link to screen readers: role link, named
// by its text, its press action sends it Enter. Call before the label is first shown.
void MarkAsLink(QWidget* ALabel);

} // namespace kelvo
