/*
 * Checks quaternion arithmetic against hand-worked numbers, matrix round trips and Eigen's
 * quaternion. The attitudes turn device axes into the reference frame, while toRotationMatrix()
 * gives the transposed matrix, which takes reference vectors into device axes; most expectations
 * below hang on that direction. northAndGravity is fed vectors made with that same matrix, and its
 * result is then read back through the matrix or gravity(). Where a shortcut must leave values
 * untouched the comparison is exact, elsewhere it has a tolerance.
 */
#include "Juniper/Math/JXOQuaternion.h"
#include "Platform/Testing/PVLogCapture.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jxo_quaternion_tests {

namespace {

JXOQuaternion unit(float x, float y, float z, float w) {
    JXOQuaternion q{x, y, z, w};
    q.normalize();
    return q;
}

JXVector3f apply(const JXMatrix3f& m, const JXVector3f& v) {
    JXVector3f out;
    JXMatrixVectorProduct(out, m, v);
    return out;
}

TEST(JXOQuaternionTests, Normalize) {
    JXOQuaternion zero{0, 0, 0, 0};
    zero.normalize();
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.w, 1.0f);

    // The literal is stored as the float just above 1. Its length is so near to 1 that normalize()
    // must leave it alone; a rescale would bring w to exactly 1 and fail the exact comparison.
    JXOQuaternion nearlyUnit{0, 0, 0, 1.0000001f};
    nearlyUnit.normalize();
    EXPECT_EQ(nearlyUnit.w, 1.0000001f);

    // The length is sqrt(9 + 16) = 5, which gives 3/5 and 4/5.
    JXOQuaternion q{0, 3, 0, 4};
    q.normalize();
    EXPECT_FLOAT_EQ(q.y, 0.6f);
    EXPECT_FLOAT_EQ(q.w, 0.8f);
}

TEST(JXOQuaternionTests, MatrixRoundTripOnEveryBranch) {
    // For a unit quaternion the trace is 4w² - 1, so w = 0 gives -1 and the largest diagonal entry
    // has to decide. The last case is the tie: w = 0.5 makes the trace 0 and all three diagonal
    // entries 0.
    const JXOQuaternion cases[] = {
        unit(0.1f, -0.2f, 0.3f, 0.9f), // positive trace
        unit(1.0f, 0.1f, 0.05f, 0.0f), // x dominant
        unit(0.1f, 1.0f, 0.05f, 0.0f), // y dominant
        unit(0.1f, 0.05f, 1.0f, 0.0f), // z dominant
        unit(-0.5f, 0.5f, -0.5f, 0.5f),
    };
    for (const JXOQuaternion& q : cases) {
        JXOQuaternion back = JXOQuaternion::fromRotationMatrix(q.toRotationMatrix());
        // q and -q are the same rotation and the conversion may return either, so the sign of the
        // dot product lines them up before the components are compared.
        float sign = (back.x * q.x + back.y * q.y + back.z * q.z + back.w * q.w) < 0 ? -1.0f : 1.0f;
        EXPECT_NEAR(sign * back.x, q.x, 1e-5f);
        EXPECT_NEAR(sign * back.y, q.y, 1e-5f);
        EXPECT_NEAR(sign * back.z, q.z, 1e-5f);
        EXPECT_NEAR(sign * back.w, q.w, 1e-5f);
    }
    JXOQuaternion identity = JXOQuaternion::fromRotationMatrix(JXMatrix3f::identity());
    EXPECT_EQ(identity.x, 0.0f);
    EXPECT_EQ(identity.y, 0.0f);
    EXPECT_EQ(identity.z, 0.0f);
    EXPECT_EQ(identity.w, 1.0f);
}

TEST(JXOQuaternionTests, MatrixConventionAndTranspose) {
    JXOQuaternion q = unit(0.2f, 0.4f, -0.1f, 0.8f);
    JXMatrix3f m = q.toRotationMatrix();
    // The term with w is subtracted below the diagonal, the reverse of the usual Hamilton matrix.
    // A quarter turn about z (z = w = 0.7071) gives m(1, 0) = -1 and m(0, 1) = 1, so reference x
    // appears along device -y.
    EXPECT_FLOAT_EQ(m(1, 0), 2 * (q.x * q.y - q.w * q.z));
    EXPECT_FLOAT_EQ(m(0, 1), 2 * (q.x * q.y + q.w * q.z));
    EXPECT_FLOAT_EQ(m(1, 2), 2 * (q.y * q.z + q.w * q.x));
    JXMatrix3f t = q.toTransposedRotationMatrix();
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            EXPECT_EQ(t(r, c), m(c, r));
}

TEST(JXOQuaternionTests, NorthAndGravityRecoversAttitude) {
    // Both measurements come from one rotation without noise, so a single attitude fits both
    // exactly and the unequal weights cannot shift it.
    JXMatrix3f truth = unit(0.3f, -0.1f, 0.6f, 0.7f).toRotationMatrix();
    JXVector3f r(0.6f, 0.8f, 0.0f);
    JXVector3f n = apply(truth, r);
    JXVector3f g = apply(truth, JXVector3f(0.0f, 0.0f, -1.0f));
    const float w[2] = {0.7f, 0.3f};
    JXOQuaternion q;
    JXMatrix3f p;
    ASSERT_TRUE(JXOQuaternion::northAndGravity(n, g, r, w, q, p));
    JXMatrix3f got = q.toRotationMatrix();
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(got[i], truth[i], 1e-5f) << i;
}

TEST(JXOQuaternionTests, NorthAndGravityCovariance) {
    const float w[2] = {0.5f, 0.5f};
    JXOQuaternion q;
    JXMatrix3f p;
    ASSERT_TRUE(
        JXOQuaternion::northAndGravity({1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, {1.0f, 0.0f, 0.0f}, w, q, p));
    // lambda 1, B = (e1 e1' + e3 e3') / 2, kappa 1/4: P = I + 4 B B'.
    const float expected[9] = {2, 0, 0, 0, 1, 0, 0, 0, 2};
    // B is diag(1/2, 0, 1/2), so 4 B B' is diag(1, 0, 1) and P is diag(2, 1, 2). The variance is
    // smallest about y because a turn about y moves both measured vectors.
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(p[i], expected[i], 1e-6f) << i;
    EXPECT_NEAR(q.w, 1.0f, 1e-6f);
}

TEST(JXOQuaternionTests, NorthAndGravityRefusals) {
    pvtest::LogFilter motion;
    motion.subsystem = "com.veltrix.vantaged.Motion";
    pvtest::LogCapture capture(motion, kPVLogTypeDebug);
    JXOQuaternion q;
    JXMatrix3f p;
    const float w[2] = {0.5f, 0.5f};
    JXVector3f r(1.0f, 0.0f, 0.0f);

    // This case has to run first: a zero north vector is refused without a message, and that can
    // be seen only while the capture is still empty.
    EXPECT_FALSE(JXOQuaternion::northAndGravity({0, 0, 0}, {0, 0, -1}, r, w, q, p));
    EXPECT_TRUE(capture.lines().empty());

    // North lies along the gravity line, so their cross product is 0 and the heading is
    // undetermined.
    EXPECT_FALSE(JXOQuaternion::northAndGravity({0, 0, 2}, {0, 0, -1}, r, w, q, p));
    EXPECT_TRUE(capture.contains("n and g are too close 0.000000"));

    const float single[2] = {1.0f, 0.0f}; // lambda 1 and |B| = 1: kappa is 0
    EXPECT_FALSE(JXOQuaternion::northAndGravity({1, 0, 0}, {0, 0, -1}, r, single, q, p));
    EXPECT_TRUE(capture.contains("kappa zero!"));

    // Measured and reference pairs are both at right angles, so the weights 1 and -1 cancel and
    // lambda2 is 1 + 1 - 2 = 0. The failed assertion is logged and the call returns false instead
    // of ending the process.
    const float opposite[2] = {1.0f, -1.0f};
    EXPECT_FALSE(JXOQuaternion::northAndGravity({1, 0, 0}, {0, 0, -1}, r, opposite, q, p));
    EXPECT_TRUE(capture.contains("Assertion failed: lambda2 != 0, file "));
    EXPECT_TRUE(capture.contains(",invalid weights."));

    EXPECT_FALSE(JXOQuaternion::northAndGravity({1, 0, 0}, {0, 0, -1}, {0, 0, 1}, w, q, p));
}

// The attitude operations, checked against Eigen's quaternion (w, x, y, z constructor; Hamilton product).
Eigen::Quaternionf eigen(const JXOQuaternion& q) {
    return Eigen::Quaternionf(q.w, q.x, q.y, q.z);
}

void expectVector(const JXVector3f& got, const Eigen::Vector3f& want, float tolerance) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[std::size_t(i)], want[i], tolerance) << i;
}

// The product test picks entries 2 and 4 by index, so add new attitudes at the end.
const JXOQuaternion kAttitudes[] = {
    {0, 0, 0, 1},
    {0.7071068f, 0, 0, 0.7071068f},
    unit(0.3f, -0.1f, 0.6f, 0.7f),
    unit(-0.5f, 0.5f, 0.5f, -0.5f),
    unit(0.9f, 0.2f, -0.3f, 0.1f),
};

TEST(JXOQuaternionTests, FromRotationVector) {
    // Starting from a non-identity value shows that the zero vector, which has no axis to divide
    // out, overwrites all four components.
    JXOQuaternion q{0.1f, 0.2f, 0.3f, 0.4f};
    q.fromRotationVector({0.0f, 0.0f, 0.0f});
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.y, 0.0f);
    EXPECT_EQ(q.z, 0.0f);
    EXPECT_EQ(q.w, 1.0f);

    const float pi = float(M_PI);
    q.fromRotationVector({pi, 0.0f, 0.0f});
    EXPECT_FLOAT_EQ(q.x, 1.0f);
    EXPECT_EQ(q.y, 0.0f);
    EXPECT_EQ(q.z, 0.0f);
    // The float nearest to pi / 2 is not exactly pi / 2, so its cosine is about -4.4e-8 rather
    // than 0. The expectation repeats the same expression instead of using zero.
    EXPECT_EQ(q.w, std::cos(pi / 2.0f));

    const JXVector3f vectors[] = {{0.0f, 0.0f, pi / 2}, {0.3f, -1.2f, 0.4f}, {1e-6f, 0.0f, 2e-6f}};
    for (const JXVector3f& v : vectors) {
        Eigen::Vector3f e(v[0], v[1], v[2]);
        Eigen::Quaternionf want(Eigen::AngleAxisf(e.norm(), e.normalized()));
        q.fromRotationVector(v);
        EXPECT_NEAR(q.x, want.x(), 1e-6f);
        EXPECT_NEAR(q.y, want.y(), 1e-6f);
        EXPECT_NEAR(q.z, want.z(), 1e-6f);
        EXPECT_NEAR(q.w, want.w(), 1e-6f);
    }
}

TEST(JXOQuaternionTests, GravityNorthAndRotate) {
    JXVector3f g = JXOQuaternion{}.gravity();
    EXPECT_EQ(g, JXVector3f(0.0f, 0.0f, -1.0f));
    // A quarter turn about x gives r the third row (0, 1, 0), and gravity is minus that row.
    expectVector(JXOQuaternion{0.7071068f, 0, 0, 0.7071068f}.gravity(), {0.0f, -1.0f, 0.0f}, 1e-6f);

    for (const JXOQuaternion& q : kAttitudes) {
        Eigen::Matrix3f r = eigen(q).toRotationMatrix(); // device axes into the reference frame
        expectVector(q.gravity(), r.transpose() * Eigen::Vector3f(0, 0, -1), 1e-6f);
        expectVector(q.north(), r.row(0).transpose(), 1e-6f);
        JXVector3f v(0.2f, -0.7f, 1.5f);
        // rotate() changes v in place and goes from device to reference axes, the opposite way to
        // gravity() and north(), hence no transpose in the expectation.
        q.rotate(v);
        expectVector(v, r * Eigen::Vector3f(0.2f, -0.7f, 1.5f), 1e-5f);
    }
}

TEST(JXOQuaternionTests, ProductIsTheHamiltonProductOnTheRight) {
    JXOQuaternion dq;
    dq.fromRotationVector({0.01f, 0.0f, 0.0f}); // a small turn about device x
    for (const JXOQuaternion& start : kAttitudes) {
        Eigen::Quaternionf want = eigen(start) * eigen(dq);
        JXOQuaternion q = start;
        // q is both an input and the destination, so product() must have read all of q's
        // components before it overwrites one.
        q.product(dq, q); // the filters' step q <- dq o q, with this as an argument
        EXPECT_NEAR(q.x, want.x(), 1e-6f);
        EXPECT_NEAR(q.y, want.y(), 1e-6f);
        EXPECT_NEAR(q.z, want.z(), 1e-6f);
        EXPECT_NEAR(q.w, want.w(), 1e-6f);
    }
    // p o r = r * p for general factors, and the result is normalised.
    JXOQuaternion p{0.0f, 0.0f, 0.0f, 2.0f};
    JXOQuaternion r = unit(0.1f, 0.2f, 0.3f, 0.9f);
    JXOQuaternion q;
    // The raw product has length 2, so getting r back shows the result was normalised.
    q.product(p, r);
    EXPECT_NEAR(q.x, r.x, 1e-7f);
    EXPECT_NEAR(q.w, r.w, 1e-7f);
    JXOQuaternion a = kAttitudes[2], b = kAttitudes[4];
    Eigen::Quaternionf want = (eigen(b) * eigen(a)).normalized();
    q.product(a, b);
    EXPECT_NEAR(q.x, want.x(), 1e-6f);
    EXPECT_NEAR(q.y, want.y(), 1e-6f);
    EXPECT_NEAR(q.z, want.z(), 1e-6f);
    EXPECT_NEAR(q.w, want.w(), 1e-6f);
}

TEST(JXOQuaternionTests, ProductWithinEpsilonOfUnitIsNotRescaled) {
    // Two float rotations whose raw product is not exactly unit but within 1.1920929e-7 of it.
    JXOQuaternion a, b;
    a.fromRotationVector({0.3f, 0.1f, -0.2f});
    b.fromRotationVector({-0.05f, 0.4f, 0.25f});
    // These are the components of b * a written out in float. The exact comparisons below need the
    // same rounding as product(), so regrouping the terms here or there can change a last bit and
    // fail the test.
    const float x = a.w * b.x + a.z * b.y - a.y * b.z + a.x * b.w;
    const float y = a.w * b.y - a.z * b.x + a.x * b.z + a.y * b.w;
    const float z = a.z * b.w + a.w * b.z + a.y * b.x - a.x * b.y;
    const float w = a.w * b.w - (a.x * b.x + a.y * b.y + a.z * b.z);
    const double length = std::sqrt(double(x) * x + double(y) * y + double(z) * z + double(w) * w);
    // A precondition of the test: outside this band product() may rescale, and the exact
    // comparisons would no longer apply. The length is taken in double so that float rounding does
    // not blur a difference this small.
    ASSERT_LT(std::fabs(length - 1.0), 1.1920929e-7);
    JXOQuaternion q;
    q.product(a, b);
    EXPECT_EQ(q.x, x);
    EXPECT_EQ(q.y, y);
    EXPECT_EQ(q.z, z);
    EXPECT_EQ(q.w, w);
}

TEST(JXOQuaternionTests, NorthAndGravityAttitudeHasTheMeasuredGravity) {
    // The attitude northAndGravity builds follows the same convention as gravity() and north().
    const float w[2] = {0.5f, 0.5f};
    JXOQuaternion q;
    JXMatrix3f p;
    const JXVector3f g(0.3f, -0.4f, -0.866f);
    // North and gravity are not quite at right angles here (their dot product is -0.0232), while
    // their references are, so no rotation fits both. Gravity must still come out as measured,
    // although the weights are equal.
    ASSERT_TRUE(JXOQuaternion::northAndGravity({0.9f, 0.3f, 0.2f}, g, {1.0f, 0.0f, 0.0f}, w, q, p));
    const float n = std::sqrt(0.3f * 0.3f + 0.4f * 0.4f + 0.866f * 0.866f);
    expectVector(q.gravity(), Eigen::Vector3f(0.3f, -0.4f, -0.866f) / n, 1e-5f);
}

} // namespace

}  // namespace jxo_quaternion_tests
