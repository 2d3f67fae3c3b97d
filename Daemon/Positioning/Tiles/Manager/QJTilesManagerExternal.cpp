#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerExternal.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManager.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerForwarding.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/Apps/PVStoreFront.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
using namespace QJTilesManagerForwarding;
} // namespace

struct QJTilesManagerExternal::Links {
    std::unique_ptr<QJClientManager_Type::Client> clientManager;
    std::unique_ptr<QJDataProtectionManager_Type::Client> dataProtection;
    std::unique_ptr<QJCompanionNotifier_Type::Client> companion;
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    std::unique_ptr<QJLocationProvider_Type::Client> location;
    std::shared_ptr<QJTimer> cleanupTimer;
    // Let go with these surroundings, on the silo: a store-front change already on its way to the silo
    // then finds the manager gone and leaves it alone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

QJTilesManagerExternal::QJTilesManagerExternal(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)), fLinks(std::make_unique<Links>()) {}

QJTilesManagerExternal::~QJTilesManagerExternal() {
    if (fStoreFrontToken)
        PVNotify::cancel(fStoreFrontToken);
    if (fLinks->cleanupTimer)
        fLinks->cleanupTimer->invalidate();
}

void QJTilesManagerExternal::attach(QJTilesManager* manager) {
    Links& l = *fLinks;
    l.clientManager =
        QJClientManager_Type::Client::create(&onClientManager<QJTilesManager>, manager, fUniverse);
    l.clientManager->registerForNotification(
        QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    l.clientManager->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
    l.dataProtection =
        QJDataProtectionManager_Type::Client::create(&onDataProtection<QJTilesManager>, manager, fUniverse);
    l.dataProtection->registerForNotification(
        QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability);
    l.companion = QJCompanionNotifier_Type::Client::create(&onCompanion<QJTilesManager>, manager, fUniverse);
    l.companion->registerForNotification(QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
    l.status = QJDaemonStatus_Type::Client::create(&onStatus<QJTilesManager>, manager, fUniverse);
    // The daemon status retains the reachability: this registration hears the current one at once.
    l.status->registerForNotification(QJDaemonStatus_Type::kNotificationReachabilityChanged);
    l.location = QJLocationProvider_Type::Client::create("QJLocationController", fUniverse,
                                                         &onLocation<QJTilesManager>, manager);
    l.location->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);

    std::shared_ptr<QJSilo> silo = fUniverse->silo();
    std::weak_ptr<bool> alive = l.alive;
    fStoreFrontToken = PVNotify::observe(
        PVStoreFront::kChangedNotification, PVDispatchQueue::global(),
        [silo, manager, alive](PVNotifyToken) {
            // Run on the manager's silo and waited for (this queue is not the silo), as the store front
            // matters to the next request. Cancelling the observation does not stop a delivery already
            // waiting for the silo, which may get there after the manager has ended.
            silo->sync([manager, alive] {
                if (alive.lock())
                    manager->storeFrontDidChange();
            });
        },
        this);

    double interval = 21600;
    QJDaemonSettings::instance()->getExact("CleanupInterval", interval);
    l.cleanupTimer = silo->newTimer();
    if (!l.cleanupTimer) {
        TILE_ERROR("TileMgr, Timer allocation failure, #CloneMe");
        return;
    }
    l.cleanupTimer->setHandler([manager] { manager->onCleanupAgedTiles(); });
    l.cleanupTimer->setNextFireAfterDelay(interval, interval);
}

std::optional<std::string> QJTilesManagerExternal::getStoreFront() {
    return PVStoreFront::copyIdentifier();
}

bool QJTilesManagerExternal::isDataProtected() {
    auto manager =
        fUniverse->vendor()->proxyForService<QJDataProtectionManagerProtocol>("QJDataProtectionManager");
    // No manager to ask (retired at shutdown, or none in this process): nothing says the data is
    // available, so it counts as protected, as for any answer other than "available".
    return !manager ||
           manager->syncgetDataAvailability() != QJDataProtectionManager_Type::kDataAvailabilityAvailable;
}

bool QJTilesManagerExternal::isBroadConnection() {
    auto provider =
        fUniverse->vendor()->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
    return provider && provider->syncgetIsBroadConnection();
}

bool QJTilesManagerExternal::isSuggestedActionManagerEnabled() {
    return fUniverse->vendor()->isServiceEnabled("QJSuggestedActionManager");
}

bool QJTilesManagerExternal::areLocationServicesEnabled() {
    return QJCommonGetLocationServicesEnabled() == 1;
}

double QJTilesManagerExternal::getCurrentTime() {
    return PVAbsoluteTimeGetCurrent();
}
