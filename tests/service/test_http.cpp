// The HTTPS layer against a real loopback server: what reaches the sink and the receive hook,
// redirects, the https-only rule, certificate checks, time-outs and aborts.
#include "HttpTestUtil.h"
#include "KelvoHttp.h"
#include "SettingsScope.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// One recorded OnReceiveData call: the total the hook was told and the byte count read so far.
struct THookCall {
    int64_t Total;
    int64_t Read;
};

struct TFetch {
    THttpResult Result;
    std::string Body;
    std::vector<THookCall> Hooks;
};

// Installs a hook and a sink that record into f, then runs Post when a body is given and Get
// otherwise. The hook never sets its abort flag, and the sink always returns true, so the transfer
// runs to its end unless the transport fails.
TFetch Fetch(THttpClient& Client, const std::string& Url, const std::string* PostBody = nullptr) {
    TFetch f;
    Client.OnReceiveData = [&f](int64_t Total, int64_t Read, bool&) {
        f.Hooks.push_back({Total, Read});
    };
    auto sink = [&f](const char* Data, size_t Size) {
        f.Body.append(Data, Size);
        return true;
    };
    f.Result = PostBody ? Client.Post(Url, *PostBody, sink) : Client.Get(Url, sink);
    return f;
}

// Same as above, but with a default-constructed client, for tests that need no client settings.
TFetch Fetch(const std::string& Url) {
    THttpClient client;
    return Fetch(client, Url);
}

// ----- body, hook and status -----------------------------------------------------------------

struct TFramingCase {
    const char* Name;
    TScriptedReply::TFraming Framing;
    int Status;
    int64_t Size;
    // -1 where the reply gives no length in advance.
    int64_t AnnouncedTotal; // what the hook must see as the total
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const TFramingCase& c, std::ostream* os) {
    *os << c.Name;
}

class HttpBodyTest : public ::testing::TestWithParam<TFramingCase> {};

// Expects the sink to get exactly the generated pattern. The hook must be called once before any
// data (Read 0), then once per block with a strictly growing Read that ends at the body size.
// Total must stay the same on every call.
TEST_P(HttpBodyTest, SinkGetsEveryByteAndHookSeesHeadThenEveryBlock) {
    const TFramingCase& c = GetParam();
    TTestServer server;
    TScriptedReply reply = TScriptedReply::Generated(c.Size);
    reply.StatusCode = c.Status;
    reply.Framing = c.Framing;
    server.Serve("/file", reply);

    const TFetch f = Fetch(server.Url("/file"));

    ASSERT_TRUE(f.Result.Ok) << f.Result.Error;
    EXPECT_EQ(f.Result.Status, c.Status);
    EXPECT_TRUE(f.Result.Error.empty());
    EXPECT_EQ(f.Body, TTestServer::PatternBytes(0, static_cast<size_t>(c.Size)));
    ASSERT_FALSE(f.Hooks.empty());
    EXPECT_EQ(f.Hooks.front().Read, 0) << "first call comes before the first block";
    EXPECT_EQ(f.Hooks.back().Read, c.Size);
    for (size_t i = 0; i < f.Hooks.size(); ++i) {
        EXPECT_EQ(f.Hooks[i].Total, c.AnnouncedTotal) << "call " << i;
        if (i > 0) {
            EXPECT_GT(f.Hooks[i].Read, f.Hooks[i - 1].Read) << "one call per block, call " << i;
        }
    }
}

// Only length-framed replies with a body announce a total: chunked and close-delimited framing
// give -1, and so does an empty body. A 206 counts as success like a 200. The last argument names
// each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Framings, HttpBodyTest,
    ::testing::Values(TFramingCase{"Length", TScriptedReply::TFraming::Length, 200, 300000, 300000},
                      TFramingCase{"Chunked", TScriptedReply::TFraming::Chunked, 200, 300000, -1},
                      TFramingCase{"NoLength", TScriptedReply::TFraming::Close, 200, 300000, -1},
                      TFramingCase{"Partial206", TScriptedReply::TFraming::Length, 206, 1000, 1000},
                      TFramingCase{"EmptyBody", TScriptedReply::TFraming::Length, 200, 0, -1}),
    [](const auto& info) { return std::string(info.param.Name); });

// Expects Ok for 404 and 500, since the transport worked, but the body must not reach the sink and
// the hook must not run. A 204 with no body still gets the single head call.
TEST(Http, StatusOutsideSuccessIsReportedWithoutReadingTheBody) {
    TTestServer server;
    for (int status : {404, 500, 204}) {
        // Error replies carry an 8 MiB body, so any part of it reaching the sink would show up in
        // the Body check.
        TScriptedReply reply = TScriptedReply::Generated(status == 204 ? 0 : 8 * 1024 * 1024);
        reply.StatusCode = status;
        server.Serve("/s" + std::to_string(status), reply);
    }
    for (int status : {404, 500}) {
        SCOPED_TRACE(status);
        const TFetch f = Fetch(server.Url("/s" + std::to_string(status)));
        EXPECT_TRUE(f.Result.Ok) << f.Result.Error;
        EXPECT_EQ(f.Result.Status, status);
        EXPECT_TRUE(f.Body.empty()) << "an error page never reaches the sink";
        EXPECT_TRUE(f.Hooks.empty()) << "the hook is for 2xx replies only";
    }
    const TFetch noContent = Fetch(server.Url("/s204"));
    EXPECT_TRUE(noContent.Result.Ok);
    EXPECT_EQ(noContent.Result.Status, 204);
    EXPECT_EQ(noContent.Hooks.size(), 1u) << "a 2xx reply without body still gets the head call";
}

// ----- requests as sent ----------------------------------------------------------------------

TEST(Http, PostSendsExactBytesAndOnlyTheHeadersAsked) {
    TTestServer server;
    server.Serve("/p", TScriptedReply::Json("{}"));
    // Large enough that curl would ask for "100 Continue" by default, and not text.
    std::string body(2 * 1024 * 1024, '\0');
    // The pattern includes zero and non-text bytes, so any truncation, transcoding or reordering
    // shows up when r.Body is compared with body.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(TTestServer::PatternByte(i));

    THttpClient client;
    client.UserAgent = "Agent X/1";
    client.Headers = {{"Content-Type", "application/octet-stream"}, {"X-Extra", "a b"}};
    const TFetch f = Fetch(client, server.Url("/p?q=1"), &body);

    ASSERT_TRUE(f.Result.Ok) << f.Result.Error;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const TRecordedRequest& r = requests[0];
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Target, "/p?q=1");
    EXPECT_EQ(r.Body, body);
    // No Expect header means no "100 Continue" round trip was requested.
    EXPECT_EQ(r.HeaderCount("Expect"), 0u);
    // The caller's Content-Type must be the only one: the client must not add its own.
    EXPECT_EQ(r.HeaderCount("Content-Type"), 1u);
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.Header("User-Agent"), "Agent X/1");
    EXPECT_EQ(r.Header("X-Extra"), "a b");
    EXPECT_EQ(r.HeaderCount("Accept-Encoding"), 0u) << "bodies are never compressed";
}

// A GET must carry no body and no Content-Type or Content-Length header unless the caller sets
// them.
TEST(Http, GetSendsNoBodyAndNoHeadersOfItsOwn) {
    TTestServer server;
    server.Serve("/g", TScriptedReply::Json("{}"));
    THttpClient client;
    client.UserAgent = "Agent";
    ASSERT_TRUE(Fetch(client, server.Url("/g")).Result.Ok);
    const TRecordedRequest r = server.Requests().at(0);
    EXPECT_EQ(r.Method, "GET");
    EXPECT_TRUE(r.Body.empty());
    EXPECT_EQ(r.HeaderCount("Content-Type"), 0u);
    EXPECT_EQ(r.HeaderCount("Content-Length"), 0u);
}

// ----- redirects and the https-only rule -----------------------------------------------------

TEST(Http, FollowsFiveRedirectsButNotSix) {
    TTestServer server;
    server.Serve("/end", TScriptedReply::Json(R"({"at":"end"})"));
    // /five redirects five times before reaching /end, and /six redirects six times.
    server.ServeRedirectChain("/five", 5, server.Url("/end"));
    server.ServeRedirectChain("/six", 6, server.Url("/end"));
    // A redirect to itself never ends, so it must hit the same limit as /six.
    server.Serve("/loop", TScriptedReply::Redirect("/loop", 301));

    const TFetch five = Fetch(server.Url("/five"));
    ASSERT_TRUE(five.Result.Ok) << five.Result.Error;
    EXPECT_EQ(five.Body, R"({"at":"end"})");

    for (const char* path : {"/six", "/loop"}) {
        SCOPED_TRACE(path);
        // Clears the log so RequestCount counts only this fetch.
        server.ClearRequests();
        const TFetch f = Fetch(server.Url(path));
        EXPECT_FALSE(f.Result.Ok);
        EXPECT_NE(f.Result.Error.find("redirects"), std::string::npos) << f.Result.Error;
        EXPECT_TRUE(f.Body.empty());
        // 1 + 5 = 6: the sixth redirect reply is not followed, so no seventh request is made.
        EXPECT_EQ(server.RequestCount(), 6u) << "the first request and five redirects";
    }
}

// A 307 must keep both the method and the body on the second request.
TEST(Http, PostKeepsItsBodyAcrossA307Redirect) {
    TTestServer server;
    server.Serve("/old", TScriptedReply::Redirect("/new", 307));
    server.Serve("/new", TScriptedReply::Json("{}"));
    THttpClient client;
    const std::string body = "a=1&b=2";
    ASSERT_TRUE(Fetch(client, server.Url("/old"), &body).Result.Ok);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Method, "POST");
    EXPECT_EQ(requests[1].Body, body);
}

TEST(Http, OnlyHttpsIsSpokenAndARefusedAddressGetsNothing) {
    TLoopbackPort plain(true);
    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plain.Port()) + "/x";
    TTestServer server;
    server.Serve("/to-plain", TScriptedReply::Redirect(plainUrl));

    struct TCase {
        const char* Name;
        std::string Url;
    };
    const TCase cases[] = {
        {"plain address", plainUrl},
        {"plain address in capitals", "HTTP://127.0.0.1:" + std::to_string(plain.Port()) + "/"},
        {"other scheme", "ftp://127.0.0.1:" + std::to_string(plain.Port()) + "/"},
        {"no scheme", "127.0.0.1:" + std::to_string(plain.Port())},
        {"redirect to plain", server.Url("/to-plain")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        for (bool post : {false, true}) {
            THttpClient client;
            const std::string body = "secret=1";
            const TFetch f = Fetch(client, c.Url, post ? &body : nullptr);
            EXPECT_FALSE(f.Result.Ok);
            EXPECT_NE(f.Result.Error.find("https://"), std::string::npos) << f.Result.Error;
        }
    }
    EXPECT_FALSE(plain.Contacted()) << "nothing may be sent to a non-https address";
}

// Swaps the first five characters of the server URL for "HTTPS", which assumes the URL begins with
// "https".
TEST(Http, SchemeIsMatchedWithoutRegardToCase) {
    TTestServer server;
    server.Serve("/x", TScriptedReply::Json("{}"));
    std::string url = server.Url("/x");
    url.replace(0, 5, "HTTPS");
    EXPECT_TRUE(Fetch(url).Result.Ok);
}

// ----- certificates --------------------------------------------------------------------------

// Restores the CaFile setting when a test changed it.
class CaEnvironmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TTestServer::TrustTestCa(); // before the scope, which keeps it then
        FSettings.emplace();
    }
    void TearDown() override { FSettings.reset(); }
    // Changes the shared CaFile setting through the scope, so TearDown restores it.
    void SetCaFile(const std::string& File) {
        FSettings->Change([&File](TKelvoSettings& s) { s.CaFile = File; });
    }
    std::optional<test::TSettingsScope> FSettings;
};

// A certificate from an unknown CA must fail with an error that mentions "certificate". A
// certificate for the wrong host must fail with an error that names 127.0.0.1. Either way the
// server records no request, so the check happens before any HTTP is sent.
TEST_F(CaEnvironmentTest, PeerMustBeTrustedAndNamed) {
    struct TCase {
        const char* Name;
        TTestServer::TCert Cert;
        const char* ErrorPart;
    };
    const TCase cases[] = {
        {"unknown CA", TTestServer::TCert::Untrusted, "certificate"},
        {"other host name", TTestServer::TCert::WrongHost, "127.0.0.1"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestServer server({c.Cert});
        server.Serve("/x", TScriptedReply::Json("{}"));
        const TFetch f = Fetch(server.Url("/x"));
        EXPECT_FALSE(f.Result.Ok);
        EXPECT_NE(f.Result.Error.find(c.ErrorPart), std::string::npos) << f.Result.Error;
        EXPECT_EQ(server.RequestCount(), 0u) << "no request goes to an unchecked peer";
    }
}

TEST_F(CaEnvironmentTest, CaFileReplacesTheSystemStore) {
    TTestServer server;
    server.Serve("/x", TScriptedReply::Json("{}"));
    TTempDir dir;
    // An empty PEM file trusts no CA at all, which makes it a way to prove that the client's own
    // CaFile overrides the setting.
    const std::string empty = dir.File("none.pem");
    WriteFile(empty, "");

    // The test CA only counts when it is named; an explicit file wins over the setting.
    SetCaFile("");
    EXPECT_FALSE(Fetch(server.Url("/x")).Result.Ok) << "the system store knows no test CA";
    THttpClient named;
    named.CaFile = TTestServer::CaFile();
    EXPECT_TRUE(Fetch(named, server.Url("/x")).Result.Ok);

    SetCaFile(TTestServer::CaFile());
    EXPECT_TRUE(Fetch(server.Url("/x")).Result.Ok);
    THttpClient other;
    other.CaFile = empty;
    // The setting alone would succeed here, so this failure shows that the client's CaFile wins.
    EXPECT_FALSE(Fetch(other, server.Url("/x")).Result.Ok);
}

// ----- failures, time-outs and aborts --------------------------------------------------------

TEST(Http, TransportFailuresComeBackAsText) {
    // Nothing listens on this port, so the connection attempt itself fails.
    TLoopbackPort closed(false);
    TTestServer server;
    TScriptedReply dropped = TScriptedReply::Generated(100000);
    // The server sends 40000 of the 100000 bytes and then closes, so the error must mention the
    // remaining bytes.
    dropped.DropAfter = 40000;
    server.Serve("/dropped", dropped);
    TScriptedReply silent = TScriptedReply::Json("{}");
    silent.StallBeforeReply = true;
    server.Serve("/silent", silent);
    TScriptedReply halfway = TScriptedReply::Generated(100000);
    halfway.StallAfter = 30000;
    server.Serve("/halfway", halfway);

    struct TCase {
        const char* Name;
        std::string Url;
        const char* ErrorPart;
    };
    const TCase cases[] = {
        {"nothing listening", "https://127.0.0.1:" + std::to_string(closed.Port()) + "/",
         "connect"},
        {"connection dropped mid-body", server.Url("/dropped"), "remaining"},
        {"no reply within the time-out", server.Url("/silent"), "too slow"},
        {"body stalls past the time-out", server.Url("/halfway"), "too slow"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpClient client;
        // A one-second time-out keeps both stall cases short.
        client.ResponseTimeoutMs = 1000;
        const TFetch f = Fetch(client, c.Url);
        EXPECT_FALSE(f.Result.Ok);
        // Aborted stays false because no callback stopped these transfers.
        EXPECT_FALSE(f.Result.Aborted);
        EXPECT_NE(f.Result.Error.find(c.ErrorPart), std::string::npos) << f.Result.Error;
    }
}

// Three ways to end a transfer early, each reported as Aborted with Ok false: the sink returns
// false, the hook sets Abort, or OnIdle returns true.
TEST(Http, SinkHookAndIdleCheckCanEachStopTheTransfer) {
    TTestServer server;
    server.Serve("/big", TScriptedReply::Generated(4 * 1024 * 1024));
    TScriptedReply stalled = TScriptedReply::Generated(1000000);
    stalled.StallAfter = 50000;
    server.Serve("/stalled", stalled);

    {
        SCOPED_TRACE("sink refuses");
        THttpClient client;
        size_t got = 0;
        const THttpResult r = client.Get(server.Url("/big"), [&](const char*, size_t n) {
            got += n;
            // Returns false once 100000 bytes have arrived. got staying below 4 MiB shows the
            // client stopped reading there.
            return got < 100000;
        });
        EXPECT_FALSE(r.Ok);
        EXPECT_TRUE(r.Aborted);
        EXPECT_FALSE(r.Error.empty());
        EXPECT_LT(got, 4u * 1024 * 1024);
    }
    {
        SCOPED_TRACE("hook aborts at the head");
        THttpClient client;
        // The first hook call is the head call, made before any block arrives, so aborting there
        // means the sink never runs.
        client.OnReceiveData = [](int64_t, int64_t, bool& Abort) { Abort = true; };
        bool sinkCalled = false;
        const THttpResult r = client.Get(server.Url("/big"), [&](const char*, size_t) {
            sinkCalled = true;
            return true;
        });
        EXPECT_FALSE(r.Ok);
        EXPECT_TRUE(r.Aborted);
        EXPECT_FALSE(sinkCalled);
    }
    {
        // No block arrives while the server stalls: only the idle check can end this before
        // the (long) response time-out.
        SCOPED_TRACE("idle check on a stalled server");
        THttpClient client;
        client.ResponseTimeoutMs = 120000;
        // Returns true once the server reports that it has started stalling.
        client.OnIdle = [&server] { return server.StallCount() > 0; };
        const THttpResult r =
            client.Get(server.Url("/stalled"), [](const char*, size_t) { return true; });
        EXPECT_FALSE(r.Ok);
        EXPECT_TRUE(r.Aborted);
    }
}

// An exception thrown by the hook must end the transfer, and its what() text must become the Error
// verbatim. It is thrown on the first call after data has arrived, not on the head call.
TEST(Http, ExceptionsFromCallbacksBecomeErrors) {
    TTestServer server;
    server.Serve("/x", TScriptedReply::Generated(50000));
    THttpClient client;
    client.OnReceiveData = [](int64_t, int64_t Read, bool&) {
        if (Read > 0)
            throw std::runtime_error("hook failed");
    };
    const THttpResult r = client.Get(server.Url("/x"), [](const char*, size_t) { return true; });
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error, "hook failed");
}

} // namespace
} // namespace kelvo
