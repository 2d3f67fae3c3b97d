#pragma once
// QJSignificantElevation: one significant (floor-sized) elevation change with the cumulative ascent and
// descent in centimetres; the row of the elevation history ("ElevationHistory") and the data of the
// odometer notifier's notification 6 ("SignificantElevation"). A plain record copied by value.
#include <array>
#include <cstdint>

struct QJSignificantElevation {
    int32_t recordId = 0;               // the stored row's id, else 0
    std::array<uint8_t, 16> sourceId{}; // the UUID of the database the record was read from or written to
    double startTime = 0;               // absolute time, s
    double endTime = 0;                 // absolute time, s
    uint32_t elevationAscended = 0;     // cm, cumulative
    uint32_t elevationDescended = 0;    // cm, cumulative
};
