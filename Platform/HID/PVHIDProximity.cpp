/*
 * Keeps the requested proximity detection modes in one mutex-guarded queue for the whole process,
 * which the pvsim::HID functions copy out or empty.
 */
#include "Platform/HID/PVHIDProximity.h"

#include <deque>
#include <mutex>

namespace {
struct Journal {
    std::mutex mutex;
    std::deque<int32_t> modes;
};
Journal& journal() {
    static Journal* j = new Journal; // reached from any thread until the process ends
    return *j;
}
} // namespace

void PVHIDSetProximityDetectionMode(int32_t mode) {
    Journal& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    // Trimmed before the push, so the queue holds at most 256 entries: the 257th request drops the
    // first.
    if (j.modes.size() >= 256)
        j.modes.pop_front();
    j.modes.push_back(mode);
}

namespace pvsim::HID {
std::vector<int32_t> proximityDetectionModes() {
    Journal& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return {j.modes.begin(), j.modes.end()};
}
void clearProximityDetectionModes() {
    Journal& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.modes.clear();
}
} // namespace pvsim::HID
