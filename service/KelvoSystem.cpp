#include "KelvoSystem.h"

#include <QString>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>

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

constexpr const char* kDefaultInstallerUrl = "https://download.orvanta.com/download/nomvariqVV.exe";
constexpr const char* kFallbackInstallerName = "setup.exe";
constexpr std::chrono::milliseconds kShellGrace{2000};

std::string Env(const char* Name) {
    const char* value = std::getenv(Name);
    return value ? std::string(value) : std::string();
}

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

// LoadPending's common frame: Read fills Token and Email from the platform's store and says
// whether it could. Both come back empty unless it could and neither is empty.
template <class TRead> bool LoadPendingWith(std::string& Token, std::string& Email, TRead&& Read) {
    Token.clear();
    Email.clear();
    try {
        if (Read() && !Token.empty() && !Email.empty()) {
            return true;
        }
    } catch (...) {
    }
    Token.clear();
    Email.clear();
    return false;
}

} // namespace

std::string InstallerUrl() {
    try {
        const std::string url = Env("BRAVUNO_DOWNLOAD_URL");
        return url.empty() ? std::string(kDefaultInstallerUrl) : url;
    } catch (...) {
        return kDefaultInstallerUrl;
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

constexpr const wchar_t* kPendingKey = L"Software\\Orvanta\\Bravuno\\Nomvariq";

std::wstring Wide(const std::string& Text) {
    return QString::fromStdString(Text).toStdWString();
}
std::string Narrow(const std::wstring& Text) {
    return QString::fromStdWString(Text).toStdString();
}

void WriteString(HKEY Key, const wchar_t* Name, const std::string& Value) {
    const std::wstring wide = Wide(Value);
    RegSetValueExW(Key, Name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

// A missing value leaves Out empty; a value of another type is a failure.
bool ReadString(HKEY Key, const wchar_t* Name, std::string& Out) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(Key, Name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return true;
    }
    if (type != REG_SZ) {
        return false;
    }
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(Key, Name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return false;
    }
    buffer.resize(wcsnlen(buffer.c_str(), size / sizeof(wchar_t)));
    Out = Narrow(buffer);
    return true;
}

bool SystemShellOpen(const std::string& Target, std::chrono::milliseconds) {
    const std::wstring target = Wide(Target);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return static_cast<UINT_PTR>(result) > 32;
}

} // namespace

bool IsGermanUi() {
    return (GetSystemDefaultLangID() & 0x3FF) == LANG_GERMAN;
}

void SavePending(const std::string& Token, const std::string& Email) {
    try {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kPendingKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            return;
        }
        WriteString(key, L"Token", Token);
        WriteString(key, L"Email", Email);
        RegCloseKey(key);
    } catch (...) {
    }
}

bool LoadPending(std::string& Token, std::string& Email) {
    return LoadPendingWith(Token, Email, [&] {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kPendingKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return false;
        }
        const bool ok = ReadString(key, L"Token", Token) && ReadString(key, L"Email", Email);
        RegCloseKey(key);
        return ok;
    });
}

void DeletePending() {
    RegDeleteTreeW(HKEY_CURRENT_USER, kPendingKey);
}

std::string InstallerPath() {
    try {
        std::string folder;
        wchar_t temp[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        if (length > 0 && length <= MAX_PATH) {
            const DWORD needed = GetLongPathNameW(temp, nullptr, 0);
            if (needed > 0) {
                std::wstring longForm(needed, L'\0');
                const DWORD got = GetLongPathNameW(temp, longForm.data(), needed);
                if (got > 0 && got < needed) {
                    longForm.resize(got);
                    folder = Narrow(longForm);
                }
            }
        }
        const std::string name = InstallerFileName(InstallerUrl());
        if (folder.empty()) {
            return name;
        }
        const char last = folder.back();
        return (last == '\\' || last == '/' || last == ':') ? folder + name : folder + "\\" + name;
    } catch (...) {
        return std::string();
    }
}

bool IsValidInstaller(const std::string& FileName) {
    try {
        const HANDLE file =
            CreateFileW(Wide(FileName).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        bool ok = false;
        LARGE_INTEGER size;
        if (GetFileSizeEx(file, &size) && size.QuadPart > 2200) {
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

constexpr const char* kPendingGroup = "Nomvariq";

// Where the settings of ("Orvanta", "Bravuno") live, worked out at each call so that a changed
// XDG_CONFIG_HOME takes effect (the settings library fixes its default location once per process).
std::string PendingFile() {
    std::string base = Env("XDG_CONFIG_HOME");
    if (base.empty() || base.front() != '/') { // relative values are invalid and ignored
        std::string home = Env("HOME");
        if (home.empty()) {
            home = QDir::homePath().toStdString();
        }
        base = home + "/.config";
    }
    return base + "/Orvanta/Bravuno.conf";
}

bool IsDirectory(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the missing folders of Path for the owner only, as the config folder should be.
bool MakeFolders(const std::string& Path) {
    std::string::size_type pos = 0;
    do {
        pos = Path.find('/', pos + 1);
        const std::string part = Path.substr(0, pos);
        if (!IsDirectory(part) && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    } while (pos != std::string::npos);
    return IsDirectory(Path);
}

bool IsRegularFile(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty()) {
        return false;
    }
    return SpawnAndWait(program.toStdString(), Target, Grace);
}

// The shared temporary folder is writable by everyone, so the installer goes into a folder of
// our own inside it that nobody else can enter or plant files in.
std::string PrivateTempFolder() {
    std::string temp = QDir::tempPath().toStdString();
    if (temp.empty() || temp.front() != '/') {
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
            const std::string value = Env(name);
            if (!value.empty()) {
                return value.substr(0, value.find_first_of("_.@")) == "de";
            }
        }
    } catch (...) {
    }
    return false;
}

void SavePending(const std::string& Token, const std::string& Email) {
    try {
        const std::string file = PendingFile();
        if (!MakeFolders(file.substr(0, file.rfind('/')))) {
            return;
        }
        // The file exists with owner-only rights before the settings are written: the atomic
        // save replaces it with a file of the same mode, so the token is never readable by others.
        const int fd =
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) {
            return;
        }
        struct stat st {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const bool ownerOnly = regular && ::fchmod(fd, 0600) == 0;
        ::close(fd);
        if (!ownerOnly) {
            return;
        }
        {
            QSettings settings(QString::fromStdString(file), QSettings::NativeFormat);
            settings.beginGroup(QString::fromLatin1(kPendingGroup));
            settings.setValue(QStringLiteral("Token"), QString::fromStdString(Token));
            settings.setValue(QStringLiteral("Email"), QString::fromStdString(Email));
            settings.endGroup();
            settings.sync();
        }
        ::chmod(file.c_str(), 0600); // in case the save had to write a fresh file
    } catch (...) {
    }
}

bool LoadPending(std::string& Token, std::string& Email) {
    return LoadPendingWith(Token, Email, [&] {
        // Only an existing regular file is read: nothing gets created, and a pipe at the name
        // cannot block the start-up.
        const std::string file = PendingFile();
        if (!IsRegularFile(file)) {
            return false;
        }
        const QSettings settings(QString::fromStdString(file), QSettings::NativeFormat);
        if (settings.status() != QSettings::NoError) {
            return false;
        }
        const QString group = QString::fromLatin1(kPendingGroup);
        const QVariant token = settings.value(group + QStringLiteral("/Token"));
        const QVariant email = settings.value(group + QStringLiteral("/Email"));
        // Lists, byte arrays and typed values are not strings, whatever they would convert to.
        if (token.typeId() != QMetaType::QString || email.typeId() != QMetaType::QString) {
            return false;
        }
        Token = token.toString().toStdString();
        Email = email.toString().toStdString();
        return true;
    });
}

void DeletePending() {
    try {
        const std::string file = PendingFile();
        if (!IsRegularFile(file)) {
            return;
        }
        QSettings settings(QString::fromStdString(file), QSettings::NativeFormat);
        settings.remove(QString::fromLatin1(kPendingGroup));
        settings.sync();
    } catch (...) {
    }
}

std::string InstallerPath() {
    try {
        const std::string folder = PrivateTempFolder();
        if (folder.empty()) {
            return std::string();
        }
        return folder + "/" + InstallerFileName(InstallerUrl());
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

} // namespace kelvo
