/*
 * Checks when the peripheral manager may advertise, what it tells its delegate, and how power
 * loss, a failed start and invalidation end the advertising. A recorder turns the delegate's calls
 * into text on a serial queue, and tests drain that queue before comparing. The simulation
 * supplies the power and the failures and shows the payloads on air and the journal of requests.
 */
#include "Platform/Bluetooth/PVPeripheralManager.h"

#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace pv_peripheral_manager_tests {

namespace {

// The state call carries no value, so the recorder asks the manager for its state at the time of
// delivery. A start is recorded as "started" or, when an error is given, as "failed" with its
// text.
struct Recorder : PVPeripheralManagerDelegate {
    std::vector<std::string> events;
    void peripheralManagerDidUpdateState(PVPeripheralManager& manager) override {
        events.push_back("state " + std::to_string(manager.state()));
    }
    void peripheralManagerDidStartAdvertising(PVPeripheralManager&,
                                              const std::optional<std::string>& error) override {
        events.push_back(error ? "failed " + *error : "started");
    }
};

class PVPeripheralManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::Bluetooth::reset();
        pvsim::Bluetooth::resetPeripheralManagers();
    }
    // The manager goes on its own queue, then the drain runs what is left while the recorder is
    // still alive, and the resets come last.
    void TearDown() override {
        fQueue->sync([this] { fManager.reset(); });
        pvtest::drain();
        pvsim::Bluetooth::reset();
        pvsim::Bluetooth::resetPeripheralManagers();
    }
    // Drains after creation, so the first state event is already recorded, and stands first in the
    // list, before a test goes on.
    void make() {
        fManager = PVPeripheralManager::create(&fRecorder, fQueue);
        ASSERT_TRUE(fManager);
        pvtest::drain();
    }
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("PeripheralManagerTest");
    Recorder fRecorder;
    std::shared_ptr<PVPeripheralManager> fManager;
    const std::vector<uint8_t> fPayload{1, 2, 3};
};

TEST_F(PVPeripheralManagerTest, TheFirstStateArrivesAfterCreationAndAdvertisingNeedsPower) {
    fManager = PVPeripheralManager::create(&fRecorder, fQueue);
    ASSERT_TRUE(fManager);
    pvtest::drain();
    EXPECT_EQ(fManager->state(), kPVPeripheralManagerStatePoweredOff);
    // Starting with the module off is not silently ignored: the delegate hears "failed not powered
    // on" and nothing is advertised. The manager does not retry, so the test has to start again
    // once the power is on.
    fManager->startAdvertising(fPayload);
    pvtest::drain();
    EXPECT_FALSE(fManager->isAdvertising());
    pvsim::Bluetooth::setPowered(true);
    pvtest::drain();
    fManager->startAdvertising(fPayload);
    pvtest::drain();
    EXPECT_TRUE(fManager->isAdvertising());
    EXPECT_EQ(pvsim::Bluetooth::advertisedPayloads(), std::vector<std::vector<uint8_t>>{fPayload});
    EXPECT_EQ(fRecorder.events,
              (std::vector<std::string>{"state 2", "failed not powered on", "state 3", "started"}));
}

TEST_F(PVPeripheralManagerTest, PowerOffEndsAdvertisingAndStopIsJournalled) {
    pvsim::Bluetooth::setPowered(true);
    make();
    fManager->startAdvertising(fPayload);
    // A second start replaces the payload instead of adding one, so only {9} is on air afterwards.
    // Both starts are still reported as "started".
    fManager->startAdvertising({9});
    EXPECT_EQ(pvsim::Bluetooth::advertisedPayloads(), std::vector<std::vector<uint8_t>>{{9}});
    // Losing power ends the advertising without a stop request, so the journal checked below has
    // no entry for it.
    pvsim::Bluetooth::setPowered(false);
    pvtest::drain();
    EXPECT_FALSE(fManager->isAdvertising());
    EXPECT_TRUE(pvsim::Bluetooth::advertisedPayloads().empty());
    pvsim::Bluetooth::setPowered(true);
    pvtest::drain();
    EXPECT_FALSE(fManager->isAdvertising()); // not resumed by itself
    fManager->startAdvertising(fPayload);
    // The stop follows the start without a drain, and the start is still reported. The stop itself
    // raises no event and appears only in the journal.
    fManager->stopAdvertising();
    pvtest::drain();
    EXPECT_FALSE(fManager->isAdvertising());
    EXPECT_EQ(pvsim::Bluetooth::advertisingJournal(),
              (std::vector<std::string>{"start", "start", "start", "stop"}));
    EXPECT_EQ(fRecorder.events,
              (std::vector<std::string>{"state 3", "started", "started", "state 2", "state 3", "started"}));
}

TEST_F(PVPeripheralManagerTest, FailuresAndInvalidation) {
    pvsim::Bluetooth::setPeripheralManagerUnavailable(true);
    // Creation returns null when the service is unavailable, so a caller has to test the result
    // before using it.
    EXPECT_FALSE(PVPeripheralManager::create(&fRecorder, fQueue));
    pvsim::Bluetooth::setPeripheralManagerUnavailable(false);
    pvsim::Bluetooth::setPowered(true);
    make();
    // The refused creation above left no live manager behind; only the one from make() counts.
    EXPECT_EQ(pvsim::Bluetooth::livePeripheralManagers(), 1u);
    pvsim::Bluetooth::setAdvertisingStartFailure("busy");
    fManager->startAdvertising(fPayload);
    pvtest::drain();
    EXPECT_FALSE(fManager->isAdvertising());
    pvsim::Bluetooth::setAdvertisingStartFailure("");
    fManager->startAdvertising(fPayload);
    // Runs behind the "started" already waiting on the serial queue, so that event is still
    // delivered, and advertising has ended once this returns.
    fQueue->sync([this] { fManager->invalidate(); });
    EXPECT_FALSE(fManager->isAdvertising());
    pvsim::Bluetooth::setPowered(false);
    pvtest::drain();
    // The start before the invalidation was still told; the power change after it is not.
    EXPECT_EQ(fRecorder.events, (std::vector<std::string>{"state 3", "failed busy", "started"}));
    // An invalidated manager is gone from the live count once its last reference is released.
    // TearDown then resets an already empty pointer, which does nothing.
    fQueue->sync([this] { fManager.reset(); });
    EXPECT_EQ(pvsim::Bluetooth::livePeripheralManagers(), 0u);
}

} // namespace

}  // namespace pv_peripheral_manager_tests
