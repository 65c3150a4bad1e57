#include "KelvoWarmUp.h"

#include "KelvoNet.h"
#include "KelvoWorkers.h"

#include <mutex>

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

void StartWarmUp() {
    // Both are once-only: the window waits for the fonts in EnsureFontConfig, and every request
    // for the transfer library's set-up in HttpGlobalInit. Without a thread this runs at once.
    StartWorker([] {
        EnsureFontConfig();
        Net().GlobalInit();
    });
}

} // namespace kelvo
