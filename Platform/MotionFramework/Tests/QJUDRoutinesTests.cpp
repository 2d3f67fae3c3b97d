// The n-state U-D routines against dense double-precision arithmetic in Eigen: factorisation and
// reconstruction, and Bierman's update of three correlated measurements against the batch Kalman update.
#include "Platform/MotionFramework/QJUDRoutines.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <random>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qjud_routines_tests {

namespace {

// State dimension shared by the dense matrices and the flat row-major float arrays, whose element
// (i, j) sits at i * kN + j.
constexpr int kN = 9;
using Mat = Eigen::Matrix<double, kN, kN>;

Mat randomCovariance(std::mt19937& rng) {
    std::normal_distribution<double> g(0.0, 1.0);
    Mat a;
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j)
            a(i, j) = g(rng);
    return a * a.transpose() / kN + Mat::Identity() * 0.1;
}

std::vector<float> toFloats(const Mat& p) {
    std::vector<float> out(kN * kN);
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j)
            out[i * kN + j] = float(p(i, j));
    return out;
}

Mat reconstruct(const float* factors) {
    std::vector<float> p(kN * kN);
    QJUDReconstruct(p.data(), factors, kN);
    Mat out;
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j)
            out(i, j) = p[i * kN + j];
    return out;
}

TEST(QJUDRoutines, FactorizeRoundTrips) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        const Mat p = randomCovariance(rng);
        float factors[QJUDFactorSize(kN)];
        QJUDFactorize(factors, toFloats(p).data(), kN);
        // A positive definite input must give a strictly positive diagonal factor, read here from
        // the first kN entries.
        for (int i = 0; i < kN; ++i)
            EXPECT_GT(factors[i], 0.0f);
        // The bound scales with the largest entry of p, because the factors are single precision:
        // a peak of 2.0 allows an error of 2e-5.
        EXPECT_LT((reconstruct(factors) - p).cwiseAbs().maxCoeff(), 1e-5 * p.cwiseAbs().maxCoeff());
    }
}

TEST(QJUDRoutines, BiermanMatchesBatchKalmanUpdate) {
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int trial = 0; trial < 20; ++trial) {
        const Mat p = randomCovariance(rng);
        Eigen::Matrix<double, kN, 3> ht;
        // Draws are rounded to float before they enter the double reference, so both sides work on
        // identical numbers.
        for (int i = 0; i < kN; ++i)
            for (int j = 0; j < 3; ++j)
                ht(i, j) = float(g(rng));
        const Eigen::Vector3d variances(1.0, 0.5, 2.0);
        const Eigen::Vector3d innovations(float(g(rng)), float(g(rng)), float(g(rng)));

        const std::vector<float> pf = toFloats(p);
        // The reference starts from the covariance after its rounding to float; otherwise that
        // rounding would count as an error of the update.
        Mat pq;
        for (int i = 0; i < kN; ++i)
            for (int j = 0; j < kN; ++j)
                pq(i, j) = pf[i * kN + j];
        // S = Hᵀ-transposed form of H P Hᵀ + R. R is diagonal, which is what lets one-at-a-time
        // processing equal the batch result.
        const Eigen::Matrix3d s = ht.transpose() * pq * ht + Eigen::Matrix3d(variances.asDiagonal());
        const Eigen::Matrix<double, kN, 3> gain = pq * ht * s.inverse();
        const Mat expectedP = (Mat::Identity() - gain * ht.transpose()) * pq;
        const Eigen::Matrix<double, kN, 1> expectedDx = gain * innovations;

        float factors[QJUDFactorSize(kN)];
        QJUDFactorize(factors, pf.data(), kN);
        float hT[kN * 3], var[3], inn[3];
        // One row per state, three measurements per row: state 2, measurement 1 is at index 7.
        for (int i = 0; i < kN; ++i)
            for (int j = 0; j < 3; ++j)
                hT[i * 3 + j] = float(ht(i, j));
        for (int j = 0; j < 3; ++j) {
            var[j] = float(variances(j));
            inn[j] = float(innovations(j));
        }
        double dx[kN];
        // The factors are updated in place, so the next line rebuilds the posterior covariance
        // from the same array.
        QJBiermanMeasurementUpdate(dx, factors, hT, var, inn, kN, 3);
        EXPECT_LT((reconstruct(factors) - expectedP).cwiseAbs().maxCoeff(), 1e-4 * pq.cwiseAbs().maxCoeff());
        // Absolute near zero and relative for large corrections: an expected 3.0 allows 4e-4.
        for (int i = 0; i < kN; ++i)
            EXPECT_NEAR(dx[i], expectedDx(i), 1e-4 * (1.0 + std::abs(expectedDx(i))));
    }
}

} // namespace

}  // namespace qjud_routines_tests
