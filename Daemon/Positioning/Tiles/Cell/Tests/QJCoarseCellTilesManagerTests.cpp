// The coarse-cell tiles manager: the lookup of a location area in the world tile of its family, ageing
// to one tile per set, and a background run on the watch that chains the transfers until nothing is
// left, or until the scheduler asks it to defer.
#include "Daemon/Positioning/Tiles/Cell/QJCoarseCellTilesManager.h"
#include "Daemon/Positioning/Tiles/Cell/Tests/QJCellTilesTestSupport.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <map>
#include <mutex>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_coarse_cell_tiles_manager_tests {

using namespace celltilestest;

namespace {

// The base fixture's fManager stays null here because make() is not called; fCoarse uses the same
// silo, universe and environment state in its place.
class QJCoarseCellTilesTest : public CellTilesTest {
protected:
    ~QJCoarseCellTilesTest() override {
        // This body runs before the base destructor, so the coarse manager is released on its silo
        // and its queued work drained first; the scheduler, shared by the process, is cleared
        // after that.
        onSilo([&] { fCoarse.reset(); });
        pvtest::drain();
        PVBackgroundActivityScheduler::reset();
    }
    // On the manager's silo: a second young tile of first's set under a key (a request may carry one),
    // used more recently than first.
    void addKeyedTwin(QJTilesSet& set, const QJTileFile& first) {
        // The twin exists in memory alone, since no file is written for it. Its id differs from
        // first's only in skey, which gives it a second slot in the same set, and it copies
        // first's expiration so that age cannot decide between the two.
        auto second = QJTilesManagerUtility::allocateTile(T::CoarseGSM, &fCoarse->downloadPolicy());
        TileId keyed = first.getTileId();
        keyed.skey = 5;
        second->setTileId(keyed);
        second->copyExpiration(first);
        // The tests mark first at kNow - 100, so the twin was used 90 seconds later. The second
        // flag is the one that marks a tile as gone from the server, and it stays false here.
        second->onDownloadCompleted(false, false, kNow - 10);
        set.tileFileSlot(keyed) = std::move(second);
    }
    void makeCoarse() {
        onSilo([&] {
            fCoarse =
                std::make_shared<QJCoarseCellTilesManager>(fUniverse, std::make_unique<TestExternal>(fState));
        });
        pvtest::drain();
    }
    void unlockCoarse() {
        onSilo([&] { fCoarse->onDataProtectionNotification(0, 1); });
        pvtest::drain();
    }
    bool find(const QJCell& cell, QJDaemonLocation& out) {
        bool found = false;
        onSilo([&] {
            QJCoarseCellTilesManager::SearchContext context;
            found = fCoarse->getLocationByCell(cell, {}, context, out);
        });
        return found;
    }
    std::shared_ptr<QJCoarseCellTilesManager> fCoarse;
};

} // namespace

// Takes the lookup through its refusals and its answers: no index while locked, a match per family
// after the unlock, radio technologies that get no answer, and last a manager built with the
// feature switched off.
TEST_F(QJCoarseCellTilesTest, TheLocationAreaOfACellInItsFamilysWorldTile) {
    place("/coarse-gsm", "t00000001",
          cellTile("coarse", -90, -180, TileId::kNoKey,
                   "[310, 410, 7, 0, 0, 0], [310, 410, 8, 65535, 65535, 255]"));
    place("/coarse-lte", "t00000002",
          cellTile("coarse", -90, -180, TileId::kNoKey, "[310, 410, 9, 100, 200, 3]"));
    place("/coarse-cdma", "t00000003",
          cellTile("coarse", -90, -180, TileId::kNoKey, "[310, 22, 33, 100, 200, 4]"));
    makeCoarse();
    QJDaemonLocation out;
    EXPECT_FALSE(find(gsmCell(310, 410, 7, 1), out));
    EXPECT_TRUE(fLog.contains("index is not available"));
    unlockCoarse();

    ASSERT_TRUE(find(gsmCell(310, 410, 7, 1), out));
    // A world tile divides 180 by 360 degrees into 65536 steps each way, and the answer is the
    // middle of a step. Step 0 gives -90 + 0.5 * 180 / 65536, about -89.99863, and -180 + 0.5 *
    // 360 / 65536, about -179.99725.
    EXPECT_DOUBLE_EQ(double(out.coordinate.latitude), -90 + 0.5 * 180 / 65536);
    EXPECT_DOUBLE_EQ(double(out.coordinate.longitude), -180 + 0.5 * 360 / 65536);
    EXPECT_EQ(double(out.horizontalAccuracy), 0.0);
    EXPECT_EQ(out.type, kQJLocationTypeLAC);
    EXPECT_EQ(out.integrity, 50u);
    ASSERT_TRUE(find(gsmCell(310, 410, 8, 1), out));
    // The entry's last number comes back times 1000: 255 becomes 255000, and below 3 and 4 become
    // 3000 and 4000.
    EXPECT_EQ(double(out.horizontalAccuracy), 255000.0);
    ASSERT_TRUE(find(lteCell(310, 410, 9, 1), out));
    EXPECT_EQ(double(out.horizontalAccuracy), 3000.0);
    // The entry's second and third numbers are matched with SID 22 and NID 33. The last argument,
    // the cell's own number, appears in no coarse entry and plays no part in the match.
    ASSERT_TRUE(find(cdmaCell(310, 22, 33, 1), out)) << "MCC, SID, NID";
    EXPECT_EQ(double(out.horizontalAccuracy), 4000.0);

    // The cleared log lets the next check prove a message's absence: the hybrid technology is
    // refused without a getLocationByCell line, whereas the two after it each leave a message.
    fLog.clear();
    EXPECT_FALSE(find(cdmaCell(310, 22, 33, 1, Tel::kRatCDMAHybrid), out));
    EXPECT_FALSE(fLog.contains("getLocationByCell"));
    EXPECT_FALSE(find(gsmCell(310, 410, 7, 1, Tel::kRatSCDMA), out));
    EXPECT_TRUE(fLog.contains("TILE: no tiles for"));
    EXPECT_FALSE(find(gsmCell(310, 410, 7, 1, Tel::kRatInvalid), out));
    EXPECT_TRUE(fLog.contains("CoarseTile, getLocationByCell, un-supported cell type"));

    // The tile files stay on disk and the same cell was found above, so the refusal comes from the
    // setting, changed before the new manager is built.
    QJDaemonSettings::instance()->set("CellTilesActive", false);
    onSilo([&] { fCoarse.reset(); });
    makeCoarse();
    unlockCoarse();
    EXPECT_FALSE(find(gsmCell(310, 410, 7, 1), out));
    EXPECT_TRUE(fLog.contains("are not active"));
}

// Two passes at two times: the first removes a tile for exceeding the limit of one per set, the
// second, 93 days later, removes the lone LTE tile for its age.
TEST_F(QJCoarseCellTilesTest, AnAgeingPassLeavesOneTilePerSet) {
    place("/coarse-gsm", "t00000001",
          cellTile("coarse", -90, -180, TileId::kNoKey, "[310, 410, 7, 0, 0, 0]"));
    place("/coarse-lte", "t00000002",
          cellTile("coarse", -90, -180, TileId::kNoKey, "[310, 410, 7, 0, 0, 0]"));
    makeCoarse();
    unlockCoarse();
    onSilo([&] {
        // A second young tile of the set (a request may carry a key), used more recently than the first.
        QJTilesSet& gsm = fCoarse->getTilesSet(T::CoarseGSM);
        ASSERT_EQ(gsm.fTilesMap.size(), 1u);
        QJTileFile& first = *gsm.fTilesMap.begin()->second;
        first.onDownloadCompleted(false, false, kNow - 100);
        addKeyedTwin(gsm, first);
        fCoarse->deleteAgedTiles(kNow);
    });
    pvtest::drain();
    onSilo([&] {
        QJTilesSet& gsm = fCoarse->getTilesSet(T::CoarseGSM);
        ASSERT_EQ(gsm.fTilesMap.size(), 1u) << "the idler of two young tiles goes";
        EXPECT_EQ(gsm.fTilesMap.begin()->first.skey, 5u);
        EXPECT_TRUE(fLog.contains("limits"));
        EXPECT_TRUE(fLog.contains("\"msg\":\"QJCoarseCellTilesManager::agedTileDeleter\""))
            << "each pass ends with its timing record";
        EXPECT_EQ(fCoarse->getTilesSet(T::CoarseLTE).fTilesMap.size(), 1u);
        fCoarse->deleteAgedTiles(kNow + 8035200);
    });
    pvtest::drain();
    onSilo(
        [&] { EXPECT_EQ(fCoarse->getTilesSet(T::CoarseLTE).fTilesMap.size(), 0u) << "an ancient one goes"; });
}

// Here the limit picks a tile that the server no longer has. It leaves fTilesMap as in the test
// above, but the file on disk stays.
TEST_F(QJCoarseCellTilesTest, TheIdlerTileTheServerLacksLeavesTheListButKeepsItsFile) {
    const std::string gsm = place("/coarse-gsm", "t00000001",
                                  cellTile("coarse", -90, -180, TileId::kNoKey, "[310, 410, 7, 0, 0, 0]"));
    makeCoarse();
    unlockCoarse();
    onSilo([&] {
        QJTilesSet& set = fCoarse->getTilesSet(T::CoarseGSM);
        ASSERT_EQ(set.fTilesMap.size(), 1u);
        QJTileFile& first = *set.fTilesMap.begin()->second;
        first.onDownloadCompleted(false, true, kNow - 100); // the server has it no more
        ASSERT_FALSE(first.existsOnServer());
        addKeyedTwin(set, first);
        fCoarse->deleteAgedTiles(kNow);
    });
    pvtest::drain();
    onSilo([&] {
        QJTilesSet& set = fCoarse->getTilesSet(T::CoarseGSM);
        ASSERT_EQ(set.fTilesMap.size(), 1u);
        EXPECT_EQ(set.fTilesMap.begin()->first.skey, 5u);
    });
    EXPECT_TRUE(exists(gsm)) << "only a tile the server has loses its file to the limit";
}

// The reset cannot act while the device is locked, so clearOnIndex() remembers it; the unlock
// builds the index, deletes what was there and then lists the downloads.
TEST_F(QJCoarseCellTilesTest, AResetBeforeTheFirstUnlockDeletesTheIndexedTilesAndFetchesThemAgain) {
    const std::string gsm = place("/coarse-gsm", "t00000001",
                                  cellTile("coarse", -90, -180, TileId::kNoKey, "[310, 410, 7, 0, 0, 0]"));
    makeCoarse();
    onSilo([&] { fCoarse->onClientNotification(0, 0); });
    pvtest::drain();
    EXPECT_TRUE(exists(gsm)) << "nothing is read or deleted while locked";
    onSilo([&] { EXPECT_TRUE(fCoarse->clearOnIndex()); });
    unlockCoarse();
    EXPECT_FALSE(exists(gsm));
    EXPECT_TRUE(fLog.contains("TileCoarse, clear on index"));
    onSilo([&] {
        // The first index uses the flag up; left set, it would ask the next one to delete the
        // tiles again.
        EXPECT_FALSE(fCoarse->clearOnIndex());
        EXPECT_EQ(fCoarse->getTilesSet(T::CoarseGSM).fTilesMap.size(), 0u);
        EXPECT_EQ(fCoarse->downloader().downloadList().size(), 3u) << "one world tile per family again";
    });
}

TEST_F(QJCoarseCellTilesTest, IndexingKeepsTileNamesAndLeftAsidesAndDeletesTheRest) {
    const std::string directory = root() + "/coarse-gsm";
    const std::string tile = place("/coarse-gsm", "t00000001",
                                   cellTile("coarse", -90, -180, TileId::kNoKey, "[310, 410, 7, 0, 0, 0]"));
    struct Case {
        const char* name;
        // The two names with an ending of their own stay; junk goes, and so does t0000001, which
        // has seven digits after the t where the tile placed above has eight.
        bool kept;
    } cases[] = {{"notes.ignore", true}, {"state.plist", true}, {"junk", false}, {"t0000001", false}};
    for (const Case& c : cases) {
        std::FILE* f = std::fopen((directory + "/" + c.name).c_str(), "w");
        ASSERT_NE(f, nullptr) << c.name;
        std::fclose(f);
    }
    makeCoarse();
    unlockCoarse();
    EXPECT_TRUE(exists(tile));
    for (const Case& c : cases)
        EXPECT_EQ(exists(directory + "/" + c.name), c.kept) << c.name;
    onSilo([&] { EXPECT_EQ(fCoarse->getTilesSet(T::CoarseGSM).fTilesMap.size(), 1u); });
}

TEST_F(QJCoarseCellTilesTest, LocationServicesOffDeleteTheTilesAndOnListsThemAgain) {
    const std::string gsm = place("/coarse-gsm", "t00000001",
                                  cellTile("coarse", -90, -180, TileId::kNoKey, "[310, 410, 7, 0, 0, 0]"));
    makeCoarse();
    unlockCoarse();
    // Nothing is drained between the calls and the checks: on an indexed manager the notification
    // deletes the file and empties the set and the download list before it returns.
    onSilo([&] {
        fCoarse->onClientNotification(4, 0);
        EXPECT_FALSE(exists(gsm));
        EXPECT_EQ(fCoarse->getTilesSet(T::CoarseGSM).fTilesMap.size(), 0u);
        EXPECT_EQ(fCoarse->downloader().downloadList().size(), 0u);
        EXPECT_FALSE(fCoarse->clearOnIndex()) << "indexed already";
        fCoarse->onClientNotification(4, 1);
        EXPECT_EQ(fCoarse->downloader().downloadList().size(), 3u);
    });
}

namespace {

// A watch whose coarse tiles come from a loopback server.
class QJCoarseCellTilesBackgroundTest : public QJCoarseCellTilesTest {
protected:
    // The watch flag and both settings are in place before makeCoarse(), and the served files
    // before the unlock, since building the manager registers the activity and unlocking lists the
    // downloads. The scheduler is emptied first, so the last check sees this manager's
    // registration alone.
    void SetUp() override {
        PVBackgroundActivityScheduler::reset();
        fState->watch = fWatch;
        QJDaemonSettings::instance()->set(QJFileDownload::kAllowLoopbackHTTPSetting, true);
        QJDaemonSettings::instance()->set("CellTilesServerUrl", fServer.url(""));
        // Three paths, one per family, serve the same content. The file on disk is rewritten on
        // each round and read straight back into fFiles.
        for (const char* path : {"/6/v1", "/7/v1", "/8/v1"}) {
            const std::string file = fRoot.path("served.tile");
            tiletest::makeTile(file, cellTile("coarse", -90, -180, TileId::kNoKey, "[310, 410, 7, 0, 0, 1]"),
                               true);
            // The server name is derived from the world tile's extent, 180 by 360 degrees, with no
            // key. The id keeps the GSM type on every round; the path in front of the name tells
            // the families apart.
            TileId id{T::CoarseGSM};
            QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, 0, 0, 180, 360, TileId::kNoKey);
            fFiles[std::string(path) + id.getServerFileName() + ".gz"] = tiletest::readBytes(file);
        }
        makeCoarse();
        onSilo([&] {
            fCoarse->onStatusNotification(6, 2);
            fCoarse->onClientNotification(4, 1);
        });
        unlockCoarse(); // indexes and lists the three tiles
        onSilo([&] { EXPECT_EQ(fCoarse->downloader().downloadList().size(), 3u); });
        EXPECT_EQ(bool(PVBackgroundActivityScheduler::activity("com.veltrix.location.CoarseCellTiles")), fWatch)
            << "the repeating activity is the watch's";
    }
    // Counts the tiles in the manager's sets, not files on disk, and enters the silo by itself, so
    // tests call it from outside a silo block.
    size_t stored() {
        size_t n = 0;
        onSilo([&] {
            for (int type : {T::CoarseGSM, T::CoarseCDMA, T::CoarseLTE})
                n += fCoarse->getTilesSet(type).fTilesMap.size();
        });
        return n;
    }
    // The transfers cross a real socket: wait for the outcome, with a deadline.
    bool runEnded() {
        return pvtest::waitUntil([&] {
            bool ended = false;
            onSilo([&] { ended = !fCoarse->isCtsInProgress(); });
            return ended;
        });
    }

    bool fWatch = true;
    std::map<std::string, std::string> fFiles;
    // The handler looks up the request target in fFiles, so the map is declared before the server
    // and is to be edited before transfers start. A target it does not hold gets a 404.
    pvtest::HTTPServer fServer{[this](const pvtest::HTTPServer::Request& r) {
        auto it = fFiles.find(r.target);
        return it == fFiles.end() ? pvtest::HTTPServer::answer(404)
                                  : pvtest::HTTPServer::answer(200, it->second);
    }};
};

} // namespace

TEST_F(QJCoarseCellTilesBackgroundTest, ARunChainsTransfersUntilDone) {
    onSilo([&] {
        EXPECT_FALSE(fCoarse->checkDownloadSchedule(kNow, false)) << "on the watch only in the background";
    });
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow("com.veltrix.location.CoarseCellTiles"));
    // The last tile being stored and the run being closed are two events, so each has its own
    // wait.
    ASSERT_TRUE(pvtest::waitUntil([&] { return stored() == 3; }));
    ASSERT_TRUE(runEnded());
    // Three requests for three tiles: none was asked for twice.
    EXPECT_EQ(fServer.requests().size(), 3u);
    EXPECT_TRUE(fLog.contains("TileCts, coarsecell, setting, DONE"));
    onSilo([&] { EXPECT_FALSE(fCoarse->isCtsInProgress()); });
    EXPECT_EQ(PVBackgroundActivityScheduler::activity("com.veltrix.location.CoarseCellTiles")->state(),
              kPVBackgroundActivityStateWait)
        << "done, waiting for its next interval";
}

TEST_F(QJCoarseCellTilesBackgroundTest, ADeferEndsTheRunEarly) {
    // Set before the run starts, yet one tile of the three is stored: the wish to defer is heeded
    // after a transfer, not before the first.
    PVBackgroundActivityScheduler::setShouldDefer(true);
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow("com.veltrix.location.CoarseCellTiles"));
    ASSERT_TRUE(runEnded());
    EXPECT_EQ(stored(), 1u);
    EXPECT_TRUE(fLog.contains("TileCts, coarsecell, setting, DEFER"));
    onSilo([&] { EXPECT_FALSE(fCoarse->isCtsInProgress()); });
}

// A transfer cancelled by clearing never reports its end: the run it belonged to ends then, or the
// activity stayed open for good and no coarse tile came down on the watch again.
TEST_F(QJCoarseCellTilesBackgroundTest, ClearingDuringARunsTransferEndsTheRun) {
    struct Case {
        const char* name;
        int notification, status;
        size_t storedAfter; // a reset lists the tiles again: the run goes on with them
    } cases[] = {{"location services off", 4, 0, 0u}, {"reset", 0, 0, 3u}};
    auto activity = PVBackgroundActivityScheduler::activity("com.veltrix.location.CoarseCellTiles");
    ASSERT_TRUE(activity);
    // The number of requests the server has had so far; the next run's first request is one more.
    // It is read again from the server after each case, since the reset lets its run send several.
    size_t requests = 0;
    for (const Case& c : cases) {
        onSilo([&] { fCoarse->onClientNotification(4, 1); }); // on again after the first case
        // The server withholds its answer from here until release(), so the transfer is still
        // under way when the notification arrives.
        fServer.hold();
        ASSERT_TRUE(PVBackgroundActivityScheduler::runNow("com.veltrix.location.CoarseCellTiles")) << c.name;
        ASSERT_TRUE(fServer.waitForRequests(++requests)) << c.name;
        onSilo([&] {
            EXPECT_TRUE(fCoarse->isCtsInProgress()) << c.name;
            fCoarse->onClientNotification(c.notification, c.status);
        });
        // The answer is let go after the clearing, so it comes too late for the cancelled
        // transfer.
        fServer.release();
        ASSERT_TRUE(pvtest::waitUntil([&] { return stored() == c.storedAfter; })) << c.name;
        ASSERT_TRUE(runEnded()) << c.name;
        EXPECT_EQ(activity->state(), kPVBackgroundActivityStateWait) << c.name << ": the run is closed";
        requests = fServer.requests().size();
    }
}

TEST_F(QJCoarseCellTilesTest, TheWatchRegistersItsRepeatingActivityAndTakesItsPhoneConnection) {
    PVBackgroundActivityScheduler::reset();
    QJDaemonSettings::instance()->set("TileCtsInterval", int64_t(60));
    fState->watch = true;
    makeCoarse();
    auto activity = PVBackgroundActivityScheduler::activity("com.veltrix.location.CoarseCellTiles");
    ASSERT_TRUE(activity);
    PVDictionaryRef criteria = activity->copyCriteria();
    using namespace PVBackgroundActivityCriteria;
    double interval = 0, grace = 0;
    ASSERT_TRUE(criteria->valueForKeyAs<PVNumber>(kInterval));
    ASSERT_TRUE(criteria->valueForKeyAs<PVNumber>(kInterval)->getDouble(interval));
    ASSERT_TRUE(criteria->valueForKeyAs<PVNumber>(kGracePeriod)->getDouble(grace));
    EXPECT_EQ(interval, 3600.0);
    // An eighth of 3600 is 450 seconds, under the floor of 15 minutes, so the floor of 900
    // applies.
    EXPECT_EQ(grace, 900.0) << "an eighth of the interval, at least 15 minutes";
    struct Flag {
        const char* key;
        bool value;
    } flags[] = {{kRepeating, true}, {kAllowBattery, false}, {kRequireNetworkConnectivity, true}};
    for (const Flag& f : flags) {
        ASSERT_TRUE(criteria->valueForKeyAs<PVBoolean>(f.key)) << f.key;
        EXPECT_EQ(criteria->valueForKeyAs<PVBoolean>(f.key)->value(), f.value) << f.key;
    }
    ASSERT_TRUE(criteria->valueForKeyAs<PVString>(kPriority));
    EXPECT_EQ(criteria->valueForKeyAs<PVString>(kPriority)->str(), kPriorityMaintenance);

    unlockCoarse();
    onSilo([&] {
        EXPECT_FALSE(fCoarse->downloader().isLargeConnectivity());
        fCoarse->onCompanionNotification(5, true);
        EXPECT_TRUE(fCoarse->downloader().isLargeConnectivity()) << "the phone's connection, on the watch";
    });
    // Nothing is drained before the next check: the activity is removed while the manager is being
    // released.
    onSilo([&] { fCoarse.reset(); });
    EXPECT_FALSE(PVBackgroundActivityScheduler::activity("com.veltrix.location.CoarseCellTiles"))
        << "shutdown unregisters it";
}

namespace {

// The context pointer is the one given when the client was built and has to be a vector of exactly
// this type. The data is copied into it, so it can be read after the callback returns.
void onCoarseNotification(int, const QJCoarseCellTilesManager_Type::Notification&,
                          const QJCoarseCellTilesManager_Type::NotificationData& d, void* context) {
    static_cast<std::vector<QJCoarseCellTilesManager_Type::NotificationData>*>(context)->push_back(d);
}

// Off the watch: the pre-download lists the three tiles and asks for a download opportunity; the
// scheduling callback starts them one after the other and every end is announced to the clients.
class QJCoarseCellTilesTransferTest : public QJCoarseCellTilesBackgroundTest {
protected:
    // fWatch is cleared before the base SetUp() runs, so the manager is built without the
    // repeating activity. The client registers before a test starts the transfers, so no end is
    // missed.
    void SetUp() override {
        fWatch = false;
        QJCoarseCellTilesBackgroundTest::SetUp();
        onSilo([&] {
            fClient = std::make_unique<QJCoarseCellTilesManager_Type::Client>(*fCoarse, &onCoarseNotification,
                                                                              &fReceived, fUniverse);
            fClient->registerForNotification(QJCoarseCellTilesManager_Type::kNotificationTileWasDownloaded);
        });
        pvtest::drain();
    }
    void TearDown() override {
        // The client refers to the manager, so it goes first, on the silo; the base destructor
        // releases the manager later.
        onSilo([&] { fClient.reset(); });
        pvtest::drain();
    }
    size_t received() {
        size_t n = 0;
        onSilo([&] { n = fReceived.size(); });
        return n;
    }
    std::vector<QJCoarseCellTilesManager_Type::NotificationData> fReceived;
    std::unique_ptr<QJCoarseCellTilesManager_Type::Client> fClient;
};

} // namespace

TEST_F(QJCoarseCellTilesTransferTest, EachTransferEndIsAnnouncedAndTheTileAnswers) {
    // The coarse-cdma tile is not on the server.
    for (auto it = fFiles.begin(); it != fFiles.end();)
        it = it->first.rfind("/8/v1", 0) == 0 ? fFiles.erase(it) : std::next(it);
    EXPECT_GE(fState->scheduled, 1) << "listing asks for a download opportunity";
    onSilo([&] { fCoarse->onScheduledTileDownloadsCallback(0); });
    // Three ends are expected although one path answers 404, since a failed transfer is announced
    // as well.
    ASSERT_TRUE(pvtest::waitUntil([&] { return received() == 3; }));
    // Keyed by tile type because this test does not fix the order in which transfers end; three
    // keys from three notifications also rule out a duplicate.
    std::map<int32_t, QJCoarseCellTilesManager_Type::NotificationData> byType;
    onSilo([&] {
        for (const auto& d : fReceived)
            byType[d.tileType] = d;
    });
    ASSERT_EQ(byType.size(), 3u);
    struct Case {
        int32_t type;
        const char* path;
        const char* directory;
        bool parsed;
    } cases[] = {{T::CoarseGSM, "/6/v1", "/coarse-gsm", true},
                 {T::CoarseCDMA, "/8/v1", "/coarse-cdma", false},
                 {T::CoarseLTE, "/7/v1", "/coarse-lte", true}};
    for (const Case& c : cases) {
        const auto& d = byType[c.type];
        EXPECT_EQ(d.tileHeaderParsed, c.parsed) << c.type;
        EXPECT_EQ(d.serverUrl, fServer.url("") + c.path) << c.type;
        EXPECT_FALSE(d.serverFilename.empty()) << c.type;
        EXPECT_EQ(d.absoluteLocalFilename.rfind(root() + c.directory + "/", 0), 0u)
            << d.absoluteLocalFilename;
        // The size is above zero only for the tiles that arrived, while the failed transfer still
        // carries its server name and local path.
        EXPECT_EQ(d.tileSize > 0, c.parsed) << c.type;
        EXPECT_FALSE(d.isCurrent) << c.type;
    }
    EXPECT_EQ(stored(), 2u);
    EXPECT_TRUE(fLog.contains("@TileList, coarse-gsm, add, llsw,")) << "the stored download on the tile list";
    QJDaemonLocation out;
    // No tile was placed on disk here, so the answer comes from the download: the served entry
    // ends in 1, which gives 1000.
    ASSERT_TRUE(find(gsmCell(310, 410, 7, 1), out));
    EXPECT_EQ(double(out.horizontalAccuracy), 1000.0);
}

}  // namespace qj_coarse_cell_tiles_manager_tests
