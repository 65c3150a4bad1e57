// The outbox and confirmation pages, the installer download and the certificate the client trusts.
#include "KelvoServerText.h"
#include "ServiceTestKit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kelvo::test {
namespace {

// Fixture with nothing of its own; each test here calls Start() or Start(c) before it uses Get,
// Register, Outbox or OpenLink.
class ServicePages : public TServiceTest {};

TEST_F(ServicePages, PagesEscapeWhatUsersTyped) {
    Start();
    TPerson p;
    p.First = "<script>alert('x')</script>";
    p.Last = "\"Bobby\" & <b>Tables</b>";
    p.Email = "o'neil&co{x}@example.com";
    // The registration has to be accepted, or the outbox page would hold nothing to inspect.
    ASSERT_EQ(Register(p).Status, "pending");

    THttpReply outbox = Get(OutboxPath());
    ASSERT_EQ(outbox.Status, 200);
    EXPECT_EQ(outbox.ContentType, "text/html; charset=utf-8");
    // No raw "<script>" or "<b>Tables" anywhere in the body means every copy of the typed text was
    // escaped, not just the first one.
    EXPECT_EQ(outbox.Body.find("<script>"), std::string::npos);
    EXPECT_EQ(outbox.Body.find("<b>Tables"), std::string::npos);
    // The expected strings show the mapping the pages use: < to &lt;, > to &gt;, ' to &#39;, " to
    // &quot; and & to &amp;, while braces pass through unchanged.
    EXPECT_NE(outbox.Body.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"),
              std::string::npos);
    EXPECT_NE(outbox.Body.find("&quot;Bobby&quot; &amp; &lt;b&gt;Tables&lt;/b&gt;"),
              std::string::npos);
    // The address also sits inside a double-quoted attribute value, where the quote and the
    // ampersand have to be escaped as well.
    EXPECT_NE(outbox.Body.find("data-email=\"o&#39;neil&amp;co{x}@example.com\""),
              std::string::npos);
    // A substring search in the raw header block, so it pins only the start of the policy value.
    EXPECT_NE(outbox.Headers.find("Content-Security-Policy: default-src 'none'"),
              std::string::npos);

    TOutbox box = Outbox();
    ASSERT_EQ(box.Mails.size(), 1u);
    // Escaping happens when a page is rendered: the stored First still holds the raw script text.
    EXPECT_EQ(box.Registrations[0].First, p.First) << "stored exactly as typed";
    // Only one mail exists, as asserted above, so Mails[0] is p's link.
    THttpReply page = OpenLink(box.Mails[0].Link);
    ASSERT_EQ(page.Status, 200);
    EXPECT_EQ(page.Body.find("<script>"), std::string::npos);
    // The confirmation page greets by first name, so the escaped tag follows "Thank you, "
    // directly.
    EXPECT_NE(page.Body.find("Thank you, &lt;script&gt;"), std::string::npos);
    EXPECT_NE(page.Body.find("o&#39;neil&amp;co{x}@example.com"), std::string::npos);
}

TEST_F(ServicePages, OutboxShowsEachMailAndTheStateOfItsAddress) {
    Start();
    // Before any registration, the outbox page shows a fixed sentence instead of an empty list.
    THttpReply empty = Get(OutboxPath());
    EXPECT_NE(empty.Body.find("No email has been sent yet."), std::string::npos);

    TPerson a, b;
    b.Email = "bert@example.com";
    b.Lang = "de";
    Register(a);
    Register(b);
    TOutbox box = Outbox();
    ASSERT_EQ(box.Mails.size(), 2u);
    // Because the newest mail is listed first, index 0 is b's and index 1 is a's, so opening
    // Mails[1].Link confirms a alone.
    EXPECT_EQ(box.Mails[0].To, "bert@example.com") << "newest first";
    OpenLink(box.Mails[1].Link);

    THttpReply page = Get(OutboxPath());
    // Each mail entry carries its recipient and that registration's current state as data
    // attributes, so one page shows anna confirmed and bert still pending.
    EXPECT_NE(page.Body.find("data-email=\"anna@example.com\" data-state=\"confirmed\""),
              std::string::npos);
    EXPECT_NE(page.Body.find("data-email=\"bert@example.com\" data-state=\"pending\""),
              std::string::npos);
    // The page links to confirmation by path, so it works whichever port it is opened on.
    std::string path = box.Mails[0].Link.substr(Server->BaseUrl().size());
    EXPECT_NE(page.Body.find("class=\"confirm-link\" href=\"" + path + "\""), std::string::npos);
    // Both German strings come from b's mail, which follows the Lang "de" that b registered with.
    EXPECT_NE(page.Body.find("E-Mail-Adresse bestätigen"), std::string::npos);
    EXPECT_NE(page.Body.find("Bitte bestätigen Sie Ihre E-Mail-Adresse für Nomvariq"),
              std::string::npos);
}

TEST_F(ServicePages, UnknownConfirmationLinks) {
    Start();
    // A real registration exists, so the 404s below show that none of these lookups matches it by
    // accident.
    Register(TPerson());
    const char* paths[] = {
        "/confirm", "/confirm?t=", "/confirm?t=abc", "/confirm?t=%27%20OR%201%3D1--",
        "/confirm?t=0000000000000000000000000000000000000000000000000000000000000000"};
    for (const char* path : paths) {
        THttpReply r = Get(path);
        EXPECT_EQ(r.Status, 404) << path;
        EXPECT_NE(r.Body.find("This confirmation link is not valid."), std::string::npos);
    }
    // Two different tokens are refused rather than one of them picked.
    std::string link = Outbox().Mails[0].Link;
    // Everything after the first "t=" is taken as the token, so t must be the link's last query
    // parameter.
    std::string token = link.substr(link.find("t=") + 2);
    // Both orders are tried: a server that kept only the first value, or only the last, would
    // confirm in one of them.
    EXPECT_EQ(Get("/confirm?t=" + token + "&t=" + std::string(64, '0')).Status, 404);
    EXPECT_EQ(Get("/confirm?t=" + std::string(64, '0') + "&t=" + token).Status, 404);
    // Neither request may have confirmed the registration.
    EXPECT_EQ(Outbox().Registrations[0].State, "pending");
}

TEST_F(ServicePages, ServesTheStandInInstaller) {
    Start();
    THttpReply r = Get("/download/nomvariqVV.exe");
    ASSERT_EQ(r.Status, 200) << r.Error;
    EXPECT_GE(r.Body.size(), 2201u);
    // "MZ" is the signature that Windows executables begin with.
    EXPECT_EQ(r.Body.substr(0, 2), "MZ");
    // Server->Installer() is what the server holds in memory; equality shows the bytes go out
    // unchanged.
    EXPECT_EQ(r.Body, Server->Installer());
    EXPECT_EQ(r.Body, MakeStandInInstaller()) << "the same bytes every time";
    // Only this exact file name is served under /download.
    EXPECT_EQ(Get("/download/other.exe").Status, 404);
}

TEST_F(ServicePages, ServesTheGivenInstallerFile) {
    // The file is "MZ" plus 300000 bytes, 300002 in all; i * 7 cast to char starts at a zero byte
    // and cycles through byte values, so a copy that stopped at NUL or changed bytes would fail.
    std::string file = Dir.Path().string() + "/setup.exe";
    std::string data = "MZ";
    for (int i = 0; i < 300000; ++i)
        data.push_back(static_cast<char>(i * 7));
    WriteAll(file, data);
    TServerConfig c = Config();
    c.InstallerFile = file;
    Start(c);
    THttpReply r = Get("/download/nomvariqVV.exe");
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body.size(), data.size());
    // Comparing with == under EXPECT_TRUE keeps a mismatch from printing both 300002-byte bodies.
    EXPECT_TRUE(r.Body == data);

    // The same config, with only the installer path changed to a file that does not exist.
    c.InstallerFile = Dir.Path().string() + "/missing.exe";
    TRegistrationServer broken(c);
    std::string err;
    // Start fails, and err names the missing file.
    EXPECT_FALSE(broken.Start(err));
    EXPECT_NE(err.find("missing.exe"), std::string::npos) << err;
}

TEST_F(ServicePages, CertificateIsTrustedForLoopbackNamesOnly) {
    Start();
    const std::string port = std::to_string(Server->Port());
    const std::string ca = Server->Certificate().CaFile;
    THttpRequest r;
    r.CaFile = ca;
    r.Url = "https://localhost:" + port + "/";
    r.Resolve = "localhost:" + port + ":127.0.0.1";
    THttpReply viaName = Https(r);
    EXPECT_EQ(viaName.Curl, CURLE_OK) << viaName.Error;
    EXPECT_EQ(viaName.Status, 200);

    // Same server and same CA file under a name the certificate does not cover; curl has to refuse
    // on verification, not with some connection error.
    r.Url = "https://www.orvanta.com:" + port + "/";
    r.Resolve = "www.orvanta.com:" + port + ":127.0.0.1";
    THttpReply otherName = Https(r);
    EXPECT_EQ(otherName.Curl, CURLE_PEER_FAILED_VERIFICATION) << otherName.Error;

    r.Url = Server->BaseUrl() + "/";
    r.Resolve.clear();
    // SystemCa trusts the platform's store instead of the CA file.
    r.SystemCa = true;
    THttpReply untrusted = Https(r);
    EXPECT_NE(untrusted.Curl, CURLE_OK) << "only the service's own CA file vouches for it";
}

TEST_F(ServicePages, CertificateIsKeptAndRenewedWhenDamaged) {
    Start();
    // The paths stay the same across restarts, so they are read once and reused below.
    TCertificateFiles files = Server->Certificate();
    std::string ca = ReadAll(files.CaFile);
    std::string key = ReadAll(files.KeyFile);
    struct stat st {};
    ASSERT_EQ(stat(files.KeyFile.c_str(), &st), 0);
    // The 0777 mask keeps only the permission bits; 0600 is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key is its owner's only";
    EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(ca.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(ReadAll(files.CertFile).find("PRIVATE KEY"), std::string::npos);
    // Every file in the data folder is read, so a key kept under any name would raise the count
    // above 1.
    int pemFiles = 0;
    for (const auto& e : std::filesystem::directory_iterator(Dir.Path().string() + "/data"))
        pemFiles += ReadAll(e.path().string()).find("PRIVATE KEY") != std::string::npos;
    EXPECT_EQ(pemFiles, 1) << "the CA's key is never stored";

    // Stopping first lets the next Start read the files the first run left behind.
    Server->Stop();
    Start();
    EXPECT_EQ(ReadAll(files.CaFile), ca) << "a restart keeps the certificate";
    EXPECT_EQ(ReadAll(files.KeyFile), key);

    const std::string damage[] = {files.KeyFile, files.CertFile, files.CaFile};
    for (const auto& file : damage) {
        Server->Stop();
        // Valid PEM framing around a body that does not decode, so the server has to parse the
        // content, not just look for the markers.
        WriteAll(file, "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n");
        Start();
        std::string now = ReadAll(files.CaFile);
        // Each pass damages one file and expects a changed CA file; ca is then updated, so the
        // next pass compares against the renewed set.
        EXPECT_NE(now, ca) << "renewed after damage to " << file;
        ca = now;
        EXPECT_EQ(Get("/").Status, 200) << "the new set works";
    }

    // A server certificate that does not belong to the CA is renewed too.
    Server->Stop();
    // EnsureCertificate on an empty temporary folder makes a complete set unrelated to the
    // server's, and fresh reports that it was newly made.
    TTempDir other;
    TCertificateFiles foreign;
    bool fresh = false;
    std::string err;
    ASSERT_TRUE(EnsureCertificate(other.Path().string(), foreign, fresh, err)) << err;
    EXPECT_TRUE(fresh);
    // The server's certificate and key are replaced by a matching pair from another CA, so each
    // file is well formed and only its tie to the CA is wrong.
    std::filesystem::copy_file(foreign.CertFile, files.CertFile,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(foreign.KeyFile, files.KeyFile,
                               std::filesystem::copy_options::overwrite_existing);
    Start();
    // A changed CA file shows that the mismatch led to a full renewal.
    EXPECT_NE(ReadAll(files.CaFile), ca);
    EXPECT_EQ(Get("/").Status, 200);
}

} // namespace
} // namespace kelvo::test
