#include "KelvoApi.h"

#include "KelvoFile.h"
#include "KelvoHttp.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string_view>
#include <fstream>
#include <thread>
#include <vector>

namespace kelvo {

namespace {

const char* const kUserAgent = "Orvanta Bravuno";
const char* const kFormContentType = "application/x-www-form-urlencoded; charset=utf-8";
const char* const kInvalidReply = "Invalid server response";
const char* const kNoCountryList = "No country list in response";
const char* const kReplyTooLarge = "Reply too large";
const char* const kCancelled = "cancelled";
const char* const kNoSpace = "Not enough free disk space";
constexpr uint32_t kProgressIntervalMs = 120;

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

const rapidjson::Value* FindMember(const rapidjson::Value* Obj, const std::string& Name) {
    if (!Obj || !Obj->IsObject())
        return nullptr;
    // FindMember returns the first of duplicate members.
    const auto it = Obj->FindMember(rapidjson::Value(
        rapidjson::StringRef(Name.data(), static_cast<rapidjson::SizeType>(Name.size()))));
    return it == Obj->MemberEnd() ? nullptr : &it->value;
}

// True when Text is a number as JSON writes it: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]?
// [0-9]+)?
bool IsJsonNumber(std::string_view Text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < Text.size() && Text[i] >= '0' && Text[i] <= '9')
            ++i;
        return i > from;
    };
    if (i < Text.size() && Text[i] == '-')
        ++i;
    if (i < Text.size() && Text[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < Text.size() && Text[i] == '.' && (++i, !digits()))
        return false;
    if (i < Text.size() && (Text[i] == 'e' || Text[i] == 'E')) {
        ++i;
        if (i < Text.size() && (Text[i] == '+' || Text[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == Text.size();
}

// The reply with every well-formed number outside strings written as a string of its own text.
// The reader refuses numbers beyond a double's range even when it keeps numbers as text; this
// form gives the same values without that limit.
std::string NumbersAsStrings(std::string_view Json) {
    std::string out;
    out.reserve(Json.size() + 64);
    bool inString = false;
    for (std::size_t i = 0; i < Json.size();) {
        const char c = Json[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < Json.size()) {
                out += Json[i + 1];
                i += 2;
                continue;
            }
            inString = c != '"';
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < Json.size() &&
                   std::string_view("+-.eE0123456789").find(Json[end]) != std::string_view::npos)
                ++end;
            const std::string_view number = Json.substr(i, end - i);
            if (IsJsonNumber(number)) {
                out += '"';
                out += number;
                out += '"';
            } else {
                out += number; // left for the reader to refuse
            }
            i = end;
        } else {
            inString = c == '"';
            out += c;
            ++i;
        }
    }
    return out;
}

std::string HttpStatusText(long Status) {
    return "HTTP " + std::to_string(Status);
}

} // namespace

std::string UrlEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string JsonStr(const rapidjson::Value* Obj, const std::string& Name) {
    const rapidjson::Value* v = FindMember(Obj, Name);
    if (!v)
        return {};
    if (v->IsString())
        return std::string(v->GetString(), v->GetStringLength());
    if (v->IsBool())
        return v->GetBool() ? "true" : "false";
    if (v->IsNumber()) {
        // Replies are parsed with numbers kept as text; this covers documents parsed otherwise.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        v->Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    }
    return {}; // null, object, array
}

bool JsonBool(const rapidjson::Value* Obj, const std::string& Name) {
    const rapidjson::Value* v = FindMember(Obj, Name);
    return v && v->IsBool() && v->GetBool();
}

// ---------------------------------------------------------------------------------------------

TKelvoApi::TKelvoApi(const std::string& AUrl, const std::string& ALang)
    : FUrl(AUrl), FLang(ALang) {}

void TKelvoApi::SetTimeouts(long AConnectTimeoutMs, long AResponseTimeoutMs) {
    FConnectTimeoutMs = AConnectTimeoutMs;
    FResponseTimeoutMs = AResponseTimeoutMs;
}

void TKelvoApi::PostForm(const std::vector<std::string>& Fields,
                         std::unique_ptr<rapidjson::Document>& Reply, std::string& Err) {
    Reply.reset();
    Err.clear();

    std::string form;
    for (const std::string& line : Fields) {
        if (!form.empty())
            form += '&';
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            form += UrlEncode(line);
            form += '=';
        } else {
            form += UrlEncode(line.substr(0, eq));
            form += '=';
            form += UrlEncode(line.substr(eq + 1));
        }
    }

    THttpClient client;
    client.UserAgent = kUserAgent;
    client.ConnectTimeoutMs = FConnectTimeoutMs;
    client.ResponseTimeoutMs = FResponseTimeoutMs;
    client.TotalTimeoutMs = FDeadlineMs;
    client.Headers = {{"Content-Type", kFormContentType}};

    std::string body;
    bool tooLarge = false;
    // Refuse an announced oversize reply before reading it, and any reply that grows past the
    // cap while it arrives.
    client.OnReceiveData = [&tooLarge](int64_t ContentLength, int64_t, bool& Abort) {
        if (ContentLength > static_cast<int64_t>(kMaxReplyBytes)) {
            tooLarge = true;
            Abort = true;
        }
    };
    const THttpResult r = client.Post(FUrl, form, [&](const char* Data, size_t Size) {
        if (Size > kMaxReplyBytes - body.size()) {
            tooLarge = true;
            return false;
        }
        body.append(Data, Size);
        return true;
    });

    if (tooLarge) {
        Err = r.Status == 200 ? kReplyTooLarge : HttpStatusText(r.Status);
        return;
    }
    if (!r.Ok) {
        Err = r.Error;
        return;
    }
    if (r.Status != 200) {
        Err = HttpStatusText(r.Status);
        return;
    }
    auto doc = std::make_unique<rapidjson::Document>();
    // Iterative parsing: a deeply nested reply must not exhaust the worker's stack.
    constexpr unsigned kFlags =
        rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
    doc->Parse<kFlags>(body.data(), body.size());
    if (doc->HasParseError() && doc->GetParseError() == rapidjson::kParseErrorNumberTooBig) {
        const std::string quoted = NumbersAsStrings(body);
        doc = std::make_unique<rapidjson::Document>();
        doc->Parse<kFlags>(quoted.data(), quoted.size());
    }
    if (doc->HasParseError() || !doc->IsObject()) {
        Err = kInvalidReply;
        return;
    }
    Reply = std::move(doc);
}

void TKelvoApi::ParseResult(const rapidjson::Value* Reply, TRegResult& Result) {
    Result = TRegResult{};
    const std::string status = JsonStr(Reply, "status");
    if (status == "pending")
        Result.Status = rsPending;
    else if (status == "existing")
        Result.Status = rsExisting;
    else if (status == "already")
        Result.Status = rsAlready;
    else if (status == "confirmed")
        Result.Status = rsConfirmed;
    else
        Result.Status = rsError;
    Result.Code = JsonStr(Reply, "code");
    Result.Msg = JsonStr(Reply, "message");
    Result.Blocked = JsonBool(Reply, "blocked");
    Result.Resent = JsonBool(Reply, "resent");
    Result.Email = JsonStr(Reply, "email");
    Result.Product = JsonStr(Reply, "product");
    Result.PollToken = JsonStr(Reply, "poll_token");
}

TRegResult TKelvoApi::Call(const std::vector<std::string>& Fields) {
    TRegResult result;
    try {
        std::unique_ptr<rapidjson::Document> reply;
        std::string err;
        PostForm(Fields, reply, err);
        if (!err.empty()) {
            result.Status = rsNetwork;
            result.Msg = err;
            return result;
        }
        ParseResult(reply.get(), result);
    } catch (const std::exception& e) {
        result = TRegResult{};
        result.Status = rsNetwork;
        result.Msg = e.what();
    }
    return result;
}

TRegResult TKelvoApi::Register(const std::string& FirstName, const std::string& LastName,
                               const std::string& Email, const std::string& Country) {
    return Call({"action=register", "lang=" + FLang, "first_name=" + FirstName,
                 "last_name=" + LastName, "email=" + Email, "country=" + Country});
}

TRegResult TKelvoApi::CheckStatus(const std::string& Token) {
    return Call({"action=status", "lang=" + FLang, "token=" + Token});
}

bool TKelvoApi::LoadCountries(std::vector<TCountry>& Countries, std::string& Err) {
    Countries.clear();
    Err.clear();
    try {
        std::unique_ptr<rapidjson::Document> reply;
        PostForm({"action=countries", "lang=" + FLang}, reply, Err);
        if (!Err.empty())
            return false;
        const rapidjson::Value* r = reply.get();
        if (JsonStr(r, "status") != "ok") {
            Err = JsonStr(r, "code") + " " + JsonStr(r, "message");
            return false;
        }
        const rapidjson::Value* list = FindMember(r, "countries");
        if (!list || !list->IsArray()) {
            Err = kNoCountryList;
            return false;
        }
        if (list->Empty())
            return false; // an empty list is no error of the transport; Err stays empty
        for (const rapidjson::Value& element : list->GetArray()) {
            // Anything but an object cannot name a country; skip it rather than offer a blank.
            if (!element.IsObject())
                continue;
            Countries.push_back({JsonStr(&element, "iso"), JsonStr(&element, "name")});
        }
        if (Countries.empty()) {
            Err = kNoCountryList;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        Countries.clear();
        Err = e.what();
        return false;
    }
}

// ---------------------------------------------------------------------------------------------

uint32_t TickCount() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

TFileDownloader::TFileDownloader(TDownloadProgress AProgress, std::function<bool()> ACancel)
    : FProgress(std::move(AProgress)), FCancel(std::move(ACancel)) {}

void TFileDownloader::SetClock(std::function<uint32_t()> AClock) {
    FClock = std::move(AClock);
}

void TFileDownloader::SetTimeouts(long AConnectTimeoutMs, long AResponseTimeoutMs) {
    FConnectTimeoutMs = AConnectTimeoutMs;
    FResponseTimeoutMs = AResponseTimeoutMs;
}

bool TFileDownloader::CancelRequested() {
    if (!FCancelled && FCancel && FCancel())
        FCancelled = true;
    return FCancelled;
}

void TFileDownloader::ReceiveData(int64_t ContentLength, int64_t BytesRead, bool& Abort) {
    // Cancel is asked before the throttle so that it is never delayed by it.
    if (CancelRequested()) {
        Abort = true;
        return;
    }
    const uint32_t now = FClock ? FClock() : TickCount();
    // Unsigned 32-bit difference: correct across the wrap of the tick count.
    if (FProgress && static_cast<uint32_t>(now - FLastTick) >= kProgressIntervalMs) {
        FLastTick = now;
        FProgress(BytesRead, ContentLength);
    }
}

namespace {

std::vector<std::chrono::milliseconds>& RetryDelays() {
    static std::vector<std::chrono::milliseconds> delays{std::chrono::milliseconds(1000),
                                                         std::chrono::milliseconds(3000),
                                                         std::chrono::milliseconds(9000)};
    return delays;
}

// What a partial download needs to be resumed: the announced total and the validator that
// If-Range sends (a strong ETag, else the Last-Modified date).
struct TResumeInfo {
    int64_t Total = -1;
    std::string Validator;
};

std::string InfoPath(const std::string& PartName) {
    return PartName + ".resume";
}

bool ReadInfo(const std::string& PartName, TResumeInfo& Info) {
    const std::string path = InfoPath(PartName);
    if (!IsOwnRegularFile(path))
        return false;
    std::ifstream in(path, std::ios::binary);
    std::string total;
    std::string validator;
    std::string extra;
    if (!std::getline(in, total) || !std::getline(in, validator) || std::getline(in, extra))
        return false;
    try {
        std::size_t used = 0;
        Info.Total = std::stoll(total, &used);
        if (used != total.size())
            return false;
    } catch (const std::exception&) {
        return false;
    }
    Info.Validator = validator;
    return Info.Total > 0 && !Info.Validator.empty() &&
           Info.Validator.find('\r') == std::string::npos;
}

void WriteInfo(const std::string& PartName, const TResumeInfo& Info) {
    const std::string path = InfoPath(PartName);
    RemoveFile(path);
    TOutFile file;
    std::string err;
    bool full = false;
    const std::string text = std::to_string(Info.Total) + "\n" + Info.Validator + "\n";
    const bool ok = file.CreateNew(path, err) && file.Write(text.data(), text.size(), err, full);
    if (!file.Close(err, full) || !ok)
        RemoveFile(path);
}

void RemovePart(const std::string& PartName) {
    RemoveFile(PartName);
    RemoveFile(InfoPath(PartName));
}

// The validator a later If-Range can name: a strong ETag, else the Last-Modified date.
std::string ValidatorOf(const THttpClient::THeaderReader& Header) {
    const std::string etag = Header("ETag");
    if (!etag.empty() && etag.rfind("W/", 0) != 0)
        return etag;
    return Header("Last-Modified");
}

// "bytes First-Last/Total" with a known total.
bool ParseContentRange(const std::string& Text, int64_t& First, int64_t& Total) {
    long long first = 0;
    long long last = 0;
    long long total = 0;
    char end = 0;
    if (std::sscanf(Text.c_str(), "bytes %lld-%lld/%lld%c", &first, &last, &total, &end) != 3)
        return false;
    if (first < 0 || last < first || total <= last)
        return false;
    First = first;
    Total = total;
    return true;
}

// The ".part" file while it is being written: closed on every way out; removed, with what
// would resume it, unless kept.
struct TPartFile {
    std::string Path;
    TOutFile File;
    bool Keep = false;

    ~TPartFile() {
        std::string err;
        bool noSpace = false;
        File.Close(err, noSpace);
        if (!Path.empty() && !Keep)
            RemovePart(Path);
    }
};

} // namespace

void SetDownloadRetryDelays(std::vector<std::chrono::milliseconds> Delays) {
    RetryDelays() = std::move(Delays);
}

void TFileDownloader::SetRetryNotice(std::function<void(int Attempt, int Max)> ANotice) {
    FRetryNotice = std::move(ANotice);
}

TFileDownloader::TAttempt TFileDownloader::Attempt(const std::string& Url,
                                                   const std::string& PartName, std::string& Err) {
    THttpClient client;
    client.UserAgent = kUserAgent;
    client.ConnectTimeoutMs = FConnectTimeoutMs;
    client.ResponseTimeoutMs = FResponseTimeoutMs;
    // Also while no data flows, so that a stalled server can be cancelled.
    client.OnIdle = [this] { return CancelRequested(); };

    // Resume only what an earlier attempt left with a validator, in a plain file of ours.
    TPartFile part;
    part.Path = PartName;
    TResumeInfo info;
    int64_t have = 0;
    std::string why;
    if (ReadInfo(PartName, info) && IsOwnRegularFile(PartName)) {
        int64_t size = 0;
        if (part.File.OpenAppend(PartName, size, why) && size > 0 && size < info.Total)
            have = size;
    }
    // Exclusive creation never follows a link planted at the name after the removal; the file
    // is readable by its owner only.
    const auto createFresh = [&] {
        bool full = false;
        part.File.Close(why, full);
        RemovePart(PartName);
        return part.File.CreateNew(PartName, why);
    };
    if (have == 0) {
        if (!createFresh()) {
            Err = "Cannot create file \"" + PartName + "\": " + why;
            return TAttempt::Failed;
        }
    } else {
        client.Headers = {{"Range", "bytes=" + std::to_string(have) + "-"},
                          {"If-Range", info.Validator}};
    }

    // Where this reply's body starts in the file: after what is there for a matching 206,
    // at 0 for a whole body (a 200 means the range was ignored or the file has changed).
    int64_t offset = 0;
    bool mismatch = false;
    client.OnHead = [&](long Status, const THttpClient::THeaderReader& Header) {
        if (Status == 206 && have > 0) {
            int64_t first = -1;
            int64_t total = -1;
            if (!ParseContentRange(Header("Content-Range"), first, total) || first != have ||
                total != info.Total) {
                mismatch = true;
                return false;
            }
            offset = have;
            return true;
        }
        if (Status == 206) {
            // Not asked for: acceptable only as the whole body from its first byte.
            int64_t first = 0;
            int64_t total = -1;
            const std::string range = Header("Content-Range");
            if (!range.empty() && (!ParseContentRange(range, first, total) || first != 0))
                return false;
        }
        if (have > 0 && !createFresh())
            return false;
        have = 0;
        offset = 0;
        TResumeInfo fresh;
        fresh.Validator = ValidatorOf(Header);
        const std::string length = Header("Content-Length");
        try {
            fresh.Total = length.empty() ? -1 : std::stoll(length);
        } catch (const std::exception&) {
            fresh.Total = -1;
        }
        if (fresh.Total > 0 && !fresh.Validator.empty() &&
            fresh.Validator.find_first_of("\r\n") == std::string::npos) {
            info = fresh;
            WriteInfo(PartName, info);
        } else {
            RemoveFile(InfoPath(PartName)); // without a validator it cannot be resumed
        }
        return true;
    };

    // A length the folder cannot hold fails before anything is written.
    client.OnReceiveData = [this, &part, &offset](int64_t ContentLength, int64_t BytesRead,
                                                  bool& Abort) {
        if (BytesRead == 0 && ContentLength > 0) {
            FNeeded = offset + ContentLength;
            uint64_t room = 0;
            if (part.File.FreeSpace(room) && static_cast<uint64_t>(ContentLength) > room) {
                FNoSpace = true;
                Abort = true;
                return;
            }
        }
        // The bar counts what is already there, so that a resume does not jump back.
        ReceiveData(ContentLength > 0 ? offset + ContentLength : ContentLength, offset + BytesRead,
                    Abort);
    };

    std::string writeError;
    int64_t written = 0;
    const THttpResult r = client.Get(Url, [&](const char* Data, size_t Size) {
        bool full = false;
        if (!part.File.Write(Data, Size, writeError, full)) {
            FNoSpace = full;
            return false;
        }
        written += static_cast<int64_t>(Size);
        return true;
    });

    if (FCancelled) {
        Err = kCancelled;
        return TAttempt::Failed;
    }
    if (FNoSpace) {
        Err = kNoSpace;
        return TAttempt::Failed;
    }
    if (!writeError.empty()) {
        Err = writeError;
        return TAttempt::Failed;
    }
    if (mismatch || (r.Ok && r.Status == 416 && have > 0)) {
        Err = mismatch ? "Unexpected Content-Range" : HttpStatusText(r.Status);
        return TAttempt::StartOver;
    }
    if (!r.Ok) {
        Err = r.Error;
        // What has arrived stays for the next attempt when it can be resumed.
        part.Keep = r.Transient && (have > 0 || written > 0) && ReadInfo(PartName, info);
        return r.Transient ? TAttempt::Transient : TAttempt::Failed;
    }
    if (r.Status < 200 || r.Status > 299) {
        Err = HttpStatusText(r.Status);
        return TAttempt::Failed;
    }

    std::string closeError;
    bool closeNoSpace = false;
    if (!part.File.Close(closeError, closeNoSpace)) {
        FNoSpace = closeNoSpace;
        Err = FNoSpace ? kNoSpace : closeError;
        return TAttempt::Failed;
    }
    FComplete = offset + written;
    part.Keep = true;
    return TAttempt::Done;
}

bool TFileDownloader::Download(const std::string& Url, const std::string& FileName,
                               std::string& Err) {
    Err.clear();
    FNoSpace = false;
    FNeeded = -1;
    FResumable = false;
    try {
        // Remove what is there (a symbolic link itself, never its target): only a complete,
        // renamed download may stand at the name.
        if (!RemoveFile(FileName)) {
            Err = "Cannot overwrite " + FileName;
            return false;
        }
        const std::string partName = FileName + ".part";
        const std::vector<std::chrono::milliseconds> delays = RetryDelays();
        const int maxRetries = static_cast<int>(delays.size());
        bool startedOver = false;
        for (int retry = 0;;) {
            const TAttempt result = Attempt(Url, partName, Err);
            if (result == TAttempt::Done)
                break;
            if (result == TAttempt::StartOver && !startedOver) {
                // The server refused the range or answered another one: once from the start.
                startedOver = true;
                RemovePart(partName);
                continue;
            }
            if (result == TAttempt::StartOver)
                RemovePart(partName);
            if (result != TAttempt::Transient)
                return false;
            if (retry == maxRetries) {
                FResumable = IsOwnRegularFile(partName);
                return false;
            }
            ++retry;
            if (FRetryNotice)
                FRetryNotice(retry, maxRetries);
            // The wait ends early on a cancel.
            const auto until = std::chrono::steady_clock::now() + delays[retry - 1];
            while (!CancelRequested() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (FCancelled) {
                RemovePart(partName);
                Err = kCancelled;
                return false;
            }
        }
        // Complete: the whole file takes the installer's name at once.
        if (!MoveOver(partName, FileName, Err)) {
            RemovePart(partName);
            return false;
        }
        RemoveFile(InfoPath(partName));
        // The last report is complete and carries the real size, with or without an announced
        // length.
        if (FProgress)
            FProgress(FComplete, FComplete);
        return true;
    } catch (const std::exception& e) {
        Err = e.what();
        return false;
    }
}

} // namespace kelvo
