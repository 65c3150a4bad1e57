// Text input, country selector and link sentence of the registration window.
#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class QObject;

namespace kelvo {

// Fired with the control (not an inner widget) as sender.
using TNotifyEvent = std::function<void(QObject* Sender)>;

// Word-wrapped sentence in which one phrase is a clickable link. It never sizes itself: the
// owner sets its height from MeasureHeight.
class TLinkText : public QWidget {
    Q_OBJECT
  public:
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

  private:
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
