/*
 * Client and spectator counts switch a start/stop pair, and the dispatcher pointer alone records
 * whether it is running. While it runs, each accelerometer sample is compared with the one before,
 * and a change of the resting flag goes out through publish(). start() resets the sample state
 * before it attaches to the source, so nothing of an earlier run is compared.
 */
#include "Daemon/Motion/Gesture/QJRestingNotifier.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

QJRestingNotifier* QJRestingNotifier::instance() {
    static QJRestingNotifier* notifier = new QJRestingNotifier(); // lives as long as the process
    return notifier;
}

QJRestingNotifier::QJRestingNotifier(QJMotionNotifier* source)
    : QJMotionNotifier("QJRestingNotifier", 1), fSource(source) {}

QJRestingNotifier::~QJRestingNotifier() {
    QJMotionCore::runSync([this] { stop(); });
}

void QJRestingNotifier::numberOfClientsChanged(int notification, size_t, size_t) {
    if (notification == 0)
        follow();
}

void QJRestingNotifier::numberOfSpectatorsChanged(int notification, size_t) {
    if (notification == 0)
        follow();
}

void QJRestingNotifier::follow() {
    if (numberOfClients(0) + numberOfSpectators(0) > 0)
        start();
    else
        stop();
}

PVTimeInterval QJRestingNotifier::minimumUpdateIntervalChanged(int, const PVTimeInterval&) {
    return 0.1;
}

void QJRestingNotifier::start() {
    if (fDispatcher)
        return;
    if (!fSource)
        fSource = QJAccelerometer::instance();
    // Sample timestamps are later subtracted from this, so both must count on the same clock.
    fRestStart = QJCommonGetMachAbsoluteTimeSeconds();
    fLast = QJAccelerometer::Sample{};
    // A negative time marks "no previous sample": the first sample is only stored, not compared
    // with zeros.
    fLast.timestamp = -1.0;
    fResting = false;
    fDispatcher = std::make_unique<CallbackDispatcher<QJAccelerometer::Sample>>(
        [](const QJAccelerometer::Sample* sample, void* context) {
            static_cast<QJRestingNotifier*>(context)->onAccelerometerSample(*sample);
        },
        this);
    if (fSource)
        fSource->addDispatcher(0, fDispatcher.get(), 0.1);
    publish(false, fRestStart);
}

void QJRestingNotifier::stop() {
    if (!fDispatcher)
        return;
    // The source was given a raw pointer, so it must let go before reset() frees the dispatcher.
    if (fSource)
        fSource->removeDispatcher(0, fDispatcher.get());
    fDispatcher.reset();
}

void QJRestingNotifier::onAccelerometerSample(const QJAccelerometer::Sample& sample) {
    if (fLast.timestamp > 0) {
        const float dx = sample.acceleration.x - fLast.acceleration.x;
        const float dy = sample.acceleration.y - fLast.acceleration.y;
        const float dz = sample.acceleration.z - fLast.acceleration.z;
        const float d = dx * dx + dy * dy + dz * dz;
        bool resting;
        // Steps of 0.02 on x and y give 0.0008, still; 0.02 and 0.03 give 0.0013, a move.
        if (d < kStepThreshold) {
            resting = sample.timestamp - fRestStart > kRestSeconds;
        } else {
            fRestStart = sample.timestamp;
            resting = false;
        }
        if (resting != fResting) {
            fResting = resting;
            publish(resting, sample.timestamp);
        }
    }
    fLast = sample;
}

void QJRestingNotifier::publish(bool resting, double timestamp) {
    const State state{timestamp, uint8_t(resting ? 1 : 0)};
    notifyClients(0, &state, sizeof state);
}
