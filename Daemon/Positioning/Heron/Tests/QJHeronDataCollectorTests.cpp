// The positioning-engine data collector on its own silo with the virtual clock, its inputs handed to the
// handlers directly or published by services: creation by settings and hardware, the two states, what is
// recorded (only with the recorder on), the terrain record after a GNSS location, batch limits and the log
// closed on disable.
#include "Daemon/Positioning/Heron/QJHeronDataCollector.h"

#include "Daemon/Core/DataProtection/Tests/QJDataProtectionTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Heron/QJHeronEventSerializer.h"
#include "Daemon/Positioning/Heron/Tests/HeronLogSupport.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProvider.h"
#include "Daemon/Positioning/SignalEnvironment/Tests/QJSignalEnvironmentFileSupport.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Daemon/Positioning/Tiles/Manager/Tests/QJTilesManagerTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVClockSnapshot.h"
#include "Platform/Time/PVVirtualClock.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

namespace {

using herontest::readRecords;

class HeronTest : public ::testing::Test {
protected:
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.heron");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::unique_ptr<QJHeronDataCollector> collector;

    void SetUp() override {
        herontest::sharedRoot();
        QJPlatformInfo::resetCachesForTesting(80);
    }
    void TearDown() override {
        onSilo([&] { collector.reset(); });
        QJHeronDataCollector::setElevationSourceForTesting(nullptr);
        for (const char* key : {"EnableHeron", "EnableHeronRecorder", "EnableHeronEstimator"})
            QJDaemonSettings::instance()->remove(key);
        QJPlatformInfo::resetCachesForTesting();
    }
    template <class F> void onSilo(F&& f) {
        silo->sync([&] { f(); });
        pvtest::drain();
    }
    void make(bool recorder) {
        if (recorder)
            QJDaemonSettings::instance()->set("EnableHeronRecorder", 1);
        onSilo([&] { collector = std::make_unique<QJHeronDataCollector>(universe); });
        QJDaemonSettings::instance()->remove("EnableHeronRecorder");
    }
    // Enables recording; closeAndRead then gives the records written since (a file of the same second
    // is appended to; every log file beside the last one is counted, as the last test may have written
    // on other clocks).
    void enable() {
        marked.clear();
        const std::string path = QJHeronEventSerializer::instance().currentPath();
        if (!path.empty()) {
            const std::filesystem::path last(path);
            const std::string name = last.filename().string();
            const std::string prefix = name.substr(0, name.rfind('_') + 1); // the same log, another time
            for (const auto& entry : std::filesystem::directory_iterator(last.parent_path()))
                if (entry.path().filename().string().starts_with(prefix))
                    marked[entry.path().string()] = readRecords(entry.path().string()).size();
        }
        onSilo([&] { collector->EnableHeronBestEffort(); });
    }
    std::vector<QJP::LogEntry::LogEntry> closeAndRead() {
        const std::string path = QJHeronEventSerializer::instance().currentPath();
        onSilo([&] { collector->DisableHeron(); });
        if (path.empty())
            return {};
        auto records = readRecords(path);
        const size_t before = marked.contains(path) ? marked[path] : 0;
        records.erase(records.begin(), records.begin() + long(std::min(before, records.size())));
        return records;
    }
    std::map<std::string, size_t> marked;
    void location(int32_t type,
                  QJLocationProvider_Type::Notification n = QJLocationProvider_Type::kNotificationLocationUnfiltered,
                  double latitude = 37.5, double longitude = -122.25) {
        QJLocationProvider_Type::NotificationData data;
        data.location.coordinate.latitude = latitude;
        data.location.coordinate.longitude = longitude;
        data.location.horizontalAccuracy = 5;
        data.location.type = type;
        onSilo([&] { collector->HandleLocationNotification(0, n, data); });
    }
};

TEST_F(HeronTest, SettingsAndHardwareDecideWhetherThereIsOne) {
    struct Case {
        int hardware;
        int value; // -1: absent
        bool made;
    } cases[] = {{80, -1, false}, {80, 0, false}, {4, 1, false}, {80, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hardware) + " " + std::to_string(c.value));
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        if (c.value >= 0)
            QJDaemonSettings::instance()->set("EnableHeron", c.value);
        else
            QJDaemonSettings::instance()->remove("EnableHeron");
        log.clear();
        std::unique_ptr<QJHeronController> made;
        onSilo([&] { made = QJHeronDataCollector::Create(universe); });
        EXPECT_EQ(made != nullptr, c.made);
        EXPECT_TRUE(log.contains(c.made ? "Heron: feature enabled" : "Heron: feature disabled"));
        onSilo([&] { made.reset(); });
    }
}

TEST_F(HeronTest, TwoEnablesRegisterEachInputOnceAndTheTickRunsOnlyWhileEnabled) {
    make(false);
    EXPECT_EQ(collector->stateName(), "HeronControllerDisabledState");
    EXPECT_EQ(collector->registeredInputs(), 0);
    onSilo([&] { collector->EnableHeronBestEffort(); });
    const int registered = collector->registeredInputs();
    EXPECT_GE(registered, 5); // the four sensors (present or not) and the tick; no services here
    log.clear();
    onSilo([&] { collector->EnableHeronBestEffort(); });
    EXPECT_EQ(collector->registeredInputs(), registered);
    EXPECT_FALSE(log.contains("received external enable best effort command"));
    EXPECT_NEAR(collector->timer()->nextFireTime() - clock.absoluteTime(), 0.1, 0.01);
    onSilo([&] { collector->DisableHeron(); });
    EXPECT_EQ(collector->registeredInputs(), 0);
    EXPECT_GT(collector->timer()->nextFireTime(), 1e300); // never fires
    log.clear();
    onSilo([&] { collector->DisableHeron(); });
    EXPECT_FALSE(log.contains("received external disable command"));
}

// The tick enters through a handler that names itself, checks the silo and opens its activity (seen while
// the notifier category's debug lines are on).
TEST_F(HeronTest, TheTickEntersThroughItsNamedActivity) {
    make(false);
    pvtest::LogCapture debugLines({}, kPVLogTypeDebug);
    onSilo([&] { collector->EnableHeronBestEffort(); });
    clock.advance(0.2);
    bool opened = false;
    for (const std::string& line : debugLines.lines())
        opened = opened || (line.find("\"QJHeronController::HandleTimer\"") != std::string::npos &&
                            line.find("activity") != std::string::npos);
    EXPECT_TRUE(opened);
}

TEST_F(HeronTest, NothingIsWrittenWithoutTheRecorder) {
    make(false);
    onSilo([&] { collector->EnableHeronBestEffort(); });
    const std::string before = QJHeronEventSerializer::instance().currentPath();
    clock.advance(1); // ten ticks
    location(kQJLocationTypeGPS);
    EXPECT_EQ(QJHeronEventSerializer::instance().currentPath(), before);
    EXPECT_FALSE(log.contains("Heron: Dem unavailable"));
}

TEST_F(HeronTest, AGnssLocationIsFollowedByItsTerrainRecord) {
    QJHeronDataCollector::setElevationSourceForTesting([](const QJDaemonLocation&) {
        return std::optional<QJHeronDataCollector::DemAltitude>({12.5, 3.0, 0.25, 0.5});
    });
    make(true);
    enable();
    location(kQJLocationTypeGPS);
    location(kQJLocationTypeWifi);
    location(kQJLocationTypeGPS, QJLocationProvider_Type::kNotificationLocation); // not unfiltered
    const auto records = closeAndRead();
    ASSERT_EQ(records.size(), 3u);
    ASSERT_TRUE(records[0].private_data_capture().has_location());
    ASSERT_TRUE(records[1].private_data_capture().has_dem());
    EXPECT_EQ(records[1].private_data_capture().dem().ground_altitude_above_wgs84_m(), 12.5);
    EXPECT_EQ(records[1].private_data_capture().dem().max_abs_slope(), 0.5f);
    EXPECT_EQ(records[1].private_data_capture().dem().slope_in_direction_of_travel(), 0.25f);
    EXPECT_FALSE(records[1].private_data_capture().dem().has_undulation_m());
    EXPECT_EQ(records[1].private_data_capture().dem().applicable_time().mach_absolute_time_s(),
              records[0].private_data_capture().location().event_receipt_time().mach_absolute_time_s());
    EXPECT_TRUE(records[2].private_data_capture().has_location());
    EXPECT_EQ(records[2].private_data_capture().location().location().type(),
              QJP::LogEntry::PrivateData::DaemonLocation::LT_WIFI);

    // Without terrain the location is still written and the gap is logged.
    QJHeronDataCollector::setElevationSourceForTesting(nullptr);
    enable();
    location(kQJLocationTypeGPSCoarse);
    EXPECT_EQ(closeAndRead().size(), 1u);
    EXPECT_TRUE(log.contains("Heron: Dem unavailable at,lat,"));
}

// With the daemon's services the collector's own elevation model answers from the tile the tiles
// manager holds. (One test: the tiles manager service is one per process.)
class HeronTerrainTest : public HeronTest {
protected:
    void SetUp() override {
        HeronTest::SetUp();
        const std::string cache = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
        std::filesystem::create_directories(cache + "adsf");
        tiletest::makeTile(cache + "adsf/t00000001", R"({"kind": "dem", "y": 1370000, "x": 1880000, "version": 2,
            "block": {"nrows": 6, "ncols": 6, "fill": 20, "xll": 8.0, "yll": 47.0, "cellsize": 0.0166666666667,
            "minalt": 300.0, "scale": 1.0, "uncertainty": 3.0}})");
        tiletest::makeTile(cache + "qjdavl.avl", R"({"kind": "avl", "minLat": 40, "maxLat": 50, "timestamp": 9e8,
            "expirationAge": 100000000, "available": [[47.0, 8.0], [47.1, 8.0]]})");
        QJTilesManagerAdapter::registerServiceClass();
        fVendor->ensureServiceIsRunning("QJTilesManager");
        pvtest::drain();
        universe = std::make_shared<QJIntersiloUniverse>(silo, fVendor);
    }
    void TearDown() override {
        HeronTest::TearDown();
        fVendor->retireAllServices();
        pvtest::drain();
    }
    dataprotectiontest::UnlockedDataProtection fDataProtection; // the tiles manager asks it
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
};

TEST_F(HeronTerrainTest, AGnssLocationOverTheManagersTileGetsItsTerrainRecord) {
    make(true);
    enable();
    location(kQJLocationTypeGPS, QJLocationProvider_Type::kNotificationLocationUnfiltered, 47.05, 8.05);
    const auto records = closeAndRead();
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(records[1].private_data_capture().has_dem());
    EXPECT_NEAR(records[1].private_data_capture().dem().ground_altitude_above_wgs84_m(), 321.3, 1e-3);
}

// With the daemon's services the collector's own clients hear the real signal-environment provider and
// the location controller's unfiltered locations (a recording stand-in publishes them, and the leech
// locations the provider follows), each record with the client number its callback was handed.
class HeronNeighboursTest : public HeronTest {
protected:
    using Controller = pvtest::RecordingProviderAdapter<0>;
    void SetUp() override {
        HeronTest::SetUp();
        QJRegisterServiceClass<Controller>("QJLocationControllerAdapter");
        QJSignalEnvironmentProviderAdapter::registerServiceClass();
        fVendor->ensureServiceIsRunning("QJLocationController");
        fVendor->ensureServiceIsRunning("QJSignalEnvironmentProvider");
        pvtest::drain();
        universe = std::make_shared<QJIntersiloUniverse>(silo, fVendor);
    }
    void TearDown() override {
        HeronTest::TearDown();
        fVendor->retireAllServices();
        pvtest::drain();
        pvtest::RecordingProviderLog<0>::take();
        pvtest::RecordingProviderLog<0>::takeCalls();
    }
    void publish(QJLocationProvider_Type::Notification n, double latitude, double longitude) {
        auto controller = std::dynamic_pointer_cast<Controller>(fVendor->getServiceWithName("QJLocationController"));
        ASSERT_TRUE(controller);
        QJLocationProvider_Type::NotificationData data;
        data.location.coordinate = {latitude, longitude};
        data.location.horizontalAccuracy = 50;
        data.location.type = kQJLocationTypeWifi;
        controller->publish(n, data);
        pvtest::drain();
    }
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
};

TEST_F(HeronNeighboursTest, TheRealProviderAndTheControllersPublicationsReachTheLog) {
    auto adapter = std::dynamic_pointer_cast<QJSignalEnvironmentProviderAdapter>(
        fVendor->getServiceWithName("QJSignalEnvironmentProvider"));
    ASSERT_TRUE(adapter);
    ASSERT_TRUE(adapter->adaptee());
    qjsetest::GridFile grid;
    grid.cells[1200 * 7200] = 3; // the cell of (0.01, 0.01): dense urban
    std::ofstream(adapter->adaptee()->dataFilePath(), std::ios::binary) << grid.bytes();

    make(true);
    enable();
    publish(QJLocationProvider_Type::kNotificationLocationUnfiltered, 0.01, 0.01);
    publish(QJLocationProvider_Type::kNotificationLocationLeech, 0.01, 0.01);
    const auto records = closeAndRead();
    std::vector<int> locationClients, environmentClients;
    for (const auto& r : records) {
        const auto& capture = r.private_data_capture();
        if (capture.has_location())
            locationClients.push_back(capture.location().client());
        if (capture.has_signal_environment()) {
            environmentClients.push_back(capture.signal_environment().client());
            EXPECT_EQ(capture.signal_environment().coarse_signal_environment(),
                      QJP::LogEntry::PrivateData::SignalEnvironment::SE_DENSE_URBAN);
            EXPECT_FALSE(capture.signal_environment().has_high_resolution_signal_environment());
            EXPECT_TRUE(capture.signal_environment().has_applicable_time());
        }
    }
    // The client number is the one the callback was handed, which this runtime's clients get as 0
    // (docs/Intersilo.md).
    EXPECT_EQ(locationClients, std::vector<int>{0});
    EXPECT_EQ(environmentClients, std::vector<int>{0});
}

// A notification the location controller published just before the collector was disabled reaches the
// collector's silo after the disable; it is not recorded (the disable closed the log for this period).
TEST_F(HeronNeighboursTest, ALocationQueuedBeforeADisableIsNotRecordedAfterIt) {
    make(true);
    enable();
    auto locations = [](const std::string& path) {
        return std::ranges::count_if(readRecords(path),
                                     [](const auto& r) { return r.private_data_capture().has_location(); });
    };
    auto closeLog = [&] { onSilo([&] { QJHeronEventSerializer::instance().close(); }); };
    publish(QJLocationProvider_Type::kNotificationLocationUnfiltered, 0.01, 0.01); // recorded
    closeLog();
    const std::string before = QJHeronEventSerializer::instance().currentPath();
    ASSERT_FALSE(before.empty());
    const auto earlier = locations(before);
    ASSERT_GE(earlier, 1);
    auto controller =
        std::dynamic_pointer_cast<Controller>(fVendor->getServiceWithName("QJLocationController"));
    ASSERT_TRUE(controller);
    QJLocationProvider_Type::NotificationData data;
    data.location.coordinate = {0.01, 0.01};
    data.location.horizontalAccuracy = 50;
    data.location.type = kQJLocationTypeWifi;
    onSilo([&] {
        // Delivered to this silo after this turn, that is after the disable.
        controller->publish(QJLocationProvider_Type::kNotificationLocationUnfiltered, data);
        collector->DisableHeron();
    });
    closeLog();
    const std::string after = QJHeronEventSerializer::instance().currentPath();
    EXPECT_EQ(locations(after), after == before ? earlier : 0);
}

TEST_F(HeronTest, BatchesBeyondTheirDispatchersCapacityAreRefused) {
    make(true);
    enable();
    std::vector<QJPressure::Sample> baro(6);
    std::vector<QJAccelerometer::Sample> accel(10);
    onSilo([&] {
        collector->HandleBarometerNotification(baro.data(), baro.size());
        collector->HandleAccelerometerNotification(accel.data(), accel.size());
        collector->HandleRateGyroNotification(nullptr, 0);
    });
    EXPECT_TRUE(log.contains("#Warning Heron: encountered unexpected barometer batch size of 6"));
    EXPECT_TRUE(log.contains("#Warning Heron: encountered empty rate gyro notification"));
    const auto records = closeAndRead();
    // One capture for the whole batch, its samples in order.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].private_data_capture().accel().sample_size(), 10);
    EXPECT_TRUE(records[0].private_data_capture().accel().has_event_receipt_time());
}

TEST_F(HeronTest, TicksAndMotionInputsAreRecordedAndDisableClosesTheFile) {
    make(true);
    enable();
    clock.advance(0.35); // three ticks
    pvtest::drain();
    QJMotionActivity walking;
    walking.type = QJMotionActivity::kTypeWalking;
    QJStepCountNotifier_Type::NotificationData steps;
    steps.entry.count = 42;
    onSilo([&] {
        collector->HandleMotionStateNotification(0, QJMotionState_Type::kNotificationContext, walking);
        collector->HandleStepCountNotification(0, QJStepCountNotifier_Type::kNotificationStepCountEntry,
                                               steps);
        collector->HandleSignalEnvironmentNotification(0, 0, 3);
        collector->HandleMeasurementNotification(0, QJLocationProvider_Type::kNotificationGnssMeasurementData,
                                                 {});
        QJGpsAssistant_Type::DirectionOfTravelAssistance road;
        road.azimuth = 271;
        road.isBridge = true;
        collector->HandleMapVectorDirectionOfTravelNotification(
            7, QJGpsAssistant_Type::kNotificationDirectionOfTravel,
            QJGpsAssistant_Type::NotificationData::of(road));
        collector->HandleMapVectorDirectionOfTravelNotification(
            7, QJGpsAssistant_Type::kNotificationVehicleSpeed, {});
    });
    // A measurement notification without its data is an error of the sender, logged as one.
    EXPECT_EQ(log.count("Heron: missing gnss meas data", {.type = kPVLogTypeError}), 1u);
    const auto records = closeAndRead();
    int ticks = 0, motion = 0, stepRecords = 0, environment = 0, roads = 0;
    for (const auto& r : records) {
        ticks += r.private_data_capture().has_timer();
        motion += r.private_data_capture().has_motion_state();
        stepRecords += r.private_data_capture().has_step_count() &&
                       r.private_data_capture().step_count().step_count_entry().count() == 42;
        environment += r.private_data_capture().has_signal_environment();
        if (r.private_data_capture().has_map_vector()) {
            ++roads;
            const auto& road = r.private_data_capture().map_vector();
            EXPECT_EQ(road.client(), 7);
            EXPECT_EQ(road.dot_data().course_deg(), 271);
            EXPECT_TRUE(road.dot_data().is_bridge());
            EXPECT_FALSE(road.dot_data().has_speed_mps());
        }
    }
    EXPECT_EQ(roads, 1);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(motion, 1);
    EXPECT_EQ(stepRecords, 1);
    EXPECT_EQ(environment, 1);
    // Disabled, the tick stops: nothing more reaches the (closed) log.
    const std::string path = QJHeronEventSerializer::instance().currentPath();
    const size_t written = readRecords(path).size();
    clock.advance(1);
    pvtest::drain();
    EXPECT_EQ(readRecords(path).size(), written);
}

// A direction of travel made from a fix before the watch slept reaches the collector after it wakes: its
// capture keeps the record's own machine time, which sleep does not move.
TEST_F(HeronTest, DirectionOfTravelKeepsItsMachineTimeAcrossSleep) {
    clock.advance(3600); // awake an hour: every time below is well past zero
    make(true);
    enable();
    QJGpsAssistant_Type::DirectionOfTravelAssistance road;
    road.machTime = QJCommonGetMachAbsoluteTimeSeconds();
    road.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
    clock.sleep(600);
    clock.advance(0.05);
    onSilo([&] {
        collector->HandleMapVectorDirectionOfTravelNotification(
            7, QJGpsAssistant_Type::kNotificationDirectionOfTravel,
            QJGpsAssistant_Type::NotificationData::of(road));
    });
    int roads = 0;
    for (const auto& r : closeAndRead()) {
        if (!r.private_data_capture().has_map_vector())
            continue;
        ++roads;
        const auto& time = r.private_data_capture().map_vector().dot_data().applicable_time();
        EXPECT_DOUBLE_EQ(time.mach_absolute_time_s(), road.machTime);
    }
    EXPECT_EQ(roads, 1);
}

// The location controller disables the collector on its silo while the motion thread may just have
// handed a full batch to that silo: the batch arrives after the disable and must not start a new log
// file of its own (the next recording period is to start one).
TEST_F(HeronTest, ABatchHandedOnBeforeADisableIsNotRecordedAfterIt) {
    QJAccelerometer* accelerometer = QJAccelerometer::instance();
    ASSERT_TRUE(accelerometer) << "the test hardware has an accelerometer";
    make(true);
    enable();
    QJAccelerometer::Sample sample{};
    auto tenSamples = [&] {
        QJMotionCore::runSync([&] {
            for (int i = 0; i < 10; ++i)
                accelerometer->notifyClients(0, &sample, sizeof sample);
        });
    };
    // A batch while recording, flushed by a close so that it can be counted.
    auto closeLog = [&] { onSilo([&] { QJHeronEventSerializer::instance().close(); }); };
    auto batches = [](const std::string& path) {
        return std::ranges::count_if(readRecords(path),
                                     [](const auto& r) { return r.private_data_capture().has_accel(); });
    };
    tenSamples();
    pvtest::drain();
    closeLog();
    const std::string before = QJHeronEventSerializer::instance().currentPath();
    ASSERT_FALSE(before.empty());
    const auto earlier = batches(before);
    ASSERT_GE(earlier, 1);
    onSilo([&] {
        // The batch is posted to this silo and runs after this turn, that is after the disable.
        tenSamples();
        collector->DisableHeron();
    });
    pvtest::drain();
    closeLog();
    const std::string after = QJHeronEventSerializer::instance().currentPath();
    EXPECT_EQ(batches(after), after == before ? earlier : 0);
}

} // namespace

// The platform learns of a wake from the first reading of the clocks after it, so a receipt time read on
// its own before that reading counted as before the wake and lost its continuous and absolute times. Here
// the wake is the return from a slept virtual clock to the real ones with the readings on the virtual
// clock remembered (the boot clock's lead over the monotonic one changes there, as at a wake): the first
// tick on the real clocks is received with all three.
TEST(HeronWake, TheFirstTickAfterAWakeKeepsAllThreeReceiptTimes) {
    herontest::sharedRoot();
    QJPlatformInfo::resetCachesForTesting(80);
    auto silo = QJDispatchSilo::create("test.heron.wake");
    auto universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::unique_ptr<QJHeronDataCollector> collector;
    pvtest::drain();
    PVVirtualClock::enable();
    PVClockForgetReadingsForTesting();
    QJDaemonSettings::instance()->set("EnableHeronRecorder", 1);
    silo->sync([&] { collector = std::make_unique<QJHeronDataCollector>(universe); });
    QJDaemonSettings::instance()->remove("EnableHeronRecorder");
    PVVirtualClock::sleep(3600);
    silo->sync([&] { collector->HandleTimer(); });
    pvtest::drain();
    PVVirtualClock::disable();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    silo->sync([&] { collector->HandleTimer(); });
    const std::string path = QJHeronEventSerializer::instance().currentPath();
    silo->sync([&] { collector.reset(); });
    pvtest::drain();
    PVClockForgetReadingsForTesting();
    QJHeronEventSerializer::instance().close(); // the next test starts its own file
    QJPlatformInfo::resetCachesForTesting();
    ASSERT_FALSE(path.empty());
    const auto records = readRecords(path);
    ASSERT_FALSE(records.empty());
    ASSERT_TRUE(records.back().private_data_capture().has_timer());
    const auto& receipt = records.back().private_data_capture().timer().event_receipt_time();
    EXPECT_TRUE(receipt.has_mach_absolute_time_s());
    EXPECT_TRUE(receipt.has_mach_continuous_time_s());
    EXPECT_TRUE(receipt.has_pv_absolute_time_s());
    EXPECT_FALSE(log.contains("conversion failed"));
}
