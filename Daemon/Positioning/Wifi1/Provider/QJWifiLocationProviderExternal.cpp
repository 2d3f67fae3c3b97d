/*
 * Links the Wi-Fi location provider to the other daemon services. The constructor subscribes to
 * the services that are enabled and keeps the clients and proxies in one Links object. Incoming
 * notifications reach free functions that get the provider back from a raw context pointer, enter
 * its silo, cut the data down to what the provider uses and call its handler. Outgoing calls go
 * through the proxies, and when a link is absent they do nothing or give a fixed answer. The
 * provider has to outlive the clients, since the context pointer owns nothing.
 */
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderExternal.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderTypes.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManagerProtocol.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManager_Type.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1Log.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/Context/QJMotionState.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

// The cast is right only because the constructor passes the address of a QJWifiLocationProvider as
// the context. A pointer to one of its base classes, passed as void*, would come back wrong here.
QJWifiLocationProvider& providerFrom(void* context) {
    return *static_cast<QJWifiLocationProvider*>(context);
}

// Every notification enters on the provider's silo, named after the provider's receiver.
#define WIFI_PROVIDER_ENTRY(receiver)                                                                        \
    QJNotificationEntry entry_("QJWifiLocationProvider::" receiver,                                          \
                               *providerFrom(context).universe()->silo(), context)

void onWifiNotification(int client, const QJWifiService_Type::Notification& n,
                        const QJWifiService_Type::NotificationData& d, void* context) {
    // The macro declares a local named entry_ that lives to the end of the function, so the
    // handler call below runs within it. Keep it as the first statement, and use it once per
    // scope.
    WIFI_PROVIDER_ENTRY("onWifiNotification");
    providerFrom(context).onWifiNotification(client, n, d);
}
void onNetworkLocationNotification(int, const QJNetworkLocationProvider_Type::Notification& n,
                                   const QJNetworkLocationProvider_Type::NotificationData& d, void* context) {
    WIFI_PROVIDER_ENTRY("onNetworkLocationNotification");
    // The provider gets just the tag and the wifisStored part of the data, not the whole
    // structure.
    providerFrom(context).onNetworkLocationNotification(n, d.tag, d.wifisStored);
}
void onStatusNotification(int, const QJDaemonStatus_Type::Notification& n,
                          const QJDaemonStatus_Type::NotificationData& d, void* context) {
    WIFI_PROVIDER_ENTRY("onStatusNotification");
    // The data is read according to the notification: reachability only for a reachability change,
    // flag only for battery saver mode, where the && stops other notifications from reading it. A
    // reachability change from 1 to 2 arrives as (n, false, 1, 2), battery saver switched on as
    // (n, true, 0, 0), and anything else as (n, false, 0, 0).
    if (n == QJDaemonStatus_Type::kNotificationReachability)
        providerFrom(context).onStatusNotification(n, false, int32_t(d.reachability.from),
                                                   int32_t(d.reachability.to));
    else
        providerFrom(context).onStatusNotification(
            n, n == QJDaemonStatus_Type::kNotificationBatterySaverMode && d.flag, 0, 0);
}
void onClientNotification(int, const QJClientManager_Type::Notification& n,
                          const QJClientManager_Type::NotificationData& d, void* context) {
    WIFI_PROVIDER_ENTRY("onClientNotification");
    // Both notifications registered in the constructor come through here with the same field, so
    // the handler has to tell them apart by n.
    providerFrom(context).onClientNotification(n, d.second);
}
void onCompanionNotification(int, const QJCompanionNotifier_Type::Notification& n,
                             const QJCompanionNotifier_Type::NotificationData& d, void* context) {
    WIFI_PROVIDER_ENTRY("onCompanionNotification");
    // The connected field is turned into a plain bool: any nonzero value counts as connected.
    providerFrom(context).onCompanionNotification(n, d.connected != 0);
}
void onMotionNotification(int, const QJMotionState_Type::Notification& n,
                          const QJMotionState_Type::NotificationData& d, void* context) {
    WIFI_PROVIDER_ENTRY("onMotionNotification");
    // The movement type crosses as a plain int32_t, so the handler must read it with the numbering
    // of the motion state's own type.
    providerFrom(context).onMotionNotification(n, int32_t(d.type));
}
void onLocationNotification(int, const QJLocationProvider_Type::Notification& n,
                            const QJLocationProvider_Type::NotificationData& d, void* context) {
    WIFI_PROVIDER_ENTRY("onLocationNotification");
    // Here the notification itself is also passed as an int32_t, together with the whole location.
    providerFrom(context).onLocationNotification(int32_t(n), d.location);
}

void onSignalEnvironmentNotification(int, const QJSignalEnvironmentProvider_Type::Notification& n,
                                     const QJSignalEnvironmentProvider_Type::NotificationData& d,
                                     void* context) {
    WIFI_PROVIDER_ENTRY("onSignalEnvironmentNotification");
    providerFrom(context).onSignalEnvironmentNotification(n, int32_t(d.signalEnvironment));
}
void onWifiTileDownloadNotification(int, const QJWifiTilesManager_Type::Notification& n,
                                    const QJWifiTilesManager_Type::NotificationData& d, void* context) {
    WIFI_PROVIDER_ENTRY("onWifiTileDownloadNotification");
    providerFrom(context).onWifiTileDownloadNotification(n, d.tileHeaderParsed);
}
void onDataProtectionNotification(int, const QJDataProtectionManager_Type::Notification& n,
                                  const QJDataProtectionManager_Type::NotificationData& d, void* context) {
    WIFI_PROVIDER_ENTRY("onDataProtectionNotification");
    providerFrom(context).onDataProtectionNotification(n, int32_t(d.availability));
}

} // namespace

// Clients bring notifications in, proxies carry calls out. A member stays null when its service
// was not available at construction, so test it before use. Members are destroyed in reverse
// order, which releases the proxies before the clients.
struct QJWifiLocationProviderExternal::Links {
    std::unique_ptr<QJWifiService_Type::Client> wifi;
    std::unique_ptr<QJNetworkLocationProvider_Type::Client> network;
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    std::unique_ptr<QJCompanionNotifier_Type::Client> companion;
    std::unique_ptr<QJMotionState_Type::Client> motion;
    // Held as void because only its lifetime matters after the constructor. The shared_ptr keeps
    // the deleter of the real type, so the client is still destroyed properly.
    std::shared_ptr<void> clientManager;
    std::unique_ptr<QJLocationProvider_Type::Client> location;
    std::unique_ptr<QJDataProtectionManager_Type::Client> dataProtection;
    std::unique_ptr<QJWifiTilesManager_Type::Client> tiles;
    std::unique_ptr<QJSignalEnvironmentProvider_Type::Client> signalEnvironment;
    // The proxies are separate from the clients above: dropping a client stops its notifications
    // but leaves the proxy of the same service usable.
    std::shared_ptr<QJWifiTilesManagerProtocol> tilesProxy;
    std::shared_ptr<QJWifiServiceProtocol> wifiProxy;
    std::shared_ptr<QJNetworkLocationProviderProtocol> networkProxy;
    std::shared_ptr<QJDataProtectionManagerProtocol> dataProtectionProxy;
};

// Links are decided once, here. A service that becomes enabled later is not picked up, and its
// calls keep giving the answers for an absent service.
QJWifiLocationProviderExternal::QJWifiLocationProviderExternal(QJWifiLocationProvider& provider,
                                                               std::shared_ptr<QJIntersiloUniverse> universe)
    : fProvider(provider), fUniverse(std::move(universe)), fLinks(std::make_unique<Links>()) {
    // Goes through fUniverse, because the universe parameter was moved from in the initializer
    // list and is null by now.
    auto& vendor = fUniverse->vendor();
    // The order of the tests matters: the vendor pointer is checked before it is used. In an
    // isolated universe the answer is false for all services, which leaves only the companion
    // client, as that one is made without asking.
    auto has = [&](const char* service) {
        return vendor && !fUniverse->isIsolated() && vendor->isServiceEnabled(service);
    };
    // The same pointer goes to all the clients, and providerFrom turns it back into the provider.
    void* context = &fProvider;
    if (has("QJWifiService")) {
        fLinks->wifi = QJWifiService_Type::Client::create(&onWifiNotification, context, fUniverse);
        using W = QJWifiService_Type;
        // These seven are wanted from the start. The provider can add or remove others later
        // through registerForWifiNotification and unregisterForWifiNotification.
        for (auto n : {W::kNotificationScan, W::kNotificationPower, W::kNotificationScanError,
                       W::kNotificationScanErrorBusy, W::kNotificationRoam, W::kNotificationLinkStatus,
                       W::kNotificationScanReady})
            fLinks->wifi->registerForNotification(n);
        fLinks->wifiProxy = vendor->proxyForService<QJWifiServiceProtocol>("QJWifiService");
    }
    if (has("QJClientManager")) {
        // Registration has to be done through this typed local, since the member it is moved into
        // is a pointer to void and can no longer register anything.
        auto manager = QJClientManager_Type::Client::create("QJWifiLocationProvider", &onClientNotification,
                                                            context, fUniverse);
        manager->registerForNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
        manager->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
        fLinks->clientManager = std::move(manager);
    }
    if (has("QJNetworkLocationProvider")) {
        // Nothing is registered yet: network location notifications start when the provider asks
        // for them through registerForNetworkLocationNotification.
        fLinks->network = QJNetworkLocationProvider_Type::Client::create(&onNetworkLocationNotification,
                                                                         context, fUniverse);
        fLinks->networkProxy =
            vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
    }
    if (has("QJDaemonStatus")) {
        fLinks->status = QJDaemonStatus_Type::Client::create(&onStatusNotification, context, fUniverse);
        // Only battery saver mode is registered here. Reachability, which onStatusNotification
        // also handles, needs a call to registerForStatusNotification.
        fLinks->status->registerForNotification(QJDaemonStatus_Type::kNotificationBatterySaverMode);
    }
    // Made without the has check, unlike the others, so this pointer is set even in an isolated
    // universe or without a vendor.
    fLinks->companion =
        QJCompanionNotifier_Type::Client::create(&onCompanionNotification, context, fUniverse);
    fLinks->companion->registerForNotification(
        QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
    // The motion state's coarse movement is registered with the provider's first location clients.
    if (has(QJMotionState_Type::kServiceName))
        fLinks->motion = QJMotionState_Type::Client::create(&onMotionNotification, context, fUniverse);
    // The controller's fixes for others. Its registration is a message like any other: the controller,
    // which may be starting and waiting on this silo for the provider's name, handles it once started.
    if (has("QJLocationController")) {
        fLinks->location = QJLocationProvider_Type::Client::create("QJLocationController", fUniverse,
                                                                   &onLocationNotification, context);
        fLinks->location->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
    }
    if (has("QJDataProtectionManager")) {
        fLinks->dataProtection =
            QJDataProtectionManager_Type::Client::create(&onDataProtectionNotification, context, fUniverse);
        fLinks->dataProtection->registerForNotification(
            QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability);
        fLinks->dataProtectionProxy =
            vendor->proxyForService<QJDataProtectionManagerProtocol>("QJDataProtectionManager");
    }
    if (has("QJWifiTilesManager")) {
        fLinks->tiles = QJWifiTilesManager_Type::Client::create(&onWifiTileDownloadNotification, context, fUniverse);
        fLinks->tiles->registerForNotification(QJWifiTilesManager_Type::kNotificationTileWasDownloaded);
        fLinks->tilesProxy = vendor->proxyForService<QJWifiTilesManagerProtocol>("QJWifiTilesManager");
    }
    // Starts as false, so unless the setting turns it on, the signal environment is observed
    // wherever its service is enabled. When it is on, the client stays null and
    // onSignalEnvironmentNotification is not called.
    bool ignoreSignalEnvironment = false;
    QJDaemonSettings::instance()->getExact("IgnoreSignalEnvironment", ignoreSignalEnvironment);
    if (!ignoreSignalEnvironment && has("QJSignalEnvironmentProvider")) {
        fLinks->signalEnvironment = QJSignalEnvironmentProvider_Type::Client::create(
            &onSignalEnvironmentNotification, context, fUniverse);
        fLinks->signalEnvironment->registerForNotification(
            QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment);
    }
}

// Defaulted here because Links is a complete type only in this file. It releases what shutdown
// leaves in place: the proxies and the network, companion, data protection and signal environment
// clients.
QJWifiLocationProviderExternal::~QJWifiLocationProviderExternal() = default;

bool QJWifiLocationProviderExternal::isWatch() {
    return QJPlatformInfo::isWatch();
}

// Drops six of the clients. Afterwards the register and unregister methods for Wi-Fi, motion and
// status find null and do nothing, and getMotionActivity returns a default activity. The proxies
// stay, so a call such as getScanResult still goes to its service. Calling this twice does no
// harm, as resetting a null pointer has no effect.
void QJWifiLocationProviderExternal::shutdown() {
    fLinks->location.reset();
    fLinks->clientManager.reset();
    fLinks->status.reset();
    fLinks->wifi.reset();
    fLinks->motion.reset();
    fLinks->tiles.reset();
}

// The number is cast to the service's enum without a check, so the caller must pass one of its
// values. With no client the request is dropped silently and is not remembered for later.
void QJWifiLocationProviderExternal::registerForWifiNotification(int32_t n) {
    if (fLinks->wifi)
        fLinks->wifi->registerForNotification(static_cast<QJWifiService_Type::Notification>(n));
}
void QJWifiLocationProviderExternal::registerForMotionNotification(int32_t n) {
    if (fLinks->motion)
        fLinks->motion->registerForNotification(n);
}
void QJWifiLocationProviderExternal::unregisterForMotionNotification(int32_t n) {
    if (fLinks->motion)
        fLinks->motion->unregisterForNotification(n);
}
void QJWifiLocationProviderExternal::registerForNetworkLocationNotification(int32_t n) {
    if (fLinks->network)
        fLinks->network->registerForNotification(n);
}
void QJWifiLocationProviderExternal::registerForStatusNotification(int32_t n) {
    if (fLinks->status)
        fLinks->status->registerForNotification(n);
}
void QJWifiLocationProviderExternal::unregisterForWifiNotification(int32_t n) {
    if (fLinks->wifi)
        fLinks->wifi->unregisterForNotification(static_cast<QJWifiService_Type::Notification>(n));
}
void QJWifiLocationProviderExternal::unregisterForNetworkLocationNotification(int32_t n) {
    if (fLinks->network)
        fLinks->network->unregisterForNotification(n);
}
void QJWifiLocationProviderExternal::unregisterForStatusNotification(int32_t n) {
    if (fLinks->status)
        fLinks->status->unregisterForNotification(n);
}

// For notifications that carry no data: a default-constructed NotificationData is sent in its
// place.
void QJWifiLocationProviderExternal::notifyClients(QJLocationProvider_Type::Notification n, bool retain) {
    fProvider.notifyClientsWithData(n, QJLocationProvider_Type::NotificationData(), retain);
}

void QJWifiLocationProviderExternal::notifyClientsWithData(
    QJLocationProvider_Type::Notification n, const QJLocationProvider_Type::NotificationData& data,
    bool retain) {
    fProvider.notifyClientsWithData(n, data, retain);
}

bool QJWifiLocationProviderExternal::startWifiScan(QJWifiService_Type::ScanType type, bool lowPriority,
                                                   bool passive) {
    // A missing service counts as a failed start, just like a refusal by the service, so both end
    // in the scan-fail outcome below and return false.
    const bool started = fLinks->wifiProxy && fLinks->wifiProxy->syncgetStartScanWithTypeLowPriorityPassive(
                                                  type, lowPriority, passive);
    if (started)
        WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, startscan, %{public}s", QJWifiService_Type::scanTypeToString(type));
    else
        QJWifiLocationUpdateRequest::logLocationRequestOutcome(QJWifiLocationUpdateRequest::kOutcomeScanFail);
    return started;
}

namespace {
// A scan result of the Wi-Fi service (none without the service: an empty list at time 0).
void copyScanResult(const std::shared_ptr<QJWifiServiceProtocol>& proxy,
                    QJWifiService_Type::ScanResult (QJWifiServiceProtocol::*fetch)(),
                    std::vector<QJWifiService_Type::AccessPoint>& out, double& time) {
    QJWifiService_Type::ScanResult result;
    // The method to call comes in as a member pointer, which lets both scan getters share this
    // code. The raw pointer is taken because shared_ptr has no ->* operator.
    if (proxy)
        result = (proxy.get()->*fetch)();
    // Both outputs are overwritten in any case, so whatever the caller had in the list is lost
    // even when there is no service.
    out = std::move(result.accessPoints);
    time = result.time;
}
} // namespace

void QJWifiLocationProviderExternal::getScanResult(std::vector<QJWifiService_Type::AccessPoint>& out,
                                                   double& time) {
    copyScanResult(fLinks->wifiProxy, &QJWifiServiceProtocol::syncgetScanResult, out, time);
}

void QJWifiLocationProviderExternal::getBackgroundScanCacheResult(
    std::vector<QJWifiService_Type::AccessPoint>& out, double& time) {
    copyScanResult(fLinks->wifiProxy, &QJWifiServiceProtocol::syncgetBackgroundScanCacheResult, out, time);
}

namespace {
// The manager's answer; without the manager protected data counts as available (1).
int32_t dataAvailability(const std::shared_ptr<QJDataProtectionManagerProtocol>& proxy) {
    return proxy ? proxy->syncgetDataAvailability() : 1;
}
} // namespace

// Locked is the answer 0 alone, while isEncryptedDataUnavailable is anything but 1. So 0 makes
// both true, 2 makes only the second true, and 1, also used without the manager, makes both false.
bool QJWifiLocationProviderExternal::isEncryptedDataLocked() {
    return dataAvailability(fLinks->dataProtectionProxy) == 0;
}

bool QJWifiLocationProviderExternal::isEncryptedDataUnavailable() {
    return dataAvailability(fLinks->dataProtectionProxy) != 1;
}

bool QJWifiLocationProviderExternal::isAssociated() {
    return fLinks->wifiProxy && fLinks->wifiProxy->syncgetIsAssociated();
}

QJWifiService_Type::AssociationState QJWifiLocationProviderExternal::getAssociatedState(bool powered) {
    // The caller supplies the power state. When it is false the service is not asked at all: the
    // fault is logged and the result is the same as for a powered but unassociated interface.
    if (!powered) {
        WIFI1_LOG_LEVEL(kPVLogTypeFault, 0, "WIFI_LOC: failed to get power state");
        return QJWifiService_Type::kNotAssociated;
    }
    if (!fLinks->wifiProxy)
        return QJWifiService_Type::kNotAssociated;
    return fLinks->wifiProxy->syncgetAssociatedNetwork();
}

bool QJWifiLocationProviderExternal::isLocationServicesEnabled() {
    // Compared with exactly 1, so any other value the function gives counts as not enabled.
    return QJCommonGetLocationServicesEnabled() == 1;
}

void QJWifiLocationProviderExternal::resetNetworkLocationRetryCounters(const char* clientName) {
    if (fLinks->networkProxy)
        fLinks->networkProxy->resetRetryCounters(clientName);
}

int32_t QJWifiLocationProviderExternal::queryLocationsForWifis(const std::vector<QJMacAddress>& macs,
                                                               bool useCache, bool isPiggybackNearbyWifis) {
    // -1 tells the caller that no query was sent. Otherwise the value is whatever the network
    // provider answers.
    if (!fLinks->networkProxy)
        return -1;
    QJNetworkLocationQuery query;
    query.wifis = macs;
    query.useCache = useCache;
    query.isPiggybackNearbyWifis = isPiggybackNearbyWifis;
    // This path asks about access points only, so nearby cells are kept out regardless of the
    // Wi-Fi piggyback flag.
    query.isPiggybackNearbyCells = false;
    return fLinks->networkProxy->syncgetQueryLocations(query);
}

bool QJWifiLocationProviderExternal::setWifiPower(bool on) {
    // The result does not report the outcome: it is true even without the service. setAutoJoin
    // differs, returning the service's answer, or false without one.
    if (fLinks->wifiProxy)
        fLinks->wifiProxy->setWifiPower(on);
    return true;
}

bool QJWifiLocationProviderExternal::setAutoJoin(bool on) {
    return fLinks->wifiProxy && fLinks->wifiProxy->syncgetSetAutoJoin(on);
}

std::optional<bool> QJWifiLocationProviderExternal::isWifiPowered() {
    // An empty optional means there was no service to ask, which callers must keep apart from
    // false, the answer for powered off.
    if (!fLinks->wifiProxy)
        return std::nullopt;
    return fLinks->wifiProxy->syncgetIsWifiPowered();
}

double QJWifiLocationProviderExternal::getCurrentTime() {
    return PVAbsoluteTimeGetCurrent();
}

bool QJWifiLocationProviderExternal::hasMotionCapability() {
    // Tests bit 18 of the capability word: 0x40000 gives true, 0x3FFFF gives false.
    return (QJPlatformInfo::motionCaps().word >> 18) & 1u;
}

QJMotionActivity QJWifiLocationProviderExternal::getMotionActivity() {
    // Stays at its default if there is no motion client, no proxy or no state object. The block
    // below writes to this local by reference, which is valid only because the call finishes
    // before this method returns.
    QJMotionActivity activity;
    // Read on the service's silo while this one waits (the service's own universe, as runSync does, but
    // through this provider's vendor).
    if (fLinks->motion)
        if (auto proxy = fUniverse->vendor()->proxyForService<QJMotionStateProtocol>(
                QJMotionState_Type::kServiceName))
            proxy->syncgetDoSyncOnMotionState([&activity](QJMotionState* state) {
                // The service can hand over a null state, and then the default activity is kept.
                if (state)
                    state->getMotionState(activity);
            });
    return activity;
}

void QJWifiLocationProviderExternal::requestTileDownload(const QJTileFileDownloadDetails& details, double latitude,
                                                         double longitude) {
    // The arguments change order here: the details come first in this method but last in the proxy
    // call. Latitude and longitude are both doubles, so the compiler would not notice if they were
    // swapped. Without the tiles service the request is dropped.
    if (fLinks->tilesProxy)
        fLinks->tilesProxy->requestTileDownloadForLat(latitude, longitude, details);
}
