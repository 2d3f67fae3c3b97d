// The step-distance estimator: the first entry, K-scaled and cadence-based distances with their sources,
// the pace band, and K values that cannot be used.
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Daemon/Shared/StepCount/JXPedometerTableStepCadenceToStrideLength.h"
#include "Daemon/Shared/StepCount/QJStepDistanceEstimator.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

namespace {

// Builds a pedometer sample as the estimator receives it. The count and active time are running
// totals, while stride goes into rawDistance as metres per step, not as a distance walked. The
// distance, its source and the pace band stay at their defaults for the estimator to fill in.
QJStepCountEntry raw(double t, uint32_t count, double stride, double pace, double active, double cadence = 0,
                     uint8_t arm = 0) {
    QJStepCountEntry e;
    e.timestamp = e.startTime = t;
    e.count = count;
    e.rawDistance = stride;
    e.currentPace = pace;
    e.activeTime = active;
    e.currentCadence = cadence;
    e.pedometerArmConstrainedState = arm;
    return e;
}

TEST(StepDistanceEstimator, FirstEntryCountsNothingAndWarns) {
    pvtest::LogCapture log;
    JXPedometerTableRawSpeedToKValue k(true);
    JXPedometerTableStepCadenceToStrideLength cadence(true);
    QJStepDistanceEstimator estimator(&k, &cadence);
    QJStepCountEntry e = raw(100, 500, 0.7, 0, 10);
    const QJExtendedStepCountEntry x = estimator.updateEntryDistanceAndPace(e);
    EXPECT_EQ(x.incrementalSteps, 0u);
    // Before any entry the previous count is the largest uint32_t, so whatever count comes first
    // looks like a step backwards and adds no steps.
    EXPECT_TRUE(log.contains("Step count went backwards (4294967295 -> 500)"));
    // No raw pace and no active time: K 1, source 3, pace 0.
    QJStepCountEntry next = raw(102.56, 504, 0.7, 0, 10);
    const QJExtendedStepCountEntry y = estimator.updateEntryDistanceAndPace(next);
    EXPECT_EQ(y.incrementalSteps, 4u);
    // 504 - 500 = 4 steps of 0.7 m at K 1. The result is written back into the passed entry, and
    // the total equals it because the first entry added nothing.
    EXPECT_DOUBLE_EQ(next.distance, 2.8);
    EXPECT_EQ(next.distanceSource, 3);
    EXPECT_DOUBLE_EQ(next.currentPace, 0);
    EXPECT_DOUBLE_EQ(y.totalCalibratedDistance, 2.8);
}

TEST(StepDistanceEstimator, DistanceSourcesAndPaceBands) {
    struct Case {
        const char* name;
        double kBin6;   // K of the bin (2.4, 2.8], natively measured
        double pace;    // raw pace of the second entry, s/m
        double cadence; // current cadence
        uint8_t arm;    // arm constrained
        int source;
        double distance; // of 4 steps of 0.7 m
        double sigma;
    };
    // The first and last cases share K and raw pace; only the cadence and arm state differ, so the
    // last shows that K is not applied to a cadence-based stride.
    const Case cases[] = {
        {"calibrated K", 1.1, 0.4, 0, 0, 2, 2.8 * 1.1, 0.21},
        {"slow walk: 8 %", 1.0, 1.0, 0, 0, 3, 2.8, 0.08},
        {"arm constrained: stride from the cadence", 1.1, 0.4, 2.0, 1, 5, 4 * 0.7055000066757202, 0.08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JXPedometerTableRawSpeedToKValue k(true);
        auto bins = k.copyBins();
        bins[6].valueOut = c.kBin6;
        bins[6].state = 2;
        // The edits are made on a copy and reach the table only here; a refused set would leave
        // the case running on the default K.
        ASSERT_TRUE(k.setBins(bins));
        JXPedometerTableStepCadenceToStrideLength cadence(true);
        QJStepDistanceEstimator estimator(&k, &cadence);
        // Sets the baseline: the next entry then measures 4 steps over 2 s of active time.
        QJStepCountEntry first = raw(100, 500, 0.7, 0, 10);
        estimator.updateEntryDistanceAndPace(first);
        QJStepCountEntry e = raw(102, 504, 0.7, c.pace, 12, c.cadence, c.arm);
        estimator.updateEntryDistanceAndPace(e);
        EXPECT_EQ(e.distanceSource, c.source);
        EXPECT_NEAR(e.distance, c.distance, 1e-9);
        const double pace = e.currentPace;
        // The band is symmetric in speed, not in pace: at 1 s/m, 8 % gives about 0.926 to 1.087.
        EXPECT_NEAR(e.accelerometerPace.lowerBound, pace / (1 + c.sigma), 1e-9);
        EXPECT_NEAR(e.accelerometerPace.upperBound, pace / (1 - c.sigma), 1e-9);
    }
    // 0.145 lies halfway between the 0.08 and 0.21 used above, so sigma is blended between them,
    // not switched.
    EXPECT_DOUBLE_EQ(QJStepDistanceEstimator::computeWalkRunSigma(4.5), 0.08 + 0.5 * 0.13);
}

} // namespace
