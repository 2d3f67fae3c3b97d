#include "Daemon/Positioning/MapMatching/QJVehicleSpeedFilter.h"

#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"

#include <cmath>

namespace {

constexpr double kLocationWindow = 1.5;
constexpr double kOutputInterval = 0.9;

} // namespace

void QJVehicleSpeedFilter::update(const QJDaemonLocation& location, bool& valid, double& speed) {
    valid = false;
    speed = -1;
    if (!(location.speed >= 0))
        return;
    if (location.type != kQJLocationTypeGPS && location.type != kQJLocationTypeAccessory &&
        location.type != kQJLocationTypeGPSCoarse)
        return;
    fLocation = {location.speed, location.timestamp};
    // Strictly within the window of the last vehicle sample (none yet: the start time 0 stands).
    if (std::fabs(location.timestamp - fVehicle.time) < kLocationWindow) {
        valid = true;
        fOutput = fLocation;
        speed = location.speed;
    }
}

void QJVehicleSpeedFilter::update(double time, double vehicleSpeed, bool& valid, double& speed) {
    valid = false;
    speed = -1;
    if (vehicleSpeed < 0) {
        QJ_COMMON_LOG(qjMapMatchingLegacyLog(), kPVLogTypeFault, 0, "unexpected,vehicleSpeed < 0");
        return;
    }
    // A sample that is not a number would stay in the filter for good: no comparison ever moves it.
    if (!(time >= 0) || std::isnan(vehicleSpeed))
        return;
    fVehicle = {vehicleSpeed, time};
    if (fOutput.speed >= 0 && fOutput.time > time) {
        // Time went backwards: start over.
        fOutput = SpeedAtTime();
        fLocation = SpeedAtTime();
        return;
    }
    if (time - fOutput.time >= kOutputInterval && time - fLocation.time >= kLocationWindow) {
        fOutput = fVehicle;
        valid = true;
        speed = vehicleSpeed;
    }
}
