// The turn detector: when summaries come, what a steady or turning wrist gives, heading unwrapping, the
// vertical-axis attitude that has no heading, and the filter sections against a double-precision
// direct-form reference.
#include "Daemon/Motion/Workout/QJWorkoutPredictorDMInput.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorTurnDetector.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorTurnFilter.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

using Turn = QJWorkoutPredictorTurnDetector::Turn;
constexpr int kMedianStep = 121; // samples per median step

// The attitude of a wrist turned by yaw about the vertical axis (the crown heading is yaw).
QJWorkoutPredictorDMInput yawed(double yaw) {
    QJWorkoutPredictorDMInput in;
    in.attitude = {0, 0, float(std::sin(yaw / 2)), float(std::cos(yaw / 2))};
    return in;
}

// Feeds samples 1..n made by attitude(i) and returns the sample numbers that produced a Turn, with the
// last Turn in last.
std::vector<int> run(QJWorkoutPredictorTurnDetector& d, int from, int to,
                     const std::function<QJWorkoutPredictorDMInput(int)>& attitude, Turn& last) {
    std::vector<int> produced;
    for (int i = from; i <= to; ++i) {
        Turn out;
        if (d.update(attitude(i), out)) {
            produced.push_back(i);
            last = out;
        }
    }
    return produced;
}

TEST(WorkoutPredictorTurnDetector, SummariesComeFromSample2420EveryMedianStep) {
    pvtest::VirtualClockScope clock;
    QJWorkoutPredictorTurnDetector detector;
    Turn last;
    const auto identity = [](int) { return QJWorkoutPredictorDMInput{}; };
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    EXPECT_TRUE(run(detector, 1, 1210, identity, last).empty());
    EXPECT_EQ(log.count("headingCrown,"), 0u) << "the first median step only sets the gravity reference";
    EXPECT_TRUE(run(detector, 1211, 1331, identity, last).empty());
    EXPECT_EQ(log.count("headingCrown,"), 1u);
    EXPECT_TRUE(run(detector, 1332, 2419, identity, last).empty());
    EXPECT_EQ(run(detector, 2420, 2420 + 2 * kMedianStep, identity, last),
              (std::vector<int>{2420, 2420 + kMedianStep, 2420 + 2 * kMedianStep}));
    EXPECT_DOUBLE_EQ(last.time, clock.absoluteTime() - 10);

    // The median-step half alone: the first call only sets the gravity reference, the windows are full
    // at the eleventh.
    QJWorkoutPredictorTurnDetector direct;
    const JXVector<float, 2> crown(1.0f, 0.0f), face(0.0f, 1.0f);
    const JXVector<float, 3> gravity(0.0f, 0.0f, -1.0f);
    for (int call = 1; call <= 11; ++call)
        EXPECT_EQ(direct.accumulateAngleDeltas(crown, face, gravity), call == 11) << call;
}

TEST(WorkoutPredictorTurnDetector, ASteadyWristGivesZerosAndTheVerticalFaceNoNaN) {
    pvtest::VirtualClockScope clock;
    // Identity: the face axis is vertical, so the face vector has no horizontal length.
    QJWorkoutPredictorTurnDetector detector;
    Turn t;
    ASSERT_FALSE(run(
                     detector, 1, 2420, [](int) { return QJWorkoutPredictorDMInput{}; }, t)
                     .empty());
    for (float v : {t.bodySum, t.crownHeadingStdDev, t.crownHeadingNetChange, t.crownHeadingTotalChange,
                    t.faceHeadingStdDev, t.faceHeading, t.faceHeadingNetChange, t.faceHeadingTotalChange})
        EXPECT_EQ(v, 0.0f);
    EXPECT_GT(t.crownX, 0.0f);
    EXPECT_EQ(t.faceX, 0.0f);
    EXPECT_LT(t.gravityZ, 0.0f);

    // Any steady yaw once the window holds only that heading: no spread, no change, no gravity motion.
    QJWorkoutPredictorTurnDetector turned;
    ASSERT_FALSE(run(
                     turned, 1, 2420 + 12 * kMedianStep, [](int) { return yawed(1.0); }, t)
                     .empty());
    EXPECT_NEAR(t.crownHeading, 1.0f, 1e-5);
    EXPECT_NEAR(t.crownHeadingStdDev, 0.0f, 1e-3);
    EXPECT_NEAR(t.crownHeadingNetChange, 0.0f, 1e-5);
    EXPECT_NEAR(t.crownHeadingTotalChange, 0.0f, 1e-5);
    EXPECT_NEAR(t.bodySum, 0.0f, 1e-2);
    EXPECT_FALSE(std::isnan(t.faceHeadingStdDev));
}

TEST(WorkoutPredictorTurnDetector, HeadingsAreUnwrapped) {
    pvtest::VirtualClockScope clock;
    // Held at +3.1 rad long enough for the filters to settle, then at -3.1: the short way across pi.
    QJWorkoutPredictorTurnDetector detector;
    Turn t;
    const int hold = 60 * 100;
    run(
        detector, 1, 2 * hold, [&](int i) { return yawed(i <= hold ? 3.1 : -3.1); }, t);
    EXPECT_NEAR(t.crownHeading, 2 * 3.1415927 - 3.1, 1e-3) << "about +3.18, one wrap added";
    EXPECT_NEAR(t.crownHeadingNetChange, 0.0f, 1e-3);

    // A constant turn of 0.1 rad per median step, through several wraps.
    QJWorkoutPredictorTurnDetector turning;
    run(
        turning, 1, 100 * kMedianStep, [](int i) { return yawed(0.1 * i / kMedianStep); }, t);
    EXPECT_NEAR(t.crownHeadingTotalChange, 0.9f, 0.02);
    EXPECT_NEAR(t.crownHeadingNetChange, 0.9f, 0.02);
    EXPECT_NEAR(t.bodySum, 0.0f, 1e-2) << "turning about the vertical does not move gravity";
}

// The attitude is outside input (a fused device-motion report): a sample that is not a number is
// dropped with an error line, so that it cannot stay in the filters' states for the detector's life.
TEST(WorkoutPredictorTurnDetector, AnAttitudeThatIsNoNumberIsDroppedNotKept) {
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log;
    QJWorkoutPredictorTurnDetector detector;
    Turn t;
    const auto produced = run(
        detector, 1, 2421, [](int i) { return i == 500 ? yawed(std::nan("")) : yawed(1.0); }, t);
    EXPECT_EQ(produced, std::vector<int>{2421}) << "the dropped sample is not counted";
    for (float v : {t.crownX, t.crownY, t.faceX, t.faceY, t.gravityX, t.gravityY, t.gravityZ, t.bodySum,
                    t.crownHeading, t.crownHeadingStdDev, t.faceHeadingStdDev})
        EXPECT_TRUE(std::isfinite(v));
    EXPECT_NEAR(t.crownX, std::cos(1.0f), 1e-2) << "the filters still settling";
    EXPECT_EQ(log.count("Turn detector: attitude is not a number; sample dropped"), 1u);
}

// y[n] = sum b[k] x[n-k] - sum a[k] y[n-k] in double, with the cascade's combined fourth-order
// polynomials.
std::vector<double> directForm(const QJTurnFilterCoefficients& set, const std::vector<double>& x) {
    const auto& s1 = set.sections[0];
    const auto& s2 = set.sections[1];
    double b[5] = {}, a[5] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            b[i + j] += s1.b[i] * s2.b[j] * s1.inputGain * s1.outputGain * s2.inputGain * s2.outputGain;
            a[i + j] += s1.a[i] * s2.a[j];
        }
    std::vector<double> y(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        double v = 0;
        for (std::size_t k = 0; k < 5 && k <= n; ++k)
            v += b[k] * x[n - k];
        for (std::size_t k = 1; k < 5 && k <= n; ++k)
            v -= a[k] * y[n - k];
        y[n] = v / a[0];
    }
    return y;
}

TEST(WorkoutPredictorTurnDetector, FilterSectionsMatchADirectFormReference) {
    struct Case {
        const char* name;
        const QJTurnFilterCoefficients& set;
        double tolerance;
    };
    const Case cases[] = {{"set A", QJTurnFilterCoefficients::setA(), 1e-5},
                          {"set B", QJTurnFilterCoefficients::setB(), 1e-4}};
    std::vector<double> x;
    for (int n = 0; n < 4000; ++n)
        x.push_back((n >= 10 ? 0.8 : 0.0) + 0.3 * std::sin(0.05 * n) + 0.1 * std::sin(1.3 * n));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> reference = directForm(c.set, x);
        QJTurnFilter filter(c.set);
        double worst = 0;
        for (std::size_t n = 0; n < x.size(); ++n)
            worst = std::max(worst, std::fabs(double(filter.filter(float(x[n]))) - reference[n]));
        EXPECT_LT(worst, c.tolerance);
        EXPECT_NEAR(directForm(c.set, std::vector<double>(4000, 1.0)).back(), 1.0, 1e-3)
            << "unit gain at rest";
    }
}

} // namespace
