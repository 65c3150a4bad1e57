// The client's own settings from the environment (the BRAVUNO_* variables), read in one place.
// They serve staging, the local test service, the demo and the benchmarks; an unset or empty
// variable means the default noted beside its field.
#pragma once

#include <string>

namespace kelvo {

inline constexpr const char* kDefaultPublisher = "C=DE, O=Orvanta";
inline constexpr const char* kDefaultInstallerUrl =
    "https://download.orvanta.com/download/nomvariqVV.exe";

struct TKelvoSettings {
    // BRAVUNO_API_URL: the registration service; empty: the maker's, by interface language.
    std::string ApiUrl;
    // BRAVUNO_WEB_URL: the maker's web site (both languages); empty: the maker's, by language.
    std::string WebUrl;
    // BRAVUNO_DOWNLOAD_URL: the installer's address.
    std::string DownloadUrl = kDefaultInstallerUrl;
    // BRAVUNO_CA_FILE: PEM file of CA certificates trusted for HTTPS instead of the system's
    // store; empty: the system's store.
    std::string CaFile;
    // BRAVUNO_PUBLISHER: the signer identity the installer must carry (TCodeSignSettings).
    std::string Publisher = kDefaultPublisher;
    // BRAVUNO_CODESIGN_CA_FILE: PEM file of the code-signing anchors; empty: the build's.
    std::string CodeSignCaFile;
    // BRAVUNO_CODESIGN_CRL_FILE: PEM file of revocation lists; empty: the build's.
    std::string CodeSignCrlFile;
    // BRAVUNO_PROBE_FIRST_FRAME: any value reports the first painted frame (KelvoProbe.h).
    bool ProbeFirstFrame = false;
    // BRAVUNO_PROBE_STALLS: the file the stall probe writes to; empty: no probe.
    std::string ProbeStalls;
};

// The settings as the environment holds them now. Never throws (the defaults then).
TKelvoSettings ReadKelvoSettings();

// The process's settings: the environment as it was at the first call, unless replaced.
// Safe from any thread; returns a copy, so a replacement never changes one being used.
TKelvoSettings KelvoSettings();

// The value of one of the process's environment variables as UTF-8; empty when unset. On
// Windows the system's own copy, which SetEnvironmentVariableW changes (the C library's does
// not follow it).
std::string EnvVar(const char* Name);

// Replaces the process's settings (tests set them directly instead of through the environment).
void SetKelvoSettings(const TKelvoSettings& Settings);

} // namespace kelvo
