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
