// The managed location tables: where they live with protected data available or not, the keep-alive
// transaction, the move from memory into the cache database and what a failed move leaves behind.
#include "Daemon/Positioning/Network/QJCellDavezadaZatabase.h"
#include "Daemon/Positioning/Network/QJManagedDavezadaZatabase.h"
#include "Daemon/Positioning/Network/QJWifiDavezadaZatabase.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_managed_davezada_zatabase_tests {

using namespace QJTelephonyService_Type;
using namespace qjsqlitetest;

namespace {

using GsmTable = QJManagedDavezadaZatabase<QJCellDavezadaZatabase, Cell>;
using LteTable = QJManagedDavezadaZatabase<QJLteCellDavezadaZatabase, LteCell>;
using CdmaTable = QJManagedDavezadaZatabase<QJCdmaCellDavezadaZatabase, CdmaCell>;
using WifiTable = QJManagedDavezadaZatabase<QJWifiDavezadaZatabase, QJWifiDavezadaZatabase::WifiData>;

// Longitude 8 and time 1000 are fixed, so the latitude serves as the mark of a row: reading it
// back tells which write a lookup found.
QJDaemonLocation at(double latitude, double accuracy = 500) {
    QJDaemonLocation l;
    l.coordinate.latitude = latitude;
    l.coordinate.longitude = 8;
    l.horizontalAccuracy = accuracy;
    l.timestamp = 1000;
    return l;
}

// Cells made here differ in CI alone, so two calls with the same number give the same key and the
// later write competes with the earlier one for a single row.
Cell gsm(int ci) {
    Cell c;
    c.MCC = 228, c.MNC = 1, c.LAC = 5, c.CI = ci;
    return c;
}

// The GSM/UMTS table whose key of the second row cannot be read back and whose row of CI 3 cannot be
// saved, as a damaged row would behave.
class FlakyCellTable : public QJCellDavezadaZatabase {
public:
    using QJCellDavezadaZatabase::getLocation;
    using QJCellDavezadaZatabase::QJCellDavezadaZatabase;
    using QJCellDavezadaZatabase::setLocation;
    // The using declarations above keep the base's other overloads visible, which a declaration of
    // the same name here would otherwise hide. For row id 2 the base is never asked, so the
    // caller's cell stays as it was.
    bool getLocation(int64_t rowId, Cell& cell) {
        return rowId != 2 && QJCellDavezadaZatabase::getLocation(rowId, cell);
    }
    // The path tells the two databases apart: in memory CI 3 is saved like any other, so a test
    // can fill the table, and the refusal comes only when the row is written to the file.
    bool setLocation(const Cell& cell, const QJDaemonLocation& location) {
        return (cell.CI != 3 || database().getPath() == ":memory:") &&
               QJCellDavezadaZatabase::setLocation(cell, location);
    }
};
using FlakyTable = QJManagedDavezadaZatabase<FlakyCellTable, Cell>;

// The lambdas set up here capture the fixture and read its flags at each call, so a flag changed
// in the middle of a test also counts for tables made earlier. Tables must not outlive the
// fixture, which holds as long as they are locals of a test body.
class ManagedDatabaseTest : public SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        QJSqliteEnvironment environment;
        // A wait asked for through the environment returns at once, so a test with a busy database
        // does not spend real time on it.
        environment.sleep = [](double) {};
        // The fault is limited to paths that name the cache file. An open of ":memory:" does not
        // match and gets 0, which is what leaves the tables a place to fall back to.
        environment.openFault = [this](const std::string& path) {
            return fFileFails && path.find("cache_encryptedB") != std::string::npos ? 14 : 0;
        };
        QJSqliteEnvironment::set(environment);
    }
    template <class Table> std::unique_ptr<Table> make(const char* name) {
        return std::make_unique<Table>(
            name, true,
            std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([this] { return fLocked; }),
            std::string());
    }
    // The count runs on whichever database the table uses at that moment: the rows in memory
    // before a move, the rows of the file after it.
    static int64_t rows(QJDavezadaZatabase& table) {
        return queryInt(table.database(), "SELECT COUNT(*) FROM " + table.getTableName());
    }

    // Set before make() for a table that should start in memory, since the table has already
    // settled where it lives when make() returns.
    bool fLocked = false;
    // Independent of fLocked: with this set and fLocked false, a table ends up in memory because
    // the open failed, not because data is protected.
    bool fFileFails = false;
};

} // namespace

TEST_F(ManagedDatabaseTest, WithDataAvailableTheTableIsInTheClassBCacheDatabase) {
    auto table = make<GsmTable>("CellLocation");
    EXPECT_FALSE(table->isInMemory());
    EXPECT_FALSE(table->holdsInMemoryTransaction());
    EXPECT_NE(table->database().database().getPath().find("cache_encryptedB.db"), std::string::npos);
    ASSERT_TRUE(table->database().setLocation(gsm(1), at(47)));
    // Row counts are kept beside the table.
    EXPECT_GE(queryInt(table->database().database(), "SELECT COUNT(*) FROM CellLocationCounts"), 0);
    table->onDataAvailable(); // nothing to move
    EXPECT_FALSE(table->isInMemory());
    // The first table object is destroyed before the second is made, so the row found below was
    // read from the file and not from anything the first object held.
    table.reset();
    auto again = make<GsmTable>("CellLocation");
    QJDaemonLocation found;
    EXPECT_TRUE(again->database().getCellLocation(gsm(1), found));
    // The unary plus yields a temporary copy, so EXPECT_EQ, which takes its arguments by
    // reference, does not bind to the field itself.
    EXPECT_EQ(+found.coordinate.latitude, 47);
}

TEST_F(ManagedDatabaseTest, WhileLockedRowsLiveInMemoryUntilDataBecomesAvailable) {
    fLocked = true;
    auto table = make<GsmTable>("CellLocation");
    auto lte = make<LteTable>("LteCellLocation");
    EXPECT_TRUE(table->isInMemory());
    EXPECT_EQ(table->database().database().getPath(), ":memory:");
    // Each table holds a transaction under its own name, so moving one table releases that one and
    // leaves the other's in place.
    EXPECT_EQ(PVTransaction::count("CellLocation-InMemoryDatabase"), 1u);
    EXPECT_EQ(PVTransaction::count("LteCellLocation-InMemoryDatabase"), 1u);
    for (int ci : {1, 2, 3})
        ASSERT_TRUE(table->database().setLocation(gsm(ci), at(40 + ci)));
    LteCell cell;
    cell.MCC = 262, cell.MNC = 2, cell.TAC = 9, cell.CI = 77, cell.UARFCN = 6300, cell.PID = 12;
    ASSERT_TRUE(lte->database().setLocation(cell, at(52)));

    // A row already in the file of the same key is replaced by the migrated one.
    {
        // Clearing the flag lets a second table of the same name open the file while the first
        // stays in memory. CI 2 is then in both places, at latitude 10 here and 42 in memory, and
        // CI 9 in the file alone.
        fLocked = false;
        auto file = make<GsmTable>("CellLocation");
        ASSERT_FALSE(file->isInMemory());
        ASSERT_TRUE(file->database().setLocation(gsm(2), at(10)));
        ASSERT_TRUE(file->database().setLocation(gsm(9), at(19)));
    }

    pvtest::LogCapture log({}, kPVLogTypeDebug);
    table->onDataAvailable();
    EXPECT_FALSE(table->isInMemory());
    EXPECT_FALSE(table->holdsInMemoryTransaction());
    EXPECT_EQ(PVTransaction::count("CellLocation-InMemoryDatabase"), 0u);
    EXPECT_TRUE(log.contains("Successfully migrated 3 rows from in-memory database to persisted for table "
                             "CellLocation"));
    // The file held CI 2 and 9 and memory held 1, 2 and 3. The shared key merges, which leaves 1,
    // 2, 3 and 9.
    EXPECT_EQ(rows(table->database()), 4);
    QJDaemonLocation found;
    ASSERT_TRUE(table->database().getCellLocation(gsm(2), found));
    // 42 is 40 + 2, the value from memory; 10 would mean that the file's older row had won.
    EXPECT_EQ(+found.coordinate.latitude, 42);
    // Later writes reach the file.
    ASSERT_TRUE(table->database().setLocation(gsm(4), at(44)));
    EXPECT_EQ(rows(table->database()), 5);

    // The LTE key read back carries no UARFCN or PID: the migrated row is stored without them.
    lte->onDataAvailable();
    ASSERT_FALSE(lte->isInMemory());
    LteCell stored = cell;
    stored.UARFCN = stored.PID = -1;
    // The column is read directly because a lookup would not show the difference: the cell went in
    // with 6300.
    EXPECT_EQ(queryInt(lte->database().database(), "SELECT UARFCN FROM LteCellLocation WHERE CI=77"), -1);
    EXPECT_TRUE(lte->database().getCellLocation(cell, found)); // looked up by MCC, MNC, TAC and CI

    // The moved rows do not stay behind in the process's shared in-memory database.
    fLocked = true;
    auto locked = make<GsmTable>("CellLocation");
    ASSERT_TRUE(locked->isInMemory());
    EXPECT_EQ(rows(locked->database()), 0);
}

TEST_F(ManagedDatabaseTest, ARowThatCannotBeReadOrSavedIsSkippedAndCounted) {
    fLocked = true;
    // The four saves below succeed since the table is still in memory. Inserted in order into an
    // empty table, they get row ids 1 to 4, so the unreadable row id 2 is the row of CI 2.
    auto table = make<FlakyTable>("CellLocation");
    for (int ci : {1, 2, 3, 4})
        ASSERT_TRUE(table->database().setLocation(gsm(ci), at(40 + ci)));
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    table->onDataAvailable();
    ASSERT_FALSE(table->isInMemory());
    EXPECT_FALSE(table->holdsInMemoryTransaction());
    EXPECT_TRUE(log.contains("Failed to find entry from in-memory database, table, CellLocation, type "));
    EXPECT_TRUE(log.contains(", rowid, 2"));
    EXPECT_TRUE(log.contains("Failed to save entry to persisted database, table CellLocation"));
    // The logged number counts the rows gone through, not those saved: 4 here, although CI 2
    // failed on reading and CI 3 on writing and the file ends with 2.
    EXPECT_TRUE(log.contains("Successfully migrated 4 rows from in-memory database to persisted for table "
                             "CellLocation"));
    QJDaemonLocation found;
    EXPECT_TRUE(table->database().getCellLocation(gsm(1), found));
    EXPECT_FALSE(table->database().getCellLocation(gsm(2), found));
    EXPECT_FALSE(table->database().getCellLocation(gsm(3), found));
    EXPECT_TRUE(table->database().getCellLocation(gsm(4), found));
    EXPECT_EQ(rows(table->database()), 2);
}

TEST_F(ManagedDatabaseTest, AnUnopenableFileFallsBackToMemoryAndTheMoveCanBeRepeated) {
    fFileFails = true;
    // The capture has to exist before the table, because the fallback is logged while the table is
    // being made.
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    auto table = make<CdmaTable>("CdmaCellLocation");
    EXPECT_TRUE(table->isInMemory());
    EXPECT_TRUE(log.contains("Persistent database failed to create despite data protection not enabled. "
                             "Falling back to in-memory database"));
    EXPECT_EQ(PVTransaction::count("CdmaCellLocation-InMemoryDatabase"), 1u);
    CdmaCell cell;
    cell.MCC = 310, cell.SID = 4, cell.NID = 5, cell.BSID = 6;
    ASSERT_TRUE(table->database().setLocation(cell, at(33)));

    // Still no file: nothing changes, and the rows are still there.
    table->onDataAvailable();
    table->onDataAvailable();
    EXPECT_TRUE(table->isInMemory());
    EXPECT_TRUE(table->holdsInMemoryTransaction());
    EXPECT_EQ(rows(table->database()), 1);

    fFileFails = false;
    table->onDataAvailable();
    EXPECT_FALSE(table->isInMemory());
    EXPECT_EQ(PVTransaction::count("CdmaCellLocation-InMemoryDatabase"), 0u);
    QJDaemonLocation found;
    EXPECT_TRUE(table->database().getCellLocation(cell, found));
}

TEST_F(ManagedDatabaseTest, AFailedMoveKeepsTheInMemoryTable) {
    fLocked = true;
    auto table = make<GsmTable>("CellLocation");
    ASSERT_TRUE(table->database().setLocation(gsm(1), at(41)));
    // Another user of the cache database holds a transaction: the move cannot begin its own.
    fLocked = false;
    // A different table name but the same cache database, so the transaction opened on it next
    // stands in the way of the move.
    auto other = make<GsmTable>("CellLocationLocal");
    ASSERT_EQ(other->database().database().beginTransaction(), 0);
    pvtest::LogCapture log;
    table->onDataAvailable();
    EXPECT_TRUE(log.contains("Failed to migrate in-memory database to persisted."));
    EXPECT_TRUE(table->isInMemory());
    EXPECT_TRUE(table->holdsInMemoryTransaction());
    EXPECT_EQ(rows(table->database()), 1);
    ASSERT_EQ(other->database().database().endTransaction(), 0);
    table->onDataAvailable();
    EXPECT_FALSE(table->isInMemory());
    // Still one row: the failed attempt neither lost it nor left a second copy behind.
    EXPECT_EQ(rows(table->database()), 1);
}

TEST_F(ManagedDatabaseTest, AccessPointsMoveWithTheirFenceKeys) {
    fLocked = true;
    auto table = make<WifiTable>("WifiLocation");
    ASSERT_TRUE(table->isInMemory());
    // Both records have the same address and differ only in the fence key, so the count of 2 below
    // shows that the key is part of what identifies a row, before and after the move.
    for (int32_t key : {-1, 5}) {
        QJWifiDavezadaZatabase::WifiRecord r;
        r.mac = QJMacAddress(0x0a1b2c3d4e5f);
        r.location = at(46, 30);
        r.score = 70, r.channel = 6, r.reach = 40, r.infoMask = 1, r.fenceForeignKey = key;
        table->database().insertOrReplaceAccessPoints(r);
    }
    table->onDataAvailable();
    ASSERT_FALSE(table->isInMemory());
    EXPECT_EQ(table->database().count(), 2u);
    // Comparing vectors also checks the order, -1 before 5.
    EXPECT_EQ(table->database().fenceKeysOf(QJMacAddress(0x0a1b2c3d4e5f)), (std::vector<int32_t>{-1, 5}));
    // A lookup by address alone may return either row; the two agree in every field checked below,
    // so the result does not depend on which one it is.
    auto found = table->database().getLocation(QJMacAddress(0x0a1b2c3d4e5f));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->score, 70);
    EXPECT_EQ(found->channel, 6);
    EXPECT_EQ(found->reach, 40);
    EXPECT_EQ(found->infoMask, 1u);
    EXPECT_EQ(+found->location.coordinate.latitude, 46);
    EXPECT_EQ(+found->location.horizontalAccuracy, 30);
}

}  // namespace qj_managed_davezada_zatabase_tests
