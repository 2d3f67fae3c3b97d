// Fuzz target of the ranging-answer parser: any property list the platform could hand over is parsed
// without a crash; every kept peer has at most 8 measurements.
#include "Daemon/Shared/WifiService/QJWifiService.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVTypeRef value = PVPropertyListCreateWithData(data, size);
    PVArrayRef results = PVCast<PVArray>(value);
    for (bool initiator : {true, false}) {
        auto parsed = QJWifiService::parseRangeResults(results, initiator);
        if (results && parsed.size() > results->count())
            std::abort();
        for (const auto& r : parsed) {
            if (r.measurements.size() > 8 || r.isInitiator != initiator)
                std::abort();
        }
    }
    return 0;
}
