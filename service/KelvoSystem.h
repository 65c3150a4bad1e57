// System helpers: interface language, the saved pending registration, the installer file, the
// shell, and the text of a caught exception. None of these functions throws; failures come back
// as false or an empty string.
#pragma once

#include "KelvoSettings.h"

#include <chrono>
#include <functional>
#include <string>

namespace kelvo {

// True when the interface should speak German. On Linux: the first non-empty of LC_ALL,
// LC_MESSAGES and LANG whose language part is "de". On Windows: the user's interface language.
bool IsGermanUi();
#ifdef _WIN32
// On Windows the user's interface language decides: German for every German sub-language.
bool IsGermanLangId(unsigned short LangId);
#endif

// The registration that waits for e-mail confirmation, kept for the current user so that
// polling resumes after a restart. Failures to write or delete are swallowed.
void SavePending(const std::string& Token, const std::string& Email);
// True only when both values are present, strings and not empty; otherwise both outputs are
// empty. Never creates anything.
bool LoadPending(std::string& Token, std::string& Email);
void DeletePending();

// The installer's address: the process's DownloadUrl setting (BRAVUNO_DOWNLOAD_URL), else the
// maker's download host.
std::string InstallerUrl();
std::string InstallerUrl(const TKelvoSettings& Settings);
// Where the installer is downloaded to: a file named after the address's last path segment in
// a folder only the current user can reach ("setup.exe" when the address names no usable file).
// Empty when no such folder can be had.
std::string InstallerPath();
std::string InstallerPath(const TKelvoSettings& Settings);
// True when the file exists, is larger than 2200 bytes and starts with "MZ".
bool IsValidInstaller(const std::string& FileName);

// Opens a file or URL with the desktop's default handler; true when the handler accepted it.
// Blocks for up to a grace period of about two seconds, so call it off the window's thread. A
// handler that fails within the grace period gives false; one still running then counts as
// started and is left running (never killed), reaped whenever it ends.
bool ShellOpen(const std::string& Target);
// The same with a different grace period.
bool ShellOpen(const std::string& Target, std::chrono::milliseconds Grace);

// Replaces what ShellOpen does (for tests of the window); an empty function restores the
// system's handler.
using TShellOpener = std::function<bool(const std::string& Target)>;
void SetShellOpener(TShellOpener Opener);

// The text of the exception being handled, for a failure result; call only inside a catch block.
std::string CurrentExceptionText();

} // namespace kelvo
