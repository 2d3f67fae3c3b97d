/*
 * Runs the open-water estimator on an in-memory store. Its distance starts from the session's
 * first entry and grows with the odometer updates. setFirstEntry also fixes the stroke count and
 * time after which a stroke counts as new, and estimate() works out the stroke lengths per style
 * once such a stroke arrives.
 */
#include "Daemon/Motion/Swimming/QJSwimDistanceEstimatorOpenWater.h"
#include "Daemon/Motion/Swimming/Tests/QJSwimAlgTestDoubles.h"

#include <gtest/gtest.h>

TEST(QJSwimDistanceEstimatorOpenWaterTest, DistanceIsTheFirstEntryPlusTheOdometer) {
    struct Case {
        double first;
        std::vector<double> odometer;
        float distance;
    };
    for (const Case& c : std::vector<Case>{{42.5, {}, 42.5f}, {0, {10, 15}, 25.0f}, {100, {0.25}, 100.25f}}) {
        swimtest::StoreDouble store;
        QJSwimDistanceEstimatorOpenWater estimator(&store);
        QJSwimEntry first;
        first.distance = c.first;
        estimator.setFirstEntry(first);
        for (double d : c.odometer)
            estimator.addOdometerDistance(d);
        EXPECT_EQ(estimator.estimate().distance, c.distance) << c.first;
    }
}

TEST(QJSwimDistanceEstimatorOpenWaterTest, StrokeLengthsComeFromLapsOrTheDistributionAndOnlyAfterNewStrokes) {
    swimtest::StoreDouble store;
    store.lapTotals = {{0, 0}, {100, 50}}; // freestyle: 100 m in 50 strokes; no other laps
    QJSwimStrokesPerTurnDistribution backstroke;
    backstroke.poolLength = 25;
    backstroke.mean = 20;
    store.distributions[2] = backstroke;
    QJSwimDistanceEstimatorOpenWater estimator(&store);
    QJSwimEntry first;
    first.numberOfStrokes = 3;
    first.timestamp = 10;
    // These are the three strokes that first.numberOfStrokes already counts, the last one at the
    // entry's own time of 10, so none of them is new to the estimator.
    for (double t : {8.0, 9.0, 10.0})
        store.addStroke(1, true, t);
    estimator.setFirstEntry(first);

    QJSwimDistanceEstimator::Estimates e = estimator.estimate();
    EXPECT_EQ(store.lapTotalQueries, 0) << "no stroke since the first entry";
    EXPECT_EQ(e.strokeLengths[1], 0.0f);

    store.addStroke(1, true, 11);
    e = estimator.estimate();
    EXPECT_EQ(store.lapTotalQueries, kQJSwimStyleCount);
    // Lap totals come first: 100 m / 50 strokes = 2 m. Backstroke has no laps and falls back to
    // its distribution: 25 m / 20 strokes = 1.25 m.
    EXPECT_EQ(e.strokeLengths[1], 2.0f);
    EXPECT_EQ(e.strokeLengths[2], 1.25f);
    EXPECT_EQ(e.strokeLengths[3], 0.0f) << "neither laps nor a distribution";
    EXPECT_EQ(estimator.lastStrokeCount(), 4u);
    EXPECT_EQ(estimator.lastStrokeTime(), 11);

    estimator.estimate();
    EXPECT_EQ(store.lapTotalQueries, kQJSwimStyleCount) << "not recomputed";
}
