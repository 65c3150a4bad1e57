// The installer downloader against a loopback HTTPS server and real files in a temporary
// folder: complete files, no partial file after any failure, cancel (also while the line is
// idle), the target's safe creation, and the progress throttle through a replaceable clock.
#include "HttpTestUtil.h"
#include "KelvoDownloader.h"
#include "SmallDisk.h"
#include "TestServer.h"
#include "Unprivileged.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {
namespace {

// One progress callback as recorded: the bytes received so far and the total passed with them,
// which the tests expect to be zero or less while no length is known.
struct TReport {
    int64_t Received;
    int64_t Total;
};

// Uses lstat, so a symbolic link counts as existing even when it points nowhere; a link left at
// the target therefore fails the "nothing stays" checks just as a file would.
bool Exists(const std::string& Path) {
    struct stat st {};
    return ::lstat(Path.c_str(), &st) == 0;
}

// A downloader whose progress reports are recorded and whose clock advances by Step on every
// reading, so that every report passes the throttle unless a test says otherwise.
class DownloaderTest : public ::testing::Test {
  protected:
    // Automatic retries without their waits of seconds; tests of the retries set their own.
    DownloaderTest() { SetDownloadRetryDelays({kWait, kWait, kWait}); }
    // The retry delays are set through a free function rather than on one downloader, so the short
    // waits from the constructor would otherwise reach later tests; the destructor puts back
    // delays of 1, 3 and 9 seconds.
    ~DownloaderTest() override {
        SetDownloadRetryDelays(
            {std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(9)});
    }
    static constexpr std::chrono::milliseconds kWait{10};

    // Builds a downloader whose reports go to FReports and whose clock is the fixture's FTick.
    // FTick is reset to 1000000 here, so the first reading is far from 0. With the default Step of
    // 1000, each reading is 1000 ms after the one before, well past the 120 ms throttle tested
    // below, so every report gets through. The lambdas capture this, so the downloader must not
    // outlive the fixture, and a later Make resets the clock an earlier downloader reads.
    TFileDownloader Make(std::function<bool()> Cancel = nullptr, uint32_t Step = 1000) {
        TFileDownloader d(
            [this](int64_t Received, int64_t Total) {
                FReports.push_back({Received, Total});
            },
            std::move(Cancel));
        FTick = 1000000;
        d.SetClock([this, Step] {
            ++FClockReads;
            const uint32_t now = FTick;
            FTick += Step;
            return now;
        });
        return d;
    }

    TTestServer FServer;
    TTempDir FDir;
    // Declared after FDir, so FDir is built first and FTarget names a path inside it; the file
    // itself is not created here.
    std::string FTarget = FDir.File("nomvariqVV.exe");
    std::vector<TReport> FReports;
    uint32_t FTick = 0;
    int FClockReads = 0;
};

// ----- success -------------------------------------------------------------------------------

struct TSuccessCase {
    const char* Name;
    int Status;
    int64_t Size;
    TScriptedReply::TFraming Framing;
    // True when the reply states its length, so every report before the last must carry it as
    // Total; otherwise those reports carry zero or less and only the last gives the size.
    bool TotalAnnounced;
};

// Lets gtest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const TSuccessCase& c, std::ostream* os) {
    *os << c.Name;
}

class DownloadSuccessTest : public DownloaderTest,
                            public ::testing::WithParamInterface<TSuccessCase> {};

TEST_P(DownloadSuccessTest, WholeBodyLandsInAPrivateFileAndTheLastReportIsComplete) {
    const TSuccessCase& c = GetParam();
    TScriptedReply reply = TScriptedReply::Generated(c.Size);
    reply.StatusCode = c.Status;
    reply.Framing = c.Framing;
    FServer.Serve("/dl/nomvariqVV.exe", reply);

    TFileDownloader d = Make();
    // Seeded with a non-empty value so that the check below sees a successful Download clear err
    // rather than leave it as it was.
    std::string err = "stale";
    ASSERT_TRUE(d.Download(FServer.Url("/dl/nomvariqVV.exe"), FTarget, err)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(d.Outcome(), doOk);
    EXPECT_FALSE(d.Cancelled());
    EXPECT_TRUE(TTestServer::FileHoldsPattern(FTarget, static_cast<uint64_t>(c.Size)));
    struct stat st {};
    ASSERT_EQ(::lstat(FTarget.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "readable by the user only";

    // At least two reports: the one before any body byte and the final one; even the empty 204
    // body must yield both.
    ASSERT_GE(FReports.size(), 2u);
    // The real size, with or without an announced length, so the window never shows zeros.
    EXPECT_EQ(FReports.back().Received, c.Size);
    EXPECT_EQ(FReports.back().Total, c.Size);
    EXPECT_EQ(FReports.front().Received, 0) << "the first report comes before any body byte";
    // The final report is left out of the loop, since only it carries the real size when no length
    // was announced.
    for (size_t i = 0; i + 1 < FReports.size(); ++i) {
        if (c.TotalAnnounced)
            EXPECT_EQ(FReports[i].Total, c.Size) << i;
        else
            EXPECT_LE(FReports[i].Total, 0) << i;
        // Received must rise strictly from one report to the next, so no report repeats a count;
        // the step of 1000 per clock reading lets each one through the throttle.
        if (i > 0) {
            EXPECT_GT(FReports[i].Received, FReports[i - 1].Received) << i;
        }
    }
    // The second-to-last report already has all c.Size bytes; the last repeats them with the real
    // Total, for example 1048576 of 1048576 after reports whose Total was zero or less in the
    // Chunked case.
    EXPECT_EQ(FReports[FReports.size() - 2].Received, c.Size);
}

// "Length" ends 7 bytes past a whole 3 MiB; "Partial206" shows a 206 status counts as success;
// "NoContent204" has Length framing yet counts as not announced, and ends with an empty file and a
// last report of 0 of 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, DownloadSuccessTest,
    ::testing::Values(
        TSuccessCase{"Length", 200, 3 * 1024 * 1024 + 7, TScriptedReply::TFraming::Length, true},
        TSuccessCase{"Chunked", 200, 1024 * 1024, TScriptedReply::TFraming::Chunked, false},
        TSuccessCase{"NoLength", 200, 1024 * 1024 + 1, TScriptedReply::TFraming::Close, false},
        TSuccessCase{"Partial206", 206, 5000, TScriptedReply::TFraming::Length, true},
        TSuccessCase{"NoContent204", 204, 0, TScriptedReply::TFraming::Length, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(DownloaderTest, RedirectsAreFollowed) {
    FServer.Serve("/file", TScriptedReply::Generated(70000));
    // Three hops from /moved end at /file; the failure test below expects a "redirects" error for
    // a chain of six, so the limit lies somewhere in between.
    FServer.ServeRedirectChain("/moved", 3, FServer.Url("/file"));
    std::string err;
    ASSERT_TRUE(Make().Download(FServer.Url("/moved"), FTarget, err)) << err;
    EXPECT_TRUE(TTestServer::FileHoldsPattern(FTarget, 70000));
}

TEST_F(DownloaderTest, WorksWithoutCallbacks) {
    FServer.Serve("/file", TScriptedReply::Generated(70000));
    // Both callbacks may be null: no progress handler and no cancel check. SetClock is not called,
    // so the downloader's own clock is kept.
    TFileDownloader d(nullptr, nullptr);
    std::string err;
    ASSERT_TRUE(d.Download(FServer.Url("/file"), FTarget, err)) << err;
    EXPECT_TRUE(TTestServer::FileHoldsPattern(FTarget, 70000));
}

// ----- failures leave no file ----------------------------------------------------------------

TEST_F(DownloaderTest, FailuresLeaveNoFileBehind) {
    // A 404 that still carries a 500000-byte body: that body must not reach the target, and no
    // report is made (Reported is false for this case).
    TScriptedReply notFound = TScriptedReply::Generated(500000);
    notFound.StatusCode = 404;
    FServer.Serve("/missing", notFound);
    FServer.Serve("/error", TScriptedReply::Text("oops", 500));
    // 600000 of 2 MiB are sent before the connection drops; the chunked copy repeats this with no
    // announced length, so a missing final chunk must also count as a failure.
    TScriptedReply dropped = TScriptedReply::Generated(2 * 1024 * 1024);
    dropped.DropAfter = 600000;
    FServer.Serve("/dropped", dropped);
    TScriptedReply droppedNoLength = dropped;
    droppedNoLength.Framing = TScriptedReply::TFraming::Chunked;
    FServer.Serve("/dropped-chunked", droppedNoLength);
    // Six redirects that would lead to /missing; the chain is refused before the 404 is reached,
    // so the error names redirects rather than HTTP 404.
    FServer.ServeRedirectChain("/far", 6, FServer.Url("/missing"));
    TLoopbackPort closed(false);

    struct TCase {
        const char* Name;
        std::string Url;
        std::string Err; // exact, or a part of the transport's text when Exact is false
        bool Exact;
        bool Reported; // progress reports were made before the failure
        TDownloadOutcome Outcome;
    };
    const TCase cases[] = {
        {"404", FServer.Url("/missing"), "HTTP 404", true, false, doHttpStatus},
        {"500", FServer.Url("/error"), "HTTP 500", true, false, doHttpStatus},
        {"connection dropped mid-body", FServer.Url("/dropped"), "remaining", false, true,
         doTransport},
        {"chunked body dropped mid-way", FServer.Url("/dropped-chunked"), "remaining", false, true,
         doTransport},
        {"too many redirects", FServer.Url("/far"), "redirects", false, false, doTransport},
        {"nothing listening", "https://127.0.0.1:" + std::to_string(closed.Port()) + "/x",
         "connect", false, false, doTransport},
        {"plain http", "http://127.0.0.1:" + std::to_string(closed.Port()) + "/x", "https://",
         false, false, doTransport},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FReports.clear();
        // An old file sits at the target before each case: a failure must remove it as well as any
        // partial download, so Exists(FTarget) is false afterwards in every case.
        WriteFile(FTarget, "old installer");
        TFileDownloader d = Make();
        std::string err;
        EXPECT_FALSE(d.Download(c.Url, FTarget, err));
        if (c.Exact)
            EXPECT_EQ(err, c.Err);
        else
            EXPECT_NE(err.find(c.Err), std::string::npos) << err;
        EXPECT_FALSE(err.empty());
        // A failure must never carry the cancel text, which belongs to doCancelled alone.
        EXPECT_NE(err, "cancelled");
        EXPECT_EQ(d.Outcome(), c.Outcome);
        EXPECT_FALSE(d.Cancelled());
        EXPECT_FALSE(Exists(FTarget)) << "neither the old nor a partial file stays";
        // Only the two mid-body drops get as far as a progress report; failures at the status,
        // redirect, connect or scheme stage report nothing.
        EXPECT_EQ(!FReports.empty(), c.Reported);
        for (const TReport& r : FReports)
            EXPECT_FALSE(r.Received == 1 && r.Total == 1) << "no final report after a failure";
    }
}

// A folder that cannot hold the file: an announced length fails before a byte is written, a
// length found out only while writing fails at the first short write; both say why, name the
// size when it is known and leave nothing behind.
TEST_F(DownloaderTest, AFolderTooSmallForTheFileFailsAndLeavesNothing) {
    // A folder limited to 1 MiB; where it cannot be made, the test is skipped with the reason from
    // Why().
    TSmallDisk disk(1024 * 1024);
    if (!disk.Ready())
        GTEST_SKIP() << disk.Why();
    const int64_t big = 3 * 1024 * 1024;
    FServer.Serve("/announced", TScriptedReply::Generated(big));
    TScriptedReply unannounced = TScriptedReply::Generated(big);
    unannounced.Framing = TScriptedReply::TFraming::Chunked;
    FServer.Serve("/unannounced", unannounced);
    FServer.Serve("/fits", TScriptedReply::Generated(512 * 1024));

    struct TCase {
        const char* Name;
        const char* Path;
        bool Ok;
        int64_t Needed;
        // Needed is the announced length, or -1 when none was given and the lack of space showed
        // up only while writing.
        bool BytesWritten; // progress was reported before the end
    };
    const TCase cases[] = {
        {"announced length too large", "/announced", false, big, false},
        {"no length, runs out while writing", "/unannounced", false, -1, true},
        {"fits", "/fits", true, 512 * 1024, true},
    };
    const std::string target = disk.File("nomvariqVV.exe");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FReports.clear();
        TFileDownloader d = Make();
        std::string err;
        // 3 MiB announced into 1 MiB fails before any write and reports nothing; the chunked 3 MiB
        // runs until a write comes up short, after reports were made; 512 KiB fits, and Needed
        // then still gives its length.
        EXPECT_EQ(d.Download(FServer.Url(c.Path), target, err), c.Ok) << err;
        EXPECT_EQ(d.NoSpace(), !c.Ok);
        EXPECT_EQ(d.Outcome(), c.Ok ? doOk : doNoSpace);
        EXPECT_EQ(d.Needed(), c.Needed);
        EXPECT_EQ(err, c.Ok ? "" : "Not enough free disk space");
        EXPECT_EQ(Exists(target), c.Ok);
        EXPECT_EQ(!FReports.empty(), c.BytesWritten);
        if (c.Ok) {
            EXPECT_TRUE(TTestServer::FileHoldsPattern(target, 512 * 1024));
        }
        ::unlink(target.c_str());
    }
}

TEST_F(DownloaderTest, TargetThatCannotBeCreatedSendsNoRequest) {
    FServer.Serve("/file", TScriptedReply::Generated(1000));
    // The folder does not exist, so the target cannot be opened; err must carry the system's "No
    // such file" text and the outcome is doFile.
    const std::string target = FDir.File("no-such-folder/nomvariqVV.exe");
    std::string err;
    TFileDownloader d = Make();
    EXPECT_FALSE(d.Download(FServer.Url("/file"), target, err));
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    EXPECT_EQ(d.Outcome(), doFile);
    // Zero requests shows the target is opened before any connection is made, not after the body
    // starts.
    EXPECT_EQ(FServer.RequestCount(), 0u);
    EXPECT_TRUE(FReports.empty());
}

// ----- the target ----------------------------------------------------------------------------

TEST_F(DownloaderTest, OldTargetIsReplacedWithAPrivateFile) {
    FServer.Serve("/file", TScriptedReply::Generated(100));
    // Longer than the 100-byte reply and made 0644: the checks that follow require exactly the
    // 100-byte pattern and mode 0600, so neither the old file's tail nor its mode carries over.
    WriteFile(FTarget, std::string(5000, 'o')); // longer than the new one
    ASSERT_EQ(::chmod(FTarget.c_str(), 0644), 0);
    std::string err;
    ASSERT_TRUE(Make().Download(FServer.Url("/file"), FTarget, err)) << err;
    EXPECT_TRUE(TTestServer::FileHoldsPattern(FTarget, 100));
    struct stat st {};
    ASSERT_EQ(::stat(FTarget.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DownloaderTest, TargetThatCannotBeRemovedIsLeftAloneAndNothingIsSent) {
    FServer.Serve("/file", TScriptedReply::Generated(1000));

    struct TCase {
        const char* Name;
        // Builds the obstacle inside the given folder and returns the path to download to.
        std::function<std::string(const std::string& Folder)> Prepare; // returns the target path
        bool AsOrdinaryUser; // permissions do not bind root, so this case never runs as root
    };
    const TCase cases[] = {
        {"a folder with content at the name",
         [](const std::string& folder) {
             // A directory with a file inside sits at the target name, so it cannot be removed as
             // an empty one could; this needs no special rights, so the case runs as the current
             // user in a fresh temporary folder.
             const std::string target = folder + "/busy.exe";
             ::mkdir(target.c_str(), 0700);
             WriteFile(target + "/inside", "keep");
             return target;
         },
         false},
        {"a file in a read-only folder",
         [](const std::string& folder) {
             // The folder is made 0500 after the file is written, so the file exists but cannot be
             // unlinked or replaced by a process without root rights.
             const std::string locked = folder + "/locked";
             ::mkdir(locked.c_str(), 0700);
             WriteFile(locked + "/setup.exe", "keep");
             ::chmod(locked.c_str(), 0500);
             return locked + "/setup.exe";
         },
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Requests are cleared for each case, so the count at the end covers only this case's
        // attempt.
        FServer.ClearRequests();
        // One attempt in the given folder: the error must be "Cannot overwrite " plus the path,
        // with outcome doFile, no reports and the old entry still in place.
        auto attempt = [&](const std::string& folder) {
            const std::string target = c.Prepare(folder);
            FReports.clear();
            std::string err;
            TFileDownloader d = Make();
            EXPECT_FALSE(d.Download(FServer.Url("/file"), target, err));
            EXPECT_EQ(err, "Cannot overwrite " + target);
            EXPECT_EQ(d.Outcome(), doFile);
            EXPECT_TRUE(FReports.empty());
            EXPECT_TRUE(Exists(target)) << "the old file stays untouched";
        };
        if (c.AsOrdinaryUser) {
            TUnprivileged::Run(attempt);
        } else {
            TTempDir dir;
            attempt(dir.Path().string());
        }
        // Counted here: the server records in this process, also for the child's attempt.
        EXPECT_EQ(FServer.RequestCount(), 0u) << "no request is made";
    }
}

TEST_F(DownloaderTest, LinkPlantedAtTheTargetNameIsNotFollowed) {
    FServer.Serve("/file", TScriptedReply::Generated(4000));
    TTempDir elsewhere;
    // victim holds content that must survive, and missing names a file that must not come into
    // being through a link.
    const std::string victim = elsewhere.File("victim");
    WriteFile(victim, "precious");
    const std::string missing = elsewhere.File("would-be-created");

    // Two links in turn, one to an existing file and one to a path that does not exist; in both,
    // the download must leave a regular file at the target name itself.
    for (const std::string& pointsTo : {victim, missing}) {
        SCOPED_TRACE(pointsTo);
        ::unlink(FTarget.c_str());
        // The target was unlinked just before, since symlink fails if the name is taken, as it is
        // after the previous round's download.
        ASSERT_EQ(::symlink(pointsTo.c_str(), FTarget.c_str()), 0);
        std::string err;
        ASSERT_TRUE(Make().Download(FServer.Url("/file"), FTarget, err)) << err;
        struct stat st {};
        ASSERT_EQ(::lstat(FTarget.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was replaced by a file";
        EXPECT_TRUE(TTestServer::FileHoldsPattern(FTarget, 4000));
        // Writing through the link would have replaced "precious"; following the dangling link
        // would have created the missing file.
        EXPECT_EQ(ReadFile(victim), "precious");
        EXPECT_FALSE(Exists(missing));
    }
}

// ----- cancel --------------------------------------------------------------------------------

TEST_F(DownloaderTest, CancelAtTheFirstCallLeavesNothing) {
    FServer.Serve("/file", TScriptedReply::Generated(2 * 1024 * 1024));
    WriteFile(FTarget, "old");
    int asked = 0;
    // Cancel answers true from the first question on; asked counts the questions, at least one,
    // and the old target must be gone afterwards, as after any failure.
    TFileDownloader d = Make([&asked] {
        ++asked;
        return true;
    });
    std::string err;
    EXPECT_FALSE(d.Download(FServer.Url("/file"), FTarget, err));
    EXPECT_EQ(err, "cancelled");
    EXPECT_TRUE(d.Cancelled());
    EXPECT_EQ(d.Outcome(), doCancelled);
    EXPECT_GE(asked, 1);
    EXPECT_TRUE(FReports.empty()) << "cancel is asked before any progress report";
    EXPECT_FALSE(Exists(FTarget));
}

TEST_F(DownloaderTest, CancelMidTransferDeletesThePartialFile) {
    FServer.Serve("/file", TScriptedReply::Generated(8 * 1024 * 1024));
    // Cancel turns true once three reports exist; exactly three must remain, so the transfer stops
    // before a fourth and the cancel adds no final report.
    TFileDownloader d = Make([this] { return FReports.size() >= 3; });
    std::string err;
    EXPECT_FALSE(d.Download(FServer.Url("/file"), FTarget, err));
    EXPECT_EQ(err, "cancelled");
    EXPECT_TRUE(d.Cancelled());
    EXPECT_EQ(d.Outcome(), doCancelled);
    ASSERT_EQ(FReports.size(), 3u) << "nothing is reported after cancel, no final report";
    EXPECT_GT(FReports.back().Received, 0);
    EXPECT_LT(FReports.back().Received, 8 * 1024 * 1024);
    EXPECT_FALSE(Exists(FTarget));
}

TEST_F(DownloaderTest, CancelTakesEffectWhileTheServerStalls) {
    // One reply stalls after 200000 body bytes, the other before any reply, so one case is idle
    // mid-body and the other while waiting for the response.
    TScriptedReply stalled = TScriptedReply::Generated(4 * 1024 * 1024);
    stalled.StallAfter = 200000;
    FServer.Serve("/file", stalled);
    TScriptedReply silent = TScriptedReply::Generated(1000);
    silent.StallBeforeReply = true;
    FServer.Serve("/silent", silent);

    for (const char* path : {"/file", "/silent"}) {
        SCOPED_TRACE(path);
        // Read before the downloader starts, so the cancel predicate turns true only at the stall
        // this round causes, not at one from an earlier round.
        const size_t stallsBefore = FServer.StallCount();
        // No block arrives once the server stalls: the cancel must be noticed while idle. A
        // miss would end in the response time-out's error instead.
        TFileDownloader d = Make([&] { return FServer.StallCount() > stallsBefore; });
        // The second value is the response time-out, 5000 ms here; the next test shows 1000 ms
        // ending in "too slow", and the cancel must land well before it.
        d.SetTimeouts(15000, 5000);
        std::string err;
        EXPECT_FALSE(d.Download(FServer.Url(path), FTarget, err));
        EXPECT_EQ(err, "cancelled");
        EXPECT_TRUE(d.Cancelled());
        EXPECT_EQ(d.Outcome(), doCancelled);
        EXPECT_FALSE(Exists(FTarget));
    }
}

TEST_F(DownloaderTest, StallPastTheResponseTimeoutIsAnErrorNotACancel) {
    TScriptedReply stalled = TScriptedReply::Generated(1024 * 1024);
    stalled.StallBeforeReply = true;
    FServer.Serve("/file", stalled);
    TFileDownloader d = Make();
    // With 1000 ms and a server that never replies, the wait ends in a transport error containing
    // "too slow"; no cancel predicate is given, so Cancelled() must stay false.
    d.SetTimeouts(15000, 1000);
    std::string err;
    EXPECT_FALSE(d.Download(FServer.Url("/file"), FTarget, err));
    EXPECT_NE(err.find("too slow"), std::string::npos) << err;
    EXPECT_EQ(d.Outcome(), doTransport);
    EXPECT_FALSE(d.Cancelled());
    EXPECT_FALSE(Exists(FTarget));
}

// ----- progress throttle ---------------------------------------------------------------------

// The clock advances by Step on every handler call; the number of reports follows from the
// number of calls alone, whatever sizes the blocks arrive in.
TEST_F(DownloaderTest, ProgressIsThrottledTo120MillisecondsAcrossTheWrap) {
    // 2 MiB is enough for at least eight handler calls, which the test asserts before counting
    // reports.
    FServer.Serve("/file", TScriptedReply::Generated(2 * 1024 * 1024));
    struct TCase {
        const char* Name;
        uint32_t Start;
        uint32_t Step;
        std::function<size_t(size_t)> Reports; // from the number of handler calls
    };
    // A call passes when at least 120 ms have gone by since the last passing one, which starts at
    // 0. With Step 60 from 5000, calls at 5000, 5060 and 5120 pass at the first and third, so n
    // calls give (n + 1) / 2. From 50 with Step 119, 50 is held back, 169 passes, 288 does not,
    // 407 does: n / 2. The wrap cases start 500 below 2^32, so the unsigned difference must still
    // come out as 120 or 119.
    const TCase cases[] = {
        {"120 ms apart: every call", 5000, 120, [](size_t n) { return n; }},
        {"119 ms apart: every second call", 5000, 119, [](size_t n) { return (n + 1) / 2; }},
        {"60 ms apart: every second call", 5000, 60, [](size_t n) { return (n + 1) / 2; }},
        {"across the wrap, 120 ms", 0xFFFFFFFFu - 500, 120, [](size_t n) { return n; }},
        {"across the wrap, 119 ms", 0xFFFFFFFFu - 500, 119, [](size_t n) { return (n + 1) / 2; }},
        {"just after start: the first call is too close to 0", 50, 119,
         [](size_t n) { return n / 2; }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FReports.clear();
        uint32_t tick = c.Start;
        size_t calls = 0;
        // Built by hand, since Make always starts the clock at 1000000 and each case here needs
        // its own Start and a count of calls.
        TFileDownloader d(
            [this](int64_t Received, int64_t Total) {
                FReports.push_back({Received, Total});
            },
            nullptr);
        d.SetClock([&] {
            ++calls;
            const uint32_t now = tick;
            tick += c.Step; // wraps like the system's tick count
            return now;
        });
        std::string err;
        ASSERT_TRUE(d.Download(FServer.Url("/file"), FTarget, err)) << err;
        ASSERT_GE(calls, 8u) << "the body must arrive in several blocks";
        ASSERT_FALSE(FReports.empty());
        // The final complete report is not one of the throttled ones, hence the minus one.
        EXPECT_EQ(FReports.size() - 1, c.Reports(calls)) << calls << " handler calls";
        // The last report is complete and carries the real size.
        EXPECT_EQ(FReports.back().Received, 2 * 1024 * 1024);
        EXPECT_EQ(FReports.back().Total, 2 * 1024 * 1024);
    }
}

} // namespace
} // namespace kelvo

// ----- retry and resume ----------------------------------------------------------------------

namespace kelvo {
namespace {

// A download host whose replies the test scripts in order; the last one stands.
class ResumeTest : public DownloaderTest {
  protected:
    static constexpr int64_t kSize = 1024 * 1024;
    // Integer arithmetic: 1048576 * 4 / 10 = 419430 bytes, where a cut reply drops the connection
    // by default.
    static constexpr int64_t kCut = kSize * 4 / 10;

    void SetUp() override {
        // Each request to /dl takes the next scripted reply; the last is copied but never removed,
        // so every later request gets it again. Script must run before the first request, as
        // front() needs a reply to take. FLock guards FReplies between this handler and Script.
        FServer.On("/dl", [this](const TRecordedRequest&) {
            std::lock_guard lock(FLock);
            TScriptedReply reply = FReplies.front();
            if (FReplies.size() > 1)
                FReplies.erase(FReplies.begin());
            return reply;
        });
    }
    void Script(std::vector<TScriptedReply> Replies) {
        std::lock_guard lock(FLock);
        FReplies = std::move(Replies);
    }
    // The installer as the host serves it, with ranges and the given validators.
    static TScriptedReply Served(int64_t Size = kSize, const std::string& ETag = "\"v1\"",
                                 const std::string& LastModified = "") {
        // Ranges makes the scripted host honour Range requests; an empty ETag or date leaves that
        // header out, so Served(kSize, "") carries no validator at all.
        TScriptedReply r = TScriptedReply::Generated(Size);
        r.ContentType = "application/octet-stream";
        r.Ranges = true;
        if (!ETag.empty())
            r.Headers.emplace_back("ETag", ETag);
        if (!LastModified.empty())
            r.Headers.emplace_back("Last-Modified", LastModified);
        return r;
    }
    // A 206 that names the whole file instead of the range asked for.
    static TScriptedReply WrongRange() {
        // Ranges is off, yet the status is 206 and the Content-Range names bytes
        // 0-1048575/1048576, whatever range was asked.
        TScriptedReply r = Served();
        r.Ranges = false;
        r.StatusCode = 206;
        r.Headers.emplace_back("Content-Range", "bytes 0-" + std::to_string(kSize - 1) + "/" +
                                                    std::to_string(kSize));
        return r;
    }
    static TScriptedReply Cut(TScriptedReply r, int64_t After = kCut) {
        // DropAfter is the byte count after which the connection is dropped, kCut unless given.
        r.DropAfter = After;
        return r;
    }
    std::vector<TRecordedRequest> Gets() const { return FServer.Requests(); }
    // The partial download lies beside the target under this name; the checks also look for a
    // companion ".part.resume" file.
    std::string Part() const { return FTarget + ".part"; }

    std::mutex FLock;
    std::vector<TScriptedReply> FReplies;
};

TEST_F(ResumeTest, ACutTransferResumesWhereItBrokeOff) {
    const std::string date = "Wed, 09 Dec 2026 10:00:00 GMT";
    TScriptedReply ignoresRanges = Served();
    ignoresRanges.Ranges = false;
    const TScriptedReply wrongRange = WrongRange();
    struct TCase {
        const char* Name;
        std::vector<TScriptedReply> Replies;
        std::string IfRange;    // what the second request must send with its Range
        int64_t FinalSize;      // of the finished file
        bool ThirdWithoutRange; // the resume was refused: a third request from byte 0
        bool Appended = false;  // the second reply went on from where the first broke off
    };
    // A strong ETag goes into If-Range; with no ETag, or only a weak one, the date is sent. The
    // three Appended cases continue the partial file; a 200 to the ranged request or a changed
    // ETag restarts within two requests; a 416 or a wrong Content-Range costs a third request
    // without Range. In the 416 case the file has shrunk to kCut / 2 bytes.
    const TCase cases[] = {
        {"range honoured", {Cut(Served()), Served()}, "\"v1\"", kSize, false, true},
        {"dated validator",
         {Cut(Served(kSize, "", date)), Served(kSize, "", date)},
         date,
         kSize,
         false,
         true},
        {"weak ETag: the date counts",
         {Cut(Served(kSize, "W/\"v1\"", date)), Served(kSize, "W/\"v1\"", date)},
         date,
         kSize,
         false,
         true},
        {"server ignores the range", {Cut(Served()), ignoresRanges}, "\"v1\"", kSize, false},
        {"file changed in between",
         {Cut(Served()), Served(kSize, "\"v2\"")},
         "\"v1\"",
         kSize,
         false},
        {"range past the end: 416",
         {Cut(Served()), Served(kCut / 2), Served(kCut / 2)},
         "\"v1\"",
         kCut / 2,
         true},
        {"another range than asked", {Cut(Served()), wrongRange, Served()}, "\"v1\"", kSize, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FServer.ClearRequests();
        FReports.clear();
        Script(c.Replies);
        std::vector<std::pair<int, int>> notices;
        TFileDownloader d = Make();
        // One notice per retry, with the attempt number and the maximum; each case here retries
        // once, as attempt 1 of 3.
        d.SetRetryNotice([&](int Attempt, int Max) { notices.emplace_back(Attempt, Max); });
        std::string err;
        ASSERT_TRUE(d.Download(FServer.Url("/dl"), FTarget, err)) << err;
        EXPECT_EQ(d.Outcome(), doOk) << "not the failure of the first attempt";
        EXPECT_TRUE(TTestServer::FileHoldsPattern(FTarget, static_cast<uint64_t>(c.FinalSize)));
        EXPECT_FALSE(Exists(Part()));
        EXPECT_FALSE(Exists(Part() + ".resume"));
        EXPECT_EQ(notices, (std::vector<std::pair<int, int>>{{1, 3}}));

        const auto gets = Gets();
        ASSERT_EQ(gets.size(), c.ThirdWithoutRange ? 3u : 2u);
        EXPECT_EQ(gets[0].HeaderCount("Range"), 0u);
        const std::string range = gets[1].Header("Range");
        ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
        // The resume offset follows "bytes=" and must lie in 1..kCut: never past the cut, though
        // it may start before it.
        const int64_t from = std::stoll(range.substr(6));
        EXPECT_GT(from, 0);
        EXPECT_LE(from, kCut);
        // An open-ended range to the end of the file, with nothing after the dash.
        EXPECT_EQ(range, "bytes=" + std::to_string(from) + "-");
        EXPECT_EQ(gets[1].Header("If-Range"), c.IfRange);
        // A refused resume leads to a fresh request that sends neither Range nor If-Range.
        if (c.ThirdWithoutRange) {
            EXPECT_EQ(gets[2].HeaderCount("Range"), 0u);
            EXPECT_EQ(gets[2].HeaderCount("If-Range"), 0u);
        }
        // The bar never jumps back across a resume, and ends at the file's size.
        ASSERT_FALSE(FReports.empty());
        // Only when the second reply continued the file is the bar checked for never moving back;
        // the start-over cases are not checked for this.
        if (c.Appended) {
            for (std::size_t i = 1; i < FReports.size(); ++i)
                EXPECT_GE(FReports[i].Received, FReports[i - 1].Received);
        }
        EXPECT_EQ(FReports.back().Received, c.FinalSize);
        EXPECT_EQ(FReports.back().Total, c.FinalSize);
        ::unlink(FTarget.c_str());
    }
}

// Without a validator a partial file cannot be resumed safely: every retry starts over.
TEST_F(ResumeTest, WithoutAValidatorEveryAttemptStartsOver) {
    // Both replies lack ETag and Last-Modified, so the second request must go without Range.
    Script({Cut(Served(kSize, "")), Served(kSize, "")});
    TFileDownloader d = Make();
    std::string err;
    ASSERT_TRUE(d.Download(FServer.Url("/dl"), FTarget, err)) << err;
    EXPECT_TRUE(TTestServer::FileHoldsPattern(FTarget, kSize));
    const auto gets = Gets();
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].HeaderCount("Range"), 0u);
}

// Three cuts in a row use up the retries: the failure is reported, the ".part" file stays, and
// the next download resumes from it.
TEST_F(ResumeTest, ExhaustedRetriesKeepThePartForTheNextDownload) {
    // Five replies: four cut at 100000 to 400000 bytes, then a whole one. The first Download
    // spends the first four, one request and three retries, and fails; the second Download gets
    // the fifth.
    Script({Cut(Served(), 100000), Cut(Served(), 200000), Cut(Served(), 300000),
            Cut(Served(), 400000), Served()});
    std::vector<std::pair<int, int>> notices;
    {
        TFileDownloader d = Make();
        d.SetRetryNotice([&](int Attempt, int Max) { notices.emplace_back(Attempt, Max); });
        std::string err;
        EXPECT_FALSE(d.Download(FServer.Url("/dl"), FTarget, err));
        EXPECT_FALSE(err.empty());
        EXPECT_NE(err, "cancelled");
        EXPECT_EQ(d.Outcome(), doTransport);
        // A transport failure after the retries leaves the partial file usable, which Resumable()
        // reports.
        EXPECT_TRUE(d.Resumable());
        EXPECT_FALSE(d.NoSpace());
    }
    EXPECT_EQ(notices, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(Gets().size(), 4u);
    EXPECT_FALSE(Exists(FTarget)) << "a partial file never takes the installer's name";
    struct stat st {};
    // The ".part" file is kept with its owner-only mode; its size st.st_size is the offset the
    // next download must resume from.
    ASSERT_EQ(::stat(Part().c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TFileDownloader again = Make();
    std::string err;
    ASSERT_TRUE(again.Download(FServer.Url("/dl"), FTarget, err)) << err;
    EXPECT_TRUE(TTestServer::FileHoldsPattern(FTarget, kSize));
    const auto gets = Gets();
    ASSERT_EQ(gets.size(), 5u);
    // The fifth request asks for exactly the bytes after the kept part, so nothing is fetched
    // twice or skipped.
    EXPECT_EQ(gets[4].Header("Range"), "bytes=" + std::to_string(st.st_size) + "-");
}

// What is not worth another try ends at once and leaves nothing: an error status, a cancel,
// also one during the wait before a retry.
TEST_F(ResumeTest, NonRetryableEndsRemoveThePart) {
    {
        SCOPED_TRACE("error status on the resume");
        // The resume is answered with 503: a status error ends at once without another retry, so
        // only two requests are made, and the partial file and its ".resume" companion are
        // removed.
        Script({Cut(Served()), TScriptedReply::Status(503)});
        TFileDownloader d = Make();
        std::string err;
        EXPECT_FALSE(d.Download(FServer.Url("/dl"), FTarget, err));
        EXPECT_EQ(err, "HTTP 503");
        EXPECT_EQ(d.Outcome(), doHttpStatus);
        EXPECT_FALSE(d.Resumable());
        EXPECT_EQ(Gets().size(), 2u);
        EXPECT_FALSE(Exists(Part()));
        EXPECT_FALSE(Exists(Part() + ".resume"));
    }
    {
        SCOPED_TRACE("cancel while waiting to retry");
        FServer.ClearRequests();
        // Ten minutes: a cancel not noticed during the wait would hold the test that long. The
        // fixture's destructor restores the delays for later tests.
        SetDownloadRetryDelays({std::chrono::minutes(10)});
        Script({Cut(Served()), Served()});
        std::atomic<bool> cancel{false};
        TFileDownloader d = Make([&] { return cancel.load(); });
        // The first retry notice sets the flag, so from then on the cancel check answers true;
        // only the one cut request may be made.
        d.SetRetryNotice([&](int, int) { cancel = true; });
        std::string err;
        EXPECT_FALSE(d.Download(FServer.Url("/dl"), FTarget, err));
        EXPECT_EQ(err, "cancelled");
        EXPECT_EQ(d.Outcome(), doCancelled);
        EXPECT_EQ(Gets().size(), 1u) << "no retry after the cancel";
        EXPECT_FALSE(Exists(Part()));
        EXPECT_FALSE(Exists(Part() + ".resume"));
    }
}

// The server refuses the resume or answers another range: the download starts over once; when
// that happens again, it ends with what the server did, and nothing stays.
TEST_F(ResumeTest, ARangeRefusedAgainAfterStartingOverEnds) {
    const TScriptedReply wrongRange = WrongRange();
    struct TCase {
        const char* Name;
        TScriptedReply Answer; // to each resume
        std::string Err;
        TDownloadOutcome Outcome;
    };
    const TCase cases[] = {
        {"range past the end: 416", Served(1), "HTTP 416", doHttpStatus},
        {"another range than asked", wrongRange, "Unexpected Content-Range", doBadRange},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FServer.ClearRequests();
        // Cut, resume refused, start over, cut again, resume refused again.
        Script({Cut(Served()), c.Answer, Cut(Served()), c.Answer});
        TFileDownloader d = Make();
        std::string err;
        EXPECT_FALSE(d.Download(FServer.Url("/dl"), FTarget, err));
        EXPECT_EQ(err, c.Err);
        EXPECT_EQ(d.Outcome(), c.Outcome);
        // After a second refusal the partial file is dropped, so nothing is left to resume.
        EXPECT_FALSE(d.Resumable());
        const auto gets = Gets();
        ASSERT_EQ(gets.size(), 4u);
        // The third request is the start-over without Range; the fourth is the resume refused
        // again, which ends the download instead of starting over a second time.
        EXPECT_EQ(gets[2].HeaderCount("Range"), 0u);
        EXPECT_EQ(gets[3].HeaderCount("Range"), 1u);
        EXPECT_FALSE(Exists(FTarget));
        EXPECT_FALSE(Exists(Part()));
        EXPECT_FALSE(Exists(Part() + ".resume"));
    }
}

} // namespace
} // namespace kelvo
