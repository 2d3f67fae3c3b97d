// The U-D routines against dense covariance arithmetic in Eigen: factorisation, Thornton's temporal
// update against Phi P Phi^T + Q, and Bierman's update against the batch Kalman update.
#include "Platform/MotionFramework/QJDeviceMotionProperties.h"
#include "Platform/MotionFramework/QJSFUDRoutines.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <limits>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qjsfud_routines_tests {

namespace {

using Mat6 = Eigen::Matrix<double, 6, 6>;

// A 6x6 covariance as P = U D U^T. U holds only the 15 elements above the diagonal, column by
// column; its unit diagonal is implied. The flag keeps what the factorisation returned.
struct Factors {
    float U[15] = {};
    float D[6] = {};
    bool definite = false;
};

Mat6 unitUpper(const float* U) {
    Mat6 u = Mat6::Identity();
    // Column j starts after the 0 + 1 + ... + (j - 1) elements of the earlier columns, which is
    // j(j - 1)/2. Element (0, 1) is therefore U[0], and (4, 5) is U[4 + 10] = U[14].
    for (int j = 1; j < 6; ++j)
        for (int i = 0; i < j; ++i)
            u(i, j) = U[i + j * (j - 1) / 2];
    return u;
}

// Multiplies the factors back together in double, so the tests compare covariances and add little
// rounding of their own.
Mat6 covariance(const Factors& f) {
    const Mat6 u = unitUpper(f.U);
    Eigen::Matrix<double, 6, 1> d;
    for (int i = 0; i < 6; ++i)
        d(i) = f.D[i];
    return u * d.asDiagonal() * u.transpose();
}

Mat6 randomCovariance(std::mt19937& rng, double scale) {
    std::normal_distribution<double> n(0.0, 1.0);
    Mat6 a;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            a(i, j) = n(rng);
    // A A^T alone could be nearly singular. Adding half the identity keeps each eigenvalue at or
    // above 0.5 * scale, so the float factorisation has no vanishing pivot.
    return scale * (a * a.transpose() + 0.5 * Mat6::Identity());
}

Factors factor(const Mat6& p) {
    float P[36];
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            P[i * 6 + j] = float(p(i, j));
    Factors f;
    f.definite = QJUdFactorize6x6(f.U, f.D, P);
    return f;
}

// The reference goes second, because the error is measured against its norm, which must not be
// zero. This lets one tolerance serve covariances of very different scales.
double relativeError(const Mat6& a, const Mat6& b) {
    return (a - b).norm() / b.norm();
}

} // namespace

TEST(QJSFUDRoutinesTest, FactorisationReproducesTheMatrix) {
    std::mt19937 rng(7);
    for (double scale : {1e-7, 1e-3, 1.0, 50.0}) {
        const Mat6 p = randomCovariance(rng, scale);
        const Factors f = factor(p);
        EXPECT_TRUE(f.definite);
        EXPECT_LT(relativeError(covariance(f), p), 1e-5) << scale;
        for (float d : f.D)
            EXPECT_GT(d, 0.0f);
    }
    // A diagonal matrix is its own D with U = I.
    Mat6 diag = Mat6::Zero();
    for (int i = 0; i < 6; ++i)
        diag(i, i) = i < 3 ? 1e-6 : 1e-7;
    const Factors f = factor(diag);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(f.U[i], 0.0f);
    EXPECT_FLOAT_EQ(f.D[0], 1e-6f);
    EXPECT_FLOAT_EQ(f.D[5], 1e-7f);
}

TEST(QJSFUDRoutinesTest, SmallMatricesFactorAsWorkedByHand) {
    const Factors identity = factor(Mat6::Identity());
    EXPECT_TRUE(identity.definite);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(identity.D[i], 1.0f);
    for (float u : identity.U)
        EXPECT_EQ(u, 0.0f);

    // Only P[4][5] = P[5][4] = c off the diagonal.
    Mat6 p = Mat6::Zero();
    // The diagonal runs from 2 to 7, and elimination starts at the last column. So D[5] = 7, U(4,
    // 5) = 1.5 / 7, about 0.214, and D[4] = 6 - 2.25 / 7, about 5.679. The first four pivots are
    // untouched.
    for (int i = 0; i < 6; ++i)
        p(i, i) = 2.0 + i;
    p(4, 5) = p(5, 4) = 1.5;
    const Factors f = factor(p);
    EXPECT_TRUE(f.definite);
    EXPECT_FLOAT_EQ(f.D[5], 7.0f);
    EXPECT_FLOAT_EQ(f.U[14], 1.5f / 7.0f);
    EXPECT_FLOAT_EQ(f.D[4], 6.0f - 1.5f * 1.5f / 7.0f);
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(f.U[i], 0.0f) << i;
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(f.D[i], 2.0f + i);
}

TEST(QJSFUDRoutinesTest, AMatrixThatIsNotPositiveDefiniteIsReportedAndLeavesNoNaN) {
    // The last pivot is zero while its column still holds 0.5, so dividing by it unguarded would
    // put an infinity into U.
    Mat6 zeroPivot = Mat6::Identity();
    zeroPivot(5, 5) = 0;
    zeroPivot(2, 5) = zeroPivot(5, 2) = 0.5;
    Mat6 negative = Mat6::Identity();
    // Here U(0, 1) = 2 / 1 = 2, so the first pivot becomes 1 - 2 * 2 * 1 = -3.
    negative(0, 1) = negative(1, 0) = 2.0; // D[0] = 1 - 4 < 0
    Mat6 infinite = Mat6::Identity();
    infinite(3, 3) = std::numeric_limits<double>::infinity();
    for (const Mat6& p : {zeroPivot, negative, infinite}) {
        const Factors f = factor(p);
        EXPECT_FALSE(f.definite);
        for (float u : f.U)
            EXPECT_TRUE(std::isfinite(u));
    }
    // The offending pivot stays visible in D: zero and -3 are stored as they were found, not
    // replaced by something positive.
    EXPECT_EQ(factor(zeroPivot).D[5], 0.0f);
    EXPECT_FLOAT_EQ(factor(negative).D[0], -3.0f);
}

TEST(QJSFUDRoutinesTest, ThorntonMatchesTheDensePropagation) {
    std::mt19937 rng(11);
    std::normal_distribution<double> n(0.0, 1.0);
    for (int trial = 0; trial < 20; ++trial) {
        // Odd trials use tiny covariances and even ones values near one, so a fixed threshold
        // inside the routine would show up in one of the two.
        const Mat6 p = randomCovariance(rng, trial % 2 ? 1e-6 : 1.0);
        const Mat6 q = randomCovariance(rng, trial % 2 ? 1e-9 : 0.1);
        Mat6 phi = Mat6::Identity();
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j)
                phi(i, j) += 0.1 * n(rng);
        Factors f = factor(p);
        const Factors g = factor(q);
        // The routine takes no transition matrix; the caller forms the product of Phi and U and
        // passes it transposed, so that each row of wT is a column of that product.
        const Mat6 w = phi * unitUpper(f.U);
        float wT[36];
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j)
                wT[i * 6 + j] = float(w(j, i));
        QJSF_thorntonUpdate_6x6(f.U, f.D, wT, g.U, g.D);
        // The update overwrites f, so the prior has to be factored again from p. Using the
        // factored forms of p and q also gives both sides the same rounding to float.
        const Mat6 expected = phi * covariance(factor(p)) * phi.transpose() + covariance(g);
        EXPECT_LT(relativeError(covariance(f), expected), 1e-4) << trial;
    }
}

TEST(QJSFUDRoutinesTest, BiermanMatchesTheBatchKalmanUpdate) {
    std::mt19937 rng(5);
    std::normal_distribution<double> n(0.0, 1.0);
    struct Case {
        const char* name;
        bool gravitySkew; // H = [[g]x | 0], rank 2 as in the accelerometer update
    };
    for (const Case c : {Case{"dense", false}, Case{"gravity skew", true}}) {
        for (int trial = 0; trial < 10; ++trial) {
            const Mat6 p = randomCovariance(rng, 1e-3);
            Eigen::Matrix<double, 3, 6> h = Eigen::Matrix<double, 3, 6>::Zero();
            if (c.gravitySkew) {
                Eigen::Vector3d g(n(rng), n(rng), n(rng));
                g.normalize();
                // With these entries H times the first three states x gives x cross g. A state
                // part along g yields zero, which is why the rank is 2, and the last three columns
                // stay zero.
                h.block<3, 3>(0, 0) << 0, g.z(), -g.y(), -g.z(), 0, g.x(), g.y(), -g.x(), 0;
            } else {
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 6; ++j)
                        h(i, j) = n(rng);
            }
            const Eigen::Vector3d rv(0.01 + 0.001 * trial, 0.02, 0.015);
            const Eigen::Vector3d res(0.1 * n(rng), 0.1 * n(rng), 0.1 * n(rng));
            Factors f = factor(p);
            // Taken before the call, because the update changes U and D in place.
            const Mat6 prior = covariance(f);
            float hT[18], R[3], r[3];
            // The routine expects H transposed: one row of three numbers for each state.
            for (int i = 0; i < 6; ++i)
                for (int m = 0; m < 3; ++m)
                    hT[i * 3 + m] = float(h(m, i));
            for (int m = 0; m < 3; ++m) {
                R[m] = float(rv(m));
                r[m] = float(res(m));
            }
            double dx[6];
            QJSF_biermanUpdate_6x3(dx, f.U, f.D, hT, R, r);

            // The reference handles all three measurements at once: S = H P H^T + R, K = P H^T
            // S^-1, then dx = K r and P - K H P. Since R is diagonal, taking the measurements one
            // after another must give the same result.
            const Eigen::Matrix3d s = h * prior * h.transpose() + Eigen::Matrix3d(rv.asDiagonal());
            const Eigen::Matrix<double, 6, 3> k = prior * h.transpose() * s.inverse();
            const Eigen::Matrix<double, 6, 1> expectedDx = k * res;
            const Mat6 expectedP = prior - k * h * prior;
            // The tolerance grows with the size of the correction; the small constant keeps it
            // above zero when the expected correction is tiny.
            for (int i = 0; i < 6; ++i)
                EXPECT_NEAR(dx[i], expectedDx(i), 1e-4 * expectedDx.norm() + 1e-9) << c.name << trial;
            EXPECT_LT(relativeError(covariance(f), expectedP), 1e-3) << c.name << trial;
        }
    }
}

TEST(QJSFUDRoutinesTest, AMeasurementWithoutVarianceIsSkipped) {
    Mat6 p = Mat6::Identity() * 1e-3;
    Factors f = factor(p);
    // Each measurement sees one of the first three states directly, and only the second has a
    // positive variance. Its gain is 1e-3 / (1e-3 + 1e-3) = 0.5, so the residual of 1 gives a
    // correction of 0.5 and the variance drops to 5e-4.
    const float hT[18] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const float R[3] = {0, 1e-3f, -1};
    const float r[3] = {1, 1, 1};
    double dx[6];
    QJSF_biermanUpdate_6x3(dx, f.U, f.D, hT, R, r);
    // dx is not initialised before the call, so the zero must have been written by the routine
    // even though the measurement was skipped.
    EXPECT_EQ(dx[0], 0.0);
    EXPECT_NEAR(dx[1], 0.5, 1e-6); // equal prior and measurement variance halve the residual
    EXPECT_EQ(dx[2], 0.0);
    EXPECT_FLOAT_EQ(f.D[0], 1e-3f);
    EXPECT_FLOAT_EQ(f.D[1], 5e-4f);
}

TEST(QJDeviceMotionPropertiesTest, ModeAndDescription) {
    const auto properties = QJDeviceMotionProperties::initWithMode(15);
    EXPECT_EQ(properties->mode(), 15u);
    EXPECT_EQ(properties->description(), "<QJDeviceMotionProperties mode=15>");
}

}  // namespace qjsfud_routines_tests
