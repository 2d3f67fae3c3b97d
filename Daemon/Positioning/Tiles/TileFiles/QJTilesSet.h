#pragma once
// QJTilesSet: everything kept about one tile type: where its files live, their server, the policy
// numbers the managers apply, the map of tile files known on disk, traffic counters and, for the cell
// types, two lookup caches. QJTilesSetCollection: at most one set per tile type, owned; the one place
// through which a manager, its downloader and the utility reach a set. Both are used only on the
// owning manager's silo. A type outside 0 to 9, or a set added under another type than its own, is a
// programming error: a JSON error record in the legacy log, then std::logic_error.
#include "Daemon/Positioning/Tiles/TileFiles/QJTilesMap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QJDebugBytes;
class QJEntryCacheBase;

class QJTilesSet {
public:
    // Creates rootDirectory (0700) and records it as the type's root directory.
    QJTilesSet(QJTilesManager_Type::TileType type, const std::string& rootDirectory,
               const std::string& serverUrl, const std::string& serverName);
    ~QJTilesSet();
    QJTilesSet(const QJTilesSet&) = delete;
    QJTilesSet& operator=(const QJTilesSet&) = delete;

    bool containsTile(const TileId& id) const { return fTilesMap.containsTile(id); }
    QJTileFile* findTileFile(const TileId& id) const { return fTilesMap.findTileFile(id); }
    std::unique_ptr<QJTileFile>& tileFileSlot(const TileId& id) { return fTilesMap.tileFileSlot(id); }
    QJTilesMap::Map::iterator begin() { return fTilesMap.begin(); }
    QJTilesMap::Map::iterator end() { return fTilesMap.end(); }
    size_t getUnprotectedCount() const { return fTilesMap.getUnprotectedCount(); }

    bool fActive = false;
    int32_t fTileType;
    std::string fTileTypeName;
    std::string fRootDirectory;
    std::string fServerUrl;
    bool fServerUrlOverridden = false;
    std::string fServerName;
    double fMaxTileAge = 604800;
    double fMaxTileDataAge = 8035200;
    float fLargeConnectivityExpirationFraction = 0.5f;
    uint32_t fMaxNumOfTiles = 100;
    double fEncryptionGracePeriod = 10800;
    float fLocationCheckRadius = 15000;
    int32_t fNumOfSurroundingCircles = 0;
    double fTileDeltaLatitude = 0;
    double fTileDeltaLongitude = 0;
    uint32_t fGridSize[2] = {256, 256};
    bool fSecKeyActive = false;
    bool fDownloadCurrentTileOverCell = true;
    bool fLockable = true;
    QJTilesMap fTilesMap;
    std::unique_ptr<QJDebugBytes> fDebugBytes;
    int32_t fDownloadCount = 0;
    int32_t fSmallConnectivityDownloadCount = 0;
    std::unique_ptr<QJEntryCacheBase> fKnownEntriesCache;
    std::unique_ptr<QJEntryCacheBase> fUnknownEntriesCache;
};

class QJTilesSetCollection {
public:
    QJTilesSetCollection();
    ~QJTilesSetCollection();
    QJTilesSetCollection(QJTilesSetCollection&& other) noexcept;
    QJTilesSetCollection& operator=(QJTilesSetCollection&& other) noexcept;

    // Takes the set; one already in the slot is destroyed.
    void addTilesSet(int32_t type, std::unique_ptr<QJTilesSet> tilesSet);
    // Null when none was added.
    QJTilesSet* getTilesSet(int32_t type) const;

private:
    std::vector<std::unique_ptr<QJTilesSet>> fSets;
};
