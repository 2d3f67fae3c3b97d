// The motion logger's service and coprocessor sources: which settings register what, and what each
// notification writes to both logs (the binary log read back through the record types, the
// motion-sensor log through JXMsl::Reader).
#include "Daemon/Motion/Utilities/QJMotionLogger.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"
#include "Platform/LocationFramework/PVFakeLocationFramework.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslCalorimetryWorkout.h"
#include "Shared/Motion/Msl/JXMslCompassDeviceMotion.h"
#include "Shared/Motion/Msl/JXMslFitnessStatus.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslInEar.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"
#include "Shared/Motion/Notifiers/QJAccessoryMonitor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using Logger = QJMotionLogger;

// Work here runs in two contexts. The logger is built, called and destroyed on its silo, while the
// notifiers it listens to are created, counted and made to publish through QJMotionCore::runSync.
// The helpers drain after a hop, so that work queued by one side has run before a test reads a
// log. Most tests call the logger's handlers directly, and others publish through a notifier to
// cover the subscription as well. The two log captures collect what comes out.
class QJMotionLoggerSourcesTests : public pvtest::VirtualClockTest {
protected:
    // The hardware is pinned before anything reads the platform information. The service map is
    // left empty, with misses treated as unsupported, so the tests hand service notifications to
    // the logger themselves.
    QJMotionLoggerSourcesTests() {
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(98));
        vendor->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorUnsupported);
        QJMotionCore::runSync([this] {
            // A plain notifier covering the coprocessor's whole range of notification numbers
            // takes the coprocessor's place, so a test can publish a sample with notifyClients.
            coprocessor = std::make_unique<QJMotionNotifier>("QJMotionLoggerTestCoprocessor",
                                                             QJMotionCoprocessorInterface::kNotificationCount);
            deviceMotion = std::make_unique<QJDeviceMotion>(QJDeviceMotion::Environment{});
            accessoryAccelerometer = std::make_unique<QJAccessoryAccelerometer>();
            accessoryProximity = std::make_unique<QJAccessoryProximity>();
            accessoryMonitor = std::make_unique<QJAccessoryMonitor>();
        });
    }
    // The order matters: the logger was given raw pointers to the notifiers, so it goes first, on
    // its own silo. The drain lets work still queued finish, and then the notifiers are destroyed
    // on the context that created them. Destroying them first would leave the logger with dangling
    // pointers.
    ~QJMotionLoggerSourcesTests() override {
        silo->sync([this] { logger.reset(); });
        pvtest::drain();
        QJMotionCore::runSync([this] {
            deviceMotion.reset();
            coprocessor.reset();
            accessoryAccelerometer.reset();
            accessoryProximity.reset();
            accessoryMonitor.reset();
        });
        // Undoes the pinned hardware and forgets what was read from a device profile, so neither
        // carries over into the next test.
        QJPlatformInfo::resetCachesForTesting();
    }
    // Builds the logger on its silo from the five doubles. The settings go in as a pointer, so a
    // caller passing its own must reset the logger before that object leaves scope, as the looping
    // tests do at the end of each round.
    void make(const QJMotionSettings* given = nullptr) {
        QJMotionLogger::Sources sources;
        sources.coprocessor = coprocessor.get();
        sources.deviceMotion = deviceMotion.get();
        // The accessory notifiers return none on a watch: these doubles stand for a platform with them.
        sources.accessoryAccelerometer = accessoryAccelerometer.get();
        sources.accessoryProximity = accessoryProximity.get();
        sources.accessoryMonitor = accessoryMonitor.get();
        // Without an argument the fixture's own settings are used, so a test has to put its keys
        // there before calling make().
        const QJMotionSettings* s = given ? given : &settings;
        silo->sync([&] { logger = std::make_unique<QJMotionLogger>(universe, sources, s); });
        // Lets whatever the construction queued run, so registrations and spectator counts can be
        // read as soon as make() returns.
        pvtest::drain();
    }
    // Runs a block on the logger's silo and then drains, so a test can look at the logs right
    // after the call.
    void onSilo(const std::function<void()>& f) {
        silo->sync(f);
        pvtest::drain();
    }
    // Copies the list out while on the silo. Entries read "name:notification number", and the
    // tests compare whole vectors, so the order of registration counts too.
    std::vector<std::string> registrations() {
        std::vector<std::string> out;
        onSilo([&] { out = logger->registrations(); });
        return out;
    }
    // Counts spectators, not ordinary clients. The number is read on the motion core, where the
    // notifier lives.
    ssize_t spectators(int notification) {
        ssize_t n = 0;
        QJMotionCore::runSync([&] { n = coprocessor->numberOfSpectators(notification); });
        return n;
    }

    // The captures are declared first, so they exist before the notifiers, the silo and the
    // logger, and members being destroyed in reverse order, they also outlive them.
    qjtest::JXMslLoggerCapture msl;
    qjtest::QJBinaryLogCapture binaryLog;
    QJFakeMotionSettings settings;
    std::unique_ptr<QJMotionNotifier> coprocessor;
    std::unique_ptr<QJDeviceMotion> deviceMotion;
    std::unique_ptr<QJAccessoryAccelerometer> accessoryAccelerometer;
    std::unique_ptr<QJAccessoryProximity> accessoryProximity;
    std::unique_ptr<QJAccessoryMonitor> accessoryMonitor;
    // The vendor and the silo have to stay above the universe, whose initializer uses both.
    // Members are initialized in declaration order, so moving the universe up would hand it
    // pointers that are not yet set.
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("QJMotionLoggerSourcesTestSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    // Null until a test builds it. Some tests assign it directly instead of using make(), and the
    // destructor still resets it on the silo.
    std::unique_ptr<QJMotionLogger> logger;
};

// Which settings register what; the elevation keys exclude each other, active first.
TEST_F(QJMotionLoggerSourcesTests, SettingsRegisterTheirNotifications) {
    // The keys are each set to true, and the second list is the exact registration list expected,
    // in order.
    struct Case {
        std::vector<const char*> keys;
        std::vector<std::string> registered;
    };
    // The first row shows that default settings register nothing. With both elevation keys only
    // number 3 appears, while the spectator key alone gives 7. A single key can also lead to two
    // registrations, as the heart-rate row shows with 5 and 6.
    const std::vector<Case> cases = {
        {{}, {}},
        {{"MotionLoggerLogBodyMetrics"}, {"QJVerbenametryNotifier:2"}},
        {{"MotionLoggerLogElevationChangeEntryActive", "MotionLoggerLogElevationChangeEntrySpectator"},
         {"QJOdometerNotifier:3"}},
        {{"MotionLoggerLogElevationChangeEntrySpectator"}, {"QJOdometerNotifier:7"}},
        {{"MotionLoggerLogCoarseElevationChange", "MotionLoggerLogOdometerSpectator"},
         {"QJOdometerNotifier:5", "QJOdometerNotifier:4"}},
        {{"MotionLoggerLogHeartRateSpectator"}, {"QJMarigoldNotifier:5", "QJMarigoldNotifier:6"}},
        {{"MotionLoggerLogBTVehicleConnections"}, {"QJVehicleConnectionNotifier:0"}},
        {{"MotionLoggerLogWifiLocation"}, {"QJLocationController:22", "QJLocationController:5"}},
        {{"MotionLoggerLogMotionStateHints"}, {"QJMotionState:5", "QJMotionState:6"}},
        {{"MotionLoggerLogWatchOrientationSettings"},
         {"QJWatchOrientationSettingsNotifier:0", "QJWatchOrientationSettingsNotifier:1"}},
    };
    // Each round starts from fresh settings and a fresh logger, so a key from one row cannot add
    // to the registrations of the next.
    for (const Case& c : cases) {
        QJFakeMotionSettings only;
        for (const char* key : c.keys)
            only.put(key, true);
        make(&only);
        EXPECT_EQ(registrations(), c.registered) << (c.keys.empty() ? "defaults" : c.keys[0]);
        // The logger holds a pointer to this round's settings, so it has to go before they leave
        // scope.
        onSilo([&] { logger.reset(); });
    }
}

// Raw GNSS: the leech between sessions, the mediated source while switched on (internal builds), the
// leech again after a disable.
TEST_F(QJMotionLoggerSourcesTests, RawLocationsSwitchBetweenTheLeechAndTheMediatedSource) {
    // The profile is written under the log capture's root. The fixture's constructor has already
    // filled the platform caches by resetting them for the pinned hardware, so they are reset
    // again below to take up the new answer.
    pvtest::writeDeviceProfile(
        msl.root(), PVDictionary::create({{"Answers", PVDictionary::create({{"InternalBuild", PVBoolean::create(true)}})}}));
    QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(98));
    // The expected switch to the other source depends on the internal build, so a profile that was
    // not picked up stops the test here instead of showing up as a confusing registration
    // mismatch.
    ASSERT_TRUE(QJPlatformInfo::isInternalBuild());
    settings.put("MotionLoggerLogRawGPS", true);
    // With this key the logger is not switched on by its construction, which is what makes the
    // first check see the state between sessions.
    settings.put("MotionLoggerOnlyLogSensorsInSession", true);
    make();
    EXPECT_EQ(registrations(), std::vector<std::string>{"MotionCalibration:5"});
    onSilo([&] { logger->enableRuntimeSwitchableLogging(); });
    // The whole list is compared, so this also proves that number 5 was dropped when number 0 was
    // registered. The two are not held together.
    EXPECT_EQ(registrations(), std::vector<std::string>{"MotionCalibration:0"});
    onSilo([&] { logger->disableRuntimeSwitchableLogging(); });
    EXPECT_EQ(registrations(), std::vector<std::string>{"MotionCalibration:5"});
}

// Each notification writes its binary record and its item; a handled number it does not log writes
// neither.
TEST_F(QJMotionLoggerSourcesTests, EachNotificationReachesBothLogs) {
    // Without an active motion-sensor log no items could appear, and the rows below would fail for
    // a reason unrelated to the logger.
    ASSERT_TRUE(msl.active());
    make();
    // One location shared by the raw and the batched row. The rows capture it by reference, which
    // works because it lives until the end of the test.
    QJDaemonLocation fix;
    fix.coordinate = {37.5, -122.25};
    fix.horizontalAccuracy = 5;
    fix.speed = 3;
    fix.timestamp = 1000;
    fix.type = 1;
    // The private half is given to the raw row only. The batched row has no such data and checks
    // what the item then holds.
    QJDaemonLocationPrivate fixPrivate;
    fixPrivate.odometer = 42;
    fixPrivate.undulationModel = 2;
    // One row per notification. The binary list names exactly the records the call must add, and
    // the item check looks at the newest motion-sensor item. The two are independent: a row may
    // expect an item and no record.
    struct Case {
        const char* name;
        std::function<void()> notify;
        std::vector<std::string> binary; // type names, in order
        std::function<bool(const JXMsl::Item&)> item; // null: no item
    };
    const std::vector<Case> cases = {
        {"elevation",
         [&] {
             QJOdometerNotifier_Type::NotificationData d;
             d.elevation.elevationAscended = 300, d.elevation.source = 1;
             logger->onOdometerNotification(QJOdometerNotifier_Type::kNotificationElevation, d);
         },
         {"ElevationChange"},
         [](const JXMsl::Item& i) { return i.elevationChange && i.elevationChange->elevationAscended == 300; }},
        {"elevation spectator",
         [&] {
             // An empty notification is still logged: zero elevation is written as a record and an
             // item, not skipped.
             logger->onOdometerNotification(QJOdometerNotifier_Type::kNotificationElevationSpectator, {});
         },
         {"ElevationChange"},
         [](const JXMsl::Item& i) { return i.elevationChange != nullptr; }},
        {"odometer",
         [&] {
             QJOdometerNotifier_Type::NotificationData d;
             d.odometer.distance = 12.5, d.odometer.groundAltitude = 30;
             logger->onOdometerNotification(QJOdometerNotifier_Type::kNotificationCyclingSpectator, d);
         },
         {"OdometerWithAltitude"},
         [](const JXMsl::Item& i) {
             // The distance sits in a nested base message and the altitude in the outer one, so
             // the nested pointer is tested before it is read.
             return i.odometerWithAltitude && i.odometerWithAltitude->super &&
                    i.odometerWithAltitude->super->distance == 12.5 && i.odometerWithAltitude->groundAltitude == 30;
         }},
        {"coarse elevation",
         [&] {
             QJOdometerNotifier_Type::NotificationData d;
             d.coarseElevation.elevationAscended = 2;
             logger->onOdometerNotification(QJOdometerNotifier_Type::kNotificationCoarseElevation, d);
         },
         {"CoarseElevationChange"},
         [](const JXMsl::Item& i) {
             return i.coarseElevationChange && i.coarseElevationChange->elevationAscended == 2;
         }},
        {"significant elevation",
         [&] { logger->onOdometerNotification(QJOdometerNotifier_Type::kNotificationSignificantElevation, {}); },
         {},
         nullptr},
        {"raw heart rate",
         [&] {
             QJMarigoldNotifier_Type::NotificationData d;
             d.marigold.heartRate = 72, d.marigold.context = 3;
             logger->onMarigoldNotification(QJMarigoldNotifier_Type::kNotificationRaw, d);
         },
         {"StreamingHeartRateData"},
         [](const JXMsl::Item& i) {
             // Heart rate and context are both in the nested base message, so that pointer is
             // checked first.
             return i.streamingHeartRateData && i.streamingHeartRateData->super &&
                    i.streamingHeartRateData->super->heartRate == 72 && i.streamingHeartRateData->super->context == 3;
         }},
        {"heart-rate statistic",
         [&] {
             QJMarigoldNotifier_Type::NotificationData d;
             // The statistic goes to the motion-sensor log alone: the row expects an item with 58
             // beats and no binary record.
             d.healthStatistic.beatsPerMinute = 58;
             logger->onMarigoldNotification(QJMarigoldNotifier_Type::kNotificationHealthStatistic, d);
         },
         {},
         [](const JXMsl::Item& i) { return i.marigoldVitaraData && i.marigoldVitaraData->hr == 58; }},
        {"vehicle connection",
         [&] {
             // The -1 given as the second value is expected to come out as a connection that is
             // up.
             logger->onVehicleConnectionNotification(0, {100, -1});
         },
         {"BTConnection"},
         [](const JXMsl::Item& i) { return i.bTConnection && i.bTConnection->fConnected; }},
        {"raw location",
         [&] {
             QJLocationProvider_Type::NotificationData d;
             d.location = fix, d.locationPrivate = fixPrivate;
             logger->onLocationNotification(QJLocationProvider_Type::kNotificationLocationLeech, d);
         },
         {"MotionGPSLocation"},
         [](const JXMsl::Item& i) {
             // Latitude comes from the location itself, the odometer and undulation model from its
             // private half, so the check proves that both parts are used.
             return i.motionGPSLocation && i.motionGPSLocation->latitude == 37.5 &&
                    i.motionGPSLocation->odometer == 42 && i.motionGPSLocation->undulationModel == 2;
         }},
        {"batched Wi-Fi locations",
         [&] {
             QJLocationProvider_Type::NotificationData d;
             // Two locations in one batch must give two records, hence the type name twice in the
             // list below.
             d.batchedLocations = std::make_shared<QJBatchedLocations>(std::vector<QJDaemonLocation>{fix, fix});
             logger->onDavezadaZerivedNotification(QJLocationProvider_Type::kNotificationWifiLocationBatched, d);
         },
         {"MotionWifiLocation", "MotionWifiLocation"},
         [](const JXMsl::Item& i) {
             // Without private data the odometer is left unset, while the undulation model is
             // filled with -1 converted to unsigned, that is 4294967295.
             return i.motionWifiLocation && i.motionWifiLocation->super &&
                    !i.motionWifiLocation->super->has.odometer &&
                    i.motionWifiLocation->super->undulationModel == uint32_t(-1);
         }},
        {"vibration",
         [&] {
             logger->onMotionStateUpdate(QJMotionState_Type::kNotificationVibration,
                                         QJMotionState_Type::inducedMotionData(true));
         },
         {"VibrationEvent"},
         [](const JXMsl::Item& i) { return i.vibrationEvent && i.vibrationEvent->isDeviceVibrating; }},
        {"touch",
         [&] {
             // The second argument, 77, has to come back as the item's time stamp.
             logger->onMotionStateUpdate(QJMotionState_Type::kNotificationTouch,
                                         QJMotionState_Type::inducedMotionData(true, 77));
         },
         {"TouchJuniperEmu"},
         [](const JXMsl::Item& i) { return i.touchJuniperEmu && i.touchJuniperEmu->timestamp == 77; }},
        {"motion state",
         [&] {
             QJMotionCoprocessorInterface::MotionState u;
             u.motionType = 4, u.isMoving = true, u.startTimeMicroseconds = 9;
             logger->onMotionStateNotification(u);
         },
         {"MotionStateUpdate"},
         [](const JXMsl::Item& i) {
             // A state that came without a sequence number must leave that field unset, rather
             // than write a zero that looks like a real one.
             return i.motionStateUpdate && i.motionStateUpdate->motionType == 4 && i.motionStateUpdate->isMoving == 1 &&
                    i.motionStateUpdate->startTime == 9u && !i.motionStateUpdate->has.seq;
         }},
    };
    // Both logs keep growing across the rows, so the sizes before each call mark where that row's
    // own output starts.
    for (const Case& c : cases) {
        const size_t recordsBefore = binaryLog.records().size();
        const size_t itemsBefore = msl.items().size();
        onSilo(c.notify);
        std::vector<std::string> names;
        const auto records = binaryLog.records();
        // Collects the names of the new records alone. If three records were there before and the
        // batched row adds two, the loop reads indexes 3 and 4.
        for (size_t i = recordsBefore; i < records.size(); ++i)
            names.push_back(records[i]->typeName());
        EXPECT_EQ(names, c.binary) << c.name;
        const auto items = msl.items();
        // For a row without an item check the count must not have moved, and there is no new item
        // to look at.
        if (!c.item) {
            EXPECT_EQ(items.size(), itemsBefore) << c.name;
            continue;
        }
        // Has to be fatal: with no new item, back() would return an earlier row's item, or be
        // undefined on an empty list.
        ASSERT_GT(items.size(), itemsBefore) << c.name;
        // Looks at the newest item alone, so for the batched row this is the item of the second
        // location.
        EXPECT_TRUE(c.item(*items.back())) << c.name;
    }
}

// A Wi-Fi location with its derived speed is logged only when that speed is the one in use (source 2).
TEST_F(QJMotionLoggerSourcesTests, AWifiLocationWithAnotherSpeedSourceWritesNothing) {
    make();
    QJLocationProvider_Type::NotificationData d;
    d.location.coordinate = {37.5, -122.25};
    d.location.horizontalAccuracy = 5;
    d.location.speed = 2; // the fix's own speed: source 1
    d.location.type = 1;
    // A derived speed of 1.5 is supplied beside the location's own speed of 2. Since the
    // location's own speed is the one in use, the derived data must not lead to a record.
    d.davezadaZerivedSpeed = {1.5, 800, 0.25};
    onSilo([&] { logger->onDavezadaZerivedNotification(QJLocationProvider_Type::kNotificationLocationLeech, d); });
    EXPECT_TRUE(binaryLog.recordsOf<QJBinaryLogTypes::MotionWifiLocation>().empty());
}

// Unchanged body metrics or orientation write nothing; an enable logs the next value again.
TEST_F(QJMotionLoggerSourcesTests, UnchangedBodyMetricsAndOrientationWriteNothing) {
    // The test depends on the logger remembering the last values it logged, so the order of the
    // sends below is part of it.
    make();
    QJVerbenametryNotifier_Type::NotificationData metrics;
    // Taken from the logger itself, so the first send matches its starting values even if those
    // defaults change later.
    metrics.bodyMetrics = QJMotionLogger::defaultBodyMetrics();
    QJWatchOrientationSettingsNotifier_Type::NotificationData orientation;
    orientation.wrist = 2, orientation.crown = 2;
    orientation.wristState.onWristState = 0;
    // Sends the current values of both variables, captured by reference, and passes the same
    // orientation under notification numbers 0 and 1.
    auto send = [&] {
        onSilo([&] {
            logger->onCalorieUpdate(QJVerbenametryNotifier_Type::kNotificationBodyMetrics, metrics);
            logger->onWatchOrientationSettingsNotification(0, orientation);
            logger->onWatchOrientationSettingsNotification(1, orientation);
        });
    };
    send(); // the defaults the cache starts from
    EXPECT_TRUE(binaryLog.records().empty());
    // From here on every value sent differs from the starting ones, so the next send has something
    // to write.
    metrics.bodyMetrics.weightKg = 70;
    orientation.wrist = 0, orientation.crown = 1;
    orientation.wristState.onWristState = 1;
    send();
    // Repeats the same values. The two sends make four orientation calls and two metrics calls,
    // yet one record of each kind is expected.
    send();
    EXPECT_EQ(binaryLog.typeNames(), (std::vector<std::string>{"BodyMetrics", "WatchOrientationSettings"}));
    // Adds one for each item that carries an on-wrist state, since a true comparison counts as 1.
    size_t onWrist = 0;
    for (const auto& item : msl.items())
        onWrist += item->watchOnWristState != nullptr;
    EXPECT_EQ(onWrist, 1u);
    // Switching on makes the logger forget what it last wrote, so the unchanged weight of 70 is
    // logged a second time and a new session starts with a full set of values.
    onSilo([&] { logger->enableRuntimeSwitchableLogging(); });
    send();
    EXPECT_EQ(binaryLog.recordsOf<QJBinaryLogTypes::BodyMetrics>().size(), 2u);
    // Copied into a local first because EXPECT_EQ takes its arguments by reference; the copy gives
    // it an ordinary float to refer to. Other tests here do the same with record fields.
    const auto weight = binaryLog.recordsOf<QJBinaryLogTypes::BodyMetrics>()[1].weightKG;
    EXPECT_EQ(weight, 70.0f);
}

// The coprocessor streams: motion state while switched on, baseband speed always, with the sample's own
// record time.
TEST_F(QJMotionLoggerSourcesTests, CoprocessorStreamsAreSpectatorsAndBasebandSpeedKeepsItsTime) {
    settings.put("MotionLoggerLogMotionState", true);
    settings.put("MotionLoggerLogBasebandSpeed", true);
    // The capture has to exist before make(), since the line checked below is written while the
    // logger is being built.
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    make();
    // The logger must appear as a spectator of both streams.
    EXPECT_EQ(spectators(QJMotionCoprocessorInterface::kMotionState), 1);
    EXPECT_EQ(spectators(QJMotionCoprocessorInterface::kBasebandSpeed), 1);
    EXPECT_TRUE(log.contains("Logging baseband speed"));
    QJMotionCore::runSync([&] {
        QJMotionCoprocessorInterface::BasebandSpeed s;
        // The two times differ on purpose, so the checks can tell which one ended up where.
        s.timestamp = 12.75, s.startTime = 5000, s.speedRange = 7;
        coprocessor->notifyClients(QJMotionCoprocessorInterface::kBasebandSpeed, &s, sizeof s);
    });
    pvtest::drain();
    // The sample was published on the motion core and is handled on the silo. Passing through the
    // silo once more after the drain makes sure it has been handled before the logs are read.
    onSilo([] {});
    const auto speeds = binaryLog.recordsOf<QJBinaryLogTypes::BasebandSpeed>();
    ASSERT_EQ(speeds.size(), 1u);
    const double time = speeds[0].Time;
    const uint8_t range = speeds[0].speedRange;
    // The record takes the start time, 5000, and not the time stamp of 12.75.
    EXPECT_EQ(time, 5000);
    EXPECT_EQ(range, 7);
    const auto items = msl.items();
    ASSERT_FALSE(items.empty());
    ASSERT_TRUE(items.back()->basebandSpeed);
    // The item keeps both times: the time stamp cut from 12.75 to the whole number 12, and the
    // start time as the item's own time.
    EXPECT_EQ(items.back()->basebandSpeed->timestamp, 12u);
    EXPECT_EQ(items.back()->cftime, 5000);

    // Disable ends the motion state; the baseband speed stays.
    onSilo([&] { logger->disableRuntimeSwitchableLogging(); });
    EXPECT_EQ(spectators(QJMotionCoprocessorInterface::kMotionState), 0);
    EXPECT_EQ(spectators(QJMotionCoprocessorInterface::kBasebandSpeed), 1);
}

// Variant 0 logs no device motion whatever the interval; variant 15 also follows the geomagnetic model.
TEST_F(QJMotionLoggerSourcesTests, TheDeviceMotionVariantChoosesWhatIsLogged) {
    // The second field says whether the sensor fusion line must be logged, the third whether the
    // geomagnetic model must be registered.
    struct Case {
        int variant;
        bool dispatcher;
        bool model;
    };
    for (const Case& c : {Case{0, false, false}, Case{3, true, false}, Case{15, true, true}}) {
        QJFakeMotionSettings only;
        // The interval is the same in every round, so a difference in the result can come from the
        // variant alone.
        only.put("MotionLoggerDeviceMotionLoggingInterval", 0.01);
        only.put("MotionLoggerLogDeviceMotionVariant", int64_t(c.variant));
        // A new capture for each round, so a line logged for an earlier variant cannot satisfy the
        // check.
        pvtest::LogCapture log({}, kPVLogTypeInfo);
        make(&only);
        EXPECT_EQ(log.contains("Logging sensor fusion variant, " + std::to_string(c.variant)), c.dispatcher)
            << c.variant;
        const auto r = registrations();
        // Searches for one entry instead of comparing the whole list, because the question here is
        // just whether the model is followed.
        EXPECT_EQ(std::find(r.begin(), r.end(), "QJGeomagneticModelProvider:0") != r.end(), c.model) << c.variant;
        onSilo([&] { logger->disableRuntimeSwitchableLogging(); });
        // The model subscription lasts only while logging is switched on: for variant 15 it was in
        // the list above and must be gone after the disable.
        EXPECT_TRUE(registrations().empty()) << c.variant;
        onSilo([&] { logger.reset(); });
    }
}

// The true heading: the magnetic heading plus the model's declination, wrapped once into [0, 360);
// -1 for a negative heading; no declination before a model with a time stamp arrives.
TEST_F(QJMotionLoggerSourcesTests, TheTrueHeadingAddsTheDeclinationAndWraps) {
    // This variant makes the logger follow the geomagnetic model, and it is also the number the
    // records must carry.
    settings.put("MotionLoggerLogDeviceMotionVariant", int64_t(15));
    make();
    struct Case {
        float heading;
        double declination;
        double modelTime;
        float trueHeading;
    };
    // Row by row: 350 + 15 = 365 wraps to 5; 5 - 10 = -5 wraps to 355; a model time of 0 still
    // counts, so 100 + 20 = 120; a model time of -1 does not, so the heading stays 100; a heading
    // of -1 stays -1 although a valid model is present.
    const Case cases[] = {
        {350, 15, 10, 5}, {5, -10, 10, 355}, {100, 20, 0, 120}, {100, 20, -1, 100}, {-1, 20, 10, -1},
    };
    for (const Case& c : cases) {
        QJGeomagneticModelProvider_Type::NotificationData model;
        model.declination = c.declination, model.timestamp = c.modelTime;
        // The model has to arrive before the sample, because the heading is worked out with the
        // latest model. Each row replaces the previous one, which is why the declination of 20 is
        // dropped again in the fourth row.
        onSilo([&] { logger->onGeomagneticModelNotification(0, model); });
        QJDeviceMotion::Sample sample;
        sample.heading = c.heading;
        sample.quaternion[0] = 0.5;
        // Called as the notifier's callback would be, on the motion core, with the logger passed
        // as the context pointer.
        QJMotionCore::runSync([&] { QJMotionLogger::onDeviceMotionSample(&sample, logger.get()); });
        const auto records = binaryLog.recordsOf<QJBinaryLogTypes::DeviceMotion>();
        // Fatal, because back() on an empty list is undefined.
        ASSERT_FALSE(records.empty());
        const float trueHeading = records.back().trueheading;
        const int32_t variant = records.back().variant;
        EXPECT_EQ(trueHeading, c.trueHeading) << c.heading << " " << c.declination;
        EXPECT_EQ(variant, 15);
        const auto items = msl.items();
        ASSERT_TRUE(!items.empty() && items.back()->deviceMotion);
        EXPECT_EQ(items.back()->deviceMotion->trueHeading, c.trueHeading);
        // The first quaternion element is the W component in the item, so a mix-up of the order
        // would show here.
        EXPECT_EQ(items.back()->deviceMotion->quaternionW, 0.5);
        EXPECT_FALSE(items.back()->deviceMotion->has.isGyroOn);
    }
}

// Wi-Fi: an association change writes the facade's state; a scan without a result is still one item,
// with no entry; access points are logged by the hash of their address.
TEST_F(QJMotionLoggerSourcesTests, WifiAssociationAndScansReachTheLogs) {
    // The same address appears as "0:11:22:33:44:55" in the Wi-Fi scan test, which expects this
    // very number in the logged entry. Change the hash and both tests have to change.
    EXPECT_EQ(QJMotionLogger::accessPointIdentity(0x001122334455ull), 1763532129u);
    EXPECT_EQ(QJMotionLogger::accessPointIdentity(0), 0u);
    settings.put("MotionLoggerLogWifiAssociation", true);
    settings.put("MotionLoggerLogWifiScan", true);
    make();
    // Two keys are set, but the list shows a single entry, and that one is still there after the
    // disable below.
    EXPECT_EQ(registrations(), std::vector<std::string>{"QJWifiService:3"});
    onSilo([&] {
        logger->onWifiNotification(QJWifiService_Type::kNotificationLinkStatus, {});
        logger->onWifiNotification(QJWifiService_Type::kNotificationPower, {}); // not logged
        logger->onWifiScanNotification(QJWifiService_Type::kNotificationScan, {});
    });
    // The empty link-status notification must give one record saying that Wi-Fi is not associated,
    // and the power notification must add none.
    const auto associations = binaryLog.recordsOf<QJBinaryLogTypes::MotionWifiAssociation>();
    ASSERT_EQ(associations.size(), 1u);
    const uint8_t associated = associations[0].isWifiAssociated;
    EXPECT_EQ(associated, 0);
    const auto items = msl.items();
    // The exact count matters: one item for the link status and one for the scan, in that order. A
    // third would mean that the power notification was logged.
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[0]->motionWifiAssociation);
    ASSERT_TRUE(items[1]->wifiScanResults);
    EXPECT_TRUE(items[1]->wifiScanResults->entries.empty());
    // The scan subscription stays through a disable.
    onSilo([&] { logger->disableRuntimeSwitchableLogging(); });
    EXPECT_EQ(registrations(), std::vector<std::string>{"QJWifiService:3"});
}

// The remote's lite streams: five spectators; the accelerometer's sensor time in microseconds becomes
// seconds while the fused sample's stays the raw count; the on-start record gives the gyro bias and the
// compass calibration.
TEST_F(QJMotionLoggerSourcesTests, LiteStreamsOfTheRemoteReachBothLogs) {
    // The service gets settings of its own, so the debug key set for the logger is not in them.
    // They are declared before the service, which receives a pointer to them, and so outlive it.
    QJFakeMotionSettings quiet;
    std::unique_ptr<QJDeviceMotionLiteService> lite;
    QJMotionCore::runSync([&] {
        lite = std::make_unique<QJDeviceMotionLiteService>(QJIoHidInterface::instance(), [] { return false; },
                                                           &quiet);
    });
    settings.put("MotionLoggerLogSTBRemoteDebug", true);
    QJMotionLogger::Sources sources;
    sources.deviceMotionLite = lite.get();
    // Built by hand because make() passes the fixture's doubles and no lite service. The other
    // sources stay at their defaults.
    silo->sync([&] { logger = std::make_unique<QJMotionLogger>(universe, sources, &settings); });
    ssize_t spectating = 0;
    QJMotionCore::runSync([&] {
        // Adds up the spectators of the five streams. The check is on the sum, which must be 5.
        for (int n : {9, 4, 5, 6, 0})
            spectating += lite->numberOfSpectators(n);
    });
    EXPECT_EQ(spectating, 5);

    QJMotionLogger::OnStartMessage start;
    // Copies the four bytes with memcpy because offsets such as 25 are not aligned for a float.
    auto put = [&](size_t offset, float v) { std::memcpy(start.bytes + offset, &v, 4); };
    const uint32_t startTime = 1234;
    std::memcpy(start.bytes + 17, &startTime, 4);
    put(25, 0.5f);                          // gyro bias x
    put(37, 2.0f), put(53, 4.0f), put(69, 8.0f); // m0, m4, m8
    // With 2, 4 and 8 on the diagonal, each quotient is one half: 1/2, 2/4 and 4/8. The
    // calibration's bias is expected as its negative, -0.5, on the axes checked below.
    put(73, 1.0f), put(77, 2.0f), put(81, 4.0f); // m9, m10, m11
    put(105, 0.75f);
    start.bytes[126] = 2; // coverage invalid
    QJDeviceMotionLiteService::AccelSample accel;
    // 2500000 microseconds must be logged as 2.5 seconds. The time stamp of 77 is there to show up
    // if the wrong field is used.
    accel.sensorTime = 2500000, accel.timestamp = 77, accel.x = 1;
    QJMotionTypeDeviceMotionLite fused;
    // The two status bytes are joined with the high one on top: 0x04 and 1 give 0x401.
    fused.timestamp = 777, fused.statusHigh = 0x04, fused.statusLow = 1;
    QJMotionCore::runSync([&] {
        // The handlers get a null context here, so they have to write their records without
        // reaching a logger through it.
        QJMotionLogger::onDeviceMotionLiteStart(&start, nullptr);
        QJMotionLogger::onDeviceMotionLiteAccel(&accel, nullptr);
        QJMotionLogger::onDeviceMotionLite(&fused, nullptr);
    });
    // The single on-start message accounts for the first two records, gyro bias before compass
    // calibration. The item indexes used below follow the same order.
    EXPECT_EQ(binaryLog.typeNames(),
              (std::vector<std::string>{"GyroBiasFit", "CompassCalibration", "Accel", "DeviceMotion"}));
    const auto calibration = binaryLog.recordsOf<QJBinaryLogTypes::CompassCalibration>()[0];
    const float biasX = calibration.biasX, biasZ = calibration.biasZ, coverage = calibration.coverage;
    EXPECT_EQ(biasX, -0.5f);
    EXPECT_EQ(biasZ, -0.5f);
    EXPECT_EQ(coverage, 0.0f);
    const double accelTime = binaryLog.recordsOf<QJBinaryLogTypes::Accel>()[0].timestamp;
    EXPECT_EQ(accelTime, 2.5);
    const auto items = msl.items();
    ASSERT_EQ(items.size(), 4u);
    ASSERT_TRUE(items[0]->gyroBiasFit);
    // Only the x bias was put into the message, so the other two axes must come out as zero.
    EXPECT_EQ(items[0]->gyroBiasFit->intercept, (std::vector<float>{0.5f, 0, 0}));
    ASSERT_TRUE(items[1]->compassCalibration);
    EXPECT_EQ(items[1]->compassCalibration->timestamp, 1234.0);
    EXPECT_EQ(items[1]->compassCalibration->calibrationLevel, 5);
    ASSERT_TRUE(items[3]->deviceMotion);
    // Unlike the accelerometer's time, this one is not divided: 777 in, 777.0 out.
    EXPECT_EQ(items[3]->deviceMotion->timestamp, 777.0);
    EXPECT_EQ(items[3]->deviceMotion->status, 0x401u);
    EXPECT_EQ(items[3]->deviceMotion->magneticFieldCalibrationLevel, 5);

    onSilo([&] { logger->disableRuntimeSwitchableLogging(); });
    QJMotionCore::runSync([&] { spectating = lite->numberOfSpectators(9); });
    EXPECT_EQ(spectating, 0);
    // Both resets are needed here. The service is a local and would be destroyed before the
    // fixture's destructor resets the logger, which holds a raw pointer to it. So the logger goes
    // first, on the silo, and the service after it on the motion core.
    onSilo([&] { logger.reset(); });
    QJMotionCore::runSync([&] { lite.reset(); });
}

// The remote's raw samples as its service publishes them from one fragment of two raw messages: each
// sample is logged at its sensor time (microseconds, in seconds), not at the time stamp of the event
// that carried the fragment, which all of them share.
TEST_F(QJMotionLoggerSourcesTests, LiteRawSamplesAreLoggedAtTheirSensorTime) {
    QJFakeMotionSettings quiet;
    std::unique_ptr<QJDeviceMotionLiteService> lite;
    QJMotionCore::runSync([&] {
        lite = std::make_unique<QJDeviceMotionLiteService>(
            QJIoHidInterface::instance(), [] { return false; }, &quiet);
    });
    settings.put("MotionLoggerLogSTBRemoteDebug", true);
    QJMotionLogger::Sources sources;
    // Here the samples take the full path: the event goes into the service, which unpacks and
    // publishes it, and the logger's subscription writes the logs.
    sources.deviceMotionLite = lite.get();
    silo->sync([&] { logger = std::make_unique<QJMotionLogger>(universe, sources, &settings); });

    // The fragment: stream length, packet sequence, a 27-byte fused struct, then two raw messages
    // (type 5) with message sequence numbers 1 and 2.
    std::vector<uint8_t> event(29, 0);
    for (uint8_t sequence : {1, 2}) {
        // Each raw message is 32 bytes, with the type first and the sequence number second.
        std::vector<uint8_t> raw(32, 0);
        raw[0] = 5, raw[1] = sequence;
        const int16_t oneG = 2048;
        // One acceleration value is filled in and the rest stays zero. The checks below look at
        // times alone.
        std::memcpy(raw.data() + 6, &oneG, 2);
        event.insert(event.end(), raw.begin(), raw.end());
    }
    // 64 is the length of the two raw messages, 2 x 32. The 29 bytes in front of them, two header
    // bytes and the 27-byte struct, are not counted in it.
    event[0] = 64, event[1] = 1;
    // A value far from the expected times, so a sample logged at the event's time could not be
    // mistaken for a correct one.
    const uint64_t eventTime = 987654321987ull;
    QJMotionCore::runSync([&] { lite->handleDeviceMotionLiteEvent(eventTime, event.data(), event.size()); });

    std::vector<double> accel, gyro, mag;
    for (const auto& r : binaryLog.recordsOf<QJBinaryLogTypes::Accel>())
        accel.push_back(r.timestamp);
    for (const auto& r : binaryLog.recordsOf<QJBinaryLogTypes::Gyro>())
        gyro.push_back(r.timestamp);
    for (const auto& r : binaryLog.recordsOf<QJBinaryLogTypes::Magnetometer>())
        mag.push_back(r.timestamp);
    // Each message carries one accelerometer, two gyro and one magnetometer sample. The second
    // message starts 0.01 s after the first, gyro samples are 0.005 s apart, and the magnetometer
    // sample lies 0.01 s after its message's start.
    EXPECT_EQ(accel, (std::vector<double>{0.0, 0.01}));
    EXPECT_EQ(gyro, (std::vector<double>{0.0, 0.005, 0.01, 0.015}));
    EXPECT_EQ(mag, (std::vector<double>{0.01, 0.02}));
    std::vector<double> items;
    for (const auto& item : msl.items()) {
        if (item->accel)
            items.push_back(item->accel->timestamp);
        if (item->gyro)
            items.push_back(item->gyro->timestamp);
        if (item->magnetometer)
            items.push_back(item->magnetometer->timestamp);
    }
    // Eight items in logging order, four per message: 0, 0, 0.005, 0.01 for the first, then 0.01,
    // 0.01, 0.015, 0.02 for the second. The first message is written out completely before the
    // second begins.
    EXPECT_EQ(items, (std::vector<double>{0.0, 0.0, 0.005, 0.01, 0.01, 0.01, 0.015, 0.02}));

    onSilo([&] { logger.reset(); });
    QJMotionCore::runSync([&] { lite.reset(); });
}

// A visit becomes a location-of-interest record; its line keeps the coordinates private.
TEST_F(QJMotionLoggerSourcesTests, AVisitIsLoggedWithPrivateCoordinates) {
    make();
    QJSignificantVisit visit;
    // Six decimals each, so a coordinate that leaked into the line would be found by its digits.
    visit.latitude = 37.123456, visit.longitude = -122.654321;
    visit.arrivalDate = 100, visit.departureDate = 200, visit.horizontalAccuracy = 30;
    // Created after make(), so the capture holds the lines of the visit and not those of the
    // construction.
    pvtest::LogCapture log;
    onSilo([&] { logger->onLoiNotification(visit, 0); });
    const auto records = binaryLog.recordsOf<QJBinaryLogTypes::MotionLoiData>();
    ASSERT_EQ(records.size(), 1u);
    const double latitude = records[0].latitude;
    const uint8_t confidence = records[0].confidence;
    EXPECT_EQ(latitude, 37.123456);
    EXPECT_EQ(confidence, 0);
    // The label of the longitude has to be in the line although its value must not be, while the
    // arrival date is written in plain form.
    EXPECT_TRUE(log.contains("Received an LOI notification:longitude,"));
    EXPECT_TRUE(log.contains("arrivalDate,100.000000"));
    EXPECT_FALSE(log.contains("37.123456"));
    // Searched without the minus sign, so the digits would be found whatever stands in front of
    // them.
    EXPECT_FALSE(log.contains("122.654321"));
    const auto items = msl.items();
    ASSERT_TRUE(!items.empty() && items.back()->motionLoiData);
    // The privacy applies to the text line alone: the motion-sensor item keeps the longitude in
    // full, as the binary record does the latitude.
    EXPECT_EQ(items.back()->motionLoiData->longitude, -122.654321);
}

// The data-collection assertion: one hold however many enables, released by the disable.
TEST_F(QJMotionLoggerSourcesTests, ThePowerAssertionIsHeldOnceAndReleasedByTheDisable) {
    settings.put("MotionLoggerHoldPowerAssertion", true);
    make();
    bool held = false;
    // Already held after construction, with no enable called, since no key here keeps the logger
    // off until a session.
    onSilo([&] { held = logger->holdsPowerAssertion(); });
    EXPECT_TRUE(held);
    // The enable comes on top of the hold that is already there. If it took a second one, the
    // single disable would release just one and the last check would fail.
    onSilo([&] {
        logger->enableRuntimeSwitchableLogging();
        logger->disableRuntimeSwitchableLogging();
        held = logger->holdsPowerAssertion();
    });
    EXPECT_FALSE(held);
}

// The accessory sensors (doubles here): while switched on, samples reach the motion-sensor log in batches
// of the buffer size, each sample one item in order, and the configuration records as they come; disable
// removes all four dispatchers.
TEST_F(QJMotionLoggerSourcesTests, AccessorySensorsAreLoggedInBatchesWithTheirConfigurations) {
    settings.put("MotionLoggerAccessoryAccelerometerLoggingInterval", 0.02);
    // Batches of two with three samples sent below, so one sample is left over and shows that the
    // logger waits for a full batch.
    settings.put("MotionLoggerAccessoryAccelerometerBufferSize", int64_t(2));
    settings.put("MotionLoggerAccessoryProximityLoggingInterval", 0.1);
    settings.put("MotionLoggerAccessoryProximityBufferSize", int64_t(1));
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    make();
    // Pairs the clients of notification 0, which carries the samples, with the spectators of
    // notification 1, which carries the configuration. One of each for both sensors makes four
    // dispatchers.
    auto counts = [&](QJMotionNotifier& n) {
        std::pair<ssize_t, ssize_t> c;
        QJMotionCore::runSync([&] { c = {n.numberOfClients(0), n.numberOfSpectators(1)}; });
        return c;
    };
    EXPECT_EQ(counts(*accessoryAccelerometer), std::make_pair(ssize_t(1), ssize_t(1)));
    EXPECT_EQ(counts(*accessoryProximity), std::make_pair(ssize_t(1), ssize_t(1)));
    EXPECT_TRUE(log.contains("Logging accessory accelerometer at interval, 0.020000, buffer size, 2"));
    EXPECT_TRUE(log.contains("Logging accessory proximity at interval, 0.100000, buffer size, 1"));
    // The argument's type decides how many bytes are written, so the callers choose it with care:
    // 40u writes four bytes, a uint64_t eight and an int16_t two. A plain literal of another width
    // would overwrite the neighbouring field.
    auto put = [](uint8_t* bytes, size_t offset, auto value) {
        std::memcpy(bytes + offset, &value, sizeof value);
    };
    QJMotionCore::runSync([&] {
        for (uint32_t i = 0; i < 3; ++i) {
            QJAccessoryAccelerometer::Sample a;
            // The offsets used are 8 for the first axis, 24 for the time stamp and 32 for the
            // sequence number. The last two are what the checks read back, as 7000, 7001 and 40,
            // 41.
            put(a.bytes, 8, 0.5f + float(i));
            put(a.bytes, 24, uint64_t(7000 + i));
            put(a.bytes, 32, 40u + i);
            accessoryAccelerometer->notifyClients(0, &a, sizeof a);
        }
        QJAccessoryProximity::Sample p;
        put(p.bytes, 8, uint64_t(9000));
        p.bytes[16] = 3, p.bytes[17] = 1;
        // A negative value, so that reading the two bytes as unsigned would give 65416 instead of
        // -120.
        put(p.bytes, 18, int16_t(-120));
        put(p.bytes, 20, int16_t(55));
        put(p.bytes, 22, int16_t(31));
        put(p.bytes, 24, 77u);
        accessoryProximity->notifyClients(0, &p, sizeof p);
        QJAccessoryAccelerometer::Config c;
        // Four characters are copied without a terminator of their own, and the item's string must
        // come out as exactly these four.
        std::memcpy(c.bytes + 28, "arsc", 4);
        accessoryAccelerometer->notifyAllClients(1, &c, sizeof c);
    });
    pvtest::drain();
    // Samples published on the motion core are handled on the silo, so the test passes through it
    // before reading the items.
    onSilo([] {});
    std::vector<uint32_t> sequence;
    std::vector<double> times;
    int proximity = 0, configs = 0;
    for (const auto& item : msl.items()) {
        if (item->accessoryAccel && item->accessoryAccel->accel) {
            sequence.push_back(item->accessoryAccel->sequenceNumber);
            times.push_back(item->accessoryAccel->accel->timestamp);
        }
        if (item->accessoryProx) {
            ++proximity;
            EXPECT_EQ(item->accessoryProx->timestamp, 9000);
            EXPECT_EQ(item->accessoryProx->peak, -120.0f);
            EXPECT_EQ(item->accessoryProx->base, 55.0f);
            EXPECT_EQ(item->accessoryProx->temp, 31.0f);
            EXPECT_EQ(item->accessoryProx->sensor, 3u);
            EXPECT_EQ(item->accessoryProx->sequenceNumber, 77u);
            // These two fields must stay unset in the item, not be written as zero or false.
            EXPECT_FALSE(item->accessoryProx->has.location || item->accessoryProx->has.broken);
        }
        if (item->accessoryAccelConfig) {
            ++configs;
            // Fatal, because the next line dereferences the pointer.
            ASSERT_TRUE(item->accessoryAccelConfig->arscString);
            EXPECT_EQ(*item->accessoryAccelConfig->arscString, "arsc");
        }
    }
    // The third sample waits for its batch's second.
    EXPECT_EQ(sequence, (std::vector<uint32_t>{40, 41}));
    EXPECT_EQ(times, (std::vector<double>{7000, 7001}));
    EXPECT_EQ(proximity, 1);
    EXPECT_EQ(configs, 1);
    onSilo([&] { logger->disableRuntimeSwitchableLogging(); });
    EXPECT_EQ(counts(*accessoryAccelerometer), std::make_pair(ssize_t(0), ssize_t(0)));
    EXPECT_EQ(counts(*accessoryProximity), std::make_pair(ssize_t(0), ssize_t(0)));
}

// "MotionLoggerHoldIndependenceAssertion" takes the location framework's location-independence assertion
// at enable (once however often enabled) on an internal build of a watch only; disable releases it.
TEST_F(QJMotionLoggerSourcesTests, TheIndependenceAssertionIsHeldWhileLoggingOnAnInternalWatch) {
    // The shared framework belongs to the whole process, so it is remembered here and put back at
    // the end. The checks in between are all EXPECT, which do not leave the function early. An
    // ASSERT added here could skip the restore.
    auto previous = PVLocationFramework::shared();
    auto framework = std::make_shared<pvtest::FakeLocationFramework>();
    PVLocationFramework::setShared(framework);
    // The internal and companion flags become answers in the device profile, and the last field is
    // the number of holds expected after two enables.
    struct Case {
        const char* name;
        bool setting, internal, companion;
        int held;
    };
    // Each row after the first changes one condition of the first, so it shows that this condition
    // alone is enough to prevent the hold.
    const Case cases[] = {
        {"internal watch", true, true, false, 1},
        {"customer build", true, false, false, 0},
        {"phone", true, true, true, 0},
        {"setting off", false, true, false, 0},
    };
    for (const Case& c : cases) {
        // The profile is written anew in each round, and the cache reset has to follow it, or the
        // answers of the previous row would still be in use.
        pvtest::writeDeviceProfile(
            msl.root(),
            PVDictionary::create(
                {{"Answers", PVDictionary::create({{"InternalBuild", PVBoolean::create(c.internal)},
                                                   {"watch-companion", PVBoolean::create(c.companion)}})}}));
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(98));
        QJFakeMotionSettings only;
        only.put("MotionLoggerHoldIndependenceAssertion", c.setting);
        // Keeps the construction from switching logging on, so the count can be checked at zero
        // before the first enable.
        only.put("MotionLoggerOnlyLogSensorsInSession", true);
        pvtest::LogCapture log({}, kPVLogTypeInfo);
        make(&only);
        EXPECT_EQ(framework->journal().independenceHeld, 0) << c.name;
        // Two enables in a row must still give one hold, and the single disable below must bring
        // it back to zero.
        onSilo([&] {
            logger->enableRuntimeSwitchableLogging();
            logger->enableRuntimeSwitchableLogging();
        });
        EXPECT_EQ(framework->journal().independenceHeld, c.held) << c.name;
        EXPECT_EQ(log.contains("Taking a QJLocationIndependenceAssertion"), c.held == 1) << c.name;
        onSilo([&] { logger->disableRuntimeSwitchableLogging(); });
        EXPECT_EQ(framework->journal().independenceHeld, 0) << c.name;
        onSilo([&] { logger.reset(); });
    }
    // The fake framework is shared by all four rounds, so one reason in its journal means that the
    // assertion was taken once in the whole test, although logging was enabled eight times.
    const auto reasons = framework->journal().independenceReasons;
    EXPECT_EQ(reasons, std::vector<std::string>{"Log GPS on both devices"});
    PVLocationFramework::setShared(previous);
}

// Scan results come from the Wi-Fi service itself: a scan it publishes makes one item whose entries are
// the service's last result in its order, each access point by the hash of its address, with its signal
// and time; the address itself is not in the item.
class QJMotionLoggerWifiScanTests : public wifitest::WifiServiceTest {};

// Runs on the Wi-Fi service's fixture, not the logger's, so it brings its own log capture,
// settings and logger, and has to reset the logger on the silo itself.
TEST_F(QJMotionLoggerWifiScanTests, AScanOfTheServiceIsLoggedByItsAccessPoints) {
    qjtest::JXMslLoggerCapture msl;
    // Maps the Wi-Fi service to itself so that the logger gets the real one through the universe.
    // Other services remain unsupported.
    fVendor->setServiceReplacementMap({{"QJWifiService", "QJWifiService"}},
                                      QJServiceVendor::kMissBehaviorUnsupported);
    pvsim::WiFi::setPowered(true);
    start();
    QJFakeMotionSettings settings;
    settings.put("MotionLoggerLogWifiScan", true);
    std::unique_ptr<QJMotionLogger> logger;
    fUniverse->silo()->sync(
        [&] { logger = std::make_unique<QJMotionLogger>(fUniverse, QJMotionLogger::Sources{}, &settings); });
    // Lets the logger's subscription settle before the scan is injected, as a scan published
    // earlier could be missed.
    pvtest::drain();
    pvsim::WiFi::injectScanUpdate({wifitest::ap("0:11:22:33:44:55", "a", -50, 1),
                                   wifitest::ap("0:0:0:0:0:1", "b", -61, 6)});
    pvtest::drain();
    // This points into one of the items below, so the list is declared outside the lambda and
    // stays alive for the checks. Each poll replaces the list and looks the result up again.
    const JXMsl::WifiScanResults* scan = nullptr;
    std::vector<std::unique_ptr<JXMsl::Item>> items;
    ASSERT_TRUE(pvtest::waitUntil([&] {
        items = msl.items();
        for (const auto& item : items)
            if (item->wifiScanResults)
                scan = item->wifiScanResults.get();
        return scan != nullptr;
    }));
    // Fatal, because the checks below index both entries.
    ASSERT_EQ(scan->entries.size(), 2u);
    EXPECT_EQ(scan->entries[0]->entryId, 1763532129u);
    EXPECT_EQ(scan->entries[0]->rssi, -50);
    EXPECT_TRUE(scan->entries[0]->has.timestamp);
    EXPECT_EQ(scan->entries[1]->entryId, 1258376217u);
    EXPECT_EQ(scan->entries[1]->rssi, -61);
    // Destroyed on the silo while the service and universe of the fixture still exist.
    fUniverse->silo()->sync([&] { logger.reset(); });
    pvtest::drain();
}

} // namespace

// The accessory monitor (a double here) as the logger subscribes to it: an event the notifier delivers
// longer than 192 bytes reaches the logger's silo as its first 192 with the size line, becomes its line and
// record there, and one delivered after the logger went reaches nothing.
TEST_F(QJMotionLoggerSourcesTests, AccessoryMonitorEventsReachTheLoggersSiloAndStopWithIt) {
    settings.put("MotionLoggerAccessoryMonitor", true);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // The registration line is logged during construction, so the capture is set up before this
    // call.
    make();
    EXPECT_TRUE(log.contains("Logging accessory monitor"));
    // Eight bytes longer than the 192 the logger accepts. Bytes left at zero are read as the
    // remaining fields, which is why the line below shows NOT_IN_EAR and zeros.
    uint8_t bytes[200] = {};
    bytes[9] = 4, bytes[12] = 9; // a session event, sequence 9
    const int16_t conchaMin = -3, tragusMax = 700;
    // Offsets 17 and 23 are odd, so the 16-bit values are copied bytewise.
    std::memcpy(bytes + 17, &conchaMin, 2);
    std::memcpy(bytes + 23, &tragusMax, 2);
    bytes[195] = 0xFF; // past the event: not read
    QJMotionCore::runSync([&] { accessoryMonitor->notifyClients(0, bytes, sizeof bytes); });
    pvtest::drain();
    onSilo([] {});
    // The mismatch is reported but the event is not dropped: the decoded line and the item checked
    // next must still appear.
    EXPECT_TRUE(log.contains("SIZE MISMATCH: QJAccessoryMonitor::LogEvent=192 vs sz=200 notification=0"));
    EXPECT_TRUE(log.contains("[AccessoryMonitor] eEL_IED_SESSION sequenceNumber,9,state,NOT_IN_EAR,conchaMin,-3,"
                             "conchaMax,0,tragusMin,0,tragusMax,700"));
    int sessions = 0;
    for (const auto& item : msl.items())
        if (item->inEarSession) {
            ++sessions;
            // The two values set above end up in different halves of the item, the smallest concha
            // reading in the minimum and the largest tragus reading in the maximum.
            EXPECT_EQ(item->inEarSession->minimum->concha, -3.0f);
            EXPECT_EQ(item->inEarSession->maximum->tragus, 700.0f);
        }
    EXPECT_EQ(sessions, 1);

    silo->sync([this] { logger.reset(); });
    pvtest::drain();
    // Starts at -1, so the zero expected below can only come from the notifier.
    ssize_t clients = -1;
    QJMotionCore::runSync([&] {
        clients = accessoryMonitor->numberOfClients(0);
        // Sent at the exact length of 192, so a missing item cannot be put down to the size.
        accessoryMonitor->notifyClients(0, bytes, 192);
    });
    pvtest::drain();
    EXPECT_EQ(clients, 0);
    sessions = 0;
    for (const auto& item : msl.items())
        sessions += item->inEarSession ? 1 : 0;
    // The item from before the reset is still in the log, so the count stays at one instead of
    // falling to zero.
    EXPECT_EQ(sessions, 1);
}
