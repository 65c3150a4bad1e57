/*
 * Draws the small glyphs for a user, mail, globe or lock at the right end of a round field or
 * combo. Each shape is placed in units of s around the rectangle's centre through the X and Y
 * helpers, so the glyph scales with the rectangle's smaller side. Stroke widths come from s but
 * have floors, so small icons stay visible.
 */
#include "KelvoFieldIcon.h"

#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace kelvo {

void DrawFieldIcon(QPainter& Canvas, TIconKind Kind, const TRect& Rect, TColor Colour) {
    const float cx = (Rect.Left + Rect.Right) / 2.0f;
    const float cy = (Rect.Top + Rect.Bottom) / 2.0f;
    // s is five elevenths of the smaller side. A 46 by 46 rectangle gives s ≈ 20.9, so an offset
    // of ±0.5 lands about 10.5 pixels from the centre.
    const float s = std::min(Rect.Width(), Rect.Height()) * 5.0f / 11.0f;
    // The outline width is s/9 with a floor of 1.6 pixels: s ≈ 20.9 gives about 2.3, and any s
    // under 14.4 gets the floor.
    const float lw = std::max(s / 9.0f, 1.6f);
    const float thin = std::max(0.6f * lw, 1.2f);
    auto X = [&](float a) { return cx + a * s; };
    auto Y = [&](float b) { return cy + b * s; };
    switch (Kind) {
    case icUser: {
        DrawOval(Canvas, Colour, 255, X(-0.2f), Y(-0.48f), 0.4f * s, 0.4f * s, clNone, 0);
        DrawOval(Canvas, Colour, 255, X(-0.4f), Y(0.02f), 0.8f * s, 0.84f * s, clNone, 0);
        // Erase the lower half of the shoulders, leaving a flat-bottomed dome. nearbyint rounds
        // halves to even.
        const int l = static_cast<int>(std::nearbyint(X(-0.45f)));
        const int t = static_cast<int>(std::nearbyint(Y(0.42f)));
        // The extra pixel widens the erased band by one column on the right.
        const int r = static_cast<int>(std::nearbyint(X(0.45f))) + 1;
        const int b = static_cast<int>(std::nearbyint(Y(0.95f)));
        // The fill is skipped when the band rounds to nothing on a tiny rectangle.
        if (r > l && b > t)
            Canvas.fillRect(QRect(l, t, r - l, b - t), Qt::white);
        break;
    }
    case icMail:
        DrawRoundRect(Canvas, clNone, 255, X(-0.55f), Y(-0.36f), 1.1f * s, 0.74f * s, 0.12f * s,
                      Colour, lw);
        DrawPolyline(Canvas,
                     QPolygonF({QPointF(X(-0.5f), Y(-0.28f)), QPointF(X(0), Y(0.08f)),
                                QPointF(X(0.5f), Y(-0.28f))}),
                     Colour, lw);
        break;
    case icGlobe:
        DrawOval(Canvas, Colour, 255, X(-0.48f), Y(-0.48f), 0.96f * s, 0.96f * s, clNone, 0);
        // The equator and meridian are drawn in white over the filled disc, so they read as gaps
        // in it.
        DrawPolyline(Canvas, QPolygonF({QPointF(X(-0.46f), cy), QPointF(X(0.46f), cy)}), clWhite,
                     thin);
        DrawOval(Canvas, clNone, 255, X(-0.2f), Y(-0.48f), 0.4f * s, 0.96f * s, clWhite, thin);
        break;
    case icLock:
        DrawArcLine(Canvas, Colour, X(-0.22f), Y(-0.5f), 0.44f * s, 0.7f * s, 180, 180, lw);
        DrawRoundRect(Canvas, Colour, 255, X(-0.36f), Y(-0.04f), 0.72f * s, 0.52f * s, 0.1f * s,
                      clNone, 0);
        break;
    }
}

} // namespace kelvo
