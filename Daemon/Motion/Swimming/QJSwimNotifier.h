#pragma once
// QJSwimNotifier: the working object of the swim service ("QJSwimNotifier", silo "QJSwimNotifierSilo").
// It watches the mediator's workout overrides; while a swimming workout (type 19) runs it keeps the swim
// attitude filter on 100 Hz gyro and accelerometer samples, feeds every fused sample to the swim algorithm
// controller and publishes notification 0 (one QJSwimEntry, never kept) whenever the controller makes a
// new record. Open-water swims add the odometer's distance (notifications 2 and 4); with
// "SwimDistributionsByLOI" a pool swim asks the routine monitor for the pool's locations of interest at
// the first fresh location. It owns the swim data store (the session state and the swim history), ages
// the history on a timer and hands the session's statistics to the fitness-session metrics at its end.
//
// Made once per process by QJSwimNotifierAdapter; everything runs on its silo under the notifier's
// recursive mutex. Registering a client starts nothing: only workout overrides do.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifier_Type.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationRecords.h"
#include "Daemon/Motion/Swimming/JXSwimSensorFusion.h"
#include "Daemon/Motion/Swimming/QJSwimNotifier_Type.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutPredictorTier2Classifier.h"
#include "Daemon/Shared/Context/QJRoutineMonitorTypes.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJMotionNotifier;
class QJMotionSettings;
class QJSwimAlgController;
class QJSwimDataStore;
class QJTimer;
struct QJDaemonLocation;
struct QJSwimFusionInput;
struct QJSwimSessionStats;

class QJSwimNotifier : public QJSwimNotifier_Type::Notifier {
public:
    using Type = QJSwimNotifier_Type;
    using Mediator = QJMotionStateMediator_Type;
    static constexpr int32_t kSwimmingWorkout = Mediator::kWorkoutSwimming;
    static constexpr int32_t kLocationPool = 0;
    static constexpr int32_t kLocationOpenWater = 1;
    static constexpr double kLocationFreshness = 60; // s a location is used after its time stamp
    static constexpr double kLOIDistance = 200;      // m around the pool's location

    struct Options {
        bool inMemoryHistory = false;
        const QJMotionSettings* settings = nullptr; // null: the motion settings
        // Whether to make the clients of the mediator, watch orientation, calorimetry, odometer, location
        // provider and routine monitor (tests call the handlers themselves).
        bool connectClients = true;
        // The sensors (null: the process-wide gyroscope and accelerometer).
        QJMotionNotifier* gyro = nullptr;
        QJMotionNotifier* accelerometer = nullptr;
        // The gyro bias fit (null: the gyro calibration database's, through its proxy).
        std::function<std::optional<QJMotionTypeGyroBiasFit>()> biasFit;
        // The locations of interest near a location (null: the routine monitor's); the answer comes back
        // through onLocationsOfInterest.
        std::function<void(const QJRoutineLocation&)> fetchLocationsOfInterest;
    };

    QJSwimNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe, Options options);
    explicit QJSwimNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
        : QJSwimNotifier(universe, Options{}) {}
    ~QJSwimNotifier() override;

    std::string notificationName(int32_t n) override { return std::to_string(n); }
    bool registerForNotificationInternal(int32_t n) override;
    bool unregisterForNotificationInternal(int32_t n) override;
    void shutdown() override;

    // ---- handlers (the notifier's silo) ----
    void onMotionOverride(const Mediator::MotionOverride& motionOverride);
    void onWatchOrientation(const QJWristaraOrientation& orientation);
    void onBodyMetrics(const QJBodyMetrics& metrics);
    void onOdometer(int32_t notification, const QJOdometerNotifier_Type::NotificationData& data);
    void onLocation(int32_t notification, const QJDaemonLocation& location);
    void onLocationsOfInterest(const QJRoutineLocationsOfInterest& locations, const std::string& error);
    void processGyroSample(const QJGyro::Sample& sample);
    void processAccelerometerSample(const QJAccelerometer::Sample& sample);
    void processGyroTempSample(const QJGyro::Temperature& sample);

    // ---- service calls ----
    std::vector<QJSwimEntry> queryUsingRecord(const QJSwimEntry& record);
    void clearCalibrations();
    // The mediator's request before a session of the type ends: a swim session commits its pending laps.
    bool prepareSessionEnd(int32_t type);
    void aggregate();

    // The fit the filter gets from the database's answer at now: the linear fit with its age in whole hours
    // (0 to 255), or all zero.
    static JXGyroBiasFitCoefficients biasFitFromRecord(const std::optional<QJMotionTypeGyroBiasFit>& record,
                                                       double now);

    // ---- state, for the service and tests ----
    QJSwimDataStore& dataStore() { return *fStore; }
    QJSwimAlgController* controller() const { return fController.get(); }
    const JXSwimSensorFusion* fusion() const { return fFusion.get(); }
    bool isTracking() const { return fController != nullptr; }
    bool hasSensorStreams() const { return fGyroDispatcher || fAccelDispatcher || fTempDispatcher; }
    bool isRegisteredForOdometer() const { return fRegisteredForOdometer; }
    int odometerRegistrations() const { return fOdometerRegistrations; }
    bool isRegisteredForLocation() const { return fRegisteredForLocation; }
    int locationRegistrations() const { return fLocationRegistrations; }
    int loiLookups() const { return fLoiLookups; }
    const JXGyroBiasFitCoefficients& lastBiasFit() const { return fLastBiasFit; }
    const QJWristaraOrientation& watchOrientation() const { return fOrientation; }
    bool logsRawSensors() const { return fLogRaw; }
    bool logsFusedMotion() const { return fLogFused; }
    double nextAggregationTime() const;

private:
    struct Clients;
    void turnOn(const Mediator::MotionOverride& motionOverride);
    void turnOff();
    void setUpSensorFusion();
    void tearDownSensorFusion();
    void processSensorFusion(const QJSwimFusionInput& input);
    void submitSessionStats(QJSwimSessionStats& stats);
    void getLOIsForLocation(const QJRoutineLocation& location);
    void registerLocation(bool on);

    Options fOptions;
    const QJMotionSettings* fSettings = nullptr;
    std::unique_ptr<QJSwimDataStore> fStore;
    std::unique_ptr<QJSwimAlgController> fController;
    std::unique_ptr<JXSwimSensorFusion> fFusion;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fGyroDispatcher, fAccelDispatcher, fTempDispatcher;
    QJMotionNotifier* fGyro = nullptr;
    QJMotionNotifier* fAccelerometer = nullptr;
    std::unique_ptr<Clients> fClients;
    std::shared_ptr<QJTimer> fAggregationTimer;
    QJWristaraOrientation fOrientation{};
    // The last body metrics the calorimetry published (kept, like the orientation, for the next controller).
    std::optional<QJBodyMetrics> fBodyMetrics;
    JXGyroBiasFitCoefficients fLastBiasFit{};
    double fExpiration = 604800;
    double fLastFusionTime = 0;
    bool fDistributionsByLOI = false;
    bool fSimulate = false;
    bool fLogRaw = false;
    bool fLogFused = false;
    bool fRegisteredForOdometer = false;
    bool fRegisteredForLocation = false;
    int fOdometerRegistrations = 0;
    int fLocationRegistrations = 0;
    int fLoiLookups = 0;
};
