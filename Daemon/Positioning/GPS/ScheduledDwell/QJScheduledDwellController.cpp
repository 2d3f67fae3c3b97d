/*
 * Drives a state machine that turns accelerometer periodicity into dwell commands for the callback
 * given at construction. Client notifications pass through trampolines to the controller's
 * handlers, which check the silo and forward most of them to the current state; the states share
 * the controller's tracker, estimator, timestamps and flags. Enabling moves Disabled to Asleep, a
 * pedestrian estimate moves Asleep to Awake, and a periodic signal moves Awake to Active, where
 * commands are sent. Handler failures fall back to Asleep, while a failing entry or exit hook
 * falls back to Disabled. There is no locking, so calls must come from inside the universe's silo.
 */
#include "Daemon/Positioning/GPS/ScheduledDwell/QJScheduledDwellController.h"

#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/NavMath/YQPeriodicityTracker.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cfloat>
#include <cmath>

namespace {

constexpr double kStandardGravity = 9.80665;

// The gait model over the frequency (Hz): component 0 is "other", 1 and 2 the low group, 3 and 4 the
// high group (a tracker that locked onto the step rather than the stride).
struct Component {
    double mean, sigma;
};
// Order matters: FinalizeFrequency addresses the entries by index and sums exactly five. The means
// and sigmas of 3 and 4 are twice those of 1 and 2 (0.9583 and 1.9167, 1.3083 and 2.6167), which
// is why a frequency matched by the high group can be halved into the low one. Component 0 is wide
// and flat, so it wins only where the narrow ones have died away.
constexpr Component kGaitModel[] = {{0, 4.2797494780793315},
                                    {0.9583333333333334, 0.1},
                                    {1.3083333333333333, 0.125},
                                    {1.9166666666666667, 0.2},
                                    {2.6166666666666667, 0.25}};

yqestimation::PeriodicityTrackerConfigArgs trackerConfig() {
    // The values bind by position, so a change in the field order of PeriodicityTrackerConfigArgs
    // has to be mirrored here.
    return {0.01, 20.0, 0.5, 3.5, 0.01, 3.2704383875781, 0};
}

} // namespace

// Any of these may be null. An isolated universe gets none of them, and observer and verbenametry
// also stay null when their service is not enabled, so each use has to test the pointer first.
struct QJScheduledDwellController::Clients {
    std::unique_ptr<QJLocationProvider_Type::Client> location;
    std::unique_ptr<QJMotionState_Type::Client> motionState;
    std::unique_ptr<QJMotionStateObserver_Type::Client> observer;
    std::unique_ptr<QJVerbenametryNotifier_Type::Client> verbenametry;
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
};

void QJScheduledDwellController::DispatcherDeleter::operator()(
    SiloBufferDispatcher<QJAccelerometer::Sample>* dispatcher) const {
    // The dispatcher is taken off the accelerometer before it is deleted, and through runSync, so
    // that the accelerometer is not left holding a pointer to freed memory. Without an
    // accelerometer instance there is nothing to detach from and only the delete remains.
    if (auto* accelerometer = QJAccelerometer::instance())
        QJMotionCore::runSync(
            [accelerometer, dispatcher] { accelerometer->removeDispatcher(0, dispatcher); });
    delete dispatcher;
}

// ---- the states ----

class QJScheduledDwellController::ScheduledDwellDisabledState final : public ScheduledDwellState {
public:
    using ScheduledDwellState::ScheduledDwellState;
    std::string GetStateName() const override { return "ScheduledDwellDisabledState"; }
    bool HandleAccelerometerSample(const QJAccelerometer::Sample&) override {
        SATD_LOG(
            "#Warning Scheduled Dwell: encountered unexpected accelerometer notification while in disabled "
            "state");
        // Reporting success is deliberate: false would make the controller's handler move to
        // Asleep, and a late sample would then switch the feature on.
        return true;
    }
    bool SendScheduledDwellCommand() override { return false; }
    bool HandleAccelerometerNotification(size_t count, const QJAccelerometer::Sample* samples) override {
        for (size_t i = 0; i < count; ++i)
            if (!HandleAccelerometerSample(samples[i]))
                return false;
        return true;
    }
    bool HandleLocationNotification(const QJDaemonLocation&, const QJDaemonLocationPrivate&) override {
        SATD_LOG(
            "#Warning Scheduled Dwell: encountered unexpected location notification while in disabled state");
        return true;
    }
    bool HandleMotionStateNotification(const QJMotionActivity&) override {
        SATD_LOG(
            "#Warning Scheduled Dwell: encountered unexpected motion state notification while in disabled "
            "state");
        return true;
    }
    bool HandleStatusNotification(const QJDaemonStatus_Type::Notification&,
                                  const QJDaemonStatus_Type::NotificationData&) override {
        return true;
    }
    bool HandleStateEntry() override {
        auto& c = fSDCEncloser;
        // Notifications stop first, then everything learned from them is dropped. The two
        // non-pedestrian flags are cleared here because no notification would correct them while
        // disabled; after the next enable they stay false until a new session or body metrics
        // notification arrives.
        c.DeregisterForNotifications();
        c.ResetEstimator();
        c.fSDCNonPedestrianFitnessSession = c.fSDCNonPedestrianUserMotion = false;
        c.fSDCLastSampleTime.reset();
        c.fSDCLastCommandTime.reset();
        c.fSDCPeriodicityTracker->Reset();
        return true;
    }
    bool HandleStateExit() override {
        // Leaving Disabled is the one place where registration happens, so the other three states
        // can count on it having been attempted. It runs before the next state's entry hook.
        fSDCEncloser.RegisterForNotifications();
        return true;
    }
};

class QJScheduledDwellController::ScheduledDwellAsleepState final : public ScheduledDwellState {
public:
    using ScheduledDwellState::ScheduledDwellState;
    std::string GetStateName() const override { return "ScheduledDwellAsleepState"; }
    bool HandleAccelerometerSample(const QJAccelerometer::Sample& sample) override {
        // Samples are only checked for time order here and do not reach the tracker. A bad one
        // still returns false, which makes the controller enter Asleep again and clear the last
        // sample time, so checking starts afresh with the next sample.
        return fSDCEncloser.IsAccelerometerSampleValid(sample);
    }
    bool SendScheduledDwellCommand() override { return false; }
    bool HandleAccelerometerNotification(size_t count, const QJAccelerometer::Sample* samples) override {
        for (size_t i = 0; i < count; ++i)
            if (!HandleAccelerometerSample(samples[i]))
                return false;
        return true;
    }
    bool HandleLocationNotification(const QJDaemonLocation& location,
                                    const QJDaemonLocationPrivate& locationPrivate) override {
        const auto [time, classification] = fSDCEncloser.Estimate(location, locationPrivate);
        // The estimator is fed on each location, awake or not, so a single pedestrian result is
        // enough to wake. The state objects belong to the controller and outlive the transition,
        // so this method can still return normally after ChangeState.
        if (fSDCEncloser.IsWakeConditionMet(time, classification))
            fSDCEncloser.ChangeState(fSDCEncloser.fAwake.get());
        return true;
    }
    bool HandleMotionStateNotification(const QJMotionActivity& activity) override {
        const auto [time, classification] = fSDCEncloser.Estimate(activity);
        if (fSDCEncloser.IsWakeConditionMet(time, classification))
            fSDCEncloser.ChangeState(fSDCEncloser.fAwake.get());
        return true;
    }
    bool HandleStatusNotification(const QJDaemonStatus_Type::Notification&,
                                  const QJDaemonStatus_Type::NotificationData&) override {
        return true;
    }
    bool HandleStateEntry() override {
        // The next Awake period starts with an empty tracker, so periodicity has to be established
        // again from new samples. Unlike entering Disabled, this keeps the estimator and the two
        // flags, which are what decide when to wake.
        fSDCEncloser.fSDCPeriodicityTracker->Reset();
        fSDCEncloser.fSDCLastSampleTime.reset();
        fSDCEncloser.fSDCLastCommandTime.reset();
        return true;
    }
};

// Awake and Active share everything but the batch rule and the commands.
class QJScheduledDwellController::ScheduledDwellAwakeState : public ScheduledDwellState {
public:
    using ScheduledDwellState::ScheduledDwellState;
    std::string GetStateName() const override { return "ScheduledDwellAwakeState"; }
    bool HandleAccelerometerSample(const QJAccelerometer::Sample& sample) override {
        // The order of the two calls matters: the short circuit keeps a sample with a bad
        // timestamp out of the tracker, which is given values only and cannot see a gap itself.
        return fSDCEncloser.IsAccelerometerSampleValid(sample) &&
               fSDCEncloser.UpdatePeriodicityTracker(sample);
    }
    bool SendScheduledDwellCommand() override { return false; }
    bool HandleAccelerometerNotification(size_t count, const QJAccelerometer::Sample* samples) override {
        if (!takeAll(count, samples))
            return false;
        // Periodicity is judged once per batch, after all its samples are in, so at most one
        // transition results from a batch.
        if (fSDCEncloser.TrackerIsPeriodic())
            fSDCEncloser.ChangeState(fSDCEncloser.fActive.get());
        return true;
    }
    bool HandleLocationNotification(const QJDaemonLocation& location,
                                    const QJDaemonLocationPrivate& locationPrivate) override {
        const auto [time, classification] = fSDCEncloser.Estimate(location, locationPrivate);
        // Active inherits this, so a non-pedestrian estimate takes either state straight to
        // Asleep. A NaN timestamp counts as non-pedestrian and has the same effect.
        if (!fSDCEncloser.IsPedestrian(time, classification))
            fSDCEncloser.ChangeState(fSDCEncloser.fAsleep.get());
        return true;
    }
    bool HandleMotionStateNotification(const QJMotionActivity& activity) override {
        const auto [time, classification] = fSDCEncloser.Estimate(activity);
        if (!fSDCEncloser.IsPedestrian(time, classification))
            fSDCEncloser.ChangeState(fSDCEncloser.fAsleep.get());
        return true;
    }
    bool HandleStatusNotification(const QJDaemonStatus_Type::Notification& notification,
                                  const QJDaemonStatus_Type::NotificationData&) override {
        // Active inherits this too. The estimator is kept across the move to Asleep, so the next
        // location or motion notification can wake the controller again if it still gives a
        // pedestrian result.
        if (notification == QJDaemonStatus_Type::kNotificationSleep) {
            SATD_LOG("Scheduled Dwell: application processor going to sleep");
            fSDCEncloser.ChangeState(fSDCEncloser.fAsleep.get());
        }
        return true;
    }

protected:
    // Stops at the first sample that fails, leaving the rest of the batch unread. The caller
    // passes the false on, and the controller then goes to Asleep, which also discards the samples
    // already added to the tracker.
    bool takeAll(size_t count, const QJAccelerometer::Sample* samples) {
        for (size_t i = 0; i < count; ++i)
            if (!HandleAccelerometerSample(samples[i]))
                return false;
        return true;
    }
};

class QJScheduledDwellController::ScheduledDwellActiveState final : public ScheduledDwellAwakeState {
public:
    using ScheduledDwellAwakeState::ScheduledDwellAwakeState;
    std::string GetStateName() const override { return "ScheduledDwellActiveState"; }
    bool SendScheduledDwellCommand() override { return fSDCEncloser.SendCommand(); }
    bool HandleAccelerometerNotification(size_t count, const QJAccelerometer::Sample* samples) override {
        if (!takeAll(count, samples))
            return false;
        auto& c = fSDCEncloser;
        // Losing periodicity takes precedence over a repeat that is due, since the exit hook
        // already sends a command. The repeat is only tested when a batch arrives, so the real
        // interval is kCommandRepeat rounded up to the next batch. Each send restarts it.
        if (!c.TrackerIsPeriodic())
            c.ChangeState(c.fAwake.get());
        else if (c.fSDCLastCommandTime &&
                 QJCommonGetMachAbsoluteTimeSeconds() - *c.fSDCLastCommandTime >= kCommandRepeat)
            SendScheduledDwellCommand();
        return true;
    }
    bool HandleStateEntry() override {
        // Besides giving the first command without delay, this sets fSDCLastCommandTime. Asleep
        // clears that time, so without this call the repeat test in the batch handler would find
        // it empty and no repeat would follow.
        SendScheduledDwellCommand();
        return true;
    }
    bool HandleStateExit() override {
        // ChangeState runs this before the next state's entry hook, so the command is built from
        // the tracker before Asleep or Disabled can reset it. When the cause is lost periodicity,
        // GetPeriodicityTrackerState gives no frequency and the command goes out as a disable.
        SendScheduledDwellCommand();
        return true;
    }
};

// ---- the controller ----

namespace {
// In each trampoline the context is the controller pointer handed over when the client was
// created, and the cast relies on exactly that type. The entry object is a named local so that it
// lives until the handler has returned; an unnamed temporary would end before the call.
void locationTrampoline(int client, const QJLocationProvider_Type::Notification& n,
                        const QJLocationProvider_Type::NotificationData& data, void* context) {
    auto* self = static_cast<QJScheduledDwellController*>(context);
    const QJNotificationEntry entry("QJScheduledDwellController::HandleLocationNotification",
                                    self->callbackSilo(), self);
    self->HandleLocationNotification(client, n, data);
}
void motionTrampoline(int client, const QJMotionState_Type::Notification& n,
                      const QJMotionState_Type::NotificationData& data, void* context) {
    auto* self = static_cast<QJScheduledDwellController*>(context);
    const QJNotificationEntry entry("QJScheduledDwellController::HandleMotionStateNotification",
                                    self->callbackSilo(), self);
    self->HandleMotionStateNotification(client, n, data);
}
void observerTrampoline(int client, const QJMotionStateObserver_Type::Notification& n,
                        const QJMotionStateObserver_Type::NotificationData& data, void* context) {
    auto* self = static_cast<QJScheduledDwellController*>(context);
    const QJNotificationEntry entry("QJScheduledDwellController::HandleMotionStateObserverNotification",
                                    self->callbackSilo(), self);
    self->HandleMotionStateObserverNotification(client, n, data);
}
void verbenametryTrampoline(int, const int32_t& n, const QJVerbenametryNotifier_Type::NotificationData& data,
                            void* context) {
    auto* self = static_cast<QJScheduledDwellController*>(context);
    const QJNotificationEntry entry("QJScheduledDwellController::HandleVerbenametryNotification",
                                    self->callbackSilo(), self);
    self->HandleVerbenametryNotification(n, data.bodyMetrics);
}
void statusTrampoline(int client, const QJDaemonStatus_Type::Notification& n,
                      const QJDaemonStatus_Type::NotificationData& data, void* context) {
    auto* self = static_cast<QJScheduledDwellController*>(context);
    const QJNotificationEntry entry("QJScheduledDwellController::HandleStatusNotification",
                                    self->callbackSilo(), self);
    self->HandleStatusNotification(client, n, data);
}
} // namespace

// Gives the trampolines the silo of the universe. It dereferences without a test and relies on the
// constructor's assertion that the universe is not null.
const QJSilo& QJScheduledDwellController::callbackSilo() const {
    return *fUniverse->silo();
}

// Returns null when the feature is off, so callers must be ready for no controller. A setting
// counts as on only when it is exactly 1; a missing one, or a value such as 2, leaves it off.
std::unique_ptr<QJScheduledDwellController>
QJScheduledDwellController::CreateScheduledDwellController(std::shared_ptr<QJIntersiloUniverse> universe,
                                                           SendScheduledDwellCommand sendCommand) {
    auto settings = QJDaemonSettings::instance();
    int value = 0;
    bool enabled = false, forTesting = false;
    if (settings->getExact("GpsEnableScheduledDwell", value)) {
        enabled = value == 1;
        SATD_LOG("Scheduled Dwell: GpsEnableScheduledDwell,%d", enabled);
    }
    if (settings->getExact("GpsEnableScheduledDwellForTesting", value)) {
        forTesting = value == 1;
        SATD_LOG("Scheduled Dwell: GpsEnableScheduledDwellForTesting,%d", forTesting);
    }
    // Each setting is tied to its own hardware check. With GpsEnableScheduledDwell at 1 and the
    // testing setting at 0, a device that passes only the second check gets no controller.
    if (enabled && QJPlatformInfo::isScheduledDwellHardwareA()) {
        SATD_LOG("Scheduled Dwell: feature enabled");
    } else if (forTesting && QJPlatformInfo::isScheduledDwellHardwareB()) {
        SATD_LOG("Scheduled Dwell: feature enabled for testing");
    } else {
        SATD_LOG("Scheduled Dwell: feature disabled");
        return nullptr;
    }
    return std::make_unique<QJScheduledDwellController>(std::move(universe), std::move(sendCommand));
}

// Builds everything but registers for nothing: the controller ends up in Disabled and stays idle
// until EnableScheduledDwell. The raw this pointer goes to the dispatcher and the clients, so the
// object must stay at one address while they exist.
QJScheduledDwellController::QJScheduledDwellController(std::shared_ptr<QJIntersiloUniverse> universe,
                                                       SendScheduledDwellCommand sendCommand)
    : fUniverse(std::move(universe)), fClients(std::make_unique<Clients>()) {
    SATD_LOG("Scheduled Dwell: constructing ScheduledDwellController");
    // The member is tested because the universe parameter has already been moved from. The command
    // callback is still in its parameter here and is moved into its member only near the end.
    PV_ASSERT_MSG(fUniverse, "Scheduled Dwell: encountered null universe in ScheduledDwellController");
    PV_ASSERT_MSG(sendCommand, "Scheduled Dwell: encountered null hardware tunnel");
    if (QJAccelerometer::instance()) {
        // Ownership passes from the pointer returned by create to one with DispatcherDeleter, so
        // that destruction detaches the dispatcher as well. The batch size given here is the same
        // limit that HandleAccelerometerNotification enforces.
        fSDCAccelerometerDispatcher.reset(
            SiloBufferDispatcher<QJAccelerometer::Sample>::create(
                fUniverse->silo(),
                [](const QJAccelerometer::Sample* samples, size_t count, void* context) {
                    auto* self = static_cast<QJScheduledDwellController*>(context);
                    const QJNotificationEntry entry(
                        "QJScheduledDwellController::HandleAccelerometerNotification", self->callbackSilo(),
                        self);
                    self->HandleAccelerometerNotification(samples, count);
                },
                this, kBatchSize)
                .release());
    }
    // A universe without services (tests) has no clients; the handlers are then called directly.
    if (!fUniverse->isIsolated()) {
        auto vendor = fUniverse->vendor();
        fClients->location = QJLocationProvider_Type::Client::create("QJLocationController", fUniverse,
                                                                     &locationTrampoline, this);
        fClients->motionState = QJMotionState_Type::Client::create(&motionTrampoline, this, fUniverse);
        if (vendor && vendor->isServiceEnabled(QJMotionStateObserver_Type::kServiceName))
            fClients->observer =
                QJMotionStateObserver_Type::Client::create(&observerTrampoline, this, fUniverse);
        if (vendor && vendor->isServiceEnabled(QJVerbenametryNotifier_Type::kServiceName))
            fClients->verbenametry = QJVerbenametryNotifier_Type::Base::create(
                QJVerbenametryNotifier_Type::kServiceName, nullptr, &verbenametryTrampoline, this, fUniverse);
        fClients->status = QJDaemonStatus_Type::Client::create(&statusTrampoline, this, fUniverse);
    }
    fDisabled = std::make_unique<ScheduledDwellDisabledState>(*this);
    fAsleep = std::make_unique<ScheduledDwellAsleepState>(*this);
    fAwake = std::make_unique<ScheduledDwellAwakeState>(*this);
    fActive = std::make_unique<ScheduledDwellActiveState>(*this);
    ResetEstimator();
    fSDCPeriodicityTracker = std::make_unique<yqestimation::PeriodicityTracker>();
    PV_ASSERT_MSG(fSDCPeriodicityTracker,
                  "Scheduled Dwell: encountered null periodicity tracker in ScheduledDwellController");
    // A failed configuration is logged and construction goes on. IsWakeConditionMet requires a
    // configured tracker, so in that case the controller can be enabled but remains in Asleep and
    // sends no commands.
    if (fSDCPeriodicityTracker->Configure(trackerConfig()) != 0)
        SATD_LOG(
            "#Warning Scheduled Dwell: unable to configure periodicity tracker in ScheduledDwellController");
    fSDCSendScheduledDwellCommand = std::move(sendCommand);
    // Must come after the tracker is created, since entering Disabled resets it. fSDCState is
    // expected to be null at this point, so no exit hook runs.
    ChangeState(fDisabled.get());
    PV_ASSERT_MSG(fSDCState, "Scheduled Dwell: encountered null state in ScheduledDwellController");
}

QJScheduledDwellController::~QJScheduledDwellController() {
    // The order is significant: entering Disabled deregisters while the dispatcher and the clients
    // still exist, and only then are they released. If the controller is Active, its exit hook
    // sends one last command from here, so whatever the callback refers to must still be alive.
    ChangeState(fDisabled.get());
    fSDCAccelerometerDispatcher.reset();
    fClients.reset();
    SATD_LOG("Scheduled Dwell: destructing ScheduledDwellController");
}

void QJScheduledDwellController::EnableScheduledDwell() {
    // The comparison is by text, so this literal has to match GetStateName of the Disabled state.
    // If the controller is already enabled the call does nothing, which keeps the tracker and a
    // running Active state undisturbed.
    if (fSDCState->GetStateName() != "ScheduledDwellDisabledState")
        return;
    SATD_LOG("Scheduled Dwell: received external feature enable command");
    ChangeState(fAsleep.get());
}

void QJScheduledDwellController::DisableScheduledDwell() {
    // A repeated disable has to stop here: running Disabled's exit hook again would register for
    // notifications.
    if (fSDCState->GetStateName() == "ScheduledDwellDisabledState")
        return;
    SATD_LOG("Scheduled Dwell: received external feature disable command");
    ChangeState(fDisabled.get());
}

// Runs the old state's exit hook, switches the pointer, then runs the new state's entry hook.
// Passing the current state is allowed and still runs both hooks; that is how a bad sample in
// Asleep clears the tracker and the sample time.
void QJScheduledDwellController::ChangeState(ScheduledDwellState* newState) {
    PV_ASSERT_MSG(newState, "Scheduled Dwell: encountered null state in ScheduledDwellController");
    if (fSDCState && !fSDCState->HandleStateExit()) {
        SATD_LOG("#Warning Scheduled Dwell: ScheduledDwellController could not handle exiting %s",
                 newState->GetStateName().c_str());
        Reset();
        return;
    }
    SATD_LOG("Scheduled Dwell: ScheduledDwellController entering %s", newState->GetStateName().c_str());
    fSDCState = newState;
    if (!fSDCState->HandleStateEntry()) {
        SATD_LOG("#Warning Scheduled Dwell: ScheduledDwellController could not handle entering %s",
                 fSDCState->GetStateName().c_str());
        Reset();
    }
}

// Sets Disabled directly instead of going through ChangeState. It is called when a hook has
// failed, and running hooks again from here could fail again and recurse.
void QJScheduledDwellController::Reset() {
    SATD_LOG("Scheduled Dwell: resetting ScheduledDwellController");
    fSDCState = fDisabled.get();
    SATD_LOG("Scheduled Dwell: ScheduledDwellController entering %s", fSDCState->GetStateName().c_str());
    ResetEstimator();
    fSDCNonPedestrianFitnessSession = fSDCNonPedestrianUserMotion = false;
    fSDCPeriodicityTracker->Reset();
    fSDCLastSampleTime.reset();
    fSDCLastCommandTime.reset();
}

// A new estimator is the way its history is forgotten. The last motion activity goes with it, so
// that the confidence check in FinalizeFundamentalFrequency does not use an activity the estimator
// no longer knows.
void QJScheduledDwellController::ResetEstimator() {
    fSDCNavModeEstimator = std::make_unique<QJNavModeEstimator>();
    PV_ASSERT_MSG(fSDCNavModeEstimator,
                  "Scheduled Dwell: encountered null nav mode estimator in ScheduledDwellController");
    fSDCLastMotionActivity.reset();
}

// Each source is optional: a missing one is logged and the rest are still registered.
// fSDCRegistered is set even then, so a source that was missing is not tried again until after a
// deregistration.
void QJScheduledDwellController::RegisterForNotifications() {
    if (fSDCRegistered)
        return;
    SATD_LOG("Scheduled Dwell: registering for notifications in ScheduledDwellController");
    auto* accelerometer = QJAccelerometer::instance();
    if (accelerometer && fSDCAccelerometerDispatcher) {
        auto* dispatcher = fSDCAccelerometerDispatcher.get();
        QJMotionCore::runSync([accelerometer, dispatcher] {
            accelerometer->addDispatcher(0, dispatcher, PVTimeInterval(kSamplePeriod));
        });
    } else {
        SATD_LOG("Scheduled Dwell: accelerometer notifications unavailable in ScheduledDwellController");
    }
    if (fClients->location)
        fClients->location->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
    else
        SATD_LOG("Scheduled Dwell: location notifications unavailable in ScheduledDwellController");
    if (fClients->motionState)
        fClients->motionState->registerForNotification(QJMotionState_Type::kNotificationContext);
    else
        SATD_LOG("Scheduled Dwell: motion state notifications unavailable in ScheduledDwellController");
    if (fClients->observer)
        fClients->observer->registerForNotification(QJMotionStateObserver_Type::kNotificationSession);
    else
        SATD_LOG("Scheduled Dwell: motion state observer notifications unavailable");
    if (fClients->verbenametry)
        fClients->verbenametry->registerForNotification(
            QJVerbenametryNotifier_Type::kNotificationBodyMetrics);
    else
        SATD_LOG("Scheduled Dwell: verbenametry notifications unavailable");
    if (fClients->status)
        fClients->status->registerForNotification(QJDaemonStatus_Type::kNotificationSleep);
    else
        SATD_LOG("Scheduled Dwell: status notifications unavailable in ScheduledDwellController");
    fSDCRegistered = true;
}

// Mirrors RegisterForNotifications and must be kept in step with it: the same dispatcher index and
// pointer, and the same notification for each client. The flag makes it harmless when nothing is
// registered, as on the first entry into Disabled during construction.
void QJScheduledDwellController::DeregisterForNotifications() {
    if (!fSDCRegistered)
        return;
    SATD_LOG("Scheduled Dwell: deregistering for notifications in ScheduledDwellController");
    auto* accelerometer = QJAccelerometer::instance();
    if (accelerometer && fSDCAccelerometerDispatcher) {
        auto* dispatcher = fSDCAccelerometerDispatcher.get();
        QJMotionCore::runSync(
            [accelerometer, dispatcher] { accelerometer->removeDispatcher(0, dispatcher); });
    }
    if (fClients->location)
        fClients->location->unregisterForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
    if (fClients->motionState)
        fClients->motionState->unregisterForNotification(QJMotionState_Type::kNotificationContext);
    if (fClients->observer)
        fClients->observer->unregisterForNotification(QJMotionStateObserver_Type::kNotificationSession);
    if (fClients->verbenametry)
        fClients->verbenametry->unregisterForNotification(
            QJVerbenametryNotifier_Type::kNotificationBodyMetrics);
    if (fClients->status)
        fClients->status->unregisterForNotification(QJDaemonStatus_Type::kNotificationSleep);
    fSDCRegistered = false;
}

// Besides testing the sample this records its time, so it must be called once per sample and in
// order. The first sample after a reset is accepted whatever its time, as there is nothing to
// compare it with.
bool QJScheduledDwellController::IsAccelerometerSampleValid(const QJAccelerometer::Sample& sample) {
    const double t = sample.timestamp;
    if (!fSDCLastSampleTime) {
        fSDCLastSampleTime = t;
        return true;
    }
    const double last = *fSDCLastSampleTime;
    // Strictly greater, so a duplicate is refused: with a last time of 12.00, samples at 12.00 and
    // 11.99 both fail and the last time stays 12.00. A later sample is recorded even when the gap
    // is too long; a gap of exactly kMaxSampleGap still passes.
    if (t > last) {
        fSDCLastSampleTime = t;
        if (t - last <= kMaxSampleGap)
            return true;
        SATD_LOG(
            "#Warning Scheduled Dwell: encountered unexpected accelerometer sample time %.3lf vs. last seen "
            "sample time %.3lf for a sample period of %.3lf",
            t, last, t - last);
        return false;
    }
    // NaN times land here too: never in order.
    SATD_LOG(
        "#Warning Scheduled Dwell: encountered out-of-order accelerometer sample time %.3lf vs. last seen "
        "sample time %.3lf",
        t, last);
    return false;
}

bool QJScheduledDwellController::UpdatePeriodicityTracker(const QJAccelerometer::Sample& sample) {
    const double x = sample.acceleration.x, y = sample.acceleration.y, z = sample.acceleration.z;
    // The magnitude does not depend on how the device is held. The factor converts from units of g
    // to metres per second squared: (0, 0, 1) and (0.6, 0, 0.8) both have length 1 and give
    // 9.80665.
    const double value = std::sqrt(x * x + y * y + z * z) * kStandardGravity;
    if (fSDCPeriodicityTracker->AddSignalSample(value) != 0) {
        SATD_LOG("#Warning Scheduled Dwell: periodicity tracker failed to handle signal sample %.3lf", value);
        return false;
    }
    return true;
}

bool QJScheduledDwellController::TrackerIsPeriodic() {
    return fSDCPeriodicityTracker->IsSignalPeriodic();
}

// The status is 0 for an unconfigured tracker, 1 for a configured one that is not yet valid, and 2
// for a valid one. Status 2 alone does not mean a rhythm was found: without periodicity the
// frequency is still empty, so callers must test both.
std::pair<int, std::optional<double>> QJScheduledDwellController::GetPeriodicityTrackerState() {
    auto& tracker = *fSDCPeriodicityTracker;
    if (!tracker.IsConfigured())
        return {0, std::nullopt};
    if (!tracker.IsValid())
        return {1, std::nullopt};
    if (!tracker.IsSignalPeriodic())
        return {2, std::nullopt};
    return {2, tracker.SignalFundamentalFrequency()};
}

bool QJScheduledDwellController::IsPedestrian(double time, QJNavModeClassification classification) const {
    // Either flag vetoes the estimator's result. They are read only when a location or motion
    // notification brings a new estimate, so a flag that changes while Active takes effect at the
    // next of those, not at once.
    return !std::isnan(time) && classification == kQJNavModeRecentlyPedestrian &&
           !fSDCNonPedestrianFitnessSession && !fSDCNonPedestrianUserMotion;
}

bool QJScheduledDwellController::IsWakeConditionMet(double time,
                                                    QJNavModeClassification classification) const {
    return IsPedestrian(time, classification) && fSDCPeriodicityTracker &&
           fSDCPeriodicityTracker->IsConfigured();
}

std::pair<double, QJNavModeClassification>
QJScheduledDwellController::Estimate(const QJDaemonLocation& location,
                                     const QJDaemonLocationPrivate& locationPrivate) {
    fSDCNavModeEstimator->updateLocation(location, locationPrivate);
    // The time returned is that of the input, not of the classification. IsPedestrian uses it only
    // to refuse NaN.
    return {location.timestamp, fSDCNavModeEstimator->classification()};
}

std::pair<double, QJNavModeClassification>
QJScheduledDwellController::Estimate(const QJMotionActivity& activity) {
    fSDCLastMotionActivity = activity;
    fSDCNavModeEstimator->updateMotion(activity);
    return {activity.timestamp, fSDCNavModeEstimator->classification()};
}

// Scores the frequency against the five components with equal weight and compares the sums per
// group. At 1.0 Hz the low group holds about 98% and 1.0 is returned; at 2.0 Hz the high group
// holds about 96% and the result is halved to 1.0; at 3.5 Hz component 0 outweighs both and there
// is no result.
std::optional<double> QJScheduledDwellController::FinalizeFrequency(double f, bool highConfidencePedestrian) {
    // Written as a negated comparison so that NaN is refused along with negative values; infinity
    // needs the second test.
    if (!(f >= 0) || !std::isfinite(f))
        return std::nullopt;
    double p[5];
    for (int i = 0; i < 5; ++i)
        p[i] = yqstatistics::NormalPDF(f, kGaitModel[i].mean, kGaitModel[i].sigma);
    const double s = p[0] + p[1] + p[2] + p[3] + p[4];
    // Far from all the means the densities vanish, at 100 Hz for example, and the divisions below
    // would have almost nothing to divide by.
    if (std::fabs(s) < DBL_EPSILON || !std::isfinite(s))
        return std::nullopt;
    const double other = p[0] / s, low = (p[1] + p[2]) / s, high = (p[3] + p[4]) / s;
    // Ties go to "other", so a group must strictly beat it to yield a frequency. The confidence
    // argument affects only the warning, not the result.
    if (other >= low && other >= high) {
        if (highConfidencePedestrian)
            SATD_LOG(
                "#Warning Scheduled Dwell: failed to recognize high confidence pedestrian motion state.");
        return std::nullopt;
    }
    return high < low ? f : f * 0.5;
}

// The output is zeroed first and holds a frequency only when true is returned. The result may be
// half of what the tracker reports, so callers must use it and not the tracker's own value.
bool QJScheduledDwellController::FinalizeFundamentalFrequency(double& out) {
    out = 0;
    if (!fSDCPeriodicityTracker->IsSignalPeriodic())
        return false;
    const bool highConfidencePedestrian =
        fSDCLastMotionActivity && fSDCLastMotionActivity->confidence == QJMotionActivity::kConfidenceHigh &&
        (fSDCLastMotionActivity->isWalking() || fSDCLastMotionActivity->isRunning());
    const auto gait =
        FinalizeFrequency(fSDCPeriodicityTracker->SignalFundamentalFrequency(), highConfidencePedestrian);
    if (!gait)
        return false;
    out = *gait;
    return true;
}

bool QJScheduledDwellController::SendCommand() {
    QJScheduledDwellCommand command;
    const auto [status, frequency] = GetPeriodicityTrackerState();
    double gait = 0;
    // The limits are inclusive and apply after any halving: a tracker frequency of 2.0 Hz is
    // tested as 1.0. If any condition fails, the command stays as constructed and is sent all the
    // same, so the receiver hears about a lost gait too.
    if (status == 2 && frequency && FinalizeFundamentalFrequency(gait) && gait >= kMinGaitFrequency &&
        gait <= kMaxGaitFrequency && std::isfinite(gait)) {
        command.enable = true;
        // Converts Hz to a period in milliseconds: a gait of 1.0 Hz gives 1000, and 0.8 Hz gives
        // 1250.
        command.dwellPeriod = 1000.0 / gait;
    }
    if (command.enable)
        SATD_LOG("Scheduled Dwell: Command,Enable,Dwell,%.3lf", *command.dwellPeriod);
    else
        SATD_LOG("Scheduled Dwell: Command,Disable");
    fSDCSendScheduledDwellCommand(command);
    // Timed on the monotonic clock: a wall clock set back would hold the repeats (and the engine's dwell
    // period with them) for as long as the step, one set forward would bring one early.
    fSDCLastCommandTime = QJCommonGetMachAbsoluteTimeSeconds();
    return true;
}

// ---- handlers ----

void QJScheduledDwellController::HandleAccelerometerNotification(const QJAccelerometer::Sample* samples,
                                                                 size_t count) {
    fUniverse->silo()->assertInside();
    // An empty batch is ignored and the state is kept, whereas an oversized or failing batch ends
    // in Asleep, where the tracker starts over.
    if (!samples || count == 0) {
        SATD_LOG("#Warning Scheduled Dwell: encountered empty accelerometer notification");
        return;
    }
    if (count > kBatchSize) {
        SATD_LOG("#Warning Scheduled Dwell: encountered unexpected accelerometer batch size of %u",
                 unsigned(count));
        ChangeState(fAsleep.get());
        return;
    }
    // The state's method takes the count first and the samples second, the reverse of this
    // handler.
    if (!fSDCState->HandleAccelerometerNotification(count, samples)) {
        SATD_LOG("#Warning Scheduled Dwell: failed to handle accelerometer notification");
        ChangeState(fAsleep.get());
    }
}

void QJScheduledDwellController::HandleLocationNotification(
    int, const QJLocationProvider_Type::Notification&,
    const QJLocationProvider_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    // All four states return true for locations, as they do for motion and status notifications,
    // so the fallback to Asleep in these three handlers serves only a state that is changed to
    // report failure.
    if (!fSDCState->HandleLocationNotification(data.location, data.locationPrivate)) {
        SATD_LOG("#Warning Scheduled Dwell: failed to handle location notification");
        ChangeState(fAsleep.get());
    }
}

void QJScheduledDwellController::HandleMotionStateNotification(
    int, const QJMotionState_Type::Notification&, const QJMotionState_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    if (!fSDCState->HandleMotionStateNotification(data)) {
        SATD_LOG("#Warning Scheduled Dwell: failed to handle motion state notification");
        ChangeState(fAsleep.get());
    }
}

void QJScheduledDwellController::HandleStatusNotification(
    int, const QJDaemonStatus_Type::Notification& notification,
    const QJDaemonStatus_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    if (!fSDCState->HandleStatusNotification(notification, data)) {
        SATD_LOG("#Warning Scheduled Dwell: failed to handle status notification");
        ChangeState(fAsleep.get());
    }
}

// Bypasses the state machine: it only updates a flag, whatever the current state is, and leaves
// any transition to the next estimate.
void QJScheduledDwellController::HandleMotionStateObserverNotification(
    int, const QJMotionStateObserver_Type::Notification& notification,
    const QJMotionStateObserver_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    if (notification != QJMotionStateObserver_Type::kNotificationSession)
        return;
    const int32_t type = data.session.userType;
    const double start = data.session.startTime;
    // The flag is raised only for a session with a positive, finite start time and a type other
    // than 0 and 32 that is not pedestrian. A start time of 0 or NaN therefore clears it whatever
    // the type is.
    if (type == 0 || type == 32 || !(start > 0) || !std::isfinite(start))
        fSDCNonPedestrianFitnessSession = false;
    else
        fSDCNonPedestrianFitnessSession = !QJMotionActivity::isTypePedestrian(type);
    SATD_LOG("Scheduled Dwell: fitnessSession,%d,startTime,%.3lf,nonPedestrianFitnessSession,%d", type, start,
             fSDCNonPedestrianFitnessSession);
}

void QJScheduledDwellController::HandleVerbenametryNotification(int notification,
                                                                const QJBodyMetrics& metrics) {
    fUniverse->silo()->assertInside();
    if (notification != QJVerbenametryNotifier_Type::kNotificationBodyMetrics)
        return;
    // Any nonzero condition vetoes pedestrian estimates, and the next metrics with condition 0
    // lift the veto. As with the session flag, no transition happens here.
    fSDCNonPedestrianUserMotion = metrics.condition != 0;
    SATD_LOG("Scheduled Dwell: condition,%d,nonPedestrianUserMotion,%d", int(metrics.condition),
             fSDCNonPedestrianUserMotion);
}
