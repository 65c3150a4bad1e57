// Start-up, shut-down, the state switch and the busy switch of the window.
#include "UnitKelvo.h"

#include "KelvoLogo.h"
#include "KelvoProbe.h"
#include "KelvoSettings.h"
#include "KelvoSystem.h"
#include "KelvoWarmUp.h"

#include <QGuiApplication>

#include <string>

namespace kelvo {

namespace {

constexpr int kPollIntervalMs = 5000;

// Where the keyboard focus goes when a panel appears: the form's first field; on the other
// panels the window itself, so that a stray Enter neither resends the mail, restarts the download
// nor cancels it, while Tab still reaches every control.
void FocusForState(TForm1& F, TGuiState State) {
    if (State == gsRegister)
        F.FEdFirst->FocusEdit();
    else
        F.setFocus(Qt::OtherFocusReason);
}

// The registration service of the maker's German and international sites; the ApiUrl setting
// replaces both for staging, tests and the demo.
QString ApiUrl(const TKelvoSettings& Settings, bool German) {
    const QString custom = QString::fromStdString(Settings.ApiUrl);
    if (!custom.isEmpty())
        return custom;
    return German ? QStringLiteral("https://www.orvanta.de/vollversion/kelvo_api.php")
                  : QStringLiteral("https://www.orvanta.com/fullversion/kelvo_api.php");
}

} // namespace

TForm1::TForm1(QWidget* AParent) : QWidget(AParent) {
    FormCreate();
}

TForm1::~TForm1() {
    FormDestroy();
}

void TForm1::FormCreate() {
    // The window chooses its font families from here on; the font configuration may still be
    // loading on main's warm-up thread, and Qt must not load it a second time beside it.
    EnsureFontConfig();
    InitWindowFrame();
    FLogoPng = LoadLogo();

    FAlive = NewFlag(true);
    FDlCancel = NewFlag(false);
    FPost = std::make_shared<TPostBox>(this);

    FGerman = IsGermanUi();
    FLang = FGerman ? QStringLiteral("de") : QStringLiteral("en");
    const TKelvoSettings settings = KelvoSettings();
    FApiUrl = ApiUrl(settings, FGerman);

    FTimer = new QTimer(this);
    FTimer->setInterval(kPollIntervalMs);
    connect(FTimer, &QTimer::timeout, this, [this] { TimerTick(); });

    BuildControls();
    ApplyTexts();

    FActivateHook = connect(qApp, &QGuiApplication::applicationStateChanged, this,
                            [this](Qt::ApplicationState AState) {
                                if (AState == Qt::ApplicationActive)
                                    AppActivate();
                            });

    SetState(gsRegister);
    LoadCountriesAsync();

    // A registration saved by an earlier run resumes waiting and asks at once.
    std::string token;
    std::string email;
    if (LoadPending(token, email)) {
        FToken = QString::fromStdString(token);
        FEmail = QString::fromStdString(email);
        FEdEmail->SetText(FEmail);
        FHaveRegData = false;
        SetState(gsWaiting);
        PollNow();
    }

    // Benchmarks only, by setting.
    TFirstFrameProbe::Watch(this, settings.ProbeFirstFrame);
    StartStallProbe(*this, settings.ProbeStalls);
}

void TForm1::FormShow() {
    if (FState == gsRegister)
        FEdFirst->FocusEdit();
}

void TForm1::FormClose() {
    FDlCancel->SetValue(true);
    FTimer->stop();
}

void TForm1::FormDestroy() {
    if (FAlive)
        FAlive->SetValue(false);
    if (FDlCancel)
        FDlCancel->SetValue(true);
    // Workers that are still running post nothing more to this window.
    if (FPost)
        FPost->Close();
    disconnect(FActivateHook);
    // A register call in flight still holds the busy cursor; it must not outlive the window.
    if (FBusy) {
        FBusy = false;
        QGuiApplication::restoreOverrideCursor();
    }
}

QString TForm1::LangText(const QString& German, const QString& English) const {
    return FGerman ? German : English;
}

QString TForm1::LangText(TTextId Id) const {
    return TextFor(Id, FGerman);
}

void TForm1::SetState(TGuiState State) {
    FState = State;
    FPanelReg->setVisible(State == gsRegister);
    FPanelWait->setVisible(State == gsWaiting);
    FPanelDl->setVisible(State == gsDownload);
    FPanelManual->setVisible(State == gsManual);
    switch (State) {
    case gsRegister:
        FTimer->stop();
        FLblSub->setText(LangText(txSubRegister));
        LayoutRegPanel();
        break;
    case gsWaiting:
        FLblSub->setText(LangText(txSubWaiting));
        ShowWaitInfo();
        // Setting the interval of a running timer restarts it; entering the state again must
        // not push the next poll back.
        if (FTimer->interval() != kPollIntervalMs)
            FTimer->setInterval(kPollIntervalMs);
        if (!FTimer->isActive())
            FTimer->start();
        break;
    case gsDownload:
        FLblSub->setText(LangText(txSubDownload));
        FTimer->stop();
        break;
    case gsManual:
        FLblSub->setText(LangText(txSubManual));
        FTimer->stop();
        LayoutManualPanel();
        break;
    }
    FocusForState(*this, State);
}

void TForm1::SetBusy(bool Busy) {
    // The cursor is pushed once when the window turns busy and popped once when it stops, so
    // repeated calls never unbalance the application's cursor stack.
    if (Busy != FBusy) {
        if (Busy)
            QGuiApplication::setOverrideCursor(Qt::BusyCursor);
        else
            QGuiApplication::restoreOverrideCursor();
    }
    FBusy = Busy;
    FBtnReg->setEnabled(!Busy);
    FBtnResend->setEnabled(!Busy);
}

} // namespace kelvo
