#include "TestProxy.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kelvo {

namespace {

// A stop takes effect within about one interval for each blocked wait, because each poll returns
// after at most 50 ms and the loop then rechecks the flag.
constexpr int kPollMs = 50; // how often blocked threads look at the stop flag

std::string Base64(const std::string& s) {
    // Every 3 input bytes become 4 characters, rounded up, plus one byte for the NUL that
    // EVP_EncodeBlock writes. For example, 5 bytes need 4*2+1 = 9.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(s.data()),
                                  static_cast<int>(s.size()));
    // The count returned leaves out the NUL, so resize trims it off. A negative count gives an
    // empty string.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// This loops because send may take fewer bytes than asked. MSG_NOSIGNAL makes a write to a closed
// peer return an error instead of raising SIGPIPE. An error or a return of 0 gives false.
bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const std::string& s) {
    return SendAll(fd, s.data(), s.size());
}

// Waits until fd is readable; false when the proxy stops first.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
    // EINTR retries the poll. Any other poll error returns false, the same as a stop.
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, kPollMs);
        // A positive result also covers hang-up or error on fd, which the caller's recv then
        // reports as 0 or -1.
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
    return false;
}

std::string Lower(std::string s) {
    // The cast to unsigned char keeps negative char values out of tolower, where they are
    // undefined.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whether the request head carries "Proxy-Authorization: Basic <Token>" (name and scheme in
// any letter case, the token exactly).
bool HasBasicAuth(const std::string& Head, const std::string& Token) {
    // Scanning starts after the first CRLF, which skips the request line. Each pass takes the text
    // up to the next CRLF as one header line.
    size_t pos = Head.find("\r\n");
    // Serve cuts the head so it ends with the last header's CRLF. When pos reaches that CRLF, pos
    // + 2 equals the size and the loop ends, so no empty line is read past it.
    while (pos != std::string::npos && pos + 2 < Head.size()) {
        const size_t start = pos + 2;
        pos = Head.find("\r\n", start);
        const std::string line = Head.substr(start, pos - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos || Lower(line.substr(0, colon)) != "proxy-authorization")
            continue;
        std::istringstream value(line.substr(colon + 1));
        std::string scheme, token;
        // Extraction skips the whitespace around each word, so extra spaces still match. Anything
        // after the token is ignored.
        value >> scheme >> token;
        if (Lower(scheme) == "basic" && token == Token)
            return true;
    }
    return false;
}

int ConnectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until either side closes or the proxy stops.
void Pump(int a, int b, const std::atomic<bool>& stop) {
    char buf[16384];
    while (!stop) {
        // Both sides are polled each turn. A side with data, a hang-up or an error is read once,
        // and those bytes are written in full to the other side before the next poll.
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        const int r = poll(p, 2, kPollMs);
        if (r < 0 && errno != EINTR)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = recv(p[i].fd, buf, sizeof(buf), 0);
            // A recv of 0 means that side closed. Returning ends the whole tunnel: Serve closes
            // upstream and the connection thread closes the client.
            if (n <= 0 || !SendAll(p[1 - i].fd, buf, static_cast<size_t>(n)))
                return;
        }
    }
}

} // namespace

TTestProxy::TTestProxy(TOptions Options) : FOptions(std::move(Options)) {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FListen < 0)
        throw std::runtime_error("proxy: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Binding port 0 lets the kernel pick a free port, and getsockname reads it back into addr.
    if (bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(FListen, 64) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(FListen);
        throw std::runtime_error("proxy: cannot listen on loopback");
    }
    FPort = ntohs(addr.sin_port);
    FAcceptor = std::thread([this] { AcceptLoop(); });
}

TTestProxy::~TTestProxy() {
    // Setting FStop makes every poll loop return within one kPollMs slice. Each connection thread
    // then closes its own sockets, and the listener is closed last.
    FStop = true;
    FAcceptor.join();
    for (auto& t : FThreads)
        t.join();
    close(FListen);
}

std::string TTestProxy::Url() const {
    return "http://127.0.0.1:" + std::to_string(FPort);
}

std::vector<std::string> TTestProxy::Log() const {
    // The log is returned as a copy under the lock, so tests can read it while connection threads
    // append to it.
    std::lock_guard<std::mutex> lock(FMutex);
    return FLog;
}

void TTestProxy::AcceptLoop() {
    while (WaitReadable(FListen, FStop)) {
        const int client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, for example for a client that is already gone, is skipped and does not
        // end the loop.
        if (client < 0)
            continue;
        // The count goes up before the thread starts, so Connections() includes connections whose
        // request has not arrived yet.
        ++FConnections;
        // Only this thread adds threads; the destructor joins them after joining this one.
        FThreads.emplace_back([this, client] {
            Serve(client);
            close(client);
        });
    }
}

void TTestProxy::Serve(int Client) {
    std::string pending;
    // One connection may carry several requests: a client answers a 407 on the same line.
    for (;;) {
        size_t end;
        // Reads until a blank line ends the head. Bytes past it stay in pending, either for the
        // next request or, after a CONNECT, for the tunnel.
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            // A head longer than 16384 bytes without its end, a stop, or a closed client ends the
            // connection with no reply.
            if (pending.size() > 16384 || !WaitReadable(Client, FStop))
                return;
            char buf[4096];
            const ssize_t n = recv(Client, buf, sizeof(buf), 0);
            if (n <= 0)
                return;
            pending.append(buf, static_cast<size_t>(n));
        }
        // head keeps the last header's CRLF but drops the blank line. For example, "CONNECT h:1
        // HTTP/1.1\r\nHost: h\r\n\r\n" gives a head ending in "Host: h\r\n".
        const std::string head = pending.substr(0, end + 2);
        pending.erase(0, end + 4);

        const std::string requestLine = head.substr(0, head.find("\r\n"));
        const size_t sp1 = requestLine.find(' ');
        // With no space in the line, target is empty. With one space, sp2 is npos and the target
        // is the rest of the line.
        const size_t sp2 = requestLine.find(' ', sp1 + 1);
        const std::string method = requestLine.substr(0, sp1);
        const std::string target =
            sp1 == std::string::npos ? "" : requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        // A request counts as authorised only when credentials are configured. Without them, "
        // (authorised)" never appears in the log.
        const bool authorised =
            !FOptions.Credentials.empty() && HasBasicAuth(head, Base64(FOptions.Credentials));
        {
            std::lock_guard<std::mutex> lock(FMutex);
            // Logging happens before any answer, so rejected, silent and failed requests are
            // logged too.
            FLog.push_back(method + " " + target + (authorised ? " (authorised)" : ""));
        }

        if (FOptions.Silent) {
            // Reads and discards whatever the client sends until it closes or the proxy stops, and
            // never answers. This check comes before the method check, so even a non-CONNECT
            // request gets no reply.
            while (WaitReadable(Client, FStop)) {
                char buf[4096];
                if (recv(Client, buf, sizeof(buf), 0) <= 0)
                    return;
            }
            return;
        }
        if (method != "CONNECT") {
            SendAll(Client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n");
            return;
        }
        if (!FOptions.Credentials.empty() && !authorised) {
            if (!SendAll(Client, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 "Proxy-Authenticate: Basic realm=\"test proxy\"\r\n"
                                 "Content-Length: 0\r\n\r\n"))
                return;
            // The connection stays open for the client's retry with credentials. Bytes already in
            // pending are parsed as that next request.
            continue;
        }
        const size_t colon = target.rfind(':');
        const std::string host = target.substr(0, colon);
        const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
        const int upstream =
            (host == "127.0.0.1" || host == "localhost") && port > 0 ? ConnectLoopback(port) : -1;
        if (upstream < 0) {
            SendAll(Client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // The reply is Established plus the blank line. Bytes the client sent after the CONNECT
        // head go upstream before pumping, so an early TLS hello is not lost.
        if (SendAll(Client, FOptions.Established + "\r\n\r\n") &&
            (pending.empty() || SendAll(upstream, pending)))
            Pump(Client, upstream, FStop);
        close(upstream);
        return;
    }
}

} // namespace kelvo
