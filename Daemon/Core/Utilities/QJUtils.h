#pragma once
// Real-time conversions between the three clocks: Mach absolute time (seconds of uptime that stop while
// the device sleeps), Mach continuous time (uptime that keeps counting through sleep) and absolute time
// (the wall clock, seconds since 2001). The offsets are measured now and hold only for times after the
// last wake, since each sleep moves the continuous clock away from the absolute one; a conversion of an
// earlier time still gives its output but answers false.
//
// Static members sharing one process-wide cache under one mutex; any thread. Log lines carry "TCONV"
// (unified log "com.veltrix.vantaged.Position"/"Gnss", mirrored to the legacy log).
#include <cstdint>

class QJUtils {
public:
    struct WakeUpTime {
        uint64_t deltaContAbsTicks = 0; // continuous minus absolute, ticks: changes only by sleeping
        double deltaContAbsSec = 0;     // the same in seconds
        double deltaPvAbsSec = 0;       // absolute time minus Mach absolute time, seconds
        double lastWakeAbs = -1;        // Mach absolute seconds of the last wake; -1 until known
        bool valid = false;
    };

    // The Mach absolute time of the last wake; out is -1 when it cannot be had.
    static bool getLastWakeUpMachAbsoluteTime(double& out);
    // The cached measurement, re-measured first after a sleep or when it is 30 s old.
    static bool getLastWakeUpTime(WakeUpTime& out);
    static bool deltaMachContinuousMachAbsolute_RealTime(double& out);
    static bool deltaPVAbsTimeMachAbsTime_RealTime(double& out);
    // Whether a Mach absolute time is at or after the last wake (by the cache; it is not refreshed).
    static bool isMachTimeAfterLastWakeUp(double machAbsolute);

    // Each writes out whenever the offset could be measured; the result is whether the time lies after
    // the last wake. out is untouched (false) when the offset cannot be measured.
    static bool convertMachAbsoluteToMachContinuous_RealTime(double machAbsolute, double& out);
    static bool convertMachAbsoluteToPVAbsolute_RealTime(double machAbsolute, double& out);
    static bool convertPVAbsoluteToMachAbsolute_RealTime(double absolute, double& out);

    static constexpr double kMeasurementLifetime = 30; // seconds of continuous time
};
