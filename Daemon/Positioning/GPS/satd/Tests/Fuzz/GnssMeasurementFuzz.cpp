// The conversion of a raw measurement report into the daemon's batch.
#include "Daemon/Positioning/GPS/satd/Tests/SatdInputRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* broken = satdrules::checkMeasurements(data, size))
        pvfuzz::broken(broken);
    return 0;
}
