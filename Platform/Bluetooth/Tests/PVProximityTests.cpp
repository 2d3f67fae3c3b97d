/*
 * Drives the simulated proximity module through its state tracker, device scanner and zone
 * tracker, and checks what their delegates hear. One Recorder serves all three and turns the calls
 * into lines of text, so a single list shows both their content and their order across the
 * objects. Callbacks arrive on the fixture's serial queue; events() drains it, hands over the list
 * and empties it, so a check covers what happened since the one before. Tests change the
 * simulation directly or play a JSON script on the virtual clock. The script tests outside the
 * fixture cover only acceptance and refusal of script text.
 */
#include "Platform/Bluetooth/PVProximity.h"

#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Bluetooth/PVProximityPlay.h"
#include "Platform/Bluetooth/PVProximitySim.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVQueueHold.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace pv_proximity_tests {

namespace {

namespace bt = pvsim::Bluetooth;

// Has to stay upper case: the tests compare printed UUIDs with this text.
constexpr const char* kUUIDText = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";

// Dereferences the parse result directly, which relies on kUUIDText being parseable, as the UUID
// test checks.
PVProximityUUID uuid() {
    return *PVProximityUUIDFromText(kUUIDText);
}

// Two lower-case hex digits a byte, the third char of the buffer being the terminator: {1, 2, 3}
// gives "010203".
std::string hexOf(const std::vector<uint8_t>& bytes) {
    std::string text;
    char byte[3];
    for (uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

// The list has no lock. Callbacks append to it on the delegates' queue, so a test may read or
// clear it only after draining that queue.
struct Recorder : PVProximityStateTrackerDelegate,
                  PVProximityDeviceScannerDelegate,
                  PVProximityZoneTrackerDelegate {
    std::vector<std::string> events;
    void closebandDidChangeState(PVProximityStateTracker&, int state) override {
        events.push_back("power " + std::to_string(state));
    }
    // Reads the state when the callback runs, not when the change was made, and so does the zone
    // tracker's callback below. Two changes that are queued before either callback runs are
    // therefore both recorded with the later state.
    void deviceScannerDidUpdateState(PVProximityDeviceScanner& s) override {
        events.push_back("scanner " + std::to_string(s.state()));
    }
    // A missing device is recorded as "none" and a missing report or signal strength as 0, so an
    // incomplete call shows up in the list instead of crashing the test.
    void scannerFoundDevice(PVProximityDeviceScanner&, const std::optional<std::string>& device,
                            const PVDictionaryRef& report) override {
        auto rssi = report ? report->valueForKeyAs<PVNumber>(kPuckRSSI) : nullptr;
        int32_t value = 0;
        if (rssi)
            rssi->getSInt32(value);
        events.push_back("found " + device.value_or("none") + " " + std::to_string(value));
    }
    void scannerDidFailToRegisterDevices(PVProximityDeviceScanner&, const PVDictionaryRef&,
                                         const PVError& error) override {
        events.push_back("scan failed " + error.description);
    }
    void zoneTrackerDidUpdateState(PVProximityZoneTracker& t) override {
        events.push_back("zones " + std::to_string(t.state()));
    }
    void zoneTrackerEnteredZone(PVProximityZoneTracker&, const PVDataRef& zone) override {
        events.push_back("entered " + hexOf(zone->vector()));
    }
    void zoneTrackerExitedZone(PVProximityZoneTracker&, const PVDataRef& zone) override {
        events.push_back("exited " + hexOf(zone->vector()));
    }
    // Appends the number of zones in the options handed back, which shows that the failure carries
    // the refused registration: one zone gives a line ending in " 1".
    void zoneTrackerDidFailToRegisterZones(PVProximityZoneTracker&, const PVDictionaryRef& options,
                                           const PVError& error) override {
        auto zones = options->valueForKeyAs<PVArray>(kZTZonesArray);
        events.push_back("zones failed " + error.description + " " +
                         std::to_string(zones ? zones->count() : 0));
    }
};

// Options for a single zone. The two flags choose which transitions are reported, not whether the
// zone is tracked.
PVDictionaryRef zoneOptions(const std::vector<uint8_t>& data, bool entry, bool exit) {
    return PVDictionary::create({{kZTZonesArray, PVArray::create({PVData::create(data)})},
                                 {kZTZoneEntry, PVBoolean::create(entry)},
                                 {kZTZoneExit, PVBoolean::create(exit)}});
}

PVDictionaryRef matching(std::vector<std::string> types) {
    std::vector<PVTypeRef> values;
    for (auto& type : types)
        values.push_back(PVString::create(type));
    return PVDictionary::create({{kPuckTypes, PVArray::create(std::move(values))}});
}

// Gives each test a freshly reset simulation and a serial queue on which the delegates are called.
// The three objects are left empty until a test creates them, so that a test can also look at the
// first callbacks.
class PVProximityTest : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        bt::reset();
        bt::resetProximity();
    }
    void TearDown() override {
        // The objects are released on their own delegate queue. As it is serial, no callback can
        // be halfway through at that moment. The drain then lets queued work finish before the
        // simulation is reset.
        fQueue->sync([this] {
            fStateTracker.reset();
            fScanner.reset();
            fZones.reset();
        });
        pvtest::drain();
        bt::reset();
        bt::resetProximity();
    }
    // For tests that don't care about the first callbacks: a new object reports its current state
    // once, and those lines are drained and cleared here.
    void createAll() {
        // Creating all three inside one block keeps the serial queue busy, so no callback on it
        // runs before all three members are set.
        fQueue->sync([this] {
            fStateTracker = PVProximityStateTracker::create(&fRecorder, fQueue);
            fScanner = PVProximityDeviceScanner::create(&fRecorder, fQueue);
            fZones = PVProximityZoneTracker::create(&fRecorder, fQueue);
        });
        pvtest::drain();
        fRecorder.events.clear();
    }
    // Drains first, since callbacks are asynchronous, then takes the list and leaves it empty.
    // Calling it twice in a row gives an empty list the second time.
    std::vector<std::string> events() {
        pvtest::drain();
        auto out = fRecorder.events;
        fRecorder.events.clear();
        return out;
    }
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("ProximityTest");
    // Handed to the objects as a plain pointer, so it is declared before them and outlives them.
    Recorder fRecorder;
    std::shared_ptr<PVProximityStateTracker> fStateTracker;
    std::shared_ptr<PVProximityDeviceScanner> fScanner;
    std::shared_ptr<PVProximityZoneTracker> fZones;
};

// Only the hyphenated form of 36 characters parses. The refused texts each break one thing: no
// hyphens, one digit short, a trailing space, a letter that is no hex digit, a plus sign in place
// of a hyphen, and nothing at all.
TEST(PVProximityUUIDTest, TextParsesInEitherCaseAndPrintsUpperCase) {
    struct Case {
        const char* text;
        bool parses;
    } cases[] = {
        {"e2c56db5-dffb-48d2-b060-d0f5a71096e0", true},   {kUUIDText, true},
        {"E2C56DB5DFFB48D2B060D0F5A71096E0", false},      {"E2C56DB5-DFFB-48D2-B060-D0F5A71096E", false},
        {"E2C56DB5-DFFB-48D2-B060-D0F5A71096E0 ", false}, {"G2C56DB5-DFFB-48D2-B060-D0F5A71096E0", false},
        {"E2C56DB5+DFFB-48D2-B060-D0F5A71096E0", false},  {"", false},
    };
    for (const auto& c : cases) {
        auto parsed = PVProximityUUIDFromText(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
        if (parsed) {
            EXPECT_EQ(PVProximityUUIDText(*parsed), kUUIDText);
        }
    }
    // The bytes stand in the order of the text: its first pair of digits is byte 0 and its last
    // pair is byte 15.
    EXPECT_EQ(uuid()[0], 0xE2);
    EXPECT_EQ(uuid()[15], 0xE0);
}

// A pinned object keeps its own state whatever the module does, until it is pinned to nothing. The
// numbers seen here are 1 for resetting, 2 for powered off and 3 for powered on.
TEST_F(PVProximityTest, StatesFollowTheModuleUnlessPinnedAndEachChangeIsHeard) {
    fQueue->sync([this] {
        fStateTracker = PVProximityStateTracker::create(&fRecorder, fQueue);
        fScanner = PVProximityDeviceScanner::create(&fRecorder, fQueue);
        fZones = PVProximityZoneTracker::create(&fRecorder, fQueue);
    });
    EXPECT_EQ(events(), (std::vector<std::string>{"power 2", "scanner 2", "zones 2"}));
    bt::setPowered(true);
    EXPECT_EQ(events(), (std::vector<std::string>{"power 3", "scanner 3", "zones 3"}));
    bt::setProximityState(bt::ProximityObject::kZoneTracker, kPVProximityStateResetting);
    // The scanner is already at 3, so pinning it to 3 is no change and calls nobody, but the pin
    // still takes hold, as the next power change shows.
    bt::setProximityState(bt::ProximityObject::kDeviceScanner, kPVProximityStatePoweredOn); // unchanged
    EXPECT_EQ(events(), std::vector<std::string>{"zones 1"});
    EXPECT_EQ(fScanner->state(), kPVProximityStatePoweredOn);
    // Both the scanner and the zone tracker are pinned now, so only the state tracker hears the
    // module go off.
    bt::setPowered(false);
    EXPECT_EQ(events(), (std::vector<std::string>{"power 2"}));
    // Releasing a pin drops the object back to the module's state, here from 1 and 3 to 2, and
    // that counts as a change. The lines come in the order of the releases.
    bt::setProximityState(bt::ProximityObject::kZoneTracker, std::nullopt);
    bt::setProximityState(bt::ProximityObject::kDeviceScanner, std::nullopt);
    EXPECT_EQ(events(), (std::vector<std::string>{"zones 2", "scanner 2"}));
    // An invalidated scanner stays silent although the object still exists: the power-on below
    // reaches only the other two.
    fQueue->sync([this] { fScanner->invalidate(); });
    bt::setPowered(true);
    EXPECT_EQ(events(), (std::vector<std::string>{"power 3", "zones 3"}));
}

// Of the five advertisements only the second and the fourth are heard: the first comes before any
// registration, the third has a type not yet registered, and the fifth follows the unregistration.
// The module is still powered off here, so the simulated beacons do not depend on power.
TEST_F(PVProximityTest, TheScannerReportsBeaconsOfTheTypesItRegisteredUntilUnregistered) {
    createAll();
    bt::BeaconAdvertisement company;
    company.uuid = uuid();
    company.major = 1;
    company.minor = 2;
    // A copy, so both advertisements name the same device, and only the signal strength tells the
    // two reports apart: the default -60 against -70.
    bt::BeaconAdvertisement quiet = company;
    quiet.types = {kYBPuckBeaconNoRanging};
    quiet.rssi = -70;

    bt::advertiseBeacon(company); // nothing registered
    fScanner->registerForDevicesMatching(matching({kYBPuckCompany}), nullptr);
    bt::advertiseBeacon(company);
    bt::advertiseBeacon(quiet);
    fScanner->registerForDevicesMatching(matching({kYBPuckBeaconNoRanging}), nullptr);
    bt::advertiseBeacon(quiet);
    // The second registration adds its type to the first instead of replacing it. The list is not
    // in order of registration.
    EXPECT_EQ(bt::scannedBeaconTypes(), (std::vector<std::string>{kYBPuckBeaconNoRanging, kYBPuckCompany}));
    fScanner->unregisterAllDeviceChanges();
    bt::advertiseBeacon(company);
    const std::string device = company.device;
    EXPECT_EQ(events(), (std::vector<std::string>{"found " + device + " -60", "found " + device + " -70"}));
    EXPECT_TRUE(bt::scannedBeaconTypes().empty());
    EXPECT_EQ(bt::proximityJournalNames(),
              (std::vector<std::string>{"registerForDevicesMatching", "registerForDevicesMatching",
                                        "unregisterAllDeviceChanges"}));
}

// Uses a scanner and delegate of its own to look at the whole report, which Recorder would reduce
// to one line.
TEST_F(PVProximityTest, AReportCarriesTheAdvertisementKeys) {
    createAll();
    PVDictionaryRef seen;
    struct Catch : Recorder {
        PVDictionaryRef* seen;
        void scannerFoundDevice(PVProximityDeviceScanner&, const std::optional<std::string>&,
                                const PVDictionaryRef& report) override {
            *seen = report;
        }
    } catcher;
    // Must be set before the scanner exists, because the callback writes through this pointer.
    catcher.seen = &seen;
    std::shared_ptr<PVProximityDeviceScanner> scanner;
    fQueue->sync([&] { scanner = PVProximityDeviceScanner::create(&catcher, fQueue); });
    scanner->registerForDevicesMatching(matching({kYBPuckCompany}), nullptr);
    bt::BeaconAdvertisement beacon;
    beacon.uuid = uuid();
    beacon.major = 7;
    bt::advertiseBeacon(beacon);
    pvtest::drain();
    // Released on the delegate queue and ahead of the first ASSERT, which would leave the test
    // early if it failed.
    fQueue->sync([&] { scanner.reset(); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->valueForKeyAs<PVString>(kPuckID)->str(), beacon.device);
    EXPECT_EQ(seen->valueForKeyAs<PVString>(kPuckCompanyUUID)->str(), kUUIDText);
    EXPECT_EQ(seen->valueForKeyAs<PVArray>(kPuckTypes)->count(), 1u);
    for (const char* key : {kPuckRSSI, kPuckTx, kPuckAdvertisingChannel, kPuckCompanyMajor})
        EXPECT_TRUE(seen->valueForKeyAs<PVNumber>(key)) << key;
    // The beacon was given a major but no minor, and a value that is not set leaves its key out of
    // the report instead of appearing as 0.
    EXPECT_FALSE(seen->containsKey(kPuckCompanyMinor));
}

// Zones match by prefix: the data for major 1 is the start of the identity of major 1, minor 9, so
// that beacon enters the first zone and not the second. Being inside is remembered per zone, and a
// zone must be exited before it can be entered again.
TEST_F(PVProximityTest, ZonesAreEnteredOnceUntilExitedAndReportOnlyTheTransitionsAsked) {
    createAll();
    const auto zone = bt::zoneData(uuid(), 1);
    const auto other = bt::zoneData(uuid(), 2);
    fZones->registerForZoneChangesMatching(zoneOptions(zone, true, true));
    fZones->registerForZoneChangesMatching(zoneOptions(other, false, true));
    EXPECT_EQ(bt::trackedZones(), (std::vector<std::vector<uint8_t>>{zone, other}));

    bt::BeaconAdvertisement beacon;
    beacon.uuid = uuid();
    beacon.major = 1;
    beacon.minor = 9;
    bt::advertiseBeacon(beacon); // its identity starts with the zone's data
    bt::advertiseBeacon(beacon); // already inside
    // The entry goes unreported but still counts as being inside, which is why the exit from this
    // zone below is heard.
    bt::enterZone(other);        // entry not asked for
    bt::exitZone(zone);
    bt::exitZone(other);
    bt::enterZone(zone);
    EXPECT_EQ(events(), (std::vector<std::string>{"entered " + hexOf(zone), "exited " + hexOf(zone),
                                                  "exited " + hexOf(other), "entered " + hexOf(zone)}));
    bt::exitZonesOf(bt::zoneData(uuid(), 1, 9)); // a beacon of the zone is gone; the other zone is not its
    // This enters the zone of major 2, again without a line because its registration asked only
    // for exits.
    bt::enterZonesOf(bt::zoneData(uuid(), 2, 9));
    EXPECT_EQ(events(), std::vector<std::string>{"exited " + hexOf(zone)});

    // Takes only the listed zone off the list; the zone of major 2 stays tracked until everything
    // is unregistered.
    fZones->unregisterForZoneChanges(
        PVDictionary::create({{kZTZonesArray, PVArray::create({PVData::create(zone)})}}));
    bt::exitZone(zone);
    bt::raiseZoneTransition({1, 2, 3}, true); // unregistered data: only the raw raise reaches it
    EXPECT_EQ(events(), std::vector<std::string>{"entered 010203"});
    fZones->unregisterAllZoneChanges();
    EXPECT_TRUE(bt::trackedZones().empty());
}

// A refused registration is reported to the delegate together with its error, and leaves the
// tracked zones and scanned types as they were, here empty.
TEST_F(PVProximityTest, FailedRegistrationsAreReportedAndRegisterNothing) {
    createAll();
    bt::setDeviceRegistrationFailure(PVError{3, kPVProximityErrorDomain, "radio busy"});
    bt::setZoneRegistrationFailure(PVError{4, kPVProximityErrorDomain, "too many zones"});
    fScanner->registerForDevicesMatching(matching({kYBPuckCompany}), nullptr);
    fZones->registerForZoneChangesMatching(zoneOptions(bt::zoneData(uuid()), true, true));
    EXPECT_EQ(events(),
              (std::vector<std::string>{"scan failed radio busy", "zones failed too many zones 1"}));
    EXPECT_TRUE(bt::trackedZones().empty());
    EXPECT_TRUE(bt::scannedBeaconTypes().empty());
    // Data that is no beacon identity is not registered either.
    bt::setZoneRegistrationFailure(std::nullopt);
    // With the failure setting cleared above, it is the data itself that keeps the list empty.
    fZones->registerForZoneChangesMatching(zoneOptions({1, 2, 3}, true, true));
    EXPECT_TRUE(bt::trackedZones().empty());
}

// The script lists its beacon at 2 s before the power event at 1 s, so this also shows that events
// play by time and not by position in the list.
TEST_F(PVProximityTest, AScriptPlaysOnTheClockRepeatsAndEndsWithAReset) {
    createAll();
    fScanner->registerForDevicesMatching(matching({kYBPuckCompany}), nullptr);
    fZones->registerForZoneChangesMatching(zoneOptions(bt::zoneData(uuid(), 5), true, true));
    const std::string script = std::string(R"({"repeat": 10, "events": [
        {"at": 2, "kind": "beacon", "uuid": ")") +
                               kUUIDText + R"(", "major": 5, "rssi": -61},
        {"at": 1, "kind": "power", "on": true},
        {"at": 3, "kind": "exit", "uuid": ")" +
                               kUUIDText + R"(", "major": 5},
        {"at": 4, "kind": "state", "object": "scanner", "state": 0},
        {"at": 5, "kind": "state", "object": "scanner"}]})";
    std::string why;
    ASSERT_TRUE(bt::playProximityScriptText(script, &why)) << why;
    const std::string device = bt::BeaconAdvertisement().device;
    const std::string zone = hexOf(bt::zoneData(uuid(), 5));
    // Now at 1.5 s: only the power event has come due.
    clock.advance(1.5);
    EXPECT_EQ(events(), (std::vector<std::string>{"power 3", "scanner 3", "zones 3"}));
    // Now at 2.5 s: one beacon event reaches both the scanner and the zone tracker, as its
    // identity lies within the registered zone of major 5.
    clock.advance(1.0);
    EXPECT_EQ(events(), (std::vector<std::string>{"found " + device + " -61", "entered " + zone}));
    // Now at 5.5 s: the exit at 3 s, the scanner pinned to 0 at 4 s, and at 5 s a state event
    // without a "state", which releases the pin so that the scanner returns to the module's 3.
    clock.advance(3.0);
    EXPECT_EQ(events(), (std::vector<std::string>{"exited " + zone, "scanner 0", "scanner 3"}));
    // Rounds start every 10 s, so this reaches 12.5 s. The power event at 11 s finds the module
    // already on and adds no line.
    clock.advance(7.0); // the second round's beacon at 12 s
    EXPECT_EQ(events(), (std::vector<std::string>{"found " + device + " -61", "entered " + zone}));
    bt::resetProximity();
    // Registered again so that a beacon would be heard if the script were still playing: in the
    // next 20 s its rounds would bring one at 22 s and one at 32 s.
    fScanner->registerForDevicesMatching(matching({kYBPuckCompany}), nullptr);
    clock.advance(20.0);
    EXPECT_EQ(events(), std::vector<std::string>{});
}

// A script given a start in the past does not replay what it missed. It brings power and pinned
// states up to date, skips beacons already gone by, and then carries on in the current round.
TEST_F(PVProximityTest, AScriptThatStartedBeforeNowGoesOnFromTheNextEventAfterTheRadiosLatestState) {
    createAll();
    fScanner->registerForDevicesMatching(matching({kYBPuckCompany}), nullptr);
    pvtest::TemporaryRoot root;
    // Ends just before the signal strength, so the two beacon events can differ in it: -50 at 5 s
    // has passed and must not be heard, -51 at 20 s is still to come.
    const std::string beacon = std::string(R"("kind": "beacon", "uuid": ")") + kUUIDText + R"(", "rssi": )";
    const std::string path = root.writeFile("late.json", R"({"repeat": 30, "events": [
        {"at": 1, "kind": "power", "on": true}, {"at": 2, "kind": "state", "object": "zones", "state": 1},
        {"at": 5, )" + beacon + R"(-50}, {"at": 20, )" + beacon +
                                                             R"(-51},
        {"at": 25, "kind": "power", "on": false}]})");
    // The start is taken before the clock moves: 99 s is three rounds of 30 s plus 9 s.
    const uint64_t start = clock.monotonicNs();
    clock.advance(99.0); // the world started 99 s ago: round 3, 9 s in
    std::string why;
    {
        // The catch-up runs on the script's own thread: the delegates' queue waits until it has pinned the
        // zone tracker, so that the tracker's two calls both read the state the catch-up ends in.
        pvtest::QueueHold hold(fQueue);
        ASSERT_TRUE(bt::playProximityScript(path, &why, start)) << why;
        ASSERT_TRUE(pvtest::pollUntil([&] { return fZones->state() == 1; }));
    }
    // Power on, then the zone tracker pinned.
    EXPECT_EQ(events(), (std::vector<std::string>{"power 3", "scanner 3", "zones 1", "zones 1"}));
    // From 9 s to exactly 20 s in the round; an event due at the very moment the clock reaches is
    // played.
    clock.advance(11.0);
    EXPECT_EQ(events(), std::vector<std::string>{"found " + bt::BeaconAdvertisement().device + " -51"});
    // At 25 s the power goes off. The zone tracker is still pinned to 1, so it adds no line.
    clock.advance(5.0);
    EXPECT_EQ(events(), (std::vector<std::string>{"power 2", "scanner 2"}));
}

// Checks the exact wording of each refusal, so changing a message in the script checker means
// changing it here. Event numbers in the messages count from 0.
TEST(PVProximityScriptTest, AScriptOutOfRangeIsRefusedWholeWithTheReason) {
    const std::string u = kUUIDText;
    // Several cases sit just past a limit: 65536 is one above the largest major, a repeat of 5
    // equals the last event's time though it has to exceed it, and the last text is 2 bytes over 1
    // MiB. A fractional signal strength is refused with the same words as one out of range.
    struct Case {
        std::string text;
        const char* reason; // nullptr: accepted
    } cases[] = {
        {R"({"events": []})", nullptr},
        {R"({"events": [{"at": 0, "kind": "beacon", "uuid": ")" + u + R"(", "rssi": -50, "minor": 3}]})",
         "event 0: a minor without a major"},
        {"not json", "not a JSON object"},
        {R"([1, 2])", "not a JSON object"},
        {R"({"event": []})", "no \"events\" list"},
        {R"({"events": [{"at": -1, "kind": "power", "on": true}]})",
         "event 0: \"at\" is not 0 to 1e6 seconds"},
        {R"({"events": [{"at": 1, "kind": "jump"}]})", "event 0: unknown kind \"jump\""},
        {R"({"events": [{"at": 1, "kind": "beacon", "uuid": "nope", "rssi": -50}]})",
         "event 0: no UUID text under \"uuid\""},
        {R"({"events": [{"at": 1, "kind": "beacon", "uuid": ")" + u + R"(", "rssi": 300}]})",
         "event 0: \"rssi\" is not -200 to 127"},
        {R"({"events": [{"at": 1, "kind": "beacon", "uuid": ")" + u + R"(", "rssi": -5.5}]})",
         "event 0: \"rssi\" is not -200 to 127"},
        {R"({"events": [{"at": 1, "kind": "enter", "uuid": ")" + u + R"(", "major": 65536}]})",
         "event 0: \"major\" or \"minor\" is not 0 to 65535"},
        {R"({"events": [{"at": 1, "kind": "power"}]})", "event 0: \"power\" without a boolean \"on\""},
        {R"({"events": [{"at": 1, "kind": "state", "object": "radio"}]})",
         "event 0: \"object\" is not \"tracker\", \"scanner\" or \"zones\""},
        {R"({"events": [{"at": 5, "kind": "power", "on": true}], "repeat": 5})",
         "\"repeat\" is not above the last event's time and at most 1e6 seconds"},
        {std::string(size_t(1) << 20, ' ') + "{}", "larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        std::string why;
        // Whether a count came back tells acceptance from refusal, not its value: an empty list of
        // events is accepted.
        auto count = bt::checkProximityScriptText(c.text, &why);
        if (!c.reason) {
            EXPECT_TRUE(count) << c.text.substr(0, 80) << ": " << why;
        } else {
            // Only the first 80 characters go into a failure message, since one of the texts is
            // over a million characters long.
            EXPECT_FALSE(count) << c.text.substr(0, 80);
            EXPECT_EQ(why, c.reason) << c.text.substr(0, 80);
        }
    }
}

// The count is pinned, so adding or removing an event in the shipped file means updating the
// number here.
TEST(PVProximityScriptTest, TheShippedBeaconScriptIsAccepted) {
    std::string text, why;
    text = pvtest::readFile(PVResources::path("Bluetooth/beacons.json"));
    auto count = bt::checkProximityScriptText(text, &why);
    ASSERT_TRUE(count) << why;
    EXPECT_EQ(*count, 42u);
}

TEST(PVProximityScriptTest, RandomScriptsAreCheckedWithoutHarm) {
    // A bounded run of random edits of a valid script: each is accepted or refused, never more.
    const std::string base =
        std::string(R"({"repeat": 9, "events": [{"at": 1, "kind": "beacon", "uuid": ")") + kUUIDText +
        R"(", "major": 1, "minor": 2, "rssi": -60, "types": ["YBPuckCompany"]},
        {"at": 2, "kind": "enter", "uuid": ")" +
        kUUIDText + R"("}, {"at": 3, "kind": "state", "object": "zones", "state": 1}]})";
    // A fixed seed makes the run repeatable: std::mt19937 yields the same sequence everywhere, so
    // a failing text comes back on the next run.
    std::mt19937 random(136);
    // Mostly characters with a meaning in JSON (brackets, quotes, digits, signs, pieces of true
    // and false, the start of an escape), so the edits strike at structure, numbers and strings.
    const std::string alphabet = "{}[]\":,0123456789.-eE truefalsn\\u";
    for (int i = 0; i < 3000; ++i) {
        std::string text = base;
        const int edits = 1 + int(random() % 6);
        // An erase can remove the last characters, and the position below is a remainder by the
        // text's size, so the loop stops once the text is empty.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 3) {
            case 0:
                text[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                // Asks for 1 to 8 characters; std::string::erase stops at the end of the text when
                // fewer are left.
                text.erase(at, 1 + random() % 8);
                break;
            default:
                text.insert(at, 1, alphabet[random() % alphabet.size()]);
            }
        }
        std::string why;
        auto count = bt::checkProximityScriptText(text, &why);
        if (count) {
            // The script being edited has three events, so an accepted variant may count fewer but
            // not more.
            EXPECT_LE(*count, 3u);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

// The device profile can name a script under Bluetooth, ProximityScript. The return value tells
// whether one was started: true for the path of the file written here, false for the relative
// "../x.json".
TEST_F(PVProximityTest, TheDeviceProfileNamesTheScriptToPlay) {
    pvtest::TemporaryRoot root;
    const std::string path =
        root.writeFile("beacons.json", std::string(R"({"events": [{"at": 1, "kind": "beacon", "uuid": ")") +
                                           kUUIDText + R"(", "rssi": -55}]})");
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Bluetooth", PVDictionary::create({{"ProximityScript", PVString::create(path)}})}}));
    createAll();
    fScanner->registerForDevicesMatching(matching({kYBPuckCompany}), nullptr);
    // The scanner is registered first, so that it is already listening when the beacon comes due
    // at 1 s.
    EXPECT_TRUE(bt::detail::playProfileProximityScript());
    clock.advance(1.0);
    EXPECT_EQ(events(), std::vector<std::string>{"found " + bt::BeaconAdvertisement().device + " -55"});

    pvtest::writeDeviceProfile(
        root,
        PVDictionary::create(
            {{"Bluetooth", PVDictionary::create({{"ProximityScript", PVString::create("../x.json")}})}}));
    EXPECT_FALSE(bt::detail::playProfileProximityScript());
    pvtest::writeDeviceProfile(root, PVDictionary::create({}));
}

} // namespace

}  // namespace pv_proximity_tests
