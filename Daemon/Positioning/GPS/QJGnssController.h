#pragma once
// QJGnssController: the working core of the GNSS provider. It owns the GNSS device and the components
// around a session (time transfer, interference and spoofing monitors, TBF controller, undulation cache,
// altitude smoother, power logger, metrics), decides when the receiver runs (clients, the stop debounce,
// device connect, disconnect, sleep and wake, the limits on local service), and cleans and converts the
// device's fixes before handing them to the provider. Pedometer assistance, the odometer, the
// assistance feeders and the two assistance-file downloaders (predicted orbits and integrity, made for
// the files the device names; none in an isolated universe) take part; a neighbour the device or the
// universe lacks is absent, and every use of an absent component is skipped.
//
// Lives on the provider's silo: every operation, timer and callback runs there, without locks.
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/Emergency/QJEmergencyMTX.h"
#include "Daemon/Positioning/GPS/Components/GnssDaemonLocation.h"
#include "Daemon/Positioning/GPS/Components/QJSetCommandToExecute.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

#include <functional>
#include <memory>
#include <vector>

class QJIntersiloUniverse;
namespace QJGpsAssistant_Type {
struct NotificationData;
}
class QJTimer;
class QJDistanceCalc;
class QJGpsSpeedFilter;
class QJGnssTimeTransfer;
class QJGnssWattlogger;
class QJGnssMTX;
class QJGnssInterference;
class QJGnssTBFController;
class QJScheduledDwellController;
class QJGnssAltitudeSmoother;
class QJGnssSimulationAndSpoofingMonitor;
class QJGnssUndulationCache;
class QJGnssSignalQualityFlag;
class QJGNSSPedometerAssistanceController;
class QJGnssOdometer;
class QJGnssAssistanceTime;
class QJGnssAssistanceFileDownloader;
class QJGnssAssistancePressure;
class QJGnssAssistanceInertial;
class QJGnssAssistanceSignalEnv;
class QJGnssAssistancePosition;
class QJGnssAssistanceMotion;
class QJGnssAssistanceMapVector;
class QJGnssAssistanceDem;
class QJDigitalElevationModel;
struct QJGnssAssistanceSentState;
namespace GNSS {
struct Context;
}
class QJAccelerometer;
class QJSilo;
class QJGyro;
class QJPressure;
template <class SensorType, int Notification> class QJGnssSensorAdapter;
class PVTransaction;
struct QJGnssTBFCommand;

class QJGnssController {
public:
    using LocationObserverCallback = std::function<void(std::vector<GNSS::DaemonLocation>)>;
    using MeasurementObserverCallback = std::function<void(gnss::MeasurementData&&)>;
    using OperatingMode = QJLocationProvider_Type::OperatingMode;
    using DeviceFactory = std::function<std::unique_ptr<QJGnssDeviceFacade>(
        PVDispatchQueueRef,
        std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback>&&,
        QJGnssDeviceFacade::LocationEventCallback, QJGnssDeviceFacade::MeasurementEventCallback,
        QJGnssDeviceFacade::SleepCallback, QJGnssDeviceFacade::WattloggingCallback,
        QJGnssDeviceFacade::EmergencyMTXCallback, bool, bool)>;
    using DemModelFactory = std::function<std::unique_ptr<QJDigitalElevationModel>()>;

    static constexpr const char* kSessionTransaction = "com.veltrix.vantaged.gnss.on";

    QJGnssController(std::shared_ptr<QJIntersiloUniverse> universe, LocationObserverCallback location,
                     MeasurementObserverCallback measurement);
    ~QJGnssController();
    QJGnssController(const QJGnssController&) = delete;
    QJGnssController& operator=(const QJGnssController&) = delete;

    // Tests build the device through this factory instead of QJGnssDeviceFacade::create; null restores it.
    static void setDeviceFactoryForTesting(DeviceFactory factory);
    // Tests give the terrain feeder its elevation model through this factory; null restores the daemon's.
    static void setDemModelFactoryForTesting(DemModelFactory factory);

    // ---- operating modes ----
    void updateOperatingMode(OperatingMode mode);
    void setNormalOperatingAssistanceActions();
    void setTimeOperatingAssistanceActions();
    bool sendToDevice(QJGnssDeviceCommand command);

    // ---- sessions ----
    void clientStart();
    void clientStop();
    void shutdown();
    void onClientManagerNotification(int32_t notification, int32_t locationServicesState);
    void updateLocationServicesState(int32_t state);
    void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                 const QJTelephonyService_Type::NotificationData& data);
    bool isServiceLimited();
    void stopIfServiceIsLimited();

    // ---- device events ----
    void handleDeviceConnect();
    void handleDeviceDisconnect();
    void handleApSleep();
    void handleApWake();
    void handleDeviceSleep(std::shared_ptr<PVDispatchGroup> group);

    // ---- emergency and network-initiated sessions ----
    void handleNilrBegin();
    void handleNilrEnd();
    void handleEmergencyStateChange(QJEmergencyController::EmergencyState state);
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       int32_t reason);
    void handleNilrLockoutStatus(bool locked);
    void allowLocalClientsInEmergency(bool allowed);
    void cacheEmergencyMTXStatistics(const QJDaemonLocation& location);
    void resetControlPlaneStatus();
    bool getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report);
    static bool isCellularEmergency(int32_t state);
    bool isNilrActive() const { return fNilrActive; }
    bool isEmergencySession() const { return fEmergencySession; }
    const Emergency::QJEmergencySessionReport& emergencyReport() const { return fEmergencyReport; }

    // ---- streams ----
    void updateAirborneActivity(bool airborne);
    void manageTBF(const QJGnssTBFCommand& command);
    void handleLTEBand13State(bool isBand13Active);
    bool isBand13Set() const { return fOperatingContext.fB13; }

    // ---- fixes ----
    void handleLocationResponse(std::vector<GNSS::PerEpochData> epochs);
    void feedAssistancePerEpoch(const GNSS::PerEpochData& epoch);
    // A barometer batch of the pressure stream, for the pressure feeder.
    void setPressureData(const GNSS::RawPressureSampleVector& samples);
    // An accelerometer or gyroscope batch of the inertial streams, for the inertial feeder; the streams
    // run (100 Hz, batches of 10) while a motion context asks for inertial aiding.
    void setInertialData(const GNSS::RawSensorSampleVector& samples);
    // The silo the controller's callbacks run on.
    const QJSilo& callbackSilo() const;
    void startInertialStreams();
    void stopInertialStreams();
    // A motion context of the motion feeder: the activity to the device (and the terrain feeder), the
    // inertial streams, and the dwell duty cycling while nothing overrides it.
    void handleMotionContext(const GNSS::Context& context);
    // A record of the GPS assistant for the map-vector feeder: to the device when it is one of its kinds.
    void handleGpsAssistantNotification(int32_t notification,
                                        const QJGpsAssistant_Type::NotificationData& data);
    // A downloader's fresh copy of the predicted-orbit or integrity file: given data-protection class D,
    // then injected.
    void onAssistanceFileDownloaded(const std::shared_ptr<QJGnssAssistanceFile>& file);
    void onRtiFileDownloaded(const std::shared_ptr<QJGnssAssistanceFile>& file);
    void convertToDaemonLocation(GNSS::DaemonLocation& out, const GNSS::PerEpochData& epoch) const;
    // The assistance part of the per-epoch log record: what the feeders handed the engine in the last
    // second.
    QJGnssAssistanceSentState assistanceState() const;
    void logGPS(GNSS::PerEpochData& epoch);

    // ---- what tests look at ----
    QJGnssDeviceFacade* device() const { return fDevice.get(); }
    QJGnssAssistanceSignalEnv* signalEnvironmentAssistance() const { return fAssistanceSignalEnv.get(); }
    QJGnssAssistancePosition* positionAssistance() const { return fAssistancePosition.get(); }
    QJGnssAssistanceMotion* motionAssistance() const { return fAssistanceMotion.get(); }
    QJGnssAssistanceMapVector* mapVectorAssistance() const { return fAssistanceMapVector.get(); }
    QJGnssAssistanceDem* terrainAssistance() const { return fAssistanceDem.get(); }
    bool isInertialStreaming() const { return fInertialStreaming; }
    bool isSessionRunning() const { return fSessionTransaction != nullptr; }
    bool isDeviceReady() const { return fDeviceReady; }
    bool isEngaged() const { return fEngaged; }
    bool hasClient() const { return fHasClient; }
    bool isStopTimerRunning() const { return fStopTimerRunning; }
    OperatingMode operatingMode() const { return fOperatingMode; }
    int32_t operatingContextMode() const { return fOperatingContext.mode; }
    bool isSimulatorMode() const { return fIsSimulatorMode; }
    bool isConformanceMode() const { return fIsConformanceMode; }
    bool isLowPowerEnabled() const { return fLowPowerEnable; }
    bool hasTimeTransfer() const { return fTimeTransfer != nullptr; }
    bool hasSpeedFilter() const { return fSpeedFilter != nullptr; }
    bool hasTBFController() const { return fTBFController != nullptr; }
    QJScheduledDwellController* scheduledDwellController() const { return fScheduledDwellController.get(); }
    bool hasGnssMTX() const { return fGnssMTX != nullptr; }
    QJGnssInterference* interference() const { return fInterference.get(); }
    bool hasEmergencyMTX() const { return fEmergencyMTX != nullptr; }
    bool hasUndulationCache() const { return fUndulationCache != nullptr; }
    bool hasSpoofingMonitor() const { return fSpoofingMonitor != nullptr; }
    bool hasOdometer() const { return fOdometer != nullptr; }
    QJGNSSPedometerAssistanceController* pedometerAssistance() const { return fPedometerAssistance.get(); }
    int32_t dutyCycleOverrideCounter() const { return fAssistanceMotionDutyCycleOverrideCounter; }

private:
    void setOperatingMode(OperatingMode mode);
    void applyOperatingContext(const QJGnssDeviceFacade::DeviceOperatingContext_t& oldContext,
                               const std::function<void()>& oldStopActions);
    void startBaseAssistance();
    void stopBaseAssistance();
    void startEmergencyAssistance();
    void stopEmergencyAssistance();

    void startInternal();
    void stopInternal();
    void stopImmediate();
    void startIfHasClient();
    void startDevice(const std::function<void()>& actions);
    void stopDevice(const std::function<void()>& actions);
    void engageDevice();
    void disengageDevice();
    void cancelStopTimer();
    void armStopTimer();
    void onDebounceTimeout();
    void primeAssistanceIfIdle();
    void primeAssistance();
    void enableLocationService();
    // The downloaders hand over a usable copy of their file: it goes to the device.
    void handleAssistanceFileUpdated(const std::shared_ptr<QJGnssAssistanceFile>& file);
    void handleAssistanceRtiUpdated(const std::shared_ptr<QJGnssAssistanceFile>& file);
    void disableLocationService();
    void resetPrivacyInfo();
    void incrementAssistanceMotionDutyCycleControlOverride();
    void decrementAssistanceMotionDutyCycleControlOverride();

    struct ManagerClient;
    struct TelephonyClient;
    void registerForTelephonyNotifications();

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    LocationObserverCallback fLocationObserver;
    MeasurementObserverCallback fMeasurementObserver;
    GNSS::PerEpochData fLastEpoch;

    // Operating mode record.
    OperatingMode fOperatingMode = 0;
    QJGnssDeviceFacade::DeviceOperatingContext_t fOperatingContext;
    std::function<void()> fStartActions;
    std::function<void()> fStopActions;

    bool fIsSimulatorMode = false;
    bool fIsConformanceMode = false;
    bool fSupportMTXInSimulatorMode = false;
    bool fSupportGnssMTXInTestMode = false;
    bool fLowPowerEnable = false;

    // Session state.
    bool fDeviceReady = false;
    bool fEngaged = false;
    bool fHasClient = false;
    bool fPendingApSleep = false;
    bool fStopTimerRunning = false;
    std::unique_ptr<PVTransaction> fSessionTransaction;
    int32_t fAssistanceMotionDutyCycleOverrideCounter = 0;

    // Emergency state.
    QJEmergencyController::EmergencyState fEmergencyState = QJEmergencyController::kNone;
    bool fEmergencySession = false;
    bool fNilrActive = false;
    bool fNilrLockedOut = false;
    bool fLocalClientsAllowedInEmergency = false;
    bool fInWifiEmergency = false;
    bool fVesperPermission = false;
    Emergency::QJEmergencySessionReport fEmergencyReport;

    int32_t fLocationServicesState = 1;

    // Fix bookkeeping.
    int32_t fConsecutiveValidFixes = 0;
    double fLastMovingTime = 0;
    bool fFirstFixReported = false;
    double fSessionStartTime = 0;
    double fLastResponseTime = 0;

    // Components (declared in reverse order of destruction: the device goes last).
    std::unique_ptr<QJGnssDeviceFacade> fDevice;
    std::unique_ptr<QJGnssTimeTransfer> fTimeTransfer;
    // The sensor streams: the pressure stream runs with the base assistance while the pressure feeder
    // exists, the inertial streams while a motion context asks for inertial aiding.
    std::unique_ptr<QJGnssSensorAdapter<QJAccelerometer, 0>> fAccelerometerStream;
    std::unique_ptr<QJGnssSensorAdapter<QJGyro, 0>> fGyroStream;
    std::unique_ptr<QJGnssSensorAdapter<QJPressure, 0>> fPressureStream;
    std::unique_ptr<QJGnssWattlogger> fWattlogger;
    std::unique_ptr<QJEmergencyMTX> fEmergencyMTX;
    std::unique_ptr<QJGnssMTX> fGnssMTX;
    std::unique_ptr<QJGnssInterference> fInterference;
    std::unique_ptr<QJGnssUndulationCache> fUndulationCache;
    std::unique_ptr<QJGnssSignalQualityFlag> fSignalQualityFlag;
    std::unique_ptr<QJGNSSPedometerAssistanceController> fPedometerAssistance;
    std::unique_ptr<QJDistanceCalc> fDistanceCalc;
    std::unique_ptr<QJGnssAltitudeSmoother> fAltitudeSmoother;
    std::unique_ptr<QJGnssSimulationAndSpoofingMonitor> fSpoofingMonitor;
    std::unique_ptr<QJGnssTBFController> fTBFController;
    std::unique_ptr<QJScheduledDwellController> fScheduledDwellController;
    std::unique_ptr<QJGpsSpeedFilter> fSpeedFilter;
    std::unique_ptr<QJGnssOdometer> fOdometer;
    std::unique_ptr<QJGnssAssistanceTime> fAssistanceTime;
    // The predicted-orbit and integrity files the device names, each kept fresh by its downloader.
    std::shared_ptr<QJGnssAssistanceFile> fAssistanceFile;
    std::shared_ptr<QJGnssAssistanceFile> fAssistanceRti;
    std::unique_ptr<QJGnssAssistanceFileDownloader> fAssistanceFileDownloader;
    std::unique_ptr<QJGnssAssistanceFileDownloader> fAssistanceRtiDownloader;
    std::unique_ptr<QJGnssAssistancePressure> fAssistancePressure;
    bool fPressureStreaming = false;
    std::unique_ptr<QJGnssAssistanceInertial> fAssistanceInertial;
    std::unique_ptr<QJGnssAssistanceSignalEnv> fAssistanceSignalEnv;
    std::unique_ptr<QJGnssAssistancePosition> fAssistancePosition;
    std::unique_ptr<QJGnssAssistanceMotion> fAssistanceMotion;
    std::unique_ptr<QJGnssAssistanceMapVector> fAssistanceMapVector;
    std::unique_ptr<QJGnssAssistanceDem> fAssistanceDem;
    bool fInertialStreaming = false;
    std::unique_ptr<ManagerClient> fManagerClient;
    std::unique_ptr<TelephonyClient> fTelephonyClient;
    std::shared_ptr<QJTimer> fStopTimer;
    std::shared_ptr<bool> fAlive;
};
