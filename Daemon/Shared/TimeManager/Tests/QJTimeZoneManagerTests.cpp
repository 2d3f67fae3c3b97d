#include "Daemon/Shared/TimeManager/QJTimeZoneManager.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Core/Utilities/QJPolygonDatabase.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/TimeManager/QJTimeZoneManagerAdapter.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Timer = QJTimeZoneManagerHost::Timer;
constexpr int32_t kLocation = QJLocationProvider_Type::kNotificationLocation;
constexpr int32_t kLocationFine = QJLocationProvider_Type::kNotificationLocationFine;
constexpr int32_t kBystander = QJLocationProvider_Type::kNotificationLocationBystander;
constexpr int32_t kUnavailable = QJLocationProvider_Type::kNotificationLocationUnavailable;
constexpr int32_t kReachability = QJDaemonStatus_Type::kNotificationReachability;
constexpr int32_t kAirplane = QJDaemonStatus_Type::kNotificationAirplaneMode;

// Everything the manager asks of the daemon, on a clock the test moves.
class FakeHost : public QJTimeZoneManagerHost {
public:
    double clock = 1000000;
    std::map<std::string, double> settings;
    int32_t servicesState = 1;
    int32_t authorization = 3;
    bool retrieveSucceeds = true;
    int retrievals = 0;
    std::set<int32_t> provider;
    bool bystander = false;
    std::set<int32_t> status;
    int failuresPosted = 0;
    std::map<Timer, double> timers; // delay last armed; kNever when disarmed
    std::map<std::string, std::string> cache;
    int cacheStores = 0;
    QJTimeZoneDatabase* database = nullptr;
    bool timeService = true;
    bool automatic = true;
    bool confirmed = false;
    std::vector<bool> sourceAvailable;
    std::vector<std::string> offered;

    double now() override { return clock; }
    std::optional<double> setting(const char* key) override {
        auto it = settings.find(key);
        return it == settings.end() ? std::nullopt : std::optional<double>(it->second);
    }
    int32_t locationServicesState() override { return servicesState; }
    int32_t timeZoneAuthorizationStatus() override { return authorization; }
    bool retrieveTimeZoneLocation() override {
        ++retrievals;
        return retrieveSucceeds;
    }
    void setProviderRegistration(int32_t n, bool on) override { on ? (void)provider.insert(n) : (void)provider.erase(n); }
    void setBystanderRegistration(bool on) override { bystander = on; }
    void setDaemonStatusRegistration(int32_t n, bool on) override {
        on ? (void)status.insert(n) : (void)status.erase(n);
    }
    void postUpdateFailed() override { ++failuresPosted; }
    void setTimer(Timer timer, double delay) override { timers[timer] = delay; }
    std::optional<std::string> cachedString(const char* key) override {
        auto it = cache.find(key);
        return it == cache.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void setCachedString(const char* key, const std::string& value) override { cache[key] = value; }
    void removeCached(const char* key) override { cache.erase(key); }
    void storeCache() override { ++cacheStores; }
    QJTimeZoneDatabase* timeZoneDatabase() override { return database; }
    bool timeServiceAvailable() override { return timeService; }
    bool automaticTimeZoneEnabled() override { return automatic; }
    bool timeZoneConfirmed() override { return confirmed; }
    void setLocationSourceAvailable(bool available) override { sourceAvailable.push_back(available); }
    void offerTimeZone(const std::string& name) override { offered.push_back(name); }

    double timer(Timer t) const {
        auto it = timers.find(t);
        return it == timers.end() ? QJTimeZoneManager::kNever : it->second;
    }
};

// Two zones side by side: "Etc/West" over longitudes 0..1, "Etc/East" over 1..2, latitudes 0..1.
constexpr const char* kZones =
    R"({"rtree": true, "zones": [)"
    R"({"name": "Etc/West", "points": [[0, 0], [0, 1], [1, 1], [1, 0], [0, 0]]},)"
    R"({"name": "Etc/East", "points": [[0, 1], [0, 2], [1, 2], [1, 1], [0, 1]]}]})";

double accuracyOfPending(const QJTimeZoneManager& m) {
    const QJDaemonLocation pending = m.pendingLocation();
    return pending.horizontalAccuracy;
}

void send(QJTimeZoneManager& m, int32_t notification, QJDaemonLocation location) {
    m.onLocationNotification(notification, &location);
}

class TimeZoneManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string zones = root.writeFile("fixture/zones.json", kZones);
        const std::string out = root.path("fixture/timezone.db");
        const std::string command = std::string(QJ_PYTHON) + " " + QJ_TIMEZONE_FIXTURE_TOOL + " " + zones + " " + out;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        auto properties = QJTimeZoneDatabase::defaultProperties();
        properties.path = out;
        database = std::make_unique<QJTimeZoneDatabase>(properties);
        host.database = database.get();
    }

    QJTimeZoneManager& make() {
        manager = std::make_unique<QJTimeZoneManager>(host);
        return *manager;
    }

    QJDaemonLocation at(double lat, double lon, double accuracy, double age = 0) const {
        QJDaemonLocation l;
        l.coordinate.latitude = lat;
        l.coordinate.longitude = lon;
        l.horizontalAccuracy = accuracy;
        l.timestamp = host.clock - age;
        l.confidence = 70;
        l.speed = 1;
        return l;
    }

    // Started in active mode, in continuous location mode 2 (no lookup yet).
    QJTimeZoneManager& started() {
        auto& m = make();
        m.onStartTimer();
        return m;
    }

    pvtest::TemporaryRoot root;
    std::unique_ptr<QJTimeZoneDatabase> database;
    FakeHost host;
    std::unique_ptr<QJTimeZoneManager> manager;
};

// The service made directly on silo, as the vendor would (it never does on this device class).
std::shared_ptr<QJTimeZoneManagerAdapter> begunService(const QJSiloRef& silo) {
    auto service = std::make_shared<QJTimeZoneManagerAdapter>();
    service->setSilo(silo);
    service->setVendor(QJServiceVendor::create());
    service->setValid(true);
    silo->sync([&] { service->beginService(); });
    return service;
}

TEST(TimeZoneManagerServiceTest, TheVendorNeverMakesItOnThisDeviceClass) {
    EXPECT_FALSE(QJTimeZoneManagerAdapter::isSupported());
    QJTimeZoneManagerAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    EXPECT_FALSE(vendor->isServiceEnabled("QJTimeZoneManager"));
    EXPECT_EQ(vendor->getServiceWithName("QJTimeZoneManager"), nullptr);
    vendor->retireAllServices();
}

TEST(TimeZoneManagerServiceTest, MadeDirectlyItStaysStoppedWithoutTheTimeZoneServiceAuthorized) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    auto silo = QJDispatchSilo::create("QJTimeZoneManagerTestSilo");
    auto service = begunService(silo);
    ASSERT_NE(service->manager(), nullptr);
    silo->sync([&] {
        // The "TimeZone" bundle is not installed here: not authorized.
        service->manager()->onStartTimer();
        EXPECT_FALSE(service->manager()->activeMode());
        service->endService();
    });
    EXPECT_TRUE(log.contains("stopping automatic time zone"));
    silo->sync([&] { service.reset(); });
    pvtest::drain();
}

// A change of the daemon settings reaches the running service through the settings notifier.
TEST(TimeZoneManagerServiceTest, MadeDirectlyItReadsItsSettingsAgainWhenTheyChange) {
    pvtest::TemporaryRoot root;
    QJBasaltNotifierRegisterService();
    auto silo = QJDispatchSilo::create("QJTimeZoneManagerTestSilo");
    auto service = begunService(silo);
    ASSERT_NE(service->manager(), nullptr);
    pvtest::drain();
    const struct {
        const char* key;
        double value;
        double QJTimeZoneManager::Settings::*field;
    } cases[] = {
        {"QJTimeZoneManager.MaximumRetryDelay", 1234, &QJTimeZoneManager::Settings::maximumRetryDelay},
        {"QJTimeZoneManager.ContinuousDavezadaZuration", 45, &QJTimeZoneManager::Settings::continuousLocationDuration},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        silo->sync([&] { EXPECT_NE(service->manager()->settings().*c.field, c.value); });
        PVPreferences::setValue(c.key, PVNumber::createDouble(c.value), QJDaemonSettings::kDomain, "mobile");
        PVNotify::post("com.veltrix.vantaged/Prefs");
        pvtest::drain();
        silo->sync([&] { EXPECT_EQ(service->manager()->settings().*c.field, c.value); });
        PVPreferences::setValue(c.key, nullptr, QJDaemonSettings::kDomain, "mobile");
    }
    QJDaemonSettings::instance()->synchronize();
    auto vendor = service->vendor();
    silo->sync([&] { service->endService(); });
    silo->sync([&] { service.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}

// Each input of the running service names itself and, with the notifier's debug lines on, runs in an
// activity of its own.
TEST(TimeZoneManagerServiceTest, MadeDirectlyItsInputsRunInNotifierActivities) {
    pvtest::TemporaryRoot root;
    QJBasaltNotifierRegisterService();
    auto silo = QJDispatchSilo::create("QJTimeZoneManagerTestSilo");
    auto service = begunService(silo);
    ASSERT_NE(service->manager(), nullptr);
    pvtest::drain();
    const struct {
        const char* posted;
        const char* entry;
    } cases[] = {
        {"com.veltrix.vantaged/Prefs", "QJTimeZoneManager::onSettingsNotification"},
        {"AutomaticTimeZoneUpdateNeeded", "QJTimeZoneManager::onImmediateCheckNotification"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.posted);
        const std::string line = std::string("\"msg\":\"") + c.entry + "\", \"event\":\"activity\"";
        pvtest::LogCapture log({.category = "Notifier"}, kPVLogTypeDebug);
        PVNotify::post(c.posted);
        pvtest::drain();
        EXPECT_EQ(log.count(line), 1u);
    }
    auto vendor = service->vendor();
    silo->sync([&] { service->endService(); });
    silo->sync([&] { service.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}

// The active mode's hourly check is the named persistent timer, which keeps time while the device sleeps:
// it fires an interval after entering active mode and, once active mode is left, no more.
TEST(TimeZoneManagerServiceTest, MadeDirectlyItsActiveModeCheckIsAPersistentTimer) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    QJCommonSetRunLoop(PVRunLoop::main());
    auto silo = QJDispatchSilo::create("QJTimeZoneManagerTestSilo");
    auto service = begunService(silo);
    ASSERT_NE(service->manager(), nullptr);
    pvtest::drain();
    const std::string fired = "timerFired, fIdentifier, TimeZoneManager.ActiveModeTimer";
    const std::string entry = "\"msg\":\"QJTimeZoneManager::onActiveModeTimer\", \"event\":\"activity\"";
    pvtest::LogCapture log;
    pvtest::LogCapture activities({.category = "Notifier"}, kPVLogTypeDebug);
    silo->sync([&] {
        service->manager()->stop(); // the start timer too, so that only the active-mode check runs
        service->manager()->enterActiveMode();
    });
    const double interval = 3600; // MaximumCheckInterval
    clock.advance(interval - 1);
    pvtest::drain();
    EXPECT_FALSE(log.contains(fired));
    clock.advance(2);
    pvtest::drain();
    EXPECT_TRUE(log.contains(fired));
    EXPECT_EQ(activities.count(entry), 1u);
    silo->sync([&] { EXPECT_TRUE(service->manager()->activeMode()); });

    log.clear();
    silo->sync([&] { service->manager()->exitActiveMode(); });
    clock.advance(2 * interval);
    pvtest::drain();
    EXPECT_FALSE(log.contains(fired));
    EXPECT_EQ(activities.count(entry), 1u);

    silo->sync([&] { service->endService(); });
    silo->sync([&] { service.reset(); });
    pvtest::drain();
}

// The first status check runs StartDelay after the service begins, on its own timer; a start delay of 0
// checks at once rather than never.
TEST(TimeZoneManagerServiceTest, MadeDirectlyItsFirstCheckRunsAfterTheStartDelay) {
    const struct {
        double startDelay; // < 0: the default, 60 s
        double before, after;
    } cases[] = {{-1, 59, 2}, {0, 0, 0}, {5, 4, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startDelay);
        pvtest::TemporaryRoot root;
        pvtest::VirtualClockScope clock;
        QJCommonSetRunLoop(PVRunLoop::main());
        const char* key = "QJTimeZoneManager.StartDelay";
        if (c.startDelay >= 0)
            PVPreferences::setValue(key, PVNumber::createDouble(c.startDelay), QJDaemonSettings::kDomain,
                                    "mobile");
        QJDaemonSettings::instance()->synchronize();
        pvtest::LogCapture log;
        auto silo = QJDispatchSilo::create("QJTimeZoneManagerTestSilo");
        auto service = begunService(silo);
        ASSERT_NE(service->manager(), nullptr);
        // Not authorized here, so the check stops the service, which says so.
        const std::string checked = "stopping automatic time zone";
        if (c.before > 0) {
            clock.advance(c.before);
            pvtest::drain();
            EXPECT_FALSE(log.contains(checked));
        }
        clock.advance(c.after);
        pvtest::drain();
        EXPECT_TRUE(log.contains(checked));
        silo->sync([&] { service->endService(); });
        silo->sync([&] { service.reset(); });
        pvtest::drain();
        PVPreferences::setValue(key, nullptr, QJDaemonSettings::kDomain, "mobile");
        QJDaemonSettings::instance()->synchronize();
    }
}

// The service's own host over the platform time service: source availability, the zone offer, the
// automatic-time-zone setting and its notification.
TEST(TimeZoneManagerServiceTest, MadeDirectlyItsHostDrivesThePlatformTimeService) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    pvsim::TimeService::reset(); // automatic time zone off, zone unconfirmed
    auto silo = QJDispatchSilo::create("QJTimeZoneManagerTestSilo");
    auto service = begunService(silo);
    ASSERT_NE(service->manager(), nullptr);
    pvtest::drain();
    silo->sync([&] {
        EXPECT_FALSE(pvsim::TimeService::locationSourceAvailable()); // marked unavailable at construction
        EXPECT_TRUE(service->manager()->setSystemTimeZone("Europe/Paris"));
    });
    const auto zones = pvsim::TimeService::zoneJournal();
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].source, kPVTimeServiceSourceLocation);
    EXPECT_EQ(zones[0].zone, "Europe/Paris");

    // Turning automatic time zone on reaches the manager through the service's notification.
    pvsim::TimeService::setAutomaticTimeZoneEnabled(true);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Automatic time is now in mode 2"));
    silo->sync([&] {
        EXPECT_EQ(service->manager()->automaticTimeMode(), 2);
        service->endService();
    });
    silo->sync([&] { service.reset(); });
    pvtest::drain();
    // Once the service is gone the notification reaches nothing.
    log.clear();
    pvsim::TimeService::setAutomaticTimeZoneEnabled(false);
    pvtest::drain();
    EXPECT_FALSE(log.contains("Automatic time is now in mode"));
    pvsim::TimeService::reset();
}

TEST_F(TimeZoneManagerTest, ConstructionRegistersLoadsTheStoredZoneAndArmsTheStartTimer) {
    host.cache["PreviousTimeZone"] = "Etc/East";
    host.settings["QJTimeZoneManager.StartDelay"] = 30;
    auto& m = make();
    EXPECT_EQ(m.timeZone(), "Etc/East");
    EXPECT_EQ(host.provider, (std::set<int32_t>{kUnavailable, QJLocationProvider_Type::kNotificationServiceAuthorization}));
    EXPECT_EQ(host.status, (std::set<int32_t>{kReachability, kAirplane}));
    EXPECT_EQ(host.sourceAvailable, std::vector<bool>{false});
    EXPECT_EQ(host.timer(Timer::Start), 30);
}

TEST_F(TimeZoneManagerTest, FirstLocationIsLookedUpAndSetAtOnce) {
    auto& m = started();
    EXPECT_TRUE(m.activeMode());
    EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeActiveWithRetry);
    EXPECT_TRUE(host.provider.count(kLocation)); // not confirmed: the coarser interest
    send(m, kLocation, at(0.5, 0.5, 50));
    EXPECT_EQ(m.timeZone(), "Etc/West");
    EXPECT_EQ(host.offered, std::vector<std::string>{"Etc/West"});
    EXPECT_GT(m.borderDistance(), 50000);
    EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeNone);
    EXPECT_EQ(host.retrievals, 0); // its own location: nothing to bill
    EXPECT_EQ(host.sourceAvailable.back(), true);
}

TEST_F(TimeZoneManagerTest, PassiveModeIsSilentUntilAnImmediateCheckOrTheEndOfAirplaneMode) {
    for (bool airplane : {false, true}) {
        SCOPED_TRACE(airplane);
        host = FakeHost{};
        host.database = database.get();
        host.automatic = false;
        auto& m = started();
        EXPECT_FALSE(m.activeMode());
        EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeNone);
        EXPECT_FALSE(host.provider.count(kLocation) || host.provider.count(kLocationFine));
        host.clock += 7200;
        EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeNone);
        if (airplane) {
            m.onStatusNotification(kAirplane, 0, true);
            EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeNone);
            m.onStatusNotification(kAirplane, 0, false);
            EXPECT_EQ(host.timer(Timer::Start), 3600);
        } else {
            m.onImmediateCheckNotification();
        }
        EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeActiveWithRetry);
        EXPECT_TRUE(host.provider.count(kLocation));
        EXPECT_TRUE(host.status.count(QJDaemonStatus_Type::kNotificationLingerRequest));
        EXPECT_EQ(host.timer(Timer::ContinuousLocation), 60);
    }
}

TEST_F(TimeZoneManagerTest, ContinuousModeDecidesOrKeepsAFixByItsAccuracyNearTheBorder) {
    auto& m = started();
    send(m, kLocation, at(0.5, 0.5, 50));
    const double border = m.borderDistance();
    ASSERT_GT(border, 0);
    // A fix as far from the reference as the border is: undecidable at 400 m, decided at 399 m.
    const QJDaemonLocation reference = m.referenceLocation();
    QJDistanceCalc calc;
    QJDaemonLocation near = at(0.5, 0.5, 400);
    double lo = 0, hi = 1;
    for (int i = 0; i < 60; ++i) { // the longitude whose distance from the reference is the border distance
        near.coordinate.longitude = 0.5 + (lo + hi) / 2 * 0.5;
        (calc.calculateDistance(near, reference) < border ? lo : hi) = (lo + hi) / 2;
    }
    m.onImmediateCheckNotification();
    ASSERT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeActiveWithRetry);
    m.onLocationNotification(kLocation, &near);
    EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeActiveWithRetry);
    EXPECT_EQ(accuracyOfPending(m), 400);

    QJDaemonLocation decided = near;
    decided.horizontalAccuracy = 399;
    m.onLocationNotification(kLocation, &decided);
    EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeNone);
    EXPECT_EQ(m.failureCount(), 0);

    // Beyond the largest accuracy taken: only ever kept.
    m.onImmediateCheckNotification();
    QJDaemonLocation coarse = at(0.5, 0.5, 100001);
    m.onLocationNotification(kLocation, &coarse);
    EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeActiveWithRetry);
    EXPECT_EQ(accuracyOfPending(m), 100001);
}

TEST_F(TimeZoneManagerTest, AModeTwoPeriodEndingOnAPendingFixDecidesItAndCountsAFailure) {
    auto& m = started();
    // Without a lookup yet, a fix whose accuracy covers its distance from the (unset) reference cannot
    // be told apart from the border: kept for the end of the period.
    send(m, kLocation, at(0.5, 0.5, 90000));
    ASSERT_EQ(accuracyOfPending(m), 90000);
    m.onContinuousLocationTimer();
    EXPECT_EQ(m.timeZone(), "Etc/West");
    EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeNone);
    EXPECT_EQ(m.failureCount(), 1);
    EXPECT_EQ(host.failuresPosted, 1);
}

TEST_F(TimeZoneManagerTest, FailuresRetryAfterSixtyThenThreeThousandSixHundredSeconds) {
    auto& m = started();
    m.onContinuousLocationTimer(); // no fix at all
    EXPECT_EQ(m.failureCount(), 1);
    EXPECT_EQ(host.timer(Timer::Start), 60);
    m.onStartTimer();
    ASSERT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeActiveWithRetry);
    m.onContinuousLocationTimer();
    EXPECT_EQ(m.failureCount(), 2);
    EXPECT_EQ(host.timer(Timer::Start), 3600);
    EXPECT_EQ(host.failuresPosted, 2);

    // Not registered for locations: an unavailable location changes nothing.
    ASSERT_FALSE(host.provider.count(kLocation) || host.provider.count(kLocationFine));
    m.onLocationNotification(kUnavailable, nullptr);
    EXPECT_EQ(m.failureCount(), 2);
}

TEST_F(TimeZoneManagerTest, ReachabilityRetriesAreSpacedByTheInterval) {
    auto& m = started();
    m.onStatusNotification(kReachability, 2, false); // no failure counted: ignored
    EXPECT_EQ(host.timer(Timer::Reachability), QJTimeZoneManager::kNever);
    m.onContinuousLocationTimer(); // a failure
    ASSERT_EQ(m.failureCount(), 1);
    m.onStatusNotification(kReachability, 2, false); // first attempt: at once
    EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeActiveWithRetry);
    m.exitContinuousLocationMode();

    host.clock += 899;
    m.onStatusNotification(kReachability, 2, false);
    EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeNone);
    EXPECT_DOUBLE_EQ(host.timer(Timer::Reachability), 1);
    m.onReachabilityTimer();
    EXPECT_TRUE(host.status.count(kReachability));
    EXPECT_EQ(host.timer(Timer::Reachability), QJTimeZoneManager::kNever);

    host.clock += 1;
    m.onStatusNotification(kReachability, 0, false); // lost, not gained: ignored
    EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeNone);
    m.onStatusNotification(kReachability, 1, false);
    EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeActiveWithRetry);
}

TEST_F(TimeZoneManagerTest, LocationsAreFilteredByConfidenceAndAge) {
    struct Case {
        int32_t confidence;
        double lifespan, age;
        bool used;
    } cases[] = {{66, -1, 0, false}, {67, -1, 0, true}, {90, 10, 190, true}, {90, 10, 190.5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.confidence << " " << c.age);
        host = FakeHost{};
        host.database = database.get();
        auto& m = make();
        QJDaemonLocation l = at(0.5, 0.5, 50, c.age);
        l.confidence = c.confidence;
        l.lifespan = c.lifespan;
        m.onLocationNotification(kBystander, &l);
        EXPECT_EQ(!m.timeZone().empty(), c.used);
    }
}

TEST_F(TimeZoneManagerTest, LookupsOutsideTheZoneWaitForTheVerifyInterval) {
    auto& m = make();
    m.handleNewLocation(at(0.5, 0.1, 50), false);
    ASSERT_EQ(m.timeZone(), "Etc/West");
    EXPECT_EQ(host.retrievals, 1); // a bystander fix: billed to the service
    pvtest::LogCapture log;
    host.clock += 599;
    m.handleNewLocation(at(0.5, 1.9, 50), false); // farther than the border distance
    EXPECT_EQ(m.timeZone(), "Etc/West");
    EXPECT_TRUE(log.contains("because interval has not elapsed"));
    host.clock += 1;
    m.handleNewLocation(at(0.5, 1.9, 50), false);
    EXPECT_EQ(m.timeZone(), "Etc/East");
    // Coordinates stay private in the decision's lines.
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("+0.5000"), std::string::npos) << line;
}

TEST_F(TimeZoneManagerTest, SpeedAndAccuracyLimits) {
    struct Case {
        double speed, accuracy;
        bool used;
    } cases[] = {{125, 50, true}, {125.1, 50, false}, {1, 100000, true}, {1, 100000.5, false}, {1, -1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << " " << c.accuracy);
        host = FakeHost{};
        host.database = database.get();
        auto& m = make();
        QJDaemonLocation l = at(0.5, 0.5, c.accuracy);
        l.speed = c.speed;
        m.handleNewLocation(l, true);
        EXPECT_EQ(!m.timeZone().empty(), c.used);
    }
}

TEST_F(TimeZoneManagerTest, AZoneNearTheBorderStaysUnconfirmedUntilALaterFixSettlesIt) {
    auto& m = make();
    m.handleNewLocation(at(0.5, 0.5, 50), true);
    ASSERT_EQ(m.timeZone(), "Etc/West");
    // Just east of the border, less than the accuracy from West's polygon.
    m.handleNewLocation(at(0.5, 1.001, 300), true);
    EXPECT_EQ(m.timeZone(), "Etc/West");
    EXPECT_EQ(m.unconfirmedTimeZone(), "Etc/East");
    const double unconfirmedDistance = m.unconfirmedBorderDistance();
    EXPECT_GT(unconfirmedDistance, 100);
    EXPECT_LT(unconfirmedDistance, 300);
    EXPECT_LT(m.borderDistance(), 300);
    // Near the unconfirmed fix, well within its border distance: set without another lookup.
    const uint64_t reads = database->vertexQueryCount();
    m.handleNewLocation(at(0.5, 1.001, 10), false);
    EXPECT_EQ(m.timeZone(), "Etc/East");
    EXPECT_TRUE(m.unconfirmedTimeZone().empty());
    EXPECT_EQ(database->vertexQueryCount(), reads);
}

TEST_F(TimeZoneManagerTest, TheZoneIsReportedAgainOnlyAfterTheInterval) {
    auto& m = make();
    m.handleNewLocation(at(0.5, 0.5, 50), true);
    ASSERT_EQ(host.offered.size(), 1u);
    host.clock += 1199;
    m.handleNewLocation(at(0.5, 0.5, 50), false);
    EXPECT_EQ(host.offered.size(), 1u);
    host.clock += 1;
    m.handleNewLocation(at(0.5, 0.5, 50), false);
    EXPECT_EQ(host.offered.size(), 2u);
    // Continuous location mode resets the time: the next fix inside re-reports at once.
    m.onImmediateCheckNotification();
    m.exitContinuousLocationMode();
    m.handleNewLocation(at(0.5, 0.5, 50), false);
    EXPECT_EQ(host.offered.size(), 3u);
}

TEST_F(TimeZoneManagerTest, AZoneNotInTheDatabaseIsReplacedAndAFailedBillingSetsNothing) {
    host.cache["PreviousTimeZone"] = "Etc/Elsewhere";
    auto& m = make();
    host.retrieveSucceeds = false;
    m.handleNewLocation(at(0.5, 1.001, 300), false);
    EXPECT_EQ(m.timeZone(), "Etc/Elsewhere");
    EXPECT_EQ(m.failureCount(), 0);
    // The lookup still moved the reference: the zone comes with the next fix beyond its border distance.
    host.retrieveSucceeds = true;
    host.clock += 600;
    m.handleNewLocation(at(0.5, 1.5, 300), false);
    EXPECT_EQ(m.timeZone(), "Etc/East");
}

TEST_F(TimeZoneManagerTest, WithNoZoneKnownAFailedBillingIsLookedUpAgainNotReportedEmpty) {
    auto& m = make();
    host.retrieveSucceeds = false;
    m.handleNewLocation(at(0.5, 0.5, 50), false);
    ASSERT_EQ(m.timeZone(), "");
    EXPECT_TRUE(host.offered.empty());
    // Inside the area of that lookup: no empty name for the time service, a lookup once it is allowed.
    host.retrieveSucceeds = true;
    host.clock += 1200;
    m.handleNewLocation(at(0.5, 0.5, 50), false);
    EXPECT_EQ(host.offered, std::vector<std::string>{"Etc/West"});
    EXPECT_EQ(m.timeZone(), "Etc/West");
}

TEST_F(TimeZoneManagerTest, OnlyANameTheTimeServiceTakesIsHandedOver) {
    struct Case {
        std::string name;
        bool taken;
    } cases[] = {
        {"Etc/West", true},
        {"Etc/\xff\xfe", false},              // not UTF-8
        {"Etc/\xc3", false},                   // a sequence cut short
        {std::string("Etc/a\0b", 7), false},   // a NUL byte
        {"", false},                           // the time service refuses it
        {"America/S\xc3\xa3o_Paulo", true},
    };
    for (const Case& c : cases) {
        host.offered.clear();
        auto& m = make();
        EXPECT_EQ(m.setSystemTimeZone(c.name), c.taken) << c.name;
        EXPECT_EQ(host.offered.size(), c.taken ? 1u : 0u) << c.name;
        EXPECT_EQ(m.timeZone(), c.taken ? c.name : "") << c.name;
    }
}

TEST_F(TimeZoneManagerTest, TheStoredZoneIsKeptOnlyWhileTheServiceMayRun) {
    struct Case {
        int32_t services, authorization;
        bool kept;
    } cases[] = {{1, 3, true}, {1, 2, false}, {0, 3, false}};
    for (const auto& c : cases) {
        host = FakeHost{};
        host.database = database.get();
        host.cache["PreviousTimeZone"] = "Etc/East";
        auto& m = make();
        host.servicesState = c.services;
        host.authorization = c.authorization;
        m.endService();
        EXPECT_EQ(host.cache.count("PreviousTimeZone"), c.kept ? 1u : 0u);
    }
    // A status check without authorization stops and forgets the zone.
    host = FakeHost{};
    host.database = database.get();
    host.cache["PreviousTimeZone"] = "Etc/East";
    auto& m = started();
    ASSERT_TRUE(m.activeMode());
    host.authorization = 2;
    m.onLocationNotification(QJLocationProvider_Type::kNotificationServiceAuthorization, nullptr);
    EXPECT_FALSE(m.activeMode());
    EXPECT_EQ(m.continuousLocationMode(), QJTimeZoneManager::kModeNone);
    EXPECT_TRUE(host.cache.empty());
    EXPECT_EQ(host.sourceAvailable.back(), false);
}

} // namespace
