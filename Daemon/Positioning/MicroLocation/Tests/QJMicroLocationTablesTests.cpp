// The four micro-location tables over one SQLite file of their own, and the column conversions and day
// boundaries they share: what each selection returns and in which order, the bounds, the deletions of
// whole scans, the learning-recording pattern, and stored values that are damaged.
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabaseColumns.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationConfigurationTable.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationMeasurementTable.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModelTable.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationRecordingEventsTable.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTimeUtils.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_tables_tests {

namespace ml = QJMicroLocationProto;
using namespace qjsqlitetest;
using boost::uuids::uuid;
using EventEntry = QJMicroLocationRecordingEventsTable::Entry;
using MeasurementEntry = QJMicroLocationMeasurementTable::Entry;
using ModelEntry = QJMicroLocationModelTable::Entry;
using ConfigurationEntry = QJMicroLocationConfigurationTable::Entry;

namespace {

// Fills the 16 bytes with n, n + 1 and so on, so makeUUID(0xA0) runs from a0 to af. The first byte
// is n itself: tests use it to recognise a recording, and it decides the order of the texts.
uuid makeUUID(uint8_t n) {
    uuid u{};
    for (size_t i = 0; i < u.size(); ++i)
        u.data[i] = uint8_t(n + i);
    return u;
}

// The event the logic stores when it starts a learning recording.
ml::RecordingEvent learningEvent(double time) {
    // Only the request type is set. The selections tell a learning recording by exactly this
    // content, so one more field here, such as a client, would turn it into another kind of
    // request.
    ml::LocalizationRequest request;
    request.set_localizationrequesttype(ml::RECORDING_REQUEST);
    return QJMicroLocationProtobufHelper::createRecordingEvent(request, time);
}

// Without a client the field is left unset, which is not the same message as one with an empty
// client.
ml::RecordingEvent clientRequest(double time, const char* client = nullptr) {
    ml::LocalizationRequest request;
    request.set_localizationrequesttype(ml::CLIENT_REQUEST);
    if (client)
        request.set_client(client);
    return QJMicroLocationProtobufHelper::createRecordingEvent(request, time);
}

ml::RecordingEvent appLaunch(double time) {
    ml::AppLaunch launch;
    launch.set_bundleid("com.example.app");
    return QJMicroLocationProtobufHelper::createRecordingEvent(launch, time);
}

// An empty message is enough here, because the event type comes from the message's class and not
// from its fields.
ml::RecordingEvent backlight(double time) {
    return QJMicroLocationProtobufHelper::createRecordingEvent(ml::BacklightOn(), time);
}

ml::RecordingEvent stepCount(double time) {
    return QJMicroLocationProtobufHelper::createRecordingEvent(ml::StepCount(), time);
}

// The channel is always 6, so a test can check it on any row it reads back. The address defaults
// to 1 and matters only where several signals make up a scan.
ml::Measurement wifi(double time, float rssi, uint64_t mac = 1) {
    ml::WiFiRssi signal;
    signal.set_timestamp(time);
    signal.set_rssi(rssi);
    signal.set_macaddress(mac);
    signal.set_channel(6);
    return *QJMicroLocationProtobufHelper::createMeasurement(signal);
}

// A scan of n access points of recording `recording` at absolute time `time`, monotonic time `ticks`.
std::vector<MeasurementEntry> scan(const uuid& recording, double time, uint64_t ticks, int n) {
    // The rows share recording, time and ticks, which makes them a single scan for the counting
    // and for the deletion. They differ in address, from 1 to n, and in strength, from -40
    // downwards.
    std::vector<MeasurementEntry> entries;
    for (int i = 0; i < n; ++i)
        entries.emplace_back(recording, time, ticks, wifi(time, float(-40 - i), uint64_t(i + 1)));
    return entries;
}

// The number of clusters serves as a mark, by which a test tells two models of the same type
// apart.
ml::Model model(ml::Model_ModelType type, uint64_t clusters = 1) {
    ml::Model m;
    m.set_modeltype(type);
    m.set_numberofclusters(clusters);
    m.set_generationalgorithm(ml::Model::DENDROGRAM);
    return m;
}

// The time becomes the generation time of the entry built from this message, and the single
// channel shows which histogram a selection returned.
ml::Configuration histogram(double time, uint32_t channel) {
    ml::Configuration c;
    c.set_type(ml::WIFI_HISTOGRAM);
    c.set_timestamp(time);
    ml::ChannelAndCount* bar = c.mutable_wifihistogram()->add_channelandcounts();
    bar->set_channel(channel);
    bar->set_count(3);
    return c;
}

class MicroLocationTablesTest : public SqliteTest {
protected:
    // The order matters: the tables are built on a reference to the open database, so it has to
    // exist first, and the base class sets up its part before any file is asked for.
    void SetUp() override {
        SqliteTest::SetUp();
        fDb = std::make_unique<QJSqliteDatabase>(file("microlocation.db", true));
        ASSERT_TRUE(fDb->isOpen());
        fEvents = std::make_unique<QJMicroLocationRecordingEventsTable>(*fDb);
        fMeasurements = std::make_unique<QJMicroLocationMeasurementTable>(*fDb);
        fModels = std::make_unique<QJMicroLocationModelTable>(*fDb);
        fConfigurations = std::make_unique<QJMicroLocationConfigurationTable>(*fDb);
    }
    // Undoes SetUp in reverse. The tables go before the database they refer to, and the base class
    // comes last.
    void TearDown() override {
        fConfigurations.reset();
        fModels.reset();
        fMeasurements.reset();
        fEvents.reset();
        fDb.reset();
        SqliteTest::TearDown();
    }

    // Stores the events as one recording: the start time and the location type are repeated on
    // each row, and only the event differs. A failed assertion in this helper ends the helper, not
    // the test that called it.
    void record(const uuid& recording, double started, const std::string& loi,
                const std::vector<ml::RecordingEvent>& events) {
        std::vector<EventEntry> entries;
        for (const ml::RecordingEvent& event : events)
            entries.emplace_back(recording, started, loi, event);
        ASSERT_TRUE(fEvents->insertOrReplace(entries));
    }
    int64_t rows(const std::string& table) { return queryInt(*fDb, "SELECT COUNT(*) FROM " + table); }
    // Reads the number kept in the companion table, while rows counts the table itself. Tests that
    // check both show that the kept number follows inserts and deletions.
    int64_t counted(const std::string& table) {
        return queryInt(*fDb, "SELECT Count FROM " + table + "Counts");
    }
    // Runs a statement past the table classes, which is how tests bring in rows that those classes
    // would not write.
    void sql(const std::string& text) { ASSERT_TRUE(fDb->executeSql(text.c_str())) << text; }
    // SQLite's own rule for double-quoted strings in statements: off, a string in double quotes is an
    // identifier only.
    void refuseDoubleQuotedStrings() {
        ASSERT_EQ(sqlite3_db_config(fDb->getHandle(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_db_config(fDb->getHandle(), SQLITE_DBCONFIG_DQS_DDL, 0, nullptr), SQLITE_OK);
    }

    std::unique_ptr<QJSqliteDatabase> fDb;
    std::unique_ptr<QJMicroLocationRecordingEventsTable> fEvents;
    std::unique_ptr<QJMicroLocationMeasurementTable> fMeasurements;
    std::unique_ptr<QJMicroLocationModelTable> fModels;
    std::unique_ptr<QJMicroLocationConfigurationTable> fConfigurations;
};

// Keeps the order of the entries, so a comparison with a list of times checks the sorting along
// with the choice of rows.
std::vector<double> recordingTimes(const std::vector<EventEntry>& entries) {
    std::vector<double> out;
    for (const EventEntry& e : entries)
        out.push_back(e.recordingTimestamp);
    return out;
}

} // namespace

// ---- the shared conversions and day boundaries ----

TEST_F(MicroLocationTablesTest, TheTablesAreMadeWithTheirSchemasAndCounts) {
    // The stored statement is compared as text, so a renamed, moved or retyped column fails here
    // even if all queries still work.
    EXPECT_EQ(
        fDb->getCreateSql("table", "MicroLocationRecordingEvents"),
        "CREATE TABLE MicroLocationRecordingEvents (RecordingUUID TEXT, RecordingTimestamp FLOAT, YKLOIType "
        "TEXT, ReceivedTimestamp FLOAT, EventType INTEGER, Event BLOB, RowId INTEGER PRIMARY KEY)");
    EXPECT_EQ(
        fDb->getCreateSql("table", "MicroLocationMeasurements"),
        "CREATE TABLE MicroLocationMeasurements (RecordingUUID TEXT, ScanPVTimestamp FLOAT, ScanMCTimestamp "
        "INTEGER, Data BLOB, Flags INTEGER, RowId INTEGER PRIMARY KEY)");
    EXPECT_EQ(fDb->getCreateSql("index", "MicroLocationMeasurementsIndex"),
              "CREATE INDEX MicroLocationMeasurementsIndex ON MicroLocationMeasurements (RecordingUUID)");
    EXPECT_EQ(fDb->getCreateSql("table", "MicroLocationModels"),
              "CREATE TABLE MicroLocationModels (ModelUUID TEXT, GenerationTimestamp FLOAT, ModelType "
              "INTEGER, Model "
              "BLOB, RowId INTEGER PRIMARY KEY)");
    EXPECT_EQ(fDb->getCreateSql("table", "MicroLocationConfiguration"),
              "CREATE TABLE MicroLocationConfiguration (GenerationTimestamp FLOAT, YKLOIType TEXT, "
              "ConfigurationType "
              "INTEGER, Configuration BLOB, RowId INTEGER)");
    // The count must read 0 before anything is inserted, so its row is made together with the
    // table and not by the first insert.
    for (const char* table : {"MicroLocationRecordingEvents", "MicroLocationMeasurements",
                              "MicroLocationModels", "MicroLocationConfiguration"}) {
        EXPECT_EQ(counted(table), 0) << table;
        EXPECT_FALSE(
            fDb->getCreateSql("trigger", (std::string(table) + "IncrementRowCount").c_str()).empty());
    }
    EXPECT_TRUE(fEvents->isValid() && fMeasurements->isValid() && fModels->isValid() &&
                fConfigurations->isValid());
}

TEST_F(MicroLocationTablesTest, OnlyTheRecordingEventsTableHidesItsNameWhenMade) {
    pvtest::LogCapture log({.subsystem = "com.veltrix.vantaged.Position", .category = "Microlocation"},
                           kPVLogTypeDebug);
    // The fixture has already made these tables, but before the capture began. Building the
    // objects once more over the same database logs the lines again, since the message is written
    // whether or not a table had to be created.
    QJMicroLocationRecordingEventsTable events(*fDb);
    QJMicroLocationMeasurementTable measurements(*fDb);
    QJMicroLocationModelTable models(*fDb);
    QJMicroLocationConfigurationTable configurations(*fDb);
    EXPECT_EQ(log.count("Sucessfully created table if necessary: <private>"), 1u);
    for (const char* table : {"MicroLocationMeasurements", "MicroLocationModels", "MicroLocationConfiguration"})
        EXPECT_TRUE(log.contains(std::string("Sucessfully created table if necessary: ") + table)) << table;
    EXPECT_FALSE(log.contains("Sucessfully created table if necessary: MicroLocationRecordingEvents"));
}

TEST_F(MicroLocationTablesTest, UUIDsAndMessagesReadBackAsTheyWereWritten) {
    const uuid u = makeUUID(0xA0);
    const std::string text = QJMicroDavezadaZatabaseColumns::uuidText(u);
    // 32 hexadecimal digits and 4 hyphens make the 36 characters.
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
    // The recording starts at 10 and the event is received at 11, so a mix-up of the two time
    // columns would show in the checks below.
    record(u, 10, "home", {appLaunch(11)});
    const std::vector<EventEntry> read = fEvents->selectRecordingEventsFromRecordingUUIDs({u}, 10);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].recordingUUID, u);
    EXPECT_EQ(read[0].loiType, "home");
    EXPECT_EQ(read[0].receivedTimestamp, 11);
    EXPECT_EQ(read[0].eventType, ml::APP_LAUNCH);
    EXPECT_EQ(read[0].event->applaunch().bundleid(), "com.example.app");
    EXPECT_EQ(queryText(*fDb, "SELECT RecordingUUID FROM MicroLocationRecordingEvents"), text);

    // A message with no field set is zero bytes, a blob of no bytes: it reads back as that message.
    const uuid empty = makeUUID(1);
    // Zero bytes have to be told apart from NULL: an empty blob is a valid message without fields,
    // whereas a NULL blob is refused as damage.
    ASSERT_TRUE(fMeasurements->insertOrReplace({MeasurementEntry(empty, 1, 1, ml::Measurement())}));
    const auto measurements = fMeasurements->selectMeasurementsFromRecordingUUIDs({empty}, 10);
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_FALSE(measurements[0].measurement->has_datatype());
}

TEST_F(MicroLocationTablesTest, DamagedStoredValuesEmptyEverySelectionInsteadOfEndingTheProcess) {
    // Every one of these was either a broken invariant or an escaping parser error; now each selection
    // that meets one logs it and answers nothing.
    struct Damage {
        const char* what;
        const char* update;
        const char* logged;
    };
    const std::vector<Damage> damages = {
        {"a blob that is not a message", "UPDATE MicroLocationRecordingEvents SET Event=x'0a05ff'",
         "Error converting database values. Unable to parse protobuf"},
        {"a NULL event", "UPDATE MicroLocationRecordingEvents SET Event=NULL", "Unable to read blob"},
        {"a NULL location type", "UPDATE MicroLocationRecordingEvents SET YKLOIType=NULL",
         "Unable to read text"},
        {"a NULL recording", "UPDATE MicroLocationRecordingEvents SET RecordingUUID=NULL",
         "Unable to read text"},
        {"a recording that is not a UUID",
         "UPDATE MicroLocationRecordingEvents SET RecordingUUID='not-a-uuid'", "Unable to parse uuid"},
        {"a recording of 36 characters that is not a UUID",
         "UPDATE MicroLocationRecordingEvents SET RecordingUUID='zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz'",
         "Unable to parse uuid"},
    };
    // Both events lie at 150, within the window from 100 to 200, and they form a learning
    // recording with a launch. Undamaged, they would be found by all three selections below, so an
    // empty answer is the work of the damage.
    const uuid u = makeUUID(3);
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        // The updates have no WHERE clause and hit every row, so the table is emptied and filled
        // anew to leave one kind of damage at a time.
        sql("DELETE FROM MicroLocationRecordingEvents");
        record(u, 150, "home", {learningEvent(150), appLaunch(151)});
        sql(damage.update);
        pvtest::LogCapture log({.subsystem = "com.veltrix.vantaged.Position", .category = "Microlocation"});
        EXPECT_TRUE(fEvents->selectRecordingEventsFromRecordingUUIDs({u}, 10).empty());
        EXPECT_TRUE(
            fEvents->selectRecordingEventTriggersForLearningMeasurements({ml::APP_LAUNCH}, 10).empty());
        EXPECT_TRUE(fEvents->selectRecordingEventsBetweenTimes("100", "200", 10).empty());
        // At least one line, not three: once the recording's UUID is overwritten, the selection by
        // UUID no longer matches the row and returns nothing without ever reading the damaged
        // value.
        EXPECT_GE(log.count(damage.logged), 1u) << testing::PrintToString(log.lines());
    }

    // The other tables read their blobs and UUIDs the same way.
    ASSERT_TRUE(fMeasurements->insertOrReplace(scan(u, 150, 5, 2)));
    // Only one of the two rows is damaged, yet the answer is empty: the intact row is not returned
    // alone.
    sql("UPDATE MicroLocationMeasurements SET Data=NULL WHERE RowId=2");
    EXPECT_TRUE(fMeasurements->selectMeasurementsFromRecordingUUIDs({u}, 10).empty());
    // The empty blob mends the Data column, since it is a valid message. That leaves the negative
    // scan time as the only reason for an empty answer.
    sql("UPDATE MicroLocationMeasurements SET Data=x'', ScanMCTimestamp=-1");
    EXPECT_TRUE(fMeasurements->selectMeasurementsFromRecordingUUIDs({u}, 10).empty())
        << "a negative scan time";
    ASSERT_TRUE(fModels->insertOrReplace({ModelEntry(u, 1, model(ml::Model::PIVELLA))}));
    // This is the row's own UUID, merely wrapped in braces, which makes 38 characters. It is
    // refused all the same: the reader takes the 36-character form that uuidText writes.
    sql("UPDATE MicroLocationModels SET ModelUUID='{" + QJMicroDavezadaZatabaseColumns::uuidText(u) + "}'");
    EXPECT_TRUE(fModels->getMostRecentModels().empty());
    ASSERT_TRUE(fConfigurations->insertOrReplace({ConfigurationEntry("home", histogram(1, 36))}));
    sql("UPDATE MicroLocationConfiguration SET Configuration=x'08'");
    EXPECT_FALSE(fConfigurations->getMostRecentWifiChannelHistogramForLOIType("home"));
}

TEST(QJMicroLocationTimeUtils, DayBoundariesAreLocalMidnights) {
    // The process's time zone for this test only.
    const char* previous = getenv("TZ");
    // The text is copied because the pointer from getenv may no longer be valid after the setenv
    // calls below.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    // Turns a local date into absolute time using the zone in force at the call. struct tm counts
    // years from 1900 and months from 0, so June 2023 is 123 and 5; tm_isdst of -1 leaves the
    // question of summer time to mktime.
    auto at = [](int year, int month, int day, int hour, int minute) {
        struct tm t {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_isdst = -1;
        return double(mktime(&t)) - kPVAbsoluteTimeIntervalSince1970;
    };
    // The strings carry their own rules for changing the clocks, so the test does not depend on
    // the zone files of the machine.
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
        SCOPED_TRACE(zone);
        // The zone must be set and tzset called before any date is built, because the dates below
        // are converted with the zone of that moment.
        setenv("TZ", zone, 1);
        tzset();
        const PVDate afternoon(at(2023, 6, 14, 14, 30));
        EXPECT_EQ(getTimeDeltaDaysAgo(afternoon, -1), at(2023, 6, 13, 0, 0));
        EXPECT_EQ(getTimeDeltaDaysAgo(afternoon, -2), at(2023, 6, 12, 0, 0));
        // Over the spring change the day before is 23 hours long, yet it is one calendar day.
        const PVDate afterSpring(at(2023, 3, 28, 9, 0));
        // In the second zone the clocks change on 26 March 2023. Taking 48 hours from midnight of
        // the 28th would give 23:00 on the 25th there; counting calendar days gives midnight of
        // the 26th.
        EXPECT_EQ(getTimeDeltaDaysAgo(afterSpring, -2), at(2023, 3, 26, 0, 0));
        // A time of exactly midnight belongs to the day it begins, so one day back from 1 March is
        // 28 February, across the end of the month.
        EXPECT_EQ(getTimeDeltaDaysAgo(PVDate(at(2023, 3, 1, 0, 0)), -1), at(2023, 2, 28, 0, 0));
    }
    setenv("TZ", "UTC0", 1);
    tzset();
    // Plain numbers, as a check that does not lean on the helper above: 52200 seconds are 14.5
    // hours, so the input is 14:30 on a day starting at 708307200, and the result is 86400 seconds
    // before that midnight.
    EXPECT_EQ(getTimeDeltaDaysAgo(PVDate(708307200 + 52200), -1), 708307200 - 86400)
        << "2023-06-13 14:30 UTC";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const PVDate spring(at(2023, 3, 28, 9, 0));
    // The two results are the midnights of 27 and 26 March. The clocks skip an hour between them,
    // so they lie 82800 seconds apart and not 86400.
    EXPECT_EQ(getTimeDeltaDaysAgo(spring, -1) - getTimeDeltaDaysAgo(spring, -2), 23 * 3600.0);
    // The zone belongs to the whole process, so it is put back for later tests. A variable that
    // was not set before is removed, not set to an empty text, and the last tzset makes the change
    // take effect.
    if (saved)
        setenv("TZ", saved->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(QJMicroLocationTimeUtilsDeathTest, ADeltaThatIsNotNegativeIsOurOwnBrokenInvariant) {
    // Zero is the value nearest to the allowed ones that is refused; -1 is the smallest step back.
    EXPECT_DEATH(getTimeDeltaDaysAgo(PVDate(700000000), 0), "deltaDays must be negative");
}

// ---- recording events ----

TEST_F(MicroLocationTablesTest, RecordingEventsAreAddedNeverReplaced) {
    // An empty list counts as success and writes nothing.
    EXPECT_TRUE(fEvents->insertOrReplace({}));
    EXPECT_EQ(rows("MicroLocationRecordingEvents"), 0);
    const uuid u = makeUUID(5);
    record(u, 100, "home", {learningEvent(100), appLaunch(101)});
    // The same launch is stored a second time with equal UUID, times and content. It becomes row
    // 3, since nothing in the table makes such a row unique.
    record(u, 100, "home", {appLaunch(101)});
    EXPECT_EQ(rows("MicroLocationRecordingEvents"), 3);
    EXPECT_EQ(counted("MicroLocationRecordingEvents"), 3);
    EXPECT_EQ(queryText(*fDb, "SELECT group_concat(RowId) FROM MicroLocationRecordingEvents"), "1,2,3");
    // Row 2 is the first launch: the type is stored as its number, in a column of its own, where a
    // query can use it without parsing the blob.
    EXPECT_EQ(queryInt(*fDb, "SELECT EventType FROM MicroLocationRecordingEvents WHERE RowId=2"), 2);
    EXPECT_EQ(fEvents->selectAllLOITypes(10), (std::vector<std::string>{"home"}));
    record(makeUUID(6), 300, "work", {backlight(300)});
    // Each type is listed once, although home has three rows. The type recorded at 300 precedes
    // the one recorded at 100, and a limit of 1 keeps that first one.
    EXPECT_EQ(fEvents->selectAllLOITypes(10), (std::vector<std::string>{"work", "home"}));
    EXPECT_EQ(fEvents->selectAllLOITypes(1), (std::vector<std::string>{"work"}));
}

TEST_F(MicroLocationTablesTest, EventsOfRecordingsAreTheNewestWithinTheLimitOldestFirst) {
    record(makeUUID(1), 100, "home", {appLaunch(100)});
    record(makeUUID(2), 300, "home", {appLaunch(300)});
    record(makeUUID(3), 200, "home", {appLaunch(200)});
    // UUIDs are bound: this holds also where SQLite takes a double-quoted text for an identifier only.
    refuseDoubleQuotedStrings();
    const auto entries =
        fEvents->selectRecordingEventsFromRecordingUUIDs({makeUUID(1), makeUUID(2), makeUUID(3)}, 2);
    // The recordings were stored in the order 100, 300, 200. The limit of 2 drops the oldest, and
    // the rest is then sorted upwards; sorting upwards before the limit would have given 100 and
    // 200.
    EXPECT_EQ(recordingTimes(entries), (std::vector<double>{200, 300}));
    EXPECT_EQ(fEvents->selectRecordingEventsFromRecordingUUIDs({makeUUID(9)}, 2).size(), 0u);
}

TEST_F(MicroLocationTablesTest, OnlyLearningRecordingsWithATriggerOfTheTypesAreLearningTriggers) {
    // A: a learning recording with two launches: one row, its first stored event.
    record(makeUUID(0x10), 100, "home", {learningEvent(100), appLaunch(101), appLaunch(102)});
    // B: the learning event carries a client too; C: a client's request; D: the wrong trigger.
    record(makeUUID(0x20), 110, "home", {clientRequest(110, "com.example"), appLaunch(111)});
    // Differs from the plain learning event by the client alone, which is enough to shut recording
    // C out even though it has a launch too.
    ml::RecordingEvent withClient = learningEvent(120);
    withClient.mutable_localizationrequest()->set_client("com.example");
    record(makeUUID(0x30), 120, "home", {withClient, appLaunch(121)});
    record(makeUUID(0x40), 130, "home", {learningEvent(130), backlight(131)});
    // E: a second learning recording, older.
    record(makeUUID(0x05), 90, "work", {learningEvent(90), appLaunch(91)});

    refuseDoubleQuotedStrings();
    const auto triggers = fEvents->selectRecordingEventTriggersForLearningMeasurements({ml::APP_LAUNCH}, 10);
    // Only A and E are left: B and C carry a client in their request, and D has no launch.
    ASSERT_EQ(triggers.size(), 2u);
    EXPECT_EQ(triggers[0].recordingUUID, makeUUID(0x05)) << "ordered by the UUID text";
    EXPECT_EQ(triggers[1].recordingUUID, makeUUID(0x10));
    EXPECT_EQ(triggers[1].eventType, ml::LOCALIZATION_REQUEST) << "the recording's first stored event";
    EXPECT_EQ(triggers[1].receivedTimestamp, 100);

    const auto both =
        fEvents->selectRecordingEventTriggersForLearningMeasurements({ml::APP_LAUNCH, ml::BACKLIGHT_ON}, 10);
    // The second type lets in D, the learning recording with a backlight event, so the result is
    // A, D and E.
    EXPECT_EQ(both.size(), 3u);
    const auto newest = fEvents->selectRecordingEventTriggersForLearningMeasurements({ml::APP_LAUNCH}, 1);
    ASSERT_EQ(newest.size(), 1u);
    // The limit keeps the newest recording and the order by text comes after it. A, started at
    // 100, therefore stays and E, started at 90, goes, although E is listed first when both fit.
    EXPECT_EQ(newest[0].recordingUUID, makeUUID(0x10));
}

TEST_F(MicroLocationTablesTest, TheTimeWindowIsOpenAtItsStartAndClosedAtItsEnd) {
    record(makeUUID(1), 100, "home", {appLaunch(100)});
    record(makeUUID(2), 150, "home", {appLaunch(150)});
    record(makeUUID(3), 200, "home", {appLaunch(200)});
    EXPECT_EQ(recordingTimes(fEvents->selectRecordingEventsBetweenTimes("100.000000", "200.000000", 10)),
              (std::vector<double>{150, 200}));
    // The bounds are numbers, bound as such: any other text selects nothing.
    pvtest::LogCapture log;
    for (const char* bad : {"", "100 OR 1=1", "1e999", "nan", "200)"})
        EXPECT_TRUE(fEvents->selectRecordingEventsBetweenTimes("0", bad, 10).empty()) << bad;
    // One line for each of the five texts, even though the start bound "0" is valid. 1e999 is
    // beyond the range of a double and nan cannot be ordered, so both are refused along with the
    // texts that are not numbers at all.
    EXPECT_EQ(log.count("Time bound is not a number"), 5u);
}

TEST_F(MicroLocationTablesTest, TheOldestEventsGoWithEveryEventOfTheSameTime) {
    // All three events share the recording start 1, so their received times 5, 5 and 7 decide
    // which are oldest. Asking for one row removes both events at 5.
    record(makeUUID(1), 1, "home", {appLaunch(5), backlight(5), appLaunch(7)});
    EXPECT_TRUE(fEvents->deleteOldestRows(1));
    EXPECT_EQ(rows("MicroLocationRecordingEvents"), 1);
    EXPECT_EQ(counted("MicroLocationRecordingEvents"), 1);
    // Deleting zero rows succeeds and must not touch the events of the oldest time.
    EXPECT_TRUE(fEvents->deleteOldestRows(0));
    EXPECT_EQ(rows("MicroLocationRecordingEvents"), 1);
}

// ---- measurements ----

TEST_F(MicroLocationTablesTest, MeasurementsAreAddedNeverReplaced) {
    EXPECT_TRUE(fMeasurements->insertOrReplace({}));
    const uuid u = makeUUID(7);
    ASSERT_TRUE(fMeasurements->insertOrReplace(scan(u, 100, 1000, 3)));
    ASSERT_TRUE(fMeasurements->insertOrReplace(scan(u, 100, 1000, 3)));
    EXPECT_EQ(rows("MicroLocationMeasurements"), 6);
    EXPECT_EQ(counted("MicroLocationMeasurements"), 6);
    // The flag word keeps its low 16 bits, read as a signed number.
    ASSERT_TRUE(fMeasurements->insertOrReplace({MeasurementEntry(u, 100, 1000, wifi(100, -50), 0x18000),
                                                MeasurementEntry(u, 100, 1000, wifi(100, -50), 7),
                                                MeasurementEntry(u, 100, 1000, wifi(100, -50))}));
    const auto read = fMeasurements->selectMeasurementsFromRecordingUUIDs({u}, 100);
    // Three rows from each of the three inserts. They all have the same scan time, so their order
    // says nothing, and the flags are counted instead of being looked up by position.
    ASSERT_EQ(read.size(), 9u);
    std::vector<int32_t> flags;
    for (const auto& e : read)
        flags.push_back(e.flags);
    // 0x18000 loses its upper bit and becomes 0x8000, which as a signed 16-bit number is -32768.
    EXPECT_EQ(std::count(flags.begin(), flags.end(), -32768), 1);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 7), 1);
    EXPECT_EQ(read[0].scanMCTimestamp, 1000u);
    EXPECT_EQ(read[0].measurement->wifirssi().channel(), 6);
}

TEST_F(MicroLocationTablesTest, ASelectionKeepsTheNewestRowsWithinTheLimitOldestFirst) {
    const uuid u = makeUUID(8);
    // The time window of the selections looks at when the recording started, here 1000, and not at
    // the scan times: scans as late as 1069 are found with a window that ends at 1000.
    record(u, 1000, "home", {learningEvent(1000), appLaunch(1000)});
    {
        // One transaction around the 70 inserts spares a commit for each of them. It ends with the
        // block, before the selections run.
        QJSqliteTransaction transaction = fDb->openTransaction();
        for (int i = 0; i < 70; ++i)
            ASSERT_TRUE(fMeasurements->insertOrReplace(scan(u, 1000 + i, uint64_t(i), 100)));
    }
    const auto read = fMeasurements->selectBetweenTimes("999", "1000", 5000);
    ASSERT_EQ(read.size(), 5000u);
    // 70 scans of 100 rows make 7000, and the limit of 5000 keeps the newest 50 scans, those from
    // 1020 to 1069. The oldest 20 fall away as a whole.
    EXPECT_EQ(read.front().scanPVTimestamp, 1020);
    EXPECT_EQ(read.back().scanPVTimestamp, 1069);
    EXPECT_TRUE(std::is_sorted(read.begin(), read.end(), [](const auto& a, const auto& b) {
        return a.scanPVTimestamp < b.scanPVTimestamp;
    }));
    EXPECT_EQ(fMeasurements->selectMeasurementsFromRecordingUUIDs({u}, 5000).size(), 5000u);
    EXPECT_EQ(
        fMeasurements->selectLearningMeasurementsByLOITypeBetweenTimes("home", "999", "1000", 5000).size(),
        5000u);
}

TEST_F(MicroLocationTablesTest, MeasurementsFollowTheWindowAndTheTriggersOfTheirRecordings) {
    struct Recording {
        uint8_t id;
        double started;
        const char* loi;
        std::vector<ml::RecordingEvent> events;
    };
    const std::vector<Recording> recordings = {
        {1, 100, "home", {learningEvent(100), appLaunch(100)}}, // at the start: outside
        {2, 150, "home", {learningEvent(150), appLaunch(150)}},
        {3, 200, "home", {learningEvent(200), backlight(200)}}, // at the end: inside
        {4, 160, "home", {clientRequest(160), stepCount(160)}}, // only a request and steps: not for learning
        {5, 170, "it's \"home\"", {learningEvent(170), appLaunch(170)}},
        {6, 180, "Home", {learningEvent(180), appLaunch(180)}},
    };
    for (const Recording& r : recordings) {
        record(makeUUID(r.id), r.started, r.loi, r.events);
        ASSERT_TRUE(fMeasurements->insertOrReplace(scan(makeUUID(r.id), r.started, uint64_t(r.started), 2)));
    }
    refuseDoubleQuotedStrings();
    // Reduces the rows to the ids of their recordings, taking the first byte of each UUID. Only
    // neighbouring repeats are merged, so an id would appear twice if rows of another recording
    // stood between its own.
    auto ids = [](const std::vector<MeasurementEntry>& entries) {
        std::vector<uint8_t> out;
        for (const auto& e : entries)
            if (out.empty() || out.back() != e.recordingUUID.data[0])
                out.push_back(e.recordingUUID.data[0]);
        return out;
    };
    // Ordered by scan time: 150, 160, 170, 180 and 200. Recording 1 began at 100, on the open side
    // of the window. Without a filter for learning, recording 4 is included.
    EXPECT_EQ(ids(fMeasurements->selectBetweenTimes("100", "200", 100)),
              (std::vector<uint8_t>{2, 4, 5, 6, 3}));
    // The type has to match exactly, so "Home" is not "home", and recording 4 is left out because
    // it is not a learning one.
    EXPECT_EQ(ids(fMeasurements->selectLearningMeasurementsByLOITypeBetweenTimes("home", "100", "200", 100)),
              (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(ids(fMeasurements->selectLearningMeasurementsByLOITypeBetweenTimes("it's \"home\"", "0", "1000",
                                                                                 100)),
              (std::vector<uint8_t>{5}));
    // The quotes and the OR remain part of the text being compared. No recording has a type of
    // that name, so nothing is selected.
    EXPECT_EQ(ids(fMeasurements->selectLearningMeasurementsByLOITypeBetweenTimes("home' OR '1'='1", "0",
                                                                                 "1000", 100)),
              (std::vector<uint8_t>{}));
    // By recordings: every row of each listed recording, whatever its window or trigger, and with a
    // limit the newest rows by scan time, oldest first.
    EXPECT_EQ(ids(fMeasurements->selectMeasurementsFromRecordingUUIDs({makeUUID(1)}, 100)),
              (std::vector<uint8_t>{1}));
    // The order of the UUIDs in the list has no influence: the rows come by scan time, at 100, 160
    // and 200.
    EXPECT_EQ(ids(fMeasurements->selectMeasurementsFromRecordingUUIDs({makeUUID(3), makeUUID(1), makeUUID(4)},
                                                                      100)),
              (std::vector<uint8_t>{1, 4, 3}));
    const auto newest =
        fMeasurements->selectMeasurementsFromRecordingUUIDs({makeUUID(3), makeUUID(1), makeUUID(4)}, 3);
    // The limit counts rows, not scans. Of the six rows, the two at 200 and one of the two at 160
    // remain, so recording 4 is returned in part.
    EXPECT_EQ(ids(newest), (std::vector<uint8_t>{4, 3}));
    EXPECT_EQ(newest.size(), 3u);
    EXPECT_EQ(newest.front().scanPVTimestamp, 160);
}

TEST_F(MicroLocationTablesTest, ScansAreCountedOnceAndByTheirRequest) {
    record(makeUUID(1), 150, "home", {learningEvent(150)});
    // 12 rows with ticks 10 and 3 rows with ticks 11 are two scans. A count of rows would give 15.
    ASSERT_TRUE(fMeasurements->insertOrReplace(scan(makeUUID(1), 150, 10, 12)));
    ASSERT_TRUE(fMeasurements->insertOrReplace(scan(makeUUID(1), 151, 11, 3)));
    // A recording request that carries anything more is not the learning recording's event.
    ml::RecordingEvent withClient = learningEvent(160);
    // The added client moves this recording to the other side: its scan is counted as a
    // localization scan, together with that of recording 3.
    withClient.mutable_localizationrequest()->set_client("com.example");
    record(makeUUID(2), 160, "home", {withClient});
    ASSERT_TRUE(fMeasurements->insertOrReplace(scan(makeUUID(2), 160, 20, 4)));
    record(makeUUID(3), 170, "home", {clientRequest(170)});
    ASSERT_TRUE(fMeasurements->insertOrReplace(scan(makeUUID(3), 170, 30, 4)));
    record(makeUUID(4), 250, "home", {learningEvent(250)});
    ASSERT_TRUE(fMeasurements->insertOrReplace(scan(makeUUID(4), 250, 40, 4)));

    // Recording 4 starts at 250 and is outside this window. Its one scan makes the difference
    // between 2 here and 3 with the end at 300.
    EXPECT_EQ(fMeasurements->numRecordingScansBetweenTimes("100", "200"), 2u);
    EXPECT_EQ(fMeasurements->numLocalizationScansBetweenTimes("100", "200"), 2u);
    EXPECT_EQ(fMeasurements->numRecordingScansBetweenTimes("100", "300"), 3u);
    // A bound that is not a number gives a count of zero, just as it gives an empty selection.
    EXPECT_EQ(fMeasurements->numLocalizationScansBetweenTimes("x", "300"), 0u);
}

TEST_F(MicroLocationTablesTest, TheOldestScanGoesWhole) {
    ASSERT_TRUE(fMeasurements->insertOrReplace(scan(makeUUID(1), 100, 5, 12)));
    ASSERT_TRUE(fMeasurements->insertOrReplace(scan(makeUUID(1), 101, 6, 3)));
    EXPECT_TRUE(fMeasurements->deleteOldestRows(0));
    EXPECT_EQ(rows("MicroLocationMeasurements"), 15);
    // Asking for one row takes all 12 of the oldest scan, so no scan is left with part of its
    // signals.
    EXPECT_TRUE(fMeasurements->deleteOldestRows(1));
    EXPECT_EQ(rows("MicroLocationMeasurements"), 3);
    EXPECT_EQ(counted("MicroLocationMeasurements"), 3);
    // The largest possible count is more than the table holds and more than a signed 64-bit
    // integer can express. The call still succeeds and empties the table.
    EXPECT_TRUE(fMeasurements->deleteOldestRows(UINT64_MAX));
    EXPECT_EQ(rows("MicroLocationMeasurements"), 0);
}

// ---- configurations ----

TEST_F(MicroLocationTablesTest, TheNewestHistogramOfExactlyTheType) {
    EXPECT_FALSE(fConfigurations->getMostRecentWifiChannelHistogramForLOIType("home"));
    // The entry takes its generation time and its type from the message itself; only the location
    // type is passed separately.
    const ConfigurationEntry entry("home", histogram(100, 1));
    EXPECT_EQ(entry.generationTime, 100);
    EXPECT_EQ(entry.configurationType, 0);
    ASSERT_TRUE(fConfigurations->insertOrReplace({entry, entry}));
    EXPECT_EQ(rows("MicroLocationConfiguration"), 2) << "nothing is replaced";
    EXPECT_TRUE(fConfigurations->getMostRecentWifiChannelHistogramForLOIType("home"));
    ASSERT_TRUE(fConfigurations->insertOrReplace({ConfigurationEntry("home", histogram(300, 36)),
                                                  ConfigurationEntry("home", histogram(200, 11)),
                                                  ConfigurationEntry("it's \"work\"", histogram(50, 149))}));
    // The histogram of time 300 was inserted before the one of time 200, so the choice goes by
    // generation time and not by the order of insertion.
    const auto newest = fConfigurations->getMostRecentWifiChannelHistogramForLOIType("home");
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->generationTime, 300);
    EXPECT_EQ(newest->configuration->wifihistogram().channelandcounts(0).channel(), 36u);
    const auto quoted = fConfigurations->getMostRecentWifiChannelHistogramForLOIType("it's \"work\"");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->loiType, "it's \"work\"");
    // The location type is compared with its case.
    EXPECT_FALSE(fConfigurations->getMostRecentWifiChannelHistogramForLOIType("HOME"));
    // Five rows are stored by now, and the oldest is the one at 50, of the other location type.
    // Deletion goes by time across all types, so the four rows of home remain.
    EXPECT_TRUE(fConfigurations->deleteOldestRows(1));
    EXPECT_EQ(rows("MicroLocationConfiguration"), 4);
}

// ---- models ----

TEST_F(MicroLocationTablesTest, TheNewestModelOfEachType) {
    EXPECT_TRUE(fModels->getMostRecentModels().empty());
    EXPECT_FALSE(fModels->getMostRecentModelOfModelType(ml::Model::PIVELLA));
    ASSERT_TRUE(fModels->insertOrReplace({ModelEntry(makeUUID(1), 100, model(ml::Model::NOTES, 3)),
                                          ModelEntry(makeUUID(2), 200, model(ml::Model::PIVELLA, 2)),
                                          ModelEntry(makeUUID(3), 300, model(ml::Model::NOTES, 4))}));
    // PIVELLA comes first although a NOTES model was inserted before it, so the order follows the
    // model type. DOMIRA has no model and simply does not appear.
    const auto newest = fModels->getMostRecentModels();
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].modelType, ml::Model::PIVELLA);
    EXPECT_EQ(newest[1].modelType, ml::Model::NOTES);
    EXPECT_EQ(newest[1].modelUUID, makeUUID(3));
    // Of the two NOTES models, the one generated at 300 has 4 clusters and the one at 100 has 3.
    EXPECT_EQ(newest[1].model->numberofclusters(), 4u);
    EXPECT_EQ(newest[1].generationTimestamp, 300);
}

TEST_F(MicroLocationTablesTest, PruningKeepsTheNewestModelsOfEachType) {
    struct Case {
        const char* what;
        std::vector<std::pair<ml::Model_ModelType, double>> models;
        uint32_t keep;
        int64_t left;
    };
    // The number to keep applies to each type separately. With 1, the three DOMIRA models shrink
    // to one and the single PIVELLA model stays, which leaves 2. Models of equal time are counted
    // one by one, so a limit of 2 keeps both.
    const std::vector<Case> cases = {
        {"one of each",
         {{ml::Model::DOMIRA, 1}, {ml::Model::DOMIRA, 2}, {ml::Model::DOMIRA, 3}, {ml::Model::PIVELLA, 1}},
         1,
         2},
        {"none", {{ml::Model::DOMIRA, 1}, {ml::Model::NOTES, 2}, {ml::Model::PIVELLA, 3}}, 0, 0},
        {"equal times", {{ml::Model::NOTES, 5}, {ml::Model::NOTES, 5}}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty table, because the number of rows left is compared as a
        // total.
        sql("DELETE FROM MicroLocationModels");
        std::vector<ModelEntry> entries;
        uint8_t id = 1;
        for (const auto& [type, time] : c.models)
            entries.emplace_back(makeUUID(id++), time, model(type));
        ASSERT_TRUE(fModels->insertOrReplace(entries));
        EXPECT_TRUE(fModels->deleteUnneededModels(c.keep));
        EXPECT_EQ(rows("MicroLocationModels"), c.left);
    }
    // A model type the schema does not know (a damaged row) is never pruned here.
    sql("INSERT INTO MicroLocationModels (ModelUUID, GenerationTimestamp, ModelType, Model) VALUES "
        "('" +
        QJMicroDavezadaZatabaseColumns::uuidText(makeUUID(9)) + "', 1, 5, x'')");
    // Keeping 0 also removes the two NOTES models that the last case left behind, so the one
    // remaining row is the one of type 5.
    EXPECT_TRUE(fModels->deleteUnneededModels(0));
    EXPECT_EQ(rows("MicroLocationModels"), 1);
    EXPECT_EQ(queryInt(*fDb, "SELECT ModelType FROM MicroLocationModels"), 5);
}

TEST_F(MicroLocationTablesTest, TheOldestModelsGoWhateverTheirType) {
    ASSERT_TRUE(fModels->insertOrReplace({ModelEntry(makeUUID(1), 30, model(ml::Model::NOTES)),
                                          ModelEntry(makeUUID(2), 10, model(ml::Model::PIVELLA)),
                                          ModelEntry(makeUUID(3), 20, model(ml::Model::DOMIRA))}));
    // The generation times are 30, 10 and 20. The two oldest go, which are of different types, and
    // the NOTES model of time 30 is left, stored as type 2.
    EXPECT_TRUE(fModels->deleteOldestRows(2));
    EXPECT_EQ(rows("MicroLocationModels"), 1);
    EXPECT_EQ(queryInt(*fDb, "SELECT ModelType FROM MicroLocationModels"), 2);
    EXPECT_EQ(counted("MicroLocationModels"), 1);
}

// ---- a table without its database ----

TEST_F(MicroLocationTablesTest, ATableOfAClosedDatabaseSaysSoAndAnswersNothing) {
    QJSqliteDatabase closed(properties(QJSqliteDatabase::kSqlitePropertyProtectionNone,
                                       QJSqliteDatabase::kSqlitePropertyPersistenceCache, false, true,
                                       "/nonexistent-outside-the-root/ml.db"));
    // The rest of the test relies on a database that failed to open; an open one would make the
    // tables valid.
    ASSERT_FALSE(closed.isOpen());
    pvtest::LogCapture log({.subsystem = "com.veltrix.vantaged.Position"}, kPVLogTypeDebug);
    QJMicroLocationRecordingEventsTable events(closed);
    QJMicroLocationMeasurementTable measurements(closed);
    QJMicroLocationModelTable models(closed);
    QJMicroLocationConfigurationTable configurations(closed);
    EXPECT_FALSE(events.isValid() || measurements.isValid() || models.isValid() || configurations.isValid());
    // The shorter text of the next check is contained in this one, so the four lines counted there
    // include these two: each table logs one line, and two of them mark it as a warning.
    EXPECT_EQ(log.count("#Warning Database is not connected so we can't intialize our table"), 2u);
    EXPECT_EQ(log.count("Database is not connected so we can't intialize our table"), 4u);

    // On a valid table an empty list succeeds. Here it fails, because the validity of the table is
    // checked before the list is looked at.
    EXPECT_FALSE(events.insertOrReplace({}));
    EXPECT_TRUE(events.selectAllLOITypes(5).empty());
    EXPECT_TRUE(events.selectRecordingEventsBetweenTimes("0", "1", 5).empty());
    EXPECT_FALSE(events.deleteOldestRows(1));
    EXPECT_FALSE(measurements.insertOrReplace({}));
    EXPECT_EQ(measurements.numRecordingScansBetweenTimes("0", "1"), 0u);
    EXPECT_TRUE(measurements.selectBetweenTimes("0", "1", 5).empty());
    EXPECT_FALSE(models.getMostRecentModelOfModelType(ml::Model::PIVELLA));
    EXPECT_FALSE(models.deleteUnneededModels(1));
    EXPECT_FALSE(configurations.getMostRecentWifiChannelHistogramForLOIType("home"));
    // Each refused call names its own operation, so the log tells which request met the invalid
    // table.
    for (const char* warning :
         {"#Warning Table is not valid so we can't insert or replace",
          "#Warning Table is not valid so we can't select all LOIs",
          "#Warning Table is not valid so we can't select all",
          "#Warning Table is not valid so we can't deleteOldestRows",
          "#Warning Table is not valid so we can't numRecordingScansBetweenTimes",
          "#Warning Table is not valid so we can't get the most recent model",
          "#Warning Table is not valid so we can't deleteUnneededModels()",
          "#Warning Table is not valid so we can't get the most recent wifi channel histogram"})
        EXPECT_TRUE(log.contains(warning)) << warning;
}

TEST_F(MicroLocationTablesTest, RandomBlobsNeverHurtTheSelections) {
    // Stored bytes are outside input: whatever a row holds, a selection answers its rows or nothing.
    std::mt19937 random(7);
    // The generator above has a fixed seed, so each run goes through the same 200 rounds and a
    // failure can be repeated.
    const uuid u = makeUUID(4);
    record(u, 150, "home", {learningEvent(150), appLaunch(151)});
    ASSERT_TRUE(fMeasurements->insertOrReplace(scan(u, 150, 1, 3)));
    ASSERT_TRUE(fModels->insertOrReplace({ModelEntry(u, 1, model(ml::Model::PIVELLA))}));
    ASSERT_TRUE(fConfigurations->insertOrReplace({ConfigurationEntry("home", histogram(1, 1))}));
    auto statement = [&](const char* sqlText) { return fDb->createStatement(sqlText); };
    for (int i = 0; i < 200; ++i) {
        // The length runs from 0 to 39. Zero is worth having, as an empty blob is a valid message.
        std::string bytes(random() % 40, '\0');
        for (char& c : bytes)
            c = char(random());
        {
            // The four updates of a round share one transaction, which ends with the block, before
            // the selections read the tables.
            QJSqliteTransaction transaction = fDb->openTransaction();
            for (const char* update :
                 {"UPDATE MicroLocationRecordingEvents SET Event=?",
                  "UPDATE MicroLocationMeasurements SET Data=?", "UPDATE MicroLocationModels SET Model=?",
                  "UPDATE MicroLocationConfiguration SET Configuration=?"}) {
                auto s = statement(update);
                // SQLite numbers its parameters from 1. The bytes stay alive and unchanged until
                // the statement has run, whether or not the binding copies them.
                ASSERT_TRUE(QJSqliteDatabase::bindBlob(s->getStatement(), 1, bytes.data(), bytes.size()));
                ASSERT_TRUE(fDb->executeStatement(s->getStatement()));
            }
        }
        const size_t events = fEvents->selectRecordingEventsFromRecordingUUIDs({u}, 10).size();
        // The update gives both events the same bytes, so either both can be parsed or neither
        // can, and one bad row empties the answer. A result of 1 would mean that a selection had
        // been cut short; the three measurements follow the same rule.
        EXPECT_TRUE(events == 0 || events == 2);
        const size_t measurements = fMeasurements->selectMeasurementsFromRecordingUUIDs({u}, 10).size();
        EXPECT_TRUE(measurements == 0 || measurements == 3);
        // One model is stored, so the answer is that model or nothing.
        EXPECT_LE(fModels->getMostRecentModels().size(), 1u);
        (void)fConfigurations->getMostRecentWifiChannelHistogramForLOIType("home");
    }
}

TEST_F(MicroLocationTablesTest, AnEmptyListOfRecordingsOrTypesIsOurOwnBrokenInvariant) {
    // A selection without any UUID is treated as a mistake of the caller and ends the process,
    // unlike an insert of an empty list, which succeeds. Callers therefore have to check for an
    // empty list themselves.
    EXPECT_DEATH(fEvents->selectRecordingEventsFromRecordingUUIDs({}, 10),
                 "Expecting some UUIDs to be passed in");
    EXPECT_DEATH(fEvents->selectRecordingEventTriggersForLearningMeasurements({}, 10),
                 "No event types passed in");
    EXPECT_DEATH(fMeasurements->selectMeasurementsFromRecordingUUIDs({}, 10),
                 "Expecting some UUIDs to be passed in");
}

}  // namespace qj_micro_location_tables_tests
