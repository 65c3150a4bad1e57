// The HTTPS transport of the local registration service: a small HTTP/1.1 server on 127.0.0.1
// that bounds what any client can make it hold. Every request head and body has a size cap and a
// deadline, and the connections of one peer address and of all together are capped; when a cap
// is reached, the oldest connection that is still waiting for its request makes room.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/types.h>

namespace kelvo {

struct THttpLimits {
    size_t MaxHeadBytes = 16 * 1024;              // request line and headers together
    size_t MaxBodyBytes = 8192;                   // however the body is framed
    std::chrono::milliseconds HeadTime{5000};     // handshake and head, or a head
    std::chrono::milliseconds RequestTime{10000}; // a whole request, head and body
    std::chrono::milliseconds ReplyTime{120000};  // writing one reply
    size_t MaxConnections = 256;                  // all peers together
    size_t MaxPerPeer = 64;                       // one peer address
    int Threads = 4;                              // threads that serve connections
};

struct THttpRequest {
    std::string Method;
    std::string Path;  // percent-decoded, without the query
    std::string Query; // as sent, without "?"
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    std::string Peer; // the client's address

    // The first header of that name (any letter case); empty when missing.
    std::string Header(const std::string& Name) const;
    // The query's values of that name, decoded ("+" is a blank).
    std::vector<std::string> Params(const std::string& Name) const;
};

struct THttpResponse {
    int Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // A large body shared with other replies (the installer); used instead of Body when set.
    std::shared_ptr<const std::string> SharedBody;
    // The part of SharedBody sent: from this offset on (a range request).
    size_t SharedFrom = 0;
    // For tests of clients that resume: when >= 0, only this many body bytes are sent after a
    // head that announces the whole length, and the connection closes.
    int64_t CutAfter = -1;

    void Set(std::string Name, std::string Value) {
        Headers.emplace_back(std::move(Name), std::move(Value));
    }
    void Content(std::string Data, const std::string& Type) {
        Body = std::move(Data);
        Set("Content-Type", Type);
    }
};

struct THttpHandlers {
    // Answers a request that arrived whole and within the limits.
    std::function<void(const THttpRequest&, THttpResponse&)> Serve;
    // Fills the reply for a request the transport refuses itself (Status already set: 400, 413,
    // 415, 431); Req holds as much as was read (method and path when they arrived).
    std::function<void(const THttpRequest&, THttpResponse&)> Refuse;
    // One line per reply written.
    std::function<void(const THttpRequest&, int Status)> Logged;
};

class THttpsServer {
  public:
    THttpsServer();
    ~THttpsServer();
    THttpsServer(const THttpsServer&) = delete;
    THttpsServer& operator=(const THttpsServer&) = delete;

    // Binds 127.0.0.1:Port (0: a free one) and serves with that certificate and key on threads
    // of its own. False with Err when it cannot.
    bool Start(X509* Cert, EVP_PKEY* Key, int Port, THttpLimits Limits, THttpHandlers Handlers,
               std::string& Err);
    // Stops accepting, ends every connection and waits for the serving threads.
    void Stop();
    int Port() const;

  private:
    struct TImpl;
    friend class THttpsSession; // one connection
    std::unique_ptr<TImpl> F;
};

} // namespace kelvo
