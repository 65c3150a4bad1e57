// The window's push button, painted with the anti-aliased primitives of KelvoGfx. It never
// resizes itself: the window sets its bounds.
#pragma once

#include "KelvoGfx.h"
#include "KelvoTheme.h"

#include <QSize>
#include <QString>
#include <QWidget>

#include <cstdint>

namespace kelvo {

// Orange rounded push button with a white bold caption and a soft glow below the face. Darker
// while the mouse is over it or it is pressed, grey while disabled, with a navy focus ring
// inside the face while it has the keyboard focus. Enter and Space click it.
class TFlatButton : public QWidget {
    Q_OBJECT

  public:
    static constexpr TColor clFace = clOrange;
    static constexpr TColor clFaceHot = 0xDC7900;
    static constexpr TColor clFaceDisabled = 0xC8C8C8;
    static constexpr uint8_t GlowAlpha = 22;

    // Where the face goes in a control of the given height: the glow strip SH below it, the
    // face's height and its corner radius.
    struct TFaceLayout {
        int SH = 0;
        int FaceHeight = 0;
        int R = 0;
    };
    static TFaceLayout FaceLayout(int AHeight, bool AShadow);

    explicit TFlatButton(QWidget* AOwner = nullptr);

    QString ButtonText() const { return FButtonText; }
    // Repaints only when the caption changes; the caption is also the accessible name.
    void SetButtonText(const QString& Value);
    // Whether the glow is drawn and its strip reserved; takes effect at the next repaint.
    bool Shadow() const { return FShadow; }
    void SetShadow(bool Value) { FShadow = Value; }

    bool Hot() const { return FHot; }
    bool Down() const { return FDown; }

    // Fires OnClick.
    void Click();

    TNotifyEvent OnClick;
    // Reaches the handler before the button looks at the key; Key := 0 consumes it.
    TKeyEvent OnKeyDown;

    QSize sizeHint() const override { return QSize(ControlWidth, ControlHeight); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void SetHot(bool Value);

    QString FButtonText;
    bool FHot = false;
    bool FDown = false;
    bool FShadow = true;
    // A left press began on the button; its release inside the button clicks.
    bool FClickArmed = false;
};

} // namespace kelvo
