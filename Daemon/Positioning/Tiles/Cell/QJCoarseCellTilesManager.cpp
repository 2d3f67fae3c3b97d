/*
 * Answers location queries by location area from a single world tile per radio family, and keeps
 * those tiles fetched and fresh. Since one tile covers everything, downloads and refreshes use the
 * fixed coordinate 0, 0 and no key, and lookups take a set's first tile without a position search.
 * A query picks the set from the cell's radio type, builds an area key and turns a matching entry
 * into a location. Lookups and predownloads need the index to be available and cell tiles to be
 * active.
 */
#include "Daemon/Positioning/Tiles/Cell/QJCoarseCellTilesManager.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJKeyLatLonTileTemplate.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Platform/Log/PVAssert.h"

#include <cmath>

namespace {

using T = QJTilesManager_Type;

// Filled by position, so the order must follow the fields of Kind.
QJCellTilesManagerCore::Kind coarseKind() {
    return {"QJCoarseCellTilesManager",
            "TileCoarse",
            "coarsecell",
            "coarse_cell",
            "com.veltrix.location.CoarseCellTiles",
            {T::CoarseGSM, T::CoarseCDMA, T::CoarseLTE}};
}

// With a tile size of 180 by 360 degrees any valid coordinate falls in the same tile, so 0, 0
// serves as well as another.
TileId predownloadId(const QJTilesSet& set, sec_key_t key = TileId::kNoKey) {
    TileId id{T::TileType(set.fTileType)};
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, 0.0, 0.0, set.fTileDeltaLatitude,
                                                          set.fTileDeltaLongitude, key);
    return id;
}

} // namespace

QJCoarseCellTilesManager::QJCoarseCellTilesManager(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                   std::unique_ptr<QJICellTilesManagerExternal> external,
                                                   std::optional<QJTilesSetCollection> collection,
                                                   DownloadFactory factory)
    : QJCellTilesManagerCore(coarseKind(), universe, std::move(external)) {
    // Finishing in this body rather than in the base constructor matters: virtual calls reach this
    // class's overrides only once the base part is built. The external object has already been
    // moved into the base, hence fExternal and not the parameter.
    MutexLock lock(mutex());
    finishConstruction(collection ? std::move(*collection) : initializeProductionTilesSetCollection(),
                       QJTileDownloaderPolicy::coarse(fExternal->isWatch()), std::move(factory));
}

QJCoarseCellTilesManager::~QJCoarseCellTilesManager() {
    // Called here while this class's overrides are still in effect; during the base destructor
    // virtual calls would no longer reach them.
    shutdown();
}

QJTilesSetCollection QJCoarseCellTilesManager::initializeProductionTilesSetCollection() {
    // One tile covers the world; the server paths do not follow the type order.
    double size[2] = {180.0, 360.0};
    return buildProductionCollection({{T::CoarseGSM, "/coarse-gsm", "/6/v1", "QJCoarseGsmTileServer"},
                                      {T::CoarseCDMA, "/coarse-cdma", "/8/v1", "QJCoarseCdmaTileServer"},
                                      {T::CoarseLTE, "/coarse-lte", "/7/v1", "QJCoarseLteTileServer"}},
                                     size, [](QJTilesSet&) {});
}

// Takes protection off the file instead of adding it, so that coarse tiles can be read while the
// device is locked.
bool QJCoarseCellTilesManager::protectIndexedFile(const std::string& path) {
    return QJTileFile::removeProtection(path.c_str());
}

void QJCoarseCellTilesManager::predownloadTiles(PVAbsoluteTime time) {
    MutexLock lock(mutex());
    // Both conditions can change later, and the indexing, reset and location-services hooks call
    // this again, so skipping now loses nothing permanently.
    if (!fIndexAvailable || !fCellTilesActive) {
        TILE_DEBUG("TileCoarse, skip predownload, fIndexedAvailableFiles, %{public}d, fIsActive, %{public}d",
                   fIndexAvailable, fCellTilesActive);
        return;
    }
    traverseAllTilesSets("predownloadTiles (Coarse)", [&](QJTilesSet& set) {
        requestDownload(set.fTileType, 0.0, 0.0, TileId::kNoKey, time);
    });
}

// Returns false only for coordinates that give no valid tile id. True means the request was well
// formed, not that a download was queued: a repeat that changes nothing in the downloader also
// returns true.
bool QJCoarseCellTilesManager::requestDownload(int32_t type, double latitude, double longitude, sec_key_t key,
                                               PVAbsoluteTime time) {
    MutexLock lock(mutex());
    // Checked before getTilesSet, which is asked for a set of this type next.
    PV_ASSERT_MSG(isSupported(type), "isSupportedTileType(tileType)");
    QJTilesSet& set = getTilesSet(type);
    TileId id{T::TileType(type)};
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, latitude, longitude, set.fTileDeltaLatitude,
                                                          set.fTileDeltaLongitude, key);
    if (!id.isValid()) {
        TILE_ERROR("@TileError, RequestID, ll, %{private}.3lf, %{private}.3lf, tid, %d, %d, %d", latitude,
                   longitude, id.tileType, id.tileY, id.tileX);
        return false;
    }
    const bool updated = fTileDownloader->requestTiles(id, time);
    TILE_DEFAULT("TileDl, requestDownload, type, %{public}d, %{public}s, location, %{private}14.8lf, "
                 "%{private}14.8lf, id, %{private}s, updated, %{public}d, reachbility, %{public}d",
                 type, QJTileTypeName(type), latitude, longitude, id.toString().c_str(), updated,
                 fReachability);
    // The scheduler is bothered only when the downloader's list actually changed.
    if (updated)
        fExternal->scheduleTileDownloadIfNecessary();
    return true;
}

// Neither the location nor the search context affects the result.
bool QJCoarseCellTilesManager::getLocationByCell(const QJCell& cell, const QJDaemonLocation&, SearchContext&,
                                                 QJDaemonLocation& outLocation) {
    // Cleared first, so each failure below leaves a default location and not the caller's old
    // value.
    outLocation = QJDaemonLocation{};
    MutexLock lock(mutex());
    if (!fIndexAvailable) {
        TILE_DEBUG(
            "TILE: getLocationByCell, index is not available, can't search tiles (vantaged launched when "
            "device was locked?), fDataProtectionEnabled, %d",
            fDataProtectionEnabled);
        return false;
    }
    const int32_t type = tileTypeOfCell(cell, T::CoarseGSM, T::CoarseCDMA, T::CoarseLTE, "CoarseTile");
    // A negative type means the cell's radio family has no coarse set.
    if (type < 0)
        return false;
    TILE_DEBUG("TILE: getLocationByCell, search for LAC");
    QJTilesSet& set = getTilesSet(type);
    if (!fCellTilesActive) {
        TILE_DEBUG("TILE: getLocationByCell, LAC tiles for, %s, are not active", set.fTileTypeName.c_str());
        return false;
    }
    // One tile is kept per set, so the first is the one to search. An empty set or a null tile is
    // simply a miss.
    auto first = set.begin();
    if (first == set.end() || !first->second)
        return false;
    const bool found = getLocationByCellFromTile(*first->second, cell, outLocation);
    TILE_DEBUG("TILE: getLocationByCell, search for LAC, isFound, %d", found);
    return found;
}

// Looks up the cell's area in one tile. On a miss outLocation is left as it was passed in, so a
// direct caller must clear it beforehand, as getLocationByCell does.
bool QJCoarseCellTilesManager::getLocationByCellFromTile(QJTileFile& tile, const QJCell& cell,
                                                         QJDaemonLocation& outLocation) {
    TILE_DEBUG("TILE: getLocationByCellFromTile, searching, sec_key, %016llX, %s",
               static_cast<unsigned long long>(cell.getSecKey()), cell.toString().c_str());
    const bool accessible = tile.isAccessible(fDataProtectionEnabled);
    TILE_DEBUG("TILE: getLocationByCellFromTile, in tile, accessible, %d, %s", accessible,
               tile.toString().c_str());
    if (!accessible)
        return false;
    // The three families share one key layout. An LTE cell with MCC 310, MNC 410 and TAC 5 is
    // looked up as mcc 310, mnc 410, lac 5.
    T::KeyLatLonEntry_CoarseCell key;
    const int32_t rat = cell.getRat();
    if (QJCell::isGsm(rat)) {
        key.mcc = uint16_t(cell.gsmCell().MCC);
        key.mnc = uint16_t(cell.gsmCell().MNC);
        key.lac = cell.gsmCell().LAC;
    } else if (QJCell::isCdma(rat)) {
        const auto& cdma = cell.cdmaCell();
        // CDMA cells carry a list of derived country codes. The first is used, and 0xFFFF when the
        // list is empty; SID and NID fill the mnc and lac fields.
        key.mcc = cdma.derivedMcc.empty() ? 0xFFFF : uint16_t(cdma.derivedMcc.front());
        key.mnc = uint16_t(cdma.SID);
        key.lac = cdma.NID;
    } else if (QJCell::isLte(rat)) {
        key.mcc = uint16_t(cell.lteCell().MCC);
        key.mnc = uint16_t(cell.lteCell().MNC);
        key.lac = cell.lteCell().TAC;
    } else {
        TILE_DEBUG("TILE: no lac tile for, %s", cell.toString().c_str());
        return false;
    }
    auto* coarse = dynamic_cast<QJCoarseCellTile*>(&tile);
    T::KeyLatLonEntry_CoarseCell entry;
    // A tile of another class makes the cast null and counts as a miss, so entry is read only
    // after a successful lookup.
    const bool found = coarse && coarse->getLocationByKey(key, entry);
    if (found) {
        // The row index, subY, goes before the column index, subX.
        outLocation = hitLocation(tile, entry.subY, entry.subX, entry.hUnc, kQJLocationTypeLAC);
    }
    std::string text;
    QJDaemonLocationToString(text, outLocation);
    TILE_DEBUG("TILE: getLocationByCellFromTile, isFound, %d, vantaged, %s", found, text.c_str());
    return found;
}

void QJCoarseCellTilesManager::onCleanupAgedTiles() {
    MutexLock lock(mutex());
    TILE_DEFAULT("TileCoarse, Cleanup");
    // Read before posting, so deletion and refresh both work with the time of the request, however
    // late the job runs.
    const PVAbsoluteTime time = now();
    post([this, time] {
        MutexLock inner(mutex());
        deleteAgedTiles(time);
        // Runs after the deletions, so a tile that was just removed is not touched.
        updateTileRelevancy(time);
        refreshTilesDataIfNeeded();
    });
}

// Touches the world tile of each active set without asking for a location, since that tile is
// relevant wherever the device is.
void QJCoarseCellTilesManager::updateTileRelevancy(PVAbsoluteTime time) {
    MutexLock lock(mutex());
    traverseAllTilesSets("updateTileRelevancy", [&](QJTilesSet& set) {
        if (!fCellTilesActive) {
            TILE_DEBUG("TILE: tiles, %s, not active", set.fTileTypeName.c_str());
            return;
        }
        const TileId id = predownloadId(set);
        if (!id.isValid()) {
            TILE_ERROR("CoarseTile, Invalid tile id!, #CloneMe");
            return;
        }
        QJTileFile* tile = set.findTileFile(id);
        // A tile not yet downloaded, or not accessible in the present lock state, is left alone.
        if (tile && tile->isAccessible(fDataProtectionEnabled)) {
            const bool touched = QJTileFile::touchMTimeAt(*tile, time);
            TILE_DEBUG("TILE: updating mtime, %d, type, %d, tileid, %s", touched, set.fTileType,
                       id.toString().c_str());
        }
    });
}

// Time since last use plays no part here: a coarse tile is removed only because its data has
// reached the age limit or because it is corrupt, so one that is seldom consulted stays available.
unsigned QJCoarseCellTilesManager::agedTileDeleter(QJTilesSet& set, PVAbsoluteTime time) {
    return agedTilePass(set, time, [&](QJTileFile& tile, bool& corrupt) {
        const double dataAge = tile.getDataAge(time);
        corrupt = tile.isCorrupt();
        const bool remove = dataAge >= fMaxTileDataAge || corrupt;
        TILE_DEBUG("TILE: deleteAgedTiles, tileDataAge, %.1lf, %.1lf, corrupt, %d, isDelete, %d, tile, %s",
                   dataAge, fMaxTileDataAge, corrupt, remove, tile.toString().c_str());
        return remove;
    });
}
