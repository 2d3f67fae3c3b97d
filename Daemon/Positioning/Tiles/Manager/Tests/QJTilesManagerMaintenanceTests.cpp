// The tiles manager's upkeep: protection when the device locks (with fresh, old and future-stamped
// locations), the expired-location timer's delay, touching the tiles around a location, forgetting
// everything when location services go off, and the reachability and paired-phone link as the daemon
// status and the companion notifier publish them.
#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerExternal.h"
#include "Daemon/Positioning/Tiles/Manager/Tests/QJTilesManagerTestSupport.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Apps/PVStoreFront.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_tiles_manager_maintenance_tests {

using namespace tilesmanagertest;

namespace {

class QJTilesManagerMaintenanceTest : public QJTilesManagerTest {
protected:
    // One indexed app tile at (10, 20)-(10.5, 20.5); the manager unlocked.
    void makeWithAppTile() {
        std::filesystem::create_directories(appRoot());
        makeTile(appRoot() + "/t00000001", appTile(10, 20, "[1, 1, 7, 1, 1, 1, 0]"));
        make();
        ASSERT_EQ(set(T::App).fTilesMap.size(), 1u);
        fTile = set(T::App).begin()->second.get();
    }
    void lockWithLocationAged(double age) {
        onSilo([&] {
            fManager->setLastKnownLocation(at(10.25, 20.25, 10, kNow - age));
            fManager->onDataProtectionNotification(0, 0);
        });
    }
    QJTileFile* fTile = nullptr;
};

} // namespace

TEST_F(QJTilesManagerMaintenanceTest, LockingKeepsNearbyTilesReadableOnlyWithinTheGracePeriod) {
    makeWithAppTile();
    // 10000 s old: the age used is 10060 s, below the 10800 s grace.
    lockWithLocationAged(10000);
    onSilo([&] {
        EXPECT_EQ(fTile->getProtectionClass(), QJTileFile::kClassC);
        EXPECT_EQ(set(T::App).getUnprotectedCount(), 1u);
        EXPECT_NEAR(fManager->expiredLocationTimerFireDate() - kNow, 1836, 0.01);
        // Unlocking cancels the timer and keeps the ids.
        fManager->onDataProtectionNotification(0, 1);
        EXPECT_GT(fManager->expiredLocationTimerFireDate(), kNow + 1e9);
        EXPECT_EQ(set(T::App).getUnprotectedCount(), 1u);
    });
    // 10750 s old: 10810 s, beyond the grace: nothing readable, the listed tiles are locked.
    lockWithLocationAged(10750);
    onSilo([&] {
        EXPECT_EQ(fTile->getProtectionClass(), QJTileFile::kClassB);
        EXPECT_EQ(set(T::App).getUnprotectedCount(), 0u);
        fManager->onDataProtectionNotification(0, 1);
    });
    // A location stamped well in the future is no fresh location.
    lockWithLocationAged(-5000);
    onSilo([&] {
        EXPECT_NE(fTile->getProtectionClass(), QJTileFile::kClassC);
        EXPECT_EQ(set(T::App).getUnprotectedCount(), 0u);
    });
}

// A nearby tile whose file went away cannot be made readable: the failure line keeps the tile private and
// gives the set's size.
TEST_F(QJTilesManagerMaintenanceTest, ANearbyTileThatCannotBeUnlockedIsLogged) {
    makeWithAppTile();
    lockWithLocationAged(10750); // beyond the grace: the tile is locked
    onSilo([&] {
        ASSERT_NE(fTile->getProtectionClass(), QJTileFile::kClassC);
        fManager->onDataProtectionNotification(0, 1);
    });
    std::filesystem::remove(appRoot() + "/t00000001");
    lockWithLocationAged(10000);
    onSilo([&] { EXPECT_EQ(set(T::App).getUnprotectedCount(), 0u); });
    EXPECT_TRUE(fLog.contains("TileMgr, updateProtectionClass, failed unlocking tileid, <private>, size, 1, "
                              "#CloneMe"));
}

// With tiles disabled while locked, locking beside a fresh location makes nothing readable and locks the
// tiles a previous lock left listed; the manifest set, which is never protected, is not looked at.
TEST_F(QJTilesManagerMaintenanceTest, TilesDisabledWhileLockedLeaveNothingReadableOnLocking) {
    QJDaemonSettings::instance()->set("DisableTilesWhileLocked", true);
    makeWithAppTile();
    onSilo([&] {
        ASSERT_TRUE(fTile->unlockTile());
        set(T::App).fTilesMap.unprotectedAdd(fTile->getTileId());
    });
    lockWithLocationAged(0);
    onSilo([&] {
        EXPECT_EQ(fTile->getProtectionClass(), QJTileFile::kClassB);
        EXPECT_EQ(set(T::App).getUnprotectedCount(), 0u);
        EXPECT_GT(fManager->expiredLocationTimerFireDate(), kNow + 1e9);
    });
    // The app set's pass: no location check for a fresh location, its one listed tile locked.
    EXPECT_TRUE(fLog.contains("isAboutToLock, 1, locationAge, 60.0, doLocCheck, 0, sizes, 1, 1, "));
    // Two passes, the elevation and app sets': none for the manifest set.
    EXPECT_EQ(fLog.count("TileMgr, updateProtectionClass, start, "), 2u);
}

// A reset or location services switched off before the first unlock after boot: nothing is indexed yet,
// so the tiles to forget are the files on disk. They go then, and the unlock indexes none of them.
TEST_F(QJTilesManagerMaintenanceTest, ForgettingBeforeTheFirstUnlockDeletesTheTileFilesOnDisk) {
    for (const int notification : {0, 4}) {
        SCOPED_TRACE(notification);
        std::filesystem::create_directories(appRoot());
        makeTile(appRoot() + "/t00000001", appTile(10, 20, "[1, 1, 7, 1, 1, 1, 0]"));
        tiletest::writeBytes(appRoot() + "/t00000001.plist", "side");
        tiletest::writeBytes(appRoot() + "/keep.ignore", "kept");
        fState->locked = true;
        make();
        ASSERT_FALSE(fManager->isIndexedAvailableFiles());
        onSilo([&] { fManager->onClientNotification(notification, 0); });
        pvtest::drain();
        EXPECT_FALSE(exists(appRoot() + "/t00000001"));
        EXPECT_FALSE(exists(appRoot() + "/t00000001.plist"));
        EXPECT_TRUE(exists(appRoot() + "/keep.ignore"));
        onSilo([&] { fManager->onDataProtectionNotification(0, 1); });
        pvtest::drain();
        EXPECT_TRUE(fManager->isIndexedAvailableFiles());
        EXPECT_EQ(set(T::App).fTilesMap.size(), 0u);
        onSilo([&] { fManager.reset(); });
        fState->locked = false;
    }
}

TEST_F(QJTilesManagerMaintenanceTest, TheExpiredLocationTimerWaitsOutTheGraceWithAFloor) {
    make();
    onSilo([&] {
        EXPECT_LT(fManager->expiredLocationTimerDelay(kNow), 0); // no valid location
        struct Case {
            double age, delay;
        };
        for (const Case c : {Case{0, 10820}, Case{10000, 1836.0000193}, Case{-100, 10720}}) {
            fManager->setLastKnownLocation(at(10, 20, 10, kNow - c.age));
            EXPECT_NEAR(fManager->expiredLocationTimerDelay(kNow), c.delay, 1e-3) << c.age;
        }
        // Without a valid location the timer stays as it was.
        fManager->setDataProtectionEnabled(true);
        fManager->setLastKnownLocation(at(10, 20, 10, kNow));
        fManager->scheduleExpiredLocationTimer("test");
        const double armed = fManager->expiredLocationTimerFireDate();
        fManager->setLastKnownLocation(at(10, 20, -1, kNow));
        fManager->scheduleExpiredLocationTimer("test");
        EXPECT_EQ(fManager->expiredLocationTimerFireDate(), armed);
        // When it fires while locked, the tiles left readable are locked.
        fManager->onExpiredLocationTimerFired();
        EXPECT_GT(fManager->expiredLocationTimerFireDate(), kNow + 1e9);
    });
}

TEST_F(QJTilesManagerMaintenanceTest, ARelevantLocationTouchesTheElevationTilesAroundIt) {
    make();
    onSilo([&] {
        QJTilesSet& dem = set(T::DEM);
        TileId centre(T::DEM);
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(centre, 10.05, 20.05, 0.1, 0.1, TileId::kNoKey);
        struct Placed {
            int rows, columns;
            bool touched;
        };
        const Placed placed[] = {
            {0, 0, true}, {18, -18, true}, {-18, 18, true}, {19, 0, false}, {0, -19, false}};
        std::vector<QJTileFile*> tiles;
        for (const Placed& p : placed) {
            TileId id = centre;
            id.offset(p.rows, p.columns, 0.1f, 0.1f);
            auto tile = std::make_unique<tiletest::RecordingTile>(T::DEM);
            tile->setTileId(id);
            tile->setLocalfilename(("t0000010" + std::to_string(tiles.size())).c_str());
            tiles.push_back(tile.get());
            dem.tileFileSlot(id) = std::move(tile);
        }
        // A location an hour and a second old touches nothing.
        fManager->updateTileLocationRelevancy(at(10.05, 20.05, 10, kNow - 3601));
        for (QJTileFile* tile : tiles)
            EXPECT_EQ(tile->getAccessTimestamp(), 0);
        fManager->updateTileLocationRelevancy(at(10.05, 20.05, 10, kNow - 10));
        for (size_t i = 0; i < tiles.size(); ++i)
            EXPECT_EQ(tiles[i]->getAccessTimestamp() == kNow, placed[i].touched) << i;
    });
    EXPECT_EQ(fLog.count("TILE: updating dem neighbor mtime"), 2u);
}

// A passive location does the upkeep that a lock or a timer does otherwise: it touches the tiles around
// it, and while locked it locks again the tiles it has moved away from.
TEST_F(QJTilesManagerMaintenanceTest, APassiveLocationTouchesNearbyTilesAndWhileLockedLocksThoseLeftBehind) {
    makeWithAppTile();
    onSilo([&] {
        TileId centre(T::DEM);
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(centre, 10.25, 20.25, 0.1, 0.1, TileId::kNoKey);
        auto dem = std::make_unique<tiletest::RecordingTile>(T::DEM);
        dem->setTileId(centre);
        dem->setLocalfilename("t00000100");
        QJTileFile* held = dem.get();
        set(T::DEM).tileFileSlot(centre) = std::move(dem);
        fManager->onLocationNotification(5, at(10.25, 20.25, 10, kNow));
        EXPECT_EQ(held->getAccessTimestamp(), kNow);
    });
    // Locked beside the app tile: it stays readable. A fix far away five and a half minutes on locks it.
    lockWithLocationAged(0);
    onSilo([&] { ASSERT_EQ(set(T::App).getUnprotectedCount(), 1u); });
    fState->now = kNow + 330;
    onSilo([&] {
        fManager->onLocationNotification(5, at(40.25, 60.25, 10, kNow + 330));
        EXPECT_NE(fTile->getProtectionClass(), QJTileFile::kClassC);
        EXPECT_EQ(set(T::App).getUnprotectedCount(), 0u);
    });
}

TEST_F(QJTilesManagerMaintenanceTest, LocationServicesOffForgetsEveryTileAndTheList) {
    makeWithAppTile();
    onSilo([&] {
        fManager->setLastKnownLocation(at(10.25, 20.25, 10, kNow));
        QJTileFileDownloadDetails details;
        details.numNeighbors = 1;
        fManager->requestDownload(T::App, 40.25, 20.25, TileId::kNoKey, "", details, kNow);
        EXPECT_EQ(fManager->downloadList().size(), 9u);
        fManager->downloadPolicy().recordFailure(kNow);
        fManager->onClientNotification(4, 1); // still on: nothing happens
        EXPECT_EQ(fManager->downloadList().size(), 9u);
        EXPECT_EQ(fManager->downloadPolicy().failureCount(), 1u);
        fManager->onClientNotification(4, 0);
        EXPECT_TRUE(fManager->downloadList().empty());
        EXPECT_LT(double(fManager->lastKnownLocation().horizontalAccuracy), 0);
        EXPECT_EQ(fManager->downloadPolicy().failureCount(), 0u);
    });
    pvtest::drain();
    EXPECT_EQ(set(T::App).fTilesMap.size(), 0u);
    EXPECT_FALSE(exists(appRoot() + "/t00000001"));
    // Shutting down twice finds nothing left the second time.
    onSilo([&] {
        fManager->shutdown();
        fManager->shutdown();
        EXPECT_EQ(fManager->smallDownload().download, nullptr);
    });
}

namespace {

// The manager in its daemon surroundings on the virtual clock: the real data-protection manager tells it
// of the lock, its own persistent timer ends the grace, its own timer runs the clean-up.
class QJTilesManagerSurroundingsTest : public QJTilesManagerTest {
protected:
    QJTilesManagerSurroundingsTest() {
        fClock.setAbsoluteTime(kNow);
        QJDataProtectionManager::resetSharedInstanceForTesting();
        pvsim::KeyBag::reset();
        QJDataProtectionManagerAdapter::registerServiceClass();
    }
    ~QJTilesManagerSurroundingsTest() override {
        // Before the virtual clock goes: the manager's timers belong to it.
        onSilo([&] { fManager.reset(); });
        pvtest::drain();
        fUniverse->vendor()->retireAllServices();
        pvtest::drain();
        QJDataProtectionManager::resetSharedInstanceForTesting();
        pvtest::drain();
        pvsim::KeyBag::reset();
        QJDaemonSettings::instance()->remove("CleanupInterval");
    }
    void makeInSurroundings() {
        std::filesystem::create_directories(appRoot());
        makeTile(appRoot() + "/t00000001", appTile(10, 20, "[1, 1, 7, 1, 1, 1, 0]"));
        onSilo([&] {
            auto external = std::make_unique<QJTilesManagerExternal>(fUniverse);
            QJTilesManagerExternal* surroundings = external.get();
            fManager = std::make_shared<QJTilesManager>(fUniverse, std::move(external));
            surroundings->attach(fManager.get());
        });
        pvtest::drain();
        ASSERT_EQ(set(T::App).fTilesMap.size(), 1u);
        fTile = set(T::App).begin()->second.get();
    }
    int protectionClass() {
        int result = 0;
        onSilo([&] { result = fTile->getProtectionClass(); });
        return result;
    }
    void advance(double seconds) {
        fClock.advance(seconds);
        pvtest::drain();
    }
    // The real data-protection manager tells the manager of the lock, its last location at (lat, lon) now.
    void lockWithLastLocationAt(double lat, double lon) {
        onSilo([&] { fManager->setLastKnownLocation(at(lat, lon, 10, kNow)); });
        pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
        pvtest::drain();
    }
    // Five minutes at a time (forty steps at most) until the tile is no longer readable.
    void advanceWhileTheTileIsReadable() {
        for (int i = 0; i < 40 && protectionClass() == QJTileFile::kClassC; ++i)
            advance(300);
    }
    pvtest::VirtualClockScope fClock;
    QJTileFile* fTile = nullptr;
};

} // namespace

TEST_F(QJTilesManagerSurroundingsTest, TheLockKeepsANearbyTileReadableUntilTheGraceRunsOut) {
    makeInSurroundings();
    lockWithLastLocationAt(10.25, 20.25);
    EXPECT_EQ(protectionClass(), QJTileFile::kClassC);
    advance(5000);
    EXPECT_EQ(protectionClass(), QJTileFile::kClassC);
    // The grace of 10800 s and the 20 s after it are over: the tile is locked, nothing is left readable.
    advanceWhileTheTileIsReadable();
    EXPECT_EQ(protectionClass(), QJTileFile::kClassB);
    EXPECT_GE(fClock.absoluteTime(), kNow + 10800);
    onSilo([&] { EXPECT_EQ(set(T::App).getUnprotectedCount(), 0u); });
    EXPECT_TRUE(fLog.contains("TILE: onExpiredLocationTimerFired, isLocked, 1"));
}

// A tile that arrives while locked beside a fresh fix is left readable: the expired-location timer then
// locks it when the grace runs out, though no tile was readable when the device locked and no fix came
// after it.
TEST_F(QJTilesManagerSurroundingsTest, ATileLeftReadableAfterTheLockIsLockedWhenTheGraceRunsOut) {
    makeInSurroundings();
    lockWithLastLocationAt(40.25, 60.25);
    ASSERT_EQ(protectionClass(), QJTileFile::kClassB);
    // A fix beside the tile while locked: nothing is readable yet, so no timer; then the tile's download
    // completes and the tile is left readable.
    advance(60);
    onSilo([&] {
        fManager->onLocationNotification(5, at(10.25, 20.25, 10, kNow + 60));
        EXPECT_GT(fManager->expiredLocationTimerFireDate(), kNow + 1e9);
        fManager->lockTileIfNeeded(fTile, set(T::App), "download", kNow + 60);
        EXPECT_EQ(set(T::App).getUnprotectedCount(), 1u);
    });
    EXPECT_EQ(protectionClass(), QJTileFile::kClassC);
    advanceWhileTheTileIsReadable();
    EXPECT_EQ(protectionClass(), QJTileFile::kClassB);
    EXPECT_LT(fClock.absoluteTime(), kNow + 60 + 10800 + 20 + 600);
    onSilo([&] { EXPECT_EQ(set(T::App).getUnprotectedCount(), 0u); });
}

TEST_F(QJTilesManagerSurroundingsTest, TheCleanUpComesEveryCleanupInterval) {
    QJDaemonSettings::instance()->set("CleanupInterval", 3600.0);
    makeInSurroundings();
    advance(3599);
    EXPECT_EQ(fLog.count("TILE: onCleanupAgedTiles"), 0u);
    advance(1);
    EXPECT_EQ(fLog.count("TILE: onCleanupAgedTiles"), 1u);
    advance(3600);
    EXPECT_EQ(fLog.count("TILE: onCleanupAgedTiles"), 2u);
    // A shut-down manager (a retired service's, which lives on in the process) cleans nothing more.
    onSilo([&] { fManager->shutdown(); });
    advance(3600);
    EXPECT_EQ(fLog.count("TILE: onCleanupAgedTiles"), 2u);
}

// What the daemon status and the companion notifier really publish reaches the manager as it reads it:
// the reachability kept from before the manager registered and each change (0 none, 1 cellular, 2
// Wi-Fi), and the paired phone's link on the watch. A lost link or no reachability schedules nothing.
TEST_F(QJTilesManagerSurroundingsTest, TheDaemonStatusAndTheCompanionReachTheManagerAsTheySendThem) {
    pvsim::Reachability::reset();
    PVCompanionSim::reset();
    QJDaemonStatusAdapter::registerServiceClass();
    QJCompanionNotifierAdapter::registerServiceClass();
    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    PVCompanionSim::setNearby(true);
    fUniverse->vendor()->ensureServiceIsRunning("QJDaemonStatus");
    fUniverse->vendor()->ensureServiceIsRunning("QJCompanionNotifier");
    pvtest::drain();
    makeInSurroundings();
    const bool watch = QJPlatformInfo::isWatch();
    auto heard = [&](int reachability, bool connected) {
        onSilo([&] {
            EXPECT_EQ(fManager->reachability(), reachability);
            EXPECT_EQ(fManager->isCompanionConnected(), connected && watch);
        });
    };
    heard(2, true);
    using Path = pvsim::Reachability::Path;
    const struct {
        Path path;
        int reachability;
        bool checks;
    } paths[] = {{Path::None, 0, false}, {Path::Cellular, 1, true}, {Path::WiFi, 2, true}};
    PVCompanionSim::setNearby(false);
    pvtest::drain();
    for (const auto& p : paths) {
        fLog.clear();
        pvsim::Reachability::setPath(p.path);
        pvtest::drain();
        heard(p.reachability, false);
        EXPECT_EQ(fLog.contains("TILE: checkDownloadSchedule"), p.checks) << p.reachability;
    }
    for (const bool nearby : {true, false}) {
        fLog.clear();
        PVCompanionSim::setNearby(nearby);
        pvtest::drain();
        heard(2, nearby);
        EXPECT_EQ(fLog.count("onCompanionNotification, notification, 5, Tiles"), 1u);
        EXPECT_EQ(fLog.contains("TILE: checkDownloadSchedule"), nearby && watch);
    }
    pvsim::Reachability::reset();
    PVCompanionSim::reset();
}

TEST_F(QJTilesManagerSurroundingsTest, DataCountsAsProtectedUnlessTheDataProtectionManagerSaysAvailable) {
    // The real manager on an unlocked device answers "available"; once it is retired there is no answer,
    // which must not read as "available" (the tiles of class C are not readable before the first unlock).
    bool whileRunning = true, afterRetired = false;
    onSilo([&] { whileRunning = QJTilesManagerExternal(fUniverse).isDataProtected(); });
    pvtest::drain();
    fUniverse->vendor()->retireServiceWithName("QJDataProtectionManager");
    pvtest::drain();
    onSilo([&] { afterRetired = QJTilesManagerExternal(fUniverse).isDataProtected(); });
    EXPECT_FALSE(whileRunning);
    EXPECT_TRUE(afterRetired);
}

// The manager's silo, counting the waits handed to it from elsewhere: a test learns that work of another
// thread is queued behind what it holds there.
class SyncCountingSilo : public QJSilo {
public:
    explicit SyncCountingSilo(QJSiloRef inner) : QJSilo(inner->identifier()), fInner(std::move(inner)) {}
    void assertInside() const override { fInner->assertInside(); }
    void assertOutside() const override { fInner->assertOutside(); }
    void async(PVBlock block) override { fInner->async(std::move(block)); }
    void sync(PVBlock block) override {
        ++fSyncs;
        fInner->sync(std::move(block));
    }
    void afterInterval(double interval, PVBlock block) override {
        fInner->afterInterval(interval, std::move(block));
    }
    std::shared_ptr<QJTimer> newTimer() override { return fInner->newTimer(); }
    int syncs() const { return fSyncs; }

private:
    QJSiloRef fInner;
    std::atomic<int> fSyncs{0};
};

TEST_F(QJTilesManagerSurroundingsTest, AStoreFrontChangeOnItsWayWhenTheManagerEndsReachesNoOne) {
    auto silo = std::make_shared<SyncCountingSilo>(fSilo);
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, fUniverse->vendor());
    std::filesystem::create_directories(appRoot());
    onSilo([&] {
        auto external = std::make_unique<QJTilesManagerExternal>(universe);
        QJTilesManagerExternal* surroundings = external.get();
        // The downloads run on the dispatch silo itself (they need one), as in the daemon.
        auto downloads = [this](const std::shared_ptr<QJSilo>&,
                                void (*callback)(QJFileDownload*, bool, void*), void* context,
                                bool allowsCellular) {
            auto download = std::make_unique<QJFileDownload>(fSilo, callback, context);
            download->setAllowsCellularAccess(allowsCellular);
            return download;
        };
        fManager = std::make_shared<QJTilesManager>(universe, std::move(external), std::nullopt, downloads);
        surroundings->attach(fManager.get());
    });
    pvtest::drain();
    // The silo is held; the manager's end waits behind the hold, and the change's hop behind the end.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    fSilo->async([&] {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
    });
    fSilo->async([&] { fManager.reset(); });
    const int syncsBefore = silo->syncs();
    pvsim::StoreFront::setIdentifier(std::string("143455-1,29"));
    const bool queued = pvtest::pollUntil([&] { return silo->syncs() > syncsBefore; });
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(queued);
    // The hop runs after the end: it must not reach the manager (whose ended mutex stops the process).
    pvtest::drain();
    pvsim::StoreFront::setIdentifier(std::nullopt);
    pvtest::drain();
}

}  // namespace qj_tiles_manager_maintenance_tests
