/*
 * Checks a file's Authenticode signature with WinVerifyTrust and then requires the signer's
 * organisation to equal the expected publisher. VerifyWithWindows opens a verification state. A
 * failing status is turned into a short reason by ReasonFor; on success SignerOrganisation reads
 * the organisation from the still-open state. The state is then closed after either outcome, and
 * any exception becomes "cannot read file".
 */
#include "KelvoTrustWin.h"

#ifdef _WIN32

#include "KelvoWin.h"

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace kelvo {

namespace {

// The three codes for a missing signature or an unknown form or provider give "not signed". Every
// status not listed, such as an expired or untrusted chain, falls to "untrusted certificate".
std::string ReasonFor(LONG Status) {
    switch (static_cast<HRESULT>(Status)) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
        return "not signed";
    case TRUST_E_BAD_DIGEST:
        return "digest mismatch";
    case CERT_E_REVOKED:
        return "revoked certificate";
    default:
        return "untrusted certificate";
    }
}

// The organisation named in the signing certificate's subject; empty when it names none.
std::string SignerOrganisation(HANDLE State) {
    // Provider data exists only while the verification state is open, so this runs between the
    // verify action and the close action.
    CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(State);
    CRYPT_PROVIDER_SGNR* signer =
        data ? WTHelperGetProvSignerFromChain(data, 0, FALSE, 0) : nullptr;
    // Signer 0 is the primary signature, and certificate 0 of its chain is the signing certificate
    // itself.
    CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (!cert || !cert->pCert) {
        return std::string();
    }
    wchar_t name[512] = {};
    // The returned count includes the terminating null, so 1 or less means no organisation and n -
    // 1 characters are kept.
    const DWORD n = CertGetNameStringW(cert->pCert, CERT_NAME_ATTR_TYPE, 0,
                                       const_cast<char*>(szOID_ORGANIZATION_NAME), name, 512);
    return n > 1 ? win::Narrow(std::wstring(name, n - 1)) : std::string();
}

} // namespace

TTrustResult VerifyWithWindows(const std::string& FileName, const std::string& Publisher) {
    TTrustResult result;
    try {
        const std::wstring path = win::Wide(FileName);
        // An unconvertible name or a missing file is reported before WinVerifyTrust runs, with the
        // same reason as the exception path.
        if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            result.Reason = "cannot read file";
            return result;
        }
        WINTRUST_FILE_INFO file{};
        file.cbStruct = sizeof file;
        file.pcwszFilePath = path.c_str();
        WINTRUST_DATA data{};
        data.cbStruct = sizeof data;
        data.dwUIChoice = WTD_UI_NONE;
        data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &file;
        // VERIFY keeps the state in hWVTStateData so the signer can be read afterwards; the CLOSE
        // call further down releases it.
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        if (status != ERROR_SUCCESS) {
            result.Reason = ReasonFor(status);
        } else {
            const std::string organisation = SignerOrganisation(data.hWVTStateData);
            // An empty organisation never matches, even when Publisher is empty. The reason then
            // reads "publisher is " with nothing after it.
            if (!organisation.empty() && organisation == Publisher) {
                result.Valid = true;
            } else {
                result.Reason = "publisher is " + organisation;
            }
        }
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    } catch (...) {
        result.Valid = false;
        result.Reason = "cannot read file";
    }
    return result;
}

} // namespace kelvo

#endif
