// The Wi-Fi location provider over the real Wi-Fi service on the simulated manager and the virtual clock:
// a Location client makes the logic ask for a scan, the scan's access points are found among the stored
// server answers and the calculator's fix reaches the client; without known access points the client
// hears LocationUnavailable; the access points of a stored Wi-Fi tile give a fix without the server.
#include "Daemon/Positioning/Network/QJManagedDavezadaZatabase.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderAdapter.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProvider.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderExternal.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProvider_Type.h"
#include "Daemon/Positioning/Emergency/QJEmergencyControllerAdapter.h"
#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/Context/QJMotionState.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderAdapter.h"
#include "Daemon/Shared/LocationController/QJLocationController.h"
#include "Daemon/Shared/LocationController/QJLocationControllerAdapter.h"
#include "Platform/Log/PVLogPeerCarry.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVLogPeerLines.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string_view>

#include <stdlib.h>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_location_provider_tests {

using namespace QJLocationProvider_Type;

namespace {

struct HeardFixes {
    std::mutex mutex;
    std::vector<std::pair<Notification, NotificationData>> items;
    std::vector<std::pair<Notification, NotificationData>> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
};

void onFix(int, const Notification& n, const NotificationData& data, void* context) {
    auto* heard = static_cast<HeardFixes*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->items.push_back({n, data});
}

QJPxrWifiAccessPoint answer(const char* mac, double lat, double lon, double accuracy, int32_t channel) {
    QJPxrWifiAccessPoint ap;
    ap.address = QJMacAddress::parse(mac);
    ap.location.coordinate.latitude = lat;
    ap.location.coordinate.longitude = lon;
    ap.location.horizontalAccuracy = accuracy;
    ap.location.timestamp = PVAbsoluteTimeGetCurrent();
    ap.score = 90;
    ap.channel = channel;
    ap.reach = 40;
    return ap;
}

class WifiLocationProviderTest : public wifitest::WifiServiceTest {
protected:
    void SetUp() override {
        WifiServiceTest::SetUp();
        pvsim::WiFi::setPowered(true);
        beforeProvider();
        // The network location provider's class, once registered by a test, stays registered for the
        // program: the other tests keep the provider without it.
        if (!fWithNetworkLocationProvider)
            fVendor->retireServiceWithName("QJNetworkLocationProvider");
        // So do the location controller's and the provider service's (the leech tests register them):
        // the dependency object would start the controller, the controller a second provider of its own
        // in this vendor, and that one would go on hearing the Wi-Fi service after this one is shut down.
        fVendor->retireServiceWithName("QJLocationController");
        start();
        fAccessPoints = std::make_shared<QJWifiAccessPointLocationService>(
            std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([] { return false; }), false);
        fProviderUniverse =
            std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("WifiProviderTestSilo"), fVendor);
        fProviderUniverse->silo()->sync([this] {
            auto u = fProviderUniverse;
            fProvider = std::make_shared<QJWifiLocationProvider>(
                u,
                [this, u](QJWifiLocationProvider& p) {
                    fExternal = std::make_shared<QJWifiLocationProviderExternal>(p, u);
                    return fExternal;
                },
                fAccessPoints);
        });
        pvtest::drain();
    }
    void TearDown() override {
        fProviderUniverse->silo()->sync([this] {
            fClient.reset();
            fProvider->shutdown();
        });
        pvtest::drain();
        fProviderUniverse->silo()->sync([this] {
            fExternal.reset();
            fProvider.reset();
        });
        pvtest::drain();
        WifiServiceTest::TearDown();
        afterProvider();
    }
    // What a fixture adds to the vendor before the provider (and its dependency object) is made, and
    // takes away after.
    virtual void beforeProvider() {}
    virtual void afterProvider() {}
    void subscribe() {
        fProviderUniverse->silo()->sync([this] {
            fClient = std::make_unique<QJLocationProvider_Type::Client>(*fProvider, fProviderUniverse, &onFix,
                                                                        &fHeard);
            fClient->registerForNotification(kNotificationLocationUnavailable);
            fClient->registerForNotification(kNotificationLocation);
        });
        pvtest::drain();
    }
    void store(const std::vector<QJPxrWifiAccessPoint>& aps) {
        ASSERT_EQ(fAccessPoints->savePxrAccessPoints(aps, {-1}, PVAbsoluteTimeGetCurrent()), aps.size());
    }
    // Three access points of stored server answers in the air.
    void placeThreeKnownAccessPoints() {
        store({answer("0:a:1b:2c:3d:4e", 37.33182, -122.03118, 25, 6),
               answer("2:1b:0:2c:0:4e", 37.33201, -122.03054, 30, 11),
               answer("2:1b:1:2c:25:4e", 37.33160, -122.03202, 40, 1)});
        pvsim::WiFi::setAir({wifitest::ap("0:a:1b:2c:3d:4e", "One", -50, 6),
                             wifitest::ap("2:1b:0:2c:0:4e", "Two", -60, 11),
                             wifitest::ap("2:1b:1:2c:25:4e", "Three", -70, 1)});
    }
    // A Location client for 10 s amid them: a fix, and the timer armed.
    void locateAmidThreeKnownAccessPoints() {
        placeThreeKnownAccessPoints();
        subscribe();
        runFor(10);
    }
    double fireTime() {
        double t = 0;
        fProviderUniverse->silo()->sync([&] { t = fProvider->timerFireTime(); });
        return t;
    }
    void runFor(double seconds) {
        for (double t = 0; t < seconds; t += 0.5) {
            clock.advance(0.5);
            pvtest::drain();
        }
    }

    std::shared_ptr<QJWifiAccessPointLocationService> fAccessPoints;
    std::shared_ptr<QJIntersiloUniverse> fProviderUniverse;
    std::shared_ptr<QJWifiLocationProvider> fProvider;
    std::shared_ptr<QJWifiLocationProviderExternal> fExternal;
    std::unique_ptr<QJLocationProvider_Type::Client> fClient;
    HeardFixes fHeard;
    bool fWithNetworkLocationProvider = false;
};

TEST_F(WifiLocationProviderTest, AScanOfStoredAccessPointsBecomesAWifiFix) {
    locateAmidThreeKnownAccessPoints();

    // The registration asked for a scan of the Wi-Fi service.
    EXPECT_FALSE(scans().empty());
    std::optional<NotificationData> fix;
    for (const auto& [n, data] : fHeard.copy())
        if (n == kNotificationLocation)
            fix = data;
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->location.type, 4); // Wi-Fi
    EXPECT_NEAR(+fix->location.coordinate.latitude, 37.3318, 0.001);
    EXPECT_NEAR(+fix->location.coordinate.longitude, -122.0312, 0.001);
    EXPECT_GT(+fix->location.horizontalAccuracy, 0);
    EXPECT_LT(+fix->location.horizontalAccuracy, 1000);
}

// A scan the radio answers busy while associated is followed by a scan of the associated channel: the
// Wi-Fi service's ScanErrorBusy, with the refused scan's type, reaches the logic, whose Channel request the
// service turns into a scan of that one channel.
TEST_F(WifiLocationProviderTest, ABusyScanWhileAssociatedIsFollowedByAScanOfTheAssociatedChannel) {
    pvsim::WiFi::associate(wifitest::ap("0:1a:2b:3c:4d:5e", "Home", -55, 11));
    pvsim::WiFi::setAir({wifitest::ap("0:a:1b:2c:3d:4e", "One", -50, 6)});
    pvtest::drain();
    pvsim::WiFi::setScanCompletionError(kWiFiErrorBusy);
    subscribe();
    runFor(1);
    pvsim::WiFi::setScanCompletionError(0);
    runFor(2);
    const auto started = scans();
    ASSERT_GE(started.size(), 2u);
    EXPECT_GT(channelsOf(started[0].argument).size(), 1u) << "the first scan is not the Channel scan";
    EXPECT_EQ(channelsOf(started[1].argument), (std::vector<int>{11}));
    EXPECT_EQ(intOf(started[1].argument, "SCAN_TYPE"), 2) << "the logic's scans are passive";
}

// A first scan that gives no fix goes on to the next stage once: the type of the completed scan, as the
// Wi-Fi service publishes it with Scan, decides the stage (on a watch, a Fast scan is followed by a Normal
// one), and the Normal result ends the request without a third scan until the client update timer.
TEST_F(WifiLocationProviderTest, AScanWithoutAFixIsFollowedByOneNextStageScan) {
    ASSERT_TRUE(QJPlatformInfo::isWatch());
    pvsim::WiFi::setAir(
        {wifitest::ap("0:a:1b:2c:3d:4e", "One", -50, 6), wifitest::ap("2:1b:0:2c:0:4e", "Two", -60, 11)});
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    subscribe();
    runFor(3);
    std::vector<std::string> started;
    for (const auto& line : log.lines())
        if (line.rfind("@WifiFlow, startscan, ", 0) == 0)
            started.push_back(line.substr(22));
    EXPECT_EQ(started, (std::vector<std::string>{"Fast", "Normal"}));
    EXPECT_EQ(scans().size(), 2u);
    EXPECT_TRUE(log.contains("@WifiFlow, locreq, nextstage, Normal, current, lowpower"));
    EXPECT_TRUE(log.contains("#post-wifi-position-calculation-state-update, location update not in progress, "
                             "will not issue scan"));
}

// The next-stage scan a scan reply starts is the work of the peer whose message shaped the request, however
// far from that message the reply came: a client subscribing without end keeps the request restarting, and
// the lines of those scans' results count against its budget, not the daemon's.
TEST_F(WifiLocationProviderTest, TheNextStageScanIsThePeersWhoseMessageShapedTheRequest) {
    ASSERT_TRUE(QJPlatformInfo::isWatch());
    pvsim::WiFi::setAir(
        {wifitest::ap("0:a:1b:2c:3d:4e", "One", -50, 6), wifitest::ap("2:1b:0:2c:0:4e", "Two", -60, 11)});
    pvtest::LogPeerLines sink;
    {
        // A subscription that reached the provider near the end of the way its peer is followed.
        PVLogPeer peer;
        peer.pid = 4242;
        peer.uid = getuid();
        peer.startTime = 1;
        peer.hops = kPVLogPeerCarriedHops - 1;
        PVLogPeerScope scope(peer);
        subscribe();
    }
    runFor(3);
    ASSERT_EQ(sink.peersOf("@WifiFlow, locreq, nextstage, Normal"), (std::vector<int>{0}))
        << "the first scan's reply is no longer the peer's here";
    EXPECT_EQ(sink.peersOf("@WifiFlow, startscan, Normal"), (std::vector<int>{4242}));
    EXPECT_EQ(sink.peersOf("{\"msg\":\"requesting wifi scan\", \"scan_type\":11"), (std::vector<int>{4242}));
    EXPECT_EQ(sink.peersOf("WifiScan, result, type, 11, Normal"), (std::vector<int>{4242}));
    // The first scan's two access points, then the Normal scan's.
    EXPECT_EQ(sink.peersOf("WifiScan, result, mac, "), (std::vector<int>{0, 0, 4242, 4242}));
}

// A published fix goes to the legacy log's "LOCATION" lines and to their unified mirror.
TEST_F(WifiLocationProviderTest, APublishedFixIsMirroredOnTheDeprecatedLocationLog) {
    placeThreeKnownAccessPoints();
    pvtest::LogCapture log;
    subscribe();
    runFor(10);

    const pvtest::LogFilter mirror{"com.veltrix.vantaged.Legacy", "Location_deprecated"};
    std::vector<std::string> lines;
    for (const auto& line : log.lines(mirror))
        if (line.rfind("Type,WiFi,Pos,1,", 0) == 0)
            lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(",Confidence,"), std::string::npos);
    EXPECT_NE(lines.front().find(",locationSimulated,0,notifiedLocationAge,"), std::string::npos);
    // The published fix's own line is read beside the Wi-Fi service's lines.
    const pvtest::LogFilter general{"com.veltrix.vantaged.Position", "GeneralQJX"};
    bool published = false;
    for (const auto& line : log.lines(general))
        published |= line.rfind("@QjxWifi, Fix, 1, ll, ", 0) == 0;
    EXPECT_TRUE(published);
}

// The lines a scan cycle leaves: notifications and scan types by name, and each notification entering
// the provider's silo as the provider's receiver, inside its activity.
TEST_F(WifiLocationProviderTest, AScanCycleNamesItsNotificationsScanTypesAndReceivers) {
    pvsim::WiFi::setAir({wifitest::ap("0:a:1b:2c:3d:4e", "One", -50, 6)});
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    subscribe();
    runFor(10);

    EXPECT_TRUE(log.contains("@WifiLogic, entry, wifiNotify, Scan"));
    bool namedScan = false;
    for (const auto& line : log.lines())
        if (line.rfind("@WifiFlow, startscan, ", 0) == 0)
            namedScan = line.find_first_of("0123456789") == std::string::npos;
    EXPECT_TRUE(namedScan);
    EXPECT_TRUE(log.contains("\"msg\":\"QJWifiLocationProvider::onWifiNotification\", \"event\":\"activity\""));
}

// The dependency object's association answers come from the real Wi-Fi service; without power it reports
// no association with a fault line.
TEST_F(WifiLocationProviderTest, TheAssociationIsAskedOfTheWifiService) {
    auto ask = [this](bool powered) {
        std::pair<bool, QJWifiService_Type::AssociationState> answer;
        fProviderUniverse->silo()->sync(
            [&] { answer = {fExternal->isAssociated(), fExternal->getAssociatedState(powered)}; });
        return answer;
    };
    EXPECT_FALSE(ask(true).first);
    EXPECT_FALSE(ask(true).second);
    pvsim::WiFi::associate(wifitest::ap("0:a:1b:2c:3d:4e", "Home", -50, 6));
    pvtest::drain();
    auto [associated, state] = ask(true);
    EXPECT_TRUE(associated);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->fMac, QJMacAddress::parse("0:a:1b:2c:3d:4e"));
    pvtest::LogCapture log;
    EXPECT_FALSE(ask(false).second);
    EXPECT_TRUE(log.contains("WIFI_LOC: failed to get power state"));
}

// Shut down, the provider hears the Wi-Fi service no more: its dependency object ended that subscription.
TEST_F(WifiLocationProviderTest, AfterShutdownTheWifiServicesNotificationsNoLongerArrive) {
    {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        pvsim::WiFi::setPowered(false);
        pvtest::drain();
        EXPECT_TRUE(log.contains("@WifiLogic, entry, wifiNotify, Power"));
    }
    fProviderUniverse->silo()->sync([this] { fProvider->shutdown(); });
    pvtest::drain();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    pvsim::WiFi::setPowered(true);
    pvtest::drain();
    EXPECT_FALSE(log.contains("@WifiLogic, entry, wifiNotify, Power"));
    // Registering again through the dropped client sends nothing and does no harm.
    fProviderUniverse->silo()->sync([this] {
        fExternal->registerForWifiNotification(QJWifiService_Type::kNotificationPower);
        fExternal->shutdown();
    });
    pvsim::WiFi::setPowered(false);
    pvtest::drain();
    EXPECT_FALSE(log.contains("@WifiLogic, entry, wifiNotify, Power"));
}

TEST_F(WifiLocationProviderTest, AScanOfUnknownAccessPointsGivesLocationUnavailable) {
    pvsim::WiFi::setAir(
        {wifitest::ap("0:a:1b:2c:3d:4e", "One", -50, 6), wifitest::ap("2:1b:0:2c:0:4e", "Two", -60, 11)});
    pvtest::LogCapture log;
    subscribe();
    runFor(10);

    bool unavailable = false, located = false;
    for (const auto& [n, data] : fHeard.copy()) {
        unavailable |= n == kNotificationLocationUnavailable;
        located |= n == kNotificationLocation;
    }
    EXPECT_TRUE(unavailable);
    EXPECT_FALSE(located);
    const pvtest::LogFilter general{"com.veltrix.vantaged.Position", "GeneralQJX"};
    EXPECT_TRUE(log.contains("@QjxWifi, Fix, 0, ll, N/A", general));
}

namespace {
// With the network location provider in the vendor: the logic's server query for unknown access points
// reaches it through the dependency object.
class WifiLocationProviderNetworkTest : public WifiLocationProviderTest {
protected:
    void beforeProvider() override {
        QJDaemonSettings::instance()->set("VeltrixLocationServer", "https://127.0.0.1:1/qjls/wloc");
        QJNetworkLocationProviderAdapter::registerServiceClass();
        fWithNetworkLocationProvider = true;
        ASSERT_TRUE(fVendor->isServiceEnabled("QJNetworkLocationProvider"));
    }
    void afterProvider() override { QJDaemonSettings::instance()->clear("VeltrixLocationServer", -1); }
};
} // namespace

TEST_F(WifiLocationProviderNetworkTest, UnknownAccessPointsAreAskedOfTheNetworkLocationProvider) {
    pvsim::WiFi::setAir(
        {wifitest::ap("0:a:1b:2c:3d:4e", "One", -50, 6), wifitest::ap("2:1b:0:2c:0:4e", "Two", -60, 11)});
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    subscribe();
    runFor(10);
    EXPECT_TRUE(log.contains("#pxrquery, create_request, 2, use_cache, 1, query_nearbys, 1"));
    EXPECT_TRUE(log.contains("@PxrFlow, query, in, cells, 0, 0, 0, 0, wifi, 2, cache, 1"));
}

TEST_F(WifiLocationProviderTest, ProtectedDataAndSignalEnvironmentReachTheLogicsState) {
    struct Case {
        int32_t notification, availability;
        bool unavailable;
    };
    // The manager posts 1 while protected data is available; other kinds are not its availability.
    const Case cases[] = {{0, 0, true}, {1, 1, true}, {0, 1, false}, {0, 7, true}};
    for (const Case& c : cases) {
        bool unavailable = false;
        fProviderUniverse->silo()->sync([&] {
            fProvider->onDataProtectionNotification(c.notification, c.availability);
            unavailable = fProvider->state().isEncryptedDataUnavailable;
        });
        EXPECT_EQ(unavailable, c.unavailable) << c.notification << ", " << c.availability;
    }
    int32_t environment = 0;
    fProviderUniverse->silo()->sync([&] {
        fProvider->onSignalEnvironmentNotification(0, 3);
        environment = fProvider->state().signalEnvironmentType;
    });
    EXPECT_EQ(environment, 3);
}

} // namespace

TEST_F(WifiLocationProviderTest, TheRefreshTimerFiresFromTheMainRunLoopOntoTheSilo) {
    locateAmidThreeKnownAccessPoints();
    const double armed = fireTime();
    ASSERT_LT(armed, std::numeric_limits<double>::max());
    const size_t heard = fHeard.copy().size(), scanned = scans().size();
    runFor(armed - PVAbsoluteTimeGetCurrent() + 1);
    // The firing ran the logic's timer event on the silo: a new cycle started and the timer moved on.
    EXPECT_NE(fireTime(), armed);
    EXPECT_GT(fHeard.copy().size() + scans().size(), heard + scanned);
}

// The refresh timer fires on the main run loop and then waits for the silo. A cycle that runs in that
// wait and moves the timer (here a scan error: the next attempt 6 s on) leaves the firing stale: it no
// longer starts a cycle of its own, and the date the cycle set stands, for the logic and the timer alike.
std::atomic<bool> gTimerFiringHeld{false};
std::function<void()> gWhileTheFiringWaits;
void runWhileTheFiringWaits(const char* name) {
    if (std::string_view(name) == "QJWifiLocationProvider::onWifiTimer" && gTimerFiringHeld.exchange(false))
        gWhileTheFiringWaits();
}

TEST_F(WifiLocationProviderTest, AFiringThatWaitedWhileACycleMovedTheTimerLeavesTheNewDate) {
    locateAmidThreeKnownAccessPoints();
    const double armed = fireTime();
    ASSERT_LT(armed, std::numeric_limits<double>::max());

    double moved = 0;
    gWhileTheFiringWaits = [&] {
        fProviderUniverse->silo()->sync([&] {
            fProvider->onWifiNotification(0, QJWifiService_Type::kNotificationScanError,
                                          QJWifiService_Type::NotificationData{});
            moved = fProvider->timerFireTime();
        });
    };
    setenv("TEMPRA_ENABLE", "1", 1);
    QJCallbackProfilerTesting::reset(
        []() -> QJCallbackProfilerTesting::NamingFunction { return &runWhileTheFiringWaits; });
    gTimerFiringHeld = true;
    const size_t scanned = scans().size();
    clock.advance(armed - PVAbsoluteTimeGetCurrent() + 0.5);
    pvtest::drain();
    unsetenv("TEMPRA_ENABLE");
    QJCallbackProfilerTesting::reset(nullptr);

    ASSERT_FALSE(gTimerFiringHeld) << "the timer fired";
    EXPECT_NEAR(moved, armed + 6, 1e-3);
    EXPECT_EQ(fireTime(), moved) << "the stale firing took the timer the cycle had set";
    EXPECT_EQ(scans().size(), scanned) << "the stale firing started a cycle of its own";
    // The moved timer fires at its date.
    runFor(moved - PVAbsoluteTimeGetCurrent() + 1);
    EXPECT_NE(fireTime(), moved);
}

TEST_F(WifiLocationProviderTest, AScanOfAccessPointsOfAStoredTileBecomesAWifiFix) {
    // A tilegen tile south-west of (37.3, -122.05) holding the scan's three access points in one grid
    // cell; the location server is not there to answer.
    char directory[] = "/tmp/vantaged-wifitile-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    const std::string path = std::string(directory) + "/tile";
    tiletest::makeTile(path, R"({"kind": "wifi", "version": 390, "y": 1273000, "x": 579500,
        "accessPoints": [[43405557070, 2605, 1540, 0, 2], [2314990256206, 2605, 1540, 1, 2],
                         [2315007042894, 2605, 1540, 2, 2]]})");
    ASSERT_TRUE(fAccessPoints->saveWifiTileAccessPointEntries(path, PVAbsoluteTimeGetCurrent()));
    std::remove(path.c_str());
    rmdir(directory);
    pvsim::WiFi::setAir({wifitest::ap("0:a:1b:2c:3d:4e", "One", -50, 6),
                         wifitest::ap("2:1b:0:2c:0:4e", "Two", -60, 11),
                         wifitest::ap("2:1b:1:2c:25:4e", "Three", -70, 1)});
    subscribe();
    runFor(10);
    auto lastFix = [this] {
        std::optional<NotificationData> fix;
        size_t count = 0;
        for (const auto& [n, data] : fHeard.copy())
            if (n == kNotificationLocation)
                fix = data, ++count;
        return std::make_pair(fix, count);
    };
    const auto [fix, fixes] = lastFix();
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->location.type, 4); // Wi-Fi
    EXPECT_NEAR(+fix->location.coordinate.latitude, 37.30 + 2605.5 * 0.05 / 4096, 0.0005);
    EXPECT_NEAR(+fix->location.coordinate.longitude, -122.05 + 1540.5 * 0.05 / 4096, 0.0005);
    EXPECT_GT(fAccessPoints->tileBlobSearches(), 0u);

    // The next cycle's scan is answered from the tile cache: no blob is searched again.
    const uint64_t searches = fAccessPoints->tileBlobSearches();
    double armed = 0;
    fProviderUniverse->silo()->sync([&] { armed = fProvider->timerFireTime(); });
    ASSERT_LT(armed, std::numeric_limits<double>::max());
    const size_t scanned = scans().size();
    runFor(armed - PVAbsoluteTimeGetCurrent() + 10);
    EXPECT_GT(scans().size(), scanned);
    EXPECT_GT(lastFix().second, fixes);
    EXPECT_EQ(fAccessPoints->tileBlobSearches(), searches);
}

namespace {

// A device with an accelerometer, so that the daemon's own motion-state service (its accelerometer or
// coprocessor variant) runs in the test's vendor.
std::optional<QJPlatformInfo::Hardware> hardwareWithAccelerometer() {
    // The simulated watch's codes first: codes without a table row log a fault when asked.
    for (QJPlatformInfo::Hardware h : {65u, 96u})
        if (QJPlatformInfo::motionProvidersForHardware(h) & QJPlatformInfo::kMotionProviderAccelerometer)
            return h;
    for (QJPlatformInfo::Hardware h = 1; h < 256; ++h)
        if (QJPlatformInfo::motionProvidersForHardware(h) & QJPlatformInfo::kMotionProviderAccelerometer)
            return h;
    return std::nullopt;
}

class WifiLocationProviderMotionTest : public WifiLocationProviderTest {
protected:
    void beforeProvider() override {
        auto hardware = hardwareWithAccelerometer();
        ASSERT_TRUE(hardware);
        QJPlatformInfo::resetCachesForTesting(*hardware);
        QJMotionStateRegisterService();
        ASSERT_TRUE(fVendor->isServiceEnabled(QJMotionState_Type::kServiceName));
    }
    void afterProvider() override { QJPlatformInfo::resetCachesForTesting(); }
    // Runs work with the service's working object on its silo.
    template <class F> void onMotionState(F&& work) {
        auto adapter = std::dynamic_pointer_cast<QJMotionStateAdapter>(
            fVendor->getServiceWithName(QJMotionState_Type::kServiceName));
        ASSERT_NE(adapter, nullptr);
        QJMotionStateAdapter::getSilo()->sync([&] {
            ASSERT_NE(adapter->adaptee(), nullptr);
            work(*adapter->adaptee());
        });
        pvtest::drain();
    }
    int coarseClients() {
        int n = -1;
        onMotionState([&](QJMotionState& state) {
            const QJMotionState_Type::Notification coarse = QJMotionState_Type::kNotificationMovementCoarse;
            n = state.numberOfClientsForNotifications(&coarse, 1);
        });
        return n;
    }
};

// The motion-state service's coarse movement reaches the logic while location clients exist; its
// current activity is what the dependency object reads.
TEST_F(WifiLocationProviderMotionTest, CoarseMovementFollowsTheLocationClients) {
    EXPECT_EQ(coarseClients(), 0);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    subscribe();
    EXPECT_EQ(coarseClients(), 1);
    QJMotionActivity driving;
    driving.type = QJMotionActivity::kTypeDriving;
    driving.confidence = QJMotionActivity::kConfidenceHigh;
    driving.startTime = PVAbsoluteTimeGetCurrent();
    onMotionState([&](QJMotionState& state) { state.setMotionState(driving); });
    EXPECT_TRUE(log.contains("@WifiLogic, entry, motion"));
    int32_t type = -1;
    QJMotionActivity read;
    fProviderUniverse->silo()->sync([&] {
        type = fProvider->state().motionActivityType;
        read = fExternal->getMotionActivity();
    });
    EXPECT_EQ(type, QJMotionActivity::kTypeDriving);
    EXPECT_EQ(read.type, QJMotionActivity::kTypeDriving);
    EXPECT_EQ(read.confidence, QJMotionActivity::kConfidenceHigh);

    // The last location client takes the registration away.
    fProviderUniverse->silo()->sync([this] { fClient.reset(); });
    pvtest::drain();
    EXPECT_EQ(coarseClients(), 0);
}

} // namespace

namespace {

// The daemon's order of start: the location controller asks the Wi-Fi provider service for its name while
// it starts, and the provider's dependency object, made right then, becomes a LocationLeech client of the
// starting controller; the controller's fixes then reach the positioning logic as its location hint.
class WifiLocationProviderLeechTest : public wifitest::WifiServiceTest {
protected:
    void SetUp() override {
        WifiServiceTest::SetUp();
        QJWifiLocationProviderAdapter::registerServiceClass();
        QJLocationControllerAdapter::registerServiceClass();
    }
    QJWifiLocationProvider* provider() {
        auto adapter = std::dynamic_pointer_cast<QJWifiLocationProviderAdapter>(
            fVendor->getServiceWithName("QJWifiLocationProvider"));
        return adapter ? adapter->adaptee() : nullptr;
    }
};

TEST_F(WifiLocationProviderLeechTest, TheControllersFixesReachTheLogicFromItsStart) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    auto controller = fVendor->proxyForService<QJLocationProviderProtocol>("QJLocationController");
    ASSERT_NE(controller, nullptr);
    pvtest::drain();
    // Both started: the controller found the provider by its answered name.
    ASSERT_NE(provider(), nullptr);
    auto adapter = std::dynamic_pointer_cast<QJLocationControllerAdapter>(
        fVendor->getServiceWithName("QJLocationController"));
    ASSERT_NE(adapter, nullptr);
    QJLocationControllerAdapter::getSilo()->sync([&] {
        ASSERT_NE(adapter->adaptee(), nullptr);
        NotificationData fix;
        fix.location.type = kQJLocationTypeGPS;
        fix.location.coordinate = {47.3769, 8.5417};
        fix.location.horizontalAccuracy = 8;
        fix.location.confidence = 70;
        fix.location.timestamp = PVAbsoluteTimeGetCurrent();
        fix.location.lifespan = -1;
        MutexLock lock(adapter->adaptee()->mutex());
        adapter->adaptee()->notifyClientsWithData(kNotificationLocation, fix, false);
    });
    pvtest::drain();
    EXPECT_TRUE(log.contains("@WifiLogic, entry, locationNotify"));
    double latitude = 0;
    QJWifiLocationProviderAdapter::getSilo()->sync(
        [&] { latitude = +provider()->state().leechedLocation.coordinate.latitude; });
    EXPECT_NEAR(latitude, 47.3769, 1e-6);
}

// The real emergency controller's state reaches the positioning logic through the provider's service:
// its monitoring, asked when the service begins, is answered with the state that holds and then each
// change.
TEST_F(WifiLocationProviderLeechTest, TheEmergencyControllersStateReachesTheLogic) {
    pvsim::Telephony::reset();
    QJEmergencyControllerAdapter::registerServiceClass();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    auto emergency = fVendor->proxyForService<QJEmergencyControllerProtocol>("QJEmergencyController");
    ASSERT_TRUE(emergency);
    emergency->onQJEmergencyEnablementAssertion(true);
    pvtest::drain();
    ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJWifiLocationProvider"));
    pvtest::drain();
    ASSERT_NE(provider(), nullptr);
    EXPECT_TRUE(log.contains("@WifiLogic, entry, emergencyState"));
    EXPECT_TRUE(log.contains("@WifiLogic, handleInput, Emergency::StateChange"));
    bool inEmergency = false;
    QJWifiLocationProviderAdapter::getSilo()->sync([&] { inEmergency = provider()->state().emergency.isEmergency; });
    EXPECT_TRUE(inEmergency);
    emergency->onQJEmergencyEnablementAssertion(false);
    pvtest::drain();
    QJWifiLocationProviderAdapter::getSilo()->sync([&] { inEmergency = provider()->state().emergency.isEmergency; });
    EXPECT_FALSE(inEmergency);
    fVendor->retireAllServices();
    pvtest::drain();
    pvsim::Telephony::reset();
}

// An emergency with the radio off turns Wi-Fi on (auto-join off) through the real Wi-Fi service and
// turns it off again (auto-join on) when it ends; also when the emergency held before the provider began,
// so that its state may reach the logic before the radio's kept power does.
void emergencyTurnsAnOffRadioOnAndOff(QJServiceVendor& vendor, bool emergencyFirst,
                                      const std::function<QJWifiLocationProvider*()>& provider) {
    pvsim::Telephony::reset();
    pvsim::WiFi::setPowered(false);
    QJEmergencyControllerAdapter::registerServiceClass();
    auto emergency = vendor.proxyForService<QJEmergencyControllerProtocol>("QJEmergencyController");
    ASSERT_TRUE(emergency);
    if (emergencyFirst) {
        emergency->onQJEmergencyEnablementAssertion(true);
        pvtest::drain();
    }
    ASSERT_TRUE(vendor.ensureServiceIsRunning("QJWifiLocationProvider"));
    pvtest::drain();
    ASSERT_NE(provider(), nullptr);
    if (!emergencyFirst) {
        emergency->onQJEmergencyEnablementAssertion(true);
        pvtest::drain();
    }
    pvtest::drain();
    EXPECT_TRUE(pvsim::WiFi::powered()) << "Wi-Fi turned on for the emergency";
    EXPECT_FALSE(pvsim::WiFi::autoJoinEnabled());
    emergency->onQJEmergencyEnablementAssertion(false);
    pvtest::drain();
    pvtest::drain();
    EXPECT_FALSE(pvsim::WiFi::powered()) << "and off again after it";
    EXPECT_TRUE(pvsim::WiFi::autoJoinEnabled());
    vendor.retireAllServices();
    pvtest::drain();
    pvsim::Telephony::reset();
}

TEST_F(WifiLocationProviderLeechTest, AnEmergencyTurnsAnOffRadioOnAndItsEndTurnsItOff) {
    emergencyTurnsAnOffRadioOnAndOff(*fVendor, false, [this] { return provider(); });
}

TEST_F(WifiLocationProviderLeechTest, AnEmergencyHeldBeforeTheProviderBeganTurnsAnOffRadioOn) {
    emergencyTurnsAnOffRadioOnAndOff(*fVendor, true, [this] { return provider(); });
}

// Another vendor's provider service (another test's, or the process's own vendor reached by a service of
// this one) gets a provider of its own: sharing this one, it would call this vendor's services after they
// are gone, and its end would shut this one down.
TEST_F(WifiLocationProviderLeechTest, AnotherVendorsServiceHasAProviderOfItsOwn) {
    ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJWifiLocationProvider"));
    pvtest::drain();
    ASSERT_NE(provider(), nullptr);
    auto other = QJServiceVendor::create();
    auto theirs = std::dynamic_pointer_cast<QJWifiLocationProviderAdapter>(
        other->getServiceWithName("QJWifiLocationProvider"));
    ASSERT_NE(theirs, nullptr);
    pvtest::drain();
    QJWifiLocationProvider* theirProvider = nullptr;
    QJWifiLocationProviderAdapter::getSilo()->sync([&] { theirProvider = theirs->adaptee(); });
    EXPECT_NE(theirProvider, nullptr);
    EXPECT_NE(theirProvider, provider());
    other->retireServiceWithName("QJWifiLocationProvider");
    pvtest::drain();
    bool shutDown = true;
    QJWifiLocationProviderAdapter::getSilo()->sync([&] { shutDown = provider()->isShutdown(); });
    EXPECT_FALSE(shutDown);
    other->retireAllServices();
    pvtest::drain();
}

// The provider's typed client reaches the service by its name through the vendor, with its own client
// name or the service's.
TEST_F(WifiLocationProviderLeechTest, TheTypedClientRegistersWithTheProviderService) {
    auto controller = fVendor->proxyForService<QJLocationProviderProtocol>("QJLocationController");
    pvtest::drain();
    ASSERT_NE(provider(), nullptr);
    auto silo = QJDispatchSilo::create("WifiTypedClientSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, fVendor);
    HeardFixes heard;
    std::unique_ptr<QJWifiLocationProvider_Type::Client> plain, named;
    silo->sync([&] {
        plain = QJWifiLocationProvider_Type::Client::create(&onFix, &heard, universe);
        named = QJWifiLocationProvider_Type::Client::create("WifiTypedClientTest", &onFix, &heard, universe);
        plain->registerForNotification(kNotificationLocationBystander);
        named->registerForNotification(kNotificationLocationBystander);
    });
    pvtest::drain();
    auto bystanders = [&] {
        int n = -1;
        QJWifiLocationProviderAdapter::getSilo()->sync(
            [&] { n = provider()->numberOfClientsForNotifications({kNotificationLocationBystander}); });
        return n;
    };
    EXPECT_EQ(bystanders(), 2);
    silo->sync([&] { plain.reset(), named.reset(); });
    pvtest::drain();
    EXPECT_EQ(bystanders(), 0);
}

} // namespace

}  // namespace qj_wifi_location_provider_tests
