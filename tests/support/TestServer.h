// In-process HTTPS test server on loopback, for tests and benchmarks.
//
//   kelvo::TTestServer server;                                  // 127.0.0.1, a free port
//   server.Serve("/api", kelvo::TScriptedReply::Json(R"({"status":"ok"})"));
//   server.On("/dl", [](const kelvo::TRecordedRequest& req) {   // runs on a server thread
//       return req.Method == "GET" ? kelvo::TScriptedReply::Generated(5000)
//                                  : kelvo::TScriptedReply::Status(405);
//   });
//   ... call server.Url("/api") with the code under test ...
//   auto requests = server.Requests();                          // what arrived, in order
//
// Certificates: a throw-away CA and a server certificate for 127.0.0.1 and localhost are made
// in-process (OpenSSL, EC P-256) once per process. The CA's PEM file is CaFile(); the first
// server of the process sets BRAVUNO_CA_FILE and the CaFile setting to it, so the code under
// test (and the programs it starts) trusts every TTestServer (and nothing else) without further
// set-up. Set TTestServer::TOptions::Cert to get a certificate the client must refuse.
//
// Paths: a reply is chosen by the request's path (query string stripped) among the paths set
// with Serve / On; an unknown path gets 404. Any method is accepted. Requests are recorded
// before the reply is made, so a stalled request is already visible. Handlers run on the
// server's worker threads and must be thread-safe.
//
// Limits of the underlying server: form-encoded (x-www-form-urlencoded) request bodies over
// 8192 bytes are answered with 413 before any handler runs; one connection per request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
} // namespace httplib

namespace kelvo {

struct TRecordedRequest {
    std::string Method;
    std::string Path;   // without the query string
    std::string Target; // as sent on the request line, query included
    // Every header as received; names keep their case, sorted by name (case-insensitively),
    // repeated names in arrival order.
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body; // the exact body bytes

    // Number of headers called Name (case-insensitive), and the value of the first one.
    std::size_t HeaderCount(const std::string& Name) const;
    std::string Header(const std::string& Name) const;
};

// One scripted reply. The builders cover the usual cases; fields can be combined freely.
struct TScriptedReply {
    enum class TFraming {
        Length,  // Content-Length
        Chunked, // Transfer-Encoding: chunked, no length
        Close,   // no length at all: the body ends when the connection closes
    };

    int StatusCode = 200;
    std::string ContentType = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> Headers; // extra reply headers
    // The body is, in order of precedence: GeneratedSize pattern bytes (>= 0), the contents of
    // File (non-empty), else Body. Generated and file bodies are streamed, never held whole.
    std::string Body;
    int64_t GeneratedSize = -1;
    std::string File;
    TFraming Framing = TFraming::Length;

    // Wait this long before the status line (cut short when the server stops).
    std::chrono::milliseconds Delay{0};
    // Hold the whole reply until ReleaseStalls() or the server stops.
    bool StallBeforeReply = false;
    // After this many body bytes (>= 0), hold until ReleaseStalls() (then send the rest) or
    // until the server stops (then close the connection).
    int64_t StallAfter = -1;
    // After this many body bytes (>= 0), close the connection; with Length framing the client
    // sees a body shorter than announced.
    int64_t DropAfter = -1;
    // Serve ranges as a download host does: "Range: bytes=N-" gets 206 with the rest of the body
    // and its Content-Range, unless an If-Range names another validator than the reply's ETag
    // (or Last-Modified) header; a range at or past the end gets 416. Stall and drop points
    // count the bytes sent in this reply.
    bool Ranges = false;
    // Send the body one byte at a time, this long apart (a server that drips its reply).
    std::chrono::milliseconds DripEvery{0};

    static TScriptedReply Json(std::string Body, int Status = 200);
    static TScriptedReply Text(std::string Body, int Status = 200,
                               std::string ContentType = "text/plain; charset=utf-8");
    static TScriptedReply Status(int Status); // empty body
    static TScriptedReply Redirect(std::string Location, int Status = 302);
    static TScriptedReply Generated(int64_t Size); // pattern bytes, see PatternByte
    static TScriptedReply FromFile(std::string Path);
};

// A loopback TCP port that never answers. Listen false: nothing listens, connections are
// refused. Listen true: connections are queued but never served, and Contacted() tells whether
// any client connected, which proves that a refused address got nothing sent to it.
class TLoopbackPort {
  public:
    explicit TLoopbackPort(bool Listen);
    ~TLoopbackPort();
    TLoopbackPort(const TLoopbackPort&) = delete;
    TLoopbackPort& operator=(const TLoopbackPort&) = delete;

    int Port() const { return FPort; }
    bool Contacted();

  private:
    int FSocket = -1;
    int FPort = 0;
    bool FContacted = false;
};

class TTestServer {
  public:
    enum class TCert {
        Trusted,   // signed by the CA of CaFile(), names 127.0.0.1 and localhost
        Untrusted, // same names, signed by a CA nobody trusts
        WrongHost, // signed by the CA of CaFile(), but only for the name wrong-host.invalid
    };
    struct TOptions {
        TCert Cert = TCert::Trusted;
    };
    using THandler = std::function<TScriptedReply(const TRecordedRequest&)>;

    TTestServer();
    explicit TTestServer(const TOptions& Options);
    // Wakes every stalled or delayed reply, then stops and joins the server.
    ~TTestServer();
    TTestServer(const TTestServer&) = delete;
    TTestServer& operator=(const TTestServer&) = delete;

    int Port() const { return FPort; }
    std::string BaseUrl() const; // https://127.0.0.1:PORT
    std::string Url(const std::string& Path) const { return BaseUrl() + Path; }

    // Replaces what Path answers. Safe to call while the server runs.
    void On(const std::string& Path, THandler Handler);
    void Serve(const std::string& Path, TScriptedReply Reply);
    // Answers Path with a redirect to Path + "/1", that with one to Path + "/2" and so on;
    // the Count-th redirect points at Final (a full URL).
    void ServeRedirectChain(const std::string& Path, int Count, const std::string& Final);

    // Every request so far, in arrival order (a copy; thread-safe).
    std::vector<TRecordedRequest> Requests() const;
    std::size_t RequestCount() const;
    void ClearRequests();
    // Waits until at least Count requests arrived or Timeout passed; true when they did.
    bool WaitForRequests(std::size_t Count,
                         std::chrono::milliseconds Timeout = std::chrono::seconds(30)) const;

    // Replies that have reached a stall point so far (StallBeforeReply or StallAfter).
    std::size_t StallCount() const;
    bool WaitForStall(std::size_t Count,
                      std::chrono::milliseconds Timeout = std::chrono::seconds(30)) const;
    // Lets every reply that is stalled now go on.
    void ReleaseStalls();

    // PEM file of the CA that signs trusted test certificates (lives until the process ends).
    static std::string CaFile();
    // Sets BRAVUNO_CA_FILE and the process's CaFile setting to CaFile() (once per process;
    // every constructor calls it).
    static void TrustTestCa();

    // The bytes of generated bodies: byte Offset of the endless test pattern. The pattern does
    // not repeat with any power-of-two period, so shifted or repeated blocks are detected.
    static unsigned char PatternByte(uint64_t Offset);
    static std::string PatternBytes(uint64_t Offset, std::size_t Count);
    // True when the file at Path holds exactly Size pattern bytes.
    static bool FileHoldsPattern(const std::string& Path, uint64_t Size);

  private:
    void Handle(const httplib::Request& Req, httplib::Response& Res);
    void Apply(const TScriptedReply& Reply, const TRecordedRequest& Req, httplib::Response& Res);
    // Blocks until ReleaseStalls() (true) or the server stops (false).
    bool Stall();
    // Waits Delay unless the server stops first.
    void Pause(std::chrono::milliseconds Delay);

    std::unique_ptr<httplib::SSLServer> FServer;
    std::thread FThread;
    int FPort = 0;

    mutable std::mutex FMutex;
    mutable std::condition_variable FChanged;
    std::map<std::string, THandler> FHandlers;
    std::vector<TRecordedRequest> FRequests;
    std::size_t FStalls = 0;
    uint64_t FReleases = 0;
    bool FStopping = false;
};

} // namespace kelvo
