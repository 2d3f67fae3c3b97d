// The odometer notifier: the 10 s speed window, the elevation delta over the history, stored records
// published as notification 6 with the registration log lines, the motion-calibration authorization,
// and the watch variant's coprocessor elevation entries on notification 7, dated in absolute time.
#include "Daemon/Motion/Odometer/QJOdometerNotifierWatch.h"

#include "Daemon/Analytics/QJElevationMTXAggregator.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Odometer/QJElevationController.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Motion/Workout/QJWorkoutElevationFusion.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALElevation.h"
#include "External/ActivityLogger/Tests/QJActivityLoggerDouble.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/LocationFramework/PVFakeLocationFramework.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace {

// Drives both notifier variants on a virtual clock. A test feeds in elevation records, location
// fixes, coprocessor reports or authorization changes, drains the pending work, and then reads
// what the clients made by listen() gathered in fDeliveries, or what was logged. Deliveries arrive
// with pvtest::drain(), so a check made before it would see the state of the step before. The
// phone variant comes ready in fNotifier; tests of the watch build their own once the simulated
// coprocessor, settings or log captures it meets at construction are in place, and release it
// before a last drain.
class OdometerNotifier : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        // The notifier and the clients of listen() share this one universe, and the tests reach
        // the authorization cache through its vendor.
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
        fNotifier = std::make_shared<QJOdometerNotifierCompanion>(fUniverse, true);
        // Read once. The virtual clock stands still until a test advances it, so fNow stays equal
        // to the current time and dates can be compared exactly.
        fNow = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        // The notifier goes first, then the drain runs whatever its release left pending, and the
        // base class tears down last.
        fNotifier.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    // start and end are seconds relative to fNow, negative for the past. up and down are running
    // totals, not the climb of this one record, so a later record normally repeats or exceeds the
    // earlier counts.
    void store(double start, double end, uint32_t up, uint32_t down) {
        QJSignificantElevation r;
        r.startTime = fNow + start;
        r.endTime = fNow + end;
        r.elevationAscended = up;
        r.elevationDescended = down;
        fNotifier->history()->addSuspectRecord(r);
    }

    using Type = QJOdometerNotifier_Type;
    // Registers a client for one notification and gathers what it hears. The caller owns the
    // client and has to release it before the notifier it was given goes away.
    std::unique_ptr<Type::Client> listen(QJOdometerNotifier& notifier, Type::Notification n) {
        auto client = std::make_unique<Type::Client>(
            notifier,
            [](int, const int32_t& number, const Type::NotificationData& data, void* context) {
                // The lambda captures nothing and finds the fixture through context, the this
                // passed below. Deliveries of all clients land in the same vector, in order of
                // arrival.
                static_cast<OdometerNotifier*>(context)->fDeliveries.push_back({number, data});
            },
            this, fUniverse);
        client->registerForNotification(n);
        // The registration has taken effect when listen() returns, so a test can publish at once
        // without losing the first delivery.
        pvtest::drain();
        return client;
    }

    // Declared before the other members, the virtual clock is in force when SetUp() reads the time
    // and is still there while the notifier and the universe are destroyed.
    pvtest::VirtualClockScope clock;
    // Captures from before SetUp(), so lines logged while fNotifier is constructed are counted
    // too.
    pvtest::LogCapture log;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJOdometerNotifierCompanion> fNotifier;
    std::vector<std::pair<int32_t, QJOdometerNotifier_Type::NotificationData>> fDeliveries;
    double fNow = 0;
};

// Fills in the time and the speed, the two values the window test varies; the rest keeps its
// defaults.
QJOdometerEntry entry(double t, double speed) {
    QJOdometerEntry e;
    e.startTime = t;
    e.gpsSpeed = speed;
    return e;
}

TEST_F(OdometerNotifier, SpeedWindowOfTenSeconds) {
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> entries; // (time, speed)
        double expected;
        // Counts entries in the window, not those in the average. In the third case the speed of
        // -1 is kept but left out: (0.3 + 0.5) / 2 = 0.4, which lies below 0.45 and is given as 0,
        // while the window holds 3.
        size_t kept;
    } cases[] = {{"10.5 s evicts the oldest", {{0, 5}, {10.5, 1}}, 1, 1},
                 {"exactly 10 s keeps it", {{0, 5}, {10, 1}}, 3, 2},
                 {"-1, 0.3, 0.5 average 0.4: below 0.45", {{0, -1}, {1, 0.3}, {2, 0.5}}, 0, 3},
                 {"0.5, 0.6", {{0, 0.5}, {1, 0.6}}, 0.55, 2},
                 {"only negative speeds", {{0, -1}}, 0, 1}};
    for (const Case& c : cases) {
        // A new notifier for each case, so the window starts empty and no speed carries over from
        // the case before.
        auto notifier = std::make_shared<QJOdometerNotifierCompanion>(fUniverse, true);
        // A value that no case expects: it shows up if no average is computed.
        double got = -2;
        // The average after the last entry is the one checked. With speeds 5 and 1 it is 3 when
        // they lie exactly 10 s apart, and 1 when they lie 10.5 s apart and the 5 has left.
        for (auto [t, speed] : c.entries)
            got = notifier->averageRecentSpeed(entry(fNow + t, speed));
        EXPECT_DOUBLE_EQ(got, c.expected) << c.what;
        EXPECT_EQ(notifier->speedWindowSize(), c.kept) << c.what;
    }
}

TEST_F(OdometerNotifier, DeltaNeedsTwoRecordsAndIsTheirDifference) {
    store(-100, -90, 300, 10);
    QJSignificantElevation delta = fNotifier->querySignificantElevationDelta(fNow - 200, fNow);
    // The call has no separate failure result: a start time of -1 is how a missing answer is told
    // from a real delta.
    EXPECT_EQ(delta.startTime, -1); // one record: no answer
    store(-80, -70, 700, 40);
    store(-60, -50, 900, 40);
    delta = fNotifier->querySignificantElevationDelta(fNow - 200, fNow);
    // The oldest record is only the baseline whose counts are subtracted, so the span begins at
    // the start of the second record (-80), not at that of the first (-100).
    EXPECT_EQ(delta.startTime, fNow - 80);
    EXPECT_EQ(delta.endTime, fNow - 50);
    // Last minus first: 900 - 300 climbed and 40 - 10 descended. The middle record's 700 does not
    // enter the sum.
    EXPECT_EQ(delta.elevationAscended, 600u);
    EXPECT_EQ(delta.elevationDescended, 30u);
}

TEST_F(OdometerNotifier, ClientCountsFollowTheRegistrationWrappers) {
    // Uses the notifier's own calls and the client number instead of a Type::Client. The counts
    // follow at once, with no drain between the call and the check.
    int number = fNotifier->addClient({});
    fNotifier->registerForNotification(number, QJOdometerNotifier_Type::kNotificationCycling);
    EXPECT_EQ(fNotifier->clientCount(QJOdometerNotifier_Type::kNotificationCycling), 1);
    fNotifier->unregisterForNotification(number, QJOdometerNotifier_Type::kNotificationCycling);
    EXPECT_EQ(fNotifier->clientCount(QJOdometerNotifier_Type::kNotificationCycling), 0);
}

TEST_F(OdometerNotifier, TheHistoryIsExpiredAtOnceAndThenDaily) {
    // Lets the first expiry run while the history is still empty. The old record below is stored
    // after it and therefore survives until the next pass.
    pvtest::drain();
    EXPECT_EQ(log.count("Aggregating records start"), 1u);
    // Seven days are 604800 s, so an age of about 700000 s is past the limit from the start.
    store(-700000, -699990, 100, 0); // older than seven days
    store(-10, -5, 200, 0);
    std::vector<QJSignificantElevation> records;
    fNotifier->history()->getAllRecords(records);
    // Both are still there: storing and reading do not expire anything, the daily pass does.
    ASSERT_EQ(records.size(), 2u);
    // One full day brings the second pass. The newer record is then about 86400 s old, well inside
    // the seven days, and stays.
    clock.advance(86400);
    pvtest::drain();
    EXPECT_EQ(log.count("Aggregating records start"), 2u);
    fNotifier->history()->getAllRecords(records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].elevationAscended, 200u);
}

TEST_F(OdometerNotifier, StoredRecordsArePublishedAsNotification6) {
    auto client = listen(*fNotifier, Type::kNotificationSignificantElevation);
    EXPECT_TRUE(log.contains("MotionOdometer, action, Registration, client, "));
    EXPECT_TRUE(log.contains("notificationClientCount, 1, notificationString, SignificantElevation"));
    store(-30, -20, 120, 0);
    store(-20, -10, 120, 0); // unchanged: not stored, not published
    store(-10, -5, 250, 30);
    pvtest::drain();
    // Three calls to store() give two deliveries, since the second repeats the counts 120 and 0
    // under new dates. Different dates alone do not make a record new.
    ASSERT_EQ(fDeliveries.size(), 2u);
    EXPECT_EQ(fDeliveries[0].first, Type::kNotificationSignificantElevation);
    EXPECT_EQ(fDeliveries[0].second.significantElevation.elevationAscended, 120u);
    EXPECT_EQ(fDeliveries[1].second.significantElevation.elevationDescended, 30u);
    // store() sets no id, so a value above 0 shows that the record is published with the id it
    // received in the history.
    EXPECT_GT(fDeliveries[1].second.significantElevation.recordId, 0);
    EXPECT_TRUE(log.contains("SignificantElevation,startTime,"));
    // Unregisters explicitly while the client still exists, so that the line with a client count
    // of 0 can be checked.
    client->unregisterForNotification(Type::kNotificationSignificantElevation);
    pvtest::drain();
    EXPECT_TRUE(log.contains("MotionOdometer, action, Unregistration, client, "));
    EXPECT_TRUE(log.contains("notificationClientCount, 0, notificationString, SignificantElevation"));
}

TEST_F(OdometerNotifier, MotionCalibrationAuthorization) {
    // The service class has to be registered before the vendor is asked for its proxy.
    QJClientAuthorizationCache::registerServiceClass();
    auto cache = fUniverse->vendor()->proxyForService<QJClientAuthorizationCacheProtocol>(
        "QJClientAuthorizationCache");
    ASSERT_TRUE(cache);
    // Forces location services on, which leaves the stored value as the one thing that differs
    // between the two cases.
    QJCommonSetLocationServicesForced(true);
    struct Case {
        // The value put into the bundle's authorization context: 0 leaves the service authorized,
        // 2 refuses it.
        int32_t stored;
        bool authorized;
    } cases[] = {{0, true}, {2, false}};
    for (const Case& c : cases) {
        auto map = std::make_shared<QJClientAuthorizationContextMap>();
        // The key of the bundle below the root, as the client manager registers it.
        (*map)[QJClientKeyForPlatformBundle(kQJMotionCalibrationBundlePath)] =
            QJClientManagerAuthorizationContext::initWithInUseLevel(0, c.stored, 0xFFFFFFFF);
        cache->setAllClients(map);
        // The cache has to take in the new map before checkAuthorization() reads it, otherwise the
        // second case could still see the first one's value.
        pvtest::drain();
        EXPECT_EQ(fNotifier->checkAuthorization(), c.authorized) << c.stored;
    }
    EXPECT_TRUE(log.contains("Motion calibration system service is disabled."));
    // The override is set through a free function and does not end with the fixture, so the test
    // puts it back. The proxy is then released and the pending work drained before the services
    // are retired.
    QJCommonSetLocationServicesForced(false);
    cache.reset();
    pvtest::drain();
    fUniverse->vendor()->retireAllServices();
}

TEST_F(OdometerNotifier, TheWatchFollowsCoprocessorElevationFromItsConstructionAndPublishesItToItsClients) {
    // Has to exist before the watch is constructed: without a coprocessor the watch follows no
    // elevation, as the next test shows.
    QJSimulatedSPU spu;
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
    EXPECT_TRUE(watch->followsCoprocessorElevation());
    auto client = listen(*watch, Type::kNotificationElevationSpectator);
    QJMotionCoprocessorInterface::ElevationChangeEntry in;
    // Far from fNow on purpose: if this value reached a client as a date, the check of
    // out.timestamp would fail.
    in.timestamp = 5123.25; // seconds since boot
    in.startTime = fNow - 2.56;
    in.elevationUp = 310;
    in.elevationDown = 20;
    in.pressureAmplitude = 0.25f;
    in.flightFlags = 1 << 12;
    watch->onElevationEntries({in});
    pvtest::drain();
    ASSERT_EQ(fDeliveries.size(), 1u);
    EXPECT_EQ(fDeliveries[0].first, Type::kNotificationElevationSpectator);
    const QJElevationChangeEntry& out = fDeliveries[0].second.elevation;
    EXPECT_EQ(out.source, kQJElevationSourceWatch);
    EXPECT_EQ(out.elevationAscended, 310u);
    EXPECT_EQ(out.elevationDescended, 20u);
    EXPECT_EQ(out.startTime, fNow - 2.56);
    // The entry's end is the absolute start time of the sample; the 5123.25 s since boot are not
    // passed on.
    EXPECT_EQ(out.timestamp, fNow - 2.56);
    // Bit 12 arrives unchanged, under the published entry's own field name.
    EXPECT_EQ(out.flightFailFlags, 1 << 12);
    client->unregisterForNotification(Type::kNotificationElevationSpectator);
    pvtest::drain();
    EXPECT_TRUE(watch->followsCoprocessorElevation());
    // The same entry again, now without a client: the watch still follows the coprocessor, but the
    // number of deliveries stays at 1.
    watch->onElevationEntries({in});
    pvtest::drain();
    EXPECT_EQ(fDeliveries.size(), 1u);
    client.reset();
    // The watch is released and its remaining work drained here, while the simulated coprocessor,
    // a local of this test, still exists.
    watch.reset();
    pvtest::drain();
}

// What a filtered-elevation subscriber hears at once: counts 0 dated at the start until the barometer
// first changes, then the last published counts; nothing where no barometer is followed.
TEST_F(OdometerNotifier, TheCurrentElevationCountsAreTheLastPublished) {
    {
        // Built before the simulated coprocessor and confined to its own block, so this watch is
        // gone when the second one is constructed.
        auto none = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
        QJElevationChangeEntry out;
        EXPECT_FALSE(none->currentElevation(out)) << "no coprocessor, no barometer followed";
    }
    pvtest::drain();
    QJSimulatedSPU spu;
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
    QJElevationChangeEntry now;
    ASSERT_TRUE(watch->currentElevation(now));
    EXPECT_EQ(now.elevationAscended, 0u);
    EXPECT_EQ(now.elevationDescended, 0u);
    // Both dates are the moment of construction; the clock has not been advanced since SetUp().
    EXPECT_EQ(now.startTime, fNow);
    EXPECT_EQ(now.timestamp, fNow);
    QJMotionCoprocessorInterface::ElevationChangeEntry in;
    in.timestamp = 5123.25;
    // A start other than fNow, so that the date of the entry can be told from the initial one
    // checked above.
    in.startTime = fNow + 220;
    in.elevationUp = 310;
    in.elevationDown = 20;
    watch->onElevationEntries({in});
    pvtest::drain();
    // The counts are read back with no client registered: keeping the last entry does not depend
    // on anyone listening.
    ASSERT_TRUE(watch->currentElevation(now));
    EXPECT_EQ(now.elevationAscended, 310u);
    EXPECT_EQ(now.elevationDescended, 20u);
    EXPECT_EQ(now.timestamp, fNow + 220);
    watch.reset();
    pvtest::drain();
}

// A step-count report with elevation, from the coprocessor to notification 7: the entry's start and end
// (its timestamp, a client sample's end date) are both the report's arrival in absolute time, not the
// hub's seconds since boot.
TEST_F(OdometerNotifier, CoprocessorElevationIsDatedInAbsoluteTime) {
    QJSimulatedSPU spu;
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
    auto client = listen(*watch, Type::kNotificationElevationSpectator);
    // Moves the absolute time an hour on after the client has registered, so a date taken at
    // construction or registration would miss the 1 s tolerance below.
    clock.advance(3600); // an hour after boot
    pvsim::Coprocessor::Encoder::StepCount report;
    report.steps = 40;
    report.elevationUp = 300;
    report.elevationDown = 15;
    // Posts an encoded report at the simulated coprocessor instead of calling
    // onElevationEntries(), so decoding and dating of the report are covered as well. The report
    // itself is given no time.
    pvsim::Coprocessor::postReport(pvsim::Coprocessor::Encoder::stepCount(report));
    pvtest::drain();
    ASSERT_EQ(fDeliveries.size(), 1u);
    const QJElevationChangeEntry& out = fDeliveries[0].second.elevation;
    const double now = PVAbsoluteTimeGetCurrent();
    EXPECT_EQ(out.elevationAscended, 300u);
    EXPECT_NEAR(out.startTime, now, 1.0);
    EXPECT_NEAR(out.timestamp, now, 1.0);
    // A sample must not end before it starts, whichever way the two dates are derived.
    EXPECT_LE(out.startTime, out.timestamp);
    client.reset();
    watch.reset();
    pvtest::drain();
}

// During a workout the watch's entries go through the workout elevation fusion, from the notifier's
// construction on (no client needed). What a client then receives ends when its coprocessor sample does:
// the fused entry carries the sample's end as well as its start (an end of 0 reached apps as a sample
// ending before it began).
TEST_F(OdometerNotifier, DuringAWorkoutFusedElevationEndsWithItsSample) {
    QJSimulatedSPU spu;
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
    QJWorkoutUpdate workout;
    workout.startTime = fNow;
    workout.userType = QJMotionActivity::kTypeRunning;
    // The workout is announced straight to the controller, so the test needs no motion state
    // source. It has to come before the first climb for the fusion to take that report.
    watch->elevationController().onMotionStateObserverNotification(workout);
    // up is the running total the coprocessor reports, not the climb since the last report. The
    // drain inside carries the report through to the fusion and the clients before the call
    // returns.
    auto climb = [](uint32_t up) {
        pvsim::Coprocessor::Encoder::StepCount report;
        report.steps = 40;
        report.elevationUp = up;
        pvsim::Coprocessor::postReport(pvsim::Coprocessor::Encoder::stepCount(report));
        pvtest::drain();
    };
    clock.advance(60);
    climb(300); // no client yet: the fusion takes it all the same
    // The report made before any client registered is already in the fusion, which shows that
    // taking entries does not wait for a listener.
    EXPECT_EQ(watch->elevationController().fusionForTesting().watchEntries().size(), 1u);
    auto client = listen(*watch, Type::kNotificationElevationSpectator);
    clock.advance(5);
    climb(420);
    // One delivery, not two: the client registered after the report of 300 and is not sent it
    // afterwards.
    ASSERT_EQ(fDeliveries.size(), 1u);
    const QJElevationChangeEntry& out = fDeliveries[0].second.elevation;
    const double now = PVAbsoluteTimeGetCurrent();
    // 420 is the total reported, not the 120 gained since the report of 300.
    EXPECT_EQ(out.elevationAscended, 420u); // the barometer's own count: the fusion's is the workout's
    EXPECT_NEAR(out.startTime, now, 1.0);
    EXPECT_EQ(out.timestamp, out.startTime);
    client.reset();
    watch.reset();
    pvtest::drain();
}

// The road of floors on the watch: a workout's climb from the coprocessor goes through the elevation
// controller's fusion and workout estimator into the history, whose stored change every
// significant-elevation client hears.
TEST_F(OdometerNotifier, AWorkoutClimbReachesTheHistoryAndItsClients) {
    QJSimulatedSPU spu{96}; // a watch with the watch-elevation capability
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
    pvtest::drain();
    auto client = listen(*watch, Type::kNotificationSignificantElevation);
    QJWorkoutUpdate workout;
    workout.startTime = fNow;
    workout.userType = QJMotionActivity::kTypeRunning;
    // Starts the workout after the client has registered, so changes stored from the first report
    // on can be heard.
    watch->elevationController().onMotionStateObserverNotification(workout);
    uint32_t up = 0;
    // 40 reports at 2.56 s make about 102 s of workout, and 40 times 30 bring the running total to
    // 1200.
    for (int i = 0; i < 40; ++i) {
        clock.advance(2.56);
        pvsim::Coprocessor::Encoder::StepCount report;
        report.steps = 40;
        // Adds 30 and sends the new total, so the reports read 30, 60, 90 and so on up to 1200.
        report.elevationUp = up += 30;
        pvsim::Coprocessor::postReport(pvsim::Coprocessor::Encoder::stepCount(report));
        pvtest::drain();
    }
    std::vector<QJSignificantElevation> records;
    watch->history()->getAllRecords(records);
    ASSERT_FALSE(records.empty());
    // A lower bound well under the 1200 reported: the estimator decides how much of the climb is
    // stored and when, and the test does not fix that amount.
    EXPECT_GT(records.back().elevationAscended, 200u);
    ASSERT_FALSE(fDeliveries.empty());
    EXPECT_EQ(fDeliveries.back().first, Type::kNotificationSignificantElevation);
    // The last delivery matches the newest stored record, so clients hear what the history holds
    // and not the raw count of the coprocessor.
    EXPECT_EQ(fDeliveries.back().second.significantElevation.elevationAscended, records.back().elevationAscended);
    client.reset();
    watch.reset();
    pvtest::drain();
}

TEST(OdometerNotifierNames, NamesOfTheNotifications) {
    // The position in the array is the notification's number: 2 is Cycling, 6
    // SignificantElevation, 7 ElevationSpectator. The numbers 0, 1 and 8 have no name of their
    // own.
    const char* expected[] = {"Unknown",
                              "Unknown",
                              "Cycling",
                              "Elevation",
                              "CyclingSpectator",
                              "CoarseElevation",
                              "SignificantElevation",
                              "ElevationSpectator",
                              "Unknown"};
    // The bound is the length of the array, so a new name has to change both. The last step, 8, is
    // the first number past the named ones.
    for (int n = 0; n < 9; ++n)
        EXPECT_STREQ(QJOdometerNotifier_Type::name(n), expected[n]) << n;
    EXPECT_STREQ(QJOdometerNotifier_Type::name(-1), "Unknown");
}

} // namespace

namespace {

// The course of 180 degrees is there for the conversion to radians, which the phone's test expects
// to give 3.14159.
QJDaemonLocation fix(double time, double altitude) {
    QJDaemonLocation location;
    location.timestamp = time;
    location.altitude = altitude;
    location.speed = 3;
    location.course = 180;
    return location;
}

// Sets the three values that decide whether the phone publishes a fix. The GNSS time and the
// origin device keep their defaults; gnssOdometry() adds them for the watch.
QJDaemonLocationPrivate odometry(double odometer, double distance, double accuracy) {
    QJDaemonLocationPrivate priv;
    priv.odometer = odometer;
    priv.deltaDistance = distance;
    priv.deltaDistanceAccuracy = accuracy;
    return priv;
}

} // namespace

// The phone passes the GNSS engine's own odometry through: never re-based, nothing for invalid odometry.
TEST_F(OdometerNotifier, ThePhonePublishesTheEnginesOdometerUnchanged) {
    auto client = listen(*fNotifier, Type::kNotificationCyclingSpectator);
    // A negative value in any one of the three places holds the fix back. The step from 500 to 480
    // runs backwards and is published all the same, because the phone does not compare a fix with
    // the one before.
    const struct {
        double odometer, distance, accuracy;
        bool published;
    } fixes[] = {
        {-1, 5, 1, false}, {500, 5, 1, true}, {480, 5, 1, true}, {490, -1, 1, false}, {495, 5, -1, false}};
    double t = fNow;
    for (const auto& f : fixes)
        fNotifier->notifyLocation(fix(t += 1, 410), odometry(f.odometer, f.distance, f.accuracy));
    pvtest::drain();
    ASSERT_EQ(fDeliveries.size(), 2u);
    EXPECT_EQ(fDeliveries[0].second.odometer.odometer, 500);
    EXPECT_EQ(fDeliveries[1].second.odometer.odometer, 480);
    EXPECT_EQ(fDeliveries[1].second.odometer.gpsAltitude, 410);
    EXPECT_NEAR(fDeliveries[1].second.odometer.gpsCourseRadians, 3.14159, 1e-4);
    EXPECT_TRUE(log.contains("Odometer(GPS),"));
}

TEST_F(OdometerNotifier, ThePhonesCoarseElevationGoesOnlyToItsClients) {
    // Given before anyone listens and not kept: the client that registers next receives the two
    // later samples and not this one.
    fNotifier->notifyCoarseElevation({{fNow, 3, 0}});
    pvtest::drain();
    EXPECT_TRUE(fDeliveries.empty());
    auto client = listen(*fNotifier, Type::kNotificationCoarseElevation);
    fNotifier->notifyCoarseElevation({{fNow + 1, 4, 9}, {fNow + 2, 5, 0}});
    pvtest::drain();
    ASSERT_EQ(fDeliveries.size(), 2u);
    EXPECT_EQ(fDeliveries[0].first, Type::kNotificationCoarseElevation);
    EXPECT_EQ(fDeliveries[0].second.coarseElevation.elevationAscended, 4u);
    // The first sample's third value is 9, yet the source published is 0.
    EXPECT_EQ(fDeliveries[0].second.coarseElevation.source, 0);
    EXPECT_TRUE(log.contains("onCoarseElevation,startTime,"));
}

TEST_F(OdometerNotifier, ThePhonesCoarseElevationIsLoggedWithoutASource) {
    qjtest::ActivityLoggerDouble::registerOnce();
    // The double's entries are static and shared between tests, so what earlier tests logged has
    // to go before the count below means anything.
    qjtest::ActivityLoggerDouble::clear();
    auto client = listen(*fNotifier, Type::kNotificationCoarseElevation);
    fNotifier->notifyCoarseElevation({{fNow + 1, 4, 9}, {fNow + 2, 5, 0}});
    pvtest::drain();
    // Held while the entries are read, since logged refers to the double's own list and not to a
    // copy.
    std::lock_guard<std::mutex> lock(qjtest::ActivityLoggerDouble::mutex());
    const auto& logged = qjtest::ActivityLoggerDouble::entries();
    ASSERT_EQ(logged.size(), 2u);
    const uint32_t counts[] = {4, 5};
    for (size_t i = 0; i < logged.size(); ++i) {
        auto change = logged[i]->valueForKeyAs<PVDictionary>("coarseElevation");
        ASSERT_TRUE(change);
        uint64_t ascended = 0;
        change->valueForKeyAs<PVNumber>("elevationAscended")->getUInt64(ascended);
        EXPECT_EQ(ascended, counts[i]);
        // The key has to be absent altogether; a stored source of 0 would fail here too.
        EXPECT_EQ(change->valueForKey("source"), nullptr);
    }
}

TEST_F(OdometerNotifier, TheWatchsCoarseElevationIsLoggedAtItsStartWithTheWatchAsSource) {
    qjtest::ActivityLoggerDouble::registerOnce();
    qjtest::ActivityLoggerDouble::clear();
    QJSimulatedSPU spu;
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
    QJMotionCoprocessorInterface::CoarseElevationChangeEntry a, b;
    a.startTime = fNow - 30;
    a.floorsAscended = 2;
    b.startTime = fNow - 10;
    b.floorsAscended = 1;
    // No client is registered in this test: the watch logs its coarse elevation whether or not
    // anyone listens.
    watch->onCoarseElevationEntries({a, b});
    pvtest::drain();
    {
        // The block ends the lock before the watch is released and drained, so work done there can
        // still reach the logger.
        std::lock_guard<std::mutex> lock(qjtest::ActivityLoggerDouble::mutex());
        const auto& logged = qjtest::ActivityLoggerDouble::entries();
        ASSERT_EQ(logged.size(), 2u);
        // The inputs in the order they were handed over, so each logged entry is compared with its
        // own source and a swapped order fails.
        const QJMotionCoprocessorInterface::CoarseElevationChangeEntry* in[] = {&a, &b};
        for (size_t i = 0; i < logged.size(); ++i) {
            // Parsed back from the dictionary into the typed entry, which also shows that what was
            // logged can be read again.
            auto entry = ALActivityLog::fromDictionary(*logged[i]);
            ASSERT_TRUE(entry);
            // Dated 30 s and 10 s in the past like the inputs, not at the moment of logging.
            EXPECT_EQ(entry->timestamp(), in[i]->startTime);
            ASSERT_TRUE(entry->hasCoarseElevation());
            EXPECT_EQ(entry->coarseElevation()->elevationAscended(), in[i]->floorsAscended);
            EXPECT_TRUE(entry->coarseElevation()->hasSource());
            EXPECT_EQ(entry->coarseElevation()->source(), ALJXCoarseElevation::kElevationSourceWatch);
        }
    }
    watch.reset();
    pvtest::drain();
}

// The location controller's buffered odometry: a batch fix by fix, in order, each unchanged.
TEST_F(OdometerNotifier, ThePhonesBufferedOdometryIsPublishedFixByFix) {
    auto client = listen(*fNotifier, Type::kNotificationCyclingSpectator);
    QJLocationProvider_Type::NotificationData single;
    single.location = fix(fNow, 10);
    // An odometer of -1 makes the fix invalid, so the single-fix path has to drop it without a
    // delivery or a log line.
    single.locationPrivate = odometry(-1, 5, 1);
    fNotifier->onLocationNotification(0, QJLocationProvider_Type::kNotificationOdometerBuffered, single);
    pvtest::drain();
    EXPECT_TRUE(fDeliveries.empty());
    EXPECT_FALSE(log.contains("Odometer(GPS),"));

    auto batch = std::make_shared<QJBatchedLocations>(2);
    batch->setEntry(0, fix(fNow + 1, 20), odometry(500, 5, 1));
    // Lower than the entry before it, as after a restart of the engine. It shows that batches are
    // not re-based either.
    batch->setEntry(1, fix(fNow + 2, 30), odometry(480, 4, 1));
    QJLocationProvider_Type::NotificationData buffered;
    buffered.batchedLocations = batch;
    fNotifier->onLocationNotification(0, QJLocationProvider_Type::kNotificationOdometerBuffered, buffered);
    pvtest::drain();
    ASSERT_EQ(fDeliveries.size(), 2u);
    EXPECT_EQ(fDeliveries[0].second.odometer.odometer, 500);
    EXPECT_EQ(fDeliveries[1].second.odometer.odometer, 480);
    EXPECT_EQ(fDeliveries[1].second.odometer.gpsAltitude, 30);
    EXPECT_TRUE(log.contains("Location batch notification size 2"));
    // A kind the phone does not handle: it is reported in the log by its number, 11, and has no
    // other effect here.
    fNotifier->onLocationNotification(0, QJLocationProvider_Type::kNotificationActive, {});
    EXPECT_TRUE(log.contains("#Warning Received unhandled location notification, 11"));
}

// The location controller keeps its last buffered odometry and hands it at once to every new registrant
// (its own test: QJLocationControllerTests.ALateOdometryRegistrantHearsTheRetainedFixAtOnce), and the
// phone registers afresh on every authorization change: that delivery, the one already handled, single
// fix or batch, is not published again; a new delivery is.
TEST_F(OdometerNotifier, ThePhonePublishesNoBufferedOdometryTwice) {
    auto client = listen(*fNotifier, Type::kNotificationCyclingSpectator);
    auto batch = std::make_shared<QJBatchedLocations>(2);
    batch->setEntry(0, fix(fNow + 1, 20), odometry(500, 5, 1));
    batch->setEntry(1, fix(fNow + 2, 30), odometry(505, 5, 1));
    QJLocationProvider_Type::NotificationData buffered;
    buffered.batchedLocations = batch;
    QJLocationProvider_Type::NotificationData single;
    single.location = fix(fNow + 3, 40);
    single.locationPrivate = odometry(510, 5, 1);
    const struct {
        const QJLocationProvider_Type::NotificationData* data;
        // The running total of deliveries after the step. The batch adds 2 and its repeat 0, the
        // single fix adds 1 and its repeat 0, then the batch adds 2 again, which makes 5. The
        // notifier compares with the last delivery it handled, not with all earlier ones.
        size_t published;
    } steps[] = {{&buffered, 2}, {&buffered, 2}, {&single, 3}, {&single, 3}, {&buffered, 5}};
    for (const auto& step : steps) {
        fNotifier->onLocationNotification(0, QJLocationProvider_Type::kNotificationOdometerBuffered,
                                          *step.data);
        // Drained after each step, so a repeat is counted against its own step and not against a
        // later one.
        pvtest::drain();
        EXPECT_EQ(fDeliveries.size(), step.published);
    }
}

// GNSS odometry runs exactly while the motion-calibration service is authorized and Cycling has clients;
// each authorization notice is applied in turn.
TEST_F(OdometerNotifier, ThePhonesReceiverFollowsAuthorizationAndCyclingClients) {
    QJClientAuthorizationCache::registerServiceClass();
    auto cache = fUniverse->vendor()->proxyForService<QJClientAuthorizationCacheProtocol>(
        "QJClientAuthorizationCache");
    ASSERT_TRUE(cache);
    QJCommonSetLocationServicesForced(true);
    // Stores the value, lets the cache take it in, and then raises the notice by hand. The order
    // matters: the notifier looks the authorization up when the notice comes, and would otherwise
    // find the old value.
    auto authorize = [&](int32_t stored) {
        auto map = std::make_shared<QJClientAuthorizationContextMap>();
        (*map)[QJClientKeyForPlatformBundle(kQJMotionCalibrationBundlePath)] =
            QJClientManagerAuthorizationContext::initWithInUseLevel(0, stored, 0xFFFFFFFF);
        cache->setAllClients(map);
        pvtest::drain();
        fNotifier->onLocationNotification(0, QJLocationProvider_Type::kNotificationServiceAuthorization, {});
        pvtest::drain();
    };
    EXPECT_FALSE(fNotifier->isAuthorized());
    // The client comes before the authorization, so the next call shows that gaining it starts
    // GNSS for a client that is already waiting.
    auto client = listen(*fNotifier, Type::kNotificationCycling);
    EXPECT_FALSE(fNotifier->isGpsEnabled()); // not authorized: GNSS stays off
    authorize(0);
    EXPECT_TRUE(fNotifier->isAuthorized());
    EXPECT_TRUE(fNotifier->isGpsEnabled());
    EXPECT_TRUE(log.contains("Update location authorization, current, 0, new, 1", {.category = "Odometer"}));
    EXPECT_TRUE(log.contains("Taking gps odometer power assertion."));
    authorize(0); // unchanged: nothing more
    // Still one start after two identical notices: a notice that changes nothing must not
    // subscribe a second time.
    EXPECT_EQ(log.count("Enable GPS; Start GPS subscription"), 1u);
    // Here the client condition ends while the authorization stays; further down the authorization
    // ends while the client stays. Either one alone turns GNSS off.
    client->unregisterForNotification(Type::kNotificationCycling);
    pvtest::drain();
    EXPECT_FALSE(fNotifier->isGpsEnabled());
    EXPECT_TRUE(log.contains("Releasing gps odometer power assertion."));
    client->registerForNotification(Type::kNotificationCycling);
    pvtest::drain();
    EXPECT_TRUE(fNotifier->isGpsEnabled());
    authorize(2);
    EXPECT_FALSE(fNotifier->isAuthorized());
    EXPECT_FALSE(fNotifier->isGpsEnabled());
    // The client was registered all along, so GNSS resumes from the notice alone, without a new
    // registration.
    authorize(0);
    EXPECT_TRUE(fNotifier->isGpsEnabled());
    client.reset();
    QJCommonSetLocationServicesForced(false);
    cache.reset();
    pvtest::drain();
    fUniverse->vendor()->retireAllServices();
}

// The location framework, the authorization cache and the "MotionCalibration" bundle that both variants'
// providers read; notice() stores the bundle's authorization in the cache, then raises its notice.
struct BundleAuthorizationNotices {
    explicit BundleAuthorizationNotices(std::shared_ptr<QJIntersiloUniverse> universe)
        : universe(std::move(universe)) {
        root.writeFile("System/Library/LocationBundles/MotionCalibration.bundle/Info.plist", "x");
        // Installed before a test builds its notifier, so that the notifier's providers work with
        // the fake framework.
        PVLocationFramework::setShared(framework);
        QJClientAuthorizationCache::registerServiceClass();
        // Reached through this->, because the parameter of the same name has been moved from and
        // is empty by now.
        cache = this->universe->vendor()->proxyForService<QJClientAuthorizationCacheProtocol>(
            "QJClientAuthorizationCache");
        QJCommonSetLocationServicesForced(true);
    }
    ~BundleAuthorizationNotices() {
        // Runs what the released notifiers and clients left pending while the fake framework is
        // still installed. Tests therefore have to reset both before this object goes out of
        // scope.
        pvtest::drain();
        PVLocationFramework::setShared(nullptr);
        QJCommonSetLocationServicesForced(false);
        cache.reset();
        pvtest::drain();
        universe->vendor()->retireAllServices();
    }
    // stored is what the notifier will read and status is what makes the framework raise the
    // notice, so the two have to be given as a matching pair.
    void notice(int32_t stored, int status) {
        auto map = std::make_shared<QJClientAuthorizationContextMap>();
        (*map)[QJClientKeyForPlatformBundle(kQJMotionCalibrationBundlePath)] =
            QJClientManagerAuthorizationContext::initWithInUseLevel(0, stored, 0xFFFFFFFF);
        cache->setAllClients(map);
        // The cache must hold the new value before the status changes, since the notice is
        // answered from the cache.
        pvtest::drain();
        framework->setAuthorizationStatus(status);
        pvtest::drain();
    }
    struct Step {
        int32_t stored; // in the authorization cache
        int status;     // the bundle's, which raises the notice
        bool authorized;
    };

    std::shared_ptr<QJIntersiloUniverse> universe;
    pvtest::TemporaryRoot root;
    std::shared_ptr<pvtest::FakeLocationFramework> framework = std::make_shared<pvtest::FakeLocationFramework>();
    std::shared_ptr<QJClientAuthorizationCacheProtocol> cache;
};

// The bundle's own authorization notices, from the location framework through the phone's
// "MotionCalibration" provider: each change is applied in turn, so the receiver follows every one.
TEST_F(OdometerNotifier, ThePhoneAppliesEachAuthorizationNoticeOfItsBundleProvider) {
    BundleAuthorizationNotices world(fUniverse);
    // Checked by the test because gtest's fatal assertions cannot be used in a constructor.
    ASSERT_TRUE(world.cache);
    // A phone of its own, since fNotifier was built in SetUp(), before the fake framework was
    // installed.
    auto phone = std::make_shared<QJOdometerNotifierCompanion>(fUniverse, true);
    auto client = listen(*phone, Type::kNotificationCycling);
    EXPECT_FALSE(phone->isGpsEnabled());
    // Gains and losses alternate, so each notice has to change the state and one that is missed
    // fails at its own step.
    const BundleAuthorizationNotices::Step steps[] = {
        {0, 3, true}, {2, 2, false}, {0, 3, true}, {2, 2, false}, {0, 3, true}};
    for (const auto& s : steps) {
        world.notice(s.stored, s.status);
        EXPECT_EQ(phone->isAuthorized(), s.authorized) << s.status;
        EXPECT_EQ(phone->isGpsEnabled(), s.authorized) << s.status;
        // The bundle's own fixes follow: its provider's client asks the framework for updates.
        EXPECT_EQ(world.framework->journal().updating, s.authorized) << s.status;
    }
    client.reset();
    phone.reset();
}

// What a variant shows of its receiver: authorized, GNSS on, the power assertion held.
struct ReceiverProbe {
    // The two variants share no common way to ask whether the power assertion is held, so each
    // test supplies its own functions.
    std::function<bool()> authorized, gpsEnabled, holding;
};

// Two gains and two losses of the bundle's authorization with a Cycling client: GNSS follows each, and a
// loss while GNSS runs turns it off as the last client's leaving does, with its line.
void expectGnssFollowsEachNotice(BundleAuthorizationNotices& world, const pvtest::LogCapture& lines,
                                 const ReceiverProbe& probe) {
    const BundleAuthorizationNotices::Step steps[] = {
        {0, 3, true}, {2, 2, false}, {0, 3, true}, {2, 2, false}};
    // The numbers of start and stop lines expected so far. After the third step they are 2 and 1,
    // so a start repeated within one notice fails as surely as one left out.
    size_t gains = 0, losses = 0;
    for (const auto& s : steps) {
        world.notice(s.stored, s.status);
        (s.authorized ? gains : losses) += 1;
        EXPECT_EQ(probe.authorized(), s.authorized) << s.status;
        EXPECT_EQ(probe.gpsEnabled(), s.authorized) << s.status;
        EXPECT_EQ(probe.holding(), s.authorized) << s.status;
        EXPECT_EQ(lines.count("Enable GPS; Start GPS subscription"), gains) << s.status;
        EXPECT_EQ(lines.count("Disable GPS; Stop GPS subscription"), losses) << s.status;
    }
}

// The phone's lines: the loss's "Disable GPS" line, then the power assertion's release.
TEST_F(OdometerNotifier, ThePhoneTurnsGnssOffWithItsLineWhenItsAuthorizationIsLost) {
    BundleAuthorizationNotices world(fUniverse);
    ASSERT_TRUE(world.cache);
    auto phone = std::make_shared<QJOdometerNotifierCompanion>(fUniverse, true);
    auto client = listen(*phone, Type::kNotificationCycling);
    expectGnssFollowsEachNotice(world, log,
                                {[&] { return phone->isAuthorized(); }, [&] { return phone->isGpsEnabled(); },
                                 [&] {
                                     // The phone's assertion is judged from its log lines: held
                                     // while more were taken than released. After a gain, a loss
                                     // and a second gain that is 2 against 1.
                                     return log.count("Taking gps odometer power assertion.") >
                                            log.count("Releasing gps odometer power assertion.");
                                 }});
    // One release for each of the two losses. The count is read before the client and the phone
    // are reset, so a release at their end is not included.
    EXPECT_EQ(log.count("Releasing gps odometer power assertion."), 2u);
    client.reset();
    phone.reset();
}

// The same notices reach the watch through its own "MotionCalibration" provider: each change rebuilds its
// location clients from inside the notice.
TEST_F(OdometerNotifier, TheWatchAppliesEachAuthorizationNoticeOfItsBundleProvider) {
    // Opened before the watch is constructed; the helper counts the start and stop lines in this
    // capture, not in the fixture's log.
    pvtest::LogCapture info({}, kPVLogTypeInfo);
    BundleAuthorizationNotices world(fUniverse);
    ASSERT_TRUE(world.cache);
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
    auto client = listen(*watch, Type::kNotificationCycling);
    EXPECT_FALSE(watch->isGpsEnabled());
    expectGnssFollowsEachNotice(world, info,
                                {[&] { return watch->isAuthorized(); }, [&] { return watch->isGpsEnabled(); },
                                 [&] { return watch->holdsPowerAssertion(); }});
    client.reset();
    watch.reset();
}

namespace {

QJDaemonLocation gnssFix(double time, int32_t type = 1) {
    QJDaemonLocation location = fix(time, 100);
    location.type = type;
    return location;
}

// The distance and accuracy are both 1, which marks the odometry as valid. The watch works out its
// own distance from successive odometers, so this 1 does not show up in its results.
QJDaemonLocationPrivate gnssOdometry(double odometer, double gpsTime, int32_t origin = 1) {
    QJDaemonLocationPrivate priv = odometry(odometer, 1, 1);
    priv.timestampGps = gpsTime;
    priv.originDevice = origin;
    return priv;
}

} // namespace

// The watch re-bases every accepted fix onto its own cumulative odometer.
TEST_F(OdometerNotifier, TheWatchKeepsItsOwnOdometer) {
    struct Fix {
        double offset; // GNSS time relative to now
        double odometer;
        int32_t origin;
        bool accepted;
        // Distance since the fix before, and the watch's own total after this fix. Both are
        // compared for accepted fixes alone.
        double distance, cumulative;
    };
    // In the second case origin 2 starts at 500 and adds 0, then 510 - 500 adds 10; the 400
    // between the two devices' odometers is not counted. In the third, the drop from 100 to 40
    // adds 0 and 42 - 40 adds 2, so the total does not run back.
    const struct {
        const char* name;
        std::vector<Fix> fixes;
    } cases[] = {
        {"one source", {{-2, 100.0, 1, true, 0, 0}, {-1, 103.5, 1, true, 3.5, 3.5}}},
        {"another origin device: 0, then measured against it",
         {{-3, 100.0, 1, true, 0, 0}, {-2, 500.0, 2, true, 0, 0}, {-1, 510.0, 2, true, 10, 10}}},
        {"a source reset adds 0", {{-3, 100.0, 1, true, 0, 0}, {-2, 40.0, 1, true, 0, 0}, {-1, 42.0, 1, true, 2, 2}}},
        {"16 s behind dropped, 14 s kept", {{-16, 100.0, 1, false, 0, 0}, {-14, 100.0, 1, true, 0, 0}}},
        {"not later than the last dropped", {{-2, 100.0, 1, true, 0, 0}, {-2, 105.0, 1, false, 0, 0}}},
    };
    for (const auto& c : cases) {
        QJOdometerEntry last;
        // Earlier than any real time, so the first fix of a case passes the check that a fix must
        // be later than the last one.
        last.startTime = last.timestampGps = std::numeric_limits<double>::lowest();
        double odometer = 0;
        for (const Fix& f : c.fixes) {
            QJOdometerEntry entry;
            entry.startTime = fNow + f.offset;
            entry.timestampGps = fNow + f.offset;
            entry.odometer = f.odometer;
            entry.originDevice = f.origin;
            entry.locationType = 1;
            // The state lives in last and odometer, which the call updates for the next fix. It
            // also rewrites entry, whose distance and odometer then hold the watch's values in
            // place of the engine's.
            const bool accepted = QJOdometerNotifierWatch::updateOdometerWithEntry(last, odometer, entry, fNow);
            EXPECT_EQ(accepted, f.accepted) << c.name;
            if (accepted) {
                const double distance = entry.distance, published = entry.odometer;
                EXPECT_DOUBLE_EQ(distance, f.distance) << c.name;
                EXPECT_DOUBLE_EQ(published, f.cumulative) << c.name;
            }
        }
    }
    EXPECT_TRUE(log.contains("#Warning Current odometer sample fails time check."));
    EXPECT_TRUE(log.contains("Odometer source change,previous,"));
}

TEST_F(OdometerNotifier, TheWatchPublishesGnssFixesInOrder) {
    pvtest::LogCapture info({}, kPVLogTypeInfo); // the lines of this variant at info level
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
    auto client = listen(*watch, Type::kNotificationCyclingSpectator);
    {
        // notifyLocation() is called here with the watch's mutex held by the caller, whereas
        // onLocationNotification() below is called without it.
        MutexLock lock(watch->mutex());
        // Its odometer of 10 must not become a starting point either: the first fix of the batch
        // still counts as the first and adds 0.
        watch->notifyLocation(gnssFix(fNow - 5, 4), gnssOdometry(10, fNow - 5)); // Wi-Fi: dropped
    }
    EXPECT_TRUE(info.contains("Drop entry! distance,"));
    auto batch = std::make_shared<QJBatchedLocations>(3);
    batch->setEntry(0, gnssFix(fNow - 3), gnssOdometry(100.0, fNow - 3));
    // Another origin device, so the step from 100 to 103.5 adds 0 and this odometer becomes the
    // new reference; the third fix then adds 110 - 103.5 = 6.5.
    batch->setEntry(1, gnssFix(fNow - 2, 3), gnssOdometry(103.5, fNow - 2, 2)); // the phone's streamed fix
    batch->setEntry(2, gnssFix(fNow - 1, 3), gnssOdometry(110.0, fNow - 1, 2));
    QJLocationProvider_Type::NotificationData data;
    data.batchedLocations = batch;
    watch->onLocationNotification(0, QJLocationProvider_Type::kNotificationLocation, data);
    pvtest::drain();
    ASSERT_EQ(fDeliveries.size(), 3u);
    const double first = fDeliveries[0].second.odometer.startTime, third = fDeliveries[2].second.odometer.startTime;
    const double distance = fDeliveries[2].second.odometer.distance, odometer = fDeliveries[2].second.odometer.odometer;
    EXPECT_EQ(first, fNow - 3);
    EXPECT_EQ(third, fNow - 1);
    EXPECT_DOUBLE_EQ(distance, 6.5);
    EXPECT_DOUBLE_EQ(odometer, 6.5);
    // The total kept by the watch agrees with the odometer in the last entry it published.
    EXPECT_DOUBLE_EQ(watch->cumulativeOdometer(), 6.5);
    EXPECT_TRUE(log.contains("Location batch notification size 3"));
    client.reset();
    watch.reset();
    pvtest::drain();
}

// Each fix the watch hands the elevation metrics is counted under its own origin device, the first fix of
// a session and the first after a change of source included.
TEST_F(OdometerNotifier, TheWatchsFixesReachTheElevationMetricsUnderTheirOwnOriginDevice) {
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
    std::optional<QJPlatformInfo::Hardware> barometer;
    // Takes the first hardware number whose motion providers include pressure, so the test names
    // no particular model. The loop ends as soon as one is found.
    for (QJPlatformInfo::Hardware h = 1; h < 256 && !barometer; ++h)
        if (QJPlatformInfo::motionProvidersForHardware(h) & QJPlatformInfo::kMotionProviderPressure)
            barometer = h;
    ASSERT_TRUE(barometer);
    // Makes the program take itself for that hardware before the aggregator is first asked for.
    // The caches are reset again at the end, as they outlast this test.
    QJPlatformInfo::resetCachesForTesting(*barometer);
    auto* aggregator = QJElevationMTXAggregator::instance();
    ASSERT_NE(aggregator, nullptr);
    // The instance is shared, so counts left by earlier users are cleared before the session
    // opens.
    aggregator->resetForTesting();
    QJMotionStateMediator_Type::WorkoutEvent session;
    session.eventType = 5;
    session.workoutType = 25; // opens an altimetry session
    aggregator->updateSessionStatus(session);
    {
        MutexLock lock(watch->mutex());
        watch->notifyLocation(gnssFix(fNow - 3), gnssOdometry(100, fNow - 3, 1));
        watch->notifyLocation(gnssFix(fNow - 2, 3), gnssOdometry(101, fNow - 2, 2));
        watch->notifyLocation(gnssFix(fNow - 1, 3), gnssOdometry(102, fNow - 1, 2));
    }
    const auto seen = aggregator->snapshotForTesting();
    EXPECT_TRUE(seen.sessionActive);
    // The index is the origin device: one fix from device 1 and two from device 2. A fix counted
    // under the device of the one before it would give 2 and 1.
    EXPECT_EQ(seen.originCounts, (std::array<int32_t, 6>{0, 1, 2, 0, 0, 0}));
    aggregator->resetForTesting();
    QJPlatformInfo::resetCachesForTesting();
    watch.reset();
    pvtest::drain();
}

// Both variants carry the fix's four ground and smoothed altitudes into the entry; the smoothed pair rides
// in the two values after the ground altitude, whose defaults (0, -1) mean "no smoothed altitude", never
// an altitude of 0 known exactly.
TEST_F(OdometerNotifier, BothVariantsCarryTheGroundAndSmoothedAltitudes) {
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
    const struct {
        const char* name;
        bool smoothed;
        double altitude, uncertainty;
    } cases[] = {{"smoothed altitude present", true, 412.5, 2.25}, {"none", false, 0, -1}};
    for (const auto& c : cases) {
        // Both variants are called through the base class, so the same fix and the same
        // expectations apply to each.
        for (QJOdometerNotifier* notifier : {static_cast<QJOdometerNotifier*>(watch.get()),
                                             static_cast<QJOdometerNotifier*>(fNotifier.get())}) {
            // Deliveries of the variant before are dropped, so the entry at index 0 belongs to
            // this one.
            fDeliveries.clear();
            auto client = listen(*notifier, Type::kNotificationCyclingSpectator);
            QJDaemonLocationPrivate priv = gnssOdometry(100, fNow - 1);
            priv.groundAltitude = 398;
            priv.groundAltitudeUncertainty = 3.5;
            // Left untouched in the second case, so the defaults 0 and -1 have to come through as
            // they are.
            if (c.smoothed) {
                priv.auxiliaryValueA = c.altitude;
                priv.auxiliaryValueB = c.uncertainty;
            }
            if (notifier == watch.get()) {
                // The watch's mutex is taken for this direct call; the phone's call below is made
                // without a lock.
                MutexLock lock(watch->mutex());
                watch->notifyLocation(gnssFix(fNow - 1), priv);
            } else {
                fNotifier->notifyLocation(gnssFix(fNow - 1), priv);
            }
            pvtest::drain();
            ASSERT_EQ(fDeliveries.size(), 1u) << c.name;
            const QJOdometerEntry e = fDeliveries[0].second.odometer;
            EXPECT_EQ(e.groundAltitude, 398) << c.name;
            EXPECT_EQ(e.groundAltitudeUncertainty, 3.5) << c.name;
            EXPECT_EQ(e.smoothedGPSAltitude, c.altitude) << c.name;
            EXPECT_EQ(e.smoothedGPSAltitudeUncertainty, c.uncertainty) << c.name;
            client.reset();
            pvtest::drain();
        }
        // The watch takes the next case's fix as a later one of the same source.
        fNow += 2;
        // The clock moves along with fNow, which keeps the next fix 1 s old instead of placing it
        // in the future.
        clock.advance(2);
    }
    watch.reset();
    pvtest::drain();
}

// The watch reads its three settings once, at construction, each with its "motion default" line (the
// source time-out a second time for the elevation controller, which uses it).
TEST_F(OdometerNotifier, TheWatchReadsItsThreeSettingsAtConstruction) {
    pvtest::LogCapture info({}, kPVLogTypeInfo);
    // Holds just the values put below; it is handed to the watch as the third constructor
    // argument.
    QJFakeMotionSettings settings;
    settings.put("PressureSensorSettlingTime", 1800.0);
    settings.put("LogAllDayElevationFromAllSources", true);
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true, &settings);
    EXPECT_EQ(info.count("motion default,PressureSensorSettlingTime,set,1,value,1800"), 1u);
    EXPECT_EQ(info.count("motion default,LogAllDayElevationFromAllSources,set,1,value,1"), 1u);
    // Not put into the settings, hence set,0 and the default value of 15.
    EXPECT_EQ(info.count("motion default,ElevationSourceTimeoutInterval,set,0,value,15"), 2u);
    watch.reset();
    pvtest::drain();
}

TEST_F(OdometerNotifier, TheWatchsGnssFollowsTheFirstAndLastCyclingClient) {
    pvtest::LogCapture info({}, kPVLogTypeInfo); // the lines of this variant at info level
    QJClientAuthorizationCache::registerServiceClass();
    auto cache = fUniverse->vendor()->proxyForService<QJClientAuthorizationCacheProtocol>(
        "QJClientAuthorizationCache");
    ASSERT_TRUE(cache);
    QJCommonSetLocationServicesForced(true);
    auto map = std::make_shared<QJClientAuthorizationContextMap>();
    (*map)[QJClientKeyForPlatformBundle(kQJMotionCalibrationBundlePath)] =
        QJClientManagerAuthorizationContext::initWithInUseLevel(0, 0, 0xFFFFFFFF);
    cache->setAllClients(map);
    pvtest::drain();
    // Built after the cache has been filled, so the notice on the next line finds the bundle
    // authorized.
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
    watch->onLocationNotification(0, QJLocationProvider_Type::kNotificationServiceAuthorization, {});
    pvtest::drain();
    EXPECT_TRUE(watch->isAuthorized());
    // Authorization alone does not start GNSS; it waits for the first Cycling client.
    EXPECT_FALSE(watch->isGpsEnabled());
    auto first = listen(*watch, Type::kNotificationCycling);
    EXPECT_TRUE(watch->isGpsEnabled());
    EXPECT_TRUE(watch->holdsPowerAssertion());
    auto second = listen(*watch, Type::kNotificationCycling);
    // The second client joins the running subscription and starts nothing.
    EXPECT_EQ(info.count("Enable GPS; Start GPS subscription"), 1u);
    first->unregisterForNotification(Type::kNotificationCycling);
    pvtest::drain();
    // One client is left, so GNSS and its power assertion have to stay until that one leaves as
    // well.
    EXPECT_TRUE(watch->isGpsEnabled());
    second->unregisterForNotification(Type::kNotificationCycling);
    pvtest::drain();
    EXPECT_FALSE(watch->isGpsEnabled());
    EXPECT_FALSE(watch->holdsPowerAssertion());
    EXPECT_TRUE(info.contains("Disable GPS; Stop GPS subscription"));
    first.reset();
    second.reset();
    watch.reset();
    QJCommonSetLocationServicesForced(false);
    cache.reset();
    pvtest::drain();
    fUniverse->vendor()->retireAllServices();
}

// With every source logged the watch asks the phone too. On a watch that counts coarse elevation itself
// (capability bit 31) a phone sample withdraws that registration until the next subscription update and
// publishes nothing, so the watch keeps its own series; without bit 31 the phone's samples are fused.
TEST_F(OdometerNotifier, InAllSourcesModeAPhoneSampleIsFusedOnlyWhereTheWatchCannotCount) {
    // Looks for hardware with a coprocessor whose bit 31 is as asked, and gives 0 if there is none
    // in the range. The assertion below then stops the test instead of letting it run on
    // unsuitable hardware.
    auto hardwareWhereBit31Is = [](bool set) {
        for (int h = 60; h < 120; ++h) {
            const auto caps = QJPlatformInfo::motionCapsForHardware(QJPlatformInfo::Hardware(h));
            if (caps.spuCoprocessor() && caps.bit(31) == set)
                return QJPlatformInfo::Hardware(h);
        }
        return QJPlatformInfo::Hardware(0);
    };
    const int32_t phone = QJCompanionNotifier_Type::kNotificationCoarseElevation;
    for (const bool watchCounts : {true, false}) {
        SCOPED_TRACE(watchCounts ? "bit 31" : "no bit 31");
        const QJPlatformInfo::Hardware hardware = hardwareWhereBit31Is(watchCounts);
        ASSERT_NE(int(hardware), 0);
        // Built anew in each round for the hardware under test, and before the watch that depends
        // on it.
        QJSimulatedSPU spu(hardware);
        QJFakeMotionSettings settings;
        settings.put("LogAllDayElevationFromAllSources", true);
        pvtest::LogCapture info({}, kPVLogTypeInfo);
        auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true, &settings);
        fDeliveries.clear();
        auto client = listen(*watch, Type::kNotificationCoarseElevation);
        // Both sources are asked at first, with or without bit 31. The difference shows once a
        // phone sample arrives.
        EXPECT_TRUE(info.contains("CoarseElevation,phone,1,watch,1"));
        EXPECT_TRUE(watch->companionRegistered(phone));
        QJCompanionNotifier_Type::NotificationData sample;
        sample.coarseElevation = {fNow, 50, 0};
        watch->onCompanionNotification(phone, sample);
        pvtest::drain();
        // With bit 31 the phone's sample is not published and its registration goes; without it
        // the sample is published and the registration stays.
        EXPECT_EQ(fDeliveries.size(), watchCounts ? 0u : 1u);
        EXPECT_EQ(watch->companionRegistered(phone), !watchCounts);
        client.reset();
        watch.reset();
        pvtest::drain();
    }
}

TEST_F(OdometerNotifier, TheWatchTakesCoarseElevationFromAConnectedPhone) {
    pvtest::LogCapture info({}, kPVLogTypeInfo); // the lines of this variant at info level
    // No simulated coprocessor here, so the phone is the one possible source, which the watch,0 in
    // the line below reflects.
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true);
    auto client = listen(*watch, Type::kNotificationCoarseElevation);
    const int32_t phone = QJCompanionNotifier_Type::kNotificationCoarseElevation;
    QJCompanionNotifier_Type::NotificationData connection;
    connection.connectionInfo = {true, 9, 0, 0, true};
    // Reported after the client has registered, so the watch has to subscribe at the phone on the
    // change of connection.
    watch->onCompanionNotification(QJCompanionNotifier_Type::kNotificationDetailedConnectionStatus, connection);
    EXPECT_TRUE(watch->isPhoneElevationAvailable());
    EXPECT_TRUE(watch->companionRegistered(phone));
    EXPECT_TRUE(info.contains("CoarseElevation,src,phone,1,watch,0"));
    QJCompanionNotifier_Type::NotificationData sample;
    sample.coarseElevation = {fNow, 50, 0};
    watch->onCompanionNotification(phone, sample);
    pvtest::drain();
    ASSERT_EQ(fDeliveries.size(), 1u);
    const uint32_t ascended = fDeliveries[0].second.coarseElevation.elevationAscended;
    EXPECT_EQ(ascended, 50u);
    // The last client leaves; a late phone sample withdraws the registration and publishes nothing.
    client->unregisterForNotification(Type::kNotificationCoarseElevation);
    pvtest::drain();
    EXPECT_TRUE(info.contains("CoarseElevation,src,phone,0,watch,0"));
    EXPECT_FALSE(watch->companionRegistered(phone));
    // A second client brings the subscription back and leaves again, which sets up a sample that
    // is already on its way when nobody listens any more.
    auto spectator = listen(*watch, Type::kNotificationCoarseElevation);
    fDeliveries.clear();
    spectator->unregisterForNotification(Type::kNotificationCoarseElevation);
    pvtest::drain();
    sample.coarseElevation = {fNow + 10, 60, 0};
    watch->onCompanionNotification(phone, sample);
    pvtest::drain();
    EXPECT_TRUE(fDeliveries.empty());
    EXPECT_FALSE(watch->companionRegistered(phone));
    // The workout elevation subscription at the phone follows the controller's switch.
    watch->updatePhoneWorkoutElevationSubscription(true);
    pvtest::drain();
    EXPECT_TRUE(watch->companionRegistered(QJCompanionNotifier_Type::kNotificationOdometerElevation));
    watch->updatePhoneWorkoutElevationSubscription(false);
    pvtest::drain();
    EXPECT_FALSE(watch->companionRegistered(QJCompanionNotifier_Type::kNotificationOdometerElevation));
    // Both clients are released before the watch they refer to, and the last drain finishes what
    // the releases left pending.
    client.reset();
    spectator.reset();
    watch.reset();
    pvtest::drain();
}
