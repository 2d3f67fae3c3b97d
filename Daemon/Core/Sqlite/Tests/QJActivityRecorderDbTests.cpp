// The recorder-database template: buffering while locked or while the clock is implausible, the flush
// after unlock, the buffer limit, the back-dating rules, time-range queries, aggregation, migration and
// the lock-state policy.
#include "Daemon/Core/Sqlite/Tests/Fixtures/QJStepTestRecorderDb.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"

#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_activity_recorder_db_tests {

using namespace qjsqlitetest;
using testing::ElementsAre;

namespace {

// The clock starts each test here, and record times are given as offsets from it. The recorder
// treats this time as plausible, while 400000000 and 3700000000 are refused as record times.
constexpr double kNow = pvtest::VirtualClockScope::kDefaultAbsoluteTime;
// The recorder holds a transaction of this name while records wait in its buffer, so a count of 1
// means something is unsaved and 0 means the buffer was stored or given up.
constexpr const char* kKeepAlive = "QJStepTestRecorderDb.InMemoryTransaction";

// The count has no effect on storing. Tests number their records with it, so that order and
// survival can be checked after a flush.
QJStepTestRecord record(double startTime, int32_t count = 1) {
    QJStepTestRecord r;
    r.startTime = startTime;
    r.count = count;
    return r;
}

int gStackshots = 0;
// Stands in for the real stackshot writer and only counts the requests. The counter is global
// because the hook is a plain function pointer, so a test using it sets it to 0 first.
int countStackshot(const char*, uint64_t) {
    ++gStackshots;
    return 1;
}

class RecorderTest : public SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        // The flag is static and outlives a recorder. If it stayed true from an earlier test, the
        // first invalid time of the next one would count as part of an old run and log no notice.
        QJActivityRecorderInvalidTime<QJStepTestRecord>::lastCheckFailed = false;
    }
    void TearDown() override {
        // Lock notifications are handled on a queue. They are finished before the base fixture
        // takes down what their handlers may still use.
        pvtest::drain();
        SqliteTest::TearDown();
    }
    // A device that was not unlocked since it booted: class C cannot be read.
    static void bootLocked() { pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false); }
    // Draining makes the unlock synchronous for the test: when this returns, the lock-state
    // handlers have run, and with them a flush, so results can be checked at once.
    static void unlock() {
        pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
        pvtest::drain();
    }

    // As a member it is in place before SetUp and before any recorder is made. Moving it to
    // 400000000 makes the time implausible, which closes the database to the recorder without
    // touching the key bag.
    pvtest::VirtualClockScope clock;
};

} // namespace

// The notice depends on the previous check as well as on the current record: it is logged when an
// invalid time follows a valid one or comes first. Two bad records in a row therefore give one
// notice, carrying the time of the first.
TEST_F(RecorderTest, InvalidTimesAreDroppedWithOneNoticePerRun) {
    QJStepTestRecorderDb recorder;
    pvtest::LogCapture capture;
    recorder.addSuspectRecord(record(400000000.0));
    recorder.addSuspectRecord(record(400000001.0));
    EXPECT_EQ(capture.count("#Notice QJ database error, invalid time, 400000000.000000"), 1u);
    EXPECT_EQ(capture.count("invalid time"), 1u);
    // A valid record ends the run, so the next invalid time, this one too far in the future, logs
    // again and brings the count to 2.
    recorder.addSuspectRecord(record(kNow));
    recorder.addSuspectRecord(record(3700000000.0));
    EXPECT_EQ(capture.count("invalid time"), 2u);
    EXPECT_THAT(recorder.startTimes(), ElementsAre(kNow));
}

TEST_F(RecorderTest, RecordsBufferedWhileLockedAreStoredInOrderInOneTransactionOnUnlock) {
    // The device must be locked before the recorder is made, because the constructor already tries
    // to open the database. Here that open is refused, and the recorder waits for the unlock.
    bootLocked();
    QJStepTestRecorderDb recorder;
    EXPECT_FALSE(recorder.isDatabaseAccessible());
    EXPECT_EQ(PVTransaction::count(kKeepAlive), 1u);
    recorder.addSuspectRecord(record(kNow, 1));
    recorder.addSuspectRecord(record(kNow + 2.56, 2));
    recorder.addSuspectRecord(record(kNow + 5.12, 3));
    EXPECT_EQ(recorder.bufferedRecordCount(), 3u);

    // Installed after the buffering, so the single beginTransaction counted below belongs to the
    // flush: three records, one transaction.
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    unlock();
    EXPECT_TRUE(capture.contains("Database can now be opened!"));
    EXPECT_EQ(capture.count("{\"msg\":\"beginTransaction\""), 1u);
    EXPECT_EQ(recorder.bufferedRecordCount(), 0u);
    EXPECT_EQ(PVTransaction::count(kKeepAlive), 0u);
    const auto stored = recorder.allRecords();
    ASSERT_EQ(stored.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(stored[i].count, i + 1);
    // Done with the notification for good.
    recorder.addSuspectRecord(record(kNow + 7.68, 4));
    // A second lock and unlock must not run the flush again. Four rows, three from the buffer and
    // one stored directly, show that nothing was stored twice.
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    unlock();
    EXPECT_EQ(recorder.allRecords().size(), 4u);
}

namespace {
// The key bag unlocks, and its notification is handled, right after the recorder's first open was refused:
// before the recorder has told the policy whom to call.
class UnlockAfterTheRefusedOpen : public PVLogSink {
public:
    // Runs inside the recorder's own logging call, on the constructing thread, which is how the
    // unlock lands in the middle of construction. The exchange lets it act once: unlocking and
    // draining can log too, and those messages come back through this sink.
    void write(const PVLogRecord& record) override {
        if (record.message.find("#warning Could not open database") == std::string::npos ||
            fUnlocked.exchange(true))
            return;
        pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
        pvtest::drain();
    }
    // Read by the test afterwards to prove that the refused open was seen. Without that check the
    // test could pass although no unlock ever fell into the gap.
    std::atomic<bool> fUnlocked{false};
};
} // namespace

// The notification is spent before a handler is installed, so no later one would wake the
// recorder. It has to notice the unlocked state by itself, which shows in the first record being
// stored directly instead of waiting in the buffer.
TEST_F(RecorderTest, AnUnlockWhileTheRecorderIsBeingMadeIsNotMissed) {
    bootLocked();
    auto sink = std::make_shared<UnlockAfterTheRefusedOpen>();
    PVLogAddSink(sink);
    auto recorder = std::make_unique<QJStepTestRecorderDb>();
    PVLogRemoveSink(sink);
    ASSERT_TRUE(sink->fUnlocked);
    EXPECT_TRUE(recorder->isDatabaseAccessible());
    EXPECT_EQ(PVTransaction::count(kKeepAlive), 0u);
    recorder->addSuspectRecord(record(kNow));
    EXPECT_EQ(recorder->bufferedRecordCount(), 0u);
    EXPECT_EQ(recorder->allRecords().size(), 1u);
}

// The oldest record is dropped when the buffer already holds more than the limit, before the new
// one is added, so a limit of 2 leaves room for 3. Records 1 to 3 fit, 4 pushes out 1, and 5
// pushes out 2: two messages, and 3, 4 and 5 remain.
TEST_F(RecorderTest, BufferKeepsTheNewestBeyondItsLimit) {
    QJDaemonSettings::instance()->set("ActivityInMemoryBufferSize", 2);
    bootLocked();
    QJStepTestRecorderDb recorder;
    EXPECT_EQ(recorder.bufferLimit(), 2);
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    for (int i = 1; i <= 5; ++i)
        recorder.addSuspectRecord(record(kNow + i * 2.56, i));
    EXPECT_EQ(capture.count("Maximum number of entries exceeded, throwing out oldest entry."), 2u);
    unlock();
    const auto stored = recorder.allRecords();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].count, 3);
    EXPECT_EQ(stored[2].count, 5);
}

TEST_F(RecorderTest, ALimitBelowOneKeepsTheNewestRecordOnly) {
    // The setting comes from outside: a limit of 0 or less still buffers the newest record and drops
    // only records that are there.
    for (int limit : {0, -1, -12000}) {
        QJDaemonSettings::instance()->set("ActivityInMemoryBufferSize", limit);
        // The round before ended unlocked. The key bag is reset so that this one starts again as a
        // boot without any unlock.
        pvsim::KeyBag::reset();
        bootLocked();
        QJStepTestRecorderDb recorder;
        ASSERT_EQ(recorder.bufferLimit(), limit);
        for (int i = 1; i <= 3; ++i) {
            // With a limit of 0, the second record finds one entry, which is more than 0, drops it
            // and takes its place. With -1 the first record already finds the limit exceeded by an
            // empty buffer, where there is nothing to drop.
            recorder.addSuspectRecord(record(kNow + i * 2.56, i));
            EXPECT_EQ(recorder.bufferedRecordCount(), 1u) << limit << " " << i;
        }
        unlock();
        const auto stored = recorder.allRecords();
        ASSERT_EQ(stored.size(), 1u) << limit;
        EXPECT_EQ(stored[0].count, 3) << limit;
        // The rounds share one database file. A row left behind would make the next round find two
        // records instead of one.
        recorder.getDatabase()->executeSql("DELETE FROM StepTestHistory");
    }
}

// How far a record lies behind the newest stored one decides what happens. A small step back
// deletes the later rows, and a large one keeps every row but moves them all into the past. Either
// way the new record ends up as the newest.
TEST_F(RecorderTest, BackDatedRecordsReplaceOrShiftWhatFollows) {
    QJStepTestRecorderDb recorder;
    for (double t : {0.0, 10.0, 20.0})
        recorder.addSuspectRecord(record(kNow + t));
    pvtest::LogCapture capture({}, kPVLogTypeInfo);
    // 5 s older than the newest: every later record goes.
    recorder.addSuspectRecord(record(kNow + 15.0));
    EXPECT_TRUE(
        capture.contains("Entry being recorded has a startTime in the recent past.  Deleting records after"));
    EXPECT_THAT(recorder.startTimes(), ElementsAre(kNow, kNow + 10.0, kNow + 15.0));

    // 60 s older: everything stored moves back by 60 s and one interval.
    recorder.addSuspectRecord(record(kNow - 45.0));
    EXPECT_TRUE(capture.contains("Shift records by -62.560000"));
    // The interval is a float, and 2.56f widened to double is not exactly 2.56. The times are
    // compared exactly, so the expected shift is built from the same float.
    const double shift = -60.0 - double(2.56f);
    // The newest row moves from +15 to -47.56, one interval before the new record at -45. The gaps
    // of 10 s and 5 s between the older rows are kept.
    EXPECT_THAT(recorder.startTimes(),
                ElementsAre(kNow + shift, kNow + 10.0 + shift, kNow + 15.0 + shift, kNow - 45.0));
}

TEST_F(RecorderTest, TimeJumpIsReportedAndTheRecordStored) {
    QJSetCrashSupportForTesting(countStackshot, nullptr);
    gStackshots = 0;
    QJStepTestRecorderDb recorder;
    recorder.addSuspectRecord(record(kNow));
    pvtest::LogCapture capture;
    // Eight days ahead of the newest record. The jump is only reported, with a notice and one
    // stackshot, and the record is stored all the same.
    recorder.addSuspectRecord(record(kNow + 8 * 86400.0));
    EXPECT_TRUE(capture.contains("#Notice Potential JX database inconsistency, time jump"));
    EXPECT_EQ(gStackshots, 1);
    EXPECT_EQ(recorder.allRecords().size(), 2u);
    // The hook is global, so it is taken out again for the tests that follow. The checks above do
    // not end the test when they fail, so this line is reached.
    QJSetCrashSupportForTesting(nullptr, nullptr);
}

// The file opens here, unlike on a locked device, yet the recorder does not count as accessible
// while the clock is wrong. No notification announces a corrected clock, so the next record or the
// next unlock has to trigger the flush.
TEST_F(RecorderTest, RecordsBufferedWhileTheClockWasImplausibleAreStoredOnceItIsPlausible) {
    clock.setAbsoluteTime(400000000.0);
    QJStepTestRecorderDb recorder;
    ASSERT_TRUE(recorder.getDatabase()->isOpen());
    EXPECT_FALSE(recorder.isDatabaseAccessible());
    // The record's own time is valid. It is the present time that is not, so the record is
    // buffered instead of dropped.
    recorder.addSuspectRecord(record(kNow, 1));
    EXPECT_EQ(recorder.bufferedRecordCount(), 1u);
    // An unlock while the clock is still wrong keeps them.
    EXPECT_FALSE(recorder.setDatabaseAccessible());
    EXPECT_EQ(recorder.bufferedRecordCount(), 1u);

    clock.setAbsoluteTime(kNow + 10.0);
    // The older record is flushed before this one is inserted. In the other order the buffered
    // record would arrive as a back-dated one and could displace the newer row.
    recorder.addSuspectRecord(record(kNow + 2.56, 2));
    const auto stored = recorder.allRecords();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].count, 1);
    EXPECT_EQ(stored[1].count, 2);
    EXPECT_FALSE(recorder.holdsInMemoryTransaction());

    // The same through the unlock path.
    clock.setAbsoluteTime(400000000.0);
    recorder.addSuspectRecord(record(kNow + 5.12, 3));
    clock.setAbsoluteTime(kNow + 20.0);
    EXPECT_TRUE(recorder.setDatabaseAccessible());
    EXPECT_EQ(recorder.allRecords().size(), 3u);
}

namespace {
int refuseCommit(void*) {
    return 1; // the COMMIT becomes a ROLLBACK
}
} // namespace

// A buffered record may leave memory only once its commit has succeeded. The test follows one
// buffer through a failed flush, a record added in between and a successful flush, and expects all
// three records in their original order.
TEST_F(RecorderTest, AFlushWhoseCommitFailsKeepsTheRecordsAndReportsTheFailure) {
    clock.setAbsoluteTime(400000000.0);
    QJStepTestRecorderDb recorder;
    ASSERT_TRUE(recorder.getDatabase()->isOpen());
    recorder.addSuspectRecord(record(kNow, 1));
    recorder.addSuspectRecord(record(kNow + 2.56, 2));
    ASSERT_EQ(recorder.bufferedRecordCount(), 2u);

    clock.setAbsoluteTime(kNow + 10.0);
    // Set after the recorder is made and its records are buffered, so the setup commits normally
    // and what gets refused is the flush.
    sqlite3_commit_hook(recorder.getDatabase()->getHandle(), refuseCommit, nullptr);
    pvtest::LogCapture capture;
    // The unlock's flush fails: reported, so the policy keeps watching; nothing is lost.
    EXPECT_FALSE(recorder.setDatabaseAccessible());
    EXPECT_EQ(recorder.bufferedRecordCount(), 2u);
    EXPECT_EQ(PVTransaction::count(kKeepAlive), 1u);
    // The refused commit must not leave a transaction counted as open, or the next flush would
    // start inside it.
    EXPECT_EQ(recorder.getDatabase()->transactionCount(), 0);
    // A record arriving meanwhile joins the buffer behind the older ones.
    recorder.addSuspectRecord(record(kNow + 5.12, 3));
    // Storing the new record directly would put it ahead of the two older ones, so it waits as the
    // third.
    EXPECT_EQ(recorder.bufferedRecordCount(), 3u);
    EXPECT_TRUE(recorder.allRecords().empty());

    // The next unlock stores them in order and lets the keep-alive go.
    sqlite3_commit_hook(recorder.getDatabase()->getHandle(), nullptr, nullptr);
    EXPECT_TRUE(recorder.setDatabaseAccessible());
    EXPECT_EQ(recorder.bufferedRecordCount(), 0u);
    EXPECT_EQ(PVTransaction::count(kKeepAlive), 0u);
    const auto stored = recorder.allRecords();
    ASSERT_EQ(stored.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(stored[i].count, i + 1);
}

// The opposite of a failed commit: here the device is unlocked and the database still cannot be
// read, so waiting has no point. The recorder empties its buffer, accepts no further records into
// it and releases the keep-alive, instead of holding memory and a transaction for an unlock that
// will not help.
TEST_F(RecorderTest, AnUnlockThatLeavesTheDatabaseUnreadableDiscards) {
    bootLocked();
    QJStepTestRecorderDb recorder;
    recorder.addSuspectRecord(record(kNow));
    // Unlocked, but the store refuses the class anyway.
    pvsim::KeyBag::setUnlockedSinceBootError(-5);
    pvtest::LogCapture capture;
    EXPECT_FALSE(recorder.setDatabaseAccessible());
    EXPECT_TRUE(capture.contains("Device has been unlocked but database remains unreadable!"));
    EXPECT_EQ(recorder.bufferedRecordCount(), 0u);
    recorder.addSuspectRecord(record(kNow + 3));
    EXPECT_EQ(recorder.bufferedRecordCount(), 0u);
    EXPECT_EQ(PVTransaction::count(kKeepAlive), 0u);
}

// The start is left out and the end included, so neighbouring ranges never return a record twice:
// of the times 0 to 40, the range from 10 to 30 yields 20 and 30.
TEST_F(RecorderTest, TimeRangeQueriesAndCounts) {
    QJStepTestRecorderDb recorder;
    for (int i = 0; i < 5; ++i)
        recorder.addSuspectRecord(record(kNow + i * 10.0, i));
    std::vector<QJStepTestRecord> range;
    EXPECT_EQ(recorder.getEntriesByTimeRange(range, kNow + 10.0, kNow + 30.0), 1);
    ASSERT_EQ(range.size(), 2u); // (start, end]
    EXPECT_EQ(range[0].count, 2);
    EXPECT_EQ(range[1].count, 3);
    EXPECT_EQ(recorder.getNumberOfRecords(), 5);

    // An implausible clock makes the database inaccessible. The callers see this as 2 and -1,
    // which differ from the 1 of a query that ran and from the 0 of an empty table.
    clock.setAbsoluteTime(300000000.0);
    EXPECT_EQ(recorder.getEntriesByTimeRange(range, 0, 1e12), 2);
    EXPECT_EQ(recorder.getNumberOfRecords(), -1);
}

TEST_F(RecorderTest, AggregationExpiresOldRecords) {
    // Each rule pairs an age in seconds with the spacing kept from that age on. DBL_MAX as spacing
    // means that nothing is kept, so records expire at 2592000 s, which is 30 days.
    const QJAggregationRules rules = {{0, 60}, {604800, 3600}, {2592000, DBL_MAX}};
    QJStepTestRecorderDb recorder;
    // 604800 / 60 = 10080 records for the first week, and (2592000 - 604800) / 3600 = 552 up to
    // day 30, together 10632.
    EXPECT_EQ(recorder.estimateRecordsNeeded(rules), 10632);
    recorder.addSuspectRecord(record(kNow - 40 * 86400.0));
    recorder.addSuspectRecord(record(kNow - 31 * 86400.0));
    recorder.addSuspectRecord(record(kNow - 29 * 86400.0));
    recorder.addSuspectRecord(record(kNow - 1.0));
    // The result is the number of rows removed: those of 40 and 31 days are past the 30-day limit,
    // and those of 29 days and 1 second stay.
    EXPECT_EQ(recorder.aggregateRecords(rules), 2);
    EXPECT_EQ(recorder.getNumberOfRecords(), 2);
    pvtest::LogCapture capture;
    // Without an expiring rule the last spacing has no end. Aggregation answers -1, and the
    // estimate counts just the first band, 10080.
    const QJAggregationRules open = {{0, 60}, {604800, 3600}};
    EXPECT_EQ(recorder.aggregateRecords(open), -1);
    EXPECT_EQ(recorder.estimateRecordsNeeded(open), 10080);
    EXPECT_TRUE(capture.contains("#Warning No expiration rule was added"));
}

// The migration returns true when it has changed the table. The second call finds AUTOINCREMENT
// already there and returns false, as does a failed migration, so false alone does not mean an
// error.
TEST_F(RecorderTest, MigrationAddsAutoincrementAndKeepsTheRows) {
    QJStepTestRecorderDb recorder;
    QJSqliteDatabase& db = *recorder.getDatabase();
    ASSERT_TRUE(db.executeSql("CREATE TABLE Legacy (id INTEGER PRIMARY KEY, startTime FLOAT)"));
    ASSERT_TRUE(db.executeSql("INSERT INTO Legacy (startTime) VALUES (1.0), (2.0)"));
    // The list ends at the entry whose name is null, and the index list below ends at its null
    // pointer. Both terminators are needed, as no length is passed.
    const QJSqliteDatabase::ColumnInfo columns[] = {
        {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
        {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
        {nullptr, 0, false, false},
    };
    const char* index[] = {"startTime", nullptr};
    pvtest::LogCapture capture;
    EXPECT_TRUE(recorder.migrateDbConstraints("Legacy", columns, index));
    EXPECT_TRUE(capture.contains("#Notice Legacy autoincrement migration succeeded"));
    EXPECT_TRUE(db.tableHasAutoincrement("Legacy"));
    // 1.0 + 2.0: both rows came over into the rebuilt table.
    EXPECT_EQ(queryInt(db, "SELECT SUM(startTime) FROM Legacy"), 3);
    EXPECT_EQ(db.getCreateSql("index", "LegacyIndex"), "CREATE INDEX LegacyIndex ON Legacy (startTime)");
    EXPECT_FALSE(recorder.migrateDbConstraints("Legacy", columns, index));

    // A failed step rolls back and keeps the table.
    const QJSqliteDatabase::ColumnInfo wrong[] = {
        {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
        {"missing", QJSqliteDatabase::kColumnTypeFloat, false, false},
        {nullptr, 0, false, false},
    };
    ASSERT_TRUE(db.executeSql("CREATE TABLE Plain (id INTEGER PRIMARY KEY, startTime FLOAT)"));
    ASSERT_TRUE(db.executeSql("INSERT INTO Plain (startTime) VALUES (5.0)"));
    // Plain has no column called missing, so the rows cannot be carried over. The value 5 and a
    // transaction count of 0 show that the rollback was complete.
    EXPECT_FALSE(recorder.migrateDbConstraints("Plain", wrong, nullptr));
    EXPECT_TRUE(capture.contains("Plain autoincrement migration failed"));
    EXPECT_EQ(queryInt(db, "SELECT startTime FROM Plain"), 5);
    EXPECT_EQ(db.transactionCount(), 0);
}

TEST_F(RecorderTest, InMemoryRecorderStoresWithoutAFile) {
    bootLocked(); // the memory database needs no class keys
    QJStepTestRecorderDb recorder(true);
    EXPECT_TRUE(recorder.isDatabaseAccessible());
    EXPECT_EQ(recorder.getDatabase()->getPath(), ":memory:");
    recorder.addSuspectRecord(record(kNow));
    EXPECT_EQ(recorder.allRecords().size(), 1u);
}

namespace {
// A history written the way the step-count history is: its hooks, which run under the recorder's mutex,
// call its own operations that take the mutex again.
class SelfCountingRecorder : public QJStepTestRecorderDb {
public:
    // The overridden hooks and the two vectors are gone once this destructor has finished, while
    // the base part still exists. Detaching here keeps a late notification from reaching a
    // half-destroyed recorder.
    ~SelfCountingRecorder() override { detachLockStateHandler(); }
    void prepareSQLStatements() override {
        // The base goes first, so the table and the statements that count() depends on exist when
        // it is called.
        QJStepTestRecorderDb::prepareSQLStatements();
        countsAtPreparation.push_back(count());
    }
    void insertRecordUL(const QJStepTestRecord& r, bool applyOffsets) override {
        QJStepTestRecorderDb::insertRecordUL(r, applyOffsets);
        countsAfterInsert.push_back(count());
    }
    int32_t count() {
        // In the hooks the calling thread already holds this mutex, so the lock must be recursive.
        // With a plain mutex the recorder would deadlock on itself.
        MutexLock hold(fMutex);
        return getNumberOfRecords();
    }
    std::vector<int32_t> countsAtPreparation, countsAfterInsert;
};
} // namespace

TEST_F(RecorderTest, HooksUnderTheMutexMayCallOperationsThatTakeIt) {
    // Locked at construction so that the preparation happens at the unlock. A virtual call made
    // from a base class constructor would not reach the override in this class.
    bootLocked();
    SelfCountingRecorder recorder;
    recorder.addSuspectRecord(record(kNow, 1));
    recorder.addSuspectRecord(record(kNow + 2.56, 2));
    unlock(); // setDatabaseAccessible holds the mutex around the preparation and the flush
    // A single 0 shows that the preparation ran once and before the flush. The counts after it, 1
    // and 2, show that each buffered record went through the insert hook.
    EXPECT_EQ(recorder.countsAtPreparation, (std::vector<int32_t>{0}));
    EXPECT_EQ(recorder.countsAfterInsert, (std::vector<int32_t>{1, 2}));
    recorder.addSuspectRecord(record(kNow + 5.12, 3));
    EXPECT_EQ(recorder.countsAfterInsert, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(recorder.count(), 3);
}

namespace {
// An in-memory recorder with an empty table name, which the default operations cannot build a
// query from.
struct Nameless : QJActivityRecorderDb<QJStepTestRecord, QJActivityDB::ClassBDataProtectionPolicy> {
    Nameless()
        : QJActivityRecorderDb("Nameless", true, 1.0f, "", QJSqliteDatabase::kSqlitePropertyPersistenceNone) {
    }
    ~Nameless() override { detachLockStateHandler(); }
};
} // namespace

TEST_F(RecorderTest, DefaultsNeedATableName) {
    // The block runs in a child process, so the recorder is made there and the assertion ends that
    // process, not the test run. The text is matched against what the child wrote to stderr.
    EXPECT_DEATH(
        {
            Nameless recorder;
            recorder.getNumberOfRecords();
        },
        "assertion failure in getNumberOfRecords");
}

// ---- the lock-state policy ----

TEST_F(RecorderTest, PolicyCallsItsOwnerUntilToldToStop) {
    QJActivityDB::ClassCDataProtectionPolicy policy;
    int calls = 0;
    bool lastUnlocked = false;
    // The return value decides whether observation goes on: false keeps the policy watching, true
    // ends it. This handler returns the unlocked flag, so the lock is reported, the unlock is
    // reported and ends the watch, and the third change goes unnoticed.
    policy.setLockStateHandler(&calls, [&](void* owner, bool unlocked) {
        ++*static_cast<int*>(owner);
        lastUnlocked = unlocked;
        return unlocked;
    });
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    pvtest::drain();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(lastUnlocked);
    unlock();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(lastUnlocked);
    EXPECT_FALSE(policy.isObservingLockStatus());
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    pvtest::drain();
    EXPECT_EQ(calls, 2);
}

TEST_F(RecorderTest, HandlerReadsAndCallsItsOwnerUnderThePolicyMutex) {
    QJActivityDB::ClassCDataProtectionPolicy policy;
    std::atomic<int> calls{0};
    // Starts true and is combined with each call's result, so one call without the mutex turns it
    // false for good.
    std::atomic<bool> heldDuringCall{true};
    policy.setLockStateHandler(&policy, [&](void* owner, bool) {
        ++calls;
        heldDuringCall =
            heldDuringCall &&
            static_cast<QJActivityDB::BasicDataProtectionPolicy*>(owner)->isLockedByCurrentThread();
        return false;
    });
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    pvtest::drain();
    // A direct call on this thread next to the one delivered through the notification queue: both
    // routes must hold the mutex, and both count towards the 2.
    policy.onLockStatusChanged();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(heldDuringCall);
    EXPECT_FALSE(policy.isLockedByCurrentThread());
}

TEST_F(RecorderTest, DetachedOrDestroyedPolicyCallsNothing) {
    auto policy = std::make_unique<QJActivityDB::ClassBDataProtectionPolicy>();
    int calls = 0;
    // The comma expression counts the call and returns false, so the handler would stay installed
    // and every further delivery would show in the count.
    policy->setLockStateHandler(&calls, [&](void*, bool) { return ++calls, false; });
    policy->setLockStateHandler(nullptr, nullptr);
    unlock();
    EXPECT_EQ(calls, 0);
    // Destroyed with a handler installed: the observation is gone with it.
    policy->setLockStateHandler(&calls, [&](void*, bool) { return ++calls, false; });
    EXPECT_TRUE(policy->isObservingLockStatus());
    policy.reset();
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    pvtest::drain();
    EXPECT_EQ(calls, 0);
}

TEST_F(RecorderTest, HandlerAndInstallationNeverRace) {
    // Deliveries run on the notification queue while this thread replaces the handler again and again:
    // every call sees a whole, current handler (a race here is what the sanitizer build would catch).
    QJActivityDB::ClassBDataProtectionPolicy policy;
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        // The limit keeps the flood finite, and the flag ends it early once the installing loop is
        // done.
        for (int i = 0; i < 5000 && !stop; ++i)
            PVNotify::post(PVKeyBag::kLockStatusNotification);
    });
    for (int i = 0; i < 2000; ++i)
        policy.setLockStateHandler(&calls, [&calls, i](void*, bool) {
            // The condition is true for every i. Reading i makes each call use its own handler's
            // captured state, so a handler replaced in the middle of a call would be noticed.
            calls += i >= 0 ? 1 : 0;
            return false;
        });
    stop = true;
    poster.join();
    // The policy is declared before the counter and so destroyed after it. Detaching and draining
    // first ensures that no delivery still queued touches a counter that is gone.
    policy.setLockStateHandler(nullptr, nullptr);
    pvtest::drain();
    // How many deliveries met a handler depends on scheduling, so the number is reported and not
    // checked.
    SUCCEED() << calls.load() << " calls";
}

}  // namespace qj_activity_recorder_db_tests
