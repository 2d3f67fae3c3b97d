// The exercise-minute history: the incremental query against the client's newest minute (from the start,
// from another database, from ahead of the table, from the newest row), expiry, and the stored-minute
// handler.
#include "Daemon/Motion/ExerciseMinute/QJExerciseMinuteRecorderDb.h"

#include "Daemon/Core/Sqlite/QJActivityAggregator.h"
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <memory>
#include <sqlite3.h>
#include <vector>

namespace {

class ExerciseMinuteHistory : public qjsqlitetest::SqliteTest {
protected:
    // Each test starts with three minutes, 600, 540 and 480 s old, which the table numbers 1, 2
    // and 3. The expected ids and expiry ages below rest on these values.
    void SetUp() override {
        SqliteTest::SetUp();
        fHistory = std::make_unique<QJExerciseMinuteRecorderDb>(false);
        fNow = PVAbsoluteTimeGetCurrent();
        for (int i = 0; i < 3; ++i)
            fHistory->addSuspectRecord({0, fNow - 600 + 60 * i, {}});
    }
    void TearDown() override {
        // The recorder goes before the base class tears down the environment its database lives
        // in.
        fHistory.reset();
        SqliteTest::TearDown();
    }
    // Takes the client's record by value because the query wants a non-const reference, which the
    // const cases could not supply. Along the way it checks that each returned row names this
    // database.
    std::vector<int32_t> idsSince(QJExerciseMinuteData mostRecent, int32_t* rc = nullptr) {
        std::vector<QJExerciseMinuteData> out;
        const int32_t result = fHistory->queryExerciseMinuteDataSince(mostRecent, out);
        if (rc)
            *rc = result;
        std::vector<int32_t> ids;
        for (const auto& r : out) {
            ids.push_back(r.recordId);
            EXPECT_EQ(r.identifier, identifier());
        }
        return ids;
    }
    std::string identifier() { return fHistory->getDatabase()->getUUID().value_or(""); }

    pvtest::VirtualClockScope fClock;
    std::unique_ptr<QJExerciseMinuteRecorderDb> fHistory;
    double fNow = 0;
};

TEST_F(ExerciseMinuteHistory, QueryFromTheClientsNewestMinute) {
    ASSERT_FALSE(identifier().empty());
    // The query includes the given id, so 3 yields {3} and 2 yields {2, 3}. An id of 9 exceeds the
    // newest, 3, and a foreign identifier makes the id meaningless; both start again at 1.
    struct Case {
        const char* name;
        QJExerciseMinuteData mostRecent;
        std::vector<int32_t> ids;
    } cases[] = {
        {"record id 0 and no identifier: everything", {0, 0, {}}, {1, 2, 3}},
        {"another database: everything again", {3, 0, "0000-not-this-one"}, {1, 2, 3}},
        {"an id ahead of the table: everything again", {9, 0, identifier()}, {1, 2, 3}},
        {"the newest id: that row again", {3, 0, identifier()}, {3}},
        {"the same database in other case",
         {2, 0,
          [&] {
              // A case-sensitive comparison would see another database wherever lowering changed a
              // letter, and return {1, 2, 3}.
              std::string s = identifier();
              for (char& c : s)
                  c = char(std::tolower(static_cast<unsigned char>(c)));
              return s;
          }()},
         {2, 3}},
    };
    for (const auto& c : cases) {
        int32_t rc = 0;
        EXPECT_EQ(idsSince(c.mostRecent, &rc), c.ids) << c.name;
        EXPECT_EQ(rc, QJExerciseMinuteRecorderDb::kResultDone) << c.name;
    }
}

// Both causes of a reset write the same line. The newest id is 3 even for the foreign identifier,
// because the query reads that row before comparing identifiers.
TEST_F(ExerciseMinuteHistory, AResetNamesTheNewestRowAndTheClientsId) {
    struct Case {
        const char* name;
        QJExerciseMinuteData mostRecent;
        const char* line;
    } cases[] = {
        {"another database", {3, 0, "0000-not-this-one"},
         "ExerciseMinute, Potential DB reset / roll back, returning all records to clients,mru.recordId,3,"
         "record.recordId,3"},
        {"an id ahead of the table", {9, 0, identifier()},
         "ExerciseMinute, Potential DB reset / roll back, returning all records to clients,mru.recordId,3,"
         "record.recordId,9"},
    };
    for (const auto& c : cases) {
        pvtest::LogCapture log;
        EXPECT_EQ(idsSince(c.mostRecent), (std::vector<int32_t>{1, 2, 3})) << c.name;
        const std::vector<std::string> lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name;
    }
}

// The fault line (public, as this recorder's own constant) reaches the log before the assertion, which
// names this recorder's source and function.
TEST_F(ExerciseMinuteHistory, AHandlerWithoutItsSiloEndsTheDaemonWithTheRecordersFault) {
    // This style runs the test again from the start in a fresh child process, which avoids forking
    // while other threads may hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A silo without a handler is the broken pairing; giving neither is accepted, as a later test
    // does to remove its handler.
    EXPECT_DEATH(qjsqlitetest::runCapturingLogUntilAssertion(
                     [&] { fHistory->setFinishedInsertHandler(QJSilo::main(), nullptr); }),
        "captured: ExerciseMinute, Un-initialized DB update finished handler\\.\n(.|\n)*"
        "QJExerciseMinuteRecorderDb\\.cpp:[0-9]+: assertion failure in .*"
        "QJExerciseMinuteRecorderDb::setFinishedInsertHandler");
}

TEST_F(ExerciseMinuteHistory, ExpiryOnlyWithRulesOfExpiry) {
    // A refused rule returns before the transaction begins, so all three rows are still there
    // afterwards.
    EXPECT_EQ(fHistory->aggregateRecords({{604800, 60}}), -1) << "an aggregating rule";
    EXPECT_EQ(fHistory->aggregateRecords({}), -1);
    EXPECT_EQ(fHistory->getNumberOfRecords(), 3);
    // Only the last rule counts, so {0, 0} does not empty the table. Of the ages 600, 540 and 480,
    // just the first exceeds 550.
    EXPECT_EQ(fHistory->aggregateRecords({{0, 0}, {550, DBL_MAX}}), 2) << "the minute 600 s old goes";
    EXPECT_EQ(idsSince({}), (std::vector<int32_t>{2, 3}));
}

// An expiry whose commit fails (a full disk: SQLite ends the transaction itself) deleted nothing: the
// notifier's aggregator hears of a failure, the count stays the table's, and the next expiry deletes.
TEST_F(ExerciseMinuteHistory, AnExpiryWhoseCommitFailsReportsAFailure) {
    // The aggregator needs shared ownership, so the recorder moves out of the fixture, whose
    // TearDown then resets an empty pointer.
    std::shared_ptr<QJExerciseMinuteRecorderDb> history = std::move(fHistory);
    QJActivityAggregator<QJExerciseMinuteData, QJActivityDB::ClassCDataProtectionPolicy> aggregator(history);
    aggregator.setExpirationRule(604800);
    // The clock moves on by 604250 s, making the minutes 604850, 604790 and 604730 s old. Only the
    // first is beyond 604800.
    fClock.advance(604800 - 550); // the oldest of the three minutes is now past the seven days

    bool full = true;
    QJSqliteEnvironment environment = QJSqliteEnvironment::current();
    // The hook captures the flag by reference, so clearing the flag later lets commits through
    // without installing a new environment. A result of 0 means no fault.
    environment.commitFault = [&full](const std::string&) { return full ? SQLITE_FULL : 0; };
    QJSqliteEnvironment::set(environment);
    EXPECT_EQ(aggregator.aggregateRecords(), -1);
    EXPECT_EQ(history->getDatabase()->transactionCount(), 0);
    // This number is counted from the table and the next comes from the recorder's own counter.
    // Both are checked because the counter was already lowered to 2 inside the failed transaction
    // and must be restored.
    EXPECT_EQ(history->getNumberOfRecords(), 3);
    EXPECT_EQ(history->internalRecordCount(), 3);

    full = false;
    EXPECT_EQ(aggregator.aggregateRecords(), 2);
    EXPECT_EQ(history->internalRecordCount(), 2);
    // Removed before the test ends, since the hook refers to a local variable.
    environment.commitFault = nullptr;
    QJSqliteEnvironment::set(environment);
}

TEST_F(ExerciseMinuteHistory, AStoredMinuteIsHandedOnWithItsIdAndDatabase) {
    std::vector<QJExerciseMinuteData> seen;
    fHistory->setFinishedInsertHandler(QJSilo::main(), [&](QJExerciseMinuteData r) { seen.push_back(r); });
    fHistory->addSuspectRecord({0, fNow - 100, {}});
    // The handler runs asynchronously on its silo, so it has not been called for certain until the
    // queue is drained.
    pvtest::drain();
    ASSERT_EQ(seen.size(), 1u);
    // The record was added with id 0 and no identifier; the id comes from the insert, the fourth
    // in this table, and the identifier from the database.
    EXPECT_EQ(seen[0].recordId, 4);
    EXPECT_DOUBLE_EQ(seen[0].startTime, fNow - 100);
    EXPECT_EQ(seen[0].identifier, identifier());
    // The handler writes to a local vector, so it is taken out before that vector goes away.
    fHistory->setFinishedInsertHandler(nullptr, nullptr);
}

TEST_F(ExerciseMinuteHistory, NothingWhileLocked) {
    // The open recorder is closed first, so the new one meets the locked device when it is
    // constructed.
    fHistory.reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fHistory = std::make_unique<QJExerciseMinuteRecorderDb>(false);
    std::vector<QJExerciseMinuteData> out;
    QJExerciseMinuteData none;
    EXPECT_EQ(fHistory->queryExerciseMinuteDataSince(none, out),
              QJExerciseMinuteRecorderDb::kResultNotAvailable);
    EXPECT_EQ(fHistory->getNumberOfRecords(), -1);
    // The rule is a valid one for expiry, so the -1 is due to the lock and not to the rule.
    EXPECT_EQ(fHistory->aggregateRecords({{604800, DBL_MAX}}), -1);
    fHistory->addSuspectRecord({0, fNow, {}});
    EXPECT_EQ(fHistory->bufferedRecordCount(), 1u);
    // Unlocking lets the recorder open its database and store the waiting minute, but only as the
    // queue runs, hence the drain before counting 3 + 1 rows.
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_EQ(fHistory->getNumberOfRecords(), 4) << "the buffered minute joins the stored ones";
}

} // namespace
