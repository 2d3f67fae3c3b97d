// The cell position lookup over tilegen tiles and the entry cache in front of it: technologies without
// tiles, the hint and its neighbour ring, the remaining-tiles walk, the known-cells cache, operator areas.
#include "Daemon/Positioning/Tiles/Cell/Tests/QJCellTilesTestSupport.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_cell_tiles_lookup_tests {

using namespace celltilestest;

namespace {

constexpr uint64_t kKey = (uint64_t(310) << 16) | 410;

class QJCellTilesLookupTest : public CellTilesTest {
protected:
    // GSM tiles at (10, 20) without the cell, at (12, 22) with it (a neighbour), at (40, 40) with it too.
    void SetUp() override {
        place("/gsm", "t00000001", cellTile("gsm", 10, 20, kKey, "[1, 2, 0, 0, 1]"));
        place("/gsm", "t00000002", cellTile("gsm", 12, 22, kKey, "[7, 99, 32768, 16384, 3]"));
        place("/gsm", "t00000003", cellTile("gsm", 40, 40, kKey, "[7, 99, 0, 0, 9]"));
        place("/gsm", "t00000004", cellTile("gsm", 10, 20, kKey + 1, "[7, 99, 0, 0, 5]"));
        make();
    }
    static QJCell target() { return gsmCell(310, 410, 7, 99); }
};

} // namespace

TEST_F(QJCellTilesLookupTest, TechnologiesWithoutTilesAndTheGates) {
    QJDaemonLocation out;
    EXPECT_FALSE(lookup(target(), {}, out));
    EXPECT_TRUE(fLog.contains("index is not available, can't search tiles"));
    unlock();
    struct Case {
        QJCell cell;
        const char* line; // null: nothing logged
    };
    const Case cases[] = {
        {cdmaCell(310, 1, 2, 3, Tel::kRatCDMAEVDO), nullptr},
        {cdmaCell(310, 1, 2, 3, Tel::kRatCDMAHybrid), nullptr},
        {gsmCell(310, 410, 7, 99, Tel::kRatSCDMA), "TILE: no tiles for"},
        {gsmCell(310, 410, 7, 99, Tel::kRatInvalid), "un-supported cell type"},
    };
    for (const Case& c : cases) {
        fLog.clear();
        out.type = 99;
        EXPECT_FALSE(lookup(c.cell, {}, out));
        EXPECT_EQ(out.type, kQJLocationTypeUnknown) << "the default location";
        if (c.line)
            EXPECT_TRUE(fLog.contains(c.line)) << c.line;
        else
            EXPECT_FALSE(fLog.contains("getLocationByCell")) << "silent";
    }
}

TEST_F(QJCellTilesLookupTest, AHintOutsideItsAgeOrAccuracyStartsTheFullWalkAndTheRingStopsAtItsFirstHit) {
    unlock();
    const QJDaemonLocation unusable[] = {at(10.5, 20.5, -1, kNow), at(10.5, 20.5, 50, kNow - 1801)};
    for (const QJDaemonLocation& hint : unusable) {
        onSilo([&] { set(T::GSM).fKnownEntriesCache->clear(); });
        fLog.clear();
        QJDaemonLocation out;
        ASSERT_TRUE(lookup(target(), hint, out));
        EXPECT_FALSE(fLog.contains("using locationHint"));
        EXPECT_FALSE(fLog.contains("search neighbor"));
        EXPECT_EQ(fLog.count("search remaining tiles"), 3u)
            << "in tile-id order up to the hit, the other area's tile included";
    }
    onSilo([&] { set(T::GSM).fKnownEntriesCache->clear(); });
    fLog.clear();
    QJDaemonLocation out;
    ASSERT_TRUE(lookup(target(), at(10.5, 20.5, 50, kNow - 1800), out));
    EXPECT_TRUE(fLog.contains("using locationHint"));
    EXPECT_EQ(fLog.count("TILE: getLocationByCell, search neighbor"), 6u) << "(+1, +1) is step 5";
    EXPECT_FALSE(fLog.contains("search remaining tiles"));
    // The entry's sub-cell centre in the tile at (12, 22), its uncertainty in metres.
    EXPECT_DOUBLE_EQ(double(out.coordinate.latitude), 12 + (32768 + 0.5) * 2 / 65536);
    EXPECT_DOUBLE_EQ(double(out.coordinate.longitude), 22 + (16384 + 0.5) * 2 / 65536);
    EXPECT_EQ(double(out.horizontalAccuracy), 3000.0);
    EXPECT_EQ(out.type, kQJLocationTypeCell);
    EXPECT_EQ(out.integrity, 50u);
    EXPECT_EQ(double(out.timestamp), kNow);
    EXPECT_EQ(double(out.verticalAccuracy), -1.0);
}

TEST_F(QJCellTilesLookupTest, AKnownCellIsStampedNowAndAnotherAreaIsNeverSearched) {
    unlock();
    QJDaemonLocation out;
    ASSERT_TRUE(lookup(target(), {}, out));
    fState->now = kNow + 500;
    fLog.clear();
    ASSERT_TRUE(lookup(target(), {}, out));
    EXPECT_TRUE(fLog.contains("isInKnownCache, 1"));
    EXPECT_FALSE(fLog.contains("getLocationByCellFromTile"));
    EXPECT_EQ(double(out.timestamp), kNow + 500);

    // The tile of key + 1 covers (10, 20) and holds the cell, yet a cell of key + 1's area finds none of the
    // others, and the target never looks at it.
    onSilo([&] { set(T::GSM).fKnownEntriesCache->clear(); });
    fLog.clear();
    ASSERT_TRUE(lookup(target(), at(10.5, 20.5, 50, kNow + 500), out));
    EXPECT_EQ(double(out.horizontalAccuracy), 3000.0) << "the hit of its own area, not the one at (10, 20)";
    const QJCell other = gsmCell(310, 411, 7, 99);
    ASSERT_TRUE(lookup(other, {}, out));
    EXPECT_EQ(double(out.horizontalAccuracy), 5000.0);
    EXPECT_FALSE(lookup(gsmCell(310, 412, 7, 99), {}, out)) << "no tile of that area";
}

TEST_F(QJCellTilesLookupTest, InactiveTilesAnswerNothing) {
    QJDaemonSettings::instance()->set("CellTilesActive", false);
    onSilo([&] { fManager.reset(); });
    make();
    unlock();
    QJDaemonLocation out;
    EXPECT_FALSE(lookup(target(), {}, out));
    EXPECT_TRUE(fLog.contains("TILE: getLocationByCell, tiles, 2, are not active on this device"));
    onSilo([&] { EXPECT_FALSE(fManager->requestDownload(T::GSM, 10, 20, kKey, kNow)); });
    EXPECT_EQ(set(T::GSM).fTilesMap.size(), 4u) << "indexing still happens";
}

TEST(QJEntryCacheTest, TheLeastRecentlyUsedGoesFirstAndTimesNeverClash) {
    QJEntryCache<std::string, int> cache("gsm-known", 20, false, 10800);
    for (int i = 0; i < 20; ++i)
        cache.addEntry("k" + std::to_string(i), i, kNow + i);
    int value = 0;
    ASSERT_TRUE(cache.getEntry("k0", value, kNow + 100)); // read: the youngest now
    cache.addEntry("k20", 20, kNow + 101);
    EXPECT_EQ(cache.size(), 20u);
    EXPECT_TRUE(cache.getEntry("k0", value, kNow + 102));
    EXPECT_FALSE(cache.getEntry("k1", value, kNow + 102)) << "the least recently used was evicted";

    // The random set-back lands a new entry on a taken time: it moves 10 s earlier until free.
    QJEntryCache<std::string, int> spread("lte-known", 20, true, 10800);
    spread.setRandomSource([] { return 1080 + 5; }); // 5 s back (modulo 1080)
    spread.addEntry("a", 1, kNow - 5);               // kNow - 10
    spread.addEntry("b", 2, kNow + 5);               // kNow, free
    spread.addEntry("c", 3, kNow + 5);               // kNow taken, then kNow - 10 taken: kNow - 20
    EXPECT_EQ(spread.entryTime("a"), kNow - 10);
    EXPECT_EQ(spread.entryTime("b"), kNow);
    EXPECT_EQ(spread.entryTime("c"), kNow - 20);

    // An entry read two hours after it was added lives three hours from that read.
    QJEntryCache<std::string, int> aged("cdma-known", 20, false, 10800);
    aged.addEntry("x", 1, kNow);
    aged.addEntry("y", 2, kNow);
    ASSERT_TRUE(aged.getEntry("x", value, kNow + 7200));
    aged.deleteAgedEntries(kNow + 10800);
    EXPECT_EQ(aged.size(), 1u);
    EXPECT_FALSE(aged.getEntry("y", value, kNow + 10800));
    aged.deleteAgedEntries(kNow + 7200 + 10799);
    EXPECT_EQ(aged.size(), 1u);
    aged.deleteAgedEntries(kNow + 7200 + 10800);
    EXPECT_EQ(aged.size(), 0u);
}

}  // namespace qj_cell_tiles_lookup_tests
