#include "Daemon/Positioning/Network/QJManagedDavezadaZatabase.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace qjsqlitetest;
using namespace QJTelephonyService_Type;

namespace {

class FixedExternal : public QJManagedDavezadaZatabaseExternal {
public:
    explicit FixedExternal(bool protectedNow) : fProtected(protectedNow) {}
    bool isDataProtectionEnabled() override { return fProtected; }

private:
    bool fProtected;
};

std::unique_ptr<QJManagedDavezadaZatabaseExternal> external(bool protectedNow) {
    return std::make_unique<FixedExternal>(protectedNow);
}

// A table keyed by one integer whose key 2 cannot be read back: a row the migration has to skip.
class KeyedTable : public QJDavezadaZatabase {
public:
    KeyedTable(const std::string& table, const QJSqliteDatabase::SqliteProperties& properties, double age)
        : QJDavezadaZatabase(properties, age), fTable(table) {
        if (isDatabaseValid()) {
            std::vector<QJSqliteDatabase::ColumnInfo> columns{
                {"Key", QJSqliteDatabase::kColumnTypeInteger, true, false}};
            for (const auto& column : kPositionColumns)
                columns.push_back(column);
            columns.push_back({nullptr, QJSqliteDatabase::kColumnTypeNull, false, false});
            fDb->createTableIfNecessary(fTable.c_str(), columns.data(), nullptr, false);
        }
    }
    std::string getTableName() const override { return fTable; }
    using QJDavezadaZatabase::getLocation;
    using QJDavezadaZatabase::setLocation;
    bool getLocation(int64_t rowId, int& key) {
        auto s = fDb->createStatement(("SELECT Key FROM " + fTable + " WHERE ROWID=?").c_str());
        if (!QJSqliteDatabase::bind(s->getStatement(), 1, rowId) ||
            fDb->step(s->getStatement()) != QJSqliteDatabase::kResultRow)
            return false;
        key = sqlite3_column_int(s->getStatement(), 0);
        return key != 2;
    }
    bool setLocation(int key, const QJDaemonLocation& location) {
        fDb->executeSql(
            ("INSERT OR REPLACE INTO " + fTable + " (Key) VALUES (" + std::to_string(key) + ")").c_str());
        return setLocation(fDb->lastInsertRowId(), location);
    }

private:
    std::string fTable;
};

using ManagedKeyed = QJManagedDavezadaZatabase<KeyedTable, int>;

QJDaemonLocation at(double latitude) {
    QJDaemonLocation l;
    l.coordinate.latitude = latitude;
    l.coordinate.longitude = 8;
    l.horizontalAccuracy = 100;
    l.timestamp = 1000;
    return l;
}

Cell cell(int ci) {
    Cell c;
    c.MCC = 228;
    c.MNC = 1;
    c.LAC = 5;
    c.CI = ci;
    return c;
}

class ManagedDatabaseTest : public SqliteTest {
protected:
    std::string cachePath() { return file("cache_encryptedB.db").path; }
    static int64_t rows(QJDavezadaZatabase& db) {
        return queryInt(db.database(), "SELECT COUNT(*) FROM " + db.getTableName());
    }
};

TEST_F(ManagedDatabaseTest, ProtectedDataKeepsTheTableInMemoryUntilItIsAvailable) {
    const std::string path = cachePath();
    ManagedKeyed managed("KeyedLocation", true, external(true), path);
    EXPECT_TRUE(managed.isInMemory());
    EXPECT_EQ(managed.current().database().getPath(), ":memory:");
    EXPECT_EQ(PVTransaction::count("KeyedLocation-InMemoryDatabase"), 1u);
    for (int key : {1, 2, 3})
        ASSERT_TRUE(managed.current().setLocation(key, at(key)));

    pvtest::LogCapture log;
    managed.onDataAvailable();
    EXPECT_FALSE(managed.isInMemory());
    EXPECT_EQ(managed.current().database().getPath(), path);
    EXPECT_EQ(rows(managed.current()), 2) << "the unreadable row is skipped, the walk goes on";
    EXPECT_TRUE(log.contains("Failed to find entry from in-memory database, table, KeyedLocation"));
    EXPECT_TRUE(log.contains("Successfully migrated 3 rows from in-memory database to persisted for table "
                             "KeyedLocation"));
    EXPECT_EQ(PVTransaction::count("KeyedLocation-InMemoryDatabase"), 0u);
    ASSERT_TRUE(managed.current().setLocation(4, at(4)));
    EXPECT_EQ(rows(managed.current()), 3) << "later writes go to the file";

    log.clear();
    managed.onDataAvailable();
    EXPECT_FALSE(log.contains("migrated")) << "a table already in the file stays there";
}

TEST_F(ManagedDatabaseTest, UnopenableFileFallsBackToMemoryAndMigratesOnceItOpens) {
    // A directory where the file belongs: SQLite cannot open it.
    const std::string path = cachePath();
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    pvtest::LogCapture log;
    QJManagedCellDavezadaZatabase managed("CellLocation", true, external(false), path);
    EXPECT_TRUE(managed.isInMemory());
    EXPECT_TRUE(log.contains("Persistent database failed to create despite data protection not enabled. "
                             "Falling back to in-memory database"));
    EXPECT_EQ(PVTransaction::count("CellLocation-InMemoryDatabase"), 1u);
    ASSERT_TRUE(managed.current().setLocation(cell(2), at(9)));
    ASSERT_TRUE(managed.current().setLocation(cell(3), at(3)));

    log.clear();
    managed.onDataAvailable();
    EXPECT_TRUE(managed.isInMemory());
    EXPECT_FALSE(log.contains("migrate")) << "nothing changes and nothing is logged";
    EXPECT_EQ(PVTransaction::count("CellLocation-InMemoryDatabase"), 1u);

    // Rows already in the file survive; a migrated row replaces the file's row of its key.
    ASSERT_EQ(rmdir(path.c_str()), 0);
    {
        auto p = file("cache_encryptedB.db", true);
        QJCellDavezadaZatabase existing("CellLocation", p, -1);
        ASSERT_TRUE(existing.setLocation(cell(1), at(1)));
        ASSERT_TRUE(existing.setLocation(cell(2), at(2)));
    }
    managed.onDataAvailable();
    ASSERT_FALSE(managed.isInMemory());
    EXPECT_EQ(PVTransaction::count("CellLocation-InMemoryDatabase"), 0u);
    for (auto [ci, latitude] : {std::pair{1, 1.0}, {2, 9.0}, {3, 3.0}}) {
        QJDaemonLocation found;
        ASSERT_TRUE(managed.current().getCellLocation(cell(ci), found)) << ci;
        EXPECT_EQ(+found.coordinate.latitude, latitude) << ci;
    }
}

TEST_F(ManagedDatabaseTest, AvailableDataOpensTheFileDirectly) {
    const std::string path = cachePath();
    QJManagedLteCellDavezadaZatabase managed("LteCellLocation", true, external(false), path);
    EXPECT_FALSE(managed.isInMemory());
    EXPECT_EQ(managed.current().database().getPath(), path);
    EXPECT_EQ(PVTransaction::count("LteCellLocation-InMemoryDatabase"), 0u);
}

} // namespace
