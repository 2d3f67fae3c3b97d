/*
 * Runs the GSM, LTE and CDMA cell tables against SQLite files and checks how a stored cell
 * position reads back. A store takes a cell key and a position; afterwards the key leads to the
 * position through getCellLocation or to a row id through getLocation, and the row id leads back
 * to key fields. Small builders fix most key fields, so two records differ just in what a test
 * varies, and the latitude tells which record was found. Later tests cover age limits, refused
 * writes, log lines and an invalid database.
 */
#include "Daemon/Positioning/Network/QJCellDavezadaZatabase.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_cell_davezada_zatabase_tests {

using namespace QJTelephonyService_Type;
using namespace qjsqlitetest;

namespace {

// Longitude and confidence are fixed; the latitude is the marker by which tests tell records
// apart. The default time stamp is for tests that ignore age; AgeRulesAndWalk passes its own.
QJDaemonLocation at(double lat, double acc, double timestamp = 100) {
    QJDaemonLocation l;
    l.coordinate.latitude = lat;
    l.coordinate.longitude = 9;
    l.horizontalAccuracy = acc;
    l.timestamp = timestamp;
    l.confidence = 70;
    return l;
}

// MCC, MNC and LAC are the same in every record, so keys differ by CI, UARFCN and PSC alone. A CI
// of -1 makes an area record.
Cell gsm(int ci, int uarfcn = -1, int psc = -1) {
    Cell c;
    c.MCC = 310;
    c.MNC = 410;
    c.LAC = 7;
    c.CI = ci;
    c.UARFCN = uarfcn;
    c.PSC = psc;
    return c;
}

// The four fields a lookup compares are fixed here: lte(1, 1) and lte(9, 9) are one cell to
// getCellLocation but two different keys to a store.
LteCell lte(int uarfcn, int pid) {
    LteCell c;
    c.MCC = 262;
    c.MNC = 1;
    c.TAC = 3;
    c.CI = 44;
    c.UARFCN = uarfcn;
    c.PID = pid;
    return c;
}

class CellDatabaseTest : public SqliteTest {
protected:
    // Every call names the same file, so tables opened together in one test share it and need
    // different table names.
    QJSqliteDatabase::SqliteProperties props() { return file("cells.db"); }
    // Counts with plain SQL, independent of the lookups under test.
    int64_t rows(QJDavezadaZatabase& db) {
        return queryInt(db.database(), "SELECT COUNT(*) FROM " + db.getTableName());
    }
};

TEST_F(CellDatabaseTest, StoringACellTwiceReplacesItsRow) {
    QJCellDavezadaZatabase db("CellLocation", props(), -1);
    ASSERT_TRUE(db.isDatabaseValid());
    ASSERT_TRUE(db.setLocation(gsm(1), at(10, 500)));
    int64_t first = 0;
    ASSERT_TRUE(db.getLocation(gsm(1), first));
    ASSERT_TRUE(db.setLocation(gsm(1), at(11, 600)));
    int64_t second = 0;
    ASSERT_TRUE(db.getLocation(gsm(1), second));
    // Replacing deletes the old row and inserts another, so a row id kept from before the second
    // store no longer leads to the cell.
    EXPECT_NE(first, second);
    EXPECT_EQ(rows(db), 1);
    QJDaemonLocation found;
    ASSERT_TRUE(db.getCellLocation(gsm(1), found));
    // The unary plus yields a copy of the value, so the macro's reference binds to that and not to
    // the member.
    EXPECT_EQ(+found.coordinate.latitude, 11);
    EXPECT_EQ(+found.horizontalAccuracy, 600);
    EXPECT_EQ(found.confidence, 70);
    // at() sets neither integrity, type nor reference frame, so these three show what a found
    // position carries without the caller's doing.
    EXPECT_EQ(found.integrity, 50u);
    EXPECT_EQ(found.type, kQJLocationTypeCell);
    EXPECT_EQ(found.referenceFrame, kQJLocationReferenceFrameWGS84);
}

TEST_F(CellDatabaseTest, GsmLookupMatchesAllSixKeys) {
    QJCellDavezadaZatabase db("CellLocation", props(), -1);
    ASSERT_TRUE(db.setLocation(gsm(1, 10, 1), at(10, 500)));
    ASSERT_TRUE(db.setLocation(gsm(1, 11, 1), at(20, 500)));
    EXPECT_EQ(rows(db), 2);
    QJDaemonLocation l;
    // Five of the six keys match both rows; the differing UARFCN, 12 against 10 and 11, is enough
    // to find nothing.
    EXPECT_FALSE(db.getCellLocation(gsm(1, 12, 1), l));
    ASSERT_TRUE(db.getCellLocation(gsm(1, 11, 1), l));
    EXPECT_EQ(+l.coordinate.latitude, 20);
}

TEST_F(CellDatabaseTest, AreaPositionsAreFoundOnlyWithUnknownCellIdentity) {
    QJCellDavezadaZatabase db("CellLocation", props(), -1);
    ASSERT_TRUE(db.setLocation(gsm(-1), at(10, 3000)));
    QJDaemonLocation l;
    // A lookup for a known cell does not fall back to the position of its area.
    EXPECT_FALSE(db.getCellLocation(gsm(5), l));
    ASSERT_TRUE(db.getCellLocation(gsm(-1), l));
    EXPECT_EQ(l.type, kQJLocationTypeLAC);
}

TEST_F(CellDatabaseTest, ScdmaRecordsShareTheGsmTable) {
    QJCellDavezadaZatabase db("ScdmaCellLocation", props(), -1);
    ScdmaCell scdma;
    // Assigns the Cell part alone; what ScdmaCell adds keeps its defaults.
    static_cast<Cell&>(scdma) = gsm(9, 3, 4);
    ASSERT_TRUE(db.setLocation(scdma, at(10, 500)));
    QJDaemonLocation l;
    EXPECT_TRUE(db.getCellLocation(gsm(9, 3, 4), l));
    int64_t row = 0;
    ASSERT_TRUE(db.getLocation(gsm(9, 3, 4), row));
    Cell back;
    back.RSCP = -77;
    ASSERT_TRUE(db.getLocation(row, back));
    EXPECT_EQ(back.CI, 9);
    EXPECT_EQ(back.RSCP, -77); // only the six key fields are read back
    // Clearing an unknown key answers false, whereas clearLocation with a row id that matches
    // nothing answers true.
    EXPECT_FALSE(db.clearCellLocation(gsm(123)));
    EXPECT_TRUE(db.clearCellLocation(gsm(9, 3, 4)));
    EXPECT_EQ(rows(db), 0);
}

TEST_F(CellDatabaseTest, LteLookupUsesFourKeysButStoresSix) {
    QJLteCellDavezadaZatabase db("LteCellLocation", props(), -1);
    ASSERT_TRUE(db.setLocation(lte(1, 1), at(10, 500)));
    ASSERT_TRUE(db.setLocation(lte(2, 2), at(20, 500)));
    EXPECT_EQ(rows(db), 2);
    QJDaemonLocation a, b;
    ASSERT_TRUE(db.getCellLocation(lte(2, 2), a));
    ASSERT_TRUE(db.getCellLocation(lte(9, 9), b));
    // Both rows fit both lookups, as MCC, MNC, TAC and CI agree. The test asks that the answers be
    // equal, not which row wins.
    EXPECT_EQ(+a.coordinate.latitude, +b.coordinate.latitude);
    int64_t row = 0;
    ASSERT_TRUE(db.getLocation(lte(1, 1), row));
    LteCell back;
    // These values differ from the stored 1 or 2, so finding UARFCN still -1 below proves that the
    // read left it alone.
    back.UARFCN = -1;
    back.PID = -1;
    ASSERT_TRUE(db.getLocation(row, back));
    EXPECT_EQ(back.CI, 44);
    EXPECT_EQ(back.UARFCN, -1);
}

TEST_F(CellDatabaseTest, CdmaKeyReadBackStartsFromTheEmptyRecord) {
    QJCdmaCellDavezadaZatabase db("CdmaCellLocation", props(), -1);
    CdmaCell c;
    c.MCC = 310;
    c.SID = 1;
    c.NID = 2;
    c.BSID = -1;
    ASSERT_TRUE(db.setLocation(c, at(10, 2000)));
    QJDaemonLocation l;
    ASSERT_TRUE(db.getCellLocation(c, l));
    EXPECT_EQ(l.type, kQJLocationTypeLAC);
    int64_t row = 0;
    ASSERT_TRUE(db.getLocation(c, row));
    CdmaCell back;
    // Stale values that must vanish: the CDMA read resets the record first, while the GSM read
    // above keeps the caller's RSCP.
    back.sectorId = "stale";
    back.RSCP = -3;
    ASSERT_TRUE(db.getLocation(row, back));
    EXPECT_EQ(back.SID, 1);
    EXPECT_EQ(back.sectorId, "");
    EXPECT_EQ(back.RSCP, 0);
}

TEST_F(CellDatabaseTest, AgeRulesAndWalk) {
    QJCellDavezadaZatabase db("CellLocation", props(), -1);
    double now = PVAbsoluteTimeGetCurrent();
    ASSERT_TRUE(db.setLocation(gsm(1), at(1, 500, now - 1000)));
    ASSERT_TRUE(db.setLocation(gsm(2), at(2, 500, now - 10)));
    ASSERT_TRUE(db.setLocation(gsm(3), at(3, 500, now + 100))); // from the future: dropped too
    // With a limit of 100 s, the row 1000 s old goes and the one 10 s old stays, with 90 s to
    // spare for a slow run on the real clock.
    db.clearLocationsOlderThan(100);
    std::vector<double> left;
    db.forEachLocation([&](QJDavezadaZatabase&, const QJDaemonLocation& l, int64_t) {
        left.push_back(+l.coordinate.latitude);
    });
    EXPECT_EQ(left, (std::vector<double>{2}));
    db.clearAllLocations();
    EXPECT_EQ(rows(db), 0);
}

// A store whose position can't be written leaves no key row behind: such a row would read back as a
// position at 0, 0 with accuracy 0.
TEST_F(CellDatabaseTest, AStoreWhosePositionFailsLeavesNoRow) {
    // The key row arrives by INSERT and the position by UPDATE, so this trigger lets the first
    // step pass and aborts the second. Its name includes the table's because the three tables
    // share a file, where trigger names must be unique.
    auto refuseUpdates = [](QJDavezadaZatabase& db) {
        return db.database().executeSql(("CREATE TRIGGER refuse" + db.getTableName() + " BEFORE UPDATE ON " +
                                         db.getTableName() + " BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                            .c_str());
    };
    // Generic because each table class takes its own cell type. The trigger must exist before the
    // store.
    auto check = [&](auto& db, const auto& cell) {
        SCOPED_TRACE(db.getTableName());
        ASSERT_TRUE(db.isDatabaseValid());
        ASSERT_TRUE(refuseUpdates(db));
        EXPECT_FALSE(db.setLocation(cell, at(10, 500)));
        EXPECT_EQ(rows(db), 0);
        QJDaemonLocation l;
        EXPECT_FALSE(db.getCellLocation(cell, l));
    };
    QJCellDavezadaZatabase gsmTable("CellLocation", props(), -1);
    check(gsmTable, gsm(1));
    QJLteCellDavezadaZatabase lteTable("LteCellLocation", props(), -1);
    check(lteTable, lte(1, 1));
    QJCdmaCellDavezadaZatabase cdmaTable("CdmaCellLocation", props(), -1);
    CdmaCell cdma;
    cdma.MCC = 310;
    cdma.SID = 1;
    cdma.NID = 2;
    cdma.BSID = 3;
    check(cdmaTable, cdma);
}

// Each line of the tables also reaches the legacy log, faults at level 0.
TEST_F(CellDatabaseTest, LinesReachTheLegacyLog) {
    QJLegacyLineCapture legacy;
    auto bad =
        properties(QJSqliteDatabase::kSqlitePropertyProtectionNone,
                   QJSqliteDatabase::kSqlitePropertyPersistenceCache, false, false, "/outside/root.db");
    QJCellDavezadaZatabase invalid("CellLocation", bad, -1);
    EXPECT_EQ(legacy.levelOf("#Warning Database is not valid; not initializing"), 2);
    QJLteCellDavezadaZatabase db("LteCellLocation", props(), -1);
    // The insert statement is prepared at the first store, not at construction, so dropping the
    // table in between makes that preparation fail.
    ASSERT_TRUE(db.database().executeSql("DROP TABLE LteCellLocation"));
    EXPECT_FALSE(db.setLocation(lte(1, 1), at(10, 500)));
    EXPECT_EQ(legacy.levelOf("Could not prepare cached insert statement"), 0);
}

// The GSM/UMTS and LTE tables say their insert statement when they prepare it; the CDMA table does not.
TEST_F(CellDatabaseTest, OnlyTheGsmAndLteTablesSayTheirInsertStatement) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJCellDavezadaZatabase gsmTable("CellLocation", props(), -1);
    QJCdmaCellDavezadaZatabase cdmaTable("CdmaCellLocation", props(), -1);
    QJLteCellDavezadaZatabase lteTable("LteCellLocation", props(), -1);
    CdmaCell cdma;
    cdma.MCC = 310;
    cdma.SID = 1;
    ASSERT_TRUE(gsmTable.setLocation(gsm(1), at(10, 500)));
    // The CDMA store has to succeed, or the missing line checked at the end would prove nothing.
    ASSERT_TRUE(cdmaTable.setLocation(cdma, at(10, 500)));
    ASSERT_TRUE(lteTable.setLocation(lte(1, 1), at(10, 500)));
    EXPECT_TRUE(
        log.contains("CELL_LOC: fInsertStatement [INSERT OR REPLACE INTO CellLocation (MCC, MNC, LAC, "
                     "CI, UARFCN, PSC) VALUES (?, ?, ?, ?, ?, ?)]"));
    EXPECT_TRUE(log.contains("CELL_LOC: fInsertStatement [INSERT OR REPLACE INTO LteCellLocation"));
    EXPECT_FALSE(log.contains("INTO CdmaCellLocation"));
}

TEST_F(CellDatabaseTest, InvalidDatabaseStaysUnusable) {
    auto bad =
        properties(QJSqliteDatabase::kSqlitePropertyProtectionNone,
                   QJSqliteDatabase::kSqlitePropertyPersistenceCache, false, false, "/outside/root.db");
    pvtest::LogCapture log;
    QJCellDavezadaZatabase db("CellLocation", bad, -1);
    EXPECT_FALSE(db.isDatabaseValid());
    EXPECT_TRUE(log.contains("#Warning Database is not valid; not initializing"));
    // Calls on an invalid database answer false; callers need not ask isDatabaseValid first.
    EXPECT_FALSE(db.setLocation(gsm(1), at(1, 1)));
    QJDaemonLocation l;
    EXPECT_FALSE(db.getCellLocation(gsm(1), l));
}

} // namespace

TEST(CellKeyColumnListTest, TheSixKeyColumnsInSchemaOrder) {
    EXPECT_EQ(QJCellDavezadaZatabase::getKeyColumnList(), "MCC, MNC, LAC, CI, UARFCN, PSC");
    // The second call must give the same text, which would catch a list that grows each time it is
    // asked for.
    EXPECT_EQ(QJCellDavezadaZatabase::getKeyColumnList(), QJCellDavezadaZatabase::getKeyColumnList());
}

} // namespace qj_cell_davezada_zatabase_tests
