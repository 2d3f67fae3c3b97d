#pragma once
// The geomagnetic-model provider ("QJGeomagneticModelProvider") and the pressure-bias notifier
// ("QJPressureBias") as client sessions reach them: notification 0 carries each one's record. The
// provider lives in Daemon/Motion/Compass, the pressure bias in Shared/Motion/SensorCalibration.
// Destroying a client ends its registrations.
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

// The pressure sensor's corrections, one 16-byte record of two shapes. The temperature fit (notification
// 0, Bias): the barometer compensates a sample as pressure (kPa) - (slope * min(temperature, maximum) -
// offset) / 1000, with the slope in Pa per degree and the offset the slope at the factory-calibrated
// temperature. The inertial fit (notification 1): the sensor's acceleration sensitivity per axis. Sessions
// and the coprocessor forward the record as its 16 bytes (little-endian words).
struct QJPressureBias_Type {
    static constexpr const char* kServiceName = "QJPressureBias";
    enum Notification : int32_t { kNotificationBias = 0, kNotificationInertialFit = 1 };
    static constexpr uint8_t kBiasFitMessageType = 14;

    struct PressureBiasFit {
        uint8_t messageType = kBiasFitMessageType;
        uint8_t reserved[3] = {0, 0, 0};
        float fMedianTemperatureOffsetCoefficient = 0; // Pa per degree Celsius
        float fMedToc_FactoryTemp = 0;                 // Pa
        float fMaxTemp = 0;                            // degrees Celsius; warmer samples count as this
    };
#pragma pack(push, 1)
    struct PressureInertialFit {
        uint8_t messageType = 0;
        float compensationOnX = 0;
        float compensationOnY = 0;
        float compensationOnZ = 0;
    };
#pragma pack(pop)
    union NotificationData {
        PressureBiasFit biasFit;
        PressureInertialFit inertialFit;
        uint8_t bytes[16];
        NotificationData() : biasFit() {}
        NotificationData(const PressureBiasFit& fit) : biasFit(fit) {}
        NotificationData(const PressureInertialFit& fit) : bytes{} { inertialFit = fit; }
    };
    using Notifier = QJNotifier<Notification, NotificationData>;
    using Client = QJNamedNotifierClient<QJPressureBias_Type>;
};
static_assert(sizeof(QJPressureBias_Type::PressureBiasFit) == 16);
static_assert(sizeof(QJPressureBias_Type::PressureInertialFit) == 13);
static_assert(sizeof(QJPressureBias_Type::NotificationData) == 16);
using QJPressureBiasFit = QJPressureBias_Type::PressureBiasFit;
