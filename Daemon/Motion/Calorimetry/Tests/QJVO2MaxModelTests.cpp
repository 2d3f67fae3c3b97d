// The VO2max models and the final output filter: the pair minimum, fatigue detection by the trend of the
// per-pair VO2max, the estimate of a consistent run, the reserve rule, the walking formula, the
// statistics, and the filter's single record, empty and unusable histories and its 210-day window.
#include "Daemon/Motion/Calorimetry/QJVO2MaxModel.h"

#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace QJVO2MaxModel;

const HeartRateRange kRange{60, 180};

// A pair whose per-pair running VO2max is y: at the top of the reserve the fraction is 0.98.
HRMetPair atTop(double time, float y) {
    return {180, y * 0.98f, time};
}

std::vector<HRMetPair> trend(double step, size_t n, float intercept, float slope) {
    std::vector<HRMetPair> pairs;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) * step;
        pairs.push_back(atTop(t, intercept + slope * float(t)));
    }
    return pairs;
}

TEST(QJVO2MaxModelTests, BothModelsNeedFiftyPairs) {
    RunResult run;
    WalkResult walk;
    const auto pairs = trend(2.56, 49, 40, 0);
    EXPECT_EQ(RunModel().computeVO2Max(kRange, pairs, run), -1);
    EXPECT_EQ(WalkModel().computeVO2Max(kRange, pairs, walk), -1);
    EXPECT_EQ(run.estimate, -1);
    EXPECT_EQ(run.inverseCalibrationEstimate, -1);
    EXPECT_EQ(walk.estimate, -1);
    const auto fifty = trend(2.56, 50, 40, 0);
    EXPECT_EQ(RunModel().computeVO2Max(kRange, fifty, run), 0);
    EXPECT_EQ(WalkModel().computeVO2Max(kRange, fifty, walk), 0);
    EXPECT_GT(run.estimate, 0);
    EXPECT_GT(walk.estimate, 0);
}

TEST(QJVO2MaxModelTests, FatigueCutsThePairsOnceTheTrendHasFallenFifteenPercent) {
    pvtest::LogCapture log;
    struct Case {
        const char* name;
        std::vector<HRMetPair> pairs;
        size_t kept;
    };
    // Slope -0.001 from 40: 15 % are lost after 6000 s; pairs every 70 s put the first later one at 6020 s.
    std::vector<HRMetPair> fewEarly;
    for (double t = 0; t < 6000; t += 200)
        fewEarly.push_back(atTop(t, 40 - 0.001f * float(t)));
    for (double t = 6100; t < 7000; t += 10)
        fewEarly.push_back(atTop(t, 40 - 0.001f * float(t)));
    const Case cases[] = {
        {"flat", trend(70, 150, 40, 0), 150},
        {"falling faster than 0.025 per second", trend(10, 150, 400, -0.03f), 150},
        {"rising", trend(70, 150, 40, 0.001f), 150},
        {"falling 0.001 per second", trend(70, 150, 40, -0.001f), 86},
        {"fewer than 51 pairs before the cut", fewEarly, 51},
    };
    for (const Case& c : cases) {
        const auto kept = RunModel().detectFatigue(kRange, c.pairs);
        EXPECT_EQ(kept.size(), c.kept) << c.name;
        for (size_t i = 0; i < kept.size(); ++i)
            EXPECT_EQ(kept[i].time, c.pairs[i].time) << c.name;
    }
    EXPECT_EQ(log.count("Fatigue,t0,"), 5u);
    EXPECT_EQ(log.count(",detected,1,"), 2u);
}

TEST(QJVO2MaxModelTests, ARunAtOneVO2MaxAcrossTheReserveEstimatesItAtTheTopFraction) {
    // Every pair at VO2max 45 for its share of the reserve: the line through the bottom of the reserve
    // reaches 0.98 x 45 at its top.
    std::vector<HRMetPair> pairs;
    for (int i = 0; i < 100; ++i) {
        const float hr = 100 + 0.8f * float(i);
        const float fraction = 0.98f - 0.78f * (180 - hr) / 120;
        pairs.push_back({hr, 45 * fraction, 2.56 * i});
    }
    RunResult run;
    ASSERT_EQ(RunModel().computeVO2Max(kRange, pairs, run), 0);
    EXPECT_NEAR(run.inverseCalibrationEstimate, 45, 1e-4);
    EXPECT_NEAR(run.meanAbsoluteDeviation, 0, 1e-4);
    EXPECT_NEAR(run.variance, 0, 1e-6);
    EXPECT_NEAR(run.estimate, 45 * 0.98, 1e-3);
}

TEST(QJVO2MaxModelTests, PairsAtTheTopOfTheReserveGiveTheirMedianWorkRate) {
    std::vector<HRMetPair> pairs;
    for (int i = 0; i < 60; ++i)
        pairs.push_back({175, 30 + float(i % 7), 2.56 * i}); // 95 % of the reserve
    RunResult run;
    ASSERT_EQ(RunModel().computeVO2Max(kRange, pairs, run), 0);
    std::vector<float> mets;
    for (const auto& p : pairs)
        mets.push_back(p.mets);
    EXPECT_EQ(run.estimate, median(mets));
    // At exactly 90 % of the pairs above the share the regression is used instead.
    for (int i = 0; i < 6; ++i)
        pairs[size_t(i)].hr = 120;
    ASSERT_EQ(RunModel().computeVO2Max(kRange, pairs, run), 0);
    EXPECT_NE(run.estimate, median(mets));
}

TEST(QJVO2MaxModelTests, WalkingEstimateFollowsItsFormula) {
    std::vector<HRMetPair> pairs(60, HRMetPair{120, 20, 0});
    pairs[0] = {0, 20, 0}; // no heart rate: 0
    WalkResult walk;
    ASSERT_EQ(WalkModel().computeVO2Max(kRange, pairs, walk), 0);
    const double range = 120, h90 = 180 - 0.1 * range, e = 0.98 - 0.78 * (180 - h90) / range;
    const double c = 1 - (180 - 120) / range;
    const double v = h90 * (20.0 / 120 - (0.063 + 0.32 * c - 0.17 * c * c) + 0.2133);
    EXPECT_NEAR(e, 0.902, 1e-9);
    EXPECT_NEAR(walk.estimate, std::max(20.0, v) / e, 1e-3);
    EXPECT_GT(walk.meanAbsoluteDeviation, 0) << "the pair without heart rate counts as 0";
}

TEST(QJVO2MaxModelTests, Statistics) {
    struct Case {
        std::vector<float> values;
        float median, mad, variance;
    };
    const Case cases[] = {
        {{}, 0, 0, 0},
        {{5}, 5, 0, 0},
        {{4, 1, 3, 2}, 3, 1, 1.6666666f}, // upper median
        {{1, 2, 3, 4, 10}, 3, 2.4f, 12.5f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(median(c.values), c.median) << c.values.size();
        EXPECT_FLOAT_EQ(meanAbsoluteDeviation(c.values), c.mad) << c.values.size();
        EXPECT_FLOAT_EQ(sampleVariance(c.values), c.variance) << c.values.size();
    }
}

VO2MaxOutput output(double startTime, int32_t type, double estimate, double variance) {
    VO2MaxOutput o;
    o.startTime = startTime;
    o.workoutType = type;
    o.estimatedVo2Max = estimate;
    o.variance = variance;
    return o;
}

TEST(QJVO2MaxModelTests, FinalFilterOfOneRecordAndOfNothingUsable) {
    pvtest::LogCapture log;
    const double t = 8e8;
    EXPECT_EQ(QJVO2MaxFinalOutFilter::update({output(t, 17, 12, 2)}), 12);
    EXPECT_EQ(QJVO2MaxFinalOutFilter::update({output(t, 17, 12, 0)}), 12) << "no weight: the fallback";
    EXPECT_EQ(QJVO2MaxFinalOutFilter::update({output(t, 2, 12, 2), output(t, 17, -1, 2)}), -1);
    EXPECT_EQ(log.count("Empty collection passed to VO2MaxOutput filter!"), 0u);
    EXPECT_EQ(QJVO2MaxFinalOutFilter::update({}), -1);
    EXPECT_EQ(log.count("Empty collection passed to VO2MaxOutput filter!"), 1u);
    // Walking weighs 1, running 6.
    EXPECT_NEAR(QJVO2MaxFinalOutFilter::update({output(t - 10, 15, 33, 1), output(t, 17, 37, 1)}), 255.0 / 7,
                1e-12);
}

TEST(QJVO2MaxModelTests, OldRecordsMoveTheBandButAreNotAveraged) {
    const double day = 86400, t = 8e8;
    std::vector<VO2MaxOutput> outputs;
    for (int i = 0; i < 10; ++i)
        outputs.push_back(output(t - 300 * day, 17, 20, 1));
    outputs.push_back(output(t - 100 * day, 17, 30, 1));
    outputs.push_back(output(t, 17, 40, 1));
    // With the old ones the band around 22.5 ends near 35: 40 is out, 30 is in and alone.
    EXPECT_NEAR(QJVO2MaxFinalOutFilter::update(outputs), 30, 1e-12);
    // Without them 30 and 40 are both in the band and are averaged.
    EXPECT_NEAR(QJVO2MaxFinalOutFilter::update({outputs.end() - 2, outputs.end()}), 35, 1e-12);
}

} // namespace
