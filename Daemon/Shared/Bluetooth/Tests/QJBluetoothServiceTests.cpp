/*
 * Drives the Bluetooth service against a simulated server, with a virtual clock and captured log
 * lines in place of real time and a real radio. A test sets up the simulator, starts the service
 * through the vendor's proxy, registers clients that record what they hear, raises events and
 * compares the records. The work runs on silos, so a drain has to come between raising an event
 * and checking its effect. Simulator settings that concern the attachment must precede the start,
 * because the service attaches as soon as it is made. The table tests instead hold a service
 * object directly and post to it on its own silo.
 */
#include "Daemon/Shared/Bluetooth/QJBluetoothService.h"

#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Core/PVData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Type = QJBluetoothService_Type;
using pvsim::Bluetooth::DeviceSpec;

// Records what one client hears, in arrival order. Callbacks append on the client's silo while the
// test reads from its own thread, so the accessors copy under the mutex; tests that read the items
// directly do so after a drain.
struct Heard {
    std::mutex mutex;
    std::vector<std::pair<Type::Notification, Type::NotificationData>> items;
    std::vector<Type::Notification> numbers() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Type::Notification> out;
        for (const auto& item : items)
            out.push_back(item.first);
        return out;
    }
    std::vector<Type::NotificationData> of(Type::Notification n) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Type::NotificationData> out;
        for (const auto& item : items)
            if (item.first == n)
                out.push_back(item.second);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        items.clear();
    }
};

// The context is the Heard given when the client was created, which lets several clients in one
// test keep separate records.
void onHeard(int, const Type::Notification& n, const Type::NotificationData& data, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->items.push_back({n, data});
}

// There is no 8 because the service's types define no such kind. The order matters: a late client
// hears the kept data in the order in which it registers.
const std::vector<Type::Notification> kAllKinds = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11};

DeviceSpec car(const char* address = "00:1a:2b:3c:4d:5e", uint32_t services = 0x30) {
    return {address, "My car", "Car kit", 17, 0x200408, services, false};
}

// Packs the channels as consecutive 32-bit numbers in host byte order, followed by extraBytes zero
// bytes. One channel with 2 extra bytes gives 6 bytes, a length that is no multiple of four.
PVDataRef channelData(const std::vector<uint32_t>& channels, size_t extraBytes = 0) {
    std::vector<uint8_t> bytes(channels.size() * sizeof(uint32_t) + extraBytes, 0);
    // An empty vector may have a null data pointer, which must not be passed to memcpy.
    if (!channels.empty())
        std::memcpy(bytes.data(), channels.data(), channels.size() * sizeof(uint32_t));
    return PVData::create(bytes.data(), bytes.size());
}

// Common ground of the tests: a fresh vendor for each, and a universe that puts the clients on a
// silo of their own, apart from the service's.
class BluetoothServiceTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{800000000.0};
    // Captures from the debug level up, because many tests prove a path by its log line.
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("BluetoothClientSilo"), vendor);
    std::shared_ptr<QJBluetoothServiceProtocol> service;
    std::vector<std::unique_ptr<Type::Client>> clients;

    // The simulator's state is global, so it is reset before each test as well as after.
    // Registering again for every test is harmless because the registration is idempotent.
    void SetUp() override {
        pvsim::Bluetooth::reset();
        QJBluetoothServiceRegisterService();
    }
    // The order matters: clients go while the service still exists, then the service is retired,
    // then the working object is forgotten so that the next test gets one that attaches under its
    // own settings. Each drain lets the queued silo work of one step finish before the next, and
    // the simulator is reset last, when nothing uses it any more.
    void TearDown() override {
        clients.clear();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        QJBluetoothServiceAdapter::forgetWorkingObjectForTesting();
        pvtest::drain();
        pvsim::Bluetooth::reset();
    }
    // Asking for the proxy is what makes the service, and the drain lets the attachment and its
    // first device sync finish. Clients created afterwards are therefore late ones and hear kept
    // data only.
    void start() {
        service = vendor->proxyForService<QJBluetoothServiceProtocol>(Type::kServiceName);
        ASSERT_NE(service, nullptr);
        pvtest::drain();
    }
    // Drains before returning, so the kept data of the registered kinds is already in the record.
    Type::Client& client(Heard& heard, const std::vector<Type::Notification>& kinds = kAllKinds) {
        clients.push_back(Type::Client::create(&onHeard, &heard, universe));
        for (Type::Notification n : kinds)
            clients.back()->registerForNotification(n);
        pvtest::drain();
        return *clients.back();
    }
    // The attachment after a loss or an attachment error comes after the back-off.
    void reattach(double seconds = 1.0) {
        // Advancing the virtual clock makes the re-attachment timer due; the drain then runs the
        // attachment and its posts.
        clock.advance(seconds);
        pvtest::drain();
    }
};

TEST_F(BluetoothServiceTest, WithoutAServerNothingIsPosted) {
    pvsim::Bluetooth::setPresent(false);
    start();
    Heard heard;
    client(heard);
    // Twice the longest back-off of 60 s, so a scheduled retry would have shown up by now.
    reattach(120);
    EXPECT_TRUE(heard.items.empty());
    EXPECT_FALSE(service->syncgetHasConnectedDevices());
    EXPECT_TRUE(log.contains("could not attach bluetooth session"));
    // A failing attach call is not retried.
    EXPECT_EQ(pvsim::Bluetooth::journalOf("BTSessionAttachWithQueue").size(), 1u);
}

TEST_F(BluetoothServiceTest, ALossPostsUnavailableAndTheNextAttachmentSyncsInOrder) {
    pvsim::Bluetooth::setPowered(true);
    pvsim::Bluetooth::addConnectedDevice(car("00:00:00:00:00:01"));
    start();
    Heard heard;
    // The kinds checked below follow the registration order of kAllKinds, not the order of the
    // posts, in which 0 comes last.
    client(heard);
    // A late client hears the kept data of each kind at once.
    EXPECT_EQ(heard.numbers(), (std::vector<Type::Notification>{0, 4, 9, 10}));
    EXPECT_TRUE(service->syncgetHasConnectedDevices());
    heard.clear();

    // The device list changes without any event to the service: the client hears only the loss
    // below. The swap of device 1 for device 2 is found by comparing lists at the next attachment.
    pvsim::Bluetooth::removeConnectedDevice("00:00:00:00:00:01");
    pvsim::Bluetooth::addConnectedDevice(car("00:00:00:00:00:02", 0x8));
    pvsim::Bluetooth::raiseSessionEvent(kBTSessionDetached, 0);
    pvtest::drain();
    ASSERT_EQ(heard.numbers(), (std::vector<Type::Notification>{0}));
    EXPECT_FALSE(heard.of(0)[0].available);
    EXPECT_TRUE(log.contains("#Warning bluetooth session disconnected - event 1"));
    // The tables keep their entries until the next sync.
    EXPECT_TRUE(service->syncgetHasConnectedDevices());

    heard.clear();
    reattach();
    // The vanished device is reported first, then the new one with its services, then the power.
    // Availability comes last, so a client that hears it already knows the devices and the power
    // state.
    EXPECT_EQ(heard.numbers(), (std::vector<Type::Notification>{11, 4, 10, 9, 0}));
    EXPECT_EQ(heard.of(11)[0].device.address, "00:00:00:00:00:01");
    // The mask comes from the service's own table, since the server no longer lists this device.
    EXPECT_EQ(heard.of(11)[0].serviceMask, 0x30u);
    EXPECT_EQ(heard.of(4)[0].device.address, "00:00:00:00:00:02");
    EXPECT_EQ(heard.of(10)[0].serviceMask, 0x8u);
    EXPECT_TRUE(heard.of(9)[0].powered);
    EXPECT_TRUE(heard.of(0)[0].available);
}

TEST_F(BluetoothServiceTest, AttachmentErrorsAreRetriedWithABoundedBackOff) {
    // Here the attach call itself succeeds and the error arrives with the session event, which is
    // the case that is retried; a failing call is not.
    pvsim::Bluetooth::setAttachResult(5);
    start();
    Heard heard;
    client(heard, {0});
    ASSERT_EQ(heard.of(0).size(), 1u);
    EXPECT_FALSE(heard.of(0)[0].available);
    EXPECT_TRUE(log.contains("#Warning bluetooth session attached with error 5 - event 0"));
    auto attaches = [] { return pvsim::Bluetooth::journalOf("BTSessionAttachWithQueue").size(); };
    EXPECT_EQ(attaches(), 1u);
    // The first retry is due after 1 s: 0.9 s is too early, 1.1 s is enough. The second failure
    // doubles the wait to 2 s, so another 1.8 s is too early and 2.0 s is enough. The third wait
    // is 4 s.
    reattach(0.9);
    EXPECT_EQ(attaches(), 1u) << "not at once";
    reattach(0.2);
    EXPECT_EQ(attaches(), 2u);
    reattach(1.8);
    EXPECT_EQ(attaches(), 2u);
    reattach(0.2);
    EXPECT_EQ(attaches(), 3u);
    pvsim::Bluetooth::setAttachResult(0);
    reattach(4.0);
    EXPECT_EQ(attaches(), 4u);
    EXPECT_TRUE(heard.of(0).back().available);

    // The delay is 2 to the power of (failures - 1), capped at 60 s: 6 failures give 32, and 7
    // would give 64 and so give 60. The case of 100 shows that a long row of failures stays at the
    // cap.
    struct Case {
        unsigned failures;
        double delay;
    } cases[] = {{1, 1}, {2, 2}, {3, 4}, {6, 32}, {7, 60}, {100, 60}};
    for (const Case& c : cases)
        EXPECT_EQ(QJBluetoothService::reattachDelay(c.failures), c.delay) << c.failures;
}

TEST_F(BluetoothServiceTest, AStopBeforeTheAttachmentArrivesLeavesNoSessionAttached) {
    start();
    // Fetches the adapter itself, because the test needs its endService and its universe, which
    // the protocol does not offer.
    auto adapter =
        std::dynamic_pointer_cast<QJBluetoothServiceAdapter>(vendor->getServiceWithName(Type::kServiceName));
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(pvsim::Bluetooth::attachedSessions(), 1u);
    // A service made as the adapter makes it (it attaches at once), stopped while its attachment is still
    // on its way to the silo.
    std::shared_ptr<QJBluetoothService> stopped;
    // Everything happens in one block on the silo. The attachment event is delivered on the same
    // queue, so it cannot run between the construction and the shutdown.
    QJBluetoothServiceAdapter::getSilo()->sync([&] {
        adapter->endService();
        stopped = std::make_shared<QJBluetoothService>(adapter->universe());
        stopped->shutdown();
    });
    // Lets the late attachment event arrive at the stopped object. A count of zero then covers
    // both sessions, the adapter's first one and this one.
    pvtest::drain();
    EXPECT_EQ(pvsim::Bluetooth::attachedSessions(), 0u);
    // The server's later events reach no stopped object.
    log.clear();
    pvsim::Bluetooth::raiseSessionEvent(kBTSessionHostReset, 0);
    pvtest::drain();
    EXPECT_FALSE(log.contains("bluetooth session event 3"));
    // Released on the silo it works on, like the other steps of its life.
    QJBluetoothServiceAdapter::getSilo()->sync([&] { stopped.reset(); });
}

// The set-up ends at the missing local device, before anything is posted: the powered module and
// the listed device leave no trace, and the device tables stay empty.
TEST_F(BluetoothServiceTest, WithoutALocalDeviceNoAvailabilityIsPosted) {
    pvsim::Bluetooth::setLocalDevicePresent(false);
    pvsim::Bluetooth::setPowered(true);
    pvsim::Bluetooth::addConnectedDevice(car());
    start();
    Heard heard;
    client(heard);
    EXPECT_TRUE(heard.items.empty());
    EXPECT_TRUE(log.contains("could not get local device"));
    EXPECT_FALSE(service->syncgetHasConnectedDevices());
}

TEST_F(BluetoothServiceTest, PowerStateOneIsOffAndEveryReadIsPosted) {
    // Sets the raw module state, as opposed to setPowered; a state of 1 must read as not powered.
    pvsim::Bluetooth::setModulePowerState(1);
    start();
    Heard heard;
    client(heard, {9});
    ASSERT_EQ(heard.of(9).size(), 1u);
    EXPECT_FALSE(heard.of(9)[0].powered);
    pvsim::Bluetooth::setPowered(true);
    pvtest::drain();
    pvsim::Bluetooth::raiseLocalDeviceEvent(kBTLocalDeviceEventPowerChanged, 0); // unchanged, posted again
    pvsim::Bluetooth::raiseLocalDeviceEvent(7, 0);                               // another event: nothing
    pvtest::drain();
    // Three posts: the one kept from the attachment, the switch to powered and the repeated event
    // with an unchanged state. The event numbered 7 adds none.
    ASSERT_EQ(heard.of(9).size(), 3u);
    EXPECT_TRUE(heard.of(9)[1].powered);
    EXPECT_TRUE(heard.of(9)[2].powered);
}

TEST_F(BluetoothServiceTest, ServiceEventsPostTheirKindsAndAudioIsNotKept) {
    start();
    Heard heard;
    client(heard);
    heard.clear();
    const DeviceSpec device = car();
    // A kind follows from the event type and the event together: event 11 posts kind 10 under type
    // 0 but nothing under type 3, and event 1 posts kind 4 under type 0 but nothing under type 1.
    // An empty list means that the pair posts nothing.
    struct Case {
        int type;
        int event;
        std::vector<Type::Notification> kinds;
    } cases[] = {
        {0, 1, {4}},  {0, 11, {10}}, {0, 5, {}},  {1, 12, {5}},  {1, 1, {}},  {2, 101, {6}},
        {2, 103, {6}}, {2, 102, {7}}, {2, 104, {7}}, {2, 105, {}}, {3, 11, {}},
    };
    for (const Case& c : cases) {
        heard.clear();
        pvsim::Bluetooth::raiseServiceEvent(device, 0x4, c.type, c.event, 0);
        pvtest::drain();
        EXPECT_EQ(heard.numbers(), c.kinds) << c.type << "/" << c.event;
        // When no kind is expected, -1 matches no record, so the loop body is skipped and kinds[0]
        // is not read from an empty vector.
        for (const auto& data : heard.of(c.kinds.empty() ? -1 : c.kinds[0])) {
            EXPECT_EQ(data.serviceMask, 0x4u);
            EXPECT_EQ(data.device.name, "My car");
            EXPECT_EQ(data.device.deviceType, 17u);
        }
    }
    // A device whose address cannot be read posts nothing.
    heard.clear();
    // The address is the key of the device tables, so a record without one is dropped as a whole.
    pvsim::Bluetooth::setDeviceQueryFailures(device.address, pvsim::Bluetooth::kQueryAddress);
    pvsim::Bluetooth::raiseServiceEvent(device, 0x4, 0, 11, 0);
    pvtest::drain();
    EXPECT_TRUE(heard.items.empty());
    EXPECT_TRUE(log.contains("BTDeviceGetAddressString failed"));
    // Other failed reads only empty their field.
    pvsim::Bluetooth::setDeviceQueryFailures(device.address, pvsim::Bluetooth::kQueryName |
                                                                 pvsim::Bluetooth::kQueryType);
    // The new setting replaced the address failure, so the address can be read again and the
    // device is posted, with an empty name and type 0.
    pvsim::Bluetooth::raiseServiceEvent(device, 0x4, 0, 11, 0);
    pvtest::drain();
    ASSERT_EQ(heard.of(10).size(), 1u);
    EXPECT_EQ(heard.of(10)[0].device.name, "");
    EXPECT_EQ(heard.of(10)[0].device.defaultName, "Car kit");
    EXPECT_EQ(heard.of(10)[0].device.deviceType, 0u);
    EXPECT_TRUE(log.contains("#Warning BTDeviceGetName failed"));

    // A late client of 9 hears the power at once, one of 6 or 7 nothing until the next audio event.
    Heard late;
    client(late, {9, 6, 7});
    EXPECT_EQ(late.numbers(), (std::vector<Type::Notification>{9}));
}

// Pins the mapping of events to kinds, which is not in numeric order: found gives 1, lost gives 3
// and changed gives 2. The unknown event 9 posts nothing, and a status event only leaves a log
// line.
TEST_F(BluetoothServiceTest, DiscoveryEventsCarryTheirAttributes) {
    start();
    Heard heard;
    client(heard, {1, 2, 3});
    pvsim::Bluetooth::raiseDiscoveryEvent(car(), kBTDiscoveryDeviceFound, 0x11);
    pvsim::Bluetooth::raiseDiscoveryEvent(car(), kBTDiscoveryDeviceLost, 0x22);
    pvsim::Bluetooth::raiseDiscoveryEvent(car(), kBTDiscoveryDeviceChanged, 0x33);
    pvsim::Bluetooth::raiseDiscoveryEvent(car(), 9, 0x44);
    pvsim::Bluetooth::raiseDiscoveryStatus(1, 0);
    pvtest::drain();
    EXPECT_EQ(heard.numbers(), (std::vector<Type::Notification>{1, 3, 2}));
    EXPECT_EQ(heard.of(3)[0].device.attributes, 0x22u);
    EXPECT_TRUE(log.contains("discovery status 1 result 0"));
}

// The client registers after the sync and hears only the last kept record of kind 4, so the number
// of devices read has to be taken from the log: 10 of the 12 listed.
TEST_F(BluetoothServiceTest, OnlyTheFirstTenConnectedDevicesAreRead) {
    for (int i = 0; i < 12; ++i) {
        char address[32];
        std::snprintf(address, sizeof address, "00:00:00:00:00:%02x", i);
        pvsim::Bluetooth::addConnectedDevice(car(address));
    }
    start();
    Heard heard;
    client(heard, {4});
    EXPECT_EQ(heard.of(4).size(), 1u) << "the kept one";
    EXPECT_TRUE(log.contains("received 10 connected devices"));
    EXPECT_EQ(log.count("connected device,address,"), 10u);
}

TEST_F(BluetoothServiceTest, TheOuiIsTheFirstThreeFields) {
    // Fields need not have two digits: "0:1a:2b" at the start gives 0x001a2b. The last three are
    // malformed (no separators, five fields, empty), and each answers 0 with one warning, hence
    // the count of 3.
    struct Case {
        const char* address;
        uint32_t oui;
    } cases[] = {{"12:34:56:78:9a:bc", 0x123456},
                 {"0:1a:2b:3c:4d:5e", 0x001a2b},
                 {"123456789abc", 0},
                 {"12:34:56:78:9a", 0},
                 {"", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(QJBluetoothService::getOuiFromBtMacAddress(c.address), c.oui) << c.address;
    EXPECT_EQ(log.count("#Warning Input BT MAC address"), 3u);
}

// ---- the connected-device tables, on a working object of the test's own ----

class BluetoothTablesTest : public BluetoothServiceTest {
protected:
    // A silo apart from the adapter's, so the object under test shares no queue with a vendor-made
    // service.
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("BluetoothTablesSilo");
    std::shared_ptr<QJBluetoothService> tables;

    // The object is made on its own silo because its constructor attaches at once. The simulator
    // lists no device at this point, so both tables start empty.
    void SetUp() override {
        BluetoothServiceTest::SetUp();
        auto own = std::make_shared<QJIntersiloUniverse>(silo, vendor);
        silo->sync([&] { tables = std::make_shared<QJBluetoothService>(own); });
        pvtest::drain();
    }
    // The object goes first, on its silo, before the base class retires the vendor's services and
    // resets the simulator.
    void TearDown() override {
        silo->sync([&] { tables.reset(); });
        BluetoothServiceTest::TearDown();
    }
    // Posts straight to the notifier instead of raising a platform event, so a test can choose the
    // event's mask, its result and the services the device itself reports independently of each
    // other.
    void post(Type::Notification n, uint32_t mask, int32_t result = 0, uint32_t deviceServices = 0) {
        Type::NotificationData data;
        data.device.address = "00:1a:2b:3c:4d:5e";
        data.device.name = "My car";
        data.device.connectedServices = deviceServices;
        data.serviceMask = mask;
        data.result = result;
        // Runs on the silo with the notifier's mutex held, the conditions under which the service
        // does its own work.
        silo->sync([&] {
            MutexLock lock(tables->mutex());
            tables->notifyClientsWithData(n, data, true);
        });
    }
    std::map<std::string, Type::Device> held() {
        std::map<std::string, Type::Device> out;
        silo->sync([&] { out = tables->serviceConnectedDevices(); });
        return out;
    }
    bool connected() {
        bool out = false;
        silo->sync([&] { out = tables->hasConnectedDevices(); });
        return out;
    }
    // Answers 0 both for an absent device and for one with an empty mask, so a test of removal
    // checks held() instead.
    uint32_t accumulated() {
        auto held = this->held();
        auto it = held.find("00:1a:2b:3c:4d:5e");
        return it == held.end() ? 0 : it->second.connectedServices;
    }
};

TEST_F(BluetoothTablesTest, ServiceConnectionsAccumulateAndAFullDisconnectRemoves) {
    // Masks are joined on connection and cut on disconnection: 0x10 with 0x04 gives 0x14, and
    // taking 0x04 away leaves 0x10.
    post(10, 0x10);
    post(10, 0x04);
    EXPECT_EQ(accumulated(), 0x14u);
    EXPECT_TRUE(log.contains("of type 0 - currently 1 connected device(s)"));
    post(5, 0x04);
    EXPECT_EQ(accumulated(), 0x10u);
    // Neither a failed event nor a device reporting every service changes anything.
    post(5, 0xFFFFFFFF, 3);
    post(5, 0xFFFFFFFF, 0, 0xFFFFFFFF);
    EXPECT_EQ(accumulated(), 0x10u);
    // The same full mask now removes the entry, because the result is 0 and the device reports no
    // connected services.
    post(5, 0xFFFFFFFF);
    EXPECT_TRUE(held().empty());
    EXPECT_TRUE(log.contains("of type 0 - currently 0 connected device(s)"));
}

TEST_F(BluetoothTablesTest, ADeviceConnectedByKindFourStaysUntilItsDisconnection) {
    // Kind 4 fills only the table of connected devices and leaves the service table empty; that
    // alone makes hasConnectedDevices true. The loss, kind 11, takes the entry out again.
    post(4, 0x1);
    EXPECT_TRUE(connected());
    EXPECT_TRUE(held().empty());
    post(11, 0x1);
    EXPECT_FALSE(connected());
}

// ---- channel maps and scans ----

TEST_F(BluetoothServiceTest, ChannelListsBecomeMaps) {
    start();
    using Map = std::vector<uint8_t>;
    const Map all = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    // Channel c clears bit c % 8 of byte c / 8. Channel 0 turns byte 0 from ff into fe, channel 78
    // clears bit 6 of byte 9 and turns 7f into 3f, and channel 10 clears bit 2 of byte 1 and gives
    // fb. Channel 79 is skipped while its neighbours 3 and 10 still count, but a list of 11 is
    // refused as a whole.
    struct Case {
        std::vector<uint32_t> channels;
        // Bytes at the end that do not fill a 32-bit number are ignored: 3 bytes alone count as an
        // empty list, which gives the map with every channel usable.
        size_t extraBytes;
        // None when no map may reach the radio.
        std::optional<Map> applied;
        const char* fault;
    } cases[] = {
        {{0, 78}, 0, Map{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f}, nullptr},
        {{3, 79, 10}, 0, Map{0xf7, 0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
         "AFH channel 79 cannot exceed 78"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0, std::nullopt, "Max AFH channels cannot exceed 10 - input 11"},
        {{}, 3, all, nullptr},
        {{8}, 2, Map{0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, nullptr},
    };
    for (const Case& c : cases) {
        // Clears the simulator's record so that the maps counted below belong to this case alone.
        pvsim::Bluetooth::clearJournal();
        log.clear();
        service->setAFHChannelAvoidance(channelData(c.channels, c.extraBytes));
        pvtest::drain();
        const auto maps = pvsim::Bluetooth::afhMaps();
        if (c.applied) {
            ASSERT_EQ(maps.size(), 1u) << c.channels.size();
            EXPECT_EQ(maps[0], *c.applied);
        } else {
            EXPECT_TRUE(maps.empty());
        }
        if (c.fault) {
            EXPECT_TRUE(log.contains(c.fault)) << c.fault;
        }
        // An empty list gives the same map as clearing but does not go through clearAFHSettings,
        // whose log line would tell.
        EXPECT_FALSE(log.contains("Clearing AFH map."));
    }
    log.clear();
    service->clearAFHSettings();
    pvtest::drain();
    EXPECT_TRUE(log.contains("Clearing AFH map."));
    EXPECT_TRUE(log.contains("Setting AFH map: ff ff ff ff ff ff ff ff ff 7f  - result: 0"));
}

TEST_F(BluetoothServiceTest, WithoutASessionMapsDoNothingAndScansFail) {
    pvsim::Bluetooth::setPresent(false);
    start();
    service->setAFHChannelAvoidance(channelData({4}));
    service->clearAFHSettings();
    service->scan();
    pvtest::drain();
    EXPECT_TRUE(pvsim::Bluetooth::afhMaps().empty());
    // Clearing logs its line even without a session; the missing "Setting AFH map" line shows that
    // neither call got as far as applying a map.
    EXPECT_TRUE(log.contains("Clearing AFH map."));
    EXPECT_FALSE(log.contains("Setting AFH map"));
    EXPECT_TRUE(log.contains("no session or agent available - cannot scan"));
}

TEST_F(BluetoothServiceTest, AScanNeedsTheDiscoveryAgent) {
    // The session attaches here and only the agent is missing, which is enough to refuse a scan
    // before the platform is called.
    pvsim::Bluetooth::setAgentCreateFails(true);
    start();
    EXPECT_TRUE(log.contains("could not create discovery agent"));
    service->scan();
    pvtest::drain();
    EXPECT_TRUE(log.contains("no session or agent available - cannot scan"));
    EXPECT_TRUE(pvsim::Bluetooth::journalOf("BTDiscoveryAgentStartScan").empty());
}

TEST_F(BluetoothServiceTest, AScanStartsWithItsParametersAndAReplyTellsOfConnections) {
    start();
    service->scan();
    pvtest::drain();
    auto scans = pvsim::Bluetooth::journalOf("BTDiscoveryAgentStartScan");
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].first, 0);
    EXPECT_EQ(scans[0].second, -1);
    // A scan that the platform refuses is only logged; scan() returns nothing through the
    // protocol, so its caller does not learn of it.
    pvsim::Bluetooth::setScanFails(true);
    service->scan();
    pvtest::drain();
    EXPECT_TRUE(log.contains("BTDiscoveryAgentStartScan failed"));

    EXPECT_FALSE(service->syncgetHasConnectedDevices());
    // Unlike addConnectedDevice, this also tells the running service, so the answer changes
    // without a new attachment.
    pvsim::Bluetooth::connect(car());
    pvtest::drain();
    EXPECT_TRUE(service->syncgetHasConnectedDevices());
}

// A map and a scan through the vendor proxy, once the session is attached, reach the radio. (Whether the
// request that makes the service can outrun the attachment is open: a sanitizer run once saw it do so.)
TEST_F(BluetoothServiceTest, AMapAndAScanAfterTheAttachmentReachTheRadio) {
    start();
    // Waits for the log line of the successful session event instead of relying on the drain in
    // start(), so the requests below are certain to come after it.
    ASSERT_TRUE(pvtest::waitUntil([&] { return log.contains("bluetooth session event 0 result 0"); }));
    service->setAFHChannelAvoidance(channelData({4}));
    service->scan();
    pvtest::drain();
    const auto maps = pvsim::Bluetooth::afhMaps();
    ASSERT_EQ(maps.size(), 1u);
    // Channel 4 clears bit 4 of byte 0, which turns ff into ef.
    EXPECT_EQ(maps[0], (std::vector<uint8_t>{0xef, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}));
    EXPECT_EQ(pvsim::Bluetooth::journalOf("BTDiscoveryAgentStartScan").size(), 1u);
    EXPECT_FALSE(log.contains("no session or agent available - cannot scan"));
}

} // namespace
