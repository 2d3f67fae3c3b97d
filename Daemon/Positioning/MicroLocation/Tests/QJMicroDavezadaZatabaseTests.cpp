// The micro-location database over the daemon's class-B cache database: its file, the size caps and
// what they evict, deletion by age, dropping the tables, and life without a connection.
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"

#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabaseColumns.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_davezada_zatabase_tests {

namespace ml = QJMicroLocationProto;
using namespace qjsqlitetest;
using boost::uuids::uuid;
using MeasurementEntry = QJMicroLocationMeasurementTable::Entry;
using EventEntry = QJMicroLocationRecordingEventsTable::Entry;
using ModelEntry = QJMicroLocationModelTable::Entry;
using ConfigurationEntry = QJMicroLocationConfigurationTable::Entry;

namespace {

// Spreads n over the first two bytes and leaves the others zero, so that different numbers give
// different identifiers and the same number ties a measurement to its recording.
uuid makeUUID(uint16_t n) {
    uuid u{};
    u.data[0] = uint8_t(n >> 8);
    u.data[1] = uint8_t(n);
    return u;
}

// The helper's result is dereferenced unchecked, so the signal must be one that it turns into a
// measurement.
ml::Measurement wifi(double time) {
    ml::WiFiRssi signal;
    signal.set_timestamp(time);
    signal.set_rssi(-60);
    return *QJMicroLocationProtobufHelper::createMeasurement(signal);
}

ml::RecordingEvent launch(double time) {
    return QJMicroLocationProtobufHelper::createRecordingEvent(ml::AppLaunch(), time);
}

ml::Model model(ml::Model_ModelType type) {
    ml::Model m;
    m.set_modeltype(type);
    return m;
}

// The time is put into the message because a ConfigurationEntry is built without one; the deletion
// by age relies on it.
ml::Configuration histogram(double time) {
    ml::Configuration c;
    c.set_type(ml::WIFI_HISTOGRAM);
    c.set_timestamp(time);
    c.mutable_wifihistogram()->add_channelandcounts()->set_channel(1);
    return c;
}

const pvtest::LogFilter kMicroLocation{.subsystem = "com.veltrix.vantaged.Position",
                                       .category = "Microlocation"};

// Holds the database under test and, beside it, a plain connection to the same file, so that what
// the class reports can be compared with what is stored.
class MicroDavezadaZatabaseTest : public SqliteTest {
protected:
    void TearDown() override {
        // Closes the database before the base fixture tears down its own state.
        fDb.reset();
        SqliteTest::TearDown();
    }
    QJMicroDavezadaZatabase& open() {
        // The new object is built before the old one is released, so a test that needs the old
        // connection closed first must reset fDb itself.
        fDb = std::make_unique<QJMicroDavezadaZatabase>();
        EXPECT_TRUE(fDb->isConnected());
        return *fDb;
    }
    std::string path() const {
        // Normalised, because a test compares it as text with the path that the connection
        // properties lead to.
        return (std::filesystem::path(storeDirectory()) / "cache_encryptedB.db").lexically_normal();
    }
    // A second connection object on the same file, for looking at it.
    QJSqliteDatabase& look() {
        // Opened on first use and then kept; a test that removes the file has to reset fLook
        // first.
        if (!fLook)
            fLook = std::make_unique<QJSqliteDatabase>(
                properties(QJSqliteDatabase::kSqlitePropertyProtectionClassB,
                           QJSqliteDatabase::kSqlitePropertyPersistenceCache));
        return *fLook;
    }
    // Counts the stored rows themselves, while numEntriesFromTriggerTable() reads the separate
    // count table; comparing both shows whether the triggers keep up.
    int64_t rows(const std::string& table) { return queryInt(look(), "SELECT COUNT(*) FROM " + table); }
    void set(const char* key, double value) { QJDaemonSettings::instance()->set(key, value); }
    void set(const char* key, int value) { QJDaemonSettings::instance()->set(key, value); }

    std::unique_ptr<QJMicroDavezadaZatabase> fDb;
    std::unique_ptr<QJSqliteDatabase> fLook;
};

} // namespace

TEST_F(MicroDavezadaZatabaseTest, TheTablesLiveInTheClassBCacheDatabaseWithTheirCounts) {
    QJMicroDavezadaZatabase& db = open();
    EXPECT_TRUE(std::filesystem::exists(path()));
    EXPECT_EQ(QJSqliteDatabase::getDatabasePath(look().getProperties()), path());
    for (const char* table : {"MicroLocationMeasurements", "MicroLocationRecordingEvents",
                              "MicroLocationModels", "MicroLocationConfiguration"}) {
        EXPECT_TRUE(look().tableExists(table)) << table;
        // Each table has a companion count table whose row 1 must exist and start at 0 before
        // anything is inserted.
        EXPECT_EQ(queryInt(look(), std::string("SELECT Count FROM ") + table + "Counts WHERE rowid=1"), 0);
    }
    ASSERT_TRUE(db.insertOrReplace({EventEntry(makeUUID(1), 100, "home", launch(100))}));
    ASSERT_TRUE(db.insertOrReplace({MeasurementEntry(makeUUID(1), 100, 1, wifi(100))}));
    ASSERT_TRUE(db.insertOrReplace({ModelEntry(makeUUID(2), 100, model(ml::Model::DOMIRA))}));
    ASSERT_TRUE(db.insertOrReplace({ConfigurationEntry("home", histogram(100))}));
    EXPECT_EQ(db.numEntriesFromTriggerTable<QJMicroLocationMeasurementTable>(), 1u);
    EXPECT_EQ(db.numEntriesFromTriggerTable("MicroLocationRecordingEvents"), 1u);
    // The only recording is stamped 100, so this also shows that the upper bound is inclusive.
    EXPECT_EQ(db.selectBetweenTimes("0", "100").size(), 1u);
    EXPECT_EQ(db.selectAllLOITypes(), (std::vector<std::string>{"home"}));
    EXPECT_EQ(db.getMostRecentModels().size(), 1u);
    EXPECT_TRUE(db.getMostRecentModelOfModelType(ml::Model::DOMIRA));
    EXPECT_TRUE(db.getMostRecentWifiChannelHistogramForLOIType("home"));
    EXPECT_EQ(
        db.select(&QJMicroLocationRecordingEventsTable::selectRecordingEventsBetweenTimes, "0", "100", 10u)
            .size(),
        1u);

    // Another connection to the file sees the same rows: one transaction spans the four tables.
    {
        // The inner scope ends the transaction before the other connection counts the rows below.
        QJSqliteTransaction transaction = db.openTransaction();
        ASSERT_TRUE(db.insertOrReplace({EventEntry(makeUUID(3), 200, "work", launch(200))}));
        ASSERT_TRUE(db.insertOrReplace({MeasurementEntry(makeUUID(3), 200, 2, wifi(200))}));
    }
    EXPECT_EQ(rows("MicroLocationMeasurements"), 2);
    EXPECT_EQ(rows("MicroLocationRecordingEvents"), 2);
}

TEST_F(MicroDavezadaZatabaseTest, TheExtraRowsFreedAreAShareOfEachCapInSinglePrecision) {
    QJMicroDavezadaZatabase& db = open();
    // The cap is 321100 and the default share 0.02. The product rounds to 6422 in single
    // precision; the same float share multiplied in double precision gives about 6421.9999 and
    // would truncate to 6421.
    EXPECT_EQ(db.minimumNumRowsFree<QJMicroLocationMeasurementTable>(), 6422u);
    EXPECT_EQ(db.minimumNumRowsFree<QJMicroLocationRecordingEventsTable>(), 303u);
    EXPECT_EQ(db.minimumNumRowsFree<QJMicroLocationModelTable>(), 0u) << "39 x 0.02 truncates to 0";
    EXPECT_EQ(db.minimumNumRowsFree<QJMicroLocationConfigurationTable>(), 133u);
    set("MicroLocationsDatabaseFreeSpacePercentage", 1.0);
    // The share was changed after the database was opened, so it has to be read at each call. A
    // share of 1 stands for the whole cap.
    EXPECT_EQ(db.minimumNumRowsFree<QJMicroLocationModelTable>(), 39u);
    set("MicroLocationsDatabaseFreeSpacePercentage", 0.0);
    EXPECT_EQ(db.minimumNumRowsFree<QJMicroLocationMeasurementTable>(), 0u);
}

TEST_F(MicroDavezadaZatabaseTest, AFullMeasurementTableLosesItsOldestScansWhole) {
    QJMicroDavezadaZatabase& db = open();
    // 321099 rows in scans of 10 (scan s at monotonic time s), then one insert reaches the cap.
    const std::string uuidText = QJMicroDavezadaZatabaseColumns::uuidText(makeUUID(1));
    // Filled by one statement, as 321099 separate inserts would be slow. The integer division x /
    // 10 puts ten rows into each scan from 0 to 32108 and nine into scan 32109.
    ASSERT_TRUE(
        look().executeSql(("WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 321098) "
                           "INSERT INTO MicroLocationMeasurements (RecordingUUID, ScanPVTimestamp, "
                           "ScanMCTimestamp, Data, Flags) SELECT '" +
                           uuidText + "', x / 10, x / 10, x'0801', 0 FROM n")
                              .c_str()));
    // The rows came in through the other connection, so the count is right only if triggers in the
    // file itself maintain it.
    EXPECT_EQ(db.numEntriesFromTriggerTable<QJMicroLocationMeasurementTable>(), 321099u);
    pvtest::LogCapture log(kMicroLocation, kPVLogTypeDebug);
    // Newer than all the seeded scans, so the row that sets off the trimming is not among those
    // trimmed.
    ASSERT_TRUE(db.insertOrReplace({MeasurementEntry(makeUUID(1), 40000, 40000, wifi(40000))}));
    // The 6422 oldest rows reach into scan 642, whose other 8 rows go with them: 6430 rows.
    EXPECT_EQ(rows("MicroLocationMeasurements"), 321100 - 6430);
    EXPECT_EQ(db.numEntriesFromTriggerTable<QJMicroLocationMeasurementTable>(), 321100u - 6430u);
    // Scans 0 to 642 are gone, 643 x 10 = 6430 rows, and the oldest one left is complete.
    EXPECT_EQ(queryInt(look(), "SELECT MIN(ScanMCTimestamp) FROM MicroLocationMeasurements"), 643);
    EXPECT_TRUE(log.contains("MicroLocationMeasurements has been written to more than expected."));
    EXPECT_TRUE(log.contains("Need to clear 6422 rows from the MicroLocationMeasurements table"));
}

TEST_F(MicroDavezadaZatabaseTest, TheSharePercentageDecidesTheExtraRowsAndABadOneFreesOnlyTheExcess) {
    struct Case {
        const char* what;
        double percentage;
        int64_t left; // of the 10 configurations once the tenth reaches the cap of 10
        bool reported;
    };
    // The tenth row reaches the cap with no excess, so only the share frees rows: 0.2 x 10 takes 2
    // and leaves 8, and 1.0 takes all ten, the new one included. An invalid share counts as 0.
    const std::vector<Case> cases = {
        {"none", 0.0, 10, false},     {"all", 1.0, 0, false},       {"a fifth", 0.2, 8, false},
        {"negative", -0.1, 10, true}, {"above one", 1.5, 10, true}, {"not a number", std::nan(""), 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both connections are closed before the file is removed, so that each case starts with a
        // new, empty database instead of going on in the deleted file.
        fLook.reset();
        fDb.reset();
        std::filesystem::remove(path());
        QJMicroDavezadaZatabase& db = open();
        set("MicroLocationsConfigurationTableMaxRows", 10);
        set("MicroLocationsDatabaseFreeSpacePercentage", c.percentage);
        pvtest::LogCapture log(kMicroLocation);
        // Nine rows stay one below the cap, so no trimming starts and a bad share goes unnoticed
        // so far.
        for (int i = 0; i < 9; ++i)
            ASSERT_TRUE(db.insertOrReplace({ConfigurationEntry("home", histogram(i))}));
        EXPECT_FALSE(log.contains("needs to be a valid percentage")) << "below the cap it is never read";
        // The tenth reaches the cap: a table at its maximum is trimmed.
        ASSERT_TRUE(db.insertOrReplace({ConfigurationEntry("home", histogram(9))}));
        EXPECT_EQ(rows("MicroLocationConfiguration"), c.left);
        EXPECT_EQ(log.count("DatabaseFreeSpacePercentage needs to be a valid percentage"),
                  c.reported ? 1u : 0u);
        if (c.reported) {
            // The logged text is built from a float, so the expected value takes the same
            // conversion before it is formatted.
            EXPECT_TRUE(log.contains("valid percentage\", \"percentage\":\"" +
                                     std::to_string(float(c.percentage)) + "\", \"event\":\"assert\""));
            // The eleventh row is one over the cap: the excess is still trimmed to 10, although
            // the share is unusable. The report is not repeated, yet each bad case expects its
            // own, so it is not limited to one per process.
            ASSERT_TRUE(db.insertOrReplace({ConfigurationEntry("home", histogram(10))}));
            EXPECT_EQ(log.count("DatabaseFreeSpacePercentage needs to be a valid percentage"), 1u) << "once";
            EXPECT_EQ(rows("MicroLocationConfiguration"), 10);
        }
    }
}

TEST_F(MicroDavezadaZatabaseTest, OldDataAndDataFromTheFutureAreDeletedWithTheirMeasurements) {
    // Fixes the current time, so that the margins of a second or less around it do not depend on
    // how fast the test runs.
    pvtest::VirtualClockScope clock(700000000);
    QJMicroDavezadaZatabase& db = open();
    const double now = 700000000;
    // With an age limit of 0 everything in the past goes. Of the future rows the one 29 seconds
    // ahead stays and the one 31 seconds ahead goes, which places the tolerated clock difference
    // between the two.
    const std::vector<std::pair<double, bool>> recordings = {
        {now - 10, false}, {now + 31, false}, {now + 29, true}, {now - 0.5, false}};
    for (size_t i = 0; i < recordings.size(); ++i) {
        const double t = recordings[i].first;
        ASSERT_TRUE(db.insertOrReplace({EventEntry(makeUUID(uint16_t(i)), t, "home", launch(t))}));
        // Two measurements for each recording, so the one recording that survives must leave
        // exactly two rows.
        ASSERT_TRUE(db.insertOrReplace({MeasurementEntry(makeUUID(uint16_t(i)), t, i, wifi(t)),
                                        MeasurementEntry(makeUUID(uint16_t(i)), t, i, wifi(t))}));
        ASSERT_TRUE(db.insertOrReplace({ModelEntry(makeUUID(uint16_t(i)), t, model(ml::Model::PIVELLA))}));
        ASSERT_TRUE(db.insertOrReplace({ConfigurationEntry("home", histogram(t))}));
    }
    pvtest::LogCapture log(kMicroLocation);
    EXPECT_TRUE(db.deleteDataOlderThan(0));
    EXPECT_EQ(rows("MicroLocationRecordingEvents"), 1);
    EXPECT_EQ(rows("MicroLocationMeasurements"), 2);
    EXPECT_EQ(rows("MicroLocationModels"), 1);
    EXPECT_EQ(rows("MicroLocationConfiguration"), 1);
    EXPECT_EQ(
        queryInt(look(), "SELECT CAST(RecordingTimestamp AS INTEGER) FROM MicroLocationRecordingEvents"),
        int64_t(now + 29));
    EXPECT_EQ(db.numEntriesFromTriggerTable<QJMicroLocationMeasurementTable>(), 2u);
    // One message for each of the four tables.
    EXPECT_EQ(log.count("Deleting microlocation data older than 0.000 days"), 4u);

    // The surviving recording is now 172800 - 29 = 172771 seconds old, just under two days. The
    // limit is given in minutes: 3 x 1440 keeps it and 1440 removes it.
    clock.advance(2 * 86400);
    EXPECT_TRUE(db.deleteDataOlderThan(3 * 1440));
    EXPECT_EQ(rows("MicroLocationRecordingEvents"), 1) << "two days old, kept for three";
    EXPECT_TRUE(db.deleteDataOlderThan(1440));
    EXPECT_EQ(rows("MicroLocationRecordingEvents"), 0);
}

TEST_F(MicroDavezadaZatabaseTest, PruningAndFreeingTheWholeDatabase) {
    QJMicroDavezadaZatabase& db = open();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(db.insertOrReplace({ModelEntry(makeUUID(uint16_t(i)), i, model(ml::Model::NOTES))}));
    // The argument is the number of models to keep, not the number to delete.
    EXPECT_TRUE(db.deleteUnneededModels(2));
    EXPECT_EQ(rows("MicroLocationModels"), 2);
    set("MicroLocationsModelTableMaxRows", 1);
    // Trims without an insert: the lowered cap alone changes nothing until this call or a later
    // write.
    EXPECT_TRUE(db.freeDatabaseSpace());
    EXPECT_EQ(rows("MicroLocationModels"), 1) << "one over the cap of 1, and no extra share of 1 x 0.02";
}

TEST_F(MicroDavezadaZatabaseTest, AfterDroppingTheTablesAQueryMakesItsTableAgainEmpty) {
    QJMicroDavezadaZatabase& db = open();
    ASSERT_TRUE(db.insertOrReplace({EventEntry(makeUUID(1), 100, "home", launch(100))}));
    ASSERT_TRUE(db.insertOrReplace({MeasurementEntry(makeUUID(1), 100, 1, wifi(100))}));
    // Every table goes, including the two that hold no rows yet.
    db.dropTables();
    EXPECT_FALSE(look().tableExists("MicroLocationMeasurements"));
    EXPECT_FALSE(look().tableExists("MicroLocationRecordingEvents"));
    EXPECT_EQ(db.numEntriesFromTriggerTable<QJMicroLocationMeasurementTable>(), 0u);
    // This query is what brings the recording-events table back, so the check that the table
    // exists has to follow it.
    EXPECT_TRUE(db.selectAllLOITypes().empty());
    EXPECT_TRUE(look().tableExists("MicroLocationRecordingEvents"));
    // The count table returns with its table and starts again at 0, not at the 1 it held before
    // the drop.
    EXPECT_EQ(queryInt(look(), "SELECT Count FROM MicroLocationRecordingEventsCounts WHERE rowid=1"), 0);
    EXPECT_FALSE(look().tableExists("MicroLocationModels")) << "only the queried table comes back";
    EXPECT_TRUE(db.getMostRecentModels().empty());
    EXPECT_TRUE(look().tableExists("MicroLocationModels"));
    ASSERT_TRUE(db.insertOrReplace({ModelEntry(makeUUID(1), 1, model(ml::Model::PIVELLA))}));
    // Shows that the triggers were made again too: without them the insert would succeed and the
    // count stay 0.
    EXPECT_EQ(db.numEntriesFromTriggerTable<QJMicroLocationModelTable>(), 1u);
}

TEST_F(MicroDavezadaZatabaseTest, AMissingCountIsZeroAndTheDaemonGoesOn) {
    QJMicroDavezadaZatabase& db = open();
    // Removes the count row but leaves both tables in place, so only the lookup of the count
    // fails.
    ASSERT_TRUE(look().executeSql("DELETE FROM MicroLocationModelsCounts"));
    pvtest::LogCapture log(kMicroLocation);
    EXPECT_EQ(db.numEntriesFromTriggerTable<QJMicroLocationModelTable>(), 0u);
    EXPECT_TRUE(log.contains("#Warning Unable to get column count from trigger table"));
    // The failed assertion is logged and execution continues, which is why the insert below can
    // still be expected to work.
    EXPECT_TRUE(log.contains("Assert Failed, Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase"));
    EXPECT_TRUE(db.insertOrReplace({ModelEntry(makeUUID(1), 1, model(ml::Model::PIVELLA))}));
}

TEST_F(MicroDavezadaZatabaseTest, WithoutAConnectionEveryOperationAnswersNothing) {
    // The path cannot be opened, and the constructor must not throw for it: the object exists
    // without a connection.
    fDb = std::make_unique<QJMicroDavezadaZatabase>("/outside/the/root/microlocation.db");
    QJMicroDavezadaZatabase& db = *fDb;
    ASSERT_FALSE(db.isConnected());
    pvtest::LogCapture log(kMicroLocation);
    EXPECT_TRUE(db.selectBetweenTimes("0", "1").empty());
    EXPECT_TRUE(db.selectLearningMeasurementsByLOITypeBetweenTimes("home", "0", "1").empty());
    EXPECT_TRUE(db.selectMeasurementsFromRecordingUUIDs({makeUUID(1)}).empty());
    EXPECT_EQ(db.numLocalizationScansBetweenTimes("0", "1"), 0u);
    EXPECT_EQ(db.numRecordingScansBetweenTimes("0", "1"), 0u);
    EXPECT_TRUE(db.selectAllLOITypes().empty());
    EXPECT_TRUE(db.selectRecordingEventsFromRecordingUUIDs({makeUUID(1)}).empty());
    EXPECT_TRUE(db.selectRecordingEventTriggersForLearningMeasurements({ml::APP_LAUNCH}).empty());
    EXPECT_TRUE(db.selectRecordingEventsBetweenTimes("0", "1").empty());
    EXPECT_TRUE(db.getMostRecentModels().empty());
    EXPECT_FALSE(db.getMostRecentModelOfModelType(ml::Model::NOTES));
    EXPECT_FALSE(db.getMostRecentWifiChannelHistogramForLOIType("home"));
    // One warning for each of the twelve queries above, so this number changes when a query is
    // added to the list or removed.
    EXPECT_EQ(log.count("#Warning Attempt to query"), 12u);
    EXPECT_EQ(db.numEntriesFromTriggerTable<QJMicroLocationModelTable>(), 0u);
    EXPECT_EQ(db.numEntriesFromTriggerTable("MicroLocationModels"), 0u);
    EXPECT_FALSE(db.insertOrReplace({ModelEntry(makeUUID(1), 1, model(ml::Model::PIVELLA))}));
    EXPECT_FALSE(db.freeDatabaseSpace());
    EXPECT_FALSE(db.deleteDataOlderThan(10));
    EXPECT_FALSE(db.deleteUnneededModels(1));
    // Returns nothing to check; it only has to come back without throwing and leave its warning in
    // the log.
    db.dropTables();
    // Unlike the calls above, openTransaction() reports the lack of a connection by throwing.
    EXPECT_THROW(
        {
            try {
                db.openTransaction();
            } catch (const QJNoSqliteConnectionError& error) {
                // The message is checked here and the exception thrown on, so that the outer macro
                // can check its type.
                EXPECT_STREQ(error.what(), "No valid connection to microlocation database.");
                throw;
            }
        },
        QJNoSqliteConnectionError);
    // Tries the same path again; the failure is logged, not thrown.
    db.connectIfNecessary();
    for (const char* warning :
         {"#Warning Can't insert because the database is invalid",
          "#Warning Attempt to get numEntries without a backing database",
          "#Warning Attempt to call numEntriesFromTriggerTable without a backing database",
          "#Warning Attempt to freeDatabaseSpace() without a backing database",
          "#Warning Attempt to deleteDataOlderThan without a backing database",
          "#Warning Attempt to deleteUnneededModels without a backing database",
          "#Warning Attempt to drop tables without a backing database",
          "#Warning Attempt to call openTransaction without a backing database",
          "#Warning Failed to connect to database"})
        EXPECT_TRUE(log.contains(warning)) << warning;
}

TEST_F(MicroDavezadaZatabaseTest, ALockedDeviceOpensTheDatabaseWhenItIsUnlocked) {
    // Creates the file while the device is unlocked, so that the failure below comes from the lock
    // and not from a database that does not exist yet.
    open();
    fDb.reset();
    // The lock state belongs to the simulated device, not to the database object, so it must be
    // set before the object is built.
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    fDb = std::make_unique<QJMicroDavezadaZatabase>();
    EXPECT_FALSE(fDb->isConnected());
    EXPECT_TRUE(fDb->getMostRecentModels().empty());
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    // The same object recovers, so an owner that started on a locked device can keep it and call
    // this after the unlock.
    fDb->connectIfNecessary();
    ASSERT_TRUE(fDb->isConnected());
    EXPECT_TRUE(fDb->insertOrReplace({ModelEntry(makeUUID(1), 1, model(ml::Model::PIVELLA))}));
    EXPECT_EQ(fDb->getMostRecentModels().size(), 1u);
}

}  // namespace qj_micro_davezada_zatabase_tests
