/*
 * Connects a Wi-Fi tile manager to the daemon services around it. The constructor sets up what
 * needs no manager: the Wi-Fi client, the response listener and the link to the network provider.
 * attach() then supplies the manager, registers it for notifications, replays the current state to
 * it and starts the repeating cleanup timer. The remaining methods answer questions about device
 * state or pass requests on, and the destructor undoes the registrations that hold raw pointers.
 */
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManagerExternal.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerForwarding.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiServerResponseListener.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
using namespace QJTilesManagerForwarding;
} // namespace

// Only network is filled by the constructor, and it stays null when the provider service is not
// enabled. The clients and the timer are empty until attach() runs.
struct QJWifiTilesManagerExternal::Links {
    std::unique_ptr<QJClientManager_Type::Client> clientManager;
    std::unique_ptr<QJDataProtectionManager_Type::Client> dataProtection;
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    std::unique_ptr<QJLocationProvider_Type::Client> location;
    std::unique_ptr<QJCompanionNotifier_Type::Client> companion;
    std::shared_ptr<QJTimer> cleanupTimer;
    std::shared_ptr<QJNetworkLocationProviderProtocol> network;
};

QJWifiTilesManagerExternal::QJWifiTilesManagerExternal(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)), fLinks(std::make_unique<Links>()) {
    // Notifications are ignored here; the client is kept so that isWifiPowerOn() can query it.
    fWifi = std::make_unique<QJWifiServiceClient>(
        fUniverse, [](int, const QJWifiService_Type::Notification&, const QJWifiService_Type::NotificationData&) {});
    fListener = std::make_unique<QJWifiServerResponseListener>(fUniverse);
    QJDaemonSettings::instance()->getExact("CleanupInterval", fCleanupInterval);
    // Zero or a negative setting falls back to 21600, so attach() never arms the timer with a
    // non-positive interval.
    if (!(fCleanupInterval > 0))
        fCleanupInterval = 21600;
    if (fUniverse->vendor()->isServiceEnabled("QJNetworkLocationProvider"))
        fLinks->network =
            fUniverse->vendor()->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
    // The provider is given a raw pointer while fListener keeps ownership, which is why the
    // destructor has to deregister it before the listener is destroyed.
    if (fLinks->network)
        fLinks->network->addResponseListener(QJNetworkLocationListenerRef{fListener.get()});
}

QJWifiTilesManagerExternal::~QJWifiTilesManagerExternal() {
    if (fLinks->network) {
        fLinks->network->removeResponseListener(QJNetworkLocationListenerRef{fListener.get()});
        // The removal is queued on the provider's silo; a call answered there after it means the
        // provider no longer holds the listener, so it may go.
        (void)fLinks->network->syncgetPrivateMode();
    }
    // The handler captures this, so the timer is stopped before the members go. It is null if
    // attach() never ran or could not get a timer.
    if (fLinks->cleanupTimer)
        fLinks->cleanupTimer->invalidate();
    fSchedulingClient.reset();
}

// The manager is not owned. Its raw pointer becomes the context of every client below and is
// captured by the queued block, so it must outlive both.
void QJWifiTilesManagerExternal::attach(QJWifiTilesManager* manager) {
    fManager = manager;
    Links& l = *fLinks;
    l.clientManager =
        QJClientManager_Type::Client::create(&onClientManager<QJWifiTilesManager>, manager, fUniverse);
    l.clientManager->registerForNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    l.clientManager->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
    l.dataProtection =
        QJDataProtectionManager_Type::Client::create(&onDataProtection<QJWifiTilesManager>, manager, fUniverse);
    l.dataProtection->registerForNotification(QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability);
    l.status = QJDaemonStatus_Type::Client::create(&onStatus<QJWifiTilesManager>, manager, fUniverse);
    l.status->registerForNotification(QJDaemonStatus_Type::kNotificationReachabilityChanged);
    l.location = QJLocationProvider_Type::Client::create("QJLocationController", fUniverse,
                                                         &onLocation<QJWifiTilesManager>, manager);
    l.location->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
    l.companion = QJCompanionNotifier_Type::Client::create(&onCompanion<QJWifiTilesManager>, manager, fUniverse);
    l.companion->registerForNotification(QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);

    // The state as it is now; later changes come through the registrations.
    std::shared_ptr<QJServiceVendor> vendor = fUniverse->vendor();
    // Both values stay 0 when their service has no proxy. A reachability of 0 is still delivered
    // to the manager.
    int32_t reachability = 0;
    if (auto status = vendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus"))
        reachability = status->syncgetReachability();
    int32_t availability = 0;
    if (auto protection = vendor->proxyForService<QJDataProtectionManagerProtocol>("QJDataProtectionManager"))
        availability = protection->syncgetDataAvailability();
    // The values are read here and copied into the block, so the manager receives them on the silo
    // rather than from inside this call.
    fUniverse->silo()->async([manager, reachability, availability] {
        manager->onStatusNotification(int(QJDaemonStatus_Type::kNotificationReachabilityChanged), int(reachability));
        // Only the available state is replayed. With any other value the manager hears nothing
        // until a notification arrives.
        if (availability == QJDataProtectionManager_Type::kDataAvailabilityAvailable)
            manager->onDataProtectionNotification(
                int(QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability), int(availability));
    });

    l.cleanupTimer = fUniverse->silo()->newTimer();
    // By this point the registrations and the initial state are in place, so a failure here costs
    // only the periodic cleanup.
    if (!l.cleanupTimer) {
        TILE_ERROR("TileMgr, Timer allocation failure, #CloneMe");
        return;
    }
    l.cleanupTimer->setHandler([this] { onCleanupAgedTiles(); });
    // The first cleanup comes one full interval after attaching, not at once: with 21600, at 21600
    // and then at 43200.
    l.cleanupTimer->setNextFireAfterDelay(fCleanupInterval, fCleanupInterval);
}

void QJWifiTilesManagerExternal::onCleanupAgedTiles() {
    if (fManager)
        fManager->onCleanupAgedTiles();
}

double QJWifiTilesManagerExternal::getCurrentTime() {
    return PVAbsoluteTimeGetCurrent();
}

bool QJWifiTilesManagerExternal::isDataProtected() {
    auto manager =
        fUniverse->vendor()->proxyForService<QJDataProtectionManagerProtocol>("QJDataProtectionManager");
    // Errs towards protected: a missing service, or any state other than available, returns true.
    return !manager || manager->syncgetDataAvailability() != QJDataProtectionManager_Type::kDataAvailabilityAvailable;
}

bool QJWifiTilesManagerExternal::isWifiPowerOn() {
    return fWifi && fWifi->isPowerOn();
}

bool QJWifiTilesManagerExternal::isBroadConnection() {
    // Without a network provider the connection counts as not broad.
    return fLinks->network && fLinks->network->syncgetIsBroadConnection();
}

bool QJWifiTilesManagerExternal::areLocationServicesEnabled() {
    // Any result other than exactly 1 is treated as disabled.
    return QJCommonGetLocationServicesEnabled() == 1;
}

bool QJWifiTilesManagerExternal::isWatch() {
    return QJPlatformInfo::isWatch();
}

bool QJWifiTilesManagerExternal::isWatchCompanion() {
    return QJPlatformInfo::isWatchCompanion();
}

void QJWifiTilesManagerExternal::scheduleTileDownloadIfNecessary() {
    if (!fManager)
        return;
    // Built on first use because it needs the manager, then reused by later calls. Before attach()
    // the request is dropped.
    if (!fSchedulingClient)
        fSchedulingClient = std::make_shared<QJTileDownloadSchedulingClient>(fUniverse, fManager);
    fSchedulingClient->scheduleTileDownloadIfNecessary();
}

void QJWifiTilesManagerExternal::clearServerResponseTiles() {
    // This calls the listener's own reset(), not the smart pointer's, so the listener object
    // survives and stays registered with the provider.
    if (fListener)
        fListener->reset();
}
