#pragma once
// The elevation record of the odometer notifier's elevation notifications (3 "Elevation" and 7
// "ElevationSpectator"). Altitude counts are cumulative centimetres; the grade type and vertical speed
// are filled in by the elevation grade estimator.
#include <cstdint>

struct QJElevationChangeEntry {
    double startTime = 0;     // absolute time (s)
    uint32_t ascended = 0;    // cm
    uint32_t descended = 0;   // cm
    int32_t gradeType = 0;    // 0 not classified, 1 ascending, 2 level, 3 descending
    double verticalSpeed = 0; // m/s
    int32_t source = 0;
};
