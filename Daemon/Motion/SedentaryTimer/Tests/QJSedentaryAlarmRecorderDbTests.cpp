// The sedentary alarm history: the insertion rules around a clock that went back, the since-query's
// bounds, the seven-day expiry and the finished-insert handler.
#include "Daemon/Motion/SedentaryTimer/QJSedentaryAlarmRecorderDb.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJSilo.h"

#include <gtest/gtest.h>

namespace {

class SedentaryHistory : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fHistory = std::make_unique<QJSedentaryAlarmRecorderDb>(false);
    }
    void TearDown() override {
        fHistory.reset();
        SqliteTest::TearDown();
    }
    void add(double startOffset, int32_t type = 0) {
        const double now = PVAbsoluteTimeGetCurrent();
        fHistory->addSuspectRecord({now + startOffset, now + startOffset + 1, type, false});
    }
    std::vector<double> starts(std::vector<QJSedentaryAlarmData> records = {}, bool all = true) {
        if (all)
            fHistory->getAllRecords(records);
        std::vector<double> out;
        for (const auto& r : records)
            out.push_back(r.startTime - PVAbsoluteTimeGetCurrent());
        return out;
    }

    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJSedentaryAlarmRecorderDb> fHistory;
};

TEST_F(SedentaryHistory, InsertionRulesWhenTheClockWentBack) {
    add(-100); // the first, unchecked
    add(50);   // in the future: the latest
    add(48);   // 2 s earlier than the latest: inserted, nothing deleted
    EXPECT_EQ(starts(), (std::vector<double>{-100, 48, 50}));
    add(47); // 3 s earlier than the latest: every record starting after now goes first
    EXPECT_EQ(starts(), (std::vector<double>{-100, 47}));
    EXPECT_EQ(fHistory->recordCount(), 2);
    EXPECT_EQ(fHistory->getNumberOfRecords(), 2);
}

TEST_F(SedentaryHistory, SinceQueriesAndTheSevenDayExpiry) {
    add(-700000);
    add(-600000);
    add(-10);
    add(0); // starts now: not yet in a since-query
    std::vector<QJSedentaryAlarmData> records;
    const double now = PVAbsoluteTimeGetCurrent();
    EXPECT_EQ(fHistory->getSedentaryAlarmDataSince(records, now - 600000), 100u);
    EXPECT_EQ(starts(records, false), (std::vector<double>{-600000, -10})); // since itself included
    records.clear();
    EXPECT_EQ(fHistory->getSedentaryAlarmDataSince(records, now + 100), 100u);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(fHistory->aggregateRecords({{0, 0}, {604800, DBL_MAX}}), 3);
    EXPECT_EQ(starts(), (std::vector<double>{-600000, -10, 0}));
    EXPECT_EQ(fHistory->recordCount(), 3);
    EXPECT_EQ(fHistory->aggregateRecords({{0, 0}, {604800, 3600}}), -1); // not an expiry rule
}

TEST_F(SedentaryHistory, FinishedInsertHandlerAndItsInvariant) {
    std::vector<int32_t> types;
    fHistory->setFinishedInsertHandler(QJSilo::main(),
                                       [&](const QJSedentaryAlarmData& r) { types.push_back(r.alarmType); });
    add(-5, 2);
    add(-4, 3);
    pvtest::drain();
    EXPECT_EQ(types, (std::vector<int32_t>{2, 3}));
    fHistory->setFinishedInsertHandler(nullptr, nullptr);
    add(-3, 1);
    pvtest::drain();
    EXPECT_EQ(types.size(), 2u);
    // The fault line is this recorder's constant, public.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(qjsqlitetest::runCapturingLogUntilAssertion(
                     [&] { fHistory->setFinishedInsertHandler(QJSilo::main(), nullptr); }),
                 "captured: SedentaryAlarm, Unable to set update finished handlers\n(.|\n)*assertion failure");
}

int refuseCommit(void*) {
    return 1; // the COMMIT becomes a ROLLBACK
}

// A flush whose commit fails stored nothing: the count and the handler hear of its records once, when a
// later flush stores them.
TEST_F(SedentaryHistory, AFlushWhoseCommitFailsNeitherCountsNorHandsOverItsRecords) {
    const double now = PVAbsoluteTimeGetCurrent();
    fHistory.reset();
    clock.setAbsoluteTime(400000000.0); // the database opens, but records wait for a plausible clock
    fHistory = std::make_unique<QJSedentaryAlarmRecorderDb>(false);
    std::vector<int32_t> types;
    fHistory->setFinishedInsertHandler(QJSilo::main(),
                                       [&](const QJSedentaryAlarmData& r) { types.push_back(r.alarmType); });
    fHistory->addSuspectRecord({now - 5, now - 4, 2, false});
    fHistory->addSuspectRecord({now - 3, now - 2, 3, false});
    ASSERT_EQ(fHistory->bufferedRecordCount(), 2u);
    clock.setAbsoluteTime(now);
    const int32_t before = fHistory->recordCount();

    sqlite3_commit_hook(fHistory->getDatabase()->getHandle(), refuseCommit, nullptr);
    EXPECT_FALSE(fHistory->setDatabaseAccessible());
    pvtest::drain();
    EXPECT_TRUE(types.empty());
    EXPECT_EQ(fHistory->recordCount(), before);
    EXPECT_EQ(fHistory->bufferedRecordCount(), 2u);

    sqlite3_commit_hook(fHistory->getDatabase()->getHandle(), nullptr, nullptr);
    EXPECT_TRUE(fHistory->setDatabaseAccessible());
    pvtest::drain();
    EXPECT_EQ(types, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(fHistory->recordCount(), before + 2);
    EXPECT_EQ(starts(), (std::vector<double>{-5, -3}));
}

TEST_F(SedentaryHistory, BeforeTheFirstUnlockQueriesAnswer109AndRecordsWait) {
    fHistory.reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fHistory = std::make_unique<QJSedentaryAlarmRecorderDb>(false);
    add(-5);
    std::vector<QJSedentaryAlarmData> records;
    EXPECT_EQ(fHistory->getSedentaryAlarmDataSince(records, 0), 109u);
    EXPECT_EQ(fHistory->bufferedRecordCount(), 1u);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_EQ(fHistory->getSedentaryAlarmDataSince(records, 0), 100u);
    EXPECT_EQ(records.size(), 1u);
}

} // namespace
