// The accuracy model's levels, inclination and horizontal terms, the sliding maximum after rescans, and
// the thresholds' base, firing and reset.
#include "Daemon/Motion/Compass/QJCompassAccuracy.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

TEST(QJCompassAccuracy, LevelsWithoutChecks) {
    QJCompassAccuracy a(61.056f, 2.0f, 10, 30, false);
    struct Case {
        int maxLevel, level;
        float expected;
    } cases[] = {{5, 0, -1}, {5, -3, -1}, {5, 5, 10}, {5, 4, 15}, {5, 3, 25}, {5, 2, 30},
                 {5, 1, 35}, {3, 3, 10},  {3, 1, 25}, {3, 4, 40}, {3, 0, -1}};
    for (const Case& c : cases) {
        a.setMaxLevel(c.maxLevel);
        EXPECT_EQ(a.getAccuracy(c.level), c.expected) << c.maxLevel << " " << c.level;
    }
}

TEST(QJCompassAccuracy, InclinationCheckRaisesSteepBaseAndFollowsSpread) {
    struct Case {
        float mean, measured, expected;
    } cases[] = {
        {61.0f, 61.0f, 10},                                          // no spread: the base
        {70.0f, 70.0f, 20},                                          // steep field: base + 10
        {61.0f, 61.0f + 15.0f * std::sqrt(10.0f) / 2.0f * 1.1f, 15}, // e just over 15 -> 15
        {61.0f, 61.0f + 200.0f, 40},
    };
    for (const Case& c : cases) {
        QJCompassAccuracy a(c.mean, 2.0f, 10, 30, false);
        a.setInclinationCheckEnabled(true);
        // Every sample deviates alike, so the window's mean is d^2 and e = |d| / sqrt(10) * 2.
        for (int i = 0; i < 12; ++i)
            a.update(c.measured, 20.0f);
        EXPECT_EQ(a.getAccuracy(5), c.expected) << c.mean << " " << c.measured;
    }
}

TEST(QJCompassAccuracy, HorizontalTermWithCover) {
    struct Case {
        float horizontal;
        int samples;
        float expected;
    } cases[] = {{4.9f, 10, 40}, {20.0f, 10, 25}, {20.0f, 9, 10}, {60.0f, 10, 15}};
    for (const Case& c : cases) {
        QJCompassAccuracy a(61.056f, 2.0f, 10, 30, true);
        for (int i = 0; i < c.samples; ++i)
            a.update(60.0f, c.horizontal);
        // 20 uT: asin(5/20) = 14.48 degrees on the base of 10 -> 25; 60 uT: 4.78 -> 15.
        EXPECT_EQ(a.getAccuracy(5), c.expected) << c.horizontal << " " << c.samples;
    }
}

TEST(QJCompassAccuracy, ResetForgetsSpreadNotHorizontal) {
    QJCompassAccuracy a(61.0f, 2.0f, 10, 30, true);
    a.setInclinationCheckEnabled(true);
    for (int i = 0; i < 10; ++i)
        a.update(261.0f, 4.0f);
    EXPECT_EQ(a.getAccuracy(5), 40.0f);
    a.reset();
    a.setInclinationCheckEnabled(false);
    EXPECT_EQ(a.getAccuracy(5), 40.0f); // the horizontal window (4 uT) survived the reset
}

TEST(QJRunningMaximum, AlwaysTheMaximumOfTheWindow) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 100.0f);
    for (std::size_t length : {1u, 2u, 5u, 30u}) {
        QJRunningMaximum<float> m(length);
        for (int i = 0; i < 2000; ++i) {
            // Falling runs make the maximum the oldest value, the case a rescan has to age correctly.
            const float x = (i / 50) % 2 ? 100.0f - float(i % 50) : u(rng);
            m.update(x);
            const float expected = *std::max_element(m.values().begin(), m.values().end());
            ASSERT_EQ(m.maximum(), std::max(expected, 0.0f)) << length << " at " << i;
            ASSERT_LE(m.values().size(), length);
        }
    }
}

TEST(QJThreshold, BaseFromFirstSamplesAndReset) {
    QJThreshold t;
    t.init(50.0f, 50.0f, 15.0f, 10, 10, 200, 0.75f, true);
    for (int i = 0; i < 13; ++i)
        t.update(40.0f);
    EXPECT_TRUE(t.isBaseReady());
    t.update(90.0f); // after the base is full, samples no longer move it
    EXPECT_FLOAT_EQ(t.getBaseValue(), 40.0f);

    t.reset(true);
    EXPECT_TRUE(t.isBaseReady());
    EXPECT_FLOAT_EQ(t.getBaseValue(), 40.0f);
    t.reset(false);
    EXPECT_FALSE(t.isBaseReady());
    EXPECT_EQ(t.getBaseValue(), 0.0f);
    // Kept before any sample arrived: the base is still taken from the next samples.
    t.reset(true);
    for (int i = 0; i < 13; ++i)
        t.update(47.0f);
    EXPECT_FLOAT_EQ(t.getBaseValue(), 47.0f);
}

TEST(QJThreshold, FiresOnLastingDeviationOnly) {
    struct Case {
        float later;
        bool fires;
    } cases[] = {{40.0f, false}, {54.0f, false}, {70.0f, true}, {10.0f, true}};
    for (const Case& c : cases) {
        QJThreshold t;
        t.init(50.0f, 50.0f, 15.0f, 10, 10, 200, 0.75f, true); // deviation count threshold 20
        int firstFire = -1;
        for (int i = 0; i < 1000 && firstFire < 0; ++i) {
            const float noise = (i % 2) ? 0.5f : -0.5f;
            if (t.update((i < 100 ? 40.0f : c.later) + noise))
                firstFire = i;
        }
        EXPECT_EQ(firstFire >= 0, c.fires) << c.later;
        if (c.fires) { // 21 observations of 10 samples beyond the threshold
            EXPECT_GT(firstFire, 100 + 200);
        }
    }
}

// The model's and the thresholds' lines are the compass's: each goes to the unified log (category
// "Compass") and to the legacy log.
TEST(QJCompassAccuracy, LinesAlsoGoToTheLegacyLog) {
    QJLegacyLineCapture legacy;
    pvtest::LogCapture unified;
    QJCompassAccuracy accuracy(3.0f, 2.0f, 10, 20, true);
    accuracy.init(4.0f, 1.0f, 10, 20);
    QJThreshold t;
    t.init(50.0f, 50.0f, 15.0f, 10, 10, 200, 0.75f, true);
    bool fired = false;
    for (int i = 0; i < 1000 && !fired; ++i)
        fired = t.update((i < 100 ? 40.0f : 70.0f) + ((i % 2) ? 0.5f : -0.5f));
    ASSERT_TRUE(fired);
    for (const char* line :
         {"mean (3.000000) scale (2.000000) variance sample size (10) max sample length (20), coverAttached "
          "(1)",
          "mean (4.000000) scale (1.000000) variance sample size (10) max sample length (20)",
          "sample rate (50.000) observation rate (50.000) observation threshold (15.000)",
          "threshold (15.000000) was exceeded with observed value ("}) {
        EXPECT_TRUE(unified.contains(line)) << line;
        EXPECT_TRUE(legacy.contains(line)) << line;
    }
}

} // namespace
