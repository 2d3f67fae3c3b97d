#pragma once
// QJOdometerEntry: one odometer reading as the odometer notifier publishes it (notifications 2
// "Cycling" and 4 "CyclingSpectator"). A plain record copied by value.
#include <cstdint>

struct QJOdometerEntry {
    double startTime = 0; // absolute time, s
    double distance = 0;  // m
    double accuracy = 0;
    double gpsAltitude = 0;
    double gpsSpeed = 0; // m/s; the notifier's 10 s windowed speed once published
    double rawSpeed = 0;
    double odometer = 0; // m
    double gpsSpeedAccuracy = 0;
    double timestampGps = 0;
    // 0 in every published entry; the step-distance fusion writes the odometer quality class into the
    // entries it buffers.
    int32_t qualityMark = 0;
    int32_t originDevice = 0;
    int32_t locationType = 0;
    // The terrain (elevation model) altitude of the fix; an uncertainty of -1 says none is known, as in
    // the fix's private part. An uncertainty of 0 would read as an exact terrain altitude of 0 m.
    double groundAltitude = 0;
    double groundAltitudeUncertainty = -1;
    double smoothedGPSAltitude = 0;
    double smoothedGPSAltitudeUncertainty = 0;
    double gpsCourseRadians = 0;
    double gpsCourseAccuracy = 0;
};
