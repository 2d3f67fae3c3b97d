/*
 * Feeds batches of accelerometer and gyroscope samples to the inertial feeder and checks what
 * reaches the receiver, what is logged and which time stamp is kept as the reference for the next
 * batch. The fixture's handler runs a device command at once on a recording device, so results are
 * read as soon as process returns. The reference is carried from batch to batch, so the order and
 * the time stamps of the calls within a test matter. Tests that change a setting do so first and
 * then make a feeder of their own.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceInertial.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/AssistanceLog/Tests/AssistanceLogTestSupport.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using Kind = QJGnssAssistanceInertial;

class InertialDevice final : public QJGnssUnknownDevice {
public:
    // One entry per injection call: its size counts batches, and the size of an entry counts the
    // samples that got through.
    std::vector<GNSS::RawSensorSampleVector> injected;
    void injectRawSensorSamples(const GNSS::RawSensorSampleVector& samples) override {
        injected.push_back(samples);
    }
};

class AssistanceInertialTests : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    InertialDevice device;
    // Declared last, so it is built when the log is already capturing and destroyed before the
    // device its handler refers to.
    std::unique_ptr<QJGnssAssistanceInertial> feeder = make();

    std::unique_ptr<QJGnssAssistanceInertial> make() {
        return std::make_unique<QJGnssAssistanceInertial>([this](QJGnssDeviceCommand command) {
            command(device);
            return true;
        });
    }
    void TearDown() override {
        // The settings object is shared by the process, so a key left behind would still be set
        // when the next test makes its feeder.
        for (const char* key : {"GpsForceDisableINS", "GpsLogInertialSensors", "GpsLoggingVerbose"})
            QJDaemonSettings::instance()->remove(key);
    }
    // n samples of one sensor every 0.01 s from t0.
    static GNSS::RawSensorSampleVector batch(uint8_t type, double t0, int n = 10, float value = 1) {
        // With the defaults a batch from 100.0 ends at 100.09, so one from 100.10 follows it
        // without gap or overlap.
        GNSS::RawSensorSampleVector v;
        for (int i = 0; i < n; ++i)
            v.push_back({t0 + 0.01 * i, type, value, value, value});
        return v;
    }
};

TEST_F(AssistanceInertialTests, OneOldSampleIsDroppedTwoDiscardTheBatch) {
    feeder->process(batch(Kind::kGyro, 100.0));
    ASSERT_EQ(device.injected.size(), 1u);
    auto next = batch(Kind::kGyro, 100.10);
    next[3].timestamp = 100.05; // older than the last injected sample
    feeder->process(next);
    ASSERT_EQ(device.injected.size(), 2u);
    // Only the old sample is taken out: 10 - 1 = 9 are injected.
    EXPECT_EQ(device.injected[1].size(), 9u);
    auto worse = batch(Kind::kGyro, 100.20);
    // The reference is 100.19 by now, the end of the second batch. Both altered samples are older
    // than that, and with two of them the eight good ones are refused as well.
    worse[3].timestamp = 100.05;
    worse[6].timestamp = 100.06;
    feeder->process(worse);
    EXPECT_EQ(device.injected.size(), 2u);
    EXPECT_EQ(log.count("sample block discarded"), 1u);
    EXPECT_DOUBLE_EQ(feeder->lastGyroSample().timestamp, 100.19); // unchanged by the discarded batch
}

TEST_F(AssistanceInertialTests, ASensorClockRebootIsTakenUpByTheNextBatch) {
    feeder->process(batch(Kind::kAccel, 500.0));
    feeder->process(batch(Kind::kAccel, 3.0)); // all before the last time stamp
    EXPECT_EQ(device.injected.size(), 1u);
    EXPECT_EQ(log.count("#Warning,GPSSENSOR,timeReset"), 1u);
    // The refused batch still moves the reference, from 500.09 back to 3.09. Without that, every
    // batch after the sensor clock's restart would look old and be refused too.
    EXPECT_DOUBLE_EQ(feeder->lastAccelSample().timestamp, 3.09);
    feeder->process(batch(Kind::kAccel, 3.10));
    EXPECT_EQ(device.injected.size(), 2u);
}

TEST_F(AssistanceInertialTests, AccelerometerAndGyroscopeKeepSeparateReferences) {
    feeder->process(batch(Kind::kGyro, 900.0));
    feeder->process(batch(Kind::kAccel, 10.0)); // far behind the gyroscope: still taken
    ASSERT_EQ(device.injected.size(), 2u);
    EXPECT_EQ(device.injected[1].front().sensorType, Kind::kAccel);
    EXPECT_DOUBLE_EQ(feeder->lastAccelSample().timestamp, 10.09);
    EXPECT_NEAR(feeder->lastGyroSample().timestamp, 900.09, 1e-9);
}

TEST_F(AssistanceInertialTests, RefusedBatches) {
    feeder->process({});
    EXPECT_EQ(log.count("GPSSENSOR,no inertial sensor samples"), 1u);
    feeder->process(batch(3, 1.0));
    EXPECT_EQ(log.count("GPSSENSOR,type error,neither Accel nor Gyro"), 1u);
    // The only sample has a NaN axis, so nothing usable is left in the batch.
    feeder->process({{1.0, Kind::kAccel, NAN, 0, 0}});
    EXPECT_EQ(log.count("GPSSENSOR,allSensorSampleBAD"), 1u);
    feeder->feedAirborneActivity(true);
    feeder->process(batch(Kind::kAccel, 1.0));
    EXPECT_TRUE(device.injected.empty());
    feeder->feedAirborneActivity(false);
    // The same time stamps pass now, so the batch refused while airborne did not move the
    // reference; had it done so, nine of these ten samples would count as old.
    feeder->process(batch(Kind::kAccel, 1.0));
    EXPECT_EQ(device.injected.size(), 1u);
}

TEST_F(AssistanceInertialTests, ForceDisabledChecksAndLogsButNeverInjects) {
    QJDaemonSettings::instance()->setUnsigned("GpsForceDisableINS", 1);
    auto disabled = make();
    EXPECT_EQ(log.count("#Warning force INS disabled, do not inject sensor data."), 1u);
    // An entry in the assistance log is expected at level 1 and none at level 0, although the
    // feeder handles both batches alike.
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        assistancelogtest::ScopedAssistanceLog assistance(true, level,
                                                          "test-assistance-" + std::to_string(level));
        // The second batch starts at 11.0, after the first one's end at 10.09, so neither is
        // refused for its age.
        disabled->process(batch(Kind::kAccel, 10.0 + level));
        EXPECT_EQ(assistance.entries().size(), level == 1 ? 1u : 0u);
    }
    EXPECT_TRUE(device.injected.empty());
    // The reference follows the batches even though none is injected: 11.0 + 9 * 0.01 = 11.09.
    EXPECT_DOUBLE_EQ(disabled->lastAccelSample().timestamp, 11.09);
}

TEST_F(AssistanceInertialTests, TheExpectedGyroscopeInterval) {
    feeder->process(batch(Kind::kGyro, 1.0)); // as the feeder starts: 0
    EXPECT_EQ(log.count("GPSSENSOR,invalidInterval,0.000"), 1u);
    // An interval of 0 is reported but does not hold the batch back.
    EXPECT_EQ(device.injected.size(), 1u);
    feeder->setExpectedGyroInterval(0.01); // the 100 Hz stream the controller starts
    feeder->process(batch(Kind::kGyro, 1.1));
    // The count covers the whole test, so 1 means that the second batch added no such line,
    // whatever interval it might have named.
    EXPECT_EQ(log.count("GPSSENSOR,invalidInterval"), 1u);
    EXPECT_EQ(device.injected.size(), 2u);
}

TEST_F(AssistanceInertialTests, SpikeRepairWhenEnabled) {
    QJDaemonSettings::instance()->setUnsigned("GpsLoggingVerbose", 1);
    auto repairing = make();
    repairing->setExpectedGyroInterval(0.01);
    repairing->setSpikeMitigationEnabled(true);
    auto spiky = batch(Kind::kGyro, 1.0, 5, 0);
    spiky[2].x = 500; // 50000 deg/s per s up, then down again
    spiky[3].y = 100; // 10000 deg/s per s: not a spike
    repairing->process(spiky);
    ASSERT_EQ(device.injected.size(), 1u);
    // The spike is replaced by a value in line with its neighbours, which are both 0 on this axis;
    // the sample itself stays in the batch.
    EXPECT_FLOAT_EQ(device.injected[0][2].x, 0);
    EXPECT_FLOAT_EQ(device.injected[0][3].y, 100);
    EXPECT_EQ(log.count("SpuriousSampleDetected"), 1u);
}

// Spike mitigation stays off as the controller sets the feeder up (only the interval is given): a spike
// goes to the engine as it came.
TEST_F(AssistanceInertialTests, ASpikeIsInjectedUnrepairedWithMitigationLeftOff) {
    feeder->setExpectedGyroInterval(0.01);
    auto spiky = batch(Kind::kGyro, 1.0, 5, 0);
    spiky[2].x = 500;
    feeder->process(spiky);
    ASSERT_EQ(device.injected.size(), 1u);
    EXPECT_FLOAT_EQ(device.injected[0][2].x, 500);
    EXPECT_EQ(log.count("SpuriousSampleDetected"), 0u);
}

TEST_F(AssistanceInertialTests, BinaryLogRecords) {
    QJDaemonSettings::instance()->setUnsigned("GpsLogInertialSensors", 1);
    auto logging = make();
    // The capture has to exist before process is called, since the records are written during that
    // call.
    qjtest::QJBinaryLogCapture binaryLog;
    logging->process(batch(Kind::kGyro, 2.0, 2));
    logging->process(batch(Kind::kAccel, 2.0, 1));
    // One record per sample, in the order of the calls: two from the gyroscope batch, then one
    // from the accelerometer batch.
    EXPECT_EQ(binaryLog.typeNames(), (std::vector<std::string>{"GyroGps", "GyroGps", "AccelGps"}));
    const auto accel = binaryLog.recordsOf<QJBinaryLogTypes::AccelGps>();
    ASSERT_EQ(accel.size(), 1u);
    EXPECT_DOUBLE_EQ(accel[0].timestamp, 2.0);
}

} // namespace
