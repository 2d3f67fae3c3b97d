/*
 * Turns a stream of accelerometer samples into named gesture notifications. The number of
 * spectators starts and stops detection. A start builds the dispatchers, and with the dynamic rate
 * on, resting reports then decide when the accelerometer is attached. Each sample goes to the
 * prototype set, and a completed match is published as notification 0. The dispatchers carry a raw
 * pointer to the notifier, so they have to be removed before it goes away.
 */
#include "Daemon/Motion/Gesture/QJGestureNotifier.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Platform/Root/PVResources.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <algorithm>
#include <cstring>

namespace {

PVLogRef gestureLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "EarGesture");
    return log;
}

constexpr const char* kDefaultClassifier = "EarGesture_Prototypes_Voxa_1";

} // namespace

// The field has no terminator when the name fills all 16 characters, so the length search is
// bounded by the field.
std::string QJGestureNotifier::nameOf(const NotificationData& data) {
    return std::string(data.name, strnlen(data.name, kNameLength));
}

// Clearing the whole field first leaves no old bytes behind a shorter name; a 20-character name
// keeps its first 16 and gets no terminator.
void QJGestureNotifier::setName(NotificationData& data, const std::string& name) {
    std::memset(data.name, 0, kNameLength);
    std::memcpy(data.name, name.data(), std::min(name.size(), kNameLength));
}

QJGestureNotifier* QJGestureNotifier::instance() {
    static QJGestureNotifier* notifier = new QJGestureNotifier(); // lives as long as the process
    return notifier;
}

QJGestureNotifier::QJGestureNotifier(QJMotionNotifier* accelerometer, QJMotionNotifier* resting,
                                     std::shared_ptr<const QJMotionSettings> settings,
                                     std::string prototypeDirectory)
    : QJMotionNotifier("QJGestureNotifier", 1), fAccelerometer(accelerometer), fResting(resting),
      fDirectory(std::move(prototypeDirectory)) {
    if (!settings)
        settings = QJMotionCore::getSettings();
    // Settings may still be null here; the interval then stays at 0.02 and the dynamic rate stays
    // on.
    if (settings) {
        settings->getDouble("GestureRecognitionAccelerometerInterval", fAccelerometerInterval);
        settings->getBool("GestureRecognitionEnableDynamicAccelerometerRate", fDynamicAccelerometerRate);
    }
    if (fDirectory.empty())
        fDirectory = PVResources::path("Motion");
    QJ_COMMON_LOG(gestureLog(), kPVLogTypeDebug, 2, "Enable dynamic accelerometer rate = %d",
                  int(fDynamicAccelerometerRate));
}

QJGestureNotifier::~QJGestureNotifier() {
    QJMotionCore::runSync([this] {
        // Detection stops before the set is dropped, because a delivered sample or resting report
        // uses the set.
        stopDetectingGestures();
        fPrototypeSet.reset();
    });
}

// The new set starts without any half-followed movement. The name is logged even if the file could
// not be read; the set is then empty and matches nothing.
void QJGestureNotifier::setGestureClassifier(const std::string& name) {
    QJMotionCore::runSync([&] {
        fPrototypeSet = std::make_unique<QJPrototypeSet>(fDirectory + "/" + name + ".dat", 1);
        PVLOG_DEFAULT(gestureLog(), "Using prototype: %{public}s", name.c_str());
    });
}

void QJGestureNotifier::numberOfSpectatorsChanged(int notification, size_t count) {
    if (notification != 0) {
        QJ_COMMON_LOG(gestureLog(), kPVLogTypeError, 0, "Unrecognized notification");
        return;
    }
    if (count > 0)
        startDetectingGestures();
    else
        stopDetectingGestures();
}

void QJGestureNotifier::startDetectingGestures() {
    // A negative interval in the settings switches detection off altogether, before any notifier
    // is looked up.
    if (fAccelerometerInterval < 0) {
        PVLOG_DEFAULT(gestureLog(),
                      "Not starting gesture detection since requested accelerometer interval < 0");
        return;
    }
    if (!fAccelerometer)
        fAccelerometer = QJAccelerometer::instance();
    if (!fAccelerometer) {
        PVLOG_ERROR(gestureLog(), "No accelerometer; not detecting gestures");
        return;
    }
    if (!fPrototypeSet) {
        setGestureClassifier(kDefaultClassifier);
        PVLOG_ERROR(gestureLog(), "Gesture prototype was not setup. Using default prototype");
    }
    // A second start while one is in force changes nothing, so the dispatchers are not registered
    // twice.
    if (fAccelerometerDispatcher || (fDynamicAccelerometerRate && fRestingDispatcher))
        return;
    // Alignments left from an earlier run would otherwise continue across the time gap.
    fPrototypeSet->resetAll();
    fAccelerometerDispatcher = std::make_unique<QJAccelerometerIntegrationSamplingDispatcher>(
        [](const QJAccelerometer::Sample& sample, void* context) {
            static_cast<QJGestureNotifier*>(context)->onSample(sample);
        },
        this, 0.14, 0.1, 0.009);
    if (!fDynamicAccelerometerRate) {
        addAccelerometer();
        return;
    }
    // With the dynamic rate the accelerometer is not attached here; it waits for a report that the
    // device is not resting.
    if (!fResting)
        fResting = QJRestingNotifier::instance();
    fRestingDispatcher = std::make_unique<CallbackDispatcher<QJRestingNotifier::State>>(
        [](const QJRestingNotifier::State* state, void* context) {
            static_cast<QJGestureNotifier*>(context)->onRestingState(state->resting != 0);
        },
        this);
    fResting->addDispatcher(0, fRestingDispatcher.get(), -1);
}

void QJGestureNotifier::stopDetectingGestures() {
    // A start that stopped before looking (negative interval) must not make a stop say there is none.
    if (!fAccelerometer)
        fAccelerometer = QJAccelerometer::instance();
    if (!fAccelerometer) {
        PVLOG_ERROR(gestureLog(), "No accelerometer; not detecting gestures");
        return;
    }
    if (!fAccelerometerDispatcher || (fDynamicAccelerometerRate && !fRestingDispatcher))
        return;
    // Resting reports end first, so none can attach the accelerometer again during the stop.
    if (fDynamicAccelerometerRate) {
        fResting->removeDispatcher(0, fRestingDispatcher.get());
        fRestingDispatcher.reset();
    }
    // Detaching needs the dispatcher's address, so it comes before the reset.
    removeAccelerometer();
    fAccelerometerDispatcher.reset();
}

void QJGestureNotifier::addAccelerometer() {
    // The flag takes the result of the registration, so after a refused one the next report of
    // movement tries again.
    if (fAccelerometerDispatcher && !fAccelerometerAdded)
        fAccelerometerAdded =
            fAccelerometer->addDispatcher(0, fAccelerometerDispatcher.get(), fAccelerometerInterval);
}

void QJGestureNotifier::removeAccelerometer() {
    if (fAccelerometerDispatcher && fAccelerometerAdded)
        fAccelerometer->removeDispatcher(0, fAccelerometerDispatcher.get());
    fAccelerometerAdded = false;
}

// Resting cuts the stream, so partial alignments are dropped rather than joined to samples taken
// after the pause. Repeating the same state does no harm, since the added flag guards both
// directions.
void QJGestureNotifier::onRestingState(bool resting) {
    if (resting) {
        removeAccelerometer();
        if (fPrototypeSet)
            fPrototypeSet->resetAll();
    } else {
        addAccelerometer();
    }
}

void QJGestureNotifier::onSample(const QJAccelerometer::Sample& sample) {
    if (!fPrototypeSet)
        return;
    const QJDtwSample s{sample.acceleration.x, sample.acceleration.y, sample.acceleration.z,
                        sample.timestamp};
    const QJPrototypeSet::Match match = fPrototypeSet->addSample(s);
    // The name is present only when some prototype's alignment ended on this very sample.
    if (!match.name)
        return;
    NotificationData data;
    setName(data, *match.name);
    data.maxDistance = match.maxDistance;
    data.cost = match.cost;
    data.duration = match.duration;
    // This is the time of the movement's last sample; its first one lies duration earlier.
    data.timestamp = sample.timestamp;
    notifyClients(0, &data, sizeof data);
}
