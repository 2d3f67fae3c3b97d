#pragma once
// QJCoarseElevationChangeEntry: one coarse (all-day) elevation change as the odometer notifier publishes
// it (its notification 5, "CoarseElevation") and the companion notifier carries it: its time, the
// source's cumulative ascent count (only differences between samples of one source mean anything) and
// the source, 0 for the phone, any other value (1) for the watch.
#include <cstdint>

struct QJCoarseElevationChangeEntry {
    double startTime = 0; // absolute time, s
    uint32_t elevationAscended = 0;
    int32_t source = 0;
};
