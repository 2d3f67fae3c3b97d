// The heart-rate interpolator on the virtual clock: interpolated slots between accepted samples, the
// time-out that holds the last value, the source of mixed neighbours, a session starting from the default
// rate, and the slots of samples before any was accepted.
#include "Daemon/Motion/Marigold/QJMarigoldInterpolator.h"

#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_marigold_interpolator_tests {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

class MarigoldInterpolator : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        // Past the filter's first sample (rejected for its gap to a zero time stamp).
        MarigoldQueue out;
        fInterpolator.onWSMarigoldData(sample(0, 60, 0), out);
    }
    // A platform sample at t seconds of the test's clock: accepted outside a session at confidence 1,
    // rejected at 0.
    QJMarigoldData sample(double t, double rate, double confidence, int32_t source = 3) {
        clock.setAbsoluteTime(kStart + t);
        QJMarigoldData s;
        s.dataSource = source;
        s.interpolation = 2;
        s.heartRate = rate;
        s.confidence = confidence;
        s.timestamp = 5000 + t;
        s.startTime = kStart + t;
        s.staleness = kInfinity;
        s.mode = 1;
        return s;
    }
    MarigoldQueue feed(double t, double rate, double confidence, int32_t source = 3) {
        MarigoldQueue out;
        fInterpolator.onWSMarigoldData(sample(t, rate, confidence, source), out);
        return out;
    }
    static constexpr double kStart = 700000100;
    QJMarigoldInterpolator fInterpolator{-1, 30};
};

TEST_F(MarigoldInterpolator, RejectedSlotsAreInterpolatedWhenTheNextSampleIsAccepted) {
    auto first = feed(10, 60, 1.0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].interpolation, 2);
    EXPECT_EQ(first[0].staleness, 0);
    EXPECT_TRUE(feed(15, 200, 0).empty());
    EXPECT_TRUE(feed(20, 200, 0).empty());
    auto out = feed(25, 90, 1.0);
    ASSERT_EQ(out.size(), 3u);
    const struct {
        double startTime, rate, staleness;
        int32_t interpolation;
    } expected[] = {{kStart + 15, 70, 5, 1}, {kStart + 20, 80, 10, 1}, {kStart + 25, 90, 0, 2}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].startTime, expected[i].startTime) << i;
        EXPECT_DOUBLE_EQ(out[i].heartRate, expected[i].rate) << i;
        EXPECT_DOUBLE_EQ(out[i].staleness, expected[i].staleness) << i;
        EXPECT_EQ(out[i].interpolation, expected[i].interpolation) << i;
    }
    // Interpolated slots: confidence 1, the slot on the accepted sample's machine clock.
    EXPECT_EQ(out[0].confidence, 1.0);
    EXPECT_EQ(out[0].timestamp, 5015);
    EXPECT_EQ(out[0].dataSource, 3);
}

TEST_F(MarigoldInterpolator, TheTimeOutHoldsTheLastAcceptedValue) {
    fInterpolator.setTimeout(6);
    feed(10, 64, 1.0);
    EXPECT_TRUE(feed(15, 200, 0).empty()) << "5 s are within the time-out";
    auto flushed = feed(20, 200, 0);
    ASSERT_EQ(flushed.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(flushed[i].interpolation, 0);
        EXPECT_EQ(flushed[i].heartRate, 64);
        EXPECT_EQ(flushed[i].confidence, 0);
        EXPECT_EQ(flushed[i].staleness, 5.0 * double(i + 1));
    }
    auto held = feed(25, 200, 0);
    ASSERT_EQ(held.size(), 1u) << "later rejected samples are held at once";
    EXPECT_EQ(held[0].staleness, 15);
    EXPECT_EQ(held[0].startTime, kStart + 25);
}

TEST_F(MarigoldInterpolator, MixedNeighboursGiveTheLargerSource) {
    feed(10, 60, 1.0, 4);
    feed(15, 200, 0);
    auto out = feed(20, 80, 1.0, 3);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].dataSource, 4);
    EXPECT_EQ(out[1].dataSource, 3);
}

TEST_F(MarigoldInterpolator, ASessionStartsFromTheDefaultRate) {
    feed(10, 100, 1.0);
    clock.setAbsoluteTime(kStart + 12);
    fInterpolator.startSession(QJMotionActivity::Type(4));
    EXPECT_EQ(fInterpolator.lastGood().heartRate, 70);
    EXPECT_EQ(fInterpolator.lastGood().staleness, kInfinity);
    EXPECT_TRUE(feed(15, 100, 0.5).empty()) << "below walking's 0.7";
    auto out = feed(18, 130, 0.9);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_DOUBLE_EQ(out[0].heartRate, 100) << "halfway from 70 at the session's start to 130";
    EXPECT_EQ(out[0].staleness, kInfinity);
    fInterpolator.stopSession();
    EXPECT_FALSE(fInterpolator.sessionActive());
    EXPECT_EQ(fInterpolator.lastGood().heartRate, 70);
    EXPECT_EQ(fInterpolator.lastGood().timestamp, 0);
}

TEST(MarigoldInterpolatorStart, SlotsBeforeAnyAcceptedSampleAreHeldAtTheDefault) {
    pvtest::VirtualClockScope clock;
    for (const double initial : {-1.0, 58.0}) {
        QJMarigoldInterpolator interpolator(initial, 30);
        QJMarigoldData s;
        s.heartRate = 120;
        s.confidence = 1.0;
        s.timestamp = 5000;
        s.startTime = clock.absoluteTime();
        s.mode = 1;
        MarigoldQueue out;
        interpolator.onWSMarigoldData(s, out); // the filter's first: rejected
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].interpolation, 0);
        EXPECT_EQ(out[0].heartRate, initial == -1 ? 70 : 58);
        EXPECT_EQ(out[0].dataSource, initial == -1 ? 0 : 1);
        EXPECT_EQ(out[0].staleness, kInfinity);
    }
}

} // namespace

}  // namespace qj_marigold_interpolator_tests
