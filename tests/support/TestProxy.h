// In-process HTTP CONNECT proxy on loopback, for tests of the client's proxy handling.
//
//   kelvo::TTestProxy proxy;                          // 127.0.0.1, a free port
//   setenv("https_proxy", proxy.Url().c_str(), 1);    // "http://127.0.0.1:PORT"
//   ... requests to a TTestServer now go through the proxy ...
//   proxy.Log();                                      // "CONNECT 127.0.0.1:PORT", one a tunnel
//
// It tunnels only to 127.0.0.1 and localhost and never looks inside the tunnel, so TLS runs
// end to end between the client and the server. Requests that are not CONNECT get 405.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {

class TTestProxy {
  public:
    struct TOptions {
        // When set, a CONNECT without "Proxy-Authorization: Basic <base64 of this>" gets 407.
        std::string Credentials;
        // The status line sent once the tunnel is open.
        std::string Established = "HTTP/1.1 200 Connection established";
        // Read the CONNECT request but never answer it.
        bool Silent = false;
    };

    TTestProxy() : TTestProxy(TOptions{}) {}
    explicit TTestProxy(TOptions Options);
    ~TTestProxy(); // closes every connection and waits for its threads
    TTestProxy(const TTestProxy&) = delete;
    TTestProxy& operator=(const TTestProxy&) = delete;

    int Port() const { return FPort; }
    std::string Url() const; // "http://127.0.0.1:PORT"

    // Each request's method and target ("CONNECT 127.0.0.1:4433"), in arrival order, followed
    // by " (authorised)" when it carried the expected credentials.
    std::vector<std::string> Log() const;
    // Connections accepted so far.
    int Connections() const { return FConnections.load(); }

  private:
    void AcceptLoop();
    void Serve(int Client);

    TOptions FOptions;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FConnections{0};
    mutable std::mutex FMutex;
    std::vector<std::string> FLog;
    std::vector<std::thread> FThreads; // connection threads, joined at the end
    std::thread FAcceptor;
};

} // namespace kelvo
