#pragma once
// QJRestingNotifier: whether the device is lying still (notification 0). While it has clients it follows
// the accelerometer at 10 Hz: after more than one second of consecutive samples that differ by less than
// 0.03 g in all (squared distance below 0.0009) the device is resting; a larger step ends the rest and
// starts the second again. Only changes are published, after the "not resting" every start reports.
// Motion thread only (the hooks and the sample callback run there); instance() from any thread.
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <cstdint>
#include <memory>

class QJRestingNotifier : public QJMotionNotifier {
public:
    struct State {
        double timestamp = 0; // seconds: of the sample that caused it, the current time at a start
        uint8_t resting = 0;  // 1 resting
    };
    static constexpr float kStepThreshold = 0.0009f;
    static constexpr double kRestSeconds = 1.0;

    // The process-wide notifier over the accelerometer.
    static QJRestingNotifier* instance();

    // source: the accelerometer's notifier (QJAccelerometer::instance() when null).
    explicit QJRestingNotifier(QJMotionNotifier* source = nullptr);
    ~QJRestingNotifier() override;

    void onAccelerometerSample(const QJAccelerometer::Sample& sample);
    bool running() const { return fDispatcher != nullptr; }

protected:
    // Runs while notification 0 has clients or spectators (the wrist gesture notifier listens as a
    // spectator, and a spectator alone must start it).
    void numberOfClientsChanged(int notification, size_t from, size_t to) override;
    void numberOfSpectatorsChanged(int notification, size_t count) override;
    // Samples arrive at the accelerometer rate it asks for, whatever its clients ask.
    PVTimeInterval minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) override;

private:
    void follow();
    void start();
    void stop();
    void publish(bool resting, double timestamp);

    QJMotionNotifier* fSource;
    std::unique_ptr<CallbackDispatcher<QJAccelerometer::Sample>> fDispatcher;
    double fRestStart = -1.0;
    QJAccelerometer::Sample fLast{};
    bool fResting = false;
};
