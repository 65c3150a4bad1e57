// Download benchmark: the installer downloader against the curl command-line tool.
//
// By default a loopback HTTPS test server generates the body on the fly (never held in memory);
// with --url and --ca the clients fetch from a server of the caller's (bench/run.sh starts nginx
// with a throw-away certificate). Each client runs as its own process, so that its peak resident
// memory can be read from the kernel after it exits: the downloader as this program's own
// "--client" mode, curl as "curl -o FILE --cacert CA URL", and curl into /dev/null, which writes
// nothing and so marks what the connection itself allows. Runs alternate between the clients;
// the best and median throughput of each and the largest peak memory are printed, with the
// downloader's ratios to both curl runs.
//
//   bench_download [--size MiB]... [--runs N]             (default: --size 64 --size 1024 --runs 5)
//   bench_download --url URL --ca CA_FILE --size MiB [--runs N]
//   bench_download --make-file PATH MiB     (writes the pattern bytes that the checks expect)
#include "KelvoDownloader.h"
#include "TestServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct TRun {
    bool Ok = false;
    double Seconds = 0;
    long PeakRssKiB = 0;
};

// Starts Argv as a child process and waits for it; wall time and the child's peak memory.
TRun RunProcess(const std::vector<std::string>& Argv) {
    std::vector<char*> argv;
    for (const std::string& a : Argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    TRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        return run;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.PeakRssKiB = usage.ru_maxrss;
    run.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The downloader as the window's worker uses it: a progress callback and a cancel flag.
int ClientMain(const std::string& Url, const std::string& File) {
    std::atomic<bool> cancel{false};
    long reports = 0;
    kelvo::TFileDownloader downloader([&reports](int64_t, int64_t) { ++reports; },
                                      [&cancel] { return cancel.load(); });
    std::string err;
    if (!downloader.Download(Url, File, err)) {
        std::fprintf(stderr, "download failed: %s\n", err.c_str());
        return 1;
    }
    return reports > 0 ? 0 : 1;
}

// A file of the test server's pattern bytes, for a server of the caller's to serve, so that the
// downloads can be checked byte for byte.
int MakeFile(const std::string& Path, uint64_t Bytes) {
    FILE* out = std::fopen(Path.c_str(), "wb");
    if (!out) {
        std::perror(Path.c_str());
        return 1;
    }
    constexpr uint64_t kBlock = 1 << 20;
    bool ok = true;
    for (uint64_t at = 0; ok && at < Bytes; at += kBlock) {
        const std::string block =
            kelvo::TTestServer::PatternBytes(at, static_cast<size_t>(std::min(kBlock, Bytes - at)));
        ok = std::fwrite(block.data(), 1, block.size(), out) == block.size();
    }
    ok = std::fclose(out) == 0 && ok;
    return ok ? 0 : 1;
}

double MiBps(uint64_t Bytes, double Seconds) {
    return Bytes / (1024.0 * 1024.0) / Seconds;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--client") == 0)
        return ClientMain(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--make-file") == 0)
        return MakeFile(argv[2], std::strtoull(argv[3], nullptr, 10) << 20);

    std::vector<uint64_t> sizesMiB;
    int runs = 5;
    std::string externalUrl, externalCa;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0)
            sizesMiB.push_back(std::strtoull(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--url") == 0)
            externalUrl = argv[i + 1];
        else if (std::strcmp(argv[i], "--ca") == 0)
            externalCa = argv[i + 1];
    }
    if (!externalUrl.empty() && (externalCa.empty() || sizesMiB.size() != 1)) {
        std::fprintf(stderr, "bench_download: --url needs --ca and the file's one --size\n");
        return 2;
    }
    if (sizesMiB.empty())
        sizesMiB = {64, 1024};

    // Only without --url: the in-process server, which also points BRAVUNO_CA_FILE at its CA.
    std::unique_ptr<kelvo::TTestServer> server;
    std::string ca = externalCa;
    if (externalUrl.empty()) {
        server = std::make_unique<kelvo::TTestServer>();
        ca = kelvo::TTestServer::CaFile();
    } else {
        setenv("BRAVUNO_CA_FILE", externalCa.c_str(), 1);
    }
    char folder[] = "/tmp/bravuno-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string target = std::string(folder) + "/nomvariqVV.exe";
    const std::string self = "/proc/self/exe";
    char selfPath[4096] = {};
    const ssize_t n = readlink(self.c_str(), selfPath, sizeof(selfPath) - 1);
    const std::string program = n > 0 ? std::string(selfPath, static_cast<size_t>(n)) : argv[0];

    std::printf("%-10s %-18s %12s %12s %14s\n", "size", "client", "best MiB/s", "median MiB/s",
                "peak RSS MiB");
    bool allOk = true;
    for (const uint64_t mib : sizesMiB) {
        const uint64_t bytes = mib * 1024 * 1024;
        std::string url = externalUrl;
        if (server) {
            const std::string path = "/big-" + std::to_string(mib) + ".bin";
            server->Serve(path, kelvo::TScriptedReply::Generated(static_cast<int64_t>(bytes)));
            url = server->Url(path);
        }

        struct TClient {
            const char* Name;
            std::vector<std::string> Argv;
            bool ToFile;
            std::vector<double> Speeds;
            long PeakKiB = 0;
        };
        TClient clients[] = {
            {"downloader", {program, "--client", url, target}, true, {}, 0},
            {"curl -o", {"curl", "-sS", "--fail", "-o", target, "--cacert", ca, url}, true, {}, 0},
            {"curl -o /dev/null",
             {"curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", ca, url},
             false,
             {},
             0},
        };
        for (int r = 0; r < runs; ++r) {
            for (TClient& c : clients) {
                ::unlink(target.c_str());
                const TRun run = RunProcess(c.Argv);
                struct stat st {};
                const bool complete =
                    run.Ok && (!c.ToFile || (::stat(target.c_str(), &st) == 0 &&
                                             static_cast<uint64_t>(st.st_size) == bytes));
                // The first run of each size also proves the content, outside the timing.
                const bool intact =
                    complete &&
                    (!c.ToFile || r > 0 || kelvo::TTestServer::FileHoldsPattern(target, bytes));
                if (!intact) {
                    std::fprintf(stderr, "%s failed on %llu MiB\n", c.Name,
                                 static_cast<unsigned long long>(mib));
                    allOk = false;
                    continue;
                }
                c.Speeds.push_back(MiBps(bytes, run.Seconds));
                c.PeakKiB = std::max(c.PeakKiB, run.PeakRssKiB);
            }
        }
        ::unlink(target.c_str());

        constexpr int kClients = 3;
        double best[kClients] = {};
        double median[kClients] = {};
        for (int i = 0; i < kClients; ++i) {
            TClient& c = clients[i];
            if (c.Speeds.empty())
                continue;
            std::sort(c.Speeds.begin(), c.Speeds.end());
            best[i] = c.Speeds.back();
            median[i] = c.Speeds[c.Speeds.size() / 2];
            std::printf("%-10s %-18s %12.0f %12.0f %14.1f\n",
                        (std::to_string(mib) + " MiB").c_str(), c.Name, best[i], median[i],
                        c.PeakKiB / 1024.0);
        }
        for (int i = 1; i < kClients; ++i)
            if (best[i] > 0 && median[i] > 0)
                std::printf("%-10s throughput downloader / %s: best %.2f, median %.2f\n",
                            (std::to_string(mib) + " MiB").c_str(), clients[i].Name,
                            best[0] / best[i], median[0] / median[i]);
    }
    ::rmdir(folder);
    return allOk ? 0 : 1;
}
