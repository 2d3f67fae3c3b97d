/*
 * Checks registration, delivery, cancelling and per-name state of PVNotify on queues, on the main
 * run loop and on the posting thread. The registry is shared by the whole process, so the tests
 * use different names and cancel what they registered. Deliveries are forced to finish before they
 * are checked, by an empty sync on the serial queue or by running the loop for zero seconds.
 */
#include "Platform/Notify/PVNotify.h"

#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using PVNotifyTests = ::testing::Test;

TEST_F(PVNotifyTests, PostReachesQueueObserversOncePerPost) {
    auto queue = PVDispatchQueue::createSerial("test.notify");
    std::vector<PVNotifyToken> seen;
    auto token =
        PVNotify::observe("com.veltrix.vantaged.started", queue, [&](PVNotifyToken t) { seen.push_back(t); });
    ASSERT_NE(token, kPVNotifyTokenNone);
    EXPECT_EQ(PVNotify::post("com.veltrix.vantaged.started"), 1u);
    EXPECT_EQ(PVNotify::post("com.veltrix.vantaged.started"), 1u);
    // The result counts matching observations, so a name without observers gives 0.
    EXPECT_EQ(PVNotify::post("com.veltrix.vantaged.other"), 0u);
    queue->sync([] {}); // the deliveries were queued before this
    EXPECT_EQ(seen, (std::vector<PVNotifyToken>{token, token}));

    EXPECT_TRUE(PVNotify::cancel(token));
    EXPECT_FALSE(PVNotify::cancel(token));
    EXPECT_FALSE(PVNotify::isObserving(token));
    // After the cancel the post finds no match, and the sync below proves that no late delivery
    // adds a third entry.
    EXPECT_EQ(PVNotify::post("com.veltrix.vantaged.started"), 0u);
    queue->sync([] {});
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(PVNotifyTests, PostReachesRunLoopObserversInTheirMode) {
    auto loop = PVRunLoop::main();
    int delivered = 0;
    auto token = PVNotify::observe("com.veltrix.vantaged.DumpDiagnostics", loop, kPVRunLoopDefaultMode,
                                   [&](PVNotifyToken) { ++delivered; });
    // The join makes sure that post has returned, so the 0 below means that the delivery is
    // pending, not that it has yet to be posted.
    std::thread([] { PVNotify::post("com.veltrix.vantaged.DumpDiagnostics"); }).join();
    EXPECT_EQ(delivered, 0); // delivered on the loop, not on the posting thread
    // Running the loop in another mode must leave the block queued; the pass in the default mode
    // then delivers it.
    loop->runInMode("test.notify.other", 0, false);
    EXPECT_EQ(delivered, 0);
    loop->runInMode(kPVRunLoopDefaultMode, 0, false);
    EXPECT_EQ(delivered, 1);
    PVNotify::post("com.veltrix.vantaged.DumpDiagnostics");
    pvtest::drain(); // the drain of tests serves the main loop too
    EXPECT_EQ(delivered, 2);
    PVNotify::cancel(token);
}

// The handler and the inner checks run on the same thread, and the join comes before the outer
// ones, so plain variables are enough here.
TEST_F(PVNotifyTests, ImmediateObserversRunOnThePostingThreadBeforePostReturns) {
    std::thread::id where;
    int delivered = 0;
    auto token = PVNotify::observeImmediately("test.notify.immediate", [&](PVNotifyToken) {
        where = std::this_thread::get_id();
        ++delivered;
    });
    ASSERT_NE(token, kPVNotifyTokenNone);
    std::thread::id poster;
    std::thread([&] {
        poster = std::this_thread::get_id();
        EXPECT_EQ(PVNotify::post("test.notify.immediate"), 1u);
        // Checked inside the posting thread, straight after post: a delivery that was merely
        // queued could still be missing here.
        EXPECT_EQ(delivered, 1);
    }).join();
    EXPECT_EQ(where, poster);
    EXPECT_TRUE(PVNotify::cancel(token));
    PVNotify::post("test.notify.immediate");
    EXPECT_EQ(delivered, 1);
}

TEST_F(PVNotifyTests, CancelDropsDeliveriesNotYetStarted) {
    auto loop = PVRunLoop::main();
    int delivered = 0;
    auto token = PVNotify::observe("test.notify.cancel", loop, kPVRunLoopDefaultMode,
                                   [&](PVNotifyToken) { ++delivered; });
    PVNotify::post("test.notify.cancel");
    // The delivery is already queued on the loop at this point. The run below still executes its
    // block, which finds the observation inactive and skips the handler.
    PVNotify::cancel(token);
    loop->runInMode(kPVRunLoopDefaultMode, 0, false);
    EXPECT_EQ(delivered, 0);
}

TEST_F(PVNotifyTests, CancelAllRemovesEveryObservationOfAnOwner) {
    auto queue = PVDispatchQueue::createSerial("test.notify.owner");
    // Only the addresses of these two serve as owners; their values play no part.
    int owner = 0;
    int other = 0;
    std::atomic<int> delivered{0};
    auto count = [&](PVNotifyToken) { ++delivered; };
    PVNotify::observe("test.notify.a", queue, count, &owner);
    PVNotify::observe("test.notify.b", queue, count, &owner);
    auto kept = PVNotify::observe("test.notify.a", queue, count, &other);
    // One observation of this name belongs to owner and one to other. The 2 returned by cancelAll
    // below is a different pair: owner's observations of a and b.
    EXPECT_EQ(PVNotify::observerCount("test.notify.a"), 2u);
    EXPECT_EQ(PVNotify::cancelAll(&owner), 2u);
    EXPECT_EQ(PVNotify::cancelAll(&owner), 0u);
    EXPECT_EQ(PVNotify::cancelAll(nullptr), 0u);
    PVNotify::post("test.notify.a");
    PVNotify::post("test.notify.b");
    queue->sync([] {});
    // The post of a reaches only the kept observation and the post of b reaches none, which makes
    // one delivery.
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(PVNotify::isObserving(kept));
    PVNotify::cancel(kept);
}

TEST_F(PVNotifyTests, StateIsKeptPerName) {
    // States are never removed, so this name must not be set by another test in the process.
    EXPECT_EQ(PVNotify::getState("test.notify.state.never.set"), 0u);
    // All 64 bits are set, so storage in a narrower type would change the value.
    PVNotify::setState("test.notify.state", 0xFFFFFFFFFFFFFFFFull);
    PVNotify::setState("test.notify.state.other", 2);
    EXPECT_EQ(PVNotify::getState("test.notify.state"), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(PVNotify::getState("test.notify.state.other"), 2u);
}

TEST_F(PVNotifyTests, RefusesObservationsWithoutATarget) {
    // The typed empty references select the queue and the run-loop overload in turn; the final
    // count shows that neither call left an entry behind.
    EXPECT_EQ(PVNotify::observe("test.notify.none", PVDispatchQueueRef(), [](PVNotifyToken) {}),
              kPVNotifyTokenNone);
    EXPECT_EQ(
        PVNotify::observe("test.notify.none", PVRunLoopRef(), kPVRunLoopDefaultMode, [](PVNotifyToken) {}),
        kPVNotifyTokenNone);
    EXPECT_EQ(PVNotify::observerCount("test.notify.none"), 0u);
}

} // namespace
