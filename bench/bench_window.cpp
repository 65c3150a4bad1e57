// Window-thread stall benchmark: the real window, shown on the current display, goes through a
// whole journey against a loopback HTTPS server that plays the registration service and the
// download host: country list, registration, confirmation polls (pending, then confirmed), the
// download of a large signed installer with progress, its signature check and the hand-over to
// the shell (a recorder that answers at once). The window's own stall probe
// (BRAVUNO_PROBE_STALLS) records the longest gap of its event loop per phase. Also prints how
// long the check took from the last byte to the hand-over, next to `openssl dgst -sha256` of the
// same file.
//
//   bench_window [--size MiB]      (default 1024; needs DISPLAY, osslsigncode and openssl)
#include "CodeSigning.h"
#include "KelvoSettings.h"
#include "KelvoSystem.h"
#include "KelvoWorkers.h"
#include "TestServer.h"
#include "UnitKelvo.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelvo;

namespace {

// MakePe's program with Size bytes of data after its image, signed like the maker's installer.
bool MakeBigInstaller(const fs::path& Dir, uint64_t Size, fs::path& Out, fs::path& Root) {
    const test::TTestInstallers set = test::MakeTestInstallers(Dir);
    Root = set.Root;
    const fs::path in = Dir / "big-unsigned.exe";
    {
        std::ofstream f(in, std::ios::binary);
        const std::string pe = test::MakePe();
        f.write(pe.data(), static_cast<std::streamsize>(pe.size()));
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(TTestServer::PatternByte(i));
        for (uint64_t left = Size; left > 0;) {
            const uint64_t n = std::min<uint64_t>(left, block.size());
            f.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        if (!f)
            return false;
    }
    Out = Dir / "nomvariqVV.exe";
    test::SignPe(Dir / "orvanta.pem", Dir / "signer.key", "sha256", in, Out);
    fs::remove(in);
    return fs::exists(Out);
}

// This process's resident memory in KiB: the window, and the loopback server beside it.
long RssKiB() {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:" && in >> value)
            return value;
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

double SecondsOf(const std::string& Command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(Command.c_str()) != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Reply(const TRecordedRequest& Req, std::atomic<int>& Polls) {
    const std::string& b = Req.Body;
    if (b.find("action=countries") != std::string::npos)
        return R"({"status":"ok","countries":[{"iso":"AT","name":"Austria"},)"
               R"({"iso":"DE","name":"Germany"},{"iso":"US","name":"United States"}]})";
    if (b.find("action=register") != std::string::npos)
        return R"({"status":"pending","poll_token":"tok-1"})";
    // The first status poll finds the address unconfirmed, the next one confirmed.
    return ++Polls < 2 ? R"({"status":"pending"})" : R"({"status":"confirmed"})";
}

} // namespace

int main(int argc, char** argv) {
    uint64_t sizeMiB = 1024;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--size") == 0)
            sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);

    char folder[] = "/tmp/bravuno-bench-window-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = folder;
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "sign");
    std::printf("making a %llu MiB signed installer ...\n",
                static_cast<unsigned long long>(sizeMiB));
    std::fflush(stdout);
    fs::path installer, root;
    if (!MakeBigInstaller(dir / "sign", sizeMiB << 20, installer, root)) {
        std::fprintf(stderr, "bench_window: could not make the installer\n");
        return 1;
    }
    const fs::path stalls = dir / "stalls.txt";

    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    TTestServer server;
    std::atomic<int> polls{0};
    server.On("/api", [&polls](const TRecordedRequest& r) {
        return TScriptedReply::Json(Reply(r, polls));
    });
    server.Serve("/dl/nomvariqVV.exe", TScriptedReply::FromFile(installer.string()));
    setenv("BRAVUNO_API_URL", server.Url("/api").c_str(), 1);
    setenv("BRAVUNO_DOWNLOAD_URL", server.Url("/dl/nomvariqVV.exe").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    setenv("BRAVUNO_CODESIGN_CA_FILE", root.c_str(), 1);
    setenv("BRAVUNO_PUBLISHER", "Orvanta", 1);
    setenv("BRAVUNO_PROBE_STALLS", stalls.c_str(), 1);
    // The test server has read the settings already (they are read once per process): these
    // are the journey's.
    SetKelvoSettings(ReadKelvoSettings());
    std::atomic<bool> handedOver{false};
    SetShellOpener([&handedOver](const std::string&) {
        handedOver = true;
        return true;
    });

    bool timedOut = false;
    long idleRss = -1, peakRss = -1;
    {
        TForm1 window;
        window.show();
        // The user types while the countries load and presses Submit once they are in.
        QTimer driver;
        QElapsedTimer clock;
        clock.start();
        bool submitted = false;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (window.FDownloading)
                peakRss = std::max(peakRss, RssKiB());
            if (!submitted && !window.FCountriesLoading && window.FCountries.size() == 3) {
                submitted = true;
                idleRss = RssKiB();
                window.FEdFirst->SetText(QStringLiteral("Anna"));
                window.FEdLast->SetText(QStringLiteral("Schmidt"));
                window.FEdEmail->SetText(QStringLiteral("anna.schmidt@example.com"));
                window.FCbCountry->SetItemIndex(1);
                window.SubmitClick();
            }
            if (clock.elapsed() > 600000) {
                timedOut = true;
                app.quit();
            }
        });
        driver.start(50);
        app.exec(); // the window closes itself after the hand-over
    }
    WaitForWorkers(std::chrono::seconds(5));

    // Longest gap: wall time between two ticks of the window's 1 ms timer. Busy: the window
    // thread's own CPU time within the longest-busy gap, which a loaded machine cannot inflate.
    std::printf("\n%-12s %16s %16s %10s %10s\n", "phase", "longest gap ms", "busy in gap ms",
                "ticks", "span s");
    std::ifstream in(stalls);
    std::string phase;
    double ms = 0, busyMs = 0, checkMs = -1;
    long ticks = 0, spanMs = 0;
    bool stalled = false;
    while (in >> phase >> ms >> busyMs >> ticks >> spanMs) {
        std::printf("%-12s %16.1f %16.1f %10ld %10.2f\n", phase.c_str(), ms, busyMs, ticks,
                    spanMs / 1000.0);
        stalled = stalled || busyMs > 16.0;
        if (phase == "check")
            checkMs = static_cast<double>(spanMs);
    }
    // The median of three, as the file is read from the page cache like the window's check.
    double runs[3];
    for (double& r : runs)
        r = SecondsOf("openssl dgst -sha256 '" + installer.string() + "' >/dev/null");
    std::sort(std::begin(runs), std::end(runs));
    const double dgst = runs[1];
    std::printf("\nlast byte to hand-over: %.2f s; openssl dgst -sha256 of the same file: %.2f s\n",
                checkMs / 1000.0, dgst);
    std::printf("resident memory: %.1f MiB idle, %.1f MiB at most while downloading (window and "
                "loopback server in one process)\n",
                idleRss / 1024.0, peakRss / 1024.0);
    if (timedOut || !handedOver)
        std::fprintf(stderr, "bench_window: the journey did not reach the hand-over\n");
    fs::remove_all(dir);
    return timedOut || !handedOver ? 1 : (stalled ? 3 : 0);
}
