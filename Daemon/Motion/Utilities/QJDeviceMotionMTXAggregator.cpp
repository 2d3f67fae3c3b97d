#include "Daemon/Motion/Utilities/QJDeviceMotionMTXAggregator.h"

#include <algorithm>
#include <utility>

void QJDeviceMotionMTXAggregator::updateCalibrationStats(const uint8_t* report, size_t length) {
    if (fCompass.calibrations.size() >= kMaximumEntries)
        return;
    std::array<uint8_t, 57> copy{};
    if (report)
        std::copy_n(report, std::min(length, copy.size()), copy.begin());
    fCompass.calibrations.push_back(copy);
}

void QJDeviceMotionMTXAggregator::addCompassStatistic(uint32_t value, float measure) {
    if (fCompass.samples.size() < kMaximumEntries)
        fCompass.samples.emplace_back(value, measure);
}

void QJDeviceMotionMTXAggregator::addGyroStatistic(uint64_t minutes, float measure) {
    if (fGyro.samples.size() < kMaximumEntries)
        fGyro.samples.emplace_back(minutes, measure);
}

QJDeviceMotionMTXAggregator::CompassStatistics QJDeviceMotionMTXAggregator::takeCompassStatistics() {
    return std::exchange(fCompass, {});
}

QJDeviceMotionMTXAggregator::GyroStatistics QJDeviceMotionMTXAggregator::takeGyroStatistics() {
    return std::exchange(fGyro, {});
}
