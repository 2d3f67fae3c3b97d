// The device profile's scripted usage-context changes, from arbitrary bytes read as a property list: the
// reader must never crash, and what it keeps must be playable.
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/Env/PVUsageContext.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVTypeRef value = PVPropertyListCreateWithData(data, size);
    std::vector<std::string> refused;
    auto changes = PVUsageContext::readScriptedChanges(value, &refused);
    if (changes.size() > PVUsageContext::kMaxScriptedChanges)
        pvfuzz::broken("more changes than the bound");
    for (const auto& change : changes) {
        if (!std::isfinite(change.after) || change.after < 0 || change.after > 86400)
            pvfuzz::broken("a delay outside 0 to 86400 s");
        if (change.keyPath.empty())
            pvfuzz::broken("a change without a key path");
    }
    return 0;
}
