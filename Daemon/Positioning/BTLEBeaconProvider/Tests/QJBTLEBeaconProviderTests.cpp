// The beacon provider's records and service: zone order and text form, the zone match, the kinds'
// retention (a late kind-2 client hears the power state, kinds 0 and 1 are never replayed), the service
// object's forwarding, and the concrete provider the daemon runs over the simulated radio.
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProvider.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderAdapter.h"
#include "Daemon/Positioning/BTLEBeaconProvider/Tests/QJBTLEBeaconProviderTestSupport.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Bluetooth/PVProximitySim.h"
#include "Platform/LocationFramework/QJBeaconRegion.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qjbtle_beacon_provider_tests {

namespace {

using namespace QJBTLEBeaconProvider_Type;
using QJBTLEBeaconRegion_Type::kDefinesMajor;
using QJBTLEBeaconRegion_Type::kDefinesMinor;
using QJBTLEBeaconRegion_Type::kDefinesUUID;

constexpr const char* kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
// The same value as kUUID in the other letter case.
constexpr const char* kLowerUUID = "e2c56db5-dffb-48d2-b060-d0f5a71096e0";
// Sorts before kUUID, as its first byte 0x11 is below 0xE2.
constexpr const char* kOtherUUID = "11111111-2222-3333-4444-555555555555";

ProximityZone zone(const char* uuid, uint16_t major, uint16_t minor, int32_t flags) {
    return ProximityZone(uuid, major, minor, flags);
}

// Flags are compared first, then UUID, major and minor, each only where its flag is set. With
// flags 1, major 1 and major 7 are therefore the same key, while with flags 3 they would be two.
TEST(BeaconProviderRecordsTest, ZoneOrderComparesFlagsThenOnlyTheDefinedParts) {
    // Values are chosen so that a wrong order shows: the zone with the smaller flags carries the
    // larger UUID, and 65535 would come before 1 if the numbers were read as signed 16-bit values.
    struct Case {
        const char* name;
        ProximityZone a, b;
        int expected; // -1 a first, 0 the same key, 1 b first
    } cases[] = {
        {"parts with a clear flag are ignored", zone(kUUID, 1, 2, 1), zone(kUUID, 7, 9, 1), 0},
        {"minor ignored without its flag", zone(kUUID, 1, 2, 3), zone(kUUID, 1, 9, 3), 0},
        {"UUID and major before UUID, major and minor", zone(kUUID, 1, 0, 3), zone(kUUID, 1, 0, 7), -1},
        {"smaller flags first, whatever the UUID", zone(kUUID, 0, 0, 1), zone(kOtherUUID, 0, 0, 3), -1},
        {"UUIDs by value", zone(kOtherUUID, 0, 0, 1), zone(kUUID, 0, 0, 1), -1},
        {"one UUID in either letter case is one key", zone(kUUID, 0, 0, 1), zone(kLowerUUID, 0, 0, 1), 0},
        {"majors unsigned", zone(kUUID, 1, 0, 3), zone(kUUID, 65535, 0, 3), -1},
        {"minors unsigned", zone(kUUID, 1, 65535, 7), zone(kUUID, 1, 2, 7), 1},
        {"no flags: one key", zone(kUUID, 1, 2, 0), zone(kOtherUUID, 3, 4, 0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions are asked, so an expected 0 means that neither zone comes before the
        // other, which is what an ordered map takes as the same key.
        EXPECT_EQ(c.expected < 0, c.a < c.b);
        EXPECT_EQ(c.expected > 0, c.b < c.a);
        // Two zones with the same key share one entry, so the upper-case and lower-case spelling
        // of a UUID give a registry of size 1.
        std::map<ProximityZone, int> registry;
        ++registry[c.a];
        ++registry[c.b];
        EXPECT_EQ(registry.size(), c.expected == 0 ? 1u : 2u);
    }
}

// Without the UUID flag the text is empty, whatever else is defined. The minor is written only
// after a major: UUID and minor flags without the major flag give the bare UUID.
TEST(BeaconProviderRecordsTest, ZoneTextForm) {
    struct Case {
        ProximityZone z;
        const char* text;
    } cases[] = {
        {zone(kUUID, 1, 2, 0), ""},
        {zone(kUUID, 1, 2, kDefinesMajor | kDefinesMinor), ""},
        {zone(kUUID, 1, 2, kDefinesUUID), kUUID},
        {zone(kUUID, 1, 2, kDefinesUUID | kDefinesMajor), "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0.1"},
        {zone(kUUID, 1, 2, kDefinesUUID | kDefinesMajor | kDefinesMinor),
         "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0.1.2"},
        {zone(kUUID, 1, 2, kDefinesUUID | kDefinesMinor), kUUID},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.z.description(), c.text) << c.z.definitionMask;
}

// The two arguments have different roles: the first zone's flags say which parts must agree, the
// second zone's flags are not looked at. Swapping them changes the answer.
TEST(BeaconProviderRecordsTest, ZoneMatch) {
    // Flags 0 and a lower-case UUID, so a match in the cases below can come neither from the
    // region's flags nor from equal text.
    const ProximityZone seen = zone(kLowerUUID, 5, 6, 0);
    // Two cases are easy to get wrong: the text "zone" does not match itself, because a UUID that
    // cannot be parsed never matches, while a zone with only the major flag matches a region whose
    // UUID is unusable, since the UUID is then not read.
    struct Case {
        const char* name;
        ProximityZone z, region;
        bool matches;
    } cases[] = {
        {"a flagless zone matches everything", zone("", 0, 0, 0), zone("not a uuid", 1, 2, 7), true},
        {"UUIDs compare by value, region flags unused", zone(kUUID, 0, 0, 1), seen, true},
        {"another UUID", zone(kOtherUUID, 0, 0, 1), seen, false},
        {"an unparsable UUID never matches", zone("zone", 0, 0, 1), zone("zone", 0, 0, 1), false},
        {"major", zone(kUUID, 5, 0, 3), seen, true},
        {"other major", zone(kUUID, 4, 0, 3), seen, false},
        {"minor", zone(kUUID, 5, 6, 7), seen, true},
        {"other minor", zone(kUUID, 5, 7, 7), seen, false},
        {"major alone, without a UUID", zone("", 5, 0, 2), zone("x", 5, 9, 0), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(regionMatches(c.z, c.region), c.matches) << c.name;
}

// The power flag starts as true, so a payload of another kind carries true without saying anything
// about the radio. A receiver has to go by the kind before it reads a field.
TEST(BeaconProviderRecordsTest, PayloadDefaults) {
    const NotificationData data;
    EXPECT_TRUE(data.devices.empty());
    EXPECT_EQ(data.zone.definitionMask, 0);
    EXPECT_EQ(data.state, kZoneStateUndetermined);
    EXPECT_EQ(data.monitoredZoneCount, 0);
    EXPECT_TRUE(data.bluetoothPowered);
}

// A provider that records what the service object forwards and posts what a test asks.
class RecordingProvider final : public QJBTLEBeaconProvider {
public:
    explicit RecordingProvider(std::shared_ptr<QJIntersiloUniverse> universe)
        : QJBTLEBeaconProvider("RecordingProvider-Notifier", std::move(universe)) {}

    // Add answers true and remove answers false, so the forwarding test can tell that the
    // provider's own answer comes back through the service.
    bool addProximityZone(const ProximityZone& z) override { return record("add " + z.description(), true); }
    bool removeProximityZone(const ProximityZone& z) override {
        return record("remove " + z.description(), false);
    }
    void removeAllProximityZones() override { record("removeAll", true); }
    // The duration is cut to whole seconds for the text, so 3.0 is recorded as "requestScan 3" and
    // 3.9 would be too.
    void requestScan(double seconds) override { record("requestScan " + std::to_string(int(seconds)), true); }
    void startScan() override { record("startScan", true); }
    void stopScan() override { record("stopScan", true); }
    // A null region is recorded as "none", which lets the test see that null is passed on to the
    // provider.
    bool advertiseSelfAsBeaconForRegion(const std::shared_ptr<QJBeaconRegion>& region,
                                        int32_t power) override {
        return record("advertise " + (region ? region->identifier() : std::string("none")) + " " +
                          std::to_string(power),
                      true);
    }
    bool startBeaconAdvertising() override { return record("startAdvertising", false); }
    bool registerForNotificationInternal(Notification) override { return true; }
    bool unregisterForNotificationInternal(Notification) override { return true; }

    using QJBTLEBeaconProvider::postBluetoothPower;
    using QJBTLEBeaconProvider::postProximityDevices;
    using QJBTLEBeaconProvider::postZoneTransition;

    // Returns a copy made under the list's own mutex, so the test can read it from outside the
    // silo.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(fCallsMutex);
        return fCalls;
    }

private:
    // Takes the provider's mutex first and the list's second. calls() takes only the second, so
    // the two cannot end up waiting for each other.
    bool record(std::string call, bool answer) {
        MutexLock lock(mutex());
        std::lock_guard<std::mutex> calls(fCallsMutex);
        fCalls.push_back(std::move(call));
        return answer;
    }
    std::mutex fCallsMutex;
    std::vector<std::string> fCalls;
};

using qjbeacontest::Heard;

// Puts a recording provider behind the real service object. Tests reach it from two sides: through
// the service proxy, to see what is forwarded, and directly on its silo, to post notifications to
// the clients.
class BeaconProviderServiceTest : public ::testing::Test {
protected:
    pvtest::VirtualClockScope clock{800000000.0};
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> silo = QJBTLEBeaconProviderAdapter::getSilo();
    std::shared_ptr<QJIntersiloUniverse> clientUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("BeaconProviderClientSilo"), vendor);
    // Owned by the fixture although it is a raw pointer: made in SetUp and deleted in TearDown,
    // both on the silo.
    RecordingProvider* provider = nullptr;
    std::shared_ptr<QJBTLEBeaconProviderProtocol> service;
    std::vector<std::unique_ptr<Client>> clients;

    void SetUp() override {
        QJBTLEBeaconProviderAdapter::registerServiceClass();
        auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
        // Built on the adapter's silo, where its work runs; sync returns only after the block, so
        // the pointer is set for the next line.
        silo->sync([&] { provider = new RecordingProvider(universe); });
        // Set before the proxy is requested, so that the service works on this provider from its
        // first call.
        QJBTLEBeaconProviderAdapter::setProviderForTesting(provider);
        service = vendor->proxyForService<QJBTLEBeaconProviderProtocol>(kServiceName);
        ASSERT_NE(service, nullptr);
        pvtest::drain();
    }
    // The provider goes last. Clients, proxy and services that could still reach it are ended
    // first, with a drain after each stage so that queued work does not run on a deleted object.
    void TearDown() override {
        clients.clear();
        service.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        // The adapter's setting is static and outlives the fixture, so it is cleared before the
        // delete; otherwise the next test would find a dangling pointer.
        QJBTLEBeaconProviderAdapter::setProviderForTesting(nullptr);
        silo->sync([&] { delete provider; });
        pvtest::drain();
    }
    // Drains after registering, so a kept notification has already been heard when this returns.
    void listen(Heard& heard, std::initializer_list<Notification> kinds) {
        clients.push_back(Client::create(&Heard::on, &heard, clientUniverse));
        for (Notification n : kinds)
            clients.back()->registerForNotification(n);
        pvtest::drain();
    }
    // Runs the work on the provider's silo and waits for it, so callers may capture locals by
    // reference. The drain then delivers what was posted.
    template <class F> void onProvider(F&& work) {
        silo->sync([&] { work(*provider); });
        pvtest::drain();
    }
};

// Only the power state is kept for clients that register later. The early client hears all three
// posts, the late one just the power state.
TEST_F(BeaconProviderServiceTest, ALateClientHearsThePowerStateButNoScanOrZoneReport) {
    Heard early;
    listen(early, {kNotificationProximityDevices, kNotificationZoneTransition, kNotificationBluetoothPower});
    ProximityDevice device;
    device.beaconId = kOtherUUID;
    device.rssi = -60;
    device.region = zone(kUUID, 1, 2, 7);
    onProvider([&](RecordingProvider& p) {
        p.postBluetoothPower(true);
        p.postProximityDevices({device});
        p.postZoneTransition(zone(kUUID, 0, 0, 1), kZoneStateInside, 3);
    });
    ASSERT_EQ(early.size(), 3u);
    ASSERT_EQ(early.of(kNotificationProximityDevices).size(), 1u);
    const NotificationData scan = early.of(kNotificationProximityDevices)[0];
    ASSERT_EQ(scan.devices.size(), 1u);
    EXPECT_EQ(scan.devices[0].beaconId, kOtherUUID);
    EXPECT_EQ(scan.devices[0].rssi, -60);
    // The payload's default, not the state posted a moment ago: a scan report does not carry the
    // power.
    EXPECT_TRUE(scan.bluetoothPowered);
    const NotificationData transition = early.of(kNotificationZoneTransition).at(0);
    EXPECT_EQ(transition.zone.description(), kUUID);
    EXPECT_EQ(transition.state, kZoneStateInside);
    EXPECT_EQ(transition.monitoredZoneCount, 3);

    Heard late;
    listen(late, {kNotificationProximityDevices, kNotificationZoneTransition, kNotificationBluetoothPower});
    ASSERT_EQ(late.size(), 1u);
    ASSERT_EQ(late.of(kNotificationBluetoothPower).size(), 1u);
    EXPECT_TRUE(late.of(kNotificationBluetoothPower)[0].bluetoothPowered);

    // A change of power reaches every client; a later registrant hears the newest state.
    onProvider([](RecordingProvider& p) { p.postBluetoothPower(false); });
    // The newest entry is read, as the early client also holds the earlier true, and the late
    // client the replayed one.
    EXPECT_FALSE(early.of(kNotificationBluetoothPower).back().bluetoothPowered);
    EXPECT_FALSE(late.of(kNotificationBluetoothPower).back().bluetoothPowered);
    Heard latest;
    listen(latest, {kNotificationBluetoothPower});
    // One item and not two: the false has replaced the true, so a new client gets the current
    // state and no history.
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_FALSE(latest.of(kNotificationBluetoothPower)[0].bluetoothPowered);
}

// Answers must come back unchanged and the calls must arrive in the order made, whether they go
// through a named method or through a block run on the provider.
TEST_F(BeaconProviderServiceTest, TheServiceObjectForwardsToTheProvider) {
    EXPECT_TRUE(service->syncgetAddProximityZone(zone(kUUID, 1, 0, 3)));
    EXPECT_FALSE(service->syncgetRemoveProximityZone(zone(kUUID, 1, 0, 3)));
    service->startScan();
    service->stopScan();
    auto region = std::make_shared<QJBeaconRegion>(*QJBeaconRegion::parseUUID(kUUID), 4, "demo");
    EXPECT_TRUE(service->syncgetadvertiseSelfAsBeaconForRegion(region, -59));
    EXPECT_TRUE(service->syncgetadvertiseSelfAsBeaconForRegion(nullptr, -1));
    // The block is given the provider itself, so it can make several calls in one go; the drain
    // below waits for them before the record is read.
    service->doAsyncOnBTLEBeaconProvider([](QJBTLEBeaconProvider& p) {
        p.requestScan(3.0);
        p.removeAllProximityZones();
    });
    pvtest::drain();
    // Comparing the whole list also rules out repeated or additional calls. The zone's text ends
    // in ".1" because flags 3 leave the minor undefined.
    EXPECT_EQ(provider->calls(), (std::vector<std::string>{
                                     "add E2C56DB5-DFFB-48D2-B060-D0F5A71096E0.1",
                                     "remove E2C56DB5-DFFB-48D2-B060-D0F5A71096E0.1",
                                     "startScan",
                                     "stopScan",
                                     "advertise demo -59",
                                     "advertise none -1",
                                     "requestScan 3",
                                     "removeAll",
                                 }));
    // The name is the kind's number in decimal, also for a value that is no known kind, such as
    // -7.
    onProvider([](RecordingProvider& p) {
        EXPECT_EQ(p.notificationName(kNotificationBluetoothPower), "2");
        EXPECT_EQ(p.notificationName(static_cast<Notification>(-7)), "-7");
    });
}

// The service runs the concrete provider: a late client hears the radio's state, zones are taken.
TEST(BeaconProviderDefaultTest, TheServiceRunsTheConcreteProviderOverTheRadio) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{800000000.0};
    // The simulated radio is static state, so it is reset here and again at the end; otherwise its
    // power or proximity state would pass from one test to another.
    pvsim::Bluetooth::reset();
    pvsim::Bluetooth::resetProximity();
    auto vendor = QJServiceVendor::create();
    QJBTLEBeaconProviderAdapter::registerServiceClass();
    // With no test provider set, the service runs the concrete one.
    QJBTLEBeaconProviderAdapter::setProviderForTesting(nullptr);
    auto universe =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("BeaconDefaultClientSilo"), vendor);
    // Declared outside the block below, so it outlives the client that writes to it and can be
    // read afterwards.
    Heard heard;
    {
        auto service = vendor->proxyForService<QJBTLEBeaconProviderProtocol>(kServiceName);
        ASSERT_NE(service, nullptr);
        pvtest::drain();
        auto client = Client::create(&Heard::on, &heard, universe);
        client->registerForNotification(kNotificationBluetoothPower);
        pvtest::drain();
        // Powered on only after the client has registered and drained, so the client hears the
        // initial off state first and then the change.
        pvsim::Bluetooth::setPowered(true);
        pvtest::drain();
        EXPECT_TRUE(service->syncgetAddProximityZone(zone(kUUID, 0, 0, 1)));
        EXPECT_TRUE(service->syncgetRemoveProximityZone(zone(kUUID, 0, 0, 1)));
        // A zone whose UUID cannot be parsed is refused, unlike the valid one above.
        EXPECT_FALSE(service->syncgetAddProximityZone(zone("not a UUID", 0, 0, 1)));
        // A null region is accepted here, where the mock answers false to the same call.
        EXPECT_TRUE(service->syncgetadvertiseSelfAsBeaconForRegion(nullptr, -1));
        pvtest::drain();
    }
    const auto power = heard.of(kNotificationBluetoothPower);
    // At least two, as only the first and last states matter: off on registering, on at the end.
    // It is an assertion that stops the test, because front() and back() need a filled list.
    ASSERT_GE(power.size(), 2u);
    EXPECT_FALSE(power.front().bluetoothPowered);
    EXPECT_TRUE(power.back().bluetoothPowered);
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    pvsim::Bluetooth::reset();
    pvsim::Bluetooth::resetProximity();
}

} // namespace

}  // namespace qjbtle_beacon_provider_tests
