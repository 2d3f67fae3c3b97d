/*
 * Combines wrist gestures, proximity and accelerometer samples into ear gesture notifications by
 * way of a small state machine. A gesture whose name begins with "Ear" starts an attempt, an
 * object near the sensor makes it Ready, and the accelerometer then decides whether the pose
 * allows sending. After sending, the same samples can cancel the gesture for a short while. The
 * sensors are attached only while there are spectators and the screen is not both blanked and
 * locked. State, timer and dispatchers belong to the motion thread.
 */
#include "Daemon/Motion/Gesture/QJEarGestureNotifier.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/HID/PVHIDProximity.h"
#include "Platform/Log/PVAggregateLog.h"
#include "Platform/Log/PVKernelTrace.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <cmath>
#include <cstring>

namespace {

PVLogRef earLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "EarGesture");
    return log;
}

constexpr const char* kDomain = "com.veltrix.Kinetra";
// Compared with differences of accelerometer timestamps, not with the wall clock.
constexpr double kCancelWindow = 3.0;
// Number of samples needed before the variance is judged; with fewer, only the pose can cancel.
constexpr size_t kMotionWindow = 50;
constexpr double kPi = 3.14159265358979323846;

enum TracePoint : uint32_t {
    kTraceMatchFound = 0x2B930078,
    kTraceProxNear = 0x2B93007C,
    kTraceCancelledPose = 0x2B930080,
    kTraceCancelledDynamics = 0x2B930084,
    kTraceFailedEndPose = 0x2B930088,
    kTraceIgnoringProx = 0x2B93008C,
    kTraceProxBeforeMotion = 0x2B930090,
    kTraceProxTimerExpired = 0x2B930098,
};

// Angle between the gravity vector and the negative z axis, from 0 to pi. Gravity (0, 0, -1) gives
// 0, (0, -1, 0) gives pi / 2 and (0, 0, 1) gives pi.
float tiltOf(float x, float y, float z) {
    return std::atan2(std::sqrt(x * x + y * y), -z);
}

// |x / y| > 1.5 without dividing (y may be 0).
bool sideways(float x, float y) {
    // For x = 0.6 and y = 0.3 the test is 0.6 > 0.45, which holds. For x = y = 0 it is 0 > 0,
    // which does not.
    return std::fabs(x) > 1.5f * std::fabs(y);
}

} // namespace

// The status client stays null when ear gestures are disabled or the QJDaemonStatus service is not
// enabled; the screen and lock flags then keep their initial values.
struct QJEarGestureNotifier::Links {
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
};

const char* QJEarGestureNotifier::stateName(int32_t state) {
    switch (state) {
    case WaitingForMotion:
        return "Waiting for Motion";
    case WaitingForProx:
        return "Detected Motion Waiting For Prox";
    case Ready:
        return "Ready To Send Notification";
    case Sent:
        return "Sent Notification";
    default:
        return "Unknown";
    }
}

QJEarGestureNotifier* QJEarGestureNotifier::instance() {
    static QJEarGestureNotifier* notifier = new QJEarGestureNotifier(); // lives as long as the process
    return notifier;
}

// Adds one to a counter whose key is the domain, ".EarGesture." and the event, so each distinct
// event string gets its own counter.
void QJEarGestureNotifier::addAnalyticsCount(const std::string& event) {
    PVAggregateAddValueForScalarKey(std::string(kDomain) + ".EarGesture." + event, 1);
}

QJEarGestureNotifier::QJEarGestureNotifier() : QJEarGestureNotifier(Sources()) {}

QJEarGestureNotifier::QJEarGestureNotifier(Sources sources, std::shared_ptr<const QJMotionSettings> settings,
                                           std::shared_ptr<QJIntersiloUniverse> universe)
    : QJMotionNotifier("QJEarGestureNotifier", 1), fSources(sources), fLinks(std::make_unique<Links>()) {
    if (!settings)
        settings = QJMotionCore::getSettings();
    // The platform's provider bit gives the starting value, which the setting can replace in
    // either direction.
    fEnabled = (QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderGesture) != 0;
    if (settings)
        settings->getBool("EnableEarGesture", fEnabled);
    QJ_COMMON_LOG(earLog(), kPVLogTypeDefault, 2, "Ear gesture enabled: %d", int(fEnabled));
    // Leaving here means no status client is made, and since start and stop also test fEnabled, a
    // disabled notifier never attaches to a sensor.
    if (!fEnabled)
        return;
    if (settings) {
        settings->getBool("EarGestureIgnoreProx", fIgnoreProx);
        // Proximity is logged by default exactly when it is used; "LogProx" can override that, so
        // it has to be read after this line.
        fLogProx = !fIgnoreProx;
        settings->getBool("LogProx", fLogProx);
        settings->getDouble("EarGestureMaxProxBeforeMotionInterval", fMaxProxBeforeMotion);
        settings->getDouble("EarGestureMaxMotionBeforeProxInterval", fMaxMotionBeforeProx);
    }
    QJ_COMMON_LOG(earLog(), kPVLogTypeDefault, 2, "Ignoring prox: %d", int(fIgnoreProx));
    QJ_COMMON_LOG(earLog(), kPVLogTypeDefault, 2, "Max prox before motion interval = %f",
                  fMaxProxBeforeMotion);
    QJ_COMMON_LOG(earLog(), kPVLogTypeDefault, 2, "Max motion before prox interval = %f",
                  fMaxMotionBeforeProx);
    if (!universe)
        universe = QJMotionCore::sharedUniverse();
    if (universe && universe->vendor() && universe->vendor()->isServiceEnabled("QJDaemonStatus")) {
        fLinks->status = QJDaemonStatus_Type::Client::create(
            [](int, const QJDaemonStatus_Type::Notification& n,
               const QJDaemonStatus_Type::NotificationData& d, void* context) {
                static_cast<QJEarGestureNotifier*>(context)->onDaemonStatusNotification(n, uint8_t(d.flag));
            },
            this, universe);
        fLinks->status->registerForNotification(QJDaemonStatus_Type::kNotificationDisplay);
        fLinks->status->registerForNotification(QJDaemonStatus_Type::kNotificationLockScreen);
    }
}

QJEarGestureNotifier::~QJEarGestureNotifier() {
    // Dropped before the rest because its callback holds a plain pointer to this notifier.
    fLinks->status.reset();
    QJMotionCore::runSync([this] {
        stopDetectingGestures();
        if (fProxDispatcher && fSources.proximity)
            fSources.proximity->removeDispatcher(0, fProxDispatcher.get());
    });
}

// Returns the never date both for a parked timer and when there is no timer.
double QJEarGestureNotifier::timerFireDate() const {
    return fTimer ? fTimer->nextFireDate() : kPVRunLoopTimerNever;
}

void QJEarGestureNotifier::numberOfSpectatorsChanged(int notification, size_t count) {
    if (notification != 0) {
        PVLOG_FAULT(earLog(), "Unrecognized notification");
        return;
    }
    // A count of 1 is also reached when one of two spectators leaves. Starting again is then
    // harmless, because startDetectingGestures skips whatever is already attached.
    if (count == 1) {
        fActive = true;
        // Detection is held back only when both flags are set; a blanked but unlocked device still
        // detects.
        if (!(fScreenBlanked && fLocked))
            startDetectingGestures();
    } else if (count == 0) {
        fActive = false;
        stopDetectingGestures();
    }
}

void QJEarGestureNotifier::onDaemonStatusNotification(int32_t notification, uint8_t value) {
    // The flags belong to the motion thread; compare and change them there.
    QJMotionCore::runSync([&] {
        // The two values have opposite senses: nonzero means locked, but zero means blanked. A
        // repeated value returns early, so only real changes reach the start or stop below.
        if (notification == QJDaemonStatus_Type::kNotificationLockScreen) {
            const bool locked = value != 0;
            if (locked == fLocked)
                return;
            fLocked = locked;
        } else if (notification == QJDaemonStatus_Type::kNotificationDisplay) {
            const bool blanked = value == 0;
            if (blanked == fScreenBlanked)
                return;
            fScreenBlanked = blanked;
        } else {
            return;
        }
        hasBlankedScreenOrIsLockedUpdated();
    });
}

void QJEarGestureNotifier::hasBlankedScreenOrIsLockedUpdated() {
    // The flags have already been stored by the caller, so the next first spectator starts from
    // the current screen and lock state.
    if (!fActive)
        return;
    PVLOG_INFO(earLog(), "Has blanked screen = %d, Is locked = %d", int(fScreenBlanked), int(fLocked));
    if (fScreenBlanked && fLocked) {
        PVLOG_DEFAULT(earLog(), "Screen is blanked and device is locked. Stopping gesture detection.");
        stopDetectingGestures();
    } else {
        PVLOG_DEFAULT(
            earLog(),
            "Screen is unblanked or device is not locked. Starting gesture detection if necessary.");
        startDetectingGestures();
    }
}

void QJEarGestureNotifier::setProxMode(int32_t mode, const char* name) {
    // The mode's name is part of the log line, not private data.
    PVLOG_DEFAULT(earLog(), "Setting prox mode to %{public}s", name);
    PVHIDSetProximityDetectionMode(mode);
}

// A new attempt starts its end-pose tolerance afresh: a failing sample of an attempt that ended otherwise
// (the object went away, detection stopped) would else drop it at its first failing sample.
void QJEarGestureNotifier::becomeReady() {
    // With prox ignored, a further gesture can arrive while already Ready. The failure time is
    // then kept, so repeated gestures do not prolong the tolerance for a bad pose.
    if (fState != Ready)
        fFailStart = -1;
    fState = Ready;
}

// Moves the fire date out of reach instead of invalidating the timer, so the next gesture can arm
// the same timer again.
void QJEarGestureNotifier::parkTimer() {
    if (fTimer)
        fTimer->setNextFireDate(kPVRunLoopTimerNever);
}

// Attaches the sensors and resets the state machine. The gesture part and the accelerometer part
// each test their own dispatcher, so repeated calls neither register twice nor disturb a running
// attempt. It has to run on the motion thread, because the timer goes to the current run loop.
void QJEarGestureNotifier::startDetectingGestures() {
    if (!fEnabled)
        return;
    if (!fGestureDispatcher) {
        PVLOG_DEFAULT(earLog(), "Starting ear gesture detection");
        if (!fSources.gestures)
            fSources.gestures = QJGestureNotifier::instance();
        fGestureDispatcher = std::make_unique<CallbackDispatcher<QJGestureNotifier::NotificationData>>(
            [](const QJGestureNotifier::NotificationData* g, void* c) {
                static_cast<QJEarGestureNotifier*>(c)->onGestureNotification(*g);
            },
            this);
        fSources.gestures->addDispatcher(0, fGestureDispatcher.get(), -1);
        // Negative means that the event has not happened yet in this run of detection.
        fSentTime = fProxTime = fMotionTime = -1;
        fState = WaitingForMotion;
        // Created parked; onGestureNotification arms it when it begins to wait for prox.
        fTimer = PVRunLoopTimer::create(kPVRunLoopTimerNever, kPVRunLoopTimerNever, 0,
                                        [this](PVRunLoopTimer&) { onTimer(); });
        auto loop = PVRunLoop::current();
        if (!fTimer || !loop || !loop->addTimer(fTimer, kPVRunLoopCommonModes)) {
            PVLOG_FAULT(earLog(), "Could not create timer");
            // Detection carries on without the timer, which is why every use of fTimer tests for
            // null; WaitingForProx then has no time limit.
            fTimer.reset();
        }
        // This dispatcher is kept across a stop and only attached again on the next start, unlike
        // the gesture and accelerometer ones, which are made anew.
        if (!fProxDispatcher)
            fProxDispatcher = std::make_unique<CallbackDispatcher<QJProximityNotifier::Sample>>(
                [](const QJProximityNotifier::Sample* s, void* c) {
                    static_cast<QJEarGestureNotifier*>(c)->onProx(*s);
                },
                this);
        if (!fSources.proximity)
            fSources.proximity = QJProximityNotifier::instance();
        if (fSources.proximity)
            fSources.proximity->addDispatcher(0, fProxDispatcher.get(), -1);
        setProxMode(12, "PassiveMonitoring");
    }
    if (!fAccelerometerDispatcher) {
        if (!fSources.accelerometer)
            fSources.accelerometer = QJAccelerometer::instance();
        fAccelerometerDispatcher = std::make_unique<CallbackDispatcher<QJAccelerometer::Sample>>(
            [](const QJAccelerometer::Sample* s, void* c) {
                static_cast<QJEarGestureNotifier*>(c)->onAccelerometerSample(*s);
            },
            this);
        if (fSources.accelerometer)
            fSources.accelerometer->addDispatcher(0, fAccelerometerDispatcher.get(), 0.02);
    }
}

// Undoes startDetectingGestures and may be called when nothing is running. The state itself is
// left as it is, since the next start sets it back to WaitingForMotion.
void QJEarGestureNotifier::stopDetectingGestures() {
    if (!fEnabled)
        return;
    if (fGestureDispatcher) {
        // The timer's callback captures this, so it is invalidated before the reference is
        // dropped.
        if (fTimer)
            fTimer->invalidate();
        fTimer.reset();
        PVLOG_DEFAULT(earLog(), "Stopping ear gesture detection. Setting prox mode to none");
        PVHIDSetProximityDetectionMode(0);
        if (fProxDispatcher && fSources.proximity)
            fSources.proximity->removeDispatcher(0, fProxDispatcher.get());
        fSources.gestures->removeDispatcher(0, fGestureDispatcher.get());
        fGestureDispatcher.reset();
        // Old samples must not mix with those of the next run, which may begin in a quite
        // different pose.
        fGravity.reset();
        fMotion.clear();
    }
    if (fAccelerometerDispatcher) {
        if (fSources.accelerometer)
            fSources.accelerometer->removeDispatcher(0, fAccelerometerDispatcher.get());
        fAccelerometerDispatcher.reset();
    }
}

void QJEarGestureNotifier::onGestureNotification(const QJGestureNotifier::NotificationData& gesture) {
    const std::string name = QJGestureNotifier::nameOf(gesture);
    // Searching backwards from position 0 can match only at the very start, so "NearEar" is
    // dropped and "EarNear" passes.
    if (name.rfind("Ear", 0) != 0)
        return;
    // Name and time are stored before the state is tested. A second ear gesture during a pending
    // attempt therefore replaces the name that will be published, though it neither restarts the
    // attempt nor extends the timer.
    fGestureName = name;
    fMotionTime = gesture.timestamp;
    // Without prox the gesture is enough, whatever the current state. Even from Sent it goes back
    // to Ready, which also ends the cancel watch of the gesture before.
    if (fIgnoreProx) {
        PVLOG_DEFAULT(earLog(), "Readying gesture notification. Ignoring prox");
        becomeReady();
        PVKernelTrace(kTraceIgnoringProx);
        return;
    }
    if (fState != WaitingForMotion)
        return;
    const double dt = std::fabs(fMotionTime - fProxTime);
    if (fProxNear) {
        if (dt >= fMaxProxBeforeMotion)
            return; // the object has been near too long
        PVLOG_DEFAULT(earLog(), "Setting prox mode to PassiveEngaged.");
        PVHIDSetProximityDetectionMode(2);
        PVLOG_INFO(earLog(), "Readying gesture notification. Prox triggered before motion. dt = %.3f",
                   fMotionTime - fProxTime);
        // In milliseconds, positive when prox came first: prox at 100.00 and motion at 100.25 give
        // 250.
        PVAggregatePushValueForDistributionKey(std::string(kDomain) + ".ProxToEarGestureDelta",
                                               (fMotionTime - fProxTime) * 1000);
        becomeReady();
        PVKernelTrace(kTraceProxBeforeMotion);
        return;
    }
    PVLOG_DEFAULT(earLog(), "Setting prox mode to PassiveEngaged.");
    PVHIDSetProximityDetectionMode(2);
    // Motion came first, so the attempt now lives until onProx reports an object or the timer ends
    // it.
    fState = WaitingForProx;
    if (fTimer)
        fTimer->setNextFireDate(PVAbsoluteTimeGetCurrent() + fMaxMotionBeforeProx);
    PVLOG_INFO(earLog(), "Set timer for %f seconds.", fMaxMotionBeforeProx);
}

void QJEarGestureNotifier::onProx(const QJProximityNotifier::Sample& sample) {
    // Either of bits 6 (0x40) and 9 (0x200) is enough to count as near; the other bits are logged
    // but have no effect on the state.
    fProxNear = (sample.detectionMask & 0x240) != 0;
    const double now = PVAbsoluteTimeGetCurrent();
    PVLOG_INFO(
        earLog(),
        "STATUS,SENSOR,Time,%08.3f,Type,Prox,DetectionMask,0x%x,objectWithinProximity,%d,timestamp,%.3f", now,
        unsigned(sample.detectionMask), int(fProxNear), double(sample.timestamp));
    if (fProxNear) {
        fProxTime = sample.timestamp;
        PVKernelTrace(kTraceProxNear);
        // In any other state a near sample only updates fProxNear and fProxTime, which a later
        // gesture compares with its own time.
        if (fState == WaitingForProx) {
            PVLOG_INFO(earLog(), "Readying gesture notification. Motion triggered before prox. dt = %.3f",
                       fProxTime - fMotionTime);
            // Same key and same subtraction as for prox first, so here the value is negative:
            // motion at 100.0 and prox at 100.4 give -400.
            PVAggregatePushValueForDistributionKey(std::string(kDomain) + ".ProxToEarGestureDelta",
                                                   (fMotionTime - fProxTime) * 1000);
            // Without parking, the timeout meant for the wait would still fire during the Ready or
            // Sent state.
            parkTimer();
            becomeReady();
        }
    } else if (fState == WaitingForProx) {
        // The attempt is not dropped here; an object may still come near until the timer expires.
        PVLOG_INFO(earLog(), "Prox untriggered while waiting for prox");
        addAnalyticsCount("DetectMotionProxUntriggered");
    } else {
        // The object went away outside the wait for prox. This abandons a Ready attempt, and after
        // Sent it ends the cancel watch and lets the next gesture be accepted.
        setProxMode(12, "PassiveMonitoring");
        fState = WaitingForMotion;
    }
    if (fLogProx) {
        QJBinaryLogTypes::Prox record;
        record.Time = now;
        record.DetectionMask = int32_t(sample.detectionMask);
        record.timestamp = sample.timestamp;
        QJBinaryLog::instance().write(record);
        // The second log is optional and is skipped when there is no logger. Each value is paired
        // with its presence flag, and a field added here needs both.
        if (JXMsl::Logger* logger = JXMsl::Logger::instance()) {
            JXMsl::Item item;
            item.cftime = now, item.has.cftime = 1;
            JXMsl::Prox* prox = item.mutableProx();
            prox->timestamp = sample.timestamp, prox->has.timestamp = 1;
            prox->detectionMask = uint32_t(sample.detectionMask), prox->has.detectionMask = 1;
            logger->logItem(item);
        }
    }
}

void QJEarGestureNotifier::onTimer() {
    PVLOG_INFO(earLog(), "Gesture timer expired. State = %s", stateName(fState));
    // Only a wait for prox can time out; in the other states the expiry changes nothing but the
    // fire date.
    if (fState == Ready || fState == Sent) {
        PVLOG_INFO(earLog(), "Timer fired while in state %s.", stateName(fState));
    } else if (fState == WaitingForProx) {
        PVLOG_INFO(earLog(), "Prox timer expired. Setting prox mode to PassiveMonitoring");
        PVKernelTrace(kTraceProxTimerExpired);
        PVHIDSetProximityDetectionMode(12);
        fState = WaitingForMotion;
        addAnalyticsCount("ProxTimerExpired");
    }
    parkTimer();
}

void QJEarGestureNotifier::onAccelerometerSample(const QJAccelerometer::Sample& sample) {
    // Gravity has to be updated first, since both checks below read it. The sample that sends a
    // gesture then also goes through the cancel check, as the first one in its motion window.
    fGravity.update(JXVector<float, 3>(sample.acceleration.x, sample.acceleration.y, sample.acceleration.z));
    checkEndPoseInReadyState(sample);
    detectCancelAfterSend(sample);
}

// Kind 0 is a detected gesture and carries its name; kind 1 is a cancellation and has no name
// filled in. A name of kNameLength bytes or more is cut and leaves no terminator, so receivers
// have to bound its length.
void QJEarGestureNotifier::publish(int32_t kind) {
    NotificationData data;
    if (kind == 0)
        std::memcpy(data.prototypeName, fGestureName.data(), std::min(fGestureName.size(), kNameLength));
    data.kind = kind;
    notifyAllClients(0, &data, sizeof data);
}

void QJEarGestureNotifier::checkEndPoseInReadyState(const QJAccelerometer::Sample& sample) {
    if (fState != Ready)
        return;
    const JXVector<float, 3> g = fGravity.value();
    const float x = g[0], y = g[1], z = g[2];
    const float tilt = tiltOf(x, y, z);
    const double t = sample.timestamp;
    PVLOG_INFO(earLog(), "endPose,%.2f,%.2f,%.2f,tilt,%.2f,timestamp,%.3f", double(x), double(y), double(z),
               double(tilt), t);
    // Stays negative when the pose is acceptable; otherwise it is how long, in timestamp units,
    // bad poses are tolerated. The order matters, as the stricter 0.06 cases are tested before the
    // 0.12 ones. Gravity (0.5, 0.1, -0.86) has a tilt of about 0.17 pi and is sideways (0.5 >
    // 0.15), so it reaches the last case and gets 0.12.
    double window = -1;
    if (y > 0.15f || tilt > float(0.8 * kPi))
        window = 0.06;
    else if (std::fabs(y) < 0.15f && tilt > float(0.6 * kPi))
        window = 0.06;
    else if (sideways(x, y) && tilt > float(0.6 * kPi))
        window = 0.12;
    else if (sideways(x, y) && tilt < float(0.33 * kPi) && std::fabs(y) < 0.2f)
        window = 0.12;
    if (window > 0) {
        // A value of 0 or less means no failure so far. With a window of 0.06 and a first bad
        // sample at 10.00, one at 10.05 keeps the attempt and one at 10.08 drops it. The window is
        // that of the current sample, so it can change while the pose does.
        if (fFailStart > 0 && t - fFailStart > window) {
            fFailStart = 0;
            fState = WaitingForMotion;
            PVLOG_INFO(earLog(), "Failed end pose sanity check. Set state to %s", stateName(fState));
            PVKernelTrace(kTraceFailedEndPose);
            addAnalyticsCount("FailedEndPoseCheck");
        } else if (fFailStart <= 0) {
            fFailStart = t;
        }
        // Still Ready: the first acceptable sample within the tolerance sends the gesture.
        return;
    }
    PVLOG_INFO(earLog(), "Sending gesture notification. Matched prototype name, %s", fGestureName.c_str());
    PVKernelTrace(kTraceMatchFound);
    addAnalyticsCount("MatchFound." + fGestureName);
    publish(0);
    fState = Sent;
    fFailStart = -1;
    // Starts the cancel window. The motion history is cleared with it, so that the raising of the
    // device does not count as movement after sending.
    fSentTime = t;
    fMotion.clear();
}

void QJEarGestureNotifier::detectCancelAfterSend(const QJAccelerometer::Sample& sample) {
    // Once the window has passed, the state remains Sent with no further checks; an object leaving
    // the sensor brings it back to WaitingForMotion.
    if (fState != Sent || !(sample.timestamp - fSentTime < kCancelWindow))
        return;
    fMotion.update(sample.acceleration.x, sample.acceleration.y, sample.acceleration.z);
    const JXVector<float, 3> g = fGravity.value();
    const float x = g[0], y = g[1], z = g[2];
    const float tilt = tiltOf(x, y, z);
    // A single sample is enough here, with no tolerance time. The y limit is looser than the 0.15
    // used before sending, so a y of 0.2 blocks sending but does not cancel. Tilts below 0.16 pi,
    // about 29 degrees, cancel as well.
    if (y > 0.3f || tilt > float(0.8 * kPi) || tilt < float(0.16 * kPi)) {
        publish(1);
        fState = WaitingForMotion;
        PVLOG_INFO(
            earLog(),
            "Sending gesture notification. Gesture cancelled due to unlikely end pose, %.2f, %.2f, %.2f",
            double(x), double(y), double(z));
        addAnalyticsCount("CancelledPose");
        PVKernelTrace(kTraceCancelledPose);
        return;
    }
    if (fMotion.x().count() < kMotionWindow)
        return;
    const QJVector3d<float> v = fMotion.variance();
    // The largest of the three axes decides. A variance of 0.3025 is a standard deviation of 0.55,
    // as 0.55 * 0.55 = 0.3025.
    if (std::max({v.x, v.y, v.z}) > 0.3025f) {
        publish(1);
        // Leaving Sent ensures that one gesture is cancelled at most once.
        fState = WaitingForMotion;
        PVLOG_INFO(earLog(),
                   "Sending gesture notification. Gesture cancelled due to high dynamics, %.3f, %.3f, %.3f",
                   double(v.x), double(v.y), double(v.z));
        addAnalyticsCount("CancelledDynamics");
        PVKernelTrace(kTraceCancelledDynamics);
    }
}
