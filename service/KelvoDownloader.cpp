#include "KelvoDownloader.h"

#include "KelvoFile.h"
#include "KelvoHttp.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <thread>
#include <vector>

namespace kelvo {

namespace {

const char* const kCancelled = "cancelled";
const char* const kNoSpace = "Not enough free disk space";
constexpr uint32_t kProgressIntervalMs = 120;

} // namespace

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

} // namespace

// One attempt's ".part" file: closed on every way out; removed, with what would resume it,
// unless kept. It also holds what an earlier attempt left in it and where this reply's body
// goes.
struct TFileDownloader::TPart {
    std::string Path;
    TOutFile File;
    bool Keep = false;
    TResumeInfo Info;
    // Bytes left by an earlier attempt that a range request asks the server to go on from.
    int64_t Have = 0;
    // Where this reply's body starts in the file: after what is there for a matching 206, at 0
    // for a whole body (a 200 means the range was ignored or the file has changed).
    int64_t Offset = 0;
    // The server answered another range than the one asked for.
    bool Mismatch = false;
    int64_t Written = 0;
    std::string WriteError;
    // Why opening or creating the file failed.
    std::string Why;

    explicit TPart(std::string APath) : Path(std::move(APath)) {}
    TPart(const TPart&) = delete;
    TPart& operator=(const TPart&) = delete;
    ~TPart() {
        std::string err;
        bool noSpace = false;
        File.Close(err, noSpace);
        if (!Path.empty() && !Keep)
            RemovePart(Path);
    }

    // Resume only what an earlier attempt left with a validator, in a plain file of ours.
    void OpenForResume() {
        if (ReadInfo(Path, Info) && IsOwnRegularFile(Path)) {
            int64_t size = 0;
            if (File.OpenAppend(Path, size, Why) && size > 0 && size < Info.Total)
                Have = size;
        }
    }

    // Exclusive creation never follows a link planted at the name after the removal; the file
    // is readable by its owner only.
    bool CreateFresh() {
        bool full = false;
        File.Close(Why, full);
        RemovePart(Path);
        return File.CreateNew(Path, Why);
    }

    // The head of a 2xx reply: false stops the transfer.
    bool AcceptHead(long Status, const THttpClient::THeaderReader& Header) {
        if (Status == 206 && Have > 0) {
            int64_t first = -1;
            int64_t total = -1;
            if (!ParseContentRange(Header("Content-Range"), first, total) || first != Have ||
                total != Info.Total) {
                Mismatch = true;
                return false;
            }
            Offset = Have;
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
        if (Have > 0 && !CreateFresh())
            return false;
        Have = 0;
        Offset = 0;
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
            Info = fresh;
            WriteInfo(Path, Info);
        } else {
            RemoveFile(InfoPath(Path)); // without a validator it cannot be resumed
        }
        return true;
    }
};

void SetDownloadRetryDelays(std::vector<std::chrono::milliseconds> Delays) {
    RetryDelays() = std::move(Delays);
}

void TFileDownloader::SetRetryNotice(std::function<void(int Attempt, int Max)> ANotice) {
    FRetryNotice = std::move(ANotice);
}

void TFileDownloader::SetOutcome(TDownloadOutcome AOutcome, std::string ADetail, std::string& Err) {
    FOutcome = AOutcome;
    Err = std::move(ADetail);
}

TFileDownloader::TAttempt TFileDownloader::Attempt(const std::string& Url,
                                                   const std::string& PartName, std::string& Err) {
    THttpClient client;
    client.UserAgent = kUserAgent;
    client.ConnectTimeoutMs = FConnectTimeoutMs;
    client.ResponseTimeoutMs = FResponseTimeoutMs;
    // Also while no data flows, so that a stalled server can be cancelled.
    client.OnIdle = [this] { return CancelRequested(); };

    TPart part(PartName);
    part.OpenForResume();
    if (part.Have == 0) {
        if (!part.CreateFresh()) {
            SetOutcome(doFile, "Cannot create file \"" + PartName + "\": " + part.Why, Err);
            return TAttempt::Failed;
        }
    } else {
        client.Headers = {{"Range", "bytes=" + std::to_string(part.Have) + "-"},
                          {"If-Range", part.Info.Validator}};
    }
    client.OnHead = [&part](long Status, const THttpClient::THeaderReader& Header) {
        return part.AcceptHead(Status, Header);
    };

    // A length the folder cannot hold fails before anything is written.
    client.OnReceiveData = [this, &part](int64_t ContentLength, int64_t BytesRead, bool& Abort) {
        if (BytesRead == 0 && ContentLength > 0) {
            FNeeded = part.Offset + ContentLength;
            uint64_t room = 0;
            if (part.File.FreeSpace(room) && static_cast<uint64_t>(ContentLength) > room) {
                FNoSpace = true;
                Abort = true;
                return;
            }
        }
        // The bar counts what is already there, so that a resume does not jump back.
        ReceiveData(ContentLength > 0 ? part.Offset + ContentLength : ContentLength,
                    part.Offset + BytesRead, Abort);
    };

    const THttpResult r = client.Get(Url, [this, &part](const char* Data, size_t Size) {
        bool full = false;
        if (!part.File.Write(Data, Size, part.WriteError, full)) {
            FNoSpace = full;
            return false;
        }
        part.Written += static_cast<int64_t>(Size);
        return true;
    });
    return Conclude(r, part, Err);
}

TFileDownloader::TAttempt TFileDownloader::Conclude(const THttpResult& Result, TPart& Part,
                                                    std::string& Err) {
    if (FCancelled) {
        SetOutcome(doCancelled, kCancelled, Err);
        return TAttempt::Failed;
    }
    if (FNoSpace) {
        SetOutcome(doNoSpace, kNoSpace, Err);
        return TAttempt::Failed;
    }
    if (!Part.WriteError.empty()) {
        SetOutcome(doFile, Part.WriteError, Err);
        return TAttempt::Failed;
    }
    if (Part.Mismatch) {
        SetOutcome(doBadRange, "Unexpected Content-Range", Err);
        return TAttempt::StartOver;
    }
    if (Result.Ok && Result.Status == 416 && Part.Have > 0) {
        SetOutcome(doHttpStatus, HttpStatusText(Result.Status), Err);
        return TAttempt::StartOver;
    }
    if (!Result.Ok) {
        SetOutcome(doTransport, Result.Error, Err);
        // What has arrived stays for the next attempt when it can be resumed.
        Part.Keep = Result.Transient && (Part.Have > 0 || Part.Written > 0) &&
                    ReadInfo(Part.Path, Part.Info);
        return Result.Transient ? TAttempt::Transient : TAttempt::Failed;
    }
    if (Result.Status < 200 || Result.Status > 299) {
        SetOutcome(doHttpStatus, HttpStatusText(Result.Status), Err);
        return TAttempt::Failed;
    }

    std::string closeError;
    bool closeNoSpace = false;
    if (!Part.File.Close(closeError, closeNoSpace)) {
        FNoSpace = closeNoSpace;
        if (FNoSpace)
            SetOutcome(doNoSpace, kNoSpace, Err);
        else
            SetOutcome(doFile, closeError, Err);
        return TAttempt::Failed;
    }
    FComplete = Part.Offset + Part.Written;
    Part.Keep = true;
    return TAttempt::Done;
}

bool TFileDownloader::Download(const std::string& Url, const std::string& FileName,
                               std::string& Err) {
    Err.clear();
    FOutcome = doOk;
    FNoSpace = false;
    FNeeded = -1;
    FResumable = false;
    try {
        // Remove what is there (a symbolic link itself, never its target): only a complete,
        // renamed download may stand at the name.
        if (!RemoveFile(FileName)) {
            SetOutcome(doFile, "Cannot overwrite " + FileName, Err);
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
                SetOutcome(doCancelled, kCancelled, Err);
                return false;
            }
        }
        // Complete, also after failed attempts: the whole file takes the installer's name at
        // once.
        FOutcome = doOk;
        if (!MoveOver(partName, FileName, Err)) {
            FOutcome = doFile;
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
        SetOutcome(doInternal, e.what(), Err);
        return false;
    }
}
} // namespace kelvo
