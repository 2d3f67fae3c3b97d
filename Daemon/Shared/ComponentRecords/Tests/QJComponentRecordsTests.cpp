/*
 * Checks the starting values of the pace fusion, the columns and key of the access-point table,
 * and the schema of the factory database. The table tests run on real SQLite files, so they cover
 * both the column array and what SQLite makes of it. wifiSchema turns the stored definitions into
 * text lines, which lets a freshly made database and the shipped one be compared as plain vectors.
 */
#include "Daemon/Shared/ComponentRecords/QJWifiDavezadaZatabaseColumns.h"
#include "Daemon/Shared/StepCount/QJPedometerPaceFusion.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include "Platform/Testing/PVExpectTable.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using pvtest::Expected;
using pvtest::expectTable;

TEST(QJComponentRecordsTests, PaceFusionStartsUnsetWithItsSmootherWeight) {
    QJPedometerPaceFusion fusion(nullptr);
    // Ties the written-out digits to their formula: 2.56 / 15 is about 0.17067, e to the minus
    // that is about 0.84310, which leaves 0.15690.
    EXPECT_DOUBLE_EQ(QJPedometerPaceFusion::kInitialSmootherWeight, 1 - std::exp(-2.56 / 15));
    expectTable({
        {"smoothing time constant", fusion.smoothingTimeConstant, 60},
        {"PaceFusion_Epoch_PaceResetTime", fusion.paceResetTime, -1},
        {"PaceFusion_Epoch_PureGpsOdometerPaceResetTime", fusion.pureGpsOdometerPaceResetTime, -1},
        {"previous epoch", fusion.previousEpochTime, -1},
        {"previous pedometer pace", fusion.previousPedometerPace, -1},
        {"previous uncalibrated pace", fusion.previousUncalibratedPedometerPace, -1},
        {"latest odometer entry", fusion.latestOdometerEntryTime, -1},
        {"long smoother count", fusion.longSmoother.sampleCount, 0},
        {"long smoother weight", fusion.longSmoother.weight, 0.15689743917526577},
        {"long smoother value", fusion.longSmoother.value, 0},
        {"short smoother count", fusion.shortSmoother.sampleCount, 0},
        {"short smoother weight", fusion.shortSmoother.weight, 0.15689743917526577},
        {"short smoother value", fusion.shortSmoother.value, 0},
        {"PaceFusion_Epoch_MeanPaceState", fusion.meanPaceState, 0},
        {"PaceFusion_Epoch_PaceFusionOutput", fusion.paceFusionOutput, 0},
    });
    EXPECT_FALSE(fusion.initialised);
}

TEST(QJComponentRecordsTests, WifiAccessPointTableHasItsColumnsAndAPairPrimaryKey) {
    // The types are raw numbers, 1 for integer and 2 for float, rather than the named constants,
    // so a change in the value of those constants fails here.
    const std::vector<std::tuple<std::string, int32_t, bool>> expected{{"MAC", 1, true},
                                                                       {"Channel", 1, false},
                                                                       {"InfoMask", 1, false},
                                                                       {"Timestamp", 2, false},
                                                                       {"Latitude", 2, false},
                                                                       {"Longitude", 2, false},
                                                                       {"HorizontalAccuracy", 2, false},
                                                                       {"Altitude", 2, false},
                                                                       {"VerticalAccuracy", 2, false},
                                                                       {"Speed", 2, false},
                                                                       {"Course", 2, false},
                                                                       {"Confidence", 1, false},
                                                                       {"Score", 1, false},
                                                                       {"Reach", 1, false},
                                                                       {"FenceForeignKey", 1, true}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& column = kQJWifiDavezadaZatabaseColumns[i];
        EXPECT_EQ(column.name, std::get<0>(expected[i]));
        EXPECT_EQ(column.type, std::get<1>(expected[i])) << column.name;
        EXPECT_EQ(column.primaryKey, std::get<2>(expected[i])) << column.name;
        EXPECT_FALSE(column.autoIncrement) << column.name;
    }
    EXPECT_EQ(kQJWifiDavezadaZatabaseColumns[15].name, nullptr);
    EXPECT_EQ(kQJWifiDavezadaZatabaseColumns[15].type, 5);

    // Declared before the database so that it is destroyed after it, since the database file lies
    // under this root.
    pvtest::TemporaryRoot root;
    QJDaemonSettings::instance()->synchronize();
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionNone;
    properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    properties.path = root.makeDirectory("db") + "/wifi.db";
    QJSqliteDatabase db(properties);
    ASSERT_TRUE(db.isOpen());
    ASSERT_TRUE(QJWifiDavezadaZatabaseCreateTable(db, "WifiLocation"));
    EXPECT_TRUE(db.tableExists("WifiLocation"));
    // The first two rows share MAC 1 and differ in FenceForeignKey, so both must go in; a key on
    // MAC alone would refuse the second. The third repeats the pair (1, 2) and must fail. The
    // other thirteen columns are left out, so they must accept having no value.
    EXPECT_TRUE(db.executeSql("INSERT INTO WifiLocation (MAC, FenceForeignKey) VALUES (1, 1)"));
    EXPECT_TRUE(db.executeSql("INSERT INTO WifiLocation (MAC, FenceForeignKey) VALUES (1, 2)"));
    EXPECT_FALSE(db.executeSql("INSERT INTO WifiLocation (MAC, FenceForeignKey) VALUES (1, 2)"))
        << "the pair is the key";
}

// The schema of the access-point tables in a database, as SQLite keeps it ("table|name|sql" lines).
std::vector<std::string> wifiSchema(QJSqliteDatabase& db) {
    std::vector<std::string> out;
    // The fixed order lets two results be compared element by element. The prefix also takes in
    // the counts table and the triggers, but not an automatic key index, whose name SQLite begins
    // with sqlite_autoindex.
    auto statement = db.createStatement(
        "SELECT type, name, sql FROM sqlite_master WHERE name LIKE 'WifiLocation%' ORDER BY name");
    // Any result but SQLITE_ROW ends the loop, an error as much as the last row, and a statement
    // that could not be made gives an empty list.
    while (statement && statement->getStatement() && db.step(statement->getStatement()) == SQLITE_ROW) {
        std::string row;
        for (int column = 0; column < 3; ++column) {
            const unsigned char* text = sqlite3_column_text(statement->getStatement(), column);
            // SQLite returns a null pointer for an SQL NULL, which std::string cannot take. The
            // text is copied at once because the pointer does not outlast the next step.
            row += (column ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
        }
        out.push_back(row);
    }
    return out;
}

// The factory database the system ships beside the daemon (the framework's support directory) holds the
// access-point table as the daemon makes it, with its row counts, and no access point.
TEST(QJComponentRecordsTests, TheShippedFactoryDatabaseHasTheAccessPointTableTheDaemonMakes) {
    pvtest::TemporaryRoot root;
    QJDaemonSettings::instance()->synchronize();
    QJSqliteDatabase::SqliteProperties made;
    made.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    // Makes the new database carry the counts table and its two triggers as well, which the
    // comparison with the shipped file needs.
    made.maintainRowCounts = true;
    made.path = root.makeDirectory("db") + "/made.db";
    QJSqliteDatabase fresh(made);
    // Also covers a failed open, since the call returns false on a closed database.
    ASSERT_TRUE(QJWifiDavezadaZatabaseCreateTable(fresh, "WifiLocation"));

    // Installed where the system has it: the read-only cache database's path rule finds it there.
    const std::string support = QJPersistentStore::getSupportDirectory();
    // copy_file does not create missing directories, so this has to come first.
    std::filesystem::create_directories(support);
    std::filesystem::copy_file(
        PVResources::path("System/Library/Frameworks/Ubiqor.framework/Support/factory_minimum.db"),
        support + "factory_minimum.db");
    // No path is set here, unlike for the made database: the file is found by rule, so it must be
    // in place before the database object is constructed.
    QJSqliteDatabase::SqliteProperties factory;
    factory.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    factory.readOnly = true;
    QJSqliteDatabase shipped(factory);
    ASSERT_TRUE(shipped.isOpen());
    const std::vector<std::string> schema = wifiSchema(fresh);
    // Checked before the comparison because two failed queries would give two empty lists, which
    // compare equal.
    ASSERT_EQ(schema.size(), 4u); // the table, its counts, the two triggers
    EXPECT_EQ(wifiSchema(shipped), schema);
    // Reads the real number of rows beside the stored count, so the test shows both that the table
    // is empty and that its counter agrees.
    auto rows =
        shipped.createStatement("SELECT COUNT(*), (SELECT Count FROM WifiLocationCounts) FROM WifiLocation");
    ASSERT_EQ(shipped.step(rows->getStatement()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(rows->getStatement(), 0), 0);
    EXPECT_EQ(sqlite3_column_int(rows->getStatement(), 1), 0);
}

} // namespace

