// The service against a hostile client on the same machine: floods, slow connections, planted
// files in the data folder and operator files that never end.
#include "ServiceTestKit.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace kelvo::test {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point Start) {
    return std::chrono::duration<double>(Clock::now() - Start).count();
}

// Resident memory of this process, which runs the service in-process.
size_t ResidentBytes() {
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
    size_t Stop() {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        return FPeak;
    }

  private:
    std::atomic<bool> FStop{false};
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
    if (Reply.compare(0, 9, "HTTP/1.1 ") != 0 || Reply.size() < 12)
        return 0;
    return std::atoi(Reply.substr(9, 3).c_str());
}

constexpr size_t kMiB = 1024 * 1024;

class ServiceHostile : public TServiceTest {
  protected:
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
    std::string header = "X-Pad: " + std::string(1000, 'h') + "\r\n";
    struct TCase {
        const char* What;
        std::string Start;
        const std::string* Repeat;
        size_t Times;
    };
    const TCase cases[] = {
        // Header lines first: the other flood could leave the heap grown and hide this one.
        {"header lines", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", &header, 100000},
        {"chunked body", Head("Transfer-Encoding: chunked\r\n"), &chunk, 200 * kMiB / 65536},
    };
    for (const auto& c : cases) {
        const size_t before = ResidentBytes();
        TPeakMemory peak;
        TRawClient client;
        ASSERT_TRUE(client.Open(Server->Port(), Server->Certificate().CaFile)) << c.What;
        const auto started = Clock::now();
        size_t sent = 0;
        bool ok = client.Send(c.Start);
        while (ok && sent < c.Times) {
            ok = client.Send(*c.Repeat);
            sent += ok;
        }
        std::string reply = client.ReadToEnd();
        const size_t grown = peak.Stop() - before;
        std::printf("%s: %zu of %zu pieces sent in %.2f s, memory +%.1f MB, reply \"%s\"\n", c.What,
                    sent, c.Times, SecondsSince(started), double(grown) / kMiB,
                    reply.substr(0, reply.find('\r')).c_str());
        EXPECT_LT(grown, 16 * kMiB) << c.What;
        int status = StatusOf(reply);
        EXPECT_TRUE(status == 0 ? reply.empty() : status >= 400) << c.What << ": " << reply;
        EXPECT_LT(sent, c.Times) << c.What << ": the service read it all";
    }
    // And it still serves.
    EXPECT_EQ(Get("/").Status, 200);
}

TEST_F(ServiceHostile, SlowClientsDoNotKeepOthersOut) {
    Start();
    const int port = Server->Port();
    const std::string ca = Server->Certificate().CaFile;
    // 64 connections that shook hands and send their request head a byte at a time, and more
    // that never even start the handshake.
    std::vector<std::unique_ptr<TRawClient>> slow;
    for (int i = 0; i < 64; ++i) {
        auto c = std::make_unique<TRawClient>();
        bool open = c->Open(port, ca, 2);
        EXPECT_TRUE(open) << "slow connection " << i << " was not taken";
        if (!open)
            break;
        c->Send("P");
        slow.push_back(std::move(c));
    }
    const size_t handshaken = slow.size();
    for (int i = 0; i < 100; ++i) {
        auto c = std::make_unique<TRawClient>();
        ASSERT_TRUE(c->Connect(port)) << "silent connection " << i;
        slow.push_back(std::move(c));
    }
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < handshaken; ++i)
            slow[i]->Send("O");
        THttpRequest r;
        r.Url = Url("/fullversion/kelvo_api.php");
        r.CaFile = ca;
        r.Method = "POST";
        r.Body = Form({{"action", "status"}, {"lang", "en"}, {"token", std::string(64, '0')}});
        r.TimeoutMs = 5000;
        const auto started = Clock::now();
        TApiResult answer = ParseApi(Https(r));
        const double took = SecondsSince(started);
        std::printf("fresh status request with slow connections open: %.3f s\n", took);
        EXPECT_EQ(answer.Code, "token") << "round " << round;
        EXPECT_LT(took, 1.0) << "round " << round;
    }
}

TEST_F(ServiceHostile, ARequestHeadMustArriveWithinFiveSeconds) {
    Start();
    TRawClient client;
    ASSERT_TRUE(client.Open(Server->Port(), Server->Certificate().CaFile, 1));
    // A byte every quarter second: never idle, but never done either.
    const std::string head = Head("X-Pad: " + std::string(200, 'x') + "\r\n");
    const auto started = Clock::now();
    bool closed = false;
    for (size_t i = 0; i < head.size() && SecondsSince(started) < 12 && !closed; ++i) {
        closed = !client.Send(head.substr(i, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    while (!closed && SecondsSince(started) < 12)
        closed = client.ClosedByPeer();
    const double took = SecondsSince(started);
    std::printf("a request head sent a byte at a time was cut after %.2f s\n", took);
    EXPECT_TRUE(closed);
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 7.0);
}

} // namespace
} // namespace kelvo::test
