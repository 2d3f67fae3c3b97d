#pragma once
// Values the tiles manager's protocol carries: one app recommendation of the app availability query, the
// answer of the tile file lookup, and the statistics the manager reports.
#include "Daemon/Positioning/Tiles/Transit/QJMarketRegion.h"

#include <cstdint>
#include <string>
#include <vector>

// One recommended app around a location: the fields of an app tile's entry, the centre of its cell and
// the cell's size.
struct QJTilesManagerAppAvailability {
    uint8_t ageRating = 0; // four one-bit flags, bit 0 the entry's first
    bool touristApp = false;
    uint32_t storeItemId = 0;
    uint32_t effectiveRadiusMetersIfInstalled = 0; // the entry's radius byte x 10
    uint32_t heroAppRankInstalled = 0;
    uint32_t heroAppRankUnInstalled = 0;
    double latitude = 0;
    double longitude = 0;
    double spanLat = 0;
    double spanLon = 0;
};
using QJTilesManagerAppAvailabilityList = std::vector<QJTilesManagerAppAvailability>;

// The answer of the tile file lookup: the path when a tile is held (empty otherwise) and the two flags,
// both written in every case.
struct QJTilesManagerTileFilePath {
    bool found = false;
    std::string path;
    bool isFileAccessible = false;
    bool isTileNotExistingOnServer = false;
};

// The tile counts the daemon statistics read (and reset by reading).
struct QJTilesManagerTileStats {
    int32_t demTilesDownloaded = 0;
};

// The app availability query of the service: a point, a radius and whether regional apps are wanted.
struct QJTilesManagerAppQuery {
    double latitude = 0;
    double longitude = 0;
    float radius = 0;
    bool includeRegionalApps = false;
};

struct QJTilesManagerAppAnswer {
    bool available = false;
    QJTilesManagerAppAvailabilityList apps;
};

// The region preload manifest's markets; loaded false when the manifest set is inactive or holds no tile.
struct QJTilesManagerRegionManifest {
    bool loaded = false;
    std::vector<QJMarketRegion> markets;
};
