// The 6-axis MEKF against synthetic motion whose true attitude is known in closed form: constant rates
// integrate exactly, gravity in device axes is the truth's gravity. Sizing, gate and bias cases as tables.
#include "Shared/Motion/DeviceMotion/QJSensorFusionMekf.h"

#include "Platform/Testing/PVLogCapture.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <unsupported/Eigen/MatrixFunctions>

#include <cmath>
#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_sensor_fusion_mekf_tests {

namespace {

constexpr double kRadToDeg = 57.29577951308232;

double angleBetween(const JXAttitudeQuaternion& a, const JXAttitudeQuaternion& b) {
    double dot = 0, na = 0, nb = 0;
    for (int i = 0; i < 4; ++i) {
        dot += a[std::size_t(i)] * b[std::size_t(i)];
        na += a[std::size_t(i)] * a[std::size_t(i)];
        nb += b[std::size_t(i)] * b[std::size_t(i)];
    }
    return 2.0 * std::acos(std::min(1.0, std::fabs(dot) / std::sqrt(na * nb)));
}

JXAttitudeQuaternion attitudeOf(const QJSensorFusionMekf& f) {
    return {f.quaternionX(), f.quaternionY(), f.quaternionZ(), f.quaternionW()};
}

double angleOfGravity(const JXAttitudeVector& a, const JXAttitudeVector& b) {
    const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const double n =
        std::sqrt((a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) * (b[0] * b[0] + b[1] * b[1] + b[2] * b[2]));
    return std::acos(std::min(1.0, dot / n));
}

// A device turning at a constant device-frame rate: the gyro reads the rate (plus a bias) in degrees per
// second at gyroDt, the accelerometer reads the truth's gravity every accelEvery gyro samples.
struct Motion {
    QJSensorFusionMekf& filter;
    JXAttitudeQuaternion truth{0, 0, 0, 1};
    double gyroDt = 0.005;
    int accelEvery = 2;
    double t = 1.0;
    long step = 0;

    void run(double seconds, const JXAttitudeVector& rate, const JXAttitudeVector& gyroBias = {0, 0, 0}) {
        const long steps = std::lround(seconds / gyroDt);
        for (long i = 0; i < steps; ++i, ++step) {
            if (step % accelEvery == 0) {
                const JXAttitudeVector g = gravityFromQuaternion(truth);
                filter.feedAccelerometerData(g[0], g[1], g[2], t);
            }
            t += gyroDt;
            truth = composeQuaternions(
                rotationVectorToQuaternion({rate[0] * gyroDt, rate[1] * gyroDt, rate[2] * gyroDt}), truth);
            filter.feedGyroData((rate[0] + gyroBias[0]) * kRadToDeg, (rate[1] + gyroBias[1]) * kRadToDeg,
                                (rate[2] + gyroBias[2]) * kRadToDeg, t);
        }
    }
};

JXAttitudeQuaternion tilted(double angle, const JXAttitudeVector& axis) {
    return rotationVectorToQuaternion({axis[0] * angle, axis[1] * angle, axis[2] * angle});
}

} // namespace

TEST(QJSensorFusionMekfTest, WindowSizing) {
    const double sqrt15 = 0.0325 * std::sqrt(1.5);
    struct Case {
        double gyroDt, accelDt;
        uint32_t rotation, accel;
        int peak;
        double maxStd;
        bool check;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case c :
         {Case{0.005, 0.01, 100, 20, 4, 0.0325, true}, Case{0.01, 0.01, 50, 20, 4, 0.0325, true},
          Case{0.0025, 0.01, 200, 20, 4, 0.0325, true}, Case{0.005, 0.02, 100, 10, 2, sqrt15, true},
          Case{0.005, 0.005, 100, 40, 8, 0.0325, true}, Case{0.012, 0.01, 0, 0, 4, 0.0325, false},
          Case{0.005, 0.022, 0, 0, 4, 0.0325, false}, Case{0.0, 0.01, 0, 0, 4, 0.0325, false},
          Case{0.005, -0.01, 0, 0, 4, 0.0325, false}, Case{nan, 0.01, 0, 0, 4, 0.0325, false}}) {
        pvtest::LogCapture log;
        const QJSensorFusionMekf f(c.gyroDt, c.accelDt, false);
        EXPECT_EQ(f.rotationWindowCapacity(), c.rotation) << c.gyroDt << " " << c.accelDt;
        EXPECT_EQ(f.accelWindowCapacity(), c.accel) << c.gyroDt << " " << c.accelDt;
        EXPECT_EQ(f.peakCount(), c.peak) << c.gyroDt << " " << c.accelDt;
        EXPECT_NEAR(f.maxStd(), c.maxStd, 1e-12) << c.gyroDt << " " << c.accelDt;
        EXPECT_EQ(f.doesAccelCheck(), c.check) << c.gyroDt << " " << c.accelDt;
        EXPECT_EQ(log.contains("Doing crude accel measurement update."), !c.check);
        EXPECT_TRUE(log.contains("gyroDt, "));
    }
}

TEST(QJSensorFusionMekfTest, TheFirstSampleAfterAResetSetsTheAttitudeFromGravity) {
    QJSensorFusionMekf f(0.005, 0.01, false);
    float ua[3] = {9, 9, 9};
    EXPECT_FALSE(f.getUserAcceleration(ua));
    EXPECT_EQ(ua[0], 0.0f);
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(f.isInitialized());
        const double a[3] = {0.3, -0.4, -0.88};
        f.feedAccelerometerData(a[0], a[1], a[2], 2.0);
        EXPECT_TRUE(f.isInitialized());
        const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        const JXAttitudeVector g = gravityFromQuaternion(attitudeOf(f));
        EXPECT_LT(angleOfGravity(g, {a[0], a[1], a[2]}), 1e-9);
        EXPECT_EQ(f.measurementUpdates(), 0u);
        EXPECT_FLOAT_EQ(f.covarianceD()[0], 1e-6f); // no measurement applied
        ASSERT_TRUE(f.getUserAcceleration(ua));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(ua[i], a[i] - a[i] / n, 1e-6);
        f.feedGyroData(10, 0, 0, 2.005);
        f.reset();
    }
}

TEST(QJSensorFusionMekfTest, TheMagnitudeGate) {
    struct Case {
        double magnitude;
        bool used;
    };
    for (const Case c : {Case{1.0, true}, Case{1.11, true}, Case{0.91, true}, Case{1.1112, false},
                         Case{0.9090, false}, Case{0.0, false}}) {
        // The crude mode applies every sample the magnitude gate lets through.
        QJSensorFusionMekf f(0.02, 0.04, false);
        f.feedAccelerometerData(0, 0, -1, 1.0);
        f.feedGyroData(0, 0, 0, 1.02);
        f.feedAccelerometerData(0.1 * c.magnitude, 0, -0.995 * c.magnitude, 1.04);
        EXPECT_EQ(f.measurementUpdates(), c.used ? 1u : 0u) << c.magnitude;
    }
    // A sample older than the newest gyro sample, or with no gyro sample since the last one, is not used.
    QJSensorFusionMekf f(0.02, 0.04, false);
    f.feedAccelerometerData(0, 0, -1, 1.0);
    f.feedGyroData(0, 0, 0, 1.05);
    f.feedAccelerometerData(0, 0, -1, 1.04);
    f.feedAccelerometerData(0, 0, -1, 1.06);
    EXPECT_EQ(f.measurementUpdates(), 1u);
    f.feedAccelerometerData(0, 0, -1, 1.08);
    EXPECT_EQ(f.measurementUpdates(), 1u);
}

TEST(QJSensorFusionMekfTest, AStillDeviceIsUpdatedOnceHalfTheWindowIsFull) {
    QJSensorFusionMekf f(0.005, 0.01, false);
    Motion still{f, tilted(0.3, {0.6, 0.8, 0})};
    struct Step {
        int accelSamples;
        uint64_t updates;
    };
    // The first sample initialises; samples 2 to 11 fill the x window to 10 of 20 and only grab gravity.
    int fed = 0;
    for (const Step s : {Step{1, 0}, Step{11, 0}, Step{12, 1}, Step{30, 19}, Step{200, 189}}) {
        still.run((s.accelSamples - fed) * 0.01, {0, 0, 0});
        fed = s.accelSamples;
        EXPECT_EQ(f.measurementUpdates(), s.updates) << s.accelSamples;
    }
    EXPECT_LT(angleOfGravity(gravityFromQuaternion(attitudeOf(f)), gravityFromQuaternion(still.truth)), 1e-5);
}

TEST(QJSensorFusionMekfTest, ATiltErrorIsCorrectedTowardsTheMeasuredGravity) {
    // The first sample sets a level attitude; the device then reads a 10 degree tilt without turning.
    for (const JXAttitudeVector axis :
         {JXAttitudeVector{1, 0, 0}, JXAttitudeVector{0, 1, 0}, JXAttitudeVector{0.6, -0.8, 0}}) {
        QJSensorFusionMekf f(0.005, 0.01, false);
        f.feedAccelerometerData(0, 0, -1, 0.5);
        Motion m{f, tilted(10.0 / kRadToDeg, axis)};
        m.run(1.0, {0, 0, 0});
        const JXAttitudeVector truthGravity = gravityFromQuaternion(m.truth);
        const double early = angleOfGravity(gravityFromQuaternion(attitudeOf(f)), truthGravity);
        EXPECT_LT(early, 10.0 / kRadToDeg);
        m.run(20.0, {0, 0, 0});
        EXPECT_LT(angleOfGravity(gravityFromQuaternion(attitudeOf(f)), truthGravity), 0.2 / kRadToDeg)
            << axis[0];
    }
}

TEST(QJSensorFusionMekfTest, ConstantRotationsFollowTheTruth) {
    struct Case {
        const char* name;
        double gyroDt, accelDt;
        int accelEvery;
        JXAttitudeQuaternion start;
        JXAttitudeVector rate; // device axes, rad/s
        double tolerance;      // rad after 20 s
    };
    const JXAttitudeQuaternion level{0, 0, 0, 1};
    const JXAttitudeQuaternion tilt = tilted(0.5, {1, 0, 0});
    // The vertical in device axes of the tilted attitude, so the rate turns about gravity.
    const JXAttitudeVector up = gravityFromQuaternion(tilt);
    for (const Case& c : {
             Case{"yaw, level", 0.005, 0.01, 2, level, {0, 0, 0.5236}, 1e-3},
             Case{"about gravity, tilted",
                  0.005,
                  0.01,
                  2,
                  tilt,
                  {-up[0] * 1.0, -up[1] * 1.0, -up[2] * 1.0},
                  2e-3},
             Case{"tumbling about x", 0.005, 0.01, 2, level, {0.8, 0, 0}, 1e-2},
             Case{"tumbling about x and y, sized windows", 0.01, 0.02, 2, tilt, {0.4, -0.3, 0.1}, 1e-2},
             Case{"fast spin, crude", 0.02, 0.04, 2, level, {0.2, 0.1, 4.0}, 2e-2},
         }) {
        QJSensorFusionMekf f(c.gyroDt, c.accelDt, false);
        Motion m{f, c.start, c.gyroDt, c.accelEvery};
        m.run(20.0, c.rate);
        EXPECT_LT(angleBetween(attitudeOf(f), m.truth), c.tolerance) << c.name;
        float rate[3];
        ASSERT_TRUE(f.getRotationRate(rate));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(rate[i], c.rate[std::size_t(i)], 1e-4) << c.name;
        // Gravity is the one thing the accelerometer corrects: it stays close whatever the case.
        EXPECT_LT(angleOfGravity(gravityFromQuaternion(attitudeOf(f)), gravityFromQuaternion(m.truth)),
                  c.tolerance)
            << c.name;
    }
}

TEST(QJSensorFusionMekfTest, AnExternalBiasIsSubtracted) {
    QJSensorFusionMekf f(0.005, 0.01, false);
    const JXAttitudeVector bias{0.02, -0.01, 0.015};
    f.feedGyroBias({float(bias[0]), float(bias[1]), float(bias[2])}, {1e-6f, 1e-6f, 1e-6f});
    Motion m{f, tilted(0.4, {0, 1, 0})};
    m.run(20.0, {0.1, 0.2, -0.3}, bias);
    EXPECT_LT(angleBetween(attitudeOf(f), m.truth), 1e-2);
    float rate[3];
    f.getRotationRate(rate);
    EXPECT_NEAR(rate[1], 0.2, 1e-4);
}

TEST(QJSensorFusionMekfTest, BiasEstimatesAreAppliedOncePerGyroSampleUpToFifty) {
    // With no propagation in between, k scalar updates of variance R on a prior variance P0 leave
    // 1/D = 1/P0 + k/R on each bias axis.
    struct Case {
        int gyroSamples;
        float variance;
        double expectedInverse;
    };
    for (const Case c : {Case{51, 1e-6f, 1e7 + 50 / 1e-6}, Case{50, 1e-9f, 1e7 + 50 / 1e-6},
                         Case{10, 4e-6f, 1e7 + 10 / 4e-6}, Case{0, 1e-6f, 1e7}}) {
        QJSensorFusionMekf f(0.005, 0.01, false);
        f.feedGyroBias({0.001f, -0.002f, 0.0005f}, {1e-6f, 1e-6f, 1e-6f}); // initialises the bias
        double t = 1;
        for (int i = 0; i < c.gyroSamples; ++i)
            f.feedGyroData(0, 0, 0, t += 0.005);
        f.feedGyroBias({0.002f, -0.001f, 0.0f}, {c.variance, c.variance, c.variance});
        for (int i = 3; i < 6; ++i)
            EXPECT_NEAR(1.0 / f.covarianceD()[i], c.expectedInverse, 1e-3 * c.expectedInverse)
                << c.gyroSamples;
        if (c.gyroSamples > 0) {
            EXPECT_GT(f.bias()[0], 0.001); // moved towards the second estimate
        }
        // An estimate with no gyro sample in between only clears the counter.
        const float d3 = f.covarianceD()[3];
        const double b0 = f.bias()[0];
        f.feedGyroBias({0.005f, 0.005f, 0.005f}, {1e-6f, 1e-6f, 1e-6f});
        EXPECT_EQ(f.covarianceD()[3], d3);
        EXPECT_EQ(f.bias()[0], b0);
    }
}

TEST(QJSensorFusionMekfTest, NonFiniteSamplesAreDroppedAndCounted) {
    pvtest::LogCapture log;
    QJSensorFusionMekf f(0.005, 0.01, false);
    Motion m{f, tilted(0.2, {1, 0, 0})};
    m.run(1.0, {0, 0, 0.3});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    f.feedGyroData(nan, 0, 0, m.t);
    f.feedGyroData(0, 0, 0, inf);
    f.feedAccelerometerData(0, inf, -1, m.t);
    f.feedGyroBias({float(nan), 0, 0}, {1e-6f, 1e-6f, 1e-6f});
    f.feedGyroBias({0, 0, 0}, {float(nan), 1e-6f, 1e-6f});
    EXPECT_EQ(f.droppedSamples(), 5u);
    EXPECT_EQ(log.count("Dropped a non-finite"), 5u);
    EXPECT_TRUE(log.contains("Dropped a non-finite accelerometer sample (3 dropped so far)"))
        << log.lines().back();
    m.run(5.0, {0, 0, 0.3});
    EXPECT_LT(angleBetween(attitudeOf(f), m.truth), 1e-2);
    float ua[3];
    f.getUserAcceleration(ua);
    for (float v : ua)
        EXPECT_TRUE(std::isfinite(v));
}

TEST(QJSensorFusionMekfTest, ThePropagatedCovarianceFollowsTheErrorDynamics) {
    // From a large covariance the process noise is negligible and P' = Phi P Phi^T, Phi the transition
    // of the error dynamics d(dtheta)/dt = -[w]x dtheta - db, d(db)/dt = -db / 5000, i.e. exp(F T).
    QJSensorFusionMekf f(0.005, 0.01, false);
    const float D[6] = {1e-2f, 2e-2f, 1.5e-2f, 1e-3f, 2e-3f, 3e-3f};
    const float U[15] = {0.1f, 0.2f, -0.1f, 0, 0.1f, 0.05f, 0.1f, 0, 0, -0.2f, 0, 0.1f, 0, 0.3f, 0.1f};
    f.setCovariance(D, U);
    Eigen::Matrix<double, 6, 6> u = Eigen::Matrix<double, 6, 6>::Identity();
    for (int j = 1; j < 6; ++j)
        for (int i = 0; i < j; ++i)
            u(i, j) = U[i + j * (j - 1) / 2];
    Eigen::Matrix<double, 6, 1> d;
    for (int i = 0; i < 6; ++i)
        d(i) = D[i];
    const Eigen::Matrix<double, 6, 6> p0 = u * d.asDiagonal() * u.transpose();
    const Eigen::Vector3d w(1.2, -0.9, 1.3); // rad/s; |w| dt n (1.985) passes 0.35 rad at the 36th sample
    int samples = 0;
    double t = 1;
    while (samples < 200) {
        const float before = f.covarianceD()[0];
        f.feedGyroData(w.x() * kRadToDeg, w.y() * kRadToDeg, w.z() * kRadToDeg, t += 0.005);
        ++samples;
        if (f.covarianceD()[0] != before)
            break;
    }
    ASSERT_EQ(samples, 36);
    const double T = 0.005 * samples;
    Eigen::Matrix3d wx;
    wx << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
    Eigen::Matrix<double, 6, 6> F = Eigen::Matrix<double, 6, 6>::Zero();
    F.block<3, 3>(0, 0) = -wx;
    F.block<3, 3>(0, 3) = -Eigen::Matrix3d::Identity();
    F.block<3, 3>(3, 3) = -Eigen::Matrix3d::Identity() / 5000.0;
    const Eigen::Matrix<double, 6, 6> phi = (F * T).exp();
    const Eigen::Matrix<double, 6, 6> expected = phi * p0 * phi.transpose();
    Eigen::Matrix<double, 6, 6> uf = Eigen::Matrix<double, 6, 6>::Identity();
    for (int j = 1; j < 6; ++j)
        for (int i = 0; i < j; ++i)
            uf(i, j) = f.covarianceU()[i + j * (j - 1) / 2];
    Eigen::Matrix<double, 6, 1> df;
    for (int i = 0; i < 6; ++i)
        df(i) = f.covarianceD()[i];
    const Eigen::Matrix<double, 6, 6> actual = uf * df.asDiagonal() * uf.transpose();
    // The filter's transition is second order in T w (about 0.35 rad here).
    EXPECT_LT((actual - expected).norm() / expected.norm(), 0.02);
}

}  // namespace qj_sensor_fusion_mekf_tests
