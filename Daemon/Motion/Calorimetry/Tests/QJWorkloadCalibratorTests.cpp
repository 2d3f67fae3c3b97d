// The workload calibrator's start: bootstrapping from the history's steady records of its activity type,
// within three weeks; and the exercise-minute estimator's neutral scaling.
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibrator.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibratorRecorderDb.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJSilo.h"

#include <gtest/gtest.h>

namespace {
class WorkloadCalibrator : public qjsqlitetest::SqliteTest {
protected:
    void TearDown() override {
        fDb.reset();
        SqliteTest::TearDown();
    }
    void add(uint32_t type, double value, double deviation, double age) {
        fDb->insertRecord({0, type, value, deviation, PVAbsoluteTimeGetCurrent() - age});
    }
    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJWorkloadCalibratorRecorderDb> fDb =
        std::make_shared<QJWorkloadCalibratorRecorderDb>(false);
};
} // namespace

TEST_F(WorkloadCalibrator, BootstrapsFromSteadyRecentRecordsOfItsType) {
    struct Case {
        const char* name;
        std::vector<std::tuple<uint32_t, double, double, double>> records; // type, value, deviation, age
        float value;
        double age; // of the last calibration; -1 for none
    } cases[] = {
        {"empty", {}, 1.0f, -1},
        {"all above 0.5", {{2065, 1.3, 0.6, 100}, {2065, 1.4, 0.51, 50}}, 1.0f, -1},
        {"steady ones", {{2065, 1.2, 0.5, 100}, {2065, 1.4, 0.2, 50}, {2065, 9, 0.8, 10}}, 1.3f, 50},
        {"other type and too old", {{2048, 1.2, 0.1, 100}, {2065, 1.6, 0.1, 1814401}}, 1.0f, -1},
    };
    for (const Case& c : cases) {
        fDb->deleteRecordsBefore(1e12);
        for (const auto& [type, value, deviation, age] : c.records)
            add(type, value, deviation, age);
        QJWorkloadCalibrator calibrator(2065, 0, fDb);
        EXPECT_FLOAT_EQ(calibrator.calibrationValue(), c.value) << c.name;
        if (c.age < 0)
            EXPECT_EQ(calibrator.lastCalibrationTime(), 0) << c.name;
        else
            EXPECT_DOUBLE_EQ(calibrator.lastCalibrationTime(), PVAbsoluteTimeGetCurrent() - c.age) << c.name;
        EXPECT_EQ(calibrator.entryStartTime(), 0) << c.name;
        EXPECT_EQ(calibrator.activityType(), 2065u) << c.name;
    }
}

TEST_F(WorkloadCalibrator, TrimmingKeepsTheNewestRowsOfTheTypeOnly) {
    // The other type's rows are the newest of the table: they must not count against the trimmed type.
    for (int i = 0; i < 5; ++i)
        add(2065, 1.0 + i, 0.1, 500 - i);
    add(2048, 2.0, 0.1, 100);
    add(2048, 2.5, 0.1, 90);
    fDb->trimRecordsForActivityType(3, 2065);
    std::vector<QJWorkloadCalibratorEntry> all;
    fDb->getAllRecords(all);
    std::vector<std::pair<uint32_t, double>> rows;
    for (const auto& e : all)
        rows.push_back({e.activityType, e.valueAverage});
    EXPECT_EQ(rows, (std::vector<std::pair<uint32_t, double>>{
                        {2065, 3}, {2065, 4}, {2065, 5}, {2048, 2}, {2048, 2.5}}));
    EXPECT_EQ(fDb->getNumberOfRecords(), 5) << "every row of every type";
}

TEST_F(WorkloadCalibrator, SteadyRecordsAreAtMostTheBoundAndUpdatesFindTheirRow) {
    add(2065, 1.1, 0.5, 300);
    add(2065, 1.2, 0.500001, 200);
    add(2065, 1.3, 0.2, 100);
    std::vector<QJWorkloadCalibratorEntry> steady;
    fDb->getRecordsForActivityType(steady, 2065, 0.5);
    ASSERT_EQ(steady.size(), 2u);
    EXPECT_EQ(steady[0].valueAverage, 1.1);
    EXPECT_EQ(steady[1].valueAverage, 1.3);
    QJWorkloadCalibratorEntry update = steady[1];
    update.valueAverage = 1.7;
    update.standardDeviation = 0.3;
    fDb->updateRecord(update);
    steady.clear();
    fDb->getRecordsForActivityType(steady, 2065, 0.5);
    ASSERT_EQ(steady.size(), 2u);
    EXPECT_EQ(steady[1].valueAverage, 1.7);
    EXPECT_EQ(steady[1].standardDeviation, 0.3);
}

TEST_F(WorkloadCalibrator, ARecordFromThePastReplacesTheRowsAfterIt) {
    std::vector<QJWorkloadCalibratorEntry> seen;
    fDb->setFinishedInsertHandler(QJSilo::main(),
                                  [&](const QJWorkloadCalibratorEntry& e) { seen.push_back(e); });
    const double now = PVAbsoluteTimeGetCurrent();
    fDb->addSuspectRecord({0, 2065, 1.0, 0.1, now - 100});
    fDb->addSuspectRecord({0, 2065, 1.1, 0.1, now - 96});
    fDb->addSuspectRecord({0, 2065, 1.2, 0.1, now - 99});
    pvtest::drain();
    std::vector<QJWorkloadCalibratorEntry> all;
    fDb->getAllRecords(all);
    std::vector<double> values;
    for (const auto& e : all)
        values.push_back(e.valueAverage);
    EXPECT_EQ(values, (std::vector<double>{1.0, 1.2}));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_GT(seen[2].recordId, seen[1].recordId);
    EXPECT_EQ(fDb->internalRecordCount(), 2);
    fDb->setFinishedInsertHandler(nullptr, nullptr);
}

TEST_F(WorkloadCalibrator, NothingHappensWhileLocked) {
    fDb.reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fDb = std::make_shared<QJWorkloadCalibratorRecorderDb>(false);
    add(2065, 1.1, 0.1, 100);
    fDb->updateRecord({0, 2065, 2, 0.1, 0});
    fDb->trimRecordsForActivityType(0, 2065);
    fDb->deleteRecordsBefore(1e12);
    std::vector<QJWorkloadCalibratorEntry> out;
    fDb->getRecordsForActivityType(out, 2065, 1);
    fDb->getAllRecords(out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(fDb->getNumberOfRecords(), -1);
    QJWorkloadCalibratorEntry newest;
    fDb->addSuspectRecord({0, 2065, 1.1, 0.1, PVAbsoluteTimeGetCurrent()});
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_EQ(fDb->getNumberOfRecords(), 1) << "the buffered record only";
}

TEST(QJExerciseMinuteEstimatorTest, StartsWithANeutralScalingFactor) {
    EXPECT_EQ(QJExerciseMinuteEstimator().intensityScalingFactor(), 1.0);
}
