/*
 * Turns telephony's cell reports into a position for the provider's clients. Notifications enter
 * through the free callback functions, and their handlers take mutex(). A report goes through
 * onCellInfo(), which selects the current cells and passes them with the last published location
 * to handleCellRefresh(). A refresh computes nothing itself: it drops the held cells and asks
 * telephony for new ones, whose report takes the same path. Server answers, the timer and new
 * clients all work through such a refresh. Telephony and network notifications are registered when
 * a location client arrives and dropped when the last one leaves.
 */
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProvider.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/Cell/QJCellLocationLog.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManager.h"
#include "Daemon/Positioning/Tiles/Cell/QJCoarseCellTilesManager.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Daemon/Shared/Tiles/QJCellTilesManagerProtocol.h"
#include "Daemon/Shared/Tiles/QJTilesManager_Type.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

using namespace QJLocationProvider_Type;

namespace {

// value starts as the fallback, which is what comes back when the lookup leaves it untouched; the
// lookup's own result is not needed.
bool readSetting(const char* key, bool fallback) {
    bool value = fallback;
    QJDaemonSettings::instance()->getExact(key, value);
    return value;
}

// Eight hours, in seconds, the unit of the location timestamps it is compared with.
constexpr double kFreshQuery = 28800;

// The context is the this pointer that createClients() hands to each client, so no client may call
// back after the provider is gone.
QJUnifiedCellLocationProvider* providerFrom(void* context) {
    return static_cast<QJUnifiedCellLocationProvider*>(context);
}

// Every notification enters the provider on its silo as a named callback: the profiling hook hears the
// handler's name and, with debug lines on, the handler runs inside the activity of that name.
QJNotificationEntry enter(const char* handler, QJUnifiedCellLocationProvider* provider) {
    // Each callback keeps the returned entry in a local, so that it lasts until the handler has
    // returned; as an unnamed temporary it would end before the handler ran.
    return QJNotificationEntry(handler, *provider->universe()->silo(), provider);
}

void onTelephonyCallback(int, const QJTelephonyService_Type::Notification& n,
                         const QJTelephonyService_Type::NotificationData& d, void* context) {
    auto* provider = providerFrom(context);
    const auto entry = enter("QJUnifiedCellLocationProvider::onTelephonyNotification", provider);
    provider->onTelephonyNotification(n.name(), d.fInfo);
}
void onStatusCallback(int, const QJDaemonStatus_Type::Notification& n,
                      const QJDaemonStatus_Type::NotificationData& d, void* context) {
    auto* provider = providerFrom(context);
    const auto entry = enter("QJUnifiedCellLocationProvider::onStatusNotification", provider);
    provider->onStatusNotification(n, d.reachability.to);
}
void onClientManagerCallback(int, const QJClientManager_Type::Notification& n,
                             const QJClientManager_Type::NotificationData& d, void* context) {
    auto* provider = providerFrom(context);
    const auto entry = enter("QJUnifiedCellLocationProvider::onClientNotification", provider);
    provider->onClientNotification(n, d.second); // kind 4: 0 off, 1 on, 2 unavailable
}
void onNetworkLocationCallback(int, const QJNetworkLocationProvider_Type::Notification& n,
                               const QJNetworkLocationProvider_Type::NotificationData& d, void* context) {
    auto* provider = providerFrom(context);
    const auto entry = enter("QJUnifiedCellLocationProvider::onNetworkLocationNotification", provider);
    provider->onNetworkLocationNotification(n, d.cellsStored);
}
void onCompanionCallback(int, const QJCompanionNotifier_Type::Notification& n,
                         const QJCompanionNotifier_Type::NotificationData& d, void* context) {
    auto* provider = providerFrom(context);
    const auto entry = enter("QJUnifiedCellLocationProvider::onCompanionNotification", provider);
    provider->onCompanionNotification(n, d.connected != 0);
}
// The cell tiles and the coarse cell tiles share their notification and its data.
void onTilesCallback(int, const QJCellTilesManager_Type::Notification& n,
                     const QJCellTilesManager_Type::NotificationData& d, void* context) {
    auto* provider = providerFrom(context);
    const auto entry = enter("QJUnifiedCellLocationProvider::onTileDownloadNotification", provider);
    provider->onTileDownloadNotification(n, d.tileSize, d.isCurrent);
}

} // namespace

// The order of the steps matters. loadMetrics() replaces the counters, so it has to come before
// events are counted into them. createClients() runs while fTimer is still null, which
// setCellLocationPropagationTimer() allows for by returning early.
QJUnifiedCellLocationProvider::QJUnifiedCellLocationProvider(std::shared_ptr<QJIntersiloUniverse> universe,
                                                             std::shared_ptr<QJCellLocationSource> source)
    : QJLocationProvider("UnifiedCell", std::move(universe)), fSource(std::move(source)) {
    createClients();
    checkEnable("cell");
    fCellShowUIUnknownCell = readSetting("CellShowUIUnknownCell", false);
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellLoc, fCellShowUIUnknownCell, %{public}d",
                  fCellShowUIUnknownCell);
    fIsUseNetworkLocationProvider = readSetting("CellIsUseNetworkLocationProvider", true);
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                  "CellLoc, fIsUseNetworkLocationProvider, %{public}d", fIsUseNetworkLocationProvider);
    fIsUseTilesManager = readSetting("CellIsUseTilesManager", true);
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellLoc, fIsUseTilesManager, %{public}d",
                  fIsUseTilesManager);
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                  "CellLoc, Location Provider %{public}s set to %{public}d", name().c_str(), isEnabled());
    fMetrics.loadMetrics(PVAbsoluteTimeGetCurrent());
    // this-> is needed: the bare name universe is the constructor's parameter, which has already
    // been moved into the base class.
    fTimer = this->universe()->silo()->newTimer();
    // The handler holds a bare this, hence the invalidate() in both shutdown() and the destructor.
    fTimer->setHandler([this] { onDelayedCellPropagationTimer(); });
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "@QjxCell, enabled, %{public}d", isEnabled());
}

QJUnifiedCellLocationProvider::~QJUnifiedCellLocationProvider() {
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellLoc, delete QJUnifiedCellLocationProvider");
    if (fTimer)
        fTimer->invalidate();
}

// Bundles the notification client with the synchronous proxy of the same service, so that both are
// dropped by one reset. fTelephony stays null when the service is not vended, and code that needs
// the proxy tests the link first and then the proxy.
struct QJUnifiedCellLocationProvider::TelephonyLink {
    std::unique_ptr<QJTelephonyService_Type::Client> client;
    std::shared_ptr<QJTelephonyServiceProtocol> proxy;
};

struct QJUnifiedCellLocationProvider::NetworkLink {
    std::unique_ptr<QJNetworkLocationProvider_Type::Client> client;
    std::shared_ptr<QJNetworkLocationProviderProtocol> proxy;
};

// Services the vendor does not have get no client (a client of an absent service would only log).
void QJUnifiedCellLocationProvider::createClients() {
    // Without a vendor no client is made at all, and the null members make the other methods skip
    // those services.
    auto& vendor = universe()->vendor();
    if (!vendor)
        return;
    auto has = [&](const char* service) { return vendor->isServiceEnabled(service); };
    if (has("QJDaemonStatus")) {
        auto status = QJDaemonStatus_Type::Client::create(&onStatusCallback, this, universe());
        // Status notifications are registered from here on, clients or not; the telephony and
        // network ones wait for registerForNotificationInternal(), that is, for a client that
        // wants positions.
        status->registerForNotification(QJDaemonStatus_Type::kNotificationReachabilityChanged);
        status->registerForNotification(QJDaemonStatus_Type::kNotificationWake);
        fStatusClient = std::move(status);
        // A registration brings no stored value, so the data path known now is asked for once; the
        // notifications keep it afterwards.
        if (auto daemonStatus = vendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus"))
            fReachability = daemonStatus->syncgetReachability();
    }
    if (has("QJTelephonyService")) {
        fTelephony = std::make_unique<TelephonyLink>();
        fTelephony->client = QJTelephonyService_Type::Client::create(&onTelephonyCallback, this, universe());
        fTelephony->proxy = vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
    }
    if (has("QJNetworkLocationProvider")) {
        fNetwork = std::make_unique<NetworkLink>();
        fNetwork->client =
            QJNetworkLocationProvider_Type::Client::create(&onNetworkLocationCallback, this, universe());
        fNetwork->proxy =
            vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
    }
    if (has("QJClientManager")) {
        auto manager = QJClientManager_Type::Client::create("QJUnifiedCellLocationProvider",
                                                            &onClientManagerCallback, this, universe());
        manager->registerForNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
        manager->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
        fClientManagerClient = std::move(manager);
    }
    auto companion = QJCompanionNotifier_Type::Client::create(&onCompanionCallback, this, universe());
    companion->registerForNotification(QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
    fCompanionClient = std::move(companion);
    if (has("QJCellTilesManager")) {
        auto tiles = QJCellTilesManager_Type::Client::create(&onTilesCallback, this, universe());
        tiles->registerForNotification(QJCellTilesManager_Type::kNotificationTileWasDownloaded);
        fCellTilesClient = std::move(tiles);
    }
    if (has("QJCoarseCellTilesManager")) {
        auto coarse = QJCoarseCellTilesManager_Type::Client::create(&onTilesCallback, this, universe());
        coarse->registerForNotification(QJCoarseCellTilesManager_Type::kNotificationTileWasDownloaded);
        fCoarseCellTilesClient = std::move(coarse);
    }
}

// The base class shuts down before the lock is taken. Resetting fTelephony and fNetwork drops
// client and proxy at once; later calls find null and skip them. fTimer is invalidated but kept,
// so the destructor invalidates it once more.
void QJUnifiedCellLocationProvider::shutdown() {
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellLoc, shutdown");
    QJLocationProvider::shutdown();
    MutexLock lock(mutex());
    fCellTilesClient.reset();
    fCoarseCellTilesClient.reset();
    fStatusClient.reset();
    fTelephony.reset();
    fNetwork.reset();
    if (fTimer)
        fTimer->invalidate();
    fRefreshCellMonitor = nullptr;
}

// Starts the flow of cells for a client of one of the three location notifications; other
// notifications go to the base class alone. The telephony and network registrations come before
// refreshCellState(), because its answer arrives as a notification that could otherwise be missed.
// The refresh runs for each such registration, so a newcomer need not wait for the cells to
// change.
bool QJUnifiedCellLocationProvider::registerForNotificationInternal(Notification n) {
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                  "CellLoc, registerForNotificationInternal, notification, %{public}d", n);
    QJLocationProvider::registerForNotificationInternal(n);
    if (n == kNotificationLocation || n == kNotificationLocationSpectator ||
        n == kNotificationLocationBystander) {
        if (fNetwork && fNetwork->proxy)
            fNetwork->proxy->resetRetryCounters("QJUnifiedCellLocationProvider");
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellFlow, locreq, %{public}s",
                      notificationName(n).c_str());
        if (fTelephony) {
            fTelephony->client->registerForNotification(QJTelephonyService_Type::kCellInfoNotification);
            fTelephony->client->registerForNotification(
                QJTelephonyService_Type::kCellMonitorRefreshResultNotification);
        }
        if (fNetwork) {
            fNetwork->client->registerForNotification(
                QJNetworkLocationProvider_Type::kNotificationQueryFailed);
            fNetwork->client->registerForNotification(
                QJNetworkLocationProvider_Type::kNotificationCellLocationsUpdated);
        }
        refreshCellState("register");
    }
    return true;
}

// The base handles the removal before clientsExist() counts what is left. Telephony and network
// notifications stop only when none of the three location kinds has a client: one bystander left
// after the last location client keeps them going. Status, tile and companion notifications stay
// registered.
bool QJUnifiedCellLocationProvider::unregisterForNotificationInternal(Notification n) {
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                  "CellLoc, unregisterForNotificationInternal, notification, %{public}d", n);
    QJLocationProvider::unregisterForNotificationInternal(n);
    if ((n == kNotificationLocation || n == kNotificationLocationSpectator ||
         n == kNotificationLocationBystander) &&
        !clientsExist()) {
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "CellLoc, no more location-related clients - stopping telephony notifications");
        if (fNetwork) {
            fNetwork->client->unregisterForNotification(
                QJNetworkLocationProvider_Type::kNotificationQueryFailed);
            fNetwork->client->unregisterForNotification(
                QJNetworkLocationProvider_Type::kNotificationCellLocationsUpdated);
        }
        if (fTelephony) {
            fTelephony->client->unregisterForNotification(
                QJTelephonyService_Type::Notification(QJTelephonyService_Type::kCellInfoNotification));
            fTelephony->client->unregisterForNotification(QJTelephonyService_Type::Notification(
                QJTelephonyService_Type::kCellMonitorRefreshResultNotification));
        }
    }
    return true;
}

// Decides whether a cell report is worth computing on. hasLocationClients() and
// hasSpectatorClients() each look at a single kind and cannot stand in for it.
bool QJUnifiedCellLocationProvider::clientsExist() {
    return numberOfClientsForNotifications({kNotificationLocation}) > 0 ||
           numberOfClientsForNotifications({kNotificationLocationBystander}) > 0 ||
           numberOfClientsForNotifications({kNotificationLocationSpectator}) > 0;
}

// Slots are numbered from 1 and index fSlotCells from 0. Slot 0 has to be refused before the
// subtraction, which would otherwise give the index -1; a refused report leaves the held cells as
// they were. The selection is updated even without clients, and compute() then stops the work.
void QJUnifiedCellLocationProvider::onCellInfo(uint32_t slotId, const QJCellVector& cells) {
    MutexLock lock(mutex());
    if (slotId != 1 && slotId != 2) {
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "@CellService, infonotify, inst, %{public}d, cells, %{public}lu, empty, %{public}d", 0,
                      static_cast<unsigned long>(cells.size()), cells.empty());
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellService, infonotify, error, %{public}s",
                      "badslot");
        return;
    }
    int slot = static_cast<int>(slotId) - 1;
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                  "@CellService, infonotify, inst, %{public}d, cells, %{public}lu, empty, %{public}d",
                  slot + 1, static_cast<unsigned long>(cells.size()), cells.empty());
    QJUnifiedCellLocationProviderLogic::selectCurrentCells(cells, slot, fCurrentCells, fSlotCells);
    compute();
}

void QJUnifiedCellLocationProvider::onTelephonyDisconnected() {
    MutexLock lock(mutex());
    clearCurrentCells("disconnect");
    handleLocationFailed("disconnect");
}

void QJUnifiedCellLocationProvider::onTelephonyReset() {
    MutexLock lock(mutex());
    clearCurrentCells("reset");
    compute();
}

// Expects mutex() to be held by the caller. The last published location goes into the computation
// along with the cells, so a stale fPublishedLocation would reach the next result.
void QJUnifiedCellLocationProvider::compute() {
    bool clients = clientsExist();
    if (!clients) {
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "@CellFlow, skipnotify, clients, %{public}d, get, %{public}d", 0, 1);
        return;
    }
    QJUnifiedCellLocationProviderLogic::handleCellRefresh(universe().get(), *this, fCurrentCells,
                                                          fPublishedLocation, PVAbsoluteTimeGetCurrent());
}

// An update brings no position to publish: just the number of stored cells is used, for the
// metrics. The position follows by way of refreshCellState(), a new telephony report and
// onCellInfo(). Without clients the reply is neither counted nor followed up.
void QJUnifiedCellLocationProvider::onNetworkLocationNotification(int32_t notification, int32_t cellsStored) {
    MutexLock lock(mutex());
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellQuery, notify, %{public}d", notification);
    if (notification == QJNetworkLocationProvider_Type::kNotificationCellLocationsUpdated) {
        if (!clientsExist()) {
            QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellQuery, no client");
            return;
        }
        fMetrics.pxrReply(cellsStored, PVAbsoluteTimeGetCurrent());
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellQuery, response");
        // The logic runs again on freshly reported cells and finds the new cache entries.
        refreshCellState("pxr");
    } else if (notification == QJNetworkLocationProvider_Type::kNotificationQueryFailed)
        onNetworkQueryFailed();
}

void QJUnifiedCellLocationProvider::onNetworkQueryFailed() {
    const double accuracy = fPublishedLocation.horizontalAccuracy;
    // The failure is ignored when three things hold together: the published accuracy is not
    // negative, cells are held, and the first of them is the published one. The test of empty has
    // to stay ahead of front(), which needs at least one cell.
    const bool empty = fCurrentCells.empty();
    // A position published for the cell still in use stands: the clients keep it.
    if (!(accuracy < 0 || empty || fCurrentCells.front() != fPublishedCell))
        return;
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                  "CellQuery, fail, acc, %{public}.1f, empty, %{public}d", accuracy, empty);
    handleLocationFailed("pxrerror");
    // The failure counts as a reply with 0 cells; one ignored above is not counted.
    fMetrics.pxrReply(0, PVAbsoluteTimeGetCurrent());
}

// Drops the held cells and asks for new ones, which come back later as a telephony notification.
// fRefreshCellMonitor, when set, takes the place of the proxy call. With neither, the lists stay
// empty until telephony next reports on its own.
void QJUnifiedCellLocationProvider::refreshCellState(const char* reason) {
    MutexLock lock(mutex());
    clearCurrentCells("refresh");
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "@CellFlow, refresh, %{public}s",
                  reason ? reason : "null");
    if (fRefreshCellMonitor)
        fRefreshCellMonitor();
    else if (fTelephony && fTelephony->proxy)
        fTelephony->proxy->syncgetRefreshCellMonitor();
}

void QJUnifiedCellLocationProvider::onTelephonyNotification(const std::string& name,
                                                            const PVDictionaryRef& data) {
    // onCellInfo() takes the same lock again further down, so mutex() has to let one thread lock
    // it more than once.
    MutexLock lock(mutex());
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                  "@CellFlow, ctnotify, %{public}s, havedata, %{public}d", name.c_str(), data != nullptr);
    if (QJWattlogIsEnabled()) {
        auto event = PVMutableDictionary::create();
        event->setValue("telNotification", PVString::create(name));
        QJWattlogLogEventDictionary(event, "telNotification");
    }
    // Any state but 1 drops the notification here, disconnects and resets included, so the held
    // cells and the published position stay untouched.
    if (QJCommonGetLocationServicesEnabled() != 1) {
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "CellLoc, location services are disabled, ignore scan result");
        return;
    }
    // This local hides the member function compute(), so the end of the method calls
    // handleCellRefresh() itself. Disconnects and unknown names leave it false.
    bool compute = false;
    if (name == QJTelephonyService_Type::kQJTelephonyServiceDisconnectedNotification) {
        clearCurrentCells("disconnect");
        handleLocationFailed("disconnect");
    } else if (name == QJTelephonyService_Type::kCellInfoNotification) {
        const char* error = nullptr;
        uint32_t slotId = 0;
        QJCellVector cells;
        bool empty = false;
        if (!data)
            error = "nulldata";
        else if (!QJTelvoxUtils::copyValuesFromCellInfoDictionary(data, slotId, cells, empty))
            error = "fetchfail";
        if (error) {
            QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                          "CellService, infonotify, error, %{public}s", error);
            return;
        }
        onCellInfo(slotId, cells); // the slot's check, the selection and the computation
        // Returning here keeps the end of the method from logging a skipped computation after
        // onCellInfo() has done its own.
        return;
    } else if (name == QJTelephonyService_Type::kCellMonitorRefreshResultNotification) {
        // A failed refresh brings no new cells: compute on those held. A good one is followed by them.
        bool result = true;
        // True only when the dictionary is there, can be read and says that the refresh failed.
        // Since refreshCellState() cleared the cells, the computation then works on whatever was
        // reported in the meantime, possibly nothing.
        compute =
            data && QJTelvoxUtils::copyValuesFromCellMonitorRefreshResultDictionary(data, result) && !result;
    } else if (name == QJTelephonyService_Type::kQJTelephonyServiceResetNotification) {
        clearCurrentCells("reset");
        compute = true;
    } else {
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellService, unknown, %{public}s",
                      name.c_str());
    }
    bool clients = clientsExist();
    if (compute && clients)
        QJUnifiedCellLocationProviderLogic::handleCellRefresh(universe().get(), *this, fCurrentCells,
                                                              fPublishedLocation, PVAbsoluteTimeGetCurrent());
    else
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "@CellFlow, skipnotify, clients, %{public}d, get, %{public}d", clients, compute);
}

// Both events arm the timer for 2 s from now instead of refreshing at once. A wake does so without
// asking for clients; a reachability change needs a path (not 0) and a client. The new
// reachability is stored in either case, because queryCellLocations() reads it later.
void QJUnifiedCellLocationProvider::onStatusNotification(int32_t notification, int32_t reachability) {
    MutexLock lock(mutex());
    bool clients = clientsExist();
    if (notification == QJDaemonStatus_Type::kNotificationWake) {
        setCellLocationPropagationTimer("wake", PVAbsoluteTimeGetCurrent(), 2.0);
    } else if (notification == QJDaemonStatus_Type::kNotificationReachabilityChanged) {
        fReachability = reachability;
        if (reachability != 0 && clients)
            setCellLocationPropagationTimer("reach", PVAbsoluteTimeGetCurrent(), 2.0);
    }
}

// Forgets the published location when location services are off (0) or unavailable (2) and when
// the clients are reset; state 1 changes nothing. The next computation then starts from a default
// location. The state is read for the enabled-status notification only.
void QJUnifiedCellLocationProvider::onClientNotification(int32_t notification,
                                                         int32_t locationServicesState) {
    MutexLock lock(mutex());
    if (notification == QJClientManager_Type::kNotificationLocationServicesEnabledStatus) {
        if (locationServicesState == 1)
            return;
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "Cell, kNotificationLocationServicesStatus");
        fPublishedLocation = QJDaemonLocation{};
    } else if (notification == QJClientManager_Type::kNotificationClientsReset) {
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "Cell, kNotificationReset");
        fPublishedLocation = QJDaemonLocation{};
    }
}

void QJUnifiedCellLocationProvider::onCompanionNotification(int32_t notification, bool connected) {
    MutexLock lock(mutex());
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                  "CellLoc, onCompanionNotification, notification, %{public}d, Tiles", notification);
    // On a watch the paired phone is a second data path: with it nearby, queryCellLocations() asks
    // even at reachability 0. On other devices fCompanionNearby is left as it was.
    if (notification == QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate &&
        QJPlatformInfo::isWatch())
        fCompanionNearby = connected;
}

// The three lists go together: selectCurrentCells() receives fSlotCells with the next report, so a
// slot left filled would hand it old cells.
void QJUnifiedCellLocationProvider::clearCurrentCells(const char* reason) {
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellFlow, clearcells, %{public}s",
                  reason ? reason : "null");
    fCurrentCells.clear();
    fSlotCells[0].clear();
    fSlotCells[1].clear();
}

// Takes the lock itself, since the timer calls it directly and not through a notification handler.
// The refresh empties the cell lists, and a position can follow with the next telephony report.
void QJUnifiedCellLocationProvider::onDelayedCellPropagationTimer() {
    MutexLock lock(mutex());
    if (numberOfClientsForNotifications({kNotificationLocationBystander}) == 0 &&
        numberOfClientsForNotifications({kNotificationLocationSpectator}) == 0) {
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellFlow, timer, cancel, -1");
        fTimerFireTime = DBL_MAX;
    }
    refreshCellState(fTimerReason);
}

// base is an absolute time and interval the seconds added to it: base 1000.0 with 2.0 fires at
// 1002.0. While fTimer is null the call can do no more than set the reason, which the 300 s
// interval alone changes; refreshCellState() logs it when the timer fires.
void QJUnifiedCellLocationProvider::setCellLocationPropagationTimer(const std::string&, PVAbsoluteTime base,
                                                                    double interval) {
    if (interval == 300.0)
        fTimerReason = "extended";
    if (!fTimer)
        return;
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellFlow, timer, extend, %{public}.0f",
                  interval);
    fTimerFireTime = base + interval;
    fTimer->setNextFireTime(fTimerFireTime);
    fTimer->updateScheduler();
}

// Without a source the answer is kNone and location stays as the caller set it.
QJCellMatch::BestMatchLevel
QJUnifiedCellLocationProvider::getCellFromNetworkLocationProvider(const QJCell& cell,
                                                                  QJDaemonLocation& location) {
    return fSource ? fSource->bestMatchLocation(cell, location) : QJCellMatch::kNone;
}

// Gives kStrong or kWeak on a hit, never kExact, and writes location on a hit only.
QJCellMatch::BestMatchLevel
QJUnifiedCellLocationProvider::getCellFromTilesManager(const QJCell& cell, QJDaemonLocation& location) {
    if (!fIsUseTilesManager) {
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "CellLoc, getCellFromTilesManager, fIsUseTilesManager, is false");
        return QJCellMatch::kNone;
    }
    // The cell tiles first, then the location areas of the coarse tiles; each lookup runs on its
    // manager's silo and is waited for.
    QJCellMatch::BestMatchLevel level = QJCellMatch::kNone;
    std::shared_ptr<QJServiceVendor> vendor = universe() ? universe()->vendor() : nullptr;
    auto ask = [&](const char* service, auto lookup) {
        if (!vendor || !vendor->isServiceEnabled(service))
            return false;
        auto tiles = vendor->proxyForService<QJCellTilesManagerProtocol>(service);
        bool found = false;
        // Kept apart from location, so that a lookup that fails after filling in part of its
        // answer leaves nothing behind for the coarse lookup or the caller.
        QJDaemonLocation answer;
        // The block refers to found, answer and lookup on this stack frame. That holds because the
        // synchronous call returns after the block has run; a call that did not wait would write
        // to a dead frame.
        QJCellTilesManagerBlock block{
            [&](QJCellTilesManagerCore* manager) { found = lookup(manager, answer); }};
        if (!tiles || !tiles->syncgetDoSyncOnCellTilesManager(std::move(block)) || !found)
            return false;
        location = answer;
        return true;
    };
    // The || asks the coarse tiles only after the cell tiles missed. A manager of another type
    // makes the dynamic_cast null, which counts as a miss. The level comes from the type of the
    // location found and not from which manager answered.
    if (ask("QJCellTilesManager",
            [&](QJCellTilesManagerCore* manager, QJDaemonLocation& answer) {
                auto* cellTiles = dynamic_cast<QJCellTilesManager*>(manager);
                QJCellTilesManager::SearchContext context;
                return cellTiles && cellTiles->getLocationByCell(cell, QJDaemonLocation{}, context, answer);
            }) ||
        ask("QJCoarseCellTilesManager", [&](QJCellTilesManagerCore* manager, QJDaemonLocation& answer) {
            auto* coarse = dynamic_cast<QJCoarseCellTilesManager*>(manager);
            QJCoarseCellTilesManager::SearchContext context;
            return coarse && coarse->getLocationByCell(cell, QJDaemonLocation{}, context, answer);
        }))
        level = location.type == kQJLocationTypeCell ? QJCellMatch::kStrong : QJCellMatch::kWeak;
    std::string text;
    QJDaemonLocationToString(text, location);
    QJ_COMMON_LOG(
        QJCellLocationLog(), kPVLogTypeDefault, 2,
        "CellLoc, getCellFromTilesManager, isFound, %{public}d, cell, %{private}s, location, %{private}s",
        level != QJCellMatch::kNone, cell.toString().c_str(), text.c_str());
    return level;
}

bool QJUnifiedCellLocationProvider::hasLocationClients() {
    return numberOfClientsForNotifications({kNotificationLocation}) > 0;
}

bool QJUnifiedCellLocationProvider::hasSpectatorClients() {
    return numberOfClientsForNotifications({kNotificationLocationSpectator}) > 0;
}

// Tells the clients first, then forgets the published cell and location, so that a later query
// failure is not weighed against a position already withdrawn.
void QJUnifiedCellLocationProvider::handleLocationFailed(const std::string& reason) {
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "@QjxCell, Fix, 0, ll, N/A, Failed");
    logCellRefreshOutcome(reason);
    notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, false);
    fPublishedCell = QJCell();
    fPublishedLocation = QJDaemonLocation{};
}

// Notifies and stores nothing; setCurrentCell() is what records the published cell and location.
void QJUnifiedCellLocationProvider::publishLocation(const NotificationData& data) {
    notifyClientsWithData(kNotificationLocation, data, true);
}

// Picks the held cells worth a server query and returns true when an answer is on its way. A cell
// is left out for a technology that cannot be asked about, an exact match or a recent timestamp.
// The tiles are not consulted, so a cell that only a tile can place is still asked for.
bool QJUnifiedCellLocationProvider::queryCellLocations() {
    if (fCurrentCells.empty()) {
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellQuery, skip, empty");
        return false;
    }
    QJCellVector wanted;
    double now = PVAbsoluteTimeGetCurrent();
    for (const QJCell& cell : fCurrentCells) {
        int32_t rat = cell.getRat();
        if (!((rat >= 0 && rat <= 7) || rat == 9)) {
            QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                          "CellQuery, skip, invalid cell, %{private}s, #CloneMe", cell.toString().c_str());
            continue;
        }
        if (!QJUnifiedCellLocationProviderLogic::isPxrQueriable(rat)) {
            QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                          "CellQuery, ignore, unqueirable, %{private}s", cell.toString().c_str());
            continue;
        }
        // A new object for each cell: the age below is read from it, and a timestamp left over
        // from the previous cell could make this one look fresh.
        QJDaemonLocation location;
        QJCellMatch::BestMatchLevel level = getCellFromNetworkLocationProvider(cell, location);
        if (level == QJCellMatch::kExact) {
            QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                          "CellQuery, ignore, matched, %{public}d, %{private}s", level,
                          cell.toString().c_str());
            continue;
        }
        // A match short of exact is asked for again once it is more than 8 hours old: an age of
        // 3600 s is skipped, one of 30000 s is queried. A timestamp ahead of now gives a negative
        // age and counts as fresh.
        double age = now - location.timestamp;
        if (age <= kFreshQuery) {
            QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                          "CellQuery, ignore, fresh, %{public}.1f, %{private}.1f", age, kFreshQuery);
            continue;
        }
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellQuery, query, %{private}s",
                      cell.toString().c_str());
        wanted.push_back(cell);
    }
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                  "CellFlow, pxrquery, num, %{public}lu, reach, %{public}d, nearby, %{public}d",
                  static_cast<unsigned long>(wanted.size()), fReachability, fCompanionNearby);
    if (wanted.empty())
        return false;
    // Without a data path (no reachability, no paired phone nearby) nothing is asked; a later cycle asks.
    // Without the daemon status the path is not known and the query is left to the network provider.
    if (fStatusClient && fReachability == 0 && !fCompanionNearby)
        return false;
    return fSource && fSource->queryLocations(wanted);
}

// Shows a notice about a cell when the setting read in the constructor is on. fLastNotice
// suppresses direct repeats only: valid cells A, A, B, A give notices for A, B, A. A known cell's
// text includes its position, so the same cell at a new position is shown again.
void QJUnifiedCellLocationProvider::showCellUIDialog(const QJCell& cell, const QJDaemonLocation& location,
                                                     bool known) {
    if (!fCellShowUIUnknownCell)
        return;
    std::string text;
    if (known) {
        char buffer[160];
        // snprintf cuts the text to 159 characters, which matters because %.8f can print over 300
        // digits for a huge double.
        snprintf(buffer, sizeof buffer, "\n<%.8f,%.8f>\nacc %.2f", +location.coordinate.latitude,
                 +location.coordinate.longitude, +location.horizontalAccuracy);
        text = "Cell " + cell.toString() + buffer;
    } else {
        text = "Unknown Cell " + cell.toString();
    }
    if (text == fLastNotice)
        return;
    if (known) {
        if (!cell.isValid())
            return;
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2,
                      "CellLoc, SHOW CELL UI : (%{private}s) <%{private}lf, %{private}lf> acc %{public}lf",
                      cell.toString().c_str(), +location.coordinate.latitude, +location.coordinate.longitude,
                      +location.horizontalAccuracy);
    } else {
        QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "CellLoc, SHOW UNKNOWN CELL UI, %{private}s",
                      text.c_str());
        // An invalid unknown cell is logged but neither shown nor remembered; an invalid known one
        // has returned before its log.
        if (!cell.isValid())
            return;
    }
    if (QJCommonLogShowUIEnabled()) {
        const std::string message = text + "\n";
        QJCommonDisplayUserNotice(known ? "CELL_LOC" : "Unknown Cell", message.c_str());
    }
    fLastNotice = text;
}

// Takes no lock; the caller has to hold mutex(), as the notification handlers that touch fMetrics
// do.
void QJUnifiedCellLocationProvider::recordLocationAttempt(int network, int tiles, int unknown) {
    fMetrics.locationAttempt(network, tiles, unknown, PVAbsoluteTimeGetCurrent());
}

void QJUnifiedCellLocationProvider::logCellRefreshOutcome(const std::string& outcome) {
    QJ_COMMON_LOG(QJCellLocationLog(), kPVLogTypeDefault, 2, "@CellFlow, outcome, %{public}s",
                  outcome.c_str());
}

// Cell and location are set as a pair, because onNetworkQueryFailed() lets a position stand only
// if its accuracy is not negative and its cell is still the first one held.
void QJUnifiedCellLocationProvider::setCurrentCell(const QJCell& cell, const QJDaemonLocation& location) {
    fPublishedCell = cell;
    fPublishedLocation = location;
}

// Not a plain getter: report() zeroes the report counters after copying them, so a second call
// with no event in between yields zeros.
void QJUnifiedCellLocationProvider::getCellTowerSourcesMetric(
    QJDaemonStats_Type::LocationCellTowerSources& metric) {
    MutexLock lock(mutex());
    fMetrics.report(metric, PVAbsoluteTimeGetCurrent());
}

void QJUnifiedCellLocationProvider::onTileDownloadNotification(int32_t notification, int32_t tileSize,
                                                               bool isCurrent) {
    MutexLock lock(mutex());
    // A tile of size 0 is not counted. Each counted one also writes the metrics to the cache.
    if (notification != QJCellTilesManager_Type::kNotificationTileWasDownloaded || tileSize == 0)
        return;
    fMetrics.tileDownloaded(isCurrent, tileSize, PVAbsoluteTimeGetCurrent());
}

// -1 means that there is no telephony proxy to ask, which is also the case after shutdown().
int32_t QJUnifiedCellLocationProvider::cellTransmitStatus() {
    return fTelephony && fTelephony->proxy ? fTelephony->proxy->syncgetCellTransmitStatus() : -1;
}

void QJUnifiedCellLocationProvider::requestCellTileDownload(int32_t tileType, double latitude,
                                                            double longitude, uint64_t secKey) {
    // Asks the cell tiles manager alone, not the coarse one; without that service the request is
    // dropped silently. universe() must not be null here, whereas getCellFromTilesManager() tests
    // it.
    auto& vendor = universe()->vendor();
    if (!vendor || !vendor->isServiceEnabled("QJCellTilesManager"))
        return;
    if (auto tiles = vendor->proxyForService<QJCellTilesManagerProtocol>("QJCellTilesManager"))
        tiles->requestCellTileDownloadByType(tileType, latitude, longitude, secKey);
}
