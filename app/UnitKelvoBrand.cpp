// The window's own painting: the white right-hand part and the blue brand panel on the left with
// its circle, logo card, headline, lead text and benefit list. The state panels lie on top of the
// white part and paint themselves.
#include "UnitKelvo.h"

#include "KelvoGfx.h"
#include "KelvoTheme.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kelvo {

// Order matters because each fill covers the one before it: the white part right of FLeftW, then
// the brand strip row by row, then the circle clipped to the strip, then the brand content on top.
// FCardRect spans the whole client area, as InitWindowFrame sets it.
void TForm1::FormPaint(QPainter& Canvas) {
    const TRect& c = FCardRect;
    Canvas.fillRect(QRect(c.Left + FLeftW, c.Top, c.Right - (c.Left + FLeftW), c.Height()),
                    Qt::white);

    // One row at a time, exactly as BrandColorAt defines the gradient.
    for (int y = c.Top; y < c.Bottom; ++y)
        Canvas.fillRect(QRect(c.Left, y, FLeftW, 1), BrandColorAt(y));

    // The circle's centre sits 90% across and 93% down the strip, so most of it falls outside and
    // the clip rectangle trims it. For example, FLeftW 360 and height 632 give r 169, centre x
    // Left+324 and y Top+587.
    const int r = FLeftW * 47 / 100;
    const int cx = c.Left + FLeftW * 9 / 10;
    const int cy = c.Top + c.Height() * 93 / 100;
    FillOvalClipped(Canvas, TRect{c.Left, c.Top, c.Left + FLeftW, c.Bottom}, clWhite, cx - r,
                    cy - r, 2 * r, 2 * r, 26);

    PaintBrand(Canvas);
}

// t is the percentage down the card, clamped to 0..100, and each channel rises linearly with it.
// For example, h 632 and y 316 give t 50 and RGB(11,107,188); t 100 gives RGB(14,122,208).
// max(...,1) keeps an empty card from dividing by zero.
QColor TForm1::BrandColorAt(int y) const {
    const int h = std::max(FCardRect.Height(), 1);
    const int t = std::clamp((y - FCardRect.Top) * 100 / h, 0, 100);
    return QColor(8 + t * 6 / 100, 92 + t * 30 / 100, 168 + t * 40 / 100);
}

// Sets the pen and brush as well as the font, so text drawn next is white and unfilled whatever
// the shape drawing left in the painter.
void TForm1::SetBrandFont(QPainter& Canvas, const QString& FontName, int Size, bool Bold) {
    QFont f(FontFamily(FontName));
    f.setPixelSize(Scale(Size));
    f.setBold(Bold);
    Canvas.setFont(f);
    Canvas.setPen(Qt::white);
    Canvas.setBrush(Qt::NoBrush);
}

// The text column runs from 42 inside the card's left edge to 36 short of the strip's right edge.
// The height is returned so callers can stack blocks below it.
int TForm1::DrawBrandText(QPainter& Canvas, const QString& Text, int Top) {
    const int x0 = FCardRect.Left + Scale(42);
    const int x1 = FCardRect.Left + FLeftW - Scale(36);
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
    // The measured height replaces the 400 of the starting rectangle: the text is never cut.
    const QRect measured = Canvas.boundingRect(QRect(x0, Top, x1 - x0, Scale(400)), flags, Text);
    const int h = measured.height();
    Canvas.drawText(QRect(x0, Top, x1 - x0, h), flags, Text);
    return h;
}

// Draws from the top down, with y advancing by each block's measured height plus a fixed gap.
void TForm1::PaintBrand(QPainter& Canvas) {
    const int x0 = FCardRect.Left + Scale(42);
    const int x1 = FCardRect.Left + FLeftW - Scale(36);
    const int y0 = FCardRect.Top + Scale(38);

    const int w = Scale(136);
    // Keeps the logo's aspect ratio at width w. For example, a 400×120 image gives 136*120/400 =
    // 40.8, rounded to 41. With zero width, Scale(40) still gives the white card a height.
    const int hl = FLogoPng.width() > 0
                       ? int(std::lround(double(FLogoPng.height()) * w / FLogoPng.width()))
                       : Scale(40);

    // The card adds 12 of padding left and right and 10 top and bottom around the logo.
    DrawRoundRect(Canvas, clWhite, 255, x0, y0, w + Scale(24), hl + Scale(20), Scale(10), clNone,
                  0);
    if (!FLogoPng.isNull()) {
        const int lx = x0 + Scale(12);
        const int ly = y0 + Scale(10);
        DrawPng(Canvas, FLogoPng, TRect{lx, ly, lx + w, ly + hl});
    }

    int y = y0 + hl + Scale(20) + Scale(56);

    SetBrandFont(Canvas, QStringLiteral("Arial"), 30, true);
    int h = DrawBrandText(Canvas, LangText(txBrandHeadline), y);
    y += h + Scale(20);

    SetBrandFont(Canvas, DesignFace, 13, true);
    h = DrawBrandText(Canvas, LangText(txBrandLead), y);
    y += h + Scale(28);

    const QString items[] = {
        LangText(txBenefitValidity),
        LangText(txBenefitUpdates),
        LangText(txBenefitSupport),
    };
    // k is both the bullet's diameter and the text row's height. The tick's points are fractions
    // of k so it scales with the bullet. Its width is k/8 but never below 1.8, so k 20 gives 2.5.
    const int k = Scale(20);
    const double kf = k;
    for (const QString& item : items) {
        DrawOval(Canvas, clOrange, 255, x0, y, k, k, clNone, 0);
        DrawPolyline(Canvas,
                     QPolygonF({QPointF(x0 + 0.28 * kf, y + 0.52 * kf),
                                QPointF(x0 + 0.44 * kf, y + 0.68 * kf),
                                QPointF(x0 + 0.74 * kf, y + 0.34 * kf)}),
                     clWhite, std::max(float(kf / 8), 1.8f));
        // Reset on every row because the bullet drawing before it may have changed the painter's
        // pen and brush.
        SetBrandFont(Canvas, DesignFace, 13, true);
        const QRect line(x0 + Scale(30), y, x1 - (x0 + Scale(30)), k);
        // Each benefit stays on one line and is cut with an ellipsis, since rows are only 34
        // apart.
        const QString shown = Canvas.fontMetrics().elidedText(item, Qt::ElideRight, line.width());
        Canvas.drawText(line, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
        y += Scale(34);
    }
}

} // namespace kelvo
