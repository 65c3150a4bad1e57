// A folder on a file system of its own with a fixed small size, for tests of running out of
// space: a tmpfs mounted on a fresh temporary folder. Mounting needs the right to do so (root,
// as in CI); without it Ready() is false and Why() says why, for the test to report its skip.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace kelvo {

class TSmallDisk {
  public:
    // Bytes: the size of the file system, a multiple of the page size.
    explicit TSmallDisk(std::size_t Bytes, const std::string& Parent = "") {
        std::string base = Parent;
        if (base.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            base = tmp && *tmp ? tmp : "/tmp";
        }
        std::string pattern = base + "/bravuno-disk-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            FWhy = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        FPath = pattern;
        const std::string options = "size=" + std::to_string(Bytes) + ",mode=0700";
        if (::mount("tmpfs", FPath.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            FWhy = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        else
            FMounted = true;
    }
    ~TSmallDisk() {
        if (FMounted)
            ::umount2(FPath.c_str(), MNT_DETACH);
        std::error_code ec;
        if (!FPath.empty())
            std::filesystem::remove_all(FPath, ec);
    }
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;

    bool Ready() const { return FMounted; }
    const std::string& Why() const { return FWhy; }
    const std::string& Path() const { return FPath; }
    std::string File(const std::string& Name) const { return FPath + "/" + Name; }

  private:
    std::string FPath;
    std::string FWhy;
    bool FMounted = false;
};

} // namespace kelvo
