/*
 * Keeps one stored record per client key and turns it, with the location-services switch, the
 * restrictions and the in-use level, into the authorization context given to the authorization
 * cache and the sessions. Connections enter through the registration listener, are sorted by the
 * prefix of their first message into location sessions, generic clients or the single launch-event
 * agent, and end in handleDisconnection. Service starts and stops edit the same records and feed
 * the per-class counts behind the status bar icons. The work is done on the silo under the
 * notifier's mutex, which methods lock again while holding it. shutdown() has to come before
 * destruction.
 */
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJCapabilityMonitor.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVRoot.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/CarrierSettings/QJCarrierSettingsTypes.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Core/ClientManagement/QJDaemonGenericClient.h"
#include "Daemon/Core/ClientManagement/QJStatusBarIconManager.h"
#include "Daemon/Core/ClientManagement/QJStatusBarIconManagerProtocol.h"
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"
#include "Daemon/Core/Fence/QJFence.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor_Type.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceTypes.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLogOnChange.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Root/PVResources.h"
#include "Shared/IPC/QJConnectionMessageNames.h"
#include "Shared/IPC/QJConnectionServer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <cfloat>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>

namespace {

// A device without a launch-event agent is asked to wake the same client every few minutes: said once,
// and again once an agent has come.
PVLogOnChange& noAgentLog() {
    // Allocated once and not deleted, so the gate can still be used by code that runs while the
    // process's static objects are being destroyed.
    static PVLogOnChange* gate = new PVLogOnChange;
    return *gate;
}

constexpr const char* kRegistrationServiceName = "com.veltrix.vantaged.registration";
constexpr const char* kAuthorizationNotification = "com.veltrix.vantaged.authorization";
constexpr const char* kAppStatusNotification = "com.veltrix.vantaged.appstatus";
// Unlike the authorization and app status names, which are posted from here, this one is observed:
// registerNotifierClients answers it by checking the restrictions again.
constexpr const char* kRestrictionsNotification = "com.veltrix.vantaged/Restrictions";
constexpr const char* kPreauthorizedEntitlement = "com.veltrix.vantaged.preauthorized";
// Platform paths: their clients' keys are made below the root (QJClientKeyForPlatformBundle).
constexpr const char* kWatchFacesBundle = "/System/Library/LocationBundles/VeltrixWatchFaces.bundle";
// This bundle's key selects kWorkoutInUseServices in place of kInUseServices, both when a context
// is made and when checkAlwaysAuthorizationUse decides what counts as in-use activity.
constexpr const char* kWorkoutBundle = "/System/Library/LocationBundles/VeltrixWatchWorkout.bundle";
constexpr const char* kRetiredBundlesResource = "ClientManagement/RetiredBundlePaths.plist";

// In these four masks bit n stands for service type n, which is row n of kServiceKeys; it is not
// the value in that row's bit field. The sets fit together: 0xD34 (in use) plus 0x4B (Always only)
// gives 0xD7F. Bits 7 and 9, the rows RemoteLocation and RemoteCircular, are in none of them. A
// change to one mask has to keep this sum, or a service ends up allowed by no authorization or
// counted in both groups.
constexpr uint32_t kAllLocalServices = 0xD7F;
constexpr uint32_t kInUseServices = 0xD34;
// kInUseServices with bits 0 and 1 added, the rows Beacon and Circular: 0xD34 | 0x3 = 0xD37. For
// the workout bundle these two services therefore count as in-use ones.
constexpr uint32_t kWorkoutInUseServices = 0xD37;
// Bits 0, 1, 3 and 6: Beacon, Circular, PersistentSLC and SLV. Using one of them is what marks a
// client as having used its Always authorization.
constexpr uint32_t kAlwaysOnlyServices = 0x4b;
// Row count of kServiceKeys and the bound of the loops over fServiceCounts. A new service type
// needs this number, a table row and its mask bits changed together.
constexpr int kServiceMax = 12;

// The record keys of one service. A record holds the start key while the service is in use and the
// stop key afterwards; setClientServiceActiveAtTime clears one whenever it writes the other.
struct ServiceKeys {
    const char* name;
    const char* start;
    const char* stop;
    // The bit reported to the status bar for this service, 0 for a service that adds nothing to
    // the icons. Two rows may share a bit: Location and BackgroundLocation both report 4, so the
    // icon side sees no difference between them.
    uint32_t bit;
};

// Indexed by the numeric service type, so the order of the rows is fixed by the enumeration. The
// key strings are what stored records are read by: renaming one would cut existing clients off
// from the usage they have on record.
constexpr ServiceKeys kServiceKeys[kServiceMax] = {
    {"Beacon", "BeaconRegionTimeStarted", "BeaconRegionTimeStopped", 16},
    {"Circular", "FenceTimeStarted", "FenceTimeStopped", 1},
    {"Ranging", "RangeTimeStarted", "RangeTimeStopped", 8},
    {"PersistentSLC", "SignificantTimeStarted", "SignificantTimeStopped", 2},
    {"Location", "LocationTimeStarted", "LocationTimeStopped", 4},
    {"BackgroundLocation", "BackgroundLocationTimeStarted", "BackgroundLocationTimeStopped", 4},
    {"SLV", "VisitTimeStarted", "VisitTimeStopped", 32},
    {"RemoteLocation", "RemoteLocationTimeStarted", "RemoteLocationTimeStopped", 0},
    {"MicroLocation", "MicroLocationTimeStarted", "MicroLocationTimeStopped", 0},
    {"RemoteCircular", "RemoteFenceTimeStarted", "RemoteFenceTimeStopped", 0},
    {"ReceivingLocationInformation", "ReceivingLocationInformationTimeStarted",
     "ReceivingLocationInformationTimeStopped", 64},
    {"NonPersistentSLC", "NonPersistentSignificantTimeStarted", "NonPersistentSignificantTimeStopped", 128},
};

// A type outside 0 to 11 leaves both keys null and so fails the assertion, as would a table row
// left without its key strings. Callers that take a raw number, such as markClientServiceUsed,
// check the range first to avoid ending here.
const ServiceKeys& getKeysForServiceType(QJClientServiceType type) {
    const bool supported = type >= 0 && type < kServiceMax;
    const char* startKey = supported ? kServiceKeys[type].start : nullptr;
    const char* stopKey = supported ? kServiceKeys[type].stop : nullptr;
    PV_ASSERT_MSG(startKey && stopKey, "Unsupported QJClientServiceType");
    return kServiceKeys[type];
}

// Shifts the type's bit down to bit 0. For type 3, 0x4B >> 3 is 9, whose lowest bit is set, so the
// answer is true; for type 4, 0x4B >> 4 is 4 and the answer is false. The type has to be a valid
// shift count, which the callers ensure by looking up its keys first.
bool isAlwaysOnly(int type) {
    return (kAlwaysOnlyServices >> type) & 1;
}

// Guards the three factory slots below. It is not recursive, which is why installed() hands out a
// copy and releases it before the factory is called.
std::mutex gFactoriesMutex;
QJClientManager::LocationClientFactory gLocationClientFactory;
QJClientManager::GenericClientFactory gGenericClientFactory;
std::function<std::unique_ptr<QJClientManagerAuthorizationPublisher>(QJClientManager&)> gPublisherFactory;
// Passed along wherever a record's authorization or entity class is read. Null means that no check
// was installed, and copyClients then takes every system service record.
QJClientCapabilityCheck gCapabilityCheck = nullptr;
// The manager that instance() returns. Atomic because it is read without a lock; it is set as the
// constructor's last step and emptied by the destructor.
std::atomic<QJClientManager*> gInstance{nullptr};

// A copy of what a setter installed, taken under the lock that guards the slots.
template <class T> T installed(const T& slot) {
    // The caller runs its copy after the lock is gone. A factory that itself installs another
    // factory would otherwise lock gFactoriesMutex twice on one thread and hang.
    std::lock_guard<std::mutex> lock(gFactoriesMutex);
    return slot;
}

// The authorization cache service, through its proxy.
class CachePublisher final : public QJClientManagerAuthorizationPublisher {
public:
    // The proxy may be null when the vendor offers no such service. The overrides then drop their
    // call, so the manager can publish without asking whether anyone receives it.
    explicit CachePublisher(std::shared_ptr<QJClientAuthorizationCacheProtocol> cache)
        : fCache(std::move(cache)) {}
    void setAllClients(const QJClientAuthorizationContextMapRef& all) override {
        if (fCache)
            fCache->setAllClients(all);
    }
    void setClient(const std::string& key, const QJClientManagerAuthorizationContextRef& context) override {
        if (fCache)
            fCache->setClientAuthorizationContext(key, context);
    }
    void clearAuthorizationOfClient(const std::string& key) override {
        if (fCache)
            fCache->clearAuthorizationOfClient(key);
    }
    void clearAuthorizationOfClients() override {
        if (fCache)
            fCache->clearAuthorizationOfClients();
    }

private:
    std::shared_ptr<QJClientAuthorizationCacheProtocol> fCache;
};

// The power event "clientStatus": the client's key with its record.
void logClientStatus(const std::string& key, const QJNameValuePair& record) {
    // A record without a dictionary is logged as an empty one, so the event still names the
    // client. Otherwise a copy is logged, which later changes to the record do not reach.
    const PVMutableDictionaryRef& values = record.getDictionary();
    PVTypeRef copy =
        values ? PVTypeRef(PVDictionary::createCopy(*values)) : PVTypeRef(PVDictionary::create({}));
    QJWattlogLogEventDictionary(PVDictionary::create({{key, copy}}), "clientStatus");
}

// The prefix of a message name: up to its first "/", or the whole name.
std::string prefixOf(const std::string& name) {
    // For "Kind/Name" the prefix is "Kind". A name without a slash is returned whole and an empty
    // name gives an empty prefix, which handleNewConnectionWithFirstMsg matches to none of its
    // kinds and treats as a location session.
    size_t slash = name.find('/');
    return slash == std::string::npos ? name : name.substr(0, slash);
}

// Each notifier client's callback enters through its named trampoline: the profiling hook's name, the
// silo check and, with debug lines on, the activity "QJ: QJClientManager::<handler>".
QJNotificationEntry enter(QJClientManager* manager, const char* qualifiedName) {
    // The caller has to keep the result in a named local until its handler has returned. A
    // discarded temporary would be destroyed at the end of its own statement, before the manager's
    // handler runs.
    return QJNotificationEntry(qualifiedName, *manager->universe()->silo(), manager);
}

void onCarrier(int, const QJCarrierSettings_Type::Notification& kind,
               const QJCarrierSettings_Type::NotificationData&, void* context) {
    // The context is the pointer registerNotifierClients passed as this. It travels as void*, so
    // it must be cast back to exactly QJClientManager*; a cast to one of the base classes could
    // yield a wrong address.
    auto* manager = static_cast<QJClientManager*>(context);
    const QJNotificationEntry entry = enter(manager, "QJClientManager::onCarrierNotification");
    manager->onCarrierNotification(int32_t(kind));
}

void onBasalt(int, const QJBasaltNotifier_Type::Notification& kind,
              const QJBasaltNotifier_Type::NotificationData&, void* context) {
    auto* manager = static_cast<QJClientManager*>(context);
    const QJNotificationEntry entry = enter(manager, "QJClientManager::onBasaltNotification");
    manager->onBasaltNotification(int32_t(kind));
}

// The first daemon-status client only holds the linger registration; the second hears airplane mode.
// The linger registration's client: its deliveries only name themselves.
void onStatusNotification(int, const QJDaemonStatus_Type::Notification&,
                          const QJDaemonStatus_Type::NotificationData&, void* context) {
    // The entry is this callback's whole effect. The local looks unused, but removing it would
    // also remove the silo check and the name under which the delivery shows up.
    auto* manager = static_cast<QJClientManager*>(context);
    const QJNotificationEntry entry = enter(manager, "QJClientManager::onStatusNotification");
}

void onDaemonStatus(int, const QJDaemonStatus_Type::Notification& kind,
                    const QJDaemonStatus_Type::NotificationData& data, void* context) {
    auto* manager = static_cast<QJClientManager*>(context);
    const QJNotificationEntry entry = enter(manager, "QJClientManager::onDaemonStatusNotification");
    manager->onDaemonStatusNotification(kind, data.flag);
}

void onFence(int, const QJFenceManager_Type::Notification& kind,
             const QJFenceManager_Type::NotificationData& data, void* context) {
    auto* manager = static_cast<QJClientManager*>(context);
    const QJNotificationEntry entry = enter(manager, "QJClientManager::onFenceNotification");
    manager->onFenceNotification(kind, data.fence.bundleId, data.fence.identifier);
}

void onBeaconRegion(int, const QJBTLEFenceManager_Type::Notification& kind,
                    const QJBTLEFenceManager_Type::NotificationData& data, void* context) {
    auto* manager = static_cast<QJClientManager*>(context);
    const QJNotificationEntry entry = enter(manager, "QJClientManager::onBTLEFenceNotification");
    manager->onBTLEFenceNotification(kind, data.region.bundleIdentifier, data.region.identifier, data.error);
}

void onAppMonitor(int, const QJAppMonitor_Type::Notification& kind,
                  const QJAppMonitor_Type::NotificationData& data, void* context) {
    auto* manager = static_cast<QJClientManager*>(context);
    const QJNotificationEntry entry = enter(manager, "QJClientManager::onAppMonitorNotification");
    manager->onAppMonitorNotification(kind, data.pid, data.bundleId);
}

void onWifi(int, const QJWifiService_Type::Notification& kind,
            const QJWifiService_Type::NotificationData& data, void* context) {
    auto* manager = static_cast<QJClientManager*>(context);
    const QJNotificationEntry entry = enter(manager, "QJClientManager::onWifiServiceNotification");
    manager->onWifiServiceNotification(kind, data.power);
}

void onBluetooth(int, const QJBluetoothService_Type::Notification& kind,
                 const QJBluetoothService_Type::NotificationData& data, void* context) {
    auto* manager = static_cast<QJClientManager*>(context);
    const QJNotificationEntry entry = enter(manager, "QJClientManager::onBluetoothServiceNotification");
    manager->onBluetoothServiceNotification(kind, data.powered);
}

} // namespace

// Gives code outside this file the record keys of a service. The pointers refer to string literals
// and stay valid for the life of the process; an unsupported type fails the assertion in
// getKeysForServiceType.
void QJClientManagerServiceKeys(QJClientServiceType type, const char*& name, const char*& start,
                                const char*& stop) {
    const ServiceKeys& keys = getKeysForServiceType(type);
    name = keys.name;
    start = keys.start;
    stop = keys.stop;
}

// Null means that the file could not be read or that it is no property list, and both cases log
// the same fault. The parameter what serves the log line alone. The reading and the parsing work
// from the same default limits, so callers need no size check but do have to handle null.
PVTypeRef QJClientManagerReadResource(const char* name, const char* what) {
    const std::string path = PVResources::path(name);
    PVDataRef data = PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
    PVTypeRef value =
        data ? PVPropertyListCreateWithData(data, nullptr, nullptr, PVPropertyListLimits{}) : nullptr;
    if (!value)
        PVLOG_FAULT(QJClientManagerLog(), "could not read the %{public}s from %{public}s", what,
                    path.c_str());
    return value;
}

// ---------------------------------------------------------------------------------------------------
// Factories and the process slot

void QJClientManager::setLocationClientFactory(LocationClientFactory factory) {
    // The slot is read again for each new connection, so a factory set later applies to the
    // sessions made from then on and leaves existing ones alone. An empty function brings back the
    // built-in client.
    std::lock_guard<std::mutex> lock(gFactoriesMutex);
    gLocationClientFactory = std::move(factory);
}

void QJClientManager::setGenericClientFactory(GenericClientFactory factory) {
    std::lock_guard<std::mutex> lock(gFactoriesMutex);
    gGenericClientFactory = std::move(factory);
}

void QJClientManager::setAuthorizationPublisherFactory(
    std::function<std::unique_ptr<QJClientManagerAuthorizationPublisher>(QJClientManager&)> factory) {
    // Read once, in the constructor, so it has to be installed before the manager is made; setting
    // it later has no effect on a manager that already exists.
    std::lock_guard<std::mutex> lock(gFactoriesMutex);
    gPublisherFactory = std::move(factory);
}

void QJClientManager::setCapabilityCheck(QJClientCapabilityCheck check) {
    gCapabilityCheck = check;
}

// Null until a constructor has finished and again after the destructor, so callers have to test
// it. The pointer carries no ownership and does not keep the manager alive.
QJClientManager* QJClientManager::instance() {
    return gInstance.load();
}

// ---------------------------------------------------------------------------------------------------
// Construction

QJClientManager::QJClientManager(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJNotifier("QJClientManager", std::move(universe)), fInUseAssertionLogic(this) {
    // Construction has to happen on the silo, where the notifier callbacks and the timer handlers
    // run as well.
    QJNotifier::universe()->silo()->assertInside();
    // Made before the store and well before cacheStatusOfClients, because every registration
    // result asks the tracker for the location-services status. The callback supplies that status
    // from readLocationServicesState.
    fStateTracker = std::make_unique<QJClientManagerStateTracker>(
        *QJNotifier::universe()->silo(), this, [this](_QJClientManagerStateTrackerState& state) {
            state.locationServicesEnabledStatus = readLocationServicesState();
        });
    fClients = std::make_unique<QJPersistentStore>(
        QJNotifier::universe(), "clients", QJPersistentStore::kDomainMutable, kQJPersistentStoreTypeDefault,
        kQJPersistentStoreDataProtectionNone);
    fGpsNetworkControlled = QJCommonIsGpsNetworkTestMode();
    // The factory receives a manager that is still being built: the state tracker and the store
    // exist, while the listener, the timers and the notifier clients do not yet. It may keep the
    // reference but should not expect a working manager.
    if (const auto publisherFactory = installed(gPublisherFactory))
        fAuthorizationCache = publisherFactory(*this);
    // Reached with no factory installed and also with one that returned null, so
    // fAuthorizationCache is set from here on. The methods that publish contexts rely on that and
    // do not test it.
    if (!fAuthorizationCache)
        fAuthorizationCache = std::make_unique<CachePublisher>(
            QJNotifier::universe()->vendor()->proxyForService<QJClientAuthorizationCacheProtocol>(
                "QJClientAuthorizationCache"));
    fStatusBarIconManager = QJNotifier::universe()->vendor()->proxyForService<QJStatusBarIconManagerProtocol>(
        "QJStatusBarIconManager");

    // Neither sync manager is required: a service that fails to start is logged and construction
    // goes on. Other devices skip the block, so nothing below may depend on it.
    if (QJPlatformInfo::isWatch() || QJPlatformInfo::isWatchCompanion()) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync initializing sync store");
        // The authorization sync manager starts here; it installs the sink this manager sends through.
        if (!QJNotifier::universe()->vendor()->ensureServiceIsRunning("QJAuthSyncManager"))
            PVLOG_DEFAULT(QJClientManagerLog(), "#authsync no authorization sync manager");
        if (!QJNotifier::universe()->vendor()->ensureServiceIsRunning("QJUsageSyncManager"))
            PVLOG_DEFAULT(QJClientManagerLog(), "#usesync no usage sync manager");
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync isWatch: %{public}d, isCompanion: %{public}d",
                      int(QJPlatformInfo::isWatch()), int(QJPlatformInfo::isWatchCompanion()));
    }
    registerNotifierClients();

    auto settings = QJDaemonSettings::instance();
    bool disableChecks = false;
    settings->getExact("DisableAppInstallationChecks", disableChecks);
    if (!disableChecks) {
        // Created unless DisableAppInstallationChecks turns the checks off. It is the one timer
        // the destructor insists on finding released, so a manager that has it must go through
        // shutdown().
        fAppUninstallationTimer = QJNotifier::universe()->silo()->newTimer();
        fAppUninstallationTimer->setHandler([this] { checkAppInstallationStatus(); });
        // First fires after 60 seconds, with the largest double as the repeat interval, so in
        // practice it runs once.
        fAppUninstallationTimer->setNextFireAfterDelay(60, DBL_MAX);
    }
    if (settings->getExact("NumEnablePromptsPerApplication", fNumEnablePromptsPerApplication))
        PVLOG_DEFAULT(
            QJClientManagerLog(),
            "#warning Maximum location services enabled prompts per application overridden to %{public}d",
            fNumEnablePromptsPerApplication);
    if (settings->getExact("UnsubscribeGraceDuration", fUnsubscribeGraceDuration))
        PVLOG_DEFAULT(QJClientManagerLog(), "Client unsubscription grace duration overridden to %{public}f",
                      fUnsubscribeGraceDuration);

    prepareForReconnectionOfClients();
    // Gives the cache the contexts of the stored clients before the listener opens, so that a
    // client's state is there before its first session of this run.
    cacheStatusOfClients();

    // Queued before the listener opens, so that the checks of the last run's records come before any
    // connection's first message.
    QJNotifier::universe()->silo()->async([this, alive = std::weak_ptr<bool>(fAlive)] {
        // Two tests, because the flag ends in two steps: the destructor sets it to false first,
        // and the shared pointer goes away with the members. A block still queued then returns
        // before it touches the manager. The delayed and repeated blocks in this class capture
        // fAlive for the same reason.
        if (auto live = alive.lock(); live && *live)
            runStartupChecks();
    });
    startListening();

    fWatchdogTimer = QJNotifier::universe()->silo()->newTimer();
    fWatchdogTimer->setHandler([this] { onWatchdogTimer(); });
    // Every 180 seconds onWatchdogTimer asks the sessions for a sign of life, so one that stops
    // answering is dropped at the next round, up to three minutes later.
    fWatchdogTimer->setNextFireAfterDelay(180, 180);

    {
        MutexLock lock(QJNotifier::mutex());
        QJClientManager_Type::NotificationData data;
        data.second = fStateTracker->locationServicesEnabledStatus();
        notifyClientsWithData(QJClientManager_Type::kNotificationLocationServicesEnabledStatus, data, true);
    }
    // Posted at each start whether or not a record changed, so that listeners in other processes
    // can look at their authorization again after the daemon was restarted.
    postNamedNotification(kAuthorizationNotification);
    fImproveAccuracyNotifications.emplace_back(0);
    fImproveAccuracyNotifications.emplace_back(1);

    if (auto status =
            QJNotifier::universe()->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus")) {
        // The airplane mode notification tells of changes, not of the present state, so the
        // starting value is fetched here with a call that waits for its answer. If the service is
        // not there, the mode counts as off.
        fAirplaneMode = status->syncgetAirplaneMode();
        PVLOG_DEFAULT(QJClientManagerLog(), "airplane mode enabled, %d.", int(fAirplaneMode));
    } else {
        PVLOG_DEFAULT(QJClientManagerLog(), "failed to fetch airplane mode state.");
        fAirplaneMode = false;
    }

    // The capability monitor calls from whatever thread changed a capability: the system services'
    // contexts are republished on the silo.
    fCapabilityToken = QJCapabilityMonitor::instance().startMonitoringCapabilityChange(
        [this, alive = std::weak_ptr<bool>(fAlive), silo = QJNotifier::universe()->silo()] {
            silo->async([this, alive] {
                if (auto live = alive.lock(); live && *live)
                    markSystemServicesAsAuthorized();
            });
        });

    // Retired records go first, so that they are neither renamed nor published again.
    // cacheStatusOfClients has already given their contexts to the cache; removeClient takes those
    // entries out as well.
    removeRetiredBundles();
    renameMigratedClients();
    {
        MutexLock lock(QJNotifier::mutex());
        enumerateBundles(); // publishes every client's context, the renamed ones under their new keys
    }

    // Usage changes stay in memory and reach the disk through this ten-minute timer. Authorization
    // decisions and removals do not wait for it: they call store() themselves.
    setStoreInterval(600);

    // The hourly check needs a dispatch queue to run on. With another kind of silo fHourlyTimer
    // stays null, which is why the shutdown code tests it.
    if (auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(QJNotifier::universe()->silo())) {
        fHourlyTimer = PVDispatchTimerSource::create(dispatchSilo->queue(), kPVTimerBackground);
        std::weak_ptr<bool> alive = fAlive;
        fHourlyTimer->setEventHandler([this, alive] {
            if (alive.lock())
                checkVisibilityAssertions();
        });
        // First after 3600 seconds, then every 3600, with 900 seconds of leeway. A check due at 60
        // minutes may thus come as late as 75, which lets the system join it with other wakeups.
        fHourlyTimer->setTimer(PVDispatchTimeAfter(PVSecondsToNanoseconds(3600)),
                               PVSecondsToNanoseconds(3600), PVSecondsToNanoseconds(900));
        fHourlyTimer->resume();
    }
    for (auto& row : fServiceCounts)
        row.fill(0);
    // Done last, so that a caller of instance() on another thread gets either null or a manager
    // whose construction is complete.
    gInstance.store(this);
}

// Turns the alive flag off before anything else, so that blocks already queued do nothing. What
// shutdown() has released is found empty here, and the null tests make the second pass harmless.
// The installation timer is the exception: it must already be gone, or the assertion fails.
QJClientManager::~QJClientManager() {
    *fAlive = false;
    stopMonitoringCapabilityChange();
    for (auto* timer : {&fWatchdogTimer, &fCrashGraceAssertionTimer, &fUnsubscribeGraceTimer})
        if (*timer)
            (*timer)->invalidate();
    fUnsubscribeGraceTransaction.reset();
    PV_ASSERT_MSG(!fAppUninstallationTimer, "destruction without invalidation");
    QJClientManager* self = this;
    // Empties the slot if it still holds this manager. If another manager has been stored since,
    // the exchange fails and that one stays reachable.
    gInstance.compare_exchange_strong(self, nullptr);
    if (fHourlyTimer)
        fHourlyTimer->cancel();
    for (auto& [key, receiving] : fReceivingLocationTimers)
        receiving.timer->cancel();
    if (fRestrictionsToken)
        PVNotify::cancel(fRestrictionsToken);
    if (fPrefsToken)
        PVNotify::cancel(fPrefsToken);
    // The clients are destroyed explicitly, while the store, the tracker and the other members
    // they may call back into still exist, instead of at whatever point the declaration order of
    // the members gives.
    fDaemonClients.clear();
    fGenericClients.clear();
    fAgentConnection.reset();
    fListener.reset();
}

// Subscribes the manager to the services whose events it follows. The clients get this as a raw
// context pointer, so they must not outlive the manager: shutdown() clears fNotifierClients, and
// otherwise the list goes with the object.
void QJClientManager::registerNotifierClients() {
    auto& u = QJNotifier::universe();
    auto basalt = QJBasaltNotifier_Type::Client::create(&onBasalt, this, u);
    basalt->registerForNotification(QJBasaltNotifier_Type::kDaemonSettingsChanged);
    basalt->registerForNotification(QJBasaltNotifier_Type::kKeepAppsUpToDateChanged);
    fNotifierClients.push_back(std::shared_ptr<QJBasaltNotifier_Type::Client>(std::move(basalt)));

    auto carrier = QJCarrierSettings_Type::Client::create(&onCarrier, this, u);
    carrier->registerForNotification(QJCarrierSettings_Type::kNotificationCarrierSettingsChanged);
    // The list mixes client types, so the elements are shared_ptr<void>. Such a pointer remembers
    // the deleter it was made with, and the client is destroyed as its real type.
    fNotifierClients.push_back(std::shared_ptr<void>(std::move(carrier)));

    // Made here without any registration. createDaemonClient registers it for the linger request
    // when the first location session arrives, so a daemon without sessions asks for no linger.
    fStatusClient = std::shared_ptr<QJDaemonStatus_Type::Client>(
        QJDaemonStatus_Type::Client::create(&onStatusNotification, this, u));

    auto emptyInfo = QJNotifierData::copyOf(std::string());
    auto beacons = QJBTLEFenceManager_Type::Client::create(&onBeaconRegion, this, u);
    beacons->registerForNotification(QJBTLEFenceManager_Type::kNotificationRegionEvent, emptyInfo);
    beacons->registerForNotification(QJBTLEFenceManager_Type::kNotificationRegionState, emptyInfo);
    fNotifierClients.push_back(std::shared_ptr<void>(std::move(beacons)));
    auto fences = QJFenceManager_Type::Client::create(&onFence, this, u);
    fences->registerForNotification(QJFenceManager_Type::kNotificationFenceEntered, emptyInfo);
    fences->registerForNotification(QJFenceManager_Type::kNotificationFenceExited, emptyInfo);
    fNotifierClients.push_back(std::shared_ptr<void>(std::move(fences)));

    // Both notifications are delivered on the silo's queue, so their handlers run in order with
    // the other callbacks. Without a dispatch silo neither is observed and both tokens keep their
    // empty value.
    if (auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(u->silo())) {
        fRestrictionsToken = PVNotify::observe(
            kRestrictionsNotification, dispatchSilo->queue(),
            [this, alive = std::weak_ptr<bool>(fAlive)](PVNotifyToken) {
                if (auto live = alive.lock(); !live || !*live)
                    return;
                const QJNotificationEntry entry =
                    enter(this, "QJClientManager::onRestrictionsChangedNotification");
                checkRestrictions(true);
            },
            this);
        // The daemon's preferences changed (the location-services switch among them).
        fPrefsToken = PVNotify::observe(
            PVPreferences::changeNotificationName("com.veltrix.vantaged"), dispatchSilo->queue(),
            [this, alive = std::weak_ptr<bool>(fAlive)](PVNotifyToken) {
                if (auto live = alive.lock(); !live || !*live)
                    return;
                // Reads the preferences in again before the check; the check could otherwise
                // decide on values this process had cached before the change.
                PVPreferences::synchronize("com.veltrix.vantaged", PVAccounts::kMobile);
                checkLocationServicesEnabledState(true);
            },
            this);
    }

    auto apps = QJAppMonitor_Type::Client::create(&onAppMonitor, this, u);
    using Apps = QJAppMonitor_Type;
    for (Apps::Notification kind :
         {Apps::kNotificationBackgroundTaskSuspended, Apps::kNotificationForegroundRunning,
          Apps::kNotificationForegroundRunningObscured, Apps::kNotificationBackgroundRunning,
          Apps::kNotificationRegistered, Apps::kNotificationUnregistered})
        apps->registerForNotification(kind);
    fNotifierClients.push_back(std::shared_ptr<void>(std::move(apps)));

    auto airplane = std::shared_ptr<QJDaemonStatus_Type::Client>(
        QJDaemonStatus_Type::Client::create(&onDaemonStatus, this, u));
    airplane->registerForNotification(8);
    fNotifierClients.push_back(airplane);

    auto wifi = QJWifiService_Type::Client::create(&onWifi, this, u);
    wifi->registerForNotification(QJWifiService_Type::kNotificationPower);
    fNotifierClients.push_back(std::shared_ptr<void>(std::move(wifi)));
    auto bluetooth = QJBluetoothService_Type::Client::create(&onBluetooth, this, u);
    bluetooth->registerForNotification(QJBluetoothService_Type::kNotificationPowerState);
    fNotifierClients.push_back(std::shared_ptr<void>(std::move(bluetooth)));
}

// Tells whether the data can be parsed as a clients store. The pair is a throwaway: nothing is
// loaded into a manager, and null data counts as unreadable.
bool QJClientManagerIsReadableClientsStore(const PVDataRef& data) {
    if (!data)
        return false;
    QJNameValuePair pair;
    return pair.deserialize(data);
}

void QJClientManager::removeRetiredBundles() {
    auto paths =
        PVCast<PVArray>(QJClientManagerReadResource(kRetiredBundlesResource, "retired bundle paths"));
    // A missing list, or one that is no array, leaves the store untouched. An entry that is no
    // string is skipped and the remaining entries are still handled.
    if (!paths)
        return;
    for (size_t i = 0; i < paths->count(); ++i) {
        auto bundlePath = PVCast<PVString>(paths->valueAt(i));
        if (!bundlePath)
            continue;
        PVLOG_DEFAULT(QJClientManagerLog(), "Removing entry for bundle path %{public}s if present",
                      bundlePath->str().c_str());
        removePlatformBundleClient(bundlePath->str());
    }
}

// A platform bundle may be on record under the key with the root put in front or under the bare
// path, so both are removed. Where the two are equal the second removal is skipped, which saves
// another write of the store.
void QJClientManager::removePlatformBundleClient(const std::string& platformPath) {
    const std::string key = QJClientKeyForPlatformBundle(platformPath);
    const std::string bare = Name::fromBundlePath(platformPath).key();
    removeClient(key);
    if (bare != key)
        removeClient(bare);
}

// Offers the registration service on the silo's queue, so connections and their first messages are
// handled on the silo. With another kind of silo the manager works on without accepting clients,
// and isListening() answers false.
void QJClientManager::startListening() {
    auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(QJNotifier::universe()->silo());
    if (!dispatchSilo) {
        PVLOG_ERROR(QJClientManagerLog(), "no dispatch silo, the registration service is not offered");
        return;
    }
    std::weak_ptr<bool> alive = fAlive;
    fListener = std::make_unique<QJConnectionServer>(
        kRegistrationServiceName, dispatchSilo->queue(),
        [this, alive](QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first) {
            if (!alive.lock() || !connection)
                return;
            // A raw pointer, because the ownership moves on to the client made in
            // handleNewConnectionWithFirstMsg. The address then serves as the key under which
            // handleDisconnection finds that client, so it has to be taken before the move.
            QJConnection* raw = connection.get();
            raw->setDisconnectionHandler([this, alive, raw] {
                if (alive.lock())
                    handleDisconnection(raw);
            });
            handleNewConnectionWithFirstMsg(connection, first);
        });
}

bool QJClientManager::isListening() const {
    return fListener && fListener->isListening();
}

// May be called twice, from shutdown() and from the destructor. The token becomes -1 after the
// first call, and the second one then cancels nothing.
void QJClientManager::stopMonitoringCapabilityChange() {
    if (fCapabilityToken >= 0)
        QJCapabilityMonitor::instance().stopMonitoringCapabilityChange(fCapabilityToken);
    fCapabilityToken = -1;
}

// Stops what brings in new work before it takes existing work down: the listener closes first, so
// no session can arrive while the sessions are being disconnected. The notifier clients go next,
// and the base class shuts down last, after everything here that notifies through it.
void QJClientManager::shutdown() {
    MutexLock lock(QJNotifier::mutex());
    fShuttingDown = true;
    stopMonitoringCapabilityChange();
    fListener.reset();
    if (fWatchdogTimer)
        fWatchdogTimer->invalidate();
    if (fAppUninstallationTimer)
        fAppUninstallationTimer->invalidate();
    // The reset matters as much as the invalidation: the destructor asserts that this pointer is
    // null.
    fAppUninstallationTimer.reset();
    if (fHourlyTimer)
        fHourlyTimer->cancel();
    // A manager shut down stores no more and follows no setting: a later one may own the same file and
    // the same switch by then.
    setStoreInterval(0);
    // Each token is set to none after its cancellation, so that the destructor does not cancel it
    // again.
    for (PVNotifyToken* token : {&fRestrictionsToken, &fPrefsToken}) {
        if (*token)
            PVNotify::cancel(*token);
        *token = kPVNotifyTokenNone;
    }
    disconnectAllClients();
    // The keys are copied first because destroyGenericClient erases from fGenericClients, which
    // would pull the iterator out from under a loop over the map itself.
    std::vector<QJConnection*> generic;
    for (auto& [connection, client] : fGenericClients)
        generic.push_back(connection);
    for (QJConnection* connection : generic)
        destroyGenericClient(connection);
    fAgentConnection.reset();
    fNotifierClients.clear();
    fStatusClient.reset();
    QJNotifier::shutdown();
}

void QJClientManager::shutdownInstance() {
    QJClientManager* manager = instance();
    if (!manager)
        return;
    // Runs the final store on the silo and waits for it, so the data has been handed to the disk
    // when this returns. The static function takes no pointer from here and looks the instance up
    // again, because the manager may be destroyed while the block waits its turn.
    manager->QJNotifier::universe()->silo()->sync([] { storeAtShutdown(); });
}

void QJClientManager::storeAtShutdown() {
    QJClientManager* manager = instance();
    if (!manager)
        return;
    MutexLock lock(manager->QJNotifier::mutex());
    // The store timer is cancelled first, so that this is the last write and no timed one can
    // follow it.
    manager->setStoreInterval(0);
    if (!manager->fClients->store())
        PVLOG_FAULT(QJClientManagerLog(), "could not store clients data");
}

// ---------------------------------------------------------------------------------------------------
// Notifier

std::string QJClientManager::notificationName(QJClientManager_Type::Notification n) {
    // Sixteen characters are enough for any 32-bit number: the longest, -2147483648, takes 11 and
    // the terminating zero one more.
    char text[16];
    snprintf(text, sizeof(text), "%d", int(n));
    return text;
}

bool QJClientManager::registerForNotificationInternal(QJClientManager_Type::Notification) {
    return true;
}

bool QJClientManager::unregisterForNotificationInternal(QJClientManager_Type::Notification) {
    return true;
}

void QJClientManager::postNamedNotification(const char* name) {
    PVNotify::post(name);
}

// ---------------------------------------------------------------------------------------------------
// Store

void QJClientManager::setStoreInterval(double interval) {
    // Zero or a negative interval cancels the timer; that is how shutdown() and storeAtShutdown()
    // call it. The manager goes along as a raw pointer, so the timer has to be cancelled before
    // the manager is gone.
    if (interval > 0)
        fClients->setStoreInterval(interval, &QJClientManager::onStoreTimer, this);
    else
        fClients->cancelStoreInterval();
}

// The store's timer brings the manager back as a plain pointer. The lock is taken here because a
// store must not run while another method is halfway through changing a record.
void QJClientManager::onStoreTimer(void* context) {
    auto* manager = static_cast<QJClientManager*>(context);
    MutexLock lock(manager->QJNotifier::mutex());
    manager->fClients->onStoreTimer();
}

bool QJClientManager::getClientRecord(const std::string& key, QJNameValuePair& out) const {
    return fClients->get(key.c_str(), out);
}

// Changes the store in memory. The record reaches the disk with the next store(), either from the
// timer or from a method that cannot wait, such as storeClientRecordOrRestore.
void QJClientManager::setClientRecord(const std::string& key, const QJNameValuePair& record) {
    fClients->set(key.c_str(), record);
}

// ---------------------------------------------------------------------------------------------------
// QJClientManagerForSessions

BasicMutex& QJClientManager::mutex() {
    // Sessions lock the same mutex as the manager, so a session that holds it can call back into
    // the manager's methods, which lock it again on the same thread.
    return static_cast<BasicMutex&>(QJNotifier::mutex());
}

const std::shared_ptr<QJIntersiloUniverse>& QJClientManager::universe() const {
    return QJNotifier::universe();
}

// Looks for the name in order of how well the source knows the process: the connection a session
// is being made for, then the existing sessions, then the system's answer for the process id. On
// false the name is left empty, so a caller cannot go on with half of one.
bool QJClientManager::getClientNameFromPid(pid_t pid, Name& name) {
    MutexLock lock(QJNotifier::mutex());
    // The connection being handed to a new session: its peer as captured at accept.
    if (fConnectionBeingMade && fConnectionBeingMade->getPid() == pid && pid > 0) {
        const PVIPCPeerIdentity& peer = fConnectionBeingMade->peerIdentity();
        name = Name::fromPeerIdentity(peer);
        // A peer whose executable could not be read at accept is not identified.
        if (name.bundleIdentifier.empty() && name.executablePath.empty()) {
            // Both fields are empty at this point, but resetting the whole name also drops
            // whatever else fromPeerIdentity may have filled in.
            name = Name();
            return false;
        }
        if (name.bundleIdentifier.empty()) {
            PVLOG_DEFAULT(QJClientManagerLog(), "Setting executable %s", name.executablePath.c_str());
        } else {
            // An application is known by its identifier and still runs the executable it was found by.
            name.executablePath = peer.executablePath;
            PVLOG_DEFAULT(QJClientManagerLog(), "Setting bundle ID %s and executable %s",
                          name.displayName().c_str(), name.executablePath.c_str());
        }
        return true;
    }
    // No process id names no process: sessions whose peer gave none must not lend their names.
    if (pid <= 0) {
        name = Name();
        return false;
    }
    for (auto& [connection, client] : fDaemonClients) {
        if (client->getPid() == pid) {
            name = client->getClientName();
            return true;
        }
    }
    name = Name();
    // The lookup works on an audit token, so one is built with the process id at index 5 and the
    // other values as the constructor left them.
    PVAuditToken token;
    token.val[5] = uint32_t(pid);
    bool isExecutablePath = false;
    const std::string identifier = QJCommonGetClientIdentifierForAuditToken(token, isExecutablePath);
    if (identifier.empty())
        return false;
    // The identifier is one of two things, and the flag tells which. A path becomes the executable
    // with no bundle identifier; a bundle identifier makes an application's name, whose executable
    // path then takes a second lookup.
    if (isExecutablePath) {
        name.executablePath = identifier;
        PVLOG_DEFAULT(QJClientManagerLog(), "Setting executable %s", identifier.c_str());
        return true;
    }
    name = Name::fromBundleIdentifier(identifier);
    name.executablePath = QJCommonGetExecutablePathForPid(pid);
    PVLOG_DEFAULT(QJClientManagerLog(), "Setting bundle ID %s and executable %s", name.displayName().c_str(),
                  name.executablePath.c_str());
    return true;
}

namespace {

// A session's client of the client manager: a notifier client of this very notifier on its own silo.
class SessionClient final : public QJClientManagerForSessions::Client {
public:
    // fCallback is declared before fClient, so it is ready before deliveries can begin and is
    // destroyed after they have ended. The notifier client keeps the address of this object as its
    // context, so the object must stay where it was made; createClient puts it on the heap.
    SessionClient(QJClientManager& manager, QJClientManagerForSessions::ClientCallback callback)
        : fCallback(std::move(callback)),
          fClient(std::make_unique<QJClientManagerNotifier::Client>(manager, &SessionClient::deliver, this,
                                                                    manager.QJNotifier::universe())) {}
    void registerForNotification(int32_t notification) override {
        fClient->registerForNotification(notification);
    }
    void unregisterForNotification(int32_t notification) override {
        fClient->unregisterForNotification(notification);
    }

private:
    static void deliver(int, const QJClientManager_Type::Notification& kind,
                        const QJClientManager_Type::NotificationData& data, void* context) {
        auto* self = static_cast<SessionClient*>(context);
        // A session may ask for a client without a callback. Its deliveries are then dropped here.
        if (self->fCallback)
            self->fCallback(kind, &data);
    }

    QJClientManagerForSessions::ClientCallback fCallback;
    std::unique_ptr<QJClientManagerNotifier::Client> fClient;
};

} // namespace

std::unique_ptr<QJClientManagerForSessions::Client> QJClientManager::createClient(ClientCallback callback) {
    return std::make_unique<SessionClient>(*this, std::move(callback));
}

// ---------------------------------------------------------------------------------------------------
// Authorization model

bool QJClientManager::isRefusedIdentity(const Name& name) const {
    // Tests the name as it is after resolving. One of the three parts is enough to be accepted: a
    // plain executable may have a record, although getClientStaticRegistrationResult denies it for
    // want of a bundle unless its session is preauthorized.
    name.resolve();
    return name.bundleIdentifier.empty() && name.bundlePath.empty() && name.executablePath.empty();
}

// Needs the mutex held by the caller. Without an asking session the answer is false, so the
// contexts made for the cache, which name none, do not carry an entitlement. A client known by a
// bundle path is turned down before the entitlement is looked at.
bool QJClientManager::isClientWhitelisted(const Name& name, QJClientManagerLocationClient* asking) {
    PV_ASSERT((fMutex).__assertOwned());
    if (!name.bundlePath.empty())
        return false;
    // Only the asking connection's own entitlement counts: another session that happens to share the key
    // (an executable path, a bundle identifier) must not lend its entitlement.
    if (!asking || asking->getClientName().key() != name.key())
        return false;
    const bool whitelisted = asking->isEntitled(kPreauthorizedEntitlement);
    PVLOG_DEBUG(QJClientManagerLog(),
                "{\"msg%{public}.0s\":\"isClientWhitelisted\", \"executable\":\"%{public}s\", "
                "\"bundle\":\"%{public}s\", \"bundlePath\":\"%{public}s\", \"pid\":%{public}d, "
                "\"whitelisted\":%{public}hhd}",
                "", name.executablePath.c_str(), name.bundleIdentifier.c_str(), name.bundlePath.c_str(),
                int(asking->getPid()), static_cast<char>(whitelisted));
    return whitelisted;
}

// False both for a client without a record and for one that is not marked missing; time should be
// used only after a true answer.
bool QJClientManager::getClientMissingTime(const std::string& key, double& time) {
    MutexLock lock(QJNotifier::mutex());
    QJNameValuePair record;
    return getClientRecord(key, record) && record.get("TimeMissing", time);
}

// Answers from the record and the asking session alone; the system-wide switch is added by
// getClientEffectiveRegistrationResult. The order decides: a preauthorized session is allowed
// before its identity is examined, and a missing client is reported as missing even if its record
// still holds an authorization.
QJClientRegistrationResult
QJClientManager::getClientStaticRegistrationResult(const Name& name, QJClientManagerLocationClient* asking) {
    MutexLock lock(QJNotifier::mutex());
    if (isClientWhitelisted(name, asking)) {
        PVLOG_DEFAULT(QJClientManagerLog(), "allowing internal executable %{public}s",
                      name.executablePath.c_str());
        return kQJClientRegistrationResultAllowedAlways;
    }
    name.resolve();
    if (name.bundleIdentifier.empty() && name.bundlePath.empty()) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#Error no bundle ID or bundle path found - denying %{public}s",
                      name.displayName().c_str());
        return kQJClientRegistrationResultFailedBlacklisted;
    }
    QJNameValuePair record;
    // No record means that nobody has decided yet. The result is unavailable, which
    // registrationResultToAuthorizationStatus turns into not determined and not into denied.
    if (!getClientRecord(name.key(), record))
        return kQJClientRegistrationResultFailedUnavailable;
    if (record.contains("TimeMissing"))
        return kQJClientRegistrationResultMissing;
    // A system service also has to suit the device. If its capabilities are missing or its class
    // is unknown it is refused here, before a stored authorization can allow it.
    if (name.isSystemService) {
        auto entityClass = QJClientEntityClassFromDictionary(record, true, gCapabilityCheck);
        if (entityClass == kQJEntityClassUnknown || entityClass == kQJEntityClassMissingCapabilities) {
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "platform does not support system service, %{public}s, required capabilities.",
                          name.displayName().c_str());
            return kQJClientRegistrationResultFailedBlacklisted;
        }
    }
    switch (QJClientAuthorizationFromDictionary(record, gCapabilityCheck)) {
    case kQJAuthorizationMaskNever:
        PVLOG_DEBUG(QJClientManagerLog(), "already denied executable %{public}s", name.displayName().c_str());
        return kQJClientRegistrationResultFailedUserDenied;
    case kQJAuthorizationMaskWhenInUse:
        PVLOG_DEBUG(QJClientManagerLog(), "already authorized WhenInUse executable %{public}s",
                    name.displayName().c_str());
        return kQJClientRegistrationResultAllowedWhenInUse;
    case kQJAuthorizationMaskAlways:
        PVLOG_DEBUG(QJClientManagerLog(), "already authorized Always executable %{public}s",
                    name.displayName().c_str());
        return kQJClientRegistrationResultAllowedAlways;
    // A record without a decision ends here with the same result as no record, so a client that
    // has been seen but not yet decided on stays undetermined.
    default:
        return kQJClientRegistrationResultFailedUnavailable;
    }
}

// The static result with the location-services switch applied. Any status other than 1 turns it
// into a user denial, for preauthorized sessions too, so turning location services off reaches
// every client.
QJClientRegistrationResult
QJClientManager::getClientEffectiveRegistrationResult(const Name& name,
                                                      QJClientManagerLocationClient* asking) {
    MutexLock lock(QJNotifier::mutex());
    QJClientRegistrationResult result = getClientStaticRegistrationResult(name, asking);
    const int status = fStateTracker->locationServicesEnabledStatus();
    PVLOG_DEBUG(QJClientManagerLog(),
                "{\"msg%{public}.0s\":\"effective registration result\", \"executable\":\"%{public}s\", "
                "\"bundle\":\"%{public}s\", \"bundlePath\":\"%{public}s\", \"result\":\"%{public}s\", "
                "\"locationServices\":%{public}d}",
                "", name.executablePath.c_str(), name.bundleIdentifier.c_str(), name.bundlePath.c_str(),
                QJCommonRegistrationResultName(result), status);
    // The whitelist test inside chooses the log text; the result is the same on both paths.
    if (status != 1) {
        if (isClientWhitelisted(name, asking))
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "location disabled system-wide, denying internal executable %{public}s",
                          name.executablePath.c_str());
        else
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "location disabled system-wide, denying executable %{public}s",
                          name.displayName().c_str());
        result = kQJClientRegistrationResultFailedUserDenied;
    }
    return result;
}

// Applies the switch and the restrictions after the plain translation. AllowedWhenInUse with the
// switch off first becomes authorized, then denied, and with restrictions in force ends as
// restricted. With the switch on, an authorized status returns before the restrictions are asked,
// so they do not take away a permission already given.
QJClientAuthorizationStatus
QJClientManager::registrationResultToAuthorizationStatus(const QJClientRegistrationResult& result) {
    MutexLock lock(QJNotifier::mutex());
    QJClientAuthorizationStatus status = kQJClientAuthorizationStatusNotDetermined;
    switch (result) {
    case kQJClientRegistrationResultAllowedAlways:
        status = kQJClientAuthorizationStatusAuthorizedAlways;
        break;
    case kQJClientRegistrationResultAllowedWhenInUse:
        status = kQJClientAuthorizationStatusAuthorizedWhenInUse;
        break;
    case kQJClientRegistrationResultFailedUserDenied:
    case kQJClientRegistrationResultMissing:
        status = kQJClientAuthorizationStatusDenied;
        break;
    case kQJClientRegistrationResultFailedBlacklisted:
        status = kQJClientAuthorizationStatusRestricted;
        break;
    case kQJClientRegistrationResultFailedUnavailable:
    case kQJClientRegistrationResultRequiresAgent:
        status = kQJClientAuthorizationStatusNotDetermined;
        break;
    default:
        PVLOG_FAULT(QJClientManagerLog(), "unknown registsration result %{public}d", int(result));
        status = kQJClientAuthorizationStatusNotDetermined;
        break;
    }
    if (fStateTracker->locationServicesEnabledStatus() != 1)
        status = kQJClientAuthorizationStatusDenied;
    if (status == kQJClientAuthorizationStatusAuthorizedAlways ||
        status == kQJClientAuthorizationStatusAuthorizedWhenInUse)
        return status;
    return fStateTracker->locationRestricted() ? kQJClientAuthorizationStatusRestricted : status;
}

// Records a user's or an administrator's decision. False means that nothing was kept: the settings
// are frozen, the client has no identity, or the store could not be written. On success the record
// is on disk and the contexts are out before the app status notification is scheduled.
bool QJClientManager::setClientAuthorization(const Name& name, QJClientAuthorizationStatus status,
                                             const char* entity, bool localAuthorizationChange) {
    (void)entity;
    MutexLock lock(QJNotifier::mutex());
    postNamedNotification(kAuthorizationNotification);
    if (fStateTracker->locationRestricted()) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "location services settings are frozen by restrictions - denying %{public}s",
                      name.displayName().c_str());
        // Nothing was recorded: a privileged caller must not hear that it was.
        return false;
    }
    // A process whose executable could not be read has the bare executable key, which every such
    // process shares: no decision may be recorded under it.
    if (isRefusedIdentity(name)) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#Error client without identity - not recording an authorization");
        return false;
    }
    // Starts as Never, so that a status the switch does not list ends in a refusal. Restricted is
    // such a value: it is recorded as Never, with the log word for an invalid status.
    QJDavezadaZictionaryUtilitiesAuthorizationMask mask = kQJAuthorizationMaskNever;
    const char* word = "Never(because_invalid)";
    switch (status) {
    // Not determined becomes the empty mask, which updateStaticAuthorizationMaskForClient carries
    // out by erasing the stored decision instead of writing a zero.
    case kQJClientAuthorizationStatusNotDetermined:
        mask = kQJAuthorizationMaskNone;
        word = "Invalid(Unset)";
        break;
    case kQJClientAuthorizationStatusDenied:
        word = "Never";
        break;
    case kQJClientAuthorizationStatusAuthorizedAlways:
        mask = kQJAuthorizationMaskAlways;
        word = "Always";
        break;
    case kQJClientAuthorizationStatusAuthorizedWhenInUse:
        mask = kQJAuthorizationMaskWhenInUse;
        word = "WhenInUse";
        break;
    default:
        break;
    }
    PVLOG_DEFAULT(
        QJClientManagerLog(),
        "Setting executable: %{public}s, bundle: %{public}s, bundle path: %{public}s authorization to "
        "%{public}d (%{public}s)",
        name.executablePath.c_str(), name.bundleIdentifier.c_str(), name.bundlePath.c_str(), int(mask), word);
    const std::string key = name.key();
    // Taken before setClient changes the record. The update below can undo its own edits, but its
    // copy already contains those of setClient, so the record from before the whole call has to be
    // put back here.
    QJNameValuePair before;
    const bool existed = getClientRecord(key, before);
    setClient(name);
    if (!updateStaticAuthorizationMaskForClient(name, mask, true, localAuthorizationChange)) {
        restoreClientRecord(key, existed, before);
        return false;
    }
    sendAppStatusNotification();
    return true;
}

// A client that had no record must have none afterwards. Writing an empty record back would leave
// a key behind for cacheStatusOfClients and the other loops over the keys to find.
void QJClientManager::restoreClientRecord(const std::string& key, bool existed,
                                          const QJNameValuePair& record) {
    if (existed)
        setClientRecord(key, record);
    else
        fClients->clear(key.c_str(), -1);
}

// Keeps memory and disk in agreement about a decision: if the store fails, the old record returns
// and the caller reports failure. The new record has to be set before the call, and before has to
// be a copy from ahead of the edits.
bool QJClientManager::storeClientRecordOrRestore(const std::string& key, bool existed,
                                                 const QJNameValuePair& before, const char* what,
                                                 const Name& name) {
    if (fClients->store())
        return true;
    restoreClientRecord(key, existed, before);
    PVLOG_FAULT(QJClientManagerLog(), "could not store the %{public}s of %{public}s; it stays as it was",
                what, name.displayName().c_str());
    return false;
}

// Writes a decision with its sync marks, supported mask and trial period in one go, stores it, and
// only then tells the phone and publishes the contexts. If storing fails, neither of the two hears
// of it. localAuthorizationChange separates a decision made on this device from one that arrived
// by sync.
bool QJClientManager::updateStaticAuthorizationMaskForClient(
    const Name& name, QJDavezadaZictionaryUtilitiesAuthorizationMask mask, bool createIfMissing,
    bool localAuthorizationChange) {
    MutexLock lock(QJNotifier::mutex());
    if (isRefusedIdentity(name))
        return false;
    const std::string key = name.key();
    QJNameValuePair record;
    const bool existed = getClientRecord(key, record);
    if (!existed && !createIfMissing)
        return false;
    // Copied ahead of every edit below, since this is what storeClientRecordOrRestore puts back.
    const QJNameValuePair before = record;
    long long old = 0;
    const bool hadAuthorization = record.get("Authorization", old);
    // Sent to the phone only once the decision is on disk.
    bool sendAdd = false;
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "{\"msg%{public}.0s\":\"update client authorization mask\", \"client\":\"%{public}s\", "
                  "\"old\":%{public}lld, \"new\":%{public}u, \"local\":%{public}hhd}",
                  "", name.displayName().c_str(), hadAuthorization ? old : 0, mask,
                  static_cast<char>(localAuthorizationChange));
    bool writeMask = true;
    // A local decision is sent on in two cases: the first one made, and the step from WhenInUse to
    // Always. Both set the synced mark to false. Other local changes, such as Always to Never, are
    // written without touching the mark.
    if (localAuthorizationChange) {
        if (mask != 0 && !hadAuthorization) {
            PVLOG_DEFAULT(QJClientManagerLog(), "#authsync First time authorization on the wristara");
            record.set("SyncedAuthorizationDecisionOnWristara", false);
            sendAdd = true;
        } else if (mask == kQJAuthorizationMaskAlways && hadAuthorization &&
                   old == kQJAuthorizationMaskWhenInUse) {
            int prompted = 0;
            record.get("PromptedSettings", prompted);
            PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Upgrade authorization on the wristara, %{public}d",
                          prompted);
            record.set("SyncedAuthorizationDecisionOnWristara", false);
            sendAdd = true;
        } else if (mask == 0) {
            // Erasing the entry, instead of storing zero, makes the next decision count as a first
            // one again, because hadAuthorization is then false and the decision is sent to the
            // phone.
            record.clear("Authorization", -1);
            writeMask = false;
        }
    } else {
        bool synced = false;
        if (!record.get("SyncedAuthorizationDecisionOnWristara", synced))
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "#authsync Setting SyncedAuthorizationDecisionOnWristara=true");
        else if (synced)
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "#authsync SyncedAuthorizationDecisionOnWristara is already set to true");
        else
            PVLOG_DEFAULT(
                QJClientManagerLog(),
                "#authsync SyncedAuthorizationDecisionOnWristara=false for the incoming auth change");
        // A decision that came in by sync is by its nature known to the other side, so the mark
        // becomes true and sendAdd stays false. Sending it back could make the two devices answer
        // each other.
        record.set("SyncedAuthorizationDecisionOnWristara", true);
        if (mask == 0) {
            record.clear("Authorization", -1);
            writeMask = false;
        }
    }
    if (writeMask) {
        // The default of 1 stands for a record that has not yet said what it supports. Any bit of
        // the new mask outside the supported set is added, so a record does not hold a decision
        // that its own supported mask excludes.
        long long supported = 1;
        record.get("SupportedAuthorizationMask", supported);
        if (mask & ~static_cast<uint32_t>(supported)) {
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "#warning New authMask %{public}lu for client %{public}s implicitly extends its "
                          "supported mask "
                          "(%{public}d) until next connection & slide",
                          static_cast<unsigned long>(mask), name.displayName().c_str(), int(supported));
            supported |= mask;
        }
        // Still 1 means that the decision added nothing, as with a refusal for a client not seen
        // before. Both kinds of permission are then entered as supported, so that the client is
        // not left with refusal as its one possible state.
        if (supported == 1) {
            PVLOG_DEFAULT(
                QJClientManagerLog(),
                "#warning Never auth of novel client %{public}s... providing default of SomeKindOfYes until "
                "next connection & slide",
                name.displayName().c_str());
            supported |= kQJAuthorizationMaskWhenInUse | kQJAuthorizationMaskAlways;
        }
        record.set("SupportedAuthorizationMask", static_cast<long long>(supported));
        record.set("Authorization", static_cast<long long>(mask));
    }
    // The trial period belongs to Always authorizations of ordinary clients. The start time is the
    // present moment unless the record has one already, so confirming Always a second time does
    // not begin the period anew.
    if (!name.isSystemService) {
        double begin = PVAbsoluteTimeGetCurrent();
        record.get("TrialPeriodBegin", begin);
        bool reprompt = true;
        const bool hasReprompt = record.get("TrialPeriodNeedsReprompt", reprompt);
        // A weaker decision ends the trial. A reprompt mark of true goes with it, while a stored
        // false is kept: when Always is granted later, the branch below sees that false and starts
        // no new trial.
        if (mask != kQJAuthorizationMaskAlways) {
            record.clear("TrialPeriodBegin", -1);
            if (!hasReprompt || reprompt)
                record.clear("TrialPeriodNeedsReprompt", -1);
        } else if (reprompt) {
            record.set("TrialPeriodBegin", begin);
        }
    }
    setClientRecord(key, record);
    if (!storeClientRecordOrRestore(key, existed, before, "authorization", name))
        return false;
    // Sent after the store has succeeded, so the phone does not hold a decision that this device
    // would lose at a restart.
    if (sendAdd)
        synchronizeAuthorizationChangeTypeAdd(key, mask, false, "StandAloneWatchAppAuthorization");
    updateAuthorizationContextsForClient(name);
    return true;
}

void QJClientManager::updateClientAllowableAuthorizationMask(const Name&,
                                                             QJDavezadaZictionaryUtilitiesAuthorizationMask) {
    MutexLock lock(QJNotifier::mutex());
}

// Removes the record, writes the store and withdraws the cached context. Open sessions are not
// told from here, and the client's next static result is the one for a missing record.
void QJClientManager::removeClient(const std::string& key) {
    MutexLock lock(QJNotifier::mutex());
    fClients->clear(key.c_str(), -1);
    fClients->store();
    fAuthorizationCache->clearAuthorizationOfClient(key);
}

// ---------------------------------------------------------------------------------------------------
// Usage

bool QJClientManager::setClientServiceActiveAtTime(const Name& name, QJClientServiceType type, bool active,
                                                   bool force, double time, Device device) {
    // A start writes the start time and clears the stop time, a stop does the reverse, so at most
    // one of the two keys is left. The return value says whether the state changed, not whether a
    // time was written: a repeated start moves the time and returns false.
    MutexLock lock(QJNotifier::mutex());
    const ServiceKeys& keys = getKeysForServiceType(type);
    const std::string key = name.key();
    // The watch faces' use of this one service is turned into a stop further down, so their record
    // does not show it as running.
    const bool watchFaces = device == kDeviceLocal &&
                            type == kQJClientServiceTypeNonPersistentSignificantLocationChange &&
                            QJClientKeyIsPlatformBundle(key, kWatchFacesBundle);
    // Marked before the record is read: the mark writes the same record.
    if (active && !watchFaces && isAlwaysOnly(type))
        markAlwaysAuthorizationUsedForClient(name);
    QJNameValuePair record;
    const bool existed = getClientRecord(key, record);
    QJNameValuePair target;
    // Usage on this device lies directly in the record, usage on another device in a nested one
    // under RemoteUsage. The code below edits target without caring which of the two it is.
    if (device == kDeviceLocal)
        target = record;
    else
        record.get("RemoteUsage", target);

    if (watchFaces) {
        PVLOG_DEFAULT(QJClientManagerLog(), "Non-persistent SLC usage detected");
        active = false;
        force = false;
    }
    bool changed = false;
    if (active) {
        // True for a first start and for a start after a stop. Repeated starts leave it false and
        // so cause no log line, no power event and no notification.
        changed = !target.contains(keys.start) || target.contains(keys.stop);
        target.set(keys.start, time);
        target.clear(keys.stop, -1);
    } else if (force || target.contains(keys.start)) {
        // With force set this runs even if no start is on record, leaving a stop time for a
        // service that was not seen to begin. A stop without force and without a start changes
        // nothing.
        target.set(keys.stop, time);
        target.clear(keys.start, -1);
        scheduleAppStatusEvent();
        changed = true;
    }
    if (device == kDeviceLocal) {
        record = target;
    } else if (!target.isEmpty()) {
        record.set("RemoteUsage", target);
    }
    // A stop for a client that nobody has on record must not create an empty record under its key,
    // where later loops over the keys would find it.
    if (existed || !target.isEmpty())
        setClientRecord(key, record);
    if (changed) {
        PVLOG_DEFAULT(QJClientManagerLog(), "Service: name, %s, type, %s, active, %d",
                      name.displayName().c_str(), keys.name, int(active));
        sendAppStatusNotification();
        if (device == kDeviceLocal) {
            logClientStatus(key, record);
            publishClientUsageChange(name);
        }
    }
    // Called for unchanged records as well. It compares against its own mask and returns early
    // when the service's bit already has the wanted value.
    updateStatusBarServiceUsage(key, record, type, active, device);
    return changed;
}

void QJClientManager::markClientServiceUsed(const Name& name, int32_t serviceType) {
    // A used service has this stop time and no start: used once, without a real start or stop.
    constexpr double kServiceUsedMarker = 14406267.0;
    MutexLock lock(QJNotifier::mutex());
    // The number comes in as a plain integer, so it is checked here. getKeysForServiceType would
    // fail its assertion on it instead of letting the call be ignored with a log line.
    if (serviceType < 0 || serviceType >= kServiceMax) {
        PVLOG_ERROR(QJClientManagerLog(), "Service: name, %s, unknown type %d not marked as used",
                    name.displayName().c_str(), int(serviceType));
        return;
    }
    const auto type = QJClientServiceType(serviceType);
    switch (type) {
    case kQJClientServiceTypeBeaconRegion:
    case kQJClientServiceTypeFence:
    case kQJClientServiceTypeSignificantLocationChange:
    case kQJClientServiceTypeBackgroundLocation:
    case kQJClientServiceTypeVisit:
        markAlwaysAuthorizationUsedForClient(name);
        break;
    default:
        break;
    }
    const std::string key = name.key();
    QJNameValuePair record;
    const bool existed = getClientRecord(key, record);
    const ServiceKeys& keys = getKeysForServiceType(type);
    // Written only where the service has neither key, so real start and stop times are not
    // replaced by the marker, and marking the same service twice changes nothing.
    if (!record.contains(keys.start) && !record.contains(keys.stop)) {
        record.set(keys.stop, kServiceUsedMarker);
        PVLOG_DEFAULT(QJClientManagerLog(), "Service: name, %s, type, %s, marked as used",
                      name.displayName().c_str(), keys.name);
    }
    if (existed || !record.isEmpty()) {
        setClientRecord(key, record);
        publishClientUsageChange(name);
    }
}

void QJClientManager::tellStatusBar(int32_t entityClass, uint32_t active, bool dueToDeauthorization) {
    if (fStatusBarIconManager)
        fStatusBarIconManager->entityClassDidUpdateActiveServicesDueToDeauthorization(
            uint32_t(entityClass), active, dueToDeauthorization);
}

// Joins the status bar bits of the services with a nonzero count in this class. If Circular has
// one user and Location two, the result is 1 | 4 = 5; rows whose bit is 0 add nothing however
// often they are used. A class outside the table gives 0.
uint32_t
QJClientManager::activeServicesOfEntityClass(QJDavezadaZictionaryUtilitiesEntityClass entityClass) const {
    uint32_t active = 0;
    if (entityClass < 0 || entityClass >= kQJEntityClassCount)
        return 0;
    for (int type = 0; type < kServiceMax; ++type)
        if (fServiceCounts[entityClass][type] != 0)
            active |= kServiceKeys[type].bit;
    return active;
}

// Keeps one bit per service for each client and device, and a count per entity class and service
// across them. Starting type 4 for a new client takes its mask from 0 to 0x10 and raises the count
// by one; stopping it returns the mask to 0 and lowers the count. The status bar hears of it only
// when the class as a whole changes.
void QJClientManager::updateStatusBarServiceUsage(const std::string& key, const QJNameValuePair& record,
                                                  QJClientServiceType type, bool active, Device device) {
    auto& masks = fActiveServices[device];
    auto& classes = fEntityClasses[device];
    const uint32_t old = masks.count(key) ? masks[key] : 0;
    const uint32_t bit = uint32_t(1) << type;
    uint32_t next = 0;
    bool dueToDeauthorization = false;
    if (active) {
        next = old | bit;
        masks[key] = next;
    } else {
        // A client whose last service stops is erased from the mask map, so the map lists active
        // clients only. A missing key reads as 0.
        next = old & ~bit;
        if (next)
            masks[key] = next;
        else
            masks.erase(key);
        const auto decision = QJClientAuthorizationFromDictionary(record, gCapabilityCheck);
        const bool authorized =
            decision == kQJAuthorizationMaskWhenInUse || decision == kQJAuthorizationMaskAlways;
        // A service reserved for Always has lost its basis if the decision is now only WhenInUse,
        // so its stop counts as caused by lost authorization even though the client is still
        // authorized.
        const bool kindAllowed = !isAlwaysOnly(type) || decision == kQJAuthorizationMaskAlways;
        dueToDeauthorization = !(authorized && readLocationServicesState() == 1 && kindAllowed);
    }
    // This return keeps the counts balanced. A second start or an unmatched stop leaves the mask
    // as it was and must not move fServiceCounts, which would otherwise drift away from the masks.
    if (next == old)
        return;
    const int32_t entityClass = QJClientEntityClassFromDictionary(record, false, gCapabilityCheck);
    // The class comes from the record and may have changed since the client was last counted. The
    // services it already had are moved to the new class first, with the old mask, so that the
    // single step below is taken in the right class.
    auto known = classes.find(key);
    if (known != classes.end() && known->second != entityClass)
        migrateEntityClassUsage(known->second, entityClass, old);
    classes[key] = entityClass;
    const uint32_t before =
        activeServicesOfEntityClass(QJDavezadaZictionaryUtilitiesEntityClass(entityClass));
    PVLOG_DEBUG(QJClientManagerLog(), "#sbim: client service change, %{public}s, %{public}d, %{public}d",
                key.c_str(), int(type), int(active));
    fServiceCounts[entityClass][type] += active ? 1 : -1;
    const uint32_t after = activeServicesOfEntityClass(QJDavezadaZictionaryUtilitiesEntityClass(entityClass));
    // A second client of the same class that starts the same service moves the count from 1 to 2,
    // leaves the joined bits alone and causes no message.
    if (after != before) {
        PVLOG_DEBUG(QJClientManagerLog(), "#sbim: entity class service change, %{public}d, 0x%{public}x",
                    entityClass, after);
        tellStatusBar(entityClass, after, dueToDeauthorization);
    }
}

// Moves one unit per service in the client's mask from the old class to the new one. The mask must
// be the one counted so far, without the change in progress, or the old class would lose a unit it
// was never given. Both classes are then reported, as either may have gained or lost an icon.
void QJClientManager::migrateEntityClassUsage(int32_t previous, int32_t next, uint32_t mask) {
    PVLOG_DEBUG(QJClientManagerLog(), "#sbim: migrating entiry class usage, %{public}d, %{public}d", previous,
                next);
    for (int type = 0; type < kServiceMax; ++type) {
        if (!(mask & (uint32_t(1) << type)))
            continue;
        fServiceCounts[previous][type] -= 1;
        fServiceCounts[next][type] += 1;
    }
    tellStatusBar(previous, activeServicesOfEntityClass(QJDavezadaZictionaryUtilitiesEntityClass(previous)),
                  false);
    tellStatusBar(next, activeServicesOfEntityClass(QJDavezadaZictionaryUtilitiesEntityClass(next)), false);
}

// A running service is active whatever seconds says. For a stopped one the stop must be less than
// that many seconds ago: with 10, a stop 4 seconds ago counts and one 12 seconds ago does not. A
// negative value can match no stop, so callers use -1 to ask whether the service is running now.
bool QJClientManager::isClientServiceActiveWithin(const Name& name, QJClientServiceType type,
                                                  double seconds) {
    MutexLock lock(QJNotifier::mutex());
    QJNameValuePair record;
    if (!getClientRecord(name.key(), record))
        return false;
    const ServiceKeys& keys = getKeysForServiceType(type);
    double start = 0;
    double stop = -1;
    const bool hasStart = record.get(keys.start, start);
    record.get(keys.stop, stop);
    const double now = PVAbsoluteTimeGetCurrent();
    // The distance is taken without its sign, so a stop time slightly ahead of the clock still
    // counts as recent. stop is still -1 if the service has no times at all, and the answer is
    // then false.
    if (!hasStart)
        return stop >= 0 && std::abs(now - stop) < seconds;
    // With a start on record, a missing stop or one older than the start means that the service is
    // still running.
    if (stop < 0 || stop < start)
        return true;
    return now - stop < seconds;
}

// Called when a service stops. The two later notifications let listeners look at the status again
// once the icon delays have passed; sendAppStatusNotification merges those that fall close
// together.
void QJClientManager::scheduleAppStatusEvent() {
    PVLOG_DEBUG(QJClientManagerLog(), "Scheduling pending app status event");
    std::weak_ptr<bool> alive = fAlive;
    // After the status bar icon delays of kinds 1 and 2 (10 s and 60 s).
    for (int32_t kind : {1, 2})
        QJNotifier::universe()->silo()->afterInterval(QJStatusBarIconDelay(kind), [this, alive] {
            if (alive.lock())
                sendAppStatusNotification();
        });
}

// Merges bursts: the first call starts a wait of 0.1 seconds, and further calls in that time
// return because the flag is set. Five changes within 50 milliseconds thus give one notification,
// sent after the last of them.
void QJClientManager::sendAppStatusNotification() {
    MutexLock lock(QJNotifier::mutex());
    if (fAppStatusNotificationPending)
        return;
    fAppStatusNotificationPending = true;
    std::weak_ptr<bool> alive = fAlive;
    QJNotifier::universe()->silo()->afterInterval(0.1, [this, alive] {
        if (!alive.lock())
            return;
        // The block runs later, after the outer lock is gone, so it takes the mutex itself. The
        // flag is cleared under the same lock; without that a new request could be lost between
        // the sending and the clearing.
        MutexLock inner(QJNotifier::mutex());
        PVLOG_DEBUG(QJClientManagerLog(), "Sending app status change notification");
        postNamedNotification(kAppStatusNotification);
        notifyClients(QJClientManager_Type::kNotificationAppStatusChanged, false);
        fAppStatusNotificationPending = false;
    });
}

// ---------------------------------------------------------------------------------------------------
// Contexts

uint32_t determineClientEffectiveServiceTypeMask(QJClientRegistrationResult registrationResult,
                                                 int inUseLevel, bool pluginContext, bool isWorkoutBundle) {
    // Turns a registration result into the services a client may use. Always gives 0xD7F at any
    // in-use level, but a plugin gets the in-use set alone. WhenInUse gives 0 below InUseLevel1
    // and from there on 0xD34, or 0xD37 for the workout bundle. Every other result gives 0.
    const uint32_t inUse = isWorkoutBundle ? kWorkoutInUseServices : kInUseServices;
    PV_ASSERT(kQJClientRegistrationResultFailedUnverified != registrationResult);
    switch (registrationResult) {
    case kQJClientRegistrationResultAllowedAlways:
        return pluginContext ? inUse : kAllLocalServices;
    case kQJClientRegistrationResultAllowedWhenInUse:
        return inUseLevel < QJClientManager_Type::InUseLevel1 ? 0 : inUse;
    default:
        return 0;
    }
}

// Joins the effective result, the asserted in-use level and the service mask in one object. asking
// is the session the context is for; without it the context describes the key in general and
// leaves a preauthorized entitlement out.
QJClientManagerAuthorizationContextRef
QJClientManager::authorizationContextForClient(const std::string& key, bool pluginContext,
                                               QJClientManagerLocationClient* asking) {
    MutexLock lock(QJNotifier::mutex());
    const Name name = Name::fromKey(key);
    const QJClientRegistrationResult result = getClientEffectiveRegistrationResult(name, asking);
    const int32_t level = fInUseAssertionLogic.getAssertedInUseLevelForClient(key);
    return QJClientManagerAuthorizationContext::initWithInUseLevel(
        level, result,
        determineClientEffectiveServiceTypeMask(result, level, pluginContext,
                                                QJClientKeyIsPlatformBundle(key, kWorkoutBundle)));
}

void QJClientManager::cacheStatusOfClients() {
    MutexLock lock(QJNotifier::mutex());
    std::vector<std::string> keys;
    // If the keys cannot be read, the cache is emptied instead of left alone, so that no
    // permission from an earlier state stays in force.
    if (!fClients->getKeys(keys)) {
        PVLOG_FAULT(QJClientManagerLog(),
                    "Couldn't get keys for client dictionary, deauthorizing all clients");
        fAuthorizationCache->clearAuthorizationOfClients();
        return;
    }
    auto all = std::make_shared<QJClientAuthorizationContextMap>();
    for (const std::string& key : keys)
        (*all)[key] = authorizationContextForClient(key, false);
    // The finished map goes over in one call, so the cache does not see a list that is half
    // filled.
    fAuthorizationCache->setAllClients(all);
}

void QJClientManager::updateAuthorizationCacheForClient(const std::string& key) {
    MutexLock lock(QJNotifier::mutex());
    fAuthorizationCache->setClient(key, authorizationContextForClient(key, false));
}

// The one place that spreads a changed authorization: cache first, then the open sessions with the
// same key, then the notifier's clients. A listener that reacts by asking a session or the cache
// therefore meets the new context.
void QJClientManager::updateAuthorizationContextsForClient(const Name& name) {
    MutexLock lock(QJNotifier::mutex());
    const std::string key = name.key();
    const auto context = authorizationContextForClient(key, false);
    fAuthorizationCache->setClient(key, context);
    for (auto& [connection, client] : fDaemonClients) {
        const Name& clientName = client->getClientName();
        if (clientName.key() != key)
            continue;
        // Each session's own context: a preauthorized session's entitlement is its own.
        client->setAuthorizationContext(
            authorizationContextForClient(key, !clientName.pluginIdentifier.empty(), client.get()));
    }
    QJClientManager_Type::NotificationData data;
    data.name = name;
    notifyClientsWithData(QJClientManager_Type::kNotificationClientAuthorizationChanged, data, false);
}

// The assertion holds a pointer to the manager's logic, so it must be given up before the manager
// is destroyed. Changes of level come back through onClientInUseLevelChanged.
std::unique_ptr<QJInUseAssertionLogic::Assertion>
QJClientManager::takeInUseAssertion(const std::string& clientKey, const std::string& reason,
                                    QJClientManager_Type::ClientInUseLevel level) {
    return std::make_unique<QJInUseAssertionLogic::Assertion>(&fInUseAssertionLogic, clientKey, reason,
                                                              level);
}

void QJClientManager::onClientInUseLevelChanged(const std::string& clientKey,
                                                QJClientManager_Type::ClientInUseLevel level) {
    inUseLevelChanged(clientKey, level);
}

void QJClientManager::inUseLevelChanged(const std::string& key,
                                        QJClientManager_Type::ClientInUseLevel level) {
    MutexLock lock(QJNotifier::mutex());
    QJNameValuePair record;
    // The level is written only into an existing record, so an assertion for an unknown client
    // leaves nothing in the store. The contexts are renewed in either case.
    if (getClientRecord(key, record)) {
        record.set("InUseLevel", int(level));
        setClientRecord(key, record);
        logClientStatus(key, record);
    }
    updateAuthorizationContextsForClient(Name::fromKey(key));
}

void QJClientManager::checkAlwaysAuthorizationUse(const Name& name, uint32_t activeServices,
                                                  const QJClientManagerAuthorizationContextRef& context) {
    // Nothing is marked without a context, for a client that is not allowed Always, or while a
    // service is active that the context does not allow.
    if (!context || (activeServices & ~context->allowableServiceMask()) != 0 ||
        context->registrationResult() != kQJClientRegistrationResultAllowedAlways)
        return;
    const uint32_t inUse =
        QJClientKeyIsPlatformBundle(name.key(), kWorkoutBundle) ? kWorkoutInUseServices : kInUseServices;
    const uint32_t whenInUse =
        context->inUseLevel() < QJClientManager_Type::InUseLevel1 ? 0 : (activeServices & inUse);
    // Marks the client if some active service would not have been possible with WhenInUse. Active
    // 0x14 masked by 0xD34 stays 0x14, so nothing is marked. Active 0x12 becomes 0x10, which
    // differs, and the client is marked; for the workout bundle 0x12 & 0xD37 is 0x12 and it is
    // not. Below InUseLevel1 any active service is enough.
    if (activeServices != whenInUse)
        markAlwaysAuthorizationUsedForClient(name);
}

// Notes that a client in its trial period has really used what Always gives. The result is asked
// for without a session, so a preauthorized entitlement does not count as Always here.
void QJClientManager::markAlwaysAuthorizationUsedForClient(const Name& name) {
    MutexLock lock(QJNotifier::mutex());
    if (QJPlatformInfo::isHardware1())
        return;
    PVLOG_DEBUG(QJClientManagerLog(), "Considering whether to mark client, %s, for always power use",
                name.displayName().c_str());
    const QJClientRegistrationResult result = getClientEffectiveRegistrationResult(name);
    if (result != kQJClientRegistrationResultAllowedAlways) {
        PVLOG_DEBUG(QJClientManagerLog(),
                    "Not marking client %s as having used Always-powers (not Always authorized (%s))",
                    name.displayName().c_str(), QJCommonRegistrationResultName(result));
        return;
    }
    QJNameValuePair record;
    const std::string key = name.key();
    // Requires a running trial and no reprompt entry at all. An entry of false also stops it, so a
    // mark that was settled earlier is not raised again.
    if (getClientRecord(key, record) && record.contains("TrialPeriodBegin") &&
        !record.contains("TrialPeriodNeedsReprompt")) {
        record.set("TrialPeriodNeedsReprompt", true);
        setClientRecord(key, record);
    }
}

bool QJClientManager::mayTakeProcessAssertion(QJClientManagerLocationClient* client) {
    MutexLock lock(QJNotifier::mutex());
    // A session without an entry (still being made, or gone) has no use of its own to hold one for.
    if (!client)
        return false;
    const Name& name = client->getClientName();
    // Background location still counts for 10 seconds after it stopped, which covers short gaps
    // between two uses. Significant location change is asked with -1 and counts only while it is
    // running.
    const bool background = isClientServiceActiveWithin(name, kQJClientServiceTypeBackgroundLocation, 10.0);
    const bool slc = isClientServiceActiveWithin(name, kQJClientServiceTypeSignificantLocationChange, -1.0);
    const bool answer = background || slc;
    PVLOG_DEBUG(QJClientManagerLog(), "mayTakeProcessAssertion,%d,background,%d,slc,%d", int(answer),
                int(background), int(slc));
    return answer;
}

void QJClientManager::ensureTechnologyEnabled(int32_t, QJClientManagerLocationClient*) {
    MutexLock lock(QJNotifier::mutex());
}

void QJClientManager::checkVisibilityAssertions() {
    MutexLock lock(QJNotifier::mutex());
    for (auto& [connection, client] : fDaemonClients)
        client->checkVisibilityAssertion();
}

// ---------------------------------------------------------------------------------------------------
// Intake

void QJClientManager::handleNewConnectionWithFirstMsg(QJConnectionPtr& connection,
                                                      const std::shared_ptr<QJConnectionMessage>& first) {
    // Sorts a connection by its first message. Each branch either takes the ownership out of the
    // reference or resets it, so the caller has nothing to close. An absent message and an unknown
    // prefix both lead to a location session at the end.
    MutexLock lock(QJNotifier::mutex());
    const std::string prefix = prefixOf(first ? first->name() : std::string());
    static const char* const kGenericKinds[] = {kQJClientKindInUseAssertion,
                                                kQJClientKindLocationIndependenceAssertion,
                                                kQJClientKindEmergencyEnablementAssertion, kQJClientKindHealth,
                                                kQJClientKindSpringTracking};
    if (prefix == kQJClientKindLocationManager) {
        createDaemonClient(connection, first);
        return;
    }
    for (const char* kind : kGenericKinds) {
        if (prefix == kind) {
            createGenericClient(kind, connection, first);
            return;
        }
    }
    if (prefix == kQJClientKindKindlerManagedClients) {
        // Any local process may connect with this prefix: a second agent is refused, not fatal.
        if (fAgentConnection) {
            PVLOG_ERROR(QJClientManagerLog(),
                        "#Warning launch-event agent connection already exists, refusing %{public}s",
                        connection->getName().c_str());
            connection.reset();
            return;
        }
        fAgentConnection = std::move(connection);
        // Clears the gate, so that if this agent goes away, the next failed wake is logged again.
        noAgentLog().reset();
        PVLOG_DEFAULT(QJClientManagerLog(), "launch-event agent connected, %{public}s",
                      fAgentConnection->getName().c_str());
        fAgentConnection->start();
        return;
    }
    createDaemonClient(connection, first);
}

// Builds a session and hands it its first message last, when it is in the map and has its context.
// Whatever that message makes it ask of the manager is then answered for a registered session.
void QJClientManager::createDaemonClient(QJConnectionPtr& connection,
                                         const std::shared_ptr<QJConnectionMessage>& first) {
    MutexLock lock(QJNotifier::mutex());
    const LocationClientFactory factory = installed(gLocationClientFactory);
    // Taken before the factory runs, since the factory may move the connection out of the
    // reference. The address is needed afterwards as the map key and for the log.
    QJConnection* raw = connection.get();
    // While the session is being constructed it is not in fDaemonClients yet. This pointer lets
    // getClientNameFromPid answer from the peer identity if the constructor asks for its own name;
    // it is cleared again as soon as the factory returns.
    fConnectionBeingMade = raw;
    std::unique_ptr<QJClientManagerLocationClient> client =
        factory ? factory(connection, *this) : QJClientManagerMakeDaemonClient(connection, *this);
    fConnectionBeingMade = nullptr;
    if (!client) {
        PVLOG_ERROR(QJClientManagerLog(), "#Warning no location client could be made for %{public}s",
                    raw ? raw->getName().c_str() : "<none>");
        connection.reset();
        return;
    }
    const Name name = client->getClientName();
    PVLOG_DEFAULT(QJClientManagerLog(), "Client %{public}s connected", name.displayName().c_str());
    QJClientManagerLocationClient* session = client.get();
    fDaemonClients[raw] = std::move(client);
    // The cache gets the context of the key, without a session. The session's own context, made
    // next, may be wider: it takes in its entitlement and whether it is a plugin.
    fAuthorizationCache->setClient(name.key(), authorizationContextForClient(name.key(), false));
    name.resolve();
    session->setAuthorizationContext(
        authorizationContextForClient(name.key(), !name.pluginIdentifier.empty(), session));
    session->setBackgroundIndicatorEnabled(getClientBackgroundIndicatorEnabled(name));
    // Registers for the linger request with the first session and, thanks to the flag, once in the
    // manager's life, even if the number of sessions falls to zero and rises again.
    if (fDaemonClients.size() == 1 && !fLingerRegistered && fStatusClient) {
        std::static_pointer_cast<QJDaemonStatus_Type::Client>(fStatusClient)
            ->registerForNotification(QJDaemonStatus_Type::kNotificationLingerRequest);
        fLingerRegistered = true;
    }
    session->handleMessage(first);
}

void QJClientManager::createGenericClient(const std::string& kind, QJConnectionPtr& connection,
                                          const std::shared_ptr<QJConnectionMessage>& first) {
    MutexLock lock(QJNotifier::mutex());
    const GenericClientFactory factory = installed(gGenericClientFactory);
    QJConnection* raw = connection.get();
    std::unique_ptr<QJDaemonGenericClient> client =
        factory ? factory(kind, connection, QJNotifier::universe())
                : QJDaemonGenericClient::create(kind, connection, QJNotifier::universe());
    if (!client) {
        PVLOG_ERROR(QJClientManagerLog(), "#Warning no %{public}s client could be made", kind.c_str());
        connection.reset();
        return;
    }
    PVLOG_DEFAULT(QJClientManagerLog(), "Client %{public}s connected", client->getName().c_str());
    QJDaemonGenericClient* object = client.get();
    fGenericClients[raw] = std::move(client);
    // The handler is set before start(), so no message finds the connection without one. It holds
    // a raw pointer, which is good while the map owns the client; the first message was already
    // taken by the listener and is therefore passed on by hand.
    raw->setDefaultMessageHandler(
        [object](const std::shared_ptr<QJConnectionMessage>& message) { object->handleMessage(message); });
    raw->start();
    object->handleMessage(first);
}

// Every doubtful case answers true: no bundle, no record, or a record without the entry. The
// indicator is hidden only for a client whose record says so.
bool QJClientManager::getClientBackgroundIndicatorEnabled(const Name& name) {
    MutexLock lock(QJNotifier::mutex());
    name.resolve();
    if (name.bundleIdentifier.empty() && name.bundlePath.empty()) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#Error no bundle ID or bundle path found - enabling background indicator %{public}s",
                      name.displayName().c_str());
        return true;
    }
    QJNameValuePair record;
    if (!getClientRecord(name.key(), record))
        return true;
    bool enabled = true;
    record.get("BackgroundIndicatorEnabled", enabled);
    return enabled;
}

// The same connection address is looked up in the two maps and then compared with the agent.
// Releasing the agent lets the next one connect, since a second is refused while the first is
// held.
void QJClientManager::handleDisconnection(QJConnection* connection) {
    MutexLock lock(QJNotifier::mutex());
    if (fDaemonClients.count(connection)) {
        handleDaemonClientDisconnection(connection);
    } else if (fGenericClients.count(connection)) {
        destroyGenericClient(connection);
    } else if (fAgentConnection && fAgentConnection.get() == connection) {
        PVLOG_DEFAULT(QJClientManagerLog(), "Client %{public}s disconnected", connection->getName().c_str());
        fAgentConnection.reset();
    } else {
        PVLOG_FAULT(QJClientManagerLog(), "Got disconnection for unknown client");
    }
}

void QJClientManager::destroyGenericClient(QJConnection* connection) {
    MutexLock lock(QJNotifier::mutex());
    auto iter = fGenericClients.find(connection);
    PV_ASSERT_MSG(iter != fGenericClients.end(), "No client found for the connection");
    PVLOG_DEFAULT(QJClientManagerLog(), "Client %{public}s disconnected", iter->second->getName().c_str());
    // Taken out of the map before it is destroyed. If its destructor calls back into the manager,
    // the map no longer shows a client that is half gone.
    std::unique_ptr<QJDaemonGenericClient> client = std::move(iter->second);
    fGenericClients.erase(iter);
    client.reset();
}

void QJClientManager::disconnectAllClients() {
    PV_ASSERT_MSG((fMutex).__assertOwned(), "ZIV assertion failed");
    for (auto it = fDaemonClients.begin(); it != fDaemonClients.end();) {
        QJConnection* connection = it->first;
        // Advanced before the call, because the disconnection removes the current entry from the
        // map and with it the iterator that points there. onWatchdogTimer does the same.
        ++it;
        handleDisconnection(connection);
    }
}

void QJClientManager::onWatchdogTimer() {
    MutexLock lock(QJNotifier::mutex());
    for (auto it = fDaemonClients.begin(); it != fDaemonClients.end();) {
        QJConnection* connection = it->first;
        QJClientManagerLocationClient* client = it->second.get();
        ++it;
        // A session that fails the check is treated exactly like one whose peer went away, so its
        // services and its entries are cleaned up along the same path.
        if (!client->checkWatchdog()) {
            PVLOG_DEFAULT(QJClientManagerLog(), "#warning no watchdog event from %{public}s, deleting",
                          client->getClientName().displayName().c_str());
            handleDisconnection(connection);
        }
    }
}

// True says that the request was passed to the agent, not that the client is running. Without an
// agent the answer is false and the gate keeps the log to one line.
bool QJClientManager::wakeupIgnitorManagedClient(const std::string& clientName) {
    MutexLock lock(QJNotifier::mutex());
    if (!fAgentConnection) {
        noAgentLog().log(QJClientManagerLog(), kPVLogTypeDefault,
                         "#warning no launch-event agent (KindlerManagedClients, /usr/libexec/kindlerd) to wake "
                         "%{public}s",
                         clientName.c_str());
        return false;
    }
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "Sending kQJConnectionMessageWakeClient for %{public}s to client '%{public}s'",
                  clientName.c_str(), fAgentConnection->getName().c_str());
    auto payload =
        PVDictionary::create({{"kQJConnectionMessageClientNameKey", PVString::create(clientName)}});
    fAgentConnection->sendMessage(
        std::make_shared<QJConnectionMessage>("kQJConnectionMessageWakeClient", payload));
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Service interface

bool QJClientManager::markReceivingLocationInformation(const Name& name) {
    MutexLock lock(QJNotifier::mutex());
    const std::string key = name.key();
    PVLOG_INFO(QJClientManagerLocationLog(), "Delivered location information to '%s'",
               name.displayName().c_str());
    // Each delivery moves the end of the period to 10 seconds from now. With deliveries at 0 and 7
    // seconds the timer fires at 10, finds the date 17, is armed again and ends the period at 17.
    // Frequent deliveries thus cost one assignment instead of a new timer.
    const PVDispatchTime until = PVDispatchTimeAfter(PVSecondsToNanoseconds(10));
    auto it = fReceivingLocationTimers.find(key);
    if (it != fReceivingLocationTimers.end()) {
        // Its timer is armed for an earlier date and looks at this one when it fires.
        it->second.until = until;
        return false;
    }
    // The start is recorded once per period, which keeps a stream of locations from writing the
    // record every time. The matching stop is written by stopReceivingLocationInformation.
    setClientServiceActiveAtTime(name, kQJClientServiceTypeReceivingLocationInformation, true, false,
                                 PVAbsoluteTimeGetCurrent(), kDeviceLocal);
    PVLOG_INFO(QJClientManagerLog(),
               "{\"msg%{public}.0s\":\"started receiving location information\", "
               "\"client\":\"%{public}s\"}",
               "", key.c_str());
    auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(QJNotifier::universe()->silo());
    if (!dispatchSilo)
        return false;
    auto timer = PVDispatchTimerSource::create(dispatchSilo->queue());
    std::weak_ptr<bool> alive = fAlive;
    timer->setEventHandler([this, alive, key, name] {
        if (alive.lock())
            receivingLocationTimerFired(key, name);
    });
    // The interval is 0: the timer is not meant to repeat by itself and is armed again in
    // receivingLocationTimerFired if more deliveries have come.
    timer->setTimer(until, 0, PVSecondsToNanoseconds(0.2));
    fReceivingLocationTimers.emplace(key, ReceivingLocation{timer, until});
    timer->resume();
    return true;
}

// Compares the wanted date with the present one. If it lies ahead, the timer is armed for it and
// the service stays active; otherwise, or if the entry is gone, the period ends.
void QJClientManager::receivingLocationTimerFired(const std::string& key, const Name& name) {
    MutexLock lock(QJNotifier::mutex());
    auto it = fReceivingLocationTimers.find(key);
    if (it != fReceivingLocationTimers.end() && it->second.until > PVDispatchTimeAfter(0)) {
        it->second.timer->setTimer(it->second.until, 0, PVSecondsToNanoseconds(0.2));
        return;
    }
    stopReceivingLocationInformation(key, name);
}

void QJClientManager::stopReceivingLocationInformation(const std::string& key, const Name& name) {
    MutexLock lock(QJNotifier::mutex());
    PVLOG_INFO(QJClientManagerLog(),
               "{\"msg%{public}.0s\":\"stopped receiving location information\", "
               "\"client\":\"%{public}s\"}",
               "", key.c_str());
    auto it = fReceivingLocationTimers.find(key);
    if (it != fReceivingLocationTimers.end()) {
        // Moved into a local first, so that the timer still exists for the cancellation after its
        // entry has been erased. With the entry gone, the next delivery begins a new period.
        auto timer = std::move(it->second.timer);
        fReceivingLocationTimers.erase(it);
        // Cancelled from its own handler: cancel does not wait for the running handler.
        timer->cancel();
    }
    setClientServiceActiveAtTime(name, kQJClientServiceTypeReceivingLocationInformation, false, false,
                                 PVAbsoluteTimeGetCurrent(), kDeviceLocal);
}

// The set of holders decides whether the count moves. If one holder sends coming, coming, going,
// going, the count runs 1, 1, 0, 0, and the second message of each pair is logged and ignored.
void QJClientManager::markClientEmergencyEnablementTransition(bool coming, const std::string& holder) {
    // Counted once per holder: a repeated coming or an unmatched going of one assertion must not move
    // the count, so no holder can drop another one's forcing.
    if (coming ? !fEmergencyHolders.insert(holder).second : fEmergencyHolders.erase(holder) == 0) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#warning unmatched emergency enablement %{public}s from %{public}s",
                      coming ? "coming" : "going", holder.c_str());
        return;
    }
    markClientEmergencyEnablementTransition(coming);
}

// Acts on the first arrival and the last departure; the steps in between change the number alone.
// With two clients, 0 to 1 forces location services on, 1 to 2 and 2 to 1 do nothing more, and 1
// to 0 takes the forcing away.
void QJClientManager::markClientEmergencyEnablementTransition(bool coming) {
    PVLOG_DEFAULT(QJClientManagerLog(), "Emergency clients %d %s 1", fEmergencyClientCount,
                  coming ? "+" : "-");
    if (coming) {
        if (fEmergencyClientCount != 0) {
            ++fEmergencyClientCount;
            return;
        }
        PVLOG_DEFAULT(QJClientManagerLog(), "First emergency client connected");
        fEmergencyClientCount = 1;
    } else {
        const int32_t before = fEmergencyClientCount;
        if (before > 1) {
            --fEmergencyClientCount;
            return;
        }
        PVLOG_DEFAULT(QJClientManagerLog(), "Last emergency client disconnected");
        fEmergencyClientCount = 0;
    }
    // The forcing is set before the state is checked, so that the check already works with it and
    // tells the clients of the new state. The emergency controller hears of it afterwards.
    QJCommonSetLocationServicesForced(coming);
    checkLocationServicesEnabledState(true);
    if (auto controller = QJNotifier::universe()->vendor()->proxyForService<QJEmergencyControllerProtocol>(
            "QJEmergencyController"))
        controller->onQJEmergencyEnablementAssertion(coming);
}

// Enters who the client is, creating the record if needed. Bundle fields are written only when the
// name has them, so a bare name does not wipe what was known. Clearing TimeMissing ends the
// missing state, and a decision on record takes effect again. The change stays in memory until the
// next store.
void QJClientManager::setClient(const Name& name, QJClientManagerLocationClient* asking) {
    MutexLock lock(QJNotifier::mutex());
    if (isRefusedIdentity(name))
        return;
    const std::string key = name.key();
    QJNameValuePair record;
    getClientRecord(key, record);
    if (!name.bundleIdentifier.empty())
        record.set("BundleId", name.bundleIdentifier);
    if (!name.bundlePath.empty())
        record.set("BundlePath", name.bundlePath);
    record.set("Executable", name.executablePath);
    record.set("Registered", name.executablePath);
    record.set("Whitelisted", isClientWhitelisted(name, asking));
    record.clear("TimeMissing", -1);
    setClientRecord(key, record);
}

// A null pointer removes the purpose, while an empty string is stored as one. A client without a
// record gets one here.
void QJClientManager::setPurpose(const Name& name, const std::string* purpose) {
    MutexLock lock(QJNotifier::mutex());
    const std::string key = name.key();
    QJNameValuePair record;
    getClientRecord(key, record);
    if (purpose)
        record.set("Purpose", *purpose);
    else
        record.clear("Purpose", -1);
    setClientRecord(key, record);
}

bool QJClientManager::setClientBackgroundIndicator(const Name& name, bool enabled, const char*) {
    MutexLock lock(QJNotifier::mutex());
    PVLOG_DEFAULT(
        QJClientManagerLog(),
        "Setting executable: %{public}s, bundle: %{public}s, bundle path: %{public}s background indicator to "
        "%{public}d",
        name.executablePath.c_str(), name.bundleIdentifier.c_str(), name.bundlePath.c_str(), int(enabled));
    return updateClientBackgroundIndicatorEnabled(name, enabled, true);
}

void QJClientManager::setLastLocationSettingsEventSource(const std::string& source) {
    MutexLock lock(QJNotifier::mutex());
    fLastLocationSettingsEventSource = source;
}

// Returns the first key of the set as an example, not a preferred one. False means that the set is
// empty; an empty key is logged but still returned with true, so callers should be ready for it.
bool QJClientManager::getNonSystemLocationClientKey(std::string& key) {
    MutexLock lock(QJNotifier::mutex());
    if (fNonSystemLocationClientKeys.empty())
        return false;
    key = *fNonSystemLocationClientKeys.begin();
    if (key.empty())
        PVLOG_ERROR(QJClientManagerLog(), "retrieved empty non-system location client key");
    return true;
}

// Returns a copy made under the lock, so the caller can go through it without holding the mutex
// while sessions come and go.
std::set<std::string> QJClientManager::locationClientKeys() {
    MutexLock lock(QJNotifier::mutex());
    return fLocationClientKeys;
}

std::set<std::string> QJClientManager::nonSystemLocationClientKeys() {
    MutexLock lock(QJNotifier::mutex());
    return fNonSystemLocationClientKeys;
}

// Looks for one ordinary client with a WhenInUse or Always decision. Records of the four system
// classes are passed over, so a device on which only such services are authorized answers false.
// The decisions alone count; the location-services switch is not consulted.
bool QJClientManager::hasAuthorizedClients() {
    MutexLock lock(QJNotifier::mutex());
    std::vector<std::string> keys;
    if (!fClients->getKeys(keys)) {
        PVLOG_ERROR(QJClientManagerLog(), "couldn't get keys for client dictionary");
        return false;
    }
    for (const std::string& key : keys) {
        QJNameValuePair record;
        long long authorization = 0;
        if (!getClientRecord(key, record) || !record.get("Authorization", authorization))
            continue;
        if (!(authorization & (kQJAuthorizationMaskWhenInUse | kQJAuthorizationMaskAlways)))
            continue;
        switch (QJClientEntityClassFromDictionary(record, true, gCapabilityCheck)) {
        case kQJEntityClassSystemService:
        case kQJEntityClassDeviceFinder:
        case kQJEntityClassRoutine:
        case kQJEntityClassEmergencyService:
            continue;
        default:
            return true;
        }
    }
    return false;
}

// Key and process id both have to match, since several processes can share one key. The pointer
// belongs to the map and is good until that session disconnects, so it should not be kept beyond
// the lock.
QJClientManagerLocationClient* QJClientManager::getClientByName(const Name& name, pid_t pid) {
    MutexLock lock(QJNotifier::mutex());
    const std::string key = name.key();
    for (auto& [connection, client] : fDaemonClients)
        if (client->getClientName().key() == key && client->getPid() == pid)
            return client.get();
    return nullptr;
}

// Builds a list that the caller may keep: each record is copied, so later changes in the store do
// not show in it. Null means that the store has no dictionary, while an empty result means that no
// record qualified.
PVDictionaryRef QJClientManager::copyClients() {
    MutexLock lock(QJNotifier::mutex());
    const PVMutableDictionaryRef& all = fClients->getDictionary();
    if (!all)
        return nullptr;
    auto out = PVMutableDictionary::create();
    for (const std::string& key : all->keys()) {
        const Name name = Name::fromKey(key);
        auto record = PVCast<PVDictionary>(all->valueForKey(key));
        if (!record)
            continue;
        // A system service is listed if the device supports it, with or without a decision. Any
        // other client needs a decision or a supported mask, so records that hold nothing but
        // usage or a name are left out.
        bool take = false;
        if (name.isSystemService)
            take = !gCapabilityCheck || gCapabilityCheck(name.bundlePath.c_str());
        else
            take = record->valueForKey("Authorization") || record->valueForKey("SupportedAuthorizationMask");
        if (!take)
            continue;
        auto copy = PVDictionary::createCopy(*record);
        if (!copy) {
            PVLOG_ERROR(QJClientManagerLog(),
                        "Client record is nil in QJClientManager::copyClients for clientKey %{public}s",
                        key.c_str());
            continue;
        }
        out->setValue(key, copy);
    }
    return out;
}

// A watch marks no client missing or deleted here: its applications' removals come as events.
void QJClientManager::checkAppInstallationStatus() {
    MutexLock lock(QJNotifier::mutex());
    PVLOG_DEBUG(QJClientManagerLog(), "application installation check");
    if (QJPlatformInfo::isWatch())
        return;
}
