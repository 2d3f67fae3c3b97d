// The application-processor fusion services on test notifiers: samples enter through the sensors'
// notification 0 on the motion thread, estimates through a test estimator client.
#include "Shared/Motion/DeviceMotion/QJSensorFusionServiceAP.h"

#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_sensor_fusion_service_ap_tests {

namespace {

constexpr double kRadToDeg = 57.29577951308232;

class TestBiasClient final : public QJGyroBiasEstimatorClient {
public:
    QJGyroBiasEstimatorClientCallback callback = nullptr;
    void* context = nullptr;
    bool flag = false;
    int registrations = 0;

    void deliver(const QJMotionTypeGyroBiasAndVariance& e) {
        if (callback)
            callback(e, context);
    }

protected:
    void registerWithGyroBiasEstimatorPrivate(QJGyroBiasEstimatorClientCallback cb, bool f,
                                              void* ctx) override {
        callback = cb, flag = f, context = ctx, ++registrations;
    }
    void unregisterWithGyroBiasEstimatorPrivate(void* ctx) override {
        if (ctx == context)
            callback = nullptr, context = nullptr;
    }
};

// A sensor that runs at the fastest interval asked of it.
class TestSensor final : public QJMotionNotifier {
public:
    using QJMotionNotifier::QJMotionNotifier;

protected:
    PVTimeInterval minimumUpdateIntervalChanged(int, const PVTimeInterval& interval) override {
        return interval;
    }
};

struct Rig {
    TestSensor accelerometer{"TestAccelerometer", 1};
    TestSensor gyro{"TestGyro", 2};
    TestBiasClient biasClient;
    QJFakeMotionSettings settings;
    std::vector<QJSensorFusionService::Sample> published;

    QJSensorFusionSources sources() { return {&accelerometer, &gyro, &biasClient}; }

    static void onSample(const QJSensorFusionService::Sample& s, int32_t, void* context) {
        static_cast<Rig*>(context)->published.push_back(s);
    }
    void gyroSample(double t, double x, double y, double z) {
        QJGyro::Sample s;
        s.timestamp = t;
        s.rotationRate = {float(x), float(y), float(z)};
        QJMotionCore::runSync([&] { gyro.notifyClients(0, &s, sizeof s); });
    }
    void accelSample(double t, float x, float y, float z) {
        QJAccelerometer::Sample s;
        s.timestamp = t;
        s.acceleration = {x, y, z};
        QJMotionCore::runSync([&] { accelerometer.notifyClients(0, &s, sizeof s); });
    }
    ssize_t clients(QJMotionNotifier& n) {
        ssize_t count = 0;
        QJMotionCore::runSync([&] { count = n.numberOfClients(0); });
        return count;
    }
    // A device turning at a constant rate (rad/s, device axes) from the given attitude: 200 Hz gyro, 100 Hz
    // accelerometer reading the truth's gravity.
    JXAttitudeQuaternion run(JXAttitudeQuaternion truth, const JXAttitudeVector& rate, double& t,
                             double seconds, bool accelerometer) {
        const int steps = int(std::lround(seconds / 0.005));
        for (int i = 0; i < steps; ++i) {
            if (accelerometer && i % 2 == 0) {
                const JXAttitudeVector g = gravityFromQuaternion(truth);
                accelSample(t, float(g[0]), float(g[1]), float(g[2]));
            }
            t += 0.005;
            truth = composeQuaternions(
                rotationVectorToQuaternion({rate[0] * 0.005, rate[1] * 0.005, rate[2] * 0.005}), truth);
            gyroSample(t, rate[0] * kRadToDeg, rate[1] * kRadToDeg, rate[2] * kRadToDeg);
        }
        return truth;
    }
};

double angleTo(const QJSensorFusionService::Sample& s, const JXAttitudeQuaternion& q) {
    const double d = std::fabs(s.quaternion[0] * q[0] + s.quaternion[1] * q[1] + s.quaternion[2] * q[2] +
                               s.quaternion[3] * q[3]);
    return 2 * std::acos(std::min(1.0, d));
}

double gravityAngle(const QJSensorFusionService::Sample& s, const JXAttitudeQuaternion& truth) {
    const JXAttitudeVector a =
        gravityFromQuaternion({s.quaternion[0], s.quaternion[1], s.quaternion[2], s.quaternion[3]});
    const JXAttitudeVector b = gravityFromQuaternion(truth);
    return std::acos(std::min(1.0, a[0] * b[0] + a[1] * b[1] + a[2] * b[2]));
}

} // namespace

TEST(QJSensorFusionServiceLegacyTest, TheGyroOnlyConfigurationStartsLevelWithoutAccelerometer) {
    Rig rig;
    QJSensorFusionServiceLegacy service(false, 0, false, false, rig.sources(), &rig.settings, false);
    service.setSampleCallback(Rig::onSample, &rig);
    service.start();
    EXPECT_EQ(rig.clients(rig.accelerometer), 0);
    EXPECT_EQ(rig.clients(rig.gyro), 1);
    EXPECT_EQ(service.sensorStatus(), 2);
    EXPECT_EQ(rig.biasClient.registrations, 1);
    EXPECT_FALSE(rig.biasClient.flag);
    double t = 100;
    // Yaw at 30 degrees per second for 4 s from level: the truth is a turn of 2.094 rad about z.
    const JXAttitudeQuaternion truth = rig.run({0, 0, 0, 1}, {0, 0, 0.5236}, t, 4.0, false);
    ASSERT_EQ(rig.published.size(), 800u);
    const QJSensorFusionService::Sample& last = rig.published.back();
    EXPECT_LT(angleTo(last, truth), 1e-3);
    EXPECT_EQ(last.status, QJSensorFusionService::kInitialized);
    EXPECT_EQ(last.variant, 3);
    EXPECT_EQ(last.mode, 1);
    EXPECT_EQ(last.level, 255);
    EXPECT_NEAR(last.rotationRate[2], 0.5236, 1e-4);
    service.stop();
    EXPECT_EQ(rig.clients(rig.gyro), 0);
    EXPECT_EQ(rig.biasClient.callback, nullptr);
}

TEST(QJSensorFusionServiceLegacyTest, SixAxisAndGyttFollowTheTruth) {
    struct Case {
        int32_t type;
        bool biasFlag;
    };
    for (const Case& c : {Case{1, false}, Case{4, true}}) {
        Rig rig;
        QJSensorFusionServiceLegacy service(false, c.type, true, c.biasFlag, rig.sources(), &rig.settings,
                                            false);
        service.setSampleCallback(Rig::onSample, &rig);
        service.start();
        EXPECT_EQ(rig.clients(rig.accelerometer), 1);
        EXPECT_EQ(rig.biasClient.flag, c.biasFlag);
        double t = 50;
        const JXAttitudeQuaternion start = rotationVectorToQuaternion({0.3, -0.2, 0});
        const JXAttitudeQuaternion truth = rig.run(start, {0.2, 0.1, -0.3}, t, 10.0, true);
        EXPECT_LT(gravityAngle(rig.published.back(), truth), 0.01) << c.type;
        float ua[3];
        std::copy(rig.published.back().userAcceleration, rig.published.back().userAcceleration + 3, ua);
        for (float v : ua)
            EXPECT_LT(std::fabs(v), 0.02f);
        service.stop();
        EXPECT_EQ(rig.clients(rig.accelerometer), 0);
    }
}

TEST(QJSensorFusionServiceLegacyTest, AGyroGapResetsOnlyInTheBackground) {
    for (bool background : {false, true}) {
        Rig rig;
        pvtest::LogCapture log;
        QJSensorFusionServiceLegacy service(false, 1, true, false, rig.sources(), &rig.settings, false);
        service.setSampleCallback(Rig::onSample, &rig);
        service.start();
        double t = 10;
        rig.run(rotationVectorToQuaternion({0.2, 0, 0}), {0, 0, 0}, t, 1.0, true);
        ASSERT_TRUE(service.filter().isInitialized());
        service.applicationStateChanged(!background);
        rig.gyroSample(t + 0.2, 0, 0, 0);
        EXPECT_TRUE(log.contains("Large time gap, 0.2"));
        EXPECT_EQ(log.contains("Reset while backgrounded"), background);
        EXPECT_EQ(service.filter().isInitialized(), !background);
        rig.gyroSample(t + 0.3, 0, 0, 0); // 0.1 s: not a large gap
        EXPECT_EQ(log.count("Large time gap"), 1u);
        // The sample that saw the gap still carries the attitude from before; the next one the reset.
        EXPECT_EQ((rig.published.back().status & QJSensorFusionService::kInitialized) != 0, !background);
    }
}

TEST(QJSensorFusionServiceLegacyTest, BiasEstimatesReachTheFilterOnTheMotionThread) {
    Rig rig;
    QJSensorFusionServiceLegacy service(false, 0, false, false, rig.sources(), &rig.settings, false);
    service.setSampleCallback(Rig::onSample, &rig);
    service.start();
    QJMotionTypeGyroBiasAndVariance e;
    e.bias[2] = 0.01f;
    e.variance[0] = e.variance[1] = e.variance[2] = 1e-6f;
    e.doingBiasEstimation = true;
    rig.biasClient.deliver(e);
    pvtest::drain();
    EXPECT_FLOAT_EQ(service.latestGyroBias().bias[2], 0.01f);
    EXPECT_NEAR(service.filter().bias()[2], 0.01, 1e-9);
    // The gyro reads the bias only: the device is still.
    double t = 1;
    rig.gyroSample(t, 0, 0, 0.01 * kRadToDeg);
    EXPECT_NEAR(rig.published.back().rotationRate[2], 0.0f, 1e-6);
    EXPECT_TRUE(rig.published.back().status & QJSensorFusionService::kBiasEstimation);
}

// Two services registered at once through the process's estimator client each keep their handler: both
// hear an estimate, and the one that stops takes only its own registration away.
TEST(QJSensorFusionServiceLegacyTest, ServicesRegisteredAtOnceEachKeepTheirEstimates) {
    Rig rig;
    QJSensorFusionSources sources = rig.sources();
    sources.biasClient = QJGyroBiasEstimatorClient::instance();
    ASSERT_NE(sources.biasClient, nullptr);
    QJSensorFusionServiceLegacy first(false, 0, false, false, sources, &rig.settings, false);
    QJSensorFusionServiceLegacy second(false, 0, false, false, sources, &rig.settings, false);
    first.start();
    second.start();
    auto relay = [](float z) {
        QJMotionTypeGyroBiasAndVariance e;
        e.bias[2] = z;
        e.variance[0] = e.variance[1] = e.variance[2] = 1e-6f;
        QJMotionCore::runSync([e] { QJGyroBiasEstimator::instance().notifySPUClients(e, 25, 0); });
        pvtest::drain();
    };
    relay(0.02f);
    EXPECT_FLOAT_EQ(first.latestGyroBias().bias[2], 0.02f);
    EXPECT_FLOAT_EQ(second.latestGyroBias().bias[2], 0.02f);
    first.stop();
    relay(0.03f);
    EXPECT_FLOAT_EQ(first.latestGyroBias().bias[2], 0.02f);
    EXPECT_FLOAT_EQ(second.latestGyroBias().bias[2], 0.03f);
    second.stop();
}

TEST(QJSensorFusionServiceLegacyTest, AnEstimateAfterTheServiceIsGoneIsDropped) {
    Rig rig;
    auto service = std::make_unique<QJSensorFusionServiceLegacy>(false, 0, false, false, rig.sources(),
                                                                 &rig.settings, false);
    service->start();
    auto callback = rig.biasClient.callback;
    auto context = rig.biasClient.context;
    QJMotionTypeGyroBiasAndVariance e;
    // Hold the motion thread so the hop is still queued when the service goes.
    QJMotionCore::runSync([&] {
        callback(e, context);
        service.reset();
    });
    pvtest::drain();
    SUCCEED();
}

TEST(QJSensorFusionService6AxisAPTest, StartsBothSensorsAndFollowsTheTruth) {
    Rig rig;
    QJSensorFusionService6AxisAP service(1, rig.sources(), &rig.settings, false);
    service.setSampleCallback(Rig::onSample, &rig);
    service.start();
    EXPECT_EQ(rig.clients(rig.accelerometer), 1);
    EXPECT_EQ(rig.clients(rig.gyro), 1);
    QJMotionTypeGyroBiasAndVariance e;
    e.variance[0] = e.variance[1] = e.variance[2] = 1e-6f;
    rig.biasClient.deliver(e);
    pvtest::drain();
    double t = 20;
    const JXAttitudeQuaternion start = rotationVectorToQuaternion({-0.25, 0.35, 0});
    JXAttitudeQuaternion truth = rig.run(start, {0, 0, 0}, t, 1.0, true);
    EXPECT_TRUE(rig.published.back().status & QJSensorFusionService::kInitialized);
    truth = rig.run(truth, {0.1, -0.2, 0.3}, t, 10.0, true);
    EXPECT_LT(gravityAngle(rig.published.back(), truth), 0.03);
    EXPECT_NEAR(rig.published.back().rotationRate[1], -0.2, 1e-4);
    service.stop();
    EXPECT_EQ(rig.clients(rig.accelerometer), 0);
    EXPECT_EQ(rig.clients(rig.gyro), 0);
}

// A sensor or estimate that is not a number (a failed read, a broken estimate) is dropped at the
// filter's inputs: the attitude goes on from the samples around it.
TEST(QJSensorFusionService6AxisAPTest, AValueThatIsNotANumberLeavesTheAttitudeFollowingTheTruth) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(Rig&, double)> inject;
    };
    const std::vector<Case> cases = {
        {"gyro", [](Rig& rig, double t) { rig.gyroSample(t, 0, kNaN, 0); }},
        {"gyro infinite", [](Rig& rig, double t) { rig.gyroSample(t, std::numeric_limits<double>::infinity(), 0, 0); }},
        {"accelerometer", [](Rig& rig, double t) { rig.accelSample(t, kNaN, 0, -1); }},
        {"bias",
         [](Rig& rig, double) {
             QJMotionTypeGyroBiasAndVariance e;
             e.bias[2] = kNaN;
             e.variance[0] = e.variance[1] = e.variance[2] = 1e-6f;
             rig.biasClient.deliver(e);
             pvtest::drain();
         }},
        {"bias variance",
         [](Rig& rig, double) {
             QJMotionTypeGyroBiasAndVariance e;
             e.variance[0] = e.variance[1] = kNaN;
             e.variance[2] = 1e-6f;
             rig.biasClient.deliver(e);
             pvtest::drain();
         }},
    };
    for (const Case& c : cases) {
        Rig rig;
        QJSensorFusionService6AxisAP service(1, rig.sources(), &rig.settings, false);
        service.setSampleCallback(Rig::onSample, &rig);
        service.start();
        QJMotionTypeGyroBiasAndVariance e;
        e.variance[0] = e.variance[1] = e.variance[2] = 1e-6f;
        rig.biasClient.deliver(e);
        pvtest::drain();
        double t = 20;
        JXAttitudeQuaternion truth = rig.run(rotationVectorToQuaternion({-0.25, 0.35, 0}), {0, 0, 0}, t, 1.0, true);
        truth = rig.run(truth, {0.1, -0.2, 0.3}, t, 2.0, true);
        c.inject(rig, t);
        truth = rig.run(truth, {0.1, -0.2, 0.3}, t, 5.0, true);
        const QJSensorFusionService::Sample& last = rig.published.back();
        for (float v : last.quaternion)
            EXPECT_TRUE(std::isfinite(v)) << c.name;
        EXPECT_LT(gravityAngle(last, truth), 0.03) << c.name;
        EXPECT_NEAR(last.rotationRate[1], -0.2, 1e-4) << c.name;
        service.stop();
    }
}

namespace {

struct StatusLog {
    std::vector<QJSensorFusionService::SensorStatus> statuses;
    static void onStatus(QJSensorFusionService::SensorStatus status, void* context) {
        static_cast<StatusLog*>(context)->statuses.push_back(status);
    }
};

} // namespace

TEST(QJSensorFusionService3AxisDynamicGyroTest, TheGyroFollowsStillnessAndMotion) {
    using Statuses = std::vector<QJSensorFusionService::SensorStatus>;
    struct Case {
        bool tablet;
        // The still accelerometer sample (every 21 ms, so that no time falls on a timeout) at which the
        // status drops, counted from the first; the window counts as moving until it holds 8.
        int toOne;
        int toZero;
    };
    // Not a tablet: the last moving sample is the 7th (t = 0.126 s); still beyond 0.126 + 0.25 s, then
    // beyond 0.126 + 0.5 s. A tablet: both at 0.5 s, the second on the next still sample.
    for (const Case& c : {Case{false, 19, 31}, Case{true, 31, 32}}) {
        Rig rig;
        StatusLog log;
        QJSensorFusionService3AxisDynamicGyro service(false, 8, rig.sources(), &rig.settings, false,
                                                      c.tablet);
        EXPECT_DOUBLE_EQ(service.stationaryTimeout(), c.tablet ? 0.5 : 0.25);
        service.setSampleCallback(Rig::onSample, &rig);
        service.setSensorStatusCallback(StatusLog::onStatus, &log);
        service.start();
        EXPECT_EQ(rig.clients(rig.gyro), 2); // feed and keep-alive
        EXPECT_EQ(rig.clients(rig.accelerometer), 1);
        double t = 0;
        int sample = 0;
        auto still = [&] {
            rig.accelSample(t, 0, 0, -1);
            pvtest::drain();
            ++sample;
            t = 0.021 * sample;
        };
        while (sample < c.toOne - 1)
            still();
        EXPECT_EQ(service.sensorStatus(), 2) << c.tablet;
        still();
        EXPECT_EQ(service.sensorStatus(), 1) << c.tablet << " " << sample;
        EXPECT_EQ(rig.clients(rig.gyro), 1); // the keep-alive only
        const std::size_t published = rig.published.size();
        rig.gyroSample(t, 0, 0, 10);
        EXPECT_EQ(rig.published.size(), published); // nothing while the feed is off
        while (sample < c.toZero - 1)
            still();
        EXPECT_EQ(service.sensorStatus(), 1) << c.tablet;
        still();
        EXPECT_EQ(service.sensorStatus(), 0) << c.tablet << " " << sample;
        EXPECT_EQ(rig.clients(rig.gyro), 0);
        EXPECT_EQ(rig.biasClient.callback, nullptr);
        // Motion brings everything back.
        rig.accelSample(t, 0.3f, 0, -0.9f);
        pvtest::drain();
        EXPECT_EQ(service.sensorStatus(), 2);
        EXPECT_EQ(rig.clients(rig.gyro), 2);
        EXPECT_NE(rig.biasClient.callback, nullptr);
        EXPECT_EQ(log.statuses, (Statuses{2, 1, 0, 2}));
        rig.gyroSample(t + 0.005, 0, 0, 10);
        ASSERT_FALSE(rig.published.empty());
        EXPECT_EQ(rig.published.back().variant, 2);
        EXPECT_EQ(rig.published.back().mode, 0);
        service.stop();
        EXPECT_EQ(rig.clients(rig.gyro), 0);
        EXPECT_EQ(rig.clients(rig.accelerometer), 0);
    }
}

}  // namespace qj_sensor_fusion_service_ap_tests

namespace qj_sensor_fusion_service_ap_tests {

// The transitions are posted from the accelerometer callback; a stop (and a start) that comes between the
// sample and its posted step must not be undone by that step: a stopped service keeps no gyro, and a
// restarted one keeps the gyro its start asked for.
TEST(QJSensorFusionService3AxisDynamicGyroTest, APostedTransitionDoesNotOutliveItsRun) {
    struct Case {
        const char* name;
        int stillSamples;     // still samples delivered and settled first (every 21 ms)
        float x, z;           // the sample that posts the step, delivered with the stop
        bool restart;         // start again in the same motion-thread turn
        QJSensorFusionService::SensorStatus status; // after the posted step has run
        ssize_t gyroClients;
        bool biasRegistered;
    };
    // 31 still samples take a watch to status 0, and the 19th posts the step to status 1 (see above).
    for (const Case& c : {Case{"motion posts the resume, then stop", 31, 0.3f, -0.9f, false, 0, 0, false},
                          Case{"stillness posts feed-off, then stop and start", 18, 0, -1, true, 2, 2, true}}) {
        Rig rig;
        StatusLog log;
        QJSensorFusionService3AxisDynamicGyro service(false, 8, rig.sources(), &rig.settings, false, false);
        service.setSampleCallback(Rig::onSample, &rig);
        service.setSensorStatusCallback(StatusLog::onStatus, &log);
        service.start();
        double t = 0;
        for (int sample = 0; sample < c.stillSamples;) {
            rig.accelSample(t, 0, 0, -1);
            pvtest::drain();
            t = 0.021 * ++sample;
        }
        QJMotionCore::runSync([&] {
            QJAccelerometer::Sample s;
            s.timestamp = t;
            s.acceleration = {c.x, 0, c.z};
            rig.accelerometer.notifyClients(0, &s, sizeof s);
            service.stop();
            if (c.restart)
                service.start();
        });
        pvtest::drain();
        EXPECT_EQ(service.sensorStatus(), c.status) << c.name;
        EXPECT_EQ(rig.clients(rig.gyro), c.gyroClients) << c.name;
        EXPECT_EQ(rig.biasClient.callback != nullptr, c.biasRegistered) << c.name;
        service.stop();
        EXPECT_EQ(rig.clients(rig.gyro), 0) << c.name;
    }
}

} // namespace qj_sensor_fusion_service_ap_tests
