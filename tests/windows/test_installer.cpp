// The installer check on Windows: more than 2200 bytes, starting with "MZ", on a disk.
#include "InstallerCases.h"
#include "KelvoSystem.h"
#include "WinTestUtil.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

using namespace kelvo;
using namespace kelvo::test;

namespace {

class InstallerFile : public ::testing::Test {
  protected:
    fs::path Make(const std::wstring& Name, const std::string& Head, std::size_t Size) {
        std::string data = Head;
        data.resize(Size, '\x90');
        const fs::path path = FDir.Path() / Name;
        WriteAll(path, data);
        return path;
    }
    TTempDir FDir;
};

TEST_F(InstallerFile, NeedsMoreThan2200BytesStartingWithMZ) {
    int index = 0;
    for (const TInstallerCase& c : InstallerCases()) {
        const fs::path path = Make(L"file" + std::to_wstring(index++) + L".exe", c.Head, c.Size);
        EXPECT_EQ(IsValidInstaller(Utf8(path.wstring())), c.Valid)
            << c.Head.substr(0, 10) << " " << c.Size;
    }
    // A name beyond ASCII.
    const fs::path wide = Make(L"J\u00fcrgen \u00e4\u00f6.exe", "MZ", 4096);
    EXPECT_TRUE(IsValidInstaller(Utf8(wide.wstring())));
}

TEST_F(InstallerFile, WhatIsNotAReadableFileIsRejected) {
    const fs::path good = Make(L"good.exe", "MZ", 4096);
    EXPECT_FALSE(IsValidInstaller(Utf8((FDir.Path() / L"missing.exe").wstring())));
    EXPECT_FALSE(IsValidInstaller(""));
    EXPECT_FALSE(IsValidInstaller(Utf8(FDir.Path().wstring()))) << "a folder";

    // Another process writing it meanwhile does not stop the check.
    const HANDLE writer =
        CreateFileW(good.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(IsValidInstaller(Utf8(good.wstring())));
    CloseHandle(writer);

    // A pipe at the name is refused without waiting for data.
    const wchar_t* pipeName = L"\\\\.\\pipe\\kelvo-installer-check";
    const HANDLE pipe =
        CreateNamedPipeW(pipeName, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(IsValidInstaller(Utf8(pipeName)));
    CloseHandle(pipe);
}

} // namespace
