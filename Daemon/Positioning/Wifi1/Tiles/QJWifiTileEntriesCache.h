#pragma once
// The Wi-Fi tile entries cache: per MAC address, either the access-point record found in a stored tile
// with that tile's indexes, or the fact that the address is in none of the searched tiles. Least recently
// used, with a fixed capacity (QJWifiTileEntriesCache); QJWifiTileEntriesNoCache holds nothing and
// reports every address as not cached. An address once cached keeps its value and its place until it
// is evicted or the cache is cleared.
//
// No lock of its own: the access-point location service calls it under its recursive mutex.
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileHeaderEntry.h"

#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

using QJWifiTileCentroid = std::tuple<QJTilesManager_Type::AccessPointEntry, WifiTileXY>;

struct QJWifiTileEntriesLookup {
    std::set<QJMacAddress> notCached;
    std::set<QJMacAddress> notInTiles;
    std::map<QJMacAddress, QJWifiTileCentroid> inTiles;
};

class QIJWifiTileEntriesCache {
public:
    virtual ~QIJWifiTileEntriesCache() = default;
    // Every cached address looked up becomes the most recently used.
    virtual QJWifiTileEntriesLookup lookup(const std::vector<QJMacAddress>& macs) = 0;
    // One address of a lookup: its cached value, now the most recently used; null when not cached.
    virtual const std::optional<QJWifiTileCentroid>* touch(const QJMacAddress& mac) = 0;
    virtual void addNotInTiles(const std::vector<QJMacAddress>& macs) = 0;
    // Added in address order.
    virtual void addInTiles(const std::map<QJMacAddress, QJWifiTileCentroid>& entries) = 0;
    virtual void clear() = 0;
    virtual int size() const = 0;
    virtual int capacity() const = 0;
};

class QJWifiTileEntriesCache final : public QIJWifiTileEntriesCache {
public:
    explicit QJWifiTileEntriesCache(int capacity) : fCapacity(capacity) {}
    QJWifiTileEntriesCache(const QJWifiTileEntriesCache&) = delete; // the recency links point into fIndex
    QJWifiTileEntriesCache& operator=(const QJWifiTileEntriesCache&) = delete;
    QJWifiTileEntriesLookup lookup(const std::vector<QJMacAddress>& macs) override;
    // Inline and without a call into the list code: a fully cached scan is a map find per address.
    const std::optional<QJWifiTileCentroid>* touch(const QJMacAddress& mac) override {
        const auto it = fIndex.find(mac);
        if (it == fIndex.end())
            return nullptr;
        Entry* entry = &*it;
        if (entry != fNewest) {
            unlink(entry);
            pushNewest(entry);
        }
        return &entry->second.value;
    }
    void addNotInTiles(const std::vector<QJMacAddress>& macs) override;
    void addInTiles(const std::map<QJMacAddress, QJWifiTileCentroid>& entries) override;
    void clear() override;
    int size() const override { return int(fIndex.size()); }
    int capacity() const override { return fCapacity; }

private:
    struct Node;
    using Entry = std::pair<const QJMacAddress, Node>;
    // The recency order is a list threaded through the index's own entries (map entries never move).
    struct Node {
        std::optional<QJWifiTileCentroid> value;
        Entry* newer = nullptr;
        Entry* older = nullptr;
    };
    void add(const QJMacAddress& mac, const std::optional<QJWifiTileCentroid>& value);
    void unlink(Entry* entry) {
        Node& n = entry->second;
        (n.newer ? n.newer->second.older : fNewest) = n.older;
        (n.older ? n.older->second.newer : fOldest) = n.newer;
        n.newer = n.older = nullptr;
    }
    void pushNewest(Entry* entry) {
        entry->second.older = fNewest;
        (fNewest ? fNewest->second.newer : fOldest) = entry;
        fNewest = entry;
    }

    std::map<QJMacAddress, Node> fIndex;
    Entry* fNewest = nullptr;
    Entry* fOldest = nullptr;
    int fCapacity;
};

class QJWifiTileEntriesNoCache final : public QIJWifiTileEntriesCache {
public:
    QJWifiTileEntriesLookup lookup(const std::vector<QJMacAddress>& macs) override {
        QJWifiTileEntriesLookup out;
        out.notCached.insert(macs.begin(), macs.end());
        return out;
    }
    const std::optional<QJWifiTileCentroid>* touch(const QJMacAddress&) override { return nullptr; }
    void addNotInTiles(const std::vector<QJMacAddress>&) override {}
    void addInTiles(const std::map<QJMacAddress, QJWifiTileCentroid>&) override {}
    void clear() override {}
    int size() const override { return 0; }
    int capacity() const override { return 0; }
};
