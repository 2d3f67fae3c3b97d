/*
 * Turns notifications, accelerometer batches and position epochs into one stored activity plus a
 * set of latched decisions, and sends them to a callback. Free functions recover the object from a
 * context pointer and forward to its handlers, which change state and mostly end in
 * updateContext(). That method corrects a copy of the activity, derives the decisions, stores the
 * result and calls the callback, but does nothing unless start() has registered for motion.
 * feedPerEpoch() supplies speeds and the position history, and resends the context when it has
 * grown old. The state has no lock, so calls must stay on one silo.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceMotion.h"

#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/QJGnssSensorAdapter.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Indoor/QJNavModeEstimator.h"
#include "Daemon/Positioning/MapMatching/QJMapRouteHintController.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <algorithm>
#include <cmath>

namespace {
using A = QJMotionActivity;
// An epoch arriving more than this long after the last context sends a fresh one, even if no
// notification came in between.
constexpr double kContextRefresh = 6.0;        // s
// Works in both directions: a mean speed above it drops the full duty cycle request, and only a
// mean below it can raise one.
constexpr double kFullDutyCycleSpeed = 6.67;   // m/s
// A full speed window averaging more than this ends a swimming session as implausible.
constexpr double kSwimmingSpeed = 4.4704;      // m/s
constexpr double kDismountedAfter = 90;        // s
// Multiplies the hold limits while the last context sent already had the hold on, so that it is
// harder to leave than to enter. The distance limit, for example, grows from about 8.87 to about
// 18.43.
constexpr double kClampWiden = 2.07892474488312;
constexpr int32_t kRuralEnvironment = 1;

// Callers keep the returned entry in a local, so it lives until the handler they call has
// returned.
[[nodiscard]] QJNotificationEntry check(QJGnssAssistanceMotion* self, const char* name) {
    return QJNotificationEntry(name, *self->universe()->silo(), self);
}
void onMotion(int, const QJMotionState_Type::Notification& n, const QJMotionState_Type::NotificationData& d,
              void* c) {
    // The pointer is the `this` that the constructor or start() passed along with the function, so
    // the cast must name exactly this class.
    auto* self = static_cast<QJGnssAssistanceMotion*>(c);
    const QJNotificationEntry entry = check(self, "QJGnssAssistanceMotion::onMotionNotification");
    SATD_LOG_DEBUG("QJ: QJGnssAssistanceMotion::onMotionNotification");
    self->onMotionNotification(n, d);
}
void onObserver(int, const QJMotionStateObserver_Type::Notification& n,
                const QJMotionStateObserver_Type::NotificationData& d, void* c) {
    auto* self = static_cast<QJGnssAssistanceMotion*>(c);
    const QJNotificationEntry entry =
        check(self, "QJGnssAssistanceMotion::onMotionStateObserverNotification");
    SATD_LOG_DEBUG("QJ: QJGnssAssistanceMotion::onMotionStateObserverNotification");
    // The session's kind is the user's own workout type: a workout only predicted is no session.
    self->onMotionStateObserverNotification(n, d.session.startTime, d.session.userType);
}
void onStepCount(int, const QJStepCountNotifier_Type::Notification&,
                 const QJStepCountNotifier_Type::NotificationData& d, void* c) {
    auto* self = static_cast<QJGnssAssistanceMotion*>(c);
    const QJNotificationEntry entry = check(self, "QJGnssAssistanceMotion::onStepCountNotification");
    SATD_LOG_DEBUG("QJ: QJGnssAssistanceMotion::onStepCountNotification");
    // Copies only the four fields the class keeps, in the member order of StepEntry, since the
    // braces initialise by position.
    self->onStepCountNotification({d.entry.startTime, d.entry.count, d.entry.distance, d.entry.rawDistance});
}
void onVerbenametry(int, const int32_t& n, const QJVerbenametryNotifier_Type::NotificationData& d, void* c) {
    auto* self = static_cast<QJGnssAssistanceMotion*>(c);
    const QJNotificationEntry entry = check(self, "QJGnssAssistanceMotion::onVerbenametryNotification");
    SATD_LOG_DEBUG("QJ: QJGnssAssistanceMotion::onVerbenametryNotification");
    self->onVerbenametryNotification(n, d.bodyMetrics.condition);
}
void onAccelBatch(const QJAccelerometer::Sample* samples, size_t count, void* c) {
    auto* self = static_cast<QJGnssAssistanceMotion*>(c);
    const QJNotificationEntry entry = check(self, "QJGnssAssistanceMotion::onAccel");
    SATD_LOG_DEBUG("QJ: QJGnssAssistanceMotion::onAccel");
    self->onAccel(samples, count);
}

// Sample variance computed afresh from the stored floats, in double, because onAccel() compares it
// with a limit as small as 1e-12. Samples 1, 2 and 3 have mean 2 and squared deviations adding up
// to 2, which gives 2 / 2 = 1.
double windowVariance(const QJRunningBufferStats<float>& window) {
    const auto& v = window.samples();
    const size_t n = v.size();
    // One sample has no spread, and the n - 1 below would divide by zero.
    if (n < 2)
        return 0;
    double mean = 0;
    for (float x : v)
        mean += x;
    mean /= double(n);
    double sum = 0, squares = 0;
    for (float x : v) {
        const double d = double(x) - mean;
        sum += d;
        squares += d * d;
    }
    // With an exact mean, sum would be 0; subtracting its square over n takes out the error left
    // by rounding the mean.
    return (squares - sum * sum / double(n)) / double(n - 1);
}

// The uncertainty is later a divisor in staticTest(), so zero, negative, infinite and NaN values
// are all refused here.
template <class Epoch> bool hasUsablePosition(const Epoch& e) {
    return e.hunc > 0 && std::isfinite(e.hunc);
}

int readFlag(const char* key, bool& flag) {
    int value = 0;
    // A missing key leaves the caller's default in place. A key that is present counts as on only
    // when it is exactly 1, so 0 and 2 both turn the flag off.
    if (QJDaemonSettings::instance()->getExact(key, value))
        flag = value == 1;
    SATD_LOG("QJGAM,%{public}s,%{public}d", key, flag);
    return flag;
}
} // namespace

// Defined here so that the header needs none of the notifier types. The pointers stay null when
// the constructor returns early for a missing or isolated universe, which is why their users test
// them first.
struct QJGnssAssistanceMotion::Clients {
    std::unique_ptr<QJMotionState_Type::Client> motion;
    std::unique_ptr<QJMotionStateObserver_Type::Client> observer;
    std::unique_ptr<QJStepCountNotifier_Type::Client> stepCount;
    std::unique_ptr<QJVerbenametryNotifier_Type::Client> verbenametry;
};

std::unique_ptr<QJGnssAssistanceMotion> QJGnssAssistanceMotion::create(std::shared_ptr<QJIntersiloUniverse> universe,
                                                                       GnssAssistanceMotionCallback callback,
                                                                       EpochConverter converter) {
    bool enabled = true;
    if (!readFlag("GpsMotionAiding", enabled))
        return nullptr;
    return std::make_unique<QJGnssAssistanceMotion>(std::move(universe), std::move(callback), std::move(converter));
}

QJGnssAssistanceMotion::QJGnssAssistanceMotion(std::shared_ptr<QJIntersiloUniverse> universe,
                                               GnssAssistanceMotionCallback callback, EpochConverter converter)
    : fUniverse(std::move(universe)), fAssistanceMotionCallback(std::move(callback)),
      fConverter(std::move(converter)), fClients(std::make_unique<Clients>()),
      fNavModeEstimator(std::make_unique<QJNavModeEstimator>()), fDistanceCalc(std::make_unique<QJDistanceCalc>()),
      fAccelerometerStream(std::make_unique<QJGnssSensorAdapter<QJAccelerometer, 0>>()),
      fAlive(std::make_shared<bool>(true)) {
    // updateContext() calls the callback without testing it, and calling an empty std::function
    // throws.
    PV_ASSERT(fAssistanceMotionCallback && "fAssistanceMotionCallback");
    SATD_LOG("QJGAM,initializing");
    readFlag("GpsForceMounted", fForceMounted);
    readFlag("GpsUseStep", fUseStep);
    readFlag("GpsInertialAiding", fInertialAiding);
    readFlag("GnssEnableClamping", fEnableClamping);
    // Route hints need no service, only the silo the callback runs on.
    if (fUniverse) {
        // The callback captures a bare `this`, so it also carries a weak reference. fAlive is the
        // only strong one, so once the object is gone lock() fails and a late hint is ignored.
        std::weak_ptr<bool> alive = fAlive;
        QJMapRouteHintController::instance().registerCallback(
            fUniverse->silo(), [this, alive](const QJMapRouteHintController::RouteHint&) {
                if (alive.lock())
                    onRouteHint();
            });
    }
    // A universe without services (tests) has nothing to listen to.
    if (!fUniverse || fUniverse->isIsolated())
        return;
    // The clients are only created here; start() and stop() register and unregister them for their
    // notifications, so one object can be started again after a stop.
    fClients->motion = QJMotionState_Type::Client::create(&onMotion, this, fUniverse);
    fClients->observer = QJMotionStateObserver_Type::Client::create(&onObserver, this, fUniverse);
    fClients->stepCount = QJStepCountNotifier_Type::Client::create(&onStepCount, this, fUniverse);
    fClients->verbenametry = QJVerbenametryNotifier_Type::Base::create(
        QJVerbenametryNotifier_Type::kServiceName, "QJGnssAssistanceMotion", &onVerbenametry, this, fUniverse);
}

QJGnssAssistanceMotion::~QJGnssAssistanceMotion() {
    *fAlive = false;
    // The stream holds a bare pointer to this object as its context, so it must not outlive it.
    // The full stop() is not run here, so destruction sends no final context to the callback.
    if (fAccelerometerStream && fAccelerometerStream->isRunning())
        fAccelerometerStream->stop();
}

// ---- lifecycle ----

void QJGnssAssistanceMotion::start() {
    // A repeated call changes nothing, because registration, step counting and the stream each
    // check whether they are already on.
    SATD_LOG("QJGAM,QJGnssAssistanceMotion,start");
    registerMotionNotifications();
    turnOnStepCountAiding();
    // The motion client stands for a universe with services: without it the stream is not started
    // either.
    if (fClients->motion && !fAccelerometerStream->isRunning())
        fAccelerometerStream->start(10, 1, &onAccelBatch, fUniverse->silo(), this);
}

void QJGnssAssistanceMotion::stop() {
    SATD_LOG("QJGAM,QJGnssAssistanceMotion,stop");
    // Must come before the resets below, as it sends the last context, with an unknown activity,
    // while the decisions still hold their values.
    unregisterMotionNotifications();
    turnOffStepCountAiding();
    fEpochHistory.clear();
    if (fAccelerometerStream->isRunning())
        fAccelerometerStream->stop();
    fSpeedWindow.clear();
    fAccelX.clear();
    fAccelY.clear();
    fAccelZ.clear();
    fSignalEnvironment = 0;
    // The decisions are latched, so a value left here would carry over into the next start(). The
    // airborne and able-bodied flags and the step history are not reset and do carry over.
    fNeedFullDutyCycle = fShouldBeInertialAiding = fAccelStuck = fShouldBeClamped = fInFitnessSession = false;
    fLastWorkoutActivity = QJMotionActivity();
    fLastContext = GNSS::Context();
}

void QJGnssAssistanceMotion::registerMotionNotifications() {
    if (fMotionRegistered)
        return;
    SATD_LOG("QJGAM,registering motion activity");
    if (fClients->motion)
        fClients->motion->registerForNotification(QJMotionState_Type::kNotificationContext);
    if (fClients->observer)
        fClients->observer->registerForNotification(QJMotionStateObserver_Type::kNotificationSession);
    if (fClients->verbenametry)
        fClients->verbenametry->registerForNotification(int32_t(QJVerbenametryNotifier_Type::kNotificationBodyMetrics));
    fMotionRegistered = true;
}

void QJGnssAssistanceMotion::unregisterMotionNotifications() {
    if (!fMotionRegistered)
        return;
    SATD_LOG("QJGAM,unregistering motion activity");
    // Has to run before the flag is cleared: updateContext() returns at once when motion is not
    // registered, and the controller would keep the last activity it was given.
    forceSendUnknownActivity();
    fMotionRegistered = false;
    if (fClients->motion)
        fClients->motion->unregisterForNotification(QJMotionState_Type::kNotificationContext);
    if (fClients->observer)
        fClients->observer->unregisterForNotification(QJMotionStateObserver_Type::kNotificationSession);
    if (fClients->verbenametry)
        fClients->verbenametry->unregisterForNotification(
            int32_t(QJVerbenametryNotifier_Type::kNotificationBodyMetrics));
}

// The step counter exists wherever the daemon runs its services; a universe without them has none.
void QJGnssAssistanceMotion::turnOnStepCountAiding() {
    if (!fUseStep || !fClients->stepCount || fStepCountAiding)
        return;
    SATD_LOG("QJGAM,StepCountAiding,turning on");
    fClients->stepCount->registerForNotification(QJStepCountNotifier_Type::kNotificationStepCountEntry);
    fStepCountAiding = true;
}

void QJGnssAssistanceMotion::turnOffStepCountAiding() {
    // The flag is set only after the step client was found to exist, so the client can be used
    // below without a null test.
    if (!fStepCountAiding)
        return;
    SATD_LOG("QJGAM,StepCountAiding,turning off");
    fClients->stepCount->unregisterForNotification(QJStepCountNotifier_Type::kNotificationStepCountEntry);
    fStepCountAiding = false;
}

void QJGnssAssistanceMotion::feedAirborneActivity(bool airborne) {
    // Only records the flag and sends nothing; the decisions pick it up the next time they are
    // evaluated.
    fIsAirborne = airborne;
    SATD_LOG_INFO("QJGAM,fIsAirborne,%{public}d", airborne);
}

// The activity is reset even when motion is not registered, but only a registered object sends it.
// What goes out may still differ from unknown, since updateContext() applies its mounting and
// workout corrections to it.
void QJGnssAssistanceMotion::forceSendUnknownActivity() {
    SATD_LOG("QJGAM,feeding unknown");
    fCurrentActivity = QJMotionActivity();
    updateContext();
}

void QJGnssAssistanceMotion::onRouteHint() {
    // Sends no context itself: the time is read by the next motion notification, which treats a
    // hint at most 6 s away as proof of being in a vehicle.
    fLastRouteHintTime = PVAbsoluteTimeGetCurrent();
}

// ---- the context ----

void QJGnssAssistanceMotion::updateContext() {
    if (!fMotionRegistered)
        return;
    // Corrections go into a copy, so fCurrentActivity stays as the notification handlers left it
    // and repeated refreshes do not build on earlier corrections.
    QJMotionActivity a = fCurrentActivity;
    const int32_t navMode = fNavModeEstimator->mappedMode();
    // The navigation mode never changes the type, only raises confidence when it agrees with it.
    // This comes before needFullDutyCycle(), where a high-confidence driving activity cancels the
    // request.
    if (navMode == kQJNavModeRecentlyVehicular && A::isTypeDriving(a.type))
        a.confidence = A::kConfidenceHigh;
    if (navMode == kQJNavModeRecentlyPedestrian && fIsAbleBodied && A::isTypePedestrian(a.type))
        a.confidence = A::kConfidenceHigh;
    const bool stepping = isStepping(fSteppingThreshold, fSteppingWindow);
    // Must be evaluated before shouldBeInertialAiding(), which reads the fNeedFullDutyCycle latch
    // updated here.
    const bool fullDutyCycle = needFullDutyCycle(a, stepping);
    if (fForceMounted) {
        a.mountedState = A::kMounted;
        a.mountedConfidence = A::kConfidenceHigh;
    }
    // Placed after the forced mount so that it wins: an able-bodied pedestrian with recent steps
    // is reported as not mounted even when GpsForceMounted is on.
    if (fIsAbleBodied && A::isTypePedestrian(a.type) && stepping) {
        a.confidence = A::kConfidenceHigh;
        a.mountedState = A::kNotMounted;
        a.mountedConfidence = A::kConfidenceLow;
    }
    // A static activity is left alone, so a pause in a workout still reads as static. Otherwise
    // cycling and swimming sessions impose their own type, and the two other kinds handled here
    // are reported as plain moving.
    if (fInFitnessSession && !A::isTypeStatic(a.type)) {
        const int32_t workout = fLastWorkoutActivity.type;
        if (A::isTypeCycling(workout) || A::isTypeSwimming(workout)) {
            a.type = fLastWorkoutActivity.type;
            a.confidence = fLastWorkoutActivity.confidence;
        } else if (workout == A::kTypeSummer || A::isTypeWheelchairPush(workout)) {
            a.type = A::kTypeMoving;
            a.confidence = fLastWorkoutActivity.confidence;
        }
    }
    const bool inertial = shouldBeInertialAiding();
    SATD_LOG("QJGAM,feeding,motionState,%{public}d,conf,%{public}d,mountState,%{public}d,mountStateConf,%{public}d,"
             "isRecentlyStepping,%{public}d,needFullDutyCycle,%{public}d,shouldBeInertialAiding,%{public}d,navMode,"
             "%{public}d,isAccelStuck,%{public}d,inFitnessSession,%{public}d,lastWorkoutActivity,%{public}d,"
             "shouldBeClamped,%{public}d",
             int(a.type), int(a.confidence), int(a.mountedState), int(a.mountedConfidence), stepping, fullDutyCycle,
             inertial, navMode, fAccelStuck, fInFitnessSession, int(fLastWorkoutActivity.type), fShouldBeClamped);
    // Stored before the callback runs, so a callback that asks for getLastContext() gets the
    // context it was just handed. Until this line fLastContext is the previous one, and
    // shouldBeInertialAiding() relies on that.
    fLastContext = GNSS::Context{a, fInFitnessSession, stepping, fullDutyCycle, inertial, fShouldBeClamped};
    fLastContextTime = QJCommonGetMachContinuousTimeSeconds();
    fAssistanceMotionCallback(fLastContext);
}

// Compares the counter at the two ends of the window. With the defaults of 15 steps and 30 s,
// counts of 100 and 118 differ by 18 and mean stepping, while a difference of exactly 15 does not.
// It also trims the history, so a later call with a longer window cannot see the entries dropped
// here.
bool QJGnssAssistanceMotion::isStepping(uint32_t threshold, double window) {
    if (fStepHistory.empty())
        return false;
    const double since = PVAbsoluteTimeGetCurrent() - std::fabs(window);
    // Entries are in order of arrival, so the first recent one marks where the window starts, and
    // those before it are erased.
    auto first = std::find_if(fStepHistory.begin(), fStepHistory.end(),
                              [since](const StepEntry& e) { return e.startTime >= since; });
    int64_t delta = 0;
    bool stepping = false;
    if (first == fStepHistory.end()) {
        fStepHistory.clear();
    } else {
        fStepHistory.erase(fStepHistory.begin(), first);
        // Widened to signed 64 bits first: if the counter falls, an unsigned subtraction would
        // wrap. A single remaining entry gives 0 and so is not stepping.
        delta = int64_t(fStepHistory.back().count) - int64_t(fStepHistory.front().count);
        stepping = std::llabs(delta) > int64_t(threshold);
    }
    SATD_LOG("QJGAM,isStepping,%{public}d,stepCountDequeSize,%{public}zu,deltaCount,%{public}d", stepping,
             fStepHistory.size(), int(delta));
    return stepping;
}

double QJGnssAssistanceMotion::speedMean() const {
    // An empty window gives 0, which needFullDutyCycle() then takes as slow.
    return fSpeedWindow.count() ? double(fSpeedWindow.sum()) / double(fSpeedWindow.count()) : 0;
}

// A latch with separate conditions for setting and clearing. An able-bodied pedestrian who is
// stepping at a low mean speed sets it; it then survives a change of activity type, for example to
// unknown, until the speed rises, the steps stop or driving is reported with high confidence.
bool QJGnssAssistanceMotion::needFullDutyCycle(const QJMotionActivity& activity, bool stepping) {
    if (!QJPlatformInfo::supportsFullDutyCycleRequest())
        return false;
    const double m = speedMean();
    if (fNeedFullDutyCycle && (m > kFullDutyCycleSpeed || !stepping ||
                               (A::isTypeDriving(activity.type) && activity.confidence == A::kConfidenceHigh))) {
        fNeedFullDutyCycle = false;
        return false;
    }
    if (fIsAbleBodied && A::isTypePedestrian(activity.type) && m < kFullDutyCycleSpeed && stepping)
        fNeedFullDutyCycle = true;
    return fNeedFullDutyCycle;
}

// Also a latch: starting needs a mounted device and signs of a vehicle, while stopping needs just
// one contrary sign. It judges fCurrentActivity, not the corrected copy made in updateContext(),
// so the forced mount has no effect here.
bool QJGnssAssistanceMotion::shouldBeInertialAiding() {
    if (!fInertialAiding) {
        fShouldBeInertialAiding = false;
        return false;
    }
    // Answers no without touching the latch, so aiding that was on resumes its earlier state once
    // the accelerometer delivers varying data again.
    if (fAccelStuck || QJPlatformInfo::isWatch())
        return false;
    const QJMotionActivity& a = fCurrentActivity;
    // The signal environment is ignored on the two hardware groups; elsewhere a rural one both
    // stops aiding and prevents its start.
    const bool useSignalEnv = !QJPlatformInfo::isHardwareGnssGroupA() && !QJPlatformInfo::isHardwareGnssGroupB();
    const bool rural = fSignalEnvironment == kRuralEnvironment;
    const bool fullDutyCycle = fNeedFullDutyCycle;
    const bool pedestrian = fIsAbleBodied && A::isTypePedestrian(a.type);
    const bool highConfidence = a.confidence == A::kConfidenceHigh;
    // Being unmounted must last before it counts. After a dismount at 1000 s, aiding can go on at
    // 1060 s but ends at 1091 s, so a short handling of the device does not interrupt it.
    const bool dismounted = a.mountedState != A::kMounted &&
                            QJCommonGetMachContinuousTimeSeconds() - fDismountTime > kDismountedAfter;
    if (fShouldBeInertialAiding) {
        if (fullDutyCycle || (useSignalEnv && rural) || dismounted || (highConfidence && pedestrian) ||
            fInFitnessSession || fIsAirborne) {
            SATD_LOG("QJGAM,stopINS,insfullDutyCycleNeededForPed,%{public}d,inFitnessSession,%{public}d,isPedestrian,"
                     "%{public}d,isHighConf,%{public}duseSignalEnv,%{public}d,ruralSigEnv,%{public}d,isDismounted,"
                     "%{public}d,fIsAirborne,%{public}d",
                     fullDutyCycle, fInFitnessSession, pedestrian, highConfidence, useSignalEnv, rural, dismounted,
                     fIsAirborne);
            fShouldBeInertialAiding = false;
        }
    } else {
        const bool moving = a.type == A::kTypeMoving;
        const bool inVehicle = A::isTypeInVehicle(a.type);
        // Being in a vehicle is enough with a mounted device. The vaguer moving type also needs
        // the previous context to show no recent steps.
        if (!fullDutyCycle && !fInFitnessSession && !(useSignalEnv && rural) && a.mountedState == A::kMounted &&
            !fIsAirborne && (inVehicle || (moving && !pedestrian && !fLastContext.isRecentlyStepping))) {
            SATD_LOG("QJGAM,startINS,activity,%{public}d,isInVehicle,%{public}d,isMoving,%{public}d,isPedestrian,"
                     "%{public}d,isRecentlyStepping,%{public}d,useSignalEnv,%{public}d,ruralSigEnv,%{public}d",
                     int(a.type), inVehicle, moving, pedestrian, fLastContext.isRecentlyStepping, useSignalEnv, rural);
            fShouldBeInertialAiding = true;
        }
    }
    return fShouldBeInertialAiding;
}

// ---- notifications ----

void QJGnssAssistanceMotion::onMotionNotification(int notification, const QJMotionActivity& activity) {
    if (!fMotionRegistered)
        return;
    if (fAccelStuck || fIsAirborne)
        forceSendUnknownActivity();
    if (notification == QJMotionState_Type::kNotificationMovementCoarse) {
        SATD_LOG("QJGAM,#Warning unexpected kNotificationMovementCoarse");
        return;
    }
    if (notification == QJMotionState_Type::kNotificationContextSpectator) {
        SATD_LOG("QJGAM,#Warning unexpected kNotificationContextSpectator");
        return;
    }
    if (notification != QJMotionState_Type::kNotificationContext) {
        SATD_LOG("QJGAM,#Warning Unhandled notification,%{public}d", notification);
        return;
    }
    // Only the change from mounted to another state starts the dismount clock; further unmounted
    // reports leave it running. This must precede the overwrite of fCurrentActivity below.
    if (fCurrentActivity.mountedState == A::kMounted && activity.mountedState != A::kMounted)
        fDismountTime = QJCommonGetMachContinuousTimeSeconds();
    const QJMotionActivity previous = fCurrentActivity;
    fCurrentActivity = activity;
    QJMotionActivity& a = fCurrentActivity;
    // A low-confidence static report is not believed outright. After walking, the walking type and
    // its confidence are kept, and as they are stored again, a run of such reports keeps them too.
    // After a static activity, the type becomes driving if the report is of an in-vehicle kind,
    // otherwise unknown, and the confidence stays low.
    if (A::isTypeStatic(activity.type) && activity.confidence == A::kConfidenceLow) {
        if (A::isTypeStatic(previous.type)) {
            a.type = A::isTypeInVehicle(activity.type) ? A::kTypeDriving : A::kTypeUnknown;
        } else {
            a.type = previous.type;
            a.confidence = previous.confidence;
        }
    }
    // Moving replaces the pedestrian types here so that rules for walking do not apply to this
    // user. It precedes the hint step, which may still turn the result into driving.
    if (!fIsAbleBodied && A::isTypePedestrian(a.type))
        a.type = A::kTypeMoving;
    // A fresh route hint puts the user in a vehicle: frozen and static become their in-vehicle
    // forms, other static types stay, and the rest become driving, with high confidence
    // throughout. Low-confidence walking 3 s after a hint thus becomes high-confidence driving.
    if (std::fabs(PVAbsoluteTimeGetCurrent() - fLastRouteHintTime) <= 6) {
        A::Type type;
        if (a.type == A::kTypeFrozen)
            type = A::kTypeInVehicleFrozen;
        else if (a.type == A::kTypeStatic)
            type = A::kTypeInVehicleStatic;
        else
            type = A::isTypeStatic(a.type) ? a.type : A::kTypeDriving;
        const bool unchanged = a.type != A::kTypeFrozen && a.type != A::kTypeStatic && type == a.type &&
                               a.confidence == A::kConfidenceHigh;
        if (!unchanged) {
            SATD_LOG("QJGAM,overwritingDueToRouteHints.origType,%{public}d,origConfidence,%{public}d,newType,"
                     "%{public}d,newConfidence,%{public}d",
                     int(a.type), int(a.confidence), int(type), int(A::kConfidenceHigh));
            a.type = type;
            a.confidence = A::kConfidenceHigh;
        }
    }
    // The estimator must see the corrected activity first, because updateContext() reads its mode
    // straight away.
    fNavModeEstimator->updateMotion(a);
    updateContext();
}

void QJGnssAssistanceMotion::onMotionStateObserverNotification(int notification, double startTime,
                                                               int32_t sessionType) {
    if (!fMotionRegistered)
        return;
    if (notification != QJMotionStateObserver_Type::kNotificationSession) {
        SATD_LOG("QJGAM,#Warning Unhandled notification,%{public}d", notification);
        return;
    }
    // A session needs an accepted type and a positive, finite start time; anything else counts as
    // the end of the session.
    if (sessionType != 0 && sessionType != 32 && startTime > 0 && std::isfinite(startTime)) {
        fInFitnessSession = true;
        fLastWorkoutActivity = QJMotionActivity();
        fLastWorkoutActivity.type = A::Type(sessionType);
        fLastWorkoutActivity.confidence = A::kConfidenceHigh;
        fLastWorkoutActivity.timestamp = startTime;
        fLastWorkoutActivity.startTime = startTime;
    } else {
        // The last activity was classified during the session, so it is dropped when the session
        // ends. An end report with no session open leaves the activity as it is.
        if (fInFitnessSession) {
            fCurrentActivity.type = A::kTypeUnknown;
            fCurrentActivity.confidence = A::kConfidenceLow;
        }
        fInFitnessSession = false;
        fLastWorkoutActivity = QJMotionActivity();
    }
    updateContext();
}

void QJGnssAssistanceMotion::onStepCountNotification(const StepEntry& entry) {
    // Entries that arrive in flight are discarded, not kept for later, so they never count as
    // steps after landing.
    if (fIsAirborne)
        return;
    SATD_LOG("QJGAM,STEPCT,startTime,%{public}.3lf,count,%{public}u,distance,%{public}.3lf,rawDistance,%{public}.3lf",
             entry.startTime, entry.count, entry.distance, entry.rawDistance);
    fStepHistory.push_back(entry);
    // Limits the history by number; isStepping() limits it by age.
    if (fStepHistory.size() > 50)
        fStepHistory.pop_front();
    updateContext();
}

void QJGnssAssistanceMotion::onVerbenametryNotification(int notification, uint32_t condition) {
    if (notification != int(QJVerbenametryNotifier_Type::kNotificationBodyMetrics))
        return;
    // Only condition 0 counts as able-bodied. No context is sent, so the change shows from the
    // next update on.
    fIsAbleBodied = condition == 0;
    SATD_LOG("QJGAM,bodyMetrics.condition,%{public}u,fIsAbleBodied,%{public}d", condition, fIsAbleBodied);
}

void QJGnssAssistanceMotion::onAccel(const QJAccelerometer::Sample* samples, size_t count) {
    // A batch is taken whole or not at all. The upper limit equals the window size, so one batch
    // can fill the windows but not overrun them.
    if (!samples || count < 1 || count > 30)
        return;
    for (size_t i = 0; i < count; ++i) {
        fAccelX.update(samples[i].acceleration.x);
        fAccelY.update(samples[i].acceleration.y);
        fAccelZ.update(samples[i].acceleration.z);
    }
    // No verdict before all three windows are full, since a few equal samples prove little; at 10
    // Hz that takes about 3 s.
    if (fAccelX.count() < 30 || fAccelY.count() < 30 || fAccelZ.count() < 30)
        return;
    const double vx = windowVariance(fAccelX), vy = windowVariance(fAccelY), vz = windowVariance(fAccelZ);
    // One axis without variation is enough. Thirty identical readings give 0, and the limit
    // corresponds to a standard deviation of one millionth, so a single differing sample in the
    // window normally lifts the verdict.
    if (std::fabs(vx) < 1e-12 || std::fabs(vy) < 1e-12 || std::fabs(vz) < 1e-12) {
        fAccelStuck = true;
        SATD_LOG("QJGAM,#Warning IsAccelStuck,1,vx,%{public}e,vy,%{public}e,vz,%{public}e", vx, vy, vz);
        for (size_t i = 0; i < count; ++i)
            SATD_LOG("QJGAM,IsAccelStuck,1,t,%{public}.4lf,ax,%{public}.9f,ay,%{public}.9f,az,%{public}.9f",
                     double(samples[i].timestamp), double(samples[i].acceleration.x),
                     double(samples[i].acceleration.y), double(samples[i].acceleration.z));
        // Comes after fAccelStuck is set, so that the context sent here already has inertial
        // aiding off. It is repeated for each batch while the state lasts; recovery sends nothing
        // by itself.
        forceSendUnknownActivity();
    } else {
        fAccelStuck = false;
    }
}

// ---- epochs ----

void QJGnssAssistanceMotion::feedPerEpoch(const GNSS::PerEpochData& epoch) {
    if (epoch.posValid) {
        GNSS::DaemonLocation location;
        if (fConverter)
            fConverter(location, epoch);
        fNavModeEstimator->updateLocation(location.location, location.locationPrivate);
        if (epoch.speedValid) {
            fSpeedWindow.update(float(epoch.speed));
            const double mean = speedMean();
            // The window must be full, so that a few wrong speeds cannot end a real swim. Twenty
            // speeds of 5 m/s average above 4.4704 and cancel the session, and the activity
            // returns to unknown until the next motion report.
            if (fInFitnessSession && A::isTypeSwimming(fLastWorkoutActivity.type) &&
                fSpeedWindow.count() == fSpeedWindow.capacity() && mean > kSwimmingSpeed) {
                SATD_LOG("QJGAM,Overriding false fitness session sessionType,%{public}d,averageSpeed,%{public}.3lf,"
                         "speedUnc,%{public}.3lf",
                         int(fLastWorkoutActivity.type), mean, epoch.speedUnc);
                fInFitnessSession = false;
                fLastWorkoutActivity = QJMotionActivity();
                fCurrentActivity.type = A::kTypeUnknown;
                fCurrentActivity.confidence = A::kConfidenceLow;
            }
        }
    }
    // Decided before this epoch joins the history; otherwise it would be compared with itself at
    // distance 0. The result is only stored here and reaches the controller with the next context.
    fShouldBeClamped = shouldBeClamped(epoch);
    if (epoch.posValid && hasUsablePosition(epoch)) {
        fEpochHistory.push_back({epoch.lat, epoch.lon, epoch.hunc, epoch.time.machContinuousTime});
        if (fEpochHistory.size() > 30)
            fEpochHistory.pop_front();
        const double newest = epoch.time.machContinuousTime;
        // Age is measured from the newest epoch, not from the current time, so the epoch just
        // added always stays.
        while (!fEpochHistory.empty() && newest - fEpochHistory.front().machContinuousTime > 20)
            fEpochHistory.pop_front();
    }
    if (QJCommonGetMachContinuousTimeSeconds() - fLastContextTime > kContextRefresh) {
        SATD_LOG_DEBUG("QJGAM,refresh,updateContext");
        updateContext();
    }
}

// Passes when the distance is within its limit and, less a fixed allowance, is small against the
// past uncertainty. At distance 8 with an uncertainty of 5, (8 - 4.265) / 5 = 0.75 passes the
// basic limit of 0.83; with an uncertainty of 4 it is 0.93 and fails.
bool QJGnssAssistanceMotion::staticTest(const GNSS::PerEpochData& e, const PastEpoch& against,
                                        double distanceLimit, double ratioLimit) const {
    const double d = fDistanceCalc->calculateDistanceBetweenCoordinates(e.lat, e.lon, against.lat, against.lon, 0);
    // Written as a negated condition so that a NaN distance fails too.
    if (!(d >= 0 && std::isfinite(d) && d <= distanceLimit))
        return false;
    return std::max(d - 4.264954352326334, 0.0) / against.hunc <= ratioLimit;
}

bool QJGnssAssistanceMotion::shouldBeClamped(const GNSS::PerEpochData& e) {
    // Without an earlier position there is nothing to compare with, so the first usable epoch is
    // never held.
    if (!fEnableClamping || fIsAirborne || !e.posValid || !hasUsablePosition(e) || fEpochHistory.empty())
        return false;
    const PastEpoch& last = fEpochHistory.back();
    // After a gap of more than 4.5 the last position says too little about the present one.
    if (!hasUsablePosition(last) || std::fabs(e.time.machContinuousTime - last.machContinuousTime) > 4.5)
        return false;
    // Follows the last context sent, not fShouldBeClamped, so the wider limits apply only once the
    // controller has been told of the hold.
    const double f = fLastContext.shouldBeClamped ? kClampWiden : 1;
    const double distanceLimit = 8.866519138848176 * f, ratioLimit = 0.832554611157698 * f;
    // An activity already known to be static needs to match only the latest position. Otherwise
    // the whole history must agree, so slow drift away from an older position prevents the hold.
    if (A::isTypeStatic(fCurrentActivity.type)) {
        if (!staticTest(e, last, distanceLimit, ratioLimit))
            return false;
    } else {
        for (const auto& entry : fEpochHistory)
            if (!staticTest(e, entry, distanceLimit, ratioLimit))
                return false;
    }
    // Speed can only veto, and an unusable speed or uncertainty skips the test. Without widening,
    // 1.5 m/s with uncertainty 0.5 gives 0.53 / 0.5 = 1.06 and refuses the hold, while uncertainty
    // 1 gives 0.53 and allows it.
    if (e.speedValid && e.speed >= 0 && e.speedUnc > 0 &&
        (e.speed > 2.012870761965692 * f || std::max(e.speed - 0.9682268523283455, 0.0) / e.speedUnc > ratioLimit))
        return false;
    const int32_t workout = fLastWorkoutActivity.type;
    const int32_t current = fCurrentActivity.type;
    if (fIsAbleBodied && fInFitnessSession &&
        (A::isTypeWalking(workout) || A::isTypeRunning(workout) || A::isTypeCycling(workout) ||
         A::isTypeSwimming(workout))) {
        bool agrees = false;
        if (A::isTypeWalking(workout) || A::isTypeRunning(workout))
            agrees = A::isTypePedestrian(current) || current == A::kTypeWorkout;
        else if (A::isTypeCycling(workout))
            agrees = A::isTypeCycling(current);
        else
            agrees = A::isTypeSwimming(current);
        // In these sessions the hold is refused while the classifier confirms the workout, and
        // allowed when it reports something else.
        return !agrees;
    }
    return A::isTypeStatic(current);
}

bool QJGnssAssistanceMotion::shouldZeroSpeed(double speed, double speedUncertainty) const {
    // Judges the corrected activity last sent, not the latest raw one. Below 5 a static user's
    // speed is zeroed whatever its uncertainty; above that it must be under three times the
    // uncertainty, so 6 with 2.5 is zeroed (6 < 7.5) and 6 with 1 is kept. A NaN in either value
    // gives false.
    return !fIsAirborne && speed >= 0 && speedUncertainty > 0 && A::isTypeStatic(fLastContext.activity.type) &&
           (speed < 5.0 || speed < 3 * speedUncertainty);
}
