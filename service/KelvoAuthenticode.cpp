#include "KelvoAuthenticode.h"
#include "KelvoOpenSsl.h"
#include "KelvoSettings.h"
#include "KelvoTrustWin.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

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

namespace kelvo {
namespace {

const char* const kNotSigned = "not signed";
const char* const kDigestMismatch = "digest mismatch";
const char* const kUntrusted = "untrusted certificate";
const char* const kMalformed = "malformed file";
const char* const kUnsupportedDigest = "unsupported digest";
const char* const kCannotRead = "cannot read file";
const char* const kNoAnchors = "no code-signing anchors";
const char* const kBadPublisherSetting = "malformed publisher setting";
const char* const kRevoked = "certificate revoked";
const char* const kRevocationUnknown = "revocation unknown";
const char* const kUntrustedCrl = "untrusted revocation list";
const char* const kUntrustedTimestamp = "untrusted timestamp";
const char* const kUnexpectedUnsigned = "unexpected unsigned data";
const char* const kTooLarge = "signature too large";
const char* const kCannotProtect = "cannot make file read-only";
const char* const kChanged = "file changed since the check";

// A real signature with its chain and a timestamp takes some kilobytes; anything far larger is
// room to hide data in, and is refused rather than parsed.
constexpr uint64_t kMaxCertTable = 128u << 10;
// Certificates carried in the signature, and in its timestamp token.
constexpr int kMaxEmbeddedCerts = 16;
// Anchor and CRL files are small; a huge one is a mistake, not a policy.
constexpr std::streamoff kMaxPolicyFile = 4 << 20;
// WIN_CERTIFICATE: revision 2.0, type PKCS#7 SignedData.
constexpr uint16_t kWinCertRevision = 0x0200;
constexpr uint16_t kWinCertTypePkcs7 = 0x0002;
// A timestamp further in the future than this clock skew proves nothing.
constexpr time_t kClockSkew = 300;

// DER of the object identifiers that OpenSSL has no name for.
// SpcPeImageData 1.3.6.1.4.1.311.2.1.15: the signed data describes a PE image.
constexpr std::array<uint8_t, 10> kPeImageDataOid{0x2b, 0x06, 0x01, 0x04, 0x01,
                                                  0x82, 0x37, 0x02, 0x01, 0x0f};
const char* const kIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
// The RFC 3161 timestamp as Windows' signing tools attach it (the standard CMS attribute
// id-aa-timeStampToken is accepted as well).
const char* const kMsTimestampOid = "1.3.6.1.4.1.311.3.3.1";

using TStore = TOpenSslPtr<X509_STORE, X509_STORE_free>;
using TStoreCtx = TOpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using TObject = TOpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using TMdCtx = TOpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using TTstInfo = TOpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;
using TVerifyCtx = TOpenSslPtr<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
using TTime = TOpenSslPtr<ASN1_TIME, ASN1_TIME_free>;

struct TX509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using TSignerStack = std::unique_ptr<STACK_OF(X509), TX509StackFree>;

TTrustResult Invalid(std::string Reason) {
    return TTrustResult{false, std::move(Reason), std::nullopt};
}

uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

#ifndef _WIN32
TFileIdentity Identity(const struct stat& St) {
    return TFileIdentity{uint64_t(St.st_dev),         uint64_t(St.st_ino),
                         int64_t(St.st_size),         int64_t(St.st_mtim.tv_sec),
                         int64_t(St.st_mtim.tv_nsec), int64_t(St.st_ctim.tv_sec),
                         int64_t(St.st_ctim.tv_nsec)};
}
#endif

// Random access to the bytes under test: a file on disk or a buffer.
class TSource {
  public:
    virtual ~TSource() = default;
    virtual uint64_t Size() const = 0;
    // Reads exactly Len bytes at Offset; false when they are not all there.
    virtual bool Read(uint64_t Offset, void* Buf, size_t Len) = 0;
};

class TMemorySource final : public TSource {
  public:
    explicit TMemorySource(std::string_view AData) : FData(AData) {}
    uint64_t Size() const override { return FData.size(); }
    bool Read(uint64_t Offset, void* Buf, size_t Len) override {
        if (Offset > FData.size() || Len > FData.size() - Offset)
            return false;
        if (Len > 0)
            std::memcpy(Buf, FData.data() + Offset, Len);
        return true;
    }

  private:
    std::string_view FData;
};

#ifndef _WIN32
// The file through one descriptor, opened without following a link: what is hashed, what is
// made read-only and whose identity is reported are then one and the same file.
class TFileSource final : public TSource {
  public:
    ~TFileSource() override {
        if (FFd >= 0)
            ::close(FFd);
    }
    bool Open(const std::string& FileName) {
        // Non-blocking, so that a FIFO put in the file's place cannot stall the worker.
        FFd = ::open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        if (FFd < 0 || ::fstat(FFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
            return false;
        FStart = Identity(st);
        return true;
    }
    uint64_t Size() const override { return uint64_t(FStart.Size); }
    bool Read(uint64_t Offset, void* Buf, size_t Len) override {
        if (Offset > Size() || Len > Size() - Offset)
            return false;
        auto* p = static_cast<char*>(Buf);
        while (Len > 0) {
            const ssize_t n = ::pread(FFd, p, Len, off_t(Offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            Offset += uint64_t(n);
            Len -= size_t(n);
        }
        return true;
    }
    // After a pass: the file must not have changed while it was read; then nobody (short of
    // its owner changing the mode back) may write to it any more.
    TTrustResult Seal(TTrustResult Result) {
        struct stat st {};
        if (::fstat(FFd, &st) != 0 || Identity(st) != FStart)
            return Invalid(kChanged);
        if (::fchmod(FFd, st.st_mode & 07555 & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) != 0 ||
            ::fstat(FFd, &st) != 0)
            return Invalid(kCannotProtect);
        Result.Checked = Identity(st);
        return Result;
    }

  private:
    int FFd = -1;
    TFileIdentity FStart;
};
#else
// The Windows build checks installers with the system's own verification and keeps the file
// open while it is started; this source only serves the portable rule's tests there.
class TFileSource final : public TSource {
  public:
    bool Open(const std::string& FileName) {
        FIn.open(FileName, std::ios::binary);
        if (!FIn)
            return false;
        FIn.seekg(0, std::ios::end);
        const std::streamoff end = FIn.tellg();
        if (!FIn || end < 0)
            return false;
        FSize = uint64_t(end);
        return true;
    }
    uint64_t Size() const override { return FSize; }
    bool Read(uint64_t Offset, void* Buf, size_t Len) override {
        if (Offset > FSize || Len > FSize - Offset)
            return false;
        FIn.clear();
        FIn.seekg(std::streamoff(Offset));
        FIn.read(static_cast<char*>(Buf), std::streamsize(Len));
        return FIn && uint64_t(FIn.gcount()) == Len;
    }
    TTrustResult Seal(TTrustResult Result) { return Result; }

  private:
    std::ifstream FIn;
    uint64_t FSize = 0;
};
#endif

enum class TParse { Ok, NotSigned, Malformed, TooLarge, ReadError };

// Where the three parts that the Authenticode digest leaves out lie in the file.
struct TPeLayout {
    uint64_t ChecksumOff = 0; // 4 bytes
    uint64_t CertDirOff = 0;  // 8 bytes: the certificate table's data-directory entry
    uint64_t CertOff = 0;     // the certificate table itself, up to the end of the file
    uint64_t CertSize = 0;
};

TParse ParsePe(TSource& Src, TPeLayout& Layout) {
    const uint64_t size = Src.Size();
    uint8_t dos[64];
    if (size < sizeof dos)
        return TParse::Malformed;
    if (!Src.Read(0, dos, sizeof dos))
        return TParse::ReadError;
    if (dos[0] != 'M' || dos[1] != 'Z')
        return TParse::Malformed;

    const uint64_t pe = Le32(dos + 0x3c);
    uint8_t coff[24]; // "PE\0\0" and the COFF file header
    if (pe + sizeof coff > size)
        return TParse::Malformed;
    if (!Src.Read(pe, coff, sizeof coff))
        return TParse::ReadError;
    if (std::memcmp(coff, "PE\0\0", 4) != 0)
        return TParse::Malformed;
    const uint64_t sections = Le16(coff + 6);
    const uint64_t optSize = Le16(coff + 20);
    const uint64_t opt = pe + sizeof coff;
    if (optSize < 2 || opt + optSize > size)
        return TParse::Malformed;
    std::vector<uint8_t> oh(optSize);
    if (!Src.Read(opt, oh.data(), oh.size()))
        return TParse::ReadError;

    uint64_t countOff = 0;
    uint64_t dirOff = 0;
    switch (Le16(oh.data())) {
    case 0x10b: // PE32
        countOff = 92;
        dirOff = 96;
        break;
    case 0x20b: // PE32+
        countOff = 108;
        dirOff = 112;
        break;
    default:
        return TParse::Malformed;
    }
    if (optSize < dirOff)
        return TParse::Malformed;
    const uint64_t dirCount = Le32(oh.data() + countOff);
    if (dirOff + std::min<uint64_t>(dirCount, 16) * 8 > optSize)
        return TParse::Malformed;
    const uint64_t sectionsEnd = opt + optSize + sections * 40;
    if (sectionsEnd > size)
        return TParse::Malformed;
    if (dirCount < 5) // no certificate-table entry at all
        return TParse::NotSigned;

    const uint8_t* entry = oh.data() + dirOff + 4 * 8;
    Layout.ChecksumOff = opt + 64;
    Layout.CertDirOff = opt + dirOff + 4 * 8;
    Layout.CertOff = Le32(entry);
    Layout.CertSize = Le32(entry + 4);
    if (Layout.CertOff == 0 && Layout.CertSize == 0)
        return TParse::NotSigned;
    // The table must follow the headers and end the file: data appended after it would be
    // covered by no digest.
    if (Layout.CertSize < 8 || Layout.CertOff < sectionsEnd ||
        Layout.CertOff + Layout.CertSize != size)
        return TParse::Malformed;
    if (Layout.CertSize > kMaxCertTable)
        return TParse::TooLarge;
    return TParse::Ok;
}

// The Authenticode digest: every byte before the certificate table except the checksum and the
// certificate table's directory entry.
bool HashImage(TSource& Src, const TPeLayout& Layout, const EVP_MD* Md,
               std::vector<uint8_t>& Digest) {
    TMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), Md, nullptr) != 1)
        return false;
    const std::array<std::pair<uint64_t, uint64_t>, 3> ranges{{
        {0, Layout.ChecksumOff},
        {Layout.ChecksumOff + 4, Layout.CertDirOff},
        {Layout.CertDirOff + 8, Layout.CertOff},
    }};
    std::vector<uint8_t> buf(64 * 1024);
    for (const auto& [from, to] : ranges) {
        for (uint64_t pos = from; pos < to;) {
            const size_t n = size_t(std::min<uint64_t>(buf.size(), to - pos));
            if (!Src.Read(pos, buf.data(), n) || EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1)
                return false;
            pos += n;
        }
    }
    Digest.resize(size_t(EVP_MD_get_size(Md)));
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), Digest.data(), &len) == 1 && len == Digest.size();
}

// A bounded view of DER bytes.
struct TDer {
    const uint8_t* P = nullptr;
    size_t N = 0;
};

// Takes one tag-length-value off the front of In. Definite lengths only, as DER requires.
bool ReadTlv(TDer& In, uint8_t& Tag, TDer& Value, TDer* Whole = nullptr) {
    if (In.N < 2)
        return false;
    Tag = In.P[0];
    if ((Tag & 0x1f) == 0x1f)
        return false;
    size_t len = In.P[1];
    size_t header = 2;
    if (len & 0x80) {
        const size_t bytes = len & 0x7f;
        if (bytes == 0 || bytes > 4 || In.N - 2 < bytes)
            return false;
        len = 0;
        for (size_t i = 0; i < bytes; ++i)
            len = (len << 8) | In.P[2 + i];
        header += bytes;
    }
    if (len > In.N - header)
        return false;
    Value = TDer{In.P + header, len};
    if (Whole)
        *Whole = TDer{In.P, header + len};
    In.P += header + len;
    In.N -= header + len;
    return true;
}

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
struct TIndirectData {
    TDer Signed;       // the octets that the signature's messageDigest covers
    int DigestNid = 0; // the file digest's algorithm
    TDer Digest;       // the file digest
};

bool ParseIndirectData(TDer In, TIndirectData& Out) {
    uint8_t tag = 0;
    TDer seq, data, info, oid, alg, algOid, algWhole;
    if (!ReadTlv(In, tag, seq) || tag != 0x30 || In.N != 0)
        return false;
    // Windows hashes the content without the SEQUENCE's own tag and length.
    Out.Signed = seq;
    if (!ReadTlv(seq, tag, data) || tag != 0x30 || !ReadTlv(seq, tag, info) || tag != 0x30 ||
        seq.N != 0)
        return false;
    if (!ReadTlv(data, tag, oid) || tag != 0x06 || oid.N != kPeImageDataOid.size() ||
        std::memcmp(oid.P, kPeImageDataOid.data(), oid.N) != 0)
        return false;
    if (!ReadTlv(info, tag, alg) || tag != 0x30 || !ReadTlv(alg, tag, algOid, &algWhole) ||
        tag != 0x06)
        return false;
    if (!ReadTlv(info, tag, Out.Digest) || tag != 0x04 || info.N != 0)
        return false;
    const unsigned char* p = algWhole.P;
    TObject obj(d2i_ASN1_OBJECT(nullptr, &p, long(algWhole.N)));
    if (!obj)
        return false;
    Out.DigestNid = OBJ_obj2nid(obj.get());
    return true;
}

// MD5 and SHA-1 no longer protect against forged files.
const EVP_MD* AcceptedDigest(int Nid) {
    switch (Nid) {
    case NID_sha256:
        return EVP_sha256();
    case NID_sha384:
        return EVP_sha384();
    case NID_sha512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

bool IsObject(const ASN1_OBJECT* Obj, const char* Oid) {
    TObject want(OBJ_txt2obj(Oid, 1));
    return Obj && want && OBJ_cmp(Obj, want.get()) == 0;
}

struct TChainFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using TChain = std::unique_ptr<STACK_OF(X509), TChainFree>;

// One attribute that the signer's subject must carry exactly once with exactly this value.
struct TNameRule {
    std::string Key; // as the setting spells it, for the refusal's text
    TObject Type;
    std::string Value;
};

// Everything the check trusts, loaded afresh for each check from the settings or the build.
struct TPolicy {
    std::vector<TCert> Anchors;
    std::vector<TCrl> Crls; // empty: no revocation lists configured
    std::vector<TNameRule> Publisher;
};

std::string_view Trim(std::string_view Text) {
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!Text.empty() && space(Text.front()))
        Text.remove_prefix(1);
    while (!Text.empty() && space(Text.back()))
        Text.remove_suffix(1);
    return Text;
}

// "C=DE, O=Orvanta" or a bare organisation ("Orvanta"). False for anything else: an empty item,
// an unknown attribute, an empty value, an attribute named twice.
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

// Loads what the settings name; the refusal reason when they cannot be trusted.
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

std::optional<time_t> AsTimeT(const ASN1_TIME* Time) {
    TTime epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0;
    int secs = 0;
    if (!epoch || !Time || ASN1_TIME_diff(&days, &secs, epoch.get(), Time) != 1)
        return std::nullopt;
    return time_t(days) * 86400 + secs;
}

bool Contains(STACK_OF(X509) * Chain, X509* Cert) {
    for (int i = 0; i < sk_X509_num(Chain); ++i)
        if (X509_cmp(sk_X509_value(Chain, i), Cert) == 0)
            return true;
    return false;
}

// Every certificate that a signature carries must be one of the chain that was verified:
// unsigned room for anything else is room to hide data in.
bool OnlyChainCerts(STACK_OF(X509) * Carried, STACK_OF(X509) * Chain) {
    for (int i = 0; i < sk_X509_num(Carried); ++i)
        if (!Contains(Chain, sk_X509_value(Carried, i)))
            return false;
    return true;
}

// What the signer's unsigned attributes prove: nothing, or a signing time. Anything in them
// but one verified RFC 3161 timestamp is a refusal.
struct TStamp {
    const char* Refusal = nullptr;
    std::optional<time_t> At;
};

TStamp Stamp(const char* Refusal) {
    return TStamp{Refusal, std::nullopt};
}

// The token must stamp exactly this signature's value, with a signature and a TSA chain that
// check out against the anchors at the stamped time, and carry nothing unverified itself.
TStamp VerifyTimestampToken(PKCS7* Token, const ASN1_OCTET_STRING* Signature,
                            const TPolicy& Policy) {
    if (!PKCS7_type_is_signed(Token) || !Token->d.sign)
        return Stamp(kUnexpectedUnsigned);
    STACK_OF(X509)* carried = Token->d.sign->cert;
    if (sk_X509_num(carried) > kMaxEmbeddedCerts)
        return Stamp(kTooLarge);
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(Token);
    if (sk_X509_CRL_num(Token->d.sign->crl) > 0 || sk_PKCS7_SIGNER_INFO_num(signers) != 1 ||
        sk_X509_ATTRIBUTE_num(PKCS7_get_attributes(sk_PKCS7_SIGNER_INFO_value(signers, 0))) > 0)
        return Stamp(kUnexpectedUnsigned);

    TTstInfo info(PKCS7_to_TS_TST_INFO(Token));
    if (!info)
        return Stamp(kUntrustedTimestamp);
    const std::optional<time_t> at = AsTimeT(TS_TST_INFO_get_time(info.get()));
    if (!at || *at > std::time(nullptr) + kClockSkew)
        return Stamp(kUntrustedTimestamp);

    TStore store = AnchorStore(Policy);
    TVerifyCtx ctx(TS_VERIFY_CTX_new());
    if (!store || !ctx || X509_STORE_up_ref(store.get()) != 1)
        return Stamp(kUntrustedTimestamp);
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), *at);
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    TS_VERIFY_CTX_set_store(ctx.get(), store.get()); // the context owns the second reference
    BIO* data = BIO_new_mem_buf(Signature->data, Signature->length);
    if (!data)
        return Stamp(kUntrustedTimestamp);
    TS_VERIFY_CTX_set_data(ctx.get(), data); // likewise
    if (TS_RESP_verify_token(ctx.get(), Token) != 1)
        return Stamp(kUntrustedTimestamp);

    // The chain that the verification above accepted, to see what else the token carries.
    TSignerStack tsa(PKCS7_get0_signers(Token, carried, 0));
    TStoreCtx chainCtx(X509_STORE_CTX_new());
    if (!tsa || sk_X509_num(tsa.get()) != 1 || !chainCtx ||
        X509_STORE_CTX_init(chainCtx.get(), store.get(), sk_X509_value(tsa.get(), 0), carried) !=
            1 ||
        X509_verify_cert(chainCtx.get()) != 1)
        return Stamp(kUntrustedTimestamp);
    if (!OnlyChainCerts(carried, X509_STORE_CTX_get0_chain(chainCtx.get())))
        return Stamp(kUnexpectedUnsigned);
    return TStamp{nullptr, at};
}

TStamp CheckUnsignedAttributes(PKCS7_SIGNER_INFO* Signer, const TPolicy& Policy) {
    const STACK_OF(X509_ATTRIBUTE)* attrs = PKCS7_get_attributes(Signer);
    const int count = sk_X509_ATTRIBUTE_num(attrs);
    if (count <= 0)
        return {};
    // One timestamp is all that a signature needs.
    if (count > 1)
        return Stamp(kUnexpectedUnsigned);
    X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, 0);
    const ASN1_OBJECT* obj = X509_ATTRIBUTE_get0_object(attr);
    if (OBJ_obj2nid(obj) != NID_id_smime_aa_timeStampToken && !IsObject(obj, kMsTimestampOid))
        return Stamp(kUnexpectedUnsigned);
    const ASN1_TYPE* value =
        X509_ATTRIBUTE_count(attr) == 1 ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
    if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence)
        return Stamp(kUnexpectedUnsigned);
    const ASN1_STRING* der = value->value.sequence;
    const unsigned char* p = der->data;
    TPkcs7 token(d2i_PKCS7(nullptr, &p, der->length));
    if (!token || p != der->data + der->length)
        return Stamp(kUnexpectedUnsigned);
    return VerifyTimestampToken(token.get(), Signer->enc_digest, Policy);
}

// The signer's chain to an anchor (at the given time, else now), when it is fit for code
// signing: the signing certificate names code signing among its extended key usages and may
// sign, and no intermediate restricts its usages to something else.
TChain VerifiedChain(X509* Cert, STACK_OF(X509) * Untrusted, X509_STORE* Store,
                     std::optional<time_t> At) {
    TStoreCtx ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), Store, Cert, Untrusted) != 1)
        return nullptr;
    if (At)
        X509_STORE_CTX_set_time(ctx.get(), 0, *At);
    if (X509_verify_cert(ctx.get()) != 1)
        return nullptr;
    TChain chain(X509_STORE_CTX_get1_chain(ctx.get()));
    const int count = sk_X509_num(chain.get());
    if (count < 1)
        return nullptr;
    X509* leaf = sk_X509_value(chain.get(), 0);
    if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) ||
        !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) ||
        !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE))
        return nullptr;
    for (int i = 1; i < count - 1; ++i) {
        X509* ca = sk_X509_value(chain.get(), i);
        if ((X509_get_extension_flags(ca) & EXFLAG_XKUSAGE) &&
            !(X509_get_extended_key_usage(ca) & (XKU_CODE_SIGN | XKU_ANYEKU)))
            return nullptr;
    }
    return chain;
}

// Issuer issued Crl: same name, may sign CRLs, and the CRL's signature checks out with its key.
bool IssuedBy(X509_CRL* Crl, X509* Issuer) {
    return X509_NAME_cmp(X509_CRL_get_issuer(Crl), X509_get_subject_name(Issuer)) == 0 &&
           (X509_get_key_usage(Issuer) & KU_CRL_SIGN) &&
           X509_CRL_verify(Crl, X509_get0_pubkey(Issuer)) == 1;
}

// Each CRL must come from an anchor or from a CA of the verified chain, and be a complete list:
// a critical extension (a delta list, a partial scope) could leave certificates out.
bool CrlsTrusted(const TPolicy& Policy, STACK_OF(X509) * Chain) {
    for (const TCrl& crl : Policy.Crls) {
        for (int i = 0; i < X509_CRL_get_ext_count(crl.get()); ++i)
            if (X509_EXTENSION_get_critical(X509_CRL_get_ext(crl.get(), i)))
                return false;
        bool issued = false;
        for (const TCert& anchor : Policy.Anchors)
            issued = issued || IssuedBy(crl.get(), anchor.get());
        for (int i = 1; i < sk_X509_num(Chain) && !issued; ++i)
            issued = IssuedBy(crl.get(), sk_X509_value(Chain, i));
        if (!issued)
            return false;
    }
    return true;
}

// A revocation dated after a trusted signing time leaves the signature standing when its reason
// says nothing against the key; no reason, or one that doubts the key or a CA, never does.
bool RevokedLater(X509_REVOKED* Entry, std::optional<time_t> SignedAt) {
    if (!SignedAt)
        return false;
    const std::optional<time_t> revoked = AsTimeT(X509_REVOKED_get0_revocationDate(Entry));
    if (!revoked || *revoked <= *SignedAt)
        return false;
    int critical = 0;
    ASN1_ENUMERATED* reason = static_cast<ASN1_ENUMERATED*>(
        X509_REVOKED_get_ext_d2i(Entry, NID_crl_reason, &critical, nullptr));
    if (!reason)
        return false;
    const long code = ASN1_ENUMERATED_get(reason);
    ASN1_ENUMERATED_free(reason);
    switch (code) {
    case CRL_REASON_AFFILIATION_CHANGED:
    case CRL_REASON_SUPERSEDED:
    case CRL_REASON_CESSATION_OF_OPERATION:
    case CRL_REASON_PRIVILEGE_WITHDRAWN:
        return true;
    default:
        return false;
    }
}

// With revocation lists configured, every certificate of the chain below its anchor must be
// covered by a list of its issuer, and none may be revoked. A list past its next update still
// counts: what it revokes stays revoked, and a build's own list cannot be refreshed.
const char* CheckRevocation(const TPolicy& Policy, STACK_OF(X509) * Chain,
                            std::optional<time_t> SignedAt) {
    if (Policy.Crls.empty())
        return nullptr;
    for (int i = 0; i + 1 < sk_X509_num(Chain); ++i) {
        X509* cert = sk_X509_value(Chain, i);
        X509* issuer = sk_X509_value(Chain, i + 1);
        bool covered = false;
        for (const TCrl& crl : Policy.Crls) {
            if (!IssuedBy(crl.get(), issuer))
                continue;
            covered = true;
            X509_REVOKED* entry = nullptr;
            if (X509_CRL_get0_by_cert(crl.get(), &entry, cert) == 1 && entry &&
                !RevokedLater(entry, SignedAt))
                return kRevoked;
        }
        if (!covered)
            return kRevocationUnknown;
    }
    return nullptr;
}

std::optional<std::string> EntryText(const X509_NAME_ENTRY* Entry) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(Entry));
    if (len < 0)
        return std::nullopt;
    std::string text(reinterpret_cast<const char*>(utf8), size_t(len));
    OPENSSL_free(utf8);
    return text;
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

TTrustResult VerifySource(TSource& Src, const TCodeSignSettings& Settings) {
    TPolicy policy;
    if (const std::optional<std::string> refusal = LoadPolicy(Settings, policy))
        return Invalid(*refusal);

    TPeLayout layout;
    switch (ParsePe(Src, layout)) {
    case TParse::Ok:
        break;
    case TParse::NotSigned:
        return Invalid(kNotSigned);
    case TParse::Malformed:
        return Invalid(kMalformed);
    case TParse::TooLarge:
        return Invalid(kTooLarge);
    case TParse::ReadError:
        return Invalid(kCannotRead);
    }

    std::vector<uint8_t> table(size_t(layout.CertSize));
    if (!Src.Read(layout.CertOff, table.data(), table.size()))
        return Invalid(kCannotRead);
    // The first WIN_CERTIFICATE holds the signature; after it only padding to 8 bytes may follow.
    const uint64_t certLen = Le32(table.data());
    if (certLen < 8 || certLen > table.size() || Le16(table.data() + 4) != kWinCertRevision ||
        Le16(table.data() + 6) != kWinCertTypePkcs7)
        return Invalid(kMalformed);
    const unsigned char* p = table.data() + 8;
    TPkcs7 p7(d2i_PKCS7(nullptr, &p, long(certLen - 8)));
    if (!p7)
        return Invalid(kMalformed);
    const size_t used = size_t(p - table.data());
    if (table.size() - used >= 8)
        return Invalid(kMalformed);
    for (size_t i = used; i < table.size(); ++i)
        if (table[i] != 0)
            return Invalid(kMalformed);

    if (!PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->contents)
        return Invalid(kMalformed);
    PKCS7* content = p7->d.sign->contents;
    if (!IsObject(content->type, kIndirectDataOid) || !content->d.other ||
        content->d.other->type != V_ASN1_SEQUENCE || !content->d.other->value.sequence)
        return Invalid(kMalformed);
    const ASN1_STRING* seq = content->d.other->value.sequence;
    TIndirectData indirect;
    if (!ParseIndirectData(TDer{seq->data, size_t(seq->length)}, indirect))
        return Invalid(kMalformed);

    const EVP_MD* md = AcceptedDigest(indirect.DigestNid);
    if (!md)
        return Invalid(kUnsupportedDigest);
    std::vector<uint8_t> digest;
    if (!HashImage(Src, layout, md, digest))
        return Invalid(kCannotRead);
    if (digest.size() != indirect.Digest.N ||
        CRYPTO_memcmp(digest.data(), indirect.Digest.P, digest.size()) != 0)
        return Invalid(kDigestMismatch);

    // Exactly one signer, with signed attributes that name the content and carry its digest.
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (sk_PKCS7_SIGNER_INFO_num(signers) != 1)
        return Invalid(kMalformed);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    if (!si || !si->digest_alg || !si->enc_digest)
        return Invalid(kMalformed);
    const EVP_MD* signerMd = AcceptedDigest(OBJ_obj2nid(si->digest_alg->algorithm));
    if (!signerMd)
        return Invalid(kUnsupportedDigest);
    const ASN1_TYPE* contentType = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
    if (!contentType || contentType->type != V_ASN1_OBJECT ||
        !IsObject(contentType->value.object, kIndirectDataOid) ||
        !PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest))
        return Invalid(kMalformed);
    STACK_OF(X509)* carried = p7->d.sign->cert;
    if (sk_X509_num(carried) > kMaxEmbeddedCerts)
        return Invalid(kTooLarge);
    TSignerStack signerCerts(PKCS7_get0_signers(p7.get(), nullptr, 0));
    if (!signerCerts || sk_X509_num(signerCerts.get()) != 1)
        return Invalid(kMalformed);
    X509* cert = sk_X509_value(signerCerts.get(), 0);

    // The signed attributes must carry the content's digest and the signature must cover them.
    // (The chain is checked below, with the time that applies.)
    TBio mdBio(BIO_new(BIO_f_md()));
    BIO* data = BIO_new_mem_buf(indirect.Signed.P, int(indirect.Signed.N));
    if (!mdBio || !data || BIO_set_md(mdBio.get(), signerMd) != 1) {
        BIO_free(data);
        return Invalid(kMalformed);
    }
    BIO_push(mdBio.get(), data); // freed with the chain from now on
    char buf[4096];
    while (BIO_read(mdBio.get(), buf, sizeof buf) > 0) {
    }
    if (PKCS7_signatureVerify(mdBio.get(), p7.get(), si, cert) != 1)
        return Invalid(kDigestMismatch);

    // Nothing outside the signed content may carry data that is not verified here.
    if (sk_X509_CRL_num(p7->d.sign->crl) > 0)
        return Invalid(kUnexpectedUnsigned);
    // A certificate that has expired since is still good for a signature made while it was
    // valid, but only a trusted timestamp proves when that was.
    const TStamp stamp = CheckUnsignedAttributes(si, policy);
    if (stamp.Refusal)
        return Invalid(stamp.Refusal);
    TStore store = AnchorStore(policy);
    TChain chain = store ? VerifiedChain(cert, carried, store.get(), stamp.At) : nullptr;
    if (!chain)
        return Invalid(kUntrusted);
    if (!OnlyChainCerts(carried, chain.get()))
        return Invalid(kUnexpectedUnsigned);
    if (!CrlsTrusted(policy, chain.get()))
        return Invalid(kUntrustedCrl);
    if (const char* refusal = CheckRevocation(policy, chain.get(), stamp.At))
        return Invalid(refusal);

    if (!PublisherMatches(cert, policy.Publisher))
        return Invalid("publisher is " + Printable(PublisherText(cert, policy.Publisher)));
    return TTrustResult{true, {}, std::nullopt};
}

// OpenSSL's error queue belongs to the thread; leave it as clean as it was found.
template <typename F> TTrustResult Guarded(F&& Check) {
    TTrustResult result;
    try {
        result = Check();
    } catch (...) {
        result = Invalid(kCannotRead);
    }
    ERR_clear_error();
    return result;
}

} // namespace

TCodeSignSettings CodeSignSettings() {
    return CodeSignSettings(KelvoSettings());
}

TCodeSignSettings CodeSignSettings(const TKelvoSettings& Settings) {
    return TCodeSignSettings{Settings.Publisher.empty() ? kDefaultPublisher : Settings.Publisher,
                             Settings.CodeSignCaFile, Settings.CodeSignCrlFile};
}

TTrustResult VerifyInstaller(const std::string& FileName, const TCodeSignSettings& Settings) {
    return Guarded([&] {
        TFileSource src;
        if (!src.Open(FileName))
            return Invalid(kCannotRead);
        TTrustResult result = VerifySource(src, Settings);
        return result.Valid ? src.Seal(std::move(result)) : result;
    });
}

TTrustResult VerifyInstallerData(std::string_view Data, const TCodeSignSettings& Settings) {
    return Guarded([&] {
        TMemorySource src(Data);
        return VerifySource(src, Settings);
    });
}

TTrustResult RecheckInstaller(const std::string& FileName, const TTrustResult& Trust) {
    if (!Trust.Valid)
        return Trust;
#ifndef _WIN32
    // Not followed if it is a link: a link put in the file's place is not the file checked.
    struct stat st {};
    if (!Trust.Checked || ::lstat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) || Identity(st) != *Trust.Checked)
        return Invalid(kChanged);
#else
    (void)FileName; // the Windows build keeps the checked file open until it is started
#endif
    return Trust;
}

TTrustResult CheckPublisher(std::string_view CertDer, const std::string& Publisher) {
    return Guarded([&] {
        std::vector<TNameRule> rules;
        if (!ParsePublisher(Publisher, rules))
            return Invalid(kBadPublisherSetting);
        const auto* p = reinterpret_cast<const unsigned char*>(CertDer.data());
        TCert cert(d2i_X509(nullptr, &p, long(CertDer.size())));
        if (!cert || p != reinterpret_cast<const unsigned char*>(CertDer.data()) + CertDer.size())
            return Invalid(kUntrusted);
        if (!PublisherMatches(cert.get(), rules))
            return Invalid("publisher is " + Printable(PublisherText(cert.get(), rules)));
        return TTrustResult{true, {}, std::nullopt};
    });
}

TTrustResult VerifyInstaller(const std::string& FileName, const std::string& Publisher,
                             const std::string& CaFile) {
    return VerifyInstaller(FileName, TCodeSignSettings{Publisher, CaFile, CodeSignCrlFile()});
}

TTrustResult VerifyInstallerData(std::string_view Data, const std::string& Publisher,
                                 const std::string& CaFile) {
    return VerifyInstallerData(Data, TCodeSignSettings{Publisher, CaFile, CodeSignCrlFile()});
}

TTrustResult VerifyInstaller(const std::string& FileName) {
#ifdef _WIN32
    // Windows judges signature, chain and revocation itself; the publisher rule stays ours.
    return VerifyWithWindows(FileName, ExpectedPublisher());
#else
    return VerifyInstaller(FileName, CodeSignSettings());
#endif
}

std::string ExpectedPublisher() {
    return CodeSignSettings().Publisher;
}

std::string CodeSignCaFile() {
    return KelvoSettings().CodeSignCaFile;
}

std::string CodeSignCrlFile() {
    return KelvoSettings().CodeSignCrlFile;
}

bool HasBuiltInAnchors() {
    return sizeof kBuiltInAnchors > 1;
}

bool HasBuiltInCrls() {
    return sizeof kBuiltInCrls > 1;
}

} // namespace kelvo
