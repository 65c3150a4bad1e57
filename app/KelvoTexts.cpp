// The window's texts. Kept byte for byte as the user reads them: the hyphen in "automatisch -",
// the German quotes around „Weiter“ and the " ..." endings are meant as they are.
#include "KelvoTexts.h"

#include <iterator>

namespace kelvo {

namespace {

// There is one row per TTextId, kept in the enum's order. TextFor reads the row at position Id and
// never looks at a row's Id field. A new key's row must therefore go at the same place as its key
// in the enum, or every later key would get its neighbour's text. A text with %1 or %2 needs the
// same placeholders in both columns, since the window fills them with QString::arg whatever the
// language. The last two rows are page paths rather than shown texts, and they differ by language.
const TTextEntry kTexts[] = {
    {txTitleRegistration, "Registrierung", "Registration"},
    {txFirstName, "Vorname", "First name"},
    {txLastName, "Nachname", "Last name"},
    {txEmail, "E-Mail", "Email"},
    {txCountry, "Land", "Country"},
    {txPrivacyLink, "Datenschutzerklärung", "privacy policy"},
    {txConsent,
     "Mit Abschicken dieses Formulars stimmen Sie der Verarbeitung Ihrer Daten gemäß unserer "
     "Datenschutzerklärung und dem Erhalt unseres wöchentlichen Newsletters zu.",
     "By submitting this form you agree to the processing of your data according to our privacy "
     "policy and to receiving our weekly newsletter."},
    {txSubmit, "Abschicken", "Submit"},
    {txWebRegLink, "Web-Registrierung", "web registration"},
    {txWebRegSentence,
     "Probleme mit der Registrierung? Nutzen Sie alternativ die Web-Registrierung.",
     "Problems registering? Alternatively, use the web registration."},
    {txResend, "E-Mail erneut senden", "Resend email"},
    {txOtherAddress, "Andere E-Mail-Adresse verwenden", "Use a different email address"},
    {txCancel, "Abbrechen", "Cancel"},
    {txContinue, "Weiter", "Continue"},
    {txBackToRegistration, "Zurück zur Registrierung", "Back to registration"},

    {txSubRegister, "Bitte geben Sie Ihre Daten ein.", "Please enter your details."},
    {txSubWaiting, "Bitte bestätigen Sie Ihre E-Mail-Adresse.",
     "Please confirm your email address."},
    {txSubDownload, "Download und Installation", "Download and installation"},
    {txSubManual, "Bitte schließen Sie die Installation ab.", "Please complete the installation."},

    {txBrandHeadline, "Ihre Vollversion ist nur einen Schritt entfernt.",
     "Your full version is just one step away."},
    {txBrandLead,
     "Registrieren Sie sich kostenlos für die Vollversion von Nomvariq. Download und "
     "Installation starten danach automatisch.",
     "Register for free to get the full version of Nomvariq. Download and installation start "
     "automatically afterwards."},
    {txBenefitValidity, "Vollversion mit unbegrenzter Gültigkeit",
     "Full version with unlimited validity"},
    {txBenefitUpdates, "30 Tage kostenlose Updates", "30 days of free updates"},
    {txBenefitSupport, "30 Tage technischer Support", "30 days of technical support"},

    {txCountriesFailedTitle, "Länderliste konnte nicht geladen werden",
     "The country list could not be loaded"},
    {txCountriesFailedBody,
     "Bitte prüfen Sie Ihre Internetverbindung. Beim Öffnen der Länderauswahl wird es erneut "
     "versucht.",
     "Please check your internet connection. Opening the country selection tries again."},
    {txFirstNameMissing, "Bitte geben Sie Ihren Vornamen ein.", "Please enter your first name."},
    {txLastNameMissing, "Bitte geben Sie Ihren Nachnamen ein.", "Please enter your last name."},
    {txEmailInvalid, "Bitte geben Sie eine gültige E-Mail-Adresse ein.",
     "Please enter a valid email address."},
    {txCountryMissing, "Bitte wählen Sie Ihr Land aus.", "Please select your country."},
    {txNoConnectionTitle, "Keine Verbindung", "No connection"},
    {txNoConnectionBody,
     "Die Länderliste konnte nicht geladen werden. Bitte prüfen Sie Ihre Internetverbindung und "
     "versuchen Sie es erneut.",
     "The country list could not be loaded. Please check your internet connection and try "
     "again."},
    {txCheckInputTitle, "Bitte prüfen Sie Ihre Eingaben", "Please check your input"},
    {txAlreadyRegisteredTitle, "Bereits registriert", "Already registered"},
    {txServerUnreachableTitle, "Keine Verbindung zum Server", "Cannot reach the server"},
    {txServerUnreachableBody,
     "Bitte prüfen Sie Ihre Internetverbindung und versuchen Sie es erneut.",
     "Please check your internet connection and try again."},
    {txRegistrationBlockedTitle, "Registrierung vorübergehend gesperrt",
     "Registration temporarily blocked"},
    {txRegistrationImpossibleTitle, "Registrierung nicht möglich", "Registration not possible"},

    {txWaitTitle, "Bitte bestätigen Sie Ihre E-Mail-Adresse", "Please confirm your email address"},
    {txWaitBody,
     "Wir haben eine E-Mail an %1 gesendet. Klicken Sie darin auf den Bestätigungslink. Dieses "
     "Fenster erkennt die Bestätigung automatisch - Sie müssen nichts weiter tun.",
     "We have sent an email to %1. Click the confirmation link in it. This window detects the "
     "confirmation automatically - there is nothing else to do."},
    {txWaitFooter,
     "Keine E-Mail erhalten? Bitte prüfen Sie auch den Spam-Ordner. Die Zustellung kann einige "
     "Minuten dauern.",
     "No email yet? Please also check your spam folder. Delivery can take a few minutes."},
    {txResentTitle, "E-Mail erneut gesendet", "Email sent again"},
    {txResentBody, "Die Bestätigungs-E-Mail wurde erneut an %1 gesendet.",
     "The confirmation email has been sent again to %1."},
    {txSpamHint, "Bitte prüfen Sie auch den Spam-Ordner.", "Please also check your spam folder."},
    {txStepSent, "Registrierung abgesendet", "Registration sent"},
    {txStepClickLink, "Bestätigungslink in der E-Mail anklicken",
     "Click the confirmation link in the email"},
    {txStepAutomatic, "Download und Installation starten automatisch",
     "Download and installation start automatically"},
    {txExpiredTitle, "Registrierung abgelaufen", "Registration expired"},
    {txExpiredBody, "Bitte starten Sie die Registrierung erneut.",
     "Please start the registration again."},

    {txDownloadingTitle, "Vollversion wird heruntergeladen", "Downloading the full version"},
    {txPleaseWait, "Bitte einen Moment Geduld ...", "Please wait a moment ..."},
    {txChecking, "Installationsdatei wird geprüft ...", "Checking the installer ..."},
    {txRetrying, "Verbindung unterbrochen, neuer Versuch (%1 von %2) ...",
     "Connection lost, retrying (%1 of %2) ..."},
    {txCancelling, "Wird abgebrochen ...", "Cancelling ..."},
    {txIncompleteTitle, "Download unvollständig", "Download incomplete"},
    {txIncompleteBody,
     "Die heruntergeladene Datei ist keine gültige Installationsdatei. Bitte versuchen Sie es "
     "erneut.",
     "The downloaded file is not a valid installer. Please try again."},
    {txCancelledTitle, "Download abgebrochen", "Download cancelled"},
    {txCancelledBody, "Sie haben den Download abgebrochen. Mit „Weiter“ starten Sie ihn neu.",
     "You cancelled the download. Press Continue to start it again."},
    {txNoSpaceTitle, "Zu wenig Speicherplatz", "Not enough disk space"},
    {txNoSpaceNeeded, "Nicht genügend freier Speicherplatz: %1 GB benötigt.",
     "Not enough free disk space: %1 GB needed."},
    {txNoSpace, "Nicht genügend freier Speicherplatz.", "Not enough free disk space."},
    {txNoSpaceHint, "Bitte schaffen Sie Platz und versuchen Sie es mit „Weiter“ erneut.",
     "Please free some space and press Continue to try again."},
    {txDownloadFailedTitle, "Download fehlgeschlagen", "Download failed"},
    {txDownloadFailedBody,
     "Die Vollversion konnte nicht heruntergeladen werden. Bitte prüfen Sie Ihre "
     "Internetverbindung und versuchen Sie es mit „Weiter“ erneut.",
     "The full version could not be downloaded. Please check your internet connection and press "
     "Continue to try again."},
    {txStartingTitle, "Installation wird gestartet", "Starting installation"},
    {txStartingBody,
     "Der Installationsassistent wird gestartet. Dieses Fenster schließt sich gleich.",
     "The setup wizard is starting. This window closes in a moment."},
    {txNotTrustedTitle, "Installationsdatei nicht vertrauenswürdig", "Installer not trusted"},
    {txNotTrustedBody,
     "Die Signatur der heruntergeladenen Datei konnte nicht bestätigt werden, daher wurde die "
     "Datei entfernt. Mit „Weiter“ laden Sie sie erneut herunter.",
     "The signature of the downloaded file could not be confirmed, so the file was removed. "
     "Press Continue to download it again."},
    {txLaunchFailedTitle, "Installation konnte nicht gestartet werden",
     "Installation could not be started"},
    {txFileLocatedHere, "Die Datei liegt hier: %1", "The file is located here: %1"},

    {txPrivacyPath, "/de/company/privacypolicy", "/en/company/privacypolicy"},
    {txWebRegPath, "/vollversion/", "/fullversion/"},
};

// txTextCount is the enum's last member, so it equals the number of keys. A key added without a
// row, or a row added without a key, stops the build here. The assertion counts rows only and does
// not compare each row's Id with its position, so the order above has to be kept by hand.
static_assert(std::size(kTexts) == txTextCount, "one row per key");

} // namespace

// The span refers to the static table itself rather than to a copy. It therefore stays valid for
// the whole run and lists the rows in key order, one per key.
std::span<const TTextEntry> AllTexts() {
    return kTexts;
}

// Id must be a key below txTextCount, because the index is not checked. On each call the chosen
// column's bytes are decoded as UTF-8 into a new QString. The umlauts and the German quotes come
// out as written only while the literals reach the program as UTF-8. For example, txSubmit is the
// eighth key, at index 7, and gives "Abschicken" when German is true and "Submit" otherwise.
QString TextFor(TTextId Id, bool German) {
    const TTextEntry& entry = kTexts[Id];
    return QString::fromUtf8(German ? entry.German : entry.English);
}

// The three rows come in the order the waiting panel lists its steps: registration sent,
// confirmation link, automatic start. All three are fetched in the same language, so the list
// never mixes German and English.
QStringList WaitingSteps(bool German) {
    return {TextFor(txStepSent, German), TextFor(txStepClickLink, German),
            TextFor(txStepAutomatic, German)};
}

} // namespace kelvo
