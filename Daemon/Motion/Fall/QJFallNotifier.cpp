#include "Daemon/Motion/Fall/QJFallNotifier.h"

#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Fall/QJFallArchivedValues.h"
#include "Daemon/Motion/Fall/QJFallLog.h"
#include "Daemon/Motion/Fall/QJFallLogger.h"
#include "Daemon/Motion/Fall/QJFallLoggerManager.h"
#include "Daemon/Motion/Fall/QJFallRecords.h"
#include "Daemon/Motion/Fall/QJFallServer.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldNotifier_Type.h"
#include "Daemon/Motion/Fall/QJFallMetMinuteStats.h"
#include "Daemon/Motion/Fall/QJFallNotifierDiagsnapLogCollector.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor_Type.h"
#include "Daemon/Motion/Fall/QJFallModelSelector.h"
#include "Daemon/Motion/Fall/QJFallVitaraManager.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifier_Type.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/JXAnomalyEvent.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <algorithm>
#include <array>
#include <map>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

using Coprocessor = QJMotionCoprocessorInterface;
using MediatorType = QJMotionStateMediator_Type;
using OrientationType = QJWatchOrientationSettingsNotifier_Type;
using ImpactEvent = QJFall_Types::ImpactEvent;

constexpr double kFailSafeDelay = 180;
constexpr unsigned kAccel800Batch = 16;
constexpr const char* kUser = "mobile";

ImpactEvent eventFrom(const Coprocessor::FallEventData& d) {
    ImpactEvent e = ImpactEvent::decode(d.payload, sizeof d.payload);
    e.absoluteTime = d.wallTime;
    e.timestamp = d.monotonicTime;
    return e;
}

// Every handler of a coprocessor record or a client notification is entered through here: the profiling
// hook's name, the silo check and, with the notifier's debug lines on, its activity.
#define QJ_FALL_ENTRY(notifier, handler)                                                                       \
    const QJNotificationEntry entry("QJFallNotifier::" handler, *(notifier)->universe()->silo(), notifier)

QJSPU* spu() {
    return dynamic_cast<QJSPU*>(Coprocessor::instance());
}

// The calorimetry service's replies come back on the fall silo through this delegate.
class QJFallNotifierClientAdapter : public QJIntersiloProxyDelegateProtocol,
                                    public virtual QJNotifierServiceClientProtocol {
public:
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    void onNotification(int32_t, QJNotifierDataRef) override {}

private:
    std::atomic<bool> fValid{false};
};

} // namespace

struct QJFallNotifier::Links {
    std::unique_ptr<SiloDispatcher<Coprocessor::FallEventData>> stats, events;
    std::unique_ptr<SiloBufferDispatcher<Coprocessor::ImpactData>> accel800;
    std::unique_ptr<SiloDispatcher<Coprocessor::ImpactData>> gyro200, quaternion;
    std::unique_ptr<SiloDispatcher<Coprocessor::FalsePositiveSuppressionFeatures>> suppression;
    std::unique_ptr<SiloDispatcher<Coprocessor::FilteredPressure>> pressure;
    std::unique_ptr<OrientationType::Client> wrist, orientation;
    std::unique_ptr<QJVerbenametryNotifier_Type::Client> calorimetry;
    std::unique_ptr<MediatorType::Client> mediator;
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    std::unique_ptr<QJBasaltNotifier_Type::Client> basalt;
    std::unique_ptr<QJDataProtectionManager_Type::Client> dataProtection;
    std::unique_ptr<QJMarigoldNotifier_Type::Client> heartRate;
    std::shared_ptr<QJFallServer> temporaryServer; // made to wipe the subject while recording is off
    std::unique_ptr<QJAppMonitor_Type::Client> appMonitor;
    std::shared_ptr<QJFallNotifierClientAdapter> adapter;
    std::shared_ptr<QJVerbenametryNotifierProtocol> calorimetryProxy;
    PVNotifyToken userSwitchToken = kPVNotifyTokenNone;
    PVNotifyToken managedToken = kPVNotifyTokenNone;
    uint64_t accelCount = 0, gyroCount = 0, quaternionCount = 0;
};

// ---- facts ----

bool QJFallNotifier::isFallCapable() {
    const auto caps = QJPlatformInfo::motionCaps();
    return caps.fallDetection() || caps.anomalyDetection();
}

bool QJFallNotifier::isHealthDataSubmissionAllowed() {
    return PVManagedConfiguration::isHealthDataSubmissionAllowed();
}

bool QJFallNotifier::readUserFallPreference() {
    PVPreferences::synchronize(kUserSwitchDomain, kUser);
    auto value = PVCast<PVBoolean>(PVPreferences::copyAppValue(kUserSwitchKey, kUserSwitchDomain, kUser));
    return value && value->value();
}

double QJFallNotifier::timeSinceOptIn() {
    const double optIn = QJFallArchivedValues::readDate(kOptInKey);
    if (optIn == QJFallArchivedValues::kAbsent)
        return std::numeric_limits<double>::max();
    return std::fabs(PVAbsoluteTimeGetCurrent() - optIn);
}

bool QJFallNotifier::isAnomalyDetectorEnabled() const {
    bool enabled = false;
    if (fSettings && fSettings->getBool("AnomalyDetectorEnabledKey", enabled))
        return enabled;
    if (QJPlatformInfo::motionCaps().anomalyDetection())
        return readUserFallPreference();
    return false;
}

bool QJFallNotifier::settingBool(const char* key, bool absent) const {
    bool value = absent;
    if (fSettings)
        fSettings->getBool(key, value);
    return value;
}

int64_t QJFallNotifier::settingInt(const char* key, int64_t absent) const {
    int64_t value = absent;
    if (fSettings)
        fSettings->getInteger(key, value);
    return value;
}

double QJFallNotifier::now() const {
    return PVAbsoluteTimeGetCurrent();
}

// ---- construction ----

QJFallNotifier::QJFallNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                               const QJMotionSettings* settings)
    : Type::Notifier(Type::kServiceName, universe), fSettings(settings), fLinks(std::make_unique<Links>()),
      fFallEvent(ImpactEvent::fresh()), fLastStats(ImpactEvent::fresh()), fLastFallStats(ImpactEvent::fresh()),
      fMetsPercentile(std::numeric_limits<double>::quiet_NaN()) {
    if (!fSettings) {
        fHeldSettings = QJMotionCore::getSettings();
        fSettings = fHeldSettings.get();
    }
    // The body metrics' defaults; an age of exactly 30 stands for unknown.
    fBodyMetrics = QJBodyMetrics{};
    fBodyMetrics.gender = 0;
    fBodyMetrics.heightM = 1.7f;
    fBodyMetrics.weightKg = 68.03f;
    fBodyMetrics.vo2max = 10.0f;
    fBodyMetrics.age = 30.0f;
    fBodyMetrics.hrmin = fBodyMetrics.hronset = 0;
    fBodyMetrics.pal = 4.0f;

    double counter = 0;
    if (QJDaemonCache::instance()->get("StatsRateLimitCounter", counter) && std::isfinite(counter))
        fRateLimitCounter = counter;

    auto silo = universe->silo();
    std::weak_ptr<int> alive = fLifetime;
    fSelector = std::make_unique<QJFallModelSelector>(fSettings);
    fMaxMetsInterval = QJMotionDefaultsWrite<double>(fSettings, "FallMetMinuteStatsComputeInterval", 180).value;

    // The user's fall switch and the managed configuration's change notice, run on the silo.
    auto onSilo = [this, alive, silo](void (QJFallNotifier::*handler)()) {
        return [this, alive, silo, handler](PVNotifyToken) {
            silo->async([this, alive, handler] {
                if (alive.lock())
                    (this->*handler)();
            });
        };
    };
    static PVDispatchQueueRef sQueue = PVDispatchQueue::createSerial("QJFallNotifierNotifications");
    fLinks->userSwitchToken =
        PVNotify::observe(kUserSwitchNotification, sQueue, onSilo(&QJFallNotifier::onUserFallPreferenceChanged), this);
    // The managed configuration's notice comes from outside the silo and waits for its handler there.
    fLinks->managedToken = PVNotify::observe(
        PVManagedConfiguration::kEffectiveSettingsChangedNotification, sQueue,
        [this, alive, silo](PVNotifyToken) {
            silo->assertOutside();
            silo->sync([this, alive] {
                if (!alive.lock())
                    return;
                QJ_FALL_ENTRY(this, "onDataCollectionChangedNotification");
                onDataCollectionChanged();
            });
        },
        this);

    // The coprocessor's records, in the order kind 10, 11, 14, 15, 16, 17, 13.
    if (auto* coprocessor = Coprocessor::instance()) {
        using FallData = Coprocessor::FallEventData;
        using Impact = Coprocessor::ImpactData;
        fLinks->stats = std::make_unique<SiloDispatcher<FallData>>(
            silo,
            [](const FallData* d, void* self) {
                auto* n = static_cast<QJFallNotifier*>(self);
                QJ_FALL_ENTRY(n, "onFallStatsData");
                MutexLock lock(n->mutex());
                n->onFallStatsData(eventFrom(*d));
            },
            this);
        fLinks->events = std::make_unique<SiloDispatcher<FallData>>(
            silo,
            [](const FallData* d, void* self) {
                auto* n = static_cast<QJFallNotifier*>(self);
                QJ_FALL_ENTRY(n, "onFallEventData");
                MutexLock lock(n->mutex());
                n->onFallEventData(eventFrom(*d));
            },
            this);
        fLinks->accel800 = SiloBufferDispatcher<Impact>::create(
            silo,
            [](const Impact* batch, size_t count, void* self) {
                auto* n = static_cast<QJFallNotifier*>(self);
                QJ_FALL_ENTRY(n, "onImpactDataAccel800");
                std::vector<double> times(count), stamps(count);
                std::vector<uint64_t> sampleTimes(count);
                std::vector<std::array<uint8_t, 16>> samples(count);
                for (size_t i = 0; i < count; ++i) {
                    times[i] = batch[i].wallTime;
                    stamps[i] = batch[i].monotonicTime;
                    sampleTimes[i] = batch[i].sampleTimeMicroseconds;
                    std::memcpy(samples[i].data(), batch[i].sample, 16);
                }
                n->onImpactSamples(0, times.data(), stamps.data(),
                                   reinterpret_cast<const uint8_t(*)[16]>(samples.data()), sampleTimes.data(), count);
            },
            this, kAccel800Batch);
        fLinks->gyro200 = std::make_unique<SiloDispatcher<Impact>>(
            silo,
            [](const Impact* d, void* self) {
                QJ_FALL_ENTRY(static_cast<QJFallNotifier*>(self), "onImpactDataGyro200");
                static_cast<QJFallNotifier*>(self)->onImpactSamples(1, &d->wallTime, &d->monotonicTime, &d->sample,
                                                                     &d->sampleTimeMicroseconds, 1);
            },
            this);
        fLinks->quaternion = std::make_unique<SiloDispatcher<Impact>>(
            silo,
            [](const Impact* d, void* self) {
                QJ_FALL_ENTRY(static_cast<QJFallNotifier*>(self), "onImpactDataQuaternion6");
                static_cast<QJFallNotifier*>(self)->onImpactSamples(2, &d->wallTime, &d->monotonicTime, &d->sample,
                                                                     &d->sampleTimeMicroseconds, 1);
            },
            this);
        fLinks->suppression = std::make_unique<SiloDispatcher<Coprocessor::FalsePositiveSuppressionFeatures>>(
            silo,
            [](const Coprocessor::FalsePositiveSuppressionFeatures* d, void* self) {
                QJ_FALL_ENTRY(static_cast<QJFallNotifier*>(self), "onFalsePositiveSuppressionFeatures");
                static_cast<QJFallNotifier*>(self)->onSuppressionFeatures(d->payload, d->wallTime, d->monotonicTime);
            },
            this);
        fLinks->pressure = std::make_unique<SiloDispatcher<Coprocessor::FilteredPressure>>(
            silo,
            [](const Coprocessor::FilteredPressure* d, void* self) {
                auto* n = static_cast<QJFallNotifier*>(self);
                QJ_FALL_ENTRY(n, "onFilteredPressureData");
                MutexLock lock(n->mutex());
                n->onFilteredPressure(d->report, d->eventTime);
            },
            this);
        coprocessor->addDispatcher(Coprocessor::kFallEventData, fLinks->stats.get(), -1);
        coprocessor->addDispatcher(Coprocessor::kFallEventDataConfirmed, fLinks->events.get(), -1);
        if (fLinks->accel800)
            coprocessor->addDispatcher(Coprocessor::kImpactDataAccel800, fLinks->accel800.get(), -1);
        coprocessor->addDispatcher(Coprocessor::kImpactDataGyro200, fLinks->gyro200.get(), -1);
        coprocessor->addDispatcher(Coprocessor::kImpactDataQuaternion6, fLinks->quaternion.get(), -1);
        coprocessor->addDispatcher(Coprocessor::kFalsePositiveSuppressionFeatures, fLinks->suppression.get(), -1);
        coprocessor->addDispatcher(Coprocessor::kFilteredPressure, fLinks->pressure.get(), -1);
    }

    // The notifier clients.
    fLinks->wrist = OrientationType::Client::create(
        [](int, const OrientationType::Notification& n, const OrientationType::NotificationData& d, void* self) {
            auto* notifier = static_cast<QJFallNotifier*>(self);
            QJ_FALL_ENTRY(notifier, "onWatchOrientationNotification");
            if (n != OrientationType::kNotificationWristState)
                return;
            MutexLock lock(notifier->mutex());
            const auto& w = d.wristState;
            notifier->onWristMonitor(w.onWristState, w.sensorOnWristState, w.confidence, w.timestamp, w.onCharger,
                                     w.forceOnWristEnabled, w.wristDetectionEnabled);
        },
        this, universe);
    fLinks->wrist->registerForNotification(OrientationType::kNotificationWristState);
    fLinks->calorimetry = QJVerbenametryNotifier_Type::Base::create(
        QJVerbenametryNotifier_Type::kServiceName, Type::kServiceName,
        [](int, const int32_t& n, const QJVerbenametryNotifier_Type::NotificationData& d, void* self) {
            auto* notifier = static_cast<QJFallNotifier*>(self);
            QJ_FALL_ENTRY(notifier, "onUserInfoNotification");
            if (n != QJVerbenametryNotifier_Type::kNotificationBodyMetrics)
                return;
            MutexLock lock(notifier->mutex());
            notifier->onBodyMetrics(d.bodyMetrics);
        },
        this, universe);
    fLinks->calorimetry->registerForNotification(QJVerbenametryNotifier_Type::kNotificationBodyMetrics);
    fLinks->mediator = MediatorType::Client::create(
        [](int, const MediatorType::Notification& n, const MediatorType::NotificationData& d, void* self) {
            auto* notifier = static_cast<QJFallNotifier*>(self);
            QJ_FALL_ENTRY(notifier, "onMotionStateMediatorNotification");
            if (n != MediatorType::kNotificationWorkoutEvent) {
                QJ_FALL_DEFAULT("Recieved a un-subscribed notification");
                return;
            }
            MutexLock lock(notifier->mutex());
            notifier->onWorkoutEvent(d.workoutEvent.eventType, d.workoutEvent.workoutType);
        },
        this, universe);
    fLinks->mediator->registerForNotification(MediatorType::kNotificationWorkoutEvent);
    fLinks->status = QJDaemonStatus_Type::Client::create(
        [](int, const QJDaemonStatus_Type::Notification& n, const QJDaemonStatus_Type::NotificationData& d,
           void* self) {
            QJ_FALL_ENTRY(static_cast<QJFallNotifier*>(self), "onBatteryNotification");
            if (n == QJDaemonStatus_Type::kNotificationBattery)
                static_cast<QJFallNotifier*>(self)->onBattery(d.battery.connected);
        },
        this, universe);
    fLinks->status->registerForNotification(QJDaemonStatus_Type::kNotificationBattery);

    // Post-impact heart rate: registered only while a strong impact's session runs.
    fHeartRateLoggingAllowed = settingBool("FallStatsHeartRateEnabled", false);
    fLinks->heartRate = QJMarigoldNotifier_Type::Client::create(
        [](int, const int32_t& n, const QJMarigoldNotifier_Type::NotificationData& d, void* self) {
            auto* notifier = static_cast<QJFallNotifier*>(self);
            QJ_FALL_ENTRY(notifier, "onHeartRateNotification");
            if (n != QJMarigoldNotifier_Type::kNotificationRawActive)
                return;
            MutexLock lock(notifier->mutex());
            notifier->onPostImpactHeartRate(d.marigold);
        },
        this, universe);

    // An uninstalled application stops being a statistics requestor.
    fLinks->appMonitor = QJAppMonitor_Type::Client::create(
        [](int, const QJAppMonitor_Type::Notification& n, const QJAppMonitor_Type::NotificationData& d, void* self) {
            auto* notifier = static_cast<QJFallNotifier*>(self);
            QJ_FALL_ENTRY(notifier, "onAppMonitorNotification");
            if (n != QJAppMonitor_Type::kNotificationUnregistered)
                return;
            MutexLock lock(notifier->mutex());
            notifier->onApplicationUninstalled(d.bundleId);
        },
        this, universe);
    fLinks->appMonitor->registerForNotification(QJAppMonitor_Type::kNotificationUnregistered);

    // A diagnostic snapshot takes the fall data on internal builds.
    fLinks->basalt = QJBasaltNotifier_Type::Client::create(
        [](int, const QJBasaltNotifier_Type::Notification& n, const QJBasaltNotifier_Type::NotificationData&,
           void* self) {
            auto* notifier = static_cast<QJFallNotifier*>(self);
            QJ_FALL_ENTRY(notifier, "onBasaltNotification");
            if (n == QJBasaltNotifier_Type::kDaemonSettingsChanged ||
                n == QJBasaltNotifier_Type::kEffectiveSettingsChanged) {
                notifier->checkDebugProfilePresence();
                return;
            }
            if (n != QJBasaltNotifier_Type::kDiagsnapStarted)
                return;
            MutexLock lock(notifier->mutex());
            notifier->onDiagnosticSnapshot();
        },
        this, universe);
    for (auto n : {QJBasaltNotifier_Type::kDaemonSettingsChanged, QJBasaltNotifier_Type::kDiagsnapStarted,
                   QJBasaltNotifier_Type::kEffectiveSettingsChanged})
        fLinks->basalt->registerForNotification(n);

    // Protected data coming and going: the calorimetry service hands over the body metrics again.
    fLinks->dataProtection = QJDataProtectionManager_Type::Client::create(
        [](int, const QJDataProtectionManager_Type::Notification&, const QJDataProtectionManager_Type::NotificationData&,
           void* self) {
            auto* notifier = static_cast<QJFallNotifier*>(self);
            QJ_FALL_ENTRY(notifier, "onDataProtectionNotification");
            MutexLock lock(notifier->mutex());
            notifier->onDataProtectionNotification();
        },
        this, universe);
    fLinks->dataProtection->registerForNotification(QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability);
    fLinks->dataProtection->registerForNotification(QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot);

    // How the watch is worn: the study upload's profile tells whether the crown faces the hand.
    fLinks->orientation = OrientationType::Client::create(
        [](int, const OrientationType::Notification& n, const OrientationType::NotificationData& d,
           void* self) {
            auto* notifier = static_cast<QJFallNotifier*>(self);
            QJ_FALL_ENTRY(notifier, "onWatchOrientationSettingsNotification");
            PV_ASSERT_MSG(n != OrientationType::kNotificationWristState,
                          "Wiring bug, should not be subscribed to ");
            if (n != OrientationType::kNotificationOrientationSettings)
                return;
            MutexLock lock(notifier->mutex());
            notifier->onWatchOrientationSettingsNotification(d.wrist, d.crown);
        },
        this, universe);
    fLinks->orientation->registerForNotification(OrientationType::kNotificationOrientationSettings);

    // The event session's fail-safe, and the coprocessor's fall-buffer flush packet (its thread: queued).
    fCleanUpTimer = silo->newTimer();
    fRateLimitTimer = silo->newTimer();
    fPowerAssertion = std::make_unique<QJPowerAssertion>("QJFallNotifier", this, 0);
    fFailSafeTimer = silo->newTimer();
    fFailSafeTimer->setHandler([this, alive] {
        if (alive.lock())
            onFailSafeTimer();
    });
    if (auto* link = spu()) {
        // The coprocessor's thread: the fall buffer's bytes are copied before they are queued.
        link->setFallBufferHandler(
            [this, alive, silo](uint8_t type, uint64_t timestamp, double time, const uint8_t* data, size_t length) {
                std::vector<uint8_t> bytes(data, data + length);
                silo->async([this, alive, type, timestamp, time, bytes = std::move(bytes)]() mutable {
                    if (alive.lock())
                        onRawSensorData(type, time, timestamp, std::move(bytes));
                });
            });
        link->setFallStatusHandler([this, alive, silo](uint8_t) {
            silo->async([this, alive] {
                if (alive.lock())
                    onFallBufferFlush();
            });
        });
    }

    // The study loggers: one in memory per kind for the upload, and the seven files of the user studies.
    fLoggerManager = std::make_unique<QJFallLoggerManager>();
    // The upload's profile is the calorimetry service's user profile.
    fLoggerManager->userProfile = [this]() -> PVDictionaryRef {
        auto proxy = calorimetry();
        return proxy ? proxy->syncgetUserProfile() : nullptr;
    };
    for (uint8_t type = 0; type < QJFallLoggerManager::kEnd; ++type)
        fLoggerManager->addLogger(type);
    const bool logging = isFallCapable() && now() < kCollectionEnd;
    fLoggerManager->setLoggingEnabled(logging);
    QJ_FALL_DEFAULT("Setting up logger manager,enabled,%d", int(logging));
    for (const char* prefix : {"orreryStats", "orreryState", "orrerySensors", "pressure", "heartRate", "wristState",
                               "falsePositiveSuppressionFeatures"})
        fFileLoggers.push_back(std::make_shared<QJFallLogger>(kStatsDirectory, prefix, 0));
    currentLogFiles = [this] {
        std::vector<std::string> names;
        for (const auto& logger : fFileLoggers) {
            logger->flushToFile();
            names.push_back(logger->currentFilename());
        }
        return names;
    };

    QJ_FALL_DEFAULT("StatsRateLimitCounter set to %f", fRateLimitCounter);

    // Clients discovery finishes at the latest after the delay, whether or not a client came.
    fDiscoveryTimer = silo->newTimer();
    fDiscoveryTimer->setHandler([this, alive] {
        if (alive.lock())
            finishClientsDiscovery();
    });
    fDiscoveryTimer->setNextFireAfterDelay(double(settingInt("FallDelayBeforeSendingSPUConfiguration", 30)));

    // The maximum-METs statistics over the calorimetry service's MET minutes; replies come back here.
    fLinks->adapter = std::make_shared<QJFallNotifierClientAdapter>();
    fLinks->adapter->setValid(true);
    fMetMinuteStats = std::make_unique<QJFallMetMinuteStats>(
        [this, alive](double start, double end, QJFallMetMinuteStats::Reply reply) {
            auto proxy = calorimetry();
            if (!proxy)
                return reply(nullptr, 109);
            proxy->queryMetMinutesInTimeRangeWithReply(
                start, end, [alive, reply = std::move(reply)](PVArrayRef minutes, int32_t code) {
                    if (alive.lock())
                        reply(std::move(minutes), code);
                });
        },
        fSettings);
    fMaxMetsTimer = silo->newTimer();
    fMaxMetsTimer->setHandler([this, alive] {
        if (alive.lock())
            onMaxMetsTimer();
    });

    // Wrist and charger gating starts after its delay, for the rest of the process's life.
    const int64_t offCharger = settingInt("FallMinimumOffChargerDurationKey", 15);
    fGatingTimer = silo->newTimer();
    fGatingTimer->setHandler([this, alive] {
        if (!alive.lock())
            return;
        fGatingTimer->invalidate();
        QJ_FALL_DEFAULT("Wrist/Charger gating is now enabled");
        fGatingEnabled = true;
    });
    fGatingTimer->setNextFireAfterDelay(double(settingInt("FallDelayBeforeWristAndChargerGating", offCharger)));
    fDetectorStopTimer = silo->newTimer();
    fDetectorStopTimer->setHandler([this, alive] {
        if (!alive.lock())
            return;
        QJ_FALL_DEFAULT("Registration monitor - Stopping algorithms after timer fire");
        fDetectorStopTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
        fAlgorithmsAllowed = false;
    });

    for (const std::string& r : QJFallArchivedValues::readStrings("FallStatsRequestors"))
        fRequestors.insert(r);
    fWriter = [](const char* key, const bool* value) {
        auto settings = QJDaemonSettings::instance();
        if (value)
            settings->set(key, *value);
        else
            settings->remove(key);
    };

    updateOptInTime();
    checkDebugProfilePresence();
}

QJFallNotifier::~QJFallNotifier() {
    shutdown();
    fLifetime.reset();
}

void QJFallNotifier::shutdown() {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    if (fLinks) {
        PVNotify::cancel(fLinks->userSwitchToken);
        PVNotify::cancel(fLinks->managedToken);
        fLinks->userSwitchToken = fLinks->managedToken = kPVNotifyTokenNone;
        if (auto* coprocessor = Coprocessor::instance()) {
            if (fLinks->stats)
                coprocessor->removeDispatcher(Coprocessor::kFallEventData, fLinks->stats.get());
            if (fLinks->events)
                coprocessor->removeDispatcher(Coprocessor::kFallEventDataConfirmed, fLinks->events.get());
            if (fLinks->accel800)
                coprocessor->removeDispatcher(Coprocessor::kImpactDataAccel800, fLinks->accel800.get());
            if (fLinks->gyro200)
                coprocessor->removeDispatcher(Coprocessor::kImpactDataGyro200, fLinks->gyro200.get());
            if (fLinks->quaternion)
                coprocessor->removeDispatcher(Coprocessor::kImpactDataQuaternion6, fLinks->quaternion.get());
            if (fLinks->suppression)
                coprocessor->removeDispatcher(Coprocessor::kFalsePositiveSuppressionFeatures,
                                              fLinks->suppression.get());
            if (fLinks->pressure)
                coprocessor->removeDispatcher(Coprocessor::kFilteredPressure, fLinks->pressure.get());
        }
        fLinks->stats.reset();
        fLinks->events.reset();
        fLinks->accel800.reset();
        fLinks->gyro200.reset();
        fLinks->quaternion.reset();
        fLinks->suppression.reset();
        fLinks->pressure.reset();
        fLinks->calorimetry.reset();
        fLinks->mediator.reset();
        fLinks->appMonitor.reset();
        fLinks->dataProtection.reset();
        fLinks->heartRate.reset();
        fLinks->temporaryServer.reset();
        if (fLinks->adapter)
            fLinks->adapter->setValid(false);
    }
    for (auto* timer : {&fDetectorStopTimer, &fGatingTimer, &fDiscoveryTimer, &fMaxMetsTimer})
        if (*timer)
            (*timer)->invalidate();
    // The last flush still takes the user profile.
    flushLoggerManager();
    // A session still waiting for its answer or flush keeps the assertion through the flush.
    if (fPowerAssertion && fPowerAssertion->isHeld()) {
        QJ_FALL_DEFAULT("Releasing power assertion due to Fall Notifier destruction.");
        fPowerAssertion->releasePowerAssertion();
    }
    if (fLinks)
        fLinks->calorimetryProxy.reset();
    disableSensorRecording();
    for (auto* timer : {&fCleanUpTimer, &fRateLimitTimer})
        if (*timer)
            (*timer)->invalidate();
    if (auto* link = spu()) {
        link->setFallBufferHandler(nullptr);
        link->setFallStatusHandler(nullptr);
    }
    if (fFailSafeTimer)
        fFailSafeTimer->invalidate();
    if (fLoggerManager)
        fLoggerManager->stopLogging();
    for (const auto& logger : fFileLoggers)
        logger->stopLogging();
    Type::Notifier::shutdown();
}

std::shared_ptr<QJVerbenametryNotifierProtocol> QJFallNotifier::calorimetry() {
    if (!fLinks)
        return nullptr;
    if (!fLinks->calorimetryProxy) {
        auto vendor = universe()->vendor();
        if (vendor && vendor->isServiceEnabled(QJVerbenametryNotifier_Type::kServiceName))
            fLinks->calorimetryProxy = vendor->proxyForService<QJVerbenametryNotifierProtocol>(
                QJVerbenametryNotifier_Type::kServiceName);
        if (fLinks->calorimetryProxy)
            fLinks->calorimetryProxy->registerDelegate(fLinks->adapter, universe()->silo());
    }
    return fLinks->calorimetryProxy;
}

// ---- registration monitor ----

bool QJFallNotifier::registerForNotificationInternal(Notification n) {
    QJ_FALL_DEFAULT("Registration monitor - Added first client");
    auto* registrations = registrationsFor(n);
    updateAlgorithmsAllowed(registrations && !registrations->empty());
    return true;
}

bool QJFallNotifier::unregisterForNotificationInternal(Notification n) {
    QJ_FALL_DEFAULT("Registration monitor - Removed last client");
    auto* registrations = registrationsFor(n);
    updateAlgorithmsAllowed(registrations && !registrations->empty());
    return true;
}

void QJFallNotifier::updateAlgorithmsAllowed(bool hasClients) {
    if (hasClients && !fAlgorithmsAllowed) {
        QJ_FALL_DEFAULT("Registration monitor - Client registered, now allowing algorithms to run");
        fDetectorStopTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
        fAlgorithmsAllowed = true;
        finishClientsDiscovery();
    } else if (!hasClients && fAlgorithmsAllowed) {
        if (isAnomalyDetectorEnabled()) {
            const double delay =
                double(settingInt("FallDelayBeforeShuttingDownAlgorithmsAfterLastClientDisconnect", 300));
            QJ_FALL_DEFAULT("Registration monitor - Last client unregistered, setting timer for stopping detector,"
                            "delay,%f",
                            delay);
            fDetectorStopTimer->setNextFireAfterDelay(delay);
        } else {
            QJ_FALL_DEFAULT("Registration monitor - Last client unregistered, making sure detector is stopped");
            fAlgorithmsAllowed = false;
            finishClientsDiscovery();
        }
    } else if (hasClients) {
        QJ_FALL_DEFAULT("Registration monitor - Making sure the timer will not be trigger");
        fDetectorStopTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
    }
}

void QJFallNotifier::finishClientsDiscovery() {
    if (!fDiscoveryLogged) {
        fDiscoveryLogged = true;
        QJ_FALL_DEFAULT("Registration monitor - Finished clients discovery,has client(s),%d", int(fAlgorithmsAllowed));
    }
    // The start-up delay still finishes discovery when a client came first: the body metrics are asked for
    // and the configuration applied once more.
    fDiscoveryFinished = true;
    // Registering again delivers the current body metrics again.
    if (fLinks && fLinks->calorimetry) {
        fLinks->calorimetry->unregisterForNotification(QJVerbenametryNotifier_Type::kNotificationBodyMetrics);
        fLinks->calorimetry->registerForNotification(QJVerbenametryNotifier_Type::kNotificationBodyMetrics);
    }
    applyConfig(0);
}

// ---- configuration ----

QJFallNotifier::Config QJFallNotifier::generateConfig(uint8_t simulatedType) const {
    const bool consent = isHealthDataSubmissionAllowed();
    const bool alwaysOn = QJPlatformInfo::motionCaps().fallDetection();
    const bool underRateLimit = fRateLimitCounter <= kRateLimit;
    const bool detector = isAnomalyDetectorEnabled();
    const bool statsEnabled = settingBool("FallStatsEnabled", false);
    const bool sensorSetting = settingBool("FallStatsSensorRecordingEnabled", false);
    Config c;
    bool enableFallStats = false;
    if (alwaysOn ? consent : (consent && detector)) {
        c.sensorRecordingEnabled = true;
        c.sensorRecordingActive = underRateLimit;
        enableFallStats = true;
    } else if (sensorSetting) {
        c.sensorRecordingEnabled = true;
        c.sensorRecordingActive = underRateLimit;
        enableFallStats = true;
    } else {
        enableFallStats = (alwaysOn && consent) || statsEnabled;
    }
    c.detectorEnabled = detector && fAlgorithmsAllowed;
    c.sensorTestModeEnabled = settingBool("AnomalySensorTestMode", false) || fConfig.sensorTestModeEnabled;
    if (!enableFallStats && !c.detectorEnabled) {
        c.mode = 3;
    } else {
        switch (QJPlatformInfo::getHardware()) {
        case 69: case 72: case 80: case 81: c.mode = 1; break;
        case 96: case 97: case 104: case 105: case 113: case 115: case 117: case 119: c.mode = 2; break;
        default: c.mode = 3;
        }
    }
    c.userStudyPressureDataCollection = settingBool("FallStatsPressureEnabled", false);
    c.simulateEvent = simulatedType;
    c.lastReplyAopTimestamp = fFallEvent.aopTsSensor;
    QJ_FALL_DEFAULT(
        "config{ mode=%{public}d, sensorRecordingEnabled=%{public}d, sensorRecordingActive=%{public}d, "
        "simulateEvent=%{public}d, userStudyPressureDataCollection=%{public}d, detectorEnabled=%{public}d, "
        "lastReplyAopTimestamp=%{public}llu, sensorTestModeEnabled=%{public}d} -> variables{ "
        "enableFallStats=%{public}d, alwaysOn=%{public}d, optin=%{public}d, age=%{private}d, "
        "underRateLimit=%{public}d},keys{ FallStatsEnabled=%{public}d, FallStatsSensorRecordingEnabled=%{public}d}",
        int(c.mode), int(c.sensorRecordingEnabled), int(c.sensorRecordingActive), int(c.simulateEvent),
        int(c.userStudyPressureDataCollection), int(c.detectorEnabled),
        static_cast<unsigned long long>(c.lastReplyAopTimestamp), int(c.sensorTestModeEnabled),
        int(enableFallStats), int(alwaysOn), int(consent), int(fBodyMetrics.age), int(underRateLimit),
        int(statsEnabled), int(sensorSetting));
    return c;
}

void QJFallNotifier::applyConfig(uint8_t simulatedType) {
    const Config c = generateConfig(simulatedType);
    if (c.sensorRecordingEnabled != fConfig.sensorRecordingEnabled) {
        if (c.sensorRecordingEnabled) {
            enableSensorRecording();
        } else {
            if (fServer)
                fServer->cleanUp(0);
            disableSensorRecording();
        }
    }
    fConfig = c;
    // While the detector is on, nothing goes out before clients discovery has finished.
    if (!isAnomalyDetectorEnabled() || fDiscoveryFinished) {
        if (auto* link = spu()) {
            QJSPU::FallConfig f;
            f.fLastReplyAopTimestamp = c.lastReplyAopTimestamp;
            f.fFallStatsMode = c.mode;
            f.fSensorRecordingActive = c.sensorRecordingActive;
            f.fSimulateEvent = c.simulateEvent;
            f.fUserStudyPressureDataCollection = c.userStudyPressureDataCollection;
            f.fDetectorEnabled = c.detectorEnabled;
            f.fSensorTestModeEnabled = c.sensorTestModeEnabled;
            link->sendFallConfiguration(f);
        }
    }
}

void QJFallNotifier::simulateEvent(uint32_t type) {
    QJ_FALL_DEFAULT("Simulating event: %{public}lu.", static_cast<unsigned long>(type));
    applyConfig(uint8_t(type & 0xFF));
}

void QJFallNotifier::selectFallModels() {
    if (fBodyMetrics.age == 30.0) {
        QJBodyMetrics stored;
        if (auto* coprocessor = Coprocessor::instance();
            coprocessor && coprocessor->getStoredUserInfo(stored) && stored.age != 30.0) {
            fBodyMetrics = stored;
            logUserAgeGroup(fBodyMetrics.age);
        }
    }
    double percentile = std::numeric_limits<double>::quiet_NaN();
    int64_t count = 0;
    if (fMetMinuteStats && fMetMinuteStats->getMaxMets(percentile, 0.9)) {
        count = fMetMinuteStats->getTotalCount();
    } else {
        percentile = std::numeric_limits<double>::quiet_NaN();
        QJ_FALL_DEFAULT("Failed to get user mets percentile.");
    }
    fSelector->setSelectionFeatureValue("Age", fBodyMetrics.age);
    fSelector->setSelectionFeatureValue("Gender", fBodyMetrics.gender);
    fSelector->setSelectionFeatureValue("Height", fBodyMetrics.heightM);
    fSelector->setSelectionFeatureValue("Weight", fBodyMetrics.weightKg);
    fSelector->setSelectionFeatureValue("Pal", fBodyMetrics.pal);
    fSelector->setSelectionFeatureValue("Vo2max", fBodyMetrics.vo2max);
    fSelector->setSelectionFeatureValue("MetMinPercentile", percentile);
    fSelector->setSelectionFeatureValue("MetMinCount", double(count));
    if (!fSelector->selectModels())
        QJ_FALL_FAULT("Could not select model based in provided features - Falling back to defaults");
    fSelector->fillTripFallModel(&fTripModel);
    fSelector->fillSlipFallModel(&fSlipModel);
    fSelector->fillOtherFallModel(&fOtherModel);
    fSelector->fillFallThresholds(&fThresholds);
    if (auto* link = spu()) {
        link->setFallModels(fTripModel.encode(), fSlipModel.encode(), fOtherModel.encode());
        link->sendFallThresholds(fThresholds.asArray());
    }
    fMetsPercentile = percentile;
}

void QJFallNotifier::updateOptInTime() {
    const double optIn = QJFallArchivedValues::readDate(kOptInKey);
    const bool enabled = isAnomalyDetectorEnabled();
    auto* cache = QJDaemonCache::instance();
    if (!enabled) {
        cache->clear(kOptInKey, -1);
        cache->clear(kLastAlertKey, -1);
    } else if (optIn == QJFallArchivedValues::kAbsent) {
        QJFallArchivedValues::writeDate(kOptInKey, now());
    }
}

// ---- inputs ----

void QJFallNotifier::onBodyMetrics(const QJBodyMetrics& metrics) {
    // An unknown age (30) never replaces a known one.
    if (metrics.age != 30.0 || fBodyMetrics.age == 30.0) {
        fBodyMetrics = metrics;
        selectFallModels();
        applyConfig(0);
        logUserAgeGroup(fBodyMetrics.age);
    }
}

void QJFallNotifier::onWorkoutEvent(int32_t eventType, int32_t workoutType) {
    QJ_FALL_DEFAULT("Received a workout event of type: %ld, with workout of type: %ld", long(eventType),
                    long(workoutType));
    if (eventType == 0)
        fWorkoutType = workoutType;
    else if (eventType == 5)
        fWorkoutType = (workoutType == 0 || workoutType == 25 || workoutType == 26) ? 0 : workoutType;
    else
        fWorkoutType = 0;
}

void QJFallNotifier::onBattery(bool onCharger) {
    fMaxMetsOnCharger = onCharger;
    if (onCharger && fMetMinuteStats)
        fMaxMetsTimer->setNextFireAfterDelay(fMaxMetsInterval, fMaxMetsInterval);
    else
        fMaxMetsTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
}

void QJFallNotifier::onMaxMetsTimer() {
    MutexLock lock(mutex());
    if (!fMaxMetsOnCharger) {
        QJ_FALL_DEFAULT("MaxMETs,Watch off-charger, suspending stats compute.");
        fMaxMetsTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
        return;
    }
    if (fMetMinuteStats && !fMetMinuteStats->requestMetMinutes(1800, 0.9)) {
        QJ_FALL_DEFAULT("MaxMETs,Done computing stats.");
        selectFallModels();
        fMaxMetsTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
        return;
    }
    QJ_FALL_DEFAULT("MaxMETs,Queuing stats compute.");
}

void QJFallNotifier::logTimeSinceLastAlert(double time) {
    const double last = QJFallArchivedValues::readDate(kLastAlertKey);
    double value;
    if (last != QJFallArchivedValues::kAbsent) {
        value = std::fabs(time - last);
    } else {
        // Negative: the first alert since the user opted in.
        const double optIn = QJFallArchivedValues::readDate(kOptInKey);
        value = -std::fabs((optIn != QJFallArchivedValues::kAbsent ? optIn : time) - time);
    }
    QJ_FALL_DEFAULT("Logging to MTX - time since last alert,%f", value);
    QJFitnessTrackingAllDayMTX::instance().addTimeSinceLastAlert(float(value));
    QJFallArchivedValues::writeDate(kLastAlertKey, time);
}

void QJFallNotifier::logUserAgeGroup(double age) {
    if (!isHealthDataSubmissionAllowed())
        return;
    QJ_FALL_DEFAULT("Logging age group to MTX");
    if (age != 30.0)
        QJFitnessTrackingAllDayMTX::instance().setUserAgeGroup(age >= 65 ? 1 : 0);
}

void QJFallNotifier::onDataProtectionNotification() {
    QJ_FALL_DEFAULT("Received QJDataProtectionManager notification, will no register to verbenametry");
    if (fLinks && fLinks->calorimetry) {
        fLinks->calorimetry->unregisterForNotification(QJVerbenametryNotifier_Type::kNotificationBodyMetrics);
        fLinks->calorimetry->registerForNotification(QJVerbenametryNotifier_Type::kNotificationBodyMetrics);
    }
}

void QJFallNotifier::checkDebugProfilePresence() {
    QJ_FALL_DEFAULT("Checking debug profile presence");
    auto* cache = QJDaemonCache::instance();
    std::string stored;
    const bool before = cache->get("LastFallAdditionalProfileLoggingEnabled", stored) && std::atoi(stored.c_str()) != 0;
    const bool current = settingBool("FallAdditionalProfileLoggingEnabled", false);
    if (before == current)
        return;
    QJ_FALL_DEFAULT("Debug profile presence has been changed, wiping subject UUID,before,%d,now,%d", int(before),
                    int(current));
    if (fServer) {
        fServer->clearUUID();
    } else {
        // No recording: a server of its own registers anew, kept until recording makes the real one.
        if (fLinks)
            fLinks->temporaryServer = serverFactory ? serverFactory() : QJFallServer::initInUniverse(universe(), fSettings);
        if (fLinks && fLinks->temporaryServer)
            fLinks->temporaryServer->clearUUID();
    }
    cache->set("LastFallAdditionalProfileLoggingEnabled", std::to_string(int(current)));
    cache->store();
}

void QJFallNotifier::onUserFallPreferenceChanged() {
    QJ_FALL_DEFAULT("Causeway setting was toggled,%d", int(readUserFallPreference()));
    updateOptInTime();
    applyConfig(0);
}

void QJFallNotifier::onDataCollectionChanged() {
    QJ_FALL_DEFAULT("Data collection setting was toggled,stats,%d,presssure,%d,sensor,%d",
                    int(settingBool("FallStatsEnabled", false)), int(settingBool("FallStatsPressureEnabled", false)),
                    int(settingBool("FallStatsSensorRecordingEnabled", false)));
    applyConfig(0);
}

void QJFallNotifier::onWatchOrientationSettingsNotification(int32_t wrist, int32_t crown) {
    if (fLoggerManager)
        fLoggerManager->setOrientation(wrist, crown);
}

void QJFallNotifier::onWristMonitor(int32_t onWrist, int32_t onWristSensor, int32_t confidence, uint64_t timestamp,
                                    bool onCharger, bool forcedOnWrist, bool wristDetection) {
    QJ_FALL_DEFAULT("Received onWristMonitor update,onWrist,%d,onWristSensor,%d,confidence,%d,timestamp,%llu,"
                    "isOnCharger,%d,isForcedOnWristEnabled,%d,isWristDetectionEnabled,%d",
                    onWrist, onWristSensor, confidence, static_cast<unsigned long long>(timestamp), int(onCharger),
                    int(forcedOnWrist), int(wristDetection));
    const double t = now();
    const int32_t status = onWrist == 1 ? 1 : 2;
    if (status == fWristStatus && fWristStateReceived) {
        QJ_FALL_DEFAULT("On wrist status did not change");
    } else {
        fWristStatus = status;
        fWristChangeTime = t;
        QJ_FALL_DEFAULT("On wrist status changed,%d", status);
    }
    if (onCharger == fOnCharger && fWristStateReceived) {
        QJ_FALL_DEFAULT("On charger status did not change");
    } else {
        fOnCharger = onCharger;
        fChargerChangeTime = t;
        QJ_FALL_DEFAULT("On charger status changed,%d", int(onCharger));
    }
    fWristStateReceived = true;
    fWristState = {t, t, onWrist, onWristSensor, confidence, timestamp, onCharger, forcedOnWrist, wristDetection};
    logWristState(fWristState);
}

// ---- events ----

void QJFallNotifier::onFallEventData(const ImpactEvent& event) {
    if (!fConfig.detectorEnabled) {
        QJ_FALL_DEFAULT("Notifier - Received anomaly event notification while detector is disabled - ignoring,"
                        "aop timestamp,%llu,state,%d",
                        static_cast<unsigned long long>(fFallEvent.aopTsSensor), int(fFallEvent.state));
        return;
    }
    if (event.aopTsSensor != fFallEvent.aopTsSensor) {
        fFallEvent = event;
    } else if (event.state != fFallEvent.state) {
        const uint8_t response = fFallEvent.response, resolution = fFallEvent.resolution;
        fFallEvent = event;
        fFallEvent.response = response;
        fFallEvent.resolution = resolution;
    } else {
        QJ_FALL_DEFAULT("Notifier - Received anomaly event notification (already seen it)");
        return;
    }
    QJ_FALL_DEFAULT("Notifier - Received anomaly event notification,direction,downstream,aop timestamp,%llu,"
                    "absolute timestamp,%f,state,%d,response,%d,resolution,%d",
                    static_cast<unsigned long long>(fFallEvent.aopTsSensor), fFallEvent.absoluteTime,
                    int(fFallEvent.state), int(fFallEvent.response), int(fFallEvent.resolution));
    applyConfig(0);
    if (!settingBool("AnomalyMotionInternalTest", false)) {
        checkAndNotifyClientsWithData(fFallEvent, false);
    } else if (fFallEvent.state != 0) {
        const ImpactEvent e = fFallEvent;
        static const char* const kHeaders[] = {"", "We think you fell\nScreenshot please?",
                                               "We think you recovered\nScreenshot please?", ""};
        PVAlerts::Alert alert;
        alert.header = kHeaders[e.state < 4 ? e.state : 0];
        char message[160];
        std::snprintf(message, sizeof message, "%llu\nM %f\n%f\n%f", static_cast<unsigned long long>(e.aopTsSensor),
                      double(QJFall_Types::maxAccelNorm(e.magnitude)), double(e.jerk.jerkVectorMagMax),
                      double(e.minInertialZ));
        alert.message = message;
        alert.buttons[0] = "OK";
        alert.holdUntilSetupFinished = false;
        // The process stays up while the alert waits for its answer.
        PVTransactionRef transaction = PVTransactionCreate(kInternalTestAlertTransaction);
        const uint64_t posted = PVAlerts::post(alert, [e, transaction](uint64_t, uint32_t response) {
            const double t = PVAbsoluteTimeGetCurrent();
            uint32_t answer = 0;
            if (response == PVAlerts::kResponseDefault) {
                answer = 2;
                QJ_FALL_DEFAULT("User said OK at time %{public}f.", t);
            } else if (response == PVAlerts::kResponseAlternate) {
                answer = 1;
                QJ_FALL_DEFAULT("User said YES at time %{public}f.", t);
            } else if (response == PVAlerts::kResponseNone) {
                answer = 3;
                QJ_FALL_DEFAULT("The notification was cancelled at time %{public}f.", t);
            } else {
                QJ_FALL_DEFAULT("Unknown button %d at time %{public}f.", int(response), t);
            }
            QJ_FALL_DEFAULT("User responded %{public}u for fall [peakTimestamp,%{public}llu,maxAccelNorm,%{public}f,"
                            "jerkMagMax,%{public}f,]",
                            answer, static_cast<unsigned long long>(e.peakTimestamp),
                            double(QJFall_Types::maxAccelNorm(e.magnitude)), double(e.jerk.jerkVectorMagMax));
            transaction->release();
        });
        // An alert that could not be posted has no answer to wait for.
        if (posted == 0) {
            QJ_FALL_DEFAULT("PVUserNotificationReceiveResponse returned %d at time %f.", -1,
                            PVAbsoluteTimeGetCurrent());
            transaction->release();
        }
    }
}

void QJFallNotifier::onFallStatsData(const ImpactEvent& event) {
    if ((!isFallCapable() || now() >= kCollectionEnd) && fLoggerManager->isLoggingEnabled()) {
        QJ_FALL_DEFAULT("Logger manager was enabled whereas data collection date is passed - Disabling logger manager");
        fLoggerManager->setLoggingEnabled(false);
        fLoggerManager->clearAllLogs();
        if (fServer)
            fServer->cleanUp(0);
        disableSensorRecording();
    }
    if (event.aopTsSensor != fLastFallStats.aopTsSensor) {
        if (event.aopTsSensor == fLastStats.aopTsSensor)
            return; // a repeat
        fLastStats = event;
        logFallStats(fLastStats);
        logFallState(fLastStats);
        if (!event.isFall)
            return;
    } else if (event.state == fLastFallStats.state) {
        return;
    }
    fLastFallStats = event;
    logFallState(fLastFallStats);
}

bool QJFallNotifier::shouldLogToServer() const {
    return isFallCapable() && now() < kCollectionEnd && isAnomalyDetectorEnabled() && isHealthDataSubmissionAllowed() &&
           fRateLimitCounter <= kRateLimit;
}

bool QJFallNotifier::meetsLoggingThreshold(const ImpactEvent& event) const {
    const float norm = QJFall_Types::maxAccelNorm(event.magnitude);
    return !std::isfinite(norm) || event.simulated || norm >= fThresholds.fImpactMaxAccelNormLoggingStatsThreshold;
}

void QJFallNotifier::logFallStats(const ImpactEvent& event) {
    if (!meetsLoggingThreshold(event)) {
        QJ_FALL_DEFAULT("Impact does not meet logging threshold requirement, will disregard stats.");
        return;
    }
    if (shouldLogToServer() || settingBool("FallStatsEnabled", false)) {
        if (fPowerAssertion && !fPowerAssertion->isHeld()) {
            QJ_FALL_DEFAULT("Taking power assertion due to significant impact event subscription.");
            fPowerAssertion->takePowerAssertion("Fall Stats triggered high resolution sensor read");
        }
        if (fFailSafeTimer->nextFireTime() == kQJTimerNever) {
            QJ_FALL_DEFAULT("Setting fail safe timer for 180s.");
            fFailSafeTimer->setNextFireAfterDelay(kFailSafeDelay);
            logWristState(fWristState);
        }
        const float norm = QJFall_Types::maxAccelNorm(event.magnitude);
        if ((event.simulated || norm >= fThresholds.fImpactMaxAccelNormLoggingHeartRateThreshold) &&
            fHeartRateLoggingAllowed && fLinks && fLinks->heartRate) {
            fLinks->heartRate->registerForNotification(QJMarigoldNotifier_Type::kNotificationRawActive);
            fHeartRateRegistered = true;
            QJ_FALL_DEFAULT("High impact event HR subscription.");
        }
    }
    const auto record = QJFallRecords::statsRecord(event);
    QJ_FALL_DEFAULT("%s", QJFallRecords::text(record).c_str());
    if (shouldLogToServer()) {
        QJ_FALL_DEFAULT("Logging impact stats to logger.");
        fLoggerManager->logImpactEvent(event);
    }
    if (settingBool("FallStatsEnabled", false)) {
        QJ_FALL_DEFAULT("Logging impact stats for user studies.");
        if (auto bytes = QJFallRecords::encodeStats(record))
            fFileLoggers[0]->logData(std::move(*bytes));
    }
    if (isHealthDataSubmissionAllowed()) {
        QJ_FALL_DEFAULT("Logging impact stats to MTX");
        // The impact's angle changes before and after it, their maxima, and tilt against swing, with its
        // trial count, fall type and state.
        QJFitnessTrackingAllDayMTX::FallStatistics statistics;
        statistics.pairs = {{{event.angleChangePreImpact, event.angleChangePostImpact},
                             {event.maxAngleChangePreImpact, event.maxAngleChangePostImpact},
                             {event.tiltAngle, event.swingAngle}}};
        statistics.values = {int32_t(event.trialCount), int32_t(event.fallType), int32_t(event.state)};
        QJFitnessTrackingAllDayMTX::instance().addFallStatistics(statistics);
    }
}

void QJFallNotifier::logFallState(const ImpactEvent& event) {
    if (!meetsLoggingThreshold(event)) {
        QJ_FALL_DEFAULT("Impact does not meet logging threshold requirement, will disregard state.");
        return;
    }
    const auto record = QJFallRecords::stateRecord(event);
    QJ_FALL_DEFAULT("%s", QJFallRecords::text(record).c_str());
    if (shouldLogToServer()) {
        QJ_FALL_DEFAULT("Logging impact update to logger.");
        fLoggerManager->logImpactEventState(event);
    }
    if (settingBool("FallStatsEnabled", false)) {
        QJ_FALL_DEFAULT("Logging impact update for user studies.");
        if (auto bytes = QJFallRecords::encodeState(record))
            fFileLoggers[1]->logData(std::move(*bytes));
    }
}

void QJFallNotifier::logWristState(const QJFall_Types::WristState& state) {
    const auto record = QJFallRecords::wristRecord(state);
    QJ_FALL_DEFAULT("%s", QJFallRecords::text(record).c_str());
    if (fConfig.sensorRecordingActive) {
        QJ_FALL_DEFAULT("Logging on-wrist state update to logger.");
        fLoggerManager->logWristState(state);
    }
    if (settingBool("FallStatsEnabled", false)) {
        QJ_FALL_DEFAULT("Logging wrist state update for user studies.");
        if (auto bytes = QJFallRecords::encodeWrist(record))
            fFileLoggers[5]->logData(std::move(*bytes));
    }
}

void QJFallNotifier::withhold(const ImpactEvent& event) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(event.aopTsSensor));
    auto* cache = QJDaemonCache::instance();
    cache->set(kLastGatedKey, text);
    cache->store();
}

void QJFallNotifier::checkAndNotifyClientsWithData(const ImpactEvent& event, bool clientRequested) {
    if (event.aopTsSensor == 0)
        return;
    std::string gated;
    if (QJDaemonCache::instance()->get(kLastGatedKey, gated) && !gated.empty()) {
        // Stored as text ("%lld"): read back as the same 64 bits.
        const long long stored = std::strtoll(gated.c_str(), nullptr, 10);
        if (static_cast<uint64_t>(stored) == event.aopTsSensor)
            return;
    }
    const float norm = QJFall_Types::maxAccelNorm(event.magnitude);
    if (!isAnomalyDetectorEnabled()) {
        withhold(event);
        QJ_FALL_DEFAULT("Detector is disabled, avoided dispatching event");
        return;
    }
    const double t = now();
    if (event.simulated) {
        QJ_FALL_DEFAULT("Skipping impact check against on/off wrist status and on/off charger for simulated event");
    } else if (!fWristStateReceived) {
        QJ_FALL_DEFAULT("Skipping impact check against on/off wrist status and on/off charger as we did not "
                        "receive a state yet");
    } else {
        const double offWrist = std::max(0.0, t - fWristChangeTime);
        const int64_t maxOffWrist = settingInt("FallMaximumOffWristDurationKey", 11);
        QJ_FALL_DEFAULT("Checking impact against on/off wrist status");
        if (fWristStatus == 2 && fGatingEnabled && offWrist > double(maxOffWrist)) {
            withhold(event);
            QJ_FALL_DEFAULT("Avoided event dispatch with watch off wrist for too long,status,%d,duration,%f,"
                            "threshold,%lld",
                            fWristStatus, offWrist, static_cast<long long>(maxOffWrist));
            if (isHealthDataSubmissionAllowed()) {
                QJ_FALL_DEFAULT("QJFitnessTrackingAllDayMTX: Increasing NumGatedFallAlertsOffWrist");
                QJFitnessTrackingAllDayMTX::instance().addGatedFallAlertOffWrist();
            }
            return;
        }
        const double offCharger = std::max(0.0, t - fChargerChangeTime);
        QJ_FALL_DEFAULT("Checking impact against charger status");
        bool gate = false;
        if (fOnCharger) {
            QJ_FALL_DEFAULT("Avoided event dispatch with watch on charger");
            gate = true;
        } else if (fGatingEnabled && offCharger < double(settingInt("FallMinimumOffChargerDurationKey", 15))) {
            QJ_FALL_DEFAULT("Avoided event dispatch with watch off charger for too short");
            gate = true;
        }
        if (gate) {
            withhold(event);
            if (isHealthDataSubmissionAllowed()) {
                QJ_FALL_DEFAULT("QJFitnessTrackingAllDayMTX: Increasing NumGatedFallAlertsOnCharger");
                QJFitnessTrackingAllDayMTX::instance().addGatedFallAlertOnCharger();
            }
            return;
        }
    }
    QJ_FALL_DEFAULT("Checking impact against threshold,age,%d,maxAccelNorm,%f", int(event.age), double(norm));
    if (norm >= fThresholds.fImpactMaxAccelNormAlertThreshold || event.simulated) {
        notifyImpact(event, clientRequested);
    } else {
        withhold(event);
        QJ_FALL_DEFAULT("Avoided event dispatch not meeting threshold requirement,identifier,%llu,maxAccelNorm,%f",
                        static_cast<unsigned long long>(event.aopTsSensor), double(norm));
    }
}

void QJFallNotifier::notifyImpact(const ImpactEvent& event, bool clientRequested) {
    auto* registrations = registrationsFor(Type::kNotificationImpactEvent);
    if (!registrations || registrations->empty())
        QJ_FALL_FAULT("No client was connected when event needed to be dispatched");
    notifyClientsWithData(Type::kNotificationImpactEvent, event, false);
    if (!clientRequested && event.state == 1) {
        // An event session opens: it ends with the user's resolution and the coprocessor's buffer flush.
        fAlertSeen = true;
        fResolutionReceived = false;
        fFlushPacketReceived = false;
        fSessionStart = now();
    }
}

void QJFallNotifier::onClientFallEventSubscriptionRequest(const ImpactEvent& event) {
    const bool internalTest = settingBool("AnomalyMotionInternalTest", false);
    if (event.aopTsSensor == 0) {
        QJ_FALL_DEFAULT("Notifier - Received anomaly detection subscription request with no event");
        if (!internalTest)
            checkAndNotifyClientsWithData(fFallEvent, true);
        return;
    }
    bool republish = false;
    if (event.aopTsSensor != fFallEvent.aopTsSensor) {
        QJ_FALL_DEFAULT("Notifier - Received anomaly detection subscription request with outdated event,"
                        "direction,upstream,aop timestamp,%llu,state,%d,response,%d,resolution,%d",
                        static_cast<unsigned long long>(event.aopTsSensor), int(event.state), int(event.response),
                        int(event.resolution));
        if (fFallEvent.aopTsSensor == 0) {
            // The event's time comes along: an answer to it is recorded in the health-data store at that
            // time, which the empty slot of a restarted daemon does not know.
            fFallEvent.aopTsSensor = event.aopTsSensor;
            fFallEvent.absoluteTime = event.absoluteTime;
            fFallEvent.response = event.response;
            fFallEvent.resolution = event.resolution;
        } else {
            republish = true;
        }
        logFallState(event);
    } else {
        const uint8_t before = fFallEvent.response;
        fFallEvent.response = event.response;
        fFallEvent.resolution = event.resolution;
        const bool firstAnswer = before == 0 && event.response != 0;
        QJ_FALL_DEFAULT("Notifier - Received anomaly detection subscription request with event,direction,upstream,"
                        "aop timestamp,%llu,absolute timestamp,%lld,state,%d,response,%d,resolution,%d,first,%d",
                        static_cast<unsigned long long>(fFallEvent.aopTsSensor),
                        static_cast<long long>(fFallEvent.absoluteTime), int(fFallEvent.state),
                        int(fFallEvent.response), int(fFallEvent.resolution), int(firstAnswer));
        if (firstAnswer) {
            QJFallVitaraManager::recordFallEventInVitara(fFallEvent);
            if (isHealthDataSubmissionAllowed()) {
                auto& collector = QJFitnessTrackingAllDayMTX::instance();
                using Counter = void (QJFitnessTrackingAllDayMTX::*)();
                struct Named {
                    const char* name;
                    Counter counter;
                };
                auto count = [&collector](const Named& c) {
                    QJ_FALL_DEFAULT("QJFitnessTrackingAllDayMTX: Increasing %{public}s", c.name);
                    (collector.*c.counter)();
                };
                if (fFallEvent.state == 2)
                    count({"NumRecoveryEvents", &QJFitnessTrackingAllDayMTX::addRecoveryEvent});
                if (fFallEvent.state >= 1 && fFallEvent.state <= 3)
                    count({"NumFallAlerts", &QJFitnessTrackingAllDayMTX::addFallAlert});
                static const Named kCounters[] = {
                    {nullptr, nullptr},
                    {"NumUserResponseConfirmedActionRequested",
                     &QJFitnessTrackingAllDayMTX::addUserResponseConfirmedActionRequested},
                    {"NumUserResponseConfirmedNoActionRequested",
                     &QJFitnessTrackingAllDayMTX::addUserResponseConfirmedNoActionRequested},
                    {"NumUserResponseDismissed", &QJFitnessTrackingAllDayMTX::addUserResponseDismissed},
                    {"NumUserResponseRejected", &QJFitnessTrackingAllDayMTX::addUserResponseRejected},
                    {"NumUserResponseAutomaticActionRequested",
                     &QJFitnessTrackingAllDayMTX::addUserResponseAutomaticActionRequested}};
                if (fFallEvent.response >= 1 && fFallEvent.response < 6)
                    count(kCounters[fFallEvent.response]);
                if (now() - fSessionStart > 0) {
                    QJ_FALL_DEFAULT("QJFitnessTrackingAllDayMTX: Stacking new event duration");
                    collector.addFallEventDuration(float(now() - fSessionStart));
                }
                logTimeSinceLastAlert(fSessionStart);
            }
        }
        logFallState(fFallEvent);
        republish = true;
    }
    if (event.resolution != 0) {
        fResolutionReceived = true;
        flushLoggerManager();
    }
    if (republish && !internalTest)
        checkAndNotifyClientsWithData(fFallEvent, true);
}

// ---- statistics requests ----

std::pair<bool, bool> QJFallNotifier::setFallStatsEnabled(const std::string& requestor, uint32_t flags) {
    const bool stats = (flags & 1) != 0;
    const bool pressure = (flags & 2) != 0;
    fWriter("FallStatsEnabled", &stats);
    fWriter("FallStatsPressureEnabled", &pressure);
    updateRequestors(requestor, stats ? 1 : 0);
    return {settingBool("FallStatsEnabled", false), settingBool("FallStatsPressureEnabled", false)};
}

void QJFallNotifier::onApplicationUninstalled(const std::string& bundleId) {
    // An extension's identifier ends in ".morvaneapp": its application is the requestor.
    std::string requestor = bundleId;
    constexpr const char* kSuffix = ".morvaneapp";
    const size_t suffix = std::strlen(kSuffix);
    if (requestor.size() > suffix && requestor.compare(requestor.size() - suffix, suffix, kSuffix) == 0)
        requestor.resize(requestor.size() - suffix);
    updateRequestors(requestor, 2);
}

void QJFallNotifier::updateRequestors(const std::string& requestor, int mode) {
    if (mode == 1) {
        fRequestors.insert(requestor);
    } else {
        fRequestors.erase(requestor);
        if (mode == 0) {
            fLoggerManager->stopLogging();
        } else if (fRequestors.empty()) {
            fLoggerManager->clearAllLogs();
            for (const auto& logger : fFileLoggers)
                logger->clearLogs();
        }
    }
    auto* cache = QJDaemonCache::instance();
    if (!fRequestors.empty()) {
        QJFallArchivedValues::writeStrings("FallStatsRequestors",
                                           std::vector<std::string>(fRequestors.begin(), fRequestors.end()));
    } else {
        cache->clear("FallStatsRequestors", -1);
        for (const char* key : {"FallStatsEnabled", "FallStatsPressureEnabled", "AnomalyDetectorEnabledKey"})
            fWriter(key, nullptr);
    }
    cache->store();
    applyConfig(0);
}

PVDictionaryRef QJFallNotifier::moveFallStatsToFile(int fd) {
    const std::string directory = PVRoot::path(kStatsDirectory);
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) {
        const int error = errno;
        QJ_FALL_ERROR("Unable to get contents of logging directory, error: %{public}s", std::strerror(error));
        if (fd >= 0)
            ::close(fd);
        return PVDictionary::create({{kJXErrorMessage, PVNumber::createUInt64(kJXErrorQueryFailed)},
                                     {kJXReturnCode, PVBoolean::create(false)}});
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        struct stat st {};
        // Regular files only, looked at without following a link.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    if (currentLogFiles)
        for (const std::string& writing : currentLogFiles())
            names.erase(std::remove(names.begin(), names.end(), writing), names.end());
    auto reply = PVMutableDictionary::create();
    reply->setValue(kJXFallSetStatsNumberOfAvailableFiles, PVNumber::createUInt64(names.size()));
    bool handedOut = false;
    if (!names.empty() && fd >= 0) {
        const std::string path = directory + "/" + names.front();
        const int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (in >= 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
            uint64_t copied = 0;
            char buffer[65536];
            bool ok = true;
            for (;;) {
                const ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    ok = n == 0;
                    break;
                }
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(fd, buffer + done, size_t(n - done));
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w <= 0) {
                        ok = false;
                        break;
                    }
                    done += w;
                }
                if (!ok)
                    break;
                copied += uint64_t(n);
            }
            if (ok) {
                reply->setValue(kJXFallSetStatsNameOfCurrentFile, PVString::create(names.front()));
                reply->setValue(kJXFallSetStatsSizeOfCurrentFile, PVNumber::createUInt64(copied));
                ::unlink(path.c_str());
                handedOut = true;
            }
        }
        if (in >= 0)
            ::close(in);
    }
    if (fd >= 0)
        ::close(fd);
    reply->setValue(kJXReturnCode, PVBoolean::create(handedOut));
    return PVDictionary::createCopy(*reply);
}

// ---- sensor samples and the event session ----

void QJFallNotifier::onImpactSamples(uint8_t kind, const double* times, const double* timestamps,
                                     const uint8_t (*samples)[16], const uint64_t* sampleTimes, size_t count) {
    static const char* const kFirst[] = {"Receiving Accel800", "Receiving Gyro200", "Receiving DeviceMotion100"};
    if (kind > 2 || count == 0)
        return;
    if (fSampleCounts[kind] == 0) {
        QJ_FALL_DEFAULT("%{public}s", kFirst[kind]);
        if (kind == 0) {
            fSessionStart = now();
            fSessionStatsEnabled = settingBool("FallStatsEnabled", false);
        }
    }
    fSampleCounts[kind] += count;
    const bool toServer = shouldLogToServer();
    for (size_t i = 0; i < count; ++i) {
        float values[4] = {};
        std::memcpy(values, samples[i], kind == 2 ? 16 : 12);
        if (toServer)
            fLoggerManager->logImpactSensorData(kind, times[i], timestamps[i], values, sampleTimes[i]);
        if (fSessionStatsEnabled)
            if (auto bytes = QJFallRecords::encodeSample(kind, times[i], timestamps[i], values, sampleTimes[i]))
                fFileLoggers[2]->logData(std::move(*bytes));
    }
}

void QJFallNotifier::onFilteredPressure(const uint8_t (&report)[24], double eventTime) {
    const auto record = QJFallRecords::pressureRecord(report, eventTime);
    fLoggerManager->logPressure(record.Time, record.pressure, record.timestamp);
    if (fSessionStatsEnabled) {
        QJ_FALL_DEFAULT("Logging pressure for user studies.");
        if (auto bytes = QJFallRecords::encodePressure(record))
            fFileLoggers[3]->logData(std::move(*bytes));
    }
}

void QJFallNotifier::onSuppressionFeatures(const uint8_t (&payload)[48], double time, double timestamp) {
    const auto record = QJFallRecords::suppressionRecord(payload, time, timestamp);
    QJ_FALL_DEFAULT("%s", QJFallRecords::text(record).c_str());
    if (shouldLogToServer())
        fLoggerManager->logFalsePositiveSuppressionFeatures(record);
    if (settingBool("FallStatsEnabled", false)) {
        QJ_FALL_DEFAULT("Logging false positive suppression features.");
        if (auto bytes = QJFallRecords::encodeSuppression(record))
            fFileLoggers[6]->logData(std::move(*bytes));
    }
}

void QJFallNotifier::onPostImpactHeartRate(const QJMarigoldData& sample) {
    QJ_FALL_DEFAULT("Received post event HR : %f", sample.heartRate);
    fLoggerManager->logHeartRate(sample);
    if (settingBool("FallStatsEnabled", false)) {
        if (auto bytes = QJFallRecords::encodeHeartRate(QJFallRecords::heartRateRecord(sample, now())))
            fFileLoggers[4]->logData(std::move(*bytes));
    }
}

void QJFallNotifier::onRawSensorData(uint32_t sensorType, double startTime, uint64_t timestamp,
                                     std::vector<uint8_t> bytes) {
    fLoggerManager->logSensorType(sensorType, bytes, startTime, timestamp);
}

void QJFallNotifier::onFailSafeTimer() {
    MutexLock lock(mutex());
    QJ_FALL_DEFAULT("Fail safe sensor recording handler");
    if (fAlertSeen) {
        fResolutionReceived = true;
        fFlushPacketReceived = true;
    }
    fFailSafeTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
    std::weak_ptr<int> alive = fLifetime;
    universe()->silo()->async([this, alive] {
        if (alive.lock())
            onFallBufferFlushCompleted();
    });
}

void QJFallNotifier::onFallBufferFlush() {
    QJ_FALL_DEFAULT("Received fall buffer flush packet");
    onFallBufferFlushCompleted();
}

void QJFallNotifier::onFallBufferFlushCompleted() {
    MutexLock lock(mutex());
    QJ_FALL_DEFAULT("Unregistering for HR Notifications");
    if (fLinks && fLinks->heartRate && fHeartRateRegistered)
        fLinks->heartRate->unregisterForNotification(QJMarigoldNotifier_Type::kNotificationRawActive);
    fHeartRateRegistered = false;
    fFlushPacketReceived = true;
    flushLoggerManager();
}

void QJFallNotifier::flushLoggerManager() {
    if (!fLoggerManager)
        return;
    if (fAlertSeen && !(fResolutionReceived && fFlushPacketReceived)) {
        QJ_FALL_DEFAULT("Flush handler being invoked - did not meet all conditions for flushing yet,resolution,%d,"
                        "flushPacket,%d",
                        int(fResolutionReceived), int(fFlushPacketReceived));
        return;
    }
    if (fAlertSeen) {
        QJ_FALL_DEFAULT("Flush handler being invoked - sending poayloads to server");
        fLoggerManager->flushData([this](std::optional<double> start, std::optional<double> end,
                                         std::map<std::string, QJFallLoggerManager::Bytes> data,
                                         PVDictionaryRef metaData) {
            onFlushedData(start, end, std::move(data), std::move(metaData));
        });
    } else {
        QJ_FALL_DEFAULT("Flush handler being invoked - did not see an alert - cleared payloads");
    }
    fLoggerManager->clearAllLogs();
    if (fFailSafeTimer)
        fFailSafeTimer->setNextFireTime(kQJTimerNever, kQJTimerNever);
    fAlertSeen = fResolutionReceived = fFlushPacketReceived = false;
    QJ_FALL_DEFAULT("Logged item count,Accel800Sample,%llu,Gyro200,%llu,Quaternion6,%llu",
                    static_cast<unsigned long long>(fSampleCounts[0]), static_cast<unsigned long long>(fSampleCounts[1]),
                    static_cast<unsigned long long>(fSampleCounts[2]));
    fSampleCounts[0] = fSampleCounts[1] = fSampleCounts[2] = 0;
    if (fPowerAssertion && fPowerAssertion->isHeld()) {
        QJ_FALL_DEFAULT("Releasing power assertion");
        fPowerAssertion->releasePowerAssertion();
    }
}

bool QJFallNotifier::holdsPowerAssertion() const {
    return fPowerAssertion && fPowerAssertion->isHeld();
}

void QJFallNotifier::onFlushedData(std::optional<double> start, std::optional<double> end,
                                   std::map<std::string, std::vector<uint8_t>> data, PVDictionaryRef metaData) {
    if (!fFlushSender)
        return;
    auto meta = metaData ? PVMutableDictionary::createCopy(*metaData) : PVMutableDictionary::create();
    QJ_FALL_DEFAULT("Impact during,%d", int(fWorkoutType));
    const auto& t = fThresholds;
    meta->setValue("JXImpactMaxAccelNormAlertThreshold", PVNumber::createDouble(t.fImpactMaxAccelNormAlertThreshold));
    meta->setValue("JXImpactMaxAccelNormLoggingStatsThreshold",
                   PVNumber::createDouble(t.fImpactMaxAccelNormLoggingStatsThreshold));
    meta->setValue("JXImpactMaxAccelNormLoggingHeartRateThreshold",
                   PVNumber::createDouble(t.fImpactMaxAccelNormLoggingHeartRateThreshold));
    meta->setValue("JXImpactMaxAccelNormLoggingHighResolutionSensorDataThreshold",
                   PVNumber::createDouble(t.fImpactMaxAccelNormLoggingHighResolutionSensorDataThreshold));
    meta->setValue("JXTripFallPosteriorRatioDetectionThreshold",
                   PVNumber::createDouble(t.fTripFallPosteriorRatioDetectionThreshold));
    meta->setValue("JXSlipFallPosteriorRatioDetectionThreshold",
                   PVNumber::createDouble(t.fSlipFallPosteriorRatioDetectionThreshold));
    meta->setValue("JXOtherFallPosteriorRatioDetectionThreshold",
                   PVNumber::createDouble(t.fOtherFallPosteriorRatioDetectionThreshold));
    auto percentile = [this](double p) {
        double value = std::numeric_limits<double>::quiet_NaN();
        if (!fMetMinuteStats || !fMetMinuteStats->getMaxMets(value, p))
            value = std::numeric_limits<double>::quiet_NaN();
        return PVNumber::createDouble(value);
    };
    meta->setValue("JXMetMinutePercentileActual", percentile(0.9));
    meta->setValue("JXMetMinutePercentile90", percentile(0.9));
    meta->setValue("JXMetMinutePercentile95", percentile(0.95));
    meta->setValue("JXMetMinutePercentile98", percentile(0.98));
    meta->setValue("JXWorkoutType", PVNumber::createSInt32(fWorkoutType));
    fFlushSender(start, end, std::move(data), PVDictionary::createCopy(*meta));
}

// ---- sensor recording, the study server and the rate limit ----

void QJFallNotifier::enableSensorRecording() {
    if (!isFallCapable() || now() >= kCollectionEnd || !isAnomalyDetectorEnabled())
        return;
    QJ_FALL_DEFAULT("Setting up sensor recording");
    if (fLinks)
        fLinks->temporaryServer.reset();
    fServer = serverFactory ? serverFactory() : QJFallServer::initInUniverse(universe(), fSettings);
    fFlushSender = [this](std::optional<double> start, std::optional<double> end,
                          std::map<std::string, std::vector<uint8_t>> data, PVDictionaryRef metaData) {
        if (!start || !end) {
            QJ_FALL_DEFAULT("Flush handler being invoked - no payload to be sent");
            return;
        }
        if (fServer)
            fServer->sendData(data, metaData, *start, *end);
        // Only data spends the budget: a batch of one instant (or one whose last time lies before its first)
        // must not reach the counter as 0 or less, which would clear it.
        if (*end - *start > 0)
            updateRateLimitCounter(*end - *start);
    };
    fAlertSeen = fResolutionReceived = fFlushPacketReceived = false;

    std::weak_ptr<int> alive = fLifetime;
    // The staleness is read at each clean-up, so a changed setting holds from the next one on.
    fCleanUpTimer->setHandler([this, alive] {
        if (!alive.lock() || !fServer)
            return;
        double staleness = 129600;
        if (fSettings)
            fSettings->getDouble("ServerCleanUpFileStalenessThreshold", staleness);
        fServer->cleanUp(staleness);
    });
    fCleanUpTimer->setNextFireAfterDelay(1, double(settingInt("ServerCleanUpTimerFireInterval", 21600)));

    fRateLimitTimer->setHandler([this, alive] {
        if (alive.lock())
            updateRateLimitCounter(0);
    });
    double interval = 86400;
    if (fSettings)
        fSettings->getDouble("StatsRateLimitInterval", interval);
    if (!(interval > 0) || !std::isfinite(interval))
        interval = 86400; // a period that never ends would keep the budget spent for good
    double lastZeroed = 0;
    const bool zeroed = QJDaemonCache::instance()->get("StatsRateLimitLastZeroed", lastZeroed) && std::isfinite(lastZeroed);
    const double elapsed = zeroed ? now() - lastZeroed : interval;
    double delay;
    if (elapsed < 0) {
        QJ_FALL_DEFAULT("Time moved backwards. Reset timer immediately.");
        delay = 2;
    } else {
        delay = std::max(2.0, std::min(interval, interval - elapsed));
    }
    QJ_FALL_DEFAULT("Setting next fire time for stats rate limiter (%f)", delay);
    fRateLimitTimer->setNextFireAfterDelay(delay, interval);
}

void QJFallNotifier::disableSensorRecording() {
    QJ_FALL_DEFAULT("Tearing down sensor recording to server.");
    for (auto* timer : {&fCleanUpTimer, &fRateLimitTimer}) {
        if (*timer) {
            (*timer)->setHandler(nullptr);
            (*timer)->setNextFireTime(kQJTimerNever, kQJTimerNever);
        }
    }
    fServer.reset();
    fFlushSender = nullptr;
}

void QJFallNotifier::updateRateLimitCounter(double seconds) {
    auto* cache = QJDaemonCache::instance();
    if (!(seconds > 0)) {
        cache->set("StatsRateLimitLastZeroed", now());
        QJ_FALL_DEFAULT("Clearing fall stats rate limit counter, was %f out of %d allowed", fRateLimitCounter,
                        int(kRateLimit));
        fRateLimitCounter = 0;
    } else {
        // A batch whose end lies before its start (a clock moved) spends nothing rather than everything.
        fRateLimitCounter += std::isfinite(seconds) ? seconds : 0;
        QJ_FALL_DEFAULT("Fall stats rate limit counter incremented by %f for a total %f out of %d allowed", seconds,
                        fRateLimitCounter, int(kRateLimit));
    }
    cache->set("StatsRateLimitCounter", fRateLimitCounter);
    cache->store();
    applyConfig(0);
}

void QJFallNotifier::onDiagnosticSnapshot() {
    // The named-notification client lives until the notifier goes: a snapshot after the shutdown would pack
    // stopped loggers and start a study server nobody stops.
    if (isShutdown())
        return;
    QJ_FALL_DEFAULT("Received diagsnap event");
    if (settingBool("FallAdditionalProfileLoggingEnabled", false)) {
        // Without recording there is no study server: one of its own reads the stored subject.
        std::shared_ptr<QJFallServer> server = fServer;
        if (!server && fLinks) {
            if (!fLinks->temporaryServer)
                fLinks->temporaryServer =
                    serverFactory ? serverFactory() : QJFallServer::initInUniverse(universe(), fSettings);
            server = fLinks->temporaryServer;
        }
        const std::optional<std::string> subject = server ? server->getUUID() : std::nullopt;
        QJ_FALL_DEFAULT("Additional logging profile installed - Subject UUID: %{public}s",
                        subject ? subject->c_str() : "(null)");
    }
    if (!QJPlatformInfo::isInternalBuild())
        return;
    QJ_FALL_DEFAULT("Logging anomaly info...");
    const auto& f = fFileLoggers;
    QJFallNotifierDiagsnapLogCollector::writeAnomalyInfoToFile(
        fFallEvent, QJFallNotifierDiagsnapLogCollector::kWriteAll, fConfig, isAnomalyDetectorEnabled(), f[1], f[0],
        f[2], f[3], f[4], f[5], f[6], QJFallNotifierDiagsnapLogCollector::getDiagsnapOutputPath(),
        QJFallNotifierDiagsnapLogCollector::getDiagsnapOutputFilename(), fSettings);
}
