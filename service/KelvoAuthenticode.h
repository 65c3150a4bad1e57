#pragma once
// Authenticode check of a downloaded Windows installer: the file must carry a valid signature
// whose certificate chains to a trusted root for code signing and names the expected publisher.
// Pure OpenSSL, no platform call, so the same rule is checked (and tested) everywhere.

#include <string>
#include <string_view>

namespace kelvo {

struct TTrustResult {
    bool Valid = false;
    // Empty when valid; otherwise a short English reason for the user's message:
    // "not signed", "digest mismatch", "untrusted certificate", "publisher is X",
    // "malformed file", "unsupported digest", "cannot read file".
    std::string Reason;
};

// Checks FileName's Authenticode signature. Publisher is compared exactly with the signing
// certificate's organisation (its common name when it has no organisation). CaFile is a PEM file
// of trusted roots; empty means the system's CA bundle. Never throws.
TTrustResult VerifyInstaller(const std::string& FileName, const std::string& Publisher,
                             const std::string& CaFile);

// The same check over a file's bytes held in memory.
TTrustResult VerifyInstallerData(std::string_view Data, const std::string& Publisher,
                                 const std::string& CaFile);

// The check with the settings: BRAVUNO_PUBLISHER (default "Orvanta") and
// BRAVUNO_CODESIGN_CA_FILE (default: the system's CA bundle).
TTrustResult VerifyInstaller(const std::string& FileName);

std::string ExpectedPublisher();
std::string CodeSignCaFile();

} // namespace kelvo
