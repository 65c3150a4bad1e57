// The client's way to the transfer layer: the module libkelvo_net.so, loaded on first use (a
// worker asks for it at start) from a fixed place beside the executable, never from a search
// path. Without it every call fails with the reason, and the window shows that as it shows any
// network failure.
#pragma once

#include "KelvoNet.h"

#include <memory>
#include <string>

namespace kelvo {

// Where the client loads the module from: ../lib/bravuno/modules/ from the executable's folder, the
// same in the build tree and where it is installed.
std::string NetModulePath();

// Loads the module at Path (never unloaded). Null, with Err saying why, when it cannot be
// loaded or was built for another version of the interface.
const TKelvoNet* LoadNetModule(const std::string& Path, std::string& Err);

// The layer that fails every call with Why.
std::unique_ptr<TKelvoNet> MissingNet(const std::string& Why);

} // namespace kelvo
