// The desktop session's proxy settings, read through libproxy from a real GNOME settings store
// (GSettings' key-file back end in a temporary folder), for a user who has set no proxy
// variable. libproxy reads the session once per process, so the test runs in a fresh child
// process of its own: repeated runs of the program each read the session they set up.
#include "HttpTestUtil.h"
#include "KelvoHttp.h"
#include "KelvoProxy.h"
#include "TestProxy.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace kelvo {
namespace {

std::string GetBody(const std::string& Url, THttpResult& Result) {
    std::string body;
    THttpClient client;
    Result = client.Get(Url, [&](const char* d, std::size_t n) {
        body.append(d, n);
        return true;
    });
    return body;
}

void SessionBody();

// Runs Body in a forked child; its failed checks print there and fail the test here.
void InFreshProcess(const std::function<void()>& Body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
        Body();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's checks failed (see above) or it crashed";
}

TEST(SessionProxy, GnomeSettingsApplyWhenNoVariableIsSet) {
    InFreshProcess(SessionBody);
}

void SessionBody() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy",
                             "HTTP_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
    TTestServer server;
    server.Serve("/file", TScriptedReply::Text("hello"));
    TTestProxy proxy;

    // A manual proxy for secure addresses, with localhost among the exceptions.
    TTempDir config;
    std::filesystem::create_directories(config.File("glib-2.0/settings"));
    WriteFile(config.File("glib-2.0/settings/keyfile"),
              "[system/proxy]\nmode='manual'\nignore-hosts=['localhost']\n\n"
              "[system/proxy/https]\nhost='127.0.0.1'\nport=" +
                  std::to_string(proxy.Port()) + "\n");
    setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("DESKTOP_SESSION", "gnome", 1);
    const std::string port = std::to_string(server.Port());

    THttpResult r;
    EXPECT_EQ(GetBody("https://127.0.0.1:" + port + "/file", r), "hello") << r.Error;
    EXPECT_EQ(proxy.Log(), std::vector<std::string>{"CONNECT 127.0.0.1:" + port});

    // An exception of the session goes direct.
    EXPECT_EQ(GetBody("https://localhost:" + port + "/file", r), "hello") << r.Error;
    EXPECT_EQ(proxy.Connections(), 1);

    // A variable outranks the session's settings.
    TTestProxy other;
    setenv("https_proxy", other.Url().c_str(), 1);
    EXPECT_EQ(GetBody("https://127.0.0.1:" + port + "/file", r), "hello") << r.Error;
    EXPECT_EQ(other.Connections(), 1);
    EXPECT_EQ(proxy.Connections(), 1);
    unsetenv("https_proxy");
    EXPECT_EQ(server.RequestCount(), 3u);
}

// libproxy's answers in libcurl's spelling; SOCKS proxies resolve names themselves.
TEST(SessionProxy, LibproxyAnswersInCurlSpelling) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"http://proxy:3128", "http://proxy:3128"},
        {"http://user:pw@proxy:3128", "http://user:pw@proxy:3128"},
        {"https://proxy:443", "https://proxy:443"},
        {"socks://proxy:1080", "socks5h://proxy:1080"},
        {"socks5://proxy:1080", "socks5h://proxy:1080"},
        {"socks4://proxy:1080", "socks4a://proxy:1080"},
        {"direct://", std::nullopt},
        {"ftp://proxy:21", std::nullopt},
        {"http://", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [entry, curl] : cases)
        EXPECT_EQ(CurlProxyFromLibproxy(entry), curl) << entry;
}

} // namespace
} // namespace kelvo
