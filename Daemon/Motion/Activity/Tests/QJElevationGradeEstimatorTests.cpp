// The elevation grade estimator on hand-made altitude tracks: restarts, the first slope, climbs and
// descents with the 15-s descent hold, the change of trend, the source filter, and samples that give
// no line.
#include "Daemon/Motion/Activity/QJElevationGradeEstimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kT0 = 800000000; // an absolute time of the right size

QJElevationChangeEntry entry(double t, double metres, int32_t source = 0) {
    QJElevationChangeEntry e;
    e.startTime = kT0 + t;
    const long cm = std::lround(metres * 100);
    e.elevationAscended = cm > 0 ? uint32_t(cm) : 0;
    e.elevationDescended = cm < 0 ? uint32_t(-cm) : 0;
    e.source = source;
    return e;
}

struct Graded {
    double t;
    bool ok;
    int32_t grade;
    double speed;
};

// Feeds (time, altitude) pairs and records what came out.
std::vector<Graded> run(QJElevationGradeEstimator& estimator,
                        const std::vector<std::pair<double, double>>& track, int32_t source = 0) {
    std::vector<Graded> out;
    for (auto [t, a] : track) {
        QJElevationChangeEntry graded;
        const bool ok = estimator.estimateGrade(entry(t, a, source), graded);
        out.push_back({t, ok, ok ? graded.gradeType : -1, ok ? graded.verticalSpeed : NAN});
    }
    return out;
}

std::vector<std::pair<double, double>> ramp(double from, double to, double startAltitude, double slope) {
    std::vector<std::pair<double, double>> track;
    for (double t = from; t <= to; t += 1)
        track.emplace_back(t, startAltitude + slope * (t - from));
    return track;
}

TEST(ElevationGradeEstimator, RestartsAndTheFirstSlope) {
    QJElevationGradeEstimator estimator(false);
    auto out = run(estimator, {{0, 0}, {1, 0.5}, {32, 0.5}, {33, 0.6}});
    EXPECT_FALSE(out[0].ok) << "the first entry only starts the estimator";
    ASSERT_TRUE(out[1].ok);
    EXPECT_FLOAT_EQ(out[1].speed, 0.5) << "two samples: the line through them";
    EXPECT_EQ(out[1].grade, 2);
    EXPECT_FALSE(out[2].ok) << "31 s after the last entry it starts again";
    ASSERT_TRUE(out[3].ok);
    EXPECT_NEAR(out[3].speed, 0.1, 1e-4);
    // A jump back of more than 30 s restarts it too.
    EXPECT_FALSE(run(estimator, {{0, 0}})[0].ok);
}

TEST(ElevationGradeEstimator, ClimbDescentAndTheDescentHold) {
    QJElevationGradeEstimator estimator(false);
    // 1 m per 10 s for 30 s: a climb.
    auto climb = run(estimator, ramp(0, 30, 0, 0.1));
    ASSERT_TRUE(climb.back().ok);
    EXPECT_EQ(climb.back().grade, 1);
    EXPECT_NEAR(climb.back().speed, 0.1, 0.01);

    QJElevationGradeEstimator down(false);
    auto descent = run(down, ramp(0, 30, 10, -0.1));
    EXPECT_EQ(descent.back().grade, 3);
    // Then level at the last altitude: the weighted line flattens slowly; while its change over the window
    // (speed times the 0-based span) is below -2 m the entry is descending, and level readings stay
    // descending for 15 s after the last such entry.
    auto level = run(down, ramp(31, 119, 7, 0));
    double lastDescending = 30;
    bool sawHeld = false;
    for (const Graded& g : level) {
        ASSERT_TRUE(g.ok) << g.t;
        if (g.speed * g.t < -2) {
            lastDescending = g.t;
            EXPECT_EQ(g.grade, 3) << g.t;
        } else {
            EXPECT_EQ(g.grade, g.t - lastDescending > 15 ? 2 : 3) << g.t;
            sawHeld = sawHeld || g.grade == 3;
        }
    }
    EXPECT_TRUE(sawHeld);
    EXPECT_GT(lastDescending, 60) << "the descent's weight fades slowly";
    EXPECT_EQ(level.back().grade, 2);
}

TEST(ElevationGradeEstimator, AJumpKeepsTheLastTwoSamples) {
    QJElevationGradeEstimator estimator(false);
    run(estimator, ramp(0, 10, 5, 0));
    EXPECT_EQ(estimator.sampleCountForTesting(), 11u);
    auto out = run(estimator, {{11, 8}});
    ASSERT_TRUE(out[0].ok);
    EXPECT_EQ(estimator.sampleCountForTesting(), 2u);
    EXPECT_FLOAT_EQ(out[0].speed, 3) << "3 m over 1 s";
    EXPECT_EQ(out[0].grade, 1);
}

TEST(ElevationGradeEstimator, SourceFilter) {
    struct Case {
        const char* what;
        int32_t source;
        bool hardwareFilter;
        double slope; // m/s over the 30-s track
        int32_t grade;
    } cases[] = {
        {"source 3 climbing", 3, true, 0.1, 0},
        {"source 3 level", 3, true, 0, 0},
        {"source 1 climbing, no hardware filter", 1, false, 0.1, 0},
        {"source 1 climbing, hardware filter", 1, true, 0.1, 1},
        {"source 1 descending, hardware filter", 1, true, -0.1, 3},
        {"source 1 descending, no hardware filter", 1, false, -0.1, 0},
        {"source 1 level", 1, false, 0, 2},
        {"source 0 climbing", 0, false, 0.1, 1},
    };
    for (const Case& c : cases) {
        QJElevationGradeEstimator estimator(c.hardwareFilter);
        auto out = run(estimator, ramp(0, 30, 0, c.slope), c.source);
        EXPECT_EQ(out.back().grade, c.grade) << c.what;
    }
}

TEST(ElevationGradeEstimator, IgnoredEntriesAndAltitude) {
    QJElevationChangeEntry e;
    e.elevationAscended = 1234;
    e.elevationDescended = 34;
    EXPECT_FLOAT_EQ(QJElevationGradeEstimator::altitudeOf(e), 12.00f);

    QJElevationGradeEstimator estimator(false);
    run(estimator, {{0, 0}, {1, 0.1}});
    const size_t samples = estimator.sampleCountForTesting();
    EXPECT_FALSE(run(estimator, {{2, 50}}, 1000)[0].ok) << "source 1000 is ignored";
    EXPECT_EQ(estimator.sampleCountForTesting(), samples);
    EXPECT_FALSE(run(estimator, {{500, 50}}, 1000)[0].ok) << "and restarts nothing";
    ASSERT_TRUE(run(estimator, {{2, 0.2}})[0].ok);
}

TEST(ElevationGradeEstimator, SamplesAtOneTimeGiveNoGrade) {
    // The same time twice after a restart: no line, so no graded entry rather than a non-finite speed.
    QJElevationGradeEstimator estimator(false);
    auto out = run(estimator, {{0, 0}, {0, 1}, {0, 2}});
    EXPECT_FALSE(out[1].ok);
    EXPECT_FALSE(out[2].ok);
    out = run(estimator, {{1, 2}});
    ASSERT_TRUE(out[0].ok);
    EXPECT_TRUE(std::isfinite(out[0].speed));

    // A jump at the time of the previous sample: the trend restarts on two samples of one time.
    QJElevationGradeEstimator jump(false);
    run(jump, ramp(0, 10, 5, 0));
    EXPECT_FALSE(run(jump, {{10, 9}})[0].ok);
    out = run(jump, {{11, 9}});
    ASSERT_TRUE(out[0].ok);
    EXPECT_TRUE(std::isfinite(out[0].speed));
}

} // namespace
