#include "Daemon/Shared/PushServiceState/QJPushServiceState.h"

#include "Platform/Push/PNXConnectionSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class QJPushServiceStateTest : public ::testing::Test {
protected:
    void SetUp() override { pvsim::Push::reset(); }
    void TearDown() override { pvsim::Push::reset(); }
    pvtest::LogCapture fLog{{.subsystem = "com.veltrix.vantaged.Legacy"}, kPVLogTypeDebug};
};

TEST_F(QJPushServiceStateTest, WithoutAConnectionAnswersNotConnectedAndNeverCalls) {
    pvsim::Push::setCreationFails(true);
    size_t calls = 0;
    QJPushServiceState state([&](bool) { ++calls; });
    EXPECT_EQ(state.pnxConnection(), nullptr);
    EXPECT_TRUE(fLog.contains("PNXConnection is null!"));
    pvsim::Push::setCreationFails(false);
    pvsim::Push::setConnected(true);
    pvtest::drain();
    EXPECT_FALSE(state.isConnected());
    EXPECT_EQ(fLog.count("PNXConnection is null - returning not connected"), 1u);
    EXPECT_EQ(calls, 0u);
}

TEST_F(QJPushServiceStateTest, TwoChangesCallTheBlockTwiceOnTheMainThread) {
    std::vector<bool> seen, onMain;
    QJPushServiceState state([&](bool connected) {
        seen.push_back(connected);
        onMain.push_back(PVRunLoop::current()->isMain());
    });
    EXPECT_TRUE(fLog.contains("Got PNXConnection"));
    EXPECT_FALSE(state.isConnected());
    std::thread([] {
        pvsim::Push::setConnected(true);
        pvsim::Push::setConnected(false);
    }).join();
    pvtest::drain();
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
    pvsim::Push::setConnected(true);
    EXPECT_TRUE(state.isConnected()); // asked each time, not cached
}

TEST_F(QJPushServiceStateTest, AChangeWithoutABlockIsIgnored) {
    QJPushServiceState state(nullptr);
    pvsim::Push::setConnected(true);
    pvtest::drain();
    EXPECT_TRUE(state.isConnected());
}

TEST_F(QJPushServiceStateTest, AChangeQueuedBeforeDestructionIsNotDelivered) {
    size_t calls = 0;
    {
        QJPushServiceState state([&](bool) { ++calls; });
        pvsim::Push::setConnected(true);
    }
    pvtest::drain();
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(pvsim::Push::liveConnections(), 0u);
}

} // namespace
