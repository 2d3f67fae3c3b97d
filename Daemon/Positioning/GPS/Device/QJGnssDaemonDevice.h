#pragma once
// QJGnssDaemonDevice: the GNSS engine behind the GNSS daemon, reached through QJSatdClient. A state
// machine (Idle, Ready, Recovery) sends the one pending request, turns responses into events, waits for
// the daemon's STATUS to build its device and forces the daemon to exit when it does not answer or a
// request that cannot fail fails. Indications come back as fixes (through the fix gate) and measurement
// batches for the GNSS controller, and as session statistics. The daemon status's sleep and wake go to
// the controller as ApSleep and ApWake, and a session keeps the device awake until its stop completes.
//
// Runs on the queue given at construction (the controller's); the client's callbacks only post there.
// Construct, call and destroy it on that queue.
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"
#include "Daemon/Positioning/GPS/Device/QJStateMachine.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselController.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"

#include <bitset>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

class QJSatdClient;
class QJDaemonStatusProtocol;
class QJDispatchSilo;
class QJIntersiloUniverse;
namespace proto::satd {
class Request;
class Indication;
} // namespace proto::satd
namespace proto::gnss {
class Time;
class SensorSample3Axis;
} // namespace proto::gnss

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
    static const char* stateToString(int state);
    static const char* eventToString(int event);

    QJGnssDaemonDevice(PVDispatchQueueRef queue, std::map<QJGnssDeviceEvent, EventCallback>&& events,
                       LocationEventCallback location, MeasurementEventCallback measurement,
                       SleepCallback sleep, WattloggingCallback wattlogging,
                       EmergencyMTXCallback emergencyMTX, bool isSimulatorMode, bool isConformanceMode);
    ~QJGnssDaemonDevice() override;

    void injectTimeAssistance(PVAbsoluteTime time, PVTimeInterval uncertainty) override;
    void start(const DeviceOperatingContext_t& context) override;
    void stop() override;
    void shutdown() override;
    bool isRestartRequired(const DeviceOperatingContext_t&, const DeviceOperatingContext_t&) override {
        return false;
    }
    void engage() override;
    void disengage() override;
    FileInfo getAssistanceFileInfo() const override;
    FileInfo getSimulatorAssistanceFileInfo() const override;
    bool injectAssistanceFile(std::string path, AssistanceFileCallback done) override;
    void injectAssistanceMapVector(QJGpsAssistant_Type::DirectionOfTravelAssistance assistance) override;
    void injectMapMatchedPosition(QJGpsAssistant_Type::MapMatchedPositionAssistance assistance) override;
    void injectAssistanceMotion(QJMotionActivity activity) override;
    void injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand& command) override;
    void injectAssistancePedometerSpeedConstraint(
        const QJGNSSPedometerConstraintAssistanceCommand& command) override;
    void injectAssistanceSignalEnv(QJSignalEnvironmentProvider_Type::SignalEnvironmentType type) override;
    void injectAssistanceDem(GNSS::ReliabilityIndication reliability, const GNSS::DaemonLocation& location,
                             double undulation) override;
    void injectRawPressure(const GNSS::RawPressureSampleVector& samples) override;
    void injectRawSensorSamples(const GNSS::RawSensorSampleVector& samples) override;
    void injectAssistanceScheduledDwell(const QJScheduledDwellCommand& command) override;
    void injectTBF(const QJGnssTBFCommand& command) override;
    FileInfo getRtiFileInfo() const override;
    // The download sources used when the settings give none: HTTPS on the assistance host
    // ("GpsAssistanceServerHost" or the built-in one), the path of this hardware's file family.
    std::string getDefaultAssistanceFileUrl() const;
    std::string getDefaultRtiFileUrl() const;
    bool injectRtiFile(std::string path) override;
    void getGnssContent(PVTimeInterval& time, gnss::GnssContent& content) const override;
    void injectPositionAssistance(const QJGnssPositionAssistanceData& assistance) override;
    void startTimeTransfer(TimeTransferStateCallback state, TimeTransferCallback pulse) override;
    void stopTimeTransfer() override;
    void timeTransferPulse() override;
    void sendAllowGnssDwellDutyCycling(bool allowed) override;
    void enableLocationServices() override;
    void disableLocationServices() override;
    void resetPrivacyInfo() override;
    void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                 const QJTelephonyService_Type::NotificationData& data) override;
    void startEmergencyPreemptiveSession(const DeviceOperatingContext_t& context) override;
    void stopEmergencyPreemptiveSession() override;
    void handleEmergencyStateChange(QJEmergencyController::EmergencyState state) override;
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       QJEmergencyController::SettingsChangedReason reason) override;
    void handleNilrLockoutStatus(const bool locked) override;
    void allowLocalClientsInEmergency(const bool allowed) override;
    void resetControlPlaneStatus() override;
    bool getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) override;

    // Files larger than this are refused: one IPC message (128 KiB) carries the whole file with its
    // request around it, and a request that cannot be sent would force the daemon through recovery.
    static constexpr size_t kMaximumInjectedFileBytes = 120 * 1024;
    // SUPL INIT payloads and certificates are bounded before they are widened into a request.
    static constexpr size_t kMaximumSuplInitBytes = 8 * 1024;
    static constexpr size_t kMaximumSuplCertificateBytes = 16 * 1024;
    static bool readFileIntoString(const std::string& path, std::string& out);
    static uint32_t buildGpsWeek();

    // Time transfer and the baseband positioning interface (oscillator calibration, clock input).
    void handleTimeTransferData(const gnss::TimeTransferData& data, const GNSS::TimeMark& mark);
    GNSS::TimeTransferPulseTime makeTimeTransferPulseTime(const gnss::TimeTransferData& data,
                                                          const GNSS::TimeMark& mark) const;
    void cleanTimeTransferPulse();
    void handleLtlInfoInd(QJTesselController::LtlStatus status,
                          const GnssHal::ExtensionsAlder::LtlInfo* info);
    void handleXccStatus(QJTesselController::QJXccControllerProxy::XccStatus status);
    void registerXccStatusCallback(
        std::function<void(QJTesselController::QJXccControllerProxy::XccStatus)> callback);
    void countAssistanceUsed(uint64_t assistanceUsedMask);
    void updateLeapSecond(const proto::gnss::Time& time);
    void setGnssConstellations(uint32_t enableFlags, uint32_t disableFlags);
    bool toMachContinuousNs(double machAbsoluteSeconds, bool refreshOffset, uint64_t& out) const;
    void injectStoredAssistanceFiles();
    void injectSimulatorExtendedEphemerisAndRti();

    // How the network-initiated location components reach the device: the function runs at once on it;
    // the result says whether it ran.
    using ExecuteWrapper = std::function<bool(std::function<void(QJGnssDaemonDevice&)>)>;
    // This device's wrapper: runs the operation at once on the calling queue; false, running nothing, once
    // the device is gone.
    ExecuteWrapper executeWrapper();
    // Emergency, SUPL and network assistance (run by the network-initiated location components).
    void deleteGnssData(uint64_t flags);
    void setEmergencyConfig(const gnss::Emergency::Config& config);
    void startEmergencyPositionRequest(const gnss::Emergency::Cplane::PositionRequest& request,
                                       const gnss::Emergency::Cplane::Context& context);
    void stopEmergencyPositionRequest(const uint32_t sessionId);
    void setNwAssistanceGpsRefTime(const gnss::Emergency::Cplane::GpsReferenceTime& time);
    void setNwAssistanceRefPosition(const gnss::Emergency::Cplane::ReferenceLocation& location);
    void setNwAssistanceGpsEphemeris(const gnss::Emergency::Cplane::GpsNavigationModel& model);
    void setNwAssistanceGpsAcq(const gnss::Emergency::Cplane::GpsAcqAssistance& assistance);
    void injectFt1xAssistance(const gnss::Emergency::Cplane::CellFTAssistance& assistance);
    bool decodeSuplInit(uint32_t simInstance, gnss::Emergency::Supl::SuplInitIndex index,
                        const std::vector<uint8_t>& payload);
    bool setSuplInit(const std::vector<uint8_t>& payload,
                     const gnss::Emergency::Supl::ConnectionContext& connection,
                     const gnss::Emergency::Supl::Context& context, const std::string& uuid);
    void setSuplLocationId(const gnss::Emergency::Supl::LocationId& id);
    void abortSuplSession();
    void onStatusNotification(int32_t notification);
    void onSleep();
    void onWake();
    void onNilrBegin();
    void onNilrEnd();
    void enterCellularEmergency();
    void exitCellularEmergency();
    void disableConstellationUsage();
    void enableConstellationUsage();
    void reportNoNILRtoMTX();

    using AssistanceNeededReportCallback =
        std::function<void(const gnss::Emergency::Cplane::AssistanceNeededReport*)>;
    using CellFtAssistanceRequestCallback =
        std::function<void(const gnss::Emergency::Cplane::CellFTAssistanceRequest*)>;
    using PositionReportCallback =
        std::function<void(const gnss::Emergency::Cplane::PositionReport*, const gnss::Fix&)>;
    using MeasurementReportCallback = std::function<void(const gnss::Emergency::Cplane::MeasurementReport*)>;
    using SummaryReportCallback =
        std::function<void(const gnss::Emergency::SummaryReport&, const std::string&, bool)>;
    using DecodedSuplInitCallback =
        std::function<void(gnss::Emergency::Supl::DecodeResult, uint32_t simInstance, unsigned int index,
                           const gnss::Emergency::Supl::Init&)>;
    using SuplLocationIdNeededCallback = std::function<int32_t()>;
    using SuplSessionStatusCallback = std::function<void(const gnss::Emergency::Supl::SessionStatus&)>;
    void setAssistanceNeededReportCallback(AssistanceNeededReportCallback callback);
    void setCellFtAssistanceRequestCallback(CellFtAssistanceRequestCallback callback);
    void setPositionReportCallback(PositionReportCallback callback);
    void setMeasurementReportCallback(MeasurementReportCallback callback);
    void setSummaryReportCallback(SummaryReportCallback callback);
    void setDecodedSuplInitCallback(DecodedSuplInitCallback callback);
    void setSuplLocationIdNeededCallback(SuplLocationIdNeededCallback callback);
    void setSuplSessionStatusCallback(SuplSessionStatusCallback callback);

    // The baseband positioning interface and the network-initiated location interface controller, on
    // hardware that answers the network's location requests (QJNilrInterfaceController::attachTo makes
    // both at the GNSS controller's start; tests may give their own).
    void setTesselController(std::shared_ptr<QJTesselController> controller,
                             std::shared_ptr<QJTesselController::QJXccControllerProxy> xcc);
    // The network-initiated location controller's baseband interface: its LTL answers always, its
    // oscillator (XCC) proxy for the clock input only where the platform has one
    // (QJPlatformInfo::supportsCntin), logged as "#satd,#cntin,enabled,%p" or "#satd,#cntin,disabled".
    void attachBasebandInterface(std::shared_ptr<QJTesselController> controller);
    void setNilrInterfaceController(std::unique_ptr<QJNilrInterfaceControllerProtocol> controller);
    QJNilrInterfaceControllerProtocol* nilrInterfaceController() const { return fNilrInterfaceController.get(); }
    bool leapSecondsValid() const { return fLeapSecondsValid; }
    bool inCellularEmergency() const { return fInCellularEmergency; }
    const std::string& rtiFilePath() const { return fRtiFilePath; }
    static void resetPrivacyResetHistoryForTesting();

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
    // Runs the work on the callback queue unless the device is gone by then. The work lives in the
    // queue's block itself (one block a post; it may own what it captures, such as the indication).
    template <class F> void post(F&& work) {
        fCallbackQueue->async([alive = std::weak_ptr<int>(fAlive), work = std::forward<F>(work)]() mutable {
            if (!alive.expired())
                work();
        });
    }
    void connectActions();
    void preStartConfig();
    void registerKeepAlive();
    void deregisterKeepAlive();
    void askDaemonStatusToKeepAwake(bool keepAwake, const char* message);
    static void daemonStatusCallback(int client, const QJDaemonStatus_Type::Notification& notification,
                                     const QJDaemonStatus_Type::NotificationData& data, void* context);

    void satdResponseHandler(int type, int status, int64_t elapsedMs);
    void satdIndicationHandler(std::unique_ptr<proto::satd::Indication> indication);
    void satdShutdownHandler();
    void processSatdIndication(std::unique_ptr<proto::satd::Indication> indication);
    void handlePvtmIndication(const std::unique_ptr<proto::satd::Indication>& indication);
    void handleTimeTransferIndication(std::unique_ptr<proto::satd::Indication> indication);
    void handlePowerMeasurementIndication(const proto::satd::Indication& indication);
    void handleRecoveryStatisticsIndication(std::unique_ptr<proto::satd::Indication> indication);
    void handleStartCompletedIndication(std::unique_ptr<proto::satd::Indication> indication);
    void handleStopCompletedIndication(std::unique_ptr<proto::satd::Indication> indication);
    void handleExceptionIndication(std::unique_ptr<proto::satd::Indication> indication);
    void mtxLoggingOfSatdException(int category, int payload);
    void handleDecodedExtendedEphemerisIndication(const proto::satd::Indication& indication);
    void handleDecodedRtiIndication(const proto::satd::Indication& indication);
    void handleLtlInfoRequestIndication(const proto::satd::Indication& indication);
    void handleCntinInquiryRequestIndication(const proto::satd::Indication& indication);
    void handleEmergencySummaryReport(const proto::satd::Indication* indication);
    void handleEmergencyPositionReport(const proto::satd::Indication* indication);
    void handleEmergencyMeasurementReport(const proto::satd::Indication* indication);
    void handleEmergencyAssNeededReport(const proto::satd::Indication* indication);
    void handleFT1xAssNeededReport(const proto::satd::Indication* indication);
    void handleEmergencySuplStatusReport(const proto::satd::Indication* indication);
    void handleEmergencySuplLocationIdNeededReport(const proto::satd::Indication* indication);
    void handleEmergencyDecodedSuplInit(const proto::satd::Indication* indication);
    void populateProtoSensorSample(const GNSS::RawSensorSample& sample, proto::gnss::SensorSample3Axis* out,
                                   bool refreshOffset, double scale) const;

    bool fSessionStarted = false;
    bool fInCellularEmergency = false;
    bool fEmergencyPreemptiveSessionActive = false;
    bool fFixContinuity = false;
    double fLastStrongFixTime = -1000.0;
    bool fIsHardwareGnssGroupB = false;
    uint64_t fSpoofingFlags = 0;
    std::unique_ptr<QJSatdClient> fSatdClient;
    // The client's constructor connects, so the daemon can hang up before the constructor of this device
    // has the client: the shutdown callback (on the client's receive queue) reads it under this lock.
    std::mutex fSatdClientMutex;
    // The silo over the callback queue and the shared vendor's universe on it: the daemon status's sleep
    // and wake notifications arrive there, and its keep-alive is asked through it.
    std::shared_ptr<QJDispatchSilo> fSilo;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
    // Looked up at the first keep-alive (null when the vendor has no daemon status).
    std::shared_ptr<QJDaemonStatusProtocol> fDaemonStatus;
    bool fDaemonStatusLookedUp = false;
    bool fKeepAliveRegistered = false;
    GNSS::PerEpochData fLastEpoch;
    PVDispatchQueueRef fCallbackQueue;
    std::bitset<76> fEnabledRequestTypes;
    QJStateMachine<QJGnssDaemonDevice> fStateMachine;
    std::string fRecoveryReason;
    bool fLocationServicesEnabled = true;
    int32_t fMotionActivityContext = 0;
    bool fLeapSecondsValid = false;
    bool fWasNilrRequestReceived = false;
    mutable std::string fRtiFilePath; // written by getRtiFileInfo, read by the re-injection
    std::shared_ptr<QJTesselController> fTesselController;
    std::shared_ptr<QJTesselController::QJXccControllerProxy> fXccControllerProxy;
    bool fLtlReady = false;
    std::unique_ptr<GnssHal::ExtensionsAlder::LtlInfoType> fDeferredLtlRequest;
    std::unique_ptr<QJNilrInterfaceControllerProtocol> fNilrInterfaceController;
    AssistanceNeededReportCallback fAssistanceNeededReportCallback;
    CellFtAssistanceRequestCallback fCellFtAssistanceRequestCallback;
    PositionReportCallback fPositionReportCallback;
    MeasurementReportCallback fMeasurementReportCallback;
    SummaryReportCallback fSummaryReportCallback;
    DecodedSuplInitCallback fDecodedSuplInitCallback;
    SuplLocationIdNeededCallback fSuplLocationIdNeededCallback;
    SuplSessionStatusCallback fSuplSessionStatusCallback;
    gnss::Emergency::Config fEmergencyConfig;
    PVTimeInterval fGnssContentTime = -1.0;
    gnss::GnssContent fGnssContent = gnss::kContentUnknown;
    std::unique_ptr<proto::satd::Request> fRequest;
    int fLastResponseRequestType = 0;
    std::unique_ptr<proto::satd::Indication> fPendingIndication;
    // Tasks posted to the queue and the client's callbacks hold this weakly: none runs after destruction.
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};
