// The Wi-Fi tiles manager's upkeep: building the tiles set from the tile database, protecting the raw
// files, removing stray files, ageing the download list, dropping tiles the store removes for its
// limits, removing every tile, refreshing access times and the tiles' relevancy around a fix.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileHeaderEntry.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManager.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Platform/Log/PVAssert.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <set>

namespace {
using T = QJTilesManager_Type;

// A string shorter than the suffix is rejected first, because s.size() - n is unsigned and would
// wrap around. For "a.ignore" and ".ignore" the sizes are 8 and 7, so the comparison starts at
// position 1.
bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// lstat looks at the entry itself, so a symbolic link is unlinked rather than its target, even
// when that target is gone. The result of unlink is not checked, so a failed removal goes
// unreported.
void removeIfExists(const std::string& path) {
    struct stat s {};
    if (::lstat(path.c_str(), &s) == 0)
        ::unlink(path.c_str());
}

// Truncates toward zero, so 2.9 gives 2. NaN, infinities and magnitudes from 9.2e18 up give 0,
// because converting a double outside the range of int64_t is undefined; the bound lies just under
// 2^63, about 9.223e18.
int64_t wholeSeconds(double seconds) {
    return std::isfinite(seconds) && std::fabs(seconds) < 9.2e18 ? int64_t(seconds) : 0;
}
} // namespace

// Does nothing while data protection is on or once the index exists, so repeated calls are cheap.
// The lock is held across calls that take mutex() again, here and in the methods below, so that
// mutex must stay re-enterable by its owning thread.
void QJWifiTilesManager::populateTilesSet(PVAbsoluteTime now) {
    MutexLock lock(mutex());
    TILE_DEBUG("wifi #tiles, populateTilesSet");
    if (fDataProtectionEnabled || fIndexAvailable)
        return;
    // The result cannot tell whether an index was built: reindexTiles returns true even when
    // discovery stopped for lack of tables. The schema check that follows decides.
    reindexTiles(T::WIFI_Location, now);
    // The service could not read its tile database (locked again before this ran, or not openable): no
    // index is built, and the next data availability tries again.
    if (!fWifiAccessPointLocationService->isTileSchemaConfirmed())
        return;
    TILE_INFO("@TileEvent, wifi, indexed, %{public}lu", (unsigned long)getTilesSet().fTilesMap.size());
    // Set before the ageing pass, because deleteTilesExceedingLimits reports a tile missing from
    // the set only when this flag is up.
    fIndexAvailable = true;
    deleteAgedTiles(now);
    // Reached only on a pass that has just built the index, and after the limits were applied, so
    // the sync manager is told when the set is already trimmed.
    fTileSyncManager->handleFirstUnlock();
}

// Empties the in-memory set without touching database rows or files, then refills it from the
// stored headers. Tile pointers taken from the set before this call must not be used after it.
bool QJWifiTilesManager::reindexTiles(int32_t tileType, PVAbsoluteTime now) {
    MutexLock lock(mutex());
    removeAllTiles(false, tileType);
    discoverWifiTilesAvailable(now);
    return true;
}

// Adds a tile to the set for each stored header through addTileFromHeader and returns those tiles
// by id. The returned pointers do not own the tiles. It takes no lock itself and relies on the
// caller, as reindexTiles does, to hold the mutex.
std::map<TileId, QJTileFile*> QJWifiTilesManager::discoverWifiTilesAvailable(PVAbsoluteTime now) {
    std::map<TileId, QJTileFile*> found;
    if (!fWifiAccessPointLocationService->isTileSchemaConfirmed()) {
        // Without the tables there is nothing to index; the next unlock tries again.
        TILE_ERROR("WifiTile, discoverWifiTilesAvailable, tile schema not confirmed, #CloneMe");
        return found;
    }
    const std::vector<QJWifiTileHeaderEntry> headers = fWifiAccessPointLocationService->getAllTileHeaders();
    QJTilesSet& set = getTilesSet();
    for (const QJWifiTileHeaderEntry& header : headers) {
        if (QJTileFile* tile = addTileFromHeader(header, now)) {
            // Two headers with the same id leave one entry here, so the first count in the closing
            // debug line can be below the second.
            found[tile->getTileId()] = tile;
            TILE_INFO("@TileList, wifi, add, llsw, %{private}.2lf, %{private}.2lf, database, size, %{public}lu",
                      header.getSouthwestLatitude(), header.getSouthwestLongitude(),
                      (unsigned long)set.fTilesMap.size());
        } else {
            // A header that yields no tile is only logged; the remaining ones are still indexed.
            TILE_ERROR("Failed to create tile file object, %{private}s", header.getTileKey().toString().c_str());
        }
    }
    TILE_DEBUG("WIFITILE: db to map, %lu, %lu", (unsigned long)found.size(), (unsigned long)headers.size());
    return found;
}

void QJWifiTilesManager::lockAllOnDiskWifiTiles() {
    MutexLock lock(mutex());
    // clock() counts processor time, so begin and end in the log are not wall times; the elapsed
    // seconds come from now() instead.
    const clock_t begin = clock();
    const PVAbsoluteTime started = now();
    std::vector<std::string> raw;
    for (const std::string& name : listFilesInDirectory(fRootDirectory))
        if (isRawWifiTileFileName(name))
            raw.push_back(name);
    TILE_DEFAULT("lock on-disk wifi #tiles, numberOfOnDiskTiles, %lu", (unsigned long)raw.size());
    for (const std::string& name : raw)
        QJTileFile::applyProtection((fRootDirectory + "/" + name).c_str());
    const clock_t end = clock();
    TILE_DEBUG("{\"msg\":\"QJWifiTilesManager::lockAllOnDiskWifiTiles\", \"begin\":%ld, \"end\":%ld, "
               "\"elapsed_s\":%.3lf, \"now_s\":%.1lf}",
               long(begin), long(end), now() - started, started);
}

// Spares raw tiles, ".ignore" files, property lists and both file names of each active download. A
// download entry that is not active protects nothing, so its leftover file goes unless its name
// fits one of the other patterns.
void QJWifiTilesManager::deleteStrayFiles() {
    MutexLock lock(mutex());
    std::set<std::string> downloading;
    for (auto& [id, tile] : fTilesToDownload) {
        if (tile && tile->hasActiveDownload()) {
            downloading.insert(tile->getLocalFilename());
            downloading.insert(tile->getTempFilename());
        }
    }
    for (const std::string& name : listFilesInDirectory(fRootDirectory)) {
        if (isRawWifiTileFileName(name) || endsWith(name, ".ignore") || endsWith(name, QJTileFile::plistExtension) ||
            downloading.count(name))
            continue;
        removeIfExists(fRootDirectory + "/" + name);
    }
}

void QJWifiTilesManager::deleteAgedTiles(PVAbsoluteTime now) {
    MutexLock lock(mutex());
    TILE_DEBUG("WIFITILE: dispatch, deleteAgedTiles, for, %s", getTilesSet().fRootDirectory.c_str());
    TILE_DEBUG("WIFITILE: deleteAgedTiles, fTilesToDownload");
    deleteAgedDownloadItems(fTilesToDownload, now);
    deleteTilesExceedingLimits(now);
}

// Drops download entries whose age has reached the store's access-age limit, together with their
// database rows and temporary files. An entry with an active download stays however old it is.
void QJWifiTilesManager::deleteAgedDownloadItems(DownloadList& list, PVAbsoluteTime now) {
    MutexLock lock(mutex());
    TILE_DEBUG("WIFITILE: deleteAgedDownloadItems, start");
    const double limit = fWifiAccessPointLocationService->maxTileAccessAge();
    unsigned deleted = 0;
    for (auto it = list.begin(); it != list.end();) {
        PV_ASSERT(it->first.tileType == T::WIFI_Location);
        QJTileFile* tile = it->second.get();
        // The absolute difference lets a timestamp ahead of the clock age as well. An entry
        // without a tile gets exactly the limit as its age and so fails the test below: with a
        // limit of 100, 99.9 is kept and 100 is removed.
        const double age = tile ? std::fabs(now - tile->getDownloadDetails().timestamp) : limit;
        if (age < limit || (tile && tile->hasActiveDownload())) {
            ++it;
            continue;
        }
        // Copied because the key is destroyed by the erase, while the log line after it still
        // needs the id.
        const TileId id = it->first;
        fWifiAccessPointLocationService->deleteByTileId(id);
        TILE_DEBUG("WIFITILE: deleteAgedDownloadItems, delete, age, %.1lf, %.1lf, tile, %s", age, limit,
                   id.toString().c_str());
        // Must come before the erase, which releases the list's hold on the tile.
        if (tile)
            tile->deleteTempFile();
        it = list.erase(it);
        TILE_INFO("@TileReq, wifi, rmlist, llsw, %{private}.2lf, %{private}.2lf, aged, size, %{public}ld",
                  id.latitude(), id.longitude(), long(list.size()));
        ++deleted;
    }
    TILE_DEBUG("WIFITILE: deleteAgedDownloadItems, deleted, %u, done", deleted);
}

// The store chooses the tiles and returns their headers; this method only makes the in-memory set
// follow and deletes no rows itself.
void QJWifiTilesManager::deleteTilesExceedingLimits(PVAbsoluteTime now) {
    MutexLock lock(mutex());
    QJTilesSet& set = getTilesSet();
    TILE_DEBUG("WIFITILE: deleteAgedTiles, start, name, %s, size, %lu", set.fTileTypeName.c_str(),
               (unsigned long)set.fTilesMap.size());
    const std::vector<QJWifiTileHeaderEntry> removed = fWifiAccessPointLocationService->getTilesExceedingLimits(now);
    for (const QJWifiTileHeaderEntry& header : removed) {
        const TileId id = header.getTileKey();
        if (set.containsTile(id)) {
            if (QJTileFile* tile = set.findTileFile(id); tile && !tile->existsOnServer())
                TILE_FAULT("Deleted wifi #tile isFileExistsOnServer is false. x, %{private}d, y, %{private}d, "
                           "#CloneMe",
                           id.tileX, id.tileY);
            set.fTilesMap.erase(id);
            TILE_INFO("@TileList, wifi, delete, llsw, %{private}.2lf, %{private}.2lf, limits, size, %{public}lu",
                      id.latitude(), id.longitude(), (unsigned long)set.fTilesMap.size());
        } else if (fIndexAvailable) {
            // Without an index an absent tile is normal, so the fault is raised only once the set
            // should mirror the store.
            TILE_FAULT("Missing wifi #tile, x, %{private}d, y, %{private}d, #CloneMe", id.tileX, id.tileY);
        }
    }
    TILE_DEBUG("WIFITILE: deleteAgedTiles, end, numOfDeletedTiles, %lu, remain, %lu, name, %s",
               (unsigned long)removed.size(), (unsigned long)set.fTilesMap.size(), set.fTileTypeName.c_str());
}

// With deleteFiles false only the in-memory set and the search cache are cleared. With true, the
// rows of the held tiles, the files in the root directory and whatever rows the store still has go
// too. tileType is only logged, and the download list is left as it is.
void QJWifiTilesManager::removeAllTiles(bool deleteFiles, int32_t tileType) {
    MutexLock lock(mutex());
    QJTilesSet& set = getTilesSet();
    TILE_DEBUG("WIFITILE: removeAllTiles, cleaning map, %d, %s", tileType, set.fTileTypeName.c_str());
    if (deleteFiles) {
        // Has to run before the map is cleared, since the map supplies the ids. The size logged
        // therefore stays the same for each tile.
        for (auto& [id, tile] : set) {
            fWifiAccessPointLocationService->deleteByTileId(id);
            TILE_INFO("@TileList, wifi, delete, llsw, %{private}.2lf, %{private}.2lf, all, size, %{public}lu",
                      id.latitude(), id.longitude(), (unsigned long)set.fTilesMap.size());
        }
    }
    set.fTilesMap.clear();
    fWifiAccessPointLocationService->clearTileSearchCache();
    if (deleteFiles) {
        // Unlike deleteStrayFiles, this makes no exception for ".ignore" files, property lists or
        // active downloads.
        for (const std::string& name : listFilesInDirectory(fRootDirectory))
            removeIfExists(fRootDirectory + "/" + name);
        fWifiAccessPointLocationService->errorOnRemainingAndDelete();
    }
    TILE_DEBUG("WIFITILE: removeAllTiles, end, name, %s, size, %lu, unprot size, %lu, downloadSize, %lu",
               set.fTileTypeName.c_str(), (unsigned long)set.fTilesMap.size(),
               (unsigned long)set.getUnprotectedCount(), (unsigned long)fTilesToDownload.size());
}

// Returns bare names in directory order, unsorted and with hidden files included. A directory that
// cannot be opened gives an empty list, which callers treat like an empty directory. As the list
// is complete before it returns, callers can unlink files while looping over it.
std::vector<std::string> QJWifiTilesManager::listFilesInDirectory(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        TILE_ERROR("#warning, failed to read directory, %{private}s", path.c_str());
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        // Copied at once, because the next readdir call may overwrite the entry.
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Asks the store to refresh one tile's access time and reports through touched whether it did. One
// id goes in, so any number of results other than one is logged as a fault and counts as not
// touched.
void QJWifiTilesManager::touchMTime(PVAbsoluteTime now, QJTileFile& tile, bool& touched) {
    MutexLock lock(mutex());
    const TileId id = tile.getTileId();
    const auto results =
        fWifiAccessPointLocationService->updateAccessTimestampsIfNecessary({id}, now, wholeSeconds(fMTimeModificationPeriod));
    if (results.size() != 1) {
        TILE_FAULT("Expecting exactly one result from updateAccessTimestampsIfNecessary");
        touched = false;
        return;
    }
    touched = results.front().second;
    if (touched)
        TILE_INFO("@TileList, wifi, touch, llsw, %{private}.2lf, %{private}.2lf, time, %{public}.1f", id.latitude(),
                  id.longitude(), now);
}

void QJWifiTilesManager::updateTileLocationRelevancy(const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    const double accuracy = location.horizontalAccuracy;
    if (!(accuracy > 0)) {
        TILE_FAULT("Assert Failed, %s, %d, %s", "QJWifiTilesManager", __LINE__, "location.horizontalAccuracy > 0.0");
        QJCommonLogFlush();
    }
    QJTilesSet& set = getTilesSet();
    if (!set.fActive) {
        TILE_DEBUG("WIFITILE: tiles, %s, not active", set.fRootDirectory.c_str());
        return;
    }
    // The member now() is callable here because this method, unlike its neighbours, has no
    // parameter of that name hiding it.
    const PVAbsoluteTime time = now();
    const double stamp = location.timestamp;
    // The fix may lie up to an hour either side of the current time: 3600 seconds passes, 3601
    // does not. Writing the test as a negated <= also rejects a NaN timestamp, which a plain >
    // would let through.
    if (accuracy < 0 || !(std::fabs(time - stamp) <= 3600)) {
        TILE_DEBUG("WIFITILE: location not relevant");
        return;
    }
    fWifiAccessPointLocationService->touchTilesNearLocation(location, time, wholeSeconds(fMTimeModificationPeriod));
}
