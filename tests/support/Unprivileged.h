// Runs a part of a test as an ordinary user, so that cases about file permissions hold whoever
// runs the suite: root (as in CI) is not bound by permissions, so the part runs in a forked child
// that gives up root for the unprivileged user "nobody". A suite run by an ordinary user runs the
// part in a child too, as that user, so both ways take the same path.
//
// The child's failed checks come back to the parent as failures of the running test, with their
// file and line; a child that crashes or cannot drop root fails the test as well.
#pragma once

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace kelvo {

class TUnprivileged {
  public:
    // The user the child runs as: "nobody" under root, else the caller.
    static uid_t User() { return ::geteuid() == 0 ? NobodyUid() : ::geteuid(); }
    static gid_t Group() { return ::geteuid() == 0 ? NobodyGid() : ::getegid(); }

    // Runs Body(Folder) in a child as User(). Folder is a fresh folder owned by that user, removed
    // afterwards. Returns after the child has ended; its failures are the test's.
    static void Run(const std::function<void(const std::string& Folder)>& Body) {
        std::string folder =
            (std::filesystem::temp_directory_path() / "bravuno-user-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return;
        }
        if (::chown(folder.c_str(), User(), Group()) != 0) {
            ADD_FAILURE() << "chown " << folder << ": " << std::strerror(errno);
        } else {
            RunInChild(folder, Body);
        }
        std::error_code ec;
        // The child may have left folders without write permission; the parent may lack it too
        // when it is no root, so open them up first.
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                ::chmod(it->path().c_str(), 0700);
        ::chmod(folder.c_str(), 0700);
        std::filesystem::remove_all(folder, ec);
    }

  private:
    static uid_t NobodyUid() {
        const passwd* pw = ::getpwnam("nobody");
        return pw ? pw->pw_uid : 65534;
    }
    static gid_t NobodyGid() {
        const group* gr = ::getgrnam("nogroup");
        return gr ? gr->gr_gid : 65534;
    }

    // One record per failed check: file, line and message, each ended by a NUL byte.
    static void Send(int Fd, const std::string& Text) {
        const std::string record = Text + '\0';
        const char* p = record.data();
        std::size_t left = record.size();
        while (left > 0) {
            const ssize_t n = ::write(Fd, p, left);
            if (n <= 0 && errno != EINTR)
                return;
            if (n > 0) {
                p += n;
                left -= static_cast<std::size_t>(n);
            }
        }
    }

    static void RunInChild(const std::string& Folder,
                           const std::function<void(const std::string&)>& Body) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return;
        }
        if (pid == 0) {
            ::close(pipeFds[0]);
            ChildMain(pipeFds[1], Folder, Body);
        }
        ::close(pipeFds[1]);
        std::string data;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0)
                data.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        ::close(pipeFds[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Records come in threes: file, line, message.
        std::size_t at = 0;
        auto next = [&]() {
            const std::size_t end = data.find('\0', at);
            if (end == std::string::npos)
                return std::string();
            std::string field = data.substr(at, end - at);
            at = end + 1;
            return field;
        };
        while (at < data.size()) {
            const std::string file = next();
            const int line = std::atoi(next().c_str());
            const std::string message = next();
            ADD_FAILURE_AT(file.c_str(), line) << "as uid " << User() << ": " << message;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ADD_FAILURE() << "the child running as uid " << User() << " did not end cleanly ("
                          << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                  : "status " + std::to_string(WEXITSTATUS(status)))
                          << ")";
    }

    [[noreturn]] static void ChildMain(int Fd, const std::string& Folder,
                                       const std::function<void(const std::string&)>& Body) {
        auto fail = [Fd](const std::string& Why) {
            Send(Fd, __FILE__);
            Send(Fd, std::to_string(__LINE__));
            Send(Fd, Why);
            ::_exit(2);
        };
        if (::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(NobodyGid()) != 0 ||
                ::setuid(NobodyUid()) != 0)
                fail(std::string("cannot give up root: ") + std::strerror(errno));
            if (::setuid(0) == 0)
                fail("root could be taken back");
        }
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            Body(Folder);
        }
        for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult& r = results.GetTestPartResult(i);
            if (!r.failed())
                continue;
            Send(Fd, r.file_name() ? r.file_name() : "");
            Send(Fd, std::to_string(r.line_number()));
            Send(Fd, r.message());
        }
        ::close(Fd);
        // No exit handlers: they belong to the parent (its test server, its temporary folders).
        ::_exit(0);
    }
};

} // namespace kelvo
