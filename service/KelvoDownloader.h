// The installer downloader: one short-lived object per download, run on a worker thread. It
// never raises: every failure comes back as false, an outcome and an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvo {

struct THttpResult;

// How a download ended; the error text that comes with it gives the detail.
enum TDownloadOutcome : int {
    doOk = 0,
    // The cancel callback stopped it; the text is "cancelled".
    doCancelled = 1,
    // The folder cannot hold the file; the text is "Not enough free disk space".
    doNoSpace = 2,
    // A reply outside 2xx, or a refused range again after starting over ("HTTP 404").
    doHttpStatus = 3,
    // Another range than the one asked for, again after starting over.
    doBadRange = 4,
    // The connection failed, after the retries where they apply; the HTTP layer's text.
    doTransport = 5,
    // The local file could not be created, written, closed or put in place.
    doFile = 6,
    // An unexpected error inside the client; the exception's text.
    doInternal = 7,
};

// Bytes received so far and the announced total (0 or negative when none was announced).
using TDownloadProgress = std::function<void(int64_t received, int64_t total)>;

// 32-bit millisecond tick count that wraps, like the system's; the downloader's throttle uses it.
uint32_t TickCount();

// Test seam: the waits before the automatic retries of a download (1, 3 and 9 s); as many
// retries as waits.
void SetDownloadRetryDelays(std::vector<std::chrono::milliseconds> Delays);

class TFileDownloader {
  public:
    TFileDownloader(TDownloadProgress AProgress, std::function<bool()> ACancel);

    // True when the whole body of a 2xx reply is in FileName. The data goes to
    // FileName + ".part" and takes the name only when complete. A transport failure (refused,
    // reset or timed-out connection, a body cut short) is retried after each of the retry
    // delays, each a resume with a range request where the server allows it. On false,
    // Outcome() says what kind of failure it was and Err the detail; Err is "cancelled" exactly
    // when the cancel callback stopped it. The ".part" file stays only when Resumable(): for
    // the next call to go on from.
    bool Download(const std::string& Url, const std::string& FileName, std::string& Err);
    // How the last Download ended: doOk exactly when it returned true.
    TDownloadOutcome Outcome() const { return FOutcome; }
    // The last Download failed in transport after its retries and left a ".part" file that
    // the next one resumes.
    bool Resumable() const { return FResumable; }
    // Told before the wait of each automatic retry: its number (from 1) and how many there are.
    void SetRetryNotice(std::function<void(int Attempt, int Max)> ANotice);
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
    enum class TAttempt {
        Done,      // complete in the ".part" file
        Transient, // worth another try; what arrived is kept when it can be resumed
        StartOver, // the server refused or mismatched the range: the ".part" file is worthless
        Failed,    // final
    };
    struct TPart;
    TAttempt Attempt(const std::string& Url, const std::string& PartName, std::string& Err);
    // What the finished request Result means for the attempt.
    TAttempt Conclude(const THttpResult& Result, TPart& Part, std::string& Err);
    // Sets the outcome and, in Err, its text.
    void SetOutcome(TDownloadOutcome AOutcome, std::string ADetail, std::string& Err);
    void ReceiveData(int64_t ContentLength, int64_t BytesRead, bool& Abort);
    bool CancelRequested();

    TDownloadProgress FProgress;
    std::function<bool()> FCancel;
    uint32_t FLastTick = 0;
    TDownloadOutcome FOutcome = doOk;
    bool FCancelled = false;
    bool FNoSpace = false;
    bool FResumable = false;
    int64_t FNeeded = -1;
    int64_t FComplete = 0;
    std::function<void(int, int)> FRetryNotice;
    std::function<uint32_t()> FClock;
    long FConnectTimeoutMs = 15000;
    long FResponseTimeoutMs = 60000;
};

} // namespace kelvo
