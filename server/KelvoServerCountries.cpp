/*
 * Builds the service's country list from the iso-codes JSON list and a gettext .mo catalogue of
 * German names. ReadMoCatalog reads the catalogue whole, picks its byte order from the magic word,
 * and uses TMoReader to turn each bounds-checked msgid/msgstr pair into a map entry.
 * LoadServiceCountries parses the JSON, keeps entries with a two-letter upper-case code and a
 * UTF-8 name, and looks each shown name up in that map. It returns the list sorted by code with
 * duplicate codes removed. A catalogue that cannot be read only produces a warning.
 */
#include "KelvoServerCountries.h"

#include "KelvoServerText.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdint>

namespace kelvo {

namespace {

// This is the size limit passed to ReadWholeFile for both input files.
constexpr size_t kMaxCatalogBytes = 16 * 1024 * 1024;

// Reads words and string entries from a .mo image in memory. It keeps a reference to Data, so the
// string must outlive the reader.
class TMoReader {
  public:
    explicit TMoReader(const std::string& Data) : FData(Data) {}

    bool Word(uint64_t Offset, uint32_t& Value) const {
        // The check is written as a subtraction so that Offset + 4 cannot overflow. With a size of
        // 10, offset 6 reads bytes 6..9 and offset 7 fails.
        if (Offset > FData.size() || FData.size() - Offset < 4)
            return false;
        const auto* p = reinterpret_cast<const unsigned char*>(FData.data() + Offset);
        Value = FBigEndian ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
                              uint32_t(p[3]))
                           : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 |
                              uint32_t(p[0]));
        return true;
    }

    // String i of the table at TableOffset.
    bool Entry(uint64_t TableOffset, uint32_t Index, std::string_view& Text) const {
        uint32_t len = 0, off = 0;
        // Each table entry takes 8 bytes, the length followed by the offset; index 3 of a table at
        // 28 starts at 52. The 64-bit arithmetic keeps large values from wrapping.
        uint64_t at = TableOffset + uint64_t(Index) * 8;
        if (!Word(at, len) || !Word(at + 4, off))
            return false;
        // Each string ends in a NUL that its length does not count.
        if (uint64_t(off) + len >= FData.size() || FData[uint64_t(off) + len] != '\0')
            return false;
        // For a 5-byte string at offset 100, the NUL must sit at 105 inside the file, so bytes
        // 100..104 are inside as well.
        Text = std::string_view(FData).substr(off, len);
        return true;
    }

    // Public so that ReadMoCatalog can set it after the magic word, before any further Word call.
    bool FBigEndian = false;

  private:
    const std::string& FData;
};

} // namespace

bool ReadMoCatalog(const std::string& Path, std::map<std::string, std::string>& Catalog,
                   std::string& Err) {
    Catalog.clear();
    Err.clear();
    std::string data;
    if (!ReadWholeFile(Path, Path, kMaxCatalogBytes, data, Err))
        return false;
    TMoReader mo(data);
    uint32_t magic = 0;
    if (!mo.Word(0, magic)) {
        Err = Path + ": not a message catalogue";
        return false;
    }
    // This is the gettext magic read in little-endian order; the swapped value means the file is
    // big-endian.
    if (magic == 0xde120495u) {
        mo.FBigEndian = true;
    } else if (magic != 0x950412deu) {
        Err = Path + ": not a message catalogue";
        return false;
    }
    uint32_t revision = 0, count = 0, originals = 0, translations = 0;
    if (!mo.Word(4, revision) || !mo.Word(8, count) || !mo.Word(12, originals) ||
        !mo.Word(16, translations)) {
        Err = Path + ": truncated header";
        return false;
    }
    // Only major revisions 0 and 1 (the high 16 bits) are accepted; the minor revision is ignored.
    if ((revision >> 16) > 1) {
        Err = Path + ": unknown catalogue revision";
        return false;
    }
    // count comes from the file; a count too large for the tables fails through the bounds checks
    // in Entry.
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view id, str;
        if (!mo.Entry(originals, i, id) || !mo.Entry(translations, i, str)) {
            // The map is cleared, so a damaged catalogue never leaves partial entries.
            Catalog.clear();
            Err = Path + ": damaged string table";
            return false;
        }
        // Plural entries hold "singular\0plural" and "form0\0form1...".
        id = id.substr(0, id.find('\0'));
        str = str.substr(0, str.find('\0'));
        // An empty msgid is the catalogue header and an empty msgstr is untranslated. Both, and
        // any text that is not UTF-8, are skipped without failing the file.
        if (id.empty() || str.empty() || !IsValidUtf8(id) || !IsValidUtf8(str))
            continue;
        // When a msgid appears twice, emplace keeps the first translation.
        Catalog.emplace(std::string(id), std::string(str));
    }
    return true;
}

bool LoadServiceCountries(const std::string& JsonPath, const std::string& MoPath,
                          std::vector<TServiceCountry>& Countries, std::string& Warning,
                          std::string& Err) {
    Countries.clear();
    Warning.clear();
    Err.clear();
    std::string text;
    if (!ReadWholeFile(JsonPath, JsonPath, kMaxCatalogBytes, text, Err))
        return false;
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        Err = JsonPath + ": not a JSON object";
        return false;
    }
    auto list = doc.FindMember("3166-1");
    if (list == doc.MemberEnd() || !list->value.IsArray()) {
        Err = JsonPath + ": no \"3166-1\" list";
        return false;
    }

    // If the catalogue fails, german stays empty, and translate then returns the English name for
    // every country.
    std::map<std::string, std::string> german;
    std::string moErr;
    if (!ReadMoCatalog(MoPath, german, moErr))
        Warning = "German country names unavailable (" + moErr + ")";

    // A member that is missing or not a string reads as empty. GetStringLength keeps any embedded
    // NULs.
    auto str = [](const rapidjson::Value& Obj, const char* Name) -> std::string {
        auto m = Obj.FindMember(Name);
        if (m == Obj.MemberEnd() || !m->value.IsString())
            return {};
        return std::string(m->value.GetString(), m->value.GetStringLength());
    };
    auto translate = [&](const std::string& English) {
        auto t = german.find(English);
        return t == german.end() ? English : t->second;
    };
    for (const auto& e : list->value.GetArray()) {
        if (!e.IsObject())
            continue;
        std::string iso = str(e, "alpha_2");
        std::string name = str(e, "name");
        std::string common = str(e, "common_name");
        // Only codes of exactly two letters A-Z pass. A missing name drops the entry, while a
        // missing common_name falls back to name.
        bool isoOk = iso.size() == 2 && std::all_of(iso.begin(), iso.end(),
                                                    [](char c) { return c >= 'A' && c <= 'Z'; });
        if (!isoOk || name.empty() || !IsValidUtf8(name) || !IsValidUtf8(common))
            continue;
        // The common name is the one people use ("Bolivia", not "Bolivia, Plurinational State
        // of"); it has its own translation.
        const std::string& shown = common.empty() ? name : common;
        Countries.push_back({iso, shown, translate(shown)});
    }
    std::sort(Countries.begin(), Countries.end(),
              [](const TServiceCountry& a, const TServiceCountry& b) { return a.Iso < b.Iso; });
    // After sorting, unique keeps the first entry of each run of equal codes.
    Countries.erase(std::unique(Countries.begin(), Countries.end(),
                                [](const TServiceCountry& a, const TServiceCountry& b) {
                                    return a.Iso == b.Iso;
                                }),
                    Countries.end());
    if (Countries.empty()) {
        Err = JsonPath + ": no country in the list";
        return false;
    }
    return true;
}

} // namespace kelvo
