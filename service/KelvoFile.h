// The downloader's target file, one implementation per platform: created new and private, never
// reached through a link planted at its name, written in full, and removed again on failure.
// Nothing here throws; failures come back as false with the system's own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo {

class TOutFile {
  public:
    TOutFile() = default;
    // Closes the file if it is still open; never removes it.
    ~TOutFile();
    TOutFile(const TOutFile&) = delete;
    TOutFile& operator=(const TOutFile&) = delete;

    // Creates Path for writing. Anything already at Path (a link too, dangling or not) makes it
    // fail, so a link planted at the name is never followed. The file is readable and writable by
    // its owner only, and on Windows no other process may open it while it is open here.
    bool CreateNew(const std::string& Path, std::string& Err);
    // Opens the existing regular file at Path for writing at its end, without following a link
    // at Path and (on Windows) without sharing; Size is its length then.
    bool OpenAppend(const std::string& Path, int64_t& Size, std::string& Err);
    bool IsOpen() const;

    // Writes all of Data. On false, Err is the system's message and NoSpace says whether the
    // volume (or the user's quota) is full.
    bool Write(const char* Data, std::size_t Size, std::string& Err, bool& NoSpace);
    // Bytes an unprivileged writer can still put on the file's volume; false when unknown.
    bool FreeSpace(uint64_t& Bytes) const;
    // Closes the file; false (with Err and NoSpace as for Write) when the system reports that
    // what was written could not be stored.
    bool Close(std::string& Err, bool& NoSpace);

  private:
#ifdef _WIN32
    void* FHandle = nullptr;
    std::wstring FFolder; // where the file lives, for the free-space query
#else
    int FFd = -1;
#endif
};

// True when Path itself (not what a link there points to) is a regular file owned by the
// current user: the check that a downloaded file is still ours right before it is started.
bool IsOwnRegularFile(const std::string& Path);

// Removes the entry at Path: a link itself, never its target. True when nothing is at Path
// afterwards, also when nothing was there to begin with.
bool RemoveFile(const std::string& Path);

// Renames From to To, replacing a file (or link) at To; a link at To is replaced, not followed.
bool MoveOver(const std::string& From, const std::string& To, std::string& Err);

} // namespace kelvo
