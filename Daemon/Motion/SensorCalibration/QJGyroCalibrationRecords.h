#pragma once
// The records of the gyro calibration database that cross silos: the bias fit (its notification's data)
// and the statistics. Plain values, kept apart from the notifier so that protocol headers stay light.
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <array>
#include <cstdint>

// The packed nonlinear fit, 246 bytes little-endian: code 22, three zero bytes, eight segments of slope
// x, y, z then intercept x, y, z (floats, from offset 4), seven segment boundaries (196), the overlap (224)
// and 18 error bytes (228). The coprocessor's nonlinear-fit command is these bytes as they stand (its
// identifier 0x16 is the code), so the whole record is carried rather than the 245 bytes after the code.
using QJNonlinearGyroBiasFit = std::array<uint8_t, 246>;

// Kind 1: a linear fit (slopes and intercepts per axis); kind 2: a nonlinear fit (whether it still comes
// from the factory table, and the packed fit); other kinds are ignored.
constexpr int32_t kQJMotionTypeGyroBiasFitKindLinear = 1;
constexpr int32_t kQJMotionTypeGyroBiasFitKindNonlinear = 2;

struct QJMotionTypeGyroBiasFit {
    int32_t kind = kQJMotionTypeGyroBiasFitKindLinear;
    uint32_t reserved = 0;
    double lastMiniCalibrationTime = 0; // absolute seconds
    float slope[3] = {0, 0, 0};         // degrees per second per degree
    float intercept[3] = {0, 0, 0};     // degrees per second
    bool outOfBox = false;              // a nonlinear fit still seeded from the factory table
    QJNonlinearGyroBiasFit nonlinear{};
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
