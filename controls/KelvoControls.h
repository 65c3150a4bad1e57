// The window's push button (TFlatButton) and message box (TInfoBox), both painted with the
// anti-aliased primitives of KelvoGfx. Neither control resizes itself: the window sets the
// button's bounds and the box's height (from MeasureHeight).
#pragma once

#include "KelvoGfx.h"

#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

namespace kelvo {

// Orange rounded push button with a white bold caption and a soft glow below the face. Darker
// while the mouse is over it or it is pressed, grey while disabled, with a navy focus ring
// inside the face while it has the keyboard focus. Enter and Space click it.
class TFlatButton : public QWidget {
    Q_OBJECT

  public:
    static constexpr TColor clFace = 0xFF9800;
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

    QSize sizeHint() const override { return QSize(220, 46); }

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

enum TInfoKind { ikSuccess, ikError, ikInfo };

// Makes a one-line label that acts on Enter read as a link to screen readers: role link, named
// by its text, its press action sends it Enter. Call before the label is first shown.
void MarkAsLink(QWidget* ALabel);

// A message in a coloured rounded box: bold title, body, an optional numbered step list with the
// current step highlighted and finished steps ticked, and a smaller footer, all wrapped to the
// box's width. Takes no focus and no input.
class TInfoBox : public QWidget {
    Q_OBJECT

  public:
    struct TInfoColors {
        TColor Back;
        TColor Border;
        TColor Text;
    };
    static TInfoColors ColorsOf(TInfoKind AKind);
    static constexpr TColor clCurrentStep = 0xFF9800;

    // The geometry of the content at a given width: the spacing unit P (the text height of the
    // box font), the marker diameter D, one marker box per step and the height the content needs.
    struct TLayout {
        int P = 0;
        int D = 0;
        std::vector<QRect> Markers;
        int Height = 0;
    };

    explicit TInfoBox(QWidget* AOwner = nullptr);

    // Each setter repaints but never resizes; the step list is independent of the content.
    void SetContent(TInfoKind AKind, const QString& ATitle, const QString& ABody,
                    const QString& AFooter);
    void SetSteps(const QStringList& AItems, int AActive);
    void ClearSteps();

    TInfoKind Kind() const { return FKind; }
    QString Title() const { return FTitle; }
    QString Body() const { return FBody; }
    QString Footer() const { return FFooter; }
    QStringList Steps() const { return FSteps; }
    int ActiveStep() const { return FActiveStep; }

    // The height the content needs at width AWidth; painting at that height fills it exactly.
    int MeasureHeight(int AWidth) const;
    TLayout Layout(int AWidth) const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int DoLayout(QPainter* Canvas, int AWidth, TLayout* Out) const;
    void ContentChanged();

    TInfoKind FKind = ikSuccess;
    QString FTitle;
    QString FBody;
    QString FFooter;
    QStringList FSteps;
    int FActiveStep = -1;
};

} // namespace kelvo
