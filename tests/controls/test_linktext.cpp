// TLinkText: word layout, link cells, measuring, clicks, cursor and accessibility.
#include "KelvoFields.h"
#include "PictureUtil.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QFontMetrics>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::testutil;

namespace {

// The link phrase in this sample spans two words, and the second one carries the full stop.
const QString kEnText =
    QStringLiteral("Problems registering? Alternatively, use the web registration.");
// Here the link phrase is a single hyphenated word followed by the full stop.
const QString kDeText =
    QStringLiteral("Probleme mit der Registrierung? Nutzen Sie alternativ die Web-Registrierung.");

// A shown link text inside a plain window, with a fixed font so widths are known.
class LinkTextTest : public ::testing::Test {
  protected:
    // A fixed family at 12 px makes the widths from QFontMetrics match what the control lays out.
    // The 600 by 100 geometry fits the English sample on one line.
    void SetUp() override {
        FWindow.resize(700, 300);
        // FWindow is the Qt parent, so the control is deleted with the window member.
        FLink = new TLinkText(&FWindow);
        QFont f = FLink->font();
        f.setFamily(QStringLiteral("Liberation Sans"));
        f.setPixelSize(12);
        FLink->setFont(f);
        FLink->setGeometry(10, 10, 600, 100);
        FWindow.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&FWindow));
    }

    QFontMetrics Plain() const { return QFontMetrics(FLink->font(), FLink); }
    // Link words are expected to be laid out in a bold, underlined copy of the font, so link cell
    // widths come from these metrics.
    QFontMetrics Bold() const {
        QFont f = FLink->font();
        f.setBold(true);
        f.setUnderline(true);
        return QFontMetrics(f, FLink);
    }
    // The height of one laid-out line. MeasureHeight is expected to return whole multiples of it.
    int LH() const { return Plain().height() + 3; }
    // The advance of one blank. Every blank in the text adds one such gap.
    int SW() const { return Plain().horizontalAdvance(QLatin1Char(' ')); }

    // Paints the control and returns the picture.
    QImage Paint() { return FLink->grab().toImage(); }

    // x at which the word after the given plain words starts on a left-aligned first line.
    int XAfter(const QStringList& words) const {
        // Sums each word's plain advance plus one blank. For {"a", "b"} that is adv(a) + SW +
        // adv(b) + SW. This is only valid while those words are plain and on a left-aligned first
        // line.
        int x = 0;
        for (const QString& w : words)
            x += Plain().horizontalAdvance(w) + SW();
        return x;
    }

    QWidget FWindow;
    TLinkText* FLink = nullptr;
};

TEST_F(LinkTextTest, EnglishSampleHasOneCellPerLinkWordAndNoneForTheBlankBetween) {
    FLink->SetText(kEnText);
    FLink->SetLinkText(QStringLiteral("web registration"));
    // Every test here reads LinkRects after a paint.
    Paint();

    const auto& rects = FLink->LinkRects();
    ASSERT_EQ(rects.size(), 2u);
    // The cell for "web" starts right after the five plain words and their blanks.
    const int x0 = XAfter({"Problems", "registering?", "Alternatively,", "use", "the"});
    const int w0 = Bold().horizontalAdvance(QStringLiteral("web"));
    const int w1 = Bold().horizontalAdvance(QStringLiteral("registration."));
    EXPECT_EQ(rects[0], QRect(x0, 0, w0, LH()));
    // The second cell starts one blank after the first, and its width includes the trailing full
    // stop.
    EXPECT_EQ(rects[1], QRect(x0 + w0 + SW(), 0, w1, LH())) << "the full stop belongs to the word";

    // Cells include their left and top edges and exclude their right and bottom edges. The blank
    // between the two link words is not part of any cell.
    EXPECT_TRUE(FLink->IsOverLink(x0, 0));
    EXPECT_TRUE(FLink->IsOverLink(x0 + w0 - 1, LH() - 1));
    EXPECT_FALSE(FLink->IsOverLink(x0 + w0, 2)) << "the blank between link words";
    EXPECT_FALSE(FLink->IsOverLink(x0 + w0 + SW() - 1, 2));
    EXPECT_TRUE(FLink->IsOverLink(x0 + w0 + SW(), 2));
    EXPECT_FALSE(FLink->IsOverLink(x0 - 1, 2));
    EXPECT_FALSE(FLink->IsOverLink(x0, LH())) << "bottom edge is exclusive";
}

TEST_F(LinkTextTest, GermanSampleLinksTheWholeHyphenatedWord) {
    FLink->SetText(kDeText);
    FLink->SetLinkText(QStringLiteral("Web-Registrierung"));
    // Widening to 700 keeps the longer German sentence on one line, so XAfter's first-line sum
    // applies.
    FLink->resize(700, 100);
    Paint();

    const auto& rects = FLink->LinkRects();
    ASSERT_EQ(rects.size(), 1u);
    const int x0 =
        XAfter({"Probleme", "mit", "der", "Registrierung?", "Nutzen", "Sie", "alternativ", "die"});
    // The bold width is taken of the word with its full stop, since punctuation stays attached to
    // the word.
    EXPECT_EQ(rects[0],
              QRect(x0, 0, Bold().horizontalAdvance(QStringLiteral("Web-Registrierung.")), LH()));
}

// Which words become link words, by phrase.
TEST_F(LinkTextTest, LinkWordsAreThoseStartingInsideTheFirstOccurrence) {
    struct Case {
        const char* text;
        const char* phrase;
        int links;   // link cells
        int firstAt; // index of the first link word (plain words before it), -1 for none
    };
    // Matching is case-sensitive, and an empty or absent phrase gives no cells. A word is a link
    // if it starts inside the phrase's first occurrence: "our priv" takes "our" and "privacy",
    // while "rivacy" takes nothing.
    const Case cases[] = {
        {"Problems registering? Alternatively, use the web registration.", "", 0, -1},
        {"Problems registering? Alternatively, use the web registration.", "web signup", 0, -1},
        {"Problems registering? Alternatively, use the web registration.", "Web registration", 0,
         -1},
        {"see our privacy policy.", "privacy policy", 2, 2},
        {"see our privacy policy.", "rivacy", 0, -1},  // starts mid-word: not a link word
        {"see our privacy policy.", "our priv", 2, 1}, // ends mid-word: that word is a link
        {"a link and a link", "link", 1, 1},           // only the first occurrence
        {"x", "x", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.phrase);
        FLink->SetText(QString::fromUtf8(c.text));
        FLink->SetLinkText(QString::fromUtf8(c.phrase));
        Paint();
        ASSERT_EQ(static_cast<int>(FLink->LinkRects().size()), c.links);
        if (c.firstAt >= 0) {
            // Splitting on single blanks is valid because every case text uses single blanks.
            const QStringList words = QString::fromUtf8(c.text).split(QLatin1Char(' '));
            EXPECT_EQ(FLink->LinkRects()[0].left(), XAfter(words.mid(0, c.firstAt)));
        }
    }
}

TEST_F(LinkTextTest, EmptyTextMeasuresOneLineAndHasNoLinks) {
    FLink->SetText(QString());
    FLink->SetLinkText(QStringLiteral("web"));
    // Empty text still measures one line, even at width 0.
    EXPECT_EQ(FLink->MeasureHeight(600), LH());
    EXPECT_EQ(FLink->MeasureHeight(0), LH());
    Paint();
    EXPECT_TRUE(FLink->LinkRects().empty());
}

TEST_F(LinkTextTest, DoubleBlankGivesDoubleGap) {
    FLink->SetText(QStringLiteral("one  two"));
    FLink->SetLinkText(QStringLiteral("two"));
    Paint();
    ASSERT_EQ(FLink->LinkRects().size(), 1u);
    // Two blanks give two gaps: adv("one") + 2 × SW.
    EXPECT_EQ(FLink->LinkRects()[0].left(),
              Plain().horizontalAdvance(QStringLiteral("one")) + 2 * SW());

    FLink->SetText(QStringLiteral(" two"));
    Paint();
    ASSERT_EQ(FLink->LinkRects().size(), 1u);
    EXPECT_EQ(FLink->LinkRects()[0].left(), SW()) << "a leading blank is a gap too";
}

TEST_F(LinkTextTest, WrapsAtWordsAndAnOverlongWordStandsAlone) {
    // Widths chosen from the metrics: "aa bb" fits, a third word does not.
    const int aa = Plain().horizontalAdvance(QStringLiteral("aa"));
    // bb is measured bold because it is a link word.
    const int bb = Bold().horizontalAdvance(QStringLiteral("bb"));
    FLink->SetText(QStringLiteral("aa bb cc"));
    FLink->SetLinkText(QStringLiteral("bb cc"));
    // The width exactly fits "aa bb". The third word, cc, goes to the second line at x 0.
    const int width = aa + SW() + bb;
    FLink->resize(width, 100);
    Paint();
    ASSERT_EQ(FLink->LinkRects().size(), 2u);
    EXPECT_EQ(FLink->LinkRects()[0].topLeft(), QPoint(aa + SW(), 0)) << "fits exactly";
    EXPECT_EQ(FLink->LinkRects()[1].topLeft(), QPoint(0, LH()));
    EXPECT_EQ(FLink->MeasureHeight(width), 2 * LH());
    // One pixel less pushes bb down as well, giving three lines.
    EXPECT_EQ(FLink->MeasureHeight(width - 1), 3 * LH());

    FLink->SetText(QStringLiteral("a enormouslylongword b"));
    FLink->SetLinkText(QStringLiteral("enormouslylongword"));
    // At 30 px, "a", the long word and "b" each take a line. The long word starts at x 0 and is
    // not broken.
    FLink->resize(30, 100);
    Paint();
    ASSERT_EQ(FLink->LinkRects().size(), 1u);
    EXPECT_EQ(FLink->LinkRects()[0].topLeft(), QPoint(0, LH()));
    EXPECT_GT(FLink->LinkRects()[0].right(), 30) << "runs past the right edge";
    EXPECT_EQ(FLink->MeasureHeight(30), 3 * LH());
}

TEST_F(LinkTextTest, BoldLinkWordsWrapEarlierThanPlainText) {
    const QString text = QStringLiteral("Read the privacy policy now");
    int plainWidth = 0;
    for (const QString& w : text.split(QLatin1Char(' ')))
        plainWidth += Plain().horizontalAdvance(w) + SW();
    // Removes the blank counted after the last word, so the width exactly fits the sentence in the
    // plain font.
    plainWidth -= SW();

    FLink->SetText(text);
    FLink->SetLinkText(QString());
    EXPECT_EQ(FLink->MeasureHeight(plainWidth), LH());
    FLink->SetLinkText(QStringLiteral("privacy policy"));
    // The bold link words are wider than their plain forms, so the same width now needs a second
    // line.
    EXPECT_EQ(FLink->MeasureHeight(plainWidth), 2 * LH());
}

TEST_F(LinkTextTest, CentredLinesAreBalancedWithinOnePixel) {
    // Every word a link, so the cells show where each line starts and ends.
    FLink->SetCentered(true);
    FLink->SetText(kEnText);
    // Every word is a link, so the cells show where each line starts and ends.
    FLink->SetLinkText(kEnText);
    for (int width : {600, 601, 250, 160, 97}) {
        SCOPED_TRACE(width);
        FLink->resize(width, 200);
        Paint();
        std::map<int, std::pair<int, int>> lines; // top -> (left, right)
        // Cells along a line are read in order, so the first one sets the left end and the last
        // one seen sets the right end.
        for (const QRect& r : FLink->LinkRects()) {
            auto it = lines.find(r.top());
            if (it == lines.end())
                lines[r.top()] = {r.left(), r.left() + r.width()};
            else
                it->second.second = r.left() + r.width();
        }
        // Each distinct line top is one line, so their count times LH must equal the measured
        // height.
        EXPECT_EQ(static_cast<int>(lines.size()) * LH(), FLink->MeasureHeight(width));
        for (const auto& [top, lr] : lines) {
            SCOPED_TRACE(top);
            const int leftMargin = lr.first;
            const int rightMargin = width - lr.second;
            // The spare pixels are split between both sides. An odd count, as at width 601, leaves
            // one side a pixel wider.
            if (lr.second - lr.first <= width)
                EXPECT_LE(std::abs(leftMargin - rightMargin), 1);
            else
                EXPECT_EQ(leftMargin, 0) << "a line wider than the control starts at 0";
        }
    }
}

TEST_F(LinkTextTest, CentredPlainTextInkIsBalanced) {
    FLink->SetCentered(true);
    FLink->SetText(QStringLiteral("Centred words"));
    FLink->resize(400, LH());
    const QImage img = Paint();
    int minX = img.width(), maxX = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) > 0 &&
                img.pixelColor(x, y) != FWindow.palette().window().color()) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
            }
    ASSERT_GE(maxX, 0) << "something was drawn";
    // Ink is inside the advance box by the glyphs' side bearings only.
    EXPECT_LE(std::abs(minX - (400 - 1 - maxX)), 3);
    // The short text must sit well inside the 400 pixels, which rules out left alignment.
    EXPECT_GT(minX, 100);
}

TEST_F(LinkTextTest, PaintingFillsExactlyTheMeasuredHeight) {
    // The doubled text wraps at the narrower widths, and 40 spare pixels below would show any ink
    // past the measured height.
    FLink->SetText(kDeText + QStringLiteral(" ") + kDeText);
    FLink->SetLinkText(QStringLiteral("Web-Registrierung"));
    for (int width : {600, 300, 180}) {
        SCOPED_TRACE(width);
        const int h = FLink->MeasureHeight(width);
        FLink->resize(width, h + 40);
        const QImage img = Paint();
        const QColor bg = FWindow.palette().window().color();
        int lowest = -1;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixelColor(x, y) != bg)
                    lowest = std::max(lowest, y);
        EXPECT_LT(lowest, h) << "nothing below the measured height";
        // The lowest ink lies in the last measured line, so no empty line is counted.
        EXPECT_GE(lowest, h - LH()) << "the last line is used";
    }
}

TEST_F(LinkTextTest, ColoursOfPlainAndLinkWords) {
    FLink->SetText(QStringLiteral("MMMM MMMM"));
    FLink->SetLinkText(QStringLiteral("MMMM"));
    QFont f = FLink->font();
    // At 30 px the glyph strokes contain pixels of the exact link and plain colours, free of
    // antialiasing. The font is set after the text, so the cells are laid out again at the new
    // size.
    f.setPixelSize(30);
    FLink->setFont(f);
    FLink->resize(600, 60);
    const QImage img = Paint();
    ASSERT_EQ(FLink->LinkRects().size(), 1u);
    const QRect link = FLink->LinkRects()[0];
    auto hasColour = [&](QRect area, QRgb rgb) {
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if ((img.pixel(x, y) & 0xFFFFFF) == (rgb & 0xFFFFFF))
                    return true;
        return false;
    };
    EXPECT_TRUE(hasColour(link, 0x075AA5));
    EXPECT_FALSE(hasColour(link, 0x65758B));
    // The region right of the link cell, 40 pixels high, covers the plain second word.
    const QRect plain(link.right() + 1, 0, 300, 40);
    EXPECT_TRUE(hasColour(plain, 0x65758B));
    EXPECT_FALSE(hasColour(plain, 0x075AA5));
}

TEST_F(LinkTextTest, ClicksFireOnClickThenOnLinkClickOnlyOverALink) {
    FLink->SetText(kEnText);
    FLink->SetLinkText(QStringLiteral("web registration"));
    Paint();
    ASSERT_EQ(FLink->LinkRects().size(), 2u);
    std::vector<std::string> log;
    // OnClick fires on every left click before OnLinkClick. A sender other than the control is
    // logged with a question mark so that the comparison fails.
    FLink->OnClick = [&](QObject* s) { log.push_back(s == FLink ? "click" : "click?"); };
    FLink->OnLinkClick = [&](QObject* s) { log.push_back(s == FLink ? "link" : "link?"); };

    QTest::mouseClick(FLink, Qt::LeftButton, {}, QPoint(3, 5)); // "Problems"
    EXPECT_EQ(log, (std::vector<std::string>{"click"}));

    log.clear();
    QTest::mouseClick(FLink, Qt::LeftButton, {}, FLink->LinkRects()[1].center());
    EXPECT_EQ(log, (std::vector<std::string>{"click", "link"}));

    log.clear();
    const QRect first = FLink->LinkRects()[0];
    QTest::mouseClick(FLink, Qt::LeftButton, {}, QPoint(first.right() + 2, first.center().y()));
    EXPECT_EQ(log, (std::vector<std::string>{"click"})) << "the blank between link words";

    log.clear();
    QTest::mouseClick(FLink, Qt::RightButton, {}, first.center());
    EXPECT_TRUE(log.empty()) << "only the left button clicks";
}

TEST_F(LinkTextTest, APhraseNotInTheTextNeverFiresOnLinkClick) {
    FLink->SetText(kEnText);
    FLink->SetLinkText(QStringLiteral("privacy policy"));
    Paint();
    int clicks = 0, links = 0, sent = 0;
    FLink->OnClick = [&](QObject*) { ++clicks; };
    FLink->OnLinkClick = [&](QObject*) { ++links; };
    // The clicks step along the first line every 37 pixels, and sent counts them.
    for (int x = 2; x < 560; x += 37, ++sent)
        QTest::mouseClick(FLink, Qt::LeftButton, {}, QPoint(x, 6));
    EXPECT_EQ(links, 0);
    EXPECT_EQ(clicks, sent) << "every click still fires OnClick";
}

TEST_F(LinkTextTest, CursorIsAHandOnlyOverLinkWords) {
    FLink->SetText(kEnText);
    FLink->SetLinkText(QStringLiteral("web registration"));
    Paint();
    ASSERT_EQ(FLink->LinkRects().size(), 2u);
    QTest::mouseMove(FLink, FLink->LinkRects()[0].center());
    EXPECT_EQ(FLink->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseMove(FLink, QPoint(3, 5));
    EXPECT_EQ(FLink->cursor().shape(), Qt::ArrowCursor);
    QTest::mouseMove(FLink, FLink->LinkRects()[1].center());
    EXPECT_EQ(FLink->cursor().shape(), Qt::PointingHandCursor);

    // After the phrase stops matching and the control is repainted, the place where the link was
    // must show the arrow again.
    FLink->SetLinkText(QStringLiteral("no such phrase"));
    Paint();
    QTest::mouseMove(FLink, QPoint(5, 6));
    QTest::mouseMove(FLink, QPoint(FLink->width() - 80, 6));
    EXPECT_EQ(FLink->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(LinkTextTest, ScreenReaderSeesTheSentenceAndAPressableLink) {
    FLink->SetText(kEnText);
    FLink->SetLinkText(QStringLiteral("web registration"));
    Paint();
    int links = 0;
    FLink->OnLinkClick = [&](QObject*) { ++links; };

    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(FLink);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->text(QAccessible::Name), kEnText);
    // Two link cells give one child, because the whole phrase is one accessible link.
    ASSERT_EQ(iface->childCount(), 1);
    QAccessibleInterface* link = iface->child(0);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->role(), QAccessible::Link);
    EXPECT_EQ(link->text(QAccessible::Name), QStringLiteral("web registration"));
    EXPECT_EQ(link->parent(), iface);
    EXPECT_EQ(iface->indexOfChild(link), 0);
    EXPECT_FALSE(link->state().invisible);
    // The child's rectangle starts at the first link cell, mapped to screen coordinates.
    EXPECT_EQ(link->rect().topLeft(), FLink->mapToGlobal(FLink->LinkRects()[0].topLeft()));
    QAccessibleActionInterface* action = link->actionInterface();
    ASSERT_NE(action, nullptr);
    // The press action fires OnLinkClick, just as a mouse click on a link word does.
    action->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(links, 1);

    FLink->SetLinkText(QStringLiteral("not there"));
    // The child disappears as soon as the phrase no longer matches, even without a repaint.
    EXPECT_EQ(iface->childCount(), 0);
}

} // namespace
