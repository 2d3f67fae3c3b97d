// The GPS monitor's bindings over two recording providers on the harvester's silo: stopping removes both
// registrations, a second setup replaces both clients, and the accessory adapter's disconnection clears
// the stored accessory whatever it names. Then the bindings of the monitor and of the controller together
// over one GNSS provider service: the gate follows its simulation state.
#include "Daemon/Shared/Harvester/Bindings/QJMonitorGpsExternal.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Baseband/QJMonitorGps.h"
#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"
#include "Daemon/Shared/Harvester/Bindings/Tests/QJHarvestCollectorDouble.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace QJLocationProvider_Type;

namespace {

using GnssProvider = pvtest::RecordingProvider<1>;
using AccessoryProvider = pvtest::RecordingProvider<2>;

// The monitor as far as its External reaches it: what it hears and the accessory it stores.
struct Receiver : QJHarvestMonitorInterface::Gps {
    std::vector<int> heard;
    std::shared_ptr<const PVExternalAccessory> accessory;
    void onGpsNotification(int, Notification n, const NotificationData&) override { heard.push_back(n); }
    std::shared_ptr<const PVExternalAccessory> getActiveAccessory() override { return accessory; }
    void setActiveAccessory(std::shared_ptr<const PVExternalAccessory> a) override { accessory = std::move(a); }
    void stopGpsNotifications() override {}
    void gpsHarvesting(bool) override {}
    bool isSupported() override { return true; }
    bool isGpsHarvestingEligible(const QJDaemonLocation&) const override { return true; }
    const QJDaemonLocation& getLastLocation() override { return last; }
    void initHarvesting() override {}
    void registerForNotification(Notification) override {}
    void unregisterForNotification(Notification) override {}
    bool isVehicularSpeedAchieved() override { return false; }
    void setVehicularSpeedAchieved(bool) override {}
    bool isMoving(double) override { return false; }
    QJDaemonLocation last{};
};

class MonitorGpsExternalTest : public ::testing::Test {
protected:
    MonitorGpsExternalTest() {
        onSilo([&] {
            gnss = std::make_shared<GnssProvider>("gnss", universe);
            accessory = std::make_shared<AccessoryProvider>("accessory", universe);
            external = std::make_unique<QJMonitorGpsExternal>(
                universe, [this](const std::string& service, QJMonitorGpsExternal::Client::Callback cb, void* ctx) {
                    QJLocationProvider& provider = service == QJMonitorGpsExternal::kGnssProviderService
                                                       ? static_cast<QJLocationProvider&>(*gnss)
                                                       : static_cast<QJLocationProvider&>(*accessory);
                    return std::make_unique<QJMonitorGpsExternal::Client>(provider, universe, cb, ctx);
                });
        });
        pvtest::drain();
        pvtest::RecordingProviderLog<1>::take();
        pvtest::RecordingProviderLog<2>::take();
    }
    ~MonitorGpsExternalTest() override {
        onSilo([&] {
            external.reset();
            gnss->shutdown();
            accessory->shutdown();
        });
        pvtest::drain();
        onSilo([&] {
            gnss.reset();
            accessory.reset();
        });
    }
    template <class F> void onSilo(F&& f) {
        silo->sync([&] { f(); });
        pvtest::drain();
    }
    void publishBoth(Notification n) {
        NotificationData data;
        onSilo([&] {
            gnss->publish(n, data);
            accessory->publish(n, data);
        });
    }

    pvtest::TemporaryRoot root;
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("QJHarvestControllerSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    std::shared_ptr<GnssProvider> gnss;
    std::shared_ptr<AccessoryProvider> accessory;
    std::unique_ptr<QJMonitorGpsExternal> external;
    Receiver receiver;
};

} // namespace

TEST_F(MonitorGpsExternalTest, StoppingRemovesBothRegistrations) {
    onSilo([&] {
        external->setupClients(&receiver);
        external->registerForGpsNotification(kNotificationLocationBystander);
        external->registerForAccessoryNotification(kNotificationLocationBystander);
    });
    publishBoth(kNotificationLocationBystander);
    EXPECT_EQ(receiver.heard, (std::vector<int>{4, 4})) << "GNSS and accessory fixes through the same call";
    onSilo([&] {
        external->unregisterForGpsNotification(kNotificationLocationBystander);
        external->unregisterForAccessoryNotification(kNotificationLocationBystander);
    });
    EXPECT_EQ(pvtest::RecordingProviderLog<1>::take(), (std::vector<std::string>{"+4", "-4"}));
    EXPECT_EQ(pvtest::RecordingProviderLog<2>::take(), (std::vector<std::string>{"+4", "-4"}));
    receiver.heard.clear();
    publishBoth(kNotificationLocationBystander);
    EXPECT_TRUE(receiver.heard.empty()) << "no accessory fix after the unregistration";
}

TEST_F(MonitorGpsExternalTest, ASecondSetupReplacesBothClients) {
    onSilo([&] {
        external->setupClients(&receiver);
        external->registerForGpsNotification(kNotificationLocationBystander);
        external->registerForAccessoryNotification(kNotificationLocationBystander);
        external->setupClients(&receiver);
    });
    EXPECT_EQ(pvtest::RecordingProviderLog<1>::take(), (std::vector<std::string>{"+4", "-4"})) << "gone with the old client";
    EXPECT_EQ(pvtest::RecordingProviderLog<2>::take(), (std::vector<std::string>{"+4", "-4"}));
    publishBoth(kNotificationLocationBystander);
    EXPECT_TRUE(receiver.heard.empty());
    onSilo([&] { external->registerForGpsNotification(kNotificationLocationBystander); });
    publishBoth(kNotificationLocationBystander);
    EXPECT_EQ(receiver.heard, (std::vector<int>{4})) << "the new GNSS client, once";
    // Teardown ends the GNSS client only.
    onSilo([&] { external->teardownClients(); });
    EXPECT_FALSE(external->hasGnssClient());
    EXPECT_TRUE(external->hasAccessoryClient());
}

TEST_F(MonitorGpsExternalTest, ADisconnectionClearsTheStoredAccessoryWhateverItNames) {
    auto watch = std::make_shared<const PVExternalAccessory>(PVExternalAccessory{"", "Maker", "Puck", "2.1", ""});
    auto other = std::make_shared<const PVExternalAccessory>(PVExternalAccessory{"", "Other", "Box", "1.0", ""});
    onSilo([&] {
        external->setupClients(&receiver);
        const auto& adapter = external->accessoryAdapter();
        ASSERT_TRUE(adapter->valid());
        adapter->accessoryDidConnect(watch);
        EXPECT_EQ(receiver.getActiveAccessory(), watch);
        adapter->accessoryDidDisconnect(other);
        EXPECT_EQ(receiver.getActiveAccessory(), nullptr);
        adapter->onNotification(1, nullptr);
        EXPECT_EQ(receiver.getActiveAccessory(), nullptr);
    });
}

namespace {

// The bindings as the harvester service makes them: the controller over its own External, the monitor
// over its provider bindings, both hearing one GNSS provider service. Only the two gate answers that
// would need the client manager and the location-services switch are given.
class GatedExternal : public QJHarvestControllerExternal {
public:
    using QJHarvestControllerExternal::QJHarvestControllerExternal;
    bool isLocationServicesEnabled() override { return true; }
    bool hasAuthorizedClients() override { return true; }
};

// The GNSS provider service, there only while a test of this fixture runs (the class stays registered
// for the whole program, and the other tests run without one).
class Gnss : public pvtest::RecordingProviderAdapter<3> {
public:
    static inline std::atomic<bool> sPresent{false};
    static bool isSupported() { return sPresent; }
};

// A collector of locations: registered for them while enabled, as the daemon's are.
class LocationCollector : public harvestbindingstest::CollectorDouble {
public:
    explicit LocationCollector(const std::shared_ptr<QJHarvestController>& c)
        : CollectorDouble(c, kQJSubHarvesterIdentifierPass) {}
    bool registerForNotifications() override {
        fController->registerForNotification(fIdentifier, kQJHarvestLocation);
        return true;
    }
    void unregisterForNotifications() override {
        fController->unregisterForNotification(fIdentifier, kQJHarvestLocation);
    }
};

class HarvestGpsSimulationTest : public ::testing::Test {
protected:
    HarvestGpsSimulationTest() {
        Gnss::sPresent = true;
        QJPlatformInfo::resetCachesForTesting(80);
        QJRegisterServiceClass<Gnss>("QJGnssProviderAdapter");
        silo->sync([&] {
            external = std::make_shared<GatedExternal>(universe);
            controller = std::make_shared<QJHarvestController>(external);
            unowned = std::shared_ptr<QJHarvestController>(controller.get(), [](QJHarvestController*) {});
            monitor = std::make_shared<QJMonitorGps>(
                universe, std::make_shared<QJMonitorGpsExternal>(universe), unowned, unowned);
            collector = std::make_shared<LocationCollector>(unowned);
            controller->setup(monitor, nullptr, nullptr, {collector});
            controller->setHarvestingEnabled(true);
        });
        pvtest::drain();
    }
    ~HarvestGpsSimulationTest() override {
        silo->sync([&] {
            controller->shutdown();
            collector.reset();
            monitor.reset();
            controller.reset();
            unowned.reset();
            external.reset();
        });
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
        Gnss::sPresent = false;
    }
    void setSimulation(bool enabled) {
        auto gnss = std::dynamic_pointer_cast<Gnss>(vendor->getServiceWithName("QJGnssProvider"));
        ASSERT_TRUE(gnss);
        Gnss::getSilo()->sync([&] { gnss->provider->setSimulationEnabled(enabled); });
        pvtest::drain();
    }
    bool allowed() {
        bool a = false;
        silo->sync([&] { a = controller->isHarvestingAllowed(); });
        return a;
    }

    pvtest::TemporaryRoot root;
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("HarvestGpsSimulationTestSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::shared_ptr<GatedExternal> external;
    std::shared_ptr<QJHarvestController> controller, unowned;
    std::shared_ptr<QJMonitorGps> monitor;
    std::shared_ptr<LocationCollector> collector;
};

} // namespace

// The GNSS provider tells its simulation state to the monitor's client and to the controller's own; the
// gate follows it whichever of the two is heard first.
// The refusal turns the collectors off, and the controller's GNSS client goes with their location
// client; the end of the simulation, which only the monitor hears then, opens the gate again.
TEST_F(HarvestGpsSimulationTest, TheGateFollowsTheGnssSimulationState) {
    ASSERT_TRUE(allowed());
    silo->sync([&] { ASSERT_TRUE(external->hasGnssClient()); });
    setSimulation(true);
    EXPECT_FALSE(allowed()) << "simulated fixes are not harvested";
    setSimulation(false);
    EXPECT_TRUE(allowed());
    silo->sync([&] { EXPECT_TRUE(external->hasGnssClient()) << "the collectors are back"; });
    setSimulation(true);
    EXPECT_FALSE(allowed()) << "and hear the next simulation";
    // Asked again for another reason while it lasts: the collectors' new GNSS client is told it at once.
    silo->sync([&] { controller->updateHarvestingState(); });
    pvtest::drain();
    EXPECT_FALSE(allowed());
}
