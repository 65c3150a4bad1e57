// The link sentence of the registration window.
#pragma once

#include "KelvoGfx.h"
#include "KelvoTheme.h"

#include <QColor>
#include <QRect>
#include <QString>
#include <QWidget>

#include <vector>

class QObject;

namespace kelvo {

// Word-wrapped sentence in which one phrase is a clickable link. It never sizes itself: the
// owner sets its height from MeasureHeight. While it holds a link it is a stop for Tab; then
// Enter and Space follow the link, and a navy ring marks the link while it has the focus.
class TLinkText : public QWidget {
    Q_OBJECT
  public:
    // The link phrase's colour, and the default colour of the other words.
    static constexpr TColor clLink = clBrandBlue;
    static constexpr TColor clText = clSlate;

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
