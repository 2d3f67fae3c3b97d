// The Wi-Fi tile data repository: a tilegen tile stored as its two rows, replaced inside one
// transaction, deleted, and tiles that cannot be stored leaving the database as it was.
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileDataRepository.h"

#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"

#include <gtest/gtest.h>

using namespace qjsqlitetest;

namespace {

// A repository over a tiles.db under root, with tile files to feed it. A typical test writes a
// file with tile(), hands its path to the repository and reads the header row and the blob back
// through it.
class WifiTileRepositoryTest : public SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fRepository = std::make_unique<QJWifiTileDataRepository>(std::make_unique<QJWifiTileHeaderDatabase>(
            "WifiTileHeader", root.makeDirectory("db") + "/tiles.db"));
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the repository, and the header database it owns,
        // go before the base fixture's own teardown.
        fRepository.reset();
        SqliteTest::TearDown();
    }
    // Writes a tile file under a fresh name and returns its path. y comes before x here, while {x,
    // y} and TileId(0, x, y) take x first; the defaults make the tile looked up below as {2345600,
    // 1234500}. accessPoints is a JSON array of five-number records: the first number is the
    // hardware address, the second and third are the latitude and longitude index.
    std::string tile(const std::string& accessPoints, int y = 1234500, int x = 2345600) {
        const std::string path = root.path("t" + std::to_string(fCount++));
        tiletest::makeTile(path, R"({"kind": "wifi", "version": 390, "y": )" + std::to_string(y) +
                                     R"(, "x": )" + std::to_string(x) +
                                     R"(, "generationTime": 1700000000, "expirationAge": 86400,
            "numOfInputPoints": 12, "accessPoints": )" +
                                     accessPoints + "}");
        return path;
    }

    std::unique_ptr<QJWifiTileDataRepository> fRepository;
    // Numbers the file names. Each use increments it, so a later file never overwrites one that a
    // test still compares against.
    int fCount = 0;
};

} // namespace

TEST_F(WifiTileRepositoryTest, ASavedTileIsItsHeaderRowAndItsWholeFile) {
    const std::string path = tile("[[1, 2, 3, 4, 5], [7, 8, 9, 10, 11]]");
    const QJWifiTileHeaderEntry saved = fRepository->saveWifiTileAccessPointEntries(path, 5000.5);
    EXPECT_EQ(saved.getTileX(), 2345600);
    EXPECT_EQ(saved.getTileY(), 1234500);
    // The given time, not the tile's own generation time; never synced yet.
    EXPECT_EQ(saved.getGenerationTimestamp(), 5000.5);
    EXPECT_EQ(saved.getAccessTimestamp(), 5000.5);
    EXPECT_EQ(saved.getWristaraSyncTimestamp(), 0);
    EXPECT_EQ(saved.getVersion(), 390);
    EXPECT_EQ(saved.getExpirationAge(), 86400);
    EXPECT_EQ(saved.getNumberOfInputPoints(), 12);
    EXPECT_EQ(saved.getNumberOfIndexEntries(), 2);
    const auto stored = fRepository->selectByTileXY({2345600, 1234500});
    ASSERT_TRUE(stored);
    // The row keeps whole numbers: 5000.5 reads back as 5000, while the entry returned by the save
    // still has the fraction.
    EXPECT_EQ(stored->getGenerationTimestamp(), 5000);
    const auto bytes = fRepository->serializeTileDataForXY({2345600, 1234500});
    ASSERT_TRUE(bytes);
    // The blob is the file byte for byte, not a re-encoded form of it.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), tiletest::readBytes(path));
    const auto row = fRepository->selectBlobRowByTileXY({2345600, 1234500});
    // The answers stand in the order of the addresses asked for. Address 8 is not stored, though 8
    // does occur as the latitude index of the second record, so a search that matched the wrong
    // field would show up in found[1].
    const auto found = fRepository->findMacAddresses({QJMacAddress(7), QJMacAddress(8)}, row.rowId,
                                                     row.dataOffset, row.dataSize);
    ASSERT_TRUE(found[0]);
    EXPECT_EQ(found[0]->latitudeIndex(), 8u);
    EXPECT_EQ(found[0]->longitudeIndex(), 9u);
    EXPECT_FALSE(found[1]);
}

TEST_F(WifiTileRepositoryTest, SavingAgainReplacesTheTile) {
    fRepository->saveWifiTileAccessPointEntries(tile("[[1, 2, 3, 4, 5]]"), 100);
    // Same x and y as the first tile but other access points, so address 1 must vanish and 4
    // appear. A merge of the two tiles would leave both.
    fRepository->saveWifiTileAccessPointEntries(tile("[[3, 2, 3, 4, 5], [4, 1, 1, 1, 1]]"), 200);
    EXPECT_EQ(fRepository->countTileHeaders(), 1);
    const auto row = fRepository->selectBlobRowByTileXY({2345600, 1234500});
    const auto found = fRepository->findMacAddresses({QJMacAddress(1), QJMacAddress(4)}, row.rowId,
                                                     row.dataOffset, row.dataSize);
    EXPECT_FALSE(found[0]);
    EXPECT_TRUE(found[1]);
    EXPECT_EQ(*fRepository->selectAccessTimestampByTileXY({2345600, 1234500}), 200);
}

TEST_F(WifiTileRepositoryTest, ATileThatCannotBeStoredLeavesThePreviousOne) {
    fRepository->saveWifiTileAccessPointEntries(tile("[[1, 2, 3, 4, 5]]"), 100);
    // Taken from a second file made from the same description; the comparison at the end relies on
    // equal descriptions giving equal bytes.
    const std::string before = tiletest::readBytes(tile("[[1, 2, 3, 4, 5]]"));
    // The header section is whole, the index head is cut off.
    const std::string cut = root.path("cut");
    // The header section ends at 204, so this keeps 10 of the 20 bytes of the index head.
    tiletest::writeBytes(cut, tiletest::readBytes(tile("[[9, 2, 3, 4, 5]]")).substr(0, 204 + 10));
    EXPECT_THROW(fRepository->saveWifiTileAccessPointEntries(cut, 300), QJTileParsingError);
    // A copy that fails rolls the replacement back: the first tile's rows stay.
    ASSERT_TRUE(fRepository->headers().database()->executeSql(
        "CREATE TRIGGER shrink AFTER INSERT ON WifiTileBlobs BEGIN UPDATE WifiTileBlobs SET TileData = "
        "zeroblob(1) WHERE rowid = NEW.rowid; END"));
    EXPECT_THROW(fRepository->saveWifiTileAccessPointEntries(tile("[[9, 2, 3, 4, 5]]"), 400),
                 QJTileParsingError);
    EXPECT_EQ(fRepository->countTileHeaders(), 1);
    EXPECT_EQ(*fRepository->selectAccessTimestampByTileXY({2345600, 1234500}), 100);
    const auto bytes = fRepository->serializeTileDataForXY({2345600, 1234500});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), before);
    // A file that cannot be mapped has its own error type, distinct from that of a file with bad
    // contents.
    EXPECT_THROW(fRepository->saveWifiTileAccessPointEntries(root.path("absent"), 1),
                 QJMemoryMappedFileError);
}

TEST_F(WifiTileRepositoryTest, ATileWhoseTableIsNotWhereTheSearchLooksIsNotStored) {
    fRepository->saveWifiTileAccessPointEntries(tile("[[1, 2, 3, 4, 5]]"), 100);
    // Two records and an index of two: the table's 20-byte head starts at 204 + 20 + 20.
    const std::string whole = tiletest::readBytes(tile("[[7, 8, 9, 10, 11], [9, 1, 1, 1, 1]]"));
    const size_t head = 244;
    // Pins the layout that the edits below depend on: 244 bytes up to the table, its 20-byte head
    // and 20 bytes for the two records, 284 in all. If the tile maker changed its layout, the test
    // would stop here instead of patching the wrong byte.
    ASSERT_EQ(whole.size(), head + 20 + 20);
    std::string wideHead = whole;
    wideHead[head + 7] = 12; // a 12-byte table head: the records start 4 bytes later
    // Four zero bytes after the 20-byte head move the first record from 264 to 268, in step with
    // the head size just written.
    wideHead.insert(head + 20, 4, '\0');
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a table head of 12 bytes", wideHead},
        {"bytes after the table", whole + std::string(10, '\xFF')},
    };
    // Each case must be refused and leave the first tile in use: address 1 is still found, and
    // address 7, present only in the refused files, is not.
    for (const Case& c : cases) {
        const std::string path = root.path(std::string("odd") + std::to_string(fCount++));
        tiletest::writeBytes(path, c.bytes);
        EXPECT_THROW(fRepository->saveWifiTileAccessPointEntries(path, 300), QJTileParsingError) << c.what;
        EXPECT_EQ(fRepository->countTileHeaders(), 1) << c.what;
        EXPECT_EQ(*fRepository->selectAccessTimestampByTileXY({2345600, 1234500}), 100) << c.what;
        const auto row = fRepository->selectBlobRowByTileXY({2345600, 1234500});
        const auto found = fRepository->findMacAddresses({QJMacAddress(1), QJMacAddress(7)}, row.rowId,
                                                         row.dataOffset, row.dataSize);
        EXPECT_TRUE(found[0]) << c.what;
        EXPECT_FALSE(found[1]) << c.what;
    }
}

TEST_F(WifiTileRepositoryTest, DeletingTiles) {
    EXPECT_TRUE(fRepository->deleteByTileId(TileId(0, 5, 5))); // nothing stored: still true
    EXPECT_EQ(fRepository->removeAllTileHeaders(), 0);
    // Three tiles in one column: x is 1000 throughout and only y differs, so the delete of (1000,
    // 1500) has to match both indexes to remove just the middle one.
    fRepository->saveWifiTileAccessPointEntries(tile("[[1, 2, 3, 4, 5]]", 1000, 1000), 1);
    fRepository->saveWifiTileAccessPointEntries(tile("[[1, 2, 3, 4, 5]]", 1500, 1000), 1);
    fRepository->saveWifiTileAccessPointEntries(tile("[[1, 2, 3, 4, 5]]", 2000, 1000), 1);
    EXPECT_TRUE(fRepository->deleteByTileId(TileId(0, 1000, 1500)));
    EXPECT_EQ(fRepository->countTileHeaders(), 2);
    // The result is the number of headers removed, here the two that the single delete left.
    EXPECT_EQ(fRepository->removeAllTileHeaders(), 2);
    EXPECT_EQ(fRepository->countTileHeaders(), 0);
    // A rowId of -1 means no blob row: clearing the headers has removed the tile data as well.
    EXPECT_EQ(fRepository->selectBlobRowByTileXY({1000, 2000}).rowId, -1);
}

// A delete of either row that fails is reported, so a replacement or a delete is rolled back whole and
// the stored tile stays as it was.
TEST_F(WifiTileRepositoryTest, ADeleteThatFailsKeepsTheStoredTile) {
    const std::string first = tile("[[1, 2, 3, 4, 5]]");
    fRepository->saveWifiTileAccessPointEntries(first, 100);
    QJSqliteDatabase* db = fRepository->headers().database();
    // One table at a time, so that a failure of the header delete and one of the blob delete are
    // each seen alone.
    for (const char* table : {"WifiTileHeader", "WifiTileBlobs"}) {
        SCOPED_TRACE(table);
        // RAISE(ABORT) makes the DELETE statement itself fail, which stands in for a database
        // error halfway through the work.
        ASSERT_TRUE(db->executeSql((std::string("CREATE TRIGGER keep BEFORE DELETE ON ") + table +
                                    " BEGIN SELECT RAISE(ABORT, 'kept'); END")
                                       .c_str()));
        EXPECT_FALSE(fRepository->deleteByTileId(TileId(0, 2345600, 1234500)));
        // Replacing a tile deletes its old rows, so the same trigger also stops a save.
        EXPECT_THROW(fRepository->saveWifiTileAccessPointEntries(tile("[[9, 2, 3, 4, 5]]"), 200),
                     QJTileParsingError);
        EXPECT_EQ(fRepository->countTileHeaders(), 1);
        EXPECT_EQ(*fRepository->selectAccessTimestampByTileXY({2345600, 1234500}), 100);
        const auto bytes = fRepository->serializeTileDataForXY({2345600, 1234500});
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), tiletest::readBytes(first));
        // Dropped before the next round, which reuses the name and must meet a trigger on its own
        // table only.
        ASSERT_TRUE(db->executeSql("DROP TRIGGER keep"));
    }
    // With the trigger gone the same delete succeeds, so the failed attempts have not left the
    // connection unusable.
    EXPECT_TRUE(fRepository->deleteByTileId(TileId(0, 2345600, 1234500)));
    EXPECT_EQ(fRepository->countTileHeaders(), 0);
}

// The database's directory does not exist, so it cannot be opened. The save reports this with its
// own exception type, the delete with false; on an open database, deleting a tile that is not
// stored gives true.
TEST_F(WifiTileRepositoryTest, WithoutAConnectionTheSaveThrowsAndTheDeleteFails) {
    QJWifiTileDataRepository closed(
        std::make_unique<QJWifiTileHeaderDatabase>("WifiTileHeader", "/nonexistent-vantaged-dir/tiles.db"));
    EXPECT_THROW(closed.saveWifiTileAccessPointEntries(tile("[[1, 2, 3, 4, 5]]"), 1),
                 QJNoSqliteConnectionError);
    EXPECT_FALSE(closed.deleteByTileId(TileId(0, 1, 1)));
}

// The connection check opens what has no connection and answers whether the header table has one.
TEST_F(WifiTileRepositoryTest, TheConnectionCheckOpensTheTablesWhereItCan) {
    EXPECT_TRUE(fRepository->establishConnectionIfNecessary());
    EXPECT_TRUE(fRepository->isConnected());
    // A second call, with the connection already open, must answer true as well.
    EXPECT_TRUE(fRepository->establishConnectionIfNecessary());
    QJWifiTileDataRepository closed(
        std::make_unique<QJWifiTileHeaderDatabase>("WifiTileHeader", "/nonexistent-vantaged-dir/tiles.db"));
    EXPECT_FALSE(closed.establishConnectionIfNecessary());
}
