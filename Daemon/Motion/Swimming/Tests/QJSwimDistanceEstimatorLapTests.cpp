#include "Daemon/Motion/Swimming/QJSwimDistanceEstimatorLap.h"
#include "Daemon/Motion/Swimming/Tests/QJSwimAlgTestDoubles.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_swim_distance_estimator_lap_tests {

namespace {

// A store whose dominant style is that of the newest stroke in the window, and which counts stroke reads.
struct PoolStore : swimtest::StoreDouble {
    mutable int strokeReads = 0;
    int32_t getDominantStyle(std::size_t, double from, double to) const override {
        for (auto it = strokes.rbegin(); it != strokes.rend(); ++it)
            if (it->timestamp >= from && it->timestamp <= to)
                return it->style;
        return 0;
    }
    std::vector<QJSwimStrokeEntry> getStrokesSince(double after) const override {
        ++strokeReads;
        return StoreDouble::getStrokesSince(after);
    }
    void record(double distance, int32_t laps, double timestamp) {
        hasEntry = true;
        latest.distance = distance;
        latest.totalLaps = laps;
        latest.timestamp = timestamp;
    }
};

QJSwimStrokesPerTurnDistribution distribution(double poolLength, double mean) {
    QJSwimStrokesPerTurnDistribution d;
    d.poolLength = poolLength;
    d.mean = mean;
    return d;
}

TEST(QJSwimDistanceEstimatorLapTest, StrokeLengthsFromTheDistributionWithoutLaps) {
    PoolStore store;
    store.distributions[1] = distribution(25, 16);
    store.distributions[2] = distribution(25, 0); // no strokes per length known: no length, not infinity
    QJSwimDistanceEstimatorLap estimator(&store);
    store.addStroke(1, true, 1.0);
    store.addStroke(2, true, 2.0);
    const QJSwimDistanceEstimator::Estimates e = estimator.estimate();
    EXPECT_FLOAT_EQ(e.strokeLengths[1], 1.5625f);
    EXPECT_EQ(e.strokeLengths[2], 0.0f);
    EXPECT_FLOAT_EQ(e.distance, 1.5625f);
}

TEST(QJSwimDistanceEstimatorLapTest, StrokesPastTheRecordAddAtMostTwoLengths) {
    PoolStore store;
    store.storedPoolLength = 25;
    store.lapTotals = {{0, 0}, {50, 25}}; // freestyle: 2 m per stroke
    store.record(100, 4, 10.0);
    QJSwimDistanceEstimatorLap estimator(&store);
    for (double t : {5.0, 9.0, 10.0}) // at or before the record: already in its distance
        store.addStroke(1, true, t);
    EXPECT_FLOAT_EQ(estimator.estimate().distance, 100.0f);
    for (int i = 0; i < 10; ++i)
        store.addStroke(1, true, 11.0 + i);
    EXPECT_FLOAT_EQ(estimator.estimate().distance, 120.0f);
    for (int i = 0; i < 40; ++i)
        store.addStroke(1, true, 30.0 + i);
    EXPECT_FLOAT_EQ(estimator.estimate().distance, 150.0f);
}

TEST(QJSwimDistanceEstimatorLapTest, UnknownStrokesTakeTheWindowStyle) {
    PoolStore store;
    store.storedPoolLength = 25;
    store.lapTotals = {{0, 0}, {50, 25}, {50, 50}}; // freestyle 2 m, backstroke 1 m per stroke
    QJSwimDistanceEstimatorLap estimator(&store);
    store.addStroke(0, true, 1.0); // nothing dominant yet: adds nothing
    store.addStroke(2, true, 2.0);
    store.addStroke(0, true, 3.0); // backstroke window
    EXPECT_FLOAT_EQ(estimator.estimate().distance, 1.0f);
}

TEST(QJSwimDistanceEstimatorLapTest, NeverDecreasesAndCachesWithoutChange) {
    PoolStore store;
    store.storedPoolLength = 25;
    store.lapTotals = {{0, 0}, {50, 25}};
    store.record(50, 2, 0.0);
    QJSwimDistanceEstimatorLap estimator(&store);
    for (int i = 0; i < 5; ++i)
        store.addStroke(1, true, 1.0 + i);
    const QJSwimDistanceEstimator::Estimates first = estimator.estimate();
    EXPECT_FLOAT_EQ(first.distance, 60.0f);
    const int reads = store.strokeReads;
    const QJSwimDistanceEstimator::Estimates again = estimator.estimate();
    EXPECT_EQ(store.strokeReads, reads) << "no new lap, no new stroke: the cache";
    EXPECT_EQ(again.distance, first.distance);
    EXPECT_EQ(again.strokeLengths, first.strokeLengths);

    store.record(55, 3, 5.0); // a lap whose record is short of the estimate
    store.addStroke(1, true, 6.0);
    EXPECT_FLOAT_EQ(estimator.estimate().distance, 60.0f);
}

} // namespace

}  // namespace qj_swim_distance_estimator_lap_tests
