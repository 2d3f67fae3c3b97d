#pragma once
// How often a collector has stored each access point or cell, for its per-source limit
// (getMaxHarvestPointsPer), with a bounded number of entries: past the bound the entry stored least
// recently is forgotten, so that source counts from 0 again should it come back. The limit then holds for
// every source seen among the last `capacity` distinct sources stored, which is what keeps one place from
// filling the archive; a source that far back is one the user has long left. Plain value; the owner's
// silo.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <utility>

template <class Key> class QJHarvestSightingCounts {
public:
    explicit QJHarvestSightingCounts(size_t capacity) : fCapacity(capacity ? capacity : 1) {}

    // 0 for a source not (or no longer) counted.
    uint32_t count(const Key& key) const {
        auto it = fEntries.find(key);
        return it == fEntries.end() ? 0 : it->second.count;
    }
    // Counts one more storing and makes the source the most recent; answers its new count.
    uint32_t add(const Key& key) {
        auto it = fEntries.find(key);
        if (it != fEntries.end()) {
            fOrder.splice(fOrder.end(), fOrder, it->second.position);
            return ++it->second.count;
        }
        if (fEntries.size() >= fCapacity) {
            fEntries.erase(fOrder.front());
            fOrder.pop_front();
        }
        fOrder.push_back(key);
        fEntries.emplace(key, Entry{1, std::prev(fOrder.end())});
        return 1;
    }
    size_t size() const { return fEntries.size(); }
    size_t capacity() const { return fCapacity; }
    void clear() {
        fEntries.clear();
        fOrder.clear();
    }

private:
    struct Entry {
        uint32_t count;
        typename std::list<Key>::iterator position;
    };
    size_t fCapacity;
    std::map<Key, Entry> fEntries;
    std::list<Key> fOrder; // least recently stored first
};
