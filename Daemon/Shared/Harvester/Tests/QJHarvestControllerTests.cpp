// The harvest controller on a double of its External: subscriptions and their platform sources, the
// gate with its thermal hysteresis, private mode, the location fan-out, the overrides, motion, and the
// upload and prune schedule with its timers, and one collector's whole road to a loopback server.
#include "Daemon/Shared/Harvester/QJHarvestController.h"
#include "Daemon/Shared/Harvester/QJNavigationSession.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/SecureItem/QJSecureItemWrapper.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Passora/QJHarvestPassoraUsageMonitor.h"
#include "Daemon/Shared/Harvester/Subharvesters/Poi/QJSubHarvesterPoi.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Security/PVSecItem.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/TimeService/PVTimeService.h"

#include "Daemon/Shared/Harvester/Tests/QJHarvestControllerTestDoubles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using harvestcontrollertest::FakeExternal;
using harvestcontrollertest::FakeTimer;

struct FakeGps : QJHarvestMonitorInterface::Gps {
    QJDaemonLocation last{};
    bool harvesting = false;
    void stopGpsNotifications() override {}
    void gpsHarvesting(bool on) override { harvesting = on; }
    void onGpsNotification(int, QJLocationProvider_Type::Notification, const QJLocationProvider_Type::NotificationData&) override {}
    bool isSupported() override { return false; }
    bool isGpsHarvestingEligible(const QJDaemonLocation&) const override { return true; }
    const QJDaemonLocation& getLastLocation() override { return last; }
    void initHarvesting() override {}
    void registerForNotification(QJLocationProvider_Type::Notification) override {}
    void unregisterForNotification(QJLocationProvider_Type::Notification) override {}
    bool isVehicularSpeedAchieved() override { return false; }
    void setVehicularSpeedAchieved(bool) override {}
    bool moving = false;
    bool isMoving(double) override { return moving; }
    std::shared_ptr<const PVExternalAccessory> getActiveAccessory() override { return nullptr; }
    void setActiveAccessory(std::shared_ptr<const PVExternalAccessory>) override {}
};

// A collector whose rules, deliveries and uploads the tests read; it subscribes to what it is told.
class TestCollector : public QJSubHarvester {
public:
    TestCollector(QJSubHarvesterIdentifier id, const std::shared_ptr<QJHarvestController>& c)
        : QJSubHarvester(nullptr, id, c, c, c, nullptr, nullptr, QJHarvestRule{true, 2, 2, 0, 600, 600}) {}
    std::string lastRules;
    int locations = 0, uploads = 0, prunes = 0;
    double wishOnLocation = 0; // a wish the collector posts when it hears of a location
    uint32_t points = 0;
    std::vector<int> authorizations;
    void onAppSageAuthorizationNotification(int, int status, const void*) override { authorizations.push_back(status); }
    void applyHarvestRules(const QJNameValuePair& rules) override {
        std::string s;
        lastRules = rules.get("Tag", s) ? s : "<none>";
    }
    bool isSupported() override { return true; }
    void onLocationNotification(int, int, const void*) override {
        ++locations;
        if (wishOnLocation > 0)
            fController->setUploadTime(fIdentifier, wishOnLocation);
    }
    uint32_t getPointCount() override { return points; }
    void prunePoints() override { ++prunes; }
    void clearPoints() override { points = 0; }
    void uploadHarvestData() override { ++uploads; }
};

QJNameValuePair tagged(const char* tag) {
    QJNameValuePair p;
    p.set("Tag", tag);
    return p;
}

struct HarvestControllerTest : ::testing::Test {
    pvtest::TemporaryRoot root;
    std::shared_ptr<FakeExternal> external = std::make_shared<FakeExternal>();
    std::shared_ptr<FakeGps> gps = std::make_shared<FakeGps>();
    std::shared_ptr<QJHarvestController> controller;
    // The collectors hold the controller without owning it (the controller owns them).
    std::shared_ptr<QJHarvestController> unowned;
    std::shared_ptr<TestCollector> wifi, cell;

    HarvestControllerTest() { QJDaemonStats::resetInstanceForTesting(); }
    ~HarvestControllerTest() override {
        controller.reset();
        QJDaemonStats::resetInstanceForTesting();
    }
    void make() {
        controller = std::make_shared<QJHarvestController>(external);
        unowned = std::shared_ptr<QJHarvestController>(controller.get(), [](QJHarvestController*) {});
        wifi = std::make_shared<TestCollector>(kQJSubHarvesterIdentifierWifi, unowned);
        cell = std::make_shared<TestCollector>(kQJSubHarvesterIdentifierCell, unowned);
        controller->setup(gps, nullptr, nullptr, {wifi, cell});
    }
    // The controller with the points-of-interest collector alone (supported, suggestions authorized).
    std::shared_ptr<QJSubHarvesterPoi> makeWithPoi() {
        struct NoScans : QJPoiHarvestInterface::External {
            std::vector<std::string> getLocationClientKeys() override { return {}; }
            void startWifiScan(double) override {}
        };
        external->providers = 0x2 | 0x8; // Wi-Fi and GPS: the collector is supported
        external->appSageStatus = 3;
        controller = std::make_shared<QJHarvestController>(external);
        unowned = std::shared_ptr<QJHarvestController>(controller.get(), [](QJHarvestController*) {});
        auto poi = std::make_shared<QJSubHarvesterPoi>(nullptr, std::make_shared<NoScans>(), unowned, unowned,
                                                       unowned, nullptr, nullptr);
        controller->setup(gps, nullptr, nullptr, {poi});
        return poi;
    }
    FakeTimer& uploadTimer() { return *external->timers.at("HarvestUnlockTimer"); }
    void status(int kind, int value) {
        QJDaemonStatus_Type::NotificationData d;
        if (kind == QJDaemonStatus_Type::kNotificationReachability)
            d.reachability.to = value;
        else if (kind == QJDaemonStatus_Type::kNotificationBatterySaverMode)
            d.flag = value != 0;
        else
            d.value = value;
        controller->onStatusNotification(0, kind, d);
    }
};

} // namespace

TEST_F(HarvestControllerTest, APlatformSourceIsRegisteredByTheFirstSubscriberAndDroppedByTheLast) {
    make();
    pvtest::LogCapture log;
    controller->registerForNotification(kQJSubHarvesterIdentifierWifi, kQJHarvestWifi);
    controller->registerForNotification(kQJSubHarvesterIdentifierCell, kQJHarvestWifi);
    EXPECT_EQ(external->registered("wifi", 3), 1) << "registered once for two subscribers";
    controller->registerForNotification(kQJSubHarvesterIdentifierCell, kQJHarvestWifi);
    EXPECT_TRUE(log.contains("SubHarvester re-registered for notification"));
    EXPECT_EQ(controller->subscriberCount(kQJHarvestWifi), 2u);
    controller->unregisterForNotification(kQJSubHarvesterIdentifierWifi, kQJHarvestWifi);
    EXPECT_EQ(external->registered("wifi", 3), 1) << "the second still listens";
    controller->unregisterForNotification(kQJSubHarvesterIdentifierCell, kQJHarvestWifi);
    EXPECT_EQ(external->registered("wifi", 3), 0) << "one unregistration removes a twice-registered subscriber";
    controller->unregisterForNotification(kQJSubHarvesterIdentifierCell, kQJHarvestWifi);
    EXPECT_EQ(external->registered("wifi", 3), 0);

    controller->registerForNotification(kQJSubHarvesterIdentifierPoi, kQJHarvestLocation);
    EXPECT_TRUE(log.contains("Unknown SubHarvester registering for notification"));
    EXPECT_EQ(external->registered("location", 5), 0);
    controller->registerForNotification(kQJSubHarvesterIdentifierWifi, kQJHarvestLocation);
    EXPECT_EQ(external->registered("location", 5), 1);
    EXPECT_EQ(external->registered("location", 13), 1);
}

// The authorization is told on change only: a collector subscribing after the first hears the status in
// force at once, as the first heard it from the source's refresh.
TEST_F(HarvestControllerTest, ALaterAuthorizationSubscriberHearsTheStatusInForce) {
    make();
    controller->registerForNotification(kQJSubHarvesterIdentifierWifi, kQJHarvestAppSageAuthorization);
    controller->onAppSageAuthorizationChanged(3);
    controller->registerForNotification(kQJSubHarvesterIdentifierCell, kQJHarvestAppSageAuthorization);
    EXPECT_EQ(cell->authorizations, std::vector<int>()) << "the double's cache still says 0: nothing to tell";
    controller->unregisterForNotification(kQJSubHarvesterIdentifierCell, kQJHarvestAppSageAuthorization);
    external->appSageStatus = 3;
    controller->registerForNotification(kQJSubHarvesterIdentifierCell, kQJHarvestAppSageAuthorization);
    EXPECT_EQ(cell->authorizations, std::vector<int>({3}));
    EXPECT_EQ(wifi->authorizations, std::vector<int>({3})) << "the first is not told again";
    EXPECT_EQ(external->registered("appsage", 14), 1);
}

// The points-of-interest collector takes the payments while the suggestions' authorization is "always",
// and keeps that registration while harvesting is off (location services off and on, the battery, the
// network): harvesting allowed again hears the authorization anew and must not register it a second time.
TEST_F(HarvestControllerTest, ThePoiCollectorTakesThePaymentsOnceAcrossHarvestingOffAndOn) {
    auto poi = makeWithPoi();
    pvtest::LogCapture log;
    for (bool enabled : {true, false, true, false, true}) {
        controller->setHarvestingEnabled(enabled);
        // The platform binding's refresh at the first authorization subscriber: the status it had
        // forgotten at the last one's leaving comes again.
        if (enabled)
            controller->onAppSageAuthorizationChanged(3);
    }
    ASSERT_TRUE(controller->isHarvestingAllowed());
    EXPECT_EQ(log.count("SubHarvester re-registered for notification"), 0u);
    EXPECT_EQ(controller->subscriberCount(kQJHarvestPassora), 1u);
    EXPECT_EQ(external->registered("passora", 0), 1);
    controller->onAppSageAuthorizationChanged(2);
    EXPECT_EQ(controller->subscriberCount(kQJHarvestPassora), 0u) << "a refusal still drops the payments";
}

// A payment the controller hands over while harvesting is off opens no window at the collector.
TEST_F(HarvestControllerTest, APaymentWhileHarvestingIsOffOpensNoPoiWindow) {
    auto poi = makeWithPoi();
    controller->setHarvestingEnabled(true);
    controller->onAppSageAuthorizationChanged(3);
    controller->setHarvestingEnabled(false);
    ASSERT_EQ(controller->subscriberCount(kQJHarvestPassora), 1u);
    QJHarvestPassoraPaymentUsageNotification n;
    n.hasMuid = n.hasResultProviderIdentifier = true;
    n.muid = 77;
    n.resultProviderIdentifier = 3;
    const QJHarvestPassoraNotification* delivered = &n;
    controller->onPassoraNotification(0, kQJHarvestPassoraPaymentUsage, delivered);
    EXPECT_EQ(poi->activeTransactionCount(), 0u);
}

TEST_F(HarvestControllerTest, ThermalHysteresisDecidesTheGate) {
    make();
    controller->setHarvestingEnabled(true);
    ASSERT_TRUE(controller->isHarvestingAllowed());
    pvtest::LogCapture log;
    struct Case {
        int level;
        bool high, low, allowed;
    } cases[] = {
        {4, false, true, true},  // at the high threshold: only high-CPU tasks wait
        {5, false, false, false}, // above it: both, and the gate refuses
        {3, false, false, false}, // between the thresholds: nothing changes
        {2, true, true, true},    // at the low threshold: both acceptable again
    };
    for (const auto& c : cases) {
        status(QJDaemonStatus_Type::kNotificationThermal, c.level);
        EXPECT_EQ(controller->isThermalAcceptableForHighCpuTasks(), c.high) << c.level;
        EXPECT_EQ(controller->isThermalAcceptableForLowCpuTasks(), c.low) << c.level;
        EXPECT_EQ(controller->isHarvestingAllowed(), c.allowed) << c.level;
    }
    EXPECT_EQ(log.count("Harvesting not allowed: thermal level unacceptable"), 1u);
    EXPECT_EQ(log.count("Harvesting now allowed"), 1u);
}

TEST_F(HarvestControllerTest, TheGateTurnsCollectorsAndSourcesOnAndOff) {
    make();
    controller->setPrivateMode(true);
    pvtest::LogCapture log;
    controller->setHarvestingEnabled(true);
    EXPECT_FALSE(controller->isHarvestingAllowed());
    EXPECT_FALSE(log.contains("Harvesting now allowed")) << "private mode refuses";
    EXPECT_FALSE(wifi->isEnabled());
    EXPECT_EQ(external->registered("manager", 4), 1);
    controller->setPrivateMode(false);
    EXPECT_TRUE(controller->isHarvestingAllowed());
    EXPECT_TRUE(log.contains("Harvesting now allowed"));
    EXPECT_TRUE(wifi->isEnabled());
    EXPECT_TRUE(cell->isEnabled());
    EXPECT_TRUE(gps->harvesting);
    EXPECT_EQ(external->registered("status", 7), 1) << "battery monitoring";
    EXPECT_EQ(external->registered("status", 6), 1) << "reachability";
    EXPECT_EQ(external->registered("motion", 2), 1);

    // Each condition refuses on its own.
    struct Case {
        const char* line;
        std::function<void()> set, reset;
    } cases[] = {
        {"location services disabled", [&] { external->locationServices = false; }, [&] { external->locationServices = true; }},
        {"no authorized clients", [&] { external->authorizedClients = false; }, [&] { external->authorizedClients = true; }},
        {"gps simulation enabled", [&] { external->gpsSimulation = true; }, [&] { external->gpsSimulation = false; }},
        {"location simulation enabled", [&] { external->locationSimulation = true; }, [&] { external->locationSimulation = false; }},
    };
    for (const auto& c : cases) {
        c.set();
        controller->updateHarvestingState();
        EXPECT_FALSE(controller->isHarvestingAllowed()) << c.line;
        EXPECT_TRUE(log.contains(c.line));
        c.reset();
        controller->updateHarvestingState();
        EXPECT_TRUE(controller->isHarvestingAllowed()) << c.line;
    }
    status(QJDaemonStatus_Type::kNotificationBatterySaverMode, 1);
    EXPECT_TRUE(log.contains("Harvesting not allowed: battery saver mode enabled"));
    EXPECT_FALSE(wifi->isEnabled());
    EXPECT_EQ(external->registered("status", 7), 0);
    EXPECT_EQ(external->registered("status", 6), 0);
    EXPECT_EQ(external->registered("motion", 2), 0);
    EXPECT_FALSE(gps->harvesting);
    EXPECT_EQ(controller->getReachability(), 0);
}

// The push connection is heard while harvesting is allowed and reaches the enabled collectors: the
// real-time collector, which reads it only when it is enabled, follows its changes through it.
TEST_F(HarvestControllerTest, ThePushConnectionIsHeardWhileHarvestingIsAllowed) {
    struct PushCollector : TestCollector {
        using TestCollector::TestCollector;
        std::vector<bool> heard;
        void onDaemonStatusNotification(QJDaemonStatus_Type::Notification n,
                                        const QJDaemonStatus_Type::NotificationData& data) override {
            if (n == QJDaemonStatus_Type::kNotificationPushService)
                heard.push_back(data.flag);
        }
    };
    controller = std::make_shared<QJHarvestController>(external);
    unowned = std::shared_ptr<QJHarvestController>(controller.get(), [](QJHarvestController*) {});
    auto collector = std::make_shared<PushCollector>(kQJSubHarvesterIdentifierRealtime, unowned);
    controller->setup(gps, nullptr, nullptr, {collector});
    EXPECT_EQ(external->registered("status", QJDaemonStatus_Type::kNotificationPushService), 0);

    controller->setHarvestingEnabled(true);
    ASSERT_TRUE(collector->isEnabled());
    EXPECT_EQ(external->registered("status", QJDaemonStatus_Type::kNotificationPushService), 1);
    for (bool connected : {true, false}) {
        QJDaemonStatus_Type::NotificationData d;
        d.flag = connected;
        controller->onStatusNotification(0, QJDaemonStatus_Type::kNotificationPushService, d);
    }
    EXPECT_EQ(collector->heard, (std::vector<bool>{true, false}));

    controller->setHarvestingEnabled(false);
    EXPECT_EQ(external->registered("status", QJDaemonStatus_Type::kNotificationPushService), 0);
}

TEST_F(HarvestControllerTest, ALocationWhileRefusedIsCountedButNotFannedOut) {
    make();
    controller->registerForNotification(kQJSubHarvesterIdentifierWifi, kQJHarvestLocation);
    QJDaemonLocation fix;
    controller->onLocationNotification(0, 5, &fix);
    EXPECT_EQ(wifi->locations, 0);
    EXPECT_EQ(controller->metrics().locationNotifications, 1u);
    controller->setHarvestingEnabled(true);
    controller->onLocationNotification(0, 5, &fix);
    EXPECT_EQ(wifi->locations, 1);
    EXPECT_EQ(cell->locations, 0) << "not subscribed";
    pvtest::LogCapture log;
    controller->onLocationNotification(0, 7, &fix);
    EXPECT_TRUE(log.contains("Harvester received an un-registered location notification"));
}

// The location-services notification carries the state it announces; the collectors' points go when that
// state is off or unavailable, whatever the switch reads by the time the notification is handled (it may
// have been switched back on meanwhile).
TEST_F(HarvestControllerTest, TheLocationServicesStateOfTheNotificationDecidesTheClearing) {
    const struct {
        int32_t announced;
        bool switchReadsOn;
        bool cleared;
    } cases[] = {{0, true, true}, {2, true, true}, {1, true, false}, {1, false, false}, {0, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "announced " << c.announced << ", switch on " << c.switchReadsOn);
        external->locationServices = true;
        make();
        controller->setHarvestingEnabled(true);
        wifi->points = 5;
        external->locationServices = c.switchReadsOn;
        QJClientManager_Type::NotificationData data;
        data.second = c.announced;
        pvtest::LogCapture log;
        controller->onManagerNotification(0, QJClientManager_Type::kNotificationLocationServicesEnabledStatus, &data);
        EXPECT_EQ(wifi->points, c.cleared ? 0u : 5u);
        EXPECT_EQ(log.contains("location services disabled, clearing all local cache"), c.cleared);
        controller.reset();
    }
}

TEST_F(HarvestControllerTest, OverridesChooseABoundingBoxTheDefaultOrTheWhole) {
    auto box = [](double latMin, double latMax, const char* tag) {
        QJNameValuePair e;
        e.set("LatitudeMin", latMin);
        e.set("LatitudeMax", latMax);
        e.set("LongitudeMin", 0.0);
        e.set("LongitudeMax", 10.0);
        e.set("Rules", tagged(tag));
        return e;
    };
    QJNameValuePair incomplete;
    incomplete.set("LatitudeMin", 0.0);
    QJNameValuePair withBoxes = tagged("whole");
    withBoxes.set("Default", tagged("default"));
    withBoxes.insert("Locations", incomplete);
    withBoxes.insert("Locations", box(40, 45, "south"));
    withBoxes.insert("Locations", box(46, 50, "north"));
    QJNameValuePair onlyDefault = tagged("whole");
    onlyDefault.set("Default", tagged("default"));

    struct Case {
        std::optional<QJNameValuePair> overrides;
        double latitude, accuracy;
        const char* expected;
    } cases[] = {
        {withBoxes, 47, 10, "north"},
        {withBoxes, 42, 10, "south"},
        {withBoxes, 47, -1, "default"}, // no position: no box matches
        {withBoxes, 60, 10, "default"},
        {onlyDefault, 47, 10, "default"},
        {tagged("whole"), 47, 10, "whole"},
        {std::nullopt, 47, 10, "<none>"},
    };
    make();
    for (const auto& c : cases) {
        external->overrides = c.overrides;
        gps->last.coordinate.latitude = c.latitude;
        gps->last.coordinate.longitude = 5;
        gps->last.horizontalAccuracy = c.accuracy;
        controller->applyOverrides();
        EXPECT_EQ(wifi->lastRules, c.expected) << c.latitude << " " << c.accuracy;
        EXPECT_EQ(cell->lastRules, c.expected);
    }
}

TEST_F(HarvestControllerTest, RunningCountsAsMovingForAMinuteAfterItEnds) {
    make();
    controller->setHarvestingEnabled(true);
    QJMotionActivity a;
    a.type = QJMotionActivity::kTypeRunning;
    controller->onMotionStateNotification(0, 3, a);
    EXPECT_TRUE(controller->isUserMoving());
    a.type = QJMotionActivity::kTypeStatic;
    controller->onMotionStateNotification(0, 3, a);
    external->now += 59;
    EXPECT_TRUE(controller->isUserMoving());
    external->now += 2;
    EXPECT_FALSE(controller->isUserMoving());
    a.type = QJMotionActivity::kTypeDriving;
    controller->onMotionStateNotification(0, 3, a);
    EXPECT_TRUE(controller->isInVehicle());
    EXPECT_TRUE(controller->isUserMoving());
}

// One request to the app-suggestion provider stands for every one within the next 900 s; a failed one
// stands for none.
TEST_F(HarvestControllerTest, AnAppSageRequestStandsForTheNext900Seconds) {
    make();
    struct Step {
        double after;
        bool answers;
        bool result;
        int requests;
    } steps[] = {
        {0, false, false, 1},  // failed: no window
        {1, true, true, 2},    // asked again, answered: the window opens
        {899, false, true, 2}, // within it: true without asking
        {1, false, false, 3},  // 900 s on: asked again, failed
        {1, true, true, 4},
    };
    for (const Step& step : steps) {
        external->now += step.after;
        external->appSageAnswers = step.answers;
        EXPECT_EQ(controller->retrieveAppSageLocation(), step.result) << "after " << step.after << " s";
        EXPECT_EQ(external->appSageRequests, step.requests);
    }
}

TEST_F(HarvestControllerTest, AVehicleConnectionLearnedFromTheFetchIsNotARecentChange) {
    make();
    controller->setHarvestingEnabled(true);
    ASSERT_TRUE(external->vehicleReply);
    external->vehicleReply(500, -1);
    EXPECT_TRUE(controller->isVehicleConnected());
    EXPECT_FALSE(controller->vehicleConnectionChangedRecently());
    controller->onVehicleConnectionChanged(false);
    EXPECT_TRUE(controller->vehicleConnectionChangedRecently());
    // A change counts as recent for 30 s after it, the records' "state changed" flag with it.
    external->now += 30;
    EXPECT_TRUE(controller->vehicleConnectionChangedRecently()) << "30 s after the change";
    external->now += 1;
    EXPECT_FALSE(controller->vehicleConnectionChangedRecently()) << "31 s after the change";
}

// The vehicle connection is fetched when motion monitoring starts and answered later: an answer that
// comes after the gate closed again, or one of an earlier start overtaken by a newer question, is stale.
TEST_F(HarvestControllerTest, AVehicleConnectionAnsweredAfterMotionMonitoringStoppedIsDropped) {
    make();
    controller->setHarvestingEnabled(true);
    ASSERT_TRUE(external->vehicleReply);
    auto first = external->vehicleReply;
    controller->setHarvestingEnabled(false);
    first(500, -1);
    EXPECT_FALSE(controller->isVehicleConnected()) << "answered after monitoring stopped";
    EXPECT_LT(controller->navigationSession().vehicleConnectedStartTime, 0) << "no car period while refused";
    EXPECT_FALSE(controller->navigationSession().isActive());

    // Stopped and started again before the first answer: only the second question's answer counts.
    controller->setHarvestingEnabled(true);
    auto second = external->vehicleReply;
    controller->setHarvestingEnabled(false);
    controller->setHarvestingEnabled(true);
    auto third = external->vehicleReply;
    second(500, -1);
    EXPECT_FALSE(controller->isVehicleConnected()) << "an earlier start's answer";
    third(500, 900);
    EXPECT_FALSE(controller->isVehicleConnected());
    EXPECT_FALSE(controller->vehicleConnectionChangedRecently()) << "learned from the fetch";
}

TEST_F(HarvestControllerTest, WishesArmTheUploadTimerOncePerFanOutAndFollowTheRequirements) {
    make();
    pvtest::LogCapture log;
    controller->setUploadTime(kQJSubHarvesterIdentifierWifi, DBL_MAX);
    controller->setUploadTime(kQJSubHarvesterIdentifierPoi, 5);
    EXPECT_TRUE(log.contains("Unknown SubHarvester notifying of #uploadTimer fire date."));
    EXPECT_EQ(controller->uploadTimerFireTime(), DBL_MAX) << "no wishes: disabled";

    controller->setHarvestingEnabled(true);
    controller->registerForNotification(kQJSubHarvesterIdentifierWifi, kQJHarvestLocation);
    controller->registerForNotification(kQJSubHarvesterIdentifierCell, kQJHarvestLocation);
    wifi->wishOnLocation = external->now + 900;
    cell->wishOnLocation = external->now + 300;
    const size_t before = uploadTimer().dates.size();
    QJDaemonLocation fix;
    controller->onLocationNotification(0, 5, &fix);
    ASSERT_EQ(uploadTimer().dates.size(), before + 1) << "one re-arming after the fan-out";
    EXPECT_EQ(uploadTimer().fireDate, external->now + 300);

    // Requirements failing disarm; holding again re-arms at the earliest wish.
    status(QJDaemonStatus_Type::kNotificationReachability, 0);
    EXPECT_FALSE(controller->uploadRequirementsMet());
    EXPECT_EQ(uploadTimer().fireDate, DBL_MAX);
    status(QJDaemonStatus_Type::kNotificationReachability, 2);
    EXPECT_EQ(uploadTimer().fireDate, external->now + 300);

    // A wish less than 3 s after the last fire is pushed to 3 s after it.
    const double fired = external->now;
    uploadTimer().callback();
    EXPECT_EQ(wifi->uploads + cell->uploads, 0) << "nothing collected yet";
    controller->setUploadTime(kQJSubHarvesterIdentifierCell, fired + 1);
    EXPECT_EQ(uploadTimer().fireDate, fired + 3);
    EXPECT_TRUE(log.contains("#uploadTimer fired twice quickly, adding delay"));
}

TEST_F(HarvestControllerTest, OnCellularRequirementsWeighCallsAndRoaming) {
    make();
    struct Case {
        int reachability;
        bool call;
        int registration, thermal;
        bool met;
    } cases[] = {
        {2, true, 5, 0, true},  {1, false, 0, 0, true},  {1, true, 0, 0, false},
        {1, false, 5, 0, false}, {0, false, 0, 0, false}, {2, false, 0, 10, false},
    };
    for (const auto& c : cases) {
        external->callActive = c.call;
        external->registrationStatus = c.registration;
        controller->onTelephonyNotification(0, QJHarvestControllerInterface::kTelephonyCallStatusChange, nullptr);
        status(QJDaemonStatus_Type::kNotificationThermal, c.thermal);
        status(QJDaemonStatus_Type::kNotificationReachability, c.reachability);
        EXPECT_EQ(controller->uploadRequirementsMet(), c.met) << c.reachability << c.call << c.registration << c.thermal;
    }
    // A held call on cellular: the timer fires, the upload is skipped.
    external->callActive = true;
    external->registrationStatus = 0;
    controller->onTelephonyNotification(0, QJHarvestControllerInterface::kTelephonyCallStatusChange, nullptr);
    status(QJDaemonStatus_Type::kNotificationThermal, 0);
    status(QJDaemonStatus_Type::kNotificationReachability, 1);
    pvtest::LogCapture log;
    uploadTimer().callback();
    EXPECT_TRUE(log.contains("#uploadTimer upload requirements not met, skipping upload"));
}

TEST_F(HarvestControllerTest, TheFirstPruneKeepsItsPeriodAcrossRestarts) {
    struct Case {
        std::optional<double> lastPruneAgo;
        double delay;
    } cases[] = {{std::nullopt, 64800}, {64799, 3}, {1000, 63800}};
    for (const auto& c : cases) {
        QJDaemonCache::instance()->clear("LastPrune", -1);
        if (c.lastPruneAgo)
            QJDaemonCache::instance()->set("LastPrune", external->now - *c.lastPruneAgo);
        make();
        EXPECT_EQ(controller->firstPruneDelay(), c.delay);
        EXPECT_EQ(external->timers.at("HarvestPruneTimer")->fireDate, external->now + c.delay);
        EXPECT_EQ(external->timers.at("HarvestPruneTimer")->interval, 64800);
        controller.reset();
    }
    make();
    external->now += 10;
    external->timers.at("HarvestPruneTimer")->callback();
    EXPECT_EQ(wifi->prunes, 1);
    controller->shutdown();
    double stored = 0;
    ASSERT_TRUE(QJDaemonCache::instance()->get("LastPrune", stored));
    EXPECT_EQ(stored, external->now);
}

// The service can shut the controller down and keep it: neither timer may reach the collectors after that,
// and the prune time stored at shutdown stays the one the next start reads.
TEST_F(HarvestControllerTest, NoTimerReachesTheCollectorsAfterShutdown) {
    make();
    controller->setHarvestingEnabled(true);
    controller->setUploadTime(kQJSubHarvesterIdentifierWifi, external->now + 600);
    ASSERT_EQ(uploadTimer().fireDate, external->now + 600);
    controller->shutdown();
    FakeTimer& prune = *external->timers.at("HarvestPruneTimer");
    EXPECT_TRUE(uploadTimer().invalidated);
    EXPECT_TRUE(prune.invalidated);
    double stored = 0;
    ASSERT_TRUE(QJDaemonCache::instance()->get("LastPrune", stored));
    // A firing already on its way when the shutdown came.
    external->now += 600;
    uploadTimer().callback();
    prune.callback();
    EXPECT_EQ(wifi->uploads, 0);
    EXPECT_EQ(cell->prunes, 0);
    EXPECT_EQ(controller->lastPruneTime(), stored);
}

TEST_F(HarvestControllerTest, TheMetricsIdentifierChangesEachHalfYear) {
    const std::string a = QJHarvestController::metricsIdentifierFor("DEVICE", 2026, 1);
    EXPECT_EQ(a.size(), 40u);
    EXPECT_EQ(a, QJHarvestController::metricsIdentifierFor("DEVICE", 2026, 6));
    EXPECT_NE(a, QJHarvestController::metricsIdentifierFor("DEVICE", 2026, 7));
    EXPECT_EQ(QJHarvestController::metricsIdentifierFor("DEVICE", 2026, 7),
              QJHarvestController::metricsIdentifierFor("DEVICE", 2026, 12));
    EXPECT_NE(a, QJHarvestController::metricsIdentifierFor("OTHER", 2026, 1));
    // "DEVICE" "2026" "0"
    EXPECT_EQ(a, QJHarvestController::metricsIdentifierFor("DEVICE202", 6, 1));
}

// The device identifier behind the metrics identifier is the credential item "HarvesterMetricsUUID": made
// once, kept across restarts, never in the log, and never replaced while the stored one cannot be read.
TEST_F(HarvestControllerTest, TheMetricsIdentifierSurvivesARestartThroughTheCredentialItem) {
    pvsim::KeyBag::reset();
    auto item = [] { return QJSecureItemWrapper::initWithIdentifier(PVString::create("HarvesterMetricsUUID")); };
    auto text = [](const std::unique_ptr<QJSecureItemWrapper>& i, const char* key) {
        auto v = PVCast<PVString>(i->objectForKey(key));
        return v ? v->str() : std::string("<none>");
    };
    auto expectedFor = [&](const std::string& device) {
        const time_t unix = static_cast<time_t>(external->now + 978307200.0);
        struct tm parts {};
        localtime_r(&unix, &parts);
        return QJHarvestController::metricsIdentifierFor(device, parts.tm_year + 1900L, parts.tm_mon + 1L);
    };
    pvtest::LogCapture log;
    make();
    const std::string first = controller->getMetricsIdentifier();
    const std::string uuid = text(item(), kPVSecValueData);
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(first, expectedFor(uuid));
    EXPECT_EQ(controller->metrics().metricsIdentifier, first);
    auto isInvisible = PVCast<PVBoolean>(item()->objectForKey(kPVSecAttrIsInvisible));
    EXPECT_TRUE(isInvisible && isInvisible->value());
    EXPECT_EQ(text(item(), kPVSecAttrAccessible), kPVSecAttrAccessibleAlwaysThisDeviceOnly);
    EXPECT_FALSE(log.contains(uuid));

    controller->shutdown();
    controller.reset();
    make(); // a restart
    EXPECT_EQ(controller->getMetricsIdentifier(), first);
    EXPECT_EQ(text(item(), kPVSecValueData), uuid);
    controller.reset();

    // A stored identifier that cannot be read now (an item of another accessibility, before the first
    // unlock) is neither replaced nor taken for none; it is read once it can be.
    item()->resetSecureItem();
    {
        auto stored = item();
        stored->setObjectForKey(PVString::create(kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly),
                                kPVSecAttrAccessible);
        stored->setObjectForKey(PVString::create("STORED-DEVICE"), kPVSecValueData);
    }
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    make();
    EXPECT_NE(controller->getMetricsIdentifier(), expectedFor("STORED-DEVICE"));
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    EXPECT_EQ(text(item(), kPVSecValueData), "STORED-DEVICE");
    EXPECT_EQ(controller->getMetricsIdentifier(), expectedFor("STORED-DEVICE"));
    pvsim::KeyBag::reset();
}

TEST_F(HarvestControllerTest, UploadsStayScheduledAfterTheDataProtectionPath) {
    make();
    controller->setHarvestingEnabled(true);
    controller->setUploadTime(kQJSubHarvesterIdentifierWifi, external->now + 600);
    ASSERT_EQ(uploadTimer().fireDate, external->now + 600);
    pvtest::LogCapture log;
    controller->onDataProtectionNotification(0, 0, 0);
    EXPECT_TRUE(log.contains("uploaded too recently, skipping DataProtection-initiated upload"));
    EXPECT_FALSE(uploadTimer().invalidated) << "armed again at the wish it had";
    EXPECT_EQ(uploadTimer().fireDate, external->now + 600);
    external->now += 21600;
    controller->onDataProtectionNotification(0, 0, 0);
    EXPECT_TRUE(log.contains("starting DataProtection-initiated upload"));
    EXPECT_FALSE(uploadTimer().invalidated);
}

// A new navigation session is not running, and a start time of 0 does not count as running.
TEST_F(HarvestControllerTest, ANewNavigationSessionIsNotActive) {
    make();
    QJNavigationSession session(*controller);
    EXPECT_FALSE(session.isActive());
    EXPECT_EQ(session.startTime, -1);
    EXPECT_EQ(session.proactiveGpsStartTime, -1);
    EXPECT_EQ(session.batteryStateTime, -1) << "no battery report yet";
    EXPECT_TRUE(session.batteryStates.empty());
    session.startTime = 0;
    EXPECT_FALSE(session.isActive());
    session.startTime = 700000000;
    EXPECT_TRUE(session.isActive());
}

TEST_F(HarvestControllerTest, InternalBuildsTakeTheDebugUploadAndPrune) {
    make();
    EXPECT_TRUE(external->systemNotifications.empty()) << "not an internal build";
    controller.reset();
    external->internalBuild = true;
    pvtest::LogCapture log;
    make();
    EXPECT_TRUE(log.contains("registering for internal notifications"));
    ASSERT_EQ(external->systemNotifications.size(), 2u);
    const double lastPrune = controller->lastPruneTime();
    external->now += 100;
    external->systemNotifications.at("QJHarvestController-prune")();
    EXPECT_EQ(wifi->prunes, 1);
    EXPECT_EQ(cell->prunes, 1);
    EXPECT_EQ(controller->lastPruneTime(), lastPrune) << "the prune schedule is left as it is";
    // Upload requirements not met (no reachability): the debug upload goes through all the same.
    status(QJDaemonStatus_Type::kNotificationReachability, 0);
    ASSERT_FALSE(controller->uploadRequirementsMet());
    external->systemNotifications.at("QJHarvestController-upload")();
    EXPECT_TRUE(log.contains("QJHarvestController-upload"));
    EXPECT_TRUE(log.contains("\"msg\":\"MainHarvesterMetrics\"")) << "an upload pass ran";
    EXPECT_FALSE(log.contains("#uploadTimer"));
}

namespace {
// A collector with a real archive that posts it through a network controller, as the collectors do.
class ArchivingCollector : public QJSubHarvester {
public:
    ArchivingCollector(const std::shared_ptr<QJHarvestController>& c, QJHNetworkController* network,
                       std::shared_ptr<QJHRequestArchive> archive)
        : QJSubHarvester(nullptr, kQJSubHarvesterIdentifierPressure, c, c, c, nullptr, network,
                         QJHarvestRule{true, 2, 2, 0, 600, 600}),
          fArchive(std::move(archive)) {}
    void applyHarvestRules(const QJNameValuePair&) override {}
    bool isSupported() override { return true; }
    uint32_t getPointCount() override { return fArchive->count(); }
    void prunePoints() override {}
    void clearPoints() override {}
    void collect(const char* record) {
        fArchive->writeSecondaryData(record, std::strlen(record), 2);
        updateUploadTimer();
    }
    void uploadHarvestData() override {
        fArchive->writePrimaryData("m", 1);
        QJHUploadRequest upload(fArchive);
        upload.setEndpoint(fNetworkController->endpointSelector()->pressureEndpoint());
        fNetworkController->submitRequest(upload);
    }
    std::shared_ptr<QJHRequestArchive> fArchive;
};
} // namespace

// The whole road: records appended, the controller's upload timer fires, the combined archive is posted,
// the server's Date reaches the time service's journal, and the count then covers only later records.
TEST_F(HarvestControllerTest, WhenTheUploadTimerFiresTheCombinedArchiveIsPostedAndItsCountStartsAgain) {
    pvsim::TimeService::reset();
    pvtest::HTTPServer server([](const pvtest::HTTPServer::Request&) {
        pvtest::HTTPServer::Response r;
        r.headers = {{"Date", "Mon, 01 Jan 2001 00:20:00 GMT"}};
        return r;
    });
    auto queue = PVDispatchQueue::createSerial("HarvestControllerRoadTestQueue");
    PVURLSessionConfiguration configuration;
    configuration.allowsInsecureLoopback = true;
    std::shared_ptr<QJHNetworkController> network;
    std::shared_ptr<ArchivingCollector> collector;
    queue->sync([&] {
        network = QJHNetworkController::initWithQueue(queue, configuration);
        network->setEndpointSelector(std::make_shared<QJHEndpointSelector>(
            [&](const std::string& key) -> std::optional<std::string> {
                if (key == "QJVeltrixCollectionServer_Pressure")
                    return server.url("/psr");
                return std::nullopt;
            },
            [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, true));
        controller = std::make_shared<QJHarvestController>(external);
        unowned = std::shared_ptr<QJHarvestController>(controller.get(), [](QJHarvestController*) {});
        collector = std::make_shared<ArchivingCollector>(
            unowned, network.get(),
            QJHRequestArchive::initWithDirectory(
                PVRoot::path("/var/root/Library/Caches/vantaged/harvest/QJSubHarvesterPressure"), 106));
        controller->setup(gps, nullptr, nullptr, {collector});
        controller->setHarvestingEnabled(true);
        ASSERT_TRUE(collector->isEnabled());
        collector->collect("abc");
        collector->collect("def");
        EXPECT_EQ(uploadTimer().fireDate, external->now + 600);
        external->now += 600;
        uploadTimer().callback();
    });
    pvtest::drain();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/psr");
    const std::string& body = requests[0].body;
    ASSERT_GE(body.size(), 11u);
    EXPECT_EQ(body.substr(body.size() - 11), std::string("m\x12\x03" "abc\x12\x03" "def", 11));
    const auto journal = pvsim::TimeService::sourceJournal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].source, "HarvestServer");
    EXPECT_EQ(journal[0].time, 1200);
    queue->sync([&] {
        EXPECT_EQ(collector->getPointCount(), 0u) << "the upload took both records";
        collector->collect("ghi");
        EXPECT_EQ(collector->getPointCount(), 1u);
        EXPECT_TRUE(network->activeTaskIdentifiers().empty());
        controller.reset();
        collector.reset();
        network.reset();
    });
    pvtest::drain();
    pvsim::TimeService::reset();
}

namespace {
QJMotionActivity activityOfType(QJMotionActivity::Type type, bool vehicleConnected = false) {
    QJMotionActivity a{};
    a.type = type;
    a.flag = vehicleConnected;
    return a;
}
} // namespace

// Automotive activity and a vehicle connection that overlap make one session, which ends with the later.
TEST_F(HarvestControllerTest, OverlappingActivityAndVehicleConnectionMakeOneNavigationSession) {
    make();
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    const auto& session = controller->navigationSession();
    controller->onMotionStateNotification(0, 3, activityOfType(QJMotionActivity::kTypeDriving));
    ASSERT_TRUE(session.isActive());
    const double start = session.startTime;
    external->now += 100;
    controller->onMotionStateNotification(0, 2, activityOfType(QJMotionActivity::kTypeDriving, true));
    EXPECT_EQ(log.count("start navigation session"), 1u);
    EXPECT_EQ(session.startTime, start);
    external->now += 100;
    controller->onMotionStateNotification(0, 3, activityOfType(QJMotionActivity::kTypeWalking));
    EXPECT_TRUE(session.isActive()) << "the vehicle is still connected";
    EXPECT_EQ(log.count("stop navigation session"), 0u);
    external->now += 50;
    controller->onMotionStateNotification(0, 2, activityOfType(QJMotionActivity::kTypeWalking, false));
    EXPECT_FALSE(session.isActive());
    EXPECT_TRUE(log.contains("stop navigation session, identifier, <private>, duration, 250.000, "
                             "automtiveActivityDuration, 200.000, isVehicleConnectedDuration, 150.000"));
    EXPECT_EQ(session.duration, 0) << "reset for the next session";
}

// The session's period lines reach the legacy log as well.
TEST_F(HarvestControllerTest, NavigationSessionPeriodLinesReachTheLegacyLog) {
    make();
    QJLegacyLineCapture legacy;
    controller->onMotionStateNotification(0, 3, activityOfType(QJMotionActivity::kTypeDriving));
    controller->onMotionStateNotification(0, 2, activityOfType(QJMotionActivity::kTypeDriving, true));
    controller->onMotionStateNotification(0, 3, activityOfType(QJMotionActivity::kTypeWalking));
    controller->onMotionStateNotification(0, 2, activityOfType(QJMotionActivity::kTypeWalking, false));
    for (const char* line : {"HARVEST NAVIGATION SESSION: start automotive activity",
                             "HARVEST NAVIGATION SESSION: start vehicle connected",
                             "HARVEST NAVIGATION SESSION: stop automotive activity",
                             "HARVEST NAVIGATION SESSION: stop vehicle connected"})
        EXPECT_EQ(legacy.levelOf(line), 2) << line;
}

// Battery states within 300 s with the same charging flag count once; a change of the flag always counts.
TEST_F(HarvestControllerTest, NavigationSessionBatteryStates) {
    make();
    auto battery = [&](double level, bool connected) {
        QJDaemonStatus_Type::NotificationData d;
        d.battery = QJDaemonStatus_Type::kInitialBattery;
        d.battery.level = level;
        d.battery.connected = connected;
        controller->onStatusNotification(0, QJDaemonStatus_Type::kNotificationBattery, d);
    };
    const auto& session = controller->navigationSession();
    battery(80, false); // known before the session: its first state
    controller->onMotionStateNotification(0, 3, activityOfType(QJMotionActivity::kTypeDriving));
    ASSERT_EQ(session.batteryStates.size(), 1u);
    struct Step {
        double after;
        bool connected;
        size_t states;
    } steps[] = {
        {100, false, 1}, // same flag within 300 s
        {199, false, 1}, // 299 s after the last state
        {1, false, 2},   // 300 s
        {10, true, 3},   // the flag changed
        {10, false, 4},
    };
    for (const Step& step : steps) {
        external->now += step.after;
        battery(70, step.connected);
        EXPECT_EQ(session.batteryStates.size(), step.states) << "after " << step.after << " s";
    }
    EXPECT_FLOAT_EQ(session.batteryStates.back().level, 70);
}

// Proactive GNSS time counts between the registration and the unregistration while a session runs.
TEST_F(HarvestControllerTest, NavigationSessionCountsProactiveGpsTime) {
    make();
    const auto& session = controller->navigationSession();
    controller->registerForGpsNotification(QJLocationProvider_Type::kNotificationLocation);
    EXPECT_EQ(session.proactiveGpsStartTime, -1) << "no session";
    controller->onMotionStateNotification(0, 3, activityOfType(QJMotionActivity::kTypeDriving));
    controller->registerForGpsNotification(QJLocationProvider_Type::kNotificationLocation);
    external->now += 42;
    controller->unregisterForGpsNotification(QJLocationProvider_Type::kNotificationLocation);
    EXPECT_EQ(session.proactiveGpsDuration, 42);
}
