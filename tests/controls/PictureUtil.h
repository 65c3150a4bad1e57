// Helpers the control tests share: comparing painted colours, and the set-up of WidgetSetUp.h.
#pragma once

#include "KelvoGfx.h"
#include "QtPrinters.h"
#include "WidgetSetUp.h"

#include <QColor>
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

} // namespace kelvo::testutil
