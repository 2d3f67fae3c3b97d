// The application-processor 6-axis filter against known motion and against dense Eigen covariance updates.
#include "Juniper/Math/JXSensorFusionMekf.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_sensor_fusion_mekf_tests {

namespace {

struct Fixture {
    JXDeviceMotionInputs inputs;
    JXSensorFusionMekf filter{JXDeviceMotionTuning::shipped(), inputs};
    uint64_t t = 1'000'000;

    void gyro(const JXVector3f& w) {
        filter.feedGyro(w, t);
        inputs.feedGyro(w, t);
    }
    bool accel(const JXVector3f& a) {
        inputs.feedAccelerometer(a);
        return filter.feedAccelerometer();
    }
    // 200 Hz gyro, 100 Hz accelerometer reading the gravity of the true attitude.
    void run(JXOQuaternion& truth, const JXVector3f& rate, double seconds, int* updates = nullptr) {
        const int steps = int(std::lround(seconds / 0.005));
        for (int i = 0; i < steps; ++i) {
            if (i % 2 == 0) {
                const bool used = accel(truth.gravity());
                if (updates)
                    *updates += used;
            }
            t += 5000;
            JXOQuaternion dq;
            dq.fromRotationVector(JXVector3f(rate[0] * 0.005f, rate[1] * 0.005f, rate[2] * 0.005f));
            truth.product(dq, truth);
            gyro(rate);
        }
    }
};

double angle(const JXOQuaternion& a, const JXOQuaternion& b) {
    const double d = std::fabs(double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z + double(a.w) * b.w);
    return 2 * std::acos(std::min(1.0, d));
}

double gravityAngle(const JXOQuaternion& a, const JXOQuaternion& b) {
    const JXVector3f ga = a.gravity(), gb = b.gravity();
    const double d = double(ga[0]) * gb[0] + double(ga[1]) * gb[1] + double(ga[2]) * gb[2];
    return std::acos(std::min(1.0, d));
}

JXOQuaternion tilt(float radians, const JXVector3f& axis) {
    JXOQuaternion q;
    q.fromRotationVector(JXVector3f(axis[0] * radians, axis[1] * radians, axis[2] * radians));
    return q;
}

Eigen::Matrix3d dense(const JXFactoredMatrix<float, 3>& f) {
    const JXMatrix3f p = f.covariance();
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = p(std::size_t(r), std::size_t(c));
    return m;
}

} // namespace

TEST(JXSensorFusionMekfTest, TheShippedTuning) {
    const auto& p = JXDeviceMotionTuning::shipped().p;
    EXPECT_FLOAT_EQ(p[4], 0.07f);
    EXPECT_FLOAT_EQ(p[5], 0.12f);
    EXPECT_FLOAT_EQ(p[23], -2.8303f);
}

TEST(JXSensorFusionMekfTest, TheSixteenthSampleInitialises) {
    Fixture f;
    const JXVector3f a(0.2f, -0.3f, -0.93f);
    for (int i = 0; i < 15; ++i)
        EXPECT_FALSE(f.accel(a));
    EXPECT_FALSE(f.filter.initialized());
    f.accel(a);
    ASSERT_TRUE(f.filter.initialized());
    const JXVector3f g = f.filter.attitude().gravity();
    const float n = std::sqrt(0.2f * 0.2f + 0.3f * 0.3f + 0.93f * 0.93f);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(g[std::size_t(i)], a[std::size_t(i)] / n, 1e-4);
    // Implausible gravity never initialises.
    Fixture g2;
    for (int i = 0; i < 20; ++i)
        g2.accel(JXVector3f(0, 0, -2.5f));
    EXPECT_FALSE(g2.filter.initialized());
}

TEST(JXSensorFusionMekfTest, TheNorthGuess) {
    // The device's x axis maps to the reference north unless it is near vertical; then (-gy, gx, 0) does.
    struct Case {
        JXVector3f gravity;
        JXVector3f north;
    };
    for (const Case& c : {Case{JXVector3f(0.1f, 0.2f, -0.97f), JXVector3f(1, 0, 0)},
                          Case{JXVector3f(-0.98f, 0.17f, 0.1f), JXVector3f(-0.17f, -0.98f, 0)}}) {
        Fixture f;
        for (int i = 0; i < 16; ++i)
            f.accel(c.gravity);
        ASSERT_TRUE(f.filter.initialized());
        JXVector3f v = c.north;
        f.filter.attitude().rotate(v); // into the reference frame
        const float h = std::sqrt(v[0] * v[0] + v[1] * v[1]);
        const float r = std::sqrt(c.north[0] * c.north[0] + c.north[1] * c.north[1]);
        EXPECT_NEAR((v[0] * c.north[0] + v[1] * c.north[1]) / (h * r), 1.0f, 1e-3) << c.gravity[0];
    }
}

TEST(JXSensorFusionMekfTest, TheNoiseModel) {
    // Bias known, rotation window full, still device: T2 decides, from its lower clamp 0.07 to its upper
    // clamp 0.12, which rejects. The fallback needs eight consistency entries (32 steps), not reached here.
    struct Case {
        float magnitude;
        bool accepted;
        float noise;
    };
    for (const Case& c : {Case{1.0f, true, 0.07f * 0.07f}, Case{1.005f, true, 0.07f * 0.07f},
                          Case{1.05f, true, 0.11f * 0.11f}, Case{1.0605f, false, 0}, Case{0.93f, false, 0}}) {
        Fixture f;
        f.inputs.setGyroBias(JXVector3f(), JXVector3f(1e-6f, 1e-6f, 1e-6f));
        const JXVector3f a(0, 0.6f * c.magnitude, -0.8f * c.magnitude);
        for (int i = 0; i < 16; ++i)
            f.accel(a);
        for (int i = 0; i < 32; ++i, f.t += 5000)
            f.gyro(JXVector3f());
        ASSERT_TRUE(f.inputs.rotationWindow().full());
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(f.accel(a), c.accepted) << c.magnitude;
            if (c.accepted) {
                EXPECT_NEAR(f.filter.lastNoise(), c.noise, 1e-5) << c.magnitude;
            }
        }
    }
}

TEST(JXSensorFusionMekfTest, GyroTimeStamps) {
    Fixture f;
    for (int i = 0; i < 16; ++i)
        f.accel(JXVector3f(0, 0, -1));
    const JXVector3f w(0, 0, 1.0f);
    f.gyro(w); // no bias yet: nothing
    EXPECT_EQ(f.inputs.newestTime(), 0u);
    f.inputs.setGyroBias(JXVector3f(), JXVector3f(1e-6f, 1e-6f, 1e-6f));
    f.gyro(w); // the first stored time
    const JXOQuaternion start = f.filter.attitude();
    f.gyro(w); // the same time stamp
    EXPECT_EQ(angle(f.filter.attitude(), start), 0.0);
    f.t += 10'000;
    f.gyro(w);
    EXPECT_NEAR(angle(f.filter.attitude(), start), 0.01, 1e-5);
}

TEST(JXSensorFusionMekfTest, AttitudeFollowsKnownMotion) {
    struct Case {
        const char* name;
        JXOQuaternion start;
        JXVector3f rate;
        double tolerance;
    };
    const JXOQuaternion tilted = tilt(0.4f, JXVector3f(0.6f, 0.8f, 0));
    // While turning, the measurement is the ninth newest of 16 samples, 80 ms old, against the current
    // prediction: the gravity lags by about |w| * 0.08 s (0.05 rad at 0.62 rad/s).
    for (const Case& c : {Case{"still, tilted", tilted, JXVector3f(), 1e-3},
                          Case{"yaw at 30 deg/s", JXOQuaternion(), JXVector3f(0, 0, 0.5236f), 5e-3},
                          Case{"tumbling", tilted, JXVector3f(0.5f, -0.3f, 0.2f), 6e-2}}) {
        Fixture f;
        f.inputs.setGyroBias(JXVector3f(), JXVector3f(1e-6f, 1e-6f, 1e-6f));
        JXOQuaternion truth = c.start;
        f.run(truth, JXVector3f(), 0.2); // initialises on the truth's gravity
        ASSERT_TRUE(f.filter.initialized());
        // The yaw of the initial attitude is a guess: compare from there.
        JXOQuaternion offset = truth;
        offset.x = -offset.x, offset.y = -offset.y, offset.z = -offset.z;
        JXOQuaternion estimate0 = f.filter.attitude();
        f.run(truth, c.rate, 20.0);
        // truth = truth0 * R(t); the estimate should be estimate0 * R(t).
        JXOQuaternion motion;
        motion.product(truth, offset); // truth0^-1 * truth (p o r = r * p)
        JXOQuaternion expected;
        expected.product(motion, estimate0);
        EXPECT_LT(angle(f.filter.attitude(), expected), c.tolerance) << c.name;
        EXPECT_LT(gravityAngle(f.filter.attitude(), truth), c.tolerance) << c.name;
    }
}

TEST(JXSensorFusionMekfTest, ATiltErrorIsCorrected) {
    for (const JXVector3f& axis : {JXVector3f(1, 0, 0), JXVector3f(0, 1, 0), JXVector3f(0.6f, -0.8f, 0)}) {
        Fixture f;
        f.inputs.setGyroBias(JXVector3f(), JXVector3f(1e-6f, 1e-6f, 1e-6f));
        JXOQuaternion level;
        f.run(level, JXVector3f(), 0.2);
        ASSERT_TRUE(f.filter.initialized());
        JXOQuaternion truth = tilt(0.1745f, axis); // 10 degrees
        int updates = 0;
        f.run(truth, JXVector3f(), 30.0, &updates);
        EXPECT_GT(updates, 0);
        EXPECT_LT(gravityAngle(f.filter.attitude(), truth), 0.5 / 57.3) << axis[0];
    }
}

TEST(JXSensorFusionMekfTest, CovarianceAgainstDenseUpdates) {
    Fixture f;
    f.inputs.setGyroBias(JXVector3f(), JXVector3f(2e-6f, 3e-6f, 4e-6f));
    for (int i = 0; i < 16; ++i)
        f.accel(JXVector3f(0.1f, 0.2f, -0.97f));
    ASSERT_TRUE(f.filter.initialized());
    f.gyro(JXVector3f());
    // One gyro step about x mixes the large yaw and the small tilt variances: P' = Phi P Phi^T + Q with Phi
    // the error transition over the step, the transpose of the step's rotation.
    const Eigen::Matrix3d p0 = dense(f.filter.covariance());
    const JXVector3f w(6.0f, 0.0f, 0.0f);
    f.t += 20'000;
    f.filter.feedGyro(w, f.t);
    const double dt = 0.02;
    const Eigen::Vector3d theta(3.0 * dt, 0, 0); // the mean of the previous (zero) and the new rate
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(theta.norm(), theta.normalized()).toRotationMatrix();
    const Eigen::Matrix3d phi = rotation.transpose();
    Eigen::Matrix3d q = Eigen::Matrix3d::Zero();
    const double v[3] = {2e-6, 3e-6, 4e-6};
    for (int i = 0; i < 3; ++i)
        q(i, i) = 8e-9 * dt + v[i] * dt * dt;
    const Eigen::Matrix3d expected = phi * p0 * phi.transpose() + q;
    EXPECT_LT((dense(f.filter.covariance()) - expected).norm() / expected.norm(), 1e-4);
    f.inputs.feedGyro(w, f.t);

    // A measurement: P' = P - P H^T (H P H^T + R)^-1 H P with H the cross-product matrix of the prediction.
    const Eigen::Matrix3d prior = dense(f.filter.covariance());
    for (int i = 0; i < 40; ++i, f.t += 5000)
        f.gyro(JXVector3f());
    const Eigen::Matrix3d beforeUpdate = dense(f.filter.covariance());
    const JXVector3f g = f.filter.attitude().gravity();
    ASSERT_TRUE(f.accel(g));
    Eigen::Matrix3d h;
    h << 0, -g[2], g[1], g[2], 0, -g[0], -g[1], g[0], 0;
    const double rho = f.filter.lastNoise();
    const Eigen::Matrix3d s = h * beforeUpdate * h.transpose() + rho * Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d posterior =
        beforeUpdate - beforeUpdate * h.transpose() * s.inverse() * h * beforeUpdate;
    EXPECT_LT((dense(f.filter.covariance()) - posterior).norm() / posterior.norm(), 1e-3);
    EXPECT_GT(prior.norm(), 0);
}

TEST(JXSensorFusionMekfTest, InputsStatistics) {
    JXDeviceMotionInputs inputs;
    EXPECT_FALSE(inputs.isStatic());
    for (int i = 0; i < 16; ++i)
        inputs.feedAccelerometer(JXVector3f(0, 0, -1.02f));
    EXPECT_TRUE(inputs.isStatic());
    inputs.feedAccelerometer(JXVector3f(0, 0.5f, -1.5f));
    EXPECT_FALSE(inputs.isStatic());
    inputs.setGyroBias(JXVector3f(0.1f, 0, 0), JXVector3f(1e-6f, 1e-6f, 1e-6f));
    for (int i = 0; i < 32; ++i)
        inputs.feedGyro(JXVector3f(0.1f + (i % 2 ? 0.3f : -0.3f), 0.4f, 0), uint64_t(i + 1) * 5000);
    // |w - b| alternates between 0.5 and 0.5: mean 0.5, variance 0.
    EXPECT_NEAR(inputs.meanRotationRate(), 0.5f, 1e-6);
    EXPECT_NEAR(inputs.rotationRateVariance(), 0.0f, 1e-6);
    inputs.restartWindow();
    inputs.feedGyro(JXVector3f(0.1f, 0, 0), 1'000'000);
    EXPECT_EQ(inputs.rotationWindow().size(), 1u);
    EXPECT_EQ(inputs.newestTime(), 1'000'000u);
    inputs.reset();
    EXPECT_FALSE(inputs.biasInitialized());
    EXPECT_FLOAT_EQ(inputs.biasVariance()[0], 0.0005f);
}

}  // namespace jx_sensor_fusion_mekf_tests
