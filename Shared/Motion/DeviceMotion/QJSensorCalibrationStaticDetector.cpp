/*
 * Watches for the device to hold still or to move, and reports it once through a handler run on
 * the silo. One variant leaves the decision to an activity alarm. The other low-passes batches of
 * accelerometer samples into a sliding window and turns the window's variance into one verdict per
 * batch: a still verdict starts or continues a wait, a moving one cancels it. When the trigger is
 * met the handler is posted and listening stops. A null fDispatcher marks the stopped state, which
 * makes later batches and a second stop() harmless.
 */
#include "Shared/Motion/DeviceMotion/QJSensorCalibrationStaticDetector.h"

#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Motion/IO/QJSensorsLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace {

// The second-order Butterworth low-pass at 1.5 Hz for 50 Hz samples, as b0, a1, b1, a2, b2.
constexpr double kB0 = 0.0078202;
// With the denominator 1 + a1 + a2 = 0.031281 and b0 + b1 + b2 = 0.0312808, the gain for a
// constant input is about 1, so steady gravity passes through unscaled.
constexpr double kA1 = -1.734726;
constexpr double kB1 = 0.0156404;
constexpr double kA2 = 0.766007;
constexpr double kB2 = 0.0078202;

// The largest double, so that std::min() with any real timestamp yields the timestamp.
constexpr double kNotStill = std::numeric_limits<double>::max();

// -1 unread, else 0 or 1: read once per process, at the first construction.
std::atomic<int> sLogState{-1};

// Threads racing here read the same setting and store the same result. When there are no settings
// yet, false is cached and stays for the life of the process.
bool readLogState() {
    int state = sLogState.load();
    if (state < 0) {
        bool value = false;
        if (auto settings = QJMotionCore::getSettings())
            settings->getBool("LogGyroCalibrationStaticDetectorAccelState", value);
        state = value ? 1 : 0;
        sLogState.store(state);
    }
    return state == 1;
}

} // namespace

std::unique_ptr<QJSensorCalibrationStaticDetector>
QJSensorCalibrationStaticDetector::create(int trigger, const std::shared_ptr<QJIntersiloUniverse>& universe,
                                          Handler handler, double duration) {
    if (JXActivityAlarmLocal::activityAlarmAvailable())
        return std::make_unique<QJSensorCalibrationStaticDetectorMotionCoprocessor>(
            trigger, universe->silo(), std::move(handler), duration);
    return std::make_unique<QJSensorCalibrationStaticDetectorAccel>(trigger, universe, std::move(handler),
                                                                    duration);
}

QJSensorCalibrationStaticDetectorMotionCoprocessor::QJSensorCalibrationStaticDetectorMotionCoprocessor(
    int trigger, std::shared_ptr<QJSilo> queue, Handler handler, double duration)
    : fQueue(std::move(queue)), fTarget(std::make_shared<Target>()) {
    PV_ASSERT_MSG(trigger == kTriggerTypeStatic || trigger == kTriggerTypeMoving,
                  "0 && \"Invalid trigger type.\"");
    fTarget->handler = std::move(handler);
    // The alarm's block may already be queued when this detector goes; it then finds the detector
    // cancelled: a detector destroyed before its handler ran never calls it.
    std::weak_ptr<Target> weak = fTarget;
    // The block holds the target weakly and still checks the flag: the destructor keeps the target
    // alive until its own queued block runs, so lock() can succeed after the detector is gone.
    fAlarm = JXActivityAlarmLocal::initWithTrigger(
        uint32_t(trigger), duration, fQueue, [weak](const std::shared_ptr<JXActivityAlarmLocal>&, int32_t) {
            if (auto target = weak.lock(); target && !target->cancelled && target->handler)
                target->handler();
        });
}

QJSensorCalibrationStaticDetectorMotionCoprocessor::~QJSensorCalibrationStaticDetectorMotionCoprocessor() {
    if (fAlarm)
        fAlarm->invalidate();
    fTarget->cancelled = true;
    // Released on the queue, after whatever the alarm has already posted there.
    fQueue->async([alarm = std::move(fAlarm), target = std::move(fTarget)]() mutable {
        alarm.reset();
        target.reset();
    });
}

QJSensorCalibrationStaticDetectorAccel::QJSensorCalibrationStaticDetectorAccel(
    int trigger, std::shared_ptr<QJIntersiloUniverse> universe, Handler handler, double duration,
    QJMotionNotifier* accelerometer)
    : fLogState(readLogState()), fUniverse(std::move(universe)), fHandler(std::move(handler)),
      fTrigger(trigger), fDuration(duration), fStaticSince(kNotStill), fFilterX(kB0, kA1, kB1, kA2, kB2),
      fFilterY(kB0, kA1, kB1, kA2, kB2), fFilterZ(kB0, kA1, kB1, kA2, kB2),
      fAccelerometer(accelerometer ? accelerometer : QJAccelerometer::instance()) {
    fUniverse->silo()->assertInside();
    // A moving trigger fires on the first moving verdict and never looks at the duration, so a
    // non-zero one is a caller's error.
    PV_ASSERT_MSG(trigger != kTriggerTypeMoving || duration == 0.,
                  "trigger != kTriggerTypeMoving || duration == 0.");
    fPowerAssertion = std::make_unique<QJPowerAssertion>("QJSensorCalibrationStaticDetectorAccel", this, 0.0);
    fPowerAssertion->takePowerAssertion("ctor");
    // The dispatcher gets a bare pointer to this, so it must not outlive the detector; stop()
    // frees it. A full batch of 64 samples at 0.02 s spans 1.28 s, which sets how often a verdict
    // is made.
    fDispatcher = SiloBufferDispatcher<QJAccelerometer::Sample>::create(
        fUniverse->silo(),
        [](const QJAccelerometer::Sample* samples, size_t count, void* context) {
            static_cast<QJSensorCalibrationStaticDetectorAccel*>(context)->onAccelerometerData(
                samples, unsigned(count));
        },
        this, kBatch);
    if (!fAccelerometer) {
        QJ_SENSORS_ERROR("No accelerometer; the static detector will not fire");
        return;
    }
    QJMotionCore::runAsync([accelerometer = fAccelerometer, dispatcher = fDispatcher.get()] {
        accelerometer->addDispatcher(0, dispatcher, PVTimeInterval(kSampleInterval));
    });
}

QJSensorCalibrationStaticDetectorAccel::~QJSensorCalibrationStaticDetectorAccel() {
    stop();
}

void QJSensorCalibrationStaticDetectorAccel::onAccelerometerData(const QJAccelerometer::Sample* samples,
                                                                 unsigned count) {
    if (!fDispatcher || count == 0)
        return;
    // Each axis has its own filter fed in step with the others, so all three become ready on the
    // same sample. Output from before that is kept out of the window, where the settling would
    // look like motion.
    for (unsigned i = 0; i < count; ++i) {
        const QJAccelerometer::Sample& s = samples[i];
        const bool readyX = fFilterX.filter(double(s.acceleration.x));
        const bool readyY = fFilterY.filter(double(s.acceleration.y));
        const bool readyZ = fFilterZ.filter(double(s.acceleration.z));
        PV_ASSERT_MSG(readyX == readyY && readyX == readyZ, "readyX == readyY && readyX == readyZ");
        if (fLogState) {
            QJ_SENSORS_DEFAULT("RawAccelerometer,x,%20.20f,y,%20.20f,z,%20.20f,timestamp,%20.20f",
                               double(s.acceleration.x), double(s.acceleration.y), double(s.acceleration.z),
                               double(s.timestamp));
            QJ_SENSORS_DEFAULT(
                "FilteredAccelerometer,x,%20.20f,y,%20.20f,z,%20.20f,timestamp,%20.20f,readyX,%d",
                fFilterX.output(), fFilterY.output(), fFilterZ.output(), double(s.timestamp), int(readyX));
        }
        if (readyX)
            fRunning.update(fFilterX.output(), fFilterY.output(), fFilterZ.output());
    }
    // No verdict until 128 filtered samples are in, which is 2.56 s at 50 Hz.
    if (fRunning.x().count() < kWindow)
        return;
    // Variance ignores a constant offset, so gravity does not count whatever way the device lies.
    // The threshold is 0.012 squared: one axis with a standard deviation of 0.012 is enough to
    // count as moving.
    const QJVector3d<double> variance = fRunning.variance();
    const double now = double(samples[count - 1].timestamp);
    const bool moving =
        std::fabs(variance.x) + std::fabs(variance.y) + std::fabs(variance.z) >= kMovingVarianceThreshold;
    if (fLogState)
        QJ_SENSORS_DEFAULT("Variance,x,%20.20f,y,%20.20f,z,%20.20f,timestamp,%20.20f,Moving,%d", variance.x,
                           variance.y, variance.z, now, int(moving));
    processStaticMoving(moving, now);
}

// Example for a static trigger with duration 3: still verdicts at 10, 11.28, 12.56 and 13.84 keep
// fStaticSince at 10, and the last one fires because 13.84 >= 13. The wait counts from the first
// still verdict, not from the start of its window, and a moving verdict in between starts it over.
void QJSensorCalibrationStaticDetectorAccel::processStaticMoving(bool moving, QJMotionTypeTimestamp now) {
    if (!fDispatcher)
        return; // already fired
    if (fLogState)
        QJ_SENSORS_DEFAULT("moving,%d,now,%f", int(moving), double(now));
    if (moving) {
        fStaticSince = kNotStill;
        if (fTrigger == kTriggerTypeMoving)
            fire();
        return;
    }
    fStaticSince = std::min(fStaticSince, double(now));
    if (fTrigger == kTriggerTypeStatic && double(now) >= fStaticSince + fDuration)
        fire();
}

// The handler is copied into the block before stop() clears the member, and it runs from the
// silo's queue rather than inside the accelerometer callback.
void QJSensorCalibrationStaticDetectorAccel::fire() {
    QJ_SENSORS_DEFAULT("QJSensorCalibrationStaticDetectorAccel::fire()");
    if (fHandler)
        fUniverse->silo()->async([handler = fHandler] { handler(); });
    stop();
}

// Reached from fire() and again from the destructor, so each step checks whether it still has work
// to do.
void QJSensorCalibrationStaticDetectorAccel::stop() {
    fUniverse->silo()->assertInside();
    fHandler = nullptr;
    if (fPowerAssertion && fPowerAssertion->isHeld())
        fPowerAssertion->releasePowerAssertion();
    if (!fDispatcher)
        return;
    if (fAccelerometer) {
        auto* dispatcher = fDispatcher.get();
        auto* accelerometer = fAccelerometer;
        // Synchronous, because the notifier holds a bare pointer to the dispatcher: it has to be
        // unregistered before the reset below frees it.
        QJMotionCore::runSync(
            [accelerometer, dispatcher] { accelerometer->removeDispatcher(0, dispatcher); });
    }
    fDispatcher.reset();
}
