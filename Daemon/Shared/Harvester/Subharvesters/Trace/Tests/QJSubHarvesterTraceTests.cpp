// The trace collector on the virtual clock with test doubles: which fixes start a trace, the gap between
// traces (the random number injected), which deliveries count, when a trace is ready for harvest, the
// maxEvents limit, harvest rules with and without "Trace", the event gate, and the upload.
#include "Daemon/Shared/Harvester/Subharvesters/Trace/QJSubHarvesterTrace.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/GPS/QJCommonRequestHeader.h"
#include "Daemon/Shared/Harvester/Collection/QJHLocationClassifier.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/Tests/QJTraceTestDoubles.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Time/PVTime.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

namespace {

class TraceTest : public ::testing::Test {
protected:
    TraceTest() {
        QJDaemonStats::resetInstanceForTesting();
        queue = PVDispatchQueue::createSerial("TraceTestQueue");
        classifier = QJHLocationClassifier::initInUniverse(
            QJIntersiloUniverse::newIsolatedUniverse(QJDispatchSilo::createWithUnderlyingQueue(queue)));
        store = std::make_unique<QJHRequestStore>(PVRoot::path(QJHRequestStore::kRootDirectory), classifier);
        controller->providers = 1 << 1;
    }
    ~TraceTest() override {
        harvester.reset();
        network.reset();
        pvtest::drain();
        QJDaemonStats::resetInstanceForTesting();
    }
    void make(double r = 0, std::function<void(QJTraceHarvestInterface::Settings&)> loader = nullptr) {
        harvester.reset();
        store->clearDataForHarvester(kQJSubHarvesterIdentifierTrace);
        external = std::make_shared<tracetest::External>();
        external->settingsLoader = std::move(loader);
        random = r;
        harvester = std::make_unique<QJSubHarvesterTrace>(nullptr, external, controller, controller, controller,
                                                          network.get(), store.get(), [this] { return random; });
        harvester->enable();
    }
    void location(double accuracy, int32_t type = kQJLocationTypeWifi, int notification = 5) {
        auto data = tracetest::payload(clock.absoluteTime(), type, accuracy);
        harvester->onLocationNotification(0, notification, &data);
    }
    void gpsFix() {
        QJLocationProvider_Type::NotificationData data; // as the controller delivers it
        data.location = harvesttest::fix(clock.absoluteTime());
        harvester->onGpsLocationNotification(0, 0, &data);
    }

    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{800000000};
    pvtest::HTTPServer server{[](const pvtest::HTTPServer::Request&) { return pvtest::HTTPServer::Response{}; }};
    PVDispatchQueueRef queue;
    std::shared_ptr<QJHLocationClassifier> classifier;
    std::unique_ptr<QJHRequestStore> store;
    std::shared_ptr<QJHNetworkController> network;
    std::shared_ptr<tracetest::Controller> controller = std::make_shared<tracetest::Controller>();
    std::shared_ptr<tracetest::External> external;
    double random = 0;
    std::unique_ptr<QJSubHarvesterTrace> harvester;
};

} // namespace

TEST_F(TraceTest, ConstructionLoadsSettingsThenSetsUpClients) {
    make(0, [](QJTraceHarvestInterface::Settings& s) {
        QJNameValuePair daemon;
        daemon.set("HarvestTraceEvents", 7);
        daemon.set("HarvestTraceTraceFuzzInterval", 0.0);
        s.loadFromDaemonSettings(daemon);
    });
    EXPECT_EQ(external->calls, (std::vector<std::string>{"loadSettings", "setupClients"}));
    EXPECT_EQ(harvester->settings().getMaxEvents(), 7);
    EXPECT_EQ(harvester->settings().getTraceFuzzInterval(), 86400) << "0 is refused for the default";
    EXPECT_TRUE(harvester->isSupported());
    harvester->shutdown();
    EXPECT_EQ(external->calls.back(), "teardownClients");
}

TEST_F(TraceTest, OnlyFixesBetterThan200mStartATrace) {
    struct Case {
        double accuracy;
        bool starts;
    };
    for (const Case& c : std::vector<Case>{{200, false}, {0, false}, {-1, false}, {199.9, true}, {0.5, true}}) {
        SCOPED_TRACE(c.accuracy);
        make();
        location(c.accuracy);
        EXPECT_EQ(harvester->isTraceActive(), c.starts);
        EXPECT_EQ(harvester->cache().registered, c.starts);
    }
}

// The second trace starts no earlier than 600 + 3600 s and, with fixes coming, by 600 + 7200 s after the
// first one started (the random number at its two ends).
TEST_F(TraceTest, TheGapBetweenTracesFollowsTheRandomNumber) {
    struct Case {
        double random;
        double notYet, starts;
    };
    for (const Case& c : std::vector<Case>{{0, 4199.9, 4200}, {1, 7799.9, 7800}, {0.5, 5999, 6000}}) {
        SCOPED_TRACE(c.random);
        clock.setAbsoluteTime(800000000);
        make(c.random);
        location(10);
        const double start = clock.absoluteTime();
        ASSERT_TRUE(harvester->isTraceActive());
        EXPECT_DOUBLE_EQ(harvester->nextTraceTime(), start + c.starts);
        clock.setAbsoluteTime(start + 601);
        EXPECT_FALSE(harvester->isTraceActive()) << "expired after the duration";
        clock.setAbsoluteTime(start + c.notYet);
        location(10);
        EXPECT_FALSE(harvester->isTraceActive());
        clock.setAbsoluteTime(start + c.starts);
        location(10);
        EXPECT_TRUE(harvester->isTraceActive());
    }
}

TEST_F(TraceTest, OtherLocationNotificationsOnlyCount) {
    make();
    for (int n : {1, 2, 4, 6, 13})
        location(10, kQJLocationTypeWifi, n);
    EXPECT_EQ(harvester->metrics().pointsReceived, 5u);
    EXPECT_FALSE(harvester->traceActiveFlag());
    location(10, kQJLocationTypeWifi, 0);
    EXPECT_TRUE(harvester->isTraceActive()) << "notification 0 counts like 5";
}

TEST_F(TraceTest, ReadyForHarvestWithWifiAndGnssOrAWifiSpanAbove6s) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, int32_t>> fixes; // seconds after start, type (GPS from the GNSS monitor)
        bool harvested;
    };
    const std::vector<Case> cases = {
        {"GNSS fixes only", {{1, kQJLocationTypeGPS}, {2, kQJLocationTypeGPS}, {9, kQJLocationTypeGPS}}, false},
        {"Wi-Fi over exactly 6 s", {{6, kQJLocationTypeWifi}}, false},
        {"Wi-Fi over 6.001 s", {{6.001, kQJLocationTypeWifi2}}, true},
        {"Wi-Fi and a GNSS fix", {{1, kQJLocationTypeGPS}, {2, kQJLocationTypeWifi}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.setAbsoluteTime(800000000);
        make();
        location(10, c.fixes.back().second == kQJLocationTypeGPS ? kQJLocationTypeCell : kQJLocationTypeWifi);
        const double start = clock.absoluteTime();
        for (const auto& [dt, type] : c.fixes) {
            clock.setAbsoluteTime(start + dt);
            if (type == kQJLocationTypeGPS)
                gpsFix();
            else
                location(10, type);
        }
        EXPECT_EQ(harvester->getPointCount() > 0, c.harvested);
        EXPECT_EQ(harvester->cache().getEventCount() == 0, c.harvested);
    }
}

TEST_F(TraceTest, MaxEventsZeroSkipsEverythingNegativeNothing) {
    struct Case {
        int maxEvents;
        uint32_t stored;
    };
    for (const Case& c : std::vector<Case>{{0, 0}, {-1, 3}, {2, 2}}) {
        SCOPED_TRACE(c.maxEvents);
        clock.setAbsoluteTime(800000000);
        make(0, [&](QJTraceHarvestInterface::Settings& s) {
            QJNameValuePair d;
            d.set("HarvestTraceEvents", c.maxEvents);
            s.loadFromDaemonSettings(d);
        });
        location(10);
        gpsFix();
        clock.advance(1);
        location(10); // Wi-Fi and GNSS: harvested, three events
        EXPECT_EQ(harvester->getPointCount(), c.stored);
        EXPECT_EQ(harvester->metrics().pointsSaved, c.stored);
        EXPECT_EQ(harvester->cache().getEventCount(), 0u) << "skipped events are dropped";
    }
}

// A clear empties the collector's own count: at its limit before, it stores again after.
TEST_F(TraceTest, ClearingTakesTheCountAndTheLimitWithIt) {
    make(0, [](QJTraceHarvestInterface::Settings& s) {
        QJNameValuePair d;
        d.set("HarvestTraceEvents", 2);
        s.loadFromDaemonSettings(d);
    });
    auto harvestOnce = [&] {
        location(10);
        gpsFix();
        clock.advance(1);
        location(10);
    };
    harvestOnce();
    ASSERT_EQ(harvester->getPointCount(), 2u) << "at its limit";
    harvester->clear();
    EXPECT_EQ(harvester->getPointCount(), 0u);
    EXPECT_EQ(harvester->metrics().pointsCleared, 2u);
    clock.advance(100000);
    harvestOnce();
    EXPECT_GT(harvester->getPointCount(), 0u) << "stored again after the clear";
}

TEST_F(TraceTest, RulesWithoutTraceRestoreTheDefaultRuleAndKeepTheSettings) {
    make();
    auto settings = PVDictionary::create({{"maxHarvest", PVNumber::createSInt32(12)},
                                          {"traceDuration", PVNumber::createDouble(60.0)}});
    auto trace = PVDictionary::create({{"HarvesterEnabled", PVBoolean::create(false)}, {"Settings", settings}});
    harvester->applyHarvestRules(QJNameValuePair(PVDictionary::create({{"Trace", trace}})));
    EXPECT_FALSE(harvester->harvestRule().fHarvesterEnabled);
    EXPECT_EQ(harvester->settings().getMaxEvents(), 12);
    EXPECT_EQ(harvester->settings().getTraceDuration(), 60);
    harvester->applyHarvestRules(QJNameValuePair(PVDictionary::create({{"Indoor", trace}})));
    EXPECT_TRUE(harvester->harvestRule().fHarvesterEnabled) << "the default rule again";
    EXPECT_EQ(harvester->settings().getMaxEvents(), 12) << "settings stay";
    EXPECT_EQ(harvester->settings().getTraceDuration(), 60);
}

TEST_F(TraceTest, TheGateEndsTheTraceWhenHarvestingIsNotAllowed) {
    make();
    location(10);
    ASSERT_TRUE(harvester->cache().registered);
    controller->allowed = false;
    QJCompass_Type::Sample sample;
    sample.timestamp = 10;
    harvester->onCompass(sample);
    EXPECT_FALSE(harvester->cache().registered);
    EXPECT_EQ(harvester->cache().getEventCount(), 0u);
    controller->allowed = true;
    harvester->onPressure(QJPressure::Sample{});
    EXPECT_EQ(harvester->cache().getEventCount(), 0u) << "the trace stays over";
    harvester->unregisterForNotifications();
    EXPECT_FALSE(harvester->traceActiveFlag());
}

TEST_F(TraceTest, UploadPostsATraceRequestWithTheEvents) {
    PVURLSessionConfiguration configuration;
    configuration.allowsInsecureLoopback = true;
    queue->sync([&] {
        network = QJHNetworkController::initWithQueue(queue, configuration);
        network->setEndpointSelector(std::make_shared<QJHEndpointSelector>(
            [&](const std::string& key) -> std::optional<std::string> {
                if (key == "QJVeltrixCollectionServer_Trace")
                    return server.url("/trace");
                return std::nullopt;
            },
            [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, true));
        make();
        harvester->uploadHarvestData(); // nothing stored: nothing posted
        location(10);
        gpsFix();
        location(10); // harvested now
        harvester->uploadHarvestData();
    });
    pvtest::drain();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/trace");
    const std::string body = server.requests()[0].body; // a copy: requests() answers a new vector
    const size_t header = QJCommonRequestHeader().size() + 8;
    qjp::QJPTraceCollectionRequest r;
    ASSERT_TRUE(body.size() > header && r.ParseFromString(body.substr(header)));
    EXPECT_TRUE(r.has_meta());
    ASSERT_EQ(r.events_size(), 3);
    EXPECT_EQ(r.events(0).location().provider(), kQJLocationTypeWifi);
    EXPECT_TRUE(r.events(0).location().isfromlocationcontroller());
    EXPECT_EQ(r.events(1).location().provider(), kQJLocationTypeGPS);
    EXPECT_FALSE(r.events(1).location().isfromlocationcontroller());
}

// Without a barometer and a compass (this machine's platform) the External makes no dispatcher, says so,
// and its start and stop calls do nothing; the sensor clock maps onto absolute time.
TEST(TraceExternalTest, NoSensorsNoDispatchers) {
    pvtest::LogCapture log;
    auto queue = PVDispatchQueue::createSerial("TraceExternalQueue");
    auto universe = QJIntersiloUniverse::newSharedVendorUniverse(QJDispatchSilo::createWithUnderlyingQueue(queue));
    if (QJFilteredPressure::instance() || QJCompass::instance())
        GTEST_SKIP() << "the platform has the sensors";
    QJSubHarvesterTraceExternal external(universe);
    queue->sync([&] {
        external.setupClients(nullptr);
        external.startPressureUpdates(0);
        external.startCompassUpdates(0);
        external.stopPressureUpdates(0);
        external.stopCompassUpdates(0);
        external.teardownClients();
    });
    EXPECT_FALSE(external.hasPressureDispatcher());
    EXPECT_FALSE(external.hasCompassDispatcher());
    EXPECT_TRUE(log.contains("QJSubHarvesterIndoorExternal: no pressure sensor available"));
    EXPECT_TRUE(log.contains("QJSubHarvesterIndoorExternal: no compass sensor available"));
    const double now = PVAbsoluteTimeGetCurrent();
    EXPECT_NEAR(external.convertMachTimeToAbsoluteTime(double(PVMachAbsoluteTime()) / 1e9), now, 0.5);
    pvtest::drain();
}
