// Network-initiated requests over the control plane: the request's state machine with its supervision
// timer, the control-plane status record the GNSS provider reads, and the emergency state.
#include "Daemon/Positioning/Emergency/QJEmergencyMTX.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

using namespace QJQmiClientManager_Type;

namespace {
// The request's start, end and progress times all come from this one clock, so they can be
// subtracted from one another directly.
double now() {
    return PVAbsoluteTimeGetCurrent();
}

// The shutdown invalidates the supervision timer, and the engine's reports may still come (it can run on
// under the network's control): an invalidated timer stays idle, having nothing to run.
void armSupervision(QJTimer& timer, double delay) {
    if (timer.hasHandler())
        timer.setNextFireAfterDelay(delay);
}
} // namespace

// The event codes are also the state values: each case stores its own code as the new state, then
// brings the status mask, the active flag, the timer and the report into line with it. Callers
// that already hold the mutex enter here and lock it again, so the mutex has to allow nested
// locking by one thread.
void QJGpsControllerKestrel::updateNetworkRequestFSM(int event) {
    MutexLock lock(mutex());
    // Taken before any case overwrites the state, because the log lines and the test for an
    // already ended request need the state the event found.
    const int old = fNetworkRequestState;
    // Puts supervision to rest: the timer never fires, -1 stands for no progress time, and the
    // retry count starts over. It leaves the active flag alone, so a case that ends a request has
    // to clear that flag itself.
    auto close = [&] {
        fNetworkRequestTimer->setNextFireTime(kQJTimerNever);
        fNetworkRequestLastProgress = -1;
        fNetworkRequestRetries = 0;
    };
    // A request that has ended was reported then: a later ending event (the 1X "done" after the fix
    // that ended it) changes the state and the flags only, and reports nothing of the fresh report.
    const bool ended = old == kTimeout || old == kFailure || old == kAbort || old == kSuccess;
    // The report is handed over first and reset afterwards, so the next request begins with a
    // blank one. The submit takes its argument by value, so the reset cannot touch what was
    // submitted.
    auto endReport = [&] {
        submitUpdatedEmergencyMetric(fEmergencySessionReport);
        fEmergencySessionReport.reset();
    };
    // Common ending for timeout, failure and abort. The caller has already set the state and the
    // mask bits; this adds the end time, drops the active flag and, unless the request had ended
    // before, sends one report with the given error.
    auto endWithError = [&](Emergency::SessionErrorCode error) {
        if (ended) {
            fControlPlane.endTime = now();
            setControlPlaneRequestActive(false);
            close();
            return;
        }
        // A position left in the report by an earlier location must not go out as the result of a
        // request that failed.
        fEmergencySessionReport.positionValid = false;
        fEmergencySessionReport.sessionType = Emergency::kControlPlane;
        fEmergencySessionReport.errorCode = error;
        fEmergencySessionReport.stopTime = now();
        // The end time is written before the active flag drops, here and in the success case, so
        // whatever runs on the flag's change finds a finished record.
        fControlPlane.endTime = now();
        setControlPlaneRequestActive(false);
        // Null pointers mean there is no duration and no accuracy to give; the success case passes
        // both.
        submitEmergencyMetric(nullptr, nullptr);
        endReport();
        close();
    };
    switch (event) {
    case kUnknown:
        GPS_LOG_DEBUG("Com state setting to unknown from %{public}d.", old);
        fNetworkRequestState = kUnknown;
        fControlPlane.statusMask = 0;
        setControlPlaneRequestActive(false);
        close();
        break;
    // Opening wipes the mask and stops supervision but leaves the active flag as it was. An open
    // event during a started request is only logged and still takes effect, so the start that
    // follows runs the full start path instead of the restart branch.
    case kOpened:
        if (old == kStarted)
            GPS_LOG_DEBUG("Out of sequence Comm open event received while already started.");
        GPS_LOG_DEBUG("Com state setting to OPENED from %{public}d.", old);
        fNetworkRequestState = kOpened;
        fControlPlane.statusMask = 0;
        close();
        break;
    case kStarted:
        // A second start without an open in between keeps the first start time, progress time,
        // retry count and timer. It only adds a bit to the mask, for example 0x107 | 0x200 =
        // 0x307.
        if (old == kStarted) {
            GPS_LOG_DEBUG("Com state START provided - already started, doing restart.");
            fControlPlane.statusMask |= 0x200;
            setControlPlaneRequestActive(true);
            break;
        }
        // A start from another state than opened is logged, not refused.
        if (old != kOpened)
            GPS_LOG_DEBUG("Start state received, but we were not in open state %{public}d %{public}d", 2,
                          old);
        GPS_LOG_DEBUG("Starting NI request timer task");
        // The interval is whatever the caller stored just before sending this event, so a caller
        // must set fNetworkRequestInterval first; otherwise the previous request's interval is
        // used.
        armSupervision(*fNetworkRequestTimer, fNetworkRequestInterval);
        fEmergencySessionReport.startTime = now();
        fControlPlane.time = now();
        GPS_LOG_DEBUG("Com state setting to STARTED from %{public}d.", old);
        fNetworkRequestState = kStarted;
        // Assigned, not ORed, so no bits of the previous request survive. The endings OR onto it:
        // a timeout or failure gives 0x107 | 0x18 = 0x11f, an abort 0x187 and a success 0x137.
        fControlPlane.statusMask = 0x107;
        fNetworkRequestRetries = 0;
        // Supervision measures silence from this moment. The -1 left by the closing step would
        // make the first timer check see a request long overdue.
        fNetworkRequestLastProgress = now();
        setControlPlaneRequestActive(true);
        break;
    case kTimeout:
        GPS_LOG_DEBUG("network request TIMEOUT! %{public}f %{public}f", now(), fControlPlane.time);
        GPS_LOG_DEBUG("Com state setting to TIMEOUT from %d.", old);
        fNetworkRequestState = kTimeout;
        fControlPlane.statusMask |= 0x18;
        endWithError(Emergency::kTimeout);
        break;
    // Sets the same mask bits as a timeout, so a reader of the record alone cannot tell the two
    // apart; the state and the reported error code do. A failure is reported as kNetworkAbort,
    // while kAbort below is reported as kAborted.
    case kFailure:
        GPS_LOG_DEBUG("network request FAILURE! %{public}f %{public}f", now(), fControlPlane.time);
        GPS_LOG_DEBUG("Com state setting to FAILURE from %d.", old);
        fNetworkRequestState = kFailure;
        fControlPlane.statusMask |= 0x18;
        endWithError(Emergency::kNetworkAbort);
        break;
    case kAbort:
        GPS_LOG_DEBUG("network request ABORT! %{public}f %{public}f", now(), fControlPlane.time);
        GPS_LOG_DEBUG("Com state setting to ABORT from %d.", old);
        fNetworkRequestState = kAbort;
        fControlPlane.statusMask |= 0x80;
        endWithError(Emergency::kAborted);
        break;
    case kSuccess: {
        GPS_LOG_DEBUG("network request SUCCESS. %{public}f %{public}f", now(), fControlPlane.time);
        GPS_LOG_DEBUG("Com state setting to SUCCESS from %d.", old);
        fNetworkRequestState = kSuccess;
        fControlPlane.statusMask |= 0x30;
        // A success after an ending still adds its mask bits and moves the end time, but sends no
        // second metric or report.
        if (ended) {
            fControlPlane.endTime = now();
            setControlPlaneRequestActive(false);
            close();
            break;
        }
        fEmergencySessionReport.errorCode = Emergency::kSuccess;
        fEmergencySessionReport.stopTime = now();
        // Counted from the start event, not from the opening: a request started at 100.0 that
        // succeeds at 112.5 gives 12.5.
        fEmergencySessionReport.ttff = fEmergencySessionReport.stopTime - fEmergencySessionReport.startTime;
        fControlPlane.endTime = now();
        // With a valid position the type was set by whoever stored that position,
        // processControlPlaneResponse or cacheEmergencyMTXStatistics, and is kept. A success
        // without a position has no such type yet.
        if (!fEmergencySessionReport.positionValid)
            fEmergencySessionReport.sessionType = Emergency::kControlPlane;
        setControlPlaneRequestActive(false);
        // The accuracy is what the record holds at this point, so processControlPlaneResponse must
        // fill the record before it sends kSuccess.
        const double duration = fControlPlane.endTime - fControlPlane.time;
        const double accuracy = fControlPlane.accuracy;
        submitEmergencyMetric(&duration, &accuracy);
        endReport();
        close();
        break;
    }
    // An event code outside the enumeration drops the request to kUnknown and stops supervision
    // without sending a report; unlike kUnknown itself it leaves the mask as it was.
    default:
        GPS_LOG_DEBUG("Unknown FSM state %{public}d from %{public}d", event, old);
        fNetworkRequestState = kUnknown;
        setControlPlaneRequestActive(false);
        close();
        break;
    }
}

// Translates the pair of protocol and event type into state machine events. The same type number
// means different things per protocol: type 3 starts a UMTS request but completes a 1X one.
void QJGpsControllerKestrel::processCellNetworkCommEvent(const QJCommEvent& event) {
    MutexLock lock(mutex());
    switch (event.fPdsCommEventProtocol) {
    case 0:
        GPS_LOG("#Warning PDS Comm event UMTS user plane SUPL received.");
        break;
    case 1:
        GPS_LOG("#Warning PDS Comm event 1X user plane received.");
        break;
    case 2:
    case 3:
        GPS_LOG("received UMTS CommEvent 0x%{public}x 0x%{public}x - handling state", event.fPdsCommEventType,
                event.fPdsCommEventProtocol);
        // The interval is stored before the event is sent because kStarted arms the timer with it.
        // Types other than 3 and 0 count as a failure of the request.
        if (event.fPdsCommEventType == 3) {
            fNetworkRequestInterval = 2.0;
            updateNetworkRequestFSM(kStarted);
        } else if (event.fPdsCommEventType == 0) {
            fNetworkRequestInterval = 2.0;
            updateNetworkRequestFSM(kOpened);
        } else {
            GPS_LOG_FAULT("Unusual COM event failure response returned %{public}d",
                          int(event.fPdsCommEventType));
            updateNetworkRequestFSM(kFailure);
        }
        break;
    case 5:
    case 8:
        GPS_LOG_DEBUG("received 1X CommEvent 0x%{public}x 0x%{public}x - handling state",
                      event.fPdsCommEventType, event.fPdsCommEventProtocol);
        // A 1X type 0 both opens and starts the request. Sending kOpened first also makes a
        // repeated type 0 start afresh, with new times and a new mask, instead of taking the
        // restart branch.
        if (event.fPdsCommEventType == 0) {
            fNetworkRequestInterval = 10.0;
            updateNetworkRequestFSM(kOpened);
            updateNetworkRequestFSM(kStarted);
        } else if (event.fPdsCommEventType == 3) {
            updateNetworkRequestFSM(kSuccess);
        } else if (event.fPdsCommEventType == 1) {
            fNetworkRequestInterval = 10.0;
            updateNetworkRequestFSM(kOpened);
        } else {
            GPS_LOG_FAULT("Unusual COM event failure response returned %{public}d",
                          int(event.fPdsCommEventType));
            updateNetworkRequestFSM(kFailure);
        }
        break;
    // An unknown protocol changes no state, whereas an unknown type under a known protocol fails
    // the request.
    default:
        GPS_LOG_FAULT("received CommEvent 0x%{public}x 0x%{public}x - ignoring", event.fPdsCommEventType,
                      event.fPdsCommEventProtocol);
        break;
    }
}

// Session statuses steer the request only while it is started; before the start and after an
// ending they are ignored, so a late status cannot end a request twice.
void QJGpsControllerKestrel::processSessionStatus(const int& status) {
    MutexLock lock(mutex());
    if (fNetworkRequestState != kStarted)
        return;
    switch (status) {
    // These statuses prove the engine is alive. The timer is not rearmed here: its next firing
    // compares the new progress time and rearms itself.
    case 0:
    case 1:
    case 8:
        fNetworkRequestRetries = 0;
        fNetworkRequestLastProgress = now();
        break;
    case 2:
        GPS_LOG_FAULT("Fix status general FAILURE.");
        updateNetworkRequestFSM(kFailure);
        break;
    case 3:
        GPS_LOG("#Warning Fix status TIMEOUT.");
        updateNetworkRequestFSM(kTimeout);
        break;
    // Statuses 4 to 7 differ in the log only; all of them end the request as an abort.
    case 4:
    case 5:
        GPS_LOG_FAULT("Fix status USER ENDED.");
        updateNetworkRequestFSM(kAbort);
        break;
    case 6:
        GPS_LOG("#Warning Fix status OFFLINE.");
        updateNetworkRequestFSM(kAbort);
        break;
    case 7:
        GPS_LOG("#Warning Fix status GPS LOCKED.");
        updateNetworkRequestFSM(kAbort);
        break;
    // Other statuses neither end the request nor count as progress, so supervision keeps running
    // against the old progress time.
    default:
        break;
    }
}

void QJGpsControllerKestrel::onNetworkRequestTimer() {
    QJNotificationEntry entry("QJGpsControllerKestrel::onNetworkRequestTimer", *universe()->silo(), this);
    MutexLock lock(mutex());
    // The request may have ended while this firing waited for the mutex. Returning without
    // rearming lets the timer rest.
    if (fNetworkRequestState != kStarted)
        return;
    const double t = now();
    if (t - fNetworkRequestLastProgress <= fNetworkRequestInterval) {
        armSupervision(*fNetworkRequestTimer, fNetworkRequestInterval);
        return;
    }
    GPS_LOG_DEBUG("In progress response delayed %f %f", fNetworkRequestLastProgress, t);
    // The count before this firing decides, while the member already includes it, so the timeout
    // line logs 3.
    const int before = fNetworkRequestRetries++;
    if (before < 2) {
        armSupervision(*fNetworkRequestTimer, fNetworkRequestInterval);
        return;
    }
    GPS_LOG_FAULT("In progress response TIMEOUT %{public}f %{public}f %{public}d",
                  fNetworkRequestLastProgress, t, fNetworkRequestRetries);
    updateNetworkRequestFSM(kTimeout);
    fNetworkRequestRetries = 0;
}

// Completes a started request with a fix. The first fix moves the state to kSuccess, so later
// fixes return at the check below and cannot overwrite the record.
void QJGpsControllerKestrel::processControlPlaneResponse(const FixInfo_t& fix) {
    if (fNetworkRequestState != kStarted)
        return;
    fControlPlane.latitude = fix.fLatitude;
    fControlPlane.longitude = fix.fLongitude;
    fControlPlane.altitude = fix.fAltitudeSeaLevel;
    fControlPlane.accuracy = fix.fHorizontalUncertainty;
    // A reference to the member, not a copy: once kSuccess has reset the report these fields are
    // blank, so the log line that reads them comes before the event.
    Emergency::QJEmergencySessionReport& report = fEmergencySessionReport;
    fillEmergencyReportFromFix(report, fix);
    report.sessionType = Emergency::kControlPlane;
    GPS_LOG_DEBUG(
        "{\"msg%{public}.0s\":\"#mtx location fix\", \"source\":%{public}u, \"method\":\"%{public}s\"}", "",
        unsigned(report.source),
        Emergency::QJEmergencySessionReport::positionMethodToString(report.methodType).c_str());
    // Must follow the filling of both record and report, since this call submits them and then
    // resets the report.
    updateNetworkRequestFSM(kSuccess);
    GPS_LOG("Pushing location fix to control plane: %{private}f %{private}f %{private}f %{public}f",
            fix.fLatitude, fix.fLongitude, double(fix.fAltitudeSeaLevel), double(fix.fHorizontalUncertainty));
}

// Copies position, sources and method from the fix. The source bits are added to those already in
// the report, so sources noted earlier in the session stay.
void QJGpsControllerKestrel::fillEmergencyReportFromFix(Emergency::QJEmergencySessionReport& report,
                                                        const FixInfo_t& fix) {
    report.positionValid = true;
    report.latitude = fix.fLatitude;
    report.longitude = fix.fLongitude;
    report.altitude = fix.fAltitudeSeaLevel;
    report.accuracy = fix.fHorizontalUncertainty;
    report.verticalAccuracy = fix.fVerticalUncertainty;
    // The fix's sources as the report counts them: GNSS, cell, injected position, sensors.
    static constexpr std::pair<uint32_t, int32_t> kSourceBits[] = {
        {0x1, 0x1}, {0x2, 0x4}, {0x10, 0x2}, {0x8, 0x20}};
    // The bits are renumbered, not copied: a fix with sources 0x1 and 0x10 (0x11) adds 0x1 and
    // 0x2, that is 0x3. Source bits outside the table are dropped.
    for (const auto& [from, to] : kSourceBits)
        if (fix.fFixSource & from)
            report.source |= to;
    switch (fix.fPositionMode) {
    case 2:
        report.methodType = Emergency::kMSAssisted;
        break;
    case 1:
        report.methodType = Emergency::kMSBased;
        break;
    case 0:
        report.methodType = Emergency::kStandalone;
        break;
    default:
        report.methodType = Emergency::kUnknownMethod;
        break;
    }
    // Three separate facts: whether the setting allows the aid, whether one was injected since the
    // last submitted report, and whether this fix used it, read from source bit 0x10.
    report.vesperEnabled = fEmergencySettings.enableCpiDuringEmergencyMode;
    report.vesperInjected = fEpiInjected;
    report.vesperUsed = (fix.fFixSource & 0x10) ? Emergency::kVesperUsageUsed : Emergency::kVesperUsageUnused;
}

// Returns record and state to their values before any request. The supervision timer may still be
// armed; its next firing finds the state is not kStarted and does not rearm.
void QJGpsControllerKestrel::resetControlPlaneStatus() {
    fControlPlane = QJGnssControlPlaneStatusReport{};
    fControlPlane.first = fControlPlane.second = -1;
    fNetworkRequestState = kUnknown;
    GPS_LOG_DEBUG("Resetting control plane status records.");
    MutexLock lock(mutex());
    setControlPlaneRequestActive(false);
}

// Hands out a copy taken under the mutex, so the reader never sees a half-written record. The
// result is true even when no request has run, so it says nothing about the content.
bool QJGpsControllerKestrel::getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) {
    MutexLock lock(mutex());
    GPS_LOG_DEBUG(
        "Reporting control plane status: %d %0.2f,%0.2f,%{private}f,%{private}f,%0.2f,%0.2f,0x%04x.",
        int(fNetworkRequestState), fControlPlane.time, fControlPlane.endTime, fControlPlane.latitude,
        fControlPlane.longitude, fControlPlane.altitude, fControlPlane.accuracy, fControlPlane.statusMask);
    report = fControlPlane;
    return true;
}

// Keeps two flags: the Wi-Fi one is set in every state but kNone, the cellular one only in the
// states listed below. State 4, for instance, sets the first and clears the second.
void QJGpsControllerKestrel::handleEmergencyStateChange(QJEmergencyController::EmergencyState state) {
    MutexLock lock(mutex());
    const bool wasCellular = fInCellularEmergency;
    const bool cellular =
        state == 1 || state == 2 || state == 3 || state == 6 || state == 7 || state == 8 || state == 10;
    GPS_LOG_DEBUG("EMERGENCY: state,%d,wasInEmergency,%d,fInCellularEmergency,%d", int(state), wasCellular,
                  cellular);
    const bool wasWifi = fInWifiEmergency;
    fInWifiEmergency = state != QJEmergencyController::kNone;
    GPS_LOG("{\"msg%{public}.0s\":\"#Pounder, Updating emergency state\", \"wasInWifiEmergency\":%{public}d, "
            "\"fInWifiEmergency\":%{public}d}",
            "", wasWifi, fInWifiEmergency);
    // The engine's manager hears every state, including moves within an emergency that change
    // neither flag.
    if (fQmiPdsManager)
        fQmiPdsManager->applyEmergencyState(int32_t(state));
    // Stored before the hooks run, because Merlin's entry hook reads this flag.
    fInCellularEmergency = cellular;
    // The hooks and the base class act on the edges only: going from state 1 to state 3 stays
    // cellular and calls none of them.
    if (cellular != wasCellular) {
        if (cellular)
            onEmergencyEntry();
        else
            onEmergencyExit();
        QJGpsController::handleEmergencyStateChange(state);
    }
    // A Wi-Fi calling session is reported when the emergency ends, with the fix it collected.
    if (wasWifi && !fInWifiEmergency && fEmergencySessionReport.sessionType == Emergency::kSIP &&
        fEmergencySessionReport.positionValid) {
        // Sent directly and not through submitUpdatedEmergencyMetric, so fEpiInjected keeps its
        // value on this path. The reset keeps the same session from being reported again.
        fEmergencySessionReport.logReport();
        if (fEmergencyMTX)
            fEmergencyMTX->handleEmergencySessionReport(fEmergencySessionReport);
        fEmergencySessionReport.reset();
    }
}

void QJGpsControllerKestrel::submitUpdatedEmergencyMetric(Emergency::QJEmergencySessionReport report) {
    GPS_LOG_DEBUG("{\"msg%{public}.0s\":\"#mtx Entering submitUpdatedEmergencyMetric\"}", "");
    report.logReport();
    if (fEmergencyMTX)
        fEmergencyMTX->handleEmergencySessionReport(report);
    // Cleared after each submitted report, so the next one counts only injections made since.
    fEpiInjected = false;
}

// Keeps the latest location for the Wi-Fi calling report that handleEmergencyStateChange sends at
// the end. Each call overwrites the position but adds to the sources: a Wi-Fi location followed by
// a GPS one leaves 0x2 | 0x1 = 0x3.
void QJGpsControllerKestrel::cacheEmergencyMTXStatistics(const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    const double latitude = location.coordinate.latitude, longitude = location.coordinate.longitude;
    GPS_LOG_DEBUG("{\"msg%{public}.0s\":\"#mtx #Pounder location log\", \"lat\":\"%{private}.08f\", "
                  "\"lon\":\"%{private}.08f\", \"alt\":\"%{private}f\", \"accuracy\":\"%{private}f\"}",
                  "", latitude, longitude, double(location.altitude), double(location.horizontalAccuracy));
    Emergency::QJEmergencySessionReport& report = fEmergencySessionReport;
    report.latitude = latitude;
    report.longitude = longitude;
    report.positionValid = true;
    report.altitude = location.altitude;
    report.accuracy = location.horizontalAccuracy;
    report.verticalAccuracy = location.verticalAccuracy;
    // handleEmergencyStateChange reports the session at the end of the emergency only if it finds
    // this type together with a valid position.
    report.sessionType = Emergency::kSIP;
    const int32_t type = location.type;
    if (type == kQJLocationTypeGPS || type == kQJLocationTypeGPSCoarse)
        report.source |= 0x1;
    else if (type == kQJLocationTypeWifi || type == kQJLocationTypeWifi2)
        report.source |= 0x2;
}

// Names the positioning protocol for the emergency report from the comm event's protocol number.
// Numbers not listed, 1 among them, give the unknown protocol.
Emergency::PositionProtocol QJGpsControllerKestrel::commEventProtocol(int type) {
    switch (type) {
    case 0:
    case 3:
        return Emergency::kRRLP;
    case 2:
        return Emergency::kRRC;
    case 5:
    case 8:
        return Emergency::kIS801;
    case 9:
    case 10:
        return Emergency::kLPP;
    default:
        return Emergency::kUnknownProtocol;
    }
}

void QJGpsControllerKestrel::onEmergencyEntry() {
    GPS_LOG_DEBUG("{\"msg%{public}.0s\":\"#mtx onEmergencyEntry\"}", "");
    if (fLocationControllerClient)
        fLocationControllerClient->registerForNotification(
            QJLocationProvider_Type::kNotificationLocationBystander);
    // Local clients are locked out only if the service is limited at entry. The check also covers
    // a network-initiated SUPL session in a Merlin controller.
    if (isServiceLimited())
        lockLocalClients();
}

void QJGpsControllerKestrel::onEmergencyExit() {
    GPS_LOG_DEBUG("{\"msg%{public}.0s\":\"#mtx onEmergencyExit\"}", "");
    if (fLocationControllerClient)
        fLocationControllerClient->unregisterForNotification(
            QJLocationProvider_Type::kNotificationLocationBystander);
    // Unlocks without asking whether entry locked, since the service limit may have changed during
    // the emergency.
    unlockLocalClients();
    const NetworkInitiatedGpsState state = fNetworkRequestState;
    // The record is wiped, but the request's state is carried over, so a request still under way
    // remains supervised and can still end normally.
    fControlPlane = QJGnssControlPlaneStatusReport{};
    fControlPlane.first = fControlPlane.second = -1;
    fNetworkRequestState = state;
}
