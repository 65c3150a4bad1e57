// The info box as a real widget on the offscreen platform: its height formulas, its colours and
// step markers checked on grabbed pictures, and measuring agreeing with painting.
#include "KelvoControls.h"
#include "PictureUtil.h"

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::testutil;

namespace {

// The fill of the parent panel. The grabbed corner pixel of the box must show this colour, so it
// has to differ from every kind's background colour.
const QColor kPanel(0x12, 0x34, 0x56);

// The step is long enough to wrap inside the step column at width 428 in a 13 px font.
// HeightFormulas asserts that it does, and MarkerIsCentredOnAWrappedStep relies on it spanning
// several lines.
const QString kLongStep = QStringLiteral(
    "Click the confirmation link in the e-mail we have just sent you; if it has not arrived "
    "within a few minutes, please look into your spam folder as well.");
// The long step sits in the middle. With SetSteps(kSteps, 1) it is the active step, and
// HeightFormulas measures that row in bold, so the expected heights assume the active step is
// drawn bold.
const QStringList kSteps = {QStringLiteral("Open your mailbox"), kLongStep,
                            QStringLiteral("Download starts")};

// Each test gets a fresh shown panel that holds one info box at a fixed geometry and font, so
// pixel and metric checks start from the same state.
class InfoBox : public ::testing::Test {
  protected:
    // The font is set before the geometry. The panel is shown and the test waits for exposure so
    // that grab() renders real pixels. A failed ASSERT here ends the test before its body runs.
    void SetUp() override {
        FPanel = std::make_unique<QWidget>();
        FillBackground(*FPanel, kPanel);
        FPanel->resize(480, 700);
        // The panel is the Qt parent of the box, so the box is deleted along with the panel when
        // the unique_ptr goes. No separate delete is needed.
        FBox = new TInfoBox(FPanel.get());
        FBox->setFont(PixelFont(13)); // as the window sets it
        FBox->setGeometry(10, 10, 428, 100);
        FPanel->move(200, 100);
        FPanel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FPanel.get()));
    }
    // Undoes any SetScalePpi a test made, so the next test measures fonts under the same scale
    // setting. The footer test changes it in each case.
    void TearDown() override { SetScalePpi(0); }

    // Grabs only the box's rectangle out of the panel, so the pixels outside the rounded frame
    // show the panel colour. Converting to RGB32 makes pixelColor compare opaque colours.
    QImage Picture() const {
        return FPanel->grab(FBox->geometry()).toImage().convertToFormat(QImage::Format_RGB32);
    }
    // The line height of the box font. Every margin and gap in the height formulas below is a
    // whole or fractional multiple of it.
    int P() const { return QFontMetrics(FBox->font(), FBox).height(); }
    // Wrapped height of text between left and right in font f, as the box lays it out.
    int TextHeight(const QFont& f, const QString& text, int left, int right) const {
        // A zero-height rectangle with TextWordWrap lets boundingRect grow by one line for each
        // wrap. The column is right - left pixels wide, starting at left.
        return QFontMetrics(f, FBox)
            .boundingRect(QRect(left, 0, right - left, 0), Qt::TextWordWrap, text)
            .height();
    }
    QFont Regular() const { return FBox->font(); }
    // Bold is used for the title and for the active step in the expected heights.
    QFont Bold() const {
        QFont f = FBox->font();
        f.setBold(true);
        return f;
    }
    // Rows and columns inside the frame (its 2-pixel border and rounded corners left out) where
    // text or markers have put ink.
    QRect InkBox(const QImage& img, int fromX = 0) const {
        // Takes the background colour of the current kind. Pixels within 40 of it count as
        // background, so faint antialiasing next to the fill is not taken for ink.
        const QColor back = ToQColor(TInfoBox::ColorsOf(FBox->Kind()).Back);
        QRect box;
        const int w = img.width(), h = img.height();
        // Starting at 3 and stopping 3 short of each edge skips the 2-pixel border plus one pixel
        // of its antialiasing.
        for (int y = 3; y < h - 3; ++y) {
            for (int x = std::max(fromX, 3); x < w - 3; ++x) {
                // The 11 by 11 squares at the four corners are skipped because the curved border
                // of a rounded corner reaches further inward than 3 pixels there.
                const bool frameCorner = (x < 11 || x >= w - 11) && (y < 11 || y >= h - 11);
                // OR-ing one-pixel rectangles into box grows it to the bounding box of all ink. If
                // no pixel qualifies, box stays a null rectangle.
                if (!frameCorner && !Near(img.pixelColor(x, y), back, 40)) {
                    box |= QRect(x, y, 1, 1);
                }
            }
        }
        return box;
    }

    std::unique_ptr<QWidget> FPanel;
    TInfoBox* FBox = nullptr;
};

// Uses its own unparented box rather than FBox, so the defaults are not hidden by the font and
// geometry set in SetUp.
TEST_F(InfoBox, StartsEmptyWithTheDesignedSize) {
    TInfoBox box;
    EXPECT_EQ(box.size(), QSize(460, 80));
    EXPECT_EQ(box.focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(box.font().pointSize(), 10);
    EXPECT_EQ(box.Kind(), ikSuccess);
    EXPECT_EQ(box.ActiveStep(), -1);
    EXPECT_TRUE(box.Steps().isEmpty());
}

// Restates the layout as arithmetic. There is a margin of p at the top and bottom, a p/3 gap after
// the title, after the body and after each step row, a p/4 gap before the steps block and another
// before the footer.
TEST_F(InfoBox, HeightFormulas) {
    const int p = P();
    const int W = 428;
    // D is the marker diameter and TL is the left edge of the step text: margin, marker, then a
    // half-line gap. For example, if p were 16, D would be 20 and TL would be 16 + 20 + 8 = 44.
    const int D = p + 4;
    const int TL = p + D + p / 2;
    QFont footer = Regular();
    footer.setPixelSize(12); // 13 px is 10 pt at 96 ppi; the footer is a point smaller

    // The steps block starts with its p/4 gap. Each row then adds the taller of the marker and its
    // wrapped text, plus p/3. With p = 16, an unwrapped row adds 20 + 5.
    int stepsHeight = p / 4;
    bool wrapped = false;
    for (int i = 0; i < kSteps.size(); ++i) {
        // Row 1 is measured in bold because SetSteps(kSteps, 1) below makes it active. Step text
        // runs from TL to the right margin W - p.
        const int h = TextHeight(i == 1 ? Bold() : Regular(), kSteps[i], TL, W - p);
        // A row outgrows the marker only when its text is taller than D. The assertion below makes
        // sure the max(D, h) choice picks h for at least one row.
        wrapped = wrapped || h > D;
        stepsHeight += std::max(D, h) + p / 3;
    }
    ASSERT_TRUE(wrapped) << "one step must wrap to make its row taller than the marker";

    const QString title = QStringLiteral("Almost done");
    const QString body = QStringLiteral("We have sent you an e-mail.");
    const QString foot = QStringLiteral("No e-mail? Check the address.");
    // Title, body and footer each span the full width inside the two p margins.
    const int hTitle = TextHeight(Bold(), title, p, W - p);
    const int hBody = TextHeight(Regular(), body, p, W - p);
    const int hFooter = TextHeight(footer, foot, p, W - p);
    // The title fits on one line, so its wrapped height must equal one bold line.
    EXPECT_EQ(hTitle, QFontMetrics(Bold(), FBox).height()) << "one line";

    // Each gap belongs to the part it follows or precedes, not to a pair of parts. The title alone
    // still adds its p/3 and the footer alone its p/4, while "empty" is just the two margins.
    struct Case {
        const char* name;
        QString title, body, footer;
        bool steps;
        int expected;
    } cases[] = {
        {"empty", {}, {}, {}, false, 2 * p},
        {"title alone", title, {}, {}, false, p + hTitle + p / 3 + p},
        {"body alone", {}, body, {}, false, p + hBody + p / 3 + p},
        {"footer alone", {}, {}, foot, false, p + p / 4 + hFooter + p},
        {"steps alone", {}, {}, {}, true, p + stepsHeight + p},
        {"everything", title, body, foot, true,
         p + hTitle + p / 3 + hBody + p / 3 + stepsHeight + p / 4 + hFooter + p},
    };
    // Every case sets both the content and the steps, so nothing from the previous case carries
    // over into the measurement.
    for (const Case& c : cases) {
        FBox->SetContent(ikInfo, c.title, c.body, c.footer);
        if (c.steps) {
            FBox->SetSteps(kSteps, 1);
        } else {
            FBox->ClearSteps();
        }
        // MeasureHeight takes the width as an argument. The result must not depend on the box's
        // current size.
        EXPECT_EQ(FBox->MeasureHeight(W), c.expected) << c.name;
    }
}

// Checks that the footer is one point smaller than the box font, with a floor of 7 pt. For pixel
// fonts, 13 px at 96 ppi is 9.75 pt; one point less is 8.75 pt, or 11.67 px, which the case lists
// as 12. 8 px at 96 ppi is 6 pt, raised to 7 pt, or 9.33 px, listed as 9.
TEST_F(InfoBox, FooterIsAPointSmallerButNeverBelowSevenPoints) {
    const QString foot = QStringLiteral("Footer");
    struct Case {
        const char* name;
        QFont box;
        int ppi;
        QFont expectedFooter;
    };
    // A fixed family keeps the point-sized cases comparable with each other.
    auto points = [](double pt) {
        QFont f(QStringLiteral("Segoe UI"));
        f.setPointSizeF(pt);
        return f;
    };
    const Case cases[] = {
        {"10 pt box", points(10), 0, points(9)},
        {"7.5 pt box stops at 7", points(7.5), 0, points(7)},
        {"6 pt box is raised to 7", points(6), 0, points(7)},
        {"13 px at 96 ppi", PixelFont(13), 96, PixelFont(12)},
        {"20 px at 144 ppi", PixelFont(20), 144, PixelFont(18)},
        {"8 px at 96 ppi is raised to 7 pt", PixelFont(8), 96, PixelFont(9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A ppi of 0 is used for the point-sized cases. TearDown resets the setting after the last
        // case.
        SetScalePpi(c.ppi);
        FBox->setFont(c.box);
        FBox->SetContent(ikInfo, {}, {}, foot);
        // The margins come from the box font; only the footer line uses the smaller expected font.
        const int p = QFontMetrics(c.box, FBox).height();
        const int footer = TextHeight(c.expectedFooter, foot, p, 300 - p);
        EXPECT_EQ(FBox->MeasureHeight(300), p + p / 4 + footer + p);
    }
    // The floor matters: a 6 pt footer would be shorter than the 7 pt one.
    EXPECT_LT(TextHeight(points(6), foot, 0, 300), TextHeight(points(7), foot, 0, 300));
}

TEST_F(InfoBox, KindsPaintTheirColours) {
    const TInfoKind kinds[] = {ikSuccess, ikError, ikInfo};
    // Each triple is the background, border and text colour of a kind. Success and error use the
    // same colour for border and text; info does not.
    const TColor expected[][3] = {{0xE8F5E9, 0x1B5E20, 0x1B5E20},
                                  {0xFFEBEE, 0xB71C1C, 0xB71C1C},
                                  {0xEAF2FB, 0x075AA5, 0x102A43}};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const auto c = TInfoBox::ColorsOf(kinds[k]);
        EXPECT_EQ(c.Back, expected[k][0]);
        EXPECT_EQ(c.Border, expected[k][1]);
        EXPECT_EQ(c.Text, expected[k][2]);

        FBox->SetContent(kinds[k], QStringLiteral("Title"), QStringLiteral("Body"), {});
        // Sizes the box to exactly its measured height so that the picture holds only the frame
        // and its content.
        FBox->resize(428, FBox->MeasureHeight(428));
        const QImage img = Picture();
        // Half height keeps the samples away from the rounded corners.
        const int midY = img.height() / 2;
        // Columns 0 and 1 must be border and column 2 background, all with zero tolerance, which
        // pins the border at exactly 2 pixels.
        EXPECT_TRUE(Near(img.pixelColor(0, midY), ToQColor(c.Border), 0)) << "border, 2 px";
        EXPECT_TRUE(Near(img.pixelColor(1, midY), ToQColor(c.Border), 0));
        EXPECT_TRUE(Near(img.pixelColor(img.width() - 1, midY), ToQColor(c.Border), 0));
        EXPECT_TRUE(Near(img.pixelColor(2, midY), ToQColor(c.Back), 0)) << "background";
        // Ten pixels in from the right edge lies past the short "Title" and "Body" text, so it
        // must be plain background.
        EXPECT_TRUE(Near(img.pixelColor(img.width() - 10, midY), ToQColor(c.Back), 0));
        EXPECT_TRUE(Near(img.pixelColor(0, 0), kPanel, 0)) << "rounded corner shows the parent";
        // The text is drawn in the kind's text colour: its darkest pixels match it.
        int textPixels = 0;
        // Counts pixels within 8 of the text colour, skipping the four outermost columns. More
        // than 10 are required, so a few stray antialiased pixels cannot pass the check.
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 4; x < img.width() - 4; ++x) {
                textPixels += Near(img.pixelColor(x, y), ToQColor(c.Text), 8) ? 1 : 0;
            }
        }
        EXPECT_GT(textPixels, 10);
    }
}

// Each marker is checked where its fill, its edge and its tick or number show.
TEST_F(InfoBox, StepMarkersShowFinishedCurrentAndFutureSteps) {
    // The expected look of each step for a given active index. An index past the end marks all
    // steps finished, and a negative one marks all of them future.
    enum Look { Finished, Current, Future };
    struct Case {
        int active;
        std::vector<Look> looks;
    } cases[] = {
        {-1, {Future, Future, Future}},      {0, {Current, Future, Future}},
        {1, {Finished, Current, Future}},    {2, {Finished, Finished, Current}},
        {3, {Finished, Finished, Finished}}, {7, {Finished, Finished, Finished}},
        {-5, {Future, Future, Future}},
    };
    const QStringList steps = {QStringLiteral("One"), QStringLiteral("Two"),
                               QStringLiteral("Three")};
    for (const Case& c : cases) {
        SCOPED_TRACE("active " + std::to_string(c.active));
        FBox->SetContent(ikInfo, QStringLiteral("Steps"), {}, {});
        FBox->SetSteps(steps, c.active);
        FBox->resize(428, FBox->MeasureHeight(428));
        // The layout at width 428 gives the marker rectangles and D that painting is expected to
        // use.
        const TInfoBox::TLayout layout = FBox->Layout(428);
        ASSERT_EQ(layout.Markers.size(), 3u);
        const QImage img = Picture();
        const QColor text = ToQColor(TInfoBox::ColorsOf(ikInfo).Text);
        const QColor orange = ToQColor(TInfoBox::clCurrentStep);
        const QColor white(Qt::white);
        const int D = layout.D;
        // LW is the ring's stroke width, at least 2. With D = 20, LW is 2 and the inner sample
        // falls 4 pixels in from the marker's left edge, past the ring.
        const int LW = std::max(D / 9, 2);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const QRect m = layout.Markers[i];
            ASSERT_EQ(m.size(), QSize(D, D));
            const int cy = m.y() + D / 2;
            // One pixel in from the left edge samples the ring. Tolerance 6 allows for
            // antialiasing there.
            const QColor edge = img.pixelColor(m.x() + 1, cy);
            const QColor inner = img.pixelColor(m.x() + LW + 2, cy);
            // The brightest pixel around the tick's vertex.
            QColor tick = Qt::black;
            // The tick's vertex is expected at 0.44 D across and 0.68 D down; with D = 20 that is
            // (8, 13) inside the marker. Taking the brightest pixel of the 3 by 3 block still
            // finds a white stroke that is a pixel off.
            const int vx = m.x() + int(0.44 * D), vy = m.y() + int(0.68 * D);
            for (int y = vy - 1; y <= vy + 1; ++y) {
                for (int x = vx - 1; x <= vx + 1; ++x) {
                    if (img.pixelColor(x, y).lightness() > tick.lightness()) {
                        tick = img.pixelColor(x, y);
                    }
                }
            }
            auto centreHas = [&](QColor want) {
                // Searches the middle 40 percent square of the marker, for example offsets 6 to 13
                // when D = 20, where the number's glyph lies.
                for (int y = m.y() + D * 3 / 10; y < m.y() + D * 7 / 10; ++y) {
                    for (int x = m.x() + D * 3 / 10; x < m.x() + D * 7 / 10; ++x) {
                        if (Near(img.pixelColor(x, y), want, 30)) {
                            return true;
                        }
                    }
                }
                return false;
            };
            switch (c.looks[i]) {
            // A finished step is a filled disc in the text colour with a white tick.
            case Finished:
                EXPECT_TRUE(Near(edge, text, 6)) << Describe(edge);
                EXPECT_TRUE(Near(inner, text, 0)) << Describe(inner);
                EXPECT_TRUE(Near(tick, white, 30)) << "tick " << Describe(tick);
                break;
            // The current step is a filled orange disc with its number in white.
            case Current:
                EXPECT_TRUE(Near(edge, orange, 6)) << Describe(edge);
                EXPECT_TRUE(Near(inner, orange, 0)) << Describe(inner);
                EXPECT_TRUE(centreHas(white)) << "white number";
                break;
            // A future step is a white disc with a text-coloured outline and number.
            case Future:
                EXPECT_TRUE(Near(edge, text, 6)) << "outline " << Describe(edge);
                EXPECT_TRUE(Near(inner, white, 0)) << Describe(inner);
                EXPECT_TRUE(centreHas(text)) << "number in the text colour";
                break;
            }
        }
    }
}

TEST_F(InfoBox, MarkerIsCentredOnAWrappedStep) {
    FBox->SetContent(ikInfo, {}, {}, {});
    // The single step is active, so its marker is the only orange in the picture.
    FBox->SetSteps({kLongStep}, 0);
    const int W = 260;
    FBox->resize(W, FBox->MeasureHeight(W));
    const TInfoBox::TLayout layout = FBox->Layout(W);
    const int p = layout.P;
    // TL is computed the same way as in HeightFormulas, so the ink scan starts right of the
    // marker.
    const int TL = p + layout.D + p / 2;
    const QImage img = Picture();
    const QRect text = InkBox(img, TL);
    // The text must be taller than two markers; otherwise centring could not be told apart from
    // top alignment.
    ASSERT_GT(text.height(), 2 * layout.D) << "the step wraps to several lines";
    QRect marker;
    // Only exact orange pixels left of TL are collected, which gives the marker's filled area.
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < TL; ++x) {
            if (Near(img.pixelColor(x, y), ToQColor(TInfoBox::clCurrentStep), 0)) {
                marker |= QRect(x, y, 1, 1);
            }
        }
    }
    ASSERT_FALSE(marker.isNull());
    // The marker's centre must lie within p/4 of the text block's centre, and its left edge within
    // a pixel of the left margin p.
    EXPECT_NEAR(marker.center().y(), text.center().y(), p / 4.0);
    EXPECT_NEAR(marker.left(), p, 1);
}

// Painting fills exactly MeasureHeight: the last ink sits above the bottom margin P, text never
// crosses the right margin, and that holds at every width.
TEST_F(InfoBox, MeasureHeightIsTheHeightPaintingFills) {
    for (int W : {428, 300, 200}) {
        SCOPED_TRACE(W);
        FBox->SetContent(ikError, QStringLiteral("Registration failed"),
                         QStringLiteral("The server could not be reached. Please check your "
                                        "internet connection and try again."),
                         QStringLiteral("(Could not resolve host: www.example.invalid)"));
        FBox->SetSteps(kSteps, 1);
        const int measured = FBox->MeasureHeight(W);
        const int p = FBox->Layout(W).P;
        // 40 spare pixels below the measured height would show any ink drawn past it.
        FBox->resize(W, measured + 40);
        const QRect ink = InkBox(Picture());
        EXPECT_GE(ink.top(), p / 2) << "the top margin";
        // The last ink must lie in the band between measured - 2p and measured - p, that is,
        // inside the last line just above the bottom margin.
        EXPECT_LT(ink.bottom(), measured - p);
        EXPECT_GT(ink.bottom(), measured - p - p) << "the footer's last line ends at the margin";
        // The 2-pixel allowance covers glyph overhang past the advance width.
        EXPECT_LT(ink.right(), W - p + 2);
        EXPECT_GE(ink.left(), p - 1) << "the left margin";
    }
}

TEST_F(InfoBox, NarrowWidthStillLaysOutAndAgrees) {
    FBox->SetContent(ikSuccess, QStringLiteral("Done"), QStringLiteral("a b c"), {});
    const int p = P();
    // Text columns never get narrower than 10 pixels, however narrow the box.
    const int narrow = FBox->MeasureHeight(p);
    // With p margins on both sides, a width of p leaves -p pixels for text and a width of 2p + 5
    // leaves 5. Both are raised to 10, so both widths give the same height.
    EXPECT_EQ(narrow, FBox->MeasureHeight(2 * p + 5));
    // A 10-pixel column puts each word on its own line, so the box is taller than at full width.
    EXPECT_GT(narrow, FBox->MeasureHeight(428));
    // The paint happens at the clamped width.
    FBox->resize(p, narrow);
    (void)Picture(); // paints without trouble
}

// SetContent leaves the steps and active index alone. ClearSteps empties the steps and resets the
// active index to -1 but leaves title and footer alone.
TEST_F(InfoBox, SettersKeepContentAndStepsApart) {
    FBox->SetSteps(kSteps, 2);
    FBox->SetContent(ikError, QStringLiteral("T"), QStringLiteral("B"), QStringLiteral("F"));
    EXPECT_EQ(FBox->Steps(), kSteps);
    EXPECT_EQ(FBox->ActiveStep(), 2);
    EXPECT_EQ(FBox->Kind(), ikError);
    FBox->ClearSteps();
    EXPECT_TRUE(FBox->Steps().isEmpty());
    EXPECT_EQ(FBox->ActiveStep(), -1);
    EXPECT_EQ(FBox->Title(), QStringLiteral("T"));
    EXPECT_EQ(FBox->Footer(), QStringLiteral("F"));
}

TEST_F(InfoBox, AmpersandsAreShownAsThemselves) {
    // If the ampersand were consumed as a shortcut marker, "R&D" would paint about as wide as
    // "RD". The width difference of more than 4 pixels shows the glyph is drawn.
    FBox->SetContent(ikInfo, {}, QStringLiteral("R&D"), {});
    FBox->resize(428, FBox->MeasureHeight(428));
    const int withAmpersand = InkBox(Picture()).width();
    FBox->SetContent(ikInfo, {}, QStringLiteral("RD"), {});
    // The second picture is taken without a resize; the one-line body fits in the same height.
    EXPECT_GT(withAmpersand, InkBox(Picture()).width() + 4);
}

TEST_F(InfoBox, DescribesItsMessageToAssistiveTechnology) {
    // The name is the title alone. The description joins title, body, steps numbered from 1 and
    // footer, each on its own line.
    FBox->SetContent(ikError, QStringLiteral("Registration failed"),
                     QStringLiteral("Please try again."), QStringLiteral("(HTTP 500)"));
    FBox->SetSteps({QStringLiteral("First"), QStringLiteral("Second")}, 0);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(FBox);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::StaticText);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Registration failed"));
    EXPECT_EQ(iface->text(QAccessible::Description),
              QStringLiteral("Registration failed\nPlease try again.\n1. First\n2. Second\n(HTTP "
                             "500)"));
}

} // namespace
