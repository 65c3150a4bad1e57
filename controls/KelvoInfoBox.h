// The window's message box, painted with the anti-aliased primitives of KelvoGfx. It never
// resizes itself: the window sets its height from MeasureHeight.
#pragma once

#include "KelvoGfx.h"
#include "KelvoTheme.h"

#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

namespace kelvo {

enum TInfoKind { ikSuccess, ikError, ikInfo };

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
    static constexpr TColor clCurrentStep = clOrange;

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
    // The step list from Y at spacing unit P; returns the Y below it.
    int LayoutSteps(QPainter* Canvas, int AWidth, int P, int Y, const QFont& Regular,
                    const QFont& Bold, TLayout* Out) const;
    void ContentChanged();

    TInfoKind FKind = ikSuccess;
    QString FTitle;
    QString FBody;
    QString FFooter;
    QStringList FSteps;
    int FActiveStep = -1;
};

} // namespace kelvo
