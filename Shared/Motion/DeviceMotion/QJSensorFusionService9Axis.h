#pragma once
// QJSensorFusionService9Axis: 9-axis device motion on the application processor. Accelerometer, gyro and
// compass samples feed the 9-axis MEKF; every gyro sample publishes the attitude with the compass's field
// and a heading. The filter's corrected field goes back to the compass. Motion thread.
#include "Shared/Motion/DeviceMotion/QJSensorFusion9AxisMekf.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionServiceAP.h"

#include "Daemon/Motion/Compass/QJCompass.h"

class QJSensorFusionService9Axis final : public QJSensorFusionService {
public:
    QJSensorFusionService9Axis(bool verbose, int32_t type, bool useNorthRef,
                               const QJSensorFusionSources& sources = QJSensorFusionSources::platform(),
                               QJCompass* compass = QJCompass::instance());
    QJSensorFusionService9Axis(bool verbose, int32_t type, bool useNorthRef,
                               const QJSensorFusionSources& sources, QJCompass* compass,
                               const QJMotionSettings* settings, bool inDaemon);
    ~QJSensorFusionService9Axis() override;

    void useNorthRef(bool on) override;
    void start() override;
    void stop() override;

    bool northReference() const { return fNorthReference; }
    const QJSensorFusion9AxisMekf& filter() const { return fFilter; }

private:
    void onGyro(const QJGyro::Sample& sample);
    void onCompass(const QJCompass_Type::Sample& sample);
    static void onBias(const QJMotionTypeGyroBiasAndVariance& estimate, void* context);

    QJSensorFusionSources fSources;
    QJCompass* fCompass;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fAccelerometerDispatcher;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fGyroDispatcher;
    bool fBiasClientRegistered = false;
    QJMotionTypeGyroBiasAndVariance fLatestBias;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fCompassDispatcher;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fAlignedDispatcher;
    float fField[3] = {};
    int32_t fLevel = -1;
    bool fAligned = false;
    bool fNorthReference;
    float fAccuracy = 180.0f;
    QJSensorFusion9AxisMekf fFilter;
    std::shared_ptr<QJSensorFusionService9Axis*> fAlive;
    std::weak_ptr<QJSensorFusionService9Axis*> fAliveForCallbacks{fAlive};
};
