#include "Shared/Motion/DeviceMotion/QJSensorFusionService.h"

#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"

#include <cmath>
#include <gtest/gtest.h>

#include <vector>

namespace {

class TestService final : public QJSensorFusionService {
public:
    TestService(const QJMotionSettings* settings, bool inDaemon)
        : QJSensorFusionService(1, settings, inDaemon) {}
    void start() override {}
    void stop() override {}
};

struct Delivered {
    std::vector<QJSensorFusionService::Sample> samples;
    std::vector<int32_t> types;
    std::vector<QJSensorFusionService::SensorStatus> statuses;
};

void onSample(const QJSensorFusionService::Sample& sample, int32_t type, void* context) {
    auto* d = static_cast<Delivered*>(context);
    d->samples.push_back(sample);
    d->types.push_back(type);
}

void onStatus(QJSensorFusionService::SensorStatus status, void* context) {
    static_cast<Delivered*>(context)->statuses.push_back(status);
}

} // namespace

TEST(QJSensorFusionServiceTest, IntervalsFromTheSettings) {
    struct Case {
        const char* name;
        bool inDaemon;
        std::vector<std::pair<std::string, QJFakeMotionSettings::Value>> settings;
        double accel, gyro, compass;
    };
    for (const Case& c : {
             Case{"daemon, no settings", true, {}, 0.02, 0.02, 0.01},
             Case{"elsewhere, no settings", false, {}, 0.01, 0.005, 0.01},
             Case{"daemon, not throttled",
                  true,
                  {{"DeviceMotionUseThrottledInterval", false}},
                  0.01,
                  0.005,
                  0.01},
             Case{"elsewhere, throttled",
                  false,
                  {{"DeviceMotionUseThrottledInterval", true}},
                  0.02,
                  0.02,
                  0.01},
             Case{"explicit",
                  true,
                  {{"DeviceMotionAccelerometerUpdateInterval", 0.04},
                   {"DeviceMotionGyroUpdateInterval", 0.0025},
                   {"DeviceMotionCompassUpdateInterval", 0.02}},
                  0.04,
                  0.0025,
                  0.02},
             Case{"not intervals",
                  true,
                  {{"DeviceMotionUseThrottledInterval", false},
                   {"DeviceMotionAccelerometerUpdateInterval", 1e-300},
                   {"DeviceMotionGyroUpdateInterval", -1e-300},
                   {"DeviceMotionCompassUpdateInterval", std::nan("")}},
                  0.01,
                  0.005,
                  0.01},
         }) {
        QJFakeMotionSettings settings;
        for (const auto& [key, value] : c.settings)
            settings.put(key, value);
        pvtest::LogCapture log;
        TestService service(&settings, c.inDaemon);
        EXPECT_DOUBLE_EQ(service.accelerometerUpdateInterval(), c.accel) << c.name;
        EXPECT_DOUBLE_EQ(service.gyroUpdateInterval(), c.gyro) << c.name;
        EXPECT_DOUBLE_EQ(service.compassUpdateInterval(), c.compass) << c.name;
        EXPECT_DOUBLE_EQ(service.updateInterval(), 0.005) << c.name;
        EXPECT_TRUE(log.contains("Starting device motion service 1"));
        EXPECT_TRUE(log.contains("GyroUpdateInterval,"));
    }
}

TEST(QJSensorFusionServiceTest, SamplesBeforeStartAreOnlyStored) {
    QJFakeMotionSettings settings;
    TestService service(&settings, false);
    QJSensorFusionService::Sample last;
    service.getLastSample(last);
    EXPECT_EQ(last.timestamp, -1.0);
    EXPECT_EQ(last.quaternion[3], 1.0f);
    EXPECT_EQ(last.status, 0);

    QJSensorFusionService::Sample s;
    s.timestamp = 12.5;
    s.quaternion[0] = 0.5f;
    Delivered delivered;
    EXPECT_FALSE(service.isRunning());
    service.publishSensorFusion(s);
    service.getLastSample(last);
    EXPECT_EQ(last.timestamp, 12.5);
    EXPECT_EQ(last.quaternion[0], 0.5f);

    service.setSampleCallback(onSample, &delivered);
    EXPECT_TRUE(service.isRunning());
    s.timestamp = 13;
    service.publishSensorFusion(s);
    ASSERT_EQ(delivered.samples.size(), 1u);
    EXPECT_EQ(delivered.samples[0].timestamp, 13.0);
    EXPECT_EQ(delivered.types[0], 1);
    service.setSampleCallback(nullptr, nullptr);
    service.publishSensorFusion(s);
    EXPECT_EQ(delivered.samples.size(), 1u);
}

TEST(QJSensorFusionServiceTest, StatusIsRecordedWithOrWithoutACallback) {
    QJFakeMotionSettings settings;
    TestService service(&settings, false);
    pvtest::LogCapture log;
    service.updateSensorStatus(2);
    EXPECT_EQ(service.sensorStatus(), 2);
    EXPECT_FALSE(log.contains("Set device motion sensor status"));
    Delivered delivered;
    service.setSensorStatusCallback(onStatus, &delivered);
    service.updateSensorStatus(1);
    EXPECT_EQ(service.sensorStatus(), 1);
    EXPECT_EQ(delivered.statuses, std::vector<QJSensorFusionService::SensorStatus>{1});
    EXPECT_TRUE(log.contains("Set device motion sensor status 1"));
}

TEST(QJSensorFusionServiceTest, LogDeviceMotionWritesTheBinaryLog) {
    for (bool logOn : {false, true}) {
        QJFakeMotionSettings settings;
        settings.put("LogDeviceMotion", logOn);
        qjtest::QJBinaryLogCapture binaryLog;
        TestService service(&settings, false);
        Delivered delivered;
        service.setSampleCallback(onSample, &delivered);
        QJSensorFusionService::Sample s;
        s.timestamp = 3;
        s.rotationRate[2] = 1.0f;
        service.publishSensorFusion(s);
        const std::vector<std::string> expected =
            logOn ? std::vector<std::string>{"GyroDt", "DeviceMotion"} : std::vector<std::string>{};
        EXPECT_EQ(binaryLog.typeNames(), expected);
        if (logOn) {
            const auto records = binaryLog.recordsOf<QJBinaryLogTypes::DeviceMotion>();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_NEAR(records[0].rotationRateZ, 57.29578, 1e-3); // degrees per second
        }
    }
}
