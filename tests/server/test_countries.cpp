// The country list: Debian's iso-codes data and our reader of its German message catalogue.
#include "KelvoServerCountries.h"
#include "ServiceTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::TTempDir;
using test::WriteAll;

// A message catalogue as msgfmt writes it, in either byte order.
std::string BuildMo(const std::vector<std::pair<std::string, std::string>>& Entries,
                    bool BigEndian = false) {
    // Writes one 32-bit word in the chosen order: 0x0102 gives bytes 02 01 00 00 little-endian, 00
    // 00 01 02 big-endian.
    auto word = [&](std::string& Out, uint32_t V) {
        for (int i = 0; i < 4; ++i) {
            int shift = BigEndian ? 24 - 8 * i : 8 * i;
            Out.push_back(static_cast<char>((V >> shift) & 0xFF));
        }
    };
    uint32_t n = static_cast<uint32_t>(Entries.size());
    // The header is seven 4-byte words, 28 bytes, so the originals table starts at 28; each entry
    // is a length and an offset, 8 bytes, so with 5 entries the translations start at 68 and the
    // strings at 108.
    uint32_t origTable = 28, transTable = 28 + 8 * n;
    uint32_t data = transTable + 8 * n;
    std::string head, orig, trans, strings;
    word(head, 0x950412de);
    // This second word is the revision; the damaged case at offset 4 shows the reader rejects
    // other major revisions.
    word(head, 0);
    word(head, n);
    word(head, origTable);
    word(head, transTable);
    // The last two header words are left zero.
    word(head, 0);
    word(head, 0);
    std::vector<std::pair<uint32_t, uint32_t>> o, t;
    // All originals come first, then all translations, each followed by a NUL; recorded lengths
    // exclude the NUL and offsets count from the file's start.
    for (const auto& [id, str] : Entries) {
        o.emplace_back(static_cast<uint32_t>(id.size()),
                       data + static_cast<uint32_t>(strings.size()));
        strings += id + '\0';
    }
    for (const auto& [id, str] : Entries) {
        t.emplace_back(static_cast<uint32_t>(str.size()),
                       data + static_cast<uint32_t>(strings.size()));
        strings += str + '\0';
    }
    for (auto [len, off] : o) {
        word(orig, len);
        word(orig, off);
    }
    for (auto [len, off] : t) {
        word(trans, len);
        word(trans, off);
    }
    return head + orig + trans + strings;
}

// Holds a header entry with an empty id, a plural entry whose id and translation contain NULs (17
// and 12 bytes), and an entry with an empty translation.
const std::vector<std::pair<std::string, std::string>> kSample = {
    {"", "Content-Type: text/plain; charset=UTF-8\n"},
    {"Germany", "Deutschland"},
    {"Austria", "Österreich"},
    {std::string("country\0countries", 17), std::string("Land\0Länder", 12)},
    {"Untranslated", ""},
};

TEST(ServiceMoCatalog, ReadsBothByteOrders) {
    TTempDir dir;
    for (bool big : {false, true}) {
        std::string path = dir.Path().string() + (big ? "/be.mo" : "/le.mo");
        WriteAll(path, BuildMo(kSample, big));
        std::map<std::string, std::string> cat;
        std::string err;
        ASSERT_TRUE(ReadMoCatalog(path, cat, err)) << err;
        std::map<std::string, std::string> want = {
            {"Germany", "Deutschland"}, {"Austria", "Österreich"}, {"country", "Land"}};
        // The header entry and the empty translation are left out, and the plural entry is keyed
        // by its first form with its first translation.
        EXPECT_EQ(cat, want) << (big ? "big-endian" : "little-endian");
    }
}

TEST(ServiceMoCatalog, DamagedFilesFailWithoutReadingOutside) {
    TTempDir dir;
    std::string good = BuildMo(kSample);
    std::string path = dir.Path().string() + "/x.mo";
    // Every truncation of a valid file: the string data sits at the end, so each one fails.
    for (size_t len = 0; len < good.size(); ++len) {
        WriteAll(path, good.substr(0, len));
        std::map<std::string, std::string> cat;
        std::string err;
        EXPECT_FALSE(ReadMoCatalog(path, cat, err)) << "length " << len;
        // A failed read leaves the map empty, with no partial results.
        EXPECT_TRUE(cat.empty());
    }
    // Overwrites one little-endian word at a byte offset, matching the byte order of good.
    auto patched = [&](size_t At, uint32_t V) {
        std::string s = good;
        for (int i = 0; i < 4; ++i)
            s[At + i] = static_cast<char>((V >> (8 * i)) & 0xFF);
        return s;
    };
    const std::string damaged[] = {
        patched(8, 0xFFFFFFFFu),  // more entries than the file holds
        patched(12, 0xFFFFFFF0u), // originals table far outside
        patched(16, 0x7FFFFFFFu), // translations table far outside
        patched(28, 0xFFFFFFFFu), // first string longer than the file
        patched(32, 0xFFFFFFFFu), // first string far outside
        patched(0, 0x12345678u),  // not a catalogue
        patched(4, 0x00020000u),  // unknown major revision
    };
    // Each damaged file must fail and give a message.
    for (size_t i = 0; i < std::size(damaged); ++i) {
        WriteAll(path, damaged[i]);
        std::map<std::string, std::string> cat;
        std::string err;
        EXPECT_FALSE(ReadMoCatalog(path, cat, err)) << "case " << i;
        EXPECT_FALSE(err.empty()) << "case " << i;
    }
    std::map<std::string, std::string> cat;
    std::string err;
    // A file that does not exist fails as well.
    EXPECT_FALSE(ReadMoCatalog(dir.Path().string() + "/missing.mo", cat, err));
}

// Loaded from the real iso-codes data with the German catalogue; an empty warning means every name
// found a German form.
TEST(ServiceCountries, RealIsoListWithGermanNames) {
    std::vector<TServiceCountry> list;
    std::string warning, err;
    ASSERT_TRUE(LoadServiceCountries(kIsoCodesJson, kIsoCodesGermanMo, list, warning, err)) << err;
    EXPECT_EQ(warning, "");
    EXPECT_GE(list.size(), 249u);
    std::map<std::string, TServiceCountry> byIso;
    for (const auto& c : list) {
        EXPECT_TRUE(byIso.emplace(c.Iso, c).second) << "twice: " << c.Iso;
        EXPECT_FALSE(c.NameEn.empty()) << c.Iso;
        EXPECT_FALSE(c.NameDe.empty()) << c.Iso;
    }
    struct TName {
        const char* Iso;
        const char* En;
        const char* De;
    };
    const TName names[] = {
        {"DE", "Germany", "Deutschland"},  {"AT", "Austria", "Österreich"},
        {"CH", "Switzerland", "Schweiz"},  {"US", "United States", "Vereinigte Staaten"},
        {"BO", "Bolivia", "Bolivien"}, // the common name, not the official one
        {"KR", "South Korea", "Südkorea"}, {"AX", "Åland Islands", "Åland-Inseln"},
    };
    for (const auto& n : names) {
        ASSERT_TRUE(byIso.count(n.Iso)) << n.Iso;
        EXPECT_EQ(byIso[n.Iso].NameEn, n.En);
        EXPECT_EQ(byIso[n.Iso].NameDe, n.De);
    }
}

// Only DE and AT are valid: codes must be two upper-case letters with a name, non-object entries
// are skipped, a non-string common_name still keeps the entry, and the repeated DE keeps its first
// name.
TEST(ServiceCountries, SkipsBadEntriesAndFallsBackToEnglish) {
    TTempDir dir;
    std::string json = dir.Path().string() + "/c.json";
    WriteAll(json, R"({"3166-1": [
        {"alpha_2": "DE", "name": "Germany"},
        {"alpha_2": "de", "name": "lower-case code"},
        {"alpha_2": "DEU", "name": "three letters"},
        {"name": "no code"},
        {"alpha_2": "FR"},
        "not an object", 42, null,
        {"alpha_2": "AT", "name": "Austria", "common_name": 7},
        {"alpha_2": "DE", "name": "Germany again"}
    ]})");
    std::vector<TServiceCountry> list;
    std::string warning, err;
    // The catalogue path does not exist, so loading still succeeds but warns, and the German names
    // fall back to English.
    ASSERT_TRUE(LoadServiceCountries(json, dir.Path().string() + "/none.mo", list, warning, err))
        << err;
    EXPECT_NE(warning, "");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Iso, "AT");
    EXPECT_EQ(list[0].NameDe, "Austria");
    EXPECT_EQ(list[1].Iso, "DE");
    EXPECT_EQ(list[1].NameEn, "Germany");

    // An empty file, an array at the top, a non-array list, a list with no usable entry, and
    // cut-off JSON.
    const char* unusable[] = {"", "[]", "{\"3166-1\": {}}", "{\"3166-1\": [{\"name\": \"x\"}]}",
                              "{\"3166-1\": ["};
    for (const char* text : unusable) {
        WriteAll(json, text);
        // The list from the previous load is reused; each failure must set err.
        EXPECT_FALSE(LoadServiceCountries(json, kIsoCodesGermanMo, list, warning, err)) << text;
        EXPECT_FALSE(err.empty()) << text;
    }
}

} // namespace
} // namespace kelvo
