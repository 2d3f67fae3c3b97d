/*
 * Chooses between one fix a second and one every 3 s, going slow while the wearer is probably on
 * foot. Locations, motion activities and the system's sleep reach the current state through static
 * callbacks, and the states work on the controller's shared fix history, navigation-mode
 * probability and command time. ChangeState runs exit, switch and entry in that order, and leaving
 * the active state sends the return to the normal rate. A state handler that returns false sends
 * the controller to Asleep. The handlers assert that they run on the universe's silo.
 */
#include "Daemon/Positioning/GPS/TBF/QJGnssTBFController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <cmath>

namespace {
// Seconds on the Mach continuous clock, which counts through system sleep and ignores changes of
// the wall clock, so the delays measured here are real elapsed time.
double now() {
    return QJCommonGetMachContinuousTimeSeconds();
}
// A normal distribution has 95% of its mass within 1.96 standard deviations of the mean.
constexpr double kTwoSidedNormal95 = 1.95996398454005;
constexpr double kNormalTBF = 1.0, kSlowTBF = 3.0;
} // namespace

// ---- the base state ----

bool QJGnssTBFController::TBFState::ShouldBeAwake() const {
    if (!fTC.fTBFEnabledTime)
        return false;
    // The delay counts from leaving Disabled, not from entering Asleep, and no timer runs: the
    // check is made on a location or an activity. With an override of 5 and an enable at 100 s,
    // the first event at 105 s or later wakes the controller.
    const double delay = fTC.fWakeupDelayOverride.value_or(kWakeupDelay);
    return now() - *fTC.fTBFEnabledTime >= delay;
}

// Gate in front of the rate commands. A refusal is no failure: the states ignore it and try again
// on a later location.
bool QJGnssTBFController::TBFState::ShouldSendTBFCommand(double desiredTBF) {
    if (!(desiredTBF > 0) || !std::isfinite(desiredTBF)) {
        SATD_LOG("TBF: should not send command with desiredTBF of %.3lf", desiredTBF);
        return false;
    }
    // No time is stored until a command has gone out since enabling, so the first one need not
    // wait.
    if (fTC.fLastCommandTime && now() - *fTC.fLastCommandTime < kCoolingDown) {
        SATD_LOG("TBF: should not send command while cooling down");
        return false;
    }
    double mean = 0, sigma = 0;
    if (!fTC.GetTBFStatistics(mean, sigma)) {
        SATD_LOG("TBF: should not send command while unable to compute statistics");
        return false;
    }
    // Sends only when the measured mean lies outside the 95% band around the wanted interval. Mean
    // 1.0 and sigma 0.05 against 3.0 give 2.0 > 0.098, so the command goes out; mean 3.0 gives 0
    // and is refused, even with a sigma of 0.
    if (std::fabs(mean - desiredTBF) <= kTwoSidedNormal95 * sigma) {
        SATD_LOG("TBF: should not send command due to statistics mean,%.3lf,sigma,%.3lf", mean, sigma);
        return false;
    }
    return true;
}

bool QJGnssTBFController::TBFState::HandleLocationNotification(const QJDaemonLocation&,
                                                               const QJDaemonLocationPrivate&) {
    SATD_LOG("#Warning TBF: encountered unexpected location notification while in %s", GetName().c_str());
    // True although the event is unexpected: false would make the controller move to Asleep, and
    // from Disabled that would amount to switching the feature on.
    return true;
}

bool QJGnssTBFController::TBFState::HandleMotionStateNotification(const QJMotionActivity&) {
    SATD_LOG("#Warning TBF: encountered unexpected motion state notification while in %s", GetName().c_str());
    return true;
}

bool QJGnssTBFController::TBFState::HandleStatusNotification(const QJDaemonStatus_Type::Notification&,
                                                             const QJDaemonStatus_Type::NotificationData&) {
    return true;
}

// ---- the four states ----

class QJGnssTBFController::TBFDisabledState final : public TBFState {
public:
    using TBFState::TBFState;
    // EnableTBF and DisableTBF compare this string to know the state, so it must change together
    // with them.
    std::string GetName() const override { return "TBFDisabledState"; }
    // Drops what was learned while enabled. With old stamps left in the history, the first
    // interval after a new enable would span the whole pause.
    bool HandleStateEntry() override {
        fTC.DeregisterForNotifications();
        fTC.ResetNavMode();
        fTC.fFixHistory.clear();
        fTC.fTBFEnabledTime.reset();
        fTC.fLastCommandTime.reset();
        return true;
    }
    bool HandleStateExit() override {
        // Starts the wake-up delay. A pass from Disabled to Disabled, as the destructor can make,
        // sets it too, but the entry clears it again.
        fTC.fTBFEnabledTime = now();
        return true;
    }
};

class QJGnssTBFController::TBFAsleepState final : public TBFState {
public:
    using TBFState::TBFState;
    std::string GetName() const override { return "TBFAsleepState"; }
    // Restarts the navigation-mode estimate but keeps the fix history, the enable time and the
    // last command time. Once the wake-up delay has passed, a later return to Asleep therefore
    // lasts only until the next location or activity that is handled without failure.
    bool HandleStateEntry() override {
        fTC.ResetNavMode();
        fTC.RegisterForNotifications();
        return true;
    }
    bool HandleLocationNotification(const QJDaemonLocation& location,
                                    const QJDaemonLocationPrivate& locationPrivate) override {
        // The location is taken in before the wake check, so history and probability build up
        // during the delay and Awake starts with them.
        if (!fTC.TakeLocation(location, locationPrivate))
            return false;
        if (ShouldBeAwake())
            fTC.ChangeState(fTC.fAwake.get());
        return true;
    }
    bool HandleMotionStateNotification(const QJMotionActivity& activity) override {
        if (!fTC.UpdateNavModeFromMotion(activity))
            return false;
        if (ShouldBeAwake())
            fTC.ChangeState(fTC.fAwake.get());
        return true;
    }
};

class QJGnssTBFController::TBFAwakeState final : public TBFState {
public:
    using TBFState::TBFState;
    std::string GetName() const override { return "TBFAwakeState"; }
    // Entering Active takes 0.95, while staying there takes more than 0.4. Between the two the
    // present state holds, so a probability of 0.6 changes nothing and the rate does not flip to
    // and fro.
    bool ShouldBeActive() const override { return fTC.probability() >= 0.95; }
    bool SendTBFCommand() override {
        if (!ShouldSendTBFCommand(kNormalTBF))
            return false;
        SATD_LOG("TBF: Command,Disable");
        fTC.Command(false, kNormalTBF);
        return true;
    }
    bool HandleStateEntry() override {
        fTC.RegisterForNotifications();
        // The result is ignored, because a refusal for a short history or for cooling down must
        // not count as a failed entry.
        SendTBFCommand();
        return true;
    }
    bool HandleLocationNotification(const QJDaemonLocation& location,
                                    const QJDaemonLocationPrivate& locationPrivate) override {
        if (!fTC.TakeLocation(location, locationPrivate))
            return false;
        if (ShouldBeActive())
            fTC.ChangeState(fTC.fActive.get());
        else
            SendTBFCommand();
        return true;
    }
    bool HandleMotionStateNotification(const QJMotionActivity& activity) override {
        if (!fTC.UpdateNavModeFromMotion(activity))
            return false;
        // No command is tried on this path: an activity adds no fix, so the interval statistics
        // are the same as after the last location.
        if (ShouldBeActive())
            fTC.ChangeState(fTC.fActive.get());
        return true;
    }
    bool HandleStatusNotification(const QJDaemonStatus_Type::Notification& notification,
                                  const QJDaemonStatus_Type::NotificationData&) override {
        return fTC.sleepTakesToAsleep(notification);
    }
};

class QJGnssTBFController::TBFActiveState final : public TBFState {
public:
    using TBFState::TBFState;
    std::string GetName() const override { return "TBFActiveState"; }
    bool ShouldBeActive() const override { return fTC.probability() > 0.4; }
    bool SendTBFCommand() override {
        if (!ShouldSendTBFCommand(kSlowTBF))
            return false;
        SATD_LOG("TBF: Command,Enable,TBF,%.3lf", kSlowTBF);
        fTC.Command(true, kSlowTBF);
        return true;
    }
    bool HandleStateEntry() override {
        fTC.RegisterForNotifications();
        // This may be refused, so being Active does not mean that the slow rate has been asked
        // for; later locations repeat the try.
        SendTBFCommand();
        return true;
    }
    bool HandleStateExit() override {
        // Always back to one fix a second, cooling down or not.
        SATD_LOG("TBF: Command,Disable");
        // Goes past ShouldSendTBFCommand, so even a short history does not hold it back. Command
        // also stamps the time, so the cooling-down check then meets the entry of Awake and keeps
        // it from repeating the request.
        fTC.Command(false, kNormalTBF);
        return true;
    }
    bool HandleLocationNotification(const QJDaemonLocation& location,
                                    const QJDaemonLocationPrivate& locationPrivate) override {
        if (!fTC.TakeLocation(location, locationPrivate))
            return false;
        if (ShouldBeActive())
            SendTBFCommand();
        else
            fTC.ChangeState(fTC.fAwake.get());
        return true;
    }
    bool HandleMotionStateNotification(const QJMotionActivity& activity) override {
        if (!fTC.UpdateNavModeFromMotion(activity))
            return false;
        if (!ShouldBeActive())
            fTC.ChangeState(fTC.fAwake.get());
        return true;
    }
    bool HandleStatusNotification(const QJDaemonStatus_Type::Notification& notification,
                                  const QJDaemonStatus_Type::NotificationData&) override {
        return fTC.sleepTakesToAsleep(notification);
    }
};

// ---- the controller ----

namespace {
// The context is the raw controller pointer given when the client was created, so the controller
// must outlive its clients. The entry object is a named local so that it lasts until the handler
// returns.
void locationTrampoline(int client, const QJLocationProvider_Type::Notification& notification,
                        const QJLocationProvider_Type::NotificationData& data, void* context) {
    auto* tc = static_cast<QJGnssTBFController*>(context);
    const QJNotificationEntry entry("QJGnssTBFController::HandleLocationNotification",
                                    *tc->universe()->silo(), tc);
    tc->HandleLocationNotification(client, notification, data);
}
void motionTrampoline(int client, const QJMotionState_Type::Notification& notification,
                      const QJMotionState_Type::NotificationData& data, void* context) {
    auto* tc = static_cast<QJGnssTBFController*>(context);
    const QJNotificationEntry entry("QJGnssTBFController::HandleMotionStateNotification",
                                    *tc->universe()->silo(), tc);
    tc->HandleMotionStateNotification(client, notification, data);
}
void statusTrampoline(int client, const QJDaemonStatus_Type::Notification& notification,
                      const QJDaemonStatus_Type::NotificationData& data, void* context) {
    auto* tc = static_cast<QJGnssTBFController*>(context);
    const QJNotificationEntry entry("QJGnssTBFController::HandleStatusNotification", *tc->universe()->silo(),
                                    tc);
    tc->HandleStatusNotification(client, notification, data);
}
} // namespace

// Returns null unless one of the two settings is exactly 1 and the hardware supports that same
// kind. GpsEnableTBF on hardware without support falls through to the testing pair.
std::unique_ptr<QJGnssTBFController>
QJGnssTBFController::CreateTBFController(std::shared_ptr<QJIntersiloUniverse> universe,
                                         SendTBFCommand sendTBFCommandToHardware) {
    auto settings = QJDaemonSettings::instance();
    int value = 0;
    const bool enabled = settings->getExact("GpsEnableTBF", value) && value == 1;
    value = 0;
    const bool forTesting = settings->getExact("GpsEnableTBFForTesting", value) && value == 1;
    SATD_LOG("TBF: GpsEnableTBF,%d", enabled);
    SATD_LOG("TBF: GpsEnableTBFForTesting,%d", forTesting);
    if (enabled && QJPlatformInfo::supportsGnssTBF()) {
        SATD_LOG("TBF: feature enabled");
    } else if (forTesting && QJPlatformInfo::supportsGnssTBFForTesting()) {
        SATD_LOG("TBF: feature enabled for testing");
    } else {
        SATD_LOG("TBF: feature disabled");
        return nullptr;
    }
    return std::make_unique<QJGnssTBFController>(std::move(universe), std::move(sendTBFCommandToHardware));
}

QJGnssTBFController::QJGnssTBFController(std::shared_ptr<QJIntersiloUniverse> universe,
                                         SendTBFCommand sendTBFCommandToHardware)
    : fUniverse(std::move(universe)) {
    SATD_LOG("TBF: constructing QJGnssTBFController");
    PV_ASSERT_MSG(fUniverse, "TBF: encountered null universe");
    // Checked ahead of the move further down, which hands the callback over to the member.
    PV_ASSERT_MSG(sendTBFCommandToHardware, "TBF: encountered null assistance hardware tunnel");
    // A universe without services (tests) has no clients; the handlers are then called directly.
    if (!fUniverse->isIsolated()) {
        fLocationClient = QJLocationProvider_Type::Client::create("QJLocationController", fUniverse,
                                                                  &locationTrampoline, this);
        fMotionClient = QJMotionState_Type::Client::create(&motionTrampoline, this, fUniverse);
        fStatusClient = QJDaemonStatus_Type::Client::create(&statusTrampoline, this, fUniverse);
    }
    // Read once here, so a later change of the setting reaches only a controller made after it.
    float override = 0;
    if (QJDaemonSettings::instance()->getExact("TBFWakeupDelayOverride", override)) {
        fWakeupDelayOverride = double(override);
        SATD_LOG("TBF: TBFWakeupDelayOverride,%.3lf", double(override));
    }
    // The states live as long as the controller and are switched by pointer, so a state may call
    // ChangeState from its own handler and still return normally.
    fDisabled = std::make_unique<TBFDisabledState>(*this);
    fAsleep = std::make_unique<TBFAsleepState>(*this);
    fAwake = std::make_unique<TBFAwakeState>(*this);
    fActive = std::make_unique<TBFActiveState>(*this);
    ResetNavMode();
    fSendTBFCommand = std::move(sendTBFCommandToHardware);
    // The state pointer is still null here, so no exit runs, only the entry of Disabled.
    ChangeState(fDisabled.get());
    PV_ASSERT_MSG(fTCState, "TBF: encountered null state");
}

QJGnssTBFController::~QJGnssTBFController() {
    // Must come first: leaving Active sends a command, which needs the callback, and entering
    // Disabled deregisters through the clients. Both are released below.
    ChangeState(fDisabled.get());
    SATD_LOG("TBF: destructing QJGnssTBFController");
    fSendTBFCommand = nullptr;
    fFixHistory.clear();
    fEstimator.reset();
    fStatusClient.reset();
    fMotionClient.reset();
    fLocationClient.reset();
}

void QJGnssTBFController::EnableTBF() {
    // A second enable must not throw Awake or Active back to Asleep.
    if (fTCState->GetName() != "TBFDisabledState")
        return;
    SATD_LOG("TBF: received external feature enable command");
    ChangeState(fAsleep.get());
}

void QJGnssTBFController::DisableTBF() {
    if (fTCState->GetName() == "TBFDisabledState")
        return;
    SATD_LOG("TBF: received external feature disable command");
    ChangeState(fDisabled.get());
}

void QJGnssTBFController::HandleLocationNotification(int, const QJLocationProvider_Type::Notification&,
                                                     const QJLocationProvider_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    // False means that the navigation mode could not be updated. Asleep then begins a new
    // estimate, and from Active the change first sends the return to one fix a second.
    if (!fTCState->HandleLocationNotification(data.location, data.locationPrivate)) {
        SATD_LOG("#Warning TBF: failed to handle location notification");
        ChangeState(fAsleep.get());
    }
}

void QJGnssTBFController::HandleMotionStateNotification(int, const QJMotionState_Type::Notification&,
                                                        const QJMotionState_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    if (!fTCState->HandleMotionStateNotification(data)) {
        SATD_LOG("#Warning TBF: failed to handle motion state notification");
        ChangeState(fAsleep.get());
    }
}

void QJGnssTBFController::HandleStatusNotification(int, const QJDaemonStatus_Type::Notification& notification,
                                                   const QJDaemonStatus_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    if (!fTCState->HandleStatusNotification(notification, data)) {
        SATD_LOG("#Warning TBF: failed to handle status notification");
        ChangeState(fAsleep.get());
    }
}

// Used by Awake and Active; from Active, the exit sends the normal-rate command as part of the
// change. Other notifications also give true, as false would be taken for a failure.
bool QJGnssTBFController::sleepTakesToAsleep(const QJDaemonStatus_Type::Notification& notification) {
    if (notification == QJDaemonStatus_Type::kNotificationSleep) {
        SATD_LOG("TBF: application processor going to sleep");
        ChangeState(fAsleep.get());
    }
    return true;
}

// Also works when newState is the current state: a failure in Asleep leaves and enters it again,
// which renews the estimate.
void QJGnssTBFController::ChangeState(TBFState* newState) {
    PV_ASSERT_MSG(newState, "TBF: encountered null state");
    if (fTCState && !fTCState->HandleStateExit()) {
        SATD_LOG("#Warning TBF: could not handle exiting %s", fTCState->GetName().c_str());
        Reset();
        return;
    }
    SATD_LOG("TBF: entering %s", newState->GetName().c_str());
    // Set between exit and entry, so that whatever the entry calls sees the new state.
    fTCState = newState;
    if (!fTCState->HandleStateEntry()) {
        SATD_LOG("#Warning TBFs: could not handle entering %s", newState->GetName().c_str());
        Reset();
    }
}

// Fallback for a failed exit or entry. It sets the state directly, because going through
// ChangeState could fail again and call back here.
void QJGnssTBFController::Reset() {
    SATD_LOG("TBF: resetting QJGnssTBFController");
    fTCState = fDisabled.get();
    SATD_LOG("TBF: entering %s", "TBFDisabledState");
    ResetNavMode();
    fFixHistory.clear();
    fTBFEnabledTime.reset();
    fLastCommandTime.reset();
}

// With no last update time, the next UpdateNavMode skips the prediction and starts from the
// record's default values.
void QJGnssTBFController::ResetNavMode() {
    fEstimator = std::make_unique<QJNavModeEstimator>();
    fLastNavModeUpdateTime.reset();
    fNavModeRecord = DiscreteEventDetector::Record{};
}

void QJGnssTBFController::RegisterForNotifications() {
    // Asleep, Awake and Active each call this on entry; after the first call the flag makes the
    // others do nothing until Disabled deregisters.
    if (fRegistered)
        return;
    SATD_LOG("TBF: registering for notifications");
    if (fLocationClient)
        fLocationClient->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
    else
        SATD_LOG("TBF: location notifications unavailable");
    if (fMotionClient)
        fMotionClient->registerForNotification(QJMotionState_Type::kNotificationContext);
    else
        SATD_LOG("TBF: motion state notifications unavailable");
    if (fStatusClient)
        fStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationSleep);
    else
        SATD_LOG("TBF: status notifications unavailable");
    // Set even when the clients are null, as in an isolated universe, where events come from
    // direct calls.
    fRegistered = true;
}

void QJGnssTBFController::DeregisterForNotifications() {
    if (!fRegistered)
        return;
    SATD_LOG("TBF: deregistering for notifications");
    if (fLocationClient)
        fLocationClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
    if (fMotionClient)
        fMotionClient->unregisterForNotification(QJMotionState_Type::kNotificationContext);
    if (fStatusClient)
        fStatusClient->unregisterForNotification(QJDaemonStatus_Type::kNotificationSleep);
    fRegistered = false;
}

// Keeps the stamps of GPS and coarse GPS fixes alone, since other locations in between would
// shorten the measured intervals. False says that the location was not added, not that handling it
// failed.
bool QJGnssTBFController::UpdateFixHistory(const QJDaemonLocation& location) {
    const double timestamp = location.timestamp;
    const int32_t type = location.type;
    // A NaN is refused as well, because it fails the comparison with 0.
    if (timestamp == -1 || !(timestamp > 0) || !std::isfinite(timestamp))
        return false;
    if (type != kQJLocationTypeGPS && type != kQJLocationTypeGPSCoarse)
        return false;
    fFixHistory.push_back(timestamp);
    if (fFixHistory.size() > kHistoryLength)
        fFixHistory.pop_front();
    return true;
}

// Works on the intervals between neighbouring stamps: 10, 11 and 13 s give 1 and 2. The outputs
// count only when this returns true, since they may be written before the last check fails.
bool QJGnssTBFController::GetTBFStatistics(double& mean, double& sigma) const {
    if (fFixHistory.size() < kHistoryLength) {
        SATD_LOG("TBF: can't compute statistics due to history length,%lu",
                 (unsigned long)fFixHistory.size());
        return false;
    }
    RunningStatistics statistics;
    for (size_t i = 1; i < fFixHistory.size(); ++i) {
        const double tbf = fFixHistory[i] - fFixHistory[i - 1];
        // One interval that runs backwards or is too long blocks the whole result until its stamps
        // leave the history; an interval of 0 is accepted.
        if (tbf < 0 || tbf > kMaximumInterval) {
            SATD_LOG("TBF: can't compute statistics due to tbf,%.3lf", tbf);
            return false;
        }
        if (statistics.AddSample(tbf, 1.0) != 0) {
            SATD_LOG("TBF: can't compute statistics because tbfStatistics.AddSample failed");
            return false;
        }
    }
    if (!statistics.IsInitialized()) {
        SATD_LOG("TBF: can't compute statistics because tbfStatistics.IsInitialized() == false");
        return false;
    }
    mean = statistics.Mean();
    sigma = std::sqrt(statistics.Variance());
    // The square root of a negative variance is NaN, which is caught here.
    if (!std::isfinite(sigma)) {
        SATD_LOG("TBF: can't compute statistics due to tbfSigma,%.3lf", sigma);
        return false;
    }
    return true;
}

bool QJGnssTBFController::UpdateNavModeFromLocation(const QJDaemonLocation& location,
                                                    const QJDaemonLocationPrivate& locationPrivate) {
    // Time on the Mach clock, from which UpdateNavMode takes the elapsed time; the location's own
    // stamp only travels along in the estimate.
    const double t = now();
    fEstimator->updateLocation(location, locationPrivate);
    return UpdateNavMode(t, {location.timestamp, fEstimator->classification(), false});
}

bool QJGnssTBFController::UpdateNavModeFromMotion(const QJMotionActivity& activity) {
    const double t = now();
    fEstimator->updateMotion(activity);
    return UpdateNavMode(t, {activity.timestamp, fEstimator->classification(), false});
}

// One step of a two-state probability filter: the old value is first loosened for the time passed,
// then weighed against the new classification. A false result takes the controller to Asleep
// through the handlers.
bool QJGnssTBFController::UpdateNavMode(PVTimeInterval t, const QJNavModeClassificationEstimate& estimate) {
    if (fLastNavModeUpdateTime) {
        const double dt = std::fabs(t - *fLastNavModeUpdateTime);
        const double b = 1.0 - 0.8;
        // The chance that the mode has not changed in dt seconds, with b = 0.2. It is 1 at dt 0
        // and 0.6 at 2000 s, where change is 0.4, and nears 0.5 for long gaps, when the old value
        // says nothing any more.
        const double stay = 0.5 * (1 + std::pow(b, dt / 2000));
        const double change = 1 - stay;
        if (!std::isfinite(stay) || !std::isfinite(change) || stay < 0 || stay > 1 || change < 0 ||
            change > 1) {
            PVLOG_FAULT(satd::log(),
                        "TBF: calculated invalid transition probabilities %{public}.3lf and %{public}.3lf",
                        stay, change);
            return false;
        }
        if (!fNavModeRecord.updated)
            fNavModeRecord.x = fNavModeRecord.xbar;
        if (!DiscreteEventDetector::Predict(fNavModeRecord, fNavModeRecord.x, stay, change)) {
            PVLOG_FAULT(satd::log(), "TBF: failed to predict navigation mode HMM");
            return false;
        }
    }
    fLastNavModeUpdateTime = t;
    // Equal likelihoods leave the probability as it is, for classifications that speak for neither
    // side.
    double pzgx = 0.5, pzgnx = 0.5;
    if (estimate.classification == kQJNavModeRecentlyPedestrian) {
        // Twice as likely on foot as not. By Bayes' rule, with short gaps, 0.5 becomes 0.667, 0.8,
        // 0.889, 0.941 and 0.970, so the fifth such estimate passes the 0.95 for Active.
        pzgx = 0.8;
        pzgnx = 0.4;
    } else if (estimate.classification == kQJNavModeRecentlyVehicular) {
        // A third as likely on foot as not: 0.95 falls to 0.864, 0.679, 0.413 and 0.190, so the
        // fourth such estimate ends Active.
        pzgx = 1 - 0.8;
        pzgnx = 0.6;
    }
    if (fNavModeRecord.updated)
        fNavModeRecord.xbar = fNavModeRecord.x;
    if (!DiscreteEventDetector::Update(fNavModeRecord, pzgx, pzgnx)) {
        PVLOG_FAULT(satd::log(),
                    "TBF: failed to update navigation mode HMM with inputs %{public}.3lf and %{public}.3lf",
                    pzgx, pzgnx);
        return false;
    }
    return true;
}

// Makes no check of its own, and stamps the time even when no callback is set, so the cooling-down
// period starts either way.
void QJGnssTBFController::Command(bool enable, double tbf) {
    QJGnssTBFCommand command;
    command.enable = enable;
    command.tbf = tbf;
    if (fSendTBFCommand)
        fSendTBFCommand(command);
    fLastCommandTime = now();
}

bool QJGnssTBFController::TakeLocation(const QJDaemonLocation& location,
                                       const QJDaemonLocationPrivate& locationPrivate) {
    // The result is ignored because a location that is not a GPS fix still tells about the
    // navigation mode. The fix is stored before the state decides, so the statistics for a command
    // include it.
    UpdateFixHistory(location);
    return UpdateNavModeFromLocation(location, locationPrivate);
}
