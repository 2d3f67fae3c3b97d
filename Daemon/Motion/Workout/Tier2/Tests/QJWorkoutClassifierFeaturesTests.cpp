// The tier-2 feature extractor: when records come, what the windows keep, and the features of degenerate
// and periodic motion.
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifierFeatures.h"

#include "Platform/Testing/PVTestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_workout_classifier_features_tests {

namespace {

using Vector = QJWorkoutClassifierFeatures::Vector;
constexpr float kSmallest = 1.1754944e-38f;

// Six inputs of sample i.
using Source = std::function<void(int i, Vector* in)>;

// Feeds samples 1 .. count; the 1-based numbers of the calls that returned true.
std::vector<int> feed(QJWorkoutClassifierFeatures& x, int count, const Source& source, int first = 1) {
    std::vector<int> records;
    for (int i = first; i < first + count; ++i) {
        Vector in[6];
        source(i, in);
        if (x.update(in[0], in[1], in[2], in[3], in[4], in[5]))
            records.push_back(i);
    }
    return records;
}

Source constant(Vector a, Vector w, Vector g, Vector e = Vector(1.0f, 0.0f, 0.0f)) {
    return [=](int, Vector* in) {
        in[0] = a;
        in[1] = w;
        in[2] = g;
        in[3] = a;
        in[4] = w;
        in[5] = e;
    };
}

// A sinusoid of the given period on every axis of inputs 1 to 3 (and 4, 5 as the rotated copies).
Source sinusoid(float period) {
    return [=](int i, Vector* in) {
        const float t = float(i) * 0.01f;
        const float s = std::sin(2.0f * float(M_PI) * t / period);
        in[0] = Vector(0.3f * s, 0.2f * s, 0.1f * s);
        in[1] = Vector(s, 0.5f * s, 0.25f * s);
        in[2] = Vector(0.1f * s, 0.2f * s, -0.9f + 0.05f * s);
        in[3] = in[0];
        in[4] = in[1];
        in[5] = Vector(0.9f, 0.1f * s, 0.1f);
    };
}

std::unique_ptr<QJWorkoutClassifierFeatures> extractor() {
    return std::make_unique<QJWorkoutClassifierFeatures>();
}

} // namespace

TEST(WorkoutClassifierFeatures, FirstRecordAtSample512ThenEvery256AlsoAfterAFilterReset) {
    auto x = extractor();
    const Source zero = constant({}, {}, {});
    EXPECT_EQ(feed(*x, 1024, zero), (std::vector<int>{512, 768, 1024}));
    x->resetFilters();
    EXPECT_EQ(x->window(0).size(), 256u);
    EXPECT_EQ(feed(*x, 256, zero, 1025), (std::vector<int>{1280}));
}

TEST(WorkoutClassifierFeatures, OddSamplesAreFilteredButOnlyEvenOnesEnterTheWindows) {
    // Two streams equal on even samples and different on odd ones: the filtered windows differ, so the
    // odd samples went through the filters; the raw windows take every sample.
    auto x = extractor();
    auto y = extractor();
    auto source = [](float odd) {
        return [odd](int i, Vector* in) {
            const float v = i % 2 ? odd : 1.0f;
            for (int k = 0; k < 6; ++k)
                in[k] = Vector(v, v, v);
        };
    };
    feed(*x, 7, source(5.0f));
    feed(*y, 7, source(-5.0f));
    EXPECT_EQ(x->window(0).size(), 3u);
    EXPECT_EQ(x->rawWindow(0).size(), 7u);
    EXPECT_EQ(x->rawWindow(0)[0][0], 5.0f);
    EXPECT_EQ(x->rawWindow(0)[1][0], 1.0f);
    // The second sample passes through during the warm-up; from the fourth on the odd ones show.
    EXPECT_EQ(x->window(0)[0][0], 1.0f);
    EXPECT_NE(x->window(0)[1][0], y->window(0)[1][0]);
}

TEST(WorkoutClassifierFeatures, AllNegativeSeriesKeepTheSmallestPositiveMaximum) {
    auto x = extractor();
    ASSERT_EQ(
        feed(*x, 512, constant({-0.1f, -0.2f, -0.3f}, {-1.0f, -2.0f, -3.0f}, {-0.5f, -0.6f, -0.7f})).size(),
        1u);
    auto minimum = [&](std::size_t input, std::size_t axis) {
        float m = 3.4028235e38f;
        for (std::size_t i = 0; i < x->window(input).size(); ++i)
            m = std::min(m, x->window(input)[i][axis]);
        return m;
    };
    EXPECT_EQ(x->feature(4), kSmallest);
    struct Case {
        std::size_t slot, input, axis;
    } cases[] = {{2, 2, 2}, {72, 2, 2}, {42, 2, 1}, {43, 1, 2}, {71, 1, 2}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(x->feature(c.slot), kSmallest - minimum(c.input, c.axis)) << c.slot;
    // A constant heading and pitch: the accumulated angles never leave 0 after the first step.
    EXPECT_FLOAT_EQ(x->feature(11), kSmallest - 0.0f);
}

TEST(WorkoutClassifierFeatures, AllZeroMotionGivesEmptySpectraAndNoPeriod) {
    auto x = extractor();
    ASSERT_EQ(feed(*x, 512, constant({}, {}, {}, {})).size(), 1u);
    EXPECT_EQ(x->feature(7), 0.0f);
    EXPECT_EQ(x->feature(8), -0.1953125f);
    for (int slot : {36, 49, 55, 56, 62, 63, 74, 78, 81})
        EXPECT_EQ(x->feature(std::size_t(slot)), -1.0f) << "largest bin " << slot;
    for (int slot : {34, 35, 38, 39, 40, 52, 53, 54, 57, 60, 61, 70, 75, 76, 79, 80})
        EXPECT_EQ(x->feature(std::size_t(slot)), -1.0f) << "peak test bin " << slot;
    for (int slot : {33, 51, 58, 59})
        EXPECT_EQ(x->feature(std::size_t(slot)), 0.0f) << "peak test value " << slot;
    EXPECT_EQ(x->feature(14), 0.0f); // no positive bin in the band
    EXPECT_EQ(x->feature(19), 0.0f); // and its ratio guarded
    EXPECT_EQ(x->feature(77), 2.0f); // three zero variances
    EXPECT_EQ(x->feature(86), -1.0f);
    // Constant axes add nothing to the autocorrelation sum: no lag qualifies.
    EXPECT_EQ(x->feature(95), kSmallest / 9.0f);
    EXPECT_EQ(x->feature(96), 0.0f);
    for (int slot : {92, 93, 94})
        EXPECT_EQ(x->feature(std::size_t(slot)), -1.0f) << slot;
}

TEST(WorkoutClassifierFeatures, HalfSecondSinusoidHasPeriodHalfASecondWithClosedCycles) {
    auto x = extractor();
    ASSERT_EQ(feed(*x, 768, sinusoid(0.5f)).size(), 2u);
    EXPECT_FLOAT_EQ(x->feature(96), 0.5f);
    EXPECT_GT(x->feature(95), 0.1f);
    // Ten whole cycles: the medians of their trajectory sizes exist.
    EXPECT_GE(x->feature(92), 0.0f);
    EXPECT_GE(x->feature(93), 0.0f);
    EXPECT_GT(x->feature(94), 0.0f);
    // The strongest frequency of T: 2 Hz, bin 10.
    EXPECT_FLOAT_EQ(x->feature(8), 10 * 0.1953125f);
}

TEST(WorkoutClassifierFeatures, LargestVarianceAxisTakesTheFirstOfEqualOnes) {
    auto x = extractor();
    feed(*x, 512, [](int i, Vector* in) {
        const float s = std::sin(float(i) * 0.3f);
        in[0] = Vector(s, s, 0.5f * s);
        for (int k = 1; k < 6; ++k)
            in[k] = Vector(0.0f, 0.0f, 1.0f);
    });
    EXPECT_EQ(x->feature(77), 0.0f);
    // Ax and Ay move together.
    EXPECT_NEAR(x->feature(82), 1.0f, 1e-5f);
}

TEST(WorkoutClassifierFeatures, RunningStatistics) {
    QJWeightedRunningStats s;
    s.update(4.0f, 0.0f);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.mean, 0.0f);
    EXPECT_EQ(s.weightSum, 0.0f);
    s.update(2.0f, 1.0f);
    s.update(4.0f, 3.0f);
    EXPECT_FLOAT_EQ(s.mean, 3.5f);
    EXPECT_FLOAT_EQ(s.m2, 3.0f); // 1 (2 - 3.5)^2 + 3 (4 - 3.5)^2

    QJRunningCorrelation c, anti;
    QJWeightedRunningCorrelation w;
    for (int i = 0; i < 10; ++i) {
        c.update(float(i), 2.0f * float(i) + 1.0f);
        anti.update(float(i), -float(i * i));
        w.update(float(i), 3.0f * float(i), float(1 + i % 3));
    }
    EXPECT_FLOAT_EQ(c.correlation(), 1.0f);
    EXPECT_LT(anti.correlation(), -0.9f);
    EXPECT_NEAR(w.correlation(), 1.0f, 1e-5f);
    QJRunningCorrelation one;
    one.update(1.0f, 2.0f);
    EXPECT_EQ(one.correlation(), 0.0f);
}

// y = 3x throughout: the variances count every value, the co-moment its pairs from the first positive
// weight on, so weights of 0 before it raise the correlation by m / (m - 1) over n / (n - 1).
TEST(WorkoutClassifierFeatures, WeightedCorrelationCountsPairsFromTheFirstPositiveWeight) {
    struct Case {
        std::vector<float> weights;
        float correlation;
        uint32_t pairs;
    };
    const Case cases[] = {
        {{1, 2, 1, 2}, 1.0f, 4},
        {{0, 0, 1, 2, 1, 2}, (4.0f / 3) / (6.0f / 5), 4},
        {{1, 0, 2, 1}, 1.0f, 4},
        {{0, 0, 0}, 0.0f, 0},
    };
    for (const Case& c : cases) {
        QJWeightedRunningCorrelation w;
        for (std::size_t i = 0; i < c.weights.size(); ++i)
            w.update(float(i), 3.0f * float(i), c.weights[i]);
        EXPECT_NEAR(w.correlation(), c.correlation, 1e-5f) << c.weights.size();
        EXPECT_EQ(w.joint.count, c.pairs) << c.weights.size();
    }
}

TEST(WorkoutClassifierFeatures, AnOvershootPastTheVerticalAndAConstantAxisSpoilNothing) {
    // The device's x axis turns from 30 degrees below the vertical to the vertical: the low-pass
    // filter's overshoot carries z past 1 for a few samples.
    auto x = extractor();
    const Source half = sinusoid(0.5f);
    const auto records = feed(*x, 512, [&](int i, Vector* in) {
        half(i, in);
        in[0][1] = 0.0f; // one axis of each of inputs 1 to 3 stands still
        in[1][2] = 0.0f;
        in[2][0] = 0.0f;
        in[5] = i < 300 ? Vector(0.8660254f, 0.0f, 0.5f) : Vector(0.0f, 0.0f, 1.0f);
    });
    ASSERT_EQ(records.size(), 1u);
    for (int slot : {10, 11, 12, 13})
        EXPECT_TRUE(std::isfinite(x->feature(std::size_t(slot)))) << slot;
    EXPECT_NEAR(x->feature(12), (149 * 30.0f + 107 * 90.0f) / 256.0f, 1.0f) << "the mean pitch";
    EXPECT_FLOAT_EQ(x->feature(96), 0.5f) << "the moving axes' period";
    EXPECT_GT(x->feature(95), 0.1f);
}

// ---- against the independent reference (Tools/workout-features-reference/features.py) ----

namespace {

// The reference's inputs, value for value: computed in double precision, then rounded to float.
double wave(double amplitude, double frequency, double phase, double t) {
    return amplitude * std::sin(2 * M_PI * frequency * t + phase);
}

struct XorShift32 {
    uint32_t x;
    double uniform() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return double(x >> 8) / 16777216.0 * 2.0 - 1.0;
    }
};

Source referenceCase(const std::string& name) {
    if (name == "sinusoids")
        return [](int i, Vector* in) {
            const double t = double(i - 1) * 0.01;
            const double v[6][3] = {
                {wave(0.30, 2.0, 0.1, t), wave(0.20, 1.3, 0.7, t), wave(0.25, 2.0, 1.9, t) + wave(0.05, 3.7, 0.0, t)},
                {wave(1.2, 0.8, 0.3, t), wave(0.9, 2.0, 1.1, t), wave(0.6, 4.1, 2.0, t)},
                {wave(0.2, 0.5, 0.0, t), wave(0.1, 2.0, 0.4, t), -0.97 + wave(0.01, 2.0, 0.0, t)},
                {wave(0.3, 2.0, 0.5, t), wave(0.15, 1.1, 0.2, t), wave(0.2, 2.0, 1.0, t)},
                {wave(0.8, 1.7, 0.0, t), wave(0.5, 2.0, 0.9, t), wave(0.4, 0.6, 0.3, t)},
                {0.9 * std::cos(2 * M_PI * 0.3 * t), wave(0.4, 0.3, 0.0, t), wave(0.2, 0.9, 0.0, t)},
            };
            for (int k = 0; k < 6; ++k)
                in[k] = Vector(float(v[k][0]), float(v[k][1]), float(v[k][2]));
        };
    if (name == "still")
        return constant({}, {}, Vector(0.0f, 0.0f, -1.0f));
    auto rng = std::make_shared<XorShift32>(XorShift32{85});
    return [rng](int, Vector* in) {
        const double offsets[6][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, -0.98}, {0, 0, 0}, {0, 0, 0}, {0.8, 0, 0}};
        const double amplitudes[6] = {0.2, 1.0, 0.1, 0.2, 1.0, 0.3};
        for (int k = 0; k < 6; ++k) {
            float v[3];
            for (int a = 0; a < 3; ++a)
                v[a] = float(offsets[k][a] + amplitudes[k] * rng->uniform());
            in[k] = Vector(v[0], v[1], v[2]);
        }
    };
}

// Within 1e-4 of the reference's value, relative to it (or to 1e-3 for values nearer 0, where both sides
// are sums whose float rounding leaves absolute rather than relative differences).
bool closeToReference(double ours, double reference) {
    if (std::isnan(reference))
        return true;
    return std::fabs(ours - reference) <= 1e-4 * std::max(std::fabs(reference), 1e-3);
}

} // namespace

TEST(WorkoutClassifierFeatures, ReferenceCases) {
    for (const std::string name : {"sinusoids", "still", "noise"}) {
        std::istringstream file(pvtest::readFile(std::string(VD_FEATURES_FIXTURES) + "/features-" + name + ".txt"));
        auto x = extractor();
        ASSERT_EQ(feed(*x, 512, referenceCase(name)), std::vector<int>{512}) << name;
        std::string line;
        int slots = 0, spectra = 0;
        while (std::getline(file, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields(line);
            if (line.rfind("spectrum ", 0) == 0) {
                std::string word, series;
                fields >> word >> series;
                const std::size_t index = series == "Tx" ? 0 : series == "Bx" ? 3 : 6;
                const float* ours = x->storedSpectrum(index);
                std::string value;
                for (std::size_t k = 0; k < QJWorkoutClassifierFeatures::kBins; ++k) {
                    ASSERT_TRUE(bool(fields >> value)) << name << " " << series;
                    EXPECT_PRED2(closeToReference, ours[k], std::stod(value)) << name << " " << series << " bin " << k;
                }
                ++spectra;
                continue;
            }
            std::size_t slot;
            std::string value;
            ASSERT_TRUE(bool(fields >> slot >> value)) << line;
            EXPECT_PRED2(closeToReference, x->feature(slot), std::stod(value)) << name << " slot " << slot;
            ++slots;
        }
        EXPECT_EQ(slots, 97) << name;
        EXPECT_EQ(spectra, 3) << name;
    }
}

}  // namespace qj_workout_classifier_features_tests
