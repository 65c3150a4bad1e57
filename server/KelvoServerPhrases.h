// The service's German and English wording, in one table: every reply, page and e-mail that
// speaks the user's language takes its text from here.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo {

enum TPhrase : int {
    phUnknownAction,
    phFirstNameEmpty,
    phFirstNameLong,
    phFirstNameBad,
    phLastNameEmpty,
    phLastNameLong,
    phLastNameBad,
    phEmailInvalid,
    phCountryMissing,
    phUnavailable,
    phMailSubject,
    phMailBody,
    phSent,
    phSentAgain,
    phExisting,
    phAlready,
    phBlocked,
    phMinute,
    phMinutes,
    phPending,
    phConfirmed,
    phExpired,
    phUnknownToken,
    phConfirmedTitle,
    phThankYou,
    phNowConfirmed,
    phWasConfirmed,
    phDownloadStarts,
    phLinkExpiredTitle,
    phLinkExpired,
    phConfirmLink,
    phCount
};

struct TPhraseRow {
    TPhrase Key;
    const char* De;
    const char* En;
};

// The whole table, in the order of TPhrase.
std::span<const TPhraseRow> PhraseTable();

// A value for a placeholder: "{email}" in the text is replaced by Value.
using TPhraseValue = std::pair<std::string_view, std::string_view>;

// The phrase in German or English with its placeholders filled in. Values are inserted as they
// are and never searched for placeholders themselves (a name may well contain "{link}"); a
// placeholder without a value stays as written.
std::string Say(TPhrase Key, bool German, std::initializer_list<TPhraseValue> Values = {});

} // namespace kelvo
