#include "Daemon/Motion/Swimming/QJSwimStrokeCounter.h"

#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// The watch's first axis circling about the vertical, one turn per `period` s (the sense by its sign).
QJSwimFusionInput circling(double t, double period) {
    const double angle = 2 * 3.14159265358979323846 * t / period;
    QJSwimFusionInput s;
    s.timestamp = t;
    s.wallTime = 5000 + t;
    s.attitude = {0.0f, 0.0f, float(std::sin(angle / 2)), float(std::cos(angle / 2))};
    return s;
}

struct FedRun {
    std::vector<double> strokes;
    int firstStrokeSample = -1;
};

FedRun feed(QJSwimStrokeCounter& counter, double from, int samples, double period, float ma = 0.1f,
            float accel = 0.1f) {
    FedRun run;
    for (int i = 0; i < samples; ++i) {
        const double t = from + i * 0.01;
        if (counter.feed(circling(t, period), 5000 + t, t, ma, accel)) {
            run.strokes.push_back(t);
            if (run.firstStrokeSample < 0)
                run.firstStrokeSample = i;
            EXPECT_EQ(counter.strokeTimestamp(), t);
            EXPECT_EQ(counter.strokeWallTime(), 5000 + t);
        }
    }
    return run;
}

TEST(QJSwimStrokeCounterTest, OneStrokePerTurnInEitherSense) {
    for (double period : {1.5, -1.5, 2.0}) {
        QJSwimStrokeCounter counter;
        const FedRun run = feed(counter, 0, 6000, period); // 60 s
        const double expected = (60.0 - 6.0) / std::fabs(period);
        EXPECT_NEAR(double(run.strokes.size()), expected, 3.0) << period;
        EXPECT_GE(run.firstStrokeSample, 599) << period;
        for (std::size_t i = 1; i < run.strokes.size(); ++i)
            EXPECT_NEAR(run.strokes[i] - run.strokes[i - 1], std::fabs(period), 0.05) << period;
        EXPECT_EQ(counter.senseState(), period > 0 ? 1 : 0) << period;
    }
}

TEST(QJSwimStrokeCounterTest, NeverTwoStrokesWithinSixTenths) {
    QJSwimStrokeCounter counter;
    const FedRun run = feed(counter, 0, 3000, 0.5); // a turn every 0.5 s: too quick to count each
    ASSERT_FALSE(run.strokes.empty());
    for (std::size_t i = 1; i < run.strokes.size(); ++i)
        EXPECT_GT(run.strokes[i] - run.strokes[i - 1], 0.6);
}

TEST(QJSwimStrokeCounterTest, LowLevelsCountNothing) {
    struct Case {
        float ma, accel;
        float pctMA, pctAccel;
    };
    for (const Case& c : {Case{0.029f, 0.1f, 100, 0}, Case{0.1f, 0.0099f, 0, 100}}) {
        QJSwimStrokeCounter counter;
        EXPECT_TRUE(feed(counter, 0, 3000, 1.5, c.ma, c.accel).strokes.empty()) << c.ma << " " << c.accel;
        const auto stats = counter.getStatistics();
        EXPECT_FLOAT_EQ(stats[0], c.pctMA);
        EXPECT_FLOAT_EQ(stats[1], c.pctAccel);
    }
}

TEST(QJSwimStrokeCounterTest, StillWatchStaysInStateTwo) {
    QJSwimStrokeCounter counter;
    QJSwimFusionInput still;
    for (int i = 0; i < 2000; ++i) {
        still.timestamp = i * 0.01;
        EXPECT_FALSE(counter.feed(still, 0, still.timestamp, 0.1f, 0.1f));
    }
    EXPECT_EQ(counter.senseState(), 2);
}

TEST(QJSwimStrokeCounterTest, TimeGoingBackResetsButKeepsStatistics) {
    QJSwimStrokeCounter counter;
    ASSERT_FALSE(feed(counter, 100, 3000, 1.5).strokes.empty());
    const auto before = counter.getStatistics();
    EXPECT_FALSE(counter.feed(circling(50, 1.5), 0, 50, 0.1f, 0.1f));
    const FedRun after = feed(counter, 50.01, 3000, 1.5);
    ASSERT_FALSE(after.strokes.empty());
    EXPECT_GE(after.firstStrokeSample, 598) << "a fresh warm-up of 600 samples, the reset one among them";
    EXPECT_EQ(counter.getStatistics()[2] >= 0, true);
    EXPECT_EQ(before[0], 0.0f);
    counter.clearStatistics();
    EXPECT_EQ(counter.statistics().pctStrokesFailCurvature, 0.0f);
}

TEST(QJSwimStrokeCounterTest, CurvatureOfThreePoints) {
    using V = QJSwimStrokeCounter::Vec3;
    // Three points of the unit circle: radius 1.
    EXPECT_NEAR(QJSwimStrokeCounter::curvature(V{1, 0, 0}, V{0, 1, 0}, V{-1, 0, 0}), 0.0f, 1e-5f);
    // Radius 0.5.
    EXPECT_NEAR(QJSwimStrokeCounter::curvature(V{0.5f, 0, 0}, V{0, 0.5f, 0}, V{-0.5f, 0, 0}),
                std::log10(2.0f), 1e-5f);
    EXPECT_EQ(QJSwimStrokeCounter::curvature(V{0, 0, 0}, V{1, 0, 0}, V{2, 0, 0}), -6.0f);
    EXPECT_EQ(QJSwimStrokeCounter::curvature(V{1, 0, 0}, V{1, 0, 0}, V{0, 1, 0}), 6.0f);
}

// The curvature decision by products against the logarithms, over random triples: on circles whose
// curvature is within float rounding of the threshold, near the 1e-3 length limits, in line, coincident,
// anywhere in a cube, and with huge, tiny and non-finite coordinates.
TEST(QJSwimStrokeCounterTest, CurvatureLimitMatchesLogarithms) {
    using V = QJSwimStrokeCounter::Vec3;
    std::mt19937 random(1020);
    std::uniform_real_distribution<double> unitInterval(0, 1);
    const double kTwoPi = 2 * 3.14159265358979323846;
    const float special[] = {0.0f, 1e-30f, 1e30f, INFINITY, -INFINITY, NAN, 3e38f, -1e-3f};
    for (const float threshold : {0.30103f, 0.477121f, 0.0f, -1.0f, 2.5f}) {
        const QJSwimStrokeCounter::CurvatureLimit limit(threshold);
        int exceeded = 0, checked = 0;
        for (int i = 0; i < 60000; ++i) {
            std::array<V, 3> points{};
            const int kind = i % 6;
            if (kind <= 2) { // a circle of radius 10^-threshold, slightly off
                const double radius =
                    std::pow(10.0, -double(threshold)) * (1 + 1e-6 * (unitInterval(random) - 0.5));
                const double cx = unitInterval(random) - 0.5, cy = unitInterval(random) - 0.5;
                for (V& p : points) {
                    const double a = kTwoPi * unitInterval(random);
                    p = {float(cx + radius * std::cos(a)), float(cy + radius * std::sin(a)),
                         float(kind == 2 ? 0.25 * radius * std::cos(a) : 0.0)};
                }
            } else if (kind == 3) { // lengths near 1e-3, in line or nearly
                const double step = 1e-3 * (1 + 2e-7 * (unitInterval(random) - 0.5));
                const double bend = (unitInterval(random) - 0.5) * 1e-4;
                points = {V{0.5f, 0.25f, 0}, V{float(0.5 + step), 0.25f, 0},
                          V{float(0.5 + 2 * step), float(0.25 + bend), 0}};
            } else if (kind == 4) { // a cube
                for (V& p : points)
                    p = {float(unitInterval(random)), float(unitInterval(random)),
                         float(unitInterval(random))};
            } else { // special values mixed in
                for (V& p : points)
                    for (float& e : p)
                        e = unitInterval(random) < 0.3 ? special[random() % 8] : float(unitInterval(random));
                if (random() % 4 == 0)
                    points[2] = points[0];
            }
            const bool logarithms =
                QJSwimStrokeCounter::curvature(points[0], points[1], points[2]) > threshold;
            ASSERT_EQ(limit.exceeded(points[0], points[1], points[2]), logarithms)
                << threshold << " " << points[0][0] << "," << points[0][1] << "," << points[0][2] << " "
                << points[1][0] << "," << points[1][1] << "," << points[1][2] << " " << points[2][0] << ","
                << points[2][1] << "," << points[2][2];
            exceeded += logarithms ? 1 : 0;
            ++checked;
        }
        // The circles straddle the threshold: both answers occur.
        EXPECT_GT(exceeded, checked / 20);
        EXPECT_LT(exceeded, checked - checked / 20);
    }
}

// The peak check's angle decision by the cosine against the arc cosine itself: values within rounding of
// the three tolerances' cosines, anywhere in [-1, 1], just outside it and not finite, for the tolerances
// the counter uses and random ones.
TEST(QJSwimStrokeCounterTest, AngleLimitMatchesArcCosine) {
    using Limit = QJSwimStrokeCounter::AngleLimit;
    std::mt19937 random(1190);
    std::uniform_real_distribution<double> unitInterval(0, 1);
    const double kPiDouble = 3.14159265358979323846;
    std::vector<float> tolerances;
    for (double degrees : {120.0, 135.0, 150.0})
        tolerances.push_back(float(float(degrees) * kPiDouble / 180.0));
    for (int i = 0; i < 20; ++i)
        tolerances.push_back(float(kPiDouble * unitInterval(random)));
    for (float t : {0.0f, -1.0f, 3.1415927f, 4.0f, 1e-4f})
        tolerances.push_back(t);
    const float special[] = {NAN, INFINITY, -INFINITY, 1.0f, -1.0f, std::nextafter(1.0f, 2.0f),
                             std::nextafter(-1.0f, -2.0f), 0.0f, -0.0f, 1e-30f};
    for (const float t : tolerances) {
        const Limit limit(t);
        int below = 0, checked = 0;
        const float c = float(std::cos(double(t)));
        for (int i = 0; i < 20000; ++i) {
            float x;
            const int kind = i % 4;
            if (kind == 0) { // within a few ulp of the cosine
                x = c;
                for (int k = int(random() % 64) - 32; k != 0; k += k > 0 ? -1 : 1)
                    x = std::nextafter(x, k > 0 ? 2.0f : -2.0f);
            } else if (kind == 1) { // within the margin
                x = float(std::cos(double(t)) + 2e-5 * (unitInterval(random) - 0.5));
            } else if (kind == 2) {
                x = float(2 * unitInterval(random) - 1);
            } else {
                x = special[random() % 10];
            }
            const bool direct = Limit::belowDirect(x, t);
            ASSERT_EQ(limit.below(x), direct) << t << " " << x;
            below += direct ? 1 : 0;
            ++checked;
        }
        if (t > 0.01f && t < 3.1f) { // the values straddle the tolerance
            EXPECT_GT(below, checked / 20) << t;
            EXPECT_LT(below, checked - checked / 20) << t;
        }
    }
}

} // namespace

// The running peak-length sums and the window's cell index against scanning every entry, over a random
// stream: strokes with noise in both senses, random and unnormalised attitudes, tiny, huge and
// non-finite values, level changes and time going back. Every result must be the same, bit for bit.
TEST(QJSwimStrokeCounterChecks, IncrementalChecksMatchDirectScans) {
    QJSwimStrokeCounter incremental, direct;
    direct.setDirectChecks(true);
    std::mt19937 random(102);
    std::uniform_real_distribution<float> unitRange(-1.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    double t = 100;
    int strokes = 0;
    for (int segment = 0; segment < 40; ++segment) {
        const int kind = int(random() % 6);
        const double period = (random() % 2 ? 1.0 : -1.0) * (1.0 + double(random() % 100) / 100);
        const float ma = 0.2f * float(random() % 100) / 100, accel = 0.06f * float(random() % 100) / 100;
        const int samples = 300 + int(random() % 1200);
        if (random() % 8 == 0)
            t -= 5; // time going back: both reset
        for (int i = 0; i < samples; ++i, t += 0.01) {
            QJSwimFusionInput s = circling(t, period);
            for (float& q : s.attitude)
                q += noise(random);
            if (kind == 1)
                s.attitude = {unitRange(random), unitRange(random), unitRange(random), unitRange(random)};
            if (kind == 2 && random() % 50 == 0)
                s.attitude[random() % 4] = std::array<float, 4>{NAN, INFINITY, 1e20f, 1e-30f}[random() % 4];
            if (kind == 3)
                for (float& q : s.attitude)
                    q *= 1e-6f; // directions of length about 1, and peaks near the origin
            if (kind == 4)      // lengths from 2^-20 to 2^20: sums that would round
                for (float& q : s.attitude)
                    q = std::ldexp(q, int(random() % 21) - 10);
            const bool a = incremental.feed(s, 5000 + t, t, ma, accel);
            const bool b = direct.feed(s, 5000 + t, t, ma, accel);
            ASSERT_EQ(a, b) << "segment " << segment << " sample " << i;
            strokes += a ? 1 : 0;
            ASSERT_EQ(incremental.senseState(), direct.senseState());
            ASSERT_EQ(incremental.windowSize(), direct.windowSize());
            for (int sense = 0; sense < 2; ++sense)
                ASSERT_EQ(std::bit_cast<uint32_t>(incremental.peakScale(sense)),
                          std::bit_cast<uint32_t>(direct.peakScale(sense)));
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(std::bit_cast<uint32_t>(incremental.axis()[std::size_t(k)]),
                          std::bit_cast<uint32_t>(direct.axis()[std::size_t(k)]));
        }
    }
    EXPECT_GT(strokes, 5);
    EXPECT_EQ(incremental.strokeTimestamp(), direct.strokeTimestamp());
    EXPECT_EQ(incremental.getStatistics(), direct.getStatistics());
}

// The window's search starts at the direction found near last time, which may have left the window since
// (the arm sweeps forward, then back at half the speed, so the window's oldest directions leave it while
// the sweep is beside them): the window must keep what scanning every entry keeps.
TEST(QJSwimStrokeCounterChecks, WindowSearchIgnoresDirectionsThatLeft) {
    QJSwimStrokeCounter incremental, direct;
    direct.setDirectChecks(true);
    for (int i = 0; i < 2400; ++i) {
        const double t = i * 0.01;
        const double angle = t < 12 ? 0.2 * t : 2.4 - 0.1 * (t - 12);
        QJSwimFusionInput s;
        s.timestamp = t;
        s.wallTime = 5000 + t;
        s.attitude = {0.0f, 0.0f, float(std::sin(angle / 2)), float(std::cos(angle / 2))};
        incremental.feed(s, 5000 + t, t, 0.1f, 0.1f);
        direct.feed(s, 5000 + t, t, 0.1f, 0.1f);
        ASSERT_EQ(incremental.windowSize(), direct.windowSize()) << "sample " << i;
    }
}
