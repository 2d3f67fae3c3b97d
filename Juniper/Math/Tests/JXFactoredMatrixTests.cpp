/*
 * Runs the factored 3x3 float matrix through factoring, solving, the Thornton time update and the
 * Bierman measurement update, and compares the outcome with the same quantity worked out densely
 * in double. The dense helpers never call the class under test, so the expected values are
 * independent of it. Refusals are checked through the false or zero result and a captured log
 * line, and where a valid factorization existed before, through an exact snapshot of the factors
 * taken before the call. An update test therefore factors a known matrix first and snapshots or
 * updates it afterwards.
 */
#include "Juniper/Math/JXFactoredMatrix.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Mat = std::array<std::array<double, 3>, 3>;
using FM = JXFactoredMatrix<float, 3>;

// Narrows to float, so a value that makes the round trip through the matrix class comes back with
// float rounding; the tolerances of 1e-5 and 1e-4 used below leave room for that.
JXMatrix3f toJX(const Mat& m) {
    JXMatrix3f out;
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            out(r, c) = float(m[r][c]);
    return out;
}
Mat fromJX(const JXMatrix3f& m) {
    Mat out{};
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            out[r][c] = m(r, c);
    return out;
}
Mat mul(const Mat& a, const Mat& b) {
    // Must start at zero, because the loop accumulates into it.
    Mat out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                out[r][c] += a[r][k] * b[k][c];
    return out;
}
Mat transpose(const Mat& a) {
    Mat out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r][c] = a[c][r];
    return out;
}
// Inverse by cofactors. The cyclic indices carry the sign, so no (-1)^(r+c) factor appears: for r
// = 0, c = 1 they give m[2][1] * m[0][2] - m[2][2] * m[0][1], already negated. The determinant
// must not be zero, since it is divided by unchecked.
Mat inverse(const Mat& m) {
    double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                 m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                 m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
    return out;
}
void expectNear(const Mat& a, const Mat& b, double tolerance) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(a[r][c], b[r][c], tolerance) << r << "," << c;
}

// Symmetric and positive definite: its leading minors are 4, 10.56 and 18.824. Tests that change
// it work on a copy.
const Mat kP = {{{4.0, 1.2, -0.6}, {1.2, 3.0, 0.4}, {-0.6, 0.4, 2.0}}};

pvtest::LogFilter debugLines() {
    pvtest::LogFilter f;
    f.subsystem = "com.veltrix.vantaged.Motion";
    return f;
}

// D and the strict upper triangle of U are the whole state. The diagonal of U is left out because
// reading it trips the class's index assertion.
std::array<float, 6> state(const FM& f) {
    return {f.D(0), f.D(1), f.D(2), f.U(0, 1), f.U(0, 2), f.U(1, 2)};
}

TEST(JXFactoredMatrixTests, FactorIdentityAndReconstruct) {
    FM f;
    ASSERT_TRUE(f.factor(JXMatrix3f::identity()));
    EXPECT_EQ(state(f), (std::array<float, 6>{1, 1, 1, 0, 0, 0}));

    ASSERT_TRUE(f.factor(toJX(kP)));
    expectNear(fromJX(f.covariance()), kP, 1e-5);
}

TEST(JXFactoredMatrixTests, FactorRefusesAsymmetricAndIndefinite) {
    pvtest::LogCapture capture(debugLines(), kPVLogTypeDebug);
    FM f;
    Mat asym = kP;
    // Only one of the two mirrored entries moves, 1.201 against 1.2. This refusal writes no log
    // line, unlike the one for a bad pivot below.
    asym[0][1] += 1e-3;
    EXPECT_FALSE(f.factor(toJX(asym)));
    EXPECT_TRUE(capture.lines().empty());

    ASSERT_TRUE(f.factor(toJX(kP)));
    auto before = state(f);
    Mat singular = kP;
    // With 0 in the corner and nonzero entries beside it the determinant is about -2.296, so the
    // matrix is indefinite.
    singular[2][2] = 0;
    EXPECT_FALSE(f.factor(toJX(singular)));
    EXPECT_TRUE(capture.contains("D(2) <= 0 non-positive definite matrix!"));
    // Exact equality: the refused call must leave the factors of the earlier successful one, not
    // partly written ones.
    EXPECT_EQ(state(f), before);
}

TEST(JXFactoredMatrixTests, Solve) {
    FM f;
    Mat d = {{{2, 0, 0}, {0, 4, 0}, {0, 0, 8}}};
    ASSERT_TRUE(f.factor(toJX(d)));
    // Equal to the diagonal, so each quotient is 1. The solution overwrites the right-hand side.
    JXVector3f b(2.0f, 4.0f, 8.0f);
    ASSERT_TRUE(f.solve(b));
    EXPECT_FLOAT_EQ(b[0], 1.0f);
    EXPECT_FLOAT_EQ(b[1], 1.0f);
    EXPECT_FLOAT_EQ(b[2], 1.0f);

    ASSERT_TRUE(f.factor(toJX(kP)));
    JXVector3f x(1.0f, -2.0f, 0.5f);
    ASSERT_TRUE(f.solve(x));
    Mat inv = inverse(kP);
    // The right-hand side is repeated as literals because x now holds the solution.
    for (int r = 0; r < 3; ++r)
        EXPECT_NEAR(x[r], inv[r][0] * 1.0 + inv[r][1] * -2.0 + inv[r][2] * 0.5, 1e-5);

    pvtest::LogCapture capture(debugLines(), kPVLogTypeDebug);
    // Never factored, so its first pivot is 0 and solving has to fail instead of dividing by it.
    FM zero;
    JXVector3f y(1.0f, 1.0f, 1.0f);
    EXPECT_FALSE(zero.solve(y));
    EXPECT_TRUE(capture.contains("D[0] == 0, semidefinite matrix!"));
}

TEST(JXFactoredMatrixTests, ThorntonMatchesDensePropagation) {
    FM f;
    ASSERT_TRUE(f.factor(toJX(kP)));
    // No zero in the last row, so the update can't rely on a triangular transition matrix.
    Mat phi = {{{1.0, 0.1, 0.005}, {0.0, 1.0, 0.1}, {0.2, -0.3, 0.9}}};
    JXMatrix3f work = toJX(phi);
    ASSERT_TRUE(f.thorntonTemporalUpdate(work, JXVector3f(0.01f, 0.02f, 0.5f)));
    // Dense form of the same step: phi P phi^T, with the noise vector added on the diagonal.
    Mat expected = mul(mul(phi, kP), transpose(phi));
    expected[0][0] += 0.01;
    expected[1][1] += 0.02;
    expected[2][2] += 0.5;
    expectNear(fromJX(f.covariance()), expected, 1e-4);
}

// A failing row is the last one processed, after U of the other rows was already recomputed: the factors
// must still be those from before the call.
TEST(JXFactoredMatrixTests, FailedThorntonLeavesFactorsUnchanged) {
    pvtest::LogCapture capture(debugLines(), kPVLogTypeDebug);
    FM f;
    ASSERT_TRUE(f.factor(toJX(kP)));
    auto before = state(f);
    Mat phi = {{{1.0, 0.5, 0.0}, {0.0, 1.0, 0.5}, {0.0, 0.0, 1.0}}};
    JXMatrix3f work = toJX(phi);
    // The new top-left entry would be 4 + 1.2 + 0.75 - 100 = -94.05, which no positive definite
    // matrix can have.
    EXPECT_FALSE(f.thorntonTemporalUpdate(work, JXVector3f(-100.0f, 0.0f, 0.0f)));
    EXPECT_TRUE(capture.contains("D[0] <= 0, matrix ! positive definite"));
    EXPECT_EQ(state(f), before);
}

TEST(JXFactoredMatrixTests, BiermanMatchesBatchKalmanUpdate) {
    FM f;
    ASSERT_TRUE(f.factor(toJX(kP)));
    Mat h = {{{1.0, 0.0, 0.0}, {0.5, 1.0, 0.0}, {0.0, -0.4, 1.0}}};
    const double r[3] = {0.5, 1.0, 0.25};
    const double z[3] = {0.3, -0.7, 1.1};
    JXVector3f dx =
        f.biermanObservationalUpdate(toJX(h), JXVector3f(0.5f, 1.0f, 0.25f), JXVector3f(0.3f, -0.7f, 1.1f));

    // Batch form with all three measurements at once: S = H P H^T + R, K = P H^T S^-1, posterior P
    // - K H P, correction K z. R is diagonal, so the measurements have independent noise, which is
    // what lets scalar updates one after another reach the same result.
    Mat s = mul(mul(h, kP), transpose(h));
    for (int i = 0; i < 3; ++i)
        s[i][i] += r[i];
    Mat gain = mul(mul(kP, transpose(h)), inverse(s));
    Mat posterior = kP;
    Mat khp = mul(mul(gain, h), kP);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            posterior[i][j] -= khp[i][j];
    expectNear(fromJX(f.covariance()), posterior, 1e-5);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(dx[i], gain[i][0] * z[0] + gain[i][1] * z[1] + gain[i][2] * z[2], 1e-5) << i;
}

TEST(JXFactoredMatrixTests, BiermanFailsOnZeroInnovationVariance) {
    pvtest::LogCapture capture(debugLines(), kPVLogTypeDebug);
    FM f;
    ASSERT_TRUE(f.factor(toJX(kP)));
    auto before = state(f);
    // Row 0 observes nothing and its noise is 0, so its innovation variance h P h^T + r is 0. Rows
    // 1 and 2 are usable, yet the call must return a zero correction and keep the old factors.
    Mat h = {{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    JXVector3f dx =
        f.biermanObservationalUpdate(toJX(h), JXVector3f(0.0f, 1.0f, 1.0f), JXVector3f(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(dx, JXVector3f(0.0f, 0.0f, 0.0f));
    EXPECT_TRUE(capture.contains("0: alpha <= 0, matrix ! positive definite"));
    EXPECT_EQ(state(f), before);
}

TEST(JXFactoredMatrixTests, UpperTriangleAccessIsChecked) {
    // Element (1, 1) is on the diagonal, while the accessor needs col > row. The assertion logs
    // and lets the call return, so the test can go on to read the message.
    pvtest::LogCapture capture;
    FM f;
    (void)f.U(1, 1);
    EXPECT_TRUE(capture.contains("Assertion failed: col > row, file "));
    EXPECT_TRUE(capture.contains(",invalid element 1 <= 1."));
}

} // namespace
