// The paired-sync face without a platform sync service: a coordinator per service name with no
// restriction and no session until the simulation begins one, sessions that only record their end (a
// failure like a completion), and an observer whose state requests are never answered.
#include "Platform/CompanionSync/PVPairedSyncCoordinator.h"

#include <gtest/gtest.h>

TEST(PVPairedSyncCoordinator, InertUntilTheSimulationActs) {
    pvsim::PairedSync::reset();
    auto coordinator = PVPairedSyncCoordinator::syncCoordinatorWithServiceName("com.veltrix.test.inert");
    EXPECT_EQ(coordinator, PVPairedSyncCoordinator::syncCoordinatorWithServiceName("com.veltrix.test.inert"));
    EXPECT_EQ(coordinator->activeSyncSession(), nullptr);
    EXPECT_EQ(coordinator->syncRestriction(), 0);
    coordinator->setSyncRestriction(1);
    EXPECT_EQ(coordinator->syncRestriction(), 1);
    pvsim::PairedSync::reset();
    EXPECT_EQ(coordinator->syncRestriction(), 0);

    for (bool fails : {false, true}) {
        PVPairedSyncSession session;
        EXPECT_EQ(session.syncSessionType(), 0);
        EXPECT_FALSE(session.didComplete());
        session.setSyncSessionType(1);
        EXPECT_EQ(session.syncSessionType(), 1);
        if (fails)
            session.syncDidFailWithError(7);
        else
            session.syncDidComplete();
        EXPECT_TRUE(session.didComplete()) << fails;
    }

    PVInitialSyncStateObserver observer({});
    bool answered = false;
    observer.requestInitialSyncStateForPairingIdentifier("pairing", [&](bool, long) { answered = true; });
    observer.requestSyncStateForPairingIdentifier("pairing", [&](bool, long) { answered = true; });
    EXPECT_FALSE(answered);
}
