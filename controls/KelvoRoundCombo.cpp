/*
 * Implements the rounded country combo and what screen readers see of it. The combo paints its own
 * face with the shared field frame and keeps the entries and the selected index. On opening it
 * fills a QListWidget that it creates on its top-level window, just below itself, and watches that
 * list through eventFilter, so keys, focus loss and mouse releases in the list come back as
 * PickFromList, CloseList or ListExit. Closing through CloseList or ListExit stamps FClosedTick
 * from the tick source, and mousePressEvent ignores clicks for 300 ms after that. The accessible
 * tree of combo, then one list, then one item per entry is built lazily, and each part reads the
 * combo live.
 */
#include "KelvoRoundCombo.h"

#include "KelvoAccessible.h"
#include "KelvoFonts.h"
#include "KelvoRoundField.h"

#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <vector>

namespace kelvo {

namespace {

constexpr TColor kNavy = TRoundField::clText;
constexpr TColor kPlaceholderGrey = TRoundCombo::clPlaceholder;

// The entries of a combo as a screen reader sees them while the list is closed: a list whose
// items are the entries, the selected one marked. Neither has an object of its own; both read
// the combo live, and the combo's accessible owns them.
class TComboEntryAccessible : public QAccessibleInterface {
  public:
    // Index is fixed at creation; if Items later shrinks below it, isValid turns false and the
    // name reads empty.
    TComboEntryAccessible(TRoundCombo* Combo, QAccessibleInterface* List, int Index)
        : FCombo(Combo), FList(List), FIndex(Index) {}
    bool isValid() const override { return FCombo && FIndex < FCombo->Items().size(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return FList->window(); }
    QAccessibleInterface* parent() const override { return FList; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name && isValid() ? FCombo->Items().at(FIndex) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override { return QRect(); }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.selectable = true;
        s.selected = isValid() && FCombo->ItemIndex() == FIndex;
        s.invisible = true; // shown only while the list is open, and then by the list itself
        return s;
    }

  private:
    QPointer<TRoundCombo> FCombo;
    QAccessibleInterface* FList;
    int FIndex;
};

// The invisible list between the combo and its entries. Entries are created on first request and
// registered with QAccessible, which gives them ids; this list owns them and releases them through
// those ids when it is destroyed.
class TComboListAccessible : public QAccessibleInterface {
  public:
    TComboListAccessible(TRoundCombo* Combo, QAccessibleInterface* Owner)
        : FCombo(Combo), FOwner(Owner) {}
    ~TComboListAccessible() override {
        for (QAccessibleInterface* e : FEntries)
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(e));
    }
    bool isValid() const override { return !FCombo.isNull(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return FOwner->window(); }
    QAccessibleInterface* parent() const override { return FOwner; }
    int childCount() const override {
        return FCombo ? static_cast<int>(FCombo->Items().size()) : 0;
    }
    QAccessibleInterface* child(int Index) const override {
        if (Index < 0 || Index >= childCount())
            return nullptr;
        // Builds every missing entry up to Index, so FEntries[i] always carries index i; asking
        // for child 4 first builds entries 0 to 4.
        while (static_cast<int>(FEntries.size()) <= Index) {
            auto* e = new TComboEntryAccessible(FCombo, const_cast<TComboListAccessible*>(this),
                                                static_cast<int>(FEntries.size()));
            QAccessible::registerAccessibleInterface(e);
            FEntries.push_back(e);
        }
        return FEntries[Index];
    }
    int indexOfChild(const QAccessibleInterface* Child) const override {
        const auto it = std::find(FEntries.begin(), FEntries.end(), Child);
        const int i = it == FEntries.end() ? -1 : static_cast<int>(it - FEntries.begin());
        // An entry built while Items was longer but now past its end reports -1.
        return i < childCount() ? i : -1;
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name ? FOwner->text(QAccessible::Name) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override { return QRect(); }
    QAccessible::Role role() const override { return QAccessible::List; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.invisible = true;
        return s;
    }

  private:
    QPointer<TRoundCombo> FCombo;
    QAccessibleInterface* FOwner;
    mutable std::vector<QAccessibleInterface*> FEntries;
};

// The combo reads as a combo box named by its placeholder whose value is the selected entry and
// whose one child is the list of entries.
class TRoundComboAccessible : public QAccessibleWidget {
  public:
    explicit TRoundComboAccessible(TRoundCombo* W)
        : QAccessibleWidget(W, QAccessible::ComboBox), FCombo(W) {}
    ~TRoundComboAccessible() override {
        if (FList)
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(FList));
    }

    // Exactly one child, the entries list, created and registered on first request and deleted
    // with this accessible.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int Index) const override {
        if (Index != 0)
            return nullptr;
        if (!FList) {
            FList = new TComboListAccessible(FCombo, const_cast<TRoundComboAccessible*>(this));
            QAccessible::registerAccessibleInterface(FList);
        }
        return FList;
    }
    int indexOfChild(const QAccessibleInterface* Child) const override {
        return Child != nullptr && Child == FList ? 0 : -1;
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    // Name falls back to the placeholder only when no accessible name is set on the widget; Value
    // is the selected entry, or empty when nothing is selected.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && FCombo->accessibleName().isEmpty())
            return FCombo->Placeholder();
        if (t == QAccessible::Value) {
            const int i = FCombo->ItemIndex();
            return i >= 0 && i < FCombo->Items().size() ? FCombo->Items().at(i) : QString();
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        // Both flags follow IsOpen, so exactly one of them is set at a time.
        s.expanded = FCombo->IsOpen();
        s.collapsed = !FCombo->IsOpen();
        return s;
    }

  private:
    TRoundCombo* FCombo;
    mutable QAccessibleInterface* FList = nullptr;
};

// Value and state changes need their own event classes: the bridge to the desktop's
// accessibility bus reads the changed value or states out of them.
void NotifyValue(TRoundCombo* Combo) {
    if (!QAccessible::isActive())
        return;
    const int i = Combo->ItemIndex();
    // With nothing selected the event carries an empty value.
    QAccessibleValueChangeEvent ev(Combo, i >= 0 ? Combo->Items().at(i) : QString());
    QAccessible::updateAccessibility(&ev);
}

void NotifyExpanded(TRoundCombo* Combo) {
    if (!QAccessible::isActive())
        return;
    // Opening or closing flips expanded and collapsed together, so both are marked as changed; the
    // event names only which states changed.
    QAccessible::State changed;
    changed.expanded = true;
    changed.collapsed = true;
    QAccessibleStateChangeEvent ev(Combo, changed);
    QAccessible::updateAccessibility(&ev);
}

void SetTextColour(QWidget* W, QPalette::ColorRole Role, const QColor& C) {
    QPalette pal = W->palette();
    pal.setColor(Role, C);
    W->setPalette(pal);
}

// Milliseconds truncated to 32 bits, so the value wraps about every 49.7 days; ticks are compared
// by unsigned difference.
uint32_t SteadyTick() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

// Builds the combo's accessible; the cast requires Object to be a TRoundCombo.
QAccessibleInterface* NewRoundComboAccessible(QObject* Object) {
    return new TRoundComboAccessible(static_cast<TRoundCombo*>(Object));
}

TRoundCombo::TRoundCombo(QWidget* AOwner) : QWidget(AOwner) {
    InstallAccessibleFactory();
    resize(ControlWidth, ControlHeight);
    // StrongFocus: the combo takes the focus both from Tab and from clicks.
    setFocusPolicy(Qt::StrongFocus);
    // PaintFieldFrame fills the whole rectangle first, so the background need not be cleared
    // beforehand.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFont(OwnFont(EntryPointSize));
    SetTextColour(this, QPalette::WindowText, ToQColor(kNavy));
    FTickSource = SteadyTick;
}

TRoundCombo::~TRoundCombo() {
    // The list lives on the window, not inside the combo; it goes with the combo.
    if (FList) {
        // The list's parent is the window, so it would outlive the combo; the QPointer is null if
        // the window already deleted it.
        FList->removeEventFilter(this);
        FList->viewport()->removeEventFilter(this);
        delete FList.data();
    }
}

void TRoundCombo::SetItemIndex(int Value) {
    // With 3 entries, 3 or -2 become -1; -1 itself clears the selection.
    if (Value < -1 || Value >= FItems.size())
        Value = -1;
    // An unchanged index means no repaint, no accessibility event and no OnChange.
    if (Value == FItemIndex)
        return;
    FItemIndex = Value;
    update();
    NotifyValue(this);
    if (OnChange)
        OnChange(this);
}

void TRoundCombo::SetPlaceholder(const QString& Value) {
    FPlaceholder = Value;
    update();
    NotifyAccessible(this, QAccessible::NameChanged);
}

void TRoundCombo::SetTickSource(TTickSource Value) {
    // An empty function falls back to the steady clock, so Tick can always call FTickSource.
    FTickSource = Value ? std::move(Value) : TTickSource(SteadyTick);
}

uint32_t TRoundCombo::Tick() const {
    return FTickSource();
}

bool TRoundCombo::IsOpen() const {
    return FList && FList->isVisible();
}

QListWidget* TRoundCombo::List() const {
    return FList;
}

void TRoundCombo::OpenList() {
    if (IsOpen())
        return;
    // Nothing to list: OnBeforeOpen gets the chance to fill Items, but this call does not open; a
    // later one must.
    if (FItems.isEmpty()) {
        if (OnBeforeOpen)
            OnBeforeOpen(this);
        return;
    }
    QWidget* form = window();
    // The list needs a window other than the combo to live on; a combo with no parent has none.
    if (!form || form == this)
        return;
    if (!FList) {
        // Created once and parented to the window so it can overlap the controls below the combo;
        // the filters route its keys, its focus loss and its viewport's mouse releases to
        // eventFilter.
        FList = new QListWidget(form);
        FList->hide();
        FList->setObjectName(QStringLiteral("kelvo_combo_list"));
        FList->setSelectionMode(QAbstractItemView::SingleSelection);
        FList->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
        FList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        FList->installEventFilter(this);
        FList->viewport()->installEventFilter(this);
    }
    // Font, text colour and entries are copied anew on every opening, so changes made to Items
    // while closed show up.
    FList->setFont(font());
    SetTextColour(FList, QPalette::Text, palette().color(QPalette::WindowText));
    FList->clear();
    FList->addItems(FItems);

    // Rows are three quarters of the combo's height and at most 8 show; at 46 px with 20 entries
    // the list is 34 * 8 + 4 = 276 px high, 2 px below the combo and as wide.
    const int ih = height() * 3 / 4;
    const int rows = static_cast<int>(std::min<qsizetype>(FItems.size(), 8));
    const QPoint topLeft = mapTo(form, QPoint(0, height() + 2));
    FList->setGeometry(topLeft.x(), topLeft.y(), width(), ih * rows + 4);

    // An out-of-range index opens with no current or selected row, so Enter then only closes the
    // list.
    if (FItemIndex >= 0 && FItemIndex < FItems.size()) {
        FList->setCurrentRow(FItemIndex);
    } else {
        FList->setCurrentRow(-1);
        FList->clearSelection();
    }
    FList->show();
    FList->raise();
    // The selected entry is the fourth visible row when there are entries above it.
    FList->doItemsLayout();
    // doItemsLayout just before gives the scroll bar its range, since setValue clamps to the
    // range; with ScrollPerItem the value counts rows, so index 10 gives 7 and entry 10 shows
    // fourth.
    FList->verticalScrollBar()->setValue(std::max(FItemIndex - 3, 0));
    // The list takes the focus so its keys pass through eventFilter and its later focus loss
    // closes it.
    if (FList->focusPolicy() != Qt::NoFocus && FList->isEnabled())
        FList->setFocus(Qt::PopupFocusReason);
    update();
    NotifyExpanded(this);
}

void TRoundCombo::CloseList() {
    if (!IsOpen())
        return;
    // Stamped before the focus moves, so the click pause counts from here.
    FClosedTick = Tick();
    // Focus the combo first, so the focus does not wander to the next control while the list
    // hides; the list's focus loss then hides it.
    if (isEnabled() && isVisible() && focusPolicy() != Qt::NoFocus)
        setFocus(Qt::OtherFocusReason);
    // The focus move above may already have hidden the list through ListExit.
    if (FList && FList->isVisible())
        FList->hide();
    update();
    NotifyExpanded(this);
}

void TRoundCombo::PickFromList() {
    if (IsOpen()) {
        // Only a row that is both current and selected is taken; otherwise the selection stays and
        // the list just closes.
        const int row = FList->currentRow();
        if (row >= 0 && FList->item(row) && FList->item(row)->isSelected())
            SetItemIndex(row);
    }
    CloseList();
}

bool TRoundCombo::ListMouseUp(QMouseEvent* Event) {
    // Only a left release over an entry picks; returning false lets the list handle the release as
    // well.
    if (Event->button() == Qt::LeftButton && FList->itemAt(Event->position().toPoint()))
        PickFromList();
    return false;
}

bool TRoundCombo::ListKeyDown(QKeyEvent* Event) {
    switch (Event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        PickFromList();
        return true;
    case Qt::Key_Escape:
        CloseList();
        return true;
    default:
        return false; // the list's own keys move its selection
    }
}

// Closes without moving the focus, for when the list lost it or the combo was disabled or hidden.
void TRoundCombo::ListExit() {
    if (!IsOpen())
        return;
    FList->hide();
    FClosedTick = Tick();
    update();
    NotifyExpanded(this);
}

bool TRoundCombo::eventFilter(QObject* Watched, QEvent* Event) {
    // The list receives key and focus events itself, while a QListWidget's mouse events arrive at
    // its viewport, hence two watched objects.
    if (FList && Watched == FList) {
        if (Event->type() == QEvent::KeyPress)
            return ListKeyDown(static_cast<QKeyEvent*>(Event));
        if (Event->type() == QEvent::FocusOut)
            ListExit();
    } else if (FList && Watched == FList->viewport()) {
        if (Event->type() == QEvent::MouseButtonRelease)
            return ListMouseUp(static_cast<QMouseEvent*>(Event));
    }
    return QWidget::eventFilter(Watched, Event);
}

void TRoundCombo::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    // Taking the focus makes an open list lose it, which hides the list and stamps the time.
    if (isEnabled() && focusPolicy() != Qt::NoFocus)
        setFocus(Qt::MouseFocusReason);
    // Ignore clicks right after a closing, so the click that closed the list does not reopen it.
    if (static_cast<uint32_t>(Tick() - FClosedTick) < 300)
        return;
    // Past the pause, a click toggles the list.
    if (IsOpen())
        CloseList();
    else
        OpenList();
}

void TRoundCombo::keyPressEvent(QKeyEvent* event) {
    // The base handler marks the event ignored; it is accepted below only when handled, so other
    // keys reach the parent.
    QWidget::keyPressEvent(event);
    bool handled = true;
    const int count = static_cast<int>(FItems.size());
    switch (event->key()) {
    case Qt::Key_Up:
        // Up stops at the first entry; with nothing selected (-1) it does nothing.
        if (FItemIndex > 0)
            SetItemIndex(FItemIndex - 1);
        break;
    case Qt::Key_Down:
        // Alt+Down opens; plain Down from -1 selects the first entry and stops at the last.
        if (event->modifiers() & Qt::AltModifier)
            OpenList();
        else if (FItemIndex < count - 1)
            SetItemIndex(FItemIndex + 1);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
    case Qt::Key_F4:
        OpenList();
        break;
    default:
        handled = false;
        break;
    }
    // Type-ahead takes characters above space without Ctrl, Alt or Meta; Space itself (32) opens
    // the list above instead.
    if (!(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) &&
        !event->text().isEmpty() && event->text().at(0).unicode() > 32) {
        TypeAhead(event->text());
        handled = true;
    }
    if (handled)
        event->accept();
}

// Selects the next entry after the current one, wrapping around, whose first character is the
// typed one (ASCII letters compared without case).
void TRoundCombo::TypeAhead(const QString& Typed) {
    const int n = static_cast<int>(FItems.size());
    if (n <= 0)
        return;
    const QChar c = Typed.at(0);
    // Only A to Z are folded; any other character must match exactly.
    auto lowerAscii = [](QChar ch) {
        const char16_t u = ch.unicode();
        return u >= 'A' && u <= 'Z' ? char16_t(u - 'A' + 'a') : u;
    };
    for (int k = 1; k <= n; ++k) {
        // Candidates run from the entry after the current one round to the current one, last; with
        // FItemIndex -1 and 5 entries, k = 1 gives 0. Typing the same letter again steps through
        // the entries that start with it.
        const int candidate = ((FItemIndex + k) % n + n) % n;
        const QString& entry = FItems.at(candidate);
        if (!entry.isEmpty() && lowerAscii(entry.at(0)) == lowerAscii(c)) {
            SetItemIndex(candidate);
            return;
        }
    }
}

void TRoundCombo::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    FFocused = true;
    update();
}

void TRoundCombo::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    FFocused = false;
    update();
}

void TRoundCombo::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // Disabling closes an open list.
        if (!isEnabled())
            ListExit();
        update();
    }
}

// The list lives on the window, not inside the combo: without this it would stay on screen
// when the panel holding the combo is hidden.
void TRoundCombo::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    ListExit();
}

void TRoundCombo::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = width();
    const int h = height();
    // The frame is blue while the combo has the focus or its list is open, since the open list
    // holds the focus then.
    PaintFieldFrame(p, w, h, FFocused || IsOpen(), icGlobe);

    const bool selected = FItemIndex >= 0 && FItemIndex < FItems.size();
    const QString text = selected ? FItems.at(FItemIndex) : FPlaceholder;
    // Text starts at the corner radius and stops 6 px before the separator at w - h; at 220 x 46
    // that is left 13, width 155, with longer text elided with an ellipsis.
    const int left = h * 3 / 10;
    const QRect box(left, 0, std::max(w - h - 6 - left, 0), h);
    p.setFont(font());
    p.setPen(ToQColor(selected ? kNavy : kPlaceholderGrey));
    const QString shown = p.fontMetrics().elidedText(text, Qt::ElideRight, box.width());
    p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

} // namespace kelvo
