// Helpers for the Windows platform tests: environment changes for one scope and the current
// user's identity; the temporary folder and the file helpers are shared (TestFiles.h).
#pragma once

#include "TestFiles.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::test {

namespace fs = std::filesystem;

// Sets (or removes, for nullopt) an environment variable of this process for one scope.
class TScopedEnv {
  public:
    TScopedEnv(const wchar_t* Name, std::optional<std::wstring> Value) : FName(Name) {
        const DWORD n = GetEnvironmentVariableW(Name, nullptr, 0);
        if (n > 0) {
            std::wstring old(n, L'\0');
            old.resize(GetEnvironmentVariableW(Name, old.data(), n));
            FOld = old;
        }
        Set(Value);
    }
    ~TScopedEnv() { Set(FOld); }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

  private:
    void Set(const std::optional<std::wstring>& Value) {
        SetEnvironmentVariableW(FName.c_str(), Value ? Value->c_str() : nullptr);
    }
    std::wstring FName;
    std::optional<std::wstring> FOld;
};

inline std::string Utf8(const std::wstring& Text) {
    if (Text.empty())
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// The current user's SID, as bytes.
inline std::vector<BYTE> UserSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    std::vector<BYTE> out(GetLengthSid(sid));
    CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
    return out;
}

inline std::wstring UserSidText() {
    std::vector<BYTE> sid = UserSid();
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(sid.data(), &text);
    std::wstring out = text ? text : L"";
    LocalFree(text);
    return out;
}

// Wine keeps no access lists of its own: it maps them onto the Unix mode bits and reads them
// back from there, without the protection flag and with the system account added.
inline bool IsWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The owner and access list of a file or folder as the system reports them.
struct TSecurity {
    bool Read = false;
    std::wstring Sddl; // for failure messages
    bool OwnerIsMe = false;
    bool Protected = false;
    bool Inherited = false;     // some entry came from the parent
    bool OthersAllowed = false; // some entry admits someone but us and the system account
    DWORD MyAccess = 0;         // what the entries for us allow
};

inline TSecurity ReadSecurity(const fs::path& Path) {
    TSecurity out;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(Path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return out;
    out.Read = true;
    wchar_t* sddl = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sddl,
            nullptr)) {
        out.Sddl = sddl;
        LocalFree(sddl);
    }
    std::vector<BYTE> me = UserSid();
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof system;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize);
    out.OwnerIsMe = owner && EqualSid(owner, me.data());
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    out.Protected = (control & SE_DACL_PROTECTED) != 0;
    out.OthersAllowed = dacl == nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        GetAce(dacl, i, &ace);
        const auto* header = static_cast<ACE_HEADER*>(ace);
        out.Inherited = out.Inherited || (header->AceFlags & INHERITED_ACE);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&allowed->SidStart, me.data()))
            out.MyAccess |= allowed->Mask;
        else if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
                 !EqualSid(&allowed->SidStart, system))
            out.OthersAllowed = true;
    }
    LocalFree(sd);
    return out;
}

} // namespace kelvo::test
