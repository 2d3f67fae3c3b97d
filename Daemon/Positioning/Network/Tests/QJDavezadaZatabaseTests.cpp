/*
 * Tests the base class of the position tables through a small subclass with one integer key. A row
 * is made in two steps, an INSERT of the key and then setLocation, which updates the position
 * columns by row id. On such rows the tests check reading, walking, counting, the three ways of
 * deleting, the clean-up at construction and transactions. Read-only files and a second
 * connection's lock show how refusals are reported. The clean-up also obeys a setting shared by
 * the whole process, which the fixture clears after each test.
 */
#include "Daemon/Positioning/Network/QJDavezadaZatabase.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_davezada_zatabase_tests {

using namespace qjsqlitetest;

namespace {

// The SQL in insertKey, fill and some tests spells this name out, so a new name has to be changed
// there too.
constexpr const char* kTable = "TestLocation";

// The least subclass: one integer key column beside the position columns, kept with row counts when the
// properties ask for them.
class TestTable : public QJDavezadaZatabase {
public:
    // Order matters: the base opens the file, the table is made, then the statements that need it
    // are prepared. The virtual getTableName also reaches this class only after the base
    // constructor has returned. A read-only database gets no table here, so its file must already
    // hold one.
    TestTable(const QJSqliteDatabase::SqliteProperties& properties, double ageLimit)
        : QJDavezadaZatabase(properties, ageLimit) {
        if (isDatabaseValid() && !properties.readOnly) {
            std::vector<QJSqliteDatabase::ColumnInfo> columns{
                {"Key", QJSqliteDatabase::kColumnTypeInteger, true, false}};
            for (const auto& column : kPositionColumns)
                columns.push_back(column);
            // The column list is passed as a bare pointer without a length; the entry with the
            // null name ends it.
            columns.push_back({nullptr, QJSqliteDatabase::kColumnTypeNull, false, false});
            fDb->createTableIfNecessary(kTable, columns.data(), nullptr, false);
        }
        prepareStatements();
    }
    std::string getTableName() const override { return kTable; }

    // Leaves the position columns unset. The row id is that of the connection's latest insert, so
    // it must be fetched before anything else is inserted.
    int64_t insertKey(int key) {
        database().executeSql(
            ("INSERT INTO TestLocation (Key) VALUES (" + std::to_string(key) + ")").c_str());
        return database().lastInsertRowId();
    }
    // A failed setLocation marks the test as failed but still returns the row id, so the caller
    // goes on.
    int64_t store(int key, double timestamp, double latitude = 10) {
        int64_t row = insertKey(key);
        QJDaemonLocation l;
        l.timestamp = timestamp;
        l.coordinate.latitude = latitude;
        l.coordinate.longitude = 20;
        l.horizontalAccuracy = 30;
        l.confidence = 70;
        EXPECT_TRUE(setLocation(row, l));
        return row;
    }
};

class LocationDatabaseTest : public SqliteTest {
protected:
    // The settings object outlives the test. Clearing here also covers a test that stopped early
    // at a failed ASSERT, which would otherwise leave its override to the next one.
    void TearDown() override {
        QJDaemonSettings::instance()->clear("ClearDatabaseTablesByAge", -1);
        SqliteTest::TearDown();
    }
    // The second argument asks for row counts, which getRowCount depends on.
    QJSqliteDatabase::SqliteProperties props() { return file("locations.db", true); }
    QJSqliteDatabase::SqliteProperties readOnlyProps() {
        auto p = props();
        p.readOnly = true;
        return p;
    }
    // Counts the table itself, whereas getRowCount reads the separately kept count; tests compare
    // the two.
    static int64_t rows(QJDavezadaZatabase& db) {
        return queryInt(db.database(), std::string("SELECT COUNT(*) FROM ") + kTable);
    }
    // n rows of the given time stamp in one statement, so that the start-up clean-up's threshold can be
    // crossed quickly; the count triggers keep up.
    static void fill(TestTable& db, int n, double timestamp) {
        // LIMIT is what ends the recursion. Keys start at 1000000, clear of the small ones passed
        // to store: n = 3 gives 1000000, 1000001 and 1000002.
        db.database().executeSql(
            ("WITH RECURSIVE k(x) AS (SELECT 1000000 UNION ALL SELECT x+1 FROM k "
             "LIMIT " +
             std::to_string(n) +
             ") INSERT INTO TestLocation (Key, Timestamp, Latitude, Longitude) SELECT x, " +
             std::to_string(timestamp) + ", 1, 1 FROM k")
                .c_str());
    }
};

TEST_F(LocationDatabaseTest, WrittenPositionReadsBackWithWgs84AndAMissingRowChangesNothing) {
    TestTable db(props(), -1);
    ASSERT_TRUE(db.isDatabaseValid());
    pvtest::LogCapture log;
    QJDaemonLocation l;
    l.coordinate.latitude = 47.5;
    EXPECT_FALSE(db.setLocation(99, l)) << "the update never inserts";
    EXPECT_TRUE(log.contains("failed to setLocation, numModRows, 0"));
    int64_t row = db.store(1, 1000, 47.5);
    QJDaemonLocation back;
    // Set to a wrong value first, so that WGS84 below must come from the read.
    back.referenceFrame = kQJLocationReferenceFrameUnknown;
    back.floor = 3;
    ASSERT_TRUE(db.getLocation(row, back));
    EXPECT_EQ(+back.coordinate.latitude, 47.5);
    EXPECT_EQ(+back.timestamp, 1000);
    EXPECT_EQ(back.confidence, 70);
    EXPECT_EQ(back.referenceFrame, kQJLocationReferenceFrameWGS84);
    EXPECT_EQ(back.floor, 3) << "fields outside the nine columns are left as they were";
    // A failed read must not touch the caller's position, so the latitude of 5 has to survive.
    QJDaemonLocation untouched;
    untouched.coordinate.latitude = 5;
    EXPECT_FALSE(db.getLocation(row + 7, untouched));
    EXPECT_EQ(+untouched.coordinate.latitude, 5);
    EXPECT_EQ(db.getRowCount(), 1);
}

TEST_F(LocationDatabaseTest, ClearByRowAllAndAge) {
    // The ages lie a second from the limit: the clock must not move while the database works.
    pvtest::VirtualClockScope clock;
    TestTable db(props(), -1);
    const double now = PVAbsoluteTimeGetCurrent();
    int64_t gone = db.store(1, now);
    db.store(2, now);
    EXPECT_TRUE(db.clearLocation(gone));
    EXPECT_TRUE(db.clearLocation(gone)) << "no matching row is no failure";
    EXPECT_EQ(rows(db), 1);
    EXPECT_EQ(db.getRowCount(), 1);
    db.clearAllLocations();
    EXPECT_EQ(rows(db), 0);

    struct Case {
        // Offset in seconds added to now: negative is the past, positive the future.
        double age;
        bool kept;
    };
    const std::vector<Case> cases = {
        {-7200, false}, // two hours ago
        {60, false},    // a minute in the future
        {-3599, true},  // an hour minus a second ago
        {29, true},     // 29 s in the future
    };
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cases.size(); ++i)
        ids.push_back(db.store(int(10 + i), now + cases[i].age));
    pvtest::LogCapture log;
    // With 3600 s, -3599 stays and -7200 goes. Time stamps ahead of the clock get a small
    // tolerance: 29 s stays, 60 s goes. That makes the two deletions the log line reports.
    db.clearLocationsOlderThan(3600);
    for (size_t i = 0; i < cases.size(); ++i) {
        QJDaemonLocation l;
        EXPECT_EQ(db.getLocation(ids[i], l), cases[i].kept) << "case " << i;
    }
    EXPECT_TRUE(log.contains("Clearing locations older than 3600.000 from TestLocation"));
    EXPECT_TRUE(log.contains("2 total entries deleted"));
    EXPECT_TRUE(log.contains("QJDavezadaZatabase::clearLocationsByAge"));
}

TEST_F(LocationDatabaseTest, ReadOnlyDatabaseDeletesNothing) {
    const double now = PVAbsoluteTimeGetCurrent();
    int64_t row = 0;
    {
        // The writer has no age limit, so it keeps its old rows, and it closes before the
        // read-only table opens the file.
        TestTable writer(props(), -1);
        row = writer.store(1, now - 100000);
        fill(writer, 200001, now - 100000);
    }
    pvtest::LogCapture log;
    TestTable db(readOnlyProps(), 86400);
    ASSERT_TRUE(db.isDatabaseValid());
    EXPECT_FALSE(db.clearLocation(row));
    // This call and the next return nothing, so the log lines and the final count are the
    // evidence.
    db.clearAllLocations();
    db.clearLocationsOlderThan(1);
    EXPECT_TRUE(log.contains("Can't clear location for read-only database"));
    EXPECT_TRUE(log.contains("Can't clear locations in read-only database"));
    EXPECT_TRUE(log.contains("Can't clear locations by age in read-only database"));
    // 1 + 200001 rows, above the threshold and older than the 86400 s limit, so being read-only is
    // what holds the clean-up back.
    EXPECT_EQ(rows(db), 200002) << "nor did the start-up clean-up run";
}

TEST_F(LocationDatabaseTest, StartUpCleanUpOnlyAboveTwoHundredThousandRows) {
    // Two days old, twice the one-day limit in the cases, so age never spares a row here.
    const double old = PVAbsoluteTimeGetCurrent() - 2 * 86400;
    struct Case {
        const char* name;
        int rows;
        double ageLimit;
        int setting; // -1 absent, else the value of ClearDatabaseTablesByAge
        int64_t left;
    };
    // The threshold is strict: 200000 rows stay and 200001 are cleaned. Limits of -1 and 0 both
    // mean no clean-up, and a setting of 0 stops it despite a valid limit.
    const std::vector<Case> cases = {
        {"at the threshold", 200000, 86400, -1, 200000}, {"above it", 200001, 86400, -1, 0},
        {"no age limit", 200001, -1, -1, 200001},        {"zero age limit", 200001, 0, -1, 200001},
        {"switched off", 200001, 86400, 0, 200001},      {"switched on", 200001, 86400, 1, 0},
    };
    // Filling 200,000 rows is most of this test's time (seconds, a minute on a busy machine): each count
    // is filled once into a file of its own, closed, and that file copied for each case.
    std::map<int, std::string> filled;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = filled.find(c.rows);
        if (found == filled.end()) {
            // The inner scope closes the writer before the file is copied; its limit of -1 keeps
            // it from cleaning its own rows.
            auto source = file("filled-" + std::to_string(c.rows) + ".db", true);
            {
                TestTable writer(source, -1);
                fill(writer, c.rows, old);
                ASSERT_EQ(writer.getRowCount(), c.rows);
            }
            found = filled.emplace(c.rows, source.path).first;
        }
        // The pointer difference is the case's index, which works because c is a reference into
        // the vector; a copy would break it.
        auto p = file(std::string("prune-") + std::to_string(&c - cases.data()) + ".db", true);
        ASSERT_TRUE(std::filesystem::copy_file(found->second, p.path));
        // Must come before the table is constructed, as the clean-up runs during construction.
        if (c.setting >= 0)
            QJDaemonSettings::instance()->set("ClearDatabaseTablesByAge", c.setting == 1);
        else
            QJDaemonSettings::instance()->clear("ClearDatabaseTablesByAge", -1);
        pvtest::LogCapture log;
        TestTable db(p, c.ageLimit);
        EXPECT_EQ(rows(db), c.left);
        // The warning appears for either value of the setting, not just when it changes the
        // outcome.
        EXPECT_EQ(log.contains("#Warning Overriding clear tables by age to"), c.setting >= 0);
    }
}

TEST_F(LocationDatabaseTest, WalkEmptyAndFullAndRowCountWithoutItsRow) {
    TestTable db(props(), -1);
    int calls = 0;
    // A walk over no rows is a success with no calls, not a failure.
    EXPECT_TRUE(db.forEachLocation([&](QJDavezadaZatabase&, const QJDaemonLocation&, int64_t) { ++calls; }));
    EXPECT_EQ(calls, 0);
    std::vector<int64_t> stored{db.store(1, 10, 1), db.store(2, 20, 2)};
    std::vector<int64_t> seen;
    EXPECT_TRUE(db.forEachLocation([&](QJDavezadaZatabase&, const QJDaemonLocation& l, int64_t row) {
        seen.push_back(row);
        EXPECT_EQ(l.referenceFrame, kQJLocationReferenceFrameWGS84);
    }));
    EXPECT_EQ(seen, stored);
    // Two rows are still in the table; without the count row the answer is 0, and nothing is
    // recounted.
    db.database().executeSql("DELETE FROM TestLocationCounts");
    EXPECT_EQ(db.getRowCount(), 0);
    TestTable plain(file("plain.db", false), -1);
    plain.store(1, 10);
    EXPECT_EQ(plain.getRowCount(), 0) << "a table made without row counts has no count row";
}

// Another connection to the same cache file holds its write lock (another owner's transaction): the
// position is not written, no row is deleted, and no call may say otherwise, although each comes right
// after a key row's insert on this connection, the last change the connection made.
TEST_F(LocationDatabaseTest, AWriteTheFileRefusesIsAFailure) {
    TestTable db(props(), -1);
    // A separate raw connection is needed because a connection is not blocked by its own lock.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.database().getPath().c_str(), &other), SQLITE_OK);
    const auto locked = [&](bool on) {
        // BEGIN IMMEDIATE takes the write lock at once, without writing anything; COMMIT releases
        // it.
        return sqlite3_exec(other, on ? "BEGIN IMMEDIATE" : "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    const int64_t kept = db.store(1, 10);
    QJDaemonLocation l;
    l.timestamp = 20;
    l.coordinate.latitude = 47.5;
    l.horizontalAccuracy = 30;
    pvtest::LogCapture log;

    // This insert leaves SQLite's change count at 1, and a refused update does not reset it. Code
    // that trusted the count without checking the statement's result would report success.
    const int64_t row = db.insertKey(2);
    ASSERT_TRUE(locked(true));
    EXPECT_FALSE(db.setLocation(row, l));
    EXPECT_TRUE(log.contains("failed to setLocation"));
    ASSERT_TRUE(locked(false));
    QJDaemonLocation back;
    ASSERT_TRUE(db.getLocation(row, back));
    EXPECT_NE(+back.coordinate.latitude, 47.5);

    db.insertKey(3);
    ASSERT_TRUE(locked(true));
    // Returns nothing, so the logged total must be 0 and not the 1 left by the insert before it.
    db.clearLocationsOlderThan(1);
    EXPECT_TRUE(log.contains("0 total entries deleted"));
    ASSERT_TRUE(locked(false));

    db.insertKey(4);
    ASSERT_TRUE(locked(true));
    EXPECT_FALSE(db.clearLocation(kept));
    ASSERT_TRUE(locked(false));
    sqlite3_close(other);
    EXPECT_TRUE(db.getLocation(kept, back)) << "the refused deletes took nothing";
    EXPECT_TRUE(db.setLocation(row, l)) << "once the lock is gone the same write succeeds";
}

TEST_F(LocationDatabaseTest, ManualTransactionCommitsAtItsEnd) {
    TestTable db(props(), -1);
    db.beginTransaction();
    db.store(1, 10);
    db.store(2, 10);
    // Both inserts and both updates ran inside the one transaction; ending it must keep them.
    db.endTransaction();
    EXPECT_EQ(rows(db), 2);
}

} // namespace

}  // namespace qj_davezada_zatabase_tests
