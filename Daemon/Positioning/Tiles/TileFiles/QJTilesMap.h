#pragma once
// QJTilesMap: the tile files of one tiles set (or one download list), by tile id, each owned, with the
// set of ids whose files the data-protection logic has left unprotected. Every id added to the
// unprotected set is a key of the map; erasing an entry takes its id out of that set (a broken rule is
// an assertion). No lock: used only on the owning manager's silo, under its lock.
#include "Daemon/Positioning/Tiles/QJTileId.h"

#include <map>
#include <memory>
#include <set>

class QJTileFile;

class QJTilesMap {
public:
    using Map = std::map<TileId, std::unique_ptr<QJTileFile>>;

    QJTilesMap();
    ~QJTilesMap();
    QJTilesMap(QJTilesMap&&) noexcept;
    QJTilesMap& operator=(QJTilesMap&&) noexcept;

    bool containsTile(const TileId& tileId) const { return fTilesMap.count(tileId) != 0; }
    // The tile file held for the id, or null (also for an empty slot).
    QJTileFile* findTileFile(const TileId& tileId) const;
    Map::iterator begin() { return fTilesMap.begin(); }
    Map::iterator end() { return fTilesMap.end(); }
    Map::const_iterator begin() const { return fTilesMap.begin(); }
    Map::const_iterator end() const { return fTilesMap.end(); }
    size_t size() const { return fTilesMap.size(); }
    size_t getUnprotectedCount() const { return fUnprotectedTiles.size(); }
    std::set<TileId> getUnprotectedTiles() const { return fUnprotectedTiles; }

    // The owned slot of the id, made empty when absent; a Wi-Fi id first joins the unprotected set.
    std::unique_ptr<QJTileFile>& tileFileSlot(const TileId& tileId);
    void unprotectedAdd(const TileId& tileId);
    void unprotectedErase(const TileId& tileId);
    Map::iterator erase(Map::iterator position);
    void erase(const TileId& tileId);
    void clear();
    void clearUnprotected() { fUnprotectedTiles.clear(); }

private:
    Map fTilesMap;
    std::set<TileId> fUnprotectedTiles;
};
