/*
 * Reports the simulated level when one is set, otherwise a level computed from a fresh read of the
 * host's zones. Setting or clearing the simulated level posts the notification; a change of the
 * host's temperature posts nothing.
 */
#include "Platform/DeviceState/PVThermal.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Notify/PVNotify.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>

namespace {

std::mutex gMutex;
std::optional<int32_t> gSimulatedLevel;

// The hottest zone's temperature in millidegrees; false without zones.
bool hostHottestZone(long& milli) {
    DIR* dir = opendir("/sys/class/thermal");
    if (!dir)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("thermal_zone", 0) != 0)
            continue;
        std::ifstream in("/sys/class/thermal/" + name + "/temp");
        long value = 0;
        if (in >> value) {
            // The first reading is taken as it is, so the caller's initial value cannot win over
            // zones below zero.
            milli = found ? std::max(milli, value) : value;
            found = true;
        }
    }
    closedir(dir);
    return found;
}

} // namespace

namespace PVThermal {

int32_t currentLevel() {
    {
        std::lock_guard lock(gMutex);
        if (gSimulatedLevel)
            return *gSimulatedLevel;
    }
    long milli = 0;
    if (!hostHottestZone(milli) || milli < 60000)
        return 0;
    // Integer division counts whole steps: 75000 gives 1 + 1 = 2, and 95000 gives 1 + 3 = 4.
    return int32_t(std::min<long>(4, 1 + (milli - 60000) / 10000));
}

} // namespace PVThermal

namespace pvsim::Thermal {

void setLevel(std::optional<int32_t> level) {
    {
        std::lock_guard lock(gMutex);
        gSimulatedLevel = level;
    }
    PVNotify::post(kPVThermalNotificationName);
}

} // namespace pvsim::Thermal
