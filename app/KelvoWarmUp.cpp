#include "KelvoWarmUp.h"

#include <mutex>
#include <system_error>
#include <thread>

#ifdef KELVO_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace kelvo {

namespace {

std::once_flag gFontConfigOnce;

} // namespace

void EnsureFontConfig() {
#ifdef KELVO_HAVE_FONTCONFIG
    // A second caller waits for the first instead of loading the configuration again.
    std::call_once(gFontConfigOnce, [] { FcInit(); });
#endif
}

void StartFontWarmUp() {
#ifdef KELVO_HAVE_FONTCONFIG
    try {
        // Detached: it touches nothing but the font library and ends within milliseconds; the
        // window waits for it in EnsureFontConfig before its first text.
        std::thread(EnsureFontConfig).detach();
    } catch (const std::system_error&) {
        // No thread: the window loads the configuration itself when it first needs it.
    }
#endif
}

} // namespace kelvo
