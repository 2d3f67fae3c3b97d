#pragma once
// QJDeviceMotionMTXAggregator (stand-in for the metrics subsystem's device-motion aggregator, until that
// subsystem comes): owned by the SPU link, a collector that keeps what it is fed since the last take:
// the compass-calibration reports, the compass statistics reports (type 31) and the gyro statistics
// reports (type 38). Each list holds at most kMaximumEntries (nothing takes them in the daemon yet). Used
// under the hub lock.
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"

#include <cstddef>
#include <cstdint>

class QJDeviceMotionMTXAggregator {
public:
    using CompassStatistics = QJMotionCoprocessorInterface::CompassStatistics;
    using GyroStatistics = QJMotionCoprocessorInterface::GyroStatistics;
    static constexpr size_t kMaximumEntries = 10000;

    // report: a compass-calibration report (57 bytes; a shorter one is zero-filled).
    void updateCalibrationStats(const uint8_t* report, size_t length);
    void addCompassStatistic(uint32_t value, float measure);
    void addGyroStatistic(uint64_t minutes, float measure);
    // What was fed since the last take; a new period starts.
    CompassStatistics takeCompassStatistics();
    GyroStatistics takeGyroStatistics();

private:
    CompassStatistics fCompass;
    GyroStatistics fGyro;
};
