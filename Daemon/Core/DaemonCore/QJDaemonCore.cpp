#include "Daemon/Core/DaemonCore/QJDaemonCore.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJVerbenametryPauseScope.h"
#include "Daemon/Core/DaemonCore/QJDaemonCoreLog.h"
#include "Daemon/Core/DaemonCore/QJDaemonDevelopmentSettings.h"
#include "Daemon/Core/DaemonCore/QJDaemonMain.h"
#include "Daemon/Core/DaemonCore/QJDaemonObsoleteData.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimatorClient.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Utilities/QJMotionLogger.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Daemon/Positioning/Tiles/Server/QJTilesManagerServer.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Platform/BackgroundActivity/PVBackgroundActivity.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJSiloConfiguration.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJRunLoopObservers.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A line of the core's own log that also goes to the legacy log at legacyLevel.
#define QJ_CORE_LOG(type, legacyLevel, format, ...)                                                          \
    QJ_COMMON_LOG(QJDaemonCoreLog(), (type), (legacyLevel), format __VA_OPT__(, ) __VA_ARGS__)

// The phases assert their mutex state with the runtime's message.
#define QJ_RUX_ASSERT(condition) PV_ASSERT_MSG((condition), "RUX assertion failed")

std::atomic<QJDaemonCore*> gCurrentCore{nullptr};
std::atomic<QJDaemonCore::AlarmFunction> gAlarm{nullptr};
std::atomic<QJDaemonCore::PauseFunction> gPause{nullptr};
std::atomic<QJDaemonCore::ObsoleteDataDeleter> gObsoleteDataDeleter{&QJDeleteObsoleteData};
std::atomic<QJDaemonCore::StartedHook> gBeforeStarted{nullptr};

void armShutdownAlarm() {
    if (auto alarmFunction = gAlarm.load())
        alarmFunction(QJDaemonCore::kShutdownAlarmSeconds);
    else
        alarm(QJDaemonCore::kShutdownAlarmSeconds);
}

PVRunLoopRef commonRunLoop() {
    PVRunLoopRef loop = QJCommonGetRunLoop();
    return loop ? loop : PVRunLoop::main();
}

// What every callback does first: name itself to the profiler, check its silo, trace when asked to.
[[nodiscard]] QJNotificationEntry enterCallback(const char* name, const void* self) {
    return QJNotificationEntry(name, *QJSilo::main(), self);
}

int32_t hardwareDefaultAutoShutdownDelay() {
    const QJPlatformInfo::Hardware hardware = QJPlatformInfo::getHardware();
    return hardware >= 1 && hardware <= 5 ? 3 : -1;
}

// The recording files' path base: the daemon's own directory for them, "IntersiloRecordings" in the
// daemon cache's store directory (below the root, mode 0700, ours, no link in it), and the setting's last
// part as the file names' prefix. The setting's directory is not used: the default lies in /tmp, where
// anybody could have placed a file or a link under a predictable name.
bool recordingPathBelowRoot(const std::string& base, std::string& out) {
    const size_t slash = base.rfind('/');
    const std::string prefix = slash == std::string::npos ? base : base.substr(slash + 1);
    if (prefix.empty() || prefix == "." || prefix == ".." || base.find("..") != std::string::npos)
        return false;
    std::string directory = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    if (directory.empty())
        return false;
    directory += "IntersiloRecordings";
    if (!PVRoot::contains(directory) || !PVRoot::makeDirectories(directory, 0700))
        return false;
    struct stat info;
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return false;
    if ((info.st_mode & 0077) != 0 && ::chmod(directory.c_str(), 0700) != 0)
        return false;
    out = directory + "/" + prefix;
    return true;
}

} // namespace

const std::array<const char*, QJDaemonCore::kLaunchServiceCount> QJDaemonCore::kLaunchServices = {
    "QJLocationController",
    "QJFilteredLocationController",
    "QJCompassDaemonClientNotifier",
    "QJTimeZoneManager",
    "QJApplicationLifecycleManager",
    "QJFenceManager",
    "QJStatusBarIconManager",
    "QJWorkoutRecorder",
    "QJWeatherNotifier",
    "QJCompassDatabase",
    "QJGyroCalibrationDatabase",
    "QJPressureCalibrationDatabase",
    "QJFitnessTrackingNotifier",
    "QJStepCountNotifier",
    "QJMotionState",
    "QJOnBodyNotifier",
    "QJMotionStateMediator",
    "QJVerbenametryNotifier",
    "QJMarigoldNotifier",
    "QJCompanionNotifier",
    "QJSedentaryTimerNotifier",
    "QJActivityLogger",
    "QJVehicleConnectionNotifier",
    "QJSensorRecorderNotifier",
    "QJMotionSyncStore",
    "QJMotionStateObserver",
    "QJMotionHintLogger",
    "QJRunningAggregatorMTX",
    "QJCompanionActivityMTXAggregator",
    "QJFallNotifier",
    "QJSpringTrackingNotifier",
    "QJFitnessMachineNotifier",
    "QJMotionAlarmNotifier",
    "QJHealthAssessmentNotifier",
    "QJSimulationController",
    "QJClientManager",
    "QJTilesManager",
    "QJCellTilesManager",
    "QJCoarseCellTilesManager",
    "QJWifiTilesManager",
    "QJRoutineMonitor",
    "QJSmootherMonitor",
    "QJHarvesterService",
    "QJSignificantVisitManager",
    "QJSuggestedActionManager",
    "QJLocationStreamer",
    "QJSensorVisitMonitor",
    "QJInternalService",
    "QJMicroLocationNotifier",
    "QJDiagnosticManager",
};

const std::array<const char*, QJDaemonCore::kRetireServiceCount> QJDaemonCore::kRetireServices = {
    "QJTelephonyService",
    "QJWifiService",
    "QJLocationController",
    "QJCompassDaemonClientNotifier",
    "QJGeomagneticModelProvider",
    "QJGyroCalibrationDatabase",
    "QJPressureCalibrationDatabase",
    "QJOnBodyNotifier",
    "QJMotionState",
    "QJStepCountNotifier",
    "QJMotionStateMediator",
    "QJVerbenametryNotifier",
    "QJMarigoldNotifier",
    "QJCompanionNotifier",
    "QJSedentaryTimerNotifier",
    "QJMotionSyncStore",
    "QJFitnessTrackingNotifier",
    "QJMotionStateObserver",
    "QJRunningAggregatorMTX",
    "QJCompanionActivityMTXAggregator",
    "QJFallNotifier",
    "QJMotionAlarmNotifier",
    "QJHealthAssessmentNotifier",
    "QJWeatherNotifier",
    "QJTimeManager",
    "QJTimeZoneManager",
    "QJCarrierSettings",
    "QJBasaltNotifier",
    "QJRoutineMonitor",
    "QJSmootherMonitor",
    "QJSignificantVisitManager",
    "QJSuggestedActionManager",
    "QJLocationStreamer",
};

const std::array<const char*, 4> QJDaemonCore::kTilesServices = {
    "QJTilesManager",
    "QJCellTilesManager",
    "QJCoarseCellTilesManager",
    "QJWifiTilesManager",
};

QJDaemonCore::QJDaemonCore() {
    initialize(QJServiceVendor::sharedInstance());
}

QJDaemonCore::QJDaemonCore(std::shared_ptr<QJServiceVendor> vendor) {
    initialize(vendor ? std::move(vendor) : QJServiceVendor::sharedInstance());
}

void QJDaemonCore::initialize(std::shared_ptr<QJServiceVendor> vendor) {
    fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), std::move(vendor));

    if (QJDaemonCore* earlier = gCurrentCore.load())
        QJ_CORE_LOG(kPVLogTypeDefault, 2, "#Warning multiple instances created - last instance %p", earlier);
    gCurrentCore.store(this);

    auto settings = QJDaemonSettings::instance();
    // Cohorts first: no service silo may exist before its cohort is known.
    QJSilo::setGlobalConfiguration(QJSiloConfigurationFromSettings(*settings));
    configureRecording();

    QJDaemonStats::instance();
    QJDaemonCache::instance();

    // Named, so that a recording configuration can name the core's conversation with the status service.
    fStatusClient = QJDaemonStatus_Type::Client::create(&QJDaemonCore::onStatusNotification, this, fUniverse,
                                                        kEntityName);

    fAutoShutdownDelay = hardwareDefaultAutoShutdownDelay();
    settings->getExact("AutoShutdownDelay", fAutoShutdownDelay);
    settings->getExact("ObsoleteDataCheckDelay", fObsoleteDataCheckDelay);

    // Never fires until armed; the never interval keeps it valid after each firing, so that it can be
    // armed again.
    fShutdownTimer = PVRunLoopTimer::create(kPVRunLoopTimerNever, kPVRunLoopTimerNever, 0,
                                            [this](PVRunLoopTimer& timer) { onShutdownTimer(timer, this); });
    commonRunLoop()->addTimer(fShutdownTimer, kPVRunLoopCommonModes);
    const double obsoleteDelay = std::isnan(fObsoleteDataCheckDelay) ? 180 : fObsoleteDataCheckDelay;
    fObsoleteDataTimer =
        PVRunLoopTimer::create(PVAbsoluteTimeGetCurrent() + obsoleteDelay, kPVRunLoopTimerNever, 0,
                               [this](PVRunLoopTimer& timer) { onObsoleteDataCheckTimer(timer, this); });
    commonRunLoop()->addTimer(fObsoleteDataTimer, kPVRunLoopCommonModes);
}

QJDaemonCore::~QJDaemonCore() {
    for (PVRunLoopTimerRef* timer : {&fShutdownTimer, &fObsoleteDataTimer}) {
        if (*timer) {
            commonRunLoop()->removeTimer(*timer, kPVRunLoopCommonModes);
            (*timer)->invalidate();
            timer->reset();
        }
    }
    fStatusClient.reset();
    fStatusProxy.reset();
    QJDaemonCore* self = this;
    gCurrentCore.compare_exchange_strong(self, nullptr);
}

QJDaemonCore* QJDaemonCore::instance() {
    return gCurrentCore.load();
}

void QJDaemonCore::configureRecording() {
    auto settings = QJDaemonSettings::instance();
    QJNameValuePair triggers;
    std::string pathBase = "/tmp/intersilo_recording";
    if (!settings->get("QJServiceVendor.RecordingTriggersFromByTo", triggers))
        return;
    settings->getExact("QJServiceVendor.RecordingPathBase", pathBase);
    std::vector<std::string> keys;
    triggers.getKeys(keys);
    std::map<std::string, std::string> map;
    for (const auto& key : keys) {
        std::string from;
        if (triggers.get(key.c_str(), from))
            map[key] = from;
    }
    if (map.empty())
        return;
    std::string path;
    if (!recordingPathBelowRoot(pathBase, path)) {
        PVLOG_FAULT(QJDaemonCoreLog(),
                    "{\"msg%{public}.0s\":\"recording path base refused\", \"path\":%{public, "
                    "location:escape_only}s}",
                    "", pathBase.c_str());
        return;
    }
    fUniverse->vendor()->setRecordingTriggerMap(map, path);
}

void QJDaemonCore::ensure(const char* name) {
    fUniverse->vendor()->ensureServiceIsRunning(name);
}

bool QJDaemonCore::run(std::unique_ptr<PVTraceActivity> setupActivity) {
    MutexLock lock(fMutex);
    startInitialize();
    startRun(std::move(setupActivity));
    startCleanup();
    const bool result = fResult;
    if (auto pauseFunction = gPause.load())
        pauseFunction(kCleanupPauseSeconds);
    else
        settle(kCleanupPauseSeconds);
    return result;
}

void QJDaemonCore::settle(unsigned seconds) {
    // The pause lets the work the cleanup left on the queues finish before the teardown; it ends when
    // there is none left (the main queue's own items run meanwhile; the main loop's sources do not, so
    // a signal now only re-arms the alarm), and waits no longer than the seconds given, which a blind
    // sleep always took.
    const uint64_t end = PVMachAbsoluteTime() + uint64_t(seconds) * 1000000000ull;
    while (PVMachAbsoluteTime() < end) {
        const bool ran = PVDispatchMainQueueDrain() > 0;
        if (!ran && PVActivity::outstanding() == 0)
            return;
        if (!ran)
            PVActivity::waitIdle(std::min(0.02, double(end - PVMachAbsoluteTime()) * 1e-9));
    }
}

void QJDaemonCore::startInitialize() {
    QJ_RUX_ASSERT((fMutex).__assertOwned());
    const PVTraceActivity activity("QJ: startInitialize");
    PVLOG_DEFAULT(QJDaemonCoreLog(),
                  "{\"msg%{public}.0s\":\"startInitialize\", \"event\":%{public, location:escape_only}s}", "",
                  "activity");
    if (fStatusClient)
        fStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationLingerChanged);
    launchServicesWithLaunchEvents();
}

void QJDaemonCore::startTilesQueryServer() {
    static std::shared_ptr<QJTilesManagerServer> sServer = QJTilesManagerServer::instance(
        std::make_shared<QJIntersiloUniverse>(QJTilesManagerServer::silo(), fUniverse->vendor()));
    sServer->beginService();
}

void QJDaemonCore::launchServicesWithLaunchEvents() {
    auto vendor = fUniverse->vendor();
    bool privateMode = false;
    if (QJDaemonCache::instance()->get("PrivateMode", privateMode)) {
        if (auto provider =
                vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider"))
            provider->setPrivateMode(privateMode);
    }
    for (int i = 0; i < 7; ++i)
        ensure(kLaunchServices[i]);
    // A delivery of more than one buffered step-count entry pauses the calorimetry until the step
    // counts it carried have been taken.
    QJMotionCoprocessorInterface::setBufferedDeliveryScope(
        [weak = std::weak_ptr<QJIntersiloUniverse>(fUniverse)](size_t records) -> std::shared_ptr<void> {
            auto universe = weak.lock();
            if (!universe)
                return nullptr;
            return std::make_shared<QJVerbenametryPauseScope>(std::move(universe), records > 1);
        });
    QJMotionCoprocessorInterface::instance();
    // Made now so that the coprocessor's re-arm after a configuration reaches it.
    QJActivityAlarmConcentrator::instance();
    // The sensor notifiers belong to the motion thread; made there now, so the gyro's calibration record
    // is read at launch. Their HID streams start with their first dispatcher.
    QJMotionCore::runAsync([] {
        QJAccelerometer::instance();
        QJGyro::instance();
        QJGyroBiasEstimatorClient::instance();
    });
    QJCompass::instance();
    QJMotionLogger::instance();
    for (int i = 7; i < 40; ++i)
        ensure(kLaunchServices[i]);
    startTilesQueryServer();
    for (int i = 40; i < kLaunchServiceCount; ++i)
        ensure(kLaunchServices[i]);

    QJNameValuePair plist;
    const std::string path = PVRoot::path(kLaunchPlistPath);
    QJNameValuePair launchEvents;
    if (!plist.loadFromFile(path.c_str()) || !plist.get(kLaunchEventsKey, launchEvents)) {
        QJ_CORE_LOG(kPVLogTypeFault, 0, "no LaunchEvents found");
        return;
    }
    QJNameValuePair activities;
    if (!launchEvents.get(kScheduledActivitiesKey, activities)) {
        QJ_CORE_LOG(kPVLogTypeFault, 0, "no background activities registered under %{public}s",
                    kScheduledActivitiesKey);
        return;
    }
    std::vector<std::string> identifiers;
    activities.getKeys(identifiers);
    for (const auto& identifier : identifiers) {
        const std::string service = identifier.substr(0, identifier.find('.'));
        PVLOG_DEFAULT(
            QJDaemonCoreLog(),
            "{\"msg%{public}.0s\":\"launching service for background activity\", \"service\":%{public, "
            "location:escape_only}s, \"activity\":%{public, location:escape_only}s}",
            "", service.c_str(), identifier.c_str());
        // The scheduler learns the activity's criteria before its service checks it in.
        QJNameValuePair criteria;
        activities.get(identifier.c_str(), criteria);
        PVBackgroundActivityScheduler::declare(identifier,
                                               PVDictionary::createCopy(*criteria.getDictionary()));
        vendor->ensureServiceIsRunning(service);
    }
}

void QJDaemonCore::startRun(std::unique_ptr<PVTraceActivity> setupActivity) {
    beginRun(std::move(setupActivity));
    while (fRunning.load() == 1) {
        QJMutexUnlock(fMutex);
        QJ_RUX_ASSERT((fMutex).__assertNotOwned());
        commonRunLoop()->run();
        QJMutexLock(fMutex);
    }
}

void QJDaemonCore::beginRun(std::unique_ptr<PVTraceActivity> setupActivity) {
    {
        QJ_RUX_ASSERT((fMutex).__assertOwned());
        const PVTraceActivity activity("QJ: startRun");
        PVLOG_DEFAULT(QJDaemonCoreLog(),
                      "{\"msg%{public}.0s\":\"startRun\", \"event\":%{public, location:escape_only}s}", "",
                      "activity");
        QJDaemonCache* cache = QJDaemonCache::instance();
        bool cleanShutdown = true;
        if (cache->get("CleanShutdown", cleanShutdown) && !cleanShutdown)
            QJ_CORE_LOG(kPVLogTypeError, 0, "vantaged was started after an unclean shutdown");
        cache->set("CleanShutdown", false);
        cache->store();

        QJDaemonWrapRunLoopWithAutoreleasePool(commonRunLoop(), kPVRunLoopDefaultMode);
        bool profileObserver = false;
        QJDaemonSettings::instance()->getExact("RunLoopProfileObserver", profileObserver);
        QJ_CORE_LOG(kPVLogTypeDebug, 2, "OBSERVER: ProfileObserver = %d", profileObserver);
        if (profileObserver)
            installProfileObserver(kPVRunLoopDefaultMode);

        if (StartedHook hook = gBeforeStarted.load())
            hook();
        const size_t observers = PVNotify::post(kStartedNotification);
        PVLOG_DEFAULT(QJDaemonCoreLog(),
                      "{\"msg%{public}.0s\":\"posted started notification\", \"name\":\"%{public}s\", "
                      "\"observers\":%{public}zu}",
                      "", kStartedNotification, observers);
        fRunning.store(1);
        if (fAutoShutdownDelay != -1) {
            QJ_CORE_LOG(kPVLogTypeDebug, 2, "starting idle shutdown timer of %d seconds",
                        kFirstIdleCheckSeconds);
            scheduleShutdown(kFirstIdleCheckSeconds);
        }
    }
    // Everything up to here belongs to the daemon's set-up.
    setupActivity.reset();
}

void QJDaemonCore::installProfileObserver(const PVRunLoopMode& mode) {
    QJInstallRunLoopProfileObserver(commonRunLoop(), mode);
}

void QJDaemonCore::holdShutdownForTesting() {
    const double hold =
        QJDaemonDevelopmentSettings::number(QJDaemonDevelopmentSettings::kShutdownHoldSeconds, 0);
    if (!(hold > 0))
        return;
    PVLOG_DEFAULT(QJDaemonCoreLog(),
                  "{\"msg%{public}.0s\":\"#Warning holding shutdown for testing\", \"seconds\":%{public}.3f}",
                  "", hold);
    // Real time on purpose: only the shutdown alarm may end this.
    const unsigned whole = hold > 86400 ? 86400u : static_cast<unsigned>(std::ceil(hold));
    for (unsigned left = whole; left > 0;)
        left = sleep(left);
}

void QJDaemonCore::startCleanup() {
    QJ_RUX_ASSERT((fMutex).__assertOwned());
    const PVTraceActivity activity("QJ: startCleanup");
    PVLOG_DEFAULT(QJDaemonCoreLog(),
                  "{\"msg%{public}.0s\":\"startCleanup\", \"event\":%{public, location:escape_only}s}", "",
                  "activity");
    holdShutdownForTesting();
    PVNotify::cancelAll(this);
    QJDaemonCache::instance()->set("CleanShutdown", true);
    ensure("QJClientManager");
    if (auto server = QJTilesManagerServer::instance())
        server->shutdown();
    for (const char* name : kTilesServices)
        fUniverse->vendor()->retireServiceWithName(name);
}

void QJDaemonCore::scheduleShutdown(int seconds) {
    MutexLock lock(fMutex);
    if (fRunning.load() != 1)
        return;
    if (seconds == -1)
        seconds = fAutoShutdownDelay;
    if (seconds < 0)
        return;
    QJ_CORE_LOG(kPVLogTypeDebug, 2, "no more clients, %d second(s) to auto-shutdown", seconds);
    QJCommonSetTimerNowPlusDelay(fShutdownTimer, seconds);
}

bool QJDaemonCore::shutdown(bool force) {
    const PVTraceActivity activity("QJ: vantaged shutting down");
    PVLOG_DEFAULT(
        QJDaemonCoreLog(),
        "{\"msg%{public}.0s\":\"vantaged shutting down\", \"event\":%{public, location:escape_only}s, "
        "\"force\":%{public}hhd, \"killerPid\":%{public}d}",
        "", "activity", static_cast<char>(force), gQJDaemonKillerPid.load());
    // From here the process ends with status 1 unless the teardown finishes in time, accepted or not.
    armShutdownAlarm();
    MutexLock lock(fMutex);
    int32_t expected = 1;
    if (!fRunning.compare_exchange_strong(expected, 0))
        return false;
    fResult = force;
    for (const char* name : kRetireServices)
        fUniverse->vendor()->retireServiceWithName(name);
    commonRunLoop()->stop();
    return true;
}

bool QJDaemonCore::hasLingerClients() {
    if (!fStatusProxy)
        fStatusProxy = fUniverse->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    return fStatusProxy && fStatusProxy->syncgetHasLingerClients();
}

void QJDaemonCore::onStatusNotification(int, const QJDaemonStatus_Type::Notification& notification,
                                        const QJDaemonStatus_Type::NotificationData&, void* context) {
    const QJNotificationEntry entry = enterCallback("QJDaemonCore::onStatusNotification", context);
    static_cast<QJDaemonCore*>(context)->onStatusNotificationMember(notification);
}

void QJDaemonCore::onStatusNotificationMember(QJDaemonStatus_Type::Notification notification) {
    if (notification != QJDaemonStatus_Type::kNotificationLingerChanged)
        return;
    MutexLock lock(fMutex);
    if (!hasLingerClients())
        scheduleShutdown(-1);
}

void QJDaemonCore::onShutdownTimer(PVRunLoopTimer&, void* context) {
    const QJNotificationEntry entry = enterCallback("QJDaemonCore::onShutdownTimer", context);
    static_cast<QJDaemonCore*>(context)->onShutdownTimerMember();
}

void QJDaemonCore::onShutdownTimerMember() {
    MutexLock lock(fMutex);
    if (hasLingerClients()) {
        QJ_CORE_LOG(kPVLogTypeDebug, 2, "linger requested - not shutting down");
        return;
    }
    // Records kept in memory because their database cannot take them now (a locked device, a full disk)
    // would be lost with the process; their holders say so by an unsaved-data transaction, whose end
    // nothing announces, so the check comes again a delay later.
    if (const size_t unsaved = PVTransaction::unsavedDataCount()) {
        QJ_CORE_LOG(kPVLogTypeDebug, 2, "%zu holder(s) of data kept only in memory - not shutting down",
                    unsaved);
        if (fRunning.load() == 1)
            QJCommonSetTimerNowPlusDelay(fShutdownTimer, std::max(fAutoShutdownDelay, 1));
        return;
    }
    shutdown(false);
    fShutdownTimer->setNextFireDate(kPVRunLoopTimerNever);
}

void QJDaemonCore::onObsoleteDataCheckTimer(PVRunLoopTimer&, void* context) {
    const QJNotificationEntry entry = enterCallback("QJDaemonCore::onObsoleteDataCheckTimer", context);
    static_cast<QJDaemonCore*>(context)->onObsoleteDataCheckTimerMember();
}

void QJDaemonCore::onObsoleteDataCheckTimerMember() {
    const bool forced = fObsoleteDataForced.exchange(false);
    gObsoleteDataDeleter.load()(*this, forced);
}

void QJDaemonCore::deleteObsoleteData(bool force) {
    if (force) {
        // The deletion itself runs from the timer, on the main thread, as an unforced run.
        auto settings = QJDaemonSettings::instance();
        settings->set(kQJObsoleteDataDeletedKey, false);
        settings->synchronize();
        fObsoleteDataForced.store(true);
        if (fObsoleteDataTimer)
            fObsoleteDataTimer->setNextFireDate(PVAbsoluteTimeGetCurrent());
        return;
    }
    onObsoleteDataCheckTimerMember();
}

void QJDaemonCore::setAlarmFunction(AlarmFunction alarmFunction) {
    gAlarm.store(alarmFunction);
}

void QJDaemonCore::setPauseFunction(PauseFunction pauseFunction) {
    gPause.store(pauseFunction);
}

void QJDaemonCore::setBeforeStartedHook(StartedHook hook) {
    gBeforeStarted.store(hook);
}

void QJDaemonCore::setObsoleteDataDeleter(ObsoleteDataDeleter deleter) {
    gObsoleteDataDeleter.store(deleter ? deleter : &QJDeleteObsoleteData);
}
