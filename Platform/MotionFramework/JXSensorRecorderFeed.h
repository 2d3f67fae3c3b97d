#pragma once
// The simulated sensor recorder's feed from the simulated event system (JXSensorRecorderFeed.cpp).
#include <cstdint>

namespace pvsim::SensorRecorder {
// The recording rates now in force (0: that sensor is not recorded); the first rate starts the feed.
// Any thread.
void feedRatesChanged(int32_t accelRate, int32_t gyroRate);
} // namespace pvsim::SensorRecorder
