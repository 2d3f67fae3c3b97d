/*
 * Keeps the address index and the recency list in step: the index owns the nodes, and the list
 * linked through them tells which one to evict. Lookups go through touch and so reorder the list,
 * while adding links new addresses only.
 */
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileEntriesCache.h"

QJWifiTileEntriesLookup QJWifiTileEntriesCache::findEntries(const std::vector<QJMacAddress>& macs) {
    QJWifiTileEntriesLookup out;
    for (const QJMacAddress& mac : macs) {
        const std::optional<QJWifiTileCentroid>* value = touch(mac);
        if (!value)
            out.notCached.insert(mac);
        else if (*value)
            out.inTiles.emplace(mac, **value);
        else
            out.notInTiles.insert(mac);
    }
    return out;
}

void QJWifiTileEntriesCache::add(const QJMacAddress& mac, const std::optional<QJWifiTileCentroid>& value) {
    if (fCapacity <= 0)
        return;
    const auto [it, inserted] = fIndex.try_emplace(mac, Node{value, mac});
    if (!inserted)
        return;
    // The new node is in the index but not yet in the list, so it cannot evict itself. With
    // capacity 2 and two entries cached, a third makes 3 and the oldest goes.
    if (int(fIndex.size()) > fCapacity) { // the least recently used before this one goes
        Node& oldest = *fRecency.newer;
        unlink(oldest);
        const QJMacAddress key = oldest.mac; // not a reference into the node erased
        fIndex.erase(key);
    }
    pushNewest(it->second);
}

void QJWifiTileEntriesCache::addMissingEntries(const std::vector<QJMacAddress>& macs) {
    for (const QJMacAddress& mac : macs)
        add(mac, std::nullopt);
}

void QJWifiTileEntriesCache::addFoundEntries(const std::map<QJMacAddress, QJWifiTileCentroid>& entries) {
    for (const auto& [mac, value] : entries)
        add(mac, value);
}

void QJWifiTileEntriesCache::clear() {
    fIndex.clear();
    // The sentinel would otherwise still point at destroyed nodes.
    fRecency.newer = fRecency.older = &fRecency;
}
