// The mock beacon provider in the place of "QJBTLEBeaconProvider" through the vendor's replacement map,
// on the virtual clock with the main run loop drained: queued scan results go out one per request once a
// client listens, a started scan requests one a second, zone events wait for a registered zone of their
// flags, zone references, advertising refused, and the event source following the clients.
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderAdapter.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderMock.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderMockAdapter.h"
#include "Daemon/Positioning/BTLEBeaconProvider/Tests/QJBTLEBeaconProviderTestSupport.h"
#include "Platform/LocationFramework/QJBeaconRegion.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qjbtle_beacon_provider_mock_tests {

namespace {

using namespace QJBTLEBeaconProvider_Type;
using qjbeacontest::Heard;

// Upper case here; the zone event test spells the same UUID in lower case, so a match there has to
// go by value and not by text.
constexpr const char* kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";

// One scan sighting. The region's flags 7 define UUID, major and minor, so its text form is the
// UUID followed by ".1.2".
ProximityDevice device(const char* id, int16_t rssi) {
    ProximityDevice d;
    d.beaconId = id;
    d.rssi = rssi;
    d.txPower = -59;
    d.region = ProximityZone(kUUID, 1, 2, 7);
    d.discovered = 800000000.0;
    d.channel = 37;
    return d;
}

ZoneEvent zoneEvent(ProximityZone zone, int32_t state, int32_t count = 0) {
    ZoneEvent e;
    e.zone = std::move(zone);
    e.state = state;
    e.monitoredZoneCount = count;
    return e;
}

// Members are built in the order they are declared: the client universe takes the vendor in its
// initializer, so the vendor has to stand above it. The clock comes first and is destroyed last,
// after everything that may have timers on it.
class BeaconProviderMockTest : public ::testing::Test {
protected:
    pvtest::VirtualClockScope clock{800000000.0};
    // Captured down to debug level, because some steps post nothing and show only in the log, such
    // as a pass over the queue that matches no zone.
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> clientUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("BeaconMockClientSilo"), vendor);
    std::shared_ptr<QJBTLEBeaconProviderMockProtocol> mock;
    std::vector<std::unique_ptr<Client>> clients;

    void SetUp() override {
        // The run loop is set for the whole process, so one that is already in place is kept.
        if (!QJCommonGetRunLoop())
            QJCommonSetRunLoop(PVRunLoop::main());
        QJBTLEBeaconProviderAdapter::registerServiceClass();
        QJBTLEBeaconProviderMockAdapter::registerServiceClass();
        // The map has to be in place before the proxy is asked for: the request below still uses
        // the real service name and reaches the mock only through this entry.
        vendor->setServiceReplacementMap({{kServiceName, kMockServiceName}},
                                         QJServiceVendor::kMissBehaviorSameName);
        mock = vendor->proxyForService<QJBTLEBeaconProviderMockProtocol>(kServiceName);
        ASSERT_NE(mock, nullptr);
        pvtest::drain();
    }
    // Clients and proxy go first, and the drain lets the work their release queued run before the
    // vendor retires the services. The second drain does the same for the retirement itself.
    void TearDown() override {
        clients.clear();
        mock.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
    }
    // Registers a client for the given kinds and drains, so on return the registrations have taken
    // effect and whatever they released has been heard. The reference stays valid when later calls
    // grow the vector, as the vector holds pointers to the clients; it ends with TearDown.
    Client& listen(Heard& heard, std::initializer_list<Notification> kinds) {
        clients.push_back(Client::create(&Heard::on, &heard, clientUniverse));
        for (Notification n : kinds)
            clients.back()->registerForNotification(n);
        pvtest::drain();
        return *clients.back();
    }
    // Asks the mock inside a block run on the provider. The block captures a local by reference,
    // so the drain must come before the return. The cast holds only because the replacement map
    // put the mock behind the service name.
    bool installed() {
        std::atomic<bool> answer{false};
        mock->doAsyncOnBTLEBeaconProvider([&](QJBTLEBeaconProvider& p) {
            answer = static_cast<QJBTLEBeaconProviderMock&>(p).eventSourceInstalled();
        });
        pvtest::drain();
        return answer;
    }
    // Moves virtual time on, then drains so that what the timers set off has reached the clients
    // before the test looks.
    void wait(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }
};

TEST_F(BeaconProviderMockTest, ScanResultsQueuedBeforeAnyClientGoOutOnePerRequestOnceOneListens) {
    mock->addProximityScanEvent({device("A", -50), device("B", -51)});
    mock->addProximityScanEvent({device("C", -70)});
    mock->requestScan(10.0);
    pvtest::drain();
    // With no client the event source is off, so both results and the request are held rather than
    // dropped.
    EXPECT_FALSE(installed());

    Heard heard;
    listen(heard, {kNotificationProximityDevices});
    // The first request takes the oldest result, whatever its duration.
    ASSERT_EQ(heard.size(), 1u);
    // Copied out, since of() returns a temporary vector that is gone at the end of the statement.
    const NotificationData first = heard.of(kNotificationProximityDevices)[0];
    ASSERT_EQ(first.devices.size(), 2u);
    EXPECT_EQ(first.devices[0].beaconId, "A");
    EXPECT_EQ(first.devices[1].beaconId, "B");
    EXPECT_EQ(first.devices[0].region.description(), "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0.1.2");
    EXPECT_EQ(first.devices[0].channel, 37);
    // A scan post leaves the zone fields and the power flag at their defaults, so the true below
    // does not report the radio's state.
    EXPECT_EQ(first.zone.definitionMask, 0);
    EXPECT_EQ(first.state, kZoneStateUndetermined);
    EXPECT_TRUE(first.bluetoothPowered);

    // The first result, A with B, was used up by the earlier request, so this one takes the
    // second, C.
    mock->requestScan(1.0);
    pvtest::drain();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard.of(kNotificationProximityDevices)[1].devices.at(0).beaconId, "C");

    // Nothing queued: the request is dropped without a post, and a later result waits for a new request.
    mock->requestScan(1.0);
    pvtest::drain();
    EXPECT_EQ(heard.size(), 2u);
    EXPECT_TRUE(log.contains("Fulfilled scan requests,1."));
    mock->addProximityScanEvent({device("D", -80)});
    pvtest::drain();
    EXPECT_EQ(heard.size(), 2u);
    mock->requestScan(1.0);
    pvtest::drain();
    EXPECT_EQ(heard.size(), 3u);

    // Scan results are not kept: a late client hears nothing.
    Heard late;
    listen(late, {kNotificationProximityDevices});
    EXPECT_EQ(late.size(), 0u);
}

// Starting gives A at once, and the two seconds that follow give B and C, which makes three.
TEST_F(BeaconProviderMockTest, AStartedScanReleasesOneQueuedResultASecond) {
    for (const char* id : {"A", "B", "C", "D"})
        mock->addProximityScanEvent({device(id, -60)});
    Heard heard;
    listen(heard, {kNotificationProximityDevices});
    mock->startScan();
    pvtest::drain();
    ASSERT_EQ(heard.size(), 1u);
    wait(1.0);
    wait(1.0);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard.of(kNotificationProximityDevices)[2].devices.at(0).beaconId, "C");
    // D is still queued at this point, so the unchanged count after five more seconds shows that
    // the requests have stopped, not that the results ran out.
    mock->stopScan();
    pvtest::drain();
    wait(5.0);
    EXPECT_EQ(heard.size(), 3u);
}

// The event has flags 3 and major 1. Zones with flags 1, then flags 3 and major 2, leave it
// queued; flags 3 with major 1 releases it. Adding a zone is enough to have the waiting events
// tried again.
TEST_F(BeaconProviderMockTest, ZoneEventsWaitForARegisteredZoneOfTheirFlagsThatMatchesThem) {
    Heard heard;
    listen(heard, {kNotificationZoneTransition});
    const ProximityZone withMajor("e2c56db5-dffb-48d2-b060-d0f5a71096e0", 1, 0, 3);
    mock->addProximityZoneEvent(zoneEvent(withMajor, kZoneStateInside, 4));
    pvtest::drain();
    EXPECT_EQ(heard.size(), 0u);

    // A UUID-only zone matches the event's UUID but not its flags.
    EXPECT_TRUE(mock->syncgetAddProximityZone(ProximityZone(kUUID, 0, 0, 1)));
    pvtest::drain();
    EXPECT_EQ(heard.size(), 0u);
    EXPECT_TRUE(log.contains("Processed 0 proximity zone events."));

    // Another major: no match either.
    EXPECT_TRUE(mock->syncgetAddProximityZone(ProximityZone(kUUID, 2, 0, 3)));
    pvtest::drain();
    EXPECT_EQ(heard.size(), 0u);

    EXPECT_TRUE(mock->syncgetAddProximityZone(ProximityZone(kUUID, 1, 0, 3)));
    pvtest::drain();
    ASSERT_EQ(heard.size(), 1u);
    const NotificationData data = heard.of(kNotificationZoneTransition)[0];
    EXPECT_EQ(data.zone.proximityUUID, withMajor.proximityUUID);
    EXPECT_EQ(data.zone.definitionMask, 3);
    EXPECT_EQ(data.state, kZoneStateInside);
    // The count is the one given with the event: three zones are registered by now, yet the client
    // hears 4.
    EXPECT_EQ(data.monitoredZoneCount, 4);
    EXPECT_TRUE(data.devices.empty());
    EXPECT_TRUE(log.contains("Processed 1 proximity zone events."));

    // Posted once: the event is gone from the queue.
    mock->requestScan(1.0);
    pvtest::drain();
    EXPECT_EQ(heard.size(), 1u);
}

// Two adds and one remove leave one reference, so the zone still lets events through. The remove
// of the unknown zone at the start must not count: taken as -1, the sum would be -1 + 2 - 1 = 0
// and the first event would stay queued.
TEST_F(BeaconProviderMockTest, ZonesAreCountedAndRemovingAnUnknownZoneAnswersTrue) {
    Heard heard;
    listen(heard, {kNotificationZoneTransition});
    const ProximityZone zone(kUUID, 0, 0, 1);
    EXPECT_TRUE(mock->syncgetRemoveProximityZone(zone));
    EXPECT_TRUE(mock->syncgetAddProximityZone(zone));
    EXPECT_TRUE(mock->syncgetAddProximityZone(zone));
    EXPECT_TRUE(mock->syncgetRemoveProximityZone(zone));
    mock->addProximityZoneEvent(zoneEvent(zone, kZoneStateOutside));
    pvtest::drain();
    EXPECT_EQ(heard.size(), 1u);

    // The last reference goes: an event for the zone stays queued until it is added again.
    EXPECT_TRUE(mock->syncgetRemoveProximityZone(zone));
    mock->addProximityZoneEvent(zoneEvent(zone, kZoneStateInside));
    pvtest::drain();
    EXPECT_EQ(heard.size(), 1u);
    // Both calls run in one block on the provider, so the zone is gone again before the queue is
    // worked through, and the waiting event stays where it is.
    mock->doAsyncOnBTLEBeaconProvider([](QJBTLEBeaconProvider& p) {
        p.addProximityZone(ProximityZone(kUUID, 0, 0, 1));
        p.removeAllProximityZones();
    });
    // A second event joins the one already waiting for this zone.
    mock->addProximityZoneEvent(zoneEvent(zone, kZoneStateInside));
    pvtest::drain();
    EXPECT_EQ(heard.size(), 1u);
    // A single add releases both waiting events, which takes the count from 1 to 3.
    EXPECT_TRUE(mock->syncgetAddProximityZone(zone));
    pvtest::drain();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard.of(kNotificationZoneTransition)[1].state, kZoneStateInside);
}

TEST_F(BeaconProviderMockTest, AdvertisingAnswersFalse) {
    auto region = std::make_shared<QJBeaconRegion>(*QJBeaconRegion::parseUUID(kUUID), 1, 2, "demo");
    EXPECT_FALSE(mock->syncgetadvertiseSelfAsBeaconForRegion(region, -59));
    EXPECT_FALSE(mock->syncgetadvertiseSelfAsBeaconForRegion(nullptr, -1));
    // Starts at -1 so that a block that never ran can be told from an answer of false, which is
    // stored as 0.
    std::atomic<int> started{-1};
    mock->doAsyncOnBTLEBeaconProvider([&](QJBTLEBeaconProvider& p) { started = p.startBeaconAdvertising(); });
    pvtest::drain();
    EXPECT_EQ(started, 0);
}

// Listening for power alone does not install the source. Scans or zones do, and it stays until the
// last client of either kind has unregistered.
TEST_F(BeaconProviderMockTest, TheEventSourceRunsWhileAClientListensForScansOrZones) {
    Heard power;
    listen(power, {kNotificationBluetoothPower});
    EXPECT_FALSE(installed());

    Heard scans, zones;
    listen(scans, {kNotificationProximityDevices});
    Client& zoneClient = listen(zones, {kNotificationZoneTransition});
    EXPECT_TRUE(installed());
    zoneClient.unregisterForNotification(kNotificationZoneTransition);
    pvtest::drain();
    EXPECT_TRUE(installed());
    // Index 1 is the scan client, as the power client was added first and the zone client last.
    clients[1]->unregisterForNotification(kNotificationProximityDevices);
    pvtest::drain();
    EXPECT_FALSE(installed());

    // Idle: injections and requests accumulate until a client comes back.
    mock->addProximityScanEvent({device("A", -60)});
    mock->requestScan(1.0);
    pvtest::drain();
    EXPECT_EQ(scans.size(), 0u);
    // The held request meets the held result as soon as the client is back, which gives one post
    // without a new request.
    clients[1]->registerForNotification(kNotificationProximityDevices);
    pvtest::drain();
    EXPECT_TRUE(installed());
    EXPECT_EQ(scans.size(), 1u);
    // The mock never posts a power state.
    EXPECT_EQ(power.size(), 0u);
}

} // namespace

}  // namespace qjbtle_beacon_provider_mock_tests
