/*
 * Answers the small questions around a tile, such as whether a location lies in it or which class
 * serves its type, and carries out the file and map changes that go with protection and
 * replacement. Nothing is remembered between calls; lasting state sits in the tiles set passed in,
 * in its map and its list of unprotected tiles. The pass made when the device is about to lock
 * fills that list, and later passes of updateSetProtection look only at what it holds, so they
 * depend on that first one. Most other functions just compute from their arguments, apart from the
 * file deletions, the log lines and the power events.
 */
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDEMTile.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJKeyLatLonTileTemplate.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJSpatialDataTileTemplate.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTilesSet.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileFile.h"
#include "Daemon/Positioning/Tiles/Transit/QJRegionPreloadManifestTile.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"

#include <algorithm>
#include <vector>

namespace QJTilesManagerUtility {

namespace {
// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix. A text equal to the suffix counts as a match.
bool endsWith(const std::string& text, const char* suffix) {
    const std::string s(suffix);
    return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}
} // namespace

bool isCurrentTile(QJTileFile& tile, double maxAge, QJDaemonLocation location, PVAbsoluteTime now) {
    const double dLat = tile.getTileSizeLatitude(), dLon = tile.getTileSizeLongitude();
    // A cell of 0.1 by 0.1 degrees gets a margin of 0.005, while one of 0.5 by 0.5 would get 0.025
    // and is held at 0.01. The margin keeps a tile current for a location just over its edge.
    const double margin = std::min(std::max(dLat / 20, dLon / 20), 0.01);
    const TileId id = tile.getTileId();
    // Offsets from the corner the id names, which is the low end of both ranges: inside means from
    // 0 up to the cell size, give or take the margin.
    const double lat = location.coordinate.latitude - id.latitude();
    const double lon = location.coordinate.longitude - id.longitude();
    const bool insideLat = lat >= -margin && lat <= dLat + margin;
    const bool insideLon = lon >= -margin && lon <= dLon + margin;
    // A stamp ahead of now gives a negative age and passes as fresh.
    const bool fresh = now - location.timestamp < maxAge;
    const bool known = location.horizontalAccuracy > 0;
    // A negative accuracy would pass this test, so it has to be combined with the one above it.
    const bool accurate = location.horizontalAccuracy <= 3000;
    const bool result = fresh && known && accurate && insideLat && insideLon;
    TILE_DEBUG("@TileDl, isCurrent, %{public}d, inside, %{public}d, %{public}d, locknown, %{public}d, "
               "%{public}d, %{public}d, %{public}d, tile, %{private}s, delta, %{public}.02f",
               result, insideLat, insideLon, fresh && known, known, fresh, accurate, id.toString().c_str(),
               dLat);
    return result;
}

// The limit is inclusive, so exactly 1800 seconds still counts, and a stamp ahead of now counts as
// recent.
bool isLocationRecent(const QJDaemonLocation& location, PVAbsoluteTime now) {
    return location.horizontalAccuracy > 0 && now - location.timestamp <= 1800;
}

bool isAnyConnectivity(int reachability, bool isCompanionConnected) {
    return isCompanionConnected || reachability != 0;
}

// Reachability must be exactly 2 here, while isAnyConnectivity takes anything but 0; a value of 1
// without a companion passes that test and fails this one. A connected companion satisfies both by
// itself.
bool isLargeConnectivity(int reachability, bool isCompanionConnected) {
    return isCompanionConnected || reachability == 2;
}

QJTilesSet& getTilesSet(int32_t tileType, const QJTilesSetCollection& collection) {
    QJTilesSet* set = collection.getTilesSet(tileType);
    // Logged ahead of the assertion so that the offending type is on record. The reference
    // returned relies on the pointer not being null.
    if (!set)
        TILE_ERROR("TileMgr, invalid tileType, %{public}d, #CloneMe", tileType);
    PV_ASSERT(set != nullptr);
    return *set;
}

// The policy is handed to the new tile as a plain pointer, and this function does not take
// ownership of it. Callers have to allow for an empty result when the type may be unknown.
std::unique_ptr<QJTileFile> allocateTile(int32_t tileType, QJTileDownloadPolicy* policy) {
    using T = QJTilesManager_Type;
    switch (tileType) {
    case T::WIFI_Location:
        return std::make_unique<QJWifiTileFile>(policy);
    case T::DEM:
        return std::make_unique<QJDEMTile>(policy);
    case T::GSM:
        return std::make_unique<QJGSMTile>(policy);
    case T::LTE:
        return std::make_unique<QJLTETile>(policy);
    case T::CDMA:
        return std::make_unique<QJCDMATile>(policy);
    case T::CoarseGSM:
    case T::CoarseCDMA:
    case T::CoarseLTE:
        // One class serves the three coarse cell types, so it has to be told which one it stands
        // for.
        return std::make_unique<QJCoarseCellTile>(T::TileType(tileType), policy);
    case T::App:
        return std::make_unique<QJAppRecommendationTile>(policy);
    case T::PreloadManifest:
        return std::make_unique<QJRegionPreloadManifestTile>(policy);
    case T::Unused10:
    case T::Unused11:
    case T::Unused12:
        // These values belong to the enumeration but have no tile class, so asking for one is a
        // programming error and asserts. A number outside the cases is only logged.
        TILE_FAULT("Attempting to assert invalid tile type. %{public}d", tileType);
        PV_ASSERT(false && "invalid tile type");
        return nullptr;
    default:
        TILE_ERROR("TileMgr, failed to allocate a tile for type, %{public}d, #CloneMe", tileType);
        return nullptr;
    }
}

// By these rules "t00000001" is a tile, "t00000001.plist" is kept as a companion file, and
// "t0000001", with seven digits, is to be deleted. Case matters: a capital T does not make a tile
// name.
FileNameClass classifyFileName(const std::string& name) {
    // A tile file is "t" and eight digits.
    const bool tileName =
        name.size() == 9 && name[0] == 't' &&
        std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (tileName)
        return {true, false};
    if (endsWith(name, ".ignore") || endsWith(name, ".plist"))
        return {false, false};
    return {false, true};
}

// A false result does not mean the file is gone, since ".ignore" and ".plist" names also return
// false and stay. Only pass a directory whose other contents may be deleted.
bool isTileFileNameOrDelete(const std::string& name, const std::string& directory) {
    const FileNameClass c = classifyFileName(name);
    if (c.shouldDelete)
        QJCommonDeleteFileIfExists((directory + "/" + name).c_str());
    return c.isTileFile;
}

void deleteIfDuplicate(QJTileFile& tile, QJTilesSet& set, const char* reason) {
    const TileId id = tile.getTileId();
    QJTileFile* old = set.findTileFile(id);
    if (!set.containsTile(id))
        return;
    // Different file names mean the old file is a leftover and can go. With equal names the file
    // on disk now belongs to the new tile, so deleting it would destroy the new data; that case is
    // only logged.
    if (old && old->getLocalFilename() != tile.getLocalFilename()) {
        TILE_INFO("@TileList, %{public}s, duplicate, llsw, %{private}.2lf, %{private}.2lf, %{public}s, size, "
                  "%{public}lu",
                  set.fTileTypeName.c_str(), id.latitude(), id.longitude(), reason,
                  (unsigned long)set.fTilesMap.size());
        old->deleteFile();
    } else if (old) {
        TILE_ERROR(
            "TileMgr, tileDecompressionCompleted, where the file, was it deleted, %{private}s, #CloneMe",
            old->toString().c_str());
    }
    // Comes last because old refers to the tile held by this entry. It also removes an entry whose
    // tile pointer is null, for which there is no file to delete.
    set.fTilesMap.erase(id);
}

int updateSetProtection(QJTilesSet& set, const QJDaemonLocation& location, bool recent, bool isAboutToLock,
                        const char* prefix) {
    int count = 0;
    int locked = 0, unlocked = 0;
    if (recent && isAboutToLock) {
        // The list is rebuilt from nothing, because this pass decides afresh for each tile in the
        // set.
        set.fTilesMap.clearUnprotected();
        for (auto& [id, tile] : set) {
            if (!tile) {
                TILE_ERROR("%{public}s, tile ptr is NULL, #CloneMe", prefix);
                continue;
            }
            // A tile recorded as absent from the server is neither locked, unlocked nor counted,
            // here and in the other two passes.
            if (!tile->existsOnServer())
                continue;
            if (tile->doesLocationIntersectWithTile(location, set.fLocationCheckRadius)) {
                if (tile->unlockTile()) {
                    set.fTilesMap.unprotectedAdd(id);
                    ++count;
                    ++unlocked;
                } else {
                    TILE_ERROR(
                        "%{public}s, updateProtectionClass, failed unlocking tileid, %{private}s, size, "
                        "%{public}lu, #CloneMe",
                        prefix, id.toString().c_str(), (unsigned long)set.fTilesMap.size());
                }
            } else if (tile->lockTile(true)) {
                ++locked;
            } else {
                // A tile that refuses the lock is still readable, so it is listed and counted like
                // an unlocked one and a later pass tries it again. With two tiles touched by the
                // location and one refusal elsewhere, the count is 3 although unlocked is 2.
                set.fTilesMap.unprotectedAdd(id);
                ++count;
                TILE_ERROR("%{public}s, updateProtectionClass, unable to lock tile, locking tileid, %{private}s, #CloneMe",
                           prefix, id.toString().c_str());
            }
        }
        TILE_DEBUG("%{public}s, %{public}s, locking, %{public}d, lock, %{public}d, unlock, %{public}d, size, "
                   "%{public}lu",
                   prefix, set.fTileTypeName.c_str(), isAboutToLock, locked, unlocked,
                   (unsigned long)set.fTilesMap.size());
    } else if (recent) {
        // Ids to drop are gathered first and erased after the loop, so the list is not changed
        // while it is being walked.
        std::vector<TileId> moved;
        for (const TileId& id : set.fTilesMap.getUnprotectedTiles()) {
            QJTileFile* tile = set.findTileFile(id);
            if (!tile) {
                TILE_ERROR("%{public}s, tile ptr is NULL, #CloneMe", prefix);
                continue;
            }
            if (!tile->existsOnServer())
                continue;
            if (tile->doesLocationIntersectWithTile(location, set.fLocationCheckRadius)) {
                ++count;
            } else if (tile->lockTile(true)) {
                TILE_DEBUG("TILE: updateProtectionClass, location moved, locking tileid, %s",
                           id.toString().c_str());
                moved.push_back(id);
            } else {
                TILE_ERROR("%{public}s, updateProtectionClass, unable to lock tile, locking tileid, %{private}s, #CloneMe",
                           prefix, id.toString().c_str());
                // The tile stays listed and counted, which keeps the caller's timer running for
                // another attempt.
                ++count;
            }
        }
        for (const TileId& id : moved)
            set.fTilesMap.unprotectedErase(id);
        TILE_DEBUG("%{public}s, %{public}s, locking, %{public}d, lock, %{public}d, unlock, %{public}d, size, "
                   "%{public}lu",
                   prefix, set.fTileTypeName.c_str(), isAboutToLock, 0, 0,
                   (unsigned long)set.fTilesMap.size());
    } else {
        // Remains true for an empty list, which is then simply cleared again. The count is not
        // raised in this branch, so it returns 0.
        bool allLocked = true;
        for (const TileId& id : set.fTilesMap.getUnprotectedTiles()) {
            QJTileFile* tile = set.findTileFile(id);
            if (!tile) {
                TILE_ERROR("%{public}s, tile ptr is NULL, #CloneMe", prefix);
                continue;
            }
            if (!tile->existsOnServer())
                continue;
            if (!tile->lockTile(true)) {
                allLocked = false;
                // The first refusal ends the pass. Tiles locked before it stay on the list along
                // with the rest, since the list is only emptied as a whole, and a later pass goes
                // through them again.
                break;
            }
        }
        if (allLocked) {
            TILE_DEBUG("TILE: updateProtectionClass, clearing unprotected map");
            set.fTilesMap.clearUnprotected();
        } else {
            TILE_ERROR("%{public}s, Unable to lock all unprotected files!, #CloneMe", prefix);
        }
    }
    return count;
}

namespace {
// Only the part after the last slash goes into the power log, so the directory is left out; a path
// without a slash is used whole.
std::string localFileName(const QJTileFile& tile) {
    const std::string path = tile.getPath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

// The protection pointer is optional: null leaves the key out of the event, which differs from
// sending it as false.
void sendTileStartPowerEvent(const QJTileFile& tile, const bool* protection, bool isCurrentTile,
                             bool isAllowCellular) {
    // Tested before the dictionary is built, so nothing is allocated while power logging is off.
    if (!QJWattlogIsEnabled())
        return;
    PVDictionary::Map entries{{"getTile", PVString::create(localFileName(tile))},
                              {"isCurrentTile", PVBoolean::create(isCurrentTile)},
                              {"isAllowCellular", PVBoolean::create(isAllowCellular)}};
    if (protection)
        entries.emplace("protection", PVBoolean::create(*protection));
    QJWattlogLogEventDictionary(PVDictionary::create(std::move(entries)), "vantaged");
}

// Here protection is a plain value, so the key is present in each completion event. The file name
// is formed as in the start event, which lets the two be matched.
void sendTileCompletionPowerEvent(const QJTileFile& tile, bool success, bool protection) {
    if (!QJWattlogIsEnabled())
        return;
    QJWattlogLogEventDictionary(PVDictionary::create({{"gotTile", PVString::create(localFileName(tile))},
                                                      {"success", PVBoolean::create(success)},
                                                      {"protection", PVBoolean::create(protection)}}),
                                "vantaged");
}

} // namespace QJTilesManagerUtility
