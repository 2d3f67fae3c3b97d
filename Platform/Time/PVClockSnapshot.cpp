#include "Platform/Time/PVClockSnapshot.h"

#include <mutex>

namespace {

constexpr int kReadAttempts = 4;

uint64_t sleepOffset(uint64_t machAbsolute, uint64_t machContinuous) {
    return machContinuous > machAbsolute ? machContinuous - machAbsolute : 0;
}

// What the readings so far tell about sleeps.
struct WakeTracker {
    std::mutex mutex;
    bool seen = false;
    uint64_t lastOffset = 0;
    uint64_t lastMachAbsolute = 0;
    uint64_t lastWake = 0;

    // The caller holds the mutex, and has held it since before the reading: readings of several threads
    // then come in the order they were taken, so an earlier one never looks like clocks set back.
    void observeLocked(uint64_t machAbsolute, uint64_t machContinuous) {
        const uint64_t offset = sleepOffset(machAbsolute, machContinuous);
        if (!seen || machAbsolute < lastMachAbsolute) {
            // First reading, or the clocks were set back (a test switched to or from the virtual clock).
            lastWake = offset < kPVClockSleepOffsetToleranceNs ? 0 : machAbsolute;
        } else if (!PVClockSameSleepOffset(offset, lastOffset)) {
            // A sleep ended since the last reading; this is the earliest moment known to be after it.
            lastWake = machAbsolute;
        }
        seen = true;
        lastOffset = offset;
        lastMachAbsolute = machAbsolute;
    }

    uint64_t wake() {
        std::lock_guard lock(mutex);
        return lastWake;
    }
};

WakeTracker& tracker() {
    static WakeTracker* t = new WakeTracker; // never destroyed: any thread may read clocks during exit
    return *t;
}

} // namespace

bool PVClockSameSleepOffset(uint64_t offset1, uint64_t offset2) {
    const uint64_t difference = offset1 > offset2 ? offset1 - offset2 : offset2 - offset1;
    return difference < kPVClockSleepOffsetToleranceNs;
}

bool PVClockSnapshotRead(PVClockSnapshot& snapshot) {
    WakeTracker& t = tracker();
    std::lock_guard lock(t.mutex);
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const uint64_t absolute1 = PVMachAbsoluteTime();
        const uint64_t continuous1 = PVMachContinuousTime();
        const PVAbsoluteTime wall = PVAbsoluteTimeGetCurrent();
        const uint64_t absolute2 = PVMachAbsoluteTime();
        const uint64_t continuous2 = PVMachContinuousTime();
        if (absolute2 < absolute1 || absolute2 - absolute1 > kPVClockSleepOffsetToleranceNs)
            continue;
        if (!PVClockSameSleepOffset(sleepOffset(absolute1, continuous1), sleepOffset(absolute2, continuous2)))
            continue;
        snapshot = PVClockSnapshot{absolute1, continuous1, wall};
        t.observeLocked(absolute1, continuous1);
        return true;
    }
    return false;
}

bool PVClockLastWakeMachAbsoluteTime(uint64_t& machAbsolute) {
    PVClockSnapshot snapshot;
    if (!PVClockSnapshotRead(snapshot))
        return false;
    machAbsolute = tracker().wake();
    return true;
}

void PVClockForgetReadingsForTesting() {
    WakeTracker& t = tracker();
    std::lock_guard lock(t.mutex);
    t.seen = false;
}
