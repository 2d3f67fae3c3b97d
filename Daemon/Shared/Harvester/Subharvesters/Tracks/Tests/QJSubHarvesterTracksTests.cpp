// The tracks collector on the virtual clock with test doubles: which fixes it stores (interval, point
// limit, trip policy, location type), when it reads the harvest rules again, the tracks record through the
// keyed archive, and the upload: one request per non-empty archive, carrying the trip's identifier.
#include "Daemon/Shared/Harvester/Subharvesters/Tracks/QJSubHarvesterTracks.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/GPS/QJCommonRequestHeader.h"
#include "Daemon/Shared/Harvester/Collection/QJHLocationClassifier.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJSubHarvesterTestDoubles.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <random>

using harvesttest::fix;

namespace {

struct MaxLocations : QJTracksHarvestInterface::External {
    std::optional<int> value;
    bool getMaxHarvestLocations(int& out) override {
        if (value)
            out = *value;
        return value.has_value();
    }
};

class TracksTest : public ::testing::Test {
protected:
    TracksTest() {
        QJDaemonStats::resetInstanceForTesting();
        queue = PVDispatchQueue::createSerial("TracksTestQueue");
        classifier = QJHLocationClassifier::initInUniverse(
            QJIntersiloUniverse::newIsolatedUniverse(QJDispatchSilo::createWithUnderlyingQueue(queue)));
        store = std::make_unique<QJHRequestStore>(PVRoot::path(QJHRequestStore::kRootDirectory), classifier);
        trip->data.tripId = "TRIP-1";
        trip->data.mcc = 228;
        trip->data.mnc = 1;
        trip->data.rat = 6;
        trip->data.bundleId = "com.example.maps";
        trip->data.bundleIds = "[\n  \"com.example.maps\",\n  \"com.example.run\"\n]";
    }
    ~TracksTest() override {
        harvester.reset();
        network.reset();
        pvtest::drain();
        QJDaemonStats::resetInstanceForTesting();
    }
    void make(std::optional<int> maxLocations = std::nullopt) {
        auto external = std::make_shared<MaxLocations>();
        external->value = maxLocations;
        harvester.reset();
        harvester = std::make_unique<QJSubHarvesterTracks>(nullptr, external, harness, harness, harness, gps,
                                                           trip, network.get(), store.get());
        harvester->enable();
    }
    // As the controller delivers a validated fix: the whole notification.
    // mode: the accessory's NMEA mode indicator the notification carries ('N' when it gave none).
    void deliver(const QJDaemonLocation& location, int32_t mode = 'N') {
        QJLocationProvider_Type::NotificationData data;
        data.location = location;
        data.auxiliaryTag = mode;
        harvester->onGpsLocationNotification(0, 4, &data);
    }
    std::vector<qjp::QJPLocationCollectionRequest> posted() const {
        std::vector<qjp::QJPLocationCollectionRequest> out;
        for (const auto& request : server.requests()) {
            const size_t header = QJCommonRequestHeader().size() + 8;
            qjp::QJPLocationCollectionRequest r;
            EXPECT_TRUE(request.body.size() > header && r.ParseFromString(request.body.substr(header)));
            out.push_back(r);
        }
        return out;
    }

    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{1000};
    pvtest::HTTPServer server{
        [](const pvtest::HTTPServer::Request&) { return pvtest::HTTPServer::Response{}; }};
    PVDispatchQueueRef queue;
    std::shared_ptr<QJHLocationClassifier> classifier;
    std::unique_ptr<QJHRequestStore> store;
    std::shared_ptr<QJHNetworkController> network;
    std::shared_ptr<harvesttest::Harness> harness = std::make_shared<harvesttest::Harness>();
    std::shared_ptr<harvesttest::Gps> gps = std::make_shared<harvesttest::Gps>();
    std::shared_ptr<harvesttest::Trip> trip = std::make_shared<harvesttest::Trip>();
    std::unique_ptr<QJSubHarvesterTracks> harvester;
};

} // namespace

TEST_F(TracksTest, StoresByIntervalPointLimitPolicyAndType) {
    struct Case {
        const char* name;
        std::optional<int> maxLocations;
        std::vector<double> times;
        bool policyHarvests;
        int32_t type;
        uint32_t stored;
        uint32_t saved;
    };
    const std::vector<Case> cases = {
        {"same timestamp still stored (interval 0, threshold -0.1 s)",
         std::nullopt,
         {1000, 1000, 1000},
         true,
         kQJLocationTypeGPS,
         3,
         3},
        {"limit 0 stores nothing", 0, {1000, 1001}, true, kQJLocationTypeGPS, 0, 0},
        {"limit 2 stops at 2", 2, {1000, 1001, 1002}, true, kQJLocationTypeGPS, 2, 2},
        {"limit -1 stores without limit", -1, {1000, 1001, 1002, 1003}, true, kQJLocationTypeGPS, 4, 4},
        {"the trip policy says no", std::nullopt, {1000, 1001}, false, kQJLocationTypeGPS, 0, 0},
        {"coarse GPS is stored", std::nullopt, {1000}, true, kQJLocationTypeGPSCoarse, 1, 1},
        {"accessory fixes are stored", std::nullopt, {1000}, true, kQJLocationTypeAccessory, 1, 1},
        {"Wi-Fi fixes are dropped but counted", std::nullopt, {1000, 1001}, true, kQJLocationTypeWifi, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->clearDataForHarvester(kQJSubHarvesterIdentifierTracks);
        trip->harvest = c.policyHarvests;
        make(c.maxLocations);
        for (double t : c.times)
            deliver(fix(t, 46.5, 6.6, c.type));
        EXPECT_EQ(harvester->getPointCount(), c.stored);
        EXPECT_EQ(harvester->metrics().pointsSaved, c.saved);
        EXPECT_EQ(harvester->metrics().pointsReceived, c.times.size());
        if (c.saved) {
            EXPECT_EQ(trip->lastHarvest, c.times[c.saved - 1]) << "the last stored fix";
        }
    }
    make();
    EXPECT_EQ(harvester->maxLocations(), QJSubHarvesterTracks::kDefaultMaxLocations);
}

// A clear empties the collector's own count: at its limit before, it stores again after.
TEST_F(TracksTest, ClearingTakesTheCountAndTheLimitWithIt) {
    store->clearDataForHarvester(kQJSubHarvesterIdentifierTracks);
    make(2);
    deliver(fix(1000));
    deliver(fix(1001));
    deliver(fix(1002));
    ASSERT_EQ(harvester->getPointCount(), 2u) << "at its limit";
    harvester->clear();
    EXPECT_EQ(harvester->getPointCount(), 0u);
    EXPECT_EQ(harvester->metrics().pointsCleared, 2u);
    deliver(fix(1003));
    EXPECT_EQ(harvester->getPointCount(), 1u) << "stored again after the clear";
}

TEST_F(TracksTest, HarvestRulesAreReadAgainOnlyBeyond80km) {
    make();
    deliver(fix(1000, 0, 0));
    EXPECT_EQ(harness->overrides, 1) << "the first fix always checks the rules";
    // Along the equator, so that a longitude gives an exact distance.
    const double perDegree = QJDistanceCalc::distanceBetween(0, 0, 0, 1);
    struct Case {
        double metres;
        int overrides;
    };
    for (const auto& c : std::vector<Case>{{79999, 1}, {80000 - 0.001, 1}, {80001, 2}}) {
        SCOPED_TRACE(c.metres);
        deliver(fix(1001, 0, c.metres / perDegree));
        EXPECT_EQ(harness->overrides, c.overrides);
    }
    harvester->disable();
    harvester->enable();
    deliver(fix(1002, 0, 0));
    EXPECT_EQ(harness->overrides, 3) << "disabling forgets the policy location";
}

TEST(TracksRecord, KeyedArchiveKeepsTheFieldsAndMissingModeIndicatorIsN) {
    QJTracksHarvestDataType::HarvestData data;
    data.tripTimestamp = 700000000.25; // beyond a float's precision
    data.tripId = "TRIP";
    data.rat = 6;
    data.mcc = 228;
    data.mnc = 2;
    data.context = 3;
    data.bundleId = "a";
    data.bundleIds = "[\"a\"]";
    data.vehicleConnected = true;
    data.motionActivity.type = QJMotionActivity::kTypeDriving;
    data.dominantMotionActivity.type = QJMotionActivity::kTypeCycling;
    QJHarvestDataTracks record = QJHarvestDataTracks::initWithTracksData(data, fix(1001));
    EXPECT_EQ(record.modeIndicator, 0);
    EXPECT_FALSE(record.activeAccessory);
    record.modeIndicator = 'E';
    record.activeAccessory = QJHarvestDataTracks::AccessoryMeta{"Make", "M1", "2.0"};

    PVKeyedArchiveClassSet allowed = PVKeyedArchiveDefaultClasses();
    for (const auto& name : QJHarvestDataTracks::archiveClasses())
        allowed.insert(name);
    PVDataRef bytes = PVKeyedArchiveCreateData(record.encodeWithCoder());
    ASSERT_TRUE(bytes);
    auto decoded = QJHarvestDataTracks::initWithCoder(PVKeyedArchiveCopyRootObject(bytes, allowed));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->tripId, "TRIP");
    EXPECT_EQ(decoded->tripTimestamp, 700000000.25);
    EXPECT_EQ(decoded->mcc, 228);
    EXPECT_EQ(decoded->mnc, 2);
    EXPECT_EQ(decoded->context, 3);
    EXPECT_EQ(decoded->bundleIds, "[\"a\"]");
    EXPECT_EQ(decoded->modeIndicator, 'E');
    EXPECT_TRUE(decoded->location == record.location);
    EXPECT_TRUE(decoded->motionVehicleConnected);
    EXPECT_EQ(decoded->motionActivity.type, QJMotionActivity::kTypeDriving);
    EXPECT_EQ(decoded->dominantMotionActivity.type, QJMotionActivity::kTypeCycling);
    ASSERT_TRUE(decoded->activeAccessory);
    EXPECT_EQ(decoded->activeAccessory->model, "M1");

    // An archive of an earlier record: no mode indicator, no accessory.
    auto older = PVMutableDictionary::createCopy(*record.encodeWithCoder());
    older->removeValue("ModeIndicatorKey");
    older->removeValue("ActiveAccessoryKey");
    decoded = QJHarvestDataTracks::initWithCoder(older);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->modeIndicator, 78);
    EXPECT_FALSE(decoded->activeAccessory);
    EXPECT_FALSE(QJHarvestDataTracks::initWithCoder(PVDictionary::create({})));

    // The JSON form: the ten keys.
    EXPECT_EQ(record.jsonObject()->count(), 10u);
    EXPECT_NE(record.description().find("\"tripId\":\"TRIP\""), std::string::npos);
}

TEST(TracksRecord, BundleIdsAndAccessoryModeIndicators) {
    pvtest::LogCapture log;
    EXPECT_FALSE(clientIdsFromBundleIdsString(""));
    EXPECT_EQ(clientIdsFromBundleIdsString("[\n  \"a\",\n  \"b\"\n]"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(clientIdsFromBundleIdsString("[\"a\""));
    EXPECT_FALSE(clientIdsFromBundleIdsString("{\"a\":1}"));
    EXPECT_EQ(log.count("#warning: error deserializing app bundle ids"), 2u);
    struct Case {
        int32_t nmea;
        std::optional<int32_t> indicator;
    };
    for (const auto& c :
         std::vector<Case>{{'E', 4}, {'D', 3}, {'A', 2}, {'N', std::nullopt}, {0, std::nullopt}}) {
        SCOPED_TRACE(c.nmea);
        EXPECT_EQ(QJHarvestModeIndicatorForAccessory(c.nmea), c.indicator);
    }
}

TEST_F(TracksTest, CollectLinesKeepCoordinatesAndTripPrivate) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    make();
    deliver(fix(1000, 46.51234, 6.6, kQJLocationTypeAccessory));
    deliver(fix(1001, 46.51234, 6.6, kQJLocationTypeGPS));
    EXPECT_EQ(harvester->getPointCount(), 2u);
    EXPECT_TRUE(log.contains("Harvest-Collect"));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("46.51"), std::string::npos) << line;
        EXPECT_EQ(line.find("TRIP-1"), std::string::npos) << line;
    }
}

TEST_F(TracksTest, UploadPostsOneRequestPerNonEmptyArchiveWithTheTripAndClearingStartsANewTrip) {
    auto accessory = std::make_shared<PVExternalAccessory>();
    accessory->manufacturer = "Make";
    accessory->modelNumber = "M1";
    gps->accessory = accessory;
    PVURLSessionConfiguration configuration;
    configuration.allowsInsecureLoopback = true;
    queue->sync([&] {
        network = QJHNetworkController::initWithQueue(queue, configuration);
        network->setEndpointSelector(std::make_shared<QJHEndpointSelector>(
            [&](const std::string& key) -> std::optional<std::string> {
                if (key == "QJVeltrixCollectionServer_Tracks")
                    return server.url("/pds/pd");
                return std::nullopt;
            },
            [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, true));
        make();
        deliver(fix(1000));
        deliver(fix(1001));
        deliver(fix(1002, 46.5, 6.6, kQJLocationTypeAccessory));
        deliver(fix(1002, 46.5, 6.6, kQJLocationTypeAccessory), 'E');
        deliver(fix(1002, 46.5, 6.6, kQJLocationTypeAccessory), 'D');
        deliver(fix(1002, 46.5, 6.6, kQJLocationTypeAccessory), 'A');
        harvester->uploadHarvestData();
    });
    pvtest::drain();
    auto requests = posted();
    ASSERT_EQ(requests.size(), 1u) << "only the main archive holds fixes";
    EXPECT_EQ(server.requests()[0].target, "/pds/pd");
    const auto& r = requests[0];
    EXPECT_EQ(r.tripid(), "TRIP-1");
    EXPECT_EQ(r.mcc(), 228);
    EXPECT_EQ(r.mnc(), 1);
    EXPECT_EQ(r.rat(), 6);
    EXPECT_EQ(r.appbundleid(), "com.example.maps");
    ASSERT_EQ(r.appbundleids_size(), 2);
    EXPECT_EQ(r.appbundleids(1), "com.example.run");
    EXPECT_EQ(r.location_size(), 2);
    // The notification's mode indicator: 'N' leaves the message's own, 'E', 'D', 'A' give 4, 3, 2.
    ASSERT_EQ(r.accessorylocation_size(), 4);
    EXPECT_FALSE(r.accessorylocation(0).has_modeindicator()) << "no mode indicator came with the fix";
    EXPECT_EQ(r.accessorylocation(1).modeindicator(), 4);
    EXPECT_EQ(r.accessorylocation(2).modeindicator(), 3);
    EXPECT_EQ(r.accessorylocation(3).modeindicator(), 2);
    EXPECT_EQ(r.location(0).timestamp(), 1000);

    // A malformed application list is left out; the upload goes on.
    queue->sync([&] {
        trip->data.bundleIds = "[oops";
        trip->data.bundleId.clear();
        deliver(fix(1003));
        harvester->uploadHarvestData();
        harvester->clear();
    });
    pvtest::drain();
    requests = posted();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].appbundleids_size(), 0);
    EXPECT_FALSE(requests[1].has_appbundleid());
    EXPECT_EQ(trip->resets, 1) << "clearing the points starts a new trip";
    queue->sync([&] { EXPECT_EQ(harvester->getPointCount(), 0u); });
}

TEST(TracksRecord, DamagedArchivesNeverCrashTheDecoder) {
    QJTracksHarvestDataType::HarvestData data;
    data.tripId = "TRIP";
    data.bundleIds = "[\"a\"]";
    QJHarvestDataTracks record = QJHarvestDataTracks::initWithTracksData(data, fix(1001));
    record.activeAccessory = QJHarvestDataTracks::AccessoryMeta{"Make", "M1", "2.0"};
    PVDataRef bytes = PVKeyedArchiveCreateData(record.encodeWithCoder());
    ASSERT_TRUE(bytes);
    PVKeyedArchiveClassSet allowed = PVKeyedArchiveDefaultClasses();
    for (const auto& name : QJHarvestDataTracks::archiveClasses())
        allowed.insert(name);
    const std::string original(reinterpret_cast<const char*>(bytes->bytes()), bytes->length());
    std::mt19937 random(20261230);
    int decoded = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string damaged = original;
        for (int flips = 1 + int(random() % 4); flips > 0; --flips)
            damaged[random() % damaged.size()] = char(random());
        if (random() % 8 == 0)
            damaged.resize(random() % damaged.size());
        auto r = QJHarvestDataTracks::initWithCoder(PVKeyedArchiveCopyRootObject(
            reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size(), allowed));
        if (r) {
            ++decoded;
            (void)r->description();
        }
        (void)clientIdsFromBundleIdsString(damaged);
    }
    EXPECT_GT(decoded, 0) << "some damage leaves a readable record";
}
