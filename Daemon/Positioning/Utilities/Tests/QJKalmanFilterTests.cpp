// The filter's decisions: seeding, pass-through of precise fixes, corroboration and rejection, resets,
// the dual filter's choices, motion, floors and clamps.
#include "Daemon/Positioning/Utilities/QJKalmanFilter.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace {

// Base time in seconds. Whole-second offsets from it are exact in a double, so timestamps can be
// compared with EXPECT_EQ instead of a tolerance.
constexpr double kT0 = 700000000;
constexpr double kLat = 37.3349;
constexpr double kLon = -122.009;

// Speed, course, altitude and their accuracies keep the defaults of QJDaemonLocation, so a test
// that needs them must set them on the result. The default confidence of 70 matters: lower values
// such as 60 or 65 lead the filters into different rejection paths.
QJDaemonLocation fix(int32_t type, double t, double lat, double lon, double h, int32_t confidence = 70) {
    QJDaemonLocation l;
    l.type = type;
    l.timestamp = t;
    l.coordinate.latitude = lat;
    l.coordinate.longitude = lon;
    l.horizontalAccuracy = h;
    l.confidence = confidence;
    l.integrity = 50;
    return l;
}

// metres north of (kLat, kLon) in degrees of latitude
double north(double metres) {
    // Takes 111000 m per degree, so north(500) adds about 0.0045 degrees. Negative metres go
    // south. The longitude is untouched, which keeps every innovation built this way on the
    // latitude axis.
    return kLat + metres / 111000.0;
}

double distance(const QJDaemonLocation& a, double lat, double lon) {
    return QJDistanceCalc::distanceBetween(a.coordinate.latitude, a.coordinate.longitude, lat, lon);
}

// The return value and the rejected flag are separate results. An invalid fix returns false with
// rejected clear, while a fix refused by the innovation gate returns true with rejected set.
// GoogleTest builds a new fixture for each test, so no filter state carries over between tests.
class KalmanFilterTest : public ::testing::Test {
protected:
    bool feed(const QJDaemonLocation& in) {
        // Cleared before each call so that a later check reads the verdict on this fix and not one
        // left over from an earlier fix.
        rejected = false;
        return filter.update(in, out, rejected, false);
    }
    QJKalmanFilter filter;
    QJDaemonLocation out;
    bool rejected = false;
};

TEST_F(KalmanFilterTest, NullIslandIsRefusedWithoutTouchingTheState) {
    pvtest::LogCapture capture;
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 50)));
    // Plain auto copies the parameters. A reference would follow the filter and make the
    // comparisons below compare the state with itself.
    auto before = filter.parameters();
    // Latitude 0 and longitude 0 both lie in the valid range, so a range check alone would let
    // this fix through. It has its own refusal and its own log line.
    EXPECT_FALSE(feed(fix(kQJLocationTypeWifi, kT0 + 5, 0, 0, 50)));
    EXPECT_FALSE(rejected);
    EXPECT_EQ(filter.parameters().input, before.input);
    EXPECT_EQ(filter.parameters().x[0], before.x[0]);
    EXPECT_EQ(filter.parameters().P[0], before.P[0]);
    EXPECT_EQ(filter.parameters().lastPredictionTime, before.lastPredictionTime);
    EXPECT_TRUE(capture.contains("#Warning,KF:update with null island,not allowed"));

    // Positions off the globe, and positions, accuracies or times that are not numbers.
    QJDaemonLocation bad[] = {fix(kQJLocationTypeWifi, kT0 + 6, NAN, kLon, 50),
                              fix(kQJLocationTypeWifi, kT0 + 6, 91, kLon, 50),
                              fix(kQJLocationTypeWifi, kT0 + 6, kLat, -180.5, 50),
                              fix(kQJLocationTypeWifi, kT0 + 6, kLat, kLon, INFINITY),
                              fix(kQJLocationTypeWifi, kT0 + 6, kLat, kLon, NAN),
                              fix(kQJLocationTypeWifi, NAN, kLat, kLon, 50)};
    for (const QJDaemonLocation& b : bad) {
        EXPECT_FALSE(feed(b));
        EXPECT_EQ(filter.parameters().input, before.input);
    }
    // The count must equal the number of entries in bad, so a new entry needs a new count here.
    EXPECT_EQ(capture.count("#Warning,KF:update with invalid position, accuracy or time,not allowed"), 6u);
}

TEST_F(KalmanFilterTest, SeedingAppliesTheOutputFloorsOfFilteredTypes) {
    // An accuracy better than the floor for its type is raised: Wi-Fi 20 becomes 65 and coarse
    // GNSS 50 becomes 200. One already above it is kept, as with 3000 for the location-area fix.
    // An accuracy of 0 is not taken as perfect but becomes 9999000.
    struct Case {
        int32_t type;
        double h;
        double expectedAccuracy;
        bool keepsSpeed;
    } cases[] = {
        {kQJLocationTypeWifi, 20, 65, true},       {kQJLocationTypeWifi, 0, 9999000, true},
        {kQJLocationTypeGPSCoarse, 50, 200, true}, {kQJLocationTypeCell, 40, 65, false},
        {kQJLocationTypeLAC, 3000, 3000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // A new filter per case makes each fix a first one. With a shared filter the second case
        // would be fused with the first, and its output would no longer be the seed.
        QJKalmanFilter f;
        QJDaemonLocation in = fix(c.type, kT0, kLat, kLon, c.h);
        in.speed = 2;
        in.speedAccuracy = 1;
        in.course = 90;
        QJDaemonLocation o;
        bool r = false;
        ASSERT_TRUE(f.update(in, o, r, false));
        EXPECT_NEAR(o.horizontalAccuracy, c.expectedAccuracy, 1e-6);
        // Unary plus yields a temporary value, so the macro binds its reference to that and not to
        // the member itself.
        EXPECT_EQ(+o.timestamp, kT0);
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.integrity, 50u);
        EXPECT_EQ(o.referenceFrame, kQJLocationReferenceFrameWGS84);
        if (c.keepsSpeed) {
            EXPECT_NEAR(o.speed, 2, 1e-9);
            EXPECT_NEAR(o.course, 90, 1e-9);
        } else {
            // Cell and location-area fixes do not seed a velocity even though the input carried
            // one; -1 reports speed and course as absent.
            EXPECT_EQ(+o.speed, -1);
            EXPECT_EQ(+o.course, -1);
        }
    }
}

TEST_F(KalmanFilterTest, CourseInDegreesSetsTheVelocityDirection) {
    QJDaemonLocation in = fix(kQJLocationTypeWifi, kT0, kLat, kLon, 30);
    in.speed = 4;
    in.speedAccuracy = 1;
    in.course = 90; // east
    ASSERT_TRUE(feed(in));
    // x[2] is the north velocity and x[3] the east one, in metres per second. Course 90 at 4 m/s
    // gives 4 cos 90 = 0 and 4 sin 90 = 4. Using the degrees as radians would give about -1.8 and
    // 3.6.
    EXPECT_NEAR(filter.parameters().x[2], 0, 1e-12);
    EXPECT_NEAR(filter.parameters().x[3], 4, 1e-12);

    // A velocity measurement due south pulls the north velocity negative and leaves the east one.
    QJDaemonLocation next = fix(kQJLocationTypeWifi, kT0 + 1, kLat, kLon + 4 / 88000.0, 30);
    next.speed = 3;
    next.speedAccuracy = 0.5;
    next.course = 180;
    ASSERT_TRUE(feed(next));
    EXPECT_LT(filter.parameters().x[2], -1);
    EXPECT_LT(filter.parameters().x[3], 3);
    // atan2(east, north) measures clockwise from north but returns negative angles for westward
    // motion. Adding 360 when the east velocity is negative brings them into range: east -1 and
    // north -1 give -135, reported as 225.
    EXPECT_NEAR(out.course,
                std::atan2(filter.parameters().x[3], filter.parameters().x[2]) * 180 / M_PI +
                    360 * (filter.parameters().x[3] < 0),
                1e-9);
}

TEST_F(KalmanFilterTest, ASpeedWithoutACourseFusesNoVelocity) {
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 30)));
    QJDaemonLocation noCourse = fix(kQJLocationTypeWifi, kT0 + 1, kLat, kLon, 30);
    noCourse.speed = 5;
    noCourse.speedAccuracy = 0.5;
    ASSERT_TRUE(feed(noCourse));
    // Without a course, 5 m/s cannot be split into north and east parts, so the seeded zero
    // velocity must stay as it was.
    EXPECT_NEAR(std::hypot(filter.parameters().x[2], filter.parameters().x[3]), 0, 1e-9);
    QJDaemonLocation stopped = noCourse;
    stopped.timestamp = kT0 + 2;
    stopped.speed = 0;
    // P is a 4 by 4 matrix stored by rows, so index 10 is row 2, column 2: the variance of the
    // north velocity. The velocity is already zero, so only a drop in variance can show that the
    // zero speed was fused.
    const double before = filter.parameters().P[10];
    ASSERT_TRUE(feed(stopped));
    EXPECT_LT(filter.parameters().P[10], before) << "a speed of 0 needs no course";
}

TEST_F(KalmanFilterTest, PreciseFixesPassThroughUnchanged) {
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40)));
    for (int32_t type : {kQJLocationTypeGPS, kQJLocationTypeNMEA, kQJLocationTypeAccessory,
                         kQJLocationTypePipelined, kQJLocationTypeWifi2}) {
        SCOPED_TRACE(type);
        // The fix lies 500 m from a Wi-Fi seed of 40 m accuracy, so it is not passed through
        // merely for agreeing with the estimate. All five types use the same time, which also
        // covers a precise fix that is no newer than the last.
        QJDaemonLocation gnss = fix(type, kT0 + 10, north(500), kLon, 4.5);
        gnss.speed = 1.2;
        gnss.speedAccuracy = 0.3;
        gnss.course = 271;
        gnss.courseAccuracy = 8;
        gnss.altitude = 30;
        gnss.verticalAccuracy = 3;
        gnss.floor = 2;
        ASSERT_TRUE(feed(gnss));
        EXPECT_EQ(out, gnss);
        EXPECT_TRUE(filter.parameters().initialized);
        EXPECT_TRUE(filter.parameters().corroborated);
    }
}

TEST_F(KalmanFilterTest, CorroborationNeedsAnotherTypeOrADistinctPosition) {
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 50)));
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0 + 10, kLat, kLon, 50)));
    EXPECT_FALSE(filter.parameters().corroborated) << "the same type at the same position";
    // The position is still the same, so the change of type alone has to bring the corroboration.
    ASSERT_TRUE(feed(fix(kQJLocationTypeGPSCoarse, kT0 + 20, kLat, kLon, 100)));
    EXPECT_TRUE(filter.parameters().corroborated) << "another type";

    // The fixture's filter is already corroborated, so showing the other route, one type at two
    // positions 60 m apart, needs a filter that is not.
    QJKalmanFilter byPosition;
    QJDaemonLocation o;
    bool r;
    ASSERT_TRUE(byPosition.update(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 50), o, r, false));
    ASSERT_TRUE(byPosition.update(fix(kQJLocationTypeWifi, kT0 + 10, north(60), kLon, 50), o, r, false));
    EXPECT_TRUE(byPosition.parameters().corroborated);

    QJKalmanFilter lac;
    ASSERT_TRUE(lac.update(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 50), o, r, false));
    // The type differs from the seed's, which would be enough for coarse GNSS, yet a location-area
    // fix is exempt from that rule.
    ASSERT_TRUE(lac.update(fix(kQJLocationTypeLAC, kT0 + 10, kLat, kLon, 3000), o, r, false));
    EXPECT_FALSE(lac.parameters().corroborated) << "a location-area fix corroborates nothing";
}

// Seven standard deviations of the latitude innovation of a fix of accuracy h at t.
double sevenSigma(const QJKalmanFilter& filter, double t, double h) {
    // Works on a copy because predicting moves the state and its time forward; the filter under
    // test must still be at its last fix when the real input arrives.
    QJKalmanFilter predicted = filter;
    auto& p = predicted.parameters();
    // x[0] is in radians and this call takes degrees. It refreshes the metres-per-radian scales
    // for the current latitude before the prediction is made.
    QJDistanceCalc().calc_dNdE(p.x[0] * 180 / M_PI, 0, p.dN, p.dE);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns a double.
    EXPECT_TRUE(predicted.predictAhead(t));
    // The horizontal accuracy covers two axes, so each gets half its square. With h = 40 that is
    // 800 square metres; if P[0] were also 800, one sigma would be 40 m and the result 280 m.
    return 7 * std::sqrt(predicted.parameters().P[0] + h * h / 2);
}

TEST_F(KalmanFilterTest, SevenSigmaReseedsBeforeCorroborationAndIsRefusedAfter) {
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40)));
    // The prediction time must match the time of the fix fed next, since the variance, and with it
    // the gate, depends on the elapsed time.
    double far = sevenSigma(filter, kT0 + 1, 40);
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0 + 1, north(far), kLon, 40)));
    EXPECT_FALSE(rejected);
    EXPECT_NEAR(out.coordinate.latitude, north(far), 1e-9) << "reseeded at the input";

    QJKalmanFilter corroborated;
    QJDaemonLocation o;
    bool r = false;
    ASSERT_TRUE(corroborated.update(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40), o, r, false));
    ASSERT_TRUE(corroborated.update(fix(kQJLocationTypeGPSCoarse, kT0 + 1, kLat, kLon, 40), o, r, false));
    ASSERT_TRUE(corroborated.parameters().corroborated);
    // Computed again because this filter has fused two fixes, so its variance differs from that of
    // the one above.
    far = sevenSigma(corroborated, kT0 + 2, 40);
    auto before = corroborated.parameters();
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    // The call succeeds although the fix is refused; the refusal shows in r alone.
    ASSERT_TRUE(corroborated.update(fix(kQJLocationTypeWifi, kT0 + 2, north(far), kLon, 40), o, r, false));
    EXPECT_TRUE(r);
    const auto& after = corroborated.parameters();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(after.x[i], before.x[i]);
    // A refusal must also undo the prediction made for the comparison. If the grown covariance or
    // the later prediction time remained, a run of refused fixes would widen the gate step by
    // step.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(after.P[i], before.P[i]);
    EXPECT_EQ(after.lastPredictionTime, before.lastPredictionTime);
    EXPECT_EQ(after.numRejections, 1);
    EXPECT_EQ(after.rejectedLocations.size(), 1u);
    EXPECT_TRUE(capture.contains("KF:ltn,"));
}

TEST_F(KalmanFilterTest, ConsistentRejectedCellAndWifiReseedAtTheSecond) {
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40)));
    ASSERT_TRUE(feed(fix(kQJLocationTypeGPSCoarse, kT0 + 1, kLat, kLon, 40)));
    ASSERT_TRUE(feed(fix(kQJLocationTypeCell, kT0 + 2, north(20000), kLon, 800)));
    ASSERT_TRUE(rejected);
    // 400 m from the refused cell fix, within that fix's 800 m accuracy, so the two support each
    // other against the estimate. The filter reseeds at this fix, not at a mean of the two, and
    // drops the stored rejections.
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0 + 3, north(20400), kLon, 60)));
    EXPECT_FALSE(rejected);
    EXPECT_NEAR(out.coordinate.latitude, north(20400), 1e-9);
    EXPECT_TRUE(filter.parameters().rejectedLocations.empty());
}

TEST_F(KalmanFilterTest, FourRefusalsResetOnTheNextInput) {
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40)));
    ASSERT_TRUE(feed(fix(kQJLocationTypeGPSCoarse, kT0 + 1, kLat, kLon, 40)));
    // The fixes land at 5000, 8000, 11000 and 14000 m. Steps of 3000 m are far beyond their 40 m
    // accuracy, so no two of them agree and the reseed by a consistent pair stays out of the way.
    for (int i = 0; i < 4; ++i) {
        // distinct far positions of one type: never consistent pairs
        ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0 + 2 + i, north(5000 + 3000 * i), kLon, 40)));
        ASSERT_TRUE(rejected) << i;
    }
    EXPECT_EQ(filter.parameters().numRejections, 4);
    // Far from the estimate and from all four refused fixes, so only the reset that the count of 4
    // triggers can let it in.
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0 + 10, north(-9000), kLon, 40)));
    EXPECT_FALSE(rejected);
    EXPECT_NEAR(out.coordinate.latitude, north(-9000), 1e-9) << "reset, then seeded at the input";

    // Low-confidence Wi-Fi counts half: eight of them reach the same count.
    QJKalmanFilter halves;
    QJDaemonLocation o;
    bool r = false;
    ASSERT_TRUE(halves.update(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40), o, r, false));
    ASSERT_TRUE(halves.update(fix(kQJLocationTypeGPSCoarse, kT0 + 1, kLat, kLon, 40), o, r, false));
    // Confidence 60 adds 0.5 per refusal where the default 70 adds 1, so 8 x 0.5 gives the same 4.
    // The eighth must still be refused, because the reset waits for the input after it.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(halves.update(fix(kQJLocationTypeWifi, kT0 + 2 + i, north(5000 + 3000 * i), kLon, 40, 60),
                                  o, r, false));
        ASSERT_TRUE(r);
    }
    EXPECT_EQ(halves.parameters().numRejections, 4);
}

TEST_F(KalmanFilterTest, TwoDaysWithoutInputReseeds) {
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40)));
    ASSERT_TRUE(feed(fix(kQJLocationTypeGPSCoarse, kT0 + 1, kLat, kLon, 40)));
    // The last input was at kT0 + 1, so the gap is 172801 s, one second more than two days (172800
    // s).
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0 + 172802, north(3000), kLon, 40)));
    EXPECT_FALSE(rejected);
    EXPECT_NEAR(out.coordinate.latitude, north(3000), 1e-9);
    // Reseeding starts the trust over as well: the earlier Wi-Fi and coarse GNSS pair no longer
    // counts.
    EXPECT_FALSE(filter.parameters().corroborated);
}

TEST_F(KalmanFilterTest, StaticMotionHoldsThePosition) {
    QJDaemonLocation in = fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40);
    in.speed = 5;
    in.speedAccuracy = 2;
    in.course = 45;
    ASSERT_TRUE(feed(in));
    ASSERT_TRUE(filter.updateMotion(kT0 + 1, QJMotionActivity::kTypeStatic, 2));
    EXPECT_TRUE(filter.parameters().staticMotion);
    // The seed moved at 5 m/s on course 45, about 3.5 m/s on each axis. Without the zero-velocity
    // update the position would run off during the long prediction below.
    EXPECT_LT(std::hypot(filter.parameters().x[2], filter.parameters().x[3]), 0.1) << "zero-velocity update";
    // A copy, because the next motion update changes the filter; later can be a reference as
    // nothing changes the filter after it.
    const auto settled = filter.parameters();
    ASSERT_TRUE(filter.updateMotion(kT0 + 300, QJMotionActivity::kTypeStatic, 2));
    const auto& later = filter.parameters();
    // x holds radians, so the scale dN turns the difference into metres: at most half a metre of
    // drift over 299 s.
    EXPECT_NEAR((later.x[0] - settled.x[0]) * later.dN, 0, 0.5);
    EXPECT_NEAR((later.x[1] - settled.x[1]) * later.dE, 0, 0.5);
    // P[0] and P[5] are the north and east position variances. Static motion may let their sum
    // grow by no more than 1 percent, so waiting does not wear down the accuracy.
    EXPECT_LT(later.P[0] + later.P[5], (settled.P[0] + settled.P[5]) * 1.01);
}

// Once the velocity is zeroed the filter keeps the last reported course; diagnostic lines must not change
// it.
TEST(QJKalmanFilterCourse, StoppedEstimateKeepsTheLastCourseAtAnyLogLevel) {
    for (bool debugLines : {false, true}) {
        SCOPED_TRACE(debugLines);
        // Optional so that a debug-level capture exists in the second pass only; the first runs at
        // the usual level and both must give the same course.
        std::optional<pvtest::LogCapture> capture;
        if (debugLines)
            capture.emplace(pvtest::LogFilter{}, kPVLogTypeDebug);
        QJKalmanFilter filter;
        QJDaemonLocation in = fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40);
        in.speed = 3;
        in.speedAccuracy = 1;
        in.course = 200;
        QJDaemonLocation out;
        bool rejected = false;
        ASSERT_TRUE(filter.update(in, out, rejected, false));
        ASSERT_TRUE(filter.updateMotion(kT0 + 2, QJMotionActivity::kTypeFrozen, 2));
        // Fetched again because out was filled by update, before the motion update removed the
        // speed.
        ASSERT_TRUE(filter.getResult(out, true));
        EXPECT_LT(+out.speed, 0.1);
        // The direction of a nearly zero velocity is numerical noise, so the course has to come
        // from the stored value and not from the velocity.
        EXPECT_NEAR(filter.parameters().lastCourse, 200, 1e-6);
    }
}

TEST_F(KalmanFilterTest, CoarseFixesRightAfterGnssAreDiscardedExceptCoarseGnss) {
    ASSERT_TRUE(feed(fix(kQJLocationTypeGPS, kT0, kLat, kLon, 5)));
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    // Three seconds after a GNSS fix is inside the 4 second window. The coarse GNSS fix below has
    // the same time and is taken, and Wi-Fi is taken again once 10 seconds have passed.
    EXPECT_FALSE(feed(fix(kQJLocationTypeWifi, kT0 + 3, kLat, kLon, 40)));
    EXPECT_TRUE(capture.contains("KF:non-GPS within 4.0 of GPS,ignoring."));
    EXPECT_TRUE(feed(fix(kQJLocationTypeGPSCoarse, kT0 + 3, kLat, kLon, 40)));
    EXPECT_TRUE(feed(fix(kQJLocationTypeWifi, kT0 + 10, kLat, kLon, 40)));
}

TEST_F(KalmanFilterTest, RepeatedCellFixesKeepTheCellAccuracy) {
    // Repeated fixes from one cell are not independent measurements. Plain averaging of twenty
    // would claim 1200 / sqrt(20), about 268 m, without any new knowledge, so the accuracy must
    // not fall below the cell's own.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(feed(fix(kQJLocationTypeCell, kT0 + 40 * i, kLat, kLon, 1200)));
        EXPECT_GE(+out.horizontalAccuracy, 1200 - 1e-6) << i;
    }
}

TEST_F(KalmanFilterTest, AltitudeIsClampedAndItsAccuracyFloored) {
    QJDaemonLocation deep = fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40);
    deep.altitude = -900;
    deep.verticalAccuracy = 20;
    ASSERT_TRUE(feed(deep));
    // An altitude below the lower limit is set to -450, and the 20 m accuracy it came with is
    // replaced by a much wider one.
    EXPECT_FLOAT_EQ(out.altitude, -450);
    EXPECT_NEAR(out.verticalAccuracy, 600, 1e-3) << "2 x 300 m";

    QJKalmanFilter precise;
    QJDaemonLocation o;
    bool r = false;
    QJDaemonLocation in = fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40);
    in.altitude = 12;
    in.verticalAccuracy = 1;
    // Ten agreeing fixes of 1 m vertical accuracy would drive a plain estimate well below a metre;
    // the reported value must stop at 10.
    for (int i = 0; i < 10; ++i) {
        in.timestamp = kT0 + i;
        ASSERT_TRUE(precise.update(in, o, r, false));
        EXPECT_GE(+o.verticalAccuracy, 10);
    }
}

// A provider's speed or altitude can be a finite number no device reaches: one such fix must neither
// publish an infinite value (the altitude is kept in single precision) nor break the next fixes.
TEST_F(KalmanFilterTest, SpeedsAndAltitudesNoDeviceReachesCountAsAbsent) {
    struct Case {
        const char* what;
        double speed;
        double altitude;
    } cases[] = {{"speed", 1e300, 10}, {"speed beyond an orbit", 2e4, 10}, {"altitude", 3, 1e39}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QJKalmanFilter f;
        QJDaemonLocation o;
        bool r = false;
        QJDaemonLocation first = fix(kQJLocationTypeGPSCoarse, kT0, kLat, kLon, 50);
        first.speed = c.speed;
        first.speedAccuracy = 1;
        first.course = 0;
        first.altitude = c.altitude;
        first.verticalAccuracy = 10;
        ASSERT_TRUE(f.update(first, o, r, false));
        EXPECT_TRUE(o.speed < 0 || o.speed < 1e4) << +o.speed;
        EXPECT_TRUE(std::isfinite(+o.altitude)) << +o.altitude;
        QJDaemonLocation next = fix(kQJLocationTypeGPSCoarse, kT0 + 1, north(10), kLon, 50);
        next.altitude = 12;
        next.verticalAccuracy = 10;
        ASSERT_TRUE(f.update(next, o, r, false)) << "the next fix is fused";
        EXPECT_FALSE(r);
        EXPECT_LT(distance(o, north(10), kLon), 100);
        // A first altitude of 10 is fused with 12 at equal accuracy, giving about 11. The first
        // altitude of 1e39 counts as absent, so the estimate comes from the 12 alone.
        EXPECT_NEAR(o.altitude, c.altitude == 10 ? 11 : 12, 1.5);
    }
}

TEST_F(KalmanFilterTest, UpdatePUsesRowHAsItWasBefore) {
    QJKalmanVector<16> P;
    // Symmetric, as a covariance must be, with unequal values so that a mixed-up row or column
    // shows.
    const double values[16] = {9, 2, 1, 0.5, 2, 8, 0.3, 1, 1, 0.3, 4, 0.2, 0.5, 1, 0.2, 3};
    for (int i = 0; i < 16; ++i)
        P[i] = values[i];
    for (size_t h = 0; h < 4; ++h) {
        QJKalmanVector<16> updated = P;
        QJKalmanVector<4> k;
        // Innovation variance for a measurement of state h with variance 1; the gain k is column h
        // of P divided by it.
        double s = P[h * 4 + h] + 1;
        for (size_t i = 0; i < 4; ++i)
            k[i] = P[i * 4 + h] / s;
        ASSERT_TRUE(filter.updateP(updated, k, h));
        for (size_t i = 0; i < 4; ++i)
            for (size_t j = 0; j < 4; ++j) {
                // Row h is itself changed by the update, so its old values must be used for all
                // rows. For h = 0, s is 10 and element 5 becomes 8 - 2 x 2 / 10 = 7.6. Had row 0
                // been overwritten first, its 2 would have become 0.2 and the result 7.96.
                EXPECT_NEAR(updated[i * 4 + j], P[i * 4 + j] - P[i * 4 + h] * P[h * 4 + j] / s, 1e-12);
                EXPECT_NEAR(updated[i * 4 + j], updated[j * 4 + i], 1e-12) << "symmetric";
            }
    }
    QJKalmanVector<4> k;
    // The state has rows 0 to 3, so index 4 must be refused before it reaches the matrix.
    EXPECT_FALSE(filter.updateP(P, k, 4));
}

TEST_F(KalmanFilterTest, BoundsFoldLatitudeAndWrapLongitude) {
    // Angles are in radians. A latitude past a pole folds back, pi/2 + 0.1 to pi/2 - 0.1, while a
    // longitude wraps by whole turns: -3 pi - 0.1 needs two to reach pi - 0.1. A longitude of
    // 1000, about 159 turns, is refused instead of wrapped. The expected value is unused where ok
    // is false.
    struct Case {
        double in, expected;
        bool latitude, ok;
    } cases[] = {
        {M_PI / 2 + 0.1, M_PI / 2 - 0.1, true, true},
        {-M_PI / 2 - 0.1, -M_PI / 2 + 0.1, true, true},
        {0.3, 0.3, true, true},
        {NAN, 0, true, false},
        {M_PI + 0.2, -M_PI + 0.2, false, true},
        {-3 * M_PI - 0.1, M_PI - 0.1, false, true},
        {1e3, 0, false, false},
    };
    for (const Case& c : cases) {
        double v = c.in;
        bool ok = c.latitude ? filter.boundLatitude(v) : filter.boundLongitude(v);
        EXPECT_EQ(ok, c.ok) << c.in;
        if (c.ok) {
            EXPECT_NEAR(v, c.expected, 1e-12) << c.in;
        }
    }
}

TEST_F(KalmanFilterTest, TuningRecords) {
    EXPECT_DOUBLE_EQ(filter.staticTuning().q, 9.765625e-8);
    EXPECT_DOUBLE_EQ(filter.walkingTuning().q, 1.125);
    EXPECT_DOUBLE_EQ(filter.runningTuning().q, 2.0);
    EXPECT_DOUBLE_EQ(filter.defaultTuning().q, 24.5);
    EXPECT_FLOAT_EQ(filter.staticTuning().altitudeVarianceRate, 1e-4f);
    QJKalmanFilter::KalmanTuningInfo t;
    // Zero arguments are refused but still leave finite, nonzero values behind, so code that reads
    // them does not divide by a zero tau. The valid flag is what tells setQ to refuse the record.
    EXPECT_FALSE(t.set(0, 0, 0));
    EXPECT_FALSE(t.valid);
    EXPECT_DOUBLE_EQ(t.tau, 0.001);
    EXPECT_DOUBLE_EQ(t.q, 2000);
    EXPECT_FLOAT_EQ(t.altitudeVarianceRate, 6.25f);
    QJKalmanVector<16> Q;
    EXPECT_FALSE(filter.setQ(false, Q, t, 1)) << "an invalid tuning";
}

TEST(QJKalmanFilterDeathTest, UnsupportedTypeIsABrokenInvariant) {
    // The death macro runs the call in a child process and matches the text against its error
    // output, so the abort does not end the other tests.
    EXPECT_DEATH(QJKalmanFilter::isLocationTypeNotFiltered(kQJLocationTypeWifiLegacy), "assertion failure");
    EXPECT_DEATH(QJKalmanFilter::isLocationTypeNotFiltered(12), "assertion failure");
}

// ---- the dual filter ----

class DualFilterTest : public ::testing::Test {
protected:
    // The dual filter has no rejected flag: a fix that it refuses makes update return false,
    // unlike the single filter, which returns true.
    bool feed(const QJDaemonLocation& in) { return dual.update(in, out); }
    QJDualModeKalmanFilter dual;
    QJDaemonLocation out;
};

TEST_F(DualFilterTest, WifiHoursLaterThatTheNormalFilterRefusesResetsBoth) {
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40)));
    // Corroborates the estimate first. Otherwise the distant fix below would simply reseed and the
    // choice between the two filters would not be reached.
    ASSERT_TRUE(feed(fix(kQJLocationTypeGPSCoarse, kT0 + 1, kLat, kLon, 40)));
    ASSERT_TRUE(dual.longTermNormal().parameters().corroborated);
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    // Two hours on, far away but inside the walking range of the default model's gate? No: far beyond.
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0 + 7300, 48.85, 2.35, 40)));
    EXPECT_NEAR(out.coordinate.latitude, 48.85, 1e-9);
    EXPECT_TRUE(capture.contains("airTravelMode,ltn"));
    EXPECT_EQ(dual.longTermStatic().parameters().x[0], dual.longTermNormal().parameters().x[0]);
}

TEST_F(DualFilterTest, SingleAccessPointRejectionAndBlunders) {
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 40)));
    ASSERT_TRUE(feed(fix(kQJLocationTypeGPSCoarse, kT0 + 1, kLat, kLon, 40)));
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    // Confidence 65 instead of the default 70 leads to the single access point rejection. The
    // distance of 20 km keeps the fix outside the gates two seconds after a corroborated estimate.
    EXPECT_FALSE(feed(fix(kQJLocationTypeWifi, kT0 + 2, north(20000), kLon, 40, 65)));
    EXPECT_TRUE(capture.contains("KF:Single AP,Dual input rejection"));
    // Lies 50 km from the Wi-Fi fix just refused, so the two cannot pass as a consistent pair and
    // reset the estimate.
    EXPECT_FALSE(feed(fix(kQJLocationTypeGPSCoarse, kT0 + 3, north(-30000), kLon, 40)));
    EXPECT_TRUE(capture.contains("blunder detected"));
}

TEST_F(DualFilterTest, StaticHypothesisWinsAfterAQuietMinute) {
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0, kLat, kLon, 60)));
    ASSERT_TRUE(feed(fix(kQJLocationTypeGPSCoarse, kT0 + 5, kLat, kLon, 60)));
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    // Fifteen minutes later, close to where it was: the static filter's estimate is taken.
    ASSERT_TRUE(feed(fix(kQJLocationTypeWifi, kT0 + 900, north(30), kLon, 60)));
    EXPECT_TRUE(capture.contains("staticAssumed,lts"));
    EXPECT_LT(distance(out, kLat, kLon), 60);
    // Choosing the static estimate also overwrites the normal filter's state, so the next fix is
    // judged by both from the same position.
    EXPECT_EQ(dual.longTermNormal().parameters().x[0], dual.longTermStatic().parameters().x[0]);
}

TEST_F(DualFilterTest, GnssPassesThroughAndResetForgetsEverything) {
    QJDaemonLocation gnss = fix(kQJLocationTypeGPS, kT0, kLat, kLon, 3);
    ASSERT_TRUE(feed(gnss));
    EXPECT_EQ(out, gnss);
    dual.reset();
    EXPECT_FALSE(dual.longTermNormal().parameters().initialized);
    EXPECT_FALSE(dual.longTermStatic().parameters().initialized);
    EXPECT_EQ(dual.longTermNormal().parameters().x[0], 0);
}

TEST_F(DualFilterTest, ActiveCellEndsWhenTheOwnerSaysSo) {
    ASSERT_TRUE(feed(fix(kQJLocationTypeCell, kT0, kLat, kLon, 900)));
    EXPECT_TRUE(dual.longTermNormal().parameters().activeCell);
    // Ending the active cell applies the last cell fix once more at the given time, which is why
    // lastInput moves to kT0 + 120 below.
    dual.activeCellUpdate(kT0 + 120);
    EXPECT_FALSE(dual.longTermNormal().parameters().activeCell);
    EXPECT_FALSE(dual.longTermStatic().parameters().activeCell);
    EXPECT_EQ(+dual.longTermNormal().parameters().lastInput.timestamp, kT0 + 120) << "the cell re-applied";
    // The sum of the north and east variances is the square of the horizontal accuracy. Applying
    // the same cell twice must not bring it under the fix's own 900 m.
    EXPECT_GE(std::sqrt(dual.longTermNormal().parameters().P[0] + dual.longTermNormal().parameters().P[5]),
              900 - 1e-6);
}

} // namespace

namespace {

// Fixes from providers and peers can carry anything: random records, with non-finite and out-of-range
// values mixed in, never end the process and never give an estimate outside the globe.
TEST(QJKalmanFilterRandomInput, BoundedRandomFixesKeepTheEstimateSane) {
    // A fixed seed repeats the same engine sequence on each run, so a failure can be reproduced;
    // the streamed i tells at which step it happened.
    std::mt19937_64 rng(123);
    std::uniform_real_distribution<double> uniform(0, 1);
    const int32_t types[] = {kQJLocationTypeGPS,  kQJLocationTypeNMEA,      kQJLocationTypeAccessory,
                             kQJLocationTypeWifi, kQJLocationTypeCell,      kQJLocationTypeLAC,
                             kQJLocationTypeMCC,  kQJLocationTypeGPSCoarse, kQJLocationTypePipelined,
                             kQJLocationTypeWifi2};
    // The thresholds are cumulative: 3 percent NaN, then 2 percent each of infinity, -1e300, 0 and
    // -1, and the usual value in the remaining 89 percent. A draw of 0.04, for example, gives
    // infinity.
    auto wild = [&](double usual) {
        double r = uniform(rng);
        if (r < 0.03)
            return std::numeric_limits<double>::quiet_NaN();
        if (r < 0.05)
            return std::numeric_limits<double>::infinity();
        if (r < 0.07)
            return -1e300;
        if (r < 0.09)
            return 0.0;
        if (r < 0.11)
            return -1.0;
        return usual;
    };
    // One filter takes all the records, so damage done by a bad one would show in the estimates
    // that follow.
    QJDualModeKalmanFilter dual;
    double t = 700000000;
    for (int i = 0; i < 4000; ++i) {
        // About one step in twenty goes back by up to 100 s. The others go forward by up to 1000
        // s, with the product of two draws favouring short gaps.
        t += uniform(rng) < 0.05 ? -100 * uniform(rng) : 1000 * uniform(rng) * uniform(rng);
        if (uniform(rng) < 0.15) {
            dual.updateMotion(wild(t), int32_t(uniform(rng) * 60), int32_t(uniform(rng) * 3));
            continue;
        }
        if (uniform(rng) < 0.05) {
            dual.activeCellUpdate(wild(t));
            continue;
        }
        QJDaemonLocation in;
        // The draw is below 1, so the index runs from 0 to 9; the factor must match the number of
        // entries in types.
        in.type = types[size_t(uniform(rng) * 10)];
        in.timestamp = wild(t);
        in.coordinate.latitude = wild(37 + 0.1 * uniform(rng));
        in.coordinate.longitude = wild(-122 + 0.1 * uniform(rng));
        in.horizontalAccuracy = wild(2000 * uniform(rng));
        in.altitude = wild(-1000 + 3000 * uniform(rng));
        in.verticalAccuracy = wild(100 * uniform(rng));
        in.speed = wild(40 * uniform(rng));
        in.speedAccuracy = wild(5 * uniform(rng));
        in.course = wild(360 * uniform(rng));
        in.confidence = int32_t(uniform(rng) * 100);
        QJDaemonLocation out;
        // Types that pass through return the input itself and say nothing about the estimate, so
        // the bounds do not apply to them. They are still fed because they change the state for
        // later fixes. The type query aborts on an unsupported type, so types may list supported
        // ones only.
        if (!dual.update(in, out) || QJKalmanFilter::isLocationTypeNotFiltered(in.type))
            continue;
        ASSERT_TRUE(std::isfinite(out.coordinate.latitude) && std::fabs(out.coordinate.latitude) <= 90) << i;
        ASSERT_TRUE(std::isfinite(out.coordinate.longitude) && std::fabs(out.coordinate.longitude) <= 180)
            << i;
        ASSERT_TRUE(std::isfinite(out.horizontalAccuracy) && out.horizontalAccuracy >= 0) << i;
        // Bounded from above only, since a missing speed is reported as -1.
        ASSERT_FALSE(out.speed > 1e6) << i;
    }
}

} // namespace
