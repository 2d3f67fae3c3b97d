// The simulated Bluetooth LE sources of the home-accessory provider: the home-accessory scanner and the
// central manager. Each reports its state at creation and with the module's power (or the state the
// simulation sets), hears only what it scans for, journals the requests, and calls nothing once
// invalidated.
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Bluetooth/PVCentralManager.h"
#include "Platform/Bluetooth/PVDomiraScanner.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace pv_bluetooth_le_sources_tests {

namespace {

// One recorder serves both delegates, so scanner and central events share a single list and its
// order shows how the two sources' deliveries interleave on the queue. The word that starts each
// entry tells which source it came from.
struct Recorder : PVDomiraScannerDelegate, PVCentralManagerDelegate {
    std::vector<std::string> events;
    void domiraDidUpdateState(PVDomiraScanner&, int state) override {
        events.push_back("scanner " + std::to_string(state));
    }
    void domiraFoundDevice(PVDomiraScanner&, const std::string& id, const PVDictionaryRef&,
                           const PVNumberRef& rssi, long type) override {
        // Only the presence of a signal strength is recorded, not its value: a report of "C" with
        // type 1 and an RSSI gives "found C 1 rssi", one without gives "found D 9".
        events.push_back("found " + id + " " + std::to_string(type) + (rssi ? " rssi" : ""));
    }
    void domiraStartedScanning(PVDomiraScanner&, long type) override {
        events.push_back("started " + std::to_string(type));
    }
    void domiraStoppedScanning(PVDomiraScanner&, long type) override {
        events.push_back("stopped " + std::to_string(type));
    }
    void domiraFailedToStartScanning(PVDomiraScanner&, const std::string& e, long type) override {
        events.push_back("failed " + e + " " + std::to_string(type));
    }
    void centralManagerDidUpdateState(PVCentralManager&, int state) override {
        events.push_back("central " + std::to_string(state));
    }
    void centralManagerDidDiscoverPeripheral(PVCentralManager&, const std::string& id, const PVDictionaryRef&,
                                             const PVNumberRef&) override {
        events.push_back("peripheral " + id);
    }
    // Drains first, so that deliveries still waiting on the queue are in the list before it is
    // read. The list is then emptied explicitly, since a moved-from vector has no guaranteed
    // content; each call thus returns only what came after the previous one.
    std::vector<std::string> take() {
        pvtest::drain();
        auto out = std::move(events);
        events.clear();
        return out;
    }
};

// The simulation is reached through free functions and outlives any one test. The module, the
// scanners and the centrals each have their own reset, so all three are needed for a test to start
// from known states, failures and journals.
void resetAll() {
    pvsim::Bluetooth::reset();
    pvsim::Bluetooth::resetDomiraScanners();
    pvsim::Bluetooth::resetCentralManagers();
}

class PVBluetoothLESourcesTest : public ::testing::Test {
protected:
    void SetUp() override { resetAll(); }
    void TearDown() override {
        // The sources are released on their own serial queue, so that the release cannot overlap a
        // delivery running there.
        fQueue->sync([this] {
            fScanner.reset();
            fCentral.reset();
        });
        // Whatever is still queued must run while fRecorder exists, because the sources were given
        // its raw address.
        pvtest::drain();
        resetAll();
    }
    // The scanner is created first, and the first test relies on that order when it expects
    // "scanner 2" before "central 4". The initial states are still to be delivered when this
    // returns, so tests call take() to collect or discard them.
    void make() {
        fScanner = PVDomiraScanner::create(&fRecorder, fQueue);
        fCentral = PVCentralManager::create(&fRecorder, fQueue);
    }
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("LESourcesTest");
    // Declared ahead of the two sources that point to it, so it is destroyed after them.
    Recorder fRecorder;
    std::shared_ptr<PVDomiraScanner> fScanner;
    std::shared_ptr<PVCentralManager> fCentral;
};

TEST_F(PVBluetoothLESourcesTest, StatesAtCreationFollowTheModuleUntilTheSimulationSetsOne) {
    make();
    // The two sources number their states differently: with the module off the scanner reports 2
    // and the central 4, and with it on 3 and 5. The reset in SetUp leaves the module off.
    EXPECT_EQ(fRecorder.take(), (std::vector<std::string>{"scanner 2", "central 4"}));
    pvsim::Bluetooth::setPowered(true);
    EXPECT_EQ(fRecorder.take(), (std::vector<std::string>{"scanner 3", "central 5"}));
    EXPECT_EQ(fCentral->state(), kPVCentralManagerStatePoweredOn);
    // From here each source is pinned to its own state. The central is set first, so its event
    // comes first in the next check.
    pvsim::Bluetooth::setCentralManagerState(kPVCentralManagerStateUnauthorized);
    pvsim::Bluetooth::setDomiraScannerState(kPVDomiraScannerStatePoweredOff);
    EXPECT_EQ(fRecorder.take(), (std::vector<std::string>{"central 3", "scanner 2"}));
    pvsim::Bluetooth::setPowered(false); // the set states stay
    EXPECT_EQ(fRecorder.take(), std::vector<std::string>{});
    EXPECT_EQ(fCentral->state(), kPVCentralManagerStateUnauthorized);
}

TEST_F(PVBluetoothLESourcesTest, TheScannerHearsTheTypesItScansAndJournalsTheDutyCycle) {
    make();
    fRecorder.take();
    // Type 0 is advertised before any scan has started, so "A" must not show up in the list
    // checked below.
    pvsim::Bluetooth::advertiseDomiraAccessory("A", nullptr, nullptr, 0); // not scanning
    // Scans for type 1 only, with a duty cycle of 7 that is looked up again in the journal.
    fScanner->startScanning(PVDictionary::create({{kPVDomiraScanDutyCycleKey, PVNumber::createUInt64(7)}}),
                            1);
    pvsim::Bluetooth::advertiseDomiraAccessory("B", nullptr, nullptr, 0); // another type
    pvsim::Bluetooth::advertiseDomiraAccessory("C", nullptr, PVNumber::createSInt32(-60), 1);
    // Type 9 was never started, yet "D" is expected while the type 1 scan runs: the filter that
    // dropped "B" (type 0) does not apply to it.
    pvsim::Bluetooth::advertiseDomiraAccessory("D", nullptr, nullptr, 9); // a type of the framework's own
    // Stopping a type that is not scanned raises no event but is journalled. That is why the
    // journal holds three entries (start 1, stop 0, stop 1) while the recorder sees a single
    // "stopped 1".
    fScanner->stopScanning(0);                                            // not scanned: nothing reported
    fScanner->stopScanning(1);
    pvsim::Bluetooth::advertiseDomiraAccessory("E", nullptr, nullptr, 1);
    EXPECT_EQ(fRecorder.take(),
              (std::vector<std::string>{"started 1", "found C 1 rssi", "found D 9", "stopped 1"}));
    const auto journal = pvsim::Bluetooth::domiraScanJournal();
    // An assertion that ends the test, since the lines after it index into the journal.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].what, "start");
    EXPECT_EQ(journal[0].type, 1);
    EXPECT_EQ(journal[0].dutyCycle, 7u);
    EXPECT_EQ(journal[1].what, "stop");
    EXPECT_EQ(journal[1].type, 0);
}

TEST_F(PVBluetoothLESourcesTest, AFailedScanStartIsReportedWithItsType) {
    make();
    fRecorder.take();
    pvsim::Bluetooth::setDomiraScanFailure("radio busy");
    fScanner->startScanning(nullptr, 0);
    EXPECT_EQ(fRecorder.take(), std::vector<std::string>{"failed radio busy 0"});
    // A start that failed must not leave the scanner counted as scanning.
    EXPECT_EQ(pvsim::Bluetooth::scanningDomiraScanners(), 0u);
    // The failed request is journalled all the same, and null options give an absent duty cycle
    // rather than 0.
    EXPECT_EQ(pvsim::Bluetooth::domiraScanJournal()[0].dutyCycle, std::nullopt);
}

TEST_F(PVBluetoothLESourcesTest, TheCentralHearsItsServicesWithoutLetterCaseAndJournalsItsOptions) {
    make();
    fRecorder.take();
    auto options =
        PVDictionary::create({{kPVCentralManagerScanOptionAllowDuplicatesKey, PVBoolean::trueValue()}});
    // The service is requested as "FED4" and advertised next as "fed4"; the match must ignore
    // letter case, while "180F" is another service and stays unheard.
    fCentral->scanForPeripheralsWithServices({"FED4"}, options);
    EXPECT_TRUE(fCentral->isScanning());
    pvsim::Bluetooth::advertisePeripheral("P1", {"fed4"}, nullptr, nullptr);
    pvsim::Bluetooth::advertisePeripheral("P2", {"180F"}, nullptr, nullptr);
    fCentral->stopScan();
    pvsim::Bluetooth::advertisePeripheral("P3", {"FED4"}, nullptr, nullptr);
    EXPECT_EQ(fRecorder.take(), std::vector<std::string>{"peripheral P1"});
    const auto journal = pvsim::Bluetooth::centralScanJournal();
    ASSERT_EQ(journal.size(), 2u);
    // The journal keeps the service as it was requested, in upper case.
    EXPECT_EQ(journal[0].services, std::vector<std::string>{"FED4"});
    EXPECT_EQ(journal[0].options, options);
    EXPECT_EQ(journal[1].what, "stop");
}

TEST_F(PVBluetoothLESourcesTest, InvalidatedSourcesCallNothing) {
    make();
    // Both scans are running, and their events taken, before the invalidation, so the empty list
    // checked later can only concern what happens after it.
    fScanner->startScanning(nullptr, 0);
    fCentral->scanForPeripheralsWithServices({"FED4"}, nullptr);
    fRecorder.take();
    // Invalidation runs on the delivery queue, so no delegate call can be in progress when it
    // takes effect.
    fQueue->sync([this] {
        fScanner->invalidate();
        fCentral->invalidate();
    });
    pvsim::Bluetooth::setPowered(true);
    pvsim::Bluetooth::advertiseDomiraAccessory("A", nullptr, nullptr, 0);
    pvsim::Bluetooth::advertisePeripheral("P", {"FED4"}, nullptr, nullptr);
    EXPECT_EQ(fRecorder.take(), std::vector<std::string>{});
    // The counts are unsigned, so a sum of 0 means that neither kind still has a scanning object.
    EXPECT_EQ(pvsim::Bluetooth::scanningDomiraScanners() + pvsim::Bluetooth::scanningCentralManagers(), 0u);
}

} // namespace

}  // namespace pv_bluetooth_le_sources_tests
