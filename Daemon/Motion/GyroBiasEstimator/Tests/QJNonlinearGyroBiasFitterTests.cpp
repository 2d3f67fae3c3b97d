// The nonlinear gyro bias fitter: segment counts and boundaries, robust lines checked against an
// independently written Theil-Sen median, error codes by the third-nearest sample, their ageing.
#include "Daemon/Motion/GyroBiasEstimator/QJNonlinearGyroBiasFitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

namespace {

using Fitter = QJNonlinearGyroBiasFitter;
using Sample = Fitter::Sample;

Sample at(float temperature, float bias = 0, double time = 0) {
    Sample s;
    s.temperature = temperature;
    s.bias[0] = bias;
    s.bias[1] = 2 * bias;
    s.bias[2] = -bias;
    s.time = time;
    return s;
}

std::vector<Sample> spread(float from, float to, float step, float slope = 0.1f) {
    std::vector<Sample> out;
    for (float t = from; t <= to + 1e-4f; t += step)
        out.push_back(at(t, slope * t + 1.0f));
    return out;
}

int segmentsOf(const Fitter::Fit& fit) {
    int n = 0;
    while (n < Fitter::Fit::kBoundaries && fit.boundaries[size_t(n)] != FLT_MAX)
        ++n;
    return n - 1;
}

TEST(NonlinearGyroBiasFitterTest, SegmentCountsAndBoundaries) {
    struct Case {
        float from, to;
        int segments;
        float width;
        float firstBoundary;
    };
    for (const Case& c : {Case{20, 26, 1, 10, 18}, Case{20, 50, 4, 10, 15}, Case{10, 54, 5, 11, 4.5f}}) {
        SCOPED_TRACE(c.to - c.from);
        Fitter::Fit fit;
        Fitter::windowFit(fit, spread(c.from, c.to, 1));
        EXPECT_EQ(fit.tag, 22);
        EXPECT_EQ(segmentsOf(fit), c.segments);
        EXPECT_FLOAT_EQ(fit.overlap, c.width / 2);
        EXPECT_FLOAT_EQ(fit.boundaries[0], c.firstBoundary);
        EXPECT_FLOAT_EQ(fit.boundaries[size_t(c.segments)], c.firstBoundary + float(c.segments) * c.width);
        // The fitted lines recover the samples' line; the constant ends hold its value at the window edges.
        for (int k = 1; k <= c.segments; ++k)
            EXPECT_NEAR(fit.segments[size_t(k)].slope[0], 0.1f, 1e-4f) << k;
        const float low = c.firstBoundary - c.width / 4;
        EXPECT_EQ(fit.segments[0].slope[0], 0.0f);
        EXPECT_NEAR(fit.segments[0].intercept[0], 0.1f * low + 1.0f, 1e-3f);
        EXPECT_EQ(fit.segments[size_t(c.segments) + 2].intercept[0], 0.0f) << "beyond: zero";
    }
}

TEST(NonlinearGyroBiasFitterTest, NoSamplesGiveOnlyUnknownErrorCodes) {
    Fitter::Fit fit;
    Fitter::windowFit(fit, {});
    EXPECT_EQ(fit.tag, 22);
    for (uint8_t code : fit.errorCodes)
        EXPECT_EQ(code, 255);
    const std::vector<uint8_t> bytes = fit.toBytes();
    ASSERT_EQ(bytes.size(), 246u);
    EXPECT_EQ(bytes[0], 22);
    EXPECT_EQ(bytes[228], 255);
    EXPECT_EQ(bytes[245], 255);
}

// Theil-Sen as a textbook gives it: the median of all pairwise slopes, then the median residual.
TEST(NonlinearGyroBiasFitterTest, SubFitIsTheMedianOfPairwiseSlopes) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> temperature(20, 35), noise(-0.05f, 0.05f);
    std::vector<Sample> samples;
    for (int i = 0; i < 21; ++i) {
        float t = temperature(random);
        samples.push_back(at(t, 0.3f * t - 2 + noise(random)));
    }
    samples[3].bias[0] = 50; // an outlier moves neither median far
    std::vector<float> slopes;
    for (size_t i = 0; i < samples.size(); ++i)
        for (size_t j = i + 1; j < samples.size(); ++j)
            if (std::fabs(samples[j].temperature - samples[i].temperature) > 0.25f)
                slopes.push_back((samples[j].bias[0] - samples[i].bias[0]) /
                                 (samples[j].temperature - samples[i].temperature));
    std::sort(slopes.begin(), slopes.end());
    const float slope = slopes.size() % 2 ? slopes[slopes.size() / 2]
                                          : (slopes[slopes.size() / 2 - 1] + slopes[slopes.size() / 2]) / 2;
    auto line = Fitter::computeSubFit(samples.data(), samples.data() + samples.size());
    EXPECT_NEAR(line[0], slope, 1e-5f);
    EXPECT_NEAR(line[0], 0.3f, 0.02f);
    EXPECT_NEAR(line[3], -2.0f, 0.3f);
}

TEST(NonlinearGyroBiasFitterTest, CloseSamplesHaveNoSlope) {
    std::vector<Sample> two{at(25.0f, 1.0f), at(25.2f, 2.0f)};
    auto line = Fitter::computeSubFit(two.data(), two.data() + 2);
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_EQ(line[size_t(axis)], 0.0f);
    EXPECT_FLOAT_EQ(line[3], 1.5f);
    EXPECT_FLOAT_EQ(line[4], 3.0f);
    EXPECT_FLOAT_EQ(line[5], -1.5f);
    auto none = Fitter::computeSubFit(two.data(), two.data());
    EXPECT_EQ(none, (std::array<float, 6>{}));
}

TEST(NonlinearGyroBiasFitterTest, NearestSample) {
    std::vector<Sample> s{at(10), at(12), at(15), at(30)};
    struct Case {
        size_t n;
        float t;
        std::optional<float> expected;
    };
    for (const Case& c :
         {Case{1, 11.9f, 12.0f}, Case{2, 11.9f, 10.0f}, Case{3, 11.9f, 15.0f}, Case{4, 11.9f, 30.0f},
          Case{5, 11.9f, std::nullopt}, Case{1, 11.0f, 12.0f}, Case{1, 50, 30.0f}, Case{2, 0, 12.0f}}) {
        auto found = Fitter::nearestSample(s, c.n, c.t);
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.n << " " << c.t;
        if (found) {
            EXPECT_EQ(found->temperature, *c.expected) << c.n << " " << c.t;
        }
    }
}

TEST(NonlinearGyroBiasFitterTest, ErrorCodesFollowTheThirdNearestSample) {
    // Three samples at 4 °C: the code for 2 °C sees its third nearest 2 °C away, 10 °C (k = 2) 6 away,
    // 14 °C (k = 3) 10 away, 54 °C (k = 13) 50 away.
    Fitter::Fit fit;
    Fitter::windowFit(fit, {at(4), at(4), at(4)});
    EXPECT_EQ(fit.errorCodes[0], 23);
    EXPECT_EQ(fit.errorCodes[1], 23) << "6 °C: 2 away";
    EXPECT_EQ(fit.errorCodes[3], 65);
    EXPECT_EQ(fit.errorCodes[13], 255);
    Fitter::Fit few;
    Fitter::windowFit(few, {at(4), at(4)});
    EXPECT_EQ(few.errorCodes[0], 255) << "no third sample";
}

TEST(NonlinearGyroBiasFitterTest, AgeingAddsThePenaltyOfTheDays) {
    const double now = 1e6;
    struct Case {
        uint8_t code;
        double ageDays;
        uint8_t aged;
    };
    for (const Case& c : {Case{50, 3.5, 65}, Case{240, 0.5, 239}, Case{240, 6.5, 250}, Case{100, 1.0, 110},
                          Case{100, 30, 120}}) {
        Fitter::Fit fit;
        fit.errorCodes.fill(c.code);
        std::vector<Sample> samples{at(2, 0, now - c.ageDays * 86400)};
        Fitter::ageErrorCodes(fit, samples, now);
        EXPECT_EQ(fit.errorCodes[0], c.aged) << int(c.code) << " " << c.ageDays;
        EXPECT_EQ(fit.errorCodes[1], std::min(250, int(c.code) + 20)) << "no samples: the oldest penalty";
    }
    // More than two samples: the third youngest decides.
    Fitter::Fit fit;
    fit.errorCodes.fill(50);
    std::vector<Sample> samples{at(2, 0, now), at(1, 0, now - 86400 * 5.5), at(3, 0, now - 86400 * 2.5),
                                at(2.5f, 0, now - 86400 * 0.5)};
    Fitter::ageErrorCodes(fit, samples, now);
    EXPECT_EQ(fit.errorCodes[0], 63);
}

// Mended: a temperature range with a gap left a segment's window empty, and a dense one gave a window of
// more than 65 samples; either ended the process. Now an empty window is a zero line and a dense one is
// thinned evenly.
TEST(NonlinearGyroBiasFitterTest, GapsAndDenseWindowsAreFitted) {
    Fitter::Fit gap;
    Fitter::windowFit(gap, {at(20, 1), at(20.5f, 1), at(50, 4), at(49.5f, 4)});
    EXPECT_EQ(segmentsOf(gap), 4);
    EXPECT_EQ(gap.segments[2].intercept[0], 0.0f);
    Fitter::Fit dense;
    Fitter::windowFit(dense, spread(20, 26, 0.02f));
    EXPECT_EQ(segmentsOf(dense), 1);
    EXPECT_NEAR(dense.segments[1].slope[0], 0.1f, 1e-3f);
}

// Bins by truncation toward zero; the stratified sample keeps at most five per bin, bins in order, each a
// uniform reservoir draw from its bin's samples.
TEST(NonlinearGyroBiasFitterTest, TheStratifiedSampleTakesFivePerBinUniformly) {
    const struct {
        float temperature;
        int bin;
    } bins[] = {{-1.9f, 0}, {-2.0f, -1}, {0, 0}, {69.9f, 34}, {70, -1}, {NAN, -1}, {1e30f, -1}, {-1e30f, -1}};
    for (const auto& c : bins)
        EXPECT_EQ(Fitter::temperatureBin(c.temperature), c.bin) << c.temperature;

    std::mt19937 random(11);
    auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };
    std::vector<Sample> samples{at(40.5f, 7), at(-5, 7), at(10, 7)};
    for (int i = 0; i < 20; ++i)
        samples.push_back(at(24.5f, float(i)));
    const std::vector<Sample> out = Fitter::stratifiedRandomSample(samples, below);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0].temperature, 10.0f);
    EXPECT_EQ(out[6].temperature, 40.5f);
    // Over many draws every one of a bin's 20 samples is kept about 5 times in 20.
    std::vector<int> kept(20, 0);
    const int draws = 4000;
    for (int d = 0; d < draws; ++d)
        for (const Sample& s : Fitter::stratifiedRandomSample(samples, below))
            if (s.temperature == 24.5f)
                ++kept[size_t(s.bias[0])];
    for (int k : kept)
        EXPECT_NEAR(double(k) / draws, 0.25, 0.03);
}

} // namespace
