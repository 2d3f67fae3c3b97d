#include "Daemon/Motion/Utilities/QJMotionLogger.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/StyloDebug/QJStyloDebug.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Motion/Utilities/QJMotionLoggerClients.h"
#include "Daemon/Motion/Utilities/QJMotionLoggerLog.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Platform/MotionFramework/JXWorkout.h"
#include "Platform/MotionFramework/QJDeviceMotionProperties.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMsl.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslCalorimetryWorkout.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJAccessoryMonitor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace {

std::atomic<QJMotionLogger*> gLogger{nullptr};

int16_t s16(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
float f32(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

// The stylus-debug stream: one spectator of notifications 0, 1 and 2.
struct QJMotionLogger::StyloDispatcher {
    static void onStyloDebug(const QJStyloDebug::Data* data, void* context) {
        const bool logItems = static_cast<QJMotionLogger*>(context)->fSettings.logStyloDebug;
        const uint8_t* p = data->payload;
        switch (data->type) {
        case 0: {
            QJ_COMMON_LOG(
                QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
                "onStyloDebug::Wake,MachAbs,%{public}f,sensor,%{public}u,host,%{public}u,%{public}d,"
                "%{public}d,%{public}d",
                data->timestamp, unsigned(p[0]), unsigned(p[1]), int(s16(p + 2)), int(s16(p + 4)),
                int(s16(p + 6)));
            if (!logItems)
                return;
            JXMsl::Logger::logNewItem(PVAbsoluteTimeGetCurrent(), [&](JXMsl::Item& item) {
                JXMsl::AccessoryWake* wake = item.mutableAccessoryWake();
                wake->timestamp = data->timestamp, wake->has.timestamp = 1;
                wake->sensorState = p[0], wake->has.sensorState = 1;
                wake->hostState = p[1], wake->has.hostState = 1;
                wake->location = 0, wake->has.location = 1;
                wake->s7q8 = {s16(p + 2), s16(p + 4), s16(p + 6)};
            });
            return;
        }
        case 1:
        case 2:
            if (!logItems)
                return;
            JXMsl::Logger::logNewItem(PVAbsoluteTimeGetCurrent(), [&](JXMsl::Item& item) {
                JXMsl::AccessoryAccel* accessory = item.mutableAccessoryAccel();
                accessory->location = 0, accessory->has.location = 1;
                JXMsl::Accel* accel = accessory->mutableAccel();
                accel->timestamp = data->timestamp, accel->has.timestamp = 1;
                accel->x = f32(p), accel->has.x = 1;
                accel->y = f32(p + 4), accel->has.y = 1;
                accel->z = f32(p + 8), accel->has.z = 1;
            });
            return;
        default:
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeFault, 0, "Unexpected StyloDebug data type %{public}u",
                        unsigned(data->type));
        }
    }
    CallbackDispatcher<QJStyloDebug::Data> dispatcher;
    QJStyloDebug* notifier;
    StyloDispatcher(QJMotionLogger* logger, QJStyloDebug* n)
        : dispatcher(&onStyloDebug, logger), notifier(n) {
        for (int i = 0; i < 3; ++i)
            notifier->addDispatcher(i, &dispatcher, -1);
    }
    ~StyloDispatcher() {
        for (int i = 0; i < 3; ++i)
            notifier->removeDispatcher(i, &dispatcher);
    }
};

QJMotionLoggerSettings QJMotionLoggerSettings::read(const QJMotionSettings* settings) {
    std::shared_ptr<const QJMotionSettings> motion;
    if (!settings) {
        motion = QJMotionCore::getSettings();
        settings = motion.get();
    }
    QJMotionLoggerSettings s;
    auto b = [&](const char* key, bool d) { return QJMotionDefaultsWrite<bool>(settings, key, d).value; };
    auto f = [&](const char* key, double d) { return QJMotionDefaultsWrite<double>(settings, key, d).value; };
    auto u = [&](const char* key, unsigned d) {
        return QJMotionDefaultsWrite<unsigned>(settings, key, d).value;
    };
    // In the order of the settings table: each is logged once as it is read.
    s.holdPowerAssertion = b("MotionLoggerHoldPowerAssertion", false);
    s.holdIndependenceAssertion = b("MotionLoggerHoldIndependenceAssertion", false);
    s.onlyLogSensorsInSession = b("MotionLoggerOnlyLogSensorsInSession", false);
    s.logWorkoutEvents = b("MotionLoggerLogWorkoutEvents", false);
    s.accelerometerInterval = f("MotionLoggerAccelerometerLoggingInterval", 0);
    s.gyroInterval = f("MotionLoggerGyroLoggingInterval", 0);
    s.magnetometerInterval = f("MotionLoggerMagnetometerLoggingInterval", 0);
    s.pressureInterval = f("MotionLoggerPressureLoggingInterval", 0);
    s.deviceMotionInterval = f("MotionLoggerDeviceMotionLoggingInterval", 0);
    s.accessoryAccelerometerInterval = f("MotionLoggerAccessoryAccelerometerLoggingInterval", 0);
    s.accessoryAccelerometerBufferSize = u("MotionLoggerAccessoryAccelerometerBufferSize", 30);
    s.accessoryMonitor = b("MotionLoggerAccessoryMonitor", false);
    s.accessoryProximityInterval = f("MotionLoggerAccessoryProximityLoggingInterval", 0);
    s.accessoryProximityBufferSize = u("MotionLoggerAccessoryProximityBufferSize", 20);
    s.deviceMotionVariant = QJMotionDefaultsWrite<int>(settings, "MotionLoggerLogDeviceMotionVariant", 0).value;
    s.logElevationChangeEntryActive = b("MotionLoggerLogElevationChangeEntryActive", false);
    s.logElevationChangeEntrySpectator = b("MotionLoggerLogElevationChangeEntrySpectator", false);
    s.logCoarseElevationChange = b("MotionLoggerLogCoarseElevationChange", false);
    s.logHeartRateSpectator = b("MotionLoggerLogHeartRateSpectator", false);
    s.logBTVehicleConnections = b("MotionLoggerLogBTVehicleConnections", false);
    s.logRawGPS = b("MotionLoggerLogRawGPS", false);
    s.logWifiLocation = b("MotionLoggerLogWifiLocation", false);
    s.logBodyMetrics = b("MotionLoggerLogBodyMetrics", false);
    s.logOdometerSpectator = b("MotionLoggerLogOdometerSpectator", false);
    s.logMotionState = b("MotionLoggerLogMotionState", false);
    s.logBasebandSpeed = b("MotionLoggerLogBasebandSpeed", false);
    s.logMotionStateHints = b("MotionLoggerLogMotionStateHints", false);
    s.logWatchOrientationSettings = b("MotionLoggerLogWatchOrientationSettings", false);
    s.logSTBRemoteDebug = b("MotionLoggerLogSTBRemoteDebug", false);
    s.logWifiAssociation = b("MotionLoggerLogWifiAssociation", false);
    s.logWifiScan = b("MotionLoggerLogWifiScan", false);
    s.logLois = b("MotionLoggerLogLois", false);
    s.postWorkoutLoggingInterval = f("MotionLoggerPostWorkoutLoggingInterval", 0);
    s.logStyloDebug = b("MotionLoggerLogStyloDebug", true);
    s.logStyloMotion = b("MotionLoggerLogStyloMotion", false);
    return s;
}

QJMotionLogger::Sources QJMotionLogger::Sources::platform() {
    // The notifiers belong to the motion thread: they are made there.
    Sources s;
    QJMotionCore::runSync([&s] {
        s.accelerometer = QJAccelerometer::instance();
        s.gyro = QJGyro::instance();
        s.magnetometer = QJMagnetometer::instance();
        s.pressure = QJPressure::instance();
        s.styloDebug = QJStyloDebug::instance();
        s.deviceMotion = QJDeviceMotion::instance();
        s.styloMotion = QJStyloMotion::instance();
        s.accessoryMonitor = QJAccessoryMonitor::instance();
        s.accessoryAccelerometer = QJAccessoryAccelerometer::instance();
        s.accessoryProximity = QJAccessoryProximity::instance();
    });
    s.coprocessor = QJMotionCoprocessorInterface::instance();
    s.fromPlatform = true;
    s.localGnss = (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderLocationGps) != 0;
    return s;
}

QJMotionLogger& QJMotionLogger::instance() {
    static QJMotionLogger* sInstance = [] {
        auto* logger = new QJMotionLogger(QJIntersiloUniverse::newSharedVendorUniverse(QJSilo::main()),
                                          Sources::platform());
        gLogger.store(logger);
        return logger;
    }();
    return *sInstance;
}

bool QJMotionLogger::instanceExists() {
    return gLogger.load() != nullptr;
}

QJMotionLogger::QJMotionLogger(std::shared_ptr<QJIntersiloUniverse> universe, const Sources& sources,
                               const QJMotionSettings* settings)
    : fUniverse(std::move(universe)), fSources(sources), fSettings(QJMotionLoggerSettings::read(settings)),
      fPowerAssertion("MotionDataCollection", this, 0), fBodyMetrics(defaultBodyMetrics()) {
    fClients = std::make_unique<Clients>(this, fUniverse, fSources.localGnss);
    fObserverClient = QJMotionStateObserver_Type::Client::create(
        [](int, const QJMotionStateObserver_Type::Notification& n,
           const QJMotionStateObserver_Type::NotificationData& data, void* context) {
            auto* self = static_cast<QJMotionLogger*>(context);
            QJNotificationEntry entry("QJMotionLogger::onMotionStateObserverNotification",
                                      *self->fUniverse->silo(), self);
            self->onMotionStateObserverNotification(n, data);
        },
        this, fUniverse);
    if (fSettings.onlyLogSensorsInSession) {
        registerForWorkoutEvents();
    } else {
        enableRuntimeSwitchableLogging();
        if (fSettings.logWorkoutEvents)
            registerForWorkoutEvents();
    }
    enableAlwaysOnLogging();
    if (fSources.styloDebug)
        fStyloDebug = std::make_unique<StyloDispatcher>(this, fSources.styloDebug);
}

QJMotionLogger::~QJMotionLogger() {
    removeSwitchableDispatchers();
    fStyloDebug.reset();
    if (fBasebandSpeed)
        fSources.coprocessor->removeDispatcher(QJMotionCoprocessorInterface::kBasebandSpeed, fBasebandSpeed.get());
    fBasebandSpeed.reset();
    if (fStyloMotion)
        fSources.styloMotion->removeDispatcher(0, fStyloMotion.get());
    fStyloMotion.reset();
    fObserverClient.reset();
    fWifiFacade.reset();
    fClients.reset();
    if (gLogger.load() == this)
        gLogger.store(nullptr);
}

void QJMotionLogger::registerForWorkoutEvents() {
    fObserverClient->registerForNotification(QJMotionStateObserver_Type::kNotificationSession);
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "logging workout events");
}

void QJMotionLogger::removeSwitchableDispatchers() {
    if (fDeviceMotion)
        fSources.deviceMotion->removeDeviceMotionDispatcher(fDeviceMotion.get());
    fDeviceMotion.reset();
    fClients->geomagneticModel->unregisterForNotification(QJGeomagneticModelProvider_Type::kNotificationModel);
    noteRegistration("QJGeomagneticModelProvider", 0, false);
    if (fAccelerometer)
        fSources.accelerometer->removeDispatcher(0, fAccelerometer.get());
    if (fGyro)
        fSources.gyro->removeDispatcher(0, fGyro.get());
    if (fGyroTemperature)
        fSources.gyro->removeDispatcher(1, fGyroTemperature.get());
    if (fMagnetometer)
        fSources.magnetometer->removeDispatcher(0, fMagnetometer.get());
    if (fPressure)
        fSources.pressure->removeDispatcher(0, fPressure.get());
    fAccelerometer.reset();
    fGyro.reset();
    fGyroTemperature.reset();
    fMagnetometer.reset();
    fPressure.reset();
    if (fMotionState)
        fSources.coprocessor->removeDispatcher(QJMotionCoprocessorInterface::kMotionState, fMotionState.get());
    fMotionState.reset();
    disableLiteStreams();
    if (fAccessoryAccelerometer)
        fSources.accessoryAccelerometer->removeDispatcher(0, fAccessoryAccelerometer.get());
    if (fAccessoryAccelerometerConfig)
        fSources.accessoryAccelerometer->removeDispatcher(1, fAccessoryAccelerometerConfig.get());
    fAccessoryAccelerometer.reset();
    fAccessoryAccelerometerConfig.reset();
    if (fAccessoryMonitor)
        fSources.accessoryMonitor->removeDispatcher(0, fAccessoryMonitor.get());
    fAccessoryMonitor.reset();
    if (fAccessoryProximity)
        fSources.accessoryProximity->removeDispatcher(0, fAccessoryProximity.get());
    if (fAccessoryProximityConfig)
        fSources.accessoryProximity->removeDispatcher(1, fAccessoryProximityConfig.get());
    fAccessoryProximity.reset();
    fAccessoryProximityConfig.reset();
}

void QJMotionLogger::enableRuntimeSwitchableLogging() {
    // A second enable (a session start before the last end's disable ran) replaces the dispatchers, so that
    // each source stays one subscription.
    removeSwitchableDispatchers();
    const QJMotionLoggerSettings& s = fSettings;
    // The next body metrics and orientation are logged even when unchanged.
    fBodyMetrics = defaultBodyMetrics();
    fWrist = 2, fCrown = 2, fOnWrist = 0;
    // One hold however many enables: a second enable before the disable must not need two releases.
    if (s.holdPowerAssertion && !fPowerAssertion.isHeld())
        fPowerAssertion.takePowerAssertion("ctor");
    // One assertion however many enables, as with the power assertion.
    if (s.holdIndependenceAssertion && QJPlatformInfo::isWatch() && QJPlatformInfo::isInternalBuild() &&
        !fIndependenceAssertion) {
        fIndependenceAssertion =
            QJLocationIndependenceAssertion::newAssertionWithReason("Log GPS on both devices");
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Taking a QJLocationIndependenceAssertion");
    }
    if (s.logRawGPS && QJPlatformInfo::isInternalBuild())
        enableRawLocations();
    if (s.accelerometerInterval > 0 && fSources.accelerometer) {
        fAccelerometer =
            std::make_unique<CallbackDispatcher<QJAccelerometer::Sample>>(&onAccelerometerSample, this);
        fSources.accelerometer->addDispatcher(0, fAccelerometer.get(), s.accelerometerInterval);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging accelerometer at interval, %f", s.accelerometerInterval);
    }
    if (s.gyroInterval > 0 && fSources.gyro) {
        fGyro = std::make_unique<CallbackDispatcher<QJGyro::Sample>>(&onGyroSample, this);
        fSources.gyro->addDispatcher(0, fGyro.get(), s.gyroInterval);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging gyro at interval, %f", s.gyroInterval);
        const double dt = fSources.gyro->applyDtScaleFactor(s.gyroInterval);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging gyrodt, %f", dt);
        const double now = PVAbsoluteTimeGetCurrent();
        QJBinaryLogTypes::GyroDt record;
        record.Time = now;
        record.dt = float(dt);
        QJBinaryLog::instance().write(record);
        JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
            JXMsl::GyroDt* m = item.mutableGyroDt();
            m->dt = float(dt), m->has.dt = 1;
        });
        // The temperature asks for 1 s whatever the gyro's interval; the line names the gyro's.
        fGyroTemperature =
            std::make_unique<CallbackDispatcher<QJGyro::Temperature>>(&onGyroTemperature, this);
        fSources.gyro->addDispatcher(1, fGyroTemperature.get(), 1.0);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging gyro temperature at interval, %f", s.gyroInterval);
    }
    if (s.magnetometerInterval > 0 && fSources.magnetometer) {
        fMagnetometer =
            std::make_unique<CallbackDispatcher<QJMagnetometer::Sample>>(&onMagnetometerSample, this);
        fSources.magnetometer->addDispatcher(0, fMagnetometer.get(), s.magnetometerInterval);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging magnetometer at interval, %f", s.magnetometerInterval);
    }
    if (s.pressureInterval > 0 && fSources.pressure) {
        fPressure = std::make_unique<CallbackDispatcher<QJPressure::Sample>>(&onPressureSample, this);
        fSources.pressure->addDispatcher(0, fPressure.get(), s.pressureInterval);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging Pressure at interval, %f", s.pressureInterval);
    }
    if (s.deviceMotionInterval > 0 && fSources.deviceMotion && s.deviceMotionVariant != 0) {
        if (s.deviceMotionVariant == 15) {
            fClients->geomagneticModel->registerForNotification(QJGeomagneticModelProvider_Type::kNotificationModel);
            noteRegistration("QJGeomagneticModelProvider", 0, true);
        }
        fDeviceMotion = std::make_unique<CallbackDispatcher<QJDeviceMotion::Sample>>(&onDeviceMotionSample, this);
        fDeviceMotion->setProperties(QJDeviceMotionProperties::initWithMode(uint32_t(s.deviceMotionVariant)));
        fSources.deviceMotion->addDeviceMotionDispatcher(fDeviceMotion.get(), s.deviceMotionInterval);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging sensor fusion variant, %d, at interval, %f",
                   s.deviceMotionVariant, s.deviceMotionInterval);
    }
    if (s.logMotionState && fSources.coprocessor) {
        fMotionState = std::make_unique<SiloDispatcher<QJMotionCoprocessorInterface::MotionState>>(
            fUniverse->silo(),
            [](const QJMotionCoprocessorInterface::MotionState* update, void* context) {
                auto* self = static_cast<QJMotionLogger*>(context);
                QJNotificationEntry entry("QJMotionLogger::onMotionStateNotification", *self->fUniverse->silo(),
                                          self);
                self->onMotionStateNotification(*update);
            },
            this);
        fSources.coprocessor->addDispatcher(QJMotionCoprocessorInterface::kMotionState, fMotionState.get(), -1);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging MotionState");
    }
    if (s.logSTBRemoteDebug)
        enableLiteStreams();
    if (s.accessoryAccelerometerInterval > 0 && s.accessoryAccelerometerBufferSize > 0 &&
        fSources.accessoryAccelerometer) {
        fAccessoryAccelerometer = SiloBufferDispatcher<QJAccessoryAccelerometer::Sample>::create(
            fUniverse->silo(),
            [](const QJAccessoryAccelerometer::Sample* samples, size_t count, void* context) {
                auto* self = static_cast<QJMotionLogger*>(context);
                QJNotificationEntry entry("QJMotionLogger::onAccessoryAccelerometerData",
                                          *self->fUniverse->silo(), self);
                self->onAccessoryAccelerometerData(samples, count);
            },
            this, s.accessoryAccelerometerBufferSize);
        if (fAccessoryAccelerometer) {
            fSources.accessoryAccelerometer->addDispatcher(0, fAccessoryAccelerometer.get(),
                                                           s.accessoryAccelerometerInterval);
            fAccessoryAccelerometerConfig =
                std::make_unique<CallbackDispatcher<QJAccessoryAccelerometer::Config>>(
                    &onAccessoryAccelerometerConfig, this);
            fSources.accessoryAccelerometer->addDispatcher(1, fAccessoryAccelerometerConfig.get(), -1);
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2,
                       "Logging accessory accelerometer at interval, %{public}f, buffer size, %{public}u",
                       s.accessoryAccelerometerInterval, s.accessoryAccelerometerBufferSize);
        }
    }
    if (s.accessoryMonitor && fSources.accessoryMonitor) {
        fAccessoryMonitor = std::make_unique<SiloDispatcher<QJAccessoryMonitor::LogEvent>>(
            fUniverse->silo(),
            [](const QJAccessoryMonitor::LogEvent* event, void* context) {
                auto* self = static_cast<QJMotionLogger*>(context);
                QJNotificationEntry entry("QJMotionLogger::onAccessoryMonitorLogEvent", *self->fUniverse->silo(),
                                          self);
                self->onAccessoryMonitorLogEvent(*event);
            },
            this);
        fSources.accessoryMonitor->addDispatcher(0, fAccessoryMonitor.get(), 1.0);
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2, "Logging accessory monitor");
    }
    if (s.accessoryProximityInterval > 0 && s.accessoryProximityBufferSize > 0 &&
        fSources.accessoryProximity) {
        fAccessoryProximity = SiloBufferDispatcher<QJAccessoryProximity::Sample>::create(
            fUniverse->silo(),
            [](const QJAccessoryProximity::Sample* samples, size_t count, void* context) {
                auto* self = static_cast<QJMotionLogger*>(context);
                QJNotificationEntry entry("QJMotionLogger::onAccessoryProximityData",
                                          *self->fUniverse->silo(), self);
                self->onAccessoryProximityData(samples, count);
            },
            this, s.accessoryProximityBufferSize);
        if (fAccessoryProximity) {
            fSources.accessoryProximity->addDispatcher(0, fAccessoryProximity.get(),
                                                       s.accessoryProximityInterval);
            fAccessoryProximityConfig = std::make_unique<CallbackDispatcher<QJAccessoryProximity::Config>>(
                &onAccessoryProximityConfig, this);
            fSources.accessoryProximity->addDispatcher(1, fAccessoryProximityConfig.get(), -1);
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeInfo, 2,
                       "Logging accessory proximity at interval, %{public}f, buffer size, %{public}u",
                       s.accessoryProximityInterval, s.accessoryProximityBufferSize);
        }
    }
    if (s.logWifiScan)
        enableWifiScans();
    // A stylus-motion spectator whose reports are ignored; made once and kept.
    if (s.logStyloMotion && fSources.styloMotion && !fStyloMotion) {
        fStyloMotion = std::make_unique<CallbackDispatcher<QJStyloMotion::Report>>(
            [](const QJStyloMotion::Report*, void*) {}, this);
        fSources.styloMotion->addDispatcher(0, fStyloMotion.get(), -1);
    }
}

void QJMotionLogger::disableRuntimeSwitchableLogging() {
    removeSwitchableDispatchers();
    disableRawLocations();
    // Disable also ends the stylus-debug subscription that construction made.
    fStyloDebug.reset();
    // Releases nothing that is not held.
    if (fPowerAssertion.isHeld())
        fPowerAssertion.releasePowerAssertion();
    if (fIndependenceAssertion) {
        fIndependenceAssertion->invalidate();
        fIndependenceAssertion.reset();
    }
}

void QJMotionLogger::onMotionStateObserverNotification(
    QJMotionStateObserver_Type::Notification notification,
    const QJMotionStateObserver_Type::NotificationData& data) {
    if (notification != QJMotionStateObserver_Type::kNotificationSession) {
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2, "#Warning Unhandled notification");
        return;
    }
    const QJWorkoutUpdate& session = data.session;
    const bool start =
        (session.userType & ~0x20) != 0 && session.startTime > 0 && std::isfinite(session.startTime);
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::WorkoutEvent record;
    record.Time = now;
    record.workoutType = uint32_t(JXWorkout::JXWorkoutTypeFromQJMotionActivityType(session.userType));
    record.eventType = start ? 0 : 1;
    record.eventTime = start ? session.startTime : now;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::WorkoutEvent* m = item.mutableWorkoutEvent();
        m->workoutType = record.workoutType, m->has.workoutType = 1;
        m->eventType = record.eventType, m->has.eventType = 1;
        m->eventTime = record.eventTime, m->has.eventTime = 1;
    });
    if (!fSettings.onlyLogSensorsInSession)
        return;
    // Each start or end makes the pending disable stale: only the latest end's disable runs.
    const uint64_t generation = ++*fSessionGeneration;
    if (start) {
        enableRuntimeSwitchableLogging();
        return;
    }
    std::weak_ptr<uint64_t> current = fSessionGeneration;
    fUniverse->silo()->afterInterval(fSettings.postWorkoutLoggingInterval, [this, current, generation] {
        std::shared_ptr<uint64_t> latest = current.lock();
        if (latest && *latest == generation)
            disableRuntimeSwitchableLogging();
    });
}

std::vector<std::string> QJMotionLogger::collectAccessoryLogs() {
    std::vector<std::string> paths;
    if (!fSettings.accessoryLoggingEnabled()) {
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeError, 0, "Accessory Logging is not enabled.");
        return paths;
    }
    JXMsl::Logger* logger = JXMsl::Logger::instance();
    if (!logger) {
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeError, 0, "Unable to access Motion Logger.  Maybe it is not enabled?");
        return paths;
    }
    if (auto path = logger->copyCurrentLogToDiagnostics())
        paths.push_back(*path);
    return paths;
}

// ---- sensor handlers (motion thread) ----

void QJMotionLogger::onAccelerometerSample(const QJAccelerometer::Sample* s, void*) {
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::Accel record;
    record.Time = now;
    record.timestamp = s->timestamp;
    record.x = s->acceleration.x, record.y = s->acceleration.y, record.z = s->acceleration.z;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::Accel* m = item.mutableAccel();
        m->timestamp = s->timestamp, m->has.timestamp = 1;
        m->x = s->acceleration.x, m->has.x = 1;
        m->y = s->acceleration.y, m->has.y = 1;
        m->z = s->acceleration.z, m->has.z = 1;
    });
}

void QJMotionLogger::onGyroSample(const QJGyro::Sample* s, void*) {
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::Gyro record;
    record.Time = now;
    record.timestamp = s->timestamp;
    record.x = s->rotationRate.x, record.y = s->rotationRate.y, record.z = s->rotationRate.z;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::Gyro* m = item.mutableGyro();
        m->timestamp = s->timestamp, m->has.timestamp = 1;
        m->x = s->rotationRate.x, m->has.x = 1;
        m->y = s->rotationRate.y, m->has.y = 1;
        m->z = s->rotationRate.z, m->has.z = 1;
        m->subType = 0, m->has.subType = 1;
        m->sampleNumMod3 = 0, m->has.sampleNumMod3 = 1;
        m->triggerEnabled = false, m->has.triggerEnabled = 1;
        m->triggerOn = false, m->has.triggerOn = 1;
    });
}

void QJMotionLogger::onGyroTemperature(const QJGyro::Temperature* s, void*) {
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::GyroTemperature record;
    record.Time = now;
    record.temperature = s->temperature;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::GyroTemperature* m = item.mutableGyroTemperature();
        m->temperature = s->temperature, m->has.temperature = 1;
    });
}

void QJMotionLogger::onMagnetometerSample(const QJMagnetometer::Sample* s, void*) {
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::Magnetometer record;
    record.Time = now;
    record.timestamp = s->timestamp;
    record.x = s->field.x, record.y = s->field.y, record.z = s->field.z;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::Magnetometer* m = item.mutableMagnetometer();
        m->timestamp = s->timestamp, m->has.timestamp = 1;
        m->x = s->field.x, m->has.x = 1;
        m->y = s->field.y, m->has.y = 1;
        m->z = s->field.z, m->has.z = 1;
    });
}

void QJMotionLogger::onPressureSample(const QJPressure::Sample* s, void*) {
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::Pressure record;
    record.Time = now;
    record.timestamp = s->timestamp;
    record.pressure = s->pressure, record.temperature = s->temperature;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::Pressure* m = item.mutablePressure();
        m->timestamp = s->timestamp, m->has.timestamp = 1;
        m->pressure = s->pressure, m->has.pressure = 1;
        m->temperature = s->temperature, m->has.temperature = 1;
    });
}
