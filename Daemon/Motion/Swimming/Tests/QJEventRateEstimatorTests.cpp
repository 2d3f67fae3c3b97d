// The event-rate estimator: the median of the last intervals, three needed, a 10 s pause clears it.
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

    e.update(12.5); // the pause clears the window and the rate
    EXPECT_EQ(e.getRate(12.5), 0.0);
    e.update(13.0);
    e.update(13.25);
    EXPECT_EQ(e.getRate(13.25), 0.0);
    e.update(13.5);
    EXPECT_EQ(e.getRate(13.5), 4.0) << "median of 0.5, 0.25, 0.25";
}

TEST(EventRateEstimatorTest, EqualTimesGiveNoRate) {
    QJEventRateEstimator e;
    for (int i = 0; i < 5; ++i)
        e.update(1.0);
    EXPECT_EQ(e.getRate(1.0), 0.0);
}

} // namespace
