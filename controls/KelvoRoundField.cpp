/*
 * Paints the look the round field and the round combo share, and builds the text field as a
 * painted frame around a frameless QLineEdit. The field never holds the focus; the edit does. The
 * field's eventFilter watches the edit to track that focus for the frame colour, to re-place the
 * edit when its font changes and to offer each key to OnKeyDown before the edit sees it.
 */
#include "KelvoRoundField.h"

#include "KelvoFonts.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace kelvo {

namespace {

constexpr TColor kFrameFocused = TRoundField::clFrameFocused;
constexpr TColor kFrameIdle = TRoundField::clFrameIdle; // also the separator
constexpr TColor kIconGrey = 0xC5D0DA;
constexpr TColor kNavy = TRoundField::clText;

} // namespace

void PaintFieldFrame(QPainter& p, int W, int H, bool Blue, TIconKind Icon) {
    p.fillRect(QRect(0, 0, W, H), Qt::white);
    // The corner radius is 3/10 of the height: 13 px for a 46 px field.
    const int r = H * 3 / 10;
    DrawRoundRect(p, clWhite, 255, 0, 0, W, H, r, Blue ? kFrameFocused : kFrameIdle,
                  Blue ? FocusRingWidth : 1.2f);
    // A plain 1-pixel line; its end row is not drawn.
    const int x = W - H;
    const int y0 = H * 22 / 100;
    const int y1 = H * 78 / 100;
    if (y1 > y0)
        p.fillRect(QRect(x, y0, 1, y1 - y0), ToQColor(kFrameIdle));
    DrawFieldIcon(p, Icon, TRect{x, 0, W, H}, kIconGrey);
}

TRoundField::TRoundField(QWidget* AOwner) : QWidget(AOwner) {
    resize(ControlWidth, ControlHeight);
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The field itself takes no focus; a click forwards it to the edit through FocusEdit.
    setFocusPolicy(Qt::NoFocus);
    setFont(OwnFont(BodyPointSize));

    FEdit = new QLineEdit(this);
    FEdit->setFrame(false);
    FEdit->setFont(OwnFont(EntryPointSize));
    QPalette pal = FEdit->palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::Text, ToQColor(kNavy));
    FEdit->setPalette(pal);
    // Autofill paints the edit's white Window colour under it, matching the frame's white ground.
    FEdit->setAutoFillBackground(true);
    FEdit->installEventFilter(this);
    // textChanged fires for SetText as well, so OnChange also sees programmatic changes.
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
    const int h = height();
    const int r = h * 3 / 10;
    // At 220 x 46: r is 13 and the width 157, so the edit ends 4 px before the separator at 174;
    // narrow fields keep at least 10 px.
    const int w = std::max(width() - h - r - 4, 10);
    const int eh = FEdit->sizeHint().height();
    FEdit->setGeometry(r, (h - eh) / 2, w, eh);
}

void TRoundField::FocusEdit() {
    // Only an enabled, shown and focusable edit is given the focus.
    if (FEdit->isEnabled() && FEdit->isVisibleTo(window()) && FEdit->focusPolicy() != Qt::NoFocus)
        FEdit->setFocus(Qt::MouseFocusReason);
}

void TRoundField::paintEvent(QPaintEvent*) {
    QPainter p(this);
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
        if (OnKeyDown) {
            auto* ke = static_cast<QKeyEvent*>(Event);
            int key = ke->key();
            OnKeyDown(this, key, ke->modifiers());
            // A handler that sets the key to 0 swallows the press; any other value leaves the
            // event to the edit unchanged.
            if (key == 0)
                return true; // consumed: the edit never sees it
        }
        break;
    default:
        break;
    }
    // Returning false lets the edit process the event normally.
    return false;
}

} // namespace kelvo
