#pragma once
// QJWifiTileQueryLogic: which stored Wi-Fi tiles the access-point location service searches for a scan,
// and in which order: the tile under a recent fix and its eight neighbours first, then every other stored
// tile, unless more than 25 searches in a row found nothing (the miss count, which wraps to 0 at 255). It
// also names the neighbouring tiles that are not stored.
//
// Stored header indexes are outside data: a header that does not give a valid tile id (and a neighbour
// beyond the grid's edge) is logged and left out, never ordered. Owned by the service, called under its
// mutex.
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileHeaderEntry.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <vector>

class QJWifiTileQueryLogic {
public:
    struct TilesToSearch {
        std::vector<TileId> nearby;
        std::vector<TileId> other;
        std::vector<TileId> missingNearby;
    };
    static constexpr double kLocationAgeLimit = 1800;
    static constexpr int kCompleteMissThreshold = 25;
    static constexpr int kMissRollover = 255;

    TilesToSearch getTilesToSearch(const std::vector<QJWifiTileHeaderEntry>& headers,
                                   const QJDaemonLocation& location, double now) const;
    void incrementScanMisses();
    void resetScanMisses(const char* reason);
    int scanMisses() const { return fScanMisses; }

private:
    int fScanMisses = 0;
};
