// The GPS odometry front end: sample conversions, fix screening, engine resets and the activity rules.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Odometer/QJGpsOdometryInterface.h"
#include "Daemon/Motion/Odometer/QJOdometerAlarmSchedule.h"
#include "Daemon/Motion/Odometer/QJGpsOdometrySubsampler.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gps_odometry_interface_tests {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMetresPerDegree = 110604.0; // a degree of latitude near 10° north

egret::stGPSsa sample(double semiMajor, double semiMinor) {
    egret::stGPSsa s;
    s.horizontalAccuracy2 = semiMajor;
    s.horizontalAccuracy3 = semiMinor;
    return s;
}

// An epoch northMetres north of (10, 20) at time t, with a 3 m ellipse.
GNSS::PerEpochData epoch(double northMetres, double t) {
    GNSS::PerEpochData e;
    e.pvTimeGps = t;
    e.posValid = true;
    e.lat = 10 + northMetres / kMetresPerDegree;
    e.lon = 20;
    e.hunc = 5;
    e.vunc = 8;
    e.semiMaj = 3;
    e.semiMin = 3;
    e.speed = 1.5;
    e.speedUnc = 0.5;
    return e;
}

struct Front {
    QJGpsOdometryInterface odometry;
    GNSS::PerEpochData previous;
    QJMotionActivity walking;
    explicit Front(bool smoother = false) {
        if (smoother)
            odometry.installSmoother();
        else
            odometry.installSubsampler();
        walking.type = QJMotionActivity::kTypeWalking;
    }
    GNSS::PerEpochData feed(GNSS::PerEpochData e) { return feed(e, walking); }
    GNSS::PerEpochData feed(GNSS::PerEpochData e, const QJMotionActivity& activity) {
        odometry.update(e, previous, activity);
        previous = e;
        return e;
    }
};
} // namespace

TEST(QJGpsOdometryInterfaceTest, SamplesCarryTheFixTimeInSecondsOnBothPaths) {
    GNSS::PerEpochData e;
    e.pvTimeGps = 700000123.5;
    e.time.gpsNs = uint64_t(2200) * 604800 * 1000000000ull + 3600500000000ull; // week 2200, 3600.5 s
    e.lat = 37.5;
    e.speedUnc = 0.3;
    e.semiMaj = 4;
    egret::stGPSsa s;
    QJGpsOdometryInterface::convertToGPSsa(e, s);
    EXPECT_EQ(s.time, 700000123.5);
    EXPECT_EQ(s.gpsWeek, 2200);
    EXPECT_NEAR(s.gpsTimeOfWeekMs, 3600500.0, 1e-3);
    EXPECT_EQ(s.latitude, 37.5);
    EXPECT_EQ(s.speedAccuracy, 0.3);
    EXPECT_EQ(s.horizontalAccuracy2, 4);
    EXPECT_EQ(s.reserved200[0], -1);
    EXPECT_EQ(s.reserved232, 0) << "no vertical speed";
    EXPECT_EQ(s.reserved240, 10) << "the last double";

    QJGpsLocation a, b;
    a.week = b.week = 2200;
    a.towMs = 3600000;
    b.towMs = 3601000;
    a.ellipseA = 6;
    egret::stGPSsa sa, sb;
    QJGpsOdometryInterface::convertToGPSsa(a, 12.0, sa);
    QJGpsOdometryInterface::convertToGPSsa(b, 12.0, sb);
    EXPECT_EQ(sb.time - sa.time, 1.0);
    EXPECT_EQ(sa.altitude, 12.0);
    EXPECT_EQ(sa.horizontalAccuracy2, 6);
}

TEST(QJGpsOdometryInterfaceTest, DeltaDistanceAccuracy) {
    QJPlatformInfo::resetCachesForTesting(0);
    QJGpsOdometryInterface odometry;
    EXPECT_EQ(odometry.computeDeltaDistanceAccuracy(sample(0, 0), sample(0, 0), 1), -1);
    // sigma 1 each, no speed uncertainties: max(0.4 * sqrt(0.0124), 0.25).
    EXPECT_DOUBLE_EQ(odometry.computeDeltaDistanceAccuracy(sample(2.45, 0), sample(2.45, 0), 1), 0.25);
    // 10 m lies outside the band around the 100 m the speeds expect: the larger term decides.
    egret::stGPSsa p = sample(2.45, 0), c = sample(2.45, 0);
    p.speedAccuracy = c.speedAccuracy = 3;
    p.speed = c.speed = 10;
    c.latitude = 10.0 / kMetresPerDegree;
    EXPECT_NEAR(odometry.computeDeltaDistanceAccuracy(p, c, 10), 0.4 * 10 * 0.5 * std::sqrt(18.0), 1e-9);
    // Sigma 100 each: 0.4 * 100 * sqrt(0.0124); group A hardware (80) divides the sigmas by 2.45 again.
    const double wide = 0.4 * 100 * std::sqrt(0.0124);
    EXPECT_NEAR(odometry.computeDeltaDistanceAccuracy(sample(245, 0), sample(245, 0), 1), wide, 1e-9);
    QJPlatformInfo::resetCachesForTesting(80);
    QJGpsOdometryInterface groupA;
    EXPECT_NEAR(groupA.computeDeltaDistanceAccuracy(sample(245, 0), sample(245, 0), 1), wide / 2.45, 1e-9);
    QJPlatformInfo::resetCachesForTesting();
}

TEST(QJGpsOdometryInterfaceTest, InvalidFixesLeaveTheOutputsAndTheEngineAlone) {
    struct Case {
        const char* name;
        double lat, lon, hunc, vunc, time;
    } cases[] = {
        {"hunc 0", 10, 20, 0, 8, 101},
        {"hunc 100.5", 10, 20, 100.5, 8, 101},
        {"vunc 0", 10, 20, 5, 0, 101},
        {"NaN hunc", 10, 20, kNaN, 8, 101},
        {"NaN vunc", 10, 20, 5, kNaN, 101},
        {"NaN latitude", kNaN, 20, 5, 8, 101},
        {"infinite longitude", 10, HUGE_VAL, 5, 8, 101},
        {"NaN time", 10, 20, 5, 8, kNaN},
        {"null island", 0.00000005, 0, 5, 8, 101},
    };
    for (const Case& c : cases) {
        Front f;
        f.feed(epoch(0, 100));
        GNSS::PerEpochData e = epoch(0, c.time);
        e.lat = c.lat;
        e.lon = c.lon;
        e.hunc = c.hunc;
        e.vunc = c.vunc;
        e = f.feed(e);
        EXPECT_EQ(e.odometer, -1) << c.name;
        EXPECT_EQ(e.deltaDistance, -1) << c.name;
        EXPECT_EQ(e.deltaDistanceAccuracy, -1) << c.name;
        EXPECT_FALSE(e.odometryValid) << c.name;
        // The engine and the reference time did not move: the next fix measures from the first.
        e = f.feed(epoch(3, 101));
        EXPECT_NEAR(e.odometer, 3, 0.01) << c.name;
        EXPECT_TRUE(e.odometryValid) << c.name;
    }
}

TEST(QJGpsOdometryInterfaceTest, TooCloseInTimeIsRefusedAndBecomesTheNewReference) {
    Front f;
    f.feed(epoch(0, 100));
    EXPECT_EQ(f.feed(epoch(1, 100.0005)).odometer, -1);
    // 0.0009 s after the first fix but only 0.0004 s after the refused one: refused too.
    EXPECT_EQ(f.feed(epoch(1, 100.0009)).odometer, -1);
    EXPECT_NEAR(f.feed(epoch(2, 101)).odometer, 2, 0.01);
}

TEST(QJGpsOdometryInterfaceTest, ResetsKeepTheStoredDistance) {
    // A gap over 180 s, and a jump no one can travel in a second: both reset the engine, which stores
    // the greatest distance as it stood before its latest update (6 m after the gap, where the 9 m fix
    // was the latest update; 9 m after the jump, itself the latest update). The odometer continues from
    // the 9 m already given out: after the gap the front end keeps the 3 m the engine dropped.
    struct Case {
        const char* name;
        double north, time;
        const char* warning;
        double stored;
    } cases[] = {{"gap", 12, 103 + 181, "exceeded max interval", 6},
                 {"speed", 700, 104, "maximium speed exceeded resetting subsampler", 9}};
    for (const Case& c : cases) {
        pvtest::LogCapture capture;
        Front f;
        for (int i = 0; i < 4; ++i)
            f.feed(epoch(3 * i, 100 + i));
        GNSS::PerEpochData e = f.feed(epoch(c.north, c.time));
        EXPECT_EQ(e.odometer, -1) << c.name;
        EXPECT_FALSE(e.odometryValid) << c.name;
        EXPECT_TRUE(capture.contains(c.warning)) << c.name;
        EXPECT_NEAR(f.odometry.subsampler()->odometer(), c.stored, 0.01) << c.name;
        EXPECT_NEAR(f.feed(epoch(c.north + 1, c.time + 1)).odometer, 9, 0.01) << c.name;
        EXPECT_NEAR(f.feed(epoch(c.north + 3, c.time + 2)).odometer, 11, 0.01) << c.name;
    }
}

TEST(QJGpsOdometryInterfaceTest, AResetAfterAGivenOutIncreaseNeverRunsTheOdometerBackNorFailsAlarms) {
    // Every odometer the front end gives goes to the odometer alarms, as the GNSS fixes carry it to
    // them. A gap or a change of activity resets the engine right after an update whose increase was
    // already given out: the odometer keeps it, so the alarm that is far off stays set.
    struct Case {
        const char* name;
        bool smoother;
        bool cycleAfter; // else a gap of 181 s
        double before;   // the odometer given out before the reset
    } cases[] = {{"subsampler, walking to cycling", false, true, 27},
                 {"subsampler, gap", false, false, 27},
                 {"smoother, gap", true, false, 27}};
    for (const Case& c : cases) {
        Front f(c.smoother);
        int failed = 0;
        std::deque<std::function<void()>> firings;
        QJOdometerAlarmSchedule alarms{{nullptr, nullptr, [&](std::function<void()> g) {
                                            firings.push_back(std::move(g));
                                        }}};
        alarms.addAlarm(std::make_shared<QJOdometerAlarm>(
            1000, [&](QJOdometerAlarm*, int error, double) { failed += error != 0; }));
        std::vector<double> given;
        auto deliver = [&](const GNSS::PerEpochData& e) {
            if (e.odometer >= 0) {
                given.push_back(e.odometer);
                alarms.handleLocationOdometer(e.odometer, e.odometer, 1);
            }
        };
        QJMotionActivity cycling;
        cycling.type = QJMotionActivity::kTypeCycling;
        double t = 100;
        for (int i = 0; i < 10; ++i)
            deliver(f.feed(epoch(3 * i, t++)));
        ASSERT_FALSE(given.empty()) << c.name;
        EXPECT_NEAR(given.back(), c.before, 1) << c.name;
        const double before = given.back();
        if (!c.cycleAfter)
            t += 181;
        for (int i = 10; i < 16; ++i)
            deliver(f.feed(epoch(3 * i, t++), c.cycleAfter ? cycling : f.walking));
        while (!firings.empty()) {
            firings.front()();
            firings.pop_front();
        }
        EXPECT_EQ(failed, 0) << c.name;
        EXPECT_EQ(alarms.alarmCount(), 1u) << c.name;
        EXPECT_TRUE(std::is_sorted(given.begin(), given.end())) << c.name;
        EXPECT_GT(given.back(), before + 6) << c.name << ": the distance after the reset counts on top";
    }
}

TEST(QJGpsOdometryInterfaceTest, BothEllipsesZeroGiveNoAccuracy) {
    Front f;
    GNSS::PerEpochData a = epoch(0, 100), b = epoch(2, 101);
    a.semiMaj = a.semiMin = b.semiMaj = b.semiMin = 0;
    f.feed(a);
    b = f.feed(b);
    EXPECT_NEAR(b.deltaDistance, 2, 0.01);
    EXPECT_EQ(b.deltaDistanceAccuracy, -1);
    EXPECT_FALSE(b.odometryValid);
}

TEST(QJGpsOdometryInterfaceTest, TheSubsamplerFollowsTheActivity) {
    QJPlatformInfo::resetCachesForTesting(0);
    struct Case {
        int32_t type;
        uint32_t window;
        double multiplier;
    } cases[] = {{QJMotionActivity::kTypeCycling, 3, 1.0},
                 {QJMotionActivity::kTypeSwimming, 15, 1.0},
                 {QJMotionActivity::kTypeRunning, 5, 1.0}, // hardware outside group A
                 {QJMotionActivity::kTypeWalking, 5, 1.0}};
    for (const Case& c : cases) {
        QJGpsOdometryInterface odometry;
        odometry.installSubsampler();
        QJMotionActivity activity;
        activity.type = QJMotionActivity::Type(c.type);
        odometry.configureSubsamplerForActivity(activity);
        EXPECT_EQ(odometry.subsampler()->windowSize(), c.window) << c.type;
        EXPECT_EQ(odometry.subsampler()->distanceMultiplier(), c.multiplier) << c.type;
    }
    QJPlatformInfo::resetCachesForTesting();

    // Walking to cycling resets the window (delta -1 afterwards) but keeps the distance; staying
    // changes nothing.
    Front f;
    for (int i = 0; i < 3; ++i)
        f.feed(epoch(4 * i, 100 + i));
    QJMotionActivity cycling;
    cycling.type = QJMotionActivity::kTypeCycling;
    GNSS::PerEpochData e = epoch(12, 103);
    f.odometry.update(e, f.previous, cycling);
    EXPECT_EQ(f.odometry.subsampler()->windowSize(), 3u);
    // The engine stored the 4 m reached before the latest walking update; the 8 m already given out
    // stand, and the new window starts here.
    EXPECT_NEAR(f.odometry.subsampler()->odometer(), 4, 0.01);
    EXPECT_NEAR(e.odometer, 8, 0.01);
    f.previous = e;
    e = epoch(15, 104);
    f.odometry.update(e, f.previous, cycling);
    EXPECT_NEAR(e.odometer, 11, 0.01);
    f.previous = e;
    e = epoch(18, 105);
    f.odometry.update(e, f.previous, cycling);
    EXPECT_EQ(f.odometry.subsampler()->windowSize(), 3u) << "the same activity changes nothing";
    EXPECT_NEAR(e.odometer, 14, 0.05);
}

} // namespace qj_gps_odometry_interface_tests
