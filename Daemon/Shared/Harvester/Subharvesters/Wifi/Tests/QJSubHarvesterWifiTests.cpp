// The Wi-Fi collector on the virtual clock with a test External, a double of the controller and of the
// GPS monitor, and a real request store in a temporary root: when it asks for scans, which scans it
// takes, which access points it stores and how many times, and what the records hold.
#include "Daemon/Shared/Harvester/Subharvesters/Wifi/QJSubHarvesterWifi.h"

#include "Daemon/Positioning/GPS/QJCommonRequestHeader.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJHarvestTestDoubles.h"

#include <gtest/gtest.h>

#include <optional>

namespace {
using ST = QJWifiService_Type::ScanType;

struct Harness : qjtest::HarvestHarness {
    Harness() { providers = QJSubHarvesterWifi::kProviderWifi | QJSubHarvesterWifi::kProviderLocationGps; vehicleConnected = false; vehicleChangedRecently = true; }
};

struct TestExternal : QJWifiHarvestInterface::External {
    std::optional<int> scanTypeSetting, maxHarvestWifis;
    bool refuseScans = false;
    std::vector<ST> started;
    std::optional<std::string> clientKey;
    bool getScanTypeSetting(int& out) override { return scanTypeSetting && (out = *scanTypeSetting, true); }
    bool getMaxHarvestWifis(int& out) override { return maxHarvestWifis && (out = *maxHarvestWifis, true); }
    bool startScan(ST type, bool lowPriority, bool passive) override {
        EXPECT_TRUE(lowPriority);
        EXPECT_TRUE(passive);
        started.push_back(type);
        return !refuseScans;
    }
    std::string scanTypeToString(ST type) override { return QJWifiService_Type::scanTypeToString(type); }
    bool isBadRssi(int rssi) override { return rssi > 0 || rssi < -128; }
    void getNonSystemLocationClientKey(std::string& out) override {
        if (clientKey)
            out = *clientKey;
    }
};

using TestGps = qjtest::HarvestGpsMonitor;

QJDaemonLocation fixAt(double time) {
    return qjtest::harvestFixAt(time, 46.5191234, 6.6323456);
}

QJWifiService_Type::AccessPoint accessPoint(uint64_t mac, int rssi = -60, int mode = 2, std::string ssid = "Cafe") {
    QJWifiService_Type::AccessPoint ap;
    ap.fMac = QJMacAddress(mac);
    ap.fSsid = std::move(ssid);
    ap.fRssi = rssi;
    ap.fMode = mode;
    ap.fChannel = 6;
    ap.fAge = 0;
    ap.fTimestamp = PVAbsoluteTimeGetCurrent();
    return ap;
}

class WifiHarvester : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    void make() {
        harvester.reset();
        harvester = std::make_unique<QJSubHarvesterWifi>(nullptr, external, harness, harness, harness, gps, nullptr, &store);
    }
    // A validated fix now.
    void fix() {
        QJLocationProvider_Type::NotificationData data; // as the controller delivers it
        data.location = fixAt(PVAbsoluteTimeGetCurrent());
        gps->last = data.location;
        harvester->onGpsLocationNotification(0, 0, &data);
    }
    void scanResult(ST type) {
        gps->last = fixAt(PVAbsoluteTimeGetCurrent());
        QJWifiService_Type::NotificationData data;
        data.scanType = type;
        harvester->onWifiNotification(0, QJWifiService_Type::kNotificationScan, &data);
    }
    std::vector<qjp::QJPWifiAPLocation> stored() {
        qjp::QJPCellWifiCollectionRequest request;
        if (harvester->store().mainArchive().count() == 0)
            return {};
        PVDataRef bytes = harvester->store().mainArchive().mappedSecondaryData();
        if (bytes) {
            EXPECT_TRUE(request.ParseFromArray(bytes->bytes(), int(bytes->length())));
        }
        return {request.wifiaplocation().begin(), request.wifiaplocation().end()};
    }

    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{1000};
    QJHRequestStore store{PVRoot::path(QJHRequestStore::kRootDirectory), nullptr};
    std::shared_ptr<Harness> harness = std::make_shared<Harness>();
    std::shared_ptr<TestExternal> external = std::make_shared<TestExternal>();
    std::shared_ptr<TestGps> gps = std::make_shared<TestGps>();
    std::unique_ptr<QJSubHarvesterWifi> harvester;
};
} // namespace

TEST_F(WifiHarvester, ScansAreRequestedOnceTheIntervalHasPassedWithTheNextTypeOfTheCycle) {
    struct Row {
        const char* name;
        int providers;
        std::vector<double> fixGaps; // seconds before each fix
        std::vector<ST> expected;
    };
    const int base = QJSubHarvesterWifi::kProviderWifi | QJSubHarvesterWifi::kProviderLocationGps;
    const Row rows[] = {
        {"29 s after a request: none; 30 s: the next type", base, {0, 29, 1}, {ST(0), ST(1)}},
        {"2.4 GHz only: the two sets alternate", base, {0, 30, 30, 30, 30}, {ST(0), ST(1), ST(0), ST(1), ST(0)}},
        {"5 GHz harvesting: the seven-step cycle", base | QJSubHarvesterWifi::kProvider5GhzHarvest,
         {0, 30, 30, 30, 30, 30, 30, 30},
         {ST(0), ST(1), ST(2), ST(0), ST(3), ST(1), ST(4), ST(0)}},
    };
    for (const Row& row : rows) {
        harness->providers = row.providers;
        external->started.clear();
        make();
        for (double gap : row.fixGaps) {
            clock.advance(gap);
            fix();
        }
        EXPECT_EQ(external->started, row.expected) << row.name;
    }

    // Wi-Fi off: no request, and the interval does not restart; a refused scan does restart it.
    external->started.clear();
    harness->wifiPower = false;
    clock.advance(30);
    pvtest::LogCapture log;
    fix();
    EXPECT_TRUE(external->started.empty());
    EXPECT_TRUE(log.contains("wifi not powered on; not scanning"));
    harness->wifiPower = true;
    external->refuseScans = true;
    fix();
    EXPECT_EQ(external->started.size(), 1u);
    EXPECT_TRUE(log.contains("#warning: could not scan wifi"));
    EXPECT_EQ(harvester->lastScanRequestTime(), PVAbsoluteTimeGetCurrent());
}

TEST_F(WifiHarvester, HarvestTypesAreAlwaysTakenOtherScansAtMostEveryHalfInterval) {
    harness->scan = {accessPoint(0x10)};
    harness->perSource = -1;
    struct Row {
        double after; // seconds after the last harvested scan
        ST type;
        size_t storedAfter;
    };
    const Row rows[] = {
        {0, ST(0), 1},                                   // the first harvested scan
        {10, QJWifiService_Type::kScanTypeLowPriority, 1}, // too frequent: ignored
        {0, QJWifiService_Type::kScanTypeHarvest5GhzSet1, 2}, // the same moment, a harvest type: taken
        {15, QJWifiService_Type::kScanTypeNormal, 2},      // exactly half the interval: still too frequent
        {16, QJWifiService_Type::kScanTypeNormal, 3},      // later: taken
        {1, QJWifiService_Type::kScanTypeNone, 3},         // "no type" is not a harvest type
    };
    for (const Row& row : rows) {
        clock.advance(row.after);
        scanResult(row.type);
        EXPECT_EQ(stored().size(), row.storedAfter) << "scan type " << int(row.type) << " after " << row.after << " s";
    }
    harness->eligible = false;
    clock.advance(100);
    scanResult(ST(0));
    EXPECT_EQ(stored().size(), 3u) << "an ineligible fix harvests nothing";
}

TEST_F(WifiHarvester, NearTheLimitOnlyTheRoomLeftIsTriedButEveryListedPointIsReceived) {
    external->maxHarvestWifis = 2000;
    make();
    qjp::QJPWifiAPLocation filler;
    filler.mutable_location()->set_latitude(1);
    for (int i = 0; i < 1995; ++i)
        ASSERT_TRUE(harvester->store().mainArchive().writeSecondaryObject(filler, 3));
    ASSERT_EQ(harvester->getPointCount(), 1995u);
    for (uint64_t i = 0; i < 10; ++i)
        harness->scan.push_back(accessPoint(0x100 + i));
    scanResult(ST(0));
    EXPECT_EQ(harvester->getPointCount(), 2000u);
    EXPECT_EQ(harvester->metrics().pointsReceived, 10u);
    EXPECT_EQ(harvester->metrics().pointsSaved, 5u);
    EXPECT_EQ(harvester->countForMac(0x104), 1u);
    EXPECT_EQ(harvester->countForMac(0x105), 0u) << "only the first five were tried";

    pvtest::LogCapture log;
    clock.advance(30);
    scanResult(ST(1));
    EXPECT_TRUE(log.contains("wifi scan exceeds max locations - ignoring"));
    EXPECT_EQ(harvester->metrics().pointsReceived, 10u) << "a scan over the limit is not read";
    clock.advance(30);
    fix();
    EXPECT_TRUE(external->started.empty()) << "no scan is requested at the limit";
}

TEST_F(WifiHarvester, ACollectorAtItsLimitCollectsAgainAfterAClearOrAPrune) {
    external->maxHarvestWifis = 3;
    make();
    harness->maxHarvestAge = 3600;
    auto fill = [&](uint64_t firstMac) {
        harness->scan.clear();
        for (uint64_t i = 0; i < 3; ++i)
            harness->scan.push_back(accessPoint(firstMac + i));
        scanResult(ST(0));
    };
    fill(0x100);
    ASSERT_EQ(harvester->getPointCount(), 3u);

    // The base's clear goes through the collector's archives: the count follows, the metrics count it.
    harvester->clear();
    EXPECT_EQ(harvester->getPointCount(), 0u);
    EXPECT_EQ(harvester->metrics().pointsCleared, 3u);
    EXPECT_TRUE(stored().empty());
    fill(0x200);
    EXPECT_EQ(harvester->getPointCount(), 3u);

    // A prune removes records older than the maximum harvest age, and only those.
    clock.advance(1800);
    harvester->prune();
    EXPECT_EQ(harvester->getPointCount(), 3u);
    EXPECT_EQ(harvester->metrics().pointsPruned, 0u);
    clock.advance(1801);
    harvester->prune();
    EXPECT_EQ(harvester->getPointCount(), 0u);
    EXPECT_EQ(harvester->metrics().pointsPruned, 3u);
    fill(0x300);
    EXPECT_EQ(harvester->getPointCount(), 3u);
}

TEST_F(WifiHarvester, EachAccessPointIsCheckedForModeRssiAndOptOutInThatOrder) {
    struct Row {
        const char* name;
        QJWifiService_Type::AccessPoint ap;
        bool stored;
        const char* line; // the refusal's line, if any
    };
    const Row rows[] = {
        {"RSSI 0 is a value", accessPoint(0x1, 0), true, nullptr},
        {"RSSI -128", accessPoint(0x2, -128), true, nullptr},
        {"RSSI 1", accessPoint(0x3, 1), false, "bad wifi RSSI"},
        {"RSSI -129", accessPoint(0x4, -129), false, "bad wifi RSSI"},
        {"ad hoc, before its RSSI", accessPoint(0x5, 1, 1), false, "not an infrastructure ap, not harvesting"},
        {"opted out", accessPoint(0x6, -50, 2, "Home_nomap"), false, "ignoring _nomap ssid"},
        {"hidden", accessPoint(0x7, -50, 2, ""), true, nullptr},
    };
    for (const Row& row : rows) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        harness->scan = {row.ap};
        clock.advance(30);
        scanResult(ST(0));
        EXPECT_EQ(harvester->countForMac(row.ap.mac().toUInt64()), row.stored ? 1u : 0u) << row.name;
        if (row.line) {
            EXPECT_TRUE(log.contains(row.line)) << row.name;
        }
        if (row.ap.mode() != 2) {
            EXPECT_FALSE(log.contains("bad wifi RSSI")) << "the mode is checked first";
        }
    }
    const auto records = stored();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[2].hidden());
    EXPECT_FALSE(records[0].hidden());
}

TEST_F(WifiHarvester, TheTwentySixthSightingOfAnAccessPointIsRefused) {
    harness->scan = {accessPoint(0x1a2b3c4d5e)};
    for (int i = 0; i < 26; ++i) {
        clock.advance(30);
        scanResult(ST(0));
    }
    EXPECT_EQ(harvester->countForMac(0x1a2b3c4d5e), 25u);
    EXPECT_EQ(stored().size(), 25u);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    clock.advance(30);
    scanResult(ST(0));
    EXPECT_TRUE(log.contains("exceeds max locations - ignoring"));
    EXPECT_EQ(stored().size(), 25u);

    harness->perSource = 0;
    harness->scan = {accessPoint(0x77)};
    clock.advance(30);
    scanResult(ST(0));
    EXPECT_EQ(harvester->countForMac(0x77), 0u) << "a limit of 0 stores nothing";

    // Sightings within one scan count against the limit too (the scan's records are written together).
    harness->perSource = 2;
    harness->scan = {accessPoint(0x88), accessPoint(0x88), accessPoint(0x88), accessPoint(0x89)};
    clock.advance(30);
    scanResult(ST(0));
    EXPECT_EQ(harvester->countForMac(0x88), 2u);
    EXPECT_EQ(harvester->countForMac(0x89), 1u);
    EXPECT_EQ(stored().size(), 28u);
}

TEST(HarvestSightingCounts, TheLeastRecentlyStoredSourceIsForgottenPastTheBound) {
    QJHarvestSightingCounts<uint64_t> counts(3);
    counts.add(1);
    counts.add(2);
    counts.add(1);
    counts.add(3);
    EXPECT_EQ(counts.add(4), 1u) << "a fourth source evicts the least recently stored (2)";
    EXPECT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts.count(2), 0u);
    EXPECT_EQ(counts.count(1), 2u) << "1 was stored after 2";
    EXPECT_EQ(counts.count(3), 1u);
}

TEST_F(WifiHarvester, TheCountsStayBoundedWhileTheLimitHoldsForRecentAccessPoints) {
    harness->perSource = 1;
    harness->scan = {accessPoint(0xA0000)};
    scanResult(ST(0));
    // Distinct access points, many scans' worth, as a long life of uploads would bring them.
    const size_t bound = QJSubHarvesterWifi::kMaxCountedAccessPoints;
    harness->scan.clear();
    for (uint64_t i = 0; i < bound; ++i)
        harness->scan.push_back(accessPoint(0xB0000 + i));
    external->maxHarvestWifis = -1;
    const double now = PVAbsoluteTimeGetCurrent();
    auto fresh = std::make_unique<QJSubHarvesterWifi>(nullptr, external, harness, harness, harness, gps, nullptr, &store);
    fresh->harvestAccessPoints(fixAt(now), {accessPoint(0xA0000)});
    fresh->harvestAccessPoints(fixAt(now), harness->scan);
    EXPECT_EQ(fresh->countedAccessPoints(), bound);
    EXPECT_EQ(fresh->countForMac(0xA0000), 0u) << "the oldest was forgotten";
    EXPECT_EQ(fresh->countForMac(0xB0000 + bound - 1), 1u);
    const uint32_t before = fresh->getPointCount();
    fresh->harvestAccessPoints(fixAt(now), {accessPoint(0xB0000 + bound - 1)});
    EXPECT_EQ(fresh->getPointCount(), before) << "a recent access point is still at its limit";
}

TEST_F(WifiHarvester, ARecordPairsTheAccessPointWithTheFixAndNoLineShowsPrivateValues) {
    external->clientKey = "com.example.maps";
    harness->motion.type = QJMotionActivity::kTypeWalking;
    auto ap = accessPoint(0x0a1b2c3d4e5f, -61, 2, "CorpNet");
    ap.fChannel = 36;
    harness->scan = {ap};
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    fix();
    scanResult(ST(0));
    const auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.mac(), "a:1b:2c:3d:4e:5f");
    EXPECT_EQ(r.channel(), 36);
    EXPECT_EQ(r.rssi(), -61);
    EXPECT_FALSE(r.hidden());
    EXPECT_EQ(r.scantimestamp(), ap.timestamp());
    EXPECT_EQ(r.appbundleid(), "com.example.maps");
    EXPECT_DOUBLE_EQ(r.location().latitude(), 46.5191234);
    EXPECT_DOUBLE_EQ(r.location().longitude(), 6.6323456);
    EXPECT_EQ(r.location().motionactivity().type(), QJMotionActivity::kTypeWalking);
    EXPECT_TRUE(r.location().motionvehicleconnectedstatechanged());
    EXPECT_TRUE(log.contains("Harvest-Collect"));
    for (const std::string& line : log.lines()) {
        for (const char* secret : {"a:1b:2c:3d:4e:5f", "CorpNet", "46.519", "6.632"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }

    // Without a non-system client the field is there and empty.
    external->clientKey.reset();
    harness->scan = {accessPoint(0x99)};
    clock.advance(30);
    scanResult(ST(1));
    const auto again = stored();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(again[1].has_appbundleid());
    EXPECT_EQ(again[1].appbundleid(), "");
}

TEST_F(WifiHarvester, SupportRegistrationsAndRules) {
    EXPECT_TRUE(harvester->isSupported());
    harness->providers = QJSubHarvesterWifi::kProviderWifi;
    make();
    EXPECT_FALSE(harvester->isSupported()) << "no GNSS";
    harness->providers = QJSubHarvesterWifi::kProviderLocationGps;
    make();
    EXPECT_FALSE(harvester->isSupported()) << "no Wi-Fi";
    harness->registrations.clear();
    EXPECT_TRUE(harvester->registerForNotifications());
    const decltype(harness->registrations) expected = {{kQJSubHarvesterIdentifierWifi, kQJHarvestGpsLocation},
                                                     {kQJSubHarvesterIdentifierWifi, kQJHarvestWifi}};
    EXPECT_EQ(harness->registrations, expected);
    EXPECT_EQ(harvester->harvestRule().getHarvestInterval(), 30);
}

#include "Daemon/Shared/Harvester/Subharvesters/Wifi/QJSubHarvesterWifiExternal.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

TEST(WifiHarvesterExternal, WithoutTheServicesNoScanStartsAndNoClientIsNamed) {
    auto queue = PVDispatchQueue::createSerial("WifiHarvesterExternalTestQueue");
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::createWithUnderlyingQueue(queue), vendor);
    queue->sync([&] {
        QJSubHarvesterWifiExternal external(universe);
        EXPECT_FALSE(external.startScan(QJWifiService_Type::kScanTypeHarvest2GhzSet1, true, true));
        std::string key = "unchanged";
        external.getNonSystemLocationClientKey(key);
        EXPECT_EQ(key, "unchanged");
        struct Row {
            int rssi;
            bool bad;
        };
        for (const Row& row : {Row{0, false}, Row{1, true}, Row{-128, false}, Row{-129, true}})
            EXPECT_EQ(external.isBadRssi(row.rssi), row.bad) << row.rssi;
        EXPECT_EQ(external.scanTypeToString(QJWifiService_Type::kScanTypeLowPriority),
                  QJWifiService_Type::scanTypeToString(QJWifiService_Type::kScanTypeLowPriority));
    });
    vendor->retireAllServices();
}

#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTestHTTPServer.h"

TEST(WifiHarvesterUpload, EachArchiveWithRecordsIsPostedToTheCellWifiEndpoint) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock(1000);
    pvtest::HTTPServer server([](const pvtest::HTTPServer::Request&) { return pvtest::HTTPServer::Response{}; });
    auto queue = PVDispatchQueue::createSerial("WifiHarvesterUploadTestQueue");
    QJHRequestStore store(PVRoot::path(QJHRequestStore::kRootDirectory), nullptr);
    auto harness = std::make_shared<Harness>();
    auto gps = std::make_shared<TestGps>();
    PVURLSessionConfiguration configuration;
    configuration.allowsInsecureLoopback = true;
    std::shared_ptr<QJHNetworkController> network;
    std::unique_ptr<QJSubHarvesterWifi> harvester;
    queue->sync([&] {
        network = QJHNetworkController::initWithQueue(queue, configuration);
        network->setEndpointSelector(std::make_shared<QJHEndpointSelector>(
            [&](const std::string& key) -> std::optional<std::string> {
                if (key == "QJVeltrixCollectionServer_CellWifi")
                    return server.url("/cw");
                return std::nullopt;
            },
            [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, true));
        harvester = std::make_unique<QJSubHarvesterWifi>(nullptr, std::make_shared<TestExternal>(), harness, harness, harness,
                                                         gps, network.get(), &store);
        harvester->harvestAccessPoints(fixAt(1000), {accessPoint(0x1), accessPoint(0x2)});
        harvester->uploadHarvestData();
    });
    pvtest::drain();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << "only the main archive holds records";
    EXPECT_EQ(requests[0].target, "/cw");
    const size_t header = QJCommonRequestHeader().size() + 8;
    ASSERT_GT(requests[0].body.size(), header);
    qjp::QJPCellWifiCollectionRequest posted;
    ASSERT_TRUE(posted.ParseFromString(requests[0].body.substr(header)));
    EXPECT_TRUE(posted.has_meta());
    ASSERT_EQ(posted.wifiaplocation_size(), 2);
    EXPECT_EQ(posted.wifiaplocation(1).mac(), "0:0:0:0:0:2");
    queue->sync([&] {
        harvester.reset();
        network.reset();
    });
    pvtest::drain();
}
