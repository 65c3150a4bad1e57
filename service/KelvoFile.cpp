/*
 * Implements TOutFile and its path helpers twice, for Windows and for POSIX, with the preprocessor
 * picking one. An open file is a handle or descriptor that CreateNew or OpenAppend sets and Close
 * or the destructor releases; each opener refuses while one is already open. Write loops until
 * every byte is out, FreeSpace asks the file's volume, and Write and Close both flag a full disk
 * or quota so callers can tell it from other failures. Errors return as false with the system's
 * message.
 */
#include "KelvoFile.h"

#ifdef _WIN32
#include "KelvoWin.h"

#include <windows.h>

#include <aclapi.h>
#else
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace kelvo {

#ifdef _WIN32

namespace {

// FHandle uses null for "not open", while CreateFileW reports failure as INVALID_HANDLE_VALUE;
// this maps the stored value back to a Windows handle.
HANDLE AsHandle(void* Handle) {
    return Handle ? static_cast<HANDLE>(Handle) : INVALID_HANDLE_VALUE;
}

// The quota error of newer Windows versions, which MinGW-w64 does not name.
constexpr DWORD kDiskQuotaExceeded = 1295;

// Disk-full and quota codes set the NoSpace flag of Write and Close; any other code is an ordinary
// failure.
bool IsNoSpace(DWORD Code) {
    return Code == ERROR_DISK_FULL || Code == ERROR_HANDLE_DISK_FULL || Code == kDiskQuotaExceeded;
}

// The folder a path names its file in, for the free-space query; empty for the current folder.
std::wstring FolderOf(const std::wstring& Path) {
    // Keeps the trailing separator: L"C:\\dl\\setup.exe" gives L"C:\\dl\\", while a bare
    // L"setup.exe" gives an empty string, which FreeSpace turns into a null folder, meaning the
    // current one.
    const auto cut = Path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : Path.substr(0, cut + 1);
}

} // namespace

TOutFile::~TOutFile() {
    if (FHandle)
        CloseHandle(AsHandle(FHandle));
}

bool TOutFile::CreateNew(const std::string& Path, std::string& Err) {
    Err.clear();
    if (FHandle) {
        Err = "File already open";
        return false;
    }
    // If the security attributes cannot be built, the create fails before anything exists at Path.
    win::TOwnerOnly security(false);
    if (!security.Attributes()) {
        Err = win::ErrorText(GetLastError());
        return false;
    }
    // CREATE_NEW fails on any existing name, a link included; share mode 0 keeps every other
    // process out while the file is written.
    const std::wstring path = win::Wide(Path);
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.Attributes(), CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Err = win::ErrorText(GetLastError());
        return false;
    }
    FHandle = h;
    // Recorded only on success, for FreeSpace to query the right volume.
    FFolder = FolderOf(path);
    return true;
}

bool TOutFile::OpenAppend(const std::string& Path, int64_t& Size, std::string& Err) {
    Err.clear();
    Size = 0;
    if (FHandle) {
        Err = "File already open";
        return false;
    }
    const std::wstring path = win::Wide(Path);
    // FILE_READ_ATTRIBUTES lets the handle be inspected below; FILE_FLAG_OPEN_REPARSE_POINT opens
    // a link itself, which the attribute test then refuses.
    const HANDLE h =
        CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, 0, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Err = win::ErrorText(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    if (!GetFileInformationByHandle(h, &info) || !GetFileSizeEx(h, &size)) {
        Err = win::ErrorText(GetLastError());
        CloseHandle(h);
        return false;
    }
    // Directories, reparse points and anything not a disk file (a pipe, a device) are refused, and
    // the handle is closed on every failure path.
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY) ||
        GetFileType(h) != FILE_TYPE_DISK) {
        Err = "Not a regular file";
        CloseHandle(h);
        return false;
    }
    FHandle = h;
    FFolder = FolderOf(path);
    // The current length, which is where the next write appends.
    Size = size.QuadPart;
    return true;
}

bool TOutFile::IsOpen() const {
    return FHandle != nullptr;
}

bool TOutFile::Write(const char* Data, std::size_t Size, std::string& Err, bool& NoSpace) {
    NoSpace = false;
    if (!FHandle) {
        Err = "File not open";
        return false;
    }
    while (Size > 0) {
        // WriteFile takes a DWORD count, so writes go in pieces of at most 1 GiB; a short write
        // advances by done and loops until Size reaches zero.
        const DWORD chunk = Size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(Size);
        DWORD done = 0;
        if (!WriteFile(AsHandle(FHandle), Data, chunk, &done, nullptr)) {
            const DWORD code = GetLastError();
            NoSpace = IsNoSpace(code);
            Err = win::ErrorText(code);
            return false;
        }
        Data += done;
        Size -= done;
    }
    return true;
}

bool TOutFile::FreeSpace(uint64_t& Bytes) const {
    Bytes = 0;
    if (!FHandle)
        return false;
    ULARGE_INTEGER available{};
    // Free bytes for this caller, so that a disk quota counts as well.
    if (!GetDiskFreeSpaceExW(FFolder.empty() ? nullptr : FFolder.c_str(), &available, nullptr,
                             nullptr))
        return false;
    Bytes = available.QuadPart;
    return true;
}

bool TOutFile::Close(std::string& Err, bool& NoSpace) {
    NoSpace = false;
    if (!FHandle)
        return true;
    const HANDLE h = AsHandle(FHandle);
    // Cleared before CloseHandle, so a failed close is never attempted again by the destructor.
    FHandle = nullptr;
    if (!CloseHandle(h)) {
        const DWORD code = GetLastError();
        NoSpace = IsNoSpace(code);
        Err = win::ErrorText(code);
        return false;
    }
    return true;
}

bool IsOwnRegularFile(const std::string& Path) {
    const std::wstring path = win::Wide(Path);
    WIN32_FILE_ATTRIBUTE_DATA info{};
    // GetFileAttributesExW reports a link's own attributes, so a link fails the reparse-point test
    // here.
    if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info) ||
        (info.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
        return false;
    }
    win::TOwnerOnly mine(false);
    PSID me = nullptr;
    BOOL defaulted = FALSE;
    // The user's own SID is taken from the owner of a fresh TOwnerOnly descriptor and compared
    // with the file's owner.
    if (!mine.Descriptor() || !GetSecurityDescriptorOwner(mine.Descriptor(), &me, &defaulted) ||
        !me) {
        return false;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR found = nullptr;
    const bool ok =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &found) == ERROR_SUCCESS &&
        owner && EqualSid(owner, me);
    // The owner SID lives inside found, so the comparison is made before found is freed.
    if (found) {
        LocalFree(found);
    }
    return ok;
}

bool RemoveFile(const std::string& Path) {
    // DeleteFileW removes a link itself. A file still open without delete sharing (a running
    // installer) cannot be removed and stays.
    if (DeleteFileW(win::Wide(Path).c_str()))
        return true;
    const DWORD code = GetLastError();
    // A missing file or folder counts as success, since nothing is at Path.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool MoveOver(const std::string& From, const std::string& To, std::string& Err) {
    Err.clear();
    // MOVEFILE_WRITE_THROUGH makes the call return only once the move is on disk.
    if (MoveFileExW(win::Wide(From).c_str(), win::Wide(To).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    Err = win::ErrorText(GetLastError());
    return false;
}

#else // POSIX

namespace {

std::string ErrnoText(int Code) {
    return std::error_code(Code, std::generic_category()).message();
}

bool IsNoSpace(int Code) {
    // EDQUOT covers a full user quota as well as ENOSPC for a full volume.
    return Code == ENOSPC || Code == EDQUOT;
}

} // namespace

TOutFile::~TOutFile() {
    if (FFd >= 0)
        ::close(FFd);
}

bool TOutFile::CreateNew(const std::string& Path, std::string& Err) {
    Err.clear();
    if (FFd >= 0) {
        Err = "File already open";
        return false;
    }
    // O_EXCL with O_NOFOLLOW fails on any existing name, a dangling link included.
    FFd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 S_IRUSR | S_IWUSR);
    if (FFd < 0) {
        Err = ErrnoText(errno);
        return false;
    }
    // No folder is kept on POSIX; FreeSpace asks fstatvfs about the descriptor directly.
    return true;
}

bool TOutFile::OpenAppend(const std::string& Path, int64_t& Size, std::string& Err) {
    Err.clear();
    Size = 0;
    if (FFd >= 0) {
        Err = "File already open";
        return false;
    }
    // O_NONBLOCK: a pipe at the name must not hang the open; it is refused below.
    const int fd =
        ::open(Path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        Err = ErrnoText(errno);
        return false;
    }
    struct stat st {};
    // Only a regular file passes; the descriptor is closed before the refusal.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Err = "Not a regular file";
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    FFd = fd;
    Size = static_cast<int64_t>(st.st_size);
    return true;
}

bool TOutFile::IsOpen() const {
    return FFd >= 0;
}

bool TOutFile::Write(const char* Data, std::size_t Size, std::string& Err, bool& NoSpace) {
    NoSpace = false;
    if (FFd < 0) {
        Err = "File not open";
        return false;
    }
    while (Size > 0) {
        const ssize_t n = ::write(FFd, Data, Size);
        if (n < 0) {
            // An interrupted write is retried; a short write advances Data and loops for the rest.
            if (errno == EINTR)
                continue;
            NoSpace = IsNoSpace(errno);
            Err = ErrnoText(errno);
            return false;
        }
        Data += n;
        Size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TOutFile::FreeSpace(uint64_t& Bytes) const {
    Bytes = 0;
    struct statvfs fs {};
    if (FFd < 0 || ::fstatvfs(FFd, &fs) != 0)
        return false;
    // Blocks free to unprivileged users times fragment size: 1000 blocks of 4096 bytes give
    // 4,096,000.
    Bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    return true;
}

bool TOutFile::Close(std::string& Err, bool& NoSpace) {
    NoSpace = false;
    if (FFd < 0)
        return true;
    const int fd = FFd;
    // Reset first, as on Windows, so the destructor never closes the descriptor a second time.
    FFd = -1;
    if (::close(fd) != 0) {
        NoSpace = IsNoSpace(errno);
        Err = ErrnoText(errno);
        return false;
    }
    return true;
}

bool IsOwnRegularFile(const std::string& Path) {
    struct stat st {};
    // lstat reports the link itself, so a link never counts; ownership is compared with the
    // effective user.
    return ::lstat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool RemoveFile(const std::string& Path) {
    // unlink removes a link, not its target; ENOENT and ENOTDIR mean nothing is at Path.
    return ::unlink(Path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR;
}

bool MoveOver(const std::string& From, const std::string& To, std::string& Err) {
    Err.clear();
    // rename replaces To in one step, and a link at To is replaced rather than followed.
    if (::rename(From.c_str(), To.c_str()) == 0)
        return true;
    Err = ErrnoText(errno);
    return false;
}

#endif

} // namespace kelvo
