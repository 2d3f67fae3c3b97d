#pragma once
// QJMotionLogger: the settings-driven data-collection recorder ("MotionLogger..." motion settings, read
// once at construction). Every sample it receives is written twice: as a binary sensor-log record and as
// a motion-sensor log item. Switchable logging (accelerometer, gyro with its temperature and time step,
// magnetometer, barometer) is on from construction, or, with "MotionLoggerOnlyLogSensorsInSession",
// from each workout session's start until "MotionLoggerPostWorkoutLoggingInterval" seconds after its end.
// The stylus-debug stream is logged from construction until the first disable.
//
// Built so far: the sensors above, the stylus-debug stream, the workout-session switching, the accessory-log
// request, the data-collection power assertion, the service subscriptions (body metrics, elevation,
// odometer, heart rate, vehicle connections, raw and Wi-Fi locations, motion-state hints, watch
// orientation), the coprocessor's motion state and baseband speed, and the accessory monitor's events.
// docs/MotionLogger.md has the sources and the settings that select them.
//
// Made once per process on the main silo's universe (instance()); construction, enable, disable and the
// session notifications run on that silo; sample handlers run on the motion thread and touch only the
// sample, the settings and the two logs.
#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/SignificantChange/QJSignificantVisit.h"
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldNotifier_Type.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifier_Type.h"
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifier_Type.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/Context/QJVehicleConnectionNotifier_Type.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/LocationFramework/QJLocationIndependenceAssertion.h"
#include "Shared/Motion/DeviceMotion/QJDeviceMotionLiteService.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJAccessoryAccelerometer.h"
#include "Shared/Motion/Notifiers/QJAccessoryMonitor.h"
#include "Shared/Motion/Notifiers/QJAccessoryProximity.h"
#include "Shared/Motion/Notifiers/QJDeviceMotion.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMagnetometer.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJPressure.h"
#include "Shared/Motion/Notifiers/QJStyloMotion.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QJIntersiloUniverse;
class QJMotionSettings;
class QJStyloDebug;
class QJServiceLocationProvider;
class QJWifiServiceClient;
namespace JXMsl {
class Writer;
}

struct QJMotionLoggerSettings {
    bool holdPowerAssertion = false;
    bool holdIndependenceAssertion = false;
    bool onlyLogSensorsInSession = false;
    bool logWorkoutEvents = false;
    double accelerometerInterval = 0;
    double gyroInterval = 0;
    double magnetometerInterval = 0;
    double pressureInterval = 0;
    double deviceMotionInterval = 0;
    double accessoryAccelerometerInterval = 0;
    unsigned accessoryAccelerometerBufferSize = 30;
    bool accessoryMonitor = false;
    double accessoryProximityInterval = 0;
    unsigned accessoryProximityBufferSize = 20;
    int deviceMotionVariant = 0;
    bool logElevationChangeEntryActive = false;
    bool logElevationChangeEntrySpectator = false;
    bool logCoarseElevationChange = false;
    bool logHeartRateSpectator = false;
    bool logBTVehicleConnections = false;
    bool logRawGPS = false;
    bool logWifiLocation = false;
    bool logBodyMetrics = false;
    bool logOdometerSpectator = false;
    bool logMotionState = false;
    bool logBasebandSpeed = false;
    bool logMotionStateHints = false;
    bool logWatchOrientationSettings = false;
    bool logSTBRemoteDebug = false;
    bool logWifiAssociation = false;
    bool logWifiScan = false;
    bool logLois = false;
    double postWorkoutLoggingInterval = 0;
    bool logStyloDebug = true;
    bool logStyloMotion = false;
    // Read from settings (null: the motion settings), each logged once.
    static QJMotionLoggerSettings read(const QJMotionSettings* settings);
    bool accessoryLoggingEnabled() const {
        return accessoryAccelerometerInterval > 0 || accessoryProximityInterval > 0 || accessoryMonitor;
    }
};

class QJMotionLogger {
public:
    // The notifiers it subscribes to; any may be null (the platform lacks it).
    struct Sources {
        QJAccelerometer* accelerometer = nullptr;
        QJGyro* gyro = nullptr;
        QJMagnetometer* magnetometer = nullptr;
        QJPressure* pressure = nullptr;
        QJStyloDebug* styloDebug = nullptr;
        QJStyloMotion* styloMotion = nullptr;
        QJDeviceMotion* deviceMotion = nullptr;
        // The set-top-box remote's lite device motion; when null and fromPlatform, the process's service
        // (made at the first enable that asks for it).
        QJDeviceMotionLiteService* deviceMotionLite = nullptr;
        bool fromPlatform = false;
        // Null on this device (no earbud accessory), so "MotionLoggerAccessoryMonitor" subscribes to
        // nothing here; a platform with the accessory hands its notifier.
        QJAccessoryMonitor* accessoryMonitor = nullptr;
        // Null on this device too (no accessory sensors); tests hand doubles.
        QJAccessoryAccelerometer* accessoryAccelerometer = nullptr;
        QJAccessoryProximity* accessoryProximity = nullptr;
        // The coprocessor's notifier: motion state and baseband speed (null without a coprocessor).
        QJMotionNotifier* coprocessor = nullptr;
        // Bit 3 of the platform's providers: raw locations come from the GNSS provider itself.
        bool localGnss = false;
        static Sources platform();
    };

    // The process's logger, made once on the main silo's shared universe.
    static QJMotionLogger& instance();
    static bool instanceExists();

    QJMotionLogger(std::shared_ptr<QJIntersiloUniverse> universe, const Sources& sources,
                   const QJMotionSettings* settings = nullptr);
    ~QJMotionLogger();

    void enableRuntimeSwitchableLogging();
    void disableRuntimeSwitchableLogging();
    void registerForWorkoutEvents();
    // The accessory-log request: copies of the current motion-sensor log file while accessory logging is
    // on; empty (with an error line) otherwise.
    std::vector<std::string> collectAccessoryLogs();

    // Handlers (motion thread).
    static void onAccelerometerSample(const QJAccelerometer::Sample* sample, void* context);
    static void onGyroSample(const QJGyro::Sample* sample, void* context);
    static void onGyroTemperature(const QJGyro::Temperature* sample, void* context);
    static void onMagnetometerSample(const QJMagnetometer::Sample* sample, void* context);
    static void onPressureSample(const QJPressure::Sample* sample, void* context);
    // The lite device-motion streams (motion thread). The on-start record is 240 bytes.
    struct OnStartMessage {
        uint8_t bytes[QJDeviceMotionLiteService::kOnStartLength] = {};
    };
    static void onDeviceMotionLiteStart(const OnStartMessage* message, void* context);
    static void onDeviceMotionLiteAccel(const QJDeviceMotionLiteService::AccelSample* sample, void* context);
    static void onDeviceMotionLiteGyro(const QJDeviceMotionLiteService::GyroSample* sample, void* context);
    static void onDeviceMotionLiteMag(const QJDeviceMotionLiteService::MagSample* sample, void* context);
    static void onDeviceMotionLite(const QJMotionTypeDeviceMotionLite* sample, void* context);
    // context: the logger (its variant and its cached geomagnetic model give the true heading).
    static void onDeviceMotionSample(const QJDeviceMotion::Sample* sample, void* context);
    // Workout sessions (the logger's silo).
    void onMotionStateObserverNotification(QJMotionStateObserver_Type::Notification notification,
                                           const QJMotionStateObserver_Type::NotificationData& data);
    // Service notifications (the logger's silo).
    void onOdometerNotification(int32_t notification, const QJOdometerNotifier_Type::NotificationData& data);
    void onMarigoldNotification(int32_t notification, const QJMarigoldNotifier_Type::NotificationData& data);
    void onVehicleConnectionNotification(int32_t notification,
                                         const QJVehicleConnectionNotifier_Type::NotificationData& data);
    void onLocationNotification(int32_t notification, const QJLocationProvider_Type::NotificationData& data);
    void onDavezadaZerivedNotification(int32_t notification,
                                       const QJLocationProvider_Type::NotificationData& data);
    void onCalorieUpdate(int32_t notification, const QJVerbenametryNotifier_Type::NotificationData& data);
    void onMotionStateUpdate(int32_t notification, const QJMotionState_Type::NotificationData& data);
    void onWatchOrientationSettingsNotification(
        int32_t notification, const QJWatchOrientationSettingsNotifier_Type::NotificationData& data);
    // Wi-Fi association changes (the facade's 6 and 7) and scan results (the scan client's 3).
    void onWifiNotification(int32_t notification, const QJWifiService_Type::NotificationData& data);
    void onWifiScanNotification(int32_t notification, const QJWifiService_Type::NotificationData& data);
    // A visit from the routine monitor: confidence 2 for a visit, 0 for a low-confidence one.
    void onLoiNotification(const QJSignificantVisit& visit, int32_t confidence);
    // The logged identity of an access point: the RS hash of its MAC address's eight bytes, least
    // significant first (the address itself is not logged).
    static uint32_t accessPointIdentity(uint64_t mac);
    // Keeps the model for the true heading of device-motion samples (read on the motion thread).
    void onGeomagneticModelNotification(int32_t notification,
                                        const QJGeomagneticModelProvider_Type::NotificationData& data);
    // Coprocessor deliveries (the logger's silo).
    void onMotionStateNotification(const QJMotionCoprocessorInterface::MotionState& update);
    void onBasebandSpeedNotification(const QJMotionCoprocessorInterface::BasebandSpeed& speed);
    // One accessory monitor event (the logger's silo): a log line and, for most types, records of the
    // motion-sensor log. An event shorter than 192 bytes reads as zero-filled.
    void onAccessoryMonitorLogEvent(const QJAccessoryMonitor::LogEvent& event);
    static void onAccessoryMonitorLogEvent(const uint8_t* bytes, size_t size);
    // The accessory sensors: sample batches on the logger's silo, configuration records on the motion
    // thread. Each text of a configuration is read within its field of the record.
    void onAccessoryAccelerometerData(const QJAccessoryAccelerometer::Sample* samples, size_t count);
    void onAccessoryProximityData(const QJAccessoryProximity::Sample* samples, size_t count);
    static void onAccessoryAccelerometerConfig(const QJAccessoryAccelerometer::Config* config, void* context);
    static void onAccessoryProximityConfig(const QJAccessoryProximity::Config* config, void* context);

    const QJMotionLoggerSettings& settings() const { return fSettings; }
    const std::shared_ptr<QJIntersiloUniverse>& clientUniverse() const { return fUniverse; }
    // What enable resets the cached body metrics to.
    static QJBodyMetrics defaultBodyMetrics();
    bool switchableLoggingOn() const { return fAccelerometer || fGyro || fMagnetometer || fPressure; }
    bool logsStyloDebug() const { return fStyloDebug != nullptr; }
    bool holdsPowerAssertion() const { return fPowerAssertion.isHeld(); }
    bool holdsIndependenceAssertion() const { return fIndependenceAssertion != nullptr; }
    // The service registrations in effect, "<service>:<notification>", in the order made (diagnostics).
    const std::vector<std::string>& registrations() const { return fRegistrations; }

private:
    struct StyloDispatcher;
    struct Clients;
    struct LiteDispatchers;
    struct LiteDispatchersDeleter {
        void operator()(LiteDispatchers* d) const;
    };
    void enableLiteStreams();
    void disableLiteStreams();
    void removeSwitchableDispatchers();
    void enableAlwaysOnLogging();
    void enableRawLocations();
    void enableWifiScans();
    void disableRawLocations();
    void noteRegistration(const char* service, int32_t notification, bool on);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    Sources fSources;
    QJMotionLoggerSettings fSettings;
    std::unique_ptr<CallbackDispatcher<QJAccelerometer::Sample>> fAccelerometer;
    std::unique_ptr<CallbackDispatcher<QJGyro::Sample>> fGyro;
    std::unique_ptr<CallbackDispatcher<QJGyro::Temperature>> fGyroTemperature;
    std::unique_ptr<CallbackDispatcher<QJMagnetometer::Sample>> fMagnetometer;
    std::unique_ptr<CallbackDispatcher<QJPressure::Sample>> fPressure;
    std::unique_ptr<CallbackDispatcher<QJDeviceMotion::Sample>> fDeviceMotion;
    std::unique_ptr<LiteDispatchers, LiteDispatchersDeleter> fLite;
    std::unique_ptr<CallbackDispatcher<QJStyloMotion::Report>> fStyloMotion;
    std::unique_ptr<StyloDispatcher> fStyloDebug;
    std::unique_ptr<SiloDispatcher<QJMotionCoprocessorInterface::MotionState>> fMotionState;
    std::unique_ptr<SiloDispatcher<QJMotionCoprocessorInterface::BasebandSpeed>> fBasebandSpeed;
    std::unique_ptr<SiloDispatcher<QJAccessoryMonitor::LogEvent>> fAccessoryMonitor;
    std::unique_ptr<SiloBufferDispatcher<QJAccessoryAccelerometer::Sample>> fAccessoryAccelerometer;
    std::unique_ptr<CallbackDispatcher<QJAccessoryAccelerometer::Config>> fAccessoryAccelerometerConfig;
    std::unique_ptr<SiloBufferDispatcher<QJAccessoryProximity::Sample>> fAccessoryProximity;
    std::unique_ptr<CallbackDispatcher<QJAccessoryProximity::Config>> fAccessoryProximityConfig;
    QJPowerAssertion fPowerAssertion;
    // Held while raw GNSS of both devices is wanted ("MotionLoggerHoldIndependenceAssertion").
    std::unique_ptr<QJLocationIndependenceAssertion> fIndependenceAssertion;
    // Last logged values: a repeat of an unchanged one writes nothing; every enable resets them.
    QJBodyMetrics fBodyMetrics;
    int32_t fWrist = 2, fCrown = 2, fOnWrist = 0;
    // Written on the silo, read on the motion thread: declination and time stamp as one pair.
    mutable std::mutex fGeomagneticLock;
    QJGeomagneticModelProvider_Type::NotificationData fGeomagneticModel;
    std::vector<std::string> fRegistrations;
    std::unique_ptr<QJMotionStateObserver_Type::Client> fObserverClient;
    std::unique_ptr<Clients> fClients;
    std::unique_ptr<QJWifiServiceClient> fWifiFacade;
    // A session start cancels the disable that an earlier session end scheduled.
    std::shared_ptr<uint64_t> fSessionGeneration = std::make_shared<uint64_t>(0);
};
