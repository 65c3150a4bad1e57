// Rounded single-line text input of the registration window, and the frame it shares with the
// round combo.
#pragma once

#include "KelvoFieldIcon.h"
#include "KelvoGfx.h"
#include "KelvoTheme.h"

#include <QString>
#include <QWidget>

class QLineEdit;
class QObject;

namespace kelvo {

// Rounded single-line text input: a frame that turns blue while the inner edit has the focus, a
// separator and an icon at the right end. The field itself never takes the focus; the inner
// edit does, and a click anywhere on the field moves the focus there.
class TRoundField : public QWidget {
    Q_OBJECT
  public:
    // The frame while the edit has the focus (the field's focus ring) and otherwise, and the
    // colour of typed text.
    static constexpr TColor clFrameFocused = 0x0A74C8;
    static constexpr TColor clFrameIdle = clHairline;
    static constexpr TColor clText = clNavy;

    explicit TRoundField(QWidget* AOwner = nullptr);

    // The inner edit; change its font through it, then call PositionEdit.
    QLineEdit* Edit() const { return FEdit; }
    QString Text() const;
    void SetText(const QString& Value);
    // Cue text shown greyed while the edit is empty; also the edit's accessible name.
    QString TextHint() const;
    void SetTextHint(const QString& Value);
    bool ReadOnly() const;
    void SetReadOnly(bool Value);
    TIconKind IconKind() const { return FIcon; }
    void SetIconKind(TIconKind Value);
    bool Focused() const { return FFocused; }

    // Places the edit inside the frame: from the corner radius to 4 px before the separator,
    // centred vertically, at the height its font asks for.
    void PositionEdit();
    void FocusEdit();

    // Sender is the field. Key is the Qt key code; a handler that sets it to 0 consumes the key.
    TNotifyEvent OnChange;
    TKeyEvent OnKeyDown;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

  private:
    QLineEdit* FEdit = nullptr;
    TIconKind FIcon = icUser;
    bool FFocused = false;
};

// Paints the round-field look over a W x H control: white ground, the rounded frame (blue and
// thicker when Blue), the separator and the Icon at the right end.
void PaintFieldFrame(QPainter& p, int W, int H, bool Blue, TIconKind Icon);

} // namespace kelvo
