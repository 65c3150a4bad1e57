// System helpers against real files: a temporary XDG_CONFIG_HOME for the pending registration, a
// temporary TMPDIR for the installer folder, and a fake xdg-open first on PATH.
#include "InstallerCases.h"
#include "KelvoSystem.h"
#include "SettingsScope.h"
#include "TestFiles.h"
#include "Unprivileged.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelvo;

namespace {

// Sets (or unsets, for nullopt) an environment variable for one scope.
class ScopedEnv {
  public:
    // Remembers the old value only when the variable was set, so the destructor either puts that
    // value back or unsets the variable again. A variable that was set but empty is kept as "" and
    // comes back set and empty.
    ScopedEnv(const char* Name, std::optional<std::string> Value) : FName(Name) {
        if (const char* old = std::getenv(Name)) {
            FOld = old;
        }
        Set(Value);
    }
    // Several ScopedEnv objects for the same name nest correctly only because C++ destroys locals
    // in reverse order. Each one restores what the previous one saw.
    ~ScopedEnv() { Set(FOld); }
    // Copying is deleted so that two objects can never both restore the same variable.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // setenv with overwrite 1 replaces any current value. nullopt removes the variable, which
    // differs from an empty string, and the tests use both.
    void Set(const std::optional<std::string>& Value) {
        if (Value) {
            ::setenv(FName.c_str(), Value->c_str(), 1);
        } else {
            ::unsetenv(FName.c_str());
        }
    }
    std::string FName;
    std::optional<std::string> FOld;
};

using test::InstallerCases;
using test::ReadAll;
using test::TInstallerCase;
using test::WriteAll;

// lstat reports a symlink's own mode, not its target's. The 07777 mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type, so a private file compares equal to
// 0600. A failed lstat is only a non-fatal expectation, and the zeroed struct then yields 0.
mode_t ModeOf(const fs::path& Path) {
    struct stat st {};
    EXPECT_EQ(::lstat(Path.c_str(), &st), 0) << Path;
    return st.st_mode & 07777;
}

// Paths come back relative to Folder, such as "a/b.conf" for Folder/a/b.conf. An empty vector
// therefore means nothing at all was created beneath Folder.
std::vector<std::string> Listing(const fs::path& Folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(Folder)) {
        names.push_back(entry.path().lexically_relative(Folder).string());
    }
    return names;
}

// True when this process has no child left, neither running nor a zombie.
bool NoChildLeft() {
    // With WNOHANG, waitpid returns -1 with ECHILD only when no child exists. It returns 0 while a
    // child still runs. If a child has finished, this call collects it and returns its pid, so the
    // function returns false.
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// ---------------------------------------------------------------------------------------------
// Interface language

struct LocaleCase {
    // nullopt means the variable is unset, while "" means it is set but empty. The precedence
    // cases depend on that difference.
    std::optional<std::string> LcAll, LcMessages, Lang;
    bool German;
};

// The table is read top to bottom. The first group varies LANG alone, the second checks that only
// the language part before '_', '.' or '@' matters, and the last checks LC_ALL over LC_MESSAGES
// over LANG.
TEST(IsGermanUi, FollowsTheFirstNonEmptyLocaleVariable) {
    const std::vector<LocaleCase> cases = {
        {std::nullopt, std::nullopt, "de_DE", true},
        {std::nullopt, std::nullopt, "de_AT.UTF-8", true},
        {std::nullopt, std::nullopt, "de_CH", true},
        {std::nullopt, std::nullopt, "de_DE@euro", true},
        {std::nullopt, std::nullopt, "de", true},
        {std::nullopt, std::nullopt, "en_US", false},
        {std::nullopt, std::nullopt, "fr_FR", false},
        {std::nullopt, std::nullopt, "C", false},
        {std::nullopt, std::nullopt, "C.UTF-8", false},
        {std::nullopt, std::nullopt, "", false},
        {std::nullopt, std::nullopt, std::nullopt, false},
        // Only the language part counts, not a German-looking country or a longer code.
        {std::nullopt, std::nullopt, "en_DE.UTF-8", false},
        {std::nullopt, std::nullopt, "dsb_DE", false},
        {std::nullopt, std::nullopt, "deu", false},
        // LC_ALL wins over LC_MESSAGES, which wins over LANG; empty ones are skipped.
        {"en_US.UTF-8", "de_DE", "de_DE", false},
        {"de_CH.UTF-8", "en_US", "en_US", true},
        {"", "de_AT", "en_US", true},
        {"", "", "de_DE", true},
        {std::nullopt, "fr_FR", "de_DE", false},
    };
    // All three variables are set fresh on each pass, and the scoped objects restore the outer
    // environment at the end of the pass, so no case leaks into the next.
    for (const auto& c : cases) {
        const ScopedEnv all("LC_ALL", c.LcAll);
        const ScopedEnv messages("LC_MESSAGES", c.LcMessages);
        const ScopedEnv lang("LANG", c.Lang);
        // nullopt prints as "<unset>", so an empty value shows as nothing after '=' and the two
        // can be told apart in a failure.
        EXPECT_EQ(IsGermanUi(), c.German) << "LC_ALL=" << c.LcAll.value_or("<unset>")
                                          << " LC_MESSAGES=" << c.LcMessages.value_or("<unset>")
                                          << " LANG=" << c.Lang.value_or("<unset>");
    }
}

// ---------------------------------------------------------------------------------------------
// Pending registration

class PendingTest : public ::testing::Test {
  protected:
    // FHome is declared before FConfig, so the temporary folder exists before its path is
    // exported. Swapping the two members would read an unconstructed QTemporaryDir.
    PendingTest() : FConfig("XDG_CONFIG_HOME", FHome.path().toStdString()) {}

    fs::path Home() const { return FHome.path().toStdString(); }
    // This is where the pending registration is expected to live under XDG_CONFIG_HOME. The tests
    // read and plant this file directly.
    fs::path File() const { return Home() / "Orvanta" / "Bravuno.conf"; }

    // The parent folder is created first, because the file sits two levels below the temporary
    // home, which starts empty.
    void WriteFile(const std::string& Text) {
        fs::create_directories(File().parent_path());
        WriteAll(File(), Text);
    }

    QTemporaryDir FHome;
    // FConfig is destroyed before FHome, so the variable is restored while the folder still
    // exists.
    ScopedEnv FConfig;
};

// The outputs start as "stale" to prove that a failed load clears them rather than leaving old
// values behind.
TEST_F(PendingTest, SaveLoadReplaceAndDelete) {
    std::string token = "stale";
    std::string email = "stale";
    EXPECT_FALSE(LoadPending(token, email));
    EXPECT_EQ(token, "");
    EXPECT_EQ(email, "");

    SavePending("tok-1", "first@example.com");
    ASSERT_TRUE(LoadPending(token, email));
    EXPECT_EQ(token, "tok-1");
    EXPECT_EQ(email, "first@example.com");
    EXPECT_EQ(ModeOf(File()), 0600u);

    SavePending("tok-2", "second@example.com");
    ASSERT_TRUE(LoadPending(token, email));
    EXPECT_EQ(token, "tok-2");
    EXPECT_EQ(email, "second@example.com");
    EXPECT_EQ(ModeOf(File()), 0600u);
    // Replacing the registration must leave no trace of the old token or address in the raw file
    // text, not just hide them from LoadPending.
    const std::string text = ReadAll(File());
    EXPECT_EQ(text.find("tok-1"), std::string::npos) << text;
    EXPECT_EQ(text.find("first@"), std::string::npos) << text;

    DeletePending();
    EXPECT_FALSE(LoadPending(token, email));
    EXPECT_EQ(token, "");
    EXPECT_EQ(email, "");
    // The file may still exist after the delete, but it must no longer hold the token. Only the
    // registration is removed, not the folder.
    EXPECT_EQ(ReadAll(File()).find("tok-2"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(File().parent_path())) << "parent folder stays";

    DeletePending(); // nothing left to delete: no effect, no failure
    EXPECT_FALSE(LoadPending(token, email));
}

TEST_F(PendingTest, FoldersAndFileAreCreatedForTheOwnerOnly) {
    SavePending("tok", "a@example.com");
    EXPECT_EQ(ModeOf(File().parent_path()), 0700u);
    EXPECT_EQ(ModeOf(File()), 0600u);
}

// The file is planted with a foreign group and made world-readable. Saving must tighten it to 0600
// without rewriting the other group away.
TEST_F(PendingTest, ExistingReadableFileIsMadePrivateWhenSaving) {
    WriteFile("[Other]\nkey=value\n");
    fs::permissions(File(), fs::perms(0644));
    SavePending("tok", "a@example.com");
    EXPECT_EQ(ModeOf(File()), 0600u);
    // Whatever else lives in the file stays, also after the registration is deleted.
    DeletePending();
    EXPECT_NE(ReadAll(File()).find("key=value"), std::string::npos) << ReadAll(File());
}

// Neither a failed load nor a delete with nothing to delete may create the folder or the file, so
// the temporary home stays empty.
TEST_F(PendingTest, LoadAndDeleteCreateNothing) {
    std::string token;
    std::string email;
    EXPECT_FALSE(LoadPending(token, email));
    DeletePending();
    EXPECT_FALSE(LoadPending(token, email));
    EXPECT_TRUE(Listing(Home()).empty());
}

// Each value contains characters that the settings format treats specially: commas, @-prefixes,
// quotes, separators, padding, line breaks, backslashes, group headers, comment markers and
// non-ASCII bytes. A token holding a group header and a Token line must come back as text, not
// inject a second entry.
TEST_F(PendingTest, AwkwardValuesSurviveTheRoundTrip) {
    const std::vector<std::pair<std::string, std::string>> values = {
        {"a,b,c", "x,y@example.com"},
        {"@Variant(int)", "@ByteArray(x)"},
        {"\"quoted\" 'single'", "semi;colon=equals@example.com"},
        {"  padded  ", "\ttab@example.com"},
        {"line\nbreak", "back\\slash@example.com"},
        {"[Nomvariq]\nToken=evil", "J\xC3\xBCrgen@b\xC3\xBC"
                                   "cher.de"},
        {"#not a comment", ";not a comment@example.com"},
    };
    // Each pair is saved over the previous one, so the loop also checks that overwriting keeps the
    // newest values exactly.
    for (const auto& [tokenIn, emailIn] : values) {
        SavePending(tokenIn, emailIn);
        std::string token;
        std::string email;
        ASSERT_TRUE(LoadPending(token, email)) << tokenIn;
        EXPECT_EQ(token, tokenIn);
        EXPECT_EQ(email, emailIn);
    }
}

// Ok is the expected return value of LoadPending. Token and Email are the expected outputs, which
// must be empty whenever Ok is false.
struct StoredCase {
    const char* Name;
    std::string Text;
    bool Ok;
    std::string Token, Email;
};

// Only a plain, non-empty string in both keys of the expected group counts. A typed number, a byte
// array or an unquoted comma list is rejected. A quoted "a,b" is one string, while an unquoted "a,
// b" reads as a list. The last case builds its text with an explicit length so that the leading
// NUL byte is kept.
TEST_F(PendingTest, OnlyTwoNonEmptyStringsCount) {
    const std::vector<StoredCase> cases = {
        {"both", "[Nomvariq]\nToken=abc\nEmail=a@example.com\n", true, "abc", "a@example.com"},
        {"quoted", "[Nomvariq]\nToken=\"a,b\"\nEmail=a@example.com\n", true, "a,b",
         "a@example.com"},
        {"only token", "[Nomvariq]\nToken=abc\n", false, "", ""},
        {"only email", "[Nomvariq]\nEmail=a@example.com\n", false, "", ""},
        {"empty email", "[Nomvariq]\nToken=abc\nEmail=\n", false, "", ""},
        {"empty token", "[Nomvariq]\nToken=\nEmail=a@example.com\n", false, "", ""},
        {"token is a number", "[Nomvariq]\nToken=@Variant(\\0\\0\\0\\x2\\0\\0\\0*)\nEmail=a@b.de\n",
         false, "", ""},
        {"token is a list", "[Nomvariq]\nToken=a, b\nEmail=a@example.com\n", false, "", ""},
        {"token is bytes", "[Nomvariq]\nToken=@ByteArray(abc)\nEmail=a@example.com\n", false, "",
         ""},
        {"email is a list", "[Nomvariq]\nToken=abc\nEmail=a@b.de, c@d.de\n", false, "", ""},
        {"other group", "[General]\nToken=abc\nEmail=a@example.com\n", false, "", ""},
        {"empty file", "", false, "", ""},
        {"not settings at all", std::string("\x00\xff\xfe garbage\n", 13), false, "", ""},
    };
    // WriteFile overwrites the same file on every pass, so each case starts from its own text
    // only.
    for (const auto& c : cases) {
        WriteFile(c.Text);
        std::string token = "stale";
        std::string email = "stale";
        EXPECT_EQ(LoadPending(token, email), c.Ok) << c.Name;
        EXPECT_EQ(token, c.Token) << c.Name;
        EXPECT_EQ(email, c.Email) << c.Name;
    }
}

// The location must be worked out on every call, not cached at the first one. Moving the variable
// switches files, and restoring it brings back the first registration untouched.
TEST_F(PendingTest, TheVariableIsHonouredAtEachCall) {
    SavePending("in-first", "first@example.com");
    QTemporaryDir other;
    std::string token;
    std::string email;
    {
        const ScopedEnv moved("XDG_CONFIG_HOME", other.path().toStdString());
        EXPECT_FALSE(LoadPending(token, email));
        SavePending("in-second", "second@example.com");
        ASSERT_TRUE(LoadPending(token, email));
        EXPECT_EQ(token, "in-second");
    }
    ASSERT_TRUE(LoadPending(token, email));
    EXPECT_EQ(token, "in-first");
    EXPECT_TRUE(fs::exists(fs::path(other.path().toStdString()) / "Orvanta" / "Bravuno.conf"));
}

// HOME points into the temporary folder. An unset, an empty and a relative XDG_CONFIG_HOME must
// each fall back to $HOME/.config.
TEST_F(PendingTest, WithoutXdgConfigHomeTheHomeConfigFolderIsUsed) {
    const ScopedEnv home("HOME", Home().string());
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/path")}) {
        const ScopedEnv config("XDG_CONFIG_HOME", value);
        SavePending("tok", "a@example.com");
        EXPECT_TRUE(fs::exists(Home() / ".config" / "Orvanta" / "Bravuno.conf"));
        DeletePending();
    }
    // The relative value must not have been used as a path from the current directory.
    EXPECT_FALSE(fs::exists("relative"));
}

// None of the three calls may throw, crash or hang when the location cannot be used. They only
// report failure through LoadPending.
TEST_F(PendingTest, UnusableLocationsFailQuietly) {
    std::string token;
    std::string email;

    // The config folder is a regular file: nothing can be saved.
    const fs::path blocker = Home() / "blocker";
    WriteAll(blocker, "x");
    {
        // The config home is a regular file, so no folder can be created beneath it.
        const ScopedEnv config("XDG_CONFIG_HOME", blocker.string());
        SavePending("tok", "a@example.com");
        EXPECT_FALSE(LoadPending(token, email));
        DeletePending();
    }

    // A pipe at the file's name must not block any of the three.
    fs::create_directories(File().parent_path());
    // Opening a FIFO for reading blocks until a writer appears. If the code opened it, the test
    // would hang here.
    ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
    SavePending("tok", "a@example.com");
    EXPECT_FALSE(LoadPending(token, email));
    DeletePending();
    // The FIFO must be left in place, not replaced by a regular file or removed.
    EXPECT_TRUE(fs::is_fifo(File()));
}

// ---------------------------------------------------------------------------------------------
// Installer file

class InstallerPathTest : public ::testing::Test {
  protected:
    // FTemp is declared before FTmp for the same reason as in PendingTest: the folder must exist
    // before its path is exported as TMPDIR.
    InstallerPathTest() : FTmp("TMPDIR", FTemp.path().toStdString()) {}

    fs::path Folder() const {
        // The folder name carries the effective uid, so users sharing one TMPDIR each get a
        // separate folder.
        return fs::path(FTemp.path().toStdString()) / ("bravuno-" + std::to_string(::geteuid()));
    }

    QTemporaryDir FTemp;
    ScopedEnv FTmp;
    // The default address, whatever the developer's own environment says.
    test::TSettingsScope FSettings{TKelvoSettings{}};
};

// lstat is used so that a symlink to a folder would fail S_ISDIR. The folder must be 0700 and
// owned by the effective user, and only the folder is created, not the file.
TEST_F(InstallerPathTest, DefaultAddressGivesTheInstallerNameInAPrivateFolder) {
    const std::string path = InstallerPath();
    EXPECT_EQ(path, (Folder() / "nomvariqVV.exe").string());
    struct stat st {};
    ASSERT_EQ(::lstat(Folder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(fs::exists(path)) << "the file itself is not created";
    EXPECT_EQ(InstallerPath(), path) << "the same folder is used again";
}

// The file name is the last path segment before any query or fragment. Backslash and colon also
// split segments, so "a\..\..\evil.exe" gives "evil.exe". Percent escapes are not decoded. An
// empty, ".", "..", control-character or 300-character segment falls back to "setup.exe". The
// parent is always Folder().
TEST_F(InstallerPathTest, FileNameComesFromTheAddress) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://127.0.0.1:8443/download/other-setup.exe", "other-setup.exe"},
        {"https://host/dl/setup.exe?sig=a/b/c.exe#part", "setup.exe"},
        {"https://host/dl/", "setup.exe"},
        {"https://host", "setup.exe"},
        {"https://host:8443?file=/x.exe", "setup.exe"},
        {"https://host/dl/setup.exe#x/y.exe", "setup.exe"},
        {"https://host/dl/tab\tname.exe", "setup.exe"},
        {"https://host/dl/..", "setup.exe"},
        {"https://host/dl/.", "setup.exe"},
        {"https://host/c:stream.exe", "stream.exe"},
        {"https://host/a\\..\\..\\evil.exe", "evil.exe"},
        {"https://host/a%2F..%2F..%2Fevil.exe", "a%2F..%2F..%2Fevil.exe"},
        {"https://host/" + std::string(300, 'x'), "setup.exe"},
        {"https://host/tab%09name.exe", "tab%09name.exe"},
    };
    for (const auto& [url, name] : cases) {
        TKelvoSettings settings;
        settings.DownloadUrl = url;
        const fs::path path = InstallerPath(settings);
        EXPECT_EQ(path.parent_path(), Folder()) << url;
        EXPECT_EQ(path.filename().string(), name) << url;
    }
}

// A symlink planted at the folder's name is refused, and its target keeps mode 0755, so nothing
// was changed through the link. fs::remove then deletes the link itself, not the target.
TEST_F(InstallerPathTest, AnUnsafeFolderIsRefused) {
    const fs::path elsewhere = fs::path(FTemp.path().toStdString()) / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755));

    fs::create_directory_symlink(elsewhere, Folder());
    EXPECT_EQ(InstallerPath(), "") << "a planted link";
    EXPECT_EQ(ModeOf(elsewhere), 0755u) << "the link's target is left alone";
    fs::remove(Folder());

    WriteAll(Folder(), "not a folder");
    EXPECT_EQ(InstallerPath(), "") << "a regular file";
    fs::remove(Folder());
}

// chown to another uid needs root, so an ordinary run skips this case.
TEST_F(InstallerPathTest, AFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    fs::create_directory(Folder());
    fs::permissions(Folder(), fs::perms(0700));
    ASSERT_EQ(::chown(Folder().c_str(), 65534, 65534), 0);
    EXPECT_EQ(InstallerPath(), "");
}

// A folder that this user owns but that is open to everyone is not refused. It is tightened to
// 0700 and then used.
TEST_F(InstallerPathTest, OurOwnLooseFolderIsMadePrivateAgain) {
    fs::create_directory(Folder());
    fs::permissions(Folder(), fs::perms(0777));
    EXPECT_EQ(InstallerPath(), (Folder() / "nomvariqVV.exe").string());
    EXPECT_EQ(ModeOf(Folder()), 0700u);
}

class InstallerFileTest : public ::testing::Test {
  protected:
    fs::path Dir() const { return FDir.path().toStdString(); }
    // The head is padded with '\x90' up to Size. A head longer than Size is cut short by resize,
    // which the cases can use to shorten a valid head.
    fs::path Make(const std::string& Name, const std::string& Head, std::size_t Size) {
        std::string data = Head;
        data.resize(Size, '\x90');
        const fs::path path = Dir() / Name;
        WriteAll(path, data);
        return path;
    }
    QTemporaryDir FDir;
};

// The running index gives each case its own file, so no case reads a file left by another.
TEST_F(InstallerFileTest, NeedsMoreThan2200BytesStartingWithMZ) {
    int index = 0;
    for (const TInstallerCase& c : InstallerCases()) {
        const fs::path path = Make("file" + std::to_string(index++), c.Head, c.Size);
        EXPECT_EQ(IsValidInstaller(path.string()), c.Valid)
            << c.Head.substr(0, 10) << " " << c.Size;
    }
}

// A missing path, an empty path, a folder, a FIFO and a dangling link are all rejected. A link to
// a valid file is accepted. The FIFO would block the test if it were opened for reading.
TEST_F(InstallerFileTest, WhatIsNotAReadableFileIsRejected) {
    const fs::path good = Make("good.exe", "MZ", 4096);
    EXPECT_TRUE(IsValidInstaller(good.string()));

    EXPECT_FALSE(IsValidInstaller((Dir() / "missing.exe").string()));
    EXPECT_FALSE(IsValidInstaller(""));
    EXPECT_FALSE(IsValidInstaller(Dir().string())) << "a folder";

    const fs::path pipe = Dir() / "pipe.exe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(IsValidInstaller(pipe.string())) << "a pipe, without blocking";

    // A link is judged by what it points to.
    fs::create_symlink(good, Dir() / "link.exe");
    EXPECT_TRUE(IsValidInstaller((Dir() / "link.exe").string()));
    fs::create_symlink(Dir() / "gone.exe", Dir() / "dangling.exe");
    EXPECT_FALSE(IsValidInstaller((Dir() / "dangling.exe").string()));
}

// Root reads every file, so the check runs as an ordinary user.
TEST_F(InstallerFileTest, AnUnreadableFileIsRejected) {
    // The lambda runs with a folder path supplied by TUnprivileged. The ASSERT inside it returns
    // only from the lambda.
    TUnprivileged::Run([](const std::string& Folder) {
        const fs::path path = fs::path(Folder) / "locked.exe";
        // 2 + 4094 = 4096 bytes, well above the 2200-byte threshold, so readability is the only
        // thing that changes below.
        WriteAll(path, "MZ" + std::string(4094, '\x90'));
        ASSERT_TRUE(IsValidInstaller(path.string())) << "readable, it is an installer";
        fs::permissions(path, fs::perms::none);
        EXPECT_FALSE(IsValidInstaller(path.string()));
    });
}

// ---------------------------------------------------------------------------------------------
// Shell

// A fake xdg-open as the only program on PATH. It records how many arguments it got and the
// first one, then does what the test asks. Only shell built-ins are used, as PATH holds nothing
// else.
class ShellOpenTest : public ::testing::Test {
  protected:
    // PATH holds only the fake's folder, so the script must call /bin/mv and /bin/sleep by
    // absolute path. The destructor resets the opener so that a test which replaces it cannot
    // affect later tests.
    ShellOpenTest() : FPath("PATH", FBin.path().toStdString()) {}
    ~ShellOpenTest() override { SetShellOpener({}); }

    fs::path Bin() const { return FBin.path().toStdString(); }
    fs::path Log() const { return Bin() / "log"; }

    void Handler(const std::string& Then, fs::perms Mode = fs::perms(0755)) {
        const fs::path script = Bin() / "xdg-open";
        WriteAll(script, "#!/bin/sh\n"
                         "printf '%s\\n' \"$#\" > \"${0%/*}/log\"\n"
                         "printf '%s' \"$1\" >> \"${0%/*}/log\"\n" +
                             Then + "\n");
        fs::permissions(script, Mode);
    }

    QTemporaryDir FBin;
    ScopedEnv FPath;
};

// Exit 0 counts as success. A non-zero exit or death by signal counts as failure. In every case
// the child must have been collected, with no zombie left.
TEST_F(ShellOpenTest, ResultIsTheHandlersExitCode) {
    const struct {
        const char* Then;
        bool Ok;
    } cases[] = {
        {"exit 0", true},
        {"exit 1", false},
        {"exit 4", false},
        {"kill -9 $$", false},
    };
    for (const auto& c : cases) {
        Handler(c.Then);
        EXPECT_EQ(ShellOpen("https://www.orvanta.com/en/company/privacypolicy"), c.Ok) << c.Then;
        EXPECT_EQ(ReadAll(Log()), "1\nhttps://www.orvanta.com/en/company/privacypolicy") << c.Then;
        EXPECT_TRUE(NoChildLeft()) << c.Then;
    }
}

// The target holds spaces, quotes, ';', $(...), backticks, a glob, '|', '&', '>' and a newline. It
// must arrive as exactly one argument with no shell interpretation, so neither the marker nor the
// redirect file "x" may appear.
TEST_F(ShellOpenTest, TargetReachesTheHandlerAsOneArgument) {
    Handler("exit 0");
    const fs::path marker = Bin() / "pwned";
    const std::string target = "/tmp/my folder/it's \"quoted\"; touch " + marker.string() +
                               " $(touch " + marker.string() + ") `touch " + marker.string() +
                               "` * | & > x\nnext line.exe";
    EXPECT_TRUE(ShellOpen(target));
    EXPECT_EQ(ReadAll(Log()), "1\n" + target);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(Bin() / "x"));
}

// The three cases are no handler on PATH, a non-executable script and a folder in its place. The
// missing log shows the script never ran, and no child may remain.
TEST_F(ShellOpenTest, MissingOrUnusableHandlerGivesFalse) {
    EXPECT_FALSE(ShellOpen("https://example.com/")) << "no xdg-open on PATH";

    Handler("exit 0", fs::perms(0644));
    EXPECT_FALSE(ShellOpen("https://example.com/")) << "not executable";
    EXPECT_FALSE(fs::exists(Log()));

    fs::remove(Bin() / "xdg-open");
    fs::create_directory(Bin() / "xdg-open");
    EXPECT_FALSE(ShellOpen("https://example.com/")) << "a folder";
    EXPECT_TRUE(NoChildLeft());
}

// An empty target or one starting with '-' would be taken as an option by the handler, so it is
// refused before anything is launched.
TEST_F(ShellOpenTest, TargetsTheHandlerWouldMisreadAreNotPassed) {
    Handler("exit 0");
    EXPECT_FALSE(ShellOpen(""));
    EXPECT_FALSE(ShellOpen("--help"));
    EXPECT_FALSE(ShellOpen("-x.exe"));
    EXPECT_FALSE(fs::exists(Log()));
}

// xdg-open outside a desktop session, like an installer run in the foreground, keeps running:
// past the grace period it counts as started, is never killed, and is reaped when it ends.
TEST_F(ShellOpenTest, AHandlerStillRunningAfterTheGracePeriodCountsAsStarted) {
    // The pid is written to pid.new and then renamed, so a reader never sees a partial file. exec
    // replaces the shell, so the recorded pid is the sleeping process itself.
    Handler("echo $$ > \"${0%/*}/pid.new\"; /bin/mv \"${0%/*}/pid.new\" \"${0%/*}/pid\"; "
            "exec /bin/sleep 1000");
    EXPECT_TRUE(ShellOpen("/tmp/file.exe", std::chrono::milliseconds(200)));
    // On a slow machine the handler may not even have started its script within the grace
    // period; the result above is the same either way. Its pid file is written last, whole.
    for (int i = 0; i < 6000 && !fs::exists(Bin() / "pid"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ReadAll(Log()), "1\n/tmp/file.exe");
    // The "0" prefix turns an empty file into 0 instead of an exception from stol. The ASSERT then
    // reports it.
    const pid_t pid = static_cast<pid_t>(std::stol("0" + ReadAll(Bin() / "pid")));
    ASSERT_GT(pid, 0);
    // Signal 0 only checks that the process exists, so this fails if ShellOpen killed the handler.
    EXPECT_EQ(::kill(pid, 0), 0) << "the handler was stopped";
    ::kill(pid, SIGKILL);
    // The reaper collects it; a generous cap only guards a hang.
    bool reaped = false;
    // Polls for up to 2000 × 5 ms = 10 s for the child to be collected.
    for (int i = 0; i < 2000 && !reaped; ++i) {
        reaped = NoChildLeft();
        if (!reaped)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(reaped);
}

// The handler exits with 3 after 0.1 s, well inside the 30 s grace period. ShellOpen must report
// that exit code as failure instead of waiting out the grace period.
TEST_F(ShellOpenTest, AHandlerFailingWithinTheGracePeriodIsAFailure) {
    Handler("/bin/sleep 0.1; exit 3");
    EXPECT_FALSE(ShellOpen("/tmp/file.exe", std::chrono::seconds(30)));
    EXPECT_TRUE(NoChildLeft());
}

// The replacement sees every target, even "-dash", which the default refuses. The fake xdg-open
// never runs. A throwing replacement yields false, and resetting with {} brings back the real
// handler.
TEST_F(ShellOpenTest, AReplacedOpenerTakesOverUntilReset) {
    Handler("exit 0");
    std::vector<std::string> seen;
    SetShellOpener([&seen](const std::string& Target) {
        seen.push_back(Target);
        return Target == "yes";
    });
    EXPECT_TRUE(ShellOpen("yes"));
    EXPECT_FALSE(ShellOpen("no"));
    EXPECT_FALSE(ShellOpen("-dash")) << "the replacement decides alone";
    EXPECT_EQ(seen, (std::vector<std::string>{"yes", "no", "-dash"}));
    EXPECT_FALSE(fs::exists(Log()));

    SetShellOpener([](const std::string&) -> bool { throw std::runtime_error("boom"); });
    EXPECT_FALSE(ShellOpen("anything"));

    SetShellOpener({});
    EXPECT_TRUE(ShellOpen("/tmp/real.exe"));
    EXPECT_EQ(ReadAll(Log()), "1\n/tmp/real.exe");
}

} // namespace
