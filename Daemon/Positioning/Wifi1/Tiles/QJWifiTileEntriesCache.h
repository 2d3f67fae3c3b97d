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
#include <unordered_map>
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
    virtual QJWifiTileEntriesLookup findEntries(const std::vector<QJMacAddress>& macs) = 0;
    // One address of a lookup: its cached value, now the most recently used; null when not cached.
    virtual const std::optional<QJWifiTileCentroid>* touch(const QJMacAddress& mac) = 0;
    virtual void addMissingEntries(const std::vector<QJMacAddress>& macs) = 0;
    // Added in address order.
    virtual void addFoundEntries(const std::map<QJMacAddress, QJWifiTileCentroid>& entries) = 0;
    virtual void clear() = 0;
    virtual int size() const = 0;
    virtual int capacity() const = 0;
};

class QJWifiTileEntriesCache final : public QIJWifiTileEntriesCache {
public:
    explicit QJWifiTileEntriesCache(int capacity) : fCapacity(capacity) {}
    QJWifiTileEntriesCache(const QJWifiTileEntriesCache&) = delete; // the recency links point into it
    QJWifiTileEntriesCache& operator=(const QJWifiTileEntriesCache&) = delete;
    QJWifiTileEntriesLookup findEntries(const std::vector<QJMacAddress>& macs) override;
    // Inline and without a call into list code: a fully cached scan is little more than a find per address.
    const std::optional<QJWifiTileCentroid>* touch(const QJMacAddress& mac) override {
        const auto it = fIndex.find(mac);
        if (it == fIndex.end())
            return nullptr;
        Node& node = it->second;
        if (fRecency.older != &node) {
            unlink(node);
            pushNewest(node);
        }
        return &node.value;
    }
    void addMissingEntries(const std::vector<QJMacAddress>& macs) override;
    void addFoundEntries(const std::map<QJMacAddress, QJWifiTileCentroid>& entries) override;
    void clear() override;
    int size() const override { return int(fIndex.size()); }
    int capacity() const override { return fCapacity; }

private:
    // The recency order is a circular list threaded through the index's own nodes (its nodes never
    // move, not even on a rehash), from the sentinel fRecency: its older is the most recently used, its newer
    // the least.
    struct Node {
        std::optional<QJWifiTileCentroid> value;
        QJMacAddress mac;
        Node* newer = nullptr;
        Node* older = nullptr;
    };
    void add(const QJMacAddress& mac, const std::optional<QJWifiTileCentroid>& value);
    static void unlink(Node& node) {
        node.newer->older = node.older;
        node.older->newer = node.newer;
    }
    void pushNewest(Node& node) {
        node.newer = &fRecency;
        node.older = fRecency.older;
        fRecency.older->newer = &node;
        fRecency.older = &node;
    }

    struct MacHash {
        size_t operator()(const QJMacAddress& mac) const { return std::hash<uint64_t>()(mac.toUInt64()); }
    };

    // Hashed: its order is never used (the recency list is), and a find costs less than a
    // tree walk.
    std::unordered_map<QJMacAddress, Node, MacHash> fIndex;
    Node fRecency{std::nullopt, QJMacAddress(), &fRecency, &fRecency};
    int fCapacity;
};

class QJWifiTileEntriesNoCache final : public QIJWifiTileEntriesCache {
public:
    QJWifiTileEntriesLookup findEntries(const std::vector<QJMacAddress>& macs) override {
        QJWifiTileEntriesLookup out;
        out.notCached.insert(macs.begin(), macs.end());
        return out;
    }
    const std::optional<QJWifiTileCentroid>* touch(const QJMacAddress&) override { return nullptr; }
    void addMissingEntries(const std::vector<QJMacAddress>&) override {}
    void addFoundEntries(const std::map<QJMacAddress, QJWifiTileCentroid>&) override {}
    void clear() override {}
    int size() const override { return 0; }
    int capacity() const override { return 0; }
};
