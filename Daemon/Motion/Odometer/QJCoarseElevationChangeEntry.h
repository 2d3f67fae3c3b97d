#pragma once
// QJCoarseElevationChangeEntry: one all-day (coarse) elevation change of the coprocessor as the odometer
// notifier publishes it (its notification 5, "CoarseElevation"): its time first, then the floors
// ascended.
#include <cstdint>

struct QJCoarseElevationChangeEntry {
    double startTime = 0; // absolute time, s
    uint32_t floorsAscended = 0;
    uint32_t reserved = 0;
};
