// The tiles query service's app queries against the real tiles manager service in process: the
// distance and merge rules, the age ratings, a query answered from a held tile, and one that waits for a
// missing tile and times out between 5 and 10 s.
#include "Daemon/Positioning/Tiles/Server/QJTilesManagerServer.h"

#include "Daemon/Core/DataProtection/Tests/QJDataProtectionTestSupport.h"
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManager.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace {
using Results = std::vector<QJTilesManagerServerAppRecommendationResult>;

// Entry "[y, x, adamId, radius, rankIns, rankUnIns, flags]" of the app tile at (10, 20).
std::string entry(int y, int x, int adamId, int radius, int flags) {
    return "[" + std::to_string(y) + ", " + std::to_string(x) + ", " + std::to_string(adamId) + ", " +
           std::to_string(radius) + ", 1, 2, " + std::to_string(flags) + "]";
}
} // namespace

// One test: the tiles manager service is one per process.
TEST(QJTilesManagerServerTest, AppQueriesFromHeldAndMissingTiles) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    dataprotectiontest::UnlockedDataProtection dataProtection; // the tiles manager asks it
    QJDaemonSettings::instance()->set("AppTilesActive", true);
    QJDaemonSettings::instance()->set("AppTilesServerUrl", std::string("https://127.0.0.1:9/"));
    const std::string apps =
        QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "tiles_app_v2";
    std::filesystem::create_directories(apps);
    // The point is the centre of cell (500, 500). Cell size 0.0005 degree: about 55 m north, 55 m east.
    // App 1: 4 cells south (about 221 m, found first) and, nearer, 1 cell north. App 1 as a tourist app: a
    // second result. App 2: flags 0b1010, rating 200. App 3: no rating. App 4: 4 cells north and 4 east
    // (about 311 m, inside the search box but beyond radius + 25 m).
    const std::string entries = entry(496, 500, 1, 8, 1) + ", " + entry(501, 500, 1, 3, 1) + ", " +
                                entry(502, 500, 1, 4, 0x11) + ", " + entry(500, 501, 2, 5, 0x0A) + ", " +
                                entry(500, 499, 3, 5, 0) + ", " + entry(504, 504, 4, 5, 1);
    tiletest::makeTile(apps + "/t00000001", R"({"kind": "app", "version": 381, "y": 1000000, "x": 2000000,
        "corner": [10.0, 20.0], "delta": [0.5, 0.5], "entries": [)" +
                                                entries + "]}");

    QJTilesManagerAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    vendor->ensureServiceIsRunning("QJTilesManager");
    pvtest::drain();
    auto silo = QJDispatchSilo::create("TilesQuerySilo");
    auto server = std::make_shared<QJTilesManagerServer>(std::make_shared<QJIntersiloUniverse>(silo, vendor));
    server->beginService();
    pvtest::drain();
    EXPECT_TRUE(server->isStarted());

    const double lat = 10 + 500.5 * 0.0005, lon = 20 + 500.5 * 0.0005;
    Results results;
    silo->sync([&] { results = server->getAppsForArea(lat, lon, 200, false); });
    // In the order the apps first qualify (the tile's rows from the south): app 1, app 2, app 1 tourist.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].adamId, 1u);
    EXPECT_FALSE(results[0].touristApp);
    EXPECT_EQ(results[0].effectiveRadiusMetersIfInstalled, 30u); // taken over from the nearer record
    EXPECT_NEAR(results[0].latitude, 10 + 501.5 * 0.0005, 1e-9);
    EXPECT_EQ(results[0].ageRating, 100u);
    EXPECT_EQ(results[1].adamId, 2u);
    EXPECT_EQ(results[1].ageRating, 200u);
    EXPECT_EQ(results[2].adamId, 1u);
    EXPECT_TRUE(results[2].touristApp);
    EXPECT_TRUE(log.contains("#Warning TILE_SER: getAppsForArea, invalid age rating"));
    // Radius 0: only the cell holding the point (here none of the entries).
    silo->sync([&] { results = server->getAppsForArea(lat, lon, 0, false); });
    EXPECT_TRUE(results.empty());

    // A query for a held tile is answered from it.
    Results fetched;
    std::optional<QJTilesManagerServerError> error;
    int calls = 0;
    auto handler = [&](const Results& r, const std::optional<QJTilesManagerServerError>& e) {
        fetched = r;
        error = e;
        ++calls;
    };
    server->fetchAppsForArea(lat, lon, 200, true, handler);
    pvtest::drain();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fetched.size(), 3u);
    EXPECT_FALSE(error);

    // A missing tile is asked for and waited for; a notification for another tile type changes nothing,
    // and the query times out between 5 and 10 s.
    server->fetchAppsForArea(40.2, 20.2, 200, true, handler);
    pvtest::drain();
    EXPECT_EQ(calls, 1);
    silo->sync([&] {
        EXPECT_EQ(server->pendingRequestCount(), 1u);
        QJTilesManager_Type::NotificationData dem;
        dem.tileType = QJTilesManager_Type::DEM;
        server->onTileWasDownloadedNotification(QJTilesManager_Type::kNotificationTileWasDownloaded, dem);
        EXPECT_EQ(server->pendingRequestCount(), 1u);
    });
    clock.advance(5);
    pvtest::drain();
    EXPECT_EQ(calls, 1);
    clock.advance(5);
    pvtest::drain();
    EXPECT_EQ(calls, 2);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "QJTilesManagerServerErrorDomain");
    EXPECT_TRUE(fetched.empty());

    // Pending queries are bounded: beyond 64 a query is answered at once with the timeout error.
    for (size_t i = 0; i <= QJTilesManagerServer::kMaximumPendingRequests; ++i)
        server->fetchAppsForArea(40.2, 20.2, 200, true, handler);
    pvtest::drain();
    EXPECT_EQ(calls, 3);
    silo->sync(
        [&] { EXPECT_EQ(server->pendingRequestCount(), QJTilesManagerServer::kMaximumPendingRequests); });
    clock.advance(10);
    pvtest::drain();
    EXPECT_EQ(calls, 3 + int(QJTilesManagerServer::kMaximumPendingRequests));

    server->shutdown();
    EXPECT_TRUE(log.contains("TILE_SER: shutdown, tiles server is disabled by default"));
    vendor->retireAllServices();
    pvtest::drain();
    for (const char* key : {"AppTilesActive", "AppTilesServerUrl"})
        QJDaemonSettings::instance()->remove(key);
}

// A query for a missing tile asks the real tiles manager for it; the manager's download from a loopback
// server (or its 404) and its own announcement of the downloaded tile answer the query, long before the
// timeout.
TEST(QJTilesManagerServerTest, AQueryForAMissingTileIsAnsweredWhenItsDownloadArrives) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    dataprotectiontest::UnlockedDataProtection dataProtection; // the tiles manager asks it
    pvsim::Reachability::reset();
    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    QJCommonSetLocationServicesForced(true);
    const std::string served = root.path("served.tile");
    tiletest::makeTile(served, R"({"kind": "app", "version": 381, "y": 1300000, "x": 2000000,
        "corner": [40.0, 20.0], "delta": [0.5, 0.5], "entries": [)" + entry(1, 1, 7, 3, 1) + "]}",
                       true);
    TileId id(QJTilesManager_Type::App);
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, 40.25, 20.25, 0.5, 0.5, TileId::kNoKey);
    const std::string suffix = id.getServerFileName() + ".gz";
    const std::string body = tiletest::readBytes(served);
    pvtest::HTTPServer http{[&](const pvtest::HTTPServer::Request& r) {
        const bool ours = r.target.size() >= suffix.size() &&
                          r.target.compare(r.target.size() - suffix.size(), suffix.size(), suffix) == 0;
        return ours ? pvtest::HTTPServer::answer(200, body) : pvtest::HTTPServer::answer(404);
    }};
    QJDaemonSettings::instance()->set(QJFileDownload::kAllowLoopbackHTTPSetting, true);
    QJDaemonSettings::instance()->set("AppTilesActive", true);
    QJDaemonSettings::instance()->set("AppTilesServerUrl", http.url("/"));
    std::filesystem::create_directories(
        QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "tiles_app_v2");

    QJDaemonStatusAdapter::registerServiceClass();
    QJTilesManagerAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    vendor->ensureServiceIsRunning("QJTilesManager");
    pvtest::drain();
    auto silo = QJDispatchSilo::create("TilesQuerySilo");
    auto server = std::make_shared<QJTilesManagerServer>(std::make_shared<QJIntersiloUniverse>(silo, vendor));
    server->beginService();
    pvtest::drain();

    // The served tile gives its app; a tile the server does not have gives no apps and no error. The
    // clock stands still: the answers come from the downloads, not from the timeout.
    struct Case {
        const char* name;
        double latitude, longitude;
        size_t apps;
    };
    const Case cases[] = {
        {"served tile", 40 + 1.5 * 0.0005, 20 + 1.5 * 0.0005, 1},
        {"tile missing on the server", 45.25, 20.25, 0},
    };
    for (const Case& c : cases) {
        std::mutex lock;
        Results fetched;
        std::optional<QJTilesManagerServerError> error;
        int calls = 0;
        server->fetchAppsForArea(c.latitude, c.longitude, 200, false,
                                 [&](const Results& r, const std::optional<QJTilesManagerServerError>& e) {
                                     std::lock_guard<std::mutex> guard(lock);
                                     fetched = r;
                                     error = e;
                                     ++calls;
                                 });
        EXPECT_TRUE(pvtest::waitUntil([&] {
            std::lock_guard<std::mutex> guard(lock);
            return calls > 0;
        })) << c.name;
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(calls, 1) << c.name;
        EXPECT_FALSE(error) << c.name;
        ASSERT_EQ(fetched.size(), c.apps) << c.name;
        if (c.apps) {
            EXPECT_EQ(fetched[0].adamId, 7u);
        }
        silo->sync([&] { EXPECT_EQ(server->pendingRequestCount(), 0u) << c.name; });
    }
    EXPECT_TRUE(log.contains("TILE_SER: onTileWasDownloadedNotification, tile is available (or tile is 404)"));

    server->shutdown();
    vendor->retireAllServices();
    pvtest::drain();
    pvsim::Reachability::reset();
    QJCommonSetLocationServicesForced(false);
    for (const char* key : {"AppTilesActive", "AppTilesServerUrl", QJFileDownload::kAllowLoopbackHTTPSetting})
        QJDaemonSettings::instance()->remove(key);
}
