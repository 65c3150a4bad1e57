#include "KelvoServerHttp.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace kelvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TSteady = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Returns the value of one hex digit of either case, or -1 for any other character.
int HexValue(char C) {
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

// Percent escapes decoded; a broken escape stays as it is.
std::string Decode(const std::string& Text, bool PlusIsBlank) {
    std::string out;
    out.reserve(Text.size());
    // Both digits must follow '%': "%4" at the end and "%zz" are copied unchanged. "a%20b" gives
    // "a b", and with PlusIsBlank "a+b" also gives "a b".
    for (size_t i = 0; i < Text.size(); ++i) {
        char c = Text[i];
        if (c == '%' && i + 2 < Text.size() && HexValue(Text[i + 1]) >= 0 &&
            HexValue(Text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(Text[i + 1]) * 16 + HexValue(Text[i + 2])));
            i += 2;
        } else {
            out.push_back(PlusIsBlank && c == '+' ? ' ' : c);
        }
    }
    return out;
}

// Case folding covers ASCII only; other bytes must match exactly.
bool SameNameIgnoringCase(const std::string& A, const std::string& B) {
    if (A.size() != B.size())
        return false;
    for (size_t i = 0; i < A.size(); ++i) {
        char a = A[i], b = B[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

// Waiting: for the handshake or a request head; Body: reading a request body; Busy: answering;
// Writing: sending the reply.
enum class TPhase { Waiting, Body, Busy, Writing };

} // namespace

// Returns the first header of that name; the result is empty both when the header is absent and
// when its value is empty.
std::string THttpRequest::Header(const std::string& Name) const {
    for (const auto& [name, value] : Headers)
        if (SameNameIgnoringCase(name, Name))
            return value;
    return {};
}

// Every pair whose decoded name equals Name contributes its decoded value. "a=1&a=2&b" gives
// {"1","2"} for a and {""} for b.
std::vector<std::string> THttpRequest::Params(const std::string& Name) const {
    std::vector<std::string> out;
    size_t at = 0;
    // The <= also reads the last pair after the final '&'. Empty pairs, such as the one from an
    // empty query, are skipped below.
    while (at <= Query.size()) {
        size_t end = Query.find('&', at);
        if (end == std::string::npos)
            end = Query.size();
        std::string pair = Query.substr(at, end - at);
        size_t eq = pair.find('=');
        if (!pair.empty() && Decode(pair.substr(0, eq), true) == Name)
            out.push_back(eq == std::string::npos ? std::string()
                                                  : Decode(pair.substr(eq + 1), true));
        at = end + 1;
    }
    return out;
}

class THttpsSession;

struct THttpsServer::TImpl {
    // The registry of connections comes first: sessions leave it from their destructors, which
    // may run while the io_context below is torn down.
    struct TEntry {
        std::weak_ptr<THttpsSession> Session;
        std::string Peer;
    };
    // Lock guards Sessions and NextId. It is taken by Admit, by session destructors through
    // Forget, and by Stop.
    std::mutex Lock;
    std::map<uint64_t, TEntry> Sessions; // by id, so the oldest comes first
    // Ids start at 1 because 0 means "not admitted", both as Admit's result and as a session's
    // FId.
    uint64_t NextId = 1;
    // Stop sets this under Lock, so Admit admits nothing after Stop has collected the sessions to
    // cut.
    std::atomic<bool> Stopping{false};

    THttpLimits Limits;
    THttpHandlers Handlers;
    // Declared before Io, so the TLS context outlives any session destroyed while Io is torn down.
    asio::ssl::context Tls{asio::ssl::context::tls_server};
    asio::io_context Io;
    std::optional<tcp::acceptor> Acceptor;
    std::optional<asio::steady_timer> AcceptPause;
    // Keeps Io.run from returning while no operation is pending, until Stop resets it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
    std::vector<std::thread> Threads;
    // Counts the threads still inside Io.run; Stop polls it to know when they have finished.
    std::atomic<int> Running{0};
    int Port = 0;

    void Accept();
    uint64_t Admit(const std::shared_ptr<THttpsSession>& Session, const std::string& Peer);
    void Forget(uint64_t Id) {
        std::lock_guard<std::mutex> g(Lock);
        Sessions.erase(Id);
    }
};

class THttpsSession : public std::enable_shared_from_this<THttpsSession> {
  public:
    // The buffer's maximum size bounds one head plus one body plus slack. A request that does not
    // fit fails with buffer_overflow and gets a 431.
    THttpsSession(tcp::socket&& Socket, THttpsServer::TImpl& Server)
        : FStream(std::move(Socket), Server.Tls), FServer(Server),
          FBuffer(Server.Limits.MaxHeadBytes + Server.Limits.MaxBodyBytes + 4096) {}
    // A session that Admit refused has FId 0 and was never in the registry.
    ~THttpsSession() {
        if (FId)
            FServer.Forget(FId);
    }

    void SetId(uint64_t Id) { FId = Id; }

    void Start() {
        // dispatch puts the first step on the session's strand, where every later step also runs.
        asio::dispatch(FStream.get_executor(), [self = shared_from_this()] {
            self->FAccepted = TSteady::now();
            // The tcp_stream deadline makes any pending operation fail once it passes. Here it
            // covers the handshake and the first head together.
            self->Lowest().expires_at(self->FAccepted + self->FServer.Limits.HeadTime);
            self->FStream.async_handshake(asio::ssl::stream_base::server, [self](error_code Ec) {
                Ec ? self->Close() : self->ReadHead(true);
            });
        });
    }

    // Ends the connection from another thread; the session's own steps notice and stop.
    void Cut() {
        // Uses post rather than a direct Close, so the socket is touched only on the session's
        // strand.
        asio::post(FStream.get_executor(), [self = shared_from_this()] { self->Close(); });
    }

    // Whether the connection may be cut to make room: it is still receiving its request (or its
    // handshake), or has been writing a reply to a reader that takes too long.
    bool Idle(TSteady::time_point Now) const {
        // The phase fields are atomics because Admit reads them from another connection's strand.
        auto phase = static_cast<TPhase>(FPhase.load());
        if (phase == TPhase::Waiting || phase == TPhase::Body)
            return true;
        // For example, with a RequestTime of 30 s, a reply that has been writing for 31 s counts
        // as idle.
        return phase == TPhase::Writing &&
               Now - TSteady::time_point(TSteady::duration(FPhaseSince.load())) >
                   FServer.Limits.RequestTime;
    }

  private:
    beast::tcp_stream& Lowest() { return beast::get_lowest_layer(FStream); }

    void SetPhase(TPhase Phase) {
        // The time is kept as a raw tick count so that it fits in an atomic.
        FPhaseSince = TSteady::now().time_since_epoch().count();
        FPhase = static_cast<int>(Phase);
    }

    void ReadHead(bool First) {
        if (FClosed)
            return;
        SetPhase(TPhase::Waiting);
        FRequestStart = TSteady::now();
        // The first head shares its time with the handshake.
        Lowest().expires_at((First ? FAccepted : FRequestStart) + FServer.Limits.HeadTime);
        // Each request gets a new parser, and its limits are set before any reading.
        FParser.emplace();
        FParser->header_limit(static_cast<std::uint32_t>(FServer.Limits.MaxHeadBytes));
        FParser->body_limit(FServer.Limits.MaxBodyBytes);
        FRequest = THttpRequest();
        http::async_read_header(
            FStream, FBuffer, *FParser,
            [self = shared_from_this()](error_code Ec, size_t) { self->OnHead(Ec); });
    }

    // Method, path, query and headers of what was read so far.
    void TakeHead() {
        const auto& h = FParser->get();
        FRequest.Method = std::string(h.method_string());
        std::string target(h.target());
        size_t q = target.find('?');
        FRequest.Path = Decode(target.substr(0, q), false);
        // The query stays encoded; Params decodes names and values separately, so an encoded '&'
        // or '=' cannot split a pair.
        FRequest.Query = q == std::string::npos ? std::string() : target.substr(q + 1);
        FRequest.Headers.clear();
        for (const auto& field : h)
            FRequest.Headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        error_code ec;
        auto peer = Lowest().socket().remote_endpoint(ec);
        FRequest.Peer = ec ? std::string() : peer.address().to_string();
    }

    // A failed read: a refusal when the client sent something we will not take, silence when
    // it hung up or ran out of time.
    void OnReadError(error_code Ec) {
        if (FClosed)
            return;
        // TakeHead gives Refuse and the log whatever part of the head was parsed, which may be
        // empty.
        TakeHead();
        if (Ec == http::error::header_limit || Ec == http::error::buffer_overflow)
            return Refuse(431);
        if (Ec == http::error::body_limit)
            return Refuse(413);
        // Any other HTTP parse error is a malformed request and gets 400. End of stream, partial
        // messages, timeouts and TLS or socket errors just close.
        if (Ec.category() == http::make_error_code(http::error::bad_method).category() &&
            Ec != http::error::end_of_stream && Ec != http::error::partial_message)
            return Refuse(400);
        Close();
    }

    void OnHead(error_code Ec) {
        if (Ec)
            return OnReadError(Ec);
        if (FClosed)
            return;
        TakeHead();
        // Only targets that start with '/' are served; an absolute URL or "*" gets 400.
        if (FRequest.Path.empty() || FRequest.Path[0] != '/')
            return Refuse(400);
        std::string encoding = FRequest.Header("Content-Encoding");
        // A Content-Encoding other than identity gets 415, so handlers only ever see an unencoded
        // body.
        if (!encoding.empty() && !SameNameIgnoringCase(encoding, "identity"))
            return Refuse(415);
        SetPhase(TPhase::Body);
        // From here the whole request must finish within RequestTime, counted from the start of
        // its head.
        Lowest().expires_at(FRequestStart + FServer.Limits.RequestTime);
        // A request without a body is already complete after its head.
        if (FParser->is_done())
            return OnBody({});
        auto self = shared_from_this();
        auto readBody = [self] {
            http::async_read(self->FStream, self->FBuffer, *self->FParser,
                             [self](error_code Ec, size_t) { self->OnBody(Ec); });
        };
        // The body is read only after the interim 100 Continue has been written. FContinue is a
        // member so that it outlives the asynchronous write.
        if (SameNameIgnoringCase(FRequest.Header("Expect"), "100-continue")) {
            FContinue.emplace(http::status::continue_, 11);
            http::async_write(FStream, *FContinue, [self, readBody](error_code Ec, size_t) {
                Ec ? self->Close() : readBody();
            });
            return;
        }
        readBody();
    }

    void OnBody(error_code Ec) {
        if (Ec)
            return OnReadError(Ec);
        if (FClosed)
            return;
        SetPhase(TPhase::Busy);
        // keep_alive is read before release(), because release moves the message out of the
        // parser.
        const bool keepAlive = FParser->get().keep_alive();
        FRequest.Body = FParser->release().body();
        THttpResponse reply;
        // If a handler throws, whatever it put in the reply is discarded and replaced by a 500
        // from the Refuse handler.
        try {
            FServer.Handlers.Serve(FRequest, reply);
        } catch (...) {
            reply = THttpResponse();
            reply.Status = 500;
            FServer.Handlers.Refuse(FRequest, reply);
        }
        Write(std::move(reply), !keepAlive);
    }

    void Refuse(int Status) {
        THttpResponse reply;
        reply.Status = Status;
        FServer.Handlers.Refuse(FRequest, reply);
        // A refusal always closes the connection, because part of the request may still be unread.
        Write(std::move(reply), true);
    }

    void Write(THttpResponse Reply, bool CloseAfter) {
        if (FClosed)
            return;
        SetPhase(TPhase::Writing);
        if (FServer.Handlers.Logged)
            FServer.Handlers.Logged(FRequest, Reply.Status);
        FReply = std::move(Reply);
        // The body comes from SharedBody when set, otherwise from Body. SharedFrom skips a prefix
        // and is clamped: for a 10-byte body, 4 sends bytes 4..9 and 20 sends nothing.
        std::string_view body = FReply.SharedBody ? std::string_view(*FReply.SharedBody)
                                                  : std::string_view(FReply.Body);
        body = body.substr(std::min(FReply.SharedFrom, body.size()));
        // A CutAfter of 0 or more that is below the body size sends only that many bytes and
        // forces a close.
        const bool cut = FReply.CutAfter >= 0 && static_cast<size_t>(FReply.CutAfter) < body.size();
        CloseAfter = CloseAfter || cut;
        FResponse.emplace();
        FResponse->version(11);
        FResponse->result(static_cast<unsigned>(FReply.Status));
        for (const auto& [name, value] : FReply.Headers)
            FResponse->insert(name, value);
        FResponse->keep_alive(!CloseAfter);
        // For HEAD the length is announced but no body is sent.
        if (FRequest.Method == "HEAD") {
            FResponse->content_length(body.size());
        } else if (cut) {
            // The whole length is announced, part of it sent: the client sees a broken transfer.
            FResponse->content_length(body.size());
            FResponse->body() = http::span_body<const char>::value_type(
                body.data(), static_cast<size_t>(FReply.CutAfter));
        } else {
            FResponse->body() = http::span_body<const char>::value_type(body.data(), body.size());
            // prepare_payload sets Content-Length from the span.
            FResponse->prepare_payload();
        }
        // The whole reply must be written within ReplyTime from now.
        Lowest().expires_after(FServer.Limits.ReplyTime);
        http::async_write(FStream, *FResponse,
                          [self = shared_from_this(), CloseAfter](error_code Ec, size_t) {
                              if (Ec)
                                  return self->Close();
                              // The response points into FReply's body, so both are released only
                              // after the write has completed.
                              self->FResponse.reset();
                              self->FReply = THttpResponse();
                              CloseAfter ? self->Linger() : self->ReadHead(false);
                          });
    }

    // Closes after a reply without discarding it: the client may still be sending (a refused
    // body), and closing with unread data would reset the connection before it reads the reply.
    // So the service stops sending and reads what still comes, for a short while and a bounded
    // amount, into one small buffer.
    void Linger() {
        if (FClosed)
            return;
        error_code ec;
        Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
        Lowest().expires_after(std::chrono::seconds(1));
        FDrain.resize(16384);
        Drain();
    }
    void Drain() {
        Lowest().async_read_some(asio::buffer(FDrain),
                                 [self = shared_from_this()](error_code Ec, size_t N) {
                                     self->FDrained += N;
                                     // Draining stops on error, at the one-second deadline, after
                                     // Close, or after more than 4 MiB (4 << 20 bytes).
                                     if (Ec || self->FClosed || self->FDrained > (4u << 20))
                                         return self->Close();
                                     self->Drain();
                                 });
    }

    // A second call does nothing. Pending operations then fail, and their handlers stop on Ec or
    // FClosed, dropping their references.
    void Close() {
        if (FClosed)
            return;
        FClosed = true;
        error_code ec;
        Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        Lowest().close();
    }

    beast::ssl_stream<beast::tcp_stream> FStream;
    THttpsServer::TImpl& FServer;
    beast::flat_buffer FBuffer;
    std::optional<http::request_parser<http::string_body>> FParser;
    std::optional<http::response<http::empty_body>> FContinue;
    std::optional<http::response<http::span_body<const char>>> FResponse;
    THttpRequest FRequest;
    THttpResponse FReply;
    std::vector<char> FDrain;
    size_t FDrained = 0;
    uint64_t FId = 0;
    bool FClosed = false;
    TSteady::time_point FAccepted, FRequestStart;
    std::atomic<int> FPhase{static_cast<int>(TPhase::Waiting)};
    std::atomic<TSteady::rep> FPhaseSince{TSteady::now().time_since_epoch().count()};
};

// Takes the session in when the caps allow, cutting the oldest idle connections to make room;
// 0 when there is no room.
uint64_t THttpsServer::TImpl::Admit(const std::shared_ptr<THttpsSession>& Session,
                                    const std::string& Peer) {
    // Sessions are collected for cutting under the lock but cut only after it is released.
    std::vector<std::shared_ptr<THttpsSession>> cut;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> g(Lock);
        if (Stopping)
            return 0;
        const auto now = TSteady::now();
        // Removes matching entries, oldest first, while their count reaches Cap, but only entries
        // that are expired or idle. For example, with MaxPerPeer 2 and the peer's older connection
        // idle, that connection is cut and the count drops to 1. Returns whether a slot is free.
        auto makeRoom = [&](bool SamePeer, size_t Cap) {
            auto count = [&] {
                size_t n = 0;
                for (const auto& [i, e] : Sessions)
                    n += !SamePeer || e.Peer == Peer;
                return n;
            };
            // count() is recomputed on each step, so the loop stops as soon as the count falls
            // below Cap.
            for (auto it = Sessions.begin(); it != Sessions.end() && count() >= Cap;) {
                auto s = it->second.Session.lock();
                if ((!SamePeer || it->second.Peer == Peer) && (!s || s->Idle(now))) {
                    if (s)
                        cut.push_back(std::move(s));
                    it = Sessions.erase(it);
                } else {
                    ++it;
                }
            }
            return count() < Cap;
        };
        // Per-peer room is made before total room. If either fails, the session gets no id and is
        // released.
        if (makeRoom(true, Limits.MaxPerPeer) && makeRoom(false, Limits.MaxConnections)) {
            id = NextId++;
            Sessions[id] = TEntry{Session, Peer};
        }
    }
    for (auto& s : cut)
        s->Cut();
    return id;
}

void THttpsServer::TImpl::Accept() {
    Acceptor->async_accept(asio::make_strand(Io), [this](error_code Ec, tcp::socket Socket) {
        // The error is operation_aborted when Stop closes the acceptor; the loop then ends without
        // accepting again.
        if (Ec == asio::error::operation_aborted || Stopping)
            return;
        if (Ec) {
            // Out of descriptors: wait a little rather than spin.
            AcceptPause->expires_after(std::chrono::milliseconds(100));
            AcceptPause->async_wait([this](error_code) {
                if (!Stopping)
                    Accept();
            });
            return;
        }
        error_code ec;
        // Turns off Nagle's algorithm so that small replies are not delayed.
        Socket.set_option(tcp::no_delay(true), ec);
        auto peer = Socket.remote_endpoint(ec);
        // Connections whose peer address is unknown all share the empty string and therefore one
        // per-peer count.
        std::string address = ec ? std::string() : peer.address().to_string();
        auto session = std::make_shared<THttpsSession>(std::move(Socket), *this);
        // A session that was not admitted never starts, and its socket closes when session goes
        // out of scope.
        if (uint64_t id = Admit(session, address)) {
            session->SetId(id);
            session->Start();
        }
        Accept();
    });
}

THttpsServer::THttpsServer() : F(std::make_unique<TImpl>()) {}

THttpsServer::~THttpsServer() {
    Stop();
}

bool THttpsServer::Start(X509* Cert, EVP_PKEY* Key, int Port, THttpLimits Limits,
                         THttpHandlers Handlers, std::string& Err) {
    F->Limits = Limits;
    F->Handlers = std::move(Handlers);
    SSL_CTX* ctx = F->Tls.native_handle();
    if (SSL_CTX_use_certificate(ctx, Cert) != 1 || SSL_CTX_use_PrivateKey(ctx, Key) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1 ||
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        Err = "cannot set up TLS";
        return false;
    }
    // Idle connections give their TLS buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

    // Port 0 lets the system pick a free port, which Port() later reports.
    if (Port < 0 || Port > 65535) {
        Err = "cannot listen on 127.0.0.1 port " + std::to_string(Port);
        return false;
    }
    error_code ec;
    F->Acceptor.emplace(asio::make_strand(F->Io));
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(Port));
    F->Acceptor->open(at.protocol(), ec);
    // SO_REUSEADDR, never SO_REUSEPORT: a second service on a taken port must fail instead of
    // sharing the port (and the requests) with the first.
    if (!ec)
        F->Acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        F->Acceptor->bind(at, ec);
    if (!ec)
        F->Acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        F->Acceptor.reset();
        Err = "cannot listen on 127.0.0.1 port " + std::to_string(Port);
        return false;
    }
    // The port is read back from the socket, so a requested 0 becomes the real port.
    F->Port = F->Acceptor->local_endpoint(ec).port();
    F->AcceptPause.emplace(F->Acceptor->get_executor());
    F->Work.emplace(F->Io.get_executor());
    // The first accept is posted to the acceptor's strand, where all later accepts and the pause
    // timer also run.
    asio::post(F->Acceptor->get_executor(), [impl = F.get()] { impl->Accept(); });
    // At least one thread runs even when Limits.Threads is 0 or negative.
    for (int i = 0; i < std::max(1, Limits.Threads); ++i) {
        ++F->Running;
        F->Threads.emplace_back([impl = F.get()] {
            impl->Io.run();
            --impl->Running;
        });
    }
    return true;
}

void THttpsServer::Stop() {
    // No threads means Start never succeeded or Stop already ran, so a repeated call does nothing.
    if (F->Threads.empty())
        return;
    std::vector<std::shared_ptr<THttpsSession>> all;
    {
        std::lock_guard<std::mutex> g(F->Lock);
        F->Stopping = true;
        for (auto& [id, e] : F->Sessions)
            if (auto s = e.Session.lock())
                all.push_back(std::move(s));
    }
    // The acceptor is closed on its own strand, which cancels the pending accept.
    asio::post(F->Acceptor->get_executor(), [impl = F.get()] {
        error_code ec;
        impl->Acceptor->close(ec);
        impl->AcceptPause->cancel();
    });
    for (auto& s : all)
        s->Cut();
    all.clear();
    // Without the work guard, run() returns once no operation remains.
    F->Work.reset();
    // Requests in progress finish; whatever still runs after a few seconds is abandoned.
    auto until = TSteady::now() + std::chrono::seconds(3);
    while (F->Running > 0 && TSteady::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // stop() forces any thread still running to return, abandoning its unfinished handlers.
    F->Io.stop();
    for (auto& t : F->Threads)
        t.join();
    F->Threads.clear();
}

int THttpsServer::Port() const {
    return F->Port;
}

} // namespace kelvo
