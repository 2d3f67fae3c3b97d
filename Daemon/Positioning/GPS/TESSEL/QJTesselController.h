#pragma once
// QJTesselController: the daemon's client of the baseband's positioning message interface. It follows
// the interface's up and down events in a two-state machine (kDisconnected, kRunning), sends typed
// requests and hands each response to its requester's callback with an outcome (the expected response's
// id, 2 for the negative acknowledgement, 3 for any failure), and delivers typed indications to their
// handlers. Built on it: XCC clock control, LTL information, the positioning capability (sent each time
// the interface comes up, saying whether sessions outside emergencies are allowed) and single-shot
// radio-signal reports (docs/Tessel.md).
//
// Everything runs on the queue given at construction: the machine's events, response callbacks and
// indication handlers are posted there, never run inside the caller's call (except the outcome of a
// request that could not be packed). Work posted for a controller that is gone is dropped.
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

template <class T> class QJStateMachine;
class QJTesselClientProxy;
class PVDispatchQueue;
class BrxMsg;
struct QBXXccClockControlIndCbParams;
enum QBXSsLcsPositioningCapabilityType : uint32_t;
namespace QJTesselMessageDef {
enum MessageId : int32_t;
}

// The clock-input (XCC) side of the controller, as its users see it.
class QJXccControllerProxy {
public:
    enum XccStatus : int32_t {
        kXccEnabled = 0,
        kXccDisabled = 1,
        kXccEnableFailed = 2,
        kXccDisableFailed = 3,
        kXccInterfaceOn = 4,
        kXccInterfaceOff = 5,
    };
    static const char* xccStatusToString(int32_t status);
    virtual ~QJXccControllerProxy() = default;
    virtual void setXccStatusCb(std::function<void(XccStatus)> callback) = 0;
};

class QJTesselController : public QJXccControllerProxy {
public:
    using MessageId = QJTesselMessageDef::MessageId;
    enum State : int { kStateDisconnected = 0, kStateRunning = 1 };
    enum Event : int {
        kEventEnter = 0,
        kEventExit = 1,
        kEventDisconnected = 2,
        kEventConnected = 3,
        kEventEnterLowPower = 4,
        kEventExitLowPower = 5,
    };
    static const char* stateToString(int state);
    static const char* eventToString(int event);

    enum LtlStatus : int32_t { InterfaceOn = 0, InterfaceOff = 1, InfoRequestFailed = 2, InfoFromModem = 3 };
    static const char* ltlStatusToString(int32_t status);
    using LtlInfoCb = std::function<void(LtlStatus, const GnssHal::ExtensionsAlder::LtlInfo*)>;
    using RadioSignalCb =
        std::function<void(bool ok, const std::vector<gnss::Emergency::Supl::LteCellInfo>&)>;
    using ExecuteWrapper = std::function<bool(std::function<void(QJTesselController&)>)>;
    template <class Rsp> using ResponseCb = std::function<void(MessageId outcome, const Rsp& response)>;

    // The positioning-capability type that says whether sessions outside emergencies are allowed.
    static constexpr uint32_t kNonEmergencySessionCapability = 35;

    QJTesselController(std::shared_ptr<PVDispatchQueue> queue, bool isNonEmergencySessionAllowed);
    ~QJTesselController() override;
    QJTesselController(const QJTesselController&) = delete;
    QJTesselController& operator=(const QJTesselController&) = delete;

    const std::shared_ptr<PVDispatchQueue>& queue() const { return fQueue; }
    bool connected() const { return fIsBasebandUp; }
    const ExecuteWrapper& executeWrapper() const { return fExecuteWrapper; }
    // Replaces the baseband status callback and calls it at once with the current state.
    void setBasebandStatusCb(std::function<void(bool up)> callback);

    bool isSendAllowed(MessageId request, MessageId expectedResponse);
    // One instance per request record (docs/Tessel.md lists the pairs); the callback always runs once.
    template <class Req, class Rsp>
    void send(MessageId request, const Req& record, MessageId expectedResponse, ResponseCb<Rsp> callback);
    // The control-plane answers, turned into the baseband's records first.
    void send(const gnss::Emergency::Cplane::PositionReport& report,
              ResponseCb<gnss::Emergency::Cplane::MeasurePositionLocationInfoRspAckCbParams> callback);
    void send(const gnss::Emergency::Cplane::MeasurementReport& report,
              ResponseCb<gnss::Emergency::Cplane::MeasurePositionMeasurementsRspAckCbParams> callback);
    void send(const gnss::Emergency::Cplane::AssistanceNeededReport& report,
              ResponseCb<gnss::Emergency::Cplane::MeasurePositionAssistanceRequestRspAckCbParams> callback);
    void send(const gnss::Emergency::Cplane::GnssAbortCnfParams& confirmation,
              ResponseCb<gnss::Emergency::Cplane::GnssAbortCnfAckCbParams> callback);
    void send(const gnss::Emergency::Cplane::CellFTAssistanceRequest& request,
              ResponseCb<gnss::Emergency::Cplane::CellFTAssistanceRequestAckCb> callback);
    // One instance per indication record; an indication that does not unpack reaches no handler.
    template <class T> void regIndication(MessageId id, std::function<void(const T&)> handler);

    // Clock control (XCC): a timeout of 0 asks for disabling; the largest one enables it with no expiry
    // (what the GNSS daemon's clock inquiry asks for: the daemon calls with -1).
    static constexpr uint32_t kXccEnableWithoutExpiry = 0xFFFFFFFFu;
    void setXccStatusCb(std::function<void(XccStatus)> callback) override;
    void setXccEnableInternal(uint32_t timeout);
    void handleXccIndication(const QBXXccClockControlIndCbParams& indication);
    // LTL information.
    void setLtlInfoCb(LtlInfoCb callback);
    void requestLtlInfo(GnssHal::ExtensionsAlder::LtlInfoType type);
    void handleLtlInfoInd(const GnssHal::ExtensionsAlder::LtlInfo& info);
    // Sent for SIM instance 0, and for 1 on devices with a paired cellular GNSS.
    void setPositioningCapability(QBXSsLcsPositioningCapabilityType type, bool value);
    // One request for the LTE serving and neighbour cells; the callback runs once.
    void setSingleShotRadioSignalReportingCb(uint32_t instance, RadioSignalCb callback);

    // The state handlers (run by the machine only).
    int handler_kDisconnected(int event);
    int handler_kRunning(int event);

private:
    void onStart();
    void onStop();
    void sendNonEmergencySessionConfig();
    // Runs fn on the queue later, unless the controller is gone by then.
    void post(std::function<void()> fn);
    void forwardSend(BrxMsg& msg, uint32_t expectedGmid, MessageId expectedResponse,
                     std::function<void(MessageId, const BrxMsg*)> onAnswer);
    void registerIndication(MessageId id, std::function<void(const BrxMsg&)> handler);

    std::shared_ptr<PVDispatchQueue> fQueue;
    bool fIsBasebandUp = false;
    std::unique_ptr<QJStateMachine<QJTesselController>> fStateMachine;
    std::unique_ptr<QJTesselClientProxy> fClientProxy;
    ExecuteWrapper fExecuteWrapper;
    std::map<int32_t, uint32_t> fGmids;
    std::function<void(bool)> fBasebandStatusCb;
    bool fIsNonEmergencySessionAllowed;
    std::function<void(XccStatus)> fXccStatusCb;
    LtlInfoCb fLtlInfoCb;
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};
