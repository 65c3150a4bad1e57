#pragma once
// Authenticode check of a downloaded Windows installer. Trust comes only from the maker's own
// code-signing anchors (compiled in, or a PEM file named by a setting), never from the system's
// TLS roots; the signer must carry the maker's full subject identity, must not be revoked by the
// configured revocation lists, and the signature may carry nothing that is not verified.
// Pure OpenSSL, so the same rule is checked (and tested) everywhere.

#include "KelvoSettings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// What identifies the file that was checked: the hand-over compares it again, so that the file
// started is the file checked. The status-change time is recorded after the file was made
// read-only; it moves with any later write, mode change or restored modification time.
struct TFileIdentity {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = -1;
    int64_t MTimeSec = 0;
    int64_t MTimeNsec = 0;
    int64_t CTimeSec = 0;
    int64_t CTimeNsec = 0;
    bool operator==(const TFileIdentity&) const = default;
};

struct TTrustResult {
    bool Valid = false;
    // Empty when valid; otherwise a short English reason for the user's message:
    // "not signed", "digest mismatch", "untrusted certificate", "publisher is X",
    // "malformed file", "unsupported digest", "cannot read file", "no code-signing anchors",
    // "malformed publisher setting", "certificate revoked", "revocation unknown",
    // "untrusted revocation list", "untrusted timestamp", "unexpected unsigned data",
    // "signature too large", "cannot make file read-only", "file changed since the check".
    std::string Reason;
    // Set when a file on disk passed: the identity it had while it was checked (and made
    // read-only). RecheckInstaller compares it right before the file is started.
    std::optional<TFileIdentity> Checked = std::nullopt;
};

// The settings of the check, read once on the window's thread and carried to the worker.
struct TCodeSignSettings {
    // Comma-separated KEY=VALUE subject attributes (C, ST, L, O, OU, CN, serialNumber,
    // jurisdictionC, or a dotted OID); each must occur in the signer's subject exactly once with
    // exactly that value. A value without any "=" means O=value.
    std::string Publisher = kDefaultPublisher;
    // PEM file of the code-signing anchors; empty: the anchors compiled into this build.
    std::string AnchorsFile;
    // PEM file of one or more CRLs; empty: the CRLs compiled into this build (possibly none).
    std::string CrlFile;
};

// The process's Publisher, CodeSignCaFile and CodeSignCrlFile settings (KelvoSettings.h); an
// empty publisher means the default.
TCodeSignSettings CodeSignSettings();
TCodeSignSettings CodeSignSettings(const TKelvoSettings& Settings);

// Checks FileName's Authenticode signature. The file is opened without following a link and
// read through that one descriptor; when it passes it is made read-only and its identity is
// returned in Checked. Never throws.
TTrustResult VerifyInstaller(const std::string& FileName, const TCodeSignSettings& Settings);

// The same check over a file's bytes held in memory (no identity, nothing made read-only).
TTrustResult VerifyInstallerData(std::string_view Data, const TCodeSignSettings& Settings);

// Right before the hand-over: Trust unchanged when FileName (not followed if it is a link) is
// still the regular, read-only file with the identity that was checked; otherwise a refusal
// ("file changed since the check"). A refusal stays a refusal.
TTrustResult RecheckInstaller(const std::string& FileName, const TTrustResult& Trust);

// The publisher rule alone, for a signer certificate (DER) that another verifier has already
// trusted, such as the one the Windows build's system check reports: valid, "malformed publisher
// setting", "publisher is X", or "untrusted certificate" when the bytes are no certificate.
TTrustResult CheckPublisher(std::string_view CertDer, const std::string& Publisher);

// Earlier forms, kept for callers that pass the publisher and the anchors file themselves:
// the revocation lists then come from the CodeSignCrlFile setting (or the build). An empty
// CaFile means the anchors compiled into this build, never the system's roots.
TTrustResult VerifyInstaller(const std::string& FileName, const std::string& Publisher,
                             const std::string& CaFile);
TTrustResult VerifyInstallerData(std::string_view Data, const std::string& Publisher,
                                 const std::string& CaFile);
TTrustResult VerifyInstaller(const std::string& FileName);

std::string ExpectedPublisher();
std::string CodeSignCaFile();
std::string CodeSignCrlFile();

// Whether this build has code-signing anchors (or CRLs) compiled in.
bool HasBuiltInAnchors();
bool HasBuiltInCrls();

} // namespace kelvo
