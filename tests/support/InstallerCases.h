// What makes a downloaded file an installer, as a table the Linux and the Windows check share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelvo::test {

struct TInstallerCase {
    std::string Head; // the file's first bytes; the rest is filler up to Size
    std::size_t Size;
    bool Valid;
};

// More than 2200 bytes, starting with "MZ".
inline std::vector<TInstallerCase> InstallerCases() {
    const std::string html = "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>";
    return {
        {"MZ", 2201, true},
        {"MZ", 2200, false},
        {"MZ", 5 << 20, true},
        {"ZM", 2201, false},
        {"mz", 2201, false},
        {"M", 2201, false},
        {std::string("\0Z", 2), 2201, false},
        {html, 3 << 20, false},
        {"", 0, false},
        {"MZ", 2, false},
    };
}

} // namespace kelvo::test
