// The sensor recorder: rate requests and their refusal, the simulation's recording below the root, reads
// of a date range in time order and in batches, and the reader's handling of damaged lines.
#include "Platform/MotionFramework/JXSensorRecorder.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class SensorRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::HID::reset(); // an empty event system, whatever the device profile says
        pvsim::SensorRecorder::reset();
    }
    void TearDown() override { pvsim::SensorRecorder::reset(); }
    pvtest::TemporaryRoot root;
};

std::vector<double> times(JXSensorRecorderList& list, size_t batchSize, size_t* batches = nullptr) {
    std::vector<double> out;
    std::vector<JXSensorRecorderSample> batch;
    size_t n = 0;
    while (list.nextBatch(batch, batchSize)) {
        ++n;
        EXPECT_LE(batch.size(), batchSize);
        for (const auto& s : batch)
            out.push_back(s.startTime);
    }
    if (batches)
        *batches = n;
    return out;
}

TEST_F(SensorRecorder, RatesAreGrantedOrRefused) {
    JXSensorRecorder recorder;
    EXPECT_TRUE(recorder.setAccelSampleRate(100));
    EXPECT_TRUE(recorder.setGyroSampleRate(100));
    EXPECT_EQ(pvsim::SensorRecorder::accelRate(), 100);
    EXPECT_FALSE(recorder.setAccelSampleRate(-1));
    EXPECT_FALSE(recorder.setGyroSampleRate(JXSensorRecorder::kMaxRate + 1));
    EXPECT_EQ(pvsim::SensorRecorder::gyroRate(), 100);
    pvsim::SensorRecorder::setRefusesRates(true);
    EXPECT_FALSE(recorder.setAccelSampleRate(50));
    EXPECT_EQ(pvsim::SensorRecorder::accelRate(), 100);
}

TEST_F(SensorRecorder, RecordsOnlyWhileARateIsSetAndReadsARangeInOrder) {
    using K = JXSensorRecorderKind;
    EXPECT_FALSE(pvsim::SensorRecorder::record(K::Accelerometer, {10, 0, 0, 1})); // no rate yet
    JXSensorRecorder recorder;
    ASSERT_TRUE(recorder.setAccelSampleRate(100));
    for (double t : {12.0, 11.0, 13.5, 14.0})
        EXPECT_TRUE(pvsim::SensorRecorder::record(K::Accelerometer, {t, 0.1, 0.2, 1}));
    EXPECT_FALSE(pvsim::SensorRecorder::record(K::Gyroscope, {12.0, 1, 0, 0})); // gyroscope not recording
    struct stat st {};
    ASSERT_EQ(::stat(JXSensorRecorder::recordingPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(JXSensorRecorder::recordingPath().rfind(root.path(), 0) == 0);

    auto list = recorder.accelerometerDataFromDate(11.0, 13.5);
    EXPECT_EQ(times(*list, 700), (std::vector<double>{11.0, 12.0, 13.5}));
    EXPECT_EQ(recorder.gyroDataFromDate(0, 100)->count(), 0u);
    ASSERT_TRUE(recorder.setAccelSampleRate(0));
    EXPECT_FALSE(pvsim::SensorRecorder::record(K::Accelerometer, {15, 0, 0, 1}));
}

TEST_F(SensorRecorder, AFixtureIsReadInBatchesAndItsDamagedLineSkipped) {
    pvsim::SensorRecorder::useFixture(VD_SENSOR_RECORDER_FIXTURE);
    JXSensorRecorder recorder;
    auto accel = recorder.accelerometerDataFromDate(1000.0, 1004.99);
    EXPECT_EQ(accel->count(), 500u); // the line holding "inf" is not a sample
    size_t batches = 0;
    const auto t = times(*accel, 700, &batches);
    EXPECT_EQ(batches, 1u);
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
    auto gyro = recorder.gyroDataFromDate(1001.0, 1001.5);
    EXPECT_EQ(times(*gyro, 7, &batches).size(), 51u);
    EXPECT_EQ(batches, 8u);
}

TEST_F(SensorRecorder, TheReaderSkipsWhatIsNotASample) {
    const std::string text = "accel 1 0 0 1\n"
                             "gyro 1 0.5 0 0\r\n"
                             "\n# note\n"
                             "accel 2 0 0\n"       // a value short
                             "accel 3 0 0 1 9\n"   // one too many
                             "accel 4 nan 0 1\n"   // not finite
                             "accel 5 0x1 0 1\n"   // not a decimal number
                             "magnet 6 0 0 1\n"    // another sensor
                             "accel 0.5 0.25 0 1"; // no final newline, earlier than the first
    const auto parse = JXSensorRecorderParseText(text, JXSensorRecorderKind::Accelerometer, -1e9, 1e9);
    ASSERT_EQ(parse.samples.size(), 2u);
    EXPECT_EQ(parse.samples[0].startTime, 0.5);
    EXPECT_EQ(parse.samples[0].x, 0.25);
    EXPECT_EQ(parse.samples[1].startTime, 1.0);
    EXPECT_EQ(parse.malformedLines, 5u);
    // Formatting and reading back keeps every digit.
    const JXSensorRecorderSample s{123456789.01234567, 0.1, -2.5e-7, 1.0 / 3.0};
    const auto back =
        JXSensorRecorderParseText(JXSensorRecorderFormatLine(JXSensorRecorderKind::Gyroscope, s),
                                  JXSensorRecorderKind::Gyroscope, 0, 1e10);
    ASSERT_EQ(back.samples.size(), 1u);
    EXPECT_EQ(back.samples[0].startTime, s.startTime);
    EXPECT_EQ(back.samples[0].y, s.y);
    EXPECT_EQ(back.samples[0].z, s.z);
}

TEST_F(SensorRecorder, BoundedRandomInputNeverYieldsABadSample) {
    uint32_t seed = 7;
    const char alphabet[] = "accelgyro 0123456789.-+eEinfa\n\t#x";
    for (int round = 0; round < 200; ++round) {
        std::string text;
        for (int i = 0; i < 400; ++i) {
            seed = seed * 1664525u + 1013904223u;
            text.push_back(alphabet[(seed >> 16) % (sizeof alphabet - 1)]);
        }
        text += "\naccel 7 0 0 1\n";
        const auto parse =
            JXSensorRecorderParseText(text, JXSensorRecorderKind::Accelerometer, -1e300, 1e300);
        ASSERT_FALSE(parse.samples.empty());
        for (const auto& s : parse.samples)
            ASSERT_TRUE(std::isfinite(s.startTime) && std::isfinite(s.x) && std::isfinite(s.y) &&
                        std::isfinite(s.z));
    }
}

} // namespace

// The simulated recorder takes its samples from the simulated event system's accelerometer and gyroscope:
// a sensor nobody samples is started at the recording rate (and stopped with it), one that others
// sample keeps their interval, and the events are thinned to the rate.
TEST_F(SensorRecorder, TheSimulationRecordsTheSensorsEventsAtItsRate) {
    pvtest::VirtualClockScope clock;
    auto accel = pvsim::HID::addService({0xFF00, 3, true, 0, nullptr});
    auto gyro = pvsim::HID::addService({0xFF00, 9, true, 0, nullptr});
    const uint64_t accelID = HIDServiceClientGetRegistryID(accel), gyroID = HIDServiceClientGetRegistryID(gyro);
    ASSERT_TRUE(HIDServiceClientSetProperty(gyro, "ReportInterval", PVNumber::createSInt64(5000)));
    auto interval = [](uint64_t id) {
        auto n = PVCast<PVNumber>(pvsim::HID::writtenProperty(id, "ReportInterval"));
        int64_t v = -1;
        return n && n->getSInt64(v) ? v : -1;
    };
    JXSensorRecorder recorder;
    ASSERT_TRUE(recorder.setAccelSampleRate(50));
    ASSERT_TRUE(recorder.setGyroSampleRate(50));
    pvtest::drain();
    EXPECT_EQ(interval(accelID), 20000) << "started at the recording rate";
    EXPECT_EQ(interval(gyroID), 5000) << "sampled by another client: left as it is";

    const double start = clock.absoluteTime();
    for (int i = 0; i < 40; ++i) { // 400 Hz of gyroscope events for 0.1 s, 100 Hz of accelerometer
        const uint64_t now = PVMachAbsoluteTime();
        pvsim::HID::postEvent(gyroID, HIDEventCreate(kHIDEventTypeGyro, now, {0.1, 0.2, double(i)}));
        if (i % 4 == 0)
            pvsim::HID::postEvent(accelID, HIDEventCreate(kHIDEventTypeAccelerometer, now, {0, 0, -1}));
        pvtest::drain();
        clock.advance(0.0025);
    }
    auto gyroSamples = recorder.gyroDataFromDate(start - 1, start + 1);
    auto accelSamples = recorder.accelerometerDataFromDate(start - 1, start + 1);
    ASSERT_TRUE(gyroSamples && accelSamples);
    EXPECT_EQ(gyroSamples->count(), 5u) << "one in 20 ms of 0.1 s";
    EXPECT_EQ(accelSamples->count(), 5u);
    std::vector<JXSensorRecorderSample> batch;
    ASSERT_TRUE(accelSamples->nextBatch(batch));
    EXPECT_NEAR(batch[0].startTime, start, 1e-6);
    EXPECT_EQ(batch[0].z, -1);

    ASSERT_TRUE(recorder.setAccelSampleRate(0));
    ASSERT_TRUE(recorder.setGyroSampleRate(0));
    pvtest::drain();
    EXPECT_EQ(interval(accelID), 0) << "stopped with the recording";
    EXPECT_EQ(interval(gyroID), 5000);
}
