// The tiles manager's download list and scheduler: neighbour rings, merged requests, the elevation
// availability gate, clean-up and ageing of the list, the predownload gates, the channel rules, and
// whole transfers from a loopback server (an installed app tile, its power-log events, a 404, a
// completion whose entry has gone meanwhile).
#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Positioning/Tiles/Manager/Tests/QJTilesManagerTestSupport.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileDownloadHooks.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVPower.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <optional>
#include <set>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_tiles_manager_download_tests {

using namespace tilesmanagertest;

namespace {

QJTileFileDownloadDetails detailsWith(int neighbours, bool cellIfCurrent = false,
                                      bool cellIfNotCurrent = false, bool redownload = false) {
    QJTileFileDownloadDetails d;
    d.numNeighbors = neighbours;
    d.cellIfCurrent = cellIfCurrent;
    d.cellIfNotCurrent = cellIfNotCurrent;
    d.redownload = redownload;
    d.timestamp = kNow;
    return d;
}

std::string readFile(const std::string& path) {
    return tiletest::readBytes(path);
}

struct Received {
    std::vector<int> notifications;
    std::vector<T::NotificationData> data;
};

void onNotification(int, const T::Notification& n, const T::NotificationData& d, void* context) {
    auto* received = static_cast<Received*>(context);
    received->notifications.push_back(n);
    received->data.push_back(d);
}

class QJTilesManagerDownloadTest : public QJTilesManagerTest {
protected:
    bool request(int type, double lat, double lon, const QJTileFileDownloadDetails& details,
                 const std::string& path = "") {
        bool result = false;
        onSilo([&] {
            result = fManager->requestDownload(QJTilesManager::TileType(type), lat, lon, TileId::kNoKey, path,
                                               details, fState->now);
        });
        return result;
    }
    size_t listed() {
        size_t n = 0;
        onSilo([&] { n = fManager->downloadList().size(); });
        return n;
    }
};

} // namespace

TEST_F(QJTilesManagerDownloadTest, RequestsFillTheListWithTheirNeighbourRings) {
    make(); // reachability 0: nothing is started
    ASSERT_TRUE(request(T::App, 10.25, 20.25, detailsWith(1)));
    EXPECT_EQ(listed(), 9u);
    ASSERT_TRUE(request(T::App, 40.25, 20.25, detailsWith(2)));
    EXPECT_EQ(listed(), 9u + 25u);
    // At the south-west corner of the grid the neighbours beyond it are left out.
    ASSERT_TRUE(request(T::App, -89.9, -179.9, detailsWith(1)));
    EXPECT_EQ(listed(), 34u + 4u);
    EXPECT_TRUE(fLog.contains("TILE: requestDownload, out of boundaries"));
    // A path that would leave the server directory is refused.
    for (const char* bad : {"../x", "/abs", "a//b", "a/./b", "a?b=1"})
        EXPECT_FALSE(request(T::PreloadManifest, 0, 0, detailsWith(0), bad)) << bad;
    EXPECT_EQ(listed(), 38u);
    // An inactive set answers true and lists nothing.
    onSilo([&] { set(T::App).fActive = false; });
    EXPECT_TRUE(request(T::App, 50.25, 20.25, detailsWith(1)));
    EXPECT_EQ(listed(), 38u);
}

TEST_F(QJTilesManagerDownloadTest, ASecondRequestMergesTheCellularAndRedownloadFlags) {
    make();
    ASSERT_TRUE(request(T::App, 10.25, 20.25, detailsWith(0, true, false, true)));
    QJTileFileDownloadDetails second = detailsWith(3, false, true, false);
    second.decompress = false;
    ASSERT_TRUE(request(T::App, 10.25, 20.25, second));
    onSilo([&] {
        ASSERT_EQ(fManager->downloadList().size(), 1u + 48u);
        TileId id(T::App);
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, 10.25, 20.25, 0.5, 0.5, TileId::kNoKey);
        const QJTileFileDownloadDetails& d = fManager->downloadList().at(id)->getDownloadDetails();
        EXPECT_TRUE(d.cellIfCurrent);
        EXPECT_TRUE(d.cellIfNotCurrent);
        EXPECT_TRUE(d.redownload);
        EXPECT_EQ(d.numNeighbors, 3);
        EXPECT_FALSE(d.decompress);
    });
    EXPECT_TRUE(fLog.contains("TILE: requestDownload, tileid, <private>, will be downloaded, details"));
}

TEST_F(QJTilesManagerDownloadTest, ElevationTilesNeedTheAvailabilityUnlessForced) {
    make();
    // No availability file: nothing is available.
    ASSERT_TRUE(request(T::DEM, 10.25, 20.25, detailsWith(1)));
    EXPECT_EQ(listed(), 0u);
    EXPECT_TRUE(fLog.contains("TILE: skip, no availability tile"));
    // Forced, the centre comes; the unavailable neighbours still do not.
    QJDaemonSettings::instance()->set("ForceDownloadDEMTiles", true);
    ASSERT_TRUE(request(T::DEM, 10.25, 20.25, detailsWith(1)));
    EXPECT_EQ(listed(), 1u);
}

TEST_F(QJTilesManagerDownloadTest, CleanUpCancelsAFullListAndAgeingTakesOldEntries) {
    make();
    // 16 x 25 = 400 entries: a clean-up cancels them all.
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(request(T::App, -80.0 + i * 5, 20.25, detailsWith(2)));
    ASSERT_EQ(listed(), 400u);
    onSilo([&] { fManager->cleanUpDownloadList(kNow); });
    EXPECT_EQ(listed(), 0u);
    // Entries whose request lies a maximum tile age away, before or after now, age out.
    QJTileFileDownloadDetails past = detailsWith(0), future = detailsWith(0), recent = detailsWith(0);
    past.timestamp = kNow - 604800;
    future.timestamp = kNow + 604800;
    recent.timestamp = kNow - 604799;
    ASSERT_TRUE(request(T::App, 10.25, 20.25, past));
    ASSERT_TRUE(request(T::App, 20.25, 20.25, future));
    ASSERT_TRUE(request(T::App, 30.25, 20.25, recent));
    onSilo([&] {
        QJTilesManager::DownloadList& list =
            const_cast<QJTilesManager::DownloadList&>(fManager->downloadList());
        fManager->deleteAgedDownloadItems(list, kNow);
    });
    EXPECT_EQ(listed(), 1u);
}

TEST_F(QJTilesManagerDownloadTest, WhileLockedAHeldUnreadableTileComesAgainOnlyOverWifiOrAsARedownload) {
    // The scheduler stops at its lock gate: nothing is fetched here.
    QJDaemonSettings::instance()->set("DisableTilesWhileLocked", true);
    make();
    TileId centre(T::App);
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(centre, 10.25, 20.25, 0.5, 0.5, TileId::kNoKey);
    struct Case {
        int reachability;
        bool redownload;
        size_t listedAfter;
    };
    const Case cases[] = {{2, false, 1}, {1, true, 1}, {1, false, 0}, {0, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reachability " << c.reachability << ", redownload " << c.redownload);
        onSilo([&] {
            fManager->cancelAllDownloads();
            fManager->setDataProtectionEnabled(false);
            auto held = std::make_unique<tiletest::RecordingTile>(T::App);
            held->setTileId(centre);
            held->setLocalfilename("t00000001"); // no file: not readable while locked
            set(T::App).tileFileSlot(centre) = std::move(held);
            fManager->setDataProtectionEnabled(true);
            fManager->onStatusNotification(6, c.reachability);
        });
        // One ring asked for: no neighbour is listed while locked.
        ASSERT_TRUE(request(T::App, 10.25, 20.25, detailsWith(1, false, false, c.redownload)));
        EXPECT_EQ(listed(), c.listedAfter);
        // The clean-up while locked removes nothing.
        onSilo([&] { fManager->cleanUpDownloadList(kNow); });
        EXPECT_EQ(listed(), c.listedAfter);
    }
}

TEST_F(QJTilesManagerDownloadTest, RequestsByPathAreListedOnePerPath) {
    make();
    ASSERT_TRUE(request(T::PreloadManifest, 0, 0, detailsWith(0), "manifest/a.pb"));
    ASSERT_TRUE(request(T::PreloadManifest, 0, 0, detailsWith(0), "manifest/b.pb"));
    ASSERT_TRUE(request(T::PreloadManifest, 0, 0, detailsWith(0), "manifest/a.pb"));
    onSilo([&] {
        std::vector<std::string> names;
        for (const auto& [id, tile] : fManager->downloadList())
            names.push_back(id.getServerFileName());
        EXPECT_EQ(names, (std::vector<std::string>{"/manifest/a.pb", "/manifest/b.pb"}));
    });
}

TEST_F(QJTilesManagerDownloadTest, AHeldTileWhoseDataExpiredIsListedAgainOnce) {
    make();
    TileId expired(T::App), fresh(T::App);
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(expired, 10.25, 20.25, 0.5, 0.5, TileId::kNoKey);
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(fresh, 30.25, 20.25, 0.5, 0.5, TileId::kNoKey);
    onSilo([&] {
        for (const auto& [id, dataTime] : {std::pair{expired, kNow - 1e7}, std::pair{fresh, kNow - 10}}) {
            auto held = std::make_unique<tiletest::RecordingTile>(T::App);
            held->setTileId(id);
            held->setState(400, 3600, dataTime);
            set(T::App).tileFileSlot(id) = std::move(held);
        }
        fManager->refreshTilesDataIfNeeded(set(T::App));
        fManager->refreshTilesDataIfNeeded(set(T::App));
        ASSERT_EQ(fManager->downloadList().size(), 1u);
        const auto& [id, tile] = *fManager->downloadList().begin();
        EXPECT_EQ(id, expired);
        // Its expiry is judged like the held tile's.
        EXPECT_EQ(tile->getExpirationAge(), 3600);
        EXPECT_EQ(tile->getDataTime(), set(T::App).findTileFile(expired)->getDataTime());
        const QJTileFileDownloadDetails& d = tile->getDownloadDetails();
        EXPECT_FALSE(d.cellIfCurrent || d.cellIfNotCurrent || d.redownload || d.updateMTimestamp);
        EXPECT_TRUE(d.decompress);
        EXPECT_EQ(d.numNeighbors, 0);
        EXPECT_EQ(d.timeout, -1.0);
    });
}

// The entries a fix and a refresh put on the list carry the manager's own time (the environment's), the
// time their ageing reads, whatever the real clock says.
TEST_F(QJTilesManagerDownloadTest, EntriesFromAFixAndARefreshAgeByTheEnvironmentClock) {
    make();
    TileId expired(T::App);
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(expired, -40.25, 20.25, 0.5, 0.5, TileId::kNoKey);
    onSilo([&] {
        fManager->onLocationNotification(5, at(10.25, 20.25, 50, fState->now));
        auto held = std::make_unique<tiletest::RecordingTile>(T::App);
        held->setTileId(expired);
        held->setState(400, 3600, kNow - 1e7);
        set(T::App).tileFileSlot(expired) = std::move(held);
        fManager->refreshTilesDataIfNeeded(set(T::App));
    });
    ASSERT_EQ(listed(), 10u); // the fix's tile and its ring, and the refresh
    struct Step {
        double age;
        size_t listed;
    } steps[] = {{604799, 10}, {604800, 0}};
    for (const Step& step : steps) {
        onSilo([&] {
            QJTilesManager::DownloadList& list =
                const_cast<QJTilesManager::DownloadList&>(fManager->downloadList());
            fManager->deleteAgedDownloadItems(list, kNow + step.age);
        });
        EXPECT_EQ(listed(), step.listed) << step.age;
    }
}

TEST_F(QJTilesManagerDownloadTest, TheCleanUpDropsEntriesWhoseTileIsOnDiskAndFresh) {
    make(); // reachability 0: the entries wait
    ASSERT_TRUE(request(T::App, 10.25, 20.25, detailsWith(0)));
    ASSERT_TRUE(request(T::App, 30.25, 20.25, detailsWith(0)));
    ASSERT_EQ(listed(), 2u);
    // The first tile turns up on disk meanwhile.
    std::filesystem::create_directories(appRoot());
    makeTile(appRoot() + "/t00000001", appTile(10, 20, "[1, 1, 7, 1, 1, 1, 0]"));
    onSilo([&] {
        ASSERT_TRUE(fManager->listTilesDirectory(appRoot(), T::App, kNow));
        fManager->cleanUpDownloadList(kNow);
        ASSERT_EQ(fManager->downloadList().size(), 1u);
        EXPECT_EQ(fManager->downloadList().begin()->first.latitude(), 30);
    });
    EXPECT_TRUE(fLog.contains("TILE: cleanUpDownloadList, done,  isLocked, 0, cleanedFiles, 1"));
}

TEST_F(QJTilesManagerDownloadTest, PredownloadFollowsTheAccuracyAndTimeGates) {
    make();
    struct Case {
        const char* name;
        double accuracy, at;
        size_t listedAfter;
    };
    // The app set asks for its tile and one ring; the elevation set needs a platform with its tiles and
    // the manifest set is never predownloaded.
    const Case cases[] = {
        {"accuracy 0 passes", 0, kNow, 9},
        {"within 600 s nothing new", 50, kNow + 599, 9},
        {"invalid accuracy never", -1, kNow + 700, 9},
        {"above 5000 m never", 5000.1, kNow + 700, 9},
    };
    double lat = 10.25;
    for (const Case& c : cases) {
        fState->now = c.at;
        onSilo([&] { fManager->onLocationNotification(5, at(lat, 20.25, c.accuracy, c.at)); });
        EXPECT_EQ(listed(), c.listedAfter) << c.name;
        lat += 5;
    }
    // A better location after a poor one comes through at once.
    fState->now = kNow + 800;
    onSilo([&] { fManager->onLocationNotification(5, at(lat, 20.25, 200, kNow + 800)); });
    EXPECT_EQ(listed(), 18u);
    onSilo([&] { fManager->onLocationNotification(5, at(lat + 5, 20.25, 100, kNow + 801)); });
    EXPECT_EQ(listed(), 27u);
    onSilo([&] { EXPECT_EQ(double(fManager->lastKnownLocation().horizontalAccuracy), 100); });
    // Another kind of location is only logged.
    onSilo([&] { fManager->onLocationNotification(0, at(lat + 10, 20.25, 10, kNow + 2000)); });
    EXPECT_EQ(listed(), 27u);
    EXPECT_TRUE(fLog.contains("TILE: onLocationNotification, unknown notificaiton, 0, "));
}

namespace {

// A manager whose app tiles come from a loopback server holding the gzip-compressed tile files of dir.
class QJTilesManagerTransferTest : public QJTilesManagerDownloadTest {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->set(QJFileDownload::kAllowLoopbackHTTPSetting, true);
        QJDaemonSettings::instance()->set("AppTilesServerUrl", fServer.url("/"));
        make(downloadFactory());
        onSilo([&] { fManager->onStatusNotification(6, 2); });
        // A client of the manager on its own silo.
        onSilo([&] {
            fClient = std::make_unique<T::Client>(*fManager, &onNotification, &fReceived, fUniverse);
            fClient->registerForNotification(T::kNotificationTileWasDownloaded);
            fClient->registerForNotification(T::kNotificationNoActiveDownloads);
        });
        pvtest::drain();
    }
    void TearDown() override {
        fServer.release();
        onSilo([&] { fClient.reset(); });
        pvtest::drain();
    }
    // The channels' file downloads (none: the manager's own).
    virtual QJTilesManager::DownloadFactory downloadFactory() { return {}; }

    // The gzip-compressed app tile with corner (lat, lon), served under its tile's server path.
    void serve(double lat, double lon) {
        const std::string path = fRoot.path("served.tile");
        makeTile(path, appTile(lat, lon, "[1, 1, 7, 1, 1, 1, 0]"), true);
        TileId id(T::App);
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, lat, lon, 0.5, 0.5, TileId::kNoKey);
        std::lock_guard<std::mutex> lock(fFilesMutex);
        fFiles["/1/143441/v1" + id.getServerFileName() + ".gz"] = readFile(path);
    }

    // The body the server answers with 200 for the tile with corner (lat, lon), whatever it holds.
    void serveBody(double lat, double lon, const std::string& body) {
        TileId id(T::App);
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, lat, lon, 0.5, 0.5, TileId::kNoKey);
        std::lock_guard<std::mutex> lock(fFilesMutex);
        fFiles["/1/143441/v1" + id.getServerFileName() + ".gz"] = body;
    }
    size_t downloadsAnnounced() {
        size_t n = 0;
        onSilo([&] { n = size_t(std::count(fReceived.notifications.begin(), fReceived.notifications.end(), 0)); });
        return n;
    }

    std::mutex fFilesMutex;
    std::map<std::string, std::string> fFiles;
    pvtest::HTTPServer fServer{[this](const pvtest::HTTPServer::Request& r) {
        std::lock_guard<std::mutex> lock(fFilesMutex);
        auto it = fFiles.find(r.target);
        return it == fFiles.end() ? pvtest::HTTPServer::answer(404)
                                  : pvtest::HTTPServer::answer(200, it->second);
    }};
    Received fReceived;
    std::unique_ptr<T::Client> fClient;
};

} // namespace

TEST_F(QJTilesManagerTransferTest, ADownloadedAppTileIsInstalledAndAnnounced) {
    serve(10, 20);
    ASSERT_TRUE(request(T::App, 10.25, 20.25, detailsWith(0)));
    pvtest::drain();
    ASSERT_EQ(fServer.requests().size(), 1u);
    EXPECT_EQ(fServer.requests()[0].target.rfind("/1/143441/v1/", 0), 0u);
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(set(T::App).fTilesMap.size(), 1u);
    const auto answer = lookup(T::App, 10.25, 20.25);
    ASSERT_TRUE(answer.found);
    EXPECT_TRUE(exists(answer.path));
    ASSERT_FALSE(fReceived.data.empty());
    auto downloaded = std::find(fReceived.notifications.begin(), fReceived.notifications.end(), 0);
    ASSERT_NE(downloaded, fReceived.notifications.end());
    const T::NotificationData& d = fReceived.data[size_t(downloaded - fReceived.notifications.begin())];
    EXPECT_TRUE(d.tileHeaderParsed);
    EXPECT_EQ(d.tileType, int(T::App));
    EXPECT_EQ(d.absoluteLocalFilename, answer.path);
    // The pass after the completion finds both channels idle.
    EXPECT_EQ(fReceived.notifications.back(), 1);
    std::vector<uint32_t> ids;
    ASSERT_TRUE(apps(10 + 1.5 * 0.0005, 20 + 1.5 * 0.0005, 100, false, ids));
    EXPECT_EQ(ids, std::vector<uint32_t>{7});
    onSilo([&] {
        QJTilesManagerTileStats stats;
        fManager->getTileStats(stats);
        EXPECT_EQ(set(T::App).fDownloadCount, 0);
    });
}

TEST_F(QJTilesManagerTransferTest, PowerLoggingSeesTheStartAndTheCompletionOfATransfer) {
    QJDaemonSettings::instance()->set("QJWattlogEnable", true);
    QJWattlogResetForTesting();
    QJWattlogInit();
    serve(10, 20);
    ASSERT_TRUE(request(T::App, 10.25, 20.25, detailsWith(0)));
    pvtest::drain();
    const std::vector<QJWattlogEvent> events = QJWattlogSentEventsForTesting();
    QJDaemonSettings::instance()->remove("QJWattlogEnable");
    QJWattlogResetForTesting();
    auto boolean = [](const QJWattlogEvent& e, const char* key) {
        auto b = e.payload->valueForKeyAs<PVBoolean>(key);
        return b ? std::optional<bool>(b->value()) : std::nullopt;
    };
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "vantaged");
    ASSERT_TRUE(events[0].payload->valueForKeyAs<PVString>("getTile"));
    const std::string file = events[0].payload->valueForKeyAs<PVString>("getTile")->str();
    EXPECT_EQ(file.find('/'), std::string::npos) << "the local file name, not its path";
    EXPECT_EQ(boolean(events[0], "isCurrentTile"), false);
    EXPECT_EQ(boolean(events[0], "isAllowCellular"), false);
    EXPECT_EQ(boolean(events[0], "protection"), false);
    EXPECT_EQ(events[1].name, "vantaged");
    ASSERT_TRUE(events[1].payload->valueForKeyAs<PVString>("gotTile"));
    EXPECT_EQ(events[1].payload->valueForKeyAs<PVString>("gotTile")->str(), file);
    EXPECT_EQ(boolean(events[1], "success"), true);
    EXPECT_EQ(boolean(events[1], "protection"), false);
}

// A server that answers 200 with something that is not a tile (a portal's page, an error text) has
// given no tile: nothing is installed, the tile stays listed, and the real one is fetched on a later pass.
TEST_F(QJTilesManagerTransferTest, ABodyThatIsNoTileIsNotInstalledAndTheTileIsFetchedAgain) {
    const struct {
        std::string body;
        double lat;
    } cases[] = {
        {"<html><body>Sign in to the network</body></html>", 10},
        {"{\"error\": \"service unavailable\", \"retry\": true}", 30},
    };
    size_t announced = 0;
    double now = kNow;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        serveBody(c.lat, 20, c.body);
        ASSERT_TRUE(request(T::App, c.lat + 0.25, 20.25, detailsWith(0)));
        ASSERT_TRUE(pvtest::waitUntil([&] { return downloadsAnnounced() == announced + 1; }));
        pvtest::drain();
        onSilo([&] { EXPECT_FALSE(fReceived.data[fReceived.notifications.size() - 2].tileHeaderParsed); });
        EXPECT_FALSE(lookup(T::App, c.lat + 0.25, 20.25).found);
        EXPECT_EQ(listed(), 1u);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(appRoot()))
            EXPECT_NE(readFile(entry.path().string()), c.body) << entry.path();

        serve(c.lat, 20);
        now += 60;
        onSilo([&] { fManager->checkDownloadSchedule(now); });
        ASSERT_TRUE(pvtest::waitUntil([&] { return downloadsAnnounced() == announced + 2; }));
        pvtest::drain();
        EXPECT_TRUE(lookup(T::App, c.lat + 0.25, 20.25).found);
        EXPECT_EQ(listed(), 0u);
        announced += 2;
    }
}

TEST_F(QJTilesManagerTransferTest, A404MarksTheTileMissingAndKeepsItListed) {
    ASSERT_TRUE(request(T::App, 10.25, 20.25, detailsWith(0)));
    pvtest::drain();
    EXPECT_EQ(fServer.requests().size(), 1u);
    EXPECT_EQ(listed(), 1u);
    const auto answer = lookup(T::App, 10.25, 20.25);
    EXPECT_FALSE(answer.found);
    EXPECT_TRUE(answer.isTileNotExistingOnServer);
    ASSERT_FALSE(fReceived.data.empty());
    EXPECT_EQ(fReceived.notifications.front(), 0);
    EXPECT_FALSE(fReceived.data.front().tileHeaderParsed);
    // Never tried again.
    onSilo([&] { fManager->checkDownloadSchedule(kNow + 100000); });
    pvtest::drain();
    EXPECT_EQ(fServer.requests().size(), 1u);
}

TEST_F(QJTilesManagerTransferTest, TheChannelRulesChooseSmallForCellularAndLargeOtherwise) {
    fServer.hold();
    // Reachability 1, not broadband: nothing starts.
    fState->broadband = false;
    onSilo([&] { fManager->onStatusNotification(6, 1); });
    ASSERT_TRUE(request(T::App, 10.25, 20.25, detailsWith(0, false, true)));
    ASSERT_TRUE(request(T::App, 30.25, 20.25, detailsWith(0, false, true)));
    ASSERT_TRUE(request(T::App, 50.25, 20.25, detailsWith(0)));
    pvtest::drain();
    EXPECT_TRUE(fLog.contains("no download on none broadband cellular connections"));
    onSilo([&] { EXPECT_FALSE(fManager->smallDownload().inUse || fManager->largeDownload().inUse); });
    // Broadband cellular: the first flagged tile takes Small, the second waits though Large is idle, the
    // unflagged one needs a large connection.
    fState->broadband = true;
    onSilo([&] {
        fManager->checkDownloadSchedule(kNow);
        EXPECT_TRUE(fManager->smallDownload().inUse);
        EXPECT_FALSE(fManager->largeDownload().inUse);
        EXPECT_EQ(fManager->getNumOfActiveDownloads(), 1u);
    });
    // With Wi-Fi the unflagged tile goes over Large.
    onSilo([&] {
        fManager->onStatusNotification(6, 2);
        EXPECT_TRUE(fManager->largeDownload().inUse);
        EXPECT_EQ(fManager->getNumOfActiveDownloads(), 2u);
    });
    EXPECT_TRUE(fLog.contains("TILE: checkDownloadSchedule, rule, IsOkToDownloadLarge"));
}

TEST_F(QJTilesManagerTransferTest, ATransferKeepsTheDeviceAwakeUntilItsCompletion) {
    auto held = [] {
        size_t n = 0;
        for (const std::string& name : PVPower::names())
            n += name.find("QJHttpRequest") != std::string::npos;
        return n;
    };
    const size_t before = held();
    fServer.hold();
    serve(10, 20);
    ASSERT_TRUE(request(T::App, 10.25, 20.25, detailsWith(0)));
    ASSERT_TRUE(fServer.waitForRequests(1));
    EXPECT_EQ(held(), before + 1);
    fServer.release();
    ASSERT_TRUE(pvtest::waitUntil([&] {
        size_t installed = 0;
        onSilo([&] { installed = set(T::App).fTilesMap.size(); });
        return installed == 1;
    }));
    pvtest::drain();
    EXPECT_EQ(held(), before);
}

TEST_F(QJTilesManagerTransferTest, ACompletionWhoseEntryAgedOutFreesItsChannel) {
    fServer.hold();
    ASSERT_TRUE(request(T::App, 10.25, 20.25, detailsWith(0)));
    ASSERT_TRUE(fServer.waitForRequests(1));
    onSilo([&] {
        EXPECT_TRUE(fManager->largeDownload().inUse);
        QJTilesManager::DownloadList& list =
            const_cast<QJTilesManager::DownloadList&>(fManager->downloadList());
        fManager->deleteAgedDownloadItems(list, kNow + 700000);
        EXPECT_TRUE(list.empty());
    });
    fServer.release();
    pvtest::drain();
    onSilo([&] { EXPECT_FALSE(fManager->largeDownload().inUse); });
    EXPECT_TRUE(fLog.contains("TileMgr, where did this download request come from?"));
    // The channel serves the next request.
    serve(30, 20);
    ASSERT_TRUE(request(T::App, 30.25, 20.25, detailsWith(0)));
    pvtest::drain();
    EXPECT_EQ(set(T::App).fTilesMap.size(), 1u);
}

// The service's end with a transfer on its way: the transfer is cancelled and its file deleted; what
// still reaches the manager afterwards (reachability, the paired phone, fixes, requests, the lock, its
// timer, the clean-up, a reset, a second end) is handled, but nothing is fetched any more.
TEST_F(QJTilesManagerTransferTest, AfterTheEndNotificationsAreHandledButNothingIsFetched) {
    serve(10, 20);
    serve(30, 20);
    fServer.hold();
    ASSERT_TRUE(request(T::App, 10.25, 20.25, detailsWith(0)));
    ASSERT_TRUE(fServer.waitForRequests(1));
    onSilo([&] {
        fManager->setLastKnownLocation(at(10.25, 20.25, 10, kNow));
        fManager->shutdown();
        EXPECT_TRUE(fManager->downloadList().empty());
        EXPECT_EQ(fManager->largeDownload().download, nullptr);
    });
    fServer.release();
    pvtest::drain();
    onSilo([&] {
        fManager->onStatusNotification(6, 2);
        fManager->onCompanionNotification(5, true);
        fManager->onLocationNotification(5, at(30.25, 20.25, 10, kNow));
        EXPECT_TRUE(
            fManager->requestDownload(T::App, 30.25, 20.25, TileId::kNoKey, "", detailsWith(0), kNow));
        fManager->onDataProtectionNotification(0, 0);
        fManager->onExpiredLocationTimerFired();
        fManager->onDataProtectionNotification(0, 1);
        fManager->onCleanupAgedTiles();
    });
    pvtest::drain();
    onSilo([&] {
        EXPECT_FALSE(fManager->downloadList().empty());
        fManager->onClientNotification(0, 0);
        fManager->shutdown();
    });
    pvtest::drain();
    EXPECT_EQ(fServer.requests().size(), 1u);
    EXPECT_EQ(set(T::App).fTilesMap.size(), 0u);
    EXPECT_TRUE(fLog.contains("TILE: checkDownloadSchedule, both download requests null, shutdown?"));
}

namespace {

class QJTilesManagerCompletionOrderTest : public QJTilesManagerTransferTest {
protected:
    QJTilesManager::DownloadFactory downloadFactory() override { return fHooks.factory(); }
    tiletest::TileDownloadHooks fHooks;
};

} // namespace

// A finished transfer whose list was cancelled before its completion steps ran (a location reset, a full
// list) belongs to nobody: the transfer the channel runs by then is another tile's, and must go on.
TEST_F(QJTilesManagerCompletionOrderTest, ACompletionFromBeforeACancelLeavesTheChannelsNextTransferAlone) {
    serve(10, 20);
    serve(30, 20);
    fHooks.afterCompletion = [this] {
        fManager->clearLocationInformation();
        fServer.hold();
        ASSERT_TRUE(
            fManager->requestDownload(T::App, 30.25, 20.25, TileId::kNoKey, "", detailsWith(0), fState->now));
        fManager->checkDownloadSchedule(fState->now);
        EXPECT_TRUE(fManager->largeDownload().inUse);
    };
    ASSERT_TRUE(request(T::App, 10.25, 20.25, detailsWith(0)));
    ASSERT_TRUE(fServer.waitForRequests(2, 10)) << "the second tile's transfer never reached the server";
    // The first transfer's two completion steps run (the held transfer keeps a drain from ending).
    onSilo([] {});
    onSilo([] {});
    onSilo([&] {
        EXPECT_FALSE(fHooks.afterCompletion);
        EXPECT_TRUE(fManager->largeDownload().inUse) << "the second tile's transfer was stopped";
        EXPECT_EQ(fManager->getNumOfActiveDownloads(), 1u);
    });
    fServer.release();
    ASSERT_TRUE(pvtest::waitUntil([&] { return downloadsAnnounced() == 1; }));
    pvtest::drain();
    EXPECT_TRUE(lookup(T::App, 30.25, 20.25).found);
    EXPECT_FALSE(lookup(T::App, 10.25, 20.25).found);
    EXPECT_EQ(fServer.requests().size(), 2u);
    onSilo([&] {
        for (size_t i = 0; i < fReceived.notifications.size(); ++i) {
            if (fReceived.notifications[i] == 0) {
                EXPECT_TRUE(fReceived.data[i].tileHeaderParsed)
                    << "a completion announced for the wrong tile";
            }
        }
    });
}

}  // namespace qj_tiles_manager_download_tests
