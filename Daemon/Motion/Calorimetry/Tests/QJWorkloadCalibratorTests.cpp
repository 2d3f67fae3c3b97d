// The workload calibrator's start: bootstrapping from the history's steady records of its activity type,
// within three weeks; and the exercise-minute estimator's neutral scaling.
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibrator.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibratorRecorderDb.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

namespace {
class WorkloadCalibrator : public qjsqlitetest::SqliteTest {
protected:
    void TearDown() override {
        fDb.reset();
        SqliteTest::TearDown();
    }
    void add(uint32_t type, double value, double deviation, double age) {
        fDb->insert({0, type, value, deviation, PVAbsoluteTimeGetCurrent() - age});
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

TEST(QJExerciseMinuteEstimatorTest, StartsWithANeutralScalingFactor) {
    EXPECT_EQ(QJExerciseMinuteEstimator().intensityScalingFactor(), 1.0);
}
