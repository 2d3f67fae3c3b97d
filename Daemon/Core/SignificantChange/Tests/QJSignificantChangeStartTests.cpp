// The visit and significant-change services start while the client manager is still storing an
// authorization of their client, with the real client manager, authorization cache and services (and the
// real routine monitor over the simulated routine framework). The real classes are reached only through
// this test's vendor's replacement map, under names no other vendor of the program can look up, so no
// other test finds them.
#include "Daemon/Core/Awareness/QJLocationAwarenessProvider.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorization.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/SignificantChange/QJSignificantChangeManager.h"
#include "Daemon/Core/SignificantChange/QJSignificantChangeManagerAdapter.h"
#include "Daemon/Core/SignificantChange/QJSignificantVisitManager.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Routine/YKRoutineManager.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVQueueHold.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

namespace qj_significant_change_start_tests {

namespace {

constexpr const char* kBundle = "/System/Library/LocationBundles/Routine.bundle";

class SignificantChangeStart : public ::testing::Test {
protected:
    void SetUp() override {
        PVPreferences::setValue("LocationServicesEnabledIn8.0", PVBoolean::create(true),
                                "com.veltrix.vantaged", "mobile");
        PVPreferences::synchronize("com.veltrix.vantaged", "mobile");
        QJRegisterServiceClass<QJClientManagerAdapter>("QJClientManagerForStartTest");
        QJRegisterServiceClass<QJClientAuthorizationCache>("QJClientAuthorizationCacheForStartTest");
        QJRegisterServiceClass<QJSignificantVisitManagerService>("QJSignificantVisitManagerForStartTest");
        QJRegisterServiceClass<QJSignificantChangeManagerAdapter>("QJSignificantChangeManagerForStartTest");
        QJRegisterServiceClass<QJLocationAwarenessProviderAdapter>("QJLocationAwarenessProviderForStartTest");
        QJRegisterServiceClass<QJRoutineMonitor>("QJRoutineMonitorForStartTest");
        YKRoutineSimulation::setScript(YKRoutineScript{});
        fVendor->setServiceReplacementMap(
            {{"QJClientManager", "QJClientManagerForStartTest"},
             {"QJRoutineMonitor", "QJRoutineMonitorForStartTest"},
             {"QJLocationAwarenessProvider", "QJLocationAwarenessProviderForStartTest"},
             {"QJClientAuthorizationCache", "QJClientAuthorizationCacheForStartTest"},
             {"QJSignificantVisitManager", "QJSignificantVisitManagerForStartTest"},
             {"QJSignificantChangeManager", "QJSignificantChangeManagerForStartTest"}},
            QJServiceVendor::kMissBehaviorSameName);
    }
    void TearDown() override {
        fVendor->retireAllServices();
        pvtest::drain();
        YKRoutineSimulation::setScript(std::nullopt);
    }
    // A client of both services, as an earlier run left it in their stores.
    void storeInterest(const std::string& key) {
        auto universe =
            std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("StartTestStoreSilo"), fVendor);
        QJPersistentStore visits(universe, "significantVisitInterest", QJPersistentStore::kDomainMutable,
                                 kQJPersistentStoreTypeDefault, kQJPersistentStoreDataProtectionNone);
        QJNameValuePair interest;
        interest.set("interest", static_cast<int>(QJSignificantVisitManager::kInterestInterested));
        interest.set("type", static_cast<int>(QJSignificantVisitManager::kTypeMonitoring));
        visits.set(key.c_str(), interest);
        ASSERT_TRUE(visits.store());
        QJPersistentStore changes(universe, "significant", QJPersistentStore::kDomainMutable,
                                  kQJPersistentStoreTypeDefault, kQJPersistentStoreDataProtectionNone);
        QJNameValuePair client;
        client.set("powerBudget", 0);
        client.set("distance", 500.0);
        changes.set(key.c_str(), client);
        ASSERT_TRUE(changes.store());
    }

    // The client manager, with the client in both services' stores.
    std::shared_ptr<QJClientManagerAdapter> startWithStoredClient(const std::string& key) {
        storeInterest(key);
        return std::dynamic_pointer_cast<QJClientManagerAdapter>(
            fVendor->getServiceWithName("QJClientManager"));
    }

    // The same, with the client authorized always and the manager's news of it passed on.
    std::shared_ptr<QJClientManagerAdapter>
    startWithAuthorizedStoredClient(const QJClientManager_Type::Name& name) {
        auto manager = startWithStoredClient(name.key());
        if (!manager)
            return nullptr;
        manager->silo()->sync([&] {
            manager->syncgetSetClientAuthorizationStatusEntity(
                name, kQJClientAuthorizationStatusAuthorizedAlways, "test");
        });
        pvtest::drain();
        return manager;
    }

    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope fClock;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
};

} // namespace

// The manager is still storing the client's authorization when both services start: their registrations
// for authorization changes wait behind it, so the change is told to neither, and a read of the cache
// before the change reaches it finds the old answer. The visit service reads once its registration holds;
// the significant-change service reads again when the manager's location-services status, which the
// manager replays to each registration, reaches it.
TEST_F(SignificantChangeStart, AnAuthorizationStoredWhileTheServicesStartIsFollowed) {
    const auto name = QJClientManager_Type::Name::fromGivenBundlePath(kBundle);
    const std::string key = name.key();
    auto manager = startWithStoredClient(key);
    ASSERT_TRUE(manager);
    const QJSiloRef cacheSilo = fVendor->getServiceWithName("QJClientAuthorizationCache")->silo();
    auto managerSilo = std::dynamic_pointer_cast<QJDispatchSilo>(manager->silo());
    ASSERT_TRUE(managerSilo);
    pvtest::drain(); // the cache holds the manager's clients
    std::shared_ptr<QJSignificantVisitManagerService> visits;
    std::shared_ptr<QJSignificantChangeManagerAdapter> changes;
    {
        pvtest::QueueHold busy(managerSilo->queue());
        managerSilo->async([manager, name] {
            manager->syncgetSetClientAuthorizationStatusEntity(
                name, kQJClientAuthorizationStatusAuthorizedAlways, "test");
        });
        visits = std::dynamic_pointer_cast<QJSignificantVisitManagerService>(
            fVendor->getServiceWithName("QJSignificantVisitManager"));
        changes = std::dynamic_pointer_cast<QJSignificantChangeManagerAdapter>(
            fVendor->getServiceWithName("QJSignificantChangeManager"));
        ASSERT_TRUE(visits && changes);
        // What the services and the cache do meanwhile, hop by hop (a drain would wait for the manager).
        for (int hop = 0; hop < 8; ++hop) {
            visits->silo()->sync([] {});
            changes->silo()->sync([] {});
            cacheSilo->sync([] {});
            PVDispatchMainQueueDrain();
        }
    }
    pvtest::drain();
    visits->silo()->sync([&] {
        ASSERT_NE(visits->manager(), nullptr);
        EXPECT_TRUE(visits->manager()->isArmed());
        EXPECT_TRUE(visits->manager()->isMonitoring());
    });
    changes->silo()->sync([&] {
        ASSERT_NE(changes->adaptee(), nullptr);
        EXPECT_TRUE(changes->adaptee()->persistentClients().count(key));
    });
    visits.reset();
    changes.reset();
    manager.reset();
}

// A persistent client makes the manager register with the awareness provider, whose fixes (its passive
// kind, as the location controller hands them) become the client's first significant change.
TEST_F(SignificantChangeStart, TheAwarenessProvidersFixReachesAPersistentClient) {
    const auto name = QJClientManager_Type::Name::fromGivenBundlePath(kBundle);
    const std::string key = name.key();
    auto manager = startWithAuthorizedStoredClient(name);
    ASSERT_TRUE(manager);
    auto awareness = std::dynamic_pointer_cast<QJLocationAwarenessProviderAdapter>(
        fVendor->getServiceWithName("QJLocationAwarenessProvider"));
    auto changes = std::dynamic_pointer_cast<QJSignificantChangeManagerAdapter>(
        fVendor->getServiceWithName("QJSignificantChangeManager"));
    ASSERT_TRUE(awareness && changes);
    pvtest::drain();
    changes->silo()->sync([&] {
        ASSERT_NE(changes->adaptee(), nullptr);
        EXPECT_TRUE(changes->adaptee()->persistentClients().count(key));
        EXPECT_TRUE(changes->adaptee()->isActive());
    });
    QJLocationProvider_Type::NotificationData fix;
    fix.location.coordinate = {37.33, -122.03};
    fix.location.horizontalAccuracy = 65;
    fix.location.type = kQJLocationTypeWifi;
    fix.location.timestamp = PVAbsoluteTimeGetCurrent();
    awareness->silo()->sync([&] {
        ASSERT_NE(awareness->adaptee(), nullptr);
        awareness->adaptee()->onLocationNotification(QJLocationProvider_Type::kNotificationLocationBystander,
                                                     fix);
    });
    pvtest::drain();
    changes->silo()->sync([&] {
        const QJDaemonLocation last = changes->adaptee()->lastSignificantLocation();
        EXPECT_DOUBLE_EQ(last.coordinate.latitude, 37.33);
        EXPECT_DOUBLE_EQ(last.horizontalAccuracy, 65);
    });
    awareness.reset();
    changes.reset();
    manager.reset();
}

// A visit of the routine framework travels through the real routine monitor, which calls the visit
// service it took as its client's return address, to the armed visit manager of a monitoring client.
TEST_F(SignificantChangeStart, ARoutineVisitReachesTheVisitManager) {
    const auto name = QJClientManager_Type::Name::fromGivenBundlePath(kBundle);
    auto manager = startWithAuthorizedStoredClient(name);
    ASSERT_TRUE(manager);
    auto visits = std::dynamic_pointer_cast<QJSignificantVisitManagerService>(
        fVendor->getServiceWithName("QJSignificantVisitManager"));
    ASSERT_TRUE(visits);
    pvtest::drain();
    visits->silo()->sync([&] {
        ASSERT_NE(visits->manager(), nullptr);
        ASSERT_TRUE(visits->manager()->isMonitoring());
        EXPECT_EQ(visits->manager()->recentVisitCount(), 0u);
    });
    YKVisit visit;
    visit.latitude = 46.5;
    visit.longitude = 6.6;
    visit.uncertainty = 30;
    visit.entry = PVAbsoluteTimeGetCurrent() - 600;
    visit.date = PVAbsoluteTimeGetCurrent();
    ASSERT_TRUE(YKRoutineSimulation::postVisit(visit, std::nullopt))
        << "the routine monitor asked for visits";
    YKRoutineSimulation::drain();
    pvtest::drain();
    visits->silo()->sync([&] { EXPECT_EQ(visits->manager()->recentVisitCount(), 1u); });
    visits.reset();
    manager.reset();
}

} // namespace qj_significant_change_start_tests
