// The accelerometer from the simulated HID service to its dispatchers: the device and its intervals, the
// decoding (shake events dropped, other types ignored), the logging switch, the platform without an
// accelerometer, and the integration-sampling dispatcher's rules.
#include "Shared/Motion/Notifiers/QJAccelerometer.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Core/PVCore.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_accelerometer_tests {

namespace {

constexpr QJPlatformInfo::Hardware kWatchWithSensors = 52; // accelerometer, gyro, magnetometer, pressure

class BoolSettings final : public QJMotionSettings {
public:
    explicit BoolSettings(std::map<std::string, int64_t> values) : fValues(std::move(values)) {}
    bool getInteger(const std::string& key, int64_t& value) const override {
        auto it = fValues.find(key);
        if (it == fValues.end())
            return false;
        value = it->second;
        return true;
    }
    bool getBool(const std::string& key, bool& value) const override {
        int64_t v = 0;
        if (!getInteger(key, v))
            return false;
        value = v != 0;
        return true;
    }

private:
    std::map<std::string, int64_t> fValues;
};

void collect(const QJAccelerometer::Sample* sample, void* context) {
    static_cast<std::vector<QJAccelerometer::Sample>*>(context)->push_back(*sample);
}

HIDEventRef accelEvent(double seconds, double x, double y, double z, double subtype = 0) {
    return HIDEventCreate(kHIDEventTypeAccelerometer, uint64_t(std::llround(seconds * 1e9)),
                          {x, y, z, subtype});
}

class AccelerometerTest : public pvtest::VirtualClockTest {
protected:
    AccelerometerTest() {
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting(kWatchWithSensors);
    }
    ~AccelerometerTest() override {
        QJMotionCore::runSync([this] {
            fDispatcher.reset();
            fAccelerometer.reset();
        });
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting();
    }

    void start(const QJMotionSettings* settings = nullptr, double interval = 0.01) {
        QJMotionCore::runSync([&] { fAccelerometer = std::make_unique<QJAccelerometer>(settings); });
        fDispatcher = std::make_unique<CallbackDispatcher<QJAccelerometer::Sample>>(&collect, &fSamples);
        ASSERT_TRUE(fAccelerometer->addDispatcher(0, fDispatcher.get(), interval));
    }

    uint64_t service() {
        pvsim::HID::ServiceDescription description;
        description.usagePage = 0xFF00;
        description.usage = 3;
        description.registryID = 0xACC;
        pvsim::HID::addService(description);
        return 0xACC;
    }

    std::unique_ptr<QJAccelerometer> fAccelerometer;
    std::unique_ptr<CallbackDispatcher<QJAccelerometer::Sample>> fDispatcher;
    std::vector<QJAccelerometer::Sample> fSamples;
    qjtest::QJBinaryLogCapture fBinaryLog;
};

} // namespace

TEST_F(AccelerometerTest, SamplesReachTheDispatchersAndShakeEventsAreDropped) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    const uint64_t id = service();
    start();
    EXPECT_TRUE(PVEqual(pvsim::HID::writtenProperty(id, "ReportInterval"), PVNumber::createSInt32(10000)));
    EXPECT_TRUE(PVEqual(pvsim::HID::writtenProperty(id, "BatchInterval"), PVNumber::createSInt32(10000)));
    pvsim::HID::postEvents(id, {accelEvent(2.0, 0.01, -0.02, -1), accelEvent(2.01, 0.5, 0.5, 0.5, 1),
                                HIDEventCreate(kHIDEventTypeGyro, 2020000000, {1, 2, 3}),
                                accelEvent(2.03, 0.25, 0, -0.75)});
    pvtest::drain();
    ASSERT_EQ(fSamples.size(), 2u);
    EXPECT_DOUBLE_EQ(fSamples[0].timestamp, 2.0);
    EXPECT_EQ(fSamples[0].acceleration.x, 0.01f);
    EXPECT_EQ(fSamples[0].acceleration.z, -1.0f);
    EXPECT_DOUBLE_EQ(fSamples[1].timestamp, 2.03);
    EXPECT_EQ(fSamples[1].acceleration.z, -0.75f);
    EXPECT_EQ(log.count("Received shake data, discarding."), 1u);
    EXPECT_EQ(log.count("[Accelerometer] x,"), 2u);
    // "LogAccelerometer" is off by default: every sample delivered, no log record written.
    EXPECT_FALSE(fAccelerometer->logsToFile());
    EXPECT_TRUE(fBinaryLog.records().empty());

    // The last dispatcher leaving asks for no reports.
    fAccelerometer->removeDispatcher(0, fDispatcher.get());
    EXPECT_TRUE(PVEqual(pvsim::HID::writtenProperty(id, "ReportInterval"), PVNumber::createSInt32(0)));
}

TEST_F(AccelerometerTest, WithLoggingOnEverySampleIsAlsoWrittenToTheBinaryLog) {
    const uint64_t id = service();
    BoolSettings settings({{"LogAccelerometer", 1}});
    start(&settings);
    pvsim::HID::postEvents(id, {accelEvent(3.0, 1, 2, 3), accelEvent(3.01, 4, 5, 6)});
    pvtest::drain();
    EXPECT_EQ(fSamples.size(), 2u);
    auto records = fBinaryLog.recordsOf<QJBinaryLogTypes::Accel>();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(fBinaryLog.records().size(), 2u);
    EXPECT_EQ(records[1].x, 4);
    EXPECT_EQ(records[1].z, 6);
    EXPECT_NEAR(records[1].timestamp, 3.01, 1e-12);
    EXPECT_NEAR(records[1].Time, clock.absoluteTime(), 1e-6);
}

TEST_F(AccelerometerTest, TheTraceIsPlayedAtTheRequestedRate) {
    service();
    pvsim::HID::Trace trace;
    trace.sensors.push_back({"accel", 0xFF00, 3, 13});
    for (int i = 0; i < 100; ++i)
        trace.samples.push_back({i * 0.01, 0, {0, 0, -1 - i * 0.001}});
    pvsim::HID::playTrace(std::move(trace));
    start(nullptr, 0.02);
    clock.advance(1.0001);
    EXPECT_EQ(fSamples.size(), 50u);
    for (size_t i = 1; i < fSamples.size(); ++i)
        EXPECT_NEAR(fSamples[i].timestamp - fSamples[i - 1].timestamp, 0.02, 1e-9);
}

TEST_F(AccelerometerTest, APlatformWithoutAnAccelerometerHasNone) {
    pvtest::LogCapture log;
    QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::kHardwareSimulator); // no motion providers
    EXPECT_EQ(QJAccelerometer::instance(), nullptr);
    start();
    EXPECT_EQ(fAccelerometer->device(), nullptr);
    EXPECT_TRUE(log.contains("Accel unavailable, unable to establish hid interface"));
    EXPECT_TRUE(pvsim::HID::journalOf("HIDEventSystemClientCreateWithType").empty());
}

TEST(AccelerometerIntegratorTest, EmitsTheMeanOnMotionNeverTwiceWithinTheMinimumInterval) {
    // Tmax 0.5 s, alpha 0.1, threshold 0.005 (g·s of integrated high-passed motion).
    QJAccelerometerIntegrator integrator(0.5, 0.1, 0.005);
    struct Step {
        double t;
        float x;
        bool emits;
        float mean; // x of the emitted mean
    } steps[] = {
        {0.02, 5, false, 0},  // within 0.04 s of the start (the last emission is at 0)
        {0.03, -5, false, 0}, // moving, still within
        {0.06, 9, true, 3},   // a jolt after 0.04 s: the mean of the three samples so far
        {0.08, -9, false, 0}, // moving, but within 0.04 s of that emission
        {0.09, 9, false, 0},  {0.11, -9, true, -3}, // the mean since the last emission only
    };
    for (const auto& step : steps) {
        QJMotionTypeAcceleration out;
        EXPECT_EQ(integrator.update({step.x, 0, 0}, step.t, out), step.emits) << step.t;
        if (step.emits) {
            EXPECT_FLOAT_EQ(out.x, step.mean) << step.t;
        }
    }
}

TEST(AccelerometerIntegratorTest, AtRestItEmitsOnlyAfterTheMaximumInterval) {
    QJAccelerometerIntegrator integrator(0.5, 0.1, 0.005);
    std::vector<int> emittedAt;
    for (int i = 1; i <= 40; ++i) {
        QJMotionTypeAcceleration out;
        if (integrator.update({0.25f, 0, -1}, i * 0.03, out)) {
            emittedAt.push_back(i);
            EXPECT_FLOAT_EQ(out.x, 0.25f);
            EXPECT_FLOAT_EQ(out.z, -1.0f);
        }
    }
    // 0.51 s is the first sample more than 0.5 s after 0, then 1.02 s after 0.51 s.
    EXPECT_EQ(emittedAt, (std::vector<int>{17, 34}));
}

// Every bound is strict: exactly the minimum interval, the maximum interval or the threshold does not
// emit. The first sample only seeds the low-pass filter, so it adds nothing to the integrals.
TEST(AccelerometerIntegratorTest, BoundsAreStrictAndTheFirstSampleSeedsTheFilter) {
    struct Sample {
        double t;
        float x;
    };
    struct Case {
        const char* name;
        double maximumInterval, alpha, threshold;
        std::vector<Sample> samples;
        std::vector<bool> emits;
    };
    // With alpha 0.5, x 0 then 1 a quarter second later integrates 0.25 * (1 - 0.5) = 0.125 exactly.
    const std::vector<Case> cases = {
        {"integral exactly at the threshold", 10, 0.5, 0.125, {{0.25, 0}, {0.5, 1}}, {false, false}},
        {"integral just above the threshold", 10, 0.5, 0.124, {{0.25, 0}, {0.5, 1}}, {false, true}},
        {"exactly the maximum interval at rest", 0.5, 0.5, 1, {{0.25, 1}, {0.5, 1}, {0.75, 1}}, {false, false, true}},
        {"first sample adds nothing even with threshold 0", 10, 0.5, 0, {{0.25, 5}}, {false}},
        {"exactly the minimum interval after the start", 0.01, 0.5, 1, {{0.04, 1}, {0.0625, 1}}, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJAccelerometerIntegrator integrator(c.maximumInterval, c.alpha, c.threshold);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            QJMotionTypeAcceleration out;
            EXPECT_EQ(integrator.update({c.samples[i].x, 0, 0}, c.samples[i].t, out), c.emits[i]) << i;
        }
    }
    EXPECT_EQ(QJAccelerometerIntegrator::kMinimumInterval, 0.04);
}

TEST(AccelerometerIntegratorTest, TheDispatcherHandsOnTheEmittedMeanWithTheSampleTime) {
    std::vector<QJAccelerometer::Sample> emitted;
    QJAccelerometerIntegrationSamplingDispatcher dispatcher(
        [](const QJAccelerometer::Sample& sample, void* context) {
            static_cast<std::vector<QJAccelerometer::Sample>*>(context)->push_back(sample);
        },
        &emitted, 0.1, 0.5, 100);
    for (int i = 1; i <= 12; ++i) {
        QJAccelerometer::Sample sample;
        sample.timestamp = i * 0.01;
        sample.acceleration = {float(i), 0, 0};
        dispatcher.dispatchData(0, &sample, sizeof sample);
    }
    // Only the maximum interval makes it emit (the threshold is out of reach): at 0.11 s, samples 1..11.
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_DOUBLE_EQ(emitted[0].timestamp, 0.11);
    EXPECT_FLOAT_EQ(emitted[0].acceleration.x, 6.0f);
}

}  // namespace qj_accelerometer_tests
