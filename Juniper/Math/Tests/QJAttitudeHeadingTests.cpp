// Headings from attitude vectors: the angle wrap and its mode, the frame of two vectors, the face-down
// reference-vector path, parallel vectors, and level headings checked against the horizontal bearing of
// the field written out here (atan2 of its east and north parts).
#include "Juniper/Math/QJAttitudeHeading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using V = QJVector3d<float>;

TEST(QJAttitudeHeadingTests, TheAngleWrap) {
    struct Case {
        float angle;
        int mode;
        float wrapped;
    };
    const Case cases[] = {
        {360, 0, 0}, {-360, 0, 0}, {-400, 0, 320}, {725, 0, 5}, {359.5f, 0, 359.5f},
        {180, 1, -180}, {179.5f, 1, 179.5f}, {-90, 1, -90}, {540, 1, -180}, {0, 1, 0},
    };
    for (const Case& c : cases) {
        const auto [angle, value] = QJWrapAngle(c.angle, 7.5f, c.mode);
        EXPECT_EQ(angle, c.wrapped) << c.angle << " mode " << c.mode;
        EXPECT_FALSE(std::signbit(angle) && angle == 0) << c.angle;
        EXPECT_EQ(value, 7.5f) << "passes through";
    }
    EXPECT_LT(QJWrapAngle(-1e-6f, 0, 0).first, 360.0f);
}

TEST(QJAttitudeHeadingTests, TheFrameOfTwoVectors) {
    const QJMatrix3d<float> m(V(0, 2, 0), V(0, 0, -3));
    // r1 = a x b normalised, r0 = b x r1 normalised, r2 = -b / |b|.
    EXPECT_EQ(m.r1, V(-1, 0, 0));
    EXPECT_EQ(m.r0, V(0, 1, 0));
    EXPECT_EQ(m.r2, V(0, 0, 1));
    const QJMatrix3d<float> parallel(V(0, 0, 2), V(0, 0, -1));
    EXPECT_EQ(parallel.r1, V(0, 0, 0));
    EXPECT_EQ(parallel.r0, V(0, 0, 0));
    QJEulerAngles angles;
    EXPECT_FALSE(QJEulerAnglesOfMatrix(parallel, angles));
    float heading = -1;
    EXPECT_FALSE(QJHeadingOfMatrix(parallel, heading));
    EXPECT_EQ(heading, -1) << "untouched";
    const QJMatrix3d<float> zeroB(V(1, 0, 0), V(0, 0, 0));
    EXPECT_EQ(zeroB.r2, V(0, 0, 0)) << "-b itself";
}

TEST(QJAttitudeHeadingTests, LevelHeadingsFaceUpAndFaceDown) {
    for (float h : {0.0f, 30.0f, 90.0f, 200.0f, 315.0f}) {
        const float r = h * std::numbers::pi_v<float> / 180;
        // The field of a device whose y axis points at h: north is (-sin h, cos h) in device axes, and
        // the field dips below the horizon.
        const V field(-std::sin(r) * 20, std::cos(r) * 20, -40);
        const float bearing = std::fmod(std::atan2(-field.x, field.y) * 180 / std::numbers::pi_v<float> + 360, 360);
        float up = -1, down = -1;
        ASSERT_TRUE(QJHeadingFromAttitudeVectors(field, V(0, 0, -1), up)) << h;
        EXPECT_NEAR(std::remainder(up - bearing, 360.0f), 0, 1e-3) << h;
        // Face down (the reference-vector path): the device's y axis seen from below, mirrored.
        ASSERT_TRUE(QJHeadingFromAttitudeVectors(field, V(0, 0, 1), down)) << h;
        EXPECT_NEAR(std::remainder(down + bearing, 360.0f), 0, 1e-3) << h;
    }
}

TEST(QJAttitudeHeadingTests, TheFaceDownReferencePath) {
    // The frame of the remapped (x, y, z) -> (y, -x, z) unit vectors, as the heading builds it.
    auto frame = [](V m, V g) {
        m = QJMatrix3d<float>::normalised(m);
        g = QJMatrix3d<float>::normalised(g);
        return QJMatrix3d<float>(V(m.y, -m.x, m.z), V(g.y, -g.x, g.z));
    };
    const V field(-7, 12, -30);
    for (const V& g : {V(0, 0, 1), V(0.3f, -0.2f, 1), V(0, 0, -1), V(0.4f, 0, 0.3f), V(0, 0.6f, 0.6f)}) {
        const bool faceDown = g.z > 0 && std::fabs(g.z) > std::fabs(g.x) && std::fabs(g.z) > std::fabs(g.y);
        float expected = -1, heading = -2;
        ASSERT_TRUE(faceDown ? QJHeadingOfReferenceVector(frame(field, g), V(0.0625f, 0, 0), expected)
                             : QJHeadingOfMatrix(frame(field, g), expected));
        ASSERT_TRUE(QJHeadingFromAttitudeVectors(field, g, heading));
        EXPECT_EQ(heading, expected) << g.x << " " << g.y << " " << g.z;
    }
    // Parallel vectors: neither path has a heading.
    float heading = -1;
    EXPECT_FALSE(QJHeadingFromAttitudeVectors(V(0, 0, -1), V(0, 0, -1), heading));
    EXPECT_FALSE(QJHeadingFromAttitudeVectors(V(0, 0, 3), V(0, 0, 1), heading));
    EXPECT_EQ(heading, -1);
}

} // namespace
