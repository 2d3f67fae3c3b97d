#pragma once
// QJSensorCalibrationController: decides when the gyroscope's bias may be calibrated and runs each
// calibration as a timed mini calibration. It follows the battery, charger, display and thermal state
// (daemon status), stillness (a static detector) and urgency (the coprocessor or a client); when all
// allow, it keeps the device awake, optionally heats the sensor with a processor load until the gyro has
// warmed by fTemperatureRise, and announces the run's phases to the calibration databases. It keeps only
// the time of the last calibration and of the last one begun on battery, in the daemon cache.
// Everything runs on the controller's silo ("QJSensorCalibrationControllerSilo"); its service object is
// QJSensorCalibrationControllerAdapter.
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/SensorCalibration/QJSensorCalibrationController_Type.h"

#include <cfloat>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QJMotionSettings;
class QJNameValuePair;
class QJPowerAssertion;
class QJScalarMetricsDomain;
class QJSensorCalibrationStaticDetector;
class QJTimer;
class PVWakeTimer;
namespace PVRegistry {
class Interest;
}

class QJSensorCalibrationController : public QJSensorCalibrationController_Type::Notifier {
public:
    using Type = QJSensorCalibrationController_Type;
    enum State : int32_t { Idle = 0, Heating = 1, Running = 2 };

    // The processor load that warms the sensor (QJSensorTemperatureController in the daemon).
    class Heater {
    public:
        virtual ~Heater() = default;
        virtual void setLoad(float load) = 0;
    };
    using DetectorFactory = std::function<std::unique_ptr<QJSensorCalibrationStaticDetector>(
        int trigger, double duration, std::function<void()> handler)>;

    // Where the controller takes its platform from; the daemon's uses the platform's answers. Tests give
    // their own parts (a null part: the daemon's).
    struct Environment {
        bool useDaemonPlatform = true; // false: only the parts given here
        uint64_t capabilities = 0;     // the motion capability word (with useDaemonPlatform: the platform's)
        const QJMotionSettings* settings = nullptr;
        QJNameValuePair* cache = nullptr; // where the two times live (the daemon cache)
        DetectorFactory makeDetector;     // QJSensorCalibrationStaticDetector::create
        std::function<std::unique_ptr<Heater>()> makeHeater;
        QJMotionNotifier* gyro = nullptr;        // temperature samples, notification 1
        QJMotionNotifier* coprocessor = nullptr; // urgent requests, notification 5
        bool subscribeToDaemonStatus = true;
        // Sees every notification as it is published (tests).
        std::function<void(Type::Notification, const Type::NotificationData&)> observer;
    };

    static constexpr double kNever = -DBL_MAX;
    static constexpr double kTimerPeriod = 10.0;
    static constexpr uint32_t kCloakingChargerFamily = 0xE0024004u;
    static constexpr uint32_t kCloakingMessage = 0xE3FF8000u;
    static constexpr const char* kCloakingChargerClass = "VeltrixC26Charger";

    // The process-wide controller, created with universe on first use.
    static std::shared_ptr<QJSensorCalibrationController>
    instance(const std::shared_ptr<QJIntersiloUniverse>& universe);

    explicit QJSensorCalibrationController(const std::shared_ptr<QJIntersiloUniverse>& universe);
    QJSensorCalibrationController(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                  Environment environment);
    ~QJSensorCalibrationController() override;

    bool start(bool userInitiated);
    void setUrgentCalFlag(bool flag);
    void tryStartCalibration();
    void abort(Type::AbortReason reason);
    void teardown(bool successful);

    void onStatusNotification(int notification, const QJDaemonStatus_Type::Notification& n,
                              const QJDaemonStatus_Type::NotificationData& data);
    void onGyroTemperature(float temperature);
    void onTimer();
    void forceBatteryUpdate(double level, bool connected);
    void onUrgentMiniCal(uint8_t flag);
    // An interest message of the cloaking charger's registry entry.
    void onCloakingStatusChangedBounce(uint32_t messageType);
    void onCloakingStatusChanged(bool cloaked);
    void publishLastCalibration();

    // The notifier's hooks.
    std::string notificationName(Type::Notification n) override;
    bool registerForNotificationInternal(Type::Notification n) override;
    bool unregisterForNotificationInternal(Type::Notification n) override;

    // ---- state, for tests and logs ----
    State state() const { return fState; }
    bool urgentCalScheduled() const { return fUrgentCalScheduled; }
    double lastCalibration() const { return fLastCalibration; }
    double lastUnpluggedCalibration() const { return fLastUnpluggedCalibration; }
    double runTime() const { return fRunTime; }
    double staticWait() const { return fStaticWait; }
    double urgentStaticWait() const { return fUrgentStaticWait; }
    double staticAlarmDuration() const { return fStaticAlarmDuration; }
    bool hasStaticAlarm() const { return fStaticAlarm != nullptr; }
    bool hasMovingAlarm() const { return fMovingAlarm != nullptr; }
    bool hasLongWaitTimer() const { return fLongWaitTimer != nullptr; }
    bool heaterPresent() const { return fTempController != nullptr; }
    bool powerAssertionHeld() const;

private:
    bool capability(unsigned bit) const { return (fCapabilities >> bit) & 1u; }
    void readSettings();
    double readTime(const char* key);
    void storeTime(const char* key, double value);
    void notify(Type::Notification n, Type::NotificationData data);
    void notifyFlag(Type::Notification n, bool flag);
    void addMetric(const char* key, int64_t value);
    void onStaticTimerFired();
    void onLongWaitTimerFired();
    void onMovement();
    bool isCurrentDetector(const std::unique_ptr<QJSensorCalibrationStaticDetector>& detector,
                           uint64_t currentId, uint64_t id) const;
    void destroyStaticAlarm();
    void cancelLongWaitTimer();
    void suspendTimer();
    void resumeTimer();
    void registerForCloaking();
    double defaultRunTime() const { return capability(11) ? 120.0 : 480.0; }

    Environment fEnv;
    uint64_t fCapabilities = 0;

    double fStaticWait = 3600;
    double fMinimumInterval = 75600;
    double fDoubleCalInterval = 3600;
    double fOutOfBoxTimeout = 334800;
    double fMinBatteryLevel = 80;
    double fRetryCalInterval = 600;
    double fUrgentStaticWait = 900;
    double fUrgentMinBatteryLevel = 30;
    double fUrgentAttemptMinimumInterval = 86400;
    double fLongestDurationWithoutCal = 518400;

    double fLastCalibration = kNever;
    double fLastUnpluggedCalibration = kNever;

    bool fUseHeater = false;
    double fRunTime = 480;
    float fTemperatureRise = 5.0f;

    State fState = Idle;
    bool fUrgentCalScheduled = false;
    bool fUserInitiatedCalibration = false;
    bool fBatteryReady = false;
    bool fThermalReady = false;
    bool fDisplayReady = false;
    bool fStaticReady = false;
    bool fMinimumIntervalReady = false;
    float fBatteryLevel = 0;
    bool fChargerConnected = false;
    uint32_t fChargerFamily = 0;
    bool fChargerCloaked = false;
    double fStartTime = 0;
    float fBaselineTemperature = FLT_MAX;

    std::unique_ptr<QJSensorCalibrationStaticDetector> fStaticAlarm;
    double fStaticAlarmDuration = 0;
    std::unique_ptr<QJSensorCalibrationStaticDetector> fMovingAlarm;
    // Each detector made gets the next number; its handler acts only while it is the one held.
    uint64_t fDetectorCount = 0;
    uint64_t fStaticAlarmId = 0;
    uint64_t fMovingAlarmId = 0;
    std::shared_ptr<QJTimer> fTimer;
    bool fTimerRunning = false;
    std::shared_ptr<PVWakeTimer> fLongWaitTimer;
    uint64_t fLongWaitCount = 0;
    uint64_t fLongWaitId = 0;
    std::unique_ptr<Heater> fTempController;
    // Silo dispatchers of QJGyro::Temperature and of the coprocessor's urgent requests.
    std::unique_ptr<QJMotionNotifier::Dispatcher> fGyroDispatcher;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fCoprocessorDispatcher;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    std::unique_ptr<QJDaemonStatus_Type::Client> fStatusClient;
    std::unique_ptr<QJScalarMetricsDomain> fMetrics;
    std::shared_ptr<PVRegistry::Interest> fCloakingInterest;
    std::shared_ptr<bool> fAlive;
};
