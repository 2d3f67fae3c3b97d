// The tile downloader against a recording environment: the first-unlock gate, the centre tile and its
// ring, the lock rules, the connectivity rules of the cell policies, retries, clean-up and ageing.
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Positioning/Tiles/Cell/QJTileDownloader.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTilesSet.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_tile_downloader_tests {

namespace {

using T = QJTilesManager_Type;
// The tests pass this fixed value as the time, so limits such as 599 against 600 seconds are plain
// arithmetic, independent of the real clock.
constexpr double kNow = 800000000;

// Each call to startDownload appends to all three vectors, even when accept is false, so one index
// describes one call across them.
struct RecordingExternal : QJITileDownloaderExternal {
    bool acceptsCompanionConnectivity(PVAbsoluteTime) override { return watch; }
    bool startDownload(QJTileFile& tile, const std::string& url, QJFileDownload*,
                       bool allowCellular) override {
        started.push_back(tile.getTileId());
        urls.push_back(url);
        cellular.push_back(allowCellular);
        return accept;
    }
    bool watch = false;
    bool accept = true;
    std::vector<TileId> started;
    std::vector<std::string> urls;
    std::vector<bool> cellular;
};

class QJTileDownloaderTest : public ::testing::Test {
protected:
    // The steps of 2 degrees must match the ones gsm() passes. Otherwise the ids the tests build
    // would not equal the ones the downloader derives for a tile's neighbours.
    QJTileDownloaderTest() {
        auto set = std::make_unique<QJTilesSet>(
            T::GSM, QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "tiles_cell/gsm",
            "https://tiles.test/3/v1", "QJGsmTileServer");
        set->fTileDeltaLatitude = set->fTileDeltaLongitude = 2;
        set->fServerUrlOverridden = true;
        set->fSecKeyActive = true;
        collection.addTilesSet(T::GSM, std::move(set));
    }
    // Replaces the downloader, so its list, lock state and reachability start afresh and a test
    // must report an unlock again. The collection and the recording environment live on, and a
    // tile put on disc stays there across two calls.
    void make(const QJTileDownloaderPolicy& policy) {
        downloader = std::make_unique<QJTileDownloader>(policy, &external, &collection, &downloadPolicy);
    }
    // Any two points in the same 2 degree cell give the same id, because the key is the same for
    // all of them: 40.5 and 40.9 both fall in the cell from 40 to 42.
    static TileId gsm(double lat, double lon) {
        TileId id(T::GSM);
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, lat, lon, 2, 2, 0x01360001);
        return id;
    }
    QJTilesSet& set() { return *collection.getTilesSet(T::GSM); }
    // A tile held on disc under id (its file is not there, so it reads as protected while locked).
    void putOnDisc(const TileId& id) {
        auto tile = QJTilesManagerUtility::allocateTile(T::GSM, &downloadPolicy);
        tile->setTileId(id);
        set().tileFileSlot(id) = std::move(tile);
    }
    // The stamp equals the time that next() passes, so the fix is zero seconds old when the
    // downloader reads it.
    static QJDaemonLocation at(double lat, double lon) {
        QJDaemonLocation l;
        l.coordinate.latitude = lat;
        l.coordinate.longitude = lon;
        l.horizontalAccuracy = 50;
        l.timestamp = kNow;
        return l;
    }
    // Asks for the conditions first, as a closed gate and a list with nothing eligible then both
    // come back as an invalid id. Tests that need a later time than kNow call the downloader
    // directly.
    TileId next(bool background = false, const QJDaemonLocation& where = QJDaemonLocation{}) {
        if (!downloader->areDownloadConditionsMet())
            return QJTileDownloader::invalidTileId();
        return downloader->downloadNextEligibleTile(nullptr, where, kNow, background);
    }

    // Member order matters. The temporary root exists before the constructor body asks for the
    // store path, and the downloader, declared last, is destroyed first, while the environment,
    // collection and policy it points to are still there.
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    RecordingExternal external;
    QJTilesSetCollection collection;
    QJTileDownloadPolicy downloadPolicy{nullptr};
    std::unique_ptr<QJTileDownloader> downloader;
};

} // namespace

TEST_F(QJTileDownloaderTest, PolicyTextAndRequirementOrder) {
    EXPECT_EQ(
        QJTileDownloaderPolicy::cell(false).toString(),
        "QJTileDownloaderPolicy, currentRequirement, 2, neighborRequirement, 1, nonneighborRequirement, 0, "
        "slowCell, 0, redownloadLocked, 1, neighbors, 1, maxlist,100, maxage,604800, cooloff, 600, "
        "refreshMultiplier, 0.5, decompress, 1");
    // The requirements arrive in rising order, and the constructor raises them pairwise. The
    // current one, 0, is lifted to the neighbour's 1, and only then is the neighbour's 1 lifted to
    // 2. The other order would have left the current one at 2.
    QJTileDownloaderPolicy odd;
    odd.currentRequirement = 0;
    odd.neighborRequirement = 1;
    odd.nonneighborRequirement = 2;
    make(odd);
    EXPECT_EQ(downloader->policy().currentRequirement, 1) << "checked before the neighbour requirement";
    EXPECT_EQ(downloader->policy().neighborRequirement, 2);
}

TEST_F(QJTileDownloaderTest, NothingBeforeTheFirstUnlock) {
    make(QJTileDownloaderPolicy::cell(false));
    // Reachability is granted up front, so the refusals that follow can only come from the missing
    // unlock.
    downloader->setReachability(2);
    EXPECT_FALSE(downloader->requestTiles(gsm(10, 10), kNow));
    EXPECT_TRUE(downloader->downloadList().empty());
    EXPECT_FALSE(downloader->areDownloadConditionsMet());
    downloader->setLockState(true);
    EXPECT_FALSE(downloader->areDownloadConditionsMet()) << "a lock report is no unlock";
    // One unlock followed by a new lock: the gate remembers that an unlock happened and does not
    // look at the present lock state.
    downloader->setLockState(false);
    downloader->setLockState(true);
    EXPECT_TRUE(downloader->areDownloadConditionsMet()) << "the first unlock opens it for good";
}

TEST_F(QJTileDownloaderTest, ACentreTileAndItsRing) {
    make(QJTileDownloaderPolicy::cell(false));
    downloader->setLockState(false);
    const TileId centre = gsm(10.5, 20.5);
    ASSERT_TRUE(downloader->requestTiles(centre, kNow));
    EXPECT_EQ(downloader->downloadList().size(), 9u);
    // Steps of 2 degrees around 10.5, 20.5 reach rows 8.5, 10.5 and 12.5 and columns 18.5, 20.5
    // and 22.5, one point in each of the nine cells.
    for (int dy : {-1, 0, 1})
        for (int dx : {-1, 0, 1})
            EXPECT_EQ(downloader->downloadList().count(gsm(10.5 + 2 * dy, 20.5 + 2 * dx)), 1u) << dy << dx;
    // Listed already: nothing new for the centre, but a neighbour not yet listed still is.
    EXPECT_FALSE(downloader->requestTiles(centre, kNow));
    // The ring of 14.5 covers rows 12.5, 14.5 and 16.5. The three tiles of row 12.5 are listed
    // already, which leaves the new centre and five neighbours, so the list grows from 9 to 15.
    EXPECT_TRUE(downloader->requestTiles(gsm(14.5, 20.5), kNow)) << "five of its ring are new";
    EXPECT_EQ(downloader->downloadList().size(), 9u + 1u + 5u);
    // At the grid's south-west corner the ring beyond it is skipped.
    const size_t before = downloader->downloadList().size();
    // Only the corner tile and its neighbours to the north, east and north-east lie on the grid,
    // which makes four new entries.
    ASSERT_TRUE(downloader->requestTiles(gsm(-89.5, -179.5), kNow));
    EXPECT_EQ(downloader->downloadList().size(), before + 4);
}

TEST_F(QJTileDownloaderTest, WhileLockedNoNeighboursAndAnUnreadableTileComesAgain) {
    QJTileDownloaderPolicy policy = QJTileDownloaderPolicy::cell(false);
    make(policy);
    downloader->setLockState(false);
    downloader->setLockState(true);
    const TileId id = gsm(30.5, 30.5);
    putOnDisc(id);
    ASSERT_TRUE(downloader->requestTiles(id, kNow)) << "on disc, unreadable while locked: redownloadLocked";
    EXPECT_EQ(downloader->downloadList().size(), 1u) << "no neighbour while locked";

    policy.redownloadLocked = false;
    // A new downloader starts with an empty list, so the refusal below comes from the policy and
    // not from the id being listed by the first half.
    make(policy);
    downloader->setLockState(false);
    downloader->setLockState(true);
    EXPECT_FALSE(downloader->requestTiles(id, kNow)) << "without large connectivity";
    downloader->setReachability(2);
    EXPECT_TRUE(downloader->requestTiles(id, kNow)) << "with Wi-Fi it may come again";
}

TEST_F(QJTileDownloaderTest, ConnectivityRulesOfTheCellPolicies) {
    // The inputs come first, then the outcome. Reachability 2 stands for Wi-Fi, current says
    // whether the location given lies in the requested tile, and overCellular is the permission
    // expected to reach startDownload; it is compared only when a download starts.
    struct Case {
        bool watch;
        int reachability;
        bool companion;
        bool current;
        bool background;
        bool starts;
        bool overCellular;
    };
    const Case cases[] = {
        // watch: current 1, neighbour 0
        {true, 1, false, true, false, false, false},
        {true, 1, true, true, false, true, false},
        {true, 2, false, true, false, true, false},
        {true, 2, false, false, false, false, false}, // a neighbour only in the background
        {true, 2, false, false, true, true, false},
        // elsewhere: current 2, neighbour 1
        {false, 1, false, true, false, true, true},
        {false, 1, false, false, false, false, false},
        {false, 2, false, false, false, true, false},
        {false, 0, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        // Assigning in place keeps the address the downloader holds and empties the vectors, so
        // size 1 and index 0 below refer to this case alone.
        external = RecordingExternal{};
        external.watch = c.watch;
        QJTileDownloaderPolicy policy = QJTileDownloaderPolicy::cell(c.watch);
        // Without a ring the list holds exactly one tile, so what starts, or does not, can only be
        // that tile.
        policy.neighbors = 0;
        make(policy);
        downloader->setLockState(false);
        downloader->setReachability(c.reachability);
        downloader->setCompanionConnected(c.companion, kNow);
        ASSERT_TRUE(downloader->requestTiles(gsm(40.5, 40.5), kNow));
        // The point 40.9, 40.9 lies in the cell requested through 40.5, 40.5, which makes the tile
        // the current one. The default location leaves it to the neighbour rule.
        const TileId started = next(c.background, c.current ? at(40.9, 40.9) : QJDaemonLocation{});
        EXPECT_EQ(started.isValid(), c.starts)
            << c.watch << c.reachability << c.companion << c.current << c.background;
        if (c.starts) {
            ASSERT_EQ(external.cellular.size(), 1u);
            EXPECT_EQ(external.cellular[0], c.overCellular);
            EXPECT_EQ(external.urls[0], "https://tiles.test/3/v1");
            EXPECT_EQ(downloader->downloadStartTime(), kNow);
            EXPECT_FALSE(downloader->areDownloadConditionsMet()) << "one download at a time";
        } else {
            EXPECT_EQ(downloader->downloadStartTime(), 0);
        }
    }
}

TEST_F(QJTileDownloaderTest, AFailedTileWaitsItsCoolOffAndAnEmptyListStartsNothing) {
    make(QJTileDownloaderPolicy::cell(false));
    downloader->setLockState(false);
    downloader->setReachability(2);
    EXPECT_FALSE(next().isValid());
    EXPECT_EQ(downloader->downloadStartTime(), 0);

    QJTileDownloaderPolicy policy = QJTileDownloaderPolicy::cell(false);
    policy.neighbors = 0;
    make(policy);
    downloader->setLockState(false);
    downloader->setReachability(2);
    const TileId id = gsm(50.5, 50.5);
    ASSERT_TRUE(downloader->requestTiles(id, kNow));
    ASSERT_EQ(next(), id);
    // The tile learns of the failure first, which starts its cool-off at kNow; the downloader then
    // frees its slot. The bound is inclusive: 599 seconds later the tile is still refused, at 600
    // it is handed out again.
    downloader->downloadList().at(id)->onDownloadCompleted(false, false, kNow);
    EXPECT_FALSE(downloader->downloadCompleted(id, false, false, kNow)) << "a failure hands nothing out";
    EXPECT_EQ(downloader->downloadList().size(), 1u) << "and keeps the tile listed";
    EXPECT_FALSE(downloader->downloadNextEligibleTile(nullptr, {}, kNow + 599, false).isValid());
    EXPECT_EQ(downloader->downloadNextEligibleTile(nullptr, {}, kNow + 600, false), id);
    EXPECT_TRUE(downloader->downloadCompleted(id, true, false, kNow + 601));
    EXPECT_TRUE(downloader->downloadList().empty());
    // A success also clears the remembered request time, while the state entry for the id itself
    // remains.
    EXPECT_EQ(downloader->requestStates().at(id).requestTime, 0);
}

TEST_F(QJTileDownloaderTest, AHundredEntriesAreEmptiedByTheCleanUp) {
    make(QJTileDownloaderPolicy::cell(false));
    downloader->setLockState(false);
    // Centres 6 degrees apart have rings three cells wide that touch but do not overlap, so each
    // request adds 9 entries. Twelve requests give 108, the first count at or above 100.
    for (int i = 0; downloader->downloadList().size() < 100; ++i)
        downloader->requestTiles(gsm(-60.5 + 6 * (i / 20), -170.5 + 6 * (i % 20)), kNow);
    ASSERT_GE(downloader->downloadList().size(), 100u);
    downloader->cleanupDownloadList(kNow);
    EXPECT_TRUE(downloader->downloadList().empty());

    // Below the limit a listed tile that is on disc, on the server and not due is dropped; others stay.
    downloader->requestTiles(gsm(0.5, 0.5), kNow);
    const TileId held = gsm(0.5, 0.5);
    putOnDisc(held);
    // The attempt recorded at kNow is what keeps the tile from being due at kNow + 1. Of the nine
    // listed tiles only this one is on disc, so eight remain.
    downloader->downloadList().at(held)->onDownloadCompleted(false, false, kNow);
    downloader->cleanupDownloadList(kNow + 1);
    EXPECT_EQ(downloader->downloadList().size(), 8u);
    EXPECT_EQ(downloader->downloadList().count(held), 0u);
}

TEST_F(QJTileDownloaderTest, ARequestAgedDuringItsTransferLeavesAFreeSlotAfterItsCompletion) {
    QJTileDownloaderPolicy policy = QJTileDownloaderPolicy::cell(false);
    policy.neighbors = 0;
    make(policy);
    downloader->setLockState(false);
    downloader->setReachability(2);
    const TileId id = gsm(60.5, 60.5);
    ASSERT_TRUE(downloader->requestTiles(id, kNow));
    ASSERT_EQ(next(), id);
    // The request was made at kNow and the age limit is 604800 seconds, inclusive: one second less
    // keeps the entry, the exact limit drops it.
    downloader->deleteAgedDownloads(kNow + 604799);
    EXPECT_EQ(downloader->downloadList().size(), 1u);
    downloader->deleteAgedDownloads(kNow + 604800);
    EXPECT_TRUE(downloader->downloadList().empty()) << "dropped although its download runs";
    EXPECT_FALSE(downloader->areDownloadConditionsMet()) << "ageing does not free the slot";
    EXPECT_FALSE(downloader->findTileFileForDownload(nullptr));
    // The list entry and the download slot are separate state. With the entry gone, no completion
    // can be matched to a tile, so the slot has to be released explicitly before another download
    // can start.
    downloader->releaseDownloadSlot(); // what the manager does with a completion it cannot match
    EXPECT_TRUE(downloader->areDownloadConditionsMet());
    EXPECT_FALSE(downloader->downloadCompleted(id, true, false, kNow + 604801)) << "no tile file for it";
}

}  // namespace qj_tile_downloader_tests
