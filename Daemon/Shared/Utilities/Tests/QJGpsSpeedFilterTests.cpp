#include "Daemon/Shared/Utilities/QJGpsSpeedFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

struct Sample {
    float raw;
    double time;
    float expected;
};

void expectRun(const std::vector<Sample>& samples, float accuracy, bool medianOnly) {
    QJGpsSpeedFilter filter;
    for (const Sample& s : samples) {
        float got = filter.update(s.raw, accuracy, s.time, medianOnly);
        EXPECT_NEAR(got, s.expected, 0.005f) << "at " << s.time;
    }
}

} // namespace

TEST(QJGpsSpeedFilter, FirstSampleInitialisesWithItsSpeed) {
    QJGpsSpeedFilter filter;
    EXPECT_FLOAT_EQ(filter.update(3.0f, 1.0f, 1000.0, false), 3.0f);
    EXPECT_FLOAT_EQ(filter.variance(), 0.8f);
}

TEST(QJGpsSpeedFilter, SpikeJumpsTheProcessNoiseAndTheFilterFollowsTheMedians) {
    expectRun({{3.0f, 1000, 3.0f}, {10.0f, 1001, 9.79f}, {3.2f, 1002, 3.40f}, {3.1f, 1003, 3.21f}}, 1.0f,
              false);
}

TEST(QJGpsSpeedFilter, MedianOnlyRestartsFourSecondsAfterInitialisation) {
    expectRun({{3.0f, 1000, 3.0f},
               {10.0f, 1001, 10.0f},
               {3.2f, 1002, 3.2f},
               {3.1f, 1003, 3.2f},
               {3.0f, 1004, 3.1f},
               {3.3f, 1005, 3.3f}},
              1.0f, true);
}

TEST(QJGpsSpeedFilter, GapsNegativeSpeedsAndStandingStill) {
    QJGpsSpeedFilter filter;
    EXPECT_FLOAT_EQ(filter.update(-1.0f, 1.0f, 1000.0, false), -1.0f);
    EXPECT_FALSE(filter.isInitialized());
    filter.update(3.0f, 1.0f, 1000.0, false);
    filter.update(3.1f, 1.0f, 1001.0, false);
    // More than 4 s later, or going back in time: restart with the raw speed.
    EXPECT_FLOAT_EQ(filter.update(6.0f, 1.0f, 1006.0, false), 6.0f);
    EXPECT_FLOAT_EQ(filter.update(2.0f, 1.0f, 1005.0, false), 2.0f);
    // A raw 0 takes the median's place, and a median of exactly 0 gives 0.
    EXPECT_FLOAT_EQ(filter.update(0.0f, 1.0f, 1006.0, false), 0.0f);
    // A slow raw speed replaces the median: the filter moves towards it, not towards the median 2.0.
    float slow = filter.update(0.2f, 1.0f, 1007.0, false);
    EXPECT_LT(slow, 0.25f);
}

TEST(QJGpsSpeedFilter, VarianceNeverDropsBelowItsFloor) {
    QJGpsSpeedFilter filter;
    for (int i = 0; i < 200; ++i) {
        filter.update(3.0f, 0.1f, 1000.0 + i, false);
        EXPECT_GE(filter.variance(), 0.01f);
    }
}

TEST(QJGpsSpeedFilter, ASpeedOrTimeThatIsNotANumberIsPassedByAndLeavesTheFilterWorking) {
    // A baseband fix's speed is a raw float: NaN or infinity must not become the filter's state, or
    // every later speed would come out as NaN and no gap would restart it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float raw;
        double time;
    };
    const Case cases[] = {
        {"NaN speed", nan, 1001.0},
        {"infinite speed", inf, 1001.0},
        {"NaN time", 3.1f, std::numeric_limits<double>::quiet_NaN()},
        {"infinite time", 3.1f, std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        for (bool medianOnly : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (medianOnly ? ", median only" : ""));
            QJGpsSpeedFilter filter;
            filter.update(3.0f, 1.0f, 1000.0, medianOnly);
            const float passed = filter.update(c.raw, 1.0f, c.time, medianOnly);
            EXPECT_TRUE(std::isnan(c.raw) ? std::isnan(passed) : passed == c.raw);
            // The filter goes on from the samples it had, and still restarts after a gap.
            const float next = filter.update(3.2f, 1.0f, 1002.0, medianOnly);
            EXPECT_TRUE(std::isfinite(next));
            EXPECT_NEAR(next, medianOnly ? 3.2f : 3.1f, 0.15f);
            EXPECT_FLOAT_EQ(filter.update(6.0f, 1.0f, 1010.0, medianOnly), 6.0f);
        }
    }
    // Not a number as the first sample: the filter stays uninitialised.
    QJGpsSpeedFilter filter;
    EXPECT_TRUE(std::isnan(filter.update(nan, 1.0f, 1000.0, false)));
    EXPECT_FALSE(filter.isInitialized());
    EXPECT_FLOAT_EQ(filter.update(3.0f, 1.0f, 1001.0, false), 3.0f);
}
