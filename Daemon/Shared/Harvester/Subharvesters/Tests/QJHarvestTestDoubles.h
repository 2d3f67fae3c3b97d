#pragma once
// The Wi-Fi and cell collectors' tests and benchmark see the shared doubles (QJSubHarvesterTestDoubles.h)
// under these names, with a fix maker of their own.
#include "Daemon/Shared/Harvester/Common/QJHarvestInterfaces.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJSubHarvesterTestDoubles.h"
#include "Platform/Time/PVTime.h"

#include <utility>
#include <vector>

namespace qjtest {

// The collectors' shared harness with the Wi-Fi and cell tests' defaults: no provider bits, Wi-Fi on, not in
// a vehicle.
struct HarvestHarness : harvesttest::Harness {
    HarvestHarness() {
        providers = 0;
        wifiPower = true;
        inVehicle = false;
    }
};

// The GPS monitor's double is the one every collector's test shares.
using HarvestGpsMonitor = harvesttest::Gps;

// A WGS-84 GNSS fix at the given time.
inline QJDaemonLocation harvestFixAt(double time, double latitude, double longitude) {
    QJDaemonLocation l{};
    l.coordinate = {latitude, longitude};
    l.referenceFrame = kQJLocationReferenceFrameWGS84;
    l.horizontalAccuracy = 5;
    l.timestamp = time;
    l.type = kQJLocationTypeGPS;
    return l;
}

} // namespace qjtest
