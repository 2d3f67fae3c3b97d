// The elevation history: cumulative offsets across a producer restart, unchanged counts, overlapping
// starts, the whole-span range query, expiry through the aggregator, the finished-insert handler and the
// buffer kept until the first unlock.
#include "Daemon/Motion/Elevation/QJElevationRecorderDb.h"

#include "Daemon/Core/Sqlite/QJActivityAggregator.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJSilo.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <utility>

namespace {

class ElevationHistory : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fHistory = std::make_shared<QJElevationRecorderDb>(false);
        fNow = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        fHistory.reset();
        SqliteTest::TearDown();
    }
    void add(double start, double end, uint32_t up, uint32_t down) {
        QJSignificantElevation r;
        r.startTime = fNow + start;
        r.endTime = fNow + end;
        r.elevationAscended = up;
        r.elevationDescended = down;
        fHistory->addSuspectRecord(r);
    }
    struct Row {
        double start, end;
        uint32_t up, down;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows(std::vector<QJSignificantElevation> records = {}, bool all = true) {
        if (all)
            fHistory->getAllRecords(records);
        std::vector<Row> out;
        for (const auto& r : records)
            out.push_back({r.startTime - fNow, r.endTime - fNow, r.elevationAscended, r.elevationDescended});
        return out;
    }

    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJElevationRecorderDb> fHistory;
    double fNow = 0;
};

TEST_F(ElevationHistory, CountsContinueAcrossAProducerRestart) {
    add(-100, -90, 300, 0);
    add(-80, -70, 300, 0); // unchanged counts: nothing stored
    EXPECT_EQ(rows(), (std::vector<Row>{{-100, -90, 300, 0}}));
    fHistory->resetRunningState(); // the producer starts again from 0
    add(-60, -50, 100, 0);
    add(-40, -30, 100, 20);
    EXPECT_EQ(rows(), (std::vector<Row>{{-100, -90, 300, 0}, {-60, -50, 400, 0}, {-40, -30, 400, 20}}));
    // A new history object over the same table continues from the latest row too.
    fHistory = std::make_shared<QJElevationRecorderDb>(false);
    add(-20, -10, 5, 0);
    EXPECT_EQ(rows().back(), (Row{-20, -10, 405, 20}));
}

TEST_F(ElevationHistory, OverlappingStartsAreMovedToTheLatestEnd) {
    add(-100, -60, 100, 0);
    add(-70, -40, 200, 0);  // starts before the latest end
    add(-105, -20, 300, 0); // starts before the latest start (a restarted span), ends after it
    EXPECT_EQ(rows(), (std::vector<Row>{{-100, -60, 100, 0}, {-60, -40, 200, 0}, {-40, -20, 300, 0}}));
}

TEST_F(ElevationHistory, RangeQueryReturnsWholeSpansOnly) {
    add(-100, -90, 100, 0);
    add(-80, -70, 200, 0);
    add(-60, -50, 300, 0);
    std::vector<QJSignificantElevation> records;
    fHistory->getRecordsBetween(records, fNow - 85, fNow - 50);
    EXPECT_EQ(rows(records, false), (std::vector<Row>{{-80, -70, 200, 0}, {-60, -50, 300, 0}}));
    records.clear();
    fHistory->getRecordsBetween(records, fNow - 75, fNow - 50); // cuts the second span
    EXPECT_EQ(rows(records, false), (std::vector<Row>{{-60, -50, 300, 0}}));
    EXPECT_NE(records[0].sourceId, (std::array<uint8_t, 16>{}));
}

TEST_F(ElevationHistory, ExpiryNeedsTheExpirationRule) {
    add(-700000, -699990, 100, 0);
    add(-699990, -699980, 150, 0);
    add(-10, -5, 200, 0);
    QJActivityAggregator<QJSignificantElevation, QJActivityDB::ClassCDataProtectionPolicy> aggregator(
        fHistory);
    EXPECT_FALSE(aggregator.setExpirationRule(-1));
    // No expiration rule yet, though a thinning rule would mark the second old row: nothing is
    // touched, and the fault is logged.
    ASSERT_TRUE(aggregator.addAggregationRule(86400, 60));
    pvtest::LogCapture faults;
    aggregator.aggregateRecords();
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_TRUE(faults.contains("Programmer error, we expect an expiration record!"));
    ASSERT_TRUE(aggregator.setExpirationRule(604800));
    EXPECT_EQ(aggregator.estimateRecordsNeeded(), int32_t(86400 / double(2.56f)) + (604800 - 86400) / 60);
    aggregator.aggregateRecords();
    EXPECT_EQ(rows(), (std::vector<Row>{{-10, -5, 200, 0}}));
    EXPECT_EQ(fHistory->getNumberOfRecords(), 1);
}

// A negative expiration age changes no rule; the fault goes to the legacy log too, as an error line.
TEST_F(ElevationHistory, ANegativeExpirationAgeIsRefusedAndLoggedToBothLogs) {
    QJActivityAggregator<QJSignificantElevation, QJActivityDB::ClassCDataProtectionPolicy> aggregator(
        fHistory);
    pvtest::LogCapture faults;
    QJLegacyLineCapture legacy;
    EXPECT_FALSE(aggregator.setExpirationRule(-5));
    ASSERT_EQ(aggregator.rules().size(), 1u);
    EXPECT_EQ(aggregator.rules()[0].age, 0);
    EXPECT_EQ(aggregator.rules()[0].interval, 0);
    const std::string text = "Programmer error, this expiration rule with time -5.000000is not valid.";
    EXPECT_TRUE(faults.contains(text));
    EXPECT_EQ(legacy.levelOf(text + "\n"), 0);
}

TEST_F(ElevationHistory, AggregationThinsOldRowsByTheRules) {
    // Rows every 20 s, a day and a half to two days old, and two fresh ones 10 s apart.
    for (int i = 0; i < 6; ++i)
        add(-172800 + 20 * i, -172790 + 20 * i, 100 * uint32_t(i + 1), 0);
    add(-30, -25, 700, 0);
    add(-20, -15, 800, 0);
    QJActivityAggregator<QJSignificantElevation, QJActivityDB::ClassCDataProtectionPolicy> aggregator(
        fHistory);
    ASSERT_TRUE(aggregator.addAggregationRule(129600, 60));
    ASSERT_TRUE(aggregator.setExpirationRule(604800));
    EXPECT_EQ(aggregator.aggregateRecords(), 4);
    // The old rows keep one every 60 s; the young ones all stay.
    EXPECT_EQ(
        rows(),
        (std::vector<Row>{
            {-172800, -172790, 100, 0}, {-172740, -172730, 400, 0}, {-30, -25, 700, 0}, {-20, -15, 800, 0}}));
}

TEST_F(ElevationHistory, WhenEveryRowExpiresOneAgedRowKeepsTheCounts) {
    add(-900000, -899990, 100, 10);
    add(-800000, -799990, 300, 40);
    QJActivityAggregator<QJSignificantElevation, QJActivityDB::ClassCDataProtectionPolicy> aggregator(
        fHistory);
    ASSERT_TRUE(aggregator.setExpirationRule(604800));
    EXPECT_EQ(aggregator.aggregateRecords(), 1);
    EXPECT_EQ(rows(), (std::vector<Row>{{-604800, -604800, 300, 40}}));
    // The counts go on from the aged row.
    fHistory->resetRunningState();
    add(-10, -5, 5, 0);
    EXPECT_EQ(rows().back(), (Row{-10, -5, 305, 40}));
}

TEST_F(ElevationHistory, FinishedInsertHandlerGetsEachStoredRecord) {
    std::vector<std::pair<int32_t, uint32_t>> seen;
    fHistory->setFinishedInsertHandler(QJSilo::main(), [&](const QJSignificantElevation& r) {
        seen.push_back({r.recordId, r.elevationAscended});
    });
    add(-30, -20, 100, 0);
    add(-20, -10, 100, 0); // not stored: no handler call
    add(-10, -5, 150, 0);
    pvtest::drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, 100u);
    EXPECT_EQ(seen[1].second, 150u);
    EXPECT_GT(seen[1].first, seen[0].first);
    EXPECT_DEATH(fHistory->setFinishedInsertHandler(QJSilo::main(), nullptr), "assertion failure");
    fHistory->setFinishedInsertHandler(nullptr, nullptr);
}

TEST_F(ElevationHistory, WhileLockedNothingIsStoredUntilUnlockThenTheBufferInOrder) {
    fHistory.reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fHistory = std::make_shared<QJElevationRecorderDb>(false);
    add(-30, -20, 100, 0);
    add(-20, -10, 250, 0);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(fHistory->bufferedRecordCount(), 2u);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_EQ(rows(), (std::vector<Row>{{-30, -20, 100, 0}, {-20, -10, 250, 0}}));
}

// Workouts before the first unlock: the controller restarts its producer at each session while the
// records still wait in the buffer. Each restart takes effect where it came among them, so the second
// session's counts go on from the first's rather than going back below them (a delta across the two
// then wrapped to nearly 2^32 cm).
TEST_F(ElevationHistory, ARestartWhileLockedTakesEffectWhereItCameInTheBuffer) {
    fHistory.reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fHistory = std::make_shared<QJElevationRecorderDb>(false);
    std::vector<QJSignificantElevation> handed;
    fHistory->setFinishedInsertHandler(QJSilo::main(),
                                       [&](const QJSignificantElevation& r) { handed.push_back(r); });
    fHistory->resetRunningState(); // the first session: nothing buffered yet
    add(-60, -50, 100, 0);
    add(-50, -40, 300, 0);
    fHistory->resetRunningState(); // the second session
    fHistory->resetRunningState(); // and a stop with no record between: the same restart
    add(-30, -20, 100, 0);
    add(-20, -10, 150, 50);
    fHistory->resetRunningState(); // a third session, whose first record comes after the unlock
    EXPECT_EQ(fHistory->bufferedRecordCount(), 4u);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    add(-5, -1, 20, 0);
    pvtest::drain();
    const std::vector<Row> expected{
        {-60, -50, 100, 0}, {-50, -40, 300, 0}, {-30, -20, 400, 0}, {-20, -10, 450, 50}, {-5, -1, 470, 50}};
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(rows(handed, false), expected);
    const auto delta = [&] {
        std::vector<QJSignificantElevation> span;
        fHistory->getRecordsBetween(span, fNow - 50, fNow);
        return span.back().elevationAscended - span.front().elevationAscended;
    }();
    EXPECT_EQ(delta, 170u);
    fHistory->setFinishedInsertHandler(nullptr, nullptr);
}

// The buffer overflows and drops the record the restart followed: the restart holds for the records
// that remain.
TEST_F(ElevationHistory, ARestartAfterARecordTheOverflowDroppedHoldsForTheRest) {
    QJDaemonSettings::instance()->set("ActivityInMemoryBufferSize", 1);
    fHistory = std::make_shared<QJElevationRecorderDb>(false);
    add(-90, -80, 100, 0);
    const double now = fNow;
    clock.setAbsoluteTime(400000000.0); // records wait for a plausible clock
    add(-60, -50, 150, 0);
    fHistory->resetRunningState();
    add(-40, -30, 30, 0);
    add(-30, -20, 60, 0); // drops the first buffered record
    EXPECT_EQ(fHistory->bufferedRecordCount(), 2u);
    clock.setAbsoluteTime(now);
    add(-10, -5, 70, 0);
    EXPECT_EQ(rows(), (std::vector<Row>{
                          {-90, -80, 100, 0}, {-40, -30, 130, 0}, {-30, -20, 160, 0}, {-10, -5, 170, 0}}));
}

int refuseCommit(void*) {
    return 1; // the COMMIT becomes a ROLLBACK
}

// A flush whose commit fails stored nothing: its next try works out the same rows, the restart among the
// buffered records included.
TEST_F(ElevationHistory, AFailedFlushTriesTheRestartAgainFromTheSameBase) {
    add(-90, -80, 200, 0);
    fHistory.reset();
    clock.setAbsoluteTime(400000000.0); // the database opens, but records wait for a plausible clock
    fHistory = std::make_shared<QJElevationRecorderDb>(false);
    add(-60, -50, 100, 0);
    fHistory->resetRunningState();
    add(-30, -20, 50, 0);
    ASSERT_EQ(fHistory->bufferedRecordCount(), 2u);
    clock.setAbsoluteTime(fNow);
    sqlite3_commit_hook(fHistory->getDatabase()->getHandle(), refuseCommit, nullptr);
    EXPECT_FALSE(fHistory->setDatabaseAccessible());
    EXPECT_EQ(fHistory->bufferedRecordCount(), 2u);
    sqlite3_commit_hook(fHistory->getDatabase()->getHandle(), nullptr, nullptr);
    EXPECT_TRUE(fHistory->setDatabaseAccessible());
    EXPECT_EQ(rows(), (std::vector<Row>{{-90, -80, 200, 0}, {-60, -50, 300, 0}, {-30, -20, 350, 0}}));
}

} // namespace
