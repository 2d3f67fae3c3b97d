#pragma once
// QJNilrController: network-initiated location for one SIM instance. The network asks for the watch's
// position during an emergency call over the user plane (the SUPL session) or over the control plane
// (the control-plane session, fed by the baseband); the controller owns one session of each, decides
// which of them may hold the GNSS (the control plane wins), keeps both informed of the emergency, the
// lock-out, the carrier's emergency settings and the serving cell, passes on what the baseband and the
// GNSS daemon report, and condenses each finished session into the control-plane status report, the
// location-emergency-session metric and the emergency session report (QJNilrSessionReports).
//
// Four states on QJStateMachine: Idle (no emergency), Ready (in an emergency, no network session),
// Cplane, Supl. Conformance mode (test networks that ask without an emergency call) never enters Idle.
//
// Threads: every call, every session callback and every timer runs on the owner's serial queue.
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/Device/QJStateMachine.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrSessionReports.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrTypes.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QJNilrCplane;
class QJTesselController;
class QJCell;
namespace QJTelephonyService_Type {
class Notification;
struct NotificationData;
} // namespace QJTelephonyService_Type

class QJNilrController {
public:
    enum State : int { Idle = 0, Ready = 1, Cplane = 2, Supl = 3 };
    enum Event : int {
        Enter = 0,
        Exit = 1,
        EmergencyModeStart = 2,
        EmergencyModeEnd = 3,
        BasebandCplaneStartInd = 4,
        BasebandCplaneEndInd = 5,
        CplaneRequest = 6,
        CplaneSessionStatus = 7,
        SuplStart = 8,
        SuplEnd = 9,
        NilrSessionTimeout = 10,
        NetworkAssistanceReceived = 11,
    };
    static const char* stateToString(int state); // "StateUnknown" otherwise
    static const char* eventToString(int event); // "EventUnknown" otherwise

    using ExecuteOnDevice = QJGnssDaemonDevice::ExecuteWrapper;
    using SetNilrActiveStatus = std::function<void(QJEmergencyController::SimInstance, bool active)>;
    using ReportCallback = QJNilrSessionReports::ReportCallback;

    // Timers of the Cplane state (seconds): waiting for the request after the baseband's start, after
    // early network assistance, and after a finished control-plane session.
    static constexpr double kRequestWaitTimeout = 120.0;
    static constexpr double kAssistanceFirstTimeout = 60.0;
    static constexpr double kSessionEndTimeout = 30.0;

    // What the controller asks of its SUPL session; the owner's form is QJNilrSupl, tests give a fake.
    class SuplSession {
    public:
        virtual ~SuplSession() = default;
        virtual void setSuplEnable(bool enable) = 0;
        virtual void requestAbort() = 0;
        virtual void setInCellularEmergency(bool inEmergency) = 0;
        virtual void setLockOutNILR(bool lock) = 0;
        virtual void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                                   QJEmergencyController::SettingsChangedReason reason) = 0;
        virtual void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                             const QJTelephonyService_Type::NotificationData& data) = 0;
        virtual void updateCellData(std::vector<QJCell>&& cells) = 0;
        virtual void setServingIsOnLte(bool isOnLte) = 0;
        virtual void getImsi(gnss::Emergency::Config& config) const = 0;
        virtual void updateSessionStatus(const gnss::Emergency::Supl::SessionStatus& status) = 0;
        virtual void dispatch_decodedSuplInit(gnss::Emergency::Supl::SuplInitIndex index,
                                              const gnss::Emergency::Supl::Init& init) = 0;
        virtual void dispatch_requestLocationId() = 0;
    };
    struct Sessions {
        std::unique_ptr<QJNilrCplane> cplane;
        std::unique_ptr<SuplSession> supl;
    };
    // Builds the two sessions with the status callbacks that reach this controller (control plane first).
    using MakeSessions =
        std::function<Sessions(QJNilrTypes::StatusCb cplaneStatus, QJNilrTypes::StatusCb suplStatus)>;

    // The owner's form: the real sessions, reaching the device through executeOnDevice and the baseband
    // through the interface's execute wrapper.
    QJNilrController(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue, bool conformance,
                     ExecuteOnDevice executeOnDevice, QJTesselController& tessel,
                     SetNilrActiveStatus setNilrActiveStatus, ReportCallback reportCallback);
    QJNilrController(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue, bool conformance,
                     ExecuteOnDevice executeOnDevice, const MakeSessions& makeSessions,
                     SetNilrActiveStatus setNilrActiveStatus, ReportCallback reportCallback);
    ~QJNilrController();
    QJNilrController(const QJNilrController&) = delete;
    QJNilrController& operator=(const QJNilrController&) = delete;

    // Telephony, settings, lock-out and emergency.
    void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                 const QJTelephonyService_Type::NotificationData& data);
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       QJEmergencyController::SettingsChangedReason reason);
    void handleNilrLockoutStatus(bool lock);
    void process_EmergencyMode(bool inEmergency);

    // The baseband's control-plane indications (records as the baseband positioning interface unpacks
    // them).
    void process_BasebandCplaneInd(const gnss::Emergency::Cplane::PosLocationRequestStatusIndParams& ind);
    void process_CplaneRequest(const gnss::Emergency::Cplane::PositionRequestFromModem& req);
    void process_ResetDataReq(const gnss::Emergency::Cplane::ResetDataReqParams& reset);
    void process_AssistanceEph(const gnss::Emergency::Cplane::GpsNavigationModelFromModem& model);
    void process_AssistanceAcquisition(const gnss::Emergency::Cplane::GpsAcqAssistanceFromModem& acquisition);
    void process_AssistanceLocation(const gnss::Emergency::Cplane::ReferenceLocationFromModem& location);
    void process_AssistanceTime(const gnss::Emergency::Cplane::GpsReferenceTimeFromModem& time);
    void process_CellFT1xAssistance(const gnss::Emergency::Cplane::CellFTAssistanceFromModem& assistance);
    void process_SessionAbort(const gnss::Emergency::Cplane::GnssAbortReqParams& abort);
    void process_BasebandPowerStatus(bool isPowered);
    void log_DiscardedSessionInd(const gnss::Emergency::Cplane::DiscardedPosSessionIndParams& ind) const;
    void log_1xFinalFixFromNetwork(const gnss::Emergency::Cplane::PosIs801GpsLocationIndParams& ind) const;

    // What the GNSS daemon reports (null records are ignored with a log line).
    void nilrAssistanceRequestHandler(const gnss::Emergency::Cplane::AssistanceNeededReport* report);
    void nilrPositionHandler(const gnss::Emergency::Cplane::PositionReport* report, const gnss::Fix& fix);
    void nilrMeasurementHandler(const gnss::Emergency::Cplane::MeasurementReport* report);
    void processFineTimeAssistance1x(const gnss::Emergency::Cplane::CellFTAssistanceRequest* request);
    void nilrReportHandler(const gnss::Emergency::SummaryReport* summary, const std::string& fileName,
                           bool isOrbitFile);
    void suplLocationIdRequestHandler();
    void dispatch_decodedSuplInit(gnss::Emergency::Supl::SuplInitIndex index,
                                  const gnss::Emergency::Supl::Init& init);
    void updateSessionStatus(gnss::Emergency::Supl::SessionStatus status);

    // The sessions' status changes.
    void process_CplaneStatus(const QJNilrTypes::SessionStatus& status);
    void process_SuplStatus(const QJNilrTypes::SessionStatus& status);

    // The device's questions.
    void resetControlPlaneStatus();
    void getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) const;
    void getConstellationBlacklistMask(uint32_t& mask) const;

    // The configuration sendEmergencyConfig sends, from the current settings and the SUPL session's IMSI.
    gnss::Emergency::Config emergencyConfig() const;

    // For the owner's log and the tests.
    int state() const { return fStateMachine.state(); }
    QJEmergencyController::SimInstance simInstance() const { return fSimInstance; }
    bool isCellularEmergency() const { return fIsCellularEmergency; }
    bool isLockedOut() const { return fLockOutNILR; }
    const QJEmergencyController::LocationSettings& locationSettings() const { return fLocationSettings; }
    const QJNilrCplane& cplane() const { return *fCplane; }

    // The state handlers (run by the machine only).
    int handler_Idle(int event);
    int handler_Ready(int event);
    int handler_Cplane(int event);
    int handler_Supl(int event);

private:
    int raise(Event event) { return fStateMachine.handleEvent(event); }
    void sendEmergencyConfig();
    void softAssert(const char* condition, int line) const;
    void armTimer(double seconds) { fStateMachine.setTimeoutEvent(NilrSessionTimeout, seconds); }
    void cancelTimer() { fStateMachine.cancelTimeoutEvent(NilrSessionTimeout); }
    // Enter of Cplane and Supl: tells the owner (unless handing over) and starts a fresh status report.
    void enterSession();

    PVDispatchQueueRef fCallbackQueue;
    ExecuteOnDevice fExecuteOnDevice;
    std::unique_ptr<QJNilrCplane> fCplane;
    std::unique_ptr<SuplSession> fSupl;
    // The status report with the serving cell, the Vesper switch last sent and whether the baseband
    // announced a control-plane session.
    QJNilrSessionReports fReports;
    QJStateMachine<QJNilrController> fStateMachine;
    bool fIsConformanceMode;
    bool fIsCellularEmergency = false;
    const gnss::Emergency::Cplane::PositionRequest* fMeasurementRequest = nullptr;
    const QJNilrTypes::SessionStatus* fCplaneStatus = nullptr;
    const gnss::Emergency::Cplane::PosLocationRequestStatusIndParams* fBasebandCplaneInd = nullptr;
    const QJNilrTypes::SessionStatus* fSuplStatus = nullptr;
    bool fLockOutNILR = false;
    bool fNetworkAssistanceFirst = false;
    bool fSessionHandover = false;
    QJEmergencyController::LocationSettings fLocationSettings;
    QJEmergencyController::SimInstance fSimInstance;
    SetNilrActiveStatus fSetNilrActiveStatus;
};
