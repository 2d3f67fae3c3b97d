// The vehicle connection notifier on the simulated Bluetooth facility, the real Bluetooth service and the
// virtual clock: hands-free units and the car accessory open and close the connection record, which
// survives restarts; the exit after a disconnect; the in-vehicle confirmation alert of internal phone
// builds.
#include "Daemon/Shared/VehicleConnection/QJVehicleConnectionNotifier.h"

#include "Daemon/Core/ClientManagement/Tests/QJServiceDoubles.h"
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothService.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Platform/Alerts/PVAlertResponders.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/CarAccessory/PVGraniteManager.h"
#include "Platform/Core/PVCore.h"
#include "Platform/DiagnosticLog/PVDiagnosticLog.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>
#include <vector>
#include <zlib.h>

namespace {

using pvsim::Bluetooth::DeviceSpec;
using Kind = QJVehicleConnectionNotifier_Type::Notification;

constexpr const char* kKitA = "00:1a:2b:3c:4d:5e"; // a listed prefix
// Both kit addresses begin with 00:1a:2b, so the one listed prefix covers them while the notifier
// still sees two different devices.
constexpr const char* kKitB = "00:1a:2b:00:00:01";

// Fills the spec by position, so the order of the values has to follow the fields of DeviceSpec.
// The default mask 0x30 has two service bits set, which lets a test take one away (0x10) and find
// the other (0x20) still there.
DeviceSpec device(const char* address, const char* name, uint32_t type, uint32_t services = 0x30) {
    return {address, name, "", type, 0x200408, services, false};
}

using MotionStateNotifier = qjtest::PublishingNotifier<QJMotionState_Type::Notification, QJMotionActivity>;
// Registered under the motion state service's name in SetUpTestSuite, so whoever asks a test's
// vendor for that service gets this double. The walk() helper publishes through it.
class MotionStateDouble
    : public qjtest::NotifierDouble<MotionStateNotifier, QJNotifierServiceProtocol, MotionStateDouble> {};
// The paired phone, never nearby: the hands-free list's downloads listen to it.
using CompanionNotifier = qjtest::PublishingNotifier<QJCompanionNotifier_Type::Notification,
                                                     QJCompanionNotifier_Type::NotificationData,
                                                     QJCompanionNotifier_Type::RegistrationInfo>;
class CompanionDouble
    : public qjtest::NotifierDouble<CompanionNotifier, QJNotifierServiceProtocol, CompanionDouble> {};

// Collects what a client hears. The callback may run on another thread than the test body, so both
// sides take the mutex, and all() gives out a copy that the caller can index without holding the
// lock.
struct Heard {
    std::mutex mutex;
    std::vector<QJVehicleConnection> records;
    std::vector<QJVehicleConnection> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
};
// The context is the Heard that addClient() passed to Client::create. Records are appended in
// delivery order, and tests rely on that when they index [1] or take back().
void onVehicle(int, const Kind&, const QJVehicleConnection& record, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->records.push_back(record);
}

// Counts the posts of one named notification.
class NamedCount {
public:
    // The observer block captures this and counts on fQueue, which is why the count is atomic and
    // why the destructor cancels the token before the members go.
    explicit NamedCount(const char* name)
        : fToken(PVNotify::observe(name, fQueue, [this](PVNotifyToken) { ++fCount; })) {}
    ~NamedCount() { PVNotify::cancel(fToken); }
    int count() const { return fCount; }

private:
    // The order of these three members matters: members are initialised in declaration order, and
    // the initialiser of fToken already uses fQueue and hands out a block that increments fCount.
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("NamedCount");
    std::atomic<int> fCount{0};
    PVNotifyToken fToken;
};

struct Submitted {
    std::mutex mutex;
    std::vector<std::string> entries;
};
// One list for the whole process, because captureSubmission() is a plain function without a
// context argument through which a fixture could be reached. It outlives each test, so the
// VehicleConfirmation constructor empties it.
Submitted& submitted() {
    static Submitted s;
    return s;
}
// Takes the place of the system's submission call. The writer wants a file descriptor, so the text
// goes through a temporary file and is kept as "type name text", for example an entry that begins
// "212 VehicleConnection_NOT_A_CRASH ".
bool captureSubmission(const char* type, const char* name, const PVDictionaryRef&,
                       const PVDiagnosticLog::Writer& writer) {
    char path[] = "/tmp/vcn-submission-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return false;
    writer(fd);
    std::string text(4096, '\0');
    // Reads from offset 0 wherever the writer left the file position; a plain read would start
    // behind the text just written. At most 4096 bytes are kept, and anything longer is cut off
    // there.
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    ::close(fd);
    ::unlink(path);
    // A failed read gives -1, which would become a huge size if it were converted directly, so it
    // is turned into an empty text first.
    text.resize(n > 0 ? size_t(n) : 0);
    std::lock_guard<std::mutex> lock(submitted().mutex);
    submitted().entries.push_back(std::string(type) + " " + name + " " + text);
    return true;
}

// Each test works on a vendor of its own: start() builds it and fetches the notifier, stop() takes
// both down, and restart() does one after the other. The daemon cache is not touched by either,
// which is how a stored record or answer reaches the next start. Timers run on the virtual clock,
// so time passes when a test advances it.
class VehicleConnection : public pvtest::VirtualClockTest {
protected:
    // The services have to be registered before a vendor is asked for them by name. The derived
    // fixtures inherit this function, so it runs again at the beginning of each of their suites.
    static void SetUpTestSuite() {
        QJVehicleConnectionNotifierRegisterService();
        QJBluetoothServiceRegisterService();
        QJRegisterServiceClass<MotionStateDouble>(QJMotionState_Type::kServiceName);
        QJRegisterServiceClass<CompanionDouble>(QJCompanionNotifier_Type::kServiceName);
    }
    VehicleConnection() {
        // The hands-free list's downloads see the reachability the test sets (none unless it does),
        // without the daemon status service.
        QJFileUpdateLinks links;
        // The lambda holds its own reference to the shared value and not the fixture, so it stays
        // valid however long the links are kept. It reads the value at each call, so a derived
        // constructor can still change the reachability after this one has installed the links.
        links.syncgetReachability = [reachability =
                                         fReachability](const std::shared_ptr<QJIntersiloUniverse>&) {
            return reachability->load();
        };
        // Accepts registrations and reports nothing, so the downloads learn the reachability by
        // asking for it and not through a status change.
        struct Quiet : QJFileUpdateStatusClient {
            void registerForNotification(int32_t) override {}
            void unregisterForNotification(int32_t) override {}
        };
        links.makeStatusClient = [](QJFileUpdateLinks::StatusCallback, void*,
                                    const std::shared_ptr<QJIntersiloUniverse>&) {
            return std::unique_ptr<QJFileUpdateStatusClient>(new Quiet);
        };
        links.isWatch = [] { return false; };
        QJFileUpdateLinks::setShared(links);
        pvsim::Bluetooth::reset();
        pvsim::Bluetooth::setPowered(true);
        pvsim::CarAccessory::reset();
        QJPlatformInfo::resetCachesForTesting(exitHardware());
        // No activity alarms unless a test brings a concentrator: the first look for one would otherwise
        // make the process's coprocessor hub, a client of the process's own vendor.
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, true);
    }
    // The notifier is stopped first. Were the radio reset while it still ran, it could take the
    // reset for a disconnect and write that into the record, and it would see the links and
    // platform answers change under it.
    ~VehicleConnection() override {
        stop();
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, false);
        pvsim::Bluetooth::reset();
        pvsim::CarAccessory::reset();
        PVAlerts::setResponder(nullptr);
        PVDiagnosticLog::resetForTesting();
        QJPlatformInfo::resetCachesForTesting();
        PVDevice::reload();
        QJFileUpdateLinks::setShared(QJFileUpdateLinks::daemon());
    }

    // Hardware whose motion capabilities serve exit detection.
    static QJPlatformInfo::Hardware exitHardware() {
        // The first hardware number from 1 to 255 with the capability, searched once per process.
        // Searching keeps the tests independent of a particular number. 0 means that none was
        // found, and the expectation below then fails in each test that asks.
        static const QJPlatformInfo::Hardware found = [] {
            for (QJPlatformInfo::Hardware h = 1; h < 256; ++h)
                if (QJPlatformInfo::motionCapsForHardware(h).vehicleConnection())
                    return h;
            return QJPlatformInfo::Hardware(0);
        }();
        EXPECT_NE(found, 0u) << "no hardware with exit detection";
        return found;
    }

    // Writes the platform answers into the test's own root and drops the cached ones so that they
    // are read anew. The hardware is passed again because the reset would otherwise lose the
    // number the constructor pinned. The tests call this before start().
    void useProfile(PVDictionary::Map answers) {
        pvtest::writeDeviceProfile(root, PVDictionary::create({{"Answers", PVDictionary::create(answers)}}));
        QJPlatformInfo::resetCachesForTesting(exitHardware());
    }

    // A daemon start: the notifier with a client (registered at once unless late).
    void start(bool withClient = true) {
        // A new vendor stands for a new daemon process: asking it for the service brings up a new
        // notifier, which has nothing but the stored state to go on.
        fVendor = QJServiceVendor::create();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("VehicleClientSilo"), fVendor);
        adapter = std::dynamic_pointer_cast<QJVehicleConnectionNotifierAdapter>(
            fVendor->getServiceWithName(kQJVehicleConnectionNotifierServiceName));
        // A fatal assertion leaves only the function it stands in. A test whose start() fails here
        // therefore goes on with a null adapter.
        ASSERT_NE(adapter, nullptr);
        // Lets the notifier finish its attachment to the Bluetooth service before a client
        // registers, so a client hears the state after start-up and not the steps towards it.
        pvtest::drain();
        if (withClient)
            addClient(heard);
    }
    // The drain after the registration delivers whatever the notifier answers to it. Tests can
    // therefore check right afterwards whether a new client was given the current record.
    void addClient(Heard& into) {
        fClients.push_back(QJVehicleConnectionNotifier_Type::Client::create(&onVehicle, &into, fUniverse));
        fClients.back()->registerForNotification(QJVehicleConnectionNotifier_Type::kNotificationVehicleConnection);
        pvtest::drain();
    }
    // The clients and the adapter go before the vendor retires its services, with a drain between
    // so that queued work is done first. A second call does no harm, which matters because derived
    // destructors and test loops stop before the base destructor does. What heard has collected is
    // kept, so records add up over a restart.
    void stop() {
        fClients.clear();
        adapter.reset();
        pvtest::drain();
        if (fVendor)
            fVendor->retireAllServices();
        fVendor.reset();
        pvtest::drain();
    }
    // Takes the vehicle connection and Bluetooth services out of the process-wide vendor.
    // Otherwise a second notifier there could react to the same simulated radio as the one under
    // test.
    static void retireSharedVendorsNotifier() {
        auto vendor = QJMotionCore::sharedUniverse()->vendor();
        vendor->retireServiceWithName(kQJVehicleConnectionNotifierServiceName);
        vendor->retireServiceWithName(QJBluetoothService_Type::kServiceName);
        pvtest::drain();
    }
    void restart() {
        stop();
        start();
    }
    // Runs body with a started notifier whose activity alarms reach a concentrator on a simulated
    // coprocessor. The hub follows the vehicle connection in the process's own vendor: only this test's
    // notifier may hear the radio.
    template <class F> void withActivityAlarms(F&& body) {
        QJSimulatedSPU spu;
        retireSharedVendorsNotifier();
        QJActivityAlarmConcentrator concentrator(spu.hub());
        // Installed before start(), because the notifier of this test has to find this
        // concentrator when it sets its alarm after a disconnect.
        QJActivityAlarmConcentrator::setInstanceForTesting(&concentrator);
        QJPlatformInfo::resetCachesForTesting(exitHardware());
        start();
        body(concentrator);
        // The notifier has to be gone before the instance is taken back and the function returns,
        // since the concentrator and the simulated coprocessor are locals that end here.
        stop();
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, true);
        retireSharedVendorsNotifier();
    }

    // Runs f on the notifier's own silo and waits for it, so the state is read between two events
    // and not in the middle of one. The result is created first and then assigned, so f has to
    // return a default-constructible value and cannot return void.
    template <class F> auto onNotifier(F&& f) {
        decltype(f(*adapter->adaptee())) result{};
        QJVehicleConnectionNotifierAdapter::getSilo()->sync([&] { result = f(*adapter->adaptee()); });
        return result;
    }
    // What a query through the service's proxy answers (on its silo).
    QJVehicleConnection record() {
        QJVehicleConnection out;
        QJVehicleConnectionNotifierAdapter::getSilo()->sync(
            [&] { out = adapter->syncgetMostRecentVehicleConnection(); });
        return out;
    }
    // The tests see three values: -1 while a side is still unknown, 0 when both sides are known
    // and nothing is connected, and 1 when a kit or the accessory is connected.
    int32_t vehicleStatus() {
        return onNotifier([](QJVehicleConnectionNotifier& n) { return n.vehicleConnectionStatus(); });
    }
    // Drains after the event, so the service and the notifier have handled it by the time this
    // returns. A test that raises events directly on the simulated facility has to drain itself.
    void connect(const DeviceSpec& d) {
        pvsim::Bluetooth::connect(d);
        pvtest::drain();
    }
    void disconnect(const char* address) {
        pvsim::Bluetooth::disconnect(address);
        pvtest::drain();
    }
    // Publishes one walking activity under the context spectator notification. It is a single
    // report, so a test that wants to show that an exit is posted once calls it twice.
    void walk() {
        MotionStateDouble::onNotifier([](MotionStateNotifier& n) {
            QJMotionActivity activity;
            activity.type = QJMotionActivity::kTypeWalking;
            n.publish(QJMotionState_Type::kNotificationContextSpectator, activity);
        });
    }

    std::shared_ptr<std::atomic<int32_t>> fReachability =
        std::make_shared<std::atomic<int32_t>>(QJFileUpdateLinks::kReachabilityUnavailable);
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJServiceVendor> fVendor;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJVehicleConnectionNotifierAdapter> adapter;
    std::vector<std::unique_ptr<QJVehicleConnectionNotifier_Type::Client>> fClients;
    Heard heard;
};

TEST_F(VehicleConnection, AListedCarKitOpensAndClosesTheRecord) {
    NamedCount connected(kJXVehicleConnectedNotification), disconnected(kJXVehicleDisconnectedNotification);
    start();
    // Before any connection: the initial record, and nothing published.
    QJVehicleConnection none = record();
    EXPECT_EQ(none.startTime, -1);
    EXPECT_EQ(none.endTime, -1);
    EXPECT_EQ(none.deviceIdText(), "");
    EXPECT_TRUE(heard.all().empty());
    EXPECT_EQ(vehicleStatus(), 0); // the service attached, both sides are known

    // The virtual clock stands still during connect(), so the start time can be compared for exact
    // equality with the time read here.
    const double t0 = clock.absoluteTime();
    connect(device(kKitA, "My car", 17));
    QJVehicleConnection open = record();
    EXPECT_EQ(open.startTime, t0);
    EXPECT_TRUE(open.isOpen());
    EXPECT_EQ(open.deviceIdText(), kKitA);
    EXPECT_EQ(connected.count(), 1);

    // A client that registers now hears the current record at once.
    Heard late;
    addClient(late);
    ASSERT_EQ(late.all().size(), 1u);
    EXPECT_TRUE(late.all()[0].isOpen());

    clock.advance(600);
    disconnect(kKitA);
    QJVehicleConnection closed = record();
    EXPECT_EQ(closed.startTime, t0);
    EXPECT_EQ(closed.endTime, t0 + 600);
    EXPECT_EQ(disconnected.count(), 1);
    // Two records: the one published at the connect and the one at the disconnect. The initial
    // record with its -1 times was not published, so index 1 is the closed one, with an end 600
    // seconds after t0.
    ASSERT_EQ(heard.all().size(), 2u);
    EXPECT_EQ(heard.all()[1].endTime, t0 + 600);

    // Kept in the daemon cache: start, end, identifier, exit.
    PVArrayRef items;
    ASSERT_TRUE(QJDaemonCache::instance()->get(PVString::create("LastVehicleConnection"), items));
    ASSERT_TRUE(items && items->count() == 4);
    // Index 2 of the stored array is the identifier; the start and the end come before it and the
    // exit after it. The next start restores the record from this array, so its order is part of
    // the stored format.
    EXPECT_EQ(PVCast<PVString>(items->valueAt(2))->str(), kKitA);
}

TEST_F(VehicleConnection, ARestartWhileConnectedContinuesTheRecord) {
    NamedCount connected(kJXVehicleConnectedNotification);
    start();
    connect(device(kKitA, "My car", 17));
    const double started = record().startTime;
    clock.advance(300);
    restart(); // the kit is still connected: the new service finds it at its attachment
    // The stored record is still open and the kit is found again, so this is the same connection:
    // no second post, and the start time stays 300 seconds in the past.
    EXPECT_EQ(connected.count(), 1);
    EXPECT_EQ(vehicleStatus(), 1);
    EXPECT_EQ(record().startTime, started);
    EXPECT_TRUE(record().isOpen());
}

TEST_F(VehicleConnection, AnOpenStoredRecordClosesAfterTheStartUpPhase) {
    NamedCount disconnected(kJXVehicleDisconnectedNotification);
    start();
    connect(device(kKitA, "My car", 17));
    stop();
    // Taken away while no notifier runs, so nobody hears a disconnect event. The next start can
    // only tell from the open stored record and the missing device that the connection has ended.
    pvsim::Bluetooth::removeConnectedDevice(kKitA); // gone while the daemon was down
    clock.advance(120);
    const double back = clock.absoluteTime();
    start();
    EXPECT_EQ(disconnected.count(), 1);
    // The end is the time of the start that noticed it. With a connection at time t and 120
    // seconds of downtime the record ends at t + 120, not at t.
    EXPECT_EQ(record().endTime, back);
    // The exit of that disconnect is watched for, and is posted once.
    EXPECT_TRUE(onNotifier([](QJVehicleConnectionNotifier& n) { return n.listeningForPedestrian(); }));
    NamedCount exits(kJXVehicleExitNotification);
    walk();
    walk();
    EXPECT_EQ(exits.count(), 1);
    // Equal to the end time, because the clock has not moved since the start: the walk came at the
    // same virtual moment as the late disconnect.
    EXPECT_EQ(record().exitTime, back);
}

TEST_F(VehicleConnection, WithoutTheBluetoothServiceTheStartUpPhaseEndsAfterAMinute) {
    // Set before start(), so the attachment cannot succeed and only the time-out can end the
    // start-up phase.
    pvsim::Bluetooth::setPresent(false);
    start();
    EXPECT_TRUE(onNotifier([](QJVehicleConnectionNotifier& n) { return n.btInitializing(); }));
    EXPECT_EQ(vehicleStatus(), -1);
    // Captures from here on, so the message has to come from the timer that the next step fires
    // and not from the start.
    pvtest::LogCapture log;
    clock.advance(QJVehicleConnectionNotifier::kBTAttachTimeout);
    EXPECT_TRUE(log.contains("Timed out waiting to attach to Bluehub", {.type = kPVLogTypeError}));
    // After the time-out the hands-free side counts as disconnected although no service was ever
    // reached. Until then the status was -1, so no client could take the missing service for a
    // missing car.
    EXPECT_EQ(vehicleStatus(), 0);
}

TEST_F(VehicleConnection, TwoKitsGiveOneConnectionUnderTheFirstAddress) {
    NamedCount connected(kJXVehicleConnectedNotification), disconnected(kJXVehicleDisconnectedNotification);
    start();
    // The count of connected kits goes 1, 2, 1, 2, 1, 0. Only the first step up posts a connect
    // and only the last step down posts a disconnect.
    connect(device(kKitA, "My car", 17));
    clock.advance(5);
    connect(device(kKitB, "Handsfree", 17));
    disconnect(kKitB);
    EXPECT_EQ(disconnected.count(), 0);
    connect(device(kKitB, "Handsfree", 17));
    disconnect(kKitA);
    EXPECT_EQ(disconnected.count(), 0);
    // The second kit alone keeps the connection open here, yet the record still names the first:
    // the identifier is set when the record opens and does not follow the kits.
    EXPECT_EQ(record().deviceIdText(), kKitA);
    disconnect(kKitB);
    EXPECT_EQ(connected.count(), 1);
    EXPECT_EQ(disconnected.count(), 1);
}

// In the daemon the location controller starts the Bluetooth service long before the vehicle notifier
// registers with it: the notifier hears at its registration what the service holds by then.
TEST_F(VehicleConnection, ANotifierStartedAfterTheBluetoothServiceFindsTheConnectedKit) {
    const DeviceSpec kit = device(kKitA, "My car", 17), phones = device("00:77:88:99:aa:bb", "Phones", 20);
    struct Step {
        const DeviceSpec* device;
        bool connects;
    };
    // The first case ends on a device that does not count, so looking only at the latest event
    // would miss the kit. The second holds an old disconnect, so the notifier has to be given the
    // present state and not an earlier one.
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"the kit, then headphones", {{&kit, true}, {&phones, true}}},
        {"the kit connected again after a disconnect", {{&kit, true}, {&kit, false}, {&kit, true}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        fVendor = QJServiceVendor::create();
        fUniverse =
            std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("VehicleClientSilo"), fVendor);
        // This client does nothing with what it hears. Registering it makes the vendor bring up
        // the Bluetooth service, which then sees the steps below while no vehicle notifier exists.
        auto early = QJBluetoothService_Type::Client::create(
            [](int, const QJBluetoothService_Type::Notification&,
               const QJBluetoothService_Type::NotificationData&, void*) {},
            nullptr, fUniverse);
        early->registerForNotification(QJBluetoothService_Type::kNotificationAvailability);
        pvtest::drain();
        for (const Step& step : steps) {
            if (step.connects)
                connect(*step.device);
            else
                disconnect(step.device->address.c_str());
            clock.advance(5);
        }
        adapter = std::dynamic_pointer_cast<QJVehicleConnectionNotifierAdapter>(
            fVendor->getServiceWithName(kQJVehicleConnectionNotifierServiceName));
        ASSERT_NE(adapter, nullptr);
        pvtest::drain();
        EXPECT_EQ(vehicleStatus(), 1);
        EXPECT_EQ(record().deviceIdText(), kKitA);
        early.reset();
        stop();
        // Reset only after stop(), so no notifier hears the kit go. The next case then starts with
        // a radio that knows no device.
        pvsim::Bluetooth::reset();
        pvsim::Bluetooth::setPowered(true);
    }
}

TEST_F(VehicleConnection, WhichDevicesCountAsHandsfree) {
    struct Case {
        const char* address;
        const char* name;
        uint32_t type;
        bool allowHeadsets;
        bool connected;
    } cases[] = {
        {kKitA, "Kit", 17, false, true},               // listed prefix
        {"11:22:33:44:55:66", "My car", 17, false, true}, // a listed word
        {"11:22:33:44:55:66", "Carbon", 17, false, false},
        {"11:22:33:44:55:66", "Unit", 22, false, true}, // type 22 unless its prefix's filter excludes it
        {kKitA, "Headset", 16, false, false},
        {kKitA, "Headset", 16, true, true},
        {kKitA, "Speaker", 19, false, false},
        {kKitA, "Headphones", 20, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
        // Written before start(), so the notifier of this round runs with it from its first event.
        QJDaemonSettings::instance()->set("AllowBTHeadsetDevices", PVBoolean::create(c.allowHeadsets));
        start();
        connect(device(c.address, c.name, c.type));
        EXPECT_EQ(vehicleStatus(), c.connected ? 1 : 0);
        const bool entered = onNotifier([&](QJVehicleConnectionNotifier& n) { return n.devices().count(c.address); });
        // Being in the table is not the same as counting as a car. "Carbon" has type 17 and is
        // entered, yet the status stays 0; types 19 and 20 are not entered at all.
        EXPECT_EQ(entered, c.type == 17 || c.type == 22 || (c.type == 16 && c.allowHeadsets));
        disconnect(c.address);
        EXPECT_EQ(vehicleStatus(), 0);
        stop();
    }
}

TEST_F(VehicleConnection, ServiceMasksFollowTheEvents) {
    start();
    DeviceSpec kit = device(kKitA, "My car", 17, 0x30);
    connect(kit);
    // A disconnect of a service that was not connected changes nothing.
    pvsim::Bluetooth::raiseServiceEvent(kit, 0x01, 1, 12, 0);
    pvtest::drain();
    auto services = [&] {
        return onNotifier([](QJVehicleConnectionNotifier& n) { return n.devices().at(kKitA).services; });
    };
    // Bit 0x01 is not part of 0x30, so clearing it leaves the mask as it was.
    EXPECT_EQ(services(), 0x30u);
    // A failed event is only logged; a mask of all ones changes no entry.
    pvsim::Bluetooth::raiseServiceEvent(kit, 0x30, 1, 12, 5);
    // Taken literally, this mask would clear both services and close the connection. The entry
    // keeps 0x30, so the value is treated as carrying no information.
    pvsim::Bluetooth::raiseServiceEvent(kit, 0xFFFFFFFF, 1, 12, 0);
    pvtest::drain();
    EXPECT_EQ(services(), 0x30u);
    EXPECT_EQ(vehicleStatus(), 1);
    pvsim::Bluetooth::raiseServiceEvent(kit, 0x10, 1, 12, 0);
    pvtest::drain();
    // 0x30 without 0x10 leaves 0x20. One remaining service is enough for the kit to count as
    // connected, so the status below is still 1.
    EXPECT_EQ(services(), 0x20u);
    EXPECT_EQ(vehicleStatus(), 1);
}

// A lost session says the service is gone (nothing changes) and, once attached again, that the kit is no
// longer there: every service of the kit is cleared at once, and its entry stays in the table.
TEST_F(VehicleConnection, AKitGoneWhileTheSessionWasLostLosesAllItsServices) {
    start();
    connect(device(kKitA, "My car", 17, 0x31));
    ASSERT_EQ(vehicleStatus(), 1);
    // Removed without an event, so the notifier still believes in the kit. It learns of the loss
    // only when the service has attached again and compares.
    pvsim::Bluetooth::removeConnectedDevice(kKitA);
    pvtest::LogCapture log;
    pvsim::Bluetooth::raiseSessionEvent(1, 0);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#fmc Received BT notification, 0. Ready,0"));
    // A lost session says nothing about the car, so the connection stays open. Closing it here
    // would post a disconnect, and set an exit watch, at each hiccup of the Bluetooth service.
    EXPECT_EQ(vehicleStatus(), 1);
    // Gives the service the time it needs to attach again; the second log line shows that it did.
    clock.advance(60);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#fmc Received BT notification, 11."));
    const QJBTDeviceEntry entry =
        onNotifier([](QJVehicleConnectionNotifier& n) { return n.devices().at(kKitA); });
    EXPECT_EQ(entry.services, 0u);
    // A cleared entry has DBL_MAX as its connection time. Any real time is smaller, so code that
    // compares these times cannot take the entry for a current connection.
    EXPECT_EQ(entry.connectionTime, DBL_MAX);
    EXPECT_FALSE(entry.handsfree);
    EXPECT_EQ(vehicleStatus(), 0);
}

// A device found at the attachment with a mask of all ones ends the start-up phase and changes nothing:
// the hands-free side stays unknown, also after the service says it is available, until the next device
// notification.
TEST_F(VehicleConnection, AnAllOnesMaskEndsTheStartUpPhaseButLeavesTheStatusUnknown) {
    // Added before start(), so the device is found at the attachment and does not arrive as a
    // connect event.
    pvsim::Bluetooth::addConnectedDevice(device(kKitB, "My car", 17, 0xFFFFFFFF));
    start();
    auto state = [&] {
        return onNotifier([](QJVehicleConnectionNotifier& n) {
            // All three values are read in one visit to the silo, so they belong to the same
            // moment.
            return std::make_tuple(n.btInitializing(), n.handsfreeConnectionStatus(), n.devices().size());
        });
    };
    EXPECT_EQ(state(), std::make_tuple(false, -1, size_t(0)));
    // The attach time-out would set an unknown side to 0, as it does when the service is absent.
    // The start-up phase is already over here, so it has no effect and the side stays at -1.
    clock.advance(QJVehicleConnectionNotifier::kBTAttachTimeout);
    EXPECT_EQ(state(), std::make_tuple(false, -1, size_t(0)));
    connect(device(kKitA, "My car", 17));
    EXPECT_EQ(state(), std::make_tuple(false, 1, size_t(1)));
    EXPECT_EQ(vehicleStatus(), 1);
}

TEST_F(VehicleConnection, ExitIsPostedOnceAndNotAfterAConnect) {
    NamedCount exits(kJXVehicleExitNotification);
    start();
    connect(device(kKitA, "My car", 17));
    disconnect(kKitA);
    clock.advance(30);
    walk();
    walk();
    EXPECT_EQ(exits.count(), 1);
    const QJVehicleConnection exited = record();
    // The exit carries the time of the walking report, 30 seconds after the disconnect, and not
    // the time of the disconnect itself.
    EXPECT_EQ(exited.exitTime, clock.absoluteTime());
    EXPECT_EQ(heard.all().back().exitTime, exited.exitTime);

    // A connect before any pedestrian activity disarms the watch.
    connect(device(kKitA, "My car", 17));
    disconnect(kKitA);
    // The second connection comes before any walk, so the watch set by the disconnect is dropped.
    // The walk below then belongs to someone inside a car and leaves the new record without an
    // exit.
    connect(device(kKitA, "My car", 17));
    walk();
    EXPECT_EQ(exits.count(), 1);
    EXPECT_EQ(record().exitTime, -1);
}

TEST_F(VehicleConnection, ARestartAfterADisconnectWithoutAnExitWatchesForItAgain) {
    NamedCount exits(kJXVehicleExitNotification);
    start();
    connect(device(kKitA, "My car", 17));
    disconnect(kKitA);
    clock.advance(60);
    restart(); // the stored record is closed and has no exit
    // The watch itself is not stored. It is set again from the record: closed, with an exit time
    // of -1.
    EXPECT_TRUE(onNotifier([](QJVehicleConnectionNotifier& n) { return n.listeningForPedestrian(); }));
    EXPECT_EQ(exits.count(), 0);
    walk();
    walk();
    EXPECT_EQ(exits.count(), 1);
    // The walk comes 60 seconds after the disconnect and after a restart, and the exit still gets
    // the time of the walk.
    EXPECT_EQ(record().exitTime, clock.absoluteTime());

    // An exit already stored: the next start does not watch again.
    restart();
    EXPECT_FALSE(onNotifier([](QJVehicleConnectionNotifier& n) { return n.listeningForPedestrian(); }));
    walk();
    EXPECT_EQ(exits.count(), 1);
}

TEST_F(VehicleConnection, WithoutTheMotionCapabilityNoExitIsWatchedFor) {
    QJPlatformInfo::Hardware without = 0;
    // Stops at the first hardware number without the capability, the opposite of the search in
    // exitHardware().
    for (QJPlatformInfo::Hardware h = 1; h < 256 && !without; ++h)
        if (!QJPlatformInfo::motionCapsForHardware(h).vehicleConnection())
            without = h;
    ASSERT_NE(without, 0u);
    // Replaces the number pinned by the constructor, and does so before start() so that the
    // notifier begins without the capability.
    QJPlatformInfo::resetCachesForTesting(without);
    NamedCount exits(kJXVehicleExitNotification);
    start();
    connect(device(kKitA, "My car", 17));
    disconnect(kKitA);
    EXPECT_FALSE(onNotifier([](QJVehicleConnectionNotifier& n) { return n.listeningForPedestrian(); }));
    walk();
    EXPECT_EQ(exits.count(), 0);
    // An open or empty record has -1 here, so a positive value shows that the disconnect was
    // recorded although no exit is watched for.
    EXPECT_GT(record().endTime, 0) << "the disconnect itself is posted";
    EXPECT_EQ(record().exitTime, -1);
}

TEST_F(VehicleConnection, TheActivityAlarmMarksTheExitOnlyWhileArmed) {
    NamedCount exits(kJXVehicleExitNotification);
    withActivityAlarms([&](QJActivityAlarmConcentrator& concentrator) {
        connect(device(kKitA, "My car", 17));
        disconnect(kKitA);
        // The disconnect has set exactly one alarm. Its trigger and duration are checked because
        // the test then reports an alarm with the same pair, 13 and 1.0, as the coprocessor would.
        ASSERT_EQ(concentrator.copyAlarmInfo().size(), 1u);
        EXPECT_EQ(concentrator.copyAlarmInfo()[0].trigger, 13u);
        EXPECT_EQ(concentrator.copyAlarmInfo()[0].duration, 1.0);
        concentrator.alarmHandler(13, 1.0, false);
        pvtest::drain();
        EXPECT_EQ(exits.count(), 1);
        // The exit has been found, so the alarm is taken back and the coprocessor is not left
        // watching for nothing.
        EXPECT_TRUE(concentrator.copyAlarmInfo().empty());
        // Disarmed by a connect: an alarm report then marks nothing.
        connect(device(kKitA, "My car", 17));
        // A report can still be on its way when a connect disarms the watch. It must not mark an
        // exit in the record that has just opened.
        concentrator.alarmHandler(13, 1.0, false);
        pvtest::drain();
        EXPECT_EQ(exits.count(), 1);
        EXPECT_EQ(record().exitTime, -1);
    });
}

// The alarm and a pedestrian activity reported together mark one exit, whichever is handled first.
TEST_F(VehicleConnection, TheAlarmAndAWalkTogetherMarkOneExit) {
    NamedCount exits(kJXVehicleExitNotification);
    withActivityAlarms([&](QJActivityAlarmConcentrator& concentrator) {
        // Each round ends with the watch off, and the next connect and disconnect set it again, so
        // both orders are tried on one running notifier.
        for (bool alarmFirst : {true, false}) {
            connect(device(kKitA, "My car", 17));
            disconnect(kKitA);
            ASSERT_EQ(concentrator.copyAlarmInfo().size(), 1u) << alarmFirst;
            if (alarmFirst)
                concentrator.alarmHandler(13, 1.0, false);
            walk();
            if (!alarmFirst)
                concentrator.alarmHandler(13, 1.0, false);
            pvtest::drain();
            // The counter runs on over both rounds: one exit after the first, two after the
            // second. A double post in either round would show as one too many.
            EXPECT_EQ(exits.count(), alarmFirst ? 1 : 2);
            EXPECT_TRUE(concentrator.copyAlarmInfo().empty());
            EXPECT_FALSE(
                onNotifier([](QJVehicleConnectionNotifier& n) { return n.listeningForPedestrian(); }));
        }
    });
}

TEST_F(VehicleConnection, TheCarAccessoryAndAKitTogether) {
    useProfile({{"CarAccessoryManager", PVBoolean::trueValue()}});
    NamedCount connected(kJXVehicleConnectedNotification), disconnected(kJXVehicleDisconnectedNotification);
    start();
    // With the manager present the accessory side is known from the start, as 0. It gets its own
    // status beside the hands-free one, and either side can hold the connection open.
    EXPECT_EQ(onNotifier([](QJVehicleConnectionNotifier& n) { return n.autodockConnectionStatus(); }), 0);
    pvsim::CarAccessory::setConnected(true, "dock-7");
    pvtest::drain();
    EXPECT_EQ(record().deviceIdText(), "dock-7");
    connect(device(kKitA, "My car", 17));
    // The accessory opened the record and leaves first, but the kit still holds the connection, so
    // nothing is posted until the kit goes too.
    pvsim::CarAccessory::setConnected(false);
    pvtest::drain();
    EXPECT_EQ(vehicleStatus(), 1);
    disconnect(kKitA);
    EXPECT_EQ(connected.count(), 1);
    EXPECT_EQ(disconnected.count(), 1);
    // Named after the side that opened it, as with two kits, although the kit was the last to
    // leave.
    EXPECT_EQ(record().deviceIdText(), "dock-7");
}

TEST_F(VehicleConnection, ACarAccessoryConnectWithoutAnIdentifierKeepsTheLastDevice) {
    useProfile({{"CarAccessoryManager", PVBoolean::trueValue()}});
    NamedCount connected(kJXVehicleConnectedNotification);
    start();
    pvsim::CarAccessory::setConnected(true, "dock-7");
    pvtest::drain();
    pvsim::CarAccessory::setConnected(false);
    pvtest::drain();
    clock.advance(60);
    const double again = clock.absoluteTime();
    pvsim::CarAccessory::setConnected(true); // the manager gives an empty identifier
    pvtest::drain();
    EXPECT_EQ(connected.count(), 2);
    const QJVehicleConnection open = record();
    EXPECT_TRUE(open.isOpen());
    EXPECT_EQ(open.startTime, again);
    // An empty identifier does not overwrite the known one. The record is new, with a start 60
    // seconds later, but it still names the accessory of the connection before.
    EXPECT_EQ(open.deviceIdText(), "dock-7");
    ASSERT_FALSE(heard.all().empty());
    EXPECT_EQ(heard.all().back().startTime, again);
    // The record, the published copy and the stored array are checked one by one, because an
    // identifier filled in for one of them could still be missing from the others.
    EXPECT_EQ(heard.all().back().deviceIdText(), "dock-7") << "the clients' copy";
    PVArrayRef items;
    ASSERT_TRUE(QJDaemonCache::instance()->get(PVString::create("LastVehicleConnection"), items));
    ASSERT_TRUE(items && items->count() == 4);
    EXPECT_EQ(PVCast<PVString>(items->valueAt(2))->str(), "dock-7") << "the cache's";
}

// A head unit connecting over Bluetooth also connects as the car accessory with the identity strings its
// script line gives: one on the block list is rejected (the car-accessory side stays disconnected), one
// that is not opens the vehicle connection.
TEST_F(VehicleConnection, AHeadUnitOnTheBlockListIsNoCarAccessory) {
    useProfile({{"CarAccessoryManager", PVBoolean::trueValue()}});
    start();
    struct Case {
        const char* identity;
        const char* rejection; // nullptr: accepted
    };
    // The rows differ in the identity strings alone. The last two show that a near match is no
    // rejection: one has another firmware, the other gives no hardware revision to compare.
    const Case cases[] = {
        {"manufacturer=_harman_ model=mib2 firmware=clu4_mmx2_vw_0815",
         "Rejecting blacklisted accessory: HARMAN"},
        {"manufacturer=SEAT_S.A. model=MIB_STD firmware=X35.1",
         "Rejecting blacklisted accessory: Volkswagen AG, 2.0.0"},
        {"manufacturer=VOLKSWAGEN_AG model=MIB_STD firmware=1.0.0", nullptr},
        {"name=Bentley manufacturer=AISIN model=MIB2 firmware=CLU5_1", nullptr}, // no hardware revision
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        // A new capture for each case, so a rejection from an earlier row cannot satisfy or spoil
        // this one. It is narrowed to one category and lowered to debug level.
        pvtest::LogCapture rejections({.category = "GpsAccessory"}, kPVLogTypeDebug);
        ASSERT_TRUE(pvsim::Bluetooth::playScriptLine(
            std::string("0 connect address=00:aa:bb:cc:dd:01 type=1 class=0 services=0 accessory=unit-1 ") +
            c.identity));
        pvtest::drain();
        const auto status =
            onNotifier([](QJVehicleConnectionNotifier& n) { return n.autodockConnectionStatus(); });
        if (c.rejection) {
            // The accessory side is asked, and not the combined vehicle status, so the result does
            // not depend on how the Bluetooth part of the same script line is judged.
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(rejections.contains(c.rejection));
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(record().deviceIdText(), "unit-1");
            EXPECT_FALSE(rejections.contains("Rejecting"));
        }
        ASSERT_TRUE(pvsim::Bluetooth::playScriptLine("0 disconnect address=00:aa:bb:cc:dd:01"));
        pvtest::drain();
        EXPECT_EQ(onNotifier([](QJVehicleConnectionNotifier& n) { return n.autodockConnectionStatus(); }), 0);
    }
}

class VehicleConfirmation : public VehicleConnection {
protected:
    // The base constructor does not touch alerts or submissions, so both are redirected here,
    // before a test starts the notifier. The base destructor undoes both.
    VehicleConfirmation() {
        PVAlerts::setResponder(responder);
        // The cast gives up the function's type, so the compiler cannot check it: the parameters
        // of captureSubmission() have to match what the diagnostic log calls through this symbol.
        PVDiagnosticLog::setSymbolForTesting(PVDiagnosticLog::kCreateForSubmissionSymbol,
                                             reinterpret_cast<const void*>(&captureSubmission));
        std::lock_guard<std::mutex> lock(submitted().mutex);
        submitted().entries.clear();
    }
    // Both answers are needed before the notifier asks anything: an internal build and the device
    // class of a phone.
    void internalPhone() {
        useProfile({{"InternalBuild", PVBoolean::trueValue()}, {"DeviceClass", PVString::create("Phone")}});
    }
    size_t shown() { return responder->shown().size(); }
    // Answers the alert shown last. There has to be one, since back() on an empty list is
    // undefined; the tests assert the number shown first.
    void answerLast(uint32_t response) {
        responder->answer(responder->shown().back().id, response);
        pvtest::drain();
    }
    // Null means that no answer is stored, whether the whole table or only this address is
    // missing. A stored false is an answer, so callers must look at the pointer before the value.
    PVTypeRef answered(const char* address) {
        PVTypeRef stored;
        if (!QJDaemonCache::instance()->get("InVehicleRepromptedAddress", stored))
            return nullptr;
        auto table = PVCast<PVDictionary>(stored);
        return table ? table->valueForKey(address) : nullptr;
    }
    std::shared_ptr<PVScriptedAlertResponder> responder = std::make_shared<PVScriptedAlertResponder>();
};

TEST_F(VehicleConfirmation, AnswersAreRememberedAndSubmitted) {
    internalPhone();
    start();
    const char* speaker = "11:22:33:44:55:66";
    connect(device(speaker, "Box", 19));
    ASSERT_EQ(shown(), 1u);
    const PVAlerts::Alert alert = responder->shown()[0];
    EXPECT_EQ(alert.header, "Veltrix Internal Data Collection");
    EXPECT_EQ(alert.message, "Is BT device \"Box\" a speaker?\n\n With your answer, we collect the accessory name and "
                             "device type to improve Bluetooth accessory detection. \n\n");
    EXPECT_EQ(alert.buttons, (std::array<std::string, 3>{"Cancel", "Yes", "No"}));
    answerLast(PVAlerts::kResponseOther); // No
    auto no = PVCast<PVBoolean>(answered(speaker));
    ASSERT_NE(no, nullptr);
    // "No" is stored as false and not left out. That is what keeps the device from being asked
    // about a second time.
    EXPECT_FALSE(no->value());
    {
        // The lock has a block of its own because captureSubmission() takes the same mutex. If it
        // were held to the end of the test, the submission after the next answer would wait for
        // it.
        std::lock_guard<std::mutex> lock(submitted().mutex);
        ASSERT_EQ(submitted().entries.size(), 1u);
        EXPECT_NE(submitted().entries[0].find("212 VehicleConnection_NOT_A_CRASH "), std::string::npos);
        EXPECT_NE(submitted().entries[0].find("\"isCorrectlyAdvertised\":\"0\""), std::string::npos);
        // The first three octets of the address are submitted as a separate value: 11:22:33 from
        // 11:22:33:44:55:66.
        EXPECT_NE(submitted().entries[0].find("\"btOUI\":\"11:22:33\""), std::string::npos);
        EXPECT_NE(submitted().entries[0].find("\"btDeviceType\":\"19\""), std::string::npos);
    }
    // Not asked again.
    disconnect(speaker);
    EXPECT_EQ(shown(), 1u);

    // Yes is remembered as true; Cancel as false without a submission.
    const char* headset = "11:22:33:44:55:67";
    connect(device(headset, "Buds", 16));
    ASSERT_EQ(shown(), 2u);
    answerLast(PVAlerts::kResponseAlternate);
    EXPECT_TRUE(PVCast<PVBoolean>(answered(headset))->value());
    const char* phones = "11:22:33:44:55:68";
    connect(device(phones, "Cans", 20));
    ASSERT_EQ(shown(), 3u);
    answerLast(PVAlerts::kResponseDefault);
    EXPECT_FALSE(PVCast<PVBoolean>(answered(phones))->value());
    std::lock_guard<std::mutex> lock(submitted().mutex);
    // Two entries for three answers: "No" and "Yes" are submitted, "Cancel" adds nothing.
    EXPECT_EQ(submitted().entries.size(), 2u);
}

TEST_F(VehicleConfirmation, ATimedOutDeviceIsAskedAgainAndTheQueueWaits) {
    internalPhone();
    start();
    const char* kit = "11:22:33:44:55:66";
    const char* other = "11:22:33:44:55:77";
    connect(device(kit, "Kit", 17));
    connect(device(other, "Other", 17));
    disconnect(kit); // seen twice before it was asked: queued once
    // The device whose alert is up still counts as queued: one shown and one waiting make two,
    // though the first kit was seen at its connect and again at its disconnect.
    EXPECT_EQ(onNotifier([](QJVehicleConnectionNotifier& n) { return n.queuedDialogDevices(); }), 2u);
    ASSERT_EQ(shown(), 1u);
    // The time-out dismisses it unanswered; the retry armed while it was up shows the next one.
    clock.advance(QJVehicleConnectionNotifier::kDialogTimeout);
    clock.advance(QJVehicleConnectionNotifier::kDialogRetryDelay);
    // No entry at all, as opposed to a stored false. This is what allows the same device to be
    // asked about again further down.
    EXPECT_EQ(answered(kit), nullptr);
    EXPECT_EQ(onNotifier([](QJVehicleConnectionNotifier& n) { return n.queuedDialogDevices(); }), 1u);
    ASSERT_EQ(shown(), 2u);
    EXPECT_NE(responder->shown()[1].message.find("\"Other\""), std::string::npos);
    answerLast(PVAlerts::kResponseOther);
    connect(device(kit, "Kit", 17)); // the timed-out one is asked again
    EXPECT_EQ(shown(), 3u);
    // And its alert times out again like the first.
    clock.advance(QJVehicleConnectionNotifier::kDialogTimeout + 1);
    EXPECT_FALSE(onNotifier([](QJVehicleConnectionNotifier& n) { return n.dialogShown(); }));
    EXPECT_EQ(answered(kit), nullptr);
}

// However the alert before it was answered, the next one shown still goes away unanswered after its
// time-out, and the device queued behind it is asked at once.
TEST_F(VehicleConfirmation, AnAlertAfterAnAnsweredOneStillTimesOut) {
    for (uint32_t answer : {PVAlerts::kResponseDefault, PVAlerts::kResponseAlternate, PVAlerts::kResponseOther}) {
        SCOPED_TRACE(answer);
        // A new responder for each round, so the number of alerts shown starts at 0 again and the
        // counts below hold for each of the three answers.
        responder = std::make_shared<PVScriptedAlertResponder>();
        PVAlerts::setResponder(responder);
        internalPhone();
        start();
        const char* second = "11:22:33:44:55:77";
        // Speakers: no hands-free unit whose services change under the alerts.
        connect(device("11:22:33:44:55:66", "First", 19));
        ASSERT_EQ(shown(), 1u);
        answerLast(answer);
        EXPECT_FALSE(onNotifier([](QJVehicleConnectionNotifier& n) { return n.dialogShown(); }));
        connect(device(second, "Second", 19));
        ASSERT_EQ(shown(), 2u);
        // Only one alert is up at a time, so this one joins the queue. It serves to show that the
        // time-out of the second alert moves the queue on.
        connect(device("11:22:33:44:55:88", "Third", 19)); // waits behind the second
        clock.advance(QJVehicleConnectionNotifier::kDialogTimeout + 1);
        EXPECT_EQ(answered(second), nullptr) << "a time-out is no answer";
        ASSERT_EQ(shown(), 3u) << "the second alert went away unanswered";
        EXPECT_NE(responder->shown()[2].message.find("\"Third\""), std::string::npos);
        answerLast(PVAlerts::kResponseOther);
        EXPECT_EQ(onNotifier([](QJVehicleConnectionNotifier& n) { return n.queuedDialogDevices(); }), 0u);
        stop();
        // The next start finds no device still connected nor any answer.
        pvsim::Bluetooth::reset();
        pvsim::Bluetooth::setPowered(true);
        // The rounds use the same addresses. An answer left in the cache would make the next round
        // skip its alerts, so the table is cleared and the change stored before the next start.
        QJDaemonCache::instance()->clear("InVehicleRepromptedAddress", -1);
        QJDaemonCache::instance()->store();
    }
}

TEST_F(VehicleConfirmation, NeverAskedAbout) {
    struct Case {
        bool internalPhone;
        uint32_t type;
        bool veltrixAudio;
    } cases[] = {{true, 22, false}, {true, 17, true}, {false, 17, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        if (c.internalPhone)
            internalPhone();
        else
            useProfile({});
        start();
        DeviceSpec d = device("11:22:33:44:55:66", "Kit", c.type);
        d.veltrixAudio = c.veltrixAudio;
        connect(d);
        EXPECT_EQ(shown(), 0u);
        // An empty queue as well as no alert: a device that only waited would be asked about at a
        // later retry.
        EXPECT_EQ(onNotifier([](QJVehicleConnectionNotifier& n) { return n.queuedDialogDevices(); }), 0u);
        stop();
    }
}

// ---- the hands-free list's upkeep, served from loopback ----

// A list file: its version, one prefix and one name word.
std::string listFile(int version, const char* prefix = "ABCDEF") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>version</key><integer>" +
           std::to_string(version) + "</integer><key>addresses</key><array><string>" + prefix +
           "</string></array><key>btNames</key><array><string>CAR</string></array></dict></plist>\n";
}
std::string versionFile(int version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
           "version=\"1.0\"><dict><key>version</key><integer>" +
           std::to_string(version) + "</integer></dict></plist>\n";
}
// Compresses in one call. The output is sized from deflateBound(), so Z_FINISH has to reach the
// end of the stream at once; any other result means the buffer was too small.
std::string gzipped(const std::string& text) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
    // format.
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, uLong(text.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

class WhitelistMaintenance : public VehicleConnection {
protected:
    // The server is a member and already runs when this body asks it for its addresses. The
    // reachability is raised here too, since the base leaves it at unavailable, at which nothing
    // is downloaded.
    WhitelistMaintenance() {
        auto settings = QJDaemonSettings::instance();
        settings->set("HandsfreeWhitelistVersionDownloadUrl", server.url("/bt/bcwv.plist"));
        settings->set("HandsfreeWhitelistDownloadUrl", server.url("/bt/bcw.plist.gz"));
        settings->set(QJFileDownload::kAllowLoopbackHTTPSetting, true);
        QJDaemonCache::instance()->setStoreInterval(0);
        *fReachability = QJFileUpdateLinks::kReachabilityWiFi;
    }
    ~WhitelistMaintenance() override {
        // The base destructor also stops the notifier, but by then the server and the bodies it
        // answers from are destroyed, because members of a derived class go first.
        stop();
        auto settings = QJDaemonSettings::instance();
        for (const char* key : {"HandsfreeWhitelistVersionDownloadUrl", "HandsfreeWhitelistDownloadUrl",
                                QJFileDownload::kAllowLoopbackHTTPSetting})
            settings->remove(key);
        // The update state is kept in the daemon cache under the file's address. It is removed so
        // that a later test does not find a file it never fetched marked as up to date.
        for (const char* path : {"/bt/bcwv.plist", "/bt/bcw.plist.gz"})
            QJDaemonCache::instance()->clear(("FileUpdate." + server.url(path)).c_str(), -1);
        if (fPreviousResources)
            setenv("VANTAGED_RESOURCES", fPreviousResources->c_str(), 1);
        else if (fResourcesReplaced)
            unsetenv("VANTAGED_RESOURCES");
    }

    // Without a version the version file's body is no property list at all. The list is sent
    // exactly as given, so a test can serve damaged bytes; the lock is needed because requests may
    // be answered on another thread.
    void serve(std::optional<int> announced, std::string list) {
        std::lock_guard<std::mutex> lock(fMutex);
        fVersionBody = announced ? versionFile(*announced) : std::string("not a property list");
        fListBody = std::move(list);
    }
    size_t requestsFor(const std::string& target) {
        size_t n = 0;
        for (const auto& r : server.requests())
            n += r.target == target;
        return n;
    }
    int32_t inUse() {
        return onNotifier([](QJVehicleConnectionNotifier& n) { return n.whitelistVersion(); });
    }
    // Below zero means that no list download is scheduled. While one is pending the rate is the
    // list interval.
    double listRate() {
        return onNotifier([](QJVehicleConnectionNotifier& n) { return n.whitelistUpdate()->updateRate(); });
    }
    // The built-in list, from a resources folder of the test's own (none: the folder is empty).
    void useBuiltIn(std::optional<int> version) {
        // The earlier value of the variable is saved on the first call only. A test calls this
        // several times, and a later call would save the test's own folder as the value to
        // restore.
        if (!fResourcesReplaced) {
            fResourcesReplaced = true;
            if (const char* previous = getenv("VANTAGED_RESOURCES"))
                fPreviousResources = previous;
        }
        root.makeDirectory("resources/VehicleConnection");
        if (version)
            root.writeFile("resources/VehicleConnection/bluetooth-autodock-whitelist.plist",
                           listFile(*version));
        setenv("VANTAGED_RESOURCES", root.path("resources").c_str(), 1);
    }
    static std::string cached() { return QJVehicleConnectionNotifier::getCachedHandsfreeWhitelistPath(); }
    static std::string download() { return QJVehicleConnectionNotifier::getHandsfreeWhitelistDownloadPath(); }
    // Uses a prefix other than the default, so the content shows whether a file on disk is this
    // one or a list served with the same version.
    void writeCached(int version) {
        std::filesystem::create_directories(std::filesystem::path(cached()).parent_path());
        std::ofstream(cached()) << listFile(version, "C0FFEE");
    }

    std::mutex fMutex;
    std::string fVersionBody;
    std::string fListBody;
    // Declared after the mutex and the two bodies that its handler reads, so it is created after
    // them and destroyed before them.
    pvtest::HTTPServer server{[this](const pvtest::HTTPServer::Request& request) {
        std::lock_guard<std::mutex> lock(fMutex);
        if (request.target == "/bt/bcwv.plist")
            return pvtest::HTTPServer::answer(200, fVersionBody);
        if (request.target == "/bt/bcw.plist.gz")
            return pvtest::HTTPServer::answer(200, fListBody);
        return pvtest::HTTPServer::answer(404);
    }};
    bool fResourcesReplaced = false;
    std::optional<std::string> fPreviousResources;
    pvtest::LogCapture log;
};

TEST_F(WhitelistMaintenance, ANewerListIsTakenCachedAndChosenAtTheNextStart) {
    useBuiltIn(2);
    // Whatever lies at the file paths is replaced, never written through.
    const std::string victim = root.writeFile("victim.txt", "untouched");
    std::filesystem::create_directories(std::filesystem::path(cached()).parent_path());
    // The cached path is a link to a file the test owns. Writing through it would change
    // victim.txt, so the unchanged text below shows that the link was replaced.
    std::filesystem::create_symlink(victim, cached());
    std::filesystem::create_symlink(root.path("nowhere.txt"), download());
    serve(5, gzipped(listFile(5)));
    start();
    EXPECT_EQ(requestsFor("/bt/bcwv.plist"), 1u);
    EXPECT_EQ(requestsFor("/bt/bcw.plist.gz"), 1u);
    EXPECT_EQ(inUse(), 5);
    EXPECT_TRUE(log.contains("Use cache handsfree whitelist, old version = 2, new version = 5"));
    EXPECT_EQ(pvtest::readFile(victim), "untouched");
    EXPECT_EQ(pvtest::readFile(cached()), listFile(5));
    struct stat st {};
    // lstat() looks at the entry itself, while stat() would follow a link and report the file
    // behind it as regular.
    ASSERT_EQ(::lstat(cached().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The link at the download path points nowhere, so a plain exists() would give false even if
    // the link were still there. Asking for the link's own status shows that it is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(download())));
    EXPECT_FALSE(std::filesystem::exists(download() + ".gz"));
    // Taken: no more list downloads until the next newer announcement.
    EXPECT_LT(listRate(), 0);
    clock.advance(3600);
    EXPECT_EQ(requestsFor("/bt/bcw.plist.gz"), 1u);

    // The new list judges the units: its prefix now counts (the name matches no word).
    connect(device("ab:cd:ef:00:00:01", "Unit", 17));
    EXPECT_EQ(vehicleStatus(), 1);

    // The next start chooses the cached copy, which is newer than the built-in one.
    restart();
    EXPECT_EQ(inUse(), 5);
    EXPECT_TRUE(log.contains("Use cached handsfree whitelist, version = 5"));
}

TEST_F(WhitelistMaintenance, TheListInUseAtStart) {
    struct Case {
        std::optional<int> builtIn;
        std::optional<int> cached;
        int32_t inUse;
        const char* line;
    } cases[] = {
        {2, std::nullopt, 2, "Use framework's handsfree whitelist, version = 2"},
        {std::nullopt, std::nullopt, -1, "Use framework's handsfree whitelist, version = -1"},
        {2, 2, 2, "Use framework's handsfree whitelist, version = 2"},
        {2, 3, 3, "Use cached handsfree whitelist, version = 3"},
        {4, 3, 4, "Use framework's handsfree whitelist, version = 4"},
    };
    // An old version and an empty body, so nothing the server hands out can become the list in use
    // and blur which one the start has chosen.
    serve(1, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        useBuiltIn(c.builtIn);
        // useBuiltIn() writes a file when it is given a version but does not delete one, so the
        // file from the row before has to be removed here.
        if (!c.builtIn)
            std::filesystem::remove(
                root.path("resources/VehicleConnection/bluetooth-autodock-whitelist.plist"));
        std::filesystem::remove(cached());
        if (c.cached)
            writeCached(*c.cached);
        pvtest::LogCapture lines;
        start();
        EXPECT_EQ(inUse(), c.inUse);
        EXPECT_TRUE(lines.contains(c.line));
        stop();
    }
}

TEST_F(WhitelistMaintenance, AnnouncementsThatFetchNoList) {
    useBuiltIn(2);
    // Equal to the list in use, and a version file without a version: nothing is fetched.
    for (std::optional<int> announced : {std::optional<int>(2), std::optional<int>()}) {
        // The list on offer has version 9. If it were fetched by mistake, both the request count
        // and the version in use would show it.
        serve(announced, gzipped(listFile(9)));
        start();
        EXPECT_EQ(requestsFor("/bt/bcw.plist.gz"), 0u);
        EXPECT_LT(listRate(), 0);
        EXPECT_EQ(inUse(), 2);
        stop();
        // Forgets when the version file was last fetched. Otherwise the next start would wait for
        // the interval and not ask the server at all.
        QJDaemonCache::instance()->clear(("FileUpdate." + server.url("/bt/bcwv.plist")).c_str(), -1);
    }
    EXPECT_TRUE(log.contains("Handsfree whitelist current version,2,new version,2"));
    // The version file is fetched again a week later.
    serve(2, "");
    start();
    // Counted after the start, so the one request added below comes from the timer and not from
    // the start.
    const size_t before = requestsFor("/bt/bcwv.plist");
    clock.advance(QJVehicleConnectionNotifier::kDefaultWhitelistVersionDownloadInterval);
    pvtest::drain();
    EXPECT_EQ(requestsFor("/bt/bcwv.plist"), before + 1);
}

TEST_F(WhitelistMaintenance, ACorruptDownloadIsDroppedAndFetchedAgain) {
    struct Case {
        const char* what;
        std::string body;
        const char* line;
    } cases[] = {
        // zlib reads bytes without a gzip header as they are: only the list check catches them.
        {"not gzip", "plain bytes",
         "Downloaded handsfree whitelist file appeared to be corrupt, schedule another download"},
        {"cut short", gzipped(listFile(5)).substr(0, 20), "Failed to decompress handsfree whitelist file"},
        {"not a list", gzipped("not a property list"),
         "Downloaded handsfree whitelist file appeared to be corrupt, schedule another download"},
        // Inflates past the largest list: refused before it fills the disk.
        {"too large", gzipped(std::string(QJBTHandsfreeWhitelist::kMaxFileBytes + 1, ' ')),
         "Failed to decompress handsfree whitelist file"},
    };
    useBuiltIn(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The server keeps its request list over all rows, so each row counts from where the one
        // before ended.
        const size_t base = requestsFor("/bt/bcw.plist.gz");
        serve(5, c.body);
        pvtest::LogCapture lines;
        start();
        EXPECT_EQ(requestsFor("/bt/bcw.plist.gz"), base + 1);
        EXPECT_TRUE(lines.contains(c.line));
        // A list that does not inflate is the server's error, not a fault of the daemon.
        if (std::string_view(c.line).starts_with("Failed to decompress")) {
            EXPECT_TRUE(lines.contains(c.line, {.type = kPVLogTypeError}));
        }
        EXPECT_EQ(inUse(), 2);
        EXPECT_FALSE(std::filesystem::exists(cached()));
        EXPECT_FALSE(std::filesystem::exists(download()));
        // Still pending: the next attempt comes after the list period and takes a good list.
        EXPECT_EQ(listRate(), QJVehicleConnectionNotifier::kDefaultWhitelistDownloadInterval);
        serve(5, gzipped(listFile(5)));
        // Stops one second short of the interval to show that no request comes early; the single
        // second after it brings the second attempt.
        clock.advance(QJVehicleConnectionNotifier::kDefaultWhitelistDownloadInterval - 1);
        pvtest::drain();
        EXPECT_EQ(requestsFor("/bt/bcw.plist.gz"), base + 1);
        clock.advance(1);
        pvtest::drain();
        EXPECT_EQ(requestsFor("/bt/bcw.plist.gz"), base + 2);
        EXPECT_EQ(inUse(), 5);
        EXPECT_EQ(pvtest::readFile(cached()), listFile(5));
        stop();
        // Without this the next row would start with version 5 in use, and the announcement of
        // version 5 would then fetch nothing.
        std::filesystem::remove(cached());
        std::filesystem::remove(download() + ".gz");
        for (const char* path : {"/bt/bcwv.plist", "/bt/bcw.plist.gz"})
            QJDaemonCache::instance()->clear(("FileUpdate." + server.url(path)).c_str(), -1);
    }
}

TEST_F(WhitelistMaintenance, AnOlderDownloadNeverReplacesANewerCachedList) {
    useBuiltIn(2);
    writeCached(4);
    // The announcement is ahead of the list the server hands out.
    serve(6, gzipped(listFile(3)));
    start();
    EXPECT_EQ(requestsFor("/bt/bcw.plist.gz"), 1u);
    EXPECT_EQ(inUse(), 4);
    // Compared with the C0FFEE prefix of writeCached(), so this is the very file from before and
    // not another one of version 4.
    EXPECT_EQ(pvtest::readFile(cached()), listFile(4, "C0FFEE"));
    EXPECT_FALSE(std::filesystem::exists(download()));
    EXPECT_TRUE(log.contains("Downloaded handsfree whitelist is not newer than version 4 in use, not kept"));
    // The same list would come again: the downloads wait for the next announcement.
    EXPECT_LT(listRate(), 0);
    restart();
    EXPECT_EQ(inUse(), 4);
}

TEST_F(WhitelistMaintenance, AShutDownNotifierFetchesAndTakesNothingMore) {
    useBuiltIn(2);
    serve(1, "");
    start();
    const size_t versions = requestsFor("/bt/bcwv.plist");
    EXPECT_EQ(versions, 1u);
    // The service is retired while a proxy still holds its adapter: the notifier lives on, shut down.
    fVendor->retireServiceWithName(kQJVehicleConnectionNotifierServiceName);
    pvtest::drain();
    ASSERT_TRUE(onNotifier([](QJVehicleConnectionNotifier& n) { return n.isShutdown(); }));
    // A newer list is offered only now. A fetch of either file during the two intervals below
    // would show in the request counts, the cached file or the version in use.
    serve(5, gzipped(listFile(5)));
    clock.advance(QJVehicleConnectionNotifier::kDefaultWhitelistVersionDownloadInterval);
    pvtest::drain();
    clock.advance(QJVehicleConnectionNotifier::kDefaultWhitelistDownloadInterval);
    pvtest::drain();
    // Neither file is fetched again, and the store is left to whichever notifier runs now.
    EXPECT_EQ(requestsFor("/bt/bcwv.plist"), versions);
    EXPECT_EQ(requestsFor("/bt/bcw.plist.gz"), 0u);
    EXPECT_FALSE(std::filesystem::exists(cached()));
    EXPECT_EQ(inUse(), 2);
}

} // namespace
