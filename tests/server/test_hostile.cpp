// The service against a hostile client on the same machine: floods, slow connections, planted
// files in the data folder and operator files that never end.
#include "KelvoOpenSsl.h"
#include "ServiceTestKit.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace kelvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the system time cannot skew the measured durations.
double SecondsSince(Clock::time_point Start) {
    return std::chrono::duration<double>(Clock::now() - Start).count();
}

// Resident memory of this process, which runs the service in-process.
size_t ResidentBytes() {
    // The second field of /proc/self/statm is the resident set in pages, multiplied here by the
    // page size. A missing file or a failed parse gives 0.
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The highest resident memory seen while it lives.
class TPeakMemory {
  public:
    // The sampling thread starts at once and reads resident memory every 5 ms, so a spike shorter
    // than that can go unseen.
    TPeakMemory() : FPeak(ResidentBytes()) {
        FThread = std::thread([this] {
            while (!FStop) {
                size_t now = ResidentBytes();
                if (now > FPeak)
                    FPeak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~TPeakMemory() { Stop(); }
    // Can be called more than once: the destructor calls it again, and join is skipped once the
    // thread has ended. Returns the largest sample, never less than the value at construction.
    size_t Stop() {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        return FPeak;
    }

  private:
    std::atomic<bool> FStop{false};
    // Written only by the sampling thread, and read by Stop after the join.
    std::atomic<size_t> FPeak;
    std::thread FThread;
};

// A client that writes whatever it likes over TLS (or plain TCP), as an attacker would. Every
// socket operation gives up after a few seconds, so a service that hangs fails the test instead
// of hanging it.
class TRawClient {
  public:
    TRawClient() = default;
    TRawClient(const TRawClient&) = delete;
    TRawClient& operator=(const TRawClient&) = delete;
    ~TRawClient() {
        if (FSsl)
            SSL_free(FSsl);
        if (FCtx)
            SSL_CTX_free(FCtx);
        if (FFd >= 0)
            close(FFd);
    }

    // The receive and send timeouts make every blocking read and write fail after TimeoutSeconds,
    // including those inside the TLS calls. TCP_NODELAY sends single bytes at once instead of
    // holding them back, which the byte-at-a-time tests rely on.
    bool Connect(int Port, int TimeoutSeconds = 5) {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FFd < 0)
            return false;
        timeval tv{TimeoutSeconds, 0};
        setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(Port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    // The handshake succeeds only if the server's certificate verifies against CaFile. Whatever
    // was allocated before a failure is freed by the destructor.
    bool Handshake(const std::string& CaFile) {
        FCtx = SSL_CTX_new(TLS_client_method());
        if (!FCtx || SSL_CTX_load_verify_locations(FCtx, CaFile.c_str(), nullptr) != 1)
            return false;
        SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER, nullptr);
        FSsl = SSL_new(FCtx);
        if (!FSsl)
            return false;
        SSL_set_fd(FSsl, FFd);
        SSL_set1_host(FSsl, "127.0.0.1");
        return SSL_connect(FSsl) == 1;
    }

    bool Open(int Port, const std::string& CaFile, int TimeoutSeconds = 5) {
        return Connect(Port, TimeoutSeconds) && Handshake(CaFile);
    }

    // SSL_write_ex may write less than asked, so the loop resumes where it stopped. Any failure,
    // such as a timeout or the peer closing, returns false.
    bool Send(const std::string& Data) {
        size_t done = 0;
        while (done < Data.size()) {
            size_t n = 0;
            if (SSL_write_ex(FSsl, Data.data() + done, Data.size() - done, &n) != 1)
                return false;
            done += n;
        }
        return true;
    }

    // Reads until the service closes the connection, a read fails or Limit bytes came.
    std::string ReadToEnd(size_t Limit = 1 << 20) {
        // Limit is checked only between reads, so up to 16 KiB beyond it may be returned. The 1
        // MiB default keeps an endless reply from filling memory.
        std::string out;
        char buf[16384];
        while (out.size() < Limit) {
            size_t n = 0;
            if (SSL_read_ex(FSsl, buf, sizeof buf, &n) != 1)
                break;
            out.append(buf, n);
        }
        return out;
    }

    // True once the service has closed (or reset) the connection; waits at most the timeout.
    bool ClosedByPeer() {
        // Reads the raw socket, bypassing TLS. 0 means an orderly close, and any error other than
        // the receive timeout means a reset. Arriving data or a timeout both count as still open.
        char c;
        ssize_t n = recv(FFd, &c, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

  private:
    int FFd = -1;
    SSL_CTX* FCtx = nullptr;
    SSL* FSsl = nullptr;
};

// The status line's code of a raw reply; 0 when there is none.
int StatusOf(const std::string& Reply) {
    // compare is bounded by the reply's length, so a short reply fails it. The size check ensures
    // three digits follow; for example, "HTTP/1.1 413 ..." gives 413.
    if (Reply.compare(0, 9, "HTTP/1.1 ") != 0 || Reply.size() < 12)
        return 0;
    return std::atoi(Reply.substr(9, 3).c_str());
}

constexpr size_t kMiB = 1024 * 1024;

class ServiceHostile : public TServiceTest {
  protected:
    // Puts the real port in Host. Extra adds header lines, and the final CRLF ends the head, so a
    // body may follow directly.
    std::string Head(const std::string& Extra) const {
        return "POST /fullversion/kelvo_api.php HTTP/1.1\r\nHost: 127.0.0.1:" +
               std::to_string(Server->Port()) +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\n" + Extra + "\r\n";
    }
};

TEST_F(ServiceHostile, FloodsAreCutBeforeTheyAreBuffered) {
    Start();
    // A 200 MB chunked body, and 100,000 header lines of 1 KB: the service must stop reading
    // long before either is through, and end with an error or by hanging up.
    std::string chunk(64 * 1024, 'a');
    chunk = "10000\r\n" + chunk + "\r\n";
    // Each line is 1009 bytes, so 100,000 of them come to about 100 MB.
    std::string header = "X-Pad: " + std::string(1000, 'h') + "\r\n";
    struct TCase {
        const char* What;
        std::string Start;
        const std::string* Repeat;
        size_t Times;
    };
    // 200 MiB divided into 64 KiB chunks gives 3200 pieces.
    const TCase cases[] = {
        // Header lines first: the other flood could leave the heap grown and hide this one.
        {"header lines", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", &header, 100000},
        {"chunked body", Head("Transfer-Encoding: chunked\r\n"), &chunk, 200 * kMiB / 65536},
    };
    for (const auto& c : cases) {
        // Taken before the connection opens, so the growth includes everything the service
        // buffered for this flood.
        const size_t before = ResidentBytes();
        TPeakMemory peak;
        TRawClient client;
        ASSERT_TRUE(client.Open(Server->Port(), Server->Certificate().CaFile)) << c.What;
        const auto started = Clock::now();
        size_t sent = 0;
        bool ok = client.Send(c.Start);
        // Sending stops at the first failed write, which is what a hang-up or a stalled reader
        // produces once the socket timeout expires. sent counts only pieces that fully went out.
        while (ok && sent < c.Times) {
            ok = client.Send(*c.Repeat);
            sent += ok;
        }
        std::string reply = client.ReadToEnd();
        const size_t grown = peak.Stop() - before;
        std::printf("%s: %zu of %zu pieces sent in %.2f s, memory +%.1f MB, reply \"%s\"\n", c.What,
                    sent, c.Times, SecondsSince(started), double(grown) / kMiB,
                    reply.substr(0, reply.find('\r')).c_str());
        // 16 MiB is far below either flood's size, so staying under it means the service dropped
        // the data rather than buffering it.
        EXPECT_LT(grown, 16 * kMiB) << c.What;
        int status = StatusOf(reply);
        // An empty reply (a hang-up with no status line) passes, as does any status of 400 or
        // above. Text without a status line fails.
        EXPECT_TRUE(status == 0 ? reply.empty() : status >= 400) << c.What << ": " << reply;
        // If every piece went through, the service read the whole flood instead of cutting it.
        EXPECT_LT(sent, c.Times) << c.What << ": the service read it all";
    }
    // And it still serves.
    EXPECT_EQ(Get("/").Status, 200);
}

TEST_F(ServiceHostile, SlowClientsDoNotKeepOthersOut) {
    Start();
    const int port = Server->Port();
    const std::string ca = Server->Certificate().CaFile;
    // 64 connections that shook hands and send their request body a byte at a time, 64 more
    // that do so with their head, and more that never even start the handshake: far more than
    // one address may hold, so the oldest must make room.
    std::vector<std::unique_ptr<TRawClient>> slow;
    // The first 64 send a head announcing 8000 body bytes followed by one body byte. The next 64
    // send only the first letter of their request line.
    for (int i = 0; i < 128; ++i) {
        auto c = std::make_unique<TRawClient>();
        // Two-second timeouts keep the loop bounded if the service stops accepting connections.
        bool open = c->Open(port, ca, 2);
        EXPECT_TRUE(open) << "slow connection " << i << " was not taken";
        if (!open)
            break;
        c->Send(i < 64 ? Head("Content-Length: 8000\r\n") + "a" : std::string("P"));
        slow.push_back(std::move(c));
    }
    // Only these handshaken clients can write more below; the ones added next never start TLS.
    const size_t handshaken = slow.size();
    for (int i = 0; i < 100; ++i) {
        auto c = std::make_unique<TRawClient>();
        ASSERT_TRUE(c->Connect(port)) << "silent connection " << i;
        slow.push_back(std::move(c));
    }
    // In each round, every slow client sends one more byte to stay active, and then a fresh
    // request must be answered within a second.
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < handshaken; ++i)
            slow[i]->Send("O");
        THttpRequest r;
        r.Url = Url("/fullversion/kelvo_api.php");
        r.CaFile = ca;
        r.Method = "POST";
        // A token of 64 zeros belongs to no registration, so a served request comes back with the
        // code "token".
        r.Body = Form({{"action", "status"}, {"lang", "en"}, {"token", std::string(64, '0')}});
        r.TimeoutMs = 5000;
        const auto started = Clock::now();
        THttpReply reply = Https(r);
        const double took = SecondsSince(started);
        std::printf("fresh status request with slow connections open: %.3f s\n", took);
        EXPECT_EQ(ParseApi(reply).Code, "token") << "round " << round << ": " << reply.Error;
        EXPECT_LT(took, 1.0) << "round " << round;
    }
}

TEST_F(ServiceHostile, ARequestHeadMustArriveWithinFiveSeconds) {
    Start();
    TRawClient client;
    // The one-second socket timeout makes each ClosedByPeer call below wait about a second at
    // most.
    ASSERT_TRUE(client.Open(Server->Port(), Server->Certificate().CaFile, 1));
    // A byte every quarter second: never idle, but never done either.
    const std::string head = Head("X-Pad: " + std::string(200, 'x') + "\r\n");
    const auto started = Clock::now();
    bool closed = false;
    // At four bytes a second the head would take far longer than 12 seconds, so the cap ends the
    // loop if the service never cuts it. A failed write marks the connection as closed.
    for (size_t i = 0; i < head.size() && SecondsSince(started) < 12 && !closed; ++i) {
        closed = !client.Send(head.substr(i, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // If every write succeeded, the raw socket is probed until the close shows or 12 seconds pass.
    while (!closed && SecondsSince(started) < 12)
        closed = client.ClosedByPeer();
    const double took = SecondsSince(started);
    std::printf("a request head sent a byte at a time was cut after %.2f s\n", took);
    EXPECT_TRUE(closed);
    // The window is 4.5 to 7 seconds: the connection must not be cut early just for being slow,
    // yet must be cut near the five-second limit even though it never goes idle.
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 7.0);
}

TEST_F(ServiceHostile, RequestsOverTheLimitsAreRefusedHoweverTheyAreFramed) {
    Start();
    // Splits Body into pieces of Piece bytes, each preceded by its length in hex, and ends with
    // the zero-length chunk. For example, the 24-byte countries form with Piece 5 gives chunks of
    // 5, 5, 5, 5 and 4.
    auto chunked = [](const std::string& Body, size_t Piece) {
        std::string out;
        char size[16];
        for (size_t at = 0; at < Body.size(); at += Piece) {
            std::string part = Body.substr(at, Piece);
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    // Makes the service hang up after replying, so ReadToEnd returns instead of waiting out the
    // timeout.
    const std::string close = "Connection: close\r\n";
    // 24 bytes, the length given in the Content-Length headers below.
    const std::string countries = "action=countries&lang=en";
    struct TCase {
        const char* What;
        std::string Request;
        int Status;
        std::string Code; // the endpoint's code; empty for a page
    };
    // The single-chunk case announces 0x100000 bytes but sends only 9000, so the refusal must come
    // from the announced size. With the rest of the head, one 15000-byte header stays under 16
    // KiB, while two of 9000 bytes do not.
    const TCase cases[] = {
        {"a small chunked body is read",
         Head(close + "Transfer-Encoding: chunked\r\n") + chunked(countries, 5), 200, ""},
        {"a chunked body over 8 KiB",
         Head(close + "Transfer-Encoding: chunked\r\n") +
             chunked("action=countries&x=" + std::string(9000, 'x'), 100),
         413, "too_large"},
        {"a chunked body in one oversized chunk",
         Head(close + "Transfer-Encoding: chunked\r\n") + "100000\r\n" + std::string(9000, 'x'),
         413, "too_large"},
        {"an announced length over 8 KiB", Head(close + "Content-Length: 100000000\r\n"), 413,
         "too_large"},
        {"a compressed body",
         Head(close + "Content-Encoding: gzip\r\nContent-Length: 24\r\n") + countries, 415,
         "content_type"},
        {"a request line over 16 KiB",
         "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431, ""},
        {"headers over 16 KiB in all",
         Head(close + "X-A: " + std::string(9000, 'a') + "\r\nX-B: " + std::string(9000, 'b') +
              "\r\nContent-Length: 24\r\n") +
             countries,
         431, "too_large"},
        {"headers just under 16 KiB",
         Head(close + "X-A: " + std::string(15000, 'a') + "\r\nContent-Length: 24\r\n") + countries,
         200, ""},
        {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", 400, ""},
    };
    for (const auto& c : cases) {
        TRawClient client;
        ASSERT_TRUE(client.Open(Server->Port(), Server->Certificate().CaFile)) << c.What;
        client.Send(c.Request);
        std::string reply = client.ReadToEnd();
        EXPECT_EQ(StatusOf(reply), c.Status) << c.What << ": " << reply.substr(0, 200);
        if (!c.Code.empty()) {
            THttpReply body;
            body.Status = c.Status;
            // The JSON body begins after the first blank line, which ends the status line and
            // headers.
            body.Body = reply.substr(reply.find("\r\n\r\n") + 4);
            TApiResult r = ParseApi(body);
            EXPECT_EQ(r.Code, c.Code) << c.What;
        }
    }
    // Within the limits a connection carries one request after another.
    TRawClient kept;
    ASSERT_TRUE(kept.Open(Server->Port(), Server->Certificate().CaFile));
    // Two requests go in one write. The first keeps the connection open and the second closes it,
    // so ReadToEnd collects both replies.
    kept.Send(Head("Content-Length: 24\r\n") + countries + Head(close + "Content-Length: 24\r\n") +
              countries);
    std::string both = kept.ReadToEnd();
    EXPECT_EQ(StatusOf(both), 200);
    // Searching from offset 10 skips the first status line, so only a second 200 reply can match.
    EXPECT_NE(both.find("HTTP/1.1 200 OK", 10), std::string::npos) << both.substr(0, 300);
    // The client that waited for "100 Continue" gets its answer once it sends the body.
    TRawClient waiting;
    ASSERT_TRUE(waiting.Open(Server->Port(), Server->Certificate().CaFile));
    waiting.Send(Head(close + "Expect: 100-continue\r\nContent-Length: 24\r\n"));
    // The pause lets the service answer the head with 100 Continue before the body arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waiting.Send(countries);
    std::string reply = waiting.ReadToEnd();
    // The interim 100 reply comes first, and the final 200 must follow directly after its blank
    // line.
    EXPECT_EQ(StatusOf(reply), 100);
    EXPECT_NE(reply.find("\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << reply.substr(0, 300);
    EXPECT_NE(reply.find("\"countries\":[{"), std::string::npos);
}

// What someone else could plant in the data folder while the service is not running.
TEST_F(ServiceHostile, RefusesADataFolderThatOthersCanWrite) {
    struct TCase {
        const char* What;
        std::function<void(const std::string&)> Plant;
        const char* Named; // in the reason given
    };
    // Returns a step that chmods a path inside the data folder; an empty File means the folder
    // itself.
    auto mode = [](const char* File, mode_t Mode) {
        return [File, Mode](const std::string& Data) {
            ASSERT_EQ(chmod((Data + File).c_str(), Mode), 0) << File;
        };
    };
    const TCase cases[] = {
        {"a world-writable folder", mode("", 0777), "may be written by others"},
        {"a group-writable folder", mode("", 0770), "may be written by others"},
        {"a writable private key", mode("/server.key", 0666), "server.key"},
        {"a writable CA", mode("/ca.pem", 0646), "ca.pem"},
        {"a writable server certificate", mode("/server.pem", 0620), "server.pem"},
        {"a writable database", mode("/registrations.sqlite3", 0664), "registrations.sqlite3"},
        {"a database that links elsewhere",
         [](const std::string& Data) {
             std::string db = Data + "/registrations.sqlite3";
             std::filesystem::rename(db, db + ".elsewhere");
             std::filesystem::create_symlink(db + ".elsewhere", db);
         },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        TTempDir dir;
        TServerConfig config = Config();
        // Each case gets a fresh data folder. It is filled by a first start whose server is
        // destroyed at the end of the inner scope, before anything is planted.
        config.DataDir = dir.Path().string() + "/data";
        {
            TRegistrationServer first(config);
            std::string err;
            ASSERT_TRUE(first.Start(err)) << err;
        }
        std::string ca = ReadAll(config.DataDir + "/ca.pem");
        // After planting, the start must fail, naming both the cause and the folder, and must
        // leave ca.pem as it was.
        c.Plant(config.DataDir);
        TRegistrationServer planted(config);
        std::string err;
        EXPECT_FALSE(planted.Start(err)) << c.What;
        EXPECT_NE(err.find(c.Named), std::string::npos) << c.What << ": " << err;
        EXPECT_NE(err.find(config.DataDir), std::string::npos) << c.What << ": " << err;
        if (std::filesystem::is_directory(config.DataDir)) {
            EXPECT_EQ(ReadAll(config.DataDir + "/ca.pem"), ca) << c.What << ": left as it was";
        }
    }
}

// A CA (and a server certificate for the loopback names signed by it) with the extensions given,
// written over the data folder's set as an attacker would plant it.
void PlantCertificates(const std::string& Data, const char* Basic, const char* Names) {
    const TKey caKey(EVP_EC_gen("P-256"));
    const TKey key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(caKey && key);
    auto make = [&](EVP_PKEY* Subject, const char* Cn, X509* Issuer) {
        TCert made(X509_new());
        X509* x = made.get();
        // Version value 2 means an X.509 v3 certificate, which extensions need. The CA gets serial
        // 1 and the leaf serial 2.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), Issuer ? 2 : 1);
        // Valid from an hour in the past, so a slightly lagging clock still accepts it, until 90
        // days ahead.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 90L * 24 * 3600);
        X509_set_pubkey(x, Subject);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(Cn), -1, -1, 0);
        X509_set_issuer_name(x, X509_get_subject_name(Issuer ? Issuer : x));
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The context names the issuer (the certificate itself when self-signed) for extensions
        // that refer to it.
        X509V3_set_ctx(&ctx, Issuer ? Issuer : x, x, nullptr, nullptr, 0);
        auto add = [&](int Nid, const char* Value) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, Nid, Value);
            EXPECT_TRUE(e) << Value;
            if (e)
                X509_add_ext(x, e, -1);
            X509_EXTENSION_free(e);
        };
        if (!Issuer) {
            add(NID_basic_constraints, Basic);
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
            if (Names)
                add(NID_name_constraints, Names);
        } else {
            add(NID_basic_constraints, "critical,CA:FALSE");
            add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        }
        X509_sign(x, caKey.get(), EVP_sha256());
        return made;
    };
    const TCert ca = make(caKey.get(), "Planted CA", nullptr);
    const TCert cert = make(key.get(), "localhost", ca.get());
    // ASSERT_TRUE inside the lambda only returns from the lambda, so a file that cannot be opened
    // fails the test without writing. Each PEM writer returns 1 on success.
    auto write = [](const std::string& Path, const std::function<int(FILE*)>& Put) {
        FILE* f = std::fopen(Path.c_str(), "wb");
        ASSERT_TRUE(f) << Path;
        EXPECT_EQ(Put(f), 1);
        std::fclose(f);
    };
    write(Data + "/ca.pem", [&](FILE* F) { return PEM_write_X509(F, ca.get()); });
    write(Data + "/server.pem", [&](FILE* F) { return PEM_write_X509(F, cert.get()); });
    write(Data + "/server.key", [&](FILE* F) {
        return PEM_write_PrivateKey(F, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
}

TEST_F(ServiceHostile, APlantedCaWithoutOurLimitsIsReplaced) {
    // Permits only localhost and the single loopback addresses of IPv4 and IPv6, marked critical.
    const char* loopback =
        "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,"
        "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    // The same constraints plus one more permitted name, so they are wider than loopback.
    const std::string wider = std::string(loopback) + ",permitted;DNS:orvanta.com";
    // Dropping the first 9 characters, "critical,", leaves the same constraints without the
    // critical mark.
    const std::string notCritical = std::string(loopback).substr(9);
    struct TCase {
        const char* What;
        const char* Basic;
        const char* Names;
        bool Kept;
    };
    const TCase cases[] = {
        {"no limits at all", "CA:TRUE", nullptr, false},
        {"name constraints without a path length", "critical,CA:TRUE", loopback, false},
        {"path length 1", "critical,CA:TRUE,pathlen:1", loopback, false},
        {"path length 0 without name constraints", "critical,CA:TRUE,pathlen:0", nullptr, false},
        {"name constraints wider than loopback", "critical,CA:TRUE,pathlen:0", wider.c_str(),
         false},
        {"name constraints that are not critical", "critical,CA:TRUE,pathlen:0",
         notCritical.c_str(), false},
        {"exactly our limits", "critical,CA:TRUE,pathlen:0", loopback, true},
    };
    // The first start creates the data folder. Each case then stops the service, plants a set and
    // starts it again.
    Start();
    for (const auto& c : cases) {
        Server->Stop();
        PlantCertificates(Dir.Path().string() + "/data", c.Basic, c.Names);
        std::string planted = ReadAll(Dir.Path().string() + "/data/ca.pem");
        Start();
        // Only the CA with pathlen:0 and exactly these critical constraints may be kept. Any other
        // is replaced, and the service must serve either way.
        EXPECT_EQ(ReadAll(Server->Certificate().CaFile) == planted, c.Kept) << c.What;
        THttpReply r = Get("/");
        EXPECT_EQ(r.Status, 200) << c.What << ": " << r.Error;
    }
}

TEST_F(ServiceHostile, TheOutboxOpensOnlyWithItsKey) {
    Start();
    TPerson p;
    ASSERT_EQ(Register(p).Status, "pending");
    const std::string key = Server->OutboxKey();
    ASSERT_EQ(key.size(), 64u);
    const std::string wrong = std::string(64, '0');
    for (const std::string page : {"/outbox", "/outbox.json"}) {
        // Near misses of the key: none, empty, wrong, one character short, one too many, the wrong
        // key before the right one, a trailing slash, and the right key under another parameter.
        // Each must look like a missing page and leak neither the address nor a confirmation link.
        const std::string tries[] = {page,
                                     page + "?key=",
                                     page + "?key=" + wrong,
                                     page + "?key=" + key.substr(0, 63),
                                     page + "?key=" + key + "0",
                                     page + "?key=" + wrong + "&key=" + key,
                                     page + "/?key=" + key,
                                     page + "?t=" + key};
        for (const auto& path : tries) {
            THttpReply r = Get(path);
            EXPECT_EQ(r.Status, 404) << path;
            EXPECT_EQ(r.Body.find(p.Email), std::string::npos) << path;
            EXPECT_EQ(r.Body.find("/confirm?t="), std::string::npos) << path;
        }
        THttpReply open = Get(page + "?key=" + key);
        EXPECT_EQ(open.Status, 200) << page;
        EXPECT_NE(open.Body.find(p.Email), std::string::npos) << page;
    }
    EXPECT_EQ(Get("/").Body.find(key), std::string::npos) << "the start page does not give it away";

    // The key is kept for the service's own user only, and a restart makes a new one.
    const std::string file = Dir.Path().string() + "/data/outbox-key";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Only the owner may read or write the key file, which holds the key and a newline.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadAll(file), key + "\n");
    Server->Stop();
    Start();
    // A restart draws a new key, the old one opens nothing, and the file is rewritten with the new
    // key.
    EXPECT_NE(Server->OutboxKey(), key);
    EXPECT_EQ(Get("/outbox?key=" + key).Status, 404);
    EXPECT_EQ(ReadAll(file), Server->OutboxKey() + "\n");
}

TEST_F(ServiceHostile, RefusesInstallerFilesThatAreNotPlainFiles) {
    const std::string fifo = Dir.Path().string() + "/fifo.exe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = Dir.Path().string() + "/huge.exe";
    WriteAll(huge, "MZ");
    // At 513 MiB the file must be refused for its size alone.
    std::filesystem::resize_file(huge, 513u * 1024 * 1024); // sparse: no disk space taken
    struct TCase {
        std::string File;
        const char* Why;
    };
    // The devices, the FIFO and the directory must be refused by their type; the huge file by its
    // size.
    const TCase cases[] = {
        {"/dev/zero", "not a regular file"},
        {"/dev/urandom", "not a regular file"},
        {fifo, "not a regular file"},
        {Dir.Path().string(), "not a regular file"},
        {huge, "too large"},
    };
    for (const auto& c : cases) {
        TServerConfig config = Config();
        config.InstallerFile = c.File;
        TRegistrationServer s(config);
        std::string err;
        const auto started = Clock::now();
        EXPECT_FALSE(s.Start(err)) << c.File;
        // Under five seconds, so the checks cannot be reading the file: /dev/zero never ends, and
        // a FIFO with no writer blocks.
        EXPECT_LT(SecondsSince(started), 5.0) << c.File;
        EXPECT_NE(err.find(c.File), std::string::npos) << err;
        EXPECT_NE(err.find(c.Why), std::string::npos) << err;
    }
}

} // namespace
} // namespace kelvo::test
