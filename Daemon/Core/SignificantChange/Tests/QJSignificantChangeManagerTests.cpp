// Significant location change on the virtual clock with a double of every outside service: what is
// reported and what is discarded, when monitoring runs, the persistent clients and their store, spoofing
// from the settings, the simulation, and the restart answer before the authorization cache is read.
#include "Daemon/Core/SignificantChange/QJSignificantChangeManager.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifiLocationUpdateRequest.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_significant_change_manager_tests {

namespace {

constexpr double kLat = 46.5, kLon = 6.6;
constexpr double kMetresPerDegree = 111195.0; // along a meridian, near enough for these distances

struct World {
    int locationServices = 1;
    std::map<std::string, int32_t> authorization; // missing: 4, unknown to the cache
    bool populated = false;
    std::vector<std::function<void()>> whenPopulated;
    std::vector<std::string> launched;
    std::vector<std::pair<std::string, bool>> running;
    int wifiRequests = 0;
    std::vector<bool> awareness; // each registration change
};

class FakeExternal final : public QJSignificantChangeManager::External {
public:
    explicit FakeExternal(World& world) : fWorld(world) {}
    void attach(QJSignificantChangeManager&) override {}
    void detach() override {}
    int locationServicesState() override { return fWorld.locationServices; }
    int32_t authorizationOf(const std::string& key, int32_t mask) override {
        EXPECT_EQ(mask, 8);
        auto it = fWorld.authorization.find(key);
        return it == fWorld.authorization.end() ? 4 : it->second;
    }
    void whenAuthorizationCachePopulated(std::function<void()> work) override {
        if (fWorld.populated)
            work();
        else
            fWorld.whenPopulated.push_back(std::move(work));
    }
    void launchApplication(const std::string& key) override { fWorld.launched.push_back(key); }
    void setClientRunning(const QJClientManager_Type::Name& client, bool running) override {
        fWorld.running.emplace_back(client.key(), running);
    }
    void requestWifiLocationUpdate(const QJWifiLocationUpdateRequest& request) override {
        EXPECT_EQ(request.getType(), QJWifiLocationUpdateRequest::kTypeClientUpdate);
        EXPECT_TRUE(request.isLowPriority());
        ++fWorld.wifiRequests;
    }
    void setAwarenessRegistration(bool registered,
                                  const QJLocationAwarenessProvider_Type::RegInfo& info) override {
        EXPECT_EQ(info.settledLatencyBudget, 3600);
        EXPECT_EQ(info.unsettledLatencyBudget, 900);
        fWorld.awareness.push_back(registered);
    }

private:
    World& fWorld;
};

struct Heard {
    std::vector<QJDaemonLocation> locations;
};
void onChange(int, const QJLocationProvider_Type::Notification& n,
              const QJLocationProvider_Type::NotificationData& d, void* context) {
    if (n == QJLocationProvider_Type::kNotificationLocation)
        static_cast<Heard*>(context)->locations.push_back(d.location);
}

class SignificantChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        QJCommonSetRunLoop(PVRunLoop::main());
        QJDaemonSettings::instance()->synchronize();
    }
    void TearDown() override {
        fSilo->sync([&] {
            fClient.reset();
            if (fManager)
                fManager->shutdown();
            fManager.reset();
        });
        pvtest::drain();
        for (const auto& key : fKeys)
            QJDaemonSettings::instance()->remove(key.c_str());
        QJDaemonSettings::instance()->synchronize();
    }
    void setting(const char* key, const PVTypeRef& value) {
        QJDaemonSettings::instance()->set(key, value);
        QJDaemonSettings::instance()->synchronize();
        fKeys.push_back(key);
    }
    void make(bool populate = true) {
        fSilo->sync([&] {
            fManager = std::make_unique<QJSignificantChangeManager>(fUniverse,
                                                                    std::make_unique<FakeExternal>(fWorld));
        });
        pvtest::drain();
        if (populate)
            populateCache();
    }
    void populateCache() {
        fWorld.populated = true;
        auto work = std::move(fWorld.whenPopulated);
        fSilo->sync([&] {
            for (auto& w : work)
                w();
        });
        pvtest::drain();
    }
    // The manager's mutex belongs to its silo: every look at it goes there.
    template <class F> auto ask(F&& f) {
        std::optional<std::decay_t<decltype(f(*fManager))>> r;
        fSilo->sync([&] { r = f(*fManager); });
        return *r;
    }
    bool active() {
        return ask([](QJSignificantChangeManager& m) { return m.isActive(); });
    }
    template <class F> void on(F&& work) {
        fSilo->sync([&] { work(*fManager); });
        pvtest::drain();
    }
    void subscribe() {
        fSilo->sync([&] {
            fClient =
                std::make_unique<QJLocationProvider_Type::Client>(*fManager, fUniverse, &onChange, &fHeard);
            fClient->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
        });
        pvtest::drain();
    }
    void wait(double s) {
        clock.advance(s);
        pvtest::drain();
    }
    // A fix north of the reference point, stamped now.
    static QJDaemonLocation fix(double metresNorth, double accuracy = 10,
                                int32_t type = kQJLocationTypeWifi) {
        QJDaemonLocation l;
        l.coordinate.latitude = kLat + metresNorth / kMetresPerDegree;
        l.coordinate.longitude = kLon;
        l.horizontalAccuracy = accuracy;
        l.type = type;
        l.timestamp = PVAbsoluteTimeGetCurrent();
        return l;
    }
    size_t feed(const QJDaemonLocation& l) {
        const size_t before = fHeard.locations.size();
        on([&](QJSignificantChangeManager& m) { m.onAwarenessLocation(l); });
        return fHeard.locations.size() - before;
    }

    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture fLog;
    World fWorld;
    Heard fHeard;
    std::vector<std::string> fKeys;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("SignificantChangeTestSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::unique_ptr<QJSignificantChangeManager> fManager;
    std::unique_ptr<QJLocationProvider_Type::Client> fClient;
};

} // namespace

TEST_F(SignificantChangeTest, AClientStartsMonitoringWithOneBatchedWifiRequest) {
    make();
    EXPECT_FALSE(active());
    subscribe();
    EXPECT_TRUE(active());
    EXPECT_EQ(fWorld.awareness, std::vector<bool>{true});
    // Starts within the batching delay share one request, sent when the delay ends.
    on([](QJSignificantChangeManager& m) { m.addSignificantLocationChangeClient("com.example.a", 600, 0); });
    EXPECT_EQ(fWorld.wifiRequests, 1); // adding a persistent client asks at once
    EXPECT_TRUE(ask([](QJSignificantChangeManager& m) { return m.isConsolidatedTriggerPending(); }));
    wait(2.5);
    EXPECT_EQ(fWorld.wifiRequests, 2);
    EXPECT_FALSE(ask([](QJSignificantChangeManager& m) { return m.isConsolidatedTriggerPending(); }));
    // The last notifier client going (no persistent client allowed: unknown to the cache) stops it.
    fSilo->sync([&] { fClient.reset(); });
    pvtest::drain();
    EXPECT_FALSE(active());
    EXPECT_EQ(fWorld.awareness, (std::vector<bool>{true, false}));
}

TEST_F(SignificantChangeTest, TheFirstFixIsReportedWhateverItsAgeAndTheAccuracyRules) {
    make();
    subscribe();
    QJDaemonLocation old = fix(0);
    old.timestamp -= 60;
    EXPECT_EQ(feed(old), 1u);
    double distance = 1, latency = 1;
    on([&](QJSignificantChangeManager& m) { m.fetchLastSignificantDistanceAndLatency(distance, latency); });
    EXPECT_EQ(distance, 0);
    EXPECT_EQ(latency, 0);
    // Each far enough and late enough to be reported if it were inspected.
    struct Case {
        double accuracy;
        int32_t type;
        bool inspected;
    } cases[] = {
        {30, kQJLocationTypeGPS, false},       {29.9, kQJLocationTypeGPS, true},
        {30, kQJLocationTypeGPSCoarse, false}, {250, kQJLocationTypeWifi, false},
        {249, kQJLocationTypeWifi, true},      {20000, kQJLocationTypeCell, false},
        {100, kQJLocationTypeLAC, false},      {100, kQJLocationTypeMCC, false},
        {-1, kQJLocationTypeWifi, false},
    };
    double north = 0;
    for (const auto& c : cases) {
        wait(301);
        north += 2000;
        EXPECT_EQ(feed(fix(north, c.accuracy, c.type)), c.inspected ? 1u : 0u) << c.accuracy << " " << c.type;
        if (c.inspected)
            continue;
        north -= 2000;
    }
    // A cell fix of 400 m counts as 1000 m: 900 m away is within its accuracy, 1500 m is not.
    wait(301);
    EXPECT_EQ(feed(fix(north + 900, 400, kQJLocationTypeCell)), 0u);
    EXPECT_EQ(feed(fix(north + 1500, 400, kQJLocationTypeCell)), 1u);
    EXPECT_DOUBLE_EQ(double(fHeard.locations.back().horizontalAccuracy), 1000);
    EXPECT_DOUBLE_EQ(double(fHeard.locations.back().lifespan), 4); // accuracy / 250
}

TEST_F(SignificantChangeTest, DistanceIntervalSpeedAndLifespanRules) {
    make();
    subscribe();
    ASSERT_EQ(feed(fix(0)), 1u);
    wait(200);
    EXPECT_EQ(feed(fix(600)), 0u); // 300 s rule
    wait(101);
    EXPECT_EQ(feed(fix(400)), 0u); // under 500 m
    EXPECT_EQ(feed(fix(600)), 1u);
    double distance = 0, latency = 0;
    on([&](QJSignificantChangeManager& m) { m.fetchLastSignificantDistanceAndLatency(distance, latency); });
    EXPECT_NEAR(distance, 600, 5);
    EXPECT_NEAR(latency, 301, 0.01);

    // 5 km with a fix time 10 s after the last report is faster than believed, unless the accuracies
    // together cover the distance.
    wait(10);
    QJDaemonLocation far = fix(5600, 100);
    EXPECT_EQ(feed(far), 0u);
    EXPECT_TRUE(fLog.contains("is too far"));
    wait(301);
    // The time between the fixes is now 311 s: fine again.
    EXPECT_EQ(feed(fix(5600, 100)), 1u);

    // A fix of another type inside the last report's lifespan is held back; the same type is not.
    wait(301);
    QJDaemonLocation withLife = fix(9000, 20, kQJLocationTypeWifi);
    withLife.lifespan = 1000;
    ASSERT_EQ(feed(withLife), 1u);
    wait(301);
    EXPECT_EQ(feed(fix(12000, 20, kQJLocationTypeGPS)), 0u);
    EXPECT_TRUE(fLog.contains("has not expired"));
    EXPECT_EQ(feed(fix(12000, 20, kQJLocationTypeWifi)), 1u);
    // A stale fix (10 s old) is never reported once there is a last one.
    wait(301);
    QJDaemonLocation stale = fix(20000);
    stale.timestamp -= 10;
    EXPECT_EQ(feed(stale), 0u);
}

TEST_F(SignificantChangeTest, PersistentClientsTheirStoreAndLaunches) {
    fWorld.authorization = {{"com.example.a", 0}, {"com.veltrix.Rigbench", 4}, {"com.example.denied", 1}};
    make();
    on([](QJSignificantChangeManager& m) {
        m.addSignificantLocationChangeClient("com.example.a", 100, 1);
        m.addSignificantLocationChangeClient("com.veltrix.Rigbench", 800, 0);
        m.addSignificantLocationChangeClient("com.example.denied", 800, 0);
        m.addSignificantLocationChangeClient("com.example.b", 800, 3);
        m.addSignificantLocationChangeClient("com.example.c", 800, -1);
    });
    QJNameValuePair entry;
    ASSERT_TRUE(
        ask([&](QJSignificantChangeManager& m) { return m.clientStore().get("com.example.a", entry); }));
    double stored = 0;
    int budget = -1;
    EXPECT_TRUE(entry.get("distance", stored));
    EXPECT_EQ(stored, 500);
    EXPECT_TRUE(entry.get("powerBudget", budget));
    EXPECT_EQ(budget, 1);
    EXPECT_FALSE(
        ask([&](QJSignificantChangeManager& m) { return m.clientStore().contains("com.example.b"); }));
    EXPECT_FALSE(
        ask([&](QJSignificantChangeManager& m) { return m.clientStore().contains("com.example.c"); }));
    EXPECT_EQ(ask([](QJSignificantChangeManager& m) { return m.persistentClients(); }),
              (std::set<std::string>{"com.example.a", "com.veltrix.Rigbench"}));
    EXPECT_TRUE(active()); // persistent clients alone keep it running
    std::vector<std::pair<std::string, bool>> expected = {{"com.example.a", true},
                                                          {"com.veltrix.Rigbench", true}};
    EXPECT_EQ(fWorld.running, expected);

    feed(fix(0));
    EXPECT_EQ(fWorld.launched, (std::vector<std::string>{"com.example.a", "com.veltrix.Rigbench"}));

    // Removing a client takes it out of the store and tells the client manager.
    on([](QJSignificantChangeManager& m) { m.removeSignificantLocationChangeClient("com.example.a"); });
    EXPECT_FALSE(
        ask([&](QJSignificantChangeManager& m) { return m.clientStore().contains("com.example.a"); }));
    EXPECT_EQ(fWorld.running.back(), std::make_pair(std::string("com.example.a"), false));
    // An uninstall of the other, then nothing is left and monitoring stops.
    QJClientManager_Type::NotificationData removed;
    removed.name = QJClientManager_Type::Name::fromBundleIdentifier("com.veltrix.Rigbench");
    on([&](QJSignificantChangeManager& m) { m.onClientNotification(1, removed); });
    EXPECT_FALSE(active());
}

TEST_F(SignificantChangeTest, AStoredClientCountsAsPersistentUntilTheCacheIsRead) {
    fWorld.authorization = {{"com.example.a", 1}};
    make(false);
    on([](QJSignificantChangeManager& m) { m.addSignificantLocationChangeClient("com.example.a", 600, 0); });
    bool answer = false;
    on([&](QJSignificantChangeManager& m) { answer = m.isClientMonitoringPersistently("com.example.a"); });
    EXPECT_TRUE(answer) << "a restart's resume must keep the stored client's record";
    on([&](QJSignificantChangeManager& m) {
        answer = m.isClientMonitoringPersistently("com.example.other");
    });
    EXPECT_FALSE(answer);
    populateCache(); // the key is not allowed: now the answer is the evaluated one
    on([&](QJSignificantChangeManager& m) { answer = m.isClientMonitoringPersistently("com.example.a"); });
    EXPECT_FALSE(answer);
}

TEST_F(SignificantChangeTest, OldStoreValuesAreMigratedToDictionaries) {
    {
        QJPersistentStore store(fUniverse, "significant", QJPersistentStore::kDomainMutable,
                                kQJPersistentStoreTypeDefault, kQJPersistentStoreDataProtectionNone);
        store.set("com.example.bool", true);
        store.set("com.example.number", 3);
        store.set("com.example.text", "junk");
        store.store();
    }
    make();
    QJNameValuePair entry;
    EXPECT_TRUE(
        ask([&](QJSignificantChangeManager& m) { return m.clientStore().get("com.example.bool", entry); }));
    EXPECT_TRUE(
        ask([&](QJSignificantChangeManager& m) { return m.clientStore().get("com.example.number", entry); }));
    std::string text;
    EXPECT_TRUE(ask([&](QJSignificantChangeManager& m) {
        return m.clientStore().get("com.example.text", text);
    })); // left as it is, with an error line
    EXPECT_TRUE(fLog.contains("#SLC Invalid value found in plist"));
}

TEST_F(SignificantChangeTest, LocationServicesOffStopsAndTheNextFirstFixIsReportedAgain) {
    make();
    subscribe();
    feed(fix(0));
    QJClientManager_Type::NotificationData off;
    off.second = 0;
    on([&](QJSignificantChangeManager& m) { m.onClientNotification(4, off); });
    EXPECT_FALSE(active());
    EXPECT_EQ(feed(fix(5000)), 0u);
    QJClientManager_Type::NotificationData back;
    back.second = 1;
    on([&](QJSignificantChangeManager& m) { m.onClientNotification(4, back); });
    EXPECT_TRUE(active());
    wait(1);
    EXPECT_EQ(feed(fix(100)), 1u) << "the first fix after location services came back";
}

TEST_F(SignificantChangeTest, SpoofingFromTheSettingsAndTheSimulation) {
    make();
    subscribe();
    feed(fix(0));
    const double realLat = double(fHeard.locations.back().coordinate.latitude);
    setting("SpoofSignificantLocationChange",
            PVDictionary::create(
                {{"Latitude", PVNumber::createDouble(10)}, {"Longitude", PVNumber::createDouble(20)}}));
    for (int i = 0; i < 2; ++i)
        on([](QJSignificantChangeManager& m) { m.onSettingsNotification(); });
    ASSERT_EQ(fHeard.locations.size(), 3u);
    EXPECT_EQ(double(fHeard.locations.back().coordinate.latitude), 10);
    EXPECT_EQ(double(fHeard.locations.back().horizontalAccuracy), 1);
    EXPECT_EQ(ask([](QJSignificantChangeManager& m) {
                  return double(m.lastSignificantLocation().coordinate.latitude);
              }),
              realLat);
    wait(301);
    EXPECT_EQ(feed(fix(5000)), 0u) << "real fixes are ignored while spoofing";
    QJDaemonSettings::instance()->remove("SpoofSignificantLocationChange");
    QJDaemonSettings::instance()->synchronize();
    on([](QJSignificantChangeManager& m) { m.onSettingsNotification(); });
    EXPECT_FALSE(ask([](QJSignificantChangeManager& m) { return m.isSpoofing(); }));
    EXPECT_EQ(feed(fix(5000)), 1u);

    // The simulation reports at once, whatever the rules say.
    QJDaemonLocation simulated = fix(5001);
    on([&](QJSignificantChangeManager& m) { m.simulateSignificantLocationChange(&simulated); });
    EXPECT_EQ(fHeard.locations.size(), 5u);
}

TEST_F(SignificantChangeTest, UnregisteringANeverRegisteredClientDoesNotRecheck) {
    make();
    subscribe();
    fLog.clear();
    bool unregistered = true;
    on([&](QJSignificantChangeManager& m) {
        unregistered = m.unregisterForNotification(4242, QJLocationProvider_Type::kNotificationLocation);
    });
    EXPECT_FALSE(unregistered);
    EXPECT_FALSE(fLog.contains("#SLC Checking whether we should be monitoring"));
    EXPECT_TRUE(active());
}

}  // namespace qj_significant_change_manager_tests
