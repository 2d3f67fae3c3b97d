#pragma once
// QJVehicleSpeedFilter: the one speed the location filter controller uses while the device travels in a
// vehicle, from the speeds of GNSS-type fixes and the vehicle's own speed samples. A fix's speed is
// handed out when a vehicle sample came less than 1.5 s from it; a vehicle sample is handed out when the
// last output is at least 0.9 s and the last fix speed at least 1.5 s old. A plain value owned by the
// filter controller on its silo.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

class QJVehicleSpeedFilter {
public:
    struct SpeedAtTime {
        double speed = -1; // m/s; -1: none
        double time = 0;   // absolute time
    };

    // A fix: only GNSS, accessory and coarse GNSS fixes with a speed count. valid and speed are always
    // written (false and -1 unless the fix's speed is handed out).
    void update(const QJDaemonLocation& location, bool& valid, double& speed);
    // A vehicle speed sample (absolute time, m/s).
    void update(double time, double vehicleSpeed, bool& valid, double& speed);

    const SpeedAtTime& output() const { return fOutput; }
    const SpeedAtTime& vehicle() const { return fVehicle; }
    const SpeedAtTime& location() const { return fLocation; }

private:
    SpeedAtTime fOutput;
    SpeedAtTime fVehicle;
    SpeedAtTime fLocation;
};
