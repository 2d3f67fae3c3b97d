/*
 * Feeds the vehicle speed filter reports from the vehicle and location fixes through its two
 * update overloads, and checks the validity flag and speed that each call hands back. Timestamps
 * are made-up seconds, so the spacing rules are tested without waiting. Where earlier calls
 * matter, the tests also read the stored output, accessory and GNSS readings.
 */
#include "Daemon/Motion/Odometer/QJVehicleSpeedFilter.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

namespace {

QJDaemonLocation fixWithSpeed(int32_t type, double t, double speed) {
    QJDaemonLocation l;
    l.type = type;
    l.timestamp = t;
    l.speed = speed;
    return l;
}

TEST(QJVehicleSpeedFilter, AccessoryReportsBecomeTheOutputWithoutRecentGnss) {
    QJVehicleSpeedFilter filter;
    bool valid = true;
    double speed = 0;
    filter.update(100, 12.5, valid, speed);
    EXPECT_TRUE(valid);
    EXPECT_EQ(speed, 12.5);
    filter.update(100.5, 13, valid, speed);
    EXPECT_FALSE(valid) << "less than 0.9 s after the last output";
    EXPECT_EQ(speed, -1);
    // The refused report at 100.5 must not count as an output: this one comes 1 s after the output
    // at 100 but only 0.5 s after the refusal.
    filter.update(101, 13.5, valid, speed);
    EXPECT_TRUE(valid);
    EXPECT_EQ(filter.output().time, 101);
}

TEST(QJVehicleSpeedFilter, GnssSpeedNearAnAccessoryReportWinsAndHoldsItOff) {
    QJVehicleSpeedFilter filter;
    bool valid = false;
    double speed = 0;
    filter.update(100, 10, valid, speed);
    // Only 0.8 s after the last output, so the 0.9 s spacing of vehicle reports does not hold back
    // a GNSS fix.
    filter.update(fixWithSpeed(kQJLocationTypeGPS, 100.8, 11), valid, speed);
    EXPECT_TRUE(valid);
    EXPECT_EQ(speed, 11);
    filter.update(102, 10, valid, speed);
    EXPECT_FALSE(valid) << "GNSS speed less than 1.5 s ago";
    filter.update(102.4, 10, valid, speed);
    EXPECT_TRUE(valid);

    struct Case {
        int32_t type;
        double speed;
        bool counts;
    } cases[] = {{kQJLocationTypeWifi, 3, false},
                 {kQJLocationTypeAccessory, 3, true},
                 {kQJLocationTypeGPSCoarse, 3, true},
                 {kQJLocationTypeGPS, -1, false},
                 {kQJLocationTypeNMEA, 3, false}};
    for (const Case& c : cases) {
        QJVehicleSpeedFilter f;
        f.update(200, 5, valid, speed);
        // The vehicle report has just left valid true, so a false here was written by the refused
        // fix.
        f.update(fixWithSpeed(c.type, 200.5, c.speed), valid, speed);
        EXPECT_EQ(valid, c.counts) << c.type;
    }
}

TEST(QJVehicleSpeedFilter, BadReportsAreIgnoredAndTimeGoingBackClearsTheOutput) {
    pvtest::LogCapture capture;
    QJVehicleSpeedFilter filter;
    bool valid = true;
    double speed = 0;
    filter.update(100, -3, valid, speed);
    EXPECT_FALSE(valid);
    EXPECT_TRUE(capture.contains("unexpected,vehicleSpeed < 0"));
    filter.update(-1, 3, valid, speed);
    EXPECT_FALSE(valid);
    EXPECT_EQ(filter.accessory().speed, -1);

    filter.update(100, 8, valid, speed);
    ASSERT_TRUE(valid);
    filter.update(50, 8, valid, speed);
    EXPECT_FALSE(valid);
    EXPECT_EQ(filter.output().speed, -1);
    EXPECT_EQ(filter.output().time, 0);
    EXPECT_EQ(filter.gnss().speed, -1);
}

TEST(QJVehicleSpeedFilter, AGnssFixPublishesOnlyStrictlyWithinTheWindowOfAVehicleReading) {
    struct Case {
        double after; // seconds after the vehicle reading
        bool published;
    } cases[] = {{1.4, true}, {1.5, false}, {1.6, false}, {-1.4, true}};
    for (const Case& c : cases) {
        QJVehicleSpeedFilter filter;
        bool valid = false;
        double speed = 0;
        filter.update(100, 5, valid, speed);
        // 100 + 1.5 is exact in binary, so that case lands on the limit itself. The -1.4 case is a
        // fix older than the reading: the distance counts in both directions.
        filter.update(fixWithSpeed(kQJLocationTypeGPS, 100 + c.after, 7), valid, speed);
        EXPECT_EQ(valid, c.published) << c.after;
        EXPECT_EQ(filter.gnss().speed, 7) << "stored either way";
    }
}

} // namespace
