/*
 * Checks the QJCommon helpers (names, angles, coordinates, GPS time, date text, timers, logging,
 * preferences) and the bundle key cache against known answers. Most tests walk a table of inputs
 * and expected results, or put a lambda in place of a clock, a store, a log or a bundle reader, so
 * no real device state is needed. Several helpers keep process-wide state: the leap second count
 * and its store, the common run loop, the legacy log hooks, the time zone and the lock timing
 * switches. A test that touches such state has to set it up before its first check and clear it
 * again, or later tests in the same process see it.
 */
#include "Daemon/Core/Utilities/QJBundleKeyValueCache.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonHex.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLogOnChange.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <vector>

namespace {

// The rows sit at the edges of the name tables, where the fallbacks differ: a level out of range
// reads "NONE", a category "Generic", a registration result or authorization status "UNKNOWN", a
// location type "<error>". Registration result 5 is a hole inside its range, with names on both
// sides, so a plain bounds check is not enough there.
TEST(QJCommonTest, NameTables) {
    struct Case {
        // The name functions share one signature, so a row carries the function to call and one
        // loop covers them all.
        const char* (*table)(int);
        int value;
        const char* name;
    } cases[] = {
        {QJCommonLogLevelName, 0, "ERROR"},
        {QJCommonLogLevelName, 4, "VERBOSE"},
        {QJCommonLogLevelName, 5, "VERBOSE"},
        {QJCommonLogLevelName, 6, "NONE"},
        {QJCommonLogLevelName, -1, "NONE"},
        {QJCommonLogCategoryName, 55, "Generic"},
        {QJCommonLogCategoryName, 56, "Direct"},
        {QJCommonLogCategoryName, 59, "FENCE"},
        {QJCommonLogCategoryName, 60, "Generic"},
        {QJCommonRegistrationResultName, 4, "kQJClientRegistrationResultFailedUnavailable"},
        {QJCommonRegistrationResultName, 5, "UNKNOWN"},
        {QJCommonRegistrationResultName, 6, "kQJClientRegistrationResultRequiresAgent"},
        {QJCommonRegistrationResultName, 7, "kQJClientRegistrationResultMissing"},
        {QJCommonRegistrationResultName, 8, "UNKNOWN"},
        {QJCommonAuthorizationStatusName, 4, "kQJClientAuthorizationStatusAuthorizedWhenInUse"},
        {QJCommonAuthorizationStatusName, 5, "UNKNOWN"},
        {QJLocationTypeToString, 9, "GPS-coarse"},
        {QJLocationTypeToString, 11, "WiFi2"},
        {QJLocationTypeToString, 12, "<error>"},
        {QJLocationTypeToString, -1, "<error>"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.table(c.value), c.name) << c.value;
}

// The half-turn range is open at -180 and closed at 180, so -180 becomes 180 and 540.5 becomes
// -179.5; the full-turn range starts at 0 and stops short of 360. The mean of 350 and 10 must be
// 0, where plain averaging would give 180. Course accuracy falls in steps with speed: exactly 15
// still gives 4 and 15.01 gives 1, while NaN gets the same 78 as a speed of 1.
TEST(QJCommonTest, AngleHelpers) {
    struct Case {
        double got, expected;
    } cases[] = {
        {QJCommonNormalizeDegrees180(-180), 180},
        {QJCommonNormalizeDegrees180(180), 180},
        {QJCommonNormalizeDegrees180(540.5), 180.5 - 360},
        {QJCommonNormalizeDegrees360(-10), 350},
        {QJCommonNormalizeDegrees360(720), 0},
        {QJCommonNormalizeDegrees360(-1e-15), 0}, // not 360: the range ends before it
        {QJCommonHeadingDifference(350, 10), 20},
        {QJCommonHeadingDifference(10, 30), 20},
        {QJCommonMeanHeading(350, 10), 0},
        {QJCommonMeanHeading(10, 30), 20},
        {QJCommonAddDegrees(350, 20), 10},
        {QJCommonAddDegrees(-400, 0), -40},
        {QJCommonCourseBetweenCoordinates(1, 0, 0, 0), 0},
        {QJCommonCourseBetweenCoordinates(0, 1, 0, 0), 90},
        {QJCommonCourseBetweenCoordinates(-1, 0, 0, 0), 180},
        {QJCommonCourseAccuracyForSpeed(-1), 180},
        {QJCommonCourseAccuracyForSpeed(15), 4},
        {QJCommonCourseAccuracyForSpeed(15.01), 1},
        {QJCommonCourseAccuracyForSpeed(2.5), 35},
        {QJCommonCourseAccuracyForSpeed(3), 25},
        {QJCommonCourseAccuracyForSpeed(1), 78},
        {QJCommonCourseAccuracyForSpeed(NAN), 78},
        {QJCommonRadiansToDegrees(QJCommonDegreesToRadians(33)), 33},
    };
    // Rows hold results already computed, so the index is what tells a failing row from the
    // others.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_NEAR(cases[i].got, cases[i].expected, 1e-9) << "case " << i;
    EXPECT_TRUE(QJCommonIsZeroCoordinate(5e-8, -5e-8));
    EXPECT_FALSE(QJCommonIsZeroCoordinate(2e-7, 0));
    // The limits themselves, latitude -90 and longitude 180, count as valid; altitude differs, as
    // -500 is already refused.
    EXPECT_TRUE(QJCommonIsValidLatLon(-90, 180));
    EXPECT_FALSE(QJCommonIsValidLatLon(90.1, 0));
    EXPECT_FALSE(QJCommonIsValidAltitude(-500));
    EXPECT_TRUE(QJCommonCoordinatesWithinTolerance(1, 1, 1.05, 0.95, 0.1));
    // In double arithmetic 1.1 - 1 comes out a little above 0.1, so this pair is outside the
    // tolerance whether or not the limit itself counts.
    EXPECT_FALSE(QJCommonValuesWithinTolerance(1, 1.1, 0.1));

    double lat2, lon2;
    // The distance is the arc of one degree on a sphere of radius 6378137 m, about 111319.5 m, so
    // going due north from the origin must end at latitude 1 and leave the longitude alone.
    QJCommonDestinationPoint(lat2, lon2, 0, 0, 0, 6378137 * M_PI / 180);
    EXPECT_NEAR(lat2, 1, 1e-9);
    EXPECT_NEAR(lon2, 0, 1e-9);
    double minLat = 0, minLon = 0, maxLat = 0, maxLon = 0;
    // The same one-degree distance again, now from latitude 10: the box reaches one degree north
    // and south, and about 1 / cos(10°) = 1.015 degrees east.
    QJCommonGetBoundingBox(&minLat, &minLon, &maxLat, &maxLon, 10, 20, 6378137 * M_PI / 180);
    EXPECT_NEAR(maxLat - 10, 1, 1e-9);
    EXPECT_NEAR(10 - minLat, 1, 1e-9);
    EXPECT_GT(maxLon - 20, 1); // a degree of longitude is shorter away from the equator
    QJCommonGetBoundingBox(nullptr, &minLon, &maxLat, &maxLon, 0, 0, 1000); // nothing happens
    double outLat = 0, outLon = 0;
    // Ten seconds at 11.1 m/s is 111 m, close to 0.001 degree of latitude, which clears the 0.0009
    // bound; on course 0 the longitude must not move.
    QJCommonOffsetLocation(outLat, outLon, 0, 0, 10, 11.1, 0);
    EXPECT_GT(outLat, 0.0009);
    EXPECT_NEAR(outLon, 0, 1e-12);
}

// The bounding box walks great circles on a sphere of 6378137 m: GeodSolve -e 6378137 0 (flattening 0)
// gives the reference points due north and due east.
TEST(QJCommonTest, BoundingBoxAgreesWithGeographicLibOnTheSphere) {
    // North is the latitude of the point due north at the given distance, and east the longitude
    // of the point due east.
    struct Case {
        double latitude, longitude, distance, north, east;
    } cases[] = {
        {37.3318, -122.0312, 1000, 37.340783152841, -122.019902383984},
        {0, 0, 5000, 0.044915764206, 0.044915764206},
        {-45, 170, 20000, -44.820336943176, 170.254081098855},
        {60, 10, 250, 60.002245788210, 10.004491576414},
    };
    for (const Case& c : cases) {
        double minLat = 0, minLon = 0, maxLat = 0, maxLon = 0;
        QJCommonGetBoundingBox(&minLat, &minLon, &maxLat, &maxLon, c.latitude, c.longitude, c.distance);
        // The box is symmetric about its centre, so one reference offset for each axis checks both
        // edges. In the first row 1000 m gives 37.340783 - 37.3318 = 0.008983 degrees, expected
        // above and below the centre alike.
        const double dLat = c.north - c.latitude, dLon = c.east - c.longitude;
        EXPECT_NEAR(maxLat, c.latitude + dLat, 1e-9) << c.latitude;
        EXPECT_NEAR(minLat, c.latitude - dLat, 1e-9) << c.latitude;
        EXPECT_NEAR(maxLon, c.longitude + dLon, 1e-9) << c.latitude;
        EXPECT_NEAR(minLon, c.longitude - dLon, 1e-9) << c.latitude;
    }
}

// Two points give the same planar bearing, and are as close, wherever they lie: as given, and moved so
// that the 180th meridian runs between them (at the equator and near a pole).
TEST(QJCommonTest, BearingAndClosenessTheShortWayAcrossTheMeridian) {
    struct Pair {
        double fromLat, fromLon, toLat, toLon; // longitudes relative to a reference
    } pairs[] = {
        {0, -0.1, 0, 0.1},     {0, 0.1, 0, -0.1},       {10, -0.01, 10.01, 0.01},
        {85, 0.3, 84.9, -0.2}, {-86, -0.4, -86.1, 0.5}, {0, -1e-8, 0, 1e-8},
    };
    // Wraps only past +180, which is enough because the references are 20 and 180 and the offsets
    // stay within half a degree. With reference 180, -0.1 becomes 179.9 and 0.1 becomes -179.9, so
    // the two points end up on opposite sides of the meridian.
    auto place = [](double reference, double lon) {
        const double l = reference + lon;
        return l > 180 ? l - 360 : l;
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(std::to_string(p.fromLon) + " to " + std::to_string(p.toLon));
        // The bearing takes the destination first and the origin second, the reverse of the
        // from-to order in the table.
        const double given = QJCommonGetBearing(p.toLat, place(20, p.toLon), p.fromLat, place(20, p.fromLon));
        // For the first pair the raw longitude difference here is -179.9 - 179.9 = -359.8, which
        // would read as west; the bearing has to treat it as 0.2 degrees east, as it does around
        // longitude 20.
        const double moved =
            QJCommonGetBearing(p.toLat, place(180, p.toLon), p.fromLat, place(180, p.fromLon));
        // Adding 20 or 180 rounds the small offsets differently, so the two bearings are compared
        // within a tolerance and not for equality.
        EXPECT_NEAR(moved, given, 1e-6);
        // Only the last pair, 2e-8 degrees apart, lies inside the 1e-7 tolerance; the others make
        // sure that wrapping does not turn distant points into close ones.
        const bool closeGiven = QJCommonCoordinatesWithinTolerance(p.fromLat, place(20, p.fromLon), p.toLat,
                                                                   place(20, p.toLon), 1e-7);
        EXPECT_EQ(QJCommonCoordinatesWithinTolerance(p.fromLat, place(180, p.fromLon), p.toLat,
                                                     place(180, p.toLon), 1e-7),
                  closeGiven);
    }
    // The loop only compares two answers with each other and would pass if both were false, so
    // this pins the positive answer across the meridian.
    EXPECT_TRUE(QJCommonCoordinatesWithinTolerance(0, 179.99999999, 0, -179.99999999, 1e-7));
}

// A circle over a pole: the box runs from its far side to the pole, over every longitude (the point due
// north lies folded back over the pole and would cut the box short on both sides).
TEST(QJCommonTest, BoundingBoxOverAPoleHoldsEveryLongitude) {
    // The circle's radius as degrees of arc: 5000 m is about 0.0449 degrees, far more than the
    // 0.005 degrees between latitude 89.995 and the pole.
    const double reach = 5000 / 6378137.0 * 180 / M_PI;
    for (double sign : {1.0, -1.0}) {
        double minLat = 0, minLon = 0, maxLat = 0, maxLon = 0;
        QJCommonGetBoundingBox(&minLat, &minLon, &maxLat, &maxLon, sign * 89.995, 30, 5000);
        // In the south the box is mirrored, so its far edge is the maximum latitude, negated here
        // to compare with the same number, about 89.9501.
        EXPECT_NEAR(sign > 0 ? minLat : -maxLat, 89.995 - reach, 1e-9);
        // Exact comparisons from here on: these edges must be the limits of the coordinate range
        // themselves, not values computed near them.
        EXPECT_EQ(sign > 0 ? maxLat : -minLat, 90);
        EXPECT_EQ(minLon, -180);
        EXPECT_EQ(maxLon, 180);
    }
}

// QJCommonOffsetLocation is the shared calculator's dead reckoning (GeodSolve direct geodesics, held to
// the plane step's d²/R).
TEST(QJCommonTest, OffsetLocationAgreesWithGeographicLib) {
    struct Case {
        double latitude, longitude, elapsed, speed, course, latitude2, longitude2;
    } cases[] = {
        {37.3318, -122.0312, 10, 10, 0, 37.332701031756, -122.031200000000},
        {51.5, -0.1, 20, 20, 315, 51.502542156116, -0.104073392064},
        {-10, -60, 50, 20, 123.4, -10.004976784610, -59.992385393912},
    };
    for (const Case& c : cases) {
        double latitude = 0, longitude = 0;
        QJCommonOffsetLocation(latitude, longitude, c.latitude, c.longitude, c.elapsed, c.speed, c.course);
        const double d = c.elapsed * c.speed;
        // The allowed error grows with the square of the distance travelled: about 1.6 mm for the
        // 100 m row, 2.5 cm for 400 m and 16 cm for 1000 m. The added micrometre is slack for
        // rounding.
        EXPECT_LE(QJDistanceCalc::calculateVincentyDistance(latitude, longitude, c.latitude2, c.longitude2),
                  d * d / 6.3e6 + 1e-6)
            << c.latitude;
    }
    // Refusals leave the point where it was.
    double latitude = 0, longitude = 0;
    // With no speed the outputs are still written: they held 0 and must now hold the start, 10 and
    // 20. A caller can therefore use them without checking for a refusal.
    QJCommonOffsetLocation(latitude, longitude, 10, 20, 10, 0, 90);
    EXPECT_EQ(latitude, 10);
    EXPECT_EQ(longitude, 20);
    // A negative course is refused in the same way, even though the speed is good.
    QJCommonOffsetLocation(latitude, longitude, 10, 20, 10, 5, -1);
    EXPECT_EQ(longitude, 20);
    // A start exactly on the pole stays there, where the length of a degree of longitude shrinks
    // to nothing.
    QJCommonOffsetLocation(latitude, longitude, 90, 20, 10, 5, 0);
    EXPECT_EQ(latitude, 90);
}

// The planar bearing on raw degree differences, and the validity checks of coordinates and altitudes.
TEST(QJCommonTest, BearingAndValidityTables) {
    // The step from 10,20 to 11,21 gives exactly 45 because both differences are 1; a bearing that
    // allowed for the narrower degrees of longitude at that latitude would come out near 44.5.
    // Results run from 0 up to 360, so south-west is 225 and not -135.
    struct Bearing {
        double toLat, toLon, fromLat, fromLon, degrees;
    } bearings[] = {
        {1, 0, 0, 0, 0},  {0, 1, 0, 0, 90},     {-1, 0, 0, 0, 180},  {0, -1, 0, 0, 270},
        {1, 1, 0, 0, 45}, {11, 21, 10, 20, 45}, {-1, -1, 0, 0, 225},
    };
    for (const Bearing& b : bearings)
        EXPECT_NEAR(QJCommonGetBearing(b.toLat, b.toLon, b.fromLat, b.fromLon), b.degrees, 1e-9)
            << b.toLat << "," << b.toLon;
    // Valid and zero are separate questions: 0,0 is a valid position and also a zero coordinate.
    // The zero limit is exclusive, so 9e-8 counts as zero and 1e-7 does not, and NaN is neither
    // valid nor zero.
    struct LatLon {
        double lat, lon;
        bool valid, zero;
    } points[] = {
        {90, 180, true, false},        {-90, -180, true, false}, {90.0000001, 0, false, false},
        {0, 180.000001, false, false}, {0, 0, true, true},       {9e-8, -9e-8, true, true},
        {1e-7, 0, true, false},        {NAN, 0, false, false},
    };
    for (const LatLon& p : points) {
        EXPECT_EQ(QJCommonIsValidLatLon(p.lat, p.lon), p.valid) << p.lat << "," << p.lon;
        EXPECT_EQ(QJCommonIsZeroCoordinate(p.lat, p.lon), p.zero) << p.lat << "," << p.lon;
    }
    // Both ends are exclusive: -500 and 1000000 are refused, while -499.99 and 999999.9 pass.
    struct Altitude {
        double metres;
        bool valid;
    } altitudes[] = {{-500, false}, {-499.99, true}, {0, true}, {999999.9, true}, {1000000, false}};
    for (const Altitude& a : altitudes)
        EXPECT_EQ(QJCommonIsValidAltitude(a.metres), a.valid) << a.metres;
}

TEST(QJCommonTest, LeapSecondsLoadOnceAndAcceptOnlyPlausibleCounts) {
    // The count is kept for the whole process, so whatever an earlier test left has to go before
    // the store is put in place.
    QJCommonResetGpsUtcLeapSecondsForTesting();
    int saved = 0, loads = 0;
    // The store is a pair of functions, one to load the count and one to save it. The load reports
    // success by its return value and hands the count back through the reference.
    QJCommonSetGpsUtcLeapSecondStore({[&](int& n) {
                                          ++loads;
                                          n = 19;
                                          return true;
                                      },
                                      [&](int n) { saved = n; }});
    EXPECT_EQ(QJCommonGetGpsUtcLeapSeconds(), 19);
    EXPECT_EQ(QJCommonGetGpsUtcLeapSeconds(), 19);
    EXPECT_EQ(loads, 1);
    // 0 and 38 lie outside the accepted counts, so the loaded 19 stays in force; 37 below is still
    // accepted, which puts the upper end of the range between 37 and 38.
    QJCommonSetGpsUtcLeapSeconds(0);
    QJCommonSetGpsUtcLeapSeconds(38);
    EXPECT_EQ(QJCommonGetGpsUtcLeapSeconds(), 19);
    EXPECT_EQ(saved, 0);
    // An accepted count takes effect at once and also goes to the store's save function.
    QJCommonSetGpsUtcLeapSeconds(37);
    EXPECT_EQ(QJCommonGetGpsUtcLeapSeconds(), 37);
    EXPECT_EQ(saved, 37);

    QJCommonResetGpsUtcLeapSecondsForTesting();
    // Putting in a new store also replaces the lambdas that refer to this test's local counters.
    // The save function may be null when nothing is going to be saved.
    QJCommonSetGpsUtcLeapSecondStore({[](int& n) {
                                          n = 99;
                                          return true;
                                      },
                                      nullptr});
    EXPECT_EQ(QJCommonGetGpsUtcLeapSeconds(), 18) << "an implausible stored count is ignored";
    // Leaves the built-in count of 18 for the tests that follow.
    QJCommonResetGpsUtcLeapSecondsForTesting();
    EXPECT_EQ(QJCommonGetGpsUtcLeapSeconds(), 18);
}

TEST(QJCommonTest, GpsTimeConversions) {
    // The expected values below assume 18 leap seconds, so a count left by another test would
    // shift them.
    QJCommonResetGpsUtcLeapSecondsForTesting();
    int week = 0, ms = 0;
    // The GPS epoch in absolute time, minus the leap seconds, is week 0 millisecond 0.
    QJCommonPVTimeToGpsTime(-662342400.0 - 18, week, ms);
    EXPECT_EQ(week, 0);
    EXPECT_EQ(ms, 0);
    // Traced through: 700000000.25 + 662342400 + 18 = 1362342418.25 s since the GPS epoch, which
    // is week 2252 and 332818250 ms. A quarter of a second is a whole number of milliseconds, so
    // the way back is exact.
    QJCommonPVTimeToGpsTime(700000000.25, week, ms);
    EXPECT_DOUBLE_EQ(QJCommonGpsTimeToPVTime(week, ms), 700000000.25);
    // The same instant as a single count of milliseconds. The week is widened before multiplying,
    // since 2252 weeks are about 1.36e12 ms, far past 32 bits.
    EXPECT_DOUBLE_EQ(QJCommonGpsMillisecondsToPVTime(uint64_t(week) * 604800000ull + uint64_t(ms)),
                     700000000.25);
    // The build week is counted from a moment 259200 s, three days, before the build time, and no
    // leap seconds are added.
    EXPECT_EQ(QJCommonGetBuildGpsWeek(), int((QJCommonGetBuildTime() - 259200 + 662342400) / 604800));
    EXPECT_GT(QJCommonGetBuildTime(), 700000000) << "built after 2023";
    EXPECT_TRUE(QJCommonIsGpsTimeBeforeBuild(0, 0));
    EXPECT_FALSE(QJCommonIsGpsTimeBeforeBuild(5000, 0));
    // Zero is the answer for text that cannot be parsed, and for null.
    EXPECT_EQ(QJCommonParseBuildTimeText("not a date"), 0);
    EXPECT_EQ(QJCommonParseBuildTimeText(nullptr), 0);
    // The day is padded with a second space, the form that __DATE__ followed by __TIME__ gives for
    // days below 10, so the parser has to accept it.
    EXPECT_GT(QJCommonParseBuildTimeText("Jan  5 2024 10:11:12"), 0);
    // 2001-01-01 00:00:00 UTC, the zero of absolute time, is 978307200 in Unix time; one second
    // and 500000000 ns later is 1.5.
    EXPECT_DOUBLE_EQ(QJCommonTimespecToPVTime(978307201, 500000000), 1.5);
}

TEST(QJCommonTest, HttpDateGivesServerTime) {
    auto headers = PVDictionary::create({{"Date", PVString::create("Mon, 01 Jan 2001 00:00:10 GMT")}});
    double t = -1;
    ASSERT_TRUE(QJCommonGetTimeFromHttpHeaderAndRtt(headers, -1, t));
    EXPECT_DOUBLE_EQ(t, 10) << "a negative round trip adds nothing";
    // Half the round trip is added for the reply's way back: 10 + 0.5 / 2 = 10.25.
    ASSERT_TRUE(QJCommonGetTimeFromHttpHeaderAndRtt(headers, 0.5, t));
    EXPECT_DOUBLE_EQ(t, 10.25);
    // Header names are matched whatever their case.
    auto lower = PVDictionary::create({{"date", PVString::create("Mon, 01 Jan 2001 00:00:20 GMT")}});
    ASSERT_TRUE(QJCommonGetTimeFromHttpHeaderAndRtt(lower, 0, t));
    EXPECT_DOUBLE_EQ(t, 20);
    // A marker value: none of the failing calls below may write the output, which the last check
    // of the test confirms.
    t = 7;
    // The whole value has to be a date, so a good date followed by more text is refused as well.
    for (const char* bad : {"", "yesterday", "Mon, 01 Jan 2001 00:00:20 GMT trailing"})
        EXPECT_FALSE(QJCommonGetTimeFromHttpHeaderAndRtt(
            PVDictionary::create({{"Date", PVString::create(bad)}}), 0, t))
            << bad;
    EXPECT_FALSE(QJCommonGetTimeFromHttpHeaderAndRtt(PVDictionary::create({}), 0, t));
    EXPECT_FALSE(QJCommonGetTimeFromHttpHeaderAndRtt(nullptr, 0, t));
    EXPECT_EQ(t, 7);
}

TEST(QJCommonTest, DateStrings) {
    EXPECT_EQ(QJCommonCreateTimeString(nullptr, 12.3456), "12.346");
    // A disarmed timer's date ("never") is past every calendar: its number, whole.
    constexpr double kNever = 1.7976931348623157e308;
    // The largest double prints as 309 digits, a point and three decimals, 313 characters in all,
    // which fits with room for the minus sign added below.
    char never[400];
    snprintf(never, sizeof never, "%.3f", kNever);
    EXPECT_EQ(QJCommonCreateTimeString(nullptr, kNever), never);
    EXPECT_EQ(QJCommonCreateLongDateString(kNever), never);
    EXPECT_EQ(QJCommonCreateShortDateString(-kNever), std::string("-") + never);
    const char* previous = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned; afterwards that
    // pointer is only tested for null.
    std::string saved = previous ? previous : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ; the same is needed after the old value is put back.
    tzset();
    // 3723 s is 1 h 2 min 3 s past midnight on the first day of absolute time. Thirteen hours more
    // gives 14:02:03, which the short form shows as 2:02 PM without the seconds.
    EXPECT_EQ(QJCommonCreateLongDateString(3723), "January 1, 2001 at 1:02:03 AM UTC");
    EXPECT_EQ(QJCommonCreateShortDateString(3723 + 13 * 3600), "1/1/01, 2:02 PM");
    // An unset variable and an empty one are different settings, so TZ is removed again if it was
    // not there before. A failed EXPECT does not leave the test, so this still runs.
    if (previous)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// A plain GPS fix that the tests copy and then change field by field. It expires at 1000 + 10 =
// 1010, and fields not set here, such as the floor and the reference frame, keep their defaults.
QJDaemonLocation fix() {
    QJDaemonLocation l;
    l.coordinate = {37.5, -122.25};
    l.horizontalAccuracy = 5;
    l.altitude = 10;
    l.verticalAccuracy = 3;
    l.speed = 1;
    l.course = 90;
    l.timestamp = 1000;
    l.lifespan = 10;
    l.type = kQJLocationTypeGPS;
    l.confidence = 70;
    return l;
}

TEST(QJCommonTest, ClientLocationEquality) {
    pvtest::LogCapture log;
    QJDaemonLocation a = fix(), b = fix();
    EXPECT_TRUE(QJCommonCompareLocationEqualityClientWithTimeCheck(&a, &b, false));
    EXPECT_TRUE(QJCommonCompareLocationEqualityClientWithTimeCheck(nullptr, nullptr, false));
    // Two null locations are equal, but a null and a real one are not.
    EXPECT_FALSE(QJCommonCompareLocationEqualityClientWithTimeCheck(&a, nullptr, false));
    b.speedAccuracy = 9; // takes no part
    b.confidence = 1;
    EXPECT_TRUE(QJCommonCompareLocationEqualityClientWithTimeCheck(&a, &b, false));
    // Measured later but shorter lived: 1005 + 5 is the same 1010 as 1000 + 10. The last argument
    // decides whether a shared expiry is enough.
    b.timestamp = 1005;
    b.lifespan = 5;
    EXPECT_FALSE(QJCommonCompareLocationEqualityClientWithTimeCheck(&a, &b, false));
    EXPECT_TRUE(QJCommonCompareLocationEqualityClientWithTimeCheck(&a, &b, true)) << "same expiry";
    b = fix();
    b.floor = 2;
    EXPECT_FALSE(QJCommonCompareLocationEqualityClientWithTimeCheck(&a, &b, false));
    b = fix();
    // Two different non-zero frames make the locations unequal, and the log says that nothing else
    // differed. With frame 0 on one side, as below, the frames no longer keep them apart.
    a.referenceFrame = 1;
    b.referenceFrame = 2;
    EXPECT_FALSE(QJCommonCompareLocationEqualityClientWithTimeCheck(&a, &b, false));
    EXPECT_TRUE(
        log.contains("compared two coordinates that were identical other than their reference frames"));
    a.referenceFrame = 0;
    EXPECT_TRUE(QJCommonCompareLocationEqualityClientWithTimeCheck(&a, &b, false));
}

TEST(QJCommonTest, LocationText) {
    std::string text;
    // Coordinates are padded to 12 characters: 37.50000000 has 11 and gets one extra space, while
    // -122.25000000 has 13 and simply runs over, as the width never cuts a value.
    QJDaemonLocationToString(text, fix());
    EXPECT_EQ(
        text,
        "QJTypeLocation, , type, 1, GPS, latitude,  37.50000000, longitude, -122.25000000, altitude, "
        "10.00, hAcc, 5.00, vAcc, 3.00, course, 90.00, speed, 1.00, timstamp, 1000.00, lifespan, 10.00, "
        "confidence, 70");
}

// The text as the stream formatting made it before: fixed notation, the coordinates 12 wide with 8
// decimals, everything else with 2, in the C locale.
std::string streamedLocationText(const QJDaemonLocation& l) {
    std::ostringstream s;
    // Without the classic locale the decimal point could follow the global locale of the process.
    s.imbue(std::locale::classic());
    // The width holds only for the next item and is set again before the second coordinate, while
    // fixed notation and the precision stay until changed.
    s << "QJTypeLocation, "
      << ", type, " << l.type << ", " << QJLocationTypeToString(l.type) << std::fixed << std::setprecision(8)
      << ", latitude, " << std::setw(12) << l.coordinate.latitude << ", longitude, " << std::setw(12)
      << l.coordinate.longitude << std::setprecision(2) << ", altitude, " << l.altitude << ", hAcc, "
      << l.horizontalAccuracy << ", vAcc, " << l.verticalAccuracy << ", course, " << l.course << ", speed, "
      << l.speed << ", timstamp, " << l.timestamp << ", lifespan, " << l.lifespan << ", confidence, "
      << l.confidence;
    return s.str();
}

TEST(QJCommonTest, LocationTextKeepsTheStreamedTextForEveryValue) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so infinity and NaN are
        // handed in as arguments.
        void (*change)(QJDaemonLocation&, double, double);
    };
    const Case cases[] = {
        {"a plain fix", [](QJDaemonLocation&, double, double) {}},
        {"an empty location", [](QJDaemonLocation& l, double, double) { l = QJDaemonLocation{}; }},
        {"not-a-number and infinities",
         [](QJDaemonLocation& l, double i, double n) {
             l.coordinate.latitude = n;
             l.coordinate.longitude = -i;
             l.altitude = i;
             l.speed = -n;
         }},
        {"values far wider than the field",
         [](QJDaemonLocation& l, double, double) {
             // In fixed notation 1e300 needs 301 digits before the point, and 1e308 needs 309, so
             // this row shows whether the formatter has room for long numbers in every double
             // field at once.
             l.coordinate.latitude = -1e300;
             l.coordinate.longitude = 123456789.123456789;
             l.altitude = 1e308;
             l.horizontalAccuracy = -1e308;
             l.verticalAccuracy = 1e300;
             l.course = -1e300;
             l.speed = 1e300;
             l.timestamp = 1e300;
             l.lifespan = -1e300;
         }},
        {"rounding and negative zero",
         [](QJDaemonLocation& l, double, double) {
             // Negative zero keeps its sign in the text, and -0.001 rounds to -0.00. The double
             // nearest to 2.675 lies just below it, so two decimals give 2.67 and not 2.68.
             l.coordinate.latitude = -0.0;
             l.coordinate.longitude = 0.000000005;
             l.altitude = 2.675;
             l.course = -0.001;
         }},
        {"types out of range and extreme confidences",
         [](QJDaemonLocation& l, double, double) {
             l.type = -7;
             l.confidence = std::numeric_limits<int32_t>::min();
         }},
        {"a type past the names",
         [](QJDaemonLocation& l, double, double) {
             l.type = std::numeric_limits<int32_t>::max();
             l.confidence = std::numeric_limits<int32_t>::max();
         }},
    };
    for (const Case& c : cases) {
        QJDaemonLocation l = fix();
        c.change(l, inf, nan);
        // Earlier content of the string must be replaced, not appended to.
        std::string text = "left over";
        QJDaemonLocationToString(text, l);
        EXPECT_EQ(text, streamedLocationText(l)) << c.name;
    }
}

TEST(QJCommonTest, TimerSettingRetriesAtMostFourTimes) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    double clock = 100;
    int sets = 0;
    // The clock is read before and after the timer is set, and too long a gap means the fire date
    // may be stale, so the timer is set again. Here the gap is a full second each time, and
    // setting stops after the fourth try.
    auto slow = [&] { return clock += 1; }; // every read a second later
    EXPECT_EQ(QJCommonSetTimerWithRetry(
                  slow, [&](PVAbsoluteTime) { ++sets; }, 5),
              4);
    EXPECT_EQ(sets, 4);
    EXPECT_EQ(log.count("Timer set loop: "), 3u);
    // The first try reads 101 and then 102, as the clock starts at 100 and moves on by one at each
    // read. Four tries leave three such lines.
    EXPECT_TRUE(log.contains("Timer set loop: 1 0.100000 5.000000 101.000000 102.000000"));
    // A clock that steps back is retried too, even by 0.01 s, which is less than the 0.1 in the
    // logged line.
    auto backwards = [&] { return clock -= 0.01; };
    EXPECT_EQ(QJCommonSetTimerWithRetry(
                  backwards, [](PVAbsoluteTime) {}, 5),
              4);
    // A clock that stands still shows no gap, so the first try is kept.
    auto steady = [&] { return clock; };
    EXPECT_EQ(QJCommonSetTimerWithRetry(
                  steady, [](PVAbsoluteTime) {}, 5),
              1);

    int fired = 0;
    PVRunLoopTimerRef timer = QJCommonCreateIntervalRunLoopTimer(30, [&](PVRunLoopTimer&) { ++fired; });
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->isValid());
    EXPECT_TRUE(timer->doesRepeat());
    EXPECT_EQ(timer->interval(), 30);
    // Five seconds of slack allow for a slow machine between creating the timer and this check.
    EXPECT_NEAR(timer->nextFireDate(), PVAbsoluteTimeGetCurrent() + 30, 5);
    QJCommonSetTimerNowPlusDelay(timer, 100);
    EXPECT_NEAR(timer->nextFireDate(), PVAbsoluteTimeGetCurrent() + 100, 5);
    // Disarming moves the fire date to the largest double, the "never" that the date strings print
    // as a number, and leaves the timer itself in place.
    QJCommonDisarmTimer(timer);
    EXPECT_EQ(timer->nextFireDate(), 1.7976931348623157e308);
    // The callback refers to a local counter, so the timer must not be able to fire once this test
    // has returned.
    timer->invalidate();
    EXPECT_EQ(fired, 0);
}

TEST(QJCommonTest, CommonRunLoopIsSetOnce) {
    pvtest::LogCapture log;
    PVRunLoopRef loop = PVRunLoop::main();
    QJCommonSetRunLoop(loop);
    // Setting the same loop a second time still warns, with a different message from the one for a
    // real change below.
    QJCommonSetRunLoop(loop);
    EXPECT_TRUE(log.contains("#Warning Setting QJCommon's runloop after it was already established"));
    EXPECT_EQ(QJCommonGetRunLoop(), loop);
    // Also takes the loop away again for later tests; a read while none is set returns null and
    // logs it.
    QJCommonSetRunLoop(nullptr);
    EXPECT_TRUE(log.contains("Changing QJCommon's runloop after it was already established"));
    EXPECT_EQ(QJCommonGetRunLoop(), nullptr);
    EXPECT_TRUE(log.contains("***no run loop available***"));
}

TEST(QJCommonTest, SmallUtilities) {
    EXPECT_EQ(QJCommonBytesToHexString("\x01\xab\xff", 3), "01abff");
    EXPECT_EQ(QJCommonBytesToHexString("x", 0), "");
    // Two hex digits for each of 2147483647 bytes would not fit an int, so the length has to be
    // refused before anything is read: the buffer holds only two bytes.
    EXPECT_EQ(QJCommonBytesToHexString("x", 2147483647), "");
    // Hexadecimal text back to bytes: either case, an odd last digit ignored, anything else refused.
    struct HexCase {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    };
    for (const HexCase& c : std::vector<HexCase>{{"01abFF", true, {0x01, 0xab, 0xff}},
                                                 {"0aB", true, {0x0a}},
                                                 {"", true, {}},
                                                 {"0g", false, {}},
                                                 {"00z", false, {}}}) {
        // Starts with a byte in it to show that the output is emptied first, also on refusal; for
        // "00z" the good first byte must not be left behind.
        std::vector<uint8_t> out{0x55};
        EXPECT_EQ(QJCommonHexStringToBytes(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
    EXPECT_EQ(QJCommonCountBits(0), 0);
    EXPECT_EQ(QJCommonCountBits(0xFFFFFFFFu), 32);
    EXPECT_EQ(QJCommonCountBits(0x80000001u), 2);
    for (int i = 0; i < 50; ++i) {
        // The attempt 7 is capped at 5, so the delay starts at 8^5 = 32768 and may reach twice
        // that. The result is a range and not one value, hence the repeated calls.
        double b = QJCommonGetExponentialBackoff(7, 8, 5);
        EXPECT_GE(b, 32768);
        EXPECT_LE(b, 65536);
    }
    // A negative attempt counts as 0, which gives 10^0 = 1 and at most twice that.
    EXPECT_GE(QJCommonGetExponentialBackoff(-3, 10, 4), 1);
    EXPECT_LE(QJCommonGetExponentialBackoff(-3, 10, 4), 2);
    uint64_t start = 0, end = 0;
    {
        // The logger calls back when it goes out of scope, so the inner braces end it before the
        // checks, and the two times are declared outside to outlive it.
        QJElapsedTimeLogger scope([&](uint64_t s, uint64_t e) {
            start = s;
            end = e;
        });
    }
    EXPECT_GT(start, 0u);
    EXPECT_GE(end, start);
    // One tick is one nanosecond here.
    EXPECT_DOUBLE_EQ(QJCommonMachTicksToSeconds(1500000000), 1.5);
    double k = QJCommonGetKernelMonotonicClock();
    // The clock gives whole seconds plus a fixed half.
    EXPECT_EQ(k - std::floor(k), 0.5);

    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    QJCommonWriteBinaryImages(f);
    // Closing the stream flushes it and brings the text pointer and size up to date; the buffer
    // then belongs to the caller, who frees it.
    fclose(f);
    std::string images(text, size);
    free(text);
    // A search from the end limited to position 0 matches only at the start of the text.
    EXPECT_EQ(images.rfind("Binary Images:\n", 0), 0u);
    // Depends on the name of the test program: renaming the binary breaks this check.
    EXPECT_NE(images.find(" +qj_utilities_tests unknown <"), std::string::npos) << images.substr(0, 400);
}

TEST(QJCommonTest, LegacyLogGateFollowsItsHooks) {
    EXPECT_FALSE(QJCommonLogIsEnabled(55, 0)) << "no legacy log yet";
    // Without hooks a write must simply be dropped.
    QJCommonLogWrite("Generic", 1, 1, 0, "f()", "dropped %d\n", 1);
    // The hooks are plain functions that cannot capture, so what they record lives in statics. The
    // hook table is static as well, since it is handed over by address.
    static std::string written;
    static int writtenLevel = -1;
    static const QJCommonLegacyLogHooks hooks = {
        [](const char*, int level) { return level <= 2; },
        [](char* format, size_t) {
            // Keeps the percent sign and closes the gap over the eight characters of "{public}",
            // terminator included, so vsnprintf sees an ordinary "%d".
            if (char* p = strstr(format, "%{public}"))
                memmove(p + 1, p + 9, strlen(p + 9) + 1);
        },
        [](const char*, int, int level, const char*, const char* format, va_list args) {
            // Larger than the converted format can get, so the cut measured below is not made
            // here.
            char buffer[4096];
            vsnprintf(buffer, sizeof buffer, format, args);
            written = buffer;
            writtenLevel = level;
        },
        nullptr,
        [] { return true; },
        nullptr,
    };
    QJCommonSetLegacyLogHooks(&hooks);
    EXPECT_TRUE(QJCommonLogIsEnabled(55, 2));
    // The answer comes from the first hook, which takes levels up to 2.
    EXPECT_FALSE(QJCommonLogIsEnabled(55, 3));
    EXPECT_TRUE(QJCommonLogShowUIEnabled());
    EXPECT_FALSE(QJCommonLogIsCoordinateDetailAllowed());
    // A fault reaches the legacy log as level 0, with a newline added to its text.
    QJ_LEGACY_FAULT("value %{public}d", 42);
    EXPECT_EQ(written, "value 42\n");
    EXPECT_EQ(writtenLevel, 0);
    const std::string longFormat(3000, 'x');
    QJCommonLogWrite("Generic", 1, 1, 2, "f()", longFormat.c_str());
    EXPECT_EQ(written.size(), 1627u) << "a converted format is cut to its buffer";
    QJCommonLogFlush();
    // Takes the hooks out again so that later tests do not write into the statics above.
    QJCommonSetLegacyLogHooks(nullptr);
    EXPECT_FALSE(QJCommonLogIsEnabled(55, 0));
}

// A user notice reaches the person through the platform's notices (the prompt agent shows the pending
// ones), not only the log: a notice with its header and text and no button to answer.
TEST(QJCommonTest, UserNoticeIsPostedAsAPlatformNotice) {
    pvtest::LogCapture unified;
    const std::string header = "QJCommonTest notice";
    QJCommonDisplayUserNotice(header.c_str(), "the text of the notice");
    EXPECT_TRUE(unified.contains("user notice: QJCommonTest notice: the text of the notice"));
    int posted = 0;
    for (const auto& alert : PVAlerts::pending()) {
        // Other notices may be pending on the same machine, so only the one with this test's
        // header is counted.
        if (alert.header != header)
            continue;
        ++posted;
        EXPECT_EQ(alert.message, "the text of the notice");
        for (const auto& button : alert.buttons)
            EXPECT_TRUE(button.empty());
        // Withdraws the notice, which would otherwise stay pending after the test.
        PVAlerts::cancel(alert.id);
    }
    EXPECT_EQ(posted, 1);
    QJCommonDisplayUserNotice(nullptr, "no header");
    for (const auto& alert : PVAlerts::pending())
        EXPECT_NE(alert.message, "no header") << "a notice without a header is not posted";
}

TEST(QJCommonTest, ALineToBothLogsEvaluatesItsArgumentsOnce) {
    pvtest::LogCapture unified;
    QJLegacyLineCapture legacy;
    int evaluations = 0;
    // One line goes to two logs; if the arguments were expanded once for each, the counter would
    // reach 2 and the logs would disagree on the number.
    QJ_LEGACY_DEFAULT("evaluated %{public}d", ++evaluations);
    EXPECT_EQ(evaluations, 1);
    EXPECT_TRUE(unified.contains("evaluated 1"));
    EXPECT_TRUE(legacy.contains("evaluated 1\n"));
    // A new gate has seen no line yet, so the first one passes to both logs.
    PVLogOnChange gate;
    QJ_COMMON_LOG_ON_CHANGE(gate, QJCommonLogGenericHandle(), kPVLogTypeDefault, 2, "changed %{public}d",
                            ++evaluations);
    EXPECT_EQ(evaluations, 2);
    EXPECT_TRUE(unified.contains("changed 2"));
    EXPECT_TRUE(legacy.contains("changed 2\n"));
    QJ_LEGACY_DEBUG("not taken %{public}d", ++evaluations);
    EXPECT_EQ(evaluations, 3) << "the legacy log takes the line the unified log does not";
}

TEST(QJCommonTest, PreferenceSwitches) {
    // Preferences are written from here on, so the root has to be in place before the first read.
    pvtest::TemporaryRoot root;
    // Starts as true so that the missing key has to clear it.
    bool found = true;
    EXPECT_FALSE(QJCommonCopyPreferenceBool("Missing", "com.veltrix.vantaged", &found));
    EXPECT_FALSE(found);
    // 0 means that nothing has been decided, which differs from the 1 and 2 seen further down.
    EXPECT_EQ(QJCommonGetLocationServicesEnabled(), 0);
    EXPECT_TRUE(QJCommonIsLocationServicesAvailable());
    PVPreferences::setValue("Int", PVNumber::createSInt32(2), "com.veltrix.vantaged", PVAccounts::kMobile);
    PVPreferences::setValue("Real", PVNumber::createDouble(1.0), "com.veltrix.vantaged", PVAccounts::kMobile);
    PVPreferences::setValue("Text", PVString::create("YES"), "com.veltrix.vantaged", PVAccounts::kMobile);
    // An integer serves as a switch, and 2 counts as true, not just 1.
    EXPECT_TRUE(QJCommonCopyPreferenceBool("Int", "com.veltrix.vantaged", &found));
    EXPECT_TRUE(found);
    EXPECT_FALSE(QJCommonCopyPreferenceBool("Real", "com.veltrix.vantaged", &found));
    EXPECT_FALSE(found) << "a float is not a switch";
    EXPECT_FALSE(QJCommonCopyPreferenceBool("Text", "com.veltrix.vantaged", &found));
    EXPECT_FALSE(found);

    // Forcing reports 1 although no preference is stored yet. It is taken back before the stored
    // value is tried, so that the next 1 comes from the preference alone.
    QJCommonSetLocationServicesForced(true);
    EXPECT_EQ(QJCommonGetLocationServicesEnabled(), 1);
    QJCommonSetLocationServicesForced(false);
    PVPreferences::setValue("LocationServicesEnabledIn8.0", PVBoolean::create(true), "com.veltrix.vantaged",
                            PVAccounts::kMobile);
    EXPECT_EQ(QJCommonGetLocationServicesEnabled(), 1);
    // Availability sits in another domain and wins: the enabling preference is still true, yet the
    // state becomes 2.
    PVPreferences::setValue("LocationServicesAvailable", PVBoolean::create(false), "com.veltrix.carrier",
                            PVAccounts::kMobile);
    EXPECT_FALSE(QJCommonIsLocationServicesAvailable());
    EXPECT_EQ(QJCommonGetLocationServicesEnabled(), 2);
    PVPreferences::setValue("GpsNetworkCtrl", PVBoolean::create(true), "com.veltrix.vantaged",
                            PVAccounts::kMobile);
    EXPECT_TRUE(QJCommonIsGpsNetworkTestMode());
}

TEST(QJBundleKeyValueCacheTest, ReadsEachKeyOncePerPath) {
    std::map<std::string, int> reads;
    // Stands in for reading bundles and counts the reads by path and key, so the checks can tell a
    // stored answer from a fresh read.
    QJBundleKeyValueCache cache([&](const std::string& path, const char* key) -> PVTypeRef {
        ++reads[path + ":" + key];
        if (path == "/yes.bundle")
            return std::string(key) == "QJRequiredCapabilities"
                       ? PVTypeRef(PVArray::create({PVString::create("gps")}))
                       : PVTypeRef(PVBoolean::create(true));
        if (path == "/string.bundle")
            return PVString::create("YES");
        return nullptr;
    });
    EXPECT_TRUE(cache.isSystemService("/yes.bundle"));
    EXPECT_TRUE(cache.isSystemService("/yes.bundle"));
    EXPECT_EQ(reads["/yes.bundle:QJSystemService"], 1);
    EXPECT_TRUE(cache.isEmergencyService("/yes.bundle"));
    EXPECT_EQ(cache.copyRequiredCapabilities("/yes.bundle")->count(), 1u);

    EXPECT_FALSE(cache.isSystemService("/string.bundle")) << "the string YES is not a boolean";
    EXPECT_FALSE(cache.isSystemService("/string.bundle"));
    EXPECT_EQ(reads["/string.bundle:QJSystemService"], 1);

    // The second round must be answered from the cache: a key that is not there is remembered too,
    // or every query for such a bundle would read it again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(cache.isSystemService("/missing"));
        EXPECT_FALSE(cache.isHarvestableSystemService("/missing"));
        EXPECT_FALSE(cache.isSeekora("/missing"));
        EXPECT_FALSE(cache.isHabitra("/missing"));
        EXPECT_FALSE(cache.isEmergencyService("/missing"));
        auto caps = cache.copyRequiredCapabilities("/missing");
        ASSERT_TRUE(caps);
        EXPECT_TRUE(caps->empty());
    }
    EXPECT_EQ(reads["/missing:QJIsSeekora"], 1);
    EXPECT_EQ(reads["/missing:QJRequiredCapabilities"], 1);
    // An empty path gives null, unlike a missing bundle, which gives an empty array.
    EXPECT_EQ(cache.copyRequiredCapabilities(""), nullptr);
    // Looks the entry up with count because indexing the map would create it.
    EXPECT_EQ(reads.count(":QJRequiredCapabilities"), 0u) << "no path: nothing read, nothing stored";
}

// The tick source is a lambda without captures, so its time is kept at namespace scope. Only the
// reader below moves it forward.
uint64_t gBundleTicks = 0;

TEST(QJBundleKeyValueCacheTest, ASlowBundleReadWarnsOfTheHeldLock) {
    pvtest::LogCapture capture({.subsystem = "com.veltrix.vantaged.Legacy", .category = "Generic_deprecated"});
    // Timing and tick source are switched for the process, not for one lock. Both are put back
    // before the ASSERT below, which leaves the test when it fails.
    BasicMutex::setLockTimeDebugging(true);
    BasicMutex::setTickSourceForTesting([] { return gBundleTicks; });
    QJBundleKeyValueCache cache([](const std::string&, const char*) -> PVTypeRef {
        // The cache reads the bundle while holding its lock, so time that passes here counts as
        // time the lock was held.
        gBundleTicks += 2000000000ull; // two seconds
        return nullptr;
    });
    EXPECT_FALSE(cache.isSystemService("/slow.bundle"));
    BasicMutex::setLockTimeDebugging(false);
    BasicMutex::setTickSourceForTesting(nullptr);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("Held lock 'QJBundleKeyValueCache'"), std::string::npos)
        << capture.lines()[0];
}

TEST(QJBundleKeyValueCacheTest, CommonPredicatesReadBundlesOnDisk) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qjbundle.XXXXXX").string();
    // Fills in the six X characters in place, so from here on pattern holds the real directory
    // name.
    ASSERT_TRUE(mkdtemp(pattern.data()));
    const std::string bundle = pattern + "/Service.bundle";
    std::filesystem::create_directories(bundle);
    auto info = PVDictionary::create({{"QJSystemService", PVBoolean::create(true)},
                                      {"QJIsHabitra", PVBoolean::create(true)},
                                      {"QJEmergencyService", PVString::create("YES")}});
    auto data = PVPropertyListCreateData(info, kPVPropertyListXMLFormat_v1_0);
    ASSERT_TRUE(PVDataWriteToFileAtomically(bundle + "/Info.plist", data->bytes(), data->length()));
    EXPECT_TRUE(QJCommonIsSystemServiceBundle(bundle.c_str()));
    // The bundle has no key named for routines, yet this predicate is true for it, just like the
    // Habitra one below.
    EXPECT_TRUE(QJCommonIsRoutineBundle(bundle.c_str()));
    EXPECT_TRUE(QJCommonIsHabitraBundle(bundle.c_str()));
    // The key is there but holds the string YES, and only a boolean counts.
    EXPECT_FALSE(QJCommonIsEmergencyServiceBundle(bundle.c_str()));
    EXPECT_FALSE(QJCommonIsDeviceFinderBundle(bundle.c_str()));
    EXPECT_FALSE(QJCommonIsHarvestableSystemServiceBundle(bundle.c_str()));
    EXPECT_FALSE(QJCommonIsSystemServiceBundle(nullptr));
    EXPECT_TRUE(PVEqual(QJCommonCopyBundleInfoValue(bundle.c_str(), "QJIsHabitra"), PVBoolean::create(true)));
    EXPECT_EQ(QJCommonCopyBundleInfoValue(bundle.c_str(), "Nope"), nullptr);
    // A bundle that does not exist gives null, the same answer as a key that is absent.
    EXPECT_EQ(QJCommonCopyBundleInfoValue((pattern + "/none").c_str(), "QJIsHabitra"), nullptr);
    std::filesystem::remove_all(pattern);
}

} // namespace
