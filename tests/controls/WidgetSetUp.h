// Setting up a control the way the window would, shared by the control tests and the picture
// program: a plain ground behind it and a font given in pixels.
#pragma once

#include "KelvoTheme.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>

namespace kelvo::testutil {

// The widget paints its whole background in colour.
inline void FillBackground(QWidget& widget, QColor colour) {
    widget.setAutoFillBackground(true);
    QPalette pal = widget.palette();
    pal.setColor(QPalette::Window, colour);
    widget.setPalette(pal);
}

// The design face at a pixel size, as the window sets the controls' fonts.
inline QFont PixelFont(int px) {
    QFont f(DesignFace);
    f.setPixelSize(px);
    return f;
}

} // namespace kelvo::testutil
