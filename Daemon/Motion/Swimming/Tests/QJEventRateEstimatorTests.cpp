// The event-rate estimator: the median of the last intervals, three needed, a 10 s pause clears them.
#include "Daemon/Motion/Swimming/QJEventRateEstimator.h"

#include <gtest/gtest.h>

namespace {

TEST(EventRateEstimatorTest, RateFromTheMedianInterval) {
    QJEventRateEstimator e;
    EXPECT_EQ(e.getRate(0), 0.0);
    e.update(0.0);
    e.update(0.5);
    e.update(1.0);
    EXPECT_EQ(e.getRate(1.0), 0.0) << "two intervals: not yet";
    e.update(1.5);
    EXPECT_EQ(e.getRate(1.5), 2.0);
    e.update(2.5); // intervals 0.5 0.5 0.5 1.0: the median stays 0.5
    EXPECT_EQ(e.getRate(2.5), 2.0);
    EXPECT_EQ(e.getRate(12.4), 2.0);
    EXPECT_EQ(e.getRate(12.5), 0.0) << "10 s after the last event";

    e.update(12.5); // the pause clears the window; the rate is kept until three new intervals
    EXPECT_EQ(e.intervals(), 0u);
    EXPECT_EQ(e.getRate(12.5), 2.0);
    e.update(13.0);
    e.update(13.25);
    EXPECT_EQ(e.getRate(13.25), 2.0);
    e.update(13.5);
    EXPECT_EQ(e.getRate(13.5), 4.0) << "median of 0.5, 0.25, 0.25";
}

TEST(EventRateEstimatorTest, EqualTimesGiveNoRate) {
    QJEventRateEstimator e;
    for (int i = 0; i < 5; ++i)
        e.update(1.0);
    EXPECT_EQ(e.getRate(1.0), 0.0);
}

// A stroke after a pause starts the intervals afresh but keeps the rate of the strokes before the pause
// until three new intervals give a new one; while the pause lasts the rate reads 0.
TEST(EventRateEstimatorTest, AStrokeAfterAPauseKeepsTheRateUntilThreeNewIntervals) {
    QJEventRateEstimator e;
    for (double t : {100.0, 101.0, 102.0, 103.0})
        e.update(t);
    ASSERT_EQ(e.getRate(103.0), 1.0);
    EXPECT_EQ(e.getRate(113.0), 0.0) << "during the pause";
    e.update(120.0);
    EXPECT_EQ(e.intervals(), 0u);
    EXPECT_EQ(e.getRate(120.0), 1.0);
    e.update(120.5);
    e.update(121.0);
    EXPECT_EQ(e.getRate(121.0), 1.0) << "two new intervals: the old rate still";
    e.update(121.5);
    EXPECT_EQ(e.getRate(121.5), 2.0);
    EXPECT_EQ(e.getRate(131.5), 0.0);
}

} // namespace
