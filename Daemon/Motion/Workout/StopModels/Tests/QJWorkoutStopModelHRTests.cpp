// The heart-rate stop model driven through the per-epoch fixture: the 61-entry history before any epoch
// counts as low, the stop after 61 low epochs of 75, low confidence, repeated entries, the base threshold
// and the quiet-wrist condition. Resting rate 65 and age 30 (the inputs' defaults): reserve 122 bpm.
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModelHR.h"
#include "Daemon/Motion/Workout/StopModels/Tests/StopModelFixture.h"

#include <gtest/gtest.h>

namespace {

using StopModelFixture::Driver;
using StopModelFixture::Epoch;

const Epoch kHard{.hr = 160, .hrConfidence = 1}; // 77.9 % of reserve
const Epoch kEasy{.hr = 80, .hrConfidence = 1};  // 12.3 %

int queueSum(const QJWorkoutStopModelHR& m) {
    int sum = 0;
    for (size_t i = 0; i < m.lowExertionQueue().size(); ++i)
        sum += m.lowExertionQueue()[i];
    return sum;
}

} // namespace

TEST(WorkoutStopModelHR, NoEpochIsLowBeforeTheHistoryHolds61Entries) {
    Driver d;
    QJWorkoutStopModelHR m;
    d.run(m, {{60, kEasy}});
    EXPECT_EQ(m.statistics().baselineExertion, QJWorkoutStopModel::kUnknown);
    EXPECT_FALSE(m.statistics().isLowExertion);
    EXPECT_EQ(m.lowExertionQueue().size(), 60u);
    EXPECT_EQ(queueSum(m), 0);
    EXPECT_NEAR(m.statistics().currentExertion, 15 * 100.0 / 122, 1e-9);
    d.run(m, {{1, kEasy}});
    EXPECT_NEAR(m.statistics().baselineExertion, 15 * 100.0 / 122, 1e-9);
}

TEST(WorkoutStopModelHR, ARateBelowRestingIsNotLowBeforeTheBaseline) {
    // Below the resting rate the exertion is negative, under the missing baseline's threshold of 0; with
    // no baseline yet the epoch still is not low and pushes 0 (the machine models read the flag).
    const Epoch resting{.hr = 50, .hrConfidence = 1}; // -12.3 %
    Driver d;
    QJWorkoutStopModelHR m;
    d.run(m, {{59, kHard}, {1, resting}});
    EXPECT_LT(m.statistics().currentExertion, 0);
    EXPECT_FALSE(m.statistics().isLowExertion);
    EXPECT_EQ(m.lowExertionQueue().size(), 60u);
    EXPECT_EQ(queueSum(m), 0);
    // The 61st entry brings the baseline (77.9 %), under whose threshold the same rate is low.
    d.run(m, {{1, resting}});
    EXPECT_TRUE(m.statistics().isLowExertion);
    EXPECT_EQ(queueSum(m), 1);
}

TEST(WorkoutStopModelHR, StopsAfter61LowEpochsDatedFiveMinutesBack) {
    // The hard epochs set the baseline (77.9 %, base threshold 46.4 %) and push 0; every easy epoch after
    // them is low and pushes 1, and the 61st makes the counter 81.3.
    struct Case {
        float vm;
        int stopEpoch;
    } cases[] = {
        {0, 122}, {17.9f, 122}, {18, -1}, // a busy wrist pushes nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vm);
        Driver d;
        QJWorkoutStopModelHR m;
        Epoch easy = kEasy;
        easy.vm = c.vm;
        const auto r = d.run(m, {{61, kHard}, {61, easy}});
        EXPECT_EQ(r.firstStopEpoch, c.stopEpoch);
        EXPECT_TRUE(m.statistics().isLowExertion);
        if (c.stopEpoch > 0) {
            EXPECT_EQ(r.firstStop.reason, QJWorkoutStopDetectionEvent::kHeartRate);
            EXPECT_EQ(r.firstStop.timestamp, r.firstStopTime - 300);
        } else {
            EXPECT_EQ(m.lowExertionQueue().size(), 61u) << "the low epochs pushed nothing";
        }
    }
}

TEST(WorkoutStopModelHR, TenLowConfidenceEpochsForgetTheExertion) {
    for (int lowEpochs : {9, 10}) {
        SCOPED_TRACE(lowEpochs);
        Driver d;
        QJWorkoutStopModelHR m;
        Epoch doubtful = kHard;
        doubtful.hrConfidence = 0.5;
        d.run(m, {{5, kHard}, {lowEpochs, doubtful}});
        const auto& s = m.statistics();
        EXPECT_TRUE(s.isLowConfidence);
        if (lowEpochs == 10) {
            EXPECT_EQ(s.currentExertion, QJWorkoutStopModel::kUnknown);
            EXPECT_EQ(s.confidence, 0);
        } else {
            EXPECT_NEAR(s.currentExertion, 95 * 100.0 / 122, 1e-9);
            EXPECT_EQ(s.confidence, 1);
        }
        EXPECT_EQ(m.lowExertionQueue().size(), 5u) << "low-confidence epochs push nothing";
        EXPECT_EQ(m.historySize(), 5u + size_t(lowEpochs)) << "0.5 is above the history's 0.39";
        // The next confident epoch has no previous exertion to differ from.
        d.run(m, {{1, kEasy}});
        EXPECT_EQ(m.statistics().exertionDelta, 0);
        d.run(m, {{1, kHard}});
        EXPECT_NEAR(m.statistics().exertionDelta, 80 * 100.0 / 122, 1e-9);
    }
}

TEST(WorkoutStopModelHR, ARepeatedEntryIsIgnored) {
    Driver d;
    QJWorkoutStopModelHR m;
    d.run(m, {{3, kHard}});
    // Without new entries the gather answers the last one for 10 s (three epochs), then fails.
    d.run(m, {{5, Epoch{}}});
    EXPECT_EQ(m.lowExertionQueue().size(), 3u);
    EXPECT_EQ(m.historySize(), 3u);
}

TEST(WorkoutStopModelHR, BaseThresholdAndFixedThreshold) {
    struct Case {
        double baseline, threshold;
    } cases[] = {{20, 10}, {35, 25}, {60, 37.5}, {85, 50}, {100, 65}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(QJWorkoutStopModelHR::baseThreshold(c.baseline), c.threshold) << c.baseline;
    EXPECT_EQ(QJWorkoutStopModelHR().lowExertionThreshold(), 25);
    EXPECT_EQ(QJWorkoutStopModelHR(14).lowExertionThreshold(), 25);
    EXPECT_EQ(QJWorkoutStopModelHR(22).lowExertionThreshold(), 50);
    EXPECT_EQ(QJWorkoutStopModelHR(11).lowExertionThreshold(), 50);
}

TEST(WorkoutStopModelHR, AnEpochWithoutHeartRateReserveIsPassedOver) {
    Driver d;
    d.inputs().fBodyMetrics.age = 300; // 208 - 210 - 65 < 0
    QJWorkoutStopModelHR m;
    const auto r = d.run(m, {{61, kHard}, {80, kEasy}});
    EXPECT_EQ(r.firstStopEpoch, -1);
    EXPECT_EQ(m.statistics().currentExertion, QJWorkoutStopModel::kUnknown);
    EXPECT_EQ(m.lowExertionQueue().size(), 0u);
}
