// The GNSS provider over a device double on the virtual clock: the last fix of a batch goes out, the
// location timeout, the outage ticks with the speed memory, airborne registrations, the emergency
// location status and propagated fixes.
#include "Daemon/Positioning/GPS/QJGnssProvider.h"
#include "Daemon/Positioning/GPS/Tests/GnssControllerTestSupport.h"

#include "Daemon/Positioning/Emergency/QJEmergencyControllerAdapter.h"
#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Daemon/Positioning/Emergency/Tests/QJEmergencyControllerRecorder.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <optional>
#include <string>
#include <type_traits>

#include <mutex>

using namespace gnsstest;
using namespace QJLocationProvider_Type;

namespace {

struct Heard {
    std::mutex mutex;
    std::vector<std::pair<Notification, NotificationData>> items;
    size_t count(Notification n) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t c = 0;
        for (auto& item : items)
            c += item.first == n;
        return c;
    }
    NotificationData last(Notification n) {
        std::lock_guard<std::mutex> lock(mutex);
        NotificationData out;
        for (auto& item : items)
            if (item.first == n)
                out = item.second;
        return out;
    }
};

void onHeard(int, const Notification& n, const NotificationData& data, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->items.push_back({n, data});
}

class ProviderTest : public GnssTest {
protected:
    std::shared_ptr<QJGnssProvider> provider;
    std::unique_ptr<Client> client;
    Heard heard;

    void SetUp() override {
        GnssTest::SetUp();
        onSilo([&] {
            provider = std::make_shared<QJGnssProvider>(universe);
            client = std::make_unique<Client>(*provider, universe, &onHeard, &heard);
            device->raise(QJGnssDeviceFacade::DeviceConnect);
        });
    }
    void TearDown() override {
        onSilo([&] {
            client.reset();
            provider->shutdown();
        });
        onSilo([&] { provider.reset(); });
        GnssTest::TearDown();
    }
    void subscribe(std::initializer_list<Notification> kinds) {
        onSilo([&] {
            for (auto n : kinds)
                client->registerForNotification(n);
        });
    }
    void deliver(std::vector<GNSS::PerEpochData> epochs) {
        onSilo([&] { device->deliver(std::move(epochs)); });
    }
};

TEST_F(ProviderTest, ABatchOfThreePublishesItsLastFixAndStartsTheDevice) {
    subscribe({kNotificationActive, kNotificationLocation});
    EXPECT_EQ(device->count("start"), 1u);
    EXPECT_EQ(heard.count(kNotificationActive), 1u);
    EXPECT_TRUE(heard.last(kNotificationActive).technologyStatus.active);
    deliver({epoch(37.1), epoch(37.2), epoch(37.3)});
    ASSERT_EQ(heard.count(kNotificationLocation), 1u);
    EXPECT_DOUBLE_EQ(double(heard.last(kNotificationLocation).location.coordinate.latitude), 37.3);
    // Leaving: the device stops after the debounce and Active goes false.
    onSilo([&] { client->unregisterForNotification(kNotificationLocation); });
    EXPECT_FALSE(heard.last(kNotificationActive).technologyStatus.active);
    advance(30);
    EXPECT_EQ(device->count("stop"), 1u);
}

TEST_F(ProviderTest, OnlyALastFixWithAValidPositionGoesOut) {
    subscribe({kNotificationLocation, kNotificationLocationUnavailable});
    auto noPosition = epoch();
    noPosition.posValid = false;
    auto nullIsland = epoch(0, 0);
    auto noAccuracy = epoch(37, -122, -1);
    for (const auto& last : {noPosition, nullIsland, noAccuracy}) {
        deliver({epoch(37.1), last});
        EXPECT_EQ(heard.count(kNotificationLocation), 0u);
    }
    EXPECT_EQ(provider->lastPositionTimeStamp(), -1);
    advance(30); // none of them counted as a fix
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 1u);
    deliver({epoch()});
    EXPECT_EQ(heard.count(kNotificationLocation), 1u);
}

TEST_F(ProviderTest, TheSpeedMemoryTakesOnlyUsableSpeeds) {
    subscribe({kNotificationLocation});
    auto slow = epoch();
    slow.speedUnc = 0;
    deliver({slow});
    EXPECT_GE(provider->lastPositionTimeStamp(), 0);
    EXPECT_EQ(provider->lastGoodSpeedTime(), -1);
    deliver({epoch()});
    EXPECT_NEAR(provider->lastGoodSpeed(), 1.3, 1e-6);
}

TEST_F(ProviderTest, ThirtySecondsWithoutAFixBringLocationUnavailableCached) {
    subscribe({kNotificationLocation, kNotificationLocationUnavailable});
    deliver({epoch()});
    advance(29.5);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 0u);
    advance(0.5);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 1u);
    advance(60); // disarmed until the next fix
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 1u);
    Heard later;
    std::unique_ptr<Client> second;
    onSilo([&] {
        second = std::make_unique<Client>(*provider, universe, &onHeard, &later);
        second->registerForNotification(kNotificationLocationUnavailable);
    });
    EXPECT_EQ(later.count(kNotificationLocationUnavailable), 1u);
    onSilo([&] { second.reset(); });
}

TEST_F(ProviderTest, OutagesBeginAtThreeSecondsAndCarryTheLastGoodSpeed) {
    subscribe({kNotificationLocation, kNotificationGnssOutage});
    advance(5); // no fix with a usable speed yet: never an outage
    EXPECT_EQ(heard.count(kNotificationGnssOutage), 0u);
    deliver({epoch()});
    advance(2); // the ticks at 1 s and 2 s after the fix
    EXPECT_EQ(heard.count(kNotificationGnssOutage), 0u);
    advance(1);
    ASSERT_EQ(heard.count(kNotificationGnssOutage), 1u);
    EXPECT_NEAR(double(heard.last(kNotificationGnssOutage).location.speed), 1.3, 1e-6);
    advance(20); // the speed is carried on through the outage
    EXPECT_EQ(heard.count(kNotificationGnssOutage), 21u);
    EXPECT_NEAR(double(heard.last(kNotificationGnssOutage).location.speed), 1.3, 1e-6);
}

TEST_F(ProviderTest, TheRemainingClientsModeHoldsOnceAClientLeaves) {
    // A time-only client stays; a client wanting full assistance comes and goes, by unregistering or by
    // being released.
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "unregistered");
        Heard otherHeard;
        std::unique_ptr<Client> other;
        onSilo([&] {
            RegInfo timeOnly;
            timeOnly.operatingMode = 10;
            client->registerWithInfo(kNotificationLocation, timeOnly);
            other = std::make_unique<Client>(*provider, universe, &onHeard, &otherHeard);
            RegInfo full;
            full.operatingMode = 0;
            other->registerWithInfo(kNotificationLocation, full);
        });
        onSilo([&] { EXPECT_EQ(provider->controller().operatingMode(), 0); });
        onSilo([&] {
            if (release)
                other.reset();
            else
                other->unregisterForNotification(kNotificationLocation);
        });
        onSilo([&] {
            EXPECT_EQ(provider->controller().operatingMode(), 10);
            EXPECT_EQ(provider->numberOfClientsForNotifications({kNotificationLocation}), 1);
        });
        onSilo([&] {
            other.reset();
            client->unregisterForNotification(kNotificationLocation);
        });
    }
}

TEST_F(ProviderTest, AirborneRegistrationsDoNotStartLocation) {
    subscribe({kNotificationActivityTypeAirborne});
    EXPECT_TRUE(log.contains("QJGC,isAirborne,1"));
    EXPECT_EQ(device->count("start"), 0u);
    onSilo([&] { client->unregisterForNotification(kNotificationActivityTypeAirborne); });
    EXPECT_TRUE(log.contains("QJGC,isAirborne,0"));
}

TEST_F(ProviderTest, ControlPlaneRequestOnceEachWay) {
    subscribe({kNotificationControlPlaneRequest, kNotificationActive});
    onSilo([&] {
        provider->handleEmergencyStateChange(QJEmergencyController::kCellular);
        provider->handleEmergencyStateChange(QJEmergencyController::EmergencyState(2));
    });
    ASSERT_EQ(heard.count(kNotificationControlPlaneRequest), 1u);
    EXPECT_TRUE(heard.last(kNotificationControlPlaneRequest).active);
    EXPECT_TRUE(heard.last(kNotificationActive).technologyStatus.active); // no Location client, yet active
    onSilo([&] { provider->handleEmergencyStateChange(QJEmergencyController::EmergencyState(4)); });
    ASSERT_EQ(heard.count(kNotificationControlPlaneRequest), 2u);
    EXPECT_FALSE(heard.last(kNotificationControlPlaneRequest).active);
    EXPECT_FALSE(heard.last(kNotificationActive).technologyStatus.active);
}

TEST_F(ProviderTest, OnlyPropagatedGpsFixesAreRepublished) {
    subscribe({kNotificationLocation});
    struct Case {
        int32_t type, code;
        size_t published;
    };
    const Case cases[] = {{kQJLocationTypeWifi, 1, 0},
                          {kQJLocationTypeGPS, 0, 0},
                          {kQJLocationTypeGPS, 1, 1},
                          {kQJLocationTypeGPSCoarse, 1, 2}};
    for (const Case& c : cases) {
        NotificationData data;
        data.location.type = c.type;
        data.location.coordinate.latitude = 37;
        data.location.coordinate.longitude = -122;
        data.location.horizontalAccuracy = 10;
        data.location.timestamp = PVAbsoluteTimeGetCurrent();
        data.locationPrivate.propagationCode = c.code;
        onSilo([&] { provider->onLocationNotification(0, kNotificationLocationPropagated, data); });
        EXPECT_EQ(heard.count(kNotificationLocation), c.published);
    }
}

// A republished propagated fix leaves its line on the location log, as every provider's fix does.
TEST_F(ProviderTest, APropagatedFixIsWrittenToTheLocationLog) {
    subscribe({kNotificationLocation});
    const pvtest::LogFilter locationLog{"com.veltrix.vantaged.Legacy", "Location_deprecated"};
    pvtest::LogCapture capture(locationLog, kPVLogTypeDebug);
    NotificationData data;
    data.location.type = kQJLocationTypeGPS;
    data.location.coordinate.latitude = 37;
    data.location.coordinate.longitude = -122;
    data.location.horizontalAccuracy = 10;
    data.location.speed = 4.25;
    data.location.timestamp = PVAbsoluteTimeGetCurrent();
    data.locationPrivate.propagationCode = 1;
    onSilo([&] { provider->onLocationNotification(0, kNotificationLocationPropagated, data); });
    std::vector<std::string> lines;
    for (const auto& line : capture.lines())
        if (line.rfind("Type,QJ-GnssPropagated,Pos,1,", 0) == 0)
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find(",Speed,4.25,"), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find(",GgaOnly,integrity,"), std::string::npos) << lines.front();
}

// Each emergency state the provider hears is told on the emergency log.
TEST_F(ProviderTest, EmergencyStatesAreToldOnTheEmergencyLog) {
    pvtest::LogCapture capture({"com.veltrix.vantaged.Position", "Emergency"});
    onSilo([&] { provider->handleEmergencyStateChange(QJEmergencyController::EmergencyState(7)); });
    EXPECT_EQ(capture.count("state,7"), 1u);
}

// The service is the emergency controller's observer: its calls reach the provider's controller.
static_assert(std::is_base_of_v<QJEmergencyClientProtocol, QJGnssProviderAdapter>);

TEST_F(GnssTest, TheProviderMonitorsTheEmergencyStateForItsLifetime) {
    auto controller = std::make_shared<QJEmergencyControllerRecorder>();
    std::optional<QJEmergencyControllerRecorder::Scope> scope(std::in_place, controller);
    std::shared_ptr<QJGnssProvider> provider;
    onSilo([&] { provider = std::make_shared<QJGnssProvider>(universe); });
    // The return address goes as the placeholder; the proxy puts its own peer in its place.
    EXPECT_EQ(controller->calls, (std::vector<std::string>{"start"}));
    EXPECT_TRUE(provider->isMonitoringEmergencyState());
    onSilo([&] {
        provider->shutdown();
        EXPECT_EQ(controller->calls.size(), 1u); // shutdown keeps monitoring; the end stops it
        provider.reset();
    });
    EXPECT_EQ(controller->calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(controller->clients, (std::vector<std::string>{"QJGnssProvider"}));
    scope.reset();

    // Without the service (in an isolated universe) nothing is sent.
    onSilo([&] { provider = std::make_shared<QJGnssProvider>(universe); });
    EXPECT_FALSE(provider->isMonitoringEmergencyState());
    onSilo([&] {
        provider->shutdown();
        provider.reset();
    });
}

// The provider's own service, supported outside the daemon too.
class SupportedGnssProviderAdapter : public QJGnssProviderAdapter {
public:
    static bool isSupported() { return true; }
};

// The provider's service and the real emergency controller's on a vendor of their own: the provider's
// monitoring request makes the controller, which answers with what holds now (an enablement assertion
// taken before the provider existed, each SIM instance's settings with the reason "client registration")
// and then each change, through the service to the provider's GNSS controller.
TEST_F(GnssTest, TheProviderHearsTheRealControllersCurrentStateAndSettings) {
    QJPlatformInfo::resetCachesForTesting(kGnssWatch);
    pvsim::Telephony::reset();
    QJRegisterServiceClass<SupportedGnssProviderAdapter>("QJGnssProviderAdapter");
    QJEmergencyControllerAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto client = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    auto emergency =
        client->vendor()->proxyForService<QJEmergencyControllerProtocol>("QJEmergencyController");
    ASSERT_TRUE(emergency);
    emergency->onQJEmergencyEnablementAssertion(true);
    pvtest::drain();
    EXPECT_FALSE(log.contains("\"GnssEvent\""));

    ASSERT_TRUE(vendor->ensureServiceIsRunning("QJGnssProvider"));
    pvtest::drain();
    EXPECT_TRUE(log.contains("{\"msg\":\"Emergency Settings\", \"Vesper state\":1}"));
    EXPECT_TRUE(log.contains("{\"msg\":\"GnssEvent\", \"state\":5,"));
    EXPECT_TRUE(log.contains("{\"msg\":\"NILR lockout status\", \"locked\":0}"));
    EXPECT_TRUE(log.contains("{\"msg\":\"local clients in emergency\", \"allowed\":0}"));

    emergency->onQJEmergencyEnablementAssertion(false);
    pvtest::drain();
    EXPECT_TRUE(log.contains("{\"msg\":\"GnssEvent\", \"state\":0,"));
    vendor->retireAllServices();
    pvtest::drain();
    pvsim::Telephony::reset();
}

} // namespace

// ---- over the real device and the in-process fake GNSS daemon ----

#include "Platform/Root/PVResources.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Tools/fake-satd/FakeSatd.h"

namespace {

class ProviderOverFakeSatdTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    pvsim::FakeSatd satd;
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.gnss.provider.satd");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::shared_ptr<QJGnssProvider> provider;
    std::unique_ptr<Client> client;
    Heard heard;

    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(kGnssWatch);
        QJCommonSetLocationServicesForced(true);
        std::vector<pvsim::FakeSatdEpoch> epochs;
        std::string error;
        ASSERT_TRUE(pvsim::readFakeSatdTrace(PVResources::path("GNSS/walk.jsonl"), epochs, &error)) << error;
        satd.setTrace(epochs, 1.0);
        ASSERT_TRUE(satd.start());
        silo->sync([&] { provider = std::make_shared<QJGnssProvider>(universe); });
        pvtest::drain();
    }
    void TearDown() override {
        silo->sync([&] {
            client.reset();
            provider->shutdown();
        });
        pvtest::drain();
        silo->sync([&] { provider.reset(); });
        pvtest::drain();
        QJCommonSetLocationServicesForced(false);
        QJPlatformInfo::resetCachesForTesting();
    }
    void runFor(double seconds) {
        for (double t = 0; t < seconds; t += 0.5) {
            clock.advance(0.5);
            pvtest::drain();
        }
    }
};

TEST_F(ProviderOverFakeSatdTest, FixesStopWhenTheDaemonIsGoneAndComeBackWithIt) {
    silo->sync([&] {
        client = std::make_unique<Client>(*provider, universe, &onHeard, &heard);
        client->registerForNotification(kNotificationLocationUnavailable);
        client->registerForNotification(kNotificationLocation);
    });
    pvtest::drain();
    runFor(3);
    EXPECT_GE(heard.count(kNotificationLocation), 2u);
    EXPECT_EQ(double(heard.last(kNotificationLocation).location.type), kQJLocationTypeGPS);

    satd.goAway();
    pvtest::drain();
    const size_t fixes = heard.count(kNotificationLocation);
    runFor(29.5);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 0u);
    runFor(1);
    EXPECT_EQ(heard.count(kNotificationLocation), fixes);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 1u);

    satd.setRestartsOnExit(true); // back under a launcher, which relaunches it after the device's EXIT
    ASSERT_TRUE(satd.start());
    runFor(30);
    EXPECT_GT(heard.count(kNotificationLocation), fixes);
}

// Time transfer over the real device: after the session's sixth fix the daemon is asked for time pulses,
// and the pulses it answers with reach the platform time service.
TEST_F(ProviderOverFakeSatdTest, TheDaemonsTimePulsesReachTheTimeService) {
    clock.setAbsoluteTime(QJCommonGetBuildTime() + 86400); // a pulse before the build is implausible
    pvsim::TimeService::reset();
    silo->sync([&] {
        client = std::make_unique<Client>(*provider, universe, &onHeard, &heard);
        client->registerForNotification(kNotificationLocation);
    });
    pvtest::drain();
    for (int i = 0; i < 40 && pvsim::TimeService::journal().empty(); ++i)
        runFor(0.5);
    ASSERT_FALSE(pvsim::TimeService::journal().empty());
    EXPECT_GE(heard.count(kNotificationLocation), 6u);
    EXPECT_TRUE(log.contains("#tt,currentState,IdleState,newState,ActiveState"));
    EXPECT_TRUE(log.contains("\"sent to timed\":1}"));
    const auto pulse = pvsim::TimeService::journal().front();
    EXPECT_NEAR(double(pulse.utcNs) * 1e-9, PVAbsoluteTimeGetCurrent(), 2.0);
    pvsim::TimeService::reset();
}

// The watch's altitude smoother over the daemon's own fixes: the first fix only starts the filter, so it
// goes out with no smoothed altitude ("none": 0 and -1); the later ones carry the smoothed altitude and
// its uncertainty in the private part, where the odometer takes them.
TEST_F(ProviderOverFakeSatdTest, PublishedFixesCarryTheSmoothedAltitude) {
    silo->sync([&] {
        client = std::make_unique<Client>(*provider, universe, &onHeard, &heard);
        client->registerForNotification(kNotificationLocation);
    });
    pvtest::drain();
    runFor(6);
    std::lock_guard<std::mutex> lock(heard.mutex);
    std::vector<NotificationData> fixes;
    for (const auto& item : heard.items)
        if (item.first == kNotificationLocation)
            fixes.push_back(item.second);
    ASSERT_GE(fixes.size(), 4u);
    EXPECT_EQ(fixes.front().locationPrivate.auxiliaryValueA, 0);
    EXPECT_EQ(fixes.front().locationPrivate.auxiliaryValueB, -1);
    for (size_t i = 1; i < fixes.size(); ++i) {
        const NotificationData& fix = fixes[i];
        EXPECT_GT(fix.locationPrivate.auxiliaryValueB, 0) << i;
        EXPECT_LT(fix.locationPrivate.auxiliaryValueB, 50) << i;
        EXPECT_NEAR(fix.locationPrivate.auxiliaryValueA, fix.location.altitude, 1) << i;
    }
}

} // namespace

#include "Daemon/Positioning/GPS/Device/Tests/GnssDeviceTestSupport.h"

#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gnss_provider_tests {

namespace {

// Damaged and random indication bytes from the GNSS daemon, through the device, the controller and the
// provider: nothing breaks, and every published fix is a valid location.
TEST_F(ProviderOverFakeSatdTest, ArbitraryIndicationBytesReachClientsOnlyAsValidFixes) {
    silo->sync([&] {
        client = std::make_unique<Client>(*provider, universe, &onHeard, &heard);
        client->registerForNotification(kNotificationLocation);
    });
    pvtest::drain();
    const std::string valid = devicetest::pvtm({}).SerializeAsString();
    std::mt19937 rng(6501);
    for (int i = 0; i < 400; ++i) {
        std::string bytes = valid;
        if (i % 3 == 0) {
            bytes.resize(rng() % 80);
            for (char& c : bytes)
                c = char(rng());
        } else if (i % 3 == 1) {
            for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k)
                bytes[rng() % bytes.size()] = char(rng());
        }
        satd.sendIndication(bytes);
        if (i % 50 == 0)
            pvtest::drain();
    }
    pvtest::drain();
    std::lock_guard<std::mutex> lock(heard.mutex);
    size_t fixes = 0;
    for (const auto& [n, data] : heard.items) {
        if (n != kNotificationLocation)
            continue;
        ++fixes;
        EXPECT_TRUE(data.location.isValid());
    }
    EXPECT_GT(fixes, 0u); // the undamaged copies went out
}

} // namespace

} // namespace qj_gnss_provider_tests
