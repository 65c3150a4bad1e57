/*
 * Converts text between UTF-8 and UTF-16, turns Windows error codes into text, reads the current
 * user's SID and builds a security descriptor limited to that user. TOwnerOnly depends on
 * UserSidText: without a SID it builds no descriptor, and Attributes then returns null. Buffers
 * that Windows allocates here are released with LocalFree.
 */
#include "KelvoWin.h"

#ifdef _WIN32

#include <sddl.h>

#include <vector>

namespace kelvo::win {

std::wstring Wide(const std::string& Text) {
    if (Text.empty())
        return std::wstring();
    // The first call, with a null buffer, only measures the length in wide characters. The second
    // call fills a string of exactly that size. Because the length is passed explicitly, no
    // terminating null is counted.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    // A failed conversion gives an empty string, the same as empty input.
    if (n <= 0)
        return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), out.data(), n);
    return out;
}

std::string Narrow(const std::wstring& Text) {
    if (Text.empty())
        return std::string();
    // The same two-pass sizing as Wide, counted in bytes.
    const int n = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string ErrorText(DWORD Code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the message and stores its pointer through the
    // address of buffer, hence the cast.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, Code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer)
        LocalFree(buffer);
    // Trailing CR, LF and spaces are trimmed so the message can sit inside a sentence.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    // A code without a system message gives, for example, "Windows error 12345".
    return text.empty() ? "Windows error " + std::to_string(Code) : Narrow(text);
}

std::wstring UserSidText() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return std::wstring();
    DWORD size = 0;
    // This call only reports the needed size. If it fails otherwise, size stays 0, and the check
    // below catches that.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // At least one byte, so that data() is valid even when size is 0.
    std::vector<BYTE> buffer(size ? size : 1);
    std::wstring result;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            result = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return result;
}

TOwnerOnly::TOwnerOnly(bool Container) {
    const std::wstring sid = UserSidText();
    if (sid.empty())
        return;
    // The owner is named explicitly: an elevated administrator would otherwise own it through
    // the Administrators group, and our own check of the owner would refuse it later.
    const std::wstring sddl =
        L"O:" + sid + L"D:P(A;" + (Container ? L"OICI" : L"") + L";FA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &FDescriptor, nullptr)) {
        // Leaves the descriptor null on failure, so Attributes returns null.
        FDescriptor = nullptr;
        return;
    }
    FAttributes.nLength = sizeof FAttributes;
    FAttributes.lpSecurityDescriptor = FDescriptor;
    // Handles created with these attributes are not inherited by child processes.
    FAttributes.bInheritHandle = FALSE;
}

TOwnerOnly::~TOwnerOnly() {
    if (FDescriptor)
        LocalFree(FDescriptor);
}

} // namespace kelvo::win

#endif
