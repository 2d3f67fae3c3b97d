// The region preload manifest tile: the markets it keeps, the tile properties it takes from the
// manifest, what makes it refuse a manifest, and the market's bounds.
#include "Daemon/Positioning/Tiles/Transit/QJRegionPreloadManifestTile.h"

#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/Transit/TRANSITPbMessages.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace {

// Builds one manifest tile; a nullopt cell leaves the cellular flag absent rather than false.
// Tests group these tiles with market(), and traverse() encodes the manifest to a file that fTile
// reads back. Because fTile lives for the whole test, a second traverse() starts from the state
// the first one left, which the refusal test depends on.
std::shared_ptr<TRANSITPbRegionPreloadTile> tile(uint32_t type, uint32_t x, uint32_t y,
                                                 std::optional<bool> cell) {
    auto t = std::make_shared<TRANSITPbRegionPreloadTile>();
    t->setTileType(type);
    t->setTileX(x);
    t->setTileY(y);
    if (cell)
        t->setIsAllowOverCellular(*cell);
    return t;
}

// Sets the first corners of the four fields in the order below, so 3 lacks just the south-east
// longitude. With 4, the box spans latitudes 37 to 38 and longitudes -123 to -122.
std::shared_ptr<TRANSITPbRegionPreloadMarket>
market(int corners, std::vector<std::shared_ptr<TRANSITPbRegionPreloadTile>> tiles) {
    auto m = std::make_shared<TRANSITPbRegionPreloadMarket>();
    if (corners > 0)
        m->setNorthWestLatitude(38);
    if (corners > 1)
        m->setNorthWestLongitude(-123);
    if (corners > 2)
        m->setSouthEastLatitude(37);
    if (corners > 3)
        m->setSouthEastLongitude(-122);
    m->setTiles(std::move(tiles));
    return m;
}

class QJRegionPreloadManifestTileTest : public ::testing::Test {
protected:
    bool traverse(const TRANSITPbRegionPreloadManifest& manifest) {
        const std::vector<uint8_t> bytes = manifest.encoded();
        const std::string path = fRoot.path("manifest");
        // The stream is a temporary destroyed at the end of this statement, which flushes and
        // closes the file before fopen reads it. Opening it also empties the file, so no bytes of
        // an earlier manifest remain.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        FILE* file = std::fopen(path.c_str(), "rb");
        const bool ok = fTile.traverseTileFile(file, {});
        std::fclose(file);
        return ok;
    }
    pvtest::TemporaryRoot fRoot;
    // Declared before fTile so that the capture is in place while the tile is constructed and
    // outlives it.
    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
    QJRegionPreloadManifestTile fTile{nullptr};
};

} // namespace

TEST_F(QJRegionPreloadManifestTileTest, MarketsWithCornersAndWifiTilesAreKept) {
    TRANSITPbRegionPreloadManifest manifest;
    manifest.setVersion(3);
    manifest.setGenerationTimeSecs(978307200);
    manifest.addMarket(market(
        4, {tile(0, 1230000, 1275000, true), tile(0, 1230100, 1275000, std::nullopt), tile(8, 1, 1, true)}));
    manifest.addMarket(market(3, {tile(0, 1, 1, true)})); // a corner missing
    manifest.addMarket(market(4, {tile(8, 1, 1, true)})); // no Wi-Fi tile
    ASSERT_TRUE(traverse(manifest));
    ASSERT_EQ(fTile.markets().size(), 1u);
    const QJMarketRegion& region = fTile.markets()[0];
    ASSERT_EQ(region.tiles.size(), 2u);
    // The expected degrees fit ten-thousandths counted from -90 and -180: 1275000 / 10000 - 90 =
    // 37.5 from y, and 1230000 / 10000 - 180 = -57 from x. That longitude is outside the market's
    // box, yet the tile is kept.
    EXPECT_DOUBLE_EQ(region.tiles[0].latitude, 37.5);
    EXPECT_DOUBLE_EQ(region.tiles[0].longitude, -57.0);
    EXPECT_EQ(region.tiles[0].isAllowOverCellular, 1);
    EXPECT_EQ(region.tiles[1].isAllowOverCellular, 0);
    // A generation time of 978307200 gives a data time of 0, so the tile's clock starts that many
    // seconds later than the manifest's.
    EXPECT_EQ(fTile.getDataTime(), 0);
    EXPECT_EQ(fTile.getExpirationAge(), QJRegionPreloadManifestTile::kDefaultExpirationAge);
    EXPECT_EQ(fTile.getVersion(), 3);
    EXPECT_EQ(fTile.getTileId().tileX, 1800000);
    std::vector<QJMarketRegion> out;
    EXPECT_TRUE(fTile.getMarketRegions(&out));
    EXPECT_EQ(out.size(), 1u);
    // Bounds include their borders.
    QJDaemonLocation l;
    for (auto [lat, lon, inside] :
         {std::tuple{38.0, -122.0, true}, std::tuple{37.0, -123.0, true},
          std::tuple{38.0000001, -122.5, false}, std::tuple{37.5, -121.9999999, false}}) {
        l.coordinate.latitude = lat;
        l.coordinate.longitude = lon;
        EXPECT_EQ(region.contains(l), inside) << lat << " " << lon;
    }
}

TEST_F(QJRegionPreloadManifestTileTest, AManifestWithoutItsFieldsLeavesTheTileAsItWas) {
    TRANSITPbRegionPreloadManifest good;
    good.setVersion(4);
    good.setGenerationTimeSecs(1.5e9);
    good.setExpirationAgeSecs(86400);
    good.addMarket(market(4, {tile(0, 1, 1, false)}));
    ASSERT_TRUE(traverse(good));
    EXPECT_EQ(fTile.getExpirationAge(), 86400);
    struct Case {
        const char* name;
        bool version, generation, markets;
        double generationTime;
    };
    // The first three rows each leave out one field, while the last two have them all but with an
    // unusable time. NaN needs its own row because it compares false with everything, so a plain
    // test for a negative value would let it through.
    const Case cases[] = {{"no markets", true, true, false, 1.5e9},
                          {"no version", false, true, true, 1.5e9},
                          {"no generation time", true, false, true, 1.5e9},
                          {"negative generation time", true, true, true, -1},
                          {"NaN generation time", true, true, true, std::nan("")}};
    for (const Case& c : cases) {
        TRANSITPbRegionPreloadManifest bad;
        if (c.version)
            bad.setVersion(9);
        if (c.generation)
            bad.setGenerationTimeSecs(c.generationTime);
        if (c.markets)
            bad.addMarket(market(4, {tile(0, 2, 2, true)}));
        EXPECT_FALSE(traverse(bad)) << c.name;
        // The rejected manifests that carry a version carry 9, so still reading 4 shows that
        // nothing was stored before the refusal; the row without a version shows that it is not
        // reset either.
        EXPECT_EQ(fTile.getVersion(), 4) << c.name;
        EXPECT_EQ(fTile.markets().size(), 1u) << c.name;
    }
    EXPECT_TRUE(fLog.contains("failed to get fields in manifest"));
}
