// The saved pending registration: the registry on Windows, a settings file for the owner only
// elsewhere. The Windows store belongs to the platform layer; the other one uses QtCore's
// settings format and is built with the service library.
#include "KelvoSettings.h"
#include "KelvoSystem.h"

#include <string>

#ifdef _WIN32
#include "KelvoWin.h"

#include <windows.h>
#else
#include <QDir>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvo {

namespace {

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

#ifdef _WIN32

namespace {

constexpr const wchar_t* kPendingKey = L"Software\\Orvanta\\Bravuno\\Nomvariq";

void WriteString(HKEY Key, const wchar_t* Name, const std::string& Value) {
    const std::wstring wide = win::Wide(Value);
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
    // One more character than asked for: a value stored without its terminator still ends.
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(Key, Name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return false;
    }
    buffer.resize(wcsnlen(buffer.c_str(), size / sizeof(wchar_t)));
    Out = win::Narrow(buffer);
    return true;
}

} // namespace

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
    // The key with its values (and anything below it); its parents stay.
    RegDeleteTreeW(HKEY_CURRENT_USER, kPendingKey);
}

#else // POSIX

namespace {

constexpr const char* kPendingGroup = "Nomvariq";

// Where the settings of ("Orvanta", "Bravuno") live, worked out at each call so that a changed
// XDG_CONFIG_HOME takes effect (the settings library fixes its default location once per process).
std::string PendingFile() {
    std::string base = EnvVar("XDG_CONFIG_HOME");
    if (base.empty() || base.front() != '/') { // relative values are invalid and ignored
        std::string home = EnvVar("HOME");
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

} // namespace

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

#endif

} // namespace kelvo
