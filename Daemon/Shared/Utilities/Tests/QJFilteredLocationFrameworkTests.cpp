#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/Utilities/QJBundleLocationProvider.h"
#include "Daemon/Shared/Utilities/QJFilteredLocationFramework.h"
#include "Daemon/Shared/Utilities/Tests/QJProviderTestHeard.h"
#include "Platform/LocationFramework/QJLocationIndependenceAssertion.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_filtered_location_framework_tests {

namespace {

using namespace QJLocationProvider_Type;

// The controller's stand-in: a provider that records what its kinds gained and publishes on demand.
class ControllerStandIn : public QJLocationProvider {
public:
    using QJLocationProvider::QJLocationProvider;
    std::vector<int> started;
    bool registerForNotificationInternal(Notification n) override {
        started.push_back(n);
        return QJLocationProvider::registerForNotificationInternal(n);
    }
    void publish(Notification n, const NotificationData& data) {
        MutexLock lock(mutex());
        notifyClientsWithData(n, data, false);
    }
};

using providertest::Heard;
using providertest::onProvider;

// The "AppSage" bundle's provider on a silo of its own, over a framework without a controller, with a
// subscriber of its ServiceAuthorization notifications.
struct BundleOwner {
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJFilteredLocationFramework> framework = std::make_shared<QJFilteredLocationFramework>(
        [](QJFilteredLocationFramework::NotifierClient::Callback, void*) { return nullptr; });
    std::string bundle;
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("BundleOwnerSilo");
    std::shared_ptr<QJBundleLocationProvider> provider;
    std::unique_ptr<QJBundleLocationProvider_Type::Client> subscriber;
    Heard heard;

    BundleOwner() {
        PVLocationFramework::setShared(framework);
        bundle = root.writeFile("LocationBundles/AppSage.bundle/Info.plist", "x");
        bundle = bundle.substr(0, bundle.rfind('/'));
        auto universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
        silo->sync([&] {
            provider = QJBundleLocationProvider::create("AppSage", universe, std::nullopt, bundle);
            subscriber =
                QJBundleLocationProvider_Type::Client::create(*provider, universe, &onProvider, &heard);
        });
    }
    ~BundleOwner() {
        subscriber.reset();
        silo->sync([&] {
            provider->shutdown();
            provider.reset();
        });
        pvtest::drain();
        PVLocationFramework::setShared(nullptr);
    }
    int read() {
        int status = -1;
        silo->sync([&] { status = provider->authorizationStatus(); });
        return status;
    }
};

} // namespace

TEST(QJFilteredLocationFramework, AccuracyNamesTheKind) {
    Notification kind{};
    bool active = true;
    const std::pair<int, Notification> cases[] = {{-1, kNotificationLocation},
                                                  {100, kNotificationLocationFine},
                                                  {3000, kNotificationLocationCoarse},
                                                  {2147483646, kNotificationLocationBystander},
                                                  {2147483647, kNotificationLocationLeech},
                                                  {2147483645, kNotificationWifiLocationBatched}};
    for (auto [accuracy, expected] : cases) {
        ASSERT_TRUE(QJFilteredLocationFramework::kindForAccuracy(accuracy, kind, active));
        EXPECT_EQ(kind, expected);
        EXPECT_FALSE(active);
    }
    ASSERT_TRUE(QJFilteredLocationFramework::kindForAccuracy(2147483644, kind, active));
    EXPECT_TRUE(active);
    EXPECT_FALSE(QJFilteredLocationFramework::kindForAccuracy(5, kind, active));
}

TEST(QJFilteredLocationFramework, ABundleProviderHearsTheControllersFixes) {
    pvtest::TemporaryRoot root;
    QJDaemonSettings::instance()->synchronize();
    auto controllerSilo = QJDispatchSilo::create("ControllerStandInSilo");
    auto vendor = QJServiceVendor::create();
    auto controllerUniverse = std::make_shared<QJIntersiloUniverse>(controllerSilo, vendor);
    std::shared_ptr<ControllerStandIn> controller;
    controllerSilo->sync(
        [&] { controller = std::make_shared<ControllerStandIn>("Controller", controllerUniverse); });
    auto framework = std::make_shared<QJFilteredLocationFramework>(
        [&](QJFilteredLocationFramework::NotifierClient::Callback callback, void* context) {
            std::unique_ptr<QJFilteredLocationFramework::NotifierClient> client;
            controllerSilo->sync([&] {
                client = std::make_unique<QJFilteredLocationFramework::NotifierClient>(
                    *controller, controllerUniverse, callback, context);
            });
            return client;
        });
    PVLocationFramework::setShared(framework);

    std::string bundle = root.writeFile("LocationBundles/Traffic.bundle/Info.plist", "x");
    bundle = bundle.substr(0, bundle.rfind('/'));
    auto silo = QJDispatchSilo::create("BundleOwnerSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::shared_ptr<QJBundleLocationProvider> provider;
    std::unique_ptr<QJBundleLocationProvider_Type::Client> subscriber;
    Heard heard;
    silo->sync([&] {
        provider = QJBundleLocationProvider::create("Traffic", universe, std::nullopt, bundle);
        subscriber = QJBundleLocationProvider_Type::Client::create(*provider, universe, &onProvider, &heard);
    });
    RegInfo info;
    info.distanceFilter = 100;
    subscriber->registerWithInfo(kNotificationLocationCoarse, info);
    pvtest::drain();
    // Coarse (accuracy 3000) registers kind 2, which a location provider keeps as 0; and unavailability.
    controllerSilo->sync([&] {
        EXPECT_EQ(controller->started, (std::vector<int>{kNotificationLocation, 9}));
    });

    NotificationData fix;
    fix.location.coordinate = {37.3, -122.0};
    fix.location.horizontalAccuracy = 50;
    fix.location.timestamp = 1000;
    fix.location.type = kQJLocationTypeWifi;
    controllerSilo->sync([&] { controller->publish(kNotificationLocation, fix); });
    pvtest::drain();
    ASSERT_FALSE(heard.kinds.empty());
    EXPECT_EQ(double(heard.data.back().location.coordinate.latitude), 37.3);

    subscriber.reset();
    pvtest::drain();
    silo->sync([&] {
        provider->shutdown();
        provider.reset();
    });
    pvtest::drain();
    controllerSilo->sync([&] {
        controller->shutdown();
        controller.reset();
    });
    pvtest::drain();
    PVLocationFramework::setShared(nullptr);
}

// A bundle's status is the source's; a change reaches the bundle's provider as ServiceAuthorization
// once, and a call that finds the status unchanged sends nothing.
TEST(QJFilteredLocationFramework, ABundlesAuthorizationComesFromTheSourceAndItsChangesAreTold) {
    std::atomic<int> status{0};
    std::vector<std::string> asked;
    std::mutex askedMutex;
    BundleOwner owner; // after what its source reads
    EXPECT_EQ(owner.read(), 0) << "no source: not available";
    owner.framework->setAuthorizationSource(
        [&](const std::optional<std::string>& identifier, const std::optional<std::string>& path) {
            std::lock_guard<std::mutex> lock(askedMutex);
            asked.push_back(path.value_or("") + identifier.value_or(""));
            return std::optional<int>(status.load());
        });
    owner.subscriber->registerForNotification(kNotificationServiceAuthorization);
    pvtest::drain();
    EXPECT_EQ(owner.read(), 0);
    {
        std::lock_guard<std::mutex> lock(askedMutex);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back(), owner.bundle);
    }
    owner.framework->authorizationMayHaveChanged();
    pvtest::drain();
    EXPECT_TRUE(owner.heard.kinds.empty()) << "unchanged";
    status = 3;
    owner.framework->authorizationMayHaveChanged();
    owner.framework->authorizationMayHaveChanged();
    pvtest::drain();
    EXPECT_EQ(owner.heard.kinds, std::vector<int>{kNotificationServiceAuthorization});
    EXPECT_EQ(owner.read(), 3);
}

// A change is told whether or not the bundle's owner read the status before it: at start-up the owner's
// first read may come after the user's decision (it is queued), and a denial and the authorization
// after it must still reach the owner.
TEST(QJFilteredLocationFramework, AChangeIsToldAlsoBeforeTheOwnersFirstRead) {
    for (const bool readFirst : {true, false}) {
        SCOPED_TRACE(readFirst ? "read before the change" : "change before the first read");
        std::atomic<int> status{3};
        BundleOwner owner;
        owner.framework->setAuthorizationSource(
            [&](const std::optional<std::string>&, const std::optional<std::string>&) {
                return std::optional<int>(status.load());
            });
        if (readFirst) {
            EXPECT_EQ(owner.read(), 3);
        }
        owner.subscriber->registerForNotification(kNotificationServiceAuthorization);
        pvtest::drain();

        std::ptrdiff_t told = 0;
        for (const int decision : {2, 3}) {
            status = decision;
            owner.framework->authorizationMayHaveChanged();
            pvtest::drain();
            EXPECT_EQ(std::count(owner.heard.kinds.begin(), owner.heard.kinds.end(),
                                 int(kNotificationServiceAuthorization)),
                      ++told)
                << "status " << decision;
            EXPECT_EQ(owner.read(), decision);
        }
    }
}

// An owner that decides by the daemon's authorization cache, not by the status (the stride calibrator),
// asked at start-up before the cache was filled and heard "unknown". The status itself was known all
// along, so no change is there to tell; the cache's fill must still reach the owner as
// ServiceAuthorization, once for each fill told.
TEST(QJFilteredLocationFramework, AnOwnerHearsTheAuthorizationOnceItBecameKnown) {
    BundleOwner owner;
    owner.framework->setAuthorizationSource(
        [](const std::optional<std::string>&, const std::optional<std::string>&) {
            return std::optional<int>(3);
        });
    EXPECT_EQ(owner.read(), 3) << "the owner's provider knows the status";
    owner.subscriber->registerForNotification(kNotificationServiceAuthorization);
    pvtest::drain();
    owner.framework->authorizationMayHaveChanged();
    pvtest::drain();
    EXPECT_TRUE(owner.heard.kinds.empty()) << "the status did not change";

    owner.framework->authorizationBecameKnown();
    pvtest::drain();
    EXPECT_EQ(owner.heard.kinds, std::vector<int>{kNotificationServiceAuthorization});
    EXPECT_EQ(owner.read(), 3);
}

// A client opened while a fill is told (each read of the tell waits on the client manager, which may
// still be publishing the fill: the stride calibrator's provider, made at start-up on a busy watch)
// hears it too: its owner may have read the cache before the fill reached it.
TEST(QJFilteredLocationFramework, AClientOpenedWhileAFillIsToldHearsItToo) {
    BundleOwner owner;
    auto universe = std::make_shared<QJIntersiloUniverse>(owner.silo, QJServiceVendor::create());
    std::shared_ptr<QJBundleLocationProvider> late;
    std::unique_ptr<QJBundleLocationProvider_Type::Client> lateSubscriber;
    Heard lateHeard;
    std::atomic<bool> opened{false};
    owner.framework->setAuthorizationSource(
        [&](const std::optional<std::string>&, const std::optional<std::string>&) {
            if (!opened.exchange(true))
                owner.silo->sync([&] {
                    late = QJBundleLocationProvider::create("AppSage", universe, std::nullopt, owner.bundle);
                    lateSubscriber =
                        QJBundleLocationProvider_Type::Client::create(*late, universe, &onProvider, &lateHeard);
                    lateSubscriber->registerForNotification(kNotificationServiceAuthorization);
                });
            return std::optional<int>(3);
        });
    owner.subscriber->registerForNotification(kNotificationServiceAuthorization);
    pvtest::drain();

    owner.framework->authorizationBecameKnown();
    pvtest::drain();
    ASSERT_TRUE(opened);
    EXPECT_EQ(owner.heard.kinds, std::vector<int>{kNotificationServiceAuthorization});
    EXPECT_EQ(lateHeard.kinds, std::vector<int>{kNotificationServiceAuthorization});

    lateSubscriber.reset();
    owner.silo->sync([&] {
        late->shutdown();
        late.reset();
    });
    pvtest::drain();
}

namespace {

// The region manager's stand-in: a plain notifier of its notifications that publishes on demand.
class FenceManagerStandIn : public QJFenceManager_Type::Notifier {
public:
    using QJFenceManager_Type::Notifier::Notifier;
    void publish(QJFenceManager_Type::Notification n, const QJFenceManager_Type::NotificationData& data) {
        MutexLock lock(mutex());
        notifyClientsWithData(n, data, false);
    }

protected:
    std::string notificationName(QJFenceManager_Type::Notification n) override { return std::to_string(n); }
    bool registerForNotificationInternal(QJFenceManager_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJFenceManager_Type::Notification) override { return true; }
};

struct RegionEvent {
    int event = -1;
    PVLocationFramework::CircularRegion region;
    long error = -1;
    int state = -1;
};

} // namespace

// A bundle's regions are the region manager's fences under the bundle's key: starting adds the fence,
// stopping removes it, and only the manager's answers for that key come back, as region events.
TEST(QJFilteredLocationFramework, RegionsAreTheRegionManagersFencesOfTheBundle) {
    using QJFenceManager_Type::Fence;
    using Framework = QJFilteredLocationFramework;
    auto managerSilo = QJDispatchSilo::create("FenceManagerStandInSilo");
    auto managerUniverse = std::make_shared<QJIntersiloUniverse>(managerSilo, QJServiceVendor::create());
    std::shared_ptr<FenceManagerStandIn> manager;
    managerSilo->sync(
        [&] { manager = std::make_shared<FenceManagerStandIn>("QJFenceManager", managerUniverse); });

    auto framework =
        std::make_shared<Framework>([](Framework::NotifierClient::Callback, void*) { return nullptr; });
    std::mutex sentMutex;
    std::vector<std::pair<Framework::RegionRequest, Fence>> sent;
    Framework::RegionService service;
    service.available = [] { return true; };
    service.makeClient = [&](QJFenceManager_Type::Client::Callback callback, void* context) {
        std::unique_ptr<QJFenceManager_Type::Client> client;
        managerSilo->sync([&] {
            client =
                std::make_unique<QJFenceManager_Type::Client>(*manager, callback, context, managerUniverse);
        });
        return client;
    };
    service.send = [&](Framework::RegionRequest request, const Fence& fence) {
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.emplace_back(request, fence);
    };
    framework->setRegionService(service);

    std::vector<RegionEvent> events; // on the manager's silo, read after a drain
    auto client = framework->createClient(
        std::nullopt, std::string("/Bundles/Workout.bundle"),
        [&](const PVLocationFramework::ClientRef&, int event, const PVDictionaryRef& info) {
            RegionEvent e;
            e.event = event;
            PVLocationFramework::getRegion(info, e.region);
            PVLocationFramework::getError(info, e.error);
            PVLocationFramework::getRegionState(info, e.state);
            events.push_back(e);
        });
    EXPECT_FALSE(client->isRegionMonitoringAvailable()) << "no key source";
    framework->setRegionKeySource(
        [](const std::optional<std::string>&, const std::optional<std::string>& path) {
            return std::optional<std::string>("key-" + path.value_or(""));
        });
    ASSERT_TRUE(client->isRegionMonitoringAvailable());

    PVLocationFramework::CircularRegion region;
    region.latitude = 47.5;
    region.longitude = 8.25;
    region.radius = 150;
    region.identifier = "fence";
    region.nearbyAllowed = true;
    client->startMonitoringRegion(region);
    pvtest::drain();
    Fence fence;
    {
        std::lock_guard<std::mutex> lock(sentMutex);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, Framework::kRegionAdd);
        fence = sent[0].second;
    }
    EXPECT_EQ(fence.bundleId, "key-/Bundles/Workout.bundle");
    EXPECT_EQ(fence.identifier, "fence");
    EXPECT_DOUBLE_EQ(fence.latitude, 47.5);
    EXPECT_DOUBLE_EQ(fence.distance, 150);
    EXPECT_EQ(fence.monitorFlags, 11u);

    const struct {
        QJFenceManager_Type::Notification notification;
        int32_t status;
        int event;
        long error;
        int state;
    } answers[] = {
        {QJFenceManager_Type::kNotificationFenceSetupCompleted, QJFenceManager_Type::Unknown, 42, -1, -1},
        {QJFenceManager_Type::kNotificationRegionStateRequest, QJFenceManager_Type::Inside, 44, -1, 1},
        {QJFenceManager_Type::kNotificationRegionStateRequest, QJFenceManager_Type::Outside, 44, -1, 2},
        {QJFenceManager_Type::kNotificationRegionStateRequest, QJFenceManager_Type::Unknown, 44, -1, 0},
        {QJFenceManager_Type::kNotificationFenceEntered, QJFenceManager_Type::Unknown, 40, -1, -1},
        {QJFenceManager_Type::kNotificationFenceExited, QJFenceManager_Type::Unknown, 41, -1, -1},
        {QJFenceManager_Type::kNotificationFenceFailure, QJFenceManager_Type::Unknown, 43, 5, -1},
        {QJFenceManager_Type::kNotificationFenceNotAuthorized, QJFenceManager_Type::Unknown, 43, 4, -1},
    };
    for (const auto& a : answers) {
        QJFenceManager_Type::NotificationData data;
        data.fence = fence;
        data.status = a.status;
        managerSilo->sync([&] { manager->publish(a.notification, data); });
        pvtest::drain();
        ASSERT_FALSE(events.empty());
        const RegionEvent e = events.back();
        events.clear();
        EXPECT_EQ(e.event, a.event) << a.notification;
        EXPECT_EQ(e.error, a.error) << a.notification;
        EXPECT_EQ(e.state, a.state) << a.notification;
        EXPECT_EQ(e.region.identifier, "fence");
        EXPECT_DOUBLE_EQ(e.region.radius, 150);
    }
    // Another bundle's fence is not this client's.
    QJFenceManager_Type::NotificationData other;
    other.fence = Fence("key-/Bundles/Other.bundle", "fence", "");
    managerSilo->sync([&] { manager->publish(QJFenceManager_Type::kNotificationFenceExited, other); });
    pvtest::drain();
    EXPECT_TRUE(events.empty());

    client->requestRegionState(region);
    client->stopMonitoringRegion(region);
    {
        std::lock_guard<std::mutex> lock(sentMutex);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[1].first, Framework::kRegionState);
        EXPECT_EQ(sent[2].first, Framework::kRegionRemove);
        EXPECT_EQ(sent[2].second.identifier, "fence");
    }
    client->invalidate();
    client.reset();
    pvtest::drain();
    managerSilo->sync([&] {
        manager->shutdown();
        manager.reset();
    });
    pvtest::drain();
}

// A location-independence assertion is what the installed source takes for its reason, released when it
// is invalidated (once); without a source, or without an installed framework, it holds nothing.
TEST(QJFilteredLocationFramework, ALocationIndependenceAssertionIsTheSourcesUntilInvalidated) {
    struct Held final : PVLocationFramework::Assertion {
        int* releases;
        explicit Held(int* r) : releases(r) {}
        void invalidate() override { ++*releases; }
    };
    auto framework = std::make_shared<QJFilteredLocationFramework>(
        [](QJFilteredLocationFramework::NotifierClient::Callback, void*) { return nullptr; });
    PVLocationFramework::setShared(framework);
    EXPECT_FALSE(QJLocationIndependenceAssertion::newAssertionWithReason("no source")->isHeld());
    std::vector<std::string> reasons;
    int releases = 0;
    framework->setIndependenceAssertionSource(
        [&](const std::string& reason) -> PVLocationFramework::AssertionRef {
            reasons.push_back(reason);
            return std::make_shared<Held>(&releases);
        });
    auto assertion = QJLocationIndependenceAssertion::newAssertionWithReason("Log GPS on both devices");
    EXPECT_TRUE(assertion->isHeld());
    EXPECT_EQ(reasons, std::vector<std::string>{"Log GPS on both devices"});
    assertion->invalidate();
    assertion->invalidate();
    EXPECT_FALSE(assertion->isHeld());
    EXPECT_EQ(releases, 1);
    QJLocationIndependenceAssertion::newAssertionWithReason("released by its destruction");
    EXPECT_EQ(releases, 2);
    PVLocationFramework::setShared(nullptr);
    EXPECT_FALSE(QJLocationIndependenceAssertion::newAssertionWithReason("no framework")->isHeld());
    EXPECT_EQ(reasons.size(), 2u);
}

// A client that delivered no fix answers with the daemon's last one, only for a bundle allowed location.
TEST(QJFilteredLocationFramework, AClientWithoutFixesRetrievesTheDaemonsLastOnceAuthorized) {
    std::atomic<int> status{0};
    BundleOwner owner;
    owner.framework->setAuthorizationSource(
        [&](const std::optional<std::string>&, const std::optional<std::string>&) {
            return std::optional<int>(status.load());
        });
    auto retrieve = [&](QJDaemonLocation& out) {
        bool got = false;
        owner.silo->sync([&] { got = owner.provider->retrieveLocation(&out); });
        return got;
    };
    QJDaemonLocation out{};
    status = 3;
    EXPECT_FALSE(retrieve(out)) << "no source: no last location";
    QJDaemonLocation last{};
    last.coordinate.latitude = 46.5;
    last.horizontalAccuracy = 12;
    std::atomic<int> asked{0};
    owner.framework->setLastLocationSource([&]() -> std::optional<QJDaemonLocation> {
        ++asked;
        return last;
    });
    for (auto [given, allowed] : {std::pair{0, false}, {1, false}, {2, false}, {3, true}, {4, true}}) {
        SCOPED_TRACE(given);
        status = given;
        out = QJDaemonLocation{};
        ASSERT_EQ(retrieve(out), allowed);
        if (allowed) {
            const double latitude = out.coordinate.latitude;
            EXPECT_EQ(latitude, 46.5);
        }
    }
    EXPECT_EQ(asked.load(), 2) << "asked only for an authorized bundle";
    owner.framework->setLastLocationSource([]() -> std::optional<QJDaemonLocation> { return std::nullopt; });
    status = 3;
    EXPECT_FALSE(retrieve(out)) << "the daemon has none";
}

namespace {

// The controller's service as the daemon vends it, on a silo of its own, with the stand-in as its working
// object. Reached only through a vendor's replacement map: the class registry outlives the test.
class ControllerStandInService : public QJLocationProviderAdapter {
public:
    static constexpr const char* kName = "QJFilteredLocationControllerForBundleTest";
    ~ControllerStandInService() override {
        if (fController)
            getSilo()->async([controller = std::move(fController)] {});
    }
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("ControllerServiceStandInSilo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {
        fController = std::make_shared<ControllerStandIn>("Controller", universe());
        setAdaptedNotifier(fController.get());
    }
    void endService() override {
        if (fController)
            fController->shutdown();
    }
    ControllerStandIn& controller() const { return *fController; }

private:
    std::shared_ptr<ControllerStandIn> fController;
};

// The daemon's wiring: the framework made as the daemon makes it, its clients notifier clients of the
// controller service heard on the main silo; each bundle provider on a silo of its own.
struct ControllerOnMain {
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJFilteredLocationFramework> framework;
    std::string bundle;

    ControllerOnMain() {
        static const bool registered = [] {
            QJRegisterServiceClass<ControllerStandInService>(ControllerStandInService::kName);
            return true;
        }();
        (void)registered;
        QJDaemonSettings::instance()->synchronize();
        vendor->setServiceReplacementMap({{"QJFilteredLocationController", ControllerStandInService::kName}},
                                         QJServiceVendor::kMissBehaviorSameName);
        framework = std::make_shared<QJFilteredLocationFramework>(
            std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor));
        PVLocationFramework::setShared(framework);
        bundle = root.writeFile("LocationBundles/Traffic.bundle/Info.plist", "x");
        bundle = bundle.substr(0, bundle.rfind('/'));
    }
    ~ControllerOnMain() {
        pvtest::drain();
        fService.reset();
        vendor->retireAllServices();
        pvtest::drain();
        PVLocationFramework::setShared(nullptr);
    }
    // On the controller's silo, once a framework client has started the service.
    ControllerStandIn& controller() {
        if (!fService)
            fService = std::dynamic_pointer_cast<ControllerStandInService>(
                vendor->getServiceWithName("QJFilteredLocationController"));
        PV_ASSERT(fService);
        return fService->controller();
    }
    void publishFix() {
        NotificationData fix;
        fix.location.coordinate = {37.3, -122.0};
        fix.location.horizontalAccuracy = 20;
        fix.location.timestamp = 1000;
        controller().publish(kNotificationLocation, fix);
    }

private:
    std::shared_ptr<ControllerStandInService> fService;
};

// A provider with a subscriber of fixes, on its silo.
struct Subscribed {
    QJSiloRef silo;
    std::shared_ptr<QJBundleLocationProvider> provider;
    std::unique_ptr<QJBundleLocationProvider_Type::Client> subscriber;
    Heard heard;

    Subscribed(ControllerOnMain& wiring, const char* siloName) : silo(QJDispatchSilo::create(siloName)) {
        auto universe = std::make_shared<QJIntersiloUniverse>(silo, wiring.vendor);
        silo->sync([&] {
            provider = QJBundleLocationProvider::create("Traffic", universe, std::nullopt, wiring.bundle);
            subscriber =
                QJBundleLocationProvider_Type::Client::create(*provider, universe, &onProvider, &heard);
        });
        subscriber->registerForNotification(kNotificationLocation);
    }
    // What the owner does when it goes, on its own silo.
    void destroy() {
        provider->shutdown();
        provider.reset();
        subscriber.reset();
    }
    // The same, not waited for.
    void destroyOnItsSilo(std::atomic<bool>& destroyed) {
        silo->async([this, &destroyed] {
            destroy();
            destroyed = true;
        });
    }
};

// The profiling hook names each forwarded call on its target's silo after the target was found valid
// and before the call runs: the moment a delivery to a framework client is under way on the main loop.
std::function<void(const std::string&)> gOnProfiledName;

void onProfiledName(const char* name) {
    if (gOnProfiledName)
        gOnProfiledName(name);
}

} // namespace

// A provider released on its own silo while the main loop delivers a fix to one of its framework clients:
// the clients are released on the main loop, so the release waits for the delivery instead of destroying
// the client the delivery is about to reach.
TEST(QJFilteredLocationFramework, AProviderReleasedWhileAFixIsDeliveredToItsClientWaitsForTheDelivery) {
    ControllerOnMain wiring;
    Subscribed owner(wiring, "BundleOwnerSilo");
    pvtest::drain();
    ControllerStandInService::getSilo()->sync([&] {
        ASSERT_EQ(wiring.controller().started, (std::vector<int>{kNotificationLocation, 9}));
    });

    std::atomic<bool> destroyed{false};
    std::atomic<bool> armed{true};
    std::optional<bool> destroyedDuringDelivery;
    gOnProfiledName = [&](const std::string& name) {
        if (name.find("MainSilo") == std::string::npos || name.find("onNotification") == std::string::npos ||
            !armed.exchange(false))
            return;
        owner.destroyOnItsSilo(destroyed);
        // Long enough for a release that does not wait for the main loop to be over.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!destroyed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        destroyedDuringDelivery = destroyed.load();
    };
    setenv("TEMPRA_ENABLE", "1", 1);
    QJCallbackProfilerTesting::reset(
        []() -> QJCallbackProfilerTesting::NamingFunction { return &onProfiledName; });

    ControllerStandInService::getSilo()->sync([&] { wiring.publishFix(); });
    pvtest::drain();

    unsetenv("TEMPRA_ENABLE");
    QJCallbackProfilerTesting::reset(nullptr);
    gOnProfiledName = nullptr;
    ASSERT_TRUE(destroyedDuringDelivery.has_value()) << "no delivery reached the main loop";
    EXPECT_FALSE(*destroyedDuringDelivery);
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(owner.heard.kinds.empty()) << "an event of a provider that has gone is dropped";
}

// Providers come and go on their own silos while fixes flow: each release waits its turn on the main loop,
// or runs at once when the main loop itself waits for it, and never meets a delivery in flight.
TEST(QJFilteredLocationFramework, ProvidersComeAndGoOnTheirSilosWhileFixesFlow) {
    ControllerOnMain wiring;
    // Real rounds, bounded by a deadline: each one races a release against deliveries on the main loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int rounds = 0;
    for (; rounds < 400 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        Subscribed owner(wiring, "BundleOwnerSilo");
        // Fixes flow to the provider's client on the main loop before it goes.
        auto heardOne = [&] {
            bool heard = false;
            owner.silo->sync([&] { heard = !owner.heard.kinds.empty(); });
            return heard;
        };
        while (!heardOne() && std::chrono::steady_clock::now() < deadline) {
            ControllerStandInService::getSilo()->sync([&] { wiring.publishFix(); });
            PVDispatchMainQueueDrain();
        }
        ASSERT_TRUE(heardOne()) << "no fix reached the provider, round " << rounds;
        for (int i = 0; i < 50; ++i)
            ControllerStandInService::getSilo()->async([&] { wiring.publishFix(); });
        if (rounds % 2 == 0) {
            std::atomic<bool> destroyed{false};
            owner.destroyOnItsSilo(destroyed);
            while (!destroyed && std::chrono::steady_clock::now() < deadline)
                PVDispatchMainQueueDrain();
            ASSERT_TRUE(destroyed) << "the release never finished, round " << rounds;
        } else {
            // Asked by the main loop, which waits: the release runs at once.
            owner.silo->sync([&] { owner.destroy(); });
        }
    }
    pvtest::drain();
    EXPECT_GE(rounds, 100);
}

}  // namespace qj_filtered_location_framework_tests
