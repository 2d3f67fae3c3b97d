// Fuzz target of the proximity scripts: any text is accepted or refused with a reason, never crashing,
// and an accepted script holds no more events than the cap.
#include "Platform/Bluetooth/PVProximitySim.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string why;
    auto count = pvsim::Bluetooth::checkProximityScriptText(text, &why);
    if (!count && why.empty())
        pvfuzz::broken("a refused script has a reason");
    if (count && *count > 100000)
        pvfuzz::broken("an accepted script holds at most 100000 events");
    return 0;
}
