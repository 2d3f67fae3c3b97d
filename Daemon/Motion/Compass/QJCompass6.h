#pragma once
// QJCompass6: the compass of a platform without a coprocessor heading. It runs a QJCompassCalculator on
// the motion thread over the raw magnetometer, with gravity and attitude from the device-motion notifier
// (when a gyroscope exists and "CompassIgnoreGyro" is off) or gravity from the accelerometer, relays the
// compass bias database's answers to it and publishes its solutions (notification 0) and the changes of
// its stable-field alignment (notification 1). While uncalibrated, solutions wait until 1.5 s worth of
// samples have passed; a run that produces none by then publishes one "no event" sample (accuracy -1).
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Daemon/Motion/Compass/QJCompassDatabase_Type.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJDeviceMotion.h"
#include "Shared/Motion/Notifiers/QJMagnetometer.h"

#include <functional>
#include <memory>

class QJCompassCalculator;
template <class T> class CallbackDispatcher;
template <class T> class SingleSamplePollDispatcher;

class QJCompass6 final : public QJCompass {
public:
    struct Environment {
        QJMotionNotifier* magnetometer = nullptr;
        QJMotionNotifier* accelerometer = nullptr;
        QJDeviceMotion* deviceMotion = nullptr;
        std::function<void()> resetMagnetometerDac;
        // The compass bias database service on the motion core's universe (off in unit tests).
        bool useDatabaseService = true;
        bool runningInDaemon = true;
        static Environment platform();
    };

    explicit QJCompass6(Environment environment, const QJMotionSettings* settings = nullptr);
    ~QJCompass6() override;

    void start(bool coverAttached) override;
    void stop() override;
    void referenceAttitudeChanged(bool changed, const float vector[3]) override;
    void setGeomagneticModel(const QJGeomagneticModelProvider_Type::NotificationData& data) override;

    // Motion thread.
    void onMagnetometerData(const QJMagnetometer::Sample& sample);
    void onDatabaseNotification(QJCompassDatabase_Type::Notification n,
                                const QJCompassDatabase_Type::NotificationData& data);

    bool usesGyro() const { return fUseGyro; }
    double magnetometerInterval() const { return fMagnetometerInterval; }
    uint32_t noEventLimit() const { return fNoEventLimit; }
    const QJCompassCalculator* calculator() const { return fCalculator.get(); }
    // Tests: what the calculator would send to the database service.
    void setDatabaseLinkForTesting(std::function<void(const QJMotionTypeMagneticField&)> lookup) {
        fLookupForTesting = std::move(lookup);
    }

private:
    void publishNoEvent(double timestamp);

    Environment fEnvironment;
    std::unique_ptr<SingleSamplePollDispatcher<QJAccelerometer::Sample>> fAccelerometerPoll;
    std::unique_ptr<SingleSamplePollDispatcher<QJDeviceMotion::Sample>> fDeviceMotionPoll;
    std::unique_ptr<CallbackDispatcher<QJMagnetometer::Sample>> fMagnetometerDispatcher;
    bool fDumpDatabaseOnStart = false;
    int32_t fSampleCount = 0;
    bool fNoEventNotified = false;
    double fMagnetometerInterval = 0.01;
    double fMotionInterval = 0.02;
    bool fLastAlignment = false;
    bool fAccuracyValid = false;
    bool fUseGyro = false;
    float fGravity[3];
    bool fHaveAcceleration = false;
    bool fHaveDeviceMotion = false;
    uint32_t fNoEventLimit = 150;
    std::unique_ptr<QJCompassCalculator> fCalculator;
    std::unique_ptr<QJCompassDatabase_Type::Client> fDatabaseClient;
    std::function<void(const QJMotionTypeMagneticField&)> fLookupForTesting;
    const QJMotionSettings* fSettings;
};
