#pragma once
// QJAccelerometer: the motion notifier of the accelerometer ("QJAccelerometer", one notification). It owns
// one device of the HID sensor interface (usage page 0xFF00, usage 3), built at the first interval change,
// turns the smallest update and batch intervals its dispatchers ask for into the device's "ReportInterval"
// and "BatchInterval", decodes each accelerometer event (type 13; shake events, subtype 1, are dropped)
// into a Sample and hands it to the dispatchers of notification 0. With the setting "LogAccelerometer"
// each sample is also written to the binary log and the motion-sensor log.
//
// QJAccelerometerIntegrationSamplingDispatcher thins the stream for the gesture notifier: it emits the
// mean of the samples since its last emission when the integrated high-passed motion passes a threshold
// or the maximum interval has gone by, never twice within 0.04 s.
//
// Motion thread: the hooks, the HID callback and the dispatchers run there; instance() may be called from
// any thread.
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <memory>

class PVLog;
class QJMotionSettings;

class QJAccelerometer final : public QJMotionNotifier {
public:
    struct Sample {
        QJMotionTypeTimestamp timestamp = 0;
        QJMotionTypeAcceleration acceleration;
    };

    // The process-wide notifier; null for the life of the process when the platform has no accelerometer
    // (motion-provider bit 2).
    static QJAccelerometer* instance();

    // Reads "LogAccelerometer" from the motion settings. Tests make their own.
    // settings: where to read them (null: the motion settings).
    explicit QJAccelerometer(const QJMotionSettings* settings = nullptr);
    ~QJAccelerometer() override;

    // Builds the device and installs the HID callback once; false without an accelerometer.
    bool openHidDevice();
    static void onAccelerometerIohidEvent(void* context, void* refcon, const HIDServiceClientRef& sender,
                                          const HIDEventRef& event);
    void onAccelerometerData(const QJMotionTypeAcceleration& acceleration, QJMotionTypeTimestamp timestamp);

    const std::shared_ptr<QJIoHidInterface::Device>& device() const { return fDevice; }
    bool logsToFile() const { return fLogToFile; }

protected:
    PVTimeInterval minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) override;
    PVTimeInterval minimumBatchIntervalChanged(int notification, const PVTimeInterval& interval) override;

private:
    // The sample's records in the binary log and the motion-sensor log.
    __attribute__((noinline)) void logSample(const QJMotionTypeAcceleration& acceleration,
                                             QJMotionTypeTimestamp timestamp);

    const PVLog* fSensorsLog; // QJSensorsLogHandle()
    bool fLogToFile = false;
    std::shared_ptr<QJIoHidInterface::Device> fDevice;
};

// The integrator of the integration-sampling dispatcher (doubles throughout).
class QJAccelerometerIntegrator {
public:
    static constexpr double kMinimumInterval = 0.04;

    QJAccelerometerIntegrator(double maximumInterval, double alpha, double threshold);
    // Takes a sample; true when it emits, with the mean acceleration since the last emission in out.
    bool update(const QJMotionTypeAcceleration& a, double t, QJMotionTypeAcceleration& out);

private:
    double fMaximumInterval;
    double fMinimumInterval = kMinimumInterval;
    double fAlpha;
    double fOneMinusAlpha;
    double fThreshold;
    double fLowPass[3] = {0, 0, 0};
    double fIntegrated[3] = {0, 0, 0};
    double fLastTime = 0;
    double fLastEmission = 0;
    double fSum[3] = {0, 0, 0};
    unsigned fCount = 0;
};

class QJAccelerometerIntegrationSamplingDispatcher final : public QJMotionNotifier::Dispatcher {
public:
    using Callback = void (*)(const QJAccelerometer::Sample& sample, void* context);

    QJAccelerometerIntegrationSamplingDispatcher(Callback callback, void* context, double maximumInterval,
                                                 double alpha, double threshold);
    void dispatchData(int notification, const void* data, size_t size) override;

private:
    Callback fCallback;
    void* fContext;
    QJAccelerometerIntegrator fIntegrator;
};
