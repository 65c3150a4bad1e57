// Files and folders for the tests, with the standard library only, so that the platform tests
// on Windows and the service tests use the same helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kelvo::test {

// A fresh folder under the system's temporary folder (TMPDIR; on Windows the user's), for its
// owner only, removed with everything in it (read-only parts included).
class TTempDir {
  public:
    TTempDir() {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device draw;
        for (int attempt = 0; attempt < 100; ++attempt) {
            FPath = base / ("bravuno-test-" + std::to_string(draw()));
            std::error_code ec;
            // Only the call that made the folder gets it, never one that was there already.
            if (std::filesystem::create_directory(FPath, ec)) {
                std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, ec);
                return;
            }
        }
        throw std::runtime_error("no temporary folder under " + base.string());
    }
    ~TTempDir() {
        std::error_code ec;
        std::filesystem::permissions(FPath, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(FPath, ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return FPath; }
    // The path of Name inside the folder.
    std::string File(const std::string& Name) const { return (FPath / Name).string(); }

  private:
    std::filesystem::path FPath;
};

inline std::string ReadAll(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteAll(const std::filesystem::path& Path, const std::string& Data) {
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out << Data;
}

} // namespace kelvo::test
