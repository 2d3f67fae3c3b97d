#pragma once
// QJQmiPdsManager: the daemon's client of the baseband's QMI position determination service on hardware
// whose GNSS engine the baseband hosts. A notifier ("QmiPds") on "QJQmiPdsManagerSilo": it connects its
// client adapter, initialises the receiver in a fixed order once the client has started, follows the
// client through low power, pings the engine and hands error recovery to the adapter. Its clients are the
// baseband GPS controllers.
//
// Every operation runs on the silo and takes the notifier's recursive mutex. The adapter's event and
// error handlers post onto the silo; responses and indications are brought onto it synchronously.
// Posted work and timers hold only a weak reference, so nothing runs on a manager that is gone.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/GPS/Baseband/QJBasebandServiceTypes.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerTypes.h"
#include "Daemon/Positioning/GPS/Utilities/QJSuplApnProfile.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsStuffing.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiTlv.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Baseband/QMIServiceMsg.h"
#include "Platform/Baseband/TelephonyBaseband.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class PVDispatchTimerSource;
class QJQmiClientAdapter;
class QJQmiDiag;

// The bytes as lower-case hexadecimal, two digits each, in out (cleared for a count of 0 or above
// 0x7FFFFFFE); returns out.
std::string& QJHexEncodeBytes(std::string& out, const uint8_t* bytes, size_t count);
// Unpacks byteCount bytes of GSM 7-bit packed septets into out: ceil(8 byteCount / 7) septets, a last
// carriage return replaced by 0, no terminator written.
void unpackGsm7String(char* out, const char* packed, int byteCount);

// The XTRA file checksum over length bytes in the byte order the file names (0 little-endian).
uint32_t xtraCrc(const void* data, uint32_t length, uint8_t byteOrder);

class QJQmiPdsManager : public QJQmiPdsManager_Type::Notifier {
public:
    enum State : int32_t {
        HandleError = -1,
        Stopped = 0,
        Registering = 1,
        Initializing = 2,
        Running = 3,
        Sleeping = 4,
        ResetClient = 5,
    };
    static const char* stateName(int32_t state);

    QJQmiPdsManager(const char* name, std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJQmiPdsManager() override;

    virtual void registered();
    virtual void deregistered();
    virtual void handleResponse(QMIServiceMsg& response);
    virtual void handleIndication(QMIServiceMsg& indication);
    virtual void pingCallback();
    virtual void handleError(const std::string& reason);
    virtual bool start();
    virtual bool stop();
    virtual void releaseClient();
    virtual void sendQmiMessage(const QMIServiceMsgRef& message);
    virtual void sendSetAutoTrackingState(bool enable);

    void handleLowPowerEntry();
    void handleLowPowerExit();
    void handleEmergencyCallEntry() {}
    void handleEmergencyCallExit();
    void handleErrorDuringEmergencyCall(int error);
    void initGnssReceiver();
    void tryEnterLowPower();
    void stopGpsSession(bool isForceShutdown);
    void retryGnssDataReset();
    void resumeTrackingSession();
    // Runs an indication or response block's hop onto the silo under the watchdog, when there is one; the
    // block holds the watchdog itself, so that the timing starts before the silo is reached.
    static void runWithPdsWatch(const std::shared_ptr<QJQmiDiag>& diag, const std::function<void()>& handler);
    void onStatusNotification(int notification);

    // The GPS service state answer: TLV 0x01 (u8 enabled, u8 tracking state), TLV 0x10 (u64 services).
    struct ServiceState {
        bool enabled = false;
        bool hasTrackingState = false;
        uint8_t trackingState = 0; // 1 inactive, 2 active, 0 anything else
    };
    static bool parseGpsServiceState(const QMIServiceMsg& response, ServiceState& out);
    // The SUPL query answers (0x0069 to 0x0079), logged only: parseSuplResponse hands each to its parser.
    static void parseSuplResponse(QMIServiceMsg& response);
    static void parseResponseGetIs801OverSuplIndicator(QMIServiceMsg& response);
    static void parseResponseGetSuplHashAlgo(QMIServiceMsg& response);
    static void parseResponseGetSuplMaxVersion(QMIServiceMsg& response);
    static void parseResponseGetSuplSecurity(QMIServiceMsg& response);
    static void parseResponseGetSuplTlsVersion(QMIServiceMsg& response);
    static void parseResponseGetAgnssPositioningModes(QMIServiceMsg& response);
    static void parseResponseGetApnProfiles(QMIServiceMsg& response);
    static void parseResponseGetHslpAddress(QMIServiceMsg& response);
    // The LPP configuration answer: a failure is warned; otherwise its mask (TLV 0x10) is logged.
    static void parseLppConfig(const qmi::MessageBase& response);

    // The indication unpackers: each reads only inside its TLV and says whether the record was decoded.
    static bool unpackSessionStatus(Tlv& tlv, int& status);
    static bool unpackFixSource(Tlv& tlv, int& mask, std::string& letters);
    static bool unpackTlvToFixData(Tlv& tlv, QJQmiClientManager_Type::QJQmiFixResult& fix);
    static void headingRangeCheck(unsigned int& validityMask, float& heading);
    static bool unpackNmea(Tlv& tlv, std::string& sentence);
    static bool unpackSatelliteInfoData(Tlv& tlv, QJQmiClientManager_Type::QJQmiSatInfo& info);
    static bool unpackPdsCommEvents(Tlv& tlv, QJQmiClientManager_Type::QJCommEvent& event);
    static bool unpackDPO(Tlv& tlv, bool& state);
    static bool unpackExtendedPositionStatusFailureReason(
        Tlv& tlv, QJQmiClientManager_Type::ExtendedPositionStatusFailureReason& reason);
    static bool unpackGpsServiceStateInd(Tlv& tlv, bool& serviceOn, uint8_t& trackingState);
    static bool unpackNetworkPromptInfoVx(Tlv& tlv, QJQmiClientManager_Type::QJPdsNetworkPromptVx& prompt);
    static bool unpackNetworkPromptInfo(Tlv& tlv, QJQmiClientManager_Type::QJPdsNetworkPrompt& prompt);
    static bool unpackPpmPageReport(Tlv& tlv, QJQmiClientManager_Type::QJPpmPageReport& page);
    static bool unpackPpmMeasurementReport(Tlv& tlv, QJQmiClientManager_Type::QJPpmMeasurementReport& report);
    // The satellites of TLV 0x02 (at most 32) with the fix time of TLV 0x01; false without both or
    // without satellites.
    static bool unpackSvUseReport(QMIServiceMsg& indication,
                                  QJQmiClientManager_Type::QJQmiExtSvInFixReport_t& report);
    static void logPpmInformation(const QJQmiClientManager_Type::QJQmiPpmReport& report);
    void parsePpmReportIndication(QMIServiceMsg& indication);
    void parseSvUseIndication(QMIServiceMsg& indication);
    // Network-initiated SUPL: the request and its companions, and the end of a session.
    static bool unpackNetworkSupl(Tlv& tlv, QJQmiClientManager_Type::SuplInitInfo& info);
    static bool unpackSuplInitSource(Tlv& tlv, QJQmiClientManager_Type::SuplInitSource& source);
    static bool
    unpackSuplEmergencyNotification(Tlv& tlv,
                                    QJQmiClientManager_Type::SuplEmergencyNotification& notification);
    static bool unpackSuplTriggerType(Tlv& tlv, QJQmiClientManager_Type::SuplTriggerType& trigger);
    static bool unpackNetworkSuplEnd(Tlv& tlv, QJQmiClientManager_Type::SuplEndInfo& end);
    static void fillSuplPrompt(const QJQmiClientManager_Type::SuplInitInfo& info,
                               pds::tlv::suplPrompt& prompt);
    void sendSuplNiResponse(const QJQmiClientManager_Type::SuplNiResponse& answer);
    bool emergencySuplShouldBeActive() const { return fEmergencySuplShouldBeActive; }
    void sendInjectTimeSync(unsigned int referenceCounter);
    void parseSpiStreamingReportIndication(QMIServiceMsg& indication);
    void handleDpoStateIndication(QMIServiceMsg& indication);
    void parseSpoofReportIndication(QMIServiceMsg& indication);
    void parseGnssEngineMonitorStatusIndication(QMIServiceMsg& indication);
    static int32_t spoofStatusFromEngine(uint64_t status);

    // Requests.
    bool isClientReady();
    void sendEmptyRequest(uint16_t messageId);
    void sendReset();
    void sendSetEventReport(uint32_t mask);
    void sendSetGpsServiceState(bool enable, uint64_t mask);
    void sendSetGpsServiceState(bool enable);
    void startTrackingSession(int32_t timeout, int32_t period, int32_t accuracy, uint8_t operatingMode);
    void sendCancelOngoingSession();
    void sendGetGpsServiceVersion();
    void setQmiPdsVersion(int32_t major, int32_t minor);
    static int32_t qmiPdsMinorVersion();
    void sendSetEmergencyModeLockoutConfig(bool enable, uint64_t config);
    void setGnssDeleteMask(uint32_t data, uint32_t cell);
    void clearGnssData();
    void sendSetBlackList(const qmi::pds::BlackListSv& list);
    void sendSetGnssRfConfig(const QJPlatformInfo::GnssRfConfig& config);
    // The carrier's emergency location settings: kept and sent (emergency support, OTDOA, position modes,
    // SUPL over UDP).
    void applyCarrierBundleLocationSettings(const QJEmergencyController::LocationSettings& settings);
    void sendLocationSettings();
    void sendSetLppConfig(uint32_t lppConfig);
    void sendGetLppConfig();
    void sendSetSvUseReporting(bool enable);
    void sendSetNmeaConfig(uint8_t sentenceMask, bool enableUsb, uint16_t extSentenceMask,
                           uint64_t additionalSentenceMask);
    void sendForceXtraDownload();
    void sendGetDpoConfig();
    void sendResetGpsServiceData(bool gps, uint32_t gpsMask, bool cell, uint32_t cellMask);
    void sendGetGpsServiceState();
    void sendSetDefaultTrackingSession(int timeout, int period, int accuracy, uint8_t mode);
    void sendSetSpiStreamingReport(bool enable);
    void sendSetForceReceiverOff(bool off);
    void sendSetNavigationConfig(const qmi::pds::NavigationConfig& config);
    void sendSetDpoConfig(bool enable);
    void sendSetGnssEngineMonitorConfig(bool enable);
    void applyE911OverrideConfig();
    void setNilrStatus(bool lockout, bool coex);
    // A lockout clears the coexistence and the reverse; each then applies the override configuration.
    void applyNilrLockoutStatus(bool locked) { setNilrStatus(locked, locked ? false : fNilrCoex); }
    void applyNilrCoexStatus(bool allowed) { setNilrStatus(allowed ? false : fNilrLockout, allowed); }
    // The emergency state of the emergency controller: cellular emergencies and call-back modes count.
    void applyEmergencyState(int32_t state);
    void okToSleep(bool ok);
    void enablePingTimer(bool enable);
    void setDpoStatusReport(bool enable);
    void setLowPowerMode(bool enable);
    void allowApBbTimeSync(bool allow);
    void sendSetTimeTransferConfig(uint8_t config);
    void sendSetSpoofingReportConfig(uint8_t config);
    void setUseEnhancedNavConfig(bool enable);
    void sendSetSpiStatus(int32_t state, int32_t confidence);
    void sendSensorCfgMountState(int32_t mountState, uint32_t confidence);
    void enableCellDbControl(bool on);
    void sendExtSetCellDbControl(uint32_t mask);
    // One interference configuration: mode 0 normal, 1 simulated Wi-Fi transmission, 2 simulated jamming.
    struct QJImdConfig {
        int32_t mode = 0;
        uint8_t attachOrSimulate = 0;
        uint8_t wlanChannel = 0;
        uint8_t wlanTxState = 0;
        int32_t victimBand = 0;
        int32_t strategy = 0;
    };
    void sendWlanBlankingData(bool wlanBlankingEnable, bool btImdJamStatus, int32_t activeChannel,
                              bool simulateImdJam, bool simulationValue);
    void sendExtSetImdConfig(const QJImdConfig& config);

    // Assistance injections.
    struct PositionInjection {
        uint64_t timestamp = 0;
        double latitude = 0;
        double longitude = 0;
        float altEllipse = 0;  // the largest float when unknown
        float altSeaLevel = 0; // the largest float when unknown
        float horzUnc = 0;
        float vertUnc = 0;
        uint8_t horzRel = 0;
        uint8_t vertRel = 0;
        int32_t source = 0;
        int32_t altSource = 0;
        int32_t altLinkage = 0;
        int32_t altUncCoverage = 0;
        uint8_t horzConf = 68;
        uint8_t vertConf = 68;
        float semiMajor = -1;
        float semiMinor = -1;
        float semiMajorAzimuth = 0;
    };
    // The ellipse form's horizontal uncertainty from its two axes.
    static float horizontalUncertaintyOfEllipse(float semiMajor, float semiMinor);
    void sendInjectPositionData(PositionInjection position);
    void sendInjectSpeedData(uint32_t timeType, uint64_t timestamp, float speed, float speedUncertainty);
    void sendInjectSpeedInequalityConstraint(uint32_t timeType, uint64_t timestamp, uint32_t validityDuration,
                                             float speedMinBound, float speedMaxBound);
    void sendInjectGNSSMeasurementControl(bool scheduledDwellEnable, uint32_t scheduledDwellDuration);
    static uint32_t signalEnvironmentValue(int32_t type);
    void sendInjectSignalEnvironment(int32_t type);
    using MotionDataInfo = QJQmiPdsManager_Type::MotionDataInfo;
    void sendInjectMotionData(const MotionDataInfo& info);
    using DirectionOfTravelInfo = QJQmiPdsManager_Type::DirectionOfTravelInfo;
    void sendInjectDirectionOfTravel(const DirectionOfTravelInfo& info);
    using VehicleSample = QJQmiPdsManager_Type::VehicleSample;
    using OdometerSample = QJQmiPdsManager_Type::OdometerSample;
    using VehicleSensorData = QJQmiPdsManager_Type::VehicleSensorData;
    void sendInjectVehicleData(const VehicleSensorData& data);
    // samples points at dataBytes bytes; a count those bytes cannot hold is refused.
    void sendInjectSensorData(QJQmiClientManager_Type::SensorDataType type, bool reverseSign,
                              const void* samples, size_t dataBytes, uint32_t count);
    void sendInjectAbsoluteTimeRef(uint64_t utcMs, uint32_t uncertaintyMs, int32_t timeBase, bool force);
    void sendSetPLOSAssistance(uint64_t timestamp, const std::vector<std::pair<uint8_t, float>>& list);

    // XTRA: the engine's largest file (its inject message counts the total in 16 bits).
    static constexpr int32_t kMaxXtraFileSize = 65535;
    void pushDownloadedXtra(const std::string& path, bool isForceInjection);
    void injectXtraDataFromFile(const std::string& path);
    void sendInjectXtraData(const char* data, int length);
    void parseExternalXtraIndication(Tlv& tlv);
    void setMaxXtraFileSize(uint64_t announced);
    int32_t maxXtraFileSize() const { return fMaxXtraFileSize; }
    // The checks of a file read whole: 0 when it passes, else its result code (3, 5 to 12). The buffer is
    // restored to its bytes afterwards.
    static int checkXtraData(std::vector<uint8_t>& buffer);

    // SUPL configuration.
    // The certificate TLV's 65535 bytes less its 16-bit count.
    static constexpr size_t kMaxSuplCertSize = 65533;
    struct SuplCert {
        uint8_t id = 0;
        std::vector<uint8_t> data;
    };
    void initializeSupl();
    void initializeSuplMaxVersion();
    void initializeSuplSecurity();
    void initializeSuplTlsVersion();
    void initializeSuplHashAlgo();
    void initializeSuplHslpAddress();
    void initializeSuplCerts();
    void initializeSuplPositionModes();
    void initializeSuplUdpConfig();
    void injectSuplCertFromFile(uint8_t id, const std::string& path);
    void sendSetInjectSuplCert(const SuplCert& cert);
    void sendSetSuplHashAlgo(uint32_t algorithm);
    void sendSetSuplMaxVersion(uint32_t version);
    void sendSetSuplSecurity(bool enabled);
    void sendSetSuplTlsVersion(uint32_t version);
    void sendSetSuplHslpAddress(const std::string& address);
    // The four values of the position-mode request (QJZephyrNilr::PositionModes for the carrier's settings).
    void sendSetAgnssPositionModes(uint32_t userPlaneModeMask, uint32_t controlPlaneModeMask,
                                   uint32_t commonModeMask, uint8_t gsmUserPlaneNetworkMeasurementReport);
    void sendSetSuplUdpConfig(uint32_t config);
    void sendSetOTDOAConfig(bool allow);
    void sendSetEmergencySupportConfig(const QJEmergencyController::LocationSettings& settings);
    void sendSetSuplApnProfiles(const QJQmiClientManager_Type::SuplApnProfiles& profile);
    void sendGetSuplHslpAddress();

    // Time transfer: the engine's ready (0x0085) and pulse (0x0086) indications, the pulse and its gate.
    void handleTimeTransferIndication(QMIServiceMsg& indication);
    void handleTimeTransferPulseIndication(QMIServiceMsg& indication);
    static QJQmiClientManager_Type::BBPulseTime unpackTimeTransferPulseData(const QMIServiceMsg& indication);
    void sendTimeTransferPulse();
    bool isOkToSendTimeTransferPulse();
    // The pulse's tick: halfway between the readings (after is not below before).
    static uint64_t pulseMidpoint(uint64_t before, uint64_t after);
    void sendClientPulseTime(uint64_t nanoseconds);
    TelephonyBasebandControllerRef getTelephonyBasebandControllerRef();
    // Logs a typed TLV of the wrong length; its value keeps its default.
    static bool tlvParsingErrorHandler(uint16_t message, uint16_t tlv, const uint8_t* value, size_t size);

    // State read by the service interface and the tests.
    State state() const { return fState; }
    State previousState() const { return fPreviousState; }
    uint8_t reportedTrackingState() const { return fReportedTrackingState; }
    bool trackingSessionRequested() const { return fTrackingSessionRequested; }
    double timeTransferInterval() const { return fTimeTransferInterval; }
    int32_t defaultsForceWifiAssociation() const { return fDefaultsForceWifiAssociation; }
    bool hasBasebandResetTimer() const { return fBasebandResetTimer != nullptr; }
    bool lowPowerMode() const { return fLowPowerMode; }
    bool isGpsServiceEnabled() {
        MutexLock lock(mutex());
        return fGpsServiceEnabled;
    }
    uint32_t resetAttempts() const { return fResetAttempts; }
    bool clearGnssDataPending() const { return fClearGnssDataPending; }
    bool timeTransferAllowed() const { return fTimeTransferAllowed; }
    uint8_t timeTransferConfig() const { return fTimeTransferConfig; }
    void setLastDpoActiveForTesting(bool active) { fLastDpoActive = active; }
    void setStreamingReadyForTesting(bool accel, bool gyro) {
        fAccelStreamingReady = accel;
        fGyroStreamingReady = gyro;
    }
    bool accelStreamingReady() const { return fAccelStreamingReady; }
    bool gyroStreamingReady() const { return fGyroStreamingReady; }
    bool pulsePending() const { return fPulsePending; }
    double lastPulseTime() const { return fLastPulseTime; }
    void setPulseStateForTesting(double lastPulseTime, bool pending, uint8_t ready, uint8_t config) {
        fLastPulseTime = lastPulseTime;
        fPulsePending = pending;
        fTimeTransferReady = ready;
        fTimeTransferConfig = config;
    }
    const std::shared_ptr<QJQmiClientAdapter>& clientAdapter() const { return fClientAdapter; }
    uint8_t queriedTrackingState() const { return fQueriedTrackingState; }
    void setDeviceSleepingForTesting(bool sleeping) { fDeviceSleeping = sleeping; }

    // Notifier hooks.
    std::string notificationName(QJQmiClientManager_Type::Notification n) override;
    bool registerForNotificationInternal(QJQmiClientManager_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJQmiClientManager_Type::Notification) override { return true; }

private:
    void changeState(State next);
    void clearSessionState();
    bool clientStarted();
    // Raises n without data when a client listens for it (always for the two open/close events).
    void raise(QJQmiClientManager_Type::Notification n, bool checkCount = true);
    size_t clientsFor(QJQmiClientManager_Type::Notification n);
    void configureReceiver(int locationServices, bool networkTestMode);
    // The receiver steps shared by initGnssReceiver and the configuration step: false when they stop.
    bool receiverStepsAllowInit();
    void afterOnSilo(double seconds, std::function<void(QJQmiPdsManager&)> work);
    void postOnSilo(std::function<void(QJQmiPdsManager&)> work);
    void sendTyped(const qmi::MutableMessageBase& message);
    // One typed record in a message of its own id.
    template <class Record> void sendRecord(const Record& record) {
        qmi::MutableMessageBase message(Record::kMessageId);
        getOrAddTlv<Record>(message, Record::kType) = record;
        sendTyped(message);
    }
    // The name a request line gives its message: the sender's name without the catalogue's namespace.
    static std::string requestLogName(uint16_t id);
    void logRequest(uint16_t id, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void logRequest(uint16_t id) { logRequest(id, "%s", ""); }
    void handleGpsServiceStateResponse(QMIServiceMsg& response);
    void parseGetGpsServiceVersion(QMIServiceMsg& response);
    void parseSensorDataResponse(QMIServiceMsg& response);

    void handleEventReport(QMIServiceMsg& indication);
    void handleEventReportTlv(Tlv& tlv);
    void handleNetworkSuplTlvs(QMIServiceMsg& indication);
    void handleGpsServiceStateIndication(QMIServiceMsg& indication);
    void raiseWith(QJQmiClientManager_Type::Notification n,
                   const QJQmiPdsManager_Type::NotificationData& data, bool cache = false);

    std::shared_ptr<QJQmiClientAdapter> fClientAdapter;
    bool fOkToSleep = false;
    State fState = Stopped;
    State fPreviousState = Stopped;
    bool fTrackingSessionRequested = false;
    int32_t fTrackingTimeout = 255;
    int32_t fTrackingPeriod = 1;
    int32_t fTrackingAccuracy = 400;
    uint8_t fTrackingOperatingMode = 0;
    std::string fXtraFile;
    int32_t fMaxXtraFileSize = 0;
    bool fGpsServiceEnabled = false;
    bool fGpsServiceRequested = false;
    uint8_t fReportedTrackingState = 0;
    uint8_t fQueriedTrackingState = 0;
    bool fLowPowerMode = true;
    bool fLowPowerModeOverridden = false;
    uint32_t fResetAttempts = 0;
    uint32_t fDeleteMaskData = 0;
    uint32_t fDeleteMaskCell = 0;
    bool fClearGnssDataPending = false;
    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
    bool fDeviceSleeping = false;
    bool fSpiStreamingEnabled = false;
    bool fAccelStreamingReady = false;
    bool fGyroStreamingReady = false;
    bool fCellularEmergencyActive = false;
    bool fNilrLockout = false;
    bool fNilrCoex = false;
    int32_t fNoClientPingCount = 0;
    int32_t fWrongTrackingStateCount = 0;
    int32_t fNoTrackingStateResponseCount = 0;
    bool fIsVornelBaseband = false;
    bool fImdForceBlank = false;
    int32_t fImdSimulateBlank = -1;
    qmi::pds::NavigationConfig fNavigationConfig;
    int32_t fDefaultsForceWifiAssociation = -1;
    std::shared_ptr<PVDispatchTimerSource> fBasebandResetTimer;
    bool fSleepPending = false;
    // The manager is one per process, so its own record of the last data-reset retry is the process's.
    double fLastResetRetry = 0;
    bool fEmergencySuplShouldBeActive = false;
    double fTimeTransferInterval = 1.0;
    bool fTimeTransferAllowed = true;
    bool fLastDpoActive = false;
    uint8_t fTimeTransferConfig = 0;
    double fTimeTransferEnableTime = 0;
    double fLastPulseTime = 0;
    uint8_t fTimeTransferReady = 0;
    uint64_t fApPulseTime[2] = {0, 0};
    bool fPulsePending = false;
    TelephonyBasebandControllerRef fBasebandController;
    std::shared_ptr<QJQmiDiag> fDiag;
    QJEmergencyController::LocationSettings fLocationSettings;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
