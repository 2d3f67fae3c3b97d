/*
 * Checks how building footprints come out of the simulated map service: outlines and bounds in a
 * local frame around the query point, one footprint for each building section, and a lookup of the
 * footprint that holds a point. The fixture gives each test fresh map data and an enabled
 * geometry. A query does not load tiles by itself, so the tests call provideCacheHint and drain
 * the queues before they expect an answer.
 */
#include "Daemon/Positioning/MapMatching/QJGeoAccess3dBuildingGeometry.h"

#include "Platform/MapData/PVMapData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

class BuildingGeometryTest : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::MapData::reset();
        geometry = std::make_unique<QJGeoAccess3dBuildingGeometry>();
        geometry->enable();
    }
    // The geometry goes before the map data is reset, and the last drain runs work that is still
    // queued so that it does not run into the next test.
    void TearDown() override {
        geometry->disable();
        geometry.reset();
        pvsim::MapData::reset();
        pvtest::drain();
    }
    QJMapCrumb crumbAt(double latitude, double longitude) {
        QJMapCrumb crumb;
        crumb.latitude = latitude;
        crumb.longitude = longitude;
        return crumb;
    }
    std::unique_ptr<QJGeoAccess3dBuildingGeometry> geometry;
};

} // namespace

// The fixture town's Mairie (901, 12 m) near the Grand-Rue, once its tiles are in memory.
TEST_F(BuildingGeometryTest, FootprintsOfTheFixtureTownInTheLocalFrame) {
    QJGeoAccess3dBuildingGeometry::ExtrudedFootprintsList footprints;
    const QJMapCrumb crumb = crumbAt(46.60445, 6.70225);
    EXPECT_FALSE(geometry->buildingsWithinDistance(footprints, crumb, 50)); // tiles not loaded yet
    geometry->provideCacheHint(crumb, 50);
    pvtest::drain();
    ASSERT_TRUE(geometry->buildingsWithinDistance(footprints, crumb, 50));
    ASSERT_EQ(footprints.size(), 1u);
    const auto& f = footprints[0];
    EXPECT_DOUBLE_EQ(f.height, 12.0);
    ASSERT_EQ(f.outline.size(), 5u); // a closed ring
    EXPECT_EQ(f.outline.front().x, f.outline.back().x);
    EXPECT_EQ(f.outline.front().y, f.outline.back().y);
    EXPECT_LT(f.bounds.minX, 0);
    EXPECT_GT(f.bounds.maxX, 0);
    EXPECT_NEAR(f.bounds.maxY - f.bounds.minY, 0.0003 * 111200, 100);
    auto [found, index, footprint] = QJGeoAccess3dBuildingGeometry::findContainingFootprint({0, 0}, footprints);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(footprint, &footprints[0]);
    // One unit past the largest x no footprint matches: the index is then the list's size, not a
    // usable position, and the pointer is null.
    auto [outside, outsideIndex, none] =
        QJGeoAccess3dBuildingGeometry::findContainingFootprint({f.bounds.maxX + 1, 0}, footprints);
    EXPECT_FALSE(outside);
    EXPECT_EQ(outsideIndex, footprints.size());
    EXPECT_EQ(none, nullptr);

    // The way back: the origin of the local frame is the query coordinate itself, while a point
    // 80000 away gives no coordinate at all.
    const auto centre = geometry->coordinateOfPoint({0, 0}, 46.60445, 6.70225);
    ASSERT_TRUE(centre.has_value());
    EXPECT_NEAR(centre->first, 46.60445, 1e-9);
    EXPECT_NEAR(centre->second, 6.70225, 1e-9);
    EXPECT_FALSE(geometry->coordinateOfPoint({80000, 0}, 46.60445, 6.70225).has_value());
}

TEST_F(BuildingGeometryTest, SectionsEmptySectionsAndTimeouts) {
    PVMapBuilding tower;
    tower.id = 77;
    // The first two outlines are triangles with a shared corner, the second half the size of the
    // first and inside it; the third section has a height but no points.
    tower.sections = {{30, {{46.6001, 6.7001}, {46.6001, 6.7002}, {46.6002, 6.7002}, {46.6001, 6.7001}}},
                      {55, {{46.6001, 6.7001}, {46.6001, 6.70015}, {46.60015, 6.70015}, {46.6001, 6.7001}}},
                      {8, {}}};
    pvsim::MapData::addBuilding(tower);
    const QJMapCrumb crumb = crumbAt(46.6001, 6.7001);
    geometry->provideCacheHint(crumb, 100);
    pvtest::drain();
    QJGeoAccess3dBuildingGeometry::ExtrudedFootprintsList footprints;
    ASSERT_TRUE(geometry->buildingsWithinDistance(footprints, crumb, 100));
    ASSERT_EQ(footprints.size(), 3u);
    EXPECT_EQ(footprints[0].height, 30);
    EXPECT_EQ(footprints[1].height, 55);
    // A section without points keeps its place in the list, with an empty outline and zero bounds,
    // so footprints and sections stay in step.
    EXPECT_TRUE(footprints[2].outline.empty());
    EXPECT_EQ(footprints[2].bounds.maxY, 0);
    // The sections start at the query point: a corner of both bounds (edges included).
    EXPECT_TRUE(QJPlosPolygon::boundsContain(footprints[0].bounds, {0, 0}));
    EXPECT_TRUE(QJPlosPolygon::boundsContain(footprints[1].bounds, {0, 0}));
    // A point inside the smaller section is found in the first section that holds it.
    const QJPlosPolygon::Point inside{footprints[1].bounds.maxX * 0.9, footprints[1].bounds.maxY * 0.5};
    // Both triangles hold this point: at 0.9 of the smaller one's width its slanted edge is at 0.9
    // of its height, above the 0.5 used here. List order decides, so the answer is the section of
    // height 30, not 55.
    auto [found, index, footprint] = QJGeoAccess3dBuildingGeometry::findContainingFootprint(inside, footprints);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(footprint->height, 30);

    // Answers held past the 0.1 s wait: false and nothing appended.
    pvtest::LogCapture capture;
    pvsim::MapData::holdAnswers(true);
    footprints.clear();
    EXPECT_FALSE(geometry->buildingsWithinDistance(footprints, crumb, 100));
    EXPECT_TRUE(footprints.empty());
    EXPECT_TRUE(capture.contains("#Warning QJMM, GeoMapAccess query timed out"));
    pvsim::MapData::holdAnswers(false);
    pvsim::MapData::releaseHeldAnswers();
    // The released answers run here, after the query gave up; they must not write into the
    // caller's list.
    pvtest::drain();
    EXPECT_TRUE(footprints.empty());
}
