/*
 * Provides the HTTPS test server and its helpers. A process-wide set of throw-away certificates is
 * built on first use. Its CA is written to a temporary PEM file, and TrustTestCa points the
 * environment and the settings at that file. Each server runs the server library's TLS listener on
 * its own thread and sends every request to Handle. Handle records the request and looks up the
 * handler registered for its exact path; Apply then turns the scripted reply into plain content or
 * a body streamed from a body source. Recorded requests, the stall count and the release
 * generation share one mutex and one condition variable, which the Wait methods, Stall, Pause and
 * the destructor use to wake each other.
 */
#include "TestServer.h"

#include "KelvoSettings.h"

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

namespace {

// ----- throw-away PKI ------------------------------------------------------------------------

void Check(bool ok, const char* what) {
    // Throws instead of returning, so each OpenSSL step either succeeds or aborts the whole
    // set-up.
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* NewKey() {
    // EC P-256 keys. The caller owns the key and frees it with EVP_PKEY_free.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    Check(key != nullptr, "key generation");
    return key;
}

// A certificate for Key, signed by Issuer/IssuerKey (self-signed when Issuer is null).
X509* MakeCert(EVP_PKEY* Key, const char* CommonName, X509* Issuer, EVP_PKEY* IssuerKey,
               const char* SubjectAltName) {
    X509* x = X509_new();
    Check(x != nullptr, "X509_new");
    // A version value of 2 means an X.509 v3 certificate, which is required for the extensions
    // added below.
    X509_set_version(x, 2);
    BIGNUM* serial = BN_new();
    // A random 64-bit serial, so certificates from one issuer don't share a serial.
    BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
    BN_free(serial);
    // The certificate is valid from one hour ago, so a verifier whose clock is slightly behind
    // already accepts it, until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
    X509_set_pubkey(x, Key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Bravuno tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(CommonName), -1, -1, 0);
    // A self-signed certificate uses its own subject as the issuer.
    X509_set_issuer_name(x, Issuer ? X509_get_subject_name(Issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names the issuer certificate, which is the certificate itself when self-signed.
    // The keyid:always value for the authority key identifier reads from it.
    X509V3_set_ctx(&ctx, Issuer ? Issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        Check(ext != nullptr, "extension");
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    };
    add(NID_subject_key_identifier, "hash");
    // Without SubjectAltName the certificate is a CA that may sign certificates and CRLs. With
    // one, it is a TLS server leaf for those names.
    if (!SubjectAltName) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "critical,CA:FALSE");
        add(NID_key_usage, "critical,digitalSignature");
        add(NID_ext_key_usage, "serverAuth");
        add(NID_subject_alt_name, SubjectAltName);
        add(NID_authority_key_identifier, "keyid:always");
    }
    // Signs with the issuer's key, or with Key itself when IssuerKey is null.
    Check(X509_sign(x, IssuerKey ? IssuerKey : Key, EVP_sha256()) > 0, "signing");
    return x;
}

struct TPki {
    EVP_PKEY* CaKey = nullptr;
    X509* Ca = nullptr;
    EVP_PKEY* OtherCaKey = nullptr;
    X509* OtherCa = nullptr;
    EVP_PKEY* ServerKey = nullptr;
    X509* Trusted = nullptr;
    X509* Untrusted = nullptr;
    X509* WrongHost = nullptr;
    std::string Dir;
    std::string CaPath;

    TPki() {
        CaKey = NewKey();
        Ca = MakeCert(CaKey, "Bravuno Test CA", nullptr, nullptr, nullptr);
        OtherCaKey = NewKey();
        OtherCa = MakeCert(OtherCaKey, "Bravuno Untrusted CA", nullptr, nullptr, nullptr);
        ServerKey = NewKey();
        const char* names = "IP:127.0.0.1,DNS:localhost";
        Trusted = MakeCert(ServerKey, "127.0.0.1", Ca, CaKey, names);
        Untrusted = MakeCert(ServerKey, "127.0.0.1", OtherCa, OtherCaKey, names);
        WrongHost = MakeCert(ServerKey, "wrong-host.invalid", Ca, CaKey, "DNS:wrong-host.invalid");

        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp replaces the six X's with a unique name and creates the folder.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bravuno-test-ca-XXXXXX";
        Check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
        Dir = pattern;
        CaPath = Dir + "/ca.pem";
        FILE* f = std::fopen(CaPath.c_str(), "w");
        Check(f != nullptr, "CA file");
        const bool written = PEM_write_X509(f, Ca) == 1;
        // fclose's result is checked as well, since a buffered write may only fail at that point.
        Check(std::fclose(f) == 0 && written, "CA file");
    }
    ~TPki() {
        ::unlink(CaPath.c_str());
        ::rmdir(Dir.c_str());
        // Runs at process exit through the static in Pki. rmdir only succeeds because ca.pem is
        // the folder's only file.
        for (X509* x : {Ca, OtherCa, Trusted, Untrusted, WrongHost})
            X509_free(x);
        for (EVP_PKEY* k : {CaKey, OtherCaKey, ServerKey})
            EVP_PKEY_free(k);
    }
};

TPki& Pki() {
    // Built on the first call. Function-local static initialisation is thread-safe, so servers
    // started on several threads share one set.
    static TPki pki;
    return pki;
}

// ----- pattern -------------------------------------------------------------------------------

// A prime period: no power-of-two block size lines up with it.
constexpr std::size_t kPatternPeriod = 65521;
// Largest piece written to the connection at once; the table extends this far past the period
// so that any piece is one contiguous slice.
constexpr std::size_t kPiece = 64 * 1024;

const unsigned char* PatternTable() {
    static const std::vector<unsigned char> table = [] {
        // Fills one period with splitmix64 output, one byte per step. It then copies the first
        // kPiece bytes after it, so byte i equals byte i % kPatternPeriod everywhere in the table.
        // Any read of up to kPiece bytes from an offset below the period stays inside the table:
        // offset 65520 with count 65536 ends at index 131055, below the size of 131057.
        std::vector<unsigned char> t(kPatternPeriod + kPiece);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < kPatternPeriod; ++i) {
            // splitmix64
            uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            t[i] = static_cast<unsigned char>(z ^ (z >> 31));
        }
        for (std::size_t i = kPatternPeriod; i < t.size(); ++i)
            t[i] = t[i - kPatternPeriod];
        return t;
    }();
    return table.data();
}

// ----- reply bodies --------------------------------------------------------------------------

class TBodySource {
  public:
    virtual ~TBodySource() = default;
    virtual int64_t Size() const = 0;
    // Writes Count bytes from Offset (Count <= kPiece); false when the connection failed.
    virtual bool Write(uint64_t Offset, std::size_t Count, httplib::DataSink& Sink) = 0;
};

class TStringBody : public TBodySource {
  public:
    explicit TStringBody(std::string Text) : FText(std::move(Text)) {}
    int64_t Size() const override { return static_cast<int64_t>(FText.size()); }
    // Nothing is checked here; the step in Apply keeps Offset + Count within Size.
    bool Write(uint64_t Offset, std::size_t Count, httplib::DataSink& Sink) override {
        return Sink.write(FText.data() + Offset, Count);
    }

  private:
    std::string FText;
};

class TPatternBody : public TBodySource {
  public:
    explicit TPatternBody(int64_t Size) : FSize(Size) {}
    int64_t Size() const override { return FSize; }
    bool Write(uint64_t Offset, std::size_t Count, httplib::DataSink& Sink) override {
        // Reduces Offset to one period, then reads Count contiguous bytes from the extended table.
        // Count <= kPiece keeps this in bounds.
        return Sink.write(reinterpret_cast<const char*>(PatternTable() + Offset % kPatternPeriod),
                          Count);
    }

  private:
    int64_t FSize;
};

class TFileBody : public TBodySource {
  public:
    // Takes ownership of Fd and closes it in the destructor. The buffer holds one piece.
    TFileBody(int Fd, int64_t Size) : FFd(Fd), FSize(Size), FBuffer(kPiece) {}
    ~TFileBody() override { ::close(FFd); }
    int64_t Size() const override { return FSize; }
    bool Write(uint64_t Offset, std::size_t Count, httplib::DataSink& Sink) override {
        std::size_t done = 0;
        while (done < Count) {
            // pread keeps no file position, so each Write reads at its own offset. The loop
            // handles short reads. Reaching end of file before Count bytes, as with a file that
            // shrank after fstat, fails the write.
            const ssize_t n = ::pread(FFd, FBuffer.data() + done, Count - done,
                                      static_cast<off_t>(Offset + done));
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return Sink.write(FBuffer.data(), Count);
    }

  private:
    int FFd;
    int64_t FSize;
    std::vector<char> FBuffer;
};

// The part of a body from From on.
class TTailBody : public TBodySource {
  public:
    TTailBody(std::shared_ptr<TBodySource> Whole, int64_t From)
        : FWhole(std::move(Whole)), FFrom(From) {}
    // Offsets are shifted by From. For example, a whole size of 1000 with From 400 gives Size()
    // 600, and Write(0, 10) reads bytes 400 to 409 of the whole.
    int64_t Size() const override { return FWhole->Size() - FFrom; }
    bool Write(uint64_t Offset, std::size_t Count, httplib::DataSink& Sink) override {
        return FWhole->Write(Offset + static_cast<uint64_t>(FFrom), Count, Sink);
    }

  private:
    std::shared_ptr<TBodySource> FWhole;
    int64_t FFrom;
};

// The value of a reply header the script set, "" when none.
std::string ReplyHeader(const TScriptedReply& Reply, const char* Name) {
    // Names match in any letter case, and the first header the script set wins.
    for (const auto& [name, value] : Reply.Headers)
        if (strcasecmp(name.c_str(), Name) == 0)
            return value;
    return "";
}

// Applies a "Range: bytes=N-" request to Source and the response; false when the reply is
// complete already (416).
bool ServeRange(const TScriptedReply& Reply, const TRecordedRequest& Req,
                std::shared_ptr<TBodySource>& Source, httplib::Response& Res,
                const std::string& Type) {
    // Set on every range-enabled 200 reply, whether or not the request asked for a range.
    Res.set_header("Accept-Ranges", "bytes");
    const std::string range = Req.Header("Range");
    const std::string ifRange = Req.Header("If-Range");
    long long from = -1;
    char end = 0;
    // Only the open form "bytes=N-" is honoured, where sscanf fills just from. "bytes=0-99" also
    // fills end and returns 2, so it falls back to the whole body with status 200. Unparsable or
    // negative values do the same.
    if (range.empty() || std::sscanf(range.c_str(), "bytes=%lld-%c", &from, &end) != 1 || from < 0)
        return true;
    // If-Range must equal the scripted ETag or Last-Modified exactly. When neither matches,
    // including when the script set neither, the whole body is sent.
    if (!ifRange.empty() && ifRange != ReplyHeader(Reply, "ETag") &&
        ifRange != ReplyHeader(Reply, "Last-Modified"))
        return true; // changed since: the whole body
    const int64_t size = Source->Size();
    if (from >= size) {
        Res.status = 416;
        Res.set_header("Content-Range", "bytes */" + std::to_string(size));
        Res.set_content("", Type);
        return false;
    }
    // For example, a size of 1000 with "bytes=400-" gives "bytes 400-999/1000" and a 600-byte
    // tail.
    Res.status = 206;
    Res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                        std::to_string(size - 1) + "/" + std::to_string(size));
    Source = std::make_shared<TTailBody>(Source, from);
    return true;
}

// Streams a body with optional stall and drop points.
struct TStream {
    // Shared by every call of the provider for one reply. Stalled makes the stall point fire once,
    // even when the offset stays at it.
    std::shared_ptr<TBodySource> Source;
    int64_t StallAt = -1;
    int64_t DropAt = -1;
    bool Stalled = false;
};

// More asks for further calls, Done ends a chunked or close-framed body, and Abort makes the
// provider return false.
enum class TStep { More, Done, Abort };

} // namespace

// ----- TRecordedRequest ----------------------------------------------------------------------

std::size_t TRecordedRequest::HeaderCount(const std::string& Name) const {
    return static_cast<std::size_t>(
        std::count_if(Headers.begin(), Headers.end(), [&](const auto& h) {
            // Counts every header with that name in any letter case, so a header sent twice gives
            // 2.
            return strcasecmp(h.first.c_str(), Name.c_str()) == 0;
        }));
}

std::string TRecordedRequest::Header(const std::string& Name) const {
    // Returns the first match in recorded order. An absent header gives the same empty string as a
    // header present with an empty value.
    for (const auto& [name, value] : Headers)
        if (strcasecmp(name.c_str(), Name.c_str()) == 0)
            return value;
    return {};
}

// ----- TScriptedReply ------------------------------------------------------------------------

TScriptedReply TScriptedReply::Json(std::string Body, int Status) {
    TScriptedReply r;
    r.StatusCode = Status;
    r.Body = std::move(Body);
    return r;
}

TScriptedReply TScriptedReply::Text(std::string Body, int Status, std::string ContentType) {
    TScriptedReply r;
    r.StatusCode = Status;
    r.Body = std::move(Body);
    r.ContentType = std::move(ContentType);
    return r;
}

TScriptedReply TScriptedReply::Status(int Status) {
    TScriptedReply r;
    r.StatusCode = Status;
    // With an empty content type and an empty body, Apply sets no content at all for a plain
    // reply, so a status-only reply has no body.
    r.ContentType.clear();
    return r;
}

TScriptedReply TScriptedReply::Redirect(std::string Location, int Status) {
    TScriptedReply r = TScriptedReply::Status(Status);
    r.Headers.emplace_back("Location", std::move(Location));
    return r;
}

TScriptedReply TScriptedReply::Generated(int64_t Size) {
    TScriptedReply r;
    r.ContentType = "application/octet-stream";
    // A GeneratedSize >= 0 makes Apply choose the pattern body ahead of File and Body.
    r.GeneratedSize = Size;
    return r;
}

TScriptedReply TScriptedReply::FromFile(std::string Path) {
    TScriptedReply r;
    r.ContentType = "application/octet-stream";
    // The file is only opened when a request is served, so it may be created after the reply is
    // registered.
    r.File = std::move(Path);
    return r;
}

// ----- TLoopbackPort -------------------------------------------------------------------------

TLoopbackPort::TLoopbackPort(bool Listen) {
    // Non-blocking, so the accept4 in Contacted returns at once when no connection is waiting.
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FSocket < 0)
        throw std::runtime_error("loopback port: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Port 0 gets a free port from the kernel. Only Listen accepts connections, with a backlog of
    // 8.
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        (Listen && ::listen(FSocket, 8) != 0)) {
        ::close(FSocket);
        throw std::runtime_error("loopback port: bind");
    }
    // Bound but not listening keeps the port reserved, so nobody else can start answering it.
    FPort = ntohs(addr.sin_port);
}

TLoopbackPort::~TLoopbackPort() {
    ::close(FSocket);
}

// The result sticks: once a connection has been seen, later calls return true. Without Listen,
// accept4 fails every time, so the result stays false.
bool TLoopbackPort::Contacted() {
    // The kernel completes the handshake without accept(), so a finished client's connection
    // is waiting here if it ever connected.
    const int conn = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
        ::close(conn);
        FContacted = true;
    }
    return FContacted;
}

// ----- TTestServer ---------------------------------------------------------------------------

std::string TTestServer::CaFile() {
    // The first call builds the whole certificate set through Pki.
    return Pki().CaPath;
}

void TTestServer::TrustTestCa() {
    static std::once_flag once;
    // Runs once per process, however many servers start. A later settings change can still replace
    // CaFile.
    std::call_once(once, [] {
        // The environment for the programs the tests start, the settings for this one.
        ::setenv("BRAVUNO_CA_FILE", CaFile().c_str(), 1);
        TKelvoSettings settings = KelvoSettings();
        settings.CaFile = CaFile();
        SetKelvoSettings(settings);
    });
}

unsigned char TTestServer::PatternByte(uint64_t Offset) {
    // The same byte the generated body sends at Offset, so a test can check any slice of a
    // download.
    return PatternTable()[Offset % kPatternPeriod];
}

std::string TTestServer::PatternBytes(uint64_t Offset, std::size_t Count) {
    // Builds the string byte by byte, so Count may exceed kPiece.
    std::string out;
    out.reserve(Count);
    for (std::size_t i = 0; i < Count; ++i)
        out += static_cast<char>(PatternByte(Offset + i));
    return out;
}

bool TTestServer::FileHoldsPattern(const std::string& Path, uint64_t Size) {
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // The size must match first. After that, each read is compared with the table at the same
    // offset. A short read compares only the bytes that arrived and carries on from there. An
    // error or an early end of file gives false. An empty file with Size 0 gives true.
    bool ok = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == Size;
    std::vector<char> buffer(kPiece);
    uint64_t offset = 0;
    while (ok && offset < Size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<uint64_t>(kPiece, Size - offset));
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n <= 0) {
            ok = false;
            break;
        }
        ok = std::memcmp(buffer.data(), PatternTable() + offset % kPatternPeriod,
                         static_cast<std::size_t>(n)) == 0;
        offset += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return ok;
}

TTestServer::TTestServer() : TTestServer(TOptions{}) {}

TTestServer::TTestServer(const TOptions& Options) {
    // A client that hangs up mid-reply must not kill the test process.
    static std::once_flag sigpipe;
    std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    TrustTestCa();

    TPki& pki = Pki();
    // Picks the server certificate. All three share ServerKey.
    X509* cert = Options.Cert == TCert::Untrusted   ? pki.Untrusted
                 : Options.Cert == TCert::WrongHost ? pki.WrongHost
                                                    : pki.Trusted;
    FServer = std::make_unique<httplib::SSLServer>(cert, pki.ServerKey);
    if (!FServer->is_valid())
        throw std::runtime_error("test server: TLS set-up failed");
    // Allows one request per connection, so each request arrives on a new connection.
    FServer->set_keep_alive_timeout(1);
    FServer->set_keep_alive_max_count(1);
    // A handler that throws turns into a 500 reply instead of escaping into the library.
    FServer->set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                      std::exception_ptr) { res.status = 500; });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        Handle(req, res);
    };
    // Every method's pattern matches every path. Routing then happens in Handle by exact path, and
    // an unregistered path gets 404 there.
    const std::string any = ".*";
    FServer->Get(any, handler);
    FServer->Post(any, handler);
    FServer->Put(any, handler);
    FServer->Patch(any, handler);
    FServer->Delete(any, handler);
    FServer->Options(any, handler);

    // Binding happens before the thread starts, so the port is known when the constructor returns
    // and a bind failure throws in the caller.
    FPort = FServer->bind_to_any_port("127.0.0.1");
    if (FPort <= 0)
        throw std::runtime_error("test server: cannot bind to 127.0.0.1");
    // finished ends the wait below if listen_after_bind returns at once, for example on failure;
    // without it the loop would spin forever.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    FThread = std::thread([this, finished] {
        FServer->listen_after_bind();
        finished->store(true);
    });
    // stop() only takes effect once the accept loop runs.
    while (!FServer->is_running() && !finished->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TTestServer::~TTestServer() {
    {
        // FStopping is set under the lock and then notified. Handlers blocked in Stall or Pause
        // return first, with Stall reporting false so its stream aborts, before the listener is
        // stopped and joined.
        std::lock_guard<std::mutex> lock(FMutex);
        FStopping = true;
    }
    FChanged.notify_all();
    FServer->stop();
    if (FThread.joinable())
        FThread.join();
}

std::string TTestServer::BaseUrl() const {
    return "https://127.0.0.1:" + std::to_string(FPort);
}

void TTestServer::On(const std::string& Path, THandler Handler) {
    std::lock_guard<std::mutex> lock(FMutex);
    // A later call for the same path replaces the earlier handler. Handle matches it against the
    // request path exactly.
    FHandlers[Path] = std::move(Handler);
}

void TTestServer::Serve(const std::string& Path, TScriptedReply Reply) {
    // The reply is copied into the handler, so every request to Path gets the same scripted reply.
    On(Path, [Reply = std::move(Reply)](const TRecordedRequest&) { return Reply; });
}

void TTestServer::ServeRedirectChain(const std::string& Path, int Count, const std::string& Final) {
    // Path redirects to Path/1, then to Path/2, and so on, with the last hop going to Final. For
    // example, Count 3 serves Path, Path/1 and Path/2, and Path/2 redirects to Final. Count 0
    // registers nothing.
    for (int i = 0; i < Count; ++i) {
        const std::string from = i == 0 ? Path : Path + "/" + std::to_string(i);
        const std::string to = i + 1 == Count ? Final : Url(Path + "/" + std::to_string(i + 1));
        Serve(from, TScriptedReply::Redirect(to));
    }
}

std::vector<TRecordedRequest> TTestServer::Requests() const {
    std::lock_guard<std::mutex> lock(FMutex);
    // Returns a copy under the lock, so handlers on server threads can keep appending.
    return FRequests;
}

std::size_t TTestServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FRequests.size();
}

void TTestServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(FMutex);
    FRequests.clear();
}

bool TTestServer::WaitForRequests(std::size_t Count, std::chrono::milliseconds Timeout) const {
    std::unique_lock<std::mutex> lock(FMutex);
    // Counts requests since the last ClearRequests. The predicate is checked before waiting, so a
    // count that is already reached returns true at once.
    return FChanged.wait_for(lock, Timeout, [&] { return FRequests.size() >= Count; });
}

std::size_t TTestServer::StallCount() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FStalls;
}

bool TTestServer::WaitForStall(std::size_t Count, std::chrono::milliseconds Timeout) const {
    std::unique_lock<std::mutex> lock(FMutex);
    return FChanged.wait_for(lock, Timeout, [&] { return FStalls >= Count; });
}

void TTestServer::ReleaseStalls() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // Raises the generation, which releases every stall waiting now. A stall that begins later
        // waits for the next release.
        ++FReleases;
    }
    FChanged.notify_all();
}

bool TTestServer::Stall() {
    std::unique_lock<std::mutex> lock(FMutex);
    // The stall is counted and WaitForStall is woken first. Then Stall waits for a release newer
    // than the one seen on entry, or for shutdown. It returns false on shutdown, and the stream
    // turns that into an abort.
    ++FStalls;
    FChanged.notify_all();
    const uint64_t generation = FReleases;
    FChanged.wait(lock, [&] { return FStopping || FReleases != generation; });
    return !FStopping;
}

void TTestServer::Pause(std::chrono::milliseconds Delay) {
    std::unique_lock<std::mutex> lock(FMutex);
    // A sleep that the destructor cuts short.
    FChanged.wait_for(lock, Delay, [&] { return FStopping; });
}

void TTestServer::Handle(const httplib::Request& Req, httplib::Response& Res) {
    TRecordedRequest rec;
    rec.Method = Req.method;
    rec.Path = Req.path;
    rec.Target = Req.target;
    for (const auto& [name, value] : Req.headers) {
        // The server library files the connection's addresses among the headers.
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
            name != "LOCAL_PORT")
            rec.Headers.emplace_back(name, value);
    }
    rec.Body = Req.body;
    THandler handler;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // The request is recorded before its handler runs, so a waiting test sees it even when the
        // reply stalls.
        FRequests.push_back(rec);
        const auto it = FHandlers.find(Req.path);
        if (it != FHandlers.end())
            handler = it->second;
    }
    FChanged.notify_all();
    // Ranges are served by the scripted reply alone, never by the server library.
    const_cast<httplib::Request&>(Req).ranges.clear();
    // The handler runs outside the lock, so it may call On or Requests itself.
    Apply(handler ? handler(rec) : TScriptedReply::Text("not found", 404), rec, Res);
}

void TTestServer::Apply(const TScriptedReply& Reply, const TRecordedRequest& Req,
                        httplib::Response& Res) {
    // The delay and stall happen before any status or header is set, so nothing of this reply
    // reaches the client until they pass.
    if (Reply.Delay.count() > 0)
        Pause(Reply.Delay);
    if (Reply.StallBeforeReply)
        Stall();

    Res.status = Reply.StatusCode;
    for (const auto& [name, value] : Reply.Headers)
        Res.set_header(name, value);

    std::shared_ptr<TBodySource> source;
    // The body source is chosen in order: generated pattern, then file, then the scripted Body.
    if (Reply.GeneratedSize >= 0) {
        source = std::make_shared<TPatternBody>(Reply.GeneratedSize);
    } else if (!Reply.File.empty()) {
        const int fd = ::open(Reply.File.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0)
                ::close(fd);
            // A file that cannot be opened replaces the scripted status with 404.
            Res.status = 404;
            Res.set_content("no such file", "text/plain");
            return;
        }
        source = std::make_shared<TFileBody>(fd, static_cast<int64_t>(st.st_size));
    } else {
        // A length-framed text body with no stall, drop or drip is handed to the library as
        // ordinary content. Anything else streams through a TStringBody.
        const bool plain = Reply.Framing == TScriptedReply::TFraming::Length &&
                           Reply.StallAfter < 0 && Reply.DropAfter < 0 &&
                           Reply.DripEvery.count() == 0;
        if (plain) {
            if (!Reply.Body.empty() || !Reply.ContentType.empty())
                Res.set_content(Reply.Body, Reply.ContentType);
            return;
        }
        source = std::make_shared<TStringBody>(Reply.Body);
    }

    const std::string type =
        Reply.ContentType.empty() ? "application/octet-stream" : Reply.ContentType;
    // Ranges apply only to a 200. When ServeRange sets a 416, the reply ends here.
    if (Reply.Ranges && Reply.StatusCode == 200 && !ServeRange(Reply, Req, source, Res, type))
        return;
    const int64_t size = source->Size();
    // An empty length-framed body goes out as plain content, so the provider is only used for
    // non-empty bodies or for chunked and close framing.
    if (size == 0 && Reply.Framing == TScriptedReply::TFraming::Length) {
        Res.set_content("", type);
        return;
    }

    auto stream = std::make_shared<TStream>();
    stream->Source = source;
    stream->StallAt = Reply.StallAfter;
    stream->DropAt = Reply.DropAfter;
    const std::chrono::milliseconds drip = Reply.DripEvery;
    // One step of the body: the next piece, or the end, or a stall or drop point.
    auto step = [this, stream, size, drip](uint64_t Offset, httplib::DataSink& Sink) {
        const auto at = static_cast<int64_t>(Offset);
        // The drop check comes first. Once the offset reaches DropAt, the connection is cut, even
        // at the end of the body.
        if (stream->DropAt >= 0 && at >= stream->DropAt)
            return TStep::Abort;
        // The stall fires once, when the offset first reaches StallAt.
        if (stream->StallAt >= 0 && !stream->Stalled && at >= stream->StallAt) {
            stream->Stalled = true;
            if (!Stall())
                return TStep::Abort;
        }
        if (at >= size)
            return TStep::Done;
        // Pieces are cut at the drop and stall points so that those points land exactly. For
        // example, size 200000 with StallAt 70000 sends 65536, then 4464 bytes up to 70000, then
        // stalls, then sends pieces from 70000.
        int64_t n = std::min<int64_t>(size - at, static_cast<int64_t>(kPiece));
        if (stream->DropAt > at)
            n = std::min(n, stream->DropAt - at);
        if (stream->StallAt > at && !stream->Stalled)
            n = std::min(n, stream->StallAt - at);
        // Drip sends a single byte after each pause, once the cuts above are applied.
        if (drip.count() > 0) {
            Pause(drip);
            n = 1;
        }
        return stream->Source->Write(Offset, static_cast<std::size_t>(n), Sink) ? TStep::More
                                                                                : TStep::Abort;
    };

    switch (Reply.Framing) {
    case TScriptedReply::TFraming::Length:
        // With length framing, the library sends Content-Length and calls the provider until size
        // bytes have been written.
        Res.set_content_provider(static_cast<std::size_t>(size), type,
                                 [step](std::size_t Offset, std::size_t, httplib::DataSink& Sink) {
                                     return step(Offset, Sink) != TStep::Abort;
                                 });
        break;
    case TScriptedReply::TFraming::Chunked:
    case TScriptedReply::TFraming::Close: {
        // Chunked and close framing end the body with Sink.done(). Close framing sends no length,
        // so the end of the body is the connection closing.
        auto provider = [step](std::size_t Offset, httplib::DataSink& Sink) {
            const TStep s = step(Offset, Sink);
            if (s == TStep::Done)
                Sink.done();
            return s != TStep::Abort;
        };
        if (Reply.Framing == TScriptedReply::TFraming::Chunked)
            Res.set_chunked_content_provider(type, provider);
        else
            Res.set_content_provider(type, provider);
        break;
    }
    }
}

} // namespace kelvo
