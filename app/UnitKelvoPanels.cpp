// The state panels' vertical layouts, the registration panel's message box and its two links.
// Only tops and heights change here; x positions and widths stay as BuildControls made them.
#include "UnitKelvo.h"

#include "KelvoOps.h"
#include "KelvoSettings.h"
#include "KelvoSystem.h"

namespace kelvo {

namespace {

void SetTop(QWidget* w, int top) {
    w->move(w->x(), top);
}

void SetHeight(QWidget* w, int height) {
    w->resize(w->width(), height);
}

int Bottom(const QWidget* w) {
    return w->y() + w->height();
}

// The WebUrl setting replaces the maker's site (both languages) for staging and tests.
QString WebBase(bool German) {
    QString base = QString::fromStdString(KelvoSettings().WebUrl);
    if (base.isEmpty())
        base = German ? QStringLiteral("https://www.orvanta.de")
                      : QStringLiteral("https://www.orvanta.com");
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

} // namespace

void TForm1::LayoutRegPanel() {
    // A long message, or a web-registration sentence that wraps (German), would push the bottom
    // of the form past the bottom of the window. The empty band between the two separator lines
    // gives way instead: the lower line and everything below it rise together by the overflow,
    // at most until the lower line lies on the upper one. While everything fits, nothing rises.
    PlaceRegControls(0);
    const int overflow = Bottom(FLnkWeb) - FPanelReg->height();
    if (overflow > 0)
        PlaceRegControls(std::min(overflow, Scale(284) - Scale(196)));
    // Two rules close together read as a drawing fault: the lower one then steps aside.
    FLine2->setVisible(FLine2->y() - FLine1->y() >= Scale(30));
}

void TForm1::PlaceRegControls(int Lift) {
    SetTop(FLine2, Scale(284) - Lift);
    SetTop(FLblPrivacy, Scale(298) - Lift);
    SetHeight(FLblPrivacy, FLblPrivacy->MeasureHeight(FLblPrivacy->width()));
    int y = Scale(440) - Lift;
    // Visible means the box's own flag: the panel itself may be hidden while a message arrives.
    if (!FMsgReg->isHidden()) {
        SetTop(FMsgReg, Bottom(FLblPrivacy) + Scale(10));
        SetHeight(FMsgReg, FMsgReg->MeasureHeight(FMsgReg->width()));
        y = std::max(y, Bottom(FMsgReg) + Scale(8));
    }
    SetTop(FBtnReg, y);
    SetHeight(FLnkWeb, FLnkWeb->MeasureHeight(FLnkWeb->width()));
    SetTop(FLnkWeb, y + FBtnReg->height() + Scale(14));
}

void TForm1::ShowWaitInfo() {
    const QString body = LangText(txWaitBody).arg(FEmail);
    const QString footer = LangText(txWaitFooter);
    const QString title = LangText(txWaitTitle);
    FBoxWait->SetContent(ikInfo, title, body, footer);
    FBoxWait->SetSteps(WaitingSteps(FGerman), 1);
    SetHeight(FBoxWait, FBoxWait->MeasureHeight(FBoxWait->width()));
    int y = Bottom(FBoxWait) + Scale(20);
    FBtnResend->setVisible(FHaveRegData);
    if (FHaveRegData) {
        SetTop(FBtnResend, y);
        y += FBtnResend->height() + Scale(10);
    }
    SetTop(FLnkOther, y);
}

void TForm1::LayoutManualPanel() {
    SetHeight(FBoxManual, FBoxManual->MeasureHeight(FBoxManual->width()));
    const int y = Bottom(FBoxManual) + Scale(18);
    // A free band below the box; each of its distances is scaled by itself.
    SetTop(FBtnManual, y + Scale(24) + Scale(46) + Scale(18));
    SetTop(FLnkBack, Bottom(FBtnManual) + Scale(8));
}

void TForm1::ShowRegMessage(TInfoKind Kind, const QString& Title, const QString& Body) {
    FMsgReg->SetContent(Kind, Title, Body, QString());
    FMsgReg->setVisible(true);
    LayoutRegPanel();
}

void TForm1::HideRegMessage() {
    FLoadErrShown = false;
    if (!FMsgReg->isHidden()) {
        FMsgReg->hide();
        LayoutRegPanel();
    }
}

QString TForm1::PrivacyUrl() const {
    return WebBase(FGerman) + LangText(txPrivacyPath);
}

QString TForm1::WebRegUrl() const {
    return WebBase(FGerman) + LangText(txWebRegPath);
}

void TForm1::PrivacyLinkClick() {
    // The browser shows its own errors; a shell that cannot open the page changes nothing here.
    RunOpenCall(PrivacyUrl());
}

void TForm1::WebRegLinkClick() {
    RunOpenCall(WebRegUrl());
}

} // namespace kelvo
