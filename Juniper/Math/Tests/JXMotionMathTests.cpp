#include "Juniper/Math/JXMotionMath.h"
#include "Juniper/Math/QJMotionTypeCode.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using V3 = JXVector<float, 3>;
const double kHalf = std::sqrt(0.5);

void expectXyzw(const JXQuaternionXyzw& got, const Eigen::Quaterniond& want, double tolerance) {
    EXPECT_NEAR(got[0], want.x(), tolerance);
    EXPECT_NEAR(got[1], want.y(), tolerance);
    EXPECT_NEAR(got[2], want.z(), tolerance);
    EXPECT_NEAR(got[3], want.w(), tolerance);
}

TEST(JXMotionMathTests, QuaternionFromGravity) {
    struct Case {
        double gx, gy, gz;
        JXQuaternionXyzw want;
    };
    const Case cases[] = {
        {0, 0, -1, {0, 0, 0, 1}},        {0, 0, -9.81, {0, 0, 0, 1}},
        {0, 0, 1, {1, 0, 0, 0}},    // gravity up: half a turn about x
        {1e-4, 0, 1, {1, 0, 0, 0}}, // too little horizontal part to name an axis
        {0, 1e-4, -1, {0, 0, 0, 1}},     {1, 0, 0, {0, kHalf, 0, kHalf}},
        {3, 0, 0, {0, kHalf, 0, kHalf}}, // the scale does not matter
        {0, 0, 0, {0, 0, 0, 1}},         // no direction at all: the identity, not a NaN
    };
    for (const Case& c : cases) {
        JXQuaternionXyzw q;
        quaternionFromGravity(q, c.gx, c.gy, c.gz);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(q[i], c.want[i], 1e-15) << c.gx << "," << c.gy << "," << c.gz << " [" << i << "]";
    }
    // In general the result's own gravity is the measured direction, with no turn about the vertical.
    JXQuaternionXyzw q;
    quaternionFromGravity(q, 0.3, -2.0, -1.1);
    const double n = std::sqrt(0.09 + 4.0 + 1.21);
    EXPECT_NEAR(quaternionGravityX(q), 0.3 / n, 1e-15);
    EXPECT_NEAR(quaternionGravityY(q), -2.0 / n, 1e-15);
    EXPECT_NEAR(quaternionGravityZ(q), -1.1 / n, 1e-15);
    EXPECT_EQ(q[2], 0.0);
}

// Rows of R(q) for a (x, y, z, w) quaternion, from Eigen.
void rowsOf(const Eigen::Quaterniond& q, V3& r0, V3& r1, V3& r2) {
    Eigen::Matrix3d m = q.toRotationMatrix();
    r0 = V3(float(m(0, 0)), float(m(0, 1)), float(m(0, 2)));
    r1 = V3(float(m(1, 0)), float(m(1, 1)), float(m(1, 2)));
    r2 = V3(float(m(2, 0)), float(m(2, 1)), float(m(2, 2)));
}

TEST(JXMotionMathTests, QuaternionFromRotationMatrixBranches) {
    JXQuaternionWxyz q;
    // Identity: a tie, branch z, s = 0 below the floor: the identity stays.
    quaternionFromRotationMatrix(q, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f});
    EXPECT_EQ(q, (JXQuaternionWxyz{1, 0, 0, 0}));
    // A quarter turn about z: branch z with s = 2 sqrt(2).
    quaternionFromRotationMatrix(q, {0.0f, -1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f});
    EXPECT_NEAR(q[0], kHalf, 1e-15);
    EXPECT_EQ(q[1], 0.0);
    EXPECT_EQ(q[2], 0.0);
    EXPECT_NEAR(q[3], kHalf, 1e-15);
    // A turn of 1e-5 rad about x: in float the diagonal is exactly 1, 1, 1, so branch z finds s = 0 and
    // keeps the identity, where a trace branch would give x = 5e-6.
    quaternionFromRotationMatrix(q, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, -1e-5f}, {0.0f, 1e-5f, 1.0f});
    EXPECT_EQ(q, (JXQuaternionWxyz{1, 0, 0, 0}));
    // A NaN anywhere on the diagonal: every comparison fails, branch z, and a NaN root keeps the identity.
    quaternionFromRotationMatrix(q, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, NAN});
    EXPECT_EQ(q, (JXQuaternionWxyz{1, 0, 0, 0}));

    // Each branch recovers the rotation (up to sign) of a matrix where its diagonal element dominates.
    const Eigen::Quaterniond rotations[] = {
        Eigen::Quaterniond(0.1, 0.95, 0.2, -0.1).normalized(), // x
        Eigen::Quaterniond(0.2, -0.1, 0.9, 0.3).normalized(),  // y
        Eigen::Quaterniond(0.3, 0.2, -0.1, 0.9).normalized(),  // z
        Eigen::Quaterniond(0.9, 0.1, 0.3, -0.2).normalized(),  // near the identity, z by the diagonal
    };
    for (const Eigen::Quaterniond& want : rotations) {
        V3 r0, r1, r2;
        rowsOf(want, r0, r1, r2);
        quaternionFromRotationMatrix(q, r0, r1, r2);
        const double sign =
            q[0] * want.w() + q[1] * want.x() + q[2] * want.y() + q[3] * want.z() < 0 ? -1 : 1;
        EXPECT_NEAR(sign * q[0], want.w(), 1e-6);
        EXPECT_NEAR(sign * q[1], want.x(), 1e-6);
        EXPECT_NEAR(sign * q[2], want.y(), 1e-6);
        EXPECT_NEAR(sign * q[3], want.z(), 1e-6);
    }
}

TEST(JXMotionMathTests, QuaternionProductsAndMatrices) {
    const Eigen::Quaterniond a = Eigen::Quaterniond(0.6, -0.2, 0.5, 0.3).normalized();
    const Eigen::Quaterniond b = Eigen::Quaterniond(-0.1, 0.7, 0.4, -0.2).normalized();
    const JXQuaternionXyzw qa = {a.x(), a.y(), a.z(), a.w()}, qb = {b.x(), b.y(), b.z(), b.w()};

    JXQuaternionXyzw product;
    quaternionMultiply(product, qa, qb);
    expectXyzw(product, b * a, 1e-15);

    JXQuaternionXyzw conjugate, one;
    quaternionConjugate(conjugate, qa);
    quaternionMultiply(one, qa, conjugate);
    expectXyzw(one, Eigen::Quaterniond::Identity(), 1e-15);

    // The matrix maps reference vectors into device axes, and its gravity is quaternionGravity*.
    JXRowMajorMatrix3d m;
    quaternionToRotationMatrix(m, qa);
    Eigen::Matrix3d want = a.toRotationMatrix().transpose();
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(m[std::size_t(i)], want(i / 3, i % 3), 1e-15) << i;
    EXPECT_NEAR(quaternionGravityX(qa), -m[2], 1e-15);
    EXPECT_NEAR(quaternionGravityY(qa), -m[5], 1e-15);
    EXPECT_NEAR(quaternionGravityZ(qa), -m[8], 1e-15);

    // (w, x, y, z) storage: the reorder, and the same gravity in float.
    JXQuaternionWxyz wxyz = {a.w(), a.x(), a.y(), a.z()};
    V3 g = gravityFromWxyzQuaternion(wxyz);
    EXPECT_FLOAT_EQ(g[0], float(quaternionGravityX(qa)));
    EXPECT_FLOAT_EQ(g[1], float(quaternionGravityY(qa)));
    EXPECT_FLOAT_EQ(g[2], float(quaternionGravityZ(qa)));
    wxyzToXyzwQuaternion(wxyz, wxyz); // in place
    EXPECT_EQ(wxyz, qa);
}

TEST(JXMotionMathTests, VectorHelpers) {
    V3 c;
    crossProduct(c, {1.0f, 2.0f, 3.0f}, {-2.0f, 0.5f, 4.0f});
    Eigen::Vector3f want = Eigen::Vector3f(1, 2, 3).cross(Eigen::Vector3f(-2, 0.5f, 4));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(c[i], want[int(i)]);
    V3 a(3.0f, 0.0f, -4.0f);
    crossProduct(a, a, V3(0.0f, 1.0f, 0.0f)); // in place
    EXPECT_EQ(a, V3(4.0f, 0.0f, 3.0f));

    normalizeVector(a);
    EXPECT_FLOAT_EQ(a[0], 0.8f);
    EXPECT_FLOAT_EQ(a[2], 0.6f);
    V3 zero;
    normalizeVector(zero);
    EXPECT_FALSE(std::isfinite(zero[0]));
}

TEST(JXMotionMathTests, MotionTypeNames) {
    const std::pair<QJMotionTypeCode, const char*> cases[] = {
        {0, "kTypeUnknown"},
        {0x1020, "kTypeDrivingOrWalkingSlow"},
        {0x3, "ERROR"}, // frozen and static together
        {0x30000, "kTypeCyclingLeg"},
        {0x30080, "ERROR"}, // the cycling leg has no cycling bit
        {0x40080, "kTypeCyclingArm"},
        {0xE000C, "kTypeSemiStationaryArm"},
        {0x200000, "kTypeWorkout"},
        {0xFFFFFFFF, "ERROR"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(motionTypeToString(code), name) << std::hex << code;
}

TEST(JXMotionMathTests, WorkoutClassToWorkoutType) {
    const std::pair<int32_t, int32_t> cases[] = {{0, 19}, {1, 9}, {2, 12}, {3, 1}, {4, 2}, {5, 25}, {-1, 25}};
    for (const auto& [workoutClass, type] : cases)
        EXPECT_EQ(workoutClassToWorkoutType(workoutClass), type) << workoutClass;
}

} // namespace
