/*
 * Turns communication events, session statuses and emergency changes into events for a four-state
 * machine, filling one session report along the way. The public entry points write what they know
 * (protocol, fix, method, emergency flag) before they hand an event over; the state handlers then
 * stamp times and outcome and return the next state. An outcome is not reported where it is
 * decided: the handler records errorCode and returns a resting state, whose entry runs closeOut()
 * to report and clear it. An errorCode of kUnknownError therefore means that no outcome has been
 * recorded yet.
 */
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrControlPlane.h"

#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrNilrTypes.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrSupl.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <iterator>

namespace {

constexpr const char* kUnexpectedIdle = "#warning Cplane unexpected event in Idle State";
constexpr const char* kUnexpectedReady = "#warning #Cplane unexpected event in Ready State";

// The Lingering state's spurious-event lines (errors).
void lingering(const char* what) {
    // The %.0s precision prints nothing but still consumes an argument, so the string ahead of
    // what has to stay; without it what would land in the wrong slot. The other log calls with
    // this msg field work the same way.
    QJ_QMI_ERROR(
        "{\"msg%{public}.0s\":\"#warning #Cplane control plane %{public}s in Lingering state, spurious "
        "event received\"}",
        "", what);
}

// Names the raw protocol number for the report only. It knows more than the event switch in
// handleCommEvent(): 3 becomes kRRLP here, yet raises no event there.
Emergency::PositionProtocol protocolOfCommEvent(uint8_t protocol) {
    switch (protocol) {
    case 2:
        return Emergency::kRRC;
    case 3:
        return Emergency::kRRLP;
    case 10:
        return Emergency::kLPP;
    default:
        return Emergency::kUnknownProtocol;
    }
}

} // namespace

QJZephyrControlPlane::QJZephyrControlPlane(PVDispatchQueueRef queue, bool isConformance,
                                           QJZephyr::DeviceExecuteWrapper /*executeWrapper*/,
                                           QJZephyr::EmergencyMTXCallback mtxCallback)
    : fMachine(QJStateMachine<QJZephyrControlPlane>::noDelete(this)), fIsConformance(isConformance),
      fMTXCallback(std::move(mtxCallback)) {
    // Checked before the move below, after which the parameter may no longer hold the queue.
    PV_ASSERT_MSG(queue != nullptr, "queue");
    fMachine.setStateHandler(kIdle, &QJZephyrControlPlane::idle);
    fMachine.setStateHandler(kReady, &QJZephyrControlPlane::ready);
    fMachine.setStateHandler(kSession, &QJZephyrControlPlane::session);
    fMachine.setStateHandler(kLingeringSession, &QJZephyrControlPlane::lingeringSession);
    fMachine.callbackQueue = std::move(queue);
    fSessionReport.reset();
    // The handlers, the queue and a cleared report have to be in place before the machine gets its
    // first state. Conformance mode starts in Ready because its sessions run without an emergency
    // to open them.
    fMachine.initialize(fIsConformance ? kReady : kIdle);
    QJ_QMI_DEFAULT(
        "{\"msg%{public}.0s\":\"#Cplane ,Initialized state machine\", \"fIsConformance\":%{public}d}", "",
        int(fIsConformance));
}

void QJZephyrControlPlane::process_EmergencyStateChange(int32_t state) {
    // Stored before the event goes out because the no-event timeout handlers read the flag. An
    // event is raised on every call, changed or not, so an exit that arrives in Idle is logged
    // there as unexpected.
    fInEmergency = QJEmergencyController::isCellularEmergency(state);
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#Cplane\", \"Emergency\":%{public}d}", "", int(fInEmergency));
    fMachine.handleEvent(fInEmergency ? kEmergencyEnter : kEmergencyExit);
}

void QJZephyrControlPlane::handleCommEvent(const QJZephyrNilrTypes::CommEvent& commEvent) {
    const int type = commEvent.type;
    const int protocol = commEvent.protocol;
    // Kept even when the type or protocol turns out to raise no event below.
    fSessionReport.protocol = protocolOfCommEvent(commEvent.protocol);
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#Cplane\", \"protocol\":%{public, location:escape_only}s, "
                   "\"type\":%{public}d}",
                   "", Emergency::QJEmergencyProtocolName(fSessionReport.protocol).c_str(), type);
    auto unusual = [&] {
        QJ_QMI_FAULT("{\"msg%{public}.0s\":\"#Cplane Unusual COM event failure response returned\", "
                     "\"protocol\":%{public}d, \"type\":%{public}d}",
                     "", protocol, type);
    };
    // The same type number can differ by protocol: type 1 counts as assistance for protocol 10 but
    // is unusual for protocol 2. Unusual combinations are logged and leave the state machine
    // alone.
    switch (protocol) {
    case 2: // WCDMA control plane
        if (type == 3)
            fMachine.handleEvent(kNILRReceived);
        else if (type == 0)
            fMachine.handleEvent(kNIAssistanceReceived);
        else
            unusual();
        break;
    case 10: // LTE control plane
        if (type == 0 || type == 1)
            fMachine.handleEvent(kNIAssistanceReceived);
        else if (type == 3)
            fMachine.handleEvent(kNILRReceived);
        else
            unusual();
        break;
    default:
        QJ_QMI_FAULT("{\"msg%{public}.0s\":\"#Cplane Unusual COM event failure response returned\", "
                     "\"protocol\":%{public}d}",
                     "", protocol);
        break;
    }
}

void QJZephyrControlPlane::handleSessionStatus(const GNSS::PerEpochData& fix, uint32_t status,
                                               uint32_t method) {
    QJ_QMI_DEFAULT(
        "{\"msg%{public}.0s\":\"#Cplane,Session Status\", \"session status\":%{public}u, "
        "\"lat\":%{private}.7f, \"lon\":%{private}.7f, \"hunc\":%{public}.2f, \"vunc\":%{public}.2f, "
        "\"position_source\":%{public}u}",
        "", unsigned(status), fix.lat, fix.lon, fix.hunc, fix.vunc, unsigned(fix.source));
    // The fix is copied before the status is turned into an event, since a final status leads to
    // closeOut(), which reports and then clears these fields. It is copied for every status, so an
    // in-progress position is overwritten by the next one.
    fSessionReport.latitude = fix.lat;
    fSessionReport.longitude = fix.lon;
    fSessionReport.altitude = fix.altitude;
    fSessionReport.accuracy = fix.hunc;
    fSessionReport.methodType = method == 0   ? Emergency::kStandalone
                                : method == 1 ? Emergency::kMSBased
                                : method == 2 ? Emergency::kMSAssisted
                                              : Emergency::kUnknownMethod;
    fSessionReport.source = QJZephyrSupl::reportSource(fix.source);
    // Five codes share kNIAbort, so the report cannot tell them apart. A code above 9 raises no
    // event, though its fix has already been stored.
    switch (status) {
    case 0:
        fMachine.handleEvent(kNISuccess);
        break;
    case 1:
    case 8:
        fMachine.handleEvent(kNIInProgress);
        break;
    case 2:
        fMachine.handleEvent(kNIFailure);
        break;
    case 3:
        fMachine.handleEvent(kNITimeout);
        break;
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
        fMachine.handleEvent(kNIAbort);
        break;
    default:
        break;
    }
}

void QJZephyrControlPlane::printSessionStatus() {
    Emergency::QJEmergencySessionReport& r = fSessionReport;
    r.sessionType = Emergency::kControlPlane;
    QJZephyrSupl::logSummary("#Cplane,Summary Status", r);
    r.logReport();
    if (fMTXCallback)
        fMTXCallback(r);
}

// ---- actions ----

void QJZephyrControlPlane::unexpected(const char* line, int event) const {
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"%{public}s\", \"event\":%{public, location:escape_only}s}", "",
                   line, eventToString(event));
}

// Entry action shared by Idle and Ready. Both timers are cancelled first so that one armed by the
// finished session cannot fire into the next.
void QJZephyrControlPlane::closeOut(const char* stateName) {
    fMachine.cancelTimeoutEvent(kNINoProgressTimeout);
    fMachine.cancelTimeoutEvent(kNINoEventTimeOut);
    // Arrivals with no outcome, such as the first one or a session dropped after the no-event
    // timeout, produce no report.
    if (fSessionReport.errorCode != Emergency::kUnknownError) {
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#Cplane calling printSessionStatus from %{public}s State\", "
                       "\"event\":\"Enter\"}",
                       "", stateName);
        printSessionStatus();
    }
    // Must follow the print. It also returns errorCode to its undecided value, without which the
    // same outcome would be reported again on the next arrival.
    fSessionReport.reset();
}

// Stamps the end time only; the state changes through the value the handler returns.
void QJZephyrControlPlane::stop() {
    fSessionReport.stopTime = PVAbsoluteTimeGetCurrent();
}

// Call stop() first, because the time to fix is taken from its stamp: a start of 100.0 and a stop
// of 112.5 give a ttff of 12.5 seconds.
void QJZephyrControlPlane::successStamp() {
    fSessionReport.errorCode = Emergency::kSuccess;
    fSessionReport.positionValid = true;
    // A session whose start was never seen has no time to fix (rather than one counted from -1).
    if (fSessionReport.startTime >= 0)
        fSessionReport.ttff = fSessionReport.stopTime - fSessionReport.startTime;
}

// ---- handlers ----

int QJZephyrControlPlane::idle(int event) {
    switch (event) {
    case kEnter:
        closeOut("Idle");
        break;
    case kExit:
    // These can trail in after a session has closed and are dropped without a warning.
    case kNIInProgress:
    case kNINoEventTimeOut:
        break;
    case kEmergencyEnter:
        return kReady;
    default:
        unexpected(kUnexpectedIdle, event);
        break;
    }
    return kIdle;
}

int QJZephyrControlPlane::ready(int event) {
    switch (event) {
    case kEnter:
        closeOut("Ready");
        break;
    case kEmergencyExit:
        // In conformance mode this is Ready itself, so the end of an emergency does not take the
        // machine to Idle.
        return restingState();
    case kNIAssistanceReceived:
        QJ_QMI_DEFAULT("#Cplane Comm Begin/Open event received, expecting nilr shortly");
        return kSession;
    case kNILRReceived:
        QJ_QMI_DEFAULT("#warning #Cplane NILR received before assistance was received");
        // The request is what the session is timed from, early or not.
        fSessionReport.startTime = PVAbsoluteTimeGetCurrent();
        return kSession;
    // Belongs to a session already closed, so no outcome is recorded and nothing is reported for
    // it.
    case kNIFailure:
    case kNIAbort:
        QJ_QMI_DEFAULT("#Cplane Failure/Abort received from previous session");
        break;
    case kNITimeout:
    case kNISuccess:
    case kNINoProgressTimeout:
        unexpected(kUnexpectedReady, event);
        break;
    default:
        break;
    }
    return kReady;
}

int QJZephyrControlPlane::session(int event) {
    switch (event) {
    case kEnter:
        // Armed once on entry and not extended by progress, so it bounds the whole session at 120
        // seconds.
        fMachine.setTimeoutEvent(kNINoEventTimeOut, kNoEventTimeoutSeconds);
        break;
    case kEmergencyExit:
        // With no outcome yet, the session is kept alive in Lingering to wait for one. If the
        // no-progress timeout has already recorded kTimeout, the resting state's entry reports
        // that instead.
        if (fSessionReport.errorCode == Emergency::kUnknownError)
            return kLingeringSession;
        return restingState();
    case kNILRReceived:
        QJ_QMI_DEFAULT("#Cplane NILR Session is active");
        // A repeated request restarts the clock. After an entry through assistance alone, this is
        // the first start time the session gets.
        fSessionReport.startTime = PVAbsoluteTimeGetCurrent();
        break;
    case kNITimeout:
        stop();
        fSessionReport.errorCode = Emergency::kTimeout;
        return kReady;
    case kNIFailure:
        stop();
        fSessionReport.errorCode = Emergency::kNotEnoughSatellites;
        return kReady;
    case kNISuccess:
        stop();
        successStamp();
        return kReady;
    case kNIAbort:
        stop();
        fSessionReport.errorCode = Emergency::kAborted;
        return kReady;
    case kNIInProgress:
        // Each in-progress status sets the 3-second limit anew; before the first one no such limit
        // runs.
        fMachine.setTimeoutEvent(kNINoProgressTimeout, kNoProgressTimeoutSeconds);
        QJ_QMI_DEFAULT("#Cplane Session in Progress");
        break;
    // Records a provisional outcome but stays in Session. With the last progress at 10 s, kTimeout
    // is recorded at 13 s; a success at 20 s replaces it, while silence leaves it to be reported
    // when the 120-second limit ends the session.
    case kNINoProgressTimeout:
        stop();
        fSessionReport.errorCode = Emergency::kTimeout;
        QJ_QMI_DEFAULT("#warning #Cplane Session in Progress not received for 3 secs, timing out");
        break;
    case kNINoEventTimeOut:
        // Sets no errorCode of its own, so a session that never had an outcome ends here without a
        // report.
        return fInEmergency ? kReady : restingState();
    default:
        break;
    }
    return kSession;
}

int QJZephyrControlPlane::lingeringSession(int event) {
    switch (event) {
    case kEnter:
        // Gives the outcome a fresh 120 seconds, counted from the end of the emergency and not
        // from the start of the session.
        fMachine.setTimeoutEvent(kNINoEventTimeOut, kNoEventTimeoutSeconds);
        break;
    case kEmergencyEnter:
        // A new emergency abandons the old session. No outcome is recorded in this state, so
        // Ready's entry clears the report without sending it.
        return kReady;
    case kNIAssistanceReceived:
    case kNILRReceived:
        lingering("comm event");
        break;
    case kNITimeout:
        lingering("timeout");
        stop();
        fSessionReport.errorCode = Emergency::kTimeout;
        return lingerEnd();
    case kNIFailure:
        lingering("nilr failure");
        stop();
        fSessionReport.errorCode = Emergency::kNotEnoughSatellites;
        return lingerEnd();
    case kNISuccess:
        lingering("nilr success");
        stop();
        successStamp();
        return lingerEnd();
    case kNIAbort:
        lingering("nilr abort");
        stop();
        fSessionReport.errorCode = Emergency::kAborted;
        return lingerEnd();
    case kNIInProgress:
        QJ_QMI_ERROR("#warning #Cplane Session in Progress in Lingering state");
        break;
    // The 3-second timer armed in Session is not cancelled on the way here and may still fire; it
    // is only logged, and the wait for an outcome goes on.
    case kNINoProgressTimeout:
        lingering("nilr no progress timeout");
        break;
    case kNINoEventTimeOut:
        // Makes sure closeOut() sees no outcome, so the abandoned session is cleared unreported.
        fSessionReport.errorCode = Emergency::kUnknownError;
        return fInEmergency ? kReady : lingerEnd();
    default:
        break;
    }
    return kLingeringSession;
}

const char* QJZephyrControlPlane::stateToString(int state) {
    static const char* names[] = {"Idle", "Ready", "Session", "LingeringSession"};
    return state >= 0 && state < int(std::size(names)) ? names[state] : "StateUnknown";
}

const char* QJZephyrControlPlane::eventToString(int event) {
    // Indexed by Event value, so the order must follow the enum: 9 gives "NIAbort", and 13, past
    // the end, gives "EventUnknown".
    static const char* names[] = {"Enter",
                                  "Exit",
                                  "EmergencyEnter",
                                  "EmergencyExit",
                                  "NIAssistanceReceived",
                                  "NILRReceived",
                                  "NITimeout",
                                  "NIFailure",
                                  "NISuccess",
                                  "NIAbort",
                                  "NIInProgress",
                                  "NINoProgressTimeout",
                                  "NINoEventTimeOut"};
    return event >= 0 && event < int(std::size(names)) ? names[event] : "EventUnknown";
}
