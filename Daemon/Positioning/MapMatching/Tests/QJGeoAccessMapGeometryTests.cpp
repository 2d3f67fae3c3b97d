/*
 * Checks the geometry that answers road questions from tiles in memory: distance queries,
 * connected roads, moves along and past a road's end, and the roads at a junction. Nearly all
 * tests use the fixture town, where Grand-Rue west meets Grand-Rue east and the one-way Rue du
 * Nord. The helper on() loads tiles with a cache hint, drains the queues and returns a position on
 * a given road, which the tests then adjust and pass on. A two-way road is one result here, with a
 * forward flag for the direction, and moveOnRoad changes the position it is given.
 */
#include "Daemon/Positioning/MapMatching/QJGeoAccessMapGeometry.h"

#include "Daemon/Positioning/MapMatching/QJGeoAccessGeometryCommon.h"
#include "Platform/MapData/PVMapData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <set>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_geo_access_map_geometry_tests {

namespace {

constexpr int64_t kGrandRueWest = 101, kGrandRueEast = 102, kRueDuNord = 103, kImpasse = 109;

QJMapCrumb crumbAt(double latitude, double longitude) {
    QJMapCrumb c;
    c.latitude = latitude;
    c.longitude = longitude;
    return c;
}

class MapAccessGeometryTest : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::MapData::reset();
        geometry = std::make_unique<QJGeoAccessMapGeometry>();
        geometry->enable();
    }
    void TearDown() override {
        geometry.reset();
        pvsim::MapData::reset();
        pvtest::drain();
    }
    // Loads the tiles around the point and answers the road of that identifier there.
    QJMapGeometry::DistanceQueryResult on(int64_t id, double latitude, double longitude) {
        // The hint starts loading and the drain lets it finish; without both the distance query
        // fails for lack of data.
        geometry->provideCacheHint(crumbAt(latitude, longitude), 450);
        pvtest::drain();
        QJMapGeometry::DistanceQueryResultList results;
        EXPECT_TRUE(geometry->roadsWithinDistance(results, crumbAt(latitude, longitude), 20, false));
        for (const auto& r : results)
            if (r.road->roadId == id)
                return r;
        // The empty result has a null road, so callers that go on to use the road check it first.
        ADD_FAILURE() << "road " << id << " not found";
        return {};
    }
    std::unique_ptr<QJGeoAccessMapGeometry> geometry;
};

TEST_F(MapAccessGeometryTest, DistanceQueriesNeedLoadedTilesAndMergeTwoWayRecords) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    QJMapGeometry::DistanceQueryResultList results;
    // Missing tiles make the query fail, which a caller can tell from a successful query that
    // found no road.
    EXPECT_FALSE(geometry->roadsWithinDistance(results, crumbAt(46.60405, 6.7070), 20, false));
    EXPECT_TRUE(
        capture.contains("QJMM, GeoMapAccess did not have sufficient data available (roadsWithinDistance)"));

    // Two records with the same identifier and points, one for each direction of travel, must come
    // back as a single two-way road, seen forward.
    PVMapRoadData pair;
    pair.id = 800;
    pair.points = {{46.6065, 6.7020}, {46.6065, 6.7030}};
    pair.travelDirection = 1;
    pvsim::MapData::addRoad(pair);
    pair.travelDirection = 2;
    pvsim::MapData::addRoad(pair);
    // Roads 801 and 802 share their points, about 6 m from the pair, and their direction code 6.
    // They differ in the rail flag alone, so that flag decides which of them is kept.
    PVMapRoadData path = pair;
    path.id = 801;
    path.travelDirection = 6;
    path.points = {{46.60655, 6.7020}, {46.60655, 6.7030}};
    pvsim::MapData::addRoad(path);
    path.id = 802;
    path.isRail = true;
    pvsim::MapData::addRoad(path);

    // Called for its loading, not its result: the pair lies about 440 m from this point, inside
    // the 450 m of the hint.
    on(kGrandRueEast, 46.60405, 6.7070);
    results.clear();
    ASSERT_TRUE(geometry->roadsWithinDistance(results, crumbAt(46.6065, 6.7025), 20, false));
    std::multiset<int64_t> ids;
    for (const auto& r : results) {
        ids.insert(r.road->roadId);
        if (r.road->roadId == 800) {
            EXPECT_TRUE(r.forward);
        }
    }
    EXPECT_EQ(ids, (std::multiset<int64_t>{800, 802}))
        << "one result for the pair, rail kept, code 6 dropped";
}

TEST_F(MapAccessGeometryTest, ConnectedRoadsAcrossTheJunctionAndTheirCap) {
    auto west = on(kGrandRueWest, 46.60405, 6.7040);
    ASSERT_NE(west.road, nullptr);
    double L = west.road->length;
    QJMapGeometry::ConnectedQueryResultList results;
    // From 0.5 a tenth of the length ends at 0.6, still on the same road, so the road itself is
    // the one answer.
    ASSERT_TRUE(geometry->roadsConnected(results, west.road, true, 0.5, 0.1 * L));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().roadId, kGrandRueWest);
    EXPECT_TRUE(results.front().forward);

    results.clear();
    // The junction is 0.1 L ahead, which leaves 20 m to spend beyond it. The answers are the roads
    // where the distance runs out: the forward direction of the starting road, which is used up on
    // the way, is not among them.
    ASSERT_TRUE(geometry->roadsConnected(results, west.road, true, 0.9, 0.1 * L + 20));
    std::set<std::pair<int64_t, bool>> got;
    for (const auto& r : results)
        got.insert({r.roadId, r.forward});
    EXPECT_EQ(got, (std::set<std::pair<int64_t, bool>>{
                       {kGrandRueEast, true}, {kRueDuNord, true}, {kGrandRueWest, false}}))
        << "on, left up the one-way street, and turned around on the two-way road";

    // A long search branches at every level: it stops at its cap of requests.
    size_t before = pvsim::MapData::requestCount();
    results.clear();
    pvtest::LogCapture capture;
    geometry->roadsConnected(results, west.road, true, 0.5, 1000);
    EXPECT_LE(pvsim::MapData::requestCount() - before,
              size_t(QJGeoAccessMapGeometry::kMaximumConnectedRequests));
    EXPECT_LE(results.size(), QJGeoAccessMapGeometry::kMaximumConnectedResults);
}

TEST_F(MapAccessGeometryTest, MovesOntoNeighboursAndBackAlongThePath) {
    auto west = on(kGrandRueWest, 46.60405, 6.7040);
    ASSERT_NE(west.road, nullptr);
    double L = west.road->length;
    QJMapGeometry::RoadInfoList path;

    // Exactly the way left: onto a neighbour at the shared node, nothing left.
    auto p = west;
    p.projection = 0.5;
    // Half the road is left and half is moved, so the position lands on the node. It is then given
    // as the start of a neighbour, projection 0, not as the end of the old road, projection 1.
    // Which neighbour is a random choice, so both pass.
    ASSERT_TRUE(geometry->moveOnRoad(p, 0.5 * L, path));
    EXPECT_TRUE(p.road->roadId == kGrandRueEast || p.road->roadId == kRueDuNord);
    EXPECT_EQ(p.projection, 0);
    EXPECT_TRUE(p.forward);
    EXPECT_NEAR(p.longitude, 6.7050, 1e-7);

    // Backwards to the west end (the dead end starts there) with nothing in the path: it stays.
    p = west;
    p.projection = 0.2;
    // 0.2 L leads back to the start of the road and 30 m remain. With no path to say where the
    // traveller came from, the rest of the move is dropped, yet the call succeeds.
    ASSERT_TRUE(geometry->moveOnRoad(p, -(0.2 * L + 30), path));
    EXPECT_EQ(p.road->roadId, kGrandRueWest);
    EXPECT_EQ(p.projection, 0);
    // With the dead end in the path it goes there; with only itself, it turns around.
    path = {{kImpasse, true}};
    // Each move rewrites the position in place, so every case starts again from the original one.
    p = west;
    p.projection = 0.2;
    ASSERT_TRUE(geometry->moveOnRoad(p, -(0.2 * L + 30), path));
    EXPECT_EQ(p.road->roadId, kImpasse);
    path = {{kGrandRueWest, true}};
    p = west;
    p.projection = 0.2;
    ASSERT_TRUE(geometry->moveOnRoad(p, -(0.2 * L + 30), path));
    EXPECT_EQ(p.road->roadId, kGrandRueWest);
    // Having turned around at the node, the traveller came up this road against its points. The
    // remaining 30 m therefore count from the start of the road, with forward false.
    EXPECT_FALSE(p.forward);
    EXPECT_NEAR(p.projection * L, 30, 0.01);
}

// A two-way road in the path with nothing at its end: a backward move stops at the end node.
TEST_F(MapAccessGeometryTest, ABackwardMoveStopsAtADeadEnd) {
    PVMapRoadData lane;
    lane.id = 600;
    lane.travelDirection = 0;
    lane.points = {{20.0, 0.0}, {20.0, 0.01}};
    pvsim::MapData::addRoad(lane);
    auto p = on(600, 20.0, 0.005);
    ASSERT_NE(p.road, nullptr);
    const double length = p.road->length;
    // The lane is about 1044 m long, so its end is about 522 m from the middle, beyond the 450 m
    // that on() asked for. The extra hint makes sure that the node has data and simply no other
    // road.
    geometry->provideCacheHint(crumbAt(20.0, 0.0), 450); // the tiles around the end node
    pvtest::drain();
    QJMapGeometry::RoadInfoList path = {{600, true}};
    p.forward = true;
    p.projection = 0.2;
    // The move wants 30 m more than the lane has. Though the path names the lane itself, as in the
    // turn-around case above, no other road meets it at this node, so the position stays at 0 and
    // keeps its direction.
    ASSERT_TRUE(geometry->moveOnRoad(p, -(0.2 * length + 30), path));
    EXPECT_EQ(p.road->roadId, 600);
    EXPECT_EQ(p.projection, 0);
    EXPECT_TRUE(p.forward);
    EXPECT_NEAR(p.longitude, 0.0, 1e-9);
}

// Each geometry asks its own restrictions: a refusal of network loads holds beside a geometry that
// allows them.
TEST_F(MapAccessGeometryTest, EachGeometryKeepsItsOwnNetworkRestriction) {
    geometry->setAllowNetworkTileLoad(false);
    auto other = std::make_unique<QJGeoAccessMapGeometry>();
    other->enable();
    ASSERT_TRUE(other->networkTileLoadAllowed());
    pvsim::MapData::setTilesNetworkOnly(true);
    QJMapGeometry::DistanceQueryResultList results;
    // The refusing geometry asks first; once the other one has brought the tiles into memory, its
    // query could succeed without any network load.
    geometry->provideCacheHint(crumbAt(46.60405, 6.7040), 100);
    pvtest::drain();
    EXPECT_FALSE(geometry->roadsWithinDistance(results, crumbAt(46.60405, 6.7040), 20, false))
        << "network-only tiles, refused for this geometry";
    other->provideCacheHint(crumbAt(46.60405, 6.7040), 100);
    pvtest::drain();
    EXPECT_TRUE(other->roadsWithinDistance(results, crumbAt(46.60405, 6.7040), 20, false));
    EXPECT_FALSE(results.empty());
}

TEST_F(MapAccessGeometryTest, MovesAreClampedTo1050Metres) {
    PVMapRoadData straight;
    straight.id = 500;
    straight.travelDirection = 0;
    // About 3280 m long, so a move of 1050 m from either starting place ends inside the road and
    // the clamp alone sets the result.
    straight.points = {{10.0, 0.0}, {10.0, 0.03}};
    pvsim::MapData::addRoad(straight);
    auto p = on(500, 10.0, 0.015);
    ASSERT_NE(p.road, nullptr);
    double length = p.road->length;
    QJMapGeometry::RoadInfoList path;
    p.projection = 0;
    ASSERT_TRUE(geometry->moveOnRoad(p, 5000, path));
    EXPECT_NEAR(p.projection * length, 1050, 1e-6);
    p.projection = 0.9;
    // From 0.9, about 2960 m along, the clamped move back ends near 1910 m; unclamped it would run
    // past the start.
    ASSERT_TRUE(geometry->moveOnRoad(p, -5000, path));
    EXPECT_NEAR(p.projection * length, 0.9 * length - 1050, 1e-6);
}

TEST_F(MapAccessGeometryTest, TwoGeometriesMakeTheSameRandomChoices) {
    auto west = on(kGrandRueWest, 46.60405, 6.7040);
    ASSERT_NE(west.road, nullptr);
    std::vector<int64_t> first, second;
    for (auto* out : {&first, &second}) {
        // Each round uses a new geometry, so its random choices start afresh. A generator shared
        // between geometries would go on in the second round where the first had stopped.
        geometry.reset();
        geometry = std::make_unique<QJGeoAccessMapGeometry>();
        geometry->enable();
        QJMapGeometry::RoadInfoList path;
        for (int i = 0; i < 6; ++i) {
            auto p = west;
            p.projection = 0.9;
            // Each move ends 5 m past the junction, which forces a choice of road; six choices in
            // a row make an accidental match less likely.
            ASSERT_TRUE(geometry->moveOnRoad(p, 0.1 * west.road->length + 5, path));
            out->push_back(p.road->roadId);
        }
    }
    EXPECT_EQ(first, second);
}

TEST_F(MapAccessGeometryTest, IntersectionsAndTileErrors) {
    auto west = on(kGrandRueWest, 46.60405, 6.7040);
    ASSERT_NE(west.road, nullptr);
    QJMapGeometry::IntersectionQueryResultList outgoing, incoming;
    QJMapCrumb crumb;
    double toIntersection = 0;
    // Half the road is still ahead, far more than the 5 m allowed. That is a success without an
    // intersection: the distance is -1 and the lists stay empty.
    ASSERT_TRUE(geometry->roadsAtIntersection(crumb, &outgoing, &incoming, true, west.road, true, 0.5, 5,
                                              toIntersection));
    EXPECT_EQ(toIntersection, -1);
    EXPECT_TRUE(outgoing.empty());
    ASSERT_TRUE(geometry->roadsAtIntersection(crumb, &outgoing, &incoming, true, west.road, true, 0.9, 1000,
                                              toIntersection));
    std::set<int64_t> out;
    for (const auto& r : outgoing)
        out.insert(r.road->roadId);
    EXPECT_EQ(out, (std::set<int64_t>{kGrandRueEast, kRueDuNord, kGrandRueWest}))
        << "the two-way road itself leaves the junction too, as the map service lists it";
    ASSERT_FALSE(incoming.empty());
    EXPECT_EQ(incoming.back().road, west.road) << "the given road arrives last";
    // Projection 1 is the end of the given road, where it meets the junction when travelled
    // forward.
    EXPECT_EQ(incoming.back().projection, 1);

    pvtest::LogCapture capture;
    pvsim::MapData::raiseTileError({7, "PVMapDataErrorDomain", "tile \"x\" broken"});
    // The error reaches the geometry's handler through a queue, so the log is complete after the
    // drain and not before.
    pvtest::drain();
    EXPECT_TRUE(capture.contains("#Warning QJMM, Tile Error Reported:7 (PVMapDataErrorDomain)"));

    geometry->setAllowNetworkTileLoad(false);
    EXPECT_FALSE(geometry->networkTileLoadAllowed());
    geometry->disable();
    // The enable from SetUp was the one still counted, so disabling this geometry brings the count
    // of the process back to 0.
    EXPECT_EQ(QJGeoMapAccessTileLoader::enabledCount(), 0);
}

} // namespace

}  // namespace qj_geo_access_map_geometry_tests
