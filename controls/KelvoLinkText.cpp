#include "KelvoLinkText.h"

#include "KelvoAccessible.h"
#include "KelvoFonts.h"

#include <QAccessibleActionInterface>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>

namespace kelvo {

namespace {

const QColor kLinkBlue = ToQColor(TLinkText::clLink);
const QColor kSlate = ToQColor(TLinkText::clText);

// The link of a TLinkText has no widget of its own; this object stands for it so that a screen
// reader sees a pressable link inside the sentence.
class TLinkItem : public QObject {
  public:
    explicit TLinkItem(TLinkText* Owner) : QObject(Owner), FOwner(Owner) {}
    TLinkText* Owner() const { return FOwner; }

  private:
    TLinkText* FOwner;
};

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
        s.invisible = !FItem->Owner()->isVisible() || FItem->Owner()->LinkRects().empty();
        return s;
    }
    QRect rect() const override {
        QRect r;
        for (const QRect& cell : FItem->Owner()->LinkRects())
            r = r.united(cell);
        if (r.isNull())
            return r;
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
        return QAccessible::queryAccessibleInterface(
            FText->findChild<QObject*>(QStringLiteral("kelvo_link"), Qt::FindDirectChildrenOnly));
    }
    int indexOfChild(const QAccessibleInterface* c) const override {
        return c && c == child(0) ? 0 : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint p = FText->mapFromGlobal(QPoint(x, y));
        return FText->IsOverLink(p.x(), p.y()) ? child(0) : nullptr;
    }
    // The keyboard focus of the sentence is the focus of its link.
    QAccessibleInterface* focusChild() const override {
        return FText->hasFocus() ? child(0) : nullptr;
    }

  private:
    bool HasLink() const {
        return !FText->LinkText().isEmpty() && FText->Text().contains(FText->LinkText());
    }
    TLinkText* FText;
};

} // namespace

QAccessibleInterface* NewLinkTextAccessible(QObject* Object) {
    return new TLinkTextAccessible(static_cast<TLinkText*>(Object));
}

QAccessibleInterface* NewLinkItemAccessible(QObject* Object) {
    if (auto* item = dynamic_cast<TLinkItem*>(Object))
        return new TLinkItemAccessible(item);
    return nullptr;
}

TLinkText::TLinkText(QWidget* AOwner) : QWidget(AOwner) {
    InstallAccessibleFactory();
    resize(300, 40);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    setFont(OwnFont(8));
    SetFontColor(kSlate);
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
    return !FLinkText.isEmpty() && FText.contains(FLinkText);
}

void TLinkText::TextChanged() {
    // A sentence with a link is a stop for Tab, so the link can be followed without a mouse.
    setFocusPolicy(HasLink() ? Qt::TabFocus : Qt::NoFocus);
    update();
    NotifyAccessible(this, QAccessible::NameChanged);
}

void TLinkText::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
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
    return DoLayout(nullptr, AWidth, nullptr);
}

bool TLinkText::IsOverLink(int X, int Y) const {
    return std::any_of(FLinkRects.begin(), FLinkRects.end(), [X, Y](const QRect& r) {
        return r.left() <= X && X < r.left() + r.width() && r.top() <= Y &&
               Y < r.top() + r.height();
    });
}

// Lays the sentence out word by word; draws when Painter is set and collects the link cells when
// Rects is set. Measuring and painting share this code, and always measure against the widget's
// own font metrics, so MeasureHeight(Width) is what painting fills.
int TLinkText::DoLayout(QPainter* Painter, int AWidth, std::vector<QRect>* Rects) const {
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
            while (i < n && FText.at(i) != QLatin1Char(' '))
                ++i;
            const QString word = FText.mid(ws, i - ws);
            const bool isLink = ls >= 0 && ls <= ws && ws < le;
            const QFontMetrics& fm = isLink ? link : plain;
            const int ww = fm.horizontalAdvance(word);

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
            ++i; // past the blank
        }
        if (pass == 0)
            widths.push_back(std::max(x - lineStart - sw, 0));
    }
    return y + lh;
}

void TLinkText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    std::vector<QRect> rects;
    DoLayout(&p, width(), &rects);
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
    if (event->button() == Qt::LeftButton)
        FPressed = true;
}

// A click is a left press and release on the control, as a button click is.
void TLinkText::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    const bool wasPressed = FPressed;
    FPressed = false;
    const QPoint p = event->position().toPoint();
    if (wasPressed && rect().contains(p))
        Click(p);
}

void TLinkText::Click(const QPoint& Pos) {
    QPointer<TLinkText> self(this);
    if (OnClick)
        OnClick(this);
    if (self && IsOverLink(Pos.x(), Pos.y()))
        ActivateLink();
}

void TLinkText::ActivateLink() {
    if (OnLinkClick)
        OnLinkClick(this);
}

} // namespace kelvo
