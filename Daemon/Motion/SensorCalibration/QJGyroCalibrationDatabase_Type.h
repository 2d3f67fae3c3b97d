#pragma once
// The gyro calibration database ("QJGyroCalibrationDatabase") as its notifier clients hear it:
// notification 0 carries the gyro bias fit over temperature, which the coprocessor hub forwards to the
// chip. The database itself is Shared/Motion/SensorCalibration/QJGyroCalibrationDatabase.h.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"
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

struct QJGyroCalibrationDatabase_Type {
    static constexpr const char* kServiceName = "QJGyroCalibrationDatabase";
    enum Notification : int32_t { kNotificationBiasFit = 0 };
    using NotificationData = QJGyroBiasFitRecord;
    using Notifier = QJNotifier<Notification, NotificationData>;
    using Client = QJNamedNotifierClient<QJGyroCalibrationDatabase_Type>;
};
