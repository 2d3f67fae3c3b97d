// The swim attitude filter: its initial values (kept from before it had operations), the magnitude and
// chi-square gates against a dense reference, initialisation and known motion.
#include "Juniper/Math/JXSensorFusionSwimMekf.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_sensor_fusion_swim_mekf_tests {

namespace {

constexpr float kFloatMax = 3.4028234663852886e38f;

double gravityAngle(const JXOQuaternion& a, const JXOQuaternion& b) {
    const JXVector3f ga = a.gravity(), gb = b.gravity();
    return std::acos(std::min(1.0, double(ga[0]) * gb[0] + double(ga[1]) * gb[1] + double(ga[2]) * gb[2]));
}

double angle(const JXOQuaternion& a, const JXOQuaternion& b) {
    const double d = std::fabs(double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z + double(a.w) * b.w);
    return 2 * std::acos(std::min(1.0, d));
}

JXOQuaternion rotation(float x, float y, float z) {
    JXOQuaternion q;
    q.fromRotationVector(JXVector3f(x, y, z));
    return q;
}

// r^T (H P H^T + R)^-1 r for the identity attitude, its initial covariance and one sample z of
// magnitude 1 (noise 0.001), written densely.
double chiSquare(const Eigen::Vector3d& z) {
    const Eigen::Vector3d g(0, 0, -1);
    Eigen::Matrix3d h;
    h << 0, -g.z(), g.y(), g.z(), 0, -g.x(), -g.y(), g.x(), 0;
    const Eigen::Matrix3d p = Eigen::Vector3d(0.001, 0.001, 0.0005).asDiagonal();
    const Eigen::Matrix3d s = h * p * h.transpose() + 0.0009999999 * Eigen::Matrix3d::Identity();
    const Eigen::Vector3d r = z - g;
    return r.dot(s.inverse() * r);
}

Eigen::Vector3d tiltedDown(double a) {
    return Eigen::Vector3d(0, std::sin(a), -std::cos(a));
}

} // namespace

TEST(JXSensorFusionSwimMekfTest, StartsAndResetsToItsValues) {
    JXSensorFusionSwimMekf filter;
    EXPECT_FALSE(filter.gyroBiasKnown || filter.attitudeInitialised || filter.thirdFlag);
    EXPECT_EQ(filter.attitude, (std::array<float, 4>{0, 0, 0, 1}));
    const auto p = filter.attitudeErrorCovariance.covariance();
    EXPECT_FLOAT_EQ(p(0, 0), 0.001f);
    EXPECT_FLOAT_EQ(p(1, 1), 0.001f);
    EXPECT_FLOAT_EQ(p(2, 2), 0.0005f);
    EXPECT_FLOAT_EQ(p(0, 1), 0);
    EXPECT_EQ(filter.gyroBiasVariance, (std::array<float, 3>{0.0005f, 0.0005f, 0.0005f}));
    EXPECT_EQ(filter.accelerometerWindow.capacity(), 8u);
    EXPECT_EQ(filter.secondWindow.capacity(), 8u);
    EXPECT_EQ(filter.scalarWindow.capacity(), 8u);
    EXPECT_EQ(filter.auxiliary.first, (std::array<float, 4>{0, 0, -1, kFloatMax}));
    EXPECT_EQ(filter.auxiliary.third, kFloatMax);
    EXPECT_EQ(filter.auxiliary.frame, (std::array<float, 12>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(filter.fiveFloats, (std::array<float, 5>{0, 0, 0, 0, 1}));
    EXPECT_TRUE(filter.flagTrue);
    EXPECT_EQ(filter.sixteenth, 0.0625f);
    EXPECT_EQ(filter.accelIntervalStats.sampleCount, 0u);

    filter.gyroBiasKnown = true;
    filter.attitude = {0.5f, 0.5f, 0.5f, 0.5f};
    filter.accelerometerWindow.push({1, 2, 3});
    filter.accelIntervalStats.update(5);
    filter.flagTrue = false;
    filter.sixteenth = 0.5f;
    filter.reset();
    EXPECT_FALSE(filter.gyroBiasKnown);
    EXPECT_EQ(filter.attitude, (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_TRUE(filter.accelerometerWindow.empty());
    EXPECT_EQ(filter.accelerometerWindow.capacity(), 8u);
    EXPECT_EQ(filter.accelIntervalStats.sampleCount, 0u);
    EXPECT_FALSE(filter.flagTrue) << "kept by the reset";
    EXPECT_EQ(filter.sixteenth, 0.5f) << "kept by the reset";
}

TEST(JXSensorFusionSwimMekfTest, TheChiSquareGate) {
    // The tilt whose innovation gives a chi-square of exactly x, found on the dense reference.
    auto tiltFor = [](double x) {
        double lo = 0, hi = 0.5;
        for (int i = 0; i < 100; ++i) {
            const double mid = (lo + hi) / 2;
            (chiSquare(tiltedDown(mid)) < x ? lo : hi) = mid;
        }
        return lo;
    };
    struct Case {
        double chiSquare;
        bool applied;
    };
    for (const Case& c : {Case{6.745, true}, Case{6.765, false}, Case{1.0, true}, Case{50.0, false}}) {
        JXSensorFusionSwimMekf filter;
        const Eigen::Vector3d z = tiltedDown(tiltFor(c.chiSquare));
        EXPECT_EQ(filter.feedAccelerometer(JXVector3f(float(z.x()), float(z.y()), float(z.z())), 1000),
                  c.applied)
            << c.chiSquare;
        EXPECT_EQ(filter.attitude != (std::array<float, 4>{0, 0, 0, 1}), c.applied) << c.chiSquare;
    }
}

TEST(JXSensorFusionSwimMekfTest, TheMagnitudeGate) {
    struct Case {
        float magnitude;
        bool used;
    };
    // 1.5 g (e = 1/3) is used with the variance 0.0009999999 / 2.25 + 6 / 9; 1.7 g (e = 0.41) is not.
    for (const Case& c :
         {Case{1.0f, true}, Case{1.5f, true}, Case{0.75f, true}, Case{1.7f, false}, Case{0.7f, false}}) {
        JXSensorFusionSwimMekf filter;
        const JXVector3f a(0, 0.05f * c.magnitude, -0.9987f * c.magnitude);
        EXPECT_EQ(filter.feedAccelerometer(a, 1000), c.used) << c.magnitude;
    }
}

TEST(JXSensorFusionSwimMekfTest, InitialisationAndTheNorthGuess) {
    struct Case {
        JXVector3f gravity;
        JXVector3f north; // in device axes, mapped to the reference north
    };
    for (const Case& c : {Case{JXVector3f(0.1f, 0.2f, -0.97f), JXVector3f(0, 1, 0)},
                          Case{JXVector3f(0.1f, -0.99f, 0.05f), JXVector3f(0, 0, -1)}}) {
        JXSensorFusionSwimMekf filter;
        // Seven samples are applied to the identity while the buffer fills; the eighth initialises.
        for (int i = 0; i < 7; ++i)
            filter.feedAccelerometer(c.gravity, uint64_t(i + 1) * 10'000);
        EXPECT_FALSE(filter.attitudeInitialised);
        filter.feedAccelerometer(c.gravity, 80'000);
        ASSERT_TRUE(filter.attitudeInitialised);
        const JXOQuaternion q = filter.quaternion();
        const JXVector3f g = q.gravity();
        const float n = std::sqrt(c.gravity[0] * c.gravity[0] + c.gravity[1] * c.gravity[1] +
                                  c.gravity[2] * c.gravity[2]);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(g[i], c.gravity[i] / n, 2e-3);
        JXVector3f v = c.north;
        q.rotate(v);
        EXPECT_GT(v[0], 0.95f) << c.gravity[1]; // the guess points at the reference x axis (north)
        EXPECT_EQ(filter.accelIntervalStats.sampleCount, 7u);
        EXPECT_FLOAT_EQ(filter.accelIntervalStats.meanIntervalMs, 10.0f);
    }
}

TEST(JXSensorFusionSwimMekfTest, GyroSamplesAndKnownMotion) {
    JXSensorFusionSwimMekf filter;
    const JXVector3f w(0.3f, -0.2f, 0.5f);
    filter.feedGyro(w, 1000); // no bias yet: only the raw sample
    EXPECT_EQ(filter.previousGyro[0], 0.3f);
    EXPECT_EQ(filter.lastGyroPropagationUs, 0u);
    filter.setGyroBias(JXVector3f(0.01f, 0, 0), JXVector3f(1e-6f, 1e-6f, 1e-6f));
    JXOQuaternion truth = rotation(0.3f, -0.2f, 0);
    uint64_t t = 10'000;
    for (int i = 0; i < 9; ++i, t += 10'000)
        filter.feedAccelerometer(truth.gravity(), t);
    ASSERT_TRUE(filter.attitudeInitialised);
    filter.feedGyro(w, t); // the first propagation stores the time only
    const JXOQuaternion start = filter.quaternion();
    EXPECT_EQ(angle(filter.quaternion(), start), 0.0);
    filter.feedGyro(w, t); // the same time: nothing
    EXPECT_EQ(angle(filter.quaternion(), start), 0.0);
    // 20 s of a constant turn, the gyro reading the rate plus the known bias, at 100 Hz with the
    // accelerometer between: the rate of an interval is the previous sample's.
    const JXVector3f measured(w[0] + 0.01f, w[1], w[2]);
    for (int i = 0; i < 2000; ++i) {
        t += 10'000;
        JXOQuaternion dq;
        dq.fromRotationVector(JXVector3f(w[0] * 0.01f, w[1] * 0.01f, w[2] * 0.01f));
        truth.product(dq, truth);
        filter.feedGyro(measured, t);
        filter.feedAccelerometer(truth.gravity(), t);
    }
    EXPECT_LT(gravityAngle(filter.quaternion(), truth), 0.05);
    const JXVector3f ua = filter.userAcceleration();
    EXPECT_LT(std::fabs(ua[0]) + std::fabs(ua[1]) + std::fabs(ua[2]), 0.15f);
}

TEST(JXSensorFusionSwimMekfTest, AccelerometerIntervalsAverageInMilliseconds) {
    JXSampleIntervalTracker stats;
    stats.update(5000);
    EXPECT_EQ(stats.meanIntervalMs, 0);
    EXPECT_EQ(stats.sampleCount, 1u);
    stats.update(25000);
    stats.update(45000);
    EXPECT_EQ(stats.meanIntervalMs, 20);
    EXPECT_EQ(stats.sampleCount, 3u);
    EXPECT_EQ(stats.intervalSumUs, 40000u);
    EXPECT_EQ(stats.firstTimestampUs, 5000u);
    EXPECT_EQ(stats.lastTimestampUs, 45000u);
}

}  // namespace jx_sensor_fusion_swim_mekf_tests
