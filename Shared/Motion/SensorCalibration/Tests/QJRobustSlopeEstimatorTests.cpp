// The robust slope estimator: the window, range and rate rules of the calibration path, the eviction
// probability of a full bin against its formula (seeded generator), and the statistics against a
// brute-force double-precision reference.
#include "Shared/Motion/SensorCalibration/QJRobustSlopeEstimator.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using Sample = QJPressure::Sample;

// Bins are one degree wide, from 20 to 55 inclusive. The fixed default seed makes the random
// eviction draws repeat from run to run.
QJRobustSlopeEstimator make(uint32_t seed = 1) {
    return QJRobustSlopeEstimator(20, 55, seed);
}

// 19 samples at `before`, then one at `last`, 0.04 s apart.
size_t binsAfterWindow(QJRobustSlopeEstimator& e, float before, float last) {
    // Nothing may enter while the window is still filling, so the count stays 0 here and the
    // result depends on the 20th sample alone.
    for (int i = 0; i < 19; ++i) {
        const Sample s{i * 0.04, 100.0f, before};
        e.addPoint(&s);
    }
    EXPECT_EQ(e.binCount(), 0u);
    const Sample s{19 * 0.04, 100.0f, last};
    e.addPoint(&s);
    return e.binCount();
}

// Takes its argument by value because sorting would reorder the caller's data. The list must not
// be empty; an even count averages the middle two, so {1, 2, 3, 10} gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

TEST(RobustSlopeEstimator, WindowRangeAndRate) {
    struct Case {
        float before, last;
        size_t bins;
    } cases[] = {
        {30.0f, 30.1f, 1}, // the 20th sample is the first that enters
        {19.8f, 19.9f, 0}, // bin 19
        {55.9f, 56.0f, 0}, // bin 56
        {55.8f, 55.9f, 1}, // bin 55
        {30.0f, 30.0f, 0}, // rate 0
        {30.2f, 30.1f, 1}, // falling
    };
    for (const Case& c : cases) {
        auto e = make();
        EXPECT_EQ(binsAfterWindow(e, c.before, c.last), c.bins) << c.before << " -> " << c.last;
    }
    auto e = make();
    ASSERT_EQ(binsAfterWindow(e, 30.0f, 30.1f), 1u);
    // The reset has to drop the bins as well as the window: the helper expects a bin count of 0
    // throughout its first 19 samples.
    e.reset();
    EXPECT_EQ(e.windowSize(), 0u);
    EXPECT_EQ(binsAfterWindow(e, 30.0f, 30.1f), 1u); // 19 only fill the window again
}

TEST(RobustSlopeEstimator, NotANumberNeverEntersABin) {
    auto e = make();
    for (int i = 0; i < 40; ++i) {
        // Odd samples have no valid pressure and the last has no valid temperature either. The
        // even ones run from 30.00 to 30.38, so bin 30 does fill and the loop below has something
        // to check.
        const Sample s{i * 10.0, i % 2 ? NAN : 100.0f, i < 39 ? 30.0f + 0.01f * float(i) : NAN};
        e.addPoint(&s);
    }
    ASSERT_NE(e.bin(30), nullptr);
    for (const Sample& s : *e.bin(30))
        EXPECT_FALSE(std::isnan(s.pressure));
}

// A sample refused for its pressure makes no bin: the empty bin counted towards the bins a fit needs and
// gave the lowest bin.
TEST(RobustSlopeEstimator, ARefusedPressureMakesNoBin) {
    auto e = make();
    for (int i = 0; i < 19; ++i) {
        const Sample s{i * 0.04, 100.0f, 30.0f + 0.01f * float(i)};
        e.addPoint(&s);
    }
    // With 19 good samples already in the window, this is the first one that could enter, and only
    // its pressure stands against it.
    const Sample refused{19 * 0.04, NAN, 30.5f};
    e.addPoint(&refused);
    EXPECT_EQ(e.binCount(), 0u);
    EXPECT_EQ(e.bin(30), nullptr);
    double t = 100;
    // Each group climbs by 0.19 degrees, so the four stay within bins 40 and 41.
    for (float temperature : {40.2f, 40.4f, 41.2f, 41.4f}) {
        for (int i = 0; i < 20; ++i, t += 1) {
            const Sample s{t, 100.0f + temperature, temperature + 0.01f * float(i)};
            e.addPoint(&s);
        }
    }
    ASSERT_EQ(e.binCount(), 2u);
    const QJPressureStats stats = e.computeStats(3);
    EXPECT_FALSE(stats.valid);
    // The lowest bin is reported even when the fit is not valid; a leftover empty bin 30 would
    // show up here.
    EXPECT_EQ(stats.minimumBin, 40);
    EXPECT_TRUE(e.computeStats(2).valid);
}

// A full bin with a window rate of +-0.9 and samples far apart: each draw that evicts lets the sample in,
// so the evictions are the samples that entered; their share is 1 - 0.2^(0.05 * 0.9).
TEST(RobustSlopeEstimator, FullBinEvictsWithTheRateProbability) {
    auto e = make(42);
    const int n = 20000;
    int entered = 0;
    int fullAfter = -1;
    for (int i = 0; i < n; ++i) {
        // Both temperatures fall in bin 30. The ends of a 20-sample window are 19 samples apart,
        // so one is always 30.05 and the other 30.95.
        const Sample s{1000.0 * i, 100.0f, i % 2 ? 30.95f : 30.05f};
        e.addPoint(&s);
        // A full bin keeps its size when a sample replaces another, so an entry is recognised by
        // the newest timestamp, which is unique to each sample.
        const auto* bin = e.bin(30);
        if (fullAfter < 0 && bin && bin->size() == 30)
            fullAfter = i;
        else if (fullAfter >= 0 && bin->back().timestamp == s.timestamp)
            ++entered;
    }
    ASSERT_GT(fullAfter, 0);
    EXPECT_EQ(e.samplesInBin(30), 30u);
    const double trials = n - 1 - fullAfter;
    // About 0.07, so some 1,394 entries are expected in nearly 19,950 trials. The standard
    // deviation is about 36, which allows a deviation of roughly 180.
    const double p = 1.0 - std::pow(0.2, 0.05 * 0.9);
    const double sd = std::sqrt(trials * p * (1 - p));
    EXPECT_NEAR(entered, trials * p, 5 * sd);
}

TEST(RobustSlopeEstimator, StatsOfFewBins) {
    auto e = make();
    const Sample a{0, 100.0f, 30.5f};
    const Sample b{0, 101.0f, 32.5f};
    // insertPoint bypasses the window, so one sample is enough to make a bin. The slope is (101 -
    // 100) / (32.5 - 30.5) = 0.5, and both residuals are 84.75, hence no deviation.
    e.insertPoint(&a);
    e.insertPoint(&b);
    const QJPressureStats two = e.computeStats(2);
    ASSERT_TRUE(two.valid);
    EXPECT_FLOAT_EQ(two.slope, 0.5f);
    EXPECT_FLOAT_EQ(two.medianAbsoluteDeviation, 0.0f);
    ASSERT_EQ(two.prttSamples.size(), 2u);
    EXPECT_FLOAT_EQ(two.prttSamples[1].temperature, 32.5f);

    pvtest::LogCapture log;
    const QJPressureStats three = e.computeStats(3);
    EXPECT_FALSE(three.valid);
    EXPECT_TRUE(log.contains("QJRobustSlopeEstimator given only 2 bins"));
    // A refused fit still carries one placeholder sample with pressure -1, so callers must test
    // valid rather than look for an empty list.
    EXPECT_EQ(three.prttSamples.size(), 1u);
    EXPECT_EQ(three.prttSamples[0].pressure, -1.0f);
}

TEST(RobustSlopeEstimator, StatsMatchABruteForceReference) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> temperature(20.0f, 55.99f);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (int round = 0; round < 5; ++round) {
        auto e = make();
        std::vector<Sample> samples;
        const int count = 50 + 60 * round;
        // At most 290 samples over 36 bins, about eight each and far below the 30 of a full bin,
        // so both sides work on the same samples.
        for (int i = 0; i < count; ++i) {
            const float t = temperature(random);
            samples.push_back({0, 100.0f + 0.01f * t + noise(random), t});
            e.insertPoint(&samples.back());
        }
        // Each pair counts once, from the lower bin to the higher. Samples sharing a whole degree
        // are not paired: 30.1 with 30.9 is skipped, 30.9 with 31.2 is used.
        std::vector<double> slopes;
        for (const Sample& a : samples)
            for (const Sample& b : samples)
                if (int(b.temperature) > int(a.temperature))
                    slopes.push_back((double(b.pressure) - a.pressure) /
                                     (double(b.temperature) - a.temperature));
        const double slope = median(slopes);
        std::vector<double> residuals;
        for (const Sample& s : samples)
            residuals.push_back(s.pressure - slope * s.temperature);
        // The residuals still contain the base pressure of about 100, so deviations are taken from
        // their median and not from zero.
        const double centre = median(residuals);
        for (double& r : residuals)
            r = std::fabs(r - centre);
        const QJPressureStats stats = e.computeStats(3);
        ASSERT_TRUE(stats.valid);
        EXPECT_NEAR(stats.slope, slope, 1e-4 + 1e-3 * std::fabs(slope)) << count;
        EXPECT_NEAR(stats.medianAbsoluteDeviation, median(residuals), 2e-3) << count;
    }
}

} // namespace

namespace {

// At the cap: 36 bins of 30 samples, 567,000 slopes.
TEST(RobustSlopeEstimator, StatsAtTheCap) {
    std::mt19937 random(17);
    // Staying below 1 keeps each sample in its intended bin, so every bin gets exactly 30.
    std::uniform_real_distribution<float> within(0.0f, 0.999f);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    auto e = make();
    for (int bin = 20; bin <= 55; ++bin)
        for (int i = 0; i < 30; ++i) {
            const float t = float(bin) + within(random);
            const Sample s{0, 100.0f + 0.002f * t + noise(random), t};
            e.insertPoint(&s);
        }
    EXPECT_EQ(e.binCount(), 36u);
    const QJPressureStats stats = e.computeStats(3);
    ASSERT_TRUE(stats.valid);
    EXPECT_NEAR(stats.slope, 0.002f, 2e-4);
    // For normal noise the median absolute deviation is about 0.6745 of the standard deviation:
    // 0.6745 * 0.003 is about 0.002.
    EXPECT_NEAR(stats.medianAbsoluteDeviation, 0.002f, 1e-3);
    // One entry per bin, not one for each of the 1,080 samples.
    EXPECT_EQ(stats.prttSamples.size(), 36u);
}

} // namespace
