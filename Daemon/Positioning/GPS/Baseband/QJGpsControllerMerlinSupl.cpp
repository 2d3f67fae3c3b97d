// Network-initiated SUPL of QJGpsControllerMerlin: a SUPL INIT from the network (the PDS manager's
// notification 24) is accepted or denied by the carrier's emergency settings, an accepted one holds the
// engine for the network until the session ends, and each request leaves an emergency session report.
// The helper (QJSuplHelper) answers the engine and ends the session.
// The server addresses come from the network: they are read by their lengths and never past their
// buffers (a one-byte length over 257 and 300 characters).
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Emergency/QJEmergencySettingsUtilities.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/Baseband/QJSuplHelper.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>

using namespace QJQmiClientManager_Type;
using QmiNotification = QJQmiClientManager_Type::Notification;

namespace {

using Report = Emergency::QJEmergencySessionReport;
constexpr int kDeny = 0, kAccept = 1;

// An address as the network sent it: its length, held to its buffer.
template <size_t N> std::string boundedAddress(const char (&buffer)[N], size_t length) {
    return std::string(buffer, std::min(length, N));
}

} // namespace

std::unique_ptr<QJGpsControllerMerlin::SuplHelper> QJGpsControllerMerlin::createSuplHelper() {
    return std::make_unique<QJSuplHelper>(universe()->silo(),
                                          universe()->isIsolated() ? nullptr : universe()->vendor());
}

void QJGpsControllerMerlin::setupSupl() {
    if (!fSupportsSupl)
        return;
    for (QmiNotification n : {kNotificationNetworkInitiatedSupl, kNotificationSuplEnd,
                              kNotificationExtendedPositionStatusFailure}) {
        fRegisteredNotifications.push_back(n);
        if (fQmiPdsClient)
            fQmiPdsClient->registerForNotification(n);
    }
    if (!fSuplHelper)
        return;
    fSuplHelper->setEndCallback([this](int32_t reason) { handleQmiEmergencySuplSessionStop(reason); });
    fSuplHelper->setSimulatorMode(fSimulatorTestMode);
    fSuplHelper->setUdpPortConfig(uint16_t(fEmergencySettings.supl.udpPortConfig & 0xFFFF));
    fSuplHelper->setEnabled(fEmergencySettings.suplSupported);
}

Emergency::PositionMethod QJGpsControllerMerlin::suplMethodType(int method) {
    return Emergency::positionMethodOfSuplPosMethod(method);
}

void QJGpsControllerMerlin::handleQmiEmergencySuplInit(const SuplInfo& info) {
    MutexLock lock(mutex());
    const auto& supl = fEmergencySettings.supl;
    GPS_LOG("SUPL:fInCellularEmergency,%d,suplInfo.receivedTlvs.bitmask,0x%x,enableSupl,%d,"
            "allowNonEmergencySupl,%d,allowSuplWithoutEmergencyNotification,%d",
            fInCellularEmergency, info.receiveTlvs.bitMask, fEmergencySettings.suplSupported,
            supl.allowNonEmergencySupl(), supl.allowSuplWithoutEmergencyNotification());
    const SuplInitInfo& init = info.suplInitInfo;
    Report report;
    report.sessionType = Emergency::kUserPlane;
    report.requestReportType = Emergency::kSingleshot;
    report.methodType = suplMethodType(init.ucSupl_mode);
    report.requestedAccuracy = suplRequestedAccuracy(init.ucSupl_qop_hor_acc);
    report.requestedTimeout = suplRequestedTimeout(init.ucSupl_qop_delay);
    GPS_LOG("{\"msg%{public}.0s\":\"#mtx SUPL init fields\", \"methodtype\":%{public}d, "
            "\"requestedAccuracy\":\"%{public}f\", \"requestedtimeout\":\"%{public}f\"}",
            "", int(report.methodType), report.requestedAccuracy, report.requestedTimeout);
    warnOnSuplMismatch();

    auto checkAddress = [&](const char* name, const std::string& address) {
        if (address.empty()) {
            GPS_LOG("SUPL: SLP FQDN in SUPL INIT is empty. Accepting");
            return kAccept;
        }
        if (supl.allowHslpMismatch()) {
            GPS_LOG("#Warning SUPL: allowMismatch is set. Not checking against programmed HSLP");
            return kAccept;
        }
        // The emergency settings' rule, as every other SUPL INIT check applies it.
        if (QJEmergencySettingsUtilities::validHslpAddress(address, supl.hslpAddress, supl.allowHslpWildCard()))
            return kAccept;
        GPS_LOG("SUPL: MISMATCH %s,%{private}s,hslp,%{private}s,allowWildCard,%d. Denying", name,
                address.c_str(), supl.hslpAddress.c_str(), supl.allowHslpWildCard());
        report.errorCode = Emergency::kHslpAddressMismatch;
        return kDeny;
    };
    int decision = kDeny;
    if (fSuplNiSessionActive) {
        GPS_LOG("#Warning SUPL: New SUPL INIT request while in SUPL NI session. Denying new session");
        report.errorCode = Emergency::kAlreadyInSession;
    } else if (info.receiveTlvs.triggerTypeValid() && info.triggerType != kSupleTriggerSingleShot) {
        GPS_LOG("#Warning SUPL: unexpected trigger type %d. Denying", info.triggerType);
        if (info.triggerType == kSuplTriggerPeriodic)
            report.requestReportType = Emergency::kPeriodic;
        else if (info.triggerType == kSuplTriggerAreaEvent)
            report.requestReportType = Emergency::kAreaEvent;
        report.errorCode = Emergency::kMethodNotSupported;
    } else if (!fEmergencySettings.suplSupported) {
        GPS_LOG("SUPL: emergency Supl not supported. Deny");
        report.errorCode = Emergency::kSuplNotAllowed;
    } else if (!fInCellularEmergency && !supl.allowNonEmergencySupl()) {
        // Outside an emergency only a carrier that allows it gets a session.
    } else if (info.receiveTlvs.emergencyNotificationValid()) {
        const auto& eslp = info.emergencyNotification;
        GPS_LOG("SUPL: eslp url len, %d", int(eslp.eslpUrlLength));
        decision = checkAddress("e-slp", boundedAddress(eslp.eslpUrl, eslp.eslpUrlLength));
    } else if (!supl.allowSuplWithoutEmergencyNotification()) {
        report.errorCode = Emergency::kSuplNotAllowed;
    } else {
        const size_t length = info.receiveTlvs.initInfoValid() ? init.ucSupl_slp_server_url_len : 0;
        GPS_LOG("SUPL: slp url len, %d", int(length));
        decision = checkAddress("hslp", boundedAddress(init.supl_slp_server_url, length));
    }
    GPS_LOG("SUPL: NiResp,%d", decision);
    if (decision == kAccept) {
        fSuplNiSessionActive = true;
        onEmergencyEntry();
        setUserPlaneRequestActive(true);
        fControlPlane.statusMask = 0;
        fEmergencySessionReport = report;
    } else {
        submitUpdatedEmergencyMetric(report);
    }
    // The helper answers the engine (an allow it cannot take becomes a deny there).
    if (fSuplHelper)
        fSuplHelper->handleSuplInit(info, decision);
    else
        GPS_LOG_ERROR("SUPL: no SUPL helper to answer the request");
}

void QJGpsControllerMerlin::handleQmiEmergencySuplSessionStop(int32_t endReason) {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    fControlPlane.endTime = now;
    fEmergencySessionReport.startTime = fControlPlane.time;
    // Leaving the emergency clears the network-request record, so the session's times, accuracy and flags
    // are taken first.
    const double start = fControlPlane.time, accuracy = fControlPlane.accuracy;
    uint32_t flags = fControlPlane.statusMask;
    setUserPlaneRequestActive(false);
    fSuplNiSessionActive = false;
    onEmergencyExit();
    const double minusOne = -1.0;
    switch (endReason) {
    case kSuplEndSuccess: {
        flags |= 0x30;
        const double duration = now - start;
        // The report's error code stays what the session gave it: success once a fix came.
        submitEmergencyMetric(&duration, &accuracy);
        break;
    }
    case kSuplEndTimeout:
        GPS_LOG_FAULT("network request TIMEOUT! %{public}f %{public}f", now, start);
        flags |= 0x18;
        submitEmergencyMetric(&minusOne, &minusOne);
        fEmergencySessionReport.positionValid = false;
        fEmergencySessionReport.errorCode = Emergency::kTimeout;
        break;
    case kSuplEndAbort:
        flags |= 0x80;
        submitEmergencyMetric(&minusOne, &minusOne);
        fEmergencySessionReport.positionValid = false;
        fEmergencySessionReport.errorCode = Emergency::kAborted;
        break;
    default:
        GPS_LOG_FAULT("SUPL: unhandled end reason %{public}d", endReason);
        flags |= 0x18;
        submitEmergencyMetric(&minusOne, &minusOne);
        fEmergencySessionReport.positionValid = false;
        fEmergencySessionReport.errorCode = Emergency::kUnknownError;
        break;
    }
    fControlPlane.statusMask = flags;
    if (endReason != kSuplEndSuccess)
        fEmergencySessionReport.stopTime = now;
    submitUpdatedEmergencyMetric(fEmergencySessionReport);
    fEmergencySessionReport.reset();
}

void QJGpsControllerMerlin::processUserPlaneResponse(const FixInfo_t& fix) {
    // Without a helper the controller's own session flag says whether a session runs.
    if (!(fSuplHelper ? fSuplHelper->isActive() : fSuplNiSessionActive))
        return;
    fControlPlane.latitude = fix.fLatitude;
    fControlPlane.longitude = fix.fLongitude;
    fControlPlane.altitude = fix.fAltitudeSeaLevel;
    fControlPlane.accuracy = fix.fHorizontalUncertainty;
    GPS_LOG("SUPL: Pushing location fix to control plane: %{private}f %{private}f %{private}f %{public}f",
            fix.fLatitude, fix.fLongitude, double(fix.fAltitudeSeaLevel), double(fix.fHorizontalUncertainty));
    Report& report = fEmergencySessionReport;
    report.stopTime = PVAbsoluteTimeGetCurrent();
    fillEmergencyReportFromFix(report, fix);
    // The report takes its start from the network request only when the session ends, so the time to
    // the first fix counts from the request's start here (from 0 it would be the absolute time).
    if (!(report.startTime > 0))
        report.startTime = fControlPlane.time;
    report.ttff = report.stopTime - report.startTime;
    report.sessionType = Emergency::kUserPlane;
    report.errorCode = Emergency::kSuccess;
    GPS_LOG("{\"msg%{public}.0s\":\"#mtx location fix\", \"position source\":%{private}d, \"fix method\":"
            "%{private, location:escape_only}s}",
            "", int(report.source), Report::positionMethodToString(report.methodType).c_str());
    if (fSuplHelper)
        fSuplHelper->handleUserPlaneFix(fix);
}

void QJGpsControllerMerlin::handleEmergencySettingsChange(
    const QJEmergencyController::LocationSettings& settings, int32_t reason) {
    MutexLock lock(mutex());
    QJGpsControllerKestrel::handleEmergencySettingsChange(settings, reason);
    GPS_LOG_DEBUG("locSettings.enableCpiDuringEmergencyMode,%d,enableEarlyReturnDuringEmergencyMode,%d,"
                  "allowOTDOADuringEmergencyMode,%d",
                  settings.enableCpiDuringEmergencyMode, settings.enableEarlyReturnDuringEmergencyMode,
                  int(settings.allowOTDOADuringEmergencyMode));
    GPS_LOG_DEBUG(
        "SUPL: carrier settings update, prevSuplState,%d,newSuplState,%d,strHslpAddress,%{private}s,"
        "port,%d,allowNonEmergencySupl,%d,allowSuplWithoutEmergencyNotification,%d",
        fSuplHelper ? fSuplHelper->currentState() : -1, settings.suplSupported,
        settings.supl.hslpAddress.c_str(), int(settings.supl.port), settings.supl.allowNonEmergencySupl(),
        settings.supl.allowSuplWithoutEmergencyNotification());
    if (fSuplHelper) {
        fSuplHelper->setUdpPortConfig(uint16_t(settings.supl.udpPortConfig & 0xFFFF));
        fSuplHelper->setEnabled(settings.suplSupported);
    }
    if (fQmiPdsManager)
        fQmiPdsManager->applyCarrierBundleLocationSettings(settings);
}
