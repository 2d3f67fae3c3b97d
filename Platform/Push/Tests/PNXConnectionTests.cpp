/*
 * Drives connections through the pvsim::Push controls and records what reaches the delegate.
 * Delivery is queued on the main run loop, so the tests send first, then call pvtest::drain(), and
 * only then look at the Recorder.
 */
#include "Platform/Push/PNXConnection.h"
#include "Platform/Push/PNXConnectionSim.h"

#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Recorder : PNXConnectionDelegate {
    std::vector<bool> changes;
    std::vector<bool> onMainThread;
    size_t tokens = 0, messages = 0;
    void connectionDidChangeConnectedStatus(PNXConnection&, bool connected) override {
        changes.push_back(connected);
        onMainThread.push_back(PVRunLoop::current()->isMain());
    }
    void connectionDidReceivePublicToken(PNXConnection&, const std::vector<uint8_t>&) override { ++tokens; }
    void connectionDidReceiveMessageForTopic(PNXConnection&, const std::string&, const PVDictionaryRef&) override {
        ++messages;
    }
};

class PNXConnectionTest : public ::testing::Test {
protected:
    // The simulation's switches are process-wide, so they are put back on both sides of each test.
    void SetUp() override { pvsim::Push::reset(); }
    void TearDown() override { pvsim::Push::reset(); }
};

TEST_F(PNXConnectionTest, CreationFailsWhenTheSimulationSaysSo) {
    pvsim::Push::setCreationFails(true);
    EXPECT_EQ(PNXConnection::create(kPNXEnvironmentProduction), nullptr);
    pvsim::Push::setCreationFails(false);
    // The failure switch is off again, so this null comes from the empty name alone.
    EXPECT_EQ(PNXConnection::create(""), nullptr);
    EXPECT_NE(PNXConnection::create(kPNXEnvironmentProduction), nullptr);
}

TEST_F(PNXConnectionTest, ChangesReachTheScheduledDelegateOnTheMainLoopOnly) {
    auto connection = PNXConnection::create(kPNXEnvironmentProduction);
    ASSERT_NE(connection, nullptr);
    Recorder recorder;
    connection->setDelegate(&recorder);
    pvsim::Push::setConnected(true); // not scheduled yet: nothing told
    pvtest::drain();
    EXPECT_TRUE(recorder.changes.empty());
    // The connected state is the service's own, so it shows even though the delegate heard
    // nothing.
    EXPECT_TRUE(connection->isConnected());

    connection->scheduleInRunLoop(PVRunLoop::main());
    // Sending from another thread shows that the scheduled loop, not the sender, decides where the
    // delegate runs. The join makes sure everything is queued before the drain.
    std::thread([] {
        pvsim::Push::setConnected(false);
        pvsim::Push::setConnected(false); // no change
        pvsim::Push::setConnected(true);
        pvsim::Push::deliverPublicToken({1, 2});
        pvsim::Push::deliverMessage("topic", nullptr);
    }).join();
    pvtest::drain();
    // The service was connected at the start, so false, false, true makes two changes; the
    // repeated false returns before anything is queued.
    EXPECT_EQ(recorder.changes, (std::vector<bool>{false, true}));
    EXPECT_EQ(recorder.onMainThread, (std::vector<bool>{true, true}));
    EXPECT_EQ(recorder.tokens, 1u);
    EXPECT_EQ(recorder.messages, 1u);

    // A change queued before removal is not delivered after it.
    pvsim::Push::setConnected(false);
    // The block is already queued; when it runs it finds the loop gone and drops the change, so
    // the size stays 2.
    connection->removeFromRunLoop();
    pvtest::drain();
    EXPECT_EQ(recorder.changes.size(), 2u);
}

TEST_F(PNXConnectionTest, AQueuedChangeOutlivesNoConnection) {
    Recorder recorder;
    {
        auto connection = PNXConnection::create(kPNXEnvironmentProduction);
        connection->setDelegate(&recorder);
        connection->scheduleInRunLoop(PVRunLoop::main());
        // The change is still queued when the scope ends and the only reference to the connection
        // goes, so the block's weak reference no longer locks.
        pvsim::Push::setConnected(true);
    }
    pvtest::drain();
    EXPECT_TRUE(recorder.changes.empty());
    // No create() has followed to clear the expired entry, so this also checks that the count
    // skips it.
    EXPECT_EQ(pvsim::Push::liveConnections(), 0u);
}

} // namespace
