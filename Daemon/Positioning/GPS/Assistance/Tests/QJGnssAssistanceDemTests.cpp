/*
 * Exercises the terrain feeder against a one-tile elevation model, a counting device and a virtual
 * clock. The fixture builds the feeder with callbacks that write into its own members, so a test
 * feeds a fix and then looks at the device count, the locations handed back, the sent state and
 * the captured log. Most tests call the feeder directly in an isolated universe. The last one runs
 * it against real services, and there its calls have to go through the silo.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceDem.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/AssistanceLog/Tests/AssistanceLogTestSupport.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistant.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using DEM = QJDigitalElevationModel;

// The model's surroundings: one tile file or none, and the downloads it asks for.
struct Surroundings : DEM::Environment {
    // Pointers into the fixture, so a tile path set after the model was built is still seen, and
    // requests outlive the model.
    std::string* tilePath;
    std::vector<QJTileFileDownloadDetails>* requests;
    Surroundings(std::string* path, std::vector<QJTileFileDownloadDetails>* r) : tilePath(path), requests(r) {}
    // An empty path stands for "no tile", the state a test is in until it calls tile().
    bool tileFilePath(double, double, std::string& path, bool& accessible) override {
        path = *tilePath;
        accessible = true;
        return !path.empty();
    }
    bool deleteTileFile(const std::string&) override { return true; }
    void requestTileDownload(double, double, const QJTileFileDownloadDetails& d) override { requests->push_back(d); }
    // Never on Wi-Fi, so the download test depends on the cellular rules.
    bool isWifiAssociated() override { return false; }
    // The same instant as the time stamp in fix(), so the fixes are not old by the model's clock.
    double now() override { return 800000000; }
    double continuousTime() override { return 1000; }
    bool scheduleAvailabilityDownload(const std::string&, const std::string&, double) override { return true; }
    void cancelAvailabilityDownload() override {}
};

// Runs each command on a device that only counts terrain injections.
class TerrainDevice : public QJGnssUnknownDevice {
public:
    void injectAssistanceDem(GNSS::ReliabilityIndication, const GNSS::DaemonLocation&, double) override { ++count; }
    int count = 0;
};

class AssistanceDemTests : public ::testing::Test {
protected:
    // The order of these members matters: cache needs root, universe needs silo, and the feeder
    // comes last because its callbacks use the members above it.
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::string cache = root.makeDirectory("cache") + "/";
    std::string tilePath;
    std::vector<QJTileFileDownloadDetails> requests;
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("AssistanceDemTestsSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    TerrainDevice device;
    std::vector<GNSS::DaemonLocation> handedBack;
    bool goodSignal = true;
    std::unique_ptr<QJGnssAssistanceDem> feeder;

    AssistanceDemTests() {
        // Lists the one cell whose corner is 47.0, 8.0, which is where tile() puts its data and
        // fix() its position. Written before make(), so it is in place for whatever model the
        // feeder creates.
        tiletest::makeTile(cache + "qjdavl.avl", R"({"kind": "avl", "minLat": 40, "maxLat": 50, "timestamp": 9e8,
            "expirationAge": 100000000, "available": [[47.0, 8.0]]})");
        make();
    }
    // Replaces the current feeder, which lets a test change a setting first and get a feeder built
    // under it.
    void make() { feeder = build(universe); }
    // Takes the universe as a parameter so that the services test can build a feeder on one that
    // is not isolated.
    std::unique_ptr<QJGnssAssistanceDem> build(std::shared_ptr<QJIntersiloUniverse> on) {
        return std::make_unique<QJGnssAssistanceDem>(
            std::move(on),
            [this](QJGnssDeviceCommand command) {
                command(device);
                return true;
            },
            [](double, double, QJUndulationModelType) {}, [this] { return goodSignal; },
            [this](GNSS::DaemonLocation l) { handedBack.push_back(l); },
            [this] {
                return std::make_unique<DEM>(std::make_unique<Surroundings>(&tilePath, &requests),
                                             "https://tiles.test/3/v2", cache);
            });
    }
    void TearDown() override {
        // Destroyed here, while the device and the lists its callbacks write to are still alive.
        feeder.reset();
        // The settings object is shared by the whole process, so a value left behind would leak
        // into later tests.
        QJDaemonSettings::instance()->remove("GpsForceAllowCellularDemDownloads");
    }
    // Writes a flat 6 by 6 grid: with all 36 samples equal, the height does not depend on how
    // neighbouring cells are interpolated. Assigning tilePath is what makes the surroundings
    // report a tile.
    void tile() {
        std::string samples;
        for (int i = 0; i < 36; ++i)
            samples += (samples.empty() ? "" : ", ") + std::string("0");
        tiletest::makeTile(tilePath = root.path("dem.tile"),
                           R"({"kind": "dem", "sections": "none", "block": {"nrows": 6, "ncols": 6, "samples": [)" +
                               samples +
                               R"(], "xll": 8.0, "yll": 47.0, "cellsize": 0.001, "minalt": 100.0, "maxalt": 400.0,
                     "scale": 1.0, "uncertainty": 2.0}})");
    }
    // Lies 0.0025 degrees inside the tile on both axes, which is 2.5 cells of 0.001 and so well
    // away from the edges. The default speed is slow enough to be used; WhatIsNotUsed passes 50 to
    // be refused.
    static GNSS::DaemonLocation fix(double altitude, double speed = 1) {
        GNSS::DaemonLocation d;
        d.location.coordinate.latitude = 47.0025;
        d.location.coordinate.longitude = 8.0025;
        d.location.horizontalAccuracy = 3;
        d.location.altitude = altitude;
        d.location.speed = speed;
        d.location.speedAccuracy = 0.5;
        d.location.course = 0;
        d.location.timestamp = 800000000;
        return d;
    }
    bool reported() {
        QJGnssAssistanceSentState state;
        feeder->fillAssistanceState(state, 1.0);
        return state.isDemValid;
    }
};

TEST_F(AssistanceDemTests, TheTerrainIsInjectedAndHandedBack) {
    tile();
    feeder->start();
    auto l = fix(110);
    feeder->feedPosition(&l);
    EXPECT_EQ(device.count, 1);
    ASSERT_EQ(handedBack.size(), 1u);
    EXPECT_NEAR(handedBack[0].locationPrivate.groundAltitude, 101.3, 1e-6);
    EXPECT_TRUE(reported());
    // Two seconds exceed the 1.0 s window of reported(), so the same injection no longer counts as
    // sent.
    clock.advance(2);
    EXPECT_FALSE(reported());
    // The terrain reaches no device while the log of it stays private.
    EXPECT_FALSE(log.contains("47.00"));
}

// The record of the assistance log is stamped with the fix's own monotonic time, whatever its absolute
// time stamp says, and holds the height above the ellipsoid.
TEST_F(AssistanceDemTests, TheLoggedTerrainIsAtTheFixsMachTime) {
    // Switched on before the fix is fed, since the record is written during the feed.
    assistancelogtest::ScopedAssistanceLog assistance(true);
    tile();
    feeder->start();
    auto l = fix(110);
    l.location.timestamp = 700000000; // far from the monotonic time below on any clock
    l.locationPrivate.machTime = 4321.5;
    feeder->feedPosition(&l);
    ASSERT_EQ(device.count, 1);
    const auto entries = assistance.entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& gnss = entries[0].public_data_capture().gnss_assistance();
    ASSERT_TRUE(gnss.has_dem());
    const auto& dem = gnss.dem();
    EXPECT_DOUBLE_EQ(dem.applicable_time().mach_absolute_time_s(), 4321.5);
    // The logged height is compared with the sent state and not with a fixed number, so the two
    // reports of one injection have to agree.
    QJGnssAssistanceSentState state;
    feeder->fillAssistanceState(state, 1.0);
    ASSERT_TRUE(state.isDemValid);
    EXPECT_DOUBLE_EQ(dem.altitude_wgs84_m(), state.demAltitudeWgs84);
    EXPECT_DOUBLE_EQ(dem.altitude_wgs84_unc_m(), state.demUncertainty);
}

TEST_F(AssistanceDemTests, WhatIsNotUsed) {
    tile();
    feeder->start();
    auto fast = fix(110, 50);
    feeder->feedPosition(&fast);
    // Checked before the next fix, because the capture keeps collecting lines for the whole test.
    EXPECT_FALSE(log.contains("DEM,feeding position"));
    // 252.3 m, which is 151 m above the 101.3 m the first test expects for the terrain here.
    auto far = fix(101.3 + 151);
    feeder->feedPosition(&far);
    EXPECT_TRUE(log.contains("DEM, large altitude offset between DEM and GPS"));
    EXPECT_EQ(device.count, 0);
    EXPECT_TRUE(handedBack.empty());
    EXPECT_FALSE(reported());
    // The fix that follows is one the first test shows to be accepted, so only the stop can
    // explain that nothing is injected.
    feeder->stop();
    auto stopped = fix(110);
    feeder->feedPosition(&stopped);
    EXPECT_EQ(device.count, 0);
}

// No tile is made, so each fix leads to the download decision. Battery saver alone denies the
// cellular download; the forced setting allows it despite the saver, and the logged quality is
// then 0 although the signal is good; a poor signal allows it without either.
TEST_F(AssistanceDemTests, DownloadsWithoutATile) {
    struct Case {
        bool batterySaver, force, good;
        const char* line;
    };
    for (const Case& c :
         {Case{true, false, true, "isGPSSignalQualityGood,1,allowCenterTileDownloadOverCellular,0"},
          Case{true, true, true, "isGPSSignalQualityGood,0,allowCenterTileDownloadOverCellular,1"},
          Case{false, false, false, "isGPSSignalQualityGood,0,allowCenterTileDownloadOverCellular,1"}}) {
        if (c.force)
            QJDaemonSettings::instance()->set("GpsForceAllowCellularDemDownloads", 1);
        make();
        // Removed straight after construction: the next check still expects c.force, so the feeder
        // must have read the setting while being built.
        QJDaemonSettings::instance()->remove("GpsForceAllowCellularDemDownloads");
        EXPECT_EQ(feeder->forceCellularDownloads(), c.force);
        goodSignal = c.good;
        feeder->start();
        // The isolated universe has no status service, so the battery saver state is handed in
        // directly.
        feeder->HandleStatusNotification(16, c.batterySaver);
        auto l = fix(110);
        feeder->feedPosition(&l);
        EXPECT_TRUE(log.contains(std::string("DEM,downloadIfNeeded,") + c.line)) << c.line;
        feeder->stop();
    }
}

// Sends the same record before and after start(), so the running state is the only difference
// between being ignored and being taken.
TEST_F(AssistanceDemTests, TunnelRecordsOnlyWhileRunning) {
    QJGpsAssistant_Type::TunnelBridgeAssistance r;
    r.inTunnel = true;
    feeder->onGpsAssistantNotification(4, QJGpsAssistant_Type::NotificationData::of(r));
    EXPECT_FALSE(log.contains("DEM,feeding TBA"));
    feeder->start();
    feeder->onGpsAssistantNotification(4, QJGpsAssistant_Type::NotificationData::of(r));
    EXPECT_TRUE(log.contains("DEM,feeding TBA"));
    feeder->onGpsAssistantNotification(5, {});
    EXPECT_TRUE(log.contains("DEM,#Warning, Unsupported notification 5"));
}

// The daemon status and GPS assistant services of a vendor, as the daemon runs them: the battery saver
// state and tunnel records reach a running feeder through its own registrations, and no tunnel record
// reaches it once it has stopped.
TEST_F(AssistanceDemTests, TheDaemonsServicesReachARunningFeeder) {
    // The service classes are registered before the vendor is created and asked for a proxy.
    QJDaemonStatusAdapter::registerServiceClass();
    QJGpsAssistantAdapter::registerServiceClass();
    // Clears the saver state on every way out, including the early return of a failed ASSERT,
    // since the notification state lies outside the fixture.
    struct SaverState {
        ~SaverState() { PVNotify::setState(QJDaemonStatus::kBatterySaverNotification, 0); }
    } restore;
    // Set before the feeder starts and never posted, so the first check can pass only if the
    // feeder reads the state when it registers.
    PVNotify::setState(QJDaemonStatus::kBatterySaverNotification, 1);
    auto vendor = QJServiceVendor::create();
    auto shared = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    auto assistant = vendor->proxyForService<QJGpsAssistantProtocol>("QJGpsAssistant");
    ASSERT_NE(assistant, nullptr);
    std::unique_ptr<QJGnssAssistanceDem> served;
    // The feeder belongs to its silo, so building, starting, reading, stopping and destroying it
    // all happen inside sync().
    silo->sync([&] { served = build(shared); });
    const auto saver = [&] {
        bool on = false;
        silo->sync([&] { on = served->batterySaver(); });
        return on;
    };
    silo->sync([&] { served->start(); });
    pvtest::drain();
    EXPECT_TRUE(saver()) << "the state at registration";
    // The state is changed before the post, so a listener that reads it on waking finds the new
    // value.
    PVNotify::setState(QJDaemonStatus::kBatterySaverNotification, 0);
    PVNotify::post(QJDaemonStatus::kBatterySaverNotification);
    pvtest::drain();
    EXPECT_FALSE(saver());

    QJGpsAssistant_Type::TunnelBridgeAssistance tunnel;
    // The same coordinates as fix(), inside the listed cell.
    tunnel.values[2] = 47.0025;
    tunnel.values[3] = 8.0025;
    tunnel.inTunnel = true;
    assistant->setTunnelBridgeAssistance(tunnel);
    pvtest::drain();
    EXPECT_EQ(log.count("DEM,feeding TBA"), 1u);

    silo->sync([&] { served->stop(); });
    pvtest::drain();
    // Sent again after the stop; the count below has to stay at 1, which shows that the record no
    // longer reaches the feeder.
    assistant->setTunnelBridgeAssistance(tunnel);
    pvtest::drain();
    EXPECT_EQ(log.count("DEM,feeding TBA"), 1u);

    // The feeder goes first, on its silo and while the services still exist, then the proxy, then
    // the services. The final drain lets queued work finish before the fixture's members are
    // destroyed.
    silo->sync([&] { served.reset(); });
    assistant.reset();
    vendor->retireAllServices();
    pvtest::drain();
}

} // namespace
