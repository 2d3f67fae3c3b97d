/*
 * Checks the map matcher factory, the simple matcher, the crumb's text form and the geometry
 * helpers. A fake geometry stands in for the road data: a test plants query results or a failure
 * in it, lets the matcher run over a crumb, then reads the crumb, the metrics and what the
 * geometry recorded. A query that finds no fitting road still succeeds and counts as noMatch,
 * while a failed query makes match() return false and counts as noData.
 */
#include "Daemon/Positioning/MapMatching/QJMapMatcher.h"

#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Positioning/MapMatching/QJGeoMapFeatureAccessGeometry.h"
#include "Daemon/Positioning/MapMatching/QJParticleMapMatcher.h"
#include "Daemon/Positioning/MapMatching/QJOutdoorMatcher.h"
#include "Daemon/Positioning/MapMatching/QJPlosMatcher.h"
#include "Daemon/Positioning/MapMatching/Tests/QJFakeMapGeometry.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

namespace {

// The casts also pin the class tree: a particle matcher is a scored one, which is a simple one,
// while plos and obm stand outside it. A trailing space or a capital letter is enough to fall back
// to the simple matcher, which still keeps the name it was given.
TEST(QJMapMatcher, FactoryComparesNamesExactlyAndBuildsTheSimpleMatcherOtherwise) {
    auto geometry = std::make_shared<QJFakeMapGeometry>();
    for (const char* name : {"simple", "scored", "particle", "plos", "obm", "particle ", "Scored", ""}) {
        auto matcher = QJMapMatcher::create(geometry, name);
        ASSERT_NE(matcher, nullptr) << name;
        const std::string n = name;
        EXPECT_EQ(dynamic_cast<QJSimpleMapMatcher*>(matcher.get()) != nullptr, n != "plos" && n != "obm") << name;
        EXPECT_EQ(dynamic_cast<QJOutdoorMatcher*>(matcher.get()) != nullptr, n == "obm") << name;
        EXPECT_EQ(dynamic_cast<QJPlosMatcher*>(matcher.get()) != nullptr, n == "plos") << name;
        EXPECT_EQ(dynamic_cast<QJScoredMapMatcher*>(matcher.get()) != nullptr, n == "scored" || n == "particle")
            << name;
        EXPECT_EQ(dynamic_cast<QJParticleMapMatcher*>(matcher.get()) != nullptr, n == "particle") << name;
        EXPECT_EQ(matcher->name(), name);
        EXPECT_EQ(matcher->geometry(), geometry);
    }
}

// A road is a candidate when its bearing is within 15 degrees of the course, limit included, and
// the nearest candidate wins. The difference is taken around north: from 350 to 5 is 15, not 345.
// A course of -1 switches the bearing test off.
TEST(QJMapMatcher, SimpleMatcherPicksTheNearestRoadWhoseBearingFits) {
    using R = QJFakeMapGeometry;
    struct Case {
        const char* what;
        QJMapGeometry::DistanceQueryResultList roads;
        double course;
        int64_t expectedRoad; // 0: no match
    } cases[] = {
        {"14 m at 16 degrees loses to 25 m at 10 degrees",
         {R::result(1, 14, 16), R::result(2, 25, 10)},
         0,
         2},
        {"only the road 16 degrees off: no match", {R::result(1, 14, 16)}, 0, 0},
        {"350 against 5 is 15 degrees: a candidate", {R::result(3, 10, 350)}, 5, 3},
        {"course -1 takes the nearest whatever its bearing",
         {R::result(4, 9, 90), R::result(5, 3, 270)},
         -1,
         5},
        {"equal distances: the earlier result stays", {R::result(6, 5, 0), R::result(7, 5, 0)}, 0, 6},
        {"no road at all", {}, 0, 0},
    };
    for (const Case& c : cases) {
        auto geometry = std::make_shared<QJFakeMapGeometry>();
        geometry->results = c.roads;
        QJSimpleMapMatcher matcher(geometry, "simple");
        QJMapCrumb crumb;
        crumb.latitude = 46.6;
        crumb.longitude = 6.7;
        crumb.course = c.course;
        ASSERT_TRUE(matcher.match(crumb)) << c.what;
        EXPECT_EQ(geometry->lastRadius, 30) << c.what;
        EXPECT_EQ(geometry->lastCacheHintRadius, 450) << c.what;
        QJDaemonStats_Type::LocationMapMatching metric;
        matcher.getMetrics(metric);
        EXPECT_EQ(metric.attempts, 1) << c.what;
        EXPECT_EQ(metric.noData, 0) << c.what;
        if (c.expectedRoad == 0) {
            EXPECT_EQ(metric.noMatch, 1) << c.what;
            // Without a match the snap fields carry the fix's own position and course rather than
            // zeros.
            EXPECT_EQ(crumb.snapLatitude, 46.6) << c.what;
            EXPECT_EQ(crumb.snapLongitude, 6.7) << c.what;
            EXPECT_EQ(crumb.snapCourse, c.course) << c.what;
            EXPECT_EQ(crumb.roadSegmentId, 0) << c.what;
        } else {
            EXPECT_EQ(metric.noMatch, 0) << c.what;
            EXPECT_EQ(crumb.roadSegmentId, c.expectedRoad) << c.what;
            EXPECT_EQ(crumb.roadName, "Road " + std::to_string(c.expectedRoad)) << c.what;
            EXPECT_EQ(crumb.functionalRoadClass, int32_t(c.expectedRoad % 7)) << c.what;
            EXPECT_EQ(crumb.snapLatitude, 1) << c.what;
            auto chosen = std::find_if(c.roads.begin(), c.roads.end(),
                                       [&](const auto& r) { return r.road->roadId == c.expectedRoad; });
            // The score is the plain distance, so the first row ends with 25, not with the 14 of
            // the nearer road that was passed over.
            EXPECT_EQ(crumb.score, chosen->distance) << c.what;
            EXPECT_EQ(crumb.snapCourse, double(chosen->course)) << c.what;
        }
    }
}

TEST(QJMapMatcher, FailedQueryCountsNoDataAndMetricsAreZeroedWhenRead) {
    auto geometry = std::make_shared<QJFakeMapGeometry>();
    geometry->failQuery = true;
    QJSimpleMapMatcher matcher(geometry, "simple");
    QJMapCrumb crumb;
    EXPECT_FALSE(matcher.match(crumb));
    EXPECT_FALSE(matcher.match(crumb));
    QJDaemonStats_Type::LocationMapMatching metric;
    matcher.getMetrics(metric);
    EXPECT_EQ(metric.attempts, 2);
    EXPECT_EQ(metric.noData, 2);
    EXPECT_EQ(metric.noMatch, 0);
    // The second read shows that reading cleared the counters; it also overwrites the values left
    // in the record.
    matcher.getMetrics(metric);
    EXPECT_EQ(metric.attempts, 0);
    EXPECT_EQ(metric.noData, 0);
}

TEST(QJMapMatcher, TheLaterNetworkCallWinsAndRouteHintsAreKept) {
    auto geometry = std::make_shared<QJFakeMapGeometry>();
    QJSimpleMapMatcher matcher(geometry, "simple");
    matcher.setForceNetworkUsage(true);
    matcher.setDisallowNetworkUsage(true);
    EXPECT_FALSE(geometry->networkAllowed);
    matcher.setDisallowNetworkUsage(true);
    matcher.setForceNetworkUsage(true);
    EXPECT_TRUE(geometry->networkAllowed);

    matcher.setRouteHint({5, -7}, 12.5);
    EXPECT_EQ(matcher.routeHint(), (std::vector<int64_t>{5, -7}));
    EXPECT_EQ(matcher.routeHintTime(), 12.5);
    // Hands the matcher its own list: the assignment has to survive the argument being the stored
    // hint itself, should the getter return a reference.
    matcher.setRouteHint(matcher.routeHint(), 13);
    EXPECT_EQ(matcher.routeHint(), (std::vector<int64_t>{5, -7}));
    matcher.setRouteHint({}, 14);
    EXPECT_TRUE(matcher.routeHint().empty());
}

TEST(QJMapCrumb, TextFormHasEveryFieldInOrderAndEscapesTheRoadName) {
    QJMapCrumb crumb;
    crumb.tripId = 3;
    crumb.latitude = 46.6;
    crumb.longitude = 6.7;
    // Metres per second; the text form gives km/h, 10 * 3.6 = 36.000.
    crumb.speed = 10;
    // The name carries quotes, a line feed and something that looks like a further field. Quoted
    // and escaped, it stays one value on one line.
    crumb.roadName = "Rue \"du\" Lac\n,rail,1";
    crumb.gnssContinuity = 2;
    std::string text = crumb.toString();
    EXPECT_EQ(text.rfind("trip,3,T,0.0,machT,0.00,contT,0.00,gpsTMs,", 0), 0u) << text;
    EXPECT_NE(text.find(",LL,46.6000000,6.7000000,hunc,0.0"), std::string::npos) << text;
    EXPECT_NE(text.find(",spdKph,36.000,"), std::string::npos) << text;
    EXPECT_NE(text.find(",road,\"Rue \\\"du\\\" Lac\\n,rail,1\",activity,0,"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Eleven characters is the length of the expected tail, so this also proves that gnssCont is
    // the last field.
    EXPECT_EQ(text.substr(text.size() - 11), ",gnssCont,2");
}

TEST(QJMapGeometry, CreateRefusesNamesItDoesNotKnow) {
    pvtest::LogCapture capture;
    for (const char* name : {"", "Device", "geoaccess ", "PLOS"}) {
        EXPECT_EQ(QJMapGeometry::create(name), nullptr) << name;
    }
    // The name is a private argument of the fault line.
    EXPECT_EQ(capture.count("Invalid geometry type requested,"), 4u);
    // The pointer returned by create lives until the end of the full expression, so the raw
    // pointer is still valid for the cast.
    EXPECT_NE(
        dynamic_cast<QJGeoMapFeatureAccessGeometry*>(QJMapGeometry::create("geomapfeatureaccess").get()),
        nullptr);
}

TEST(QJMapGeometry, CopyResultToCrumbLeavesTheProjection) {
    // 123.5 is exact as a float, so it compares equal after widening to double.
    auto result = QJFakeMapGeometry::result(9, 4, 123.5f, 46.1, 6.2);
    QJMapCrumb crumb;
    // Planted so that a copy that touched the projection, even to zero it, would show.
    crumb.projection = 0.25;
    QJMapGeometry::copyResultToCrumb(crumb, result);
    EXPECT_EQ(crumb.roadSegmentId, 9);
    EXPECT_EQ(crumb.roadName, "Road 9");
    EXPECT_EQ(crumb.formOfWay, 3);
    EXPECT_EQ(crumb.snapLatitude, 46.1);
    EXPECT_EQ(crumb.snapLongitude, 6.2);
    EXPECT_EQ(crumb.snapCourse, 123.5);
    EXPECT_EQ(crumb.projection, 0.25);
}

} // namespace
