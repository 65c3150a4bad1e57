// Start-up benchmark: time from starting the process to the first painted frame of its window,
// for the client and for two yardsticks shown by the same Qt: a bare window of the same size,
// and the same with one line of text. All report the frame with the same probe (KelvoProbe.h),
// which ends the process there. Runs alternate between the programs; the medians of the wall
// time and of the process's CPU time are printed with the client's ratios. With valgrind on the
// PATH, each program then runs once under callgrind, and the instructions of its main (window)
// thread and of all its threads up to the first frame are printed as well: on a shared machine
// they hold still where the clock does not.
//
//   bench_startup [--runs N] [--no-instructions] [BRAVUNO [BARE_WINDOW]]
//   (default: 15 runs; the programs built beside this one)
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

long long NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct TRun {
    bool Ok = false;
    pid_t Pid = 0;
    double FrameMs = 0; // start of the process to its first frame
    double CpuMs = 0;   // the process's user and system time
};

TRun RunOnce(const std::vector<std::string>& Argv, const std::vector<std::string>& Env) {
    TRun run;
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFd[0]);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    for (const std::string& e : Env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const std::string& a : Argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const long long start = NowNs();
    const int rc = posix_spawnp(&run.Pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFd[1]);
    if (rc != 0) {
        close(pipeFd[0]);
        std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(rc));
        return run;
    }
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(pipeFd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(pipeFd[0]);
    int status = 0;
    rusage usage{};
    if (wait4(run.Pid, &status, 0, &usage) != run.Pid)
        return run;
    const size_t at = out.find("first-frame ");
    if (at == std::string::npos || !WIFEXITED(status))
        return run;
    const long long frame = std::atoll(out.c_str() + at + 12);
    run.FrameMs = (frame - start) / 1e6;
    run.CpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    run.Ok = run.FrameMs > 0;
    return run;
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string SelfDir() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    return self.substr(0, self.rfind('/'));
}

bool OnPath(const std::string& Tool) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t from = 0; from <= dirs.size();) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos)
            to = dirs.size();
        if (access((dirs.substr(from, to - from) + "/" + Tool).c_str(), X_OK) == 0)
            return true;
        from = to + 1;
    }
    return false;
}

long long Totals(const fs::path& File) {
    std::ifstream in(File);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("totals:", 0) == 0)
            return std::atoll(line.c_str() + 7);
    return -1;
}

// Instructions of the main thread and of all threads, from callgrind's per-thread files.
struct TCount {
    long long Main = -1;
    long long All = 0;
};

TCount CountInstructions(const std::vector<std::string>& Argv, const std::vector<std::string>& Env,
                         const fs::path& Dir) {
    std::vector<std::string> argv = {"valgrind", "--tool=callgrind", "--separate-threads=yes",
                                     "--callgrind-out-file=" + (Dir / "cg.%p").string(), "-q"};
    argv.insert(argv.end(), Argv.begin(), Argv.end());
    const TRun run = RunOnce(argv, Env);
    TCount count;
    if (!run.Ok)
        return count;
    const std::string prefix = "cg." + std::to_string(run.Pid) + "-";
    for (const auto& entry : fs::directory_iterator(Dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        const long long n = Totals(entry.path());
        count.All += std::max(n, 0LL);
        if (name == prefix + "01")
            count.Main = n;
    }
    return count;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 15;
    bool instructions = true;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--no-instructions") == 0)
            instructions = false;
        else
            programs.push_back(argv[i]);
    }
    const std::string dir = SelfDir();
    if (programs.size() < 1)
        programs.push_back(dir + "/../app/bravuno");
    if (programs.size() < 2)
        programs.push_back(dir + "/bare_window");
    if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "bench_startup: no DISPLAY\n");
        return 2;
    }

    char home[] = "/tmp/bravuno-startup-XXXXXX";
    if (!mkdtemp(home)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = home;
    fs::create_directories(work / "runtime");
    fs::permissions(work / "runtime", fs::perms::owner_all);
    // No saved registration, and a country request that is refused at once.
    const std::vector<std::string> env = {"BRAVUNO_PROBE_FIRST_FRAME=1",
                                          "XDG_CONFIG_HOME=" + (work / "config").string(),
                                          "XDG_RUNTIME_DIR=" + (work / "runtime").string(),
                                          "BRAVUNO_API_URL=https://127.0.0.1:9/kelvo_api.php"};

    struct TProgram {
        const char* Name;
        std::vector<std::string> Argv;
        std::vector<double> Frame, Cpu;
        TCount Count;
    };
    TProgram progs[] = {{"bravuno", {programs[0]}, {}, {}, {}},
                        {"bare window", {programs[1]}, {}, {}, {}},
                        {"bare + 1 label", {programs[1], "--label"}, {}, {}, {}}};
    constexpr int kProgs = 3;
    bool ok = true;
    for (TProgram& p : progs) // warms the page cache; not counted
        RunOnce(p.Argv, env);
    for (int r = 0; r < runs; ++r) {
        for (int i = 0; i < kProgs; ++i) {
            TProgram& p = progs[(i + r) % kProgs]; // each goes first in turn
            const TRun run = RunOnce(p.Argv, env);
            if (!run.Ok) {
                std::fprintf(stderr, "%s: no first frame\n", p.Name);
                ok = false;
                continue;
            }
            p.Frame.push_back(run.FrameMs);
            p.Cpu.push_back(run.CpuMs);
        }
    }
    instructions = instructions && OnPath("valgrind");
    if (instructions) {
        fs::create_directories(work / "callgrind");
        for (TProgram& p : progs)
            p.Count = CountInstructions(p.Argv, env, work / "callgrind");
    }
    fs::remove_all(work);

    std::printf("%-16s %6s %16s %10s", "start-up", "runs", "first frame ms", "CPU ms");
    if (instructions)
        std::printf(" %16s %16s", "main thread Mi", "all threads Mi");
    std::printf("\n");
    for (const TProgram& p : progs) {
        std::printf("%-16s %6zu %16.1f %10.1f", p.Name, p.Frame.size(), Median(p.Frame),
                    Median(p.Cpu));
        if (instructions)
            std::printf(" %16.1f %16.1f", p.Count.Main / 1e6, p.Count.All / 1e6);
        std::printf("\n");
    }
    for (int i = 1; i < kProgs; ++i) {
        const TProgram& y = progs[i];
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("%-16s %6s %16.2f %10.2f",
                    ("ratio to " + std::string(i == 1 ? "bare" : "label")).c_str(), "",
                    ratio(Median(progs[0].Frame), Median(y.Frame)),
                    ratio(Median(progs[0].Cpu), Median(y.Cpu)));
        if (instructions)
            std::printf(" %16.2f %16.2f", ratio(progs[0].Count.Main, y.Count.Main),
                        ratio(progs[0].Count.All, y.Count.All));
        std::printf("\n");
    }
    return ok ? 0 : 1;
}
