#pragma once
// QJEntryCache<Key, Entry>: a bounded map from a key to an entry with an age index, standing in front of
// the cell tile search. A read refreshes the entry's time, so the capacity bound removes the least
// recently used entry; entries whose time lies maxAge or more from now go first. A new entry's time is
// set back by a random amount below a tenth of maxAge when randomize is set (entries added together do
// not expire together); no two entries share a time (a clash moves the newer 10 s earlier).
//
// No lock: used on its tiles manager's silo only. Times are absolute times in seconds given by the
// caller.
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJEntryCacheBase.h"
#include "Platform/Log/PVAssert.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>

template <class Key, class Entry> class QJEntryCache : public QJEntryCacheBase {
public:
    // The time and the entry's key, which lives in the map's node (nodes never move). The time is
    // mutable so that a read of the newest entry can move it later in place: the order stays as it was.
    struct AgePair {
        mutable PVAbsoluteTime first;
        const Key* second;
    };
    struct ByTime {
        bool operator()(const AgePair& a, const AgePair& b) const { return a.first < b.first; }
    };
    using AgeSet = std::set<AgePair, ByTime>;
    struct Record {
        Entry entry;
        typename AgeSet::iterator position;
    };

    QJEntryCache(std::string name, uint32_t capacity, bool randomize, double maxAge)
        : fName(std::move(name)), fCapacity(capacity), fRandomize(randomize), fMaxAge(maxAge) {}

    size_t size() const { return fEntries.size(); }
    uint32_t capacity() const { return fCapacity; }
    const std::string& name() const { return fName; }
    // Tests: the source of the random set-back (rand() by default).
    void setRandomSource(std::function<int()> random) { fRandom = std::move(random); }
    // The time an entry carries now, or a negative value when absent.
    PVAbsoluteTime entryTime(const Key& key) const {
        auto found = fEntries.find(key);
        return found == fEntries.end() || found->second.position == fAgeSet.end()
                   ? -1
                   : found->second.position->first;
    }

    bool getEntry(const Key& key, Entry& entry, PVAbsoluteTime now) {
        auto found = fEntries.find(key);
        if (found == fEntries.end()) {
            TILE_DEBUG("CACHE: name, %s, getEntry, miss, size, %lu, %s", fName.c_str(),
                       static_cast<unsigned long>(fEntries.size()), keyText(key).c_str());
            return false;
        }
        entry = found->second.entry;
        // The read refreshes the entry's time. The newest entry (the cell asked again and again) keeps
        // its place when its time moves on; any other reuses its node in the age index.
        const auto position = found->second.position;
        if (position != fAgeSet.end() && std::next(position) == fAgeSet.end() && position->first <= now)
            position->first = now;
        else
            found->second.position = refresh(found, now);
        TILE_DEBUG("CACHE: name, %s, getEntry, end, size, %lu, %s, entry, %s", fName.c_str(),
                   static_cast<unsigned long>(fEntries.size()), keyText(key).c_str(), "");
        return true;
    }

    void addEntry(const Key& key, const Entry& entry, PVAbsoluteTime now) {
        auto found = fEntries.find(key);
        if (found != fEntries.end()) {
            if (found->second.position == fAgeSet.end())
                TILE_FAULT("CACHE: name, %s, bad set iterator - recovering, size, %lu, %s", fName.c_str(),
                           static_cast<unsigned long>(fEntries.size()), keyText(key).c_str());
            else
                fAgeSet.erase(found->second.position);
            fEntries.erase(found);
        }
        PVAbsoluteTime time = now;
        if (fRandomize) {
            const int m = int(0.9 * fMaxAge) / 9;
            if (m > 0)
                time -= double(unsigned(fRandom ? fRandom() : std::rand()) % unsigned(m));
        }
        auto placed = fEntries.emplace(key, Record{entry, fAgeSet.end()}).first;
        placed->second.position = insertToAgeSet(AgePair{time, &placed->first});
        while (fEntries.size() > fCapacity) {
            TILE_DEBUG("CACHE: name, %s, cache too large, evicting, size, %lu", fName.c_str(),
                       static_cast<unsigned long>(fEntries.size()));
            evict(now);
        }
        TILE_DEBUG("CACHE: name, %s, addEntry, end, size, %lu, %s, entry, %s", fName.c_str(),
                   static_cast<unsigned long>(fEntries.size()), keyText(key).c_str(), "");
    }

    void clear() override {
        TILE_DEBUG("CACHE: name, %s, clear, size, %lu", fName.c_str(),
                   static_cast<unsigned long>(fEntries.size()));
        fEntries.clear();
        fAgeSet.clear();
    }

    void deleteAgedEntries(PVAbsoluteTime now) override {
        TILE_DEBUG("CACHE: name, %s, deleteAgedEntries, size, %lu", fName.c_str(),
                   static_cast<unsigned long>(fEntries.size()));
        evict(now);
    }

    // Aged entries, then at most one more while above capacity.
    void evict(PVAbsoluteTime now) {
        if (fEntries.empty())
            return;
        while (!fAgeSet.empty() && fMaxAge <= std::fabs(now - fAgeSet.begin()->first)) {
            const AgePair oldest = *fAgeSet.begin();
            TILE_DEBUG("CACHE: name, %s, evict, aged, age, %.1lf, size, %lu, %lu, key, %s", fName.c_str(),
                       now - oldest.first, static_cast<unsigned long>(fEntries.size()),
                       static_cast<unsigned long>(fCapacity), keyText(*oldest.second).c_str());
            fAgeSet.erase(fAgeSet.begin());
            fEntries.erase(fEntries.find(*oldest.second));
        }
        if (fEntries.size() > fCapacity && !fAgeSet.empty()) {
            const AgePair oldest = *fAgeSet.begin();
            TILE_DEBUG("CACHE: name, %s, evict, size, age, %.1lf, size, %lu, %lu, key, %s", fName.c_str(),
                       now - oldest.first, static_cast<unsigned long>(fEntries.size()),
                       static_cast<unsigned long>(fCapacity), keyText(*oldest.second).c_str());
            fAgeSet.erase(fAgeSet.begin());
            fEntries.erase(fEntries.find(*oldest.second));
        }
    }

    typename AgeSet::iterator refresh(typename std::map<Key, Record>::iterator found, PVAbsoluteTime now) {
        typename AgeSet::node_type node;
        if (found->second.position != fAgeSet.end())
            node = fAgeSet.extract(found->second.position);
        if (!node)
            return insertToAgeSet(AgePair{now, &found->first});
        node.value().first = now;
        return insertNode(std::move(node));
    }

    typename AgeSet::iterator insertToAgeSet(AgePair pair) {
        auto inserted = fAgeSet.insert(pair);
        while (!inserted.second) {
            pair.first -= 10;
            inserted = fAgeSet.insert(pair);
        }
        PV_ASSERT(inserted.first != fAgeSet.end());
        return inserted.first;
    }

    typename AgeSet::iterator insertNode(typename AgeSet::node_type node) {
        for (;;) {
            auto result = fAgeSet.insert(std::move(node));
            if (result.inserted)
                return result.position;
            node = std::move(result.node);
            node.value().first -= 10;
        }
    }

    static const std::string& keyText(const std::string& key) { return key; }
    static std::string keyText(uint64_t value) { return std::to_string(value); }
    // A compact key (QJCellKey) says itself; only a log line that is on asks.
    template <class K> static auto keyText(const K& key) -> decltype(key.text()) { return key.text(); }

private:
    std::string fName;
    uint32_t fCapacity;
    bool fRandomize;
    double fMaxAge;
    std::map<Key, Record> fEntries;
    AgeSet fAgeSet;
    std::function<int()> fRandom;
};
