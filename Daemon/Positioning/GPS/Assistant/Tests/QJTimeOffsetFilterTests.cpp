// The time-offset filter: its three phases, which measurement variances it accepts, gaps, jumps and the
// median against single outliers.
#include "Daemon/Positioning/GPS/Assistant/QJTimeOffsetFilter.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kOffset = 499.75; // s, internal − external

// A small deterministic wobble of at most 20 ms around the offset.
double wobble(int i) {
    return 0.01 * double((i * 7) % 5 - 2);
}

struct Step {
    bool tracked;
    double offset, uncertainty;
};

Step feed(QJTimeOffsetFilter& filter, double internal, double offset) {
    Step s{};
    s.tracked = filter.update(internal, internal - offset, s.offset, s.uncertainty);
    return s;
}

QJTimeOffsetFilter makeFilter(bool median = true) {
    return QJTimeOffsetFilter(10.0, 20, median, 2.0);
}

// Through collecting and initialising; the next sample is the first Kalman step.
void warmUp(QJTimeOffsetFilter& filter, double& t) {
    for (int i = 0; i < 20; ++i, t += 1)
        ASSERT_FALSE(feed(filter, t, kOffset + wobble(i)).tracked);
    ASSERT_TRUE(filter.initialised());
}

TEST(QJTimeOffsetFilterTests, CollectsInitialisesThenTracks) {
    QJTimeOffsetFilter filter = makeFilter();
    pvtest::LogCapture log;
    double t = 1000;
    for (int i = 0; i < 19; ++i, t += 1) {
        const Step s = feed(filter, t, kOffset + wobble(i));
        EXPECT_FALSE(s.tracked);
        EXPECT_EQ(s.offset, t - (t - (kOffset + wobble(i))));
        EXPECT_EQ(s.uncertainty, 7200.0);
        EXPECT_FALSE(filter.measurementNoiseReady());
    }
    const Step twentieth = feed(filter, t, kOffset + wobble(19));
    EXPECT_FALSE(twentieth.tracked);
    EXPECT_EQ(twentieth.uncertainty, 7200.0);
    EXPECT_TRUE(filter.measurementNoiseReady());
    EXPECT_TRUE(filter.initialised());
    EXPECT_GT(filter.measurementVariance(), 0);
    EXPECT_TRUE(log.contains("Estimated,time offset measurement variance(s^2),"));

    t += 1;
    const Step first = feed(filter, t, kOffset + wobble(20));
    EXPECT_TRUE(first.tracked);
    EXPECT_NEAR(first.offset, kOffset, 0.03);
    EXPECT_LT(first.uncertainty, 0.08);
    EXPECT_GE(first.uncertainty, 0.0015);
}

TEST(QJTimeOffsetFilterTests, MeasurementVarianceMustBePositiveAndBelowAQuarter) {
    {
        // Twenty identical offsets: R = 0, collected on until the window varies.
        QJTimeOffsetFilter filter = makeFilter();
        pvtest::LogCapture log;
        for (int i = 0; i < 25; ++i)
            EXPECT_FALSE(feed(filter, 1000 + i, kOffset).tracked);
        EXPECT_FALSE(filter.measurementNoiseReady());
        EXPECT_EQ(filter.measurementVariance(), 0);
        EXPECT_EQ(log.count("#Warning Unacceptable,time offset measurement variance(s^2),0"), 6u);
        EXPECT_FALSE(feed(filter, 1025, kOffset + 0.01).tracked) << "accepted, then initialised";
        EXPECT_TRUE(filter.measurementNoiseReady());
        EXPECT_TRUE(feed(filter, 1026, kOffset).tracked);
    }
    {
        // Deviations whose squares sum to 19/16: a sample variance of 1/16, R = 4/16 exactly.
        const double deviations[20] = {0.75, -0.75, 0.125, 0.125, -0.125, -0.125};
        QJTimeOffsetFilter filter = makeFilter();
        pvtest::LogCapture log;
        for (int i = 0; i < 20; ++i)
            EXPECT_FALSE(feed(filter, 1000 + i, 100 + deviations[i]).tracked);
        EXPECT_EQ(filter.measurementVariance(), 0.25);
        EXPECT_FALSE(filter.measurementNoiseReady());
        EXPECT_TRUE(log.contains("#Warning Unacceptable,time offset measurement variance(s^2),0.25"));
    }
}

TEST(QJTimeOffsetFilterTests, AGapBeyondTheMaximumReinitialises) {
    struct Case {
        double gap;
        bool tracked;
    } cases[] = {{10.0, true}, {10.5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        QJTimeOffsetFilter filter = makeFilter();
        double t = 1000;
        warmUp(filter, t);
        ASSERT_TRUE(feed(filter, t, kOffset).tracked);
        const Step s = feed(filter, t + c.gap, kOffset + 0.5);
        EXPECT_EQ(s.tracked, c.tracked);
        if (!c.tracked) {
            EXPECT_EQ(s.offset, kOffset + 0.5) << "the raw offset";
            EXPECT_EQ(s.uncertainty, 7200.0);
            EXPECT_EQ(filter.stateVariance(), QJTimeOffsetFilter::kInitialVariance);
        }
    }
}

TEST(QJTimeOffsetFilterTests, JumpsSetTheProcessNoise) {
    struct Case {
        double jump;
        double q;
    } cases[] = {{8000, 51840000.0}, {60, 3600}, {-60, 3600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jump);
        QJTimeOffsetFilter filter = makeFilter(false);
        double t = 1000;
        warmUp(filter, t);
        for (int i = 0; i < 5; ++i, t += 1)
            ASSERT_TRUE(feed(filter, t, kOffset + wobble(i)).tracked);
        const double before = filter.offset();
        const Step s = feed(filter, t, before + c.jump);
        EXPECT_TRUE(s.tracked);
        EXPECT_DOUBLE_EQ(filter.lastProcessNoise(), c.q);
        EXPECT_NEAR(s.offset, before + c.jump, 0.01) << "a jump is followed at once";
    }
}

TEST(QJTimeOffsetFilterTests, OneOutlierDoesNotPassTheMedian) {
    QJTimeOffsetFilter filter = makeFilter();
    double t = 1000;
    warmUp(filter, t);
    for (int i = 0; i < 5; ++i, t += 1)
        ASSERT_TRUE(feed(filter, t, kOffset + wobble(i)).tracked);
    const Step outlier = feed(filter, t, kOffset + 100);
    EXPECT_TRUE(outlier.tracked);
    EXPECT_NEAR(outlier.offset, kOffset, 0.03);
    EXPECT_LT(filter.lastProcessNoise(), 1e-3) << "no jump reached the Kalman step";
    EXPECT_NEAR(feed(filter, t + 1, kOffset).offset, kOffset, 0.03);
}

// Time stamps from outside: one that is not a number changes nothing, and a jump whose square overflows
// restarts the state instead of leaving it not a number.
TEST(QJTimeOffsetFilterTests, OutOfRangeTimesNeverPoisonTheState) {
    QJTimeOffsetFilter filter = makeFilter(false);
    double t = 1000;
    warmUp(filter, t);
    ASSERT_TRUE(feed(filter, t, kOffset).tracked);
    pvtest::LogCapture log;
    double offset = 0, uncertainty = 0;
    EXPECT_FALSE(filter.update(t + 1, std::numeric_limits<double>::quiet_NaN(), offset, uncertainty));
    EXPECT_TRUE(log.contains("#Warning time offset not finite"));
    EXPECT_NEAR(filter.offset(), kOffset, 0.03);
    EXPECT_FALSE(feed(filter, t + 2, -1e200).tracked);
    EXPECT_TRUE(log.contains("#Warning time offset jump beyond range"));
    EXPECT_TRUE(std::isfinite(filter.offset()));
    EXPECT_TRUE(std::isfinite(filter.stateVariance()));
    // Each step after a jump that far closes all but a 10^-12 of the distance.
    Step s{};
    for (int i = 0; i < 20; ++i)
        s = feed(filter, t + 3 + i, kOffset + wobble(i));
    EXPECT_TRUE(s.tracked);
    EXPECT_NEAR(s.offset, kOffset, 0.05);
}

// A batch stamped before the previous one (delivered out of order) has no elapsed time to add noise for:
// the state variance stays positive, the uncertainty stays honest and tracking goes on.
TEST(QJTimeOffsetFilterTests, AnEarlierInternalTimeAddsNoNoise) {
    for (double back : {5.0, 15.0}) {
        SCOPED_TRACE(back);
        QJTimeOffsetFilter filter = makeFilter(false);
        double t = 1000;
        warmUp(filter, t);
        for (int i = 0; i < 30; ++i, t += 1)
            ASSERT_TRUE(feed(filter, t, kOffset + wobble(i)).tracked);
        const double before = filter.stateVariance();
        const Step late = feed(filter, t - back, kOffset + 0.01);
        EXPECT_TRUE(late.tracked);
        EXPECT_EQ(filter.lastProcessNoise(), 0);
        EXPECT_GT(filter.stateVariance(), 0);
        EXPECT_LT(filter.stateVariance(), before);
        EXPECT_NEAR(late.uncertainty, std::sqrt(filter.stateVariance()), 1e-12);
        const Step next = feed(filter, t - back + 1, kOffset);
        EXPECT_TRUE(next.tracked);
        EXPECT_NEAR(next.offset, kOffset, 0.03);
    }
}

} // namespace
