#pragma once
// QJDeviceMotion: the device-motion notifier. Its notifications are the device-motion modes; the first
// client of a mode creates (once, for the life of the notifier) and starts the sensor-fusion service of
// the mode's slot, chosen by the platform's capabilities, and the last one stops it. Every fused sample
// becomes a QJDeviceMotion::Sample for the clients of each notification its service serves; notification
// 5 carries the dynamic-gyro service's sensor status. Motion thread; add and remove hop there.
#include "Juniper/Math/QJVector3d.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionService.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// The device-motion mode bits: 1 accelerometer, 2 gyro, 4 compass, 8 north reference, 16 building GYTT,
// 32 dynamic gyro, 64 throttled gyro.
using QJMotionTypeDeviceMotionMode = uint32_t;

class QJDeviceMotion final : public QJMotionNotifier {
public:
    enum QJDeviceMotionNotification : int {
        kGyroOnly = 0,
        k6Axis = 1,
        k9Axis = 2,
        k9AxisWithNorthReference = 3,
        kBuildGYTT = 4,
        kSensorStatus = 5,
        k3AxisDynamicGyro = 8,
        k6AxisThrottledGyro = 9,
    };

    struct Sample {
        double timestamp = 0;
        double quaternion[4] = {1, 0, 0, 0}; // w, x, y, z
        float userAcceleration[3] = {};
        float rotationRate[3] = {};
        float magneticField[3] = {};
        int32_t calibrationLevel = -1;
        bool yawCorrection = false;
        bool biasEstimation = false;
        bool initialized = false;
        float heading = 0;
        uint8_t triggerOn = 0;
        uint8_t mode = 0;
        uint16_t status = 0;
        float accuracy = 0;
    };

    // The service slots.
    enum class Slot { GYTT, GyroOnly, DynamicGyro, SixAxis, NineAxis };
    // What the notifier needs of the platform: the capabilities that choose the variants, whether a
    // compass exists, and the making of a service (the platform's, or a test's).
    struct Environment {
        bool deviceMotionService = false;
        bool deviceMotion6Service = false;
        bool deviceMotionFastPath = false;
        bool compass = false;
        // (slot, mode, verbose flag, north reference) -> the service, or null when this build has none.
        std::function<std::unique_ptr<QJSensorFusionService>(Slot, QJMotionTypeDeviceMotionMode, bool, bool)>
            make;
        bool verbose = false; // "LogSensorFusion"
        static Environment platform();
    };

    // Null unless the platform has both the accelerometer and the gyro; made once, on the first call.
    static QJDeviceMotion* instance();
    // What instance() keeps: a notifier with the platform's environment, or null without those sensors.
    static std::unique_ptr<QJDeviceMotion> createForPlatform();

    explicit QJDeviceMotion(Environment environment);
    ~QJDeviceMotion() override;

    // feedsNineAxis: the dispatcher is the compass's own, which the application-processor 9-axis service
    // holds running as its input; it alone does not keep that service running.
    void addDeviceMotionDispatcher(Dispatcher* dispatcher, double interval, bool feedsNineAxis = false);
    void removeDeviceMotionDispatcher(Dispatcher* dispatcher);
    bool isModeValid(QJMotionTypeDeviceMotionMode mode) const;
    bool isSensorFusionRunning(QJMotionTypeDeviceMotionMode mode) const;

    static int QJMotionTypeDeviceMotionModeToQJDeviceMotionNotification(QJMotionTypeDeviceMotionMode mode);
    static QJMotionTypeDeviceMotionMode
    QJDeviceMotionNotificationToQJMotionTypeDeviceMotionMode(int notification);
    static Sample convertSample(const QJSensorFusionService::Sample& sample);
    // The down direction of the sample's attitude, in device axes.
    static QJVector3d<double> gravityFromSample(const Sample& sample);

    QJSensorFusionService* service(Slot slot) const;

protected:
    PVTimeInterval minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) override;
    void numberOfClientsChanged(int notification, size_t from, size_t to) override;

private:
    void enableSensorFusionWithMode(QJMotionTypeDeviceMotionMode mode);
    void disableSensorFusionWithMode(QJMotionTypeDeviceMotionMode mode);
    std::unique_ptr<QJSensorFusionService>& slotFor(QJMotionTypeDeviceMotionMode mode);
    QJSensorFusionService* serviceForNotification(int notification) const;
    // The interval of the service behind a notification: the fastest asked of any notification it serves
    // (1 and 9 share the 6-axis service, 2 and 3 the 9-axis one); 0 when none has a client.
    PVTimeInterval serviceUpdateInterval(int notification) const;
    static void onSensorFusionSample(const QJSensorFusionService::Sample& sample, int32_t type,
                                     void* context);
    static void onSensorStatus(int32_t status, void* context);

    Environment fEnvironment;
    bool fUseNorthRef = false;
    std::unique_ptr<QJSensorFusionService> fGYTT, fGyroOnly, fDynamicGyro, fSixAxis, fNineAxis;
    bool fNineAxisIsAP = false;
    // The compass's dispatchers on the 9-axis notifications (2, 3), and whether the 9-axis service is being
    // stopped (its compass then leaves from inside the stop).
    std::vector<const Dispatcher*> fNineAxisInputs;
    bool fStoppingNineAxis = false;
};
