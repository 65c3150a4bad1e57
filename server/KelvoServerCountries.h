// The country list of the local registration service: ISO 3166-1 with English and German names.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelvo {

struct TServiceCountry {
    std::string Iso;    // alpha-2 code, upper case
    std::string NameEn; // short English name
    std::string NameDe; // German name (the English one where no translation exists)
};

// Where Debian's iso-codes package keeps the list and its German translation.
inline constexpr const char* kIsoCodesJson = "/usr/share/iso-codes/json/iso_3166-1.json";
inline constexpr const char* kIsoCodesGermanMo = "/usr/share/locale/de/LC_MESSAGES/iso_3166-1.mo";

// Reads a gettext message catalogue (.mo, either byte order): msgid -> msgstr. Plural entries
// keep their singular msgid and first form; the header entry and untranslated entries are left
// out. Every offset is checked against the file's size, so a damaged file gives false with Err,
// never a read outside it.
bool ReadMoCatalog(const std::string& Path, std::map<std::string, std::string>& Catalog,
                   std::string& Err);

// Reads the iso-codes list and, when MoPath can be read, its German names. A catalogue that
// cannot be read leaves the German names English and says so in Warning. Countries are in
// alpha-2 order; false with Err when the list itself cannot be read or holds no country.
bool LoadServiceCountries(const std::string& JsonPath, const std::string& MoPath,
                          std::vector<TServiceCountry>& Countries, std::string& Warning,
                          std::string& Err);

} // namespace kelvo
