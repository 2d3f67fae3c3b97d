#pragma once
// The geomagnetic-model provider ("QJGeomagneticModelProvider") and the pressure-bias notifier
// ("QJPressureBias") as client sessions reach them: notification 0 carries each one's record. The
// provider lives in Daemon/Motion/Compass; the pressure bias comes with the calibration subsystem, until
// then the vendor has no class for its name and a client hears nothing. Destroying a client ends its
// registrations.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <memory>

struct QJGeomagneticModelProvider_Type {
    static constexpr const char* kServiceName = "QJGeomagneticModelProvider";
    enum Notification : int32_t { kNotificationModel = 0 };
    struct NotificationData {
        double x = 0;
        double y = 0;
        double z = 0;
        double magnitude = 0;
        double horizontal = 0;
        double declination = 0;
        double inclination = 0;
        double timestamp = -1; // of the location the field was computed for; -1: no field
    };
    using Notifier = QJNotifier<Notification, NotificationData>;
    using Client = QJNamedNotifierClient<QJGeomagneticModelProvider_Type>;
};

// The barometer's linear temperature compensation: pressure - (slope * min(ceiling, temperature) -
// intercept) / 1000. Sessions forward it to other processes as its 16 bytes (little-endian words).
struct QJPressureBiasFit {
    uint32_t reserved = 0;        // not read by the barometer
    float slope = 0;              // median temperature offset coefficient
    float intercept = 0;          // median offset at the factory temperature
    float temperatureCeiling = 0; // degrees Celsius
};
static_assert(sizeof(QJPressureBiasFit) == 16);

struct QJPressureBias_Type {
    static constexpr const char* kServiceName = "QJPressureBias";
    enum Notification : int32_t { kNotificationBias = 0 };
    using NotificationData = QJPressureBiasFit;
    using Notifier = QJNotifier<Notification, NotificationData>;
    using Client = QJNamedNotifierClient<QJPressureBias_Type>;
};
