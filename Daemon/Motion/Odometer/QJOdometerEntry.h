#pragma once
// The odometer record the odometer notifier publishes (notifications 2 "Cycling" and 4
// "CyclingSpectator").
#include <cstdint>

struct QJOdometerEntry {
    double startTime = 0; // absolute time (s)
    double distance = 0;  // m
    double accuracy = 0;
    double gpsAltitude = 0;
    double gpsSpeed = 0; // m/s
    double rawSpeed = 0;
    double odometer = 0; // m, cumulative
    double gpsSpeedAccuracy = 0;
    double timestampGps = 0;
    int32_t quality = 0; // 0 as published; the step-distance fusion marks buffered entries
    int32_t originDevice = 0;
    int32_t locationType = 0;
    double groundAltitude = 0;
    double groundAltitudeUncertainty = 0;
    double smoothedGPSAltitude = 0;
    double smoothedGPSAltitudeUncertainty = 0;
    double gpsCourseRadians = 0;
    double gpsCourseAccuracy = 0;
};
