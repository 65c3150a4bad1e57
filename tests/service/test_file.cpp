// The downloader's target file on Linux, against real files in a temporary folder.
#include "KelvoFile.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelvo;

namespace {

using test::ReadAll;
using test::WriteAll;

class TargetFile : public ::testing::Test {
  protected:
    // Converts the Qt temporary folder's path to a std::filesystem path, so tests can build names
    // with the / operator.
    fs::path Dir() const { return FDir.path().toStdString(); }
    QTemporaryDir FDir;
};

// Expects one sequence to work on a fresh name: CreateNew, a two-byte Write, FreeSpace, and Close,
// which leaves the file closed and readable with exactly that content.
TEST_F(TargetFile, CreatedNewForTheOwnerOnly) {
    const fs::path path = Dir() / "setup.exe";
    TOutFile file;
    std::string err;
    ASSERT_TRUE(file.CreateNew(path, err)) << err;
    // Starts as true so the test shows that a successful Write clears the flag rather than leaving
    // it untouched.
    bool noSpace = true;
    ASSERT_TRUE(file.Write("MZ", 2, err, noSpace)) << err;
    EXPECT_FALSE(noSpace);
    uint64_t room = 0;
    EXPECT_TRUE(file.FreeSpace(room));
    EXPECT_GT(room, 0u);
    ASSERT_TRUE(file.Close(err, noSpace)) << err;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(ReadAll(path), "MZ");
    // lstat reports on the name itself, so a link in its place would show up as a link instead of
    // as its target.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The 07777 mask drops the file-type bits but keeps the setuid, setgid and sticky bits, so the
    // check requires plain owner read and write and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Covers three refusals: a name that already exists, a link whose target does not exist yet, and a
// parent folder that is missing. Each must fail with error text and leave nothing open.
TEST_F(TargetFile, NothingIsOpenedOverAnExistingNameOrThroughALink) {
    WriteAll(Dir() / "old.exe", "old");
    const fs::path target = Dir() / "target.exe";
    // The link points at a name that does not exist, so if CreateNew followed it, target.exe would
    // appear and the check after the loop would catch it.
    fs::create_symlink(target, Dir() / "dangling.exe");
    for (const char* name : {"old.exe", "dangling.exe", "missing-folder/x.exe"}) {
        TOutFile file;
        std::string err;
        EXPECT_FALSE(file.CreateNew(Dir() / name, err)) << name;
        EXPECT_FALSE(err.empty()) << name;
        EXPECT_FALSE(file.IsOpen()) << name;
    }
    EXPECT_FALSE(fs::exists(target)) << "the link was followed";
    EXPECT_EQ(ReadAll(Dir() / "old.exe"), "old");
}

// RemoveFile must delete a link itself and keep its target. A missing name, or a path that runs
// through a regular file, counts as already gone and succeeds. A folder is refused and left in
// place.
TEST_F(TargetFile, RemoveTakesTheLinkNeverItsTarget) {
    WriteAll(Dir() / "keep.exe", "keep");
    fs::create_symlink(Dir() / "keep.exe", Dir() / "link.exe");
    EXPECT_TRUE(RemoveFile(Dir() / "link.exe"));
    EXPECT_FALSE(fs::is_symlink(Dir() / "link.exe"));
    EXPECT_EQ(ReadAll(Dir() / "keep.exe"), "keep");

    EXPECT_TRUE(RemoveFile(Dir() / "missing.exe"));
    EXPECT_TRUE(RemoveFile(Dir() / "keep.exe/below")) << "a file as a folder: nothing there";
    fs::create_directory(Dir() / "folder.exe");
    EXPECT_FALSE(RemoveFile(Dir() / "folder.exe"));
    EXPECT_TRUE(fs::is_directory(Dir() / "folder.exe"));
}

// OpenAppend reports the existing length through size: 6 for "first-". After the append, MoveOver
// must replace the old setup.exe, giving "first-second".
TEST_F(TargetFile, APartialFileIsAppendedToAndMovedIntoPlace) {
    WriteAll(Dir() / "setup.exe.part", "first-");
    WriteAll(Dir() / "setup.exe", "old");
    TOutFile file;
    std::string err;
    int64_t size = -1;
    ASSERT_TRUE(file.OpenAppend(Dir() / "setup.exe.part", size, err)) << err;
    EXPECT_EQ(size, 6);
    bool noSpace = false;
    ASSERT_TRUE(file.Write("second", 6, err, noSpace)) << err;
    ASSERT_TRUE(file.Close(err, noSpace)) << err;
    ASSERT_TRUE(MoveOver(Dir() / "setup.exe.part", Dir() / "setup.exe", err)) << err;
    EXPECT_EQ(ReadAll(Dir() / "setup.exe"), "first-second");

    // Neither a link, nor a pipe (without blocking), nor a folder is appended to.
    fs::create_symlink(Dir() / "setup.exe", Dir() / "link.part");
    // Opening a FIFO for writing with no reader can block, so this case also checks that
    // OpenAppend refuses without hanging.
    ASSERT_EQ(::mkfifo((Dir() / "pipe.part").c_str(), 0600), 0);
    fs::create_directory(Dir() / "folder.part");
    // missing.part is refused as well, so OpenAppend never creates a file.
    for (const char* name : {"link.part", "pipe.part", "folder.part", "missing.part"}) {
        TOutFile other;
        EXPECT_FALSE(other.OpenAppend(Dir() / name, size, err)) << name;
        EXPECT_FALSE(other.IsOpen()) << name;
    }
    // The append through link.part must not reach the file the link points to.
    EXPECT_EQ(ReadAll(Dir() / "setup.exe"), "first-second");
}

// Expects true only for a regular file owned by the current user: not for a link, even one to such
// a file, nor for a pipe, a folder or a missing name.
TEST_F(TargetFile, OnlyARegularFileOfOursIsOurs) {
    WriteAll(Dir() / "setup.exe", "MZ");
    fs::create_symlink(Dir() / "setup.exe", Dir() / "link.exe");
    ASSERT_EQ(::mkfifo((Dir() / "pipe.exe").c_str(), 0600), 0);
    EXPECT_TRUE(IsOwnRegularFile(Dir() / "setup.exe"));
    EXPECT_FALSE(IsOwnRegularFile(Dir() / "link.exe")) << "a link, even to our file";
    EXPECT_FALSE(IsOwnRegularFile(Dir() / "pipe.exe"));
    EXPECT_FALSE(IsOwnRegularFile(Dir()));
    EXPECT_FALSE(IsOwnRegularFile(Dir() / "missing.exe"));
    // Only root can give a file to another owner, so the foreign-owner case runs only then.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((Dir() / "setup.exe").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(IsOwnRegularFile(Dir() / "setup.exe")) << "another user's file";
    }
}

} // namespace
