// The beacon range manager behind its service object on the virtual clock, with a beacon provider double
// that records scans and posts scan reports and power: registration counts over clients and doubled
// regions, the reports' beacons, expiry, the bounded cache, Bluetooth LE power and the power-log events.
#include "Daemon/Core/Fence/QJBTLERangeManagerConcrete.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Fence/QJBTLERangeManagerAdapter.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProviderProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using QJBTLEBeaconProvider_Type::ProximityDevice;
using QJBTLEBeaconRegion_Type::MonitoredRegion;
using QJBTLEBeaconRegion_Type::MonitoredRegions;
using QJBTLEBeaconRegion_Type::Region;
using QJBTLERangeManager_Type::NotificationData;

namespace {

// The tests spell this UUID in three ways: as here, in lower case to show that matching goes by
// value, and with its last digit missing to show that such text matches nothing. The power-log
// test expects this upper-case spelling back verbatim, so changing the case here breaks that
// expectation.
constexpr const char* kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
constexpr const char* kUUID2 = "11111111-2222-3333-4444-555555555555";

// Minimal notifier through which the double posts. It accepts each registration without further
// work, and the enum's number serves as the name, which keeps the names distinct.
class ProviderNotifier : public QJBTLEBeaconProvider_Type::Notifier {
public:
    using QJBTLEBeaconProvider_Type::Notifier::Notifier;
    std::string notificationName(QJBTLEBeaconProvider_Type::Notification n) override {
        return std::to_string(int(n));
    }
    bool registerForNotificationInternal(QJBTLEBeaconProvider_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJBTLEBeaconProvider_Type::Notification) override { return true; }
};

// Counts of the scan calls that reached the double. SetUp zeroes them, so each test compares
// against absolute values.
std::atomic<int> gStarts{0}, gStops{0};
// Read when the provider service begins, so a test that wants Bluetooth off from the start must
// clear it before its first range() call. Later changes go through power().
std::atomic<bool> gPoweredAtStart{true};
// Borrowed pointer to the notifier owned by the running ProviderDouble, set in beginService() and
// null again after endService(). The fixture uses it from inside blocks on the provider's silo.
ProviderNotifier* gProvider = nullptr;

// Stands in for the real beacon provider: it never scans, it counts starts and stops and posts
// only what a test hands it through scan() and power(), apart from the initial power state and the
// flush in stopScan().
class ProviderDouble : public QJNotifierServiceAdapter, public virtual QJBTLEBeaconProviderProtocol {
public:
    ProviderDouble()
        : QJNotifierServiceAdapter(&QJBTLEBeaconProviderProtocol::protocolDescriptor(),
                                   &QJBTLEBeaconProviderClientProtocol::protocolDescriptor()) {}
    // One silo for the whole process, shared by the provider instances of successive tests. Being
    // static, it outlives each instance, which the destructor relies on.
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("QJBTLEBeaconProviderSilo");
        return sSilo;
    }
    static bool isSupported() { return true; }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {
        fNotifier = std::make_shared<ProviderNotifier>("QJBTLEBeaconProvider-Notifier", universe());
        gProvider = fNotifier.get();
        setAdaptedNotifier(fNotifier.get());
        // The notifier's mutex is held around each notifyClientsWithData() call in this document;
        // keep to that when adding a new post.
        MutexLock lock(fNotifier->mutex());
        QJBTLEBeaconProvider_Type::NotificationData power;
        power.bluetoothPowered = gPoweredAtStart;
        fNotifier->notifyClientsWithData(QJBTLEBeaconProvider_Type::kNotificationBluetoothPower, power, true);
    }
    void endService() override {
        fNotifier->shutdown();
        gProvider = nullptr;
    }
    // Hands the last reference to an empty block on the provider's silo, so the notifier is
    // released behind work already queued there instead of under it. The pointer is null if the
    // service never began, and then nothing is queued.
    ~ProviderDouble() override {
        if (fNotifier)
            getSilo()->async([notifier = std::move(fNotifier)] {});
    }
    void doAsyncOnBTLEBeaconProvider(QJBTLEBeaconProviderBlock) override {}
    // The block is dropped but the reply is still sent, so a caller waiting for it is not left
    // hanging.
    void doAsyncOnBTLEBeaconProviderWithReply(QJBTLEBeaconProviderBlock, QJReply<void()> reply) override {
        reply();
    }
    bool syncgetadvertiseSelfAsBeaconForRegion(std::shared_ptr<QJBeaconRegion>, int32_t) override {
        return false;
    }
    bool syncgetAddProximityZone(QJBTLEBeaconProvider_Type::ProximityZone) override { return true; }
    bool syncgetRemoveProximityZone(QJBTLEBeaconProvider_Type::ProximityZone) override { return true; }
    // Only counts. Starting a scan yields no report by itself; devices arrive when the test calls
    // scan().
    void startScan() override { ++gStarts; }
    // As the concrete provider does, the scan's last devices are posted when it stops: the manager has
    // stopped ranging by then and must not report them.
    void stopScan() override {
        ++gStops;
        MutexLock lock(fNotifier->mutex());
        QJBTLEBeaconProvider_Type::NotificationData flush;
        flush.devices.push_back(lastDevice());
        fNotifier->notifyClientsWithData(QJBTLEBeaconProvider_Type::kNotificationProximityDevices, flush,
                                         false);
    }
    static ProximityDevice lastDevice();

private:
    std::shared_ptr<ProviderNotifier> fNotifier;
};

// The device lies in kUUID with major 1 and minor 2, so it would match a UUID-only region on kUUID
// if the manager were still ranging. BluetoothOffReportsEveryRegionOnceAndStops would notice:
// reports for this flush would come on top of the three with status 1.
ProximityDevice ProviderDouble::lastDevice() {
    ProximityDevice d;
    d.beaconId = "flushed";
    d.rssi = -60;
    d.txPower = -59;
    d.region = Region(kUUID, 1, 2, 7);
    // Stamped with the current time, so that age cannot be the reason it goes unreported.
    d.discovered = PVAbsoluteTimeGetCurrent();
    return d;
}

// A client of the manager on its own silo, keeping every report.
struct Listener {
    std::mutex mutex;
    std::vector<NotificationData> reports;
    std::unique_ptr<QJBTLERangeManager_Type::Client> client;
    // The context is the Listener given to Client::create(), so a Listener has to outlive its
    // client; TearDown() resets the clients while both listeners still exist.
    static void callback(int, const QJBTLERangeManager_Type::Notification&, const NotificationData& data,
                         void* context) {
        auto* self = static_cast<Listener*>(context);
        std::lock_guard<std::mutex> g(self->mutex);
        self->reports.push_back(data);
    }
    // Returns the reports and empties the list under one lock, so each call yields just what
    // arrived since the previous one. Tests also call it with the result ignored, to discard
    // earlier reports before the step they measure.
    std::vector<NotificationData> take() {
        std::lock_guard<std::mutex> g(mutex);
        return std::exchange(reports, {});
    }
};

// The mask says which fields the region defines: 1 for the UUID, 2 for the major, 4 for the minor.
// So 3 is UUID and major, 5 is UUID and minor with any major, and 7 is all three. A field outside
// the mask keeps its value but does not take part in matching.
MonitoredRegion region(const std::string& identifier, const char* uuid, int32_t mask, uint16_t major = 0,
                       uint16_t minor = 0) {
    MonitoredRegion r;
    r.bundleIdentifier = "com.example.ranging";
    r.identifier = identifier;
    r.proximityUUID = uuid;
    r.major = major;
    r.minor = minor;
    r.definitionMask = mask;
    return r;
}

// The id is the key under which the manager caches the beacon, independent of UUID, major and
// minor. The region is built with mask 7, as a sighted device has all three values. A discovered
// time of 0 stands for a device without a time.
ProximityDevice device(const std::string& id, const char* uuid, uint16_t major, uint16_t minor, int16_t rssi,
                       double discovered) {
    ProximityDevice d;
    d.beaconId = id;
    d.rssi = rssi;
    d.txPower = -59;
    d.region = Region(uuid, major, minor, 7);
    d.discovered = discovered;
    d.channel = 37;
    return d;
}

class RangeManagerTest : public pvtest::VirtualClockTest {
protected:
    // Service classes are registered once for the suite, while the vendor and universe are fixture
    // members, so each test gets its own service instances.
    static void SetUpTestSuite() {
        QJRegisterServiceClass<ProviderDouble>("QJBTLEBeaconProviderAdapter");
        QJBTLERangeManagerAdapter::registerServiceClass();
    }
    void SetUp() override {
        gStarts = 0;
        gStops = 0;
        gPoweredAtStart = true;
        // Bit 22 of LocationProviders is the one isSupported() looks for. The profile is written
        // before the caches are reset, so that the next lookup reads the new file.
        pvtest::writeDeviceProfile(
            root, PVDictionary::create(
                      {{"Answers",
                        PVDictionary::create({{"LocationProviders", PVNumber::createSInt64(1 << 22)}})}}));
        QJPlatformInfo::resetCachesForTesting();
        QJWattlogResetForTesting();
    }
    void TearDown() override {
        // Each client is destroyed on the silo it was created on, and the drain that follows lets
        // the resulting work finish before the services go away.
        for (auto* l : {&a, &b})
            silo->sync([l] { l->client.reset(); });
        pvtest::drain();
        // The manager goes first because it is itself a client of the provider; the provider must
        // still be there while the manager lets go of it.
        vendor->retireServiceWithName("QJBTLERangeManager");
        vendor->retireServiceWithName("QJBTLEBeaconProvider");
        pvtest::drain();
        QJWattlogResetForTesting();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Makes the listener's client and registers it with regions.
    void range(Listener& l, const MonitoredRegions& regions) {
        // The client is made once per listener. A further range() call reuses it and adds
        // registrations to those it already has.
        if (!l.client) {
            // Made first, so that the manager exists and has heard the power state.
            silo->sync([&] {
                l.client = QJBTLERangeManager_Type::Client::create(Listener::callback, &l, universe);
            });
            pvtest::drain();
        }
        silo->sync([&] { l.client->registerForRanging(regions); });
        pvtest::drain();
    }
    // Unregisters the notification but keeps the client, which drops the client's registrations
    // for all its regions at once.
    void stop(Listener& l) {
        silo->sync(
            [&] { l.client->unregisterForNotification(QJBTLERangeManager_Type::kNotificationRanging); });
        pvtest::drain();
    }
    // Needs an earlier range() call in the test, since making a client is what brings the manager
    // into being.
    QJBTLERangeManagerConcrete& manager() {
        auto* m = QJBTLERangeManagerAdapter::workingObjectForTesting();
        EXPECT_NE(m, nullptr);
        return *m;
    }
    // Asks the manager on its silo.
    template <class F> auto ask(F f) {
        // The manager() call inside decltype is not evaluated; it only gives the result type. The
        // result is default-constructed here and assigned on the silo, so f must return a value
        // type that allows both, not a reference.
        decltype(f(manager())) out{};
        QJBTLERangeManagerAdapter::getSilo()->sync([&] { out = f(manager()); });
        return out;
    }
    // Posts the whole list as one provider notification and waits until its effects have settled.
    // An empty list is still a notification: the expiry test uses it to make the manager look at
    // its cache without adding a sample.
    void scan(std::vector<ProximityDevice> devices) {
        ProviderDouble::getSilo()->sync([&] {
            ASSERT_NE(gProvider, nullptr);
            MutexLock lock(gProvider->mutex());
            QJBTLEBeaconProvider_Type::NotificationData data;
            data.devices = std::move(devices);
            data.bluetoothPowered = true;
            gProvider->notifyClientsWithData(QJBTLEBeaconProvider_Type::kNotificationProximityDevices, data,
                                             false);
        });
        pvtest::drain();
    }
    // Changes the power state of a running provider, so a client must have been made first. The
    // device list stays empty.
    void power(bool on) {
        ProviderDouble::getSilo()->sync([&] {
            MutexLock lock(gProvider->mutex());
            QJBTLEBeaconProvider_Type::NotificationData data;
            data.bluetoothPowered = on;
            gProvider->notifyClientsWithData(QJBTLEBeaconProvider_Type::kNotificationBluetoothPower, data,
                                             true);
        });
        pvtest::drain();
    }
    // Looks up by the fields the region defines; the identifier plays no part, so either of two
    // twins gives the same count.
    int32_t count(const MonitoredRegion& r) {
        return ask([&](QJBTLERangeManagerConcrete& m) { return m.registrationCount(r); });
    }
    bool started() {
        return ask([](QJBTLERangeManagerConcrete& m) { return m.isStarted(); });
    }

    // Members are built in this order and destroyed in reverse. The universe takes the silo and
    // the vendor, so it must come after both, and the listeners come last so that they go first.
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("QJBTLERangeManagerTestSilo");
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    Listener a, b;
};

} // namespace

TEST_F(RangeManagerTest, IsSupportedWithTheBeaconRangingProviderBit) {
    EXPECT_TRUE(QJBTLERangeManagerAdapter::isSupported());
    // Replaces the profile with one that has bit 20 instead of bit 22, showing that a nonzero mask
    // alone is not enough.
    pvtest::writeDeviceProfile(
        root,
        PVDictionary::create(
            {{"Answers", PVDictionary::create({{"LocationProviders", PVNumber::createSInt64(1 << 20)}})}}));
    QJPlatformInfo::resetCachesForTesting();
    EXPECT_FALSE(QJBTLERangeManagerAdapter::isSupported());
}

// The count goes 1, 2, 1, 0. The scan starts on the first step only and stops on the last only, so
// the second client causes no second start.
TEST_F(RangeManagerTest, CountsOverTwoClientsAndTheLastOneStopsTheScan) {
    const auto r = region("desk", kUUID, 3, 1);
    range(a, {r});
    range(b, {r});
    EXPECT_EQ(count(r), 2);
    EXPECT_TRUE(started());
    EXPECT_EQ(gStarts, 1);
    stop(a);
    EXPECT_EQ(count(r), 1);
    EXPECT_TRUE(started()) << "the second client still ranges";
    EXPECT_EQ(gStops, 0);
    stop(b);
    EXPECT_EQ(count(r), 0);
    EXPECT_FALSE(started());
    EXPECT_EQ(gStops, 1);
    EXPECT_TRUE(log.contains("oV: Range manager has lost its last connection"));
}

// The twins differ in identifier alone and so share one key: one registered region with a count of
// 2. Repeating the call adds 2 more, and the single stop() has to take away all 4.
TEST_F(RangeManagerTest, ADoubledRegionIsCountedAndUncountedTwice) {
    const auto r = region("desk", kUUID, 1);
    auto twin = r;
    twin.identifier = "desk again";
    range(a, {r, twin});
    EXPECT_EQ(count(r), 2);
    EXPECT_EQ(ask([](QJBTLERangeManagerConcrete& m) { return m.registeredRegionCount(); }), 1u);
    range(a, {r, twin}); // the same list again counts again
    EXPECT_EQ(count(r), 4);
    stop(a);
    EXPECT_EQ(count(r), 0) << "both registrations of the client go (the second replaced the first's record)";
}

// Three regions give two keys. The lower-case one joins uuidOnly, whose count of 2 is one from
// each client, while withMinor stays apart because it also defines a minor.
TEST_F(RangeManagerTest, ARegionIsKeyedByEveryFieldItDefinesAndItsUUIDByValue) {
    const auto uuidOnly = region("all", kUUID, 1);
    const auto withMinor = region("minor", kUUID, 5, 0, 2); // a minor without a major prints as the UUID
    const auto lowerCase = region("lower", "e2c56db5-dffb-48d2-b060-d0f5a71096e0", 1);
    range(a, {uuidOnly, withMinor});
    range(b, {lowerCase});
    EXPECT_EQ(ask([](QJBTLERangeManagerConcrete& m) { return m.registeredRegionCount(); }), 2u);
    EXPECT_EQ(count(uuidOnly), 2) << "one UUID in two cases is one region";
    EXPECT_EQ(count(withMinor), 1);
    a.take();
    // The device has major 1 and withMinor holds major 0, but mask 5 leaves the major out, so the
    // two still match on minor 2.
    scan({device("A", kUUID, 1, 2, -60, clock.absoluteTime())});
    EXPECT_EQ(a.take().size(), 2u) << "a report for each region";
    stop(a);
    EXPECT_EQ(count(withMinor), 0);
    EXPECT_EQ(count(uuidOnly), 1) << "the other client's region stays";
}

TEST_F(RangeManagerTest, ReportsListTheRegionsBeaconsInIdentifierOrder) {
    const auto uuidOnly = region("all", kUUID, 1);
    const auto exact = region("one", kUUID, 7, 1, 2);
    const auto other = region("other", kUUID2, 1);
    range(a, {uuidOnly, exact, other});
    a.take();
    const double now = clock.absoluteTime();
    // B is sent before A on purpose: arrival order would list 1.2 first, whereas identifier order
    // gives 9.9 and then 1.2. D lacks the last digit of the UUID, and C has a different UUID
    // altogether.
    scan({device("B", kUUID, 1, 2, -60, now),
          device("A", "e2c56db5-dffb-48d2-b060-d0f5a71096e0", 9, 9, -70, now),
          device("D", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E", 9, 9, -70, now),
          device("C", "AAAAAAAA-2222-3333-4444-555555555555", 1, 2, -50, now)});
    auto reports = a.take();
    ASSERT_EQ(reports.size(), 3u) << "one report per registered region, matching or not";
    // Collected by the region's text so that the test does not depend on the order in which the
    // regions are reported.
    std::map<std::string, std::vector<std::string>> uuidsByRegion;
    for (const auto& report : reports) {
        EXPECT_EQ(report.status, 0);
        std::vector<std::string> seen;
        for (const auto& beacon : report.beacons) {
            seen.push_back(std::to_string(beacon.region.major) + "." + std::to_string(beacon.region.minor));
            EXPECT_FALSE(beacon.rssiSamples.empty());
        }
        uuidsByRegion[report.region.description()] = seen;
    }
    EXPECT_EQ(uuidsByRegion[uuidOnly.Region::description()], (std::vector<std::string>{"9.9", "1.2"}))
        << "every major and minor of the UUID (in either case; D's does not parse), by identifier A then B";
    EXPECT_EQ(uuidsByRegion[exact.Region::description()], (std::vector<std::string>{"1.2"}));
    EXPECT_TRUE(uuidsByRegion[other.Region::description()].empty());
    EXPECT_EQ(ask([](QJBTLERangeManagerConcrete& m) { return m.cachedBeaconCount(); }), 4u)
        << "beacons of no registered region are cached too";
}

// At 9 seconds the sample is inside the limit and the beacon stays; at 9 + 1.5 = 10.5 seconds it
// is past it and goes. The region still gets its report, now with an empty beacon list.
TEST_F(RangeManagerTest, BeaconsExpireTenSecondsAfterTheirNewestSample) {
    range(a, {region("all", kUUID, 1)});
    scan({device("A", kUUID, 1, 1, -60, clock.absoluteTime())});
    clock.advance(9);
    scan({});
    EXPECT_TRUE(ask([](QJBTLERangeManagerConcrete& m) { return m.isCached("A"); }));
    a.take();
    clock.advance(1.5);
    scan({});
    EXPECT_FALSE(ask([](QJBTLERangeManagerConcrete& m) { return m.isCached("A"); }));
    auto reports = a.take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].beacons.empty());
    EXPECT_TRUE(log.contains("oV: Removed expired beacons"));
}

TEST_F(RangeManagerTest, ADeviceWithoutATimeIsCachedAndExpiredInTheSameReport) {
    range(a, {region("all", kUUID, 1)});
    a.take();
    scan({device("A", kUUID, 1, 1, -60, 0)});
    // The log line proves that the device did enter the cache, so its absence below is due to
    // expiry and not to being refused.
    EXPECT_TRUE(log.contains("oV: Caching new beacon identifier"));
    EXPECT_FALSE(ask([](QJBTLERangeManagerConcrete& m) { return m.isCached("A"); }));
    auto reports = a.take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].beacons.empty());
}

// The flood fills the cache exactly, with times rising by 0.001 so that id0 is the oldest and id1
// the next. Two more devices must then push out those two and no others, which is why id2 is
// checked as the boundary. The clock does not move between the scans, so the losses come from the
// bound and not from age.
TEST_F(RangeManagerTest, AFloodOfIdentifiersEvictsTheLeastRecentlySeen) {
    range(a, {region("all", kUUID, 1)});
    const double start = clock.absoluteTime();
    std::vector<ProximityDevice> flood;
    for (size_t i = 0; i < QJBTLERangeManagerConcrete::kMaxCachedBeacons; ++i)
        flood.push_back(
            device("id" + std::to_string(i), kUUID, 1, uint16_t(i), -60, start + 0.001 * double(i)));
    scan(flood);
    scan({device("newcomer", kUUID, 2, 2, -60, start + 1), device("another", kUUID, 2, 3, -60, start + 1)});
    EXPECT_EQ(ask([](QJBTLERangeManagerConcrete& m) { return m.cachedBeaconCount(); }),
              QJBTLERangeManagerConcrete::kMaxCachedBeacons);
    EXPECT_FALSE(ask([](QJBTLERangeManagerConcrete& m) { return m.isCached("id0"); }));
    EXPECT_FALSE(ask([](QJBTLERangeManagerConcrete& m) { return m.isCached("id1"); }));
    EXPECT_TRUE(ask([](QJBTLERangeManagerConcrete& m) { return m.isCached("id2"); }));
    EXPECT_TRUE(ask([](QJBTLERangeManagerConcrete& m) { return m.isCached("newcomer"); }));
}

// The three regions have three different keys, hence three reports. Registrations survive the
// power loss: when power returns, the scan starts again without a new registration, taking gStarts
// from 1 to 2.
TEST_F(RangeManagerTest, BluetoothOffReportsEveryRegionOnceAndStops) {
    range(a, {region("r1", kUUID, 1), region("r2", kUUID, 3, 1), region("r3", kUUID2, 1)});
    EXPECT_TRUE(started());
    a.take();
    power(false);
    auto reports = a.take();
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& r : reports) {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.beacons.empty());
    }
    EXPECT_FALSE(started());
    EXPECT_EQ(gStops, 1);
    power(false);
    EXPECT_TRUE(a.take().empty()) << "reported once, when it goes off";

    // A client registering meanwhile hears status 1 for its own regions, at once and alone.
    range(b, {region("r4", kUUID, 1), region("r5", kUUID2, 7, 1, 1)});
    EXPECT_EQ(b.take().size(), 2u);
    EXPECT_TRUE(a.take().empty());
    // Registering b while the power is off must not start a scan, so this is still the start made
    // for a.
    EXPECT_EQ(gStarts, 1);

    power(true);
    EXPECT_TRUE(started());
    EXPECT_EQ(gStarts, 2);
}

TEST_F(RangeManagerTest, RegisteringWhileBluetoothIsOffStartsNothing) {
    // Has to come before range(), which creates the provider that reads it.
    gPoweredAtStart = false;
    range(a, {region("r1", kUUID, 1)});
    auto reports = a.take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, 1);
    EXPECT_EQ(reports[0].region.proximityUUID, kUUID);
    EXPECT_FALSE(started());
    EXPECT_EQ(gStarts, 0);
}

TEST_F(RangeManagerTest, PowerLogEventsNameTheRegions) {
    // Comes after the reset in SetUp() and before range(), so that the registration event is
    // recorded.
    QJWattlogInit(); // the switch is on unless a setting turns it off
    ASSERT_TRUE(QJWattlogIsEnabled());
    range(a, {region("r1", kUUID, 3, 5)});
    stop(a);
    std::vector<std::string> keys;
    for (const auto& event : QJWattlogSentEventsForTesting()) {
        EXPECT_EQ(event.name, "vantaged");
        // Each event is tested for both keys, and the keys found are kept in sending order. The
        // final comparison therefore also fails on a duplicate event or on an unregister that
        // precedes the register.
        for (const char* key : {"ranging_register", "ranging_unregister"})
            if (auto list = event.payload->valueForKeyAs<PVArray>(key)) {
                keys.push_back(key);
                ASSERT_EQ(list->count(), 1u);
                // Mask 3 with major 5 ends the text in the UUID followed by .5; the minor is not
                // defined, so nothing is printed for it.
                EXPECT_EQ(PVCast<PVString>(list->valueAt(0))->str(),
                          std::string("[]/com.example.ranging/r1/") + kUUID + ".5");
            }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ranging_register", "ranging_unregister"}));
}
