// Two drives through the real harvest controller on the virtual clock. The GPS harvesting monitor hears
// the shipped drive (Resources/GNSS/drive.jsonl, one fix a second at about 16 m/s), the Wi-Fi service's
// scans come from the shipped scan fixture (Resources/WiFi/scans.txt), the cells from a cell script; the
// cell, tracks and Wi-Fi collectors and the real trip policy store their records in the request store, the
// drive starting at the routine fixture's home. After each drive an upload posts everything to a loopback
// collection server: Wi-Fi records pair each eligible access point with the fix last heard, cell records
// the serving cell and its neighbours (which also reach the network location provider), tracks carry the
// drive's fixes under one trip identifier per drive.
#include "Daemon/Shared/Harvester/QJHarvestController.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/QJCommonRequestHeader.h"
#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"
#include "Platform/Routine/YKRoutineManager.h"
#include "Daemon/Positioning/GPS/Baseband/QJMonitorGps.h"
#include "Daemon/Shared/Harvester/Collection/QJHLocationClassifier.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Policies/Trip/QJPolicyTrip.h"
#include "Daemon/Shared/Harvester/Subharvesters/Cell/QJSubHarvesterCell.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tracks/QJSubHarvesterTracks.h"
#include "Daemon/Shared/Harvester/Subharvesters/Wifi/QJSubHarvesterWifi.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyService.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Telephony/PVTelephonyCellScript.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Platform/WiFi/PVWiFiScanFixture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJSubHarvesterTestDoubles.h"
#include "Daemon/Shared/Harvester/Tests/QJHarvestControllerTestDoubles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using QJHCI = QJHarvestControllerInterface;
constexpr double kStart = 820000000;
constexpr double kHomeUncertainty = 400; // m: with the classifier's 50 m, the drive's first 28 s or so
// Two LTE cells taking turns as serving and neighbour every 20 s, as in the integration test.
constexpr const char* kCellScript = "0 1 LTE,S,310,410,11012,51731 LTE,N,310,410,11012,51732\n"
                                    "20 1 LTE,S,310,410,11012,51732 LTE,N,310,410,11012,51731\n";
constexpr double kFixturePeriod = 60; // the scan fixture's scans played again each minute

struct Epoch {
    double t, lat, lon, alt, speed, course, accuracy;
};

double number(const std::string& line, const char* key) {
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = line.find(k);
    return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + k.size(), nullptr);
}

std::vector<Epoch> loadDrive() {
    std::ifstream in(PVResources::path("GNSS/drive.jsonl"));
    std::vector<Epoch> epochs;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            epochs.push_back({number(line, "t"), number(line, "lat"), number(line, "lon"), number(line, "alt"),
                              number(line, "speed"), number(line, "course"),
                              std::hypot(number(line, "smaj"), number(line, "smin"))});
    return epochs;
}

// The telephony service playing the cell script, and the network location provider's cell positions.
struct CellExternal : QJCellHarvestInterface::External {
    QJCellVector cells;
    int refreshes = 0;
    std::vector<std::pair<int32_t, double>> handedLte; // cell identity, the fix's time
    bool getMaxHarvestCells(int&) override { return false; }
    int32_t getCellTransmitStatus() override { return 0; }
    bool isRegisteredOnCell() override { return true; }
    QJTelephonyService_Type::RadioAccessTechnology getRadioAccessTechnology() override {
        return QJTelephonyService_Type::kRatLTE;
    }
    bool getServingCells(QJCellVector& out, bool addNeighbors) override {
        out.clear();
        for (const QJCell& c : cells)
            if (addNeighbors || c.getCellType() == QJTelephonyService_Type::kCellMonitorTypeServing)
                out.push_back(c);
        return !out.empty();
    }
    bool getServingGsmCell(QJTelephonyService_Type::Cell&) override { return false; }
    void getServingOperator(std::string& out) override { out = "Drive Op"; }
    void getSignalStrength(int32_t& out) override { out = -90; }
    bool refreshCellMonitor() override {
        ++refreshes;
        return true;
    }
    void getNonSystemLocationClientKey(std::string&) override {}
    void setGsmCellLocation(const QJDaemonLocation&, const QJTelephonyService_Type::Cell&) override {}
    void setScdmaCellLocation(const QJDaemonLocation&, const QJTelephonyService_Type::ScdmaCell&) override {}
    void setLteCellLocation(const QJDaemonLocation& fix, const QJTelephonyService_Type::LteCell& cell) override {
        handedLte.emplace_back(cell.CI, double(fix.timestamp)); // a copy: the location is packed
    }
    void setCdmaCellLocation(const QJDaemonLocation&, const QJTelephonyService_Type::CdmaCell&) override {}
};

struct WifiExternal : QJWifiHarvestInterface::External {
    int scanRequests = 0;
    bool getScanTypeSetting(int&) override { return false; }
    bool getMaxHarvestWifis(int&) override { return false; }
    bool startScan(QJWifiService_Type::ScanType, bool, bool) override {
        ++scanRequests;
        return true;
    }
    std::string scanTypeToString(QJWifiService_Type::ScanType type) override { return std::to_string(type); }
    bool isBadRssi(int rssi) override { return rssi > 0 || rssi < -128; }
    void getNonSystemLocationClientKey(std::string&) override {}
};

struct TracksExternal : QJTracksHarvestInterface::External {
    bool getMaxHarvestLocations(int&) override { return false; }
};

struct TripExternal : QJPolicyTripInterface::External {
    CellExternal* cells = nullptr;
    void applyBundleId(QJTracksHarvestDataType::HarvestData&) override {}
    bool getServingCells(std::vector<QJCell>& out, bool neighbours) override {
        return cells->getServingCells(out, neighbours);
    }
    bool getMaxTripDuration(double&) override { return false; }
};

// The request message after an upload's primary header.
template <class Message>
Message posted(const std::string& body) {
    Message m;
    const size_t header = QJCommonRequestHeader().size() + 8;
    EXPECT_GT(body.size(), header);
    EXPECT_TRUE(body.size() > header && m.ParseFromString(body.substr(header)));
    return m;
}

uint32_t archiveCount(const char* directory) {
    uint32_t count = 0;
    std::error_code ec;
    const std::string path = PVRoot::path(std::string(QJHRequestStore::kRootDirectory) + "/" + directory);
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("secondary-", 0) == 0)
            count += static_cast<uint32_t>(std::strtoul(name.substr(name.rfind('-') + 1).c_str(), nullptr, 10));
    }
    return count;
}

struct Drive : ::testing::Test {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{kStart};
    std::vector<Epoch> epochs = loadDrive();
    pvtest::HTTPServer server{[](const pvtest::HTTPServer::Request&) { return pvtest::HTTPServer::Response{}; }};
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<PVDispatchQueue> queue = PVDispatchQueue::createSerial("HarvestDriveTestQueue");
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::createWithUnderlyingQueue(queue);
    std::shared_ptr<harvestcontrollertest::FakeExternal> external = std::make_shared<harvestcontrollertest::FakeExternal>();
    std::shared_ptr<CellExternal> cellExternal = std::make_shared<CellExternal>();
    std::shared_ptr<WifiExternal> wifiExternal = std::make_shared<WifiExternal>();
    std::shared_ptr<TripExternal> tripExternal = std::make_shared<TripExternal>();
    std::shared_ptr<harvesttest::Proactive> proactive = std::make_shared<harvesttest::Proactive>();
    std::shared_ptr<QJHLocationClassifier> classifier;
    std::unique_ptr<QJHRequestStore> store;
    std::shared_ptr<QJHNetworkController> network;
    std::shared_ptr<QJHarvestController> controller;
    std::shared_ptr<QJMonitorGps> monitor;
    std::shared_ptr<QJPolicyTrip> trip;
    std::shared_ptr<QJSubHarvesterCell> cell;
    std::shared_ptr<QJSubHarvesterTracks> tracks;
    std::shared_ptr<QJSubHarvesterWifi> wifi;
    std::vector<PVCellScriptStep> script;
    pvsim::WiFi::FixtureParseResult scans;
    // Each access point of each scan delivered with the fix the monitor had last handed on.
    std::multiset<std::pair<std::string, double>> expectedAccessPoints;
    size_t requestsSeen = 0;

    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(80); // the GNSS watch: the monitor is supported
        QJDaemonStats::resetInstanceForTesting();
        pvsim::TimeService::reset();
        std::string error;
        ASSERT_TRUE(PVTelephonyParseCellScript(kCellScript, script, error)) << error;
        scans = pvsim::WiFi::loadScanFixture(PVResources::path("WiFi/scans.txt"));
        ASSERT_TRUE(scans.ok()) << scans.error;
        ASSERT_GE(epochs.size(), 100u);
        // Home where the drive starts.
        QJRoutineMonitor::registerServiceClass();
        YKLocationOfInterest home;
        home.type = 0;
        home.latitude = epochs[0].lat;
        home.longitude = epochs[0].lon;
        home.uncertainty = kHomeUncertainty;
        YKRoutineSimulation::setLocationsOfInterest(std::vector<YKLocationOfInterest>{home});
        classifier = QJHLocationClassifier::initInUniverse(std::make_shared<QJIntersiloUniverse>(silo, vendor));
        silo->sync([&] { classifier->setupWithCompletionHandler([] {}); });
        pvtest::drain();

        external->providers = QJPlatformInfo::kProviderLocationGps | QJPlatformInfo::kProviderLocationWifi |
                              QJPlatformInfo::kProviderLocationCell | QJPlatformInfo::kProviderCellLte;
        tripExternal->cells = cellExternal.get();
        queue->sync([&] {
            PVURLSessionConfiguration configuration;
            configuration.allowsInsecureLoopback = true;
            network = QJHNetworkController::initWithQueue(queue, configuration);
            network->setEndpointSelector(std::make_shared<QJHEndpointSelector>(
                [this](const std::string& key) -> std::optional<std::string> {
                    if (key == "QJVeltrixCollectionServer_CellWifi")
                        return server.url("/hcy/pbcwloc");
                    if (key == "QJVeltrixCollectionServer_Tracks")
                        return server.url("/pds/pd");
                    return std::nullopt;
                },
                [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, true));
            store = std::make_unique<QJHRequestStore>(PVRoot::path(QJHRequestStore::kRootDirectory), classifier);
            controller = std::make_shared<QJHarvestController>(external);
            // The pieces hold the controller without owning it, as in the service.
            std::shared_ptr<QJHarvestController> c(controller.get(), [](QJHarvestController*) {});
            monitor = std::make_shared<QJMonitorGps>(nullptr, std::make_shared<harvestcontrollertest::SilentMonitorExternal>(), c, c);
            trip = std::make_shared<QJPolicyTrip>(tripExternal, c, monitor, proactive);
            cell = std::make_shared<QJSubHarvesterCell>(nullptr, cellExternal, c, c, c, monitor, network.get(), store.get());
            tracks = std::make_shared<QJSubHarvesterTracks>(nullptr, std::make_shared<TracksExternal>(), c, c, c, monitor,
                                                            trip, network.get(), store.get());
            wifi = std::make_shared<QJSubHarvesterWifi>(nullptr, wifiExternal, c, c, c, monitor, network.get(), store.get());
            controller->setup(monitor, proactive, trip, {cell, tracks, wifi});
            controller->setHarvestingEnabled(true);
        });
    }

    void TearDown() override {
        queue->sync([&] {
            controller.reset();
            cell.reset();
            tracks.reset();
            wifi.reset();
            trip.reset();
            monitor.reset();
            network.reset();
            store.reset();
        });
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        YKRoutineSimulation::setLocationsOfInterest(std::nullopt);
        QJPlatformInfo::resetCachesForTesting();
        QJDaemonStats::resetInstanceForTesting();
        pvsim::TimeService::reset();
    }

    QJCellVector cellsAt(double offset) {
        const PVCellScriptStep* current = nullptr;
        for (const auto& step : script)
            if (step.kind == PVCellScriptStep::Kind::Cells && step.offset <= offset)
                current = &step;
        QJCellVector cells;
        if (current && current->cells)
            QJTelephonyService::convertYVCellsToQjCells(cells, *current->cells, true);
        return cells;
    }

    // The scan the fixture plays at this second of the drive, if any.
    const pvsim::WiFi::FixtureScan* scanAt(double offset) {
        for (const auto& scan : scans.scans)
            if (std::fmod(offset, kFixturePeriod) == scan.offset)
                return &scan;
        return nullptr;
    }

    void deliverScan(const pvsim::WiFi::FixtureScan& scan, double now) {
        std::vector<QJWifiService_Type::AccessPoint> aps;
        for (const auto& a : scan.accessPoints) {
            QJWifiService_Type::AccessPoint ap;
            ap.fMac = QJMacAddress::parse(a.bssid);
            ap.fSsid = a.ssid;
            ap.fRssi = a.rssi;
            ap.fChannel = a.channel;
            ap.fAge = a.age;
            ap.fTimestamp = now - a.age;
            ap.fMode = 2; // infrastructure
            aps.push_back(ap);
        }
        external->scan = aps;
        external->scanTime = now;
        const QJDaemonLocation& last = monitor->getLastLocation();
        if (controller->isHarvestEligible(last))
            for (const auto& ap : aps)
                expectedAccessPoints.emplace(ap.mac().toShortString(), double(last.timestamp));
        QJWifiService_Type::NotificationData data;
        data.scanType = QJWifiService_Type::kScanTypeHarvest2GhzSet1;
        controller->onWifiNotification(0, QJWifiService_Type::kNotificationScan, &data);
    }

    // One pass of the drive, a fix a second; the scans and cells of the moment come with each.
    void drive() {
        const double start = PVAbsoluteTimeGetCurrent();
        for (const Epoch& e : epochs) {
            clock.advance(start + e.t - PVAbsoluteTimeGetCurrent());
            queue->sync([&] {
                const double now = PVAbsoluteTimeGetCurrent();
                external->now = now;
                cellExternal->cells = cellsAt(e.t);
                QJLocationProvider_Type::NotificationData data;
                data.location.coordinate = {e.lat, e.lon};
                data.location.altitude = e.alt;
                data.location.horizontalAccuracy = e.accuracy;
                data.location.verticalAccuracy = 8;
                data.location.speed = e.speed;
                data.location.course = e.course;
                data.location.timestamp = now;
                data.location.type = kQJLocationTypeGPS;
                data.location.referenceFrame = kQJLocationReferenceFrameWGS84;
                const int refreshes = cellExternal->refreshes;
                monitor->onGpsNotification(1, QJLocationProvider_Type::kNotificationLocation, data);
                // The cell monitor answers a refresh with its update.
                if (cellExternal->refreshes != refreshes)
                    controller->onTelephonyNotification(0, QJHCI::kTelephonyCellMonitorUpdate, nullptr);
                if (const auto* scan = scanAt(e.t))
                    deliverScan(*scan, now);
            });
        }
    }

    // The controller's upload timer fires; the requests it posted.
    std::vector<pvtest::HTTPServer::Request> upload() {
        queue->sync([&] { external->timers.at("HarvestUnlockTimer")->callback(); });
        pvtest::drain();
        auto all = server.requests();
        std::vector<pvtest::HTTPServer::Request> fresh(all.begin() + requestsSeen, all.end());
        requestsSeen = all.size();
        return fresh;
    }

    bool onTheDrive(double latitude, double longitude) {
        for (const Epoch& e : epochs)
            if (e.lat == latitude && e.lon == longitude)
                return true;
        return false;
    }
};

TEST_F(Drive, RecordsAtFixesAreStoredByPlaceAndUploadedWithOneTripIdentifierPerDrive) {
    drive();
    EXPECT_GT(wifiExternal->scanRequests, 0) << "fixes ask for harvest scans";
    // The drive starts at home and leaves it.
    EXPECT_GT(archiveCount("QJSubHarvesterWifi-home"), 0u);
    EXPECT_GT(archiveCount("QJSubHarvesterWifi-main"), 0u);
    EXPECT_GT(archiveCount("QJSubHarvesterCell-home"), 0u);
    ASSERT_FALSE(expectedAccessPoints.empty());

    std::vector<std::string> tripIds;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            // A new drive after more than 900 s: a new trip.
            clock.advance(1000);
            expectedAccessPoints.clear();
            cellExternal->handedLte.clear();
            drive();
            clock.advance(5); // past the upload timer's retry delay
        }
        std::multiset<std::pair<std::string, double>> accessPoints;
        std::set<double> fixTimes;
        size_t lteRecords = 0, fixes = 0;
        std::string tripId;
        for (const auto& request : upload()) {
            if (request.target == "/hcy/pbcwloc") {
                const auto m = posted<qjp::QJPCellWifiCollectionRequest>(request.body);
                for (const auto& ap : m.wifiaplocation()) {
                    accessPoints.emplace(ap.mac(), ap.location().timestamp());
                    EXPECT_TRUE(onTheDrive(ap.location().latitude(), ap.location().longitude()));
                }
                for (const auto& tower : m.ltecelltowerlocation()) {
                    ++lteRecords;
                    EXPECT_TRUE(onTheDrive(tower.location().latitude(), tower.location().longitude()));
                    EXPECT_EQ(tower.neighborgroup().lteneighbors_size(), 1) << "the serving cell with its neighbour";
                    fixTimes.insert(tower.location().timestamp());
                }
            } else if (request.target == "/pds/pd") {
                const auto m = posted<qjp::QJPLocationCollectionRequest>(request.body);
                fixes += m.location_size();
                tripId = m.tripid();
                for (const auto& fix : m.location())
                    EXPECT_TRUE(onTheDrive(fix.latitude(), fix.longitude()));
            }
        }
        EXPECT_EQ(accessPoints, expectedAccessPoints) << "pass " << pass;
        EXPECT_GT(lteRecords, 0u) << "pass " << pass;
        // Every cell record's fix went with its cell to the network location provider.
        std::set<double> handedTimes;
        for (const auto& [ci, time] : cellExternal->handedLte)
            handedTimes.insert(time);
        EXPECT_EQ(fixTimes, handedTimes) << "pass " << pass;
        EXPECT_GT(fixes, 50u) << "the drive's fixes, but the monitor's warming ones, pass " << pass;
        EXPECT_FALSE(tripId.empty()) << "pass " << pass;
        tripIds.push_back(tripId);
    }
    ASSERT_EQ(tripIds.size(), 2u);
    EXPECT_NE(tripIds[0], tripIds[1]) << "one trip identifier per drive";
}

} // namespace
