#pragma once
// The proximity sensor's detection mode, as the HID event system sets it on the sensor's service
// (0 none, 2 passive engaged, 12 passive monitoring, ...). No sensor changes here: the requests are
// journalled so that tests and diagnostics can read the mode last asked for. Any thread.
#include <cstdint>
#include <vector>

void PVHIDSetProximityDetectionMode(int32_t mode);

namespace pvsim::HID {
std::vector<int32_t> proximityDetectionModes(); // every request, oldest first (the latest 256)
void clearProximityDetectionModes();
} // namespace pvsim::HID
