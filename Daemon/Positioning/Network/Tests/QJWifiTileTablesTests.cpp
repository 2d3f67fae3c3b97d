// The Wi-Fi tile header and blob tables: rows saved and replaced together, the access and sync stamps,
// the legacy tables, the bisection inside a stored blob (and stored rows that lie), and saves that now
// report a failed row or copy; a table torn down leaves the shared connection to its other users.
#include "Daemon/Positioning/Network/QJWifiTileHeaderDatabase.h"

#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Positioning/Network/Tests/Fuzz/QJWifiTileBlobSearchDriver.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_tile_tables_tests {

using namespace qjsqlitetest;

namespace {

using Handle = QJWifiTileParser::MemoryMappedFileHandle;

// Records of the given MACs (10 bytes each, location word = the MAC's low byte) after offset bytes.
std::string recordsAfter(size_t offset, const std::vector<uint64_t>& macs) {
    std::string out(offset, '\x55');
    for (uint64_t mac : macs) {
        for (int i = 5; i >= 0; --i)
            out += char(mac >> (8 * i));
        out += std::string{char(mac & 0xFF), 0, 0, 0};
    }
    return out;
}

QJWifiTileHeaderEntry header(int32_t x, int32_t y, double accessTime = 1000, uint32_t offset = 0,
                             uint32_t size = 0, int64_t expirationAge = 86400) {
    return QJWifiTileHeaderEntry(x, y, 10.0, 20.0, 0.05, 0.05, 100, 90, 110, 5000.9, expirationAge, 381, -2,
                                 7, accessTime, 0, 33, QJWifiTileBlobsEntry(x, y, offset, size));
}

class WifiTileTablesTest : public SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fDb = std::make_unique<QJWifiTileHeaderDatabase>("WifiTileHeader",
                                                         root.makeDirectory("db") + "/tiles.db");
    }
    void TearDown() override {
        fDb.reset();
        SqliteTest::TearDown();
    }
    std::unique_ptr<Handle> file(const std::string& bytes) {
        const std::string path = root.path("tile" + std::to_string(fFiles++));
        std::ofstream(path, std::ios::binary) << bytes;
        return Handle::create(path);
    }
    void save(const QJWifiTileHeaderEntry& entry, const std::string& bytes) {
        auto handle = file(bytes);
        ASSERT_TRUE(fDb->saveWifiTileHeader(entry, handle.get()));
    }

    std::unique_ptr<QJWifiTileHeaderDatabase> fDb;
    int fFiles = 0;
};

} // namespace

TEST_F(WifiTileTablesTest, HeadersAndBlobsAreSavedReplacedAndDeletedTogether) {
    ASSERT_TRUE(fDb->isConnected());
    EXPECT_EQ(fDb->countTileHeaders(), 0);
    const std::string first = recordsAfter(4, {1, 2}), second = recordsAfter(4, {3, 4, 5});
    save(header(1, 2, 1000, 4, uint32_t(first.size())), first);
    save(header(1, 2, 2000, 4, uint32_t(second.size())), second);
    save(header(3, 4), recordsAfter(0, {9}));
    EXPECT_EQ(fDb->countTileHeaders(), 2);

    const auto read = fDb->selectByTileXY({1, 2});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->getAccessTimestamp(), 2000);
    EXPECT_EQ(read->getGenerationTimestamp(), 5000); // whole seconds
    EXPECT_EQ(read->getFlags(), -2);
    EXPECT_EQ(read->getNumberOfInputPoints(), 33);
    EXPECT_EQ(read->getBlobsEntry().getTileDataOffsetBytes(), 4u);
    EXPECT_EQ(read->getBlobsEntry().getSizeOfTileDataBytes(), second.size());
    const auto bytes = fDb->serializeTileDataForXY({1, 2});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), second);

    // A header whose blob row is gone is not found by indexes, but still listed.
    fDb->blobs().deleteBlobDataByTileXY({3, 4});
    EXPECT_FALSE(fDb->selectByTileXY({3, 4}));
    const auto all = fDb->selectAll();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& h : all)
        EXPECT_EQ(h.getBlobsEntry().getSizeOfTileDataBytes(), 0u);

    EXPECT_TRUE(fDb->deleteByTileXY({1, 2}));
    EXPECT_TRUE(fDb->deleteByTileXY({1, 2})); // nothing left to delete still succeeds
    EXPECT_FALSE(fDb->blobs().selectBlobDataByTileXY({1, 2}));
    EXPECT_EQ(fDb->countTileHeaders(), 1);
}

TEST_F(WifiTileTablesTest, ExpirationAgeIsStoredAsItsLow32Bits) {
    save(header(1, 1, 1000, 0, 0, (int64_t(1) << 32) + 5), recordsAfter(0, {1}));
    EXPECT_EQ(fDb->selectByTileXY({1, 1})->getExpirationAge(), 5);
}

TEST_F(WifiTileTablesTest, TimestampsAreWholeSecondsAndZeroIsRefused) {
    save(header(1, 1, 777), recordsAfter(0, {1}));
    for (double t : {0.0, 0.99, -0.99}) {
        EXPECT_FALSE(fDb->updateAccessTimestampByTileXY({1, 1}, t)) << t;
        EXPECT_EQ(*fDb->selectAccessTimestampByTileXY({1, 1}), 777) << t;
    }
    EXPECT_TRUE(fDb->updateAccessTimestampByTileXY({1, 1}, 1.9));
    EXPECT_EQ(*fDb->selectAccessTimestampByTileXY({1, 1}), 1);
    EXPECT_TRUE(fDb->updateWristaraSyncTimestampByTileXY({1, 1}, 4242.5));
    EXPECT_EQ(fDb->selectByTileXY({1, 1})->getWristaraSyncTimestamp(), 4242);
    // A tile that is not stored: the update completes and changes nothing.
    EXPECT_TRUE(fDb->updateAccessTimestampByTileXY({9, 9}, 5));
    EXPECT_FALSE(fDb->selectAccessTimestampByTileXY({9, 9}));
}

// Only the two stamp columns may be updated: another one ends the process with a fault line naming it.
TEST_F(WifiTileTablesTest, AnUpdateOfAnotherColumnIsABrokenInvariantNamingTheColumn) {
    save(header(1, 1, 777), recordsAfter(0, {1}));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(runCapturingLogUntilAssertion([&] {
                     fDb->updateTimestampByTileXY(5, {1, 1}, "Version");
                 }),
                 "captured: Usage of incorrect column to update timestamp, column, Version\n(.|\n)*"
                 "Usage of incorrect column to update timestamp(.|\n)*assertion failure");
}

TEST_F(WifiTileTablesTest, LegacyTablesAreDroppedByTheirLikePattern) {
    EXPECT_EQ(fDb->dropLegacyTileTables(), 0);
    QJSqliteDatabase* db = fDb->database();
    for (const char* name : {"wifi_tile_1", "WIFI_TILE_7", "wifi_tileA1", "wifitile_2"})
        ASSERT_TRUE(db->executeSql((std::string("CREATE TABLE ") + name + " (a INTEGER)").c_str()));
    EXPECT_EQ(fDb->dropLegacyTileTables(), 3);
    EXPECT_TRUE(db->tableExists("wifitile_2"));
    EXPECT_FALSE(db->tableExists("wifi_tileA1"));
    EXPECT_TRUE(db->tableExists("WifiTileHeader"));
    EXPECT_TRUE(db->tableExists("WifiTileBlobs"));
}

TEST_F(WifiTileTablesTest, TheBisectionInsideAStoredBlob) {
    const std::string bytes = recordsAfter(20, {1, 5, 9});
    save(header(1, 1, 1000, 20, uint32_t(bytes.size())), bytes);
    const auto row = fDb->selectBlobRowByTileXY({1, 1});
    ASSERT_GT(row.rowId, 0);
    EXPECT_EQ(row.dataOffset, 20);
    EXPECT_EQ(row.dataSize, int(bytes.size()));
    const auto found = fDb->findMacAddresses({QJMacAddress(5), QJMacAddress(1), QJMacAddress(2)}, row.rowId,
                                             row.dataOffset, row.dataSize);
    ASSERT_EQ(found.size(), 3u);
    ASSERT_TRUE(found[0]);
    EXPECT_EQ(found[0]->mac, 5u);
    EXPECT_EQ(found[0]->locationWord, 5u);
    ASSERT_TRUE(found[1]);
    EXPECT_EQ(found[1]->mac, 1u);
    EXPECT_FALSE(found[2]);
    EXPECT_TRUE(fDb->findMacAddresses({}, row.rowId, row.dataOffset, row.dataSize).empty());

    // Rows that lie: no records, a partial last record, an offset past the size, no row at all.
    pvtest::LogCapture log;
    struct Case {
        const char* what;
        int rowId, offset, size;
    } cases[] = {{"size equal to offset", row.rowId, 20, 20},
                 {"partial last record", row.rowId, 20, int(bytes.size()) + 5},
                 {"offset beyond size", row.rowId, 45, 20},
                 {"no row", -1, 20, int(bytes.size())}};
    for (const Case& c : cases) {
        const auto none =
            fDb->findMacAddresses({QJMacAddress(9), QJMacAddress(77)}, c.rowId, c.offset, c.size);
        ASSERT_EQ(none.size(), 2u) << c.what;
        if (std::string(c.what) == "partial last record") {
            EXPECT_TRUE(none[0]) << c.what; // 9 lies before the partial record
        } else {
            EXPECT_FALSE(none[0]) << c.what;
        }
        EXPECT_FALSE(none[1]) << c.what;
    }
    EXPECT_TRUE(log.contains("#tile row with data offset beyond its size"));
    EXPECT_TRUE(log.contains("Failed to read wifi tile successfully"));
    EXPECT_TRUE(log.contains("failed to read #blob data from #tile #database"));
    const auto missing = fDb->selectBlobRowByTileXY({5, 5});
    EXPECT_EQ(missing.rowId, -1);
    EXPECT_EQ(missing.dataOffset, -1);
    EXPECT_EQ(missing.dataSize, -1);
}

TEST_F(WifiTileTablesTest, ASaveWhoseRowOrCopyFailsReportsTheFailure) {
    // A trigger that shrinks the blob right after the insert makes the copy of the whole file fail; one
    // that removes the row leaves no row id to copy into.
    QJSqliteDatabase* db = fDb->database();
    const std::string bytes = recordsAfter(0, {1, 2, 3});
    ASSERT_TRUE(
        db->executeSql("CREATE TRIGGER shrink AFTER INSERT ON WifiTileBlobs BEGIN UPDATE WifiTileBlobs "
                       "SET TileData = zeroblob(1) WHERE rowid = NEW.rowid; END"));
    auto handle = file(bytes);
    EXPECT_FALSE(fDb->saveWifiTileHeader(header(1, 1, 1000, 0, uint32_t(bytes.size())), handle.get()));
    ASSERT_TRUE(db->executeSql("DROP TRIGGER shrink"));
    ASSERT_TRUE(db->executeSql("CREATE TRIGGER vanish AFTER INSERT ON WifiTileBlobs BEGIN DELETE FROM "
                               "WifiTileBlobs WHERE rowid = NEW.rowid; END"));
    EXPECT_FALSE(fDb->saveWifiTileHeader(header(2, 2, 1000, 0, uint32_t(bytes.size())), handle.get()));
    ASSERT_TRUE(db->executeSql("DROP TRIGGER vanish"));
    EXPECT_TRUE(fDb->saveWifiTileHeader(header(3, 3, 1000, 0, uint32_t(bytes.size())), handle.get()));
}

TEST_F(WifiTileTablesTest, NothingHappensWithoutAConnection) {
    // A file outside the root is refused by the database layer.
    QJWifiTileHeaderDatabase locked("WifiTileHeader", "/nonexistent-vantaged-dir/tiles.db");
    ASSERT_FALSE(locked.isConnected());
    EXPECT_EQ(locked.countTileHeaders(), 0);
    EXPECT_FALSE(locked.selectByTileXY({1, 1}));
    EXPECT_TRUE(locked.selectAll().empty());
    EXPECT_FALSE(locked.deleteByTileXY({1, 1}));
    try {
        locked.openTransaction();
        ADD_FAILURE();
    } catch (const QJNoSqliteConnectionError& error) {
        EXPECT_STREQ(error.what(), "No connection to database when attempting to open transaction.");
    }
}

TEST_F(WifiTileTablesTest, ATableTornDownLeavesTheSharedConnectionToItsOtherUsers) {
    // Both tables of a second object ride the connection of the first (one file, one connection): its
    // teardown releases its own statements and nothing the first still uses, also while the first holds
    // a transaction open on that connection.
    const std::string bytes = recordsAfter(0, {1, 2, 3});
    save(header(1, 1, 1000, 0, uint32_t(bytes.size())), bytes);
    {
        auto transaction = fDb->openTransaction();
        auto other =
            std::make_unique<QJWifiTileHeaderDatabase>("WifiTileHeader", root.path("db") + "/tiles.db");
        ASSERT_TRUE(other->isConnected());
        EXPECT_EQ(other->countTileHeaders(), 1);
        EXPECT_TRUE(other->selectBlobRowByTileXY({1, 1}).rowId > 0);
        other.reset();
        save(header(2, 2, 1000, 0, uint32_t(bytes.size())), bytes);
    }
    EXPECT_EQ(fDb->countTileHeaders(), 2);
    const auto found = fDb->findMacAddresses({QJMacAddress(2)}, fDb->selectBlobRowByTileXY({2, 2}).rowId, 0,
                                             int(bytes.size()));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0]);
    QJWifiTileHeaderDatabase reopened("WifiTileHeader", root.path("db") + "/tiles.db");
    EXPECT_EQ(reopened.countTileHeaders(), 2);
}

TEST_F(WifiTileTablesTest, TheBlobSearchTakesRandomRowsAndBytes) {
    std::mt19937 random(57);
    const std::string valid = recordsAfter(20, {1, 5, 9, 0x1234, 0xABCDEF});
    auto row = [](int32_t offset, int32_t size, const std::string& blob) {
        std::string out;
        for (uint32_t v : {uint32_t(offset), uint32_t(size)})
            for (int k = 0; k < 4; ++k)
                out += char(v >> (24 - 8 * k));
        return out + blob;
    };
    for (int i = 0; i < 200; ++i) {
        std::string blob = valid;
        for (int k = random() % 4; k > 0; --k)
            blob[random() % blob.size()] = char(random());
        if (i % 7 == 0)
            blob.resize(random() % blob.size());
        const int32_t claims[] = {20, 0, int32_t(blob.size()), int32_t(random()), -1, INT32_MAX, INT32_MIN};
        const std::string input = row(claims[random() % 7], claims[random() % 7], blob);
        tilefuzz::blobSearch(fDb->blobs(), reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
}

}  // namespace qj_wifi_tile_tables_tests
