// Small helpers shared by the HTTP, registration client and downloader tests.
#pragma once

#include "TestFiles.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace kelvo {

using test::TTempDir;

inline void WriteFile(const std::string& Path, const std::string& Content) {
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out << Content;
    if (!out)
        throw std::runtime_error("cannot write " + Path);
}

inline std::string ReadFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace kelvo
