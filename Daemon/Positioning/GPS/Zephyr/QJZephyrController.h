#pragma once
// QJZephyrController: the GNSS device of watches whose GNSS engine lives inside the cellular baseband. It
// drives the engine over the baseband's QMI position-determination service (PDS) through an embedded
// QJQmiPdsController: it connects and configures the engine (again after every lost connection), starts
// and stops tracking sessions, injects assistance, turns the engine's event and measurement reports into
// GNSS epochs and measurement records, follows emergency calls through its SUPL and control-plane
// machines, and recovers from engine errors by resetting the modem.
//
// Everything runs on the one serial queue given at construction (the GNSS controller's): the facade
// operations, the timers, the QMI responses and indications. No member is locked. The class is split over
// several source files by area; each section below names the file that defines it (docs/Zephyr.md).
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"
// The generated PDS messages name pds::tlv from inside qmi, so they come (through the PDS controller)
// before qmi::pds is declared by the injectors.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsController.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsRti.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJRtiInjector.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJXtraInjector.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsController.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrDeviceExecutor.h"
#include "Daemon/Positioning/GPS/satd/GnssMeasurementData.h"
#include "Platform/Baseband/TelephonyBaseband.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QJIntersiloUniverse;
class QJTimer;
class QJQmiDiag;
class QJZephyrControlPlane;
class QJZephyrSupl;
class QJZephyrXoCalib;
class QJZephyrResetGnss;
class QJZephyrGnssIratState;
class QJZephyrControllerTestAccess;
namespace qmi {
class MessageBase;
namespace pds {
// The session status of an event report's TLV 0x12 (0: a fix was produced).
enum SessionFixStatus : int32_t;
} // namespace pds
} // namespace qmi
namespace pds::tlv {
struct satelliteInfo;
struct umtsCpNetworkPrompt;
struct commEvent;
struct positionSource;
struct positionReliability;
struct timeSource;
struct emergencyEvent;
struct odometer;
struct positionData;
struct accelerometerStreamingReady;
struct gyroStreamingReady;
struct referenceCounter;
struct sensorUsage;
struct resetState;
struct sessionEndReason;
struct vehicleAccelerometerStreamingReady;
struct vehicleAngularRateStreamingReady;
struct vehicleOdometerStreamingReady;
struct onDeviceSensorBiasEstimate;
struct CdmaCpNiFailureReason;
} // namespace pds::tlv

class QJZephyrController : public QJGnssDeviceFacade {
public:
    // ---- QJZephyrController.cpp: object, lifecycle, monitor, connection, machine services, reset ----
    static constexpr double kTrackingMonitorInterval = 4.0;   // s between two service-state requests
    static constexpr double kTimerLeeway = 0.5;               // s
    static constexpr int32_t kMaxUnansweredServiceStates = 7; // more than this is an unresponsive engine
    // Allowed-services values of set-service-state: unlocked and locked, then their conformance forms.
    static constexpr uint64_t kServiceUnlocked = 1;
    static constexpr uint64_t kServiceLocked = 0;
    static constexpr uint64_t kServiceUnlockedConformance = 3;
    static constexpr uint64_t kServiceLockedConformance = 2;

    QJZephyrController(PVDispatchQueueRef queue, std::map<QJGnssDeviceEvent, EventCallback>&& events,
                       LocationEventCallback location, MeasurementEventCallback measurement,
                       SleepCallback sleep, WattloggingCallback wattlogging, EmergencyMTXCallback emergencyMTX,
                       bool isSimulatorMode, bool isConformanceMode);
    ~QJZephyrController() override;
    QJZephyrController(const QJZephyrController&) = delete;
    QJZephyrController& operator=(const QJZephyrController&) = delete;

    void start(const DeviceOperatingContext_t& context) override;
    void stop() override;
    bool isRestartRequired(const DeviceOperatingContext_t& oldContext,
                           const DeviceOperatingContext_t& newContext) override;
    void engage() override;
    void disengage() override;
    void getGnssContent(PVTimeInterval& time, gnss::GnssContent& content) const override;

    void lockGps();
    void unlockGps();
    // What the SUPL and control-plane machines ask of the engine (through fDeviceExecutor).
    void sendNiResponse(bool accept, const QJZephyrNilrTypes::SuplInit& suplInit);
    void sendSuplApnConfig(int apnType, int pdnType, const std::string& apnName);
    void sendSuplUdpPortConfig(uint32_t port);
    void cancelOngoingSession();

    // The daemon cache directory, where the assistance files are kept.
    static std::string cacheDirectory();

private:
    friend class QJZephyrControllerTestAccess;
    // The executor the SUPL and control-plane machines run their requests on: this controller.
    class DeviceExecutor final : public QJZephyrDeviceExecutor {
    public:
        explicit DeviceExecutor(QJZephyrController& owner) : fOwner(owner) {}
        void sendNiResponse(bool allow, const QJZephyrNilrTypes::SuplInit& suplInit) override;
        void cancelOngoingSession() override;
        void lockGps() override;
        void unlockGps() override;
        void sendSuplUdpPortConfig(uint32_t udpPortConfig) override;
        void sendSuplApnConfig(int apn, int pdnType, const std::string& apnName) override;

    private:
        QJZephyrController& fOwner;
    };

    void startTrackingSessionMonitor();
    void stopTrackingSessionMonitor();
    void onTrackingSessionMonitorTimeout();
    void logTrackingState(const char* message, int level) const;
    void onConnected();
    void onDisConnected();
    void clearQmiPdsErrorRecovery();
    void resetDevice(const std::string& reason);
    // Submits one request to the engine; false when the PDS controller refused it (connection down).
    bool execute(const std::function<void(QJQmiPdsMessenger&)>& task);
    QJZephyr::DeviceExecuteWrapper executeWrapper();
    // The epoch every fix starts from, and what fLastEpoch is set back to.
    static GNSS::PerEpochData epochTemplate();

    // Members in the order the object is built and torn down (the embedded PDS controller first built,
    // its callbacks cleared first at destruction).
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    QJQmiPdsController fQmiPdsController;
    bool fIsStarted = false;
    TelephonyBasebandControllerRef fBasebandTimeSync;
    // Counts time-transfer starts and stops, so that a late answer to an earlier session's enter request
    // leaves the current session alone.
    uint64_t fTimeTransferSession = 0;
    uint64_t fTimeMarkBefore = 0;
    uint64_t fTimeMarkAfter = 0;
    std::string fXtraFilePath;
    uint64_t fXtraHeaderGpsNs = 0;
    QJXtraInjector fXtraInjector;
    QJRtiInjector fRtiInjector;
    DeviceExecutor fDeviceExecutor{*this};
    std::unique_ptr<QJZephyrControlPlane> fCplane;
    std::shared_ptr<PVDispatchTimerSource> fPingTimer;
    std::unique_ptr<QJZephyrSupl> fSupl;
    int32_t fErrorCountTrackingStateMismatch = 0;
    int32_t fErrorCountResponsePending = 0;
    bool fConnected = false;
    bool fIsInEmergency = false;
    bool fReinitRequested = false;
    bool fErrorHandlingInProgress = false;
    bool fSpoofingDetected = false;
    bool fNilrLockout = false;
    bool fAllowLocalClientsInEmergency = false;
    bool fNilrSessionActive = false;
    GNSS::PerEpochData fLastEpoch;
    double fLastReliabilityTime = 0; // s of the machine continuous clock
    std::shared_ptr<QJZephyrXoCalib> fXoCalib;
    std::shared_ptr<QJZephyrResetGnss> fResetGnss;
    std::shared_ptr<QJZephyrGnssIratState> fGnssIratState;
    std::optional<qmi::pds::BlackListSv> fBlacklist;
    std::shared_ptr<QJTimer> fErrorProcDelayTimer;
    std::string fResetReason;
    QJQmiDmsController fQmiDmsController;
    bool fEnableHeron = false;
    // fMeasurementData and the measurement assembly state: see QJZephyrControllerMeasurements.cpp below.
    gnss::MeasurementData fMeasurementData;
    uint8_t fMeasurementMessageCount = 255; // 255: no report in progress
    uint8_t fMeasurementLastSeqNum = 255;
    uint32_t fClockEpoch = 0;
    uint64_t fReceiverClockNs = 0;
    uint32_t fLastFineClockMs = 0;
    bool fLastSysClockValid = false;
    uint64_t fLastSysClockMs = 0;
    GNSS::PerEpochData fLastEmergencyEpoch;
    QJEmergencyController::LocationSettings fEmergencySettings;
    std::shared_ptr<QJQmiDiag> fQmiDiag;

    // ---- QJZephyrControllerConfiguration.cpp: the configuration sent after every connection ----
public:
    void onNilrBegin();
    void onNilrEnd();
    // The navigation filter's configuration, from the platform and the daemon settings; and the same from
    // given capabilities (hardware later than families 2, 3 and 5) and the high-rate inertial aiding.
    static qmi::pds::NavigationConfig navigationConfig();
    static qmi::pds::NavigationConfig navigationConfig(bool laterThanFamily2, bool laterThanFamily3,
                                                       bool laterThanFamily5, bool highRateInertialAiding);

private:
    void postInitConfig();
    void initNmeaConfig();
    void initNavigationConfig();
    void sendGnssMeasurementConfig();
    void updateEmergencyConfig();

    // ---- QJZephyrControllerIndications.cpp: indication registration, delivery, engine indications ----
public:
    // The time-transfer source of a pulse from the engine's time-source code.
    GNSS::TimeTransferSource timeTransferSource(uint8_t engineSource,
                                                const GNSS::TimeTransferPulseTime& pulse) const;
    // What the QMI client's delivery of a registered PDS indication runs: the typed message of the raw one,
    // its id checked, handed to its handler (bracketed by the QMI watchdog when there is one). An id that
    // was not registered, or a message of another id, is dropped with a log line.
    void deliverIndication(uint16_t messageId, const QMIServiceMsgRef& indication);

private:
    using IndicationHandler = void (QJZephyrController::*)(const qmi::MessageBase&);
    // The registered indications in registration order, with their handlers; null for an unknown id.
    static IndicationHandler indicationHandler(uint16_t messageId);
    void dispatchIndication(IndicationHandler handler, std::shared_ptr<const qmi::MessageBase> message);
    void registerPds(const qmi::Client& client);
    void handlePdsServiceState(const qmi::MessageBase& indication);
    void handlePdsSpiStreamingStatus(const qmi::MessageBase& indication);
    void handlePdsDpoState(const qmi::MessageBase& indication);
    void handlePdsTimeTransfer(const qmi::MessageBase& indication);
    void handlePdsTimeTransferPulse(const qmi::MessageBase& indication);
    void handlePdsSpoofReport(const qmi::MessageBase& indication);
    void handlePdsGnssEngineMonitorStatus(const qmi::MessageBase& indication);

    // ---- QJZephyrControllerFixes.cpp: event reports and fixes ----
private:
    void handlePdsEventReport(const qmi::MessageBase& indication);
    // The epoch of a position TLV; answers the horizontal confidence (0 when the TLV has none).
    uint8_t convertPositionData(const pds::tlv::positionData& record, GNSS::PerEpochData& epoch) const;
    // The TLVs that are only logged.
    void handleAccelerometerStreamingReady(const pds::tlv::accelerometerStreamingReady& ready);
    void handleGyroStreamingReady(const pds::tlv::gyroStreamingReady& ready);
    void handleReferenceCounter(const pds::tlv::referenceCounter& counter);
    void handleSensorUsage(const pds::tlv::sensorUsage& usage);
    void handleResetState(const pds::tlv::resetState& state);
    void handleSessionEndReason(const pds::tlv::sessionEndReason& reason);
    void handleVehicleAccelerometerStreamingReady(const pds::tlv::vehicleAccelerometerStreamingReady& ready);
    void handleVehicleAngularRateStreamingReady(const pds::tlv::vehicleAngularRateStreamingReady& ready);
    void handleVehicleOdometerStreamingReady(const pds::tlv::vehicleOdometerStreamingReady& ready);
    void handleOnDeviceSensorBiasEstimate(const pds::tlv::onDeviceSensorBiasEstimate& estimate);
    void handleCdmaCpNiFailureReason(const pds::tlv::CdmaCpNiFailureReason& reason);
    void handlePositionData(qmi::pds::SessionFixStatus status, const GNSS::PerEpochData& epoch, uint8_t mode);
    void injectXtra(uint32_t maxSize);
    void publishEmergencyPathFix(int32_t status, const GNSS::PerEpochData& epoch, uint8_t positionMode);
    void checkSpeedAndCourse(GNSS::PerEpochData& epoch);
    void correctAccuracy(uint8_t horizontalConfidence, GNSS::PerEpochData& epoch);
    void handleSatelliteInfo(const pds::tlv::satelliteInfo& info);
    void handleUmtsCpNetworkPrompt(const pds::tlv::umtsCpNetworkPrompt& prompt);
    void handleCommEvent(const pds::tlv::commEvent& event);
    void handlePositionSource(const pds::tlv::positionSource& source, GNSS::PerEpochData& epoch);
    void handlePositionReliability(const pds::tlv::positionReliability& reliability,
                                   GNSS::PerEpochData& epoch);
    void handleTimeSource(const pds::tlv::timeSource& source, GNSS::PerEpochData& epoch);
    void handleEmergencyEvent(const pds::tlv::emergencyEvent& event);
    void handleOdometer(const pds::tlv::odometer& odometer);

    // ---- QJZephyrControllerFacade.cpp: facade operations and assistance injection ----
public:
    void injectTimeAssistance(PVAbsoluteTime time, PVTimeInterval uncertainty) override;
    void shutdown() override;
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
    void resetControlPlaneStatus() override;
    bool getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) override;

    // The application processor's tick of a time-sync pulse: the middle of the two marks around it, or
    // nothing when the marks are unset (before 0) or run backwards.
    static std::optional<uint64_t> pulseMidTick(uint64_t before, uint64_t after);
    // A double narrowed to the float a request or record carries: beyond the float range it is an
    // infinity of its sign (a plain conversion would be undefined), NaN stays NaN.
    static float narrow(double value);

private:
    // The reset machine's request: reset-GPS-service-state, its answer to the machine.
    void sendResetGpsServiceState();

    // ---- QJZephyrControllerMeasurements.cpp: GNSS measurement report assembly ----
private:
    void handlePdsGnssMeasurementReport(const qmi::MessageBase& indication);
    void resetMeasurementAssembly();

    // ---- QJZephyrControllerEmergency.cpp: emergency state, tracking-state checks, error recovery ----
public:
    void handleEmergencyStateChange(QJEmergencyController::EmergencyState state) override;
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       QJEmergencyController::SettingsChangedReason reason) override;
    void handleNilrLockoutStatus(const bool locked) override;
    void allowLocalClientsInEmergency(const bool allowed) override;
    // The engine's state in a get-service-state answer (outside input): true only for a TLV 0x01 of
    // exactly two bytes, {enabled, tracking state}; nothing else is read.
    static bool readTrackingState(const qmi::MessageBase& response, bool& isEnabled, int& trackingState);

private:
    void onEmergencyEntered();
    void onEmergencyLeft();
    void onServiceStateResponse(const pds::getServiceState::Response& response);
    void checkSanity(bool isEnabled, int trackingState);
    void reportTrackingStateError(const char* reason);
    void reportInitError(const char* reason);
    void handleError(const char* reason);

    // ---- QJZephyrControllerAssistanceFiles.cpp: satellite blacklist and assistance files ----
public:
    FileInfo getAssistanceFileInfo() const override;
    FileInfo getSimulatorAssistanceFileInfo() const override;
    bool injectAssistanceFile(std::string path, AssistanceFileCallback done) override;
    FileInfo getRtiFileInfo() const override;
    bool injectRtiFile(std::string path) override;

private:
    bool injectBlacklist();
    bool injectBlacklist(const qmi::pds::BlackListSv& blacklist);
    bool forceBbToRequestXtra();
    // The RTI injector's handler: the blacklist the integrity data gives, sent to the engine.
    void handleRtiContents(const qmi::pds::RtiContents& contents);
};
