// The inert paired-sync classes: a coordinator keeps no name and never has a session, a session that
// failed reads as done like one that completed, and the observer never calls a completion.
#include "Daemon/Motion/MotionSync/QRMSyncFallback.h"

#include <gtest/gtest.h>

namespace {

// Each callback raises the same counter, so a count of zero proves that none of the three was
// called.
struct CoordinatorDelegate : PVPairedSyncCoordinatorDelegate {
    int calls = 0;
    void syncCoordinatorBeginSyncSession(PVPairedSyncCoordinator&, const PVPairedSyncSessionRef&) override {
        ++calls;
    }
    void syncCoordinatorDidInvalidateSyncSession(PVPairedSyncCoordinator&, const PVPairedSyncSessionRef&) override {
        ++calls;
    }
    void syncCoordinatorDidChangeSyncRestriction(PVPairedSyncCoordinator&) override { ++calls; }
};

// Setting the restriction is the one change a coordinator remembers, and it does so without
// telling its delegate.
TEST(QRMSyncFallback, ACoordinatorKeepsNoNameNoSessionAndOnlyTheRestrictionItIsGiven) {
    for (const char* name : {"com.veltrix.vantaged.tilesync", "", "another"}) {
        auto coordinator = QRMSyncCoordinator::syncCoordinatorWithServiceName(name);
        ASSERT_TRUE(coordinator);
        EXPECT_EQ(coordinator->serviceName(), nullptr) << name;
        EXPECT_EQ(coordinator->activeSyncSession(), nullptr) << name;
        EXPECT_EQ(coordinator->syncRestriction(), 0) << name;
        auto delegate = std::make_shared<CoordinatorDelegate>();
        bool queued = false;
        // The second argument is the queue a coordinator would deliver through. This one just
        // notes that it was used and runs nothing, so delivery would show in the flag even if the
        // delegate was not reached.
        coordinator->setDelegate(delegate, [&](std::function<void()>) { queued = true; });
        coordinator->setSyncRestriction(1);
        EXPECT_EQ(coordinator->syncRestriction(), 1);
        // The pointer from lock() lives until the end of the statement, so it does not keep the
        // delegate alive for the expiry check below.
        EXPECT_EQ(coordinator->delegate().lock(), delegate);
        EXPECT_EQ(delegate->calls, 0);
        EXPECT_FALSE(queued);
        // Not retained: the delegate goes with its owner.
        delegate.reset();
        EXPECT_TRUE(coordinator->delegate().expired());
    }
    // A new coordinator per call, even for the same name.
    EXPECT_NE(QRMSyncCoordinator::syncCoordinatorWithServiceName("a"),
              QRMSyncCoordinator::syncCoordinatorWithServiceName("a"));
}

TEST(QRMSyncFallback, ASessionThatFailedIsDoneLikeOneThatCompleted) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*end)(QRMServiceSyncSession&);
    };
    const Case cases[] = {
        {"completed", [](QRMServiceSyncSession& s) { s.syncDidComplete(); }},
        {"failed", [](QRMServiceSyncSession& s) { s.syncDidFailWithError(-7); }},
    };
    for (const auto& c : cases) {
        // A new session for each row, since an ended one would already read as done.
        QRMServiceSyncSession session;
        EXPECT_FALSE(session.didComplete()) << c.what;
        EXPECT_EQ(session.syncSessionType(), 0) << c.what;
        // A value other than the initial 0, so that the last check can tell a kept type from one
        // that ending the session has cleared.
        session.setSyncSessionType(2);
        c.end(session);
        EXPECT_TRUE(session.didComplete()) << c.what;
        EXPECT_EQ(session.syncSessionType(), 2) << c.what;
    }
}

// Both requests share one counter, so a call of either completion would show.
TEST(QRMSyncFallback, TheObserverNeverCallsItsCompletion) {
    QRMInitialSyncStateObserver observer({});
    int answers = 0;
    observer.requestInitialSyncStateForPairingIdentifier("pair-1", [&](bool, long) { ++answers; });
    observer.requestSyncStateForPairingIdentifier("pair-1", [&](bool, long) { ++answers; });
    EXPECT_EQ(answers, 0);
}

} // namespace
