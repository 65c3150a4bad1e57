// libFuzzer target over the installer signature check: PE headers, certificate table, PKCS#7,
// the indirect-data content, the unsigned attributes and the timestamp token all come from the
// input. Built and run by scripts/fuzz.sh, not by the default build.

#include "KelvoAuthenticode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string Env(const char* Name) {
    const char* value = std::getenv(Name);
    return value ? value : "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    // The anchors of the seed files, so that mutations reach the chain and timestamp checks;
    // once without and once with revocation lists, so that both paths are walked.
    static const kelvo::TCodeSignSettings plain{"C=DE, O=Orvanta", Env("BRAVUNO_FUZZ_CA_FILE"), ""};
    static const kelvo::TCodeSignSettings withCrls{"O=Orvanta", Env("BRAVUNO_FUZZ_CA_FILE"),
                                                   Env("BRAVUNO_FUZZ_CRL_FILE")};
    const std::string_view bytes(reinterpret_cast<const char*>(Data), Size);
    for (const kelvo::TCodeSignSettings* settings : {&plain, &withCrls}) {
        if (settings->CrlFile.empty() && settings == &withCrls)
            continue;
        const kelvo::TTrustResult result = kelvo::VerifyInstallerData(bytes, *settings);
        // A verdict always comes with a reason exactly when it is negative, and a check of bytes
        // in memory names no file to start.
        if (result.Valid != result.Reason.empty() || result.Checked)
            __builtin_trap();
    }
    return 0;
}
