/*
 * Drives a filter that merges vehicle speed reports, given as a time and a speed, with location
 * fixes, and checks when it hands out a speed. An update answers through two out-parameters:
 * valid, and a speed that is -1 when nothing is handed out. Two spans govern the cases: 0.9 s
 * since the last output, and 1.5 s between a vehicle report and a GNSS speed. The filter keeps
 * state between calls, so the order and times of the updates are part of each test, and table
 * cases start from a fresh filter.
 */
#include "Daemon/Positioning/MapMatching/QJVehicleSpeedFilter.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Sets just the three fields these tests rest on; the others stay as a default QJDaemonLocation
// has them.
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
    // A refused report does not move the output time: the one at 101 is measured from 100 and
    // passes with 1 s, while 0.5 s from here would be too short.
    filter.update(100.5, 13, valid, speed);
    EXPECT_FALSE(valid) << "less than 0.9 s after the last output";
    EXPECT_EQ(speed, -1);
    filter.update(101, 13.5, valid, speed);
    EXPECT_TRUE(valid);
    EXPECT_EQ(filter.output().time, 101);
}

TEST(QJVehicleSpeedFilter, GnssSpeedNearAnAccessoryReportWinsAndHoldsItOff) {
    QJVehicleSpeedFilter filter;
    bool valid = false;
    double speed = 0;
    filter.update(100, 10, valid, speed);
    // This is 0.8 s after the last output, so the 0.9 s gap that holds back vehicle reports does
    // not hold back a fix.
    filter.update(fixWithSpeed(kQJLocationTypeGPS, 100.8, 11), valid, speed);
    EXPECT_TRUE(valid);
    EXPECT_EQ(speed, 11);
    // 1.2 s after the fix at 100.8, so still held off although 0.9 s have passed; at 102.4 the
    // distance is 1.6 s.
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
        // This first report leaves valid true, so an expected false below has to be written by the
        // second call.
        f.update(200, 5, valid, speed);
        f.update(fixWithSpeed(c.type, 200.5, c.speed), valid, speed);
        EXPECT_EQ(valid, c.counts) << c.type;
    }
}

TEST(QJVehicleSpeedFilter, BadReportsAreIgnoredAndTimeGoingBackClearsTheOutput) {
    // The negative-speed fault goes to the legacy log, where tools that read it look for it.
    pvtest::LogCapture capture({.subsystem = "com.veltrix.vantaged.Legacy", .category = "Generic_deprecated"});
    QJVehicleSpeedFilter filter;
    bool valid = true;
    double speed = 0;
    filter.update(100, -3, valid, speed);
    EXPECT_FALSE(valid);
    EXPECT_TRUE(capture.contains("unexpected,vehicleSpeed < 0"));
    // A negative time is refused even with a good speed, and the stored vehicle speed stays at -1.
    filter.update(-1, 3, valid, speed);
    EXPECT_FALSE(valid);
    EXPECT_EQ(filter.vehicle().speed, -1);

    filter.update(100, 8, valid, speed);
    ASSERT_TRUE(valid);
    // Going from 100 back to 50 drops the state as well as the report: the output returns to speed
    // -1 and time 0.
    filter.update(50, 8, valid, speed);
    EXPECT_FALSE(valid);
    EXPECT_EQ(filter.output().speed, -1);
    EXPECT_EQ(filter.output().time, 0);
    EXPECT_EQ(filter.location().speed, -1);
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
        // 101.5 is exact in binary, so the second case sits right on the bound. With -1.4 the fix
        // is older than the reading: the distance counts in both directions.
        filter.update(fixWithSpeed(kQJLocationTypeGPS, 100 + c.after, 7), valid, speed);
        EXPECT_EQ(valid, c.published) << c.after;
        EXPECT_EQ(filter.location().speed, 7) << "stored either way";
    }
}

TEST(QJVehicleSpeedFilter, EdgesOfTheWindowsAndTheReset) {
    // One row replays its vehicle samples, then its fixes, then a single probe, so its times have
    // to make sense in that order.
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> vehicle; // (time, speed) before the probe
        std::vector<std::pair<double, double>> fixes;   // (time, speed) before the probe
        double probeTime;
        bool probeIsFix;
        bool handedOut;
    } cases[] = {
        {"a fix 1.4 s after a vehicle sample", {{100, 5}}, {}, 101.4, true, true},
        {"a fix 1.5 s after it: the bound is strict", {{100, 5}}, {}, 101.5, true, false},
        {"a fix with no vehicle sample yet, near the start time 0", {}, {}, 1.2, true, true},
        {"a vehicle sample 2.0 s after the output, which was the fix",
         {{100, 5}},
         {{100.5, 6}},
         102.5,
         false,
         true},
        {"one 0.8 s after the output", {{100, 5}}, {}, 100.8, false, false},
        {"the very first vehicle sample", {}, {}, 3, false, true},
    };
    for (const Case& c : cases) {
        QJVehicleSpeedFilter filter;
        bool valid = false;
        double speed = 0;
        for (auto [t, v] : c.vehicle)
            filter.update(t, v, valid, speed);
        for (auto [t, v] : c.fixes)
            filter.update(fixWithSpeed(kQJLocationTypeGPS, t, v), valid, speed);
        if (c.probeIsFix)
            filter.update(fixWithSpeed(kQJLocationTypeGPS, c.probeTime, 10), valid, speed);
        else
            filter.update(c.probeTime, 9, valid, speed);
        EXPECT_EQ(valid, c.handedOut) << c.what;
        // The probes carry 10 and 9, unlike the 5 and 6 fed earlier, so a stale speed handed out
        // again would fail here.
        EXPECT_EQ(speed, c.handedOut ? (c.probeIsFix ? 10 : 9) : -1) << c.what;
    }

    // A Wi-Fi fix never changes the filter; a negative vehicle speed is a fault line and changes nothing.
    pvtest::LogCapture capture;
    QJVehicleSpeedFilter filter;
    bool valid = false;
    double speed = 0;
    filter.update(fixWithSpeed(kQJLocationTypeWifi, 100, 4), valid, speed);
    EXPECT_EQ(filter.location().speed, -1);
    filter.update(100, -2, valid, speed);
    EXPECT_EQ(filter.vehicle().speed, -1);
    EXPECT_TRUE(
        capture.contains("unexpected,vehicleSpeed < 0", pvtest::LogFilter{.minimumType = kPVLogTypeFault}));
    // NaN compares false with everything, so a plain test for a speed below 0 would let it
    // through.
    filter.update(100, NAN, valid, speed);
    EXPECT_EQ(filter.vehicle().speed, -1) << "not a number: dropped";
}

} // namespace
