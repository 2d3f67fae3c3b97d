/*
 * Drives the simulated network path and checks what a reachability object answers when asked and
 * what it calls back. The fixture owns a serial queue and a record of flags; objects made by
 * observed() append to that record from callbacks on the queue. Since delivery is asynchronous, a
 * test changes the path, drains, and then reads the record.
 */
#include "Platform/Net/PVNetSim.h"
#include "Platform/Net/PVNetworkReachability.h"

#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class PVNetworkReachabilityTests : public ::testing::Test {
protected:
    // Drains before the reset, so callbacks still queued run while the fixture's members they
    // write to exist.
    void TearDown() override {
        pvtest::drain();
        pvsim::Reachability::reset();
    }
    // A reachability object that records the flags it is called back with.
    std::shared_ptr<PVNetworkReachability> observed() {
        auto reachability = PVNetworkReachability::createForDefaultRoute();
        reachability->setCallback([this](PVNetworkReachabilityFlags flags) {
            EXPECT_TRUE(fQueue->isCurrent());
            fSeen.push_back(flags);
        });
        reachability->setDispatchQueue(fQueue);
        return reachability;
    }

    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("PVNetworkReachabilityTests");
    std::vector<PVNetworkReachabilityFlags> fSeen;
};

} // namespace

TEST_F(PVNetworkReachabilityTests, StartsOnWiFiAndAnswersTheSimulatedState) {
    auto reachability = PVNetworkReachability::createForDefaultRoute();
    PVNetworkReachabilityFlags flags = 0;
    ASSERT_TRUE(reachability->getFlags(flags));
    EXPECT_TRUE(PVNetworkReachabilityIsReachable(flags));
    EXPECT_FALSE(PVNetworkReachabilityIsCellularOnly(flags));

    pvsim::Reachability::setPath(pvsim::Reachability::Path::Cellular);
    reachability->getFlags(flags);
    EXPECT_TRUE(PVNetworkReachabilityIsCellularOnly(flags));
    pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
    reachability->getFlags(flags);
    EXPECT_FALSE(PVNetworkReachabilityIsReachable(flags));
    // The reachable flag alone is not enough: combined with connection-required, the path counts
    // as not reachable.
    EXPECT_FALSE(PVNetworkReachabilityIsReachable(kPVNetworkReachabilityFlagsReachable |
                                                  kPVNetworkReachabilityFlagsConnectionRequired));
}

TEST_F(PVNetworkReachabilityTests, ChangesAreCalledBackOnTheQueueOncePerChange) {
    auto reachability = observed();
    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi); // no change
    pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
    pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
    pvsim::Reachability::setPath(pvsim::Reachability::Path::Cellular);
    pvtest::drain();
    // Four calls make two changes: WiFi is the starting path and the second None repeats the
    // first. The callbacks left are None with flags 0, then Cellular.
    ASSERT_EQ(fSeen.size(), 2u);
    EXPECT_EQ(fSeen[0], 0u);
    EXPECT_TRUE(PVNetworkReachabilityIsCellularOnly(fSeen[1]));
}

TEST_F(PVNetworkReachabilityTests, NothingIsCalledAfterUnschedulingOrOnceTheObjectIsGone) {
    auto unscheduled = observed();
    auto dropped = observed();
    // One object loses its queue and the other its last reference, both before the change, so the
    // two ways of stopping are checked by one empty record.
    unscheduled->setDispatchQueue(nullptr);
    dropped.reset();
    pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
    pvtest::drain();
    EXPECT_TRUE(fSeen.empty());

    // A change queued before the object went away is not delivered either.
    auto late = observed();
    // The path is None since the step above, so WiFi is a real change. The block holds late by
    // reference, which is fine because the drain runs it before late goes out of scope.
    fQueue->async([&late] { late.reset(); });
    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    pvtest::drain();
    EXPECT_TRUE(fSeen.empty());
}
