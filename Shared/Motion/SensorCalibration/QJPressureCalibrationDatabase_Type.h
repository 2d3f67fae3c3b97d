#pragma once
// The service "QJPressureCalibrationDatabase" as its clients see it: notification 0 carries the learned
// pressure bias fit (the median temperature offset coefficient of the recent rounds in kPa per degree and
// the factory-calibrated reference temperature), kept for later clients.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <functional>

class QJPressureCalibrationDatabase;

struct QJMotionTypePressureBiasFit {
    float temperatureOffsetCoefficient = 0; // kPa per degree Celsius
    float referenceTemperature = 0;         // degrees Celsius
    float reserved[2] = {0, 0};
};
static_assert(sizeof(QJMotionTypePressureBiasFit) == 16);

struct QJPressureCalibrationDatabase_Type {
    static constexpr const char* kServiceName = "QJPressureCalibrationDatabase";
    enum Notification : int32_t { kNotificationBiasFit = 0 };
    using NotificationData = QJMotionTypePressureBiasFit;
    using Notifier = QJNotifier<Notification, NotificationData>;
    using Client = QJNamedNotifierClient<QJPressureCalibrationDatabase_Type>;
};

// A block run with the database on its silo (null when the service has no database).
using QJPressureCalibrationDatabaseBlock = std::function<void(QJPressureCalibrationDatabase* database)>;
