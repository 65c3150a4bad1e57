// Client of the registration service.
//
// It runs on worker threads, one short-lived object per call, and never raises: every failure
// comes back as a status, false or an error text.
#pragma once

// The downloader's declarations, for users that include this header only.
#include "KelvoDownloader.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {

enum TRegStatus : int {
    rsPending = 0,
    rsExisting = 1,
    rsAlready = 2,
    rsConfirmed = 3,
    rsError = 4,
    rsNetwork = 5,
};

// The code of a reply as far as the client tells codes apart; the text itself stays in
// TRegResult::Code.
enum TRegCode : int {
    rcNone = 0,      // no code, or an empty one
    rcToken = 1,     // "token": the poll token is unknown
    rcNoPending = 2, // "no_pending": no registration waits for its confirmation
    rcOther = 3,     // any other code
};

// The server's code text as a TRegCode; codes match exactly, case included.
TRegCode ParseRegCode(const std::string& Code);

// A default-constructed result is the "zeroed" one: rsPending, empty strings, false flags,
// rcNone.
struct TRegResult {
    TRegStatus Status = rsPending;
    std::string Code;
    TRegCode CodeKind = rcNone; // ParseRegCode(Code)
    std::string Msg;
    bool Blocked = false;
    bool Resent = false;
    std::string Email;
    std::string Product;
    std::string PollToken;
};

struct TCountry {
    std::string Iso;
    std::string Name;
};

// Replies larger than this are refused with "Reply too large".
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// Percent-encoding of one form name or value: the UTF-8 bytes, everything except A-Z a-z 0-9
// - . _ ~ as %XX with upper-case hex digits (a blank is %20).
std::string UrlEncode(const std::string& text);

// Text of member Name of object Obj: a string's content, a number's own text, "true"/"false";
// empty for no object, no member, null, an object or an array. The first of duplicate members
// counts.
std::string JsonStr(const rapidjson::Value* Obj, const std::string& Name);

// Value of a JSON Boolean member; false for anything else (also the string "true" or 1).
bool JsonBool(const rapidjson::Value* Obj, const std::string& Name);

class TKelvoApi {
  public:
    TKelvoApi(const std::string& AUrl, const std::string& ALang);

    // True only when at least one country arrived; otherwise Err says why (it may be empty).
    bool LoadCountries(std::vector<TCountry>& Countries, std::string& Err);
    TRegResult Register(const std::string& FirstName, const std::string& LastName,
                        const std::string& Email, const std::string& Country);
    TRegResult CheckStatus(const std::string& Token);

    // Test seam: the connection and response time-outs (10000 and 30000 ms by default).
    void SetTimeouts(long AConnectTimeoutMs, long AResponseTimeoutMs);
    // Test seam: the cap on a whole call (60000 ms by default).
    void SetDeadline(long ADeadlineMs) { FDeadlineMs = ADeadlineMs; }

  private:
    // Posts the "name=value" field list; on return exactly one of Reply (a JSON object) and Err
    // is set, unless the transport failed without any message.
    void PostForm(const std::vector<std::string>& Fields,
                  std::unique_ptr<rapidjson::Document>& Reply, std::string& Err);
    static void ParseResult(const rapidjson::Value* Reply, TRegResult& Result);
    TRegResult Call(const std::vector<std::string>& Fields);

    std::string FUrl;
    std::string FLang;
    long FConnectTimeoutMs = 10000;
    long FResponseTimeoutMs = 30000;
    long FDeadlineMs = 60000;
};

} // namespace kelvo
