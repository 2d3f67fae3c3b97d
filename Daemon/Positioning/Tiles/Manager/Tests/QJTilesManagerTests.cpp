// The tiles manager against a test environment on its own silo: indexing after the first unlock (the
// six-file directory), the root directories a setting may name, the tile file lookup, the app search
// over the centre tile and its neighbours, protection of indexed tiles while locked, deletion,
// statistics, the settings, touching, the first-unlock protection pass, the app tiles URL and
// switch, and the aging passes.
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Positioning/Tiles/Manager/Tests/QJTilesManagerTestSupport.h"
#include "Daemon/Positioning/Tiles/Transit/TRANSITPbMessages.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_tiles_manager_tests {

using namespace tilesmanagertest;

TEST_F(QJTilesManagerTest, IndexingKeepsTileFilesAndSideFilesAndDeletesStrayOnes) {
    std::filesystem::create_directories(appRoot());
    makeTile(appRoot() + "/t00000001", appTile(10, 20, "[1, 1, 7, 1, 1, 1, 0]"));
    const char* side[] = {"t00000001.plist", "notes.ignore"};
    const char* stray[] = {"t1234567", "t123456789", "t00000002.tmp"};
    for (const char* name : side)
        tiletest::writeBytes(appRoot() + "/" + name, "x");
    for (const char* name : stray)
        tiletest::writeBytes(appRoot() + "/" + name, "x");
    make();
    ASSERT_TRUE(fManager->isIndexedAvailableFiles());
    EXPECT_EQ(set(T::App).fTilesMap.size(), 1u);
    EXPECT_TRUE(exists(appRoot() + "/t00000001"));
    for (const char* name : side)
        EXPECT_TRUE(exists(appRoot() + "/" + name)) << name;
    for (const char* name : stray)
        EXPECT_FALSE(exists(appRoot() + "/" + name)) << name;
    EXPECT_TRUE(fLog.contains("@TileEvent, app, indexed, 1"));
    // A file that reads as no tile stays on disk, unindexed.
    tiletest::writeBytes(appRoot() + "/t00000003", "not a tile");
    onSilo([&] { EXPECT_TRUE(fManager->listTilesDirectory(appRoot(), T::App, kNow)); });
    EXPECT_EQ(set(T::App).fTilesMap.size(), 1u);
    EXPECT_TRUE(exists(appRoot() + "/t00000003"));
    EXPECT_TRUE(fLog.contains("@TileList, app, readerror"));
}

TEST_F(QJTilesManagerTest, BeforeTheFirstUnlockNothingIsIndexedOrAnswered) {
    fState->locked = true;
    make();
    EXPECT_FALSE(fManager->isIndexedAvailableFiles());
    std::vector<uint32_t> ids{1};
    EXPECT_FALSE(apps(10, 20, 100, true, ids));
    EXPECT_TRUE(ids.empty());
    const auto answer = lookup(T::DEM, 10, 20);
    EXPECT_FALSE(answer.found);
    EXPECT_FALSE(answer.isFileAccessible);
    EXPECT_FALSE(answer.isTileNotExistingOnServer);
    onSilo([&] { EXPECT_FALSE(fManager->listAvailableFilesAllTypes(kNow)); });
    EXPECT_TRUE(fLog.contains("can't list tiles while locked, wait for unlock"));
    // Unlocked, the indexing runs once.
    onSilo([&] {
        fManager->setDataProtectionEnabled(false);
        EXPECT_TRUE(fManager->listAvailableFilesAllTypes(kNow));
    });
    pvtest::drain();
    EXPECT_TRUE(fManager->isIndexedAvailableFiles());
}

TEST_F(QJTilesManagerTest, RootDirectoriesFromSettingsMustLieBelowTheCache) {
    const std::string outside = fRoot.makeDirectory("elsewhere");
    tiletest::writeBytes(outside + "/precious", "keep me");
    QJDaemonSettings::instance()->set("AppTilesRootDirectory", outside);
    QJDaemonSettings::instance()->set("DEMTilesRootDirectory", cache() + "dem_elsewhere");
    make();
    EXPECT_EQ(set(T::App).fRootDirectory, appRoot());
    EXPECT_EQ(set(T::DEM).fRootDirectory, cache() + "dem_elsewhere");
    EXPECT_TRUE(exists(outside + "/precious"));
    EXPECT_TRUE(fLog.contains("TileMgr, AppTilesRootDirectory"));
    // Indexing a directory acts only on the type's own root.
    onSilo([&] { EXPECT_FALSE(fManager->listTilesDirectory(outside, T::App, kNow)); });
    EXPECT_TRUE(exists(outside + "/precious"));

    const std::string c = cache();
    struct Case {
        std::string path;
        bool ok;
    };
    const Case cases[] = {{c + "tiles", true},     {c + "a/b/", true},       {c, false},
                          {c + "../tiles", false}, {c + "a/../../x", false}, {c + "a//b", false},
                          {c + "./a", false},      {"/tmp/tiles", false},    {"relative", false}};
    for (const Case& k : cases)
        EXPECT_EQ(QJTilesManager::isAcceptableRootDirectory(k.path), k.ok) << k.path;
}

TEST_F(QJTilesManagerTest, TheAppSearchCoversTheCentreTileAndItsNeighboursOnce) {
    std::filesystem::create_directories(appRoot());
    // Centre (10, 20): one entry inside the search box, one outside, one regional. East neighbour
    // (10, 20.5): one inside, one outside, one regional (never asked of a neighbour).
    makeTile(
        appRoot() + "/t00000001",
        appTile(10, 20, "[500, 990, 11, 5, 3, 4, 18], [100, 100, 12, 1, 1, 1, 0]", "[0, 0, 13, 1, 1, 1, 0]"));
    makeTile(
        appRoot() + "/t00000002",
        appTile(10, 20.5, "[500, 5, 21, 1, 1, 1, 0], [500, 900, 22, 1, 1, 1, 0]", "[0, 0, 23, 1, 1, 1, 0]"));
    make();
    ASSERT_EQ(set(T::App).fTilesMap.size(), 2u);
    std::vector<uint32_t> ids;
    ASSERT_TRUE(apps(10.25, 20.49, 2000, false, ids));
    EXPECT_EQ(ids, (std::vector<uint32_t>{11, 21}));
    ASSERT_TRUE(apps(10.25, 20.49, 2000, true, ids));
    EXPECT_EQ(ids, (std::vector<uint32_t>{11, 13, 21}));
    // A radius far beyond half a degree still searches the nine tiles only, and finds each entry once,
    // the entries of a tile in the tile's order.
    ASSERT_TRUE(apps(10.25, 20.49, 200000, false, ids));
    EXPECT_EQ(ids, (std::vector<uint32_t>{12, 11, 21, 22}));
    // The record carries the entry's fields and its cell.
    onSilo([&] {
        QJTilesManager::SearchContext context;
        std::list<QJTilesManager::AppAvailability> list;
        ASSERT_TRUE(fManager->getAppAvailabilityForArea(10.25025, 20.49525, 100, context, list, false));
        ASSERT_EQ(list.size(), 1u);
        const auto& a = list.front();
        EXPECT_EQ(a.effectiveRadiusMetersIfInstalled, 50u);
        EXPECT_EQ(a.heroAppRankInstalled, 3u);
        EXPECT_EQ(a.heroAppRankUnInstalled, 4u);
        EXPECT_EQ(a.ageRating, 2u);
        EXPECT_TRUE(a.touristApp);
        EXPECT_NEAR(a.latitude, 10 + 500.5 * 0.0005, 1e-9);
        EXPECT_NEAR(a.longitude, 20 + 990.5 * 0.0005, 1e-9);
        EXPECT_DOUBLE_EQ(a.spanLat, 0.0005);
    });
    // Inactive app tiles answer nothing.
    onSilo([&] { set(T::App).fActive = false; });
    EXPECT_FALSE(apps(10.25, 20.49, 2000, false, ids));
    EXPECT_TRUE(ids.empty());
}

TEST_F(QJTilesManagerTest, LookupDeletionAndStatistics) {
    std::filesystem::create_directories(appRoot());
    makeTile(appRoot() + "/t00000001", appTile(10, 20, "[1, 1, 7, 1, 1, 1, 0]"));
    make();
    auto answer = lookup(T::App, 10.2, 20.3);
    ASSERT_TRUE(answer.found);
    EXPECT_EQ(answer.path, appRoot() + "/t00000001");
    EXPECT_TRUE(answer.isFileAccessible);
    EXPECT_FALSE(lookup(T::App, 11, 20.3).found);
    onSilo([&] {
        // A path of another type's directory deletes nothing.
        EXPECT_FALSE(fManager->deleteTileFile(T::DEM, (appRoot() + "/t00000001").c_str()));
        EXPECT_TRUE(fManager->deleteTileFile(T::App, (appRoot() + "/t00000001").c_str()));
    });
    EXPECT_FALSE(exists(appRoot() + "/t00000001"));
    EXPECT_FALSE(lookup(T::App, 10.2, 20.3).found);
    onSilo([&] {
        set(T::DEM).fDownloadCount = 3;
        QJTilesManagerTileStats stats;
        fManager->getTileStats(stats);
        EXPECT_EQ(stats.demTilesDownloaded, 3);
        fManager->getTileStats(stats);
        EXPECT_EQ(stats.demTilesDownloaded, 0);
    });
}

TEST_F(QJTilesManagerTest, IndexedTilesStayReadableWhileLockedOnlyNearAFreshLocation) {
    std::filesystem::create_directories(appRoot());
    makeTile(appRoot() + "/t00000001", appTile(10, 20, "[1, 1, 7, 1, 1, 1, 0]"));
    make();
    QJTileFile* tile = set(T::App).begin()->second.get();
    struct Case {
        const char* name;
        QJDaemonLocation location;
        bool disableWhileLocked;
        bool readable;
    };
    // The tile spans (10, 20)-(10.5, 20.5); its centre is about 39 km from its corners, so with the 30 km
    // floor a point up to about 69 km from the centre is near.
    const Case cases[] = {
        {"inside, fresh", at(10.25, 20.25, 10, kNow - 100), false, true},
        {"60 km from the centre", at(10.25, 20.8, 10, kNow - 100), false, true},
        {"180 km from the centre", at(10.25, 21.9, 10, kNow - 100), false, false},
        {"older than the grace", at(10.25, 20.25, 10, kNow - 10800), false, false},
        {"stamped in the future", at(10.25, 20.25, 10, kNow + 5000), false, false},
        {"tiles disabled while locked", at(10.25, 20.25, 10, kNow - 100), true, false},
    };
    for (const Case& c : cases) {
        onSilo([&] {
            set(T::App).fTilesMap.clearUnprotected();
            fManager->setDataProtectionEnabled(false);
            fManager->lockTileIfNeeded(tile, set(T::App), "index", kNow);
            EXPECT_EQ(tile->getProtectionClass(), QJTileFile::kClassA) << c.name;
            fManager->setDataProtectionEnabled(true);
            fManager->setLastKnownLocation(c.location);
            if (c.disableWhileLocked)
                QJDaemonSettings::instance()->set("DisableTilesWhileLocked", true);
        });
        if (c.disableWhileLocked) { // read at construction
            onSilo([&] { fManager.reset(); });
            fState->locked = false;
            make();
            tile = set(T::App).begin()->second.get();
            onSilo([&] {
                fManager->setDataProtectionEnabled(true);
                fManager->setLastKnownLocation(c.location);
            });
        }
        onSilo([&] {
            fManager->lockTileIfNeeded(tile, set(T::App), "download", kNow);
            EXPECT_EQ(tile->getProtectionClass() == QJTileFile::kClassC, c.readable) << c.name;
            EXPECT_EQ(set(T::App).getUnprotectedCount(), c.readable ? 1u : 0u) << c.name;
        });
    }
    QJDaemonSettings::instance()->remove("DisableTilesWhileLocked");
    // The manifest set's tiles are always readable.
    onSilo([&] {
        fManager->setDataProtectionEnabled(false);
        fManager->lockTileIfNeeded(tile, set(T::PreloadManifest), "index", kNow);
        EXPECT_EQ(tile->getProtectionClass(), QJTileFile::kClassC);
    });
}

TEST_F(QJTilesManagerTest, TheAppTilesUrlCarriesTheStoreFrontsDigits) {
    QJDaemonSettings::instance()->set("AppTilesServerUrl", std::string("https://tiles.test/"));
    struct Case {
        std::optional<std::string> storeFront;
        const char* url;
    };
    const Case cases[] = {{std::string("143441-1,29"), "https://tiles.test/1/143441/v1"},
                          {std::nullopt, "https://tiles.test/1/143441/v1"},
                          {std::string(""), "https://tiles.test/1/143441/v1"},
                          {std::string("143455"), "https://tiles.test/1/143455/v1"},
                          {std::string("x143441"), "https://tiles.test/1//v1"}};
    make();
    for (const Case& c : cases) {
        fState->storeFront = c.storeFront;
        onSilo([&] { EXPECT_EQ(fManager->composeFullAppTilesServerUrl(), c.url); });
    }
    // A change of store front takes the app tiles away with their files.
    fState->storeFront = std::string("143455");
    onSilo([&] {
        fManager->storeFrontDidChange();
        EXPECT_EQ(set(T::App).fServerUrl, "https://tiles.test/1/143455/v1");
    });
    // The switch changes the set's limits once per change.
    onSilo([&] {
        fManager->enableAppTilesDownload(false);
        EXPECT_EQ(set(T::App).fMaxNumOfTiles, 0u);
        EXPECT_EQ(set(T::App).fNumOfSurroundingCircles, -1);
        EXPECT_FALSE(set(T::App).fDownloadCurrentTileOverCell);
        fManager->enableAppTilesDownload(true);
        EXPECT_EQ(set(T::App).fMaxNumOfTiles, 100u);
        EXPECT_EQ(set(T::App).fNumOfSurroundingCircles, 1);
    });
    EXPECT_EQ(fLog.count("TILE: shouldEnableAppTiles"), 2u);
    onSilo([&] { fManager->enableAppTilesDownload(true); });
    EXPECT_EQ(fLog.count("TILE: shouldEnableAppTiles"), 2u);
}

TEST_F(QJTilesManagerTest, TheProductionSetsFollowTheirTable) {
    fState->suggested = false;
    make();
    struct Case {
        int type;
        bool active;
        double maxAge, tileSize;
        unsigned maxTiles;
        int circles;
        bool overCell, lockable;
    };
    const Case cases[] = {{T::DEM, true, 4233600, 0.1, 200, 2, false, true},
                          {T::App, false, 604800, 0.5, 100, 1, true, true},
                          {T::PreloadManifest, true, 604800, 180, 1, -1, true, false}};
    for (const Case& c : cases) {
        QJTilesSet& s = set(c.type);
        EXPECT_EQ(s.fActive, c.active) << c.type;
        EXPECT_EQ(s.fMaxTileAge, c.maxAge) << c.type;
        EXPECT_EQ(s.fTileDeltaLatitude, c.tileSize) << c.type;
        EXPECT_EQ(s.fMaxNumOfTiles, c.maxTiles) << c.type;
        EXPECT_EQ(s.fNumOfSurroundingCircles, c.circles) << c.type;
        EXPECT_EQ(s.fDownloadCurrentTileOverCell, c.overCell) << c.type;
        EXPECT_EQ(s.fLockable, c.lockable) << c.type;
    }
    EXPECT_EQ(set(T::App).fGridSize[0], 1000u);
    EXPECT_EQ(set(T::DEM).fServerName, "QJDemTileServer");
    EXPECT_EQ(set(T::PreloadManifest).fServerName, "QJTransitTileServer");
}

namespace {
// Tiles of the elevation set with given access ages (s before kNow) and data ages, in id order.
void fill(QJTilesSet& set, const std::vector<double>& ages, double dataAge = 0) {
    for (size_t i = 0; i < ages.size(); ++i) {
        auto tile = std::make_unique<tiletest::RecordingTile>(T::DEM);
        TileId id(T::DEM);
        id.set(int32_t(1000 + i), 1000, TileId::kNoKey);
        tile->setTileId(id);
        const std::string digits = std::to_string(i);
        tile->setLocalfilename(("t" + std::string(8 - digits.size(), '0') + digits).c_str());
        tile->setState(400, 0, kNow - dataAge);
        tile->touchMTime(kNow - ages[i], 0);
        set.tileFileSlot(id) = std::move(tile);
    }
}
std::vector<int32_t> rows(QJTilesSet& set) {
    std::vector<int32_t> out;
    for (auto& [id, tile] : set)
        out.push_back(id.tileY - 1000);
    return out;
}
} // namespace

TEST_F(QJTilesManagerTest, AgingDeletesOldTilesAndThenTheOldestOverTheLimit) {
    make();
    onSilo([&] {
        QJTilesSet& dem = set(T::DEM);
        // 250 tiles, none aged, limit 200: 50 passes, the oldest first.
        std::vector<double> ages;
        for (int i = 0; i < 250; ++i)
            ages.push_back(1000 + (i * 37) % 250);
        fill(dem, ages);
        dem.fMaxNumOfTiles = 200;
        fManager->deleteAgedTilesForTilesSet(dem, kNow);
        EXPECT_EQ(dem.fTilesMap.size(), 200u);
        for (auto& [id, tile] : dem)
            EXPECT_LT(ages[size_t(id.tileY - 1000)], 1200) << id.tileY;
        fManager->removeAllTiles(false, T::DEM);
    });
    EXPECT_EQ(fLog.count("TILE: deleteAgedTiles, too many tiles"), 50u);
    onSilo([&] {
        QJTilesSet& dem = set(T::DEM);
        // Exact ages are aged: the access age at the limit, then the data age at its limit.
        dem.fMaxNumOfTiles = 200;
        fill(dem, {4233600, 4233599.9, 10});
        fManager->agedTileDeleter(dem, kNow);
        EXPECT_EQ(rows(dem), (std::vector<int32_t>{1, 2}));
        fManager->removeAllTiles(false, T::DEM);
        fill(dem, {10, 10}, dem.fMaxTileDataAge);
        fManager->agedTileDeleter(dem, kNow);
        EXPECT_TRUE(dem.fTilesMap.size() == 0);
        // Equal ages over the limit: the later tile in id order goes first.
        fill(dem, {50, 50, 50});
        dem.fMaxNumOfTiles = 2;
        fManager->agedTileDeleter(dem, kNow);
        EXPECT_EQ(rows(dem), (std::vector<int32_t>{0, 1}));
        // A corrupt tile goes whatever its age.
        dem.begin()->second->markCorrupt();
        fManager->agedTileDeleter(dem, kNow);
        EXPECT_EQ(rows(dem), (std::vector<int32_t>{1}));
    });
    EXPECT_TRUE(fLog.contains(", corrupt, size, "));
}

// Over the limit, a tile the server lacks leaves the map but counts no deleted file (it has none); a
// disabled app set (limit 0) is emptied one tile per pass.
TEST_F(QJTilesManagerTest, TheLimitTakesATileTheServerLacksAndEmptiesADisabledAppSet) {
    make();
    onSilo([&] {
        QJTilesSet& dem = set(T::DEM);
        dem.fMaxNumOfTiles = 1;
        fill(dem, {10, 20});
        // The newer tile was last asked for 30 s ago and the server had none: the greater age is its.
        dem.begin()->second->onDownloadCompleted(false, true, kNow - 30);
        ASSERT_FALSE(dem.begin()->second->existsOnServer());
        EXPECT_EQ(fManager->agedTileDeleter(dem, kNow), 0u);
        EXPECT_EQ(rows(dem), (std::vector<int32_t>{1}));
        fManager->removeAllTiles(false, T::DEM);

        fManager->enableAppTilesDownload(false);
        QJTilesSet& app = set(T::App);
        ASSERT_EQ(app.fMaxNumOfTiles, 0u);
        for (int i = 0; i < 3; ++i) {
            auto tile = std::make_unique<tiletest::RecordingTile>(T::App);
            TileId id(T::App);
            id.set(1000 + i, 1000, TileId::kNoKey);
            tile->setTileId(id);
            tile->setLocalfilename(("t0000000" + std::to_string(i)).c_str());
            tile->setState(400, 0, kNow);
            tile->touchMTime(kNow - 10, 0);
            app.tileFileSlot(id) = std::move(tile);
        }
        fManager->deleteAgedTilesForTilesSet(app, kNow);
        EXPECT_EQ(app.fTilesMap.size(), 0u);
        fManager->enableAppTilesDownload(true);
    });
    EXPECT_EQ(fLog.count(", limits, size, "), 4u);
}

TEST_F(QJTilesManagerTest, TheTileListLineOfADeletionCountsTheTileItDeletes) {
    make();
    struct Case {
        std::vector<double> ages;
        uint32_t limit;
        const char* line;
    };
    // Three tiles each time: an aged one, then one over a limit of two.
    const Case cases[] = {
        {{4233600, 10, 20}, 200, ", age, size, 3"},
        {{10, 20, 30}, 2, ", limits, size, 3"},
    };
    for (const Case& c : cases) {
        onSilo([&] {
            QJTilesSet& dem = set(T::DEM);
            fill(dem, c.ages);
            dem.fMaxNumOfTiles = c.limit;
            fManager->agedTileDeleter(dem, kNow);
            EXPECT_EQ(dem.fTilesMap.size(), 2u) << c.line;
            fManager->removeAllTiles(false, T::DEM);
        });
        EXPECT_TRUE(fLog.contains(c.line)) << c.line;
    }
}

namespace {
// A manifest file of one market with one Wi-Fi tile, as the server sends it, in the manifest set's
// directory.
void writeManifestFile(const std::string& cacheDirectory) {
    TRANSITPbRegionPreloadManifest manifest;
    manifest.setVersion(3);
    manifest.setGenerationTimeSecs(kNow + 978307200 - 100);
    auto market = std::make_shared<TRANSITPbRegionPreloadMarket>();
    market->setNorthWestLatitude(38);
    market->setNorthWestLongitude(-123);
    market->setSouthEastLatitude(37);
    market->setSouthEastLongitude(-122);
    auto tile = std::make_shared<TRANSITPbRegionPreloadTile>();
    tile->setTileType(0);
    tile->setTileX(570000);
    tile->setTileY(1275000);
    market->addTile(tile);
    manifest.addMarket(market);
    const std::string root = cacheDirectory + "tiles_preload_manifest";
    std::filesystem::create_directories(root);
    const std::vector<uint8_t> bytes = manifest.encoded();
    tiletest::writeBytes(root + "/t00000001", std::string(bytes.begin(), bytes.end()));
}
} // namespace

TEST_F(QJTilesManagerTest, TheIndexedManifestAnswersItsMarkets) {
    writeManifestFile(cache());
    make();
    onSilo([&] {
        std::vector<QJMarketRegion> markets(3);
        EXPECT_TRUE(fManager->getRegionPreloadManifest(&markets));
        ASSERT_EQ(markets.size(), 1u);
        EXPECT_EQ(markets[0].tiles.size(), 1u);
        // Left readable whatever the lock state.
        EXPECT_EQ(set(T::PreloadManifest).begin()->second->getProtectionClass(), QJTileFile::kClassC);
        set(T::PreloadManifest).fActive = false;
        EXPECT_FALSE(fManager->getRegionPreloadManifest(&markets));
        EXPECT_TRUE(markets.empty());
    });
}

TEST_F(QJTilesManagerTest, AManifestOnDiskIsHeldForThePreloadersRequest) {
    writeManifestFile(cache());
    make();
    onSilo([&] {
        ASSERT_EQ(set(T::PreloadManifest).fTilesMap.size(), 1u);
        QJTileFileDownloadDetails details;
        details.timestamp = kNow;
        // As the preloader asks for it (by path, through the service's by-path request).
        EXPECT_TRUE(fManager->requestDownload(T::PreloadManifest, 0.0, 0.0, TileId::kNoKey, "0", details,
                                              fState->now));
        EXPECT_TRUE(fManager->downloadList().empty());
        // Its refresh, when due, fetches the manifest's own server path.
        const TileId key = set(T::PreloadManifest).begin()->first;
        EXPECT_EQ(key.getServerFileName(), "/0");
    });
}

TEST_F(QJTilesManagerTest, QueriesTouchOnlyTheReadableTilesThatAnswered) {
    std::filesystem::create_directories(appRoot());
    // Centre (10, 20) holds an entry inside the search box; the east neighbour's entry lies outside it.
    makeTile(appRoot() + "/t00000001", appTile(10, 20, "[500, 990, 11, 5, 3, 4, 18]"));
    makeTile(appRoot() + "/t00000002", appTile(10, 20.5, "[500, 900, 22, 1, 1, 1, 0]"));
    make();
    ASSERT_EQ(set(T::App).fTilesMap.size(), 2u);
    QJTileFile* centre = nullptr;
    QJTileFile* east = nullptr;
    onSilo([&] {
        for (auto& [id, tile] : set(T::App))
            (id.longitude() < 20.25 ? centre : east) = tile.get();
    });
    ASSERT_TRUE(centre && east);
    const PVAbsoluteTime centreBefore = centre->getAccessTimestamp();
    const PVAbsoluteTime eastBefore = east->getAccessTimestamp();
    // Beyond the modification-time period, so a touch is recorded.
    fState->now = kNow + 20000;
    std::vector<uint32_t> ids;
    ASSERT_TRUE(apps(10.25, 20.49, 2000, false, ids));
    EXPECT_EQ(ids, (std::vector<uint32_t>{11}));
    EXPECT_DOUBLE_EQ(centre->getAccessTimestamp(), kNow + 20000);
    EXPECT_DOUBLE_EQ(east->getAccessTimestamp(), eastBefore);
    EXPECT_NE(centreBefore, kNow + 20000);

    // The lookup touches an accessible tile, and not one that is locked away.
    fState->now = kNow + 40000;
    EXPECT_TRUE(lookup(T::App, 10.2, 20.7).isFileAccessible);
    EXPECT_DOUBLE_EQ(east->getAccessTimestamp(), kNow + 40000);
    onSilo([&] {
        fManager->setDataProtectionEnabled(true);
        fManager->lockTileIfNeeded(centre, set(T::App), "index", kNow + 40000);
    });
    fState->now = kNow + 60000;
    const auto locked = lookup(T::App, 10.2, 20.3);
    EXPECT_TRUE(locked.found);
    EXPECT_FALSE(locked.isFileAccessible);
    EXPECT_DOUBLE_EQ(centre->getAccessTimestamp(), kNow + 20000);
}

TEST_F(QJTilesManagerTest, AMissingRootDirectoryLeavesTheSetEmpty) {
    std::filesystem::create_directories(appRoot());
    makeTile(appRoot() + "/t00000001", appTile(10, 20, "[1, 1, 7, 1, 1, 1, 0]"));
    make();
    ASSERT_EQ(set(T::App).fTilesMap.size(), 1u);
    std::filesystem::remove_all(appRoot());
    onSilo([&] { EXPECT_FALSE(fManager->listTilesDirectory(appRoot(), T::App, kNow)); });
    EXPECT_EQ(set(T::App).fTilesMap.size(), 0u);
    EXPECT_TRUE(fLog.contains("TileMgr, listAvailableFiles, can't open dir"));
    // An empty one lists, and holds nothing.
    std::filesystem::create_directories(appRoot());
    onSilo([&] { EXPECT_TRUE(fManager->listTilesDirectory(appRoot(), T::App, kNow)); });
    EXPECT_EQ(set(T::App).fTilesMap.size(), 0u);
    EXPECT_FALSE(lookup(T::App, 10.2, 20.3).found);
}

TEST_F(QJTilesManagerTest, TheSettingsReachTheirSets) {
    auto settings = QJDaemonSettings::instance();
    settings->set("AppTilesActive", true);
    settings->set("TilePreloadManifestTilesActive", false);
    settings->set("DEMTilesServerUrl", std::string("https://dem.example/3/v2"));
    settings->set("AppTilesServerUrl", std::string("https://app.example/"));
    settings->set("MaxTileAge", 1000.0);
    settings->set("AncientTilesThreshold", 2000.0);
    settings->set("EncryptionGracePeriod", 300.0);
    settings->set("MaxNumOfTiles", 7);
    settings->set("NumOfSurroundingCirclesDEM", -3);
    fState->suggested = false; // the setting wins over the suggested-action default
    make();
    EXPECT_TRUE(set(T::App).fActive);
    EXPECT_FALSE(set(T::PreloadManifest).fActive);
    EXPECT_EQ(set(T::DEM).fServerUrl, "https://dem.example/3/v2");
    EXPECT_TRUE(set(T::DEM).fServerUrlOverridden);
    EXPECT_FALSE(set(T::PreloadManifest).fServerUrlOverridden);
    EXPECT_EQ(set(T::App).fServerUrl.rfind("https://app.example/", 0), 0u) << set(T::App).fServerUrl;
    struct Case {
        int type;
        double maxAge;
        unsigned maxTiles;
        int circles;
    };
    // The elevation set keeps its own age; a negative ring count falls back to two.
    const Case cases[] = {{T::DEM, 4233600, 7, 2}, {T::App, 1000, 100, 1}, {T::PreloadManifest, 1000, 1, -1}};
    for (const Case& c : cases) {
        QJTilesSet& s = set(c.type);
        EXPECT_EQ(s.fMaxTileAge, c.maxAge) << c.type;
        EXPECT_EQ(s.fMaxTileDataAge, 2000) << c.type;
        EXPECT_EQ(s.fEncryptionGracePeriod, 300) << c.type;
        EXPECT_EQ(s.fMaxNumOfTiles, c.maxTiles) << c.type;
        EXPECT_EQ(s.fNumOfSurroundingCircles, c.circles) << c.type;
    }
    EXPECT_EQ(fManager->minEncryptionGracePeriod(), 300);
    onSilo([&] { fManager.reset(); });
    settings->set("NumOfSurroundingCirclesDEM", 4);
    make();
    EXPECT_EQ(set(T::DEM).fNumOfSurroundingCircles, 4);
}

TEST_F(QJTilesManagerTest, TheFirstUnlockSetsTheClassOfEveryTileFileOnce) {
    const std::string manifestRoot = cache() + "tiles_preload_manifest";
    std::filesystem::create_directories(appRoot());
    std::filesystem::create_directories(manifestRoot);
    // Tile-named files that read as no tile: the pass reaches them, the indexing does not.
    tiletest::writeBytes(appRoot() + "/t00000003", "not a tile");
    tiletest::writeBytes(manifestRoot + "/t00000004", "not a tile");
    ASSERT_TRUE(QJTileFile::setProtectionClass((appRoot() + "/t00000003").c_str(), QJTileFile::kClassC));
    ASSERT_TRUE(QJTileFile::setProtectionClass((manifestRoot + "/t00000004").c_str(), QJTileFile::kClassA));
    auto classOf = [](const std::string& path) {
        int value = -1;
        EXPECT_TRUE(QJCommonGetFileProtectionClass(path.c_str(), &value)) << path;
        return value;
    };
    QJTilesManager::resetProtectionPassForTesting();
    fState->locked = true;
    make();
    EXPECT_EQ(classOf(appRoot() + "/t00000003"), QJTileFile::kClassC); // nothing while locked
    onSilo([&] {
        fManager->setDataProtectionEnabled(false);
        EXPECT_TRUE(fManager->listAvailableFilesAllTypes(kNow));
    });
    pvtest::drain();
    EXPECT_EQ(classOf(appRoot() + "/t00000003"), QJTileFile::kClassA);
    EXPECT_EQ(classOf(manifestRoot + "/t00000004"), QJTileFile::kClassC);
    EXPECT_TRUE(fLog.contains("TILE: convert to class A, first unlock"));
    EXPECT_TRUE(fLog.contains("TILE: convert to class C, first unlock"));
    // A later manager of the same process does not run it again.
    ASSERT_TRUE(QJTileFile::setProtectionClass((appRoot() + "/t00000003").c_str(), QJTileFile::kClassC));
    onSilo([&] { fManager.reset(); });
    fState->locked = false;
    make();
    EXPECT_EQ(classOf(appRoot() + "/t00000003"), QJTileFile::kClassC);
}

}  // namespace qj_tiles_manager_tests
