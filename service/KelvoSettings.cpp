/*
 * Reads the BRAVUNO_* environment variables into TKelvoSettings and keeps one process-wide copy
 * behind a mutex. The copy is filled on the first KelvoSettings call, unless SetKelvoSettings
 * stored one earlier. EnvVar is the single reader of variables; on Windows it uses the system's
 * wide environment, converted to UTF-8. CodeSignSettings derives the signature check's settings
 * from the stored or the given settings.
 */
#include "KelvoSettings.h"

#include "KelvoAuthenticode.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#ifdef _WIN32
#include "KelvoWin.h"

#include <windows.h>
#endif

namespace kelvo {

namespace {

// An empty variable counts as unset.
void Read(const char* Name, std::string& Field) {
    std::string value = EnvVar(Name);
    // An empty value leaves the field's default in place.
    if (!value.empty())
        Field = std::move(value);
}

std::mutex gLock;
std::optional<TKelvoSettings> gSettings;

} // namespace

#ifdef _WIN32
std::string EnvVar(const char* Name) {
    const std::wstring name = win::Wide(Name);
    // Asked with no buffer, the call returns the needed size including the terminator; 0 means
    // unset.
    const DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0)
        return std::string();
    std::wstring value(n, L'\0');
    // The second call returns the length without the terminator: for "abc", n is 4 and the string
    // is cut to 3.
    value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), n));
    return win::Narrow(value);
}
#else
std::string EnvVar(const char* Name) {
    const char* value = std::getenv(Name);
    return value ? std::string(value) : std::string();
}
#endif

TKelvoSettings ReadKelvoSettings() {
    TKelvoSettings settings;
    try {
        Read("BRAVUNO_API_URL", settings.ApiUrl);
        Read("BRAVUNO_WEB_URL", settings.WebUrl);
        Read("BRAVUNO_DOWNLOAD_URL", settings.DownloadUrl);
        Read("BRAVUNO_CA_FILE", settings.CaFile);
        Read("BRAVUNO_PUBLISHER", settings.Publisher);
        Read("BRAVUNO_CODESIGN_CA_FILE", settings.CodeSignCaFile);
        Read("BRAVUNO_CODESIGN_CRL_FILE", settings.CodeSignCrlFile);
        // Any non-empty value turns this on, "0" included.
        settings.ProbeFirstFrame = !EnvVar("BRAVUNO_PROBE_FIRST_FRAME").empty();
        Read("BRAVUNO_PROBE_STALLS", settings.ProbeStalls);
    } catch (...) {
        // All defaults, never a mix of read and default fields.
        settings = TKelvoSettings();
    }
    return settings;
}

TKelvoSettings KelvoSettings() {
    const std::lock_guard<std::mutex> lock(gLock);
    // If SetKelvoSettings ran first, the environment is never read.
    if (!gSettings)
        gSettings = ReadKelvoSettings();
    return *gSettings;
}

void SetKelvoSettings(const TKelvoSettings& Settings) {
    const std::lock_guard<std::mutex> lock(gLock);
    gSettings = Settings;
}

// Settings only: the window reads them without the signature code, which lives in the
// transfer layer.
TCodeSignSettings CodeSignSettings() {
    return CodeSignSettings(KelvoSettings());
}

TCodeSignSettings CodeSignSettings(const TKelvoSettings& Settings) {
    // An empty publisher can only come through SetKelvoSettings or a caller's own struct, since
    // Read keeps the default otherwise.
    return TCodeSignSettings{Settings.Publisher.empty() ? kDefaultPublisher : Settings.Publisher,
                             Settings.CodeSignCaFile, Settings.CodeSignCrlFile};
}

} // namespace kelvo
