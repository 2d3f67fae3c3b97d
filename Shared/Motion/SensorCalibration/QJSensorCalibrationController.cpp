/*
 * Decides when a gyro calibration may run, runs it and schedules the next one. Battery, thermal
 * and display notices, urgent requests and expired waits lead to tryStartCalibration, which starts
 * a run, waits for stillness with a detector or waits out the interval with a wake timer. start
 * leaves Idle for Heating or Running, the periodic timer ends the run, and teardown, shared by
 * success and abort, returns to Idle and sets the time from which the next interval counts.
 * Callbacks are handed to the silo, where late ones are dropped.
 */
#include "Shared/Motion/SensorCalibration/QJSensorCalibrationController.h"

#include "Daemon/Analytics/QJScalarMetricsDomain.h"
#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVRegistryInterest.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Platform/Time/PVWakeTimer.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Motion/DeviceMotion/QJSensorCalibrationStaticDetector.h"
#include "Shared/Motion/DeviceMotion/QJSensorTemperatureController.h"
#include "Shared/Motion/IO/QJSensorsLog.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

using Type = QJSensorCalibrationController_Type;

namespace {

// Both keys hold calendar times, not durations. If a key is renamed, the stored time is no longer
// found and readTime takes kNever instead.
constexpr const char* kLastCalibrationKey = "GyroCalibrationLastCalibration";
constexpr const char* kLastUnpluggedCalibrationKey = "GyroCalibrationLastUnpluggedCalibration";
// start posts the first for every run; teardown posts the second for an unsuccessful one, even if
// it was still heating. A successful end posts neither.
constexpr const char* kStartNotice = "com.veltrix.Kinetra.gyrocal.start";
constexpr const char* kAbortNotice = "com.veltrix.Kinetra.gyrocal.abort";

const char* abortReasonName(Type::AbortReason reason) {
    switch (reason) {
    case Type::BatteryDisconnected:
        return "BatteryDisconnected";
    case Type::Movement:
        return "Movement";
    case Type::Thermal:
        return "Thermal";
    case Type::Shutdown:
        return "Shutdown";
    case Type::Uncloaked:
        return "Uncloaked";
    }
    return "";
}

// The exact comparison works because readTime returns the constant itself for a missing time. For
// a stored 100 and a now of 160.5 the text is "60.500000".
std::string sinceText(double now, double stored) {
    if (stored == QJSensorCalibrationController::kNever)
        return "never";
    char text[64];
    std::snprintf(text, sizeof text, "%f", now - stored);
    return text;
}

class TemperatureHeater final : public QJSensorCalibrationController::Heater {
public:
    void setLoad(float load) override { fController.setLoad(load); }

private:
    QJSensorTemperatureController fController;
};

} // namespace

// The universe of the first call is the one kept; later calls ignore their argument. That first
// call must come on the universe's silo, which the constructor asserts.
std::shared_ptr<QJSensorCalibrationController>
QJSensorCalibrationController::instance(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // Kept for the life of the process: tearing it down at exit would run off its silo.
    static auto* controller = new std::shared_ptr<QJSensorCalibrationController>(
        std::make_shared<QJSensorCalibrationController>(universe));
    return *controller;
}

QJSensorCalibrationController::QJSensorCalibrationController(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJSensorCalibrationController(universe, Environment()) {}

QJSensorCalibrationController::QJSensorCalibrationController(
    const std::shared_ptr<QJIntersiloUniverse>& universe, Environment environment)
    : Type::Notifier(Type::kServiceName, universe), fEnv(std::move(environment)),
      fMetrics(std::make_unique<QJScalarMetricsDomain>("com.veltrix.Kinetra.GyroCalibration")),
      fAlive(std::make_shared<bool>(true)) {
    universe->silo()->assertInside();
    // Only the daemon platform fills in missing collaborators. Elsewhere a null cache, gyro,
    // coprocessor or heater factory stays null, which is why the code below tests each before use.
    if (fEnv.useDaemonPlatform) {
        fCapabilities = QJPlatformInfo::motionCaps().word;
        if (!fEnv.cache)
            fEnv.cache = QJDaemonCache::instance();
        if (!fEnv.gyro)
            fEnv.gyro = QJGyro::instance();
        if (!fEnv.coprocessor)
            fEnv.coprocessor = QJMotionCoprocessorInterface::instance();
        if (!fEnv.makeHeater)
            fEnv.makeHeater = [] { return std::make_unique<TemperatureHeater>(); };
    } else {
        fCapabilities = fEnv.capabilities;
    }
    if (!fEnv.makeDetector) {
        fEnv.makeDetector = [universe](int trigger, double duration, std::function<void()> handler) {
            return QJSensorCalibrationStaticDetector::create(trigger, universe, std::move(handler), duration);
        };
    }

    // Capability 11 rules out the heater. With capability 12 the rise is 0, so the first gyro
    // temperature already equals the baseline plus the rise and ends the heating phase at once.
    fUseHeater = !capability(11);
    fRunTime = defaultRunTime();
    fTemperatureRise = capability(12) ? 0.0f : 5.0f;

    // The weak token tells a handler that runs after the destructor that the controller is gone,
    // so it must be checked before any member is touched. It does not protect against a destructor
    // running at the same moment on another thread.
    std::weak_ptr<bool> alive = fAlive;
    fTimer = universe->silo()->newTimer();
    fTimer->setHandler([this, alive] {
        if (alive.lock())
            onTimer();
    });
    // fRunTime has to be set before this line. The assertion gets the sum as it stands here, so
    // the 50 seconds chosen later for a cloaked charger do not alter it.
    fPowerAssertion =
        std::make_unique<QJPowerAssertion>("QJSensorCalibrationController", this, fRunTime + 60);

    readSettings();
    fLastCalibration = readTime(kLastCalibrationKey);
    fLastUnpluggedCalibration = readTime(kLastUnpluggedCalibrationKey);

    publishLastCalibration();
    QJ_SENSORS_DEFAULT("fStaticWait,%{public}f,fMinimumInterval,%{public}f,fDoubleCalInterval,%{public}f,"
                       "fOutOfBoxTimeout,%{public}f,fMinBatteryLevel,%{public}f,fRetryCalInterval,%{public}f,"
                       "fUrgentStaticWait,%{public}f,fUrgentMinBatteryLevel,%{public}f,"
                       "fUrgentAttemptMinimumInterval,%{public}f,fUrgentCalScheduled,%{public}d,"
                       "fLastCalibration,%{public}g,fLongestDurationWithoutCal,%{public}.0f",
                       fStaticWait, fMinimumInterval, fDoubleCalInterval, fOutOfBoxTimeout, fMinBatteryLevel,
                       fRetryCalInterval, fUrgentStaticWait, fUrgentMinBatteryLevel,
                       fUrgentAttemptMinimumInterval, int(fUrgentCalScheduled), fLastCalibration,
                       fLongestDurationWithoutCal);

    // Subscribed only after settings and stored times are loaded, since each notice ends in
    // tryStartCalibration, which computes with them.
    if (fEnv.subscribeToDaemonStatus) {
        fStatusClient = QJDaemonStatus_Type::Client::create(
            [](int, const QJDaemonStatus_Type::Notification& n,
               const QJDaemonStatus_Type::NotificationData& data, void* context) {
                static_cast<QJSensorCalibrationController*>(context)->onStatusNotification(0, n, data);
            },
            this, universe);
        fStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationDisplay);
        fStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationThermal);
        fStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationBattery);
    }

    if (fEnv.coprocessor) {
        auto dispatcher = std::make_unique<SiloDispatcher<uint8_t>>(
            universe->silo(),
            [](const uint8_t* flag, void* context) {
                static_cast<QJSensorCalibrationController*>(context)->onUrgentMiniCal(*flag);
            },
            this);
        fCoprocessorDispatcher = std::move(dispatcher);
        // The dispatcher is handed over as a raw pointer, so it must be removed from the
        // coprocessor before it is destroyed; the destructor does that.
        QJMotionCore::runAsync([coprocessor = fEnv.coprocessor, dispatcher = fCoprocessorDispatcher.get()] {
            coprocessor->addDispatcher(QJMotionCoprocessorInterface::kUrgentMiniCal, dispatcher,
                                       PVTimeInterval(-1));
        });
    }

    if (capability(17))
        registerForCloaking();
}

// The order matters: the cloaking interest goes first so that no new message comes in, and the
// abort comes while timer, dispatchers and clients still exist, because teardown uses them all.
// shutdown is last, after the final notifications.
QJSensorCalibrationController::~QJSensorCalibrationController() {
    fCloakingInterest.reset();
    // With Shutdown, abort does not go on to tryStartCalibration, which could set up a new
    // detector or wake timer in an object about to vanish.
    abort(Type::Shutdown);
    fAlive.reset();
    if (fTimer)
        fTimer->invalidate();
    if (fCoprocessorDispatcher && fEnv.coprocessor) {
        auto* dispatcher = fCoprocessorDispatcher.get();
        auto* coprocessor = fEnv.coprocessor;
        // Waits for the removal, so the coprocessor no longer holds the pointer when the member is
        // destroyed.
        QJMotionCore::runSync([coprocessor, dispatcher] {
            coprocessor->removeDispatcher(QJMotionCoprocessorInterface::kUrgentMiniCal, dispatcher);
        });
    }
    fMovingAlarm.reset();
    fStaticAlarm.reset();
    fTempController.reset();
    fStatusClient.reset();
    shutdown();
}

void QJSensorCalibrationController::readSettings() {
    std::shared_ptr<const QJMotionSettings> owned;
    // Settings given in the environment win over the daemon's. The shared pointer above keeps the
    // daemon's alive while the raw one is read; with neither, the defaults stay.
    const QJMotionSettings* settings = fEnv.settings;
    if (!settings && fEnv.useDaemonPlatform) {
        owned = QJMotionCore::getSettings();
        settings = owned.get();
    }
    if (!settings)
        return;
    const struct {
        const char* key;
        double* member;
    } table[] = {
        {"GyroCalibrationStaticWait", &fStaticWait},
        {"GyroCalibrationMinimumInterval", &fMinimumInterval},
        {"GyroCalibrationDoubleCalInterval", &fDoubleCalInterval},
        {"GyroCalibrationOutOfBoxTimeout", &fOutOfBoxTimeout},
        {"GyroCalibrationMinBatteryLevel", &fMinBatteryLevel},
        {"GyroCalibrationRetryCalInterval", &fRetryCalInterval},
        {"GyroCalibrationUrgentStaticWait", &fUrgentStaticWait},
        {"GyroCalibrationUrgentMinBatteryLevel", &fUrgentMinBatteryLevel},
        {"GyroCalibrationUrgentAttemptMinimumInterval", &fUrgentAttemptMinimumInterval},
        {"LongestDurationWithoutCal", &fLongestDurationWithoutCal},
    };
    // Each member still holds its default here, so a missing or refused entry simply leaves it.
    // Zero is refused for the two waits only: a minimum interval of 0 is accepted and makes the
    // interval ready at any time.
    for (const auto& entry : table) {
        const double fallback = *entry.member;
        double value = fallback;
        if (!settings->getDouble(entry.key, value))
            continue;
        // A wait for stillness of zero or less would ask for no stillness at all (or leave a static alarm
        // of no duration, which the evaluation cannot hold): keep the default.
        const bool isWait = entry.member == &fStaticWait || entry.member == &fUrgentStaticWait;
        // A NaN interval would make timeToIntervalReady NaN, which is neither ready nor greater
        // than zero, and so would fail the assertion ahead of the long wait.
        if (!std::isfinite(value)) {
            QJ_SENSORS_ERROR("%{public}s,%{public}f is not a number of seconds; using the default %{public}f",
                             entry.key, value, fallback);
            continue;
        }
        if (isWait && !(value > 0)) {
            QJ_SENSORS_ERROR("%{public}s,%{public}f is not a positive wait; using the default %{public}f",
                             entry.key, value, fallback);
            continue;
        }
        *entry.member = value;
    }
}

double QJSensorCalibrationController::readTime(const char* key) {
    double value = kNever;
    // A missing time is written back as kNever, so the key exists from then on.
    if (!fEnv.cache || !fEnv.cache->get(key, value)) {
        storeTime(key, kNever);
        return kNever;
    }
    // A time ahead of now (the clock stepped back, a damaged cache) would postpone calibration by as much.
    const double now = PVAbsoluteTimeGetCurrent();
    if (std::isnan(value) || value > now) {
        QJ_SENSORS_ERROR("%{public}s,%{public}f lies after now,%{public}f; taking now", key, value, now);
        // With now at 1000, a stored 5000 and a minimum interval of 600, tryStartCalibration would
        // find 600 - (1000 - 5000) = 4600 seconds left; counted from now it is 600. NaN needs its
        // own test because it compares false with everything.
        value = now;
        storeTime(key, value);
    }
    return value;
}

void QJSensorCalibrationController::storeTime(const char* key, double value) {
    if (fEnv.cache)
        fEnv.cache->set(key, value);
}

// start and teardown call this with the lock already held, so the mutex has to be recursive. The
// observer hears each notification before the kept ones are cleared.
void QJSensorCalibrationController::notify(Type::Notification n, Type::NotificationData data) {
    MutexLock lock(mutex());
    if (fEnv.observer)
        fEnv.observer(n, data);
    // A late registrant hears the kept phases replayed by number, not in their order: a run's phase drops
    // those kept from older runs, so it hears only the latest run's (a begin followed by an older run's
    // abort would close the run it joined and lose its end).
    switch (n) {
    case Type::StartCalibration:
        for (auto older : {Type::Teardown, Type::BeginRun, Type::AbortRun, Type::EndRun})
            clearLastNotificationData(older);
        break;
    case Type::BeginRun:
        clearLastNotificationData(Type::AbortRun);
        clearLastNotificationData(Type::EndRun);
        break;
    case Type::AbortRun:
    case Type::EndRun:
        // A run ends in one way only, so the opposite outcome is dropped and a late registrant
        // never hears both.
        clearLastNotificationData(n == Type::AbortRun ? Type::EndRun : Type::AbortRun);
        break;
    default:
        break;
    }
    notifyClientsWithData(n, data, true);
}

// What the flag says depends on the notification: BeginRun carries whether the run is urgent,
// while StartCalibration, EndRun, AbortRun and Teardown carry whether the user asked for it.
void QJSensorCalibrationController::notifyFlag(Type::Notification n, bool flag) {
    Type::NotificationData data{};
    data.flag = flag;
    notify(n, data);
}

void QJSensorCalibrationController::addMetric(const char* key, int64_t value) {
    fMetrics->addValueForScalarKey(key, value);
}

// The time sent is the one the schedule counts from. After an aborted run or when a double
// calibration is due, teardown has shifted it, so it need not be the moment a calibration ended.
void QJSensorCalibrationController::publishLastCalibration() {
    Type::NotificationData data{};
    data.time = fLastCalibration;
    notify(Type::LastMiniCalibration, data);
}

std::string QJSensorCalibrationController::notificationName(Type::Notification n) {
    return std::to_string(int(n));
}

// Every registration, for whichever notification, publishes the last calibration time again.
bool QJSensorCalibrationController::registerForNotificationInternal(Type::Notification) {
    publishLastCalibration();
    return true;
}

bool QJSensorCalibrationController::unregisterForNotificationInternal(Type::Notification) {
    return true;
}

bool QJSensorCalibrationController::powerAssertionHeld() const {
    return fPowerAssertion && fPowerAssertion->isHeld();
}

void QJSensorCalibrationController::onStatusNotification(int, const QJDaemonStatus_Type::Notification& n,
                                                         const QJDaemonStatus_Type::NotificationData& data) {
    switch (n) {
    case QJDaemonStatus_Type::kNotificationThermal:
        // Three ranges: below 6 a run may start, from 6 to below 10 none starts but a running one
        // goes on, and from 10 the run is aborted.
        fThermalReady = data.value < 6;
        if (data.value >= 10)
            abort(Type::Thermal);
        break;
    case QJDaemonStatus_Type::kNotificationDisplay:
        // A raised display flag only keeps a new run from starting; it does not abort one under
        // way.
        fDisplayReady = !data.flag;
        break;
    case QJDaemonStatus_Type::kNotificationBattery: {
        const QJDaemonStatus_Type::Battery& battery = data.battery;
        fChargerFamily = uint32_t(battery.chargerFamily);
        // An urgent calibration asks for battery level alone, so it may run unplugged and losing
        // the charger does not abort it. A regular one needs both level and charger. Both limits
        // are exclusive: a level equal to the minimum is not enough.
        if (fUrgentCalScheduled) {
            fBatteryReady = battery.level > fUrgentMinBatteryLevel;
        } else {
            fBatteryReady = battery.level > fMinBatteryLevel && battery.connected;
            // fBatteryReady is already false here, which keeps the retry inside abort from
            // starting again at once. fChargerConnected is updated only afterwards, so teardown
            // counts the run time under the charger state in which the run took place.
            if (!battery.connected)
                abort(Type::BatteryDisconnected);
        }
        fBatteryLevel = float(battery.level);
        fChargerConnected = battery.connected;
        break;
    }
    default:
        QJ_SENSORS_ERROR("Warning: Unexpected notification %{public}d", int(n));
        break;
    }
    tryStartCalibration();
}

// Replays a battery state so that fBatteryReady is judged afresh by the rule now in force. The
// known charger family is passed along because the handler overwrites fChargerFamily with whatever
// the notice holds.
void QJSensorCalibrationController::forceBatteryUpdate(double level, bool connected) {
    QJ_SENSORS_DEFAULT("level,%{public}f,connected,%{public}d", level, int(connected));
    QJDaemonStatus_Type::NotificationData data;
    data.battery.level = level;
    data.battery.connected = connected;
    data.battery.chargerFamily = int32_t(fChargerFamily);
    onStatusNotification(0, QJDaemonStatus_Type::kNotificationBattery, data);
}

void QJSensorCalibrationController::setUrgentCalFlag(bool flag) {
    MutexLock lock(mutex());
    // Must be set before the replay below, which picks the urgent or the regular battery rule by
    // it. Clearing the flag while unplugged therefore aborts a run, unless the user started it.
    fUrgentCalScheduled = flag;
    QJ_SENSORS_DEFAULT("UrgentFlag,%{public}d", int(flag));
    addMetric("UrgentCal.Request", 1);
    forceBatteryUpdate(fBatteryLevel, fChargerConnected);
    tryStartCalibration();
}

void QJSensorCalibrationController::onUrgentMiniCal(uint8_t flag) {
    setUrgentCalFlag(flag != 0);
}

// The one place that decides what happens next while Idle, and it may be called at any time: it
// starts a run, makes sure one fitting wait is pending, or returns and relies on a later notice to
// call it again.
void QJSensorCalibrationController::tryStartCalibration() {
    if (fState != Idle) {
        QJ_SENSORS_DEFAULT("Calibration is already running");
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    double timeToIntervalReady;
    bool ready;
    if (fUrgentCalScheduled && fChargerConnected) {
        // On the charger an urgent run ignores the interval. The huge value only reaches the log,
        // since the long wait is not reached when the interval is ready.
        timeToIntervalReady = DBL_MAX;
        ready = true;
    } else {
        // With a minimum interval of 1000 and a last calibration 400 seconds ago, 600 remain;
        // exactly 0 counts as ready. Urgent attempts on battery are spaced by the last start
        // without charger instead, whatever became of it.
        timeToIntervalReady = fUrgentCalScheduled
                                  ? fUrgentAttemptMinimumInterval - (now - fLastUnpluggedCalibration)
                                  : fMinimumInterval - (now - fLastCalibration);
        ready = timeToIntervalReady <= 0;
    }
    fMinimumIntervalReady = ready;
    QJ_SENSORS_DEFAULT(
        "BatteryReady,%{public}d,ThermalReady,%{public}d,DisplayReady,%{public}d,StaticReady,%{public}d,"
        "MinimumIntervalReady,%{public}d,UrgentMiniCalScheduled,%{public}d,timeToIntervalReady,"
        "%{public}f,sinceLastCal,%{public}s,sinceLastUnpluggedCal,%{public}s,ChargerFamily,%{public}x,"
        "ChargerCloaked,%{public}u",
        int(fBatteryReady), int(fThermalReady), int(fDisplayReady), int(fStaticReady),
        int(fMinimumIntervalReady), int(fUrgentCalScheduled),
        timeToIntervalReady > 0 ? timeToIntervalReady : 0.0, sinceText(now, fLastCalibration).c_str(),
        sinceText(now, fLastUnpluggedCalibration).c_str(), unsigned(fChargerFamily),
        unsigned(fChargerCloaked));

    // With this charger family nothing starts, and no wait is set up, until the charger is
    // cloaked. The shorter run for a long overdue calibration stays in force for later runs until
    // onCloakingStatusChanged restores the default.
    if (capability(17) && fChargerFamily == kCloakingChargerFamily) {
        if (!fChargerCloaked) {
            QJ_SENSORS_DEFAULT("Avoiding calibration during non-cloaked charging");
            return;
        }
        if (now - fLastCalibration >= fLongestDurationWithoutCal) {
            fRunTime = 50;
            QJ_SENSORS_DEFAULT("Cloaked; calibration runtime = %.0f sec", fRunTime);
        }
    }

    // No timer is needed here: whichever of the three is missing changes through a status notice,
    // and each of those calls this method again.
    if (!(fBatteryReady && fThermalReady && fDisplayReady))
        return;
    if (fMinimumIntervalReady && fStaticReady) {
        start(false);
        return;
    }
    if (fMinimumIntervalReady) {
        const double wait = fUrgentCalScheduled ? fUrgentStaticWait : fStaticWait;
        if (fStaticAlarm) {
            PV_ASSERT_MSG(fStaticAlarmDuration != 0., "fStaticAlarmDuration != 0.");
            // Exact comparison is right because the duration was copied from one of the two
            // settings. It differs when the urgent flag has changed since, and the wait then
            // starts over with the new length.
            if (wait == fStaticAlarmDuration) {
                QJ_SENSORS_DEFAULT("Still waiting for static timer of %{public}f", wait);
                return;
            }
            destroyStaticAlarm();
            QJ_SENSORS_DEFAULT("Resetting static timer. Wait duration changed %{public}f -> %{public}f",
                               fStaticAlarmDuration, wait);
        }
        QJ_SENSORS_DEFAULT("Starting static timer for %{public}f", wait);
        std::weak_ptr<bool> alive = fAlive;
        // Static and moving detectors draw their numbers from one counter, so no two share one.
        // The alarm and its id are set after makeDetector returns; a handler called from within it
        // would be ignored.
        const uint64_t id = ++fDetectorCount;
        fStaticAlarm =
            fEnv.makeDetector(QJSensorCalibrationStaticDetector::kTriggerTypeStatic, wait, [this, alive, id] {
                if (alive.lock() && isCurrentDetector(fStaticAlarm, fStaticAlarmId, id))
                    onStaticTimerFired();
            });
        fStaticAlarmId = id;
        fStaticAlarmDuration = wait;
        return;
    }
    if (fLongWaitTimer) {
        QJ_SENSORS_DEFAULT("Still waiting for long wait timer");
        return;
    }
    // An interval that is not ready has time left. The extra second below makes up for the
    // truncation: 600.4 becomes 601 rather than 600, so the timer does not fire just before the
    // interval ends and need a second wait.
    PV_ASSERT_MSG(timeToIntervalReady > 0, "timeToIntervalReady > 0");
    // A huge interval setting must not overflow the conversion: a century is as good as never.
    const uint64_t seconds = uint64_t(std::min(timeToIntervalReady + 1, 3.2e9));
    QJ_SENSORS_DEFAULT("Starting long wait timer for %{public}llu seconds",
                       static_cast<unsigned long long>(seconds));
    // The interval is counted on the calendar, so the wait is on the boot clock, which goes on while the
    // device sleeps (a silo timer would wait that long again awake); it does not wake the device for it.
    std::weak_ptr<bool> alive = fAlive;
    const uint64_t id = ++fLongWaitCount;
    auto silo = universe()->silo();
    fLongWaitTimer = PVWakeTimer::create(double(seconds), "QJSensorCalibrationController.LongWait",
                                         [this, alive, silo, id](const std::shared_ptr<PVWakeTimer>&) {
                                             // The timer calls back outside the silo, so the work
                                             // moves there first. The silo is captured by itself
                                             // because asking the controller for it would touch an
                                             // object that may be gone. By the time the block runs
                                             // the timer may be cancelled or replaced, hence the
                                             // id.
                                             silo->async([this, alive, id] {
                                                 if (alive.lock() && fLongWaitTimer && fLongWaitId == id)
                                                     onLongWaitTimerFired();
                                             });
                                         });
    fLongWaitId = id;
    fLongWaitTimer->setAllowsSystemWake(false);
    fLongWaitTimer->schedule();
}

// A detector's handler may already be queued on the silo when the controller destroys or replaces that
// detector (it fired while an abort, a reset of the wait or the run's end was being handled). Such a late
// call speaks of stillness or movement the controller no longer waits for: it would mark the device still
// without the wait it now needs, or abort a run that began after the movement.
bool QJSensorCalibrationController::isCurrentDetector(
    const std::unique_ptr<QJSensorCalibrationStaticDetector>& detector, uint64_t currentId,
    uint64_t id) const {
    // Both tests are needed: the stored id keeps its value after the detector is destroyed, so the
    // id alone would still match.
    if (detector && currentId == id)
        return true;
    QJ_SENSORS_DEBUG("Ignoring detector %llu, replaced or destroyed before its handler ran",
                     static_cast<unsigned long long>(id));
    return false;
}

void QJSensorCalibrationController::destroyStaticAlarm() {
    // The duration and id stay as they were; tryStartCalibration logs the old duration after this
    // call.
    fStaticAlarm.reset();
}

void QJSensorCalibrationController::cancelLongWaitTimer() {
    if (fLongWaitTimer) {
        fLongWaitTimer->invalidate();
        fLongWaitTimer.reset();
    }
}

void QJSensorCalibrationController::resumeTimer() {
    fTimerRunning = true;
    fTimer->setNextFireAfterDelay(kTimerPeriod, kTimerPeriod);
}

void QJSensorCalibrationController::suspendTimer() {
    fTimerRunning = false;
    fTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
}

void QJSensorCalibrationController::onStaticTimerFired() {
    // Stillness is noted and the alarm destroyed before the new attempt, because start asserts
    // that the two never hold together.
    fStaticReady = true;
    destroyStaticAlarm();
    QJ_SENSORS_DEFAULT("Static timer fired");
    tryStartCalibration();
}

void QJSensorCalibrationController::onLongWaitTimerFired() {
    QJ_SENSORS_DEFAULT("Long wait timer trigger.");
    // Clears the fired timer first; otherwise tryStartCalibration would take it for one still
    // pending and set up no further wait.
    cancelLongWaitTimer();
    tryStartCalibration();
}

// The moving detector exists only during a run, so movement here means the run is spoiled.
// Stillness has to be shown anew before the next one.
void QJSensorCalibrationController::onMovement() {
    fMovingAlarm.reset();
    fStaticReady = false;
    abort(Type::Movement);
}

// Checks only that no run is under way and returns false if one is. Battery, temperature, display,
// interval and stillness are judged in tryStartCalibration, so a direct call passes over them.
bool QJSensorCalibrationController::start(bool userInitiated) {
    MutexLock lock(mutex());
    QJ_SENSORS_DEFAULT("fState,%{public}d", int(fState));
    if (fState != Idle)
        return false;
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(
            PVDictionary::create({{"Status", PVString::create("start")},
                                  {"UrgentFlag", PVBoolean::create(fUrgentCalScheduled)}}),
            "MotionSensorCalibration");
    fUserInitiatedCalibration = userInitiated;
    notifyFlag(Type::StartCalibration, userInitiated);

    const bool heat = fUseHeater && fEnv.makeHeater;
    if (heat) {
        PV_ASSERT(!fGyroDispatcher);
        fGyroDispatcher = std::make_unique<SiloDispatcher<QJGyro::Temperature>>(
            universe()->silo(),
            [](const QJGyro::Temperature* sample, void* context) {
                static_cast<QJSensorCalibrationController*>(context)->onGyroTemperature(sample->temperature);
            },
            this);
        if (fEnv.gyro)
            QJMotionCore::runAsync([gyro = fEnv.gyro, dispatcher = fGyroDispatcher.get()] {
                gyro->addDispatcher(1, dispatcher, PVTimeInterval(1.0));
            });
    }
    PV_ASSERT(!fPowerAssertion->isHeld());
    fPowerAssertion->takePowerAssertion("start");
    resumeTimer();

    PV_ASSERT(!(fStaticReady && fStaticAlarm));
    // A start by the user may find a wait for stillness or for the interval still pending. Both
    // are dropped, as teardown asserts that no static alarm is left and plans the next wait from
    // new times.
    destroyStaticAlarm();
    cancelLongWaitTimer();
    std::weak_ptr<bool> alive = fAlive;
    const uint64_t id = ++fDetectorCount;
    fMovingAlarm =
        fEnv.makeDetector(QJSensorCalibrationStaticDetector::kTriggerTypeMoving, 0, [this, alive, id] {
            if (alive.lock() && isCurrentDetector(fMovingAlarm, fMovingAlarmId, id))
                onMovement();
        });
    fMovingAlarmId = id;

    fState = Heating;
    // Run time is measured on the mach clock, so setting the calendar does not stretch or cut a
    // run, whereas the intervals between runs use calendar time.
    fStartTime = QJCommonGetMachAbsoluteTimeSeconds();
    // FLT_MAX marks that no temperature has come yet; the first one of this run becomes the
    // baseline.
    fBaselineTemperature = FLT_MAX;
    if (!fChargerConnected) {
        PV_ASSERT_MSG(fUrgentCalScheduled || fUserInitiatedCalibration,
                      "fUrgentCalScheduled || fUserInitiatedCalibration");
        // Noted at the start rather than the end, so an attempt on battery that is aborted also
        // counts towards the spacing of urgent attempts.
        fLastUnpluggedCalibration = PVAbsoluteTimeGetCurrent();
        storeTime(kLastUnpluggedCalibrationKey, fLastUnpluggedCalibration);
    }
    addMetric(fUrgentCalScheduled ? "UrgentCal.Start" : "RegularCal.Start", 1);

    // With a heater the state stays Heating and BeginRun follows from onGyroTemperature once the
    // sensor is warm enough. Without one no temperatures are subscribed to, so the run has to
    // begin here.
    if (heat) {
        fTempController = fEnv.makeHeater();
    } else {
        notifyFlag(Type::BeginRun, fUrgentCalScheduled);
        fState = Running;
    }
    PVNotify::post(kStartNotice);
    return true;
}

void QJSensorCalibrationController::onGyroTemperature(float temperature) {
    MutexLock lock(mutex());
    QJ_SENSORS_DEBUG("state,%{public}d,temperature,%{public}f", int(fState), double(temperature));
    if (fState == Idle) {
        QJ_SENSORS_ERROR("Warning: Bad state,%{public}d", int(fState));
        return;
    }
    if (fBaselineTemperature == FLT_MAX)
        fBaselineTemperature = temperature;
    // With a rise of 5 and a first temperature of 30, the run begins at 35. fStartTime is not
    // moved, so heating takes its share of fRunTime.
    if (fState == Heating && temperature >= fBaselineTemperature + fTemperatureRise) {
        notifyFlag(Type::BeginRun, fUrgentCalScheduled);
        fState = Running;
    }
}

void QJSensorCalibrationController::onTimer() {
    if (fState == Idle)
        return; // a tick already queued when the run ended
    const double elapsed = QJCommonGetMachAbsoluteTimeSeconds() - fStartTime;
    QJ_SENSORS_DEFAULT("state,%{public}d,elapsed,%{public}f", int(fState), elapsed);
    if (fTempController) {
        PV_ASSERT(fState == Heating || fState == Running);
        // The duty cycle rises by 0.1 each eighth of the runtime; a tick a hair after the end stays at 0.8.
        const double eighths = std::min(std::ceil(8 * elapsed / fRunTime), 8.0);
        // With a run time of 80 and 25 seconds elapsed, 8 * 25 / 80 = 2.5 rounds up to 3 and the
        // load is 3 * 0.8 / 8 = 0.3.
        fTempController->setLoad(float(eighths * 0.800000011920929 * 0.125));
    }
    if (elapsed >= fRunTime) {
        // teardown must come first, since tryStartCalibration does nothing unless the state is
        // Idle. The second call then sets up the wait for the next run.
        teardown(true);
        tryStartCalibration();
    }
}

// Ends a run for good or ill. The clients are told while state and flags still describe the run;
// those are reset only at the end, with Idle last.
void QJSensorCalibrationController::teardown(bool successful) {
    MutexLock lock(mutex());
    QJ_SENSORS_DEFAULT("Stopped sensor calibration, fState, %{public}d, successful, %{public}d", int(fState),
                       int(successful));
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(PVDictionary::create({{"Status", PVString::create("stop")},
                                                          {"FinishFlag", PVBoolean::create(successful)}}),
                                    "MotionSensorCalibration");
    if (fState != Idle) {
        suspendTimer();
        // A run that was still heating never announced BeginRun, so it gets neither EndRun nor
        // AbortRun, only Teardown.
        if (fState == Running) {
            notifyFlag(successful ? Type::EndRun : Type::AbortRun, fUserInitiatedCalibration);
            const auto seconds = int64_t(QJCommonGetMachAbsoluteTimeSeconds() - fStartTime);
            addMetric(fChargerConnected ? "VirusRunTime.PluggedIn" : "VirusRunTime.OnBattery", seconds);
        }
        const double now = PVAbsoluteTimeGetCurrent();
        if (successful) {
            if (now - fLastCalibration >= fOutOfBoxTimeout) {
                // The last time is moved back so that the usual interval ends early: with now
                // 5000, a minimum interval of 1000 and a double interval of 100 it becomes 4100,
                // and the next run is due at 5100.
                fLastCalibration = now - fMinimumInterval + fDoubleCalInterval;
                QJ_SENSORS_DEFAULT("Scheduling double calibration,fLastCalibration,%{public}f,"
                                   "expectedNextCalibration,%{public}f",
                                   fLastCalibration, fLastCalibration + fMinimumInterval);
            } else {
                fLastCalibration = now;
            }
            addMetric(fUrgentCalScheduled ? "UrgentCal.Finish" : "RegularCal.Finish", 1);
            if (fUrgentCalScheduled) {
                // Readiness was judged by the urgent rule; the next run is a regular one, which needs the
                // charger. Left as it was, a run due before the next battery notice would start on battery.
                fBatteryReady = fBatteryLevel > fMinBatteryLevel && fChargerConnected;
            }
            // Cleared on success only. An aborted urgent run keeps its request, and on the charger
            // it is retried as soon as the device has been still again.
            fUrgentCalScheduled = false;
        } else {
            // The same shift with the retry interval: with now 5000, a minimum interval of 1000
            // and a retry interval of 200 it becomes 4200, so the retry is due at 5200.
            fLastCalibration = now - fMinimumInterval + fRetryCalInterval;
            QJ_SENSORS_DEFAULT(
                "Scheduling retry calibration after previous aborted run,fLastCalibration,%{public}f,"
                "expectedNextCalibration,%{public}f",
                fLastCalibration, fLastCalibration + fMinimumInterval);
            PVNotify::post(kAbortNotice);
        }
        publishLastCalibration();
        // Storing the shifted time keeps the early second run or the retry due at the same moment
        // after a restart.
        storeTime(kLastCalibrationKey, fLastCalibration);
    }
    fTempController.reset();
    if (fGyroDispatcher) {
        if (fEnv.gyro) {
            auto* dispatcher = fGyroDispatcher.get();
            auto* gyro = fEnv.gyro;
            // Waits until the gyro has let go of the raw pointer, so that the dispatcher can be
            // destroyed next. The mutex is held meanwhile, so nothing on the motion side may block
            // on it.
            QJMotionCore::runSync([gyro, dispatcher] { gyro->removeDispatcher(1, dispatcher); });
        }
        fGyroDispatcher.reset();
    }
    notifyFlag(Type::Teardown, fUserInitiatedCalibration);
    if (fPowerAssertion->isHeld())
        fPowerAssertion->releasePowerAssertion();
    fMovingAlarm.reset();
    fStaticReady = false;
    // Holds because start drops the static alarm and tryStartCalibration makes none while a run is
    // under way.
    PV_ASSERT_MSG(!fStaticAlarm, "!fStaticAlarm");
    fMinimumIntervalReady = false;
    fUserInitiatedCalibration = false;
    fState = Idle;
}

// Also called while Idle, where it drops pending waits and the stillness seen so far. Except on
// shutdown it then tries again, which normally ends in a new wait rather than a run, as stillness
// must first be shown again.
void QJSensorCalibrationController::abort(Type::AbortReason reason) {
    QJ_SENSORS_DEFAULT("QJSensorCalibrationController aborted,reason,%{public}d,%{public}s", int(reason),
                       abortReasonName(reason));
    // A run the user asked for may go on without charger; the other reasons still end it.
    if (reason == Type::BatteryDisconnected && fUserInitiatedCalibration) {
        QJ_SENSORS_DEFAULT("Ignoring abort for user initiated calibration");
        return;
    }
    destroyStaticAlarm();
    fStaticReady = false;
    cancelLongWaitTimer();
    if (fState != Idle) {
        teardown(false);
    } else {
        // Heater, gyro subscription and moving detector belong to a run; finding one while Idle
        // would mean that teardown had missed it.
        PV_ASSERT(!fGyroDispatcher && !fTempController && !fMovingAlarm);
    }
    addMetric(fUrgentCalScheduled ? "UrgentCal.Abort" : "RegularCal.Abort", 1);
    if (reason != Type::Shutdown)
        tryStartCalibration();
}

void QJSensorCalibrationController::registerForCloaking() {
    auto entry = PVRegistry::firstMatching(kCloakingChargerClass);
    if (!entry) {
        QJ_SENSORS_ERROR("Failed to find the VeltrixC26Charger service");
        return;
    }
    std::weak_ptr<bool> alive = fAlive;
    auto silo = universe()->silo();
    // The message arrives on the motion run loop and is passed to the silo, where the token is
    // checked before the controller is used.
    fCloakingInterest =
        PVRegistry::addGeneralInterest(entry, QJMotionCore::getRunLoop(), kPVRunLoopDefaultMode,
                                       [this, alive, silo](uint32_t messageType, void*) {
                                           silo->async([this, alive, messageType] {
                                               if (alive.lock())
                                                   onCloakingStatusChangedBounce(messageType);
                                           });
                                       });
    if (!fCloakingInterest)
        QJ_SENSORS_ERROR("Failed to register for cloaking. Error %d", -1);
    else
        QJ_SENSORS_DEFAULT("Registered for cloaking notification");
}

void QJSensorCalibrationController::onCloakingStatusChangedBounce(uint32_t messageType) {
    if (messageType != kCloakingMessage)
        return;
    // The message only says that something changed; the status itself is read from the registry.
    // If it cannot be read as a boolean, the known status stays.
    auto entry = PVRegistry::firstMatching(kCloakingChargerClass);
    auto cloaked = entry ? PVCast<PVBoolean>(PVRegistry::searchProperty(entry, "Cloaked", false)) : nullptr;
    if (!cloaked) {
        QJ_SENSORS_ERROR("Failed to get cloaking status");
        return;
    }
    // The status matters only for this charger family, so with another one attached
    // fChargerCloaked keeps its value.
    if (fChargerFamily != kCloakingChargerFamily)
        return;
    QJ_SENSORS_DEFAULT("Charger cloaking status %{public}d", int(cloaked->value()));
    onCloakingStatusChanged(cloaked->value());
}

void QJSensorCalibrationController::onCloakingStatusChanged(bool cloaked) {
    // Set before the abort, whose new attempt then sees the uncloaked charger and holds back.
    // Becoming cloaked only records the status; a later notice or timer makes the attempt.
    fChargerCloaked = cloaked;
    if (fChargerFamily == kCloakingChargerFamily && !cloaked) {
        // Ends the shortened run time along with the cloaking that allowed it. The abort applies
        // to runs started by the user as well.
        fRunTime = defaultRunTime();
        abort(Type::Uncloaked);
    }
}
