#include "Daemon/Core/Utilities/QJUtils.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

namespace {

// Starts at absolute time 700000000 with both tick clocks at 1 s.
class QJUtilsTest : public pvtest::VirtualClockTest {};

TEST_F(QJUtilsTest, ConversionsBeforeAnySleep) {
    double out = 0;
    ASSERT_TRUE(QJUtils::convertMachAbsoluteToPVAbsolute_RealTime(1.5, out));
    EXPECT_DOUBLE_EQ(out, 700000000.5);
    ASSERT_TRUE(QJUtils::convertPVAbsoluteToMachAbsolute_RealTime(700000010.0, out));
    EXPECT_DOUBLE_EQ(out, 11.0);
    ASSERT_TRUE(QJUtils::convertMachAbsoluteToMachContinuous_RealTime(3.0, out));
    EXPECT_DOUBLE_EQ(out, 3.0);
    double wake = 0;
    ASSERT_TRUE(QJUtils::getLastWakeUpMachAbsoluteTime(wake));
    EXPECT_EQ(wake, 0);
}

TEST_F(QJUtilsTest, SleepMovesTheOffsetsAndTheWake) {
    double out = 0;
    clock.advance(4); // Mach absolute 5 s
    const double beforeSleep = 4.5;
    ASSERT_TRUE(QJUtils::convertMachAbsoluteToMachContinuous_RealTime(beforeSleep, out));

    clock.sleep(100);
    clock.advance(1); // Mach absolute 6 s, continuous 106 s
    pvtest::LogCapture log;
    // Within 30 s of the last measurement, yet re-measured: the tick difference changed.
    EXPECT_FALSE(QJUtils::convertMachAbsoluteToMachContinuous_RealTime(beforeSleep, out));
    EXPECT_DOUBLE_EQ(out, 104.5); // written all the same
    EXPECT_TRUE(log.contains("TCONV,mach_get_times,machAbs,6000000000,machCont,106000000000"));
    EXPECT_TRUE(log.contains(
        "TCONV,Cannot get wakeTime or MachTime before sleep,machAbs,4.500000,wakeTime,6.000000"));

    QJUtils::WakeUpTime wake;
    ASSERT_TRUE(QJUtils::getLastWakeUpTime(wake));
    EXPECT_TRUE(wake.valid);
    EXPECT_DOUBLE_EQ(wake.lastWakeAbs, 6.0);
    EXPECT_DOUBLE_EQ(wake.deltaContAbsSec, 100.0);
    EXPECT_EQ(wake.deltaContAbsTicks, 100000000000ull);
    EXPECT_DOUBLE_EQ(wake.deltaPvAbsSec, 700000105.0 - 6.0);

    // A time exactly at the wake counts as after it.
    EXPECT_TRUE(QJUtils::isMachTimeAfterLastWakeUp(6.0));
    ASSERT_TRUE(QJUtils::convertMachAbsoluteToPVAbsolute_RealTime(6.5, out));
    EXPECT_DOUBLE_EQ(out, 700000105.5);
}

TEST_F(QJUtilsTest, MeasurementIsKeptForThirtySeconds) {
    double out = 0;
    ASSERT_TRUE(QJUtils::convertMachAbsoluteToPVAbsolute_RealTime(1.0, out));
    pvtest::LogCapture log;
    clock.advance(29.9);
    ASSERT_TRUE(QJUtils::convertMachAbsoluteToPVAbsolute_RealTime(31.0, out));
    EXPECT_EQ(log.count("TCONV,mach_get_times,"), 0u);
    clock.advance(0.6);
    ASSERT_TRUE(QJUtils::convertMachAbsoluteToPVAbsolute_RealTime(31.0, out));
    EXPECT_EQ(log.count("TCONV,mach_get_times,"), 1u);
    // A wall-clock step is picked up with the next measurement.
    clock.setAbsoluteTime(800000000.0);
    clock.advance(31);
    ASSERT_TRUE(QJUtils::convertMachAbsoluteToPVAbsolute_RealTime(62.5, out));
    EXPECT_NEAR(out, 800000031.0, 1e-6);
}

// The legacy log's readers match the wake-time lines by the signature of the function that asks for the
// wake, also when a conversion's re-measurement asks for it.
TEST_F(QJUtilsTest, TheWakeLinesCarryTheWakeFunctionsSignature) {
    double out = 0;
    clock.advance(QJUtils::kMeasurementLifetime + 1); // an earlier test's measurement is too old now
    QJLegacyLineCapture legacy;
    ASSERT_TRUE(QJUtils::convertMachAbsoluteToPVAbsolute_RealTime(1.0, out));
    const auto signatures = legacy.signaturesOf("TCONV,GetLastWakeUpMachAbsoluteTime success,machAbs,");
    ASSERT_EQ(signatures.size(), 1u);
    EXPECT_NE(signatures[0].find("QJUtils::getLastWakeUpMachAbsoluteTime("), std::string::npos)
        << signatures[0];
    EXPECT_EQ(legacy.levelOf("TCONV,GetLastWakeUpMachAbsoluteTime success"), 2);
}

} // namespace
