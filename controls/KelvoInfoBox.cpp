#include "KelvoInfoBox.h"

#include "KelvoAccessible.h"
#include "KelvoFonts.h"

#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace kelvo {

namespace {

// The box reads as a label named by its title; its text is the whole message (title, body,
// numbered steps, footer), so a screen reader can read it in one go.
class TInfoBoxAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit TInfoBoxAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(t);
    }

    // The box shows no caret and no selection.
    void selection(int, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override {
        const QString all = Whole();
        startOffset = std::clamp(startOffset, 0, static_cast<int>(all.size()));
        endOffset = endOffset < 0
                        ? static_cast<int>(all.size())
                        : std::clamp(endOffset, startOffset, static_cast<int>(all.size()));
        return all.mid(startOffset, endOffset - startOffset);
    }
    QString text(QAccessible::Text t) const override { return QAccessibleWidget::text(t); }
    int characterCount() const override { return static_cast<int>(Whole().size()); }
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* startOffset, int* endOffset) const override {
        *startOffset = 0;
        *endOffset = characterCount();
        return QString();
    }

  private:
    QString Whole() const { return widget()->accessibleDescription(); }
};

constexpr int kTextFlags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;

// The box's three faces: regular, bold, and the footer's one point smaller.
struct TBoxFonts {
    QFont Regular;
    QFont Bold;
    QFont Footer;
};

TBoxFonts BoxFonts(const QFont& Base) {
    TBoxFonts fonts;
    QFont& regular = fonts.Regular;
    regular = Base;
    regular.setBold(false);
    regular.setItalic(false);
    regular.setUnderline(false);
    regular.setStrikeOut(false);
    fonts.Bold = regular;
    fonts.Bold.setBold(true);
    fonts.Footer = regular;
    if (Base.pointSizeF() > 0) {
        fonts.Footer.setPointSizeF(std::max(Base.pointSizeF() - 1, 7.0));
    } else {
        // A font sized in pixels (as the window sets it): step down one point at the design's ppi.
        const int ppi = ScalePpi();
        const int points = std::max(MulDiv(Base.pixelSize(), 72, ppi) - 1, 7);
        fonts.Footer.setPixelSize(MulDiv(points, ppi, 72));
    }
    return fonts;
}

// Wrapped text height between left and right; never narrower than 10 pixels.
QRect TextRect(int left, int top, int right) {
    return QRect(left, top, std::max(right, left + 10) - left, 4000);
}

int MeasureText(const QWidget* Device, const QFont& f, const QString& text, int left, int right) {
    QRect r = TextRect(left, 0, right);
    r.setHeight(0);
    return QFontMetrics(f, Device).boundingRect(r, kTextFlags, text).height();
}

void DrawText(QPainter& Canvas, const QFont& f, const QColor& colour, const QString& text, int left,
              int top, int right) {
    Canvas.setFont(f);
    Canvas.setPen(colour);
    Canvas.drawText(TextRect(left, top, right), kTextFlags, text);
}

// The marker of step Index: a tick on a filled disc once finished, the number on an orange disc
// while current, the number in a ring before.
void DrawStepMarker(QPainter& Canvas, const QRect& Marker, int Index, int Active, TColor Text,
                    const QFont& Bold, int LW) {
    const int D = Marker.width();
    const float X = Marker.x(), MY = Marker.y();
    QColor numberColour = ToQColor(Text);
    bool number = true;
    if (Index < Active) {
        DrawOval(Canvas, Text, 255, X, MY, D, D, clNone, 0);
        DrawPolyline(Canvas,
                     {QPointF(X + 0.28 * D, MY + 0.52 * D), QPointF(X + 0.44 * D, MY + 0.68 * D),
                      QPointF(X + 0.74 * D, MY + 0.34 * D)},
                     clWhite, LW);
        number = false;
    } else if (Index == Active) {
        DrawOval(Canvas, TInfoBox::clCurrentStep, 255, X, MY, D, D, clNone, 0);
        numberColour = ToQColor(clWhite);
    } else {
        DrawOval(Canvas, clWhite, 255, X, MY, D, D, Text, LW);
    }
    if (number) {
        Canvas.setFont(Bold);
        Canvas.setPen(numberColour);
        Canvas.drawText(Marker, Qt::AlignCenter | Qt::TextSingleLine, QString::number(Index + 1));
    }
}

} // namespace

QAccessibleInterface* NewInfoBoxAccessible(QObject* Object) {
    return new TInfoBoxAccessible(static_cast<QWidget*>(Object));
}

TInfoBox::TInfoColors TInfoBox::ColorsOf(TInfoKind AKind) {
    switch (AKind) {
    case ikError:
        return {0xFFEBEE, 0xB71C1C, 0xB71C1C};
    case ikInfo:
        return {0xEAF2FB, clBrandBlue, clNavy};
    case ikSuccess:
    default:
        return {0xE8F5E9, 0x1B5E20, 0x1B5E20};
    }
}

TInfoBox::TInfoBox(QWidget* AOwner) : QWidget(AOwner) {
    InstallAccessibleFactory();
    resize(460, 80);
    setFocusPolicy(Qt::NoFocus);
    setFont(DesignFont(BodyPointSize, false));
}

void TInfoBox::ContentChanged() {
    QStringList parts;
    if (!FTitle.isEmpty()) {
        parts << FTitle;
    }
    if (!FBody.isEmpty()) {
        parts << FBody;
    }
    for (int i = 0; i < FSteps.size(); ++i) {
        parts << QStringLiteral("%1. %2").arg(i + 1).arg(FSteps[i]);
    }
    if (!FFooter.isEmpty()) {
        parts << FFooter;
    }
    // Qt announces a changed name or description to screen readers (property-change events), so
    // a message that appears or changes is read out without the focus moving to it.
    setAccessibleName(FTitle);
    setAccessibleDescription(parts.join(QLatin1Char('\n')));
    update();
}

void TInfoBox::SetContent(TInfoKind AKind, const QString& ATitle, const QString& ABody,
                          const QString& AFooter) {
    FKind = AKind;
    FTitle = ATitle;
    FBody = ABody;
    FFooter = AFooter;
    ContentChanged();
}

void TInfoBox::SetSteps(const QStringList& AItems, int AActive) {
    FSteps = AItems;
    FActiveStep = AActive;
    ContentChanged();
}

void TInfoBox::ClearSteps() {
    FSteps.clear();
    FActiveStep = -1;
    ContentChanged();
}

int TInfoBox::MeasureHeight(int AWidth) const {
    return DoLayout(nullptr, AWidth, nullptr);
}

TInfoBox::TLayout TInfoBox::Layout(int AWidth) const {
    TLayout l;
    l.Height = DoLayout(nullptr, AWidth, &l);
    return l;
}

void TInfoBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const TInfoColors c = ColorsOf(FKind);
    DrawRoundRect(p, c.Back, 255, 0, 0, width(), height(), 10, c.Border, 2);
    DoLayout(&p, width(), nullptr);
}

// Lays the content out at width AWidth and returns the height it needs. With a canvas it also
// draws; measuring and drawing share every step, so they always agree.
int TInfoBox::DoLayout(QPainter* Canvas, int AWidth, TLayout* Out) const {
    const QColor textColour = ToQColor(ColorsOf(FKind).Text);
    const TBoxFonts fonts = BoxFonts(font());

    const int P = QFontMetrics(font(), this).height();
    int Y = P;
    if (Out != nullptr) {
        Out->P = P;
    }
    // One wrapped paragraph from P to AWidth - P at the current Y; returns its height.
    auto paragraph = [&](const QFont& f, const QString& text) {
        const int h = MeasureText(this, f, text, P, AWidth - P);
        if (Canvas != nullptr) {
            DrawText(*Canvas, f, textColour, text, P, Y, AWidth - P);
        }
        return h;
    };

    if (!FTitle.isEmpty()) {
        const int h = paragraph(fonts.Bold, FTitle);
        Y += P / 3 + h;
    }
    if (!FBody.isEmpty()) {
        const int h = paragraph(fonts.Regular, FBody);
        Y += P / 3 + h;
    }
    if (!FSteps.isEmpty()) {
        Y = LayoutSteps(Canvas, AWidth, P, Y + P / 4, fonts.Regular, fonts.Bold, Out);
    }
    if (!FFooter.isEmpty()) {
        Y += P / 4;
        Y += paragraph(fonts.Footer, FFooter);
    }
    return Y + P;
}

int TInfoBox::LayoutSteps(QPainter* Canvas, int AWidth, int P, int Y, const QFont& Regular,
                          const QFont& Bold, TLayout* Out) const {
    const TColor text = ColorsOf(FKind).Text;
    const int D = P + 4;
    const int TL = P + D + P / 2;
    const int LW = std::max(D / 9, 2);
    if (Out != nullptr) {
        Out->D = D;
    }
    for (int i = 0; i < FSteps.size(); ++i) {
        const QFont& f = i == FActiveStep ? Bold : Regular;
        const int h = MeasureText(this, f, FSteps[i], TL, AWidth - P);
        const int RH = std::max(D, h);
        const QRect marker(P, Y + (RH - D) / 2, D, D);
        if (Out != nullptr) {
            Out->Markers.push_back(marker);
        }
        if (Canvas != nullptr) {
            DrawStepMarker(*Canvas, marker, i, FActiveStep, text, Bold, LW);
            DrawText(*Canvas, f, ToQColor(text), FSteps[i], TL, Y + (RH - h) / 2, AWidth - P);
        }
        Y += P / 3 + RH;
    }
    return Y;
}

} // namespace kelvo
