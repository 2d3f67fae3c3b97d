/*
 * Checks a search for a period in a row of values indexed by lag, with one parameter set shared by
 * the tests. init turns times in seconds into a band of lags, bandWeight scores how strongly the
 * values vary inside that band, and findPeriod takes the highest value after the lowest one and
 * turns its index into a time.
 */
#include "Daemon/Motion/Swimming/QJPeriodSearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

QJPeriodSearchParams classifierParams() {
    QJPeriodSearchParams p;
    p.init(0.07f, 0.75f, 1.2f, 4.6f);
    return p;
}

TEST(QJPeriodSearchTest, ClassifierSetUp) {
    const QJPeriodSearchParams p = classifierParams();
    // The time constant is 1 / (2 pi 0.75) = 0.2122. The lag limits are the two periods in
    // samples, rounded down: 1.2 / 0.07 = 17.1 gives 17 and 4.6 / 0.07 = 65.7 gives 65.
    EXPECT_NEAR(p.timeConstant, 0.2122f, 1e-4f);
    EXPECT_EQ(p.minimumLag, 17u);
    EXPECT_EQ(p.maximumLag, 65u);
    EXPECT_FLOAT_EQ(p.sampleInterval, 0.07f);
}

TEST(QJPeriodSearchTest, ShortOrConstantBandWeighsNothing) {
    const QJPeriodSearchParams p = classifierParams();
    const std::vector<float> ramp = [] {
        std::vector<float> v(100);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = float(i);
        return v;
    }();
    EXPECT_EQ(p.bandWeight(ramp.data(), 10), 0.0f); // below the minimum lag: empty band
    EXPECT_EQ(p.bandWeight(ramp.data(), 18), 0.0f); // a single value
    const std::vector<float> level(100, 0.75f);
    EXPECT_EQ(p.bandWeight(level.data(), 100), 0.0f);
}

TEST(QJPeriodSearchTest, WeightIsVarianceToTheFourth) {
    const QJPeriodSearchParams p = classifierParams();
    // Alternating +-a over the band [17, 65): 48 values of mean 0, sample variance 48 a^2 / 47.
    std::vector<float> v(80, 100.0f); // values outside the band must not count
    const float a = 0.5f;
    for (std::size_t i = 17; i < 65; ++i)
        v[i] = (i % 2 == 0) ? a : -a;
    const double variance = 48.0 * a * a / 47.0;
    EXPECT_NEAR(p.bandWeight(v.data(), uint32_t(v.size())), std::pow(variance, 4), 1e-6);
    // Two values: the band clipped to the count.
    std::vector<float> two(19, 0.0f);
    two[17] = 1.0f;
    two[18] = 3.0f;
    EXPECT_FLOAT_EQ(p.bandWeight(two.data(), 19), 16.0f); // variance 2
}

struct PickCase {
    const char* name;
    std::vector<float> values;
    float period;
    float confidence;
};

TEST(QJPeriodSearchTest, PeriodPick) {
    const QJPeriodSearchParams p = classifierParams();
    // The confidence is the value at the peak, raised to 0 if negative. A tail that never rises
    // above the minimum has no peak, hence period 0. With equal minima at 1 and 3 the search
    // starts after 1; starting after 3 would pick 0.2 at index 4.
    const PickCase cases[] = {
        {"peak after minimum", {1.0f, 0.2f, -0.5f, 0.1f, 0.6f, 0.3f}, 0.07f * 4, 0.6f},
        {"earlier of equal maxima", {1.0f, -0.5f, 0.4f, 0.4f, 0.1f}, 0.07f * 2, 0.4f},
        {"first of equal minima", {1.0f, -0.5f, 0.3f, -0.5f, 0.2f}, 0.07f * 2, 0.3f},
        {"level tail, positive minimum", {1.0f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.5f},
        {"level tail, negative minimum", {1.0f, -0.2f, -0.2f}, 0.0f, 0.0f},
        {"maximum of zero", {1.0f, -0.3f, 0.0f, -0.1f}, 0.07f * 2, 0.0f},
        {"maximum below zero", {1.0f, -0.3f, -0.1f, -0.2f}, 0.07f * 2, 0.0f},
    };
    for (const PickCase& c : cases) {
        float confidence = -1.0f;
        const float period = p.findPeriod(c.values.data(), uint32_t(c.values.size()), confidence);
        EXPECT_FLOAT_EQ(period, c.period) << c.name;
        EXPECT_FLOAT_EQ(confidence, c.confidence) << c.name;
    }
}

} // namespace
