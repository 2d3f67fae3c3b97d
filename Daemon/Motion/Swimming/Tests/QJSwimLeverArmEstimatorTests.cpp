/*
 * Checks the estimator that finds the distance of the sensor from the centre of rotation, using
 * motion computed from a known arm. Raw samples pass through a low-pass filter into a queue of
 * smoothed ones, and a fit over that window gives the length and its quality. Until the window is
 * full, or when nothing rotates, both stay 0. The tests cover the filter, the fit and its timing,
 * and the window's limits.
 */
#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"
#include "Daemon/Motion/Swimming/QJSwimLeverArmEstimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kG = 9.80665;

// Magnitude of the filter's frequency response: the taps summed against a unit phasor turning at
// hz, with 100 samples per second. At 0 Hz it is the plain sum of the taps.
double gainAt(double hz) {
    std::complex<double> sum = 0;
    const auto& taps = QJSwimLeverArmEstimator::taps();
    for (int i = 0; i < QJSwimLeverArmEstimator::kTaps; ++i)
        sum += double(taps[std::size_t(i)]) * std::polar(1.0, -2 * kPi * hz / 100.0 * i);
    return std::abs(sum);
}

// A rigid arm r turning at w(t): the point sees a = w' x r + w x (w x r), given in g.
QJSwimFusionInput rigid(int i, const double r[3]) {
    const double t = i / 100.0;
    // Three rates and phases keep the axis of rotation moving; about a fixed axis, the part of the
    // arm along it would cause no acceleration. The squared terms reach 2 x 0.7 = 1.4 Hz, still
    // inside the filter's passband.
    const double f[3] = {0.5, 0.7, 0.3}, amp[3] = {2.0, 1.5, 1.0};
    double w[3], dw[3];
    for (int k = 0; k < 3; ++k) {
        w[k] = amp[k] * std::sin(2 * kPi * f[k] * t + k);
        dw[k] = amp[k] * 2 * kPi * f[k] * std::cos(2 * kPi * f[k] * t + k);
    }
    auto cross = [](const double a[3], const double b[3], double out[3]) {
        out[0] = a[1] * b[2] - a[2] * b[1];
        out[1] = a[2] * b[0] - a[0] * b[2];
        out[2] = a[0] * b[1] - a[1] * b[0];
    };
    double wr[3], wwr[3], dwr[3];
    cross(w, r, wr);
    cross(w, wr, wwr);
    cross(dw, r, dwr);
    QJSwimFusionInput s;
    s.timestamp = 100 + t;
    for (int k = 0; k < 3; ++k) {
        s.rotationRate[std::size_t(k)] = float(w[k]);
        s.userAcceleration[std::size_t(k)] = float((dwr[k] + wwr[k]) / kG);
    }
    return s;
}

} // namespace

TEST(QJSwimLeverArmEstimatorTest, TapsAreASymmetricUnitGainLowPass) {
    const auto& taps = QJSwimLeverArmEstimator::taps();
    double sum = 0;
    for (int i = 0; i < QJSwimLeverArmEstimator::kTaps; ++i) {
        sum += taps[std::size_t(i)];
        EXPECT_EQ(taps[std::size_t(i)], taps[std::size_t(QJSwimLeverArmEstimator::kTaps - 1 - i)]) << i;
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    for (double passband : {0.25, 0.5, 1.0, 1.5, 2.0})
        EXPECT_NEAR(gainAt(passband), 1.0, 0.005) << passband;
    for (double stopband : {6.0, 8.0, 10.0, 20.0, 45.0})
        EXPECT_LT(gainAt(stopband), 0.005) << stopband;
}

TEST(QJSwimLeverArmEstimatorTest, FindsTheArmOfARigidRotationOncePerSecond) {
    const double arm[3] = {0.3, 0.1, -0.2};
    const double length = std::sqrt(0.09 + 0.01 + 0.04);
    QJSwimLeverArmEstimator estimator(6, 1);
    EXPECT_EQ(estimator.fitSamples(), 601);
    // The smoothed queue needs 602 entries, the first one after 81 raw samples.
    for (int i = 0; i < 80 + 601; ++i)
        estimator.feed(rigid(i, arm), 0, 0);
    EXPECT_EQ(estimator.estimate(), 0.0f);
    EXPECT_EQ(estimator.quality(), 0.0f);
    // Sample 682 completes the window: 81 raw samples for the first smoothed entry and 601 more
    // for the rest.
    estimator.feed(rigid(681, arm), 0, 0);
    EXPECT_NEAR(estimator.estimate(), length, 0.05 * length);
    EXPECT_GT(estimator.quality(), 0.9f);
    EXPECT_DOUBLE_EQ(estimator.lastSolutionTime(), rigid(681, arm).timestamp);
    std::vector<double> solutions;
    for (int i = 682; i < 1200; ++i) {
        estimator.feed(rigid(i, arm), 0, 0);
        // The list begins with the solution already found and grows when the time changes. The
        // 5.18 s fed here leave room for at least four more, each over 1 s after the last.
        if (solutions.empty() || estimator.lastSolutionTime() != solutions.back())
            solutions.push_back(estimator.lastSolutionTime());
        EXPECT_DOUBLE_EQ(estimator.lastInputTime(), rigid(i, arm).timestamp);
    }
    ASSERT_GE(solutions.size(), 5u);
    for (std::size_t k = 1; k < solutions.size(); ++k)
        EXPECT_GT(solutions[k] - solutions[k - 1], 1.0);
    EXPECT_NEAR(estimator.estimate(), length, 0.05 * length);
}

TEST(QJSwimLeverArmEstimatorTest, NoRotationGivesNoSolutionAndRepeatedTimesStayFinite) {
    QJSwimLeverArmEstimator estimator(6, 1);
    QJSwimFusionInput still;
    still.userAcceleration = {0.1f, 0, 0};
    // More samples than the 682 that gave a first solution above, so a zero here does not just
    // mean too few of them.
    for (int i = 0; i < 1000; ++i) {
        still.timestamp = 50; // a clock that does not move: the step is taken as 1 ms
        estimator.feed(still, 0, 0);
    }
    EXPECT_EQ(estimator.estimate(), 0.0f);
    EXPECT_EQ(estimator.quality(), 0.0f);
    EXPECT_TRUE(std::isfinite(estimator.estimate()));
}

TEST(QJSwimLeverArmEstimatorTest, AnOversizedWindowIsCutToTheQueues) {
    EXPECT_EQ(QJSwimLeverArmEstimator(100, 1).fitSamples(), QJSwimLeverArmEstimator::kWindowCapacity - 1);
    // NaN compares false with any limit, yet it must end at the same cap as a window that is too
    // long.
    EXPECT_EQ(QJSwimLeverArmEstimator(NAN, 1).fitSamples(), QJSwimLeverArmEstimator::kWindowCapacity - 1);
    EXPECT_EQ(QJSwimLeverArmEstimator(2, 1).fitSamples(), 201);
}
