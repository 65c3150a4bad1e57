// The installer signature check against real signed files: certificates and keys are made here
// with OpenSSL, the PE image is built byte by byte, and osslsigncode signs and timestamps it (an
// independent signer, so a wrong digest rule in the verifier cannot hide behind a matching one in
// the test).

#include "CodeSigning.h"
#include "KelvoAuthenticode.h"
#include "SettingsScope.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kelvo::TTrustResult;
using kelvo::VerifyInstaller;
using kelvo::VerifyInstallerData;
using namespace kelvo::test;

// Seconds per day. Day counts are multiplied by it to give the Unix times that the signing tool's
// time options and the revocation entries take.
constexpr long kDay = 86400;

using kelvo::TPkcs7;

// The signature's PKCS#7 blob and where the certificate table starts.
struct TSignature {
    // Offset of the certificate table, taken from the certificate-directory entry. The table's
    // first 8 bytes are the entry header (length, revision, type), so the DER signature starts at
    // TableOff + 8.
    size_t TableOff = 0;
    // Owns the parsed signature; it stays null when the bytes do not parse, which callers test
    // with ASSERT_TRUE before using it.
    TPkcs7 P7;
};

// Parses the first certificate entry of a signed fixture image. d2i_PKCS7 reads one DER object and
// stops at its end, so any zero padding after it is ignored. The length passed is everything from
// the signature to the end of the file.
TSignature ReadSignature(const std::string& File) {
    TSignature sig;
    sig.TableOff = GetLe32(File, kPeCertDirOff);
    // Skips the 8-byte entry header. d2i_PKCS7 moves p forward, but p is not used again.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(File.data()) + sig.TableOff + 8;
    sig.P7.reset(d2i_PKCS7(nullptr, &p, long(File.size() - sig.TableOff - 8)));
    return sig;
}

// The file with its signature replaced by P7, re-encoded into a fresh certificate table that ends
// with Trailer, or with zeros up to a multiple of 8 bytes when Trailer is empty.
std::string WithSignature(const std::string& File, size_t TableOff, PKCS7* P7,
                          const std::string& Trailer = "") {
    // With der set to null, i2d_PKCS7 allocates the output buffer itself; OPENSSL_free releases it
    // once the bytes are copied into table.
    unsigned char* der = nullptr;
    const int len = i2d_PKCS7(P7, &der);
    // Eight zero bytes hold the place of the entry header, which is written only once the final
    // table size is known.
    std::string table(8, '\0');
    table.append(reinterpret_cast<const char*>(der), size_t(len));
    OPENSSL_free(der);
    // Pads to the next multiple of 8. For example, 8 header bytes plus a 1234-byte signature give
    // 1242, and (1242 + 7) & ~7 = 1248, so 6 zeros are added. A non-empty Trailer skips this
    // rounding, which is how the tests build padding with a non-zero byte, 8 zero bytes, or 3 zero
    // bytes.
    if (Trailer.empty())
        table.resize((table.size() + 7) & ~size_t(7), '\0');
    else
        table += Trailer;
    // The entry's length counts the header, the signature and the padding or trailer. Revision
    // 0x0200 and type 0x0002 are the two fields the broken-file test overwrites to get "unknown
    // certificate revision" and "not a PKCS#7 certificate".
    PutLe(table, 0, table.size(), 4);
    PutLe(table, 4, 0x0200, 2);
    PutLe(table, 6, 0x0002, 2);
    // Everything before the old table is kept and the old table is dropped, so the new table is
    // again the last thing in the file. Only the directory's size field is rewritten; the offset
    // stays TableOff. The PE checksum is left as it was, which the checksum flip in
    // ChangedBytesBreakTheSignature shows the check does not depend on.
    std::string out = File.substr(0, TableOff) + table;
    PutLe(out, kPeCertDirOff + 4, table.size(), 4);
    return out;
}

// The first signer of the signature. The fixtures carry one signer each.
// sk_PKCS7_SIGNER_INFO_value returns null when the stack has no element at that index.
PKCS7_SIGNER_INFO* Signer(PKCS7* P7) {
    return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(P7), 0);
}

// The attribute under which the signing tool stores its timestamp token among the signer's
// unsigned attributes. TimestampMustStampThisSignature also moves the token under the standard CMS
// attribute.
const char* const kMsTimestampOid = "1.3.6.1.4.1.311.3.3.1";

// Index of the signer's RFC 3161 timestamp attribute as osslsigncode attaches it, or -1.
int TimestampIndex(PKCS7_SIGNER_INFO* Si) {
    // The 1 lets OBJ_txt2obj accept only the dotted numeric form. A start position of -1 searches
    // from the first attribute. The temporary object is freed before returning, so only the index
    // escapes.
    ASN1_OBJECT* oid = OBJ_txt2obj(kMsTimestampOid, 1);
    const int idx = X509at_get_attr_by_OBJ(Si->unauth_attr, oid, -1);
    ASN1_OBJECT_free(oid);
    return idx;
}

// One row of a table-driven check. Reason is compared only when Valid is false, because
// ExpectResult requires an empty reason on a pass.
struct TCase {
    std::string Name;
    std::string File;      // name in the fixture folder
    std::string Publisher; // the publisher setting
    std::string CaFile;    // name in the fixture folder
    bool Valid;
    std::string Reason;
};

// Default publisher setting for the tests. It names only the country and the organisation of the
// "good" leaf, whose common name is therefore extra and allowed.
// SettingsChooseAnchorsPublisherAndLists checks that it equals the build's default.
const char* const kPublisher = "C=DE, O=Orvanta";

// The source tree, found from this file's name. The compiler may be given a path relative to the
// build folder (ccache with a base folder does that), so that is tried from the program's own
// folder upwards.
fs::path SourceRoot() {
    const fs::path self(__FILE__);
    fs::path file = self;
    std::error_code ec;
    for (fs::path base = fs::read_symlink("/proc/self/exe", ec).parent_path();
         self.is_relative() && !base.empty(); base = base.parent_path()) {
        if (fs::exists(base / self)) {
            file = base / self;
            break;
        }
        // The parent of the root is the root itself, so without this stop the loop would never end
        // when no ancestor holds the file.
        if (base == base.root_path())
            break;
    }
    return fs::weakly_canonical(file).parent_path().parent_path().parent_path();
}

// Sets an environment variable for one scope, and puts the old value back.
class TEnv {
  public:
    // Reads the old value before overwriting it. Only the pointer Name is stored, so it must
    // outlive the object; the callers pass string literals.
    TEnv(const char* Name, const std::string& Value) : FName(Name) {
        if (const char* old = std::getenv(Name))
            FOld = old;
        setenv(Name, Value.c_str(), 1);
    }
    // Restores the saved value, or removes the variable when it was not set before, so later tests
    // see the environment as it was.
    ~TEnv() {
        if (FOld)
            setenv(FName, FOld->c_str(), 1);
        else
            unsetenv(FName);
    }
    // Copying is deleted so that exactly one object restores the variable.
    TEnv(const TEnv&) = delete;
    TEnv& operator=(const TEnv&) = delete;

  private:
    const char* FName;
    std::optional<std::string> FOld;
};

// All tests of the suite share one temporary folder of generated keys, certificates, signed images
// and revocation lists. It lives in the static Dir and is made by the first SetUp of a run.
class AuthenticodeTest : public ::testing::Test {
  protected:
    static fs::path Dir;
    static bool Made;

    // Path of a fixture file inside the shared folder. It only means something once MakeFiles has
    // set Dir.
    static fs::path At(const std::string& Name) { return Dir / Name; }

    // Dir stays empty until mkdtemp succeeds, so a failure that early makes the next test try
    // again. Made records whether the making test saw any failure. Every later test then fails at
    // the assertion instead of running against half-made files.
    void SetUp() override {
        // Made once per run of the suite, but inside a test: a failure there then fails the
        // tests instead of turning them into skipped ones. The suite's teardown deletes the
        // folder, so a repeated run makes it again.
        if (Dir.empty()) {
            MakeFiles();
            Made = !::testing::Test::HasFailure();
        }
        ASSERT_TRUE(Made) << "the signed test files could not be made";
    }

    // Order matters: the unsigned image first, then keys and certificates, then leaf.key and
    // tsa.key on disk, then the signed images (each Sign reads those files), and finally the
    // revocation lists. The ASSERTs inside only leave this function, which is why SetUp checks
    // HasFailure afterwards.
    static void MakeFiles() {
        // mkdtemp rewrites the XXXXXX in place and creates a folder that only the owner can open;
        // tmpl then holds its path.
        char tmpl[] = "/tmp/bravuno-authenticode-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = tmpl;
        WriteFileBytes(At("unsigned.exe"), MakePe());

        // Fields in order: subject, the flag set on every certificate that issues others, key
        // usage, extended key usage, and validity start and end in days from now. This root is
        // valid from ten years ago to ten years ahead.
        const TCertSpec caSpec{{{"O", "Orvanta Test"}, {"CN", "Test Root"}},
                               true,
                               "critical,keyCertSign,cRLSign",
                               "",
                               -3650,
                               3650};
        // Every leaf is made with leafKey, which is why Sign can always pass leaf.key. The two
        // intermediates share midKey, and the three timestamping certificates share tsaKey.
        TKey caKey = NewKey(), otherKey = NewKey(), midKey = NewKey(), leafKey = NewKey(),
             tsaKey = NewKey();
        // With no issuer and no issuer key, the certificate is signed with its own key, as both
        // roots are.
        TCert ca = MakeCert(caSpec, caKey.get(), nullptr, nullptr);
        TCertSpec otherSpec = caSpec;
        otherSpec.Subject = {{"O", "Someone Else"}, {"CN", "Other Root"}};
        // A second root with its own subject and key but the same usages. It is used as a wrong
        // anchor, as a wrong issuer of an identical leaf, and for wrong revocation lists and
        // timestamps.
        TCert other = MakeCert(otherSpec, otherKey.get(), nullptr, nullptr);
        TCertSpec midSpec = caSpec;
        midSpec.Subject = {{"O", "Orvanta Test"}, {"CN", "Code Signing Intermediate"}};
        // Both intermediates copy the root's spec, so they may issue certificates. The second one
        // differs only in name and in an extended key usage limited to serverAuth, and a leaf
        // below it is expected to fail as "untrusted certificate".
        TCert mid = MakeCert(midSpec, midKey.get(), ca.get(), caKey.get());
        midSpec.Subject = {{"O", "Orvanta Test"}, {"CN", "TLS Only Intermediate"}};
        midSpec.ExtKeyUsage = "serverAuth";
        TCert tlsMid = MakeCert(midSpec, midKey.get(), ca.get(), caKey.get());
        WritePem(At("ca.pem"), {ca.get()});
        WritePem(At("other-ca.pem"), {other.get()});
        // The other root comes first in this file, so a pass shows that the check searches all
        // anchors instead of taking the first.
        WritePem(At("ca-and-other.pem"), {other.get(), ca.get()});
        WriteKey(At("leaf.key"), leafKey.get());
        WriteKey(At("tsa.key"), tsaKey.get());

        // The subject holds country, organisation and common name. The publisher setting names
        // only the first two.
        const TCertSpec leaf =
            CodeSigningLeaf({{"C", "DE"}, {"O", "Orvanta"}, {"CN", "Orvanta Code Signing"}});
        // Writes the new leaf, with an optional chain certificate after it, into <Name>.pem. Sign
        // hands that file to the signing tool, so the via-* images carry their intermediate inside
        // the signature.
        auto leafCert = [&](const std::string& Name, TCertSpec Spec, X509* Issuer,
                            EVP_PKEY* IssuerKey, X509* Chain = nullptr) {
            TCert c = MakeCert(Spec, leafKey.get(), Issuer, IssuerKey);
            std::vector<X509*> certs{c.get()};
            if (Chain)
                certs.push_back(Chain);
            WritePem(At(Name + ".pem"), certs);
            return c;
        };
        leafCert("good", leaf, ca.get(), caKey.get());
        // Same subject and key as "good", but issued by the other root, so only the anchor tells
        // the two apart.
        leafCert("foreign", leaf, other.get(), otherKey.get());
        TCertSpec spec = leaf;
        spec.Subject = {{"O", "Evil Software Ltd"}, {"CN", "Orvanta"}};
        leafCert("evil", spec, ca.get(), caKey.get());
        spec.Subject = {{"CN", "Orvanta"}};
        leafCert("cn-only", spec, ca.get(), caKey.get());
        // Two organisation attributes. The bare setting must then fail, and the reason lists both
        // values.
        spec.Subject = {{"O", "Orvanta"}, {"O", "Evil Software Ltd"}};
        leafCert("two-orgs", spec, ca.get(), caKey.get());
        spec.Subject = {{"C", "US"}, {"O", "Orvanta"}, {"CN", "Orvanta Code Signing"}};
        leafCert("c-us", spec, ca.get(), caKey.get());
        spec.Subject = {{"C", "DE"}, {"C", "DE"}, {"O", "Orvanta"}};
        leafCert("two-countries", spec, ca.get(), caKey.get());
        // No subject attributes at all; the expected reason for it is "publisher is unknown".
        spec.Subject = {};
        leafCert("noname", spec, ca.get(), caKey.get());
        // Registration attributes come before country and organisation. The "ev" cases show them
        // in this order in the setting and in the reason.
        spec.Subject = {{"jurisdictionC", "DE"},
                        {"serialNumber", "HRB 12345"},
                        {"C", "DE"},
                        {"O", "Orvanta"},
                        {"CN", "Orvanta"}};
        leafCert("ev", spec, ca.get(), caKey.get());
        // spec is reset to the plain leaf before each group, so that an earlier subject or usage
        // change does not leak into the next certificate.
        spec = leaf;
        spec.ExtKeyUsage = "serverAuth,clientAuth";
        leafCert("tls-eku", spec, ca.get(), caKey.get());
        spec.ExtKeyUsage = "";
        leafCert("no-eku", spec, ca.get(), caKey.get());
        spec = leaf;
        spec.KeyUsage = "critical,keyEncipherment";
        leafCert("no-sign-usage", spec, ca.get(), caKey.get());
        spec = leaf;
        // Valid from 400 days ago until 30 days ago. Signing 90 days ago and stamping 100 days ago
        // fall inside that window; stamping 10 days ago falls after its end.
        spec.FromDays = -400;
        spec.ToDays = -30;
        leafCert("expired", spec, ca.get(), caKey.get());
        spec = leaf;
        // Not valid before 10 days from now, so a signature made today is refused.
        spec.FromDays = 10;
        spec.ToDays = 400;
        leafCert("future", spec, ca.get(), caKey.get());
        leafCert("via-mid", leaf, mid.get(), midKey.get(), mid.get());
        leafCert("via-tls-mid", leaf, tlsMid.get(), midKey.get(), tlsMid.get());
        spec = leaf;
        // The start is moved back so that the revocable leaf's timestamp of 200 days ago falls
        // after the certificate's start.
        spec.FromDays = -400;
        const TCert revocable = leafCert("revocable", spec, ca.get(), caKey.get());

        // Timestamping authorities: one from the test root, one whose certificate has expired
        // since it stamped, one from another root.
        TCertSpec tsaSpec{{{"O", "Orvanta Test"}, {"CN", "Test TSA"}},
                          false,
                          "critical,digitalSignature",
                          "critical,timeStamping",
                          -1000,
                          1000};
        // This TSA certificate is valid from 1000 days ago to 1000 days ahead. Its file holds it
        // followed by the root, and the signing tool takes both as the TSA chain.
        TCert tsa = MakeCert(tsaSpec, tsaKey.get(), ca.get(), caKey.get());
        WritePem(At("tsa.pem"), {tsa.get(), ca.get()});
        // This copy expired 5 days ago but was valid 100 days ago, when it stamps. The case
        // "timestamp authority expired since" expects a pass. ToDays is put back before the next
        // TSA certificate is made.
        tsaSpec.ToDays = -5;
        TCert oldTsa = MakeCert(tsaSpec, tsaKey.get(), ca.get(), caKey.get());
        WritePem(At("old-tsa.pem"), {oldTsa.get(), ca.get()});
        tsaSpec.ToDays = 1000;
        // Same key and subject as the test TSA but issued by the other root, so only its chain
        // makes its tokens untrusted.
        TCert otherTsa = MakeCert(tsaSpec, tsaKey.get(), other.get(), otherKey.get());
        WritePem(At("other-tsa.pem"), {otherTsa.get(), other.get()});

        // All times are relative to the wall clock at this point, so the validity windows and
        // signing times stay consistent on every run.
        const long now = long(std::time(nullptr));
        const std::string whileValid = std::to_string(now - 100 * kDay);
        const std::string afterExpiry = std::to_string(now - 10 * kDay);
        // The same leaf with three digests; SHA-1 is expected to be refused with "unsupported
        // digest".
        Sign("good", "sha256", "good.exe");
        Sign("good", "sha512", "good-sha512.exe");
        Sign("good", "sha1", "good-sha1.exe");
        for (const char* name : {"foreign", "evil", "cn-only", "two-orgs", "c-us", "two-countries",
                                 "noname", "ev", "tls-eku", "no-eku", "no-sign-usage", "future",
                                 "via-mid", "via-tls-mid", "revocable"})
            Sign(name, "sha256", std::string(name) + ".exe");
        // Signed with a claimed time inside the expired leaf's window but without a timestamp. The
        // case "expired, no timestamp" still expects "untrusted certificate".
        Sign("expired", "sha256", "expired.exe", {"-time", std::to_string(now - 90 * kDay)});
        // Options for the signing tool: the signing time, the TSA certificate file, the TSA key,
        // and the time the token claims. Both times are the same value.
        auto stamp = [&](const std::string& Tsa, const std::string& Time) {
            return std::vector<std::string>{"-time",    Time,          "-TSA-certs", At(Tsa),
                                            "-TSA-key", At("tsa.key"), "-TSA-time",  Time};
        };
        Sign("expired", "sha256", "expired-stamped.exe", stamp("tsa.pem", whileValid));
        Sign("expired", "sha256", "expired-stamped-late.exe", stamp("tsa.pem", afterExpiry));
        Sign("expired", "sha256", "expired-stamped-old-tsa.exe", stamp("old-tsa.pem", whileValid));
        Sign("expired", "sha256", "expired-stamped-other-tsa.exe",
             stamp("other-tsa.pem", whileValid));
        // Stamped one minute ago, so the certificates are valid at the stamp and now.
        Sign("good", "sha256", "good-stamped.exe", stamp("tsa.pem", std::to_string(now - 60)));
        Sign("good", "sha256", "good-stamped-other-tsa.exe",
             stamp("other-tsa.pem", std::to_string(now - 60)));
        // A stamping clock a little ahead of ours, and one far ahead.
        Sign("good", "sha256", "good-stamped-ahead.exe",
             stamp("tsa.pem", std::to_string(now + 120)));
        // One hour ahead is expected to be refused while two minutes ahead passes, so the
        // tolerated clock lead lies between these two values.
        Sign("good", "sha256", "good-stamped-future.exe",
             stamp("tsa.pem", std::to_string(now + 3600)));
        // The stamp is 200 days old, which falls between the two revocation times below: 300 days
        // ago is before it and 10 days ago is after it.
        Sign("revocable", "sha256", "revocable-stamped.exe",
             stamp("tsa.pem", std::to_string(now - 200 * kDay)));

        // Revocation lists. The revocable signer's timestamp says 200 days ago; "late" revokes
        // after it, "early" before it.
        const long late = now - 10 * kDay;
        const long early = now - 300 * kDay;
        // Each list is issued and signed by the test root with its own key. Next update defaults
        // to 30 days ahead; -1 puts it a day in the past, which makes the "stale" lists.
        auto crl = [&](const std::string& Name, std::vector<TRevocation> Revoked,
                       long NextUpdateDays = 30) {
            WriteCrls(At(Name),
                      {MakeCrl(ca.get(), caKey.get(), std::move(Revoked), NextUpdateDays).get()});
        };
        crl("crl-empty.pem", {});
        // A revocation names the certificate, the time and the reason code. -1 is used for the
        // entry with no reason.
        crl("crl-kc-late.pem", {{revocable.get(), late, CRL_REASON_KEY_COMPROMISE}});
        crl("crl-superseded-late.pem", {{revocable.get(), late, CRL_REASON_SUPERSEDED}});
        crl("crl-noreason-late.pem", {{revocable.get(), late, -1}});
        crl("crl-superseded-early.pem", {{revocable.get(), early, CRL_REASON_SUPERSEDED}});
        crl("crl-stale.pem", {{revocable.get(), late, CRL_REASON_KEY_COMPROMISE}}, -1);
        crl("crl-stale-empty.pem", {}, -1);
        // Names the test root as issuer but is signed with the other key, so its signature does
        // not verify and the case expects "untrusted revocation list".
        WriteCrls(At("crl-unknown-key.pem"), {MakeCrl(ca.get(), otherKey.get(), {}).get()});
        // Correctly signed, but by a root that is not among the anchors.
        WriteCrls(At("crl-other-root.pem"), {MakeCrl(other.get(), otherKey.get(), {}).get()});
        // The root's list covers what the root issued (the intermediate), and the intermediate's
        // list covers its leaf. via-mid passes only with both, and crl-empty.pem alone gives
        // "revocation unknown".
        const TCrl rootCrl = MakeCrl(ca.get(), caKey.get(), {});
        const TCrl midCrl = MakeCrl(mid.get(), midKey.get(), {});
        // A root list that revokes the intermediate itself, for the case "intermediate revoked".
        const TCrl midRevoked =
            MakeCrl(ca.get(), caKey.get(), {{mid.get(), late, CRL_REASON_CA_COMPROMISE}});
        WriteCrls(At("crl-root-and-mid.pem"), {rootCrl.get(), midCrl.get()});
        WriteCrls(At("crl-mid-revoked.pem"), {midRevoked.get(), midCrl.get()});
        // One correct list next to one with a bad signature. The case expects the whole set to be
        // refused.
        WriteCrls(At("crl-with-unknown-key.pem"),
                  {rootCrl.get(), MakeCrl(ca.get(), otherKey.get(), {}).get()});
        {
            // A delta list only adds to a full one that it names: it cannot stand alone.
            const TCrl delta = MakeCrl(ca.get(), caKey.get(), {});
            // Adds a delta-list indicator pointing at base list 1, marked critical. The list is
            // then signed again, because the added extension changes the signed content and the
            // earlier signature would no longer match.
            ASN1_INTEGER* base = ASN1_INTEGER_new();
            ASN1_INTEGER_set(base, 1);
            X509_CRL_add1_ext_i2d(delta.get(), NID_delta_crl, base, 1, 0);
            ASN1_INTEGER_free(base);
            X509_CRL_sign(delta.get(), caKey.get(), EVP_sha256());
            WriteCrls(At("crl-delta.pem"), {delta.get()});
        }
        // An empty file, and a file with PEM markers around bytes that are not a list. The second
        // file also serves as a damaged anchor file.
        WriteFileBytes(At("crl-empty-file.pem"), "");
        WriteFileBytes(At("crl-garbage.pem"),
                       "-----BEGIN X509 CRL-----\nbm90IGEgQ1JM\n-----END X509 CRL-----\n");
    }

    // Removes the folder while ignoring errors. Clearing Dir and Made makes a repeated run of the
    // suite build the fixtures again in SetUp.
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!Dir.empty())
            fs::remove_all(Dir, ec);
        Dir.clear();
        Made = false;
    }

    // Signs the unsigned image with the certificate file Cert (and the leaf key) into Out.
    static void Sign(const std::string& Cert, const std::string& Hash, const std::string& Out,
                     const std::vector<std::string>& Extra = {}) {
        // Always signs unsigned.exe with leaf.key. Cert names the .pem file that holds the leaf
        // and any chain certificate, and Extra is appended to the tool's options.
        SignPe(At(Cert + ".pem"), At("leaf.key"), Hash, At("unsigned.exe"), At(Out), Extra);
    }

    // The settings with files of the fixture folder; an empty name keeps the build's own.
    static kelvo::TCodeSignSettings Settings(const std::string& Publisher = kPublisher,
                                             const std::string& CaFile = "ca.pem",
                                             const std::string& CrlFile = "") {
        // The fields are publisher, anchors file and revocation-list file. An empty file name
        // stays empty: for anchors that means the build's compiled-in ones, and for lists it means
        // no revocation check. The publisher is passed as given, even when empty.
        return kelvo::TCodeSignSettings{Publisher, CaFile.empty() ? "" : At(CaFile).string(),
                                        CrlFile.empty() ? "" : At(CrlFile).string()};
    }

    // Disk-only form of the check, with the test root as anchor and no lists by default.
    static TTrustResult Check(const std::string& File, const std::string& Publisher = kPublisher,
                              const std::string& CaFile = "ca.pem",
                              const std::string& CrlFile = "") {
        return VerifyInstaller(At(File), Settings(Publisher, CaFile, CrlFile));
    }

    // Checks File from disk and from memory against the same expectation.
    static void ExpectBoth(const std::string& File, const kelvo::TCodeSignSettings& S, bool Valid,
                           const std::string& Reason, const std::string& Name);
};

fs::path AuthenticodeTest::Dir;
bool AuthenticodeTest::Made = false;

// A pass must come with an empty reason. A refusal must match Reason exactly, so every refusal
// path is pinned to one wording.
void ExpectResult(const TTrustResult& Got, bool Valid, const std::string& Reason,
                  const std::string& Name) {
    EXPECT_EQ(Got.Valid, Valid) << Name << ": " << Got.Reason;
    EXPECT_EQ(Got.Reason, Valid ? "" : Reason) << Name;
}

void AuthenticodeTest::ExpectBoth(const std::string& File, const kelvo::TCodeSignSettings& S,
                                  bool Valid, const std::string& Reason, const std::string& Name) {
    // Checks from disk first. The in-memory check runs only when the file exists, because the
    // "missing file" case has no bytes to read and its reason belongs to the disk form.
    ExpectResult(VerifyInstaller(At(File), S), Valid, Reason, Name);
    if (fs::exists(At(File)))
        ExpectResult(VerifyInstallerData(ReadFileBytes(At(File)), S), Valid, Reason,
                     Name + " (in memory)");
}

TEST_F(AuthenticodeTest, SignedFilesAreJudgedByAnchorPurposeAndTime) {
    // One reason covers failures of chain, purpose and validity time, so all of these cases
    // compare against the same text.
    const char* const untrusted = "untrusted certificate";
    const std::vector<TCase> cases{
        {"anchored and matching, SHA-256", "good.exe", kPublisher, "ca.pem", true, ""},
        {"signed with SHA-512", "good-sha512.exe", kPublisher, "ca.pem", true, ""},
        {"signed with SHA-1", "good-sha1.exe", kPublisher, "ca.pem", false, "unsupported digest"},
        {"timestamped while valid", "good-stamped.exe", kPublisher, "ca.pem", true, ""},
        {"chain through an intermediate", "via-mid.exe", kPublisher, "ca.pem", true, ""},
        {"intermediate limited to TLS", "via-tls-mid.exe", kPublisher, "ca.pem", false, untrusted},
        {"unsigned", "unsigned.exe", kPublisher, "ca.pem", false, "not signed"},
        {"another root, identical subject", "foreign.exe", kPublisher, "ca.pem", false, untrusted},
        {"anchors of the other root only", "good.exe", kPublisher, "other-ca.pem", false,
         untrusted},
        {"one of several anchors", "good.exe", kPublisher, "ca-and-other.pem", true, ""},
        {"anchor file missing", "good.exe", kPublisher, "missing.pem", false,
         "no code-signing anchors"},
        {"anchor file without certificates", "good.exe", kPublisher, "leaf.key", false,
         "no code-signing anchors"},
        {"anchor file damaged", "good.exe", kPublisher, "crl-garbage.pem", false,
         "no code-signing anchors"},
        {"TLS usages only", "tls-eku.exe", kPublisher, "ca.pem", false, untrusted},
        {"no extended key usage", "no-eku.exe", kPublisher, "ca.pem", false, untrusted},
        {"key may not sign", "no-sign-usage.exe", kPublisher, "ca.pem", false, untrusted},
        {"not valid yet", "future.exe", kPublisher, "ca.pem", false, untrusted},
        {"expired, no timestamp", "expired.exe", kPublisher, "ca.pem", false, untrusted},
        {"expired, timestamped while valid", "expired-stamped.exe", kPublisher, "ca.pem", true, ""},
        {"expired, timestamped after expiry", "expired-stamped-late.exe", kPublisher, "ca.pem",
         false, untrusted},
        {"expired, timestamp authority expired since", "expired-stamped-old-tsa.exe", kPublisher,
         "ca.pem", true, ""},
        {"expired, timestamp authority of another root", "expired-stamped-other-tsa.exe",
         kPublisher, "ca.pem", false, "untrusted timestamp"},
        // A timestamp that cannot be verified is data nobody vouches for, even on a signature
        // that would pass without it.
        {"valid, timestamp authority of another root", "good-stamped-other-tsa.exe", kPublisher,
         "ca.pem", false, "untrusted timestamp"},
        {"stamping clock two minutes ahead", "good-stamped-ahead.exe", kPublisher, "ca.pem", true,
         ""},
        {"stamping clock an hour ahead", "good-stamped-future.exe", kPublisher, "ca.pem", false,
         "untrusted timestamp"},
        {"missing file", "no-such.exe", kPublisher, "ca.pem", false, "cannot read file"},
    };
    // No list file is given, so these cases run without revocation checks.
    for (const auto& c : cases)
        ExpectBoth(c.File, Settings(c.Publisher, c.CaFile), c.Valid, c.Reason, c.Name);
}

// Every attribute that the setting names must occur in the signer's subject exactly once with
// exactly that value; a setting that cannot be read trusts nothing.
TEST_F(AuthenticodeTest, PublisherMustMatchEveryAttribute) {
    // The reason expected for every setting that cannot be parsed.
    const char* const bad = "malformed publisher setting";
    // As the expected reasons show, a refusal lists the signer's subject values for the keys the
    // setting names, in the certificate's order and joined by ", ". The keys are included when the
    // setting uses them and left out when the setting is a bare value; "unknown" is used when none
    // of the named attributes is present.
    const std::vector<TCase> cases{
        {"default identity", "good.exe", kPublisher, "", true, ""},
        {"bare organisation", "good.exe", "Orvanta", "", true, ""},
        {"organisation by key", "good.exe", "O=Orvanta", "", true, ""},
        {"organisation by OID", "good.exe", "2.5.4.10=Orvanta", "", true, ""},
        {"spaces around keys and values", "good.exe", "  C = DE ,O=  Orvanta ", "", true, ""},
        {"with the common name", "good.exe", "C=DE, O=Orvanta, CN=Orvanta Code Signing", "", true,
         ""},
        {"an attribute the signer lacks", "good.exe", "C=DE, O=Orvanta, OU=Releases", "", false,
         "publisher is C=DE, O=Orvanta"},
        {"compared exactly", "good.exe", "orvanta", "", false, "publisher is Orvanta"},
        {"other organisation", "evil.exe", kPublisher, "", false,
         "publisher is O=Evil Software Ltd"},
        {"other organisation, bare setting", "evil.exe", "Orvanta", "", false,
         "publisher is Evil Software Ltd"},
        {"O matches but C differs", "c-us.exe", kPublisher, "", false,
         "publisher is C=US, O=Orvanta"},
        {"CN=Orvanta without O", "cn-only.exe", kPublisher, "", false, "publisher is unknown"},
        {"CN=Orvanta without O, bare setting", "cn-only.exe", "Orvanta", "", false,
         "publisher is unknown"},
        {"organisation given twice", "two-orgs.exe", "Orvanta", "", false,
         "publisher is Orvanta, Evil Software Ltd"},
        {"country given twice", "two-countries.exe", kPublisher, "", false,
         "publisher is C=DE, C=DE, O=Orvanta"},
        {"certificate without a name", "noname.exe", kPublisher, "", false, "publisher is unknown"},
        {"certificate without a name, bare setting", "noname.exe", "Orvanta", "", false,
         "publisher is unknown"},
        {"registration attributes", "ev.exe",
         "jurisdictionC=DE, serialNumber=HRB 12345, C=DE, O=Orvanta", "", true, ""},
        {"another registration number", "ev.exe", "serialNumber=HRB 99999, C=DE, O=Orvanta", "",
         false, "publisher is serialNumber=HRB 12345, C=DE, O=Orvanta"},
        {"empty setting", "good.exe", "", "", false, bad},
        {"only spaces", "good.exe", "  ", "", false, bad},
        {"empty value", "good.exe", "C=DE, O=", "", false, bad},
        {"empty key", "good.exe", "=Orvanta", "", false, bad},
        {"empty item", "good.exe", "C=DE,, O=Orvanta", "", false, bad},
        {"trailing comma", "good.exe", "C=DE, O=Orvanta,", "", false, bad},
        {"bare value among keys", "good.exe", "C=DE, Orvanta", "", false, bad},
        {"unknown key", "good.exe", "Company=Orvanta", "", false, bad},
        {"key given twice", "good.exe", "C=DE, O=Orvanta, O=Orvanta", "", false, bad},
        {"key given twice by name and OID", "good.exe", "O=Orvanta, 2.5.4.10=Orvanta", "", false,
         bad},
    };
    // The same table, checked on each file from disk and from memory.
    for (const auto& c : cases)
        ExpectBoth(c.File, Settings(c.Publisher), c.Valid, c.Reason, c.Name);

    // The same rule on a certificate alone, as another verifier reports the signer.
    for (const auto& c : cases) {
        // Takes the first certificate of each fixture's certificate set, which in these files is
        // the signer's leaf, and checks it directly.
        const std::string bytes = ReadFileBytes(At(c.File));
        const TSignature sig = ReadSignature(bytes);
        ASSERT_TRUE(sig.P7) << c.Name;
        unsigned char* der = nullptr;
        // With der set to null, i2d_X509 allocates the buffer; the bytes are copied into cert
        // before the buffer is freed.
        const int len = i2d_X509(sk_X509_value(sig.P7->d.sign->cert, 0), &der);
        ASSERT_GT(len, 0) << c.Name;
        const std::string cert(reinterpret_cast<const char*>(der), size_t(len));
        OPENSSL_free(der);
        ExpectResult(kelvo::CheckPublisher(cert, c.Publisher), c.Valid, c.Reason,
                     c.Name + " (certificate)");
        // A single extra byte after the DER must make the certificate unreadable. The setting is
        // judged before the certificate, so a malformed setting still reports itself.
        ExpectResult(kelvo::CheckPublisher(cert + "x", c.Publisher), false,
                     c.Reason == "malformed publisher setting" ? c.Reason : "untrusted certificate",
                     c.Name + " (certificate with a trailer)");
    }
    // No certificate bytes at all are treated like an unreadable certificate.
    ExpectResult(kelvo::CheckPublisher("", kPublisher), false, "untrusted certificate", "no bytes");
}

// With revocation lists configured, every certificate of the chain must be covered and none may
// be revoked; a revocation after a trusted timestamp spares the signature only when its reason
// says nothing against the key.
TEST_F(AuthenticodeTest, RevokedSignersAreRefused) {
    // Revocation refusals share this reason, and every list that cannot be used shares badList.
    const char* const revoked = "certificate revoked";
    const char* const badList = "untrusted revocation list";
    struct TRevocationCase {
        std::string Name;
        std::string File;
        std::string CrlFile; // name in the fixture folder; empty: none
        bool Valid;
        std::string Reason;
    };
    // The revocable leaf's stamp is 200 days old. "late" lists revoke 10 days ago and "early"
    // lists 300 days ago. Without a timestamp there is no earlier trusted time, so any revocation
    // refuses. A list past its next update is still used in both directions.
    const std::vector<TRevocationCase> cases{
        {"no lists configured", "revocable.exe", "", true, ""},
        {"list revokes nothing", "revocable.exe", "crl-empty.pem", true, ""},
        {"another certificate revoked", "good.exe", "crl-kc-late.pem", true, ""},
        {"revoked, no timestamp", "revocable.exe", "crl-kc-late.pem", false, revoked},
        {"key compromise after the timestamp", "revocable-stamped.exe", "crl-kc-late.pem", false,
         revoked},
        {"superseded after the timestamp", "revocable-stamped.exe", "crl-superseded-late.pem", true,
         ""},
        {"superseded after signing, no timestamp", "revocable.exe", "crl-superseded-late.pem",
         false, revoked},
        {"no reason, after the timestamp", "revocable-stamped.exe", "crl-noreason-late.pem", false,
         revoked},
        {"superseded before the timestamp", "revocable-stamped.exe", "crl-superseded-early.pem",
         false, revoked},
        {"list past its next update still revokes", "revocable.exe", "crl-stale.pem", false,
         revoked},
        {"list past its next update, not revoked", "good.exe", "crl-stale-empty.pem", true, ""},
        {"list signed by an unknown key", "good.exe", "crl-unknown-key.pem", false, badList},
        {"one of the lists signed by an unknown key", "good.exe", "crl-with-unknown-key.pem", false,
         badList},
        {"list of another root", "good.exe", "crl-other-root.pem", false, badList},
        {"a delta list", "good.exe", "crl-delta.pem", false, badList},
        {"list file missing", "good.exe", "missing.pem", false, badList},
        {"list file empty", "good.exe", "crl-empty-file.pem", false, badList},
        {"list file damaged", "good.exe", "crl-garbage.pem", false, badList},
        {"intermediate's own list missing", "via-mid.exe", "crl-empty.pem", false,
         "revocation unknown"},
        {"root's and intermediate's lists", "via-mid.exe", "crl-root-and-mid.pem", true, ""},
        {"intermediate revoked", "via-mid.exe", "crl-mid-revoked.pem", false, revoked},
    };
    // All cases use the test root as anchor and the default publisher; only the list file changes.
    for (const auto& c : cases)
        ExpectBoth(c.File, Settings(kPublisher, "ca.pem", c.CrlFile), c.Valid, c.Reason, c.Name);
}

// Every byte outside the checksum, the certificate-table entry and the table counts.
TEST_F(AuthenticodeTest, ChangedBytesBreakTheSignature) {
    // Flips single bits in a correctly signed image and expects every position except the checksum
    // to break the check.
    const std::string good = ReadFileBytes(At("good.exe"));
    const TSignature sig = ReadSignature(good);
    ASSERT_TRUE(sig.P7);
    // The signer's signature value. Its first occurrence in the file is taken as its position, so
    // one case can flip a byte in its middle.
    const ASN1_OCTET_STRING* value = Signer(sig.P7.get())->enc_digest;
    const std::string signatureValue(reinterpret_cast<const char*>(value->data),
                                     size_t(value->length));
    const size_t valueOff = good.find(signatureValue);
    ASSERT_NE(valueOff, std::string::npos);
    // The marker is searched only from the table's offset on, so the match lies inside the
    // signature's signed attributes and not in the image before it.
    const std::string pkcs7Digest = "Nomvariq"; // inside the signed attributes
    const size_t signedAttrOff = good.find(pkcs7Digest, sig.TableOff);
    ASSERT_NE(signedAttrOff, std::string::npos);

    struct TFlip {
        std::string Name;
        size_t Offset;
        bool Valid;
        std::string Reason;
    };
    // The section-table offset skips 224 bytes of optional header and lands 8 bytes into the first
    // section entry. The byte before the table is the last hashed one. Damage to the signature
    // value or to the signed attributes is also expected as "digest mismatch", while the checksum
    // lies outside the digest.
    const std::vector<TFlip> flips{
        {"code byte", kPeCodeOff + 1, false, "digest mismatch"},
        {"DOS header byte", 0x10, false, "digest mismatch"},
        {"section table byte", kPeOptOff + 224 + 8, false, "digest mismatch"},
        {"last byte before the table", sig.TableOff - 1, false, "digest mismatch"},
        {"signature value byte", valueOff + signatureValue.size() / 2, false, "digest mismatch"},
        {"signed attribute byte", signedAttrOff, false, "digest mismatch"},
        {"checksum byte", kPeChecksumOff, true, ""},
    };
    for (const auto& f : flips) {
        std::string bytes = good;
        // XOR with 1 flips the lowest bit. Each flip starts from a fresh copy, so exactly one byte
        // differs from the good image.
        bytes[f.Offset] = char(bytes[f.Offset] ^ 0x01);
        WriteFileBytes(At("flipped.exe"), bytes);
        ExpectResult(Check("flipped.exe"), f.Valid, f.Reason, f.Name);
    }
}

TEST_F(AuthenticodeTest, BrokenFilesAreMalformedAndNeverCrash) {
    const std::string good = ReadFileBytes(At("good.exe"));
    const size_t tableOff = GetLe32(good, kPeCertDirOff);
    const size_t tableSize = GetLe32(good, kPeCertDirOff + 4);
    // Precondition for the trailing-data cases: the certificate table must end exactly at the end
    // of the file.
    ASSERT_EQ(tableOff + tableSize, good.size());

    // A copy of the good image with one 32-bit little-endian field replaced.
    auto patched = [&](size_t Off, uint64_t Value) {
        std::string b = good;
        PutLe(b, Off, Value, 4);
        return b;
    };
    // A fixed seed makes the "random" bytes the same on every run, so failures can be reproduced.
    std::mt19937 rng(7);
    std::string garbage(4096, '\0');
    for (auto& ch : garbage)
        ch = char(rng());
    std::string mzGarbage = garbage;
    // Starting with MZ gets the garbage past the first check, so the verifier must reject it on
    // later fields.
    mzGarbage.replace(0, 2, "MZ");
    std::string html = "<!DOCTYPE html><html><body>Not found</body></html>";
    // Padded to 3000 spaces, so the file's length alone does not reject it.
    html.resize(3000, ' ');
    std::string noPe = good;
    // The image keeps its PE signature at 0x80, as the case "no PE signature" shows. The
    // file-header fields patched below sit at fixed distances from it: the section count at 0x86
    // and the optional-header size at 0x94.
    noPe[0x80] = 'X';
    std::string pe64Magic = good;
    // An optional-header magic that the verifier does not accept, expected as "malformed file".
    PutLe(pe64Magic, kPeOptOff, 0x107, 2);
    std::string farHeader = good;
    // The offset at 0x3c that points to the PE header is set near 4 GiB, far past the end of the
    // file.
    PutLe(farHeader, 0x3c, 0xfffffff0u, 4);
    std::string manySections = good;
    PutLe(manySections, 0x86, 0xffff, 2);
    std::string bigOptional = good;
    PutLe(bigOptional, 0x94, 0xffff, 2);
    std::string fewDirectories = good;
    // Offset 92 of the optional header holds the directory count. With 4 directories the
    // certificate table, which is directory index 4, is absent. That case is the only one here
    // expected as "not signed" instead of "malformed file".
    PutLe(fewDirectories, kPeOptOff + 92, 4, 4);
    std::string badRevision = good;
    // Revision 0x0100 in place of 0x0200, and type 1 in place of 2.
    PutLe(badRevision, tableOff + 4, 0x0100, 2);
    std::string badType = good;
    PutLe(badType, tableOff + 6, 0x0001, 2);
    std::string longEntry = good;
    // The entry claims 8 bytes more than the table holds, or 100 bytes, which is shorter than the
    // signature it contains.
    PutLe(longEntry, tableOff, tableSize + 8, 4);
    std::string shortEntry = good;
    PutLe(shortEntry, tableOff, 100, 4);
    std::string garbageSignature = good;
    // Overwrites the first 64 bytes of the DER signature with the random bytes.
    garbageSignature.replace(tableOff + 8, 64, garbage.substr(0, 64));
    const TSignature sig = ReadSignature(good);
    ASSERT_TRUE(sig.P7);
    // Both tables use the same signature with a chosen trailer. One has a non-zero byte in the
    // padding; the other adds 8 zero bytes, which is a whole extra alignment unit. Both must be
    // refused, while 3 zero bytes are accepted.
    const std::string hiddenInPadding =
        WithSignature(good, tableOff, sig.P7.get(), std::string("\0\0\0A", 4));
    const std::string longPadding =
        WithSignature(good, tableOff, sig.P7.get(), std::string(8, '\0'));
    // The same signature with short zero padding of another length still passes.
    ExpectResult(VerifyInstallerData(
                     WithSignature(good, tableOff, sig.P7.get(), std::string(3, '\0')), Settings()),
                 true, "", "re-encoded signature");

    struct TBroken {
        std::string Name;
        std::string Bytes;
        std::string Reason;
    };
    const std::vector<TBroken> broken{
        {"empty", "", "malformed file"},
        {"MZ only", "MZ", "malformed file"},
        {"random bytes", garbage, "malformed file"},
        {"MZ and random bytes", mzGarbage, "malformed file"},
        {"HTML error page", html, "malformed file"},
        {"no PE signature", noPe, "malformed file"},
        {"unknown optional header", pe64Magic, "malformed file"},
        {"PE header beyond the end", farHeader, "malformed file"},
        {"section table beyond the end", manySections, "malformed file"},
        {"optional header beyond the end", bigOptional, "malformed file"},
        {"no certificate-table entry", fewDirectories, "not signed"},
        {"table beyond the end", patched(kPeCertDirOff, good.size() + 16), "malformed file"},
        {"table offset near 4 GiB", patched(kPeCertDirOff, 0xfffffff8u), "malformed file"},
        {"table size beyond the end", patched(kPeCertDirOff + 4, tableSize + 8), "malformed file"},
        {"table size near 4 GiB", patched(kPeCertDirOff + 4, 0xfffffff8u), "malformed file"},
        {"table inside the headers", patched(kPeCertDirOff, 0x40), "malformed file"},
        {"table too small", patched(kPeCertDirOff + 4, 4), "malformed file"},
        {"data after the table", good + std::string(16, 'A'), "malformed file"},
        {"zeros after the table", good + std::string(16, '\0'), "malformed file"},
        {"unknown certificate revision", badRevision, "malformed file"},
        {"not a PKCS#7 certificate", badType, "malformed file"},
        {"entry longer than the table", longEntry, "malformed file"},
        {"entry shorter than its signature", shortEntry, "malformed file"},
        {"random signature bytes", garbageSignature, "malformed file"},
        {"data in the padding after the signature", hiddenInPadding, "malformed file"},
        {"8 bytes of padding after the signature", longPadding, "malformed file"},
    };
    // Each case is written to disk for the disk form and also passed as bytes to the in-memory
    // form.
    for (const auto& b : broken) {
        WriteFileBytes(At("broken.exe"), b.Bytes);
        ExpectResult(Check("broken.exe"), false, b.Reason, b.Name);
        ExpectResult(VerifyInstallerData(b.Bytes, Settings()), false, b.Reason,
                     b.Name + " (in memory)");
    }

    // Every prefix of the file, as a download that stopped early leaves it.
    for (size_t len = 0; len < good.size(); ++len) {
        const TTrustResult r = VerifyInstallerData(good.substr(0, len), Settings());
        ASSERT_FALSE(r.Valid) << len;
        ASSERT_EQ(r.Reason, "malformed file") << len;
    }
}

// The timestamp must belong to this signature and come from a trusted authority; it is accepted
// under either attribute that carries RFC 3161 tokens.
TEST_F(AuthenticodeTest, TimestampMustStampThisSignature) {
    // Both images are signed by the same expired leaf. A token taken from one can therefore be
    // attached to the other, and the certificate alone cannot tell them apart.
    const std::string stamped = ReadFileBytes(At("expired-stamped.exe"));
    const std::string plain = ReadFileBytes(At("expired.exe"));
    TSignature stampedSig = ReadSignature(stamped);
    ASSERT_TRUE(stampedSig.P7);
    PKCS7_SIGNER_INFO* stampedSi = Signer(stampedSig.P7.get());
    // The test relies on the token being where the signing tool puts it; without it nothing below
    // can be built.
    const int idx = TimestampIndex(stampedSi);
    ASSERT_GE(idx, 0);
    // token points into stampedSig, which lives until the end of the test, and each variant copies
    // it with a dup call.
    X509_ATTRIBUTE* token = X509at_get_attr(stampedSi->unauth_attr, idx);

    // The same token under the standard CMS attribute.
    {
        // Each variant parses its own copy, so one variant's changes do not reach the next.
        TSignature sig = ReadSignature(stamped);
        PKCS7_SIGNER_INFO* si = Signer(sig.P7.get());
        // Removes the signing tool's attribute and frees it. The same token bytes are then added
        // under the standard CMS timestamp attribute, where the case "standard attribute" expects
        // a pass.
        X509_ATTRIBUTE_free(X509at_delete_attr(si->unauth_attr, TimestampIndex(si)));
        ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(token, 0);
        ASSERT_EQ(PKCS7_add_attribute(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                                      ASN1_STRING_dup(value->value.sequence)),
                  1);
        WriteFileBytes(At("cms-stamped.exe"), WithSignature(stamped, sig.TableOff, sig.P7.get()));
    }
    // The token copied onto another signature by the same certificate.
    {
        TSignature sig = ReadSignature(plain);
        ASSERT_TRUE(sig.P7);
        PKCS7_SIGNER_INFO* si = Signer(sig.P7.get());
        // The plain signature may have no unsigned attributes, so a stack is made before the
        // copied token is pushed.
        if (!si->unauth_attr)
            si->unauth_attr = sk_X509_ATTRIBUTE_new_null();
        // The token stays byte for byte correct, but it stamps the other signature's value. The
        // case "borrowed token" expects "untrusted timestamp".
        sk_X509_ATTRIBUTE_push(si->unauth_attr, X509_ATTRIBUTE_dup(token));
        WriteFileBytes(At("borrowed-stamp.exe"), WithSignature(plain, sig.TableOff, sig.P7.get()));
    }
    // A token whose bytes are damaged.
    {
        TSignature sig = ReadSignature(stamped);
        PKCS7_SIGNER_INFO* si = Signer(sig.P7.get());
        ASN1_STRING* seq =
            X509_ATTRIBUTE_get0_type(X509at_get_attr(si->unauth_attr, TimestampIndex(si)), 0)
                ->value.sequence;
        // Flips one bit 10 bytes before the end of the token's encoding, changing the token in
        // place without changing its length.
        seq->data[seq->length - 10] ^= 0x01;
        WriteFileBytes(At("damaged-stamp.exe"), WithSignature(stamped, sig.TableOff, sig.P7.get()));
    }
    // As signed, the expired leaf passes because of its stamp; the three altered copies test
    // whether the stamp is accepted.
    ExpectResult(Check("expired-stamped.exe"), true, "", "as signed");
    ExpectResult(Check("cms-stamped.exe"), true, "", "standard attribute");
    ExpectResult(Check("borrowed-stamp.exe"), false, "untrusted timestamp", "borrowed token");
    ExpectResult(Check("damaged-stamp.exe"), false, "untrusted timestamp", "damaged token");
}

// The signature's unsigned parts (its certificate set, its CRL set, the signer's unsigned
// attributes, the timestamp token's own unsigned parts) hold nothing that is not verified.
TEST_F(AuthenticodeTest, NothingUnverifiedRidesAlong) {
    const std::string stamped = ReadFileBytes(At("good-stamped.exe"));
    const TKey junkKey = NewKey();
    // A self-signed certificate with no usages, valid from yesterday for 30 days. It and its key
    // supply the extra certificate and the foreign list below.
    const TCert junk = MakeCert({{{"CN", "hidden payload"}}, false, "", "", -1, 30}, junkKey.get(),
                                nullptr, nullptr);
    // Changes the signature of File and writes the result as Out.
    auto rewrite = [&](const std::string& File, const std::string& Out,
                       const std::function<void(PKCS7*, PKCS7_SIGNER_INFO*)>& Change) {
        const std::string bytes = ReadFileBytes(At(File));
        TSignature sig = ReadSignature(bytes);
        ASSERT_TRUE(sig.P7) << File;
        Change(sig.P7.get(), Signer(sig.P7.get()));
        WriteFileBytes(At(Out), WithSignature(bytes, sig.TableOff, sig.P7.get()));
    };
    // Adds an unsigned octet-string attribute of Bytes 'x' characters. The temporary string lives
    // until the end of the full expression, so its data is still there when ASN1_OCTET_STRING_set
    // copies it. An unknown OID is registered with OBJ_create because PKCS7_add_attribute takes a
    // NID; on the second call OBJ_obj2nid finds the registered one.
    auto addAttribute = [](PKCS7_SIGNER_INFO* Si, const char* Oid, size_t Bytes) {
        ASN1_OCTET_STRING* blob = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(
            blob, reinterpret_cast<const unsigned char*>(std::string(Bytes, 'x').c_str()),
            int(Bytes));
        ASN1_OBJECT* oid = OBJ_txt2obj(Oid, 1);
        PKCS7_add_attribute(Si,
                            OBJ_obj2nid(oid) != NID_undef ? OBJ_obj2nid(oid)
                                                          : OBJ_create(Oid, nullptr, nullptr),
                            V_ASN1_OCTET_STRING, blob);
        ASN1_OBJECT_free(oid);
    };

    // What the signing tool itself can append without breaking the signature.
    for (const char* file : {"good.exe", "good-stamped.exe"}) {
        const std::string out = std::string("blob-") + file;
        ASSERT_TRUE(RunProgram({"osslsigncode", "add", "-addUnauthenticatedBlob", "-in",
                                At(file).string(), "-out", At(out).string()},
                               At(out + ".log")))
            << ReadFileBytes(At(out + ".log"));
    }
    rewrite("good.exe", "extra-cert.exe",
            [&](PKCS7* P7, PKCS7_SIGNER_INFO*) { PKCS7_add_certificate(P7, junk.get()); });
    // Sixteen copies push the signature past the size limit, which is expected as "signature too
    // large" instead of "unexpected unsigned data".
    rewrite("good.exe", "many-certs.exe", [&](PKCS7* P7, PKCS7_SIGNER_INFO*) {
        for (int i = 0; i < 16; ++i)
            PKCS7_add_certificate(P7, junk.get());
    });
    rewrite("good.exe", "extra-crl.exe", [&](PKCS7* P7, PKCS7_SIGNER_INFO*) {
        const TCrl crl = MakeCrl(junk.get(), junkKey.get(), {});
        PKCS7_add_crl(P7, crl.get());
    });
    rewrite("good.exe", "other-attribute.exe",
            [&](PKCS7*, PKCS7_SIGNER_INFO* Si) { addAttribute(Si, "1.3.6.1.4.1.99999.1", 64); });
    rewrite("good.exe", "huge-attribute.exe", [&](PKCS7*, PKCS7_SIGNER_INFO* Si) {
        addAttribute(Si, "1.3.6.1.4.1.99999.1", 200 * 1024);
    });
    // Duplicates the first unsigned attribute of the stamped image, which holds its only
    // timestamp.
    rewrite("good-stamped.exe", "two-stamps.exe", [&](PKCS7*, PKCS7_SIGNER_INFO* Si) {
        sk_X509_ATTRIBUTE_push(Si->unauth_attr,
                               X509_ATTRIBUTE_dup(X509at_get_attr(Si->unauth_attr, 0)));
    });
    // Bytes after the token, inside its attribute.
    rewrite("good-stamped.exe", "token-trailer.exe", [&](PKCS7*, PKCS7_SIGNER_INFO* Si) {
        ASN1_STRING* seq =
            X509_ATTRIBUTE_get0_type(X509at_get_attr(Si->unauth_attr, TimestampIndex(Si)), 0)
                ->value.sequence;
        std::string der(reinterpret_cast<const char*>(seq->data), size_t(seq->length));
        // Appends a DER octet string (tag 0x04, length 2, two letters) after the token inside the
        // same attribute value, so the token itself still parses and verifies.
        der += std::string("\x04\x02hi", 4);
        ASN1_STRING_set(seq, der.data(), int(der.size()));
    });
    // A certificate slipped into the timestamp token's own set.
    rewrite("good-stamped.exe", "token-extra-cert.exe", [&](PKCS7*, PKCS7_SIGNER_INFO* Si) {
        ASN1_STRING* seq =
            X509_ATTRIBUTE_get0_type(X509at_get_attr(Si->unauth_attr, TimestampIndex(Si)), 0)
                ->value.sequence;
        // Decodes the token, adds the junk certificate to its certificate set, and writes it back
        // into the same attribute. A signed-data certificate set lies outside what its signature
        // covers, so only the unsigned-data rule can refuse the result.
        const unsigned char* p = seq->data;
        TPkcs7 token(d2i_PKCS7(nullptr, &p, seq->length));
        ASSERT_TRUE(token);
        PKCS7_add_certificate(token.get(), junk.get());
        unsigned char* der = nullptr;
        const int len = i2d_PKCS7(token.get(), &der);
        ASN1_STRING_set(seq, der, len);
        OPENSSL_free(der);
    });

    // Unverified content gets this reason. Size refusals keep their own reason, as the last two
    // cases show.
    const char* const hidden = "unexpected unsigned data";
    const std::vector<TCase> cases{
        {"as signed", "good-stamped.exe", kPublisher, "ca.pem", true, ""},
        {"an unauthenticated blob", "blob-good.exe", kPublisher, "ca.pem", false, hidden},
        {"a blob beside the timestamp", "blob-good-stamped.exe", kPublisher, "ca.pem", false,
         hidden},
        {"a certificate outside the chain", "extra-cert.exe", kPublisher, "ca.pem", false, hidden},
        {"a CRL in the signature", "extra-crl.exe", kPublisher, "ca.pem", false, hidden},
        {"another unsigned attribute", "other-attribute.exe", kPublisher, "ca.pem", false, hidden},
        {"two timestamps", "two-stamps.exe", kPublisher, "ca.pem", false, hidden},
        {"bytes after the timestamp token", "token-trailer.exe", kPublisher, "ca.pem", false,
         hidden},
        {"a certificate outside the token's chain", "token-extra-cert.exe", kPublisher, "ca.pem",
         false, hidden},
        {"too many certificates", "many-certs.exe", kPublisher, "ca.pem", false,
         "signature too large"},
        {"a signature of 200 KiB", "huge-attribute.exe", kPublisher, "ca.pem", false,
         "signature too large"},
    };
    for (const auto& c : cases)
        ExpectBoth(c.File, Settings(c.Publisher, c.CaFile), c.Valid, c.Reason, c.Name);
}

// A file that passes is made read-only, and the hand-over starts it only while it is still the
// file that was checked.
TEST_F(AuthenticodeTest, TheFileStartedIsTheFileChecked) {
    const std::string good = ReadFileBytes(At("good.exe"));
    const fs::path target = At("handover.exe");
    // Sets the access and modification times to Mtime on the path itself, without following a
    // link.
    auto setTimes = [&](const fs::path& File, const struct timespec& Mtime) {
        const struct timespec times[2] = {Mtime, Mtime};
        ASSERT_EQ(utimensat(AT_FDCWD, File.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    // Reads the modification time with lstat, so a link's own time is reported and not its
    // target's.
    auto mtime = [](const fs::path& File) {
        struct stat st {};
        EXPECT_EQ(lstat(File.c_str(), &st), 0);
        return st.st_mtim;
    };
    struct TChange {
        std::string Name;
        std::function<void()> Apply;
        bool Valid;
    };
    // Each change runs after a fresh file passed the check and was sealed read-only. Valid is the
    // expected recheck result.
    const std::vector<TChange> changes{
        {"unchanged", [] {}, true},
        {"replaced by another file",
         [&] {
             // The replacement has the same bytes but is a new file. Its refusal shows that the
             // recheck compares the file's identity and state, not only its content.
             WriteFileBytes(At("other.exe"), good);
             fs::rename(At("other.exe"), target);
         },
         false},
        {"a byte appended",
         [&] {
             // Write permission is added only to append one byte and is removed again, so the mode
             // matches the sealed state and only the size and times differ.
             fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
             std::ofstream(target, std::ios::binary | std::ios::app) << 'x';
             fs::permissions(target, fs::perms::owner_write, fs::perm_options::remove);
         },
         false},
        // Same size, same modification time as checked: only the status-change time, which no
        // program can set, still tells. The coarse file clock ticks within milliseconds.
        {"rewritten in place, times put back",
         [&] {
             const struct timespec before = mtime(target);
             // The wait makes the status-change time move past the one recorded at the check, so
             // the comparison can tell the two apart.
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
             std::string bytes = good;
             bytes[kPeCodeOff] = char(0xcc);
             // Opening with in and out does not truncate, so the same number of bytes is
             // overwritten and the size stays the same.
             std::ofstream(target, std::ios::binary | std::ios::in | std::ios::out) << bytes;
             fs::permissions(target, fs::perms::owner_write, fs::perm_options::remove);
             setTimes(target, before);
         },
         false},
        {"made writable again",
         [&] { fs::permissions(target, fs::perms::owner_write, fs::perm_options::add); }, false},
        {"a link to a copy in its place",
         [&] {
             // The link points to an identical copy, yet the file at the path is no longer the
             // checked one.
             WriteFileBytes(At("copy.exe"), good);
             fs::remove(target);
             fs::create_symlink(At("copy.exe"), target);
         },
         false},
        {"removed", [&] { fs::remove(target); }, false},
    };
    for (const TChange& c : changes) {
        SCOPED_TRACE(c.Name);
        std::error_code ec;
        // Every change starts from a fresh copy with mode 0600. A pass must leave it at 0400 and
        // must record the checked state that RecheckInstaller compares against.
        fs::remove(target, ec);
        WriteFileBytes(target, good);
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
        const TTrustResult checked = VerifyInstaller(target, Settings());
        ASSERT_TRUE(checked.Valid) << checked.Reason;
        ASSERT_TRUE(checked.Checked.has_value());
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read);
        c.Apply();
        // Any difference from the checked state is expected with this single reason.
        ExpectResult(kelvo::RecheckInstaller(target.string(), checked), c.Valid,
                     "file changed since the check", c.Name);
    }

    // A refusal stays what it was, and a check of bytes in memory names no file to start.
    const TTrustResult refused = Check("evil.exe");
    ExpectResult(kelvo::RecheckInstaller(At("evil.exe").string(), refused), false, refused.Reason,
                 "refused");
    // A check of bytes in memory records no file, so the recheck of any path gives "file changed
    // since the check".
    TTrustResult inMemory = VerifyInstallerData(good, Settings());
    ASSERT_TRUE(inMemory.Valid);
    ExpectResult(kelvo::RecheckInstaller(At("good.exe").string(), inMemory), false,
                 "file changed since the check", "checked in memory");
    // A refused file keeps its mode; only a pass is sealed.
    WriteFileBytes(At("writable-evil.exe"), ReadFileBytes(At("evil.exe")));
    fs::permissions(At("writable-evil.exe"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(Check("writable-evil.exe").Valid);
    EXPECT_EQ(fs::status(At("writable-evil.exe")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A link or a pipe is never checked at all.
    fs::create_symlink(At("good.exe"), At("link.exe"));
    ExpectResult(Check("link.exe"), false, "cannot read file", "a link");
    ASSERT_EQ(mkfifo(At("pipe.exe").c_str(), 0600), 0);
    ExpectResult(Check("pipe.exe"), false, "cannot read file", "a pipe, without blocking");
}

// Trust comes from the anchors that the build compiles in or the setting names, never from the
// system's TLS roots, whatever OpenSSL's own variables say.
TEST_F(AuthenticodeTest, SettingsChooseAnchorsPublisherAndLists) {
    const fs::path file = At("good.exe");
    // Starts from default settings: the default publisher, no anchors file and no list file.
    TSettingsScope settings(kelvo::TKelvoSettings{});
    EXPECT_EQ(kelvo::ExpectedPublisher(), "C=DE, O=Orvanta");
    EXPECT_EQ(kelvo::CodeSignCaFile(), "");
    EXPECT_EQ(kelvo::CodeSignCrlFile(), "");
    const kelvo::TCodeSignSettings defaults = kelvo::CodeSignSettings();
    EXPECT_EQ(defaults.Publisher, "C=DE, O=Orvanta");
    EXPECT_EQ(defaults.AnchorsFile, "");
    EXPECT_EQ(defaults.CrlFile, "");

    // The test build compiles no anchors in: nothing is trusted, and the reason says why.
    const std::string noAnchors =
        kelvo::HasBuiltInAnchors() ? "untrusted certificate" : "no code-signing anchors";
    ExpectResult(VerifyInstaller(file), false, noAnchors, "no anchors");
    {
        // OpenSSL's variables that replace the TLS roots never reach code signing.
        TEnv certFile("SSL_CERT_FILE", At("ca.pem").string());
        TEnv certDir("SSL_CERT_DIR", Dir.string());
        ExpectResult(VerifyInstaller(file), false, noAnchors, "trusted by SSL_CERT_FILE only");
        // The checks after each braced block expect the earlier settings back, so an inner scope's
        // change applies only within its braces.
        TSettingsScope anchors;
        anchors.Change(
            [&](kelvo::TKelvoSettings& s) { s.CodeSignCaFile = At("other-ca.pem").string(); });
        ExpectResult(VerifyInstaller(file), false, "untrusted certificate",
                     "SSL_CERT_FILE beside other anchors");
    }
    settings.Change([&](kelvo::TKelvoSettings& s) { s.CodeSignCaFile = At("ca.pem").string(); });
    ExpectResult(VerifyInstaller(file), true, "", "anchors by setting, default publisher");
    // Makes a settings change that sets only the publisher, for the scoped cases below.
    const auto publisher = [](const char* Publisher) {
        return [Publisher](kelvo::TKelvoSettings& s) { s.Publisher = Publisher; };
    };
    {
        TSettingsScope other;
        other.Change(publisher("Someone Else"));
        // A bare setting, so the reason names the signer's organisation value without its key.
        ExpectResult(VerifyInstaller(file), false, "publisher is Orvanta", "other publisher");
    }
    {
        TSettingsScope malformed;
        malformed.Change(publisher("C=DE, O="));
        ExpectResult(VerifyInstaller(file), false, "malformed publisher setting", "malformed");
    }
    {
        TSettingsScope empty;
        empty.Change(publisher(""));
        // Through the settings store an empty publisher falls back to the default. Passing an
        // empty publisher directly in TCodeSignSettings is instead a malformed setting.
        ExpectResult(VerifyInstaller(file), true, "", "empty setting means the default");
    }
    {
        TSettingsScope crl;
        crl.Change(
            [&](kelvo::TKelvoSettings& s) { s.CodeSignCrlFile = At("crl-kc-late.pem").string(); });
        ExpectResult(VerifyInstaller(At("revocable.exe")), false, "certificate revoked",
                     "list by setting");
        // The form that takes the publisher and anchors reads the list's setting itself.
        ExpectResult(VerifyInstaller(At("revocable.exe"), "Orvanta", At("ca.pem")), false,
                     "certificate revoked", "list by setting, earlier form");
    }
    // The list scope has ended, so no list is configured and the revocable image passes.
    ExpectResult(VerifyInstaller(At("revocable.exe")), true, "", "no list");
}

// The installer that the local registration service serves passes with the root made alongside,
// and the script's list revokes it on request.
TEST_F(AuthenticodeTest, TestInstallerScriptMakesATrustedInstaller) {
    // Found through SourceRoot, so the test works wherever the build folder is.
    const fs::path script = SourceRoot() / "scripts" / "make-test-installer.sh";
    ASSERT_TRUE(fs::exists(script)) << script;
    struct TRun {
        const char* Option;
        const char* Out;
        bool Revoked;
    };
    // Three runs: no option, --crl (a list that revokes nothing), and --revoke (a list that
    // revokes the installer). Each run writes into its own folder.
    for (const TRun& run : {TRun{"", "served", false}, TRun{"--crl", "served-crl", false},
                            TRun{"--revoke", "served-revoked", true}}) {
        SCOPED_TRACE(run.Out);
        const fs::path out = At(run.Out);
        std::vector<std::string> args{"bash", script.string()};
        // An empty option adds no argument.
        if (*run.Option)
            args.push_back(run.Option);
        args.push_back(out.string());
        ASSERT_TRUE(RunProgram(args, At("script.log"))) << ReadFileBytes(At("script.log"));
        const fs::path exe = out / "nomvariqVV.exe";
        const std::string ca = (out / "codesign-ca.pem").string();
        // Without an option no list is checked, so the second check below passes in the plain run
        // as well.
        const std::string crl = *run.Option ? (out / "codesign-crl.pem").string() : "";
        EXPECT_GE(fs::file_size(exe), 2201u);
        EXPECT_EQ(ReadFileBytes(exe).substr(0, 2), "MZ");
        ExpectResult(VerifyInstaller(exe, kelvo::TCodeSignSettings{kPublisher, ca, ""}), true, "",
                     "served installer");
        ExpectResult(VerifyInstaller(exe, kelvo::TCodeSignSettings{kPublisher, ca, crl}),
                     !run.Revoked, "certificate revoked", "served installer with its list");
        // The fixture's test root is a different root from the script's, so its own installer is
        // untrusted there.
        ExpectResult(VerifyInstaller(exe, Settings()), false, "untrusted certificate",
                     "served installer, other root");
    }
    // Run again into the same folder, over an installer that a check made read-only.
    ASSERT_TRUE(RunProgram({"bash", script.string(), At("served").string()}, At("script.log")))
        << ReadFileBytes(At("script.log"));
}

// The anchors that a build compiles in are the ones the check uses when no setting names any.
TEST_F(AuthenticodeTest, ABuildWithoutAnchorsTrustsNothing) {
    // With compiled-in anchors, leaving the anchors file empty uses them, and they do not know the
    // test root.
    if (kelvo::HasBuiltInAnchors()) {
        ExpectResult(VerifyInstaller(At("good.exe"), Settings(kPublisher, "")), false,
                     "untrusted certificate", "the build's anchors know no test root");
        return;
    }
    // Without compiled-in anchors, even the unsigned and evil images give "no code-signing
    // anchors", with or without a list, so the anchors are judged before the file's signature.
    for (const char* file : {"good.exe", "good-stamped.exe", "unsigned.exe", "evil.exe"}) {
        ExpectBoth(file, Settings(kPublisher, ""), false, "no code-signing anchors", file);
        ExpectBoth(file, Settings(kPublisher, "", "crl-empty.pem"), false,
                   "no code-signing anchors", std::string(file) + ", with a list");
    }
}

} // namespace
