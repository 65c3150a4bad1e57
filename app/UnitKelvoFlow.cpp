// Start-up, state switch and the flow's entry points. This first version starts the window in
// the registration state without any network work; the background operations, registration,
// polling and download come later.
#include "UnitKelvo.h"

#include "KelvoLogo.h"
#include "KelvoSystem.h"

#include <QByteArray>
#include <QGuiApplication>

namespace kelvo {

TForm1::TForm1(QWidget* AParent) : QWidget(AParent) {
    FormCreate();
}

TForm1::~TForm1() {
    FormDestroy();
}

void TForm1::FormCreate() {
    InitWindowFrame();
    FLogoPng = LoadLogo();
    FAlive = NewFlag(true);
    FDlCancel = NewFlag(false);

    FGerman = IsGermanUi();
    FLang = FGerman ? QStringLiteral("de") : QStringLiteral("en");
    FApiUrl = QString::fromUtf8(qgetenv("BRAVUNO_API_URL"));
    if (FApiUrl.isEmpty())
        FApiUrl = FGerman ? QStringLiteral("https://www.orvanta.de/vollversion/kelvo_api.php")
                          : QStringLiteral("https://www.orvanta.com/fullversion/kelvo_api.php");

    FTimer = new QTimer(this);
    FTimer->setInterval(5000);
    connect(FTimer, &QTimer::timeout, this, [this]() { TimerTick(); });

    BuildControls();
    ApplyTexts();
    SetState(gsRegister);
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
}

QString TForm1::LangText(const QString& German, const QString& English) const {
    return FGerman ? German : English;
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
        FLblSub->setText(LangText(QStringLiteral("Bitte geben Sie Ihre Daten ein."),
                                  QStringLiteral("Please enter your details.")));
        LayoutRegPanel();
        break;
    case gsWaiting:
        FLblSub->setText(LangText(QStringLiteral("Bitte bestätigen Sie Ihre E-Mail-Adresse."),
                                  QStringLiteral("Please confirm your email address.")));
        ShowWaitInfo();
        FTimer->setInterval(5000);
        if (!FTimer->isActive())
            FTimer->start();
        break;
    case gsDownload:
        FLblSub->setText(LangText(QStringLiteral("Download und Installation"),
                                  QStringLiteral("Download and installation")));
        FTimer->stop();
        break;
    case gsManual:
        FLblSub->setText(LangText(QStringLiteral("Bitte schließen Sie die Installation ab."),
                                  QStringLiteral("Please complete the installation.")));
        FTimer->stop();
        LayoutManualPanel();
        break;
    }
}

void TForm1::SetBusy(bool Busy) {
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

// Entry points that the flow fills in.
void TForm1::LoadCountriesAsync() {}
void TForm1::CountriesLoaded(const std::vector<TCountry>&, bool, const QString&) {}
void TForm1::CountryBeforeOpen() {}
QString TForm1::SelectedIso() const {
    return {};
}
bool TForm1::ValidateInput(QString& Msg) {
    Msg.clear();
    return false;
}
void TForm1::SubmitClick() {}
void TForm1::ResendClick() {}
void TForm1::StartRegister(bool) {}
void TForm1::RegisterDone(const TRegResult&, bool) {}
void TForm1::FieldKeyDown(QObject*, int&, Qt::KeyboardModifiers) {}
void TForm1::FieldChange(QObject*) {}
void TForm1::BackToRegistration() {}
void TForm1::PollNow() {}
void TForm1::PollDone(const TRegResult&) {}
void TForm1::TimerTick() {}
void TForm1::AppActivate() {}
void TForm1::RaiseWindow() {}
void TForm1::ClearPending() {}
void TForm1::RegistrationComplete() {}
void TForm1::StartDownload() {}
void TForm1::DownloadProgress(int64_t, int64_t) {}
void TForm1::CancelDownloadClick() {}
void TForm1::DownloadDone(bool, const QString&, const QString&) {}
void TForm1::ManualContinueClick() {}

} // namespace kelvo
