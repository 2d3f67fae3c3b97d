#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileEntriesCache.h"

const std::optional<QJWifiTileCentroid>* QJWifiTileEntriesCache::touch(const QJMacAddress& mac) {
    auto it = fIndex.find(mac);
    if (it == fIndex.end())
        return nullptr;
    // splice keeps the element (and the index's iterator to it) valid.
    if (it->second.position != fRecency.begin())
        fRecency.splice(fRecency.begin(), fRecency, it->second.position);
    return &it->second.value;
}

QJWifiTileEntriesLookup QJWifiTileEntriesCache::lookup(const std::vector<QJMacAddress>& macs) {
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
