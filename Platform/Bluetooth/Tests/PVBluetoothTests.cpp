/*
 * Runs the session-based Bluetooth calls against the simulated radio and checks which callbacks
 * arrive, in what order and with what numbers. Callbacks append one line of text per event to a
 * shared record that is passed as their context, and the session callback also stores the handle
 * that later calls need. Deliveries run on a serial queue, so a test acts on the simulation,
 * drains, and only then reads the record. Script tests also move a virtual clock, because scripted
 * events fall due on the platform clock.
 */
#include "Platform/Bluetooth/PVBluetooth.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// The context of every callback in these tests: the text of each event in order of arrival, and
// the session once an attachment has succeeded.
struct Events {
    std::vector<std::string> seen;
    BTSession session;
};

void onSession(const BTSession& session, int event, BTResult result, void* context) {
    auto* e = static_cast<Events*>(context);
    e->seen.push_back("session " + std::to_string(event) + " " + std::to_string(result));
    // The handle is kept only when the attachment succeeded. After a failed one, such as "session
    // 0 7", it stays empty and TearDown has nothing to detach.
    if (event == kBTSessionAttached && result == 0)
        e->session = session;
}

// Writes address, services, type and event, with the service mask in decimal: services 0x30 with
// type 0 and event 1 end in "48 0 1". The result is left out of the text.
void onService(const BTDevice& device, uint32_t services, int type, int event, BTResult, void* context) {
    char address[kBTNameBufferSize];
    BTDeviceGetAddressString(device, address, sizeof address);
    static_cast<Events*>(context)->seen.push_back("service " + std::string(address) + " " +
                                                  std::to_string(services) + " " + std::to_string(type) + " " +
                                                  std::to_string(event));
}

void onLocal(const BTLocalDevice&, int event, BTResult, void* context) {
    static_cast<Events*>(context)->seen.push_back("local " + std::to_string(event));
}

// Gives each test a temporary directory, a virtual clock, a serial queue and a reset radio. The
// record and the callback table are members because their addresses are handed to the session.
class PVBluetoothTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{800000000.0};
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("test.bluetooth");
    Events events;
    BTSessionCallbacks callbacks{&onSession};

    void SetUp() override { pvsim::Bluetooth::reset(); }
    // The order matters: detaching stops further deliveries, draining lets queued work finish
    // while the record still exists, and the reset then clears the simulation for the next test.
    void TearDown() override {
        if (events.session)
            BTSessionDetachWithQueue(&events.session);
        pvtest::drain();
        pvsim::Bluetooth::reset();
    }
    // Success of the call only means that the request was accepted. The session handle comes with
    // the callback on the queue, hence the drain before it is checked.
    void attach() {
        ASSERT_EQ(BTSessionAttachWithQueue("test", &callbacks, &events, queue), kBTSuccess);
        pvtest::drain();
        ASSERT_TRUE(events.session);
    }
};

TEST_F(PVBluetoothTest, AttachmentAnswersOnTheQueueAndFailsWithoutAServer) {
    // Without a server the call itself returns the error and no callback follows, unlike the
    // failure below.
    pvsim::Bluetooth::setPresent(false);
    EXPECT_EQ(BTSessionAttachWithQueue("test", &callbacks, &events, queue), kBTErrorNotAvailable);
    pvtest::drain();
    EXPECT_TRUE(events.seen.empty());
    pvsim::Bluetooth::setPresent(true);
    // With a server present a failure is reported late: the call succeeds, the callback carries
    // the 7, and no session counts as attached.
    pvsim::Bluetooth::setAttachResult(7);
    EXPECT_EQ(BTSessionAttachWithQueue("test", &callbacks, &events, queue), kBTSuccess);
    pvtest::drain();
    EXPECT_EQ(events.seen, std::vector<std::string>{"session 0 7"});
    EXPECT_EQ(pvsim::Bluetooth::attachedSessions(), 0u);
    pvsim::Bluetooth::setAttachResult(0);
    attach();
    EXPECT_EQ(pvsim::Bluetooth::attachedSessions(), 1u);
    // All three attempts are journalled, including the one refused at once for want of a server.
    ASSERT_EQ(pvsim::Bluetooth::journalOf("BTSessionAttachWithQueue").size(), 3u);
    EXPECT_EQ(pvsim::Bluetooth::journalOf("BTSessionAttachWithQueue")[0].text, "test");
}

TEST_F(PVBluetoothTest, DevicesConnectAndDisconnectWithServiceEvents) {
    attach();
    ASSERT_EQ(BTServiceAddCallbacks(events.session, &onService, &events), kBTSuccess);
    // Clears what attaching and registering recorded, so the exact comparison below sees only the
    // connection's events.
    events.seen.clear();
    pvsim::Bluetooth::connect({"00:1a:2b:3c:4d:5e", "My car", "", 17, 0x200404, 0x30, false});
    pvtest::drain();
    // One connection raises two service events, numbered 1 and 11, both with the mask 0x30 shown
    // as 48.
    EXPECT_EQ(events.seen, (std::vector<std::string>{"service 00:1a:2b:3c:4d:5e 48 0 1",
                                                     "service 00:1a:2b:3c:4d:5e 48 0 11"}));
    BTLocalDevice local;
    ASSERT_EQ(BTLocalDeviceGetDefault(events.session, &local), kBTSuccess);
    BTDevice devices[kBTMaxConnectedDevices];
    size_t count = 0;
    // The last argument is the room in the array; the number of devices found comes back through
    // count.
    ASSERT_EQ(BTLocalDeviceGetConnectedDevices(local, devices, &count, kBTMaxConnectedDevices), kBTSuccess);
    ASSERT_EQ(count, 1u);
    char name[kBTNameBufferSize];
    ASSERT_EQ(BTDeviceGetName(devices[0], name, sizeof name), kBTSuccess);
    EXPECT_STREQ(name, "My car");
    uint32_t type = 0;
    ASSERT_EQ(BTDeviceGetDeviceType(devices[0], &type), kBTSuccess);
    EXPECT_EQ(type, 17u);
    // Makes only the address query of this one device fail, on a handle already obtained. Passing
    // 0 further down lifts the failure, which the service callback needs in order to write the
    // address of the disconnection.
    pvsim::Bluetooth::setDeviceQueryFailures("00:1a:2b:3c:4d:5e", pvsim::Bluetooth::kQueryAddress);
    EXPECT_NE(BTDeviceGetAddressString(devices[0], name, sizeof name), kBTSuccess);
    pvsim::Bluetooth::setDeviceQueryFailures("00:1a:2b:3c:4d:5e", 0);
    events.seen.clear();
    pvsim::Bluetooth::disconnect("00:1a:2b:3c:4d:5e");
    pvsim::Bluetooth::disconnect("00:1a:2b:3c:4d:5e"); // no longer connected: nothing
    pvtest::drain();
    // Two disconnect calls give one event, because the second finds no such device connected.
    EXPECT_EQ(events.seen, std::vector<std::string>{"service 00:1a:2b:3c:4d:5e 48 1 12"});
}

TEST_F(PVBluetoothTest, PowerChangesRaiseTheLocalDeviceEventAndMapsAreJournalled) {
    attach();
    BTLocalDevice local;
    ASSERT_EQ(BTLocalDeviceGetDefault(events.session, &local), kBTSuccess);
    BTLocalDeviceCallbacks localCallbacks{&onLocal};
    ASSERT_EQ(BTLocalDeviceAddCallbacks(local, &localCallbacks, &events), kBTSuccess);
    events.seen.clear();
    pvsim::Bluetooth::setPowered(true);
    // Setting the power to the value it already has must stay silent, so a single "local 0" is
    // expected for both calls.
    pvsim::Bluetooth::setPowered(true); // unchanged: no event
    pvtest::drain();
    EXPECT_EQ(events.seen, std::vector<std::string>{"local 0"});
    uint32_t state = 0;
    ASSERT_EQ(BTLocalDeviceGetModulePower(local, kBTModuleRadio, &state), kBTSuccess);
    EXPECT_EQ(state, kBTModulePowerOn);
    // The first and last bytes differ from the rest and from each other, so a reversed or
    // shortened copy would fail the comparison with the journalled map.
    const uint8_t map[kBTAFHMapSize] = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};
    ASSERT_EQ(BTLocalDeviceSetAFHMap(local, map), kBTSuccess);
    ASSERT_EQ(pvsim::Bluetooth::afhMaps().size(), 1u);
    EXPECT_EQ(pvsim::Bluetooth::afhMaps()[0], std::vector<uint8_t>(map, map + kBTAFHMapSize));
}

TEST_F(PVBluetoothTest, NothingIsDeliveredAfterADetachOrASessionLoss) {
    attach();
    ASSERT_EQ(BTServiceAddCallbacks(events.session, &onService, &events), kBTSuccess);
    events.seen.clear();
    // The session is lost from the server's side. The connection that follows must not be heard,
    // and the handle, though still held, no longer works: the next call on it answers not
    // attached.
    pvsim::Bluetooth::raiseSessionEvent(kBTSessionTerminated, 0);
    pvsim::Bluetooth::connect({"01:02:03:04:05:06", "x", "", 16, 0, 1, false});
    pvtest::drain();
    EXPECT_EQ(events.seen, std::vector<std::string>{"session 2 0"});
    BTLocalDevice local;
    EXPECT_EQ(BTLocalDeviceGetDefault(events.session, &local), kBTErrorNotAttached);
    // A detach before queued deliveries have run drops them.
    events.session.reset();
    // The old handle has been dropped, so the check inside attach() can only pass with a newly
    // delivered session.
    attach();
    ASSERT_EQ(BTServiceAddCallbacks(events.session, &onService, &events), kBTSuccess);
    events.seen.clear();
    // The queue is held until the detach has happened, so the deliveries queued before it run after it.
    std::promise<void> gate;
    // A shared future can be copied, which lets the queued closure hold its own copy.
    std::shared_future<void> opened = gate.get_future().share();
    queue->async([opened] { opened.wait(); });
    pvsim::Bluetooth::connect({"01:02:03:04:05:06", "x", "", 16, 0, 1, false});
    // The queue is blocked at this point, so the detach has to return without waiting for it;
    // otherwise the gate would never open.
    BTSessionDetachWithQueue(&events.session);
    // The gate must open before the drain, which could not finish while the queue is blocked.
    gate.set_value();
    pvtest::drain();
    EXPECT_TRUE(events.seen.empty());
    // Detaching also empties the caller's handle, so TearDown does not detach a second time.
    EXPECT_FALSE(events.session);
}

TEST_F(PVBluetoothTest, AScriptConnectsAndDisconnectsOnThePlatformClock) {
    attach();
    ASSERT_EQ(BTServiceAddCallbacks(events.session, &onService, &events), kBTSuccess);
    events.seen.clear();
    // Each line holds a time in seconds, a verb and key=value pairs. An underscore in a name
    // stands for a space, so My_car becomes "My car". The unknown verb on the last line is skipped
    // and does not make the whole script fail.
    const std::string path = root.writeFile("car.txt", "# a car kit\n"
                                                       "1 power on=1\n"
                                                       "2 connect address=00:1a:2b:3c:4d:5e name=My_car type=17 services=0x30\n"
                                                       "5 disconnect address=00:1a:2b:3c:4d:5e\n"
                                                       "6 bogus\n");
    ASSERT_TRUE(pvsim::Bluetooth::playScript(path));
    // Three seconds in, the events at 1 and 2 have played and the disconnection at 5 is still
    // ahead. The next advance brings the total to 7, past every line.
    clock.advance(3);
    pvtest::drain();
    ASSERT_EQ(pvsim::Bluetooth::connectedDevices().size(), 1u);
    EXPECT_EQ(pvsim::Bluetooth::connectedDevices()[0].name, "My car");
    clock.advance(4);
    pvtest::drain();
    EXPECT_TRUE(pvsim::Bluetooth::connectedDevices().empty());
    // Two events from the connection and one from the disconnection. The power change adds none,
    // since no local device callbacks are registered here.
    EXPECT_EQ(events.seen.size(), 3u);
    EXPECT_FALSE(pvsim::Bluetooth::playScript(root.path() + "/missing.txt"));
}

TEST_F(PVBluetoothTest, RandomScriptLinesArePlayedOrSkipped) {
    // The vocabulary mixes valid verbs and pairs with broken ones: an empty key, an empty value, a
    // number too large for 64 bits, and times such as "nan".
    const char* words[] = {"power",     "connect", "disconnect", "service", "session", "on=1",   "on=0",
                           "address=1", "name=a_b", "type=17",   "services=0xffffffff", "event=1", "=", "x=",
                           "result=-1", "class=99999999999999999999", "0", "1e7", "nan", "#"};
    // A fixed seed makes every run produce the same lines, so a failure can be repeated.
    std::mt19937 random(4711);
    for (int i = 0; i < 2000; ++i) {
        std::string line;
        // From 0 to 5 words, so empty lines occur too. About one line in four then gets an
        // arbitrary extra byte.
        const int count = int(random() % 6);
        for (int w = 0; w < count; ++w)
            line += std::string(words[random() % (sizeof words / sizeof words[0])]) + " ";
        if (random() % 4 == 0)
            line.push_back(char(random() % 256));
        pvsim::Bluetooth::playScriptLine(line);
    }
    // After all the odd input a good line must still be played. The return value tells a played
    // line (true) from an unknown verb or a comment (false).
    EXPECT_TRUE(pvsim::Bluetooth::playScriptLine("3 connect address=00:1a:2b:3c:4d:5e name=My_car type=17"));
    EXPECT_FALSE(pvsim::Bluetooth::playScriptLine("3 bogus"));
    EXPECT_FALSE(pvsim::Bluetooth::playScriptLine("# a comment"));
    std::set<std::string> addresses;
    // The insertion fails on a repeated address, so this checks that the lines never left two
    // connected entries for one device.
    for (const auto& device : pvsim::Bluetooth::connectedDevices())
        EXPECT_TRUE(addresses.insert(device.address).second) << device.address;
    pvtest::drain();
}

} // namespace
