// The daemon's environments of the cell tile managers on the virtual clock: the clean-up period, the
// one scheduling client behind repeated scheduling requests, and the forwarding of notifications.
#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManagerExternal.h"
#include "Daemon/Positioning/Tiles/Cell/QJCoarseCellTilesManager.h"
#include "Daemon/Positioning/Tiles/Cell/Tests/QJCellTilesTestSupport.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_cell_tiles_manager_external_tests {

using namespace celltilestest;

namespace {

// Holds both cell tile managers, each with its daemon environment, on a virtual clock, so that a
// test can step through hours of timer periods at once. A test stores its settings first, then
// calls makeWithEnvironments(), advances the clock, drains, and counts the log lines.
class QJCellTilesManagerExternalTest : public CellTilesTest {
protected:
    // The base class holds fManager, so left alone it would be destroyed after fClock, a member of
    // this class. Resetting both managers in the destructor's body puts their end before the
    // clock's.
    ~QJCellTilesManagerExternalTest() override {
        // Before the virtual clock goes: the environments' timers belong to it.
        onSilo([&] {
            fCoarse.reset();
            fManager.reset();
        });
        pvtest::drain();
        // The settings object is shared by the whole process: a value left here would set the
        // period in later tests.
        QJDaemonSettings::instance()->remove("CleanupInterval");
    }
    // Each environment exists before its manager, which takes ownership of it, and can be attached
    // only once the manager is there to point to.
    void makeWithEnvironments() {
        onSilo([&] {
            auto cell = std::make_unique<QJCellTilesManagerExternal>(fUniverse);
            // Taken before the move empties the unique_ptr; the pointer stays good because the
            // manager now owns the environment.
            auto* cellEnvironment = cell.get();
            fManager = std::make_shared<QJCellTilesManager>(fUniverse, std::move(cell));
            cellEnvironment->attach(fManager.get());
            auto coarse = std::make_unique<QJCoarseCellTilesManagerExternal>(fUniverse);
            auto* coarseEnvironment = coarse.get();
            fCoarse = std::make_shared<QJCoarseCellTilesManager>(fUniverse, std::move(coarse));
            coarseEnvironment->attach(fCoarse.get());
        });
        pvtest::drain();
    }
    pvtest::VirtualClockScope fClock;
    std::shared_ptr<QJCoarseCellTilesManager> fCoarse;
};

} // namespace

TEST_F(QJCellTilesManagerExternalTest, TheCleanUpComesEveryCleanupInterval) {
    QJDaemonSettings::instance()->set("CleanupInterval", 3600.0);
    makeWithEnvironments();
    // One second short of the period, so the next step of 1 s lands exactly on 3600 and shows that
    // the clean-up comes neither early nor late.
    fClock.advance(3599);
    pvtest::drain();
    EXPECT_EQ(fLog.count("TileCell, Cleanup"), 0u);
    fClock.advance(1);
    pvtest::drain();
    EXPECT_EQ(fLog.count("TileCell, Cleanup"), 1u);
    EXPECT_EQ(fLog.count("TileCoarse, Cleanup"), 1u);
    // A second full period shows that the timer repeats instead of firing once.
    fClock.advance(3600);
    pvtest::drain();
    EXPECT_EQ(fLog.count("TileCell, Cleanup"), 2u);
}

TEST_F(QJCellTilesManagerExternalTest, ACleanupIntervalOfZeroRunsNoCleanUp) {
    QJDaemonSettings::instance()->set("CleanupInterval", 0.0);
    makeWithEnvironments();
    // A whole day, 24 times the period of the test above, with no clean-up from either manager.
    fClock.advance(86400);
    pvtest::drain();
    EXPECT_EQ(fLog.count("TileCell, Cleanup"), 0u);
    EXPECT_EQ(fLog.count("TileCoarse, Cleanup"), 0u);
}

TEST_F(QJCellTilesManagerExternalTest, RepeatedSchedulingRequestsKeepOneClient) {
    QJTileDownloadSchedulingService::registerServiceClass();
    makeWithEnvironments();
    // Both requests are made in one silo block with no drain between them, so the second meets the
    // first still pending.
    onSilo([&] {
        fManager->external().scheduleTileDownloadIfNecessary();
        fManager->external().scheduleTileDownloadIfNecessary();
    });
    pvtest::drain();
    EXPECT_EQ(fLog.count("#tiledownloadscheduler, add client, count, 1"), 1u);
    EXPECT_EQ(fLog.count("re-subscribing"), 0u) << "the pending request is not repeated";
    // The manager goes before the services it asked, and the process-wide scheduler is emptied
    // last, so no activity is left for the next test.
    onSilo([&] { fManager.reset(); });
    pvtest::drain();
    fUniverse->vendor()->retireAllServices();
    pvtest::drain();
    PVBackgroundActivityScheduler::reset();
}

namespace {

// The cell tiles manager with its daemon environment and the real data-protection manager, on the
// virtual clock: the lock reaches it only through that manager's publication.
class QJCellTilesProtectionSeamTest : public CellTilesTest {
protected:
    // The shared data-protection manager and the key bag outlive a test, so both start afresh
    // here, before the service that the cell tiles manager will reach is registered.
    QJCellTilesProtectionSeamTest() {
        fClock.setAbsoluteTime(kNow);
        QJDataProtectionManager::resetSharedInstanceForTesting();
        pvsim::KeyBag::reset();
        QJDataProtectionManagerAdapter::registerServiceClass();
    }
    // Takes things down from the user to the source: the tiles manager, the services, the shared
    // data-protection manager, then the key bag. The drains let work queued by one step finish
    // before the next.
    ~QJCellTilesProtectionSeamTest() override {
        // Before the virtual clock goes: the manager's timers belong to it.
        onSilo([&] { fManager.reset(); });
        pvtest::drain();
        fUniverse->vendor()->retireAllServices();
        pvtest::drain();
        QJDataProtectionManager::resetSharedInstanceForTesting();
        pvtest::drain();
        pvsim::KeyBag::reset();
    }
    // Reads the first GSM tile, so the set must not be empty.
    int protectionClass() {
        int result = 0;
        onSilo([&] { result = set(T::GSM).begin()->second->getProtectionClass(); });
        return result;
    }
    size_t readable() {
        size_t count = 0;
        onSilo([&] { count = set(T::GSM).getUnprotectedCount(); });
        return count;
    }
    pvtest::VirtualClockScope fClock;
};

} // namespace

TEST_F(QJCellTilesProtectionSeamTest, TheDeviceLockLeavesTheTileAroundTheLocationReadable) {
    // Placed before the manager is made, so that its indexing finds the file. The key holds 310
    // above the low 16 bits and 410 in them: 310 * 65536 + 410 = 20316570.
    place("/gsm", "t00000001", cellTile("gsm", 10, 20, (uint64_t(310) << 16) | 410, "[1, 2, 0, 0, 1]"));
    onSilo([&] {
        auto cell = std::make_unique<QJCellTilesManagerExternal>(fUniverse);
        auto* environment = cell.get();
        fManager = std::make_shared<QJCellTilesManager>(fUniverse, std::move(cell));
        environment->attach(fManager.get());
    });
    pvtest::drain();
    onSilo([&] { ASSERT_EQ(set(T::GSM).fTilesMap.size(), 1u) << "indexed: the device was unlocked"; });
    EXPECT_LE(protectionClass(), int(QJTileFile::kClassB));
    // The location lies in the placed tile and carries the virtual clock's current time, so it is
    // recent when the lock comes; without it no tile would be left readable.
    onSilo([&] { fManager->onLocationNotification(5, at(10.5, 20.5, 50, PVAbsoluteTimeGetCurrent())); });
    // Only the key bag is changed; the drain lets the news travel through the data-protection
    // manager to the silo before anything is read.
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    pvtest::drain();
    EXPECT_EQ(protectionClass(), int(QJTileFile::kClassC));
    EXPECT_EQ(readable(), 1u);
    onSilo([&] { EXPECT_TRUE(fManager->isDataProtectionEnabled()); });
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    onSilo([&] {
        EXPECT_FALSE(fManager->isDataProtectionEnabled());
        // A fire date this large stands for a timer that is not armed.
        EXPECT_GT(fManager->expiredLocationTimerFireDate(), 1e300) << "the unlock cancels the timer";
    });
}

namespace {
// Guards the list because names are recorded on a manager's silo while the test's thread reads
// them.
std::mutex gProfiledMutex;
std::vector<std::string> gProfiled;
void recordProfiledName(const char* name) {
    std::lock_guard<std::mutex> lock(gProfiledMutex);
    gProfiled.push_back(name);
}
// Tells whether a name was ever recorded, not how often or in what order.
bool profiled(const std::string& name) {
    std::lock_guard<std::mutex> lock(gProfiledMutex);
    return std::find(gProfiled.begin(), gProfiled.end(), name) != gProfiled.end();
}
} // namespace

// The device lock, published by the real data-protection manager, enters each cell manager through its
// environment as a callback named after the manager's handler, run on the manager's silo inside its
// activity when debug lines are on.
TEST_F(QJCellTilesProtectionSeamTest, AForwardedNotificationNamesTheManagersHandler) {
    setenv("TEMPRA_ENABLE", "1", 1);
    // The profiler is given a function that returns the naming function, not the naming function
    // itself.
    QJCallbackProfilerTesting::reset(
        []() -> QJCallbackProfilerTesting::NamingFunction { return &recordProfiledName; });
    std::shared_ptr<QJCoarseCellTilesManager> coarse;
    onSilo([&] {
        auto cell = std::make_unique<QJCellTilesManagerExternal>(fUniverse);
        auto* cellEnvironment = cell.get();
        fManager = std::make_shared<QJCellTilesManager>(fUniverse, std::move(cell));
        cellEnvironment->attach(fManager.get());
        auto other = std::make_unique<QJCoarseCellTilesManagerExternal>(fUniverse);
        auto* coarseEnvironment = other.get();
        coarse = std::make_shared<QJCoarseCellTilesManager>(fUniverse, std::move(other));
        coarseEnvironment->attach(coarse.get());
    });
    pvtest::drain();
    // Opened after the managers are made and drained, so the lines searched below come from the
    // lock.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    pvtest::drain();
    for (const char* name : {"QJCellTilesManager::onDataProtectionNotification",
                             "QJCoarseCellTilesManager::onDataProtectionNotification"}) {
        EXPECT_TRUE(profiled(name)) << name;
        EXPECT_TRUE(log.contains(std::string("\"") + name + "\", \"event\":\"activity\"")) << name;
    }
    onSilo([&] {
        EXPECT_TRUE(fManager->isDataProtectionEnabled());
        // This manager is local to the test, so the fixture's destructor can't end it; it goes on
        // the silo here, while the clock still stands.
        coarse.reset();
    });
    pvtest::drain();
    // The variable and the naming hook belong to the process and would otherwise reach later
    // tests.
    unsetenv("TEMPRA_ENABLE");
    QJCallbackProfilerTesting::reset(nullptr);
}

}  // namespace qj_cell_tiles_manager_external_tests
