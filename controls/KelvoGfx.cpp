#include "KelvoGfx.h"

#include "KelvoTheme.h"

#include <QFont>
#include <QFontDatabase>
#include <QHash>
#include <QGuiApplication>
#include <QPen>
#include <QScreen>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

namespace kelvo {

namespace {

std::atomic<int> g_forcedPpi{0};

// Saves the painter's state, turns on the hints every primitive draws with and restores the
// state on every way out.
class TPainterScope {
  public:
    explicit TPainterScope(QPainter& p) : FPainter(p) {
        FPainter.save();
        FPainter.setRenderHint(QPainter::Antialiasing, true);
        FPainter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    }
    ~TPainterScope() { FPainter.restore(); }
    TPainterScope(const TPainterScope&) = delete;
    TPainterScope& operator=(const TPainterScope&) = delete;

  private:
    QPainter& FPainter;
};

bool HasColour(TColor c) {
    return c != clNone;
}

// Pen with round caps and joins for lines and arcs.
QPen RoundPen(TColor colour, float width) {
    QPen pen(ToQColor(colour, 255));
    pen.setWidthF(width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Half the pen width when an outline is drawn, else 0: the inset that keeps the stroke in the box.
float OutlineHalf(TColor pen, float penWidth) {
    return (HasColour(pen) && penWidth > 0) ? penWidth / 2 : 0.0f;
}

} // namespace

uint32_t ColorToArgb(TColor colour, uint8_t alpha) {
    return (uint32_t(alpha) << 24) | (colour & 0xFFFFFFu);
}

QColor ToQColor(TColor colour, uint8_t alpha) {
    if (!HasColour(colour)) {
        return QColor(0, 0, 0, 0);
    }
    return QColor::fromRgba(ColorToArgb(colour, alpha));
}

int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) {
        return -1;
    }
    const int64_t product = int64_t(number) * numerator;
    const bool negative = (product < 0) != (denominator < 0);
    const int64_t a = std::llabs(product);
    const int64_t d = std::llabs(int64_t(denominator));
    const int64_t q = (a + d / 2) / d;
    const int64_t r = negative ? -q : q;
    if (r > std::numeric_limits<int>::max() || r < std::numeric_limits<int>::min()) {
        return -1;
    }
    return int(r);
}

int ScalePpi() {
    const int forced = g_forcedPpi.load();
    if (forced > 0) {
        return forced;
    }
    if (qGuiApp != nullptr) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const int ppi = qRound(screen->logicalDotsPerInchY());
            if (ppi > 0) {
                return ppi;
            }
        }
    }
    return 96;
}

void SetScalePpi(int ppi) {
    g_forcedPpi.store(ppi > 0 ? ppi : 0);
}

int Scale(int n) {
    return MulDiv(n, ScalePpi(), 96);
}

void InstallFontSubstitutes() {
    // Noto Sans is the closest humanist face to the design's UI font; Liberation Sans has Arial's
    // metrics and is the next best.
    QFont::insertSubstitutions(DesignFace,
                               {QStringLiteral("Noto Sans"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Arial"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Noto Sans")});
}

QString FontFamily(const QString& Face) {
    // The window's thread only, like every font of the window.
    static QHash<QString, QString> resolved;
    const auto known = resolved.constFind(Face);
    if (known != resolved.constEnd())
        return *known;
    // The installed families' list, not hasFamily: that asks the font library for an alias of a
    // missing face, which costs as much as the search this spares.
    const QStringList installed = QFontDatabase::families();
    if (installed.contains(Face, Qt::CaseInsensitive))
        return *resolved.insert(Face, Face);
    for (const QString& standIn : QFont::substitutes(Face))
        if (installed.contains(standIn, Qt::CaseInsensitive))
            return *resolved.insert(Face, standIn);
    // Not remembered: stand-ins registered later still count.
    return Face;
}

void AddRoundRect(QPainterPath& path, float X, float Y, float W, float H, float R) {
    if (W < 2 * R) {
        R = W / 2;
    }
    if (H < 2 * R) {
        R = H / 2;
    }
    const qreal D = qreal(R) * 2;
    if (D <= 0) {
        path.addRect(QRectF(X, Y, W, H));
        return;
    }
    // Qt counts angles counter-clockwise, so every clockwise angle is negated. The corners are
    // added top-left, top-right, bottom-right, bottom-left; arcTo joins them with straight edges.
    const QRectF topLeft(X, Y, D, D);
    path.arcMoveTo(topLeft, -180);
    path.arcTo(topLeft, -180, -90);
    path.arcTo(QRectF(X + W - D, Y, D, D), -270, -90);
    path.arcTo(QRectF(X + W - D, Y + H - D, D, D), 0, -90);
    path.arcTo(QRectF(X, Y + H - D, D, D), -90, -90);
    path.closeSubpath();
}

void DrawRoundRect(QPainter& canvas, TColor fill, uint8_t fillAlpha, float X, float Y, float W,
                   float H, float R, TColor pen, float penWidth) {
    const bool outline = HasColour(pen) && penWidth > 0;
    if (!HasColour(fill) && !outline) {
        return;
    }
    TPainterScope scope(canvas);
    const float half = OutlineHalf(pen, penWidth);
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    AddRoundRect(path, X + half, Y + half, W - 2 * half, H - 2 * half, std::max(R - half, 0.0f));
    if (HasColour(fill)) {
        canvas.fillPath(path, ToQColor(fill, fillAlpha));
    }
    if (outline) {
        QPen p(ToQColor(pen, 255));
        p.setWidthF(penWidth);
        // Mitred joins keep the corners of a radius-0 box square.
        p.setJoinStyle(Qt::MiterJoin);
        p.setCapStyle(Qt::FlatCap);
        canvas.strokePath(path, p);
    }
}

void DrawOval(QPainter& canvas, TColor fill, uint8_t fillAlpha, float X, float Y, float W, float H,
              TColor pen, float penWidth) {
    const bool outline = HasColour(pen) && penWidth > 0;
    if (!HasColour(fill) && !outline) {
        return;
    }
    TPainterScope scope(canvas);
    const float half = OutlineHalf(pen, penWidth);
    const QRectF box(X + half, Y + half, W - 2 * half, H - 2 * half);
    if (HasColour(fill)) {
        canvas.setPen(Qt::NoPen);
        canvas.setBrush(ToQColor(fill, fillAlpha));
        canvas.drawEllipse(box);
    }
    if (outline) {
        QPen p(ToQColor(pen, 255));
        p.setWidthF(penWidth);
        canvas.setPen(p);
        canvas.setBrush(Qt::NoBrush);
        canvas.drawEllipse(box);
    }
}

void DrawPolyline(QPainter& canvas, const QPolygonF& points, TColor colour, float width) {
    if (points.size() < 2 || !HasColour(colour)) {
        return;
    }
    TPainterScope scope(canvas);
    canvas.setPen(RoundPen(colour, width));
    canvas.setBrush(Qt::NoBrush);
    for (qsizetype i = 0; i + 1 < points.size(); ++i) {
        canvas.drawLine(points[i], points[i + 1]);
    }
}

void DrawArcLine(QPainter& canvas, TColor colour, float X, float Y, float W, float H, float start,
                 float sweep, float width) {
    if (!HasColour(colour)) {
        return;
    }
    TPainterScope scope(canvas);
    const QRectF box(X, Y, W, H);
    QPainterPath path;
    path.arcMoveTo(box, -qreal(start));
    path.arcTo(box, -qreal(start), -qreal(sweep));
    canvas.strokePath(path, RoundPen(colour, width));
}

void FillOvalClipped(QPainter& canvas, const TRect& clip, TColor colour, float X, float Y, float W,
                     float H, uint8_t alpha) {
    // An inverted clip is empty; Qt would normalise it into a real rectangle.
    if (!HasColour(colour) || clip.Width() <= 0 || clip.Height() <= 0) {
        return;
    }
    TPainterScope scope(canvas);
    // Intersect rather than replace, so a clip the caller set still holds.
    canvas.setClipRect(clip.ToQRect(), Qt::IntersectClip);
    canvas.setPen(Qt::NoPen);
    canvas.setBrush(ToQColor(colour, alpha));
    canvas.drawEllipse(QRectF(X, Y, W, H));
}

void DrawPng(QPainter& canvas, const QImage& image, const TRect& target) {
    if (image.isNull() || target.Width() <= 0 || target.Height() <= 0) {
        return;
    }
    TPainterScope scope(canvas);
    canvas.drawImage(QRectF(target.ToQRect()), image);
}

} // namespace kelvo
