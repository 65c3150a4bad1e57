// The fonts the custom controls start with; the window later sets only their pixel sizes.
#pragma once

#include "KelvoGfx.h"
#include "KelvoTheme.h"

#include <QFont>

namespace kelvo {

// The design face at a point size, with every attribute set here, so nothing is inherited from
// the parent's font.
inline QFont OwnFont(int PointSize) {
    QFont f(FontFamily(DesignFace));
    f.setPointSize(PointSize);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    f.setUnderline(false);
    f.setStrikeOut(false);
    return f;
}

// The design face at a point size, bold or not.
inline QFont DesignFont(int points, bool bold) {
    QFont f(FontFamily(DesignFace));
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

} // namespace kelvo
