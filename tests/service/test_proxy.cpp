// Requests through a real CONNECT proxy on loopback: the proxy variables and their exceptions,
// certificate checks that still reach the server through the tunnel, and proxies that refuse,
// demand credentials or never answer.
#include "HttpTestUtil.h"
#include "KelvoApi.h"
#include "KelvoDownloader.h"
#include "KelvoHttp.h"
#include "TestProxy.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using namespace std::chrono_literals;

const char* const kApiPath = "/fullversion/kelvo_api.php";

// Clears every proxy variable for the test and restores them afterwards.
class ProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kNames) {
            if (const char* v = std::getenv(name))
                FSaved[name] = v;
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const char* name : kNames) {
            const auto it = FSaved.find(name);
            if (it == FSaved.end())
                unsetenv(name);
            else
                setenv(name, it->second.c_str(), 1);
        }
    }
    static void Set(const char* Name, const std::string& Value) { setenv(Name, Value.c_str(), 1); }

    // A GET of Path on the server; the result and how long it took.
    THttpResult Get(const std::string& Path, std::string* Body = nullptr,
                    long ConnectTimeoutMs = 10000) {
        THttpClient client;
        client.ConnectTimeoutMs = ConnectTimeoutMs;
        const auto start = std::chrono::steady_clock::now();
        THttpResult r = client.Get(FServer.Url(Path), [Body](const char* Data, std::size_t Size) {
            if (Body)
                Body->append(Data, Size);
            return true;
        });
        FElapsed = std::chrono::steady_clock::now() - start;
        return r;
    }
    std::string Connect() const { return "CONNECT 127.0.0.1:" + std::to_string(FServer.Port()); }

    static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                             "no_proxy",    "NO_PROXY",    "http_proxy"};
    std::map<std::string, std::string> FSaved;
    TTestServer FServer;
    std::chrono::steady_clock::duration FElapsed{};
};

// The client's whole conversation, registration and download, through the proxy: each request
// opens its own tunnel to the server, and the server sees every request unchanged.
TEST_F(ProxyTest, EveryRequestOfTheJourneyGoesThroughTheTunnel) {
    TTestProxy proxy;
    Set("https_proxy", proxy.Url());
    FServer.On(kApiPath, [](const TRecordedRequest& req) {
        if (req.Body.find("action=countries") != std::string::npos)
            return TScriptedReply::Json(
                R"({"status":"ok","code":"","message":"","countries":[{"iso":"DE","name":"Germany"}]})");
        const bool reg = req.Body.find("action=register") != std::string::npos;
        return TScriptedReply::Json(
            std::string(R"({"status":")") + (reg ? "pending" : "confirmed") +
            R"(","code":"","message":"","blocked":false,"resent":false,"email":"a@b.de",)"
            R"("product":"Nomvariq","poll_token":"t1"})");
    });
    FServer.Serve("/download/nomvariqVV.exe", TScriptedReply::Generated(300000));

    TKelvoApi api(FServer.Url(kApiPath), "en");
    std::vector<TCountry> countries;
    std::string err;
    ASSERT_TRUE(api.LoadCountries(countries, err)) << err;
    EXPECT_EQ(countries.at(0).Iso, "DE");
    EXPECT_EQ(api.Register("Anna", "Muster", "a@b.de", "DE").Status, rsPending);
    EXPECT_EQ(api.CheckStatus("t1").Status, rsConfirmed);
    TTempDir dir;
    TFileDownloader downloader(nullptr, nullptr);
    ASSERT_TRUE(downloader.Download(FServer.Url("/download/nomvariqVV.exe"),
                                    dir.File("nomvariqVV.exe"), err))
        << err;
    EXPECT_TRUE(TTestServer::FileHoldsPattern(dir.File("nomvariqVV.exe"), 300000));

    EXPECT_EQ(proxy.Log(), std::vector<std::string>(4, Connect()));
    const auto requests = FServer.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[0].Body.find("action=countries"), std::string::npos);
    EXPECT_NE(requests[1].Body.find("action=register"), std::string::npos);
    EXPECT_NE(requests[2].Body.find("action=status"), std::string::npos);
    EXPECT_EQ(requests[3].Path, "/download/nomvariqVV.exe");
}

// Each variable that names a proxy for https:// addresses is honoured, and the exceptions in
// no_proxy / NO_PROXY go straight to the server.
TEST_F(ProxyTest, VariablesAndExceptions) {
    struct TCase {
        std::vector<std::pair<const char*, std::string>> Env; // "PROXY" stands for the proxy
        bool ViaProxy;
    };
    const TCase cases[] = {
        {{{"https_proxy", "PROXY"}}, true},
        {{{"HTTPS_PROXY", "PROXY"}}, true},
        {{{"all_proxy", "PROXY"}}, true},
        {{{"ALL_PROXY", "PROXY"}}, true},
        // http_proxy is for http:// only.
        {{{"http_proxy", "PROXY"}}, false},
        {{{"https_proxy", "PROXY"}, {"no_proxy", "127.0.0.1"}}, false},
        {{{"https_proxy", "PROXY"}, {"NO_PROXY", "localhost,127.0.0.1"}}, false},
        {{{"https_proxy", "PROXY"}, {"no_proxy", "*"}}, false},
        {{{"https_proxy", "PROXY"}, {"no_proxy", "example.com,10.0.0.1"}}, true},
    };
    for (const auto& c : cases) {
        TTestProxy proxy;
        std::string label;
        for (const auto& [name, value] : c.Env) {
            Set(name, value == "PROXY" ? proxy.Url() : value);
            label += std::string(name) + "=" + value + " ";
        }
        FServer.Serve("/file", TScriptedReply::Text("hello"));
        std::string body;
        const THttpResult r = Get("/file", &body);
        EXPECT_TRUE(r.Ok) << label << r.Error;
        EXPECT_EQ(body, "hello") << label;
        EXPECT_EQ(proxy.Connections(), c.ViaProxy ? 1 : 0) << label;
        for (const char* name : kNames)
            unsetenv(name);
    }
}

// The proxy only sees a tunnel: the client still checks the server's certificate and name
// itself, and a server the client does not trust is refused behind the proxy too.
TEST_F(ProxyTest, CertificateChecksReachThroughTheTunnel) {
    for (const auto kind : {TTestServer::TCert::Untrusted, TTestServer::TCert::WrongHost}) {
        TTestServer server(TTestServer::TOptions{kind});
        server.Serve("/file", TScriptedReply::Text("secret"));
        TTestProxy proxy;
        Set("https_proxy", proxy.Url());
        THttpClient client;
        std::string body;
        const THttpResult r = client.Get(server.Url("/file"), [&](const char* d, std::size_t n) {
            body.append(d, n);
            return true;
        });
        EXPECT_FALSE(r.Ok);
        EXPECT_FALSE(r.Error.empty());
        EXPECT_EQ(body, "");
        EXPECT_EQ(server.RequestCount(), 0u);
        EXPECT_EQ(proxy.Log(),
                  std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(server.Port())});
    }
}

// How the proxy says that the tunnel is open varies; the reply after it is the server's.
TEST_F(ProxyTest, TunnelAnswersThatOpenTheWay) {
    for (const std::string established :
         {"HTTP/1.1 200 Connection established", "HTTP/1.0 200 OK",
          "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\nVia: 1.1 test"}) {
        TTestProxy::TOptions options;
        options.Established = established;
        TTestProxy proxy(options);
        Set("https_proxy", proxy.Url());
        FServer.Serve("/file", TScriptedReply::Text("through", 200));
        std::string body;
        const THttpResult r = Get("/file", &body);
        EXPECT_TRUE(r.Ok) << established << ": " << r.Error;
        EXPECT_EQ(r.Status, 200) << established;
        EXPECT_EQ(body, "through") << established;
        EXPECT_EQ(proxy.Log(), std::vector<std::string>{Connect()}) << established;
    }
}

// A proxy that demands credentials: without them, or with wrong ones, the request fails at
// once with a message that says so (and never repeats the password); with the right ones in
// the proxy's address it goes through.
TEST_F(ProxyTest, ProxyThatDemandsCredentials) {
    TTestProxy::TOptions options;
    options.Credentials = "anna:s3cr3t";
    TTestProxy proxy(options);
    const std::string hostPort = proxy.Url().substr(std::string("http://").size());
    FServer.Serve("/file", TScriptedReply::Text("hello"));
    for (const std::string userInfo : {"", "anna:wrong@", "bert:s3cr3t@"}) {
        Set("https_proxy", "http://" + userInfo + hostPort);
        const THttpResult r = Get("/file");
        EXPECT_FALSE(r.Ok) << userInfo;
        EXPECT_EQ(r.Error, "The proxy requires a user name and password (HTTP 407)") << userInfo;
        EXPECT_LT(FElapsed, 8s) << userInfo; // well below the 10 s connect time-out
    }
    EXPECT_EQ(FServer.RequestCount(), 0u);

    Set("https_proxy", "http://anna:s3cr3t@" + hostPort);
    std::string body;
    const THttpResult r = Get("/file", &body);
    EXPECT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(proxy.Log().back(), Connect() + " (authorised)");

    // The registration client passes the message on as a network failure.
    unsetenv("https_proxy");
    Set("HTTPS_PROXY", "http://" + hostPort);
    TKelvoApi api(FServer.Url(kApiPath), "en");
    const TRegResult reg = api.Register("Anna", "Muster", "a@b.de", "DE");
    EXPECT_EQ(reg.Status, rsNetwork);
    EXPECT_NE(reg.Msg.find("The proxy requires a user name and password (HTTP 407)"),
              std::string::npos)
        << reg.Msg;
}

// A proxy that refuses the tunnel, one that takes the connection and never answers, and one
// that is not there: each fails within the connect time-out, with a message.
TEST_F(ProxyTest, ProxiesThatDoNotOpenTheWay) {
    FServer.Serve("/file", TScriptedReply::Text("hello"));
    {
        TTestProxy proxy;
        // The proxy only tunnels to loopback; this host is refused with 502.
        Set("https_proxy", proxy.Url());
        THttpClient client;
        const THttpResult r = client.Get("https://elsewhere.invalid/file", nullptr);
        EXPECT_FALSE(r.Ok);
        EXPECT_EQ(r.Error, "The proxy refused the connection (HTTP 502)");
    }
    {
        TTestProxy::TOptions options;
        options.Silent = true;
        TTestProxy proxy(options);
        Set("https_proxy", proxy.Url());
        const THttpResult r = Get("/file", nullptr, 1000);
        EXPECT_FALSE(r.Ok);
        EXPECT_FALSE(r.Error.empty());
        EXPECT_LT(FElapsed, 8s);
        EXPECT_EQ(proxy.Log(), std::vector<std::string>{Connect()});
    }
    {
        TLoopbackPort closed(false);
        Set("https_proxy", "http://127.0.0.1:" + std::to_string(closed.Port()));
        const THttpResult r = Get("/file", nullptr, 1000);
        EXPECT_FALSE(r.Ok);
        EXPECT_FALSE(r.Error.empty());
        EXPECT_LT(FElapsed, 8s);
    }
    EXPECT_EQ(FServer.RequestCount(), 0u);
}

} // namespace
} // namespace kelvo
