/*
 * Turns calls from the positioning controller and wait-timer firings into events for a small state
 * machine that follows SUPL sessions on the baseband. Handlers with a payload store it in a member
 * such as fResponse or fCommType and then call handleEvent(), because the state handlers read the
 * member rather than an argument. A state handler returns the next state, and handleEvent()
 * performs the exit and enter steps. Requests to the baseband go through the proxy from pds().
 * Entering idle or disabled clears the session fields, so the end reason is delivered earlier, in
 * the session's exit step.
 */
#include "Daemon/Positioning/GPS/Baseband/QJSuplHelper.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cstring>
#include <limits>

using namespace QJQmiClientManager_Type;

namespace {
// The answers stored in SuplNiResponse::response. A decision other than kSuplAllow counts as a
// refusal, so an unknown value cannot start a session.
constexpr int32_t kSuplAllow = 1, kSuplDeny = 0;
} // namespace

const char* QJSuplHelper::stateName(int32_t state) {
    switch (state) {
    case kStateNotInitialized:
        return "kStateNotInitialized";
    case kStateIdle:
        return "kStateIdle";
    case kStateSessionInProgress:
        return "kStateSessionInProgress";
    case kStateDisabled:
        return "kStateDisabled";
    default:
        return "UnknownState";
    }
}

const char* QJSuplHelper::eventName(int32_t event) {
    static const char* const kNames[] = {"kEventNotInitialized",
                                         "kEventEnter",
                                         "kEventExit",
                                         "kEventTlvReceived",
                                         "kEventEmergencyCall",
                                         "kEventWaitTimer",
                                         "kEventPeriodicSessionProgress",
                                         "kEventBasebandReset",
                                         "kEventBasebandUp",
                                         "kEventSuplStart",
                                         "kEventSuplDone",
                                         "kEventCommEvent",
                                         "kEventUserResponse",
                                         "kEventFix",
                                         "kEventSessionStatus",
                                         "kEventEnable",
                                         "kEventDisable",
                                         "kEventAbort"};
    // The table starts at event -1, hence the shift by one: kEventSuplDone is 9 and reads
    // kNames[10]. A new event must be added to the enum and the table at the same position, and
    // the bound follows kEventAbort as the last one.
    return event >= -1 && event <= kEventAbort ? kNames[event + 1] : "UnknownEvent";
}

QJSuplHelper::QJSuplHelper(std::shared_ptr<QJSilo> silo, std::shared_ptr<QJServiceVendor> vendor)
    : fSilo(std::move(silo)), fVendor(vendor),
      fPowerAssertion(std::make_unique<QJPowerAssertion>("SuplHelper", this, kPowerAssertionTimeout)) {
    QJDaemonSettings::instance()->getExact("GpsSimulateSuplEndTimeout", fSimulateSuplEndTimeout);
    if (fSimulateSuplEndTimeout)
        GPS_LOG("#Warning SUPL: simulating supl end timeout");
    clear();
    fHandlers[kStateIdle] = &QJSuplHelper::handleState_kStateIdle;
    fHandlers[kStateSessionInProgress] = &QJSuplHelper::handleState_kStateSessionInProgress;
    fHandlers[kStateDisabled] = &QJSuplHelper::handleState_kStateDisabled;
    // The state is set by hand because no state precedes it; the enter event then runs the
    // disabled handler's setup without an exit step. The handler table must be filled before this
    // dispatch. SUPL stays off until setEnabled(true).
    fState = kStateDisabled;
    handleEvent(kEventEnter);
}

// Destruction dispatches no exit event, so a session still running at this point does not report
// its end through the callback.
QJSuplHelper::~QJSuplHelper() {
    *fAlive = false;
    if (fWaitTimer) {
        fWaitTimer->invalidate();
        fWaitTimer.reset();
    }
    fCallbacks.clear();
    fPowerAssertion.reset();
}

bool QJSuplHelper::powerAssertionHeld() const {
    return fPowerAssertion && fPowerAssertion->isHeld();
}

// Keeps at most one handler per event number: an existing one is erased first, and an empty
// handler therefore just removes it.
void QJSuplHelper::setEventCallback(int32_t event, SuplEventCallbackHandler handler) {
    auto it = fCallbacks.find(event);
    if (it != fCallbacks.end()) {
        GPS_LOG("SUPL: removing existing handler for event [%d]", event);
        fCallbacks.erase(it);
    } else {
        GPS_LOG("SUPL: no associated action for event [%d]. %s ", event, handler ? "" : "Already removed?");
    }
    if (handler) {
        auto stored = fCallbacks.emplace(event, std::move(handler)).first;
        GPS_LOG("SUPL: adding handler [0x%p] for event %d", static_cast<const void*>(&stored->second), event);
    }
}

void QJSuplHelper::setEndCallback(std::function<void(int32_t)> callback) {
    if (!callback) {
        setEventCallback(kCallbackSessionEnded, nullptr);
        return;
    }
    setEventCallback(kCallbackSessionEnded,
                     [callback = std::move(callback)](int32_t, SuplEventCallbackData* data) {
                         // The endReason member of the union is the valid one for this event.
                         // Missing data is reported as a general failure rather than as success.
                         callback(data ? int32_t(data->endReason) : int32_t(kEndGeneralFailure));
                     });
}

void QJSuplHelper::setEnabled(bool enabled) {
    // Stored before the event is dispatched, because ending a session reads fEnabled to choose
    // between idle and disabled. With the order reversed, disabling during a session would leave
    // the machine in idle.
    fEnabled = enabled;
    handleEvent(enabled ? kEventEnable : kEventDisable);
}

void QJSuplHelper::handleSuplInit(const SuplInfo& info, int decision) {
    SuplNiResponse response;
    response.response = decision == kSuplAllow ? kSuplAllow : kSuplDeny;
    response.info = info;
    handleUserResponse(response);
}

void QJSuplHelper::handleUserResponse(const SuplNiResponse& response) {
    fResponse = response;
    handleEvent(kEventUserResponse);
}

// An event with a protocol other than 0, 1 or 9 is dropped before fCommType is touched, so it
// neither rearms the wait timer nor changes the end reason.
void QJSuplHelper::handleCommEvent(const QJCommEvent& event) {
    if (event.fPdsCommEventProtocol != 0 && event.fPdsCommEventProtocol != 1 &&
        event.fPdsCommEventProtocol != 9) {
        GPS_LOG_ERROR("SUPL: unhandled comm protocol, %{public}d, event, %{public}d",
                      int(event.fPdsCommEventProtocol), int(event.fPdsCommEventType));
        return;
    }
    GPS_LOG("PDS Comm event 1X user plane received.");
    fCommType = event.fPdsCommEventType;
    handleEvent(kEventCommEvent);
}

void QJSuplHelper::handleFix(const FixInfo_t& fix) {
    fFix = fix;
    handleEvent(kEventFix);
}

void QJSuplHelper::handleSessionStatus(int32_t status) {
    fSessionStatus = status;
    handleEvent(kEventSessionStatus);
}

// Uses the status given earlier through setSuplEndStatus(), so that call has to come first. A
// successful end overrides a differing status: status 2 with success becomes kSuplEndStatusNoError
// (5). An end reason already recorded during the session is kept in both cases.
void QJSuplHelper::handleSuplEnd(bool success) {
    GPS_LOG("SUPL: SUPL_END success,%{public}d,end-reason,%{public}d", int(success), fSuplEndStatus);
    if (success && fSuplEndStatus != kSuplEndStatusNoError) {
        GPS_LOG("#Warning SUPL: SUPL_END success,%{public}d,end reason,%{public}d,expected,%{public}d", 1,
                fSuplEndStatus, kSuplEndStatusNoError);
        fSuplEndStatus = kSuplEndStatusNoError;
    }
    // A failed end with nothing else recorded is a failure, never a success.
    if (!success && fEndReason == kEndNoError && isActive())
        fEndReason = kEndGeneralFailure;
    // With the simulation setting on, the end is swallowed here and the session stays open until
    // another path, such as the wait timer, closes it.
    if (fSimulateSuplEndTimeout) {
        GPS_LOG("#Warning SUPL: simulating SUPL_END TIMEOUT. SUPPRESSING SUPL_END. Should timeout");
        return;
    }
    handleEvent(kEventSuplDone);
}

void QJSuplHelper::handleBasebandReset(bool inReset) {
    GPS_LOG("SUPL: baseband in reset [%d]", int(inReset));
    handleEvent(inReset ? kEventBasebandReset : kEventBasebandUp);
}

// --- the machine --------------------------------------------------------------------------------------

void QJSuplHelper::handleEvent(SuplEvent event) {
    GPS_LOG("SUPL: state,%{public}s,%{public}d,event,%{public}s,%{public}d", stateName(fState), fState,
            eventName(event), event);
    auto current = fHandlers.find(fState);
    if (current == fHandlers.end()) {
        GPS_LOG_ERROR("SUPL: no handler defined for state %{public}d", fState);
        return;
    }
    // Remembered because the handler may call handleEvent() itself, and the comparison below must
    // use the state this dispatch began in.
    const SuplState started = fState;
    const SuplState next = (this->*current->second)(event);
    // A nested dispatch has already moved the machine on.
    if (next == started || fState != started)
        return;
    // Looked up before the exit step, so a state without a handler leaves the current state intact
    // instead of half left.
    auto handler = fHandlers.find(next);
    if (handler == fHandlers.end()) {
        GPS_LOG_ERROR("SUPL: no handler defined for state %{public}d", next);
        return;
    }
    (this->*current->second)(kEventExit);
    // Changed between exit and enter, so isActive() is still true while the session-ended callback
    // runs, and already true while the session-started callback runs. The states returned by the
    // exit and enter calls are ignored.
    fState = next;
    (this->*handler->second)(kEventEnter);
}

void QJSuplHelper::logState(const char* function, SuplEvent event) const {
    GPS_LOG("%{public}s SUPL: state,%{public}s,%{public}d,event,%{public}s,%{public}d", function,
            stateName(fState), fState, eventName(event), event);
}

void QJSuplHelper::unexpected(SuplEvent event) const {
    GPS_LOG_ERROR("SUPL: unexpected event %{public}d in state %{public}d ", event, fState);
}

// Resets what belongs to one session; fEnabled, fSuplInitialized and the UDP port setting survive.
// It runs on entering idle or disabled, so endReason() reads kEndNoError once the session has been
// left.
void QJSuplHelper::clear() {
    setupWaitTimer(0);
    fResponse = SuplNiResponse{};
    fSuplEndStatus = kSuplEndStatusNoError;
    fCommType = kCommTypeNone;
    fEndReason = kEndNoError;
    fFix = FixInfo_t{};
    fSessionStatus = kSessionStatusNone;
    fWaitCount = 0;
    fStartTime = 0;
    fInProgressCounter = 0;
}

QJSuplHelper::SuplState QJSuplHelper::handleState_kStateDisabled(SuplEvent event) {
    logState(__PRETTY_FUNCTION__, event);
    switch (event) {
    case kEventEnter:
        clear();
        break;
    case kEventExit:
    case kEventBasebandUp:
        break;
    case kEventBasebandReset:
        // Forgetting the setup here makes the next entry into idle send the configuration again. A
        // baseband that comes up while disabled is not configured until then.
        fSuplInitialized = false;
        GPS_LOG("#Warning SUPL: baseband reset. state disabled");
        break;
    case kEventUserResponse:
        if (fResponse.response == kSuplAllow) {
            GPS_LOG("#Warning SUPL: got allow when disabled. changing to deny");
            fResponse.response = kSuplDeny;
        }
        // The refusal is still sent while disabled, so the request gets an answer.
        if (auto manager = pds())
            manager->sendSuplNiResponse(fResponse);
        break;
    case kEventEnable:
        return kStateIdle;
    case kEventDisable:
        GPS_LOG("#Warning SUPL: already disabled");
        break;
    default:
        unexpected(event);
        break;
    }
    return kStateDisabled;
}

QJSuplHelper::SuplState QJSuplHelper::handleState_kStateIdle(SuplEvent event) {
    logState(__PRETTY_FUNCTION__, event);
    switch (event) {
    case kEventEnter:
        // The setup may be deferred when the client is not running. fSuplInitialized then stays
        // false, and the next kEventBasebandUp or entry into idle tries again.
        clear();
        if (!fSuplInitialized)
            initializeSupl();
        break;
    case kEventExit:
    case kEventEnable:
        break;
    case kEventBasebandReset:
        GPS_LOG("#Warning SUPL: baseband reset. already in idle");
        fSuplInitialized = false;
        break;
    case kEventBasebandUp:
        if (!fSuplInitialized)
            initializeSupl();
        else
            GPS_LOG("SUPL: already initalized. Resuming from low power?");
        break;
    case kEventUserResponse: {
        auto manager = pds();
        // A refusal is passed on and starts no session, so no timer, power assertion or callback
        // is involved.
        if (fResponse.response != kSuplAllow) {
            if (manager)
                manager->sendSuplNiResponse(fResponse);
            break;
        }
        if (manager) {
            // The service state is prepared before the acceptance is sent. Later hardware has its
            // ongoing session cancelled and the service state turned off first; the other branch
            // turns it on with a mask.
            if (QJPlatformInfo::isLaterThanHardwareFamily4()) {
                manager->sendCancelOngoingSession();
                manager->sendSetGpsServiceState(false);
            } else {
                manager->sendSetGpsServiceStateWithMask(true, 2);
            }
            manager->sendSuplNiResponse(fResponse);
        }
        // The session state is entered even when no manager was available; with nothing arriving
        // from the baseband, the wait timer then ends it as a timeout.
        return kStateSessionInProgress;
    }
    case kEventDisable:
        return kStateDisabled;
    default:
        unexpected(event);
        break;
    }
    return kStateIdle;
}

QJSuplHelper::SuplState QJSuplHelper::elapsedCheck(SuplState stay) {
    if (fStartTime > 0 && monotonicNow() - fStartTime > fWaitInterval) {
        fEndReason = kEndTimeout;
        return kStateIdle;
    }
    return stay;
}

QJSuplHelper::SuplState QJSuplHelper::sessionStatus() {
    switch (fSessionStatus) {
    case 0:
    case 1:
        // Progress statuses rearm the timer without an elapsed-time check, so they can carry a
        // session past 60 s. The counter is their limit: it starts at 0, lets 300 of them through,
        // and the 301st ends the session.
        if (fInProgressCounter++ < kMaxInProgressCount) {
            setupWaitTimer(fWaitInterval);
            return kStateSessionInProgress;
        }
        GPS_LOG("#Warning SUPL: fInProgressCounter,%d > kMaxInProgressCount, %d. terminating session",
                fInProgressCounter, kMaxInProgressCount);
        fEndReason = kEndTimeout;
        return kStateIdle;
    // Statuses 2 to 8 record a reason but do not leave the session. The exit comes with the SUPL
    // end, or with the timer, which overwrites the reason with kEndTimeout.
    case 2:
        GPS_LOG("#Warning SUPL: Fix status general FAILURE.");
        fEndReason = kEndGeneralFailure;
        break;
    case 3:
        GPS_LOG("#Warning SUPL: Fix status TIMEOUT.");
        fEndReason = kEndTimeout;
        break;
    case 4:
    case 5:
        GPS_LOG("SUPL: Fix status USER ENDED.");
        fEndReason = kEndEnded;
        break;
    case 6:
        GPS_LOG("#Warning SUPL: Fix status OFFLINE.");
        fEndReason = kEndEnded;
        break;
    case 7:
        GPS_LOG("#Warning SUPL: Fix status GPS LOCKED.");
        fEndReason = kEndEnded;
        break;
    case 8:
        GPS_LOG("#Warning SUPL: Fix status E911 in progress.");
        fEndReason = kEndEnded;
        break;
    default:
        // Other statuses, including the cleared value 9, do not rearm the timer and still end a
        // session that has run too long.
        return elapsedCheck(kStateSessionInProgress);
    }
    return kStateSessionInProgress;
}

void QJSuplHelper::callback(SuplCallbackEvent event, SuplEventCallbackData& data) {
    auto it = fCallbacks.find(event);
    if (it != fCallbacks.end() && it->second)
        it->second(event, &data);
}

QJSuplHelper::SuplState QJSuplHelper::handleState_kStateSessionInProgress(SuplEvent event) {
    logState(__PRETTY_FUNCTION__, event);
    switch (event) {
    case kEventEnter: {
        fPowerAssertion->takePowerAssertion("kEventEnter");
        // The callback gets a pointer to this local copy, so a request arriving during the call
        // can overwrite fResponse without changing what it reads. The pointer is valid only until
        // the callback returns.
        const SuplNiResponse copy = fResponse;
        SuplEventCallbackData data;
        data.response = &copy;
        callback(kCallbackSessionStarted, data);
        fWaitCount = 0;
        setupWaitTimer(fWaitInterval);
        fEndReason = kEndNoError;
        // From here the elapsed-time checks are active; they treat a start time of 0 as no
        // session.
        fStartTime = monotonicNow();
        fInProgressCounter = 0;
        break;
    }
    case kEventExit: {
        fPowerAssertion->releasePowerAssertion();
        fInProgressCounter = 0;
        fWaitCount = 0;
        setupWaitTimer(0);
        fStartTime = 0;
        GPS_LOG("SUPL: session ended with reason %{public}d, no-error=%{public}d, supl reason %{public}d",
                fSuplEndStatus, kSuplEndStatusNoError, fEndReason);
        auto manager = pds();
        if (manager)
            manager->sendSetGpsServiceState(false);
        if (fSimulatorMode) {
            GPS_LOG("#Warning SUPL: simulator mode, clearing gnss data");
            if (manager)
                manager->clearGnssData();
        }
        // Reported last, after the timer is stopped and the service state is off. fEndReason is
        // still intact because the next state's enter step is what clears it.
        SuplEventCallbackData data;
        data.endReason = SuplEndReason(fEndReason);
        callback(kCallbackSessionEnded, data);
        break;
    }
    case kEventWaitTimer:
        GPS_LOG("SUPL: timed out waiting for session progress");
        ++fWaitCount;
        // Two limits apply: the sixth firing, or a firing more than 60 s after the start. If a
        // communication event at 20 s moves the timer to 80 s, that first firing already ends the
        // session, since 80 is greater than 60.
        if (fWaitCount > kMaxWaitTimerCount ||
            (fStartTime > 0 && monotonicNow() - fStartTime > fWaitInterval)) {
            fEndReason = kEndTimeout;
            return kStateIdle;
        }
        setupWaitTimer(fWaitInterval);
        break;
    case kEventBasebandReset:
        GPS_LOG("#Warning SUPL: baseband reset during supl session");
        // Cleared before returning, because entering idle tests this flag and sends the setup
        // again if the client is running.
        fSuplInitialized = false;
        // The session is gone with the baseband: never reported as a success.
        if (fEndReason == kEndNoError)
            fEndReason = kEndEnded;
        return kStateIdle;
    case kEventBasebandUp:
        GPS_LOG("#Warning SUPL: bb up when session already in progress. Did just onWake()?");
        break;
    case kEventSuplDone:
        return fEnabled ? kStateIdle : kStateDisabled;
    case kEventCommEvent:
        switch (fCommType) {
        case 0:
            GPS_LOG("SUPL: CommEvent_Begin");
            setupWaitTimer(fWaitInterval);
            break;
        case 1:
            GPS_LOG("SUPL: CommEvent_Connected");
            setupWaitTimer(fWaitInterval);
            break;
        case 3:
            GPS_LOG("SUPL: CommEvent_Done. Assistance data downloaded");
            break;
        default:
            GPS_LOG("#Warning Unusual COM event failure response returned %d", int(fCommType));
            // The failure is only recorded; the session goes on until its end arrives or the time
            // limit passes.
            fEndReason = kEndCommFailure;
            break;
        }
        return elapsedCheck(kStateSessionInProgress);
    case kEventUserResponse:
        // A second request is refused whatever the controller decided, and the running session
        // keeps its timer and counters.
        fResponse.response = kSuplDeny;
        GPS_LOG("#Warning SUPL: received user response to allow SUPL while another still ongoing. Denying");
        if (auto manager = pds())
            manager->sendSuplNiResponse(fResponse);
        break;
    case kEventFix:
        GPS_LOG("SUPL: got fix. should get supl done soon");
        break;
    case kEventSessionStatus:
        return sessionStatus();
    case kEventDisable:
        GPS_LOG("#Warning SUPL: disabled during session");
        // fEnabled is already false when this comes from setEnabled(), so the nested abort ends in
        // the disabled state. The state returned below equals the one this dispatch began in, so
        // the outer call makes no second transition.
        handleEvent(kEventAbort);
        break;
    case kEventAbort:
        GPS_LOG("#Warning SUPL: aborted during session");
        fEndReason = kEndEnded;
        // Dispatched directly rather than through handleSuplEnd(), so the simulated end timeout
        // cannot hold back an abort. The reason has to be set first, since the exit step reports
        // it.
        handleEvent(kEventSuplDone);
        break;
    default:
        unexpected(event);
        return elapsedCheck(kStateSessionInProgress);
    }
    return kStateSessionInProgress;
}

// --- the baseband -------------------------------------------------------------------------------------

std::vector<QJGpsUtilities::ApnInfo> QJSuplHelper::allowedApns() {
    return QJGpsUtilities::getAllowedWcdmaInternetApns();
}

// Sends the configuration and marks it done. If the client is not running it returns with the flag
// unset, which is what allows a later retry. The UDP port value is read here, so a change made
// afterwards takes effect at the next setup.
void QJSuplHelper::initializeSupl() {
    auto manager = pds();
    if (!manager || !manager->syncgetIsClientRunning()) {
        GPS_LOG("SUPL: client not running. defer supl initialization");
        return;
    }
    manager->sendSetSuplUdpConfig(fUdpPortConfig);
    manager->initializeSupl();
    manager->sendGetSuplHslpAddress();
    // The carrier's entries are outside input: a name past the APN limit is never handed on.
    std::vector<QJGpsUtilities::ApnInfo> apns;
    for (auto& entry : allowedApns()) {
        // A name of exactly the maximum length is kept; a longer one is skipped whole rather than
        // cut, as a shortened name would be a different APN.
        if (entry.apn.size() > kMaxApnNameLength) {
            GPS_LOG_ERROR("SUPL: apn name of %{public}d characters exceeds %{public}d. Skipping",
                          int(entry.apn.size()), int(kMaxApnNameLength));
            continue;
        }
        apns.push_back(std::move(entry));
    }
    if (apns.empty()) {
        GPS_LOG_ERROR("SUPL: supported, but no WCDMA apns!");
        GPS_LOG_ERROR("SUPL: can't find CB with usable APN");
    } else {
        bool isFallback = false;
        // Needs a non-empty list, since the result is dereferenced without a null check.
        const QJGpsUtilities::ApnInfo* chosen = QJGpsUtilities::preferredSuplApn(apns, &isFallback);
        if (isFallback)
            GPS_LOG("#Warning SUPL: using first apn [%s]", chosen->apn.c_str());
        SuplApnProfiles profile;
        QJGpsUtilities::makeSuplApnProfile(profile, *chosen);
        manager->sendSetSuplApnProfiles(profile);
    }
    // Set even when no usable APN was found, so the setup is not repeated until a baseband reset
    // clears the flag.
    fSuplInitialized = true;
}

void QJSuplHelper::setupWaitTimer(double seconds) {
    // One timer is created on first use and then reused. Without a silo there is none, and the
    // time limit is checked only when other events arrive.
    if (!fWaitTimer) {
        if (!fSilo)
            return;
        fWaitTimer = fSilo->newTimer();
        // The weak reference expires with the helper, so a late firing returns before using this.
        std::weak_ptr<bool> alive = fAlive;
        fWaitTimer->setHandler([this, alive] {
            if (!alive.lock())
                return;
            GPS_LOG("SUPL: wait timer fired");
            handleEvent(kEventWaitTimer);
        });
    }
    // Zero, negative, infinite and NaN delays all fail this test and disable the timer; callers
    // pass 0 to stop it.
    if (seconds > 0 && seconds < std::numeric_limits<double>::max()) {
        fWaitTimer->setNextFireAfterDelay(seconds);
        GPS_LOG("SUPL: wait timer set for %lf seconds later", seconds);
    } else {
        fWaitTimer->setNextFireTime(kQJTimerNever);
        GPS_LOG("SUPL: wait timer disabled");
    }
}

std::shared_ptr<QJQmiPdsManagerProtocol> QJSuplHelper::pds() const {
    // The vendor is held weakly and the proxy is fetched on each call, so the result can be null
    // and callers have to test it.
    auto vendor = fVendor.lock();
    return vendor ? vendor->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager") : nullptr;
}

double QJSuplHelper::monotonicNow() const {
    // Converts nanoseconds to seconds, the unit of fStartTime and fWaitInterval: 61500000000
    // becomes 61.5.
    return double(PVMachContinuousTime()) * 1e-9;
}
