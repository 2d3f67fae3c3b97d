// The vendor-routine calibrator: unit conversion, publication of changes, reset, database offsets, and
// its levels on synthetic rotations.
#include "Daemon/Motion/Compass/QJCompassCalibratorAKM.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Compass/Tests/QJCompassCalibrationTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_compass_calibrator_akm_tests {

using namespace qjcompasscaltest;

namespace {

// Exercises the calibrator through its public calls alone, with offsets handed in as a database
// would give them and with synthetic magnetometer readings. setBias(), reset() and addSample()
// change the state inside; getBias() publishes it and settles what the change flags report, so a
// test has to call getBias() before it asks biasChanged() or isCalibrationReset(). Offsets pass
// through 16-bit counts of 0.06 microtesla, which limits their range and resolution.
TEST(QJCompassCalibratorAKM, Conversion) {
    // Conversion cuts towards zero: 1.0 / 0.06 is 16.67 and gives 16. 0.06f gives 0 because the
    // float lies just below 0.06. Values beyond the 16-bit range stop at its ends, as 2000 / 0.06
    // = 33333 does at 32767, and NaN becomes 0.
    struct Case {
        float microtesla;
        int16_t counts;
    } cases[] = {{0.3f, 5},   {-0.3f, -5},       {1.0f, 16},       {0.06f, 0},
                 {-0.06f, 0}, {1966.0f, 32766},  {2000.0f, 32767}, {-2000.0f, -32768},
                 {NAN, 0},    {INFINITY, 32767}, {-1e9f, -32768}};
    for (const Case& c : cases)
        EXPECT_EQ(QJCompassCalibratorAKM::toCounts(c.microtesla), c.counts) << c.microtesla;
    EXPECT_FLOAT_EQ(QJCompassCalibratorAKM::toMicrotesla(5), 0.3f);
    EXPECT_FLOAT_EQ(QJCompassCalibratorAKM::toMicrotesla(-16), -0.96f);
}

TEST(QJCompassCalibratorAKM, PublishesChangesOnceAndTheReset) {
    QJCompassCalibratorAKM cal(0.1);
    const QJClientQuaternion q;
    // 3.0 is exactly 50 counts of 0.06, so it survives the way into counts and back.
    cal.setBias(V3(3.0f, -1.2f, 0.6f), 2, V3(), &q);
    EXPECT_TRUE(cal.isBiasFromDatabase());
    V3 bias;
    int level = 0;
    EXPECT_EQ(cal.getBias(bias, level), 2);
    EXPECT_FALSE(cal.biasChanged()); // what the database gave was published with it
    EXPECT_FLOAT_EQ(bias.x, 3.0f);

    cal.reset();
    EXPECT_FALSE(cal.isCalibrationReset()); // not before getBias reported the change
    cal.getBias(bias, level);
    EXPECT_TRUE(cal.biasChanged());
    // The reset dropped the level below the 2 that was published before it.
    EXPECT_FALSE(cal.levelNotLower());
    EXPECT_FALSE(cal.isBiasFromDatabase());
    EXPECT_TRUE(cal.isCalibrationReset());
    EXPECT_EQ(bias, V3());
    // Nothing changed since the last call, so this one takes both flags back: a change is reported
    // by one getBias() only.
    cal.getBias(bias, level);
    EXPECT_FALSE(cal.biasChanged());
    EXPECT_FALSE(cal.isCalibrationReset());
}

TEST(QJCompassCalibratorAKM, DatabaseLevelAboveThreeIsThree) {
    QJCompassCalibratorAKM cal(0.1);
    cal.setBias(V3(3000.0f, -3000.0f, 1.0f), 5, V3(), nullptr);
    V3 bias;
    int level = 0;
    EXPECT_EQ(cal.getBias(bias, level), 3);
    // Level 3 alone does not make the calibrator fully calibrated.
    EXPECT_FALSE(cal.isFullyCalibrated());
    // Saturated, not wrapped: the sign of a huge offset survives.
    EXPECT_GT(bias.x, 1960.0f);
    // The ends of the range are 32767 * 0.06 = 1966.02 and -32768 * 0.06 = -1966.08, so the limit
    // of 1960 leaves a little room.
    EXPECT_LT(bias.y, -1960.0f);
}

TEST(QJCompassCalibratorAKM, LevelsOnSyntheticRotations) {
    struct Case {
        bool planar;
        int minLevel, maxLevel;
    } cases[] = {{false, 3, 3}, {true, 0, 2}};
    for (const Case& c : cases) {
        QJCompassCalibratorAKM cal(0.1);
        cal.reset();
        SyntheticField field;
        // 1800 steps of 0.1 s are 180 s, in which the device makes about 26 turns about the
        // vertical and, unless planar, about 15 about the other axis.
        for (int i = 0; i < 1800; ++i) {
            const QJClientQuaternion q = field.attitude(0.1 * i, c.planar);
            cal.addSample(field.reading(q), &q, -1);
            // Halfway through a good run: had the NaN entered the fit, the bias would no longer
            // compare as less than 2 away.
            if (i == 900)
                cal.addSample(V3(NAN, 0, 0), nullptr, -1); // dropped
        }
        V3 bias;
        int level = -1;
        cal.getBias(bias, level);
        EXPECT_GE(level, c.minLevel) << c.planar;
        EXPECT_LE(level, c.maxLevel) << c.planar;
        // Turning about the vertical alone leaves the z reading constant, so bias and field cannot
        // be told apart on that axis. The planar case therefore checks only the level.
        if (!c.planar) {
            EXPECT_LT(distance(bias, field.bias), 2.0f);
            // A reading that consists of the bias alone should come out near zero, off by no more
            // than the error of the estimate.
            V3 a = field.bias, b = field.bias;
            cal.calibrateFields(a, b, nullptr);
            EXPECT_LT(distance(a, V3()), 2.0f);
        }
    }
}

// Its lines are the compass's: each goes to the unified log (category "Compass") and to the legacy log.
TEST(QJCompassCalibratorAKM, LinesAlsoGoToTheLegacyLog) {
    // Both captures start before the calibrator exists, so the line of the first reset is caught
    // too.
    QJLegacyLineCapture legacy;
    pvtest::LogCapture unified;
    QJCompassCalibratorAKM cal(0.1);
    cal.reset();
    cal.setBias(V3(0.3f, -0.3f, 0), 1, V3(), nullptr);
    cal.reset();
    SyntheticField field;
    for (int i = 0; i < 1800; ++i) {
        const QJClientQuaternion q = field.attitude(0.1 * i, false);
        cal.addSample(field.reading(q), &q, -1);
    }
    for (const char* line : {"compass calibrator has been reset",
                             "compass calibrator has been set with offsets (+0.300/-0.300/+0.000) and "
                             "calibration level (1)",
                             ",radius,"}) {
        EXPECT_TRUE(unified.contains(line)) << line;
        EXPECT_TRUE(legacy.contains(line)) << line;
    }
    EXPECT_TRUE(legacy.contains("Type,Compass-DOE,radius,"));
}

} // namespace

}  // namespace qj_compass_calibrator_akm_tests
