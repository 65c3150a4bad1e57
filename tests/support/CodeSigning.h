// Throw-away code signing for tests: a small PE program built byte by byte, certificates and keys
// made in-process with OpenSSL, and osslsigncode, an independent signer, so that a wrong digest
// rule in the verifier cannot hide behind a matching one in the tests.
//
//   auto key = NewKey();
//   auto root = MakeCert({{{"CN", "Test Root"}}, true, "critical,keyCertSign", ""}, key.get(),
//                        nullptr, nullptr);
//   ... WritePem / WriteKey the signer's certificate and key, then
//   SignPe(dir / "leaf.pem", dir / "leaf.key", "sha256", dir / "in.exe", dir / "out.exe");
//
// MakeTestInstallers makes the usual set at once: a trusted installer and the untrusted kinds.
// The helpers that write files fail the current test (gtest ASSERT) when they cannot.
#pragma once

#include "KelvoOpenSsl.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::test {

using kelvo::TCert;
using kelvo::TCrl;
using kelvo::TKey;

std::string ReadFileBytes(const std::filesystem::path& Path);
// Replaces the file (a checked installer is read-only, so it is removed first).
void WriteFileBytes(const std::filesystem::path& Path, const std::string& Bytes);

uint32_t GetLe32(const std::string& Bytes, std::size_t Offset);
void PutLe(std::string& Bytes, std::size_t Offset, uint64_t Value, int Count);

// Layout of the image that MakePe builds: the optional header, its checksum field, the
// certificate-table entry, the code, and the whole image's size.
inline constexpr std::size_t kPeOptOff = 0x98;
inline constexpr std::size_t kPeChecksumOff = kPeOptOff + 64;
inline constexpr std::size_t kPeCertDirOff = kPeOptOff + 96 + 4 * 8;
inline constexpr std::size_t kPeCodeOff = 0x200;
inline constexpr std::size_t kPeImageSize = 0xa00;

// A PE32 program for x86 that returns 0: DOS header, PE and optional header with 16 data
// directories, one .text section. Unsigned.
std::string MakePe();

// Runs a program (no shell) with its output in Log; true when it exits with 0.
bool RunProgram(const std::vector<std::string>& Args, const std::filesystem::path& Log);

TKey NewKey(); // RSA 2048, which every signer and verifier supports

struct TCertSpec {
    std::vector<std::pair<std::string, std::string>> Subject; // e.g. {"O", "Orvanta"}
    bool Ca = false;
    std::string KeyUsage;    // empty: no extension
    std::string ExtKeyUsage; // empty: no extension
    long FromDays = -1;      // validity, in days relative to now
    long ToDays = 365;
};

// Issued by Issuer with IssuerKey; self-signed when Issuer is null.
TCert MakeCert(const TCertSpec& Spec, EVP_PKEY* Key, X509* Issuer, EVP_PKEY* IssuerKey);

void WritePem(const std::filesystem::path& Path, const std::vector<X509*>& Certs);

// One entry of a CRL: the certificate, when it was revoked, and the reason code (CRL_REASON_*;
// negative: no reason given).
struct TRevocation {
    X509* Cert = nullptr;
    long AtSeconds = 0; // Unix time
    int Reason = -1;
};

// A version 2 CRL of Issuer, signed with IssuerKey, issued a day ago and due again in
// NextUpdateDays (negative: already past).
TCrl MakeCrl(X509* Issuer, EVP_PKEY* IssuerKey, const std::vector<TRevocation>& Revoked,
             long NextUpdateDays = 30);
void WriteCrls(const std::filesystem::path& Path, const std::vector<X509_CRL*>& Crls);
void WriteKey(const std::filesystem::path& Path, EVP_PKEY* Key);

// Signs the PE file In into Out with osslsigncode: CertPem holds the signer's certificate first,
// then any intermediates; Key is the signer's key; Hash is "sha256" and the like; Extra are
// further options (a signing time, a timestamping authority).
void SignPe(const std::filesystem::path& CertPem, const std::filesystem::path& Key,
            const std::string& Hash, const std::filesystem::path& In,
            const std::filesystem::path& Out, const std::vector<std::string>& Extra = {});

// A code-signing certificate's usual extensions, for a leaf of the given subject.
TCertSpec CodeSigningLeaf(std::vector<std::pair<std::string, std::string>> Subject);

// Installers made by MakeTestInstallers, all MakePe images of the same code, all with SHA-256.
struct TTestInstallers {
    std::filesystem::path Root;           // PEM of the root to trust
    std::filesystem::path Trusted;        // publisher "Orvanta", issued by Root
    std::filesystem::path Unsigned;       // no signature at all
    std::filesystem::path OtherRoot;      // publisher "Orvanta", issued by another root
    std::filesystem::path OtherPublisher; // publisher "Evil Software Ltd", issued by Root
    std::filesystem::path Tampered;       // Trusted with one byte of its code changed
};

// Makes the set in Dir (which must exist). Files and keys stay in Dir; the keys of the roots
// are never written.
TTestInstallers MakeTestInstallers(const std::filesystem::path& Dir);

} // namespace kelvo::test
