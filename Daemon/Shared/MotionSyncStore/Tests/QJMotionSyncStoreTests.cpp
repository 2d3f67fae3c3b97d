// The motion sync store stand-in through the vendor: no copy of the paired device's calibrations, and
// the local tables' change announcements reach it (and nothing happens where it does not run).
#include "Daemon/Shared/MotionSyncStore/QJMotionSyncStore.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

namespace {

TEST(QJMotionSyncStore, HoldsNoCopyAndHearsTheTablesChanges) {
    pvtest::LogCapture log;
    QJMotionSyncStore::announceBinsChanged(nullptr, 0); // no universe: nothing
    QJMotionSyncStore::registerServiceClass();
    auto universe = QJIntersiloUniverse::newSharedVendorUniverse(QJDispatchSilo::create("SyncStoreTestSilo"));
    ASSERT_TRUE(universe->vendor()->isServiceEnabled(QJMotionSyncStore::kServiceName));
    QJMotionSyncStore::announceBinsChanged(universe, 1);
    QJMotionSyncStore::announceBinsChanged(universe, 0);
    pvtest::drain();
    EXPECT_TRUE(log.contains("step cadence to stride length bins updated"));
    EXPECT_TRUE(log.contains("raw speed to k value bins updated"));

    // Companion sync does not exist yet: the store answers no copy.
    QJMotionSyncStore store;
    std::optional<QJRemotePedometerCalibration> answer;
    store.copyRemotePedometerCalibrationWithReply(0, [&](QJRemotePedometerCalibration c) { answer = c; });
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->bins);
    EXPECT_FALSE(answer->lastUpdate);

    // A client's calibration reset reaches the store through its proxy and is logged.
    auto proxy =
        universe->vendor()->proxyForService<QJMotionSyncStoreProtocol>(QJMotionSyncStore::kServiceName);
    ASSERT_TRUE(proxy);
    proxy->resetStoredCalibrations();
    pvtest::drain();
    EXPECT_TRUE(log.contains("reset stored calibrations: none stored"));
}

} // namespace
