/*
 * Runs the bridge against simulated Bluetooth and proximity services and checks its combined power
 * state, scan records, zone transitions and teardown. The fixture builds, uses and destroys the
 * bridge on one serial queue, and its handlers append what they hear to vectors. Tests change the
 * simulator, drain the pending work and only then read those vectors, or they look at the
 * simulator's journal of registration calls. Zone identity and the conversion of a report into a
 * record need no bridge and are tested directly.
 */
#include "Daemon/Positioning/BTLEBeaconProvider/QJYBBridge.h"

#include "Daemon/Positioning/BTLEBeaconProvider/QJYBZone.h"
#include "Daemon/Positioning/BTLEBeaconProvider/Tests/QJYBBridgeRecordRules.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Bluetooth/PVProximitySim.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

namespace bt = pvsim::Bluetooth;
using namespace QJYBBridge_Type;

constexpr const char* kUUIDText = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
constexpr const char* kDevice = "5A1D7E2C-0000-4000-8000-0000000000AA";

PVProximityUUID uuid() {
    return *PVProximityUUIDFromText(kUUIDText);
}

// A missing key or a value that is no number comes back as INT64_MIN, which no test expects, so
// the comparison fails instead of crashing on a null number.
int64_t integer(const PVDictionaryRef& record, const char* key) {
    auto number = record->valueForKeyAs<PVNumber>(key);
    int64_t value = INT64_MIN;
    if (number)
        number->getSInt64(value);
    return value;
}

// Owns the queue, the bridge and what its handlers heard. The handlers capture the fixture by
// pointer, so the bridge has to be gone before the vectors are.
class QJYBBridgeTest : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        bt::reset();
        bt::resetProximity();
    }
    void TearDown() override {
        // The bridge goes first, then work still queued runs out, and only then is the simulator
        // reset, so nothing late reaches a bridge or leaks into the next test.
        destroy();
        pvtest::drain();
        bt::reset();
        bt::resetProximity();
    }
    void create() {
        // Creation and registration share one block on the queue, so no other work of that queue
        // can run between them and the first state heard is the one right after construction. The
        // drain afterwards lets the later states arrive.
        fQueue->sync([this] {
            fBridge = std::make_unique<QJYBBridge>(fQueue);
            fBridge->registerForStateUpdates([this](int32_t state) { fStates.push_back(state); });
        });
        pvtest::drain();
    }
    void destroy() {
        // Resetting an empty pointer does nothing, so a test may destroy the bridge itself and
        // TearDown can still call this.
        fQueue->sync([this] { fBridge.reset(); });
    }
    // Runs on the bridge's queue, as its owner does.
    template <class Block> void onQueue(Block block) {
        // The call is synchronous, so blocks may capture locals by reference and their results are
        // ready on return. A bridge must exist, since the pointer is dereferenced unchecked.
        fQueue->sync([&] { block(*fBridge); });
    }
    void scan(int32_t mask) {
        onQueue([&](QJYBBridge& b) {
            // Each call adds one entry to both vectors, so the same index gives a record and its
            // error. No error is kept as empty text.
            b.startScanForBeaconTypes(mask, [this](const PVDictionaryRef& record, const PVError* error) {
                fRecords.push_back(record);
                fErrors.push_back(error ? error->description : "");
            });
        });
    }
    TransitionHandler recordTransitions(std::string name) {
        // The name is copied into the handler, which outlives this call. An entry reads name, zone
        // identifier, state and then any error, as in "a zone 1" or "o other 0 tracker full".
        return [this, name](const QJYBZone& zone, int32_t state, const PVError* error) {
            fTransitions.push_back(name + " " + zone.identifier() + " " + std::to_string(state) +
                                   (error ? " " + error->description : ""));
        };
    }
    std::vector<std::string> transitions() {
        // Draining first brings in transitions still on their way. The list is emptied after the
        // copy, so each call returns only what came since the last one.
        pvtest::drain();
        auto out = fTransitions;
        fTransitions.clear();
        return out;
    }

    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("YBBridgeTest");
    std::unique_ptr<QJYBBridge> fBridge;
    std::vector<int32_t> fStates;
    std::vector<PVDictionaryRef> fRecords;
    std::vector<std::string> fErrors;
    std::vector<std::string> fTransitions;
};

TEST(QJYBZoneTest, TheAdvertisementDataIsTheIdentityThePartsPresentMake) {
    struct Case {
        bool hasUUID;
        std::optional<uint16_t> major, minor;
        std::optional<std::vector<uint8_t>> tail; // the bytes after the UUID; nothing: no data
    } cases[] = {
        {true, std::nullopt, std::nullopt, std::vector<uint8_t>{}},
        {true, 1, std::nullopt, std::vector<uint8_t>{0x00, 0x01}},
        {true, 1, 2, std::vector<uint8_t>{0x00, 0x01, 0x00, 0x02}},
        {true, 0xABCD, 0x0102, std::vector<uint8_t>{0xAB, 0xCD, 0x01, 0x02}},
        {true, std::nullopt, 2, std::vector<uint8_t>{}}, // a minor without a major adds nothing
        {false, 1, 2, std::nullopt},
    };
    // Each case builds the zone from its parts and expects the 16 UUID bytes followed by the tail.
    // Major 0xABCD becomes AB CD, high byte first, and without a UUID there is no data at all,
    // whatever major and minor say.
    for (const auto& c : cases) {
        const QJYBZone zone(c.hasUUID ? std::optional(uuid()) : std::nullopt, c.major, c.minor, "zone");
        ASSERT_EQ(zone.advertisementData().has_value(), c.tail.has_value());
        if (!c.tail)
            continue;
        const PVProximityUUID bytes = uuid();
        std::vector<uint8_t> expected(bytes.begin(), bytes.end());
        expected.insert(expected.end(), c.tail->begin(), c.tail->end());
        EXPECT_EQ(*zone.advertisementData(), expected);
    }
    const QJYBZone full(uuid(), 1, 2, "full");
    // 16 bytes of UUID and two each for major and minor make 20.
    ASSERT_EQ(full.advertisementData()->size(), 20u);
    EXPECT_EQ(std::vector<uint8_t>(full.advertisementData()->end() - 4, full.advertisementData()->end()),
              (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x02}));
}

TEST(QJYBZoneTest, ZonesAreEqualAndHashByIdentifierAlone) {
    const QJYBZone a(uuid(), 1, 2, "E2C56DB5.1.2");
    // Shares nothing with the first zone but its identifier and must still be equal with an equal
    // hash, while the same data under another identifier must differ. A set or map keyed by zones
    // therefore tells them apart by name, not by data.
    const QJYBZone sameName(std::nullopt, std::nullopt, std::nullopt, "E2C56DB5.1.2");
    const QJYBZone sameData(uuid(), 1, 2, "another");
    EXPECT_TRUE(a == sameName);
    EXPECT_EQ(QJYBZone::Hash()(a), QJYBZone::Hash()(sameName));
    EXPECT_FALSE(a == sameData);
    EXPECT_EQ(a.description(), "E2C56DB5.1.2");
}

TEST_F(QJYBBridgeTest, TheCombinedStateIsNotReadyUntilAllThreeAreKnownAndOffWhenAnyIsOff) {
    using Object = bt::ProximityObject;
    // An empty optional lets that object follow the module's power, and a number overrides it. As
    // the case names show, 0 is unknown, 1 resetting, 2 off and 3 on. Unknown or resetting in one
    // object outweighs off in another, and on needs all three.
    struct Case {
        const char* name;
        bool powered;
        std::optional<int> tracker, scanner, zones;
        int32_t combined;
    } cases[] = {
        {"module off", false, {}, {}, {}, kStatePoweredOff},
        {"module on", true, {}, {}, {}, kStatePoweredOn},
        {"zone tracker resetting", true, {}, {}, 1, kStateNotReady},
        {"state tracker unknown", true, 0, {}, {}, kStateNotReady},
        {"scanner on, the rest unknown", false, 0, 3, 0, kStateNotReady},
        {"scanner off, the rest on", true, {}, 2, {}, kStatePoweredOff},
        {"state tracker off, the rest on", true, 2, {}, {}, kStatePoweredOff},
        {"unknown beats off", false, {}, {}, 0, kStateNotReady},
    };
    for (const auto& c : cases) {
        bt::resetProximity();
        bt::setPowered(c.powered);
        bt::setProximityState(Object::kStateTracker, c.tracker);
        bt::setProximityState(Object::kDeviceScanner, c.scanner);
        bt::setProximityState(Object::kZoneTracker, c.zones);
        // The vector still holds the states of the case before, and the check of the first entry
        // needs this bridge's own.
        fStates.clear();
        create();
        ASSERT_FALSE(fStates.empty()) << c.name;
        // The handler was called during registration, before the states of the three objects had
        // come in through the queue.
        EXPECT_EQ(fStates.front(), kStateNotReady) << c.name << ": the state right after creation";
        EXPECT_EQ(fStates.back(), c.combined) << c.name;
        onQueue([&](QJYBBridge& b) { EXPECT_EQ(b.state(), c.combined) << c.name; });
        destroy();
    }
}

TEST_F(QJYBBridgeTest, EachChangeOfTheCombinedStateIsHeardOnce) {
    create();
    // The module is off after the reset in SetUp, so the state settles on off once all three
    // objects have reported.
    EXPECT_EQ(fStates, (std::vector<int32_t>{kStateNotReady, kStatePoweredOff}));
    fStates.clear();
    bt::setPowered(true);
    pvtest::drain();
    bt::setProximityState(bt::ProximityObject::kDeviceScanner, kPVProximityStatePoweredOn); // no change
    pvtest::drain();
    // One object that is not ready pulls the combined state down, though the other two are still
    // on.
    bt::setProximityState(bt::ProximityObject::kZoneTracker, kPVProximityStateResetting);
    pvtest::drain();
    bt::setPowered(false); // the zone tracker still resets
    pvtest::drain();
    // Without its override the zone tracker follows the module again, which is off by now, so the
    // state goes from not ready straight to off.
    bt::setProximityState(bt::ProximityObject::kZoneTracker, std::nullopt);
    pvtest::drain();
    EXPECT_EQ(fStates, (std::vector<int32_t>{kStatePoweredOn, kStateNotReady, kStatePoweredOff}));
    onQueue([](QJYBBridge& b) {
        b.unregisterForStateUpdates();
        EXPECT_EQ(b.ybPowerState(), kPVProximityStatePoweredOff);
    });
    bt::setPowered(true);
    pvtest::drain();
    // Power came back after the handler was removed, so the three earlier entries stay the only
    // ones.
    EXPECT_EQ(fStates.size(), 3u);
}

TEST_F(QJYBBridgeTest, TheImmediateStateCallMayCallBackIntoTheBridge) {
    create();
    std::vector<int32_t> seen;
    onQueue([&](QJYBBridge& b) {
        // The handler runs with the bridge's lock held; the lock is recursive.
        b.registerForStateUpdates([&](int32_t state) {
            // The first entry is the state passed in and the second the one read back from inside
            // the handler. They must agree, so the bridge has to hold its new state before it
            // calls out.
            seen.push_back(state);
            seen.push_back(b.state());
            b.startScanForBeaconTypes(kBeaconTypeNoRanging, nullptr);
        });
    });
    EXPECT_EQ(seen, (std::vector<int32_t>{kStatePoweredOff, kStatePoweredOff}));
    EXPECT_EQ(bt::scannedBeaconTypes(), std::vector<std::string>{kYBPuckBeaconNoRanging});
    // The handler refers to a local vector that ends with this test body, while the bridge lives
    // on until TearDown, so it must be removed here.
    onQueue([](QJYBBridge& b) { b.unregisterForStateUpdates(); });
}

TEST_F(QJYBBridgeTest, TheTypeMaskChoosesOneBeaconTypeCompanyFirst) {
    create();
    struct Case {
        int32_t mask;
        std::vector<std::string> types;
    } cases[] = {
        {3, {kYBPuckCompany}},
        {1, {kYBPuckCompany}},
        {2, {kYBPuckBeaconNoRanging}},
        {0, {}},
    };
    for (const auto& c : cases) {
        // Creation and the case before leave entries of their own, and the checks below count on
        // exactly two.
        bt::clearProximityJournal();
        scan(c.mask);
        EXPECT_EQ(bt::scannedBeaconTypes(), c.types) << c.mask;
        auto journal = bt::proximityJournal();
        ASSERT_EQ(journal.size(), 2u);
        // The old registration is withdrawn before the new one is made, even on the first scan, so
        // a changed mask replaces the types instead of adding to them.
        EXPECT_EQ(journal[0].name, "unregisterAllDeviceChanges");
        EXPECT_EQ(journal[1].name, "registerForDevicesMatching");
        auto types = journal[1].options->valueForKeyAs<PVArray>(kPuckTypes);
        ASSERT_TRUE(types);
        EXPECT_EQ(types->count(), c.types.size());
    }
}

TEST_F(QJYBBridgeTest, ScanReportsBecomeRecordsAndReportsWithoutAScanAreDropped) {
    bt::setPowered(true);
    create();
    bt::BeaconAdvertisement beacon;
    beacon.device = kDevice;
    beacon.uuid = uuid();
    beacon.major = 1;
    beacon.minor = 2;
    beacon.rssi = -71;
    beacon.tx = -58;
    beacon.channel = 38;

    scan(kBeaconTypeCompany);
    bt::advertiseBeacon(beacon);
    pvtest::drain();
    ASSERT_EQ(fRecords.size(), 1u);
    const PVDictionaryRef record = fRecords[0];
    ASSERT_TRUE(record);
    EXPECT_EQ(record->valueForKeyAs<PVString>(kRecordBeaconID)->str(), kDevice);
    EXPECT_EQ(integer(record, kRecordTypeMask), kBeaconTypeCompany);
    EXPECT_EQ(integer(record, kRecordRSSI), -71);
    EXPECT_EQ(integer(record, kRecordTx), -58);
    EXPECT_EQ(integer(record, kRecordChannel), 38);
    // The clock is virtual and does not run on by itself, so the time of the conversion can be
    // compared exactly.
    EXPECT_EQ(record->valueForKeyAs<PVDate>(kRecordDiscovered)->absoluteTime(), clock.absoluteTime());
    EXPECT_EQ(record->valueForKeyAs<PVString>(kRecordProximityUUID)->str(), kUUIDText);
    EXPECT_EQ(integer(record, kRecordMajor), 1);
    EXPECT_EQ(integer(record, kRecordMinor), 2);
    EXPECT_EQ(fErrors[0], "");

    // The scanner still reports, but the bridge has no scan set up: dropped.
    onQueue([](QJYBBridge& b) { b.setUpdateHandler(nullptr); });
    bt::advertiseBeacon(beacon);
    pvtest::drain();
    // Sets a handler again, so that the next advertisement is dropped because of stopScan and not
    // because of the handler removed above.
    scan(kBeaconTypeCompany);
    onQueue([](QJYBBridge& b) { b.stopScan(); });
    bt::advertiseBeacon(beacon);
    pvtest::drain();
    // Three advertisements were sent, and only the first met a running scan with a handler.
    EXPECT_EQ(fRecords.size(), 1u);
    EXPECT_TRUE(bt::scannedBeaconTypes().empty());
}

TEST_F(QJYBBridgeTest, AFailedScanRegistrationReachesTheHandlerAsAnError) {
    create();
    bt::setDeviceRegistrationFailure(PVError{5, kPVProximityErrorDomain, "no radio"});
    scan(kBeaconTypeCompany);
    pvtest::drain();
    ASSERT_EQ(fRecords.size(), 1u);
    // A failure uses the same handler as a record, with a null record beside the error, so
    // handlers must check the record before they use it.
    EXPECT_FALSE(fRecords[0]);
    EXPECT_EQ(fErrors[0], "no radio");
}

TEST(QJYBBridgeRecordTest, TheFirstMissingValueEndsTheFirstSixAndTheLastThreeComeOneByOne) {
    constexpr PVAbsoluteTime kNow = 700000000.0;
    auto types = [](std::vector<const char*> names) {
        std::vector<PVTypeRef> values;
        for (const char* name : names)
            values.push_back(PVString::create(name));
        return PVArray::create(std::move(values));
    };
    // A report with every value usable, from which each case removes or replaces something. The
    // identifier is in lower case on purpose, for the check of its canonical form at the end.
    const PVDictionary::Map full{
        {kPuckID, PVString::create("5a1d7e2c-0000-4000-8000-0000000000aa")},
        {kPuckTypes, types({kYBPuckCompany})},
        {kPuckRSSI, PVNumber::createSInt32(-60)},
        {kPuckTx, PVNumber::createSInt32(-59)},
        {kPuckAdvertisingChannel, PVNumber::createSInt32(37)},
        {kPuckCompanyUUID, PVString::create(kUUIDText)},
        {kPuckCompanyMajor, PVNumber::createSInt32(1)},
        {kPuckCompanyMinor, PVNumber::createSInt32(2)},
    };
    // The expected keys are sorted by name, as keys() returns them, not in the order in which the
    // record is filled. Without the RSSI, for instance, beaconID and typeMask remain, while tx,
    // discovered and channel go with the rssi, and the three beacon keys are untouched.
    struct Case {
        const char* name;
        std::vector<const char*> removed;
        PVDictionary::Map replaced;
        std::vector<const char*> keys; // in key order
    } cases[] = {
        {"full",
         {},
         {},
         {"beaconID", "channel", "discovered", "major", "minor", "proximityUUID", "rssi", "tx", "typeMask"}},
        {"no identifier", {kPuckID}, {}, {"major", "minor", "proximityUUID"}},
        {"no RSSI", {kPuckRSSI}, {}, {"beaconID", "major", "minor", "proximityUUID", "typeMask"}},
        {"no tx", {kPuckTx}, {}, {"beaconID", "major", "minor", "proximityUUID", "rssi", "typeMask"}},
        {"no channel",
         {kPuckAdvertisingChannel},
         {},
         {"beaconID", "discovered", "major", "minor", "proximityUUID", "rssi", "tx", "typeMask"}},
        {"no major",
         {kPuckCompanyMajor},
         {},
         {"beaconID", "channel", "discovered", "minor", "proximityUUID", "rssi", "tx", "typeMask"}},
        {"no-ranging beacon",
         {},
         {{kPuckTypes, types({kYBPuckBeaconNoRanging})}},
         {"beaconID", "channel", "discovered", "major", "minor", "proximityUUID", "rssi", "tx", "typeMask"}},
        {"another type",
         {},
         {{kPuckTypes, types({"YBPuckOther"})}},
         {"beaconID", "channel", "discovered", "rssi", "tx", "typeMask"}},
        {"RSSI as text",
         {},
         {{kPuckRSSI, PVString::create("-60")}},
         {"beaconID", "major", "minor", "proximityUUID", "typeMask"}},
        {"RSSI beyond 16 bits",
         {},
         {{kPuckRSSI, PVNumber::createSInt32(40000)}},
         {"beaconID", "major", "minor", "proximityUUID", "typeMask"}},
        {"identifier not a UUID",
         {},
         {{kPuckID, PVString::create("device")}},
         {"major", "minor", "proximityUUID"}},
        {"major beyond 16 bits",
         {},
         {{kPuckCompanyMajor, PVNumber::createSInt32(65536)}},
         {"beaconID", "channel", "discovered", "minor", "proximityUUID", "rssi", "tx", "typeMask"}},
        {"UUID of another kind",
         {},
         {{kPuckCompanyUUID, PVData::create({1, 2})}},
         {"beaconID", "channel", "discovered", "major", "minor", "rssi", "tx", "typeMask"}},
    };
    for (const auto& c : cases) {
        PVDictionary::Map map = full;
        for (const char* key : c.removed)
            map.erase(key);
        // Assignment overwrites the value of the full report, so a case can put a wrong kind or
        // range under a key that stays present.
        for (const auto& [key, value] : c.replaced)
            map[key] = value;
        auto report = PVDictionary::create(map);
        auto record = QJYBBridge::recordFromReport(report, kNow);
        std::vector<std::string> expected(c.keys.begin(), c.keys.end());
        EXPECT_EQ(record->keys(), expected) << c.name;
        // The lists above are written by hand, so running the shared rules on the same records
        // also checks the rules against known answers.
        EXPECT_EQ(qjtest::brokenRecordRule(report, record, kNow), nullptr) << c.name;
    }
    auto upper = QJYBBridge::recordFromReport(PVDictionary::create(full), kNow);
    EXPECT_EQ(upper->valueForKeyAs<PVString>(kRecordBeaconID)->str(), "5A1D7E2C-0000-4000-8000-0000000000AA");
    // A null report gives an empty record, not a null one.
    EXPECT_TRUE(QJYBBridge::recordFromReport(nullptr, kNow)->empty());
}

TEST(QJYBBridgeRecordTest, RandomReportsKeepTheRecordRules) {
    // A bounded run of random reports: keys of the report's set and a few strangers, values of every kind.
    constexpr PVAbsoluteTime kNow = 700000000.0;
    // The last two are not report keys. "beaconID" is a key of the record, so it would show if a
    // report's own entry were copied straight through.
    const char* keys[] = {
        kPuckID,          kPuckTypes,        kPuckRSSI,         kPuckTx,    kPuckAdvertisingChannel,
        kPuckCompanyUUID, kPuckCompanyMajor, kPuckCompanyMinor, "beaconID", "kPuckOther"};
    // The seed is fixed, so a failing report number leads to the same report on every run.
    std::mt19937 random(136);
    auto value = [&]() -> PVTypeRef {
        switch (random() % 9) {
        case 0:
            return PVString::create(kUUIDText);
        case 1:
            return PVString::create(std::string(random() % 40, 'a'));
        case 2:
            // Covers the signed 32-bit range, from -2147483648 to 2147483647, so nearly all of
            // these are too large for a 16-bit field. The next case, -100 to 99, gives values that
            // fit, with negative ones that are no valid major or minor.
            return PVNumber::createSInt64(int64_t(random()) - (int64_t(1) << 31));
        case 3:
            return PVNumber::createSInt32(int32_t(random() % 200) - 100);
        case 4:
            // Runs from -70 to about 72.7, mostly with a fraction, to try numbers that are not
            // whole.
            return PVNumber::createDouble(double(random() % 1000) / 7.0 - 70.0);
        case 5:
            return PVBoolean::create(random() % 2);
        case 6:
            // The number beside the type name checks that entries which are not strings are passed
            // over.
            return PVArray::create({PVString::create(random() % 2 ? kYBPuckCompany : kYBPuckBeaconNoRanging),
                                    PVNumber::createSInt32(1)});
        case 7:
            return PVData::create({uint8_t(random()), uint8_t(random())});
        default:
            return PVDictionary::create({{"x", PVNumber::createSInt32(1)}});
        }
    };
    for (int i = 0; i < 5000; ++i) {
        PVDictionary::Map map;
        for (const char* key : keys)
            if (random() % 3)
                map[key] = value();
        auto report = PVDictionary::create(std::move(map));
        const char* broken =
            qjtest::brokenRecordRule(report, QJYBBridge::recordFromReport(report, kNow), kNow);
        ASSERT_EQ(broken, nullptr) << "report " << i;
    }
}

TEST_F(QJYBBridgeTest, ZonesRegisterByTheirDataAndEveryHandlerOfTheDataHearsItsEvents) {
    bt::setPowered(true);
    create();
    const QJYBZone zone(uuid(), 1, 2, "zone");
    const QJYBZone twin(uuid(), 1, 2, "twin");
    const QJYBZone region(uuid(), 1, std::nullopt, "region");
    const QJYBZone nameless(std::nullopt, 1, 2, "nameless");
    onQueue([&](QJYBBridge& b) {
        // An empty state mask is refused outright and nothing is kept, in contrast to the zone
        // without a UUID below, which is refused but counted.
        EXPECT_FALSE(b.startTrackingZone(zone, 0, recordTransitions("zero")));
        EXPECT_EQ(b.trackedZoneCount(), 0u);
        EXPECT_FALSE(b.startTrackingZone(nameless, 3, recordTransitions("nameless")));
        EXPECT_EQ(b.trackedZoneCount(), 1u); // the handler is kept all the same
        EXPECT_TRUE(b.startTrackingZone(zone, kZoneStateEntry | kZoneStateExit, recordTransitions("a")));
        EXPECT_TRUE(b.startTrackingZone(twin, kZoneStateEntry | kZoneStateExit, recordTransitions("b")));
        EXPECT_TRUE(b.startTrackingZone(region, kZoneStateEntry, recordTransitions("c")));
    });
    const auto zoneData = bt::zoneData(uuid(), 1, 2), regionData = bt::zoneData(uuid(), 1);
    // The region's data is the beginning of the zone's. It was registered last and is still listed
    // first, and the two zones with equal data appear once.
    EXPECT_EQ(bt::trackedZones(), (std::vector<std::vector<uint8_t>>{regionData, zoneData}));
    auto journal = bt::proximityJournal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().name, "registerForZoneChangesMatching");
    EXPECT_TRUE(journal.back().options->valueForKeyAs<PVBoolean>(kZTZoneEntry)->value());
    EXPECT_FALSE(journal.back().options->valueForKeyAs<PVBoolean>(kZTZoneExit)->value());

    bt::enterZone(zoneData);
    auto heard = transitions();
    // Both handlers share one registration, and the order in which they are called is not part of
    // what is checked.
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"a zone 1", "b twin 1"}));
    bt::exitZone(regionData); // exit not asked for
    bt::exitZone(zoneData);
    heard = transitions();
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"a zone 2", "b twin 2"}));

    bt::BeaconAdvertisement beacon;
    // Major 1 and minor 7 end the identity in 00 01 00 07. The region's data ends after 00 01 and
    // so matches, while the zone's ends in 00 01 00 02 and does not.
    beacon.uuid = uuid();
    beacon.major = 1;
    beacon.minor = 7;
    bt::advertiseBeacon(beacon); // enters the region (its data starts the identity), not the zone
    EXPECT_EQ(transitions(), std::vector<std::string>{"c region 1"});

    // The twin goes; its data stays registered for the zone that shares it.
    bt::clearProximityJournal();
    onQueue([&](QJYBBridge& b) { b.stopTrackingZone(twin); });
    EXPECT_TRUE(bt::proximityJournal().empty());
    bt::enterZone(zoneData);
    EXPECT_EQ(transitions(), std::vector<std::string>{"a zone 1"});
    onQueue([&](QJYBBridge& b) { b.stopTrackingZone(zone); });
    // With its last handler gone the data is given back to the tracker, while the region,
    // registered under other data, stays.
    EXPECT_EQ(bt::proximityJournalNames(), std::vector<std::string>{"unregisterForZoneChanges"});
    EXPECT_EQ(bt::trackedZones(), std::vector<std::vector<uint8_t>>{regionData});
    onQueue([&](QJYBBridge& b) {
        // Also clears the handler of the nameless zone, which had no registration to withdraw.
        b.stopTrackingZones();
        EXPECT_EQ(b.trackedZoneCount(), 0u);
    });
    EXPECT_TRUE(bt::trackedZones().empty());
}

TEST_F(QJYBBridgeTest, ATrackerThatCannotRegisterAZoneTellsItsHandlersWithTheError) {
    pvtest::LogCapture log({"com.veltrix.vantaged.Position", "Proximity"});
    create();
    bt::setZoneRegistrationFailure(PVError{9, kPVProximityErrorDomain, "tracker full"});
    const QJYBZone zone(uuid(), 4, std::nullopt, "zone");
    const QJYBZone other(uuid(), 5, std::nullopt, "other");
    onQueue([&](QJYBBridge& b) {
        b.startTrackingZone(other, 3, recordTransitions("o")); // fails too
        // The failure is lifted between the two calls, so only the first zone meets it. This shows
        // that one failed registration does not stop the next.
        bt::setZoneRegistrationFailure(std::nullopt);
        b.startTrackingZone(zone, 3, recordTransitions("z"));
    });
    // The error arrives as a transition with state 0, and only at the handler of the zone that
    // failed.
    EXPECT_EQ(transitions(), std::vector<std::string>{"o other 0 tracker full"});
    EXPECT_EQ(log.count("#Warning Tracker failed to register zones,"), 1u);
    EXPECT_TRUE(log.contains("@oV: Tracker registering zone"));
    EXPECT_EQ(bt::trackedZones(), std::vector<std::vector<uint8_t>>{bt::zoneData(uuid(), 4)});
}

TEST_F(QJYBBridgeTest, DestructionInvalidatesTheFrameworkObjects) {
    bt::setPowered(true);
    create();
    scan(kBeaconTypeCompany);
    onQueue([&](QJYBBridge& b) {
        b.startTrackingZone(QJYBZone(uuid(), 1, 2, "zone"), 3, recordTransitions("z"));
    });
    // Leaves only the calls made by the destruction in the journal.
    bt::clearProximityJournal();
    destroy();
    // The order counts as well: the zone tracker is invalidated before the scanner.
    EXPECT_EQ(bt::proximityJournalNames(),
              (std::vector<std::string>{"invalidateZoneTracker", "invalidateScanner"}));
    bt::BeaconAdvertisement beacon;
    beacon.uuid = uuid();
    bt::advertiseBeacon(beacon);
    // An advertisement, a zone entry and a power change all come after the bridge is gone. The
    // handlers would still write to the live fixture, so a late call would show up in the vectors.
    bt::raiseZoneTransition(bt::zoneData(uuid(), 1, 2), true);
    bt::setPowered(false);
    pvtest::drain();
    EXPECT_TRUE(fRecords.empty());
    EXPECT_TRUE(fTransitions.empty());
    EXPECT_TRUE(bt::trackedZones().empty());
}

} // namespace
