// The step-count history: raw coprocessor counters into cumulative totals (restarts, implausible jumps,
// push mode and changes of mode, held repeats, entries from the past), interpolated range queries, the
// query for records since a client's last one, thinning and expiry, the finished-insert handler and the
// locked buffer.
#include "Daemon/Shared/StepCount/QJStepCountRecorderDb.h"

#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/MotionFramework/JXPedometerData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJSilo.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cfloat>
#include <cmath>
#include <ostream>

namespace {

// One raw sample; restart: the daemon starts again (a new recorder object) before it.
struct In {
    double t;
    uint32_t count;
    uint32_t up = 0;
    double distance = 0;
    double firstStep = 1; // any non-zero time: never held as a repeat
    bool restart = false;
};
struct Out {
    double t;
    uint32_t count;
    uint32_t up = 0;
    uint32_t push = 0;
    double distance = 0;
    bool operator==(const Out&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Out& r) {
    return o << "{t " << r.t << " count " << r.count << " up " << r.up << " push " << r.push << " dist "
             << r.distance << "}";
}

class StepCountHistory : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fHistory = std::make_unique<QJStepCountRecorderDb>(false);
        fNow = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        fHistory.reset();
        SqliteTest::TearDown();
    }
    QJStepCountEntry entry(const In& in) const {
        QJStepCountEntry e;
        e.startTime = e.timestamp = fNow + in.t;
        e.count = in.count;
        e.floorsAscended = in.up;
        e.distance = e.rawDistance = in.distance;
        e.firstStepTime = in.firstStep;
        e.currentPace = 0.5;
        return e;
    }
    void add(const In& in) {
        if (in.restart)
            fHistory = std::make_unique<QJStepCountRecorderDb>(false);
        fHistory->addSuspectRecord(entry(in));
    }
    std::vector<Out> rows() {
        std::vector<QJStepCountEntry> all;
        fHistory->getAllRecords(all);
        std::vector<Out> out;
        for (const auto& e : all)
            out.push_back({std::round((e.startTime - fNow) * 100) / 100, e.count, e.floorsAscended,
                           e.pushCount, e.distance});
        return out;
    }

    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJStepCountRecorderDb> fHistory;
    double fNow = 0;
};

TEST_F(StepCountHistory, RawCountersBecomeContinuousTotals) {
    struct Case {
        const char* name;
        bool pushMode;
        std::vector<In> in;
        std::vector<Out> out;
    };
    const Case cases[] = {
        {"first entry stores zeros, floors anchor at the second",
         false,
         {{-30, 500, 3, 10}, {-20, 520, 4, 5}, {-10, 530, 6, 2}},
         {{-30, 0, 0, 0, 0}, {-20, 20, 0, 0, 5}, {-10, 30, 2, 0, 7}}},
        {"5000 then 12 is a coprocessor restart",
         false,
         {{-40, 4990}, {-30, 5000}, {-20, 12}, {-10, 20}},
         {{-40, 0}, {-30, 10}, {-20, 10}, {-10, 18}}},
        {"a jump of 100 is accepted",
         false,
         {{-30, 4990}, {-20, 5000}, {-10, 5100}},
         {{-30, 0}, {-20, 10}, {-10, 110}}},
        {"a jump of 101 adds nothing",
         false,
         {{-40, 4990}, {-30, 5000}, {-20, 5101}, {-10, 5110}},
         {{-40, 0}, {-30, 10}, {-20, 10}, {-10, 19}}},
        {"floors rising by 20 are accepted",
         false,
         {{-30, 10, 0}, {-20, 20, 1}, {-10, 30, 21}},
         {{-30, 0, 0}, {-20, 10, 0}, {-10, 20, 20}}},
        {"floors rising by 21 add nothing",
         false,
         {{-40, 10, 0}, {-30, 20, 1}, {-20, 30, 22}, {-10, 40, 23}},
         {{-40, 0, 0}, {-30, 10, 0}, {-20, 20, 0}, {-10, 30, 1}}},
        {"push mode counts pushes and keeps the steps",
         true,
         {{-30, 100, 0, 4}, {-20, 110, 1, 4}, {-10, 125, 2, 4}},
         {{-30, 0, 0, 0}, {-20, 0, 0, 10}, {-10, 0, 0, 25}}},
        {"repeats are held; the last is stored before a change",
         false,
         {{-40, 100}, {-30, 110}, {-25, 110, 0, 0, 0}, {-20, 110, 0, 0, 0}, {-10, 120}},
         {{-40, 0}, {-30, 10}, {-20, 10}, {-10, 20}}},
        {"5 s in the past deletes the later rows",
         false,
         {{-40, 100}, {-30, 110}, {-20, 120}, {-25, 125}},
         {{-40, 0}, {-30, 10}, {-25, 25}}},
        {"60 s in the past shifts the history",
         false,
         {{-40, 100}, {-30, 110}, {-20, 120}, {-80, 125}},
         {{-102.56, 0}, {-92.56, 10}, {-82.56, 20}, {-80, 25}}},
        {"a daemon restart continues every total",
         false,
         {{-50, 100, 0}, {-40, 110, 1}, {-30, 120, 2}, {-20, 7, 0, 0, 1, true}, {-10, 9, 1}},
         {{-50, 0, 0}, {-40, 10, 0}, {-30, 20, 1}, {-20, 20, 1}, {-10, 22, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fHistory = std::make_unique<QJStepCountRecorderDb>(false);
        fHistory->deleteAllRecordsUL();
        fHistory->setPushMode(c.pushMode);
        for (const In& in : c.in)
            add(in);
        EXPECT_EQ(rows(), c.out);
    }
}

// A workout or the user's wheelchair use changes the mode between samples: the coprocessor's count runs on,
// so every sample's steps are stored, as pushes while in push mode. Floors stay while pushes are counted and
// go on from the stored row after.
TEST_F(StepCountHistory, AChangeOfModeKeepsTheCountRunning) {
    add({-60, 100, 0});
    add({-50, 110, 1});
    add({-40, 120, 2});
    fHistory->setPushMode(false); // a new workout of the same mode
    add({-30, 130, 3});
    fHistory->setPushMode(true);
    add({-20, 140, 4});
    fHistory->setPushMode(false);
    add({-10, 150, 6});
    add({-5, 160, 7});
    EXPECT_EQ(rows(), (std::vector<Out>{{-60, 0, 0, 0},
                                        {-50, 10, 0, 0},
                                        {-40, 20, 1, 0},
                                        {-30, 30, 2, 0},
                                        {-20, 30, 2, 10},
                                        {-10, 40, 2, 10},
                                        {-5, 50, 3, 10}}));
}

TEST_F(StepCountHistory, RangeQueriesInterpolateBetweenRows) {
    for (const In& in : {In{-40, 100, 0}, In{-30, 110, 1, 5}, In{-20, 130, 3, 10}})
        add(in);
    struct Case {
        double from, to;
        int32_t count;
        double distance;
        int32_t up;
    };
    const Case cases[] = {
        {-35, -25, 15, 7.5, 1}, // halfway into the first and the second span
        {-40, -20, 30, 15, 2},  // exactly the rows
        {-60, -50, 0, 0, 0},    // before the first row: both neighbours are the first row
        {-10, -5, 0, 0, 0},     // after the last row
        {-20, -30, 0, 0, 0},    // start after end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        const QJStepDistance d =
            fHistory->queryStepCount(fNow + c.from, fNow + c.to, QJStepCountRecorderDb::StartTime);
        EXPECT_EQ(d.count, c.count);
        EXPECT_DOUBLE_EQ(d.distance, c.distance);
        EXPECT_EQ(d.floorsAscended, c.up);
    }
}

TEST_F(StepCountHistory, RecordsSinceAClientsLastOne) {
    for (const In& in : {In{-30, 100}, In{-20, 110}, In{-10, 120}})
        add(in);
    const std::string id = fHistory->getDatabaseIdentifier().value_or("");
    ASSERT_FALSE(id.empty());
    struct Case {
        const char* name;
        std::string sourceId;
        int32_t recordId;
        uint32_t count;
        std::vector<uint32_t> counts;
    };
    const Case cases[] = {
        {"a new client gets everything", "", 0, 0, {0, 10, 20}},
        {"from the client's record on", id, 2, 10, {10, 20}},
        {"the identifier is compared without case", "", 2, 10, {10, 20}},
        {"another database: the whole history", "00000000-0000-0000-0000-000000000000", 3, 20, {0, 10, 20}},
        {"a client ahead of the history gets the latest only", id, 3, 500, {20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJStepCountEntry since;
        since.sourceId = c.sourceId;
        if (std::string(c.name).find("case") != std::string::npos)
            for (char& ch : since.sourceId = id)
                ch = char(std::tolower(static_cast<unsigned char>(ch)));
        since.recordId = c.recordId;
        since.count = c.count;
        std::vector<QJStepCountEntry> out;
        EXPECT_EQ(fHistory->queryStepCountSince(since, out), QJStepCountRecorderDb::kResultDone);
        std::vector<uint32_t> counts;
        for (const auto& e : out) {
            counts.push_back(e.count);
            EXPECT_EQ(e.sourceId, id);
        }
        EXPECT_EQ(counts, c.counts);
    }
}

TEST_F(StepCountHistory, ThinningKeepsSpacingAndExpiryLeavesOneAgedRow) {
    const QJAggregationRules rules = {{129600, 60}, {259200, 300}, {604800, DBL_MAX}};
    // Fewer than two rows: untouched.
    add({-700000, 100});
    EXPECT_EQ(fHistory->aggregateRecords(rules), 0);
    // Rows every 20 s, 40 h old: thinned to 60 s apart.
    fHistory->deleteAllRecordsUL();
    fHistory->resetRunningState();
    for (int i = 0; i < 10; ++i)
        add({-144000 + 20.0 * i, uint32_t(100 + i)});
    EXPECT_EQ(fHistory->aggregateRecords(rules), 4);
    std::vector<double> times;
    for (const Out& r : rows())
        times.push_back(r.t);
    EXPECT_EQ(times, (std::vector<double>{-144000, -143940, -143880, -143820}));
    // Everything older than the expiration age: one row, dated now minus that age, with the latest totals.
    fHistory->deleteAllRecordsUL();
    fHistory->resetRunningState();
    for (const In& in : {In{-800000, 100}, In{-799990, 150}, In{-799980, 170}})
        add(in);
    EXPECT_EQ(fHistory->aggregateRecords(rules), 1);
    EXPECT_EQ(rows(), (std::vector<Out>{{-604800, 70}}));
    EXPECT_EQ(fHistory->countRecords(), 1);
}

TEST_F(StepCountHistory, FinishedInsertHandlerGetsTheStoredTotals) {
    std::vector<QJStepCountEntry> seen;
    fHistory->setFinishedInsertHandler(QJSilo::main(), [&](const QJStepCountEntry& e) { seen.push_back(e); });
    add({-20, 100});
    add({-10, 130});
    pvtest::drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].count, 30u);
    EXPECT_GT(seen[1].recordId, seen[0].recordId);
    EXPECT_EQ(seen[1].sourceId, fHistory->getDatabaseIdentifier().value_or("?"));
    fHistory->setFinishedInsertHandler(nullptr, nullptr);
    add({-5, 140});
    pvtest::drain();
    EXPECT_EQ(seen.size(), 2u) << "a cleared handler gets nothing";
}

int refuseCommit(void*) {
    return 1; // the COMMIT becomes a ROLLBACK
}

// A flush whose commit fails stored nothing: the count and the handler hear of its records once, with
// the totals they are stored with, when a later flush stores them.
TEST_F(StepCountHistory, AFlushWhoseCommitFailsNeitherCountsNorHandsOverItsRecords) {
    fHistory.reset();
    clock.setAbsoluteTime(400000000.0); // the database opens, but records wait for a plausible clock
    fHistory = std::make_unique<QJStepCountRecorderDb>(false);
    std::vector<QJStepCountEntry> seen;
    fHistory->setFinishedInsertHandler(QJSilo::main(), [&](const QJStepCountEntry& e) { seen.push_back(e); });
    add({-20, 100});
    add({-10, 130});
    ASSERT_EQ(fHistory->bufferedRecordCount(), 2u);
    clock.setAbsoluteTime(fNow);
    const int32_t before = fHistory->internalRecordCount();

    sqlite3_commit_hook(fHistory->getDatabase()->getHandle(), refuseCommit, nullptr);
    EXPECT_FALSE(fHistory->setDatabaseAccessible());
    pvtest::drain();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(fHistory->internalRecordCount(), before);
    EXPECT_EQ(fHistory->bufferedRecordCount(), 2u);

    sqlite3_commit_hook(fHistory->getDatabase()->getHandle(), nullptr, nullptr);
    EXPECT_TRUE(fHistory->setDatabaseAccessible());
    pvtest::drain();
    EXPECT_EQ(rows(), (std::vector<Out>{{-20, 0}, {-10, 30}}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].count, 0u);
    EXPECT_EQ(seen[1].count, 30u);
    EXPECT_EQ(fHistory->internalRecordCount(), before + 2);
}

// A full disk: each epoch's commit fails while it lasts. What the clients are handed never goes back, no
// record is handed over twice, and once the disk has room every record is stored and handed over, each
// distance on the base of the one before (not on the last one stored before the disk filled).
TEST_F(StepCountHistory, ADiskFullForSomeEpochsLosesNoDistanceAndHandsNothingOverTwice) {
    std::vector<QJStepCountEntry> seen;
    fHistory->setFinishedInsertHandler(QJSilo::main(), [&](const QJStepCountEntry& e) { seen.push_back(e); });
    bool full = false;
    QJSqliteEnvironment environment;
    environment.commitFault = [&](const std::string&) { return full ? SQLITE_FULL : 0; };
    QJSqliteEnvironment::set(environment);
    add({-50, 100, 0, 0});
    add({-40, 120, 0, 12.4});
    full = true;
    add({-30, 140, 0, 12.4});
    add({-20, 160, 0, 12.4});
    add({-10, 180, 0, 12.4}); // a try of two records that fails: both are worked out again from the same base
    pvtest::drain();
    EXPECT_EQ(seen.size(), 2u) << "nothing handed over before it is stored";
    full = false;
    add({0, 200, 0, 12.4});
    pvtest::drain();
    QJSqliteEnvironment::reset();
    const std::vector<Out> expected = {{-50, 0, 0, 0, 0},     {-40, 20, 0, 0, 12.4}, {-30, 40, 0, 0, 24.8},
                                       {-20, 60, 0, 0, 37.2}, {-10, 80, 0, 0, 49.6}, {0, 100, 0, 0, 62}};
    const std::vector<Out> stored = rows();
    ASSERT_EQ(stored.size(), expected.size());
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(stored[i].count, expected[i].count) << i;
        EXPECT_NEAR(stored[i].distance, expected[i].distance, 1e-9) << i;
        EXPECT_EQ(seen[i].count, expected[i].count) << i;
        EXPECT_NEAR(seen[i].distance, expected[i].distance, 1e-9) << i;
    }
}

// A handler without its silo (or the reverse) is our own broken invariant: the assertion names this
// recorder's source and operation, not the shared template's.
TEST_F(StepCountHistory, AHandlerWithoutItsSiloEndsTheDaemonNamingTheRecorder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool siloOnly : {true, false}) {
        SCOPED_TRACE(siloOnly);
        EXPECT_DEATH(siloOnly ? fHistory->setFinishedInsertHandler(QJSilo::main(), nullptr)
                              : fHistory->setFinishedInsertHandler(nullptr, [](const QJStepCountEntry&) {}),
                     "Daemon/Shared/StepCount/QJStepCountRecorderDb\\.cpp:[0-9]+: assertion failure in .*"
                     "QJStepCountRecorderDb::setFinishedInsertHandler");
    }
}

// In-memory mode: always accessible, even on a locked device, and nothing reaches the cache file.
TEST_F(StepCountHistory, InMemoryHistoryIsAccessibleWhileLockedAndLeavesNoRows) {
    fHistory.reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fHistory = std::make_unique<QJStepCountRecorderDb>(true);
    add({-20, 100});
    add({-10, 130});
    EXPECT_EQ(rows(), (std::vector<Out>{{-20, 0}, {-10, 30}}));
    EXPECT_EQ(fHistory->countRecords(), 2);
    fHistory.reset();
    fHistory = std::make_unique<QJStepCountRecorderDb>(true);
    EXPECT_EQ(fHistory->countRecords(), 0) << "the history is lost with the object";
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    fHistory = std::make_unique<QJStepCountRecorderDb>(false);
    EXPECT_EQ(fHistory->countRecords(), 0) << "nothing reached the file";
}

// A first-step-time query needs a first-step time on every neighbouring row.
TEST_F(StepCountHistory, FirstStepTimeQueriesNeedFirstStepTimes) {
    add({-40, 100, 0, 0, fNow - 41});
    add({-30, 110, 0, 0, fNow - 31});
    add({-20, 130, 0, 0, fNow - 21});
    add({-10, 140, 0, 0, 0}); // no first step: a row whose neighbours make a query invalid
    add({-5, 150, 0, 0, fNow - 6});
    EXPECT_EQ(fHistory->queryStepCount(fNow - 40, fNow - 20, QJStepCountRecorderDb::FirstStepTime).count, 30);
    EXPECT_EQ(fHistory->queryStepCount(fNow - 10, fNow - 5, QJStepCountRecorderDb::FirstStepTime).count, 0);
    EXPECT_EQ(fHistory->queryStepCount(fNow - 10, fNow - 5, QJStepCountRecorderDb::StartTime).count, 10);
}

TEST_F(StepCountHistory, LockedUntilTheFirstUnlockThenBufferedInOrder) {
    fHistory.reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fHistory = std::make_unique<QJStepCountRecorderDb>(false);
    add({-20, 100});
    add({-10, 130});
    std::vector<QJStepCountEntry> out;
    EXPECT_EQ(fHistory->queryStepCountSince({}, out), QJStepCountRecorderDb::kResultNotAccessible);
    EXPECT_EQ(fHistory->countRecords(), -1);
    EXPECT_EQ(fHistory->aggregateRecords({{604800, DBL_MAX}}), -1);
    EXPECT_EQ(fHistory->bufferedRecordCount(), 2u);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_EQ(rows(), (std::vector<Out>{{-20, 0}, {-10, 30}}));
}

TEST_F(StepCountHistory, AnOlderTableGainsItsLaterColumns) {
    fHistory.reset();
    {
        QJSqliteDatabase::SqliteProperties p;
        p.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
        p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
        QJSqliteDatabase db(p);
        ASSERT_TRUE(db.isOpen());
        db.executeSql("DROP TABLE IF EXISTS StepCountHistory");
        db.executeSql(
            "CREATE TABLE StepCountHistory (id INTEGER PRIMARY KEY, startTime FLOAT, timestamp FLOAT, "
            "count INTEGER)");
        db.executeSql(("INSERT INTO StepCountHistory (startTime, timestamp, count) VALUES (" +
                       std::to_string(fNow - 100) + ", 0, 42)")
                          .c_str());
    }
    fHistory = std::make_unique<QJStepCountRecorderDb>(false);
    EXPECT_TRUE(fHistory->getDatabase()->tableHasAutoincrement("StepCountHistory"));
    add({-50, 7});
    EXPECT_EQ(rows(), (std::vector<Out>{{-100, 42}, {-50, 42}}));
}

std::vector<std::string> columnNames(QJSqliteDatabase& db) {
    std::vector<std::string> names;
    auto statement = db.createStatement("PRAGMA table_info(StepCountHistory)");
    while (statement->getStatement() && sqlite3_step(statement->getStatement()) == SQLITE_ROW)
        names.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement->getStatement(), 1)));
    return names;
}

// A column step that cannot commit (a full disk, for every commit or only for the first) leaves the older
// table as it was, its rows, its columns and its record of the older version, and the table is not
// checked: the next opening adds every later column in order, so that a later version's check keeps the
// rows.
TEST_F(StepCountHistory, AMigrationThatCannotCommitLeavesTheOlderTableAsItWas) {
    const std::vector<std::string> older = {"id",       "startTime",   "timestamp",      "count",
                                            "distance", "rawdistance", "floorsAscended", "floorsDescended",
                                            "pace",     "activeTime",  "firstStepTime",  "pushCount"};
    std::vector<std::string> declared = older;
    for (const char* later : {"workoutType", "elevationAscended", "elevationDescended", "distanceSource"})
        declared.push_back(later);
    for (const bool everyCommit : {true, false}) {
        SCOPED_TRACE(everyCommit ? "every commit fails" : "the first commit fails");
        fHistory.reset();
        fVersion = qjsqlitetest::kVersion;
        {
            QJSqliteDatabase db(properties(QJSqliteDatabase::kSqlitePropertyProtectionClassC,
                                           QJSqliteDatabase::kSqlitePropertyPersistenceCache));
            ASSERT_TRUE(db.isOpen());
            db.executeSql("DROP TABLE IF EXISTS StepCountHistory");
            db.executeSql(
                "CREATE TABLE StepCountHistory (id INTEGER PRIMARY KEY AUTOINCREMENT, startTime FLOAT, "
                "timestamp FLOAT, count INTEGER, distance FLOAT, rawdistance FLOAT, floorsAscended "
                "INTEGER, floorsDescended INTEGER, pace FLOAT, activeTime FLOAT, firstStepTime FLOAT, "
                "pushCount INTEGER)");
            for (const std::string& row :
                 {std::to_string(fNow - 100) + ", 0, 42, 1.5, 1.5, 2, 0, 0.5, 0, 1, 3",
                  std::to_string(fNow - 90) + ", 0, 50, 2.5, 2.5, 3, 0, 0.5, 0, 1, 4"})
                ASSERT_TRUE(
                    db.executeSql(("INSERT INTO StepCountHistory (startTime, timestamp, count, distance, "
                                   "rawdistance, floorsAscended, floorsDescended, pace, activeTime, "
                                   "firstStepTime, pushCount) VALUES (" +
                                   row + ")")
                                      .c_str()));
            ASSERT_TRUE(
                db.executeSql("INSERT OR REPLACE INTO TableInfo (TableName, SoftwareVersion, SerialNumber) "
                              "VALUES ('StepCountHistory', '10.1', 'SERIAL-1')"));
        }
        int commits = 0;
        QJSqliteEnvironment environment;
        environment.commitFault = [&commits, everyCommit](const std::string&) {
            return everyCommit || commits++ == 0 ? SQLITE_FULL : 0;
        };
        QJSqliteEnvironment::set(environment);
        {
            pvtest::LogCapture log;
            QJStepCountRecorderDb failed(false);
            EXPECT_TRUE(log.contains("Could not bring the table up to date"));
            QJSqliteDatabase& db = *failed.getDatabase();
            EXPECT_EQ(columnNames(db), older);
            EXPECT_EQ(qjsqlitetest::queryInt(db, "SELECT COUNT(*) FROM StepCountHistory"), 2);
            EXPECT_EQ(qjsqlitetest::queryText(
                          db, "SELECT SoftwareVersion FROM TableInfo WHERE TableName = 'StepCountHistory'"),
                      "10.1");
        }
        environment.commitFault = [](const std::string&) { return 0; };
        QJSqliteEnvironment::set(environment);
        fHistory = std::make_unique<QJStepCountRecorderDb>(false);
        EXPECT_EQ(columnNames(*fHistory->getDatabase()), declared);
        EXPECT_EQ(qjsqlitetest::queryText(
                      *fHistory->getDatabase(),
                      "SELECT SoftwareVersion FROM TableInfo WHERE TableName = 'StepCountHistory'"),
                  qjsqlitetest::kVersion);
        const std::vector<Out> kept = {{-100, 42, 2, 3, 1.5}, {-90, 50, 3, 4, 2.5}};
        EXPECT_EQ(rows(), kept);
        fHistory.reset();
        fVersion = "10.3"; // the next version checks the table's layout
        fHistory = std::make_unique<QJStepCountRecorderDb>(false);
        EXPECT_EQ(rows(), kept);
    }
}

} // namespace
