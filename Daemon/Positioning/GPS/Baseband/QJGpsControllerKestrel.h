#pragma once
// QJGpsControllerKestrel: the GPS controller of a GNSS engine in the cellular baseband reached over the
// baseband's QMI position service. It reads its settings once, sends the engine's service state and
// tracking sessions to the position-service manager ("QJQmiPdsManager") with the device-management
// manager ("QJQmiDmsManager") kept open beside it, routes the manager's notifications, and turns the
// engine's position reports into published GPS fixes (QJGpsControllerKestrelFixes.cpp).
//
// Everything runs on the universe's silo under the provider lock, as in QJGpsController.
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Daemon/Positioning/GPS/Baseband/QJBasebandServiceTypes.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsController.h"
#include "Daemon/Positioning/GPS/QJGnssControlPlaneStatusReport.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJQmiPdsManagerProtocol;
class QJQmiDmsManagerProtocol;
class QJTimeManagerProtocol;
class QJFileUpdate;
class QJCampOnlyHelper;
class QJImdHelper;
class QJEmergencyMTX;
class QJGnssMTX;
namespace QJSignalEnvironmentProvider_Type {
class Client;
}
class QJSignalQuality;
class QJGpsSpeedFilter;
class QJMotionNotifier;
template <class T> class SiloBufferDispatcher;
namespace Nmea {
class Pipe;
}

class QJGpsControllerKestrel : public QJGpsController {
public:
    static constexpr int kControllerType = 2;
    static constexpr int kDefaultFixAccuracy = 400; // m
    static constexpr int kDefaultFixInterval = 1;   // s
    static constexpr int kDefaultFixTimeout = 255;  // s
    // The shutdown wait for the engine to confirm its service is off, whatever the setting asks.
    static constexpr int kMaxExitCoolDownMilliseconds = 10000;
    static constexpr size_t kNetworkPromptLimit = 1000; // characters of a shown prompt
    static constexpr double kCompanionWindow = 1.5;     // s a DPO, reliability or sensor report counts
    static constexpr int kCampOnlyClient = 1;           // the controller's client number for camping votes

    // How a hardware code reads the predicted-orbit source and which notifications it registers.
    enum class HardwareClass { kUnsupported, kHardware14, kHardware15, kGroupA, kGroupB };
    static HardwareClass hardwareClass(int hardware);
    // The NVRAM ignore words of "GpsNvramIgnore" applied to the two masks.
    static void applyNvramIgnore(const std::vector<std::string>& words, uint32_t& gnssMask,
                                 uint32_t& cellMask);
    // The notifications the controller registers for on a hardware class.
    static std::vector<QJQmiClientManager_Type::Notification> notificationsFor(HardwareClass hardware,
                                                                               bool logNmea);
    // The text a network prompt shows, bounded to kNetworkPromptLimit characters.
    static std::string formatNetworkPrompt(const QJQmiClientManager_Type::QJPdsNetworkPrompt& prompt);
    // Power-state code of the used satellites' status codes (0, 2 or 3).
    static int powerStateCode(const std::vector<uint8_t>& usedStatusCodes);

    explicit QJGpsControllerKestrel(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJGpsControllerKestrel() override;

    void shutdown() override;

    // Engine operations of QJGpsController.
    void setAssistanceTime() override;
    void setAssistanceLocation(const QJDaemonLocation& location,
                               const QJDaemonLocationPrivate& priv) override;
    void setAssistanceEphemeris() override;
    int getControllerType() override { return kControllerType; }
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       int32_t reason) override;
    void setNilrLockoutStatus(bool locked) override;
    void resetControlPlaneStatus() override;
    bool getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) override;
    void handleEmergencyStateChange(QJEmergencyController::EmergencyState state) override;
    void setNilrCoexStatus(bool allowed) override;
    void updateAirborneActivity() override {}
    virtual void updateAirborneActivity(bool airborne);
    void startLocation() override;
    void stopLocation_nl() override;
    void stopLocationImmediately_nl() override;
    void startLocationAssisted() override;
    void startLocationStandalone() override;
    void startLocationPeriodic() override;
    void unlockLocalClients() override;
    void lockLocalClients() override;
    void onStatusNotificationInternal(int client, QJDaemonStatus_Type::Notification n,
                                      const QJDaemonStatus_Type::NotificationData& data) override;
    void handleLocationServiceStatus(int state) override;
    bool isServiceLimited() override;
    void onBasebandOpened() override;
    void onBasebandClosed() override;
    void onMotionNotification(int notification, const QJMotionActivity& activity) override;
    void registerMotionNotifications() override;
    void unregisterMotionNotifications() override;
    void registerSensitiveMotionNotifications();
    void unregisterSensitiveMotionNotifications();
    void registerCoarseMotionNotifications();
    void unregisterCoarseMotionNotifications();
    virtual void turnOnInertialSensorAiding();
    virtual void turnOffInertialSensorAiding();
    bool inertialAidingOn() const { return fInertialAidingOn; }

    void onTelephonyNotification(int client, const QJTelephonyService_Type::Notification& n,
                                 const QJTelephonyService_Type::NotificationData& data) override;
    // The emergency session report and the emergency metrics it goes to.
    void cacheEmergencyMTXStatistics(const QJDaemonLocation& location) override;
    virtual void submitUpdatedEmergencyMetric(Emergency::QJEmergencySessionReport report);
    // The report's protocol of a communication event's type.
    static Emergency::PositionProtocol commEventProtocol(int type);
    const Emergency::QJEmergencySessionReport& emergencySessionReport() const {
        return fEmergencySessionReport;
    }
    QJEmergencyMTX* emergencyMTX() const { return fEmergencyMTX.get(); }
    bool hasSignalEnvironmentClient() const { return fSignalEnvironmentClient != nullptr; }
    // The GNSS session metrics and the session record they are kept in.
    QJGnssMTX* gnssMTX() const { return fGnssMTX.get(); }
    const GNSS::GnssSessionData& sessionMetrics() const { return fSessionMetrics; }
    void populateSignalEnvironmentForMTX();

    virtual bool isGpsControlledByNetwork() { return fGpsControlledByNetwork; }
    virtual void onEmergencyEntry();
    virtual void onEmergencyExit();
    virtual void handleQmiNotificationInternal(int client, QJQmiClientManager_Type::Notification n,
                                               const QJQmiPdsManager_Type::NotificationData& data);
    virtual void processLocationResponse(const QJQmiClientManager_Type::FixInfo_t& fix);
    virtual void logZephyrFixStatusFlags(const QJQmiClientManager_Type::QJQmiFixResult& fix);
    virtual void locationProcessingLocationTimestamp(double& fixTime, double fromUtc, double& machTime,
                                                     double& continuousTime);
    virtual void locationProcessingGpsTime(const QJQmiClientManager_Type::QJQmiFixResult& fix,
                                           const GpsLocation& location);
    virtual bool locationProcessingSpeed(QJDaemonLocation& location,
                                         const QJQmiClientManager_Type::FixInfo_t& fix);
    virtual void locationProcessingCourseCheck(QJDaemonLocation& location,
                                               const QJQmiClientManager_Type::FixInfo_t& fix);
    virtual void
    locationProcessingHorizontalAccuracyCheck(QJDaemonLocation& location, QJDaemonLocationPrivate& priv,
                                              const QJQmiClientManager_Type::QJQmiFixResult& fix);
    // The undulation of a fix; a terrain model may also give the location's sea-level altitude.
    virtual void locationProcessingUndulation(const QJQmiClientManager_Type::FixInfo_t& fix,
                                              QJDaemonLocation& location, double& out);
    virtual void processSessionStatus(const int& status);
    virtual void processDPOStatusResponse(const QJQmiClientManager_Type::DpoStatusInfo_t& status);
    virtual void processSatelliteInfo(const QJQmiClientManager_Type::QJQmiSatInfo& report);
    virtual void processCellNetworkCommEvent(const QJQmiClientManager_Type::QJCommEvent& event);
    virtual void onSleep();
    virtual void onWake();
    virtual void applyExternalAltitudeFiltering(QJDaemonLocation&, double) {}
    virtual void getPressureFromSampleWindow(std::pair<double, double>& out) { out = {0, 0}; }
    virtual void updateOdometry(const GpsLocation&, double& odometer, double&, double&) { odometer = -1.0; }

    void setFixAccuracy(int accuracy);
    void setFixInterval(int interval);
    void setFixTimeout(int timeout);
    void setSessionOperatingMode(uint8_t mode);

    // Notifier entry point of the position-service client (on the silo).
    void handleQmiNotification(int client, QJQmiClientManager_Type::Notification n,
                               const QJQmiPdsManager_Type::NotificationData& data);
    void openNmeaPipe();
    void processNmeaSentence(const std::string& sentence);
    void processExtendedPosNmeaResponse(const unsigned char& mode, std::string& sentence);
    void processNetworkPrompt(const QJQmiClientManager_Type::QJPdsNetworkPrompt& prompt);
    void processSensorDataUsage(uint16_t usage, uint16_t aiding);
    void processPositionReliability(uint8_t horizontal, uint8_t vertical);
    void processTimeSource(const QJQmiClientManager_Type::TimeSource& source);
    void processEmergencyLocationResponse(const QJQmiClientManager_Type::FixInfo_t& fix, double nowAbs,
                                          double nowMach, double nowCont);
    bool checkGpsTimeConsistency(const GpsLocation& location);
    void populatePerEpochSatelliteInfo(const QJQmiClientManager_Type::QJQmiExtSvInFixReport_t& report);
    void updateMotionActivity();
    // Network-initiated requests over the control plane.
    enum NetworkInitiatedGpsState : int {
        kUnknown = 0,
        kOpened = 1,
        kStarted = 2,
        kTimeout = 3,
        kFailure = 4,
        kSuccess = 5,
        kAbort = 6
    };
    void updateNetworkRequestFSM(int event);
    void onNetworkRequestTimer();
    void processControlPlaneResponse(const QJQmiClientManager_Type::FixInfo_t& fix);
    // A network session's fix into its report: position, sources, method and the Vesper fields.
    void fillEmergencyReportFromFix(Emergency::QJEmergencySessionReport& report,
                                    const QJQmiClientManager_Type::FixInfo_t& fix);
    NetworkInitiatedGpsState networkRequestState() const { return fNetworkRequestState; }
    uint32_t networkRequestFlags() const { return fControlPlane.statusMask; }
    double networkRequestInterval() const { return fNetworkRequestInterval; }
    const std::shared_ptr<QJTimer>& networkRequestTimer() const { return fNetworkRequestTimer; }
    // The predicted-orbit file.
    static constexpr double kXtraRefreshAge = 259200; // s: downloaded again 3 days after its last change
    static constexpr double kXtraMaxAge = 604800;     // s: older files are not pushed unless forced
    static constexpr int kAssistanceFileProtectionClass = 4; // downloaded assistance files
    // When the file at path should be downloaded next (absolute time), with the line that says why.
    static double xtraDownloadDeadline(const std::string& path, double now, bool force);
    // An assistance file as the updater left it; with noFollow a link (or anything but a plain file) is
    // reported as such and never read through.
    struct AssistanceFileState {
        bool exists = false;
        bool link = false;
        long long size = 0;
        std::optional<double> modified; // absolute time
    };
    static AssistanceFileState assistanceFileState(const std::string& path, bool noFollow = false);
    // When an assistance file refreshed every refreshAge s is due, with the line (led by tag) that says why.
    static double assistanceFileDeadline(const std::string& path, double now, bool force, double refreshAge,
                                         const char* tag, bool noFollow = false);
    void setupXtraFileDownload(bool force);
    void onXtraFileUpdated(QJFileUpdate* update, int status);
    void feedAssistanceEphemeris();
    virtual void onNewXtraFile() {}
    const std::string& xtraFilePath() const { return fXtraFilePath; }
    uint64_t xtraHeaderGpsNs() const { return fXtraHeaderGpsNs; }
    const QJCampOnlyHelper* campOnlyHelper() const { return fCampOnlyHelper.get(); }
    QJImdHelper* imdHelper() const { return fImd.get(); }
    // Time and position assistance.
    void feedAssistanceTime();
    void sendInjectAbsoluteTimeRef(double reference, double uncertainty);
    // Ends the wait for the time manager's reference-time notification, when one is registered.
    void endReferenceTimeWait();
    void feedAssistanceLocation(QJDaemonLocation location, QJDaemonLocationPrivate priv);
    void feedAssistanceLocationEPI();
    // Inertial aiding and the engine's motion inputs.
    virtual bool isInertialAidingAllowed();
    void handleMountState(int32_t state, int32_t confidence);
    void onSignalEnvironmentNotification(int type);
    void setAccelerometerData(QJAccelerometer::Sample* samples, size_t count);
    void setGyroData(QJGyro::Sample* samples, size_t count);
    // The stationary indicator and its confidence for an activity.
    static std::pair<bool, int> stationaryIndicator(const QJMotionActivity& activity);
    // The mount state and confidence the engine is told.
    static std::pair<int, int> engineMountState(int32_t state, int32_t confidence);

    // What the tests read.
    int fixAccuracy() const { return fFixAccuracy; }
    int fixInterval() const { return fFixInterval; }
    int fixTimeout() const { return fFixTimeout; }
    uint8_t sessionOperatingMode() const { return fSessionOperatingMode; }
    uint32_t gnssDeleteMask() const { return fGnssDeleteMask; }
    uint32_t cellDeleteMask() const { return fCellDeleteMask; }
    int ppmReportingPeriod() const { return fPpmReportingPeriod; }
    int exitCoolDownMilliseconds() const { return fExitCoolDownMilliseconds; }
    int logNmea() const { return fLogNmea; }
    const std::string& nmeaPipeName() const { return fNmeaPipeName; }
    bool xtraReadingDisabled() const { return fXtraReadingDisabled; }
    const std::string& xtraUrl() const { return fXtraUrl; }
    const std::vector<QJQmiClientManager_Type::Notification>& registeredNotifications() const {
        return fRegisteredNotifications;
    }
    const GpsLocation& currentGpsLocation() const { return fCurrentGpsLocation; }
    int consistentGpsTimeCount() const { return fConsistentGpsTimeCount; }
    int powerState() const { return fSessionMetrics.fPowerState; }
    struct SatelliteEntry {
        uint16_t svNum = 0;
        float cn0 = 0;
        float elevation = -1;
        float azimuth = -1;
        uint8_t status = 0;
    };
    const std::map<uint16_t, SatelliteEntry>& satelliteInfoMap() const { return fSatelliteInfo; }
    const SatelliteReport& perEpochSatelliteInfo() const { return fPerEpochSatelliteInfo; }

protected:
    // The managers' proxies; null when the vendor has no such service.
    std::shared_ptr<QJQmiPdsManagerProtocol> fQmiPdsManager;
    std::shared_ptr<QJQmiDmsManagerProtocol> fQmiDmsManager;
    std::shared_ptr<QJTimeManagerProtocol> fTimeManager;
    std::unique_ptr<QJCampOnlyHelper> fCampOnlyHelper;
    // The radio interference helper: none here, the newer controller makes it with its co-existence feature.
    std::unique_ptr<QJImdHelper> fImd;
    // Whether the position-service manager's client runs (false without the service).
    virtual bool pdsClientRunning();

    std::string fNmeaPipeName = "/tmp/pty.nmea";
    std::unique_ptr<Nmea::Pipe> fNmeaPipe;
    uint8_t fSessionOperatingMode = 0;
    int fFixAccuracy = kDefaultFixAccuracy;
    int fFixInterval = kDefaultFixInterval;
    int fFixTimeout = kDefaultFixTimeout;
    bool fLogInertialSensors = false;
    int fLogNmea = 1;
    std::unique_ptr<QJQmiPdsManager_Type::Client> fQmiPdsClient;
    std::vector<QJQmiClientManager_Type::Notification> fRegisteredNotifications;
    uint32_t fGnssDeleteMask = 0;
    uint32_t fCellDeleteMask = 0;
    bool fSbasEnable = true;
    bool fPositionInjectionEnable = true;
    bool fEnablePpmReporting = true;
    int fPpmReportingPeriod = 5;
    int fExitCoolDownMilliseconds = 2500;
    bool fEnablePpmLogging = true;
    bool fIgnoreSignalEnvironment = false;
    int fSignalEnvironment = 0;
    bool fGpsControlledByNetwork = false;
    std::string fXtraUrl;
    bool fXtraReadingDisabled = false;
    std::string fXtraFilePath;
    std::unique_ptr<QJFileUpdate> fXtraFileUpdate;
    bool fForceXtra = false;
    // The GPS time of the last pushed predicted-orbit file's header (ns); 0 while none is read, and then
    // every time pulse is consistent with it.
    uint64_t fXtraHeaderGpsNs = 0;
    bool fUseSysTime = true;
    bool fUseCachedLocation = true;
    bool fSimulatorTestMode = false;
    bool fSupportMTXInSimulatorMode = false;
    bool fSupportGnssMTXInTestMode = false;
    double fHighRateWifi2AssistanceInterval = 6.0;
    bool fDpoConfigEnabled = false;
    bool fNilrLockout = false;
    bool fNilrCoexAllowed = false;
    int fBatterySaverMode = 0;
    HardwareClass fHardwareClass = HardwareClass::kUnsupported;

    // The fix pipeline (QJGpsControllerKestrelFixes.cpp).
    std::unique_ptr<QJSignalQuality> fSignalQualityMonitor;
    std::unique_ptr<QJGpsSpeedFilter> fSpeedFilter;
    bool fSpeedFilterEnabled = true;
    GpsLocation fCurrentGpsLocation;
    GpsLocation fPreviousGpsLocation;
    int fConsecutiveFixCount = 0;
    uint64_t fLastUtcMs = 0;
    int64_t fFixIntervalMs = -1;
    double fLastMovingTime = -1;
    double fLastMotionActivityUpdateTime = 0;
    int fGpsTimeConsistencyCheckCounter = 15;
    int fConsistentGpsTimeCount = 0;
    double fDpoStatusTime = 0;
    bool fDpoEngaged = false;
    double fDpoStateChangeTime = -1;
    bool fPreviousDpoEngaged = false;
    double fSensorDataUsageTime = 0;
    bool fAccelUsed = false, fGyroUsed = false, fHeadingAided = false, fSpeedAided = false, fPosAided = false,
         fVelAided = false;
    uint8_t fHorizontalReliability = 0;
    uint8_t fVerticalReliability = 0;
    double fReliabilityTime = 0;
    QJQmiClientManager_Type::TimeSource fTimeSource;
    uint8_t fImaginaryFix = 0;
    bool fDemAltitudeInjected = false;
    bool fIsAirborne = false;
    std::map<uint16_t, SatelliteEntry> fSatelliteInfo;
    SatelliteReport fPerEpochSatelliteInfo;
    int fEpochCount = 0;
    double fLastInjectedReferenceTime = -1;
    double fLastInjectedReferenceTimeAt = 0;
    bool fTimeNotificationRegistered = false;
    double fTimeOfLastHighRateAssistance = 0;
    double fMachTimeOfLastHighRateWifi2Assistance = -1e9;
    QJDaemonLocation fLastInjectedLocation;
    QJDaemonLocationPrivate fReferenceLocationPrivate;
    bool fEpiInjected = false;
    QJGnssControlPlaneStatusReport fControlPlane;
    double fNetworkRequestLastProgress = -1;
    int fNetworkRequestRetries = 0;
    NetworkInitiatedGpsState fNetworkRequestState = kUnknown;
    double fNetworkRequestInterval = 2.0;
    std::shared_ptr<QJTimer> fNetworkRequestTimer;
    bool fInWifiEmergency = false;
    QJEmergencyController::LocationSettings fEmergencySettings;
    Emergency::QJEmergencySessionReport fEmergencySessionReport;
    std::unique_ptr<QJEmergencyMTX> fEmergencyMTX; // none in simulator or network test mode
    std::unique_ptr<QJSignalEnvironmentProvider_Type::Client> fSignalEnvironmentClient;
    std::unique_ptr<QJGnssMTX> fGnssMTX; // none in simulator or network test mode unless asked for
    bool fRegisteredForMotionStates = false;
    bool fRegisteredForCoarseMotionStates = false;
    int fAccelSamplesPerBatch = 5;
    int fGyroSamplesPerBatch = 5;
    double fAccelSampleInterval = 0.1;
    double fGyroSampleInterval = 0.1;
    // The process-wide sensor notifiers while motion aiding is on (null otherwise, or without the sensor),
    // and the dispatchers that batch their samples onto the silo while inertial aiding runs.
    QJMotionNotifier* fAccelerometer = nullptr;
    QJMotionNotifier* fGyro = nullptr;
    std::unique_ptr<SiloBufferDispatcher<QJAccelerometer::Sample>> fAccelDispatcher;
    std::unique_ptr<SiloBufferDispatcher<QJGyro::Sample>> fGyroDispatcher;
    bool fInertialAidingOn = false;

private:
    void readKestrelSettings();
    void setUpPredictedOrbitSource();
    void setUpXtraUpdater();
    static size_t limitBatch(size_t count, int batchSize);
    // The continuous clock in seconds (it runs on while the device sleeps).
    static double continuousNow();
    void removeSensorDispatchers();
    void registerQmiNotifications();
    void closeNmeaPipe();
    void notifySignalQuality(int quality);
    void resetFixPipeline();

    std::shared_ptr<bool> fKestrelAlive = std::make_shared<bool>(true);
};
