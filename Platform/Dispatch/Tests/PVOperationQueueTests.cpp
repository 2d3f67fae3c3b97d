/*
 * Checks that an operation queue is built only over a serial queue, runs its operations there in
 * the order they were added, and holds them back while suspended. The order vector has no lock of
 * its own, so the serial queue is what protects it.
 */
#include "Platform/Dispatch/PVOperationQueue.h"
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

TEST(PVOperationQueueTests, OperationsRunInOrderOnTheUnderlyingQueueAndWaitWhileSuspended) {
    auto queue = PVDispatchQueue::createSerial("PVOperationQueueTests");
    EXPECT_FALSE(PVOperationQueue::create("none", nullptr));
    EXPECT_FALSE(PVOperationQueue::create("concurrent", PVDispatchQueue::createConcurrent("c")));
    auto operations = PVOperationQueue::create("Operations", queue);
    ASSERT_TRUE(operations);
    EXPECT_EQ(operations->name(), "Operations");
    EXPECT_EQ(operations->underlyingQueue(), queue);

    std::vector<int> order; // touched only on queue
    std::atomic<bool> offQueue{false};
    for (int i = 0; i < 50; ++i)
        operations->addOperation([&, i] {
            offQueue = offQueue || !queue->isCurrent();
            order.push_back(i);
        });
    pvtest::drain();
    // An empty sync on a serial queue returns after the blocks queued before it, so the vector can
    // then be read from this thread.
    queue->sync([] {});
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    EXPECT_FALSE(offQueue);
    EXPECT_EQ(operations->operationCount(), 0u);

    operations->setSuspended(true);
    operations->addOperation([&] { order.push_back(50); });
    queue->sync([] {});
    // An operation that is held back still counts as pending.
    EXPECT_EQ(operations->operationCount(), 1u);
    queue->sync([&] { EXPECT_EQ(order.size(), 50u); });
    operations->setSuspended(false);
    pvtest::drain();
    queue->sync([] {});
    EXPECT_EQ(operations->operationCount(), 0u);
    EXPECT_EQ(order.back(), 50);
}
