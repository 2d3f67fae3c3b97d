// The beacon region manager on its own silo and the virtual clock, with a stand-in for the authorization
// manager, the beacon provider and the application launcher: zone reports and crossings, state notices,
// pending records and their replay and expiry, display on, state requests, resumes and suspensions, the
// entered-region query, the delivery filter, the start delay and the service object; and the daemon side
// over the mock beacon provider and over the provider the service runs.
#include "Daemon/Core/Fence/QJBTLEFenceManagerConcrete.h"

#include "Daemon/Core/ClientManagement/QJClientManagerAuthorizationContext.h"
#include "Daemon/Core/Fence/QJBTLEFenceManagerAdapter.h"
#include "Daemon/Core/Fence/QJBeaconFenceAuthorizationManagerAdapter.h"
#include "Daemon/Core/Fence/QJObjectNotifierClient.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderAdapter.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderMockAdapter.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Bluetooth/PVProximitySim.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

using namespace QJBTLEFenceManager_Type;
using QJBTLEBeaconRegion_Type::MonitoredRegion;
using QJBTLEBeaconRegion_Type::MonitoredRegions;
using QJBTLEBeaconRegion_Type::Region;
using Manager = QJBTLEFenceManagerConcrete;
using AuthKind = QJBeaconFenceAuthorizationManager_Type::Notification;

namespace {
constexpr const char* kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
// A second UUID gives a second zone, so one region can be inside while the other is not.
constexpr const char* kUUID2 = "11111111-2222-3333-4444-555555555555";
constexpr const char* kApp = "com.example.app";
constexpr const char* kOther = "com.example.other";
// The name under which the tests count open transactions. It has to match the manager's text
// exactly, or the count would be 0 whatever the manager does.
constexpr const char* kPending = "Pending Lumabeam notification";

// Holds both what the fake external was asked to do and the answers it gives. It belongs to the
// fixture, not to the manager, so a test can change an answer between two calls and read the
// records at any time.
struct World {
    int sourcesAttached = 0;
    std::vector<Region> zonesAdded, zonesRemoved;
    std::vector<std::string> launched;
    std::vector<MonitoredRegion> added, removed;
    bool addAnswer = true;
    bool removeAnswer = true;
    // The answer of canBundlePerformFenceOperation; 0 lets the request through.
    int32_t code = 0;
    // Filled by the tests alone: addFence does not write here, so a test that needs stored regions
    // must set them itself.
    MonitoredRegions stored;
};

// Records each request in the World and answers from it, so the manager runs without its neighbour
// services. The manager owns this object, hence the reference to a World that outlives both.
// Nothing here calls back into the manager: after addFence, no resume follows unless the test
// sends one.
class FakeExternal : public Manager::External {
public:
    explicit FakeExternal(World& world) : w(world) {}
    void attachClientManager(Manager&) override {}
    // The count tells the tests whether initialization has happened, and that it happened once.
    void attachSources(Manager&) override { ++w.sourcesAttached; }
    void detach() override {}
    // The request is recorded before the answer is given, so a refused add appears in the list
    // too.
    bool addFence(const MonitoredRegion& r) override {
        w.added.push_back(r);
        return w.addAnswer;
    }
    bool removeFence(const MonitoredRegion& r) override {
        w.removed.push_back(r);
        return w.removeAnswer;
    }
    // Matches the bundle alone, whatever the on-behalf bundle is.
    MonitoredRegions fencesForBundle(const std::string& bundle) override {
        MonitoredRegions out;
        for (const auto& r : w.stored)
            if (r.bundleIdentifier == bundle)
                out.push_back(r);
        return out;
    }
    // Both names must match exactly; an empty on-behalf bundle finds just the regions that have
    // none.
    MonitoredRegions fencesForBundleOnBehalfOf(const std::string& bundle,
                                               const std::string& onBehalf) override {
        MonitoredRegions out;
        for (const auto& r : w.stored)
            if (r.bundleIdentifier == bundle && r.onBehalfBundleIdentifier == onBehalf)
                out.push_back(r);
        return out;
    }
    int32_t canBundlePerformFenceOperation(const std::string&, const std::string&) override { return w.code; }
    // One entry per call, so the size of the list is the number of requests and not of different
    // zones.
    bool addProximityZone(const Region& zone) override {
        w.zonesAdded.push_back(zone);
        return true;
    }
    bool removeProximityZone(const Region& zone) override {
        w.zonesRemoved.push_back(zone);
        return true;
    }
    void launchApplication(const std::string& bundle) override { w.launched.push_back(bundle); }
    World& w;
};

// Keeps the notifications in the order they arrived, so a test can check sequence as well as
// number.
struct Heard {
    std::vector<std::pair<Notification, NotificationData>> items;
    size_t count(Notification n) const {
        size_t c = 0;
        // The comparison yields 0 or 1, so the sum is the number of matching kinds.
        for (const auto& [k, d] : items)
            c += k == n;
        return c;
    }
    std::vector<std::pair<Notification, int32_t>> kindsAndStates() const {
        std::vector<std::pair<Notification, int32_t>> out;
        for (const auto& [k, d] : items)
            out.push_back({k, d.state});
        return out;
    }
};
// The context is the Heard given when the client was created, so that Heard must live as long as
// the client.
void onManager(int, const Notification& n, const NotificationData& d, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, d});
}
using ManagerClient = QJObjectNotifierClient<QJBTLEFenceManager_Type::Notifier>;

// Options are bits: the tests use 1 for entry, 2 for exit, 3 for both and 4 for display on. With
// mask 1, all regions made with one UUID share one zone, so a single report reaches each of them.
MonitoredRegion region(const std::string& id, int32_t options, const std::string& bundle = kApp,
                       const char* uuid = kUUID) {
    MonitoredRegion r;
    r.proximityUUID = uuid;
    r.definitionMask = 1;
    r.options = options;
    r.bundleIdentifier = bundle;
    r.identifier = id;
    return r;
}

// The manager lives on fSilo and is touched there, through sync; the drain that follows lets
// posted work finish before the test looks at results. A typical test calls make, listen, resume
// and report in that order, then reads what the World and the Heard objects collected. Time comes
// from the virtual clock, so delays of minutes cost nothing.
class BTLEFenceManagerTest : public ::testing::Test {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    // A zero start delay lets make() initialize the manager within its half second. Tests of the
    // delay set their own value before making the manager.
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        setStartDelay(0);
    }
    // Clients go before the manager they are registered with, and the manager is shut down before
    // it is destroyed, all on its silo. The null check serves tests that made no manager or have
    // already destroyed it. The drain then runs what the shutdown posted, before the setting is
    // removed.
    void TearDown() override {
        fSilo->sync([&] {
            fClients.clear();
            if (fManager)
                fManager->shutdown();
            fManager.reset();
        });
        pvtest::drain();
        QJDaemonSettings::instance()->remove("FenceStartDelay");
        QJDaemonSettings::instance()->synchronize();
    }
    static void setStartDelay(double delay) {
        QJDaemonSettings::instance()->set("FenceStartDelay", PVNumber::createDouble(delay));
        QJDaemonSettings::instance()->synchronize();
    }
    // With initialize false the clock does not move, so the manager is still waiting for its start
    // delay when this returns. With true, the clock goes 0.5 s past the zero delay and the drain
    // completes the initialization.
    void make(bool initialize = true) {
        fSilo->sync(
            [&] { fManager = std::make_unique<Manager>(fUniverse, std::make_unique<FakeExternal>(fWorld)); });
        pvtest::drain();
        if (initialize)
            wait(0.5);
    }
    // Registers for all four kinds under one info text: a bundle identifier hears that bundle, an
    // empty text hears every bundle. The drain means that a replay caused by the registration is
    // already in the returned Heard.
    Heard& listen(const std::string& info) {
        fHeards.push_back(std::make_unique<Heard>());
        // Clients keep this raw address. It stays valid when fHeards grows, because the vector
        // holds pointers and not the objects themselves.
        Heard* heard = fHeards.back().get();
        fSilo->sync([&] {
            auto c = ManagerClient::create(*fManager, &onManager, heard, fUniverse);
            for (Notification n : {kNotificationRegionAdded, kNotificationRegionState,
                                   kNotificationRegionEvent, kNotificationRegionRemoved})
                c->registerForNotification(n, QJNotifierData::copyOf(info));
            fClients.push_back(std::move(c));
        });
        pvtest::drain();
        return *heard;
    }
    // Returns after the work has run on the silo and its consequences are drained, so expectations
    // may follow directly.
    template <class F> void on(F&& work) {
        fSilo->sync([&] { work(*fManager); });
        pvtest::drain();
    }
    // The platform description of a device whose provider set is the given one.
    static void useProviders(pvtest::TemporaryRoot& root, int64_t providers) {
        // The property list is written first, then the device description is reloaded, then the
        // cached answers are dropped. In another order a support check could still see the old
        // provider set. A test that calls this drops the caches again at its end, so that its
        // answer does not reach the next test.
        PVDataRef data = PVPropertyListCreateData(
            PVDictionary::create({{"Answers", PVDictionary::create({{"LocationProviders",
                                                                     PVNumber::createSInt64(providers)}})}}),
            kPVPropertyListXMLFormat_v1_0);
        root.writeFile("etc/vantaged/device.plist",
                       std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Advancing the clock makes timers due; the drain runs what they post.
    void wait(double s) {
        clock.advance(s);
        pvtest::drain();
    }
    // The mock beacon provider through the vendor, and a report of it that a zone is inside (one zone
    // tracked), posted as the provider's own.
    std::shared_ptr<QJBTLEBeaconProviderMockProtocol> mockProvider() {
        return fVendor->proxyForService<QJBTLEBeaconProviderMockProtocol>(
            QJBTLEBeaconProvider_Type::kServiceName);
    }
    static void postInside(QJBTLEBeaconProviderMockProtocol& provider, const Region& zone) {
        QJBTLEBeaconProvider_Type::ZoneEvent event;
        event.zone = zone;
        event.state = QJBTLEBeaconProvider_Type::kZoneStateInside;
        // This count is expected to come out as monitoredZonesDevice in the manager's
        // notification.
        event.monitoredZoneCount = 1;
        provider.addProximityZoneEvent(event);
    }
    // Plays the authorization manager by calling the handler directly. A region gets its zone from
    // this and not from addMonitoredRegion.
    void resume(const MonitoredRegions& regions) {
        on([&](Manager& m) { m.onAuthorizationNotification(AuthKind::kNotificationResumeFences, regions); });
    }
    void suspend(const MonitoredRegions& regions) {
        on([&](Manager& m) { m.onAuthorizationNotification(AuthKind::kNotificationSuspendFences, regions); });
    }
    // Plays the beacon provider. The zone has mask 1, the same as the regions made by region(), so
    // it is equal to theirs under the region order; zones is the number of zones the device
    // watches.
    void report(const char* uuid, int32_t state, int32_t zones = 3) {
        QJBTLEBeaconProvider_Type::NotificationData data;
        data.zone = Region(uuid, 0, 0, 1);
        data.state = state;
        data.monitoredZoneCount = zones;
        on([&](Manager& m) {
            m.onBeaconNotification(QJBTLEBeaconProvider_Type::kNotificationZoneTransition, data);
        });
    }

    pvtest::VirtualClockScope clock;
    // Declared before fManager, so it is destroyed after it; the manager's external holds a
    // reference to it.
    World fWorld;
    // The adapter's own silo, so a manager made here can also be used as the working object behind
    // the service.
    std::shared_ptr<QJSilo> fSilo = QJBTLEFenceManagerAdapter::getSilo();
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::unique_ptr<Manager> fManager;
    std::vector<std::unique_ptr<ManagerClient>> fClients;
    // Members are destroyed in reverse order, so these go before fClients. TearDown has emptied
    // fClients by then, and no client is left with the address of a destroyed Heard.
    std::vector<std::unique_ptr<Heard>> fHeards;
};

} // namespace

// The first report moves the zone from unknown to inside, which is no crossing, so both regions
// get a state notice. The second is a crossing: the region with the exit bit gets an event, the
// one without options again a state notice.
TEST_F(BTLEFenceManagerTest, FirstInsideGivesStateNoticesThenOutsideGivesEvents) {
    make();
    Heard& heard = listen("");
    const MonitoredRegion exitOnly = region("exit", 2), none = region("none", 0);
    // The regions are stored as well as resumed, because the client's region count in an event is
    // expected to match the stored ones.
    fWorld.stored = {exitOnly, none};
    resume({exitOnly, none});
    report(kUUID, kRegionStateInside);
    EXPECT_EQ(heard.kindsAndStates(), (std::vector<std::pair<Notification, int32_t>>{
                                          {kNotificationRegionState, 2}, {kNotificationRegionState, 2}}));
    EXPECT_TRUE(fWorld.launched.empty());
    // State notices neither launch the application nor leave a pending record.
    EXPECT_EQ(PVTransaction::count(kPending), 0u);
    heard.items.clear();
    report(kUUID, kRegionStateOutside, 7);
    ASSERT_EQ(heard.items.size(), 2u);
    // Set order: "exit" before "none".
    EXPECT_EQ(heard.items[0].first, kNotificationRegionEvent);
    EXPECT_EQ(heard.items[0].second.state, 4);
    // 2 is the number of stored regions of this bundle, 7 the zone count given to report(). The
    // state notice below carries 0 for the client's count.
    EXPECT_EQ(heard.items[0].second.monitoredRegionsClient, 2);
    EXPECT_EQ(heard.items[0].second.monitoredZonesDevice, 7);
    EXPECT_EQ(heard.items[1].first, kNotificationRegionState);
    EXPECT_EQ(heard.items[1].second.monitoredRegionsClient, 0);
    EXPECT_EQ(fWorld.launched, std::vector<std::string>{kApp});
    // The one event launched the application once and holds one transaction for a client that may
    // register later.
    EXPECT_EQ(PVTransaction::count(kPending), 1u);
}

// Each step starts from the state the step before left. Inside to outside and outside to inside
// are events; a move from or to unknown, or the same state again, is a state notice. The third
// step shows that passing through unknown makes the zone forget it was inside.
TEST_F(BTLEFenceManagerTest, OnlyMovesBetweenKnownStatesAreCrossings) {
    make();
    Heard& heard = listen("");
    resume({region("both", 3)});
    struct Step {
        int32_t state;
        Notification expected;
    } steps[] = {
        {kRegionStateInside, kNotificationRegionState},  {0, kNotificationRegionState}, // unknown
        {kRegionStateInside, kNotificationRegionState},  {kRegionStateInside, kNotificationRegionState},
        {kRegionStateOutside, kNotificationRegionEvent}, {kRegionStateOutside, kNotificationRegionState},
        {kRegionStateInside, kNotificationRegionEvent},
    };
    for (const Step& s : steps) {
        heard.items.clear();
        report(kUUID, s.state);
        ASSERT_EQ(heard.items.size(), 1u) << s.state;
        EXPECT_EQ(heard.items[0].first, s.expected) << s.state;
        // A reported 0 is no region state of its own and arrives as 1, unknown.
        EXPECT_EQ(heard.items[0].second.state, s.state == 0 ? 1 : s.state);
    }
}

// A zone is remembered with its state even with no region on it. Had the inside been lost, the
// later outside would be a move from unknown and give a state notice in place of the event.
TEST_F(BTLEFenceManagerTest, AReportBeforeAnyRegionKeepsItsState) {
    make();
    report(kUUID, kRegionStateInside);
    on([](Manager& m) {
        EXPECT_EQ(m.zoneState(Region(kUUID, 0, 0, 1)), 2);
        EXPECT_EQ(m.zoneRegionCount(Region(kUUID, 0, 0, 1)), 0u);
    });
    Heard& heard = listen("");
    resume({region("late", 3)});
    report(kUUID, kRegionStateOutside);
    EXPECT_EQ(heard.count(kNotificationRegionEvent), 1u) << "the region started from the reported inside";
}

TEST_F(BTLEFenceManagerTest, EachBundleHearsOnlyItsOwnRegions) {
    make();
    Heard& mine = listen(kApp);
    Heard& theirs = listen(kOther);
    Heard& all = listen("");
    // Both regions have the same UUID, so one report produces a notice for each bundle and the
    // registration determines who hears it.
    resume({region("a", 3), region("b", 3, kOther)});
    report(kUUID, kRegionStateInside);
    ASSERT_EQ(mine.items.size(), 1u);
    EXPECT_EQ(mine.items[0].second.region.bundleIdentifier, kApp);
    ASSERT_EQ(theirs.items.size(), 1u);
    EXPECT_EQ(theirs.items[0].second.region.bundleIdentifier, kOther);
    EXPECT_EQ(all.items.size(), 2u);
}

// The zone is reported outside first so that the inside is a real crossing; nobody listens yet,
// and the event stays as a pending record.
TEST_F(BTLEFenceManagerTest, ReplayAtFiveSecondsAndExpiryAtEleven) {
    make();
    resume({region("entry", 1)});
    report(kUUID, kRegionStateOutside);
    report(kUUID, kRegionStateInside);
    EXPECT_EQ(PVTransaction::count(kPending), 1u);
    // Five seconds into the record's ten: a registration for the bundle gets the event again, and
    // doing so does not use the record up.
    wait(5);
    Heard& five = listen(kApp);
    EXPECT_EQ(five.count(kNotificationRegionEvent), 1u);
    Heard& again = listen(kApp);
    EXPECT_EQ(again.count(kNotificationRegionEvent), 1u) << "the record stays within its 10 s";
    Heard& empty = listen("");
    EXPECT_EQ(empty.count(kNotificationRegionEvent), 0u) << "an empty registration gets no replay";
    // The record goes, and its transaction with it, once its 10 s are over, with no registration needed.
    wait(6);
    EXPECT_EQ(PVTransaction::count(kPending), 0u);
    on([](Manager& m) { EXPECT_EQ(m.pendingRecordCount(), 0u); });
    Heard& eleven = listen(kApp);
    EXPECT_EQ(eleven.count(kNotificationRegionEvent), 0u);
}

// The two regions with option 4 are announced again when the display comes on; "quiet" has the
// entry bit alone and stays silent although it is inside.
TEST_F(BTLEFenceManagerTest, DisplayOnReannouncesInsideRegions) {
    make();
    resume({region("one", 4), region("two", 4, kApp, kUUID2), region("quiet", 1)});
    report(kUUID, kRegionStateInside);
    report(kUUID2, kRegionStateInside);
    // Registered after the reports, so the notices of going inside are not counted.
    Heard& heard = listen("");
    on([](Manager& m) { m.onDaemonStatusNotification(10, true); });
    EXPECT_EQ(heard.count(kNotificationRegionState), 2u);
    // Two regions leave two pending records, but both belong to one bundle, which is launched
    // once.
    on([](Manager& m) { EXPECT_EQ(m.pendingRecordCount(), 2u); });
    EXPECT_EQ(fWorld.launched, std::vector<std::string>{kApp});
    // Display off, and display on while nothing is inside, send nothing.
    heard.items.clear();
    on([](Manager& m) { m.onDaemonStatusNotification(10, false); });
    report(kUUID, kRegionStateOutside);
    report(kUUID2, kRegionStateOutside);
    heard.items.clear();
    // The log line shows that the notification was handled, so an empty list means that nothing
    // qualified and not that nothing ran.
    pvtest::LogCapture log;
    on([](Manager& m) { m.onDaemonStatusNotification(10, true); });
    EXPECT_TRUE(heard.items.empty());
    EXPECT_TRUE(log.contains("Lum: Received display on notification"));
}

// A delay of 100 s keeps the manager uninitialized for the first four requests. Each is still
// answered, with an unknown state and an error: codes 1 and 2 come through as they are, 5 becomes
// 3, and code 0 gives 3 as well because initialization has not happened.
TEST_F(BTLEFenceManagerTest, StateRequests) {
    setStartDelay(100);
    make(false);
    Heard& heard = listen("");
    const MonitoredRegion r = region("desk", 3);
    struct Case {
        const char* what;
        int32_t code;
        int32_t error;
    } before[] = {{"before initialization", 0, 3}, {"code 2", 2, 2}, {"code 1", 1, 1}, {"code 5", 5, 3}};
    for (const Case& c : before) {
        fWorld.code = c.code;
        heard.items.clear();
        on([&](Manager& m) { m.requestRegionState(r); });
        ASSERT_EQ(heard.items.size(), 1u) << c.what;
        EXPECT_EQ(heard.items[0].first, kNotificationRegionState);
        EXPECT_EQ(heard.items[0].second.error, c.error) << c.what;
        EXPECT_EQ(heard.items[0].second.state, 1) << c.what;
    }
    fWorld.code = 0;
    // Half a second past the delay of 100 s; the sources are attached exactly once.
    wait(100.5);
    EXPECT_EQ(fWorld.sourcesAttached, 1);
    resume({r});
    report(kUUID, kRegionStateOutside);
    // Removes the notice caused by the report, so the one item left is the answer to the request.
    heard.items.clear();
    on([&](Manager& m) { m.requestRegionState(r); });
    ASSERT_EQ(heard.items.size(), 1u);
    EXPECT_EQ(heard.items[0].second.error, 0);
    EXPECT_EQ(heard.items[0].second.state, 4);
}

// Requests to the provider are counted per region, while the zone is shared. Resuming a twice
// makes one request, b makes the second for the same zone, and suspending each makes one removal.
TEST_F(BTLEFenceManagerTest, ResumesAndSuspensionsReachTheProviderOncePerRegion) {
    make();
    const MonitoredRegion a = region("a", 3), b = region("b", 3);
    suspend({a});
    EXPECT_TRUE(fWorld.zonesRemoved.empty()) << "never resumed";
    resume({a});
    resume({a});
    EXPECT_EQ(fWorld.zonesAdded.size(), 1u);
    resume({b});
    EXPECT_EQ(fWorld.zonesAdded.size(), 2u) << "one request per region of a zone";
    suspend({a});
    // b still uses the zone, so it must remain after a has gone.
    on([](Manager& m) { EXPECT_EQ(m.zoneCount(), 1u); });
    suspend({b});
    EXPECT_EQ(fWorld.zonesRemoved.size(), 2u);
    on([](Manager& m) { EXPECT_EQ(m.zoneCount(), 0u); });
}

// Three calls give three notices. The removal that comes before an add sends none of its own, and
// a refused request is still answered, with error 3.
TEST_F(BTLEFenceManagerTest, AddAndRemoveGoThroughTheAuthorizationManager) {
    make();
    Heard& heard = listen(kApp);
    const MonitoredRegion r = region("desk", 3);
    on([&](Manager& m) { m.addMonitoredRegion(r); });
    EXPECT_EQ(fWorld.removed.size(), 1u) << "removed before every add";
    EXPECT_EQ(fWorld.added.size(), 1u);
    fWorld.addAnswer = false;
    on([&](Manager& m) { m.addMonitoredRegion(r); });
    fWorld.removeAnswer = false;
    on([&](Manager& m) { m.removeMonitoredRegion(r); });
    ASSERT_EQ(heard.items.size(), 3u);
    EXPECT_EQ(heard.items[0].second.error, 0);
    EXPECT_EQ(heard.items[1].second.error, 3);
    EXPECT_EQ(heard.items[2].first, kNotificationRegionRemoved);
    EXPECT_EQ(heard.items[2].second.error, 3);
    on([](Manager& m) { EXPECT_EQ(m.zoneCount(), 0u) << "the zone comes only with a resume"; });
}

// All three regions are inside. "exit" has options 10, which is 8 + 2 and holds neither the entry
// bit 1 nor the display bit 4, so its bundle is left out.
TEST_F(BTLEFenceManagerTest, EnteredRegionQuery) {
    make();
    resume(
        {region("entry", 1), region("exit", 10, kOther), region("display", 4, "com.example.third", kUUID2)});
    report(kUUID, kRegionStateInside);
    report(kUUID2, kRegionStateInside);
    std::set<std::string> bundles;
    on([&](Manager& m) {
        m.queryBundleIdentifiersWithEnteredRegions([&](std::set<std::string> b) { bundles = b; });
    });
    EXPECT_EQ(bundles, (std::set<std::string>{kApp, "com.example.third"}));
}

// The reauthorization request at 100 s starts the manager ahead of its 180 s delay.
TEST_F(BTLEFenceManagerTest, StartDelayAndTheReauthorizationRequest) {
    setStartDelay(180);
    make(false);
    wait(100);
    EXPECT_EQ(fWorld.sourcesAttached, 0);
    pvtest::LogCapture log;
    on([](Manager& m) { m.onClientManagerNotification(7); });
    EXPECT_EQ(fWorld.sourcesAttached, 1);
    EXPECT_TRUE(log.contains("Lum: Reauthorization requested, forcing initialization"));
    on([](Manager& m) { m.onClientManagerNotification(7); });
    EXPECT_TRUE(log.contains("Lum: Already initialized"));
    // Now at 200 s, past the original start time: the start that was due at 180 s must not attach
    // the sources again.
    wait(100);
    EXPECT_EQ(fWorld.sourcesAttached, 1);
}

TEST_F(BTLEFenceManagerTest, TheServiceObjectAnswersThroughTheVendor) {
    pvtest::TemporaryRoot root;
    // Support depends on the platform's provider set, so the same process answers no and then yes
    // after the caches are dropped.
    useProviders(root, QJPlatformInfo::kProviderLocationSimulated);
    EXPECT_FALSE(QJBTLEFenceManagerAdapter::isSupported());
    useProviders(root, QJPlatformInfo::kProviderBeaconFence);
    ASSERT_TRUE(QJBTLEFenceManagerAdapter::isSupported());
    make();
    fWorld.stored = {region("desk", 3)};
    QJBTLEFenceManagerAdapter::registerServiceClass();
    // The service object now uses the fixture's manager, and its answers come from fWorld.stored.
    QJBTLEFenceManagerAdapter::setWorkingObjectForTesting(fManager.get());
    auto proxy = fVendor->proxyForService<QJBTLEFenceManagerProtocol>(kServiceName);
    ASSERT_TRUE(proxy);
    EXPECT_TRUE(proxy->syncgetHasMonitoredRegions(kApp));
    EXPECT_FALSE(proxy->syncgetHasMonitoredRegions(kOther));
    EXPECT_EQ(proxy->syncgetMonitoredRegionsForClient(kApp).size(), 1u);
    EXPECT_TRUE(proxy->syncgetMonitoredRegionsForClient(kOther).empty());
    // The service is retired and drained while the manager still exists; after that the raw
    // pointer to it is cleared, before TearDown destroys the manager.
    fVendor->retireServiceWithName(kServiceName);
    pvtest::drain();
    QJBTLEFenceManagerAdapter::setWorkingObjectForTesting(nullptr);
    QJPlatformInfo::resetCachesForTesting();
}

// The service's own clients: each typed client asks the vendor for the service and registers with its
// bundle (or nothing, which is every bundle); requests queued with doAsync and the entered-region query
// go through the same proxy.
TEST_F(BTLEFenceManagerTest, TypedClientsOfTheServiceHearTheirBundlesRegions) {
    pvtest::TemporaryRoot root;
    useProviders(root, QJPlatformInfo::kProviderBeaconFence);
    make();
    QJBTLEFenceManagerAdapter::registerServiceClass();
    QJBTLEFenceManagerAdapter::setWorkingObjectForTesting(fManager.get());
    // The clients live on another silo than the manager, so notifications and the query's reply
    // have to cross from one to the other.
    auto clientSilo = QJDispatchSilo::create("BTLEFenceProbeClientSilo");
    auto clientUniverse = std::make_shared<QJIntersiloUniverse>(clientSilo, fVendor);
    Heard mine, every;
    std::unique_ptr<Client> mineClient, everyClient;
    clientSilo->sync([&] {
        mineClient = Client::create(&onManager, &mine, clientUniverse);
        everyClient = Client::create(&onManager, &every, clientUniverse);
        for (Notification n :
             {kNotificationRegionAdded, kNotificationRegionEvent, kNotificationRegionState}) {
            mineClient->registerForNotification(n, QJNotifierData::copyOf(std::string(kApp)));
            // No info at all hears every bundle, like an empty text in listen().
            everyClient->registerForNotification(n);
        }
    });
    pvtest::drain();
    auto proxy = fVendor->proxyForService<QJBTLEFenceManagerProtocol>(kServiceName);
    ASSERT_TRUE(proxy);
    const MonitoredRegion theirs = region("b", 3, kOther);
    // The region is captured by value because the work is queued and runs later on the manager's
    // silo.
    proxy->doAsyncOnBTLEFenceManager([theirs](QJBTLEFenceManager& m) { m.addMonitoredRegion(theirs); });
    pvtest::drain();
    EXPECT_TRUE(mine.items.empty());
    ASSERT_EQ(every.count(kNotificationRegionAdded), 1u);
    EXPECT_EQ(fWorld.added.size(), 1u);
    resume({region("a", 3), theirs});
    report(kUUID, kRegionStateInside);
    ASSERT_EQ(mine.count(kNotificationRegionState), 1u);
    EXPECT_EQ(mine.items.back().second.region.bundleIdentifier, kApp);
    EXPECT_EQ(every.count(kNotificationRegionState), 2u);
    // The least a proxy needs as its delegate. Registering it with clientSilo names the silo on
    // which replies are to run.
    struct Caller : QJIntersiloProxyDelegateProtocol {
        bool valid() const override { return true; }
        void setValid(bool) override {}
    };
    auto caller = std::make_shared<Caller>();
    proxy->registerDelegate(caller, clientSilo);
    // Optional, so that a reply that did not come differs from a reply with an empty set.
    std::optional<std::set<std::string>> entered;
    bool onCaller = false;
    proxy->queryBundleIdentifiersWithEnteredRegionsWithReply(
        QJReply<void(QJBundleIdentifierSet)>([&](QJBundleIdentifierSet bundles) {
            entered = bundles;
            onCaller = clientSilo->queue()->isCurrent();
        }));
    pvtest::drain();
    EXPECT_EQ(entered, (std::set<std::string>{kApp, kOther}));
    EXPECT_TRUE(onCaller);
    // The clients are destroyed on the silo they were made on, before the service they use is
    // retired.
    clientSilo->sync([&] {
        mineClient.reset();
        everyClient.reset();
    });
    proxy.reset();
    fVendor->retireServiceWithName(kServiceName);
    pvtest::drain();
    QJBTLEFenceManagerAdapter::setWorkingObjectForTesting(nullptr);
    QJPlatformInfo::resetCachesForTesting();
}

// The process's own manager: every service object adopts the one made first, and keeps it (with its
// zones) until an end of service shuts it down.
TEST_F(BTLEFenceManagerTest, ServiceObjectsOfOneProcessAdoptOneManager) {
    pvtest::TemporaryRoot root;
    useProviders(root, QJPlatformInfo::kProviderBeaconFence);
    QJBTLEFenceManagerAdapter::registerServiceClass();
    // Without a working object set by the test, the service has to use the process's own manager.
    QJBTLEFenceManagerAdapter::setWorkingObjectForTesting(nullptr);
    // Returns the address for comparison and lets its proxy go. A null result means that the
    // vendor gave no proxy.
    auto managerOf = [](const std::shared_ptr<QJServiceVendor>& vendor) {
        QJBTLEFenceManager* seen = nullptr;
        auto proxy = vendor->proxyForService<QJBTLEFenceManagerProtocol>(kServiceName);
        if (proxy)
            proxy->syncgetDoSyncOnBTLEFenceManager([&](QJBTLEFenceManager& m) { seen = &m; });
        return seen;
    };
    // Two vendors ask for the service separately, so an equal address shows that the manager
    // belongs to the process and not to one service object.
    auto first = QJServiceVendor::create(), second = QJServiceVendor::create();
    QJBTLEFenceManager* one = managerOf(first);
    ASSERT_NE(one, nullptr);
    auto proxy = second->proxyForService<QJBTLEFenceManagerProtocol>(kServiceName);
    ASSERT_TRUE(proxy);
    // The zone is made through the second vendor's proxy. It is counted after another proxy has
    // come and gone, so the manager must have kept it.
    proxy->syncgetDoSyncOnBTLEFenceManager([](QJBTLEFenceManager& m) {
        static_cast<Manager&>(m).onAuthorizationNotification(AuthKind::kNotificationResumeFences,
                                                             {region("desk", 3)});
    });
    EXPECT_EQ(managerOf(second), one);
    size_t zones = 0;
    proxy->syncgetDoSyncOnBTLEFenceManager(
        [&](QJBTLEFenceManager& m) { zones = static_cast<Manager&>(m).zoneCount(); });
    EXPECT_EQ(zones, 1u);
    EXPECT_FALSE(proxy->syncgetHasMonitoredRegions(kApp)) << "no authorization manager to ask";
    EXPECT_TRUE(proxy->syncgetMonitoredRegionsForClient(kApp).empty());
    proxy.reset();
    second->retireAllServices();
    first->retireAllServices();
    pvtest::drain();
    // An end of service leaves that manager silent; the next service object makes a working one.
    auto third = QJServiceVendor::create();
    QJBTLEFenceManager* next = managerOf(third);
    ASSERT_NE(next, nullptr);
    // Starts as true, so the test fails if the call below does not run. The flag is checked and
    // not the address, since a different address would not show that the new manager works.
    bool shutDown = true;
    third->proxyForService<QJBTLEFenceManagerProtocol>(kServiceName)
        ->syncgetDoSyncOnBTLEFenceManager([&](QJBTLEFenceManager& m) { shutDown = m.isShutdown(); });
    EXPECT_FALSE(shutDown);
    third->retireAllServices();
    pvtest::drain();
    QJPlatformInfo::resetCachesForTesting();
}

TEST_F(BTLEFenceManagerTest, TheDaemonSideWatchesZonesAtTheBeaconProviderAndHearsItsTransitions) {
    // A run loop that is already set is kept.
    if (!QJCommonGetRunLoop())
        QJCommonSetRunLoop(PVRunLoop::main());
    QJBTLEBeaconProviderAdapter::registerServiceClass();
    QJBTLEBeaconProviderMockAdapter::registerServiceClass();
    // The manager's side asks for the provider under its usual name and gets the mock, so both
    // service classes are registered first.
    fVendor->setServiceReplacementMap(
        {{QJBTLEBeaconProvider_Type::kServiceName, QJBTLEBeaconProvider_Type::kMockServiceName}},
        QJServiceVendor::kMissBehaviorSameName);
    make();
    Heard& heard = listen("");
    // Without a region on the zone the report would change the zone's state but give no notice to
    // count.
    resume({region("desk", 3)});
    // The fixture's manager keeps its fake external; this second, real one is attached to it by
    // hand. Zones added through it reach the mock provider, whose reports come back to the same
    // manager.
    std::unique_ptr<Manager::External> daemonSide = Manager::makeDaemonExternal(fUniverse);
    const Region zone(kUUID, 0, 0, 1);
    bool added = false;
    on([&](Manager& m) {
        daemonSide->attachClientManager(m);
        daemonSide->attachSources(m);
        added = daemonSide->addProximityZone(zone);
    });
    EXPECT_TRUE(added);

    auto provider = mockProvider();
    ASSERT_TRUE(provider);
    // Capturing starts before the report is posted, or the activity line would be missed.
    pvtest::LogCapture notifier({std::nullopt, "Notifier"}, kPVLogTypeDebug);
    postInside(*provider, zone);
    pvtest::drain();
    on([&](Manager& m) { EXPECT_EQ(m.zoneState(zone), kRegionStateInside); });
    ASSERT_EQ(heard.count(kNotificationRegionState), 1u);
    EXPECT_EQ(heard.items.back().second.monitoredZonesDevice, 1);
    // The provider's report is handled inside the handler's own notifier activity.
    EXPECT_TRUE(notifier.contains("\"msg\":\"QJBTLEFenceManagerConcrete::onBeaconNotification\""))
        << ::testing::PrintToString(notifier.lines());

    // The zone is removed and the sources detached while the manager is alive; the object is then
    // destroyed on the silo it worked on, before the vendor's services are retired.
    on([&](Manager&) {
        EXPECT_TRUE(daemonSide->removeProximityZone(zone));
        daemonSide->detach();
    });
    provider.reset();
    fSilo->sync([&] { daemonSide.reset(); });
    fVendor->retireAllServices();
    pvtest::drain();
}

TEST_F(BTLEFenceManagerTest, TheDaemonSidesZonesReachTheScannerOfTheProvider) {
    pvsim::Bluetooth::reset();
    pvsim::Bluetooth::resetProximity();
    QJBTLEBeaconProviderAdapter::registerServiceClass();
    // With no provider set by the test, the service runs its own over the simulated Bluetooth.
    QJBTLEBeaconProviderAdapter::setProviderForTesting(nullptr);
    make();
    Heard& heard = listen("");
    resume({region("desk", 3)});
    // The radio is on before the zone is added, so the provider can act on the zone at once.
    pvsim::Bluetooth::setPowered(true);
    pvtest::drain();
    std::unique_ptr<Manager::External> daemonSide = Manager::makeDaemonExternal(fUniverse);
    const Region zone(kUUID, 0, 0, 1);
    bool added = false;
    on([&](Manager& m) {
        daemonSide->attachClientManager(m);
        daemonSide->attachSources(m);
        added = daemonSide->addProximityZone(zone);
    });
    EXPECT_TRUE(added);
    pvtest::drain();
    // The zone went to the zone tracker or started a best-effort scan; either way a beacon of its UUID
    // puts it inside.
    EXPECT_TRUE(!pvsim::Bluetooth::trackedZones().empty() || !pvsim::Bluetooth::scannedBeaconTypes().empty());
    // Serves the case in which the provider is scanning for beacons itself.
    pvsim::Bluetooth::BeaconAdvertisement beacon;
    beacon.types = {kYBPuckCompany, kYBPuckBeaconNoRanging};
    beacon.uuid = PVProximityUUIDFromText(kUUID);
    beacon.major = 7;
    beacon.minor = 8;
    pvsim::Bluetooth::advertiseBeacon(beacon);
    const PVProximityUUID uuid = *PVProximityUUIDFromText(kUUID);
    std::vector<uint8_t> identity(uuid.begin(), uuid.end());
    // Serves the case in which the zone is tracked. The identity is the 16 UUID bytes followed by
    // both numbers with the high byte first: 7 becomes 0, 7 and 8 becomes 0, 8, which makes 20
    // bytes.
    identity.insert(identity.end(), {0, 7, 0, 8});
    pvsim::Bluetooth::enterZonesOf(identity);
    pvtest::drain();
    wait(1.0);
    on([&](Manager& m) { EXPECT_EQ(m.zoneState(zone), kRegionStateInside); });
    // At least one, because the number of reports may depend on which of the two ways found the
    // beacon.
    EXPECT_GE(heard.count(kNotificationRegionState), 1u);

    on([&](Manager&) {
        EXPECT_TRUE(daemonSide->removeProximityZone(zone));
        daemonSide->detach();
    });
    fSilo->sync([&] { daemonSide.reset(); });
    fVendor->retireAllServices();
    pvtest::drain();
    pvsim::Bluetooth::reset();
    pvsim::Bluetooth::resetProximity();
}

namespace {
// The authorization manager's neighbours: every bundle may monitor beacon regions, nothing is switched off.
class AllowingAuthorizationExternal : public QJBeaconFenceAuthorizationManager::External {
public:
    void attach(QJBeaconFenceAuthorizationManager&) override {}
    void detach() override {}
    QJClientManagerAuthorizationContextRef authorizationContextOf(const std::string&) override {
        return QJClientManagerAuthorizationContext::initWithInUseLevel(0, 0, 1);
    }
    int32_t authorizationOf(const std::string&, uint64_t) override { return 0; }
    bool airplaneMode(bool& airplane) override {
        airplane = false;
        return true;
    }
    void setClientRegionActive(const QJClientManager_Type::Name&, bool) override {}
    int locationServicesState() override { return 1; }
};
} // namespace

// The manager as the daemon makes it (its own daemon side), with the authorization manager's service and
// the mock provider through the vendor: an added region is stored, resumed back to the manager and its
// zone watched; the provider's report reaches it; a removal suspends it and the zone goes.
TEST_F(BTLEFenceManagerTest, ARegionTravelsThroughTheAuthorizationManagersServiceToTheProviderAndBack) {
    if (!QJCommonGetRunLoop())
        QJCommonSetRunLoop(PVRunLoop::main());
    useProviders(fTestRoot, QJPlatformInfo::kProviderBeaconFence);
    QJBTLEBeaconProviderAdapter::registerServiceClass();
    QJBTLEBeaconProviderMockAdapter::registerServiceClass();
    fVendor->setServiceReplacementMap(
        {{QJBTLEBeaconProvider_Type::kServiceName, QJBTLEBeaconProvider_Type::kMockServiceName}},
        QJServiceVendor::kMissBehaviorSameName);
    QJBeaconFenceAuthorizationManagerAdapter::registerServiceClass();
    auto authSilo = QJBeaconFenceAuthorizationManagerAdapter::getSilo();
    auto authUniverse = std::make_shared<QJIntersiloUniverse>(authSilo, fVendor);
    std::shared_ptr<QJBeaconFenceAuthorizationManager> authorization;
    // The authorization manager is made, and later destroyed, on its own silo.
    authSilo->sync([&] {
        authorization = std::make_shared<QJBeaconFenceAuthorizationManager>(
            authUniverse, std::make_unique<AllowingAuthorizationExternal>());
    });
    QJBeaconFenceAuthorizationManagerAdapter::setWorkingObjectForTesting(authorization.get());

    // The constructor without an external is used in place of make(), which would install the fake
    // one. TearDown's cleanup is therefore repeated at the end of this test, in the order the
    // services need.
    fSilo->sync([&] { fManager = std::make_unique<Manager>(fUniverse); });
    wait(0.5);
    ASSERT_TRUE(fManager->isInitialized());
    Heard& heard = listen("");
    const Region zone(kUUID, 0, 0, 1);
    on([&](Manager& m) { m.addMonitoredRegion(region("desk", 3)); });
    // The request crosses to the authorization manager's silo and comes back as a resume; half a
    // second of virtual time lets both directions finish.
    wait(0.5);
    ASSERT_EQ(heard.count(kNotificationRegionAdded), 1u);
    EXPECT_EQ(heard.items.front().second.error, kErrorNone);
    // Adding alone makes no zone, so a region counted here must have come back from the
    // authorization manager.
    on([&](Manager& m) { EXPECT_EQ(m.zoneRegionCount(zone), 1u) << "resumed by the authorization manager"; });

    auto provider = mockProvider();
    ASSERT_TRUE(provider);
    postInside(*provider, zone);
    wait(0.5);
    on([&](Manager& m) { EXPECT_EQ(m.zoneState(zone), kRegionStateInside); });

    // A newly made record serves as well as the first one, since owner and identifier name the
    // region.
    on([&](Manager& m) { m.removeMonitoredRegion(region("desk", 3)); });
    wait(0.5);
    ASSERT_EQ(heard.count(kNotificationRegionRemoved), 1u);
    EXPECT_EQ(heard.items.back().second.error, kErrorNone);
    on([&](Manager& m) { EXPECT_EQ(m.zoneCount(), 0u) << "suspended by the authorization manager"; });

    // The proxy, the clients and the manager go first, then the services, and the authorization
    // manager last, because the others call it. Its pointer is cleared from the adapter before the
    // object is destroyed. fManager is null afterwards, which TearDown allows for.
    provider.reset();
    fSilo->sync([&] {
        fClients.clear();
        fManager->shutdown();
        fManager.reset();
    });
    fVendor->retireAllServices();
    pvtest::drain();
    QJBeaconFenceAuthorizationManagerAdapter::setWorkingObjectForTesting(nullptr);
    authSilo->sync([&] {
        authorization->shutdown();
        authorization.reset();
    });
    pvtest::drain();
    QJPlatformInfo::resetCachesForTesting();
}
