#pragma once
// QJElevationChangeEntry: one barometric elevation change, as the odometer notifier publishes it on its
// elevation notifications (3 "Elevation", 5 "CoarseElevation", 7 "ElevationSpectator"). Ascent and
// descent are cumulative counters of the producer. A plain record copied by value.
#include <cstdint>

// Where an elevation entry comes from (the workout elevation fusion also names the DEM and GPS).
enum QJElevationSource : int32_t {
    kQJElevationSourcePhone = 0,
    kQJElevationSourceWatch = 1,
    kQJElevationSourceDEM = 2,
    kQJElevationSourceGPS = 3,
    kQJElevationSourceNone = 1000,
};

struct QJElevationChangeEntry {
    double timestamp = 0; // absolute time, s
    double startTime = 0; // absolute time, s
    uint32_t elevationAscended = 0;
    uint32_t elevationDescended = 0;
    int32_t gradeType = 0;
    double verticalSpeed = 0; // m/s
    int32_t source = kQJElevationSourceNone;
    int32_t deltaSteps = 0;
    float pressureAmplitude = -1; // -1: unknown
    uint8_t pressureQuality = 0;
    uint16_t flightFailFlags = 0; // bit 12: the coprocessor reset its flight counting because of water
    float averageFilteredPressure = 0;
};
