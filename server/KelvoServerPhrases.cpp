/*
 * Holds every sentence the service shows or mails, in German and English, as one table indexed by
 * phrase key, and fills in their {name} placeholders. Two compile-time checks tie the table to the
 * TPhrase keys: there is one row per key, and each row sits at the position equal to its key, so
 * Say can index the array directly instead of searching it. PhraseTable hands out the whole table
 * read-only. Say picks one language's text and substitutes the values the caller passes.
 */
#include "KelvoServerPhrases.h"

#include <iterator>

namespace kelvo {

namespace {

// The confirmation page's sentences are HTML: their values come escaped.
constexpr TPhraseRow kPhrases[] = {
    {phUnknownAction, "Unbekannte Aktion.", "Unknown action."},
    {phFirstNameEmpty, "Bitte geben Sie Ihren Vornamen ein.", "Please enter your first name."},
    {phFirstNameLong, "Der Vorname darf höchstens 100 Zeichen haben.",
     "The first name may have at most 100 characters."},
    {phFirstNameBad, "Der Vorname enthält unzulässige Zeichen.",
     "The first name contains characters that are not allowed."},
    {phLastNameEmpty, "Bitte geben Sie Ihren Nachnamen ein.", "Please enter your last name."},
    {phLastNameLong, "Der Nachname darf höchstens 100 Zeichen haben.",
     "The last name may have at most 100 characters."},
    {phLastNameBad, "Der Nachname enthält unzulässige Zeichen.",
     "The last name contains characters that are not allowed."},
    {phEmailInvalid, "Bitte geben Sie eine gültige E-Mail-Adresse ein.",
     "Please enter a valid email address."},
    {phCountryMissing, "Bitte wählen Sie Ihr Land aus.", "Please select your country."},
    {phUnavailable, "Der Dienst ist vorübergehend nicht verfügbar.",
     "The service is temporarily unavailable."},
    {phMailSubject, "Bitte bestätigen Sie Ihre E-Mail-Adresse für Nomvariq",
     "Please confirm your email address for Nomvariq"},
    {phMailBody,
     "Guten Tag {first} {last},\n\nvielen Dank für Ihre Registrierung für die kostenlose "
     "Vollversion von Nomvariq. Bitte bestätigen Sie Ihre E-Mail-Adresse mit diesem Link:\n\n"
     "{link}\n\nDanach lädt Bravuno den Installer herunter und startet ihn. Wenn Sie sich nicht "
     "registriert haben, können Sie diese E-Mail ignorieren.\n\nIhr Orvanta-Team\n",
     "Hello {first} {last},\n\nthank you for registering for the free full version of Nomvariq. "
     "Please confirm your email address with this link:\n\n{link}\n\nBravuno then downloads the "
     "installer and starts it. If you did not register, you can ignore this email.\n\nYour "
     "Orvanta team\n"},
    {phSent, "Wir haben eine Bestätigungs-E-Mail an {email} gesendet.",
     "We have sent a confirmation email to {email}."},
    {phSentAgain, "Wir haben die Bestätigungs-E-Mail erneut an {email} gesendet.",
     "We have sent the confirmation email to {email} again."},
    {phExisting, "Die E-Mail-Adresse {email} ist bereits bestätigt. Der Download startet.",
     "The email address {email} is already confirmed. The download starts."},
    {phAlready,
     "Die E-Mail-Adresse {email} ist bereits unter einem anderen Namen registriert. Bitte "
     "verwenden Sie eine andere E-Mail-Adresse.",
     "The email address {email} is already registered under another name. Please use a "
     "different email address."},
    {phBlocked, "Zu viele Registrierungsversuche. Bitte versuchen Sie es in {wait} erneut.",
     "Too many registration attempts. Please try again in {wait}."},
    {phMinute, "{n} Minute", "{n} minute"},
    {phMinutes, "{n} Minuten", "{n} minutes"},
    {phPending, "Die Bestätigung von {email} steht noch aus.",
     "The confirmation of {email} is still outstanding."},
    {phConfirmed, "Die E-Mail-Adresse {email} ist bestätigt.",
     "The email address {email} is confirmed."},
    {phExpired, "Die Registrierung ist abgelaufen. Bitte starten Sie die Registrierung erneut.",
     "The registration has expired. Please start the registration again."},
    {phUnknownToken,
     "Diese Registrierung ist nicht bekannt. Bitte starten Sie die Registrierung erneut.",
     "This registration is not known. Please start the registration again."},
    {phConfirmedTitle, "E-Mail-Adresse bestätigt", "Email address confirmed"},
    {phThankYou, "Vielen Dank, {first}!", "Thank you, {first}!"},
    {phNowConfirmed, "Ihre E-Mail-Adresse <strong>{email}</strong> ist jetzt bestätigt.",
     "Your email address <strong>{email}</strong> is now confirmed."},
    {phWasConfirmed, "Ihre E-Mail-Adresse <strong>{email}</strong> war bereits bestätigt.",
     "Your email address <strong>{email}</strong> was already confirmed."},
    {phDownloadStarts,
     "Bravuno lädt Nomvariq jetzt herunter und startet die Installation. Sie können diese "
     "Seite schließen.",
     "Bravuno now downloads Nomvariq and starts the installation. You can close this page."},
    {phLinkExpiredTitle, "Link abgelaufen", "Link expired"},
    {phLinkExpired,
     "Dieser Bestätigungslink ist abgelaufen. Bitte registrieren Sie sich in Bravuno erneut.",
     "This confirmation link has expired. Please register again in Bravuno."},
    {phConfirmLink, "E-Mail-Adresse bestätigen", "Confirm email address"},
};
// Adding a key to TPhrase without a row, or a row without a key, fails the build here.
static_assert(std::size(kPhrases) == phCount, "one row for every phrase");

// Runs only at compile time, through the assert below. A row out of order, e.g. position 3 holding
// key 4, makes it return false and stops the build.
constexpr bool InKeyOrder() {
    for (size_t i = 0; i < std::size(kPhrases); ++i)
        if (kPhrases[i].Key != static_cast<TPhrase>(i))
            return false;
    return true;
}
static_assert(InKeyOrder(), "Say() finds a phrase at the position of its key");

} // namespace

// A view over the static array, valid for the whole run of the program; no copy is made.
std::span<const TPhraseRow> PhraseTable() {
    return kPhrases;
}

// Builds the text in one pass: literal runs are copied, and each "{name}" is replaced by the value
// of that name in Values. For phThankYou in English with {"first", "N"}, "Thank you, " is copied,
// "{first}" becomes "N", then "!" follows. Values are inserted as given and never escaped.
std::string Say(TPhrase Key, bool German, std::initializer_list<TPhraseValue> Values) {
    // Key indexes kPhrases directly; the two asserts above make that position hold the key's own
    // row for every key below phCount.
    const std::string_view text = German ? kPhrases[Key].De : kPhrases[Key].En;
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('{', at);
        // When no '{' is left, or a '{' has no later '}', the rest is copied literally and the
        // loop ends, so a lone '{' stays in the text.
        const size_t close = open == std::string_view::npos ? open : text.find('}', open);
        if (close == std::string_view::npos) {
            out += text.substr(at);
            break;
        }
        out += text.substr(at, open - at);
        // The text between the braces, e.g. "email" from "{email}"; "{}" gives an empty name.
        const std::string_view name = text.substr(open + 1, close - open - 1);
        const TPhraseValue* value = nullptr;
        // Every value is checked without stopping early, so when a name is given twice, the last
        // value wins.
        for (const TPhraseValue& v : Values)
            if (v.first == name)
                value = &v;
        // A placeholder without a matching value is kept as written, braces included, e.g.
        // "{wait}" when no wait value is passed.
        out += value ? value->second : text.substr(open, close - open + 1);
        // Scanning resumes after the '}', so an inserted value is never itself scanned for
        // placeholders.
        at = close + 1;
    }
    return out;
}

} // namespace kelvo
