#include "Daemon/Positioning/MapMatching/QJMapDataSource.h"

#include "Daemon/Positioning/MapMatching/QJMapDataFeature.h"
#include "Daemon/Positioning/MapMatching/Tests/QJMapDataTestTiles.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/MapData/PVMapData.h"
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <set>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_map_data_source_tests {

using namespace qjtest;

namespace {

class MapDataSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        QJCommonSetRunLoop(PVRunLoop::main()); // tile loads start on the daemon's main run loop
        pvsim::MapData::reset();
        source = QJMapDataSource::create(kStyle, kZoom);
    }
    void TearDown() override {
        if (source)
            source->removeAllCacheHints();
        source.reset();
        pvtest::drain();
        pvsim::MapData::reset();
    }
    std::vector<QJMapDataMultiPointFeatureRef> roadsAt(double u, double v, double distance, int32_t expectedStatus = 0,
                                                       const PVTileKey& key = keyAt()) {
        const auto [latitude, longitude] = coordinateOf(key, u, v);
        int32_t status = -1;
        auto features = source->multiPointFeaturesWithinDistance(distance, latitude, longitude, 0, &status);
        EXPECT_EQ(status, expectedStatus);
        return features.value_or(std::vector<QJMapDataMultiPointFeatureRef>());
    }
    std::shared_ptr<QJMapDataSource> source;
};

} // namespace

// Which lines a query finds, and in which directions (table of the edge cases of the road query).
TEST_F(MapDataSourceTest, RoadQueryFindsLinesByDistanceDirectionAndKind) {
    struct Case {
        const char* what;
        PVVectorLine line;
        double distance;
        std::vector<bool> directions; // forward flags of the features, in order
    } cases[] = {
        {"two-way: forward then backward", line(1, {{0.4f, 0.5f}, {0.6f, 0.5f}}, 0), 5, {true, false}},
        {"one-way in point order", line(1, {{0.4f, 0.5f}, {0.6f, 0.5f}}, 1), 5, {true}},
        {"one-way against it", line(1, {{0.4f, 0.5f}, {0.6f, 0.5f}}, 2), 5, {false}},
        {"unknown direction", line(1, {{0.4f, 0.5f}, {0.6f, 0.5f}}, 255), 5, {}},
        {"unknown direction on a railway", line(1, {{0.4f, 0.5f}, {0.6f, 0.5f}}, 255, true), 5, {true, false}},
        {"not for travel, even a railway", line(1, {{0.4f, 0.5f}, {0.6f, 0.5f}}, 6, true), 5, {}},
        {"beyond the distance", line(1, {{0.4f, 0.6f}, {0.6f, 0.6f}}, 0), 5, {}},
        // Distance 0: a box whose top only touches the point fails the strict test.
        {"box touching the point", line(1, {{0.4f, 0.5f}, {0.6f, 0.5f}}, 0), 0, {}},
        {"a one-point line", line(1, {{0.5f, 0.5f}}, 0), 5, {}},
    };
    for (const Case& c : cases) {
        pvsim::MapData::reset();
        source = QJMapDataSource::create(kStyle, kZoom);
        cacheTiles(source, {tileAt(keyAt(), {c.line})});
        auto features = roadsAt(0.5, 0.5, c.distance);
        ASSERT_EQ(features.size(), c.directions.size()) << c.what;
        for (size_t i = 0; i < features.size(); ++i) {
            EXPECT_EQ(features[i]->forward(), c.directions[i]) << c.what;
            EXPECT_FLOAT_EQ(features[i]->vertexCount(), 2.0f) << c.what;
        }
        if (features.size() == 2) {
            EXPECT_DOUBLE_EQ(features[0]->offset(), features[1]->offset()) << c.what;
        }
    }
}

TEST_F(MapDataSourceTest, ClosestPointSkipsZeroLengthSegmentsAndFindsPointsOnTheLine) {
    // The middle segment has no length: the match lies on the last segment, at vertex offset 2 + 0.5.
    cacheTiles(source, {tileAt(keyAt(), {line(1, {{0.3f, 0.5f}, {0.4f, 0.5f}, {0.4f, 0.5f}, {0.6f, 0.52f}})})});
    auto features = roadsAt(0.5, 0.51, 50);
    ASSERT_EQ(features.size(), 2u);
    EXPECT_GT(features[0]->offset(), 0.5);

    // Points on a diagonal line lie within a millimetre of it (the radicand, negative by rounding, is 0).
    pvsim::MapData::reset();
    source = QJMapDataSource::create(kStyle, kZoom);
    cacheTiles(source, {tileAt(keyAt(), {line(2, {{0.1f, 0.137f}, {0.9f, 0.871f}}, 1)})});
    int found = 0;
    for (int i = 1; i < 20; ++i) {
        const double t = i / 20.0;
        const double u = 0.1 + t * (double(0.9f) - double(0.1f)), v = double(0.137f) + t * (double(0.871f) - double(0.137f));
        found += int(roadsAt(u, v, 0.001).size());
    }
    EXPECT_EQ(found, 19);
}

// Nine tiles in the square, one neither cached nor in the loader's memory: the road query gives up
// (and asks for the tiles again), the building query answers from the other eight.
TEST_F(MapDataSourceTest, AMissingTileOfNine) {
    auto buildings = QJBuildingDataSource::create(kStyle, kZoom);
    std::vector<PVVectorTile> tiles;
    for (int dc = -1; dc <= 1; ++dc)
        for (int dr = -1; dr <= 1; ++dr) {
            if (dc == 1 && dr == 1)
                continue;
            PVVectorTile t = tileAt(keyAt(dc, dr), {line(10 + dc * 3 + dr, {{0.1f, 0.1f}, {0.9f, 0.9f}})});
            PVVectorFootprint f;
            f.outline = line(50, {{0.45f, 0.45f}, {0.55f, 0.45f}, {0.55f, 0.55f}, {0.45f, 0.55f}});
            f.outline.type = 0;
            f.height = 20;
            t.footprints = {f};
            tiles.push_back(t);
        }
    pvsim::MapData::setVectorTileUnavailable(keyAt(1, 1));
    // A distance that reaches the neighbouring tiles on every side (a tile is about 840 m wide).
    cacheTiles(source, tiles);
    auto hint = cacheTiles(buildings, tiles);
    const auto [latitude, longitude] = coordinateOf(keyAt(), 0.5, 0.5);
    int32_t status = -1;
    EXPECT_FALSE(source->multiPointFeaturesWithinDistance(900, latitude, longitude, 0, &status).has_value());
    EXPECT_EQ(status, 1);
    auto found = buildings->buildingsWithinDistance(900, latitude, longitude, &status);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(found->size(), 8u);
    std::set<uint64_t> identifiers;
    for (const auto& b : *found)
        identifiers.insert(b->uniqueIdentifier());
    EXPECT_EQ(identifiers.size(), 8u);
    buildings->removeAllCacheHints();
}

TEST_F(MapDataSourceTest, AKeyPendingIsRequestedOnceAndAnErrorFreesIt) {
    pvsim::MapData::holdVectorTileLoads(true);
    auto hint = QJMapDataCacheHint::create();
    hint->setPolicy(1);
    hint->setTileKeys({keyAt()});
    source->addCacheHint(hint);
    source->updateTileCache();
    source->updateTileCache();
    pvtest::drain(); // the loads start on the main run loop; their answers are held
    EXPECT_EQ(pvsim::MapData::vectorTileLoadRequests().size(), 1u);
    EXPECT_EQ(source->pendingKeys(), PVTileKeyList{keyAt()});
    pvsim::MapData::holdVectorTileLoads(false);
    pvsim::MapData::releaseVectorTileLoads();
    pvtest::drain();
    EXPECT_TRUE(source->pendingKeys().empty());
    EXPECT_EQ(source->cachedKeys(), PVTileKeyList{keyAt()});

    // A tile that fails leaves pending and is asked for again while still wanted.
    pvsim::MapData::setVectorTileUnavailable(keyAt(0, 1));
    hint->setTileKeys({keyAt(), keyAt(0, 1)});
    pvtest::drain();
    EXPECT_TRUE(source->pendingKeys().empty());
    source->updateTileCache();
    pvtest::drain();
    EXPECT_EQ(pvsim::MapData::vectorTileLoadRequests().size(), 3u);

    // A hint no longer wanting a tile drops it; one of another policy wants nothing.
    hint->setPolicy(0);
    EXPECT_TRUE(source->cachedKeys().empty());
    source->removeCacheHint(hint);
    hint->setPolicy(1); // no longer observed
    pvtest::drain();
    EXPECT_TRUE(source->cachedKeys().empty());
}

TEST_F(MapDataSourceTest, CacheHintNotifiesOnlyWhenItsTilesChange) {
    auto hint = QJMapDataCacheHint::create();
    const auto [latitude, longitude] = coordinateOf(keyAt(), 0.5, 0.5);
    hint->cacheTilesForCenter(latitude, longitude, 100, kStyle, kZoom);
    hint->cacheTilesForCenter(latitude, longitude, 100, kStyle, kZoom);
    EXPECT_EQ(hint->changeCount(), 1u);
    EXPECT_EQ(hint->tileKeys(), PVTileKeyList{keyAt()});
    hint->cacheTilesForCenter(latitude, longitude, 900, kStyle, kZoom);
    EXPECT_EQ(hint->changeCount(), 2u);
    EXPECT_EQ(hint->tileKeys().size(), 9u);
}

// The square is kept inside the world and refused when it would cover too many tiles.
TEST_F(MapDataSourceTest, QuerySquaresStayInsideTheWorld) {
    struct Case {
        const char* what;
        double latitude, longitude, distance;
        bool valid;
        int64_t tiles;
    } cases[] = {
        {"distance 0: one tile", 46.60, 6.70, 0, true, 1},
        {"at the west edge of the world", 10, -180, 100, true, 1},
        {"at the east edge of the world", 10, 179.99999, 100, true, 1},
        {"near the pole", 85.05, 0, 100, true, 9},
        {"a huge distance", 46.60, 6.70, 1e6, false, 0},
        {"not a number", NAN, 6.70, 100, false, 0},
        {"a negative distance", 46.60, 6.70, -1, false, 0},
    };
    for (const Case& c : cases) {
        QJMapDataTileRange range = QJMapDataTileRange::around(c.latitude, c.longitude, c.distance, kZoom);
        EXPECT_EQ(range.valid, c.valid) << c.what;
        if (c.tiles > 1) {
            EXPECT_LE(range.tileCount(), c.tiles) << c.what;
        } else {
            EXPECT_EQ(range.tileCount(), c.tiles) << c.what;
        }
        EXPECT_GE(range.columnFrom, 0) << c.what;
        EXPECT_GE(range.rowFrom, 0) << c.what;
        EXPECT_LT(range.columnTo, int64_t(1) << kZoom) << c.what;
        EXPECT_LT(range.rowTo, int64_t(1) << kZoom) << c.what;
    }
    int32_t status = -1;
    EXPECT_FALSE(source->multiPointFeaturesWithinDistance(1e6, 46.6, 6.7, 0, &status).has_value());
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(pvsim::MapData::vectorTileLoadRequests().empty());
}

TEST_F(MapDataSourceTest, ZoomFromTheManifestKeysAndTheRealTownTiles) {
    pvsim::MapData::setManifest(false, kStyle, kZoom, 16);
    const size_t decoders = PVVectorTileLoader::shared().decoderCount();
    auto unknown = QJMapDataSource::create(kStyle, 0);
    EXPECT_EQ(PVVectorTileLoader::shared().decoderCount(), decoders + 1); // one per construction
    int32_t status = -1;
    EXPECT_FALSE(unknown->multiPointFeaturesWithinDistance(10, 46.6, 6.7, 0, &status).has_value());
    EXPECT_EQ(status, 1);
    pvsim::MapData::setManifest(true, kStyle, kZoom, 16);
    EXPECT_EQ(unknown->mapMatchingZoomLevel(), kZoom);
    auto buildings = QJBuildingDataSource::create(QJBuildingDataSource::kBuildingTileSetStyle, 0);
    EXPECT_EQ(buildings->mapMatchingZoomLevel(), 16);

    // Keys carry the flag for the styles of their own kind.
    EXPECT_NE(QJMapDataSourceBase::makeKey(1, 2, 15, 2).words[2] & (1u << 24), 0u);
    EXPECT_EQ(QJMapDataSourceBase::makeKey(1, 2, 15, 11).words[2] & (1u << 24), 0u);

    // The fixture town's streets come through the loader's tiles built from Resources/MapData.
    auto hint = QJMapDataCacheHint::create();
    hint->setPolicy(1);
    unknown->addCacheHint(hint);
    hint->cacheTilesForCenter(46.6040, 6.7040, 300, kStyle, kZoom);
    pvtest::drain();
    auto roads = unknown->multiPointFeaturesWithinDistance(300, 46.6040, 6.7040, 0, &status);
    ASSERT_TRUE(roads.has_value());
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(roads->empty());
    unknown->removeAllCacheHints();
}

}  // namespace qj_map_data_source_tests
