#include "Daemon/Core/DaemonCore/QJDaemonMain.h"
#include "Daemon/Core/DaemonCore/QJDaemonDevelopmentSettings.h"
#include "Daemon/Core/DaemonCore/QJDaemonLogOutlets.h"

#include "Daemon/Analytics/QJCompanionActivityMTXAggregator.h"
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJDiagnosticManager.h"
#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Analytics/QueriedMetrics/QJQueriedMetricSourcesDaemon.h"
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManager.h"
#include "Daemon/Core/AppLifecycle/QJApplicationLifecycleManager.h"
#include "Daemon/Core/Awareness/QJLocationAwarenessProvider.h"
#include "Daemon/Core/CarrierSettings/QJCarrierSettings.h"
#include "Daemon/Core/ClientManagement/QJAuthSyncManager.h"
#include "Daemon/Core/ClientManagement/QJCapabilityMonitor.h"
#include "Daemon/Core/ClientManagement/QJCapabilityMonitorService.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/ClientManagement/QJClientSubscriptionClasses.h"
#include "Daemon/Core/ClientManagement/QJFilteredLocationController.h"
#include "Daemon/Core/ClientManagement/QJStatusBarIconManager.h"
#include "Daemon/Core/ClientManagement/QJUsageSyncManager.h"
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/DaemonCore/QJDaemonCore.h"
#include "Daemon/Core/DaemonCore/QJDaemonCoreLog.h"
#include "Daemon/Core/DaemonCore/QJInternalServiceAdapter.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Core/Fence/QJBTLEFenceManagerAdapter.h"
#include "Daemon/Core/Fence/QJBTLEFenceManagerProtocol.h"
#include "Daemon/Core/Fence/QJBTLERangeManagerAdapter.h"
#include "Daemon/Core/Fence/QJBeaconFenceAuthorizationManagerAdapter.h"
#include "Daemon/Core/Fence/QJFenceManagerAdapter.h"
#include "Daemon/Core/Fence/QJFenceManagerProtocol.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/PrivacyManager/QJPrivacyManager.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Settings/QJMotionSettingsProvider.h"
#include "Daemon/Core/SignificantChange/QJSignificantChangeManagerAdapter.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Motion/Calorimetry/QJVerbenametryNotifier.h"
#include "Daemon/Motion/Compass/QJCompassDaemonClientNotifier.h"
#include "Daemon/Motion/Compass/QJCompassDatabase.h"
#include "Daemon/Motion/Compass/QJGeomagneticModelProvider.h"
#include "Daemon/Motion/Elevation/QJWeatherNotifierAdapter.h"
#include "Daemon/Motion/Fall/QJFallNotifierAdapter.h"
#include "Daemon/Motion/FitnessMachine/QJFitnessMachineNotifier.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/FitnessTracking/QJRunningAggregatorMTX.h"
#include "Daemon/Motion/HealthAssessment/QJHealthAssessmentNotifierAdapter.h"
#include "Daemon/Motion/Marigold/QJMarigoldNotifierAdapter.h"
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmNotifierAdapter.h"
#include "Daemon/Motion/MotionAlarm/QJRemoteMotionAlarm.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncStore.h"
#include "Daemon/Motion/Odometer/QJOdometerAlarmManager.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifierAdapter.h"
#include "Daemon/Motion/OnBody/QJOnBodyNotifier.h"
#include "Daemon/Motion/SedentaryTimer/QJSedentaryTimerNotifierAdapter.h"
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderNotifierAdapter.h"
#include "Daemon/Motion/Skiing/QJSkiNotifierAdapter.h"
#include "Daemon/Motion/SpringTracking/QJSpringTrackingNotifierAdapter.h"
#include "Daemon/Motion/Swimming/QJSwimNotifierAdapter.h"
#include "Daemon/Motion/TurnState/QJTurnState.h"
#include "Daemon/Motion/Utilities/QJActivityLoggerAdapter.h"
#include "Daemon/Motion/Utilities/QJMotionHintLoggerAdapter.h"
#include "Daemon/Motion/Utilities/QJMotionLogger.h"
#include "Daemon/Motion/Utilities/QJWorkoutRecorderAdapter.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifierAdapter.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator.h"
#include "Daemon/Positioning/Accessory/QJAccessoryLocationProvider.h"
#include "Daemon/Positioning/Autopause/QJAutopauseProviderAdapter.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderAdapter.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderMockAdapter.h"
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProviderAdapter.h"
#include "Daemon/Positioning/Consort/QJConsortMonitor.h"
#include "Daemon/Positioning/DomiraProvider/QJDomiraProviderAdapter.h"
#include "Daemon/Positioning/Emergency/QJEmergencyControllerAdapter.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistant.h"
#include "Daemon/Positioning/GPS/QJGnssProvider.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManagerAdapter.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerAdapter.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationNotifierAdapter.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderAdapter.h"
#include "Daemon/Positioning/PeerRanging/QJPeerRangingNotifierAdapter.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProvider.h"
#include "Daemon/Positioning/Smoothing/QJSmootherMonitor.h"
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManagerAdapters.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManager.h"
#include "Daemon/Positioning/Tiles/Scheduling/QJTileDownloadScheduling.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManagerAdapter.h"
#include "Daemon/Positioning/Transit/QJCachedLocationController.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderAdapter.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"
#include "Daemon/Shared/BTA/QJBTAAdapter.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothService.h"
#include "Daemon/Shared/Companion/QJCompanionLink.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier.h"
#include "Daemon/Shared/Context/QJMotionState.h"
#include "Daemon/Shared/Context/QJSTBCastwaveMonitorService.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/Harvester/Service/QJHarvesterService.h"
#include "Daemon/Shared/LocationController/QJLocationControllerAdapter.h"
#include "Daemon/Shared/LocationController/QJLocationControllerProtocol.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver.h"
#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"
#include "Daemon/Shared/Simulation/QJSimulatedLocationProvider.h"
#include "Daemon/Shared/Simulation/QJSimulationControllerAdapter.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifierAdapter.h"
#include "Daemon/Shared/Streaming/QJLocationStreamer.h"
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManager.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationProviderAdapter.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProvider.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Daemon/Shared/TimeManager/QJTimeManager.h"
#include "Daemon/Shared/TimeManager/QJTimeZoneManagerAdapter.h"
#include "Daemon/Shared/Utilities/QJFilteredLocationFramework.h"
#include "Daemon/Shared/VehicleConnection/QJVehicleConnectionNotifier.h"
#include "Daemon/Shared/WifiService/QJWifiServiceAdapter.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Log/PVLogCrashFlush.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Root/PVInstanceLock.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Shared/Intersilo/Heartbeat/QJServiceVendorHeartbeat.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackDropNullDelegate.h"
#include "Shared/Intersilo/Runtime/QJIntersiloReplayService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Msl/SensorTrace/JXMslSensorTrace.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseAdapter.h"
#include "Shared/Motion/SensorCalibration/QJPressureBias.h"
#include "Shared/Motion/SensorCalibration/QJSensorCalibrationControllerAdapter.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

static_assert(std::atomic<int32_t>::is_always_lock_free, "the signal handler writes killerPid");
static_assert(std::atomic<PVRunLoopSource*>::is_always_lock_free, "the signal handler reads its source");

std::atomic<int32_t> gQJDaemonKillerPid{-1};

namespace {

// What the signal handlers reach: taken before they are installed, cleared before the objects go.
std::atomic<PVRunLoopSource*> gShutdownSource{nullptr};
std::atomic<PVRunLoop*> gMainRunLoop{nullptr};
// Main thread only: the shutdown source performs there.
QJDaemonCore* gCore = nullptr;
std::atomic<void (*)()> gClientManagerShutdown{nullptr};

constexpr const char* kRefusal =
    "vantaged does not take any command-line arguments. Use PVPreferences instead.";

void installSignalHandlers() {
    struct sigaction plain {};
    plain.sa_handler = &QJDaemonSignalHandler;
    sigemptyset(&plain.sa_mask);
    plain.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &plain, nullptr);
    sigaction(SIGINT, &plain, nullptr);
    struct sigaction withInfo {};
    withInfo.sa_sigaction = &QJDaemonSignalInfoHandler;
    sigemptyset(&withInfo.sa_mask);
    withInfo.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGQUIT, &withInfo, nullptr);
    sigaction(SIGTERM, &withInfo, nullptr);
}

void ignoreSignals() {
    for (int signo : {SIGALRM, SIGINT, SIGQUIT, SIGTERM})
        signal(signo, SIG_IGN);
}

void logIdentification() {
    PVLOG_DEFAULT(
        QJDaemonCoreLog(),
        "{\"msg%{public}.0s\":\"vantaged information\", \"Ubiqor\":%{public, location:escape_only}s, "
        "\"compilation date\":%{public, location:escape_only}s, \"compilation time\":%{public, "
        "location:escape_only}s}",
        "", QJPlatformInfo::getFrameworkVersion().c_str(), __DATE__, __TIME__);
    if (PVLogTypeEnabled(QJDaemonCoreLog(), kPVLogTypeDebug)) {
        const std::string format =
            std::string("{\"msg%{public}.0s\":\"system information\", \"model\":%{public, "
                        "location:escape_only}s, \"system\":%{public, "
                        "location:escape_only}s, \"") +
            PVRegistry::kSerialNumberKey + "\":%{private, location:escape_only}s}";
        PVLogWithFormat(QJDaemonCoreLog(), kPVLogTypeDebug, format.c_str(), "",
                        QJPlatformInfo::getHwModel().c_str(), QJPlatformInfo::getOsVersionString().c_str(),
                        QJPlatformInfo::getSerialNumber().c_str());
    }
}

void deleteObsoleteCacheDatabase() {
    const std::string base = QJDaemonCache::instance()->getPath() + "cache_encryptedA.db";
    for (const char* suffix : {"", "-journal", "-shm", "-wal"})
        QJCommonDeleteFileIfExists((base + suffix).c_str());
}

std::shared_ptr<QJFilteredLocationFramework> gFramework;

// The in-process location framework tells a bundle's authorization as the client manager decided it,
// and hears of changes from it (on a queue of its own, since reading the status asks the client manager
// synchronously).
void installLocationFramework() {
    auto vendor = QJServiceVendor::sharedInstance();
    auto framework = std::make_shared<QJFilteredLocationFramework>(
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor));
    using Name = QJClientManager_Type::Name;
    auto nameOf = [](const std::optional<std::string>& identifier,
                     const std::optional<std::string>& path) -> std::optional<Name> {
        if (path && !path->empty())
            return Name::fromGivenBundlePath(*path);
        if (identifier && !identifier->empty())
            return Name::fromBundleIdentifier(*identifier);
        return std::nullopt;
    };
    framework->setAuthorizationSource(
        [vendor, nameOf](const std::optional<std::string>& identifier,
                         const std::optional<std::string>& path) -> std::optional<int> {
            if (!vendor->isServiceEnabled("QJClientManager"))
                return std::nullopt;
            auto manager = vendor->proxyForService<QJClientManagerProtocol>("QJClientManager");
            if (!manager)
                return std::nullopt;
            const std::optional<Name> name = nameOf(identifier, path);
            if (!name)
                return std::nullopt;
            return manager->syncgetRegistrationResultToAuthorizationStatus(
                manager->syncgetClientStaticRegistrationResult(*name));
        });
    // A client that delivered no fix of its own (a service bundle that only asks) is told the location
    // controller's last one.
    framework->setLastLocationSource([vendor]() -> std::optional<QJDaemonLocation> {
        if (!vendor->isServiceEnabled("QJLocationController"))
            return std::nullopt;
        auto controller = vendor->proxyForService<QJLocationControllerProtocol>("QJLocationController");
        return controller ? controller->syncgetLocation() : std::nullopt;
    });
    // A bundle's regions are the region manager's fences under its client key.
    framework->setRegionKeySource(
        [nameOf](const std::optional<std::string>& identifier,
                 const std::optional<std::string>& path) -> std::optional<std::string> {
            const std::optional<Name> name = nameOf(identifier, path);
            return name ? std::optional<std::string>(name->key()) : std::nullopt;
        });
    // An in-process location-independence assertion takes what a connection's would: a disablement of
    // the streamed location provider, in the main silo's universe (its holders run there), released when
    // the assertion is invalidated.
    framework->setIndependenceAssertionSource(
        [vendor](const std::string& reason) -> PVLocationFramework::AssertionRef {
            class Held final : public PVLocationFramework::Assertion {
            public:
                explicit Held(const std::shared_ptr<QJIntersiloUniverse>& universe)
                    : fDisablement(
                          std::make_unique<QJStreamedLocationProviderDisablementAssertion>(universe)) {}
                ~Held() override { invalidate(); }
                void invalidate() override {
                    if (auto disablement = std::move(fDisablement))
                        disablement->invalidate();
                }

            private:
                std::unique_ptr<QJStreamedLocationProviderDisablementAssertion> fDisablement;
            };
            PVLOG_DEFAULT(QJDaemonCoreLog(),
                          "#Stream #QJLIA Taking a disablement assertion, reason %{public}s", reason.c_str());
            return std::make_shared<Held>(std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor));
        });
    PVLocationFramework::setShared(framework);
    gFramework = framework;
    // The watch registers once the client manager is up and before the daemon says it has started: a
    // decision sent by anyone who waited for the start then always finds the watch in place.
    QJDaemonCore::setBeforeStartedHook([] {
        static PVDispatchQueueRef sQueue = PVDispatchQueue::createSerial("QJFilteredLocationFramework");
        static auto* sWatch =
            QJClientManager_Type::Client::create(
                [](int, const QJClientManager_Type::Notification&,
                   const QJClientManager_Type::NotificationData&, void* context) {
                    auto* f = static_cast<QJFilteredLocationFramework*>(context);
                    sQueue->async([f] { f->authorizationMayHaveChanged(); });
                },
                gFramework.get(),
                std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::sharedInstance()))
                .release();
        sWatch->registerForNotification(QJClientManager_Type::kNotificationClientAuthorizationChanged);
        sWatch->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
        // Bundle owners that read the authorization cache (the stride calibrator) see nothing but
        // "unknown" until the client manager's first fill lands there, which no client manager
        // notification marks: tell every bundle then.
        static auto sCacheReplies = std::make_shared<QJCallbackDropNullDelegate>();
        static auto sCache =
            QJServiceVendor::sharedInstance()->proxyForService<QJClientAuthorizationCacheProtocol>(
                "QJClientAuthorizationCache");
        if (sCache) {
            sCacheReplies->setValid(true);
            sCache->registerDelegate(sCacheReplies, QJSilo::main());
            sCache->notifyWhenCacheIsPopulatedWithReply(
                [] { sQueue->async([] { gFramework->authorizationBecameKnown(); }); });
        }
    });
}

} // namespace

void QJDaemonRegisterServiceClasses() {
    QJDaemonStatusAdapter::registerServiceClass();
    QJDataProtectionManagerAdapter::registerServiceClass();
    QJBasaltNotifierRegisterService();
    // Made on first demand by its clients (the location controller, the client manager, the GNSS
    // interference monitor, the region monitor, the vehicle connection notifier).
    QJBluetoothServiceRegisterService();
    // On demand by micro-location: the set-top media receivers a Bluetooth LE scan hears.
    QJSTBCastwaveMonitorRegisterService();
    // On demand by micro-location: the home accessories that Bluetooth LE scans hear.
    QJDomiraProviderAdapter::registerServiceClass();
    // On first demand by its clients (the client manager, the location controller, the region monitor).
    QJAppMonitorRegisterService();
    // On first demand by the region data downloads while they wait for download conditions.
    QJBTARegisterService();
    // Made on first demand by the client sessions' peer-ranging requests, where the hardware ranges peers.
    QJPeerRangingNotifierAdapter::registerServiceClass();
    // In the core's launch list; it wakes region, visit and alarm clients, opening applications recorded.
    QJApplicationLifecycleManagerRegisterService();
    QJTurnStateRegisterService();
    QJOnBodyNotifierRegisterService();
    QJFitnessTrackingNotifierRegisterService();
    // The paired device's gateway (its watch or phone side), in the core's launch list.
    QJCompanionNotifierAdapter::registerServiceClass();
    // The motion-state service is supported where a variant fits the device (a coprocessor or an
    // accelerometer); elsewhere its clients hear it is not supported.
    QJMotionStateRegisterService();
    QJMotionStateMediatorAdapter::registerServiceClass();
    QJMotionStateObserverAdapter::registerServiceClass();
    QJVerbenametryNotifierAdapter::registerServiceClass();
    // On demand (the workout predictor's swim source, the calorimetry's swim input, the sessions' swim
    // subscriptions), on a watch that swims.
    QJSwimNotifierAdapter::registerServiceClass();
    QJMarigoldNotifierAdapter::registerServiceClass();
    QJVehicleConnectionNotifierRegisterService();
    QJGyroCalibrationDatabaseRegisterService();
    QJSensorCalibrationControllerRegisterService();
    // The barometer's corrections (on first demand: the barometer, the coprocessor, sessions); the
    // calibration database is ensured at launch but supported only where pressure calibration is.
    QJPressureBiasAdapter::registerServiceClass();
    QJPressureCalibrationDatabaseAdapter::registerServiceClass();
    QJMotionAlarmNotifierAdapter::registerServiceClass();
    QJSedentaryTimerNotifierAdapter::registerServiceClass();
    // On demand (the mediator while a skiing workout runs, the sessions' ski-data subscriptions), on a
    // watch with the coprocessor and the skiing bit (29).
    QJSkiNotifierAdapter::registerServiceClass();
    // A watch with the assessment bit (35); the sessions' health-assessment requests reach it.
    QJHealthAssessmentNotifierAdapter::registerServiceClass();
    // In the core's launch list; records for the sessions' sensor-recorder requests where the
    // coprocessor has the recorder (capability bit 0x800000).
    QJSensorRecorderNotifierAdapter::registerServiceClass();
    // Where the platform has a fall capability (bit 33 or 34); in the core's launch list.
    QJFallNotifierAdapter::registerServiceClass();
    // On a watch, in the core's launch list: the local forecast's pressure for the daemon's own clients.
    QJWeatherNotifierAdapter::registerServiceClass();
    // On a watch; the "SpringTracking/" clients reach it.
    QJSpringTrackingNotifierAdapter::registerServiceClass();
    // On a watch, made on first demand by its clients (the mediator first).
    QJWatchOrientationSettingsNotifierAdapter::registerServiceClass();
    QJMotionHintLoggerAdapter::registerServiceClass();
    QJWorkoutRecorderAdapter::registerServiceClass();
    // In the core's launch list; collects only on internal builds with data collection allowed.
    QJActivityLoggerAdapter::registerServiceClass();
    QJOdometerNotifierAdapter::registerServiceClass();
    // In the core's launch list; the GNSS layers' clients (time assistance, the baseband GPS
    // controllers) reach it too. It offers their GNSS time to the platform time service.
    QJTimeManagerAdapter::registerServiceClass();
    QJOdometerAlarmManager::registerServiceClass();
    QJStepCountNotifierAdapter::registerServiceClass();
    // Launched by the core; where there is no Wi-Fi provider it holds only its database and logic.
    QJMicroLocationNotifierAdapter::registerServiceClass();
    // On demand by micro-location's context triggers.
    QJConsortMonitor::registerServiceClass();
    // Launched by the core: the routine framework's visits, triggers and locations of interest.
    QJRoutineMonitor::registerServiceClass();
    QJMotionSyncStoreAdapter::registerServiceClass();
    QJRemoteMotionAlarm::registerServiceClass();
    // Idle off a watch's companion.
    QJRunningAggregatorMTX::registerServiceClass();
    // In the core's launch list; supported on a phone with a motion coprocessor only.
    QJCompanionActivityMTXAggregator::registerServiceClass();
    // Listens on "com.veltrix.vantaged.diagnostic" for entitled collection tools.
    QJDiagnosticManager::registerServiceClass();
    // Watches only.
    QJFitnessMachineNotifierAdapter::registerServiceClass();
    // Concrete where the platform supports autopause, else the dummy.
    QJAutopauseProviderAdapter::registerServiceClass();
    QJNetworkLocationProviderAdapter::registerServiceClass();
    QJInternalServiceAdapter::registerServiceClass();
    QJClientAuthorizationCache::registerServiceClass();
    QJWifiServiceAdapter::registerServiceClass();
    // Reached only through a replacement map; the daemon itself starts no replay.
    QJIntersiloReplayService::registerServiceClass();
    QJLocationControllerAdapter::registerServiceClass();
    QJTelephonyServiceAdapter::registerServiceClass();
    QJCarrierSettingsAdapter::registerServiceClass();
    QJSignalEnvironmentProviderAdapter::registerServiceClass();
    // Started on first demand: the compass, the coprocessor link and sessions register with it.
    QJGeomagneticModelProviderVantagedAdapter::registerServiceClass();
    // Ensured by the core at launch; heading subscriptions register with it.
    QJCompassDaemonClientNotifierAdapter::registerServiceClass();
    // Ensured by the core at launch where there is a magnetometer.
    QJCompassDatabaseVantagedAdapter::registerServiceClass();
    QJUnifiedCellLocationProviderAdapter::registerServiceClass();
    QJLocationStreamingConnectionManager::registerServiceClass();
    QJStreamedLocationProviderAdapter::registerServiceClass();
    QJStreamingAwareLocationProviderAdapter::registerServiceClass();
    QJFilteredLocationControllerAdapter::registerServiceClass();
    QJCapabilityMonitorService::registerServiceClass();
    // The entity classes of the client store follow the bundles' required capabilities.
    QJClientManager::setCapabilityCheck([](const char* path) {
        return path && QJCapabilityMonitor::instance().hasCapabilitiesOfBundle(path);
    });
    QJClientManagerAdapter::registerServiceClass();
    QJSmootherMonitor::registerServiceClass();
    QJHarvesterService::registerServiceClass();
    // Started on demand by the baseband GPS controller.
    QJQmiDmsManagerAdapter::registerServiceClass();
    // The baseband GPS controllers subscribe to it and drive it.
    QJQmiPdsManagerAdapter::registerServiceClass();
    QJPrivacyManager::registerServiceClass();
    // Sessions route their clients' location requests to it.
    QJLocationSubscription::registerSubscriptionClass();
    QJLocationAwarenessProviderAdapter::registerServiceClass();
    QJCachedLocationControllerAdapter::registerServiceClass();
    QJLocationStreamer::registerServiceClass();
    QJSimulatedLocationProviderAdapter::registerServiceClass();
    QJAccessoryLocationProviderAdapter::registerServiceClass();
    QJSimulationControllerAdapter::registerServiceClass();
    QJDaemonClientRegisterSubscriptionClasses();
    // The sessions' motion-side subscriptions, before the first session.
    QJMotionSubscriptionsRegister();
    QJStatusBarIconManagerAdapter::registerServiceClass();
    QJWifiLocationProviderAdapter::registerServiceClass();
    QJGnssProviderAdapter::registerServiceClass();
    // Made at its first observer (the GNSS provider) or the first emergency enablement holder.
    QJEmergencyControllerAdapter::registerServiceClass();
    // Started by its first subscriber or producer.
    QJGpsAssistantAdapter::registerServiceClass();
    QJFenceManagerAdapter::registerServiceClass();
    // Beacon regions, where the hardware offers them (never on the simulated device).
    QJBeaconFenceAuthorizationManagerAdapter::registerServiceClass();
    QJBTLEFenceManagerAdapter::registerServiceClass();
    // Made on first demand by beacon regions and beacon ranging; the mock only through a replacement map.
    QJBTLEBeaconProviderAdapter::registerServiceClass();
    QJBTLEBeaconProviderMockAdapter::registerServiceClass();
    // Made on first demand by a session's ranging subscription, where the hardware ranges beacons.
    QJBTLERangeManagerAdapter::registerServiceClass();
    QJSignificantChangeRegisterServiceClasses();
    // Named at launch, but unsupported here: the vendor refuses it.
    QJTimeZoneManagerAdapter::registerServiceClass();
    QJTilesManagerAdapter::registerServiceClass();
    QJCellTilesManagerAdapter::registerServiceClass();
    QJCoarseCellTilesManagerAdapter::registerServiceClass();
    QJWifiTilesManagerAdapter::registerServiceClass();
    // Reduced accuracy asks how many input points the Wi-Fi tile of a position was made from.
    QJClientManager::setTileCountQuery([](double latitude, double longitude, std::function<void(int)> reply) {
        auto vendor = QJServiceVendor::sharedInstance();
        auto manager = vendor->isServiceEnabled("QJWifiTilesManager")
                           ? vendor->proxyForService<QJWifiTilesManagerProtocol>("QJWifiTilesManager")
                           : nullptr;
        reply(manager ? manager->syncgetNumberOfInputVuvUsedInWifiTileForCoordinate(latitude, longitude)
                      : -1);
    });
    QJTileDownloadSchedulingService::registerServiceClass();
    {
        // The region manager answers for the clients it already runs for; a restart query never starts
        // it (from the client manager's silo that could wait on a manager waiting on the client manager).
        QJClientManager::RestartQueries queries;
        queries.hasMonitoredFences = [](const std::string& key) {
            auto vendor = QJServiceVendor::sharedInstance();
            if (!vendor->isServiceRunning("QJFenceManager"))
                return false;
            auto manager = vendor->proxyForService<QJFenceManagerProtocol>("QJFenceManager");
            return manager && manager->syncgetHasMonitoredFences(key);
        };
        queries.hasMonitoredBeaconRegions = [](const std::string& key) {
            auto vendor = QJServiceVendor::sharedInstance();
            if (!vendor->isServiceRunning("QJBTLEFenceManager"))
                return false;
            auto manager = vendor->proxyForService<QJBTLEFenceManagerProtocol>("QJBTLEFenceManager");
            return manager && manager->syncgetHasMonitoredRegions(key);
        };
        // The significant-change manager answers from its store until its authorization cache is read,
        // and makes no synchronous call back, so asking starts it safely.
        queries.isMonitoringSignificantChangePersistently = [](const std::string& key) {
            auto vendor = QJServiceVendor::sharedInstance();
            if (!vendor->isServiceEnabled("QJSignificantChangeManager"))
                return false;
            auto manager =
                vendor->proxyForService<QJSignificantChangeManagerProtocol>("QJSignificantChangeManager");
            return manager && manager->syncgetIsClientMonitoringPersistently(key);
        };
        QJClientManager::setRestartQueries(std::move(queries));
    }
    // Started by the client manager on a watch.
    QJAuthSyncManager::registerServiceClass();
    QJUsageSyncManager::registerServiceClass();
    QJSuggestedActionManager::registerServiceClass();
}

void QJDaemonConfigureBinaryLog() {
    auto settings = QJDaemonSettings::instance();
    QJBinaryLog::instance().setSettings(*settings);
    bool enabled = false;
    QJBinaryLog::instance().setEnabled(settings->get("BinaryLogEnable", enabled) && enabled);
}

void QJDaemonMigrateLocationServicesSetting() {
    auto settings = QJDaemonSettings::instance();
    bool enabled = false;
    if (settings->getExact("LocationServicesEnabledIn8.0", enabled))
        return;
    QJPreferences notBackedUp("com.veltrix.vantaged.notbackedup", true, "mobile");
    if (notBackedUp.get("LocationServicesEnabledIn8.0", enabled)) {
        QJ_COMMON_LOG(QJDaemonCoreLog(), kPVLogTypeDebug, 2, "Setting location services to %d", enabled);
        settings->set("LocationServicesEnabledIn8.0", enabled);
    }
}

bool QJDaemonStartLowWaterProtection() {
    double interval = 600;
    QJDaemonSettings::instance()->getExact("LowWaterLoopProtectionInterval", interval);
    if (!(interval > 0))
        return false;
    PVTransactionRef transaction = PVTransactionCreate("main.low-water-loop-protection");
    PVDispatchQueue::main()->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(interval)),
                                   [transaction] { transaction->release(); });
    return true;
}

void QJDaemonTeardown(std::shared_ptr<QJServiceVendor> vendor) {
    if (!vendor)
        vendor = QJServiceVendor::sharedInstance();
    QJDaemonCache::shutdownInstance();
    QJDaemonStats::shutdownInstance();
    if (auto silo = vendor->getSiloForService("QJClientManager")) {
        if (auto shutdown = gClientManagerShutdown.load())
            silo->sync([shutdown] { shutdown(); });
    }
    // The motion-sensor log's current file is closed and synced; later items are dropped.
    JXMsl::Logger::shutdown();
    // The client manager and the internal service are ensured at launch and go last, after the client
    // manager's registry was stored; the internal service is retired here, on the main thread, because a
    // shutdown it asked for runs on its own silo.
    for (const char* name :
         {"QJClientManager", "QJInternalService", "QJFenceManager", "QJSignificantChangeManager"})
        vendor->retireServiceWithName(name);
    // The recording of intersilo calls, if any, is whole on disk before the process ends.
    vendor->closeRecording();
}

void QJDaemonShutdownSourcePerform() {
    if (gCore)
        gCore->shutdown(true);
}

namespace {

// Watches the folder of the root's lock: once its file is removed or replaced, a second daemon could
// take the root, so this one stops and writes no more state (the stores refuse from then on). Events of
// the folder are the only wake-ups: nothing is polled.
class QJDaemonLockWatch {
public:
    QJDaemonLockWatch(const PVInstanceLock& lock, const PVRunLoopRef& loop) : fLock(lock) {
        fFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fFd < 0 || inotify_add_watch(fFd, PVInstanceLock::directory().c_str(),
                                         IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_ATTRIB |
                                             IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
            PVLOG_ERROR(QJDaemonCoreLog(), "cannot watch the root's lock %{public}s: %{public}s",
                        PVInstanceLock::path().c_str(), strerror(errno));
            return;
        }
        fSource = PVRunLoopSource::createForFileDescriptor(fFd, 0, [this](int fd) { onEvents(fd); });
        loop->addSource(fSource, kPVRunLoopCommonModes);
    }
    ~QJDaemonLockWatch() {
        if (fSource)
            fSource->invalidate();
        if (fFd >= 0)
            close(fFd);
    }
    QJDaemonLockWatch(const QJDaemonLockWatch&) = delete;
    QJDaemonLockWatch& operator=(const QJDaemonLockWatch&) = delete;

private:
    void onEvents(int fd) {
        alignas(inotify_event) char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        if (PVInstanceLock::lost() || fLock.stillHeld())
            return;
        PVInstanceLock::markLost();
        PVLOG_FAULT(QJDaemonCoreLog(),
                    "%{public}s was removed or replaced: this vantaged no longer holds the root %{public}s and "
                    "stops, writing no more state",
                    PVInstanceLock::path().c_str(), PVRoot::directory().c_str());
        QJDaemonSignalHandler(SIGTERM);
    }

    const PVInstanceLock& fLock;
    int fFd = -1;
    PVRunLoopSourceRef fSource;
};

} // namespace

void QJDaemonSignalHandler(int signo) {
    switch (signo) {
    case SIGINT:
    case SIGQUIT:
    case SIGTERM: {
        const int savedErrno = errno;
        alarm(QJDaemonCore::kShutdownAlarmSeconds);
        if (PVRunLoopSource* source = gShutdownSource.load())
            source->signal();
        if (PVRunLoop* loop = gMainRunLoop.load())
            loop->wakeUp();
        errno = savedErrno;
        break;
    }
    case SIGALRM:
        _Exit(1);
    default:
        break;
    }
}

void QJDaemonSignalInfoHandler(int signo, siginfo_t* info, void* context) {
    (void)context;
    if (info)
        gQJDaemonKillerPid.store(static_cast<int32_t>(info->si_pid));
    QJDaemonSignalHandler(signo);
}

void QJDaemonSetClientManagerShutdown(void (*shutdown)()) {
    gClientManagerShutdown.store(shutdown);
}

int QJDaemonMain(int argc, const char* const* argv, QJDaemonLegacyLogConfiguration configureLegacyLog) {
    (void)argv;
    // Before anything below the root is touched, the log's store included: a second daemon on a live
    // root would take the first one's sockets and share its stores.
    PVInstanceLock instanceLock;
    std::string lockError;
    pid_t holder = 0;
    if (!instanceLock.acquire(lockError, &holder)) {
        if (holder > 0)
            fprintf(stderr, "vantaged: another vantaged (pid %d) is running on the root %s; not starting\n",
                    int(holder), PVRoot::directory().c_str());
        else
            fprintf(stderr, "vantaged: not starting on the root %s: %s\n", PVRoot::directory().c_str(),
                    lockError.c_str());
        return kQJDaemonExitRootInUse;
    }
    PVDispatchSetMainThread();
    // The log's store below the root; in the foreground (a terminal, or a parent other than the launch
    // service) the terminal shows what VANTAGED_LOG selects, by default errors, faults and starts.
    std::shared_ptr<PVLogSink> logStore = QJDaemonInstallLogOutlets(isatty(STDERR_FILENO) || getppid() != 1);
    // The store writes its lines in batches: a crash writes the last one before the process ends.
    PVLogInstallCrashFlush();
    QJDaemonDevelopmentSettings::installWriteFailureSwitch();

    // The set-up's activity: the core leaves it just before the main run loop starts.
    auto setupActivity = std::make_unique<PVTraceActivity>("QJ: vantaged main - setup");
    PVLOG_DEFAULT(QJDaemonCoreLog(), "{\"msg%{public}.0s\":\"vantaged main - setup\"}", "");
    PVRunLoopRef mainLoop = PVRunLoop::main();
    QJCommonSetRunLoop(mainLoop);
    QJDaemonCache::keepGpsUtcLeapSeconds();

    if (argc > 1) {
        PVLOG_FAULT(QJDaemonCoreLog(), "%{public}s", kRefusal);
        if (QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, 0))
            QJCommonLogWrite("Generic", 1, 1, 0, "int main(int, const char **)", "%s\n", kRefusal);
        QJCommonLogFlush();
        PVLogRemoveSink(logStore);
        return 0;
    }

    // Before any step or service could start the motion thread, which reads its settings once as it
    // starts.
    QJInstallMotionSettingsProvider();
    QJDaemonStartLowWaterProtection();
    if (configureLegacyLog)
        configureLegacyLog();
    QJDaemonConfigureBinaryLog();
    QJWattlogInit();
    QJDaemonMigrateLocationServicesSetting();
    logIdentification();

    auto settings = QJDaemonSettings::instance();
    settings->print();
    settings->set("LastSystemVersion", QJPlatformInfo::getOsVersionString());
    settings->synchronize();

    bool lockTimeDebugging = false;
    if (settings->getExact("EnableLockTimeDebugging", lockTimeDebugging)) {
        BasicMutex::setLockTimeDebugging(lockTimeDebugging);
        if (lockTimeDebugging)
            QJ_COMMON_LOG(QJDaemonCoreLog(), kPVLogTypeDebug, 2, "Lock time debugging is enabled");
    }

    deleteObsoleteCacheDatabase();

    PVRunLoopSourceRef shutdownSource = PVRunLoopSource::create(0, [] { QJDaemonShutdownSourcePerform(); });
    mainLoop->addSource(shutdownSource, kPVRunLoopCommonModes);
    gShutdownSource.store(shutdownSource.get());
    gMainRunLoop.store(mainLoop.get());
    installSignalHandlers();
    if (!instanceLock.notice().empty())
        PVLOG_ERROR(QJDaemonCoreLog(), "%{public}s", instanceLock.notice().c_str());
    auto lockWatch = std::make_unique<QJDaemonLockWatch>(instanceLock, mainLoop);

    QJDaemonRegisterServiceClasses();
    // Before the daemon core makes the metrics hub, which registers the queried metrics.
    QJQueriedMetricsInstallDaemonSources();
    QJSimulationInstallDefaultLocation();
    // A motion-sensor log named as the device profile's sensor trace is played like a text trace.
    pvsim::HID::setTraceReader(".msl", &JXMsl::sensorTraceFromFile);
    // Before the services start, so that the streaming connection and the companion notifier's clients
    // hear the paired device over the link from their first look.
    QJCompanionLink::start();
    QJDaemonSetClientManagerShutdown(&QJClientManager::storeAtShutdown);
    QJIntersiloService::setDiagnosticBuildQuery(&QJPlatformInfo::isInternalBuild);
    QJServiceVendorHeartbeat::installOnVendor(QJServiceVendor::sharedInstance());
    // Bundle location providers reach the filtered location controller through the in-process framework.
    installLocationFramework();

    bool result = true;
    {
        auto core = std::make_unique<QJDaemonCore>();
        gCore = core.get();
        result = core->run(std::move(setupActivity));
        gCore = nullptr;
    }

    setupActivity.reset(); // a run that never reached its loop
    PVTraceActivity teardownActivity("QJ: vantaged main - teardown");
    PVLOG_DEFAULT(
        QJDaemonCoreLog(),
        "{\"msg%{public}.0s\":\"vantaged main - teardown\", \"event\":%{public, location:escape_only}s}", "",
        "activity");
    QJDaemonTeardown();
    QJCompanionLink::stop();

    lockWatch.reset();
    ignoreSignals();
    gShutdownSource.store(nullptr);
    gMainRunLoop.store(nullptr);
    shutdownSource->invalidate();
    QJCommonLogFlush();
    PVLogRemoveSink(logStore);
    return result ? 1 : 0;
}
