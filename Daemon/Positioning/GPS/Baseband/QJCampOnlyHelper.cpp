/*
 * Asks the baseband to camp on a cell while some client wants it, and follows up on whether it
 * did, with an event-driven state machine. Votes, suspensions, resets, telephony notifications and
 * timer expiries are recorded in members first and then passed to handleEvent, whose handler for
 * the current state reads those members and returns the next state. Entering a waiting,
 * backing-off or suspended state sends the matching request to the telephony service. A camp
 * request that is not confirmed in time leads to a back-off, whose length depends on who is
 * voting. The state is guarded by fMutex, which nested calls take again, so it has to be
 * recursive.
 */
#include "Daemon/Positioning/GPS/Baseband/QJCampOnlyHelper.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Platform/Baseband/TelephonyBaseband.h"
#include "Platform/Device/PVRegistryInterest.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <limits>

namespace {

// Stands for no expiry: setupBackoffTimer arms the timer only for values below this one, so
// passing it disarms the timer.
constexpr double kNever = std::numeric_limits<double>::max();
using Lock = std::lock_guard<BasicMutex>;

// The notifier callbacks' shared prologue: the profiling name, the silo check and the activity, for the
// callback's scope.
[[nodiscard]] QJNotificationEntry enterCallback(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                const char* name, const void* owner) {
    // The universe is used without a null test. The callbacks come from clients that
    // registerForNotifications creates only when there is a universe.
    return QJNotificationEntry(name, *universe->silo(), owner);
}

// The notifiers call plain functions, so the helper travels as the context pointer, which is the
// this given to create(). The three trampolines only cast it back and forward the call.
void statusTrampoline(int client, const QJDaemonStatus_Type::Notification& n,
                      const QJDaemonStatus_Type::NotificationData& data, void* context) {
    static_cast<QJCampOnlyHelper*>(context)->onDaemonStatusNotification(client, n, data);
}
void managerTrampoline(int client, const QJClientManager_Type::Notification& n,
                       const QJClientManager_Type::NotificationData& data, void* context) {
    static_cast<QJCampOnlyHelper*>(context)->onManagerNotification(client, n, data);
}
void telephonyTrampoline(int client, const QJTelephonyService_Type::Notification& n,
                         const QJTelephonyService_Type::NotificationData& data, void* context) {
    static_cast<QJCampOnlyHelper*>(context)->onTelephonyNotification(client, n, data);
}

// True only for a setting that exists and is true, so a missing key reads as false. Pass present
// to tell a key set to false from one that is not set.
bool settingTrue(const char* key, bool* present = nullptr) {
    bool value = false;
    const bool found = QJDaemonSettings::instance()->get(key, value);
    if (present)
        *present = found;
    return found && value;
}

} // namespace

// The table is shifted by one because the states start at -1: state 5 reads kNames[6],
// "kStateSuspended". A new state needs its name at the matching place and a wider range test, or
// it logs as unknown.
const char* QJCampOnlyHelper::stateName(int32_t state) {
    static const char* const kNames[] = {"kStateNotInitialized", "kStateNotCamped",        "kStateCamped",
                                         "kStateWaitForCamped",  "kStateWaitForNotCamped", "kStateBackingOff",
                                         "kStateSuspended",      "kStateBasebandInReset"};
    return state >= -1 && state <= 6 ? kNames[state + 1] : "UnknownState";
}

// Shifted by one like the state names: event 3 reads kNames[4], "kEventBackoffTimer".
const char* QJCampOnlyHelper::eventName(int32_t event) {
    static const char* const kNames[] = {"kEventNotInitialized", "kEventEnter",
                                         "kEventExit",           "kEventVotesChanged",
                                         "kEventBackoffTimer",   "kEventTelephonyNotification",
                                         "kEventSuspend",        "kEventBasebandReset"};
    return event >= -1 && event <= 6 ? kNames[event + 1] : "UnknownEvent";
}

// --- construction -------------------------------------------------------------------------------------

QJCampOnlyHelper::QJCampOnlyHelper(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {
    Lock lock(fMutex);
    GPS_LOG("CAMP: camping helper alive");
    // With this set isRegisteredOnCell always answers false, so each camp request runs through its
    // full wait and ends in a back-off.
    fFakeTimeout = settingTrue("FakeTimeoutCampOnly");
    if (fFakeTimeout)
        GPS_LOG("#Warning CAMP: FakeTimeoutCampOnly,%d. All camping requests will timeout without camping!",
                1);
    int64_t seconds = 0;
    // An override counts only when it is found and positive. A zero or negative value leaves the
    // member's default in place, so it cannot be used to turn the back-off off.
    if (QJDaemonSettings::instance()->getExact("CampOnlyFakeScreenBackOffDuration", seconds) && seconds > 0)
        fScreenBackOffDuration = double(seconds);
    seconds = 0;
    if (QJDaemonSettings::instance()->getExact("CampOnlyFakeGpsBackOffDuration", seconds) && seconds > 0)
        fGpsBackOffScreenDuration = double(seconds);
    GPS_LOG("CAMP: fScreenBackOffDuration,%lf,fGpsBackOffScreenDuration,%lf", fScreenBackOffDuration,
            fGpsBackOffScreenDuration);
    bool disablePresent = false;
    const bool disable = settingTrue("GpsDisableCampOnly", &disablePresent);
    if (disablePresent)
        GPS_LOG("CAMP: DisableCampOnly = %d", int(disable));
    const bool support = QJPlatformInfo::supportsCampOnly();
    const bool ignore = settingTrue("GpsCampOnlyIgnoreHW");
    // The disable setting wins over both others; the ignore setting only stands in for missing
    // hardware support.
    const bool enable = !disable && (support || ignore);
    GPS_LOG("CAMP: hw support = [%d], ignore hw = [%d], enable = [%d]", int(support), int(ignore),
            int(enable));
    if (enable) {
        // The table has to be filled before the first event, because handleEvent only logs a fault
        // when it finds no handler. Starting in kStateWaitForNotCamped makes the enter step ask
        // the baseband to leave camp-only mode, whatever it was doing before. If the device is not
        // registered on a cell, the machine is already in kStateNotCamped when this call returns.
        registerStateHandlers();
        fState = kStateWaitForNotCamped;
        handleEvent(kEventEnter);
        setupBackoffTimer(kNever);
        fCampingEnabled = true;
        enableCamping(true);
    } else {
        fCampingEnabled = false;
        // Switched off on hardware that camps: the baseband is told to leave camp-only mode once.
        if (support || ignore)
            enableCamping(false);
    }
}

QJCampOnlyHelper::~QJCampOnlyHelper() {
    Lock lock(fMutex);
    *fAlive = false;
    // Leaves camp-only mode and drops the daemon status, baseband and client manager registrations
    // while the members they call into still exist.
    if (fCampingEnabled)
        enableCamping(false);
    if (fBackoffTimer) {
        fBackoffTimer->invalidate();
        fBackoffTimer.reset();
    }
    fHandlers.clear();
    // unregisterForNotifications leaves the telephony client in place, so it is released here.
    fTelephonyClient.reset();
}

void QJCampOnlyHelper::registerStateHandlers() {
    fHandlers[kStateNotCamped] = &QJCampOnlyHelper::handleState_kStateNotCamped;
    fHandlers[kStateCamped] = &QJCampOnlyHelper::handleState_kStateCamped;
    fHandlers[kStateWaitForCamped] = &QJCampOnlyHelper::handleState_kStateWaitForCamped;
    fHandlers[kStateWaitForNotCamped] = &QJCampOnlyHelper::handleState_kStateWaitForNotCamped;
    fHandlers[kStateBackingOff] = &QJCampOnlyHelper::handleState_kStateBackingOff;
    fHandlers[kStateSuspended] = &QJCampOnlyHelper::handleState_kStateSuspended;
    fHandlers[kStateBasebandInReset] = &QJCampOnlyHelper::handleState_kStateBasebandInReset;
}

// --- the machine --------------------------------------------------------------------------------------

QJCampOnlyHelper::CampingState QJCampOnlyHelper::handleEvent(CampingEvent event) {
    Lock lock(fMutex);
    GPS_LOG("CAMP: state,%s,%d,event,%s,%d", stateName(fState), fState, eventName(event), event);
    const CampingState started = fState;
    auto current = fHandlers.find(started);
    if (current == fHandlers.end()) {
        GPS_LOG_FAULT("CAMP: no handler defined for state %{public}d", started);
        return started;
    }
    const CampingState next = (this->*current->second)(event);
    // A handler that raised a nested event returns its own state. The outer call then stops here
    // and does not overwrite the state the nested call has set.
    if (next == started)
        return started;
    // The target is looked up before the current state is left, so an unknown target leaves the
    // machine in its old state without an exit step.
    auto handler = fHandlers.find(next);
    if (handler == fHandlers.end()) {
        GPS_LOG_FAULT("CAMP: no handler defined for state %{public}d", next);
        return next;
    }
    (this->*current->second)(kEventExit);
    // Has to happen between the exit and enter steps: an enter step may raise a nested event,
    // which is dispatched by fState and must reach the new state's handler. The value an enter
    // step returns is dropped, so a nested handleEvent is its only way to move on.
    fState = next;
    (this->*handler->second)(kEventEnter);
    return next;
}

namespace {
void unexpectedTimer() {
    GPS_LOG("#Warning CAMP: backoff timer expiry not expected");
}
} // namespace

// At rest with nothing asked for. The first vote leads straight to a camp request, with no look at
// an earlier back-off.
QJCampOnlyHelper::CampingState QJCampOnlyHelper::handleState_kStateNotCamped(CampingEvent event) {
    switch (event) {
    case kEventEnter:
        setupBackoffTimer(kNever);
        break;
    case kEventVotesChanged:
        if (fSuspend)
            return kStateSuspended;
        if (haveEnoughVotesForCamping())
            return kStateWaitForCamped;
        break;
    case kEventBackoffTimer:
        unexpectedTimer();
        setupBackoffTimer(kNever);
        break;
    case kEventSuspend:
        if (fBasebandInReset)
            return kStateBasebandInReset;
        if (fSuspend)
            return kStateSuspended;
        break;
    case kEventBasebandReset:
        if (fBasebandInReset)
            return kStateBasebandInReset;
        break;
    default:
        break;
    }
    return kStateNotCamped;
}

QJCampOnlyHelper::CampingState QJCampOnlyHelper::handleState_kStateCamped(CampingEvent event) {
    switch (event) {
    case kEventEnter:
        // Recorded so that backOffInEffect sees a camping time no earlier than the request and
        // counts that request as a success.
        fTimeOfCamping = PVAbsoluteTimeGetCurrent();
        // Disarms the timer that kStateWaitForCamped started; left running, it would expire in
        // this state.
        setupBackoffTimer(kNever);
        break;
    case kEventVotesChanged:
        if (fSuspend)
            return kStateSuspended;
        if (!haveEnoughVotesForCamping())
            return kStateWaitForNotCamped;
        break;
    case kEventBackoffTimer:
        unexpectedTimer();
        setupBackoffTimer(kNever);
        break;
    case kEventTelephonyNotification:
        // Losing the cell is only logged. The state stays kStateCamped and no new request is sent
        // until votes, a suspension or a reset move it.
        if (!isRegisteredOnCell())
            GPS_LOG("#Warning CAMP: device NOT camped when supposed to Camp");
        break;
    case kEventSuspend:
        if (fSuspend)
            return kStateSuspended;
        if (fBasebandInReset)
            return kStateBasebandInReset;
        break;
    case kEventBasebandReset:
        if (fBasebandInReset)
            return kStateBasebandInReset;
        break;
    default:
        break;
    }
    return kStateCamped;
}

// Waits for the device to register after a camp request. A registration leads to kStateCamped, the
// timer to kStateBackingOff, and the loss of the last vote to kStateWaitForNotCamped.
QJCampOnlyHelper::CampingState QJCampOnlyHelper::handleState_kStateWaitForCamped(CampingEvent event) {
    switch (event) {
    case kEventEnter:
        // The start of the back-off as well: backOffInEffect measures from the request, not from
        // its failure, so the time spent waiting here counts towards the back-off.
        fTimeOfRequest = PVAbsoluteTimeGetCurrent();
        requestCamping(true);
        setupBackoffTimer(kWaitForCampedInterval);
        GPS_LOG("CAMP: timeOfRequest,%lf,waiting,%lf", fTimeOfRequest, kWaitForCampedInterval);
        // A device that is already registered may send no further status change, so the
        // notification is raised by hand. It comes after the timer is armed, because the nested
        // move to kStateCamped disarms it; the other order would leave the timer running there.
        if (isRegisteredOnCell()) {
            GPS_LOG("CAMP: already camped. faking telephony notification");
            handleEvent(kEventTelephonyNotification);
        }
        break;
    case kEventVotesChanged:
        if (fSuspend)
            return kStateSuspended;
        if (!haveEnoughVotesForCamping())
            return kStateWaitForNotCamped;
        break;
    case kEventBackoffTimer:
        // The registration is asked for once more before the request counts as failed, in case the
        // device camped without a notification having been handled.
        if (isRegisteredOnCell())
            return kStateCamped;
        GPS_LOG("CAMP: device failed to camp. backing off");
        return kStateBackingOff;
    case kEventTelephonyNotification:
        if (isRegisteredOnCell())
            return kStateCamped;
        GPS_LOG("CAMP: device NOT camped when supposed to Camp. WAITING");
        break;
    case kEventSuspend:
        if (fBasebandInReset)
            return kStateBasebandInReset;
        if (fSuspend)
            return kStateSuspended;
        break;
    case kEventBasebandReset:
        if (fBasebandInReset)
            return kStateBasebandInReset;
        break;
    default:
        break;
    }
    return kStateWaitForCamped;
}

// Waits for the device to leave the cell. There is no time limit here, unlike the wait for
// camping: the state lasts until a notification finds the device unregistered, or until votes, a
// suspension or a reset move it. A new vote goes straight back to kStateWaitForCamped.
QJCampOnlyHelper::CampingState QJCampOnlyHelper::handleState_kStateWaitForNotCamped(CampingEvent event) {
    switch (event) {
    case kEventEnter:
        requestCamping(false);
        setupBackoffTimer(kNever);
        // Without a telephony service isRegisteredOnCell is false, so the machine passes on to
        // kStateNotCamped at once instead of waiting for a notification.
        if (!isRegisteredOnCell()) {
            GPS_LOG("CAMP: already un-camped. faking telephony notification");
            handleEvent(kEventTelephonyNotification);
        }
        break;
    case kEventVotesChanged:
        if (fSuspend)
            return kStateSuspended;
        if (haveEnoughVotesForCamping())
            return kStateWaitForCamped;
        break;
    case kEventBackoffTimer:
        GPS_LOG("#Warning CAMP: timer expiry not expected");
        break;
    case kEventTelephonyNotification:
        if (!isRegisteredOnCell()) {
            GPS_LOG("CAMP: uncamped at %lf", PVAbsoluteTimeGetCurrent());
            return kStateNotCamped;
        }
        break;
    case kEventSuspend:
        if (fSuspend)
            return kStateSuspended;
        break;
    case kEventBasebandReset:
        if (fBasebandInReset)
            return kStateBasebandInReset;
        break;
    default:
        break;
    }
    return kStateWaitForNotCamped;
}

// Holds off new requests after a failed one. The timer is off, so time alone does not end this
// state: the next vote event after the back-off has run out does, even when it repeats an
// unchanged vote.
QJCampOnlyHelper::CampingState QJCampOnlyHelper::handleState_kStateBackingOff(CampingEvent event) {
    switch (event) {
    case kEventEnter:
        setupBackoffTimer(kNever);
        requestCamping(false);
        break;
    case kEventVotesChanged:
        if (haveEnoughVotesForCamping() && !backOffInEffect())
            return kStateWaitForCamped;
        break;
    case kEventTelephonyNotification:
        if (isRegisteredOnCell()) {
            GPS_LOG("CAMP: device camped when backing off. Celluar data on?");
            // The device did camp after the failed request: that ends the back-off, so the votes decide.
            fTimeOfCamping = PVAbsoluteTimeGetCurrent();
            // With the camping time just set, backOffInEffect reports a success and only the votes
            // matter. With a vote, the nested call enters kStateWaitForCamped, finds the device
            // registered and ends in kStateCamped. With none, the machine stays here.
            handleEvent(kEventVotesChanged);
        }
        break;
    case kEventSuspend:
        if (fSuspend)
            return kStateSuspended;
        break;
    case kEventBasebandReset:
        if (fBasebandInReset)
            return kStateBasebandInReset;
        break;
    default:
        break;
    }
    return kStateBackingOff;
}

// Leaving a suspension or a reset: a back-off still in effect, else the votes decide.
QJCampOnlyHelper::CampingState QJCampOnlyHelper::reevaluate() {
    if (backOffInEffect())
        return kStateBackingOff;
    return haveEnoughVotesForCamping() ? kStateWaitForCamped : kStateWaitForNotCamped;
}

// Stays until no suspend reason is left. Votes cast meanwhile are stored and counted when the
// suspension ends.
QJCampOnlyHelper::CampingState QJCampOnlyHelper::handleState_kStateSuspended(CampingEvent event) {
    switch (event) {
    case kEventEnter:
        setupBackoffTimer(kNever);
        requestCamping(false);
        break;
    case kEventVotesChanged:
        if (fSuspend)
            break;
        return reevaluate();
    case kEventSuspend:
        // fSuspend is already cleared, so the nested vote event reaches reevaluate and makes the
        // transition. The return below then names the state this call started in, which
        // handleEvent treats as no change.
        if (!fSuspend)
            handleEvent(kEventVotesChanged);
        break;
    case kEventBasebandReset:
        if (fBasebandInReset)
            return kStateBasebandInReset;
        break;
    default:
        break;
    }
    return kStateSuspended;
}

// Sends no request on entry, since requestCamping drops them during a reset. A suspension raised
// now changes fSuspend but not the state.
QJCampOnlyHelper::CampingState QJCampOnlyHelper::handleState_kStateBasebandInReset(CampingEvent event) {
    switch (event) {
    case kEventEnter:
        setupBackoffTimer(kNever);
        break;
    case kEventVotesChanged:
        if (fBasebandInReset)
            break;
        return reevaluate();
    case kEventBasebandReset:
        // Each state reevaluate can return sends its own request on entry, which makes up for
        // those dropped during the reset.
        if (!fBasebandInReset)
            handleEvent(kEventVotesChanged);
        break;
    default:
        break;
    }
    return kStateBasebandInReset;
}

// --- votes, suspension, the switch --------------------------------------------------------------------

void QJCampOnlyHelper::voteForCamping(int32_t client, bool vote) {
    Lock lock(fMutex);
    if (!fCampingEnabled) {
        GPS_LOG("CAMP: camping disabled. ignoring camping request");
        return;
    }
    GPS_LOG("CAMP: request camping %d for client %d", int(vote), client);
    if (client < 0 || client >= int32_t(fVotes.size())) {
        GPS_LOG_FAULT("CAMP: invalid client type [%{public}d]. Ignoring camp request", client);
        return;
    }
    fVotes[size_t(client)] = {PVAbsoluteTimeGetCurrent(), vote};
    handleEvent(kEventVotesChanged);
}

int QJCampOnlyHelper::numVotes() const {
    Lock lock(fMutex);
    int count = 0;
    // A negative time marks a client that has never voted; a withdrawn vote keeps its time but has
    // vote false. Neither is counted.
    for (const Vote& v : fVotes)
        if (v.time >= 0 && v.vote)
            ++count;
    return count;
}

bool QJCampOnlyHelper::haveEnoughVotesForCamping() {
    const int votes = numVotes();
    GPS_LOG("CAMP: numVotes,%d", votes);
    return votes > 0;
}

// Each reason has its own bit, and camping is suspended while at least one is set. With airplane
// mode on and location services off, two bits are set; turning airplane mode off leaves one, so
// fSuspend stays true. Setting the same reason twice needs only one clearing.
void QJCampOnlyHelper::suspendCamping(bool suspend, int32_t reason) {
    Lock lock(fMutex);
    GPS_LOG("CAMP: suspend request [%d] with reason [%d]", int(suspend), reason);
    if (reason < 0 || reason >= int32_t(fSuspendReasons.size())) {
        GPS_LOG_FAULT("CAMP: INVALID suspend reason [%{public}d] ", reason);
        return;
    }
    fSuspendReasons.set(size_t(reason), suspend);
    GPS_LOG("CAMP: suspend reason count [%zu]", fSuspendReasons.count());
    fSuspend = fSuspendReasons.any();
    handleEvent(kEventSuspend);
}

void QJCampOnlyHelper::enableCamping(bool requested) {
    Lock lock(fMutex);
    GPS_LOG("CAMP: fCampingEnabled = %d, requested = %d", int(fCampingEnabled), int(requested));
    if (requested) {
        // Registrations are made only while enabled, so switching on at run time marks it first; a helper
        // that started disabled has no machine yet and starts it as construction does.
        fCampingEnabled = true;
        if (fHandlers.empty()) {
            registerStateHandlers();
            fState = kStateWaitForNotCamped;
            handleEvent(kEventEnter);
        }
        // Comes after the flag is set, because registerForNotifications returns early while
        // camping is disabled.
        registerForNotifications();
        // Votes cast before a switch-off are still in fVotes, and nothing else would raise an
        // event for them.
        handleEvent(kEventVotesChanged);
    } else {
        requestCamping(false);
        unregisterForNotifications();
    }
    fCampingEnabled = requested;
}

void QJCampOnlyHelper::updateCampingStatus_deprecated(bool) {
    GPS_LOG_FAULT("CAMP: using deprecated api");
}

// --- the telephony service ----------------------------------------------------------------------------

std::shared_ptr<QJTelephonyServiceProtocol> QJCampOnlyHelper::telephony() const {
    if (!fUniverse || fUniverse->isIsolated())
        return nullptr;
    return fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
}

void QJCampOnlyHelper::requestCamping(bool camp) {
    Lock lock(fMutex);
    GPS_LOG("CAMP: fBasebandInReset,%d,fSuspend,%d,num votes,%d,camp,%d", int(fBasebandInReset),
            int(fSuspend), numVotes(), int(camp));
    // The dropped request is not stored; it is made again by the state entered when the reset
    // ends.
    if (fBasebandInReset) {
        GPS_LOG("CAMP: baseband in reset. ignoring camp request [%d] ", int(camp));
        return;
    }
    if (auto service = telephony())
        service->requestCamping(camp && !fSuspend);
}

bool QJCampOnlyHelper::isRegisteredOnCell() {
    Lock lock(fMutex);
    if (fFakeTimeout)
        return false;
    auto service = telephony();
    return service && service->syncgetIsRegisteredOnCell();
}

// Tells whether the last camp request failed so recently that no new one should be made. It is
// asked only in kStateBackingOff and by reevaluate.
bool QJCampOnlyHelper::backOffInEffect() {
    Lock lock(fMutex);
    const double now = PVAbsoluteTimeGetCurrent();
    if (now < 0) {
        GPS_LOG_FAULT("CAMP: negative times timeNow,%{public}lf", now);
        return false;
    }
    if (fTimeOfRequest < 0) {
        GPS_LOG("CAMP: never camped or not failed in last attempt. not backing off");
        return false;
    }
    // Camped at the request's own instant counts as a success too.
    if (fTimeOfCamping > 0 && fTimeOfCamping >= fTimeOfRequest) {
        GPS_LOG("CAMP: last request succeeded. NOT backing off");
        return false;
    }
    const double elapsed = now - fTimeOfRequest;
    const Vote& gps = fVotes[kCampingClientGps];
    const Vote& screen = fVotes[kCampingClientScreen];
    // A GPS vote decides alone, even when the screen also votes. With durations of, say, 60 for
    // GPS and 300 for the screen, 100 seconds after a failed request the GPS vote gives false,
    // while a screen vote alone gives true. At exactly 60 the GPS back-off is over.
    if (gps.time >= 0 && gps.vote) {
        const bool backing = elapsed < fGpsBackOffScreenDuration;
        GPS_LOG("CAMP: client,%d,timeSinceLastRequest,%lf,backoff,%lf. %s backing off",
                int(kCampingClientGps), elapsed, fGpsBackOffScreenDuration, backing ? "" : "NOT");
        return backing;
    }
    if (screen.time >= 0 && screen.vote && elapsed < fScreenBackOffDuration) {
        GPS_LOG("CAMP: client,%d,timeSinceLastRequest,%lf,backoff,%lf. backing off",
                int(kCampingClientScreen), elapsed, fScreenBackOffDuration);
        return true;
    }
    GPS_LOG("CAMP: not backing off");
    return false;
}

// --- the timer and the inputs -------------------------------------------------------------------------

void QJCampOnlyHelper::setupBackoffTimer(double seconds) {
    Lock lock(fMutex);
    if (!fBackoffTimer) {
        if (!fUniverse || !fUniverse->silo())
            return;
        // A timer of the owner's silo: its expiry runs the machine there directly.
        fBackoffTimer = fUniverse->silo()->newTimer();
        // The handler holds the flag weakly: a strong copy would keep it alive after the helper
        // and defeat the test.
        std::weak_ptr<bool> alive = fAlive;
        fBackoffTimer->setHandler([this, alive] {
            if (alive.lock())
                onBackoffTimer();
        });
    }
    if (seconds > 0 && seconds < kNever) {
        GPS_LOG("CAMP: backoff timer set for %lf seconds later", seconds);
        fBackoffTimer->setNextFireAfterDelay(seconds);
    } else {
        GPS_LOG("CAMP: backoff timer disabled");
        fBackoffTimer->setNextFireTime(kQJTimerNever);
    }
}

void QJCampOnlyHelper::onBackoffTimer() {
    QJCallbackProfilerSetName("QJCampOnlyHelper::onBackoffTimer");
    Lock lock(fMutex);
    GPS_LOG("CAMP: backoff timer fired");
    handleEvent(kEventBackoffTimer);
}

void QJCampOnlyHelper::basebandInReset(bool inReset) {
    Lock lock(fMutex);
    GPS_LOG("CAMP: baseband in reset [%d]", int(inReset));
    // A repeated message changes nothing and raises no event.
    if (inReset == fBasebandInReset)
        return;
    // Set before the event, since the handlers read the flag to choose the state and
    // requestCamping reads it to decide whether to send.
    fBasebandInReset = inReset;
    handleEvent(kEventBasebandReset);
}

// Called from the run loop given in registerBasebandResets. It waits for the work to finish on the
// silo, so it must not be called on the silo itself, where the wait could not end.
void QJCampOnlyHelper::onBaseBandMessage(uint32_t messageType, void*) {
    QJCallbackProfilerSetName("QJCampOnlyHelper::onBaseBandMessage");
    auto silo = fUniverse->silo();
    silo->assertOutside();
    silo->sync(basebandMessageWork(messageType));
}

std::function<void()> QJCampOnlyHelper::basebandMessageWork(uint32_t messageType) {
    // The message waits for the silo, where the helper may be destroyed first: the work looks again.
    std::weak_ptr<bool> alive = fAlive;
    return [this, alive, messageType] {
        // Both tests are needed: the destructor sets the flag to false while the fAlive member
        // still exists, so the lock can succeed on a helper that is being torn down.
        const std::shared_ptr<bool> live = alive.lock();
        if (!live || !*live)
            return;
        GPS_LOG_DEBUG("QJ: QJCampOnlyHelper::onBaseBandMessage");
        if (messageType == kBasebandResetMessage)
            basebandInReset(true);
        else if (messageType == kBasebandUpMessage)
            basebandInReset(false);
        else
            GPS_LOG("#Warning CAMP: Unknown baseband message %u", messageType);
    };
}

void QJCampOnlyHelper::onDaemonStatusNotification(int, const QJDaemonStatus_Type::Notification& n,
                                                  const QJDaemonStatus_Type::NotificationData& data) {
    // Kept in a named variable so that it lasts until the callback returns; a temporary would be
    // destroyed at the end of this statement.
    const QJNotificationEntry entry =
        enterCallback(fUniverse, "QJCampOnlyHelper::onDaemonStatusNotification", this);
    GPS_LOG("CAMP: got daemon status notification");
    if (n == QJDaemonStatus_Type::kNotificationAirplaneMode) {
        const bool on = data.flag;
        GPS_LOG("CAMP: airplane mode turned [%s]", on ? "ON" : "OFF");
        suspendCamping(on, kSuspendReasonAirplaneMode);
    } else if (n == QJDaemonStatus_Type::kNotificationLockScreen) {
        const bool locked = data.flag;
        GPS_LOG("CAMP: display [%s]", locked ? "locked" : "unlocked");
        // An unlocked screen is a vote for camping and a locked one withdraws it. Unlocking in
        // kStateNotCamped makes the count at least 1 and so sends a camp request.
        voteForCamping(kCampingClientScreen, !locked);
    }
}

void QJCampOnlyHelper::onManagerNotification(int, const QJClientManager_Type::Notification& n,
                                             const QJClientManager_Type::NotificationData& data) {
    const QJNotificationEntry entry =
        enterCallback(fUniverse, "QJCampOnlyHelper::onManagerNotification", this);
    GPS_LOG("CAMP: got manager notification with data ref This [0x%p]", static_cast<const void*>(this));
    if (n == QJClientManager_Type::kNotificationLocationServicesEnabledStatus) {
        const int32_t enabled = data.second;
        GPS_LOG("CAMP: location service status enabled [%d]", enabled);
        // Only zero suspends; any other value clears this reason.
        suspendCamping(enabled == 0, kSuspendReasonLocationServicesOff);
    }
}

void QJCampOnlyHelper::onTelephonyNotification(int, const QJTelephonyService_Type::Notification& n,
                                               const QJTelephonyService_Type::NotificationData&) {
    const QJNotificationEntry entry =
        enterCallback(fUniverse, "QJCampOnlyHelper::onTelephonyNotification", this);
    const std::string name = QJTelephonyService_Type::notificationName(n);
    GPS_LOG("CAMP: received YV notification %s", name.c_str());
    // The notification carries no status that is used here: the handlers ask isRegisteredOnCell
    // themselves.
    if (name == QJTelephonyService_Type::kRegistrationStatusChanged) {
        Lock lock(fMutex);
        handleEvent(kEventTelephonyNotification);
    }
}

// --- registrations ------------------------------------------------------------------------------------

void QJCampOnlyHelper::registerBasebandResets() {
    // Also the mark that this has run. If creation fails it stays null, and the next
    // registerForNotifications tries again.
    fBasebandController = TelephonyBasebandCreateController();
    if (!fBasebandController) {
        GPS_LOG_FAULT("CAMP: couldn't get telephony reference");
        return;
    }
    std::weak_ptr<bool> alive = fAlive;
    fBasebandInterest = PVRegistry::addGeneralInterest(PVRegistry::firstMatching("VeltrixBaseband"),
                                                       QJCommonGetRunLoop(), kPVRunLoopCommonModes,
                                                       [this, alive](uint32_t messageType, void* argument) {
                                                           if (alive.lock())
                                                               onBaseBandMessage(messageType, argument);
                                                       });
    if (!fBasebandInterest)
        GPS_LOG_FAULT("CAMP: Could not register for baseband state!");
}

// Creates only what is not there yet, so repeated calls add no second registration.
void QJCampOnlyHelper::registerForNotifications() {
    Lock lock(fMutex);
    if (!fCampingEnabled) {
        GPS_LOG("CAMP: camping disabled. Not registering for screen notifications");
        return;
    }
    if (!fUniverse || fUniverse->isIsolated())
        return;
    if (!fDaemonStatusClient) {
        fDaemonStatusClient = QJDaemonStatus_Type::Client::create(&statusTrampoline, this, fUniverse);
        fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationLockScreen);
        fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationAirplaneMode);
        GPS_LOG("CAMP: registering for screen notificaitons with client [%p]",
                static_cast<const void*>(fDaemonStatusClient.get()));
    }
    if (!fBasebandController)
        registerBasebandResets();
    if (!fClientManagerClient) {
        fClientManagerClient = QJClientManager_Type::Client::create(&managerTrampoline, this, fUniverse);
        fClientManagerClient->registerForNotification(
            QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
        GPS_LOG("CAMP: got location service notification client [%p]",
                static_cast<const void*>(fClientManagerClient.get()));
    }
    if (!fTelephonyClient) {
        fTelephonyClient = QJTelephonyService_Type::Client::create(&telephonyTrampoline, this, fUniverse);
        fTelephonyClient->registerForNotification(QJTelephonyService_Type::kRegistrationStatusChanged);
    }
}

// Also called when nothing was registered, where each reset does nothing. The state, votes and
// suspend reasons are kept.
void QJCampOnlyHelper::unregisterForNotifications() {
    Lock lock(fMutex);
    GPS_LOG(
        "CAMP: unregistering for notificaitons with screen client [%p], telephony ref [%p], manager client "
        "[%p]",
        static_cast<const void*>(fDaemonStatusClient.get()),
        static_cast<const void*>(fBasebandController.get()),
        static_cast<const void*>(fClientManagerClient.get()));
    fDaemonStatusClient.reset();
    fBasebandInterest.reset();
    fBasebandController.reset();
    fClientManagerClient.reset();
}

// --- what the owner and tests read --------------------------------------------------------------------

QJCampOnlyHelper::CampingState QJCampOnlyHelper::state() const {
    Lock lock(fMutex);
    return fState;
}

bool QJCampOnlyHelper::isCampingEnabled() const {
    Lock lock(fMutex);
    return fCampingEnabled;
}

bool QJCampOnlyHelper::isSuspended() const {
    Lock lock(fMutex);
    return fSuspend;
}

// Looks at the votes alone, so it can be true during a suspension, a reset or a back-off.
bool QJCampOnlyHelper::isCampingWanted() const {
    return numVotes() > 0;
}

// Gives 1 for a vote to camp, 0 for a withdrawn one, and -1 for a client that is out of range or
// has never voted.
int QJCampOnlyHelper::voteOf(int32_t client) const {
    Lock lock(fMutex);
    if (client < 0 || client >= int32_t(fVotes.size()) || fVotes[size_t(client)].time < 0)
        return -1;
    return fVotes[size_t(client)].vote ? 1 : 0;
}
