// The settings from the environment: every BRAVUNO_* variable reaches its field, an unset or
// empty one leaves the default, and the process keeps what it read first.
#include "KelvoSettings.h"
#include "SettingsScope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {
namespace {

const char* const kNames[] = {
    "BRAVUNO_API_URL",           "BRAVUNO_WEB_URL",           "BRAVUNO_DOWNLOAD_URL",
    "BRAVUNO_CA_FILE",           "BRAVUNO_PUBLISHER",         "BRAVUNO_CODESIGN_CA_FILE",
    "BRAVUNO_CODESIGN_CRL_FILE", "BRAVUNO_PROBE_FIRST_FRAME", "BRAVUNO_PROBE_STALLS",
};

// Clears every variable of the settings for one test and puts the old values back.
class SettingsEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            FOld.push_back(old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < FOld.size(); ++i) {
            if (FOld[i])
                ::setenv(kNames[i], FOld[i]->c_str(), 1);
            else
                ::unsetenv(kNames[i]);
        }
    }
    std::vector<std::optional<std::string>> FOld;
};

// Every field, for comparing whole settings with one message.
std::string Text(const TKelvoSettings& s) {
    return "api=" + s.ApiUrl + " web=" + s.WebUrl + " download=" + s.DownloadUrl +
           " ca=" + s.CaFile + " publisher=" + s.Publisher + " anchors=" + s.CodeSignCaFile +
           " crl=" + s.CodeSignCrlFile + " first-frame=" + (s.ProbeFirstFrame ? "on" : "off") +
           " stalls=" + s.ProbeStalls;
}

TEST_F(SettingsEnv, EveryVariableReachesItsFieldAndEmptyMeansTheDefault) {
    const TKelvoSettings defaults = ReadKelvoSettings();
    EXPECT_EQ(defaults.ApiUrl, "");
    EXPECT_EQ(defaults.WebUrl, "");
    EXPECT_EQ(defaults.DownloadUrl, "https://download.orvanta.com/download/nomvariqVV.exe");
    EXPECT_EQ(defaults.CaFile, "");
    EXPECT_EQ(defaults.Publisher, "C=DE, O=Orvanta");
    EXPECT_EQ(defaults.CodeSignCaFile, "");
    EXPECT_EQ(defaults.CodeSignCrlFile, "");
    EXPECT_FALSE(defaults.ProbeFirstFrame);
    EXPECT_EQ(defaults.ProbeStalls, "");

    using TEdit = std::function<void(TKelvoSettings&)>;
    struct TCase {
        const char* Name;
        const char* Value;
        TEdit Expected; // what it changes in the defaults; nothing else may change
    };
    const TEdit none = [](TKelvoSettings&) {};
    const TCase cases[] = {
        {"BRAVUNO_API_URL", "https://127.0.0.1:8443/api",
         [](TKelvoSettings& s) { s.ApiUrl = "https://127.0.0.1:8443/api"; }},
        {"BRAVUNO_WEB_URL", "https://staging.example/",
         [](TKelvoSettings& s) { s.WebUrl = "https://staging.example/"; }},
        {"BRAVUNO_DOWNLOAD_URL", "https://host/dl/other.exe",
         [](TKelvoSettings& s) { s.DownloadUrl = "https://host/dl/other.exe"; }},
        {"BRAVUNO_DOWNLOAD_URL", "", none},
        {"BRAVUNO_CA_FILE", "/tmp/ca.pem", [](TKelvoSettings& s) { s.CaFile = "/tmp/ca.pem"; }},
        {"BRAVUNO_CA_FILE", "", none},
        {"BRAVUNO_PUBLISHER", "O=Someone Else",
         [](TKelvoSettings& s) { s.Publisher = "O=Someone Else"; }},
        {"BRAVUNO_PUBLISHER", "", none},
        {"BRAVUNO_CODESIGN_CA_FILE", "/tmp/anchors.pem",
         [](TKelvoSettings& s) { s.CodeSignCaFile = "/tmp/anchors.pem"; }},
        {"BRAVUNO_CODESIGN_CRL_FILE", "/tmp/crl.pem",
         [](TKelvoSettings& s) { s.CodeSignCrlFile = "/tmp/crl.pem"; }},
        {"BRAVUNO_PROBE_FIRST_FRAME", "1", [](TKelvoSettings& s) { s.ProbeFirstFrame = true; }},
        // Any value switches the probe on; only an empty one leaves it off.
        {"BRAVUNO_PROBE_FIRST_FRAME", "0", [](TKelvoSettings& s) { s.ProbeFirstFrame = true; }},
        {"BRAVUNO_PROBE_FIRST_FRAME", "", none},
        {"BRAVUNO_PROBE_STALLS", "/tmp/stalls.txt",
         [](TKelvoSettings& s) { s.ProbeStalls = "/tmp/stalls.txt"; }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + "=" + c.Value);
        ::setenv(c.Name, c.Value, 1);
        TKelvoSettings expected = defaults;
        c.Expected(expected);
        EXPECT_EQ(Text(ReadKelvoSettings()), Text(expected));
        ::unsetenv(c.Name);
    }
}

// The process reads its environment once: a later change reaches it only through a fresh read
// or a replacement.
TEST_F(SettingsEnv, TheProcessKeepsWhatItReadFirst) {
    const TKelvoSettings first = KelvoSettings();
    test::TSettingsScope restore;
    ::setenv("BRAVUNO_API_URL", "https://later.example/api", 1);
    EXPECT_EQ(KelvoSettings().ApiUrl, first.ApiUrl);
    EXPECT_EQ(ReadKelvoSettings().ApiUrl, "https://later.example/api");

    TKelvoSettings replaced = first;
    replaced.Publisher = "O=Replaced";
    SetKelvoSettings(replaced);
    EXPECT_EQ(KelvoSettings().Publisher, "O=Replaced");
    EXPECT_EQ(KelvoSettings().ApiUrl, first.ApiUrl);
}

} // namespace
} // namespace kelvo
