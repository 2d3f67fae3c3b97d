// The compass calibration logger: the volume-button chord, the alert on a new level, and its texts.
// Alerts stay pending (no responder), so the test reads them there.
#include "Daemon/Motion/Compass/QJCompassCalibrationLogger.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds raw calibration reports and button events, hands them to the calibration logger and reads
// the alerts it leaves pending. A report is a 57-byte buffer filled at fixed offsets, with the
// level in byte 1; bytes not set stay zero, which is why the y and z biases print as 0.000. The
// fixture clears the alerts and the simulated HID state before each test, and each test creates
// the logger itself once the settings, platform and services it depends on are in place.
std::vector<uint8_t> report(int8_t level, float biasX = 12.5f) {
    std::vector<uint8_t> r(57, 0);
    r[1] = uint8_t(level);
    r[3] = 7; // consistency
    std::memcpy(r.data() + 5, &biasX, 4);
    const float inverseRadius = 0.025f, quality = 0.9f, cost = 1.5f, coverage = 0.75f;
    std::memcpy(r.data() + 17, &inverseRadius, 4);
    std::memcpy(r.data() + 41, &quality, 4);
    std::memcpy(r.data() + 45, &cost, 4);
    std::memcpy(r.data() + 49, &coverage, 4);
    return r;
}

class QJCompassCalibrationLoggerTests : public pvtest::VirtualClockTest {
protected:
    QJCompassCalibrationLoggerTests() {
        pvsim::HID::reset();
        clearAlerts();
        settings.put("CompassCalibrationLoggerEnabled", true);
    }
    ~QJCompassCalibrationLoggerTests() override {
        // The logger goes first, so that it cannot raise another alert after the pending ones are
        // cleared.
        logger.reset();
        clearAlerts();
        // Undoes the platform chosen by the button-device test, which would otherwise carry over
        // into later tests.
        QJPlatformInfo::resetCachesForTesting();
    }
    static void clearAlerts() {
        for (const auto& a : PVAlerts::pending())
            PVAlerts::cancel(a.id);
        pvtest::drain();
    }
    std::vector<std::string> headers() {
        std::vector<std::string> out;
        for (const auto& a : PVAlerts::pending())
            out.push_back(a.header);
        return out;
    }
    void feed(const std::vector<uint8_t>& r) { logger->onCompassCalibration(r.data(), r.size()); }

    QJFakeMotionSettings settings;
    std::unique_ptr<QJCompassCalibrationLogger> logger;
};

TEST_F(QJCompassCalibrationLoggerTests, TheVolumeChordShowsTheLastCalibration) {
    QJLegacyLineCapture legacy;
    logger = std::make_unique<QJCompassCalibrationLogger>(&settings);
    // On the HID consumer page 233 is volume up and 234 is volume down.
    logger->onButton(233, true, 10.0);
    // In double arithmetic 10.3 - 10.0 comes out just above 0.3, so this does not test a gap of
    // exactly 0.3 s.
    logger->onButton(234, true, 10.3); // 0.3 s apart: nothing
    EXPECT_TRUE(headers().empty());
    logger->onButton(233, false, 10.31);
    logger->onButton(234, true, 10.6); // the release counts as the volume-up time: 0.29 s
    ASSERT_EQ(headers(), std::vector<std::string>{"Last Compass Calibration"});
    EXPECT_EQ(PVAlerts::pending()[0].message, "No Compass Calibrations received since vantaged start");
    logger->onButton(100, true, 10.6); // another key
    EXPECT_EQ(headers().size(), 1u);
    // Every press is logged, in the legacy log too.
    for (const char* line : {"[QJCompassCalibrationLogger] ButtonPress,type,233,down,0",
                             "[QJCompassCalibrationLogger] ButtonPress,type,100,down,1"})
        EXPECT_TRUE(legacy.contains(line)) << line;
}

TEST_F(QJCompassCalibrationLoggerTests, ANewLevelAndLevelZeroAlert) {
    logger = std::make_unique<QJCompassCalibrationLogger>(&settings);
    // No level has been seen yet, so the first report counts as a new level.
    feed(report(3));
    ASSERT_EQ(headers(), std::vector<std::string>{"Compass Calibration Alert"});
    const std::string message = PVAlerts::pending()[0].message;
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the text. The radius is the inverse of the reported value: 1 / 0.025 = 40.
    EXPECT_EQ(
        message.rfind("Bias_x  12.500\nBias_y  0.000\nBias_z  0.000\nRadius  40.00\nLevel  3\nQuality  0.90\n"
                      "Cost  1.50\nCoverage  0.75\nConsistency  7\napAwake  0\n",
                      0),
        0u)
        << message;
    // The report's time closes the text, in the daemon's long date style.
    EXPECT_EQ(message.substr(message.rfind('\n') + 1),
              QJCommonCreateLongDateString(PVAbsoluteTimeGetCurrent()))
        << message;
    feed(report(3, 13)); // same level: stored, no notice
    EXPECT_EQ(headers().size(), 1u);
    feed(report(0));
    feed(report(0)); // level 0 every time
    EXPECT_EQ(headers().size(), 3u);
    // Level 2 is new and so raises the fourth alert. With byte 2 set to 4 the text shows a cost of
    // -1.00, although the report still carries 1.5.
    auto saturated = report(2);
    saturated[2] = 4;
    feed(saturated);
    ASSERT_EQ(headers().size(), 4u);
    EXPECT_NE(PVAlerts::pending()[3].message.find("Cost  -1.00\n"), std::string::npos);
}

TEST_F(QJCompassCalibrationLoggerTests, DisabledShowsNothing) {
    // These settings are empty, so the logger must be off unless it is switched on.
    QJFakeMotionSettings off;
    logger = std::make_unique<QJCompassCalibrationLogger>(&off);
    // With the logger enabled, this report and the two presses 0.1 s apart would each raise an
    // alert.
    feed(report(0));
    logger->onButton(233, true, 1);
    logger->onButton(234, true, 1.1);
    EXPECT_TRUE(headers().empty());
}

TEST_F(QJCompassCalibrationLoggerTests, ButtonEventsComeFromTheConsumerPage) {
    // The platform and the HID service must both be in place before the logger is built, as it is
    // asked for its button device right afterwards.
    QJPlatformInfo::resetCachesForTesting(74); // device-motion service: the button device exists
    pvsim::HID::ServiceDescription d;
    d.usagePage = 11;
    d.usage = 1;
    d.registryID = 0x51;
    pvsim::HID::addService(d);
    logger = std::make_unique<QJCompassCalibrationLogger>(&settings);
    ASSERT_TRUE(logger->hasButtonDevice());
    pvtest::drain();
    pvsim::HID::postEvent(0x51, HIDEventCreate(3, 1000000000ull, {7, 233, 1})); // not the consumer page
    pvsim::HID::postEvent(0x51, HIDEventCreate(3, 1000000000ull, {12, 233, 1}));
    // The chord is judged by the time stamps carried in the events, and these two lie close enough
    // together to trigger it.
    pvsim::HID::postEvent(0x51, HIDEventCreate(3, 1100000000ull, {12, 234, 1}));
    // Posted events reach the logger only when the queues are drained, so the alert can be checked
    // after this and not before.
    pvtest::drain();
    EXPECT_EQ(headers(), std::vector<std::string>{"Last Compass Calibration"});
}

} // namespace
