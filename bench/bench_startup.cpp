// Start-up benchmark: time from starting the process to the first painted frame of its window,
// for the client and for a bare Qt window of the same size, in alternating runs on the current
// display. Both report the frame with the same probe (KelvoProbe.h); the child's CPU time is
// taken from the kernel. Prints the medians and the client's ratio to the bare window.
//
//   bench_startup [--runs N] [BRAVUNO [BARE_WINDOW]]   (default: 15 runs, the built programs)
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

long long NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct TRun {
    bool Ok = false;
    double FrameMs = 0; // start of the process to its first frame
    double CpuMs = 0;   // the whole process's user and system time
};

TRun RunOnce(const std::string& Program, const std::vector<std::string>& Env) {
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
    char* argv[] = {const_cast<char*>(Program.c_str()), nullptr};

    const long long start = NowNs();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, Program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFd[1]);
    if (rc != 0) {
        close(pipeFd[0]);
        std::fprintf(stderr, "%s: %s\n", Program.c_str(), std::strerror(rc));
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
    if (wait4(pid, &status, 0, &usage) != pid)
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

} // namespace

int main(int argc, char** argv) {
    int runs = 15;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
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
    // No saved registration, and a country request that is refused at once, so that the process
    // ends promptly after its first frame.
    const std::vector<std::string> env = {"BRAVUNO_PROBE_FIRST_FRAME=1",
                                          std::string("XDG_CONFIG_HOME=") + home,
                                          "BRAVUNO_API_URL=https://127.0.0.1:9/kelvo_api.php"};
    const char* names[] = {"bravuno", "bare Qt window"};
    std::vector<double> frame[2], cpu[2];
    bool ok = true;
    RunOnce(programs[0], env); // warms the page cache for both; not counted
    RunOnce(programs[1], env);
    for (int r = 0; r < runs; ++r) {
        for (int i = 0; i < 2; ++i) {
            const int which = r % 2 ? 1 - i : i; // alternate who goes first
            const TRun run = RunOnce(programs[which], env);
            if (!run.Ok) {
                std::fprintf(stderr, "%s: no first frame\n", names[which]);
                ok = false;
                continue;
            }
            frame[which].push_back(run.FrameMs);
            cpu[which].push_back(run.CpuMs);
        }
    }
    rmdir(home);

    std::printf("%-16s %8s %18s %14s\n", "start-up", "runs", "first frame ms", "CPU ms");
    for (int i = 0; i < 2; ++i)
        std::printf("%-16s %8zu %18.1f %14.1f\n", names[i], frame[i].size(), Median(frame[i]),
                    Median(cpu[i]));
    const double bare = Median(frame[1]);
    if (bare > 0)
        std::printf("%-16s %8s %18.2f %14.2f\n", "ratio", "", Median(frame[0]) / bare,
                    Median(cpu[1]) > 0 ? Median(cpu[0]) / Median(cpu[1]) : 0.0);
    return ok ? 0 : 1;
}
