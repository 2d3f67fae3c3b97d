#pragma once
// The gyro calibration database ("QJGyroCalibrationDatabase") as its notifier clients hear it:
// notification 0 carries the gyro bias fit over temperature, which the coprocessor hub forwards to the
// chip. The database itself is Shared/Motion/SensorCalibration/QJGyroCalibrationDatabase.h.
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationRecords.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>

struct QJGyroCalibrationDatabase_Type {
    static constexpr const char* kServiceName = "QJGyroCalibrationDatabase";
    enum Notification : int32_t { kNotificationBiasFit = 0 };
    using NotificationData = QJMotionTypeGyroBiasFit;
    using Notifier = QJNotifier<Notification, NotificationData>;
    using Client = QJNamedNotifierClient<QJGyroCalibrationDatabase_Type>;
};
