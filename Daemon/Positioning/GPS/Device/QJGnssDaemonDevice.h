#pragma once
// QJGnssDaemonDevice: the GNSS engine behind the GNSS daemon, reached through QJSatdClient. A state
// machine (Idle, Ready, Recovery) sends the one pending request, turns responses into events, waits for
// the daemon's STATUS to build its device and forces the daemon to exit when it does not answer or a
// request that cannot fail fails. Indications come back as fixes (through the fix gate) and measurement
// batches for the GNSS controller, and as session statistics.
//
// Runs on the queue given at construction (the controller's); the client's callbacks only post there.
// Construct, call and destroy it on that queue.
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"
#include "Daemon/Positioning/GPS/Device/QJStateMachine.h"

#include <bitset>
#include <memory>
#include <string>

class QJSatdClient;
namespace proto::satd {
class Request;
class Indication;
} // namespace proto::satd

class QJGnssDaemonDevice final : public QJGnssDeviceFacade {
public:
    enum State : int32_t { Idle = 0, Ready = 1, Recovery = 2 };
    enum Event : int32_t {
        Enter = 0,
        Exit = 1,
        SatdRequestReady = 2,
        SatdResponseSuccess = 3,
        SatdResponseFailureStatusCode = 4,
        SatdResponseFailureNotSent = 5,
        SatdResponseFailureTimeout = 6,
        SatdIndication = 7,
        SatdShutdown = 8,
        SatdAliveTimerExpired = 9,
        Unknown = 10,
    };
    enum SatdExitCategory_t : int32_t {
        kExitFailureStatusCode = 0,
        kExitRequestFailed = 1,
        kExitAliveTimerExpired = 2,
    };
    static constexpr double kAliveTimeoutSeconds = 20.0;
    static const char* stateName(int state);
    static const char* eventName(int event);

    QJGnssDaemonDevice(PVDispatchQueueRef queue, std::map<QJGnssDeviceEvent, EventCallback>&& events,
                       LocationEventCallback location, MeasurementEventCallback measurement,
                       SleepCallback sleep, WattloggingCallback wattlogging,
                       EmergencyMTXCallback emergencyMTX, bool isSimulatorMode, bool isConformanceMode);
    ~QJGnssDaemonDevice() override;

    void start(const DeviceOperatingContext_t& context) override;
    void stop() override;
    void shutdown() override;
    bool isRestartRequired(const DeviceOperatingContext_t&, const DeviceOperatingContext_t&) override {
        return false;
    }
    void engage() override;
    void disengage() override;
    void getGnssContent(PVTimeInterval& time, int32_t& content) const override;
    void startTimeTransfer(TimeTransferStateCallback state, TimeTransferCallback pulse) override;
    void stopTimeTransfer() override;
    void timeTransferPulse() override;

    // Set by the controller before start and when a cellular emergency begins.
    void setInCellularEmergency(bool active) { fInCellularEmergency = active; }
    int state() const { return fStateMachine.state(); }
    bool isRequestTypeEnabled(int type) const;
    const GNSS::PerEpochData& lastEpoch() const { return fLastEpoch; }

private:
    int handleIdle(int event);
    int handleReady(int event);
    int handleRecovery(int event);

    proto::satd::Request& newRequest(int type);
    void issueRequest();
    void sendRequestViaSatdClient(const proto::satd::Request& request);
    void prepareBuildDeviceRequest();
    void performActionForFailureCodeResponse(int type);
    void mtxLoggingOfExitCommand(SatdExitCategory_t category, int payload);
    void recordRequestSuccess(int type);
    void setRecoveryReason(int event, const char* state);
    void fillEnabledRequestTypes();
    void post(std::function<void()> work);
    void connectActions();
    void preStartConfig();
    void setEmergencyConfig(const gnss::Emergency::Config& config);
    void registerKeepAlive();
    void deregisterKeepAlive();

    void satdResponseHandler(int type, int status, int64_t elapsedMs);
    void satdIndicationHandler(std::unique_ptr<proto::satd::Indication> indication);
    void satdShutdownHandler();
    void processSatdIndication(std::unique_ptr<proto::satd::Indication> indication);
    void handlePvtmIndication(std::unique_ptr<proto::satd::Indication> indication);
    void handleTimeTransferIndication(std::unique_ptr<proto::satd::Indication> indication);
    void handlePowerMeasurementIndication(const proto::satd::Indication& indication);
    void handleRecoveryStatisticsIndication(std::unique_ptr<proto::satd::Indication> indication);
    void handleStartCompletedIndication(std::unique_ptr<proto::satd::Indication> indication);
    void handleStopCompletedIndication(std::unique_ptr<proto::satd::Indication> indication);
    void handleExceptionIndication(std::unique_ptr<proto::satd::Indication> indication);
    void mtxLoggingOfSatdException(int category, int payload);

    bool fSessionStarted = false;
    bool fInCellularEmergency = false;
    bool fEmergencyPreemptiveSessionActive = false;
    bool fFixContinuity = false;
    double fLastStrongFixTime = -1000.0;
    bool fIsHardwareGnssGroupB = false;
    uint64_t fSpoofingFlags = 0;
    std::unique_ptr<QJSatdClient> fSatdClient;
    GNSS::PerEpochData fLastEpoch;
    PVDispatchQueueRef fCallbackQueue;
    std::bitset<76> fEnabledRequestTypes;
    QJStateMachine<QJGnssDaemonDevice> fStateMachine;
    std::string fRecoveryReason;
    bool fLocationServicesEnabled = true;
    int32_t fMotionActivityContext = 0;
    gnss::Emergency::Config fEmergencyConfig;
    PVTimeInterval fGnssContentTime = -1.0;
    int32_t fGnssContent = 5;
    std::unique_ptr<proto::satd::Request> fRequest;
    int fLastResponseRequestType = 0;
    std::unique_ptr<proto::satd::Indication> fPendingIndication;
    // Tasks posted to the queue and the client's callbacks hold this weakly: none runs after destruction.
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};
