// The parts of the Authenticode check (KelvoAuthenticode.h) shared by its units: the PE file
// (KelvoAuthenticodePe.cpp), the trust policy of anchors, lists and publisher
// (KelvoAuthenticodePolicy.cpp), the timestamp, chain and revocation checks
// (KelvoAuthenticodeChain.cpp), and the signature itself (KelvoAuthenticode.cpp).
#pragma once

#include "KelvoAuthenticode.h"
#include "KelvoOpenSsl.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
struct stat;
#endif

namespace kelvo::codesign {

// The refusal reasons (TTrustResult::Reason).
inline constexpr const char* kNotSigned = "not signed";
inline constexpr const char* kDigestMismatch = "digest mismatch";
inline constexpr const char* kUntrusted = "untrusted certificate";
inline constexpr const char* kMalformed = "malformed file";
inline constexpr const char* kUnsupportedDigest = "unsupported digest";
inline constexpr const char* kCannotRead = "cannot read file";
inline constexpr const char* kNoAnchors = "no code-signing anchors";
inline constexpr const char* kBadPublisherSetting = "malformed publisher setting";
inline constexpr const char* kRevoked = "certificate revoked";
inline constexpr const char* kRevocationUnknown = "revocation unknown";
inline constexpr const char* kUntrustedCrl = "untrusted revocation list";
inline constexpr const char* kUntrustedTimestamp = "untrusted timestamp";
inline constexpr const char* kUnexpectedUnsigned = "unexpected unsigned data";
inline constexpr const char* kTooLarge = "signature too large";
inline constexpr const char* kCannotProtect = "cannot make file read-only";
inline constexpr const char* kChanged = "file changed since the check";

// A real signature with its chain and a timestamp takes some kilobytes; anything far larger is
// room to hide data in, and is refused rather than parsed.
inline constexpr uint64_t kMaxCertTable = 128u << 10;
// Certificates carried in the signature, and in its timestamp token.
inline constexpr int kMaxEmbeddedCerts = 16;
// Anchor and CRL files are small; a huge one is a mistake, not a policy.
inline constexpr std::streamoff kMaxPolicyFile = 4 << 20;
// WIN_CERTIFICATE: revision 2.0, type PKCS#7 SignedData.
inline constexpr uint16_t kWinCertRevision = 0x0200;
inline constexpr uint16_t kWinCertTypePkcs7 = 0x0002;
// A timestamp further in the future than this clock skew proves nothing.
inline constexpr time_t kClockSkew = 300;

// DER of the object identifiers that OpenSSL has no name for.
// SpcPeImageData 1.3.6.1.4.1.311.2.1.15: the signed data describes a PE image.
inline constexpr std::array<uint8_t, 10> kPeImageDataOid{0x2b, 0x06, 0x01, 0x04, 0x01,
                                                         0x82, 0x37, 0x02, 0x01, 0x0f};
inline constexpr const char* kIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
// The RFC 3161 timestamp as Windows' signing tools attach it (the standard CMS attribute
// id-aa-timeStampToken is accepted as well).
inline constexpr const char* kMsTimestampOid = "1.3.6.1.4.1.311.3.3.1";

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

struct TChainFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using TChain = std::unique_ptr<STACK_OF(X509), TChainFree>;

inline TTrustResult Invalid(std::string Reason) {
    return TTrustResult{false, std::move(Reason), std::nullopt};
}

inline uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool IsObject(const ASN1_OBJECT* Obj, const char* Oid);

// ----- the PE file (KelvoAuthenticodePe.cpp) ----------------------------------------------

#ifndef _WIN32
TFileIdentity Identity(const struct stat& St);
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
#else
// The Windows build checks installers with the system's own verification and keeps the file
// open while it is started; this source only serves the portable rule's tests there.
#endif
class TFileSource final : public TSource {
  public:
    TFileSource() = default;
    ~TFileSource() override;
    TFileSource(const TFileSource&) = delete;
    TFileSource& operator=(const TFileSource&) = delete;
    bool Open(const std::string& FileName);
    uint64_t Size() const override;
    bool Read(uint64_t Offset, void* Buf, size_t Len) override;
    // After a pass: the file must not have changed while it was read; then nobody (short of
    // its owner changing the mode back) may write to it any more.
    TTrustResult Seal(TTrustResult Result);

  private:
#ifndef _WIN32
    int FFd = -1;
    TFileIdentity FStart;
#else
    std::ifstream FIn;
    uint64_t FSize = 0;
#endif
};

enum class TParse { Ok, NotSigned, Malformed, TooLarge, ReadError };

// Where the three parts that the Authenticode digest leaves out lie in the file.
struct TPeLayout {
    uint64_t ChecksumOff = 0; // 4 bytes
    uint64_t CertDirOff = 0;  // 8 bytes: the certificate table's data-directory entry
    uint64_t CertOff = 0;     // the certificate table itself, up to the end of the file
    uint64_t CertSize = 0;
};

// Where the certificate table lies, or why the file has none that can be checked.
TParse ParsePe(TSource& Src, TPeLayout& Layout);
// The Authenticode digest: every byte before the certificate table except the checksum and the
// certificate table's directory entry.
bool HashImage(TSource& Src, const TPeLayout& Layout, const EVP_MD* Md,
               std::vector<uint8_t>& Digest);

// ----- the trust policy (KelvoAuthenticodePolicy.cpp) -------------------------------------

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

// Loads what the settings name; the refusal reason when they cannot be trusted.
std::optional<std::string> LoadPolicy(const TCodeSignSettings& Settings, TPolicy& Policy);
// The anchors as a store: every certificate in the anchor file is trusted as it stands, so a
// maker may pin an intermediate as well as a root.
TStore AnchorStore(const TPolicy& Policy);
// "C=DE, O=Orvanta" or a bare organisation ("Orvanta"). False for anything else: an empty item,
// an unknown attribute, an empty value, an attribute named twice.
bool ParsePublisher(const std::string& Setting, std::vector<TNameRule>& Rules);
// The signer's subject carries every attribute of Rules exactly once with exactly its value.
bool PublisherMatches(X509* Cert, const std::vector<TNameRule>& Rules);
// The signer as the refusal names it: the values of the attributes that the setting asks for,
// as "KEY=value" unless the setting asks for the organisation alone.
std::string PublisherText(X509* Cert, const std::vector<TNameRule>& Rules);
// The publisher as it may appear in a message: no control characters, a sane length.
std::string Printable(const std::string& Text);

// ----- timestamp, chain and revocation (KelvoAuthenticodeChain.cpp) -----------------------

// What the signer's unsigned attributes prove: nothing, or a signing time. Anything in them
// but one verified RFC 3161 timestamp is a refusal.
struct TStamp {
    const char* Refusal = nullptr;
    std::optional<time_t> At;
};

TStamp CheckUnsignedAttributes(PKCS7_SIGNER_INFO* Signer, const TPolicy& Policy);
// The signer's chain to an anchor (at the given time, else now), when it is fit for code
// signing: the signing certificate names code signing among its extended key usages and may
// sign, and no intermediate restricts its usages to something else.
TChain VerifiedChain(X509* Cert, STACK_OF(X509) * Untrusted, X509_STORE* Store,
                     std::optional<time_t> At);
// Every certificate that a signature carries must be one of the chain that was verified:
// unsigned room for anything else is room to hide data in.
bool OnlyChainCerts(STACK_OF(X509) * Carried, STACK_OF(X509) * Chain);
// Each CRL must come from an anchor or from a CA of the verified chain, and be a complete list:
// a critical extension (a delta list, a partial scope) could leave certificates out.
bool CrlsTrusted(const TPolicy& Policy, STACK_OF(X509) * Chain);
// With revocation lists configured, every certificate of the chain below its anchor must be
// covered by a list of its issuer, and none may be revoked. A list past its next update still
// counts: what it revokes stays revoked, and a build's own list cannot be refreshed.
const char* CheckRevocation(const TPolicy& Policy, STACK_OF(X509) * Chain,
                            std::optional<time_t> SignedAt);

} // namespace kelvo::codesign
