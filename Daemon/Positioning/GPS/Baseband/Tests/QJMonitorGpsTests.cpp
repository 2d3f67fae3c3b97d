// The GPS harvesting monitor over doubles of the harvest controller, its GPS receiver and the provider
// link: start and stop, warming, clamping, staleness, vehicular speed and the EGM08 re-reference.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Accessory/QJAccessoryLocationProviderClientProtocol.h"
#include "Daemon/Positioning/GPS/Baseband/QJMonitorGps.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace QJLocationProvider_Type;

namespace {

struct External : QJMonitorGpsInterface::External {
    std::vector<std::string> calls;
    QJHarvestMonitorInterface::Gps* monitor = nullptr;
    void setupClients(QJHarvestMonitorInterface::Gps* m) override {
        monitor = m;
        calls.push_back("connect");
    }
    void teardownClients() override { calls.push_back("release"); }
    void registerForGpsNotification(Notification n) override { calls.push_back("gps+" + std::to_string(n)); }
    void unregisterForGpsNotification(Notification n) override { calls.push_back("gps-" + std::to_string(n)); }
    void registerForAccessoryNotification(Notification n) override { calls.push_back("acc+" + std::to_string(n)); }
    void unregisterForAccessoryNotification(Notification n) override { calls.push_back("acc-" + std::to_string(n)); }
    void setActiveAccessory(std::shared_ptr<const PVExternalAccessory> accessory) override {
        monitor->setActiveAccessory(std::move(accessory));
    }
};

struct Controller : QJHarvestSystemInterface::Controller {
    QJMonitorGps* monitor = nullptr;
    double now = 1000;
    int updates = 0;
    QJMotionActivity activity{};
    void updateHarvestingState() override { ++updates; }
    double getCurrentTime() override { return now; }
    bool isHarvestingAllowed() override { return true; }
    bool isHarvestEligible(const QJDaemonLocation& location) override {
        return monitor->isGpsHarvestingEligible(location);
    }
    // The rest of the controller, which the monitor does not use.
    std::string getMetricsIdentifier() override { return {}; }
    void registerForNotification(QJHarvestSystemInterface::Identifier, QJHarvestNotificationType) override {}
    void unregisterForNotification(QJHarvestSystemInterface::Identifier, QJHarvestNotificationType) override {}
    void applyOverrides() override {}
    void takePowerAssertion(const char*) override {}
    void setUploadTime(QJHarvestSystemInterface::Identifier, double) override {}
    int getProviders() override { return 0; }
    const QJMotionActivity& getRawMotionActivity() override { return activity; }
    const QJMotionActivity& getMotionActivity() override { return activity; }
    const QJMotionActivity& getDominantMotionActivity() override { return activity; }
    bool uploadRequirementsMet() override { return false; }
    bool isUserMoving() override { return false; }
    bool isInVehicle() override { return false; }
    bool isStoreDemoMode() override { return false; }
    bool vehicleConnectionChangedRecently() override { return false; }
    bool isVehicleConnected() override { return false; }
    bool isCallActive() override { return false; }
    bool isWifiPowerOn() override { return false; }
    void getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>&, double&) override {}
    bool retrieveAppSageLocation() override { return false; }
};

struct Receiver : QJMonitorGpsInterface::GpsReceiver {
    std::vector<QJDaemonLocation> noted, harvested;
    void onRawGpsLocation(const QJDaemonLocation& location) override { noted.push_back(location); }
    void onValidatedGpsLocation(int, Notification, const QJLocationProvider_Type::NotificationData& data) override {
        harvested.push_back(data.location);
    }
};

class MonitorGpsTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<External> external = std::make_shared<External>();
    std::shared_ptr<Controller> controller = std::make_shared<Controller>();
    std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
    std::unique_ptr<QJMonitorGps> monitor;

    void SetUp() override { QJPlatformInfo::resetCachesForTesting(80); }
    void TearDown() override {
        QJDaemonSettings::instance()->remove("StationaryLocationHarvest");
        QJDaemonSettings::instance()->remove("IgnoreVehicularSpeed");
        QJPlatformInfo::resetCachesForTesting();
    }
    void make() {
        monitor = std::make_unique<QJMonitorGps>(nullptr, external, controller, receiver);
        controller->monitor = monitor.get();
        monitor->initHarvesting();
        monitor->gpsHarvesting(true);
    }
    NotificationData fix(double latitude = 37.3, double speed = 1, double age = 0) {
        NotificationData data;
        data.location.coordinate = {latitude, -122.0};
        data.location.horizontalAccuracy = 10;
        data.location.timestamp = controller->now - age;
        data.location.speed = speed;
        data.location.referenceFrame = kQJLocationReferenceFrameWGS84;
        return data;
    }
    // One fix every step seconds, the clock moving with it.
    void feed(int count, double step, double latitude = 37.3) {
        for (int i = 0; i < count; ++i) {
            controller->now += step;
            monitor->onGpsNotification(1, kNotificationLocation, fix(latitude));
        }
    }
};

TEST_F(MonitorGpsTest, StartsAndStopsOnce) {
    make();
    EXPECT_EQ(external->calls, (std::vector<std::string>{"connect", "gps+13", "gps+4", "acc+4"}));
    monitor->gpsHarvesting(false);
    monitor->gpsHarvesting(false);
    EXPECT_EQ(external->calls.size(), 6u);
    EXPECT_EQ(log.count("HARVEST: stopping gps harvesting."), 1u);
    monitor->stopGpsNotifications();
    EXPECT_EQ(external->calls.back(), "release");
}

TEST_F(MonitorGpsTest, WarmingTakesFiveFixesAndADropOutRestartsIt) {
    make();
    feed(1, 1);
    EXPECT_TRUE(log.contains("resetting count (from 0)"));
    EXPECT_EQ(monitor->warmingCount(), 1);
    feed(3, 170);
    EXPECT_TRUE(receiver->harvested.empty());
    EXPECT_TRUE(log.contains("not harvesting yet; GPS warming count is 4 < 5"));
    feed(1, 170);
    EXPECT_EQ(receiver->harvested.size(), 1u);
    EXPECT_EQ(receiver->noted.size(), 5u);
    // Fixes within 180 s of the last harvested one keep the count.
    feed(3, 1, 37.4);
    EXPECT_EQ(monitor->warmingCount(), 5);
    EXPECT_EQ(receiver->harvested.size(), 4u);
    // A gap of more than 180 s in both restarts warming.
    feed(1, 200, 37.5);
    EXPECT_EQ(monitor->warmingCount(), 1);
    EXPECT_EQ(receiver->harvested.size(), 4u);
}

TEST_F(MonitorGpsTest, AClampedPositionStopsHarvestingUnlessStationaryIsAllowed) {
    for (bool stationary : {false, true}) {
        QJDaemonSettings::instance()->set("StationaryLocationHarvest", stationary);
        receiver->harvested.clear();
        make();
        feed(5, 1);
        ASSERT_EQ(receiver->harvested.size(), 1u);
        feed(181, 1);
        EXPECT_EQ(monitor->clampCount(), 181);
        EXPECT_EQ(receiver->harvested.size(), stationary ? 182u : 181u) << stationary;
        // A fix 1 m away moves again.
        feed(1, 1, 37.3 + 1.0 / 111195);
        EXPECT_EQ(monitor->clampCount(), 0);
        EXPECT_EQ(double(receiver->harvested.back().coordinate.latitude), 37.3 + 1.0 / 111195);
    }
    EXPECT_TRUE(log.contains("181 consecutive clamps at <"));
}

TEST_F(MonitorGpsTest, StaleFutureAndForeignFixes) {
    make();
    feed(5, 1);
    const size_t harvested = receiver->harvested.size();
    // 6 s old: dropped silently; 6 s ahead: passes the notification path but is not eligible.
    monitor->onGpsNotification(1, kNotificationLocation, fix(37.31, 1, 6));
    EXPECT_EQ(receiver->noted.size(), 5u);
    monitor->onGpsNotification(1, kNotificationLocation, fix(37.32, 1, -6));
    EXPECT_EQ(receiver->noted.size(), 6u);
    EXPECT_EQ(receiver->harvested.size(), harvested);
    EXPECT_TRUE(log.contains("invalid/stale location (age 6.000s) - ignoring"));

    auto shifted = fix(37.33);
    shifted.location.referenceFrame = 2;
    monitor->onGpsNotification(1, kNotificationLocation, shifted);
    EXPECT_TRUE(log.contains("We have no WGS84, anywhere! Only Chinese Granite"));
    auto spoofed = fix(37.34);
    spoofed.spoofed = true;
    monitor->onGpsNotification(1, kNotificationLocation, spoofed);
    EXPECT_TRUE(log.contains("Location is spoofed, do not harvest"));
    monitor->onGpsNotification(1, kNotificationLocationUnfiltered, fix(37.35));
    EXPECT_EQ(receiver->noted.size(), 6u);

    auto simulation = fix();
    simulation.active = true;
    const int updates = controller->updates;
    monitor->onGpsNotification(1, kNotificationSimulation, simulation);
    EXPECT_EQ(controller->updates, updates + 1);
    EXPECT_TRUE(log.contains("Got GPS location simulation enabled notification"));
}

TEST_F(MonitorGpsTest, VehicularSpeed) {
    QJDaemonSettings::instance()->set("IgnoreVehicularSpeed", false);
    make();
    controller->now += 1;
    monitor->onGpsNotification(1, kNotificationLocation, fix(37.3, 7));
    EXPECT_TRUE(monitor->isVehicularSpeedAchieved());
    // Whether the wearer drives is the wearer's own: the flag is logged private.
    EXPECT_TRUE(log.contains("\"msg\":\"vehicular speed achieved\", \"vehicularSpeedAchieved\":<private>}"));
    EXPECT_FALSE(log.contains("\"vehicularSpeedAchieved\":1"));
    const int updates = controller->updates;
    controller->now += 1;
    monitor->onGpsNotification(1, kNotificationLocation, fix(37.3, 7));
    EXPECT_EQ(controller->updates, updates); // no change, no update
    controller->now += 1;
    monitor->onGpsNotification(1, kNotificationLocation, fix(37.3, 6.6));
    EXPECT_FALSE(monitor->isVehicularSpeedAchieved());
    QJDaemonSettings::instance()->set("IgnoreVehicularSpeed", true);
    make();
    EXPECT_TRUE(monitor->isVehicularSpeedAchieved());
}

TEST_F(MonitorGpsTest, AnEgm08AltitudeMovesOntoTheTenDegreeGeoid) {
    std::string grid;
    for (int i = 0; i < 19 * 36; ++i)
        grid += "20 ";
    root.writeFile("grid/GPS/DMA10by10Geoid.txt", grid);
    std::optional<std::string> previous;
    if (const char* value = getenv("VANTAGED_RESOURCES"))
        previous = value;
    setenv("VANTAGED_RESOURCES", root.path("grid").c_str(), 1);
    make();
    feed(5, 1);
    auto egm = fix(37.4);
    controller->now += 1;
    egm.location.timestamp = controller->now;
    egm.location.altitude = 100;
    egm.locationPrivate.undulationModel = 2;
    egm.locationPrivate.undulation = 30;
    monitor->onGpsNotification(1, kNotificationLocation, egm);
    ASSERT_FALSE(receiver->harvested.empty());
    EXPECT_DOUBLE_EQ(double(receiver->harvested.back().altitude), 110);
    // A DMA-referenced one stays.
    egm.locationPrivate.undulationModel = 1;
    egm.location.coordinate.latitude = 37.5;
    monitor->onGpsNotification(1, kNotificationLocation, egm);
    EXPECT_DOUBLE_EQ(double(receiver->harvested.back().altitude), 100);
    if (previous)
        setenv("VANTAGED_RESOURCES", previous->c_str(), 1);
    else
        unsetenv("VANTAGED_RESOURCES");
}

} // namespace

TEST_F(MonitorGpsTest, MovingNeedsVehicularSpeedFromFixesStillComing) {
    make();
    EXPECT_FALSE(monitor->isMoving(controller->now)); // no fix yet
    controller->now += 1;
    monitor->onGpsNotification(1, kNotificationLocation, fix(37.3, 7));
    EXPECT_TRUE(monitor->isMoving(controller->now + 180));
    EXPECT_FALSE(monitor->isMoving(controller->now + 181)); // the fixes stopped
    controller->now += 1;
    monitor->onGpsNotification(1, kNotificationLocation, fix(37.3, 2));
    EXPECT_FALSE(monitor->isMoving(controller->now));
}

TEST_F(MonitorGpsTest, TheStoredAccessoryIsTheActiveOne) {
    make();
    EXPECT_EQ(monitor->getActiveAccessory(), nullptr);
    auto accessory = std::make_shared<const PVExternalAccessory>(PVExternalAccessory{"", "Maker", "M1", "1.0", ""});
    external->setActiveAccessory(accessory);
    EXPECT_EQ(monitor->getActiveAccessory(), accessory);
    external->setActiveAccessory(nullptr);
    EXPECT_EQ(monitor->getActiveAccessory(), nullptr);
}
