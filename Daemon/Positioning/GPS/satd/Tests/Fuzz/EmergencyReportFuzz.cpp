// The conversion of the GNSS daemon's emergency reports into the daemon's records: the first byte picks
// the report, the rest is its bytes.
#include "Daemon/Positioning/GPS/satd/Tests/SatdInputRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* broken = satdrules::checkEmergencyReport(data, size))
        pvfuzz::broken(broken);
    return 0;
}
