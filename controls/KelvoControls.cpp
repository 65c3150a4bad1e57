/*
 * Paints and drives two custom widgets, a flat push button and a message box, and gives them and
 * link-marked labels their screen-reader interfaces. The button tracks hover, press and an
 * armed-click flag across mouse, key and enable events. A click fires only on a left release
 * inside the button after a left press on it, or on a non-repeated Space, Return or Enter, and
 * every path ends in Click, which calls OnClick. The box holds a title, body, numbered steps with
 * an active index and a footer, and every setter rebuilds its accessible name and description and
 * repaints. One layout routine serves measuring, marker positions and painting.
 */
#include "KelvoControls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <mutex>

namespace kelvo {

namespace {

// Dynamic property set to true by MarkAsLink. The factory checks it before class names, so a
// marked widget reads as a link whatever its class.
constexpr const char* kLinkLabelProperty = "kelvoLink";

// The button reads as a push button with a press action to assistive technology; the box as
// static text whose description is its whole message.
class TFlatButtonAccessible : public QAccessibleWidget {
  public:
    explicit TFlatButtonAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}

    // Press is put ahead of whatever actions the base class lists.
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        names.prepend(pressAction());
        return names;
    }
    // Press on a disabled button is swallowed without clicking; any other action name goes to the
    // base class.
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

// The box reads as a label named by its title; its text is the whole message (title, body,
// numbered steps, footer), so a screen reader can read it in one go.
class TInfoBoxAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit TInfoBoxAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}

    // Hands out this object as the text interface so a reader can query the whole message; other
    // interface types come from the base class.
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
    // Offsets are clamped to the message, and a negative end means the end. With a 10-character
    // message, text(-3, 50) returns all 10 characters, and text(4, 2) returns empty because the
    // end is raised to the start.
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
    // The whole message is reported as one run with no attributes.
    QString attributes(int, int* startOffset, int* endOffset) const override {
        *startOffset = 0;
        *endOffset = characterCount();
        return QString();
    }

  private:
    // The message is the accessible description built by ContentChanged, so offsets count over the
    // joined title, body, steps and footer.
    QString Whole() const { return widget()->accessibleDescription(); }
};

// A one-line text link made from a label (a widget with the property kelvoLink set): a link
// named by its text whose press action is what Enter does on it.
class TLinkLabelAccessible : public QAccessibleWidget {
  public:
    explicit TLinkLabelAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Link) {}

    // With no accessible name set, the name falls back to the widget's text property, so a label
    // is read by what it shows.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            return widget()->property("text").toString();
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.linked = true;
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    // Press sends a synthetic Return key press to the widget, so the link does what its own key
    // handling does; nothing happens while it is disabled.
    void doAction(const QString& name) override {
        if (name == pressAction() && widget()->isEnabled()) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QCoreApplication::sendEvent(widget(), &press);
        }
    }
};

// Non-widgets get nullptr. The link property is checked before class names, and class names
// include the namespace.
QAccessibleInterface* ControlsAccessibleFactory(const QString& className, QObject* object) {
    if (object == nullptr || !object->isWidgetType()) {
        return nullptr;
    }
    auto* widget = static_cast<QWidget*>(object);
    if (object->property(kLinkLabelProperty).toBool()) {
        return new TLinkLabelAccessible(widget);
    }
    if (className == QLatin1String("kelvo::TFlatButton")) {
        return new TFlatButtonAccessible(widget);
    }
    if (className == QLatin1String("kelvo::TInfoBox")) {
        return new TInfoBoxAccessible(widget);
    }
    return nullptr;
}

// call_once makes repeated or concurrent calls install the factory a single time.
void InstallAccessibleFactory() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(ControlsAccessibleFactory); });
}

} // namespace

// Installs the factory before setting the property, so the property is seen once Qt asks for the
// label's interface.
void MarkAsLink(QWidget* ALabel) {
    InstallAccessibleFactory();
    ALabel->setProperty(kLinkLabelProperty, true);
}

namespace {

QFont DesignFont(int points, bool bold) {
    QFont f(FontFamily(QStringLiteral("Segoe UI")));
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

// Shared by measure and draw in DoLayout, so a measured height matches the wrapped text that is
// painted.
constexpr int kTextFlags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;

} // namespace

// ---- TFlatButton -------------------------------------------------------------------------------

TFlatButton::TFaceLayout TFlatButton::FaceLayout(int AHeight, bool AShadow) {
    // For a height of 46 with shadow: SH = max(6, 4) = 6, the face is 40, and the radius is
    // max(12, 6) = 12. Without shadow the face fills the whole height.
    TFaceLayout l;
    l.SH = AShadow ? std::max(AHeight / 7, 4) : 0;
    l.FaceHeight = AHeight - l.SH;
    l.R = std::max(l.FaceHeight * 3 / 10, 6);
    return l;
}

// Strong focus lets Tab and clicks give it focus, which the key activation in keyPressEvent needs.
TFlatButton::TFlatButton(QWidget* AOwner) : QWidget(AOwner) {
    InstallAccessibleFactory();
    resize(220, 46);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(DesignFont(10, true));
}

// Equal text returns early and avoids a repaint; the accessible name follows the caption.
void TFlatButton::SetButtonText(const QString& Value) {
    if (Value == FButtonText) {
        return;
    }
    FButtonText = Value;
    setAccessibleName(Value);
    update();
}

// Every activation path ends here; with no OnClick set, a click does nothing.
void TFlatButton::Click() {
    if (OnClick) {
        OnClick(this);
    }
}

// FClickArmed is left alone here, so the release test in mouseReleaseEvent decides whether a click
// happens.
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
    // Disabled wins over pressed or hot, and pressed and hot share one colour.
    const TColor face = !isEnabled() ? clFaceDisabled : (FDown || FHot) ? clFaceHot : clFace;

    if (FShadow && isEnabled()) {
        // Four translucent layers, each one pixel smaller, overlap into a glow that is densest
        // in the middle and reaches the bottom edge below the face.
        for (int i = 0; i < 4; ++i) {
            // Layer i spans x from i+3 to W-3-i and y from SH/2+i+1 down to H-i, so layer 0
            // reaches the bottom edge. With H=46 and SH=6, layer 0 covers y 4 to 46 and layer 3
            // covers y 7 to 43.
            DrawRoundRect(p, clFace, GlowAlpha, i + 3, l.SH / 2 + i + 1, W - 6 - 2 * i,
                          H - l.SH / 2 - 2 * i - 1, l.R, clNone, 0);
        }
    }
    // The face covers the top FaceHeight pixels, and the SH-pixel band below it shows only the
    // glow.
    DrawRoundRect(p, face, 255, 0, 0, W, l.FaceHeight, l.R, clNone, 0);

    const QRect faceRect(0, 0, W, l.FaceHeight);
    p.setFont(font());
    p.setPen(ToQColor(clWhite));
    // Text is centred on the face alone, not on the height including the shadow band.
    p.drawText(faceRect, Qt::AlignCenter | Qt::TextSingleLine, FButtonText);

    if (hasFocus()) {
        // A solid ring 3 pixels inside the face, following its corners.
        constexpr int inset = 3;
        // The radius shrinks by the inset, not below 0, so the ring stays parallel to the face's
        // corners.
        DrawRoundRect(p, clNone, 255, inset, inset, W - 2 * inset, l.FaceHeight - 2 * inset,
                      std::max(l.R - inset, 0), clFocusRing, FocusRingWidth);
    }
}

void TFlatButton::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    // Only the left button presses and arms a click; the base handler has already run for every
    // button.
    if (event->button() != Qt::LeftButton) {
        return;
    }
    event->accept();
    FDown = true;
    FClickArmed = true;
    // Takes focus only if the policy allows focus by click, so a button with NoFocus stays
    // unfocused.
    if ((focusPolicy() & Qt::ClickFocus) != 0) {
        setFocus(Qt::MouseFocusReason);
    }
    update();
}

void TFlatButton::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    event->accept();
    // A click needs a left release inside the widget after a left press armed it; releasing
    // outside cancels it. The state is reset and repainted before Click, so the face is normal
    // whatever the handler does.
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
    // SetHot is called only on a change, so moves within the button do not repaint.
    if (inside != FHot) {
        SetHot(inside);
    }
}

void TFlatButton::keyPressEvent(QKeyEvent* event) {
    int key = event->key();
    if (OnKeyDown) {
        OnKeyDown(this, key, event->modifiers());
    }
    // A key of 0 after OnKeyDown is accepted and handled no further.
    if (key == 0) {
        event->accept();
        return;
    }
    // Space, Return and Enter activate only while the button is enabled; other keys go to
    // QWidget's handler.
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
    // Repaints to show or hide the focus ring drawn in paintEvent.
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
        // Hover is re-read from the pointer rather than kept from before the change.
        FHot = underMouse();
        update();
    }
}

// ---- TInfoBox ----------------------------------------------------------------------------------

TInfoBox::TInfoColors TInfoBox::ColorsOf(TInfoKind AKind) {
    // Any kind other than error or info gets the success colours.
    switch (AKind) {
    case ikError:
        return {0xFFEBEE, 0xB71C1C, 0xB71C1C};
    case ikInfo:
        return {0xEAF2FB, 0x075AA5, 0x102A43};
    case ikSuccess:
    default:
        return {0xE8F5E9, 0x1B5E20, 0x1B5E20};
    }
}

TInfoBox::TInfoBox(QWidget* AOwner) : QWidget(AOwner) {
    InstallAccessibleFactory();
    resize(460, 80);
    // NoFocus keeps the box out of the tab order; readers learn of it through its name and
    // description changes.
    setFocusPolicy(Qt::NoFocus);
    setFont(DesignFont(10, false));
}

// Present parts are joined by newlines and empty ones left out, with steps numbered from 1. A
// title, one step "Download" and a footer give "title\n1. Download\nfooter".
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

// Steps before AActive get a tick and later ones an outline. With -1 every step is outlined; with
// a value past the end every step is ticked.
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

// Measures without drawing or recording, through the same steps that paint.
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
    // The border is 2 pixels with corner radius 10 over the whole widget; the content is then laid
    // out at the widget's current width.
    DrawRoundRect(p, c.Back, 255, 0, 0, width(), height(), 10, c.Border, 2);
    DoLayout(&p, width(), nullptr);
}

// Lays the content out at width AWidth and returns the height it needs. With a canvas it also
// draws; measuring and drawing share every step, so they always agree.
int TInfoBox::DoLayout(QPainter* Canvas, int AWidth, TLayout* Out) const {
    const TInfoColors c = ColorsOf(FKind);
    const QColor textColour = ToQColor(c.Text);
    const QColor white = ToQColor(clWhite);

    QFont regular = font();
    regular.setBold(false);
    regular.setItalic(false);
    regular.setUnderline(false);
    regular.setStrikeOut(false);
    QFont bold = regular;
    bold.setBold(true);
    QFont footer = regular;
    // The footer is one point smaller than the widget's font but never below 7 points.
    if (font().pointSizeF() > 0) {
        footer.setPointSizeF(std::max(font().pointSizeF() - 1, 7.0));
    } else {
        // A font sized in pixels (as the window sets it): step down one point at the design's ppi.
        const int ppi = ScalePpi();
        const int points = std::max(MulDiv(font().pixelSize(), 72, ppi) - 1, 7);
        footer.setPixelSize(MulDiv(points, ppi, 72));
    }

    // Wrapped text height between left and right; never narrower than 10 pixels.
    auto textRect = [&](int left, int top, int right) {
        return QRect(left, top, std::max(right, left + 10) - left, 4000);
    };
    // The bounding rectangle's height is the wrapped height of the text at the given width.
    auto measure = [&](const QFont& f, const QString& text, int left, int right) {
        QRect r = textRect(left, 0, right);
        r.setHeight(0);
        return QFontMetrics(f, this).boundingRect(r, kTextFlags, text).height();
    };
    auto draw = [&](const QFont& f, const QColor& colour, const QString& text, int left, int top,
                    int right) {
        Canvas->setFont(f);
        Canvas->setPen(colour);
        Canvas->drawText(textRect(left, top, right), kTextFlags, text);
    };

    // P, the line height of the widget's font, is the padding on every side and the unit of the
    // gaps: a third between blocks, and an extra quarter before the steps and before the footer.
    const int P = QFontMetrics(font(), this).height();
    int Y = P;
    if (Out != nullptr) {
        Out->P = P;
    }

    if (!FTitle.isEmpty()) {
        const int h = measure(bold, FTitle, P, AWidth - P);
        if (Canvas != nullptr) {
            draw(bold, textColour, FTitle, P, Y, AWidth - P);
        }
        Y += P / 3 + h;
    }
    if (!FBody.isEmpty()) {
        const int h = measure(regular, FBody, P, AWidth - P);
        if (Canvas != nullptr) {
            draw(regular, textColour, FBody, P, Y, AWidth - P);
        }
        Y += P / 3 + h;
    }
    if (!FSteps.isEmpty()) {
        Y += P / 4;
        // Markers are D = P+4 square, and step text starts at TL, past the padding, the marker and
        // half a line. The tick and outline width is D/9, at least 2. With P=17: D=21, TL=46,
        // LW=2.
        const int D = P + 4;
        const int TL = P + D + P / 2;
        const int LW = std::max(D / 9, 2);
        if (Out != nullptr) {
            Out->D = D;
        }
        for (int i = 0; i < FSteps.size(); ++i) {
            const QFont& f = i == FActiveStep ? bold : regular;
            const int h = measure(f, FSteps[i], TL, AWidth - P);
            // A row is as tall as its marker or its wrapped text, whichever is larger, and both
            // are centred vertically in it.
            const int RH = std::max(D, h);
            const QRect marker(P, Y + (RH - D) / 2, D, D);
            if (Out != nullptr) {
                Out->Markers.push_back(marker);
            }
            if (Canvas != nullptr) {
                const float X = marker.x(), MY = marker.y();
                QColor numberColour = textColour;
                bool number = true;
                // Earlier steps are done: a filled circle with a tick and no number. The active
                // step is filled in the current-step colour with a white number, and later steps
                // are outlined with their number.
                if (i < FActiveStep) {
                    DrawOval(*Canvas, c.Text, 255, X, MY, D, D, clNone, 0);
                    DrawPolyline(*Canvas,
                                 {QPointF(X + 0.28 * D, MY + 0.52 * D),
                                  QPointF(X + 0.44 * D, MY + 0.68 * D),
                                  QPointF(X + 0.74 * D, MY + 0.34 * D)},
                                 clWhite, LW);
                    number = false;
                } else if (i == FActiveStep) {
                    DrawOval(*Canvas, clCurrentStep, 255, X, MY, D, D, clNone, 0);
                    numberColour = white;
                } else {
                    DrawOval(*Canvas, clWhite, 255, X, MY, D, D, c.Text, LW);
                }
                if (number) {
                    Canvas->setFont(bold);
                    Canvas->setPen(numberColour);
                    Canvas->drawText(marker, Qt::AlignCenter | Qt::TextSingleLine,
                                     QString::number(i + 1));
                }
                draw(f, textColour, FSteps[i], TL, Y + (RH - h) / 2, AWidth - P);
            }
            Y += P / 3 + RH;
        }
    }
    if (!FFooter.isEmpty()) {
        Y += P / 4;
        const int h = measure(footer, FFooter, P, AWidth - P);
        if (Canvas != nullptr) {
            draw(footer, textColour, FFooter, P, Y, AWidth - P);
        }
        Y += h;
    }
    // One more P of bottom padding. With only a one-line title of height h, the result is P + h +
    // P/3 + P.
    return Y + P;
}

} // namespace kelvo
