// The Wi-Fi tiles manager service: construction and settings, the events of the daemon it follows,
// clearing, shutdown and statistics.
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManager.h"

#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManager.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileHeaderEntry.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <ctime>

namespace {
using T = QJTilesManager_Type;
constexpr const char* kDefaultServer = "https://tiles.veltrix.com/1/v1";
constexpr double kDownloadCheckInterval = 600;
constexpr double kProtectionCheckInterval = 330;
constexpr double kMaximumCheckAccuracy = 5000;
constexpr int kLocationLeech = 5;
constexpr int kReachability = 6;
constexpr int kClientsReset = 0;
constexpr int kLocationServicesStatus = 4;
constexpr int kCompanionConnection = 5;
} // namespace

QJWifiTilesManager::QJWifiTilesManager(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                       std::unique_ptr<QJIWifiTilesManagerExternal> external,
                                       std::shared_ptr<QJWifiAccessPointLocationService> service,
                                       std::optional<QJTilesSetCollection> collection,
                                       std::unique_ptr<QJITileSyncManager> syncManager,
                                       DownloadFactory downloadFactory)
    : QJWifiTilesManager_Type::Notifier("QJWifiTilesManager", universe), fExternal(std::move(external)),
      fDownloadPolicy(universe->silo().get()), fWifiAccessPointLocationService(std::move(service)) {
    MutexLock lock(mutex());
    PV_ASSERT(fExternal != nullptr && fWifiAccessPointLocationService != nullptr);
    if (collection) {
        fTilesSetCollection = std::move(*collection);
        fRootDirectory = getTilesSet().fRootDirectory;
    } else {
        fTilesSetCollection = initializeProductionTilesSetCollection();
    }
    fTileSyncManager = syncManager ? std::move(syncManager)
                                   : QJITileSyncManager::createProduction(this, universe, mutex(),
                                                                          fWifiAccessPointLocationService);
    fDataProtectionEnabled = fExternal->isDataProtected();
    QJDaemonSettings::instance()->getExact("MaxDownloadListSize", fDefaultMaxDownloadListSize);
    TILE_DEBUG("WIFITILE: fDefaultMaxDownloadListSize, %d", fDefaultMaxDownloadListSize);
    QJDaemonSettings::instance()->getExact("MTimeModificationPeriod", fMTimeModificationPeriod);
    TILE_DEBUG("WIFITILE: MTimeModificationPeriod, %.1lf", fMTimeModificationPeriod);
    TILE_INFO("@TileEvent, wifi, locked, %d", fDataProtectionEnabled);
    lockAllOnDiskWifiTiles();
    deleteStrayFiles();
    if (!fDataProtectionEnabled) {
        openTileDatabases();
        const PVAbsoluteTime time = now();
        addAnyRawWifiTilesToDatabaseThenDelete(time);
        populateTilesSet(time);
    }
    if (!downloadFactory)
        downloadFactory = [](const std::shared_ptr<QJSilo>& silo, QJFileDownload::Callback callback,
                             void* context, bool allowsCellular) {
            auto download = std::make_unique<QJFileDownload>(silo, callback, context);
            download->setAllowsCellularAccess(allowsCellular);
            return download;
        };
    fSmallDownload.download = downloadFactory(universe->silo(), &_tileDownloadCompleted, this, true);
    fLargeDownload.download = downloadFactory(universe->silo(), &_tileDownloadCompleted, this, false);
}

QJWifiTilesManager::~QJWifiTilesManager() {
    shutdown();
}

std::string QJWifiTilesManager::rootDirectoryFromSettings() {
    const std::string cache = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    const std::string fallback = cache + "tiles";
    std::string value;
    if (!QJDaemonSettings::instance()->get("WifiTilesRootDirectory", value))
        return fallback;
    if (!QJTilesManager::isAcceptableRootDirectory(value)) {
        TILE_FAULT("WifiTile, WifiTilesRootDirectory, %{private}s, not below the cache directory, using "
                   "%{private}s, #CloneMe",
                   value.c_str(), fallback.c_str());
        return fallback;
    }
    return value;
}

QJTilesSetCollection QJWifiTilesManager::initializeProductionTilesSetCollection() {
    std::string server = kDefaultServer;
    const bool overridden = QJDaemonSettings::instance()->getExact("WifiTilesServerUrl", server);
    TILE_DEFAULT("WIFITILE: fDefaultWifiTilesServerUrl, %{private}s, overriden, %{public}d", server.c_str(),
                 overridden);
    fRootDirectory = rootDirectoryFromSettings();
    TILE_DEFAULT("WIFITILE: fDefaultWifiTilesRootDirectory, %s", fRootDirectory.c_str());
    QJDaemonSettings::instance()->getExact("EncryptionGracePeriod", fEncryptionGracePeriod);
    TILE_DEFAULT("WIFITILE: fDefaultEncryptionGracePeriod, %.1lf", fEncryptionGracePeriod);
    auto set = std::make_unique<QJTilesSet>(T::WIFI_Location, fRootDirectory, server, "QJWifiTileServer");
    set->fServerUrlOverridden = overridden;
    set->fActive = true;
    set->fMaxTileAge = fWifiAccessPointLocationService->maxTileAccessAge();
    set->fMaxTileDataAge = fWifiAccessPointLocationService->maxTileGenerationAge();
    set->fMaxNumOfTiles = fWifiAccessPointLocationService->maxTileCount();
    set->fEncryptionGracePeriod = fEncryptionGracePeriod;
    set->fNumOfSurroundingCircles = 3;
    set->fTileDeltaLatitude = 0.05;
    set->fTileDeltaLongitude = 0.05;
    set->fGridSize[0] = set->fGridSize[1] = 4096;
    set->fDownloadCurrentTileOverCell = false;
    QJTilesSetCollection collection;
    collection.addTilesSet(T::WIFI_Location, std::move(set));
    return collection;
}

std::string QJWifiTilesManager::notificationName(QJWifiTilesManager_Type::Notification n) {
    return std::to_string(n);
}

QJTilesSet& QJWifiTilesManager::getTilesSet(int32_t tileType) {
    QJTilesSet* set = fTilesSetCollection.getTilesSet(tileType);
    if (!set) {
        TILE_ERROR("WifiTile, invalid tileType, %{private}d, #CloneMe", tileType);
        PV_ASSERT_MSG(false, "tilesSet != nullptr");
        std::abort();
    }
    return *set;
}

void QJWifiTilesManager::post(std::function<void()> work) {
    std::weak_ptr<bool> alive = fAlive;
    universe()->silo()->async([alive, work = std::move(work)] {
        if (alive.lock())
            work();
    });
}

void QJWifiTilesManager::openTileDatabases() {
    fWifiAccessPointLocationService->establishWifiTileDatabaseConnectionsIfNecessary();
}

// ---- Events ----

void QJWifiTilesManager::onLocationNotification(int notification, const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    if (notification != kLocationLeech) {
        TILE_DEBUG("WIFITILE: onLocationNotification, unknown notificaiton, %d, %s", notification,
                   std::to_string(notification).c_str());
        return;
    }
    if (!fIndexAvailable) {
        TILE_DEBUG("WIFITILE: onLocationNotification, index is not available until first unlock, "
                   "fDataProtectionEnabled, %d",
                   fDataProtectionEnabled);
        fLastLocation = location;
        return;
    }
    const PVAbsoluteTime time = now();
    const double lastAccuracy = fLastLocation.horizontalAccuracy;
    const double accuracy = location.horizontalAccuracy;
    const bool force = lastAccuracy > 100 && lastAccuracy > accuracy;
    TILE_DEBUG("WIFITILE: onLocationNotification, fLastDownloadCheckTimestamp, %.1lf, isForceLocationCheck, "
               "%d, fLastLocationProtectionCheckTimestamp, %.1f, leech location, %{private}.6lf, "
               "%{private}.6lf, %.1lf",
               fLastDownloadCheckTimestamp, force, fLastLocationProtectionCheckTimestamp,
               double(location.coordinate.latitude), double(location.coordinate.longitude), accuracy);
    fLastLocation = location;
    if ((time - fLastDownloadCheckTimestamp >= kDownloadCheckInterval || force) && accuracy >= 0 &&
        accuracy <= kMaximumCheckAccuracy) {
        requestDownloadsAroundLocation(fLastLocation, time);
        checkDownloadSchedule(kPrioritySmallOnly, time);
        updateTileLocationRelevancy(fLastLocation);
        fLastDownloadCheckTimestamp = time;
    }
    if (fDataProtectionEnabled &&
        (time - fLastLocationProtectionCheckTimestamp >= kProtectionCheckInterval || force)) {
        fLastLocation = location;
        fLastLocationProtectionCheckTimestamp = time;
    }
}

void QJWifiTilesManager::onStatusNotification(int notification, int reachability) {
    MutexLock lock(mutex());
    if (notification != kReachability) {
        TILE_ERROR("WifiTile, onStatusNotification, unknown notification, %d, #CloneMe", notification);
        return;
    }
    TILE_DEBUG("WIFITILE: onStatusNotification, kNotificationReachability, from, %d, to, %d", fReachability,
               reachability);
    fReachability = reachability;
    if (reachability > 0)
        checkDownloadSchedule(kPrioritySmallOnly, now());
}

void QJWifiTilesManager::onDataProtectionNotification(int notification, int availability) {
    MutexLock lock(mutex());
    TILE_DEBUG("WIFITILE: onDataProtectionNotification, %p, notification, %d", static_cast<void*>(this),
               notification);
    if (notification != 0)
        return;
    const bool was = fDataProtectionEnabled;
    TILE_DEBUG("WIFITILE: onDataProtectionNotification, kNotificationEncryptedDataAvailability, was, %d, "
               "now, %d, availability, %d",
               was, availability != 1, availability);
    fDataProtectionEnabled = availability != 1;
    const PVAbsoluteTime time = now();
    if (!fDataProtectionEnabled) {
        openTileDatabases();
        populateTilesSet(time);
        deleteStrayFiles();
        addAnyRawWifiTilesToDatabaseThenDelete(time);
    }
    if (was != fDataProtectionEnabled) {
        cleanUpDownloadList(time);
        if (fDataProtectionEnabled) {
            if (fExternal->isWatch()) {
                QJTilesSet& set = getTilesSet();
                TILE_INFO("@GtsLock, lock, unprotected, %{public}lu, total, %{public}lu",
                          (unsigned long)set.getUnprotectedCount(), (unsigned long)set.fTilesMap.size());
            }
        } else {
            TILE_DEBUG("WIFITILE: updateProtectionClass, skip on unlock");
            if (fExternal->isWatch() && !fExternal->areLocationServicesEnabled())
                clearLocationInformation();
            fWifiAccessPointLocationService->resetTileScanMisses("Unlock");
        }
        checkDownloadSchedule(kPrioritySmallOnly, time);
    }
}

void QJWifiTilesManager::onClientNotification(int notification, int status) {
    MutexLock lock(mutex());
    TILE_DEBUG("WIFITILE: onClientNotification, %p, notification, %d", static_cast<void*>(this), notification);
    if (notification == kLocationServicesStatus) {
        const bool enabled = status == 1;
        TILE_DEBUG("WIFITILE: kNotificationLocationServicesStatus, areLocationServicesEnabled, %d", enabled);
        TILE_INFO("@GtsPair, LS Toggle, %{public}d", enabled);
        if (!enabled) {
            TILE_DEFAULT("WIFITILE: location services off, remove all the tiles");
            clearLocationInformation();
        }
        fTileSyncManager->handleToggleReset(enabled ? 1 : 0);
    } else if (notification == kClientsReset) {
        TILE_DEFAULT("WIFITILE: kNotificationReset");
        clearLocationInformation();
        fTileSyncManager->handleToggleReset(2);
    }
}

void QJWifiTilesManager::onCompanionNotification(int notification, bool connected) {
    MutexLock lock(mutex());
    TILE_DEBUG("onCompanionNotification, notification, %d", notification);
    if (notification == kCompanionConnection && connected)
        fTileSyncManager->handleNearby();
}

void QJWifiTilesManager::onScheduledTileDownloadsCallback(QJTileDownloadReachabilityRequirement requirement) {
    MutexLock lock(mutex());
    TILE_INFO("@TileEvent, wifi, on scheduled download callback, requirement, %{public}ld", long(requirement));
    if (long(requirement) != 0)
        checkDownloadSchedule(kPriorityAny, now());
}

void QJWifiTilesManager::onCleanupAgedTiles() {
    MutexLock lock(mutex());
    const PVAbsoluteTime time = now();
    if (!fDataProtectionEnabled) {
        openTileDatabases();
        addAnyRawWifiTilesToDatabaseThenDelete(time);
    }
    deleteAgedTiles(time);
    deleteStrayFiles();
    refreshTilesDataIfNeeded();
    checkDownloadSchedule(kPrioritySmallOnly, time);
}

void QJWifiTilesManager::clearLocationInformation() {
    PVTransaction transaction("clearLocationInformation");
    TILE_DEFAULT("WIFITILE: clearLocationInformation");
    MutexLock lock(mutex());
    cancelAllDownloads();
    fLastLocation = QJDaemonLocation{};
    fLastDownloadCheckTimestamp = 0;
    fLastLocationProtectionCheckTimestamp = 0;
    fDownloadPolicy.reset();
    fExternal->clearServerResponseTiles();
    removeAllTiles(true, T::WIFI_Location);
}

void QJWifiTilesManager::shutdown() {
    MutexLock lock(mutex());
    if (!fSmallDownload.download && !fLargeDownload.download)
        return;
    TILE_DEFAULT("WIFITILE: QJWifiTilesManager::shutdown");
    cancelAllDownloads();
    fLargeDownload.download.reset();
    fSmallDownload.download.reset();
}

QJWifiTilesManager::TileStats QJWifiTilesManager::getTileStats() {
    MutexLock lock(mutex());
    QJTilesSet& set = getTilesSet();
    TileStats stats;
    stats.wifiTilesDownloaded = set.fDownloadCount;
    stats.wifiTilesDownloaded3G = set.fSmallConnectivityDownloadCount;
    stats.wifiTilesCached = int32_t(set.fTilesMap.size());
    TILE_DEBUG("WIFITILE: stats: getTileStats, wifiTilesDownloaded, %d, wifiTilesDownloaded3G, %d, "
               "wifiTilesCached, %d",
               stats.wifiTilesDownloaded, stats.wifiTilesDownloaded3G, stats.wifiTilesCached);
    set.fDownloadCount = 0;
    set.fSmallConnectivityDownloadCount = 0;
    return stats;
}

int QJWifiTilesManager::numberOfInputVuvUsedInWifiTileForCoordinate(double latitude, double longitude) {
    return fWifiAccessPointLocationService->numberOfInputVuvUsedInWifiTileForCoordinate(latitude, longitude);
}

void QJWifiTilesManager::getTileSyncStats(QJDaemonStats_Type::LocationWifiTileSync& record) {
    MutexLock lock(mutex());
    fTileSyncManager->getTileSyncStats(record);
}
