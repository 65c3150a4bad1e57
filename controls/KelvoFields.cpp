/*
 * Implements the round text field, the round drop-down combo and the one-line sentence with a
 * clickable link, plus the accessibility objects that expose the combo's entries and the link to a
 * screen reader. The field wraps a frameless QLineEdit and follows its focus and keys through an
 * event filter. The combo paints its own text and opens a QListWidget placed on the top-level
 * window; an event filter on that list closes it, and a close timestamp keeps the closing click
 * from reopening it. The link sentence is laid out word by word in DoLayout, which both measures
 * and paints, and it stores the link's cells in FLinkRects for hit testing, focus rings and the
 * accessible link. The field and the combo share PaintFieldFrame for the frame, separator and
 * icon.
 */
#include "KelvoFields.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace kelvo {

namespace {

const QColor kLinkBlue = ToQColor(TLinkText::clLink);
const QColor kSlate = ToQColor(TLinkText::clText);

constexpr TColor kFrameFocused = TRoundField::clFrameFocused;
constexpr TColor kFrameIdle = TRoundField::clFrameIdle; // also the separator
constexpr TColor kIconGrey = 0xC5D0DA;
constexpr TColor kNavy = TRoundField::clText;
constexpr TColor kPlaceholderGrey = TRoundCombo::clPlaceholder;

// A font that sets every attribute itself, so nothing is inherited from the parent's font.
QFont OwnFont(const QString& Family, int PointSize) {
    QFont f(FontFamily(Family));
    f.setPointSize(PointSize);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    f.setUnderline(false);
    f.setStrikeOut(false);
    return f;
}

// ---- Accessibility ------------------------------------------------------------------------

// The link of a TLinkText has no widget of its own; this object stands for it so that a screen
// reader sees a pressable link inside the sentence.
class TLinkItem : public QObject {
  public:
    // The item is parented to the sentence, so Qt deletes it together with the TLinkText. It has
    // no Q_OBJECT, so the factory sees it as a plain QObject.
    explicit TLinkItem(TLinkText* Owner) : QObject(Owner), FOwner(Owner) {}
    TLinkText* Owner() const { return FOwner; }

  private:
    TLinkText* FOwner;
};

// The link reads as a childless Link whose name is the link phrase and whose area is the union of
// the drawn link cells. Its single press action follows the link.
class TLinkItemAccessible : public QAccessibleObject, public QAccessibleActionInterface {
  public:
    explicit TLinkItemAccessible(TLinkItem* Item) : QAccessibleObject(Item), FItem(Item) {}

    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(FItem->Owner());
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessible::Role role() const override { return QAccessible::Link; }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name ? FItem->Owner()->LinkText() : QString();
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.focusable = FItem->Owner()->focusPolicy() != Qt::NoFocus;
        s.focused = FItem->Owner()->hasFocus();
        s.linked = true;
        // The link is also invisible before the first paint, because only paintEvent fills the
        // link cells.
        s.invisible = !FItem->Owner()->isVisible() || FItem->Owner()->LinkRects().empty();
        return s;
    }
    QRect rect() const override {
        // Every laid-out link word is united into one rectangle; when there are no cells the null
        // rectangle is returned unmapped.
        QRect r;
        for (const QRect& cell : FItem->Owner()->LinkRects())
            r = r.united(cell);
        if (r.isNull())
            return r;
        // Link cells are in widget coordinates, while accessible rectangles are in global screen
        // coordinates.
        return QRect(FItem->Owner()->mapToGlobal(r.topLeft()), r.size());
    }
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return QAccessibleObject::interface_cast(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction())
            FItem->Owner()->ActivateLink();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    TLinkItem* FItem;
};

// The sentence reads as static text named by its own text, unless an accessible name is set. The
// link item is its one child when the phrase occurs in the text.
class TLinkTextAccessible : public QAccessibleWidget {
  public:
    explicit TLinkTextAccessible(TLinkText* W)
        : QAccessibleWidget(W, QAccessible::StaticText), FText(W) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && FText->accessibleName().isEmpty())
            return FText->Text();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return HasLink() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        if (index != 0 || !HasLink())
            return nullptr;
        // The link item is found by the object name the constructor gives it, searching direct
        // children only.
        return QAccessible::queryAccessibleInterface(
            FText->findChild<QObject*>(QStringLiteral("kelvo_link"), Qt::FindDirectChildrenOnly));
    }
    int indexOfChild(const QAccessibleInterface* c) const override {
        return c && c == child(0) ? 0 : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // childAt receives global coordinates, so they are mapped back before the hit test against
        // the link cells.
        const QPoint p = FText->mapFromGlobal(QPoint(x, y));
        return FText->IsOverLink(p.x(), p.y()) ? child(0) : nullptr;
    }
    // The keyboard focus of the sentence is the focus of its link.
    QAccessibleInterface* focusChild() const override {
        return FText->hasFocus() ? child(0) : nullptr;
    }

  private:
    bool HasLink() const {
        // An empty phrase, or one absent from the text, gives no child, even though the link item
        // object still exists.
        return !FText->LinkText().isEmpty() && FText->Text().contains(FText->LinkText());
    }
    TLinkText* FText;
};

// The entries of a combo as a screen reader sees them while the list is closed: a list whose
// items are the entries, the selected one marked. Neither has an object of its own; both read
// the combo live, and the combo's accessible owns them.
class TComboEntryAccessible : public QAccessibleInterface {
  public:
    // An entry holds only its index and reads the name and selection from the combo each time, so
    // it stays current while the items change.
    TComboEntryAccessible(TRoundCombo* Combo, QAccessibleInterface* List, int Index)
        : FCombo(Combo), FList(List), FIndex(Index) {}
    // An entry becomes invalid once its combo is destroyed, which nulls the guarded pointer, or
    // once the item list shrinks to its index or below.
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
    // Entries have no area of their own, since they are drawn only by the open QListWidget.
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

// The list creates entry interfaces on demand and owns them. Each is registered with QAccessible
// to get a unique id, and each is unregistered in the destructor.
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
        // FEntries grows up to Index, so entry k always sits at slot k and keeps the same
        // interface and id across calls. For example, asking first for child 2 creates entries 0,
        // 1 and 2.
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
        // Cached entries beyond the current item count are kept, but they are reported as not
        // being children.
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
    // The cache is mutable because child() is const in the interface yet fills it.
    mutable std::vector<QAccessibleInterface*> FEntries;
};

// The combo reads as a combo box named by its placeholder whose value is the selected entry and
// whose one child is the list of entries.
class TRoundComboAccessible : public QAccessibleWidget {
  public:
    // The combo's accessible lazily builds its one list child, and its value is read live from
    // ItemIndex.
    explicit TRoundComboAccessible(TRoundCombo* W)
        : QAccessibleWidget(W, QAccessible::ComboBox), FCombo(W) {}
    ~TRoundComboAccessible() override {
        if (FList)
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(FList));
    }

    int childCount() const override { return 1; }
    QAccessibleInterface* child(int Index) const override {
        if (Index != 0)
            return nullptr;
        // The list interface is created on first request and registered, so it has an id that the
        // destructor can release.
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

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && FCombo->accessibleName().isEmpty())
            return FCombo->Placeholder();
        if (t == QAccessible::Value) {
            const int i = FCombo->ItemIndex();
            // No selection, or an index past the items, reads as an empty value.
            return i >= 0 && i < FCombo->Items().size() ? FCombo->Items().at(i) : QString();
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        // Expanded and collapsed always disagree, and both follow whether the list is currently
        // visible.
        s.expanded = FCombo->IsOpen();
        s.collapsed = !FCombo->IsOpen();
        return s;
    }

  private:
    TRoundCombo* FCombo;
    mutable QAccessibleInterface* FList = nullptr;
};

// Qt asks the factory with the metaobject's class name. TLinkItem has no metaobject of its own and
// reports as QObject, so it is recognised by dynamic_cast; other plain QObjects fall through to
// the default nullptr.
QAccessibleInterface* FieldsAccessibleFactory(const QString& ClassName, QObject* Object) {
    if (ClassName == QLatin1String("kelvo::TLinkText"))
        return new TLinkTextAccessible(static_cast<TLinkText*>(Object));
    if (ClassName == QLatin1String("kelvo::TRoundCombo"))
        return new TRoundComboAccessible(static_cast<TRoundCombo*>(Object));
    if (ClassName == QLatin1String("QObject")) {
        if (auto* item = dynamic_cast<TLinkItem*>(Object))
            return new TLinkItemAccessible(item);
    }
    return nullptr;
}

void InstallAccessibleFactory() {
    static std::once_flag once;
    // call_once installs the factory a single time, however many combos and link texts are
    // constructed and from whichever thread.
    std::call_once(once, [] { QAccessible::installFactory(FieldsAccessibleFactory); });
}

void NotifyAccessible(QObject* Object, QAccessible::Event Kind) {
    // When no assistive technology is listening, building the event is skipped.
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent ev(Object, Kind);
    QAccessible::updateAccessibility(&ev);
}

// Value and state changes need their own event classes: the bridge to the desktop's
// accessibility bus reads the changed value or states out of them.
void NotifyValue(TRoundCombo* Combo) {
    if (!QAccessible::isActive())
        return;
    const int i = Combo->ItemIndex();
    // With no selection (-1), an empty value is sent.
    QAccessibleValueChangeEvent ev(Combo, i >= 0 ? Combo->Items().at(i) : QString());
    QAccessible::updateAccessibility(&ev);
}

void NotifyExpanded(TRoundCombo* Combo) {
    if (!QAccessible::isActive())
        return;
    QAccessible::State changed;
    changed.expanded = true;
    // Both flags are marked as changed, because opening or closing flips expanded and collapsed
    // together.
    changed.collapsed = true;
    QAccessibleStateChangeEvent ev(Combo, changed);
    QAccessible::updateAccessibility(&ev);
}

void SetTextColour(QWidget* W, QPalette::ColorRole Role, const QColor& C) {
    // The palette is copied, one role is changed and the copy is set back, so the other colours
    // stay as they were.
    QPalette pal = W->palette();
    pal.setColor(Role, C);
    W->setPalette(pal);
}

// Round-field frame, separator and icon, shared by the field and the combo.
void PaintFieldFrame(QPainter& p, int W, int H, bool Blue, TIconKind Icon) {
    p.fillRect(QRect(0, 0, W, H), Qt::white);
    // The corner radius is 3/10 of the height: H = 46 gives r = 13. The frame turns blue and
    // widens to the focus ring width while focused.
    const int r = H * 3 / 10;
    DrawRoundRect(p, clWhite, 255, 0, 0, W, H, r, Blue ? kFrameFocused : kFrameIdle,
                  Blue ? FocusRingWidth : 1.2f);
    // A plain 1-pixel line; its end row is not drawn.
    const int x = W - H;
    // The separator sits at x = W - H, leaving a square of side H at the right end for the icon. A
    // 220 by 46 field puts it at x = 174, running from y0 = 10 to y1 = 35.
    const int y0 = H * 22 / 100;
    const int y1 = H * 78 / 100;
    // The separator is skipped on heights too small to leave any rows.
    if (y1 > y0)
        p.fillRect(QRect(x, y0, 1, y1 - y0), ToQColor(kFrameIdle));
    DrawFieldIcon(p, Icon, TRect{x, 0, W, H}, kIconGrey);
}

uint32_t SteadyTick() {
    using namespace std::chrono;
    // Milliseconds of the monotonic clock are truncated to 32 bits, which wraps about every 49.7
    // days. The unsigned subtraction in mousePressEvent stays correct across the wrap.
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

// ---- DrawFieldIcon ------------------------------------------------------------------------

void DrawFieldIcon(QPainter& Canvas, TIconKind Kind, const TRect& Rect, TColor Colour) {
    const float cx = (Rect.Left + Rect.Right) / 2.0f;
    const float cy = (Rect.Top + Rect.Bottom) / 2.0f;
    // For a 46 by 46 icon square, s ≈ 20.9, and every offset below is a multiple of it.
    const float s = std::min(Rect.Width(), Rect.Height()) * 5.0f / 11.0f;
    const float lw = std::max(s / 9.0f, 1.6f);
    const float thin = std::max(0.6f * lw, 1.2f);
    auto X = [&](float a) { return cx + a * s; };
    auto Y = [&](float b) { return cy + b * s; };
    switch (Kind) {
    case icUser: {
        DrawOval(Canvas, Colour, 255, X(-0.2f), Y(-0.48f), 0.4f * s, 0.4f * s, clNone, 0);
        DrawOval(Canvas, Colour, 255, X(-0.4f), Y(0.02f), 0.8f * s, 0.84f * s, clNone, 0);
        // Erase the lower half of the shoulders, leaving a flat-bottomed dome. nearbyint rounds
        // halves to even.
        const int l = static_cast<int>(std::nearbyint(X(-0.45f)));
        const int t = static_cast<int>(std::nearbyint(Y(0.42f)));
        const int r = static_cast<int>(std::nearbyint(X(0.45f))) + 1;
        const int b = static_cast<int>(std::nearbyint(Y(0.95f)));
        // The fill is skipped when rounding leaves an empty band on a very small square.
        if (r > l && b > t)
            Canvas.fillRect(QRect(l, t, r - l, b - t), Qt::white);
        break;
    }
    case icMail:
        DrawRoundRect(Canvas, clNone, 255, X(-0.55f), Y(-0.36f), 1.1f * s, 0.74f * s, 0.12f * s,
                      Colour, lw);
        DrawPolyline(Canvas,
                     QPolygonF({QPointF(X(-0.5f), Y(-0.28f)), QPointF(X(0), Y(0.08f)),
                                QPointF(X(0.5f), Y(-0.28f))}),
                     Colour, lw);
        break;
    case icGlobe:
        DrawOval(Canvas, Colour, 255, X(-0.48f), Y(-0.48f), 0.96f * s, 0.96f * s, clNone, 0);
        DrawPolyline(Canvas, QPolygonF({QPointF(X(-0.46f), cy), QPointF(X(0.46f), cy)}), clWhite,
                     thin);
        DrawOval(Canvas, clNone, 255, X(-0.2f), Y(-0.48f), 0.4f * s, 0.96f * s, clWhite, thin);
        break;
    case icLock:
        DrawArcLine(Canvas, Colour, X(-0.22f), Y(-0.5f), 0.44f * s, 0.7f * s, 180, 180, lw);
        DrawRoundRect(Canvas, Colour, 255, X(-0.36f), Y(-0.04f), 0.72f * s, 0.52f * s, 0.1f * s,
                      clNone, 0);
        break;
    }
}

// ---- TRoundField --------------------------------------------------------------------------

TRoundField::TRoundField(QWidget* AOwner) : QWidget(AOwner) {
    // WA_OpaquePaintEvent is allowed here because paintEvent first fills the whole rectangle
    // white.
    resize(220, 46);
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The wrapper itself takes no focus. The inner edit does, and a click on the frame forwards
    // focus to it through FocusEdit.
    setFocusPolicy(Qt::NoFocus);
    setFont(OwnFont(QStringLiteral("Segoe UI"), 10));

    FEdit = new QLineEdit(this);
    FEdit->setFrame(false);
    FEdit->setFont(OwnFont(QStringLiteral("Segoe UI"), 11));
    QPalette pal = FEdit->palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::Text, ToQColor(kNavy));
    FEdit->setPalette(pal);
    FEdit->setAutoFillBackground(true);
    // The filter lets this widget follow the edit's focus for the frame colour and see its keys
    // before the edit does.
    FEdit->installEventFilter(this);
    // OnChange fires on every text change, including changes made through SetText.
    connect(FEdit, &QLineEdit::textChanged, this, [this] {
        if (OnChange)
            OnChange(this);
    });
    PositionEdit();
}

QString TRoundField::Text() const {
    return FEdit->text();
}
void TRoundField::SetText(const QString& Value) {
    FEdit->setText(Value);
}
QString TRoundField::TextHint() const {
    return FEdit->placeholderText();
}

void TRoundField::SetTextHint(const QString& Value) {
    // The hint also becomes the accessible name of both the edit and the wrapper.
    FEdit->setPlaceholderText(Value);
    FEdit->setAccessibleName(Value);
    setAccessibleName(Value);
}

bool TRoundField::ReadOnly() const {
    return FEdit->isReadOnly();
}
void TRoundField::SetReadOnly(bool Value) {
    FEdit->setReadOnly(Value);
}

void TRoundField::SetIconKind(TIconKind Value) {
    FIcon = Value;
    update();
}

void TRoundField::PositionEdit() {
    // The edit starts at the corner radius and stops 4 pixels before the icon square, with a
    // minimum width of 10. A 220 by 46 field gives r = 13 and w = 220 - 46 - 13 - 4 = 157, and the
    // edit is centred vertically at its own hint height.
    const int h = height();
    const int r = h * 3 / 10;
    const int w = std::max(width() - h - r - 4, 10);
    const int eh = FEdit->sizeHint().height();
    FEdit->setGeometry(r, (h - eh) / 2, w, eh);
}

void TRoundField::FocusEdit() {
    // Focus moves only when the edit can actually take it, so a disabled or hidden edit is left
    // alone.
    if (FEdit->isEnabled() && FEdit->isVisibleTo(window()) && FEdit->focusPolicy() != Qt::NoFocus)
        FEdit->setFocus(Qt::MouseFocusReason);
}

void TRoundField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The frame is blue exactly while the inner edit holds the focus.
    PaintFieldFrame(p, width(), height(), FFocused, FIcon);
}

void TRoundField::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PositionEdit();
}

void TRoundField::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    FocusEdit();
}

bool TRoundField::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched != FEdit)
        return QWidget::eventFilter(Watched, Event);
    switch (Event->type()) {
    case QEvent::FocusIn:
        FFocused = true;
        update();
        break;
    case QEvent::FocusOut:
        FFocused = false;
        update();
        break;
    case QEvent::FontChange:
        // The edit's height follows its font.
        PositionEdit();
        break;
    case QEvent::KeyPress:
        // Only the local copy of the key is checked afterwards. When the handler leaves it at 0
        // the event is swallowed; any other value lets the original, unchanged event reach the
        // edit.
        if (OnKeyDown) {
            auto* ke = static_cast<QKeyEvent*>(Event);
            int key = ke->key();
            OnKeyDown(this, key, ke->modifiers());
            if (key == 0)
                return true; // consumed: the edit never sees it
        }
        break;
    default:
        break;
    }
    return false;
}

// ---- TRoundCombo --------------------------------------------------------------------------

TRoundCombo::TRoundCombo(QWidget* AOwner) : QWidget(AOwner) {
    // Installing the factory here makes Qt build TRoundComboAccessible for this widget instead of
    // a generic one.
    InstallAccessibleFactory();
    resize(220, 46);
    // StrongFocus lets the combo take focus by Tab or by click, which its keyboard handling needs.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFont(OwnFont(QStringLiteral("Segoe UI"), 11));
    SetTextColour(this, QPalette::WindowText, ToQColor(kNavy));
    // The steady clock is the default time source for the close stamp; SetTickSource can replace
    // it.
    FTickSource = SteadyTick;
}

TRoundCombo::~TRoundCombo() {
    // The list lives on the window, not inside the combo; it goes with the combo.
    if (FList) {
        // The filters are removed before deletion, so events the list sends while being destroyed
        // no longer reach this combo.
        FList->removeEventFilter(this);
        FList->viewport()->removeEventFilter(this);
        delete FList.data();
    }
}

void TRoundCombo::SetItemIndex(int Value) {
    // Out-of-range values, including anything below -1, become -1 (no selection). With 3 items,
    // SetItemIndex(5) clears the selection.
    if (Value < -1 || Value >= FItems.size())
        Value = -1;
    // A repeated value returns early, so OnChange and the accessible value event fire only on a
    // real change.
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
    // An empty tick source restores the steady clock, so Tick() never calls an empty function.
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
    // With no items, nothing is shown and OnBeforeOpen runs instead. Items added there are not
    // shown by this call; the list opens only on the next attempt.
    if (FItems.isEmpty()) {
        if (OnBeforeOpen)
            OnBeforeOpen(this);
        return;
    }
    QWidget* form = window();
    // Without a top-level window other than the combo itself, there is nowhere to place the list.
    if (!form || form == this)
        return;
    // The list is built once, on first opening, as a child of the window so it can overlap
    // neighbouring controls. It stays hidden until it is placed.
    if (!FList) {
        FList = new QListWidget(form);
        FList->hide();
        FList->setObjectName(QStringLiteral("kelvo_combo_list"));
        FList->setSelectionMode(QAbstractItemView::SingleSelection);
        FList->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
        FList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        FList->installEventFilter(this);
        FList->viewport()->installEventFilter(this);
    }
    // The font and text colour are copied on every opening, so later changes to the combo carry
    // over to the list.
    FList->setFont(font());
    SetTextColour(FList, QPalette::Text, palette().color(QPalette::WindowText));
    FList->clear();
    FList->addItems(FItems);

    // Rows are three quarters of the combo's height, at most eight show at once, and 4 pixels of
    // frame are added. A 46-pixel combo with 10 items gives ih = 34 and a list 276 pixels high,
    // placed 2 pixels below the combo.
    const int ih = height() * 3 / 4;
    const int rows = static_cast<int>(std::min<qsizetype>(FItems.size(), 8));
    const QPoint topLeft = mapTo(form, QPoint(0, height() + 2));
    FList->setGeometry(topLeft.x(), topLeft.y(), width(), ih * rows + 4);

    // Without a valid index, no row is current or selected, so Enter then closes the list without
    // a pick.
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
    // Layout is forced first so the scroll bar has its range before the value is set. With
    // ScrollPerItem the value counts rows, so index 10 scrolls to row 7.
    FList->verticalScrollBar()->setValue(std::max(FItemIndex - 3, 0));
    // The list takes the focus so its keys and its focus loss reach eventFilter, which closes it.
    if (FList->focusPolicy() != Qt::NoFocus && FList->isEnabled())
        FList->setFocus(Qt::PopupFocusReason);
    update();
    NotifyExpanded(this);
}

void TRoundCombo::CloseList() {
    if (!IsOpen())
        return;
    // The close time is stamped so that mousePressEvent ignores clicks for the next 300 ms.
    FClosedTick = Tick();
    // Focus the combo first, so the focus does not wander to the next control while the list
    // hides; the list's focus loss then hides it.
    if (isEnabled() && isVisible() && focusPolicy() != Qt::NoFocus)
        setFocus(Qt::OtherFocusReason);
    if (FList && FList->isVisible())
        FList->hide();
    update();
    NotifyExpanded(this);
}

void TRoundCombo::PickFromList() {
    if (IsOpen()) {
        const int row = FList->currentRow();
        // Only a current row that is also selected counts. After OpenList has cleared the
        // selection, Enter closes the list without changing the value.
        if (row >= 0 && FList->item(row) && FList->item(row)->isSelected())
            SetItemIndex(row);
    }
    CloseList();
}

bool TRoundCombo::ListMouseUp(QMouseEvent* Event) {
    // A release over an item picks it, and a release over empty space does nothing. Returning
    // false lets the list still process the release.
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

// ListExit hides the list without moving focus. It is used when the list loses focus and when the
// combo is disabled or hidden, and it stamps the close time just as CloseList does.
void TRoundCombo::ListExit() {
    if (!IsOpen())
        return;
    FList->hide();
    FClosedTick = Tick();
    update();
    NotifyExpanded(this);
}

bool TRoundCombo::eventFilter(QObject* Watched, QEvent* Event) {
    if (FList && Watched == FList) {
        // Return, Enter and Escape are consumed here; other keys go on to the list.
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
    if (IsOpen())
        CloseList();
    else
        OpenList();
}

void TRoundCombo::keyPressEvent(QKeyEvent* event) {
    // The base handler ignores the event first, so keys not handled below propagate to the parent.
    QWidget::keyPressEvent(event);
    bool handled = true;
    const int count = static_cast<int>(FItems.size());
    switch (event->key()) {
    case Qt::Key_Up:
        // Up and Down step the selection without opening the list and stop at the ends. From no
        // selection, Down selects entry 0.
        if (FItemIndex > 0)
            SetItemIndex(FItemIndex - 1);
        break;
    case Qt::Key_Down:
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
    // Printable text typed without Ctrl, Alt or Meta goes to type-ahead. Space (code 32) is
    // excluded, so it only opens the list.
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
    auto lowerAscii = [](QChar ch) {
        const char16_t u = ch.unicode();
        return u >= 'A' && u <= 'Z' ? char16_t(u - 'A' + 'a') : u;
    };
    // The search covers every entry once, ending on the current one, so a sole match equal to the
    // current entry keeps it selected.
    for (int k = 1; k <= n; ++k) {
        // The search starts from the entry after the current one, and with no selection (-1), k =
        // 1 gives entry 0. The double modulo keeps the result in range: 4 items, index 3 and k = 1
        // give 0.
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
        // Disabling the combo hides an open list without taking focus.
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
    // The frame is blue while the combo is focused or its list is open, and the icon is always the
    // globe.
    PaintFieldFrame(p, w, h, FFocused || IsOpen(), icGlobe);

    const bool selected = FItemIndex >= 0 && FItemIndex < FItems.size();
    const QString text = selected ? FItems.at(FItemIndex) : FPlaceholder;
    const int left = h * 3 / 10;
    // The text box runs from the corner radius to 6 pixels before the separator: 220 by 46 gives
    // left 13 and width 155.
    const QRect box(left, 0, std::max(w - h - 6 - left, 0), h);
    p.setFont(font());
    p.setPen(ToQColor(selected ? kNavy : kPlaceholderGrey));
    // Text too long for the box is cut with an ellipsis on the right, so it never runs under the
    // separator.
    const QString shown = p.fontMetrics().elidedText(text, Qt::ElideRight, box.width());
    p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// ---- TLinkText ----------------------------------------------------------------------------

TLinkText::TLinkText(QWidget* AOwner) : QWidget(AOwner) {
    InstallAccessibleFactory();
    resize(300, 40);
    // The sentence takes no focus until a link appears; TextChanged switches it to TabFocus.
    setFocusPolicy(Qt::NoFocus);
    // Mouse tracking delivers moves without a pressed button, so the cursor can change on hover
    // over the link.
    setMouseTracking(true);
    setFont(OwnFont(QStringLiteral("Segoe UI"), 8));
    SetFontColor(kSlate);
    // The link item is the object the accessible link stands on, found again by its object name.
    FLinkItem = new TLinkItem(this);
    FLinkItem->setObjectName(QStringLiteral("kelvo_link"));
}

void TLinkText::SetText(const QString& Value) {
    FText = Value;
    TextChanged();
}

void TLinkText::SetLinkText(const QString& Value) {
    FLinkText = Value;
    TextChanged();
}

void TLinkText::SetCentered(bool Value) {
    FCentered = Value;
    update();
}

QColor TLinkText::FontColor() const {
    return palette().color(QPalette::WindowText);
}

void TLinkText::SetFontColor(const QColor& Value) {
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, Value);
    setPalette(pal);
    update();
}

bool TLinkText::HasLink() const {
    // A link exists only when the phrase is non-empty and occurs verbatim in the text.
    return !FLinkText.isEmpty() && FText.contains(FLinkText);
}

void TLinkText::TextChanged() {
    // A sentence with a link is a stop for Tab, so the link can be followed without a mouse.
    setFocusPolicy(HasLink() ? Qt::TabFocus : Qt::NoFocus);
    update();
    // The name change is announced because the accessible name defaults to the text.
    NotifyAccessible(this, QAccessible::NameChanged);
}

void TLinkText::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // Return, Enter and Space are accepted even when auto-repeated, so the repeats do not
    // propagate to the parent.
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        event->accept();
        // Holding the key follows the link once, not once per repeat.
        if (!event->isAutoRepeat())
            ActivateLink();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TLinkText::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
    // Qt reports the focus on the sentence right after this handler; the link inside it is what
    // a screen reader should announce, so its own focus event follows once that is done.
    QPointer<TLinkText> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->hasFocus() && self->FLinkItem)
                NotifyAccessible(self->FLinkItem, QAccessible::Focus);
        },
        Qt::QueuedConnection);
}

void TLinkText::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

int TLinkText::MeasureHeight(int AWidth) const {
    // Measuring passes no painter and no rectangle list, so nothing is drawn and the stored link
    // cells stay as they are.
    return DoLayout(nullptr, AWidth, nullptr);
}

bool TLinkText::IsOverLink(int X, int Y) const {
    // Hit testing uses the cells from the last paint, with half-open bounds: the right and bottom
    // edges are outside a cell.
    return std::any_of(FLinkRects.begin(), FLinkRects.end(), [X, Y](const QRect& r) {
        return r.left() <= X && X < r.left() + r.width() && r.top() <= Y &&
               Y < r.top() + r.height();
    });
}

// Lays the sentence out word by word; draws when Painter is set and collects the link cells when
// Rects is set. Measuring and painting share this code, and always measure against the widget's
// own font metrics, so MeasureHeight(Width) is what painting fills.
int TLinkText::DoLayout(QPainter* Painter, int AWidth, std::vector<QRect>* Rects) const {
    // The font metrics need a paint device; the const_cast only supplies this widget as that
    // device.
    QWidget* device = const_cast<TLinkText*>(this);
    const QFont plainFont = font();
    QFont linkFont = plainFont;
    linkFont.setBold(true);
    linkFont.setUnderline(true);
    const QFontMetrics plain(plainFont, device);
    const QFontMetrics link(linkFont, device);

    const int lh = plain.height() + 3; // line pitch
    const int sw = plain.horizontalAdvance(QLatin1Char(' '));

    // Link words are those whose first character lies inside the first occurrence of the phrase.
    qsizetype ls = -1;
    if (!FLinkText.isEmpty())
        ls = FText.indexOf(FLinkText);
    const qsizetype le = ls < 0 ? -1 : ls + FLinkText.size();

    std::vector<int> widths; // per line, measured in the first pass of a centred text
    // Centred text needs two passes: the first measures each line's width, and the second draws
    // each line offset by half its spare space.
    const int passes = FCentered ? 2 : 1;
    int y = 0;
    for (int pass = 0; pass < passes; ++pass) {
        const bool drawingPass = pass == passes - 1;
        auto lineOffset = [&](int line) {
            if (FCentered && pass == 1 && line < static_cast<int>(widths.size()))
                return std::max((AWidth - widths[line]) / 2, 0);
            return 0;
        };
        int line = 0;
        y = 0;
        int x = lineOffset(0);
        int lineStart = x;
        if (drawingPass && Rects)
            Rects->clear();

        const qsizetype n = FText.size();
        qsizetype i = 0;
        while (i < n) {
            const qsizetype ws = i;
            // Words are split on single spaces only. Consecutive spaces make empty words that are
            // not drawn but still advance x by one space.
            while (i < n && FText.at(i) != QLatin1Char(' '))
                ++i;
            const QString word = FText.mid(ws, i - ws);
            // For the text "Read the terms now" and the phrase "the terms", ls = 5 and le = 14, so
            // the words starting at 5 and 9 are links, and the word at 15 is not.
            const bool isLink = ls >= 0 && ls <= ws && ws < le;
            const QFontMetrics& fm = isLink ? link : plain;
            const int ww = fm.horizontalAdvance(word);

            // A word wraps only when its line already holds something, so a word wider than AWidth
            // sits alone on its line and overflows.
            if (x > lineStart && x - lineStart + ww > AWidth) {
                if (pass == 0)
                    widths.push_back(x - lineStart - sw);
                ++line;
                y += lh;
                x = lineOffset(line);
                lineStart = x;
            }
            if (!word.isEmpty() && drawingPass) {
                if (Painter) {
                    Painter->setFont(isLink ? linkFont : plainFont);
                    Painter->setPen(isLink ? kLinkBlue : FontColor());
                    Painter->drawText(QPoint(x, y + fm.ascent()), word);
                }
                if (isLink && Rects)
                    Rects->push_back(QRect(x, y, ww, lh));
            }
            x += ww + sw;
            // At the end of the text this steps i past n, which ends the loop.
            ++i; // past the blank
        }
        if (pass == 0)
            widths.push_back(std::max(x - lineStart - sw, 0));
    }
    // The height is one pitch per line: three lines with a pitch of 16 measure 48, and an empty
    // text still measures one line.
    return y + lh;
}

void TLinkText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    std::vector<QRect> rects;
    DoLayout(&p, width(), &rects);
    // The cells are stored so hit testing, focus rings and the accessible link follow the latest
    // layout.
    FLinkRects = std::move(rects);
    if (hasFocus()) {
        for (const QRect& r : FocusRingRects())
            DrawRoundRect(p, clNone, 255, r.x(), r.y(), r.width(), r.height(), 3, clFocusRing,
                          FocusRingWidth);
    }
}

// One ring per line of the link: around that line's link words, 3 pixels wider on each side,
// kept inside the control.
std::vector<QRect> TLinkText::FocusRingRects() const {
    std::vector<QRect> lines;
    for (const QRect& cell : FLinkRects) {
        // Cells arrive in layout order, so cells on the same row are consecutive and merge into
        // one rectangle per line.
        if (!lines.empty() && lines.back().top() == cell.top())
            lines.back() = lines.back().united(cell);
        else
            lines.push_back(cell);
    }
    for (QRect& r : lines)
        r = r.adjusted(-3, 0, 3, 0).intersected(rect());
    return lines;
}

void TLinkText::mouseMoveEvent(QMouseEvent* event) {
    QWidget::mouseMoveEvent(event);
    const QPoint p = event->position().toPoint();
    // The cursor shows a pointing hand only over a link cell.
    if (IsOverLink(p.x(), p.y()))
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
}

void TLinkText::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    unsetCursor();
}

void TLinkText::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    // Only a left press arms the click, which mouseReleaseEvent then checks.
    if (event->button() == Qt::LeftButton)
        FPressed = true;
}

// A click is a left press and release on the control, as a button click is.
void TLinkText::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    const bool wasPressed = FPressed;
    // The flag is cleared on every left release, so a later release without a new press on the
    // control does not count.
    FPressed = false;
    const QPoint p = event->position().toPoint();
    if (wasPressed && rect().contains(p))
        Click(p);
}

void TLinkText::Click(const QPoint& Pos) {
    QPointer<TLinkText> self(this);
    // OnClick runs first and may destroy the control. The guarded pointer confirms it still exists
    // before the link is followed, and a click off the link fires only OnClick.
    if (OnClick)
        OnClick(this);
    if (self && IsOverLink(Pos.x(), Pos.y()))
        ActivateLink();
}

void TLinkText::ActivateLink() {
    // Mouse, keyboard and the accessible press action all follow the link through this one call.
    if (OnLinkClick)
        OnLinkClick(this);
}

} // namespace kelvo
