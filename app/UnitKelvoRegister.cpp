// The registration form: the country list, input checks, submit and resend, and the service's
// answer to a registration.
#include "UnitKelvo.h"

#include "KelvoOps.h"
#include "KelvoSystem.h"

#include <QLineEdit>
#include <QStringList>

namespace kelvo {

namespace {

// Blanks and control characters (codes below 33) at either end go; inner ones stay.
QString Trimmed(const QString& Text) {
    qsizetype first = 0;
    qsizetype last = Text.size();
    while (first < last && Text.at(first).unicode() < 33)
        ++first;
    while (last > first && Text.at(last - 1).unicode() < 33)
        --last;
    return Text.mid(first, last - first);
}

bool SameAsciiCaseless(const std::string& A, const char* B) {
    std::size_t i = 0;
    for (; i < A.size() && B[i] != '\0'; ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(A[i]) != lower(B[i]))
            return false;
    }
    return i == A.size() && B[i] == '\0';
}

} // namespace

void TForm1::LoadCountriesAsync() {
    if (FCountriesLoading)
        return;
    FCountriesLoading = true;
    RunCountriesCall(*this);
}

void TForm1::CountriesLoaded(const std::vector<TCountry>& List, bool Ok, const QString& Err) {
    FCountriesLoading = false;
    if (Ok) {
        if (FLoadErrShown)
            HideRegMessage();
        FCountries = List;
        QStringList& items = FCbCountry->Items();
        items.clear();
        for (const TCountry& country : FCountries)
            items.append(QString::fromStdString(country.Name));
        FCbCountry->update();
        if (FGerman) {
            int index = -1;
            for (std::size_t i = 0; i < FCountries.size(); ++i) {
                if (SameAsciiCaseless(FCountries[i].Iso, "DE")) {
                    index = static_cast<int>(i);
                    break;
                }
            }
            FCbCountry->SetItemIndex(index);
        }
        return;
    }
    if (FState != gsRegister)
        return;
    ShowRegMessage(ikError,
                   LangText(QStringLiteral("Länderliste konnte nicht geladen werden"),
                            QStringLiteral("The country list could not be loaded")),
                   LangText(QStringLiteral("Bitte prüfen Sie Ihre Internetverbindung. Beim Öffnen "
                                           "der Länderauswahl wird es erneut versucht."),
                            QStringLiteral("Please check your internet connection. Opening the "
                                           "country selection tries again.")) +
                       QStringLiteral("\r\n") + Err);
    FLoadErrShown = true;
}

void TForm1::CountryBeforeOpen() {
    LoadCountriesAsync();
}

QString TForm1::SelectedIso() const {
    const int index = FCbCountry->ItemIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= FCountries.size())
        return {};
    return QString::fromStdString(FCountries[static_cast<std::size_t>(index)].Iso);
}

bool TForm1::ValidateInput(QString& Msg) {
    Msg.clear();
    const QString email = Trimmed(FEdEmail->Text());
    const QString first = Trimmed(FEdFirst->Text());
    const QString last = Trimmed(FEdLast->Text());
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    if (first.isEmpty())
        Msg = LangText(QStringLiteral("Bitte geben Sie Ihren Vornamen ein."),
                       QStringLiteral("Please enter your first name."));
    else if (last.isEmpty())
        Msg = LangText(QStringLiteral("Bitte geben Sie Ihren Nachnamen ein."),
                       QStringLiteral("Please enter your last name."));
    else if (at <= 0 || !email.contains(QLatin1Char('.')) || email.contains(QLatin1Char(' ')))
        Msg = LangText(QStringLiteral("Bitte geben Sie eine gültige E-Mail-Adresse ein."),
                       QStringLiteral("Please enter a valid email address."));
    else if (SelectedIso().isEmpty())
        Msg = LangText(QStringLiteral("Bitte wählen Sie Ihr Land aus."),
                       QStringLiteral("Please select your country."));
    return Msg.isEmpty();
}

void TForm1::SubmitClick() {
    if (FBusy || FState != gsRegister)
        return;
    if (FCountries.empty()) {
        LoadCountriesAsync();
        ShowRegMessage(
            ikError, LangText(QStringLiteral("Keine Verbindung"), QStringLiteral("No connection")),
            LangText(QStringLiteral("Die Länderliste konnte nicht geladen werden. Bitte "
                                    "prüfen Sie Ihre Internetverbindung und versuchen "
                                    "Sie es erneut."),
                     QStringLiteral("The country list could not be loaded. Please check "
                                    "your internet connection and try again.")));
        return;
    }
    QString msg;
    if (!ValidateInput(msg)) {
        ShowRegMessage(ikError,
                       LangText(QStringLiteral("Bitte prüfen Sie Ihre Eingaben"),
                                QStringLiteral("Please check your input")),
                       msg);
        return;
    }
    FRegFirst = Trimmed(FEdFirst->Text());
    FRegLast = Trimmed(FEdLast->Text());
    FEmail = Trimmed(FEdEmail->Text());
    FRegCountry = SelectedIso();
    FHaveRegData = true;
    HideRegMessage();
    StartRegister(false);
}

void TForm1::ResendClick() {
    if (!FBusy && FHaveRegData)
        StartRegister(true);
}

void TForm1::StartRegister(bool AResend) {
    SetBusy(true);
    RunRegisterCall(*this, AResend);
}

void TForm1::RegisterDone(const TRegResult& Res, bool AResend) {
    SetBusy(false);
    // The window has moved on to the download: an answer that arrives now is stale and must
    // neither pull it back nor save the registration again.
    if (FState == gsDownload || FState == gsManual)
        return;
    const QString msg = QString::fromStdString(Res.Msg);
    switch (Res.Status) {
    case rsPending: {
        FToken = QString::fromStdString(Res.PollToken);
        if (!Res.Email.empty())
            FEmail = QString::fromStdString(Res.Email);
        SavePending(FToken.toStdString(), FEmail.toStdString());
        SetState(gsWaiting);
        if (AResend || Res.Resent) {
            FBoxWait->SetContent(
                ikSuccess,
                LangText(QStringLiteral("E-Mail erneut gesendet"),
                         QStringLiteral("Email sent again")),
                LangText(QStringLiteral("Die Bestätigungs-E-Mail wurde erneut an ") + FEmail +
                             QStringLiteral(" gesendet."),
                         QStringLiteral("The confirmation email has been sent again to ") + FEmail +
                             QStringLiteral(".")),
                LangText(QStringLiteral("Bitte prüfen Sie auch den Spam-Ordner."),
                         QStringLiteral("Please also check your spam folder.")));
            FBoxWait->SetSteps(
                {LangText(QStringLiteral("Registrierung abgesendet"),
                          QStringLiteral("Registration sent")),
                 LangText(QStringLiteral("Bestätigungslink in der E-Mail anklicken"),
                          QStringLiteral("Click the confirmation link in the email")),
                 LangText(QStringLiteral("Download und Installation starten automatisch"),
                          QStringLiteral("Download and installation start automatically"))},
                1);
            FBoxWait->resize(FBoxWait->width(), FBoxWait->MeasureHeight(FBoxWait->width()));
            FBtnResend->move(FBtnResend->x(), FBoxWait->y() + FBoxWait->height() + Scale(20));
            FLnkOther->move(FLnkOther->x(), FBtnResend->y() + FBtnResend->height() + Scale(10));
        }
        break;
    }
    case rsExisting:
        RegistrationComplete();
        break;
    case rsAlready:
        if (FState != gsRegister)
            SetState(gsRegister);
        ShowRegMessage(
            ikInfo,
            LangText(QStringLiteral("Bereits registriert"), QStringLiteral("Already registered")),
            msg);
        break;
    case rsNetwork:
        if (FState != gsRegister)
            SetState(gsRegister);
        ShowRegMessage(ikError,
                       LangText(QStringLiteral("Keine Verbindung zum Server"),
                                QStringLiteral("Cannot reach the server")),
                       LangText(QStringLiteral("Bitte prüfen Sie Ihre Internetverbindung und "
                                               "versuchen Sie es erneut."),
                                QStringLiteral("Please check your internet connection and try "
                                               "again.")) +
                           QStringLiteral(" (") + msg + QStringLiteral(")"));
        break;
    default:
        if (FState != gsRegister)
            SetState(gsRegister);
        ShowRegMessage(ikError,
                       Res.Blocked
                           ? LangText(QStringLiteral("Registrierung vorübergehend gesperrt"),
                                      QStringLiteral("Registration temporarily blocked"))
                           : LangText(QStringLiteral("Registrierung nicht möglich"),
                                      QStringLiteral("Registration not possible")),
                       msg);
        break;
    }
}

void TForm1::FieldKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift) {
    Q_UNUSED(Sender);
    Q_UNUSED(Shift);
    if (Key == Qt::Key_Return || Key == Qt::Key_Enter) {
        Key = 0;
        SubmitClick();
    }
}

void TForm1::FieldChange(QObject* Sender) {
    Q_UNUSED(Sender);
    if (FMsgReg != nullptr && FState == gsRegister && !FMsgReg->isHidden() && !FBusy)
        HideRegMessage();
}

void TForm1::BackToRegistration() {
    ClearPending();
    HideRegMessage();
    SetState(gsRegister);
    // Another address can be typed at once: typing replaces the old one.
    FEdEmail->FocusEdit();
    FEdEmail->Edit()->selectAll();
}

} // namespace kelvo
