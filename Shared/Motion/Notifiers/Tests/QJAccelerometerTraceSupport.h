#pragma once
// A watch with an accelerometer (hardware 52) over an empty simulated event system whose one accelerometer
// service (registry identifier 0xACC) plays the given samples (offset in seconds, x, y, z in g), for tests
// that run the real accelerometer. Undo with endAccelerometerTrace.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/HID/PVHIDSim.h"

#include <utility>
#include <vector>

namespace qjtest {

inline void playAccelerometerTrace(std::vector<pvsim::HID::TraceSample> samples) {
    pvsim::HID::reset();
    QJPlatformInfo::resetCachesForTesting(52);
    pvsim::HID::ServiceDescription description;
    description.usagePage = 0xFF00;
    description.usage = 3;
    description.registryID = 0xACC;
    pvsim::HID::addService(description);
    pvsim::HID::Trace trace;
    trace.sensors.push_back({"accel", 0xFF00, 3, 13});
    trace.samples = std::move(samples);
    pvsim::HID::playTrace(std::move(trace));
}

inline void endAccelerometerTrace() {
    pvsim::HID::reset();
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace qjtest
