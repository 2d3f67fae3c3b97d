// Schema management (TableInfo, schema checks, indexes, row counts, primary-key repair) and space
// maintenance (free-page policy, vacuum modes, copying into another file).
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"

#include "Daemon/Core/Sqlite/QJSqliteObsoleteTables.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gmock/gmock.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_sqlite_schema_tests {

using namespace qjsqlitetest;

namespace {

using DB = QJSqliteDatabase;
using Column = QJSqliteDatabase::ColumnInfo;

// A row gives the column's name, type, primary-key flag and autoincrement flag. The row with a
// null name ends the list, so a description has no separate length and must never lack that last
// row.
const Column kSteps[] = {
    {"startTime", DB::kColumnTypeFloat, true, false},
    {"count", DB::kColumnTypeInteger, false, false},
    {nullptr, 0, false, false},
};
// Differs from kSteps only in the type of count. The number of columns and their names agree, so a
// mismatch found between the two must come from comparing types.
const Column kStepsFloatCount[] = {
    {"startTime", DB::kColumnTypeFloat, true, false},
    {"count", DB::kColumnTypeFloat, false, false},
    {nullptr, 0, false, false},
};

// Each test gets its own open database in db. Tests change fVersion and fSerial to play a software
// update or another device.
class SchemaTest : public SqliteTest {
protected:
    // The base goes first because file() belongs to it. A failed ASSERT here makes gtest skip the
    // test body, so tests may use db without checking it.
    void SetUp() override {
        SqliteTest::SetUp();
        db = std::make_unique<DB>(file("schema.db"));
        ASSERT_TRUE(db->isOpen());
    }
    // Closes the database before the base cleans up. Left to the destructor, db would outlive
    // TearDown.
    void TearDown() override {
        db.reset();
        SqliteTest::TearDown();
    }
    // Joins the recorded version and serial, for example "10.2/SERIAL-1", so that one comparison
    // checks both. "none" means that the lookup found no record for the table.
    std::string tableInfo(const char* table) {
        std::string version, serial;
        if (!db->getTableInfo(table, version, serial))
            return "none";
        return version + "/" + serial;
    }
    std::unique_ptr<DB> db;
};

// Refuses CREATE TABLE of the table named by the context.
int refuseCreate(void* context, int action, const char* name, const char*, const char*, const char*) {
    // SQLite calls this while it compiles a statement, and SQLITE_DENY makes that compilation
    // fail. For SQLITE_CREATE_TABLE the first string is the table's name; other actions may pass
    // null, hence the test before strcmp. Creating any other table still works.
    return action == SQLITE_CREATE_TABLE && name && strcmp(name, static_cast<const char*>(context)) == 0
               ? SQLITE_DENY
               : SQLITE_OK;
}

} // namespace

TEST_F(SchemaTest, NewTableIsCreatedAndRecordedOnceUntilTheVersionChanges) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    EXPECT_TRUE(db->createTableIfNecessary("Steps", kSteps, nullptr, false));
    // The table does not exist yet, but the comparison still runs and reports a differing column
    // count. This message therefore marks that a check took place, and its absence further down
    // marks a skipped one.
    EXPECT_TRUE(
        capture.contains("#warning Existing table's schema does not have the same number of columns"));
    EXPECT_EQ(db->getCreateSql("table", "Steps"),
              "CREATE TABLE Steps (startTime FLOAT PRIMARY KEY, count INTEGER)");
    EXPECT_EQ(tableInfo("Steps"), "10.2/SERIAL-1");

    capture.clear();
    // True means that the table was made or made again. False means that nothing was made: here
    // because the recorded version 10.2 is still current, in other tests because the call was
    // refused or failed.
    EXPECT_FALSE(db->createTableIfNecessary("Steps", kSteps, nullptr, false));
    EXPECT_TRUE(capture.contains("The QJ version has not changed"));
    EXPECT_FALSE(capture.contains("#warning Existing table"));

    // A new version with a changed column: dropped and made again, empty.
    ASSERT_TRUE(db->executeSql("INSERT INTO Steps VALUES (1.0, 5)"));
    // The record still says 10.2, so the next call compares columns again and finds count as
    // INTEGER where FLOAT is described.
    fVersion = "10.3";
    EXPECT_TRUE(db->createTableIfNecessary("Steps", kStepsFloatCount, nullptr, false));
    EXPECT_TRUE(capture.contains("#warning Table exists but does not have matching schema"));
    // The row (1.0, 5) is not carried over: a schema mismatch costs the table its contents.
    EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM Steps"), 0);
    EXPECT_EQ(tableInfo("Steps"), "10.3/SERIAL-1");

    // A new version with the same schema: checked, kept with its rows.
    ASSERT_TRUE(db->executeSql("INSERT INTO Steps VALUES (2.0, 6)"));
    fVersion = "10.4";
    EXPECT_FALSE(db->createTableIfNecessary("Steps", kStepsFloatCount, nullptr, false));
    EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM Steps"), 1);
    // The record moves on to 10.4 although the table was kept. Otherwise each later call would
    // repeat the comparison.
    EXPECT_EQ(tableInfo("Steps"), "10.4/SERIAL-1");
    EXPECT_FALSE(db->tableVersionIsOlderThan("Steps", "10.4"));
    // The table is recorded at 10.4, which counts as 10.4.0 and so is older than 10.4.1, while an
    // equal version is not older. A table with no record counts as older.
    EXPECT_TRUE(db->tableVersionIsOlderThan("Steps", "10.4.1"));
    EXPECT_TRUE(db->tableVersionIsOlderThan("Unknown", "1"));
}

TEST_F(SchemaTest, KeysIndexesAndDefinitions) {
    // Two key columns need a PRIMARY KEY clause at the end of the table, because SQLite takes the
    // inline form on one column only. A single key, as in kSteps, is written inline.
    const Column pair[] = {{"a", DB::kColumnTypeInteger, true, false},
                           {"b", DB::kColumnTypeText, true, false},
                           {"c", DB::kColumnTypeBlob, false, false},
                           {nullptr, 0, false, false}};
    EXPECT_TRUE(db->createTableIfNecessary("Pair", pair, nullptr, false));
    EXPECT_EQ(db->getCreateSql("table", "Pair"),
              "CREATE TABLE Pair (a INTEGER, b TEXT, c BLOB, PRIMARY KEY (a, b))");
    // SQLite allows AUTOINCREMENT only on an INTEGER PRIMARY KEY column, so both flags are set on
    // id.
    const Column counter[] = {{"id", DB::kColumnTypeInteger, true, true},
                              {"v", DB::kColumnTypeNull, false, false},
                              {nullptr, 0, false, false}};
    EXPECT_TRUE(db->createTableIfNecessary("Counter", counter, nullptr, false));
    EXPECT_TRUE(db->tableHasAutoincrement("Counter"));
    EXPECT_FALSE(db->tableHasAutoincrement("Pair"));
    // With both flags false only the bare names remain, as needed for a column list in a SELECT or
    // INSERT.
    EXPECT_EQ(DB::buildColumnDefinitions(counter, false, false), "id, v");
    const char* const names[] = {"a", "b", nullptr};
    EXPECT_EQ(DB::joinColumnNames(names), "a, b");
    EXPECT_EQ(DB::joinColumnNames(nullptr), "");
    // The clause brings its own leading comma so that it can follow the column definitions
    // directly. It is built for a single key column too.
    EXPECT_EQ(DB::primaryKeyClause(kSteps), ", PRIMARY KEY (startTime)");

    // Lists of names end with a null pointer, like the column descriptions end with a null name.
    const char* const byCount[] = {"count", nullptr};
    const char* const byBoth[] = {"startTime", "count", nullptr};
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    EXPECT_TRUE(db->createTableIfNecessary("Steps", kSteps, byCount, false));
    // The index name is made from the table name alone, so a different column list meets the same
    // name and has to replace the old index.
    EXPECT_EQ(db->getCreateSql("index", "StepsIndex"), "CREATE INDEX StepsIndex ON Steps (count)");
    db->createIndex("Steps", byCount);
    EXPECT_TRUE(capture.contains("Index already exists; not re-creating"));
    // The same name with other columns: the existing definition is compared, dropped and written
    // anew. The call before it, with equal columns, left the index alone.
    db->createIndex("Steps", byBoth);
    EXPECT_TRUE(capture.contains("Index already exists but is different; dropping"));
    EXPECT_EQ(db->getCreateSql("index", "StepsIndex"), "CREATE INDEX StepsIndex ON Steps (startTime, count)");

    Column info{};
    EXPECT_TRUE(db->getColumnInfo("Pair", "b", info));
    EXPECT_STREQ(info.name, "b");
    EXPECT_EQ(info.type, DB::kColumnTypeText);
    EXPECT_TRUE(info.primaryKey);
    // info still holds the TEXT type of column b from the lookup above. The null type afterwards
    // shows that a failed lookup resets it, so no stale answer is left behind.
    EXPECT_FALSE(db->getColumnInfo("Pair", "z", info));
    EXPECT_EQ(info.type, DB::kColumnTypeNull);
    // Dropping a trigger that is not there is only logged, so callers need not look for it first.
    db->dropTrigger("NoSuchTrigger");
    EXPECT_TRUE(capture.contains("Trigger does not exist"));
}

TEST_F(SchemaTest, TablesScopedToTheDeviceThatMadeThem) {
    // The last argument ties the table to the device: the recorded serial must equal the current
    // one, besides the version check. The second call, with the same serial, keeps the row.
    EXPECT_TRUE(db->createTableIfNecessary("Steps", kSteps, nullptr, true));
    ASSERT_TRUE(db->executeSql("INSERT INTO Steps VALUES (1.0, 5)"));
    EXPECT_FALSE(db->createTableIfNecessary("Steps", kSteps, nullptr, true));
    EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM Steps"), 1);

    // A restored backup from another device: dropped and made again.
    fSerial = "SERIAL-2";
    pvtest::LogCapture capture;
    // Version and columns are unchanged, so the differing serial alone causes the drop. The new
    // record then carries SERIAL-2.
    EXPECT_TRUE(db->createTableIfNecessary("Steps", kSteps, nullptr, true));
    EXPECT_TRUE(capture.contains("Table was created by a different device"));
    EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM Steps"), 0);
    EXPECT_EQ(tableInfo("Steps"), "10.2/SERIAL-2");

    // A table without its row: dropped even though the version matches.
    ASSERT_TRUE(db->executeSql("CREATE TABLE Orphan (startTime FLOAT PRIMARY KEY, count INTEGER)"));
    ASSERT_TRUE(db->executeSql("INSERT INTO Orphan VALUES (1.0, 5)"));
    EXPECT_TRUE(db->createTableIfNecessary("Orphan", kSteps, nullptr, true));
    EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM Orphan"), 0);

    // Metadata without its table is forgotten and the table made.
    ASSERT_TRUE(db->executeSql("DROP TABLE Orphan"));
    EXPECT_TRUE(db->createTableIfNecessary("Orphan", kSteps, nullptr, true));
    EXPECT_TRUE(capture.contains("Table does not exist but its metadata does"));
}

TEST_F(SchemaTest, RowCountsFollowInsertsAndDeletes) {
    // The second argument of file() turns on row counts. Each table then gets a companion table,
    // here TCounts, whose Count is kept by an insert and a delete trigger.
    DB counted(file("counted.db", true));
    ASSERT_TRUE(counted.createTableIfNecessary("T", kSteps, nullptr, false));
    EXPECT_EQ(queryInt(counted, "SELECT Count FROM TCounts"), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(counted.executeSql(("INSERT INTO T VALUES (" + std::to_string(i) + ", 1)").c_str()));
    // Three inserts and one delete leave 3 - 1 = 2, which exercises both triggers.
    ASSERT_TRUE(counted.executeSql("DELETE FROM T WHERE startTime = 0"));
    EXPECT_EQ(queryInt(counted, "SELECT Count FROM TCounts"), 2);
    EXPECT_FALSE(counted.getCreateSql("trigger", "TIncrementRowCount").empty());

    // Rebuilt from the table at the next schema check.
    fVersion = "11";
    // A false count of 40 is planted. The new version above is needed for the repair, since an
    // unchanged version skips the check that recounts.
    ASSERT_TRUE(counted.executeSql("UPDATE TCounts SET Count = 40"));
    // False, because the table itself is kept; only its count is worked out again from the two
    // rows.
    EXPECT_FALSE(counted.createTableIfNecessary("T", kSteps, nullptr, false));
    EXPECT_EQ(queryInt(counted, "SELECT Count FROM TCounts"), 2);
    // The database without row counts keeps none.
    ASSERT_TRUE(db->createTableIfNecessary("T", kSteps, nullptr, false));
    EXPECT_FALSE(db->tableExists("TCounts"));
}

// What another program wrote into the schema while the file was closed: every trigger and view but the
// layer's own row-count triggers (to the letter) is dropped when the file is next opened, before anything
// runs it; a read-only database holding one is not opened at all.
TEST_F(SchemaTest, TriggersAndViewsTheLayerDidNotMakeAreDroppedAtOpen) {
    const auto properties = file("planted.db", true);
    {
        // This scope closes the database before the raw connection writes, so that reopening it
        // later runs the check made at open.
        DB counted(properties);
        ASSERT_TRUE(counted.createTableIfNecessary("T", kSteps, nullptr, false));
        ASSERT_TRUE(counted.executeSql("INSERT INTO T VALUES (1, 1)"));
    }
    // Writes through a plain SQLite connection, past the layer and its checks. The ASSERT leaves
    // only this lambda, which must therefore return void.
    auto plant = [&](const std::vector<std::string>& statements) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(properties.path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        for (const std::string& sql : statements)
            EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(raw);
    };
    // The second trigger's name contains a space and a double quote, so dropping it works only if
    // the name is quoted and its quote doubled. RAISE(IGNORE) would make deletes vanish without an
    // error.
    plant({"CREATE TRIGGER wipe AFTER INSERT ON T BEGIN DELETE FROM T; END",
           "CREATE TRIGGER \"odd \"\"name\" BEFORE DELETE ON T BEGIN SELECT RAISE(IGNORE); END",
           "CREATE VIEW Shadow AS SELECT * FROM T", "DROP TRIGGER TDecrementRowCount",
           // One of our names with other words: not ours.
           "CREATE TRIGGER TDecrementRowCount AFTER DELETE ON T BEGIN DELETE FROM T; END"});

    pvtest::LogCapture capture;
    DB reopened(properties);
    ASSERT_TRUE(reopened.isOpen());
    // Four are dropped: wipe, the oddly named trigger, the view Shadow, and TDecrementRowCount,
    // whose name is known but whose text differs.
    EXPECT_EQ(capture.count("#warning Dropped a trigger or view the daemon did not make"), 4u);
    // In sqlite_master a view's tbl_name is its own name, so Shadow has to be listed beside T to
    // be found.
    EXPECT_EQ(queryText(reopened, "SELECT group_concat(name) FROM sqlite_master WHERE type IN ('trigger', "
                                  "'view') AND tbl_name IN ('T', 'Shadow')"),
              "TIncrementRowCount");
    ASSERT_TRUE(reopened.executeSql("INSERT INTO T VALUES (2, 1)"));
    ASSERT_TRUE(reopened.executeSql("INSERT INTO T VALUES (3, 1)"));
    ASSERT_TRUE(reopened.executeSql("DELETE FROM T WHERE startTime = 3"));
    // Row 1 was there, 2 and 3 were added and 3 deleted, which leaves two. Had wipe survived, each
    // insert would have emptied the table.
    EXPECT_EQ(queryInt(reopened, "SELECT COUNT(*) FROM T"), 2);
    // The count is 1 + 2 = 3 although two rows remain: the altered delete trigger is gone and
    // opening alone does not make the proper one again.
    EXPECT_EQ(queryInt(reopened, "SELECT Count FROM TCounts"), 3); // the insert trigger, ours, still counts
    // The schema cannot be written as data behind SQLite's back.
    reopened.executeSql("PRAGMA writable_schema = ON");
    EXPECT_FALSE(reopened.executeSql("UPDATE sqlite_master SET sql = '' WHERE name = 'T'"));

    const std::string readOnlyPath = root.makeDirectory("db") + "/readonly.db";
    sqlite3* raw = nullptr;
    // Made with plain SQLite so that the view is in the file before the layer first sees it.
    ASSERT_EQ(
        sqlite3_open_v2(readOnlyPath.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE T (a); CREATE VIEW Shadow AS SELECT a FROM T", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    // this-> is needed because the local variable properties hides the fixture's method of the
    // same name.
    DB readOnly(this->properties(DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceCache, true,
                                 false, readOnlyPath));
    // Dropping the view would need a write, which a read-only database cannot do, so it stays
    // closed instead.
    EXPECT_FALSE(readOnly.isOpen());
    EXPECT_TRUE(
        capture.contains("Refusing a read-only database with a trigger or view the daemon did not make"));
}

TEST_F(SchemaTest, NamesThatAreNotIdentifiersNeverReachSql) {
    // Steps must exist first, so that a DROP smuggled in through a name would have something to
    // remove.
    ASSERT_TRUE(db->createTableIfNecessary("Steps", kSteps, nullptr, false));
    pvtest::LogCapture capture;
    EXPECT_FALSE(db->createTableIfNecessary("Steps; DROP TABLE Steps", kSteps, nullptr, false));
    const Column hostile[] = {{"x INTEGER); DROP TABLE Steps; --", DB::kColumnTypeInteger, false, false},
                              {nullptr, 0, false, false}};
    EXPECT_FALSE(db->createTableIfNecessary("Other", hostile, nullptr, false));
    db->dropTable("Steps WHERE 1; --");
    // The output argument needs an lvalue; the dereferenced temporary provides one and lives until
    // the end of the statement.
    EXPECT_FALSE(db->getColumnInfo("Steps)", "count", *std::make_unique<Column>()));
    const char* const cols[] = {"count", nullptr};
    EXPECT_FALSE(db->createSelectStatement("Steps", cols, "1=1 OR startTime"));
    // Five refusals are expected: a table name, a column name in a description, the name to drop,
    // the table in a column lookup, and the key column of a SELECT.
    EXPECT_GE(capture.count("Refusing a name that is not a plain identifier"), 5u);
    EXPECT_TRUE(db->tableExists("Steps"));
    EXPECT_FALSE(db->tableExists("Other"));
    // Spliced into a query, this text would make the condition true for some row. The false answer
    // shows that it is not read as SQL.
    EXPECT_FALSE(db->tableExists("Steps' OR '1'='1"));
}

TEST_F(SchemaTest, StatementBuilders) {
    ASSERT_TRUE(db->createTableIfNecessary("Steps", kSteps, nullptr, false));
    const char* const cols[] = {"startTime", "count", nullptr};
    // The column names are written into the text, while the key's value stays a parameter to be
    // bound later.
    EXPECT_EQ(db->createSelectStatement("Steps", cols, "startTime")->getSql(),
              "SELECT startTime, count FROM Steps WHERE startTime=?");
    EXPECT_EQ(db->createDeleteStatement("Steps", "startTime")->getSql(),
              "DELETE FROM Steps WHERE startTime=?");
    // The text is compared to the letter. SQLite reads "?WHERE" as a parameter followed by a
    // keyword, since only digits can extend a question mark.
    EXPECT_EQ(db->createUpdateStatement("Steps", cols, "startTime")->getSql(),
              "UPDATE Steps SET startTime=?, count=?WHERE startTime=?");
    pvtest::LogCapture capture;
    // Without a key column there is no statement at all, rather than a DELETE without WHERE that
    // would take every row.
    EXPECT_FALSE(db->createDeleteStatement("Steps", nullptr));
    EXPECT_TRUE(capture.contains("\"Invalid parameters\""));
}

TEST_F(SchemaTest, FailedCreateTableIsNotRecordedAsChecked) {
    // The context is a plain void pointer, hence the const_cast; refuseCreate only reads it.
    sqlite3_set_authorizer(db->getHandle(), refuseCreate, const_cast<char*>("Steps"));
    EXPECT_FALSE(db->createTableIfNecessary("Steps", kSteps, nullptr, false));
    EXPECT_FALSE(db->tableExists("Steps"));
    // The failure must leave no record. With one, the retry at the same version would be taken as
    // already checked and the table would never be made.
    EXPECT_EQ(tableInfo("Steps"), "none");
    // The refusal has to be lifted before the retry, because the authorizer stays with the
    // connection until it is replaced.
    sqlite3_set_authorizer(db->getHandle(), nullptr, nullptr);
    EXPECT_TRUE(db->createTableIfNecessary("Steps", kSteps, nullptr, false));
    EXPECT_TRUE(db->tableExists("Steps"));
}

TEST_F(SqliteTest, FailedTableInfoCheckIsTriedAgainAtTheNextOpen) {
    const auto p = file("tableinfo.db");
    {
        // The connection is opened first, then TableInfo refused: the first database cannot make it.
        QJSqliteDatabaseManager::Connection connection;
        // The manager hands out the same connection for the same path, so the authorizer set here
        // also governs the database opened below. Holding it keeps the connection open after that
        // database is gone.
        ASSERT_EQ(QJSqliteDatabaseManager::instance().getConnection(p, p.path, connection), SQLITE_OK);
        sqlite3_set_authorizer(connection.db, refuseCreate, const_cast<char*>("TableInfo"));
        {
            DB first(p);
            EXPECT_FALSE(first.tableExists("TableInfo"));
        }
        sqlite3_set_authorizer(connection.db, nullptr, nullptr);
        // Opened on the connection where the first attempt failed: that failure must not be
        // remembered as a finished check.
        DB second(p);
        EXPECT_TRUE(second.tableExists("TableInfo"));
        // Gives back the hold taken by getConnection above; each successful call needs its own
        // release.
        QJSqliteDatabaseManager::instance().releaseConnection(connection.db);
    }
}

TEST_F(SchemaTest, FixPrimaryKeyRebuildsOrLeavesTheTableAsItWas) {
    // Made with raw SQL because the layer would have written the key that this test needs to be
    // absent.
    ASSERT_TRUE(db->executeSql("CREATE TABLE Steps (startTime FLOAT, count INTEGER)"));
    ASSERT_TRUE(db->executeSql("INSERT INTO Steps VALUES (1.0, 5), (2.0, 6)"));
    EXPECT_TRUE(db->fixPrimaryKey("Steps", kSteps));
    EXPECT_EQ(db->getCreateSql("table", "Steps"),
              "CREATE TABLE Steps (startTime FLOAT PRIMARY KEY, count INTEGER)");
    // 5 + 6 = 11, so both rows were copied into the rebuilt table.
    EXPECT_EQ(queryInt(*db, "SELECT SUM(count) FROM Steps"), 11);

    // A description naming a column the table lacks: the copy fails and nothing is lost.
    const Column wrong[] = {{"startTime", DB::kColumnTypeFloat, true, false},
                            {"missing", DB::kColumnTypeInteger, false, false},
                            {nullptr, 0, false, false}};
    pvtest::LogCapture capture;
    // Steps has no column called missing, so copying the rows fails partway. The old table with
    // its rows must still be there afterwards.
    EXPECT_FALSE(db->fixPrimaryKey("Steps", wrong));
    EXPECT_TRUE(capture.contains("Could not re-create table to fix its primary key"));
    EXPECT_TRUE(db->tableExists("Steps"));
    EXPECT_EQ(queryInt(*db, "SELECT SUM(count) FROM Steps"), 11);
    // kSteps + 2 points at the closing row, so the description has no columns.
    EXPECT_FALSE(db->fixPrimaryKey("Steps", kSteps + 2)); // empty description
    // Inside a caller's transaction the work stays the caller's.
    ASSERT_EQ(db->beginTransaction(), SQLITE_OK);
    // fixPrimaryKey must not commit here: the caller's transaction has to be still open for the
    // rollback that follows to succeed.
    EXPECT_TRUE(db->fixPrimaryKey("Steps", kSteps));
    EXPECT_EQ(db->rollback(), SQLITE_OK);
    EXPECT_EQ(queryInt(*db, "SELECT SUM(count) FROM Steps"), 11);
}

TEST(SqliteVersions, CompareVersions) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Parts are compared as numbers, so 1.10 is above 1.9. Missing parts count as zero, a hyphen
    // separates like a dot, and null equals empty. The twenty-digit part exceeds 64 bits and must
    // still rank above 1, not wrap round.
    const Case cases[] = {
        {"10.2", "9.9", 1}, {"1.2", "1.2", 0},  {"1.2", "1.2.0", 0}, {"1.2", "1.2.14", -1},
        {"", "0", 0},       {"2", "10", -1},    {"1-3", "1.3", 0},   {"99999999999999999999", "1", 1},
        {nullptr, "", 0},   {"1.10", "1.9", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QJSqliteDatabase::compareVersions(c.a, c.b), c.expected)
            << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
}

TEST(SqliteVersions, ColumnTypeNames) {
    // Each code from 1 to 5 must survive the trip to its name and back. 5 is also the answer for
    // an unknown name or null.
    for (int32_t type = 1; type <= 5; ++type)
        EXPECT_EQ(QJSqliteDatabase::columnTypeFromName(QJSqliteDatabase::columnTypeName(type)), type);
    EXPECT_EQ(QJSqliteDatabase::columnTypeFromName("VARCHAR"), 5);
    EXPECT_EQ(QJSqliteDatabase::columnTypeFromName(nullptr), 5);
}

TEST(SqliteFreePages, Policy) {
    // expected is the number of pages to give back. Zero means nothing to do, and -1 marks
    // impossible input such as a negative count.
    struct Case {
        int64_t pages;
        int64_t free;
        int64_t expected;
    };
    // Load is the used share of the pages. With 700 of 1000 free, 300 are used, and freeing 400
    // leaves 600, twice the used pages. In the next two cases four fifths of the free pages go:
    // 480 of 600 and 120 of 150. An empty file gives 0, though it has no load to compute.
    const Case cases[] = {
        {1000, 100, 0},    // load 0.9 with few free pages: nothing to do
        {1000, 700, 400},  // load 0.3: down to about twice the used pages
        {10000, 600, 480}, // load 0.94 but 512 free pages or more
        {1000, 150, 120},  // load 0.85 leads on
        {1000, 0, 0},      {0, 0, 0}, {-1, 5, -1}, {5, -1, -1}, {2, 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QJSqliteDatabase::freePagesToReclaim(c.pages, c.free), c.expected)
            << c.pages << "/" << c.free;
}

TEST_F(SchemaTest, ReduceFreePagesReclaimsWithinItsLimit) {
    ASSERT_TRUE(db->executeSql("CREATE TABLE Big (v BLOB)"));
    // The recursive query counts from 1 to 400 and stores one 3000-byte blob each time. On pages
    // of 4096 bytes only one such row fits a page, which gives about 400 pages.
    ASSERT_TRUE(
        db->executeSql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                       "INSERT INTO Big SELECT zeroblob(3000) FROM n"));
    // Deleting the rows does not shrink the file; their pages go to the free list, which the rest
    // of the test works on.
    ASSERT_TRUE(db->executeSql("DELETE FROM Big"));
    const int64_t before = queryInt(*db, "pragma freelist_count");
    // Makes sure that far more pages are free than the limit of 10, so that the limit is what ends
    // the first run.
    ASSERT_GT(before, 300);
    EXPECT_EQ(db->reduceFreePages(10), DB::kReduceFreePagesLimited);
    EXPECT_EQ(queryInt(*db, "pragma freelist_count"), before - 10);
    EXPECT_EQ(db->reduceFreePages(0), DB::kReduceFreePagesLimited);
    EXPECT_EQ(queryInt(*db, "pragma freelist_count"), before - 10); // a zero limit frees nothing
    // Without an effective limit the free-page policy decides where to stop. It may leave some
    // pages free, so the test asks for less than half rather than none.
    EXPECT_EQ(db->reduceFreePages(INT64_MAX), DB::kReduceFreePagesDone);
    EXPECT_LT(queryInt(*db, "pragma freelist_count"), before / 2);
    // A full vacuum rewrites the file and so leaves no free pages, whatever the policy would have
    // kept.
    EXPECT_TRUE(db->vacuum());
    EXPECT_EQ(queryInt(*db, "pragma freelist_count"), 0);
}

TEST_F(SqliteTest, ReduceFreePagesRefusesReadOnlyAndDisabledDatabases) {
    QJDaemonSettings::instance()->set("_SqliteDatabaseUseSecureDelete", true);
    // The manager takes up the changed setting only when told to read it, and this must come
    // before the database below is opened.
    QJSqliteDatabaseManager::instance().readSettings();
    EXPECT_TRUE(QJSqliteDatabaseManager::instance().useSecureDelete());
    // Choosing secure delete also turns incremental vacuum off. The file then has auto_vacuum 0,
    // and reduceFreePages answers that it is disabled.
    EXPECT_FALSE(QJSqliteDatabaseManager::instance().useIncrementalVacuum());
    DB disabled(properties(DB::kSqlitePropertyProtectionClassC, DB::kSqlitePropertyPersistenceLockCache));
    EXPECT_EQ(queryInt(disabled, "pragma secure_delete"), 1);
    EXPECT_EQ(queryInt(disabled, "pragma auto_vacuum"), 0);
    EXPECT_EQ(disabled.reduceFreePages(100), DB::kReduceFreePagesDisabled);

    const auto path = disabled.getPath();
    DB readOnly(properties(0, DB::kSqlitePropertyPersistenceCache, true, false, path));
    // Incremental vacuum is still off, yet the answer is read-only, so that condition is the one
    // reported when both hold.
    EXPECT_EQ(readOnly.reduceFreePages(100), DB::kReduceFreePagesReadOnly);
    EXPECT_FALSE(readOnly.createTableIfNecessary("Steps", kSteps, nullptr, false));
}

namespace {

// The file of an open database goes bad underneath it: what was cached is dropped, so the next read
// meets the corrupt bytes.
void corruptUnderneath(DB& db) {
    // Moves the contents of the write-ahead log into the main file and empties the log. Pages
    // still in the log would be read from there and hide the damage.
    sqlite3_wal_checkpoint_v2(db.getHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // "r+b" overwrites in place and keeps the file's length; "wb" would cut the file to nothing
    // first.
    FILE* out = fopen(db.getPath().c_str(), "r+b");
    ASSERT_TRUE(out);
    // Long enough to cover the 100-byte header and the start of the schema, which SQLite keeps on
    // the first page.
    const std::string junk(8192, 'x');
    fwrite(junk.data(), 1, junk.size(), out);
    fclose(out);
    // Cached pages would go on answering reads correctly, so they are released and the next read
    // has to go to the file.
    sqlite3_db_release_memory(db.getHandle());
}

} // namespace

TEST_F(SqliteTest, StepFailuresOfTheReadPathsAreHandledAsCorruptionNotAsNoRow) {
    // Each entry drives one read path into a failing step. The last two check no result of their
    // own; the log lines expected in the loop judge them.
    const std::function<void(DB&)> reads[] = {
        [](DB& db) { EXPECT_FALSE(db.tableExists("Steps")); },
        [](DB& db) {
            std::string version, serial;
            EXPECT_FALSE(db.getTableInfo("Steps", version, serial));
        },
        [](DB& db) {
            Column column;
            EXPECT_FALSE(db.getColumnInfo("Steps", "count", column));
        },
        [](DB& db) { EXPECT_EQ(db.getCreateSql("table", "Steps"), ""); },
        [](DB& db) { db.createOrCheckTable("Steps", kSteps, nullptr, true); },
        [](DB& db) { db.vacuum(); },
    };
    // Read-only: each failed step is reported as the step's and handled (logged) there.
    for (size_t i = 0; i < std::size(reads); ++i) {
        // A separate file for each read, since every round ruins the one it uses.
        const auto p = file("reads" + std::to_string(i) + ".db");
        {
            DB writer(p);
            ASSERT_TRUE(writer.createTableIfNecessary("Steps", kSteps, nullptr, false));
        }
        DB readOnly(properties(0, DB::kSqlitePropertyPersistenceCache, true, false, p.path));
        // A successful read first, so that a false answer after the damage cannot mean that the
        // table was never there.
        ASSERT_TRUE(readOnly.tableExists("Steps"));
        corruptUnderneath(readOnly);
        pvtest::LogCapture capture;
        reads[i](readOnly);
        EXPECT_TRUE(capture.contains("sqlite3_step()")) << "read " << i;
        // On a read-only database the error handler only logs, so the loop can go on to the next
        // read.
        EXPECT_TRUE(capture.contains("\"handleSqlError on read-only db\"")) << "read " << i;
    }
    // Writable: the database is deleted and the process ends, here also where the statement is not
    // one of ours (the pragmas a vacuum reads).
    for (size_t i = 0; i < std::size(reads); ++i)
        EXPECT_DEATH(
            {
                DB db(file("dies" + std::to_string(i) + ".db"));
                db.createTableIfNecessary("Steps", kSteps, nullptr, false);
                corruptUnderneath(db);
                reads[i](db);
            },
            "assertion failure in handleSqlError")
            << "read " << i;
}

TEST_F(SqliteTest, AutoVacuumModeOfAnExistingFileChangesWithAFullVacuumExceptForTheLargeSharedFiles) {
    // Plain SQLite normally creates files with auto_vacuum 0, which stands for a file made without
    // the layer's settings.
    auto makeLegacyFile = [](const std::string& path) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        sqlite3_exec(raw, "CREATE TABLE Legacy (a INTEGER)", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    };
    const auto p = file("legacy.db");
    makeLegacyFile(p.path);
    DB converted(p);
    // 2 is SQLite's incremental mode. A file that already has tables moves to it from 0 only
    // through a full VACUUM, so opening it must have run one.
    EXPECT_EQ(queryInt(converted, "pragma auto_vacuum"), 2);

    const auto consolidated =
        properties(DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceConsolidated);
    // The consolidated database's path follows from its properties, so the old file has to be put
    // exactly where the layer will look.
    makeLegacyFile(DB::getDatabasePath(consolidated));
    pvtest::LogCapture capture;
    DB deferred(consolidated);
    // The mode stays 0: a full VACUUM rewrites the whole file, and here it is put off and the
    // difference only logged.
    EXPECT_EQ(queryInt(deferred, "pragma auto_vacuum"), 0);
    EXPECT_TRUE(capture.contains("\"actual\":0, \"expected\":2, \"vacuumNow\":0"));
}

TEST_F(SchemaTest, BackupCopiesIntoAFileOfTheOwnersAlone) {
    ASSERT_TRUE(db->createTableIfNecessary("Steps", kSteps, nullptr, false));
    ASSERT_TRUE(db->executeSql("INSERT INTO Steps VALUES (1.0, 5)"));
    const std::string destination = root.makeDirectory("backup") + "/copy.db";
    EXPECT_TRUE(db->backupToFile(destination.c_str()));
    struct stat info;
    ASSERT_EQ(stat(destination.c_str(), &info), 0);
    // The mask drops the file-type bits. 0600 lets the owner alone read and write the copy,
    // because it holds the same data as the database.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    DB copy(properties(0, DB::kSqlitePropertyPersistenceCache, true, false, destination));
    EXPECT_EQ(queryInt(copy, "SELECT count FROM Steps"), 5);

    pvtest::LogCapture capture;
    // A path that cannot be opened is an ordinary failure with false as its answer, whereas a null
    // path is a caller's mistake and ends the process.
    EXPECT_FALSE(db->backupToFile("/tmp/qj-backup-outside-root.db"));
    EXPECT_TRUE(capture.contains("\"Unable to open\""));
    EXPECT_DEATH(db->backupToFile(nullptr), "assertion failure in backupToFile");
}

// The suffix of a copy beside the database comes from a caller: only a plain name is taken, so no copy is
// ever written outside the database's folder or over another file.
TEST_F(SchemaTest, ACopyBesideTheDatabaseTakesOnlyAPlainName) {
    ASSERT_TRUE(db->createTableIfNecessary("Steps", kSteps, nullptr, false));
    const std::string folder = root.makeDirectory("beside");
    const std::string base = folder + "/main.sqlite";
    // A length of 64 is taken and 65 is not. The name with a NUL is built with its length of 5, as
    // the literal alone would stop at "nul" and be accepted. The last case is a letter outside
    // ASCII, encoded in two bytes.
    struct Case {
        std::string suffix;
        bool taken;
    } cases[] = {
        {"fatEgg", true},      {"700000000", true},
        {"a-b_C", true},       {std::string(64, 'x'), true},
        {"", false},           {std::string(65, 'x'), false},
        {"../outside", false}, {"a/b", false},
        {"..", false},         {"x.db", false},
        {"with space", false}, {std::string("nul\0l", 5), false},
        {"\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture capture;
        const std::optional<std::string> path = db->backupBeside(base, c.suffix);
        EXPECT_EQ(path.has_value(), c.taken) << c.suffix;
        EXPECT_EQ(QJSqliteDatabase::isSafeFileNameSuffix(c.suffix), c.taken) << c.suffix;
        if (c.taken) {
            // The base's extension is replaced: main.sqlite with fatEgg becomes main-fatEgg.db in
            // the same folder.
            EXPECT_EQ(*path, folder + "/main-" + c.suffix + ".db");
        } else {
            EXPECT_TRUE(capture.contains("Refusing a dump name outside letters, digits, - and _"))
                << c.suffix;
        }
    }
    size_t files = 0;
    // Every entry is counted, so a journal or temporary file left beside the copies would fail the
    // test as well.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++files;
    EXPECT_EQ(files, 4u) << "only the taken names were written";
    EXPECT_FALSE(std::filesystem::exists(root.path("outside.db")));
    EXPECT_FALSE(std::filesystem::exists(folder + "/../outside.db"));
}

TEST_F(SchemaTest, DropTablesInOneTransaction) {
    ASSERT_TRUE(db->createTableIfNecessary("A", kSteps, nullptr, false));
    ASSERT_TRUE(db->createTableIfNecessary("B", kSteps, nullptr, false));
    // The missing table stands in the middle to show that it does not stop the list: B, after it,
    // must still go.
    const char* const tables[] = {"A", "Missing", "B", nullptr};
    db->dropTables(tables);
    EXPECT_FALSE(db->tableExists("A"));
    EXPECT_FALSE(db->tableExists("B"));
    EXPECT_EQ(tableInfo("A"), "none");
    // The count is back at zero, so dropTables closed the transaction it opened, even with a
    // missing table in the list.
    EXPECT_EQ(db->transactionCount(), 0);
}

TEST_F(SqliteTest, ObsoleteTablesAreDroppedOnceAndForAll) {
    const auto consolidated =
        properties(DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceConsolidated);
    const auto classB = properties(DB::kSqlitePropertyProtectionClassB, DB::kSqlitePropertyPersistenceCache);
    {
        DB db(consolidated);
        ASSERT_TRUE(db.executeSql("CREATE TABLE CellLocation (a INTEGER)"));
        ASSERT_TRUE(db.executeSql("CREATE TABLE CompassSettings (a INTEGER)"));
        ASSERT_TRUE(db.executeSql("CREATE TABLE Kept (a INTEGER)"));
        DB b(classB);
        ASSERT_TRUE(b.executeSql("CREATE TABLE WtwLocationHarvestCounts (a INTEGER)"));
    }
    // The second run finds the tables already gone and must pass over them without harm.
    for (int run = 0; run < 2; ++run) {
        SqliteDatabase_Helper_dropObsoleteTablesFromConsolidatedDatabase();
        SqliteDatabase_Helper_dropObsoleteTablesFromClassBDatabase();
    }
    DB db(consolidated);
    EXPECT_FALSE(db.tableExists("CellLocation"));
    EXPECT_FALSE(db.tableExists("CompassSettings"));
    EXPECT_TRUE(db.tableExists("Kept"));
    DB b(classB);
    EXPECT_FALSE(b.tableExists("WtwLocationHarvestCounts"));

    QJObsoleteTableLists lists;
    ASSERT_TRUE(QJLoadObsoleteTableLists(lists));
    // The sizes are pinned, so adding or removing a name in either list needs a change here too.
    EXPECT_EQ(lists.consolidated.size(), 32u);
    EXPECT_EQ(lists.classB.size(), 44u);
}

// The shipped lists: each starts and ends with the tables the earlier releases named first and last.
TEST_F(SqliteTest, TheShippedObsoleteTableListsKeepTheirOrder) {
    QJObsoleteTableLists lists;
    ASSERT_TRUE(QJLoadObsoleteTableLists(lists));
    ASSERT_FALSE(lists.consolidated.empty());
    ASSERT_FALSE(lists.classB.empty());
    EXPECT_EQ(lists.consolidated.front(), "CellLocation");
    // Index 12 is the thirteenth name. It pins a place in the middle, which the checks of first
    // and last would not notice moving.
    EXPECT_EQ(lists.consolidated[12], "WifiLocation");
    EXPECT_EQ(lists.consolidated.back(), "CompassSettings");
    EXPECT_EQ(lists.classB.front(), "AppHarvest");
    EXPECT_EQ(lists.classB.back(), "WtwLocationHarvestCounts");
}

// A list file that is missing, not a dictionary, lacks a list or holds a non-string is refused with its
// error line, and the clean-up then drops nothing.
TEST_F(SqliteTest, AMissingOrMalformedObsoleteTableListDropsNothing) {
    const auto consolidated =
        properties(DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceConsolidated);
    {
        DB db(consolidated);
        ASSERT_TRUE(db.executeSql("CREATE TABLE CellLocation (a INTEGER)"));
    }
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
    // In order: no file, an array at the top, no ClassB list, a number among the names, a string
    // in place of a list, and no property list at all. The third has a good Consolidated list
    // naming CellLocation, yet it is refused whole because the other list is absent.
    const std::string cases[] = {
        "",
        head + "<array><string>CellLocation</string></array></plist>",
        head + "<dict><key>Consolidated</key><array><string>CellLocation</string></array></dict></plist>",
        head + "<dict><key>Consolidated</key><array><integer>1</integer></array><key>ClassB</key><array/>"
               "</dict></plist>",
        head + "<dict><key>Consolidated</key><string>CellLocation</string><key>ClassB</key><array/></dict>"
               "</plist>",
        "not a property list",
    };
    // The value is copied into a string because a later setenv may invalidate the pointer that
    // getenv returned.
    std::optional<std::string> previous;
    if (const char* set = getenv("VANTAGED_RESOURCES"))
        previous = set;
    int index = 0;
    for (const std::string& text : cases) {
        const std::string folder = "res" + std::to_string(index++);
        // For the empty case nothing is written, so the file is missing rather than empty.
        if (!text.empty())
            root.writeFile(folder + "/DaemonCore/ObsoleteTables.plist", text);
        // Each case points the variable at a new folder, which works because the helper looks up
        // the lists again on every call.
        setenv("VANTAGED_RESOURCES", root.path(folder).c_str(), 1);
        pvtest::LogCapture capture({.minimumType = kPVLogTypeError});
        SqliteDatabase_Helper_dropObsoleteTablesFromConsolidatedDatabase();
        const std::string expected = "obsolete table lists unreadable, no table dropped: " +
                                     root.path(folder) + "/DaemonCore/ObsoleteTables.plist";
        // Comparing all the captured lines demands exactly one error and no second complaint.
        EXPECT_EQ(capture.lines(), std::vector<std::string>{expected}) << text;
        DB db(consolidated);
        EXPECT_TRUE(db.tableExists("CellLocation")) << text;
    }
    // The environment belongs to the whole process, so it is put back for tests that need the
    // shipped lists; an unset variable is unset again, not left empty.
    if (previous)
        setenv("VANTAGED_RESOURCES", previous->c_str(), 1);
    else
        unsetenv("VANTAGED_RESOURCES");
}

TEST_F(SqliteTest, ObsoleteTablesOfADatabaseThatCannotBeOpenedAreLeftWithAFault) {
    { DB created(properties(DB::kSqlitePropertyProtectionClassB, DB::kSqlitePropertyPersistenceCache)); }
    // The database above was created and closed while the device was unlocked. Locking it now
    // makes opening the existing class B file fail.
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    pvtest::LogCapture capture({.minimumType = kPVLogTypeFault});
    SqliteDatabase_Helper_dropObsoleteTablesFromClassBDatabase();
    // The helper must return after this one fault line, without trying to drop tables in a
    // database it could not open.
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"Class B database not valid; unable to drop obsolete tables"});
}

}  // namespace qj_sqlite_schema_tests
