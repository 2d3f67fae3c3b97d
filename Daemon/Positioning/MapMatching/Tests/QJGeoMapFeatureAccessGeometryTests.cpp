/*
 * Checks the geometry that puts its road questions to the feature service, which needs neither
 * enable() nor a cache hint before a distance query. Roads come back oriented in their direction
 * of travel: a two-way road is two results with opposite courses, a one-way road drawn against its
 * travel is flipped, and forward is true for them all. The tests take a position from on(), move
 * it and look at junctions. The roads at a node are remembered for one cycle, and provideCacheHint
 * begins the next, so the order of hints, added roads and queries matters.
 */
#include "Daemon/Positioning/MapMatching/QJGeoMapFeatureAccessGeometry.h"

#include "Platform/MapData/PVMapData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_geo_map_feature_access_geometry_tests {

namespace {

// The fixture town (Resources/MapData, Tools/mapdata/town.json).
constexpr int64_t kGrandRueWest = 101, kGrandRueEast = 102, kRueDuNord = 103, kRueDuSud = 104, kRailway = 108;

QJMapCrumb crumbAt(double latitude, double longitude) {
    QJMapCrumb c;
    c.latitude = latitude;
    c.longitude = longitude;
    return c;
}

// Gives the smaller angle between two courses, across north too: for 350 and 10 the sum is 880,
// its remainder 160, less 180 is -20, so the answer is 20. Adding 540 keeps the remainder positive
// for courses from 0 to 360.
double courseDifference(double a, double b) {
    double d = std::fabs(std::fmod(a - b + 540, 360) - 180);
    return d;
}

class FeatureAccessGeometryTest : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::MapData::reset();
        geometry = std::make_unique<QJGeoMapFeatureAccessGeometry>();
    }
    void TearDown() override {
        geometry.reset();
        pvsim::MapData::reset();
        pvtest::drain();
    }
    // Returns the first result with the identifier. For a two-way road that is the copy in point
    // order, which the moves below rely on when they expect a course or a projection.
    QJMapGeometry::DistanceQueryResult on(int64_t id, double latitude, double longitude, double radius = 15) {
        QJMapGeometry::DistanceQueryResultList results;
        EXPECT_TRUE(geometry->roadsWithinDistance(results, crumbAt(latitude, longitude), radius, false));
        for (const auto& r : results)
            if (r.road->roadId == id)
                return r;
        ADD_FAILURE() << "road " << id << " not found";
        return {};
    }
    std::unique_ptr<QJGeoMapFeatureAccessGeometry> geometry;
};

TEST_F(FeatureAccessGeometryTest, DistanceQueriesSeeRoadsInTravelDirection) {
    struct Case {
        const char* what;
        double latitude, longitude;
        std::vector<std::pair<int64_t, double>> roadsAndCourses; // in arrival order
    } cases[] = {
        {"a two-way road twice, opposite ways",
         46.60405,
         6.7070,
         {{kGrandRueEast, 90}, {kGrandRueEast, 270}}},
        {"a railway twice", 46.60125, 6.7080, {{kRailway, 90}, {kRailway, 270}}},
        {"one-way against its points: flipped",
         46.6012,
         6.7030,
         {{kRueDuSud, 180}, {kRailway, 90}, {kRailway, 270}}},
        {"a footpath not for travel is left out", 46.6055, 6.7070, {}},
        {"no road near", 46.6065, 6.7020, {}},
    };
    for (const Case& c : cases) {
        QJMapGeometry::DistanceQueryResultList results;
        // Finding no road is still a success with an empty list, as the last two cases expect;
        // false is kept for a failed request.
        ASSERT_TRUE(geometry->roadsWithinDistance(results, crumbAt(c.latitude, c.longitude), 20, true))
            << c.what;
        // This must stop the test on a mismatch, since the loop below steps through the expected
        // roads without checking for their end.
        ASSERT_EQ(results.size(), c.roadsAndCourses.size()) << c.what;
        auto expected = c.roadsAndCourses.begin();
        for (const auto& r : results) {
            EXPECT_EQ(r.road->roadId, expected->first) << c.what;
            EXPECT_LT(courseDifference(r.course, expected->second), 1) << c.what << ": " << r.course;
            EXPECT_TRUE(r.forward) << c.what;
            EXPECT_FALSE(r.flag) << c.what;
            EXPECT_LT(r.distance, 20) << c.what;
            ++expected;
        }
    }
    QJMapGeometry::ConnectedQueryResultList connected;
    // This geometry does not answer connected-road queries: even a valid road and a short distance
    // give false and an empty list.
    EXPECT_FALSE(
        geometry->roadsConnected(connected, on(kGrandRueEast, 46.60405, 6.7070).road, true, 0.5, 10));
    EXPECT_TRUE(connected.empty());
}

TEST_F(FeatureAccessGeometryTest, MovesAlongTheOrientedRoads) {
    auto start = on(kGrandRueWest, 46.60405, 6.7020);
    ASSERT_NE(start.road, nullptr);
    double length = start.road->length;
    ASSERT_GT(length, 300);

    // Within the road: no request at all.
    size_t requests = pvsim::MapData::requestCount();
    QJMapGeometry::DistanceQueryResult p = start;
    p.projection = 0.9;
    QJMapGeometry::RoadInfoList path;
    ASSERT_TRUE(geometry->moveOnRoad(p, 0.05 * length, path));
    EXPECT_NEAR(p.projection, 0.95, 1e-9);
    EXPECT_EQ(p.road->roadId, kGrandRueWest);
    EXPECT_EQ(pvsim::MapData::requestCount(), requests);

    // Backwards with an empty path: it stops at the first node.
    p = start;
    p.projection = 0.1;
    // The start is 0.1 of the length away and the move is 0.5, so it would overshoot by 0.4.
    // Without a path there is no road to go back onto, and the move succeeds at projection 0.
    ASSERT_TRUE(geometry->moveOnRoad(p, -0.5 * length, path));
    EXPECT_EQ(p.road->roadId, start.road->roadId);
    EXPECT_EQ(p.projection, 0);

    // Past the three-way junction forwards: onto one of the roads leaving it, never back onto itself.
    p = start;
    p.projection = 0.5;
    // The way on is a choice among the roads leaving the node. The reverse copy of the two-way
    // starting road leaves there too but is left out, so the traveller does not turn around.
    ASSERT_TRUE(geometry->moveOnRoad(p, 0.5 * length + 20, path));
    EXPECT_TRUE(p.road->roadId == kGrandRueEast || p.road->roadId == kRueDuNord) << p.road->roadId;
    // The roads are oriented to lead away from the node, so the 20 m left over are measured from
    // the start of the new one.
    EXPECT_NEAR(p.projection * p.road->length, 20, 0.5);

    // Backwards along the path the caller came by.
    path.push_back({kGrandRueWest, true});
    QJMapGeometry::DistanceQueryResult east = on(kGrandRueEast, 46.60405, 6.7070);
    ASSERT_LT(courseDifference(east.course, 90), 1) << "the copy in point order comes first";
    east.projection = 0.01;
    // Goes back over the first hundredth of the eastern road and then 30 m past the junction,
    // where the path entry picks Grand-Rue west over the other roads at the node.
    double back = -(0.01 * east.road->length + 30);
    ASSERT_TRUE(geometry->moveOnRoad(east, back, path));
    EXPECT_EQ(east.road->roadId, kGrandRueWest);
}

TEST_F(FeatureAccessGeometryTest, MovesAreClampedTo1050Metres) {
    pvtest::TemporaryRoot root;
    // An empty tile folder leaves the added road as the only one there is, so no fixture road can
    // take part in the moves.
    pvsim::MapData::setTileFolder(root.makeDirectory("none"));
    PVMapRoadData straight;
    straight.id = 500;
    // One-way along its points, so the query gives a single copy and the projections run in point
    // order.
    straight.travelDirection = 1;
    straight.points = {{10.0, 0.0}, {10.0, 0.03}};
    pvsim::MapData::addRoad(straight);
    auto p = on(500, 10.0, 0.015);
    ASSERT_NE(p.road, nullptr);
    double length = p.road->length;
    QJMapGeometry::RoadInfoList path;
    p.projection = 0;
    ASSERT_TRUE(geometry->moveOnRoad(p, 5000, path));
    EXPECT_NEAR(p.projection * length, 1050, 1e-6);
    // Starts where the move before ended, at 1050 m, so a clamped move back returns exactly to the
    // start.
    ASSERT_TRUE(geometry->moveOnRoad(p, -5000, path));
    EXPECT_NEAR(p.projection * length, 0, 1e-6);
    p.projection = 0.5;
    // Half of about 3280 m is about 1640 m, so 1050 m back ends near 590 m. The start is not
    // reached, which shows that the clamp and not the end of the road limits the move.
    ASSERT_TRUE(geometry->moveOnRoad(p, -5000, path));
    EXPECT_NEAR(p.projection * length, 0.5 * length - 1050, 1e-6);
}

TEST_F(FeatureAccessGeometryTest, RoadsAtAnIntersection) {
    auto west = on(kGrandRueWest, 46.60405, 6.7020);
    ASSERT_NE(west.road, nullptr);
    QJMapGeometry::IntersectionQueryResultList outgoing, incoming;
    QJMapCrumb crumb;
    double toIntersection = 0;
    // Too far: nothing done.
    ASSERT_TRUE(geometry->roadsAtIntersection(crumb, &outgoing, &incoming, true, west.road, true, 0.5, 10,
                                              toIntersection));
    EXPECT_EQ(toIntersection, -1);
    EXPECT_TRUE(outgoing.empty() && incoming.empty());
    EXPECT_EQ(crumb.roadSegmentId, 0);

    ASSERT_TRUE(geometry->roadsAtIntersection(crumb, &outgoing, &incoming, true, west.road, true, 0.9, 1000,
                                              toIntersection));
    EXPECT_NEAR(toIntersection, 0.1 * west.road->length, 1e-6);
    // When the junction is within reach the crumb is snapped to it: it takes the given road's
    // identifier and the coordinate of the node.
    EXPECT_EQ(crumb.roadSegmentId, kGrandRueWest);
    EXPECT_NEAR(crumb.snapLongitude, 6.7050, 1e-7);
    std::set<int64_t> out, in;
    for (const auto& r : outgoing)
        out.insert(r.road->roadId);
    for (const auto& r : incoming)
        in.insert(r.road->roadId);
    // Grand-Rue east is two-way and stands in both lists; Rue du Nord is one-way away from the
    // junction, so it leaves but does not arrive.
    EXPECT_EQ(out, (std::set<int64_t>{kGrandRueEast, kRueDuNord}));
    EXPECT_EQ(in, (std::set<int64_t>{kGrandRueEast})) << "never the given road itself";

    pvtest::LogCapture capture;
    pvsim::MapData::setFailRequests(true);
    geometry->provideCacheHint(crumbAt(46.6040, 6.7050), 100); // a new cycle: the service is asked again
    // Without the hint just before, the remembered answer for this node could hide the failing
    // service. A null list means that the caller does not want that direction, so the failure
    // reported is the one for outgoing roads.
    EXPECT_FALSE(geometry->roadsAtIntersection(crumb, &outgoing, nullptr, true, west.road, true, 0.9, 1000,
                                               toIntersection));
    EXPECT_TRUE(capture.contains("#Warning QJMM, outgoing roads query failed (roadsAtIntersection)"));
    QJMapGeometry::DistanceQueryResultList results;
    EXPECT_FALSE(geometry->roadsWithinDistance(results, crumbAt(46.60405, 6.7020), 20, false));
}

// The roads at a node are asked once a cycle; what the service learns in the middle of one is seen from
// the next, and an answer that failed (here: the node's tile not in memory) is asked again at once.
TEST_F(FeatureAccessGeometryTest, JunctionAnswersLastOneCycle) {
    auto west = on(kGrandRueWest, 46.60405, 6.7020);
    ASSERT_NE(west.road, nullptr);
    // Asks for the roads leaving the junction from the same position each time. The multiset keeps
    // duplicates, so a road listed twice would fail the comparison.
    auto leavingJunction = [&](bool expectAnswer = true) {
        QJMapGeometry::IntersectionQueryResultList outgoing;
        QJMapCrumb crumb;
        double toIntersection = 0;
        EXPECT_EQ(geometry->roadsAtIntersection(crumb, &outgoing, nullptr, true, west.road, true, 0.9, 1000,
                                                toIntersection),
                  expectAnswer);
        std::multiset<int64_t> ids;
        for (const auto& r : outgoing)
            ids.insert(r.road->roadId);
        return ids;
    };
    const std::multiset<int64_t> fixture{kGrandRueEast, kRueDuNord};
    geometry->provideCacheHint(crumbAt(46.6040, 6.7050), 100);
    EXPECT_EQ(leavingJunction(), fixture);
    // Taken after the first answer of the cycle, so the repeated question and the move below must
    // leave it unchanged.
    size_t requests = pvsim::MapData::requestCount();
    EXPECT_EQ(leavingJunction(), fixture);
    // Moving past the same node asks nothing either (the same node, whichever road leads there).
    QJMapGeometry::DistanceQueryResult p = west;
    p.projection = 0.9;
    QJMapGeometry::RoadInfoList path;
    ASSERT_TRUE(geometry->moveOnRoad(p, 0.1 * west.road->length + 10, path));
    EXPECT_EQ(pvsim::MapData::requestCount(), requests);

    PVMapRoadData added;
    added.id = 950;
    // The first point is the junction node itself, so the new road leaves there as soon as the
    // service is asked again.
    added.points = {{46.6040, 6.7050}, {46.6030, 6.7050}};
    pvsim::MapData::addRoad(added);
    EXPECT_EQ(leavingJunction(), fixture) << "within the cycle";
    geometry->provideCacheHint(crumbAt(46.6040, 6.7050), 100);
    EXPECT_EQ(leavingJunction(), (std::multiset<int64_t>{kGrandRueEast, kRueDuNord, 950}))
        << "the next cycle";
    // One request for the whole new cycle: the question asked again after the hint. The hint
    // itself adds nothing to the count.
    EXPECT_EQ(pvsim::MapData::requestCount(), requests + 1);

    // The tiles out of memory and loadable only over the network, which this geometry may not use.
    pvsim::MapData::reset();
    pvsim::MapData::setTilesNetworkOnly(true);
    geometry->setAllowNetworkTileLoad(false);
    geometry->provideCacheHint(crumbAt(46.6040, 6.7050), 100);
    EXPECT_TRUE(leavingJunction(false).empty());
    // Another client loads the tile in the middle of the cycle: the next question has the roads.
    QJGeoMapFeatureAccessGeometry other;
    QJMapGeometry::DistanceQueryResultList results;
    ASSERT_TRUE(other.roadsWithinDistance(results, crumbAt(46.6040, 6.7050), 20, false));
    // No hint was given since the failed question, so this is still the same cycle. Had the
    // failure been remembered like an answer, the roads would not be seen before the next hint.
    EXPECT_EQ(leavingJunction(), fixture);
}

TEST_F(FeatureAccessGeometryTest, AShortRoadEmptiesTheDistanceQuery) {
    PVMapRoadData single;
    single.id = 700;
    // A single point makes no segment, so no road can be built from this record. It lies about 1 m
    // from the query point, well inside the radius.
    single.points = {{46.60406, 6.7020}};
    pvsim::MapData::addRoad(single);
    pvtest::LogCapture capture;
    QJMapGeometry::DistanceQueryResultList results;
    // Grand-Rue west is in range too and valid, yet it is not returned: one record that cannot be
    // built fails the whole query and leaves the list empty.
    EXPECT_FALSE(geometry->roadsWithinDistance(results, crumbAt(46.60405, 6.7020), 20, false));
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(capture.contains("#Warning QJMM, makeRoadFromKRTMapFeatureRoad returned nullptr"));
}

} // namespace

}  // namespace qj_geo_map_feature_access_geometry_tests
