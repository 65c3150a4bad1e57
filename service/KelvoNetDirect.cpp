// For programs that link the transfer layer itself (the tests, the benchmarks).
#include "KelvoNet.h"

namespace kelvo {

const TKelvoNet& Net() {
    return InProcessNet();
}

} // namespace kelvo
