// Construction of the window: its own properties, the geometry scale, the control factories,
// every control in creation order (which is also the keyboard's tab order) and the static texts.
#include "UnitKelvo.h"

#include "KelvoTheme.h"

#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QShowEvent>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace kelvo {

namespace {

// Converted once, at static initialisation, from the theme's colour constants.
const QColor kTitleColour = ToQColor(clNavy);
const QColor kSubColour = ToQColor(clSlate);
const QColor kLinkColour = ToQColor(clBrandBlue);
const QColor kLineColour = ToQColor(clHairline);

// autoFillBackground is needed for the Window colour to be painted at all. The separators and
// state panels rely on it for their fill.
void SetBackground(QWidget* w, const QColor& colour) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, colour);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

// Changes only WindowText, the role a QLabel draws its text with, and leaves its background alone.
void SetTextColour(QWidget* w, const QColor& colour) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, colour);
    w->setPalette(pal);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TClickLabel

TClickLabel::TClickLabel(QWidget* AParent) : QLabel(AParent) {
    // Plain text, so a translated string is never read as markup.
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
    // Reachable with Tab after the panel's button, so the links work without a mouse too.
    setFocusPolicy(Qt::TabFocus);
    MarkAsLink(this);
}

// FDown marks a left press that began on this label. A release after a press elsewhere is
// therefore no click.
void TClickLabel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton)
        FDown = true;
    QLabel::mousePressEvent(e);
}

void TClickLabel::mouseReleaseEvent(QMouseEvent* e) {
    // A click needs press and release on the label. Dragging out before releasing cancels it.
    // OnClick runs after the base handler, and an empty OnClick does nothing.
    const bool click = FDown && e->button() == Qt::LeftButton && rect().contains(e->pos());
    if (e->button() == Qt::LeftButton)
        FDown = false;
    QLabel::mouseReleaseEvent(e);
    if (click && OnClick)
        OnClick();
}

void TClickLabel::keyPressEvent(QKeyEvent* e) {
    const int k = e->key();
    // The key is accepted so it goes no further up to the panel or window. Every other key keeps
    // QLabel's handling.
    if ((k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space) && OnClick) {
        e->accept();
        OnClick();
        return;
    }
    QLabel::keyPressEvent(e);
}

void TClickLabel::paintEvent(QPaintEvent* e) {
    QLabel::paintEvent(e);
    if (!hasFocus())
        return;
    // A dotted frame around the text itself, not around the whole (full-width) label.
    QStylePainter p(this);
    QStyleOptionFocusRect opt;
    opt.initFrom(this);
    const QFontMetrics fm(font());
    // The frame is the text's width plus 6, capped at the label's width, and is centred to match
    // the centred text of MakeLinkLabel. For example, width 428 and text 200 give w 206 at x 111.
    const int w = std::min(fm.horizontalAdvance(text()) + 6, width());
    opt.rect = QRect((width() - w) / 2, 0, w, std::min(fm.height() + 2, height()));
    p.drawPrimitive(QStyle::PE_FrameFocusRect, opt);
}

// ---------------------------------------------------------------------------------------------
// The window's own properties

void TForm1::InitWindowFrame() {
    // Fonts must resolve to the substitutes before anything is measured, also in a window that
    // was not started through main (tests, tools).
    InstallFontSubstitutes();

    // Window font, inherited by every child that does not set its own.
    QFont f(FontFamily(DesignFace));
    f.setPixelSize(Scale(13));
    setFont(f);

    // Single border, system menu and minimise only: no maximise, no resizing.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    // FormPaint covers every pixel; Qt paints through a back buffer, so nothing flickers.
    setAttribute(Qt::WA_OpaquePaintEvent);

    // In unscaled units the width splits as 360 for the brand strip, then 42 margin, 428 column
    // and 42 margin: 872 in all. 632 is the full height used by FCardRect.
    setFixedSize(Scale(872), Scale(632));
    FCardRect = TRect{0, 0, width(), height()};
    FLeftW = Scale(360);
}

void TForm1::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Shows that come from outside the application, such as restoring from the taskbar, skip the
    // centring and FormShow.
    if (e->spontaneous())
        return;
    // FCentred makes the centring happen once only, so a later show keeps wherever the user moved
    // the window.
    if (!FCentred) {
        FCentred = true;
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect avail = screen->availableGeometry();
            // The frame is centred, not the client area inside it.
            const QSize outer = frameGeometry().size();
            move(avail.center() - QPoint(outer.width() / 2, outer.height() / 2));
        }
    }
    FormShow();
}

void TForm1::closeEvent(QCloseEvent* e) {
    // Closing is never refused; FormClose only stops the download and the timer.
    FormClose();
    e->accept();
}

void TForm1::paintEvent(QPaintEvent*) {
    QPainter canvas(this);
    FormPaint(canvas);
}

// ---------------------------------------------------------------------------------------------
// Factories

QLabel* TForm1::MakeLabel(QWidget* Parent, const QString& Text, int Left, int Top, int Width,
                          int Height, int FontSize, bool Bold, const QColor& Colour) {
    // Position and size are given in unscaled units relative to the parent. Callers that need
    // other coordinates set the geometry again afterwards.
    auto* l = new QLabel(Parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setGeometry(Scale(Left), Scale(Top), Scale(Width), Scale(Height));
    l->setText(Text);
    // A QLabel does not fill its background: it is drawn straight onto its parent.
    QFont f(FontFamily(DesignFace));
    f.setPixelSize(Scale(FontSize));
    f.setBold(Bold);
    l->setFont(f);
    SetTextColour(l, Colour);
    return l;
}

TRoundField* TForm1::MakeField(QWidget* Parent, TIconKind Icon, int Left, int Top, int Width) {
    auto* fld = new TRoundField(Parent);
    fld->SetIconKind(Icon);
    // The pixel size is set on the inner edit, and PositionEdit comes after setGeometry so the
    // edit is placed within the field's final size.
    QFont f = fld->Edit()->font();
    f.setPixelSize(Scale(15));
    fld->Edit()->setFont(f);
    fld->setGeometry(Scale(Left), Scale(Top), Scale(Width), Scale(ControlHeight));
    fld->PositionEdit();
    // Every field shares these two handlers; Sender tells them which field fired.
    fld->OnKeyDown = [this](QObject* Sender, int& Key, Qt::KeyboardModifiers Shift) {
        FieldKeyDown(Sender, Key, Shift);
    };
    fld->OnChange = [this](QObject* Sender) { FieldChange(Sender); };
    return fld;
}

TClickLabel* TForm1::MakeLinkLabel(QWidget* Parent, int Top, std::function<void()> Handler) {
    auto* l = new TClickLabel(Parent);
    l->setWordWrap(false);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // Spans the full 428 column with its text centred, so its focus frame in paintEvent is centred
    // too.
    l->setGeometry(0, Scale(Top), Scale(428), Scale(22));
    QFont f(FontFamily(DesignFace));
    f.setPixelSize(Scale(12));
    f.setUnderline(true);
    l->setFont(f);
    SetTextColour(l, kLinkColour);
    l->OnClick = std::move(Handler);
    return l;
}

QWidget* TForm1::MakeSeparator(QWidget* Parent, int Top) {
    auto* line = new QWidget(Parent);
    SetBackground(line, kLineColour);
    // At least one pixel thick even if the scale rounds 1 down to 0.
    line->setGeometry(0, Scale(Top), Scale(428), std::max(Scale(1), 1));
    return line;
}

QWidget* TForm1::MakeStatePanel() {
    auto* panel = new QWidget(this);
    SetBackground(panel, Qt::white);
    // All four panels share this rectangle below the header lines: 100 down and 532 tall, reaching
    // the bottom of the 632 window. SetState shows one at a time.
    panel->setGeometry(FCardRect.Left + FLeftW + Scale(42), FCardRect.Top + Scale(100), Scale(428),
                       Scale(532));
    panel->hide();
    return panel;
}

namespace {

// The custom controls keep the face their constructors chose; only the height changes.
void SetFontPixels(QWidget* w, int px) {
    // Starts from the control's current font so only the height changes.
    QFont f = w->font();
    f.setPixelSize(px);
    w->setFont(f);
}

} // namespace

void TForm1::BuildControls() {
    // Same left edge as the state panels, so the header lines align with the panel content.
    const int colLeft = FCardRect.Left + FLeftW + Scale(42);

    // Header lines on the form.
    FLblTitle = MakeLabel(this, QString(), 0, 0, 428, 34, 24, true, kTitleColour);
    // MakeLabel placed it relative to its parent in column units; this moves it into window
    // coordinates under the card's top.
    FLblTitle->setGeometry(colLeft, FCardRect.Top + Scale(32), Scale(428), Scale(34));
    // No wrap, so a long title is cut rather than spilling into the subtitle below.
    FLblTitle->setWordWrap(false);
    FLblSub = MakeLabel(this, QString(), 0, 0, 428, 22, 14, false, kSubColour);
    FLblSub->setGeometry(colLeft, FCardRect.Top + Scale(68), Scale(428), Scale(22));

    // All panels must exist before the Build functions run, since they fill them.
    FPanelReg = MakeStatePanel();
    FPanelWait = MakeStatePanel();
    FPanelDl = MakeStatePanel();
    FPanelManual = MakeStatePanel();

    // In this order, which is also the keyboard's.
    BuildRegisterPanel();
    BuildWaitPanel();
    BuildDownloadPanel();
}

void TForm1::BuildRegisterPanel() {
    // Two fields of 206 with a 16 gap fill the 428 column; rows are 60 apart.
    FEdFirst = MakeField(FPanelReg, icUser, 0, 6, 206);
    FEdLast = MakeField(FPanelReg, icUser, 222, 6, 206);
    FEdEmail = MakeField(FPanelReg, icMail, 0, 66, 428);

    FCbCountry = new TRoundCombo(FPanelReg);
    FCbCountry->setGeometry(0, Scale(126), Scale(428), Scale(ControlHeight));
    SetFontPixels(FCbCountry, Scale(15));
    FCbCountry->OnBeforeOpen = [this](QObject*) { CountryBeforeOpen(); };

    FLine1 = MakeSeparator(FPanelReg, 196);
    FLine2 = MakeSeparator(FPanelReg, 284);

    FLblPrivacy = new TLinkText(FPanelReg);
    FLblPrivacy->setGeometry(0, Scale(298), Scale(428), Scale(48));
    SetFontPixels(FLblPrivacy, Scale(12));
    FLblPrivacy->OnLinkClick = [this](QObject*) { PrivacyLinkClick(); };

    FMsgReg = new TInfoBox(FPanelReg);
    FMsgReg->setGeometry(0, Scale(358), Scale(428), Scale(60));
    SetFontPixels(FMsgReg, Scale(13));
    FMsgReg->hide();

    FBtnReg = new TFlatButton(FPanelReg);
    // Centred in the column: (428-210)/2 = 109 in unscaled units.
    FBtnReg->setGeometry((Scale(428) - Scale(210)) / 2, Scale(440), Scale(210), Scale(58));
    SetFontPixels(FBtnReg, Scale(15));
    FBtnReg->OnClick = [this](QObject*) { SubmitClick(); };

    FLnkWeb = new TLinkText(FPanelReg);
    FLnkWeb->setGeometry(0, Scale(512), Scale(428), Scale(20));
    SetFontPixels(FLnkWeb, Scale(12));
    FLnkWeb->SetCentered(true);
    FLnkWeb->OnLinkClick = [this](QObject*) { WebRegLinkClick(); };
}

void TForm1::BuildWaitPanel() {
    FBoxWait = new TInfoBox(FPanelWait);
    FBoxWait->setGeometry(0, Scale(6), Scale(428), Scale(200));
    SetFontPixels(FBoxWait, Scale(13));

    FBtnResend = new TFlatButton(FPanelWait);
    FBtnResend->setGeometry((Scale(428) - Scale(230)) / 2, Scale(230), Scale(230), Scale(56));
    SetFontPixels(FBtnResend, Scale(14));
    FBtnResend->OnClick = [this](QObject*) { ResendClick(); };

    // Sits at 300, just below the resend button, which ends at 286.
    FLnkOther = MakeLinkLabel(FPanelWait, 300, [this]() { BackToRegistration(); });
}

// The download panel and the manual panel that a failed download leads to.
void TForm1::BuildDownloadPanel() {
    // Starts empty; StartDownload and DownloadDone set its text.
    FLblDlTitle = MakeLabel(FPanelDl, QString(), 0, 30, 428, 30, 20, true, kLinkColour);
    FLblDlTitle->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    FProgress = new QProgressBar(FPanelDl);
    FProgress->setGeometry(Scale(10), Scale(88), Scale(408), Scale(24));
    // A per-mille range, matching PerMille in DownloadProgress and the 1000 set when checking or
    // starting.
    FProgress->setRange(0, 1000);
    FProgress->setValue(0);
    FProgress->setTextVisible(false);

    FLblDlStatus = MakeLabel(FPanelDl, QString(), 0, 126, 428, 50, 13, false, kSubColour);
    FLblDlStatus->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    FLnkCancelDl = MakeLinkLabel(FPanelDl, 190, [this]() { CancelDownloadClick(); });

    // Manual panel.
    FBoxManual = new TInfoBox(FPanelManual);
    FBoxManual->setGeometry(0, Scale(6), Scale(428), Scale(100));
    SetFontPixels(FBoxManual, Scale(13));

    FBtnManual = new TFlatButton(FPanelManual);
    FBtnManual->setGeometry((Scale(428) - Scale(210)) / 2, Scale(220), Scale(210), Scale(58));
    SetFontPixels(FBtnManual, Scale(15));
    FBtnManual->OnClick = [this](QObject*) { ManualContinueClick(); };

    FLnkBack = MakeLinkLabel(FPanelManual, 290, [this]() { BackToRegistration(); });
}

// Needs every control from BuildControls to exist. Texts that change with the state, such as the
// subtitle and the download status, are set elsewhere.
void TForm1::ApplyTexts() {
    setWindowTitle(QStringLiteral("Orvanta Bravuno - ") + QStringLiteral("Nomvariq"));
    FLblTitle->setText(QStringLiteral("Nomvariq \u2013 ") + LangText(txTitleRegistration));
    FEdFirst->SetTextHint(LangText(txFirstName));
    FEdLast->SetTextHint(LangText(txLastName));
    FEdEmail->SetTextHint(LangText(txEmail));
    FCbCountry->SetPlaceholder(LangText(txCountry));
    FLblPrivacy->SetLinkText(LangText(txPrivacyLink));
    FLblPrivacy->SetText(LangText(txConsent));
    FBtnReg->SetButtonText(LangText(txSubmit));
    FLnkWeb->SetLinkText(LangText(txWebRegLink));
    FLnkWeb->SetText(LangText(txWebRegSentence));
    FBtnResend->SetButtonText(LangText(txResend));
    FLnkOther->setText(LangText(txOtherAddress));
    FLnkCancelDl->setText(LangText(txCancel));
    FBtnManual->SetButtonText(LangText(txContinue));
    FLnkBack->setText(LangText(txBackToRegistration));
}

} // namespace kelvo
