/*
 * Compares the attitude quaternion functions with Eigen, used as an independent reference, and
 * with a few results known in closed form. Quaternions here are arrays in the order x, y, z, w,
 * and the helpers translate between that order and Eigen's.
 */
#include "Juniper/Math/JXAttitude.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_attitude_tests {

namespace {

// Eigen's constructor takes w first, while the array holds it at index 3.
Eigen::Quaterniond eigen(const JXAttitudeQuaternion& q) {
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
}

double length(const JXAttitudeQuaternion& q) {
    return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
}

// Compares component by component, so q and -q count as different although they describe the same
// rotation.
void expectQuaternion(const JXAttitudeQuaternion& got, const Eigen::Quaterniond& want, double tolerance) {
    EXPECT_NEAR(got[0], want.x(), tolerance);
    EXPECT_NEAR(got[1], want.y(), tolerance);
    EXPECT_NEAR(got[2], want.z(), tolerance);
    EXPECT_NEAR(got[3], want.w(), tolerance);
}

TEST(JXAttitudeTests, RotationVectorToQuaternion) {
    // A zero vector has no axis to divide out, so the identity must come back exactly.
    EXPECT_EQ(rotationVectorToQuaternion({0, 0, 0}), (JXAttitudeQuaternion{0, 0, 0, 1}));

    // A half turn has sin(pi/2) = 1, but cos(pi/2) in doubles is about 6e-17, hence the tolerance
    // on w alone.
    JXAttitudeQuaternion half = rotationVectorToQuaternion({M_PI, 0, 0});
    EXPECT_DOUBLE_EQ(half[0], 1.0);
    EXPECT_EQ(half[1], 0.0);
    EXPECT_NEAR(half[3], 0.0, 1e-16);

    struct Case {
        const char* what;
        JXAttitudeVector v;
    };
    const double s = 1.0 / std::sqrt(3.0);
    // The lengths sit on both sides of 2e-8 and at it. The 4.0 radian turn expects w = cos(2),
    // about -0.42, so the sign must not be flipped to the shorter rotation.
    const Case cases[] = {
        {"first-order form, 1e-9", {1e-9 * s, -1e-9 * s, 1e-9 * s}},
        {"trigonometric form at exactly 2e-8", {2e-8, 0, 0}},
        {"just below 2e-8", {0, std::nextafter(2e-8, 0.0), 0}},
        {"a turn about an oblique axis", {0.4, -1.1, 0.7}},
        {"more than half a turn", {0, 0, 4.0}},
    };
    for (const Case& c : cases) {
        Eigen::Vector3d v(c.v[0], c.v[1], c.v[2]);
        Eigen::Quaterniond want(Eigen::AngleAxisd(v.norm(), v.normalized()));
        JXAttitudeQuaternion q = rotationVectorToQuaternion(c.v);
        EXPECT_NEAR(length(q), 1.0, 1e-15) << c.what;
        expectQuaternion(q, want, 1e-15);
        // The vector part is the rotation vector scaled by sin(theta/2)/theta: 1/2 for small angles.
        if (v.norm() <= 2e-8) {
            // At 2e-8 the relative error of taking 1/2 is theta squared / 24, about 1.7e-17, which
            // is below double precision.
            EXPECT_DOUBLE_EQ(q[0] / 0.5, c.v[0]) << c.what;
        }
    }
}

TEST(JXAttitudeTests, ComposeIsTheHamiltonProductOnTheRight) {
    const JXAttitudeQuaternion dq = rotationVectorToQuaternion({0.002, 0, 0}); // small turn about device x
    Eigen::Quaterniond q = Eigen::Quaterniond(0.7, 0.3, -0.1, 0.6).normalized();
    JXAttitudeQuaternion ours = {q.x(), q.y(), q.z(), q.w()};
    // Both sides apply the same small step on the right, 0.2 radians in total; rounding builds up
    // over the steps, so the tolerance is wider than for a single product.
    for (int step = 0; step < 100; ++step) {
        q = q * eigen(dq);
        ours = composeQuaternions(dq, ours);
    }
    expectQuaternion(ours, q, 1e-13);

    // General factors: p o r = r * p, not normalised.
    const JXAttitudeQuaternion p = {0.2, -0.4, 1.1, 0.5}, r = {-0.3, 0.8, 0.1, 2.0};
    expectQuaternion(composeQuaternions(p, r), eigen(r) * eigen(p), 1e-15);
}

TEST(JXAttitudeTests, GravityFromQuaternion) {
    EXPECT_EQ(gravityFromQuaternion({0, 0, 0, 1}), (JXAttitudeVector{0, 0, -1}));
    const double h = std::sqrt(0.5);
    // A quarter turn about x: the inverse rotation carries (0, 0, -1) to (0, -1, 0).
    JXAttitudeVector g = gravityFromQuaternion({h, 0, 0, h});
    EXPECT_NEAR(g[0], 0.0, 1e-15);
    EXPECT_NEAR(g[1], -1.0, 1e-15);
    EXPECT_NEAR(g[2], 0.0, 1e-15);

    Eigen::Quaterniond q = Eigen::Quaterniond(-0.2, 0.5, 0.4, -0.7).normalized();
    // The transpose is the inverse rotation, which expresses the reference frame's down vector in
    // the rotated frame.
    Eigen::Vector3d want = q.toRotationMatrix().transpose() * Eigen::Vector3d(0, 0, -1);
    g = gravityFromQuaternion({q.x(), q.y(), q.z(), q.w()});
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(g[std::size_t(i)], want[i], 1e-15);
}

} // namespace

}  // namespace jx_attitude_tests
