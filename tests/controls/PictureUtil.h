// Helpers the control tests share: comparing painted colours, and writing pictures of the
// controls for a person to look at.
#pragma once

#include "KelvoGfx.h"
#include "QtPrinters.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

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

// The folder named by KELVO_SHOTS_DIR, or empty when it is not set: a picture test then skips.
// When set, the stand-in fonts are installed so the pictures show the designed faces.
inline QString ShotsDir() {
    const QString dir = qEnvironmentVariable("KELVO_SHOTS_DIR");
    if (!dir.isEmpty()) {
        InstallFontSubstitutes();
    }
    return dir;
}

// Saves picture as <dir>/<name>.png; a failed save fails the test.
inline void SaveShot(const QImage& picture, const QString& dir, const QString& name) {
    const QString file = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    EXPECT_TRUE(picture.save(file)) << file.toStdString();
}

// Lays pictures out in a grid on a light grey ground: one row per inner list, left to right.
inline QImage ContactSheet(const std::vector<std::vector<QImage>>& rows) {
    const int gap = 6;
    int w = 0, h = gap;
    for (const auto& row : rows) {
        int rw = gap, rh = 0;
        for (const QImage& img : row) {
            rw += img.width() + gap;
            rh = std::max(rh, img.height());
        }
        w = std::max(w, rw);
        h += rh + gap;
    }
    QImage sheet(w, h, QImage::Format_RGB32);
    sheet.fill(QColor(0xDD, 0xDD, 0xDD));
    QPainter p(&sheet);
    int y = gap;
    for (const auto& row : rows) {
        int x = gap, rh = 0;
        for (const QImage& img : row) {
            p.drawImage(x, y, img);
            x += img.width() + gap;
            rh = std::max(rh, img.height());
        }
        y += rh + gap;
    }
    return sheet;
}

} // namespace kelvo::testutil
