// The motion-state history: which states merge, the back-dating rules with the 4 s margin, the time-jump
// notice, the column added to an older table, and the range query's clipped first record.
#include "Daemon/Motion/Activity/QJMotionStateRecorderDb.h"

#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_motion_state_recorder_db_tests {

namespace {

using MotionState = QJMotionStateRecorderDb::MotionState;
constexpr double kNow = pvtest::VirtualClockScope::kDefaultAbsoluteTime;

MotionState state(uint32_t type, double startTime, uint32_t confidence = 2) {
    MotionState s;
    s.motionType = type;
    s.confidence = confidence;
    s.startTime = startTime;
    // The two time fields stay distinct but advance together: a state at kNow gets timestamp 1000,
    // one at kNow + 30 gets 1030. A test can therefore tell which state's times a record carries.
    s.timestamp = startTime - kNow + 1000;
    return s;
}

// Returns the start times in the order getAllRecords yields them. Callers compare whole vectors,
// so they check row order as well as content.
std::vector<double> startTimes(QJMotionStateRecorderDb& db) {
    std::vector<MotionState> all;
    db.getAllRecords(all);
    std::vector<double> times;
    for (const MotionState& s : all)
        times.push_back(s.startTime);
    return times;
}

class MotionStateRecorderTest : public qjsqlitetest::SqliteTest {
protected:
    // The drain comes before the base fixture's teardown, so that work still queued finishes while
    // the fixture's resources exist.
    void TearDown() override {
        pvtest::drain();
        SqliteTest::TearDown();
    }
    // As a fixture member, the clock scope is in place before each test body builds its recorder.
    // Times written relative to kNow depend on that.
    pvtest::VirtualClockScope clock;
};

// One row means the second state merged into the first, two that it was stored separately. Merging
// depends on order: 16 then 32 merges, 32 then 16 does not. With equal types, a drop in confidence
// merges and a rise adds a row.
TEST_F(MotionStateRecorderTest, MergeRules) {
    struct Case {
        const char* name;
        uint32_t first, firstConfidence, second, secondConfidence;
        size_t rows;
    } cases[] = {
        {"walking then walking slow", 16, 2, 32, 2, 1},
        {"driving then static", 4096, 2, 2, 2, 1},
        {"walking then static", 16, 2, 2, 2, 2},
        {"running then static", 64, 2, 2, 2, 2},
        {"static then static", 2, 2, 2, 2, 1},
        {"driving then in-vehicle static", 4096, 2, 512, 2, 1},
        {"moving then semi-stationary", 4, 2, 12, 2, 1},
        {"driving then vehicular in hand", 4096, 2, 8192, 2, 1},
        {"driving then driving other", 4096, 2, 12288, 2, 1},
        {"same type, lower confidence", 16, 2, 16, 1, 1},
        {"same type, higher confidence", 16, 1, 16, 2, 2},
        {"walking then running", 16, 2, 64, 2, 2},
        {"walking slow then walking", 32, 2, 16, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all the cases, so the counts hold only because a recorder built
        // with true begins with an empty history.
        QJMotionStateRecorderDb db(true);
        db.addSuspectRecord(state(c.first, kNow, c.firstConfidence));
        db.addSuspectRecord(state(c.second, kNow + 30, c.secondConfidence));
        EXPECT_EQ(startTimes(db).size(), c.rows);
    }
}

// A state that starts before the newest row either removes the rows after it or moves the whole
// history back. The second insertion builds on the result of the first, so the order of the calls
// matters.
TEST_F(MotionStateRecorderTest, BackDatedStatesDeleteOrShift) {
    QJMotionStateRecorderDb db(true);
    db.addSuspectRecord(state(16, kNow));
    db.addSuspectRecord(state(64, kNow + 100));
    db.addSuspectRecord(state(4096, kNow + 200));
    // 5 s before the newest: inserted, every later row deleted.
    db.addSuspectRecord(state(16, kNow + 195));
    // Only the row at +200 starts after +195, so it alone goes, and +195 becomes the newest row
    // for the next step.
    EXPECT_EQ(startTimes(db), (std::vector<double>{kNow, kNow + 100, kNow + 195}));
    // 100 s before the newest: everything shifts by -104 s, then the new row.
    db.addSuspectRecord(state(64, kNow + 95));
    // The shift is the new start less the newest start less the margin: 95 - 195 - 4 = -104. The
    // row at +195 lands at +91, 4 s before the new row, and the spacing between the older rows is
    // kept.
    EXPECT_EQ(startTimes(db), (std::vector<double>{kNow - 104, kNow - 4, kNow + 91, kNow + 95}));
}

TEST_F(MotionStateRecorderTest, RangeQueryStartsWithTheStateInForceClippedToTheRange) {
    QJMotionStateRecorderDb db(true);
    db.addSuspectRecord(state(16, kNow));
    db.addSuspectRecord(state(64, kNow + 100));
    db.addSuspectRecord(state(4096, kNow + 200));
    db.addSuspectRecord(state(16, kNow + 300));
    std::vector<MotionState> out;
    // The range is +50 to +200. The row at +0 is still in force at +50, so it comes first with its
    // start raised to +50. The row exactly at +200 is included and the one at +300 is not.
    EXPECT_EQ(db.getRecordsInRange(out, kNow + 50, kNow + 200), 3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].motionType, 16u);
    EXPECT_DOUBLE_EQ(out[0].startTime, kNow + 50);
    EXPECT_EQ(out[1].motionType, 64u);
    EXPECT_EQ(out[2].motionType, 4096u);
    out.clear();
    // No state was in force before the first row, so a range that ends earlier has nothing to clip
    // and yields 0.
    EXPECT_EQ(db.getRecordsInRange(out, kNow - 100, kNow - 50), 0);
}

TEST_F(MotionStateRecorderTest, AnOlderTableGainsTheMissingColumnWithZeros) {
    {
        // This connection lives only in the inner block, so it is closed before the recorder opens
        // the same database. The table it makes has no column for vehicularFlags.
        QJSqliteDatabase db(properties(QJSqliteDatabase::kSqlitePropertyProtectionClassC,
                                       QJSqliteDatabase::kSqlitePropertyPersistenceCache));
        ASSERT_TRUE(db.isOpen());
        ASSERT_TRUE(db.executeSql("CREATE TABLE MotionStateHistory (id INTEGER PRIMARY KEY, startTime FLOAT, "
                                  "timestamp FLOAT, type INTEGER, confidence INTEGER, mounted INTEGER, "
                                  "mountedConfidence INTEGER, turn INTEGER, isVehicular INTEGER, isMoving "
                                  "INTEGER, vehicleExitState INTEGER)"));
        ASSERT_TRUE(db.executeSql("INSERT INTO MotionStateHistory (startTime, type) VALUES (700000000, 16)"));
    }
    // Built with false, the recorder keeps the existing table and its row. With true the hand-made
    // row would not be there to check.
    QJMotionStateRecorderDb db(false);
    ASSERT_TRUE(db.isDatabaseReady());
    MotionState later = state(64, kNow + 10);
    // A non-zero value shows that the added column is really written and read back, and not merely
    // filled with its default.
    later.vehicularFlags = 3;
    db.addSuspectRecord(later);
    std::vector<MotionState> all;
    db.getAllRecords(all);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].motionType, 16u);
    EXPECT_EQ(all[0].vehicularFlags, 0u);
    EXPECT_EQ(all[1].vehicularFlags, 3u);
}

TEST_F(MotionStateRecorderTest, AggregationDropsStatesOlderThanTheExpiration) {
    QJMotionStateRecorderDb db(true);
    // This state is 700000 s old, past the 604800 s of the second rule, whose other value is the
    // largest finite double. The state 10 s old stays.
    db.addSuspectRecord(state(16, kNow - 700000));
    db.addSuspectRecord(state(64, kNow - 10));
    EXPECT_EQ(db.aggregateRecords({{0, 0}, {604800, 1.7976931348623157e308}}), 1);
    EXPECT_EQ(startTimes(db), (std::vector<double>{kNow - 10}));
    pvtest::LogCapture log;
    // Rules without an expiration entry make the call fail with -1 and leave the rows as they
    // were, which the last check confirms.
    EXPECT_EQ(db.aggregateRecords({{0, 0}}), -1);
    EXPECT_TRUE(log.contains("Programmer error, we expect an expiration record!"));
    EXPECT_EQ(startTimes(db), (std::vector<double>{kNow - 10}));
}

// The recorder's own view of what it holds: the buffered last record and the newest row.
struct InspectableRecorder : QJMotionStateRecorderDb {
    using QJMotionStateRecorderDb::QJMotionStateRecorderDb;
    BasicMutex& mutex() { return fMutex; }
    // The copy is made while the mutex is held, so the caller gets a consistent record that later
    // insertions do not change.
    MotionState lastRecord() {
        MutexLock hold(fMutex);
        return fLastRecord;
    }
    // Takes the mutex itself before calling getMostRecentRecordUL. The result is 0 with a row in
    // out, 1 for an empty table and 2 when the database is not ready.
    int mostRecent(MotionState& out) {
        MutexLock hold(fMutex);
        return getMostRecentRecordUL(out);
    }
};

TEST_F(MotionStateRecorderTest, AMergedStateGivesTheBufferedRecordItsTimes) {
    InspectableRecorder db(true);
    MotionState walking = state(16, kNow);
    MotionState slow = state(32, kNow + 30);
    db.addSuspectRecord(walking);
    db.addSuspectRecord(slow);
    // After a merge the buffered record mixes both states: it keeps type 16 from the first and
    // takes start kNow + 30 and timestamp 1030 from the second.
    const MotionState last = db.lastRecord();
    EXPECT_EQ(last.motionType, 16u);
    EXPECT_DOUBLE_EQ(last.startTime, slow.startTime);
    EXPECT_DOUBLE_EQ(last.timestamp, slow.timestamp);
    // The row keeps the first state's times.
    EXPECT_EQ(startTimes(db), (std::vector<double>{kNow}));
}

TEST_F(MotionStateRecorderTest, TheMostRecentRowOrWhyThereIsNone) {
    InspectableRecorder db(true);
    MotionState out{};
    EXPECT_EQ(db.mostRecent(out), 1); // empty
    db.addSuspectRecord(state(16, kNow - 20));
    db.addSuspectRecord(state(64, kNow - 10));
    EXPECT_EQ(db.mostRecent(out), 0);
    EXPECT_EQ(out.motionType, 64u);
    EXPECT_DOUBLE_EQ(out.startTime, kNow - 10);
    clock.setAbsoluteTime(1000); // a clock before any plausible time: the database is not ready
    EXPECT_FALSE(db.isDatabaseReady());
    EXPECT_EQ(db.mostRecent(out), 2);
}

// A start time more than a week from the newest row's is noticed, with a stack snapshot, and then stored
// by the usual rules.
TEST_F(MotionStateRecorderTest, ATimeJumpIsNoticedAndStoredByTheSameRules) {
    // The hook below is a lambda without captures, passed next to null-able function arguments, so
    // it can reach this vector only because the vector is static.
    static std::vector<std::string> snapshots;
    QJSetCrashSupportForTesting(
        [](const char* message, uint64_t) {
            snapshots.emplace_back(message);
            return 1;
        },
        [](pid_t, uint64_t, const char*) { return 1; });
    struct Case {
        const char* name;
        double jump;
        // In the backwards case the new start is kNow - 700010 and the shift is -700000 - 4, so
        // the old row moves from kNow - 10 to kNow - 700014. The forward cases simply append.
        std::vector<double> rows;
    } cases[] = {
        {"forwards", 700000, {kNow - 10, kNow + 700000 - 10}},
        {"backwards", -700000, {kNow - 700000 - 14, kNow - 700000 - 10}},
        {"within a week", 600000, {kNow - 10, kNow + 600000 - 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        snapshots.clear();
        // An earlier case may have moved the clock ahead, so each case puts it back before
        // building its recorder.
        clock.setAbsoluteTime(kNow);
        QJMotionStateRecorderDb db(true);
        db.addSuspectRecord(state(16, kNow - 10));
        // For a forward jump the clock moves too, so the new state still starts 10 s before the
        // current time and not in the future.
        if (c.jump > 0)
            clock.setAbsoluteTime(kNow + c.jump);
        pvtest::LogCapture log;
        db.addSuspectRecord(state(64, kNow + c.jump - 10));
        const bool jumped = std::fabs(c.jump) > 604800;
        EXPECT_EQ(log.contains("#Notice Potential JX database inconsistency, time jump"), jumped);
        EXPECT_EQ(snapshots, jumped ? std::vector<std::string>{"Potential JX database inconsistency, time jump"}
                                    : std::vector<std::string>{});
        EXPECT_EQ(startTimes(db), c.rows);
    }
    // Takes the test's hooks out again, so that later tests do not go on filling the snapshots
    // vector.
    QJSetCrashSupportForTesting(nullptr, nullptr);
}

// The daemon ages the history on its own silo; an unlock reopens the database under the recorder's
// mutex on another queue. The history's own operations wait for that mutex rather than use the database
// while it is being replaced.
struct LockableRecorder : QJMotionStateRecorderDb {
    using QJMotionStateRecorderDb::QJMotionStateRecorderDb;
    // Hands out the recorder's own mutex by reference, so the test blocks on the very object the
    // operations lock.
    BasicMutex& mutex() { return fMutex; }
};

TEST_F(MotionStateRecorderTest, AgeingAndCountingWaitForTheRecordersMutex) {
    LockableRecorder db(true);
    db.addSuspectRecord(state(16, kNow - 700000));
    db.addSuspectRecord(state(64, kNow - 10));
    const QJAggregationRules rules{{0, 0}, {604800, 1.7976931348623157e308}};
    // The order matters: counting runs first and must see both rows, because the aggregation then
    // drops the expired one.
    const std::function<long()> operations[] = {
        [&] { return long(db.getNumberOfRecords()); },
        [&] { return db.aggregateRecords(rules); },
    };
    const long expected[] = {2, 1};
    for (size_t i = 0; i < std::size(operations); ++i) {
        // The future is declared outside the locked block on purpose. The destructor of a future
        // from std::async waits for its task, so destroying it with the mutex still held would
        // deadlock.
        std::future<long> result;
        {
            MutexLock hold(db.mutex());
            // The explicit async policy starts a thread at once. A deferred task would not run
            // until get, and wait_for would report deferred instead of timeout.
            result = std::async(std::launch::async, operations[i]);
            // Only a wrongly finished operation ends this wait early.
            EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
                << "operation " << i << " ran without the mutex";
        }
        // The mutex is free by now, so the operation can finish. The long limit only keeps a stuck
        // operation from passing as a slow one.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "operation " << i;
        EXPECT_EQ(result.get(), expected[i]) << "operation " << i;
    }
}

} // namespace

}  // namespace qj_motion_state_recorder_db_tests
