#include "Juniper/Math/JXOQuaternion.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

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

    JXOQuaternion nearlyUnit{0, 0, 0, 1.0000001f};
    nearlyUnit.normalize();
    EXPECT_EQ(nearlyUnit.w, 1.0000001f);

    JXOQuaternion q{0, 3, 0, 4};
    q.normalize();
    EXPECT_FLOAT_EQ(q.y, 0.6f);
    EXPECT_FLOAT_EQ(q.w, 0.8f);
}

TEST(JXOQuaternionTests, MatrixRoundTripOnEveryBranch) {
    const JXOQuaternion cases[] = {
        unit(0.1f, -0.2f, 0.3f, 0.9f), // positive trace
        unit(1.0f, 0.1f, 0.05f, 0.0f), // x dominant
        unit(0.1f, 1.0f, 0.05f, 0.0f), // y dominant
        unit(0.1f, 0.05f, 1.0f, 0.0f), // z dominant
        unit(-0.5f, 0.5f, -0.5f, 0.5f),
    };
    for (const JXOQuaternion& q : cases) {
        JXOQuaternion back = JXOQuaternion::fromRotationMatrix(q.toRotationMatrix());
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
    EXPECT_FLOAT_EQ(m(1, 0), 2 * (q.x * q.y - q.w * q.z));
    EXPECT_FLOAT_EQ(m(0, 1), 2 * (q.x * q.y + q.w * q.z));
    EXPECT_FLOAT_EQ(m(1, 2), 2 * (q.y * q.z + q.w * q.x));
    JXMatrix3f t = q.toTransposedRotationMatrix();
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            EXPECT_EQ(t(r, c), m(c, r));
}

TEST(JXOQuaternionTests, NorthAndGravityRecoversAttitude) {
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

    EXPECT_FALSE(JXOQuaternion::northAndGravity({0, 0, 0}, {0, 0, -1}, r, w, q, p));
    EXPECT_TRUE(capture.lines().empty());

    EXPECT_FALSE(JXOQuaternion::northAndGravity({0, 0, 2}, {0, 0, -1}, r, w, q, p));
    EXPECT_TRUE(capture.contains("n and g are too close 0.000000"));

    const float single[2] = {1.0f, 0.0f}; // lambda 1 and |B| = 1: kappa is 0
    EXPECT_FALSE(JXOQuaternion::northAndGravity({1, 0, 0}, {0, 0, -1}, r, single, q, p));
    EXPECT_TRUE(capture.contains("kappa zero!"));

    const float opposite[2] = {1.0f, -1.0f};
    EXPECT_FALSE(JXOQuaternion::northAndGravity({1, 0, 0}, {0, 0, -1}, r, opposite, q, p));
    EXPECT_TRUE(capture.contains("Assertion failed: lambda2 != 0, file "));
    EXPECT_TRUE(capture.contains(",invalid weights."));

    EXPECT_FALSE(JXOQuaternion::northAndGravity({1, 0, 0}, {0, 0, -1}, {0, 0, 1}, w, q, p));
}

} // namespace
