// The generic U-D routines against dense Eigen arithmetic.
#include "Shared/Motion/DeviceMotion/QJSensorFusionUD.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Unpacks the strictly upper triangle, which is stored column by column without its unit diagonal.
// For n = 3, elements (0,1), (0,2) and (1,2) come from indices 0, 1 and 2.
Eigen::MatrixXd unitUpper(const std::vector<float>& U, std::size_t n) {
    Eigen::MatrixXd u = Eigen::MatrixXd::Identity(long(n), long(n));
    for (std::size_t j = 1; j < n; ++j)
        for (std::size_t i = 0; i < j; ++i)
            u(long(i), long(j)) = U[i + j * (j - 1) / 2];
    return u;
}

// Multiplies the factors back into U D Uᵀ in double, so that a comparison measures the error of
// the float factors and not of the check.
Eigen::MatrixXd covariance(const std::vector<float>& U, const std::vector<float>& D, std::size_t n) {
    Eigen::VectorXd d(static_cast<long>(n));
    for (std::size_t i = 0; i < n; ++i)
        d(long(i)) = D[i];
    const Eigen::MatrixXd u = unitUpper(U, n);
    return u * d.asDiagonal() * u.transpose();
}

// The added identity keeps the smallest eigenvalue at about one or more, so the factorisation
// never meets a pivot close to zero.
Eigen::MatrixXd randomCovariance(std::mt19937& rng, std::size_t n) {
    std::normal_distribution<double> g(0, 1);
    Eigen::MatrixXd a(static_cast<long>(n), static_cast<long>(n));
    for (long i = 0; i < long(n); ++i)
        for (long j = 0; j < long(n); ++j)
            a(i, j) = g(rng);
    return a * a.transpose() + Eigen::MatrixXd::Identity(long(n), long(n));
}

} // namespace

TEST(QJSensorFusionUDTest, FactorAndBiermanAgainstDenseUpdates) {
    std::mt19937 rng(3);
    std::normal_distribution<double> g(0, 1);
    for (std::size_t n : {3u, 4u, 6u, 9u}) {
        for (std::size_t m : {1u, 2u, 3u}) {
            const Eigen::MatrixXd p = randomCovariance(rng, n);
            // The 7s stand for stale memory: a factor entry that factorUD leaves unwritten shows
            // up in the rebuilt covariance. The spare element of U lies beyond the triangle and is
            // not compared.
            std::vector<float> P(n * n), U(n * (n - 1) / 2 + 1, 7.0f), D(n, 7.0f);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    P[i * n + j] = float(p(long(i), long(j)));
            factorUD(U.data(), D.data(), P.data(), n);
            EXPECT_LT((covariance(U, D, n) - p).norm() / p.norm(), 1e-5) << n;

            Eigen::MatrixXd h(static_cast<long>(m), static_cast<long>(n));
            std::vector<float> hT(n * m), R(m), r(m);
            Eigen::VectorXd rv(static_cast<long>(m)), res(static_cast<long>(m));
            for (std::size_t i = 0; i < m; ++i) {
                for (std::size_t k = 0; k < n; ++k) {
                    h(long(i), long(k)) = g(rng);
                    // Each state has a row of m coefficients, so the coefficients of one
                    // measurement lie m floats apart.
                    hT[k * m + i] = float(h(long(i), long(k)));
                }
                R[i] = float(0.5 + 0.1 * double(i));
                r[i] = float(g(rng));
                // The dense side takes the values already rounded to float, so both computations
                // start from the same numbers.
                rv(long(i)) = R[i];
                res(long(i)) = r[i];
            }
            // Must be taken before the update, which overwrites U and D. Built from the factors
            // and not from p, it keeps the factorisation error out of the second comparison.
            const Eigen::MatrixXd prior = covariance(U, D, n);
            std::vector<double> dx(n);
            std::vector<float> scratch(2 * n);
            biermanUpdateUD(dx.data(), U.data(), D.data(), hT.data(), R.data(), r.data(), n, m,
                            scratch.data());
            // The dense gain handles all m measurements at once. With a diagonal noise matrix this
            // equals taking them one after another, so both ways must agree.
            const Eigen::MatrixXd s = h * prior * h.transpose() + Eigen::MatrixXd(rv.asDiagonal());
            const Eigen::MatrixXd k = prior * h.transpose() * s.inverse();
            const Eigen::VectorXd expected = k * res;
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_NEAR(dx[i], expected(long(i)), 1e-4 * (1 + expected.norm())) << n << "x" << m;
            const Eigen::MatrixXd post = prior - k * h * prior;
            EXPECT_LT((covariance(U, D, n) - post).norm() / post.norm(), 1e-4) << n << "x" << m;
        }
    }
}

TEST(QJSensorFusionUDTest, UnitUpperTransposeProductReadsWithStride) {
    // U for n = 3: (0,1) = 2, (0,2) = 3, (1,2) = 4.
    const float U[3] = {2, 3, 4};
    // The zeros expose a wrong stride: read at stride 1, h would be (1, 0, 10) and f[1] would be
    // 2, not 12.
    const float h[6] = {1, 0, 10, 0, 100, 0}; // (1, 10, 100) at stride 2
    float f[3];
    unitUpperTransposeProduct(f, U, h, 2, 3);
    EXPECT_FLOAT_EQ(f[0], 1);
    EXPECT_FLOAT_EQ(f[1], 2 * 1 + 10);
    EXPECT_FLOAT_EQ(f[2], 3 * 1 + 4 * 10 + 100);
}
