#pragma once
// QJRangeDistanceFilter: a one-dimensional Kalman filter over the distance estimates of one beacon. Its
// process noise shrinks while the device stands still, so a still device's range settles; a jump of more
// than 25 m below the estimate is passed through raw and, repeated, restarts the filter.
//
// Not thread-safe; its owner (the RSSI range calculator) guards it.
#include <cstdint>

struct QJMotionActivity;

class QJRangeDistanceFilter {
public:
    // distance in metres, now in seconds of the absolute clock; returns the filtered distance.
    double update(double distance, const QJMotionActivity& activity, double now);

private:
    void reset(double distance, double now);

    double fLastUpdateTime = -1;
    double fLastMovingTime = -1;
    int32_t fOutlierCount = 0;
    double fVariance = 0;
    double fEstimate = 0;
    double fMeasurementNoise = 4.0;
};
