// bravuno-service as scripts start it: its command line, the two lines it prints once it listens,
// and a clean stop on SIGTERM.
#include "ServiceTestKit.h"

#include <gtest/gtest.h>

#include <regex>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The child inherits this process's own environment, passed to posix_spawn below.
extern char** environ;

namespace kelvo::test {
namespace {

// Runs the service executable as a child process. Its stdout goes to a pipe that is read line by
// line, and its stderr goes to a file. A child still running when the object dies is killed and
// reaped.
class TServiceProcess {
  public:
    // If the pipe cannot be made, the object stays empty: FPid is -1 and FOut is null, so Line
    // returns empty and StopWith returns -1.
    explicit TServiceProcess(std::vector<std::string> Args, const std::string& ErrFile) {
        Args.insert(Args.begin(), BRAVUNO_SERVICE_EXE);
        // argv points into the strings of Args, which outlive the spawn call. The list ends with a
        // null pointer, as exec requires.
        std::vector<char*> argv;
        for (auto& a : Args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child, the pipe's write end becomes stdout and its read end is closed. stderr is
        // opened fresh with O_TRUNC, so ErrFile holds only this run's messages.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addopen(&fa, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // On failure FPid becomes -1, so the destructor and StopWith leave it alone.
        if (posix_spawn(&FPid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            FPid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must close its copy of the write end. Otherwise the pipe never reports end of
        // file, and Line would block after the child exits instead of returning empty.
        close(out[1]);
        FOut = fdopen(out[0], "r");
    }
    // Kills with SIGKILL and then waits, so a test that fails early leaves neither a running
    // service nor a zombie.
    ~TServiceProcess() {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        if (FOut)
            fclose(FOut);
    }

    // The next line of its output; empty at the end.
    std::string Line() {
        // getline allocates and grows buf itself, and buf is freed whatever came back. n is -1 at
        // end of file or on error, which yields the empty string.
        char* buf = nullptr;
        size_t cap = 0;
        ssize_t n = FOut ? getline(&buf, &cap, FOut) : -1;
        std::string line = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
        free(buf);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line;
    }

    // Sends the signal and returns the exit status (-1 unless it exited normally).
    int StopWith(int Signal) {
        if (FPid <= 0)
            return -1;
        kill(FPid, Signal);
        return Wait();
    }
    // Blocks until the child ends. FPid is cleared first so the destructor will not signal a pid
    // that was already reaped. Death by a signal counts as -1.
    int Wait() {
        int status = 0;
        pid_t pid = FPid;
        FPid = -1;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

  private:
    pid_t FPid = -1;
    FILE* FOut = nullptr;
};

class ServiceExecutable : public ::testing::Test {
  protected:
    // libcurl's global setup runs once for the suite, before any test makes a request.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    TTempDir Dir;
    // Every new TServiceProcess truncates this file, so reading it right after Wait shows only
    // that child's messages.
    std::string ErrFile() const { return Dir.Path().string() + "/stderr.txt"; }
};

TEST_F(ServiceExecutable, PrintsWhereItListensAndStopsCleanly) {
    std::string data = Dir.Path().string() + "/data dir"; // a blank in the path is fine
    std::string installer = Dir.Path().string() + "/setup.exe";
    // 5002 bytes beginning with MZ; the download below must return exactly these.
    std::string bytes = "MZ" + std::string(5000, 'i');
    WriteAll(installer, bytes);
    // Port 0 lets the system pick a free port, and the service reports the real one on its first
    // output line.
    TServiceProcess svc({"--port", "0", "--data", data, "--installer", installer}, ErrFile());

    std::smatch m;
    std::string listening = svc.Line();
    // On a mismatch, the line and the service's stderr are printed to show why it did not start.
    ASSERT_TRUE(
        std::regex_match(listening, m, std::regex(R"(listening on https://127\.0\.0\.1:(\d+))")))
        << listening << "\n"
        << ReadAll(ErrFile());
    int port = std::stoi(m[1]);
    EXPECT_GT(port, 0);
    // The second line names the CA file inside the data folder, with the blank in the path kept as
    // given.
    std::string certificate = svc.Line();
    EXPECT_EQ(certificate, "certificate " + data + "/ca.pem");
    // The outbox's address holds the key that the data folder keeps for the service's user.
    std::string key = ReadAll(data + "/outbox-key");
    // The file holds the 64-character key and a newline, hence 65. The newline is dropped before
    // comparing with the third output line.
    ASSERT_EQ(key.size(), 65u);
    key.pop_back();
    EXPECT_EQ(svc.Line(),
              "outbox https://127.0.0.1:" + std::to_string(port) + "/outbox?key=" + key);

    THttpRequest r;
    r.CaFile = data + "/ca.pem";
    // The request trusts only the CA the service wrote, and the body must equal the installer
    // bytes exactly.
    r.Url = "https://127.0.0.1:" + std::to_string(port) + "/download/nomvariqVV.exe";
    THttpReply got = Https(r);
    EXPECT_EQ(got.Status, 200) << got.Error;
    EXPECT_TRUE(got.Body == bytes);
    r.Url = "https://127.0.0.1:" + std::to_string(port) + "/fullversion/kelvo_api.php";
    r.Method = "POST";
    r.Body = Form({{"action", "register"},
                   {"lang", "en"},
                   {"first_name", "Eva"},
                   {"last_name", "Lind"},
                   {"email", "eva@example.com"},
                   {"country", "SE"}});
    TApiResult reg = ParseApi(Https(r));
    EXPECT_EQ(reg.Status, "pending");

    // SIGTERM must end the process with exit status 0. Death by the signal itself would make Wait
    // report -1.
    EXPECT_EQ(svc.StopWith(SIGTERM), 0);
    // Once the process has exited the log is complete. It must record the request line with its
    // status, yet hold none of the address, the poll token or the outbox key.
    std::string log = ReadAll(ErrFile());
    EXPECT_EQ(log.find("eva@example.com"), std::string::npos) << "no address in the log";
    EXPECT_EQ(log.find(reg.PollToken), std::string::npos) << "no token in the log";
    EXPECT_EQ(log.find(key), std::string::npos) << "no outbox key in the log";
    EXPECT_NE(log.find("POST /fullversion/kelvo_api.php 200"), std::string::npos) << log;

    // The next start finds the same certificate and the registration.
    TServiceProcess again({"--port", "0", "--data", data}, ErrFile());
    // No --installer this time: the data folder alone must carry the certificate and the stored
    // registration.
    std::string line = again.Line();
    ASSERT_TRUE(
        std::regex_match(line, m, std::regex(R"(listening on https://127\.0\.0\.1:(\d+))")));
    EXPECT_EQ(again.Line(), certificate);
    r.Body = Form({{"action", "status"}, {"lang", "en"}, {"token", reg.PollToken}});
    r.Url = "https://127.0.0.1:" + std::string(m[1]) + "/kelvo_api.php";
    EXPECT_EQ(ParseApi(Https(r)).Status, "pending");
    // SIGINT must stop it as cleanly as SIGTERM.
    EXPECT_EQ(again.StopWith(SIGINT), 0);
}

TEST_F(ServiceExecutable, RefusesBadArgumentsAndUnusableSettings) {
    // Each set is a usage error: a flag with no value, a port that is not a number or is out of
    // range (70000, -1), an unknown flag or a stray argument.
    const std::vector<std::vector<std::string>> bad = {
        {"--port"}, {"--port", "http"}, {"--port", "70000"}, {"--port", "-1"},
        {"--data"}, {"--verbose"},      {"extra"},
    };
    for (const auto& args : bad) {
        TServiceProcess svc(args, ErrFile());
        EXPECT_EQ(svc.Line(), "");
        // Usage errors exit with 2 before anything is printed on stdout; args[0] names the case in
        // a failure.
        EXPECT_EQ(svc.Wait(), 2) << args[0];
        EXPECT_NE(ReadAll(ErrFile()).find("usage:"), std::string::npos);
    }
    // Settings that parse but cannot be used exit with 1 instead, naming the cause on stderr.
    TServiceProcess noInstaller({"--port", "0", "--data", Dir.Path().string() + "/d", "--installer",
                                 Dir.Path().string() + "/nothing.exe"},
                                ErrFile());
    EXPECT_EQ(noInstaller.Line(), "");
    EXPECT_EQ(noInstaller.Wait(), 1);
    EXPECT_NE(ReadAll(ErrFile()).find("nothing.exe"), std::string::npos);
    // A device never ends: refused at once instead of read until memory runs out.
    TServiceProcess endless(
        {"--port", "0", "--data", Dir.Path().string() + "/d", "--installer", "/dev/zero"},
        ErrFile());
    EXPECT_EQ(endless.Line(), "");
    EXPECT_EQ(endless.Wait(), 1);
    EXPECT_NE(ReadAll(ErrFile()).find("/dev/zero is not a regular file"), std::string::npos)
        << ReadAll(ErrFile());
    // Nor does it start on a data folder that others may write.
    std::filesystem::create_directories(Dir.Path().string() + "/open");
    // perms::all is mode 0777, so the folder is writable by group and others.
    std::filesystem::permissions(Dir.Path().string() + "/open", std::filesystem::perms::all);
    TServiceProcess open({"--port", "0", "--data", Dir.Path().string() + "/open"}, ErrFile());
    EXPECT_EQ(open.Line(), "");
    EXPECT_EQ(open.Wait(), 1);
    EXPECT_NE(ReadAll(ErrFile()).find("may be written by others"), std::string::npos)
        << ReadAll(ErrFile());

    // A port that is taken.
    TServiceProcess first({"--port", "0", "--data", Dir.Path().string() + "/d"},
                          Dir.Path().string() + "/e1.txt");
    std::string line = first.Line();
    std::string port = line.substr(line.rfind(':') + 1);
    // A second service on that port must fail to listen and exit with 1 while first keeps running.
    TServiceProcess second({"--port", port, "--data", Dir.Path().string() + "/d2"}, ErrFile());
    EXPECT_EQ(second.Line(), "");
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(ReadAll(ErrFile()).find("cannot listen"), std::string::npos);
    EXPECT_EQ(first.StopWith(SIGTERM), 0);
}

} // namespace
} // namespace kelvo::test
