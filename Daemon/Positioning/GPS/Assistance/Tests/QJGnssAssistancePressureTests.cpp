/*
 * Passes batches of barometer samples through the pressure feeder and checks what reaches a
 * recording device, what is logged and which time is remembered. Broken and time-reversed samples
 * are dropped, a spike is replaced, and the medians must be in range before the rest is injected
 * as one batch. The last time carries over between batches, so tests that reuse the feeder need
 * rising time stamps unless they test the reversal itself.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistancePressure.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/AssistanceLog/Tests/AssistanceLogTestSupport.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Keeps each injected batch whole, so tests can check the number of injections as well as the
// samples in them.
class PressureDevice final : public QJGnssUnknownDevice {
public:
    std::vector<GNSS::RawPressureSampleVector> injected;
    void injectRawPressure(const GNSS::RawPressureSampleVector& samples) override {
        injected.push_back(samples);
    }
};

class AssistancePressureTests : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    PressureDevice device;
    // Runs the command at once on the recording device, so the injection is visible as soon as
    // processing returns. The callback refers to the device, which is therefore declared first.
    QJGnssAssistancePressure feeder{[this](QJGnssDeviceCommand command) {
        command(device);
        return true;
    }};

    void TearDown() override {
        QJDaemonSettings::instance()->remove("GpsLogBarometer");
        QJDaemonSettings::instance()->remove("GpsBarometerAiding");
    }
    static GNSS::RawPressureSample sample(double t, float kPa, float celsius = 20) {
        return {t, kPa, celsius};
    }
};

TEST_F(AssistancePressureTests, TheDeviceClassHasNoPressureAssistance) {
    // Aiding is switched on so that the null result comes from the device class and not from the
    // setting.
    QJDaemonSettings::instance()->setUnsigned("GpsBarometerAiding", 1);
    EXPECT_EQ(QJGnssAssistancePressure::create([](QJGnssDeviceCommand) { return true; }), nullptr);
    EXPECT_EQ(log.count("GBRO,NotSupportByPlatform"), 1u);
}

TEST_F(AssistancePressureTests, ASpikeIsReplacedByTheMedian) {
    // Sorted, the four pressures are 101.0, 101.1, 101.2 and 105.0. The upper of the two middle
    // values, 101.2, replaces the spike.
    feeder.process({sample(10.0, 101.0f), sample(10.1, 101.1f), sample(10.2, 101.2f), sample(10.3, 105.0f)});
    ASSERT_EQ(device.injected.size(), 1u);
    const auto& out = device.injected[0];
    ASSERT_EQ(out.size(), 4u);
    EXPECT_FLOAT_EQ(out[0].pressure, 101.0f);
    EXPECT_FLOAT_EQ(out[3].pressure, 101.2f);
    EXPECT_EQ(log.count("#Warning GBRO,SpuriousSamples"), 1u);
    // The replaced sample keeps its time stamp, which becomes the last time.
    EXPECT_DOUBLE_EQ(feeder.lastTime(), 10.3);
}

// Both pressure limits, 30 and 110 kPa, are themselves accepted. Each batch has a single sample,
// which is its own median.
TEST_F(AssistancePressureTests, RangesOfTheMedians) {
    struct Case {
        float kPa, celsius;
        bool injected;
        const char* error;
    } cases[] = {
        {29.9f, 20, false, "GBRO,Pressure Out Of Range"},
        {30.0f, 20, true, nullptr},
        {110.0f, 20, true, nullptr},
        {110.1f, 20, false, "GBRO,Pressure Out Of Range"},
        {101.0f, -25, true, nullptr},
        {101.0f, 60.5f, false, "GBRO,Temperature Out Of Range"},
    };
    double t = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kPa << " kPa " << c.celsius << " C");
        device.injected.clear();
        // Time rises with each case, so none is dropped as reversed time before its range is
        // checked.
        feeder.process({sample(t += 1, c.kPa, c.celsius)});
        EXPECT_EQ(device.injected.size(), c.injected ? 1u : 0u);
        if (c.error) {
            // The log is not cleared between cases and two of them share a message, so the count
            // is only bounded from below.
            EXPECT_GE(log.count(c.error), 1u);
        }
    }
}

TEST_F(AssistancePressureTests, BrokenAndReversedSamplesAreDropped) {
    // One unusable temperature spoils the sample, and with it the batch. Its time is not
    // remembered, or the next batch could not start at 5.0 again.
    feeder.process({sample(5.0, 100.0f, NAN)});
    EXPECT_EQ(log.count("GBRO,all Pressure Sample BAD"), 1u);
    // The first 5.0 is kept, then 5.0 and 4.0 are reversed. The NaN time and the infinite pressure
    // are broken, and the latter does not use up 6.0, so the last sample still passes.
    feeder.process({sample(5.0, 100.0f), sample(5.0, 100.1f), sample(4.0, 100.2f), sample(NAN, 100.0f),
                    sample(6.0, INFINITY), sample(6.0, 100.3f)});
    ASSERT_EQ(device.injected.size(), 1u);
    ASSERT_EQ(device.injected[0].size(), 2u); // equal and earlier time stamps are reversed time
    EXPECT_DOUBLE_EQ(device.injected[0][0].timestamp, 5.0);
    EXPECT_DOUBLE_EQ(device.injected[0][1].timestamp, 6.0);
    EXPECT_EQ(log.count("#Warning GBRO,ReverseTime"), 2u);
    feeder.process({});
    EXPECT_EQ(log.count("GBRO,No Pressure Samples"), 1u);
    EXPECT_EQ(device.injected.size(), 1u);
}

TEST_F(AssistancePressureTests, AClockResetIsTakenUpByTheNextBatch) {
    feeder.process({sample(100.0, 100.0f)});
    // Nothing from this batch is injected, but the last time falls from 100.0 to 3.0. Without
    // that, every later sample of the restarted clock would be dropped.
    feeder.process({sample(3.0, 100.0f), sample(2.0, 100.0f)}); // all at or before the last time
    EXPECT_EQ(device.injected.size(), 1u);
    EXPECT_EQ(log.count("#Warning GBRO,timeReset"), 1u);
    EXPECT_DOUBLE_EQ(feeder.lastTime(), 3.0);
    feeder.process({sample(4.0, 100.0f)});
    EXPECT_EQ(device.injected.size(), 2u);
}

TEST_F(AssistancePressureTests, SentStateWithinTheWindow) {
    const double now = QJCommonGetMachAbsoluteTimeSeconds();
    feeder.process({sample(now - 0.5, 100.0f)});
    QJGnssAssistanceSentState state;
    feeder.fillAssistanceState(state, 1.0);
    EXPECT_TRUE(state.wasPressureSent);
    // The sample is now 1.5 s old and outside the 1 s window. A new state object is filled so that
    // the earlier true cannot linger.
    clock.advance(1.0);
    QJGnssAssistanceSentState later;
    feeder.fillAssistanceState(later, 1.0);
    EXPECT_FALSE(later.wasPressureSent);
    // A time stamp ahead of the clock is as far from now as one behind it.
    feeder.process({sample(QJCommonGetMachAbsoluteTimeSeconds() + 5, 100.0f)});
    QJGnssAssistanceSentState ahead;
    feeder.fillAssistanceState(ahead, 1.0);
    EXPECT_FALSE(ahead.wasPressureSent);
}

TEST_F(AssistancePressureTests, BinaryAndAssistanceLogs) {
    QJDaemonSettings::instance()->setUnsigned("GpsLogBarometer", 1);
    // Built after the setting is written, unlike the fixture's feeder, and with an empty command:
    // samples are still logged although there is nothing to inject them with.
    QJGnssAssistancePressure logging{{}};
    qjtest::QJBinaryLogCapture binaryLog;
    assistancelogtest::ScopedAssistanceLog assistance(true);
    logging.process({sample(7.0, 100.0f, 21.0f), sample(7.5, 100.1f, 21.0f)});
    EXPECT_EQ(binaryLog.typeNames(), (std::vector<std::string>{"PressureGps", "PressureGps"}));
    auto records = binaryLog.recordsOf<QJBinaryLogTypes::PressureGps>();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_DOUBLE_EQ(records[0].timestamp, 7.0);
    EXPECT_NEAR(records[0].pressure, 100.0, 1e-4);
    EXPECT_EQ(log.count("GBRO,no Device Command To Inject Pressure"), 1u);
    auto entries = assistance.entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& baro = entries[0].public_data_capture().gnss_assistance().baro();
    ASSERT_EQ(baro.sample_size(), 2);
    // The assistance log is in hectopascals, ten to the kilopascal: 100.1 kPa becomes 1001 hPa.
    EXPECT_NEAR(baro.sample(1).pressure_hpa(), 1001.0, 1e-3);
}

} // namespace
