// Text input, country selector and link sentence of the registration window.
#pragma once

#include "KelvoGfx.h"

#include <QColor>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class QLineEdit;
class QListWidget;
class QObject;

namespace kelvo {

// Glyph drawn at the right end of a round field or combo.
enum TIconKind : int { icUser, icMail, icGlobe, icLock };

// Draws the glyph of Kind centred in Rect, sized by the rectangle's smaller side. The user glyph
// erases part of itself in white, so it belongs on a white background. Other kinds draw nothing.
void DrawFieldIcon(QPainter& Canvas, TIconKind Kind, const TRect& Rect, TColor Colour);

// Rounded single-line text input: a frame that turns blue while the inner edit has the focus, a
// separator and an icon at the right end. The field itself never takes the focus; the inner
// edit does, and a click anywhere on the field moves the focus there.
class TRoundField : public QWidget {
    Q_OBJECT
  public:
    // The frame while the edit has the focus (the field's focus ring) and otherwise, and the
    // colour of typed text.
    static constexpr TColor clFrameFocused = 0x0A74C8;
    static constexpr TColor clFrameIdle = 0xDCE4EE;
    static constexpr TColor clText = 0x102A43;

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

// Rounded drop-down selector that looks like a TRoundField with a globe. It opens a plain list
// below itself on its top-level window; entries can also be chosen with the arrow keys and by
// typing their first letter. Asked to open while empty, it fires OnBeforeOpen instead.
class TRoundCombo : public QWidget {
    Q_OBJECT
  public:
    // The placeholder's grey, shown while nothing is selected.
    static constexpr TColor clPlaceholder = 0x8894A0;

    // Milliseconds of a steady clock, wrapping at 2^32.
    using TTickSource = std::function<uint32_t()>;

    explicit TRoundCombo(QWidget* AOwner = nullptr);
    ~TRoundCombo() override;

    // The entries in order. Changing them neither repaints nor adjusts ItemIndex.
    QStringList& Items() { return FItems; }
    const QStringList& Items() const { return FItems; }
    int ItemIndex() const { return FItemIndex; }
    // Out-of-range values select nothing; OnChange fires only when the index changes.
    void SetItemIndex(int Value);
    QString Placeholder() const { return FPlaceholder; }
    void SetPlaceholder(const QString& Value);
    // Replaces the clock that times the pause after closing (tests).
    void SetTickSource(TTickSource Value);

    bool IsOpen() const;
    bool Focused() const { return FFocused; }
    // The drop-down list, created at the first opening; nullptr before.
    QListWidget* List() const;

    TNotifyEvent OnChange;
    TNotifyEvent OnBeforeOpen;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

  private:
    void OpenList();
    void CloseList();
    void PickFromList();
    bool ListMouseUp(QMouseEvent* Event);
    bool ListKeyDown(QKeyEvent* Event);
    void ListExit();
    void TypeAhead(const QString& Typed);
    uint32_t Tick() const;

    QStringList FItems;
    int FItemIndex = -1;
    QString FPlaceholder;
    QPointer<QListWidget> FList;
    bool FFocused = false;
    uint32_t FClosedTick = 0;
    TTickSource FTickSource;
};

// Word-wrapped sentence in which one phrase is a clickable link. It never sizes itself: the
// owner sets its height from MeasureHeight. While it holds a link it is a stop for Tab; then
// Enter and Space follow the link, and a navy ring marks the link while it has the focus.
class TLinkText : public QWidget {
    Q_OBJECT
  public:
    // The link phrase's colour, and the default colour of the other words.
    static constexpr TColor clLink = 0x075AA5;
    static constexpr TColor clText = 0x65758B;

    explicit TLinkText(QWidget* AOwner = nullptr);

    QString Text() const { return FText; }
    void SetText(const QString& Value);
    // The phrase of Text drawn as the link (its first occurrence); empty for none.
    QString LinkText() const { return FLinkText; }
    void SetLinkText(const QString& Value);
    bool Centered() const { return FCentered; }
    void SetCentered(bool Value);
    // Colour of the ordinary words (the widget's WindowText colour).
    QColor FontColor() const;
    void SetFontColor(const QColor& Value);

    // Height the sentence needs at width AWidth; exactly what painting at that width fills.
    int MeasureHeight(int AWidth) const;
    // The point lies in the cell of a link word as last painted.
    bool IsOverLink(int X, int Y) const;
    // Cells of the link words as last painted, in client coordinates.
    const std::vector<QRect>& LinkRects() const { return FLinkRects; }
    // Where the focus ring goes: one rectangle per line of the link, as last painted.
    std::vector<QRect> FocusRingRects() const;

    TNotifyEvent OnClick;
    TNotifyEvent OnLinkClick;

    // Fires OnLinkClick when assigned; used by the accessible link's press action.
    void ActivateLink();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    bool HasLink() const;
    int DoLayout(QPainter* Painter, int AWidth, std::vector<QRect>* Rects) const;
    void Click(const QPoint& Pos);
    void TextChanged();

    QString FText;
    QString FLinkText;
    bool FCentered = false;
    bool FPressed = false;
    std::vector<QRect> FLinkRects;
    QObject* FLinkItem = nullptr; // accessible stand-in for the link
};

} // namespace kelvo
