// The newer QMI GPS controller fed arbitrary vehicle-speed, vehicle-gyro, barometer and position records
// and network SUPL INITs and ends, as a connected vehicle, the barometer and the position-service manager
// hand them on.
#include "Daemon/Positioning/GPS/Baseband/Tests/MerlinAidingRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* broken = merlinrules::check(data, size))
        pvfuzz::broken(broken);
    return 0;
}
