// The Wi-Fi tiles manager: the download checks a passive fix starts, the request rules (neighbours,
// locked, merged flags, the grid's edge, the watch), side loading of raw tile files, stray files,
// clearing on location services off, indexing once, access times and relevancy, the tiles directory
// setting, and whole transfers from a loopback server (import, replacement, the retry state).
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileHeaderEntry.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileDownloadHooks.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Daemon/Positioning/Tiles/Transit/QJRegionPreloadManifestTile.h"
#include "Daemon/Positioning/Tiles/Transit/TRANSITPbMessages.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManager.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Device/PVPower.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_tiles_manager_tests {

namespace {

using T = QJTilesManager_Type;
constexpr double kNow = 800000000;

struct State {
    bool locked = false;
    bool wifiPower = true;
    bool broadband = true;
    bool services = true;
    bool watch = false;
    double now = kNow;
    int schedules = 0;
    int clears = 0;
};

class TestExternal : public QJIWifiTilesManagerExternal {
public:
    explicit TestExternal(std::shared_ptr<State> s) : fState(std::move(s)) {}
    double getCurrentTime() override { return fState->now; }
    bool isDataProtected() override { return fState->locked; }
    bool isWifiPowerOn() override { return fState->wifiPower; }
    bool isBroadConnection() override { return fState->broadband; }
    bool areLocationServicesEnabled() override { return fState->services; }
    bool isWatch() override { return fState->watch; }
    bool isWatchCompanion() override { return !fState->watch; }
    void scheduleTileDownloadIfNecessary() override { ++fState->schedules; }
    void clearServerResponseTiles() override { ++fState->clears; }

private:
    std::shared_ptr<State> fState;
};

struct SyncCalls : QJITileSyncManager {
    std::vector<std::string> calls;
    void handleToggleReset(int kind) override { calls.push_back("toggle" + std::to_string(kind)); }
    void handleFirstUnlock() override { calls.push_back("firstUnlock"); }
    void handleNearby() override { calls.push_back("nearby"); }
    void handleTileAdded(const std::string& reason, double, double) override { calls.push_back("added" + reason); }
    void sendCompanionManifest(const std::string&) override {}
    void getTileSyncStats(QJDaemonStats_Type::LocationWifiTileSync&) override {}
};

QJDaemonLocation fixAt(double lat, double lon, double accuracy, double timestamp) {
    QJDaemonLocation l;
    l.coordinate.latitude = lat;
    l.coordinate.longitude = lon;
    l.horizontalAccuracy = accuracy;
    l.timestamp = timestamp;
    return l;
}

QJTileFileDownloadDetails detailsWith(int neighbours, bool redownload = false) {
    QJTileFileDownloadDetails d;
    d.numNeighbors = neighbours;
    d.redownload = redownload;
    d.timestamp = kNow;
    return d;
}

bool exists(const std::string& path) {
    struct stat s {};
    return ::lstat(path.c_str(), &s) == 0;
}

// The Wi-Fi tile with its south-west corner at tile indexes (x, y), holding one access point per MAC.
std::string wifiTile(int32_t x, int32_t y, const std::string& accessPoints = "[[17, 0, 4095, 0, 15]]") {
    return R"({"kind": "wifi", "version": 390, "x": )" + std::to_string(x) + R"(, "y": )" + std::to_string(y) +
           R"(, "numOfInputPoints": 40, "accessPoints": )" + accessPoints + "}";
}

// Tile (10, 20): x = (20 + 180) * 1e4, y = (10 + 90) * 1e4.
constexpr int32_t kX = 2000000, kY = 1000000;
const TileId kTile(0, kX, kY);

class WifiTilesManagerTest : public qjsqlitetest::SqliteTest {
protected:
    void TearDown() override {
        onSilo([&] {
            fClient.reset();
            fManager.reset();
        });
        pvtest::drain();
        for (const char* key : {"WifiTilesRootDirectory", "WifiTilesServerUrl", "MaxDownloadListSize",
                                QJFileDownload::kAllowLoopbackHTTPSetting})
            QJDaemonSettings::instance()->remove(key);
        qjsqlitetest::SqliteTest::TearDown();
    }
    std::string tilesDir() const {
        return QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "tiles";
    }
    template <class F> void onSilo(F&& f) { fSilo->sync([&] { f(); }); }
    void make(QJWifiTilesManager::DownloadFactory downloadFactory = {}) {
        fService = std::make_shared<QJWifiAccessPointLocationService>(
            std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([] { return false; }), false);
        auto sync = std::make_unique<SyncCalls>();
        fSync = sync.get();
        onSilo([&] {
            fManager = std::make_shared<QJWifiTilesManager>(fUniverse, std::make_unique<TestExternal>(fState),
                                                            fService, std::nullopt, std::move(sync),
                                                            std::move(downloadFactory));
            fClient = std::make_unique<QJWifiTilesManager_Type::Client>(*fManager, &onNotification, this, fUniverse);
            fClient->registerForNotification(QJWifiTilesManager_Type::kNotificationTileWasDownloaded);
            fClient->registerForNotification(QJWifiTilesManager_Type::kNotificationNoActiveDownloads);
        });
        pvtest::drain();
    }
    static void onNotification(int, const QJWifiTilesManager_Type::Notification& n,
                               const QJWifiTilesManager_Type::NotificationData& d, void* context) {
        auto* self = static_cast<WifiTilesManagerTest*>(context);
        if (n == QJWifiTilesManager_Type::kNotificationTileWasDownloaded)
            self->fDownloaded.push_back(d);
        if (n == QJWifiTilesManager_Type::kNotificationNoActiveDownloads)
            ++self->fNoActiveDownloads;
    }
    size_t listed() {
        size_t n = 0;
        onSilo([&] { n = fManager->downloadList().size(); });
        return n;
    }
    size_t stored() {
        size_t n = 0;
        onSilo([&] { n = fManager->getTilesSet().fTilesMap.size(); });
        return n;
    }
    bool request(double lat, double lon, const QJTileFileDownloadDetails& d) {
        bool ok = false;
        onSilo([&] { ok = fManager->requestDownload(0, lat, lon, "", d, fState->now); });
        return ok;
    }
    void fix(double lat, double lon, double accuracy) {
        onSilo([&] { fManager->onLocationNotification(5, fixAt(lat, lon, accuracy, fState->now)); });
    }
    // A tile (kX, kY) stored, then the daemon started again while the device is locked since boot.
    void restartLockedWithAStoredTile() {
        make();
        const std::string path = root.path("db-tile");
        tiletest::makeTile(path, wifiTile(kX, kY));
        ASSERT_TRUE(fService->saveWifiTileAccessPointEntries(path, kNow));
        onSilo([&] {
            fClient.reset();
            fManager.reset();
        });
        fService.reset();
        pvtest::drain();
        fSync = nullptr;
        pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, true);
        fState->locked = true;
        make();
    }
    // A tile stored as if downloaded earlier: in the database and in the set.
    void storeTile(int32_t x, int32_t y) {
        const std::string path = root.path("stored" + std::to_string(x) + "_" + std::to_string(y));
        tiletest::makeTile(path, wifiTile(x, y));
        onSilo([&] {
            auto header = fService->saveWifiTileAccessPointEntries(path, fState->now);
            ASSERT_TRUE(header);
            ASSERT_NE(fManager->addTileFromHeader(*header, fState->now), nullptr);
        });
    }

    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
    std::shared_ptr<State> fState = std::make_shared<State>();
    QJSiloRef fSilo = QJDispatchSilo::create("WifiTilesManagerTestSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fSilo, QJServiceVendor::create());
    std::shared_ptr<QJWifiAccessPointLocationService> fService;
    std::shared_ptr<QJWifiTilesManager> fManager;
    std::unique_ptr<QJWifiTilesManager_Type::Client> fClient;
    std::vector<QJWifiTilesManager_Type::NotificationData> fDownloaded;
    int fNoActiveDownloads = 0;
    SyncCalls* fSync = nullptr;
};

} // namespace

TEST_F(WifiTilesManagerTest, PassiveFixesStartADownloadCheckEvery600sOrWhenMuchBetter) {
    make();
    // Reachability 0: requests only fill the list (49 tiles around each checked fix).
    struct Case {
        double dt, accuracy;
        bool checks;
        const char* why;
    };
    // Each case moves the fix 1 degree north so a check lists 49 new tiles.
    const Case cases[] = {{0, 150, true, "first fix"},
                          {10, 60, true, "150 m then 60 m forces"},
                          {599, 60, false, "599 s after the last check"},
                          {1, 60, true, "600 s after the last check"},
                          {1, 200, false, "a worse fix is not forced"},
                          {600, 5000, true, "5000 m still checks"},
                          {600, 5000.5, false, "above 5000 m"},
                          {0, -1, false, "no accuracy"}};
    size_t expected = 0;
    double lat = 0;
    for (const Case& c : cases) {
        fState->now += c.dt;
        lat += 1;
        fix(lat, 20.01, c.accuracy);
        if (c.checks)
            expected += 49;
        EXPECT_EQ(listed(), expected) << c.why;
    }
    EXPECT_EQ(fState->schedules, 4);
}

TEST_F(WifiTilesManagerTest, RequestRulesForStoredLockedMergedAndEdgeTiles) {
    make();
    // A stored tile not due for refresh: only its 48 neighbours are listed.
    storeTile(kX, kY);
    ASSERT_TRUE(request(10.01, 20.01, detailsWith(3)));
    EXPECT_EQ(listed(), 48u);
    onSilo([&] { EXPECT_FALSE(fManager->downloadList().count(kTile)); });
    // Locked (the index exists): the centre only.
    onSilo([&] { fManager->onDataProtectionNotification(0, 0); });
    ASSERT_TRUE(request(40.01, 20.01, detailsWith(3, true)));
    EXPECT_EQ(listed(), 49u);
    // A later request without redownload keeps it set.
    ASSERT_TRUE(request(40.01, 20.01, detailsWith(0, false)));
    onSilo([&] {
        const TileId id(0, kX, 1300000);
        ASSERT_TRUE(fManager->downloadList().count(id));
        EXPECT_TRUE(fManager->downloadList().at(id)->getDownloadDetails().redownload);
    });
    // At the grid's south-west corner only the valid neighbours come.
    onSilo([&] { fManager->onDataProtectionNotification(0, 1); });
    ASSERT_TRUE(request(-89.99, -179.99, detailsWith(3)));
    EXPECT_EQ(listed(), 49u + 16u);
    EXPECT_TRUE(fLog.contains("WIFITILE: requestDownload, out of boundaries"));
}

// A lock cleans the download list: one of "MaxDownloadListSize" (400) entries or more is emptied.
TEST_F(WifiTilesManagerTest, ALockEmptiesADownloadListOfTheLimitOrMore) {
    make();
    for (const auto& [listSize, left] : std::vector<std::pair<size_t, size_t>>{{399, 399}, {400, 0}}) {
        const size_t size = listSize; // a lambda takes no structured binding before C++20 in every compiler
        onSilo([&] {
            fManager->onDataProtectionNotification(0, 1);
            fManager->cancelAllDownloads();
            for (size_t i = 0; i < size; ++i) {
                auto tile = QJTilesManagerUtility::allocateTile(0, &fManager->downloadPolicy());
                fManager->addToDownloadList(std::move(tile), TileId(0, kX + int32_t(i) * 500, kY), detailsWith(0));
            }
            fManager->onDataProtectionNotification(0, 0);
        });
        EXPECT_EQ(listed(), left) << size;
    }
}

// The download list's lines: an entry is logged with the size of the list it joins, and counting the
// active downloads logs every entry, downloading or not, with the count so far.
TEST_F(WifiTilesManagerTest, TheDownloadListLinesNameEveryEntry) {
    make();
    unsigned active = 99;
    onSilo([&] {
        fManager->cancelAllDownloads();
        for (int32_t i = 0; i < 2; ++i) {
            auto tile = QJTilesManagerUtility::allocateTile(0, &fManager->downloadPolicy());
            fManager->addToDownloadList(std::move(tile), TileId(0, kX + i * 500, kY), detailsWith(0));
        }
        active = fManager->getNumOfActiveDownloads();
    });
    EXPECT_EQ(active, 0u);
    EXPECT_EQ(fLog.count("WIFITILE: addToDownloadList, added, <private>, fTilesToDownload.size, 0"), 1u);
    EXPECT_EQ(fLog.count("WIFITILE: addToDownloadList, added, <private>, fTilesToDownload.size, 1"), 1u);
    EXPECT_EQ(
        fLog.count("WIFITILE: getNumOfActiveDownloads, tile, <private>, is being downloaded, 0, total, 0"),
        2u);
}

// A transit market's Wi-Fi tile reaches this manager as its south-west corner, taken from the region
// preload manifest: the request names that tile, not its western neighbour, at every longitude (west of
// -124 degrees the corner's degrees, turned back into tile units, fell short of the tile's index).
TEST_F(WifiTilesManagerTest, APreloadManifestsTileCornerRequestsThatTile) {
    make();
    TRANSITPbRegionPreloadManifest manifest;
    manifest.setVersion(3);
    manifest.setGenerationTimeSecs(978307200);
    auto market = std::make_shared<TRANSITPbRegionPreloadMarket>();
    market->setNorthWestLatitude(22);
    market->setNorthWestLongitude(-159);
    market->setSouthEastLatitude(21);
    market->setSouthEastLongitude(-157);
    // Honolulu's tiles, and one in the eastern hemisphere.
    const std::vector<std::pair<int32_t, int32_t>> ids = {
        {221000, 1113000}, {222000, 1113000}, {223500, 1113500}, {221500, 1113000}, {3197000, 1256500}};
    for (const auto& xy : ids) {
        auto tile = std::make_shared<TRANSITPbRegionPreloadTile>();
        tile->setTileType(0);
        tile->setTileX(uint32_t(xy.first));
        tile->setTileY(uint32_t(xy.second));
        market->addTile(tile);
    }
    manifest.addMarket(market);
    const std::vector<uint8_t> bytes = manifest.encoded();
    const std::string path = root.path("manifest");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    QJRegionPreloadManifestTile manifestTile(nullptr);
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    const bool loaded = manifestTile.traverseTileFile(file, {});
    std::fclose(file);
    ASSERT_TRUE(loaded);
    std::vector<QJMarketRegion> markets;
    ASSERT_TRUE(manifestTile.getMarketRegions(&markets));
    ASSERT_EQ(markets.size(), 1u);
    ASSERT_EQ(markets[0].tiles.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const QJMarketRegionTile& corner = markets[0].tiles[i];
        ASSERT_TRUE(request(corner.latitude, corner.longitude, detailsWith(0)));
        const TileId wanted(0, ids[i].first, ids[i].second);
        onSilo([&] { EXPECT_TRUE(fManager->downloadList().count(wanted)) << ids[i].first; });
    }
    EXPECT_EQ(listed(), ids.size());
}

TEST_F(WifiTilesManagerTest, AWatchNeitherRequestsNorSchedules) {
    fState->watch = true;
    make();
    EXPECT_FALSE(request(10.01, 20.01, detailsWith(3)));
    EXPECT_EQ(listed(), 0u);
    EXPECT_TRUE(fLog.contains("GnrTiles, block request"));
    onSilo([&] { fManager->checkDownloadSchedule(QJWifiTilesManager::kPriorityAny, kNow); });
    EXPECT_TRUE(fLog.contains("WIFITILE: checkDownloadSchedule, skip on watch"));
}

TEST_F(WifiTilesManagerTest, SideLoadingTakesOnlyRawTileFilesAndStopsAtALock) {
    std::filesystem::create_directories(tilesDir());
    const std::string raw = tilesDir() + "/t00000042";
    tiletest::makeTile(raw, wifiTile(kX, kY));
    QJNameValuePair props;
    props.set("atime", kNow - 50);
    props.set("stime", kNow - 70);
    ASSERT_TRUE(props.saveToFile((raw + ".plist").c_str()));
    tiletest::makeTile(tilesDir() + "/t1234567", wifiTile(kX + 500, kY));
    tiletest::makeTile(tilesDir() + "/x12345678", wifiTile(kX + 1000, kY));
    make();
    EXPECT_FALSE(exists(raw));
    EXPECT_FALSE(exists(raw + ".plist"));
    EXPECT_EQ(stored(), 1u);
    auto header = fService->selectTileHeader(kTile);
    ASSERT_TRUE(header);
    EXPECT_DOUBLE_EQ(header->getWristaraSyncTimestamp(), kNow - 70);
    EXPECT_DOUBLE_EQ(header->getAccessTimestamp(), kNow - 50);
    ASSERT_FALSE(fSync->calls.empty());
    EXPECT_NE(std::find(fSync->calls.begin(), fSync->calls.end(), "addedRawFile"), fSync->calls.end());
    // The others are no raw tiles: the stray-file pass removed them at start.
    EXPECT_FALSE(exists(tilesDir() + "/t1234567"));
    EXPECT_FALSE(exists(tilesDir() + "/x12345678"));

    // A lock during a side load ends it after the current file.
    tiletest::makeTile(tilesDir() + "/t00000043", wifiTile(kX + 500, kY));
    tiletest::makeTile(tilesDir() + "/t00000044", wifiTile(kX + 1000, kY));
    onSilo([&] {
        fManager->addAnyRawWifiTilesToDatabaseThenDelete(kNow);
        fManager->onDataProtectionNotification(0, 0);
    });
    pvtest::drain();
    EXPECT_EQ(stored(), 2u);
    EXPECT_TRUE(fLog.contains("#tiles, data protection enabled, ending side load."));
    onSilo([&] { EXPECT_FALSE(fManager->isSideLoading()); });
}

TEST_F(WifiTilesManagerTest, StrayFilesGoAndTileFilesStay) {
    make();
    fState->locked = true; // no side load eats the raw file
    onSilo([&] { fManager->onDataProtectionNotification(0, 0); });
    const std::string dir = tilesDir();
    for (const char* name : {"t00000001", "t00000001.plist", "x.ignore", "other.bin"})
        tiletest::writeBytes(dir + "/" + name, "x");
    onSilo([&] { fManager->deleteStrayFiles(); });
    for (const char* name : {"t00000001", "t00000001.plist", "x.ignore"})
        EXPECT_TRUE(exists(dir + "/" + name)) << name;
    EXPECT_FALSE(exists(dir + "/other.bin"));
}

TEST_F(WifiTilesManagerTest, LocationServicesOffRemovesEveryTileRowAndFile) {
    make();
    storeTile(kX, kY);
    ASSERT_TRUE(request(40.01, 20.01, detailsWith(1)));
    tiletest::writeBytes(tilesDir() + "/t00000009", "x");
    onSilo([&] { fManager->onClientNotification(4, 0); });
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(listed(), 0u);
    EXPECT_FALSE(fService->selectTileHeader(kTile));
    EXPECT_TRUE(std::filesystem::is_empty(tilesDir()));
    EXPECT_EQ(fState->clears, 1);
    EXPECT_EQ(fSync->calls.back(), "toggle0");
}

// A reset or location services switched off while the daemon has not yet seen the device unlocked: the
// class-B tile tables cannot be opened, so their rows outlive the clear. Whoever opens them at the unlock
// (this manager, or the network location provider moving its own store first), neither the index nor a
// scan finds those tiles.
TEST_F(WifiTilesManagerTest, ForgettingBeforeTheFirstUnlockReachesTheTileTablesAtTheUnlock) {
    struct Case {
        int notification;
        bool providerOpensFirst;
    } cases[] = {{0, false}, {4, false}, {0, true}};
    const QJDaemonLocation near = fixAt(10.01, 20.01, 30, kNow);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.notification << (c.providerOpensFirst ? " provider" : ""));
        onSilo([&] {
            fClient.reset();
            fManager.reset();
        });
        fService.reset();
        pvtest::drain();
        pvsim::KeyBag::setBootState(PVKeyBag::kLockStateUnlocked, true);
        fState->locked = false;
        ASSERT_NO_FATAL_FAILURE(restartLockedWithAStoredTile());
        ASSERT_FALSE(fService->isTileSchemaConfirmed());
        onSilo([&] { fManager->onClientNotification(c.notification, 0); });
        if (c.notification == 4)
            onSilo([&] { fManager->onClientNotification(4, 1); }); // on again before the unlock
        pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
        fState->locked = false;
        if (c.providerOpensFirst) {
            fService->migratePxrDatabase();
            ASSERT_TRUE(fService->isTileSchemaConfirmed());
            EXPECT_TRUE(fService->findLocationsOfMacAddresses({QJMacAddress(17)}, near, kNow).empty());
        }
        onSilo([&] { fManager->onDataProtectionNotification(0, 1); });
        ASSERT_TRUE(fService->isTileSchemaConfirmed());
        onSilo([&] { EXPECT_TRUE(fManager->isTilesIndexed()); });
        EXPECT_EQ(stored(), 0u);
        EXPECT_FALSE(fService->selectTileHeader(kTile));
        EXPECT_TRUE(fService->findLocationsOfMacAddresses({QJMacAddress(17)}, near, kNow).empty());
        EXPECT_EQ(std::count(fSync->calls.begin(), fSync->calls.end(), "firstUnlock"), 1);
    }
}

TEST_F(WifiTilesManagerTest, TheSetIsIndexedOnceFromTheDatabase) {
    fState->locked = true;
    make();
    // Locked at start: no index, requests refused.
    EXPECT_FALSE(request(10.01, 20.01, detailsWith(0)));
    {
        // A tile stored meanwhile by another path is found by the index.
        const std::string path = root.path("db-tile");
        tiletest::makeTile(path, wifiTile(kX, kY));
        ASSERT_TRUE(fService->saveWifiTileAccessPointEntries(path, kNow));
    }
    onSilo([&] { fManager->onDataProtectionNotification(0, 1); });
    EXPECT_EQ(stored(), 1u);
    onSilo([&] { EXPECT_TRUE(fManager->isTilesIndexed()); });
    onSilo([&] {
        fManager->onDataProtectionNotification(0, 0);
        fManager->onDataProtectionNotification(0, 1);
    });
    EXPECT_EQ(fLog.count("@TileEvent, wifi, indexed"), 1u);
    EXPECT_EQ(std::count(fSync->calls.begin(), fSync->calls.end(), "firstUnlock"), 1);
}

// The tile database is of class B: locked again before an unlock's handler runs (a glance at the watch),
// the service cannot open it and has no confirmed schema. That unlock builds no index; the next one does.
TEST_F(WifiTilesManagerTest, AnUnlockThatCannotOpenTheTileDatabaseLeavesTheIndexToTheNext) {
    // A daemon started while the device is locked: the service cannot open the database either.
    ASSERT_NO_FATAL_FAILURE(restartLockedWithAStoredTile());
    ASSERT_FALSE(fService->isTileSchemaConfirmed());
    const size_t indexedBefore = fLog.count("@TileEvent, wifi, indexed");
    onSilo([&] { fManager->onDataProtectionNotification(0, 1); });
    EXPECT_EQ(stored(), 0u);
    onSilo([&] { EXPECT_FALSE(fManager->isTilesIndexed()); });
    EXPECT_EQ(fLog.count("@TileEvent, wifi, indexed"), indexedBefore);
    EXPECT_EQ(std::count(fSync->calls.begin(), fSync->calls.end(), "firstUnlock"), 0);

    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    onSilo([&] {
        fManager->onDataProtectionNotification(0, 0);
        fManager->onDataProtectionNotification(0, 1);
    });
    EXPECT_EQ(stored(), 1u);
    onSilo([&] { EXPECT_TRUE(fManager->isTilesIndexed()); });
    EXPECT_EQ(fLog.count("@TileEvent, wifi, indexed"), indexedBefore + 1);
    EXPECT_EQ(std::count(fSync->calls.begin(), fSync->calls.end(), "firstUnlock"), 1);
}

// An unlock whose handler finds the device locked again cannot open the tile tables; scans looked up
// then find no tile and the cache learns their addresses as absent. When the aged-tile cleanup is the
// first to open the tables, those addresses are searched in the stored tile again.
TEST_F(WifiTilesManagerTest, TablesFirstOpenedByTheCleanupAnswerWhatScansBeforeMissed) {
    ASSERT_NO_FATAL_FAILURE(restartLockedWithAStoredTile());
    onSilo([&] { fManager->onDataProtectionNotification(0, 1); }); // the device locked again meanwhile
    ASSERT_FALSE(fService->isTileSchemaConfirmed());
    const QJDaemonLocation near = fixAt(10.01, 20.01, 30, kNow);
    EXPECT_TRUE(fService->findLocationsOfMacAddresses({QJMacAddress(17)}, near, kNow).empty());
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    onSilo([&] { fManager->onCleanupAgedTiles(); });
    ASSERT_TRUE(fService->isTileSchemaConfirmed());
    EXPECT_EQ(fService->findLocationsOfMacAddresses({QJMacAddress(17)}, near, kNow).count(QJMacAddress(17)),
              1u);
}

TEST_F(WifiTilesManagerTest, AccessTimesAndRelevancyFollowTheirPeriods) {
    make();
    storeTile(kX, kY);
    onSilo([&] {
        QJTileFile* tile = fManager->getTilesSet().findTileFile(kTile);
        ASSERT_NE(tile, nullptr);
        bool touched = true;
        fManager->touchMTime(kNow + 10799, *tile, touched);
        EXPECT_FALSE(touched);
        fManager->touchMTime(kNow + 10800, *tile, touched);
        EXPECT_TRUE(touched);
        fManager->updateTileLocationRelevancy(fixAt(10.01, 20.01, 30, kNow - 3601));
    });
    EXPECT_EQ(fLog.count("WIFITILE: location not relevant"), 1u);
    onSilo([&] { fManager->updateTileLocationRelevancy(fixAt(10.01, 20.01, 30, kNow - 3600)); });
    EXPECT_EQ(fLog.count("WIFITILE: location not relevant"), 1u);
}

TEST_F(WifiTilesManagerTest, AgedListEntriesAndTilesBeyondTheLimitsLeaveTheirLists) {
    make();
    storeTile(kX, kY);
    ASSERT_TRUE(request(30.01, 40.01, detailsWith(0)));
    ASSERT_EQ(listed(), 1u);
    double limit = 0;
    onSilo([&] { limit = fService->maxTileAccessAge(); });
    struct Step {
        double age;
        size_t listed, stored;
    } steps[] = {
        {limit - 1, 1, 1},
        {limit, 0, 1},     // a list entry exactly as old as the limit goes
        {limit + 1, 0, 0}, // the stored tile's access time is older than the limit: the store drops it
    };
    for (const Step& step : steps) {
        fState->now = kNow + step.age;
        onSilo([&] { fManager->deleteAgedTiles(fState->now); });
        EXPECT_EQ(listed(), step.listed) << step.age;
        EXPECT_EQ(stored(), step.stored) << step.age;
    }
    EXPECT_FALSE(fService->selectTileHeader(kTile));
    EXPECT_EQ(fLog.count("@TileList, wifi, delete, llsw"), 1u);
    EXPECT_EQ(fLog.count("Missing wifi #tile"), 0u);
}

// A fix's requests are stamped with the manager's own clock (the environment's), the clock the ageing
// of the list reads: an entry made now is as old as the time that has passed since, whatever the real
// clock says.
TEST_F(WifiTilesManagerTest, ListEntriesFromAFixAgeByTheEnvironmentClock) {
    make();
    fix(10.01, 20.01, 50);
    const size_t fromFix = listed();
    ASSERT_GT(fromFix, 0u);
    double limit = 0;
    onSilo([&] { limit = fService->maxTileAccessAge(); });
    const double start = fState->now;
    struct Step {
        double age;
        size_t listed;
    } steps[] = {{limit - 1, fromFix}, {limit, 0}};
    for (const Step& step : steps) {
        fState->now = start + step.age;
        onSilo([&] { fManager->deleteAgedTiles(fState->now); });
        EXPECT_EQ(listed(), step.listed) << step.age;
    }
}

TEST_F(WifiTilesManagerTest, RemovingAllTilesWithoutDeletionKeepsRowsAndFiles) {
    make();
    storeTile(kX, kY);
    fState->locked = true; // no side load eats the raw file
    onSilo([&] { fManager->onDataProtectionNotification(0, 0); });
    tiletest::writeBytes(tilesDir() + "/t00000009", "x");
    onSilo([&] { fManager->removeAllTiles(false, 0); });
    EXPECT_EQ(stored(), 0u);
    EXPECT_TRUE(fService->selectTileHeader(kTile));
    EXPECT_TRUE(exists(tilesDir() + "/t00000009"));
}

TEST_F(WifiTilesManagerTest, ATilesDirectoryOutsideTheCacheIsRefused) {
    QJDaemonSettings::instance()->set("WifiTilesRootDirectory", root.path("elsewhere"));
    make();
    onSilo([&] { EXPECT_EQ(fManager->rootDirectory(), tilesDir()); });
    EXPECT_TRUE(fLog.contains("not below the cache directory"));
    QJDaemonSettings::instance()->set("WifiTilesRootDirectory", tilesDir() + "/../../x");
    onSilo([&] { EXPECT_EQ(QJWifiTilesManager::rootDirectoryFromSettings(), tilesDir()); });
}

// A server setting that is not a text keeps the built-in server rather than an empty address.
TEST_F(WifiTilesManagerTest, AServerSettingThatIsNoTextKeepsTheDefaultServer) {
    QJDaemonSettings::instance()->set("WifiTilesServerUrl", 42);
    make();
    onSilo([&] {
        EXPECT_EQ(fManager->getTilesSet().fServerUrl, "https://tiles.veltrix.com/1/v1");
        EXPECT_FALSE(fManager->getTilesSet().fServerUrlOverridden);
    });
}

TEST_F(WifiTilesManagerTest, RawTileNamesAreTAndEightDigits) {
    for (const auto& [name, raw] : std::vector<std::pair<std::string, bool>>{
             {"t12345678", true}, {"t1234567", false}, {"t123456789", false}, {"x12345678", false},
             {"t1234567a", false}, {"t12345678.plist", false}, {"", false}})
        EXPECT_EQ(QJWifiTilesManager::isRawWifiTileFileName(name), raw) << name;
}

namespace {

// Tiles served gzip-compressed by a loopback server under their server file names.
class WifiTilesTransferTest : public WifiTilesManagerTest {
protected:
    void SetUp() override {
        WifiTilesManagerTest::SetUp();
        QJDaemonSettings::instance()->set(QJFileDownload::kAllowLoopbackHTTPSetting, true);
        QJDaemonSettings::instance()->set("WifiTilesServerUrl", fServer.url(""));
        make(downloadFactory());
    }
    // The channels' file downloads (none: the manager's own).
    virtual QJWifiTilesManager::DownloadFactory downloadFactory() { return {}; }
    void TearDown() override {
        fServer.release();
        WifiTilesManagerTest::TearDown();
    }
    void serve(int32_t x, int32_t y, const std::string& accessPoints = "[[17, 0, 4095, 0, 15]]") {
        const std::string path = root.path("served");
        tiletest::makeTile(path, wifiTile(x, y, accessPoints), true);
        std::lock_guard<std::mutex> lock(fFilesMutex);
        fFiles[TileId(0, x, y).getServerFileName() + ".gz"] = tiletest::readBytes(path);
    }
    // A tile whose headers are sound but whose index stride is not a Wi-Fi index's: the download
    // completes, the import refuses it.
    void serveUnimportable(int32_t x, int32_t y) {
        const std::string raw = root.path("raw");
        tiletest::makeTile(raw, wifiTile(x, y, "[[99, 10, 10, 0, 15]]"));
        std::string bytes = tiletest::readBytes(raw);
        // Tile header section (204 bytes), then the index section: header (12), count (4), stride (4).
        ASSERT_GE(bytes.size(), 224u);
        bytes[223] = 12;
        tiletest::writeBytes(raw, bytes);
        const std::string gz = root.path("served");
        gzFile out = gzopen(gz.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(gzwrite(out, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
        ASSERT_EQ(gzclose(out), Z_OK);
        std::lock_guard<std::mutex> lock(fFilesMutex);
        fFiles[TileId(0, x, y).getServerFileName() + ".gz"] = tiletest::readBytes(gz);
    }
    std::mutex fFilesMutex;
    std::map<std::string, std::string> fFiles;
    pvtest::HTTPServer fServer{[this](const pvtest::HTTPServer::Request& r) {
        std::lock_guard<std::mutex> lock(fFilesMutex);
        auto it = fFiles.find(r.target);
        return it == fFiles.end() ? pvtest::HTTPServer::answer(404) : pvtest::HTTPServer::answer(200, it->second);
    }};
};

} // namespace

TEST_F(WifiTilesTransferTest, ADownloadedTileIsImportedReplacingTheOldCopyAndItsFileGoes) {
    storeTile(kX, kY);
    ASSERT_TRUE(fService->selectTileAccessPoints(kTile));
    serve(kX, kY, "[[99, 10, 10, 0, 15], [100, 20, 20, 0, 15]]");
    onSilo([&] { fManager->onStatusNotification(6, 2); });
    // Expired data is listed again by the refresh; here the request asks for it directly.
    onSilo([&] {
        auto tile = QJTilesManagerUtility::allocateTile(0, &fManager->downloadPolicy());
        fManager->addToDownloadList(std::move(tile), kTile, detailsWith(0));
        fManager->checkDownloadSchedule(QJWifiTilesManager::kPriorityAny, kNow);
    });
    pvtest::drain();
    ASSERT_EQ(fServer.requests().size(), 1u);
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(stored(), 1u);
    auto points = fService->selectTileAccessPoints(kTile);
    ASSERT_TRUE(points);
    EXPECT_EQ(points->size(), 2u);
    ASSERT_EQ(fDownloaded.size(), 1u);
    EXPECT_TRUE(fDownloaded[0].tileHeaderParsed);
    EXPECT_EQ(fDownloaded[0].tileType, 0);
    EXPECT_FALSE(exists(fDownloaded[0].absoluteLocalFilename));
    EXPECT_TRUE(fLog.contains("WIFITILE: tileDecompressionCompleted, replacing from"));
    EXPECT_NE(std::find(fSync->calls.begin(), fSync->calls.end(), "addedDownload"), fSync->calls.end());
    onSilo([&] {
        const auto stats = fManager->getTileStats();
        EXPECT_EQ(stats.wifiTilesDownloaded, 1);
        EXPECT_EQ(stats.wifiTilesCached, 1);
        EXPECT_EQ(fManager->getTileStats().wifiTilesDownloaded, 0);
    });
}

// A replacement that downloads but does not import leaves the stored copy, rows and tile file, in
// place.
TEST_F(WifiTilesTransferTest, AReplacementThatDoesNotImportKeepsTheStoredCopy) {
    storeTile(kX, kY);
    auto before = fService->selectTileAccessPoints(kTile);
    ASSERT_TRUE(before);
    serveUnimportable(kX, kY);
    onSilo([&] { fManager->onStatusNotification(6, 2); });
    onSilo([&] {
        auto tile = QJTilesManagerUtility::allocateTile(0, &fManager->downloadPolicy());
        fManager->addToDownloadList(std::move(tile), kTile, detailsWith(0));
        fManager->checkDownloadSchedule(QJWifiTilesManager::kPriorityAny, kNow);
    });
    pvtest::drain();
    ASSERT_EQ(fServer.requests().size(), 1u);
    ASSERT_EQ(fDownloaded.size(), 1u);
    EXPECT_TRUE(fLog.contains("invalid wifi #tile encountered. now deleting."));
    EXPECT_EQ(stored(), 1u);
    auto after = fService->selectTileAccessPoints(kTile);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before->size());
}

// A 200 answer whose body is no tile at all (a portal's page) is no download: the stored copy stays,
// and the tile stays listed to be fetched again.
TEST_F(WifiTilesTransferTest, ABodyThatIsNoTileKeepsTheStoredCopyAndTheTileListed) {
    storeTile(kX, kY);
    auto before = fService->selectTileAccessPoints(kTile);
    ASSERT_TRUE(before);
    {
        std::lock_guard<std::mutex> lock(fFilesMutex);
        fFiles[TileId(0, kX, kY).getServerFileName() + ".gz"] = "<html><body>Sign in to the network</body></html>";
    }
    onSilo([&] { fManager->onStatusNotification(6, 2); });
    onSilo([&] {
        auto tile = QJTilesManagerUtility::allocateTile(0, &fManager->downloadPolicy());
        fManager->addToDownloadList(std::move(tile), kTile, detailsWith(0));
        fManager->checkDownloadSchedule(QJWifiTilesManager::kPriorityAny, kNow);
    });
    ASSERT_TRUE(pvtest::waitUntil([&] {
        size_t n = 0;
        onSilo([&] { n = fDownloaded.size(); });
        return n == 1;
    }));
    pvtest::drain();
    EXPECT_FALSE(fDownloaded[0].tileHeaderParsed);
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(stored(), 1u);
    auto after = fService->selectTileAccessPoints(kTile);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before->size());
}

TEST_F(WifiTilesTransferTest, AMissingTileResetsTheRetryStateAndAServerErrorCountsAFailure) {
    // 404 is the URL-loading system's "file does not exist".
    onSilo([&] {
        fManager->onStatusNotification(6, 2);
        fManager->downloadPolicy().recordFailure(kNow - 10000);
        auto tile = QJTilesManagerUtility::allocateTile(0, &fManager->downloadPolicy());
        fManager->addToDownloadList(std::move(tile), kTile, detailsWith(0));
        fManager->checkDownloadSchedule(QJWifiTilesManager::kPriorityAny, kNow);
    });
    pvtest::drain();
    ASSERT_EQ(fServer.requests().size(), 1u);
    onSilo([&] { EXPECT_EQ(fManager->downloadPolicy().failureCount(), 0u); });
    ASSERT_EQ(fDownloaded.size(), 1u);
    EXPECT_FALSE(fDownloaded[0].tileHeaderParsed);
    EXPECT_EQ(listed(), 1u);
}

// Which channel a listed tile away from the last fix takes, by reachability, broadband, its cellular
// flag, Wi-Fi power and the pass's priority; with no channel free the pass tells its clients.
TEST_F(WifiTilesTransferTest, ThePassChoosesTheChannelByConnectionFlagsAndPriority) {
    fServer.hold();
    struct Case {
        int reachability;
        bool broadband, wifiPower, cellIfNotCurrent;
        QJWifiTilesManager::DownloadPriority priority;
        const char* channel; // "" none
        char reason;         // 0: the pass stops before the walk
        const char* why;
    };
    const auto small = QJWifiTilesManager::kPrioritySmallOnly;
    const auto any = QJWifiTilesManager::kPriorityAny;
    const Case cases[] = {
        {0, true, true, true, any, "", '\0', "no connection"},
        {1, false, true, true, any, "", '\0', "cellular that is not broadband"},
        {1, true, true, true, small, "Small", 'D', "broadband cellular, the tile allows cellular"},
        {1, true, true, false, any, "", 'C', "broadband cellular, the tile wants Wi-Fi"},
        {2, true, true, false, small, "", 'L', "Wi-Fi, but a small-only pass"},
        {2, true, true, false, any, "Large", 'D', "Wi-Fi and a pass of priority 1"},
        {2, true, true, true, any, "Small", 'D', "Wi-Fi, the tile allows cellular"},
        {2, true, false, false, any, "", 'W', "Wi-Fi powered off"},
    };
    for (const Case& c : cases) {
        fState->broadband = c.broadband;
        fState->wifiPower = c.wifiPower;
        onSilo([&] { fManager->onStatusNotification(6, c.reachability); });
        pvtest::drain();
        const int notifiedBefore = fNoActiveDownloads;
        onSilo([&] {
            QJTileFileDownloadDetails d = detailsWith(0);
            d.cellIfNotCurrent = c.cellIfNotCurrent;
            auto tile = QJTilesManagerUtility::allocateTile(0, &fManager->downloadPolicy());
            QJTileFile* listedTile = tile.get();
            fManager->addToDownloadList(std::move(tile), kTile, d);
            listedTile->setSkipDownloadReason('\0');
            fManager->checkDownloadSchedule(c.priority, kNow);
            const std::string chosen = fManager->smallDownload().inUse   ? "Small"
                                       : fManager->largeDownload().inUse ? "Large"
                                                                         : "";
            EXPECT_EQ(chosen, c.channel) << c.why;
            EXPECT_EQ(listedTile->getSkipDownloadReason(), c.reason) << c.why;
            if (chosen == "Small") {
                EXPECT_TRUE(fManager->smallDownload().download->allowsCellularAccess()) << c.why;
            }
            if (chosen == "Large") {
                EXPECT_FALSE(fManager->largeDownload().download->allowsCellularAccess()) << c.why;
            }
            fManager->cancelAllDownloads();
        });
        pvtest::drain();
        // A pass that walked the list and left both channels free says so.
        const bool walked = c.reason != 0;
        EXPECT_EQ(fNoActiveDownloads - notifiedBefore, walked && *c.channel == 0 ? 1 : 0) << c.why;
    }
}

// A transfer keeps the device awake until it completes, so sleep does not cut it off halfway.
TEST_F(WifiTilesTransferTest, ATransferHoldsAPowerAssertionUntilItCompletes) {
    auto held = [] {
        size_t n = 0;
        for (const std::string& name : PVPower::names())
            n += name.find("QJHttpRequest") != std::string::npos;
        return n;
    };
    const size_t before = held();
    serve(kX, kY);
    fServer.hold();
    onSilo([&] {
        fManager->onStatusNotification(6, 2);
        auto tile = QJTilesManagerUtility::allocateTile(0, &fManager->downloadPolicy());
        fManager->addToDownloadList(std::move(tile), kTile, detailsWith(0));
        fManager->checkDownloadSchedule(QJWifiTilesManager::kPriorityAny, kNow);
    });
    ASSERT_TRUE(fServer.waitForRequests(1));
    EXPECT_EQ(held(), before + 1);
    fServer.release();
    ASSERT_TRUE(pvtest::waitUntil([&] { return stored() == 1; }));
    pvtest::drain();
    EXPECT_EQ(held(), before);
}

namespace {

class WifiTilesCompletionOrderTest : public WifiTilesTransferTest {
protected:
    QJWifiTilesManager::DownloadFactory downloadFactory() override { return fHooks.factory(); }
    tiletest::TileDownloadHooks fHooks;
};

} // namespace

// A finished transfer whose list was cancelled before its completion step ran (a location reset, a full
// list) belongs to nobody: the transfer the channel's download runs by then is another tile's, and must
// go on and be imported.
TEST_F(WifiTilesCompletionOrderTest, ACompletionFromBeforeACancelLeavesTheChannelsNextTransferAlone) {
    const TileId next(0, kX + 500, kY);
    serve(kX, kY);
    serve(kX + 500, kY);
    fHooks.afterCompletion = [this, next] {
        fManager->clearLocationInformation();
        fServer.hold();
        auto tile = QJTilesManagerUtility::allocateTile(0, &fManager->downloadPolicy());
        fManager->addToDownloadList(std::move(tile), next, detailsWith(0));
        fManager->checkDownloadSchedule(QJWifiTilesManager::kPriorityAny, kNow);
        EXPECT_TRUE(fManager->largeDownload().inUse);
    };
    onSilo([&] {
        fManager->onStatusNotification(6, 2);
        auto tile = QJTilesManagerUtility::allocateTile(0, &fManager->downloadPolicy());
        fManager->addToDownloadList(std::move(tile), kTile, detailsWith(0));
        fManager->checkDownloadSchedule(QJWifiTilesManager::kPriorityAny, kNow);
    });
    ASSERT_TRUE(fServer.waitForRequests(2, 10))
        << "the second tile's transfer was stopped before it reached the server";
    // The first transfer's completion step runs (the held transfer keeps a drain from ending).
    onSilo([] {});
    onSilo([&] {
        EXPECT_FALSE(fHooks.afterCompletion);
        EXPECT_TRUE(fManager->largeDownload().inUse) << "the second tile's transfer was stopped";
        EXPECT_EQ(fManager->getNumOfActiveDownloads(), 1u);
    });
    fServer.release();
    ASSERT_TRUE(pvtest::waitUntil([&] { return stored() == 1; }));
    pvtest::drain();
    EXPECT_EQ(fServer.requests().size(), 2u);
    EXPECT_TRUE(fService->selectTileAccessPoints(next));
    onSilo([&] {
        EXPECT_NE(fManager->getTilesSet().findTileFile(next), nullptr);
        for (const auto& d : fDownloaded)
            EXPECT_TRUE(d.tileHeaderParsed) << "a completion announced for the wrong tile";
    });
}

}  // namespace qj_wifi_tiles_manager_tests
