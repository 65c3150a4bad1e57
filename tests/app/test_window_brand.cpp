// The painted brand panel: gradient, circle, logo card and the texts, checked on the pixels the
// window paints and on the text runs it draws (recorded by a paint device of our own).
#include "window_env.h"

#include "KelvoLogo.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// ---------------------------------------------------------------------------------------------
// A paint device that keeps what is drawn on it: every text run with its baseline and font, and
// every filled shape with its bounds and brush colour.

struct TTextRun {
    // One drawn run as the engine received it. A wrapped paragraph arrives as several runs, at
    // least one per line, which is why RecordBrand keeps lists and Joined glues them back into one
    // sentence.
    QString Text;
    // Device coordinates: drawTextItem maps the painter-space point through the current transform,
    // so translations and scaling set on the painter are already applied here.
    QPointF Baseline;
    // Kept so RecordBrand can pick the headline by its pixel size, and so the tests can measure
    // ascent, descent and advance with QFontMetricsF.
    QFont Font;
};

struct TShape {
    // Only the bounding rectangle, mapped into device coordinates, is kept; a filled disc is
    // recorded as its enclosing square, which is what the bullet tests compare with Scale(20).
    QRectF Bounds;
    // Colour of the brush at the time of the fill; RecordBrand finds the bullet discs by this
    // colour alone.
    QColor Brush;
};

// Draws nothing. It tracks brush and transform from state updates and records every text, filled
// shape and image call, with positions mapped into device coordinates.
class TRecordingEngine : public QPaintEngine {
  public:
    // Claiming every feature lets QPainter hand transforms and brushes to this engine instead of
    // emulating them, so the engine has to apply FTransform itself, which every draw method does.
    TRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    // Nothing needs setting up or flushing, so begin and end always succeed.
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    Type type() const override { return QPaintEngine::User; }

    // Only brush and transform are tracked. Pen, clip and opacity changes are ignored, so a
    // clipped or translucent fill still counts by its bounds and brush colour.
    void updateState(const QPaintEngineState& s) override {
        if (s.state() & QPaintEngine::DirtyBrush)
            FBrush = s.brush();
        if (s.state() & QPaintEngine::DirtyTransform)
            FTransform = s.transform();
    }
    // p is in painter coordinates; mapping it gives the baseline start on the device, which the
    // tests compare with scaled layout values such as Scale(42).
    void drawTextItem(const QPointF& p, const QTextItem& item) override {
        Texts.push_back({item.text(), FTransform.map(p), item.font()});
    }
    // Any path fill, such as a disc or a rounded card, is reduced to its bounding box.
    void drawPath(const QPainterPath& path) override { AddShape(path.boundingRect()); }
    // The points are copied into a polygon only to take its bounding box; the fill mode is
    // ignored.
    void drawPolygon(const QPointF* points, int count, PolygonDrawMode) override {
        AddShape(QPolygonF(QList<QPointF>(points, points + count)).boundingRect());
    }
    // Each rectangle of a batch becomes its own shape.
    void drawRects(const QRectF* rects, int count) override {
        for (int i = 0; i < count; ++i)
            AddShape(rects[i]);
    }
    // Only where the image lands is kept, mapped to the device. Content and source rectangle are
    // ignored, so two images at the same place are indistinguishable.
    void drawPixmap(const QRectF& r, const QPixmap&, const QRectF&) override {
        Images.push_back(FTransform.mapRect(r));
    }
    void drawImage(const QRectF& r, const QImage&, const QRectF&,
                   Qt::ImageConversionFlags) override {
        Images.push_back(FTransform.mapRect(r));
    }

    // Text runs in drawing order.
    std::vector<TTextRun> Texts;
    // Only fills that had a brush; see AddShape.
    std::vector<TShape> Shapes;
    // Target rectangles of pixmaps and images in device coordinates.
    std::vector<QRectF> Images;

  private:
    // Drawing without a brush, such as a pen-only outline, is dropped, so Shapes holds filled
    // areas only.
    void AddShape(const QRectF& r) {
        if (FBrush.style() != Qt::NoBrush)
            Shapes.push_back({FTransform.mapRect(r), FBrush.color()});
    }
    // Default-constructed, and so Qt::NoBrush, until the painter reports a brush; fills before
    // that are not recorded.
    QBrush FBrush;
    // Identity until the painter reports a transform.
    QTransform FTransform;
};

// Reports the window's size at a fixed 96 dpi and hands QPainter the recording engine, so painting
// on it records instead of drawing.
class TRecordingDevice : public QPaintDevice {
  public:
    explicit TRecordingDevice(QSize ASize) : FSize(ASize) {}
    ~TRecordingDevice() override = default;
    // paintEngine is const while the engine records, hence the mutable member. The device owns the
    // engine, so the lists stay readable after the painter has ended.
    QPaintEngine* paintEngine() const override { return &FEngine; }
    TRecordingEngine& Engine() { return FEngine; }

  protected:
    // Millimetres follow from 96 dpi and 25.4 mm per inch: width * 254 / 960. For 872 px that is
    // 221488 / 960 = 230 mm, the fraction cut off by integer division.
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
        case PdmWidth:
            return FSize.width();
        case PdmHeight:
            return FSize.height();
        case PdmWidthMM:
            return FSize.width() * 254 / 960;
        case PdmHeightMM:
            return FSize.height() * 254 / 960;
        case PdmNumColors:
            return INT_MAX;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            // Logical and physical resolution are both 96, so fonts measured on this device match
            // the 96 dpi layout values.
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            // The scaled ratio is ratio 1 times QPaintDevice's own scale factor.
            return int(devicePixelRatioFScale());
        }
        // Any metric not listed reads as 0.
        return 0;
    }

  private:
    QSize FSize;
    mutable TRecordingEngine FEngine;
};

// What PaintBrand drew, sorted into its parts.
struct TBrandTexts {
    // Runs at the headline's pixel size, in drawing order.
    std::vector<TTextRun> Headline;
    // Every run that is neither headline nor beside a disc.
    std::vector<TTextRun> Lead;
    // One list per disc, in the order the discs were drawn.
    std::vector<std::vector<TTextRun>> Bullets;
    // Bounds of each orange fill, taken as the bullet discs.
    std::vector<QRectF> Discs;
};

// A blank goes after each run and simplified() then collapses doubled blanks and drops the
// trailing one, so "Your full" + "version" becomes "Your full version", comparable with the whole
// sentence.
QString Joined(const std::vector<TTextRun>& runs) {
    QString all;
    for (const TTextRun& r : runs)
        all += r.Text + QLatin1Char(' ');
    return all.simplified();
}

// Paints PaintBrand alone onto a recording device of the window's size, then sorts the runs:
// headline by pixel size, bullets by a baseline within a disc's vertical span, everything else as
// lead.
TBrandTexts RecordBrand(TForm1& f) {
    TRecordingDevice dev(f.size());
    {
        // The inner block ends the painter before the recordings are read, so everything it drew
        // has reached the engine.
        QPainter p(&dev);
        f.PaintBrand(p);
    }
    const TRecordingEngine& e = dev.Engine();
    TBrandTexts out;
    // The disc colour 0xFF9800 is matched exactly; a fill in that colour anywhere in the panel
    // would count as a disc.
    for (const TShape& s : e.Shapes)
        if (s.Brush == QColor(0xFF, 0x98, 0x00))
            out.Discs.push_back(s.Bounds);
    // Sized before the texts are sorted so that each disc has its own list, even one whose text is
    // missing.
    out.Bullets.resize(out.Discs.size());
    // The headline is told apart only by its pixel size, Scale(30): 30 at 96 dpi and 45 at 144.
    const int headlinePx = f.Scale(30);
    for (const TTextRun& r : e.Texts) {
        // Checked first, so a headline run is never taken for a bullet, wherever it stands.
        if (r.Font.pixelSize() == headlinePx) {
            out.Headline.push_back(r);
            continue;
        }
        bool inBullet = false;
        for (size_t i = 0; i < out.Discs.size(); ++i) {
            // A run joins every disc whose top-to-bottom span holds its baseline, with both ends
            // inclusive.
            if (r.Baseline.y() >= out.Discs[i].top() && r.Baseline.y() <= out.Discs[i].bottom()) {
                out.Bullets[i].push_back(r);
                inBullet = true;
            }
        }
        // Runs beside no disc are lead text, so a bullet line lying below its disc would end up
        // here.
        if (!inBullet)
            out.Lead.push_back(r);
    }
    return out;
}

// The expected texts for one language; the bullets are the full items, which a narrow panel may
// show cut.
struct TLanguageTexts {
    bool German;
    QString Headline, Lead;
    QStringList Bullets;
};

const TLanguageTexts kEnglish{
    false,
    QStringLiteral("Your full version is just one step away."),
    QStringLiteral("Register for free to get the full version of Nomvariq. Download and "
                   "installation start automatically afterwards."),
    {QStringLiteral("Full version with unlimited validity"),
     QStringLiteral("30 days of free updates"), QStringLiteral("30 days of technical support")}};
const TLanguageTexts kGerman{
    true,
    QStringLiteral("Ihre Vollversion ist nur einen Schritt entfernt."),
    QStringLiteral("Registrieren Sie sich kostenlos für die Vollversion von Nomvariq. Download "
                   "und Installation starten danach automatisch."),
    {QStringLiteral("Vollversion mit unbegrenzter Gültigkeit"),
     QStringLiteral("30 Tage kostenlose Updates"), QStringLiteral("30 Tage technischer Support")}};

// The single ellipsis character U+2026, not three dots.
const QChar kEllipsis(0x2026);

// A bullet is its item, or the item's beginning cut with an ellipsis.
void ExpectBullet(const QString& shown, const QString& item) {
    // An uncut bullet must equal its item exactly.
    if (shown == item)
        return;
    // An ASSERT inside a void helper ends only this helper, not the calling test.
    ASSERT_TRUE(shown.endsWith(kEllipsis)) << shown.toStdString();
    // chopped(1) drops the ellipsis and trimmed() the blank before it, so "Full version…" matches
    // the start of "Full version with unlimited validity".
    EXPECT_TRUE(item.startsWith(shown.chopped(1).trimmed())) << shown.toStdString();
}

// FormPaint alone (no child controls) onto an image larger than the window, pre-filled with a
// colour the window never uses, so that paint outside the window would show.
const QColor kOutside(0xFF, 0x00, 0xFF);

// The image reaches 40 px past the window's right and bottom edges by default.
QImage PaintForm(TForm1& f, QSize extra = QSize(40, 40)) {
    QImage img(f.size() + extra, QImage::Format_RGB32);
    img.fill(kOutside);
    QPainter p(&img);
    // FormPaint draws only the window's own background, so the panel, circle, card and white area
    // are all the image shows.
    f.FormPaint(p);
    return img;
}

} // namespace

// ---------------------------------------------------------------------------------------------

TEST(WindowBrand, GradientRowsRunFromTopColourToTheRowBeforeTheEnd) {
    // English at 96 dpi: the panel is 360 wide and the window 632 high.
    TTestWindow w(false, 96);
    struct TCase {
        int Y;
        QRgb Colour;
    };
    // t = 0, 50 and 99 inside the card; t is clamped outside it, and t = 100 never occurs inside.
    for (const TCase c : {TCase{0, 0x085CA8}, TCase{316, 0x0B6BBC}, TCase{631, 0x0D79CF},
                          TCase{-20, 0x085CA8}, TCase{632, 0x0E7AD0}, TCase{5000, 0x0E7AD0}}) {
        SCOPED_TRACE(c.Y);
        // Masking with 0xFFFFFF drops the alpha byte, so only red, green and blue are compared.
        EXPECT_EQ(w->BrandColorAt(c.Y).rgb() & 0xFFFFFF, c.Colour);
    }

    // The window's own pixels: the first and the last row at the panel's left edge.
    const QImage shot = w->grab().toImage();
    // Row 0 carries the top colour and row 631, the window's last, the t = 99 colour.
    EXPECT_EQ(shot.pixel(0, 0) & 0xFFFFFF, 0x085CA8u);
    EXPECT_EQ(shot.pixel(0, 631) & 0xFFFFFF, 0x0D79CFu);
    // x 359 is the panel's last column (FLeftW 360) and still gradient; x 360 is the first white
    // one.
    EXPECT_EQ(shot.pixel(359, 1) & 0xFFFFFF, 0x085CA8u);
    EXPECT_EQ(shot.pixel(360, 1) & 0xFFFFFF, 0xFFFFFFu);
}

TEST(WindowBrand, CircleStaysInsideThePanel) {
    TTestWindow w(false, 96);
    // English, 96 dpi: window 872 x 632, panel 360 wide.
    const QImage img = PaintForm(*w.Form);
    // Everything right of the panel is white, everything outside the window untouched.
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            // An invalid colour marks a panel pixel that this loop does not check.
            const QColor want = (x >= 872 || y >= 632) ? kOutside
                                : x >= 360             ? QColor(Qt::white)
                                                       : QColor();
            // FAIL stops at the first wrong pixel, so a broken fill reports once instead of for
            // thousands of pixels.
            if (want.isValid() && img.pixelColor(x, y) != want) {
                FAIL() << "pixel " << x << "," << y << " is "
                       << img.pixelColor(x, y).name().toStdString();
            }
        }
    }
    // Inside the panel the circle (centre 324, 587, radius 169) lightens the gradient by white at
    // alpha 26; just outside it the gradient shows unchanged.
    const auto blend = [](int c) { return c + (255 - c) * 26 / 255; };
    // blend is white at alpha 26 over each channel: for a channel of 121 that is 121 + 134 * 26 /
    // 255 = 121 + 13 = 134.
    const QColor base = w->BrandColorAt(600);
    const QColor in = img.pixelColor(300, 600);
    // A tolerance of 1 absorbs the painter's rounding against the integer blend.
    EXPECT_NEAR(in.red(), blend(base.red()), 1);
    EXPECT_NEAR(in.green(), blend(base.green()), 1);
    EXPECT_NEAR(in.blue(), blend(base.blue()), 1);
    // (150, 600) lies 174 left of the centre, more than the radius 169, so outside the circle.
    EXPECT_EQ(img.pixelColor(150, 600), w->BrandColorAt(600));
    // (340, 410) lies 177 above the centre, also outside.
    EXPECT_EQ(img.pixelColor(340, 410), w->BrandColorAt(410));
}

TEST(WindowBrand, LogoCardAndLogoAtBothDensities) {
    struct TCase {
        int Ppi;
        QRect Card; // x0, y0, w + 24, hl + 20
        QRect Logo; // x0 + 12, y0 + 10, 136 x 45 (204 x 67 at 144 dpi)
    };
    // At 144 dpi every place is 1.5 times the 96 one: 42 to 63, 38 to 57, and the logo 136 x 45 to
    // 204 x 67, which makes the card 67 + 30 = 97 high.
    for (const TCase c : {TCase{96, {42, 38, 160, 65}, {54, 48, 136, 45}},
                          TCase{144, {63, 57, 240, 97}, {81, 72, 204, 67}}}) {
        SCOPED_TRACE(c.Ppi);
        TTestWindow w(false, c.Ppi);
        // The built-in logo is 200 x 66, so it is painted scaled to the logo rectangle.
        ASSERT_EQ(w->FLogoPng.size(), QSize(200, 66));
        // A solid stand-in of the logo's size shows exactly where the logo goes.
        QImage red(200, 66, QImage::Format_ARGB32);
        red.fill(QColor(0xE0, 0x10, 0x10));
        // A solid red image of the same size takes the logo's place, so the drawn rectangle can be
        // found by colour.
        w->FLogoPng = red;
        const QImage img = PaintForm(*w.Form);

        const QRect& k = c.Card;
        const int midY = k.top() + k.height() / 2;
        const int midX = k.left() + k.width() / 2;
        // Each side's pixel is white and the one beyond it is not, which pins all four card edges
        // to the exact pixel.
        EXPECT_EQ(img.pixelColor(k.left(), midY), QColor(Qt::white));
        EXPECT_NE(img.pixelColor(k.left() - 1, midY), QColor(Qt::white));
        EXPECT_EQ(img.pixelColor(k.right(), midY), QColor(Qt::white));
        EXPECT_NE(img.pixelColor(k.right() + 1, midY), QColor(Qt::white));
        EXPECT_EQ(img.pixelColor(midX, k.top()), QColor(Qt::white));
        EXPECT_NE(img.pixelColor(midX, k.top() - 1), QColor(Qt::white));
        EXPECT_EQ(img.pixelColor(midX, k.bottom()), QColor(Qt::white));
        EXPECT_NE(img.pixelColor(midX, k.bottom() + 1), QColor(Qt::white));

        // The logo's rectangle: its corner pixels red, the pixels beyond them card white.
        const QRect& l = c.Logo;
        const QColor logo(0xE0, 0x10, 0x10);
        // A QRect's right and bottom are left + width - 1 and top + height - 1, so these are the
        // last pixels inside the logo.
        for (const QPoint& p : {l.topLeft(), l.topRight(), l.bottomLeft(), l.bottomRight()}) {
            SCOPED_TRACE(std::to_string(p.x()) + "," + std::to_string(p.y()));
            EXPECT_EQ(img.pixelColor(p), logo);
        }
        EXPECT_EQ(img.pixelColor(l.left() - 1, l.top()), QColor(Qt::white));
        EXPECT_EQ(img.pixelColor(l.right() + 1, l.bottom()), QColor(Qt::white));
        EXPECT_EQ(img.pixelColor(l.left(), l.top() - 1), QColor(Qt::white));
        EXPECT_EQ(img.pixelColor(l.right(), l.bottom() + 1), QColor(Qt::white));
    }
}

TEST(WindowBrand, WithoutALogoTheCardKeepsRoomForOneFortyHigh) {
    TTestWindow w(false, 96);
    w->FLogoPng = QImage();
    // The card starts at row 38 and takes 40 + 20 rows: 38 to 97.
    const QImage img = PaintForm(*w.Form);
    // 40 + 20 high: rows 38 to 97.
    EXPECT_EQ(img.pixelColor(100, 97), QColor(Qt::white));
    EXPECT_NE(img.pixelColor(100, 98), QColor(Qt::white));
    // Row 60 at x 100 lies where a logo would stand; it stays card white.
    EXPECT_EQ(img.pixelColor(100, 60), QColor(Qt::white)); // no logo drawn inside
}

TEST(WindowBrand, TheBuiltInLogoIsATransparentWordMark) {
    const QImage logo = LoadLogo();
    ASSERT_FALSE(logo.isNull());
    EXPECT_EQ(logo.size(), QSize(200, 66));
    EXPECT_TRUE(logo.hasAlphaChannel());
    // Both corners are fully transparent.
    EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(logo.pixel(199, 65)), 0);
    // Counts fully opaque pixels out of 200 * 66 = 13200: more than 1320 and fewer than 6600 must
    // be opaque.
    int opaque = 0;
    for (int y = 0; y < logo.height(); ++y)
        for (int x = 0; x < logo.width(); ++x)
            opaque += qAlpha(logo.pixel(x, y)) == 255;
    // Letters cover a real part of it, far from all of it.
    EXPECT_GT(opaque, 200 * 66 / 10);
    EXPECT_LT(opaque, 200 * 66 / 2);
}

TEST(WindowBrand, TextsInBothLanguagesAndTheirPlaces) {
    for (const TLanguageTexts& lang : {kEnglish, kGerman}) {
        for (const int ppi : {96, 144}) {
            SCOPED_TRACE(std::string(lang.German ? "de " : "en ") + std::to_string(ppi));
            TTestWindow w(lang.German, ppi);
            // At 144 dpi everything is compared with Scale values rather than fixed numbers.
            const TBrandTexts t = RecordBrand(*w.Form);
            EXPECT_EQ(Joined(t.Headline), lang.Headline);
            EXPECT_EQ(Joined(t.Lead), lang.Lead);
            // Discs sized the bullet lists, so three orange fills must have been drawn.
            ASSERT_EQ(t.Bullets.size(), 3u);
            for (int i = 0; i < 3; ++i)
                ExpectBullet(Joined(t.Bullets[i]), lang.Bullets[i]);

            // Headline top 56 below the card: 38 + 45 + 20 + 56 = 159 (57 + 67 + 30 + 84 = 238).
            ASSERT_FALSE(t.Headline.empty());
            // Baseline minus ascent gives the top of the first headline line; the tolerance of 1
            // covers fractional metrics.
            const QFontMetricsF hm(t.Headline.front().Font);
            EXPECT_NEAR(t.Headline.front().Baseline.y() - hm.ascent(), ppi == 96 ? 159 : 238, 1.0);
            for (const TTextRun& r : t.Headline)
                EXPECT_NEAR(r.Baseline.x(), w->Scale(42), 0.5);

            // Bullets: discs at X0, k square, 34 apart, the first 28 below the lead's last line.
            const double k = w->Scale(20);
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(t.Discs[i].left(), w->Scale(42), 0.5);
                EXPECT_NEAR(t.Discs[i].width(), k, 0.5);
                EXPECT_NEAR(t.Discs[i].height(), k, 0.5);
                if (i > 0) {
                    // Consecutive disc tops are Scale(34) apart.
                    EXPECT_NEAR(t.Discs[i].top() - t.Discs[i - 1].top(), w->Scale(34), 0.5);
                }
                // Bullet text starts Scale(30) right of the disc's left edge.
                EXPECT_NEAR(t.Bullets[i].front().Baseline.x(), w->Scale(42) + w->Scale(30), 0.5);
            }
            // From the lead's last line bottom (baseline plus descent) to the first disc top; 1.5
            // allows for fractional metrics.
            const QFontMetricsF lm(t.Lead.back().Font);
            EXPECT_NEAR(t.Discs[0].top() - (t.Lead.back().Baseline.y() + lm.descent()),
                        w->Scale(28), 1.5);
        }
    }
}

TEST(WindowBrand, NarrowPanelCutsBulletsButWrapsHeadlineAndLead) {
    TTestWindow w(false, 96);
    // Narrowed directly on the field; RecordBrand paints again with this width.
    w->FLeftW = 240; // texts end at X1 = 240 - 36 = 204
    const TBrandTexts t = RecordBrand(*w.Form);
    EXPECT_EQ(Joined(t.Headline), kEnglish.Headline);
    EXPECT_EQ(Joined(t.Lead), kEnglish.Lead);
    // At this width the headline needs at least three lines.
    EXPECT_GE(t.Headline.size(), 3u);
    ASSERT_EQ(t.Bullets.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Bullets never wrap: each is a single run, cut if it is too wide.
        ASSERT_EQ(t.Bullets[i].size(), 1u) << "a bullet is one line";
        const TTextRun& r = t.Bullets[i].front();
        ExpectBullet(r.Text, kEnglish.Bullets[i]);
        // The run's right end stays within 204, with half a pixel of tolerance.
        EXPECT_LE(r.Baseline.x() + QFontMetricsF(r.Font).horizontalAdvance(r.Text), 204.5);
    }
    // The first item, the longest of the three, cannot fit and must be cut.
    EXPECT_TRUE(t.Bullets[0].front().Text.endsWith(kEllipsis));
    for (const TTextRun& r : t.Headline)
        EXPECT_LE(r.Baseline.x() + QFontMetricsF(r.Font).horizontalAdvance(r.Text.trimmed()),
                  204.5);
}

TEST(WindowBrand, GermanTextsTakeDifferentHeightsAndTheBulletsFollow) {
    TTestWindow en(false, 96);
    const TBrandTexts te = RecordBrand(*en.Form);
    TTestWindow de(true, 96);
    const TBrandTexts td = RecordBrand(*de.Form);
    const size_t linesEn = te.Headline.size() + te.Lead.size();
    const size_t linesDe = td.Headline.size() + td.Lead.size();
    // The comparison below is meaningful only if the line counts differ.
    ASSERT_NE(linesEn, linesDe) << "the languages should wrap differently";
    // More lines above push the bullets further down.
    EXPECT_EQ(linesDe > linesEn, td.Discs[0].top() > te.Discs[0].top());
}
