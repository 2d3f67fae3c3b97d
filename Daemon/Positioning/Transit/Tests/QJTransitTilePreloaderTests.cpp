// The transit tile preloader against a test external: the manifest at a route's start, the 2400 s
// spacing, the 150 km and 3 day rules, invalid fixes and overlapping markets.
#include "Daemon/Positioning/Transit/QJTransitTilePreloader.h"

#include "Daemon/Core/DataProtection/Tests/QJDataProtectionTestSupport.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManager.h"
#include "Daemon/Positioning/Tiles/Transit/TRANSITPbMessages.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <utility>
#include <vector>

namespace {

constexpr double kNow = 800000000;

class RecordingExternal : public QJITransitTilePreloaderExternal {
public:
    bool getRegionPreloadManifest(std::vector<QJMarketRegion>* out) override {
        *out = markets;
        return loaded;
    }
    void requestManifestDownload(const QJTileFileDownloadDetails& d) override {
        manifestRequests.push_back(d);
    }
    void requestTileDownload(const QJTileFileDownloadDetails& d, QJTilesManager_Type::TileType,
                             double latitude, double longitude) override {
        tiles.push_back({latitude, longitude});
        tileCellular.push_back(d.cellIfCurrent && d.cellIfNotCurrent);
    }
    bool loaded = false;
    std::vector<QJMarketRegion> markets;
    std::vector<QJTileFileDownloadDetails> manifestRequests;
    std::vector<std::pair<double, double>> tiles;
    std::vector<bool> tileCellular;
};

QJDaemonLocation fix(double lat, double lon, double accuracy = 20) {
    QJDaemonLocation l;
    l.coordinate.latitude = lat;
    l.coordinate.longitude = lon;
    l.horizontalAccuracy = accuracy;
    return l;
}

QJMarketRegion region(double nwLat, double nwLon, double seLat, double seLon,
                      std::vector<QJMarketRegionTile> tiles) {
    QJMarketRegion r;
    r.nwLat = nwLat;
    r.nwLon = nwLon;
    r.seLat = seLat;
    r.seLon = seLon;
    r.tiles = std::move(tiles);
    return r;
}

} // namespace

TEST(QJTransitTilePreloaderTest, ARouteStartAsksForTheManifest) {
    RecordingExternal external;
    QJTransitTilePreloader preloader(&external);
    EXPECT_EQ(int32_t(preloader.lastRequestedLocation().suitability), 0xFFFF);
    // No manifest: asked for with cellular data, whatever the last request's time.
    preloader.onTransitRouteStart(fix(0, 0, -1), kNow);
    preloader.onTransitRouteStart(fix(0, 0, -1), kNow + 1);
    ASSERT_EQ(external.manifestRequests.size(), 2u);
    EXPECT_TRUE(external.manifestRequests[0].cellIfCurrent);
    EXPECT_TRUE(external.manifestRequests[0].decompress);
    EXPECT_EQ(external.manifestRequests[0].numNeighbors, 0);
    // A held manifest is updated over Wi-Fi once 3 days have passed, and no tile is asked for.
    external.loaded = true;
    external.markets = {region(38, -123, 37, -122, {{37.5, -122.5, 1}})};
    preloader.onTransitRouteStart(fix(37.5, -122.5), kNow + 259200);
    EXPECT_EQ(external.manifestRequests.size(), 2u);
    preloader.onTransitRouteStart(fix(37.5, -122.5), kNow + 1 + 259200);
    ASSERT_EQ(external.manifestRequests.size(), 3u);
    EXPECT_FALSE(external.manifestRequests[2].cellIfCurrent);
    EXPECT_TRUE(external.tiles.empty());
}

TEST(QJTransitTilePreloaderTest, TilesFollowTheSpacingDistanceAndAgeRules) {
    RecordingExternal external;
    external.loaded = true;
    // Two overlapping markets around (37.5, -122.5), and one far away.
    external.markets = {region(38, -123, 37, -122, {{37.4, -122.6, 1}, {37.5, -122.5, 0}}),
                        region(37.6, -122.6, 37.4, -122.4, {{37.45, -122.45, 0}}),
                        region(40, -120, 39, -119, {{39.5, -119.5, 1}})};
    QJTransitTilePreloader preloader(&external);
    // Invalid fixes never ask.
    preloader.onLocationUpdate(fix(37.5, -122.5, 0), kNow);
    preloader.onLocationUpdate(fix(37.5, -122.5, -1), kNow);
    EXPECT_TRUE(external.tiles.empty());
    // The first valid fix asks for both markets' tiles, in manifest order.
    preloader.onLocationUpdate(fix(37.5, -122.5), kNow);
    EXPECT_EQ(external.tiles,
              (std::vector<std::pair<double, double>>{{37.4, -122.6}, {37.5, -122.5}, {37.45, -122.45}}));
    EXPECT_EQ(external.tileCellular, (std::vector<bool>{true, false, false}));
    const size_t first = external.tiles.size();
    // 2399 s later nothing; 2400 s later the check runs, but within 150 km of the last tile nothing is
    // asked until 3 days have passed.
    preloader.onLocationUpdate(fix(39.5, -119.5), kNow + 2399);
    EXPECT_EQ(external.tiles.size(), first);
    preloader.onLocationUpdate(fix(37.6, -122.45), kNow + 2400);
    EXPECT_EQ(external.tiles.size(), first);
    // Beyond 150 km: at once.
    preloader.onLocationUpdate(fix(39.5, -119.5), kNow + 4800);
    EXPECT_EQ(external.tiles.size(), first + 1);
    // Within 150 km again, 3 days after the last request.
    preloader.onLocationUpdate(fix(39.6, -119.6), kNow + 4800 + 2400);
    EXPECT_EQ(external.tiles.size(), first + 1);
    preloader.onLocationUpdate(fix(39.6, -119.6), kNow + 4800 + 259200);
    EXPECT_EQ(external.tiles.size(), first + 2);
    // A reset forgets it all.
    preloader.reset();
    EXPECT_EQ(preloader.lastTileRequestTime(), 0);
    EXPECT_EQ(preloader.lastManifestRequestTime(), 0);
}

TEST(QJTransitTilePreloaderTest, WithoutAManifestAnUpdateAsksForNothing) {
    RecordingExternal external;
    QJTransitTilePreloader preloader(&external);
    preloader.onLocationUpdate(fix(37.5, -122.5), kNow);
    EXPECT_TRUE(external.tiles.empty());
    EXPECT_TRUE(external.manifestRequests.empty());
    // A market without a tile under the fix: the 2400 s spacing still starts.
    external.loaded = true;
    external.markets = {region(10, 10, 9, 11, {{9.5, 10.5, 0}})};
    preloader.onLocationUpdate(fix(37.5, -122.5), kNow + 10);
    EXPECT_TRUE(external.tiles.empty());
    EXPECT_EQ(preloader.lastTileRequestTime(), kNow + 10);
}

// The daemon's own external against the tiles manager service: the manifest stored in the manager's
// directory reaches the preloader as markets. (One test: the tiles manager service is one per process.)
TEST(QJTransitTilePreloaderExternalTest, TheTilesManagersStoredManifestAnswersItsMarkets) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    dataprotectiontest::UnlockedDataProtection dataProtection; // the tiles manager asks it
    TRANSITPbRegionPreloadManifest manifest;
    manifest.setVersion(3);
    manifest.setGenerationTimeSecs(PVAbsoluteTimeGetCurrent() + 978307200 - 100);
    auto market = std::make_shared<TRANSITPbRegionPreloadMarket>();
    market->setNorthWestLatitude(38);
    market->setNorthWestLongitude(-123);
    market->setSouthEastLatitude(37);
    market->setSouthEastLongitude(-122);
    auto tile = std::make_shared<TRANSITPbRegionPreloadTile>();
    tile->setTileType(0);
    tile->setTileX(575000);
    tile->setTileY(1275000);
    market->addTile(tile);
    manifest.addMarket(market);
    const std::string dir =
        QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "tiles_preload_manifest";
    std::filesystem::create_directories(dir);
    const std::vector<uint8_t> bytes = manifest.encoded();
    std::ofstream(dir + "/t00000001", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

    QJTilesManagerAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    vendor->ensureServiceIsRunning("QJTilesManager");
    pvtest::drain();
    auto silo = QJDispatchSilo::create("TransitPreloaderSilo");
    QJTransitTilePreloaderExternal external(std::make_shared<QJIntersiloUniverse>(silo, vendor));
    std::vector<QJMarketRegion> markets;
    bool loaded = false;
    silo->sync([&] { loaded = external.getRegionPreloadManifest(&markets); });
    EXPECT_TRUE(loaded);
    ASSERT_EQ(markets.size(), 1u);
    ASSERT_EQ(markets[0].tiles.size(), 1u);
    EXPECT_DOUBLE_EQ(markets[0].tiles[0].latitude, 37.5);
    EXPECT_DOUBLE_EQ(markets[0].tiles[0].longitude, -122.5);
    vendor->retireAllServices();
    pvtest::drain();
}
