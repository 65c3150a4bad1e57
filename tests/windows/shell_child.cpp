// Started by the shell tests through the shell. Its file name says what to do: "exitN..." ends
// with exit code N; "sleep..." writes its process id to "<own path>.pid" and waits for a minute.
// Every start leaves "<own path>.ran".
#include <windows.h>

#include <cwctype>
#include <string>

int main() {
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    const std::wstring self(buffer, n);
    std::wstring name = self.substr(self.find_last_of(L"\\/") + 1);
    for (auto& c : name)
        c = static_cast<wchar_t>(std::towlower(c));

    auto write = [](const std::wstring& Path, const std::string& Text) {
        const HANDLE h = CreateFileW(Path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD done = 0;
        WriteFile(h, Text.data(), static_cast<DWORD>(Text.size()), &done, nullptr);
        CloseHandle(h);
    };
    write(self + L".ran", "ran");
    if (name.rfind(L"exit", 0) == 0)
        return std::stoi(name.substr(4));
    if (name.rfind(L"sleep", 0) == 0) {
        write(self + L".pid", std::to_string(GetCurrentProcessId()));
        Sleep(60000);
    }
    return 0;
}
