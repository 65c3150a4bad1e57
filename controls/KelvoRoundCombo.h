// Country selector of the registration window.
#pragma once

#include "KelvoGfx.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>

class QListWidget;
class QObject;

namespace kelvo {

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

} // namespace kelvo
