#pragma once
// The three clocks read together, and the time of the last wake. The Mach absolute clock (monotonic)
// stops while the device sleeps and the Mach continuous clock (boot time) does not, so their difference
// grows by each sleep: a reading whose difference moved since the previous one has seen a wake. Clocks
// are read through PVTime.h, so the virtual clock drives all of it in tests (PVVirtualClock::sleep is a
// suspend). Any thread; the wake tracking is process-wide and guards itself.
#include "Platform/Time/PVTime.h"

#include <cstdint>

struct PVClockSnapshot {
    uint64_t machAbsolute = 0;   // nanoseconds, CLOCK_MONOTONIC
    uint64_t machContinuous = 0; // nanoseconds, CLOCK_BOOTTIME
    PVAbsoluteTime absoluteTime = 0;
};

// Two continuous-minus-absolute differences closer than this are the same: no sleep lies between them.
constexpr uint64_t kPVClockSleepOffsetToleranceNs = 1000000;

// Reads the three clocks in a tight sequence, again when a sleep fell between the reads or the thread was
// held up for more than the tolerance; false when they never held still over a few attempts (snapshot
// untouched). Each successful reading also feeds the wake tracking; readers take turns (one process-wide
// lock around reading and tracking), so the tracking sees readings in the order they were taken.
bool PVClockSnapshotRead(PVClockSnapshot& snapshot);

// Whether two continuous-minus-absolute differences (nanoseconds) agree within the tolerance.
bool PVClockSameSleepOffset(uint64_t offset1, uint64_t offset2);

// The Mach absolute time (nanoseconds) of the last wake, taken from a fresh reading: the Mach absolute
// time of the first reading that saw the clocks further apart than the one before it. 0 when the
// process has seen no sleep and the clocks have not moved apart since boot; the first reading of the
// process when they already had (the wake was earlier, but nothing tells when). False when the clocks
// could not be read.
bool PVClockLastWakeMachAbsoluteTime(uint64_t& machAbsolute);

// Tests only: the tracking starts afresh, as at the first reading of a process. A virtual clock installed
// for one test starts its clocks anew, which the readings of an earlier test would take for a sleep.
void PVClockForgetReadingsForTesting();
