// The registration form: the country list, input checks, submit and resend, and the service's
// answer to a registration.
#include "UnitKelvo.h"

#include "KelvoFormat.h"
#include "KelvoOps.h"
#include "KelvoSystem.h"

#include <QLineEdit>
#include <QStringList>

namespace kelvo {

namespace {

// Compares A with the NUL-terminated B, folding only ASCII A to Z, so "de" matches "DE"; both must
// end together, so "DEU" against "DE" stops with i at 2, short of A's 3 characters, and gives
// false.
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

// The flag lets only one country request run at a time; CountriesLoaded clears it whatever the
// outcome.
void TForm1::LoadCountriesAsync() {
    if (FCountriesLoading)
        return;
    FCountriesLoading = true;
    RunCountriesCall(*this);
}

void TForm1::CountriesLoaded(const std::vector<TCountry>& List, bool Ok, const QString& Err) {
    FCountriesLoading = false;
    if (Ok) {
        // A message shown earlier for a failed load is removed once a load succeeds;
        // HideRegMessage also resets the flag.
        if (FLoadErrShown)
            HideRegMessage();
        FCountries = List;
        QStringList& items = FCbCountry->Items();
        items.clear();
        for (const TCountry& country : FCountries)
            items.append(QString::fromStdString(country.Name));
        FCbCountry->update();
        // In German the entry whose Iso is DE is preselected; if no entry matches, the index
        // passed stays -1.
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
    // A failure that arrives after the user has left the registration panel is dropped without a
    // message.
    if (FState != gsRegister)
        return;
    ShowRegMessage(ikError, LangText(txCountriesFailedTitle),
                   LangText(txCountriesFailedBody) + QStringLiteral("\r\n") + Err);
    // Set after ShowRegMessage marks the shown message as a load error, so the next successful
    // load knows to take it away.
    FLoadErrShown = true;
}

// Each opening of the list asks for it again; while a request is already running, this does
// nothing.
void TForm1::CountryBeforeOpen() {
    LoadCountriesAsync();
}

// Gives an empty string when nothing is selected or the index lies outside FCountries, which
// ValidateInput then reports as a missing country.
QString TForm1::SelectedIso() const {
    const int index = FCbCountry->ItemIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= FCountries.size())
        return {};
    return QString::fromStdString(FCountries[static_cast<std::size_t>(index)].Iso);
}

// CheckInput names the first failing field, and only that field's text is set; the result is true
// only when no text was set.
bool TForm1::ValidateInput(QString& Msg) {
    Msg.clear();
    switch (
        CheckInput(FEdFirst->Text(), FEdLast->Text(), FEdEmail->Text(), !SelectedIso().isEmpty())) {
    case ifNone:
        break;
    case ifFirstName:
        Msg = LangText(txFirstNameMissing);
        break;
    case ifLastName:
        Msg = LangText(txLastNameMissing);
        break;
    case ifEmail:
        Msg = LangText(txEmailInvalid);
        break;
    case ifCountry:
        Msg = LangText(txCountryMissing);
        break;
    }
    return Msg.isEmpty();
}

void TForm1::SubmitClick() {
    if (FBusy || FState != gsRegister)
        return;
    // With no country list the form cannot be checked, so a new load starts and the user is told
    // the service was unreachable.
    if (FCountries.empty()) {
        LoadCountriesAsync();
        ShowRegMessage(ikError, LangText(txNoConnectionTitle), LangText(txNoConnectionBody));
        return;
    }
    QString msg;
    if (!ValidateInput(msg)) {
        ShowRegMessage(ikError, LangText(txCheckInputTitle), msg);
        return;
    }
    // The trimmed copies are what RunRegisterCall sends; ResendClick reuses them, so a resend
    // carries the last submitted data, not what the fields hold now.
    FRegFirst = TrimInput(FEdFirst->Text());
    FRegLast = TrimInput(FEdLast->Text());
    FEmail = TrimInput(FEdEmail->Text());
    FRegCountry = SelectedIso();
    FHaveRegData = true;
    HideRegMessage();
    StartRegister(false);
}

void TForm1::ResendClick() {
    if (!FBusy && FHaveRegData)
        StartRegister(true);
}

// Busy stays set until RegisterDone, which blocks submit, resend and polling meanwhile.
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
        // The token and the address the service reports are saved before the waiting panel opens,
        // so PollNow has a token to send.
        FToken = QString::fromStdString(Res.PollToken);
        if (!Res.Email.empty())
            FEmail = QString::fromStdString(Res.Email);
        SavePending(FToken.toStdString(), FEmail.toStdString());
        SetState(gsWaiting);
        // After a resend the waiting box turns into a success note and is measured again; the
        // resend button goes 20 scaled pixels below it and the other link 10 below the button.
        if (AResend || Res.Resent) {
            FBoxWait->SetContent(ikSuccess, LangText(txResentTitle),
                                 LangText(txResentBody).arg(FEmail), LangText(txSpamHint));
            FBoxWait->SetSteps(WaitingSteps(FGerman), 1);
            FBoxWait->resize(FBoxWait->width(), FBoxWait->MeasureHeight(FBoxWait->width()));
            FBtnResend->move(FBtnResend->x(), FBoxWait->y() + FBoxWait->height() + Scale(20));
            FLnkOther->move(FLnkOther->x(), FBtnResend->y() + FBtnResend->height() + Scale(10));
        }
        break;
    }
    case rsExisting:
        // The service already knows this registration, so there is no waiting and the download
        // starts at once.
        RegistrationComplete();
        break;
    case rsAlready:
        if (FState != gsRegister)
            SetState(gsRegister);
        ShowRegMessage(ikInfo, LangText(txAlreadyRegisteredTitle), msg);
        break;
    case rsNetwork:
        if (FState != gsRegister)
            SetState(gsRegister);
        ShowRegMessage(ikError, LangText(txServerUnreachableTitle),
                       LangText(txServerUnreachableBody) + QStringLiteral(" (") + msg +
                           QStringLiteral(")"));
        break;
    // Every other status lands here, and Res.Blocked picks the title.
    default:
        if (FState != gsRegister)
            SetState(gsRegister);
        ShowRegMessage(ikError,
                       Res.Blocked ? LangText(txRegistrationBlockedTitle)
                                   : LangText(txRegistrationImpossibleTitle),
                       msg);
        break;
    }
}

void TForm1::FieldKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift) {
    Q_UNUSED(Sender);
    Q_UNUSED(Shift);
    // Return and keypad Enter both submit the form from any field.
    if (Key == Qt::Key_Return || Key == Qt::Key_Enter) {
        Key = 0;
        SubmitClick();
    }
}

void TForm1::FieldChange(QObject* Sender) {
    Q_UNUSED(Sender);
    // Typing dismisses a shown message, but only on the registration panel and while no request is
    // running.
    if (FMsgReg != nullptr && FState == gsRegister && !FMsgReg->isHidden() && !FBusy)
        HideRegMessage();
}

void TForm1::BackToRegistration() {
    // Dropping the token stops polling, since PollNow needs one.
    ClearPending();
    HideRegMessage();
    SetState(gsRegister);
    // Another address can be typed at once: typing replaces the old one.
    FEdEmail->FocusEdit();
    FEdEmail->Edit()->selectAll();
}

} // namespace kelvo
