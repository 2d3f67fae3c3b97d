#pragma once
// QJVehicleSpeedFilter: combines the vehicle speed a car accessory reports with the speed of GNSS fixes.
// An accessory report becomes the output when no GNSS speed arrived in the last 1.5 s and the last
// output is at least 0.9 s old; a GNSS speed within 1.5 s of an accessory report becomes the output.
// A plain value owned by the location filter controller on the location controller's silo.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

class QJVehicleSpeedFilter {
public:
    struct SpeedAtTime {
        double speed = -1;
        double time = 0;
    };

    // A fix: only GPS, accessory and coarse GPS fixes with a speed count. valid and speed are always
    // written (false and -1 unless the fix's speed becomes the output).
    void update(const QJDaemonLocation& location, bool& valid, double& speed);
    // An accessory report (absolute time, m/s).
    void update(double time, double vehicleSpeed, bool& valid, double& speed);

    const SpeedAtTime& output() const { return fOutput; }
    const SpeedAtTime& accessory() const { return fAccessory; }
    const SpeedAtTime& gnss() const { return fGnss; }

private:
    SpeedAtTime fOutput;
    SpeedAtTime fAccessory;
    SpeedAtTime fGnss;
};
