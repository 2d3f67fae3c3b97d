// The 9-axis MEKF's compass path against a known attitude and a known field (30 uT north, 40 uT down in
// the reference frame: x magnetic north, y west, z up).
#include "Shared/Motion/DeviceMotion/QJSensorFusion9AxisMekf.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_sensor_fusion9_axis_mekf_tests {

namespace {

constexpr double kRadToDeg = 57.29577951308232;
const JXAttitudeVector kField{30, 0, -40};

JXAttitudeVector intoDevice(const JXAttitudeQuaternion& q, const JXAttitudeVector& v) {
    // R(q)^T v: the conjugate's rotation.
    const JXAttitudeQuaternion c{-q[0], -q[1], -q[2], q[3]};
    const double x = c[0], y = c[1], z = c[2], w = c[3];
    const double tx = 2 * (y * v[2] - z * v[1]), ty = 2 * (z * v[0] - x * v[2]),
                 tz = 2 * (x * v[1] - y * v[0]);
    return {v[0] + w * tx + (y * tz - z * ty), v[1] + w * ty + (z * tx - x * tz),
            v[2] + w * tz + (x * ty - y * tx)};
}

QJMotionTypeCompass compassOf(const JXAttitudeQuaternion& truth, int level = 3) {
    const JXAttitudeVector m = intoDevice(truth, kField);
    QJMotionTypeCompass c;
    c.calibratedField[0] = float(m[0]), c.calibratedField[1] = float(m[1]),
    c.calibratedField[2] = float(m[2]);
    c.magnitude = 50;
    c.inclination = 53.13f;
    c.calibrationLevel = level;
    return c;
}

double angle(const QJSensorFusion9AxisMekf& f, const JXAttitudeQuaternion& q) {
    const double d = std::fabs(f.quaternionX() * q[0] + f.quaternionY() * q[1] + f.quaternionZ() * q[2] +
                               f.quaternionW() * q[3]);
    return 2 * std::acos(std::min(1.0, d));
}

// Heading of a level device's y axis turned by yaw (radians, counter-clockwise about up) from north.
JXAttitudeQuaternion yawed(double yaw) {
    return rotationVectorToQuaternion({0, 0, yaw});
}

// The filter after its first accelerometer sample (the truth's gravity) and one gyro sample.
void start(QJSensorFusion9AxisMekf& f, const JXAttitudeQuaternion& truth) {
    const JXAttitudeVector g = gravityFromQuaternion(truth);
    f.feedAccelerometerData(g[0], g[1], g[2], 1.0);
    f.feedGyroData(0, 0, 0, 1.005);
}

} // namespace

// A verbose 9-axis filter names its sample, attitude and state lines as its own, not the 6-axis's.
TEST(QJSensorFusion9AxisMekfTest, VerboseLinesCarryTheNineAxisNames) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJSensorFusion9AxisMekf f(0.005, 0.01, 0.02, true);
    f.feedAccelerometerData(0, 0, -1, 1.0);
    for (int i = 1; i <= 400; ++i) {
        f.feedGyroData(0.001, 0, 0, 1.0 + 0.005 * i);
        if (i % 2 == 0)
            f.feedAccelerometerData(0, 0.001, -1, 1.0 + 0.005 * i);
    }
    for (const char* line : {"omegaMag9, ", "[VeltrixQuaternion9] x,", "[Accelerometer9] x,", "[RotationRate9] ",
                             "[KalmanFilterStates9] ", "[KalmanFilterStates9-AccelUpdate] "})
        EXPECT_TRUE(log.contains(line)) << line;
    for (const char* line : {"omegaMag6", "[VeltrixQuaternion] ", "[Accelerometer6]", "[RotationRate6X]",
                             "[KalmanFilterStates] "})
        EXPECT_FALSE(log.contains(line)) << line;
}

// A verbose compass measurement update writes its field, prediction, measurement and correction lines.
TEST(QJSensorFusion9AxisMekfTest, VerboseCompassUpdateLines) {
    const JXAttitudeQuaternion truth = yawed(0.3);
    QJSensorFusion9AxisMekf f(0.005, 0.01, 0.02, true);
    start(f, truth);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    ASSERT_TRUE(f.feedCompassData(compassOf(truth), false, true, 1.01)); // north alignment
    f.feedCompassData(compassOf(truth), true, true, 1.02);              // the stable-field report
    f.feedCompassData(compassOf(yawed(0.35)), false, true, 1.04);       // a yaw update
    for (const char* line :
         {"[Magnetometer9] x,", "[ExpectedCompass] ", "[TrueCompass] ", "[MagCCross] ", "[MagCorrectionDX] "})
        EXPECT_TRUE(log.contains(line)) << line;
    // The measured field is followed by the sample's calibration level (3), not the north-reference flag.
    bool found = false;
    for (const std::string& line : log.lines()) {
        if (line.rfind("[TrueCompass] ", 0) != 0)
            continue;
        found = true;
        std::vector<std::string> fields;
        std::size_t from = std::strlen("[TrueCompass] ");
        for (std::size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1)
            fields.push_back(line.substr(from, comma - from));
        ASSERT_EQ(fields.size(), 4u) << line;
        EXPECT_EQ(fields[3], "3") << line;
    }
    EXPECT_TRUE(found);
}

// The compass path's own lines are written whether or not the filter is verbose: the sample before any
// accelerometer sample, the stable-field report, the turn about gravity, the field check and the yaw
// update.
TEST(QJSensorFusion9AxisMekfTest, CompassPathLinesWithoutVerbose) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJSensorFusion9AxisMekf early(0.005, 0.01, 0.02, false);
    EXPECT_FALSE(early.feedCompassData(compassOf(yawed(0)), false, false, 0.5));

    // The north-referenced path: alignment, the report, a yaw update.
    QJSensorFusion9AxisMekf north(0.005, 0.01, 0.02, false);
    start(north, yawed(0.3));
    ASSERT_TRUE(north.feedCompassData(compassOf(yawed(0.3)), false, true, 1.01));
    north.feedCompassData(compassOf(yawed(0.3)), true, true, 1.02);
    north.feedCompassData(compassOf(yawed(0.35)), false, true, 1.04);

    // The own-reference path: captured, trusted, then turned well past 90 degrees about gravity at
    // 60 deg/s until the field windows are full and checked.
    QJSensorFusion9AxisMekf own(0.005, 0.01, 0.02, false);
    start(own, yawed(0));
    own.feedCompassData(compassOf(yawed(0)), false, false, 1.01);
    own.feedCompassData(compassOf(yawed(0)), true, false, 1.015);
    double t = 1.02, yaw = 0;
    for (int i = 0; i < 400 && !log.contains("FieldDiff, "); ++i) {
        t += 0.005;
        yaw -= 60 / kRadToDeg * 0.005;
        own.feedGyroData(0, 0, -60, t);
        if (i % 2 == 0) {
            const JXAttitudeVector g = gravityFromQuaternion(yawed(yaw));
            own.feedAccelerometerData(g[0], g[1], g[2], t);
        }
        if (i % 4 == 0)
            own.feedCompassData(compassOf(yawed(yaw)), false, false, t);
    }
    for (const char* line : {"[CompassIntoKF] fLastAccelTime,", "[CompassIntoKF] magneticFieldAdjusted!",
                             "rotAroundGrav, ", "[CompassIntoKF] omegaMag, ", "UpdatingYaw!",
                             "[Magnetometer9] x,", "FieldDiff, "})
        EXPECT_TRUE(log.contains(line)) << line;
    // The measurement update's own lines stay verbose.
    EXPECT_FALSE(log.contains("[MagCorrectionDX] "));
}

TEST(QJSensorFusion9AxisMekfTest, CompassLevels) {
    QJSensorFusion9AxisMekf f(0.005, 0.01, 0.02, false);
    const JXAttitudeQuaternion truth = yawed(0.5);
    start(f, truth);
    ASSERT_TRUE(f.feedCompassData(compassOf(truth), false, true, 1.01)); // aligns
    const double aligned = f.lastCompassTime();
    EXPECT_FALSE(f.feedCompassData(compassOf(truth, 2), true, true, 1.03));
    EXPECT_EQ(f.lastCompassTime(), aligned);
    EXPECT_FALSE(f.fieldTrusted()); // level 2 changed nothing
    EXPECT_FALSE(f.feedCompassData(compassOf(truth, 0), false, true, 1.05));
    EXPECT_EQ(f.lastCompassTime(), -1.0);
    EXPECT_FALSE(f.northAligned()); // the reference is dropped
    // Before any accelerometer sample nothing is used.
    QJSensorFusion9AxisMekf fresh(0.005, 0.01, 0.02, false);
    EXPECT_FALSE(fresh.feedCompassData(compassOf(truth), false, true, 1.0));
}

TEST(QJSensorFusion9AxisMekfTest, NorthReferenceAlignmentAndHeading) {
    struct Case {
        double yaw;     // of the device, counter-clockwise from north
        double tilt;    // about the device x axis
        double heading; // of the device y axis, clockwise from north
    };
    // With no yaw the device y axis points west (270); a turn counter-clockwise by yaw takes it to
    // 270 - yaw; beyond 270 degrees of turn the atan2 result is negative and comes back plus 360.
    for (const Case& c :
         {Case{0.0, 0.0, 270.0}, Case{0.5, 0.0, 270.0 - 0.5 * kRadToDeg},
          Case{5.5, 0.0, 270.0 - 5.5 * kRadToDeg + 360.0}, Case{1.0, 0.3, 270.0 - 1.0 * kRadToDeg},
          Case{-1.2, 0.0, 270.0 + 1.2 * kRadToDeg - 360.0}}) {
        QJSensorFusion9AxisMekf f(0.005, 0.01, 0.02, false);
        const JXAttitudeQuaternion truth =
            composeQuaternions(rotationVectorToQuaternion({c.tilt, 0, 0}), yawed(c.yaw));
        start(f, truth);
        // No stable-field report was ever given: the alignment needs none.
        ASSERT_TRUE(f.feedCompassData(compassOf(truth), false, true, 1.01)) << c.yaw;
        EXPECT_TRUE(f.northAligned());
        EXPECT_TRUE(f.hasCompassUpdate());
        EXPECT_LT(angle(f, truth), 2e-3) << c.yaw;
        float reference[3];
        ASSERT_TRUE(f.getMagneticReference(reference));
        EXPECT_NEAR(reference[0], 30, 1e-3);
        EXPECT_NEAR(reference[1], 0, 1e-3);
        double expected = std::fmod(c.heading + 360.0, 360.0);
        const double heading = f.computeHeading();
        EXPECT_GE(heading, 0);
        EXPECT_NEAR(heading, expected, 0.01) << c.yaw;
        // Yaw updates need trust, which only the stable-field report gives.
        EXPECT_FALSE(f.feedCompassData(compassOf(truth), false, true, 1.03));
        EXPECT_FALSE(f.fieldTrusted());
    }
}

TEST(QJSensorFusion9AxisMekfTest, YawCorrectionsLimitAndTrust) {
    // A 5 degree yaw error with a large yaw variance: the update computes about 5 degrees and, with the
    // north reference, applies its square root. A consistent sample computes almost nothing and withdraws
    // trust.
    QJSensorFusion9AxisMekf f(0.005, 0.01, 0.02, false);
    const JXAttitudeQuaternion truth = yawed(0.3);
    start(f, truth);
    ASSERT_TRUE(f.feedCompassData(compassOf(truth), false, true, 1.01));
    EXPECT_FALSE(f.feedCompassData(compassOf(truth), true, true, 1.02)); // the stable-field report
    EXPECT_TRUE(f.fieldTrusted());
    const float D[6] = {1e-6f, 1e-6f, 1.0f, 1e-7f, 1e-7f, 1e-7f};
    const float U[15] = {};
    f.setCovariance(D, U);
    const JXAttitudeQuaternion off = yawed(0.3 + 5.0 / kRadToDeg);
    const JXAttitudeQuaternion before{f.quaternionX(), f.quaternionY(), f.quaternionZ(), f.quaternionW()};
    ASSERT_TRUE(f.feedCompassData(compassOf(off), false, true, 1.04));
    EXPECT_NEAR(f.lastYawCorrection(), 5.0, 0.05);
    EXPECT_NEAR(angle(f, before) * kRadToDeg, std::sqrt(f.lastYawCorrection()), 0.01);
    EXPECT_TRUE(f.fieldTrusted());
    // Now consistent with the estimate: a correction far below 0.1 degrees.
    const JXAttitudeQuaternion now{f.quaternionX(), f.quaternionY(), f.quaternionZ(), f.quaternionW()};
    EXPECT_FALSE(f.feedCompassData(compassOf(now), false, true, 1.06));
    EXPECT_LT(f.lastYawCorrection(), 0.1f);
    EXPECT_FALSE(f.fieldTrusted());
}

TEST(QJSensorFusion9AxisMekfTest, HeadingWithoutNorth) {
    // No field in the reference frame yet (as with one along gravity): the two vectors are refused.
    QJSensorFusion9AxisMekf f(0.005, 0.01, 0.02, false);
    start(f, yawed(0));
    EXPECT_EQ(f.computeHeading(), -1.0); // no field yet either
}

TEST(QJSensorFusion9AxisMekfTest, OrientationClasses) {
    struct Step {
        JXAttitudeVector gravity;
        uint8_t expected;
    };
    // Face up (z down) gives 1; it stays 1 while |gz| >= cos 28 deg or z dominates, then y takes it (2);
    // back to 1 only beyond |gz| 0.5 with z dominant; x dominant gives 3; face down gives 5.
    const std::vector<Step> steps = {
        {{0, 0, -1}, 1},        {{0, 0.45, -0.89}, 1}, {{0, 0.6, -0.8}, 1},   {{0, 0.8, -0.6}, 2},
        {{0, 0.7, -0.71}, 1},   {{0.9, 0.2, -0.3}, 3}, {{0.3, 0.2, 0.93}, 5}, {{0.2, 0.97, 0.1}, 2},
        {{0.6, 0.55, 0.58}, 2}, {{0.9, 0.3, 0.3}, 3},  {{0.1, 0.95, 0.3}, 2},
    };
    QJSensorFusion9AxisMekf f(0.005, 0.01, 0.02, false);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        f.classifyOrientation(steps[i].gravity);
        EXPECT_EQ(int(f.orientationClass()), int(steps[i].expected)) << i;
    }
}

}  // namespace qj_sensor_fusion9_axis_mekf_tests
