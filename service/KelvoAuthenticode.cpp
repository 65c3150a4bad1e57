// The Authenticode signature of a PE file: the PKCS#7 SignedData in its certificate table, the
// indirect data that carries the file's digest, and the one signer whose signature covers it;
// then the policy's timestamp, chain, revocation and publisher checks (KelvoAuthenticodeParts.h).
#include "KelvoAuthenticode.h"
#include "KelvoAuthenticodeParts.h"
#include "KelvoSettings.h"
#include "KelvoTrustWin.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kelvo {

namespace codesign {

namespace {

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

// The PKCS#7 SignedData of the file's one WIN_CERTIFICATE; the refusal reason when the file
// holds none that can be checked.
const char* ReadSignature(TSource& Src, TPeLayout& Layout, TPkcs7& P7) {
    switch (ParsePe(Src, Layout)) {
    case TParse::Ok:
        break;
    case TParse::NotSigned:
        return kNotSigned;
    case TParse::Malformed:
        return kMalformed;
    case TParse::TooLarge:
        return kTooLarge;
    case TParse::ReadError:
        return kCannotRead;
    }

    std::vector<uint8_t> table(size_t(Layout.CertSize));
    if (!Src.Read(Layout.CertOff, table.data(), table.size()))
        return kCannotRead;
    // The first WIN_CERTIFICATE holds the signature; after it only padding to 8 bytes may follow.
    const uint64_t certLen = Le32(table.data());
    if (certLen < 8 || certLen > table.size() || Le16(table.data() + 4) != kWinCertRevision ||
        Le16(table.data() + 6) != kWinCertTypePkcs7)
        return kMalformed;
    const unsigned char* p = table.data() + 8;
    P7.reset(d2i_PKCS7(nullptr, &p, long(certLen - 8)));
    if (!P7)
        return kMalformed;
    const size_t used = size_t(p - table.data());
    if (table.size() - used >= 8)
        return kMalformed;
    for (size_t i = used; i < table.size(); ++i)
        if (table[i] != 0)
            return kMalformed;
    return nullptr;
}

// The indirect data that the signature carries, and the file's own digest must match it.
const char* CheckFileDigest(TSource& Src, const TPeLayout& Layout, PKCS7* P7,
                            TIndirectData& Indirect) {
    if (!PKCS7_type_is_signed(P7) || !P7->d.sign || !P7->d.sign->contents)
        return kMalformed;
    PKCS7* content = P7->d.sign->contents;
    if (!IsObject(content->type, kIndirectDataOid) || !content->d.other ||
        content->d.other->type != V_ASN1_SEQUENCE || !content->d.other->value.sequence)
        return kMalformed;
    const ASN1_STRING* seq = content->d.other->value.sequence;
    if (!ParseIndirectData(TDer{seq->data, size_t(seq->length)}, Indirect))
        return kMalformed;

    const EVP_MD* md = AcceptedDigest(Indirect.DigestNid);
    if (!md)
        return kUnsupportedDigest;
    std::vector<uint8_t> digest;
    if (!HashImage(Src, Layout, md, digest))
        return kCannotRead;
    if (digest.size() != Indirect.Digest.N ||
        CRYPTO_memcmp(digest.data(), Indirect.Digest.P, digest.size()) != 0)
        return kDigestMismatch;
    return nullptr;
}

// Exactly one signer, with signed attributes that name the content and carry its digest, and a
// signature over them by its certificate (Cert; the chain is checked later, with the time that
// applies).
const char* CheckSigner(PKCS7* P7, const TIndirectData& Indirect, PKCS7_SIGNER_INFO*& Signer,
                        X509*& Cert) {
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(P7);
    if (sk_PKCS7_SIGNER_INFO_num(signers) != 1)
        return kMalformed;
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    if (!si || !si->digest_alg || !si->enc_digest)
        return kMalformed;
    const EVP_MD* signerMd = AcceptedDigest(OBJ_obj2nid(si->digest_alg->algorithm));
    if (!signerMd)
        return kUnsupportedDigest;
    const ASN1_TYPE* contentType = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
    if (!contentType || contentType->type != V_ASN1_OBJECT ||
        !IsObject(contentType->value.object, kIndirectDataOid) ||
        !PKCS7_get_signed_attribute(si, NID_pkcs9_messageDigest))
        return kMalformed;
    if (sk_X509_num(P7->d.sign->cert) > kMaxEmbeddedCerts)
        return kTooLarge;
    // The certificates stay P7's; only the stack is this function's.
    TSignerStack signerCerts(PKCS7_get0_signers(P7, nullptr, 0));
    if (!signerCerts || sk_X509_num(signerCerts.get()) != 1)
        return kMalformed;
    X509* cert = sk_X509_value(signerCerts.get(), 0);

    TBio mdBio(BIO_new(BIO_f_md()));
    BIO* data = BIO_new_mem_buf(Indirect.Signed.P, int(Indirect.Signed.N));
    if (!mdBio || !data || BIO_set_md(mdBio.get(), signerMd) != 1) {
        BIO_free(data);
        return kMalformed;
    }
    BIO_push(mdBio.get(), data); // freed with the chain from now on
    char buf[4096];
    while (BIO_read(mdBio.get(), buf, sizeof buf) > 0) {
    }
    if (PKCS7_signatureVerify(mdBio.get(), P7, si, cert) != 1)
        return kDigestMismatch;
    Signer = si;
    Cert = cert;
    return nullptr;
}

// What the policy asks of a signature whose bytes check out: nothing unverified beside it, a
// chain to an anchor (at the trusted signing time, if any), no revocation, the publisher.
TTrustResult CheckTrust(PKCS7* P7, PKCS7_SIGNER_INFO* Signer, X509* Cert, const TPolicy& Policy) {
    // Nothing outside the signed content may carry data that is not verified here.
    if (sk_X509_CRL_num(P7->d.sign->crl) > 0)
        return Invalid(kUnexpectedUnsigned);
    // A certificate that has expired since is still good for a signature made while it was
    // valid, but only a trusted timestamp proves when that was.
    const TStamp stamp = CheckUnsignedAttributes(Signer, Policy);
    if (stamp.Refusal)
        return Invalid(stamp.Refusal);
    STACK_OF(X509)* carried = P7->d.sign->cert;
    TStore store = AnchorStore(Policy);
    TChain chain = store ? VerifiedChain(Cert, carried, store.get(), stamp.At) : nullptr;
    if (!chain)
        return Invalid(kUntrusted);
    if (!OnlyChainCerts(carried, chain.get()))
        return Invalid(kUnexpectedUnsigned);
    if (!CrlsTrusted(Policy, chain.get()))
        return Invalid(kUntrustedCrl);
    if (const char* refusal = CheckRevocation(Policy, chain.get(), stamp.At))
        return Invalid(refusal);

    if (!PublisherMatches(Cert, Policy.Publisher))
        return Invalid("publisher is " + Printable(PublisherText(Cert, Policy.Publisher)));
    return TTrustResult{true, {}, std::nullopt};
}

TTrustResult VerifySource(TSource& Src, const TCodeSignSettings& Settings) {
    TPolicy policy;
    if (const std::optional<std::string> refusal = LoadPolicy(Settings, policy))
        return Invalid(*refusal);
    TPeLayout layout;
    TPkcs7 p7;
    if (const char* refusal = ReadSignature(Src, layout, p7))
        return Invalid(refusal);
    TIndirectData indirect;
    if (const char* refusal = CheckFileDigest(Src, layout, p7.get(), indirect))
        return Invalid(refusal);
    PKCS7_SIGNER_INFO* signer = nullptr;
    X509* cert = nullptr;
    if (const char* refusal = CheckSigner(p7.get(), indirect, signer, cert))
        return Invalid(refusal);
    return CheckTrust(p7.get(), signer, cert, policy);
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

bool IsObject(const ASN1_OBJECT* Obj, const char* Oid) {
    TObject want(OBJ_txt2obj(Oid, 1));
    return Obj && want && OBJ_cmp(Obj, want.get()) == 0;
}

} // namespace codesign

using namespace codesign;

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

} // namespace kelvo
