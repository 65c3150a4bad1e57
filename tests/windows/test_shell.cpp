// Shell open on Windows: a real program started through the shell, whose file name says how it
// ends (see shell_child.cpp).
#include "KelvoSystem.h"
#include "WinTestUtil.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

using namespace kelvo;
using namespace kelvo::test;
using namespace std::chrono_literals;

namespace {

fs::path Child() {
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    return fs::path(std::wstring(self, n)).parent_path() / L"kelvo_shell_child.exe";
}

class ShellOpenTest : public ::testing::Test {
  protected:
    // A copy of the child program under Name in the test's folder.
    fs::path Program(const std::wstring& Name) {
        const fs::path path = FDir.Path() / Name;
        fs::create_directories(path.parent_path());
        fs::copy_file(Child(), path, fs::copy_options::overwrite_existing);
        return path;
    }
    static bool Ran(const fs::path& Program) {
        return fs::exists(fs::path(Program.wstring() + L".ran"));
    }
    TTempDir FDir;
};

TEST_F(ShellOpenTest, ResultIsTheProgramsExitWithinTheGracePeriod) {
    const struct {
        const wchar_t* Name;
        bool Ok;
    } cases[] = {
        {L"exit0.exe", true},
        {L"exit3.exe", false},
        {L"with blanks \u00fc\\exit0 \u00e4.exe", true},
    };
    for (const auto& c : cases) {
        const fs::path program = Program(c.Name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ShellOpen(Utf8(program.wstring()), 30s), c.Ok) << Utf8(c.Name);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "not waited out";
        EXPECT_TRUE(Ran(program)) << Utf8(c.Name);
    }
}

TEST_F(ShellOpenTest, WhatCannotBeOpenedGivesFalse) {
    EXPECT_FALSE(ShellOpen(Utf8((FDir.Path() / L"missing.exe").wstring()), 5s));
    const fs::path dashed = Program(L"-exit0.exe");
    const fs::path cwdDashed = dashed.filename();
    // A target that looks like an option is never handed over, even where it names a program.
    SetCurrentDirectoryW(FDir.Path().c_str());
    EXPECT_FALSE(ShellOpen(Utf8(cwdDashed.wstring()), 5s));
    EXPECT_FALSE(Ran(dashed));
    EXPECT_FALSE(ShellOpen("", 5s));
}

// An installer keeps running while the user goes through it: past the grace period it counts as
// started and is never stopped.
TEST_F(ShellOpenTest, AProgramStillRunningAfterTheGracePeriodCountsAsStarted) {
    const fs::path program = Program(L"sleep.exe");
    EXPECT_TRUE(ShellOpen(Utf8(program.wstring()), 300ms));
    const fs::path pidFile = program.wstring() + L".pid";
    for (int i = 0; i < 1000 && ReadAll(pidFile).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    const DWORD pid = static_cast<DWORD>(std::stoul("0" + ReadAll(pidFile)));
    ASSERT_NE(pid, 0u);
    const HANDLE process = OpenProcess(
        PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(process, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE)) << "the program was stopped";
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
}

TEST_F(ShellOpenTest, AReplacedOpenerTakesOverUntilReset) {
    std::vector<std::string> seen;
    SetShellOpener([&seen](const std::string& Target) {
        seen.push_back(Target);
        return Target == "yes";
    });
    EXPECT_TRUE(ShellOpen("yes"));
    EXPECT_FALSE(ShellOpen("-dash"));
    SetShellOpener({});
    EXPECT_EQ(seen, (std::vector<std::string>{"yes", "-dash"}));
    const fs::path program = Program(L"exit0.exe");
    EXPECT_TRUE(ShellOpen(Utf8(program.wstring())));
}

} // namespace
