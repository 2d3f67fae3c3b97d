// The region authorization manager on a silo of its own, with a stand-in for the authorization cache,
// the client manager and the access-point store: keys, removals, location services, the authorization
// split, airplane mode, the test bench bundle and uninstalls.
#include "Daemon/Core/Fence/QJFenceAuthorizationManager.h"

#include "Daemon/Core/Fence/QJFenceDatabase.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

using QJFenceManager_Type::Fence;
using namespace QJFenceAuthorizationManager_Type;

namespace {

struct World {
    std::mutex lock;
    std::map<std::string, QJClientManagerAuthorizationContextRef> contexts;
    std::map<std::string, int32_t> results; // by key for authorizationOf
    std::map<std::string, int> lookups;     // authorizationOf calls by key
    std::map<std::string, bool> active;     // last report per client key
    std::vector<int32_t> deletedKeys;
    std::vector<std::vector<int32_t>> cleanOuts;
    int locationServices = 1;
    bool airplane = false;
};

class FakeExternal : public QJFenceAuthorizationManager::External {
public:
    explicit FakeExternal(World& world) : w(world) {}
    void attach(QJFenceAuthorizationManager&) override {}
    void detach() override {}
    QJClientManagerAuthorizationContextRef authorizationContextOf(const std::string& key) override {
        std::lock_guard<std::mutex> g(w.lock);
        auto it = w.contexts.find(key);
        return it == w.contexts.end() ? nullptr : it->second;
    }
    int32_t authorizationOf(const std::string& key, uint64_t) override {
        std::lock_guard<std::mutex> g(w.lock);
        ++w.lookups[key];
        auto it = w.results.find(key);
        return it == w.results.end() ? 4 : it->second;
    }
    bool airplaneMode(bool& airplane) override {
        airplane = w.airplane;
        return true;
    }
    void setClientRegionActive(const QJClientManager_Type::Name& client, bool active) override {
        std::lock_guard<std::mutex> g(w.lock);
        w.active[client.key()] = active;
    }
    int locationServicesState() override { return w.locationServices; }
    bool deleteAccessPointsOfFence(int32_t key) override {
        w.deletedKeys.push_back(key);
        return true;
    }
    bool cleanOutOldFences(const std::vector<int32_t>& keys) override {
        w.cleanOuts.push_back(keys);
        return true;
    }
    World& w;
};

struct Heard {
    std::vector<std::pair<Notification, std::vector<Fence>>> items;
};
void onManager(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, data.fences});
}

class FenceAuthorizationTest : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        allow("com.example.app");
        onSilo([&] {
            fManager = std::make_shared<QJFenceAuthorizationManager>(fUniverse,
                                                                     std::make_unique<FakeExternal>(fWorld));
            fClient = Client::create(*fManager, &onManager, &fHeard, fUniverse);
            for (Notification n :
                 {kNotificationFencesAdded, kNotificationFencesRemoved, kNotificationFenceReset})
                fClient->registerForNotification(n);
        });
        pvtest::drain();
    }
    void TearDown() override {
        onSilo([&] {
            fClient.reset();
            fManager->shutdown();
            fManager.reset();
        });
        pvtest::drain();
        SqliteTest::TearDown();
    }
    void onSilo(PVBlock block) { fSilo->sync(std::move(block)); }
    void allow(const std::string& bundle, uint32_t mask = 2, int32_t result = 0) {
        fWorld.contexts[bundle] = QJClientManagerAuthorizationContext::initWithInUseLevel(0, result, mask);
        fWorld.results[bundle] = result;
    }
    static Fence fence(const std::string& bundle, const std::string& name, const std::string& onBehalf = "") {
        return Fence(bundle, name, onBehalf, 46.5, 6.6, 150, 10, QJFenceManager_Type::kFenceKeyNotSet);
    }
    bool add(const Fence& f) {
        bool ok = false;
        onSilo([&] { ok = fManager->addFence(f); });
        pvtest::drain();
        return ok;
    }
    void clientNotification(int32_t n, const std::string& key, int32_t second = 0) {
        QJClientManager_Type::NotificationData data;
        data.name = QJClientManager_Type::Name::fromKey(key);
        data.second = second;
        onSilo([&] { fManager->onClientNotification(n, data); });
        pvtest::drain();
    }
    std::vector<Notification> kinds() const {
        std::vector<Notification> out;
        for (const auto& item : fHeard.items)
            out.push_back(item.first);
        return out;
    }

    World fWorld;
    Heard fHeard;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJFenceManagerSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::shared_ptr<QJFenceAuthorizationManager> fManager;
    std::unique_ptr<Client> fClient;
};

} // namespace

TEST_F(FenceAuthorizationTest, NewFencesGetKeysOneThenTwo) {
    pvtest::LogCapture log;
    ASSERT_TRUE(add(fence("com.example.app", "home")));
    ASSERT_TRUE(add(fence("com.example.app", "work")));
    ASSERT_EQ(fHeard.items.size(), 2u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationFencesAdded);
    ASSERT_EQ(fHeard.items[0].second.size(), 1u);
    EXPECT_EQ(fHeard.items[0].second[0].fenceKey, 1);
    EXPECT_EQ(fHeard.items[1].second[0].fenceKey, 2);
    EXPECT_EQ(fWorld.cleanOuts.back(), std::vector<int32_t>{1});
    EXPECT_TRUE(fWorld.active["com.example.app"]);
    // The legacy record keeps the centre and the client private.
    EXPECT_TRUE(
        log.contains("Type,Fence,Pos,1,<private>,<private>,Accuracy,150.000,Add,1,BundleId,<private>"));
    EXPECT_FALSE(log.contains("+46.5"));
    // A second fence of the same identity is not stored and not announced.
    EXPECT_FALSE(add(fence("com.example.app", "home")));
    EXPECT_EQ(fHeard.items.size(), 2u);
}

TEST_F(FenceAuthorizationTest, RemovingAnUnknownFenceStillNotifies) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    bool ok = false;
    onSilo([&] { ok = fManager->removeFence(fence("com.example.app", "nowhere")); });
    pvtest::drain();
    EXPECT_TRUE(ok);
    EXPECT_EQ(kinds(), std::vector<Notification>{kNotificationFencesRemoved});
    EXPECT_TRUE(log.contains("Could not get fence key for PXR removals, fence likely doesn't exist in db"));
    EXPECT_TRUE(fWorld.deletedKeys.empty());
}

TEST_F(FenceAuthorizationTest, LocationServicesOffAndOn) {
    ASSERT_TRUE(add(fence("com.example.app", "home")));
    onSilo([&] { fManager->lastDownloadTimeChanged("com.example.app", "", "home", 500); });
    fHeard.items.clear();
    fWorld.active.clear();
    fWorld.locationServices = 0;
    clientNotification(4, "com.example.app", 0);
    EXPECT_EQ(kinds(), std::vector<Notification>{kNotificationFenceReset});
    EXPECT_EQ(fWorld.active.count("com.example.app"), 1u); // re-checked
    std::vector<Fence> authorized{fence("x", "y")};
    onSilo([&] { fManager->getAuthorizedFences(authorized); });
    EXPECT_TRUE(authorized.empty());
    Fence stored;
    onSilo([&] { ASSERT_TRUE(fManager->getFence("home", "com.example.app", "", stored)); });
    EXPECT_EQ(stored.lastDownloadTime, 0);

    onSilo([&] { fManager->lastDownloadTimeChanged("com.example.app", "", "home", 700); });
    fHeard.items.clear();
    fWorld.locationServices = 1;
    clientNotification(4, "com.example.app", 1);
    EXPECT_EQ(kinds(), std::vector<Notification>{kNotificationFenceReset});
    onSilo([&] { ASSERT_TRUE(fManager->getFence("home", "com.example.app", "", stored)); });
    EXPECT_EQ(stored.lastDownloadTime, 700);
    onSilo([&] { fManager->getAuthorizedFences(authorized); });
    EXPECT_EQ(authorized.size(), 1u);
}

TEST_F(FenceAuthorizationTest, TheAuthorizationSplitLooksUpEachPairOnce) {
    fWorld.results["com.example.denied"] = 2;
    for (const char* name : {"a", "b"}) {
        ASSERT_TRUE(add(fence("com.example.app", name)));
        ASSERT_TRUE(add(fence("com.example.app", std::string("for-") + name, "com.example.denied")));
    }
    fHeard.items.clear();
    fWorld.lookups.clear();
    clientNotification(2, "com.example.app");
    ASSERT_EQ(fHeard.items.size(), 2u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationFencesRemoved);
    EXPECT_EQ(fHeard.items[0].second.size(), 2u);
    EXPECT_EQ(fHeard.items[1].first, kNotificationFencesAdded);
    EXPECT_EQ(fHeard.items[1].second.size(), 2u);
    EXPECT_EQ(fWorld.lookups["com.example.denied"], 1);
    std::vector<Fence> authorized;
    onSilo([&] { fManager->getAuthorizedFences(authorized); });
    EXPECT_EQ(authorized.size(), 2u);

    // A client denied itself loses every fence, those registered for others too, with their downloads.
    fWorld.results["com.example.app"] = 2;
    onSilo([&] { fManager->lastDownloadTimeChanged("com.example.app", "", "a", 900); });
    fHeard.items.clear();
    clientNotification(2, "com.example.app");
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].second.size(), 4u);
    Fence stored;
    onSilo([&] { ASSERT_TRUE(fManager->getFence("a", "com.example.app", "", stored)); });
    EXPECT_EQ(stored.lastDownloadTime, 0);
}

TEST_F(FenceAuthorizationTest, AirplaneModeReportsEveryBundleInactive) {
    allow("com.example.other");
    ASSERT_TRUE(add(fence("com.example.app", "home")));
    ASSERT_TRUE(add(fence("com.example.other", "park")));
    onSilo([&] { fManager->onStatusNotification(8, true); });
    pvtest::drain();
    EXPECT_FALSE(fWorld.active["com.example.app"]);
    EXPECT_FALSE(fWorld.active["com.example.other"]);
    onSilo([&] { fManager->onStatusNotification(8, false); });
    pvtest::drain();
    EXPECT_TRUE(fWorld.active["com.example.app"]);
}

TEST_F(FenceAuthorizationTest, OnlyTheTestBenchCountsWhenUnavailable) {
    allow("com.veltrix.Rigbench", 0, 4);
    allow("com.example.unavailable", 0, 4);
    bool bench = false, other = true;
    onSilo([&] {
        bench = fManager->isAuthorized("com.veltrix.Rigbench", "");
        other = fManager->isAuthorized("com.example.unavailable", "");
    });
    EXPECT_TRUE(bench);
    EXPECT_FALSE(other);
    bool hasOnBehalfOnly = true;
    ASSERT_TRUE(add(fence("com.example.app", "for", "com.example.owner")));
    onSilo([&] { hasOnBehalfOnly = fManager->hasMonitoredFences("com.example.owner"); });
    EXPECT_FALSE(hasOnBehalfOnly);
}

TEST_F(FenceAuthorizationTest, AnUninstallRemovesOwnAndOnBehalfFencesWithTheirAccessPoints) {
    allow("com.example.maker");
    ASSERT_TRUE(add(fence("com.example.app", "home")));                         // key 1
    ASSERT_TRUE(add(fence("com.example.maker", "for-app", "com.example.app"))); // key 2
    ASSERT_TRUE(add(fence("com.example.maker", "own")));                        // key 3
    fHeard.items.clear();
    clientNotification(1, "com.example.app");
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationFencesRemoved);
    EXPECT_EQ(fHeard.items[0].second.size(), 2u);
    EXPECT_EQ(std::set<int32_t>(fWorld.deletedKeys.begin(), fWorld.deletedKeys.end()),
              (std::set<int32_t>{1, 2}));
    std::vector<Fence> left;
    onSilo([&] { fManager->getAuthorizedFences(left); });
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].identifier, "own");
    EXPECT_FALSE(fWorld.active["com.example.app"]);
}

// A client without a bundle identifier (an executable) stores its fences under its client key: its
// uninstall removes those and leaves every other bundle's fences, which an empty identifier would match
// through their empty on-behalf bundle.
TEST_F(FenceAuthorizationTest, AnUninstallOfAClientWithoutBundleIdentifierRemovesOnlyItsOwnFences) {
    const std::string tool = QJClientManager_Type::Name::fromExecutablePath("/usr/bin/tool").key();
    allow(tool);
    ASSERT_TRUE(add(fence("com.example.app", "home"))); // key 1
    ASSERT_TRUE(add(fence(tool, "desk")));              // key 2
    fHeard.items.clear();
    clientNotification(1, tool);
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationFencesRemoved);
    ASSERT_EQ(fHeard.items[0].second.size(), 1u);
    EXPECT_EQ(fHeard.items[0].second[0].identifier, "desk");
    EXPECT_EQ(fWorld.deletedKeys, (std::vector<int32_t>{2}));
    std::vector<Fence> left;
    onSilo([&] { fManager->getAuthorizedFences(left); });
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].identifier, "home");
}
