// Windows' own Authenticode check of a downloaded installer, for the Windows build of
// VerifyInstaller: the system decides about the signature, the chain and its revocation, and
// the signer's organisation must then be the expected publisher.
#pragma once
#ifdef _WIN32

#include "KelvoAuthenticode.h"

#include <string>

namespace kelvo {

// WinVerifyTrust with revocation checked for the whole chain and no user interface, then the
// signing certificate's organisation (O) compared exactly with Publisher. Reasons as for
// VerifyInstaller: "not signed", "digest mismatch", "untrusted certificate", "revoked
// certificate", "publisher is X", "cannot read file". Never throws.
TTrustResult VerifyWithWindows(const std::string& FileName, const std::string& Publisher);

} // namespace kelvo

#endif
