// The fonts the custom controls start with; the window later sets only their pixel sizes.
#pragma once

#include "KelvoGfx.h"

#include <QFont>
#include <QString>

namespace kelvo {

// A font that sets every attribute itself, so nothing is inherited from the parent's font.
inline QFont OwnFont(const QString& Family, int PointSize) {
    QFont f(FontFamily(Family));
    f.setPointSize(PointSize);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    f.setUnderline(false);
    f.setStrikeOut(false);
    return f;
}

// The design face at a point size, bold or not.
inline QFont DesignFont(int points, bool bold) {
    QFont f(FontFamily(QStringLiteral("Segoe UI")));
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

} // namespace kelvo
