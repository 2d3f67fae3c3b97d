/*
 * Feeds simulated rotation rates and accelerations to the radius estimator and checks the radius,
 * the rms and the times at which they are renewed. Each test makes its own estimator and steps it
 * sample by sample, mostly 10 ms apart, so no state passes between tests. A change of
 * lastEstimateTime() is the sign that a new estimate was made. The inputs cover a circle of known
 * radius, a motion that cannot be solved, a constant acceleration and repeated time stamps.
 */
#include "Daemon/Motion/Swimming/QJSwimRotationRadiusEstimator.h"
#include "Daemon/Motion/Swimming/Tests/QJSwimSyntheticStroke.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

namespace {

constexpr double kPi = std::numbers::pi;

using Circle = swimtest::RigidRotation;

JXVector3f f(const Circle::Vec& v) {
    return JXVector3f(float(v[0]), float(v[1]), float(v[2]));
}

std::unique_ptr<QJSwimRotationRadiusEstimator> makeEstimator() {
    auto e = std::make_unique<QJSwimRotationRadiusEstimator>();
    // The 6.0 gives a fit window of 601 samples: 600 steps of 10 ms and both end points.
    e->initialize(6.0, 1.0);
    return e;
}

TEST(QJSwimRotationRadiusEstimatorTests, InitialState) {
    auto e = makeEstimator();
    EXPECT_EQ(e->fitWindowSamples(), 601u);
    // 0 stands for no estimate yet, unlike the -1 of a fit that failed.
    EXPECT_EQ(e->radiusEstimate(), 0.0f);
    EXPECT_EQ(e->rms(), 0.0f);
}

TEST(QJSwimRotationRadiusEstimatorTests, EstimatesTheRadiusOfASyntheticCircle) {
    auto e = makeEstimator();
    // The radius vector has length sqrt(0.09 + 0.16) = 0.5, the value expected below.
    Circle circle{{0.3, 0.4, 0.0}};
    int estimates = 0;
    double lastEstimate = 0.0;
    for (int n = 1; n <= 1500; ++n) {
        double t = n * 0.01;
        EXPECT_TRUE(e->update(f(circle.rate(t)), f(circle.acceleration(t)), t, 0.0, 42.0));
        // One sample more than the 601 of the fit window is needed, so the first estimate comes at
        // n = 602, 6.02 s.
        if (n < 602) {
            ASSERT_EQ(e->radiusEstimate(), 0.0f) << n;
            ASSERT_EQ(e->rms(), 0.0f);
        }
        if (e->lastEstimateTime() != lastEstimate) {
            // At most once per second of sample time, on the first sample more than a second later.
            if (estimates > 0) {
                EXPECT_GT(e->lastEstimateTime() - lastEstimate, 1.0);
                EXPECT_LT(e->lastEstimateTime() - lastEstimate, 1.0 + 0.011);
            }
            lastEstimate = e->lastEstimateTime();
            ++estimates;
            EXPECT_NEAR(e->radiusEstimate(), 0.5f, 0.05f) << t;
            EXPECT_GT(e->rms(), 0.0f);
        }
    }
    // Estimates fall at 6.02, 7.03 and so on in steps of 1.01 s up to 14.10; the next, at 15.11,
    // lies past the last sample at 15 s.
    EXPECT_EQ(estimates, 9);
    EXPECT_EQ(e->auxiliaryA(), 42.0);
    EXPECT_EQ(e->auxiliaryB(), 42.0);
}

TEST(QJSwimRotationRadiusEstimatorTests, RotationAboutOneAxisIsIllConditioned) {
    auto e = makeEstimator();
    // With the rate fixed along z, the acceleration says nothing about the radius component along
    // z, so the fit has no unique solution. 700 samples reach past the first estimate at 6.02 s.
    for (int n = 1; n <= 700; ++n)
        e->update(JXVector3f(0.0f, 0.0f, 3.0f), JXVector3f(-0.9f * 0.5f, 0.0f, 0.0f), n * 0.01, 0.0, 0.0);
    EXPECT_EQ(e->radiusEstimate(), -1.0f);
}

TEST(QJSwimRotationRadiusEstimatorTests, WindowedRmsOfAConstantAcceleration) {
    auto e = makeEstimator();
    // The second estimate (at 7.03 s) sees a full window.
    for (int n = 1; n <= 800; ++n)
        e->update(JXVector3f(0.0f, 0.0f, 0.0f), JXVector3f(0.0f, 0.0f, 1.0f), n * 0.01, 0.0, 0.0);
    // The third estimate would come at 8.04 s, after the last sample, so rms() still holds the
    // second. At the first, only 602 of the 610 samples summed below had arrived.
    ASSERT_NEAR(e->lastEstimateTime(), 7.03, 1e-9);
    double squares = 0, weights = 0;
    for (int i = 0; i < 610; ++i) {
        // Hamming weights, from 0.08 at the ends to nearly 1 in the middle. For a constant 1 the
        // result is about 0.047, not 1.
        double w = 0.54 - 0.46 * std::cos(2 * kPi * i / 609.0);
        squares += w * w;
        weights += w;
    }
    EXPECT_NEAR(e->rms(), std::sqrt(squares) / weights, 1e-6);
}

// The controller's fused sample, as far as the estimator reads it.
struct FusedSample {
    float rotationRate[3];
    float userAcceleration[3];
    float gravity[3];
    double timestamp;
};

TEST(QJSwimRotationRadiusEstimatorTests, ReadsTheControllersSampleRecord) {
    auto byRecord = makeEstimator();
    auto byVectors = makeEstimator();
    Circle circle{{0.1, 0.0, 0.2}};
    for (int n = 1; n <= 800; ++n) {
        double t = 100.0 + n * 0.01;
        JXVector3f w = f(circle.rate(t));
        JXVector3f a = f(circle.acceleration(t));
        // Values are matched by position, so they must follow the field order. Gravity has no
        // counterpart in the vector call, and the equal results show that it does not enter them.
        FusedSample s{{w[0], w[1], w[2]}, {a[0], a[1], a[2]}, {0, 0, -1}, t};
        byRecord->update(s, 7.0, 1.0);
        byVectors->update(w, a, t, 7.0, 1.0);
    }
    // Without this, two estimators that both stayed at 0 or failed with -1 would pass as equal.
    EXPECT_GT(byRecord->radiusEstimate(), 0.0f);
    EXPECT_EQ(byRecord->radiusEstimate(), byVectors->radiusEstimate());
    EXPECT_EQ(byRecord->rms(), byVectors->rms());
}

// Every sample arrives twice with the same time stamp: the derivative divides by 1 ms, not by 0, so the
// estimates stay finite.
TEST(QJSwimRotationRadiusEstimatorTests, RepeatedTimeStampsUseAMillisecond) {
    auto e = makeEstimator();
    Circle circle{{0.3, 0.4, 0.0}};
    int estimates = 0;
    double lastEstimate = 0.0;
    for (int n = 1; n <= 800; ++n) {
        // Integer division makes the pairs: n = 2 and 3 both give 0.02, n = 4 and 5 both 0.04.
        double t = (n / 2) * 0.02;
        e->update(f(circle.rate(t)), f(circle.acceleration(t)), t, 0.0, 0.0);
        if (e->lastEstimateTime() != lastEstimate) {
            lastEstimate = e->lastEstimateTime();
            ++estimates;
            EXPECT_TRUE(std::isfinite(e->radiusEstimate()));
        }
    }
    // Makes sure that the finite check in the loop ran at least once.
    EXPECT_GT(estimates, 0);
}

} // namespace
