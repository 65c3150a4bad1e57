// The client's way to its transfer layer: the real module loads from an absolute path and
// carries a call to a loopback server; anything else at that path is refused with a reason, and
// the stand-in then fails every call with it instead of crashing the window.
#include "KelvoNetLoader.h"
#include "TestFiles.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kelvo;
using kelvo::test::TTempDir;

namespace {

const std::string kModule = KELVO_NET_MODULE;

TEST(NetLoader, TheModuleCarriesACallToTheService) {
    TTestServer server;
    server.Serve("/api", TScriptedReply::Json(
                             R"({"status":"ok","countries":[{"iso":"DE","name":"Deutschland"}]})"));
    std::string err;
    const TKelvoNet* net = LoadNetModule(kModule, err);
    ASSERT_NE(net, nullptr) << err;
    // Loading again hands out the same layer.
    EXPECT_EQ(LoadNetModule(kModule, err), net);

    net->GlobalInit();
    std::vector<TCountry> list;
    ASSERT_TRUE(net->LoadCountries(server.Url("/api"), "de", list, err)) << err;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Name, "Deutschland");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Body, "action=countries&lang=de");
}

TEST(NetLoader, TheEntryRefusesAnotherInterfaceVersion) {
    void* module = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using TEntry = const TKelvoNet* (*)(int);
    const auto entry = reinterpret_cast<TEntry>(dlsym(module, "kelvo_net_entry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry(kNetInterfaceVersion), nullptr);
    EXPECT_EQ(entry(kNetInterfaceVersion + 1), nullptr);
    EXPECT_EQ(entry(0), nullptr);
    dlclose(module);
}

TEST(NetLoader, AnythingButTheModuleIsRefusedAndEveryCallThenFailsWithTheReason) {
    TTempDir dir;
    const std::string text = dir.Path().string() + "/libkelvo_net.so";
    std::ofstream(text) << "not a library\n";

    struct TCase {
        const char* Name;
        std::string Path;
    };
    const TCase cases[] = {
        {"missing", dir.Path().string() + "/nothing.so"},
        {"not a library", text},
        // The module itself, named relative to the working folder: that would let the folder the
        // client is started from choose its code.
        {"relative path", std::filesystem::relative(kModule).string()},
        {"empty path", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string err;
        EXPECT_EQ(LoadNetModule(c.Path, err), nullptr);
        EXPECT_FALSE(err.empty());

        const auto missing = MissingNet("Cannot load the network module: " + err);
        std::vector<TCountry> list{TCountry{}};
        std::string why;
        EXPECT_FALSE(missing->LoadCountries("https://127.0.0.1:9/", "de", list, why));
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(why, "Cannot load the network module: " + err);
        const TRegResult reg = missing->Register("https://127.0.0.1:9/", "de", "a", "b", "c", "d");
        EXPECT_EQ(reg.Status, rsNetwork);
        EXPECT_EQ(reg.Msg, why);
        EXPECT_EQ(missing->CheckStatus("https://127.0.0.1:9/", "de", "t").Status, rsNetwork);
        bool progressed = false;
        const TDownloadReport report = missing->Download(
            "https://127.0.0.1:9/x.exe", dir.Path().string() + "/x.exe",
            [&progressed](int64_t, int64_t) { progressed = true; }, [] { return false; },
            [](int, int) {});
        EXPECT_EQ(report.Outcome, doInternal);
        EXPECT_EQ(report.Err, why);
        EXPECT_FALSE(progressed);
        EXPECT_FALSE(missing->VerifyInstaller(text, CodeSignSettings()).Valid);
        TTrustResult trusted;
        trusted.Valid = true;
        EXPECT_FALSE(missing->RecheckInstaller(text, trusted).Valid);
    }
}

TEST(NetLoader, TheClientLooksBesideItsOwnFolderOnly) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(NetModulePath(),
              self.parent_path().string() + "/../lib/bravuno/modules/libkelvo_net.so");
}

} // namespace
