#include "KelvoFlatButton.h"

#include "KelvoAccessible.h"
#include "KelvoFonts.h"

#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace kelvo {

namespace {

// The button reads as a push button with a press action to assistive technology.
class TFlatButtonAccessible : public QAccessibleWidget {
  public:
    explicit TFlatButtonAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        names.prepend(pressAction());
        return names;
    }
    void doAction(const QString& name) override {
        if (name == pressAction()) {
            if (widget()->isEnabled()) {
                static_cast<TFlatButton*>(widget())->Click();
            }
            return;
        }
        QAccessibleWidget::doAction(name);
    }
};

} // namespace

QAccessibleInterface* NewFlatButtonAccessible(QObject* Object) {
    return new TFlatButtonAccessible(static_cast<QWidget*>(Object));
}

TFlatButton::TFaceLayout TFlatButton::FaceLayout(int AHeight, bool AShadow) {
    TFaceLayout l;
    l.SH = AShadow ? std::max(AHeight / 7, 4) : 0;
    l.FaceHeight = AHeight - l.SH;
    l.R = std::max(l.FaceHeight * 3 / 10, 6);
    return l;
}

TFlatButton::TFlatButton(QWidget* AOwner) : QWidget(AOwner) {
    InstallAccessibleFactory();
    resize(ControlWidth, ControlHeight);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(DesignFont(BodyPointSize, true));
}

void TFlatButton::SetButtonText(const QString& Value) {
    if (Value == FButtonText) {
        return;
    }
    FButtonText = Value;
    setAccessibleName(Value);
    update();
}

void TFlatButton::Click() {
    if (OnClick) {
        OnClick(this);
    }
}

void TFlatButton::SetHot(bool Value) {
    FHot = Value;
    if (!Value) {
        FDown = false; // a press dragged out of the button shows the normal face
    }
    update();
}

void TFlatButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int W = width();
    const int H = height();
    // With a parent its background already shows around the face.
    if (parentWidget() == nullptr) {
        p.fillRect(rect(), Qt::white);
    }
    const TFaceLayout l = FaceLayout(H, FShadow);
    const TColor face = !isEnabled() ? clFaceDisabled : (FDown || FHot) ? clFaceHot : clFace;

    if (FShadow && isEnabled()) {
        // Four translucent layers, each one pixel smaller, overlap into a glow that is densest
        // in the middle and reaches the bottom edge below the face.
        for (int i = 0; i < 4; ++i) {
            DrawRoundRect(p, clFace, GlowAlpha, i + 3, l.SH / 2 + i + 1, W - 6 - 2 * i,
                          H - l.SH / 2 - 2 * i - 1, l.R, clNone, 0);
        }
    }
    DrawRoundRect(p, face, 255, 0, 0, W, l.FaceHeight, l.R, clNone, 0);

    const QRect faceRect(0, 0, W, l.FaceHeight);
    p.setFont(font());
    p.setPen(ToQColor(clWhite));
    p.drawText(faceRect, Qt::AlignCenter | Qt::TextSingleLine, FButtonText);

    if (hasFocus()) {
        // A solid ring 3 pixels inside the face, following its corners.
        constexpr int inset = 3;
        DrawRoundRect(p, clNone, 255, inset, inset, W - 2 * inset, l.FaceHeight - 2 * inset,
                      std::max(l.R - inset, 0), clFocusRing, FocusRingWidth);
    }
}

void TFlatButton::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (event->button() != Qt::LeftButton) {
        return;
    }
    event->accept();
    FDown = true;
    FClickArmed = true;
    if ((focusPolicy() & Qt::ClickFocus) != 0) {
        setFocus(Qt::MouseFocusReason);
    }
    update();
}

void TFlatButton::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    event->accept();
    const bool click = event->button() == Qt::LeftButton && FClickArmed &&
                       rect().contains(event->position().toPoint());
    if (event->button() == Qt::LeftButton) {
        FClickArmed = false;
    }
    FDown = false;
    update();
    if (click) {
        Click();
    }
}

void TFlatButton::mouseMoveEvent(QMouseEvent* event) {
    QWidget::mouseMoveEvent(event);
    // While a button is held the mouse is grabbed, so leaving and re-entering show up here.
    const bool inside = rect().contains(event->position().toPoint());
    if (inside != FHot) {
        SetHot(inside);
    }
}

void TFlatButton::keyPressEvent(QKeyEvent* event) {
    int key = event->key();
    if (OnKeyDown) {
        OnKeyDown(this, key, event->modifiers());
    }
    if (key == 0) {
        event->accept();
        return;
    }
    if (isEnabled() && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)) {
        event->accept();
        // Holding the key down clicks once, not once per repeat.
        if (!event->isAutoRepeat()) {
            Click();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void TFlatButton::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    SetHot(true);
}

void TFlatButton::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    SetHot(false);
}

void TFlatButton::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void TFlatButton::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void TFlatButton::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        if (!isEnabled()) {
            // A press cannot complete on a disabled button.
            FDown = false;
            FClickArmed = false;
        }
        FHot = underMouse();
        update();
    }
}

} // namespace kelvo
