/*
 * Decides when a walking speed derived from step counts agrees well enough with GNSS speed to be
 * sent to the GNSS hardware, either as a speed with an uncertainty or as a pair of speed bounds.
 * Locations and motion activities feed a nav mode estimator whose verdict, together with two
 * flags, moves the controller between Asleep and Awake. Step entries fill a history that is tested
 * against recent fixes and moves it between Awake and Active, and only Active sends. The states
 * share the histories kept in the controller, and entering Asleep or Disabled empties them.
 * Construction ends in Disabled, so nothing is registered or collected until
 * EnablePedometerAssistance is called.
 */
#include "Daemon/Motion/PedometerAssistance/QJGNSSPedometerAssistanceController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Positioning/Indoor/QJNavModeEstimator.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>

namespace {
PVLogRef gnssLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

#define PA_WARN(...) QJ_COMMON_LOG(gnssLog(), kPVLogTypeDefault, 2, __VA_ARGS__)
#define PA_DEBUG(...) QJ_COMMON_LOG(gnssLog(), kPVLogTypeDebug, 2, __VA_ARGS__)
#define PA_FAULT(...) QJ_COMMON_LOG(gnssLog(), kPVLogTypeFault, 0, __VA_ARGS__)

// Limit for a squared residual divided by its own variance, so a single sample is refused once it
// lies about 2.57 standard deviations from the weighted mean.
constexpr double kOutlierInnovation = 6.59854421333195;
// Four degrees of freedom fit exactly five entries, since the fitted mean uses up one. A pedometer
// history of another length would need another limit.
constexpr double kPedometerGoodnessOfFit = 9.48772903678115; // chi-square 0.95, 4 degrees of freedom
constexpr double kEquivalence = 2.5758293035489;             // two-sided 0.99 normal quantile
constexpr double kSpeedAgreement = 0.674489750196082;        // 0.75 normal quantile
// Floor for the speed accuracy a fix reports. Weights are 1 / sigma squared, so a fix claiming
// 0.05 would weigh 400 and drown the others; with the floor no fix weighs more than 16.
constexpr double kMinGnssSpeedSigma = 0.25;
// The 0.95 quantiles of the chi-square distribution by degrees of freedom (0 for none).
constexpr double kChiSquare95[12] = {0,
                                     3.84145882069412,
                                     5.99146454710798,
                                     7.81472790325118,
                                     9.48772903678115,
                                     11.07049769351635,
                                     12.59158724374398,
                                     14.06714044934017,
                                     15.50731305586545,
                                     16.91897760462045,
                                     18.30703805327515,
                                     19.67513757268249};

// NaN fails the first comparison and infinity the second, so both are refused along with zero and
// negative values.
bool positiveFinite(double v) {
    return v > 0 && std::isfinite(v);
}
// Guards the divisions 1 / bound in GetPedometerStatistics: zero, NaN and infinity count as no
// bound given.
bool usableBound(double v) {
    return v != 0 && std::isfinite(v);
}
} // namespace

// ---- States ----

class QJGNSSPedometerAssistanceController::PedometerAssistanceState {
public:
    explicit PedometerAssistanceState(QJGNSSPedometerAssistanceController* encloser)
        : fPACEncloser(encloser) {}
    // Only Active overrides this, so in the other states a request to send does nothing and
    // reports false.
    virtual bool SendPedometerAssistanceCommand() { return false; }
    virtual ~PedometerAssistanceState() = default;
    // The default handlers return true even though they only warn. False would make the
    // controller's entry point change to Asleep, and a stray notification would then bring the
    // controller out of Disabled.
    virtual bool HandleLocationNotification(const QJDaemonLocation&, const QJDaemonLocationPrivate&) {
        PA_WARN("#Warning Pedometer Assistance: encountered unexpected location notification while in %s",
                GetStateName());
        return true;
    }
    virtual bool HandleMotionStateNotification(const QJMotionActivity&) {
        PA_WARN("#Warning Pedometer Assistance: encountered unexpected motion state notification while in %s",
                GetStateName());
        return true;
    }
    virtual bool HandleStatusNotification(int32_t) { return true; }
    virtual bool HandleStepCountNotification(const QJStepCountEntry&) {
        PA_WARN("#Warning Pedometer Assistance: encountered unexpected step count notification while in %s",
                GetStateName());
        return true;
    }
    virtual const char* GetStateName() const = 0;
    virtual bool HandleStateEntry() { return true; }
    virtual bool HandleStateExit() { return true; }

protected:
    // Plain back pointer. The controller owns its state objects through unique_ptr, so it outlives
    // them.
    QJGNSSPedometerAssistanceController* fPACEncloser;
};

// Resting state: its entry and exit are the two places that end and start the registrations, so
// each way in or out through ChangeState keeps them in step with the state.
class QJGNSSPedometerAssistanceController::PedometerAssistanceDisabledState
    : public PedometerAssistanceState {
public:
    using PedometerAssistanceState::PedometerAssistanceState;
    // EnablePedometerAssistance and DisablePedometerAssistance compare against this exact text, so
    // it cannot be changed here alone.
    const char* GetStateName() const override { return "PedometerAssistanceDisabledState"; }
    bool HandleStateEntry() override {
        // Deregistering comes first so that the sources are detached before the estimator, flags
        // and histories they feed are cleared.
        fPACEncloser->DeregisterForNotifications();
        fPACEncloser->ResetEstimator();
        fPACEncloser->fNonPedestrianFitnessSession = false;
        fPACEncloser->fNonPedestrianUserMotion = false;
        fPACEncloser->ClearHistories(true);
        return true;
    }
    bool HandleStateExit() override {
        fPACEncloser->RegisterForNotifications();
        return true;
    }
};

// Waits for the gate to open while already collecting fixes and step entries. Awake has no entry
// action of its own, so what was collected here is still there after the change and can count
// towards activation.
class QJGNSSPedometerAssistanceController::PedometerAssistanceAsleepState : public PedometerAssistanceState {
public:
    using PedometerAssistanceState::PedometerAssistanceState;
    const char* GetStateName() const override { return "PedometerAssistanceAsleepState"; }
    bool HandleStateEntry() override {
        fPACEncloser->ClearHistories(true);
        return true;
    }
    bool HandleLocationNotification(const QJDaemonLocation& l, const QJDaemonLocationPrivate& p) override {
        if (fPACEncloser->GateAfterLocation(l, p))
            fPACEncloser->ChangeState(fPACEncloser->fAwakeState.get());
        return true;
    }
    bool HandleMotionStateNotification(const QJMotionActivity& a) override {
        if (fPACEncloser->GateAfterMotion(a))
            fPACEncloser->ChangeState(fPACEncloser->fAwakeState.get());
        return true;
    }
    // Stores the entry without asking ShouldBeActive: the way to Active leads through Awake,
    // whatever the step data says. A refused entry returns false, which makes the controller enter
    // Asleep again and empty the histories.
    bool HandleStepCountNotification(const QJStepCountEntry& e) override {
        return fPACEncloser->UpdatePedometerHistory(e);
    }
};

// Awake and Active share the gate and the sleep rule.
class QJGNSSPedometerAssistanceController::PedometerAssistanceAwakeState : public PedometerAssistanceState {
public:
    using PedometerAssistanceState::PedometerAssistanceState;
    const char* GetStateName() const override { return "PedometerAssistanceAwakeState"; }
    bool HandleLocationNotification(const QJDaemonLocation& l, const QJDaemonLocationPrivate& p) override {
        if (!fPACEncloser->GateAfterLocation(l, p))
            fPACEncloser->ChangeState(fPACEncloser->fAsleepState.get());
        return true;
    }
    bool HandleMotionStateNotification(const QJMotionActivity& a) override {
        if (!fPACEncloser->GateAfterMotion(a))
            fPACEncloser->ChangeState(fPACEncloser->fAsleepState.get());
        return true;
    }
    // Other status values are accepted and ignored. Going to Asleep drops the histories, so after
    // the processor wakes the tests start again from fresh data.
    bool HandleStatusNotification(int32_t n) override {
        if (n == QJGNSSPedometerAssistanceController::kStatusSleep) {
            PA_DEBUG("Pedometer Assistance: application processor going to sleep");
            fPACEncloser->ChangeState(fPACEncloser->fAsleepState.get());
        }
        return true;
    }
    bool HandleStepCountNotification(const QJStepCountEntry& e) override {
        // The state is not changed here on a refused entry. Returning false leaves that to the
        // controller's HandleStepCountNotification, which moves to Asleep.
        if (!fPACEncloser->UpdatePedometerHistory(e))
            return false;
        if (fPACEncloser->ShouldBeActive())
            fPACEncloser->ChangeState(fPACEncloser->fActiveState.get());
        return true;
    }
};

// Inherits the gate and sleep handling from Awake, so a shut gate leads straight to Asleep.
// Location updates do not trigger a command; sending happens on entry and after a step entry that
// still passes ShouldBeActive.
class QJGNSSPedometerAssistanceController::PedometerAssistanceActiveState
    : public PedometerAssistanceAwakeState {
public:
    using PedometerAssistanceAwakeState::PedometerAssistanceAwakeState;
    const char* GetStateName() const override { return "PedometerAssistanceActiveState"; }
    bool SendPedometerAssistanceCommand() override { return fPACEncloser->SendCommand(); }
    bool HandleStateEntry() override {
        // Sends at once, because the entry that caused the change was already stored while Awake
        // and would otherwise go unused until the next one arrives. The result is ignored: a
        // command held back by SendCommand is no reason to leave the state.
        SendPedometerAssistanceCommand();
        return true;
    }
    bool HandleStepCountNotification(const QJStepCountEntry& e) override {
        if (!fPACEncloser->UpdatePedometerHistory(e))
            return false;
        // Failing the tests leads back to Awake, which keeps the histories, so a single later
        // entry that passes is enough to become Active again.
        if (fPACEncloser->ShouldBeActive())
            SendPedometerAssistanceCommand();
        else
            fPACEncloser->ChangeState(fPACEncloser->fAwakeState.get());
        return true;
    }
};

// ---- Construction ----

std::unique_ptr<QJGNSSPedometerAssistanceController>
QJGNSSPedometerAssistanceController::CreatePedometerAssistanceController(
    const std::shared_ptr<QJIntersiloUniverse>& universe, SendPedometerAssistanceCommand speed,
    SendPedometerConstraintAssistanceCommand constraint, LinkFactory links) {
    // The feature is on unless the setting exists with a value other than 1, and the platform must
    // support it as well. Callers have to expect a null pointer when either condition fails.
    bool enabled = true;
    int value = 0;
    if (auto settings = QJDaemonSettings::instance();
        settings && settings->get("GpsEnablePedometerAssistance", value)) {
        enabled = value == 1;
        PA_DEBUG("Pedometer Assistance: GpsEnablePedometerAssistance,%d", value);
    }
    if (enabled && QJPlatformInfo::supportsGnssPedometerAssistance()) {
        PA_DEBUG("Pedometer Assistance: feature enabled");
        return std::make_unique<QJGNSSPedometerAssistanceController>(universe, std::move(speed),
                                                                     std::move(constraint), std::move(links));
    }
    PA_DEBUG("Pedometer Assistance: feature disabled");
    return nullptr;
}

QJGNSSPedometerAssistanceController::QJGNSSPedometerAssistanceController(
    std::shared_ptr<QJIntersiloUniverse> universe, SendPedometerAssistanceCommand speed,
    SendPedometerConstraintAssistanceCommand constraint, LinkFactory links)
    : fUniverse(std::move(universe)) {
    PV_ASSERT_MSG(fUniverse != nullptr,
                  "fUniverse != nullptr && \"Pedometer Assistance: encountered nil universe\"");
    PV_ASSERT_MSG(speed != nullptr, "sendAssistanceCommandToHardware != nullptr && \"Pedometer Assistance: "
                                    "encountered null assistance hardware tunnel\"");
    PV_ASSERT_MSG(constraint != nullptr,
                  "sendConstraintAssistanceCommandToHardware != nullptr && \"Pedometer "
                  "Assistance: encountered null assistance hardware tunnel\"");
    PA_DEBUG("Pedometer Assistance: constructing GNSSPedometerAssistanceController");
    if (auto settings = QJDaemonSettings::instance()) {
        // Each switch keeps its default when its setting is absent. When the setting is present,
        // only the value 1 turns the commands on.
        int value = 0;
        if (settings->getExact("GpsEnablePedometerAssistanceCommands", value)) {
            fPedometerAssistanceCommandsEnabled = value == 1;
            PA_DEBUG("Pedometer Assistance: GpsEnablePedometerAssistanceCommands,%d", value);
        }
        if (settings->getExact("GpsEnablePedometerConstraintAssistanceCommands", value)) {
            fPedometerConstraintAssistanceCommandsEnabled = value == 1;
            PA_DEBUG("Pedometer Assistance: GpsEnablePedometerConstraintAssistanceCommands,%d", value);
        }
    }
    if (fPedometerAssistanceCommandsEnabled)
        PA_DEBUG("Pedometer Assistance: pedometer assistance commands enabled");
    else
        PA_DEBUG("Pedometer Assistance: pedometer assistance commands disabled");
    if (fPedometerConstraintAssistanceCommandsEnabled)
        PA_DEBUG("Pedometer Assistance: pedometer constraint assistance commands enabled");
    else
        PA_DEBUG("Pedometer Assistance: pedometer constraint assistance commands disabled");
    // The state objects are made once and reused for the controller's whole life. A handler can
    // therefore call ChangeState and go on running, because leaving a state does not destroy it.
    fDisabledState = std::make_unique<PedometerAssistanceDisabledState>(this);
    fAsleepState = std::make_unique<PedometerAssistanceAsleepState>(this);
    fAwakeState = std::make_unique<PedometerAssistanceAwakeState>(this);
    fActiveState = std::make_unique<PedometerAssistanceActiveState>(this);
    // The factory runs before a state has been set, and the notification handlers use the state
    // without checking it. Links must therefore not deliver anything until they are registered,
    // which happens on leaving Disabled.
    if (links)
        fLinks = links(*this, fUniverse);
    fPACNavModeEstimator = std::make_unique<QJNavModeEstimator>();
    PV_ASSERT_MSG(
        fPACNavModeEstimator != nullptr,
        "fPACNavModeEstimator != nullptr && \"Pedometer Assistance: encountered null nav mode estimator\"");
    ClearHistories(true);
    fSendAssistanceCommandToHardware = std::move(speed);
    fSendConstraintAssistanceCommandToHardware = std::move(constraint);
    // Has to come after the estimator is created, because entering Disabled resets it.
    ChangeState(fDisabledState.get());
    PV_ASSERT_MSG(fPACState != nullptr,
                  "fPACState != nullptr && \"Pedometer Assistance: encountered null state\"");
}

QJGNSSPedometerAssistanceController::~QJGNSSPedometerAssistanceController() {
    // Entering Disabled deregisters while the links, the states and the histories still exist, so
    // no source keeps a registration into members that are being destroyed.
    ChangeState(fDisabledState.get());
    PA_DEBUG("Pedometer Assistance: destructing GNSSPedometerAssistanceController");
}

std::string QJGNSSPedometerAssistanceController::stateName() const {
    return fPACState ? fPACState->GetStateName() : "";
}

// ---- Transitions ----

void QJGNSSPedometerAssistanceController::ChangeState(PedometerAssistanceState* newState) {
    // Runs the old state's exit, switches the pointer, then runs the new state's entry. A change
    // to the current state goes through the same steps, so Asleep to Asleep still empties the
    // histories; the handling of refused step entries relies on this. If exit or entry reports
    // failure, Reset takes over.
    PV_ASSERT_MSG(newState != nullptr,
                  "newState != nullptr && \"Pedometer Assistance: encountered null state\"");
    // On the first call, from the constructor, there is no state to leave.
    if (!fPACState || fPACState->HandleStateExit()) {
        PA_DEBUG("Pedometer Assistance: entering %s", newState->GetStateName());
        fPACState = newState;
        if (!newState->HandleStateEntry()) {
            PA_WARN("#Warning Pedometer Assistance: could not handle entering %s", newState->GetStateName());
            Reset();
        }
        return;
    }
    PA_WARN("#Warning Pedometer Assistance: could not handle exiting %s", fPACState->GetStateName());
    Reset();
}

// Sets Disabled directly instead of calling ChangeState, so a failing exit or entry cannot lead
// back into itself. The GNSS history is kept here; the only way on from Disabled is through
// Asleep, whose entry clears it.
void QJGNSSPedometerAssistanceController::Reset() {
    PA_DEBUG("Pedometer Assistance: resetting GNSSPedometerAssistanceController");
    fPACState = fDisabledState.get();
    PA_DEBUG("Pedometer Assistance: entering %s", fPACState->GetStateName());
    ResetEstimator();
    fNonPedestrianFitnessSession = false;
    fNonPedestrianUserMotion = false;
    ClearHistories(false);
}

// Swaps in a newly built estimator and lets the old contents go with the local variable. The
// object behind the pointer stays the same one.
void QJGNSSPedometerAssistanceController::ResetEstimator() {
    PV_ASSERT_MSG(
        fPACNavModeEstimator != nullptr,
        "fPACNavModeEstimator != nullptr && \"Pedometer Assistance: encountered null nav mode estimator\"");
    QJNavModeEstimator fresh;
    fPACNavModeEstimator->swap(fresh);
}

// The last entry and the last fix go together with the histories. Without the last entry, the next
// step count has nothing to be compared with, so it is accepted whatever its distance in time from
// the earlier ones.
void QJGNSSPedometerAssistanceController::ClearHistories(bool gnssToo) {
    fLastStepCountEntry.reset();
    fPedometerHistory.clear();
    fLastGnssLocation.reset();
    if (gnssToo)
        fGnssHistory.clear();
}

// Goes to Asleep rather than Awake: a location or motion activity must first open the gate.
// Leaving Disabled registers for the notifications that can do so. When already enabled, the call
// does nothing, so it does not disturb a running session.
void QJGNSSPedometerAssistanceController::EnablePedometerAssistance() {
    if (stateName() != "PedometerAssistanceDisabledState")
        return;
    PA_DEBUG("Pedometer Assistance: received external feature enable command");
    ChangeState(fAsleepState.get());
}

void QJGNSSPedometerAssistanceController::DisablePedometerAssistance() {
    // Without this check, a change from Disabled to itself would run the exit action and register
    // with every source, only to deregister again on entry.
    if (stateName() == "PedometerAssistanceDisabledState")
        return;
    PA_DEBUG("Pedometer Assistance: received external feature disable command");
    ChangeState(fDisabledState.get());
}

void QJGNSSPedometerAssistanceController::RegisterForNotifications() {
    if (fRegisteredForNotifications)
        return;
    PA_DEBUG("Pedometer Assistance: registering for notifications");
    // Indexed by the Source value, so the texts must stay in the order of that enumeration, which
    // has to start at 0 and run without gaps to kStepCount.
    static const char* const kUnavailable[] = {
        "Pedometer Assistance: location notifications unavailable",
        "Pedometer Assistance: motion state notifications unavailable",
        "Pedometer Assistance: motion state observer notifications unavailable",
        "Pedometer Assistance: verbenametry notifications unavailable",
        "Pedometer Assistance: status notifications unavailable",
        "Pedometer Assistance: step count notifications unavailable"};
    for (int s = kLocation; s <= kStepCount; ++s) {
        if (fLinks && fLinks->exists(Source(s)))
            fLinks->registerFor(Source(s));
        else
            PA_DEBUG("%s", kUnavailable[s]);
    }
    // Set even when some sources were unavailable. A source that appears later is not picked up
    // until the feature has been disabled and enabled again.
    fRegisteredForNotifications = true;
}

void QJGNSSPedometerAssistanceController::DeregisterForNotifications() {
    if (!fRegisteredForNotifications)
        return;
    PA_DEBUG("Pedometer Assistance: deregistering for notifications");
    for (int s = kLocation; s <= kStepCount; ++s)
        if (fLinks && fLinks->exists(Source(s)))
            fLinks->unregisterFrom(Source(s));
    fRegisteredForNotifications = false;
}

// ---- Entry points ----

void QJGNSSPedometerAssistanceController::HandleLocationNotification(
    const QJDaemonLocation& location, const QJDaemonLocationPrivate& locationPrivate) {
    if (!fPACState->HandleLocationNotification(location, locationPrivate)) {
        PA_WARN("#Warning Pedometer Assistance: failed to handle location notification");
        ChangeState(fAsleepState.get());
    }
}

void QJGNSSPedometerAssistanceController::HandleMotionStateNotification(const QJMotionActivity& activity) {
    if (!fPACState->HandleMotionStateNotification(activity)) {
        PA_WARN("#Warning Pedometer Assistance: failed to handle motion state notification");
        ChangeState(fAsleepState.get());
    }
}

void QJGNSSPedometerAssistanceController::HandleStatusNotification(int32_t notification) {
    if (!fPACState->HandleStatusNotification(notification)) {
        PA_WARN("#Warning Pedometer Assistance: failed to handle status notification");
        ChangeState(fAsleepState.get());
    }
}

// Step counts are the one input whose state handlers can return false. The change to Asleep then
// clears all histories, so an invalid, late or badly spaced entry restarts collection instead of
// leaving a broken series. While Disabled, the default handler returns true and the controller
// stays there.
void QJGNSSPedometerAssistanceController::HandleStepCountNotification(const QJStepCountEntry& entry) {
    if (!fPACState->HandleStepCountNotification(entry)) {
        PA_WARN("#Warning Pedometer Assistance: failed to handle step count notification");
        ChangeState(fAsleepState.get());
    }
}

void QJGNSSPedometerAssistanceController::HandleMotionStateObserverNotification(int32_t notification,
                                                                                double startTime,
                                                                                int32_t type) {
    // Bypasses the state objects and only updates a flag. The state does not change here; the flag
    // takes effect when the next location or motion activity checks the gate.
    if (notification != 0)
        return;
    // The flag is recomputed each time, so it is also cleared: by type 0 or 32, by a pedestrian
    // type, or by a start time that is zero, negative or not finite.
    fNonPedestrianFitnessSession =
        type != 0 && type != 32 && positiveFinite(startTime) && !QJMotionActivity::isTypePedestrian(type);
    PA_DEBUG("Pedometer Assistance: fitnessSession,%d,startTime,%.3lf,nonPedestrianFitnessSession,%d", type,
             startTime, int(fNonPedestrianFitnessSession));
}

void QJGNSSPedometerAssistanceController::HandleVerbenametryNotification(int32_t notification,
                                                                         uint32_t condition) {
    if (notification != 2)
        return;
    // Like the fitness session flag, this one waits for the next gate check. A condition of 0
    // clears it.
    fNonPedestrianUserMotion = condition != 0;
    PA_DEBUG("Pedometer Assistance: condition,%d,nonPedestrianUserMotion,%d", int(condition),
             int(fNonPedestrianUserMotion));
}

// ---- Inputs ----

bool QJGNSSPedometerAssistanceController::GateOpen() const {
    // One veto is enough: a non-pedestrian session or non-pedestrian motion shuts the gate even
    // while the estimator still reports recent walking.
    return fPACNavModeEstimator->classification() == kQJNavModeRecentlyPedestrian &&
           !fNonPedestrianFitnessSession && !fNonPedestrianUserMotion;
}

// The estimator's verdict holds for the time of the input it was given: an input without a time (NaN)
// gives no verdict, and the gate stays shut.
bool QJGNSSPedometerAssistanceController::GateAfterLocation(const QJDaemonLocation& l,
                                                            const QJDaemonLocationPrivate& p) {
    // The result is ignored on purpose of the two uses differing: the history takes only GPS fixes
    // with a valid speed, while the estimator receives every location. The fix is stored before
    // the verdict, so the one that opens the gate is already in the history.
    UpdateGPSLocation(l, p);
    fPACNavModeEstimator->updateLocation(l, p);
    return !std::isnan(l.timestamp) && GateOpen();
}

bool QJGNSSPedometerAssistanceController::GateAfterMotion(const QJMotionActivity& a) {
    fPACNavModeEstimator->updateMotion(a);
    return !std::isnan(a.timestamp) && GateOpen();
}

bool QJGNSSPedometerAssistanceController::UpdateGPSLocation(const QJDaemonLocation& l,
                                                            const QJDaemonLocationPrivate& p) {
    // The negated comparison refuses a NaN speed as well as a negative one, while a speed of
    // exactly 0 is accepted as standing still. The tests below depend on finite speeds and on a
    // usable machTime.
    if (!positiveFinite(l.timestamp) ||
        (l.type != kQJLocationTypeGPS && l.type != kQJLocationTypeGPSCoarse) || !(l.speed >= 0) ||
        !std::isfinite(l.speed) || !positiveFinite(l.speedAccuracy) || !positiveFinite(p.machTime))
        return false;
    // A fix that arrives out of order is logged but still stored. The history therefore need not
    // be sorted by machTime, and ShouldBeActive checks the time of each fix separately.
    if (fLastGnssLocation && !(p.machTime > fLastGnssLocation->second.machTime))
        PA_WARN("#Warning Pedometer Assistance: encountered out-of-order GNSS notification time %.3lf vs. "
                "last seen "
                "notification time %.3lf",
                p.machTime, fLastGnssLocation->second.machTime);
    fLastGnssLocation = Fix{l, p};
    fGnssHistory.push_back(*fLastGnssLocation);
    // The limit also protects ShouldBeActive, whose fixed arrays hold kGnssHistory values.
    if (fGnssHistory.size() > kGnssHistory)
        fGnssHistory.pop_front();
    PA_DEBUG("Pedometer Assistance: received GPS time,%.3lf,speed,%.3lf,speedSigma,%.3lf", l.timestamp,
             l.speed, l.speedAccuracy);
    return true;
}

// Checks everything before storing, so a refused entry leaves no trace. False has a wider effect
// than skipping the entry: the controller goes to Asleep and drops what was collected before.
bool QJGNSSPedometerAssistanceController::UpdatePedometerHistory(const QJStepCountEntry& e) {
    if (!positiveFinite(e.startTime)) {
        PA_WARN("#Warning Pedometer Assistance: encountered invalid step count notification time %.3lf",
                e.startTime);
        return false;
    }
    // Negated so that a NaN distance is refused too.
    if (!(e.rawDistance >= 0)) {
        PA_WARN(
            "#Warning Pedometer Assistance: encountered invalid step count notification rawDistance %.3lf",
            e.rawDistance);
        return false;
    }
    // With this arm state a pace of 0 would be turned into a speed of 0 by GetPedometerStatistics,
    // so the entry must not reach the statistics.
    if (e.pedometerArmConstrainedState == 1 && e.accelerometerPace.calibrated == 0) {
        PA_DEBUG("Pedometer Assistance: ignoring zero pace in stroller cases");
        return false;
    }
    if (fLastStepCountEntry) {
        const double last = fLastStepCountEntry->startTime;
        // Strictly later is required, so a repeated entry with the same start time is refused too.
        if (!(e.startTime > last)) {
            PA_WARN("#Warning Pedometer Assistance: encountered out-of-order step count notification time "
                    "%.3lf vs. "
                    "last seen notification time %.3lf",
                    e.startTime, last);
            return false;
        }
        // After too long a gap the older entries no longer describe the current walk. This entry
        // is dropped along with them, and the next one begins a new history.
        if (e.startTime - last > kMaxEntryGap) {
            PA_DEBUG("Pedometer Assistance: encountered unexpected step count notification time %.3lf vs. "
                     "last seen "
                     "notification time %.3lf for a period of %.3lf",
                     e.startTime, last, e.startTime - last);
            return false;
        }
    }
    fLastStepCountEntry = e;
    fPedometerHistory.push_back(e);
    if (fPedometerHistory.size() > kPedometerHistory)
        fPedometerHistory.pop_front();
    PA_DEBUG(
        "Pedometer Assistance: received pedometer time,%.3lf,pace,%.3lf,lowerBound,%.3lf,upperBound,%.3lf",
        e.startTime, e.accelerometerPace.calibrated, e.accelerometerPace.lowerBound,
        e.accelerometerPace.upperBound);
    return true;
}

// Pace is the inverse of speed, so the upper pace bound gives the lower speed and the reverse.
// With pace 0.8, bounds 0.7 and 0.9 and a floor of 0.1, the speed is 1.25, low is 0.139 and high
// is 0.179. That gives a sigma of 0.157 and, before the upper cap, bounds of 0.83 and 1.79. Only
// speed may be written when the call fails, so the outputs count only after true.
bool QJGNSSPedometerAssistanceController::GetPedometerStatistics(const QJStepCountEntry& e, double& speed,
                                                                 double& sigma, double& lower,
                                                                 double& upper) {
    if (!positiveFinite(e.startTime)) {
        PA_FAULT("Pedometer Assistance: encountered invalid time stamp %{public}.3lf", e.startTime);
        return false;
    }
    const double p = e.accelerometerPace.calibrated;
    // A pace of 0 or one that is not finite means no movement and becomes speed 0 instead of a
    // division by zero.
    const double v = (p == 0 || !std::isfinite(p)) ? 0 : 1 / p;
    speed = v;
    // Negated so that a NaN speed (never finite pace) is refused as impossible too.
    if (!(v <= kMaxPedestrianSpeed)) {
        PA_FAULT("Pedometer Assistance: encountered impossible pedestrian speed %{public}.3lf", v);
        return false;
    }
    // Both deviations are at least this large, and so is sigma. ShouldBeActive divides by the
    // variance and relies on it being above zero, even for speed 0 without bounds.
    const double floor = QJPlatformInfo::isHardwareGnssGroupB() ? 0.25 : 0.1;
    const double L = e.accelerometerPace.lowerBound, U = e.accelerometerPace.upperBound;
    // Without a usable pace bound, a tenth of the speed stands in as the deviation on that side.
    const double low = std::max(usableBound(U) ? std::fabs(v - 1 / U) : 0.1 * v, floor);
    const double high = std::max(usableBound(L) ? std::fabs(1 / L - v) : 0.1 * v, floor);
    // The two terms add up to low * high, so sigma is the geometric mean of the two deviations.
    sigma = std::sqrt(low * low * high / (low + high) + high * high * low / (low + high));
    lower = std::max(0.0, v - 3 * low);
    upper = std::min(kMaxPedestrianSpeed, v + 3 * high);
    return true;
}

bool QJGNSSPedometerAssistanceController::ShouldBeActive() const {
    // Runs from cheap checks to costly ones: enough data, overlap in time, agreement within the
    // pedometer entries, agreement within the fixes, then agreement between the two. The first
    // failure ends it. Five entries are the minimum, which also makes the access to the last but
    // one entry below valid.
    if (!fLastStepCountEntry || fPedometerHistory.size() <= 4) {
        PA_DEBUG("Pedometer Assistance: should not be active due to pedometer data history length %lu",
                 static_cast<unsigned long>(fPedometerHistory.size()));
        return false;
    }
    if (!fLastGnssLocation || fGnssHistory.size() <= 1) {
        PA_DEBUG("Pedometer Assistance: should not be active due to GNSS data history length %lu",
                 static_cast<unsigned long>(fGnssHistory.size()));
        return false;
    }
    // Start of the time span the step entries cover. Entry timestamps are compared directly with
    // machTime here and below, so both have to be on the same clock.
    const double t0 = fPedometerHistory.front().timestamp;
    if (fGnssHistory.back().second.machTime < t0) {
        PA_DEBUG("Pedometer Assistance: should not be active due to old GNSS data");
        return false;
    }
    const QJStepCountEntry& last = *fLastStepCountEntry;
    // Compares the distance expected from the current pace with the distance actually added by the
    // last entry. At pace 0.8 the expected distance is 3.2, so an added 1.0 is refused (3.2 > 3.0)
    // and 1.2 passes. The lower limit keeps the division away from zero, and outside the range the
    // check is skipped.
    if (last.currentPace > 0.0001 && last.currentPace < 3.6) {
        const double paceDistance = 2.56 / last.currentPace;
        const double deltaDistance =
            last.rawDistance - fPedometerHistory[fPedometerHistory.size() - 2].rawDistance;
        if (paceDistance > 3 * deltaDistance) {
            PA_DEBUG("Pedometer Assistance: should not be active due to discrepancy between pace distance "
                     "%.3f and "
                     "delta distance %.3f",
                     paceDistance, deltaDistance);
            return false;
        }
    }
    double v[kPedometerHistory], var[kPedometerHistory];
    double wp = 0, mp = 0;
    std::size_t n = 0;
    for (const QJStepCountEntry& e : fPedometerHistory) {
        double speed = 0, sigma = 0, lo = 0, hi = 0;
        if (!GetPedometerStatistics(e, speed, sigma, lo, hi))
            return false;
        v[n] = speed;
        var[n] = sigma * sigma;
        // Builds the mean weighted by inverse variance step by step. Speed 1.2 with sigma 0.1
        // weighs 100 and sets the mean to 1.2; speed 1.5 with sigma 0.2 weighs 25 and moves it by
        // 0.3 * 25 / 125 to 1.26. At the end 1 / wp is the variance of the mean.
        wp += 1 / var[n];
        mp += (speed - mp) * (1 / var[n]) / wp;
        ++n;
    }
    double chiP = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = v[i] - mp;
        // The mean includes this entry, so the residual varies less than the entry itself, by the
        // variance of the mean. With five entries of variance 0.04 that leaves 0.04 - 0.008 =
        // 0.032, and a residual of 0.47 is refused while 0.45 passes. The difference is above zero
        // only with two or more entries.
        const double s = e * e / (var[i] - 1 / wp);
        if (s > kOutlierInnovation) {
            PA_DEBUG("Pedometer Assistance: should not be active due to pedometer outlier "
                     "innovation,%.3lf,statistic,"
                     "%.3lf",
                     e, s);
            return false;
        }
        chiP += e * e / var[i];
    }
    // Catches a scattered series in which each entry passed the outlier test on its own but the
    // deviations add up to too much.
    if (chiP > kPedometerGoodnessOfFit) {
        PA_DEBUG("Pedometer Assistance: should not be active due to pedometer outlier goodness-of-fit "
                 "statistic %.3lf",
                 chiP);
        return false;
    }
    double g[kGnssHistory], tau[kGnssHistory];
    double wg = 0, mg = 0;
    std::size_t m = 0;
    for (const Fix& f : fGnssHistory) {
        // Leaves out fixes from before the oldest step entry, which describe another stretch of
        // movement. If t0 is NaN the comparison fails for every fix, and the count check below
        // refuses.
        if (!(f.second.machTime >= t0))
            continue;
        g[m] = f.first.speed;
        const double sd = std::max(kMinGnssSpeedSigma, double(f.first.speedAccuracy));
        tau[m] = sd * sd;
        wg += 1 / tau[m];
        mg += (g[m] - mg) * (1 / tau[m]) / wg;
        ++m;
    }
    // With a single fix, tau - 1 / wg below would be zero and the outlier test would divide by it.
    if (m < 2) {
        PA_DEBUG("Pedometer Assistance: should not be active due to insufficient GNSS records with "
                 "sufficiently recent "
                 "time stamps (%lu records)",
                 static_cast<unsigned long>(m));
        return false;
    }
    double chiG = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const double e = g[j] - mg;
        const double s = e * e / (tau[j] - 1 / wg);
        if (s > kOutlierInnovation) {
            PA_DEBUG("Pedometer Assistance: should not be active due to GNSS outlier "
                     "innovation,%.3lf,statistic,%.3lf",
                     e, s);
            return false;
        }
        chiG += e * e / tau[j];
    }
    // The number of overlapping fixes varies, so the limit is looked up by m - 1. The table ends
    // at 11 degrees of freedom and so covers at most 12 fixes; a longer GNSS history needs more
    // values in it.
    if (chiG > kChiSquare95[m - 1]) {
        PA_DEBUG("Pedometer Assistance: should not be active due to GNSS outlier goodness-of-fit statistic "
                 "%.3lf (%lu "
                 "DOF)",
                 chiG, static_cast<unsigned long>(m - 1));
        return false;
    }
    const Fix& lastFix = *fLastGnssLocation;
    // The absolute value limits the distance in both directions, as the last fix may be older or
    // newer than the last step entry. An entry at 100 and a fix at 96 are too far apart; a fix at
    // 97 is accepted.
    const double age = last.timestamp - lastFix.second.machTime;
    if (std::fabs(age) > 3.84) {
        PA_DEBUG("Pedometer Assistance: should not be active due to old data age,%.3lf sec.", age);
        return false;
    }
    const double lastSd = std::max(kMinGnssSpeedSigma, double(lastFix.first.speedAccuracy));
    const double o = mp - lastFix.first.speed;
    // Difference between the mean pedometer speed and the latest fix, in units of their combined
    // uncertainty. With a mean of 1.4, variance 0.008 and a fix sigma of 0.25, a fix speed of 2.1
    // gives 2.64 and is refused, while 2.0 gives 2.26 and passes.
    const double z = std::fabs(o) / std::sqrt(1 / wp + lastSd * lastSd);
    if (z > kEquivalence) {
        PA_DEBUG("Pedometer Assistance: should not be active due to equivalence "
                 "Observation,%.3lf,testStatistic,%.3lf",
                 o, z);
        return false;
    }
    const double o2 = mp - mg;
    // Averages are more certain than one fix, so this finds a steady offset that the test above
    // lets through. With variances 0.008 and 0.0125, an offset of 0.4 gives 2.79 and is refused,
    // though against a single fix of sigma 0.25 it gives only 1.51.
    const double z2 = std::fabs(o2) / std::sqrt(1 / wp + 1 / wg);
    if (z2 > kEquivalence) {
        PA_DEBUG("Pedometer Assistance: should not be active due to equivalence of averaged speeds "
                 "Observation,%.3lf,"
                 "testStatistic,%.3lf",
                 o2, z2);
        return false;
    }
    return true;
}

// Sends at most one command, based on the latest entry alone and not on the mean used for the
// activation tests. The speed command is preferred, the bounds are the fallback, and true means
// that one of them was handed to the hardware callback.
bool QJGNSSPedometerAssistanceController::SendCommand() {
    if ((!fPedometerAssistanceCommandsEnabled && !fPedometerConstraintAssistanceCommandsEnabled) ||
        !fLastStepCountEntry)
        return false;
    double v = 0, sigma = 0, lower = 0, upper = 0;
    if (!GetPedometerStatistics(*fLastStepCountEntry, v, sigma, lower, upper))
        return false;
    // A negative pace passes GetPedometerStatistics as a negative speed and is stopped here. Speed
    // 0 is allowed.
    if (v < 0 || v > kMaxAssistedSpeed)
        return false;
    if (lower >= upper) {
        PA_FAULT("Pedometer Assistance: pedometerSpeedMinBound %{public}.3lf >= pedometerSpeedMaxBound "
                 "%{public}.3lf",
                 lower, upper);
        return false;
    }
    // Both clocks are read once, before the choice, and go into whichever command is sent.
    const double now = PVAbsoluteTimeGetCurrent();
    const double mach = QJCommonGetMachContinuousTimeSeconds();
    if (fPedometerAssistanceCommandsEnabled && fLastGnssLocation) {
        const double a = std::max(kMinGnssSpeedSigma, double(fLastGnssLocation->first.speedAccuracy));
        // Far stricter than the activation tests, since a speed command states a value and not
        // just a range. With v 1.25, sigma 0.157 and a fix sigma of 0.25, a fix speed of 1.4 gives
        // 0.51 and the speed is sent; 1.5 gives 0.85 and the code goes on to the bounds.
        const double z = std::fabs(fLastGnssLocation->first.speed - v) / std::sqrt(sigma * sigma + a * a);
        if (z <= kSpeedAgreement) {
            QJGNSSPedometerAssistanceCommand command{now, mach, v, sigma};
            PA_DEBUG("Pedometer Assistance: Type,Speed,PVAbsoluteTime,%.3lf,Speed,%.3lf,Uncertainty,%.3lf",
                     now, v, sigma);
            fSendAssistanceCommandToHardware(command);
            // The record is converted and logged only after the command has been sent, and only
            // when the assistance log is enabled.
            if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
                QJP::LogEntry::PublicData::SpeedAssistance record;
                QJGnssAssistanceConvertSpeedAssistanceToProtobuf(command, &record);
                log.logSpeedAssistance(record);
            }
            return true;
        }
    }
    // Reached when speed commands are off, no fix is held or the speeds differ too much. The
    // bounds come from the pedometer alone and are sent with kConstraintValidity as their
    // duration.
    if (fPedometerConstraintAssistanceCommandsEnabled) {
        QJGNSSPedometerConstraintAssistanceCommand command{now, mach, kConstraintValidity, lower, upper};
        PA_DEBUG("Pedometer Assistance: Type,Constraint,PVAbsoluteTime,%.3lf,Duration,%.3lf,LowerBound,%.3lf,"
                 "UpperBound,%.3lf",
                 now, kConstraintValidity, lower, upper);
        fSendConstraintAssistanceCommandToHardware(command);
        if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
            QJP::LogEntry::PublicData::SpeedConstraint record;
            QJGnssAssistanceConvertSpeedConstraintToProtobuf(command, &record);
            log.logSpeedConstraint(record);
        }
        return true;
    }
    return false;
}
