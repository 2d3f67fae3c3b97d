// The beacon region authorization manager on a silo of its own, with a stand-in for the authorization
// cache, the client manager and the daemon status: the per-bundle limit, exceptions and their
// combinations, the operation codes, on-behalf bundles, the replay to a registering client, uninstalls,
// the test bench bundle, and the service object through the vendor.
#include "Daemon/Core/Fence/QJBeaconFenceAuthorizationManager.h"

#include "Daemon/Core/ClientManagement/QJClientAuthorization.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"
#include "Daemon/Core/Fence/QJBeaconFenceAuthorizationManagerAdapter.h"
#include "Daemon/Core/Fence/QJBeaconFenceDatabase.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderAdapter.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

using namespace QJBeaconFenceAuthorizationManager_Type;
using QJBTLEBeaconRegion_Type::MonitoredRegion;
using QJBTLEBeaconRegion_Type::MonitoredRegions;
using Manager = QJBeaconFenceAuthorizationManager;

namespace {
constexpr const char* kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
constexpr const char* kApp = "com.example.app";

struct World {
    std::mutex lock;
    std::map<std::string, QJClientManagerAuthorizationContextRef> contexts;
    std::map<std::string, int32_t> results;
    std::map<std::string, bool> icon;
    int locationServices = 1;
    bool airplane = false;
    bool airplaneKnown = true;
};

class FakeExternal : public Manager::External {
public:
    explicit FakeExternal(World& world) : w(world) {}
    void attach(Manager&) override {}
    void detach() override {}
    // A bundle without an entry gets a null context, which is how a bundle unknown to the
    // authorization cache is played; com.example.nobody in OperationCodes relies on it.
    QJClientManagerAuthorizationContextRef authorizationContextOf(const std::string& key) override {
        std::lock_guard<std::mutex> g(w.lock);
        auto it = w.contexts.find(key);
        return it == w.contexts.end() ? nullptr : it->second;
    }
    // A key without an entry answers 4, so a test that sets a context but no result gets 4 here as
    // well. The on-behalf bundle com.example.x gets its refusal from this default.
    int32_t authorizationOf(const std::string& key, uint64_t) override {
        std::lock_guard<std::mutex> g(w.lock);
        auto it = w.results.find(key);
        return it == w.results.end() ? 4 : it->second;
    }
    // The return value says whether the status answered at all, and the mode itself goes into the
    // out parameter. With airplaneKnown false the parameter is still written, so the caller has to
    // go by the return value.
    bool airplaneMode(bool& airplane) override {
        airplane = w.airplane;
        return w.airplaneKnown;
    }
    // Keeps just the last state reported for each client. The tests read the map with operator[],
    // which gives false for a client that was never reported, so a false alone does not prove that
    // a report came.
    void setClientRegionActive(const QJClientManager_Type::Name& client, bool active) override {
        std::lock_guard<std::mutex> g(w.lock);
        w.icon[client.key()] = active;
    }
    int locationServicesState() override { return w.locationServices; }
    // Held by reference, so the World has to outlive the manager that owns this object; the
    // fixture declares fWorld ahead of fManager and drops the manager in TearDown.
    World& w;
};

// Every notification one client received, in order of arrival, each with its own copy of the
// region list. Tests clear it before the step they measure, so that sizes and indexes count from
// that step.
struct Heard {
    std::vector<std::pair<Notification, MonitoredRegions>> items;
};
// The context is the Heard given to the client's constructor, which is how several clients in one
// test keep separate records. That Heard must live longer than its client.
void onManager(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, data.regions});
}

class ObjectClient : public Notifier::Client {
public:
    ObjectClient(Notifier& notifier, Callback callback, void* context,
                 const std::shared_ptr<QJIntersiloUniverse>& universe)
        : Notifier::Client(notifier, callback, context, universe) {}
};

class BeaconAuthorizationTest : public qjsqlitetest::SqliteTest {
protected:
    // Each test starts with kApp authorized in fWorld. This counts only for managers made by
    // make(); those from makeWithDaemonSide() ask the real services and do not know the bundle.
    void SetUp() override {
        SqliteTest::SetUp();
        allow(kApp);
    }
    // The client goes first because it was built on a reference to the manager, then the manager
    // is shut down before its last fixture reference is dropped, all on the silo. fManager is
    // already null when a test called endDaemonSide() or made no manager. The drain lets blocks
    // still queued finish before the base fixture tears down.
    void TearDown() override {
        onSilo([&] {
            fClient.reset();
            if (fManager)
                fManager->shutdown();
            fManager.reset();
        });
        pvtest::drain();
        SqliteTest::TearDown();
    }
    void make(bool listen = true) {
        onSilo([&] {
            fManager = std::make_shared<Manager>(fUniverse, std::make_unique<FakeExternal>(fWorld));
            if (listen) {
                fClient = std::make_unique<ObjectClient>(*fManager, &onManager, &fHeard, fUniverse);
                fClient->registerForNotification(kNotificationResumeFences);
                fClient->registerForNotification(kNotificationSuspendFences);
            }
        });
        pvtest::drain();
        // Registering is itself answered with a replay, even when no region is stored. Without
        // this clear the first entry a test sees would be that empty list and every expected count
        // would be off.
        fHeard.items.clear();
    }
    // Blocks until the block has run, which is why callers can capture locals by reference and
    // read the results straight afterwards.
    void onSilo(PVBlock block) { fSilo->sync(std::move(block)); }
    // The manager with the daemon's side, among the real client manager, authorization cache, daemon
    // status, application monitor and beacon provider (simulated Bluetooth, on; airplane mode off; the
    // location-services switch on); the test listens to its suspensions.
    void makeWithDaemonSide() {
        // A run loop that is already set is kept; the main one is installed only when there is
        // none.
        if (!QJCommonGetRunLoop())
            QJCommonSetRunLoop(PVRunLoop::main());
        // The simulated radio and the switch are put in place before the services and the manager
        // exist, so the manager has no exception to find when it starts.
        pvsim::Bluetooth::reset();
        pvsim::Bluetooth::setPowered(true);
        pvsim::Radio::reset();
        qjtest::setLocationServices(true);
        QJClientManagerAdapter::registerServiceClass();
        QJClientAuthorizationCache::registerServiceClass();
        QJDaemonStatusAdapter::registerServiceClass();
        QJAppMonitorRegisterService();
        QJBTLEBeaconProviderAdapter::registerServiceClass();
        QJBTLEBeaconProviderAdapter::setProviderForTesting(nullptr);
        onSilo([&] {
            // Without an External argument the manager brings its own, so the services registered
            // above have to be there first.
            fManager = std::make_shared<Manager>(fUniverse);
            fClient = std::make_unique<ObjectClient>(*fManager, &onManager, &fHeard, fUniverse);
            // Unlike make(), this does not clear fHeard afterwards. What the registration brought
            // stays in the list, so the tests clear it themselves after adding their regions.
            fClient->registerForNotification(kNotificationSuspendFences);
        });
        pvtest::drain();
    }
    // The manager is shut down before the services it uses are retired, and the simulated radios
    // are reset last so that the next test does not inherit a powered-off or airplane state. It
    // leaves fManager null, which TearDown allows for.
    void endDaemonSide() {
        onSilo([&] {
            fClient.reset();
            fManager->shutdown();
            fManager.reset();
        });
        fVendor->retireAllServices();
        pvtest::drain();
        pvsim::Bluetooth::reset();
        pvsim::Radio::reset();
    }
    // Sets the context and the plain result together so that the two answers agree. The defaults,
    // mask 1 and result 0, authorize the bundle; allow(kApp, 0, 2) takes the authorization away. A
    // running manager notices the change when clientNotification(2, bundle) follows.
    void allow(const std::string& bundle, uint32_t mask = 1, int32_t result = 0) {
        fWorld.contexts[bundle] = QJClientManagerAuthorizationContext::initWithInUseLevel(0, result, mask);
        fWorld.results[bundle] = result;
    }
    static MonitoredRegion region(const std::string& bundle, const std::string& id,
                                  const std::string& onBehalf = "") {
        MonitoredRegion r;
        r.proximityUUID = kUUID;
        // The bit for the proximity UUID. The store's cleaning treats a row without it as invalid,
        // for example one with mask 6, so a region needs it to be kept.
        r.definitionMask = 1;
        r.options = 3;
        r.bundleIdentifier = bundle;
        r.identifier = id;
        r.onBehalfBundleIdentifier = onBehalf;
        return r;
    }
    // True means that the region was stored, not that it was resumed: a region added under an
    // exception, or for an unauthorized bundle, also gives true. The drain comes before the
    // return, so any notification the add caused is already in fHeard.
    bool add(const MonitoredRegion& r) {
        bool ok = false;
        onSilo([&] { ok = fManager->addFence(r); });
        pvtest::drain();
        return ok;
    }
    template <class F> void run(F&& f) {
        onSilo([&] { f(*fManager); });
        pvtest::drain();
    }
    // Hands the manager a client manager notification directly. The tests use 1 for an uninstall,
    // 2 for a changed authorization and 4 for the location-services switch. For 4 the key is
    // empty, and second carries the new state, 1 for on and 0 for off.
    void clientNotification(int32_t n, const std::string& key, int32_t second = 0) {
        QJClientManager_Type::NotificationData data;
        data.name = QJClientManager_Type::Name::fromKey(key);
        data.second = second;
        run([&](Manager& m) { m.onClientManagerNotification(n, data); });
    }
    // The device profile's provider set (none: the hardware's).
    void useProviders(std::optional<int64_t> providers) {
        PVDictionaryRef answers = PVDictionary::create({});
        if (providers)
            answers = PVDictionary::create({{"LocationProviders", PVNumber::createSInt64(*providers)}});
        PVDataRef data = PVPropertyListCreateData(PVDictionary::create({{"Answers", answers}}),
                                                  kPVPropertyListXMLFormat_v1_0);
        root.writeFile("etc/vantaged/device.plist",
                       std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        // Both steps are needed after the file is written: the reload makes the device read the
        // new profile, and the reset drops what QJPlatformInfo kept from the old one.
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Keeps the order of the list, so comparing the result with a vector checks the order of the
    // regions as well as which ones are there.
    static std::vector<std::string> ids(const MonitoredRegions& regions) {
        std::vector<std::string> out;
        for (const auto& r : regions)
            out.push_back(r.identifier);
        return out;
    }

    World fWorld;
    Heard fHeard;
    // The adapter's own silo, so a manager made here can also serve as the adapter's working
    // object without moving to another silo.
    std::shared_ptr<QJSilo> fSilo = QJBeaconFenceAuthorizationManagerAdapter::getSilo();
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    // Built from the two members above, so it has to stay declared after them: members are
    // initialized in the order of declaration.
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::shared_ptr<Manager> fManager;
    std::unique_ptr<ObjectClient> fClient;
};

} // namespace

TEST_F(BeaconAuthorizationTest, AnAddedRegionIsResumedAndRemovedOneSuspended) {
    make();
    ASSERT_TRUE(add(region(kApp, "desk")));
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationResumeFences);
    EXPECT_EQ(ids(fHeard.items[0].second), std::vector<std::string>{"desk"});
    EXPECT_TRUE(fWorld.icon[kApp]);
    bool removed = false;
    run([&](Manager& m) { removed = m.removeFence(region(kApp, "desk")); });
    EXPECT_TRUE(removed);
    // The list was not cleared after the add, so entry 0 is still the resumption and entry 1 is
    // the suspension.
    ASSERT_EQ(fHeard.items.size(), 2u);
    EXPECT_EQ(fHeard.items[1].first, kNotificationSuspendFences);
    EXPECT_FALSE(fWorld.icon[kApp]) << "no region of its own left";
    run([&](Manager& m) { removed = m.removeFence(region(kApp, "desk")); });
    EXPECT_FALSE(removed);
}

TEST_F(BeaconAuthorizationTest, TheTwentyFirstRegionIsRefusedExceptForTheBuiltInBundles) {
    // Known by its path below the root, as the client manager names it.
    const std::string builtIn =
        QJClientKeyForPlatformBundle("/System/Library/PrivateFrameworks/Noticeboard.framework");
    allow(builtIn);
    allow("com.example.proxy");
    make(false);
    // Nineteen regions of its own, r0 to r18, and the one the proxy registers for it make 20,
    // which is the limit. The next add is refused although the app itself registered only 19.
    for (int i = 0; i < 19; ++i)
        ASSERT_TRUE(add(region(kApp, "r" + std::to_string(i))));
    // One registered on its behalf counts too.
    ASSERT_TRUE(add(region("com.example.proxy", "for", kApp)));
    pvtest::LogCapture log;
    EXPECT_FALSE(add(region(kApp, "r20")));
    EXPECT_TRUE(log.contains("exceeds its fence limit"));
    for (int i = 0; i < 21; ++i)
        ASSERT_TRUE(add(region(builtIn, "r" + std::to_string(i))));
    EXPECT_EQ(fManager->database()->fenceCountForBundle(builtIn), 21);
}

TEST_F(BeaconAuthorizationTest, ARegionAddedWhileBluetoothIsOffResumesWhenItComesOn) {
    allow("com.example.b");
    make();
    ASSERT_TRUE(add(region("com.example.b", "other")));
    // Drops the resumption of "other", so that the single entry expected next can only be the
    // suspension caused by Bluetooth going off.
    fHeard.items.clear();
    run([](Manager& m) { m.onBeaconNotification(false); });
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationSuspendFences);
    fHeard.items.clear();
    pvtest::LogCapture log;
    EXPECT_TRUE(add(region(kApp, "desk")));
    EXPECT_TRUE(log.contains("will not be resumed due to exception,2"));
    EXPECT_TRUE(fHeard.items.empty());
    run([](Manager& m) { m.onBeaconNotification(true); });
    // One list carries both the region that was suspended and the one added meanwhile, in the
    // order they were stored. Neither gets a notification of its own.
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationResumeFences);
    EXPECT_EQ(ids(fHeard.items[0].second), (std::vector<std::string>{"other", "desk"}));
}

TEST_F(BeaconAuthorizationTest, LocationServicesAndAirplaneModeTogether) {
    fWorld.locationServices = 0;
    fWorld.airplane = true;
    make();
    EXPECT_EQ(fManager->exceptions(), uint32_t(Manager::kMonitoringExceptionLocationServices |
                                               Manager::kMonitoringExceptionAirplaneMode));
    ASSERT_TRUE(add(region(kApp, "desk")));
    EXPECT_TRUE(fHeard.items.empty());
    // The new state is taken from the notification: fWorld.locationServices stays 0 to the end of
    // the test, and the exception still clears. Notification 8 carries no state, so there the
    // manager asks the External again.
    clientNotification(4, "", 1);
    EXPECT_TRUE(fHeard.items.empty()) << "airplane mode still set";
    fWorld.airplane = false;
    run([](Manager& m) { m.onDaemonStatusNotification(8); });
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationResumeFences);
    // From none to one exception suspends all, between exceptions nothing is sent.
    fWorld.airplane = true;
    run([](Manager& m) { m.onDaemonStatusNotification(8); });
    clientNotification(4, "", 0);
    // The resumption is entry 0 and airplane mode coming on adds the suspension as entry 1. The
    // switch going off afterwards only adds a second exception to the first, so the size stays 2.
    ASSERT_EQ(fHeard.items.size(), 2u);
    EXPECT_EQ(fHeard.items[1].first, kNotificationSuspendFences);
    // A status that does not answer changes nothing.
    fWorld.airplaneKnown = false;
    pvtest::LogCapture log;
    run([](Manager& m) { m.onDaemonStatusNotification(8); });
    EXPECT_TRUE(log.contains("Unable to update authorization manager with airplane mode status"));
    EXPECT_EQ(fHeard.items.size(), 2u);
}

TEST_F(BeaconAuthorizationTest, OperationCodes) {
    struct Case {
        const char* what;
        std::function<void(Manager&)> setup;
        const char* bundle;
        // The cases run in order on one manager and their setups add up. Airplane mode alone still
        // gives 0, Bluetooth off then gives 2, and the last case needs no setup because Bluetooth
        // is still off. Its answer of 1 shows that missing authorization outranks the Bluetooth
        // code, so the order of the rows matters.
        int32_t code;
    } cases[] = {
        {"airplane mode alone", [](Manager& m) { m.onDaemonStatusNotification(8); }, kApp, 0},
        {"Bluetooth off", [](Manager& m) { m.onBeaconNotification(false); }, kApp, 2},
        {"unauthorized with Bluetooth off", [](Manager&) {}, "com.example.nobody", 1},
    };
    fWorld.airplane = true;
    make(false);
    for (const Case& c : cases) {
        run(c.setup);
        // Not a code the cases expect, so a block that failed to write its answer cannot pass by
        // chance.
        int32_t code = -1;
        run([&](Manager& m) { code = m.canBundlePerformFenceOperation(c.bundle, ""); });
        EXPECT_EQ(code, c.code) << c.what;
    }
}

TEST_F(BeaconAuthorizationTest, OnBehalfBundlesAndTheTestBench) {
    allow("com.example.proxy");
    fWorld.contexts["com.veltrix.Rigbench"] =
        QJClientManagerAuthorizationContext::initWithInUseLevel(0, 4, 0);
    // Has exactly the same context as the test bench above, and neither has an entry in results.
    // The bundle identifier is therefore the only thing that can make their codes differ.
    fWorld.contexts["com.example.failed"] = QJClientManagerAuthorizationContext::initWithInUseLevel(0, 4, 0);
    make(false);
    struct Case {
        const char* bundle;
        const char* onBehalf;
        int32_t code;
    } cases[] = {
        {"com.example.proxy", "", 0},              // only its own authorization counts
        {"com.example.proxy", kApp, 0},            // the on-behalf bundle is allowed
        {"com.example.proxy", "com.example.x", 1}, // unknown on-behalf bundle: 4
        {"com.veltrix.Rigbench", "", 0},           // the test bench with result 4
        {"com.example.failed", "", 1},             // any other bundle with result 4
    };
    for (const Case& c : cases) {
        int32_t code = -1;
        run([&](Manager& m) { code = m.canBundlePerformFenceOperation(c.bundle, c.onBehalf); });
        EXPECT_EQ(code, c.code) << c.bundle << " for " << c.onBehalf;
    }
}

TEST_F(BeaconAuthorizationTest, ARegisteringClientHearsTheReplayAlone) {
    // A context with mask 0. The region is still accepted and stored, but the replay puts it in
    // the suspend list instead of the resume list.
    fWorld.contexts["com.example.denied"] = QJClientManagerAuthorizationContext::initWithInUseLevel(0, 0, 0);
    make();
    Heard second;
    std::unique_ptr<ObjectClient> late;
    // Nothing stored yet: the replay is an empty list.
    onSilo([&] {
        late = std::make_unique<ObjectClient>(*fManager, &onManager, &second, fUniverse);
        late->registerForNotification(kNotificationResumeFences);
    });
    pvtest::drain();
    // The entry must be there although its list is empty: a new client is told that there is
    // nothing to resume rather than left without an answer.
    ASSERT_EQ(second.items.size(), 1u);
    EXPECT_TRUE(second.items[0].second.empty());
    ASSERT_TRUE(add(region(kApp, "desk")));
    ASSERT_TRUE(add(region("com.example.denied", "no")));
    fHeard.items.clear();
    Heard third;
    std::unique_ptr<ObjectClient> later;
    onSilo([&] {
        later = std::make_unique<ObjectClient>(*fManager, &onManager, &third, fUniverse);
        later->registerForNotification(kNotificationResumeFences);
        later->registerForNotification(kNotificationSuspendFences);
    });
    pvtest::drain();
    // Each registration brings its own replay, in the order of the two calls: first the list to
    // resume, then the list to suspend.
    ASSERT_EQ(third.items.size(), 2u);
    EXPECT_EQ(ids(third.items[0].second), std::vector<std::string>{"desk"});
    EXPECT_EQ(ids(third.items[1].second), std::vector<std::string>{"no"});
    EXPECT_TRUE(fHeard.items.empty()) << "others hear nothing";
    // These clients refer to the manager and to records that live on this stack frame, so they are
    // dropped on the silo before the test ends and before TearDown shuts the manager down.
    onSilo([&] {
        late.reset();
        later.reset();
    });
}

TEST_F(BeaconAuthorizationTest, UninstallSuspendsOwnAndOnBehalfRegionsInOneList) {
    allow("com.example.proxy");
    make();
    ASSERT_TRUE(add(region(kApp, "desk")));
    ASSERT_TRUE(add(region("com.example.proxy", "for", kApp)));
    ASSERT_TRUE(add(region("com.example.proxy", "own")));
    fHeard.items.clear();
    clientNotification(1, kApp);
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationSuspendFences);
    EXPECT_EQ(ids(fHeard.items[0].second), (std::vector<std::string>{"desk", "for"}));
    MonitoredRegions left;
    ASSERT_TRUE(fManager->database()->getAllFences(left));
    EXPECT_EQ(ids(left), std::vector<std::string>{"own"});
    EXPECT_FALSE(fWorld.icon[kApp]);
    EXPECT_TRUE(fWorld.icon["com.example.proxy"]) << "it keeps a region of its own";
}

TEST_F(BeaconAuthorizationTest, AuthorizationChangesSortTheBundlesRegions) {
    allow("com.example.proxy");
    make();
    ASSERT_TRUE(add(region(kApp, "desk")));
    ASSERT_TRUE(add(region("com.example.proxy", "for", kApp)));
    fHeard.items.clear();
    // The app loses its authorization: its own and the on-behalf region are suspended together.
    allow(kApp, 0, 2);
    clientNotification(2, kApp);
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationSuspendFences);
    EXPECT_EQ(fHeard.items[0].second.size(), 2u);
    allow(kApp);
    fHeard.items.clear();
    clientNotification(2, kApp);
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationResumeFences);
    EXPECT_EQ(fHeard.items[0].second.size(), 2u);
    EXPECT_TRUE(fWorld.icon[kApp]);
}

TEST_F(BeaconAuthorizationTest, TheServiceObjectAnswersThroughTheVendor) {
    make(false);
    ASSERT_TRUE(add(region(kApp, "desk")));
    // Registered by kApp for another bundle. The query by bundle goes by who registered, so it
    // returns this region along with "desk"; the on-behalf query below narrows the answer to this
    // one.
    ASSERT_TRUE(add(region(kApp, "for", "com.example.other")));
    QJBeaconFenceAuthorizationManagerAdapter::registerServiceClass();
    useProviders(QJPlatformInfo::kProviderLocationWifi);
    EXPECT_FALSE(QJBeaconFenceAuthorizationManagerAdapter::isSupported());
    useProviders(QJPlatformInfo::kProviderBeaconFence);
    ASSERT_TRUE(QJBeaconFenceAuthorizationManagerAdapter::isSupported());
    // The adapter gets a plain pointer while the fixture keeps the manager. That is why the
    // service is retired and drained, and the pointer set back to null, before TearDown destroys
    // the manager.
    QJBeaconFenceAuthorizationManagerAdapter::setWorkingObjectForTesting(fManager.get());
    auto proxy = fVendor->proxyForService<QJBeaconFenceAuthorizationManagerProtocol>(kServiceName);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(ids(proxy->syncgetFencesForBundle(kApp)), (std::vector<std::string>{"desk", "for"}));
    EXPECT_EQ(ids(proxy->syncgetFencesForBundleOnBehalfOf(kApp, "com.example.other")),
              std::vector<std::string>{"for"});
    EXPECT_EQ(proxy->syncgetCanBundlePerformFenceOperationFor(kApp, ""), 0);
    EXPECT_EQ(proxy->syncgetCanBundlePerformFenceOperationFor("com.example.nobody", ""), 1);
    fVendor->retireServiceWithName(kServiceName);
    pvtest::drain();
    QJBeaconFenceAuthorizationManagerAdapter::setWorkingObjectForTesting(nullptr);
    // Puts back the profile without a provider set, so that the choice made here does not stay in
    // the cached platform information.
    useProviders(std::nullopt);
}

// The daemon's side: the exceptions follow the real client manager's location-services switch, the real
// daemon status's airplane mode and the real beacon provider's Bluetooth LE power, and the suspend and
// resume lists go out when the set of exceptions fills and empties.
TEST_F(BeaconAuthorizationTest, TheDaemonSideFollowsTheRealSwitchAirplaneModeAndBluetoothPower) {
    makeWithDaemonSide();
    // Reads on the silo, where the manager does its work, and not from the test's thread.
    auto exceptions = [&] {
        Manager::MonitoringExceptions e = 0;
        onSilo([&] { e = fManager->exceptions(); });
        return e;
    };
    // The changes travel through other services before they reach the manager, so the value is
    // polled until it matches instead of being read once.
    auto settle = [&](Manager::MonitoringExceptions expected) {
        return pvtest::waitUntil([&] { return exceptions() == expected; });
    };
    ASSERT_TRUE(settle(0));
    ASSERT_TRUE(add(region(kApp, "desk")));
    fHeard.items.clear();

    // Each step starts from the state the previous one left. The set grows from Bluetooth to
    // Bluetooth and airplane mode to all three, which is 7, then shrinks the same way back to 0.
    // Of the six changes only the first takes the set from empty to filled, hence the single
    // suspension expected after the loop.
    struct Step {
        const char* what;
        std::function<void()> change;
        Manager::MonitoringExceptions expected;
    } steps[] = {
        {"Bluetooth off", [] { pvsim::Bluetooth::setPowered(false); }, Manager::kMonitoringExceptionBluetoothPower},
        {"airplane on", [] { pvsim::Radio::setAirplaneMode(true); },
         Manager::kMonitoringExceptionBluetoothPower | Manager::kMonitoringExceptionAirplaneMode},
        {"switch off", [] { qjtest::setLocationServices(false); }, 7},
        {"switch on", [] { qjtest::setLocationServices(true); },
         Manager::kMonitoringExceptionBluetoothPower | Manager::kMonitoringExceptionAirplaneMode},
        {"airplane off", [] { pvsim::Radio::setAirplaneMode(false); }, Manager::kMonitoringExceptionBluetoothPower},
        {"Bluetooth on", [] { pvsim::Bluetooth::setPowered(true); }, 0},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_TRUE(settle(step.expected)) << step.what << ": " << exceptions();
    }
    pvtest::drain();
    // One suspension when the first exception came; the region's bundle is unknown to the authorization
    // cache, so nothing is resumed when the last one went.
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationSuspendFences);
    EXPECT_EQ(ids(fHeard.items[0].second), std::vector<std::string>{"desk"});

    endDaemonSide();
}

// An uninstall reaches the manager through the application monitor's and the client manager's own
// publications: the bundle's regions and those registered on its behalf go in one suspend list.
TEST_F(BeaconAuthorizationTest, TheDaemonSideRemovesAnUninstalledBundlesRegions) {
    makeWithDaemonSide();
    ASSERT_TRUE(add(region(kApp, "desk")));
    // Neither this bundle nor the others here are known to the real authorization cache, yet their
    // regions are stored. The uninstall therefore finds them without any authorization being set
    // up.
    ASSERT_TRUE(add(region("com.example.helper", "for", kApp)));
    ASSERT_TRUE(add(region("com.example.other", "kept")));
    fHeard.items.clear();
    EXPECT_EQ(pvsim::AppRegistry::postNotice(PVAppRegistry::kApplicationsUnregisteredNotification,
                                             std::vector<std::string>{kApp}),
              1u);
    // The notice passes through the application monitor and the client manager before the manager
    // acts on it, so a single drain is not relied on here.
    ASSERT_TRUE(pvtest::waitUntil([&] { return !fHeard.items.empty(); }));
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationSuspendFences);
    EXPECT_EQ(ids(fHeard.items[0].second), (std::vector<std::string>{"desk", "for"}));
    MonitoredRegions left;
    run([&](Manager& m) { m.database()->getAllFences(left); });
    EXPECT_EQ(ids(left), std::vector<std::string>{"kept"});
    endDaemonSide();
}

// An authorization given and taken at the real client manager reaches the manager through its own
// publication and the authorization cache: the bundle's region is resumed, then suspended, and the
// client manager's record follows.
TEST_F(BeaconAuthorizationTest, TheDaemonSideFollowsAnAuthorizationAtTheRealClientManager) {
    makeWithDaemonSide();
    onSilo([&] { fClient->registerForNotification(kNotificationResumeFences); });
    pvtest::drain();
    auto service = fVendor->proxyForService<QJClientManagerProtocol>("QJClientManager");
    ASSERT_TRUE(service);
    const auto app = QJClientManager_Type::Name::fromBundleIdentifier(kApp);
    ASSERT_TRUE(service->syncgetSetClientAuthorizationStatusEntity(
        app, kQJClientAuthorizationStatusAuthorizedAlways, "test"));
    pvtest::drain();
    // Drops the replays and whatever the new authorization caused, so that the one entry expected
    // next comes from the add itself.
    fHeard.items.clear();
    ASSERT_TRUE(add(region(kApp, "desk")));
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationResumeFences);
    // Fetches the client manager's records anew on every call, so each check sees the current
    // state. It gives null when there are no clients or none under this bundle; the ASSERT below
    // stops the test before such a null is used.
    auto record = [&] {
        PVDictionaryRef clients = service->syncgetCopyClients();
        return clients ? PVCast<PVDictionary>(clients->valueForKey(kApp)) : nullptr;
    };
    ASSERT_TRUE(record());
    EXPECT_TRUE(record()->valueForKey("BeaconRegionTimeStarted"));

    fHeard.items.clear();
    ASSERT_TRUE(
        service->syncgetSetClientAuthorizationStatusEntity(app, kQJClientAuthorizationStatusDenied, "test"));
    // Polls the list on the silo, since the client was created there and the list may still be
    // growing.
    ASSERT_TRUE(pvtest::waitUntil([&] {
        bool heard = false;
        onSilo([&] { heard = !fHeard.items.empty(); });
        return heard;
    }));
    pvtest::drain();
    // At least one, not exactly one: further lists may follow the change of authorization, and the
    // checks below look at the first.
    ASSERT_GE(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationSuspendFences);
    EXPECT_EQ(ids(fHeard.items[0].second), std::vector<std::string>{"desk"});
    EXPECT_TRUE(record()->valueForKey("BeaconRegionTimeStopped"));
    endDaemonSide();
}
