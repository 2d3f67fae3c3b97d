// The 9-axis application-processor service on test sensors and a publishing compass: a device turning
// about the vertical under a known field (30 uT north, 40 uT down), in both reference modes.
#include "Shared/Motion/DeviceMotion/QJSensorFusionService9Axis.h"

#include "Daemon/Motion/Compass/Tests/QJCompassTestSupport.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_sensor_fusion_service9_axis_tests {

namespace {

constexpr double kRadToDeg = 57.29577951308232;

class TestSensor final : public QJMotionNotifier {
public:
    using QJMotionNotifier::QJMotionNotifier;

protected:
    PVTimeInterval minimumUpdateIntervalChanged(int, const PVTimeInterval& interval) override {
        return interval;
    }
};

JXAttitudeVector intoDevice(const JXAttitudeQuaternion& q, const JXAttitudeVector& v) {
    const JXAttitudeQuaternion c{-q[0], -q[1], -q[2], q[3]};
    const double x = c[0], y = c[1], z = c[2], w = c[3];
    const double tx = 2 * (y * v[2] - z * v[1]), ty = 2 * (z * v[0] - x * v[2]),
                 tz = 2 * (x * v[1] - y * v[0]);
    return {v[0] + w * tx + (y * tz - z * ty), v[1] + w * ty + (z * tx - x * tz),
            v[2] + w * tz + (x * ty - y * tx)};
}

struct Rig {
    QJCompassTestScope compass;
    TestSensor accelerometer{"TestAccelerometer", 1};
    TestSensor gyro{"TestGyro", 2};
    QJFakeMotionSettings settings;
    std::vector<QJSensorFusionService::Sample> published;
    static void onSample(const QJSensorFusionService::Sample& s, int32_t, void* context) {
        static_cast<Rig*>(context)->published.push_back(s);
    }
    QJSensorFusionSources sources() { return {&accelerometer, &gyro, nullptr}; }

    // 200 Hz gyro, 100 Hz accelerometer, 50 Hz compass of a device turning at yawRate about the vertical.
    JXAttitudeQuaternion run(JXAttitudeQuaternion truth, double yawRate, double& t, double seconds,
                             int level = 3, float magnitude = 50) {
        const int steps = int(std::lround(seconds / 0.005));
        for (int i = 0; i < steps; ++i) {
            if (i % 2 == 0) {
                const JXAttitudeVector g = gravityFromQuaternion(truth);
                QJAccelerometer::Sample a;
                a.timestamp = t;
                a.acceleration = {float(g[0]), float(g[1]), float(g[2])};
                QJMotionCore::runSync([&] { accelerometer.notifyClients(0, &a, sizeof a); });
            }
            if (i % 4 == 1) {
                const JXAttitudeVector m = intoDevice(truth, {30, 0, -40});
                QJCompass_Type::Sample c;
                c.timestamp = t;
                c.compass.calibratedField[0] = float(m[0]), c.compass.calibratedField[1] = float(m[1]);
                c.compass.calibratedField[2] = float(m[2]);
                // As a compass gives them: 50 uT, 53.13 degrees below the horizon.
            c.compass.magnitude = magnitude;
            c.compass.inclination = 53.13f;
            c.compass.accuracy = 12;
                c.compass.calibrationLevel = level;
                compass.compass().publish(c);
            }
            t += 0.005;
            // The vertical in device axes, so that the turn is about it.
            const JXAttitudeVector up = intoDevice(truth, {0, 0, 1});
            const JXAttitudeVector w{up[0] * yawRate, up[1] * yawRate, up[2] * yawRate};
            truth = composeQuaternions(rotationVectorToQuaternion({w[0] * 0.005, w[1] * 0.005, w[2] * 0.005}),
                                       truth);
            QJGyro::Sample s;
            s.timestamp = t;
            s.rotationRate = {float(w[0] * kRadToDeg), float(w[1] * kRadToDeg), float(w[2] * kRadToDeg)};
            QJMotionCore::runSync([&] { gyro.notifyClients(0, &s, sizeof s); });
        }
        return truth;
    }
};

double angleTo(const QJSensorFusionService::Sample& s, const JXAttitudeQuaternion& q) {
    const double d = std::fabs(s.quaternion[0] * q[0] + s.quaternion[1] * q[1] + s.quaternion[2] * q[2] +
                               s.quaternion[3] * q[3]);
    return 2 * std::acos(std::min(1.0, d));
}

// The heading of the device y axis, clockwise from north, of an attitude (x north, y west, z up).
double headingOf(const JXAttitudeQuaternion& q) {
    const JXAttitudeQuaternion c{q[0], q[1], q[2], q[3]};
    const double x = c[0], y = c[1], z = c[2], w = c[3];
    // R(q) (0, 1, 0): the second column of R.
    const double ax = 2 * (x * y - z * w), ay = 1 - 2 * (x * x + z * z);
    double h = std::atan2(-ay, ax) * kRadToDeg;
    return h < 0 ? h + 360 : h;
}

double headingDifference(double a, double b) {
    double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180 ? 360 - d : d;
}

} // namespace

TEST(QJSensorFusionService9AxisTest, NorthReferencedAttitudeAndHeadingFollowTheTruth) {
    Rig rig;
    QJSensorFusionService9Axis service(false, 2, true, rig.sources(), &rig.compass.compass(), &rig.settings,
                                       false);
    service.setSampleCallback(Rig::onSample, &rig);
    QJMotionCore::runSync([&] { service.start(); });
    double t = 10;
    JXAttitudeQuaternion truth = composeQuaternions(rotationVectorToQuaternion({0.2, -0.1, 0}),
                                                    rotationVectorToQuaternion({0, 0, 1.1}));
    truth = rig.run(truth, 0, t, 0.5);
    ASSERT_FALSE(rig.published.empty());
    EXPECT_TRUE(rig.published.back().status & QJSensorFusionService::kNorth);
    rig.compass.compass().publishAlignedToStableField(true);
    // Turning at 20 degrees per second for 18 s: the attitude and the heading follow the simulated north.
    truth = rig.run(truth, 0.349, t, 18.0);
    const QJSensorFusionService::Sample& last = rig.published.back();
    EXPECT_LT(angleTo(last, truth), 0.02);
    EXPECT_LT(headingDifference(last.heading, headingOf(truth)), 1.5)
        << last.heading << " " << headingOf(truth);
    EXPECT_EQ(last.variant, 15);
    EXPECT_EQ(last.level, 3);
    EXPECT_FLOAT_EQ(last.accuracy, 12.0f);
    EXPECT_TRUE(rig.compass.compass().correctedField().flag == 1);
    QJMotionCore::runSync([&] { service.stop(); });
    rig.compass.compass().publishAlignedToStableField(false);
}

TEST(QJSensorFusionService9AxisTest, TheFirstClientsReferenceWinsAndLevelZeroClearsTheField) {
    Rig rig;
    pvtest::LogCapture log;
    QJSensorFusionService9Axis service(false, 2, false, rig.sources(), &rig.compass.compass(), &rig.settings,
                                       false);
    service.setSampleCallback(Rig::onSample, &rig);
    QJMotionCore::runSync([&] { service.start(); });
    service.useNorthRef(true);
    EXPECT_TRUE(log.contains("North reference overridden as 0 by first client"));
    EXPECT_FALSE(service.northReference());
    double t = 20;
    JXAttitudeQuaternion truth = rotationVectorToQuaternion({0, 0, 0.4});
    truth = rig.run(truth, 0, t, 0.2);
    EXPECT_EQ(rig.published.back().variant, 7);
    EXPECT_NE(rig.published.back().magneticField[0], 0.0f);
    truth = rig.run(truth, 0, t, 0.1, 0);
    EXPECT_EQ(rig.published.back().magneticField[0], 0.0f);
    EXPECT_EQ(rig.published.back().level, 0);
    QJMotionCore::runSync([&] { service.stop(); });
    service.setSampleCallback(nullptr, nullptr); // as the device-motion notifier does after a stop
    // Stopped, a new reference is taken.
    service.useNorthRef(true);
    EXPECT_TRUE(service.northReference());
}

// The filter judges the field by the magnitude the compass reports: a compass that sees interference
// (its magnitude jumps from 50 to 80 uT while the direction holds) makes the filter doubt the field.
// The service used to put its own magnitude, from the field vector, in the compass's place.
TEST(QJSensorFusionService9AxisTest, TheCompasssMagnitudeReachesTheFilter) {
    Rig rig;
    pvtest::LogCapture log;
    QJSensorFusionService9Axis service(false, 2, false, rig.sources(), &rig.compass.compass(), &rig.settings,
                                       false);
    service.setSampleCallback(Rig::onSample, &rig);
    QJMotionCore::runSync([&] { service.start(); });
    double t = 30;
    JXAttitudeQuaternion truth = rotationVectorToQuaternion({0, 0, 0.4});
    truth = rig.run(truth, 0, t, 0.5);
    rig.compass.compass().publishAlignedToStableField(true);
    truth = rig.run(truth, 0, t, 0.1);
    rig.compass.compass().publishAlignedToStableField(false);
    truth = rig.run(truth, 0.349, t, 8.0);
    EXPECT_FALSE(log.contains("Checking again for magField")) << "a steady field is trusted";
    truth = rig.run(truth, 0.349, t, 4.0, 3, 80);
    EXPECT_TRUE(log.contains("Checking again for magField"));
    QJMotionCore::runSync([&] { service.stop(); });
    service.setSampleCallback(nullptr, nullptr);
}

// An estimate from the process's gyro-bias estimator reaches the service on the motion thread: its debug
// line is logged and its doingBiasEstimation becomes the samples' bias-estimation bit.
TEST(QJSensorFusionService9AxisTest, BiasEstimatesAreLoggedAndMarkTheSamples) {
    Rig rig;
    QJSensorFusionSources sources = rig.sources();
    sources.biasClient = QJGyroBiasEstimatorClient::instance();
    ASSERT_NE(sources.biasClient, nullptr);
    QJSensorFusionService9Axis service(false, 2, false, sources, &rig.compass.compass(), &rig.settings, false);
    service.setSampleCallback(Rig::onSample, &rig);
    QJMotionCore::runSync([&] { service.start(); });
    double t = 40;
    JXAttitudeQuaternion truth = rotationVectorToQuaternion({0, 0, 0.4});
    truth = rig.run(truth, 0, t, 0.1);
    EXPECT_FALSE(rig.published.back().status & QJSensorFusionService::kBiasEstimation);
    QJMotionTypeGyroBiasAndVariance e;
    e.bias[2] = 0.02f;
    e.variance[0] = e.variance[1] = e.variance[2] = 1e-6f;
    e.doingBiasEstimation = true;
    {
        pvtest::LogCapture debug({}, kPVLogTypeDebug);
        QJMotionCore::runSync([e] { QJGyroBiasEstimator::instance().notifySPUClients(e, 25, 0); });
        EXPECT_TRUE(pvtest::waitUntil([&] { return debug.contains(",bias.z,0.0199999995529651") && debug.contains("doingBiasEstimation,1"); }));
    }
    truth = rig.run(truth, 0, t, 0.1);
    EXPECT_TRUE(rig.published.back().status & QJSensorFusionService::kBiasEstimation);
    QJMotionCore::runSync([&] { service.stop(); });
    service.setSampleCallback(nullptr, nullptr);
}

}  // namespace qj_sensor_fusion_service9_axis_tests
