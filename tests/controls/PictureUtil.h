// Helpers the control tests share: comparing painted colours and giving a widget a plain ground.
#pragma once

#include "KelvoGfx.h"
#include "QtPrinters.h"

#include <QColor>
#include <QPalette>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kelvo::testutil {

// Red, green and blue each within tol of the other colour's; alpha is not compared.
inline bool Near(QColor a, QColor b, int tol) {
    return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
           std::abs(a.blue() - b.blue()) <= tol;
}
inline bool Near(QRgb a, QRgb b, int tol) {
    return Near(QColor(a), QColor(b), tol);
}

// "#rrggbb", for failure messages.
inline std::string Describe(QColor c) {
    return c.name().toStdString();
}

// The widget paints its whole background in colour.
inline void FillBackground(QWidget& widget, QColor colour) {
    widget.setAutoFillBackground(true);
    QPalette pal = widget.palette();
    pal.setColor(QPalette::Window, colour);
    widget.setPalette(pal);
}

} // namespace kelvo::testutil
