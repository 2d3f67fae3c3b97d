/*
 * Finds the position of a radio cell in locally stored tile files and requests tiles for a given
 * place. A lookup tries the set's two entry caches, then the tile under the location hint, its
 * neighbours and finally the remaining tiles, and a hit is put into the known cache for next time.
 * Tile ids are built from latitude, longitude and the security key in the same way for lookup and
 * download, so a requested tile is the one a later hint at that place leads to. The shared core
 * supplies the tile sets and the downloader, and calls back here when, for instance, a tile has
 * been stored.
 */
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManager.h"

#include "Daemon/Core/Diagnostics/QJDebugBytes.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJKeyLatLonTileTemplate.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"

#include <cmath>

namespace {

using T = QJTilesManager_Type;

// The neighbour ring around the hint's tile: (x eastwards, y northwards).
constexpr int kRing[24][2] = {{-1, -1}, {-1, 0},  {-1, 1}, {1, -1}, {1, 0},  {1, 1},   {0, 1},  {0, -1},
                              {-2, -2}, {-2, -1}, {-2, 0}, {-2, 1}, {-2, 2}, {2, -2},  {2, -1}, {2, 0},
                              {2, 1},   {2, 2},   {-1, 2}, {0, 2},  {1, 2},  {-1, -2}, {0, -2}, {1, -2}};
// Seconds, thus half an hour.
constexpr double kHintMaxAge = 1800;

QJCellTilesManagerCore::Kind cellKind() {
    return {"QJCellTilesManager",     "TileCell", "cell", "cell", "com.veltrix.location.CellTiles",
            {T::GSM, T::LTE, T::CDMA}};
}

std::string text(const QJDaemonLocation& location) {
    std::string out;
    QJDaemonLocationToString(out, location);
    return out;
}

// The cast is unchecked and relies on addEntryCaches, which fills both slots with LocationCache
// objects. A set without caches gives null, which the caller has to test.
QJCellTilesManager::LocationCache* cache(const std::unique_ptr<QJEntryCacheBase>& base) {
    return static_cast<QJCellTilesManager::LocationCache*>(base.get());
}

template <class Tile, class Entry>
bool lookUp(QJTileFile& tile, Entry key, uint16_t& subY, uint16_t& subX, uint8_t& hUnc) {
    // The dynamic cast ties the key layout to the tile format: a GSM key is looked up only in a
    // GSM tile, and a tile of another class counts as a miss. The outputs are written on a hit
    // alone, so callers must give them starting values.
    auto* typed = dynamic_cast<Tile*>(&tile);
    if (!typed)
        return false;
    Entry found;
    if (!typed->getLocationByKey_mmap(key, found))
        return false;
    subY = found.subY;
    subX = found.subX;
    hUnc = found.hUnc;
    return true;
}

} // namespace

QJCellTilesManager::QJCellTilesManager(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                       std::unique_ptr<QJICellTilesManagerExternal> external,
                                       std::optional<QJTilesSetCollection> collection,
                                       DownloadFactory factory)
    : QJCellTilesManagerCore(cellKind(), universe, std::move(external)) {
    MutexLock lock(mutex());
    QJDaemonSettings::instance()->getExact("MaxTileAge", fMaxTileSecurityAge);
    QJDaemonSettings::instance()->getExact("EncryptionGracePeriod", fEncryptionGracePeriod);
    TILE_DEBUG("TILE: fMaxTileSecurityAge, %.1lf", fMaxTileSecurityAge);
    TILE_DEBUG("TILE: fEncryptionGracePeriod, %.1lf", fEncryptionGracePeriod);
    // Both times are never, so the timer exists but stays idle until it is armed. It gets this
    // object as its context and therefore must not outlive it. It and the two settings are in
    // place before finishConstruction runs.
    fExpiredLocationTimer = std::make_unique<QJPersistentTimer>(
        "ExpiredLocationTimer", &onTimerFired, this, kQJPersistentTimerNever, kQJPersistentTimerNever, 0.9,
        universe->silo(), true);
    // A collection passed in by the caller replaces the production one, which is then not built at
    // all.
    finishConstruction(collection ? std::move(*collection) : initializeProductionTilesSetCollection(),
                       QJTileDownloaderPolicy::cell(fExternal->isWatch()), std::move(factory));
}

QJCellTilesManager::~QJCellTilesManager() {
    shutdown();
}

// The timer goes first because its callback is given this object. The null check lets a second
// call, such as the destructor's after an explicit shutdown, skip that part.
void QJCellTilesManager::shutdown() {
    MutexLock lock(mutex());
    if (fExpiredLocationTimer) {
        cancelExpiredLocationTimer();
        fExpiredLocationTimer.reset();
    }
    QJCellTilesManagerCore::shutdown();
}

// The caches are created as a pair, since getLocationByCell uses them only if both exist; a set
// with one or none is still searched, but without caching.
void QJCellTilesManager::addEntryCaches(QJTilesSet& set) {
    const std::string name = set.fTileTypeName;
    set.fKnownEntriesCache = std::make_unique<LocationCache>(name + "-known", 20, true, 10800);
    set.fUnknownEntriesCache = std::make_unique<LocationCache>(name + "-unknown", 20, true, 10800);
}

QJTilesSetCollection QJCellTilesManager::initializeProductionTilesSetCollection() {
    double size[2] = {2, 2};
    return buildProductionCollection({{T::GSM, "/gsm", "/3/v1", "QJGsmTileServer"},
                                      {T::CDMA, "/cdma", "/5/v1", "QJCdmaTileServer"},
                                      {T::LTE, "/lte", "/4/v1", "QJLteTileServer"}},
                                     size, [](QJTilesSet& set) {
                                         set.fSecKeyActive = true;
                                         addEntryCaches(set);
                                     });
}

// ---- Lookup ----

bool QJCellTilesManager::getLocationByCell(const QJCell& cell, const QJDaemonLocation& hint,
                                           SearchContext& context, QJDaemonLocation& location) {
    // Every answer starts from an empty record; a cache hit writes the whole record, so only the other
    // ways reset it.
    auto nothing = [&location] {
        location = QJDaemonLocation{};
        return false;
    };
    {
        MutexLock lock(mutex());
        if (!fIndexAvailable) {
            TILE_DEBUG(
                "TILE: getLocationByCell, index is not available, can't search tiles (vantaged launched when "
                "device was locked?), fDataProtectionEnabled, %d",
                fDataProtectionEnabled);
            return nothing();
        }
    }
    // A negative type means that no tile set fits this cell, so it must be ruled out before
    // getTilesSet is called with it.
    const int32_t type = tileTypeOfCell(cell, T::GSM, T::CDMA, T::LTE, "CellTile");
    if (type < 0)
        return nothing();
    QJTilesSet& set = getTilesSet(type);
    if (!fCellTilesActive) {
        TILE_DEBUG("TILE: getLocationByCell, tiles, %d, are not active on this device", type);
        return nothing();
    }
    const PVAbsoluteTime time = now();
    LocationCache* known = cache(set.fKnownEntriesCache);
    LocationCache* unknown = cache(set.fUnknownEntriesCache);
    const bool caches = known && unknown;
    const QJCellKey cellKey = cell.getCompactKey();
    if (caches) {
        // The unknown cache is asked only after a miss in the known one, so an entry held in both
        // counts as known.
        const bool inKnown = known->getEntry(cellKey, location, time);
        const bool inUnknown = !inKnown && unknown->getEntry(cellKey, location, time);
        TILE_DEBUG("TILE: getLocationByCell, isInKnownCache, %d, isInUnKnownCache, %d", inKnown, inUnknown);
        // A hit in the unknown cache also ends the lookup, but with false: the cell is on record
        // as not locatable, and the tiles are not read again. In both cases the record carries the
        // time of this request, not that of its storage.
        if (inKnown || inUnknown) {
            location.timestamp = time;
            return inKnown;
        }
    }
    location = QJDaemonLocation{};

    const sec_key_t key = cell.getSecKey();
    TileId hintTile{T::TileType(type)};
    // The age is taken as an absolute value, so a hint stamped ahead of the clock is treated like
    // an old one: 1700 s either way is used, 1900 s is not. A negative accuracy marks a hint
    // without a valid position. If the hint is refused, hintTile receives no coordinates and the
    // final scan has to find the cell.
    if (hint.horizontalAccuracy >= 0 && std::fabs(time - hint.timestamp) <= kHintMaxAge) {
        TILE_DEBUG("TILE: getLocationByCell, using locationHint, %s", text(hint).c_str());
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(
            hintTile, hint.coordinate.latitude, hint.coordinate.longitude, set.fTileDeltaLatitude,
            set.fTileDeltaLongitude, key);
    }
    // Remembers the tiles already tried, so that the final scan does not read them twice. Ids
    // without a tile file are not entered, as the scan cannot come across them.
    std::set<TileId> searched;
    bool found = false;
    auto search = [&](const TileId& id) {
        QJTileFile* tile = set.findTileFile(id);
        if (!tile)
            return false;
        searched.insert(id);
        return getLocationByCellFromTile(*tile, cell, context, location);
    };
    if (hintTile.isValid()) {
        found = search(hintTile);
        // Steps 0 to 7 are the tiles touching the hint's tile and steps 8 to 23 the ring two tiles
        // out, so nearer ones are tried first. kRing stores x before y while offset takes y first,
        // hence the swapped indices: step 1, {-1, 0}, is one tile to the west.
        for (int step = 0; !found && step < 24; ++step) {
            TileId moved = hintTile;
            moved.offset(kRing[step][1], kRing[step][0], float(set.fTileDeltaLatitude),
                         float(set.fTileDeltaLongitude));
            // Near the edge of the grid some neighbours do not exist; they are skipped and the
            // remaining steps still run.
            if (!moved.isValid()) {
                TILE_DEBUG("TILE: getLocationByCell, out of boundary, %s", moved.toString().c_str());
                continue;
            }
            TILE_DEBUG("TILE: getLocationByCell, search neighbor, step, %2d, y, %+2d, x, %+2d", step,
                       kRing[step][1], kRing[step][0]);
            found = search(moved);
        }
    }
    // The hint affects only the order of the search: a wrong or distant one costs time, but tiles
    // elsewhere are still reached here. Entries without a loaded file are passed over.
    for (auto it = set.begin(); !found && it != set.end(); ++it) {
        if (searched.count(it->first) || !it->second)
            continue;
        TILE_DEBUG("TILE: getLocationByCell, search remaining tiles, %s", it->first.toString().c_str());
        searched.insert(it->first);
        found = getLocationByCellFromTile(*it->second, cell, context, location);
    }
    // Only positions of the cell type are cached, and only after a tile search, so a cache hit
    // does not renew its own entry.
    if (found && caches && location.type == kQJLocationTypeCell)
        known->addEntry(cellKey, location, time);
    return found;
}

bool QJCellTilesManager::getLocationByCellFromTile(QJTileFile& tile, const QJCell& cell, SearchContext&,
                                                   QJDaemonLocation& location) {
    const sec_key_t key = cell.getSecKey();
    TILE_DEBUG("TILE: getLocationByCellFromTile, searching, sec_key, %016llX, %s",
               static_cast<unsigned long long>(key), cell.toString().c_str());
    const bool usable = tile.isAccessible(fDataProtectionEnabled);
    TILE_DEBUG("TILE: getLocationByCellFromTile, in tile, accessible, %d, %s", usable,
               tile.toString().c_str());
    if (!usable)
        return false;
    const int32_t rat = cell.getRat();
    const TileId id = tile.getTileId();
    // The security key must match too, so that a tile stored under another key cannot answer for
    // this cell. Ruling out other radio types here is also what allows the last branch below to
    // take whatever is left as LTE.
    if (!(QJCell::isGsm(rat) || QJCell::isCdma(rat) || QJCell::isLte(rat)) || id.skey != key) {
        TILE_DEBUG("TILE: no cell tiles for, %s", cell.toString().c_str());
        return false;
    }
    uint16_t subY = 0, subX = 0;
    uint8_t hUnc = 0;
    bool found = false;
    if (QJCell::isGsm(rat)) {
        T::KeyLatLonEntry_GSM k;
        k.lac = cell.gsmCell().LAC;
        k.ci = cell.gsmCell().CI;
        found = lookUp<QJGSMTile>(tile, k, subY, subX, hUnc);
    } else if (QJCell::isCdma(rat)) {
        T::KeyLatLonEntry_CDMA k;
        k.sid = cell.cdmaCell().SID;
        k.bsid = cell.cdmaCell().BSID;
        found = lookUp<QJCDMATile>(tile, k, subY, subX, hUnc);
    } else {
        T::KeyLatLonEntry_LTE k;
        k.tac = cell.lteCell().TAC;
        k.ci = cell.lteCell().CI;
        found = lookUp<QJLTETile>(tile, k, subY, subX, hUnc);
    }
    // On a miss the location is left untouched, so the empty record set by getLocationByCell
    // survives from one tile to the next.
    if (found) {
        location = hitLocation(tile, subY, subX, hUnc, kQJLocationTypeCell);
    }
    TILE_DEBUG("TILE: getLocationByCellFromTile, isFound, %d, vantaged, %s", found, text(location).c_str());
    return found;
}

// ---- Downloads ----

bool QJCellTilesManager::requestDownload(int32_t type, double latitude, double longitude, sec_key_t secKey,
                                         PVAbsoluteTime time) {
    MutexLock lock(mutex());
    PV_ASSERT_MSG(isSupported(type), "isSupportedTileType(tileType)");
    if (!fIndexAvailable) {
        TILE_DEFAULT("TileDl, ignore before first unlock, fDataProtectionEnabled, %{public}d",
                     fDataProtectionEnabled);
        return false;
    }
    if (!fCellTilesActive) {
        TILE_DEFAULT("@TileDl, requestDownload, type, %{public}d, %{private}s, not active", type,
                     QJTileTypeName(type));
        return false;
    }
    QJTilesSet& set = getTilesSet(type);
    TileId id{T::TileType(type)};
    // Uses the set's own tile size, as the lookup does; with different deltas the downloaded tile
    // would have an id that the hint search never forms.
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, latitude, longitude, set.fTileDeltaLatitude,
                                                          set.fTileDeltaLongitude, secKey);
    // Validity can be judged only after the conversion, since coordinates outside the grid show up
    // in the resulting tile indices.
    if (!id.isValid()) {
        TILE_ERROR("@TileError, RequestID, ll, %{private}.3lf, %{private}.3lf, tid, %d, %d, %d", latitude,
                   longitude, id.tileType, id.tileY, id.tileX);
        return false;
    }
    TILE_DEFAULT("TileDl, requestDownload, type, %{public}d, %{public}s, location, %{private}14.8lf, "
                 "%{private}14.8lf, id, %{private}s, reachbility, %{public}d",
                 type, QJTileTypeName(type), latitude, longitude, id.toString().c_str(), fReachability);
    // A download is scheduled only if the downloader reports true for the request. The method
    // returns true either way, so its result says that the request was valid, not that a download
    // will follow.
    if (fTileDownloader->requestTiles(id, time))
        fExternal->scheduleTileDownloadIfNecessary();
    return true;
}

bool QJCellTilesManager::isCurrentTileForNotification(QJTileFile& tile, QJTilesSet& set,
                                                      PVAbsoluteTime time) {
    return QJTilesManagerUtility::isCurrentTile(tile, set.fEncryptionGracePeriod, fLastKnownLocation, time);
}

void QJCellTilesManager::onTileStored(QJTileFile& tile, QJTilesSet& set, PVAbsoluteTime time) {
    lockTileIfNeeded(tile, set, time, "download");
}

bool QJCellTilesManager::protectIndexedFile(const std::string& path) {
    return QJTileFile::applyProtection(path.c_str());
}

// The download counts cover the time since the previous call, whereas the cached count is the
// present number of map entries. After 5 downloads a first call reports 5 and an immediate second
// one 0, with the cached count unchanged.
QJCellTilesManager::TileStats QJCellTilesManager::getTileStats() {
    MutexLock lock(mutex());
    TileStats stats;
    traverseAllTilesSets("getTileStats", [&](QJTilesSet& set) {
        stats.cellTilesDownloaded += set.fDownloadCount;
        stats.cellTilesDownloaded3G += set.fSmallConnectivityDownloadCount;
        stats.cellTilesCached += int32_t(set.fTilesMap.size());
    });
    TILE_DEBUG(
        "TILE: stats: getTileStats, cellTilesDownloaded, %d, cellTilesDownloaded3G, %d, cellTilesCached, %d",
        stats.cellTilesDownloaded, stats.cellTilesDownloaded3G, stats.cellTilesCached);
    // Reading and clearing happen under one hold of the mutex, so code that takes the same lock
    // cannot add a download in between and have it lost.
    traverseAllTilesSets(
        "resetStats", [](QJTilesSet& set) { set.fDownloadCount = set.fSmallConnectivityDownloadCount = 0; });
    return stats;
}
