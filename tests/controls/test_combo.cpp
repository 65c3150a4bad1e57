// TRoundCombo: opening rules, the list, keyboard selection, type-ahead and painting.
#include "KelvoFields.h"
#include "PictureUtil.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::testutil;

namespace {

// Builds n entries named "Entry 0" to "Entry n-1"; an n of zero or less gives an empty list.
QStringList Numbered(int n) {
    QStringList items;
    for (int i = 0; i < n; ++i)
        items << QStringLiteral("Entry %1").arg(i);
    return items;
}

// A combo inside a panel of a shown, active window, with a clock the test moves by hand, and a
// second focusable control to move the focus to.
class ComboTest : public ::testing::Test {
  protected:
    // The panel sits at (30, 40) in the window and the combo at (20, 50) in the panel, so the
    // combo's top-left lies at (50, 90) in window coordinates, which the list geometry checks
    // build on. Both callbacks assert that the sender is the combo and count each call. Focus is
    // set only after the window is active, because focus requests on an inactive window do not
    // take effect; the ASSERT ends the test if activation never arrives.
    void SetUp() override {
        FWindow.resize(600, 700);
        FPanel = new QWidget(&FWindow);
        FPanel->setGeometry(30, 40, 500, 600);
        FOther = new QLineEdit(FPanel);
        FOther->setGeometry(0, 0, 200, 30);
        FCombo = new TRoundCombo(FPanel);
        FCombo->move(20, 50);
        // The combo reads its clock only through this lambda, so every timing rule checked below
        // depends on FNow alone and not on real time.
        FCombo->SetTickSource([this] { return FNow; });
        FCombo->OnChange = [this](QObject* s) {
            EXPECT_EQ(s, FCombo);
            ++FChanges;
        };
        FCombo->OnBeforeOpen = [this](QObject* s) {
            EXPECT_EQ(s, FCombo);
            ++FBeforeOpen;
        };
        FWindow.show();
        FWindow.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&FWindow));
        FCombo->setFocus();
    }

    // Left click at one fixed point, which every test keeps inside the combo.
    void Click() { QTest::mouseClick(FCombo, Qt::LeftButton, {}, QPoint(60, 23)); }
    void Key(Qt::Key k, Qt::KeyboardModifiers m = {}) { QTest::keyClick(FCombo, k, m); }
    // A key press that carries a character QTest cannot spell.
    void Type(const QString& text) {
        // Qt::Key_unknown carries no letter in its key code, so only the event's text can make the
        // combo react, which is how non-ASCII type-ahead is exercised.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
        QApplication::sendEvent(FCombo, &press);
    }
    // Samples the top edge of the frame at x = 100; the mask drops alpha so the result compares
    // against plain 0xRRGGBB constants.
    QRgb FrameColour() { return FCombo->grab().toImage().pixel(100, 0) & 0xFFFFFF; }

    // Starts far from zero; tests add 1000 ms before most openings so that a close shortly before
    // never swallows the next attempt.
    uint32_t FNow = 1000000;
    int FChanges = 0;
    int FBeforeOpen = 0;
    QWidget FWindow;
    QWidget* FPanel = nullptr;
    QLineEdit* FOther = nullptr;
    TRoundCombo* FCombo = nullptr;
};

// Five ways to open are tried on an empty combo: each fires OnBeforeOpen once and leaves the combo
// closed with no list built. The successful opening once entries exist leaves the count at 5, so
// OnBeforeOpen fired only for the empty attempts.
TEST_F(ComboTest, EmptyComboFiresOnBeforeOpenOncePerAttemptThenOpensOnceFilled) {
    const std::vector<std::function<void()>> attempts = {
        [&] { Click(); },
        [&] { Key(Qt::Key_F4); },
        [&] { Key(Qt::Key_Return); },
        [&] { Key(Qt::Key_Space); },
        [&] { Key(Qt::Key_Down, Qt::AltModifier); },
    };
    for (size_t i = 0; i < attempts.size(); ++i) {
        SCOPED_TRACE(i);
        FNow += 1000;
        attempts[i]();
        EXPECT_EQ(FBeforeOpen, static_cast<int>(i) + 1);
        EXPECT_FALSE(FCombo->IsOpen());
    }
    EXPECT_EQ(FCombo->List(), nullptr) << "no list is made while empty";

    FCombo->Items() << QStringLiteral("Austria") << QStringLiteral("Germany");
    FNow += 1000;
    Click();
    EXPECT_TRUE(FCombo->IsOpen());
    EXPECT_EQ(FBeforeOpen, static_cast<int>(attempts.size()));
    EXPECT_EQ(FCombo->List()->count(), 2);
}

// The cases fit rows of 34, 43 and 51 px for combo heights 46, 58 and 69 (about height × 34 / 46,
// rounded), at most 8 rows, plus 4 px: 3 × 34 + 4 = 106, and 9 or 250 entries stay at 8 × 34 + 4 =
// 276.
TEST_F(ComboTest, ListSitsBelowTheComboOnTheWindowWithHeightFromTheComboHeight) {
    struct Case {
        int entries, height, listHeight;
    };
    const Case cases[] = {{1, 46, 38},    {3, 46, 106}, {8, 46, 276},  {9, 46, 276},
                          {250, 46, 276}, {3, 58, 133}, {250, 69, 412}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries, height " + std::to_string(c.height));
        FCombo->Items() = Numbered(c.entries);
        FCombo->resize(300, c.height);
        FNow += 1000;
        Key(Qt::Key_F4);
        ASSERT_TRUE(FCombo->IsOpen());
        QListWidget* list = FCombo->List();
        // Parented to the top-level window rather than the panel, so the list is not clipped to
        // the panel and can cover any control.
        EXPECT_EQ(list->parentWidget(), &FWindow) << "overlaps every control of the window";
        // For height 46 the list starts at x = 30 + 20 = 50 and y = 40 + 50 + 46 + 2 = 138, a 2 px
        // gap below the combo, and is as wide as the combo.
        EXPECT_EQ(list->geometry(), QRect(30 + 20, 40 + 50 + c.height + 2, 300, c.listHeight));
        EXPECT_EQ(list->count(), c.entries);
        EXPECT_TRUE(list->hasFocus());
        // The key goes to the list, since the list holds the focus while open.
        QTest::keyClick(list, Qt::Key_Escape);
        EXPECT_FALSE(FCombo->IsOpen());
    }
    // 250 entries do not fit: the list scrolls.
    FCombo->Items() = Numbered(250);
    FCombo->resize(300, 46);
    Key(Qt::Key_F4);
    EXPECT_GT(FCombo->List()->verticalScrollBar()->maximum(), 0);
}

// The list scrolls so that the selected row is the fourth visible one, giving top = max(0, index −
// 3): index 10 shows row 7 at the top, index 3 still shows row 0, and -1 selects nothing and
// starts at row 0.
TEST_F(ComboTest, SelectedEntryOpensAsTheFourthVisibleRow) {
    FCombo->Items() = Numbered(250);
    struct Case {
        int index, top;
    };
    for (Case c : {Case{-1, 0}, Case{0, 0}, Case{3, 0}, Case{4, 1}, Case{10, 7}, Case{100, 97}}) {
        SCOPED_TRACE(c.index);
        FCombo->SetItemIndex(c.index);
        FNow += 1000;
        Key(Qt::Key_F4);
        QListWidget* list = FCombo->List();
        ASSERT_TRUE(FCombo->IsOpen());
        ASSERT_EQ(list->selectedItems().size(), c.index < 0 ? 0 : 1);
        if (c.index >= 0) {
            EXPECT_EQ(list->row(list->selectedItems()[0]), c.index);
        }
        // indexAt on a point near the viewport's top-left corner yields the topmost visible row.
        EXPECT_EQ(list->indexAt(QPoint(3, 3)).row(), c.top) << "top visible row";
        QTest::keyClick(list, Qt::Key_Escape);
    }
}

// After any close, clicks within 300 ms are ignored; a click on the combo while open closes the
// list without reopening it in the same click.
TEST_F(ComboTest, ClickThatClosesDoesNotReopenAndClicksWithin300msAreIgnored) {
    FCombo->Items() = Numbered(5);
    Click();
    ASSERT_TRUE(FCombo->IsOpen());
    // Far past 300 ms from the opening, so the click is not swallowed by any time window.
    FNow += 5000; // long after opening
    Click();
    EXPECT_FALSE(FCombo->IsOpen()) << "the click on the combo closes the open list";
    EXPECT_TRUE(FCombo->hasFocus());

    FNow += 299;
    Click();
    EXPECT_FALSE(FCombo->IsOpen()) << "299 ms after closing";
    FNow += 1;
    Click();
    EXPECT_TRUE(FCombo->IsOpen()) << "300 ms after closing";

    // Escape also closes and stamps the time; the tick counter may wrap in between.
    FNow = 0xFFFFFF00u;
    QTest::keyClick(FCombo->List(), Qt::Key_Escape);
    ASSERT_FALSE(FCombo->IsOpen());
    // The clock is unsigned 32-bit: 0x10 − 0xFFFFFF00 wraps to 0x110 = 272 ms, below 300, and 0x2C
    // gives 0x12C = 300 ms, the first value that opens.
    FNow = 0x10; // 272 ms later, after the wrap
    Click();
    EXPECT_FALSE(FCombo->IsOpen());
    FNow = 0x2C; // 300 ms later
    Click();
    EXPECT_TRUE(FCombo->IsOpen());

    QTest::keyClick(FCombo->List(), Qt::Key_Escape);
    FNow += 1000;
    // Time is advanced first so that only the button, not the 300 ms window, can explain the combo
    // staying closed.
    QTest::mouseClick(FCombo, Qt::RightButton, {}, QPoint(60, 23));
    EXPECT_FALSE(FCombo->IsOpen()) << "only the left button opens";
}

// Only a pick that changes the index fires OnChange; arrows inside the open list move the list row
// and leave ItemIndex alone until Return or Enter takes it.
TEST_F(ComboTest, PickingWithMouseAndKeyboard) {
    FCombo->Items() = Numbered(5);
    FCombo->SetItemIndex(1);
    FChanges = 0;

    Key(Qt::Key_F4);
    QListWidget* list = FCombo->List();
    QRect row3 = list->visualItemRect(list->item(3));
    // Clicking row 3 picks it, closes the list and hands the focus back to the combo, firing
    // OnChange exactly once.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row3.center());
    EXPECT_FALSE(FCombo->IsOpen());
    EXPECT_EQ(FCombo->ItemIndex(), 3);
    EXPECT_EQ(FChanges, 1);
    EXPECT_TRUE(FCombo->hasFocus()) << "the focus returns to the combo";

    // A click below the last row picks nothing and leaves the list open.
    FNow += 1000;
    // The list object from the first opening is reused here, so the pointer taken earlier still
    // refers to the shown list.
    Key(Qt::Key_F4);
    // Two pixels above the viewport's bottom lies past the last of the five rows, so no item is
    // under the click.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      QPoint(10, list->viewport()->height() - 2));
    EXPECT_TRUE(FCombo->IsOpen());
    EXPECT_EQ(FCombo->ItemIndex(), 3);

    // Arrows move only the list's row; Enter takes it.
    QTest::keyClick(list, Qt::Key_Down);
    // The row opened on 3; the first Down moves to 4 and the second stays on 4, the last row, so
    // Return below picks 4.
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(FCombo->ItemIndex(), 3);
    EXPECT_EQ(FChanges, 1);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_FALSE(FCombo->IsOpen());
    EXPECT_EQ(FCombo->ItemIndex(), 4);
    EXPECT_EQ(FChanges, 2);

    // Escape leaves the selection alone.
    FNow += 1000;
    Key(Qt::Key_Space);
    // Up moves the list row to 3, then Escape discards it and ItemIndex stays 4.
    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_FALSE(FCombo->IsOpen());
    EXPECT_EQ(FCombo->ItemIndex(), 4);
    EXPECT_EQ(FChanges, 2);

    // Picking the entry that is already selected fires nothing.
    FNow += 1000;
    Key(Qt::Key_Return);
    // Return opened the list and keypad Enter takes row 4, which is already selected, so OnChange
    // stays at 2.
    QTest::keyClick(list, Qt::Key_Enter);
    EXPECT_EQ(FCombo->ItemIndex(), 4);
    EXPECT_EQ(FChanges, 2);
}

// While the list is open the combo has lost the focus to the list, yet its frame stays blue; only
// a close caused by the focus moving elsewhere greys it.
TEST_F(ComboTest, FocusLossClosesTheListAndTheFrameTurnsGrey) {
    FCombo->Items() = Numbered(5);
    EXPECT_TRUE(Near(FrameColour(), 0x0A74C8, 3)) << "focused";
    Key(Qt::Key_F4);
    ASSERT_TRUE(FCombo->IsOpen());
    EXPECT_FALSE(FCombo->hasFocus());
    EXPECT_TRUE(Near(FrameColour(), 0x0A74C8, 3)) << "open";

    QTest::mouseClick(FOther, Qt::LeftButton);
    EXPECT_TRUE(FOther->hasFocus());
    EXPECT_FALSE(FCombo->IsOpen());
    EXPECT_TRUE(Near(FrameColour(), 0xDCE4EE, 3));

    // Clicks on the combo right after such a closing are ignored too.
    Click();
    EXPECT_FALSE(FCombo->IsOpen());
    EXPECT_TRUE(FCombo->hasFocus());
}

// Hiding the panel or the combo, or disabling the panel, hides the list and clears the open state,
// so showing or enabling again does not bring the list back.
TEST_F(ComboTest, HidingOrDisablingTheComboClosesItsList) {
    FCombo->Items() = Numbered(5);
    const std::vector<std::pair<const char*, std::function<void(bool)>>> ways = {
        {"panel hidden", [&](bool on) { FPanel->setVisible(on); }},
        {"combo hidden", [&](bool on) { FCombo->setVisible(on); }},
        {"panel disabled", [&](bool on) { FPanel->setEnabled(on); }},
    };
    for (const auto& [name, set] : ways) {
        SCOPED_TRACE(name);
        FNow += 1000;
        // Focus is set anew each round because hiding or disabling in the previous round moved it
        // away.
        FCombo->setFocus();
        Key(Qt::Key_F4);
        ASSERT_TRUE(FCombo->IsOpen());
        set(false);
        EXPECT_FALSE(FCombo->List()->isVisible());
        set(true);
        EXPECT_FALSE(FCombo->IsOpen()) << "stays closed when shown again";
    }
}

// Up and Down step ItemIndex by one and stop at the ends without wrapping; Up at -1 and at 0, and
// Down at 2, change nothing. Home, End, PageDown and Escape leave the index and OnChange
// untouched, and no key here opens the list.
TEST_F(ComboTest, ArrowKeysSelectWithoutOpening) {
    FCombo->Items() = Numbered(3);
    struct Step {
        Qt::Key key;
        int index;   // afterwards
        int changes; // total OnChange calls afterwards
    };
    const Step steps[] = {
        {Qt::Key_Up, -1, 0},      {Qt::Key_Down, 0, 1},   {Qt::Key_Up, 0, 1},
        {Qt::Key_Down, 1, 2},     {Qt::Key_Down, 2, 3},   {Qt::Key_Down, 2, 3},
        {Qt::Key_Up, 1, 4},       {Qt::Key_Home, 1, 4},   {Qt::Key_End, 1, 4},
        {Qt::Key_PageDown, 1, 4}, {Qt::Key_Escape, 1, 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.key) + " to " + std::to_string(s.index));
        Key(s.key);
        EXPECT_EQ(FCombo->ItemIndex(), s.index);
        EXPECT_EQ(FChanges, s.changes);
        EXPECT_FALSE(FCombo->IsOpen());
    }
}

// Each letter searches from the entry after the current one and wraps: from Belgium (1), 'b' gives
// Brazil (2), Bulgaria (3), then wraps back to Belgium (1), and 'B' behaves the same.
TEST_F(ComboTest, TypeAheadStepsThroughEntriesWithTheLetterAndWraps) {
    FCombo->Items() = {QStringLiteral("Austria"),    QStringLiteral("Belgium"),
                       QStringLiteral("Brazil"),     QStringLiteral("Bulgaria"),
                       QStringLiteral("Canada"),     QString(),
                       QStringLiteral("Österreich"), QStringLiteral("1 Test")};
    FCombo->SetItemIndex(1);
    for (char c : {'b', 'B'}) {
        SCOPED_TRACE(c);
        FCombo->SetItemIndex(1);
        const QStringList seen = [&] {
            QStringList names;
            for (int i = 0; i < 3; ++i) {
                QTest::keyClick(FCombo, c);
                names << FCombo->Items().value(FCombo->ItemIndex());
            }
            return names;
        }();
        EXPECT_EQ(seen, (QStringList{"Brazil", "Bulgaria", "Belgium"}));
    }

    FCombo->SetItemIndex(-1);
    QTest::keyClick(FCombo, 'a');
    // With index -1 the search includes entry 0, so Austria is found.
    EXPECT_EQ(FCombo->ItemIndex(), 0) << "with no selection the search starts at entry 0";
    QTest::keyClick(FCombo, 'a');
    EXPECT_EQ(FCombo->ItemIndex(), 0) << "the only match stays selected";
    QTest::keyClick(FCombo, 'x');
    EXPECT_EQ(FCombo->ItemIndex(), 0) << "no match changes nothing";
    QTest::keyClick(FCombo, '1');
    EXPECT_EQ(FCombo->ItemIndex(), 7);
    // "ö" finds nothing and keeps 7, while "Ö" matches the capital first letter of entry 6.
    Type(QStringLiteral("ö"));
    EXPECT_EQ(FCombo->ItemIndex(), 7) << "only ASCII letters ignore case";
    Type(QStringLiteral("Ö"));
    EXPECT_EQ(FCombo->ItemIndex(), 6);
    // Ctrl+B produces a control character, which type-ahead ignores.
    QTest::keyClick(FCombo, 'b', Qt::ControlModifier);
    EXPECT_EQ(FCombo->ItemIndex(), 6) << "control characters are no type-ahead";
}

// Indices outside the entries all turn into -1 and fire OnChange once, a second identical call
// fires nothing, and painting shows the placeholder in grey whenever the index has no entry.
TEST_F(ComboTest, OutOfRangeIndexShowsThePlaceholderAndSameIndexFiresNothing) {
    FCombo->SetPlaceholder(QStringLiteral("Country"));
    FCombo->Items() = Numbered(3);
    QFont f = FCombo->font();
    f.setPixelSize(30);
    f.setBold(true);
    // A 30 px bold font makes enough text pixels for the colour counts to tell placeholder from
    // entry.
    FCombo->setFont(f);

    // Count text pixels of each colour in the text area.
    auto count = [&](QRgb colour) {
        // The text area from x 14 to 159 and y 5 to 40 is scanned; pixels within 2 of the colour
        // count.
        const QImage img = FCombo->grab().toImage();
        int n = 0;
        for (int y = 5; y < 41; ++y)
            for (int x = 14; x < 160; ++x)
                n += Near(img.pixel(x, y), colour, 2);
        return n;
    };
    EXPECT_GT(count(0x8894A0), 20) << "placeholder in grey";
    EXPECT_EQ(count(0x102A43), 0);

    FCombo->SetItemIndex(1);
    EXPECT_EQ(FChanges, 1);
    EXPECT_GT(count(0x102A43), 20) << "entry in navy";
    EXPECT_LT(count(0x8894A0), 5) << "at most a few anti-aliased edge pixels";

    FCombo->SetItemIndex(1);
    EXPECT_EQ(FChanges, 1) << "same index";

    for (int bad : {3, 100, -2, -100}) {
        SCOPED_TRACE(bad);
        FCombo->SetItemIndex(1);
        const int before = FChanges;
        FCombo->SetItemIndex(bad);
        EXPECT_EQ(FCombo->ItemIndex(), -1);
        EXPECT_EQ(FChanges, before + 1);
        FCombo->SetItemIndex(bad);
        EXPECT_EQ(FChanges, before + 1) << "already -1";
    }
    EXPECT_GT(count(0x8894A0), 20);

    // Entries replaced under a selection: the stale index paints the placeholder.
    FCombo->SetItemIndex(2);
    // Replacing the entries keeps the old index 2 with only one entry left; painting then falls
    // back to the placeholder rather than drawing a missing entry.
    FCombo->Items() = Numbered(1);
    FCombo->update();
    EXPECT_EQ(FCombo->ItemIndex(), 2);
    EXPECT_GT(count(0x8894A0), 20);
    EXPECT_EQ(count(0x102A43), 0);
}

TEST_F(ComboTest, LongEntryIsCutWithAnEllipsisBeforeTheSeparator) {
    // Eighty 'W' characters are far wider than the text area, so the text must be cut with an
    // ellipsis to end before the separator.
    FCombo->Items() << QString(80, QLatin1Char('W'));
    FCombo->SetItemIndex(0);
    const QImage img = FCombo->grab().toImage();
    // Nothing of the text reaches the 6 px before the separator at x = 174.
    for (int y = 12; y < 34; ++y)
        for (int x = 168; x < 174; ++x)
            EXPECT_EQ(img.pixel(x, y) & 0xFFFFFF, 0xFFFFFFu) << x << "," << y;
}

// The accessible name is the placeholder, the value is the selected entry (empty with no
// selection), and the expanded state follows whether the list is open.
TEST_F(ComboTest, ScreenReaderSeesPlaceholderAndSelectedEntry) {
    FCombo->SetPlaceholder(QStringLiteral("Country"));
    FCombo->Items() << QStringLiteral("Austria") << QStringLiteral("Germany");
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(FCombo);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::ComboBox);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Country"));
    EXPECT_EQ(iface->text(QAccessible::Value), QString());
    FCombo->SetItemIndex(1);
    EXPECT_EQ(iface->text(QAccessible::Value), QStringLiteral("Germany"));
    EXPECT_FALSE(iface->state().expanded);
    Key(Qt::Key_F4);
    EXPECT_TRUE(iface->state().expanded);
}

TEST_F(ComboTest, DestroyingWhileOpenTakesTheListAlong) {
    FCombo->Items() = Numbered(3);
    Key(Qt::Key_F4);
    ASSERT_TRUE(FCombo->IsOpen());
    QPointer<QListWidget> list = FCombo->List();
    // The list belongs to the window, not to the combo, so the QPointer turning null shows that
    // destroying the combo removes the list as well; FCombo is cleared because the fixture does
    // not own it directly.
    delete FCombo;
    FCombo = nullptr;
    EXPECT_TRUE(list.isNull());

    // And a window closed with an open list cleans up without touching freed objects.
    auto window = std::make_unique<QWidget>();
    window->resize(300, 300);
    auto* combo = new TRoundCombo(window.get());
    combo->Items() = Numbered(3);
    window->show();
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_F4);
    ASSERT_TRUE(combo->IsOpen());
    // Destroying the window with its list still open must finish without a crash; the test has no
    // other check.
    window.reset();
}

// A combo that is itself the top-level window has no window to put the list in, so F4 neither
// opens nor builds a list.
TEST(ComboAlone, WithoutAWindowAroundItNothingOpens) {
    TRoundCombo combo;
    combo.Items() << QStringLiteral("a");
    combo.show();
    QTest::keyClick(&combo, Qt::Key_F4);
    EXPECT_FALSE(combo.IsOpen());
    EXPECT_EQ(combo.List(), nullptr);
}

} // namespace
