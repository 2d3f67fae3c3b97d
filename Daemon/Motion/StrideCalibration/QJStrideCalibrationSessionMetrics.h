#pragma once
// The stride calibrator's summary of one workout session: the session's distance credited to the outcome
// of the calibration attempts made during it. Copied by value to the fitness-tracking metrics collector.
#include <cstdint>

struct QJStrideCalibrationSessionMetrics {
    int32_t session = 0; // workout type
    double startTime = 0;
    double endTime = 0;
    double success = 0; // m
    double other = 0;
    double gps = 0;
    double pedometer = 0;
    double gradient = 0;
    double gain = 0;
    double speed = 0;
    double length = 0;
    double total = 0;

    QJStrideCalibrationSessionMetrics() = default;
    QJStrideCalibrationSessionMetrics(double start, int32_t sessionType);
};
