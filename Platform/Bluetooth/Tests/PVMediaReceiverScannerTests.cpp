/*
 * Checks that the media receiver scanner follows the module's power, hears advertisements only
 * during a target presence scan, and reports starts, stops and failures to its delegate. The
 * simulation raises the stimuli, the delegate's calls run on a serial queue and are recorded as
 * text, and each test drains that queue before comparing. State and scan counts are read directly,
 * without waiting for the queue.
 */
#include "Platform/Bluetooth/PVMediaReceiverScanner.h"

#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace pv_media_receiver_scanner_tests {

namespace {

struct Recorder : PVMediaReceiverScannerDelegate {
    std::vector<std::string> events;
    void scannerDidUpdateState(PVMediaReceiverScanner&, int state) override {
        events.push_back("state " + std::to_string(state));
    }
    // An advertisement may carry no identifier; it is then recorded as "found none", so that it
    // can be told from a missing call.
    void scannerDidFindDevice(PVMediaReceiverScanner&, const std::optional<std::string>& id,
                              const PVDictionaryRef&) override {
        events.push_back("found " + id.value_or("none"));
    }
    void scannerDidStartScanning(PVMediaReceiverScanner&) override { events.push_back("started"); }
    void scannerDidStopScanning(PVMediaReceiverScanner&) override { events.push_back("stopped"); }
    void scannerDidFailToStartScanning(PVMediaReceiverScanner&, const std::string& e) override {
        events.push_back("failed " + e);
    }
};

class PVMediaReceiverScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::Bluetooth::reset();
        pvsim::Bluetooth::resetMediaReceivers();
    }
    // Releases the scanner on its delivery queue and drains while the recorder still exists; only
    // then is the simulation reset.
    void TearDown() override {
        fQueue->sync([this] { fScanner.reset(); });
        pvtest::drain();
        pvsim::Bluetooth::reset();
        pvsim::Bluetooth::resetMediaReceivers();
    }
    // The options that make a scan hear receivers. A start without this scan type is accepted but
    // finds nothing.
    PVDictionaryRef presence() {
        return PVDictionary::create(
            {{kPVMediaReceiverScanTypeKey, PVString::create(kPVMediaReceiverScanTypeTargetPresence)}});
    }
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("MediaReceiverTest");
    Recorder fRecorder;
    // Created with the fixture, before SetUp runs, from the queue and the recorder. Members are
    // initialised in order of declaration, so those two must stay above it.
    std::shared_ptr<PVMediaReceiverScanner> fScanner = PVMediaReceiverScanner::create(&fRecorder, fQueue);
};

TEST_F(PVMediaReceiverScannerTest, StateFollowsTheModuleAndAdvertisementsReachOnlyAPresenceScan) {
    EXPECT_EQ(fScanner->state(), kPVMediaReceiverScannerStatePoweredOff);
    pvsim::Bluetooth::setPowered(true);
    EXPECT_EQ(fScanner->state(), kPVMediaReceiverScannerStatePoweredOn);
    pvsim::Bluetooth::advertiseMediaReceiver("A", nullptr); // not scanning
    // Empty options still start a scan and report "started", yet "B" must not be found.
    fScanner->startConnectionlessScanning(PVDictionary::create({}));
    pvsim::Bluetooth::advertiseMediaReceiver("B", nullptr); // scanning for nothing
    // Started again without a stop in between: this is reported and journalled a second time, and
    // now advertisements get through.
    fScanner->startConnectionlessScanning(presence());
    pvsim::Bluetooth::advertiseMediaReceiver(std::nullopt, nullptr);
    fScanner->stopConnectionlessScanning(presence());
    pvsim::Bluetooth::advertiseMediaReceiver("C", nullptr);
    pvtest::drain();
    // "A", "B" and "C" are all absent: they came before any scan, during a scan without a type,
    // and after the stop.
    EXPECT_EQ(fRecorder.events,
              (std::vector<std::string>{"state 3", "started", "started", "found none", "stopped"}));
    EXPECT_EQ(pvsim::Bluetooth::mediaReceiverScanJournal(), (std::vector<std::string>{"start", "start", "stop"}));
}

TEST_F(PVMediaReceiverScannerTest, AFailedStartIsReportedAndInvalidationEndsTheCalls) {
    pvsim::Bluetooth::setMediaReceiverScanFailure("radio busy");
    fScanner->startConnectionlessScanning(presence());
    pvtest::drain();
    EXPECT_EQ(fRecorder.events, std::vector<std::string>{"failed radio busy"});
    // The failed start leaves nothing scanning, although the request was made.
    EXPECT_EQ(pvsim::Bluetooth::scanningMediaReceiverScanners(), 0u);
    // Lifts the failure, so the same request now succeeds.
    pvsim::Bluetooth::setMediaReceiverScanFailure("");
    fScanner->startConnectionlessScanning(presence());
    EXPECT_EQ(pvsim::Bluetooth::scanningMediaReceiverScanners(), 1u);
    // The queue is serial, so the "started" already waiting on it is delivered before the
    // invalidation runs. The power change and the advertisement come after it and add nothing.
    fQueue->sync([this] { fScanner->invalidate(); });
    pvsim::Bluetooth::setPowered(true);
    pvsim::Bluetooth::advertiseMediaReceiver("A", nullptr);
    pvtest::drain();
    EXPECT_EQ(fRecorder.events.size(), 2u); // the failure and the start queued before invalidation
}

} // namespace

}  // namespace pv_media_receiver_scanner_tests
