/*
 * Builds signed Windows installers for tests. MakePe lays out a minimal PE image in memory,
 * MakeCert and MakeCrl create X.509 certificates and revocation lists with OpenSSL, and SignPe
 * runs osslsigncode through RunProgram to sign a file. MakeTestInstallers joins these steps. It
 * creates two self-signed roots, signs leaf certificates with them, signs copies of one unsigned
 * image with each leaf, and finally flips one code byte in a copy of the trusted file. Failures
 * surface as gtest assertions, which stop only the helper that hit them.
 */
#include "CodeSigning.h"

#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

// Passed to posix_spawnp, so the child inherits the current environment, including PATH.
extern char** environ;

namespace kelvo::test {

namespace fs = std::filesystem;

// A missing or unreadable file yields an empty string, because the failed stream simply produces
// no characters.
std::string ReadFileBytes(const fs::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Removing the path first means that an existing link or read-only file there is replaced rather
// than written through.
void WriteFileBytes(const fs::path& Path, const std::string& Bytes) {
    std::error_code ec;
    fs::remove(Path, ec);
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out.write(Bytes.data(), std::streamsize(Bytes.size()));
    ASSERT_TRUE(out.good()) << Path;
}

// Reads four bytes little-endian: bytes 01 02 03 04 give 0x04030201. Off + 3 must lie inside B.
uint32_t GetLe32(const std::string& B, size_t Off) {
    return uint32_t(uint8_t(B[Off])) | uint32_t(uint8_t(B[Off + 1])) << 8 |
           uint32_t(uint8_t(B[Off + 2])) << 16 | uint32_t(uint8_t(B[Off + 3])) << 24;
}

// Writes the low Count bytes of Value, lowest first. PutLe(b, 0x3c, 0x80, 4) stores 80 00 00 00,
// and higher bytes are dropped.
void PutLe(std::string& B, size_t Off, uint64_t Value, int Count) {
    for (int i = 0; i < Count; ++i)
        B[Off + size_t(i)] = char((Value >> (8 * i)) & 0xff);
}

std::string MakePe() {
    std::string b(kPeImageSize, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    // Offset 0x3c holds the position of the PE signature, placed at 0x80. The COFF header follows
    // at 0x84.
    PutLe(b, 0x3c, 0x80, 4);
    b.replace(0x80, 4, std::string("PE\0\0", 4));
    PutLe(b, 0x84, 0x014c, 2); // i386
    PutLe(b, 0x86, 1, 2);      // one section
    PutLe(b, 0x94, 224, 2);    // optional header size
    PutLe(b, 0x96, 0x0103, 2); // executable, 32-bit, no relocations
    const size_t o = kPeOptOff;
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
    // The section table starts right after the optional header, so this 224 must match the size
    // declared at 0x94.
    const size_t s = o + 224;
    b.replace(s, 5, ".text");
    PutLe(b, s + 8, 0x10, 4);
    PutLe(b, s + 12, 0x1000, 4);
    PutLe(b, s + 16, 0x800, 4);
    PutLe(b, s + 20, kPeCodeOff, 4);
    PutLe(b, s + 36, 0x60000020, 4);
    b.replace(kPeCodeOff, 3, "\x31\xc0\xc3"); // xor eax, eax; ret
    b.replace(kPeCodeOff + 3, 23, "Nomvariq test installer");
    return b;
}

// argv points into Args, which must outlive the spawn. stdout is opened on Log and stderr is
// duplicated onto it, so both streams end up in one log. posix_spawnp searches PATH for argv[0].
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
    // Waits for the child, calling waitpid again whenever it fails.
    while (waitpid(pid, &status, 0) < 0) {
    }
    // Returns true only for a normal exit with status 0. A signal death or a non-zero exit gives
    // false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TKey NewKey() {
    return TKey(EVP_RSA_gen(2048));
}

namespace {

void AddExt(X509* Cert, X509V3_CTX* Ctx, int Nid, const std::string& Value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, Ctx, Nid, Value.c_str());
    ASSERT_NE(ext, nullptr) << Value;
    // X509_add_ext stores a copy, so the local extension is freed right after.
    X509_add_ext(Cert, ext, -1);
    X509_EXTENSION_free(ext);
}

} // namespace

TCert MakeCert(const TCertSpec& Spec, EVP_PKEY* Key, X509* Issuer, EVP_PKEY* IssuerKey) {
    // The counter is shared by all calls and increments before use, so the first certificate gets
    // serial 1001 and each later one a new serial.
    static std::atomic<long> serial{1000};
    TCert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : Spec.Subject)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
    // Without an Issuer the certificate is self-signed: it names itself as issuer, uses itself in
    // the extension context and is signed with its own Key.
    X509_set_issuer_name(cert.get(), Issuer ? X509_get_subject_name(Issuer) : name);
    // Validity is given in days relative to now. The leaf's -30 and 365 mean it started a month
    // ago and ends in a year.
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
    ASSERT_NE(f, nullptr) << Path;
    for (X509* c : Certs)
        PEM_write_X509(f, c);
    std::fclose(f);
}

TCrl MakeCrl(X509* Issuer, EVP_PKEY* IssuerKey, const std::vector<TRevocation>& Revoked,
             long NextUpdateDays) {
    TCrl crl(X509_CRL_new());
    X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(Issuer));
    // lastUpdate is one day in the past. nextUpdate is NextUpdateDays from now, so a negative
    // value gives an already stale list.
    ASN1_TIME* t = X509_time_adj_ex(nullptr, -1, 0, nullptr);
    X509_CRL_set1_lastUpdate(crl.get(), t);
    ASN1_TIME_free(t);
    t = X509_time_adj_ex(nullptr, int(NextUpdateDays), 0, nullptr);
    X509_CRL_set1_nextUpdate(crl.get(), t);
    ASN1_TIME_free(t);
    for (const TRevocation& r : Revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(r.Cert));
        t = ASN1_TIME_set(nullptr, time_t(r.AtSeconds));
        X509_REVOKED_set_revocationDate(entry, t);
        ASN1_TIME_free(t);
        // A negative Reason means the entry carries no reason extension.
        if (r.Reason >= 0) {
            ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
            ASN1_ENUMERATED_set(reason, r.Reason);
            X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, reason, 0, 0);
            ASN1_ENUMERATED_free(reason);
        }
        // add0 hands the entry to the CRL, which then owns it.
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    // The list is sorted before signing, so the signature covers the final order.
    X509_CRL_sort(crl.get());
    X509_CRL_sign(crl.get(), IssuerKey, EVP_sha256());
    return crl;
}

void WriteCrls(const fs::path& Path, const std::vector<X509_CRL*>& Crls) {
    FILE* f = std::fopen(Path.c_str(), "w");
    ASSERT_NE(f, nullptr) << Path;
    for (X509_CRL* c : Crls)
        PEM_write_X509_CRL(f, c);
    std::fclose(f);
}

void WriteKey(const fs::path& Path, EVP_PKEY* Key) {
    FILE* f = std::fopen(Path.c_str(), "w");
    ASSERT_NE(f, nullptr) << Path;
    PEM_write_PrivateKey(f, Key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

void SignPe(const fs::path& CertPem, const fs::path& Key, const std::string& Hash,
            const fs::path& In, const fs::path& Out, const std::vector<std::string>& Extra) {
    std::vector<std::string> args{"osslsigncode", "sign",       "-certs", CertPem.string(),
                                  "-key",         Key.string(), "-h",     Hash,
                                  "-n",           "Nomvariq"};
    args.insert(args.end(), Extra.begin(), Extra.end());
    // Extra options go before -in and -out. The log is Out with ".log" appended, for example
    // trusted.exe.log, and its text appears in the failure message.
    args.insert(args.end(), {"-in", In.string(), "-out", Out.string()});
    fs::path log = Out;
    log += ".log";
    ASSERT_TRUE(RunProgram(args, log)) << Out << ": " << ReadFileBytes(log);
}

TCertSpec CodeSigningLeaf(std::vector<std::pair<std::string, std::string>> Subject) {
    // The field order follows TCertSpec: subject, no CA, critical digitalSignature, codeSigning
    // extended usage, valid from 30 days ago until a year ahead.
    return TCertSpec{std::move(Subject), false, "critical,digitalSignature",
                     "codeSigning",      -30,   365};
}

TTestInstallers MakeTestInstallers(const fs::path& Dir) {
    TTestInstallers set{Dir / "codesign-root.pem",   Dir / "trusted.exe",
                        Dir / "unsigned.exe",        Dir / "other-root.exe",
                        Dir / "other-publisher.exe", Dir / "tampered.exe"};
    const TCertSpec rootSpec{{{"O", "Orvanta Test"}, {"CN", "Test Code Signing Root"}},
                             true,
                             "critical,keyCertSign,cRLSign",
                             "",
                             -3650,
                             3650};
    // All three leaves share leafKey and signer.key. They differ only in subject and issuer: the
    // trusted leaf sits under root, a same-subject leaf under the other root, and a different
    // organisation under root.
    TKey rootKey = NewKey(), otherKey = NewKey(), leafKey = NewKey();
    TCert root = MakeCert(rootSpec, rootKey.get(), nullptr, nullptr);
    TCertSpec otherSpec = rootSpec;
    otherSpec.Subject = {{"O", "Someone Else"}, {"CN", "Other Root"}};
    TCert other = MakeCert(otherSpec, otherKey.get(), nullptr, nullptr);
    // Only the first root is written out. The other root exists just to sign its own leaf.
    WritePem(set.Root, {root.get()});
    WriteKey(Dir / "signer.key", leafKey.get());
    WriteFileBytes(set.Unsigned, MakePe());

    struct TSigner {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Subject;
        X509* Issuer;
        EVP_PKEY* IssuerKey;
        fs::path Out;
    };
    const TSigner signers[] = {
        {"orvanta",
         {{"C", "DE"}, {"O", "Orvanta"}, {"CN", "Orvanta Code Signing"}},
         root.get(),
         rootKey.get(),
         set.Trusted},
        {"orvanta-other-root",
         {{"O", "Orvanta"}, {"CN", "Orvanta Code Signing"}},
         other.get(),
         otherKey.get(),
         set.OtherRoot},
        {"evil",
         {{"O", "Evil Software Ltd"}, {"CN", "Orvanta"}},
         root.get(),
         rootKey.get(),
         set.OtherPublisher},
    };
    for (const TSigner& s : signers) {
        TCert cert = MakeCert(CodeSigningLeaf(s.Subject), leafKey.get(), s.Issuer, s.IssuerKey);
        const fs::path pem = Dir / (std::string(s.Name) + ".pem");
        WritePem(pem, {cert.get()});
        SignPe(pem, Dir / "signer.key", "sha256", set.Unsigned, s.Out);
    }

    // Flipping the lowest bit of the byte after the first code byte changes signed content, so the
    // signature no longer matches. A file too short for that offset is copied unchanged.
    std::string tampered = ReadFileBytes(set.Trusted);
    if (tampered.size() > kPeCodeOff + 1)
        tampered[kPeCodeOff + 1] = char(tampered[kPeCodeOff + 1] ^ 0x01);
    WriteFileBytes(set.Tampered, tampered);
    return set;
}

} // namespace kelvo::test
