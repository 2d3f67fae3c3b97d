// The region authorization manager with the daemon's own neighbours: the real client manager, its
// authorization cache and the daemon status service through the vendor, so that an authorization change
// made at the client manager reaches the manager's notifications and its region-client report reaches
// the client manager's records.
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/QJStatusBarIconManager.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Core/Fence/QJFenceAuthorizationManager.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <gtest/gtest.h>

using QJFenceManager_Type::Fence;
using namespace QJFenceAuthorizationManager_Type;

namespace {

struct SeamHeard {
    std::vector<std::pair<Notification, std::vector<Fence>>> items;
};
void onSeamManager(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<SeamHeard*>(context)->items.push_back({n, data.fences});
}

class FenceAuthorizationSeam : public ::testing::Test {
protected:
    void SetUp() override {
        QJClientManagerAdapter::registerServiceClass();
        QJDaemonStatusAdapter::registerServiceClass();
        QJClientAuthorizationCache::registerServiceClass();
        QJStatusBarIconManagerAdapter::registerServiceClass();
        QJDataProtectionManagerAdapter::registerServiceClass();
        qjtest::setLocationServices(true);
        fService = fVendor->proxyForService<QJClientManagerProtocol>("QJClientManager");
        ASSERT_TRUE(fService);
        pvtest::drain();
        onSilo([&] {
            fManager = std::make_shared<QJFenceAuthorizationManager>(fUniverse);
            fClient = Client::create(*fManager, &onSeamManager, &fHeard, fUniverse);
            for (Notification n : {kNotificationFencesAdded, kNotificationFencesRemoved, kNotificationFenceReset})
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
        fVendor->retireAllServices();
        pvtest::drain();
    }
    void onSilo(PVBlock block) { fUniverse->silo()->sync(std::move(block)); }
    PVDictionaryRef record(const std::string& key) {
        PVDictionaryRef clients = fService->syncgetCopyClients();
        return clients ? PVCast<PVDictionary>(clients->valueForKey(key)) : nullptr;
    }
    size_t countOf(Notification kind) {
        size_t count = 0;
        onSilo([&] {
            for (const auto& item : fHeard.items)
                count += item.first == kind ? 1 : 0;
        });
        return count;
    }
    std::vector<Fence> heardOf(Notification kind) {
        std::vector<Fence> out;
        onSilo([&] {
            for (const auto& [n, fences] : fHeard.items)
                if (n == kind)
                    out.insert(out.end(), fences.begin(), fences.end());
        });
        return out;
    }

    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope fClock;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("QJFenceManagerSilo"), fVendor);
    std::shared_ptr<QJClientManagerProtocol> fService;
    std::shared_ptr<QJFenceAuthorizationManager> fManager;
    std::unique_ptr<Client> fClient;
    SeamHeard fHeard;
};

} // namespace

TEST_F(FenceAuthorizationSeam, TheClientManagersAuthorizationDecidesTheFencesAndHearsTheRegionClient) {
    const qjtest::Name app = qjtest::Name::fromBundleIdentifier("com.example.fences");
    ASSERT_TRUE(fService->syncgetSetClientAuthorizationStatusEntity(
        app, kQJClientAuthorizationStatusAuthorizedAlways, "test"));
    pvtest::drain();

    const Fence fence("com.example.fences", "home", "", 46.5, 6.6, 150, 10,
                      QJFenceManager_Type::kFenceKeyNotSet);
    bool added = false;
    onSilo([&] { added = fManager->addFence(fence); });
    pvtest::drain();
    ASSERT_TRUE(added);
    ASSERT_EQ(heardOf(kNotificationFencesAdded).size(), 1u);
    // The authorized bundle with a fence of its own is reported as a region client.
    PVDictionaryRef entry = record("com.example.fences");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->valueForKey("FenceTimeStarted"));
    std::vector<Fence> authorized;
    onSilo([&] { fManager->getAuthorizedFences(authorized); });
    ASSERT_EQ(authorized.size(), 1u);

    // Denied at the client manager: the change reaches the manager, which drops the bundle's fence.
    ASSERT_TRUE(fService->syncgetSetClientAuthorizationStatusEntity(
        app, kQJClientAuthorizationStatusDenied, "test"));
    pvtest::drain();
    const std::vector<Fence> removed = heardOf(kNotificationFencesRemoved);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].identifier, "home");
    onSilo([&] { fManager->getAuthorizedFences(authorized); });
    EXPECT_TRUE(authorized.empty());
    entry = record("com.example.fences");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->valueForKey("FenceTimeStopped"));
}

TEST_F(FenceAuthorizationSeam, TheLocationServicesSwitchAtTheClientManagerResetsTheFences) {
    const qjtest::Name app = qjtest::Name::fromBundleIdentifier("com.example.fences");
    ASSERT_TRUE(fService->syncgetSetClientAuthorizationStatusEntity(
        app, kQJClientAuthorizationStatusAuthorizedAlways, "test"));
    bool added = false;
    onSilo([&] {
        added = fManager->addFence(Fence("com.example.fences", "home", "", 46.5, 6.6, 150, 10,
                                         QJFenceManager_Type::kFenceKeyNotSet));
    });
    pvtest::drain();
    ASSERT_TRUE(added);
    const size_t resets = countOf(kNotificationFenceReset);
    qjtest::setLocationServices(false);
    // The switch reaches the client manager as a preference change notification.
    ASSERT_TRUE(pvtest::waitUntil([&] { return countOf(kNotificationFenceReset) > resets; }));
    std::vector<Fence> authorized{Fence()};
    onSilo([&] { fManager->getAuthorizedFences(authorized); });
    EXPECT_TRUE(authorized.empty());
    const PVDictionaryRef entry = record("com.example.fences");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->valueForKey("FenceTimeStopped"));
}

// The client manager's notification enters the manager through its trampoline, whose debug line names
// the callback and, like every line of the manager, reaches the legacy log too.
TEST_F(FenceAuthorizationSeam, AClientManagerNotificationEntersThroughItsNamedTrampoline) {
    QJLegacyLineCapture legacy;
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    const qjtest::Name app = qjtest::Name::fromBundleIdentifier("com.example.fences");
    ASSERT_TRUE(fService->syncgetSetClientAuthorizationStatusEntity(
        app, kQJClientAuthorizationStatusAuthorizedAlways, "test"));
    pvtest::drain();
    EXPECT_TRUE(
        log.contains("QJFenceAuthorizationManager::onClientNotification", {.category = "GeoFencing"}));
    EXPECT_TRUE(legacy.contains("QJFenceAuthorizationManager::onClientNotification"));
}
