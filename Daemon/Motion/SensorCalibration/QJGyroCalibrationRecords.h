#pragma once
// The records of the gyro calibration database that cross silos: the bias fit (its notification's data)
// and the statistics. Plain values, kept apart from the notifier so that protocol headers stay light.
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <array>
#include <cstdint>

// Kind 1: a linear fit (slopes and intercepts per axis); kind 2: a nonlinear fit (the out-of-box flag and
// the bytes the coprocessor's nonlinear-fit command carries); other kinds are ignored.
struct QJGyroBiasFitRecord {
    int32_t kind = 1;
    uint32_t reserved = 0;
    double lastMiniCalibrationTime = 0; // absolute seconds
    float slope[3] = {0, 0, 0};         // degrees per second per degree
    float intercept[3] = {0, 0, 0};     // degrees per second
    bool outOfBox = false;
    std::array<uint8_t, 245> nonlinear{};
};

// The statistics of a fit per axis: the bias at 25 degrees, the slope and the mean squared residual.
struct QJGyroCalibrationStats {
    QJMotionTypeRotationRate bias;
    QJMotionTypeRotationRate slope;
    QJMotionTypeRotationRate l2Error;
};

// The answer of the statistics call across silos: the caller's outputs come back as they were sent
// wherever a step failed (the delta ones untouched when the first statistics already failed).
struct QJGyroCalibrationStatsAnswer {
    bool valid = false;
    QJGyroCalibrationStats current;
    QJGyroCalibrationStats delta;
};
