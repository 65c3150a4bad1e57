// libFuzzer target over the installer signature check: PE headers, certificate table, PKCS#7,
// the indirect-data content and the timestamp token all come from the input. Built and run by
// scripts/fuzz.sh, not by the default build.

#include "KelvoAuthenticode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    // The roots of the seed files, so that mutations reach the chain and timestamp checks.
    static const std::string caFile = [] {
        const char* file = std::getenv("BRAVUNO_FUZZ_CA_FILE");
        return std::string(file ? file : "");
    }();
    const kelvo::TTrustResult result = kelvo::VerifyInstallerData(
        std::string_view(reinterpret_cast<const char*>(Data), Size), "Orvanta", caFile);
    // A verdict always comes with a reason exactly when it is negative.
    if (result.Valid != result.Reason.empty())
        __builtin_trap();
    return 0;
}
