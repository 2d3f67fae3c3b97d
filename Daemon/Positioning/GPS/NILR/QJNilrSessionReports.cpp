/*
 * Keeps one running record, fNiReport, and derives this instance's outgoing data from it. When a
 * session ends, convertSessionStatusToNiReport fills the record and then sends the metric, which
 * reads its times, accuracy and network codes back from it. When the GNSS daemon's summary comes,
 * submitSessionStatsToMTX takes the start and stop times from the same record and the rest from
 * the summary, the controller's flags and the control-plane status. The record therefore has to be
 * filled before the summary is handled and cleared only afterwards. The static converters map the
 * daemon's numeric codes to the report's enums and give an unknown value for codes they do not
 * list.
 */
#include "Daemon/Positioning/GPS/NILR/QJNilrSessionReports.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrLog.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

namespace ge = gnss::Emergency;

namespace {
// Shared by the method, session type and protocol converters, so that a code they do not list
// shows up in the log with its number while the caller still gets an unknown value.
void unhandled(int32_t value) {
    NICT_LOG(kPVLogTypeError, "Unhandled enum value,%{public}d", value);
}
} // namespace

// Both callbacks may be empty: they are tested before each call, and without fCplaneStatus a
// default status stands in for the control-plane one.
QJNilrSessionReports::QJNilrSessionReports(QJEmergencyController::SimInstance instance, CplaneStatus cplaneStatus,
                                           ReportCallback reportCallback)
    : fSimInstance(instance),
      fCplaneStatus(std::move(cplaneStatus)),
      fReportCallback(std::move(reportCallback)),
      fNiReport(freshReport()) {}

// The record's network codes start unknown (-1), not 0, which is a valid network code.
QJGnssControlPlaneStatusReport QJNilrSessionReports::freshReport() {
    QJGnssControlPlaneStatusReport report;
    report.first = -1;
    report.second = -1;
    return report;
}

// Drops everything gathered so far, status bits included. Bits are otherwise only added, so
// without a reset or clearReport the marks of one session would show in the next.
void QJNilrSessionReports::resetControlPlaneStatus() {
    NICT_LOG(kPVLogTypeDefault, "#ins%d,#nilr,#nict,Resetting control plane status records", int(fSimInstance));
    fNiReport = freshReport();
}

// Hands out a copy and leaves the record as it is, so asking twice gives the same answer until a
// session or a reset changes it.
void QJNilrSessionReports::getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) const {
    NICT_LOG(kPVLogTypeDefault,
             "#ins%d,#nilr,#nict,getControlPlaneStatusReport,%0.2f,end,%0.2f,lat,%{private}f,lon,%{private}f,"
             "alt,%0.2f,accuracy,%0.2f,statusMask,0x%04x",
             int(fSimInstance), fNiReport.time, fNiReport.endTime, fNiReport.latitude, fNiReport.longitude,
             fNiReport.altitude, fNiReport.accuracy, fNiReport.statusMask);
    report = fNiReport;
}

// Overwrites the times, position and accuracy, but adds to statusMask, so marks set earlier
// through markStatus survive. With a reference location, ephemeris and the accuracy met, the bits
// added are 0x002 | 0x004 | 0x020 = 0x026.
void QJNilrSessionReports::convertSessionStatusToNiReport(const QJNilrTypes::SessionStatus& status) {
    NICT_LOG(kPVLogTypeDefault, "#nilr,#nict,convertSessionStatusToNiReport");
    QJGnssControlPlaneStatusReport& r = fNiReport;
    r.time = status.start;
    r.endTime = status.end;
    r.latitude = status.lat;
    r.longitude = status.lon;
    r.altitude = status.alt;
    // The 68 % ellipse scaled to the network's confidence: a 95 % answer is shrunk to 68 %, and a
    // requested confidence of 40 % or more doubles it.
    double accuracy = std::sqrt(status.uncSmj * status.uncSmj + status.uncSmn * status.uncSmn);
    // Half-axes of 30 and 40 give 50. With conf 68 that stays 50; with conf 95 it becomes about
    // 20.4, and a reqConf of 95 then doubles it to about 40.8. That last value is both stored and
    // compared with reqAcc below.
    if (status.conf != 68)
        accuracy *= 0.4081632653061224;
    if (status.reqConf >= 40)
        accuracy *= 2;
    r.accuracy = accuracy;
    if (status.refTimeProvided)
        r.statusMask |= kRefTimeProvided;
    if (status.refLocProvided)
        r.statusMask |= kRefLocProvided;
    if (status.ephProvided)
        r.statusMask |= kEphProvided;
    // At most one of these three bits is added per call. A success whose accuracy is worse than
    // reqAcc adds none of them; an accuracy equal to reqAcc counts as met.
    if (status.result == QJNilrTypes::BasebandAbort)
        r.statusMask |= kBasebandAbort;
    else if (status.result == QJNilrTypes::NotEnoughSatellites)
        r.statusMask |= kNotEnoughSatellites;
    else if (status.result == QJNilrTypes::Success && !(accuracy > status.reqAcc))
        r.statusMask |= kAccuracyMet;
    // Without a serving cell, or with one of another radio type, the codes keep what the record
    // held, which is -1 after a reset.
    if (fServingCell) {
        const QJCell& cell = *fServingCell;
        if (cell.isGsm()) {
            r.first = cell.gsmCell().MCC;
            r.second = cell.gsmCell().MNC;
        } else if (cell.isScdma()) {
            r.first = cell.scdmaCell().MCC;
            r.second = cell.scdmaCell().MNC;
        } else if (cell.isLte()) {
            r.first = cell.lteCell().MCC;
            r.second = cell.lteCell().MNC;
        } else if (cell.isCdma()) {
            r.first = cell.cdmaCell().MCC;
            r.second = cell.cdmaCell().MNC;
        }
    }
    // Has to stay last: the metric reads the times, accuracy and network codes that were written
    // above.
    submitEmergencyMetric(status.result == QJNilrTypes::Success);
}

// Builds the metric from fNiReport, not from arguments, so the record must already describe the
// session being counted.
void QJNilrSessionReports::submitEmergencyMetric(bool success) {
    QJDaemonStats_Type::LocationEmergencySession metric;
    metric.metric.valid = true;
    metric.metric.timestamp = PVAbsoluteTimeGetCurrent();
    metric.metric.bundleId = "com.veltrix.vantaged";
    metric.mcc = fNiReport.first;
    metric.mnc = fNiReport.second;
    // A failed session has no fix to time, so both fields keep the metric's defaults. On success a
    // start of 1000.0 and an end of 1012.5 give a ttff of 12.5 seconds.
    if (success) {
        metric.ttff = fNiReport.endTime - fNiReport.time;
        metric.achievedAccuracy = fNiReport.accuracy;
    }
    char text[256];
    // The text serves the log line alone. snprintf cuts it at 255 characters if it grows, and the
    // submitted metric is not affected.
    std::snprintf(text, sizeof(text), "valid,%d,timestamp,%.3f,bundleId,%s,mcc,%d,mnc,%d,achievedAccuracy,%.2f,ttff,%.2f",
                  int(metric.metric.valid), metric.metric.timestamp, metric.metric.bundleId.c_str(), metric.mcc,
                  metric.mnc, metric.achievedAccuracy, metric.ttff);
    NICT_LOG(kPVLogTypeDefault, "#ins%d,#nilr,#nict,Metric,%{private}s", int(fSimInstance), text);
    QJDaemonStats::instance().submitMetric(metric);
}

// The A-GPS and A-GNSS variants of a method fold into one value, because the report does not tell
// the satellite systems apart.
Emergency::PositionMethod QJNilrSessionReports::convertEmergencySessionMethod(int32_t method) {
    using M = ge::PositionMethodValues;
    switch (method) {
    case M::kNoPosition:
        return Emergency::kNoPosition;
    case M::kAgps_SetAssisted:
    case M::kAGnss_SetAssisted:
        return Emergency::kMSAssisted;
    case M::kAgps_SetBased:
    case M::kAGnss_SetBased:
        return Emergency::kMSBased;
    case M::kAgps_SetAssistedPreferred:
    case M::kAGnss_SetAssistedPreferred:
        return Emergency::kMSAssistedPreferred;
    case M::kAgps_SetBasedPreferred:
    case M::kAGnss_SetBasedPreferred:
        return Emergency::kMSBasedPreferred;
    case M::kAutonomousGps:
    case M::kAutonomousGnss:
        return Emergency::kStandalone;
    case M::kAflt:
        return Emergency::kAFLT;
    case M::kEcid:
        return Emergency::kECID;
    case M::kEotd:
        return Emergency::kEOTD;
    case M::kOtdoa:
        return Emergency::kOTDOA;
    default:
        unhandled(method);
        return Emergency::kUnknownMethod;
    }
}

Emergency::PositionSession QJNilrSessionReports::convertEmergencySessionType(int32_t type) {
    using S = ge::PositionSessionValues;
    switch (type) {
    case S::kUnknown:
        return Emergency::kUnknownSession;
    case S::kControlPlane:
        return Emergency::kControlPlane;
    case S::kUserPlane:
        return Emergency::kUserPlane;
    default:
        unhandled(type);
        return Emergency::kUnknownSession;
    }
}

Emergency::PositionProtocol QJNilrSessionReports::convertEmergencyProtocol(int32_t protocol) {
    using P = ge::PositionProtocolValues;
    switch (protocol) {
    case P::kRRLP:
        return Emergency::kRRLP;
    case P::kRRC:
        return Emergency::kRRC;
    case P::kLPP:
        return Emergency::kLPP;
    default:
        unhandled(protocol);
        return Emergency::kUnknownProtocol;
    }
}

// Several daemon codes share one report code, for example both satellite shortages become
// kNotEnoughSatellites. Unlike the method, type and protocol converters, this one returns its
// unknown value without a log line.
Emergency::SessionErrorCode QJNilrSessionReports::convertEmergencyErrorCode(int32_t error) {
    using E = ge::SessionErrorCodeValues;
    switch (error) {
    case E::kSuccess:
        return Emergency::kSuccess;
    case E::kUeAbort:
        return Emergency::kAborted;
    case E::kNetworkAbort:
        return Emergency::kNetworkAbort;
    case E::kSuplSocketErr:
    case E::kSuplInputErr:
        return Emergency::kConnGenericFail;
    case E::kSuplSSLFailed:
        return Emergency::kConnSSLFail;
    case E::kSuplConnReadFail:
        return Emergency::kConnReadFail;
    case E::kSuplConnWriteFail:
        return Emergency::kConnWriteFail;
    case E::kSuplSessionTimeout:
        return Emergency::kTimeout;
    case E::kNotEnoughSats:
    case E::kNotEnoughGanssSats:
        return Emergency::kNotEnoughSatellites;
    case E::kAssistanceDataMissing:
    case E::kGanssAssistanceDataMissing:
        return Emergency::kNoAssistance;
    case E::kMethodNotSupported:
        return Emergency::kMethodNotSupported;
    default:
        return Emergency::kUnknownError;
    }
}

// Control-plane and SUPL requests of the same kind map to one value; the session type in the
// report tells the two planes apart. An unlisted type is not logged.
Emergency::PositionReport QJNilrSessionReports::convertRequestType(int32_t type) {
    using R = ge::PositionReqTypeValues;
    switch (type) {
    case R::kCpSingleshot:
    case R::kSuplPosSingleShot:
        return Emergency::kSingleshot;
    case R::kCpPeriodic:
    case R::kSuplPosPeriodic:
    case R::kSuplTriggerPeriodic:
        return Emergency::kPeriodic;
    case R::kSuplTriggerAreaEvent:
        return Emergency::kAreaEvent;
    default:
        return Emergency::kUnknownReportType;
    }
}

// Merges four sources into one report: the daemon's summary, the times in fNiReport, the
// controller's flags and the current control-plane status. A null summary sends nothing.
void QJNilrSessionReports::submitSessionStatsToMTX(const ge::SummaryReport* summary, const std::string& fileName,
                                                   bool isOrbitFile) {
    NICT_LOG(kPVLogTypeDefault, "#nilr,#nict,submitSessionStatsToMTX");
    if (!summary)
        return;
    const ge::SummaryReport& s = *summary;
    Emergency::QJEmergencySessionReport report;
    report.sessionId = s.sessionId;
    report.startTime = fNiReport.time;
    report.stopTime = fNiReport.endTime;
    // A success carries a position only when the device computed one: in an assisted session the network
    // does, and the GNSS daemon's summary leaves it out (the device reads that as no coordinate).
    const bool hasPosition = std::fabs(s.latitude) <= 90 && std::fabs(s.longitude) <= 180;
    // A NaN coordinate fails the range comparisons as well, so it counts as no position. Without a
    // position the report keeps its default coordinates and positionValid is not set here.
    if (s.errorCode == ge::SessionErrorCodeValues::kSuccess && hasPosition) {
        report.latitude = s.latitude;
        report.longitude = s.longitude;
        report.altitude = s.altitude;
        report.accuracy = s.achievedHorizontalUncertainty;
        report.verticalAccuracy = s.achievedVerticalUncertainty;
        report.positionValid = true;
    }
    report.ttff = s.ttffSeconds;
    // Bits 0 and 1 keep their places and bit 2 moves to 0x20, so a technologySource of 0x7 becomes
    // 0x23 and 0x5 becomes 0x21.
    report.source = (s.technologySource & 0x3) | ((s.technologySource & 0x4) ? 0x20 : 0);
    report.methodType = convertEmergencySessionMethod(s.methodType);
    report.sessionType = convertEmergencySessionType(s.sessionType);
    report.protocol = convertEmergencyProtocol(s.protocolType);
    report.requestedTimeout = s.requestedResponseTimeout;
    report.requestedAccuracy = s.requestedHorizontalAccuracy;
    report.requestReportType = convertRequestType(s.posReqType);
    report.errorCode = convertEmergencyErrorCode(s.errorCode);
    report.vesperEnabled = fLastVesperEnabled;
    report.vesperInjected = s.vesperInjected;
    report.vesperUsed = (s.technologySource & 0x2) ? Emergency::kVesperUsageUsed : Emergency::kVesperUsageUnused;
    report.nInstance = uint32_t(fSimInstance);
    report.wasNILRSent = fWasNilrRequestReceived;
    const QJNilrTypes::SessionStatus cplane = fCplaneStatus ? fCplaneStatus() : QJNilrTypes::SessionStatus{};
    cplane.log("MTX-Summary-Report-Cplane");
    report.isNWRefLocAvailable = cplane.refLocProvided;
    // The reference fields are filled only along with the flag, so a reader must check
    // isNWRefLocAvailable before using them.
    if (cplane.refLocProvided) {
        report.nwRefLocLat = cplane.refLat;
        report.nwRefLocLon = cplane.refLon;
        report.nwRefLocUncertainity = cplane.refLocUncertainty;
        report.nwRefLocConfidence = cplane.refLocConfidence;
    }
    struct stat info {};
    // The file system is asked only for an orbit file with a name. If stat fails, the report does
    // not mark the file as available.
    if (isOrbitFile && !fileName.empty() && ::stat(fileName.c_str(), &info) == 0) {
        // The platform's absolute time counts from 2001 and st_mtime from 1970, so the interval
        // between the two epochs is added before subtracting.
        const double now = PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970;
        const double age = now - double(info.st_mtime);
        report.isOrbitFileAvailable = true;
        // A file time in the future, as after a clock change, gives age 0; converting a negative
        // double to an unsigned integer would be undefined. An age of 3600.7 is stored as 3600.
        report.orbitFileAge = age > 0 ? uint64_t(age) : 0;
    }
    if (report.protocol == Emergency::kIS801)
        report.satelliteReportCount = cplane.measuredSatellites;
    report.logReport();
    if (fReportCallback)
        fReportCallback(report);
}
