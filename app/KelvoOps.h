// The window's four background calls. Each copies what it needs from the window, runs on a
// worker thread of its own with a service object made for that one call, and hands its result
// to the window's completion method on the window's thread, only while the window is alive.
// The starters test and set their guard flags themselves; these functions only run the call.
#pragma once

#include "KelvoAuthenticode.h"

#include <QString>

namespace kelvo {

class TForm1;

// LoadCountries, completed by CountriesLoaded.
void RunCountriesCall(TForm1& Window);
// Register with the window's last submitted data, completed by RegisterDone.
void RunRegisterCall(TForm1& Window, bool AResend);
// CheckStatus with the window's poll token, completed by PollDone.
void RunPollCall(TForm1& Window);
// Download into Target under the window's current cancel flag, reporting through
// DownloadProgress, then check the downloaded file's publisher signature with the settings as
// they are at the start; completed by DownloadDone with the verdict.
void RunDownloadCall(TForm1& Window, const QString& Url, const QString& Target);
// Hands the checked installer Target to the shell once it is found unchanged since the check
// that gave Trust; completed by LaunchDone.
void RunLaunchCall(TForm1& Window, const QString& Target, const TTrustResult& Trust);
// Opens a page in the browser; the browser shows its own errors, so nothing comes back.
void RunOpenCall(const QString& Target);

} // namespace kelvo
