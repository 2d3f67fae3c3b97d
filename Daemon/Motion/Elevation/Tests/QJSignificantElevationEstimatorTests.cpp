// The significant-elevation estimator: the idle 2 m detection, climbing in steps, the 12-reading
// timeout of positive buffers, the pending queue, commit spans and readings with unusable times.
#include "Daemon/Motion/Elevation/QJSignificantElevationEstimator.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kT = 700000000.0;

// An estimator idle at a settled reference of 0 m.
QJSignificantElevationEstimator settled() {
    QJSignificantElevationEstimator e("Test");
    e.setReference(10, 0.0);
    return e;
}

TEST(QJSignificantElevationEstimator, ANewEstimatorStartsIdleAndSaysSo) {
    pvtest::LogCapture log;
    const QJSignificantElevationEstimator e("Workout");
    EXPECT_TRUE(log.contains("init ElevationLabel, Workout"));
    EXPECT_EQ(e.label(), "Workout");
    EXPECT_EQ(e.ascendingState(), 0);
    EXPECT_EQ(e.referenceAltitude(), 0.0);
    EXPECT_EQ(e.bufferedElevation(), 0.0);
    EXPECT_EQ(e.pendingCount(), 0u);
}

TEST(QJSignificantElevationEstimator, IdleRiseOf2Point5MetresCommits249Centimetres) {
    auto e = settled();
    e.processFilteredAltitude(kT, 2.5f, 1, kT);
    EXPECT_EQ(e.record().elevationAscended, 249u);
    EXPECT_EQ(e.record().elevationDescended, 0u);
    EXPECT_EQ(e.record().endTime, kT);
    EXPECT_EQ(e.record().startTime, kT - 60); // the first commit
    EXPECT_EQ(e.ascendingState(), 1);
    EXPECT_DOUBLE_EQ(e.referenceAltitude(), 2.5);
}

TEST(QJSignificantElevationEstimator, ClimbingInStepsCommitsOnTheSeventhStepAndEndsOnTheTurn) {
    auto e = settled();
    float h = 2.5f;
    e.processFilteredAltitude(kT, h, 1, kT);
    const uint32_t first = e.record().elevationAscended;
    for (int step = 1; step <= 6; ++step) {
        h += 0.3f;
        e.processFilteredAltitude(kT + step, h, 1, kT + step);
        EXPECT_EQ(e.record().elevationAscended, first) << step;
    }
    h += 0.3f;
    e.processFilteredAltitude(kT + 7, h, 1, kT + 7);
    EXPECT_NEAR(double(e.record().elevationAscended - first), 209, 1);
    EXPECT_EQ(e.record().startTime, kT); // the previous end
    EXPECT_EQ(e.record().endTime, kT + 7);
    // One more step is buffered, then the altitude turns below the reference: committed, idle again.
    e.processFilteredAltitude(kT + 8, h + 0.3f, 1, kT + 8);
    const uint32_t before = e.record().elevationAscended;
    e.processFilteredAltitude(kT + 9, h, 1, kT + 9);
    EXPECT_GT(e.record().elevationAscended, before);
    EXPECT_EQ(e.ascendingState(), 0);
    EXPECT_EQ(e.bufferedElevation(), 0.0);
}

TEST(QJSignificantElevationEstimator, OnlyPositiveBuffersTimeOutAfter12Readings) {
    for (float sign : {1.0f, -1.0f}) {
        auto e = settled();
        e.processFilteredAltitude(kT, sign * 2.5f, 1, kT);
        // One buffered step, then readings that neither extend nor end the change.
        e.processFilteredAltitude(kT + 1, sign * 2.9f, 1, kT + 1);
        const QJSignificantElevation afterStep = e.record();
        for (int i = 2; i <= 12; ++i)
            e.processFilteredAltitude(kT + i, sign * 2.9f, 1, kT + i);
        if (sign > 0) {
            EXPECT_GT(e.record().elevationAscended, afterStep.elevationAscended);
            EXPECT_EQ(e.ascendingState(), 0);
        } else {
            EXPECT_EQ(e.record().elevationDescended, afterStep.elevationDescended);
            EXPECT_EQ(e.ascendingState(), -1);
            EXPECT_LT(e.bufferedElevation(), 0);
        }
    }
}

TEST(QJSignificantElevationEstimator, ACommitWhosePreviousEndIsInTheFutureStartsAMinuteBack) {
    auto e = settled();
    e.processFilteredAltitude(kT + 100, 2.5f, 1, kT + 100);
    ASSERT_EQ(e.record().endTime, kT + 100);
    e.reset();
    e.setReference(10, 0.0);
    e.processFilteredAltitude(kT, -2.5f, 1, kT);
    EXPECT_EQ(e.record().startTime, kT - 60);
    EXPECT_EQ(e.record().endTime, kT);
    EXPECT_EQ(e.record().elevationDescended, 249u);
    EXPECT_EQ(e.record().elevationAscended, 249u); // reset keeps the counts; init clears them
    e.init();
    EXPECT_EQ(e.record().elevationAscended, 0u);
}

TEST(QJSignificantElevationEstimator, ReadingsWaitForTheirFilteredAltitudeInAQueueOfFive) {
    QJSignificantElevationEstimator e("Test");
    // Times that keep going back restart the filter every time: nothing is ever known, so the readings
    // pile up and the oldest give way.
    for (int i = 0; i < 7; ++i)
        e.update(kT - i, 0, 0, 1);
    ASSERT_EQ(e.pendingCount(), 5u);
    EXPECT_EQ(e.pending(0), uint64_t((kT - 2) * 1000000.0));
    // Readings a second apart are taken up once the filter has outputs around them.
    QJSignificantElevationEstimator f("Test");
    for (int i = 0; i < 10; ++i)
        f.update(kT + i, 100, 0, 1);
    EXPECT_LE(f.pendingCount(), 3u);
    EXPECT_EQ(f.record().elevationAscended, 0u); // a flat metre: nothing significant
}

TEST(QJSignificantElevationEstimator, ChangesBeyondTheCounterSaturate) {
    auto e = settled();
    e.processFilteredAltitude(kT, 9.0e7f, 1, kT); // 9,000 km: more centimetres than 32 bits hold
    EXPECT_EQ(e.record().elevationAscended, UINT32_MAX);
}

TEST(QJSignificantElevationEstimator, ReadingsWithUnusableTimesAreRefused) {
    for (double t : {-1.0, double(NAN), double(INFINITY), 1e20}) {
        QJSignificantElevationEstimator e("Test");
        e.update(t, 500, 0, 1);
        EXPECT_EQ(e.pendingCount(), 0u) << t;
    }
}

} // namespace
