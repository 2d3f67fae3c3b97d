// The tiles manager's download pipeline: requests and the download list, the scheduler with its two
// channels, the completion steps, and the status and companion changes that reach it.
#include "Daemon/Core/Diagnostics/QJDebugBytes.h"
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManager.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJEntryCacheBase.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Net/PVCountryConfiguration.h"
#include "Platform/Net/PVURL.h"

#include <cmath>

namespace {

using T = QJTilesManager_Type;

// Both intervals are in seconds, the unit of PVAbsoluteTime, and both are bypassed when a clearly
// better location arrives; see force in onLocationNotification. The two values after them are
// distances in metres.
constexpr double kPredownloadInterval = 600;
constexpr double kProtectionCheckInterval = 330;
constexpr double kPredownloadMaximumAccuracy = 5000;
constexpr double kFarDemTileDistance = 250000;
constexpr int32_t kTileDoesNotExist = kPVURLErrorFileDoesNotExist; // -1100, the mapped 404

// A server path stays a path below the set's server URL: plain components only.
bool isAcceptableServerPath(const std::string& path) {
    if (path.empty() || path.size() > 1024 || path.front() == '/')
        return false;
    size_t start = 0;
    // The bound is <= and not < so that a trailing slash is noticed: for "a/b/" start ends at 4,
    // the length, and the empty last part is refused. For "a/b" start goes 0, 2, 4 and the loop
    // stops past the length of 3. A doubled slash also gives an empty part.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        // The unsigned type matters: isalnum is undefined for negative values other than EOF,
        // which bytes above 127 become where char is signed. Percent signs, colons and question
        // marks are not in the list, so a path cannot carry an escape, a scheme or a query.
        for (unsigned char c : part)
            if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.'))
                return false;
        start = end + 1;
    }
    return true;
}

} // namespace

// A connected companion counts as a large link even while fReachability is 0. The result goes into
// the retry and expiry tests of a tile together with the set's
// fLargeConnectivityExpirationFraction.
bool QJTilesManager::isLargeConnectivity() const {
    return fReachability >= 2 || fIsCompanionConnected;
}

// ---- Requests ----

bool QJTilesManager::requestDownload(TileType tileType, double latitude, double longitude, sec_key_t key,
                                     const std::string& path, const QJTileFileDownloadDetails& details,
                                     PVAbsoluteTime now) {
    // The return value tells whether the request was accepted, not whether a download follows: an
    // inactive set, a readable tile that needs no refresh and a DEM tile without availability all
    // give true. False means a refused path, an invalid id, no file index yet or a missing key.
    TileId id(tileType);
    id.path = path;
    QJTilesSet& set = getTilesSet(tileType);
    if (!set.fActive) {
        TILE_DEBUG("TILE: requestDownload, type, %d, %s, not active", int(tileType),
                   set.fTileTypeName.c_str());
        return true;
    }
    // The mutex has to be recursive: predownloadTilesForLocation already holds it when it calls in
    // here, and addToDownloadList takes it once more further down.
    MutexLock lock(mutex());
    if (!path.empty() && !isAcceptableServerPath(path)) {
        TILE_ERROR("TileMgr, requestDownload, refused path, %{private}s, #CloneMe", path.c_str());
        return false;
    }
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, latitude, longitude, set.fTileDeltaLatitude,
                                                          set.fTileDeltaLongitude, key);
    if (!id.isValid()) {
        TILE_ERROR("@TileError, RequestID, ll, %{private}.3lf, %{private}.3lf, tid, %d, %d, %d", latitude,
                   longitude, int(tileType), id.tileX, id.tileY);
        return false;
    }
    TILE_DEBUG("TILE: requestDownload, type, %d, %s, location, %14.8lf, %14.8lf, id, %s, reachbility, %d, "
               "details, %s",
               int(tileType), set.fTileTypeName.c_str(), latitude, longitude, id.toString().c_str(),
               fReachability, details.toString().c_str());
    TILE_INFO("@TileReq, %{public}s, request, llsw, %{private}.2lf, %{private}.2lf",
              set.fTileTypeName.c_str(), id.latitude(), id.longitude());
    // Without the index the set cannot tell which tiles are already on disk, and a request would
    // fetch them again.
    if (!fIndexedAvailableFiles) {
        TILE_DEBUG(
            "TILE: requestDownload, index is not available until first unlock, fDataProtectionEnabled, %d",
            fDataProtectionEnabled);
        return false;
    }
    if (key == TileId::kNoKey && set.fSecKeyActive) {
        TILE_DEBUG("TILE: requestDownload, ignoring request, no sec_key");
        return false;
    }
    const bool large = isLargeConnectivity();
    auto listed = fTilesToDownload.find(id);
    const bool isListed = listed != fTilesToDownload.end();
    QJTileFile* held = set.findTileFile(id);
    // A set can know a tile without having an object for it, so the entry and the object are
    // looked up separately. A held tile with no object counts as unreadable, just like one whose
    // file cannot be accessed at the moment.
    const bool isHeld = set.containsTile(id);
    const bool unreadable = isHeld && (!held || !isAccessible(*held));
    TILE_DEBUG("TILE: requestDownload, tileId=%s isAlreadyDownloaded, %d, isBeingDownloaded, %d, "
               "shouldDownloadedBasedOnPermissions, %d, isAlreadyDownloaded, %d",
               id.toString().c_str(), isHeld, isListed, unreadable, isHeld);
    bool add = false, schedule = false;
    if (!isHeld || unreadable) {
        if (isListed) {
            // A repeated request makes no second entry. Its details are merged into the listed
            // one, and the schedule is checked again because the merged details may now permit a
            // download that was not allowed before.
            const QJTileFileDownloadDetails merged = details.mergedWith(listed->second->getDownloadDetails());
            listed->second->setDownloadDetails(merged);
            TILE_DEBUG("TILE: requestDownload, tileid, %s, will be downloaded, details, %s",
                       id.toString().c_str(), merged.toString().c_str());
            schedule = true;
        } else if (isHeld && fDataProtectionEnabled) {
            // A held tile that cannot be read while data protection is on is fetched again only at
            // reachability 2, or at 1 if the request asks for it. With reachability 1 and
            // redownload false nothing is added. With protection off, an unlisted unreadable tile
            // matches no branch and is left alone.
            add = fReachability == 2 || (fReachability == 1 && details.redownload);
            TILE_DEBUG("TILE: requestDownload, tileid, %s, is locked will be redownloaded, details, %s, "
                       "allowRedownload, %d, isAddToDownloadList, %d",
                       id.toString().c_str(), details.toString().c_str(), details.redownload, add);
        } else if (!isHeld) {
            add = true;
            TILE_DEBUG("TILE: requestDownload, tileid, %.8lf, %8lf, will be downloaded, details, %s",
                       latitude, longitude, details.toString().c_str());
        }
    } else {
        // A readable tile is fetched again only when canRequestBasedOnAttempts agrees. The
        // timestamp update is independent of that: it happens whether or not a refresh follows,
        // and also when the tile is already on the list.
        const bool refresh =
            held->canRequestBasedOnAttempts(large, set.fLargeConnectivityExpirationFraction, now);
        TILE_DEBUG("TILE: requestDownload, tileid, %s, already available, isUpdateMTimestamp, %d, "
                   "isShouldBeRefreshed, %d, isBeingDownloaded, %d",
                   id.toString().c_str(), details.updateMTimestamp, refresh, isListed);
        if (details.updateMTimestamp)
            QJTileFile::touchMTimeAt(*held, now);
        if (!isListed && refresh) {
            add = true;
            TILE_DEBUG("TILE: requestDownload, refresh download, %s", id.toString().c_str());
        }
    }
    if (tileType == T::DEM) {
        if (QJDaemonSettings::instance()->getExact("ForceDownloadDEMTiles", fForceDownloadDEMTiles))
            TILE_DEBUG("TILE: DEM,fForceDownloadDEMTiles, %d", fForceDownloadDEMTiles);
        // Only the adding of the centre tile is stopped here. Details merged into a listed entry
        // stay merged, and the neighbours are still tried, each with an availability test of its
        // own.
        if (add && !fForceDownloadDEMTiles && !fDemTileAvailability.isTileAvailable(latitude, longitude)) {
            TILE_DEBUG("TILE: skip, no availability tile");
            add = false;
        }
    }
    std::unique_ptr<QJTileFile> centre;
    if (add && !(centre = QJTilesManagerUtility::allocateTile(tileType, &fDownloadPolicy)))
        add = false; // a type without a tile class (logged)
    if (add) {
        addToDownloadList(std::move(centre), id, details);
        TILE_INFO(
            "@TileReq, %{public}s, onlist, llsw, %{private}.2lf, %{private}.2lf, center, size, %{public}ld",
            set.fTileTypeName.c_str(), id.latitude(), id.longitude(), long(fTilesToDownload.size()));
        schedule = true;
    }
    requestNeighbours(set, id, details, schedule);
    // Posted and not called, so that the check looks at the list after this request has put in the
    // centre and its neighbours together.
    if (schedule)
        post([this, now] { checkDownloadSchedule(now); });
    return true;
}

void QJTilesManager::requestNeighbours(QJTilesSet& set, const TileId& centre,
                                       const QJTileFileDownloadDetails& details, bool& schedule) {
    // Neighbours do not inherit the permission to use cellular or to be fetched again. Such a tile
    // goes over cellular only if it becomes the current one in a set with
    // fDownloadCurrentTileOverCell, or if a later request merges the flags in. The timestamp is
    // kept, because deleteAgedDownloadItems measures age from it.
    QJTileFileDownloadDetails neighbour = details;
    neighbour.cellIfCurrent = neighbour.cellIfNotCurrent = neighbour.redownload = false;
    const int n = details.numNeighbors;
    // The square around the centre has 2n + 1 tiles on a side, less the centre itself:
    // numNeighbors 1 gives 8 candidates and 2 gives 24. With 0 only the skipped centre is visited,
    // and a negative value never enters the loop.
    for (int dy = -n; dy <= n; ++dy) {
        for (int dx = -n; dx <= n; ++dx) {
            if (dy == 0 && dx == 0)
                continue;
            TileId id = centre;
            id.offset(dy, dx, float(set.fTileDeltaLatitude), float(set.fTileDeltaLongitude));
            if (!id.isValid()) {
                TILE_DEBUG("TILE: requestDownload, out of boundaries, y, %d, x, %d, tile_y, %d, tile_x, %d, "
                           "neighbourTileID, %s",
                           dy, dx, id.tileY, id.tileX, id.toString().c_str());
                continue;
            }
            TILE_DEBUG("TILE: requestDownload, y, %d, x, %d, tile_y, %d, tile_x, %d, neighbourTileID, %s", dy,
                       dx, id.tileY, id.tileX, id.toString().c_str());
            // Half a tile is added in both directions so that the tested point lies inside the
            // tile and not on the corner its id stands for. With a corner at latitude 37.0 and a
            // step of 0.5 the test is made at 37.25.
            if (set.fTileType == T::DEM &&
                !fDemTileAvailability.isTileAvailable(id.latitude() + set.fTileDeltaLatitude / 2,
                                                      id.longitude() + set.fTileDeltaLongitude / 2))
                continue;
            // A neighbour already held is skipped even if its data is old; refreshing is left to
            // refreshTilesDataIfNeeded or to a request for that very tile. While data protection
            // is on, no neighbour is added at all.
            if (fTilesToDownload.count(id) || fDataProtectionEnabled || set.containsTile(id))
                continue;
            std::unique_ptr<QJTileFile> tile =
                QJTilesManagerUtility::allocateTile(set.fTileType, &fDownloadPolicy);
            if (!tile)
                continue;
            TILE_DEBUG("TILE: requestDownload, adding neighbour, %s", id.toString().c_str());
            addToDownloadList(std::move(tile), id, neighbour);
            TILE_INFO("@TileReq, %{public}s, onlist, llsw, %{private}.2lf, %{private}.2lf, neighbor, size, "
                      "%{public}ld",
                      set.fTileTypeName.c_str(), id.latitude(), id.longitude(),
                      long(fTilesToDownload.size()));
            schedule = true;
        }
    }
}

// Takes ownership of the tile. The caller must have made sure that the id is not listed yet, as
// the asserts demand, because the assignment into the map would otherwise destroy the earlier
// entry's tile. The id is stored both as the key and in the tile, so the two agree.
bool QJTilesManager::addToDownloadList(std::unique_ptr<QJTileFile> tile, const TileId& id,
                                       const QJTileFileDownloadDetails& details) {
    MutexLock lock(mutex());
    PV_ASSERT(tile != nullptr);
    PV_ASSERT(fTilesToDownload.count(id) == 0);
    tile->clear();
    tile->setTileId(id);
    tile->setDownloadDetails(details);
    tile->generateUniqueFileName("t");
    fTilesToDownload[id] = std::move(tile);
    TILE_DEBUG("TILE: addToDownloadList, added, %s, fTilesToDownload.size, %lu", id.toString().c_str(),
               (unsigned long)fTilesToDownload.size());
    return true;
}

void QJTilesManager::cleanUpDownloadList(PVAbsoluteTime now) {
    MutexLock lock(mutex());
    TILE_DEBUG("TILE: cleanUpDownloadList, start, isLocked, %d", fDataProtectionEnabled);
    // A full list is emptied as a whole, running transfers included, instead of being trimmed. The
    // loop below then finds nothing, and tiles that are still needed have to be requested again.
    if (QJTileDownloadChannel::listIsFull(fTilesToDownload.size(), fDefaultMaxDownloadListSize))
        cancelAllDownloads();
    unsigned cleaned = 0;
    // With data protection on, a held tile may be listed precisely because it cannot be read, so
    // nothing is dropped then. Otherwise an entry goes when its tile is held, needs no refresh and
    // has no transfer running; one marked as missing on the server stays.
    if (!fDataProtectionEnabled) {
        for (auto it = fTilesToDownload.begin(); it != fTilesToDownload.end();) {
            QJTileFile* tile = it->second.get();
            QJTilesSet& set = getTilesSet(it->first.tileType);
            QJTileFile* held = set.findTileFile(it->first);
            const bool isHeld = set.containsTile(it->first);
            const bool wanted = held && held->canRequestBasedOnAttempts(
                                            fReachability > 1, set.fLargeConnectivityExpirationFraction, now);
            if (!wanted && tile && !tile->hasActiveDownload() && isHeld && tile->existsOnServer()) {
                TILE_DEBUG("TILE: cleanUpDownloadList, tileid, %s, available on disc, no need to download",
                           it->first.toString().c_str());
                it = fTilesToDownload.erase(it);
                ++cleaned;
                continue;
            }
            ++it;
        }
    }
    TILE_DEBUG("TILE: cleanUpDownloadList, done,  isLocked, %d, cleanedFiles, %u", fDataProtectionEnabled,
               cleaned);
}

void QJTilesManager::cancelAllDownloads() {
    MutexLock lock(mutex());
    const PVAbsoluteTime begin = PVAbsoluteTimeGetCurrent();
    const uint64_t beginTicks = PVMachAbsoluteTime();
    const unsigned long planned = fTilesToDownload.size();
    TILE_DEBUG("TILE: cancelAllDownloads, planned, %lu", planned);
    // Both channels are stopped before the list is cleared, while the tiles they are loading still
    // exist.
    for (DownloadState* channel : {&fLargeDownload, &fSmallDownload}) {
        if (channel->download) {
            channel->download->cancelDownload();
            channel->inUse = false;
            // Makes completions that are already posted stale. If transfer 7 has finished and its
            // block is still queued, the counter now reads 8 and isStaleCompletion turns the block
            // away, even when the same download object has since started on another tile.
            ++channel->transfer;
        }
    }
    for (auto& [id, tile] : fTilesToDownload) {
        if (tile) {
            tile->deleteFile();
            tile->deleteTempFile();
        }
    }
    fTilesToDownload.clear();
    TILE_INFO("{\"msg\":\"QJTilesManager::cancelAllDownloads\", \"event\":\"elapsed\", \"begin\":%llu, "
              "\"end\":%llu, \"elapsed_s\":%.3lf, \"planned\":%lu}",
              (unsigned long long)beginTicks, (unsigned long long)PVMachAbsoluteTime(),
              PVAbsoluteTimeGetCurrent() - begin, planned);
}

// Drops entries that are too old or, for DEM tiles, too far away. Distance counts only with a
// recent location and while the tile has no local file. The channels are not touched here: if a
// transfer of a dropped entry still reports back, tileDownloadCompleted finds no entry and frees
// its channel.
void QJTilesManager::deleteAgedDownloadItems(DownloadList& list, PVAbsoluteTime now) {
    MutexLock lock(mutex());
    const PVAbsoluteTime begin = PVAbsoluteTimeGetCurrent();
    const uint64_t beginTicks = PVMachAbsoluteTime();
    TILE_DEBUG("TILE: deleteAgedDownloadItems, start");
    const QJDaemonLocation location = fLastKnownLocation;
    const bool usable = QJTilesManagerUtility::isLocationRecent(location, now);
    QJDistanceCalc distance;
    unsigned deleted = 0;
    for (auto it = list.begin(); it != list.end();) {
        QJTileFile* tile = it->second.get();
        const TileId& id = it->first;
        const bool far = tile && usable && id.tileType == T::DEM && !tile->localFileExists() &&
                         distance.calculateDistanceBetweenCoordinates(
                             location.coordinate.latitude, location.coordinate.longitude, id.latitude(),
                             id.longitude(), 0) >= kFarDemTileDistance;
        // The absolute difference also catches entries stamped ahead of now, as after the clock
        // was set back. With a limit of 100 s, an entry 150 s old and one stamped 150 s in the
        // future are both dropped.
        const bool aged =
            !tile || std::fabs(now - tile->getDownloadDetails().timestamp) >= fDefaultMaxTileAge;
        if (!far && !aged) {
            ++it;
            continue;
        }
        if (tile)
            tile->deleteFile();
        // id refers to the key inside the list entry, so what the log line needs is copied before
        // erase destroys it.
        const std::string name = QJTileTypeName(id.tileType);
        const double lat = id.latitude(), lon = id.longitude();
        it = list.erase(it);
        TILE_INFO(
            "@TileReq, %{public}s, rmlist, llsw, %{private}.2lf, %{private}.2lf, aged, size, %{public}ld",
            name.c_str(), lat, lon, long(list.size()));
        ++deleted;
    }
    TILE_DEBUG("TILE: deleteAgedDownloadItems, deleted, %u, done", deleted);
    TILE_INFO("{\"msg\":\"Finished QJTilesManager::deleteAgedDownloadItems\", \"deleted\":%u}", deleted);
    TILE_INFO("{\"msg\":\"QJTilesManager::deleteAgedDownloadItems\", \"event\":\"elapsed\", \"begin\":%llu, "
              "\"end\":%llu, \"elapsed_s\":%.3lf, \"now_s\":%.1lf}",
              (unsigned long long)beginTicks, (unsigned long long)PVMachAbsoluteTime(),
              PVAbsoluteTimeGetCurrent() - begin, now);
}

// Lists a fresh tile object for each held tile whose data has expired; the held one stays in the
// set until tileDecompressionCompleted replaces it. Expiry alone decides here. The attempts result
// is merely logged, and checkDownloadSchedule makes that test on the listed tile before starting
// it.
void QJTilesManager::refreshTilesDataIfNeeded(QJTilesSet& set) {
    MutexLock lock(mutex());
    const PVAbsoluteTime time = now();
    const bool large = isLargeConnectivity();
    bool added = false;
    for (auto& [id, held] : set) {
        if (!held || !held->existsOnServer())
            continue;
        const float factor = set.fLargeConnectivityExpirationFraction;
        const bool expired = held->hasDataExpired(time, large, factor);
        const bool should = held->canRequestBasedOnAttempts(large, factor, time);
        TILE_DEBUG(
            "TILE: refreshTilesDataIfNeeded, isTileDataExpired, %d, isShouldBeDownloaded, %d, tile, %s",
            expired, should, held->toString().c_str());
        if (fTilesToDownload.count(id) || !expired)
            continue;
        std::unique_ptr<QJTileFile> fresh =
            QJTilesManagerUtility::allocateTile(set.fTileType, &fDownloadPolicy);
        if (!fresh)
            continue;
        fresh->copyExpiration(*held);
        QJTileFileDownloadDetails details;
        details.timeout = -1.0;
        // deleteAgedDownloadItems measures the age of the entry from this stamp, so it has to be
        // the time of listing.
        details.timestamp = time;
        addToDownloadList(std::move(fresh), id, details);
        added = true;
    }
    if (added)
        post([this, time] { checkDownloadSchedule(time); });
}

void QJTilesManager::onLocationNotification(int notification, const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    constexpr int kLocationLeech = 5;
    if (!fIndexedAvailableFiles) {
        TILE_DEBUG("TILE: onLocationNotification, index is not available until first unlock, "
                   "fDataProtectionEnabled, %d",
                   fDataProtectionEnabled);
        // Even before the files are indexed the location is remembered, so that it is at hand for
        // the first schedule check after indexing.
        if (notification == kLocationLeech)
            fLastKnownLocation = location;
        return;
    }
    if (notification != kLocationLeech) {
        const char* name = QJLocationProvider_Type::notificationName(notification);
        TILE_DEBUG("TILE: onLocationNotification, unknown notificaiton, %d, %s", notification,
                   name ? name : std::to_string(notification).c_str());
        return;
    }
    const PVAbsoluteTime time = now();
    // Compares against the previous location, so it must be worked out before fLastKnownLocation
    // is overwritten. Going from an accuracy of 500 to 20 forces the checks at once; going from 80
    // to 20 does not, because 80 is already within the 100 m limit.
    const bool force = fLastKnownLocation.horizontalAccuracy > 100 &&
                       fLastKnownLocation.horizontalAccuracy > location.horizontalAccuracy;
    std::string text;
    QJDaemonLocationToString(text, location);
    TILE_DEBUG(
        "TILE: onLocationNotification, fLastDavezadaZownloadCheckTimestamp, %.1lf, isForceLocationCheck, %d, "
        "fLastLocationProtectionCheckTimestamp, %.1f, leech location, %{private}s",
        fLastDavezadaZownloadCheckTimestamp, force, fLastLocationProtectionCheckTimestamp, text.c_str());
    // Has to be stored before the traversal below, because predownloadTilesForLocation and
    // checkDownloadSchedule read the position from this field and not from a parameter.
    fLastKnownLocation = location;
    const double accuracy = location.horizontalAccuracy;
    // A negative accuracy marks an invalid position and is refused, as is one worse than 5000 m,
    // even when force is set. The timestamp moves only when a pass has run, so a refused location
    // does not use up the interval: if one of 6000 m comes 700 s after the last pass, the next
    // usable one still runs immediately.
    if ((time - fLastDavezadaZownloadCheckTimestamp >= kPredownloadInterval || force) && accuracy >= 0 &&
        accuracy <= kPredownloadMaximumAccuracy) {
        traverseAllTilesSets("predownloadTilesForLocation",
                             [this, time](QJTilesSet& set) { predownloadTilesForLocation(set, time); });
        checkDownloadSchedule(time);
        updateTileLocationRelevancy(fLastKnownLocation);
        fLastDavezadaZownloadCheckTimestamp = time;
    }
    // The protection check keeps its own timestamp and has no accuracy limit, so it can run on a
    // location that was too poor for predownloading.
    if (fDataProtectionEnabled &&
        (time - fLastLocationProtectionCheckTimestamp >= kProtectionCheckInterval || force)) {
        updateProtectionClass("onLocationNotification", fLastKnownLocation, false);
        fLastLocationProtectionCheckTimestamp = time;
    }
}

void QJTilesManager::predownloadTilesForLocation(QJTilesSet& set, PVAbsoluteTime time) {
    MutexLock lock(mutex());
    if (set.fTileType == T::DEM && !QJPlatformInfo::supportsGnssDaemonTiles())
        return;
    // A negative number of circles switches predownloading off for the set, whereas 0 still
    // requests the single tile under the location. As no key is passed below, requestDownload
    // turns the request down for sets with fSecKeyActive.
    if (set.fNumOfSurroundingCircles < 0)
        return;
    QJTileFileDownloadDetails details;
    details.cellIfCurrent = set.fDownloadCurrentTileOverCell;
    details.timeout = -1.0;
    details.numNeighbors = set.fNumOfSurroundingCircles;
    details.timestamp = time;
    requestDownload(TileType(set.fTileType), fLastKnownLocation.coordinate.latitude,
                    fLastKnownLocation.coordinate.longitude, TileId::kNoKey, "", details, time);
}

// ---- Scheduling ----

unsigned QJTilesManager::getNumOfActiveDownloads() {
    MutexLock lock(mutex());
    unsigned total = 0;
    // Counts tiles with a download attached, not channels marked inUse. The scheduler tests both,
    // so a slot is filled only when the list and the channels each leave room.
    for (auto& [id, tile] : fTilesToDownload) {
        if (tile && tile->hasActiveDownload()) {
            ++total;
            TILE_DEBUG(
                "TILE: getNumOfActiveDownloads, tile, %s, is being downloaded, %d, total, %d, download, %p",
                id.toString().c_str(), 1, total, static_cast<void*>(tile->getActiveDownload()));
        }
    }
    return total;
}

// A completion brings nothing but its download object, so the tile is found by comparing pointers
// along the list. A null download matches no entry. The end iterator tells the caller that the
// entry has gone in the meantime.
QJTilesManager::DownloadList::iterator QJTilesManager::findDownloadListEntry(QJFileDownload* download) {
    for (auto it = fTilesToDownload.begin(); it != fTilesToDownload.end(); ++it)
        if (it->second && download && it->second->getActiveDownload() == download)
            return it;
    return fTilesToDownload.end();
}

QJTilesManager::DownloadState* QJTilesManager::channelOf(QJFileDownload* download) {
    return QJTileDownloadChannel::of(download, {&fSmallDownload, &fLargeDownload});
}

// Goes through the list once and starts at most one transfer on each of the two channels. The
// early returns leave the list untouched, and a later call from a request, a completion or a
// location, reachability or companion change tries again. Callers may already hold the mutex.
void QJTilesManager::checkDownloadSchedule(PVAbsoluteTime time) {
    const bool broad = fExternal->isBroadConnection();
    MutexLock lock(mutex());
    if (!fExternal->areLocationServicesEnabled()) {
        TILE_DEBUG("TILE: checkDownloadSchedule, location services disabled - no tile downloads");
        return;
    }
    if (!fIndexedAvailableFiles) {
        TILE_DEBUG("TILE: checkDownloadSchedule, index is not available until first unlock, "
                   "fDataProtectionEnabled, %d",
                   fDataProtectionEnabled);
        return;
    }
    if (fDataProtectionEnabled && fDefaultDisableTilesWhileLocked) {
        TILE_DEBUG("TILE: checkDownloadSchedule, no tiles while locked");
        return;
    }
    const int r = fReachability;
    const bool c = fIsCompanionConnected;
    // With reachability 0 and a companion connected both are true. With reachability 1 and no
    // companion only small is true, and a tile then needs one of the cellular rules below to be
    // allowed.
    const bool small = r >= 1 || c;
    const bool large = r >= 2 || c;
    if (!small) {
        TILE_DEBUG("TILE: checkDownloadSchedule, no data connectivity, avoiding downloads");
        return;
    }
    if (r == 1 && !broad) {
        TILE_DEBUG("TILE: checkDownloadSchedule, no download on none broadband cellular connections");
        return;
    }
    unsigned n = getNumOfActiveDownloads();
    TILE_DEBUG("TILE: checkDownloadSchedule, checking, numOfActiveDownloads, %u, small, %d, large, %d", n,
               small, large);
    if (n >= 2) {
        TILE_DEBUG("TILE: checkDownloadSchedule, numOfActiveDownloads, %d, not scheduling more", n);
        return;
    }
    if (fSmallDownload.inUse && fLargeDownload.inUse) {
        TILE_DEBUG("TILE: checkDownloadSchedule, both download requests are already in use");
        return;
    }
    if (!fSmallDownload.download && !fLargeDownload.download) {
        TILE_DEBUG("TILE: checkDownloadSchedule, both download requests null, shutdown?");
        return;
    }
    const QJDaemonLocation location = fLastKnownLocation;
    TILE_DEBUG("TILE: checkDownloadSchedule, isLocationValid, %d, isDeviceLocked, %d",
               location.horizontalAccuracy > 0, fDataProtectionEnabled);
    std::string lastLocation;
    QJDaemonLocationToString(lastLocation, location);
    TILE_DEBUG("TILE: checkDownloadSchedule, lastLocation, %{private}s", lastLocation.c_str());
    for (auto& [id, tile] : fTilesToDownload) {
        if (fSmallDownload.inUse && fLargeDownload.inUse)
            break;
        if (!tile)
            continue;
        if (!isSupportedTileType(id.tileType)) {
            TILE_FAULT("TileType Assertion failed, %{public}s",
                       "QJTilesManager::isSupportedTileType(tile->getTileType())");
            PV_ASSERT_MSG(false, "QJTilesManager::isSupportedTileType(tile->getTileType())");
        }
        QJTilesSet& set = getTilesSet(id.tileType);
        // A tile that may not be tried now keeps its place in the list, so a later pass can pick
        // it up without a new request.
        if (!tile->canRequestBasedOnAttempts(large, set.fLargeConnectivityExpirationFraction, time)) {
            if (tile->existsOnServer())
                TILE_DEBUG("TILE: checkDownloadSchedule, isShouldDownload is not true, exists on server, %d",
                           1);
            continue;
        }
        const bool current =
            QJTilesManagerUtility::isCurrentTile(*tile, set.fEncryptionGracePeriod, location, time);
        if (tile->hasActiveDownload())
            continue;
        if (n >= 2)
            break;
        const QJTileFileDownloadDetails& details = tile->getDownloadDetails();
        bool allowed = true, cell = false;
        const std::string text = tile->toString();
        // The first matching rule decides, and it picks the channel too. The cellular rules stand
        // before the large ones, so a current tile with cellIfCurrent uses fSmallDownload even on
        // a large link. At reachability 1 without a companion, a tile that is not current and
        // lacks cellIfNotCurrent matches no rule and stays listed.
        if (current && details.cellIfCurrent) {
            cell = true;
            TILE_DEBUG("TILE: checkDownloadSchedule, rule, isCurrent, isAllowCellularIfCurrent,  "
                       "IsOkToDownloadRealtime, %s",
                       text.c_str());
        } else if (current && set.fDownloadCurrentTileOverCell) {
            cell = true;
            TILE_DEBUG("TILE: checkDownloadSchedule, rule, isCurrent, fDownloadCurrentTileOverCell, "
                       "IsOkToDownloadRealtime, %s",
                       text.c_str());
        } else if (current && large) {
            TILE_DEBUG("TILE: checkDownloadSchedule, rule, isCurrent, IsOkToDownloadLarge, %s", text.c_str());
        } else if (!current && details.cellIfNotCurrent) {
            cell = true;
            TILE_DEBUG(
                "TILE: checkDownloadSchedule, rule, isAllowCellularIfNotCurrent, IsOkToDownloadRealtime, %s",
                text.c_str());
        } else if (!current && large) {
            TILE_DEBUG("TILE: checkDownloadSchedule, rule, IsOkToDownloadLarge, %s", text.c_str());
        } else {
            allowed = false;
        }
        TILE_DEBUG(
            "TILE: checkDownloadSchedule, isShouldDownload, %d, isAllowDownload, %d, isCurrentTile, %d, "
            "isAllowCellular, %d, check, %s, details, %s",
            1, allowed, current, cell, text.c_str(), details.toString().c_str());
        if (!allowed)
            continue;
        DownloadState& channel = cell ? fSmallDownload : fLargeDownload;
        // A busy channel skips the tile but does not end the loop, since a later tile may fit the
        // other channel. Two tiles meant for the same channel therefore run one after the other.
        if (channel.inUse || !channel.download)
            continue;
        TILE_DEBUG("TILE: checkDownloadSchedule, chose, downloadState, %s", channel.name);
        if (!startTransfer(*tile, set, channel, cell))
            continue;
        channel.startTime = time;
        channel.inUse = true;
        // This number identifies the transfer to isStaleCompletion. The mutex is held from the
        // start of the transfer up to here, so a completion callback on another thread, which
        // locks it first, reads the new number and not the previous one.
        ++channel.transfer;
        ++n;
        TILE_DEBUG("TILE: checkDownloadSchedule, started downloading, numOfActiveDownloads, %d, tile, %s", n,
                   text.c_str());
        set.fDebugBytes->addRequests(1);
        set.fDebugBytes->log("startDownloading", fReachability);
        QJTilesManagerUtility::sendTileStartPowerEvent(*tile, &fDataProtectionEnabled, current, cell);
    }
    TILE_DEBUG(
        "TILE: checkDownloadSchedule, numOfActiveDownloads, %d, tilesToDownload, %lu, small, %d, large, %d",
        n, (unsigned long)fTilesToDownload.size(), fSmallDownload.inUse, fLargeDownload.inUse);
    // Reached only after a full pass over the list. When a check above returned early, for
    // instance because location services are off, clients are not told anything.
    if (!fSmallDownload.inUse && !fLargeDownload.inUse) {
        TILE_DEBUG("TILE: checkDownloadSchedule, kNotificationNoActiveDownloads");
        notifyClientsWithData(T::kNotificationNoActiveDownloads, T::NotificationData{}, false);
    }
}

bool QJTilesManager::startTransfer(QJTileFile& tile, QJTilesSet& set, DownloadState& channel, bool cell) {
    // A channel's download object is used for one tile after another, so the cellular permission
    // of the previous tile must be replaced before each start.
    channel.download->setAllowsCellularAccess(cell);
    channel.download->setHoldsPowerAssertion(true);
    // The set's own URL is the fallback. An entry in the country configuration under fServerName
    // replaces it, unless the URL was overridden, in which case the configuration is not asked.
    std::string base = set.fServerUrl;
    if (!set.fServerUrlOverridden)
        if (std::optional<std::string> configured = PVCountryConfiguration::copyString(set.fServerName))
            base = *configured;
    const bool started = tile.startDownloading(base, channel.download.get());
    if (started) {
        const TileId id = tile.getTileId();
        TILE_INFO(
            "@TileReq, %{public}s, start, llsw, %{private}.2lf, %{private}.2lf, reach, %{public}d, url, "
            "%{private}s",
            set.fTileTypeName.c_str(), id.latitude(), id.longitude(), fReachability, base.c_str());
    }
    return started;
}

// ---- Completion ----

uint64_t QJTilesManager::transferOf(QJFileDownload* download) {
    // A download that belongs to neither channel gives 0 at both readings, so isStaleCompletion
    // lets it pass and the completion step itself deals with it.
    const DownloadState* channel = channelOf(download);
    return channel ? channel->transfer : 0;
}

bool QJTilesManager::isStaleCompletion(QJFileDownload* download, uint64_t transfer, const char* step) {
    if (transferOf(download) == transfer)
        return false;
    // The list was cancelled after this transfer finished, and the channel's download may run another
    // tile's transfer by now: this completion is not that one's.
    TILE_ERROR("TileMgr, %{public}s, completion of a cancelled transfer, download, %{public}p, #CloneMe",
               step, static_cast<void*>(download));
    return true;
}

// Callback for the end of a transfer, with the manager as its context. It does no more than post
// the work. The transfer number is read here, outside the posted block, because a cancel that
// happens before the block runs must show up as a difference.
void QJTilesManager::_tileDownloadCompleted(QJFileDownload* download, bool success, void* context) {
    auto* self = static_cast<QJTilesManager*>(context);
    MutexLock lock(self->mutex());
    TILE_DEBUG("TILE: _tileDownloadCompleted, success, %d", success);
    self->post([self, download, success, transfer = self->transferOf(download)] {
        MutexLock inner(self->mutex());
        TILE_DEBUG("TILE: _tileDownloadCompleted, success, %d", success);
        if (!self->isStaleCompletion(download, transfer, "tileDownloadCompleted"))
            self->tileDownloadCompleted(download, success);
    });
}

// First of two completion steps: it records the result in the download policy, decompresses the
// tile and posts the second step. For a listed tile the channel stays inUse in between, so the
// scheduler cannot give the download object to another tile before the second step has read its
// result code.
void QJTilesManager::tileDownloadCompleted(QJFileDownload* download, bool success) {
    MutexLock lock(mutex());
    auto it = findDownloadListEntry(download);
    if (it == fTilesToDownload.end() || !it->second) {
        TILE_ERROR("TileMgr, where did this download request come from?, download, %{public}p, #CloneMe",
                   static_cast<void*>(download));
        // The entry aged out, was cleaned or cancelled meanwhile: the channel is free again all the same.
        if (DownloadState* channel = channelOf(download)) {
            channel->inUse = false;
            const PVAbsoluteTime time = now();
            post([this, time] { checkDownloadSchedule(time); });
        }
        return;
    }
    QJTileFile& tile = *it->second;
    QJTilesSet& set = getTilesSet(it->first.tileType);
    const int32_t err = download->resultCode();
    const PVAbsoluteTime time = now();
    // A missing file is still an answer from the server, so it resets the policy just as a success
    // does, and so does a transfer whose decompression fails below. The tiles allocated in these
    // methods are given the same policy object, so what is recorded here concerns them together.
    if (err == kTileDoesNotExist || success)
        fDownloadPolicy.reset();
    else
        fDownloadPolicy.recordFailure(time);
    unsigned size = 0;
    // decompress is not called after a failed transfer, which leaves size at 0. A transfer that
    // succeeded but cannot be decompressed continues as a failure, since ok and not success is
    // passed on.
    const bool ok = success && tile.decompress(size);
    TILE_DEBUG(
        "TILE: tileDownloadCompleted, tile, %s, success, %d, error, %d, doesNotExist, %d, reachability, %d, "
        "isLocked, %d, size, %u",
        tile.toString().c_str(), ok, err, err == kTileDoesNotExist, fReachability, fDataProtectionEnabled,
        size);
    TILE_INFO(
        "@TileReq, %{public}s, downloaded, llsw, %{private}.2lf, %{private}.2lf, success, %{public}d, err, "
        "%{public}d",
        set.fTileTypeName.c_str(), it->first.latitude(), it->first.longitude(), ok, err);
    if (ok) {
        set.fDebugBytes->addBytesReceived(int32_t(size));
        set.fDebugBytes->addResponses(1);
        set.fDebugBytes->log("tileDownloadCompleted", fReachability);
    }
    post([this, download, ok, time, transfer = transferOf(download)] {
        MutexLock inner(mutex());
        if (!isStaleCompletion(download, transfer, "tileDecompressionCompleted"))
            tileDecompressionCompleted(download, ok, time);
    });
}

// Second completion step: the tile takes the result, its channel is released, clients are told,
// and an installed tile moves from the download list into its set. The paths out of here that free
// a channel also post a schedule check, so a waiting tile can use it.
void QJTilesManager::tileDecompressionCompleted(QJFileDownload* download, bool ok, PVAbsoluteTime time) {
    MutexLock lock(mutex());
    DownloadState* channel = channelOf(download);
    auto it = findDownloadListEntry(download);
    if (it == fTilesToDownload.end()) {
        TILE_ERROR("TileMgr, tileDecompressionCompleted, no tile for download, %{public}p, #CloneMe",
                   static_cast<void*>(download));
        // As in the first step: whatever became of the entry, its channel is free again.
        if (channel) {
            channel->download->cancelDownload();
            channel->inUse = false;
            post([this, time] { checkDownloadSchedule(time); });
        }
        return;
    }
    if (!it->second) {
        TILE_ERROR("TileMgr, tileDecompressionCompleted, nullptr in fTilesDownload, #CloneMe");
        fTilesToDownload.erase(it);
        if (channel)
            channel->inUse = false;
        post([this, time] { checkDownloadSchedule(time); });
        return;
    }
    // startTransfer hands out the channels' own downloads and nothing else, so an entry found
    // through its download has a channel.
    PV_ASSERT_MSG(channel != nullptr, "false");
    // A copy and not a reference, because the entry that holds this key is erased below while id
    // is still in use.
    const TileId id = it->first;
    QJTileFile* tile = it->second.get();
    QJTilesSet& set = getTilesSet(id.tileType);
    const int32_t err = download->resultCode();
    TILE_DEBUG("TILE: tileDecompressionCompleted, tile, %s, success, %d, error, %d, doesNotExist, %d, "
               "reachability, %d",
               tile->toString().c_str(), ok, err, err == kTileDoesNotExist, fReachability);
    if (id.isValid())
        TILE_INFO(
            "@TileList, %{public}s, add, llsw, %{private}.2lf, %{private}.2lf, download, size, %{public}lu",
            set.fTileTypeName.c_str(), id.latitude(), id.longitude(), (unsigned long)set.fTilesMap.size());
    else
        TILE_ERROR("@TileError, DecompressionID");
    const bool installed = tile->onDownloadCompleted(ok, err == kTileDoesNotExist, time);
    // The channel is let go only after the result code has been read and the tile has taken the
    // outcome, as both belong to the transfer that ends here.
    channel->download->cancelDownload();
    channel->inUse = false;
    TILE_DEBUG("TILE: tileDecompressionCompleted, tile, %s, reachability, %d, isLocked, %d, "
               "downloadDuration, %.1lf, "
               "downloadState, %s, progress, s, %d, l, %d",
               id.toString().c_str(), fReachability, fDataProtectionEnabled, time - channel->startTime,
               channel->name, fSmallDownload.inUse, fLargeDownload.inUse);
    // Sent for failures as well as for installed tiles; tileHeaderParsed tells clients which of
    // the two it was.
    sendNotificationTileWasDownloaded(installed, *tile, set);
    QJTilesManagerUtility::sendTileCompletionPowerEvent(*tile, installed, fDataProtectionEnabled);
    // A tile that was not installed stays on the list, and canRequestBasedOnAttempts decides in a
    // later pass whether it is tried again.
    if (!installed) {
        post([this, time] { checkDownloadSchedule(time); });
        return;
    }
    const bool overCell = fReachability == 1;
    // Moved out first, since erasing the entry would otherwise destroy the tile that is about to
    // enter the set.
    std::unique_ptr<QJTileFile> owned = std::move(it->second);
    fTilesToDownload.erase(it);
    if (QJTileFile* old = set.findTileFile(id)) {
        TILE_DEBUG("TILE: tileDecompressionCompleted, replacing from, %s", old->toString().c_str());
        TILE_DEBUG("TILE: tileDecompressionCompleted, replacing to, %s", owned->toString().c_str());
    }
    // Has to run while the old tile still sits in its slot, because the assignment below destroys
    // that object. The raw pointer taken next stays valid: moving the unique_ptr does not move the
    // tile it owns.
    QJTilesManagerUtility::deleteIfDuplicate(*owned, set, "download");
    QJTileFile* placed = owned.get();
    set.tileFileSlot(id) = std::move(owned);
    QJTileFile::touchMTimeAt(*placed, time);
    lockTileIfNeeded(placed, set, "download", time);
    if (set.fUnknownEntriesCache)
        set.fUnknownEntriesCache->clear();
    TILE_DEBUG("TILE: tileDecompressionCompleted, added, tileid, %s, tilesMap.size, %lu",
               id.toString().c_str(), (unsigned long)set.fTilesMap.size());
    ++set.fDownloadCount;
    // Counted in addition to fDownloadCount, so the small count is a part of the total and not a
    // separate figure.
    if (overCell)
        ++set.fSmallConnectivityDownloadCount;
    deleteAgedTiles(time);
    post([this, time] { checkDownloadSchedule(time); });
}

void QJTilesManager::sendNotificationTileWasDownloaded(bool tileHeaderParsed, const QJTileFile& tile,
                                                       const QJTilesSet& set) {
    T::NotificationData data;
    data.tileHeaderParsed = tileHeaderParsed;
    data.tileType = tile.getTileId().tileType;
    data.serverUrl = set.fServerUrl;
    data.serverFilename = tile.getTileId().getServerFileName();
    data.absoluteLocalFilename = tile.getPath();
    TILE_DEBUG("TILE: kNotificationTileWasDownloaded, tileid, %s, tileHeaderParsed, %d, tileType, %d, "
               "serverUrl, %s, "
               "serverFilename, %s, absoluteLocalFilename, %s",
               tile.getTileId().toString().c_str(), tileHeaderParsed, data.tileType, data.serverUrl.c_str(),
               data.serverFilename.c_str(), data.absoluteLocalFilename.c_str());
    notifyClientsWithData(T::kNotificationTileWasDownloaded, data, false);
}

std::string QJTilesManager::getDefaultDEMTilesServerUrl() {
    return processDefaults().demTilesServerUrl;
}

// ---- Received notifications ----

void QJTilesManager::onStatusNotification(int notification, int reachability) {
    MutexLock lock(mutex());
    const PVAbsoluteTime time = now();
    constexpr int kReachability = 6;
    if (notification != kReachability) {
        TILE_ERROR("TileMgr, onStatusNotification, unknown notification, %{public}d, #CloneMe", notification);
        return;
    }
    // Stored also when it falls to 0, so that the next schedule check sees the loss. Transfers
    // already running are not stopped here, and no check is made without a link.
    fReachability = reachability;
    if (reachability > 0)
        checkDownloadSchedule(time);
}

void QJTilesManager::onCompanionNotification(int notification, bool connected) {
    TILE_DEBUG("onCompanionNotification, notification, %d, Tiles", notification);
    MutexLock lock(mutex());
    const PVAbsoluteTime time = now();
    constexpr int kConnection = 5;
    if (notification != kConnection)
        return;
    // The connection state is taken in only on a watch; on other devices the flag keeps the value
    // it had. When the companion goes away the flag is cleared without a schedule check, because a
    // lost link cannot permit anything new.
    if (QJPlatformInfo::isWatch())
        fIsCompanionConnected = connected;
    if (fIsCompanionConnected)
        checkDownloadSchedule(time);
}
