#pragma once
// QJWifiTileCacheLogic: answers, for the addresses of a scan, which access-point entry of which stored
// tile describes each one, with the entries cache in front of the tile search: cached answers are used,
// addresses cached as absent are not searched again, and only the rest go to the search delegate, whose
// answers then fill the cache. Owned by the access-point location service and called under its mutex.
#include "Daemon/Positioning/Wifi1/Tiles/QJIWifiTileSearchDelegate.h"

#include <memory>

class QJWifiTileCacheLogic {
public:
    // A capacity of 0 keeps nothing (QJWifiTileEntriesNoCache).
    explicit QJWifiTileCacheLogic(int capacity = 200);

    // One answer per address, in the order of macs.
    std::vector<std::optional<QJWifiTileCentroid>> findCentroids(const std::vector<QJMacAddress>& macs,
                                                                 const QJDaemonLocation& location, double now,
                                                                 QJIWifiTileSearchDelegate& delegate) const;
    void clear();
    int size() const { return fCache->size(); }
    int capacity() const { return fCache->capacity(); }

private:
    std::unique_ptr<QIJWifiTileEntriesCache> fCache;
    // fCache when it keeps entries, called directly (it is final) on the path of every cached address;
    // null for the no-cache variant, which caches nothing.
    QJWifiTileEntriesCache* fEntries = nullptr;
};
