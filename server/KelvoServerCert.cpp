#include "KelvoServerCert.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

namespace {

// Lifetime of each new certificate; MakeCert converts it to 825 * 86400 = 71,280,000 seconds.
constexpr long kValidDays = 825;
// A set that expires within this margin counts as unusable, so it is replaced before clients see
// it expire.
constexpr long kRenewBeforeSeconds = 24 * 3600;

struct TFileClose {
    void operator()(FILE* F) const { fclose(F); }
};
using TFile = std::unique_ptr<FILE, TFileClose>;

// Pass-phrase callback for the PEM readers: it supplies no pass phrase (length 0), so encrypted
// input fails to load.
int NoPassword(char*, int, int, void*) {
    return 0;
}

// X509_cmp_time returns a positive value only when notAfter is later than limit; it returns -1
// when notAfter is earlier and 0 on error, and both of those count as too short.
bool ValidLongEnough(const X509* Cert) {
    time_t limit = time(nullptr) + kRenewBeforeSeconds;
    return X509_cmp_time(X509_get0_notAfter(Cert), &limit) > 0;
}

// Whether Name is exactly the subtree Base (a DNS name, or an IP address with its mask as raw
// bytes).
bool IsSubtree(const GENERAL_NAME* Name, const char* Dns, const std::string& IpAndMask) {
    // A DNS subtree must match Dns in both length and bytes. An IP subtree is compared byte for
    // byte with IpAndMask, so the same address with another mask never matches.
    if (Dns) {
        if (Name->type != GEN_DNS)
            return false;
        const ASN1_IA5STRING* d = Name->d.dNSName;
        return d->length == static_cast<int>(strlen(Dns)) && memcmp(d->data, Dns, strlen(Dns)) == 0;
    }
    if (Name->type != GEN_IPADD)
        return false;
    const ASN1_OCTET_STRING* ip = Name->d.iPAddress;
    return ip->length == static_cast<int>(IpAndMask.size()) &&
           memcmp(ip->data, IpAndMask.data(), IpAndMask.size()) == 0;
}

// Only a CA that we would have made ourselves is trusted: self-signed, allowed to sign server
// certificates only (path length 0), and limited by critical name constraints to exactly the
// loopback names. A CA planted without them could vouch for any site once the client trusts it.
bool IsOurKindOfCa(X509* Ca) {
    // X509_check_ca returns 1 only for a CA marked by basic constraints. X509_get_pathlen returns
    // -1 when no path length is set, so a CA without one is rejected too.
    if (X509_check_ca(Ca) != 1 || X509_get_pathlen(Ca) != 0)
        return false;
    if (X509_check_issued(Ca, Ca) != X509_V_OK || X509_verify(Ca, X509_get0_pubkey(Ca)) != 1)
        return false;
    // X509_get_ext_d2i sets critical to -1 when the extension is absent and -2 when it appears
    // more than once; in both cases nc is null.
    int critical = -1;
    auto* nc = static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(Ca, NID_name_constraints, &critical, nullptr));
    if (!nc)
        return false;
    // These are the raw address followed by its mask, in the layout IsSubtree compares: 4+4 bytes
    // for IPv4 and 16+16 for IPv6.
    const std::string v4("\x7f\x00\x00\x01\xff\xff\xff\xff", 8);
    const std::string v6 = std::string(15, '\0') + '\x01' + std::string(16, '\xff');
    // Each subtree can match at most one of the three targets. So exactly three permitted subtrees
    // plus the three flags below mean that these names are permitted and nothing else is.
    bool ok = critical == 1 && sk_GENERAL_SUBTREE_num(nc->excludedSubtrees) <= 0 &&
              sk_GENERAL_SUBTREE_num(nc->permittedSubtrees) == 3;
    bool dns = false, ip4 = false, ip6 = false;
    for (int i = 0; ok && i < 3; ++i) {
        const GENERAL_SUBTREE* t = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i);
        dns = dns || IsSubtree(t->base, "localhost", "");
        ip4 = ip4 || IsSubtree(t->base, nullptr, v4);
        ip6 = ip6 || IsSubtree(t->base, nullptr, v6);
    }
    NAME_CONSTRAINTS_free(nc);
    return ok && dns && ip4 && ip6;
}

// The existing set is usable when all three files load, belong together, the CA is one of ours
// and both stay valid a while.
bool LoadExisting(const TCertificateFiles& Files) {
    TCert ca = ReadCertificate(Files.CaFile);
    TCert cert = ReadCertificate(Files.CertFile);
    TKey key = ReadPrivateKey(Files.KeyFile);
    if (!ca || !cert || !key)
        return false;
    // X509_check_ca returns 0 only for a certificate that cannot sign others, so a leaf that is
    // itself a CA is rejected.
    if (!IsOurKindOfCa(ca.get()) || X509_check_ca(cert.get()) != 0)
        return false;
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return false;
    EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
    if (!caKey || X509_verify(cert.get(), caKey) != 1)
        return false;
    if (!ValidLongEnough(ca.get()) || !ValidLongEnough(cert.get()))
        return false;
    if (X509_check_ip_asc(cert.get(), "127.0.0.1", 0) != 1 ||
        X509_check_host(cert.get(), "localhost", 0, 0, nullptr) != 1)
        return false;
    // The key file is reset to owner-only on each successful load, in case its mode was widened
    // after it was written.
    chmod(Files.KeyFile.c_str(), 0600);
    return true;
}

// Ctx lets values such as "hash" and "keyid" find the subject and issuer. X509_add_ext stores a
// copy, so the local extension is freed in both outcomes.
bool AddExt(X509* Cert, X509V3_CTX* Ctx, int Nid, const char* Value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, Ctx, Nid, Value);
    if (!ext)
        return false;
    bool ok = X509_add_ext(Cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool SetRandomSerial(X509* Cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    // Clearing the top bit of byte 0 keeps the 128-bit serial positive.
    bytes[0] &= 0x7F; // a positive serial
    bytes[0] |= 0x01; // and never zero
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (!bn)
        return false;
    // The value is written into the serial number the certificate already holds, so no new
    // ASN1_INTEGER has to be attached.
    bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(Cert)) != nullptr;
    BN_free(bn);
    return ok;
}

// A length of -1 makes the library use strlen of Value, and a location of -1 appends, so O
// precedes CN in the name.
bool SetName(X509_NAME* Name, const char* CommonName) {
    auto add = [&](const char* Field, const char* Value) {
        return X509_NAME_add_entry_by_txt(Name, Field, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(Value), -1, -1,
                                          0) == 1;
    };
    return add("O", "Bravuno local service") && add("CN", CommonName);
}

// A certificate for SubjectKey; self-signed when Issuer is null.
TCert MakeCert(EVP_PKEY* SubjectKey, const char* CommonName, X509* Issuer, EVP_PKEY* IssuerKey) {
    TCert cert(X509_new());
    // Version value 2 means X.509 v3, which the extensions below require.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get()))
        return nullptr;
    // The start of validity is set an hour in the past, so a client whose clock runs slightly
    // behind still accepts a fresh certificate.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600))
        return nullptr;
    if (X509_set_pubkey(cert.get(), SubjectKey) != 1 ||
        !SetName(X509_get_subject_name(cert.get()), CommonName))
        return nullptr;
    // The self-signed CA is its own issuer, so its subject becomes its issuer name and the
    // extension context points back at itself.
    X509* issuer = Issuer ? Issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1)
        return nullptr;

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
    bool ok = AddExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    if (!Issuer) {
        ok = ok && AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             AddExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             AddExt(cert.get(), &ctx, NID_name_constraints,
                    "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,"
                    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    } else {
        // The authority key identifier is taken from the CA's subject key identifier, which the CA
        // branch above always adds.
        ok = ok && AddExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
             AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
             AddExt(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
             AddExt(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    // X509_sign returns the signature length, 0 on failure. MakeNew passes caKey for both
    // certificates.
    if (!ok || X509_sign(cert.get(), IssuerKey, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

// Writes through a temporary file and a rename, so a crash never leaves half a file behind.
template <typename TWrite>
bool WriteFileAtomically(const std::string& Path, mode_t Mode, TWrite Write) {
    // The temporary file sits next to the target, so the rename stays within one file system.
    std::string tmp = Path + ".tmp";
    // A leftover temporary from an earlier run is removed first, because O_EXCL would otherwise
    // make open fail.
    unlink(tmp.c_str());
    // O_EXCL and O_NOFOLLOW refuse an existing file or a symbolic link at the temporary path. The
    // umask may still narrow Mode here.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
    if (fd < 0)
        return false;
    // fchmod sets Mode exactly, regardless of the umask.
    if (fchmod(fd, Mode) != 0) {
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    // After fdopen succeeds, fclose also closes fd, so fd is not closed separately below.
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    // fsync pushes the data to disk before the rename, so a crash cannot leave a renamed file that
    // is empty.
    bool ok = Write(f) && fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose runs even when writing failed, and its own failure also counts as a failure.
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), Path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

TKey NewKey() {
    return TKey(EVP_EC_gen("P-256"));
}

bool MakeNew(const TCertificateFiles& Files, std::string& Err) {
    TKey caKey = NewKey();
    TKey key = NewKey();
    if (!caKey || !key) {
        Err = "cannot generate a key";
        return false;
    }
    TCert ca = MakeCert(caKey.get(), "Bravuno local service CA", nullptr, caKey.get());
    TCert cert = ca ? MakeCert(key.get(), "localhost", ca.get(), caKey.get()) : nullptr;
    if (!ca || !cert) {
        Err = "cannot create the certificate";
        return false;
    }
    // The key is written first, then the server certificate, then the CA. caKey is never written
    // and is freed when MakeNew returns.
    bool ok = WriteFileAtomically(Files.KeyFile, 0600,
                                  [&](FILE* F) {
                                      return PEM_write_PrivateKey(F, key.get(), nullptr, nullptr, 0,
                                                                  nullptr, nullptr) == 1;
                                  }) &&
              WriteFileAtomically(Files.CertFile, 0644,
                                  [&](FILE* F) { return PEM_write_X509(F, cert.get()) == 1; }) &&
              WriteFileAtomically(Files.CaFile, 0644,
                                  [&](FILE* F) { return PEM_write_X509(F, ca.get()) == 1; });
    if (!ok) {
        Err = "cannot write the certificate files";
        return false;
    }
    return true;
}

} // namespace

TCert ReadCertificate(const std::string& Path) {
    TFile f(fopen(Path.c_str(), "rb"));
    if (!f)
        return nullptr;
    return TCert(PEM_read_X509(f.get(), nullptr, NoPassword, nullptr));
}

TKey ReadPrivateKey(const std::string& Path) {
    TFile f(fopen(Path.c_str(), "rb"));
    if (!f)
        return nullptr;
    return TKey(PEM_read_PrivateKey(f.get(), nullptr, NoPassword, nullptr));
}

bool EnsureCertificate(const std::string& DataDir, TCertificateFiles& Files, bool& Regenerated,
                       std::string& Err) {
    Err.clear();
    Regenerated = false;
    // The paths are filled in even when the call later fails.
    Files.CaFile = DataDir + "/ca.pem";
    Files.CertFile = DataDir + "/server.pem";
    Files.KeyFile = DataDir + "/server.key";
    if (LoadExisting(Files))
        return true;
    if (!MakeNew(Files, Err))
        return false;
    // The new set is read back from disk and passes the same checks that a later start applies.
    if (!LoadExisting(Files)) {
        Err = "the new certificate does not load";
        return false;
    }
    Regenerated = true;
    return true;
}

} // namespace kelvo
