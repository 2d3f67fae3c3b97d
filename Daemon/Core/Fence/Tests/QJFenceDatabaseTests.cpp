// The region store: opening and migrating older "Fences" tables, keys, reads, counts and the download
// bookkeeping, and rows a damaged file holds.
#include "Daemon/Core/Fence/QJFenceDatabase.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_fence_database_tests {

using namespace qjsqlitetest;
using QJFenceManager_Type::Fence;

namespace {
class FenceDatabaseTest : public SqliteTest {
protected:
    // Runs statements on the store's file before the store opens it.
    static void prepare(const std::vector<std::string>& statements) {
        QJSqliteDatabase db(QJFenceDatabase::defaultSqliteProperties());
        for (const std::string& sql : statements)
            ASSERT_TRUE(db.executeSql(sql.c_str())) << sql;
    }
    static bool inPrimaryKey(QJFenceDatabase& store, const char* column) {
        QJSqliteDatabase::ColumnInfo info{};
        return store.database()->getColumnInfo("Fences", column, info) && info.primaryKey;
    }
    static Fence fence(const std::string& bundle, const std::string& name, const std::string& onBehalf = "") {
        Fence f(bundle, name, onBehalf, 46.5, 6.6, 150, 10, QJFenceManager_Type::kFenceKeyNotSet);
        f.monitorFlags = 3;
        f.referenceFrame = 1;
        return f;
    }
};

constexpr const char* kNineColumns =
    "CREATE TABLE Fences (BundleId TEXT, Name TEXT, Timestamp FLOAT, Latitude "
    "FLOAT, Longitude FLOAT, Distance FLOAT, DesiredAccuracy FLOAT, "
    "SetupComplete INTEGER, LastStatus INTEGER, PRIMARY KEY (BundleId, Name))";
constexpr const char* kNineValues = "(BundleId, Name, Timestamp, Latitude, Longitude, Distance, "
                                    "DesiredAccuracy, SetupComplete, LastStatus)";
} // namespace

TEST_F(FenceDatabaseTest, AFreshDatabaseGetsTheWholeTable) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJFenceDatabase store;
    ASSERT_TRUE(store.isOpen());
    for (const char* c : {"BundleId", "Name", "OnBehalfBundleId"})
        EXPECT_TRUE(inPrimaryKey(store, c)) << c;
    EXPECT_FALSE(inPrimaryKey(store, "FenceForeignKey"));
    for (const char* step : {"addMonitoredFlagsColumnIfNotExists", "addReferenceFrameColumnIfNotExists",
                             "addOnBehalfBundleIdColumnIfNotExists", "addForeignKeyColumnIfNotExists"})
        EXPECT_TRUE(log.contains(std::string("Fence: ") + step + ", table doesn't even exist")) << step;
}

// Each older layout keeps every row, with the migration values and a distinct positive key.
TEST_F(FenceDatabaseTest, OlderLayoutsMigrate) {
    struct Case {
        const char* what;
        std::vector<std::string> setup;
        uint64_t flags;
    } cases[] = {
        {"nine columns",
         {kNineColumns,
          std::string("INSERT INTO Fences ") + kNineValues + " VALUES ('a', 'home', 1, 46, 6, 50, 5, 0, 0)",
          std::string("INSERT INTO Fences ") + kNineValues + " VALUES ('a', 'work', 1, 47, 7, 90, 5, 0, 0)"},
         3},
        {"on-behalf outside the key, every other column",
         {"CREATE TABLE Fences (BundleId TEXT, Name TEXT, Timestamp FLOAT, Latitude FLOAT, Longitude FLOAT, "
          "Distance FLOAT, DesiredAccuracy FLOAT, SetupComplete INTEGER, LastStatus INTEGER, MonitorFlags "
          "INTEGER, OnBehalfBundleId TEXT, ReferenceFrame INTEGER, FenceForeignKey INTEGER, PRIMARY KEY "
          "(BundleId, Name))",
          "INSERT INTO Fences VALUES ('a', 'home', 1, 46, 6, 50, 5, 0, 0, 1, '', 0, 1)",
          "INSERT INTO Fences VALUES ('a', 'work', 1, 47, 7, 90, 5, 0, 0, 1, '', 0, 2)"},
         1},
        {"on-behalf outside the key and no key column",
         {"CREATE TABLE Fences (BundleId TEXT, Name TEXT, Timestamp FLOAT, Latitude FLOAT, Longitude FLOAT, "
          "Distance FLOAT, DesiredAccuracy FLOAT, SetupComplete INTEGER, LastStatus INTEGER, MonitorFlags "
          "INTEGER, OnBehalfBundleId TEXT, ReferenceFrame INTEGER, PRIMARY KEY (BundleId, Name))",
          "INSERT INTO Fences VALUES ('a', 'home', 1, 46, 6, 50, 5, 0, 0, 2, '', 0)",
          "INSERT INTO Fences VALUES ('a', 'work', 1, 47, 7, 90, 5, 0, 0, 2, '', 0)"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare({"DROP TABLE IF EXISTS Fences"});
        prepare(c.setup);
        QJFenceDatabase store;
        ASSERT_TRUE(store.isOpen());
        EXPECT_TRUE(inPrimaryKey(store, "OnBehalfBundleId"));
        std::vector<Fence> fences;
        ASSERT_TRUE(store.getAllFences(fences));
        ASSERT_EQ(fences.size(), 2u);
        std::set<int32_t> keys;
        for (const Fence& f : fences) {
            EXPECT_EQ(f.monitorFlags, c.flags);
            EXPECT_EQ(f.referenceFrame, 0);
            EXPECT_EQ(f.onBehalfBundleId, "");
            EXPECT_GT(f.fenceKey, 0);
            keys.insert(f.fenceKey);
        }
        EXPECT_EQ(keys.size(), 2u);
        // Keys are the rows' own ids where the column was new.
        EXPECT_EQ(queryInt(*store.database(), "SELECT COUNT(*) FROM Fences WHERE FenceForeignKey = rowid"),
                  2);
    }
}

// The start after the next update checks the migrated table's layout against the declared one, which
// drops a table that differs: every migrated layout passes and keeps its rows and keys.
TEST_F(FenceDatabaseTest, AMigratedTableKeepsItsRowsThroughTheNextUpdate) {
    for (const std::string& layout :
         {std::string(kNineColumns),
          std::string(
              "CREATE TABLE Fences (BundleId TEXT, Name TEXT, Timestamp FLOAT, Latitude FLOAT, "
              "Longitude FLOAT, Distance FLOAT, DesiredAccuracy FLOAT, SetupComplete INTEGER, LastStatus "
              "INTEGER, MonitorFlags INTEGER, OnBehalfBundleId TEXT, ReferenceFrame INTEGER, PRIMARY "
              "KEY (BundleId, Name, OnBehalfBundleId))")}) {
        SCOPED_TRACE(layout);
        fVersion = kVersion;
        prepare({"DROP TABLE IF EXISTS Fences", "DELETE FROM TableInfo WHERE TableName = 'Fences'", layout,
                 std::string("INSERT INTO Fences ") + kNineValues +
                     " VALUES ('a', 'home', 1, 46, 6, 50, 5, 0, 0)"});
        { QJFenceDatabase migrated; }
        fVersion = "10.3";
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        QJFenceDatabase store;
        EXPECT_TRUE(log.contains("last invoked for this pair. Checking schema"));
        EXPECT_FALSE(log.contains("Table exists but does not have matching schema"));
        std::vector<Fence> fences;
        ASSERT_TRUE(store.getAllFences(fences));
        ASSERT_EQ(fences.size(), 1u);
        EXPECT_EQ(fences[0].identifier, "home");
        EXPECT_EQ(fences[0].fenceKey, 1);
    }
    fVersion = kVersion;
}

// A migration whose commit fails (a full disk) leaves the older table as it was, rows and all, for the
// next opening to migrate: the columns it lacks, or only its primary key.
TEST_F(FenceDatabaseTest, AMigrationThatCannotCommitLosesNoRegion) {
    bool full = false;
    QJSqliteEnvironment environment = QJSqliteEnvironment::current();
    environment.commitFault = [&full](const std::string&) { return full ? SQLITE_FULL : 0; };
    QJSqliteEnvironment::set(environment);
    for (const std::string& layout :
         {std::string(kNineColumns),
          std::string("CREATE TABLE Fences (BundleId TEXT, Name TEXT, Timestamp FLOAT, Latitude FLOAT, "
                      "Longitude FLOAT, Distance FLOAT, DesiredAccuracy FLOAT, SetupComplete INTEGER, "
                      "LastStatus INTEGER, MonitorFlags INTEGER, OnBehalfBundleId TEXT DEFAULT '', "
                      "ReferenceFrame INTEGER, FenceForeignKey INTEGER DEFAULT 1, PRIMARY KEY (BundleId, "
                      "Name))")}) {
        SCOPED_TRACE(layout);
        prepare({"DROP TABLE IF EXISTS Fences", "DELETE FROM TableInfo WHERE TableName = 'Fences'", layout,
                 std::string("INSERT INTO Fences ") + kNineValues +
                     " VALUES ('a', 'home', 1, 46, 6, 50, 5, 0, 0)"});
        full = true;
        {
            pvtest::LogCapture log;
            QJFenceDatabase failed;
            EXPECT_TRUE(log.contains("Fence: could not bring the table up to date"));
        }
        full = false;
        QJFenceDatabase store;
        std::vector<Fence> fences;
        ASSERT_TRUE(store.getAllFences(fences));
        ASSERT_EQ(fences.size(), 1u);
        EXPECT_EQ(fences[0].identifier, "home");
        EXPECT_EQ(fences[0].fenceKey, 1);
        EXPECT_TRUE(inPrimaryKey(store, "OnBehalfBundleId"));
    }
    environment.commitFault = nullptr;
    QJSqliteEnvironment::set(environment);
}

TEST_F(FenceDatabaseTest, ATableWithEveryColumnIsLeftAsItIs) {
    QJFenceDatabase{}.addFence(fence("a", "home"), 4);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJFenceDatabase store;
    EXPECT_TRUE(log.contains("Fence: addMonitoredFlagsColumnIfNotExists, MonitorFlags already exists"));
    EXPECT_TRUE(log.contains("Fence: addForeignKeyColumnIfNotExists, FenceId already exists"));
    EXPECT_FALSE(log.contains("Re-create primary key"));
    EXPECT_EQ(store.getFenceForeignKey("a", "", "home"), 4);
}

TEST_F(FenceDatabaseTest, TheFlagLeavesTheForeignKeyOutOfAnOlderTable) {
    prepare({kNineColumns});
    QJFenceDatabase store(QJFenceDatabase::defaultSqliteProperties(), QJFenceDatabase::kColumns, true);
    QJSqliteDatabase::ColumnInfo info{};
    EXPECT_TRUE(store.database()->getColumnInfo("Fences", "MonitorFlags", info));
    EXPECT_FALSE(store.database()->getColumnInfo("Fences", "FenceForeignKey", info));
}

TEST_F(FenceDatabaseTest, Keys) {
    QJFenceDatabase store;
    EXPECT_EQ(store.getNextAvailableFenceKey(), 1);
    EXPECT_FALSE(store.addFence(fence("a", "x"), QJFenceManager_Type::kFenceKeyNotSet));
    EXPECT_EQ(queryInt(*store.database(), "SELECT COUNT(*) FROM Fences"), 0);
    for (int32_t key : {1, 2, 7})
        ASSERT_TRUE(store.addFence(fence("a", "f" + std::to_string(key)), key));
    EXPECT_EQ(store.getNextAvailableFenceKey(), 8);
    std::vector<int32_t> taken;
    ASSERT_TRUE(store.getAllTakenForeignKeys(taken));
    EXPECT_EQ(std::set<int32_t>(taken.begin(), taken.end()), (std::set<int32_t>{1, 2, 7}));
    // The largest key comes back once its fence is gone.
    ASSERT_TRUE(store.removeFence(fence("a", "f7")));
    EXPECT_EQ(store.getNextAvailableFenceKey(), 3);
}

TEST_F(FenceDatabaseTest, ASecondFenceOfTheSameIdentityIsNotReportedStored) {
    QJFenceDatabase store;
    ASSERT_TRUE(store.addFence(fence("a", "home"), 1));
    Fence other = fence("a", "home");
    other.latitude = 10;
    EXPECT_FALSE(store.addFence(other, 2));
    Fence read;
    ASSERT_TRUE(store.getFence("a", "", "home", read));
    EXPECT_EQ(read.fenceKey, 1);
    EXPECT_EQ(read.latitude, 46.5);
}

TEST_F(FenceDatabaseTest, ReadsCountsAndOnBehalf) {
    QJFenceDatabase store;
    ASSERT_TRUE(store.addFence(fence("a", "home"), 1));
    ASSERT_TRUE(store.addFence(fence("a", "home", "b"), 2));
    ASSERT_TRUE(store.addFence(fence("c", "shop", "a"), 3));
    ASSERT_TRUE(store.addFence(fence("d", "park"), 4));

    Fence read;
    ASSERT_TRUE(store.getFence("a", "b", "home", read));
    EXPECT_EQ(read.fenceKey, 2);
    EXPECT_EQ(read.lastDownloadTime, -1.0);
    EXPECT_EQ(read.lastStatus, QJFenceManager_Type::Unknown);
    EXPECT_FALSE(read.throttled);
    EXPECT_EQ(read.effectiveDistance, 150);
    EXPECT_EQ(read.monitorFlags, 3u);
    EXPECT_EQ(read.referenceFrame, 1);

    Fence untouched("keep", "me", "");
    EXPECT_FALSE(store.getFence("x", "", "none", untouched));
    EXPECT_EQ(untouched.bundleId, "keep");
    EXPECT_EQ(store.getFenceForeignKey("x", "", "none"), -1);
    EXPECT_FALSE(store.fenceExists("x", "", "none"));

    EXPECT_EQ(store.numFencesForBundle("a"), 2);
    EXPECT_EQ(store.numFencesForBundle("b"), 0);
    std::vector<Fence> list;
    ASSERT_TRUE(store.getFencesForBundleIncludingOnBehalf("b", list));
    EXPECT_EQ(list.size(), 1u);
    ASSERT_TRUE(store.getFencesForBundle("a", list));
    EXPECT_EQ(list.size(), 2u);
    std::vector<std::string> bundles;
    ASSERT_TRUE(store.getBundleIds(bundles));
    EXPECT_EQ(std::set<std::string>(bundles.begin(), bundles.end()), (std::set<std::string>{"a", "c", "d"}));

    ASSERT_TRUE(store.removeFence(fence("a", "home", "b")));
    EXPECT_TRUE(store.fenceExists("a", "", "home"));
    ASSERT_TRUE(store.removeAllFencesForBundleIncludingOnBehalf("a"));
    ASSERT_TRUE(store.getAllFences(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].bundleId, "d");
}

TEST_F(FenceDatabaseTest, DownloadTimesByPair) {
    QJFenceDatabase store;
    ASSERT_TRUE(store.addFence(fence("a", "x"), 1));
    ASSERT_TRUE(store.addFence(fence("a", "y", "b"), 2));
    ASSERT_TRUE(store.addFence(fence("c", "z"), 3));
    for (const char* name : {"x", "z"})
        store.lastDownloadTimeChanged(name[0] == 'x' ? "a" : "c", "", name, 1000.5);
    store.lastDownloadTimeChanged("a", "b", "y", 2000.25);
    store.markDataDownloadInvalidForBundleAndOnBehalf("a", "b");
    Fence read;
    ASSERT_TRUE(store.getFence("a", "b", "y", read));
    EXPECT_EQ(read.lastDownloadTime, 0);
    ASSERT_TRUE(store.getFence("a", "", "x", read));
    EXPECT_EQ(read.lastDownloadTime, 1000.5);
    store.markDataDownloadInvalid();
    ASSERT_TRUE(store.getFence("c", "", "z", read));
    EXPECT_EQ(read.lastDownloadTime, 0);
}

// A damaged or older file may hold rows without a key (or with NULL texts): they are skipped with a fault
// line instead of ending the daemon at every start.
TEST_F(FenceDatabaseTest, ARowWithoutKeyIsSkipped) {
    {
        QJFenceDatabase store;
        ASSERT_TRUE(store.addFence(fence("a", "good"), 1));
    }
    prepare(
        {"INSERT INTO Fences (BundleId, Name, OnBehalfBundleId, FenceForeignKey) VALUES ('a', 'null', '', "
         "NULL)",
         "INSERT INTO Fences (BundleId, Name, OnBehalfBundleId, FenceForeignKey) VALUES ('a', 'minus', '', "
         "-1)",
         "INSERT INTO Fences (BundleId, Name, OnBehalfBundleId, FenceForeignKey) VALUES (NULL, 'nobundle', "
         "NULL, 5)"});
    pvtest::LogCapture log;
    QJFenceDatabase store;
    std::vector<Fence> fences;
    ASSERT_TRUE(store.getAllFences(fences));
    ASSERT_EQ(fences.size(), 2u);
    EXPECT_EQ(log.count("Fence: db fenceKey not set"), 2u);
    ASSERT_TRUE(store.getFencesForBundleIncludingOnBehalf("a", fences));
    EXPECT_EQ(fences.size(), 1u);
    Fence read;
    EXPECT_FALSE(store.getFence("a", "", "minus", read));
    EXPECT_FALSE(store.fenceExists("a", "", "null"));
    std::vector<int32_t> keys;
    ASSERT_TRUE(store.getAllTakenForeignKeys(keys));
    EXPECT_EQ(std::set<int32_t>(keys.begin(), keys.end()), (std::set<int32_t>{1, 5}));
}

TEST_F(FenceDatabaseTest, AStoredKeyAtTheTopOfTheRangeGivesNoNextKey) {
    QJFenceDatabase store;
    ASSERT_TRUE(store.addFence(fence("a", "top"), std::numeric_limits<int32_t>::max()));
    EXPECT_EQ(store.getNextAvailableFenceKey(), QJFenceManager_Type::kFenceKeyNotSet);
}

// A trigger another program planted in the file while the daemon was away never runs: the regions an
// app confirmed stay, and so does the next one stored.
TEST_F(FenceDatabaseTest, ATriggerPlantedInTheFileDoesNotDeleteTheRegions) {
    ASSERT_TRUE(QJFenceDatabase{}.addFence(fence("a", "home"), 1));
    const std::string path = QJSqliteDatabase::getDatabasePath(QJFenceDatabase::defaultSqliteProperties());
    ASSERT_EQ(QJSqliteDatabaseManager::instance().userCount(path), 0);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "CREATE TRIGGER wipe AFTER INSERT ON Fences BEGIN DELETE FROM Fences; END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    pvtest::LogCapture log;
    QJFenceDatabase store;
    ASSERT_TRUE(store.isOpen());
    EXPECT_TRUE(log.contains("#warning Dropped a trigger or view the daemon did not make"));
    ASSERT_TRUE(store.addFence(fence("a", "work"), 2));
    std::vector<Fence> fences;
    ASSERT_TRUE(store.getAllFences(fences));
    EXPECT_EQ(fences.size(), 2u);
}

}  // namespace qj_fence_database_tests
