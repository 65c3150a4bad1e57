// The downloader's target file on Windows: created new, owner-only and unshared; removed unless
// some process still holds it.
#include "KelvoFile.h"
#include "WinTestUtil.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Opens an existing file with the given access and sharing; on failure it returns
// INVALID_HANDLE_VALUE and GetLastError tells why, a sharing violation where the current holder
// shares nothing.
HANDLE OpenShared(const fs::path& Path, DWORD Access, DWORD Share) {
    return CreateFileW(Path.c_str(), Access, Share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

class TargetFile : public ::testing::Test {
  protected:
    // Builds a path in the test's folder and turns it into UTF-8, the form the file functions
    // under test take.
    std::string Name(const wchar_t* Leaf) const { return Utf8((FDir.Path() / Leaf).wstring()); }
    TTempDir FDir;
};

TEST_F(TargetFile, CreatedNewOwnerOnlyAndSharedWithNobody) {
    // The blank and the non-ASCII letter check that the UTF-8 name reaches the system as the same
    // wide path.
    const fs::path path = FDir.Path() / L"nomvariq \u00fc.exe";
    TOutFile file;
    std::string err;
    ASSERT_TRUE(file.CreateNew(Utf8(path.wstring()), err)) << err;
    EXPECT_TRUE(file.IsOpen());

    // No other handle, not even a reader that allows everything, while it is being written.
    const HANDLE other =
        OpenShared(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    // Read straight after the failed open, so no other system call has replaced the error code
    // yet.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (other != INVALID_HANDLE_VALUE)
        CloseHandle(other);

    // Starts true so the test sees Write clear the flag rather than leave it as it was.
    bool noSpace = true;
    ASSERT_TRUE(file.Write("MZ", 2, err, noSpace)) << err;
    EXPECT_FALSE(noSpace);
    // The second write of 70000 bytes must follow the first in order, so the file read back is
    // 70002 bytes: "MZ" then the block.
    const std::string block(70000, 'x');
    ASSERT_TRUE(file.Write(block.data(), block.size(), err, noSpace)) << err;
    uint64_t room = 0;
    EXPECT_TRUE(file.FreeSpace(room));
    EXPECT_GT(room, 0u);
    ASSERT_TRUE(file.Close(err, noSpace)) << err;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(ReadAll(path), "MZ" + block);

    // Its access list admits the owner only, whatever the folder would pass on.
    const TSecurity security = ReadSecurity(path);
    // Asserted, because every check below would read as false on a descriptor that could not be
    // read.
    ASSERT_TRUE(security.Read);
    EXPECT_TRUE(security.OwnerIsMe) << Utf8(security.Sddl);
    EXPECT_FALSE(security.OthersAllowed) << Utf8(security.Sddl);
    // No entry came from the temporary folder, so nothing the folder passes on reaches the file.
    EXPECT_FALSE(security.Inherited) << Utf8(security.Sddl);
}

TEST_F(TargetFile, NothingIsOpenedOverAnExistingName) {
    WriteAll(FDir.Path() / L"old.exe", "old");
    TOutFile file;
    std::string err;
    EXPECT_FALSE(file.CreateNew(Name(L"old.exe"), err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(ReadAll(FDir.Path() / L"old.exe"), "old");

    // A missing parent folder also fails with a message: CreateNew makes no folders.
    EXPECT_FALSE(file.CreateNew(Name(L"no-such-folder\\x.exe"), err));
    EXPECT_FALSE(err.empty());

    // A link planted at the name is not followed, dangling or not.
    const fs::path target = FDir.Path() / L"target.exe";
    // The link points at a name that does not exist yet, so it dangles; the check runs only where
    // the link was really made, since creation can be refused without privilege or reported done
    // without a link.
    if (CreateSymbolicLinkW((FDir.Path() / L"link.exe").c_str(), target.c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        GetFileAttributesW((FDir.Path() / L"link.exe").c_str()) != INVALID_FILE_ATTRIBUTES) {
        EXPECT_FALSE(file.CreateNew(Name(L"link.exe"), err));
        // Had CreateNew followed the link, it would have created the target.
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(TargetFile, RemovedUnlessAProcessStillHoldsIt) {
    // Nothing at the name, or no folder for it, counts as removed.
    EXPECT_TRUE(RemoveFile(Name(L"missing.exe"))) << "nothing there is fine";
    EXPECT_TRUE(RemoveFile(Name(L"missing-folder\\x.exe")));

    WriteAll(FDir.Path() / L"done.exe", "MZ");
    EXPECT_TRUE(RemoveFile(Name(L"done.exe")));
    EXPECT_FALSE(fs::exists(FDir.Path() / L"done.exe"));

    // A running installer holds its file open without delete sharing: it stays.
    WriteAll(FDir.Path() / L"running.exe", "MZ");
    // Shares reading only, without FILE_SHARE_DELETE, so removal must fail while this handle is
    // open.
    const HANDLE held = OpenShared(FDir.Path() / L"running.exe", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(RemoveFile(Name(L"running.exe")));
    CloseHandle(held);
    // After the holder lets go, the file is still there with its contents.
    EXPECT_EQ(ReadAll(FDir.Path() / L"running.exe"), "MZ");

    ASSERT_TRUE(CreateDirectoryW((FDir.Path() / L"folder.exe").c_str(), nullptr));
    EXPECT_FALSE(RemoveFile(Name(L"folder.exe"))) << "a folder is not removed";
    EXPECT_TRUE(fs::is_directory(FDir.Path() / L"folder.exe"));
}

TEST_F(TargetFile, OnlyARegularFileOfOursIsOurs) {
    WriteAll(FDir.Path() / L"setup.exe", "MZ");
    EXPECT_TRUE(IsOwnRegularFile(Name(L"setup.exe")));
    EXPECT_FALSE(IsOwnRegularFile(Name(L"missing.exe")));
    EXPECT_FALSE(IsOwnRegularFile(""));
    EXPECT_FALSE(IsOwnRegularFile(Utf8(FDir.Path().wstring()))) << "a folder";
}

TEST_F(TargetFile, APartialFileIsAppendedToAndRenamedIntoPlace) {
    WriteAll(FDir.Path() / L"setup.exe.part", "first-");
    WriteAll(FDir.Path() / L"setup.exe", "old");
    TOutFile file;
    std::string err;
    int64_t size = -1;
    // The size reported is what is already in the file: "first-" gives 6, so writing carries on at
    // the end.
    ASSERT_TRUE(file.OpenAppend(Name(L"setup.exe.part"), size, err)) << err;
    EXPECT_EQ(size, 6);
    bool noSpace = false;
    ASSERT_TRUE(file.Write("second", 6, err, noSpace)) << err;
    ASSERT_TRUE(file.Close(err, noSpace)) << err;
    // MoveOver replaces the existing "old" file and leaves no part file behind.
    ASSERT_TRUE(MoveOver(Name(L"setup.exe.part"), Name(L"setup.exe"), err)) << err;
    EXPECT_EQ(ReadAll(FDir.Path() / L"setup.exe"), "first-second");
    EXPECT_FALSE(fs::exists(FDir.Path() / L"setup.exe.part"));

    // A missing part file and a folder both fail, and the object stays closed.
    EXPECT_FALSE(file.OpenAppend(Name(L"missing.part"), size, err));
    EXPECT_FALSE(err.empty());
    ASSERT_TRUE(CreateDirectoryW((FDir.Path() / L"folder.part").c_str(), nullptr));
    EXPECT_FALSE(file.OpenAppend(Name(L"folder.part"), size, err));
    EXPECT_FALSE(file.IsOpen());
}

} // namespace
