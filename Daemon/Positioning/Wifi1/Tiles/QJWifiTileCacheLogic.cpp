/*
 * Finds the tile centroid of each Wi-Fi address asked, in the order asked. Addresses the cache can
 * answer are settled in one pass; the rest go to the delegate in a single call, and its answers,
 * both hits and misses, are written back for later lookups. An empty result means the address is
 * in no searched tile.
 */
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileCacheLogic.h"

#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTilesLog.h"
#include "Platform/Log/PVAssert.h"

QJWifiTileCacheLogic::QJWifiTileCacheLogic(int capacity) {
    if (capacity > 0) {
        auto entries = std::make_unique<QJWifiTileEntriesCache>(capacity);
        // Borrowed pointer to the object fCache owns from the next line on; it has to be taken
        // before the move empties entries.
        fEntries = entries.get();
        fCache = std::move(entries);
    } else
        fCache = std::make_unique<QJWifiTileEntriesNoCache>();
}

std::vector<std::optional<QJWifiTileCentroid>>
QJWifiTileCacheLogic::findCentroids(const std::vector<QJMacAddress>& macs, const QJDaemonLocation& location,
                                    double now, QJIWifiTileSearchDelegate& delegate) const {
    std::vector<std::optional<QJWifiTileCentroid>> result(macs.size());
    if (macs.empty())
        return result;
    // One pass over the cache, without building the lookup's sets: a scan whose addresses are all
    // cached costs little more than finding them in a map.
    std::vector<QJMacAddress> macs_to_search_in_tiles;
    // Index in macs of each address to search: if only B of {A, B, C} is cached, positions is {0,
    // 2} and the second tile answer lands in result[2].
    std::vector<size_t> positions;
    int inTiles = 0, notInTiles = 0;
    QJWifiTileEntriesCache* const entries = fEntries;
    for (size_t i = 0; i < macs.size(); ++i) {
        // Null means nothing is cached for the address; a pointer to an empty optional is a
        // remembered miss, which needs no new search.
        const std::optional<QJWifiTileCentroid>* cached = entries ? entries->touch(macs[i]) : nullptr;
        if (!cached) {
            macs_to_search_in_tiles.push_back(macs[i]);
            positions.push_back(i);
        } else if (*cached) {
            result[i] = **cached;
            ++inTiles;
        } else {
            ++notInTiles;
        }
    }
    WIFITILES_LOG_INFO("#wifitilecentroids, read cache, %{public}d, in_tiles, %{public}d, not_in_tiles, "
                       "%{public}d, not_found, %{public}d",
                       int(macs.size()), inTiles, notInTiles, int(macs_to_search_in_tiles.size()));
    if (macs_to_search_in_tiles.empty())
        return result;
    const QJWifiTileSearchResult found =
        delegate.findCentroidsInTiles(macs_to_search_in_tiles, location, uint32_t(inTiles), now);
    const auto& tile_results = found.entries;
    // The loop below indexes both lists with k, so they must have equal length.
    PV_ASSERT_MSG(macs_to_search_in_tiles.size() == tile_results.size(),
                  "expecting results to correspond one-to-one with input");
    std::map<QJMacAddress, QJWifiTileCentroid> newFound;
    std::vector<QJMacAddress> newMissing;
    for (size_t k = 0; k < macs_to_search_in_tiles.size(); ++k) {
        if (tile_results[k]) {
            result[positions[k]] = tile_results[k];
            newFound.insert_or_assign(macs_to_search_in_tiles[k], *tile_results[k]);
        } else {
            newMissing.push_back(macs_to_search_in_tiles[k]);
        }
    }
    WIFITILES_LOG_INFO("#wifitilecentroids, search tiles, searched, %{public}d, found, %{public}d",
                       int(macs_to_search_in_tiles.size()), int(newFound.size()));
    // Misses are stored too, so a later lookup can skip the tile search for them.
    fCache->addMissingEntries(newMissing);
    fCache->addFoundEntries(newFound);
    WIFITILES_LOG_INFO("#wifitilecentroids, write to cache, new size, %{public}du / %{public}du",
                       fCache->size(), fCache->capacity());
    return result;
}

void QJWifiTileCacheLogic::clear() {
    WIFITILES_LOG_INFO("#wifitilecentroids, clear cache");
    fCache->clear();
}
