// The cell tiles manager: indexing at the first unlock and clearing, the background activity's
// interval, whole transfers from a loopback server (a stored tile and its notification, a missing tile,
// a completion whose entry aged meanwhile, one queued from before a cancel, the power assertion of a
// transfer, the traffic of one that cannot be unpacked), protection while locked and the upkeep of the sets.
#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Diagnostics/QJDebugBytes.h"
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Positioning/Tiles/Cell/Tests/QJCellTilesTestSupport.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileDownloadHooks.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Device/PVPower.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <map>
#include <mutex>

#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_cell_tiles_manager_tests {

using namespace celltilestest;

namespace {

constexpr uint64_t kKey = (uint64_t(310) << 16) | 410;

struct Received {
    std::vector<QJCellTilesManager_Type::NotificationData> data;
};

void onNotification(int, const QJCellTilesManager_Type::Notification&,
                    const QJCellTilesManager_Type::NotificationData& d, void* context) {
    static_cast<Received*>(context)->data.push_back(d);
}

class QJCellTilesManagerTest : public CellTilesTest {};

} // namespace

TEST_F(QJCellTilesManagerTest, AResetBeforeTheFirstUnlockClearsAtIndexingAndServicesOffDeleteAll) {
    const std::string a = place("/gsm", "t00000001", cellTile("gsm", 10, 20, kKey, "[1, 2, 0, 0, 1]"));
    make();
    onSilo([&] { fManager->onClientNotification(0, 0); });
    EXPECT_TRUE(exists(a)) << "nothing is deleted before the index";
    onSilo([&] { EXPECT_TRUE(fManager->clearOnIndex()); });
    unlock();
    EXPECT_FALSE(exists(a));
    onSilo([&] { EXPECT_FALSE(fManager->clearOnIndex()); });
    EXPECT_TRUE(fLog.contains("TileCell, clear on index"));

    const std::string b = place("/lte", "t00000002", cellTile("lte", 10, 20, kKey, "[1, 2, 0, 0, 1]"));
    onSilo([&] {
        fManager->indexTiles(set(T::LTE), kNow);
        fManager->onClientNotification(4, 1);
    });
    EXPECT_TRUE(exists(b));
    onSilo([&] { fManager->onClientNotification(4, 2); });
    EXPECT_FALSE(exists(b)) << "location services off delete every cell tile";
    EXPECT_EQ(set(T::LTE).fTilesMap.size(), 0u);
}

TEST_F(QJCellTilesManagerTest, TwoFilesOfOneIdLeaveOneTile) {
    place("/cdma", "t00000001", cellTile("cdma", 10, 20, kKey, "[1, 2, 0, 0, 1]"));
    place("/cdma", "t00000002", cellTile("cdma", 10, 20, kKey, "[1, 2, 0, 0, 2]"));
    place("/cdma", "stray.bin", cellTile("cdma", 10, 20, kKey, "[1, 2, 0, 0, 2]"));
    make();
    unlock();
    EXPECT_EQ(set(T::CDMA).fTilesMap.size(), 1u);
    EXPECT_FALSE(exists(root() + "/cdma/stray.bin")) << "a file that is not a tile's is deleted";
}

TEST_F(QJCellTilesManagerTest, TheBackgroundActivityIntervalAndTheTimerDelay) {
    struct Case {
        int64_t minutes;
        double interval, grace;
    };
    for (const Case& c :
         {Case{0, 25200, 1800}, Case{-5, 25200, 1800}, Case{60, 3600, 900}, Case{240, 14400, 1800}}) {
        const auto [interval, grace] = QJCellTilesManager::ctsIntervalAndGrace(c.minutes);
        EXPECT_EQ(interval, c.interval) << c.minutes;
        EXPECT_EQ(grace, c.grace) << c.minutes;
    }
    make();
    onSilo([&] {
        fManager->onLocationNotification(5, at(10, 20, 50, kNow - 3600));
        EXPECT_DOUBLE_EQ(fManager->expiredLocationTimerDelay(kNow), 10800 - 3600 + 20);
        EXPECT_DOUBLE_EQ(fManager->expiredLocationTimerDelay(kNow + 9000), double(0.17f) * 10800)
            << "never sooner than 0.17 x grace (1836 s)";
    });
}

TEST_F(QJCellTilesManagerTest, LockingUnprotectsTheTilesAroundARecentLocationOnly) {
    place("/gsm", "t00000001", cellTile("gsm", 10, 20, kKey, "[1, 2, 0, 0, 1]"));
    place("/gsm", "t00000002", cellTile("gsm", 40, 40, kKey, "[1, 2, 0, 0, 1]"));
    make();
    unlock();
    struct Case {
        double stamp;
        size_t unprotected;
    };
    // Recent; older than the grace (minus 60 s); stamped in the future (beyond the 60 s allowance).
    for (const Case& c : {Case{kNow - 100, 1}, Case{kNow - 10741, 0}, Case{kNow + 3600, 0}}) {
        onSilo([&] { fManager->onLocationNotification(5, at(11, 21, 50, c.stamp)); });
        lock();
        EXPECT_EQ(set(T::GSM).getUnprotectedCount(), c.unprotected) << c.stamp;
        onSilo([&] { EXPECT_EQ(fManager->expiredLocationTimerFireDate() < 1e300, c.unprotected > 0); });
        unlock();
    }
}

// A tile near the location whose file cannot be unprotected (it went from the disc) is logged by its
// id and left protected; the pass goes on.
TEST_F(QJCellTilesManagerTest, ATileThatCannotBeUnprotectedIsLoggedAndLeftOut) {
    const std::string gone = place("/gsm", "t00000001", cellTile("gsm", 10, 20, kKey, "[1, 2, 0, 0, 1]"));
    make();
    unlock();
    onSilo([&] { fManager->onLocationNotification(5, at(11, 21, 50, kNow - 100)); });
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    lock();
    EXPECT_EQ(set(T::GSM).getUnprotectedCount(), 0u);
    EXPECT_TRUE(fLog.contains("CellTile, updateProtectionClass, failed unlocking tileid, "));
    EXPECT_TRUE(fLog.contains("TILE: updateProtectionClass, done, isAboutToLock, 1, numOfUnProtectedTiles, 0"));
}

namespace {

// The manager on the virtual clock: its expired-location timer is the real persistent timer.
class QJCellTilesProtectionTest : public QJCellTilesManagerTest {
protected:
    QJCellTilesProtectionTest() {
        fClock.setAbsoluteTime(kNow);
        fState->processClock = true;
    }
    ~QJCellTilesProtectionTest() override {
        // Before the virtual clock goes: the manager's timer belongs to it.
        onSilo([&] { fManager.reset(); });
        pvtest::drain();
    }
    void advance(double seconds) {
        fClock.advance(seconds);
        pvtest::drain();
    }
    double time() const { return fClock.absoluteTime(); }
    void located(double lat, double lon, double accuracy) {
        onSilo([&] { fManager->onLocationNotification(5, at(lat, lon, accuracy, time())); });
    }
    int near() {
        int protection = 0;
        onSilo([&] {
            TileId id{T::GSM};
            QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, 10, 20, 2, 2, kKey);
            protection = int(set(T::GSM).findTileFile(id)->getProtectionClass());
        });
        return protection;
    }
    size_t readable() {
        size_t count = 0;
        onSilo([&] { count = set(T::GSM).getUnprotectedCount(); });
        return count;
    }

    pvtest::VirtualClockScope fClock;
};

} // namespace

// While the device stays locked, a location check at most every 330 s (sooner when the accuracy improved
// on one above 100 m) protects again the tile the location left.
TEST_F(QJCellTilesProtectionTest, AMovedLocationProtectsTheTileItLeftAtTheNextCheck) {
    place("/gsm", "t00000001", cellTile("gsm", 10, 20, kKey, "[1, 2, 0, 0, 1]"));
    place("/gsm", "t00000002", cellTile("gsm", 40, 40, kKey, "[1, 2, 0, 0, 1]"));
    make();
    unlock();
    struct Case {
        double accuracy; // of the locations near the tile
        double after;    // seconds from the check near the tile to the location far from it
        bool protectedAgain;
    };
    for (const Case& c : {Case{50, 300, false}, Case{50, 331, true}, Case{500, 100, true}}) {
        located(11, 21, c.accuracy);
        lock();
        ASSERT_EQ(readable(), 1u);
        ASSERT_EQ(near(), int(QJTileFile::kClassC));
        advance(400);
        located(11, 21, c.accuracy); // a check that keeps the tile readable
        EXPECT_EQ(readable(), 1u);
        advance(c.after);
        fLog.clear();
        located(41, 41, 50);
        EXPECT_EQ(readable(), c.protectedAgain ? 0u : 1u) << c.accuracy << " " << c.after;
        EXPECT_EQ(near() <= int(QJTileFile::kClassB), c.protectedAgain) << c.accuracy << " " << c.after;
        EXPECT_EQ(fLog.contains("TILE: updateProtectionClass, location moved, locking tileid"), c.protectedAgain);
        onSilo([&] { EXPECT_EQ(fManager->expiredLocationTimerFireDate() > 1e300, c.protectedAgain); });
        unlock();
        advance(400);
    }
}

// The expired-location timer, armed at every lock (also after an unlock cancelled it), protects every
// tile left readable once the location is older than the grace period, and not before.
TEST_F(QJCellTilesProtectionTest, TheExpiredLocationTimerProtectsEverythingOnceTheGraceEnds) {
    place("/gsm", "t00000001", cellTile("gsm", 10, 20, kKey, "[1, 2, 0, 0, 1]"));
    make();
    unlock();
    for (int round = 0; round < 2; ++round) {
        located(11, 21, 50);
        const double stamp = time();
        lock();
        ASSERT_EQ(readable(), 1u) << round;
        if (round == 0) {
            advance(600);
            unlock(); // cancels the timer
            advance(60);
            continue;
        }
        advance(9000);
        EXPECT_EQ(near(), int(QJTileFile::kClassC)) << "within the grace";
        for (int i = 0; i < 40 && readable() > 0; ++i) {
            advance(100);
            EXPECT_TRUE(readable() > 0 || time() >= stamp + 10800 - 60) << "not before the grace ends";
        }
        EXPECT_EQ(readable(), 0u);
        EXPECT_LE(near(), int(QJTileFile::kClassB));
        EXPECT_LE(time(), stamp + 10800 + 20 + 1836 + 100);
        EXPECT_TRUE(fLog.contains("TileCell, Timer, 1, locked, 1"));
    }
}

// A tile that comes in readable while the device is locked (a download near a recent location) is
// protected again when the grace of that location ends, also when no tile was readable before it.
TEST_F(QJCellTilesProtectionTest, ATileThatArrivesReadableWhileLockedIsProtectedWhenTheGraceEnds) {
    place("/gsm", "t00000001", cellTile("gsm", 10, 20, kKey, "[1, 2, 0, 0, 1]"));
    make();
    unlock();
    located(41, 41, 50);
    lock();
    ASSERT_EQ(readable(), 0u);
    advance(400);
    located(11, 21, 50); // the check while locked finds nothing readable: no timer
    const double stamp = time();
    onSilo([&] {
        QJTilesSet& gsm = set(T::GSM);
        fManager->lockTileIfNeeded(*gsm.begin()->second, gsm, time(), "download");
    });
    ASSERT_EQ(readable(), 1u);
    ASSERT_EQ(near(), int(QJTileFile::kClassC));
    onSilo([&] { EXPECT_LT(fManager->expiredLocationTimerFireDate(), 1e300) << "the grace's end is armed"; });
    for (int i = 0; i < 150 && readable() > 0; ++i)
        advance(100);
    EXPECT_EQ(readable(), 0u);
    EXPECT_LE(near(), int(QJTileFile::kClassB));
    EXPECT_GE(time(), stamp + 10800 - 60);
}

// While locked the lookup finds cells only in the tiles left readable around the location.
TEST_F(QJCellTilesProtectionTest, WhileLockedOnlyTheReadableTilesAreSearched) {
    place("/gsm", "t00000001", cellTile("gsm", 10, 20, kKey, "[7, 99, 0, 0, 1]"));
    place("/gsm", "t00000002", cellTile("gsm", 40, 40, kKey, "[8, 98, 0, 0, 1]"));
    make();
    unlock();
    located(11, 21, 50);
    lock();
    struct Case {
        QJCell cell;
        bool found;
    };
    for (const Case& c : {Case{gsmCell(310, 410, 7, 99), true}, Case{gsmCell(310, 410, 8, 98), false}}) {
        QJDaemonLocation out;
        bool found = false;
        onSilo([&] {
            QJCellTilesManager::SearchContext context;
            found = fManager->getLocationByCell(c.cell, {}, context, out);
        });
        EXPECT_EQ(found, c.found) << c.cell.toString();
    }
    EXPECT_TRUE(fLog.contains("TILE: getLocationByCellFromTile, in tile, accessible, 0"));
}

TEST_F(QJCellTilesManagerTest, ASetOf53TilesLosesThreeAndAnOldLocationTouchesNothing) {
    place("/gsm", "t00000001", cellTile("gsm", 88, 178, kKey, "[1, 2, 0, 0, 1]"));
    make();
    unlock();
    onSilo([&] {
        QJTilesSet& gsm = set(T::GSM);
        ASSERT_EQ(gsm.fTilesMap.size(), 1u);
        // 53 young tiles with the indexed tile's data time, used one second apart.
        std::unique_ptr<QJTileFile> model = std::move(gsm.fTilesMap.begin()->second);
        gsm.fTilesMap.clear();
        for (int i = 0; i < 53; ++i) {
            auto tile = QJTilesManagerUtility::allocateTile(T::GSM, &fManager->downloadPolicy());
            TileId id{T::GSM};
            QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, -80 + 2 * i, 0, 2, 2, kKey);
            tile->setTileId(id);
            tile->copyExpiration(*model);
            tile->onDownloadCompleted(false, false, kNow - 1000 + i); // the later, the more recently used
            gsm.tileFileSlot(id) = std::move(tile);
        }
        fManager->deleteAgedTiles(kNow);
    });
    pvtest::drain();
    onSilo([&] {
        QJTilesSet& gsm = set(T::GSM);
        EXPECT_EQ(gsm.fTilesMap.size(), 50u);
        TileId first{T::GSM};
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(first, -80, 0, 2, 2, kKey);
        EXPECT_FALSE(gsm.containsTile(first)) << "the least recently used go";
        fLog.clear();
        fManager->updateTileLocationRelevancy(at(-79, 1, 50, kNow - 3601));
        EXPECT_TRUE(fLog.contains("TILE: location not relevant"));
        EXPECT_FALSE(fLog.contains("TILE: updating mtime"));
    });
}

// The relevancy check records the use of the tile under the location (stored under its operator area's
// key); the clean-up then deletes the tile left unused for "MaxTileAge" and ages the known-cells cache.
TEST_F(QJCellTilesManagerTest, TheTileUnderTheLocationStaysAndTheCleanUpAgesTheRest) {
    place("/gsm", "t00000001", cellTile("gsm", 10, 20, kKey, "[1, 2, 0, 0, 1]"));
    place("/gsm", "t00000002", cellTile("gsm", 40, 40, kKey, "[7, 99, 0, 0, 1]"));
    make();
    unlock();
    QJDaemonLocation out;
    onSilo([&] {
        QJCellTilesManager::SearchContext context;
        ASSERT_TRUE(fManager->getLocationByCell(gsmCell(310, 410, 7, 99), {}, context, out));
        EXPECT_EQ(static_cast<QJCellTilesManager::LocationCache*>(set(T::GSM).fKnownEntriesCache.get())->size(), 1u);
    });
    fState->now = kNow + 604800 - 1000;
    onSilo([&] { fManager->onLocationNotification(5, at(11, 21, 50, fState->now)); });
    EXPECT_TRUE(fLog.contains("TILE: updating mtime, 1, type, 2"));
    fState->now = kNow + 604800 + 10;
    onSilo([&] { fManager->onCleanupAgedTiles(); });
    pvtest::drain();
    onSilo([&] {
        QJTilesSet& gsm = set(T::GSM);
        EXPECT_EQ(gsm.fTilesMap.size(), 1u);
        TileId kept{T::GSM};
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(kept, 10, 20, 2, 2, kKey);
        EXPECT_TRUE(gsm.containsTile(kept)) << "the tile the location used";
        EXPECT_EQ(static_cast<QJCellTilesManager::LocationCache*>(gsm.fKnownEntriesCache.get())->size(), 0u) << "the cached cell aged out";
    });
    EXPECT_TRUE(fLog.contains("TileCell, Cleanup"));
}

TEST_F(QJCellTilesManagerTest, StatsCountFromOneReportToTheNext) {
    place("/gsm", "t00000001", cellTile("gsm", 10, 20, kKey, "[1, 2, 0, 0, 1]"));
    make();
    unlock();
    onSilo([&] {
        set(T::GSM).fDownloadCount = 2;
        set(T::LTE).fSmallConnectivityDownloadCount = 1;
        auto first = fManager->getTileStats();
        EXPECT_EQ(first.cellTilesDownloaded, 2);
        EXPECT_EQ(first.cellTilesDownloaded3G, 1);
        EXPECT_EQ(first.cellTilesCached, 1);
        auto second = fManager->getTileStats();
        EXPECT_EQ(second.cellTilesDownloaded, 0);
        EXPECT_EQ(second.cellTilesCached, 1);
    });
}

namespace {

// A manager whose tiles come from a loopback server.
class QJCellTilesTransferTest : public QJCellTilesManagerTest {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->set(QJFileDownload::kAllowLoopbackHTTPSetting, true);
        QJDaemonSettings::instance()->set("CellTilesServerUrl", fServer.url(""));
        make(downloadFactory());
        unlock();
        onSilo([&] {
            fManager->onStatusNotification(6, 2);
            fManager->onClientNotification(4, 1);
            fClient = std::make_unique<QJCellTilesManager_Type::Client>(*fManager, &onNotification,
                                                                        &fReceived, fUniverse);
            fClient->registerForNotification(QJCellTilesManager_Type::kNotificationTileWasDownloaded);
        });
        pvtest::drain();
    }
    virtual QJCellTilesManager::DownloadFactory downloadFactory() { return {}; }
    void TearDown() override {
        fServer.release();
        onSilo([&] { fClient.reset(); });
        pvtest::drain();
    }
    void serve(double lat, double lon, const std::string& entries) {
        const std::string path = fRoot.path("served.tile");
        tiletest::makeTile(path, cellTile("gsm", lat, lon, kKey, entries), true);
        TileId id{T::GSM};
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, lat, lon, 2, 2, kKey);
        std::lock_guard<std::mutex> lock(fFilesMutex);
        fFiles["/3/v1" + id.getServerFileName() + ".gz"] = tiletest::readBytes(path);
    }
    bool request(double lat, double lon) {
        bool result = false;
        onSilo([&] { result = fManager->requestDownload(T::GSM, lat, lon, kKey, fState->now); });
        return result;
    }
    bool schedule() {
        bool started = false;
        onSilo([&] { started = fManager->checkDownloadSchedule(fState->now, false); });
        return started;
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
    std::unique_ptr<QJCellTilesManager_Type::Client> fClient;
};

} // namespace

TEST_F(QJCellTilesTransferTest, ADownloadedTileIsStoredAnnouncedAndFound) {
    QJDaemonSettings::instance()->set("QJWattlogEnable", true);
    QJWattlogResetForTesting();
    QJWattlogInit();
    serve(10, 20, "[7, 99, 100, 200, 4]");
    onSilo([&] { fManager->downloader().cancelAllDownloads(); });
    ASSERT_TRUE(request(10.5, 20.5));
    EXPECT_EQ(fState->scheduled, 1) << "listing asks for a download opportunity";
    onSilo([&] { fManager->onScheduledTileDownloadsCallback(1); });
    pvtest::drain();
    for (int i = 0; i < 50 && fReceived.data.size() < 9; ++i)
        pvtest::drain();
    ASSERT_EQ(fReceived.data.size(), 9u) << "the tile and its ring, one after the other";
    size_t parsed = 0;
    for (const auto& d : fReceived.data)
        if (d.tileHeaderParsed) {
            ++parsed;
            EXPECT_EQ(d.tileType, T::GSM);
            EXPECT_GT(d.tileSize, 0);
        }
    EXPECT_EQ(parsed, 1u) << "the ring is not on the server";
    EXPECT_EQ(set(T::GSM).fTilesMap.size(), 1u);
    QJDaemonLocation out;
    ASSERT_TRUE(lookup(gsmCell(310, 410, 7, 99), {}, out));
    EXPECT_EQ(double(out.horizontalAccuracy), 4000.0);

    // Power logging saw each transfer start and end, the stored tile as the one success.
    const std::vector<QJWattlogEvent> events = QJWattlogSentEventsForTesting();
    QJDaemonSettings::instance()->remove("QJWattlogEnable");
    QJWattlogResetForTesting();
    int starts = 0, completions = 0, successes = 0;
    for (const QJWattlogEvent& e : events) {
        EXPECT_EQ(e.name, "vantaged");
        if (e.payload->containsKey("getTile")) {
            ++starts;
            EXPECT_TRUE(e.payload->containsKey("isCurrentTile"));
            EXPECT_TRUE(e.payload->containsKey("isAllowCellular"));
        } else if (e.payload->containsKey("gotTile")) {
            ++completions;
            auto success = e.payload->valueForKeyAs<PVBoolean>("success");
            ASSERT_TRUE(success);
            successes += success->value() ? 1 : 0;
            EXPECT_TRUE(e.payload->containsKey("protection"));
        }
    }
    EXPECT_EQ(starts, 9);
    EXPECT_EQ(completions, 9);
    EXPECT_EQ(successes, 1);
}

// The server's bytes name their tile in their header; an answer naming another tile than the one asked
// for, or none on the grid, is refused as a failed transfer: it neither ends the daemon nor replaces the
// tile it names.
TEST_F(QJCellTilesTransferTest, AnAnswerWhoseHeaderNamesAnotherTileIsRefused) {
    TileId asked{T::GSM}, other{T::GSM};
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(asked, 10.5, 20.5, 2, 2, kKey);
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(other, 30.5, 30.5, 2, 2, kKey);
    // The other tile is held first, from its own answer.
    serve(30, 30, "[7, 99, 100, 200, 4]");
    onSilo([&] { fManager->downloader().cancelAllDownloads(); });
    ASSERT_TRUE(request(30.5, 30.5));
    ASSERT_TRUE(schedule());
    ASSERT_TRUE(pvtest::waitUntil([&] {
        bool held = false;
        onSilo([&] { held = set(T::GSM).containsTile(other); });
        return held;
    }));
    std::string otherFile;
    onSilo([&] { otherFile = set(T::GSM).findTileFile(other)->getPath(); });
    ASSERT_TRUE(exists(otherFile));

    for (const double lat : {1600.0, 30.0}) { // indexes off the grid, then another tile's header
        SCOPED_TRACE(lat);
        const std::string path = fRoot.path("wrong.tile");
        tiletest::makeTile(path, cellTile("gsm", lat, 30, kKey, "[7, 99, 100, 200, 4]"), true);
        {
            std::lock_guard<std::mutex> lock(fFilesMutex);
            fFiles["/3/v1" + asked.getServerFileName() + ".gz"] = tiletest::readBytes(path);
        }
        const size_t before = fServer.requests().size();
        onSilo([&] { fManager->downloader().cancelAllDownloads(); });
        fState->now += 100000;
        ASSERT_TRUE(request(10.5, 20.5));
        ASSERT_TRUE(schedule());
        ASSERT_TRUE(fServer.waitForRequests(before + 1));
        for (int i = 0; i < 50; ++i)
            pvtest::drain();
        onSilo([&] {
            const QJTilesSet& s = set(T::GSM);
            EXPECT_FALSE(s.containsTile(asked));
            ASSERT_TRUE(s.containsTile(other));
            EXPECT_EQ(s.findTileFile(other)->getTileId(), other);
            EXPECT_EQ(s.fTilesMap.size(), 1u);
        });
        EXPECT_TRUE(exists(otherFile)) << "the tile the answer named keeps its file";
    }
}

// Likewise an answer whose header carries another key than the one asked for: stored under the asked id,
// its own id was not in the map, and a locked device near it ended the daemon when it was unprotected.
TEST_F(QJCellTilesTransferTest, AnAnswerWithAnotherKeyIsRefusedWhileLockedNearIt) {
    TileId asked{T::GSM};
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(asked, 10.5, 20.5, 2, 2, kKey);
    const std::string path = fRoot.path("wrongkey.tile");
    tiletest::makeTile(path, cellTile("gsm", 10, 20, kKey + 1, "[7, 99, 100, 200, 4]"), true);
    {
        std::lock_guard<std::mutex> lock(fFilesMutex);
        fFiles["/3/v1" + asked.getServerFileName() + ".gz"] = tiletest::readBytes(path);
    }
    onSilo([&] { fManager->onLocationNotification(5, at(10.5, 20.5, 50, fState->now - 10)); });
    lock();
    onSilo([&] { fManager->downloader().cancelAllDownloads(); });
    ASSERT_TRUE(request(10.5, 20.5));
    ASSERT_TRUE(schedule());
    ASSERT_TRUE(fServer.waitForRequests(1));
    for (int i = 0; i < 50; ++i)
        pvtest::drain();
    onSilo([&] {
        EXPECT_FALSE(set(T::GSM).containsTile(asked));
        EXPECT_EQ(set(T::GSM).fTilesMap.size(), 0u);
    });
    EXPECT_TRUE(fLog.contains("TileFile, onDownloadCompleted, tile header names another tile"));
}

TEST_F(QJCellTilesTransferTest, ATransferKeepsTheDeviceAwakeUntilItEnds) {
    serve(10, 20, "[7, 99, 100, 200, 4]");
    onSilo([&] { fManager->downloader().cancelAllDownloads(); });
    fServer.hold();
    ASSERT_TRUE(request(10.5, 20.5));
    ASSERT_TRUE(schedule());
    ASSERT_TRUE(fServer.waitForRequests(1));
    ASSERT_EQ(PVPower::count(), 1u) << "held while the tile's transfer runs";
    EXPECT_NE(PVPower::names().at(0).find("QJHttpRequest"), std::string::npos);
    // Ended by the next start or, after the last one, by the manager's going.
    onSilo([&] { fManager->shutdown(); });
    EXPECT_EQ(PVPower::count(), 0u);
}

TEST_F(QJCellTilesTransferTest, AWholeTransferCountsAsTrafficEvenWhenItCannotBeUnpacked) {
    TileId id{T::GSM};
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, 10.5, 20.5, 2, 2, kKey);
    serve(10, 20, "[7, 99, 100, 200, 4]");
    std::string body;
    {
        std::lock_guard<std::mutex> lock(fFilesMutex);
        std::string& served = fFiles.at("/3/v1" + id.getServerFileName() + ".gz");
        served.resize(served.size() / 2); // a gzip stream cut short
        body = served;
    }
    onSilo([&] { fManager->downloader().cancelAllDownloads(); });
    ASSERT_TRUE(request(10.5, 20.5));
    ASSERT_TRUE(schedule());
    int32_t responses = 0, bytes = 0;
    const bool counted = pvtest::waitUntil([&] {
        onSilo([&] {
            QJDebugBytes& counters = *set(T::GSM).fDebugBytes;
            MutexLock lock(counters);
            responses = counters.responses();
            bytes = counters.bytesReceived();
        });
        return responses > 0;
    });
    ASSERT_TRUE(counted) << "the transfer succeeded; only unpacking it failed";
    EXPECT_EQ(responses, 1);
    EXPECT_EQ(bytes, int32_t(body.size()));
    onSilo([&] { EXPECT_FALSE(set(T::GSM).containsTile(id)) << "and nothing was stored"; });
}

TEST_F(QJCellTilesTransferTest, AMissingTileResetsTheRetryStateAndAnAgedCompletionFreesTheSlot) {
    onSilo([&] { fManager->downloadPolicy().recordFailure(kNow - 10000); });
    ASSERT_TRUE(request(30.5, 30.5)); // no file: 404, "does not exist"
    EXPECT_TRUE(schedule());
    for (int i = 0; i < 50 && fServer.requests().size() < 9; ++i)
        pvtest::drain();
    pvtest::drain();
    onSilo(
        [&] { EXPECT_EQ(fManager->downloadPolicy().failureCount(), 0u) << "-1100 resets the retry state"; });
    // The listed tile the server lacks is asked for again after two weeks, not before.
    TileId missing{T::GSM};
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(missing, 30.5, 30.5, 2, 2, kKey);
    onSilo([&] {
        QJTileFile& tile = *fManager->downloader().downloadList().at(missing);
        EXPECT_FALSE(tile.existsOnServer());
        EXPECT_FALSE(tile.canRequestBasedOnAttempts(true, 1.0f, fState->now + 3600));
        EXPECT_TRUE(tile.canRequestBasedOnAttempts(true, 1.0f, fState->now + 1209600));
    });

    // A completion whose entry aged out during its transfer still frees the slot.
    fServer.hold();
    fState->now = kNow + 10;
    onSilo([&] { fManager->downloader().cancelAllDownloads(); });
    ASSERT_TRUE(request(50.5, 50.5));
    EXPECT_TRUE(schedule());
    ASSERT_TRUE(fServer.waitForRequests(fServer.requests().size()));
    onSilo([&] {
        fManager->downloader().deleteAgedDownloads(kNow + 10 + 604800);
        EXPECT_TRUE(fManager->downloader().downloadList().empty());
    });
    fServer.release();
    for (int i = 0; i < 50; ++i)
        pvtest::drain();
    EXPECT_TRUE(fLog.contains("@TileError, tile not on download list"));
    onSilo([&] { EXPECT_EQ(fManager->downloader().downloadStartTime(), 0) << "the slot is free again"; });
}

namespace {

class QJCellTilesCompletionOrderTest : public QJCellTilesTransferTest {
protected:
    QJCellTilesManager::DownloadFactory downloadFactory() override {
        return [factory = fHooks.factory()](const std::shared_ptr<QJSilo>& silo,
                                            QJFileDownload::Callback callback,
                                            void* context) { return factory(silo, callback, context, true); };
    }
    tiletest::TileDownloadHooks fHooks;
};

} // namespace

// A finished transfer whose list was cancelled before its completion step ran (a location reset) belongs
// to nobody: the transfer the reused download runs by then is another tile's, which must go on.
TEST_F(QJCellTilesCompletionOrderTest, ACompletionFromBeforeACancelLeavesTheNextTransferAlone) {
    serve(10, 20, "[7, 99, 100, 200, 4]");
    onSilo([&] { fManager->downloader().cancelAllDownloads(); });
    TileId running{T::GSM};
    fHooks.afterCompletion = [&] {
        fManager->clearLocationInformation();
        fServer.hold();
        fManager->onClientNotification(4, 1);
        EXPECT_TRUE(fManager->requestDownload(T::GSM, 40.5, 40.5, kKey, fState->now));
        EXPECT_TRUE(fManager->checkDownloadSchedule(fState->now, false));
        for (const auto& [id, state] : fManager->downloader().requestStates())
            if (state.isDownloadInProgress)
                running = id;
    };
    ASSERT_TRUE(request(10.5, 20.5));
    EXPECT_TRUE(schedule());
    // The held transfer keeps a drain from ending: the completion is polled for.
    ASSERT_TRUE(pvtest::pollUntil([&] {
        bool done = false;
        onSilo([&] { done = !fHooks.afterCompletion; });
        return done;
    }));
    // The first transfer's queued completion step runs now.
    onSilo([] {});
    onSilo([&] {
        ASSERT_TRUE(running.isValid());
        const auto& states = fManager->downloader().requestStates();
        ASSERT_TRUE(states.count(running));
        EXPECT_TRUE(states.at(running).isDownloadInProgress) << "the next tile's transfer was taken as done";
        EXPECT_NE(fManager->downloader().downloadStartTime(), 0);
        const QJTileFile& tile = *fManager->downloader().downloadList().at(running);
        EXPECT_EQ(tile.getLastDownloadAttemptTime(), 0) << "a failed attempt was recorded for it";
    });
}

}  // namespace qj_cell_tiles_manager_tests
