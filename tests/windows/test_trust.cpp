// The installer's signature as Windows judges it. A signed sample (made by
// scripts/make-test-installer.sh under a throw-away root) comes in through
// KELVO_SIGNED_INSTALLER and KELVO_SIGNING_CA when the tools to make it are at hand.
#include "KelvoTrustWin.h"
#include "WinTestUtil.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <wincrypt.h>

#include <cstdlib>
#include <string>

using namespace kelvo;
using namespace kelvo::test;

namespace {

fs::path Self() {
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    return fs::path(std::wstring(self, n));
}

TEST(WindowsTrust, UnsignedAndUnreadableFilesAreRefused) {
    TTempDir dir;
    const fs::path unsignedProgram = dir.Path() / L"unsigned.exe";
    fs::copy_file(Self().parent_path() / L"kelvo_shell_child.exe", unsignedProgram);
    std::string data(4096, '\0');
    data[0] = 'M';
    data[1] = 'Z';
    WriteAll(dir.Path() / L"stub.exe", data);

    const struct {
        fs::path File;
        const char* Reason;
    } cases[] = {
        {unsignedProgram, "not signed"},
        {dir.Path() / L"stub.exe", "not signed"},
        {dir.Path() / L"missing.exe", "cannot read file"},
    };
    for (const auto& c : cases) {
        const TTrustResult r = VerifyWithWindows(Utf8(c.File.wstring()), "Orvanta");
        EXPECT_FALSE(r.Valid) << c.File;
        EXPECT_EQ(r.Reason, c.Reason) << c.File;
    }
}

// Adds a PEM certificate to the current user's root store for one scope.
class TTrustedRoot {
  public:
    explicit TTrustedRoot(const std::string& Pem) {
        DWORD size = 0;
        if (!CryptStringToBinaryA(Pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                  nullptr, nullptr))
            return;
        std::string der(size, '\0');
        CryptStringToBinaryA(Pem.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                             reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
        FStore = CertOpenSystemStoreW(0, L"ROOT");
        if (FStore)
            CertAddEncodedCertificateToStore(FStore, X509_ASN_ENCODING,
                                             reinterpret_cast<const BYTE*>(der.data()), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, &FCert);
    }
    ~TTrustedRoot() {
        if (FCert)
            CertDeleteCertificateFromStore(FCert); // frees the context too
        if (FStore)
            CertCloseStore(FStore, 0);
    }
    bool Added() const { return FCert != nullptr; }

  private:
    HCERTSTORE FStore = nullptr;
    PCCERT_CONTEXT FCert = nullptr;
};

TEST(WindowsTrust, ASignatureCountsOnlyUnderATrustedRootAndTheRightPublisher) {
    const char* installer = std::getenv("KELVO_SIGNED_INSTALLER");
    const char* ca = std::getenv("KELVO_SIGNING_CA");
    if (!installer || !ca || !*installer || !*ca)
        GTEST_SKIP() << "no signed sample (scripts/test-windows.sh makes one)";

    // Wine (8.0) accepts a chain to any root, so only Windows shows the refusal.
    TTrustResult r = VerifyWithWindows(installer, "Orvanta");
    if (!IsWine()) {
        EXPECT_FALSE(r.Valid);
        EXPECT_EQ(r.Reason, "untrusted certificate") << "its root is nobody's";
    }

    // The same bytes with one changed inside the signed part.
    TTempDir dir;
    std::string bytes = ReadAll(fs::u8path(installer));
    ASSERT_GT(bytes.size(), 600u);
    bytes[0x200] = static_cast<char>(bytes[0x200] ^ 0x01);
    WriteAll(dir.Path() / L"changed.exe", bytes);

    const TTrustedRoot root(ReadAll(fs::u8path(ca)));
    ASSERT_TRUE(root.Added());
    r = VerifyWithWindows(installer, "Orvanta");
    EXPECT_TRUE(r.Valid) << r.Reason;
    r = VerifyWithWindows(installer, "Someone Else");
    EXPECT_FALSE(r.Valid);
    EXPECT_EQ(r.Reason, "publisher is Orvanta");
    r = VerifyWithWindows(Utf8((dir.Path() / L"changed.exe").wstring()), "Orvanta");
    EXPECT_FALSE(r.Valid);
    EXPECT_EQ(r.Reason, "digest mismatch");
}

} // namespace
