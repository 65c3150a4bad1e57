// The installer signature check against real signed files: certificates and keys are made here
// with OpenSSL, the PE image is built byte by byte, and osslsigncode signs and timestamps it (an
// independent signer, so a wrong digest rule in the verifier cannot hide behind a matching one in
// the test).

#include "KelvoAuthenticode.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelvo::TTrustResult;
using kelvo::VerifyInstaller;
using kelvo::VerifyInstallerData;

constexpr long kDay = 86400;

template <typename T, void (*Free)(T*)> struct TFree {
    void operator()(T* p) const { Free(p); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TCert = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TPkcs7 = std::unique_ptr<PKCS7, TFree<PKCS7, PKCS7_free>>;

std::string ReadFile(const fs::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& Path, const std::string& Bytes) {
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out.write(Bytes.data(), std::streamsize(Bytes.size()));
    ASSERT_TRUE(out.good()) << Path;
}

uint32_t GetLe32(const std::string& B, size_t Off) {
    return uint32_t(uint8_t(B[Off])) | uint32_t(uint8_t(B[Off + 1])) << 8 |
           uint32_t(uint8_t(B[Off + 2])) << 16 | uint32_t(uint8_t(B[Off + 3])) << 24;
}

void PutLe(std::string& B, size_t Off, uint64_t Value, int Bytes) {
    for (int i = 0; i < Bytes; ++i)
        B[Off + size_t(i)] = char((Value >> (8 * i)) & 0xff);
}

// Layout of the image that MakePe builds.
constexpr size_t kOptOff = 0x98;
constexpr size_t kChecksumOff = kOptOff + 64;
constexpr size_t kCertDirOff = kOptOff + 96 + 4 * 8;
constexpr size_t kCodeOff = 0x200;
constexpr size_t kImageSize = 0xa00;

// A PE32 program for x86 that returns 0: DOS header, PE and optional header with 16 data
// directories, one .text section.
std::string MakePe() {
    std::string b(kImageSize, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    PutLe(b, 0x3c, 0x80, 4);
    b.replace(0x80, 4, std::string("PE\0\0", 4));
    PutLe(b, 0x84, 0x014c, 2); // i386
    PutLe(b, 0x86, 1, 2);      // one section
    PutLe(b, 0x94, 224, 2);    // optional header size
    PutLe(b, 0x96, 0x0103, 2); // executable, 32-bit, no relocations
    const size_t o = kOptOff;
    PutLe(b, o + 0, 0x10b, 2);     // PE32
    PutLe(b, o + 4, 0x800, 4);     // size of code
    PutLe(b, o + 16, 0x1000, 4);   // entry point
    PutLe(b, o + 20, 0x1000, 4);   // base of code
    PutLe(b, o + 24, 0x1000, 4);   // base of data
    PutLe(b, o + 28, 0x400000, 4); // image base
    PutLe(b, o + 32, 0x1000, 4);   // section alignment
    PutLe(b, o + 36, 0x200, 4);    // file alignment
    PutLe(b, o + 40, 5, 2);        // OS version 5.1
    PutLe(b, o + 42, 1, 2);
    PutLe(b, o + 48, 5, 2); // subsystem version 5.1
    PutLe(b, o + 50, 1, 2);
    PutLe(b, o + 56, 0x2000, 4); // size of image
    PutLe(b, o + 60, 0x200, 4);  // size of headers
    PutLe(b, o + 68, 2, 2);      // GUI
    PutLe(b, o + 70, 0x0100, 2); // NX compatible
    PutLe(b, o + 72, 0x100000, 4);
    PutLe(b, o + 76, 0x1000, 4);
    PutLe(b, o + 80, 0x100000, 4);
    PutLe(b, o + 84, 0x1000, 4);
    PutLe(b, o + 92, 16, 4); // data directories
    const size_t s = o + 224;
    b.replace(s, 5, ".text");
    PutLe(b, s + 8, 0x10, 4);
    PutLe(b, s + 12, 0x1000, 4);
    PutLe(b, s + 16, 0x800, 4);
    PutLe(b, s + 20, kCodeOff, 4);
    PutLe(b, s + 36, 0x60000020, 4);
    b.replace(kCodeOff, 3, "\x31\xc0\xc3"); // xor eax, eax; ret
    b.replace(kCodeOff + 3, 23, "Nomvariq test installer");
    return b;
}

// Runs a program (no shell) with its output in Log; true when it exits with 0.
bool RunProgram(const std::vector<std::string>& Args, const fs::path& Log) {
    std::vector<char*> argv;
    for (const auto& a : Args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TKey NewKey() {
    return TKey(EVP_RSA_gen(2048));
}

struct TCertSpec {
    std::vector<std::pair<std::string, std::string>> Subject; // e.g. {"O", "Orvanta"}
    bool Ca = false;
    std::string KeyUsage;    // empty: no extension
    std::string ExtKeyUsage; // empty: no extension
    long FromDays = -1;      // validity, in days relative to now
    long ToDays = 365;
};

void AddExt(X509* Cert, X509V3_CTX* Ctx, int Nid, const std::string& Value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, Ctx, Nid, Value.c_str());
    ASSERT_NE(ext, nullptr) << Value;
    X509_add_ext(Cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Issued by Issuer with IssuerKey; self-signed when Issuer is null.
TCert MakeCert(const TCertSpec& Spec, EVP_PKEY* Key, X509* Issuer, EVP_PKEY* IssuerKey) {
    static long serial = 1000;
    TCert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : Spec.Subject)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
    X509_set_issuer_name(cert.get(), Issuer ? X509_get_subject_name(Issuer) : name);
    X509_time_adj_ex(X509_getm_notBefore(cert.get()), int(Spec.FromDays), 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), int(Spec.ToDays), 0, nullptr);
    X509_set_pubkey(cert.get(), Key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, Issuer ? Issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    AddExt(cert.get(), &ctx, NID_basic_constraints, Spec.Ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (!Spec.KeyUsage.empty())
        AddExt(cert.get(), &ctx, NID_key_usage, Spec.KeyUsage);
    if (!Spec.ExtKeyUsage.empty())
        AddExt(cert.get(), &ctx, NID_ext_key_usage, Spec.ExtKeyUsage);
    AddExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    X509_sign(cert.get(), IssuerKey ? IssuerKey : Key, EVP_sha256());
    return cert;
}

void WritePem(const fs::path& Path, const std::vector<X509*>& Certs) {
    FILE* f = std::fopen(Path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (X509* c : Certs)
        PEM_write_X509(f, c);
    std::fclose(f);
}

void WriteKey(const fs::path& Path, EVP_PKEY* Key) {
    FILE* f = std::fopen(Path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, Key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

// The signature's PKCS#7 blob and where the certificate table starts.
struct TSignature {
    size_t TableOff = 0;
    TPkcs7 P7;
};

TSignature ReadSignature(const std::string& File) {
    TSignature sig;
    sig.TableOff = GetLe32(File, kCertDirOff);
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
    PutLe(out, kCertDirOff + 4, table.size(), 4);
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

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/bravuno-authenticode-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = tmpl;
        Unsigned = MakePe();
        WriteFile(At("unsigned.exe"), Unsigned);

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

        const TCertSpec leaf{{{"C", "DE"}, {"O", "Orvanta"}, {"CN", "Orvanta Code Signing"}},
                             false,
                             "critical,digitalSignature",
                             "codeSigning",
                             -30,
                             365};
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
        fs::remove_all(Dir, ec);
    }

    // Signs the unsigned image with the certificate file Cert (and the leaf key) into Out.
    static void Sign(const std::string& Cert, const std::string& Hash, const std::string& Out,
                     const std::vector<std::string>& Extra = {}) {
        std::vector<std::string> args{"osslsigncode", "sign",         "-certs", At(Cert + ".pem"),
                                      "-key",         At("leaf.key"), "-h",     Hash,
                                      "-n",           "Nomvariq"};
        args.insert(args.end(), Extra.begin(), Extra.end());
        args.insert(args.end(), {"-in", At("unsigned.exe"), "-out", At(Out)});
        const fs::path log = At(Out + ".log");
        ASSERT_TRUE(RunProgram(args, log)) << Out << ": " << ReadFile(log);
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
            ExpectResult(VerifyInstallerData(ReadFile(At(c.File)), c.Publisher, At(c.CaFile)),
                         c.Valid, c.Reason, c.Name + " (in memory)");
    }
}

// Every byte outside the checksum, the certificate-table entry and the table counts.
TEST_F(AuthenticodeTest, ChangedBytesBreakTheSignature) {
    const std::string good = ReadFile(At("good.exe"));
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
        {"code byte", kCodeOff + 1, false, "digest mismatch"},
        {"DOS header byte", 0x10, false, "digest mismatch"},
        {"section table byte", kOptOff + 224 + 8, false, "digest mismatch"},
        {"last byte before the table", sig.TableOff - 1, false, "digest mismatch"},
        {"signature value byte", valueOff + signatureValue.size() / 2, false, "digest mismatch"},
        {"signed attribute byte", signedAttrOff, false, "digest mismatch"},
        {"checksum byte", kChecksumOff, true, ""},
    };
    for (const auto& f : flips) {
        std::string bytes = good;
        bytes[f.Offset] = char(bytes[f.Offset] ^ 0x01);
        WriteFile(At("flipped.exe"), bytes);
        ExpectResult(Check("flipped.exe"), f.Valid, f.Reason, f.Name);
    }
}

TEST_F(AuthenticodeTest, BrokenFilesAreMalformedAndNeverCrash) {
    const std::string good = ReadFile(At("good.exe"));
    const size_t tableOff = GetLe32(good, kCertDirOff);
    const size_t tableSize = GetLe32(good, kCertDirOff + 4);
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
    PutLe(pe64Magic, kOptOff, 0x107, 2);
    std::string farHeader = good;
    PutLe(farHeader, 0x3c, 0xfffffff0u, 4);
    std::string manySections = good;
    PutLe(manySections, 0x86, 0xffff, 2);
    std::string bigOptional = good;
    PutLe(bigOptional, 0x94, 0xffff, 2);
    std::string fewDirectories = good;
    PutLe(fewDirectories, kOptOff + 92, 4, 4);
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
        {"table beyond the end", patched(kCertDirOff, good.size() + 16), "malformed file"},
        {"table offset near 4 GiB", patched(kCertDirOff, 0xfffffff8u), "malformed file"},
        {"table size beyond the end", patched(kCertDirOff + 4, tableSize + 8), "malformed file"},
        {"table size near 4 GiB", patched(kCertDirOff + 4, 0xfffffff8u), "malformed file"},
        {"table inside the headers", patched(kCertDirOff, 0x40), "malformed file"},
        {"table too small", patched(kCertDirOff + 4, 4), "malformed file"},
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
        WriteFile(At("broken.exe"), b.Bytes);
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
    const std::string stamped = ReadFile(At("expired-stamped.exe"));
    const std::string plain = ReadFile(At("expired.exe"));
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
        WriteFile(At("cms-stamped.exe"), WithSignature(stamped, sig.TableOff, sig.P7.get()));
    }
    // The token copied onto another signature by the same certificate.
    {
        TSignature sig = ReadSignature(plain);
        ASSERT_TRUE(sig.P7);
        PKCS7_SIGNER_INFO* si = Signer(sig.P7.get());
        if (!si->unauth_attr)
            si->unauth_attr = sk_X509_ATTRIBUTE_new_null();
        sk_X509_ATTRIBUTE_push(si->unauth_attr, X509_ATTRIBUTE_dup(token));
        WriteFile(At("borrowed-stamp.exe"), WithSignature(plain, sig.TableOff, sig.P7.get()));
    }
    // A token whose bytes are damaged.
    {
        TSignature sig = ReadSignature(stamped);
        PKCS7_SIGNER_INFO* si = Signer(sig.P7.get());
        ASN1_STRING* seq =
            X509_ATTRIBUTE_get0_type(X509at_get_attr(si->unauth_attr, TimestampIndex(si)), 0)
                ->value.sequence;
        seq->data[seq->length - 10] ^= 0x01;
        WriteFile(At("damaged-stamp.exe"), WithSignature(stamped, sig.TableOff, sig.P7.get()));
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
        << ReadFile(At("script.log"));
    const fs::path exe = out / "nomvariqVV.exe";
    const fs::path ca = out / "codesign-ca.pem";
    EXPECT_GE(fs::file_size(exe), 2201u);
    EXPECT_EQ(ReadFile(exe).substr(0, 2), "MZ");
    ExpectResult(VerifyInstaller(exe, "Orvanta", ca), true, "", "served installer");
    ExpectResult(VerifyInstaller(exe, "Orvanta", At("ca.pem")), false, "untrusted certificate",
                 "served installer, other root");
}

} // namespace
