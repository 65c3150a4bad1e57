// The module's one entry: the loader asks for the interface version it was built with.
#include "KelvoNet.h"

extern "C" __attribute__((visibility("default"))) const kelvo::TKelvoNet*
kelvo_net_entry(int Version) {
    return Version == kelvo::kNetInterfaceVersion ? &kelvo::InProcessNet() : nullptr;
}
