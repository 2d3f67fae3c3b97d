#pragma once
// The application-processor sensor-fusion services: QJSensorFusionServiceAP owns the accelerometer and
// gyro subscriptions and the gyro-bias estimator registration; QJSensorFusionServiceLegacy fuses with the
// 6-axis MEKF (gyro-only, 6-axis and GYTT configurations), QJSensorFusionService6AxisAP with the
// three-state filter and its inputs. One output sample per gyro sample. Motion thread, except
// onBiasAndVariance, which hops there.
#include "Juniper/Math/JXSensorFusionMekf.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionMekf.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionService.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"

#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimatorClient.h"
#include "Juniper/Math/QJRunningBufferStats.h"

#include <memory>

// Where the services take their input from: the process-wide sensors and estimator client, or a test's.
struct QJSensorFusionSources {
    QJMotionNotifier* accelerometer = nullptr;
    QJMotionNotifier* gyro = nullptr;
    QJGyroBiasEstimatorClient* biasClient = nullptr;
    static QJSensorFusionSources platform();
};

class QJSensorFusionServiceAP {
public:
    QJSensorFusionServiceAP(bool logFlag, bool biasClientFlag, const QJSensorFusionSources& sources);
    virtual ~QJSensorFusionServiceAP();

    virtual void feedGyroData(const QJGyro::Sample& sample) = 0;
    virtual void feedGyroBias(const QJMotionTypeRotationRate& bias, const QJMotionTypeVector3& variance) = 0;
    virtual void feedAccelerometerData(const QJAccelerometer::Sample&) {}

    void startGyro(double interval);
    void stopGyro();
    void startAccelerometer(double interval);
    void stopAccelerometer();
    // The estimator client's callback, from any thread: copies and continues on the motion thread.
    static void onBiasAndVariance(const QJMotionTypeGyroBiasAndVariance& estimate, void* context);
    // An estimate's debug line and, when logging, its binary-log record and (withMsl) motion-sensor-log item.
    static void logBiasEstimate(const QJMotionTypeGyroBiasAndVariance& estimate, bool logFlag, bool withMsl);

    bool accelerometerSubscribed() const { return fAccelerometerDispatcher != nullptr; }
    bool gyroSubscribed() const { return fGyroDispatcher != nullptr; }
    bool biasClientRegistered() const { return fBiasClientRegistered; }
    const QJMotionTypeGyroBiasAndVariance& latestGyroBias() const { return fLatestBias; }

private:
    void handleBiasAndVariance(const QJMotionTypeGyroBiasAndVariance& estimate);

    QJSensorFusionSources fSources;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fAccelerometerDispatcher;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fGyroDispatcher;
    bool fBiasClientFlag;
    bool fBiasClientRegistered = false;
    QJMotionTypeGyroBiasAndVariance fLatestBias;
    bool fLogFlag;
    // Estimates hop to the motion thread after the callback; they reach the service only while it lives.
    std::shared_ptr<QJSensorFusionServiceAP*> fAlive;
    std::weak_ptr<QJSensorFusionServiceAP*> fAliveForCallbacks{fAlive}; // the estimator client's context
};

class QJSensorFusionServiceLegacy final : public QJSensorFusionService, public QJSensorFusionServiceAP {
public:
    // Configurations: gyro-only (type 0, no accelerometer), 6-axis (1, accelerometer), GYTT (4,
    // accelerometer, bias-client flag).
    QJSensorFusionServiceLegacy(bool verbose, int32_t type, bool useAccelerometer, bool biasClientFlag,
                                const QJSensorFusionSources& sources = QJSensorFusionSources::platform());
    // Tests: settings and the daemon flag of their own.
    QJSensorFusionServiceLegacy(bool verbose, int32_t type, bool useAccelerometer, bool biasClientFlag,
                                const QJSensorFusionSources& sources, const QJMotionSettings* settings,
                                bool inDaemon);
    ~QJSensorFusionServiceLegacy() override;

    void start() override;
    void stop() override;
    void applicationStateChanged(bool foreground) override;
    void feedGyroData(const QJGyro::Sample& sample) override;
    void feedGyroBias(const QJMotionTypeRotationRate& bias, const QJMotionTypeVector3& variance) override;
    void feedAccelerometerData(const QJAccelerometer::Sample& sample) override;

    const QJSensorFusionMekf& filter() const { return fFilter; }

private:
    double fLastGyroTime = 0;
    bool fUseAccelerometer;
    bool fBackgrounded = false;
    QJSensorFusionMekf fFilter;
};

class QJSensorFusionService6AxisAP final : public QJSensorFusionService, public QJSensorFusionServiceAP {
public:
    explicit QJSensorFusionService6AxisAP(
        int32_t type, const QJSensorFusionSources& sources = QJSensorFusionSources::platform());
    QJSensorFusionService6AxisAP(int32_t type, const QJSensorFusionSources& sources,
                                 const QJMotionSettings* settings, bool inDaemon);
    ~QJSensorFusionService6AxisAP() override;

    void start() override;
    void stop() override;
    void applicationStateChanged(bool foreground) override;
    void feedGyroData(const QJGyro::Sample& sample) override;
    void feedGyroBias(const QJMotionTypeRotationRate& bias, const QJMotionTypeVector3& variance) override;
    void feedAccelerometerData(const QJAccelerometer::Sample& sample) override;

    const JXSensorFusionMekf& filter() const { return fFilter; }

private:
    double fLastGyroTime = 0;
    bool fBackgrounded = false;
    JXDeviceMotionInputs fInputs;
    JXSensorFusionMekf fFilter;
};

// The power-conserving service of the dynamic-gyro mode: the 6-axis MEKF fed from the gyro only (the
// attitude starts level), with the gyro feed dropped while the accelerometer says the device is still.
// Status 2: gyro feed, 1 s keep-alive and estimator on; 1: feed off; 0: everything off. The transitions
// are posted to the motion thread from the accelerometer callback.
class QJSensorFusionService3AxisDynamicGyro final : public QJSensorFusionService {
public:
    QJSensorFusionService3AxisDynamicGyro(
        bool verbose, int32_t type, const QJSensorFusionSources& sources = QJSensorFusionSources::platform());
    QJSensorFusionService3AxisDynamicGyro(bool verbose, int32_t type, const QJSensorFusionSources& sources,
                                          const QJMotionSettings* settings, bool inDaemon, bool tablet);
    ~QJSensorFusionService3AxisDynamicGyro() override;

    void start() override;
    void stop() override;
    void feedGyroData(const QJGyro::Sample& sample);
    void onAccelerometerData(const QJAccelerometer::Sample& sample);

    double stationaryTimeout() const { return fStationaryTimeout; }
    float motionThreshold() const { return fMotionThreshold; }
    const QJSensorFusionMekf& filter() const { return fFilter; }

private:
    void addGyroFeed();
    void addKeepAlive();
    void registerBiasClient();
    void removeGyroFeed();
    void post(void (*step)(QJSensorFusionService3AxisDynamicGyro&));
    static void onBias(const QJMotionTypeGyroBiasAndVariance& estimate, void* context);

    QJSensorFusionSources fSources;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fAccelerometerDispatcher;
    std::unique_ptr<QJRunningVector3d<float>> fStatistics;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fGyroFeed;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fKeepAlive;
    bool fBiasClientRegistered = false;
    QJMotionTypeGyroBiasAndVariance fLatestBias;
    QJSensorFusionMekf fFilter;
    double fStationaryTimeout;
    double fKeepAliveTimeout = 0.5;
    double fLastMotionTime = -1;
    float fMotionThreshold;
    // Counts starts and stops: a posted transition belongs to the run that posted it, and a stop or a new
    // start in between makes it void, so that it cannot turn the gyro back on after a stop.
    uint64_t fRun = 0;
    std::shared_ptr<QJSensorFusionService3AxisDynamicGyro*> fAlive;
    std::weak_ptr<QJSensorFusionService3AxisDynamicGyro*> fAliveForCallbacks{fAlive};
};
