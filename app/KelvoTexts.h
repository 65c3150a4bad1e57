#pragma once

// Every text the window shows, in German and English, in one table. The window asks for a text
// by its key (TForm1::LangText(txSubmit)); a text that carries a value has a %1 (%2 ...) where
// the value goes, filled in with QString::arg.

#include <QString>
#include <QStringList>

#include <span>

namespace kelvo {

enum TTextId {
    // Static texts of the form and its panels.
    txTitleRegistration,
    txFirstName,
    txLastName,
    txEmail,
    txCountry,
    txPrivacyLink,
    txConsent,
    txSubmit,
    txWebRegLink,
    txWebRegSentence,
    txResend,
    txOtherAddress,
    txCancel,
    txContinue,
    txBackToRegistration,
    // The line under the title, one per state.
    txSubRegister,
    txSubWaiting,
    txSubDownload,
    txSubManual,
    // The brand panel.
    txBrandHeadline,
    txBrandLead,
    txBenefitValidity,
    txBenefitUpdates,
    txBenefitSupport,
    // Registration form: country list, input checks, the service's answers.
    txCountriesFailedTitle,
    txCountriesFailedBody,
    txFirstNameMissing,
    txLastNameMissing,
    txEmailInvalid,
    txCountryMissing,
    txNoConnectionTitle,
    txNoConnectionBody,
    txCheckInputTitle,
    txAlreadyRegisteredTitle,
    txServerUnreachableTitle,
    txServerUnreachableBody,
    txRegistrationBlockedTitle,
    txRegistrationImpossibleTitle,
    // Waiting for the confirmation.
    txWaitTitle,
    txWaitBody,
    txWaitFooter,
    txResentTitle,
    txResentBody,
    txSpamHint,
    txStepSent,
    txStepClickLink,
    txStepAutomatic,
    txExpiredTitle,
    txExpiredBody,
    // Download, check and start of the installer.
    txDownloadingTitle,
    txPleaseWait,
    txChecking,
    txRetrying,
    txCancelling,
    txIncompleteTitle,
    txIncompleteBody,
    txCancelledTitle,
    txCancelledBody,
    txNoSpaceTitle,
    txNoSpaceNeeded,
    txNoSpace,
    txNoSpaceHint,
    txDownloadFailedTitle,
    txDownloadFailedBody,
    txStartingTitle,
    txStartingBody,
    txNotTrustedTitle,
    txNotTrustedBody,
    txLaunchFailedTitle,
    txFileLocatedHere,
    // The paths of the maker's pages on its site of the window's language.
    txPrivacyPath,
    txWebRegPath,
    txTextCount
};

// One row of the table: UTF-8 texts.
struct TTextEntry {
    TTextId Id;
    const char* German;
    const char* English;
};

// The whole table, one row per key in key order.
std::span<const TTextEntry> AllTexts();

// The text of Id in German or English.
QString TextFor(TTextId Id, bool German);

// The three steps of the waiting panel, in order.
QStringList WaitingSteps(bool German);

} // namespace kelvo
