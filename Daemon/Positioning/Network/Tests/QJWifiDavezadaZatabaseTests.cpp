// The location server's access-point table and its managed store: the size limit, fence keys, scores,
// the nearby query's filters, and the address lookup across the cache and factory tables.
#include "Daemon/Positioning/Network/QJManagedWifiDavezadaZatabase.h"
#include "Daemon/Positioning/Network/QJWifiDavezadaZatabase.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_davezada_zatabase_tests {

using namespace qjsqlitetest;

namespace {

using Record = QJWifiDavezadaZatabase::WifiRecord;

Record ap(uint64_t mac, int32_t fenceKey = -1, double timestamp = 100, int32_t score = 50,
          int32_t channel = 6, double latitude = 47.0, double accuracy = 30) {
    Record r;
    r.mac = QJMacAddress(mac);
    r.location.coordinate.latitude = latitude;
    r.location.coordinate.longitude = 8.0;
    r.location.horizontalAccuracy = accuracy;
    r.location.timestamp = timestamp;
    r.score = score, r.channel = channel, r.reach = 50, r.fenceForeignKey = fenceKey;
    return r;
}

class WifiDatabaseTest : public SqliteTest {
protected:
    QJWifiDavezadaZatabase table{"WifiLocation", file("wifi.db", true), -1};
};

} // namespace

TEST_F(WifiDatabaseTest, TruncationRemovesTheOldestRowsOfNoFence) {
    ASSERT_TRUE(table.isDatabaseValid());
    for (uint64_t i = 0; i < 10; ++i)
        table.insertOrReplaceAccessPoints(ap(i + 1, -1, 100 + double(i)));
    table.truncatePastLimit(-1);
    table.truncatePastLimit(10);
    EXPECT_EQ(table.count(), 10u);
    table.truncatePastLimit(7);
    EXPECT_EQ(table.count(), 7u);
    for (uint64_t gone : {1, 2, 3})
        EXPECT_FALSE(table.getLocation(QJMacAddress(gone)));
    EXPECT_TRUE(table.getLocation(QJMacAddress(4)));

    // Rows of a fence are never truncated, whatever the count.
    QJWifiDavezadaZatabase fenced("WifiLocation", file("fenced.db", true), -1);
    for (uint64_t i = 0; i < 5; ++i)
        fenced.insertOrReplaceAccessPoints(ap(i + 1, 9));
    fenced.truncatePastLimit(0);
    EXPECT_EQ(fenced.count(), 5u);
}

TEST_F(WifiDatabaseTest, OneAddressPerFenceKeyAndTheDeletionsByKey) {
    table.insertOrReplaceAccessPoints(ap(1, -1));
    table.insertOrReplaceAccessPoints(ap(1, 5));
    table.insertOrReplaceAccessPoints(ap(1, 5, 200)); // replaces its own row
    table.insertOrReplaceAccessPoints(ap(2, 7));
    EXPECT_EQ(table.count(), 3u);
    EXPECT_EQ(table.fenceKeysOf(QJMacAddress(1)), (std::vector<int32_t>{-1, 5}));
    EXPECT_TRUE(table.deleteByFenceForeignKey(5));
    EXPECT_EQ(table.fenceKeysOf(QJMacAddress(1)), std::vector<int32_t>{-1});
    EXPECT_TRUE(table.deleteByFenceForeignKeysNotIn({-1}));
    EXPECT_EQ(table.count(), 1u); // key 7 went, the row of no fence stays
}

TEST_F(WifiDatabaseTest, HalvedScoresReadBackTruncated) {
    table.insertOrReplaceAccessPoints(ap(1, -1, 100, 5));
    EXPECT_TRUE(table.halveScore(QJMacAddress(1)));
    EXPECT_TRUE(table.halveScore(QJMacAddress(99))); // not stored: succeeds, changes nothing
    auto found = table.getLocation(QJMacAddress(1));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->score, 2);
    EXPECT_EQ(found->location.type, kQJLocationTypeWifi);
    EXPECT_EQ(found->fenceForeignKey, -1);
    EXPECT_FALSE(table.getLocation(QJMacAddress(7)));
}

// -1 says the server gave no score; halving must not turn it into a score of 0 (-0.5 read back), which the
// nearby query and the lookups would then take as a scored access point.
TEST_F(WifiDatabaseTest, HalvingLeavesAnAccessPointWithoutScoreWithout) {
    table.insertOrReplaceAccessPoints(ap(1, -1, 100, -1));
    table.insertOrReplaceAccessPoints(ap(1, 3, 100, -1));
    EXPECT_TRUE(table.halveScore(QJMacAddress(1)));
    auto found = table.getLocation(QJMacAddress(1));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->score, -1);
    EXPECT_TRUE(table.getNearbyWifisForFence(47.0, 8.0, 500, 3, -1, true, -1).empty());
}

// The file is outside input: a score past 32 bits (a damaged or foreign file) reads, as an access point, as
// the nearest bound, where a plain cast gave the lowest value for both (and was undefined).
TEST_F(WifiDatabaseTest, AScorePastThirtyTwoBitsReadsAsTheNearestBound) {
    const struct {
        double stored;
        int32_t read;
    } cases[] = {{1e30, INT32_MAX}, {-1e30, INT32_MIN}, {4294967296.5, INT32_MAX}, {2.5, 2}};
    const std::string path = root.makeDirectory("db") + "/damaged.db";
    QJWifiDavezadaZatabase damaged("WifiLocation",
                                   properties(QJSqliteDatabase::kSqlitePropertyProtectionNone,
                                              QJSqliteDatabase::kSqlitePropertyPersistenceCache, false, true,
                                              path),
                                   -1);
    damaged.insertOrReplaceAccessPoints(ap(1, 3));
    for (const auto& c : cases) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        const std::string update = "UPDATE WifiLocation SET Score = " + std::to_string(c.stored);
        EXPECT_EQ(sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        const std::vector<QJWifiAPLocation> all =
            damaged.getNearbyWifisForFence(47.0, 8.0, 500, 3, -1, true, -1);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].rawScore(), c.read) << c.stored;
    }
}

TEST_F(WifiDatabaseTest, NearbyQueryFilters) {
    // About 111 m per 0.001 degree of latitude.
    table.insertOrReplaceAccessPoints(ap(1, 3, 100, 11, 6, 47.0000));   // accepted
    table.insertOrReplaceAccessPoints(ap(2, 3, 100, 10, 6, 47.0000));   // score not above 10
    table.insertOrReplaceAccessPoints(ap(3, 3, 100, 30, 0, 47.0000));   // unknown channel
    table.insertOrReplaceAccessPoints(ap(4, 3, 100, 30, -1, 47.0000));  // unknown channel
    table.insertOrReplaceAccessPoints(ap(5, 3, 100, 30, 6, 47.0100));   // 1.1 km away
    table.insertOrReplaceAccessPoints(ap(6, 3, 100, -1, 6, 47.0000));   // no score
    table.insertOrReplaceAccessPoints(ap(7, 3, 100, 30, 6, 47.0, -1));  // no position
    table.insertOrReplaceAccessPoints(ap(8, 3, 100, 30, 6, 47.0, 900)); // accuracy above the limit
    table.insertOrReplaceAccessPoints(ap(9, 4, 100, 90, 6, 47.0000));   // another fence
    auto macs = [](const std::vector<QJWifiAPLocation>& aps) {
        std::vector<uint64_t> out;
        for (const auto& a : aps)
            out.push_back(a.macAddress().toUInt64());
        return out;
    };
    EXPECT_EQ(macs(table.getNearbyWifisForFence(47.0, 8.0, 500, 3, 10, false, 100)),
              std::vector<uint64_t>{1});
    // No accuracy limit, no minimum score, unknown channels accepted: best score first.
    auto all = table.getNearbyWifisForFence(47.0, 8.0, 500, 3, -1, true, -1);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.front().score(), 30);
    EXPECT_EQ(all.back().macAddress().toUInt64(), 2u);
    auto sorted = macs(all);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<uint64_t>{1, 2, 3, 4, 8}));
}

TEST_F(WifiDatabaseTest, ForgettingRegionsKeepsTheRowsOfNoFence) {
    const struct {
        std::vector<int32_t> kept;
        std::vector<int32_t> left; // fence keys of address 1, then of address 2
    } cases[] = {{{}, {-1}}, {{-1}, {-1}}, {{5, -1}, {-1, 5}}, {{7, 9}, {-1, 7}}};
    for (const auto& c : cases) {
        QJWifiDavezadaZatabase t("WifiLocation", file("keys.db"), -1);
        t.insertOrReplaceAccessPoints(ap(1, -1));
        t.insertOrReplaceAccessPoints(ap(1, 5));
        t.insertOrReplaceAccessPoints(ap(2, 7));
        EXPECT_TRUE(t.deleteByFenceForeignKeysNotIn(c.kept));
        std::vector<int32_t> left = t.fenceKeysOf(QJMacAddress(1));
        for (int32_t key : t.fenceKeysOf(QJMacAddress(2)))
            left.push_back(key);
        EXPECT_EQ(left, c.left) << c.kept.size();
        t.deleteByFenceForeignKey(-1);
        t.deleteByFenceForeignKey(5);
        t.deleteByFenceForeignKey(7);
    }
}

TEST_F(WifiDatabaseTest, NearbyQueryTakesTheRadiusAsReachedAndOnlyTheBestFourHundred) {
    table.insertOrReplaceAccessPoints(ap(1, 3, 100, 30, 6, 47.001));
    const double atRadius = QJDistanceCalc().calculateDistanceBetweenCoordinates(47.001, 8.0, 47.0, 8.0, 0);
    EXPECT_EQ(table.getNearbyWifisForFence(47.0, 8.0, atRadius, 3, -1, false, -1).size(), 1u);
    EXPECT_TRUE(table.getNearbyWifisForFence(47.0, 8.0, atRadius * 0.999, 3, -1, false, -1).empty());

    auto transaction = table.openTransaction();
    for (int32_t i = 0; i < 410; ++i)
        table.insertOrReplaceAccessPoints(ap(100 + uint64_t(i), 4, 100, i + 1));
    const auto best = table.getNearbyWifisForFence(47.0, 8.0, 500, 4, -1, true, -1);
    ASSERT_EQ(best.size(), 400u);
    EXPECT_EQ(best.front().score(), 410);
    EXPECT_EQ(best.back().score(), 11);
}

// The managed database copies rows into this table with the six-column insert and the position update.
TEST_F(WifiDatabaseTest, RowsCopiedInWithSetLocationReadBackWhole) {
    QJWifiDavezadaZatabase::WifiData data;
    data.mac = QJMacAddress(0xA1B2C3D4E5F6ull);
    data.score = 40, data.channel = 11, data.reach = 70, data.infoMask = 1, data.fenceForeignKey = -1;
    const Record source = ap(1, -1, 321, 40, 11, 47.5, 25);
    ASSERT_TRUE(table.setLocation(data, source.location));
    auto found = table.getLocation(data.mac);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->score, 40);
    EXPECT_EQ(found->channel, 11);
    EXPECT_EQ(found->reach, 70);
    EXPECT_EQ(found->infoMask, 1u);
    EXPECT_EQ(double(found->location.coordinate.latitude), 47.5);
    EXPECT_EQ(double(found->location.horizontalAccuracy), 25); // packed record: by value
    EXPECT_EQ(double(found->location.timestamp), 321);
    QJWifiDavezadaZatabase::WifiData back;
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(table.database().getHandle(), "SELECT ROWID FROM WifiLocation", -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    const int64_t rowId = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    ASSERT_TRUE(table.getByRowId(rowId, back));
    EXPECT_EQ(back.mac, data.mac);
    EXPECT_EQ(back.score, 40);
    EXPECT_EQ(back.fenceForeignKey, -1);

    // An insert that cannot be made writes nothing and says so.
    ASSERT_EQ(sqlite3_exec(table.database().getHandle(),
                           "CREATE TRIGGER refuse BEFORE INSERT ON WifiLocation BEGIN SELECT RAISE(ABORT, "
                           "'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    data.mac = QJMacAddress(2);
    EXPECT_FALSE(table.setLocation(data, source.location));
    EXPECT_EQ(table.count(), 1u);
}

TEST_F(WifiDatabaseTest, TheStoreAsksTheCacheTableFirstAndTheFactoryTableForTheRest) {
    {
        // The factory database of the installation, written here once.
        std::filesystem::create_directories(QJSqliteEnvironment::current().supportDirectory());
        auto factory = properties(QJSqliteDatabase::kSqlitePropertyProtectionNone,
                                  QJSqliteDatabase::kSqlitePropertyPersistenceCache, false, true,
                                  QJSqliteEnvironment::current().supportDirectory() + "factory.db");
        QJWifiDavezadaZatabase writer("WifiLocation", factory, -1);
        ASSERT_TRUE(writer.isDatabaseValid());
        writer.insertOrReplaceAccessPoints(ap(1, -1, 100, 11));
        writer.insertOrReplaceAccessPoints(ap(2, -1, 100, 22));
    }
    QJManagedWifiDavezadaZatabase store("WifiLocation", true, std::string());
    ASSERT_TRUE(store.hasFactoryTable());
    store.insertOrReplaceAccessPoints(ap(2, -1, 100, 99));
    store.insertOrReplaceAccessPoints(ap(3, -1, 100, 33));
    auto found = store.getLocations(
        {QJMacAddress(4), QJMacAddress(3), QJMacAddress(2), QJMacAddress(1), QJMacAddress(3)});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found.begin()->first, QJMacAddress(1)); // ordered by address
    EXPECT_EQ(found.at(QJMacAddress(1)).score, 11);
    EXPECT_EQ(found.at(QJMacAddress(2)).score, 99);
    EXPECT_EQ(found.at(QJMacAddress(3)).score, 33);
    EXPECT_TRUE(store.getLocations({}).empty());
    // Counts, truncation and deletions see the cache table only.
    EXPECT_EQ(store.count(), 2u);

    QJManagedWifiDavezadaZatabase withoutFactory("WifiLocation", false, std::string());
    EXPECT_EQ(withoutFactory.getLocations({QJMacAddress(1), QJMacAddress(3)}).size(), 1u);
}

TEST_F(WifiDatabaseTest, WithoutAFactoryDatabaseTheStoreAnswersFromTheCacheTableOnly) {
    // No "factory" nor "factory_minimum" database in the support directory: the factory table stays in
    // place, invalid, and answers nothing.
    QJManagedWifiDavezadaZatabase store("WifiLocation", true, std::string());
    ASSERT_TRUE(store.hasFactoryTable());
    store.insertOrReplaceAccessPoints(ap(3, -1, 100, 33));
    auto found = store.getLocations({QJMacAddress(1), QJMacAddress(3)});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(QJMacAddress(3)).score, 33);
}

TEST_F(WifiDatabaseTest, RowsStoredWhileProtectedDataIsUnavailableMoveIntoTheFile) {
    bool locked = true;
    QJManagedWifiDavezadaZatabase store(
        "WifiLocation", true, std::string(),
        std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([&] { return locked; }));
    ASSERT_TRUE(store.cacheTable().isInMemory());
    EXPECT_TRUE(store.cacheTable().holdsInMemoryTransaction());
    store.insertOrReplaceAccessPoints(ap(7, -1, 100, 70));
    EXPECT_EQ(store.count(), 1u);
    EXPECT_EQ(store.getLocations({QJMacAddress(7)}).at(QJMacAddress(7)).score, 70);
    locked = false;
    store.onDataAvailable();
    EXPECT_FALSE(store.cacheTable().isInMemory());
    EXPECT_EQ(store.count(), 1u);
    EXPECT_EQ(store.getLocations({QJMacAddress(7)}).at(QJMacAddress(7)).score, 70);
}

}  // namespace qj_wifi_davezada_zatabase_tests
