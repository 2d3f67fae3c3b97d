#pragma once
// The static detectors of the sensor calibration controller: a one-shot watcher that calls its handler
// once, on the owner's silo, either when the device has stayed still for a duration (kTriggerTypeStatic)
// or when it moves (kTriggerTypeMoving, duration 0). create() picks the coprocessor's local activity
// alarm when the device has one, else the accelerometer variant, which decides from 50 Hz samples itself.
// Destroying a detector before it fired cancels it: its handler is then never called. Created, used and
// destroyed on the owner's silo.
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Shared/Motion/DeviceMotion/QJBiquadFilter.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"

#include <atomic>
#include <functional>
#include <memory>

class JXActivityAlarmLocal;
class QJIntersiloUniverse;
class QJMotionNotifier;
class QJPowerAssertion;
class QJSilo;
template <class T> class SiloBufferDispatcher;

class QJSensorCalibrationStaticDetector {
public:
    enum TriggerType : int { kTriggerTypeStatic = 0, kTriggerTypeMoving = 1 };
    using Handler = std::function<void()>;

    static std::unique_ptr<QJSensorCalibrationStaticDetector>
    create(int trigger, const std::shared_ptr<QJIntersiloUniverse>& universe, Handler handler,
           double duration);

    virtual ~QJSensorCalibrationStaticDetector() = default;

protected:
    QJSensorCalibrationStaticDetector() = default;
};

// Delegates to the local activity alarm; its life is the alarm's.
class QJSensorCalibrationStaticDetectorMotionCoprocessor final : public QJSensorCalibrationStaticDetector {
public:
    QJSensorCalibrationStaticDetectorMotionCoprocessor(int trigger, std::shared_ptr<QJSilo> queue,
                                                       Handler handler, double duration);
    ~QJSensorCalibrationStaticDetectorMotionCoprocessor() override;

private:
    // A firing the alarm queued before the destructor may still run after it, and finds it cancelled.
    struct Target {
        Handler handler;
        std::atomic<bool> cancelled{false};
    };
    std::shared_ptr<QJSilo> fQueue;
    std::shared_ptr<Target> fTarget;
    std::shared_ptr<JXActivityAlarmLocal> fAlarm;
};

// Low-passes each axis (second-order Butterworth at 1.5 Hz), keeps the last 128 filtered samples per axis
// and calls the device moving when the summed variance reaches 0.000144; holds a power assertion while
// it listens.
class QJSensorCalibrationStaticDetectorAccel final : public QJSensorCalibrationStaticDetector {
public:
    static constexpr double kMovingVarianceThreshold = 0.000144;
    static constexpr unsigned kWindow = 128;
    static constexpr unsigned kBatch = 64;
    static constexpr double kSampleInterval = 0.02;

    // accelerometer: the notifier to listen to (null: QJAccelerometer::instance()); tests give their own.
    QJSensorCalibrationStaticDetectorAccel(int trigger, std::shared_ptr<QJIntersiloUniverse> universe,
                                           Handler handler, double duration,
                                           QJMotionNotifier* accelerometer = nullptr);
    ~QJSensorCalibrationStaticDetectorAccel() override;

    // The batch handler of the buffer dispatcher, on the silo.
    void onAccelerometerData(const QJAccelerometer::Sample* samples, unsigned count);
    void processStaticMoving(bool moving, QJMotionTypeTimestamp now);

private:
    void fire();
    void stop();

    bool fLogState;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    Handler fHandler;
    int fTrigger;
    double fDuration;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    double fStaticSince;
    QJBiquadFilter fFilterX;
    QJBiquadFilter fFilterY;
    QJBiquadFilter fFilterZ;
    QJRunningVector3d<double> fRunning{kWindow};
    QJMotionNotifier* fAccelerometer;
    std::unique_ptr<SiloBufferDispatcher<QJAccelerometer::Sample>> fDispatcher;
};
