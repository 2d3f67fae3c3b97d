#pragma once
// QJNilrCplane: the control-plane session of network-initiated location for one SIM instance. The
// network asks over the baseband (RRLP, RRC or LPP) for a position; the machine decides whether it can
// serve the request, starts an emergency position request on the GNSS daemon, injects the assistance the
// network sends meanwhile, and answers with a position report, a measurement report, an assistance
// request or a failure through the baseband positioning interface. Every session's start, end and
// every rejection reach the owner through the status callback.
//
// Three states (RILD_Idle, RILD_Session for a single report, RILD_SessionPeriodic for the one periodic
// form served: every 2 s, unlimited, MS-based) on QJStateMachine; the response timer fires on the queue.
//
// Threads: everything runs on the owner's serial queue, except the dispatch_ entry points, which copy
// their record and post the rest there (work posted for a machine that is gone is dropped).
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/Device/QJStateMachine.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrTypes.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselController.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <memory>

class QJNilrCplane {
public:
    enum State : int { RILD_Idle = 0, RILD_Session = 1, RILD_SessionPeriodic = 2 };
    enum Event : int {
        Enter = 0,
        Exit = 1,
        EmergencyModeStart = 2,
        EmergencyModeEnd = 3,
        AssistanceEph = 4,
        AssistanceAlm = 5,
        AssistanceTime = 6,
        AssistanceIono = 7,
        AssistanceLocation = 8,
        MeasurementRequest = 9,
        PositionRequest = 10,
        SessionAbort = 11,
        OTADelete = 12,
        AssistanceDataNeeded = 13,
        PositionResponse = 14,
        PositionUnavailable = 15,
        MeasurementResponse = 16,
        MeasurementsUnavailable = 17,
        SessionResponseTimeout = 18,
        BasebandConnected = 19,
        BasebandDisconnected = 20,
        BasebandSessionEndInd = 21,
        AssistanceAcquisition = 22,
        Fta1xAssistanceDataNeeded = 23,
        Fta1xAssistance = 24,
    };
    static const char* stateToString(int state);
    static const char* eventToString(int event);

    // What the machine asks of the GNSS daemon device and of the baseband positioning interface. The
    // owner's form runs each through the two execute wrappers; tests give their own.
    class Links {
    public:
        virtual ~Links() = default;
        virtual void startEmergencyPositionRequest(const gnss::Emergency::Cplane::PositionRequest& request,
                                                   const gnss::Emergency::Cplane::Context& context) = 0;
        virtual void stopEmergencyPositionRequest(uint32_t sessionId) = 0;
        virtual void deleteGnssData(uint64_t flags) = 0;
        virtual void setNwAssistanceGpsEphemeris(const gnss::Emergency::Cplane::GpsNavigationModel& model) = 0;
        virtual void setNwAssistanceGpsRefTime(const gnss::Emergency::Cplane::GpsReferenceTime& time) = 0;
        virtual void setNwAssistanceRefPosition(const gnss::Emergency::Cplane::ReferenceLocation& location) = 0;
        virtual void setNwAssistanceGpsAcq(const gnss::Emergency::Cplane::GpsAcqAssistance& acquisition) = 0;
        virtual void injectFt1xAssistance(const gnss::Emergency::Cplane::CellFTAssistance& assistance) = 0;
        // To the network: location information (45), measurements (47), an assistance request (44), an
        // abort confirmation (48), a cell time-stamp request (53). Acknowledgements are not looked at.
        virtual void send(const gnss::Emergency::Cplane::PositionReport& report) = 0;
        virtual void send(const gnss::Emergency::Cplane::MeasurementReport& report) = 0;
        virtual void send(const gnss::Emergency::Cplane::AssistanceNeededReport& report) = 0;
        virtual void send(const gnss::Emergency::Cplane::GnssAbortCnfParams& confirmation) = 0;
        virtual void send(const gnss::Emergency::Cplane::CellFTAssistanceRequest& request) = 0;
    };
    static std::unique_ptr<Links> makeLinks(QJGnssDaemonDevice::ExecuteWrapper device,
                                            QJTesselController::ExecuteWrapper tessel);

    // Satellite counts outside 1..16 are refused; reference-location uncertainty codes below 69 are
    // raised to 69 (about 7.2 km); the periodic response timer is the interval plus 10 s; 30 s when a
    // single-shot request names no response time.
    static constexpr uint32_t kMaxSatellites = 16;
    static constexpr uint32_t kMinReferenceUncertaintyCode = 69;
    static constexpr double kDefaultResponseTime = 30.0;
    static constexpr double kPeriodicSlack = 10.0;

    QJNilrCplane(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue, bool conformanceMode,
                 QJGnssDaemonDevice::ExecuteWrapper device, QJTesselController::ExecuteWrapper tessel,
                 QJNilrTypes::StatusCb statusCb);
    QJNilrCplane(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue, bool conformanceMode,
                 std::unique_ptr<Links> links, QJNilrTypes::StatusCb statusCb);
    ~QJNilrCplane();
    QJNilrCplane(const QJNilrCplane&) = delete;
    QJNilrCplane& operator=(const QJNilrCplane&) = delete;

    // Settings and state, on the queue.
    void setLockOutNILR(bool lock);
    void setEmergencySettings(const QJEmergencyController::LocationSettings& settings);
    void updateLocationSettings(const QJEmergencyController::LocationSettings& settings) {
        setEmergencySettings(settings);
    }
    QJNilrTypes::SessionStatus copySessionStatsSnapshot() const { return fSessionStatsSnapshot; }
    QJNilrTypes::SessionStatus getSessionStatus() const { return fSessionStatus; }
    int state() const { return fMachine.state(); }

    // The baseband's indications and the owner's changes, on the queue.
    void process_EmergencyMode(bool inEmergency);
    void process_PositionRequest(const gnss::Emergency::Cplane::PositionRequest& request);
    void process_SessionAbort(const gnss::Emergency::Cplane::GnssAbortReqParams& abort);
    void process_OTADelete(const gnss::Emergency::Cplane::ResetDataReqParams& reset);
    void process_BasebandPowerStatus(bool isPowered);
    void process_BasebandSessionInd(const gnss::Emergency::Cplane::PosLocationRequestStatusIndParams& indication);
    void process_AssistanceEph(const gnss::Emergency::Cplane::GpsNavigationModel& model);
    void process_AssistanceTime(const gnss::Emergency::Cplane::GpsReferenceTime& time);
    void process_AssistanceLocation(const gnss::Emergency::Cplane::ReferenceLocation& location);
    void process_AssistanceAcquisition(const gnss::Emergency::Cplane::GpsAcqAssistance& acquisition);
    void process_CellFT1xAssistance(const gnss::Emergency::Cplane::CellFTAssistance& assistance);
    void process_AssistanceDataNeeded(const gnss::Emergency::Cplane::AssistanceNeededReport& report);
    void process_Fta1xAssistanceDataNeeded(const gnss::Emergency::Cplane::CellFTAssistanceRequest& request);
    void process_PositionResponse(const gnss::Emergency::Cplane::PositionReport& report, const gnss::Fix& fix);
    void process_MeasurementResponse(const gnss::Emergency::Cplane::MeasurementReport& report);

    // What the GNSS daemon produces, from any thread.
    void dispatch_AssistanceDataNeeded(const gnss::Emergency::Cplane::AssistanceNeededReport& report);
    void dispatch_FT1xAssistanceDataNeeded(const gnss::Emergency::Cplane::CellFTAssistanceRequest& request);
    void dispatch_PositionResponse(const gnss::Emergency::Cplane::PositionReport& report, const gnss::Fix& fix);
    void dispatch_MeasurementResponse(const gnss::Emergency::Cplane::MeasurementReport& report);

    bool isSessionAllowed(const gnss::Emergency::Cplane::PositionRequest& request) const;

    // The state handlers (run by the machine only).
    int handler_RILD_Idle(int event);
    int handler_RILD_Session(int event);
    int handler_RILD_SessionPeriodic(int event);

private:
    int simFlag() const { return fSimInstance != 0 ? 1 : 0; }
    int raise(Event event) { return fMachine.handleEvent(event); }
    template <typename Record>
    void deliverAssistance(const Record& record, const Record*& slot, Event event);
    // Stores the result for the end report and names RILD_Idle.
    int toIdle(QJNilrTypes::Result result);
    int handleRequest(int state);
    int handleAbort(bool warnFirst);
    int handleBasebandSessionEnd();
    bool injectAssistance(int event);
    void unexpected(int event) const;
    void takePowerAssertion(const char* stateName);
    void releasePowerAssertion();

    void startRildSession(const gnss::Emergency::Cplane::PositionRequest& request);
    void reportSessionStart(const gnss::Emergency::Cplane::PositionRequest& request);
    void endRildSession();
    void stopGnssSession();
    void reportSessionEnd();
    void handleMeasurementRequestUpdate(const gnss::Emergency::Cplane::PositionRequest& request);
    void sendMeasurementFailure(gnss::Emergency::Cplane::ErrorCodes error,
                                gnss::Emergency::Cplane::MethodType method,
                                gnss::Emergency::Cplane::PosProtocol protocol, uint32_t sessionId);
    void sendAbortCnf(gnss::Emergency::Cplane::PosProtocol protocol, uint32_t sessionId);
    void logRejectedSession(QJNilrTypes::Result result, gnss::Emergency::Cplane::MethodType method,
                            gnss::Emergency::Cplane::PosProtocol protocol, uint32_t sessionId);
    void resetStateData();
    void cancelResponseTimer();

    void inject_AssistanceEph(const gnss::Emergency::Cplane::GpsNavigationModel& model);
    void inject_AssistanceReferenceTime(const gnss::Emergency::Cplane::GpsReferenceTime& time);
    void inject_AssistanceReferenceLocation(const gnss::Emergency::Cplane::ReferenceLocation& location);
    void inject_AssistanceAcquisition(const gnss::Emergency::Cplane::GpsAcqAssistance& acquisition);
    void inject_AssistanceFTA1x(const gnss::Emergency::Cplane::CellFTAssistance& assistance);
    void handleAssistanceNeeded(const gnss::Emergency::Cplane::AssistanceNeededReport& report);
    void handleFta1xAssistanceNeeded(const gnss::Emergency::Cplane::CellFTAssistanceRequest& request);
    void sendPositionResponse();
    // A periodic session's response logs only its first line.
    void sendMeasurementResponse(bool periodic);
    // Runs fn on the queue later, unless the machine is gone by then.
    void post(std::function<void()> fn);

    PVDispatchQueueRef fQueue;
    QJStateMachine<QJNilrCplane> fMachine;
    bool fLockOutNILR = false;
    std::unique_ptr<Links> fLinks;
    QJNilrTypes::StatusCb fStatusCb;
    QJNilrTypes::SessionStatus fSessionStatus;
    QJNilrTypes::SessionStatus fSessionStatsSnapshot;
    bool fInEmergency = false;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    double fResponseTimeout = 0;
    uint32_t fSessionId = 0;
    gnss::Emergency::Cplane::PosProtocol fPosProtocol = gnss::Emergency::Cplane::PosProtocol(0);
    gnss::Emergency::Cplane::MethodType fMethod = gnss::Emergency::Cplane::MethodType(-1);
    const bool fSupportsPeriodic = true;
    bool fGnssSessionStarted = false;
    bool fFixReported = false;
    bool fTimerArmedOnce = false;
    bool fConformanceMode;
    QJEmergencyController::SimInstance fSimInstance;
    QJEmergencyController::LocationSettings fEmergencySettings;
    gnss::Emergency::Cplane::PositionRequest fPositionRequest;
    std::shared_ptr<gnss::Emergency::Cplane::AssistanceNeededReport> fAssistanceReq;
    std::shared_ptr<gnss::Emergency::Cplane::CellFTAssistanceRequest> fFt1xassistReq;
    std::shared_ptr<gnss::Emergency::Cplane::PositionReport> fNilrFix;
    std::shared_ptr<gnss::Emergency::Cplane::MeasurementReport> fMeasReport;
    const gnss::Emergency::Cplane::GpsNavigationModel* fNavigationModel = nullptr;
    const gnss::Emergency::Cplane::GpsReferenceTime* fReferenceTime = nullptr;
    const gnss::Emergency::Cplane::ReferenceLocation* fReferenceLocation = nullptr;
    const gnss::Emergency::Cplane::GnssAbortReqParams* fAbortReq = nullptr;
    const gnss::Emergency::Cplane::PosLocationRequestStatusIndParams* fBasebandSessionInd = nullptr;
    const gnss::Emergency::Cplane::GpsAcqAssistance* fAcqAssistance = nullptr;
    const gnss::Emergency::Cplane::CellFTAssistance* fFT1xAssistance = nullptr;
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};
