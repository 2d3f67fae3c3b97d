// Arbitrary prototype files into the prototype set, then a short stream: no crash, every prototype kept
// has 2 to 256 samples, at most 1000 are kept, and a reported match costs at most its max distance.
#include "Daemon/Motion/Gesture/QJPrototypeSet.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJPrototypeSet set(data, size, size % 2 ? 2 : 1);
    if (set.size() > QJPrototypeSet::kMaxPrototypes)
        pvfuzz::broken("more prototypes than the bound");
    for (size_t i = 0; i < set.size(); ++i) {
        const size_t n = set.prototype(i).sampleCount();
        if (n < 2 || n > QJPrototypeSet::kMaxPrototypeSamples)
            pvfuzz::broken("a prototype outside the sample bounds was kept");
    }
    for (int s = 0; s < 32; ++s) {
        const float v = float(s % 5) * 0.25f - 0.5f;
        auto m = set.addSample({v, -v, 1.0f, 0.02 * s});
        if (m.name && !(m.cost <= m.maxDistance * 1.0001f + 1e-6f))
            pvfuzz::broken("a match above its max distance");
    }
    return 0;
}
