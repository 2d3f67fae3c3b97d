#pragma once
// The gyro calibration database ("QJGyroCalibrationDatabase") as its notifier clients hear it:
// notification 0 carries the gyro bias fit over temperature, which the coprocessor hub forwards to the
// chip. Until the database comes with the sensor calibration subsystem, the daemon runs the stand-in of
// Daemon/Core/StandIns (QJGyroCalibrationDatabase.h).
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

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

struct QJGyroCalibrationDatabase_Type {
    static constexpr const char* kServiceName = "QJGyroCalibrationDatabase";
    enum Notification : int32_t { kNotificationBiasFit = 0 };
    using NotificationData = QJGyroBiasFitRecord;
    using Notifier = QJNotifier<Notification, NotificationData>;
    using Client = QJNamedNotifierClient<QJGyroCalibrationDatabase_Type>;
};
