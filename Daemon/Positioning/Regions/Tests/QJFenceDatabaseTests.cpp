// The fence database's construction: the default properties, a new table, and the migration of a table
// made before the later columns.
#include "Daemon/Positioning/Regions/QJFenceDatabase.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"

#include <gtest/gtest.h>

using namespace qjsqlitetest;

namespace {
class FenceDatabaseTest : public SqliteTest {
protected:
    // A "Fences" table as an older daemon made it: without the later columns.
    static void makeOlderTable(QJSqliteDatabase& db) {
        const QJSqliteDatabase::ColumnInfo older[] = {
            {"BundleId", QJSqliteDatabase::kColumnTypeText, true, false},
            {"Name", QJSqliteDatabase::kColumnTypeText, true, false},
            {"Latitude", QJSqliteDatabase::kColumnTypeFloat, false, false},
            {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
        };
        ASSERT_TRUE(db.createTableIfNecessary("Fences", older, nullptr, false));
    }
};
} // namespace

TEST_F(FenceDatabaseTest, DefaultPropertiesAreTheUnprotectedConsolidatedDatabase) {
    const auto p = QJFenceDatabase::defaultSqliteProperties();
    EXPECT_EQ(p.protection, 0);
    EXPECT_EQ(p.persistence, 2);
    EXPECT_FALSE(p.readOnly);
    EXPECT_FALSE(p.maintainRowCounts);
    EXPECT_TRUE(p.path.empty());
    QJFenceDatabase fences;
    ASSERT_TRUE(fences.isOpen());
    QJSqliteDatabase::ColumnInfo info{};
    EXPECT_TRUE(fences.database()->getColumnInfo("Fences", "FenceForeignKey", info));
    EXPECT_TRUE(fences.database()->getColumnInfo("Fences", "OnBehalfBundleId", info));
    EXPECT_TRUE(info.primaryKey);
}

TEST_F(FenceDatabaseTest, AnOlderTableGainsTheLaterColumnsAndKeepsItsRows) {
    {
        QJSqliteDatabase db(QJFenceDatabase::defaultSqliteProperties());
        makeOlderTable(db);
        ASSERT_TRUE(
            db.executeSql("INSERT INTO Fences (BundleId, Name, Latitude) VALUES ('app', 'home', 46.5)"));
    }
    QJFenceDatabase fences;
    ASSERT_TRUE(fences.isOpen());
    QJSqliteDatabase::ColumnInfo info{};
    for (const char* column : {"MonitorFlags", "ReferenceFrame", "OnBehalfBundleId", "FenceForeignKey"})
        EXPECT_TRUE(fences.database()->getColumnInfo("Fences", column, info)) << column;
    ASSERT_TRUE(fences.database()->getColumnInfo("Fences", "OnBehalfBundleId", info));
    EXPECT_TRUE(info.primaryKey);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(fences.database()->getHandle(), "SELECT Name, Latitude FROM Fences", -1, &s,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "home");
    EXPECT_EQ(sqlite3_column_double(s, 1), 46.5);
    sqlite3_finalize(s);
}

TEST_F(FenceDatabaseTest, TheFlagLeavesTheForeignKeyOutOfAnOlderTable) {
    {
        QJSqliteDatabase db(QJFenceDatabase::defaultSqliteProperties());
        makeOlderTable(db);
    }
    QJFenceDatabase fences(QJFenceDatabase::defaultSqliteProperties(), QJFenceDatabase::kColumns, true);
    QJSqliteDatabase::ColumnInfo info{};
    EXPECT_TRUE(fences.database()->getColumnInfo("Fences", "MonitorFlags", info));
    EXPECT_FALSE(fences.database()->getColumnInfo("Fences", "FenceForeignKey", info));
}
