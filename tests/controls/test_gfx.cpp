// Drawing primitives, checked on rendered images: every pixel that lies clearly inside or clearly
// outside the expected shape must have the expected colour.
#include "KelvoGfx.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

using namespace kelvo;

namespace {

// Half the diagonal of a pixel: a pixel whose centre lies farther than this from an edge is
// wholly on one side of it.
constexpr double kClear = 0.71;

// Paints into a premultiplied ARGB image prefilled with the background, which stays transparent
// unless a test passes another colour. The painter is ended before the image is returned, so every
// queued drawing has reached the pixels and no painter is still active on the copy that leaves.
QImage Render(int w, int h, const std::function<void(QPainter&)>& paint,
              QColor background = Qt::transparent) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(background);
    QPainter p(&img);
    paint(p);
    p.end();
    return img;
}

// Allows each of the four channels to differ by up to tol. This absorbs rounding from
// premultiplied storage and antialiasing. With the default of 2, an expected alpha of 100 accepts
// anything from 98 to 102.
bool Near(QColor a, QColor b, int tol = 2) {
    return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
           std::abs(a.blue() - b.blue()) <= tol && std::abs(a.alpha() - b.alpha()) <= tol;
}

// Formats a colour as #AARRGGBB text for failure messages.
std::string Describe(QColor c) {
    return c.name(QColor::HexArgb).toStdString();
}

// A zero-alpha expectation makes CheckPixels compare alpha only. This is needed because
// premultiplied pixels with alpha 0 keep no colour channels.
const QColor kTransparent(0, 0, 0, 0);

// Compares every pixel for which expected() gives a colour; transparent pixels match any
// transparent pixel whatever their colour channels.
::testing::AssertionResult
CheckPixels(const QImage& img, const std::function<std::optional<QColor>(int, int)>& expected) {
    // bad counts every mismatch, while first keeps only the earliest one in row-major order, so a
    // failure message stays one line however many pixels are wrong.
    int bad = 0;
    int checked = 0;
    std::string first;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            // nullopt marks a pixel in an antialiased band near an edge, whose partial coverage is
            // not predicted, so it is skipped and not counted.
            const std::optional<QColor> want = expected(x, y);
            if (!want) {
                continue;
            }
            ++checked;
            const QColor got = img.pixelColor(x, y);
            const bool ok = want->alpha() == 0 ? got.alpha() == 0 : Near(got, *want);
            if (!ok) {
                if (bad == 0) {
                    first = "(" + std::to_string(x) + "," + std::to_string(y) + ") is " +
                            Describe(got) + ", expected " + Describe(*want);
                }
                ++bad;
            }
        }
    }
    // Stops a check from passing vacuously when expected() skips every pixel, for example if every
    // pixel fell into a boundary band.
    if (checked == 0) {
        return ::testing::AssertionFailure() << "no pixel was checked";
    }
    if (bad > 0) {
        return ::testing::AssertionFailure()
               << bad << " of " << checked << " pixels wrong, first " << first;
    }
    return ::testing::AssertionSuccess();
}

// Signed distance from (px, py) to a rounded rectangle; negative inside.
double RoundRectDistance(double px, double py, double X, double Y, double W, double H, double R) {
    // Shrinks the box by R on every side, then measures how far the point lies beyond that inner
    // box (qx, qy) before subtracting R. At the middle of the left edge, qx = R and qy < 0, so
    // hypot(R, 0) + 0 - R = 0, exactly on the edge. With R = 0 this is the plain rectangle
    // distance.
    const double qx = std::abs(px - (X + W / 2)) - (W / 2 - R);
    const double qy = std::abs(py - (Y + H / 2)) - (H / 2 - R);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - R;
}

// Signed distance from (px, py) to a stroke of the given width along a segment (a capsule).
double SegmentDistance(double px, double py, QPointF a, QPointF b, double width) {
    // Projects the point onto the segment as the fraction t of its length. Clamping t to [0, 1]
    // measures points past either end from that endpoint, which gives the round caps. A
    // zero-length segment (len2 = 0) uses t = 0 and becomes a disc around a. Example: a=(20,20),
    // b=(60,20), width 10, point (70.5,20.5): t clamps to 1, distance ≈ 10.51 - 5 = 5.51, outside.
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((px - a.x()) * dx + (py - a.y()) * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(px - (a.x() + t * dx), py - (a.y() + t * dy)) - width / 2;
}

// Half-open box test. X=5, W=60 covers columns 5 through 64.
bool InsideBox(int x, int y, int X, int Y, int W, int H) {
    return x >= X && x < X + W && y >= Y && y < Y + H;
}

} // namespace

TEST(ColorToArgb, PutsAlphaAboveTheRgbBytes) {
    // Each case pairs a 24-bit colour and an alpha with the packed value. The alpha goes to the
    // top byte, so 22 becomes 0x16 above 0xFF9800.
    struct Case {
        TColor colour;
        uint8_t alpha;
        uint32_t argb;
    } cases[] = {
        {0x123456, 255, 0xFF123456u}, {0xFF9800, 22, 0x16FF9800u}, {0x000000, 0, 0x00000000u},
        {0xFFFFFF, 128, 0x80FFFFFFu}, {0x075AA5, 1, 0x01075AA5u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ColorToArgb(c.colour, c.alpha), c.argb) << std::hex << c.colour;
    }
    EXPECT_EQ(ToQColor(0xFF9800, 22), QColor(0xFF, 0x98, 0x00, 22));
    EXPECT_EQ(ToQColor(clNone).alpha(), 0);
    EXPECT_GT(clNone, 0xFFFFFFu) << "clNone must not be a real colour";
}

// The cases follow n * ppi / 96 rounded half away from zero. 3 at 144 is 4.5, giving 5, and -3
// gives -5. 13 at 120 is 16.25, giving 16, and 15 at 120 is 18.75, giving 19. 96 ppi leaves values
// unchanged.
TEST(Scale, RoundsLikeMulDiv) {
    struct Case {
        int n;
        int ppi;
        int scaled;
    } cases[] = {
        {872, 96, 872},  {872, 144, 1308}, {428, 144, 642}, {210, 144, 315},
        {109, 144, 164}, {1, 120, 1},      {3, 144, 5},     {-3, 144, -5},
        {13, 120, 16},   {0, 144, 0},      {46, 192, 92},   {15, 120, 19},
    };
    for (const Case& c : cases) {
        // The ppi is process-wide state, so each case sets it before scaling.
        SetScalePpi(c.ppi);
        EXPECT_EQ(ScalePpi(), c.ppi);
        EXPECT_EQ(Scale(c.n), c.scaled) << c.n << " at " << c.ppi << " ppi";
    }
    // Setting 0 makes ScalePpi follow the primary screen's logical vertical DPI, rounded. This
    // also leaves the global in that state for later tests.
    SetScalePpi(0);
    ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
    EXPECT_EQ(ScalePpi(), qRound(QGuiApplication::primaryScreen()->logicalDotsPerInchY()));
}

TEST(Scale, MulDivEdges) {
    EXPECT_EQ(MulDiv(5, 1, 0), -1);
    EXPECT_EQ(MulDiv(1, 1, 2), 1);
    EXPECT_EQ(MulDiv(-1, 1, 2), -1);
    EXPECT_EQ(MulDiv(7, 3, -2), -11);
    EXPECT_EQ(MulDiv(2000000000, 2, 1), -1) << "an overflowing result is -1";
    EXPECT_EQ(MulDiv(2000000000, 3, 4), 1500000000) << "the product is formed in 64 bits";
}

TEST(AddRoundRect, AddsOneClosedFigureExactlyCoveringTheBox) {
    // A negative radius and radii larger than the 40x20 box are included. The bounding-rect check
    // shows that every one of them still yields exactly the box.
    for (float r : {0.0f, -3.0f, 5.0f, 10.0f, 100.0f}) {
        QPainterPath path;
        AddRoundRect(path, 20, 30, 40, 20, r);
        EXPECT_EQ(path.boundingRect(), QRectF(20, 30, 40, 20)) << "radius " << r;
        // Corners: inside the box's corner only when the corners stay square.
        EXPECT_EQ(path.contains(QPointF(20.2, 30.2)), r <= 0) << "radius " << r;
        EXPECT_TRUE(path.contains(QPointF(40, 40)));
    }
    // Added to a path that already holds a figure, the rectangle starts a figure of its own.
    QPainterPath path;
    path.moveTo(0, 0);
    path.lineTo(5, 0);
    AddRoundRect(path, 20, 30, 40, 20, 6);
    EXPECT_FALSE(path.contains(QPointF(12, 15)));
    EXPECT_EQ(path.toSubpathPolygons().size(), 2);
}

// outerRadius is the expected corner radius after DrawRoundRect clamps R. R is limited to half the
// width and half the height: 40 with H=24 gives 12, and 30 with W=20 gives 10. With a pen, a
// radius not above half the pen width becomes 0: R=2 with pen 4 gives 0, while R=3 stays 3.
TEST(DrawRoundRect, MatchesTheShapeAndNeverPaintsOutsideTheBox) {
    struct Case {
        const char* name;
        int X, Y, W, H;
        float R;
        TColor fill;
        uint8_t fillAlpha;
        TColor pen;
        float penWidth;
        double outerRadius; // the radius of the outline's outer edge after clamping
    } cases[] = {
        {"fill and outline", 5, 7, 60, 30, 8, 0x2060C0, 255, 0xFF9800, 4, 8},
        {"radius over half the height gives a pill", 5, 7, 80, 24, 40, 0x2060C0, 255, clNone, 2,
         12},
        {"pill with outline", 5, 7, 80, 24, 100, 0xE8F5E9, 255, 0x1B5E20, 3, 12},
        {"radius over half the width", 6, 4, 20, 50, 30, 0x2060C0, 255, 0x000000, 2, 10},
        {"radius 0 gives square corners", 5, 7, 40, 30, 0, 0x2060C0, 255, 0xFF9800, 4, 0},
        {"radius 0 fill only", 5, 7, 40, 30, 0, 0x2060C0, 255, clNone, 0, 0},
        {"radius not above half the pen is square", 5, 7, 40, 30, 2, 0x2060C0, 255, 0xFF9800, 4, 0},
        {"radius just above half the pen stays round", 5, 7, 40, 30, 3, 0x2060C0, 255, 0xFF9800, 4,
         3},
        {"outline only", 5, 7, 50, 40, 10, clNone, 255, 0xB71C1C, 3, 10},
        {"pen width 0 means fill only", 5, 7, 50, 40, 6, 0x2060C0, 255, 0xFF0000, 0, 6},
        {"translucent fill under an opaque outline", 5, 7, 50, 40, 12, 0xFF9800, 100, 0x102A43, 4,
         12},
        {"fractional pen", 3, 3, 100, 46, 13, 0xFFFFFF, 255, 0x0A74C8, 1.5f, 13},
        {"neither fill nor outline", 5, 7, 50, 40, 6, clNone, 255, clNone, 3, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is 6 pixels larger than the box on the right and bottom. Any paint bleeding
        // past the box lands on pixels that are checked as transparent.
        const QImage img = Render(c.X + c.W + 6, c.Y + c.H + 6, [&](QPainter& p) {
            DrawRoundRect(p, c.fill, c.fillAlpha, c.X, c.Y, c.W, c.H, c.R, c.pen, c.penWidth);
        });
        // A pen width of 0 disables the outline even when a pen colour is given, matching the "pen
        // width 0 means fill only" case.
        const bool outline = c.pen != clNone && c.penWidth > 0;
        // The outline is always expected opaque, whatever fillAlpha is.
        const QColor penColour = ToQColor(c.pen, 255);
        const QColor fillColour = ToQColor(c.fill, c.fillAlpha);
        // Pixels are sorted into bands by distance from the outer edge. More than kClear outside
        // is transparent; within kClear of the edge is skipped. Depths from kClear up to penWidth
        // - kClear are pen colour. Within kClear of the pen's inner edge is skipped, and deeper
        // than that is fill. With pen 4: d = -2 is pen, d = -4.3 is skipped, and d = -5 is fill.
        // The outline thus lies inside the box.
        EXPECT_TRUE(CheckPixels(img, [&](int x, int y) -> std::optional<QColor> {
            if (!InsideBox(x, y, c.X, c.Y, c.W, c.H)) {
                return kTransparent;
            }
            // Pixel centres are at +0.5, so kClear measures from the centre.
            const double d = RoundRectDistance(x + 0.5, y + 0.5, c.X, c.Y, c.W, c.H, c.outerRadius);
            if (d > kClear) {
                return kTransparent;
            }
            if (d > -kClear) {
                return std::nullopt;
            }
            if (outline && d > -c.penWidth + kClear) {
                return penColour; // the outline covers the fill
            }
            // Without an outline, every pixel deeper than -kClear is fill, with no second band.
            if (!outline || d < -c.penWidth - kClear) {
                return fillColour;
            }
            return std::nullopt;
        }));
        // Only for square corners with something drawn. With a rounded corner, the corner pixel's
        // centre lies outside the curve and is expected transparent instead.
        if (c.outerRadius == 0 && (outline || c.fill != clNone)) {
            // The box's corner pixel is wholly covered only when the corner is square.
            EXPECT_TRUE(Near(img.pixelColor(c.X, c.Y), outline ? penColour : fillColour))
                << Describe(img.pixelColor(c.X, c.Y));
            EXPECT_TRUE(Near(img.pixelColor(c.X + c.W - 1, c.Y + c.H - 1),
                             outline ? penColour : fillColour));
        }
    }
}

TEST(DrawOval, FillsAndOutlinesInsideTheBox) {
    struct Case {
        const char* name;
        TColor fill;
        uint8_t fillAlpha;
        TColor pen;
        float penWidth;
    } cases[] = {
        {"fill and outline", 0xFF9800, 255, 0x102A43, 4},
        {"fill only", 0x1B5E20, 255, clNone, 4},
        {"outline only", clNone, 255, 0x102A43, 3},
        {"translucent fill", 0xFFFFFF, 26, clNone, 0},
        {"pen width 0", 0x1B5E20, 255, 0x102A43, 0},
    };
    // A 40-pixel circle whose box starts at (6, 5). The image is D + 12 square, so there is margin
    // on every side.
    const int X = 6, Y = 5, D = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage img = Render(D + 12, D + 12, [&](QPainter& p) {
            DrawOval(p, c.fill, c.fillAlpha, X, Y, D, D, c.pen, c.penWidth);
        });
        const bool outline = c.pen != clNone && c.penWidth > 0;
        // The circle's centre is (26, 25) and its radius is 20. The pixel bands below mirror the
        // rounded-rectangle test with circle distance.
        const double cx = X + D / 2.0, cy = Y + D / 2.0, r = D / 2.0;
        EXPECT_TRUE(CheckPixels(img, [&](int x, int y) -> std::optional<QColor> {
            if (!InsideBox(x, y, X, Y, D, D)) {
                return kTransparent;
            }
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) - r;
            if (d > kClear) {
                return kTransparent;
            }
            if (d > -kClear) {
                return std::nullopt;
            }
            if (outline && d > -c.penWidth + kClear) {
                return ToQColor(c.pen, 255);
            }
            if (!outline || d < -c.penWidth - kClear) {
                return ToQColor(c.fill, c.fillAlpha);
            }
            return std::nullopt;
        }));
    }
    // An ellipse wider than high stays inside its box too.
    const QImage wide = Render(
        80, 40, [](QPainter& p) { DrawOval(p, 0xFF9800, 255, 10, 10, 60, 20, 0x102A43, 2); });
    // Only pixels outside the ellipse's box are checked, since no distance to the ellipse is
    // computed here.
    EXPECT_TRUE(CheckPixels(wide, [](int x, int y) -> std::optional<QColor> {
        if (!InsideBox(x, y, 10, 10, 60, 20)) {
            return kTransparent;
        }
        return std::nullopt;
    }));
    // (40, 20) is the centre of the 60x20 box, 10 pixels from any edge and far beyond the 2-pixel
    // pen, so it must be plain fill.
    EXPECT_TRUE(Near(wide.pixelColor(40, 20), ToQColor(0xFF9800)));
}

TEST(DrawPolyline, DrawsRoundCapsAndJoinsAndNothingBelowTwoPoints) {
    struct Case {
        const char* name;
        QPolygonF points;
        TColor colour;
        float width;
        // drawsNothing expects the whole image transparent, covering fewer than two points and a
        // clNone colour.
        bool drawsNothing;
    } cases[] = {
        {"no points", {}, 0x102A43, 8, true},
        {"one point", {QPointF(30, 30)}, 0x102A43, 8, true},
        {"no colour", {QPointF(10, 10), QPointF(50, 50)}, clNone, 8, true},
        {"one segment with round ends", {QPointF(20, 20), QPointF(60, 20)}, 0x102A43, 10, false},
        {"round join of a V",
         {QPointF(10, 10), QPointF(40, 50), QPointF(70, 10)},
         0x1B5E20,
         8,
         false},
        {"tick mark",
         {QPointF(10 + 0.28 * 40, 10 + 0.52 * 40), QPointF(10 + 0.44 * 40, 10 + 0.68 * 40),
          QPointF(10 + 0.74 * 40, 10 + 0.34 * 40)},
         0xFFFFFF,
         4.44f,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage img =
            Render(80, 70, [&](QPainter& p) { DrawPolyline(p, c.points, c.colour, c.width); });
        EXPECT_TRUE(CheckPixels(img, [&](int x, int y) -> std::optional<QColor> {
            if (c.drawsNothing) {
                return kTransparent;
            }
            // The nearest segment decides each pixel. The union of capsules has round caps at the
            // ends and round joins at inner points, so no separate join shape is needed. Cases
            // that draw nothing return before this loop, so 1e9 never reaches the comparison
            // below.
            double d = 1e9;
            for (qsizetype i = 0; i + 1 < c.points.size(); ++i) {
                d = std::min(
                    d, SegmentDistance(x + 0.5, y + 0.5, c.points[i], c.points[i + 1], c.width));
            }
            if (d > kClear) {
                return kTransparent;
            }
            if (d < -kClear) {
                return ToQColor(c.colour, 255);
            }
            return std::nullopt;
        }));
    }
}

TEST(DrawArcLine, RunsClockwiseFromTheStartAngle) {
    struct Case {
        const char* name;
        float start;
        float sweep;
    } cases[] = {
        {"quarter from 3 to 6 o'clock", 0, 90},
        {"upper half", 180, 180},
        {"negative sweep runs anticlockwise", 0, -90},
        {"start beyond a full turn", 450, 45},
    };
    // A ring of radius 28 and stroke width 6 centred in an 80x80 image. The arc's box passed to
    // DrawArcLine is the circle's bounding square.
    const double cx = 40, cy = 40, r = 28, w = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage img = Render(80, 80, [&](QPainter& p) {
            DrawArcLine(p, 0x075AA5, cx - r, cy - r, 2 * r, 2 * r, c.start, c.sweep, w);
        });
        // a0 and a1 are the span's lower and upper angles, so a negative sweep describes the same
        // span from the other end. For 0, -90, the span runs from -90° (12 o'clock) to 0° (3
        // o'clock).
        const double a0 = std::min<double>(c.start, c.start + c.sweep) * M_PI / 180;
        const double a1 = std::max<double>(c.start, c.start + c.sweep) * M_PI / 180;
        const QPointF e0(cx + r * std::cos(a0), cy + r * std::sin(a0));
        const QPointF e1(cx + r * std::cos(a1), cy + r * std::sin(a1));
        EXPECT_TRUE(CheckPixels(img, [&](int x, int y) -> std::optional<QColor> {
            const double px = x + 0.5 - cx, py = y + 0.5 - cy;
            // With y pointing down, atan2 measures clockwise, as the arc's angles do.
            double a = std::atan2(py, px);
            // atan2 gives (-π, π]; adding full turns lifts the angle into [a0, a0 + 2π), where one
            // comparison with a1 suffices. For the upper half (a0 = π), 12 o'clock at -π/2 becomes
            // 3π/2, inside [π, 2π]. For the start of 450°, 6 o'clock at π/2 becomes 5π/2, equal to
            // a0.
            while (a < a0) {
                a += 2 * M_PI;
            }
            double d;
            // Inside the span, distance to the ring's centre line. Outside it, distance to the
            // nearer end point.
            if (a <= a1) {
                d = std::abs(std::hypot(px, py) - r) - w / 2;
            } else {
                d = std::min(std::hypot(x + 0.5 - e0.x(), y + 0.5 - e0.y()),
                             std::hypot(x + 0.5 - e1.x(), y + 0.5 - e1.y())) -
                    w / 2; // the round caps
            }
            if (d > kClear) {
                return kTransparent;
            }
            if (d < -kClear) {
                return ToQColor(0x075AA5, 255);
            }
            return std::nullopt;
        }));
    }
}

TEST(FillOvalClipped, PaintsOnlyInsideTheClip) {
    // The edge checks below show TRect holds left, top, right and bottom. This clip covers columns
    // 20 to 59 and rows 30 to 69 of a circle of radius 50 centred at (50, 50).
    const TRect clip{20, 30, 60, 70};
    const double cx = 50, cy = 50, r = 50;
    // Both an opaque fill and a translucent alpha of 26 are expected to match exactly inside the
    // clip.
    for (uint8_t alpha : {uint8_t(255), uint8_t(26)}) {
        SCOPED_TRACE(int(alpha));
        const QImage img = Render(110, 110, [&](QPainter& p) {
            FillOvalClipped(p, clip, 0xFFFFFF, cx - r, cy - r, 2 * r, 2 * r, alpha);
        });
        EXPECT_TRUE(CheckPixels(img, [&](int x, int y) -> std::optional<QColor> {
            if (!clip.ToQRect().contains(x, y)) {
                return kTransparent;
            }
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) - r;
            if (d < -kClear) {
                return ToQColor(0xFFFFFF, alpha);
            }
            if (d > kClear) {
                return kTransparent;
            }
            return std::nullopt;
        }));
        // The clip's left and top edges are inclusive, its right and bottom edges exclusive.
        EXPECT_GT(img.pixelColor(20, 50).alpha(), 0);
        EXPECT_GT(img.pixelColor(59, 50).alpha(), 0);
        EXPECT_EQ(img.pixelColor(60, 50).alpha(), 0);
        EXPECT_GT(img.pixelColor(50, 30).alpha(), 0);
        EXPECT_GT(img.pixelColor(50, 69).alpha(), 0);
        EXPECT_EQ(img.pixelColor(50, 70).alpha(), 0);
    }
    // An empty clip paints nothing; a clip the painter already has still holds.
    const QImage empty = Render(110, 110, [&](QPainter& p) {
        // Right 20 lies left of left 60, so this clip is empty and the circle must not appear at
        // all.
        FillOvalClipped(p, TRect{60, 30, 20, 70}, 0xFFFFFF, 0, 0, 100, 100, 255);
    });
    EXPECT_TRUE(CheckPixels(empty, [](int, int) { return kTransparent; }));
    const QImage narrowed = Render(110, 110, [&](QPainter& p) {
        // The painter's own clip covers columns 0 to 39. Painting must be limited to the
        // intersection with the passed clip, and afterwards the painter's clip must be back to its
        // own region.
        p.setClipRect(QRect(0, 0, 40, 110));
        FillOvalClipped(p, clip, 0xFFFFFF, 0, 0, 100, 100, 255);
        EXPECT_EQ(p.clipRegion(), QRegion(0, 0, 40, 110));
    });
    // Column 39 lies in both clips and inside the circle, while column 40 lies only in the passed
    // clip.
    EXPECT_GT(narrowed.pixelColor(39, 50).alpha(), 0);
    EXPECT_EQ(narrowed.pixelColor(40, 50).alpha(), 0);
}

TEST(DrawPng, StretchesTheImageSmoothlyToFillTheTarget) {
    // A 2x2 source with distinct corners, one of them fully transparent. Stretching it shows both
    // where each corner lands and whether alpha survives.
    QImage src(2, 2, QImage::Format_ARGB32);
    src.setPixelColor(0, 0, QColor(255, 0, 0));
    src.setPixelColor(1, 0, QColor(0, 255, 0));
    src.setPixelColor(0, 1, QColor(0, 0, 255));
    src.setPixelColor(1, 1, QColor(0, 0, 0, 0));
    // TRect{10, 5, 50, 25} spans columns 10 to 49 and rows 5 to 24, so the four corner checks
    // below use 49 and 24.
    const TRect target{10, 5, 50, 25}; // 40 x 20: another aspect ratio than the image's
    const QImage img = Render(
        60, 30, [&](QPainter& p) { DrawPng(p, src, target); }, QColor(Qt::white));
    // Outside the target the background stays; the target's corners show the image's corners.
    EXPECT_TRUE(CheckPixels(img, [&](int x, int y) -> std::optional<QColor> {
        if (!target.ToQRect().contains(x, y)) {
            return QColor(Qt::white);
        }
        return std::nullopt;
    }));
    EXPECT_TRUE(Near(img.pixelColor(10, 5), QColor(255, 0, 0)));
    EXPECT_TRUE(Near(img.pixelColor(49, 5), QColor(0, 255, 0)));
    EXPECT_TRUE(Near(img.pixelColor(10, 24), QColor(0, 0, 255)));
    // The transparent source corner leaves the white background visible, so alpha is kept rather
    // than flattened.
    EXPECT_TRUE(Near(img.pixelColor(49, 24), QColor(Qt::white))) << "the image's alpha is kept";
    // Smooth scaling blends across the middle instead of cutting hard at it.
    const QColor mid = img.pixelColor(29, 5);
    EXPECT_GT(mid.red(), 40);
    EXPECT_GT(mid.green(), 40);
    // A null image or an empty target draws nothing.
    const QImage none = Render(60, 30, [&](QPainter& p) {
        DrawPng(p, QImage(), target);
        // Zero width (right equals left) makes this target empty.
        DrawPng(p, src, TRect{10, 5, 10, 25});
    });
    EXPECT_TRUE(CheckPixels(none, [](int, int) { return kTransparent; }));
}

TEST(Primitives, LeaveThePainterAsTheyFoundIt) {
    QImage src(4, 4, QImage::Format_ARGB32);
    src.fill(Qt::red);
    // Each entry draws with both fill and pen, or with a clip or image, so every primitive is
    // covered.
    const std::pair<const char*, std::function<void(QPainter&)>> calls[] = {
        {"DrawRoundRect",
         [](QPainter& p) { DrawRoundRect(p, 0xFF9800, 120, 2, 2, 40, 20, 6, 0x102A43, 2); }},
        {"DrawOval", [](QPainter& p) { DrawOval(p, 0xFF9800, 120, 2, 2, 20, 20, 0x102A43, 2); }},
        {"DrawPolyline",
         [](QPainter& p) {
             DrawPolyline(p, {QPointF(1, 1), QPointF(20, 9), QPointF(30, 2)}, 0x102A43, 3);
         }},
        {"DrawArcLine", [](QPainter& p) { DrawArcLine(p, 0x102A43, 2, 2, 30, 30, 180, 180, 3); }},
        {"FillOvalClipped",
         [](QPainter& p) {
             FillOvalClipped(p, TRect{0, 0, 20, 20}, 0xFFFFFF, 0, 0, 40, 40, 26);
         }},
        {"DrawPng",
         [&](QPainter& p) {
             DrawPng(p, src, TRect{1, 1, 30, 20});
         }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // The rendered image is discarded; only the painter's state before and after each call is
        // compared.
        Render(60, 40, [&](QPainter& p) {
            // Every setting differs from the painter defaults and from what the primitives are
            // shown to use, such as round caps and antialiasing. A change left behind therefore
            // shows up as a difference.
            QPen pen(QColor(1, 2, 3), 3, Qt::DashLine, Qt::SquareCap, Qt::BevelJoin);
            const QBrush brush(QColor(4, 5, 6), Qt::Dense3Pattern);
            QFont font = p.font();
            font.setPixelSize(17);
            p.setPen(pen);
            p.setBrush(brush);
            p.setFont(font);
            p.setRenderHint(QPainter::Antialiasing, false);
            p.setRenderHint(QPainter::SmoothPixmapTransform, false);
            p.setClipRect(QRect(0, 0, 50, 35));
            p.translate(2, 3);
            p.setOpacity(0.75);
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
            const QRegion clip = p.clipRegion();
            const QTransform transform = p.worldTransform();

            call(p);

            EXPECT_EQ(p.pen(), pen);
            EXPECT_EQ(p.brush(), brush);
            EXPECT_EQ(p.font(), font);
            EXPECT_FALSE(p.testRenderHint(QPainter::Antialiasing));
            EXPECT_FALSE(p.testRenderHint(QPainter::SmoothPixmapTransform));
            EXPECT_TRUE(p.hasClipping());
            EXPECT_EQ(p.clipRegion(), clip);
            EXPECT_EQ(p.worldTransform(), transform);
            EXPECT_DOUBLE_EQ(p.opacity(), 0.75);
        });
    }
}

// Asking for a design face's installed stand-in directly must draw exactly what Qt's substitution
// of the missing face drew: the window's pictures may not change for the faster start.
TEST(FontFamily, NamesTheFaceThatTheSubstitutionDraws) {
    InstallFontSubstitutes();
    struct TCase {
        const char* Face;
        int Pixels;
        bool Bold;
    };
    const TCase cases[] = {{"Segoe UI", 12, false}, {"Segoe UI", 13, true}, {"Segoe UI", 15, false},
                           {"Segoe UI", 24, true},  {"Arial", 30, true},    {"Arial", 13, false}};
    const QStringList installed = QFontDatabase::families();
    for (const TCase& c : cases) {
        const QString face = QString::fromLatin1(c.Face);
        const QString family = FontFamily(face);
        SCOPED_TRACE(std::string(c.Face) + " as " + family.toStdString() + ", " +
                     std::to_string(c.Pixels) + " px" + (c.Bold ? " bold" : ""));
        const QStringList standIns = QFont::substitutes(face);
        const bool anyInstalled =
            std::any_of(standIns.cbegin(), standIns.cend(), [&](const QString& s) {
                return installed.contains(s, Qt::CaseInsensitive);
            });
        if (installed.contains(face, Qt::CaseInsensitive)) {
            EXPECT_EQ(family, face);
        } else if (anyInstalled) {
            EXPECT_NE(family, face) << "an installed stand-in was not chosen";
        }
        // Draws text with an umlaut, an en dash, low and high quotes and descenders into two
        // lines' height. This also exercises glyph fallback for non-ASCII characters and full line
        // metrics.
        const auto draw = [&](const QString& Family) {
            QFont font(Family);
            font.setPixelSize(c.Pixels);
            font.setBold(c.Bold);
            return Render(
                460, 2 * c.Pixels + 8,
                [&](QPainter& p) {
                    p.setFont(font);
                    p.setPen(Qt::black);
                    p.drawText(
                        QRect(4, 4, 452, 2 * c.Pixels), Qt::AlignLeft | Qt::AlignTop,
                        QStringLiteral("Datenschutzerkl\u00e4rung \u2013 \u201eWeiter\u201c Agy"));
                },
                Qt::white);
        };
        // QImage equality compares every pixel, so even a one-pixel shift in glyph placement fails
        // the case.
        EXPECT_TRUE(draw(family) == draw(face));
    }
    // A face with no installed stand-in stays itself, and Qt goes on substituting as before.
    EXPECT_EQ(FontFamily(QStringLiteral("No Such Face")), QStringLiteral("No Such Face"));
}
