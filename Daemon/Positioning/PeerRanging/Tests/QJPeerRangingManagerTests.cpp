// The peer ranging manager against a recording delegate: requests as initiator and target, bursts turned
// into results and errors, whole-delivery errors, thresholds by device type, and keys found through the
// current request.
#include "Daemon/Positioning/PeerRanging/QJPeerRangingManager.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>

#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_peer_ranging_manager_tests {

namespace {

// Keeps each results callback as its own delivery, so that tests can tell one call with two items
// from two calls. Start and allow calls share one list, which preserves their order; timer and
// Wi-Fi registration calls leave no trace.
struct Recorder : QJPeerRangingManagerDelegate {
    struct Delivery {
        std::vector<QJPeerRangingResult> results;
        std::vector<QJPeerRangingError> errors;
    };
    std::vector<Delivery> deliveries;
    std::vector<std::string> calls; // "start n", "allow n 0/1"
    // The answer to usesStandardThreshold; the threshold table sets it before making its manager.
    bool standard = false;

    void onPeerRangingResults(const std::vector<QJPeerRangingResult>& r,
                              const std::vector<QJPeerRangingError>& e) override {
        deliveries.push_back({r, e});
    }
    void startRanging(const std::vector<QJRangingPeerInternal>& peers, double) override {
        calls.push_back("start " + std::to_string(peers.size()));
    }
    void allowBeingRanged(const std::vector<QJRangingPeerInternal>& peers, bool enable) override {
        calls.push_back("allow " + std::to_string(peers.size()) + " " + std::to_string(enable));
    }
    void setTimeoutTimer(double) override {}
    void registerForWifiRanging() override {}
    void unregisterForWifiRanging() override {}
    bool usesStandardThreshold() override { return standard; }
};

constexpr uint64_t kMacA = 0xAABBCCDDEE01;
constexpr uint64_t kMacB = 0xAABBCCDDEE02;

QJRangingPeerInternal::SecureKey key(uint8_t fill) {
    QJRangingPeerInternal::SecureKey k;
    k.fill(fill);
    return k;
}

// The fixed timestamp and uncertainty come back as a result's date and accuracy, which lets a test
// see that they were carried over. The burst holds an address but no key.
QJWifiRangeResult burst(uint64_t mac, int32_t status, std::vector<int32_t> rtts, uint32_t targetType = 0) {
    QJWifiRangeResult r;
    r.mac = QJMacAddress(mac);
    r.status = status;
    r.timestamp = 1234.5;
    r.uncertainty = 0.75;
    r.isInitiator = true;
    r.targetType = targetType;
    for (int32_t rtt : rtts)
        r.measurements.push_back({-40, rtt});
    return r;
}

QJPeerRangeRequest request(bool initiator, std::vector<QJRangingPeerInternal> peers) {
    QJPeerRangeRequest r;
    r.clientDisplayName = "com.example.unlock";
    r.initiator = initiator;
    r.timeout = 2.0;
    r.peers = std::move(peers);
    return r;
}

class PeerRangingManagerTest : public ::testing::Test {
protected:
    // Declared before the manager, which is constructed with it: members are built in this order
    // and destroyed in reverse, so the delegate outlives the manager.
    Recorder delegate;
    QJPeerRangingManager manager{delegate, false, false, false, false};
};

} // namespace

TEST_F(PeerRangingManagerTest, RoundTripTimesBecomeMetres) {
    // Round trips count tenths of a nanosecond: 400 is 40 ns, and half of 40 ns x 299792458 m/s is
    // 5.99584916 m. A negative time gives a negative range and is not cut off at zero.
    EXPECT_NEAR(QJPeerRangingManager::rangeFromRoundTrip(400), 5.99584916, 1e-8);
    EXPECT_NEAR(QJPeerRangingManager::rangeFromRoundTrip(-100), -1.49896229, 1e-8);
    // The fixture sets none of the class flags, which makes the device type 3.
    EXPECT_EQ(manager.deviceType(), 3);
}

TEST_F(PeerRangingManagerTest, ABurstYieldsAResultWithTheRequestsKey) {
    manager.requestRanging(request(true, {{kMacA, key(7), 8}}));
    // 400 is 6.0 m: outside the threshold; 200 (3.0 m) inside.
    manager.onWifiRangeMeasurements({burst(kMacA, 0, {200, 200, 200})});
    ASSERT_EQ(delegate.deliveries.size(), 1u);
    ASSERT_EQ(delegate.deliveries[0].results.size(), 1u);
    const QJPeerRangingResult& r = delegate.deliveries[0].results[0];
    EXPECT_EQ(r.peer.macAddress, kMacA);
    // The burst names only the address, so the 64 key bytes must have been looked up in the
    // current request.
    EXPECT_EQ(r.peer.secureRangingKeyID, std::vector<uint8_t>(64, 7));
    EXPECT_EQ(r.date, 1234.5);
    // The estimator only decides and never estimates, so 1000.0 stands in the distance field even
    // though the burst measured 3.0 m.
    EXPECT_EQ(r.distance, 1000.0) << "the estimator gives no estimate";
    EXPECT_EQ(r.accuracy, 0.75);
    EXPECT_TRUE(r.shouldUnlock);
    EXPECT_TRUE(r.initiator);

    // The request stays current after a delivery, so a second burst needs no new request. 8.4 m
    // lies beyond the 6.0 m threshold for device type 3 and target type 0.
    manager.onWifiRangeMeasurements({burst(kMacA, 0, {560, 560})}); // 8.4 m
    ASSERT_EQ(delegate.deliveries.size(), 2u);
    EXPECT_FALSE(delegate.deliveries[1].results.at(0).shouldUnlock);
}

TEST_F(PeerRangingManagerTest, StatusesDecideResultOrError) {
    manager.requestRanging(request(true, {{kMacA, key(1), 8}, {kMacB, key(2), 8}}));
    pvtest::LogCapture log;
    // Both bursts carry the same measurement, so only the status can separate them: 0 becomes a
    // result, 2 an error.
    manager.onWifiRangeMeasurements({burst(kMacA, 0, {400}), burst(kMacB, 2, {400})});
    ASSERT_EQ(delegate.deliveries.size(), 1u) << "one call for the delivery";
    ASSERT_EQ(delegate.deliveries[0].results.size(), 1u);
    ASSERT_EQ(delegate.deliveries[0].errors.size(), 1u);
    const QJPeerRangingError& e = delegate.deliveries[0].errors[0];
    EXPECT_EQ(e.peer.macAddress, kMacB);
    EXPECT_EQ(e.peer.secureRangingKeyID, std::vector<uint8_t>(64, 2));
    EXPECT_EQ(e.domain, kQJErrorDomainPrivate);
    // The error's code is 1, not the Wi-Fi status 2; the status itself appears only in the log.
    EXPECT_EQ(e.code, 1);
    EXPECT_TRUE(log.contains("WRTT: error status code 2 (0x2) reported from WiFi"));

    // Cleared so that the checks below cannot be met by lines from the status 2 burst.
    log.clear();
    // Status 4 is logged as unexpected and is still reported as an error, unlike the unknown
    // status 7 below, which makes no delegate call even though its burst has measurements.
    manager.onWifiRangeMeasurements({burst(kMacA, 4, {400})});
    EXPECT_TRUE(log.contains("WRTT: unexpected status code 4 (0x4)"));
    EXPECT_TRUE(log.contains("WRTT: error status code 4 (0x4)"));
    ASSERT_EQ(delegate.deliveries.size(), 2u);
    EXPECT_EQ(delegate.deliveries[1].errors.size(), 1u);

    log.clear();
    manager.onWifiRangeMeasurements({burst(kMacA, 7, {400, 400})});
    EXPECT_EQ(delegate.deliveries.size(), 2u) << "an unknown status reports nothing";
    EXPECT_TRUE(log.contains("WRTT: unknown status code 7 (0x7)"));
    EXPECT_TRUE(log.contains("\"notify\":0"));
}

TEST_F(PeerRangingManagerTest, AnEmptyBurstIsAResultThatDoesNotUnlock) {
    pvtest::LogCapture log;
    // No request was made, so the address has no key to find. The result is delivered all the
    // same, with an empty key and no unlock.
    manager.onWifiRangeMeasurements({burst(kMacA, 0, {})});
    EXPECT_TRUE(log.contains("WRTT: no individual measurements in burst"));
    EXPECT_TRUE(log.contains("WRTT: peer without a key")) << "not among the request's peers";
    ASSERT_EQ(delegate.deliveries.size(), 1u);
    const QJPeerRangingResult& r = delegate.deliveries[0].results.at(0);
    EXPECT_FALSE(r.shouldUnlock);
    EXPECT_EQ(r.distance, 1000.0);
    EXPECT_TRUE(r.peer.secureRangingKeyID.empty());
}

TEST_F(PeerRangingManagerTest, ThresholdsByDeviceTypeAndRangeCorrection) {
    struct Case {
        bool class0, class1, class2, extended, standard;
        uint32_t targetType;
        double threshold;
    };
    // Without a class flag the target type matters: 6.0 for 0 and 6.5 for 1. With class2 both give
    // 8.0. For class0 the extended flag raises 4.0 to 4.5, and the standard threshold gives 6.5
    // for target type 1, the same as a device without a class.
    const Case cases[] = {
        {false, false, false, false, false, 0, 6.0}, {false, false, false, false, false, 1, 6.5},
        {false, false, true, false, false, 0, 8.0},  {false, false, true, false, false, 1, 8.0},
        {false, true, false, false, false, 0, 6.0},  {true, false, false, false, false, 0, 4.0},
        {true, false, false, true, false, 0, 4.5},   {true, false, false, false, true, 1, 6.5},
    };
    for (const Case& c : cases) {
        // A fresh recorder and manager for each row, since the class flags can only be passed to
        // the constructor.
        Recorder d;
        d.standard = c.standard;
        QJPeerRangingManager m(d, c.class0, c.class1, c.class2, c.extended);
        // Exact comparison is sound here: multiples of one half have exact binary values.
        EXPECT_EQ(m.unlockThreshold(c.targetType), c.threshold)
            << c.class0 << c.class1 << c.class2 << c.extended << c.standard << " target " << c.targetType;
    }
    pvtest::LogCapture log;
    // Two class flags contradict each other. The assertion is logged, the manager is still built,
    // and class0 wins with type 0.
    QJPeerRangingManager both(delegate, true, true, false, false);
    EXPECT_EQ(both.deviceType(), 0);
    EXPECT_TRUE(log.contains("Assert Failed, "));
    EXPECT_TRUE(log.contains("WRTT: device type,0"));
}

TEST_F(PeerRangingManagerTest, TargetRequestsAreWithdrawnBeforeTheyAreReplaced) {
    manager.requestRanging(request(false, {{kMacA, key(1), 8}, {kMacB, key(2), 8}}));
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"allow 2 1"}));
    manager.requestRanging(request(false, {{kMacB, key(2), 8}}));
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"allow 2 1", "allow 2 0", "allow 1 1"}))
        << "the earlier peers may no longer range this device";
    // A change of role also withdraws the earlier target request: "allow 1 0" comes before "start
    // 1". The repeated initiator request has nothing to withdraw and adds only a second "start 1".
    manager.requestRanging(request(true, {{kMacA, key(1), 8}}));
    manager.requestRanging(request(true, {{kMacA, key(1), 8}}));
    EXPECT_EQ(delegate.calls,
              (std::vector<std::string>{"allow 2 1", "allow 2 0", "allow 1 1", "allow 1 0", "start 1", "start 1"}));
    // The current request is an initiator's, so nothing is being allowed at this point, yet cancel
    // still sends the withdrawal. It also empties the current request.
    manager.cancelRanging(request(true, {{kMacA, key(1), 8}}));
    EXPECT_EQ(delegate.calls.back(), "allow 1 0") << "cancel withdraws for initiators too";
    EXPECT_TRUE(manager.currentRequest().peers.empty());
}

TEST_F(PeerRangingManagerTest, WholeDeliveryErrors) {
    manager.requestRanging(request(true, {{kMacA, key(1), 8}, {kMacB, std::nullopt, 8}}));
    // The vector's type is spelled out because it picks the overload. An empty list of bursts
    // names no one, so the error goes to the peers of the current request, in their order and
    // including the one without a key.
    manager.onWifiError(kQJErrorDomainPrivate, 1, std::vector<QJWifiRangeResult>{});
    ASSERT_EQ(delegate.deliveries.size(), 1u);
    ASSERT_EQ(delegate.deliveries[0].errors.size(), 2u) << "the request's peers";
    EXPECT_TRUE(delegate.deliveries[0].results.empty());
    EXPECT_EQ(delegate.deliveries[0].errors[1].peer.macAddress, kMacB);

    // With a burst present, only its peer gets the error, although the burst's own status is 0.
    // The key again comes from the request.
    manager.onWifiError(kQJErrorDomainPrivate, 1, std::vector<QJWifiRangeResult>{burst(kMacA, 0, {})});
    ASSERT_EQ(delegate.deliveries.size(), 2u);
    ASSERT_EQ(delegate.deliveries[1].errors.size(), 1u);
    EXPECT_EQ(delegate.deliveries[1].errors[0].peer.secureRangingKeyID, std::vector<uint8_t>(64, 1));

    // An empty list of peers is taken as it stands and does not fall back to the request, unlike
    // the empty list of bursts above.
    manager.onWifiError(kQJErrorDomainPrivate, 1, std::vector<QJRangingPeerInternal>{});
    ASSERT_EQ(delegate.deliveries.size(), 3u) << "an empty list still reaches the delegate";
    EXPECT_TRUE(delegate.deliveries[2].errors.empty());
}

// Every error is stamped with the time it was recorded: a failed burst, and each peer of a failed delivery.
TEST_F(PeerRangingManagerTest, ErrorsCarryTheTimeTheyWereRecorded) {
    // The virtual clock gives the test a known time to compare the stamps with.
    pvtest::VirtualClockScope clock(800000000.0);
    manager.requestRanging(request(true, {{kMacA, key(1), 8}, {kMacB, key(2), 8}}));
    struct Case {
        const char* what;
        std::function<void()> deliver;
        size_t errors;
    };
    const Case cases[] = {
        {"burst status 2", [&] { manager.onWifiRangeMeasurements({burst(kMacA, 2, {400})}); }, 1},
        {"delivery error", [&] { manager.onWifiError(kQJErrorDomainPrivate, 1, std::vector<QJWifiRangeResult>{}); },
         2},
    };
    for (const Case& c : cases) {
        // Moved on before each case, so a stamp taken when the request was made, or left over from
        // the previous case, would be off by at least 7.5.
        clock.advance(7.5);
        delegate.deliveries.clear();
        c.deliver();
        ASSERT_EQ(delegate.deliveries.size(), 1u) << c.what;
        ASSERT_EQ(delegate.deliveries[0].errors.size(), c.errors) << c.what;
        for (const QJPeerRangingError& e : delegate.deliveries[0].errors)
            EXPECT_DOUBLE_EQ(e.time, clock.absoluteTime()) << c.what;
    }
}

TEST_F(PeerRangingManagerTest, DuplicateAddressesUseTheLastKeyAndKeysNeverReachTheLog) {
    // Captures down to debug level, so the search for keys and addresses below covers the most
    // detailed lines too.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    manager.requestRanging(request(true, {{kMacA, key(0x11), 8}, {kMacA, key(0x22), 8}}));
    auto found = manager.findKeyID(QJMacAddress(kMacA));
    ASSERT_TRUE(found);
    // Both peers have the same address, and the later entry's fill byte shows that its key
    // replaced the earlier one.
    EXPECT_EQ((*found)[0], 0x22);
    EXPECT_TRUE(log.contains("#Warning Multiple Peers in request with matching mac address"));
    EXPECT_FALSE(manager.findKeyID(QJMacAddress(kMacB)));
    // Sends a result through as well, so that the lines logged while handling a burst are searched
    // along with those of the request.
    manager.onWifiRangeMeasurements({burst(kMacA, 0, {300})});
    for (const std::string& line : log.lines()) {
        // A key filled with 0x22 would print in hexadecimal as a run of twos, so four in a row are
        // enough to give it away.
        EXPECT_EQ(line.find("2222"), std::string::npos) << line;
        EXPECT_EQ(line.find("aa:bb:cc:dd:ee:01"), std::string::npos) << "addresses are private: " << line;
    }
}

TEST_F(PeerRangingManagerTest, PowerAndTimeoutAreOnlyLogged) {
    pvtest::LogCapture log;
    // Power is still off and the peer list is empty, but neither stops the request: the last check
    // finds "start 0". Power and the timer add no start or allow call after it.
    manager.requestRanging(request(true, {}));
    EXPECT_TRUE(log.contains("WRTT: request while wifi is off!"));
    manager.onWifiPower(true);
    EXPECT_TRUE(manager.isWifiPowered());
    EXPECT_TRUE(log.contains("WRTT: WiFi power ON"));
    manager.onTimerFired();
    EXPECT_TRUE(log.contains("WRTT: timed out"));
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"start 0"}));
}

TEST_F(PeerRangingManagerTest, RandomBurstsAreJudgedWithinBounds) {
    // The fixed seed lets a failing round be repeated.
    std::mt19937 random(136);
    const int32_t extremes[] = {INT32_MIN, -1, 0, 1, 400, INT32_MAX};
    for (int round = 0; round < 300; ++round) {
        std::vector<QJWifiRangeResult> bursts;
        const int n = int(random() % 6);
        for (int i = 0; i < n; ++i) {
            std::vector<int32_t> rtts;
            const int count = int(random() % 10);
            // About a quarter of the times are extremes, including both ends of int32_t; the rest
            // lie from -100 to 1099, or about -1.5 m to 16.5 m.
            for (int j = 0; j < count; ++j)
                rtts.push_back(random() % 4 == 0 ? extremes[random() % 6] : int32_t(random() % 1200) - 100);
            // Statuses run from -2 to 7, mixing known and unknown ones. Addresses 0 to 3 often
            // repeat within a delivery, and no request is current, so none has a key.
            bursts.push_back(burst(random() % 4, int32_t(random() % 10) - 2, rtts, uint32_t(random() % 3)));
        }
        delegate.deliveries.clear();
        manager.onWifiRangeMeasurements(bursts);
        // At most one call, not exactly one, since bursts of unknown status report nothing.
        ASSERT_LE(delegate.deliveries.size(), 1u);
        if (!delegate.deliveries.empty()) {
            const auto& d = delegate.deliveries[0];
            // A burst gives at most one result or error, so the sum may fall short of the number
            // of bursts but never pass it.
            EXPECT_LE(d.results.size() + d.errors.size(), bursts.size());
            for (const QJPeerRangingResult& r : d.results)
                EXPECT_EQ(r.distance, 1000.0);
        }
    }
}

}  // namespace qj_peer_ranging_manager_tests
