// Beyond the signature itself: the timestamp that says when it was made, the signer's chain to
// an anchor, and the revocation lists that may revoke a certificate of that chain.
#include "KelvoAuthenticodeParts.h"

#include <openssl/bio.h>
#include <openssl/x509v3.h>

namespace kelvo::codesign {

namespace {

// Measures the time from a freshly made epoch value with ASN1_TIME_diff and folds the days and
// seconds into one count: 1970-01-02 00:00:10 gives days 1 and secs 10, so 86410. A null time, a
// failed allocation or a failed diff gives no value.
std::optional<time_t> AsTimeT(const ASN1_TIME* Time) {
    TTime epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0;
    int secs = 0;
    if (!epoch || !Time || ASN1_TIME_diff(&days, &secs, epoch.get(), Time) != 1)
        return std::nullopt;
    return time_t(days) * 86400 + secs;
}

// X509_cmp compares certificates by content rather than by pointer, so a separate copy of a chain
// certificate still counts as contained.
bool Contains(STACK_OF(X509) * Chain, X509* Cert) {
    for (int i = 0; i < sk_X509_num(Chain); ++i)
        if (X509_cmp(sk_X509_value(Chain, i), Cert) == 0)
            return true;
    return false;
}

TStamp Stamp(const char* Refusal) {
    return TStamp{Refusal, std::nullopt};
}

// The token must stamp exactly this signature's value, with a signature and a TSA chain that
// check out against the anchors at the stamped time, and carry nothing unverified itself.
TStamp VerifyTimestampToken(PKCS7* Token, const ASN1_OCTET_STRING* Signature,
                            const TPolicy& Policy) {
    // The carried certificates are counted before any parsing, so an oversized token is refused
    // before it is examined.
    if (!PKCS7_type_is_signed(Token) || !Token->d.sign)
        return Stamp(kUnexpectedUnsigned);
    STACK_OF(X509)* carried = Token->d.sign->cert;
    if (sk_X509_num(carried) > kMaxEmbeddedCerts)
        return Stamp(kTooLarge);
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(Token);
    // PKCS7_get_attributes yields the signer's unsigned attributes, so a token that itself carries
    // a token, a CRL or a second signer is refused.
    if (sk_X509_CRL_num(Token->d.sign->crl) > 0 || sk_PKCS7_SIGNER_INFO_num(signers) != 1 ||
        sk_X509_ATTRIBUTE_num(PKCS7_get_attributes(sk_PKCS7_SIGNER_INFO_value(signers, 0))) > 0)
        return Stamp(kUnexpectedUnsigned);

    TTstInfo info(PKCS7_to_TS_TST_INFO(Token));
    if (!info)
        return Stamp(kUntrustedTimestamp);
    const std::optional<time_t> at = AsTimeT(TS_TST_INFO_get_time(info.get()));
    // The skew allows a slightly fast TSA clock: a stamp 200 seconds ahead of now passes, one 400
    // seconds ahead does not.
    if (!at || *at > std::time(nullptr) + kClockSkew)
        return Stamp(kUntrustedTimestamp);

    TStore store = AnchorStore(Policy);
    TVerifyCtx ctx(TS_VERIFY_CTX_new());
    // The second reference is taken before the context holds the store, so TStore and the context
    // each release exactly one.
    if (!store || !ctx || X509_STORE_up_ref(store.get()) != 1)
        return Stamp(kUntrustedTimestamp);
    // Setting the time on the store's parameters means both the token verification and the chain
    // rebuilt below judge the TSA certificates as of the stamped time. A TSA certificate that has
    // since expired still passes.
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), *at);
    // TS_VFY_DATA hashes the BIO's bytes and compares them with the token's imprint, so the stamp
    // must cover this signer's signature value.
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
    // The chain is rebuilt from the same store, now set to the stamped time, solely to learn which
    // certificates it used.
    if (!tsa || sk_X509_num(tsa.get()) != 1 || !chainCtx ||
        X509_STORE_CTX_init(chainCtx.get(), store.get(), sk_X509_value(tsa.get(), 0), carried) !=
            1 ||
        X509_verify_cert(chainCtx.get()) != 1)
        return Stamp(kUntrustedTimestamp);
    if (!OnlyChainCerts(carried, X509_STORE_CTX_get0_chain(chainCtx.get())))
        return Stamp(kUnexpectedUnsigned);
    return TStamp{nullptr, at};
}

// Issuer issued Crl: same name, may sign CRLs, and the CRL's signature checks out with its key.
bool IssuedBy(X509_CRL* Crl, X509* Issuer) {
    return X509_NAME_cmp(X509_CRL_get_issuer(Crl), X509_get_subject_name(Issuer)) == 0 &&
           (X509_get_key_usage(Issuer) & KU_CRL_SIGN) &&
           X509_CRL_verify(Crl, X509_get0_pubkey(Issuer)) == 1;
}

// A revocation dated after a trusted signing time leaves the signature standing when its reason
// says nothing against the key; no reason, or one that doubts the key or a CA, never does.
bool RevokedLater(X509_REVOKED* Entry, std::optional<time_t> SignedAt) {
    // Without a trusted signing time, no revocation can be dated after the signing.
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
    // Only these four reasons leave the key unquestioned. keyCompromise after the stamp still
    // revokes; superseded after the stamp does not.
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

} // namespace

// An empty Carried stack passes. Each carried certificate is searched for through the whole chain.
bool OnlyChainCerts(STACK_OF(X509) * Carried, STACK_OF(X509) * Chain) {
    for (int i = 0; i < sk_X509_num(Carried); ++i)
        if (!Contains(Chain, sk_X509_value(Carried, i)))
            return false;
    return true;
}

TStamp CheckUnsignedAttributes(PKCS7_SIGNER_INFO* Signer, const TPolicy& Policy) {
    const STACK_OF(X509_ATTRIBUTE)* attrs = PKCS7_get_attributes(Signer);
    const int count = sk_X509_ATTRIBUTE_num(attrs);
    // With no unsigned attributes there is no refusal and no time, so the chain is later checked
    // at the current time.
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
    // The whole DER value must be consumed: trailing bytes after the token are refused.
    if (!token || p != der->data + der->length)
        return Stamp(kUnexpectedUnsigned);
    // enc_digest is the signer's signature value, which is the data the timestamp must have
    // stamped.
    return VerifyTimestampToken(token.get(), Signer->enc_digest, Policy);
}

TChain VerifiedChain(X509* Cert, STACK_OF(X509) * Untrusted, X509_STORE* Store,
                     std::optional<time_t> At) {
    TStoreCtx ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), Store, Cert, Untrusted) != 1)
        return nullptr;
    if (At)
        X509_STORE_CTX_set_time(ctx.get(), 0, *At);
    if (X509_verify_cert(ctx.get()) != 1)
        return nullptr;
    // get1_chain takes a reference on each certificate, and TChain pops and frees them.
    TChain chain(X509_STORE_CTX_get1_chain(ctx.get()));
    const int count = sk_X509_num(chain.get());
    if (count < 1)
        return nullptr;
    X509* leaf = sk_X509_value(chain.get(), 0);
    if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) ||
        !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) ||
        !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE))
        return nullptr;
    // Index 0 is the leaf and the last is the anchor, so a chain of 3 checks only index 1. An
    // intermediate without an extended key usage extension passes.
    for (int i = 1; i < count - 1; ++i) {
        X509* ca = sk_X509_value(chain.get(), i);
        if ((X509_get_extension_flags(ca) & EXFLAG_XKUSAGE) &&
            !(X509_get_extended_key_usage(ca) & (XKU_CODE_SIGN | XKU_ANYEKU)))
            return nullptr;
    }
    return chain;
}

bool CrlsTrusted(const TPolicy& Policy, STACK_OF(X509) * Chain) {
    for (const TCrl& crl : Policy.Crls) {
        // A critical extension on any one list refuses the whole set.
        for (int i = 0; i < X509_CRL_get_ext_count(crl.get()); ++i)
            if (X509_EXTENSION_get_critical(X509_CRL_get_ext(crl.get(), i)))
                return false;
        bool issued = false;
        for (const TCert& anchor : Policy.Anchors)
            issued = issued || IssuedBy(crl.get(), anchor.get());
        // Starting at 1 leaves out the leaf, so a list signed by the signer itself never counts.
        for (int i = 1; i < sk_X509_num(Chain) && !issued; ++i)
            issued = IssuedBy(crl.get(), sk_X509_value(Chain, i));
        if (!issued)
            return false;
    }
    return true;
}

const char* CheckRevocation(const TPolicy& Policy, STACK_OF(X509) * Chain,
                            std::optional<time_t> SignedAt) {
    // Without lists, nothing of the chain is checked for revocation.
    if (Policy.Crls.empty())
        return nullptr;
    // The chain is taken in pairs: for 3 certificates, the leaf is checked against index 1 and
    // index 1 against index 2. The anchor itself is never checked.
    for (int i = 0; i + 1 < sk_X509_num(Chain); ++i) {
        X509* cert = sk_X509_value(Chain, i);
        X509* issuer = sk_X509_value(Chain, i + 1);
        bool covered = false;
        for (const TCrl& crl : Policy.Crls) {
            if (!IssuedBy(crl.get(), issuer))
                continue;
            covered = true;
            X509_REVOKED* entry = nullptr;
            // Every list from the issuer is consulted, and any one of them revoking without a
            // later permitted reason is enough to refuse.
            if (X509_CRL_get0_by_cert(crl.get(), &entry, cert) == 1 && entry &&
                !RevokedLater(entry, SignedAt))
                return kRevoked;
        }
        // A certificate whose issuer signed none of the configured lists cannot be shown
        // unrevoked.
        if (!covered)
            return kRevocationUnknown;
    }
    return nullptr;
}

} // namespace kelvo::codesign
