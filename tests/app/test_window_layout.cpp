// The window's construction and the state panels' layouts, on real controls at 96 and 144 dpi.
#include "shell_recorder.h"
#include "window_env.h"
#include "SettingsScope.h"

#include "KelvoSystem.h"

#include <QProgressBar>
#include <QSignalSpy>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

using TGetter = std::function<QWidget*(const TForm1&)>;

// Bounds of a control as the window builds them; a height of -1 is measured from the content.
struct TBoundsRow {
    // Shown by SCOPED_TRACE when a row fails.
    const char* Name;
    // Reads the control from whichever window a test builds.
    TGetter Get;
    // The expected parent widget; the geometry is relative to it.
    TGetter Parent; // null: the window itself
    // x, y, width and height at 96 dpi.
    QRect At96;
    // The same at 144 dpi, mostly 1.5 times the 96 values.
    QRect At144;
};

// Makes a getter lambda from a member name, so a row can name a control before any window exists.
#define FIELD(f) [](const TForm1& w) -> QWidget* { return w.f; }

const std::vector<TBoundsRow>& BoundsTable() {
    // Built on the first call and kept. All four panels share one rectangle; only one of them is
    // shown at a time.
    static const std::vector<TBoundsRow> rows = {
        {"FLblTitle", FIELD(FLblTitle), nullptr, {402, 32, 428, 34}, {603, 48, 642, 51}},
        {"FLblSub", FIELD(FLblSub), nullptr, {402, 68, 428, 22}, {603, 102, 642, 33}},
        {"FPanelReg", FIELD(FPanelReg), nullptr, {402, 100, 428, 532}, {603, 150, 642, 798}},
        {"FPanelWait", FIELD(FPanelWait), nullptr, {402, 100, 428, 532}, {603, 150, 642, 798}},
        {"FPanelDl", FIELD(FPanelDl), nullptr, {402, 100, 428, 532}, {603, 150, 642, 798}},
        {"FPanelManual", FIELD(FPanelManual), nullptr, {402, 100, 428, 532}, {603, 150, 642, 798}},
        {"FEdFirst", FIELD(FEdFirst), FIELD(FPanelReg), {0, 6, 206, 46}, {0, 9, 309, 69}},
        {"FEdLast", FIELD(FEdLast), FIELD(FPanelReg), {222, 6, 206, 46}, {333, 9, 309, 69}},
        {"FEdEmail", FIELD(FEdEmail), FIELD(FPanelReg), {0, 66, 428, 46}, {0, 99, 642, 69}},
        {"FCbCountry", FIELD(FCbCountry), FIELD(FPanelReg), {0, 126, 428, 46}, {0, 189, 642, 69}},
        {"FLine1", FIELD(FLine1), FIELD(FPanelReg), {0, 196, 428, 1}, {0, 294, 642, 2}},
        {"FLine2", FIELD(FLine2), FIELD(FPanelReg), {0, 284, 428, 1}, {0, 426, 642, 2}},
        {"FLblPrivacy", FIELD(FLblPrivacy), FIELD(FPanelReg), {0, 298, 428, -1}, {0, 447, 642, -1}},
        {"FMsgReg", FIELD(FMsgReg), FIELD(FPanelReg), {0, 358, 428, 60}, {0, 537, 642, 90}},
        // Centred: (Scale(428) - Scale(210)) div 2, one pixel left of Scale(109) at 144 dpi.
        {"FBtnReg", FIELD(FBtnReg), FIELD(FPanelReg), {109, 440, 210, 58}, {163, 660, 315, 87}},
        // 14 below the button: 440 + 58 + 14, and 660 + 87 + 21.
        {"FLnkWeb", FIELD(FLnkWeb), FIELD(FPanelReg), {0, 512, 428, -1}, {0, 768, 642, -1}},
        {"FBoxWait", FIELD(FBoxWait), FIELD(FPanelWait), {0, 6, 428, 200}, {0, 9, 642, 300}},
        {"FBtnResend",
         FIELD(FBtnResend),
         FIELD(FPanelWait),
         {99, 230, 230, 56},
         {148, 345, 345, 84}},
        {"FLnkOther", FIELD(FLnkOther), FIELD(FPanelWait), {0, 300, 428, 22}, {0, 450, 642, 33}},
        {"FLblDlTitle", FIELD(FLblDlTitle), FIELD(FPanelDl), {0, 30, 428, 30}, {0, 45, 642, 45}},
        {"FProgress", FIELD(FProgress), FIELD(FPanelDl), {10, 88, 408, 24}, {15, 132, 612, 36}},
        {"FLblDlStatus",
         FIELD(FLblDlStatus),
         FIELD(FPanelDl),
         {0, 126, 428, 50},
         {0, 189, 642, 75}},
        {"FLnkCancelDl",
         FIELD(FLnkCancelDl),
         FIELD(FPanelDl),
         {0, 190, 428, 22},
         {0, 285, 642, 33}},
        {"FBoxManual", FIELD(FBoxManual), FIELD(FPanelManual), {0, 6, 428, 100}, {0, 9, 642, 150}},
        {"FBtnManual",
         FIELD(FBtnManual),
         FIELD(FPanelManual),
         {109, 220, 210, 58},
         {163, 330, 315, 87}},
        {"FLnkBack", FIELD(FLnkBack), FIELD(FPanelManual), {0, 290, 428, 22}, {0, 435, 642, 33}},
    };
    return rows;
}

// Parameter is the dpi; the suite is instantiated for 96 and 144.
class WindowGeometry : public ::testing::TestWithParam<int> {};

} // namespace

TEST_P(WindowGeometry, WindowAndEveryControlStandWhereTheTablesPutThem) {
    const int ppi = GetParam();
    TTestWindow w(false, ppi);
    const TForm1& f = *w.Form;

    // 872 x 632 at 96 dpi and 1.5 times that at 144.
    const QSize client = ppi == 96 ? QSize(872, 632) : QSize(1308, 948);
    EXPECT_EQ(f.size(), client);
    // Fixed size: the user can neither resize nor maximise the window.
    EXPECT_EQ(f.minimumSize(), client);
    EXPECT_EQ(f.maximumSize(), client);
    // No maximise button, but the minimise button stays.
    EXPECT_FALSE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(f.windowFlags() & Qt::WindowMinimizeButtonHint);
    // The card covers the whole client area.
    EXPECT_EQ(f.FCardRect, (TRect{0, 0, client.width(), client.height()}));
    // Width of the painted brand panel; the form's controls start at 402 (603), right of it.
    EXPECT_EQ(f.FLeftW, ppi == 96 ? 360 : 540);

    for (const TBoundsRow& row : BoundsTable()) {
        SCOPED_TRACE(std::string(row.Name) + " at " + std::to_string(ppi) + " dpi");
        const QWidget* c = row.Get(f);
        ASSERT_NE(c, nullptr);
        // A null Parent means the control sits directly on the window.
        EXPECT_EQ(c->parentWidget(), row.Parent ? row.Parent(f) : &f);
        QRect want = ppi == 96 ? row.At96 : row.At144;
        // A height of -1 takes the control's own height, so only x, y and width are pinned; that
        // height is checked below against MeasureHeight.
        if (want.height() < 0)
            want.setHeight(c->height());
        EXPECT_EQ(c->geometry(), want);
    }
    // The two sentences take the height their text needs.
    EXPECT_EQ(f.FLblPrivacy->height(), f.FLblPrivacy->MeasureHeight(f.FLblPrivacy->width()));
    EXPECT_EQ(f.FLnkWeb->height(), f.FLnkWeb->MeasureHeight(f.FLnkWeb->width()));
}

TEST_P(WindowGeometry, FontsFollowTheScaleOneSizeAtATime) {
    const int ppi = GetParam();
    TTestWindow w(false, ppi);
    const TForm1& f = *w.Form;
    struct TFontRow {
        const char* Name;
        const QWidget* Control;
        int At96, At144;
        bool Bold, Underline;
        QColor Colour; // invalid: the control keeps its own colour
    };
    // Sizes at 144 are 1.5 times those at 96 with halves rounded up: 13 to 20, 15 to 23, 14 to 21.
    const TFontRow rows[] = {
        {"window", &f, 13, 20, false, false, {}},
        {"title", f.FLblTitle, 24, 36, true, false, QColor(0x10, 0x2A, 0x43)},
        {"subtitle", f.FLblSub, 14, 21, false, false, QColor(0x65, 0x75, 0x8B)},
        {"first name edit", f.FEdFirst->Edit(), 15, 23, false, false, {}},
        {"e-mail edit", f.FEdEmail->Edit(), 15, 23, false, false, {}},
        {"country", f.FCbCountry, 15, 23, false, false, {}},
        {"consent", f.FLblPrivacy, 12, 18, false, false, {}},
        {"message", f.FMsgReg, 13, 20, false, false, {}},
        {"submit", f.FBtnReg, 15, 23, true, false, {}},
        {"web registration", f.FLnkWeb, 12, 18, false, false, {}},
        {"waiting box", f.FBoxWait, 13, 20, false, false, {}},
        {"resend", f.FBtnResend, 14, 21, true, false, {}},
        {"other address", f.FLnkOther, 12, 18, false, true, QColor(0x07, 0x5A, 0xA5)},
        {"download title", f.FLblDlTitle, 20, 30, true, false, QColor(0x07, 0x5A, 0xA5)},
        {"download status", f.FLblDlStatus, 13, 20, false, false, QColor(0x65, 0x75, 0x8B)},
        {"cancel", f.FLnkCancelDl, 12, 18, false, true, QColor(0x07, 0x5A, 0xA5)},
        {"manual box", f.FBoxManual, 13, 20, false, false, {}},
        {"continue", f.FBtnManual, 15, 23, true, false, {}},
        {"back", f.FLnkBack, 12, 18, false, true, QColor(0x07, 0x5A, 0xA5)},
    };
    for (const TFontRow& r : rows) {
        SCOPED_TRACE(r.Name);
        // pixelSize, bold and underline are read from the control's own font.
        const QFont font = r.Control->font();
        EXPECT_EQ(font.pixelSize(), ppi == 96 ? r.At96 : r.At144);
        EXPECT_EQ(font.bold(), r.Bold);
        EXPECT_EQ(font.underline(), r.Underline);
        // WindowText is checked only where a colour is given.
        if (r.Colour.isValid()) {
            EXPECT_EQ(r.Control->palette().color(QPalette::WindowText), r.Colour);
        }
    }
}

// Names the instances "96dpi" and "144dpi" in test output.
INSTANTIATE_TEST_SUITE_P(Dpi, WindowGeometry, ::testing::Values(96, 144),
                         [](const auto& info) { return std::to_string(info.param) + "dpi"; });

TEST(WindowBuild, SeparatorIsScaleOneButNeverThinnerThanAPixel) {
    // Scale(1) is 1.25 at 120 dpi, giving 1, and 1.5 at 144, giving 2; 192 gives exactly 2.
    const std::pair<int, int> cases[] = {{96, 1}, {120, 1}, {144, 2}, {192, 2}};
    for (const auto& [ppi, height] : cases) {
        SCOPED_TRACE(ppi);
        TTestWindow w(false, ppi);
        EXPECT_EQ(w->FLine1->height(), height);
        EXPECT_EQ(w->FLine2->height(), height);
        // The separator colour is the same at every dpi.
        EXPECT_EQ(w->FLine1->palette().color(QPalette::Window), QColor(0xDC, 0xE4, 0xEE));
    }
}

TEST(WindowBuild, StartsWithOnlyTheRegistrationPanelAndNoMessage) {
    TTestWindow w(false, 96);
    EXPECT_FALSE(w->FPanelReg->isHidden());
    EXPECT_TRUE(w->FPanelWait->isHidden());
    EXPECT_TRUE(w->FPanelDl->isHidden());
    EXPECT_TRUE(w->FPanelManual->isHidden());
    EXPECT_TRUE(w->FMsgReg->isHidden());
    EXPECT_EQ(w->FProgress->minimum(), 0);
    // The bar runs 0 to 1000, the same range as a PerMille result.
    EXPECT_EQ(w->FProgress->maximum(), 1000);
}

TEST(WindowBuild, TabOrderFollowsCreationOrder) {
    TTestWindow w(false, 96);
    // Shown and exposed first: isVisible is false for controls of a window that was never shown.
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.Form.get()));
    // Walk the focus chain from the first field and keep what Tab can reach on this panel.
    std::vector<QWidget*> order;
    QWidget* start = w->FEdFirst->Edit();
    QWidget* c = start;
    // The focus chain is circular, so the walk ends back at the first field. Only widgets that
    // take Tab focus, are visible and enabled, and lie in the registration panel are kept.
    do {
        if ((c->focusPolicy() & Qt::TabFocus) && c->isVisible() && c->isEnabled() &&
            w->FPanelReg->isAncestorOf(c))
            order.push_back(c);
        c = c->nextInFocusChain();
    } while (c != start);
    const std::vector<QWidget*> want = {w->FEdFirst->Edit(), w->FEdLast->Edit(),
                                        w->FEdEmail->Edit(), w->FCbCountry, w->FBtnReg};
    // The link sentences may be reachable too (accessible links); they come after their fields.
    std::vector<QWidget*> core;
    // Filtering to the five fields keeps their relative order while allowing other reachable
    // widgets between them.
    for (QWidget* x : order)
        if (std::find(want.begin(), want.end(), x) != want.end())
            core.push_back(x);
    EXPECT_EQ(core, want);
}

// ---------------------------------------------------------------------------------------------
// Registration panel

namespace {

const QString kShortTitle = QStringLiteral("Please check your input");
const QString kShortBody = QStringLiteral("Please enter your first name.");
// Long enough to wrap to several lines; kShortBody fits on one.
const QString kLongBody = QStringLiteral(
    "Please check your internet connection and try again. The server could not be reached "
    "within the time allowed, and the request was not sent. If the problem persists, use the "
    "web registration instead; your data have not been stored anywhere. (Could not resolve "
    "host: www.orvanta.com)");

} // namespace

namespace {

// The registration panel's lower part (second separator to web sentence) as LayoutRegPanel
// places it: raised uniformly by Lift, and never past the panel's bottom while the band between
// the separators can give way.
void ExpectLowerPartRaisedToFit(const TForm1& f) {
    // How far the second separator rose from its built place; privacy, message, Submit and web
    // sentence below it all move up by this amount.
    const int lift = f.Scale(284) - f.FLine2->y();
    EXPECT_GE(lift, 0);
    // The second separator never rises above the first: that is where the band gives out.
    EXPECT_GE(f.FLine2->y(), f.FLine1->y());
    EXPECT_EQ(f.FLblPrivacy->y(), f.Scale(298) - lift);
    // Submit stands at its built place minus lift, or 8 below a shown message when that is lower.
    int submit = f.Scale(440) - lift;
    if (!f.FMsgReg->isHidden()) {
        EXPECT_EQ(f.FMsgReg->y(), BottomOf(f.FLblPrivacy) + f.Scale(10));
        submit = std::max(submit, BottomOf(f.FMsgReg) + f.Scale(8));
    }
    EXPECT_EQ(f.FBtnReg->y(), submit);
    EXPECT_EQ(f.FLnkWeb->y(), BottomOf(f.FBtnReg) + f.Scale(14));
    // With the separators at one height the band cannot give more, and the web sentence may run
    // past the panel.
    if (f.FLine2->y() > f.FLine1->y()) {
        // Not at the limit: it fits, and it rose no further than it had to.
        EXPECT_LE(BottomOf(f.FLnkWeb), f.FPanelReg->height());
        if (lift > 0) {
            // A rise goes exactly as far as needed: the web sentence's bottom then meets the
            // panel's bottom.
            EXPECT_EQ(BottomOf(f.FLnkWeb), f.FPanelReg->height());
        }
    }
}

} // namespace

TEST_P(WindowGeometry, MessageSitsBelowTheConsentAndPushesSubmitOnlyWhenItMust) {
    const int ppi = GetParam();
    TTestWindow w(false, ppi);
    TForm1& f = *w.Form;
    // Submit's built place: 440, or 660 at 144 dpi.
    const int submitTop = ppi == 96 ? 440 : 660;
    const int gap10 = f.Scale(10), gap8 = f.Scale(8), gap14 = f.Scale(14);

    // Short: the box ends above 440 - 8, Submit stays.
    f.ShowRegMessage(ikError, kShortTitle, kShortBody);
    EXPECT_FALSE(f.FMsgReg->isHidden());
    EXPECT_EQ(f.FMsgReg->y(), BottomOf(f.FLblPrivacy) + gap10);
    EXPECT_EQ(f.FMsgReg->height(), f.FMsgReg->MeasureHeight(f.FMsgReg->width()));
    // The remaining checks assume the short message fits without moving Submit.
    ASSERT_LE(BottomOf(f.FMsgReg) + gap8, submitTop) << "the short message must fit above Submit";
    // A message that fits moves nothing above it.
    EXPECT_EQ(f.FLine2->y(), f.Scale(284));
    EXPECT_EQ(f.FLblPrivacy->y(), f.Scale(298));
    EXPECT_EQ(f.FBtnReg->y(), submitTop);
    EXPECT_EQ(f.FLnkWeb->y(), submitTop + f.FBtnReg->height() + gap14);

    // Long, replacing the short one: kind, texts and height are the new ones; Submit follows
    // 8 below it and the sentence 14 below Submit (the lower part rises where it must to stay
    // in the window).
    f.ShowRegMessage(ikInfo, QStringLiteral("Cannot reach the server"), kLongBody);
    // Kind, title and body come from the new call; footer and steps stay empty because
    // ShowRegMessage was given none.
    EXPECT_EQ(f.FMsgReg->Kind(), ikInfo);
    EXPECT_EQ(f.FMsgReg->Title(), QStringLiteral("Cannot reach the server"));
    EXPECT_EQ(f.FMsgReg->Body(), kLongBody);
    EXPECT_TRUE(f.FMsgReg->Footer().isEmpty());
    EXPECT_TRUE(f.FMsgReg->Steps().isEmpty());
    EXPECT_EQ(f.FMsgReg->height(), f.FMsgReg->MeasureHeight(f.FMsgReg->width()));
    EXPECT_EQ(f.FMsgReg->y(), BottomOf(f.FLblPrivacy) + gap10);
    // Submit now follows the message instead of its built place.
    EXPECT_EQ(f.FBtnReg->y(), BottomOf(f.FMsgReg) + gap8);
    EXPECT_EQ(f.FLnkWeb->y(), f.FBtnReg->y() + f.FBtnReg->height() + gap14);
    ExpectLowerPartRaisedToFit(f);

    // Hiding returns everything.
    f.FLoadErrShown = true;
    // Hiding also clears FLoadErrShown, which was set just before.
    f.HideRegMessage();
    EXPECT_TRUE(f.FMsgReg->isHidden());
    EXPECT_FALSE(f.FLoadErrShown);
    // Submit and web sentence go back to their built places.
    EXPECT_EQ(f.FBtnReg->y(), submitTop);
    EXPECT_EQ(f.FLnkWeb->y(), submitTop + f.FBtnReg->height() + gap14);
}

TEST_P(WindowGeometry, FormNeverRunsPastTheWindowInEitherLanguage) {
    const int ppi = GetParam();
    for (const bool german : {false, true}) {
        SCOPED_TRACE(german ? "German" : "English");
        TTestWindow w(german, ppi);
        TForm1& f = *w.Form;
        {
            SCOPED_TRACE("no message");
            // Even without a message the form must fit in both languages.
            ExpectLowerPartRaisedToFit(f);
        }
        // The country list failure as the form shows it: hint, line break, the transfer's error.
        f.ShowRegMessage(
            ikError,
            f.LangText(QStringLiteral("Länderliste konnte nicht geladen werden"),
                       QStringLiteral("The country list could not be loaded")),
            f.LangText(QStringLiteral("Bitte prüfen Sie Ihre Internetverbindung. Beim Öffnen der "
                                      "Länderauswahl wird es erneut versucht."),
                       QStringLiteral("Please check your internet connection. Opening the country "
                                      "selection tries again.")) +
                QStringLiteral("\r\nCould not resolve host: www.orvanta.com"));
        {
            // The body carries a CR LF line break before the transfer's error text, adding a line.
            SCOPED_TRACE("long message");
            // This message is tall enough that the lower part must rise.
            EXPECT_LT(f.FLine2->y(), f.Scale(284)) << "this message does not fit without rising";
            ExpectLowerPartRaisedToFit(f);
        }
        f.HideRegMessage();
        {
            SCOPED_TRACE("message hidden again");
            ExpectLowerPartRaisedToFit(f);
        }
    }
}

TEST(WindowRegPanel, EnglishFormKeepsItsBuiltPlacesWhileItFits) {
    TTestWindow w(false, 96);
    TForm1& f = *w.Form;
    f.ShowRegMessage(ikError, kShortTitle, kShortBody);
    // At 96 dpi the built places are the table values: 284, 298, 440, and 512 = 440 + 58 + 14.
    EXPECT_EQ(f.FLine2->y(), 284);
    EXPECT_FALSE(f.FLine2->isHidden());
    EXPECT_EQ(f.FLblPrivacy->y(), 298);
    EXPECT_EQ(f.FBtnReg->y(), 440);
    EXPECT_EQ(f.FLnkWeb->y(), 512);
}

TEST(WindowRegPanel, HugeMessageRaisesOnlyUntilTheSeparatorsMeet) {
    TTestWindow w(false, 96);
    TForm1& f = *w.Form;
    // Twice the long body is more than the band between the separators can take.
    f.ShowRegMessage(ikError, kShortTitle, kLongBody + QLatin1Char(' ') + kLongBody);
    // The rise stops where the two separators meet.
    EXPECT_EQ(f.FLine2->y(), f.FLine1->y());
    EXPECT_TRUE(f.FLine2->isHidden()) << "one rule, not two on top of each other";
    // The consent keeps its 14 below the remaining separator, the same gap as 298 - 284.
    EXPECT_EQ(f.FLblPrivacy->y(), f.FLine1->y() + 14);
    // Nothing overlaps, even where the panel cannot hold it all.
    EXPECT_EQ(f.FMsgReg->y(), BottomOf(f.FLblPrivacy) + 10);
    EXPECT_EQ(f.FBtnReg->y(), BottomOf(f.FMsgReg) + 8);
    EXPECT_EQ(f.FLnkWeb->y(), BottomOf(f.FBtnReg) + 14);
}

// Hiding with no message shown only clears the flag: Submit, moved to 470, stays there.
TEST(WindowRegPanel, HideWithoutAMessageOnlyClearsTheLoadErrorFlag) {
    TTestWindow w(false, 96);
    TForm1& f = *w.Form;
    // Disturb the layout so that a relayout would show.
    f.FBtnReg->move(f.FBtnReg->x(), 470);
    // The message's geometry is remembered to show that it is not touched either.
    const QRect msg = f.FMsgReg->geometry();
    f.FLoadErrShown = true;
    f.HideRegMessage();
    EXPECT_FALSE(f.FLoadErrShown);
    EXPECT_EQ(f.FBtnReg->y(), 470);
    EXPECT_EQ(f.FMsgReg->geometry(), msg);
    EXPECT_TRUE(f.FMsgReg->isHidden());
}

TEST(WindowRegPanel, HiddenMessageKeepsItsLastPlace) {
    TTestWindow w(false, 96);
    TForm1& f = *w.Form;
    f.ShowRegMessage(ikError, kShortTitle, kLongBody);
    const QRect shown = f.FMsgReg->geometry();
    f.HideRegMessage();
    // Hiding does not move or resize the message box.
    EXPECT_EQ(f.FMsgReg->geometry(), shown);
    // Nor does it change the panel's height, 532 at 96 dpi.
    EXPECT_EQ(f.FPanelReg->height(), 532);
}

TEST(WindowRegPanel, WrappingConsentMovesTheMessageDown) {
    TTestWindow w(false, 96);
    TForm1& f = *w.Form;
    f.ShowRegMessage(ikError, kShortTitle, kShortBody);
    const int before = f.FLblPrivacy->height();
    // The message's distance below the second separator before the consent grows.
    const int msgBelowLine = f.FMsgReg->y() - f.FLine2->y();

    // A sentence twice as long wraps to more lines.
    f.FLblPrivacy->SetText(f.FLblPrivacy->Text() + QLatin1Char(' ') + f.FLblPrivacy->Text());
    // The layout is asked for explicitly after the text change.
    f.LayoutRegPanel();
    EXPECT_GT(f.FLblPrivacy->height(), before);
    // 428 is the panel's width at 96 dpi.
    EXPECT_EQ(f.FLblPrivacy->height(), f.FLblPrivacy->MeasureHeight(428));
    EXPECT_EQ(f.FMsgReg->y(), BottomOf(f.FLblPrivacy) + 10);
    // The message moves down by exactly the consent's growth, measured from the second separator,
    // so any rise applies to both alike.
    EXPECT_EQ(f.FMsgReg->y() - f.FLine2->y(), msgBelowLine + f.FLblPrivacy->height() - before);
    ExpectLowerPartRaisedToFit(f);
}

TEST(WindowRegPanel, MessageArrivingWhileAnotherPanelShowsIsLaidOutForItsReturn) {
    TTestWindow w(false, 96);
    TForm1& f = *w.Form;
    // SetState(gsWaiting) builds the waiting box from this address.
    f.FEmail = QStringLiteral("anna@example.com");
    f.SetState(gsWaiting);
    ASSERT_TRUE(f.FPanelReg->isHidden());
    f.ShowRegMessage(ikError, kShortTitle, kLongBody);
    EXPECT_FALSE(f.FMsgReg->isHidden());
    // Measured at the panel width of 428 although the panel is hidden, so the layout is right when
    // the panel returns.
    EXPECT_EQ(f.FMsgReg->height(), f.FMsgReg->MeasureHeight(428));
    ExpectLowerPartRaisedToFit(f);
    // And a hide while the panel is hidden takes it away again.
    f.HideRegMessage();
    EXPECT_TRUE(f.FMsgReg->isHidden());
    // After the hide Submit is back at its built place, 440.
    EXPECT_EQ(f.FBtnReg->y(), 440);
}

// ---------------------------------------------------------------------------------------------
// Waiting and manual panels

TEST_P(WindowGeometry, WaitingPanelWithAndWithoutResend) {
    const int ppi = GetParam();
    for (const bool haveRegData : {false, true}) {
        SCOPED_TRACE(haveRegData ? "after a submit" : "after a resume");
        TTestWindow w(false, ppi);
        TForm1& f = *w.Form;
        // An address with an apostrophe and a plus sign.
        f.FEmail = QStringLiteral("o'brien+test@example.co.uk");
        // FHaveRegData alone decides whether the resend button shows.
        f.FHaveRegData = haveRegData;
        f.SetState(gsWaiting);

        EXPECT_EQ(f.FBoxWait->y(), f.Scale(6));
        EXPECT_EQ(f.FBoxWait->height(), f.FBoxWait->MeasureHeight(f.FBoxWait->width()));
        // The resend button is hidden exactly when there is no registration data.
        EXPECT_EQ(f.FBtnResend->isHidden(), !haveRegData);
        // The next control starts 20 below the box: the resend button if shown, otherwise the
        // link.
        const int belowBox = BottomOf(f.FBoxWait) + f.Scale(20);
        if (haveRegData) {
            EXPECT_EQ(f.FBtnResend->y(), belowBox);
            EXPECT_EQ(f.FLnkOther->y(), BottomOf(f.FBtnResend) + f.Scale(10));
        } else {
            EXPECT_EQ(f.FLnkOther->y(), belowBox);
        }
    }
}

TEST(WindowWaitPanel, InstructionsCarryTheAddressAndTheThreeSteps) {
    TTestWindow w(false, 96);
    TForm1& f = *w.Form;
    f.FEmail = QStringLiteral("Anna.Schmidt@Example.com");
    f.SetState(gsWaiting);
    EXPECT_EQ(f.FBoxWait->Kind(), ikInfo);
    EXPECT_EQ(f.FBoxWait->Title(), QStringLiteral("Please confirm your email address"));
    EXPECT_EQ(f.FBoxWait->Body(),
              QStringLiteral("We have sent an email to Anna.Schmidt@Example.com. Click the "
                             "confirmation link in it. This window detects the confirmation "
                             "automatically - there is nothing else to do."));
    EXPECT_EQ(f.FBoxWait->Footer(), QStringLiteral("No email yet? Please also check your spam "
                                                   "folder. Delivery can take a few minutes."));
    EXPECT_EQ(f.FBoxWait->Steps(),
              QStringList({QStringLiteral("Registration sent"),
                           QStringLiteral("Click the confirmation link in the email"),
                           QStringLiteral("Download and installation start automatically")}));
    EXPECT_EQ(f.FBoxWait->ActiveStep(), 1);

    // Entering the state again rebuilds the standard message from the current address.
    f.FBoxWait->SetContent(ikSuccess, QStringLiteral("Email sent again"), QStringLiteral("x"),
                           QString());
    // SetContent changed the box's content; SetState must bring back the standard one built from
    // the new address.
    f.FEmail = QStringLiteral("other@example.com");
    f.SetState(gsWaiting);
    EXPECT_EQ(f.FBoxWait->Kind(), ikInfo);
    // Blanks on both sides show the address was inserted whole.
    EXPECT_TRUE(f.FBoxWait->Body().contains(QStringLiteral(" other@example.com. ")));
}

TEST_P(WindowGeometry, ManualPanelLeavesItsBandBelowTheBox) {
    const int ppi = GetParam();
    TTestWindow w(false, ppi);
    TForm1& f = *w.Form;
    // Content is set before SetState, so the state change lays out with this box's height.
    f.FBoxManual->SetContent(ikError, QStringLiteral("Download failed"), kLongBody, QString());
    f.SetState(gsManual);
    const int h = f.FBoxManual->height();
    EXPECT_EQ(h, f.FBoxManual->MeasureHeight(f.FBoxManual->width()));
    EXPECT_EQ(f.FBoxManual->y(), f.Scale(6));
    // 18 + 24 + 46 + 18, each scaled by itself: 106 at 96 dpi, 27 + 36 + 69 + 27 = 159 at 144.
    const int band = ppi == 96 ? 106 : 159;
    EXPECT_EQ(f.FBtnManual->y(), f.Scale(6) + h + band);
    EXPECT_EQ(f.FLnkBack->y(), f.FBtnManual->y() + f.FBtnManual->height() + f.Scale(8));
    if (ppi == 96) {
        // At 96 dpi: 6 + h + 106 + 58 (Submit's height) + 8.
        EXPECT_EQ(f.FLnkBack->y(), 6 + h + 106 + 58 + 8);
    }
}

// ---------------------------------------------------------------------------------------------
// Links

TEST(WindowLinks, PagesFollowTheLanguageAndTheWebOverride) {
    struct TCase {
        bool German;
        const char* WebUrl; // null: unset
        const char* Privacy;
        const char* WebReg;
    };
    // An override replaces everything before the language path; a base with a trailing slash and
    // one without both give a single slash before the path.
    const TCase cases[] = {
        {false, nullptr, "https://www.orvanta.com/en/company/privacypolicy",
         "https://www.orvanta.com/fullversion/"},
        {true, nullptr, "https://www.orvanta.de/de/company/privacypolicy",
         "https://www.orvanta.de/vollversion/"},
        {false, "https://127.0.0.1:8443/", "https://127.0.0.1:8443/en/company/privacypolicy",
         "https://127.0.0.1:8443/fullversion/"},
        {true, "https://staging.example", "https://staging.example/de/company/privacypolicy",
         "https://staging.example/vollversion/"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.German ? "de " : "en ") + (c.WebUrl ? c.WebUrl : "default"));
        TSettingsScope web;
        // An empty WebUrl stands for no override.
        web.Change([&c](TKelvoSettings& s) { s.WebUrl = c.WebUrl ? c.WebUrl : ""; });
        TTestWindow w(c.German, 96);
        // Opening is waited for by count before comparing; the expected order is privacy page,
        // then web registration.
        TShellRecorder opened;
        w->PrivacyLinkClick();
        ASSERT_TRUE(opened.WaitForCount(1));
        w->WebRegLinkClick();
        ASSERT_TRUE(opened.WaitForCount(2));
        EXPECT_EQ(opened, (std::vector<std::string>{c.Privacy, c.WebReg}));
    }
}

TEST(WindowLinks, ClickOnTheLinkWordsOpensThePageAndChangesNothingElse) {
    TSettingsScope web;
    web.Change([](TKelvoSettings& s) { s.WebUrl.clear(); });
    TTestWindow w(false, 96);
    TForm1& f = *w.Form;
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    // The start's country request fails here and may show its message: let it, first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.FCountriesLoading; }, 10000));
    // Lets a queued failure message appear before its state is recorded.
    QCoreApplication::processEvents();
    // Remembered so the clicks can be shown to leave the message as it was.
    const bool messageShown = !f.FMsgReg->isHidden();
    f.grab(); // lays the sentences out and records their link cells

    struct TCase {
        TLinkText* Sentence;
        const char* Page;
    };
    for (const TCase& c : {TCase{f.FLblPrivacy, "https://www.orvanta.com/en/company/privacypolicy"},
                           TCase{f.FLnkWeb, "https://www.orvanta.com/fullversion/"}}) {
        TShellRecorder opened;
        // The link cells exist only after the grab has laid the sentence out.
        ASSERT_FALSE(c.Sentence->LinkRects().empty());
        const QRect panel = f.FPanelReg->geometry();
        // A plain word (the sentence's first) opens nothing.
        QTest::mouseClick(c.Sentence, Qt::LeftButton, {}, QPoint(2, 4));
        // The centre of the last link cell lies on a link word.
        QTest::mouseClick(c.Sentence, Qt::LeftButton, {}, c.Sentence->LinkRects().back().center());
        ASSERT_TRUE(opened.WaitForCount(1));
        // Waits until no background worker runs, so no late page can join the record after the
        // comparison.
        ASSERT_TRUE(QTest::qWaitFor([] { return RunningWorkers() == 0; }, 30000));
        EXPECT_EQ(opened, std::vector<std::string>{c.Page}) << "only the link word opens";
        // The click changes neither the state, the panel's place nor the message.
        EXPECT_EQ(f.FState, gsRegister);
        EXPECT_EQ(f.FPanelReg->geometry(), panel);
        EXPECT_EQ(!f.FMsgReg->isHidden(), messageShown);
    }
}

TEST(WindowLinks, LinkLabelClicksOnReleaseInsideAndWithEnterOrSpace) {
    TTestWindow w(false, 96);
    TForm1& f = *w.Form;
    // Given a text so that the label has a size to click into.
    f.FLnkCancelDl->setText(QStringLiteral("Cancel"));
    TClickLabel* link = f.FLnkCancelDl;
    int clicks = 0;
    // OnClick is replaced by a counter.
    link->OnClick = [&clicks]() { ++clicks; };
    // The download panel must be showing for the link to be visible.
    f.SetState(gsDownload);
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));

    QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().center());
    EXPECT_EQ(clicks, 1);
    // A right click does not count.
    QTest::mouseClick(link, Qt::RightButton, {}, link->rect().center());
    EXPECT_EQ(clicks, 1);
    // Pressed on the link, released outside it: no click.
    QTest::mousePress(link, Qt::LeftButton, {}, link->rect().center());
    // Released at (-5, -5), outside the label: no click.
    QTest::mouseRelease(link, Qt::LeftButton, {}, QPoint(-5, -5));
    EXPECT_EQ(clicks, 1);

    link->setFocus();
    QTest::keyClick(link, Qt::Key_Return);
    QTest::keyClick(link, Qt::Key_Space);
    QTest::keyClick(link, Qt::Key_A);
    // Return and Space click and A does not: 1 + 2 = 3.
    EXPECT_EQ(clicks, 3);
    // The pointing-hand cursor marks the label as a link.
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
}
