#pragma once
// The platform clocks. Every clock read of the daemon goes through these, so that tests can run the
// whole process on the virtual clock (PVVirtualClock.h). Any thread may read them.
//   absolute time:    seconds since 2001-01-01 00:00:00 UTC (CLOCK_REALTIME)
//   Mach absolute:    nanoseconds, stops while the device sleeps (CLOCK_MONOTONIC)
//   Mach continuous:  nanoseconds, counts sleep (CLOCK_BOOTTIME)
// The timebase is 1/1: one tick is one nanosecond.
#include <cstdint>

using PVAbsoluteTime = double;
using PVTimeInterval = double;

constexpr double kPVAbsoluteTimeIntervalSince1970 = 978307200.0;

PVAbsoluteTime PVAbsoluteTimeGetCurrent();
uint64_t PVMachAbsoluteTime();
uint64_t PVMachContinuousTime();

struct PVTimebaseInfo {
    uint32_t numer;
    uint32_t denom;
};
PVTimebaseInfo PVMachTimebase();

// Converts seconds to a signed nanosecond delta without undefined behaviour: NaN gives 0, fractions are
// truncated towards zero, values beyond the range saturate (so the largest finite double gives
// INT64_MAX, which deadline helpers read as "forever").
int64_t PVSecondsToNanoseconds(double seconds);
