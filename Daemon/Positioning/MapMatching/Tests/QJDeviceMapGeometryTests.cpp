#include "Daemon/Positioning/MapMatching/QJDeviceMapGeometry.h"

#include "Daemon/Positioning/MapMatching/Tests/QJMapDataTestTiles.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/MapData/PVMapData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_device_map_geometry_tests {

using namespace qjtest;

namespace {

class DeviceMapGeometryTest : public ::testing::Test {
protected:
    void SetUp() override {
        QJCommonSetRunLoop(PVRunLoop::main()); // tile loads start on the daemon's main run loop
        pvsim::MapData::reset();
        source = QJMapDataSource::create(kStyle, kZoom);
        geometry = std::make_unique<QJDeviceMapGeometry>([this] { return source; });
    }
    void TearDown() override {
        geometry.reset();
        source->removeAllCacheHints();
        source.reset();
        pvtest::drain();
        pvsim::MapData::reset();
    }
    // A street west to east with a one-way branch north at its middle.
    void serveStreets() {
        const PVVectorTile tile = tileAt(keyAt(), {line(1, {{0.2f, 0.5f}, {0.5f, 0.5f}, {0.8f, 0.5f}}, 0),
                                                   line(2, {{0.5f, 0.5f}, {0.5f, 0.8f}}, 2)});
        pvsim::MapData::addVectorTile(tile);
        geometry->enable();
        const auto [latitude, longitude] = coordinateOf(keyAt(), 0.5, 0.5);
        geometry->provideCacheHint(latitude, longitude, 100);
        pvtest::drain();
    }
    QJMapCrumb crumbAt(double u, double v) {
        QJMapCrumb crumb;
        std::tie(crumb.latitude, crumb.longitude) = coordinateOf(keyAt(), u, v);
        return crumb;
    }
    std::shared_ptr<QJMapDataSource> source;
    std::unique_ptr<QJDeviceMapGeometry> geometry;
};

} // namespace

TEST_F(DeviceMapGeometryTest, EnableDisableAndNetworkUse) {
    geometry->setAllowNetworkTileLoad(false); // before the first enable: lost
    geometry->enable();
    EXPECT_TRUE(source->allowsNetworkUsage());
    EXPECT_TRUE(geometry->connectionsOpen());
    EXPECT_FALSE(PVVectorTileLoader::shared().tileDatabaseOpen()); // the first enable opens nothing
    PVVectorTileLoader::shared().openTileDatabase();
    geometry->disable();
    EXPECT_FALSE(PVVectorTileLoader::shared().tileDatabaseOpen());
    geometry->disable(); // closed once
    geometry->enable();
    EXPECT_TRUE(PVVectorTileLoader::shared().tileDatabaseOpen());
    EXPECT_TRUE(PVResourceManifest::shared().serverConnectionOpen());
    geometry->setAllowNetworkTileLoad(false);
    EXPECT_FALSE(source->allowsNetworkUsage());

    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    source->setZoomLevel(0);
    geometry->provideCacheHint(crumbAt(0.5, 0.5), 100);
    EXPECT_TRUE(capture.contains("#Warning ZOOM LEVEL 0"));
    QJDeviceMapGeometry lonely([] { return std::shared_ptr<QJMapDataSource>(); });
    lonely.provideCacheHint(crumbAt(0.5, 0.5), 100);
    EXPECT_TRUE(capture.contains("mapDataSource is nil"));
}

TEST_F(DeviceMapGeometryTest, RoadsWithinDistanceAndTheRoadsMadeFromFeatures) {
    QJMapGeometry::DistanceQueryResultList results;
    geometry->enable();
    EXPECT_FALSE(geometry->roadsWithinDistance(results, crumbAt(0.35, 0.51), 30, false)); // no tile yet
    serveStreets();
    ASSERT_TRUE(geometry->roadsWithinDistance(results, crumbAt(0.35, 0.51), 30, false));
    ASSERT_EQ(results.size(), 2u); // the two-way street both ways; the branch is too far
    const QJMapGeometry::DistanceQueryResult first = results.front();
    EXPECT_TRUE(first.forward);
    EXPECT_FALSE(results.back().forward);
    EXPECT_EQ(first.road->sectionIndex, 0);
    EXPECT_FALSE(first.road->isOneWay);
    EXPECT_EQ(first.road->length, -1);
    EXPECT_EQ(first.road->travelDirection, -1);
    EXPECT_EQ(first.road->name, "Road 1");
    EXPECT_NEAR(first.distance, 0.01 / vPerMetre(), 1.0);
    EXPECT_NEAR(first.course, 90, 0.5);
    EXPECT_NEAR(results.back().course, 270, 0.5);
    const auto [startLatitude, startLongitude] = coordinateOf(keyAt(), 0.2, 0.5);
    EXPECT_NEAR(first.road->startCoordinate[0], startLatitude, 1e-7);
    EXPECT_NEAR(first.road->startCoordinate[1], startLongitude, 1e-7);

    results.clear();
    ASSERT_TRUE(geometry->roadsWithinDistance(results, crumbAt(0.51, 0.7), 30, false));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results.front().road->isOneWay); // against its points
    EXPECT_FALSE(results.front().forward);

    QJMapCrumb crumb;
    const double projections[] = {0.5};
    ASSERT_TRUE(geometry->interpolateOnRoad(crumb, first.road, false, projections, 1));
    EXPECT_EQ(crumb.roadSegmentId, first.road->roadId);
    EXPECT_DOUBLE_EQ(crumb.projection, 0.5);
    EXPECT_NEAR(crumb.snapCourse, 90, 0.5); // the feature's own direction, never turned
}

TEST_F(DeviceMapGeometryTest, IntersectionsConnectionsAndMoves) {
    serveStreets();
    QJMapGeometry::DistanceQueryResultList results;
    ASSERT_TRUE(geometry->roadsWithinDistance(results, crumbAt(0.3, 0.5), 30, false));
    const QJMapGeometry::DistanceQueryResult eastward = results.front();
    ASSERT_TRUE(eastward.forward);

    QJMapCrumb crumb;
    QJMapGeometry::IntersectionQueryResultList outgoing, incoming;
    double toIntersection = -5;
    ASSERT_TRUE(geometry->roadsAtIntersection(crumb, &outgoing, &incoming, true, eastward.road, true,
                                              eastward.projection, 1000, toIntersection));
    EXPECT_GT(toIntersection, 0);
    // Out: the street on east and back west, the branch northward is against its one way (none).
    EXPECT_EQ(outgoing.size(), 2u);
    EXPECT_EQ(incoming.size(), 3u); // the street both ways, and the branch arriving southward
    const auto [nodeLatitude, nodeLongitude] = coordinateOf(keyAt(), 0.5, 0.5);
    EXPECT_NEAR(crumb.snapLatitude, nodeLatitude, 1e-6);
    EXPECT_NEAR(crumb.snapLongitude, nodeLongitude, 1e-6);

    QJMapGeometry::ConnectedQueryResultList connected;
    ASSERT_TRUE(geometry->roadsConnected(connected, eastward.road, true, eastward.projection, 50));
    ASSERT_EQ(connected.size(), 1u); // the travel ends on this street within 50 m
    EXPECT_EQ(connected.front().roadId, eastward.road->roadId);

    // Backwards with an empty path: the move stops at the intersection it reaches.
    results.clear();
    ASSERT_TRUE(geometry->roadsWithinDistance(results, crumbAt(0.65, 0.5), 30, false));
    QJMapGeometry::DistanceQueryResult position = results.front(); // east of the node, eastward
    ASSERT_TRUE(position.forward);
    QJMapGeometry::RoadInfoList path;
    ASSERT_TRUE(geometry->moveOnRoad(position, -500, path));
    EXPECT_TRUE(position.forward);
    EXPECT_NEAR(position.latitude, nodeLatitude, 1e-6);
    EXPECT_NEAR(position.longitude, nodeLongitude, 1e-6);

    // Forwards 30 m from the west end along the street.
    position = eastward;
    ASSERT_TRUE(geometry->moveOnRoad(position, 30, path));
    EXPECT_GT(position.projection, eastward.projection);
    EXPECT_NEAR(position.course, 90, 0.5);

    // A road of another geometry is no road here.
    auto foreign = std::make_shared<QJMapRoad>();
    EXPECT_FALSE(geometry->moveOnRoad(position = {foreign}, 30, path));
}

}  // namespace qj_device_map_geometry_tests
