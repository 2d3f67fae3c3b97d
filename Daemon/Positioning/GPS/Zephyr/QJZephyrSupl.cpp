/*
 * Decides whether a network-initiated SUPL request is accepted or denied, and keeps the report of
 * the session that follows. Settings, emergency changes, requests and SUPL ENDs become events of a
 * four-state machine; only the ready state can accept, after isValidSupl has passed the request
 * and opened the report. Commands to the device go through the execute wrapper, finished reports
 * through the MTX callback. Settings are merely stored until start() is called. The request is
 * borrowed from the caller for one handleEvent call, while the report outlives the session state
 * so that the last fix can still complete it.
 */
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrSupl.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Emergency/QJEmergencySettingsUtilities.h"
#include "Daemon/Positioning/GPS/Utilities/QJGpsApnUtilities.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrNilrTypes.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <iterator>

// Renumbers the source bits of a fix for the report, where the same positions mean other things:
// 0x12 (bits 1 and 4) becomes 4 | 2 = 6. Bits not tested here, such as bit 2, are dropped.
int32_t QJZephyrSupl::reportSource(uint32_t sourceBits) {
    int32_t source = 0;
    if (sourceBits & (1u << 0))
        source |= 1;
    if (sourceBits & (1u << 1))
        source |= 4;
    if (sourceBits & (1u << 4))
        source |= 2;
    if (sourceBits & (1u << 3))
        source |= 32;
    return source;
}

QJZephyrSupl::QJZephyrSupl(PVDispatchQueueRef queue, bool isConformance,
                           QJZephyrDeviceExecuteWrapper executeWrapper,
                           QJZephyr::EmergencyMTXCallback mtxCallback)
    : fMachine(QJStateMachine<QJZephyrSupl>::noDelete(this)), fIsConformance(isConformance),
      fExecuteWrapper(std::move(executeWrapper)), fMTXCallback(std::move(mtxCallback)) {
    if (!queue)
        QJ_QMI_FAULT("SUPL queue assertion failed");
    PV_ASSERT_MSG(queue != nullptr, "queue");
    PV_ASSERT_MSG(bool(fExecuteWrapper), "executeWrapper");
    // The handlers and the callback queue are set before initialize puts the machine in kDisabled,
    // so no event finds a state without its handler.
    fMachine.setStateHandler(kDisabled, &QJZephyrSupl::disabled);
    fMachine.setStateHandler(kIdle, &QJZephyrSupl::idle);
    fMachine.setStateHandler(kReady, &QJZephyrSupl::ready);
    fMachine.setStateHandler(kSession, &QJZephyrSupl::session);
    fMachine.callbackQueue = std::move(queue);
    resetReport();
    fMachine.initialize(kDisabled);
    QJ_QMI_DEFAULT("Supl,Initialized state machine,fIsConformance,%d", int(fIsConformance));
}

QJZephyrSupl::~QJZephyrSupl() {
    QJ_QMI_DEFAULT("Supl,Destroyed");
    resetStateData();
}

// The wrapper's result is dropped, so state changes never depend on whether a device command went
// through.
void QJZephyrSupl::execute(const QJZephyr::DeviceRequest& request) const {
    (void)fExecuteWrapper(request);
}

void QJZephyrSupl::start() {
    // Set before the push, so that settings which came earlier take effect now and later ones are
    // pushed on arrival.
    fStarted = true;
    updateSupport();
}

void QJZephyrSupl::updateSupport() {
    // The platform check comes first: without SUPL on the device the carrier's settings cannot
    // enable the machine.
    if (!QJPlatformInfo::supportsSupl()) {
        fMachine.handleEvent(kDisable);
        return;
    }
    const auto& supl = fLocationSettings.supl;
    QJ_QMI_DEFAULT("Supl,carrierBundleSettings,supported,%d,port,%d,hslp,%s,allowNonEmergencySupl,%d,"
                   "allowSuplWithoutEmergencyNotification,%d,allowHslpMismatch,%d,allowHslpWildCard,%d,"
                   "allowNonConformingEslpAddress,%d",
                   int(fLocationSettings.suplSupported), int(supl.port), supl.hslpAddress.c_str(),
                   int(supl.allowNonEmergencySupl()), int(supl.allowSuplWithoutEmergencyNotification()),
                   int(supl.allowHslpMismatch()), int(supl.allowHslpWildCard()),
                   int(supl.allowNonConformingEslpAddress()));
    // Repeating kEnable is harmless, as idle and session ignore it and ready only logs it. A
    // running session therefore survives a settings change unless support is withdrawn.
    fMachine.handleEvent(fLocationSettings.suplSupported ? kEnable : kDisable);
}

void QJZephyrSupl::handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                                 QJEmergencyController::SettingsChangedReason reason) {
    // Stored even before start(), which then works from the latest settings.
    fLocationSettings = settings;
    if (!fStarted) {
        QJ_QMI_DEFAULT(
            "Supl,emergency settings changed with reason %{public}s when not started, waiting till "
            "start to push",
            QJEmergencyController::toString(reason));
        return;
    }
    QJ_QMI_DEFAULT("Supl,emergency settings changed with reason %{public}s",
                   QJEmergencyController::toString(reason));
    updateSupport();
}

void QJZephyrSupl::process_EmergencyStateChange(int32_t state) {
    // The flag is updated before the event and in every state. Disabled ignores the emergency
    // events themselves, so this is what remembers an emergency that began while SUPL was off.
    fInEmergency = QJEmergencyController::isCellularEmergency(state);
    QJ_QMI_DEFAULT("Supl,emergencyState,%d", int(state));
    fMachine.handleEvent(fInEmergency ? kEmergencyEnter : kEmergencyExit);
}

void QJZephyrSupl::handleSuplInit(const QJZephyrNilrTypes::SuplInit& suplInit) {
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"E911Event\", \"event\":\"handlesuplinit\"}", "");
    // Points at the caller's object, so it is set only while the event is handled and cleared
    // afterwards; handlers must not keep it.
    fSuplInit = &suplInit;
    fMachine.handleEvent(kSuplInit);
    fSuplInit = nullptr;
}

void QJZephyrSupl::handleSuplEnd(int32_t reason) {
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"E911Event\", \"event\":\"handlesuplend\", \"reason\":%{public}d}",
                   "", int(reason));
    fSuplEndReason = &reason;
    // Only a running session's report is stamped: a stray SUPL END must not turn a closed (or timed-out)
    // report into a success with a made-up time to fix.
    if (fMachine.state() == kSession && fReportOpen) {
        // The stamping has to come before kSuplEnd is handled, since that event leaves kSession
        // and the check above would then fail. The report is not sent here: it stays open until
        // printSessionStatus adds the position.
        fSessionReport.stopTime = PVAbsoluteTimeGetCurrent();
        if (reason != 0) {
            fSessionReport.errorCode = Emergency::kUnknownError;
        } else {
            // A session accepted at 100.0 and ended at 112.5 reports 12.5 s. With a non-zero
            // reason ttff is left alone.
            fSessionReport.ttff = fSessionReport.stopTime - fSessionReport.startTime;
            fSessionReport.errorCode = Emergency::kSuccess;
        }
    }
    fMachine.handleEvent(kSuplEnd);
    fSuplEndReason = nullptr;
}

// Completes the open report with the last fix, sends it and closes it, so a second call for the
// same session only logs a warning. The error code is not touched here; it is the one
// handleSuplEnd stamped.
void QJZephyrSupl::printSessionStatus(const GNSS::PerEpochData& fix) {
    if (!fReportOpen) {
        QJ_QMI_DEFAULT("#Warning Supl,printSessionStatus,no session to report");
        return;
    }
    Emergency::QJEmergencySessionReport& r = fSessionReport;
    // The coordinates are copied even when the epoch holds no valid position, so a reader has to
    // check positionValid first.
    r.latitude = fix.lat;
    r.longitude = fix.lon;
    r.altitude = fix.altitude;
    r.accuracy = fix.hunc;
    r.verticalAccuracy = fix.vunc;
    // The last epoch may hold no position (no fix in the session): the report says so.
    r.positionValid = fix.posValid && fix.hunc > 0;
    r.sessionType = Emergency::kUserPlane;
    r.source = reportSource(fix.source);
    logSummary("#Supl,Summary Status", r);
    r.logReport();
    handOver(r);
    resetReport();
}

// Position and altitude are logged as private, the rest as public. The .0s precision prints no
// characters of its argument, which leaves the key as plain msg.
void QJZephyrSupl::logSummary(const char* message, const Emergency::QJEmergencySessionReport& r) {
    QJ_QMI_DEFAULT(
        "{\"msg%{public}.0s\":\"%{public}s\", \"status\":%{public, location:escape_only}s, "
        "\"lat\":%{private}.7f, \"lon\":%{private}.7f, \"alt\":%{private}.2f, \"acc\":%{public}.2f, "
        "\"source\":%{public}d, \"method\":%{public, location:escape_only}s, \"protocol\":%{public, "
        "location:escape_only}s, \"ttf\":%{public}.2f}",
        "", message, Emergency::QJEmergencySessionResultName(r.errorCode).c_str(), r.latitude, r.longitude,
        r.altitude, r.accuracy, int(r.source),
        Emergency::QJEmergencySessionReport::positionMethodToString(r.methodType).c_str(),
        Emergency::QJEmergencyProtocolName(r.protocol).c_str(), r.ttff);
}

// ---- handlers ----

int QJZephyrSupl::disabled(int event) {
    switch (event) {
    case kEnter:
        resetStateData();
        break;
    case kExit:
        // Done on the way out, so the configuration is sent once for each time SUPL is enabled,
        // whichever state restingState picks. Settings that change while SUPL stays enabled do not
        // pass through here.
        initializeSupl();
        break;
    case kEnable:
        return restingState();
    case kPdsEvent:
    case kSuplEnd:
    case kSessionProgressTimeout:
        QJ_QMI_DEFAULT("#Warning SUPL disabled, spurious event received");
        break;
    case kSuplInit:
        // Even while disabled, a request is answered with a refusal rather than left without a
        // reply.
        deny();
        break;
    default:
        break;
    }
    return kDisabled;
}

// SUPL is enabled but the machine is not ready for a session. Requests are denied without
// consulting isValidSupl, so no failure report is handed over for them.
int QJZephyrSupl::idle(int event) {
    switch (event) {
    case kEnter:
        resetStateData();
        break;
    case kDisable:
        return kDisabled;
    case kEmergencyEnter:
        return kReady;
    case kPdsEvent:
    case kSuplEnd:
    case kSessionProgressTimeout:
        QJ_QMI_DEFAULT("#Warning SUPL in idle, spurious event received");
        break;
    case kSuplInit:
        deny();
        break;
    default:
        break;
    }
    return kIdle;
}

int QJZephyrSupl::ready(int event) {
    switch (event) {
    case kEnter:
        resetStateData();
        break;
    case kEnable:
    case kSuplEnd:
        QJ_QMI_DEFAULT("#Warning SUPL ready, spurious event received");
        break;
    case kDisable:
        return kDisabled;
    case kEmergencyEnter:
        // The controller raises EmergencyEnter only after an EmergencyExit; a repeated one (a second
        // cellular state in a row) is logged rather than stopping the daemon in an emergency.
        if (!fIsConformance)
            QJ_QMI_ERROR("#Warning Supl, EmergencyEnter while ready and in emergency, ignored");
        break;
    case kEmergencyExit:
        // In conformance mode the end of an emergency does not close the door: the machine stays
        // ready for further requests.
        return fIsConformance ? kReady : kIdle;
    case kSuplInit:
        if (!fSuplInit)
            QJ_QMI_FAULT("fSuplInit Assertion failed");
        PV_ASSERT_MSG(fSuplInit != nullptr, "fSuplInit");
        // This check has side effects: a pass opens fSessionReport, a failure hands over its own
        // report. It must run exactly once for each request, and before accept sends anything.
        if (isValidSupl(*fSuplInit)) {
            accept();
            return kSession;
        }
        deny();
        break;
    default:
        break;
    }
    return kReady;
}

// Holds the GPS lock taken by accept. The end of an emergency falls to the default case, so a
// session under way continues until SUPL END, the timeout or a disable.
int QJZephyrSupl::session(int event) {
    switch (event) {
    case kEnter:
        // Bounds the session, so that a SUPL END that never comes cannot keep the GPS locked.
        fMachine.setTimeoutEvent(kSessionProgressTimeout, kSessionProgressTimeoutSeconds);
        break;
    case kExit:
        // Cleaning up on exit covers all three ways out (disable, SUPL END and timeout), so each
        // lockGps in accept is matched by one unlock.
        fMachine.cancelTimeoutEvent(kSessionProgressTimeout);
        execute([](QJZephyrDeviceExecutor& device) { device.unlockGps(); });
        break;
    case kDisable:
        return kDisabled;
    case kEmergencyEnter:
        QJ_QMI_DEFAULT("#Warning Supl, Unexpected state transition, possible that supl end was not received, "
                       "waiting to timeout");
        break;
    case kSuplInit:
        QJ_QMI_DEFAULT(
            "#Warning Supl, Received new SUPL request while another session is still ongoing and hence "
            "denying");
        // Denies the new request, the one fSuplInit points at now. Validation is skipped, which
        // leaves the running session's report untouched.
        deny();
        break;
    case kSuplEnd:
        return restingState();
    case kSessionProgressTimeout:
        // The report is sent and closed before the state changes; a SUPL END arriving later is
        // then only logged as spurious.
        sessionTimedOut();
        return restingState();
    default:
        break;
    }
    return kSession;
}

// ---- actions ----

void QJZephyrSupl::resetStateData() {
    // Clears just the borrowed pointers. The session report must be left alone, because idle and
    // ready call this on entry while printSessionStatus may still be due.
    QJ_QMI_DEBUG("Supl,Initialized state machine data");
    fSuplInit = nullptr;
    fSuplEndReason = nullptr;
}

// Data and flag are cleared together: fReportOpen is what tells handleSuplEnd and
// printSessionStatus that the report belongs to a session.
void QJZephyrSupl::resetReport() {
    fSessionReport.reset();
    fReportOpen = false;
}

void QJZephyrSupl::handOver(const Emergency::QJEmergencySessionReport& report) const {
    // The callback is optional, unlike the execute wrapper, which the constructor insists on.
    if (fMTXCallback)
        fMTXCallback(report);
}

void QJZephyrSupl::deny() {
    const QJZephyrNilrTypes::SuplInit* init = fSuplInit;
    PV_ASSERT_MSG(init != nullptr, "fSuplInit");
    // The lambda holds a raw pointer to the caller's request, so the wrapper has to run it before
    // handleSuplInit returns. The same goes for accept.
    execute([init](QJZephyrDeviceExecutor& device) { device.sendNiResponse(false, *init); });
}

// Frees the engine from its current session, locks it, and only then tells the network yes. The
// caller must go on to kSession, whose exit releases the lock.
void QJZephyrSupl::accept() {
    const QJZephyrNilrTypes::SuplInit* init = fSuplInit;
    execute([](QJZephyrDeviceExecutor& device) { device.cancelOngoingSession(); });
    execute([](QJZephyrDeviceExecutor& device) { device.lockGps(); });
    execute([init](QJZephyrDeviceExecutor& device) { device.sendNiResponse(true, *init); });
}

// Closes the report as a timeout without a stop time, time to fix or position, as no SUPL END
// supplied them.
void QJZephyrSupl::sessionTimedOut() {
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#Warning Supl session timeout\"}", "");
    fSessionReport.errorCode = Emergency::kTimeout;
    fSessionReport.logReport();
    handOver(fSessionReport);
    resetReport();
}

void QJZephyrSupl::initializeSupl() {
    const uint32_t udpPortConfig = fLocationSettings.supl.udpPortConfig;
    QJ_QMI_DEFAULT("Supl,initializeSupl");
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"E911Event\", \"event\":\"initializesupl\", "
                   "\"Supl,using udp port config\":%{public}u}",
                   "", unsigned(udpPortConfig));
    // Sent before the APN search, so the port is configured even when no usable APN turns up and
    // the function returns early.
    execute([udpPortConfig](QJZephyrDeviceExecutor& device) { device.sendSuplUdpPortConfig(udpPortConfig); });

    // The carrier's entries are outside input: a name past the baseband's limit is never handed on.
    std::vector<QJGpsUtilities::ApnInfo> apns;
    for (auto& entry : QJGpsUtilities::getAllowedWcdmaInternetApns()) {
        // A name of exactly the maximum length is kept; only longer ones are skipped, and the
        // remaining entries are still considered.
        if (entry.apn.size() > QJGpsUtilities::kMaxSuplApnNameLength) {
            QJ_QMI_ERROR("Supl,apn name of %{public}d characters exceeds %{public}d,skipping",
                         int(entry.apn.size()), int(QJGpsUtilities::kMaxSuplApnNameLength));
            continue;
        }
        apns.push_back(std::move(entry));
    }
    bool isFallback = false;
    const QJGpsUtilities::ApnInfo* chosen = QJGpsUtilities::preferredSuplApn(apns, &isFallback);
    if (!chosen) {
        QJ_QMI_ERROR("Supl,supported, but no WCDMA apns!");
        QJ_QMI_ERROR("Supl,can't find CB with usable APN");
        return;
    }
    if (isFallback)
        QJ_QMI_DEFAULT("#Warning Supl,using first apn [%s]", chosen->apn.c_str());
    QJQmiClientManager_Type::SuplApnProfiles profile;
    QJGpsUtilities::makeSuplApnProfile(profile, *chosen);
    QJ_QMI_DEFAULT("Supl,using apn [%s]", profile.apnName.c_str());
    // The profile is captured by value, so the command does not depend on this function's locals.
    execute([profile](QJZephyrDeviceExecutor& device) {
        device.sendSuplApnConfig(profile.apn, profile.pdnType, profile.apnName);
    });
}

// Applies three tests in order: trigger type, server address, then emergency or carrier
// permission. The report is built in a local and reaches fSessionReport only on a pass, so a
// rejected request cannot disturb the stored one.
bool QJZephyrSupl::isValidSupl(const QJZephyrNilrTypes::SuplInit& suplInit) {
    const auto& supl = fLocationSettings.supl;
    const int32_t trigger = suplInit.triggerType();
    const std::string slpAddress = suplInit.slpAddress();
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"E911Event\", \"event\":\"isvalidsupl\", \"trigger\":%{public}d, "
                   "\"url\":%{private, location:escape_only}s, \"allowhslpmismatch\":%{public}d, "
                   "\"allownonemergencysupl\":%{public}d}",
                   "", int(trigger), slpAddress.c_str(), int(supl.allowHslpMismatch()),
                   int(supl.allowNonEmergencySupl()));

    Emergency::QJEmergencySessionReport report;
    report.reset();
    report.startTime = PVAbsoluteTimeGetCurrent();
    report.sessionType = Emergency::kUserPlane;
    report.requestReportType = Emergency::kSingleshot;
    report.methodType = Emergency::positionMethodOfSuplPosMethod(suplInit.suplPrompt.suplMode);
    // The QoP codes: horizontal accuracy as the 3GPP uncertainty code, the delay as a power of two.
    report.requestedAccuracy = 10.0 * (std::pow(1.1, double(suplInit.suplPrompt.suplQopHorizAcc)) - 1.0);
    // A delay code of 4 gives 2^4 = 16, and an accuracy code of 7 above gives 10 * (1.1^7 - 1),
    // about 9.49.
    report.requestedTimeout = std::ldexp(1.0, int(suplInit.suplPrompt.suplQopDelay));
    QJ_QMI_DEFAULT(
        "{\"msg%{public}.0s\":\"#mtx SUPL init fields\", \"methodtype\":%{public, "
        "location:escape_only}s, \"requestedAccuracy\":%{public}.2f, \"requestedtimeout\":%{public}.0f}",
        "", Emergency::QJEmergencySessionReport::positionMethodToString(report.methodType).c_str(),
        report.requestedAccuracy, report.requestedTimeout);

    // Sends the failed report at once and returns false, so that each rejecting test can end with
    // a single return.
    auto fail = [&](Emergency::SessionErrorCode code) {
        report.errorCode = code;
        report.logReport();
        handOver(report);
        return false;
    };
    // A request without a trigger also yields -1 and passes. The mapping below only labels the
    // report: 0 is periodic, 1 area event, and other values unknown.
    if (trigger != -1) {
        QJ_QMI_DEFAULT("Supl,isValidSupl,not a single shot,failing supl");
        report.requestReportType = trigger == 0   ? Emergency::kPeriodic
                                   : trigger == 1 ? Emergency::kAreaEvent
                                                  : Emergency::kUnknownReportType;
        return fail(Emergency::kMethodNotSupported);
    }
    // The comparison is skipped when the request names no address or the carrier tolerates a
    // mismatch.
    if (!slpAddress.empty() && !supl.allowHslpMismatch() &&
        !QJEmergencySettingsUtilities::validHslpAddress(slpAddress, supl.hslpAddress,
                                                        supl.allowHslpWildCard())) {
        QJ_QMI_DEFAULT("Supl,isValidSupl,hslpMismatch,failing supl");
        return fail(Emergency::kHslpAddressMismatch);
    }
    // Outside an emergency, and without the carrier's permission, a request still passes if it
    // names an address, since that address has got through the test above. One that names none is
    // refused.
    if (fInEmergency || supl.allowNonEmergencySupl() || !slpAddress.empty()) {
        QJ_QMI_DEFAULT("Supl,isValidSupl,pass");
        fSessionReport = report;
        fReportOpen = true;
        return true;
    }
    QJ_QMI_DEFAULT("Supl,isValidSupl, nonEmergencySupl,failing supl");
    return fail(Emergency::kSuplNotAllowed);
}

// Names are found by position, so the list must follow the order of the state values; anything
// outside it gives StateUnknown.
const char* QJZephyrSupl::stateToString(int state) {
    static const char* names[] = {"Disabled", "Idle", "Ready", "Session"};
    return state >= 0 && state < int(std::size(names)) ? names[state] : "StateUnknown";
}

// The same positional rule applies here: a new event needs its name at the matching index.
const char* QJZephyrSupl::eventToString(int event) {
    static const char* names[] = {
        "Enter",         "Exit",     "Enable",   "Disable", "EmergencyEnter",
        "EmergencyExit", "PdsEvent", "SuplInit", "SuplEnd", "SessionProgressTimeout"};
    return event >= 0 && event < int(std::size(names)) ? names[event] : "EventUnknown";
}
