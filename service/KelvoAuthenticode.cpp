#include "KelvoAuthenticode.h"
#include "KelvoTrustWin.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace kelvo {
namespace {

const char* const kNotSigned = "not signed";
const char* const kDigestMismatch = "digest mismatch";
const char* const kUntrusted = "untrusted certificate";
const char* const kMalformed = "malformed file";
const char* const kUnsupportedDigest = "unsupported digest";
const char* const kCannotRead = "cannot read file";

// Real signatures are a few kilobytes; a larger table is refused rather than loaded.
constexpr uint64_t kMaxCertTable = 16u << 20;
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

template <typename T, void (*Free)(T*)> struct TFree {
    void operator()(T* p) const { Free(p); }
};
using TPkcs7 = std::unique_ptr<PKCS7, TFree<PKCS7, PKCS7_free>>;
using TStore = std::unique_ptr<X509_STORE, TFree<X509_STORE, X509_STORE_free>>;
using TStoreCtx = std::unique_ptr<X509_STORE_CTX, TFree<X509_STORE_CTX, X509_STORE_CTX_free>>;
using TObject = std::unique_ptr<ASN1_OBJECT, TFree<ASN1_OBJECT, ASN1_OBJECT_free>>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using TTstInfo = std::unique_ptr<TS_TST_INFO, TFree<TS_TST_INFO, TS_TST_INFO_free>>;
using TVerifyCtx = std::unique_ptr<TS_VERIFY_CTX, TFree<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using TTime = std::unique_ptr<ASN1_TIME, TFree<ASN1_TIME, ASN1_TIME_free>>;
using TBio = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;

struct TX509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using TSignerStack = std::unique_ptr<STACK_OF(X509), TX509StackFree>;

TTrustResult Invalid(std::string Reason) {
    return TTrustResult{false, std::move(Reason)};
}

uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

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

  private:
    std::ifstream FIn;
    uint64_t FSize = 0;
};

enum class TParse { Ok, NotSigned, Malformed, ReadError };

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
    if (Layout.CertSize < 8 || Layout.CertSize > kMaxCertTable || Layout.CertOff < sectionsEnd ||
        Layout.CertOff + Layout.CertSize != size)
        return TParse::Malformed;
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

TStore LoadStore(const std::string& CaFile) {
    TStore store(X509_STORE_new());
    if (!store)
        return store;
    // A file that cannot be read leaves the store empty, so nothing is trusted.
    if (CaFile.empty())
        X509_STORE_set_default_paths(store.get());
    else
        X509_STORE_load_file(store.get(), CaFile.c_str());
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

// The signing time that a valid RFC 3161 timestamp token proves: the token's signature and its
// TSA chain check out against the trusted roots at that time, and the token stamps exactly this
// signature's value.
std::optional<time_t> VerifyTimestampToken(PKCS7* Token, const ASN1_OCTET_STRING* Signature,
                                           X509_STORE* Roots) {
    TTstInfo info(PKCS7_to_TS_TST_INFO(Token));
    if (!info)
        return std::nullopt;
    const std::optional<time_t> at = AsTimeT(TS_TST_INFO_get_time(info.get()));
    if (!at || *at > std::time(nullptr) + kClockSkew)
        return std::nullopt;
    TVerifyCtx ctx(TS_VERIFY_CTX_new());
    if (!ctx || X509_STORE_up_ref(Roots) != 1)
        return std::nullopt;
    TStore store(Roots);
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), *at);
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    TS_VERIFY_CTX_set_store(ctx.get(), store.release()); // the context owns it now
    BIO* data = BIO_new_mem_buf(Signature->data, Signature->length);
    if (!data)
        return std::nullopt;
    TS_VERIFY_CTX_set_data(ctx.get(), data); // likewise
    if (TS_RESP_verify_token(ctx.get(), Token) != 1)
        return std::nullopt;
    return at;
}

std::optional<time_t> TimestampTime(PKCS7_SIGNER_INFO* Signer, const std::string& CaFile) {
    // A real signature has one timestamp; a file stuffed with many would only cost time.
    constexpr int kMaxTokens = 4;
    int tokens = 0;
    TStore roots; // the roots at the time of a token, loaded once there is one
    const STACK_OF(X509_ATTRIBUTE)* attrs = PKCS7_get_attributes(Signer);
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs) && tokens < kMaxTokens; ++i) {
        X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, i);
        const ASN1_OBJECT* obj = X509_ATTRIBUTE_get0_object(attr);
        if (OBJ_obj2nid(obj) != NID_id_smime_aa_timeStampToken && !IsObject(obj, kMsTimestampOid))
            continue;
        if (X509_ATTRIBUTE_count(attr) != 1)
            continue;
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
        if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence)
            continue;
        const unsigned char* p = value->value.sequence->data;
        TPkcs7 token(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
        if (!token || !PKCS7_type_is_signed(token.get()))
            continue;
        ++tokens;
        if (!roots)
            roots = LoadStore(CaFile);
        if (!roots)
            return std::nullopt;
        if (auto at = VerifyTimestampToken(token.get(), Signer->enc_digest, roots.get()))
            return at;
    }
    return std::nullopt;
}

// The signer's chain reaches a trusted root (at the given time, else now) and is fit for code
// signing: the signing certificate names code signing among its extended key usages and may sign,
// and no intermediate restricts its usages to something else.
bool ChainTrusted(X509* Cert, STACK_OF(X509) * Untrusted, X509_STORE* Store,
                  std::optional<time_t> At) {
    TStoreCtx ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), Store, Cert, Untrusted) != 1)
        return false;
    if (At)
        X509_STORE_CTX_set_time(ctx.get(), 0, *At);
    if (X509_verify_cert(ctx.get()) != 1)
        return false;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    const int count = sk_X509_num(chain);
    if (count < 1)
        return false;
    X509* leaf = sk_X509_value(chain, 0);
    if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) ||
        !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) ||
        !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE))
        return false;
    for (int i = 1; i < count - 1; ++i) {
        X509* ca = sk_X509_value(chain, i);
        if ((X509_get_extension_flags(ca) & EXFLAG_XKUSAGE) &&
            !(X509_get_extended_key_usage(ca) & (XKU_CODE_SIGN | XKU_ANYEKU)))
            return false;
    }
    return true;
}

// The organisation of the certificate's subject, or its common name when it names none.
std::string SubjectPublisher(X509* Cert) {
    X509_NAME* name = X509_get_subject_name(Cert);
    for (const int nid : {NID_organizationName, NID_commonName}) {
        std::string joined;
        bool found = false;
        for (int idx = X509_NAME_get_index_by_NID(name, nid, -1); idx >= 0;
             idx = X509_NAME_get_index_by_NID(name, nid, idx)) {
            unsigned char* utf8 = nullptr;
            const int len = ASN1_STRING_to_UTF8(
                &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
            if (len < 0)
                continue;
            if (found)
                joined += ", "; // several names never equal the one expected
            joined.append(reinterpret_cast<const char*>(utf8), size_t(len));
            OPENSSL_free(utf8);
            found = true;
        }
        if (found)
            return joined;
    }
    return {};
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

TTrustResult VerifySource(TSource& Src, const std::string& Publisher, const std::string& CaFile) {
    TPeLayout layout;
    switch (ParsePe(Src, layout)) {
    case TParse::Ok:
        break;
    case TParse::NotSigned:
        return Invalid(kNotSigned);
    case TParse::Malformed:
        return Invalid(kMalformed);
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

    TStore store = LoadStore(CaFile);
    if (!store)
        return Invalid(kUntrusted);
    // A certificate that has expired since is still good for a signature made while it was
    // valid, but only a trusted timestamp proves when that was.
    const std::optional<time_t> signedAt = TimestampTime(si, CaFile);
    if (!ChainTrusted(cert, p7->d.sign->cert, store.get(), signedAt))
        return Invalid(kUntrusted);

    const std::string publisher = SubjectPublisher(cert);
    if (Publisher.empty() || publisher != Publisher)
        return Invalid("publisher is " + Printable(publisher));
    return TTrustResult{true, {}};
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

std::string Setting(const char* Name, const char* Default) {
    const char* value = std::getenv(Name);
    return value && *value ? std::string(value) : std::string(Default);
}

} // namespace

TTrustResult VerifyInstaller(const std::string& FileName, const std::string& Publisher,
                             const std::string& CaFile) {
    return Guarded([&] {
        TFileSource src;
        if (!src.Open(FileName))
            return Invalid(kCannotRead);
        return VerifySource(src, Publisher, CaFile);
    });
}

TTrustResult VerifyInstallerData(std::string_view Data, const std::string& Publisher,
                                 const std::string& CaFile) {
    return Guarded([&] {
        TMemorySource src(Data);
        return VerifySource(src, Publisher, CaFile);
    });
}

TTrustResult VerifyInstaller(const std::string& FileName) {
#ifdef _WIN32
    // Windows judges signature, chain and revocation itself; the publisher rule stays ours.
    return VerifyWithWindows(FileName, ExpectedPublisher());
#else
    return VerifyInstaller(FileName, ExpectedPublisher(), CodeSignCaFile());
#endif
}

std::string ExpectedPublisher() {
    return Setting("BRAVUNO_PUBLISHER", "Orvanta");
}

std::string CodeSignCaFile() {
    return Setting("BRAVUNO_CODESIGN_CA_FILE", "");
}

} // namespace kelvo
