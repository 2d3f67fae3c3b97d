// The Wi-Fi tiles manager's downloads: requests and the download list, the scheduling pass with its two
// channels, the completion of a transfer and the import of a tile into the Wi-Fi tile database, and the
// side loading of raw tile files from the tiles directory.
#include "Daemon/Core/Diagnostics/QJDebugBytes.h"
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileHeaderEntry.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileParser.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManager.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Net/PVCountryConfiguration.h"
#include "Platform/Net/PVURL.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {
using T = QJTilesManager_Type;
constexpr int32_t kTileDoesNotExist = kPVURLErrorFileDoesNotExist; // -1100

void checkWifi(int32_t tileType, const char* condition = "tileType == QJTilesManager_Type::TileType::WIFI_Location") {
    if (tileType != T::WIFI_Location) {
        TILE_FAULT("WifiTile, Assertion failed, %{public}s", condition);
        PV_ASSERT_MSG(false, condition);
        std::abort();
    }
}

bool fileExists(const std::string& path) {
    struct stat s {};
    return ::lstat(path.c_str(), &s) == 0;
}

QJTileFileDownloadDetails fixDetails(int neighbours, double timestamp) {
    QJTileFileDownloadDetails d;
    d.cellIfCurrent = d.cellIfNotCurrent = d.redownload = false;
    d.timeout = -1.0;
    d.numNeighbors = neighbours;
    d.timestamp = timestamp;
    d.decompress = true;
    d.updateMTimestamp = false;
    return d;
}
} // namespace

// ---- Requests ----

bool QJWifiTilesManager::requestDownload(int32_t tileType, double latitude, double longitude,
                                         const std::string& path, const QJTileFileDownloadDetails& details,
                                         PVAbsoluteTime now) {
    MutexLock lock(mutex());
    checkWifi(tileType);
    if (fExternal->isWatch()) {
        TILE_DEBUG("GnrTiles, block request");
        return false;
    }
    TileId id(T::WIFI_Location);
    id.path = path;
    QJTilesSet& set = getTilesSet(tileType);
    if (!set.fActive) {
        TILE_DEBUG("WIFITILE: requestDownload, type, %d, %s, not active", tileType, set.fTileTypeName.c_str());
        return true;
    }
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) {
        TILE_ERROR("WifiTile, requestDownload, invalid location, #CloneMe");
        return false;
    }
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, latitude, longitude, set.fTileDeltaLatitude,
                                                          set.fTileDeltaLongitude, TileId::kNoKey);
    TILE_INFO("@TileReq, wifi, request, llsw, %{private}.2lf, %{private}.2lf", id.latitude(), id.longitude());
    TILE_DEBUG("WIFITILE: requestDownload, type, %d, %s, location, %{private}14.8lf, %{private}14.8lf, id, %s, "
               "reachbility, %d, details, %s",
               tileType, set.fTileTypeName.c_str(), latitude, longitude, id.toString().c_str(), fReachability,
               details.toString().c_str());
    if (!fIndexAvailable) {
        TILE_DEBUG("WIFITILE: requestDownload, index is not available until first unlock, "
                   "fDataProtectionEnabled, %d",
                   fDataProtectionEnabled);
        return false;
    }
    PV_ASSERT_MSG(!set.fSecKeyActive, "!tilesSet.fSecKeyActive");
    if (!id.isValid()) {
        TILE_ERROR("@TileError, RequestID, ll, %{private}.3lf, %{private}.3lf", latitude, longitude);
        return false;
    }
    bool added = false;
    auto add = [&](const TileId& tileId, const QJTileFileDownloadDetails& d, const char* kind) {
        std::unique_ptr<QJTileFile> tile = QJTilesManagerUtility::allocateTile(T::WIFI_Location, &fDownloadPolicy);
        if (!tile)
            return;
        addToDownloadList(std::move(tile), tileId, d);
        TILE_INFO("@TileReq, wifi, onlist, llsw, %{private}.2lf, %{private}.2lf, %{public}s, size, %{public}ld",
                  tileId.latitude(), tileId.longitude(), kind, long(fTilesToDownload.size()));
        added = true;
    };
    auto listed = fTilesToDownload.find(id);
    const bool isListed = listed != fTilesToDownload.end();
    QJTileFile* stored = set.findTileFile(id);
    if (stored) {
        const bool refresh =
            stored->canRequestBasedOnAttempts(fReachability >= 2, set.fLargeConnectivityExpirationFraction, now);
        TILE_DEBUG("WIFITILE: requestDownload, tileid, %s, already available, isUpdateMTimestamp, %d, "
                   "isShouldBeRefreshed, %d, isBeingDownloaded, %d",
                   id.toString().c_str(), details.updateMTimestamp, refresh, isListed);
        if (details.updateMTimestamp) {
            bool touched = false;
            touchMTime(now, *stored, touched);
        }
        if (!isListed && refresh) {
            TILE_DEBUG("WIFITILE: requestDownload, refresh download, %s", id.toString().c_str());
            add(id, details, "center");
        }
    } else if (!isListed) {
        TILE_DEBUG("WIFITILE: requestDownload, tileid, %{private}.8lf, %{private}8lf, will be downloaded, "
                   "details, %s",
                   latitude, longitude, details.toString().c_str());
        add(id, details, "center");
    } else if (listed->second) {
        const QJTileFileDownloadDetails merged = details.mergedWith(listed->second->getDownloadDetails());
        listed->second->setDownloadDetails(merged);
        TILE_DEBUG("WIFITILE: requestDownload, tileid, %s, will be downloaded, details, %s",
                   id.toString().c_str(), merged.toString().c_str());
    }
    QJTileFileDownloadDetails neighbour = details;
    neighbour.cellIfCurrent = neighbour.cellIfNotCurrent = neighbour.redownload = false;
    const int n = std::clamp(details.numNeighbors, 0, 16);
    for (int y = -n; y <= n; ++y) {
        for (int x = -n; x <= n; ++x) {
            if (y == 0 && x == 0)
                continue;
            TileId other = id;
            other.offset(y, x, float(set.fTileDeltaLatitude), float(set.fTileDeltaLongitude));
            if (!other.isValid()) {
                TILE_DEBUG("WIFITILE: requestDownload, out of boundaries, y, %d, x, %d, tile_y, %d, tile_x, %d, "
                           "neighbourTileID, %s",
                           y, x, other.tileY, other.tileX, other.toString().c_str());
                continue;
            }
            TILE_DEBUG("WIFITILE: requestDownload, y, %d, x, %d, tile_y, %d, tile_x, %d, neighbourTileID, %s",
                       y, x, other.tileY, other.tileX, other.toString().c_str());
            if (fTilesToDownload.count(other) || fDataProtectionEnabled || set.containsTile(other))
                continue;
            TILE_DEBUG("WIFITILE: requestDownload, adding neighbour, %s", other.toString().c_str());
            add(other, neighbour, "neighbor");
        }
    }
    if (added) {
        fExternal->scheduleTileDownloadIfNecessary();
        checkDownloadSchedule(kPrioritySmallOnly, now);
    }
    return true;
}

void QJWifiTilesManager::requestDownloadsAroundLocation(const QJDaemonLocation& location, PVAbsoluteTime now) {
    QJTilesSet& set = getTilesSet();
    if (set.fNumOfSurroundingCircles < 0)
        return;
    requestDownload(set.fTileType, double(location.coordinate.latitude), double(location.coordinate.longitude),
                    "", fixDetails(set.fNumOfSurroundingCircles, now), now);
}

bool QJWifiTilesManager::addToDownloadList(std::unique_ptr<QJTileFile> tile, const TileId& id,
                                           const QJTileFileDownloadDetails& details) {
    MutexLock lock(mutex());
    PV_ASSERT(tile != nullptr);
    tile->clear();
    tile->setTileId(id);
    tile->setDownloadDetails(details);
    tile->generateUniqueFileName("t");
    PV_ASSERT_MSG(fTilesToDownload.find(id) == fTilesToDownload.end(),
                  "fTilesToDownload.find(tileIdToDownload) == fTilesToDownload.end()");
    // The size the tile joins, before it counts.
    TILE_DEBUG("WIFITILE: addToDownloadList, added, %s, fTilesToDownload.size, %lu", id.toString().c_str(),
               (unsigned long)fTilesToDownload.size());
    fTilesToDownload[id] = std::move(tile);
    return true;
}

unsigned QJWifiTilesManager::getNumOfActiveDownloads() {
    MutexLock lock(mutex());
    unsigned total = 0;
    // Every entry is logged, downloading or not, with the count so far.
    for (auto& [id, tile] : fTilesToDownload) {
        const bool active = tile && tile->hasActiveDownload();
        if (active)
            ++total;
        TILE_DEBUG("WIFITILE: getNumOfActiveDownloads, tile, %s, is being downloaded, %d, total, %d, "
                   "download, %p",
                   id.toString().c_str(), int(active), int(total),
                   tile ? static_cast<void*>(tile->getActiveDownload()) : nullptr);
    }
    return total;
}

bool QJWifiTilesManager::isCurrentTile(QJTileFile& tile) {
    MutexLock lock(mutex());
    const TileId id = tile.getTileId();
    checkWifi(id.tileType);
    const PVAbsoluteTime time = now();
    const QJDaemonLocation last = fLastLocation;
    const double accuracy = last.horizontalAccuracy;
    const double stamp = last.timestamp;
    QJTilesSet& set = getTilesSet();
    const double spanLat = tile.getTileSizeLatitude(), spanLon = tile.getTileSizeLongitude();
    const double margin = std::min(0.01, std::max(spanLat / 20, spanLon / 20));
    const double dLat = double(last.coordinate.latitude) - id.latitude();
    const double dLon = double(last.coordinate.longitude) - id.longitude();
    const bool insideLat = dLat >= -margin && dLat <= spanLat + margin;
    const bool insideLon = dLon >= -margin && dLon <= spanLon + margin;
    const bool known = time - stamp < set.fEncryptionGracePeriod && accuracy > 0;
    const bool current = known && accuracy <= 3000 && insideLat && insideLon;
    TILE_DEBUG("WIFITILE: isCurrentTile, degreesFromCornerLat, %{private}.8lf, degreesFromCornerLon, "
               "%{private}.8lf, inside, %d, %d, isCurrentTile, %d, %d, isCurrentLocationKnown, %d, %s",
               dLat, dLon, insideLat, insideLon, current, set.fDownloadCurrentTileOverCell, known,
               tile.toString().c_str());
    return current;
}

int QJWifiTilesManager::getDownloadConnectionType(QJTileFile& tile) {
    const int r = fReachability;
    const QJTileFileDownloadDetails& details = tile.getDownloadDetails();
    const bool overCell = getTilesSet().fDownloadCurrentTileOverCell;
    const std::string text = tile.toString();
    auto small = [&] { return fSmallDownload.inUse ? 0 : 1; };
    auto large = [&] { return fLargeDownload.inUse ? 0 : 2; };
    if (!isCurrentTile(tile)) {
        if (details.cellIfNotCurrent && r >= 1) {
            TILE_DEBUG("WIFITILE: checkDownloadSchedule, rule, isAllowCellularIfNotCurrent, "
                       "IsOkToDownloadRealtime, %s",
                       text.c_str());
            return small();
        }
        if (r < 2)
            return 0;
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, rule, IsOkToDownloadLarge, %s", text.c_str());
        return large();
    }
    if (details.cellIfCurrent && r > 0) {
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, rule, isCurrent, isAllowCellularIfCurrent,  "
                   "IsOkToDownloadRealtime, %s",
                   text.c_str());
        return small();
    }
    if (r >= 1 && overCell) {
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, rule, isCurrent, fDownloadCurrentTileOverCell, "
                   "IsOkToDownloadRealtime, %s",
                   text.c_str());
        return small();
    }
    if (r < 2)
        return 0;
    TILE_DEBUG("WIFITILE: checkDownloadSchedule, rule, isCurrent, IsOkToDownloadLarge, %s", text.c_str());
    return large();
}

void QJWifiTilesManager::checkDownloadSchedule(DownloadPriority priority, PVAbsoluteTime now) {
    const bool broad = fExternal->isBroadConnection();
    const bool wifiPower = fExternal->isWifiPowerOn();
    MutexLock lock(mutex());
    if (fExternal->isWatch()) {
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, skip on watch");
        return;
    }
    if (!fExternal->areLocationServicesEnabled()) {
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, location services disabled - no tile downloads");
        return;
    }
    if (!fIndexAvailable) {
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, index is not available until first unlock, "
                   "fDataProtectionEnabled, %d",
                   fDataProtectionEnabled);
        return;
    }
    const int r = fReachability;
    if (r < 1) {
        TILE_DEBUG("TILE: checkDownloadSchedule, no data connectivity, avoiding downloads, reachability, %d", r);
        return;
    }
    if (r == 1 && !broad) {
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, no download on none broadband cellular connections");
        return;
    }
    unsigned active = getNumOfActiveDownloads();
    TILE_DEBUG("WIFITILE: checkDownloadSchedule, checking, numOfActiveDownloads, %u, small, %d, large, %d, "
               "realtime, %d, wifiPower, %d",
               active, 1, r >= 2, 1, wifiPower);
    if (active >= 2) {
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, numOfActiveDownloads, %d, not scheduling more", active);
        return;
    }
    if (fSmallDownload.inUse && fLargeDownload.inUse) {
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, both download requests are already in use");
        return;
    }
    if (!fSmallDownload.download && !fLargeDownload.download) {
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, both download requests null, shutdown?");
        return;
    }
    TILE_DEBUG("WIFITILE: checkDownloadSchedule, isLocationValid, %d, isDeviceLocked, %d",
               double(fLastLocation.horizontalAccuracy) > 0, fDataProtectionEnabled);
    std::string lastLocation;
    QJDaemonLocationToString(lastLocation, fLastLocation);
    TILE_DEBUG("WIFITILE: checkDownloadSchedule, lastLocation, %s", lastLocation.c_str());
    QJTilesSet& set = getTilesSet();
    for (auto& [id, tile] : fTilesToDownload) {
        if (fSmallDownload.inUse && fLargeDownload.inUse)
            break;
        if (!tile)
            continue;
        checkWifi(id.tileType);
        const bool current = isCurrentTile(*tile);
        if (!wifiPower) {
            tile->setSkipDownloadReason('W');
            continue;
        }
        if (tile->hasActiveDownload()) {
            tile->setSkipDownloadReason('P');
            continue;
        }
        if (!tile->canRequestBasedOnAttempts(r >= 2, set.fLargeConnectivityExpirationFraction, now)) {
            tile->setSkipDownloadReason('A');
            continue;
        }
        const int c = getDownloadConnectionType(*tile);
        DownloadState* channel = nullptr;
        bool cellular = false;
        if (c == 1) {
            channel = &fSmallDownload;
            cellular = true;
        } else if (c == 2) {
            if (priority == kPrioritySmallOnly) {
                tile->setSkipDownloadReason('L');
                continue;
            }
            channel = &fLargeDownload;
        } else {
            tile->setSkipDownloadReason('C');
            continue;
        }
        if (!channel->download)
            continue;
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, chose, downloadState, %s", channel->name);
        channel->download->setAllowsCellularAccess(cellular);
        // Sleep would otherwise cut the transfer off halfway.
        channel->download->setHoldsPowerAssertion(true);
        std::string base = set.fServerUrl;
        if (!set.fServerUrlOverridden)
            if (std::optional<std::string> configured = PVCountryConfiguration::copyString(set.fServerName))
                base = *configured;
        if (!tile->startDownloading(base, channel->download.get()))
            continue;
        channel->inUse = true;
        channel->startTime = now;
        ++channel->transfer;
        ++active;
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, started downloading, numOfActiveDownloads, %d, tile, %s",
                   active, tile->toString().c_str());
        set.fDebugBytes->addRequests(1);
        set.fDebugBytes->log("startDownloading", r);
        QJTilesManagerUtility::sendTileStartPowerEvent(*tile, &fDataProtectionEnabled, current, cellular);
        TILE_INFO("@TileReq, wifi, start, llsw, %{private}.2lf, %{private}.2lf, reach, %{public}d, url, "
                  "%{private}s",
                  id.latitude(), id.longitude(), r, base.c_str());
        tile->setSkipDownloadReason('D');
        if (active >= 2)
            break;
    }
    TILE_DEBUG("WIFITILE: checkDownloadSchedule, numOfActiveDownloads, %d, tilesToDownload, %lu, small, %d, "
               "large, %d",
               active, (unsigned long)fTilesToDownload.size(), fSmallDownload.inUse, fLargeDownload.inUse);
    if (!fSmallDownload.inUse && !fLargeDownload.inUse) {
        TILE_DEBUG("WIFITILE: checkDownloadSchedule, kNotificationNoActiveDownloads");
        notifyClientsWithData(QJWifiTilesManager_Type::kNotificationNoActiveDownloads,
                              QJWifiTilesManager_Type::NotificationData{}, false);
    }
}

void QJWifiTilesManager::refreshTilesDataIfNeeded() {
    MutexLock lock(mutex());
    const PVAbsoluteTime time = now();
    const bool onWifi = fReachability >= 2;
    QJTilesSet& set = getTilesSet();
    bool added = false;
    for (auto& [id, stored] : set) {
        if (!stored)
            continue;
        const bool expired = stored->hasDataExpired(time, onWifi, set.fLargeConnectivityExpirationFraction);
        const bool should = stored->canRequestBasedOnAttempts(onWifi, set.fLargeConnectivityExpirationFraction, time);
        if (!stored->existsOnServer())
            continue;
        TILE_DEBUG("WIFITILE: refreshTilesDataIfNeeded, isTileDataExpired, %d, isShouldBeDownloaded, %d, "
                   "tile, %s",
                   expired, should, stored->toString().c_str());
        if (!expired || fTilesToDownload.count(id))
            continue;
        std::unique_ptr<QJTileFile> copy = QJTilesManagerUtility::allocateTile(T::WIFI_Location, &fDownloadPolicy);
        if (!copy)
            continue;
        copy->copyExpiration(*stored);
        addToDownloadList(std::move(copy), id, fixDetails(0, time));
        added = true;
    }
    if (added)
        fExternal->scheduleTileDownloadIfNecessary();
}

void QJWifiTilesManager::cleanUpDownloadList(PVAbsoluteTime now) {
    MutexLock lock(mutex());
    TILE_DEBUG("WIFITILE: cleanUpDownloadList, start, isLocked, %d", fDataProtectionEnabled);
    if (QJTileDownloadChannel::listIsFull(fTilesToDownload.size(), fDefaultMaxDownloadListSize))
        cancelAllDownloads();
    unsigned cleaned = 0;
    if (!fDataProtectionEnabled) {
        QJTilesSet& set = getTilesSet();
        for (auto it = fTilesToDownload.begin(); it != fTilesToDownload.end() && !fDataProtectionEnabled;) {
            checkWifi(it->first.tileType);
            QJTileFile* stored = set.findTileFile(it->first);
            const bool refresh = stored && stored->canRequestBasedOnAttempts(
                                               fReachability >= 2, set.fLargeConnectivityExpirationFraction, now);
            const bool active = it->second && it->second->hasActiveDownload();
            if (!refresh && !active && stored && (!it->second || it->second->existsOnServer())) {
                TILE_DEBUG("WIFITILE: cleanUpDownloadList, tileid, %s, available on disc, no need to download",
                           it->first.toString().c_str());
                it = fTilesToDownload.erase(it);
                ++cleaned;
                continue;
            }
            ++it;
        }
    }
    TILE_DEBUG("WIFITILE: cleanUpDownloadList, done,  isLocked, %d, cleanedFiles, %u", fDataProtectionEnabled,
               cleaned);
}

void QJWifiTilesManager::cancelAllDownloads() {
    MutexLock lock(mutex());
    TILE_DEBUG("WIFITILE: cancelAllDownloads, planned, %lu", (unsigned long)fTilesToDownload.size());
    for (DownloadState* channel : {&fLargeDownload, &fSmallDownload}) {
        if (channel->download)
            channel->download->cancelDownload();
        channel->inUse = false;
        ++channel->transfer;
    }
    for (auto& [id, tile] : fTilesToDownload)
        if (tile)
            tile->deleteTempFile();
    fTilesToDownload.clear();
}

QJWifiTilesManager::DownloadList::iterator QJWifiTilesManager::findTileForDownload(QJFileDownload* download) {
    for (auto it = fTilesToDownload.begin(); it != fTilesToDownload.end(); ++it)
        if (download && it->second && it->second->getActiveDownload() == download)
            return it;
    return fTilesToDownload.end();
}

QJWifiTilesManager::DownloadState* QJWifiTilesManager::channelOf(QJFileDownload* download) {
    return QJTileDownloadChannel::of(download, {&fSmallDownload, &fLargeDownload});
}

// ---- Completion and import ----

void QJWifiTilesManager::_tileDownloadCompleted(QJFileDownload* download, bool success, void* context) {
    auto* self = static_cast<QJWifiTilesManager*>(context);
    MutexLock lock(self->mutex());
    TILE_DEBUG("WIFITILE: _tileDownloadCompleted, success, %d", success);
    const DownloadState* channel = self->channelOf(download);
    self->post([self, download, success, transfer = channel ? channel->transfer : 0] {
        MutexLock inner(self->mutex());
        TILE_DEBUG("WIFITILE: _tileDownloadCompleted, success, %d", success);
        const DownloadState* now = self->channelOf(download);
        if ((now ? now->transfer : 0) != transfer) {
            // The list was cancelled after this transfer finished, and the channel's (reused) download
            // may run another tile's transfer by now: this completion is not that one's.
            TILE_ERROR("WifiTile, completion of a cancelled transfer, download, %{public}p, #CloneMe",
                       static_cast<void*>(download));
            return;
        }
        self->tileDownloadCompleted(download, success);
    });
}

void QJWifiTilesManager::tileDownloadCompleted(QJFileDownload* download, bool success) {
    MutexLock lock(mutex());
    auto it = findTileForDownload(download);
    if (it == fTilesToDownload.end()) {
        TILE_ERROR("WifiTile, where did this download request come from?, download, %{public}p, #CloneMe",
                   static_cast<void*>(download));
        // The entry went meanwhile (aged, cleaned): its channel is free again all the same.
        if (DownloadState* channel = channelOf(download)) {
            channel->download->cancelDownload();
            channel->inUse = false;
        }
        return;
    }
    const int32_t code = download->resultCode();
    const PVAbsoluteTime time = now();
    if (success || code == kTileDoesNotExist)
        fDownloadPolicy.reset();
    else
        fDownloadPolicy.recordFailure(time);
    QJTileFile& tile = *it->second;
    checkWifi(it->first.tileType);
    unsigned size = 0;
    const bool decompressed = success && tile.decompress(size);
    TILE_INFO("@TileReq, wifi, downloaded, llsw, %{private}.2lf, %{private}.2lf, success, %{public}d, err, "
              "%{public}d",
              it->first.latitude(), it->first.longitude(), success, code);
    TILE_DEBUG("WIFITILE: tileDownloadCompleted, tile, %s, decompressed, %d, error, %d, doesNotExist, %d, "
               "reachability, %d, isLocked, %d, size, %u",
               tile.toString().c_str(), decompressed, code, code == kTileDoesNotExist, fReachability,
               fDataProtectionEnabled, size);
    if (decompressed) {
        QJTilesSet& set = getTilesSet();
        set.fDebugBytes->addBytesReceived(int32_t(size));
        set.fDebugBytes->addResponses(1);
        set.fDebugBytes->log("tileDownloadCompleted", fReachability);
    }
    tileDecompressionCompleted(download, decompressed, time);
}

void QJWifiTilesManager::tileDecompressionCompleted(QJFileDownload* download, bool decompressed,
                                                    PVAbsoluteTime time) {
    MutexLock lock(mutex());
    auto it = findTileForDownload(download);
    if (it == fTilesToDownload.end()) {
        TILE_ERROR("WifiTile, tileDecompressionCompleted, no tile for download, %{public}p, #CloneMe",
                   static_cast<void*>(download));
        return;
    }
    if (!it->second) {
        TILE_ERROR("Null pointer in fTilesToDownload");
        fTilesToDownload.erase(it);
        checkDownloadSchedule(kPriorityAny, time);
        return;
    }
    checkWifi(it->first.tileType);
    DownloadState* channel = channelOf(download);
    PV_ASSERT_MSG(channel != nullptr, "download == small or large");
    const bool large = channel == &fLargeDownload;
    const TileId id = it->first;
    QJTileFile* tile = it->second.get();
    QJTilesSet& set = getTilesSet();
    const int32_t code = download->resultCode();
    TILE_DEBUG("WIFITILE: tileDecompressionCompleted, tile, %s, success, %d, error, %d, doesNotExist, %d, "
               "reachability, %d",
               tile->toString().c_str(), decompressed, code, code == kTileDoesNotExist, fReachability);
    const bool ok = tile->onDownloadCompleted(decompressed, code == kTileDoesNotExist, time);
    channel->download->cancelDownload();
    channel->inUse = false;
    TILE_DEBUG("WIFITILE: tileDecompressionCompleted, tile, %s, reachability, %d, isLocked, %d, "
               "downloadDuration, %.1lf, downloadState, %s, progress, s, %d, l, %d",
               id.toString().c_str(), fReachability, fDataProtectionEnabled, time - channel->startTime,
               channel->name, fSmallDownload.inUse, fLargeDownload.inUse);
    sendNotificationTileWasDownloaded(ok, *tile, set);
    QJTilesManagerUtility::sendTileCompletionPowerEvent(*tile, ok, fDataProtectionEnabled);
    if (ok) {
        std::unique_ptr<QJTileFile> owned = std::move(it->second);
        fTilesToDownload.erase(it);
        // The stored copy is replaced by the save itself, inside its transaction, and its tile file
        // object by the new one: a download that does not import leaves the old copy in place instead
        // of taking it away first.
        if (QJTileFile* old = set.findTileFile(id)) {
            TILE_DEBUG("WIFITILE: tileDecompressionCompleted, replacing from, %s", old->toString().c_str());
            TILE_DEBUG("WIFITILE: tileDecompressionCompleted, replacing to, %s", owned->toString().c_str());
        }
        const std::string path = owned->getPath();
        std::optional<QJWifiTileHeaderEntry> header =
            saveWifiTileAccessPoints(*fWifiAccessPointLocationService, path, time);
        if (header) {
            updateTileFileObject(std::move(owned), *header, time);
            ::unlink(path.c_str());
            TILE_DEBUG("WIFITILE: tileDecompressionCompleted, added, tileid, %s, tilesMap.size, %lu",
                       id.toString().c_str(), (unsigned long)set.fTilesMap.size());
            fTileSyncManager->handleTileAdded("Download", id.latitude(), id.longitude());
            TILE_DEFAULT("@TileList, wifi, add, llsw, %{private}.2lf, %{private}.2lf, download, size, %{public}lu",
                      id.latitude(), id.longitude(), (unsigned long)set.fTilesMap.size());
        } else if (fileExists(path)) {
            QJTileFile::applyProtection(path.c_str());
        }
        ++set.fDownloadCount;
        if (fReachability == 1)
            ++set.fSmallConnectivityDownloadCount;
        deleteAgedTiles(time);
    }
    checkDownloadSchedule(large ? kPriorityAny : kPrioritySmallOnly, time);
}

void QJWifiTilesManager::sendNotificationTileWasDownloaded(bool tileHeaderParsed, const QJTileFile& tile,
                                                           const QJTilesSet& set) {
    QJWifiTilesManager_Type::NotificationData data;
    const TileId id = tile.getTileId();
    data.tileHeaderParsed = tileHeaderParsed;
    data.tileType = id.tileType;
    data.serverUrl = set.fServerUrl;
    data.serverFilename = id.getServerFileName();
    data.absoluteLocalFilename = tile.getPath();
    TILE_DEBUG("WIFITILE: kNotificationTileWasDownloaded, tileid, %s, tileHeaderParsed, %d, tileType, %d, "
               "serverUrl, %{private}s, serverFilename, %s, absoluteLocalFilename, %s",
               id.toString().c_str(), tileHeaderParsed, data.tileType, data.serverUrl.c_str(),
               data.serverFilename.c_str(), data.absoluteLocalFilename.c_str());
    notifyClientsWithData(QJWifiTilesManager_Type::kNotificationTileWasDownloaded, data, false);
}

std::optional<QJWifiTileHeaderEntry>
QJWifiTilesManager::saveWifiTileAccessPoints(QJWifiAccessPointLocationService& service, const std::string& path,
                                             double accessTime) {
    try {
        return service.saveWifiTileAccessPointEntries(path, accessTime);
    } catch (const QJTileParsingError& error) {
        TILE_FAULT("invalid wifi #tile encountered. now deleting., %{private}s, %{public}s", path.c_str(),
                   error.what());
        deleteRawTileFiles(path);
        return std::nullopt;
    }
}

bool QJWifiTilesManager::updateTileFileObject(std::unique_ptr<QJTileFile> tile, const QJWifiTileHeaderEntry& header,
                                              PVAbsoluteTime now) {
    checkWifi(tile->getTileId().tileType);
    tile->extractPropertiesFromTileHeader(T::WIFI_Location, header, now);
    const TileId id = tile->getTileId();
    getTilesSet().tileFileSlot(id) = std::move(tile);
    return true;
}

QJTileFile* QJWifiTilesManager::addTileFromHeader(const QJWifiTileHeaderEntry& header, PVAbsoluteTime now) {
    MutexLock lock(mutex());
    std::unique_ptr<QJTileFile> tile = QJTilesManagerUtility::allocateTile(T::WIFI_Location, &fDownloadPolicy);
    if (!tile)
        return nullptr;
    tile->extractPropertiesFromTileHeader(T::WIFI_Location, header, now);
    const TileId id = tile->getTileId();
    if (!id.isValid())
        return nullptr;
    std::unique_ptr<QJTileFile>& slot = getTilesSet().tileFileSlot(id);
    slot = std::move(tile);
    return slot.get();
}

void QJWifiTilesManager::addAnyRawWifiTilesToDatabaseThenDelete(PVAbsoluteTime now) {
    MutexLock lock(mutex());
    if (fSideLoading) {
        TILE_DEBUG("Side loading already in progress.");
        return;
    }
    fSideLoading = true;
    addAnyRawWifiTilesToDatabaseThenDeleteRecursive(now, listFilesInDirectory(fRootDirectory));
}

void QJWifiTilesManager::addAnyRawWifiTilesToDatabaseThenDeleteRecursive(PVAbsoluteTime now,
                                                                         std::vector<std::string> names) {
    MutexLock lock(mutex());
    if (fDataProtectionEnabled) {
        TILE_DEFAULT("#tiles, data protection enabled, ending side load.");
        fSideLoading = false;
        return;
    }
    if (names.empty()) {
        TILE_DEFAULT("#tiles, finished side-loading raw wifi tiles from disk");
        fSideLoading = false;
        return;
    }
    const std::string name = names.back();
    if (isRawWifiTileFileName(name)) {
        const std::string path = fRootDirectory + "/" + name;
        TILE_DEFAULT("#tiles, side loading wifi tile from disk, %{private}s", path.c_str());
        addWifiTileToDatabaseAndDelete(path, now);
    }
    deleteAgedTiles(now);
    names.pop_back();
    post([this, names = std::move(names)]() mutable {
        addAnyRawWifiTilesToDatabaseThenDeleteRecursive(this->now(), std::move(names));
    });
}

void QJWifiTilesManager::addWifiTileToDatabaseAndDelete(const std::string& path, PVAbsoluteTime now) {
    MutexLock lock(mutex());
    if (!QJTileFile::setProtectionClass(path.c_str(), QJTileFile::kClassC)) {
        TILE_ERROR("#warning, failed to unlock wifi tile, %{private}s", path.c_str());
        return;
    }
    const std::string plist = path + QJTileFile::plistExtension;
    QJNameValuePair properties;
    const bool hasProperties = fileExists(plist) && properties.loadFromFile(plist.c_str());
    double atime = now, stime = 0;
    if (hasProperties) {
        properties.get("atime", atime);
        properties.get("stime", stime);
        if (!std::isfinite(atime))
            atime = now;
    }
    std::optional<QJWifiTileHeaderEntry> header =
        saveWifiTileAccessPoints(*fWifiAccessPointLocationService, path, atime);
    if (!header) {
        if (fileExists(path)) {
            QJTileFile::applyProtection(path.c_str());
            TILE_ERROR("#warning, failed to save wifi #tile in db, %{private}s", path.c_str());
        }
        return;
    }
    if (hasProperties && std::isfinite(stime))
        fWifiAccessPointLocationService->updateWristaraSyncTimestampForTile(header->getTileKey(), stime);
    addTileFromHeader(*header, now);
    TILE_DEFAULT("@TileList, wifi, add, llsw, %{private}.2lf, %{private}.2lf, rawfile, size, %{public}lu",
              header->getSouthwestLatitude(), header->getSouthwestLongitude(),
              (unsigned long)getTilesSet().fTilesMap.size());
    fTileSyncManager->handleTileAdded("RawFile", header->getSouthwestLatitude(), header->getSouthwestLongitude());
    deleteRawTileFiles(path);
}

bool QJWifiTilesManager::isRawWifiTileFileName(const std::string& name) {
    if (name.size() != 9 || name[0] != 't')
        return false;
    return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void QJWifiTilesManager::deleteRawTileFiles(const std::string& path) {
    if (fileExists(path))
        ::unlink(path.c_str());
    const std::string plist = path + QJTileFile::plistExtension;
    if (fileExists(plist))
        ::unlink(plist.c_str());
}

std::string QJWifiTilesManager::makeRawTilePath(const TileId& id) {
    std::unique_ptr<QJTileFile> tile = QJTilesManagerUtility::allocateTile(id.tileType, nullptr);
    if (!tile)
        return {};
    tile->setTileId(id);
    if (!tile->generateUniqueFileName("t"))
        return {};
    return tile->getLocalFilename();
}
