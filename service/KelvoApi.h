// Client of the registration service and the installer downloader.
//
// Both run on worker threads, one short-lived object per call, and never raise: every failure
// comes back as a status, false or an error text.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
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

// A default-constructed result is the "zeroed" one: rsPending, empty strings, false flags.
struct TRegResult {
    TRegStatus Status = rsPending;
    std::string Code;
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

// Bytes received so far and the announced total (0 or negative when none was announced).
using TDownloadProgress = std::function<void(int64_t received, int64_t total)>;

// 32-bit millisecond tick count that wraps, like the system's; the downloader's throttle uses it.
uint32_t TickCount();

class TFileDownloader {
  public:
    TFileDownloader(TDownloadProgress AProgress, std::function<bool()> ACancel);

    // True when the whole body of a 2xx reply is in FileName. On false, Err says why and no
    // partial file is left; Err is "cancelled" exactly when the cancel callback stopped it.
    bool Download(const std::string& Url, const std::string& FileName, std::string& Err);
    bool Cancelled() const { return FCancelled; }
    // The download failed because the folder could not hold it: its announced length exceeds
    // the free space (checked before anything is written), or a write ran out of space. Err is
    // then "Not enough free disk space".
    bool NoSpace() const { return FNoSpace; }
    // The announced length of the last reply, or -1 when none was announced.
    int64_t Needed() const { return FNeeded; }

    // Test seams: the tick source of the progress throttle, and the time-outs
    // (15000 and 60000 ms by default).
    void SetClock(std::function<uint32_t()> AClock);
    void SetTimeouts(long AConnectTimeoutMs, long AResponseTimeoutMs);

  private:
    void ReceiveData(int64_t ContentLength, int64_t BytesRead, bool& Abort);
    bool CancelRequested();

    TDownloadProgress FProgress;
    std::function<bool()> FCancel;
    uint32_t FLastTick = 0;
    bool FCancelled = false;
    bool FNoSpace = false;
    int64_t FNeeded = -1;
    std::function<uint32_t()> FClock;
    long FConnectTimeoutMs = 15000;
    long FResponseTimeoutMs = 60000;
};

} // namespace kelvo
