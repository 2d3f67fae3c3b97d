/*
 * Connects a cell tiles manager to the daemon services it depends on. Construction creates only an
 * empty set of links; attaching then registers for notifications, samples the present state and
 * replays it to the manager on the silo in the form of ordinary notifications. Arming the
 * repeating clean-up timer comes last. Both concrete environments share attachTo and differ in
 * whether passive locations are wanted. Manager pointers are borrowed: the service clients, the
 * posted block and the timer handler are all given the raw pointer.
 */
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManagerExternal.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManager.h"
#include "Daemon/Positioning/Tiles/Cell/QJCoarseCellTilesManager.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerForwarding.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
using namespace QJTilesManagerForwarding;
} // namespace

// Defined here so that the header needs just a forward declaration and none of the client headers.
struct QJCellTileManagerEnvironment::Links {
    std::unique_ptr<QJClientManager_Type::Client> clientManager;
    std::unique_ptr<QJDataProtectionManager_Type::Client> dataProtection;
    std::unique_ptr<QJCompanionNotifier_Type::Client> companion;
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    std::unique_ptr<QJLocationProvider_Type::Client> location;
    std::shared_ptr<QJTimer> cleanupTimer;
};

QJCellTileManagerEnvironment::QJCellTileManagerEnvironment(std::shared_ptr<QJIntersiloUniverse> universe,
                                                           const char* label)
    : fUniverse(std::move(universe)), fLabel(label), fLinks(std::make_unique<Links>()) {}

// The handler captures a raw manager pointer, so the timer is stopped explicitly: it is held by
// shared_ptr, and dropping this reference alone need not end it.
QJCellTileManagerEnvironment::~QJCellTileManagerEnvironment() {
    if (fLinks->cleanupTimer)
        fLinks->cleanupTimer->invalidate();
    fSchedulingClient.reset();
}

// Registrations come before the state is read, so a change that falls between the two steps
// arrives as a notification instead of being missed. Each context pointer has the type named in
// its callback's template argument; change them together.
void QJCellTileManagerEnvironment::attachTo(QJCellTilesManagerCore* manager, QJCellTilesManager* location) {
    fManager = manager;
    Links& l = *fLinks;
    l.clientManager =
        QJClientManager_Type::Client::create(&onClientManager<QJCellTilesManagerCore>, manager, fUniverse);
    l.clientManager->registerForNotification(
        QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    l.clientManager->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
    l.dataProtection = QJDataProtectionManager_Type::Client::create(&onDataProtection<QJCellTilesManagerCore>,
                                                                    manager, fUniverse);
    l.dataProtection->registerForNotification(
        QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability);
    l.companion =
        QJCompanionNotifier_Type::Client::create(&onCompanion<QJCellTilesManagerCore>, manager, fUniverse);
    l.companion->registerForNotification(QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
    l.status = QJDaemonStatus_Type::Client::create(&onStatus<QJCellTilesManagerCore>, manager, fUniverse);
    l.status->registerForNotification(QJDaemonStatus_Type::kNotificationReachabilityChanged);
    if (location) {
        l.location = QJLocationProvider_Type::Client::create("QJLocationController", fUniverse,
                                                             &onLocation<QJCellTilesManager>, location);
        l.location->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
    }

    // The state as it is now; later changes come through the registrations.
    std::shared_ptr<QJServiceVendor> vendor = fUniverse->vendor();
    // Stays 0 if the status service has no proxy, and that 0 is still forwarded below.
    int32_t reachability = 0;
    if (auto status = vendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus"))
        reachability = status->syncgetReachability();
    int32_t availability = 0;
    if (auto protection = vendor->proxyForService<QJDataProtectionManagerProtocol>("QJDataProtectionManager"))
        availability = protection->syncgetDataAvailability();
    const int services = QJCommonGetLocationServicesEnabled();
    // The sampled values are copied into the block, because it runs later on the silo, after this
    // function's locals may be gone.
    fUniverse->silo()->async([manager, reachability, availability, services] {
        manager->onStatusNotification(int(QJDaemonStatus_Type::kNotificationReachabilityChanged),
                                      int(reachability));
        // Reachability is replayed whatever its value, but the switch only when it is on and data
        // protection only when it is available. In the other cases the manager keeps the state it
        // already has.
        if (services == 1)
            manager->onClientNotification(
                int(QJClientManager_Type::kNotificationLocationServicesEnabledStatus), 1);
        if (availability == QJDataProtectionManager_Type::kDataAvailabilityAvailable)
            manager->onDataProtectionNotification(
                int(QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability), int(availability));
    });

    // Seconds, so six hours unless the setting overwrites it.
    double interval = 21600;
    QJDaemonSettings::instance()->getExact("CleanupInterval", interval);
    l.cleanupTimer = fUniverse->silo()->newTimer();
    // Without a timer the registrations made above remain in force; just the periodic clean-up is
    // absent.
    if (!l.cleanupTimer) {
        TILE_ERROR("TileMgr, %{public}s, Timer allocation failure, #CloneMe", fLabel);
        return;
    }
    l.cleanupTimer->setHandler([manager] { manager->onCleanupAgedTiles(); });
    // The first clean-up comes one full interval after attaching, not at once.
    l.cleanupTimer->setNextFireAfterDelay(interval, interval);
}

double QJCellTileManagerEnvironment::getCurrentTime() {
    return PVAbsoluteTimeGetCurrent();
}

bool QJCellTileManagerEnvironment::isWatch() {
    return QJPlatformInfo::isWatch();
}

bool QJCellTileManagerEnvironment::hasCellProvider() {
    // Tests the lowest bit of the provider mask and ignores the others.
    return (uint32_t(QJPlatformInfo::getProviders()) & 1u) != 0;
}

// Does nothing until a manager is attached. The client is created on the first request and reused
// until destruction.
void QJCellTileManagerEnvironment::scheduleTileDownloadIfNecessary() {
    if (!fManager)
        return;
    if (!fSchedulingClient)
        fSchedulingClient = std::make_shared<QJTileDownloadSchedulingClient>(fUniverse, fManager);
    fSchedulingClient->scheduleTileDownloadIfNecessary();
}

void QJCellTilesManagerExternal::attach(QJCellTilesManager* manager) {
    attachTo(manager, manager);
}

void QJCoarseCellTilesManagerExternal::attach(QJCoarseCellTilesManager* manager) {
    // The null location argument means no location client is created for the coarse manager.
    attachTo(manager, nullptr);
}
