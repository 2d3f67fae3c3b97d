#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLERSSIRangeCalculator.h"

#include "Platform/MotionFramework/QJMotionActivity.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

// With a measured power of -59 dBm the model's limits are about -49.6 (immediate), -67.6 (near) and
// -89.3 dBm (far): -49 and stronger is immediate, -50..-67 near, -68..-89 far, -90 and weaker no class.
namespace {
using Calculator = QJBTLERSSIRangeCalculator;
using Type = QJBTLERSSIRangeCalculator_Type;

constexpr double kStart = 1000.0;

enum Motion { kWalking, kStatic, kMovingLowConfidence, kSemiStationary };

QJMotionActivity activityFor(Motion motion) {
    QJMotionActivity activity;
    activity.confidence = QJMotionActivity::kConfidenceHigh;
    switch (motion) {
    case kWalking: activity.type = QJMotionActivity::kTypeWalking; break;
    case kStatic: activity.type = QJMotionActivity::kTypeStatic; break;
    case kSemiStationary: activity.type = QJMotionActivity::kTypeSemiStationary; break;
    case kMovingLowConfidence:
        activity.type = QJMotionActivity::kTypeMoving;
        activity.confidence = QJMotionActivity::kConfidenceLow;
        break;
    }
    return activity;
}

std::vector<int> repeat(std::vector<std::pair<int, int>> runs) {
    std::vector<int> out;
    for (auto [count, rssi] : runs)
        out.insert(out.end(), size_t(count), rssi);
    return out;
}

// Samples are received 0.1 s before the measurement at offset `at` from the start.
struct Step {
    double at;
    std::vector<int> rssi;
    bool made;
    int32_t proximity;
    std::optional<int> filteredRssi = std::nullopt;
    std::optional<size_t> windowSize = std::nullopt;
    std::optional<double> accuracy = std::nullopt;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    Motion motion = kWalking;
    int16_t offset = 0;
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

std::string scenarioName(const ::testing::TestParamInfo<Scenario>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class RangeCalculatorTable : public ::testing::TestWithParam<Scenario> {};

TEST_P(RangeCalculatorTable, GivesTheWorkedOutClasses) {
    const Scenario& scenario = GetParam();
    Type::Config config;
    Calculator calculator(config, scenario.offset, "beacon");
    const QJMotionActivity activity = activityFor(scenario.motion);
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const double now = kStart + step.at;
        for (int rssi : step.rssi)
            calculator.addRSSI(rssi, 37, now - 0.1);
        Type::RangeMeasurement measurement;
        const bool made = calculator.getRangeMeasurement(activity, now, measurement, "uuid", 1, 2);
        EXPECT_EQ(made, step.made);
        const int32_t proximity = measurement.proximity;
        EXPECT_EQ(proximity, step.proximity);
        if (!step.made) {
            EXPECT_EQ(measurement.accuracy, -1);
            EXPECT_EQ(int(measurement.rssi), 0);
            EXPECT_TRUE(measurement.rssiSamples.empty());
            continue;
        }
        if (step.filteredRssi) {
            EXPECT_EQ(int(measurement.rssi), *step.filteredRssi);
        }
        if (step.windowSize) {
            EXPECT_EQ(measurement.rssiSamples.size(), *step.windowSize);
        }
        if (step.accuracy) {
            EXPECT_NEAR(measurement.accuracy, *step.accuracy, 1e-6);
        }
        EXPECT_GT(measurement.accuracy, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, RangeCalculatorTable,
    ::testing::Values(
        // Up to three samples the plain mean, truncated toward zero.
        Scenario{"one sample", {{0, {-60}, true, 2, -60, 1}}},
        Scenario{"two samples", {{0, {-60, -63}, true, 2, -61, 2}}},
        Scenario{"three samples", {{0, {-60, -61, -65}, true, 2, -62, 3}}},
        // The weakest two and the strongest go: the third-weakest remains.
        Scenario{"four samples", {{0, {-50, -60, -62, -64}, true, 2, -60, 4}}},
        // -60..-57 and -51 go; the mean of -56..-52.
        Scenario{"ten samples", {{0, {-51, -52, -53, -54, -55, -56, -57, -58, -59, -60}, true, 2, -54, 10}}},
        // The first distance passes the distance filter unchanged: 10^((rssi + 59) / -18).
        Scenario{"one metre", {{0, {-59}, true, 2, -59, 1, 1.0}}},
        Scenario{"ten metres", {{0, {-77}, true, 3, -77, 1, 10.0}}},
        // Samples older than 1.6 s leave; a failure leaves the near hold as it was, so the far window after
        // it is still reported near (filter 2 -> 2.5 rounds to 3, first exit from the hold).
        Scenario{"expired window",
                 {{0, {-60}, true, 2, -60, 1}, {2, {}, false, 0}, {3, {-75}, true, 2, -75, 1}}},
        Scenario{"all weaker than far", {{0, {-95, -92, -90}, false, 0}}},
        Scenario{"far limit", {{0, {-89}, true, 3, -89}}},
        Scenario{"immediate limit", {{0, {-49}, true, 1, -49}}},
        Scenario{"near below the immediate limit", {{0, {-50}, true, 2, -50}}}),
    scenarioName);

INSTANTIATE_TEST_SUITE_P(
    Shares, RangeCalculatorTable,
    ::testing::Values(
        // 0.3 immediate, 0.3 near, 0.4 far: far alone exceeds 0.35. Trim keeps -60 x3, -45 x2: -54.
        Scenario{"far wins alone", {{0, repeat({{3, -45}, {3, -60}, {4, -75}}), true, 3, -54, 10}}},
        // 0.34, 0.33, 0.33: no class alone, near + far 0.66 > 0.4 gives near. Trim keeps -60 x26, -45 x24.
        Scenario{"pair gives near", {{0, repeat({{34, -45}, {33, -60}, {33, -75}}), true, 2, -52, 100}}},
        Scenario{"immediate alone", {{0, {-45}, true, 1, -45}}}),
    scenarioName);

INSTANTIATE_TEST_SUITE_P(
    Filter, RangeCalculatorTable,
    ::testing::Values(
        // 2 s after far, a near window moves the estimate to 2.5, which rounds to far.
        Scenario{"short gap keeps the filter", {{0, {-75}, true, 3}, {2, {-60}, true, 3}}},
        Scenario{"gap over ten seconds resets", {{0, {-75}, true, 3}, {11, {-60}, true, 2}}},
        Scenario{"raw immediate resets", {{0, {-75}, true, 3}, {2, {-45}, true, 1}}},
        // Held immediate: far moves the estimate to 2 (first exit, still immediate), then to 2.57 (released).
        Scenario{"immediate hold", {{0, {-45}, true, 1}, {2, {-75}, true, 1}, {4, {-75}, true, 3}}},
        // Held near while moving (factor 1): the second far result in a row releases it.
        Scenario{"near hold moving", {{0, {-60}, true, 2}, {4, {-75}, true, 2}, {8, {-75}, true, 3}}, kWalking},
        // Still, the factor is e^-0.5 at 4 s and 0.1 after: the third far result releases it.
        Scenario{"near hold still",
                 {{0, {-60}, true, 2}, {4, {-75}, true, 2}, {8, {-75}, true, 2}, {12, {-75}, true, 3}},
                 kStatic},
        Scenario{"near hold moving with low confidence",
                 {{0, {-60}, true, 2}, {4, {-75}, true, 2}, {8, {-75}, true, 2}, {12, {-75}, true, 3}},
                 kMovingLowConfidence},
        Scenario{"near hold semi-stationary",
                 {{0, {-60}, true, 2}, {4, {-75}, true, 2}, {8, {-75}, true, 2}, {12, {-75}, true, 3}},
                 kSemiStationary}),
    scenarioName);

INSTANTIATE_TEST_SUITE_P(
    Encodings, RangeCalculatorTable,
    ::testing::Values(
        Scenario{"127 is not available", {{0, {127}, false, 0}}},
        Scenario{"100 is -26", {{0, {100}, true, 1, -26, 1}}},
        Scenario{"126 is 0", {{0, {126}, true, 1, 0, 1}}},
        Scenario{"100 with the hardware offset", {{0, {100}, true, 1, -31, 1}}, kWalking, -5},
        Scenario{"-100 is dropped", {{0, {-100, -60}, true, 2, -60, 1}}},
        Scenario{"offset pushes below the floor", {{0, {-96, -60}, true, 2, -65, 1}}, kWalking, -5},
        // Would wrap to -60 in 16 bits.
        Scenario{"out of 16 bits is dropped", {{0, {-65596, -75}, true, 3, -75, 1}}}),
    scenarioName);

TEST(RangeCalculator, ModelLimitsFollowThePathLoss) {
    Type::Config config;
    Calculator calculator(config, 0, "");
    EXPECT_NEAR(calculator.immediateRssi(), -49.59, 0.01);
    EXPECT_NEAR(calculator.nearRssi(), -67.59, 0.01);
    EXPECT_NEAR(calculator.farRssi(), -89.26, 0.01);
}

TEST(RangeCalculator, RandomInputStaysInRange) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> rssi(-70000, 70000);
    std::uniform_int_distribution<int> near(-110, 130);
    std::uniform_int_distribution<int> motion(0, 3);
    Calculator calculator(Type::Config{}, -3, "");
    double now = kStart;
    for (int round = 0; round < 2000; ++round) {
        now += std::uniform_real_distribution<double>(0, 3)(random);
        int samples = std::uniform_int_distribution<int>(0, 12)(random);
        for (int i = 0; i < samples; ++i)
            calculator.addRSSI(i % 3 ? near(random) : rssi(random), i, now - 0.05 * i);
        Type::RangeMeasurement measurement;
        bool made = calculator.getRangeMeasurement(activityFor(Motion(motion(random))), now, measurement, "", 0, 0);
        const int32_t proximity = measurement.proximity;
        ASSERT_GE(proximity, 0);
        ASSERT_LE(proximity, 3);
        if (made) {
            ASSERT_GT(measurement.accuracy, 0);
            for (int8_t value : measurement.rssiSamples)
                ASSERT_LE(value, 0);
        }
    }
}
// A batch of samples is taken as the same samples one by one: the same drops (unavailable, out of 16
// bits, at or below the lowest bin) and the same window in the same order.
TEST(RangeCalculator, SamplesTakenTogetherAsOneByOne) {
    const std::vector<Type::ScannedSample> samples = {
        {-60, 37, kStart - 0.5}, {127, 38, kStart - 0.45}, {200, 39, kStart - 0.4}, {-100, 37, kStart - 0.35},
        {70, 38, kStart - 0.3},  {-70000, 39, kStart - 0.25}, {-55, 37, kStart - 2.0}, {-48, 38, kStart - 0.2}};
    Calculator one(Type::Config{}, -2, ""), together(Type::Config{}, -2, "");
    for (const auto& sample : samples)
        one.addRSSI(sample.rssi, sample.channel, sample.time);
    together.addRSSIs(samples.data(), samples.size());
    const QJMotionActivity activity = activityFor(kWalking);
    Type::RangeMeasurement a, b;
    ASSERT_TRUE(one.getRangeMeasurement(activity, kStart, a, "", 0, 0));
    ASSERT_TRUE(together.getRangeMeasurement(activity, kStart, b, "", 0, 0));
    // -60, 70 (-56 and -2 on) and -48, each -2; -55 has expired.
    EXPECT_EQ(a.rssiSamples, (std::vector<int8_t>{-62, -58, -50}));
    EXPECT_EQ(b.rssiSamples, a.rssiSamples);
    const int32_t pa = a.proximity, pb = b.proximity;
    EXPECT_EQ(pb, pa);
    EXPECT_EQ(int(b.rssi), int(a.rssi));
    EXPECT_EQ(b.accuracy, a.accuracy);
}
} // namespace
