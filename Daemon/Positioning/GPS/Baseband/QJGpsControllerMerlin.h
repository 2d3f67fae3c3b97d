#pragma once
// QJGpsControllerMerlin: the GPS controller of the newer baseband GNSS engine reached over QMI. It keeps
// everything of QJGpsControllerKestrel and adds its own settings, the operating mode of the tracking
// session chosen from the location clients' registrations (0 ordinary, 10 with the processor's time
// synchronised by time transfer), the wake and sleep event-report masks, the extra notifications of the
// position-service manager, and time transfer: baseband time pulses handed to the platform time service
// and the offset they give used to re-stamp fixes (QJGpsControllerMerlinTimeTransfer.cpp).
//
// Everything runs on the universe's silo under the provider lock, as in QJGpsControllerKestrel.
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerTypes.h"
// The generated messages name pds::tlv from inside qmi, so they come before qmi::pds is declared.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessages.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsRti.h"
// After the PDS messages: the injector names qmi::pds, which the messages' own lookups must not see first.
#include "Daemon/Positioning/GPS/AssistanceFiles/QJRtiInjector.h"

#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QJGpsAltitudeFilter;
template <class T> class SiloBufferDispatcher;
class QJScheduledDwellController;
class QJGNSSPedometerAssistanceController;
struct QJGNSSPedometerAssistanceCommand;
struct QJGNSSPedometerConstraintAssistanceCommand;
class QJGpsCpiHandler;
class QJGpsOdometryInterface;
class QJFileUpdate;
struct QJScheduledDwellCommand;

class QJGpsControllerMerlin : public QJGpsControllerKestrel {
public:
    static constexpr uint32_t kWakeEventReportMask = 0x73F76B;
    static constexpr uint32_t kSuplEventReportBits = 0x80280;
    static constexpr double kLteNetworkRequestInterval = 10.0; // s between network-request progress checks
    // Time transfer.
    static constexpr int kDefaultTimeTransferNumPulses = 10;
    static constexpr double kDefaultTimeTransferRepeatInterval = 420.0; // s
    static constexpr double kMaxPulseLatency = 0.001;                   // s between the two tick readings
    static constexpr double kMaxGnssTimeUncertaintyMs = 10.0;
    static constexpr double kRestampWindow = 1200.0;          // s after a pulse that fixes are re-stamped
    static constexpr double kMaxRestampDelay = 10.0;          // s a fix may lie behind the present
    static constexpr int64_t kRestampDisabledUncNs = 1000001; // an uncertainty that stops re-stamping

    static constexpr uint64_t kDegradingDpoReasons = 0x303; // disengagement reasons of a poor signal
    static constexpr double kDemMaxAge = 5400;              // s a terrain altitude is used
    static constexpr double kDemMaxSpeed = 45.0;            // m/s above which no terrain altitude is asked
    // Post-processing and the low duty cycle.
    static constexpr double kMaxSpeedAccuracy = 12.0;    // m/s: a fix with a worse speed has none
    static constexpr double kPedestrianMaxSpeed = 6.67;  // m/s
    static constexpr double kLowDutyCycleInterval = 3.0; // s between evaluations of the duty-cycle rule
    static constexpr size_t kMaxStepRecords = 50;
    // Integrity file and sensor aiding.
    static constexpr double kRtiRefreshAge = 129600; // s: downloaded again 36 h after its last change
    static constexpr double kRtiWifiRefreshAge = 21600;
    static constexpr double kRtiMaxAge = 604800;       // s: older files are not pushed
    static constexpr uint32_t kRtiMaxBytes = 0xFFFE;   // the bound the injector reads with
    static constexpr size_t kPressureWindow = 20;      // samples of the fix's pressure
    static constexpr double kPressureWindowSpan = 1.0; // s the window's samples may spread over
    static constexpr double kDemFeedPriority = 5.0;    // s a terrain altitude keeps the barometer out
    // Map and vehicle assistance.
    static constexpr int kMaxVehicleSamples = 50;
    static constexpr int kCombinedVehicleSpeed = 67;
    static constexpr int kReverseGear = 82;
    static constexpr double kMaxVehicleSpeed = 55.55;   // m/s
    static constexpr double kMaxVehicleSampleGap = 1.1; // s
    static constexpr double kMaxVehicleYawRate = 260.0; // degrees per second
    static constexpr double kVehicleDataRecent = 4.0;   // s vehicle data counts as flowing
    static constexpr double kVehicleSpeedRecent = 3.0;  // s a vehicle speed marks the fixes

    // One step-count record with the controller's location when it came.
    struct StepRecord {
        QJStepCountEntry entry;
        QJDaemonLocation location;
    };
    // One barometer sample as the window keeps it.
    struct PressureSample {
        double timestamp = 0; // s
        double pressure = 0;  // kPa
    };
    // The sea-level altitude (m) of a pressure (kPa) in the standard atmosphere.
    static double barometricAltitude(double pressureKPa);
    // The pressure of a full window and its uncertainty (the spread of the residuals of a linear fit);
    // (0, 0) when the window is not a full one spread over at most a second.
    static std::pair<double, double> pressureFromWindow(const std::vector<PressureSample>& window);
    // Where an assistance file named by url lies in the daemon cache; empty when the url names no file.
    static std::string cacheFileForUrl(const std::string& url);

    // A vehicle-speed set (the GPS assistant's notification 2).
    struct VehicleSpeedSet {
        double baseTime = 0;
        int speedType = 0;
        int gear = 0;
        int flags = 0;
        int sampleCount = 0;
        double offsets[kMaxVehicleSamples] = {};
        double speeds[kMaxVehicleSamples] = {}; // m/s
    };
    struct VehicleGyroSample {
        double offset = 0;
        double rates[3] = {}; // degrees per second
    };
    // A vehicle gyroscope set (notification 3).
    struct VehicleGyroSet {
        double baseTime = 0;
        int sampleCount = 0;
        bool axisPresent[3] = {};
        VehicleGyroSample samples[kMaxVehicleSamples];
    };
    // What goes to the engine: odometer entries {time, m} with flags, or gyro entries {time, rad/s}.
    struct VehicleData {
        std::vector<std::pair<double, double>> odometer;
        std::vector<std::pair<double, double>> yawRates;
        uint32_t flags = 0;
    };

    enum class OdometryType { kSubSample, kSmoother, kGpsChip };
    // The signal-quality indicator of an extended DPO status: 2 good, 1 degraded, 0 unknown; the
    // strongest signal class makes any indicator good.
    static int extendedDpoIndicator(bool engaged, uint64_t reasons, bool strongestSignal);
    // The name the time service is given for a pulse's source, or null when the pulse is discarded.
    static const char* timeSourceName(int source, bool priorFixUsable, int priorSourceBits, double timeUncMs);

    explicit QJGpsControllerMerlin(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJGpsControllerMerlin() override;

    void shutdown() override;
    // QJLocationProvider: the operating mode follows the registrations.
    bool registerForNotification(int client, Notification n) override;
    bool registerForNotification(int client, Notification n, const RegInfo& info) override;
    bool unregisterForNotification(int client, Notification n) override;
    bool updateRegistrationInfoForClient(int client, Notification n, const RegInfo& info) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    void handleDebounceTimer() override;
    void startLocationPeriodic() override;
    void stopLocation_nl() override;
    void stopLocationImmediately_nl() override;
    // Location services switched on: the integrity file is asked for again at once, beside the
    // predicted-orbit file of the base.
    void handleLocationServiceStatus(int state) override;
    void handleEmergencyStateChange(QJEmergencyController::EmergencyState state) override;
    void onBasebandOpened() override;
    void onBasebandClosed() override;
    void processSessionStatus(const int& status) override;
    using QJGpsControllerKestrel::updateAirborneActivity;
    void updateAirborneActivity(bool airborne) override;
    bool isServiceLimited() override;
    bool isGpsControlledByNetwork() override;
    void handleQmiNotificationInternal(int client, QJQmiClientManager_Type::Notification n,
                                       const QJQmiPdsManager_Type::NotificationData& data) override;
    void processLocationResponse(const QJQmiClientManager_Type::FixInfo_t& fix) override;
    void locationProcessingLocationTimestamp(double& fixTime, double locationTimestampGps, double& machTime,
                                             double& continuousTime) override;
    void locationProcessingGpsTime(const QJQmiClientManager_Type::QJQmiFixResult& fix,
                                   const GpsLocation& location) override;
    void processDPOStatusResponse(const QJQmiClientManager_Type::DpoStatusInfo_t&) override {}
    virtual void processExtendedDPOStatusResponse(const QJQmiClientManager_Type::DpoStatusInfo_t& status);
    bool getDemAltitude(double& altitude) override;
    void processCellNetworkCommEvent(const QJQmiClientManager_Type::QJCommEvent& event) override;
    void onNewXtraFile() override;
    void onEmergencyEntry() override;
    void onEmergencyExit() override;
    // Locations of the Wi-Fi and cell providers, heard only during a cellular emergency: logged.
    // Virtual so that tests see the activity they run in.
    virtual void onWifiLocationProviderNotification(const QJDaemonLocation& location);
    virtual void onCellLocationProviderNotification(const QJDaemonLocation& location);
    void onSleep() override;
    void onWake() override;

    // Post-processing of a fix and the engine's low duty cycle.
    bool locationProcessingSpeed(QJDaemonLocation& location,
                                 const QJQmiClientManager_Type::FixInfo_t& fix) override;
    void locationProcessingUndulation(const QJQmiClientManager_Type::FixInfo_t& fix,
                                      QJDaemonLocation& location, double& out) override;
    void updateOdometry(const GpsLocation& fix, double& odometer, double& delta,
                        double& deltaAccuracy) override;
    void onLocationNotificationHelper(int client, Notification n, const NotificationData& data) override;
    void updateGnssLowDutyCycleConfig();
    bool isStepping(uint32_t numSteps, double interval);
    void applyDemToFix(GpsLocation& fix);
    // Integrity file.
    void setupRtiFileDownload(bool force);
    void onRtiFileUpdated(int status);
    void feedSvBlacklist();
    // What the integrity-file injector hands back once it decoded a file: the engine's satellite blacklist.
    void onRtiContents(const qmi::pds::RtiContents& contents);
    // Step counts, barometer and terrain altitudes.
    void turnOnStepCountAiding();
    void turnOffStepCountAiding();
    void onStepCountNotification(const QJStepCountEntry& entry);
    void turnOnPressureSensorAiding();
    void turnOffPressureSensorAiding();
    void setPressureSensorData(const QJPressure::Sample* samples, size_t count);
    void getPressureFromSampleWindow(std::pair<double, double>& out) override;
    void applyExternalAltitudeFiltering(QJDaemonLocation& location, double undulation) override;
    void feedAssistanceDEM(const QJDaemonLocation& location, int reliability, double undulation, int source);
    void onMotionNotification(int notification, const QJMotionActivity& activity) override;
    // The (moving state, motion activity) codes of the session metrics for a motion state sent to the
    // engine.
    static std::pair<int32_t, int32_t> sessionMotionCodes(const QJMotionActivity& activity);
    // The engine's motion record for an activity (state, mode, sub-mode, probability; age 0, timeout
    // 0xFFFF), airborne or not.
    static QJQmiPdsManager_Type::MotionDataInfo motionDataFor(const QJMotionActivity& activity,
                                                              bool airborne);
    void handleExtendedMotionState(int notification, const QJMotionActivity& activity);
    // A map-derived direction of travel (the GPS assistant's notification 0), course in degrees.
    struct DirectionOfTravel {
        double time = 0; // absolute time
        double latitude = 0, longitude = 0;
        double course = 0, courseUncertainty = 0;
        double roadWidth = 0;
        double startLatitude = 0, startLongitude = 0;
        double length = 0;
        bool isTunnel = false, isOneWay = false, isRailWay = false, isBridge = false; // logged only
    };
    bool processGpsAssistantDirectionOfTravel(const DirectionOfTravel& dot);
    // A map-matched position (the GPS assistant's notification 1): its ellipse (m, degrees) at time.
    struct MapMatchedPosition {
        double time = 0; // absolute time
        double latitude = 0, longitude = 0;
        double semiMajor = 0, semiMinor = 0, azimuth = 0;
    };
    bool processGpsAssistantMapMatchedPosition(const MapMatchedPosition& position);
    // Vehicle assistance; true when the set went to the engine.
    bool processGpsAssistantVehicleSpeed(const VehicleSpeedSet& set);
    bool processGpsAssistantVehicleGyro(const VehicleGyroSet& set);
    // The GPS assistant's records, registered for while a periodic session runs, to the handlers above.
    void onGpsAssistantNotificationInternal(int notification,
                                            const QJGpsAssistant_Type::NotificationData& data) override;
    bool isInertialAidingAllowed() override;

    // Network-initiated SUPL. The SUPL state machine (QJSuplHelper) answers the engine with the controller's
    // decision, follows an accepted session and ends it through its end callback (handleQmiEmergency-
    // SuplSessionStop). The controller's own flag and the helper's activity are compared in the log.
    class SuplHelper {
    public:
        virtual ~SuplHelper() = default;
        virtual bool isActive() const = 0;
        virtual void handleSuplInit(const QJQmiClientManager_Type::SuplInfo& info, int decision) = 0;
        virtual void handleSuplEnd(bool success) = 0;
        // The baseband's SUPL END status (notification 25; 5 is a normal ending), kept for the end's log.
        virtual void setSuplEndStatus(int32_t status) = 0;
        virtual void handleUserPlaneFix(const QJQmiClientManager_Type::FixInfo_t&) {}
        virtual void handleCommEvent(const QJQmiClientManager_Type::QJCommEvent&) {}
        virtual void handleSessionStatus(int32_t) {}
        virtual void handleBasebandReset(bool) {}
        virtual void setEnabled(bool) {}
        virtual void setSimulatorMode(bool) {}
        virtual void setUdpPortConfig(uint16_t) {}
        virtual void setEndCallback(std::function<void(int32_t)>) {}
        virtual int currentState() const { return -1; }
    };
    enum SuplEndReason : int32_t { kSuplEndSuccess = 0, kSuplEndTimeout = 1, kSuplEndAbort = 3 };
    // The report's method for a SUPL positioning method; its accuracy and time-out for the QoP codes.
    static Emergency::PositionMethod suplMethodType(int positioningMethod);
    static double suplRequestedAccuracy(int code) { return (std::pow(1.1, code) - 1) * 10; }
    static double suplRequestedTimeout(int code) { return std::ldexp(1.0, code); }
    void handleQmiEmergencySuplInit(const QJQmiClientManager_Type::SuplInfo& info);
    void handleQmiEmergencySuplSessionStop(int32_t endReason);
    // A fix of a user-plane session goes to the network's record and the session's report.
    void processUserPlaneResponse(const QJQmiClientManager_Type::FixInfo_t& fix);
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       int32_t reason) override;
    bool suplNiSessionActive() const { return fSuplNiSessionActive; }

    void setupFixOperatingMode(QJLocationProvider_Type::OperatingMode mode);
    void sendSetTimeTransferConfig(bool enable);
    void handleQmiTimeTransfer(const QJQmiClientManager_Type::TimeTransfer& pulse);
    virtual void setUserPlaneRequestActive(bool active);

    // What the tests read.
    QJLocationProvider_Type::OperatingMode operatingMode() const { return fOperatingMode; }
    bool cpiHandlerWifiAllowed() const { return fCpiHandlerWifiAllowed; }
    uint32_t wakeEventReportMask() const { return fWakeEventReportMask; }
    uint32_t sleepEventReportMask() const { return fSleepEventReportMask; }
    int timeTransferNumPulses() const { return fTimeTransferNumPulses; }
    double timeTransferRepeatInterval() const { return fTimeTransferRepeatInterval; }
    int timeTransferCount() const { return fTimeTransferCount; }
    double bbTimeMinusMachTime() const { return fBbTimeMinusMachTime; }
    double meanMachTimeOfPulse() const { return fMeanMachTimeOfPulse; }
    int64_t bbTimeUncertaintyNs() const { return fBbTimeUncertaintyNs; }
    bool stepCountEnabled() const { return fStepCountEnabled; }
    bool pedestrianXpiEnabled() const { return fXpiEnabled; }
    OdometryType odometryType() const { return fOdometryType; }
    bool userPlaneRequestActive() const { return fUserPlaneRequestActive; }
    bool wifiLocationClientRegistered() const { return fWifiLocationClientRegistered; }
    bool cellLocationClientRegistered() const { return fCellLocationClientRegistered; }
    int signalQualityIndicator() const { return fSignalQualityIndicator; }
    bool goodSignal() const { return fGoodSignal; }
    QJScheduledDwellController* scheduledDwellController() const { return fScheduledDwellController.get(); }
    QJGNSSPedometerAssistanceController* pedometerAssistance() const { return fPedometerAssistance.get(); }
    QJGpsAltitudeFilter* altitudeFilter() const { return fAltitudeFilter.get(); }
    const std::deque<StepRecord>& stepRecords() const { return fStepCountEntries; }
    bool rtiDisabled() const { return fRtiDisabled; }
    const std::string& rtiFilePath() const { return fRtiFilePath; }
    bool hasStepCountClient() const { return bool(fStepCountClient); }
    bool badVehicleSpeed() const { return fBadVehicleSpeed; }
    bool badVehicleGyro() const { return fBadVehicleGyro; }
    double vehicleOdometer() const { return fVehicleOdometer; }

protected:
    // Whether the platform supports GPS time transfer (read once at construction).
    bool fSupportsTimeTransfer = false;
    bool fSupportsSupl = false;

    QJLocationProvider_Type::OperatingMode fOperatingMode = 0;
    bool fCpiHandlerWifiAllowed = true;
    bool fSuplNiSessionActive = false;
    std::unique_ptr<QJLocationProvider_Type::Client> fWifiLocationClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fCellLocationClient;
    bool fWifiLocationClientRegistered = false;
    bool fCellLocationClientRegistered = false;
    bool fUserPlaneRequestActive = false;
    uint32_t fWakeEventReportMask = kWakeEventReportMask;
    uint32_t fSleepEventReportMask = 0;
    // Settings.
    std::string fRtiUrl;
    bool fRtiDisabled = false;
    bool fUseHighRateInertialAiding = true;
    bool fDemEnabled = true;
    bool fImdCoexEnabled = true;
    bool fXpiEnabled = true;
    int fGlcdNumStepsRequired = 15;
    int fGlcdInterval = 30; // s
    bool fLogBarometer = false;
    bool fExternalAltitudeFeedbackEnable = true;
    bool fExternalAltitudeToClientEnable = true;
    bool fAltFeedbackInDriveEnable = false;
    bool fStepCountEnabled = false;
    OdometryType fOdometryType = OdometryType::kSubSample;
    std::unique_ptr<QJGpsOdometryInterface> fOdometryInterface;
    // Time transfer.
    int fTimeTransferNumPulses = kDefaultTimeTransferNumPulses;
    double fTimeTransferRepeatInterval = kDefaultTimeTransferRepeatInterval;
    int fTimeTransferCount = 0;
    double fLastTimeTransferPulseTime = 0;
    double fMeanMachTimeOfPulse = 0;
    double fBbTimeMinusMachTime = 0;
    int64_t fBbTimeUncertaintyNs = 0;
    // The terrain altitude under the last fix, from the elevation model.
    void recordDemAltitude(double altitude, double fixTime);
    bool fDemAltitudeValid = false;
    double fDemAltitude = 0;
    double fDemAltitudeTime = 0;
    bool fGoodSignal = false;
    int fSignalQualityIndicator = 0;
    double fSignalQualityChangeTime = 0;
    std::unique_ptr<QJGpsAltitudeFilter> fAltitudeFilter;
    // Post-processing.
    QJRunningBufferStats<float> fSpeedStats20{20};
    QJRunningBufferStats<float> fSpeedStats10{10};
    double fLastGldcUpdateTime = 0;
    bool fVehicleSpeedRecent = false;
    std::unique_ptr<QJGpsCpiHandler> fCpiHandler;
    // The terrain model's answers; virtual so that tests answer for the tiles. Without a model none.
    virtual bool demAltitude(QJDigitalElevationModel::Fix& fix,
                             QJDigitalElevationModel::ReliabilityIndication& r, double& undulation);
    virtual void demDownloadIfNeeded(const QJDigitalElevationModel::Fix& fix, bool urgent, bool allowed);
    std::unique_ptr<QJDigitalElevationModel> fDem;
    double fLastDemFeedTime = -1.0;
    // Integrity file.
    std::string fRtiFilePath;
    std::unique_ptr<QJFileUpdate> fRtiFileUpdate;
    // The satellite-blacklist injector reads the file and verifies its signature; only a verified file
    // reaches onRtiContents. Virtual so that tests record the pushes.
    virtual bool injectRtiDataFromFile(const std::string& path, uint32_t maxBytes);
    QJRtiInjector fRtiInjector{[this](const qmi::pds::RtiContents& contents) { onRtiContents(contents); }};
    // Step counts and the barometer.
    std::unique_ptr<QJStepCountNotifier_Type::Client> fStepCountClient;
    std::deque<StepRecord> fStepCountEntries;
    std::unique_ptr<SiloBufferDispatcher<QJPressure::Sample>> fPressureDispatcher;
    bool fPressureRegistered = false;
    std::vector<PressureSample> fPressureWindow;
    // Vehicle assistance.
    double fLastVehicleSpeedTime = 0;
    double fPriorVehicleSpeedEndTime = 0;
    double fPriorVehicleSpeed = 0;
    double fVehicleOdometer = 0;
    double fLastVehicleGyroTime = 0;
    bool fBadVehicleSpeed = false;
    bool fBadVehicleGyro = false;
    // The engine's vehicle-data input: odometer entries with their flags, or z-axis yaw rates.
    virtual void sendInjectVehicleData(const VehicleData& data);
    std::unique_ptr<QJScheduledDwellController> fScheduledDwellController;
    // SUPL: the helper (QJSuplHelper); the session's report is the base's current emergency session report.
    virtual std::unique_ptr<SuplHelper> createSuplHelper();
    void setupSupl();
    void warnOnSuplMismatch() const;
    std::unique_ptr<SuplHelper> fSuplHelper;
    int32_t fSuplEndReason = -1; // the engine's last end reason (notification 25)
    // The receivers of the scheduled-dwell and pedometer commands: the baseband engine's device shim
    // (QJZephyrGpsDeviceShim) over this controller's position-service manager. Virtual for tests.
    virtual void injectAssistanceScheduledDwell(const QJScheduledDwellCommand& command);
    virtual void injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand& command);
    virtual void injectAssistancePedometerSpeedConstraint(const QJGNSSPedometerConstraintAssistanceCommand& command);
    std::unique_ptr<QJGNSSPedometerAssistanceController> fPedometerAssistance;
    // The interference helper's action: the Wi-Fi link and the Bluetooth map's state for the engine's WLAN
    // blanking.
    void setupImdHelper();
    void teardownImdHelper();
    void updateJammingStatus(bool actionAssociated, int32_t activeChannel, bool btJamStatus);

private:
    // Registers (or unregisters) the GPS assistant client for the records the handlers take, 0 to 3.
    void setGpsAssistantRegistered(bool registered);
    void readMerlinSettings();
    void setUpOdometry();
    void setUpRti();
    void registerMerlinNotifications();
    // Restarts or resumes the session when the clients' operating mode changed.
    void reconfigureOperatingMode();
    void enableTimeTransferForMode(QJLocationProvider_Type::OperatingMode mode);
    void zeroTimeTransferOffset();
    void reenableTimeTransferAfterFix(int sessionStatus);
    bool isPriorFixUsable(const QJQmiClientManager_Type::BBPulseTime& pulse);

    std::shared_ptr<bool> fMerlinAlive = std::make_shared<bool>(true);
};
