// The beacon region store: opening and migrating older "BeaconFences" tables, cleaning invalid rows,
// inserts, deletions, reads and counts.
#include "Daemon/Core/Fence/QJBeaconFenceDatabase.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_beacon_fence_database_tests {

using namespace qjsqlitetest;
using QJBTLEBeaconRegion_Type::MonitoredRegion;
using QJBTLEBeaconRegion_Type::MonitoredRegions;

namespace {
constexpr const char* kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";

class BeaconFenceDatabaseTest : public SqliteTest {
protected:
    static void prepare(const std::vector<std::string>& statements) {
        QJSqliteDatabase db(QJBeaconFenceDatabase::defaultSqliteProperties());
        for (const std::string& sql : statements)
            ASSERT_TRUE(db.executeSql(sql.c_str())) << sql;
    }
    static bool inPrimaryKey(QJBeaconFenceDatabase& store, const char* column) {
        QJSqliteDatabase::ColumnInfo info{};
        return store.database()->getColumnInfo("BeaconFences", column, info) && info.primaryKey;
    }
    static int64_t rows(QJBeaconFenceDatabase& store) {
        return queryInt(*store.database(), "SELECT COUNT(*) FROM BeaconFences");
    }
    static MonitoredRegion region(const std::string& bundle, const std::string& id,
                                  const std::string& onBehalf = "") {
        MonitoredRegion r;
        r.proximityUUID = kUUID;
        r.major = 65535;
        r.minor = 7;
        r.definitionMask = 7;
        r.options = 3;
        r.bundleIdentifier = bundle;
        r.identifier = id;
        r.onBehalfBundleIdentifier = onBehalf;
        return r;
    }
};

constexpr const char* kSevenColumns =
    "CREATE TABLE BeaconFences (BundleIdentifier TEXT, Identifier TEXT, ProximityUUID TEXT, Major INTEGER, "
    "Minor INTEGER, DefinitionMask INTEGER, Options INTEGER, PRIMARY KEY (BundleIdentifier, Identifier, "
    "ProximityUUID, Major, Minor, DefinitionMask, Options))";
constexpr const char* kOnBehalfOutsideTheKey =
    "CREATE TABLE BeaconFences (BundleIdentifier TEXT, Identifier TEXT, ProximityUUID TEXT, Major INTEGER, "
    "Minor INTEGER, DefinitionMask INTEGER, Options INTEGER, OnBehalfBundleIdentifier TEXT, PRIMARY KEY "
    "(BundleIdentifier, Identifier, ProximityUUID, Major, Minor, DefinitionMask, Options))";
const std::string kRow = std::string("('com.example.app', 'desk', '") + kUUID + "', 1, 2, 7, 3";
} // namespace

TEST_F(BeaconFenceDatabaseTest, AFreshDatabaseGetsTheWholeTable) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJBeaconFenceDatabase store;
    ASSERT_TRUE(store.isOpen());
    EXPECT_TRUE(log.contains("Lum: addOnBehalfBundleIdColumnIfNotExists, table doesn't even exist"));
    for (const QJSqliteDatabase::ColumnInfo* c = QJBeaconFenceDatabase::kColumns; c->name; ++c)
        EXPECT_TRUE(inPrimaryKey(store, c->name)) << c->name;
    EXPECT_EQ(rows(store), 0);
}

// The two older layouts, each with the rows of two regions, starting from a file without the table.
struct OlderLayout {
    const char* what;
    std::vector<std::string> setup;
};
std::vector<OlderLayout> olderLayouts() {
    const std::string door =
        "INSERT INTO BeaconFences VALUES ('com.example.b', 'door', '" + std::string(kUUID) + "', 0, 0, 1, 1";
    const std::string clear[] = {"DROP TABLE IF EXISTS BeaconFences",
                                 "DELETE FROM TableInfo WHERE TableName = 'BeaconFences'"};
    return {
        {"seven columns",
         {clear[0], clear[1], kSevenColumns, "INSERT INTO BeaconFences VALUES " + kRow + ")", door + ")"}},
        {"on-behalf outside the key",
         {clear[0], clear[1], kOnBehalfOutsideTheKey, "INSERT INTO BeaconFences VALUES " + kRow + ", '')",
          door + ", 'com.example.c')"}},
    };
}

// Every column in the primary key and both regions of an older layout kept.
void expectMigrated(QJBeaconFenceDatabase& store) {
    for (const QJSqliteDatabase::ColumnInfo* col = QJBeaconFenceDatabase::kColumns; col->name; ++col) {
        QJSqliteDatabase::ColumnInfo info{};
        EXPECT_TRUE(store.database()->getColumnInfo("BeaconFences", col->name, info) && info.primaryKey)
            << col->name;
    }
    MonitoredRegions all;
    ASSERT_TRUE(store.getAllFences(all));
    EXPECT_EQ(all.size(), 2u);
    MonitoredRegion desk;
    ASSERT_TRUE(store.getFenceForBundleAndOnBehalf("com.example.app", "desk", "", desk));
    EXPECT_EQ(desk.major, 1);
    EXPECT_EQ(desk.minor, 2);
    EXPECT_EQ(desk.options, 3);
}

TEST_F(BeaconFenceDatabaseTest, OlderLayoutsMigrateWithEveryRow) {
    for (const OlderLayout& layout : olderLayouts()) {
        SCOPED_TRACE(layout.what);
        prepare(layout.setup);
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        QJBeaconFenceDatabase store;
        EXPECT_TRUE(log.contains("Lum: Re-create primary key to include OnBehalfBundleId"));
        expectMigrated(store);
    }
    // A table whose key already holds the column is left alone.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJBeaconFenceDatabase again;
    EXPECT_TRUE(log.contains("Lum: addOnBehalfBundleIdColumnIfNotExists, OnBehalfBundleId already exists"));
    EXPECT_FALSE(log.contains("Lum: Re-create primary key to include OnBehalfBundleId"));
    EXPECT_EQ(rows(again), 2);
}

// A migration whose commit fails (a full disk) leaves the older table as it was, rows and all, for the
// next opening to migrate: the column it lacks, or only its primary key.
TEST_F(BeaconFenceDatabaseTest, AMigrationThatCannotCommitLosesNoRegion) {
    bool full = false;
    QJSqliteEnvironment environment = QJSqliteEnvironment::current();
    environment.commitFault = [&full](const std::string&) { return full ? SQLITE_FULL : 0; };
    QJSqliteEnvironment::set(environment);
    for (const OlderLayout& layout : olderLayouts()) {
        SCOPED_TRACE(layout.what);
        prepare(layout.setup);
        full = true;
        {
            pvtest::LogCapture log;
            QJBeaconFenceDatabase failed;
            EXPECT_TRUE(log.contains("Lum: could not bring the table up to date"));
            // A table without the on-behalf column cannot be read; the read of all rows says so.
            MonitoredRegions none;
            if (layout.setup[2] == kSevenColumns) {
                EXPECT_FALSE(failed.getAllFences(none));
                EXPECT_TRUE(log.contains("Unable to get fences from the database"));
                EXPECT_FALSE(log.contains("Unable to bind SQL"));
            }
        }
        full = false;
        QJBeaconFenceDatabase store;
        expectMigrated(store);
    }
}

TEST_F(BeaconFenceDatabaseTest, InvalidRowsAreCleanedAtOpening) {
    QJBeaconFenceDatabase{};
    prepare(
        {"INSERT INTO BeaconFences VALUES ('a', 'bad-uuid', 'not-a-uuid', 0, 0, 1, 1, '')",
         "INSERT INTO BeaconFences VALUES ('a', 'no-uuid-bit', '" + std::string(kUUID) + "', 0, 0, 6, 1, '')",
         "INSERT INTO BeaconFences VALUES ('a', 'good', '" + std::string(kUUID) + "', 0, 0, 1, 1, '')"});
    pvtest::LogCapture log;
    QJBeaconFenceDatabase store;
    EXPECT_EQ(log.count("Cleaning DB: invalid proximity zone for fence"), 2u);
    MonitoredRegions all;
    ASSERT_TRUE(store.getAllFences(all));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.front().identifier, "good");
}

TEST_F(BeaconFenceDatabaseTest, AddRemoveAndRead) {
    QJBeaconFenceDatabase store;
    MonitoredRegion invalid = region("a", "x");
    invalid.proximityUUID = "nope";
    EXPECT_FALSE(store.addFence(invalid));
    EXPECT_EQ(rows(store), 0);

    // The second insert of an identical row fails, and says so.
    EXPECT_TRUE(store.addFence(region("a", "desk")));
    EXPECT_FALSE(store.addFence(region("a", "desk")));
    EXPECT_EQ(rows(store), 1);

    EXPECT_TRUE(store.addFence(region("a", "desk", "b")));
    EXPECT_TRUE(store.addFence(region("b", "door")));
    EXPECT_TRUE(store.addFence(region("c", "hall", "b")));
    EXPECT_EQ(store.fenceCountForBundle("a"), 2);
    EXPECT_EQ(store.fenceCountForBundle("b"), 1);
    EXPECT_EQ(store.fenceCountForBundle("nobody"), 0);

    MonitoredRegions list;
    ASSERT_TRUE(store.getFencesForBundle("a", list));
    EXPECT_EQ(list.size(), 2u);
    ASSERT_TRUE(store.getFencesForBundleIncludingOnBehalf("b", list));
    EXPECT_EQ(list.size(), 3u);
    ASSERT_TRUE(store.getFencesForBundleAndOnBehalf("a", "b", list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().bundleIdentifier, "a");
    EXPECT_EQ(list.front().onBehalfBundleIdentifier, "b");
    EXPECT_EQ(list.front().major, 65535);
    EXPECT_EQ(list.front().description(), region("a", "desk", "b").description());

    // A missing region leaves the output as it was, without a line.
    MonitoredRegion out = region("keep", "me");
    pvtest::LogCapture log;
    EXPECT_FALSE(store.getFenceForBundleAndOnBehalf("a", "missing", "", out));
    EXPECT_EQ(out.bundleIdentifier, "keep");
    EXPECT_TRUE(log.lines().empty());

    // Removing the own region keeps the one on behalf of b.
    EXPECT_TRUE(store.removeFence(region("a", "desk")));
    ASSERT_TRUE(store.getFencesForBundle("a", list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().onBehalfBundleIdentifier, "b");

    // b and everything registered on its behalf.
    EXPECT_TRUE(store.removeAllFencesForBundleIncludingOnBehalf("b"));
    ASSERT_TRUE(store.getAllFences(list));
    EXPECT_TRUE(list.empty());
}

// Outside text goes in as bound values: a quote in a bundle identifier is stored, not run.
TEST_F(BeaconFenceDatabaseTest, TextIsBoundNotSpliced) {
    QJBeaconFenceDatabase store;
    const std::string tricky = "a' OR '1'='1";
    EXPECT_TRUE(store.addFence(region(tricky, "x")));
    EXPECT_TRUE(store.addFence(region("other", "y")));
    EXPECT_EQ(store.fenceCountForBundle(tricky), 1);
    EXPECT_TRUE(store.removeAllFencesForBundleIncludingOnBehalf(tricky));
    EXPECT_EQ(rows(store), 1);
}

} // namespace qj_beacon_fence_database_tests
