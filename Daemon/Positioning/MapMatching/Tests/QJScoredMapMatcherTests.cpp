// The scored matcher: covariance set-up, search radius, scoring with the road-width adjustment, the
// preference for the previous road's connections, the course prefilter and the snapping decision.
#include "Daemon/Positioning/MapMatching/QJScoredMapMatcher.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/Tests/QJFakeMapGeometry.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_scored_map_matcher_tests {

namespace {

// Every road and fix is laid out in metres from this point. It also decides the driving side: the
// road-width cases expect right-hand traffic here and left-hand traffic at their other position.
constexpr double kLat = 46.6, kLon = 6.7;

// A plain fix heading north at 10 m/s, with 10 m and 10 degrees of uncertainty. Course 0 matches
// the course the tests give their roads, so heading does not favour one candidate over another
// unless a test changes it.
QJMapCrumb crumbAt(double time, double latitude = kLat, double longitude = kLon) {
    QJMapCrumb c;
    c.time = time;
    c.latitude = latitude;
    c.longitude = longitude;
    c.horizontalUncertainty = 10;
    c.speed = 10;
    c.course = 0;
    c.courseUncertainty = 10;
    return c;
}

// A point north and east (m) of another.
std::pair<double, double> offset(double latitude, double longitude, double north, double east) {
    QJDistanceCalc calc;
    // The results come back through the first three arguments. The altitude is required by the
    // call but dropped, as the tests work in the plane.
    double lat = 0, lon = 0, alt = 0;
    calc.offsetToCoordinate(lat, lon, alt, latitude, longitude, 0, north, east, 0);
    return {lat, lon};
}

// Builds a candidate road whose nearest point lies the given metres north and east of the base
// position. The distance is measured from that position too, so it fits only a fix standing there;
// a test that puts the fix elsewhere must not rely on it.
QJMapGeometry::DistanceQueryResult roadAt(int64_t id, double north, double east, float course,
                                          int32_t roadClass = 3, bool oneWay = false) {
    auto [lat, lon] = offset(kLat, kLon, north, east);
    auto r = QJFakeMapGeometry::result(id, float(std::hypot(north, east)), course, lat, lon);
    r.road->roadClass = roadClass;
    r.road->isOneWay = oneWay;
    return r;
}

// The fake geometry is shared with the matcher, so a test can change the search results between
// matches and read back what the matcher asked for. It must stay declared before the matcher,
// whose initializer uses it.
struct Scored : ::testing::Test {
    std::shared_ptr<QJFakeMapGeometry> geometry = std::make_shared<QJFakeMapGeometry>();
    QJScoredMapMatcher matcher{geometry, "scored"};
};

TEST_F(Scored, SearchRadiusAndCovarianceFloors) {
    struct Case {
        // The ellipse axes are 95% lengths, 2.45 sigma each, so 24.5 gives a sigma of 10 m and a
        // variance of 100. That is below 156.25: the floor of the circular case does not apply to
        // an ellipse. Zero axes mean no ellipse is given.
        double hunc, a95, b95, courseUnc;
        double radius, varEast, courseVariance;
    } cases[] = {
        {10, 0, 0, 10, 75, 156.25, (10 + 1.414) * (10 + 1.414)},
        {40, 0, 0, 10, 160, 800, (10 + 1.414) * (10 + 1.414)},
        {100, 0, 0, 10, 249.9999, 5000, (10 + 1.414) * (10 + 1.414)},
        {3, 0, 0, 3, 75, 156.25, 42.25}, // 4.414 degrees raised to 6.5
        {20, 0, 0, 200, 80, 200, -1},    // no usable course
        {5, 24.5, 24.5, 10, 75, 100, (10 + 1.414) * (10 + 1.414)}, // ellipse: 10 m sigma each
    };
    for (const Case& c : cases) {
        QJMapCrumb crumb = crumbAt(100);
        crumb.horizontalUncertainty = c.hunc;
        crumb.ellipseA95 = c.a95;
        crumb.ellipseB95 = c.b95;
        crumb.courseUncertainty = c.courseUnc;
        crumb.speed = 20; // no speed floor on the course uncertainty
        matcher.reset();
        // With no candidates match still returns true: an empty answer from the geometry is not a
        // failure, and the radius of the query is recorded all the same.
        geometry->results = {};
        // match changes the crumb it is given, so the values the covariance is checked against
        // must be copied before the call.
        QJMapCrumb asGiven = crumb;
        ASSERT_TRUE(matcher.match(crumb));
        EXPECT_NEAR(geometry->lastRadius, c.radius, 1e-9) << c.hunc;
        matcher.setUpCovariance(asGiven); // without the prefilter's floors on the course uncertainty
        EXPECT_NEAR(matcher.covariance().fVarEast, c.varEast, 1e-9) << c.hunc;
        EXPECT_NEAR(matcher.covariance().fVarNorth, c.varEast, 1e-9) << c.hunc;
        // Exact zero is expected even with the ellipse, because its two axes are equal and a
        // circle has no correlation between east and north.
        EXPECT_EQ(matcher.covariance().fVarEastNorth, 0) << c.hunc;
        EXPECT_NEAR(matcher.covariance().courseVariance, c.courseVariance, 1e-9) << c.hunc;
    }
}

TEST(QJMapDataUtil, ScoreIsTheGaussianDensityAndFaultsScoreNothing) {
    QJMapDataUtil::CovarInvDet c;
    // An uncertainty of 20 m gives a variance of 400 / 2 = 200 on each axis and so a determinant
    // of 40000. The -1 leaves the course out, which keeps the density two-dimensional.
    c.init(160000, 20, -1);
    ASSERT_TRUE(c.calcInvAndDet());
    double score = 0, varFactor = 0;
    QJMapDataUtil::calculateScoreAndVarFactor(c, 20, 0, 0, 0, score, varFactor);
    EXPECT_NEAR(varFactor, 1, 1e-12); // 400 / 200 / 2
    // The long constant is 4 pi squared, so the divisor is 2 pi times the root of the determinant,
    // 2 pi * 200, and the score comes to about 0.00029.
    EXPECT_NEAR(score, std::exp(-1) / std::sqrt(39.47841760435743 * 40000), 1e-15);

    pvtest::LogCapture log;
    QJMapDataUtil::CovarInvDet bad;
    // Zero uncertainty makes the variances and the determinant zero, so there is no inverse. The
    // scoring call below must still be harmless: score holds the earlier positive value, and
    // reading 0 shows that it was overwritten.
    bad.init(160000, 0, -1);
    EXPECT_FALSE(bad.calcInvAndDet());
    QJMapDataUtil::calculateScoreAndVarFactor(bad, 1, 1, 0, 0, score, varFactor);
    EXPECT_EQ(score, 0);
    EXPECT_TRUE(log.contains("invalid hunc"));
    EXPECT_TRUE(log.contains("fVarEast <= 0.0"));
    EXPECT_TRUE(log.contains("determinant <= 0.0"));
}

// A fix within half the road's width of the centre line is moved onto it, and one farther out is
// moved by that half width. A one-way class 2 road is 11.1 m wide, half of which is 5.55: at 4 m
// the fix lands on the line, at 8 m it keeps 8 - 5.55 = 2.45. On a two-way road only the side the
// traffic drives on is adjusted.
TEST_F(Scored, RoadWidthMovesTowardTheCentreLineByDrivingSide) {
    struct Case {
        const char* what;
        double latitude, longitude;
        bool oneWay;
        int32_t roadClass;
        double east; // the fix's offset from the road point (road course 0: east is to the right)
        // across is the distance left after the adjustment and offset the signed shift that was
        // added, so east + offset = across wherever a shift was made.
        double across, offset;
    } cases[] = {
        {"one-way class 2, 4 m right: onto the line", kLat, kLon, true, 2, 4, 0, -4},
        {"one-way class 2, 8 m right: 2.45 m right", kLat, kLon, true, 2, 8, 2.45, -5.55},
        {"left-hand traffic, 6 m right stays", 51.5, -0.12, false, 0, 6, 6, 99},
        {"left-hand traffic, 6 m left onto the line", 51.5, -0.12, false, 0, -6, 0, 6},
        {"right-hand traffic, 6 m right onto the line", kLat, kLon, false, 0, 6, 0, -6},
    };
    for (const Case& c : cases) {
        QJScoredMapMatcher m(geometry, "scored");
        auto result = roadAt(1, 0, 0, 0, c.roadClass, c.oneWay);
        QJMapCrumb crumb = crumbAt(100, c.latitude, c.longitude);
        // 99 cannot come out of any case as a shift, so finding it afterwards shows that the
        // function left off alone, as it does for the fix on the other side of the road.
        double east = c.east, north = 0, along = 0, across = 0, off = 99;
        m.applyRoadWidth(east, north, along, across, result, crumb, off, false);
        EXPECT_NEAR(across, c.across, 1e-5) << c.what;
        EXPECT_NEAR(off, c.offset, 1e-5) << c.what;
        // The shift is written back into the east and north components as well. With a road course
        // of 0, east and across are the same axis and must agree.
        EXPECT_NEAR(east, c.across, 1e-5) << c.what;
        EXPECT_NEAR(along, 0, 1e-5) << c.what;
    }
}

TEST_F(Scored, AResultWithoutARoadScoresNothing) {
    pvtest::LogCapture log;
    QJMapGeometry::DistanceQueryResult result;
    // Both start at 1 so that a score of 0 must have been written by the call, not left over. The
    // covariance is set up first because scoring reads it.
    double score = 1, varFactor = 1;
    matcher.setUpCovariance(crumbAt(100));
    matcher.calculateScoreAndVarFactor(result, crumbAt(100), score, varFactor);
    EXPECT_EQ(score, 0);
    EXPECT_TRUE(log.contains("#Warning QJMM, NULL road"));
}

TEST_F(Scored, TheConnectionsOfThePreviousRoadOutweighA500TimesBetterScore) {
    // After a match on road 1: road 3 lies on the fix, road 2 20 m away (about 7 times less likely).
    struct Case {
        const char* what;
        // Each entry holds a road id and whether it is connected in the travel direction. Being on
        // the list is not enough: with the flag false the nearer road 3 still wins.
        QJMapGeometry::ConnectedQueryResultList connected;
        bool resetBetween;
        int64_t chosen;
        int connectedQueries;
    } cases[] = {
        {"road 2 connected in travel direction", {{2, true, false}}, false, 2, 1},
        {"road 2 connected the other way only", {{2, false, false}}, false, 3, 1},
        {"nothing connected", {}, false, 3, 1},
    };
    for (const Case& c : cases) {
        // A new geometry and matcher for each case keep the previous road and the query counter
        // from carrying over. The count of 1 then covers both matches: the first has no previous
        // road and asks for no connections.
        auto g = std::make_shared<QJFakeMapGeometry>();
        QJScoredMapMatcher m(g, "scored");
        g->results = {roadAt(1, 0, 2, 0)};
        QJMapCrumb first = crumbAt(100);
        ASSERT_TRUE(m.match(first));
        EXPECT_EQ(first.roadSegmentId, 1);
        EXPECT_TRUE(std::isinf(first.scoreRatio)) << "a single candidate";
        g->results = {roadAt(3, 0, 0, 0), roadAt(2, 0, 20, 0)};
        g->connected = c.connected;
        QJMapCrumb second = crumbAt(102);
        ASSERT_TRUE(m.match(second)) << c.what;
        EXPECT_EQ(second.roadSegmentId, c.chosen) << c.what;
        EXPECT_EQ(g->connectedQueries, c.connectedQueries) << c.what;
        // The connected search reaches as far as the fix can have travelled: 2 s since the last
        // crumb at 10 m/s gives 20 m.
        EXPECT_NEAR(g->lastConnectedDistance, 2 * 10, 1e-9) << c.what;
    }

    // reset keeps the previous road: its rivals still carry the penalty (no connections are asked).
    geometry->results = {roadAt(1, 0, 2, 0)};
    QJMapCrumb first = crumbAt(100);
    ASSERT_TRUE(matcher.match(first));
    matcher.reset();
    geometry->results = {roadAt(3, 0, 0, 0), roadAt(1, 0, 20, 0)};
    QJMapCrumb second = crumbAt(102);
    ASSERT_TRUE(matcher.match(second));
    EXPECT_EQ(second.roadSegmentId, 1);
    // Road 1 wins although road 3 lies on the fix, because the penalty counts in the choice. The
    // ratio leaves it out and compares the winner's lower raw score with the rival's higher one,
    // so it falls below 1.
    EXPECT_LT(second.scoreRatio, 1) << "the ratio is of raw scores";
    EXPECT_EQ(geometry->connectedQueries, 0);

    // A failed connected query resets and counts no data.
    geometry->failConnected = true;
    // One second after a successful match the previous crumb is in place again, so connections are
    // asked for, unlike straight after the reset. The failure must come back as false although the
    // road search itself still has results.
    QJMapCrumb third = crumbAt(103);
    EXPECT_FALSE(matcher.match(third));
    EXPECT_EQ(geometry->connectedQueries, 1);
}

// The off-road counter and the snapping decision, on crumbs the test fills as the match would.
struct Decision : Scored {
    // A crumb that passes the checks on fit, course and rivals, so that a test can spoil one field
    // and see its effect alone. The infinite ratio is what a lone candidate gets. isUsable is not
    // set here, since evaluateMatch decides it.
    QJMapCrumb usable(double time) {
        QJMapCrumb c = crumbAt(time);
        c.varFactor = 0.5;
        c.deltaAzimuth = 2;
        c.scoreRatio = std::numeric_limits<float>::infinity();
        return c;
    }
};

// The same variance factor of 9.9 is accepted when the road's direction is 20 degrees off and
// counted against the match at 40. A course 50 degrees off weighs more at speed: the last two
// cases differ only in speed, and 10 m/s adds 6 where 5 m/s adds 2.
TEST_F(Decision, VarFactorAndCourseChecks) {
    struct Case {
        const char* what;
        double varFactor, deltaAzimuth, speed, courseUnc;
        int increment;
    } cases[] = {
        {"9.9 strict at 40 degrees", 9.9, 40, 0, 200, 1},
        {"9.9 lenient at 20 degrees", 9.9, 20, 0, 200, 0},
        {"negative variance factor", -1, 0, 0, 200, 10},
        {"course 50 off at 10 m/s", 5, 50, 10, 25, 6},
        {"course 50 off at 5 m/s", 5, 50, 5, 25, 2},
    };
    for (const Case& c : cases) {
        matcher.reset();
        // Starting above zero makes a decrease or a clearing of the counter visible too, which a
        // start at 0 could hide.
        matcher.setOffRoadCount(5);
        QJMapCrumb crumb = crumbAt(100);
        crumb.varFactor = c.varFactor;
        crumb.deltaAzimuth = c.deltaAzimuth;
        crumb.speed = c.speed;
        crumb.courseUncertainty = c.courseUnc;
        matcher.evaluateMatch(crumb, false);
        EXPECT_EQ(matcher.offRoadCount(), 5 + c.increment) << c.what;
    }
}

TEST_F(Decision, StartsOnAClearSingleCandidateAndStopsOnTimeouts) {
    QJMapCrumb a = usable(100);
    EXPECT_FALSE(matcher.evaluateMatch(a, false)) << "the first crumb has no previous one to agree with";
    QJMapCrumb b = usable(101);
    // The second good crumb is enough to start snapping, one second after the first.
    EXPECT_TRUE(matcher.evaluateMatch(b, false));
    EXPECT_TRUE(matcher.prevCrumb().isUsable);

    struct Case {
        const char* what;
        double dt;
        bool isStatic;
        bool snaps;
    } cases[] = {
        {"5 s, moving", 5, false, false},
        {"60 s, static", 60, true, true},
        {"76 s, static", 76, true, false},
    };
    for (const Case& c : cases) {
        // evaluateMatch stores the crumb it judged as the previous one, so the snapping state and
        // the previous crumb are put back for each case. Otherwise dt would not count from 101 s.
        matcher.setSnapping(true);
        matcher.setPrevCrumb(b);
        QJMapCrumb next = usable(101 + c.dt);
        next.isStatic = c.isStatic;
        EXPECT_EQ(matcher.evaluateMatch(next, false), c.snaps) << c.what;
    }
}

TEST_F(Decision, PrefilterReplacesABadCourseWhileSnappingAndTracksStability) {
    QJMapCrumb prev = usable(100);
    prev.fullSnapCourse = 77;
    prev.course = 10;
    prev.courseUncertainty = 10;
    matcher.setPrevCrumb(prev);
    matcher.setSnapping(true);
    // An uncertainty of 200 marks the course as unusable. While snapping, the replacement is the
    // last full-snap course, 77, and not the previous crumb's own course of 10.
    QJMapCrumb bad = usable(100.5);
    bad.course = 120;
    bad.courseUncertainty = 200;
    bad.speed = 10;
    matcher.prefilterCourse(bad);
    EXPECT_EQ(bad.course, 77);
    EXPECT_EQ(bad.courseUncertainty, 29.9);
    double u = 0;
    EXPECT_TRUE(matcher.shouldOverrideCourseUnc(u));
    EXPECT_EQ(u, 180);

    matcher.setSnapping(false);
    QJMapCrumb jump = usable(101);
    jump.course = 30;
    matcher.prefilterCourse(jump);
    EXPECT_TRUE(matcher.courseUnstable()) << "10 to 30 within 1 s";
    // prefilterCourse compares with the stored crumb but does not store the new one. Without this
    // call the next course, 35, would be measured against the old 10 instead of 30.
    matcher.setPrevCrumb(jump);
    QJMapCrumb calm = usable(102);
    calm.course = 35;
    matcher.prefilterCourse(calm);
    EXPECT_FALSE(matcher.courseUnstable()) << "a 5 degree step settles it";
}

// The hold course while snapping: where the fix lies across the last snapped road, how fast it goes and
// whether the wearer just dismounted decide whether the course is replaced by the last snapped one.
TEST_F(Decision, HoldCourseFollowsTheFixAcrossTheLastSnappedRoad) {
    // The road runs east, so an offset to the north is distance across it and an offset to the
    // east is distance along it. At 10 m/s on the road the fix's own course of 100 is kept; at 1
    // m/s it gives way to the snapped 90.
    struct Case {
        const char* what;
        double north, east; // m from the last full-snap point (the road runs east)
        double speed, course, courseUnc;
        bool isStatic, dismounted;
        bool hold;
    } cases[] = {
        {"slow on the road", 0, 0, 1, 100, 10, false, false, true},
        {"moving along the road", 0, 10, 10, 100, 10, false, false, false},
        {"slow beside the road", 40, 0, 1, 100, 10, false, false, false},
        {"static beside the road, poor course", 40, 0, 0, 100, 40, true, false, true},
        {"course swing just after a dismount", 0, 10, 10, 150, 10, false, true, true},
        {"the same swing with no dismount", 0, 10, 10, 150, 10, false, false, false},
    };
    for (const Case& c : cases) {
        matcher.reset();
        QJMapCrumb prev = usable(100);
        prev.fullSnapCourse = 90;
        prev.fullSnapLatitude = kLat;
        prev.fullSnapLongitude = kLon;
        prev.course = 95;
        // The previous crumb is not usable itself, so the hold rests on the full-snap point and
        // course it carries.
        prev.isUsable = false;
        // The mount state last changed at 100 s (mounted, then off at 101 s) or long before (50 s).
        QJMapCrumb before = prev;
        before.isMounted = c.dismounted;
        before.time = c.dismounted ? 100 : 50;
        matcher.updateMountState(before);
        matcher.setPrevCrumb(prev);
        matcher.setSnapping(true);
        auto [lat, lon] = offset(kLat, kLon, c.north, c.east);
        QJMapCrumb crumb = usable(101);
        crumb.latitude = lat;
        crumb.longitude = lon;
        crumb.speed = c.speed;
        crumb.course = c.course;
        crumb.courseUncertainty = c.courseUnc;
        crumb.isStatic = c.isStatic;
        // The mount change has to be recorded before the prefilter runs, because the hold depends
        // on it: the two swing cases differ only in their mount history.
        matcher.updateMountState(crumb);
        matcher.prefilterCourse(crumb);
        EXPECT_EQ(matcher.holdCourse(), c.hold) << c.what;
        EXPECT_EQ(crumb.course, c.hold ? 90 : c.course) << c.what;
        if (c.hold) {
            EXPECT_EQ(crumb.courseUncertainty, 29.9) << c.what;
        }

        // A gap of more than 4.9 s releases any hold and leaves the course alone.
        matcher.setPrevCrumb(prev);
        QJMapCrumb late = crumb;
        late.time = 106;
        // The first pass may have replaced the course with 90, so the case's own value is
        // restored. Otherwise the last check could not tell a released hold from an active one.
        // The gap here is 106 - 100 = 6 s.
        late.course = c.course;
        matcher.prefilterCourse(late);
        EXPECT_FALSE(matcher.holdCourse()) << c.what;
        EXPECT_EQ(late.course, c.course) << c.what;
    }
}

// A standstill fix without a course takes the previous crumb's course, not its uncertainty.
TEST_F(Decision, AStandstillFixBorrowsThePriorCourseAndKeepsItsOwnUncertainty) {
    struct Case {
        const char* what;
        // A course of -1 means none. The third case has a prior uncertainty of 40, so the expected
        // 12 can only be the floor for slow fixes and not a borrowed value.
        double dt, speed, courseUnc, priorUnc;
        double course, expectedUnc;
    } cases[] = {
        {"its own 45 degrees", 1, 0, 45, 12, 80, 45},
        {"its own 20 degrees", 1, 0, 20, 12, 80, 20},
        {"its own 5 degrees, raised as any slow fix's", 1, 0, 5, 40, 80, 12},
        {"a prior uncertainty of 90 lends nothing", 1, 0, 45, 90, -1, 45},
        {"after a gap", 2.5, 0, 45, 12, -1, 45},
        {"moving", 1, 0.5, 45, 12, -1, 45},
    };
    for (const Case& c : cases) {
        matcher.reset();
        QJMapCrumb prev = usable(100);
        prev.course = 80;
        prev.courseUncertainty = c.priorUnc;
        prev.speed = 0;
        matcher.setPrevCrumb(prev);
        QJMapCrumb still = usable(100 + c.dt);
        still.speed = c.speed;
        still.course = -1;
        still.courseUncertainty = c.courseUnc;
        matcher.prefilterCourse(still);
        EXPECT_EQ(still.course, c.course) << c.what;
        EXPECT_EQ(still.courseUncertainty, c.expectedUnc) << c.what;
    }
}

// Course rate limits and the course memory, outside snapping.
TEST_F(Decision, HighCourseRateTakesThePriorCourseAndTheMemoryLendsItsUncertainty) {
    QJMapCrumb prev = usable(100);
    prev.course = 10;
    prev.courseUncertainty = 10;
    prev.isUsable = true;
    matcher.setPrevCrumb(prev);
    // The position is unchanged and the course turns from 10 to 170 in one second, faster than a
    // real turn is taken to be, so the prior course stands in for it.
    QJMapCrumb spin = usable(101);
    spin.speed = 3;
    spin.course = 170;
    spin.courseUncertainty = 10;
    matcher.prefilterCourse(spin);
    EXPECT_EQ(spin.course, 10) << "160 degrees in 1 s near the prior point";
    EXPECT_EQ(spin.courseUncertainty, 10);

    matcher.reset();
    QJMapCrumb fast = usable(200);
    fast.speed = 10;
    fast.course = 40;
    fast.courseUncertainty = 10;
    matcher.prefilterCourse(fast);
    matcher.setPrevCrumb(fast);
    // Steps of 10 s keep the turning rate low, 20 degrees in 10 s here, so the rate limit stays
    // out of the way and only the memory acts. The fast fix left course 40 with uncertainty 10; 60
    // is within 30 degrees of it, so the smaller value is lent.
    QJMapCrumb slower = usable(210);
    slower.speed = 3;
    slower.course = 60;
    slower.courseUncertainty = 25;
    matcher.prefilterCourse(slower);
    EXPECT_EQ(slower.course, 60);
    EXPECT_EQ(slower.courseUncertainty, 10) << "the remembered, smaller uncertainty";
    QJMapCrumb turned = usable(220);
    turned.speed = 3;
    turned.course = 120;
    turned.courseUncertainty = 25;
    matcher.setPrevCrumb(slower);
    matcher.prefilterCourse(turned);
    EXPECT_EQ(turned.courseUncertainty, 25) << "more than 30 degrees off clears the memory";
}

// courseDifference takes a raw difference of any sign or size and folds it into 0 to 180: 345
// becomes 360 - 345 = 15, and -190 becomes 360 - 190 = 170. Callers need not normalise first.
TEST(QJScoredMapMatcherStatic, CourseDifferenceAndWidthTable) {
    EXPECT_EQ(QJScoredMapMatcher::courseDifference(350 - 5), 15);
    EXPECT_EQ(QJScoredMapMatcher::courseDifference(-190), 170);
    EXPECT_EQ(QJScoredMapMatcher::courseDifference(720), 0);
    EXPECT_EQ(QJScoredMapMatcher::roadWidth(2, true), 11.1);
    EXPECT_EQ(QJScoredMapMatcher::roadWidth(0, false), 27.75);
    // Classes such as -1 and 9 still get a width, and it depends on the direction of traffic: 7.4
    // m two-way and 5.55 m one-way.
    EXPECT_EQ(QJScoredMapMatcher::roadWidth(-1, false), 7.4);
    EXPECT_EQ(QJScoredMapMatcher::roadWidth(9, true), 5.55);
}

} // namespace

}  // namespace qj_scored_map_matcher_tests
