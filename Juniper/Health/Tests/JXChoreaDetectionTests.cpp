// The dyskinesia detector: its epoch boundaries, the table lookup, the matching with tremor results, the
// emission window, the resets after a sample gap or without tremor results, and whole recordings of an
// irregular wrist movement and of a still wrist.
#include "Juniper/Health/JXChoreaDetection.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_chorea_detection_tests {

namespace {

using CD = JXChoreaDetection;

struct Recorder {
    std::vector<CD::ChoreaScore> scores;
    static void callback(const CD::ChoreaScore& s, void* context) {
        static_cast<Recorder*>(context)->scores.push_back(s);
    }
};

// 100 Hz samples from t0: gravity on z and, with amplitude, an irregular broadband movement of 48
// components spread over 0.3-7 Hz with fixed pseudo-random frequencies and phases (the wrist of
// dyskinesia).
void feed(CD& detector, double t0, double seconds, double amplitude) {
    struct Component {
        double frequency, phase;
    };
    static const std::vector<Component> components = [] {
        std::vector<Component> c;
        uint32_t seed = 20261228;
        auto next = [&] {
            seed = seed * 1664525u + 1013904223u;
            return double(seed >> 8) / double(1u << 24);
        };
        for (int k = 0; k < 48; ++k)
            c.push_back({0.3 + 6.7 * next(), 2 * std::numbers::pi * next()});
        return c;
    }();
    for (int n = 0; n < int(seconds * 100); ++n) {
        const double t = t0 + n * 0.01;
        double v = 0;
        for (const Component& c : components)
            v += amplitude / 7.0 * std::sin(2 * std::numbers::pi * c.frequency * t + c.phase);
        const float jitter = float(((n * 7919) % 101) - 50) * 1e-5f;
        detector.feedAccelSample({float(v) + jitter, float(0.7 * v) - jitter, 1.0f + float(0.3 * v)}, t);
    }
}

CD::ChoreaScore epochAt(double time, float likelihood) {
    CD::ChoreaScore e;
    e.time = time;
    e.likelihood = likelihood;
    return e;
}

TEST(ChoreaDetection, BoundariesAndASkippedEpoch) {
    CD detector;
    detector.feedAccelSample({0, 0, 1}, 100.7);
    EXPECT_EQ(detector.nextBoundaryMs(), 102400);
    detector.reset();
    // A full window from 100.7 s puts its middle sample at 105.82 s, 3.42 s past 102.4 s: that epoch is
    // skipped, and the next one (104.96 s) comes with the next sample.
    for (int n = 0; n < 1024; ++n)
        detector.feedAccelSample({0, 0, 1}, 100.7 + n * 0.01);
    EXPECT_EQ(detector.nextBoundaryMs(), 104960);
    EXPECT_TRUE(detector.pendingEpochs().empty());
    detector.feedAccelSample({0, 0, 1}, 100.7 + 1024 * 0.01);
    ASSERT_EQ(detector.pendingEpochs().size(), 1u);
    EXPECT_DOUBLE_EQ(detector.pendingEpochs().back().time, 104.96);
    EXPECT_EQ(detector.nextBoundaryMs(), 107520);
}

TEST(ChoreaDetection, TremorMatching) {
    struct Case {
        double offset;
        int32_t score;
        float displacement;
        float likelihood; // after the match, from 0.3
        int32_t tremorScore;
    };
    const Case cases[] = {
        {0.0, 1, 0.1f, -0.2f, 1},  {0.5, 1, 0.6f, -0.2f, 2},   {-1.0, 1, 0.61f, -0.2f, 3},
        {1.49, 1, 2.2f, -0.2f, 3}, {1.49, 1, 2.21f, -0.2f, 4}, {1.5, 1, 0.6f, 0.3f, -1},
        {-1.5, 1, 0.6f, 0.3f, -1}, {0.2, -2, 0.0f, 0.3f, -1},  {0.2, 0, 0.0f, 0.3f, 0},
    };
    for (const Case& c : cases) {
        CD::ChoreaScore epoch = epochAt(500, 0.3f);
        CD::matchTremor(epoch, {500 + c.offset, c.score, c.displacement});
        EXPECT_EQ(epoch.likelihood, c.likelihood) << c.offset << " " << c.displacement;
        EXPECT_EQ(epoch.tremorScore, c.tremorScore) << c.offset << " " << c.displacement;
    }
}

TEST(ChoreaDetection, EntropyOnAThresholdFallsIntoTheNextRow) {
    const CD::Tables& t = CD::tables();
    ASSERT_NE(t.likelihood[0][19], 0.0f) << "the shipped table did not load";
    EXPECT_EQ(CD::likelihoodOf(t.entropy[3], 0.0f), t.likelihood[4][0]);
    EXPECT_EQ(CD::likelihoodOf(std::nextafter(t.entropy[3], 0.0f), 0.0f), t.likelihood[3][0]);
    EXPECT_EQ(CD::likelihoodOf(1.0f, 100.0f), t.likelihood[19][19]);
    EXPECT_EQ(CD::likelihoodOf(0.0f, t.strength[18]), t.likelihood[0][19]);
    EXPECT_FLOAT_EQ(t.likelihood[0][19], -0.6458f);
    EXPECT_FLOAT_EQ(t.likelihood[19][16], 0.4145f);
}

// The shipped table's shape: rows 0 to 4 unlikely throughout, its bounds, and the share of cells above
// the decision's 0.16 that an epoch's mean is judged against (81 of 400).
TEST(ChoreaDetection, TheShippedTableKeepsItsShape) {
    const CD::Tables& t = CD::tables();
    float lowest = t.likelihood[0][0], highest = lowest;
    int aboveDecision = 0;
    for (std::size_t r = 0; r < 20; ++r)
        for (std::size_t c = 0; c < 20; ++c) {
            const float v = t.likelihood[r][c];
            if (r < 5) {
                EXPECT_LT(v, 0.0f) << r << " " << c;
            }
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
            aboveDecision += v > 0.16f;
        }
    EXPECT_FLOAT_EQ(lowest, -0.6458f);
    EXPECT_FLOAT_EQ(highest, 0.4145f);
    EXPECT_EQ(aboveDecision, 81);
}
TEST(ChoreaDetection, EmissionUpToTheMiddleOfTheCoveredStretch) {
    CD detector;
    Recorder recorder;
    detector.setResultCallback(&Recorder::callback, &recorder);
    for (double t = 1000; t <= 1070; t += 5)
        detector.addPendingEpochForTesting(epochAt(t, t <= 1065 ? 0.2f : -5.0f));
    detector.feedTremor({1066, 0, 0}); // the horizon becomes 1065
    EXPECT_EQ(detector.tremorHorizon(), 1065);
    ASSERT_EQ(recorder.scores.size(), 7u); // 1000 to 1030, up to the middle at 1032.5
    for (const auto& s : recorder.scores)
        EXPECT_EQ(s.score, 1); // the mean of the epochs up to 1065 is 0.2
    EXPECT_EQ(recorder.scores.back().time, 1030);
    EXPECT_EQ(detector.pendingEpochs().size(), 14u); // only the oldest removed
    // The next oldest (1005) is not covered 60 s ahead yet; an epoch is never emitted twice.
    detector.feedTremor({1068, 0, 0});
    EXPECT_EQ(recorder.scores.size(), 7u);
    EXPECT_EQ(detector.pendingEpochs().size(), 14u);

    CD other;
    Recorder second;
    other.setResultCallback(&Recorder::callback, &second);
    for (double t = 1000; t <= 1070; t += 5)
        other.addPendingEpochForTesting(epochAt(t, 0.16f));
    other.feedTremor({1066, 0, 0});
    ASSERT_FALSE(second.scores.empty());
    EXPECT_EQ(second.scores.front().score, 0); // a mean of exactly 0.16 is not likely
    EXPECT_EQ(second.scores.front().tremorScore, -1);
}

TEST(ChoreaDetection, ResetsAfterASampleGapAndWithoutTremorResults) {
    CD detector;
    feed(detector, 2000, 12, 0.2);
    ASSERT_FALSE(detector.pendingEpochs().empty());
    pvtest::LogCapture capture;
    detector.feedAccelSample({0, 0, 1}, 2014.0);
    EXPECT_TRUE(capture.contains("Resetting detector, 2.0 seconds without an accel sample",
                                 {.subsystem = "com.veltrix.vantaged.Motion", .category = "Health"}));
    EXPECT_TRUE(detector.pendingEpochs().empty());
    EXPECT_EQ(detector.nextBoundaryMs(), 2014720); // 2014000 ms rounded down to 2012160, plus 2560

    CD starving;
    feed(starving, 3000, 620, 0.2);
    EXPECT_TRUE(capture.contains("seconds without a tremor score"));
    EXPECT_LT(starving.pendingEpochs().size(), 10u);
}

TEST(ChoreaDetection, IrregularMovementIsLikelyAndAStillWristIsNot) {
    struct Case {
        const char* name;
        double amplitude;
        bool likely;
    };
    const Case cases[] = {{"irregular", 0.3, true}, {"still", 0.0, false}};
    for (const Case& c : cases) {
        CD detector;
        Recorder recorder;
        detector.setResultCallback(&Recorder::callback, &recorder);
        feed(detector, 5000, 90, c.amplitude);
        // The tremor detector found nothing in every epoch so far.
        detector.feedTremor({5089.9, 0, 0});
        ASSERT_FALSE(recorder.scores.empty()) << c.name;
        for (const auto& s : recorder.scores) {
            EXPECT_EQ(s.score, c.likely ? 1 : 0) << c.name << " " << s.time;
            EXPECT_EQ(s.tremorScore, -1) << c.name;
        }
    }
}

TEST(ChoreaDetection, TheFundamentalOfARegularMovement) {
    // A 1.5 Hz movement (bin 15.36) on its own.
    std::vector<float> x(CD::kBins, 0.01f);
    x[15] = 3.0f;
    x[16] = 2.0f;
    x[31] = 0.5f; // its second harmonic
    const float f0 = CD::fundamental(x.data());
    EXPECT_NEAR(f0, 1.5, 0.1);
    // Gathering the harmonics moves the excess over the median into the fundamental's bin.
    CD::concentrateHarmonics(x.data(), f0);
    EXPECT_NEAR(x[16], 0.01f, 1e-6);
    EXPECT_NEAR(x[31], 0.01f, 1e-6);
    EXPECT_GT(x[15], 5.0f);
}

} // namespace

} // namespace jx_chorea_detection_tests
