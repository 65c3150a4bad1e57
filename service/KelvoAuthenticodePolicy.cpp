// What the check trusts: the code-signing anchors and revocation lists (from the settings'
// files or compiled into the build) and the publisher rule, and how a signer is named.
#include "KelvoAuthenticodeParts.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

// The anchors and CRLs that the build compiles in (KELVO_CODESIGN_ANCHORS / KELVO_CODESIGN_CRLS);
// a build without the generated file, like the fuzz target's, has none.
#if __has_include("KelvoAuthenticodeBuiltIn.inc")
#include "KelvoAuthenticodeBuiltIn.inc"
#else
namespace kelvo {
namespace {
constexpr unsigned char kBuiltInAnchors[] = {0};
constexpr unsigned char kBuiltInCrls[] = {0};
} // namespace
} // namespace kelvo
#endif

namespace kelvo::codesign {

namespace {

std::string_view Trim(std::string_view Text) {
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!Text.empty() && space(Text.front()))
        Text.remove_prefix(1);
    while (!Text.empty() && space(Text.back()))
        Text.remove_suffix(1);
    return Text;
}

// The text of an anchor or CRL file; nothing when it cannot be read or is implausibly large.
std::optional<std::string> ReadPolicyFile(const std::string& FileName) {
    std::ifstream in(FileName, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    char buf[8192];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, size_t(in.gcount()));
        if (text.size() > size_t(kMaxPolicyFile))
            return std::nullopt;
    }
    if (in.bad())
        return std::nullopt;
    return text;
}

// All PEM items of one kind in Text; false when a block is damaged (text between blocks is
// allowed, as in any bundle with comments).
template <typename T, T* (*Read)(BIO*, T**, pem_password_cb*, void*), void (*Free)(T*)>
bool ReadPems(const std::string& Text, std::vector<TOpenSslPtr<T, Free>>& Out) {
    TBio bio(BIO_new_mem_buf(Text.data(), int(Text.size())));
    if (!bio)
        return false;
    ERR_clear_error();
    while (T* item = Read(bio.get(), nullptr, nullptr, nullptr))
        Out.emplace_back(item);
    const unsigned long err = ERR_peek_last_error();
    return ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
}

std::string BuiltIn(const unsigned char* Data, size_t Size) {
    return std::string(reinterpret_cast<const char*>(Data), Size - 1); // without the final 0
}

// One attribute value of a name as UTF-8; nothing when it cannot be converted.
std::optional<std::string> EntryText(const X509_NAME_ENTRY* Entry) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(Entry));
    if (len < 0)
        return std::nullopt;
    std::string text(reinterpret_cast<const char*>(utf8), size_t(len));
    OPENSSL_free(utf8);
    return text;
}

} // namespace

bool ParsePublisher(const std::string& Setting, std::vector<TNameRule>& Rules) {
    Rules.clear();
    std::vector<std::pair<std::string_view, std::string_view>> items;
    if (Setting.find('=') == std::string::npos) {
        items.emplace_back("O", Trim(Setting));
    } else {
        std::string_view rest = Setting;
        while (true) {
            const size_t comma = rest.find(',');
            const std::string_view item = Trim(rest.substr(0, comma));
            const size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                return false;
            items.emplace_back(Trim(item.substr(0, eq)), Trim(item.substr(eq + 1)));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    for (const auto& [key, value] : items) {
        if (key.empty() || value.empty())
            return false;
        TNameRule rule{std::string(key), TObject(OBJ_txt2obj(std::string(key).c_str(), 0)),
                       std::string(value)};
        if (!rule.Type)
            return false;
        for (const TNameRule& seen : Rules)
            if (OBJ_cmp(seen.Type.get(), rule.Type.get()) == 0)
                return false;
        Rules.push_back(std::move(rule));
    }
    return !Rules.empty();
}

std::optional<std::string> LoadPolicy(const TCodeSignSettings& Settings, TPolicy& Policy) {
    std::optional<std::string> anchors = Settings.AnchorsFile.empty()
                                             ? BuiltIn(kBuiltInAnchors, sizeof kBuiltInAnchors)
                                             : ReadPolicyFile(Settings.AnchorsFile);
    if (!anchors || !ReadPems<X509, PEM_read_bio_X509, X509_free>(*anchors, Policy.Anchors) ||
        Policy.Anchors.empty())
        return kNoAnchors;
    if (!ParsePublisher(Settings.Publisher, Policy.Publisher))
        return kBadPublisherSetting;
    std::optional<std::string> crls = Settings.CrlFile.empty()
                                          ? BuiltIn(kBuiltInCrls, sizeof kBuiltInCrls)
                                          : ReadPolicyFile(Settings.CrlFile);
    // A named file must hold CRLs; only a build without any means no revocation lists.
    if (!crls || !ReadPems<X509_CRL, PEM_read_bio_X509_CRL, X509_CRL_free>(*crls, Policy.Crls) ||
        (Policy.Crls.empty() && !(Settings.CrlFile.empty() && crls->empty())))
        return kUntrustedCrl;
    return std::nullopt;
}

// The anchors as a store: every certificate in the anchor file is trusted as it stands, so a
// maker may pin an intermediate as well as a root.
TStore AnchorStore(const TPolicy& Policy) {
    TStore store(X509_STORE_new());
    if (!store)
        return store;
    for (const TCert& c : Policy.Anchors)
        X509_STORE_add_cert(store.get(), c.get());
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

bool PublisherMatches(X509* Cert, const std::vector<TNameRule>& Rules) {
    const X509_NAME* name = X509_get_subject_name(Cert);
    for (const TNameRule& rule : Rules) {
        int count = 0;
        bool equal = false;
        for (int idx = X509_NAME_get_index_by_OBJ(name, rule.Type.get(), -1); idx >= 0;
             idx = X509_NAME_get_index_by_OBJ(name, rule.Type.get(), idx)) {
            ++count;
            equal = EntryText(X509_NAME_get_entry(name, idx)) == rule.Value;
        }
        if (count != 1 || !equal)
            return false;
    }
    return true;
}

// The signer as the refusal names it: the values of the attributes that the setting asks for,
// as "KEY=value" unless the setting asks for the organisation alone.
std::string PublisherText(X509* Cert, const std::vector<TNameRule>& Rules) {
    const X509_NAME* name = X509_get_subject_name(Cert);
    const bool bare = Rules.size() == 1 && OBJ_obj2nid(Rules[0].Type.get()) == NID_organizationName;
    std::string text;
    for (const TNameRule& rule : Rules)
        for (int idx = X509_NAME_get_index_by_OBJ(name, rule.Type.get(), -1); idx >= 0;
             idx = X509_NAME_get_index_by_OBJ(name, rule.Type.get(), idx)) {
            if (!text.empty())
                text += ", ";
            if (!bare)
                text += rule.Key + "=";
            text += EntryText(X509_NAME_get_entry(name, idx)).value_or("?");
        }
    return text;
}

// The publisher as it may appear in a message: no control characters, a sane length.
std::string Printable(const std::string& Text) {
    constexpr size_t kMax = 80;
    std::string out;
    for (const char c : Text) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    if (out.size() > kMax) {
        size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80)
            --cut; // keep whole UTF-8 characters
        out = out.substr(0, cut) + "...";
    }
    return out.empty() ? "unknown" : out;
}

} // namespace kelvo::codesign

namespace kelvo {

bool HasBuiltInAnchors() {
    return sizeof kBuiltInAnchors > 1;
}

bool HasBuiltInCrls() {
    return sizeof kBuiltInCrls > 1;
}

} // namespace kelvo
