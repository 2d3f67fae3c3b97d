#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileEntriesCache.h"

QJWifiTileEntriesLookup QJWifiTileEntriesCache::lookup(const std::vector<QJMacAddress>& macs) {
    QJWifiTileEntriesLookup out;
    for (const QJMacAddress& mac : macs) {
        auto it = fIndex.find(mac);
        if (it == fIndex.end()) {
            out.notCached.insert(mac);
            continue;
        }
        if (it->second.position != fRecency.begin())
            fRecency.splice(fRecency.begin(), fRecency, it->second.position);
        if (it->second.value)
            out.inTiles.emplace(mac, *it->second.value);
        else
            out.notInTiles.insert(mac);
    }
    return out;
}

void QJWifiTileEntriesCache::add(const QJMacAddress& mac, const std::optional<QJWifiTileCentroid>& value) {
    if (fCapacity <= 0 || fIndex.count(mac))
        return;
    if (int(fIndex.size()) >= fCapacity) {
        fIndex.erase(fRecency.back());
        fRecency.pop_back();
    }
    fRecency.push_front(mac);
    fIndex.emplace(mac, Node{value, fRecency.begin()});
}

void QJWifiTileEntriesCache::addNotInTiles(const std::vector<QJMacAddress>& macs) {
    for (const QJMacAddress& mac : macs)
        add(mac, std::nullopt);
}

void QJWifiTileEntriesCache::addInTiles(const std::map<QJMacAddress, QJWifiTileCentroid>& entries) {
    for (const auto& [mac, value] : entries)
        add(mac, value);
}

void QJWifiTileEntriesCache::clear() {
    fIndex.clear();
    fRecency.clear();
}
