// The indoor collector on the virtual clock with test doubles: pipelined locations start traces (any
// accuracy) and harvest at once, other types never do, time stamps are fuzzed modulo 900 s, and the
// upload carries each event's payload under the field of its kind.
#include "Daemon/Shared/Harvester/Subharvesters/Indoor/QJSubHarvesterIndoor.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/GPS/QJCommonRequestHeader.h"
#include "Daemon/Shared/Harvester/Collection/QJHLocationClassifier.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/Tests/QJTraceTestDoubles.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

class IndoorTest : public ::testing::Test {
protected:
    IndoorTest() {
        QJDaemonStats::resetInstanceForTesting();
        queue = PVDispatchQueue::createSerial("IndoorTestQueue");
        classifier = QJHLocationClassifier::initInUniverse(
            QJIntersiloUniverse::newIsolatedUniverse(QJDispatchSilo::createWithUnderlyingQueue(queue)));
        store = std::make_unique<QJHRequestStore>(PVRoot::path(QJHRequestStore::kRootDirectory), classifier);
        controller->providers = 1 << 1; // Wi-Fi: supported
    }
    ~IndoorTest() override {
        harvester.reset();
        network.reset();
        pvtest::drain();
        QJDaemonStats::resetInstanceForTesting();
    }
    void make() {
        harvester.reset();
        store->clearDataForHarvester(kQJSubHarvesterIdentifierIndoor);
        harvester = std::make_unique<QJSubHarvesterIndoor>(nullptr, external, controller, controller, controller,
                                                           network.get(), store.get(), [] { return 0.0; });
        harvester->enable();
    }
    void location(int32_t type, double accuracy = 30) {
        auto data = tracetest::payload(clock.absoluteTime(), type, accuracy);
        harvester->onLocationNotification(0, 5, &data);
    }

    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{800000123.5};
    pvtest::HTTPServer server{[](const pvtest::HTTPServer::Request&) { return pvtest::HTTPServer::Response{}; }};
    PVDispatchQueueRef queue;
    std::shared_ptr<QJHLocationClassifier> classifier;
    std::unique_ptr<QJHRequestStore> store;
    std::shared_ptr<QJHNetworkController> network;
    std::shared_ptr<tracetest::Controller> controller = std::make_shared<tracetest::Controller>();
    std::shared_ptr<tracetest::External> external = std::make_shared<tracetest::External>();
    std::unique_ptr<QJSubHarvesterIndoor> harvester;
};

} // namespace

TEST_F(IndoorTest, ConstructionLoadsSettingsThenSetsUpClientsWithItsOwnDefaults) {
    make();
    EXPECT_EQ(external->calls, (std::vector<std::string>{"loadSettings", "setupClients"}));
    EXPECT_EQ(harvester->settings().getTraceFuzzInterval(), 900);
}

TEST_F(IndoorTest, PipelinedLocationsStartTracesOthersNever) {
    struct Case {
        const char* name;
        int32_t type;
        double accuracy;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"pipelined, poor accuracy", kQJLocationTypePipelined, 5000, true},
        {"pipelined, no accuracy", kQJLocationTypePipelined, -1, true},
        {"Wi-Fi", kQJLocationTypeWifi, 10, false},
        {"GNSS", kQJLocationTypeGPS, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        location(c.type, c.accuracy);
        location(c.type, c.accuracy);
        EXPECT_EQ(harvester->isTraceActive(), c.starts);
        EXPECT_EQ(harvester->getPointCount(), c.starts ? 2u : 0u) << "the second one is cached, then both archived";
        EXPECT_EQ(harvester->cache().getEventCount(), 0u);
    }
}

TEST_F(IndoorTest, APipelinedLocationDuringATraceArchivesAtOnceEvenWithoutWifi) {
    make();
    location(kQJLocationTypePipelined);
    QJPressure::Sample p;
    p.timestamp = 1;
    p.pressure = 96.5f;
    harvester->onPressure(p);
    clock.advance(1);
    location(kQJLocationTypeCell); // cached, no harvest
    EXPECT_EQ(harvester->getPointCount(), 0u);
    EXPECT_EQ(harvester->cache().getEventCount(), 3u);
    location(kQJLocationTypePipelined);
    EXPECT_EQ(harvester->getPointCount(), 4u);
    EXPECT_EQ(harvester->cache().getEventCount(), 0u);
}

// A clear (a location-services reset) during a trace takes the events the trace cached before it: the
// trace's next harvest archives only what came after, with the applications' short keys defined again.
TEST_F(IndoorTest, ClearingDuringATraceDropsItsCachedEvents) {
    external->keys = {"com.example.maps"};
    make();
    location(kQJLocationTypePipelined);
    clock.advance(1);
    location(kQJLocationTypeCell);
    ASSERT_TRUE(harvester->isTraceActive());
    ASSERT_EQ(harvester->cache().getEventCount(), 3u) << "the key's definition and two fixes";
    harvester->clear();
    EXPECT_EQ(harvester->cache().getEventCount(), 0u);
    EXPECT_TRUE(harvester->isTraceActive()) << "the trace goes on";
    clock.advance(1);
    location(kQJLocationTypePipelined);
    EXPECT_EQ(harvester->getPointCount(), 2u) << "the key defined again and the fix of after the clear";
}

TEST_F(IndoorTest, TimeStampsAreReducedByTheStartModulo900s) {
    make();
    const double start = clock.absoluteTime();
    location(kQJLocationTypePipelined);
    EXPECT_DOUBLE_EQ(harvester->cache().fuzzOffset, std::fmod(start, 900));
    EXPECT_DOUBLE_EQ(harvester->cache().cachedEvents()[0].location().timestamp(), start - std::fmod(start, 900));
}

TEST_F(IndoorTest, UploadFilesEachPayloadUnderItsKind) {
    PVURLSessionConfiguration configuration;
    configuration.allowsInsecureLoopback = true;
    external->keys = {"com.example.a"};
    queue->sync([&] {
        network = QJHNetworkController::initWithQueue(queue, configuration);
        network->setEndpointSelector(std::make_shared<QJHEndpointSelector>(
            [&](const std::string& key) -> std::optional<std::string> {
                if (key == "QJVeltrixCollectionServer_Indoor")
                    return server.url("/indoor");
                return std::nullopt;
            },
            [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, true));
        make();
        location(kQJLocationTypePipelined);
        controller->scan = {tracetest::accessPoint(0x1a2b3c4d5e, clock.absoluteTime())};
        harvester->onWifiNotification(0, 0, nullptr);
        QJCompass_Type::Sample compass;
        compass.timestamp = 3;
        harvester->onCompass(compass);
        QJStepCountNotifier_Type::NotificationData steps;
        harvester->onStepCountNotification(QJStepCountNotifier_Type::kNotificationStepCountEntry, steps);
        QJMotionActivity activity{};
        harvester->onMotionStateNotification(0, 3, &activity);
        harvester->onPressure(QJPressure::Sample{});
        location(kQJLocationTypePipelined);
        harvester->uploadHarvestData();
    });
    pvtest::drain();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/indoor");
    const std::string body = server.requests()[0].body; // a copy: requests() answers a new vector
    const size_t header = QJCommonRequestHeader().size() + 8;
    qjp::QJPIndoorCollectionRequest r;
    ASSERT_TRUE(body.size() > header && r.ParseFromString(body.substr(header)));
    EXPECT_TRUE(r.has_meta());
    EXPECT_EQ(r.bundleid_size(), 1);
    EXPECT_EQ(r.bundleid(0).shortkey(), "@0");
    EXPECT_EQ(r.location_size(), 2);
    EXPECT_EQ(r.wifiscan_size(), 1);
    EXPECT_EQ(r.wifiscan(0).mac(), "0:1a:2b:3c:4d:5e");
    EXPECT_EQ(r.jxattitude_size(), 1);
    EXPECT_EQ(r.jxpedometer_size(), 1);
    EXPECT_EQ(r.motionactivity_size(), 1);
    EXPECT_EQ(r.pressure_size(), 1);
    EXPECT_EQ(QJSubHarvesterIndoor::fieldForEventType(99), 0u);
}
