#pragma once
// The tile search behind the Wi-Fi tile cache logic (the access-point location service implements it):
// one answer per address asked, in the order asked; an empty answer means the address is in no searched
// tile. QJWifiTileSearchResult is that list.
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileEntriesCache.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>
#include <optional>
#include <vector>

struct QJWifiTileSearchResult {
    std::vector<std::optional<QJWifiTileCentroid>> entries;
};

class QJIWifiTileSearchDelegate {
public:
    virtual ~QJIWifiTileSearchDelegate() = default;
    // knownInTiles: how many addresses of this lookup the cache answered.
    virtual QJWifiTileSearchResult findCentroidsInTiles(const std::vector<QJMacAddress>& macs,
                                                        const QJDaemonLocation& location,
                                                        uint32_t knownInTiles, double now) = 0;
};
