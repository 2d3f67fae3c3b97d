/*
 * Each update overload stores its own source's speed, then checks how old the other source's last
 * one is to decide whether its own becomes the output. Both share the three stored speed and time
 * pairs.
 */
#include "Daemon/Motion/Odometer/QJVehicleSpeedFilter.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <cmath>

namespace {

constexpr double kGnssWindow = 1.5;
constexpr double kOutputInterval = 0.9;

PVLogRef motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

} // namespace

void QJVehicleSpeedFilter::update(const QJDaemonLocation& location, bool& valid, double& speed) {
    valid = false;
    speed = -1;
    if (location.type != kQJLocationTypeGPS && location.type != kQJLocationTypeAccessory &&
        location.type != kQJLocationTypeGPSCoarse)
        return;
    // Negated so that a NaN speed is turned away as well as a negative one.
    if (!(location.speed >= 0))
        return;
    fGnss = {location.speed, location.timestamp};
    if (fAccessory.speed >= 0 && std::fabs(location.timestamp - fAccessory.time) < kGnssWindow) {
        fOutput = fGnss;
        valid = true;
        speed = location.speed;
    }
}

void QJVehicleSpeedFilter::update(double time, double vehicleSpeed, bool& valid, double& speed) {
    valid = false;
    speed = -1;
    if (vehicleSpeed < 0) {
        QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2, "unexpected,vehicleSpeed < 0");
        return;
    }
    if (time < 0 || std::isnan(vehicleSpeed))
        return;
    fAccessory = {vehicleSpeed, time};
    if (fOutput.time > time) {
        // The clock went back: start over.
        fOutput = SpeedAtTime();
        fGnss = SpeedAtTime();
        return;
    }
    // After a fix became the output at 10 s, a report at 11 s passes the 0.9 s test but not the
    // 1.5 s one; at 11.5 s it passes both.
    if (time - fOutput.time >= kOutputInterval && time - fGnss.time >= kGnssWindow) {
        fOutput = fAccessory;
        valid = true;
        speed = vehicleSpeed;
    }
}
