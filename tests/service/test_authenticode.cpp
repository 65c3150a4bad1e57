// The installer signature check against real signed files: certificates and keys are made here
// with OpenSSL, the PE image is built byte by byte, and osslsigncode signs and timestamps it (an
// independent signer, so a wrong digest rule in the verifier cannot hide behind a matching one in
// the test).

#include "CodeSigning.h"
#include "KelvoAuthenticode.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kelvo::TTrustResult;
using kelvo::VerifyInstaller;
using kelvo::VerifyInstallerData;
using namespace kelvo::test;

constexpr long kDay = 86400;

using TPkcs7 = std::unique_ptr<PKCS7, TFreeWith<PKCS7, PKCS7_free>>;

// The signature's PKCS#7 blob and where the certificate table starts.
struct TSignature {
    size_t TableOff = 0;
    TPkcs7 P7;
};

TSignature ReadSignature(const std::string& File) {
    TSignature sig;
    sig.TableOff = GetLe32(File, kPeCertDirOff);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(File.data()) + sig.TableOff + 8;
    sig.P7.reset(d2i_PKCS7(nullptr, &p, long(File.size() - sig.TableOff - 8)));
    return sig;
}

// The file with its signature replaced by P7, re-encoded into a fresh certificate table that ends
// with Trailer, or with zeros up to a multiple of 8 bytes when Trailer is empty.
std::string WithSignature(const std::string& File, size_t TableOff, PKCS7* P7,
                          const std::string& Trailer = "") {
    unsigned char* der = nullptr;
    const int len = i2d_PKCS7(P7, &der);
    std::string table(8, '\0');
    table.append(reinterpret_cast<const char*>(der), size_t(len));
    OPENSSL_free(der);
    if (Trailer.empty())
        table.resize((table.size() + 7) & ~size_t(7), '\0');
    else
        table += Trailer;
    PutLe(table, 0, table.size(), 4);
    PutLe(table, 4, 0x0200, 2);
    PutLe(table, 6, 0x0002, 2);
    std::string out = File.substr(0, TableOff) + table;
    PutLe(out, kPeCertDirOff + 4, table.size(), 4);
    return out;
}

PKCS7_SIGNER_INFO* Signer(PKCS7* P7) {
    return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(P7), 0);
}

const char* const kMsTimestampOid = "1.3.6.1.4.1.311.3.3.1";

// Index of the signer's RFC 3161 timestamp attribute as osslsigncode attaches it, or -1.
int TimestampIndex(PKCS7_SIGNER_INFO* Si) {
    ASN1_OBJECT* oid = OBJ_txt2obj(kMsTimestampOid, 1);
    const int idx = X509at_get_attr_by_OBJ(Si->unauth_attr, oid, -1);
    ASN1_OBJECT_free(oid);
    return idx;
}

struct TCase {
    std::string Name;
    std::string File;      // name in the fixture folder
    std::string Publisher; // expected publisher
    std::string CaFile;    // name in the fixture folder
    bool Valid;
    std::string Reason;
};

class AuthenticodeTest : public ::testing::Test {
  protected:
    static fs::path Dir;
    static std::string Unsigned;

    static fs::path At(const std::string& Name) { return Dir / Name; }

    void SetUp() override {
        // Made once for all tests, but inside a test: a failure there then fails the tests
        // instead of turning them into skipped ones.
        static const bool made = [] {
            MakeFiles();
            return !::testing::Test::HasFailure();
        }();
        ASSERT_TRUE(made) << "the signed test files could not be made";
    }

    static void MakeFiles() {
        char tmpl[] = "/tmp/bravuno-authenticode-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = tmpl;
        Unsigned = MakePe();
        WriteFileBytes(At("unsigned.exe"), Unsigned);

        const TCertSpec caSpec{{{"O", "Orvanta Test"}, {"CN", "Test Root"}},
                               true,
                               "critical,keyCertSign,cRLSign",
                               "",
                               -3650,
                               3650};
        TKey caKey = NewKey(), otherKey = NewKey(), midKey = NewKey(), leafKey = NewKey(),
             tsaKey = NewKey();
        TCert ca = MakeCert(caSpec, caKey.get(), nullptr, nullptr);
        TCertSpec otherSpec = caSpec;
        otherSpec.Subject = {{"O", "Someone Else"}, {"CN", "Other Root"}};
        TCert other = MakeCert(otherSpec, otherKey.get(), nullptr, nullptr);
        TCertSpec midSpec = caSpec;
        midSpec.Subject = {{"O", "Orvanta Test"}, {"CN", "Code Signing Intermediate"}};
        TCert mid = MakeCert(midSpec, midKey.get(), ca.get(), caKey.get());
        midSpec.Subject = {{"O", "Orvanta Test"}, {"CN", "TLS Only Intermediate"}};
        midSpec.ExtKeyUsage = "serverAuth";
        TCert tlsMid = MakeCert(midSpec, midKey.get(), ca.get(), caKey.get());
        WritePem(At("ca.pem"), {ca.get()});
        WritePem(At("other-ca.pem"), {other.get()});
        WriteKey(At("leaf.key"), leafKey.get());
        WriteKey(At("tsa.key"), tsaKey.get());

        const TCertSpec leaf =
            CodeSigningLeaf({{"C", "DE"}, {"O", "Orvanta"}, {"CN", "Orvanta Code Signing"}});
        auto leafCert = [&](const std::string& Name, TCertSpec Spec, X509* Issuer,
                            EVP_PKEY* IssuerKey, X509* Chain = nullptr) {
            TCert c = MakeCert(Spec, leafKey.get(), Issuer, IssuerKey);
            std::vector<X509*> certs{c.get()};
            if (Chain)
                certs.push_back(Chain);
            WritePem(At(Name + ".pem"), certs);
        };
        leafCert("good", leaf, ca.get(), caKey.get());
        leafCert("foreign", leaf, other.get(), otherKey.get());
        TCertSpec spec = leaf;
        spec.Subject = {{"O", "Evil Software Ltd"}, {"CN", "Orvanta"}};
        leafCert("evil", spec, ca.get(), caKey.get());
        spec.Subject = {{"CN", "Orvanta"}};
        leafCert("cn-only", spec, ca.get(), caKey.get());
        spec.Subject = {{"O", "Orvanta"}, {"O", "Evil Software Ltd"}};
        leafCert("two-orgs", spec, ca.get(), caKey.get());
        spec = leaf;
        spec.ExtKeyUsage = "serverAuth,clientAuth";
        leafCert("tls-eku", spec, ca.get(), caKey.get());
        spec.ExtKeyUsage = "";
        leafCert("no-eku", spec, ca.get(), caKey.get());
        spec = leaf;
        spec.KeyUsage = "critical,keyEncipherment";
        leafCert("no-sign-usage", spec, ca.get(), caKey.get());
        spec = leaf;
        spec.FromDays = -400;
        spec.ToDays = -30;
        leafCert("expired", spec, ca.get(), caKey.get());
        spec = leaf;
        spec.FromDays = 10;
        spec.ToDays = 400;
        leafCert("future", spec, ca.get(), caKey.get());
        leafCert("via-mid", leaf, mid.get(), midKey.get(), mid.get());
        leafCert("via-tls-mid", leaf, tlsMid.get(), midKey.get(), tlsMid.get());

        // Timestamping authorities: one from the test root, one whose certificate has expired
        // since it stamped, one from another root.
        TCertSpec tsaSpec{{{"O", "Orvanta Test"}, {"CN", "Test TSA"}},
                          false,
                          "critical,digitalSignature",
                          "critical,timeStamping",
                          -1000,
                          1000};
        TCert tsa = MakeCert(tsaSpec, tsaKey.get(), ca.get(), caKey.get());
        WritePem(At("tsa.pem"), {tsa.get(), ca.get()});
        tsaSpec.ToDays = -5;
        TCert oldTsa = MakeCert(tsaSpec, tsaKey.get(), ca.get(), caKey.get());
        WritePem(At("old-tsa.pem"), {oldTsa.get(), ca.get()});
        tsaSpec.ToDays = 1000;
        TCert otherTsa = MakeCert(tsaSpec, tsaKey.get(), other.get(), otherKey.get());
        WritePem(At("other-tsa.pem"), {otherTsa.get(), other.get()});

        const long now = long(std::time(nullptr));
        const std::string whileValid = std::to_string(now - 100 * kDay);
        const std::string afterExpiry = std::to_string(now - 10 * kDay);
        Sign("good", "sha256", "good.exe");
        Sign("good", "sha512", "good-sha512.exe");
        Sign("good", "sha1", "good-sha1.exe");
        Sign("foreign", "sha256", "foreign.exe");
        Sign("evil", "sha256", "evil.exe");
        Sign("cn-only", "sha256", "cn-only.exe");
        Sign("two-orgs", "sha256", "two-orgs.exe");
        Sign("tls-eku", "sha256", "tls-eku.exe");
        Sign("no-eku", "sha256", "no-eku.exe");
        Sign("no-sign-usage", "sha256", "no-sign-usage.exe");
        Sign("expired", "sha256", "expired.exe", {"-time", std::to_string(now - 90 * kDay)});
        Sign("future", "sha256", "future.exe");
        Sign("via-mid", "sha256", "via-mid.exe");
        Sign("via-tls-mid", "sha256", "via-tls-mid.exe");
        auto stamp = [&](const std::string& Tsa, const std::string& Time) {
            return std::vector<std::string>{"-time",    Time,          "-TSA-certs", At(Tsa),
                                            "-TSA-key", At("tsa.key"), "-TSA-time",  Time};
        };
        Sign("expired", "sha256", "expired-stamped.exe", stamp("tsa.pem", whileValid));
        Sign("expired", "sha256", "expired-stamped-late.exe", stamp("tsa.pem", afterExpiry));
        Sign("expired", "sha256", "expired-stamped-old-tsa.exe", stamp("old-tsa.pem", whileValid));
        Sign("expired", "sha256", "expired-stamped-other-tsa.exe",
             stamp("other-tsa.pem", whileValid));
        Sign("good", "sha256", "good-stamped.exe", stamp("tsa.pem", std::to_string(now - 60)));
    }

    static void TearDownTestSuite() {
        std::error_code ec;
        if (!Dir.empty())
            fs::remove_all(Dir, ec);
    }

    // Signs the unsigned image with the certificate file Cert (and the leaf key) into Out.
    static void Sign(const std::string& Cert, const std::string& Hash, const std::string& Out,
                     const std::vector<std::string>& Extra = {}) {
        SignPe(At(Cert + ".pem"), At("leaf.key"), Hash, At("unsigned.exe"), At(Out), Extra);
    }

    static TTrustResult Check(const std::string& File, const std::string& Publisher = "Orvanta",
                              const std::string& CaFile = "ca.pem") {
        return VerifyInstaller(At(File), Publisher, At(CaFile));
    }
};

fs::path AuthenticodeTest::Dir;
std::string AuthenticodeTest::Unsigned;

void ExpectResult(const TTrustResult& Got, bool Valid, const std::string& Reason,
                  const std::string& Name) {
    EXPECT_EQ(Got.Valid, Valid) << Name << ": " << Got.Reason;
    EXPECT_EQ(Got.Reason, Valid ? "" : Reason) << Name;
}

TEST_F(AuthenticodeTest, SignedFilesAreJudgedByChainPurposeTimeAndPublisher) {
    const std::vector<TCase> cases{
        {"signed by the trusted root with SHA-256", "good.exe", "Orvanta", "ca.pem", true, ""},
        {"signed with SHA-512", "good-sha512.exe", "Orvanta", "ca.pem", true, ""},
        {"signed with SHA-1", "good-sha1.exe", "Orvanta", "ca.pem", false, "unsupported digest"},
        {"timestamped while valid", "good-stamped.exe", "Orvanta", "ca.pem", true, ""},
        {"chain through an intermediate", "via-mid.exe", "Orvanta", "ca.pem", true, ""},
        {"intermediate limited to TLS", "via-tls-mid.exe", "Orvanta", "ca.pem", false,
         "untrusted certificate"},
        {"unsigned", "unsigned.exe", "Orvanta", "ca.pem", false, "not signed"},
        {"certificate of another root", "foreign.exe", "Orvanta", "ca.pem", false,
         "untrusted certificate"},
        {"trusted by the other root only", "good.exe", "Orvanta", "other-ca.pem", false,
         "untrusted certificate"},
        {"no root file", "good.exe", "Orvanta", "missing.pem", false, "untrusted certificate"},
        {"other publisher", "evil.exe", "Orvanta", "ca.pem", false,
         "publisher is Evil Software Ltd"},
        {"publisher compared exactly", "good.exe", "orvanta", "ca.pem", false,
         "publisher is Orvanta"},
        {"common name when no organisation", "cn-only.exe", "Orvanta", "ca.pem", true, ""},
        {"two organisations", "two-orgs.exe", "Orvanta", "ca.pem", false,
         "publisher is Orvanta, Evil Software Ltd"},
        {"TLS usages only", "tls-eku.exe", "Orvanta", "ca.pem", false, "untrusted certificate"},
        {"no extended key usage", "no-eku.exe", "Orvanta", "ca.pem", false,
         "untrusted certificate"},
        {"key may not sign", "no-sign-usage.exe", "Orvanta", "ca.pem", false,
         "untrusted certificate"},
        {"not valid yet", "future.exe", "Orvanta", "ca.pem", false, "untrusted certificate"},
        {"expired, no timestamp", "expired.exe", "Orvanta", "ca.pem", false,
         "untrusted certificate"},
        {"expired, timestamped while valid", "expired-stamped.exe", "Orvanta", "ca.pem", true, ""},
        {"expired, timestamped after expiry", "expired-stamped-late.exe", "Orvanta", "ca.pem",
         false, "untrusted certificate"},
        {"expired, timestamp authority expired since", "expired-stamped-old-tsa.exe", "Orvanta",
         "ca.pem", true, ""},
        {"expired, timestamp authority of another root", "expired-stamped-other-tsa.exe", "Orvanta",
         "ca.pem", false, "untrusted certificate"},
        {"missing file", "no-such.exe", "Orvanta", "ca.pem", false, "cannot read file"},
    };
    for (const auto& c : cases) {
        ExpectResult(Check(c.File, c.Publisher, c.CaFile), c.Valid, c.Reason, c.Name);
        if (fs::exists(At(c.File)))
            ExpectResult(VerifyInstallerData(ReadFileBytes(At(c.File)), c.Publisher, At(c.CaFile)),
                         c.Valid, c.Reason, c.Name + " (in memory)");
    }
}

// Every byte outside the checksum, the certificate-table entry and the table counts.
TEST_F(AuthenticodeTest, ChangedBytesBreakTheSignature) {
    const std::string good = ReadFileBytes(At("good.exe"));
    const TSignature sig = ReadSignature(good);
    ASSERT_TRUE(sig.P7);
    const ASN1_OCTET_STRING* value = Signer(sig.P7.get())->enc_digest;
    const std::string signatureValue(reinterpret_cast<const char*>(value->data),
                                     size_t(value->length));
    const size_t valueOff = good.find(signatureValue);
    ASSERT_NE(valueOff, std::string::npos);
    const std::string pkcs7Digest = "Nomvariq"; // inside the signed attributes
    const size_t signedAttrOff = good.find(pkcs7Digest, sig.TableOff);
    ASSERT_NE(signedAttrOff, std::string::npos);

    struct TFlip {
        std::string Name;
        size_t Offset;
        bool Valid;
        std::string Reason;
    };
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
        bytes[f.Offset] = char(bytes[f.Offset] ^ 0x01);
        WriteFileBytes(At("flipped.exe"), bytes);
        ExpectResult(Check("flipped.exe"), f.Valid, f.Reason, f.Name);
    }
}

TEST_F(AuthenticodeTest, BrokenFilesAreMalformedAndNeverCrash) {
    const std::string good = ReadFileBytes(At("good.exe"));
    const size_t tableOff = GetLe32(good, kPeCertDirOff);
    const size_t tableSize = GetLe32(good, kPeCertDirOff + 4);
    ASSERT_EQ(tableOff + tableSize, good.size());

    auto patched = [&](size_t Off, uint64_t Value) {
        std::string b = good;
        PutLe(b, Off, Value, 4);
        return b;
    };
    std::mt19937 rng(7);
    std::string garbage(4096, '\0');
    for (auto& ch : garbage)
        ch = char(rng());
    std::string mzGarbage = garbage;
    mzGarbage.replace(0, 2, "MZ");
    std::string html = "<!DOCTYPE html><html><body>Not found</body></html>";
    html.resize(3000, ' ');
    std::string noPe = good;
    noPe[0x80] = 'X';
    std::string pe64Magic = good;
    PutLe(pe64Magic, kPeOptOff, 0x107, 2);
    std::string farHeader = good;
    PutLe(farHeader, 0x3c, 0xfffffff0u, 4);
    std::string manySections = good;
    PutLe(manySections, 0x86, 0xffff, 2);
    std::string bigOptional = good;
    PutLe(bigOptional, 0x94, 0xffff, 2);
    std::string fewDirectories = good;
    PutLe(fewDirectories, kPeOptOff + 92, 4, 4);
    std::string badRevision = good;
    PutLe(badRevision, tableOff + 4, 0x0100, 2);
    std::string badType = good;
    PutLe(badType, tableOff + 6, 0x0001, 2);
    std::string longEntry = good;
    PutLe(longEntry, tableOff, tableSize + 8, 4);
    std::string shortEntry = good;
    PutLe(shortEntry, tableOff, 100, 4);
    std::string garbageSignature = good;
    garbageSignature.replace(tableOff + 8, 64, garbage.substr(0, 64));
    const TSignature sig = ReadSignature(good);
    ASSERT_TRUE(sig.P7);
    const std::string hiddenInPadding =
        WithSignature(good, tableOff, sig.P7.get(), std::string("\0\0\0A", 4));
    const std::string longPadding =
        WithSignature(good, tableOff, sig.P7.get(), std::string(8, '\0'));
    // The same signature with short zero padding of another length still passes.
    ExpectResult(
        VerifyInstallerData(WithSignature(good, tableOff, sig.P7.get(), std::string(3, '\0')),
                            "Orvanta", At("ca.pem")),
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
    for (const auto& b : broken) {
        WriteFileBytes(At("broken.exe"), b.Bytes);
        ExpectResult(Check("broken.exe"), false, b.Reason, b.Name);
        ExpectResult(VerifyInstallerData(b.Bytes, "Orvanta", At("ca.pem")), false, b.Reason,
                     b.Name + " (in memory)");
    }

    // Every prefix of the file, as a download that stopped early leaves it.
    for (size_t len = 0; len < good.size(); ++len) {
        const TTrustResult r = VerifyInstallerData(good.substr(0, len), "Orvanta", At("ca.pem"));
        ASSERT_FALSE(r.Valid) << len;
        ASSERT_EQ(r.Reason, "malformed file") << len;
    }
}

// The timestamp must belong to this signature and come from a trusted authority; it is accepted
// under either attribute that carries RFC 3161 tokens.
TEST_F(AuthenticodeTest, TimestampMustStampThisSignature) {
    const std::string stamped = ReadFileBytes(At("expired-stamped.exe"));
    const std::string plain = ReadFileBytes(At("expired.exe"));
    TSignature stampedSig = ReadSignature(stamped);
    ASSERT_TRUE(stampedSig.P7);
    PKCS7_SIGNER_INFO* stampedSi = Signer(stampedSig.P7.get());
    const int idx = TimestampIndex(stampedSi);
    ASSERT_GE(idx, 0);
    X509_ATTRIBUTE* token = X509at_get_attr(stampedSi->unauth_attr, idx);

    // The same token under the standard CMS attribute.
    {
        TSignature sig = ReadSignature(stamped);
        PKCS7_SIGNER_INFO* si = Signer(sig.P7.get());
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
        if (!si->unauth_attr)
            si->unauth_attr = sk_X509_ATTRIBUTE_new_null();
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
        seq->data[seq->length - 10] ^= 0x01;
        WriteFileBytes(At("damaged-stamp.exe"), WithSignature(stamped, sig.TableOff, sig.P7.get()));
    }
    ExpectResult(Check("expired-stamped.exe"), true, "", "as signed");
    ExpectResult(Check("cms-stamped.exe"), true, "", "standard attribute");
    ExpectResult(Check("borrowed-stamp.exe"), false, "untrusted certificate", "borrowed token");
    ExpectResult(Check("damaged-stamp.exe"), false, "untrusted certificate", "damaged token");
}

TEST_F(AuthenticodeTest, SettingsChooseRootsAndPublisher) {
    const fs::path file = At("good.exe");
    unsetenv("BRAVUNO_PUBLISHER");
    unsetenv("BRAVUNO_CODESIGN_CA_FILE");
    EXPECT_EQ(kelvo::ExpectedPublisher(), "Orvanta");
    EXPECT_EQ(kelvo::CodeSignCaFile(), "");
    // The system's roots never trust the throw-away test root.
    ExpectResult(VerifyInstaller(file), false, "untrusted certificate", "system roots");

    setenv("BRAVUNO_CODESIGN_CA_FILE", At("ca.pem").c_str(), 1);
    ExpectResult(VerifyInstaller(file), true, "", "test root");
    setenv("BRAVUNO_PUBLISHER", "Someone Else", 1);
    ExpectResult(VerifyInstaller(file), false, "publisher is Orvanta", "other publisher");
    setenv("BRAVUNO_PUBLISHER", "", 1);
    ExpectResult(VerifyInstaller(file), true, "", "empty setting means the default");
    setenv("BRAVUNO_CODESIGN_CA_FILE", At("other-ca.pem").c_str(), 1);
    ExpectResult(VerifyInstaller(file), false, "untrusted certificate", "other root");
    unsetenv("BRAVUNO_PUBLISHER");
    unsetenv("BRAVUNO_CODESIGN_CA_FILE");
}

// The installer that the local registration service serves passes with the root made alongside.
TEST_F(AuthenticodeTest, TestInstallerScriptMakesATrustedInstaller) {
    // CMake compiles with absolute source paths, so the script is found from this file.
    const fs::path script = fs::path(__FILE__).parent_path().parent_path().parent_path() /
                            "scripts" / "make-test-installer.sh";
    ASSERT_TRUE(fs::exists(script)) << script;
    const fs::path out = At("served");
    ASSERT_TRUE(RunProgram({"bash", script.string(), out.string()}, At("script.log")))
        << ReadFileBytes(At("script.log"));
    const fs::path exe = out / "nomvariqVV.exe";
    const fs::path ca = out / "codesign-ca.pem";
    EXPECT_GE(fs::file_size(exe), 2201u);
    EXPECT_EQ(ReadFileBytes(exe).substr(0, 2), "MZ");
    ExpectResult(VerifyInstaller(exe, "Orvanta", ca), true, "", "served installer");
    ExpectResult(VerifyInstaller(exe, "Orvanta", At("ca.pem")), false, "untrusted certificate",
                 "served installer, other root");
}

} // namespace
