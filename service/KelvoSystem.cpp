#include "KelvoSystem.h"

#include "KelvoSettings.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <cstdlib>
#include <mutex>
#include <utility>

#ifdef _WIN32
#include "KelvoWin.h"

#include <windows.h>

#include <aclapi.h>
#include <objbase.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
#endif

namespace kelvo {

namespace {

constexpr const char* kFallbackInstallerName = "setup.exe";
constexpr std::chrono::milliseconds kShellGrace{2000};

// The last path segment of the address. Separators of every platform (and ':' for drive letters
// and alternate streams) end a segment, so the name can never leave the folder it is joined to.
std::string InstallerFileName(const std::string& Url) {
    // The path starts after the scheme and host; query and fragment are not part of it.
    std::string path = Url;
    const auto scheme = path.find("://");
    if (scheme != std::string::npos) {
        const auto start = path.find_first_of("/?#", scheme + 3);
        path =
            (start == std::string::npos || path[start] != '/') ? std::string() : path.substr(start);
    }
    path = path.substr(0, path.find_first_of("?#"));
    const auto cut = path.find_last_of("/\\:");
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    bool usable = !name.empty() && name != "." && name != ".." && name.size() <= 255;
    for (const unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            usable = false;
        }
    }
    return usable ? name : std::string(kFallbackInstallerName);
}

std::mutex gOpenerLock;
TShellOpener gOpener;

} // namespace

std::string InstallerUrl() {
    try {
        return InstallerUrl(KelvoSettings());
    } catch (...) {
        return kDefaultInstallerUrl;
    }
}

std::string InstallerUrl(const TKelvoSettings& Settings) {
    try {
        return Settings.DownloadUrl.empty() ? std::string(kDefaultInstallerUrl)
                                            : Settings.DownloadUrl;
    } catch (...) {
        return kDefaultInstallerUrl;
    }
}

std::string InstallerPath() {
    try {
        return InstallerPath(KelvoSettings());
    } catch (...) {
        return std::string();
    }
}

void SetShellOpener(TShellOpener Opener) {
    const std::lock_guard<std::mutex> lock(gOpenerLock);
    gOpener = std::move(Opener);
}

namespace {
bool SystemShellOpen(const std::string& Target, std::chrono::milliseconds Grace);
}

bool ShellOpen(const std::string& Target) {
    return ShellOpen(Target, kShellGrace);
}

bool ShellOpen(const std::string& Target, std::chrono::milliseconds Grace) {
    try {
        TShellOpener opener;
        {
            const std::lock_guard<std::mutex> lock(gOpenerLock);
            opener = gOpener;
        }
        if (opener) {
            return opener(Target);
        }
        return SystemShellOpen(Target, Grace);
    } catch (...) {
        return false;
    }
}

#ifdef _WIN32

namespace {

// The user's temporary folder as the system reports it, in its long form (8.3 components
// expanded); empty when there is none.
std::wstring TempFolder() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        return std::wstring();
    }
    const DWORD needed = GetLongPathNameW(temp, nullptr, 0);
    if (needed == 0) {
        return std::wstring();
    }
    std::wstring longForm(needed, L'\0');
    const DWORD got = GetLongPathNameW(temp, longForm.data(), needed);
    if (got == 0 || got >= needed) {
        return std::wstring();
    }
    longForm.resize(got);
    return longForm;
}

// True when the access list of the object behind Handle lets nobody in but Me (and the system
// account, which can reach everything anyway).
bool OnlyMeGetsIn(HANDLE Handle, PSID Me) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR found = nullptr;
    if (GetSecurityInfo(Handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &found) != ERROR_SUCCESS) {
        return false;
    }
    BYTE systemSid[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof systemSid;
    bool ok = dacl != nullptr && // no list at all lets everybody in
              CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize);
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ok = GetAce(dacl, i, &ace);
        if (!ok) {
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            continue;
        }
        // Any other kind of entry (object, callback, conditional) could admit someone else.
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        ok = header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
             (EqualSid(sid, Me) || EqualSid(sid, systemSid));
    }
    LocalFree(found);
    return ok;
}

// True when Path is a real folder (not a reparse point such as a link or junction) owned by the
// current user, whose access list lets only that user in. A loosened list is made owner-only
// again first; where the system cannot keep that, the folder is refused.
bool MakeOwnFolderPrivate(const std::wstring& Path, win::TOwnerOnly& Security) {
    const HANDLE h =
        CreateFileW(Path.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = GetFileInformationByHandle(h, &info) &&
              (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
              !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    PSID me = nullptr;
    BOOL defaulted = FALSE;
    ok = ok && GetSecurityDescriptorOwner(Security.Descriptor(), &me, &defaulted) && me;
    if (ok) {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR found = nullptr;
        ok = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                             nullptr, nullptr, &found) == ERROR_SUCCESS &&
             owner && EqualSid(owner, me);
        if (found) {
            LocalFree(found);
        }
    }
    if (ok && !OnlyMeGetsIn(h, me)) {
        BOOL present = FALSE;
        PACL dacl = nullptr;
        ok = GetSecurityDescriptorDacl(Security.Descriptor(), &present, &dacl, &defaulted) &&
             present && dacl &&
             SetSecurityInfo(h, SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS &&
             OnlyMeGetsIn(h, me);
    }
    CloseHandle(h);
    return ok;
}

// The temporary folder may be shared (C:\Temp, or the system's own for a service), so the
// installer goes into a folder of ours inside it that only the current user can enter.
std::wstring PrivateTempFolder() {
    std::wstring temp = TempFolder();
    const std::wstring sid = win::UserSidText();
    if (temp.empty() || sid.empty()) {
        return std::wstring();
    }
    if (temp.back() != L'\\' && temp.back() != L'/') {
        temp += L'\\';
    }
    const std::wstring folder = temp + L"bravuno-" + sid;
    win::TOwnerOnly security(true);
    if (!security.Attributes()) {
        return std::wstring();
    }
    if (!CreateDirectoryW(folder.c_str(), security.Attributes()) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::wstring();
    }
    return MakeOwnFolderPrivate(folder, security) ? folder : std::wstring();
}

bool SystemShellOpen(const std::string& Target, std::chrono::milliseconds Grace) {
    // A target that looks like an option would be taken as one by some handlers.
    if (Target.empty() || Target.front() == '-') {
        return false;
    }
    const std::wstring target = win::Wide(Target);
    if (target.empty()) {
        return false;
    }
    // Shell handlers may be COM objects; the shell wants an apartment on the calling thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    bool ok = ShellExecuteExW(&info) != FALSE;
    // No process handle: the target went to a program that was already running (a browser).
    if (ok && info.hProcess) {
        const auto ms = std::clamp<long long>(Grace.count(), 0, 0x7FFFFFFF);
        if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) {
            DWORD code = 1;
            ok = GetExitCodeProcess(info.hProcess, &code) && code == 0;
        }
        // Still running after the grace period: it counts as started and is left running.
        CloseHandle(info.hProcess);
    }
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    return ok;
}

} // namespace

bool IsGermanLangId(unsigned short LangId) {
    return (LangId & 0x3FF) == LANG_GERMAN;
}

bool IsGermanUi() {
    return IsGermanLangId(GetUserDefaultUILanguage());
}

std::string InstallerPath(const TKelvoSettings& Settings) {
    try {
        const std::wstring folder = PrivateTempFolder();
        if (folder.empty()) {
            return std::string();
        }
        return win::Narrow(folder) + "\\" + InstallerFileName(InstallerUrl(Settings));
    } catch (...) {
        return std::string();
    }
}

bool IsValidInstaller(const std::string& FileName) {
    try {
        // Others may keep reading and writing it meanwhile; a link is judged by its target.
        const HANDLE file = CreateFileW(win::Wide(FileName).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        bool ok = false;
        LARGE_INTEGER size{};
        // Only files on a disk: a pipe or device at the name must not block the check.
        if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) &&
            size.QuadPart > 2200) {
            char head[2] = {};
            DWORD read = 0;
            ok = ReadFile(file, head, 2, &read, nullptr) && read == 2 && head[0] == 'M' &&
                 head[1] == 'Z';
        }
        CloseHandle(file);
        return ok;
    } catch (...) {
        return false;
    }
}

#else // POSIX

namespace {

// The first executable regular file named Name in a folder of PATH, as a shell would find it;
// empty when there is none.
std::string FindOnPath(const std::string& Name) {
    const std::string path = EnvVar("PATH");
    std::string::size_type start = 0;
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string folder = path.substr(start, end - start);
        if (!folder.empty()) {
            if (folder.front() != '/') {
                char cwd[4096];
                if (::getcwd(cwd, sizeof cwd) == nullptr) {
                    start = end + 1;
                    continue;
                }
                folder = std::string(cwd) + "/" + folder;
            }
            const std::string candidate = folder + "/" + Name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::string();
}

// Waits for Pid on a detached thread. Nobody waits for that thread: the process may end while
// the handler still runs, which then belongs to the system.
void ReapLater(pid_t Pid) {
    try {
        std::thread([Pid] {
            int status = 0;
            while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a thread the handler is reaped by whoever waits for children next.
    }
}

bool SpawnAndWait(const std::string& Program, const std::string& Target,
                  std::chrono::milliseconds Grace) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return false;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // The handler gets no terminal input, default signal handling and no blocked signals.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    sigset_t defaults;
    sigset_t unblocked;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigemptyset(&unblocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &unblocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string arg0 = "xdg-open";
    std::string arg1 = Target;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, Program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }

    const auto deadline = std::chrono::steady_clock::now() + Grace;
    auto pause = std::chrono::milliseconds(1);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (done < 0 && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // A handler that keeps running (xdg-open outside a desktop session, or the program
            // it started in the foreground) has not failed: it counts as started and is left
            // alone. A thread of its own reaps it whenever it ends, so no zombie stays behind.
            ReapLater(pid);
            return true;
        }
        const timespec nap{0, static_cast<long>(pause.count()) * 1000000L};
        ::nanosleep(&nap, nullptr);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

bool SystemShellOpen(const std::string& Target, std::chrono::milliseconds Grace) {
    // A target that looks like an option would be taken as one by the handler.
    if (Target.empty() || Target.front() == '-') {
        return false;
    }
    const std::string program = FindOnPath("xdg-open");
    if (program.empty()) {
        return false;
    }
    return SpawnAndWait(program, Target, Grace);
}

// The shared temporary folder is writable by everyone, so the installer goes into a folder of
// our own inside it that nobody else can enter or plant files in.
std::string PrivateTempFolder() {
    std::string temp = EnvVar("TMPDIR");
    if (temp.empty()) {
        temp = "/tmp";
    }
    if (temp.front() != '/') {
        return std::string();
    }
    if (temp.back() != '/') {
        temp += '/';
    }
    const uid_t me = ::geteuid();
    const std::string folder = temp + "bravuno-" + std::to_string(me);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::string();
    }
    // O_NOFOLLOW refuses a symbolic link planted at the name.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::string();
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me;
    // Our own folder with looser rights (changed by hand) is made private again; nobody else
    // can add or rename entries in it afterwards.
    if (ok && (st.st_mode & 07777) != 0700) {
        ok = ::fchmod(fd, 0700) == 0;
    }
    ::close(fd);
    return ok ? folder : std::string();
}

} // namespace

bool IsGermanUi() {
    try {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const std::string value = EnvVar(name);
            if (!value.empty()) {
                return value.substr(0, value.find_first_of("_.@")) == "de";
            }
        }
    } catch (...) {
    }
    return false;
}

std::string InstallerPath(const TKelvoSettings& Settings) {
    try {
        const std::string folder = PrivateTempFolder();
        if (folder.empty()) {
            return std::string();
        }
        return folder + "/" + InstallerFileName(InstallerUrl(Settings));
    } catch (...) {
        return std::string();
    }
}

bool IsValidInstaller(const std::string& FileName) {
    try {
        // O_NONBLOCK: a pipe at the name must not hang the check; only regular files pass.
        const int fd = ::open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 2200;
        if (ok) {
            char head[2] = {};
            ssize_t got = -1;
            do {
                got = ::pread(fd, head, sizeof head, 0);
            } while (got < 0 && errno == EINTR);
            ok = got == 2 && head[0] == 'M' && head[1] == 'Z';
        }
        ::close(fd);
        return ok;
    } catch (...) {
        return false;
    }
}

#endif

std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        if (*e.what() != '\0')
            return e.what();
    } catch (...) {
    }
    return "Unexpected failure";
}

} // namespace kelvo
