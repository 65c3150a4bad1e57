// Where the installer goes: a folder of the current user's own inside the temporary folder,
// with an access list that admits that user only, read back from the system.
#include "KelvoSystem.h"
#include "SettingsScope.h"
#include "WinTestUtil.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

class InstallerFolder : public ::testing::Test {
  protected:
    InstallerFolder()
        : FTmp(L"TMP", FTemp.Path().wstring()), FTempVar(L"TEMP", FTemp.Path().wstring()),
          FUrl(L"BRAVUNO_DOWNLOAD_URL", std::nullopt) {}

    fs::path Folder() const { return FTemp.Path() / (L"bravuno-" + UserSidText()); }

    // Only we (and the system account) get in, through entries of the folder's own.
    static void ExpectOwnerOnly(const fs::path& Path) {
        const TSecurity security = ReadSecurity(Path);
        ASSERT_TRUE(security.Read) << Path;
        const std::string sddl = Utf8(security.Sddl);
        EXPECT_TRUE(security.OwnerIsMe) << sddl;
        EXPECT_FALSE(security.OthersAllowed) << sddl;
        EXPECT_FALSE(security.Inherited) << sddl;
        EXPECT_EQ(security.MyAccess & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS)) << sddl;
        if (!IsWine()) {
            EXPECT_TRUE(security.Protected) << "nothing inherited later either: " << sddl;
        }
    }

    TTempDir FTemp;
    TScopedEnv FTmp;
    TScopedEnv FTempVar;
    TScopedEnv FUrl;
    // The default address, whatever the process read at its start.
    TSettingsScope FSettings{TKelvoSettings{}};
};

TEST_F(InstallerFolder, APrivateFolderInTheTemporaryFolder) {
    const std::string path = InstallerPath();
    EXPECT_EQ(path, Utf8((Folder() / L"nomvariqVV.exe").wstring()));
    EXPECT_TRUE(fs::is_directory(Folder()));
    ExpectOwnerOnly(Folder());
    EXPECT_FALSE(fs::exists(Folder() / L"nomvariqVV.exe")) << "the file itself is not created";
    EXPECT_EQ(InstallerPath(), path) << "the same folder is used again";
}

TEST_F(InstallerFolder, OurOwnLooseFolderIsMadePrivateAgain) {
    PSECURITY_DESCRIPTOR everyone = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &everyone, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, everyone, FALSE};
    ASSERT_TRUE(CreateDirectoryW(Folder().c_str(), &attributes));
    LocalFree(everyone);
    ASSERT_TRUE(ReadSecurity(Folder()).OthersAllowed) << "everyone, to start with";

    // Windows makes it private again. Wine cannot change a folder's access list once it exists,
    // so there it is refused: either way it is never used while others can get in.
    const std::string path = InstallerPath();
    if (!IsWine()) {
        EXPECT_EQ(path, Utf8((Folder() / L"nomvariqVV.exe").wstring()));
    }
    if (!path.empty()) {
        ExpectOwnerOnly(Folder());
    } else {
        EXPECT_TRUE(ReadSecurity(Folder()).OthersAllowed);
    }
}

TEST_F(InstallerFolder, WhatIsNotOurOwnFolderIsRefused) {
    WriteAll(Folder(), "not a folder");
    EXPECT_EQ(InstallerPath(), "") << "a regular file";
    fs::remove(Folder());

    // A folder of another owner. Windows lets only privileged users give a folder away; where
    // the system refuses, there is nothing to show.
    ASSERT_TRUE(CreateDirectoryW(Folder().c_str(), nullptr));
    PSID other = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-545", &other)); // the Users group
    const DWORD given =
        SetNamedSecurityInfoW(const_cast<wchar_t*>(Folder().c_str()), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION, other, nullptr, nullptr, nullptr);
    LocalFree(other);
    if (given != ERROR_SUCCESS || ReadSecurity(Folder()).OwnerIsMe)
        GTEST_SKIP() << "the system keeps the folder with us: " << given;
    EXPECT_EQ(InstallerPath(), "") << "a folder of another owner";
}

TEST_F(InstallerFolder, ALinkAtTheFolderNameIsRefused) {
    const fs::path elsewhere = FTemp.Path() / L"elsewhere";
    ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
    // Wine 8 reports success but makes no link.
    if (!CreateSymbolicLinkW(Folder().c_str(), elsewhere.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY |
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        GetFileAttributesW(Folder().c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "this system makes no symbolic links here";
    EXPECT_EQ(InstallerPath(), "");
}

TEST_F(InstallerFolder, NoUsableTemporaryFolderGivesNoPath) {
    const std::wstring missing = (FTemp.Path() / L"missing").wstring();
    const TScopedEnv tmp(L"TMP", missing);
    const TScopedEnv temp(L"TEMP", missing);
    EXPECT_EQ(InstallerPath(), "");
}

TEST_F(InstallerFolder, FileNameComesFromTheAddress) {
    const struct {
        const wchar_t* Url;
        const wchar_t* Name;
    } cases[] = {
        {L"https://127.0.0.1:8443/download/other-setup.exe", L"other-setup.exe"},
        {L"https://host/dl/setup.exe?sig=a/b/c.exe#part", L"setup.exe"},
        {L"https://host/dl/", L"setup.exe"},
        {L"https://host/dl/..", L"setup.exe"},
        {L"https://host/c:stream.exe", L"stream.exe"},
        {L"https://host/a\\..\\..\\evil.exe", L"evil.exe"},
    };
    for (const auto& c : cases) {
        // Through the system's environment, as the client reads it at its start.
        const TScopedEnv url(L"BRAVUNO_DOWNLOAD_URL", c.Url);
        EXPECT_EQ(InstallerPath(ReadKelvoSettings()), Utf8((Folder() / c.Name).wstring()))
            << Utf8(c.Url);
    }
}

} // namespace
