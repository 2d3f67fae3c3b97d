#pragma once
// QJNilrSessionReports: what one SIM instance's network-initiated location controller makes of its
// finished sessions: the control-plane status report the GNSS device asks for, the location-emergency-
// session metric, and (from the GNSS daemon's summary) the emergency session report handed to the
// report callback. The controller owns one, keeps its serving cell and flags up to date and calls these
// on its queue.
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrTypes.h"
#include "Daemon/Positioning/GPS/QJGnssControlPlaneStatusReport.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"
#include "Daemon/Positioning/Utilities/QJCell.h"

#include <functional>
#include <optional>
#include <string>

class QJNilrSessionReports {
public:
    using ReportCallback = std::function<void(Emergency::QJEmergencySessionReport)>;
    // The control-plane session's current status (read for the network's reference location).
    using CplaneStatus = std::function<QJNilrTypes::SessionStatus()>;

    // statusMask bits.
    static constexpr uint32_t kRefTimeProvided = 0x001;
    static constexpr uint32_t kRefLocProvided = 0x002;
    static constexpr uint32_t kEphProvided = 0x004;
    static constexpr uint32_t kNotEnoughSatellites = 0x008;
    static constexpr uint32_t kSessionEnded = 0x010;
    static constexpr uint32_t kAccuracyMet = 0x020;
    static constexpr uint32_t kBasebandAbort = 0x080;
    static constexpr uint32_t kCplaneStarted = 0x100;

    QJNilrSessionReports(QJEmergencyController::SimInstance instance, CplaneStatus cplaneStatus,
                         ReportCallback reportCallback);

    // The controller's members these operations read.
    std::optional<QJCell> fServingCell;
    bool fLastVesperEnabled = false;
    bool fWasNilrRequestReceived = false;

    void convertSessionStatusToNiReport(const QJNilrTypes::SessionStatus& status);
    void submitEmergencyMetric(bool success);
    void submitSessionStatsToMTX(const gnss::Emergency::SummaryReport* summary, const std::string& fileName,
                                 bool isOrbitFile);
    void resetControlPlaneStatus();
    // The same reset without its log line (each new session starts a fresh report).
    void clearReport() { fNiReport = freshReport(); }
    void getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) const;
    // Marks what a status says happened (a control-plane start, an end) in the status report.
    void markStatus(uint32_t bits) { fNiReport.statusMask |= bits; }

    static Emergency::PositionMethod convertEmergencySessionMethod(int32_t method);
    static Emergency::PositionSession convertEmergencySessionType(int32_t type);
    static Emergency::PositionProtocol convertEmergencyProtocol(int32_t protocol);
    static Emergency::SessionErrorCode convertEmergencyErrorCode(int32_t error);
    static Emergency::PositionReport convertRequestType(int32_t type);

private:
    static QJGnssControlPlaneStatusReport freshReport();

    QJEmergencyController::SimInstance fSimInstance;
    CplaneStatus fCplaneStatus;
    ReportCallback fReportCallback;
    // start, end, lat, lon, alt, accuracy, mcc (first), mnc (second), statusMask.
    QJGnssControlPlaneStatusReport fNiReport;
};
