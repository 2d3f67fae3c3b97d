/*
 * Connects micro-location logic to the rest of the daemon: it subscribes to services, turns their
 * notifications into calls on fLogic, and carries out what the logic asks for, such as scanning,
 * timing a recording or publishing a result. The constructor builds database, logic and clients in
 * that order, and shutdown undoes the subscriptions. Some sources are connected from the start,
 * others only between startSpectating and stopSpectating or between startScanning and
 * stopScanning. Replies that arrive later check a weak token and hop to the notifier's silo before
 * they touch the logic. Results go to registered clients and to the context store.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationNotifier.h"

#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/SignificantChange/QJSignificantVisit.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Shared/Bluetooth/QJDomiraProviderProtocol.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor_Type.h"
#include "Daemon/Shared/Context/QJConsortMonitorProtocol.h"
#include "Daemon/Shared/Context/QJSTBCastwaveMonitorProtocol.h"
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Daemon/Shared/LocationController/QJLocationControllerAdapter.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWifiScanStrategy.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Daemon/Positioning/Utilities/QJWifiScanner.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Env/PVContextStore.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <boost/uuid/uuid_io.hpp>

#include <atomic>
#include <bitset>
#include <optional>
#include <set>

namespace settings = QJMicroLocationSettings;
using DaemonStatus = QJDaemonStatus_Type;
using DataProtection = QJDataProtectionManager_Type;
using StepCount = QJStepCountNotifier_Type;

namespace {
constexpr settings::Key<bool> kScanWifiRSSIEnabled{"MicroLocationsScanWifiRSSIEnabled", true};
// A plain name instead of a typed key, because startScanning reads it straight from the daemon
// settings with its own default of true.
constexpr const char* kScanWifiRTTEnabled = "MicroLocationsScanWifiRTTEnabled";
constexpr settings::Key<bool> kScanDomiraEnabled{"MicroLocationsScanDomiraEnabled", false};
constexpr settings::Key<bool> kScanSTBEnabled{"MicroLocationsScanSTBEnabled", false};
// Used as the shortest interval in seconds between two fetches, not as a limit on how long an
// answer may take.
constexpr settings::Key<double> kFetchTimeout{"MicroLocationsFetchLocationsOfInterestTimeout", 0.1};
constexpr settings::Key<double> kFetchDistance{"MicroLocationsFetchLocationsOfInterestDistanceThreshold", 250.0};
// In metres; the comparison is strict, so a location with an accuracy of exactly 65.0 is still
// used.
constexpr settings::Key<double> kLeechedAccuracyThreshold{"MicroLocationsLeechedLocationHorizontalAccuracyThreshold",
                                                          65.0};
// A platform path: its client key is made below the root (QJClientKeyForPlatformBundle).
constexpr const char* kRoutineBundle = "/System/Library/LocationBundles/Routine.bundle";
constexpr uint64_t kRoutineServiceMask = 64;
// Launches of the platform's own applications and services are not the user's choice of place.
const QJMicroLocationSettings::ArrayKey<std::string> kAppBlacklist{
    "MicroLocationsAppBlacklist",
    {"com.veltrix.appswitcher", "com.veltrix.mobilephone", "com.veltrix.MobileSMS", "com.veltrix.mobilemail",
     "com.veltrix.mobilesafari", "com.veltrix.camera", "com.veltrix.Preferences", "com.veltrix.MobileAddressBook",
     "com.veltrix.mobiletimer", "com.veltrix.VoiceMemos", "com.veltrix.AppStore", "com.veltrix.AppStore.watch",
     "com.veltrix.findmy", "com.veltrix.gamecenter", "com.veltrix.facetime", "com.veltrix.setup",
     "com.veltrix.companion", "com.veltrix.issuereporter", "com.veltrix.quicklook",
     "com.veltrix.wirelessdiagnostics", "com.veltrix.tips"}};

// Read from the settings at each call; repeated entries collapse in the set.
std::set<std::string> appBlacklist() {
    const std::vector<std::string> list = QJMicroLocationSettings::getArray(kAppBlacklist);
    return {list.begin(), list.end()};
}
// Trigger types run from 0 to 12, the thirteen positions of the mask that startSpectating tests. A
// new type needs a wider mask as well as a higher last value.
constexpr int kFirstTrigger = 0;
constexpr int kLastTrigger = 12;

// Any answer other than 1 counts as off.
bool locationServicesOn() {
    return QJCommonGetLocationServicesEnabled() == 1;
}

// Entry from another service's notifier client: the notifier's own silo, for QJNotificationEntry.
const QJSilo& siloOf(void* context) {
    // The context is the notifier that was passed when the client was created, so it must still
    // exist when the callback runs.
    return *static_cast<QJMicroLocationNotifier*>(context)->universe()->silo();
}
} // namespace

// The return address of the monitors' calls: visits come back on the notifier's silo.
class QJMicroLocationIntersiloDelegate : public QJIntersiloProxyDelegateProtocol,
                                         public virtual QJRoutineMonitorClientProtocol,
                                         public virtual QJConsortMonitorClientProtocol,
                                         public virtual QJSTBCastwaveMonitorClientProtocol,
                                         public virtual QJClientAuthorizationCacheClientProtocol {
public:
    // The notifier is held by plain pointer and not owned. Every callback tests the valid flag
    // first, since monitors may keep this object longer than the notifier lives.
    explicit QJMicroLocationIntersiloDelegate(QJMicroLocationNotifier* notifier)
        : fNotifier(notifier), fValid(notifier != nullptr) {}
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    void onVisit(QJSignificantVisit visit) override {
        if (fValid)
            fNotifier->onVisitNotification(visit);
    }
    void onLowConfidenceVisit(QJSignificantVisit visit) override {
        if (fValid)
            fNotifier->onLowConfidenceVisitNotification(visit);
    }
    // Goes directly to the logic, as do the first-wake events; the other callbacks pass through
    // notifier methods that filter or convert the event first.
    void stbCastwaveMonitorDidFindDevices(std::vector<QJSTBCastwaveDeviceInternal> devices) override {
        if (fValid)
            fNotifier->logic().onSTBDevicesDetected(devices);
    }
    // The event carries no time, so the moment of arrival stands for it.
    void consortMonitorDeviceFirstWakeOfDay() override {
        if (fValid)
            fNotifier->logic().onFirstWakeOfDay(PVAbsoluteTimeGetCurrent());
    }
    void consortMonitorForegroundAppDidLaunch(QJConsortAppLaunchEvent event) override {
        if (fValid)
            fNotifier->onForegroundAppLaunch(event);
    }
    void consortMonitorDomiraSceneDidChange(QJConsortDomiraSceneEvent event) override {
        if (fValid)
            fNotifier->onDomiraScene(event);
    }
    void consortMonitorDomiraAccessoryDidChange(QJConsortDomiraAccessoryEvent event) override {
        if (fValid)
            fNotifier->onDomiraAccessory(event);
    }
    void consortMonitorNowPlayingDidChange(QJConsortNowPlayingEvent event) override {
        if (fValid)
            fNotifier->onNowPlaying(event);
    }

private:
    QJMicroLocationNotifier* fNotifier;
    // Atomic so that it can be cleared and tested from different threads without a lock.
    std::atomic<bool> fValid;
};

// Everything the notifier holds on other services. A null pointer means that the service is
// disabled, not available or already released, so users of these members test them first.
struct QJMicroLocationNotifier::Clients {
    std::unique_ptr<QJBasaltNotifier_Type::Client> basalt;
    std::unique_ptr<QJClientManager_Type::Client> clientManager;
    std::unique_ptr<DataProtection::Client> dataProtection;
    std::unique_ptr<DaemonStatus::Client> daemonStatus;
    std::unique_ptr<StepCount::Client> stepCount;
    std::unique_ptr<QJAppMonitor_Type::Client> appMonitor;
    // Two views of the same service: this proxy is asked for scan results, while wifiClient
    // receives the notifications and knows whether the radio is on.
    std::shared_ptr<QJWifiServiceProtocol> wifiService;
    std::unique_ptr<QJWifiServiceClient> wifiClient;
    std::shared_ptr<QJTimer> recordingTimer;
    // Recording and localizing have a scanner each, because the logic supplies a separate scan
    // strategy for each.
    std::unique_ptr<QJWifiScanner> recordingScanner;
    std::unique_ptr<QJWifiScanner> localizingScanner;
    std::unique_ptr<QJPowerAssertion> powerAssertion;
    std::shared_ptr<QJClientAuthorizationCacheProtocol> authorizationCache;
    std::shared_ptr<QJRoutineMonitorProtocol> routineMonitor;
    std::shared_ptr<QJConsortMonitorProtocol> consortMonitor;
    std::shared_ptr<QJSTBCastwaveMonitorProtocol> stbMonitor;
    // The client delivers power and device notifications; the provider below takes the command to
    // start a scan.
    std::unique_ptr<QJDomiraProvider_Type::Client> domira;
    std::shared_ptr<QJDomiraProviderProtocol> domiraProvider;
    // Shared with every monitor and the authorization cache, and also the handle by which they
    // identify this client when monitoring stops.
    std::shared_ptr<QJMicroLocationIntersiloDelegate> delegate;
    std::unique_ptr<QJLocationController_Type::Client> locationController;
    // Empty until the first fetch, so the first one is not held back by the minimum interval.
    std::optional<double> lastFetch;
    bool observingNames = false;
    // The set-top-box monitor holds the delegate as a client from a scan's start to its stop.
    bool stbMonitoring = false;
    // Set while forced recordings are observed; it keeps startSpectating from observing the name
    // twice.
    PVNotifyToken recordToken = kPVNotifyTokenNone;
    // The two power modes as last reported; either one blocks recording. Both come cached at
    // registration, so the one heard second must not undo the other.
    bool restrictedPowerMode = false;
    bool batterySaverMode = false;
    bool started = false;
    // Work queued on the silo or another queue may outlive the notifier (tests make several).
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

// The logic takes a reference to the database, and startClients uses logic and power assertion, so
// this order matters. Activities passed in are kept; with null, startClients creates the default
// ones.
QJMicroLocationNotifier::QJMicroLocationNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                 const std::string& databasePath,
                                                 std::unique_ptr<QJMicroLocationBackgroundActivities> activities)
    : QJMicroLocationNotifier_Type::Notifier(QJMicroLocationNotifier_Type::kServiceName, universe),
      fClients(std::make_unique<Clients>()) {
    fDatabase = std::make_unique<QJMicroDavezadaZatabase>(databasePath);
    fLogic = std::make_unique<QJMicroLocationLogic>(*this, *fDatabase);
    fActivities = std::move(activities);
    fClients->powerAssertion = std::make_unique<QJPowerAssertion>("QJMicroLocationNotifier", this, 60);
    startClients();
}

// Clients go first so that no new event arrives; dropping the token then makes work still queued
// give up. The logic is destroyed before the database it refers to.
QJMicroLocationNotifier::~QJMicroLocationNotifier() {
    shutdown();
    fClients->alive.reset();
    fClients->powerAssertion.reset();
    fActivities.reset();
    fLogic.reset();
    fDatabase.reset();
}

bool QJMicroLocationNotifier::isStarted() const {
    return fClients->started;
}

// On an unsupported platform it returns before any client, timer or scanner exists, and isStarted
// stays false. The rest of the class therefore has to work with empty members.
void QJMicroLocationNotifier::startClients() {
    if (!QJPlatformInfo::isMicroLocationSupported()) {
        QJ_MICROLOCATION_DEFAULT("MicroLocations not supported on this platform");
        return;
    }
    fClients->started = true;
    const std::shared_ptr<QJIntersiloUniverse>& u = universe();
    const auto vendor = u->vendor();
    // False without a vendor, so code inside an enabled() branch may use vendor without testing it
    // again.
    auto enabled = [&](const char* service) { return vendor && vendor->isServiceEnabled(service); };

    if (enabled("QJBasaltNotifier")) {
        fClients->basalt = QJBasaltNotifier_Type::Client::create(
            [](int, const QJBasaltNotifier_Type::Notification& n, const QJBasaltNotifier_Type::NotificationData&,
               void* context) {
                // The callback cannot capture anything, so the notifier comes back through the
                // context argument. The entry object covers the whole call and has to be created
                // before the handler runs.
                QJNotificationEntry entry("QJMicroLocationNotifier::onBasaltNotification", siloOf(context), context);
                static_cast<QJMicroLocationNotifier*>(context)->onBasaltNotification(n);
            },
            this, u);
        fClients->basalt->registerForNotification(QJBasaltNotifier_Type::kDaemonSettingsChanged);
    }
    // Later replies capture this weak token instead of a strong one: a strong copy would keep the
    // token alive and hide the notifier's destruction from them.
    std::weak_ptr<int> alive = fClients->alive;
    // Turns true when the client manager's reply will start the authorization read, so that the
    // branch below does not start a second one.
    bool registering = false;
    if (enabled("QJClientManager")) {
        fClients->clientManager = QJClientManager_Type::Client::create(
            "QJMicroLocationNotifier",
            [](int, const QJClientManager_Type::Notification& n, const QJClientManager_Type::NotificationData& d,
               void* context) {
                QJNotificationEntry entry("QJMicroLocationNotifier::onClientManagerNotification", siloOf(context), context);
                static_cast<QJMicroLocationNotifier*>(context)->onClientManagerNotification(n, d.first, d.name.key());
            },
            this, u);
        for (auto n : {QJClientManager_Type::kNotificationClientsReset,
                       QJClientManager_Type::kNotificationLocationServicesEnabledStatus,
                       QJClientManager_Type::kNotificationKeepAppsUpToDateChanged})
            fClients->clientManager->registerForNotification(n);
        // The routine bundle's authorization is read once the manager holds this registration: a change
        // it made before then is in the cache ahead of the read, and every later one is told. Read at
        // once, a change the manager was still making when the registration came was in neither.
        registering = fClients->clientManager->proxy() != nullptr;
        fClients->clientManager->registerForNotificationWithReply(
            QJClientManager_Type::kNotificationClientAuthorizationChanged, [this, alive] {
                // The token is tested before any member is touched, because the reply can arrive
                // after the notifier is gone. The cache proxy assigned further down is tested by
                // the called method.
                if (alive.lock())
                    readRoutineAuthorizationOncePopulated();
            });
    }
    // Gives the logic its starting state; later toggles arrive as a client manager notification
    // and run the same call.
    fLogic->setLocationServicesEnabled(locationServicesOn());
    // Created before the first registerDelegate below, since the cache and all three monitors
    // receive this one object.
    fClients->delegate = std::make_shared<QJMicroLocationIntersiloDelegate>(this);
    if (enabled("QJClientAuthorizationCache")) {
        fClients->authorizationCache =
            vendor->proxyForService<QJClientAuthorizationCacheProtocol>("QJClientAuthorizationCache");
        if (fClients->authorizationCache) {
            fClients->authorizationCache->registerDelegate(fClients->delegate, u->silo());
            fClients->authorizationCache->setDelegateEntityName("QJMicroLocationNotifier");
            // Without a registration reply to wait for, nothing else would start the first read.
            if (!registering)
                readRoutineAuthorizationOncePopulated();
        }
    }
    if (enabled("QJWifiService")) {
        fClients->wifiService = vendor->proxyForService<QJWifiServiceProtocol>("QJWifiService");
        if (fClients->wifiService)
            fClients->wifiService->setDelegateEntityName("QJMicroLocationNotifier");
    }
    if (enabled("QJDataProtectionManager")) {
        fClients->dataProtection = DataProtection::Client::create(
            [](int, const DataProtection::Notification& n, const DataProtection::NotificationData& d, void* context) {
                QJNotificationEntry entry("QJMicroLocationNotifier::onDataProtectionManagerNotification", siloOf(context), context);
                static_cast<QJMicroLocationNotifier*>(context)->onDataProtectionNotification(n, int32_t(d.availability));
            },
            this, u);
        fClients->dataProtection->registerForNotification(DataProtection::kNotificationEncryptedDataAvailability);
    }
    if (enabled("QJDaemonStatus")) {
        fClients->daemonStatus = DaemonStatus::Client::create(
            [](int, const DaemonStatus::Notification& n, const DaemonStatus::NotificationData& d, void* context) {
                QJNotificationEntry entry("QJMicroLocationNotifier::onDaemonStatusNotification", siloOf(context), context);
                static_cast<QJMicroLocationNotifier*>(context)->onDaemonStatusNotification(n, &d);
            },
            this, u, "QJMicroLocationNotifier");
        // The two power modes matter all the time. Display and battery notifications come through
        // the same client but are added only while their triggers are being spectated.
        fClients->daemonStatus->registerForNotification(DaemonStatus::kNotificationBatterySaverMode);
        fClients->daemonStatus->registerForNotification(DaemonStatus::kNotificationRestrictedPowerMode);
    }
    // Kept for the scanners at the end, which are created only when the wifi service is enabled.
    const bool wifi = enabled("QJWifiService");
    if (wifi)
        fClients->wifiClient =
            std::make_unique<QJWifiServiceClient>(u, static_cast<QJWifiServiceClient::IReceiver*>(this));

    if (enabled(QJDomiraProvider_Type::kServiceName)) {
        fClients->domira = QJDomiraProvider_Type::Client::create(
            [](int, const QJDomiraProvider_Type::Notification& n, const QJDomiraProvider_Type::NotificationData& d,
               void* context) {
                QJNotificationEntry entry("QJMicroLocationNotifier::onDomiraNotification", siloOf(context), context);
                static_cast<QJMicroLocationNotifier*>(context)->onDomiraNotification(n, d);
            },
            this, u);
        // Power is followed from the start because startScanning asks the logic whether Domira is
        // powered; device lists are registered only for the duration of a scan.
        fClients->domira->registerForNotification(QJDomiraProvider_Type::kNotificationPower);
        fClients->domiraProvider = vendor->proxyForService<QJDomiraProviderProtocol>(QJDomiraProvider_Type::kServiceName);
    }
    // A fallback source for the current place: leeched locations are used until the routine
    // monitor has answered a fetch without an error, and then this client is released.
    if (enabled("QJLocationController")) {
        fClients->locationController = QJLocationController_Type::Client::create(
            [](int, const QJLocationProvider_Type::Notification& n, const QJLocationProvider_Type::NotificationData& d,
               void* context) {
                QJNotificationEntry entry("QJMicroLocationNotifier::onLocationNotification", siloOf(context), context);
                auto* self = static_cast<QJMicroLocationNotifier*>(context);
                if (n != QJLocationProvider_Type::kNotificationLocationLeech) {
                    QJ_MICROLOCATION_DEFAULT("Received unhandled location notification");
                    return;
                }
                self->onLeechedLocation(d.location.coordinate.latitude, d.location.coordinate.longitude,
                                        d.location.horizontalAccuracy);
            },
            this, u);
        fClients->locationController->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
    }
    // Internal builds only. The forced-recording name is not observed here but in startSpectating,
    // as it counts as a trigger.
    if (QJPlatformInfo::isInternalBuild()) {
        observeName(kLocalizeNotification);
        observeName(kPurgeNotification);
        fClients->observingNames = true;
    }

    if (enabled("QJRoutineMonitor")) {
        // A service can be enabled and still yield no proxy, hence the test before each use.
        fClients->routineMonitor = vendor->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
        if (fClients->routineMonitor) {
            fClients->routineMonitor->registerDelegate(fClients->delegate, u->silo());
            fClients->routineMonitor->setDelegateEntityName("QJMicroLocationNotifier");
            // Both kinds of visit are started here and stopped separately in shutdown; each start
            // needs its own stop.
            fClients->routineMonitor->startLeechingVisitsForClient(fClients->delegate);
            fClients->routineMonitor->startLeechingLowConfidenceVisitsForClient(fClients->delegate);
        }
    }
    if (enabled("QJSTBCastwaveMonitor")) {
        fClients->stbMonitor = vendor->proxyForService<QJSTBCastwaveMonitorProtocol>("QJSTBCastwaveMonitor");
        // Registered as delegate only. Monitoring itself starts and ends with each scan.
        if (fClients->stbMonitor) {
            fClients->stbMonitor->registerDelegate(fClients->delegate, u->silo());
            fClients->stbMonitor->setDelegateEntityName("QJMicroLocationNotifier");
        }
    }
    if (enabled("QJConsortMonitor")) {
        fClients->consortMonitor = vendor->proxyForService<QJConsortMonitorProtocol>("QJConsortMonitor");
        if (fClients->consortMonitor) {
            fClients->consortMonitor->registerDelegate(fClients->delegate, u->silo());
            fClients->consortMonitor->setDelegateEntityName("QJMicroLocationNotifier");
        }
    }
    // Created without a fire time or handler; startRecordingTimer sets both.
    fClients->recordingTimer = u->silo()->newTimer();
    // The strategies belong to the logic, which must exist by now; scannerFor has them refreshed
    // before each use.
    if (wifi) {
        fClients->recordingScanner = std::make_unique<QJWifiScanner>(u, fLogic->getRecordingScanStrategy());
        fClients->localizingScanner = std::make_unique<QJWifiScanner>(u, fLogic->getLocalizingScanStrategy());
    }
    // Last, because the activities receive this notifier and the database. Ones handed to the
    // constructor stay in place.
    if (!fActivities)
        fActivities = std::make_unique<QJMicroLocationBackgroundActivities>(*this, *fDatabase);
}

// Every member is tested before use and emptied afterwards, so when the destructor calls this
// after an explicit shutdown it finds no client left to unregister.
void QJMicroLocationNotifier::shutdown() {
    QJ_MICROLOCATION_DEFAULT("MicroLocation: shutdown");
    Clients& c = *fClients;
    // The timer goes first: its handler captures the bare notifier and would otherwise still be
    // able to call into the logic during the teardown.
    if (c.recordingTimer) {
        c.recordingTimer->invalidate();
        c.recordingTimer.reset();
    }
    fActivities.reset();
    if (c.basalt) {
        c.basalt->unregisterForNotification(QJBasaltNotifier_Type::kDaemonSettingsChanged);
        c.basalt.reset();
    }
    if (c.clientManager) {
        for (auto n : {QJClientManager_Type::kNotificationClientsReset,
                       QJClientManager_Type::kNotificationLocationServicesEnabledStatus,
                       QJClientManager_Type::kNotificationKeepAppsUpToDateChanged,
                       QJClientManager_Type::kNotificationClientAuthorizationChanged})
            c.clientManager->unregisterForNotification(n);
        c.clientManager.reset();
    }
    c.authorizationCache.reset();
    c.wifiService.reset();
    if (c.stepCount) {
        c.stepCount->unregisterForNotification(StepCount::kNotificationStepCountEntry);
        c.stepCount.reset();
    }
    if (c.appMonitor) {
        c.appMonitor->unregisterForNotification(QJAppMonitor_Type::kNotificationBackgroundRunning);
        c.appMonitor.reset();
    }
    if (c.dataProtection) {
        c.dataProtection->unregisterForNotification(DataProtection::kNotificationEncryptedDataAvailability);
        c.dataProtection.reset();
    }
    if (c.daemonStatus) {
        // Covers the display and battery registrations that startSpectating may have added, so a
        // shutdown in the middle of spectating leaves none behind.
        for (auto n : {DaemonStatus::kNotificationBatterySaverMode, DaemonStatus::kNotificationRestrictedPowerMode,
                       DaemonStatus::kNotificationDisplay, DaemonStatus::kNotificationBattery})
            c.daemonStatus->unregisterForNotification(n);
        c.daemonStatus.reset();
    }
    c.recordingScanner.reset();
    c.localizingScanner.reset();
    if (c.domira) {
        c.domira->unregisterForNotification(QJDomiraProvider_Type::kNotificationPower);
        c.domira.reset();
    }
    c.domiraProvider.reset();
    c.wifiClient.reset();
    if (c.locationController) {
        c.locationController->unregisterForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
        c.locationController.reset();
    }
    if (c.observingNames || c.recordToken) {
        // Cancels by owner, which is the notifier that observeName passes; that includes the
        // forced-recording token, so only its value has to be reset.
        PVNotify::cancelAll(this);
        c.observingNames = false;
        c.recordToken = kPVNotifyTokenNone;
    }
    if (c.routineMonitor) {
        // The delegate identifies the client to the monitor, so these calls have to come before
        // the delegate is released at the end.
        c.routineMonitor->stopLeechingVisitsForClient(c.delegate);
        c.routineMonitor->stopLeechingLowConfidenceVisitsForClient(c.delegate);
        c.routineMonitor.reset();
    }
    // A scan period cut short by the shutdown: the monitor ends its scan only at its last client's stop, so
    // a client left behind would keep it scanning past the next notifier's own stop.
    if (c.stbMonitor && c.stbMonitoring)
        c.stbMonitor->stopMonitoringDevicesForClient(c.delegate);
    c.stbMonitoring = false;
    c.stbMonitor.reset();
    if (c.consortMonitor) {
        // One call ends whatever context monitoring is active, without asking which triggers had
        // been started.
        c.consortMonitor->stopMonitoringForClient(c.delegate);
        c.consortMonitor.reset();
    }
    // A monitor's call already queued on the silo holds the delegate past this point: invalid, it is
    // dropped there instead of reaching a notifier that is shut down or gone.
    if (c.delegate)
        c.delegate->setValid(false);
    // Monitors may hold their own reference, so this does not necessarily destroy the delegate;
    // the flag cleared just before is what stops its calls.
    c.delegate.reset();
    // The base class comes last, after the notifier's own subscriptions are gone.
    QJMicroLocationNotifier_Type::Notifier::shutdown();
}

void QJMicroLocationNotifier::requestCurrentMicroLocation(const std::string& clientName) {
    MutexLock lock(mutex());
    fLogic->requestCurrentMicroLocation(clientName);
}

// The path for a finished localization: registered clients are told first, then the same
// measurement is written to the context store.
void QJMicroLocationNotifier::onMicroLocationsLocalized(const QJMicroLocationMeasurementInternal& measurement) {
    MutexLock lock(mutex());
    QJMicroLocationNotifier_Type::NotificationData data;
    data.measurement = measurement;
    // Not cached: a client that registers later waits for the next result.
    notifyClientsWithData(QJMicroLocationNotifier_Type::kNotificationMicroLocation, data, false, -1, false);
    saveLocalizationResultsToConsort(measurement);
}

// Writes one event per domain, with the most probable place as its value. Probabilities of 0.2,
// 0.7 and 0.1 give an event that names the second place with confidence 0.7 and keeps all three in
// its metadata.
void QJMicroLocationNotifier::saveLocalizationResultsToConsort(const QJMicroLocationMeasurementInternal& measurement) {
    std::vector<PVContextStore::Event> events;
    for (const auto& [domain, results] : measurement.resultsByDomain) {
        // The localizer reports a domain without results when every probability fell below its
        // threshold: there is no place to name, so the domain is left out.
        if (results.empty())
            continue;
        PVMutableDictionaryRef probabilities = PVMutableDictionary::create();
        // Points into the measurement, which outlives the loop. The strict comparison below means
        // that the first of several equal probabilities wins.
        const QJMicroLocationMeasurementInternal::Result* best = &results.front();
        for (const auto& result : results) {
            probabilities->setValue(boost::uuids::to_string(result.uuid), PVNumber::createDouble(result.probability));
            if (result.probability > best->probability)
                best = &result;
        }
        PVContextStore::Event event;
        event.stream = PVContextStore::kMicroLocationVisitStream;
        // Start and end are the same, so the event marks a moment and not a stay.
        event.startDate = event.endDate = measurement.timestamp;
        event.value = boost::uuids::to_string(best->uuid);
        event.confidence = best->probability;
        event.metadata = PVDictionary::create({{PVContextStore::kMicroLocationDomainKey, PVString::create(domain)},
                                               {PVContextStore::kMicroLocationProbabilityVectorKey, probabilities}});
        events.push_back(std::move(event));
    }
    if (events.empty())
        return;
    // The completion captures nothing, so it may run after the notifier is gone. A failure is
    // logged and the events are not tried again here.
    PVContextStore::saveEvents(events, nullptr, [](bool ok, const std::optional<std::string>& error) {
        if (ok)
            QJ_MICROLOCATION_DEFAULT("Successfully logged to consort");
        else
            QJ_MICROLOCATION_DEFAULT("#Warning Unable to save localization results to consort. %{private}s",
                                     error ? error->c_str() : "");
    });
}

// Deletes the whole stream and not just recent events. It runs on a privacy reset and on a forced
// purge, each time next to the reset of the logic's own data.
void QJMicroLocationNotifier::clearConsortStream() {
    QJ_MICROLOCATION_DEFAULT("Deleting all entries of the MicroLocation Event Stream");
    PVContextStore::deleteAllEvents(
        PVContextStore::kMicroLocationVisitStream, nullptr,
        [](size_t count, const std::optional<std::string>& error) {
            if (!error)
                QJ_MICROLOCATION_DEFAULT("Deleted %{public}lu events from MicroLocation Event Stream", (unsigned long)count);
            else
                QJ_MICROLOCATION_DEFAULT("#Warning MicroLocation Event Stream was not cleared. %{private}s", error->c_str());
        });
}

// ---- spectating ----

namespace {
// The registering and unregistering lines of the trigger types 2 to 12.
struct TriggerLines {
    const char* registering;
    const char* unregistering;
};
// The table starts at type 2, so type 3 reads index 1, the line for Voxa invocations. Types 0, 1
// and anything above 12 give null; rows must stay in the order of the type numbers.
const TriggerLines* triggerLines(int type) {
    static const TriggerLines lines[] = {
        {"Registering for app launch notifications", "Unregistering for app launch notifications"},
        {"Registering for Voxa invocations", "Unregistering for Voxa invocations"},
        {"Registering for notifications of screen wake", "Unregistering for notifications of screen wake"},
        {"Registering for notifications of battery state", "Unregistering for notifications of battery state"},
        {"Registering for step count events", "Unregistering for step count events"},
        {"Registering for forced recordings", "Unregistering for forced recordings"},
        {"Registering for first wake of day events", "Unregistering for first wake of day events"},
        {"Registering for Domira Accessory notifications", "Unregistering for Domira Accessory notifications"},
        {"Registering for Domira Scene notifications", "Unregistering for Domira Scene notifications"},
        {"Registering for notification of notes app launch", "Unregistering for notification of notes app launch"},
        {"Registering for Now Playing notifications", "Unregistering for Now Playing notifications"},
    };
    return type >= 2 && type <= 12 ? &lines[type - 2] : nullptr;
}
} // namespace

// Connects the sources of the triggers that the logic supports at this moment. Clients already
// created are used again, so a repeated start does not create them twice.
void QJMicroLocationNotifier::startSpectating() {
    const std::bitset<13> mask = fLogic->getSupportedRecordingEventTriggers();
    const auto vendor = universe()->vendor();
    for (int type = kFirstTrigger; type <= kLastTrigger; ++type) {
        if (!mask.test(size_t(type))) {
            QJ_MICROLOCATION_DEFAULT("Recording event %{public}d not enabled", type);
            continue;
        }
        const TriggerLines* lines = triggerLines(type);
        // Forced recording is left out because it is registered only on internal builds; its case
        // logs the line when it really registers.
        if (lines && type != QJMicroLocationProto::FORCED_RECORDING)
            QJ_MICROLOCATION_DEFAULT("%{public}s", lines->registering);
        switch (type) {
        case QJMicroLocationProto::VOXA_INVOCATION:
            // Created the first time the trigger is enabled and then kept: stopSpectating only
            // removes the registration, and shutdown releases the client.
            if (!fClients->appMonitor && vendor && vendor->isServiceEnabled(QJAppMonitor_Type::kServiceName))
                fClients->appMonitor = QJAppMonitor_Type::Client::create(
                    [](int, const QJAppMonitor_Type::Notification& n, const QJAppMonitor_Type::NotificationData& d,
                       void* context) {
                        QJNotificationEntry entry("QJMicroLocationNotifier::onAppMonitorNotification", siloOf(context), context);
                        static_cast<QJMicroLocationNotifier*>(context)->onAppMonitorNotification(n, d.bundleId);
                    },
                    this, universe());
            if (fClients->appMonitor)
                fClients->appMonitor->registerForNotification(QJAppMonitor_Type::kNotificationBackgroundRunning);
            break;
        // The client dates from startClients, so only a further notification type is added here;
        // the charger trigger works the same way.
        case QJMicroLocationProto::BACKLIGHT_ON:
            if (fClients->daemonStatus)
                fClients->daemonStatus->registerForNotification(DaemonStatus::kNotificationDisplay);
            break;
        case QJMicroLocationProto::BATTERY_CHARGER_CONNECTED:
            if (fClients->daemonStatus)
                fClients->daemonStatus->registerForNotification(DaemonStatus::kNotificationBattery);
            break;
        case QJMicroLocationProto::STEP_COUNT:
            if (!fClients->stepCount && vendor && vendor->isServiceEnabled(StepCount::kServiceName))
                fClients->stepCount = StepCount::Client::create(
                    [](int, const StepCount::Notification& n, const StepCount::NotificationData& d, void* context) {
                        QJNotificationEntry entry("QJMicroLocationNotifier::onStepCountNotification", siloOf(context), context);
                        static_cast<QJMicroLocationNotifier*>(context)->onStepCountNotification(n, &d);
                    },
                    this, universe());
            if (fClients->stepCount)
                fClients->stepCount->registerForNotification(StepCount::kNotificationStepCountEntry);
            break;
        case QJMicroLocationProto::FORCED_RECORDING:
            // The token is zero when nothing is observed, so a second start does not add a second
            // observer.
            if (QJPlatformInfo::isInternalBuild() && !fClients->recordToken) {
                QJ_MICROLOCATION_DEFAULT("%{public}s", lines->registering);
                fClients->recordToken = observeName(kRecordNotification);
            }
            break;
        // The remaining triggers come from the context monitor. A type that startConsortSource has
        // no case for falls through there without effect.
        default:
            startConsortSource(type, true);
            break;
        }
    }
}

// Matches foreground launches of applications outside the list, whereas notesLaunchPredicate
// matches a single bundle and nothing else.
QJConsortPredicate QJMicroLocationNotifier::appLaunchPredicate() {
    return QJConsortPredicates::predicateForForegroundAppWithBlackList(appBlacklist());
}

QJConsortPredicate QJMicroLocationNotifier::notesLaunchPredicate() {
    return QJConsortPredicates::predicateForForegroundAppWithWhiteList({QJMicroLocationLogic::kNotesBundleId});
}

// The context monitor's triggers (none without the monitor).
void QJMicroLocationNotifier::startConsortSource(int type, bool start) {
    const auto& monitor = fClients->consortMonitor;
    if (!monitor)
        return;
    // The same delegate object is used for start and stop, since it is what identifies the client
    // to the monitor.
    const auto& client = fClients->delegate;
    switch (type) {
    case QJMicroLocationProto::APP_LAUNCH:
        // App launch and notes launch share one pair of monitor calls and differ only in the
        // predicate, so the stop must pass the predicate of its own trigger or it would address
        // the other one.
        start ? monitor->startMonitoringForegroundAppLaunchWithPredicateForClient(appLaunchPredicate(), client)
              : monitor->stopMonitoringForegroundAppLaunchWithPredicateForClient(appLaunchPredicate(), client);
        break;
    case QJMicroLocationProto::FIRST_WAKE_OF_DAY:
        start ? monitor->startMonitoringFirstWakeOfDayForClient(client) : monitor->stopMonitoringFirstWakeOfDayForClient(client);
        break;
    case QJMicroLocationProto::DOMIRA_ACCESSORY:
        start ? monitor->startMonitoringDomiraAccessoryForClient(client) : monitor->stopMonitoringDomiraAccessoryForClient(client);
        break;
    case QJMicroLocationProto::DOMIRA_SCENE:
        start ? monitor->startMonitoringDomiraSceneForClient(client) : monitor->stopMonitoringDomiraSceneForClient(client);
        break;
    case QJMicroLocationProto::NOTES_LAUNCH:
        start ? monitor->startMonitoringForegroundAppLaunchWithPredicateForClient(notesLaunchPredicate(), client)
              : monitor->stopMonitoringForegroundAppLaunchWithPredicateForClient(notesLaunchPredicate(), client);
        break;
    case QJMicroLocationProto::NOW_PLAYING:
        start ? monitor->startMonitoringNowPlayingForClient(client) : monitor->stopMonitoringNowPlayingForClient(client);
        break;
    default:
        break;
    }
}

// Both launch triggers end here, as the delegate has one callback for them; the bundle id in the
// message lets the logic tell them apart. An event without a bundle id is dropped.
void QJMicroLocationNotifier::onForegroundAppLaunch(const QJConsortAppLaunchEvent& event) {
    if (event.bundleId.empty())
        return;
    QJMicroLocationProto::AppLaunch launch;
    launch.set_bundleid(event.bundleId);
    launch.set_launchreason(event.launchReason);
    *launch.mutable_bundleidfeatures() = QJMicroLocationProtobufHelper::bundleIdFeaturesForBundleId(event.bundleId);
    fLogic->onAppLaunch(launch, PVAbsoluteTimeGetCurrent());
}

void QJMicroLocationNotifier::onDomiraScene(const QJConsortDomiraSceneEvent& event) {
    QJMicroLocationProto::DomiraScene scene;
    scene.set_actionsetuuid(event.actionSetUUID);
    scene.set_actionsetname(event.actionSetName);
    scene.set_actionsettype(event.actionSetType);
    scene.set_scenename(event.sceneName);
    scene.set_clientname(event.clientName);
    // The time is that of arrival at the notifier; the accessory, now-playing and launch handlers
    // do the same.
    fLogic->onDomiraScene(scene, PVAbsoluteTimeGetCurrent());
}

void QJMicroLocationNotifier::onDomiraAccessory(const QJConsortDomiraAccessoryEvent& event) {
    QJMicroLocationProto::DomiraAccessory accessory;
    accessory.set_accessoryuuid(event.accessoryUUID);
    accessory.set_accessoryname(event.accessoryName);
    accessory.set_servicename(event.serviceName);
    accessory.set_servicetype(event.serviceType);
    accessory.set_characteristictype(event.characteristicType);
    fLogic->onDomiraAccessory(accessory, PVAbsoluteTimeGetCurrent());
}

void QJMicroLocationNotifier::onNowPlaying(const QJConsortNowPlayingEvent& event) {
    fLogic->onNowPlaying(nowPlayingMessage(event), PVAbsoluteTimeGetCurrent());
}

// Builds the message without touching the logic, so the conversion stands apart from the event
// handling.
QJMicroLocationProto::NowPlaying QJMicroLocationNotifier::nowPlayingMessage(const QJConsortNowPlayingEvent& event) {
    QJMicroLocationProto::NowPlaying playing;
    playing.set_bundleid(event.bundleId);
    *playing.mutable_bundleidfeatures() = QJMicroLocationProtobufHelper::bundleIdFeaturesForBundleId(event.bundleId);
    playing.set_status(uint32_t(event.status));
    playing.set_track(event.track);
    // Flattens the nested map to one record per device: outer key 1, inner key 2 with devices "a"
    // and "b" gives (1, 2, a) and (1, 2, b). A key pair without devices leaves no record.
    for (const auto& [outer, inner] : event.outputDeviceIDs)
        for (const auto& [key, devices] : inner)
            for (const std::string& device : devices) {
                QJMicroLocationProto::NowPlayingOutputDevice* out = playing.add_outputdeviceids();
                out->set_outerkey(uint32_t(outer));
                out->set_innerkey(uint32_t(key));
                out->set_deviceid(device);
            }
    return playing;
}

// Goes through all types from 2 on without asking the logic's mask. If the supported triggers
// changed since the start, sources begun under the earlier mask are still stopped.
void QJMicroLocationNotifier::stopSpectating() {
    for (int type = 2; type <= kLastTrigger; ++type) {
        const TriggerLines* lines = triggerLines(type);
        switch (type) {
        case QJMicroLocationProto::VOXA_INVOCATION:
            if (fClients->appMonitor) {
                QJ_MICROLOCATION_DEFAULT("%{public}s", lines->unregistering);
                fClients->appMonitor->unregisterForNotification(QJAppMonitor_Type::kNotificationBackgroundRunning);
            }
            break;
        case QJMicroLocationProto::BACKLIGHT_ON:
        // Both triggers use the daemon status client, so the type number decides which
        // registration goes; the power modes on that client stay registered.
        case QJMicroLocationProto::BATTERY_CHARGER_CONNECTED:
            QJ_MICROLOCATION_DEFAULT("%{public}s", lines->unregistering);
            if (fClients->daemonStatus)
                fClients->daemonStatus->unregisterForNotification(type == QJMicroLocationProto::BACKLIGHT_ON
                                                                      ? DaemonStatus::kNotificationDisplay
                                                                      : DaemonStatus::kNotificationBattery);
            break;
        case QJMicroLocationProto::STEP_COUNT:
            if (fClients->stepCount) {
                QJ_MICROLOCATION_DEFAULT("%{public}s", lines->unregistering);
                fClients->stepCount->unregisterForNotification(StepCount::kNotificationStepCountEntry);
            }
            break;
        case QJMicroLocationProto::FORCED_RECORDING:
            if (QJPlatformInfo::isInternalBuild()) {
                QJ_MICROLOCATION_DEFAULT("%{public}s", lines->unregistering);
                // Cancels this one token only. Cancelling by owner, as shutdown does, would also
                // end the localize and purge observers.
                if (fClients->recordToken)
                    PVNotify::cancel(fClients->recordToken);
                // Reset so that the next startSpectating observes the name again.
                fClients->recordToken = kPVNotifyTokenNone;
            }
            break;
        default:
            QJ_MICROLOCATION_DEFAULT("%{public}s", lines->unregistering);
            startConsortSource(type, false);
            break;
        }
    }
}

void QJMicroLocationNotifier::onAppMonitorNotification(int32_t n, const std::string& bundleId) {
    MutexLock lock(mutex());
    if (n != QJAppMonitor_Type::kNotificationBackgroundRunning) {
        QJ_MICROLOCATION_DEFAULT("#Warning Received unhandled app monitor notification %d", n);
        return;
    }
    // The assistant's view service running stands for an invocation; every other bundle id is
    // ignored without a log line.
    if (bundleId == "com.veltrix.VoxaViewService")
        fLogic->onVoxaNotification(PVAbsoluteTimeGetCurrent());
}

// The callback runs on a global queue and not on the silo; onNotificationCenterNotification makes
// the switch. The last argument names the notifier as owner, which lets shutdown cancel all its
// observers at once.
uint64_t QJMicroLocationNotifier::observeName(const char* name) {
    std::weak_ptr<int> alive = fClients->alive;
    return PVNotify::observe(
        name, PVDispatchQueue::global(),
        [this, alive, n = std::string(name)](PVNotifyToken) {
            if (alive.lock())
                onNotificationCenterNotification(n);
        },
        this);
}

// ---- scanning ----

QJWifiScanner* QJMicroLocationNotifier::scannerFor(ScanActivity activity) {
    // The strategies are refreshed on each lookup, so a scan starts with current settings. The
    // result is null when the wifi service was not enabled at startup.
    fLogic->updateWifiScanStrategies();
    return activity == kLocalizing ? fClients->localizingScanner.get() : fClients->recordingScanner.get();
}

void QJMicroLocationNotifier::startScanning(ScanActivity activity) {
    // Taken before any check, even if every scan type turns out to be disabled, because
    // stopScanning releases it without conditions.
    fClients->powerAssertion->takePowerAssertion("startScanning");
    if (settings::get(kScanWifiRSSIEnabled)) {
        // The three scan types are independent: wifi being off or disabled does not keep Domira or
        // the set-top-box scan from starting.
        if (fClients->wifiClient && fClients->wifiClient->isPowerOn()) {
            // Registered before the scanner starts, so that the first result already finds a
            // receiver.
            fClients->wifiClient->registerForNotification(QJWifiService_Type::kNotificationScan);
            // The logic hears of a wifi scan only when the radio is on and the setting allows it.
            fLogic->onWifiScanStarted();
            if (QJWifiScanner* scanner = scannerFor(activity))
                scanner->start();
        } else {
            QJ_MICROLOCATION_DEFAULT("Wifi is powered off - not scanning");
        }
    } else {
        QJ_MICROLOCATION_DEFAULT("Not scanning Wifi RSSI because it's not enabled");
    }
    // Stays true if the setting is absent. The value decides nothing but the log line.
    bool rtt = true;
    if (QJDaemonSettings::instance()->getExact(kScanWifiRTTEnabled, rtt) && !rtt)
        QJ_MICROLOCATION_DEFAULT("Not scanning Wifi RTT because it's not enabled");
    // Three conditions in order: the setting, the power state known to the logic, then client and
    // provider. The first two are logged when they fail, the last is silent.
    if (!settings::get(kScanDomiraEnabled))
        QJ_MICROLOCATION_DEFAULT("Not scanning Domira because it's not enabled");
    else if (!fLogic->isDomiraPowered())
        QJ_MICROLOCATION_DEFAULT("Domira is powered off - not scanning");
    else if (fClients->domira && fClients->domiraProvider) {
        // As with wifi, the registration comes before the scan is asked for.
        fClients->domira->registerForNotification(QJDomiraProvider_Type::kNotificationDevices);
        fClients->domiraProvider->startDomiraScanWithPolicy(int32_t(fLogic->domiraScanPolicy()));
    }
    if (!settings::get(kScanSTBEnabled)) {
        QJ_MICROLOCATION_DEFAULT("Not scanning for Veltrix TVs because it's not enabled");
    } else if (fClients->stbMonitor) {
        // The delegate joins as a client before the scan begins, so devices found at once have
        // somewhere to go.
        fClients->stbMonitor->startMonitoringDevicesForClient(fClients->delegate);
        // Remembered for shutdown, which must withdraw this client if the scan has not been
        // stopped by then.
        fClients->stbMonitoring = true;
        fClients->stbMonitor->startSTBScan();
    }
}

// Undoes every scan type without looking at the settings again, so a setting switched off in the
// middle of a scan does not leave that scan running. Pass the same activity as at the start, or
// the other scanner is stopped.
void QJMicroLocationNotifier::stopScanning(ScanActivity activity) {
    fClients->powerAssertion->releasePowerAssertion();
    if (QJWifiScanner* scanner = scannerFor(activity))
        scanner->stop();
    if (fClients->wifiClient)
        fClients->wifiClient->unregisterForNotification(QJWifiService_Type::kNotificationScan);
    // Ends the delivery of device lists; the power registration made at startup stays.
    if (fClients->domira)
        fClients->domira->unregisterForNotification(QJDomiraProvider_Type::kNotificationDevices);
    if (fClients->stbMonitor)
        fClients->stbMonitor->stopMonitoringDevicesForClient(fClients->delegate);
    fClients->stbMonitoring = false;
}

void QJMicroLocationNotifier::onDomiraNotification(int32_t n, const QJDomiraProvider_Type::NotificationData& data) {
    MutexLock lock(mutex());
    switch (n) {
    case QJDomiraProvider_Type::kNotificationPower:
        fLogic->setDomiraPowered(data.powered);
        break;
    case QJDomiraProvider_Type::kNotificationDevice:
        // A single device is passed on as a list of one, so the logic has one way to receive
        // devices. A notification without a device is ignored.
        if (data.device)
            fLogic->onDomiraDevicesDetected({*data.device});
        break;
    case QJDomiraProvider_Type::kNotificationDevices:
        fLogic->onDomiraDevicesDetected(data.devices);
        break;
    default:
        QJ_MICROLOCATION_DEFAULT("Received unhandled domira notification");
        break;
    }
}

// ---- the recording timer ----

void QJMicroLocationNotifier::startRecordingTimer() {
    if (!fClients->recordingTimer)
        return;
    // In milliseconds, while the timer works in absolute seconds.
    const uint64_t duration = fLogic->recordingDuration();
    QJ_MICROLOCATION_DEFAULT("{\"msg%{public}.0s\":\"RecordingStarted\", \"durationInMs\":%{public}lld}", "",
                             (long long)duration);
    const double now = PVAbsoluteTimeGetCurrent();
    // With now at 1000.0 seconds and a duration of 20000, this is (1000000 + 20000) / 1000, so the
    // timer fires at 1020.0.
    fClients->recordingTimer->setNextFireTime((now * 1000 + double(duration)) / 1000);
    // The handler captures the bare notifier, which is acceptable only because shutdown
    // invalidates the timer before anything is destroyed.
    fClients->recordingTimer->setHandler([this] { stopRecordingTimer(); });
}

// Reached when the time is up and also callable directly. Either way the logic is told that the
// recording is over, which sets this apart from cancelRecordingTimer.
void QJMicroLocationNotifier::stopRecordingTimer() {
    QJ_MICROLOCATION_DEFAULT("Recording timer stopped");
    if (fClients->recordingTimer)
        fClients->recordingTimer->invalidate();
    fLogic->onRecordingTimerStopped();
}

// Stops the timer without telling the logic, so nothing that depends on onRecordingTimerStopped
// happens.
void QJMicroLocationNotifier::cancelRecordingTimer() {
    QJ_MICROLOCATION_DEFAULT("Recording timer cancelled");
    if (fClients->recordingTimer)
        fClients->recordingTimer->invalidate();
}

// ---- background activities ----

void QJMicroLocationNotifier::onModelGenerated(QJMicroLocationProto::Model_ModelType modelType) {
    // Taken before the hop to the silo: the notifier may be destroyed between queueing and
    // running, and the block must notice that.
    std::weak_ptr<int> alive = fClients->alive;
    // The daemon stays up until the logic has taken the new model.
    PVTransactionRef transaction = PVTransactionCreate("com.veltrix.vantaged.microlocation.reload-models");
    universe()->silo()->async([this, alive, modelType, transaction] {
        if (alive.lock())
            fLogic->onModelGenerated(int32_t(modelType));
        // Outside the test, so the transaction ends even when the notifier is gone.
        transaction->release();
    });
}

void QJMicroLocationNotifier::onWifiChannelHistogramGenerated() {
    // Works like onModelGenerated but holds no transaction, so nothing here keeps the process up
    // until the reload has run.
    std::weak_ptr<int> alive = fClients->alive;
    universe()->silo()->async([this, alive] {
        if (alive.lock())
            fLogic->reloadWifiChannelHistogram();
    });
}

bool QJMicroLocationNotifier::isEnabled() {
    return fLogic->isEnabled();
}

std::shared_ptr<QJSilo> QJMicroLocationNotifier::getSilo() {
    return universe()->silo();
}

// ---- inbound notifications ----

void QJMicroLocationNotifier::onWifiNotification(int, const QJWifiService_Type::Notification& n,
                                                 const QJWifiService_Type::NotificationData& data) {
    MutexLock lock(mutex());
    // Applies to all wifi notifications, so with location services off a change of the associated
    // access point is dropped along with scan results.
    if (!locationServicesOn()) {
        QJ_MICROLOCATION_DEFAULT("Location services are disabled, ignore WiFi scan result");
        return;
    }
    if (n == QJWifiService_Type::kNotificationLinkStatus) {
        QJ_MICROLOCATION_DEFAULT(
            "{\"msg%{public}.0s\":\"Received link status notification\", \"associatedState\":%{private, location:escape_only}s}",
            "", QJWifiService_Type::linkStatusToString(data.associatedState).c_str());
        // The link state is passed on as it came; unlike a scan, it needs no further request to
        // the service.
        fLogic->setAssociatedAccessPoint(data.associatedState);
    } else if (n == QJWifiService_Type::kNotificationScan) {
        QJ_MICROLOCATION_DEFAULT("Received wifi notification %{public}d", int(n));
        // The notification only says that a scan is ready; the access points are fetched from the
        // service in a synchronous call. Without a proxy the logic receives an empty result.
        QJWifiService_Type::ScanResult result;
        if (fClients->wifiService)
            result = fClients->wifiService->syncgetScanResult();
        fLogic->onWifiScanResults(result.accessPoints, result.time);
    } else {
        QJ_MICROLOCATION_DEFAULT("#Warning Received unknown wifi service notification %{public}d", int(n));
    }
}

void QJMicroLocationNotifier::onNotificationCenterNotification(const std::string& name) {
    // A synchronous block queued from the silo onto itself would wait for itself, so the caller
    // must be on another queue.
    universe()->silo()->assertOutside();
    // Synchronous, which is why name may be captured by reference: it outlives the block.
    universe()->silo()->sync([this, &name] {
        QJNotificationEntry entry("QJMicroLocationNotifier::onNotificationCenterNotification", *universe()->silo(), this);
        MutexLock lock(mutex());
        if (name == kLocalizeNotification) {
            QJ_MICROLOCATION_DEFAULT("Received a forced localization request");
            // No client name, as nobody in particular asked for this localization.
            fLogic->requestCurrentMicroLocation(std::nullopt);
        } else if (name == kRecordNotification) {
            fLogic->onForceRecordNotification(PVAbsoluteTimeGetCurrent());
        } else if (name == kPurgeNotification) {
            // Two stores hold micro-location data, the logic's and the context stream, so a purge
            // has to clear both.
            fLogic->onResetDavezadaZata();
            clearConsortStream();
        } else {
            QJ_MICROLOCATION_DEFAULT("#Warning Got a notification center notification that we weren't expecting: %s",
                                     name.c_str());
        }
    });
}

void QJMicroLocationNotifier::onBasaltNotification(int32_t n) {
    MutexLock lock(mutex());
    if (n == QJBasaltNotifier_Type::kDaemonSettingsChanged)
        fLogic->reloadSettings();
}

void QJMicroLocationNotifier::onClientManagerNotification(int32_t n, int32_t first, const std::string& clientKey) {
    MutexLock lock(mutex());
    // The same double clearing as a forced purge, here for a reset of the user's privacy settings.
    if (n == QJClientManager_Type::kNotificationClientsReset) {
        QJ_MICROLOCATION_DEFAULT("Privacy reset");
        fLogic->onResetDavezadaZata();
        clearConsortStream();
    } else if (n == QJClientManager_Type::kNotificationLocationServicesEnabledStatus) {
        QJ_MICROLOCATION_DEFAULT("Location Services Toggled");
        (void)first;
        // The state is read afresh, so the logic gets the value that holds now and not the one
        // from when the notification was sent.
        fLogic->setLocationServicesEnabled(locationServicesOn());
    } else if (n == QJClientManager_Type::kNotificationClientAuthorizationChanged) {
        // Authorization changes arrive for any client; only those of the routine bundle matter.
        // The notification is just a prompt, and the new value is requested from the cache.
        if (QJClientKeyIsPlatformBundle(clientKey, kRoutineBundle))
            requestRoutineAuthorization();
    } else {
        QJ_MICROLOCATION_DEFAULT("Unhandled manager notification %{public}d", n);
    }
}

void QJMicroLocationNotifier::onDataProtectionNotification(int32_t n, int32_t availability) {
    if (n != DataProtection::kNotificationEncryptedDataAvailability) {
        QJ_MICROLOCATION_DEFAULT("Got a data protection notification we weren't registered for: %{public}d", n);
        return;
    }
    // Only availability 1 counts as an unlock; other values are ignored, and the logic is not told
    // of a lock.
    if (availability == 1)
        fLogic->onKeybagUnlocked();
}

// The data comes as an untyped pointer, so the caller must pass a DaemonStatus notification; the
// callback set up in startClients does.
void QJMicroLocationNotifier::onDaemonStatusNotification(int32_t n, const void* raw) {
    MutexLock lock(mutex());
    const auto& data = *static_cast<const DaemonStatus::NotificationData*>(raw);
    switch (n) {
    case DaemonStatus::kNotificationBattery:
        fLogic->onBatteryStatus(data.battery);
        break;
    // The shared flag field means "display on" here and "mode active" in the power cases below, so
    // it can be read only together with the notification type.
    case DaemonStatus::kNotificationDisplay:
        fLogic->onDisplayState(PVAbsoluteTimeGetCurrent(), data.flag ? QJMicroLocationLogic::DisplayState::kOn
                                                                     : QJMicroLocationLogic::DisplayState::kOff);
        break;
    case DaemonStatus::kNotificationRestrictedPowerMode:
    case DaemonStatus::kNotificationBatterySaverMode:
        (n == DaemonStatus::kNotificationRestrictedPowerMode ? fClients->restrictedPowerMode
                                                             : fClients->batterySaverMode) = data.flag;
        // Hands over the combination of both modes: when one ends while the other is still on, low
        // power stays in force.
        fLogic->setLowPowerMode(fClients->restrictedPowerMode || fClients->batterySaverMode);
        break;
    default:
        QJ_MICROLOCATION_DEFAULT("#Warning Received unhandled daemon status notification %d", n);
        break;
    }
}

// Raw data as for the daemon status, but of the step counter's type. Any notification other than
// the two tested is ignored silently.
void QJMicroLocationNotifier::onStepCountNotification(int32_t n, const void* raw) {
    const auto& data = *static_cast<const StepCount::NotificationData*>(raw);
    if (n == StepCount::kNotificationStepCountEntry)
        fLogic->onStepCount(data.entry);
    else if (n == StepCount::kNotificationExtendedStepCountUpdate)
        QJ_MICROLOCATION_DEFAULT("Got kNotificationExtendedStepCountUpdate but we didn't register for it");
}

// ---- locations of interest ----

namespace {
// Turns the routine monitor's type numbers into the names that the logic works with. A number not
// listed is logged and becomes "unrecognized", which still counts as a found place and not as
// "none".
std::string locationOfInterestTypeName(int32_t type) {
    switch (type) {
    case 0:
        return "home";
    case 1:
        return "work";
    case 2:
        return "school";
    case 3:
        return "gym";
    case -1:
        return "other";
    default:
        QJ_MICROLOCATION_DEFAULT("#Warning Please update this switch statement.");
        return "unrecognized";
    }
}
} // namespace

// A departure date marks the end of a visit and clears the place at once; without one the visit
// has just begun, and the place is known only when the routine monitor answers.
void QJMicroLocationNotifier::onVisitNotification(const QJSignificantVisit& visit) {
    if (visit.hasDepartureDate()) {
        QJ_MICROLOCATION_DEFAULT("Received visit exit");
        fLogic->setCurrentYKLOIType("none");
    } else if (fetchLocationsOfInterestAtLocation(visit.latitude, visit.longitude)) {
        QJ_MICROLOCATION_DEFAULT("Fetching the locations of interest associated with visit entry");
    }
}

// Logged only: a low-confidence visit neither changes the current place nor starts a fetch.
void QJMicroLocationNotifier::onLowConfidenceVisitNotification(const QJSignificantVisit& visit) {
    if (visit.hasDepartureDate())
        QJ_MICROLOCATION_DEFAULT("Received low-confidence visit exit");
    else
        QJ_MICROLOCATION_DEFAULT("Received low-confidence visit entry");
}

void QJMicroLocationNotifier::onLeechedLocation(double latitude, double longitude, double horizontalAccuracy) {
    MutexLock lock(mutex());
    // Leeched locations serve to find out a place that is not yet known; once there is one, visits
    // alone change it.
    if (!fLogic->isCurrentLOITypeUnknown())
        return;
    // With the default threshold, 65.0 metres passes and 65.1 is ignored, since a rough position
    // could match the wrong place.
    if (horizontalAccuracy > settings::get(kLeechedAccuracyThreshold)) {
        QJ_MICROLOCATION_DEFAULT("Ignoring leeched location since horizontal accuracy (%.1f m) exceeds threshold",
                                 horizontalAccuracy);
        return;
    }
    if (fetchLocationsOfInterestAtLocation(latitude, longitude))
        QJ_MICROLOCATION_DEFAULT("Fetching the locations of interest associated with leeched location");
}

// True means that the request was accepted, not that an answer will come. With the default
// interval and a fetch at 100.00, a request at 100.05 is refused and one at 100.20 goes through.
bool QJMicroLocationNotifier::fetchLocationsOfInterestAtLocation(double latitude, double longitude) {
    const double now = PVAbsoluteTimeGetCurrent();
    if (fClients->lastFetch && now - *fClients->lastFetch < settings::get(kFetchTimeout)) {
        QJ_MICROLOCATION_DEFAULT("Ignoring fetchLocationsOfInterestAtLocation request since last request was too recent");
        return false;
    }
    // Only accepted requests move this time. If refused ones did too, a rapid stream of locations
    // could hold off fetching for good.
    fClients->lastFetch = now;
    if (!fClients->routineMonitor)
        return true; // nobody to ask: no answer comes
    QJRoutineLocation location;
    location.latitude = latitude;
    location.longitude = longitude;
    location.timestamp = now;
    std::weak_ptr<int> alive = fClients->alive;
    fClients->routineMonitor->fetchLocationsOfInterestWithinDistanceOfLocationWithReply(
        settings::get(kFetchDistance), location,
        QJReply<void(QJRoutineLocationsOfInterest, std::string)>(
            [this, alive](QJRoutineLocationsOfInterest locations, std::string error) {
                // Tested twice: here before the notifier's universe is used on the replying
                // thread, and again on the silo, because the notifier can go away in between.
                if (!alive.lock())
                    return;
                universe()->silo()->async([this, alive, locations = std::move(locations), error = std::move(error)] {
                    if (alive.lock())
                        onRoutineLocationsOfInterest(locations, error);
                });
            }));
    return true;
}

void QJMicroLocationNotifier::onRoutineLocationsOfInterest(const std::vector<QJRoutineLocationOfInterest>& locations,
                                                           const std::string& error) {
    // An error leaves both the current place and the leech client untouched, so a later location
    // or visit can try again.
    if (!error.empty()) {
        QJ_MICROLOCATION_DEFAULT("#Warning Error retrieving the current YK LOI. %{private}s", error.c_str());
        return;
    }
    // Any answer without an error ends the leeching, even an empty one. Nothing after startup
    // creates this client again, so from here on fetches come from visits.
    if (fClients->locationController) {
        fClients->locationController->unregisterForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
        fClients->locationController.reset();
    }
    if (locations.empty()) {
        QJ_MICROLOCATION_DEFAULT("Found no locations of interest");
        // "none" is an answer in its own right: places were looked for and not found. It differs
        // from the unknown state that onLeechedLocation tests for.
        fLogic->setCurrentYKLOIType("none");
        return;
    }
    // Several places of one type count once: two homes and a gym give "gym" and "home". Choosing
    // among different types is left to the logic.
    std::set<std::string> names;
    for (const QJRoutineLocationOfInterest& l : locations) {
        const std::string name = locationOfInterestTypeName(l.type);
        QJ_MICROLOCATION_DEFAULT("Got an LOI of type '%{private}s'.", name.c_str());
        names.insert(name);
    }
    fLogic->setCurrentYKLOITypeFromSet(names);
}

// Delays the first read until the cache reports that it is filled, so that an answer from a cache
// still loading is not taken for the real authorization.
void QJMicroLocationNotifier::readRoutineAuthorizationOncePopulated() {
    if (!fClients->authorizationCache)
        return;
    std::weak_ptr<int> alive = fClients->alive;
    // The reply may come on another thread and after the notifier has gone, so the token is tested
    // before the hop to the silo and once more inside it.
    fClients->authorizationCache->notifyWhenCacheIsPopulatedWithReply([this, alive] {
        if (alive.lock())
            universe()->silo()->async([this, alive] {
                if (alive.lock())
                    requestRoutineAuthorization();
            });
    });
}

// Used for the first read and after each change of the routine bundle's authorization, so both
// take the same path to the logic.
void QJMicroLocationNotifier::requestRoutineAuthorization() {
    if (!fClients->authorizationCache)
        return;
    std::weak_ptr<int> alive = fClients->alive;
    // The client key is built from the bundle path, in the same form that the change notification
    // is compared with.
    fClients->authorizationCache->getAuthorizationOfClientForClientNameForServiceMaskWithReply(
        QJClientKeyForPlatformBundle(kRoutineBundle), kRoutineServiceMask, [this, alive](int32_t result) {
            if (alive.lock())
                onRoutineAuthorization(result);
        });
}

void QJMicroLocationNotifier::onRoutineAuthorization(int32_t result) {
    // Only result 0 enables significant locations; any other value switches them off.
    fLogic->setSignificantLocationsEnabled(result == 0);
}
