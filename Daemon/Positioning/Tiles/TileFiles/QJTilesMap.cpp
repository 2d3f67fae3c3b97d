/*
 * Keeps tile files by id together with a second set naming the unprotected ones. Lookups go to the
 * map, while additions and removals keep the set's ids within the map's keys. Taking an id out of
 * the set asserts that the map still has it, so the set must be updated before the map entry goes.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJTilesMap.h"

#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Platform/Log/PVAssert.h"

// Defined here, where QJTileFile is a complete type, because destroying the owned files needs its
// definition.
QJTilesMap::QJTilesMap() = default;
QJTilesMap::~QJTilesMap() = default;
QJTilesMap::QJTilesMap(QJTilesMap&&) noexcept = default;
QJTilesMap& QJTilesMap::operator=(QJTilesMap&&) noexcept = default;

QJTileFile* QJTilesMap::findTileFile(const TileId& tileId) const {
    auto found = fTilesMap.find(tileId);
    return found == fTilesMap.end() ? nullptr : found->second.get();
}

std::unique_ptr<QJTileFile>& QJTilesMap::tileFileSlot(const TileId& tileId) {
    // Creates an empty slot for a new id: until it is filled, containsTile is true but
    // findTileFile returns null.
    auto& slot = fTilesMap[tileId];
    if (tileId.isWifi())
        fUnprotectedTiles.insert(tileId);
    return slot;
}

void QJTilesMap::unprotectedAdd(const TileId& tileId) {
    PV_ASSERT_MSG(fTilesMap.find(tileId) != fTilesMap.end(), "tile id doesn't exist in tiles map");
    fUnprotectedTiles.insert(tileId);
}

void QJTilesMap::unprotectedErase(const TileId& tileId) {
    PV_ASSERT_MSG(fTilesMap.find(tileId) != fTilesMap.end(), "tile id doesn't exist in tiles map");
    fUnprotectedTiles.erase(tileId);
}

QJTilesMap::Map::iterator QJTilesMap::erase(Map::iterator position) {
    // Must come first: position->first is gone once the entry is erased.
    unprotectedErase(position->first);
    return fTilesMap.erase(position);
}

void QJTilesMap::erase(const TileId& tileId) {
    unprotectedErase(tileId);
    fTilesMap.erase(tileId);
}

void QJTilesMap::clear() {
    fUnprotectedTiles.clear();
    fTilesMap.clear();
}
