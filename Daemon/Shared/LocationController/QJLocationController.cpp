/*
 * Merges the fixes of the Wi-Fi, cell, GNSS, accessory and simulated providers into one location
 * stream for clients. Client registrations set a required granularity, and startLocation and
 * stopLocation turn providers on and off to meet it. A fix enters through onProviderCallback, is
 * kept in its provider's record, and passes the integrity check, shouldNotify's choice between
 * providers, the filter and map matching before it is published. The records, granularities and
 * current provider are shared by all these steps and change under mutex(), on the controller's
 * silo. A run-loop timer and two sources hop from the main thread onto that silo to report missing
 * locations and provider changes.
 */
#include "Daemon/Shared/LocationController/QJLocationController.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Speed/QJDavezadaZerivedSpeedEstimator.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceTypes.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationController/QJHeronController.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/Dispatch/PVDispatchDeferHops.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace QJLocationProvider_Type;

namespace {

// The log handles are function-local statics, made at first use, so they do not depend on the
// order in which static objects are initialised.
PVLogRef coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}
PVLogRef qjxLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "GeneralQJX");
    return log;
}
PVLogRef wifiPositionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "WifiPosition");
    return log;
}
PVLogRef locationDeprecatedLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Location_deprecated");
    return log;
}

// __VA_OPT__ adds the comma before the arguments only when there are some, so a format without
// arguments compiles too.
#define LC_LOG(format, ...) QJ_COMMON_LOG(coreLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define LC_ERROR(format, ...) QJ_COMMON_LOG(coreLog(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define LC_FAULT(format, ...) QJ_COMMON_LOG(coreLog(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJX_LOG(format, ...) QJ_COMMON_LOG(qjxLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
// The lines of every fix are debug lines (docs/Logging.md).
#define LC_LOG_DEBUG(format, ...)                                                                            \
    QJ_COMMON_LOG(coreLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)

constexpr const char* kClientName = "QJLocationController";
constexpr const char* kTechStatusNotification = "com.veltrix.vantaged.techstatus";

// notificationName can answer null for a kind, and the result goes into a %s, so a text is put in
// its place.
const char* kindText(Notification n) {
    const char* name = notificationName(n);
    return name ? name : "Unnamed";
}

std::string frameworkVersionOrLocal() {
    std::string version = QJPlatformInfo::getFrameworkVersion();
    return version.empty() ? "Local" : version;
}

// isAlive and hasExpired are not opposites. A fix stamped 100 with a lifespan of 10 is alive at
// 109, expired at 111 and neither at exactly 110. A negative lifespan means the fix has no end,
// and such a fix is neither alive nor expired at any time.
bool isAlive(const QJDaemonLocation& l, double now) {
    return l.lifespan >= 0 && l.lifespan > now - l.timestamp;
}

// False for a fix without an end, so in shouldNotify such a fix of the current provider does not
// open the way for another provider by age.
bool hasExpired(const QJDaemonLocation& l, double now) {
    return l.lifespan >= 0 && l.lifespan < now - l.timestamp;
}

} // namespace

// ---- the clients of other services ----

struct QJLocationController::ServiceClients {
    // A client stays null when the vendor does not have its service, apart from the companion
    // notifier's, which is made in every case.
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    std::unique_ptr<QJWifiService_Type::Client> wifi;
    std::unique_ptr<QJClientManager_Type::Client> clientManager;
    std::unique_ptr<QJDataProtectionManager_Type::Client> dataProtection;
    std::unique_ptr<QJBluetoothService_Type::Client> bluetooth;
    std::unique_ptr<QJCompanionNotifier_Type::Client> companion;
};

namespace {

// Each service client was created with the controller itself as its context, so the cast restores
// exactly that pointer.
QJLocationController* controllerFrom(void* context) {
    return static_cast<QJLocationController*>(context);
}

// Each handler goes through the notification entry: named to the profiling hook, on the controller's
// silo, inside its activity while the notifier category's debug lines are on.
#define QJ_LC_ENTRY(controller, name) \
    const QJNotificationEntry entry(name, *(controller)->universe()->silo(), controller)

// The whole payload is passed on here because the status kinds read different fields of it. The
// other service handlers pick out the one or two values they need.
void onStatusCallback(int, const QJDaemonStatus_Type::Notification& n,
                      const QJDaemonStatus_Type::NotificationData& d, void* context) {
    QJLocationController* c = controllerFrom(context);
    QJ_LC_ENTRY(c, "QJLocationController::onStatusNotification");
    c->onStatusNotification(n, d);
}

void onWifiCallback(int, const QJWifiService_Type::Notification& n,
                    const QJWifiService_Type::NotificationData& d, void* context) {
    // The link state is reduced to a yes or no here, so the controller's method does not need to
    // know the service's state values.
    const bool associated = QJWifiService_Type::isAssociated(d.associatedState);
    QJLocationController* c = controllerFrom(context);
    QJ_LC_ENTRY(c, "QJLocationController::onWifiServiceNotification");
    c->onWifiServiceNotification(n, d.power, associated);
}

void onClientManagerCallback(int, const QJClientManager_Type::Notification& n,
                             const QJClientManager_Type::NotificationData& d, void* context) {
    QJLocationController* c = controllerFrom(context);
    QJ_LC_ENTRY(c, "QJLocationController::onClientNotification");
    c->onClientNotification(n, d.second); // kind 4: 0 off, 1 on, 2 unavailable
}

void onDataProtectionCallback(int, const QJDataProtectionManager_Type::Notification& n,
                              const QJDataProtectionManager_Type::NotificationData& d, void* context) {
    QJLocationController* c = controllerFrom(context);
    QJ_LC_ENTRY(c, "QJLocationController::onDataProtectionNotification");
    c->onDataProtectionNotification(n, d.availability);
}

void onBluetoothCallback(int, const QJBluetoothService_Type::Notification& n,
                         const QJBluetoothService_Type::NotificationData& d, void* context) {
    QJLocationController* c = controllerFrom(context);
    QJ_LC_ENTRY(c, "QJLocationController::onBluetoothNotification");
    c->onBluetoothNotification(n, d.powered);
}

void onCompanionCallback(int, const QJCompanionNotifier_Type::Notification& n,
                         const QJCompanionNotifier_Type::NotificationData& d, void* context) {
    QJLocationController* c = controllerFrom(context);
    QJ_LC_ENTRY(c, "QJLocationController::onCompanionNotification");
    c->onCompanionNotification(n, d.connected != 0);
}

} // namespace

// ---- construction ----

QJLocationController::QJLocationController(std::shared_ptr<QJIntersiloUniverse> universe,
                                           std::unique_ptr<QJLocationControllerFilter> filter)
    : QJLocationProvider("controller", std::move(universe)),
      fFilter(filter ? std::move(filter) : QJLocationControllerMakeFilter(this->universe())) {
    // Held for the whole construction, so a notification that arrives as soon as a client
    // registers waits until the controller is complete. start() locks again on the same thread, so
    // the mutex has to be recursive.
    MutexLock lock(mutex());
    LC_LOG("buildPVAbsoluteTime,%{public}.0f", QJCommonGetBuildTime());
    // Read first: start() below uses the conformance-test setting to decide which providers exist
    // at all.
    readSettings();
    QJHeronController::CreateHeronController(fHeron, this->universe());
    // May come back null where the estimator does not run. Each use tests the pointer, and a fix
    // then goes out with an absent derived speed.
    fDerivedSpeed = QJDavezadaZerivedSpeedEstimator::create(this->universe());
    LC_LOG("location derived speed estimator enabled,%{public}d", fDerivedSpeed ? 1 : 0);
    createServiceClients();
    // Has to come before start(), which signals the sources made here.
    createRunLoopObjects();
    // Indexed by NegativeEvent, so the names must stay in the order of that enum. Each names a
    // condition that is bad for positioning, so true means the bad state holds.
    static constexpr const char* kEventNames[kNegativeEventCount] = {
        "WifiOff",   "ApSleep",      "Locked", "NoReach",      "Unassociated", "Airplane",
        "ToggleOff", "BatterySaver", "BtOff",  "BtDisconnect", "CWApart"};
    // A last change of 0 means no report yet. handleStateEvent uses that to record the first
    // report even when it equals the initial false.
    for (int i = 0; i < kNegativeEventCount; ++i)
        fEvents[i] = NegativeEventEntry{kEventNames[i], false, 0};
    // The first periodic snapshot thus comes one full interval after construction, not at the
    // first fix.
    fLastStateSnapshot = PVAbsoluteTimeGetCurrent();
    start();
}

QJLocationController::~QJLocationController() {
    // The sources and the timer are null when there was no run loop, hence the tests. Invalidating
    // them stops new callbacks, and one already waiting for the silo is stopped by the expired
    // fAlive.
    for (auto* source : {&fTechStatusSource, &fCheckActiveSource})
        if (*source)
            (*source)->invalidate();
    if (fUnavailableTimer)
        fUnavailableTimer->invalidate();
}

void QJLocationController::readSettings() {
    auto settings = QJDaemonSettings::instance();
    settings->getExact("RescalePipelinedRadiusForComparisonOnly", fSettings.rescalePipelinedRadius);
    settings->getExact("DynamicLocationProviders", fSettings.dynamicLocationProviders);
    // A negative value means no forcing. notifyLocation applies 0 and above to each published fix.
    settings->getExact("ForcedHorizontalAccuracy", fSettings.forcedHorizontalAccuracy);
    settings->getExact("DisableIntegrityMonitoring", fSettings.disableIntegrityMonitoring);
    if (fSettings.disableIntegrityMonitoring)
        LC_LOG("Integrity Monitoring is Disabled");
    bool keepAlive = false;
    // The value read is not used: it is enough that the setting was found for the message to be
    // written.
    if (settings->getExact("GpsWifiKeepAlive", keepAlive))
        LC_FAULT("GpsWifiKeepAlive is no longer supported! If you want to leave all providers actively "
                 "subscribed to, set DynamicLocationProviders to false");
    settings->getExact("UseLocationKFAsDefaultProvider", fSettings.useLocationKFAsDefaultProvider);
    if (fSettings.useLocationKFAsDefaultProvider)
        LC_LOG("UseLocationKFAsDefaultProvider is set");
    settings->getExact("EnableMapMatching", fSettings.enableMapMatching);
    LC_LOG("QJMM,EnableMapMatching,%{public}d", fSettings.enableMapMatching);
    settings->getExact("ForceMapMatching", fSettings.forceMapMatching);
    LC_LOG("QJMM,ForceMapMatching,%{public}d", fSettings.forceMapMatching);
    settings->getExact("GpsConformanceTestMode", fSettings.gpsConformanceTestMode);
    settings->getExact("NotifyAllLocations", fSettings.notifyAllLocations);
    LC_LOG("dynamic location providers,%{public}d,accuracy,%{public}.2f,gps test mode,%{public}d,always "
           "notify,%{public}d",
           fSettings.dynamicLocationProviders, fSettings.forcedHorizontalAccuracy,
           fSettings.gpsConformanceTestMode, fSettings.notifyAllLocations);
    if (fSettings.gpsConformanceTestMode && QJCommonLogShowUIEnabled())
        QJCommonDisplayUserNotice("GPS Conformance Mode", "Warning: Conformance mode is enabled, this disables "
                                                          "client based GPS applications.");
}

void QJLocationController::createServiceClients() {
    fServiceClients = std::make_unique<ServiceClients>();
    // Callbacks can come as soon as a kind is registered, and each carries a raw pointer to this
    // controller, so the clients must not outlive it.
    ServiceClients& c = *fServiceClients;
    auto vendor = universe()->vendor();
    // Only services the vendor has get a client: the others would only log failed look-ups.
    auto has = [&](const char* service) { return vendor->isServiceEnabled(service); };
    if (has("QJDaemonStatus")) {
        c.status = std::make_unique<QJDaemonStatus_Type::Client>("QJDaemonStatus", kClientName,
                                                                 &onStatusCallback, this, universe());
        for (int kind : {2, 3, 6, 8, 16})
            c.status->registerForNotification(kind);
        // Kept for isDeviceSleeping, which asks synchronously. Without this service the proxy
        // stays null and the device counts as awake.
        fDaemonStatusProxy = vendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    }
    if (has("QJWifiService")) {
        c.wifi = QJWifiService_Type::Client::create(kClientName, &onWifiCallback, this, universe());
        c.wifi->registerForNotification(QJWifiService_Type::kNotificationLinkStatus);
        c.wifi->registerForNotification(QJWifiService_Type::kNotificationPower);
    }
    if (has("QJClientManager")) {
        c.clientManager =
            QJClientManager_Type::Client::create(kClientName, &onClientManagerCallback, this, universe());
        c.clientManager->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
        c.clientManager->registerForNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    }
    if (has("QJDataProtectionManager")) {
        c.dataProtection = QJDataProtectionManager_Type::Client::create(&onDataProtectionCallback, this,
                                                                        universe(), kClientName);
        c.dataProtection->registerForNotification(
            QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability);
    }
    if (has("QJBluetoothService")) {
        c.bluetooth =
            QJBluetoothService_Type::Client::create(kClientName, &onBluetoothCallback, this, universe());
        for (auto kind : {QJBluetoothService_Type::kNotificationDeviceDisconnected,
                          QJBluetoothService_Type::kNotificationDeviceConnected,
                          QJBluetoothService_Type::kNotificationPowerState})
            c.bluetooth->registerForNotification(kind);
    }
    // The companion notifier ("QJCompanionNotifier") is supported on every device, so it is always asked.
    c.companion =
        QJCompanionNotifier_Type::Client::create(&onCompanionCallback, this, universe(), kClientName);
    c.companion->registerForNotification(QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
}

// The timer and the sources fire on the main thread and hop synchronously onto the silo; never from the
// silo itself, which would wait on itself.
void QJLocationController::createRunLoopObjects() {
    PVRunLoopRef loop = QJCommonGetRunLoop();
    std::weak_ptr<bool> alive = fAlive;
    // The silo is captured by its own shared pointer, so a late callback can still reach it when
    // the controller, and the way to it through universe(), is gone.
    std::shared_ptr<QJSilo> silo = universe()->silo();
    // A callback that began before the destructor invalidated the sources may wait for the silo while the
    // controller is destroyed there; it must not run into the destroyed object.
    auto hop = [this, alive, silo](const char* name, void (QJLocationController::*method)()) {
        silo->assertOutside();
        silo->sync([this, alive, name, method] {
            // Tested inside the silo's block, not before it: the controller may be destroyed while
            // the callback waits for its turn. Nothing of this may be touched before the test has
            // passed.
            if (!alive.lock())
                return;
            const QJNotificationEntry entry(name, *universe()->silo(), this);
            (this->*method)();
        });
    };
    // Created without a fire date. armUnavailableTimer gives it one, and disarmUnavailableTimer
    // takes it back.
    fUnavailableTimer =
        PVRunLoopTimer::create(kPVRunLoopTimerNever, kPVRunLoopTimerNever, 0, [hop](PVRunLoopTimer&) {
            hop("QJLocationController::onLocationUnavailableTimer",
                &QJLocationController::onLocationUnavailableTimer);
        });
    fTechStatusSource = PVRunLoopSource::create(0, [hop] {
        hop("QJLocationController::sendTechStatusNotification",
            &QJLocationController::sendTechStatusNotification);
    });
    fCheckActiveSource = PVRunLoopSource::create(0, [hop] {
        hop("QJLocationController::checkActiveProviders", &QJLocationController::checkActiveProviders);
    });
    // Without a run loop the three objects could not fire, so they are dropped. The code that
    // arms, signals or invalidates them tests for null, so the controller goes on without a
    // timeout and without status notices.
    if (!loop) {
        LC_FAULT("could not create tech status run loop source");
        LC_FAULT("could not create check active run loop source");
        fTechStatusSource.reset();
        fCheckActiveSource.reset();
        fUnavailableTimer.reset();
        return;
    }
    loop->addTimer(fUnavailableTimer, kPVRunLoopCommonModes);
    loop->addSource(fTechStatusSource, kPVRunLoopCommonModes);
    loop->addSource(fCheckActiveSource, kPVRunLoopCommonModes);
}

// ---- provider discovery ----

void QJLocationController::start() {
    MutexLock lock(mutex());
    // Discovery runs once, at construction; the provider set is fixed from then on. The provider protocol
    // offers start to every client, and a second discovery would replace each record and client: the
    // started providers would lose the controller's registrations while it counts them as running.
    if (fDiscovered)
        return;
    // Set before the work below and under the lock, so a call to start from any client after this
    // point returns at once.
    fDiscovered = true;
    QJX_LOG("@QjxVersion, Init, os, %{public}s, model, %{private}s, build, %{public}s, triage, %{public}d",
            QJPlatformInfo::getOsVersionString().c_str(), QJPlatformInfo::getHwModel().c_str(),
            frameworkVersionOrLocal().c_str(), kTriage);
    signalTechStatusChanged();
    auto vendor = universe()->vendor();
    // A provider that answers a synchronous call is present; its answer is its name.
    auto answeredName = [&](const char* service) -> std::optional<std::string> {
        // Presence takes two things: a proxy and a name that is not empty. A failed look-up and a
        // provider that gives no name are both treated as absent, and no record is made.
        auto proxy = vendor->proxyForService<QJLocationProviderProtocol>(service);
        if (!proxy)
            return std::nullopt;
        std::string name = proxy->syncgetName();
        if (name.empty())
            return std::nullopt;
        return name;
    };
    // Conformance-test mode leaves GNSS as the one provider, so no other source can mix into the
    // measured positions.
    if (!fSettings.gpsConformanceTestMode) {
        if (vendor->isServiceEnabled("QJWifiLocationProvider")) {
            if (auto name = answeredName("QJWifiLocationProvider"))
                addProvider(kLocationProviderWifi, *name);
        }
        if (QJPlatformInfo::supportsCellLocation()) {
            LC_LOG("CELL_LOC:choosing QJUnifiedCellLocationProvider");
            if (auto name = answeredName("QJUnifiedCellLocationProvider"))
                addProvider(kLocationProviderCell, *name);
        }
    }
    fGnssProxy = vendor->proxyForService<QJLocationProviderProtocol>("QJGnssProvider");
    // GNSS is added on the proxy alone, with a fixed name, unlike the others, which have to answer
    // a call first.
    if (fGnssProxy)
        addProvider(kLocationProviderGnss, "gps");
    if (!fSettings.gpsConformanceTestMode) {
        if (auto name = answeredName("QJAccessoryLocationProvider"))
            addProvider(kLocationProviderAccessory, *name);
        if (auto name = answeredName("QJSimulatedLocationProvider"))
            addProvider(kLocationProviderSimulated, *name);
    }
}

// Turns a discovered provider into a record, a context and a started client. Granularity places it
// on the ladder that registrations climb. Desirability ranks it when a better source makes a worse
// one needless: accessory 5, then GNSS 2, then Wi-Fi 1. The value -1, for cell and simulated,
// keeps a provider out of that stopping.
void QJLocationController::addProvider(LocationProvider p, std::string name) {
    struct Constants {
        const char* service;
        int32_t technology;
        Granularity granularity;
        DynamicLocationProvider desirability;
    };
    Constants k{};
    switch (p) {
    case kLocationProviderWifi:
        k = {"QJWifiLocationProvider", kQJLocationTypeWifi, kGranularityFine, 1};
        break;
    case kLocationProviderCell:
        k = {"QJUnifiedCellLocationProvider", kQJLocationTypeCell, kGranularityCoarse, -1};
        break;
    case kLocationProviderGnss:
        k = {"QJGnssProvider", kQJLocationTypeGPS, kGranularityFull, 2};
        break;
    case kLocationProviderAccessory:
        k = {"QJAccessoryLocationProvider", kQJLocationTypeAccessory, kGranularityFull, 5};
        break;
    case kLocationProviderSimulated:
        k = {"QJSimulatedLocationProvider", kQJLocationTypeUnknown, kGranularityCoarse, -1};
        break;
    case kLocationProviderNone:
        // There is no service behind this value, so no record may be made. A current provider of
        // none must find nothing in record().
        return;
    }
    LocationProviderInfo info;
    info.provider = p;
    info.name = std::move(name);
    info.serviceName = k.service;
    info.technology = k.technology;
    info.granularity = k.granularity;
    info.desirability = k.desirability;
    fProviders[p] = info;
    // Allocated on its own, so the raw pointer given to the client stays valid however the map
    // changes later. It ties the callback to both the controller and the provider.
    fProviderContexts[p] = std::make_unique<ProviderContext>(ProviderContext{this, p});
    auto client = std::make_unique<ProviderClient>(kClientName, k.service, universe(), &onProviderCallback,
                                                   fProviderContexts[p].get());
    client->start();
    // Registered at once and not first at startLocation, because the GNSS hardware can be active
    // for others while the controller has not started it. getActiveTechs reports that case.
    if (p == kLocationProviderGnss)
        client->registerForNotification(kNotificationActive);
    fProviderClients[p] = std::move(client);
}

void QJLocationController::onProviderCallback(int, const Notification& n, const NotificationData& data,
                                              void* context) {
    // One callback serves all the provider clients. The context tells which provider speaks, and
    // the switch sends GNSS and accessory data through their own handlers and the rest straight to
    // the common path. Each case opens its own entry so that the profiling hook sees a separate
    // name.
    auto* c = static_cast<ProviderContext*>(context);
    QJLocationController* self = c->controller;
    switch (c->provider) {
    case kLocationProviderGnss: {
        QJ_LC_ENTRY(self, "QJLocationController::onGpsNotification");
        self->onGpsNotification(n, data);
        break;
    }
    case kLocationProviderAccessory: {
        QJ_LC_ENTRY(self, "QJLocationController::onAccessoryNotification");
        self->onAccessoryNotification(n, data);
        break;
    }
    case kLocationProviderWifi: {
        QJ_LC_ENTRY(self, "QJLocationController::onWifiNotification");
        self->onProviderNotification(c->provider, n, data);
        break;
    }
    case kLocationProviderCell: {
        QJ_LC_ENTRY(self, "QJLocationController::onCellNotification");
        self->onProviderNotification(c->provider, n, data);
        break;
    }
    default: {
        QJ_LC_ENTRY(self, "QJLocationController::onSimulatedNotification");
        self->onProviderNotification(c->provider, n, data);
        break;
    }
    }
}

// ---- helpers ----

QJLocationController::LocationProviderInfo* QJLocationController::record(LocationProvider p) {
    // Null for an unknown provider, including kLocationProviderNone, which has no record. Callers
    // use that to mean there is no current or most confident provider. The pointer leads into the
    // map, so a change through it is kept.
    auto it = fProviders.find(p);
    return it == fProviders.end() ? nullptr : &it->second;
}

QJLocationController::ProviderClient* QJLocationController::providerClient(LocationProvider p) {
    // Null for a provider that was not discovered, so each caller has to test the result before it
    // registers anything.
    auto it = fProviderClients.find(p);
    return it == fProviderClients.end() ? nullptr : it->second.get();
}

bool QJLocationController::hasClients(Notification n) {
    // Taken here as well, so the question can be asked with or without the lock held. No
    // registration list and an empty one both mean no clients.
    MutexLock lock(mutex());
    auto* registrations = registrationsFor(n);
    return registrations && !registrations->empty();
}

const char* QJLocationController::providerName(LocationProvider p) {
    switch (p) {
    case kLocationProviderWifi:
        return "wifi";
    case kLocationProviderCell:
        return "cell";
    case kLocationProviderGnss:
        return "gps";
    case kLocationProviderAccessory:
        return "accessory";
    case kLocationProviderSimulated:
        return "simulated";
    default:
        return "(none)";
    }
}

void QJLocationController::assertOwned(int line) const {
    // The const_cast is needed because mutex() is not const. The caller's line is passed in so
    // that the failure names the place that broke the rule, not this helper.
    if (!const_cast<QJLocationController*>(this)->mutex().__assertOwned())
        QJNotifierDetail::failNotOwned(__FILE__, line, __PRETTY_FUNCTION__);
}

QJLocationController::Granularity QJLocationController::granularityForKind(Notification n) {
    // The subtraction relies on kinds and granularities running in opposite directions: kind 0
    // gives granularity 2, and kind 2 gives 0. Both enums have to be changed together. Kinds
    // outside the three do not ask for a granularity.
    if (n == kNotificationLocation || n == kNotificationLocationFine || n == kNotificationLocationCoarse)
        return static_cast<Granularity>(2 - static_cast<int>(n));
    return kGranularityNone;
}

RegInfo QJLocationController::providerRegInfo(OperatingMode mode) {
    // Starts from the defaults and then sets each field the controller cares about. The accuracy
    // is worked out anew from the present clients, so the result should be used at once and not
    // kept.
    RegInfo info = defaultRegInfo();
    info.desiredAccuracy = getDesiredAccuracy();
    info.distanceFilter = -1;
    info.checkInterval = -1;
    info.sleepProof = false;
    info.activeBatch = false;
    info.includeMotion = false;
    info.operatingMode = mode;
    return info;
}

double QJLocationController::getDesiredAccuracy() {
    MutexLock lock(mutex());
    // The finest kind with a client decides. With fine and coarse clients but none for the full
    // location the result is 100, and with no client at all it is -1.
    const bool all = hasClients(kNotificationLocation), fine = hasClients(kNotificationLocationFine),
               coarse = hasClients(kNotificationLocationCoarse);
    const double accuracy = all ? 1.0 : fine ? 100.0 : coarse ? 1000.0 : -1.0;
    LC_LOG(
        "CLIENT:hasClients,%{public}d,hasFineClients,%{public}d,hasCoarseClients,%{public}d,desiredAccuracy,"
        "%{public}.1lf",
        all, fine, coarse, accuracy);
    return accuracy;
}

double QJLocationController::unavailableTimerFireDate() const {
    // Without a timer the answer is never, the same as for a disarmed one, so callers need no
    // separate case.
    return fUnavailableTimer ? fUnavailableTimer->nextFireDate() : kPVRunLoopTimerNever;
}

void QJLocationController::armUnavailableTimer(double fireDate) {
    // Replaces whatever date was set before. A caller that wants to keep a later date has to
    // compare first.
    if (fUnavailableTimer)
        fUnavailableTimer->setNextFireDate(fireDate);
}

void QJLocationController::disarmUnavailableTimer() {
    QJCommonDisarmTimer(fUnavailableTimer);
}

void QJLocationController::setHeronForGranularity(Granularity g) {
    // The engine is optional, so a null pointer just means there is nothing to switch. Any level
    // other than full turns it off.
    if (!fHeron)
        return;
    if (g == kGranularityFull)
        fHeron->EnableHeronBestEffort();
    else
        fHeron->DisableHeron();
}

bool QJLocationController::isDeviceSleeping() {
    // The proxy is tested first, so a missing status service means awake. The question is a
    // synchronous call to another service, which is why callers ask it late in their conditions.
    return fDaemonStatusProxy && fDaemonStatusProxy->syncgetIsSleeping();
}

// ---- registrations ----

bool QJLocationController::registerForNotification(int client, Notification n) {
    return registerForNotification(client, n, defaultRegInfo());
}

bool QJLocationController::registerForNotification(int client, Notification n, const RegInfo& info) {
    MutexLock lock(mutex());
    // Some clients register again at every fix: the line is written when it changes.
    fRegistrationLog.log(coreLog(), kPVLogTypeDefault,
                         "{\"msg%{public}.0s\":\"QJLocationController registration\", \"client\":%{public}d, "
                         "\"notification\":%{public}d}",
                         "", client, static_cast<int>(n));
    // Done before the operating mode is worked out below, because the minimum has to include the
    // new client.
    const bool result = Notifier::registerForNotification(client, n, info);
    if ((n == kNotificationLocation || n == kNotificationLocationBatched)) {
        auto* registrations = registrationsFor(n);
        // A further client can lower the minimum operating mode, so GNSS is told. For the first
        // client this step is left out, since the start of the provider passes the mode.
        if (registrations && registrations->size() > 1)
            updateGnssOperatingMode(n);
    }
    return result;
}

bool QJLocationController::unregisterForNotification(int client, Notification n) {
    MutexLock lock(mutex());
    PVLOG_DEFAULT(coreLog(),
                  "{\"msg%{public}.0s\":\"QJLocationController unregistration\", \"client\":%{public}d, "
                  "\"notification\":%{public}d}",
                  "", client, static_cast<int>(n));
    const bool result = Notifier::unregisterForNotification(client, n);
    // Asked after the removal, so it tells whether others remain. If so, the minimum may have
    // changed with the client that left and GNSS gets the new one. With no client left there is no
    // minimum to pass.
    if ((n == kNotificationLocation || n == kNotificationLocationBatched) && hasClients(n))
        updateGnssOperatingMode(n);
    return result;
}

bool QJLocationController::updateRegistrationInfoForClient(int client, Notification n, const RegInfo& info) {
    MutexLock lock(mutex());
    // The base class stores the new info first, so that the minimum read next already counts it.
    const bool result = QJLocationProvider::updateRegistrationInfoForClient(client, n, info);
    if (n == kNotificationLocation || n == kNotificationLocationBatched)
        updateGnssOperatingMode(n);
    return result;
}

void QJLocationController::updateGnssOperatingMode(Notification n) {
    LocationProviderInfo* gnss = record(kLocationProviderGnss);
    ProviderClient* client = providerClient(kLocationProviderGnss);
    // A GNSS provider that is not running holds no Location registration to change. Nothing is
    // lost by returning, since startLocation reads the minimum itself when it registers.
    if (!gnss || !gnss->active || !client)
        return;
    RegInfo info = defaultRegInfo();
    info.operatingMode = minimumRegistrationValue(n);
    client->updateRegistrationInfo(kNotificationLocation, info);
}

// Tells every running provider about the clients' present accuracy. On a registration the lowest
// operating mode goes with it, on an unregistration the mode is 0. The caller must have started or
// stopped providers beforehand, since the active flag decides who is told.
void QJLocationController::propagateRegistration(bool onRegistration) {
    const OperatingMode mode = onRegistration ? minimumRegistrationValue(kNotificationLocation) : 0;
    const RegInfo info = providerRegInfo(mode);
    for (auto& [p, client] : fProviderClients) {
        const LocationProviderInfo* r = record(p);
        // Only a started provider holds a Location registration to update.
        if (!r || !r->active)
            continue;
        if (onRegistration)
            LC_LOG("CLIENT:registerForNotificationInternal,propagate,desiredAccuracy,%{public}.1lf,name,%{"
                   "public}s,"
                   "active,%{public}d,operating mode,%{public}d",
                   info.desiredAccuracy, r->name.c_str(), 1, mode);
        else
            LC_LOG("CLIENT:unregisterForNotificationInternal,propagate,desiredAccuracy,%{public}.1lf,name,"
                   "%{public}s,active,%{public}d",
                   info.desiredAccuracy, r->name.c_str(), 1);
        client->updateRegistrationInfo(kNotificationLocation, info);
    }
}

void QJLocationController::forward(LocationProvider p, Notification n, bool on) {
    // A provider that does not exist on this device is passed over silently, so callers can
    // forward a kind without knowing the set of providers.
    if (ProviderClient* client = providerClient(p)) {
        if (on)
            client->registerForNotification(n);
        else
            client->unregisterForNotification(n);
    }
}

void QJLocationController::forwardToEveryProvider(Notification n, bool on) {
    // Goes to each discovered provider whether or not it is active, unlike propagateRegistration.
    // The record can be used untested because addProvider fills both maps for the same key.
    for (auto& [p, client] : fProviderClients) {
        if (on)
            LC_LOG("registering notification,%{public}d,location provider,%{public}s", static_cast<int>(n),
                   record(p)->name.c_str());
        else
            LC_LOG("unregistering notification,%{public}d,with,location provider,%{public}s",
                   static_cast<int>(n), record(p)->name.c_str());
        forward(p, n, on);
    }
}

// Translates a kind of interest into work for the providers. The three location kinds move the
// granularity ladder, and the others are forwarded to the providers or switch a part of the
// filter.
bool QJLocationController::registerForNotificationInternal(Notification n) {
    MutexLock lock(mutex());
    QJLocationProvider::registerForNotificationInternal(n);
    const Granularity g = granularityForKind(n);
    LC_LOG("CLIENT:registerForNotificationInternal,notification,%{public}d,%{public}s,granularity,%{public}d",
           static_cast<int>(n), kindText(n), g);
    switch (n) {
    case kNotificationLocation:
    case kNotificationLocationFine:
    case kNotificationLocationCoarse:
        LC_LOG("Before register,required granularity,%{public}d,active granularity,%{public}d",
               fRequiredLocationGranularity, fActiveLocationGranularity);
        // The requirement can only rise here. It falls in unregisterForNotificationInternal, once
        // the clients of the highest level have gone.
        if (fRequiredLocationGranularity < g)
            fRequiredLocationGranularity = g;
        // The active level can already be above the required one, for instance when no coarser
        // provider was available. Then nothing needs starting.
        if (fActiveLocationGranularity < g)
            startLocation(g);
        // After startLocation, so that a provider started a moment ago is active and gets the
        // update as well.
        propagateRegistration(true);
        break;
    case kNotificationLocationSpectator:
    case kNotificationLocationBystander:
    case kNotificationLocationInfo:
    case kNotificationLocationUnfiltered:
        // These kinds listen to what the providers deliver anyway. They do not change the required
        // granularity, so no provider is started on their behalf.
        forwardToEveryProvider(n, true);
        break;
    case kNotificationNavigation:
        forward(kLocationProviderGnss, n, true);
        propagateRegistration(true);
        break;
    case kNotificationLocationBatched:
        // Batches come from GNSS alone, so without that provider the request cannot be met and is
        // logged as a fault.
        if (ProviderClient* gnss = providerClient(kLocationProviderGnss)) {
            RegInfo info = defaultRegInfo();
            info.operatingMode = minimumRegistrationValue(kNotificationLocationBatched);
            gnss->registerWithInfo(n, info);
        } else {
            LC_FAULT("BATCH:unsupported platform");
        }
        break;
    case kNotificationMapMatching:
        LC_LOG("QJMM,RunMapMatching is turned on");
        // The flag is read at each fix and at each GNSS propagation trigger, so matching takes
        // effect from the next one, provided the EnableMapMatching setting is on as well.
        fRunMapMatching = true;
        fFilter->startMapMatching();
        break;
    case kNotificationWifiLocationBatched:
        if (ProviderClient* wifi = providerClient(kLocationProviderWifi))
            wifi->registerForNotification(n);
        else
            QJ_COMMON_LOG(wifiPositionLog(), kPVLogTypeDefault, 2,
                          "@WsbReg, kNotificationWifiLocationBatched unsupported");
        break;
    case kNotificationActivityTypeAirborne:
        // Two parties need to know: GNSS receives the registration, and the filter is told that
        // the airborne activity is wanted.
        forward(kLocationProviderGnss, n, true);
        fFilter->updateAirborneActivity(true);
        break;
    default:
        break;
    }
    return true;
}

bool QJLocationController::unregisterForNotificationInternal(Notification n) {
    MutexLock lock(mutex());
    QJLocationProvider::unregisterForNotificationInternal(n);
    const Granularity g = granularityForKind(n);
    LC_LOG(
        "CLIENT:unregisterForNotificationInternal,notification,%{public}d,%{public}s,granularity,%{public}d",
        static_cast<int>(n), kindText(n), g);
    switch (n) {
    case kNotificationLocation:
    case kNotificationLocationFine:
    case kNotificationLocationCoarse:
        // Only a client of the highest needed level can lower the requirement. When a coarse
        // client leaves while full is required, nothing on the ladder changes.
        if (g == fRequiredLocationGranularity) {
            // Looks for the finest level that still has a client. If the full clients are gone and
            // a fine one remains, the result is fine; if the level itself still has clients, the
            // value stays the same and the block below is skipped.
            const Granularity required = hasClients(kNotificationLocation)         ? kGranularityFull
                                         : hasClients(kNotificationLocationFine)   ? kGranularityFine
                                         : hasClients(kNotificationLocationCoarse) ? kGranularityCoarse
                                                                                   : kGranularityNone;
            LC_LOG("Unregistered for notification,%{public}d,new required location granularity,%{public}d",
                   static_cast<int>(n), required);
            if (required != fRequiredLocationGranularity) {
                fRequiredLocationGranularity = required;
                stopLocation(fRequiredLocationGranularity);
                // Forgetting the active level makes startLocation visit every provider up to the
                // new level again. That brings back those that were stopped as less desirable.
                // From full to fine, GNSS and accessory stop, and then Wi-Fi and cell are
                // registered anew. When nothing is required, startLocation returns at once.
                fActiveLocationGranularity = kGranularityNone;
                startLocation(fRequiredLocationGranularity);
            }
        }
        LC_LOG("After unregister,required granularity,%{public}d,active granularity,%{public}d",
               fRequiredLocationGranularity, fActiveLocationGranularity);
        // Runs even when the level did not change, because the desired accuracy passed to the
        // running providers depends on which clients are left.
        propagateRegistration(false);
        break;
    case kNotificationLocationSpectator:
    case kNotificationLocationBystander:
    case kNotificationLocationInfo:
    case kNotificationLocationUnfiltered:
        forwardToEveryProvider(n, false);
        break;
    case kNotificationNavigation:
        forward(kLocationProviderGnss, n, false);
        propagateRegistration(false);
        break;
    case kNotificationLocationBatched:
        if (ProviderClient* gnss = providerClient(kLocationProviderGnss)) {
            // Other batch clients may remain. They keep the registration alive with a new minimum
            // mode, and GNSS is released when the last one is gone.
            if (hasClients(kNotificationLocationBatched)) {
                RegInfo info = defaultRegInfo();
                info.operatingMode = minimumRegistrationValue(kNotificationLocationBatched);
                gnss->updateRegistrationInfo(n, info);
            } else {
                gnss->unregisterForNotification(n);
            }
        }
        break;
    case kNotificationMapMatching:
        LC_LOG("QJMM,RunMapMatching is turned off");
        fRunMapMatching = false;
        // The state is cleared before matching is stopped, so a later start does not continue from
        // an old road position.
        fFilter->resetMapMatching();
        fFilter->stopMapMatching();
        break;
    case kNotificationWifiLocationBatched:
        forward(kLocationProviderWifi, n, false);
        break;
    case kNotificationActivityTypeAirborne:
        forward(kLocationProviderGnss, n, false);
        fFilter->updateAirborneActivity(false);
        break;
    default:
        break;
    }
    return true;
}

// ---- the ladder ----

void QJLocationController::startLocation(Granularity g) {
    MutexLock lock(mutex());
    checkStateLogging();
    // The levels already running cover the request. This also ends a call for no granularity,
    // which asks for nothing.
    if (fActiveLocationGranularity >= g)
        return;
    const double desiredAccuracy = getDesiredAccuracy();
    LC_LOG("Starting all location providers up to threshold,%{public}d,desiredAccuracy,%{public}.1lf", g,
           desiredAccuracy);
    // The ladder: if no provider exists at the wanted level, the next finer one is tried. When
    // coarse is asked for and GNSS is the only provider, coarse and fine start nothing and GNSS is
    // started at full.
    Granularity level = g;
    while (level <= kGranularityFull) {
        bool started = false;
        for (auto& [p, r] : fProviders) {
            // Starts the providers between the active level and the present one. Those at or below
            // the active level were handled when that level was started, and those above the
            // present one would cost more than the request needs.
            if (r.granularity > level || r.granularity <= fActiveLocationGranularity) {
                LC_LOG("Not starting location provider,%{public}s,fRequiredLocationGranularity,%{public}d,"
                       "fActiveLocationGranularity,%{public}d",
                       r.name.c_str(), fRequiredLocationGranularity, fActiveLocationGranularity);
                continue;
            }
            startLocation(p);
            QJX_LOG("@QjxProvider, start, %{private}s, granularity, %{public}d, active, %{public}d, "
                    "desiredAccuracy, "
                    "%{public}.1f",
                    r.name.c_str(), r.granularity, r.active, desiredAccuracy);
            started = true;
        }
        if (started) {
            signalTechStatusChanged();
            break;
        }
        ++level;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    // Coming from nothing, the full timeout is set. Otherwise the date is only pushed back, so a
    // later one that a valid fix has earned is kept, and a timer disarmed for an unbounded fix
    // stays disarmed.
    if (fActiveLocationGranularity == kGranularityNone)
        armUnavailableTimer(now + kUnavailableTimeout);
    else if (unavailableTimerFireDate() < now + kUnavailableTimeout)
        armUnavailableTimer(now + kUnavailableTimeout);
    // The level reached, not the one asked for, since the climb may have ended higher.
    fActiveLocationGranularity = level;
    if (fActiveLocationGranularity != kGranularityNone)
        setHeronForGranularity(fActiveLocationGranularity);
}

void QJLocationController::stopLocation(Granularity g) {
    MutexLock lock(mutex());
    checkStateLogging();
    // Nothing lies above full, and a level at or above the active one leaves nothing to stop.
    if (g == kGranularityFull || g >= fActiveLocationGranularity)
        return;
    LC_LOG("Stopping all location providers above threshold %{public}d", g);
    const double desiredAccuracy = getDesiredAccuracy();
    bool stopped = false;
    for (auto& [p, r] : fProviders) {
        // The upper bound leaves out providers finer than the active level, because the ladder did
        // not start them.
        if (r.granularity > g && r.granularity <= fActiveLocationGranularity) {
            stopLocation(p);
            QJX_LOG("@QjxProvider, stop, %{private}s, granularity, %{public}d, active, %{public}d, "
                    "desiredAccuracy, "
                    "%{public}.1f",
                    r.name.c_str(), r.granularity, r.active, desiredAccuracy);
            stopped = true;
        }
    }
    if (stopped)
        signalTechStatusChanged();
    // When no location is wanted, nobody should be told that none is available.
    if (g == kGranularityNone)
        disarmUnavailableTimer();
    fActiveLocationGranularity = g;
    setHeronForGranularity(g);
}

void QJLocationController::startLocation(LocationProvider p) {
    MutexLock lock(mutex());
    LocationProviderInfo* r = record(p);
    ProviderClient* client = providerClient(p);
    // A provider that was not discovered has no record or client. The call is logged and dropped,
    // so a caller may pass any value.
    if (p == kLocationProviderNone || !r || !client) {
        LC_LOG("#Warning,startLocation when provider is None");
        return;
    }
    RegInfo info = providerRegInfo(0);
    LC_LOG("CLIENT:startLocation,registerForNotification,start reg info,client,%{public}p,desiredAccuracy,"
           "%{public}.1lf,name,%{public}s",
           static_cast<const void*>(client), info.desiredAccuracy, r->name.c_str());
    // In conformance-test mode the controller only listens. A Location registration would make it
    // one of the provider's own clients and could influence how the provider runs.
    if (fSettings.gpsConformanceTestMode) {
        LC_LOG("registering location provider,%{public}s,as a bystander only", r->name.c_str());
        client->registerForNotification(kNotificationLocationBystander);
    } else {
        // Operating modes concern GNSS alone; other providers get 0. Reading the minimum here
        // means a provider that starts late still gets the mode of all present clients.
        info.operatingMode = p == kLocationProviderGnss ? minimumRegistrationValue(kNotificationLocation) : 0;
        LC_LOG("starting location provider,%{public}s,in mode,%{public}d", r->name.c_str(),
               info.operatingMode);
        client->registerWithInfo(kNotificationLocation, info);
        client->registerWithInfo(kNotificationLocationUnavailable, info);
    }
    // GNSS also sends the triggers for dead reckoning and the signal quality the filter uses, and
    // the accessory sends vehicle speed and heading. stopLocation gives these registrations back,
    // so a kind added here has to be added there.
    if (p == kLocationProviderGnss) {
        client->registerForNotification(kNotificationGnssOutage);
        client->registerForNotification(kNotificationSignalQuality);
    } else if (p == kLocationProviderAccessory) {
        client->registerForNotification(kNotificationVehicleSpeed);
        client->registerForNotification(kNotificationVehicleHeading);
    }
    // With unavailable cleared the provider counts as a possible source again in
    // notifyLocationUnavailable, although it has not delivered a fix yet.
    r->unavailable = false;
    r->active = true;
}

void QJLocationController::stopLocation(LocationProvider p) {
    MutexLock lock(mutex());
    LocationProviderInfo* r = record(p);
    ProviderClient* client = providerClient(p);
    if (p == kLocationProviderNone || !r || !client) {
        LC_LOG("#Warning,stopLocation when provider is None");
        return;
    }
    if (fSettings.gpsConformanceTestMode) {
        LC_LOG("Unregistering %s location provider as bystander", r->name.c_str());
        client->unregisterForNotification(kNotificationLocationBystander);
        return;
    }
    LC_LOG("stopping location provider,%{public}s", r->name.c_str());
    client->unregisterForNotification(kNotificationLocation);
    client->unregisterForNotification(kNotificationLocationUnavailable);
    if (p == kLocationProviderGnss) {
        client->unregisterForNotification(kNotificationGnssOutage);
        client->unregisterForNotification(kNotificationSignalQuality);
    } else if (p == kLocationProviderAccessory) {
        client->unregisterForNotification(kNotificationVehicleSpeed);
        client->unregisterForNotification(kNotificationVehicleHeading);
    }
    // Both flags are needed: active decides whether later notices from this provider count, and
    // unavailable keeps its old fix from being taken for that of a running provider.
    r->unavailable = true;
    r->active = false;
    // A stopped provider's unbounded fix must not look valid forever: it ends now, and so does the
    // retained fix it gave clients.
    if (r->lastLocation.lifespan < 0) {
        const double now = PVAbsoluteTimeGetCurrent();
        // With the present time and a lifespan of 0 the fix is no longer live, and hasExpired is
        // true a moment later. A fix with a real lifespan is left alone and may serve until it
        // runs out.
        r->lastLocation.timestamp = now;
        r->lastLocation.lifespan = 0;
        NotificationData retained;
        // Through the provider base, as every read of a retained fix: it is re-stamped and logged there.
        if (getLastNotificationData(kNotificationLocation, retained) &&
            retained.location.horizontalAccuracy > 0 && retained.location.type == r->lastLocation.type) {
            // The retained fix is changed only when its type equals that of the stopped provider,
            // since the last published fix may come from another one. Each location kind keeps its
            // own copy, so all five are rewritten.
            retained.location.timestamp = now;
            retained.location.lifespan = 0;
            for (Notification kind :
                 {kNotificationLocation, kNotificationLocationCoarse, kNotificationLocationFine,
                  kNotificationLocationSpectator, kNotificationLocationBystander})
                setLastNotificationData(kind, retained);
        }
    }
}

void QJLocationController::stopLessDesirableProviders(DynamicLocationProvider d, bool keepGnss) {
    MutexLock lock(mutex());
    // At every fix, with the same provider: written when it changes.
    QJ_COMMON_LOG_ON_CHANGE(fStoppingLog, coreLog(), kPVLogTypeDefault, 2,
                            "Stopping all location providers that are worse than kDynamicLocationProvider "
                            "%{public}d",
                            d);
    bool stopped = false;
    // The loop may call stopLocation because that changes records but does not add or remove map
    // entries.
    for (auto& [p, r] : fProviders) {
        // Equal rank stays. With d = 2 an active Wi-Fi provider (1) is stopped while the accessory
        // (5) and cell (-1) go on. With d = 0 no provider is low enough to be stopped.
        if (r.desirability == -1 || !r.active || r.desirability >= d)
            continue;
        // The exception for an accessory whose fix is shifted or propagated: such a fix does not
        // replace a direct GNSS position, so GNSS keeps running beside it.
        if (d == 5 && r.technology == kQJLocationTypeGPS && keepGnss) {
            LC_LOG("got better location provider,%{public}d,NOT stopping worse location provider,%{public}d,"
                   "isAccessorySpecialCase,1",
                   d, r.desirability);
            continue;
        }
        LC_LOG("got better location provider,%{public}d,stopping worse location provider,%{public}d", d,
               r.desirability);
        stopLocation(p);
        stopped = true;
    }
    if (stopped)
        signalTechStatusChanged();
}

// The counterpart of stopLessDesirableProviders, called when a provider has lost its location. If
// the accessory (5) drops out, a stopped GNSS (2) and a stopped Wi-Fi (1) both start again.
void QJLocationController::restartLessDesirableProviders(DynamicLocationProvider d) {
    MutexLock lock(mutex());
    LC_LOG("lost location from kDynamicLocationProvider,%{public}d,restarting all worse providers", d);
    bool started = false;
    for (auto& [p, r] : fProviders) {
        // Here -1 is not left out: an inactive cell or simulated provider ranks below any other
        // and is started as well.
        if (r.active || r.desirability >= d)
            continue;
        LC_LOG("restarting worse location provider kDynamicLocationProvider,%{public}d", r.desirability);
        startLocation(p);
        started = true;
    }
    if (started)
        signalTechStatusChanged();
}

// ---- provider notifications ----

void QJLocationController::logFix(const char* tag, const NotificationData& data) {
    // Writes one line per fix to the system log and, if the location category is on, the same
    // values to the text log. Both argument lists must follow their format strings, so a new field
    // has to go into all four places. The unary plus passes a plain value instead of a reference
    // to the field.
    const QJDaemonLocation& l = data.location;
    const double now = PVAbsoluteTimeGetCurrent();
    PVLOG_DEBUG(
        locationDeprecatedLog(),
        "Type,%{public}s,Pos,%{public}d,%{private}+.10f,%{private}+.10f,Accuracy,%{public}.3f,Type,"
        "%{public}d,%{public}s,Speed,%{public}.2f,Course,%{public}.2f,Confidence,%{public}d,Lifespan,"
        "%{public}.3f,LocationTimestamp,%{public}.3f,Age,%{public}.3f,Altitude,%{private}.1f,"
        "AltitudeAccuracy,%{public}.1f,SpeedAccuracy,%{public}.3f,CourseAccuracy,%{public}.1f,timestampGps,"
        "%{public}.3lf,integrity,%{public}d",
        tag, 1, +l.coordinate.latitude, +l.coordinate.longitude, +l.horizontalAccuracy, +l.type,
        QJLocationTypeToString(l.type), +l.speed, +l.course, +l.confidence, +l.lifespan, +l.timestamp,
        now - l.timestamp, +l.altitude, +l.verticalAccuracy, +l.speedAccuracy, +l.courseAccuracy,
        data.locationPrivate.timestampGps, static_cast<int>(l.integrity));
    if (QJCommonLogIsEnabled(kQJCommonLogCategoryLocation, 2))
        QJCommonLogWrite(
            "LOCATION", 1, 1, 2, __PRETTY_FUNCTION__,
            "Type,%s,Pos,%d,%+.10f,%+.10f,Accuracy,%.3f,Type,%d,%s,Speed,%.2f,Course,%.2f,Confidence,%d,"
            "Lifespan,%.3f,LocationTimestamp,%.3f,Age,%.3f,Altitude,%.1f,AltitudeAccuracy,%.1f,"
            "SpeedAccuracy,%.3f,CourseAccuracy,%.1f,timestampGps,%.3lf,integrity,%d\n",
            tag, 1, +l.coordinate.latitude, +l.coordinate.longitude, +l.horizontalAccuracy, +l.type,
            QJLocationTypeToString(l.type), +l.speed, +l.course, +l.confidence, +l.lifespan, +l.timestamp,
            now - l.timestamp, +l.altitude, +l.verticalAccuracy, +l.speedAccuracy, +l.courseAccuracy,
            data.locationPrivate.timestampGps, static_cast<int>(l.integrity));
}

void QJLocationController::notifyUnfilteredLocation(const NotificationData& data) {
    // Runs before the integrity check and the choice between providers, so these clients also see
    // fixes that are rejected later.
    logFix("QJ-unfiltered", data);
    notifyClientsWithData(kNotificationLocationUnfiltered, data, true);
}

// The common path of all the providers. The order for a fix is fixed: refuse it if it is not
// finite, give it to the unfiltered clients, store it in the record, then select and publish it.
void QJLocationController::onProviderNotification(LocationProvider p, Notification n,
                                                  const NotificationData& given) {
    MutexLock lock(mutex());
    switch (n) {
    case kNotificationLocation:
    case kNotificationLocationSpectator:
    case kNotificationLocationBystander: {
        // The fix is read where it came, in its notification's block, which nobody writes while this
        // delivery holds it.
        const NotificationData& data = given;
        // Every component behind the controller measures later fixes against a fix's time and position
        // (provider selection, lifespans, the filter, autopause, regions): one that is not a number
        // would wedge them all, so it is refused here, before it is kept or published.
        const QJDaemonLocation& l = data.location;
        if (!l.hasFiniteTimeAndPosition()) {
            LC_ERROR("#Warning,location that is not a number refused,provider,%{public}d,type,%{public}d",
                     static_cast<int>(p), +l.type);
            break;
        }
        // The unfiltered fix's clients (the GNSS assistance), the odometer's and the vehicle speed's only
        // take note: they run after the fix's way to the apps (the publication below names its hop), on
        // its thread, instead of a thread woken for them beside it.
        const PVDispatchDeferOtherHops defer;
        notifyUnfilteredLocation(data);
        if (LocationProviderInfo* r = record(p)) {
            // Has to be stored before notifyLocation, because shouldNotify weighs the record's
            // last location and not the payload it is given. With a later store each decision
            // would be made on the previous fix.
            r->lastLocation = data.location;
            r->lastLocationPrivate = data.locationPrivate;
        }
        notifyLocation(p, data);
        // Recorded after publication and whatever its outcome: even a fix that was not selected
        // shows that its side still delivers and needs no dead reckoning yet.
        fPropagationHistory.saveData(data);
        break;
    }
    case kNotificationLocationUnavailable:
        notifyLocationUnavailable(p);
        break;
    case kNotificationWifiLocationBatched: {
        // A Wi-Fi batch feeds the derived speed estimator where it runs (phones); the batch then carries
        // its estimate, and an absent speed everywhere else.
        NotificationData data = given;
        // A copy is needed since the given payload is const. The estimate is emptied first, so a
        // value that came with the batch is not passed on as the controller's own.
        data.davezadaZerivedSpeed = DavezadaZerivedSpeed{};
        // The estimate is attached only if at least one location of the batch was accepted.
        // Otherwise the batch goes out with an absent speed.
        if (fDerivedSpeed && feedBatchedLocations(data.batchedLocations))
            data.davezadaZerivedSpeed = fDerivedSpeed->currentEstimate();
        notifyClientsWithData(kNotificationWifiLocationBatched, data, false);
        break;
    }
    default:
        break;
    }
}

void QJLocationController::onGpsNotification(Notification n, const NotificationData& data) {
    // Three kinds are about the receiver and not about a position, and they end here. Everything
    // else, including the loss of location, goes the same way as for the other providers.
    switch (n) {
    case kNotificationGnssOutage:
        onGpsPropagationNotification(data);
        return;
    case kNotificationSignalQuality:
        onGpsSignalQualityNotification(data.signalQuality);
        return;
    case kNotificationActive:
        onGpsActiveNotification(data.technologyStatus);
        return;
    default:
        LC_LOG_DEBUG("onGpsNotification,locationType,%{public}d,lat,%{private}.7lf,long,%{private}.7lf,acc,%{"
                     "public}.01lf,"
                     "notification,%{public}d",
                     +data.location.type, +data.location.coordinate.latitude,
                     +data.location.coordinate.longitude, +data.location.horizontalAccuracy,
                     static_cast<int>(n));
        onProviderNotification(kLocationProviderGnss, n, data);
    }
}

void QJLocationController::onGpsSignalQualityNotification(SignalQuality quality) {
    MutexLock lock(mutex());
    // Handed to the filter, which keeps it for later fixes. Nothing is published from here.
    fFilter->setGpsSignalQuality(quality);
    LC_LOG("Got notification signal quality,%{public}d", static_cast<int>(quality));
}

void QJLocationController::onGpsActiveNotification(const TechnologyStatus& status) {
    // The status can concern another technology. It must not change the GNSS hardware flag that
    // getActiveTechs reads.
    if (status.locationType != kQJLocationTypeGPS)
        return;
    MutexLock lock(mutex());
    // Compared before the flag is overwritten, so a repeated report of the same state does not
    // signal a status change.
    const bool changed = fGnssHardwareActive != status.active;
    fGnssHardwareActive = status.active;
    LC_LOG("Got notification gps active state,%{public}d", status.active);
    if (changed)
        signalTechStatusChanged();
}

void QJLocationController::onAccessoryNotification(Notification n, const NotificationData& data) {
    if (n == kNotificationVehicleHeading) {
        MutexLock lock(mutex());
        // The heading is passed on unchanged and retained, so a client that registers later can
        // get the last one.
        notifyClientsWithData(kNotificationVehicleHeading, data, true);
        return;
    }
    if (n == kNotificationVehicleSpeed) {
        MutexLock lock(mutex());
        bool valid = false;
        double speed = -1;
        // The filter answers through valid and speed. A report it does not accept leaves valid
        // false, and then no speed is published, though the report may still drive dead reckoning
        // below.
        fFilter->updateVehicleSpeedFromAccessory(data.vehicleSpeed.timestamp, data.vehicleSpeed.speed, valid,
                                                 speed);
        if (valid) {
            NotificationData out;
            out.vehicleSpeed.speed = speed;
            out.vehicleSpeed.timestamp = data.vehicleSpeed.timestamp;
            notifyClientsWithData(kNotificationVehicleSpeed, out, true);
        }
        // A negative speed means the report has none. The test comes first so that such a report
        // does not reach shallPropagateAccessory, which would remember its time and count it
        // towards an unbroken run.
        if (data.vehicleSpeed.speed >= 0 &&
            fPropagationHistory.shallPropagateAccessory(data.vehicleSpeed.machContinuousTime)) {
            NotificationData propagated;
            propagated.location.type = kQJLocationTypeAccessory;
            propagated.location.timestamp = data.vehicleSpeed.timestamp;
            propagated.location.speed = data.vehicleSpeed.speed;
            // The continuous time goes along because the propagation history works on it, while
            // the timestamp is the one clients see. No coordinate is set here:
            // publishPropagatedCoordinates has to get one from matching.
            propagated.locationPrivate.machContinuousTime = data.vehicleSpeed.machContinuousTime;
            propagated.locationPrivate.timestampGps = data.vehicleSpeed.timestamp;
            propagated.locationPrivate.machTime = data.vehicleSpeed.machTime;
            publishPropagatedCoordinates(propagated);
        }
        return;
    }
    NotificationData copy = data;
    {
        // The lock covers just the reading of the GNSS record. onProviderNotification below takes
        // it again for the fix itself.
        MutexLock lock(mutex());
        const LocationProviderInfo* gnss = record(kLocationProviderGnss);
        if (gnss && gnss->lastLocation.horizontalAccuracy > 0) {
            const QJDaemonLocation& g = gnss->lastLocation;
            const double age = PVAbsoluteTimeGetCurrent() - g.timestamp;
            // A fix from the future or one 4 s old or older is not used, because projecting it
            // would say little about the present position.
            if (age >= 0 && age < 4) {
                double latitude = g.coordinate.latitude, longitude = g.coordinate.longitude;
                // The position is carried forward by its age, speed and course only when both
                // accuracies are positive. Otherwise the GNSS coordinate is attached as it stands.
                if (g.speedAccuracy > 0 && g.courseAccuracy > 0)
                    QJCommonOffsetLocation(latitude, longitude, +g.coordinate.latitude,
                                           +g.coordinate.longitude, age, +g.speed, +g.course);
                copy.locationPrivate.specialCoordinate = {latitude, longitude};
                // The accuracy is that of the GNSS fix, not widened for the projected stretch.
                copy.locationPrivate.specialHorizontalAccuracy = g.horizontalAccuracy;
                LC_LOG("Accessory,propagated on-device "
                       "GPS,lat,%{private}.7lf,lon,%{private}.7lf,hunc,%{public}.1lf",
                       latitude, longitude, +g.horizontalAccuracy);
            }
        }
    }
    // The copy goes on with the accessory's own position untouched. The GNSS position travels
    // beside it in the private part, so later steps can compare the two.
    onProviderNotification(kLocationProviderAccessory, n, copy);
}

void QJLocationController::onGpsPropagationNotification(const NotificationData& data) {
    MutexLock lock(mutex());
    // Matching must be allowed by the settings and also wanted, by a client or by force. Without
    // it a propagated position could not be placed, so the trigger is dropped.
    if (!fSettings.enableMapMatching || !(fRunMapMatching || fSettings.forceMapMatching))
        return;
    if (!fPropagationHistory.shallPropagateGPS(data.locationPrivate.machContinuousTime))
        return;
    NotificationData copy = data;
    // The trigger's own type is not relied on. The type set here makes getSeedData take the values
    // of the last GNSS fix.
    copy.location.type = kQJLocationTypeGPS;
    publishPropagatedCoordinates(copy);
}

// Taken by value, since the seed, the matching and the flags below all change it and the caller's
// payload must stay as it was.
void QJLocationController::publishPropagatedCoordinates(NotificationData data) {
    MutexLock lock(mutex());
    LC_LOG(
        "%{public}.1lf,DeadReckoning,%{public}s,%{public}.2lf,Propagating solution,lastGPSTime,%{public}.2lf,"
        "lastAccessoryTime,%{public}.2lf",
        PVAbsoluteTimeGetCurrent(), QJLocationTypeToString(data.location.type),
        data.locationPrivate.machContinuousTime, fPropagationHistory.lastGPSTime(),
        fPropagationHistory.lastAccessoryTime());
    // The seed comes before matching, so the matcher sees the confidence, integrity, reference
    // frame and lifespan of the last real fix of that side.
    fPropagationHistory.getSeedData(data.location.type, data);
    // Without a match there is no position worth publishing, and the trigger ends here.
    if (!fFilter->matchPropagatedCoordinates(data))
        return;
    data.locationPrivate.propagationCode = 1;
    // saveData tells a propagated position from a real fix by this flag.
    data.locationPrivate.isMatcherPropagatedCoordinates = true;
    // Not retained: a client that registers later should not be handed an estimated position as if
    // it were the last fix.
    notifyClientsWithData(kNotificationLocationPropagated, data, false);
}

void QJLocationController::gpsOdometerHelper(const NotificationData& data) {
    const QJDaemonLocation& l = data.location;
    // Distance travelled is taken from GNSS alone, fine or coarse. Other types carry no odometer
    // worth passing on.
    if (l.type != kQJLocationTypeGPS && l.type != kQJLocationTypeGPSCoarse)
        return;
    const QJDaemonLocationPrivate& p = data.locationPrivate;
    LC_LOG_DEBUG(
        "GPSODOM,timestamp,%{public}.3lf,timestampGps,%{public}.3lf,odometer,%{public}.3lf,deltaDist,%{"
        "public}.3lf,"
        "deltaDistUnc,%{public}.3lf,lat,%{private}.7lf,lon,%{private}.7lf,hunc,%{public}.1lf,alt,%{private}."
        "3lf,"
        "vunc,%{public}.1lf,speed,%{public}.3lf,sunc,%{public}.3lf,course,%{public}.3lf,cunc,%{public}.3lf",
        +l.timestamp, p.timestampGps, p.odometer, p.deltaDistance, p.deltaDistanceAccuracy,
        +l.coordinate.latitude, +l.coordinate.longitude, +l.horizontalAccuracy, +l.altitude,
        +l.verticalAccuracy, +l.speed, +l.speedAccuracy, +l.course, +l.courseAccuracy);
    // A batch of at least two locations is enough by itself, whatever the odometer says. A single
    // fix needs all three distance values, and a negative one means it is absent.
    const bool batch = data.batchedLocations && data.batchedLocations->count() >= 2;
    if (batch || (p.odometer >= 0 && p.deltaDistance >= 0 && p.deltaDistanceAccuracy >= 0))
        notifyClientsWithData(kNotificationOdometerBuffered, data, true);
}

bool QJLocationController::feedBatchedLocations(const std::shared_ptr<const QJBatchedLocations>& batch) {
    if (!fDerivedSpeed || !batch || batch->count() == 0)
        return false;
    bool accepted = false;
    for (uint32_t i = 0; i < batch->count(); ++i)
        accepted |= fDerivedSpeed->feedLocation(batch->locationAt(i));
    return accepted;
}

bool QJLocationController::isLocationTypeSupported(int32_t type) {
    // Types 1 to 4 and 6 to 11 pass; 0, 5 and 12, for example, are refused and logged as an error.
    const bool supported = (type >= 1 && type <= 4) || (type >= 6 && type <= 11);
    if (!supported)
        LC_ERROR("unsupported location type,%{public}d", type);
    return supported;
}

// The accuracy used to weigh providers against each other, not the one clients see. Some fixes
// claim a radius that would win each comparison, so theirs is replaced for this purpose.
double QJLocationController::getComparisonRadius(const QJDaemonLocation& l) const {
    const double accuracy = l.horizontalAccuracy;
    const double s = fSettings.rescalePipelinedRadius;
    // The rescaled radius has a floor, so a small setting cannot shrink it to nothing and make
    // this fix beat all others.
    if (accuracy > 0 && l.integrity == 75 && l.type == kQJLocationTypePipelined)
        return std::max(accuracy * s, 0.038);
    if (accuracy > 0 && l.integrity == 75 && l.type == kQJLocationTypeWifi2)
        return std::max(accuracy * s, 0.042);
    // A Wi-Fi fix of 20 m is compared as 65 m, so a GNSS fix of 30 m still counts as the finer
    // one. From 65 m upwards the real value is used, and an absent accuracy stays as it is.
    if (l.type == kQJLocationTypeWifi && accuracy > 0 && accuracy < 65)
        return 65;
    return accuracy;
}

bool QJLocationController::notifyLocation(LocationProvider p, const NotificationData& given) {
    // Takes no lock itself: the caller must hold the mutex, since the record was updated in the
    // same locked section and both have to belong together.
    assertOwned(__LINE__);
    if (!isLocationTypeSupported(given.location.type))
        return false;
    NotificationData data = given;
    // True means the integrity check rejects the fix. It ends here unless all locations are to be
    // notified, in which case it goes on through selection like any other.
    if (!fSettings.disableIntegrityMonitoring && fFilter->updateIM(data)) {
        LC_LOG("location rejected by IM,locationType,%{public}d,lat,%{private}.7lf,lon,%{private}.7lf",
               +data.location.type, +data.location.coordinate.latitude, +data.location.coordinate.longitude);
        if (!fSettings.notifyAllLocations)
            return false;
    }
    // Before the selection, so distance keeps adding up from GNSS fixes that lose to another
    // provider.
    gpsOdometerHelper(data);
    const double now = PVAbsoluteTimeGetCurrent();
    // Called exactly once for a fix that gets this far, and also when all locations are published
    // anyway, because it does more than answer: it moves the current provider, the timer and the
    // set of running providers.
    const bool selected = shouldNotify(now, p, data);
    bool published = false;
    bool haveEstimate = false;
    QJDaemonLocation estimate;
    if (selected) {
        if (fFilter->filterLocation(data)) {
            fFilter->getFilteredLocation(estimate);
            // An accuracy that is not positive means the filter has no position yet, so there is
            // nothing to log.
            if (estimate.horizontalAccuracy > 0) {
                NotificationData logged;
                logged.location = estimate;
                logFix("QJ-filtered", logged);
            }
            published = true;
            haveEstimate = true;
        } else {
            // A fix the filter refuses is still published as the provider gave it. It is held back
            // only when the filter's output is the default source, because then there is no
            // estimate to send in its place.
            published = true;
            if (fSettings.useLocationKFAsDefaultProvider) {
                LC_LOG("location rejected by KF,%{public}d,lat,%{private}.7lf,lon,%{private}.7lf",
                       +data.location.type, +data.location.coordinate.latitude,
                       +data.location.coordinate.longitude);
                published = false;
            }
        }
    }
    // The derived speed exists only where the estimator runs (phones); elsewhere it stays absent.
    data.davezadaZerivedSpeed = DavezadaZerivedSpeed{};
    // Fed with each fix that passed the checks above, selected or not, so the estimator's series
    // has no gaps when providers change.
    if (fDerivedSpeed && fDerivedSpeed->feedLocation(data.location)) {
        data.davezadaZerivedSpeed = fDerivedSpeed->currentEstimate();
        if (!published && !fSettings.notifyAllLocations)
            LC_LOG("#Warning not notifying location with location derived speed");
    }
    if (published || fSettings.notifyAllLocations) {
        // The payload is moved out, so data must not be read after this line.
        NotificationData out = std::move(data);
        if (fSettings.useLocationKFAsDefaultProvider && haveEstimate) {
            // The filter's estimate replaces the whole location, not just the coordinate. If there
            // is none, the provider's fix goes out instead and a fault is logged.
            if (estimate.horizontalAccuracy > 0)
                out.location = estimate;
            else
                LC_FAULT("Notifying using location KF,but no location available");
        }
        QJDaemonLocation& l = out.location;
        // 0 is a valid forced value. It is applied after the estimate, so it also covers a
        // filtered location.
        if (fSettings.forcedHorizontalAccuracy >= 0)
            l.horizontalAccuracy = fSettings.forcedHorizontalAccuracy;
        // The raw fields are filled after the estimate has been put in and before map matching, so
        // they hold the position the matcher started from. Moved below matchLocation they would
        // merely repeat the matched one.
        l.rawCoordinate = l.coordinate;
        l.rawCourse = l.course;
        l.rawReferenceFrame = l.referenceFrame;
        if (fSettings.enableMapMatching && (fRunMapMatching || fSettings.forceMapMatching) &&
            fFilter->matchLocation(l, out.locationPrivate))
            logFix("QJ-mapmatched", out);
        if (l.type == kQJLocationTypeWifi) {
            // A Wi-Fi fix must not tell clients a speed or course, and -1 marks them as absent.
            // The estimator was fed earlier with the values as they came.
            l.speed = -1;
            l.speedAccuracy = -1;
            l.course = -1;
            l.courseAccuracy = -1;
        }
        QJ_COMMON_LOG(
            qjxLog(), kPVLogTypeDebug, 2,
            "@QjxClient, Fix, 1, ll, %{private}.7f, %{private}.7f, acc, %{public}.2f, speed, %{private}.1f, "
            "course, %{private}.1f, type, %{public}d",
            +l.coordinate.latitude, +l.coordinate.longitude, +l.horizontalAccuracy, +l.speed, +l.course,
            +l.type);
        notifyClientsWithData(kNotificationLocation, out, true);
        bool valid = false;
        double speed = -1;
        // Given the location as it was published, with all the changes above. The speed therefore
        // belongs to the same position clients have just received, and it carries that fix's
        // timestamp.
        fFilter->updateVehicleSpeedWithLocation(out.location, valid, speed);
        if (valid) {
            NotificationData vehicle;
            vehicle.vehicleSpeed.speed = speed;
            vehicle.vehicleSpeed.timestamp = out.location.timestamp;
            notifyClientsWithData(kNotificationVehicleSpeed, vehicle, true);
        }
    }
    // Fixes come often while positioning runs, so they serve as the clock for the periodic state
    // snapshot.
    checkStateLogging();
    return published || fSettings.notifyAllLocations;
}

// Decides whether the provider's newest fix becomes the published one, and adjusts the providers
// to it. It first drops late fixes from stopped providers, then updates the most confident
// provider, then compares with the current one. Last, for an active provider, it moves the timer
// and stops what is no longer needed. The record must already hold the new fix.
bool QJLocationController::shouldNotify(double now, LocationProvider p, const NotificationData& data) {
    MutexLock lock(mutex());
    LocationProviderInfo* vr = record(p);
    if (p == kLocationProviderNone || !vr) {
        LC_LOG("#Warning,shouldNotify when provider is None");
        return false;
    }
    // The order matters: the synchronous question about sleep is asked only for a provider that
    // has been stopped. Its late fixes are not worth anything while the device sleeps.
    if (!vr->active && isDeviceSleeping())
        return false;
    (void)data;
    // A reference into the record, so the corrected timestamp below is also seen by later
    // comparisons.
    QJDaemonLocation& v = vr->lastLocation;
    // Null when there is no current or most confident provider yet, or after the data was cleared.
    LocationProviderInfo* ur = record(fCurrentProvider);
    LocationProviderInfo* tr = record(fMostConfidentProvider);
    const double Mv = getComparisonRadius(v);
    const bool isShifted =
        p == kLocationProviderAccessory && v.referenceFrame == kQJLocationReferenceFrameChinaShifted;

    // A stopped provider may still deliver. Its fix is ignored if it is coarse, or if it is no
    // finer than the current provider whose fix is still alive. A late Wi-Fi fix is dropped while
    // a live GNSS fix is current, but a late GNSS fix can still replace Wi-Fi.
    if (ur && fCurrentProvider != p && !vr->active &&
        (vr->granularity <= kGranularityCoarse ||
         (vr->granularity <= ur->granularity && isAlive(ur->lastLocation, now)))) {
        LC_LOG("Got,lat,%{private}.7f,lon,%{private}.7f,for non-active location provider,%{public}s,ignoring",
               +v.coordinate.latitude, +v.coordinate.longitude, vr->name.c_str());
        return false;
    }
    if (v.timestamp > now) {
        LC_LOG("#Warning,Got future,lat,%{private}.7f,lon,%{private}.7f,from "
               "provider,%{public}s,age,%{public}.3fs,"
               "correcting to,%{public}.3fs",
               +v.coordinate.latitude, +v.coordinate.longitude, vr->name.c_str(), now - v.timestamp, 0.0);
        // A timestamp ahead of now would give a negative age, and the fix would then seem alive
        // for longer than its lifespan.
        v.timestamp = now;
    }
    // Logged only: an expired fix goes on through the comparison. The absolute value has no effect
    // after the correction above, where the timestamp is at most now.
    if (v.lifespan >= 0 && v.lifespan < std::fabs(now - v.timestamp))
        LC_ERROR("expiredLocation,provider,%{public}s,lat,%{private}.7lf,lon,%{private}.7lf,age,%{public}."
                 "3fs,lifespan,"
                 "%{public}.1fs",
                 vr->name.c_str(), +v.coordinate.latitude, +v.coordinate.longitude, now - v.timestamp,
                 +v.lifespan);
    if (vr->active) {
        // An active provider becomes the most confident one if there is none, if its confidence is
        // at least equal, or if the present one's fix has run out. A fix without an end does not
        // run out, so it can be displaced just by equal or higher confidence.
        const bool becomes =
            !tr || (fMostConfidentProvider != p && v.confidence >= tr->lastLocation.confidence) ||
            (tr->lastLocation.lifespan >= 0 && tr->lastLocation.timestamp + tr->lastLocation.lifespan < now);
        if (becomes) {
            fMostConfidentProvider = p;
            tr = vr;
            LC_LOG("current most confident provider,%{public}s,conf,%{public}d", vr->name.c_str(),
                   +v.confidence);
        }
    }

    bool result = false;
    if (!ur) {
        // With no current provider there is nothing to compare with, so the first fix is taken
        // whatever its quality.
        result = true;
    } else if (p == kLocationProviderAccessory && isShifted) {
        // A shifted accessory fix is accepted without a distance check. Its coordinates are in
        // another reference frame, so a distance to an unshifted fix would mislead.
        result = true;
    } else if (fCurrentProvider == p || hasExpired(ur->lastLocation, now)) {
        // Reached when the provider is already the current one or the current fix has run out. No
        // comparison with the current fix is needed, but the most confident provider can still
        // object.
        if (fMostConfidentProvider == p || !tr) {
            result = true;
        } else {
            const QJDaemonLocation& t = tr->lastLocation;
            const double Mt = getComparisonRadius(t);
            const double d = fDistanceCalc.calculateDistance(v, t);
            // All four conditions must hold for a conflict: beyond four radii of both fixes,
            // beyond 5 km, and farther than 50 m/s would allow. With radii of 100 m and 50 m and a
            // distance of 6000 m, the fix is discarded when it comes 60 s after the confident one
            // (3000 m) and accepted after 200 s (10000 m).
            if (d > 4 * Mt && d > 5000 && d > 4 * Mv && d > 50 * (v.timestamp - t.timestamp)) {
                LC_LOG("#Warning,new,%{public}s,lat,%{private}.7lf,lon,%{private}.7lf,hunc,%{public}.2f,conf,"
                       "%{public}d,"
                       "conflicts with "
                       "confident,%{public}s,lat,%{private}.7lf,lon,%{private}.7lf,hunc,%{public}.2f,"
                       "conf,%{public}d,age,%{public}.3f,distance,%{public}.2f,discarding",
                       vr->name.c_str(), +v.coordinate.latitude, +v.coordinate.longitude,
                       +v.horizontalAccuracy, +v.confidence, tr->name.c_str(), +t.coordinate.latitude,
                       +t.coordinate.longitude, +t.horizontalAccuracy, +t.confidence, now - t.timestamp, d);
                result = false;
            } else {
                result = true;
            }
        }
    } else {
        // From here another provider challenges a current fix that has not run out, so confidence,
        // radius and distance decide.
        const QJDaemonLocation& u = ur->lastLocation;
        const double Mu = getComparisonRadius(u);
        const double d = fDistanceCalc.calculateDistance(v, u);
        auto logCompared = [&](const char* format) {
            // Each format passed in has to take these eleven values in this order, from the new
            // provider's name to the distance.
            PVLogWithFormat(coreLog(), kPVLogTypeDefault, format, vr->name.c_str(), +v.coordinate.latitude,
                            +v.coordinate.longitude, +v.horizontalAccuracy, +v.confidence, ur->name.c_str(),
                            +u.coordinate.latitude, +u.coordinate.longitude, +u.horizontalAccuracy,
                            +u.confidence, d);
        };
        // Higher confidence wins when the fix is not coarser, and for the accessory even then. A
        // coarser one wins only if it contradicts the current position, by more than 5 km and more
        // than four of its own radii. If the two agree, the finer position is kept.
        if (v.confidence > u.confidence) {
            if (p == kLocationProviderAccessory || Mv <= Mu) {
                result = true;
            } else if (d > 5000 && d > 4 * Mv) {
                logCompared(
                    "#Warning,new,%{public}s,lat,%{private}.7lf,lon,%{private}.7lf,hunc,%{public}.2f,conf,"
                    "%{public}d,conflicts with current,%{public}s lat,%{private}.7lf,lon,%{private}.7lf,hunc,"
                    "%{public}.2f,conf,%{public}d,distance,%{public}.2f,notifying");
                result = true;
            } else {
                logCompared(
                    "new,%s,lat,%{private}.7lf,lon,%{private}.7lf,hunc,%{public}.2f,conf,%{public}d,coarser "
                    "and agrees with current,%{public}s, lat,%{private}.7lf,lon,%{private}.7lf,hunc,"
                    "%{public}.2f,conf,%{public}d,distance,%{public}.2f,discarding");
                result = false;
            }
        } else if (Mv < Mu && (d < 5000 || d < 4 * Mu)) {
            // Without higher confidence a finer radius wins as long as the positions roughly
            // agree. Either limit is enough, so a current fix with a large radius allows more than
            // 5 km.
            result = true;
        } else if (Mv < Mu) {
            logCompared(
                "#Warning,new,%s,lat,%{private}.7lf,lon,%{private}.7lf,hunc,%{public}.2f,conf,%{public}d,"
                "conflicts with current,%{public}s,lat,%{private}.7lf,lon,%{private}.7lf,hunc,%{public}.2f,"
                "conf,%{public}d,distance,%{public}.2f,discarding");
            // Finer but far away, and with no more confidence to back it. For a current radius of
            // 65 m and a distance of 6 km, both limits (5000 m and 260 m) are passed and the new
            // fix is dropped.
            result = false;
        } else {
            logCompared(
                "new,%s,lat,%{private}.7lf,lon,%{private}.7lf,hunc,%{public}.2f,conf,%{public}d,coarser than "
                "current,%{public}s,lat,%{private}.7lf,lon,%{private}.7lf,hunc,%{public}.2f,conf,%{public}d,"
                "distance,%{public}.2f,discarding");
            // An equal radius ends here too, so the current provider is kept and two similar
            // sources do not take turns.
            result = false;
        }
    }

    // A stopped provider's fix may be published, but it must not move the timer, stop other
    // providers or become the current provider.
    if (!vr->active)
        return result;
    vr->unavailable = false;
    // A fix without an end needs no timeout. One with an end moves the timer only if it outlasts
    // the current fix and the timer is armed. With 40 s left on the current fix, a lifespan of 50
    // s sets the date to 50 s plus the timeout from now.
    if (v.lifespan < 0) {
        disarmUnavailableTimer();
    } else if ((!ur || v.lifespan > ur->lastLocation.lifespan - (now - ur->lastLocation.timestamp)) &&
               unavailableTimerFireDate() != kPVRunLoopTimerNever) {
        armUnavailableTimer(now + v.lifespan + kUnavailableTimeout);
    }
    // Once a provider good enough for the clients delivers, anything finer that the ladder had
    // started is no longer needed. This does not depend on whether the fix was selected.
    if (vr->granularity >= fRequiredLocationGranularity)
        stopLocation(vr->granularity);
    if (vr->granularity <= fRequiredLocationGranularity && fSettings.dynamicLocationProviders) {
        if (p == kLocationProviderAccessory) {
            const bool propagated = data.locationPrivate.isMatcherPropagatedCoordinates;
            LC_LOG(
                "got accessory,stopping everything less preferred,isShifted,%{public}d,isPropagatedSolution,"
                "%{public}d",
                isShifted, propagated);
            // An accessory stops the lesser providers even if its fix was not selected. GNSS is
            // kept when the accessory's fix is shifted or propagated.
            stopLessDesirableProviders(5, isShifted || propagated);
        } else if (result) {
            // A coarse GNSS fix counts as rank 0 and not 2, so it does not stop Wi-Fi, which may
            // well be the more precise of the two.
            const DynamicLocationProvider d =
                p == kLocationProviderGnss && v.type == kQJLocationTypeGPSCoarse ? 0 : vr->desirability;
            stopLessDesirableProviders(d, false);
        }
    }
    if (result && fCurrentProvider != p) {
        LC_LOG("changing to provider,%{public}s,from,%{public}s", vr->name.c_str(),
               ur ? ur->name.c_str() : "(none)");
        // Changed at the very end, because the steps above still compare with the previous current
        // provider.
        fCurrentProvider = p;
    }
    return result;
}

// ---- publication, unavailability, technology status ----

void QJLocationController::notifyClientsWithData(Notification n, const NotificationData& data, bool retain,
                                                 int client, bool simulated) {
    (void)simulated;
    // The extra lines are for the main location kind alone. The other kinds go straight to the
    // base class.
    if (n == kNotificationLocation) {
        const QJDaemonLocation& l = data.location;
        const double now = PVAbsoluteTimeGetCurrent();
        PVLOG_DEBUG(
            locationDeprecatedLog(),
            "Type,%{public}s,Pos,%{public}d,%{private}+.10f,%{private}+.10f,Accuracy,%{public}.3f,Type,"
            "%{public}d,%{public}s,Speed,%{public}.2f,Course,%{public}.2f,Confidence,%{public}d,Lifespan,"
            "%{public}.3f,Altitude,%{private}.1f,AltitudeAccuracy,%{public}.1f,LocationTimestamp,"
            "%{public}.3f,Age,%{public}.3f,timestampGps,%{public}.3lf,floor,%{public}d,SpeedAccuracy,"
            "%{public}.3lf,CourseAccuracy,%{public}.1lf,integrity,%{public}d,rawLat,%{private}.7lf,rawLon,"
            "%{private}.7lf,rawCourse,%{public}.2f,refFrame,%{public}d,rawRefFrame,%{public}d,propagated,"
            "%{public}d,gnssContent,%{public}d",
            "QJ", 1, +l.coordinate.latitude, +l.coordinate.longitude, +l.horizontalAccuracy, +l.type,
            QJLocationTypeToString(l.type), +l.speed, +l.course, +l.confidence, +l.lifespan, +l.altitude,
            +l.verticalAccuracy, +l.timestamp, now - l.timestamp, data.locationPrivate.timestampGps, +l.floor,
            +l.speedAccuracy, +l.courseAccuracy, static_cast<int>(l.integrity), +l.rawCoordinate.latitude,
            +l.rawCoordinate.longitude, +l.rawCourse, +l.referenceFrame, +l.rawReferenceFrame,
            data.locationPrivate.propagationCode, 0);
        if (QJCommonLogIsEnabled(kQJCommonLogCategoryLocation, 2))
            QJCommonLogWrite("LOCATION", 1, 1, 2, __PRETTY_FUNCTION__,
                             "Type,%s,Pos,%d,%+.10f,%+.10f,Accuracy,%.3f,Type,%d,%s,Speed,%.2f,Course,%.2f,"
                             "Confidence,%d,Lifespan,"
                             "%.3f,Altitude,%.1f,AltitudeAccuracy,%.1f,LocationTimestamp,%.3f,Age,%.3f,"
                             "timestampGps,%.3lf,floor,%d,"
                             "SpeedAccuracy,%.3lf,CourseAccuracy,%.1lf,integrity,%d,rawLat,%.7lf,rawLon,%."
                             "7lf,rawCourse,%.2f,"
                             "refFrame,%d,rawRefFrame,%d,propagated,%d,gnssContent,%d\n",
                             "QJ", 1, +l.coordinate.latitude, +l.coordinate.longitude, +l.horizontalAccuracy,
                             +l.type, QJLocationTypeToString(l.type), +l.speed, +l.course, +l.confidence,
                             +l.lifespan, +l.altitude, +l.verticalAccuracy, +l.timestamp, now - l.timestamp,
                             data.locationPrivate.timestampGps, +l.floor, +l.speedAccuracy, +l.courseAccuracy,
                             static_cast<int>(l.integrity), +l.rawCoordinate.latitude,
                             +l.rawCoordinate.longitude, +l.rawCourse, +l.referenceFrame,
                             +l.rawReferenceFrame, data.locationPrivate.propagationCode, 0);
        PVLOG_DEBUG(coreLog(),
                    "Notifying clients with location, %{private}+.7f, %{private}+.7f, %{public}.1f",
                    +l.coordinate.latitude, +l.coordinate.longitude, +l.horizontalAccuracy);
        // A warning, not a refusal: the expired fix is still delivered, and clients have its
        // timestamp and lifespan to judge it by.
        if (l.lifespan >= 0 && l.timestamp + l.lifespan < now)
            LC_LOG("#Warning,Notifying clients of an already-expired location,age,%{public}.3f",
                   now - l.timestamp);
    }
    // Delivery and retention are done by the provider base. Each publication in the controller
    // passes through this override, so the lines above are the one place where a location leaving
    // it is logged.
    QJLocationProvider::notifyClientsWithData(n, data, retain, client, false);
}

bool QJLocationController::hasLiveFix(const LocationProviderInfo& r, double now) {
    const QJDaemonLocation& l = r.lastLocation;
    // A fix without an end is not counted, because for a stopped provider it says nothing about
    // the present. stopLocation gives such a fix an end for the same reason.
    return l.horizontalAccuracy > 0 && l.lifespan >= 0 && now < l.timestamp + l.lifespan;
}

void QJLocationController::logStillAvailable(const LocationProviderInfo& r, double now) {
    const QJDaemonLocation& l = r.lastLocation;
    LC_LOG("provider,%{public}s,still available,lat,%{private}.7lf,lon,%{private}.7lf,lifespan,%{public}.1lf,"
           "age,%{public}.3fs",
           r.name.c_str(), +l.coordinate.latitude, +l.coordinate.longitude, +l.lifespan, now - l.timestamp);
}

// Handles one provider's loss of location and returns true only when clients were told. Before
// that it tries less desirable providers, then fixes of others that still hold, then a finer
// level.
bool QJLocationController::notifyLocationUnavailable(LocationProvider p) {
    assertOwned(__LINE__);
    LocationProviderInfo* r = record(p);
    if (!r) {
        LC_FAULT("could not find provider from list");
        return false;
    }
    // A provider the controller has stopped may report a loss afterwards. That says nothing about
    // the sources in use, so it must not restart others or reach clients.
    if (!r->active) {
        LC_LOG("Got location unavailable notification for non-active provider,%{public}s,ignoring",
               r->name.c_str());
        return false;
    }
    r->unavailable = true;
    LC_LOG("Got location unavailable notification for location provider,%{public}s", r->name.c_str());
    // Done before the search below, so a provider that was just restarted already counts as
    // started if it still has a usable position.
    if (fSettings.dynamicLocationProviders)
        restartLessDesirableProviders(r->desirability);
    const double now = PVAbsoluteTimeGetCurrent();
    // An unbounded fix gets an end now that its source is gone: its age plus the timeout. A fix
    // stamped 100 and lost at 130 thus runs out one timeout after 130.
    if (r->lastLocation.lifespan < 0)
        r->lastLocation.lifespan = (now - r->lastLocation.timestamp) + kUnavailableTimeout;
    bool any = false, unbounded = false;
    double largest = 0;
    for (auto& [q, other] : fProviders) {
        // A provider stopped a moment ago (or one finer than the level now running) whose fix is still
        // within its lifespan still gives clients a location: telling them none is available would be
        // false while its fixes come.
        const bool started = !other.unavailable && other.granularity <= fActiveLocationGranularity;
        // Leaves out the reporting provider and those without a position. Of the rest, a started
        // provider counts with whatever fix it has, and a stopped one only while its fix is live.
        if (q == p || !(other.lastLocation.horizontalAccuracy > 0) || !(started || hasLiveFix(other, now)))
            continue;
        logStillAvailable(other, now);
        any = true;
        if (other.lastLocation.lifespan < 0)
            unbounded = true;
        else
            largest = std::max(largest, +other.lastLocation.lifespan);
    }
    if (any) {
        // If a remaining fix has no end, the timer is left as it is. Otherwise the longest
        // lifespan is counted from now and not from the fix's own time, so the check comes after
        // that fix has run out, not before.
        if (!unbounded)
            armUnavailableTimer(now + largest + kUnavailableTimeout);
        return false;
    }
    // While just the coarse level runs there is still something to try, so the finer providers are
    // started and clients are not told yet.
    if (fActiveLocationGranularity <= kGranularityCoarse) {
        startLocation(kGranularityFine);
        return false;
    }
    LC_LOG("No location is available from any provider,notifying clients");
    // Clients are told right below, so the catch-all must not tell them a second time.
    disarmUnavailableTimer();
    // Retained, so a client that registers afterwards also learns that there is no location at
    // present.
    notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, true);
    return true;
}

void QJLocationController::onLocationUnavailableTimer() {
    MutexLock lock(mutex());
    LC_LOG("catch-all location unavailable timer fired");
    // The timer is disarmed on every path and armed again only if a live fix is found.
    disarmUnavailableTimer();
    if (fRequiredLocationGranularity == kGranularityNone) {
        LC_LOG("Location unavailable timer fired,required granularity is none,ignoring");
        return;
    }
    // Providers are expected to be silent during sleep, so clients are not told. The timer stays
    // disarmed, and the wake notice sets it again if a granularity is active.
    if (isDeviceSleeping()) {
        LC_LOG("#Warning,Location unavailable fired while sleeping");
        return;
    }
    // A fix still within its lifespan (a provider's that is stopping still delivers them) is a location:
    // the clients are told of none only once the last such fix has run out.
    const double now = PVAbsoluteTimeGetCurrent();
    // Starts below zero to mean no live fix was found; a live fix has a lifespan of 0 or more.
    double largest = -1;
    for (auto& [q, r] : fProviders)
        if (hasLiveFix(r, now)) {
            logStillAvailable(r, now);
            largest = std::max(largest, +r.lastLocation.lifespan);
        }
    if (largest >= 0) {
        armUnavailableTimer(now + largest + kUnavailableTimeout);
        return;
    }
    notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, true);
    // Clients are still waiting, so the fine level is tried. If it or a finer one runs already,
    // startLocation returns without doing anything.
    if (hasClients(kNotificationLocationCoarse) || hasClients(kNotificationLocationFine) ||
        hasClients(kNotificationLocation))
        startLocation(kGranularityFine);
}

void QJLocationController::signalTechStatusChanged() {
    LC_LOG("Signal technology status changed");
    // The work is left to the run loop, because this is called in the middle of changes to the
    // providers with the mutex held. The callbacks run later and read the state that has settled
    // by then.
    for (auto* source : {&fTechStatusSource, &fCheckActiveSource})
        if (*source)
            (*source)->signal();
    // The loop is woken so that the signalled sources are served without waiting for some other
    // event.
    if (PVRunLoopRef loop = QJCommonGetRunLoop())
        loop->wakeUp();
}

void QJLocationController::sendTechStatusNotification() {
    LC_LOG("Posting tech status change notification");
    // The notice carries no content: a listener has to ask for the state, for instance through
    // getActiveTechs.
    PVNotify::post(kTechStatusNotification);
}

void QJLocationController::checkActiveProviders() {
    MutexLock lock(mutex());
    bool active = false;
    for (const auto& [p, r] : fProviders)
        active = active || r.active;
    // Signals also come for changes that leave the overall answer the same, such as a switch from
    // Wi-Fi to GNSS. Clients hear only when it goes from none to some or back.
    if (active == fProvidersActive)
        return;
    fProvidersActive = active;
    LC_LOG("Notifying clients of providers active update to %{public}d", active);
    NotificationData data;
    data.active = active;
    notifyClientsWithData(kNotificationActive, data, false);
}

bool QJLocationController::getActiveTechs(std::set<int>& out) {
    MutexLock lock(mutex());
    // The caller's set is emptied first, so old entries do not survive. As a set it lists a
    // technology once, however many providers use it.
    out.clear();
    for (const auto& [p, r] : fProviders)
        if (r.active)
            out.insert(r.technology);
    // The hardware can be on although the controller's own GNSS provider is stopped. It uses the
    // same power either way, so it is reported.
    if (!out.count(kQJLocationTypeGPS) && fGnssHardwareActive) {
        out.insert(kQJLocationTypeGPS);
        LC_LOG("GPSController indicates hardware active while client is not active");
    }
    LC_LOG("Active technologies enquired, %{public}lu", static_cast<unsigned long>(out.size()));
    return true;
}

// ---- state events ----

void QJLocationController::handleStateEvent(NegativeEvent e, bool on) {
    NegativeEventEntry& entry = fEvents[e];
    // Repeats are ignored once the event has been reported. While lastChange is still 0 the first
    // report gets through even if it is false, so its time is known from then on.
    if (on == entry.state && entry.lastChange >= 1)
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    // The delta is the time spent in the previous state, or -1 at the first report, when there is
    // no earlier change to measure from. It has to be logged before lastChange is overwritten.
    QJX_LOG("@QjxEvent, %{public}s, %{public}d, delta, %{public}.1f", entry.name, on,
            entry.lastChange >= 1 ? now - entry.lastChange : -1.0);
    entry.state = on;
    entry.lastChange = now;
}

void QJLocationController::checkStateLogging() {
    const double now = PVAbsoluteTimeGetCurrent();
    // Called at each fix and at each start or stop, so this test keeps the log to one snapshot per
    // interval.
    if (now - fLastStateSnapshot < kSnapshotInterval)
        return;
    fLastStateSnapshot = now;
    QJX_LOG("@QjxVersion, Timer, os, %{public}s, model, %{private}s, build, %{public}s, triage, %{public}d",
            QJPlatformInfo::getOsVersionString().c_str(), QJPlatformInfo::getHwModel().c_str(),
            frameworkVersionOrLocal().c_str(), kTriage);
    for (const NegativeEventEntry& entry : fEvents) {
        // An event that changed within the interval already has its own line from
        // handleStateEvent. One that was not reported at all has a last change of 0, so it is
        // listed, with a delta of -1.
        if (now - entry.lastChange <= kSnapshotInterval)
            continue;
        QJX_LOG("@QjxSnapshot, %{public}s, %{public}d, last, %{public}.1f, delta, %{public}.1f", entry.name,
                entry.state, entry.lastChange, entry.lastChange >= 1 ? now - entry.lastChange : -1.0);
    }
}

void QJLocationController::onStatusNotification(int32_t kind,
                                                const QJDaemonStatus_Type::NotificationData& data) {
    MutexLock lock(mutex());
    switch (kind) {
    case QJDaemonStatus_Type::kNotificationSleep:
        handleStateEvent(kEventApSleep, true);
        // The engine is switched off directly and the active granularity is left as it is, so the
        // wake case can restore the right state from it.
        if (fHeron)
            fHeron->DisableHeron();
        if (fActiveLocationGranularity != kGranularityNone) {
            LC_LOG("Device going to sleep,stop location unavailable timer");
            // Fixes stop coming during sleep, and a timer left running would report a missing
            // location for no other reason.
            disarmUnavailableTimer();
        }
        break;
    case QJDaemonStatus_Type::kNotificationWake: {
        handleStateEvent(kEventApSleep, false);
        // Nothing was running before sleep, so there is no engine or timer to bring back, and only
        // the snapshot is considered.
        if (fActiveLocationGranularity == kGranularityNone) {
            checkStateLogging();
            break;
        }
        setHeronForGranularity(fActiveLocationGranularity);
        // Counted from the wake, which gives the providers a full timeout to deliver their first
        // fix.
        const double fireDate = PVAbsoluteTimeGetCurrent() + kUnavailableTimeout;
        armUnavailableTimer(fireDate);
        LC_LOG("Device wake setting location unavailable timer to fire at %{public}.3f", fireDate);
        checkStateLogging();
        break;
    }
    case QJDaemonStatus_Type::kNotificationReachabilityChanged:
        // The target state 0 means not reachable. The event is named for the bad state, so it
        // turns on then.
        handleStateEvent(kEventNoReach, data.reachability.to == 0);
        break;
    case QJDaemonStatus_Type::kNotificationAirplaneMode:
        handleStateEvent(kEventAirplane, data.flag);
        break;
    case QJDaemonStatus_Type::kNotificationBatterySaver:
        handleStateEvent(kEventBatterySaver, data.flag);
        break;
    default:
        LC_LOG("#Warning,Unhandled status notification,%{public}u", static_cast<unsigned>(kind));
    }
}

void QJLocationController::onWifiServiceNotification(int32_t kind, bool power, bool associated) {
    MutexLock lock(mutex());
    // Both reports are inverted, since the events stand for Wi-Fi being off and not being
    // associated.
    if (kind == QJWifiService_Type::kNotificationPower)
        handleStateEvent(kEventWifiOff, !power);
    else if (kind == QJWifiService_Type::kNotificationLinkStatus)
        handleStateEvent(kEventUnassociated, !associated);
    else
        LC_LOG("#Warning,Unhandled status notification,%{public}u", static_cast<unsigned>(kind));
}

void QJLocationController::onClientNotification(int32_t kind, int32_t locationServicesState) {
    MutexLock lock(mutex());
    if (kind == QJClientManager_Type::kNotificationLocationServicesEnabledStatus) {
        LC_LOG("#Warning,Location Services state changed,clearing local cache");
        // Only the value 1 counts as on, so an unavailable state is recorded as off.
        handleStateEvent(kEventToggleOff, locationServicesState != 1);
        // The data is cleared for any change of the setting, on as well as off, so no position
        // from before the change is given out after it.
        clearAllDavezadaZata();
    } else if (kind == QJClientManager_Type::kNotificationClientsReset) {
        LC_LOG("#Warning,Location Services reset,clearing local cache");
        QJX_LOG("@QjxNotify, LpReset, 0");
        clearAllDavezadaZata();
    }
}

void QJLocationController::onDataProtectionNotification(int32_t kind, int32_t availability) {
    MutexLock lock(mutex());
    // Anything but available counts as locked.
    if (kind == QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability)
        handleStateEvent(kEventLocked, availability != 1);
    else
        LC_LOG("#Warning,Unhandled status notification,%{public}u", static_cast<unsigned>(kind));
}

void QJLocationController::onBluetoothNotification(int32_t kind, bool power) {
    MutexLock lock(mutex());
    if (kind == QJBluetoothService_Type::kNotificationPowerState)
        handleStateEvent(kEventBtOff, !power);
    else if (kind == QJBluetoothService_Type::kNotificationDeviceDisconnected)
        handleStateEvent(kEventBtDisconnect, true);
    else if (kind == QJBluetoothService_Type::kNotificationDeviceConnected)
        handleStateEvent(kEventBtDisconnect, false);
}

void QJLocationController::onCompanionNotification(int32_t kind, bool connected) {
    MutexLock lock(mutex());
    if (kind == QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate)
        handleStateEvent(kEventCWApart, !connected);
}

void QJLocationController::clearAllDavezadaZata() {
    // The caller has to hold the mutex: the cached fixes, the filter and the records must be
    // emptied in one step, or a fix coming in between would be judged against half of the old
    // state.
    assertOwned(__LINE__);
    LC_LOG("#Warning,Clearing all location data from the controller");
    clearCachedLocations();
    // The filter and the matcher keep a state of their own built from past fixes, so emptying the
    // records alone would not remove the old position.
    fFilter->resetFilter();
    fFilter->resetMapMatching();
    for (auto& [p, r] : fProviders)
        r.lastLocation = QJDaemonLocation{};
    // With the fixes gone there is nothing to compare a new fix with: a current provider kept over the
    // cleared record would make selection weigh every other provider's fix against an empty one and drop
    // it as coarser, for as long as the current provider sends nothing.
    fCurrentProvider = kLocationProviderNone;
    fMostConfidentProvider = kLocationProviderNone;
}

void QJLocationController::setSimulationEnabled(bool enabled) {
    MutexLock lock(mutex());
    LC_LOG("Setting simulation to %{public}d for all location providers", enabled);
    for (auto& [p, r] : fProviders) {
        // Old fixes of one mode must not be compared with those of the other, in either direction,
        // so the records are emptied both when simulation starts and when it ends.
        r.lastLocation = QJDaemonLocation{};
        if (ProviderClient* client = providerClient(p))
            client->setSimulationEnabled(enabled);
    }
    // Fine, coarse, spectator, bystander and leech clients are kinds of their own here, each with its
    // retained copy of the last fix: all of them go, or a client arriving during the simulation would be
    // handed the last real fix.
    clearCachedLocations();
    // The retained notice of a missing location goes as well, since it describes the sources used
    // before the switch.
    clearLastNotificationData(kNotificationLocationUnavailable);
    fCurrentProvider = kLocationProviderNone;
    fMostConfidentProvider = kLocationProviderNone;
}

void QJLocationController::setGpsAssistantHasClients(bool hasClients, int32_t notification) {
    MutexLock lock(mutex());
    // Passed to the filter under the lock, because fixes use the filter at the same time.
    fFilter->setGpsAssistantHasClients(notification, hasClients);
}

void QJLocationController::getMapMatchingMetrics(QJDaemonStats_Type::LocationMapMatching& record) {
    MutexLock lock(mutex());
    fFilter->getMapMatchingMetrics(record);
}

void QJLocationController::shutdown() {
    // The base class shuts down first and without this lock held. The controller's own parts
    // follow.
    QJLocationProvider::shutdown();
    {
        MutexLock lock(mutex());
        // Run-loop callbacks hop onto the silo synchronously, so running inside it keeps them from
        // interleaving with the release below.
        universe()->silo()->assertInside();
        if (fUnavailableTimer) {
            // Invalidated and then dropped. Later calls to arm or disarm find null and do nothing.
            fUnavailableTimer->invalidate();
            fUnavailableTimer.reset();
        }
        if (fServiceClients) {
            fServiceClients->status.reset();
            fServiceClients->wifi.reset();
            fServiceClients->clientManager.reset();
            fServiceClients->dataProtection.reset();
        }
        auto vendor = universe()->vendor();
        for (auto& [p, client] : fProviderClients) {
            const LocationProviderInfo* r = record(p);
            // The name is copied into a string, because the block below runs later, when the
            // controller may be gone.
            const std::string service = r ? r->serviceName : std::string();
            LC_LOG("shutting down %{public}s location provider", r ? r->name.c_str() : "");
            // Sent asynchronously: the main thread may itself be waiting for the silo in one of
            // the run-loop callbacks, and a synchronous call from here would then wait for ever.
            QJSilo::main()->async([vendor, service] { vendor->retireServiceWithName(service); });
            // Released one by one inside the loop while the map keeps its entries, so the
            // iteration stays valid. The entries go afterwards.
            client.reset();
        }
        fProviderClients.clear();
        fGnssProxy.reset();
        fDaemonStatusProxy.reset();
    }
    // The estimator's own registrations (Wi-Fi scan cache, motion state, the vehicular-state notice) end
    // with the service, not only when the controller is destroyed.
    if (fDerivedSpeed) {
        // Done after the lock has been released. Invalidating ends the registrations first, and
        // the null pointer then turns off the feeding of fixes and batches.
        fDerivedSpeed->invalidate();
        fDerivedSpeed.reset();
    }
}
