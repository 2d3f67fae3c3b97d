/*
 * Compares the recursive smoother with the batch least-squares solution on generated motion
 * problems, then runs the GNSS smoother on a short straight track. The generator builds a complete
 * problem from a length and a seed, so a failing case can be repeated from the seed in its
 * message. Both solvers receive the same problem, and their means and covariances must agree step
 * by step. Malformed problems and an empty run must be refused through the return value.
 */
#include "Platform/NavMath/EGBatchedGNSSDataSmoother.h"
#include "Platform/NavMath/EGLinearSmoother.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

// A constant-velocity model with uneven steps, measurements of differing strength, some without
// velocity and some without height.
egret::LinearGaussianProblem randomProblem(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.2, 3.0);
    std::normal_distribution<double> g(0.0, 5.0);
    egret::LinearGaussianProblem p;
    // Index i * 7 is the diagonal of a row-major 6×6 matrix, since 6i + i = 7i; the prior is
    // therefore uncorrelated.
    for (int i = 0; i < 6; ++i)
        p.priorCovariance[std::size_t(i * 7)] = 100.0 + i;
    p.priorMean = {1, 2, 3, 0.5, -0.5, 0};
    for (std::size_t k = 0; k < n; ++k) {
        const double dt = u(rng);
        egret::Mat6 f{}, q{}, w{};
        for (int i = 0; i < 6; ++i)
            f[std::size_t(i * 7)] = 1.0;
        // Elements 0 to 2 are position and 3 to 5 velocity. Each axis gets white acceleration
        // noise integrated over dt: with dt = 2 and d = 0.1 the block is 0.267, 0.2 and 0.2. Its
        // determinant is d²dt⁴/12, so the covariance stays positive definite for the steps drawn
        // here.
        for (int i = 0; i < 3; ++i) {
            f[std::size_t(i * 6 + i + 3)] = dt;
            const double d = 0.1 * (i + 1);
            q[std::size_t(i * 6 + i)] = d * dt * dt * dt / 3;
            q[std::size_t(i * 6 + i + 3)] = q[std::size_t((i + 3) * 6 + i)] = d * dt * dt / 2;
            q[std::size_t((i + 3) * 6 + i + 3)] = d * dt;
        }
        for (int i = 0; i < 6; ++i) {
            // Height is missing at k = 0, 3, 6 and velocity at k = 1, 5, 9, so at k = 9 horizontal
            // position alone is measured. The values drawn for missing components carry zero
            // weight.
            const bool measured = i < 2 || (i == 2 && k % 3 != 0) || (i >= 3 && k % 4 != 1);
            w[std::size_t(i * 7)] = measured ? 1.0 / u(rng) : 0.0;
        }
        // Elements 1 and 6 are the mirrored (0, 1) and (1, 0). A fifth of the smaller diagonal
        // keeps the block positive definite: weights 0.5 and 2 give 0.1, and 0.1² is far below 0.5
        // × 2.
        w[1] = w[6] = 0.2 * std::min(w[0], w[7]); // correlated horizontal error
        egret::Vec6 z;
        for (double& v : z)
            v = g(rng);
        p.transition.push_back(f);
        p.processNoise.push_back(q);
        p.information.push_back(w);
        p.measurement.push_back(z);
    }
    return p;
}

} // namespace

TEST(EGLinearSmoother, RtsEqualsBatchLeastSquaresMeansAndCovariances) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const auto problem = randomProblem(40, seed);
        std::vector<egret::Vec6> rts, batch;
        std::vector<egret::Mat6> rtsCov, batchCov;
        ASSERT_TRUE(egret::rtsSmooth(problem, rts, rtsCov));
        ASSERT_TRUE(egret::batchLeastSquares(problem, batch, &batchCov));
        ASSERT_EQ(rts.size(), 40u);
        for (std::size_t k = 0; k < rts.size(); ++k) {
            for (int i = 0; i < 6; ++i)
                EXPECT_NEAR(rts[k][std::size_t(i)], batch[k][std::size_t(i)], 1e-7)
                    << "seed " << seed << " k " << k;
            // The tolerance is absolute for small entries and relative for large ones: an entry of
            // 99 may differ by 1e-6.
            for (int i = 0; i < 36; ++i)
                EXPECT_NEAR(rtsCov[k][std::size_t(i)], batchCov[k][std::size_t(i)],
                            1e-8 * (1 + std::fabs(batchCov[k][std::size_t(i)])));
        }
    }
}

TEST(EGLinearSmoother, RefusesInconsistentProblems) {
    auto problem = randomProblem(5, 1);
    // Four information matrices now face five measurements. The empty problem further down has
    // matching lengths, all zero, and is refused all the same.
    problem.information.pop_back();
    std::vector<egret::Vec6> m;
    std::vector<egret::Mat6> c;
    EXPECT_FALSE(egret::rtsSmooth(problem, m, c));
    EXPECT_FALSE(egret::batchLeastSquares(problem, m));
    egret::LinearGaussianProblem empty;
    EXPECT_FALSE(egret::rtsSmooth(empty, m, c));
}

// The points are consistent with each other: 2.7e-5 degrees of latitude is about 3 m, covered in
// one second at speed 3 on course 0.
TEST(EGBatchedGNSSDataSmoother, OneOutputPerPointInOrder) {
    std::vector<egret::stGPSsa> points(12);
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].time = 100.0 + double(i);
        points[i].latitude = 37.0 + 2.7e-5 * double(i);
        points[i].longitude = -122.0;
        points[i].horizontalAccuracy = 5.0;
        points[i].verticalAccuracy = 10.0;
        points[i].speed = 3.0;
        points[i].course = 0.0;
        points[i].speedAccuracy = 0.5;
        points[i].gpsWeek = 2300;
        points[i].gpsTimeOfWeekMs = 1000.0 * double(i);
    }
    egret::BatchedGNSSDataSmoother smoother;
    smoother.Configure({});
    // Starting at -1 lets the later check for 0 catch a run that leaves health unwritten.
    int health = -1;
    std::vector<double> unused, tow;
    std::vector<int> weeks, flags;
    std::vector<egret::BatchedGNSSDataSmoother::State> states;
    std::vector<egret::BatchedGNSSDataSmoother::Covariance> covs;
    std::size_t accepted = 0;
    ASSERT_EQ(
        smoother.Run(points.data(), points.size(), health, unused, tow, weeks, states, covs, accepted, flags),
        0);
    EXPECT_EQ(health, 0);
    EXPECT_EQ(accepted, points.size());
    ASSERT_EQ(states.size(), points.size());
    EXPECT_EQ(weeks[3], 2300);
    // Input time of week is in milliseconds and output in seconds, so point 3 goes from 3000 to
    // 3.0.
    EXPECT_DOUBLE_EQ(tow[3], 3.0);
    // Northward at 3 m/s at 37° N: the earth-centred velocity has that length.
    const auto& s = states[6];
    EXPECT_NEAR(std::sqrt(s[3] * s[3] + s[4] * s[4] + s[5] * s[5]), 3.0, 0.2);
    EXPECT_EQ(smoother.Run(points.data(), 0, health, unused, tow, weeks, states, covs, accepted, flags), -1);
}
