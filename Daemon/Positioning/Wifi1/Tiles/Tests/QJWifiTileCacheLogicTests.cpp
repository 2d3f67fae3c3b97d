// The entries cache (recency, capacity, eviction, the no-cache variant) and the cache logic in front
// of a recording tile search.
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileCacheLogic.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

namespace {

QJMacAddress mac(uint64_t v) {
    return QJMacAddress(v);
}
// The address and the location word both come from v, so an answer can be traced back to the
// address it was made for.
QJWifiTileCentroid centroid(uint64_t v, int32_t x = 1) {
    QJTilesManager_Type::AccessPointEntry e;
    e.mac = v;
    e.locationWord = uint32_t(v);
    return {e, WifiTileXY{x, 2}};
}

// Finds the addresses it was told, records every call.
class Search : public QJIWifiTileSearchDelegate {
public:
    // Gives one answer per address in the order asked, empty for an address not in inTiles, so the
    // caller can match answers to addresses by position.
    QJWifiTileSearchResult findCentroidsInTiles(const std::vector<QJMacAddress>& macs,
                                                const QJDaemonLocation&, uint32_t knownInTiles,
                                                double) override {
        calls.push_back(macs);
        known.push_back(knownInTiles);
        QJWifiTileSearchResult out;
        for (const QJMacAddress& m : macs)
            out.entries.push_back(inTiles.count(m.toUInt64()) ? std::optional(centroid(m.toUInt64()))
                                                              : std::nullopt);
        return out;
    }
    std::set<uint64_t> inTiles;
    std::vector<std::vector<QJMacAddress>> calls;
    // The knownInTiles value of each call, at the same index as its addresses in calls.
    std::vector<uint32_t> known;
};

} // namespace

TEST(WifiTileEntriesCache, RecencyCapacityAndEviction) {
    QJWifiTileEntriesCache cache(2);
    cache.addMissingEntries({mac(0xA)});
    cache.addFoundEntries({{mac(0xB), centroid(0xB)}});
    // This lookup is what keeps A: it makes B the oldest, so adding C evicts B. Without it A would
    // have gone.
    cache.findEntries({mac(0xA)});
    cache.addFoundEntries({{mac(0xC), centroid(0xC)}}); // B is the least recently used
    auto l = cache.findEntries({mac(0xA), mac(0xB), mac(0xC)});
    EXPECT_EQ(l.notInTiles, std::set<QJMacAddress>{mac(0xA)});
    EXPECT_EQ(l.notCached, std::set<QJMacAddress>{mac(0xB)});
    ASSERT_EQ(l.inTiles.size(), 1u);
    EXPECT_EQ(std::get<0>(l.inTiles.at(mac(0xC))).mac, 0xCu);
    EXPECT_EQ(cache.size(), 2);
    EXPECT_EQ(cache.capacity(), 2);

    // Once cached as absent, an address stays so; adding it again does not refresh it.
    QJWifiTileEntriesCache other(2);
    other.addMissingEntries({mac(1)});
    other.addMissingEntries({mac(2)});
    // Address 1 is already cached as absent, so the record is ignored and the order stays 2 1,
    // newest first.
    other.addFoundEntries({{mac(1), centroid(1)}});
    other.addMissingEntries({mac(3)}); // evicts 1, still the oldest
    // Address 2 is asked twice but appears once, since the groups are sets.
    l = other.findEntries({mac(1), mac(2), mac(2)});
    EXPECT_EQ(l.notCached, std::set<QJMacAddress>{mac(1)});
    EXPECT_EQ(l.notInTiles, std::set<QJMacAddress>{mac(2)});
    other.clear();
    EXPECT_EQ(other.size(), 0);

    QJWifiTileEntriesNoCache none;
    none.addMissingEntries({mac(1)});
    none.addFoundEntries({{mac(2), centroid(2)}});
    // Both the absent and the found address come back as not cached, because the adds before did
    // nothing.
    l = none.findEntries({mac(1), mac(2)});
    EXPECT_EQ(l.notCached.size(), 2u);
    EXPECT_EQ(none.size(), 0);
    EXPECT_EQ(none.capacity(), 0);
}

// The recency order through touches of the newest, the oldest and one between, across a clear.
TEST(WifiTileEntriesCache, EvictionFollowsEveryTouchAndSurvivesAClear) {
    QJWifiTileEntriesCache cache(3);
    // The second round runs the same steps on a cleared cache. Links left over from the first
    // round would show up as a wrong eviction or a wrong size.
    for (int round = 0; round < 2; ++round) {
        cache.addMissingEntries({mac(1), mac(2), mac(3)}); // newest first: 3 2 1
        EXPECT_NE(cache.touch(mac(3)), nullptr);       // already the newest: 3 2 1
        EXPECT_NE(cache.touch(mac(1)), nullptr);       // 1 3 2
        EXPECT_NE(cache.touch(mac(3)), nullptr);       // 3 1 2
        EXPECT_EQ(cache.touch(mac(9)), nullptr);
        // From 3 1 2, adding 4 evicts 2 and adding 5 evicts 1. The map hands them over in address
        // order, so 5 ends up newest.
        cache.addFoundEntries({{mac(4), centroid(4)}, {mac(5), centroid(5)}}); // 5 4 3: 2 and 1 go
        EXPECT_EQ(cache.touch(mac(2)), nullptr);
        EXPECT_EQ(cache.touch(mac(1)), nullptr);
        ASSERT_NE(cache.touch(mac(4)), nullptr); // 4 5 3
        // Address 4 is already the newest, so this touch leaves the order alone. The first star
        // follows the pointer, the second opens the optional.
        EXPECT_EQ(std::get<0>(**cache.touch(mac(4))).mac, 4u);
        cache.addMissingEntries({mac(6)}); // 6 4 5: 3 goes
        EXPECT_EQ(cache.touch(mac(3)), nullptr);
        EXPECT_EQ(cache.size(), 3);
        cache.clear();
        EXPECT_EQ(cache.size(), 0);
        EXPECT_EQ(cache.touch(mac(6)), nullptr);
    }
    // With room for one, adding 2 evicts 1 and empties the list, so 2 is linked to the bare
    // sentinel.
    QJWifiTileEntriesCache one(1);
    one.addMissingEntries({mac(1), mac(2)});
    EXPECT_EQ(one.touch(mac(1)), nullptr);
    ASSERT_NE(one.touch(mac(2)), nullptr);
    // The pointer is not null but the optional is empty: cached as absent, which differs from not
    // cached.
    EXPECT_FALSE(*one.touch(mac(2)));
}

TEST(WifiTileCacheLogic, AnswersFromTheCacheAndSearchesOnlyTheRest) {
    QJWifiTileCacheLogic logic(200);
    Search search;
    search.inTiles = {1, 3};
    const QJDaemonLocation here;
    // No addresses give no answers and no search either; the count of one call checked further
    // down covers this lookup too.
    EXPECT_TRUE(logic.findCentroids({}, here, 0, search).empty());
    auto r = logic.findCentroids({mac(1), mac(2), mac(3), mac(1)}, here, 0, search);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(r[0] && r[2] && r[3]);
    EXPECT_FALSE(r[1]);
    // Nothing was cached yet, so all four addresses go to the delegate in a single call.
    ASSERT_EQ(search.calls.size(), 1u);
    EXPECT_EQ(search.calls[0].size(), 4u); // a repeated address is asked twice

    // Found and absent addresses are not searched again; only the new one is, and the cache's hits count.
    r = logic.findCentroids({mac(2), mac(3), mac(4)}, here, 0, search);
    ASSERT_EQ(search.calls.size(), 2u);
    EXPECT_EQ(search.calls[1], std::vector<QJMacAddress>{mac(4)});
    // Addresses 2 and 3 are both answered from the cache, but only 3 lies in a tile; an address
    // cached as absent does not add to the known count.
    EXPECT_EQ(search.known[1], 1u);
    EXPECT_TRUE(r[1]);
    // Address 4 was cached as absent by the lookup before, so all four answers now come from the
    // cache and the number of calls stays at 2.
    r = logic.findCentroids({mac(1), mac(2), mac(3), mac(4)}, here, 0, search);
    EXPECT_EQ(search.calls.size(), 2u);

    // Address 1 was cached until here, so the third search shows that the clear reached the
    // entries.
    logic.clear();
    logic.findCentroids({mac(1)}, here, 0, search);
    EXPECT_EQ(search.calls.size(), 3u);
}

TEST(WifiTileCacheLogic, TheLowestOf201FoundAddressesIsEvicted) {
    QJWifiTileCacheLogic logic(200);
    Search search;
    std::vector<QJMacAddress> macs;
    // 1000 to 1200 are 201 addresses, one more than fits. Found entries are added in address
    // order, so 1000 is the oldest when 1200 arrives.
    for (uint64_t v = 1000; v < 1201; ++v) {
        search.inTiles.insert(v);
        macs.push_back(mac(v));
    }
    logic.findCentroids(macs, QJDaemonLocation(), 0, search);
    EXPECT_EQ(logic.size(), 200);
    // 1001 and 1200 mark the two ends of what was kept: both are answered from the cache and only
    // 1000 is searched again.
    logic.findCentroids({mac(1000), mac(1001), mac(1200)}, QJDaemonLocation(), 0, search);
    ASSERT_EQ(search.calls.size(), 2u);
    EXPECT_EQ(search.calls[1], std::vector<QJMacAddress>{mac(1000)});
}

TEST(WifiTileCacheLogic, WithoutACacheEverythingIsSearchedEveryTime) {
    QJWifiTileCacheLogic logic(0);
    Search search;
    search.inTiles = {1};
    logic.findCentroids({mac(1), mac(2)}, QJDaemonLocation(), 0, search);
    logic.findCentroids({mac(1), mac(2)}, QJDaemonLocation(), 0, search);
    ASSERT_EQ(search.calls.size(), 2u);
    // Both addresses are asked again, the absent one as well as the found one, since neither
    // outcome is remembered.
    EXPECT_EQ(search.calls[1].size(), 2u);
    EXPECT_EQ(logic.size(), 0);
    EXPECT_EQ(logic.capacity(), 0);
}

// The three lines of a lookup, with the group sizes and the cache's size and capacity after the write.
TEST(WifiTileCacheLogic, ALookupLogsWhatItReadSearchedAndWrote) {
    struct Case {
        int capacity;
        const char* read;
        const char* searched;
        const char* written;
    };
    // The lookup that comes first leaves 1 cached as found and 2 as absent. With capacity 200 only
    // 3 and 4 are then searched, 3 is found, and the size grows from 2 to 4. With capacity 0 all
    // four are searched, 1 and 3 are found, and the size stays 0.
    const Case cases[] = {
        {200, "#wifitilecentroids, read cache, 4, in_tiles, 1, not_in_tiles, 1, not_found, 2",
         "#wifitilecentroids, search tiles, searched, 2, found, 1", "#wifitilecentroids, write to cache, new size, 4u / 200u"},
        {0, "#wifitilecentroids, read cache, 4, in_tiles, 0, not_in_tiles, 0, not_found, 4",
         "#wifitilecentroids, search tiles, searched, 4, found, 2", "#wifitilecentroids, write to cache, new size, 0u / 0u"},
    };
    for (const Case& c : cases) {
        QJWifiTileCacheLogic logic(c.capacity);
        Search search;
        search.inTiles = {1, 3};
        logic.findCentroids({mac(1), mac(2)}, QJDaemonLocation(), 0, search);
        // Starts after the first lookup, so the lines checked below can only come from the second
        // one.
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        const auto r = logic.findCentroids({mac(1), mac(2), mac(3), mac(4)}, QJDaemonLocation(), 0, search);
        EXPECT_TRUE(r[0] && !r[1] && r[2] && !r[3]) << c.capacity;
        EXPECT_TRUE(log.contains(c.read)) << c.capacity;
        EXPECT_TRUE(log.contains(c.searched)) << c.capacity;
        EXPECT_TRUE(log.contains(c.written)) << c.capacity;
    }
    // All cached (found or absent): the read line only, and no search.
    QJWifiTileCacheLogic logic(200);
    Search search;
    search.inTiles = {1};
    logic.findCentroids({mac(1), mac(2)}, QJDaemonLocation(), 0, search);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // The addresses are asked in the opposite order to the first lookup, which shows that cached
    // answers follow the request and not the order of caching.
    const auto r = logic.findCentroids({mac(2), mac(1)}, QJDaemonLocation(), 0, search);
    EXPECT_TRUE(!r[0] && r[1]);
    // The one call is that of the first lookup.
    EXPECT_EQ(search.calls.size(), 1u);
    EXPECT_TRUE(log.contains("read cache, 2, in_tiles, 1, not_in_tiles, 1, not_found, 0"));
    EXPECT_FALSE(log.contains("#wifitilecentroids, search tiles"));
    EXPECT_FALSE(log.contains("#wifitilecentroids, write to cache"));
}
