// TRoundField and DrawFieldIcon: geometry, focus colours, events and glyphs.
#include "KelvoFields.h"
#include "PictureUtil.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::testutil;

namespace {

// Focused frame, unfocused frame and separator, and icon colours, as 0xRRGGBB.
constexpr QRgb kBlue = 0x0A74C8;
constexpr QRgb kGreyBlue = 0xDCE4EE;
constexpr QRgb kIcon = 0xC5D0DA;

// Renders a colour as hex text for failure messages, dropping alpha.
std::string Hex(QRgb c) {
    return QString::number(c & 0xFFFFFF, 16).toStdString();
}

// Two fields in a shown, active window, so focus and Tab behave as on a desktop.
class FieldTest : public ::testing::Test {
  protected:
    // The second field starts at y = 80, below the first's default 46 px height ending at 56, so
    // the two never overlap.
    void SetUp() override {
        FWindow.resize(500, 200);
        FFirst = new TRoundField(&FWindow);
        FFirst->move(10, 10);
        FSecond = new TRoundField(&FWindow);
        FSecond->move(10, 80);
        FWindow.show();
        FWindow.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&FWindow));
    }

    static QImage Picture(QWidget* w) { return w->grab().toImage(); }
    // Colour of the frame's top edge, in the middle of the text area.
    static QRgb FrameColour(TRoundField* f) { return Picture(f).pixel(100, 0) & 0xFFFFFF; }

    QWidget FWindow;
    TRoundField* FFirst = nullptr;
    TRoundField* FSecond = nullptr;
};

// The icon square is as wide as the field is high, so the separator sits at 220 − 46 = 174 and the
// edit spans x 13 to 169, leaving 4 px before the separator.
TEST_F(FieldTest, DefaultGeometry) {
    EXPECT_EQ(FFirst->size(), QSize(220, 46));
    const QRect edit = FFirst->Edit()->geometry();
    EXPECT_EQ(edit.x(), 13);
    EXPECT_EQ(edit.width(), 157);
    EXPECT_EQ(edit.height(), FFirst->Edit()->sizeHint().height());
    EXPECT_EQ(edit.y(), (46 - edit.height()) / 2) << "centred vertically";
    EXPECT_EQ(FFirst->focusPolicy(), Qt::NoFocus) << "the focus lives in the edit";

    // Separator: x 174, rows 10 to 34 (the end row 35 is not drawn).
    const QImage img = Picture(FFirst);
    for (int y = 10; y <= 34; ++y)
        EXPECT_TRUE(Near(img.pixel(174, y), kGreyBlue, 1)) << y << " " << Hex(img.pixel(174, y));
    EXPECT_EQ(img.pixel(174, 9) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(img.pixel(174, 35) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(img.pixel(173, 20) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(img.pixel(175, 20) & 0xFFFFFF, 0xFFFFFFu);
}

// The cases fit width = w − h − left − 4, floored at 10: 220 − 46 − 13 − 4 = 157, 74 gives 11, and
// 73, 60 and 20 all give 10. The left margin grows with the height, 13 at 46 and 20 at 69, for
// which 330 − 69 − 20 − 4 = 237.
TEST_F(FieldTest, EditWidthFollowsTheSizeButNeverDropsBelowTen) {
    struct Case {
        int w, h, left, width;
    };
    const Case cases[] = {
        {220, 46, 13, 157}, {428, 46, 13, 365}, {206, 46, 13, 143}, {74, 46, 13, 11},
        {73, 46, 13, 10},   {60, 46, 13, 10},   {20, 46, 13, 10},   {330, 69, 20, 237},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        FFirst->resize(c.w, c.h);
        const QRect edit = FFirst->Edit()->geometry();
        EXPECT_EQ(edit.x(), c.left);
        EXPECT_EQ(edit.width(), c.width);
        EXPECT_EQ(edit.y(), (c.h - edit.height()) / 2);
    }
}

TEST_F(FieldTest, EditHeightFollowsItsFont) {
    QFont f = FFirst->Edit()->font();
    f.setPixelSize(30);
    FFirst->Edit()->setFont(f);
    // PositionEdit places the edit again after its font grew, taking the height from its size hint
    // and centring it.
    FFirst->PositionEdit();
    const QRect big = FFirst->Edit()->geometry();
    EXPECT_EQ(big.height(), FFirst->Edit()->sizeHint().height());
    EXPECT_GE(big.height(), 30);
    EXPECT_EQ(big.y(), (46 - big.height()) / 2);

    f.setPixelSize(10);
    FFirst->Edit()->setFont(f); // placed anew even without an explicit PositionEdit
    EXPECT_LT(FFirst->Edit()->height(), big.height());
    EXPECT_EQ(FFirst->Edit()->y(), (46 - FFirst->Edit()->height()) / 2);
}

// The frame is blue while the field's edit has the focus and grey-blue otherwise, whether focus
// arrives by FocusEdit, Tab or a click.
TEST_F(FieldTest, FrameTurnsBlueWithFocusThroughTabAndClick) {
    FSecond->FocusEdit();
    EXPECT_TRUE(Near(FrameColour(FFirst), kGreyBlue, 3)) << Hex(FrameColour(FFirst));

    FFirst->FocusEdit();
    EXPECT_TRUE(FFirst->Edit()->hasFocus());
    EXPECT_TRUE(FFirst->Focused());
    EXPECT_TRUE(Near(FrameColour(FFirst), kBlue, 3)) << Hex(FrameColour(FFirst));
    EXPECT_TRUE(Near(FrameColour(FSecond), kGreyBlue, 3));

    QTest::keyClick(FFirst->Edit(), Qt::Key_Tab);
    EXPECT_TRUE(FSecond->Edit()->hasFocus()) << "Tab goes from edit to edit";
    EXPECT_FALSE(FFirst->Focused());
    EXPECT_TRUE(Near(FrameColour(FFirst), kGreyBlue, 3)) << Hex(FrameColour(FFirst));
    EXPECT_TRUE(Near(FrameColour(FSecond), kBlue, 3)) << Hex(FrameColour(FSecond));

    // A click anywhere on the field, also on the icon or the rounded margin, focuses its edit.
    for (QPoint p : {QPoint(200, 23), QPoint(3, 23), QPoint(100, 2), QPoint(174, 20)}) {
        SCOPED_TRACE(p.x());
        FSecond->FocusEdit();
        ASSERT_FALSE(FFirst->Focused());
        QTest::mouseClick(FFirst, Qt::LeftButton, {}, p);
        EXPECT_TRUE(FFirst->Edit()->hasFocus());
        EXPECT_TRUE(Near(FrameColour(FFirst), kBlue, 3));
    }
    FSecond->FocusEdit();
    QTest::mouseClick(FFirst, Qt::RightButton, {}, QPoint(200, 23));
    EXPECT_TRUE(FFirst->Edit()->hasFocus()) << "any button focuses";
}

// OnKeyDown receives the key by reference before the edit handles it; setting it to 0 consumes the
// key, so a consumed Return emits no returnPressed and a consumed A types nothing.
TEST_F(FieldTest, KeyDownReachesTheHandlerWithTheFieldAsSenderAndCanBeConsumed) {
    struct Case {
        Qt::Key key;
        bool consume;
        QString text; // text of the edit afterwards
        int returns;  // returnPressed signals of the edit
    };
    const Case cases[] = {
        {Qt::Key_Return, true, QString(), 0},       {Qt::Key_Return, false, QString(), 1},
        {Qt::Key_Enter, true, QString(), 0},        {Qt::Key_A, true, QString(), 0},
        {Qt::Key_A, false, QStringLiteral("a"), 0},
    };
    FFirst->FocusEdit();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + (c.consume ? " consumed" : " passed"));
        FFirst->SetText(QString());
        std::vector<int> seen;
        QObject* sender = nullptr;
        // The handler is replaced each round and captures the loop's case by reference, so it
        // reads the current round's consume flag.
        FFirst->OnKeyDown = [&](QObject* s, int& key, Qt::KeyboardModifiers) {
            sender = s;
            seen.push_back(key);
            if (c.consume)
                key = 0;
        };
        // A new spy each round counts only this round's returnPressed signals.
        QSignalSpy returns(FFirst->Edit(), &QLineEdit::returnPressed);
        QTest::keyClick(FFirst->Edit(), c.key);
        EXPECT_EQ(sender, FFirst);
        EXPECT_EQ(seen, std::vector<int>{c.key});
        EXPECT_EQ(FFirst->Text(), c.text);
        EXPECT_EQ(returns.count(), c.returns);
    }

    Qt::KeyboardModifiers mods;
    FFirst->SetText(QString());
    FFirst->OnKeyDown = [&](QObject*, int&, Qt::KeyboardModifiers m) { mods = m; };
    QTest::keyClick(FFirst->Edit(), Qt::Key_B, Qt::ShiftModifier);
    EXPECT_EQ(mods, Qt::ShiftModifier);
    // Compared in lower case, since only the modifier, not the letter's case, is under test.
    EXPECT_EQ(FFirst->Text().toLower(), QStringLiteral("b"));
}

// OnChange reports the field as sender for both SetText and typing, fires once per typed character
// ("xy" takes the count from 1 to 3), and stays silent when SetText repeats the current text.
TEST_F(FieldTest, OnChangeFiresForTextFromCodeAndTyping) {
    std::vector<QObject*> senders;
    FFirst->OnChange = [&](QObject* s) { senders.push_back(s); };
    FFirst->SetText(QStringLiteral("anna@example.org"));
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_EQ(senders[0], FFirst) << "the field, not the edit";
    EXPECT_EQ(FFirst->Text(), QStringLiteral("anna@example.org"));
    EXPECT_EQ(FFirst->Edit()->text(), QStringLiteral("anna@example.org"));

    FFirst->SetText(QStringLiteral("anna@example.org"));
    EXPECT_EQ(senders.size(), 1u) << "unchanged text reports no change";

    FFirst->FocusEdit();
    QTest::keyClicks(FFirst->Edit(), QStringLiteral("xy"));
    EXPECT_EQ(senders.size(), 3u);
    FFirst->SetText(QString());
    EXPECT_EQ(senders.size(), 4u);
}

// The cue text becomes both the edit's placeholder and its accessible name; read-only blocks
// typing but not SetText, and after unsetting it typing appends at the end of the text.
TEST_F(FieldTest, ReadOnlyAndCueText) {
    FFirst->SetTextHint(QStringLiteral("First name"));
    EXPECT_EQ(FFirst->TextHint(), QStringLiteral("First name"));
    EXPECT_EQ(FFirst->Edit()->placeholderText(), QStringLiteral("First name"));
    EXPECT_EQ(FFirst->Edit()->accessibleName(), QStringLiteral("First name"))
        << "a screen reader names the edit by its cue";

    FFirst->SetReadOnly(true);
    EXPECT_TRUE(FFirst->ReadOnly());
    FFirst->FocusEdit();
    QTest::keyClicks(FFirst->Edit(), QStringLiteral("abc"));
    EXPECT_EQ(FFirst->Text(), QString());
    FFirst->SetText(QStringLiteral("set by code"));
    EXPECT_EQ(FFirst->Text(), QStringLiteral("set by code"));
    FFirst->SetReadOnly(false);
    QTest::keyClicks(FFirst->Edit(), QStringLiteral("!"));
    EXPECT_EQ(FFirst->Text(), QStringLiteral("set by code!"));
}

TEST_F(FieldTest, IconKindChangesTheIconAndPaintsItInGrey) {
    // The 46 × 46 icon square right of the separator; the scan starts at x = 1 to skip the
    // separator column at 174.
    const QRect square(174, 0, 46, 46);
    QImage previous;
    for (TIconKind kind : {icUser, icMail, icGlobe, icLock}) {
        SCOPED_TRACE(int(kind));
        FFirst->SetIconKind(kind);
        EXPECT_EQ(FFirst->IconKind(), kind);
        const QImage img = Picture(FFirst).copy(square);
        int grey = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 1; x < img.width(); ++x)
                grey += (img.pixel(x, y) & 0xFFFFFF) == kIcon;
        EXPECT_GT(grey, 10) << "the icon is drawn in #C5D0DA";
        // Each kind must paint a picture different from the kind before it.
        EXPECT_NE(img, previous);
        previous = img;
    }
}

// ---- DrawFieldIcon ------------------------------------------------------------------------

// Bounding box of every pixel that is not white.
QRect InkBox(const QImage& img, int threshold = 250) {
    // A pixel counts as ink when any channel is below the threshold, so faint anti-aliased edges
    // above 250 are left out; an all-white image gives a null rect.
    QRect box;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qRed(p) < threshold || qGreen(p) < threshold || qBlue(p) < threshold)
                box = box.united(QRect(x, y, 1, 1));
        }
    return box;
}

// Draws on a white RGB32 canvas filling the whole image, black by default so ink is easy to find.
QImage IconPicture(TIconKind kind, QSize size, TColor colour = 0x000000) {
    QImage img(size, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    DrawFieldIcon(p, kind, TRect{0, 0, size.width(), size.height()}, colour);
    return img;
}

// Each glyph scales with S = min(w, h) × 5 / 11 and centres in the rect: at 46 × 46, S ≈ 20.9, so
// the globe's left edge is near 23 − 0.48 × 20.9 ≈ 13. At 200 × 46 the smaller side is still 46,
// so only the centre moves, to x = 100.
TEST(FieldIcon, GlyphIsSizedByTheSmallerSideAndCentred) {
    // Extent of each glyph in units of S around the centre: left, top, right, bottom.
    struct Case {
        TIconKind kind;
        double l, t, r, b;
    };
    const Case cases[] = {
        {icUser, -0.4, -0.48, 0.4, 0.42}, // flat bottom where the shoulders are cut
        {icMail, -0.55, -0.36, 0.55, 0.38},
        {icGlobe, -0.48, -0.48, 0.48, 0.48},
        {icLock, -0.36, -0.5, 0.36, 0.48}, // shackle top to body bottom
    };
    for (QSize size : {QSize(46, 46), QSize(200, 46), QSize(46, 120), QSize(69, 69)}) {
        const double s = std::min(size.width(), size.height()) * 5.0 / 11.0;
        // The pen width is S / 9 but at least 1.6 px; only the lock's top needs half of it as
        // extra slack, since the shackle's stroke reaches past its outline.
        const double lw = std::max(s / 9, 1.6);
        const double cx = size.width() / 2.0, cy = size.height() / 2.0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                         " kind " + std::to_string(c.kind));
            const QRect ink = InkBox(IconPicture(c.kind, size));
            ASSERT_FALSE(ink.isNull());
            // Outlines of the envelope and the shackle reach half their width further out, but
            // the inset pen of the envelope stays inside its box.
            const double slackT = c.kind == icLock ? lw / 2 + 1.5 : 1.5;
            EXPECT_NEAR(ink.left(), cx + c.l * s, 1.5);
            EXPECT_NEAR(ink.right() + 1, cx + c.r * s, 1.5);
            EXPECT_NEAR(ink.top(), cy + c.t * s, slackT);
            EXPECT_NEAR(ink.bottom() + 1, cy + c.b * s, 1.5);
        }
    }
}

// At 46 × 46 the user glyph's shoulders are cut so that nothing is drawn from row 32 down, the
// globe's disc is dark with lighter equator and meridian lines, the envelope is hollow, and the
// lock's body is filled under an open-centred shackle.
TEST(FieldIcon, UserGlyphCutAndGlobeLinesAreWhite) {
    auto dark = [](QRgb p) { return qRed(p) < 80 && qGreen(p) < 80 && qBlue(p) < 80; };
    auto white = [](QRgb p) { return qRed(p) > 240 && qGreen(p) > 240 && qBlue(p) > 240; };

    const QImage user = IconPicture(icUser, QSize(46, 46));
    // The shoulders are cut at round(23 + 0.42 S) = 32 with S = 46 x 5 / 11: ink reaches row 31,
    // and everything from row 32 down is white.
    const int cutTop = 32;
    EXPECT_TRUE(dark(user.pixel(23, cutTop - 1))) << "the shoulders reach the row above the cut";
    for (int y = cutTop; y < 46; ++y)
        for (int x = 0; x < 46; ++x)
            ASSERT_EQ(user.pixel(x, y) & 0xFFFFFF, 0xFFFFFFu) << x << "," << y;
    EXPECT_TRUE(dark(user.pixel(23, 30))) << "shoulders above the cut";
    EXPECT_TRUE(dark(user.pixel(23, 17))) << "head";
    EXPECT_TRUE(white(user.pixel(23, 22))) << "gap between head and shoulders";

    const QImage globe = IconPicture(icGlobe, QSize(46, 46));
    // The thin white lines straddle pixel edges, so they show as light rather than pure white.
    auto light = [](QRgb p) { return qRed(p) > 120; };
    EXPECT_TRUE(light(globe.pixel(23, 22)) && light(globe.pixel(23, 23))) << "equator";
    EXPECT_TRUE(dark(globe.pixel(23, 19)) && dark(globe.pixel(23, 27))) << "above and below it";
    auto meridianAt = [&](int from, int to) {
        for (int x = from; x <= to; ++x)
            if (light(globe.pixel(x, 16)))
                return true;
        return false;
    };
    // Row 16 must show a light column on each side of the centre column 23.
    EXPECT_TRUE(meridianAt(24, 27) && meridianAt(19, 22)) << "meridian";
    EXPECT_TRUE(dark(globe.pixel(16, 16))) << "disc";
    EXPECT_TRUE(dark(globe.pixel(30, 27))) << "disc";
    EXPECT_TRUE(white(globe.pixel(23, 12))) << "outside the disc";

    const QImage mail = IconPicture(icMail, QSize(46, 46));
    EXPECT_TRUE(white(mail.pixel(23, 27))) << "the envelope is an outline";
    EXPECT_TRUE(dark(mail.pixel(23, 30))) << "its bottom edge";
    EXPECT_TRUE(dark(mail.pixel(23, 24))) << "the flap's point";

    const QImage lock = IconPicture(icLock, QSize(46, 46));
    EXPECT_TRUE(dark(lock.pixel(23, 28))) << "body is filled";
    EXPECT_TRUE(white(lock.pixel(23, 18))) << "inside the shackle";
    EXPECT_TRUE(dark(lock.pixel(23, 12))) << "top of the shackle";
}

// Kinds 4 and -1 draw nothing at all, and after drawing every known kind the painter keeps the red
// pen and green brush set before and still has antialiasing off.
TEST(FieldIcon, UnknownKindDrawsNothingAndThePainterIsLeftAsFound) {
    QImage img(46, 46, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    const QPen pen(Qt::red, 3);
    const QBrush brush(Qt::green);
    p.setPen(pen);
    p.setBrush(brush);
    DrawFieldIcon(p, static_cast<TIconKind>(4), TRect{0, 0, 46, 46}, 0);
    DrawFieldIcon(p, static_cast<TIconKind>(-1), TRect{0, 0, 46, 46}, 0);
    EXPECT_TRUE(InkBox(img).isNull());
    for (TIconKind kind : {icUser, icMail, icGlobe, icLock})
        DrawFieldIcon(p, kind, TRect{0, 0, 46, 46}, 0);
    EXPECT_EQ(p.pen(), pen);
    EXPECT_EQ(p.brush(), brush);
    EXPECT_FALSE(p.testRenderHint(QPainter::Antialiasing));
}

} // namespace
