// The stride calibrator's policy and evaluation over a double of its connections.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "External/ActivityLogger/Tests/QJActivityLoggerDouble.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrator.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Daemon/Shared/StepCount/JXPedometerTableStepCadenceToStrideLength.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include "Platform/Metrics/MTXMetrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

struct FakeWiring : JXStrideCalibrator::Wiring {
    struct Log {
        std::map<std::string, bool> streams;
        int cacheQueries = 0;
        int companionOn = 0, companionOff = 0;
        bool servicesEnabled = true;
        int32_t authorization = 0;
    };
    explicit FakeWiring(Log* log) : log(log) {}
    Log* log;
    void setup(JXStrideCalibrator&) override {}
    void teardown() override {}
    void setLeechingLocation(bool on) override { log->streams["leech"] = on; }
    void setLocationUpdates(bool on) override { log->streams["location"] = on; }
    void setGpsOdometerSpectatorUpdates(bool on) override { log->streams["odometer4"] = on; }
    void setGpsOdometerUpdates(bool on) override { log->streams["odometer2"] = on; }
    void setElevationSpectatorUpdates(bool on) override { log->streams["elevation7"] = on; }
    void setElevationUpdates(bool on) override { log->streams["elevation3"] = on; }
    void tickleArrow() override {}
    bool locationServicesEnabled() override { return log->servicesEnabled; }
    int32_t authorizationFromCache() override {
        ++log->cacheQueries;
        return log->authorization;
    }
    void setCompanionSessionRegistration(bool on, int32_t) override {
        ++(on ? log->companionOn : log->companionOff);
    }
};

class StrideCalibrator : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        clearKeys();
        QJFitnessTrackingMTX::instance().resetForTesting();
        qjtest::ActivityLoggerDouble::registerOnce();
        qjtest::ActivityLoggerDouble::clear();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
        fNow = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        fCalibrator.reset();
        pvtest::drain();
        clearKeys();
        QJFitnessTrackingMTX::instance().resetForTesting();
        qjtest::ActivityLoggerDouble::clear();
        mtx::testing::reset();
        SqliteTest::TearDown();
    }
    static void clearKeys() {
        for (const char* key : {JXStrideCalibrator::kLastCalibrationKey, JXStrideCalibrator::kLastAttemptKey,
                                JXStrideCalibrator::kLastConvergeKey, "StrideCalMTX0", "StrideCalMTX1"})
            QJDaemonCache::instance()->clear(key, -1);
    }
    void make(bool watch, bool companion = false) {
        JXStrideCalibrator::Options o;
        o.watch = watch;
        o.companion = companion;
        o.stepCounting = true;
        o.inMemoryHistory = true;
        o.kTable = &fKTable;
        o.strideTable = &fStrideTable;
        o.statsQuery = [](double, double) { return QJStepDistance{}; };
        o.statsDraw = [] { return 0u; };
        o.trackQuery = [this](double, double) {
            QJStepDistance d;
            d.distance = fHistoryDistance;
            return d;
        };
        fCalibrator =
            JXStrideCalibrator::initInUniverse(fUniverse, nullptr, std::make_unique<FakeWiring>(&fLog), o);
    }
    CalibrationTrack track(double stop, double rawSpeed, double k, double duration = 300) const {
        CalibrationTrack t;
        t.stop = stop;
        t.start = stop - duration;
        t.distanceRawPed = rawSpeed * duration;
        t.distanceGps = k * t.distanceRawPed;
        t.steps = 2 * duration;
        t.gpsSource = 2;
        return t;
    }
    QJExtendedStepCountEntry steps(double t, uint32_t count) const {
        QJExtendedStepCountEntry e;
        e.entry.timestamp = e.entry.startTime = t;
        e.entry.count = count;
        return e;
    }

    // The metrics records of accepted tracks the hub submitted since the journal was last emptied.
    static size_t pedometerRecords() { return mtx::testing::journalFor(0xa000f).size(); }
    // Fixes, odometer entries, elevation and step updates once a second for seconds, walking for the first
    // walkingSeconds at speed (the raw pedometer distance speed / k).
    void walk(double speed, double k, int walkingSeconds, int seconds) {
        const double kSpeed = speed, kK = k;
        uint32_t count = 0;
        for (int i = 0; i < seconds; ++i) {
            clock.advance(1);
            const double t = PVAbsoluteTimeGetCurrent();
            const bool walking = i < walkingSeconds;
            if (walking) {
                QJLocationProvider_Type::NotificationData fix;
                fix.location.type = kQJLocationTypeGPS;
                fix.location.coordinate = {47 + kSpeed * i / 111200.0, 8};
                fix.location.horizontalAccuracy = 5;
                fix.location.speed = kSpeed;
                fix.location.timestamp = t;
                fix.locationPrivate.originDevice = 1;
                fCalibrator->onLocationNotification(5, fix);
                QJOdometerEntry odometer;
                odometer.startTime = t;
                odometer.odometer = kSpeed * i;
                fCalibrator->onOdometerNotification(4, odometer, {});
            }
            QJElevationChangeEntry elevation;
            elevation.startTime = t;
            fCalibrator->onOdometerNotification(7, {}, elevation);
            // Stamped as the coprocessor interface stamps a step report: its arrival on the monotonic
            // clock, and its wall time.
            QJExtendedStepCountEntry e;
            e.entry.timestamp = double(clock.monotonicNs()) / 1e9;
            e.entry.startTime = t;
            e.entry.count = count += walking ? 2 : 0;
            e.entry.rawDistance = walking ? kSpeed / kK : 0;
            e.entry.currentCadence = 2;
            e.rawPace = kK / kSpeed;
            e.incrementalSteps = walking ? 2 : 0;
            e.activeTimeDelta = walking ? 1 : 0;
            e.firstStepTime = t - 1;
            e.lastStepTime = t;
            fCalibrator->onStepCountNotification(1, e);
        }
    }

    pvtest::VirtualClockScope clock;
    JXPedometerTableRawSpeedToKValue fKTable{true};
    JXPedometerTableStepCadenceToStrideLength fStrideTable{true};
    FakeWiring::Log fLog;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<JXStrideCalibrator> fCalibrator;
    double fNow = 0;
    double fHistoryDistance = 420;
};

TEST_F(StrideCalibrator, OnlyOnAWatchOrItsCompanion) {
    make(false, false);
    EXPECT_EQ(fCalibrator, nullptr);
    make(true);
    ASSERT_NE(fCalibrator, nullptr);
    EXPECT_NE(fCalibrator->stats(), nullptr);
    EXPECT_EQ(fCalibrator->locationFSM().locationState(), 1);
}

TEST_F(StrideCalibrator, TracksWaitSixtySecondsAndExpireAfterHalfAnHour) {
    make(true);
    fCalibrator->setSession(17);
    fCalibrator->fsmDidYieldTrack(track(fNow, 1.4, 1.0));
    fCalibrator->updateCalibrationBins(fNow + 59);
    EXPECT_EQ(fCalibrator->pendingTracks().size(), 1u);
    fCalibrator->updateCalibrationBins(fNow + 60);
    EXPECT_TRUE(fCalibrator->pendingTracks().empty());
    // No elevation: the gradient stays unknown and the history's distance goes to "Gradient".
    EXPECT_DOUBLE_EQ(fCalibrator->stats()->sessionMetrics().gradient, 420);
    fCalibrator->fsmDidYieldTrack(track(fNow, 1.4, 1.0));
    fCalibrator->updateCalibrationBins(fNow + 1800);
    EXPECT_TRUE(fCalibrator->pendingTracks().empty());
    EXPECT_DOUBLE_EQ(fCalibrator->stats()->sessionMetrics().gradient, 420); // discarded unseen
}

TEST_F(StrideCalibrator, TrackChecks) {
    struct Case {
        const char* name;
        bool watch;
        double raw, gps, duration;
        bool accepted;
        int32_t creditedTo; // status whose field gets the distance (besides Gain)
    };
    const Case cases[] = {
        {"K 1.4 on a watch", true, 400, 560, 300, true, -1},
        {"K 1.41 on a watch", true, 400, 564, 300, false, JXStrideCalibrationStats::kPedometer},
        {"K 0.5 on a watch", true, 400, 200, 300, true, -1},
        {"K 0.6 on a companion", false, 400, 240, 300, false, -1},
        {"70 m rejected: a pedometer failure", true, 35, 70, 25, false, JXStrideCalibrationStats::kPedometer},
        {"69 m rejected: a GNSS failure", true, 34.5, 69, 25, false, JXStrideCalibrationStats::kGps},
        {"no raw distance", true, 0, 100, 300, false, JXStrideCalibrationStats::kLength},
        {"a raw speed out of the table", true, 6000, 6000, 300, false, JXStrideCalibrationStats::kSpeed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.watch, !c.watch);
        CalibrationTrack t = track(fNow, 1, 1, c.duration);
        t.distanceRawPed = c.raw;
        t.distanceGps = c.gps;
        QJStepDistance history;
        history.distance = 10;
        EXPECT_EQ(fCalibrator->checkValidTrack(t, history), c.accepted);
        if (JXStrideCalibrationStats* stats = fCalibrator->stats()) {
            const QJStrideCalibrationSessionMetrics& m = stats->sessionMetrics();
            const double credited[] = {m.success,  m.other, m.gps,   m.pedometer,
                                       m.gradient, m.gain,  m.speed, m.length};
            for (int32_t i = 0; i < 8; ++i) {
                const bool expected =
                    i == c.creditedTo || (i == JXStrideCalibrationStats::kGain && !c.accepted &&
                                          c.creditedTo != JXStrideCalibrationStats::kLength &&
                                          c.creditedTo != JXStrideCalibrationStats::kSpeed);
                EXPECT_EQ(credited[i], expected ? 10 : 0) << i;
            }
        }
    }
}

TEST_F(StrideCalibrator, OutdoorSessionsForceLocationOnAWatch) {
    make(true);
    fCalibrator->onMotionOverride(1, 4, 17, fNow);
    EXPECT_EQ(fCalibrator->locationFSM().locationState(), 3);
    EXPECT_TRUE(fLog.streams["location"]);
    EXPECT_TRUE(fLog.streams["leech"]);
    fCalibrator->onMotionOverride(0, 4, 17, fNow + 600);
    EXPECT_EQ(fCalibrator->locationFSM().locationState(), 2);
    EXPECT_FALSE(fLog.streams["location"]);
    EXPECT_TRUE(fLog.streams["leech"]);
    EXPECT_EQ(fLog.companionOn, 1);
    EXPECT_EQ(fLog.companionOff, 1);
    EXPECT_TRUE(QJFitnessTrackingMTX::instance().snapshotForTesting().strideStatsReady);
}

// The mediator ends the override for an update that clears the workout type as for a stop, and such
// updates come long before any workout. That end belongs to no session: it must not mark the first
// workout's statistics ready in the collector, or the workout goes out as soon as the VO2max estimator
// reports, without its own stride figures (which then go with the next workout's record).
TEST_F(StrideCalibrator, AnEndBeforeAnySessionMarksNothingReady) {
    make(true);
    fCalibrator->onMotionOverride(0, 0, 0, fNow); // an update without a workout type
    QJFitnessTrackingMTX& collector = QJFitnessTrackingMTX::instance();
    EXPECT_FALSE(collector.snapshotForTesting().strideStatsReady);

    QJFitnessTrackingMTX::WorkoutEvent e;
    e.sessionId[0] = 7;
    e.workoutType = 17;
    e.locationType = 2;
    e.eventType = 0;
    e.eventTime = fNow + 10;
    collector.feedWorkoutEvent(e);
    fCalibrator->onMotionOverride(1, 4, 17, fNow + 10);
    e.eventType = 1;
    e.eventTime = fNow + 910;
    collector.feedWorkoutEvent(e);
    collector.setVO2MaxSessionLogged();
    EXPECT_TRUE(collector.snapshotForTesting().sessionEnded) << "still waiting for the stride statistics";
    fCalibrator->onMotionOverride(0, 4, 17, fNow + 910);
    const auto after = collector.snapshotForTesting();
    EXPECT_FALSE(after.sessionEnded) << "submitted once the stride statistics reported";
    EXPECT_FALSE(after.strideStatsReady);
    EXPECT_FALSE(after.hasFusionSummary) << "the session's own summary went out with it";
}

TEST_F(StrideCalibrator, LocationAuthorization) {
    fLog.servicesEnabled = false;
    make(true);
    EXPECT_EQ(fCalibrator->locationFSM().locationState(), 0);
    EXPECT_EQ(fLog.cacheQueries, 0);
    fLog.servicesEnabled = true;
    fLog.authorization = 2;
    fCalibrator->checkLocationAuthorization();
    EXPECT_EQ(fCalibrator->locationFSM().locationState(), 0);
    fLog.authorization = 0;
    fCalibrator->checkLocationAuthorization();
    EXPECT_EQ(fCalibrator->locationFSM().locationState(), 1);
}

TEST_F(StrideCalibrator, ForcedAttemptsWaitTwentyMinutesAfterTheLast) {
    make(false, true);
    QJDaemonCache::instance()->set(JXStrideCalibrator::kLastAttemptKey, fNow - 1199);
    fCalibrator->attemptForcedLocation();
    EXPECT_EQ(fCalibrator->locationFSM().locationState(), 1);
    clock.advance(2);
    fCalibrator->attemptForcedLocation();
    EXPECT_EQ(fCalibrator->locationFSM().locationState(), 3);
    clock.advance(360); // the opportunistic stop timer
    pvtest::drain();
    EXPECT_EQ(fCalibrator->locationFSM().locationState(), 2);
}

// On a companion, out of session, a minute of running leeches at 11 steps in the window and tries to force
// at 101; a watch, or a companion that is not running, stays where it is.
TEST_F(StrideCalibrator, OpportunisticRunsLeechThenForceOnACompanion) {
    struct Case {
        const char* name;
        bool watch;
        QJMotionActivity::Type activity;
        std::vector<uint32_t> totals; // step totals, one update a second
        int32_t state;
    };
    const Case cases[] = {
        {"11 steps leech", false, QJMotionActivity::kTypeRunning, {1000, 1011}, 2},
        {"10 steps do not", false, QJMotionActivity::kTypeRunning, {1000, 1010}, 1},
        {"101 steps from idle force at once", false, QJMotionActivity::kTypeRunning, {1000, 1101}, 3},
        {"100 after leeching: no force", false, QJMotionActivity::kTypeRunning, {1000, 1011, 1100}, 2},
        {"101 steps after leeching force", false, QJMotionActivity::kTypeRunning, {1000, 1011, 1101}, 3},
        {"walking is not running", false, QJMotionActivity::kTypeWalking, {1000, 1200}, 1},
        {"a watch waits for a workout", true, QJMotionActivity::kTypeRunning, {1000, 1200}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearKeys();
        make(c.watch, !c.watch);
        QJMotionActivity a;
        a.type = c.activity;
        a.startTime = PVAbsoluteTimeGetCurrent() - 120;
        fCalibrator->onMotionStateNotification(1, a);
        for (uint32_t total : c.totals) {
            clock.advance(1);
            fCalibrator->onStepCountNotification(1, steps(PVAbsoluteTimeGetCurrent(), total));
        }
        EXPECT_EQ(fCalibrator->locationFSM().locationState(), c.state);
        EXPECT_EQ(fLog.streams["location"], c.state == 3);
        EXPECT_EQ(fLog.streams["leech"], c.state >= 2);
        fCalibrator.reset();
        fLog.streams.clear();
    }
}

// After every accepted fix out of session: too few steps in the window, or a forced state without a
// recent fix, count as an attempt; the state is left as it is.
TEST_F(StrideCalibrator, TheLocationWatchdogRecordsAnAttemptAndLeavesTheState) {
    struct Case {
        const char* name;
        int32_t state;   // 1, 2 or 3 (3 out of session, or in session 17 on a watch when inSession)
        bool inSession;
        uint32_t steps;  // in the window
        double fixAfter; // seconds after entering the state
        bool attempt;
    };
    const Case cases[] = {
        {"leeching with 9 steps", 2, false, 9, 1, true},
        {"leeching with 10 steps", 2, false, 10, 1, false},
        {"forced with 99 steps", 3, false, 99, 1, true},
        {"forced with 100 steps", 3, false, 100, 1, false},
        {"forced with a fix 31 s on", 3, false, 150, 31, true},
        {"forced with a fix 30 s on", 3, false, 150, 30, false},
        {"enabled: no fix is used", 1, false, 0, 1, false},
        {"in a workout", 3, true, 0, 31, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearKeys();
        make(c.inSession, !c.inSession);
        if (c.inSession) {
            fCalibrator->setSession(17);
        } else if (c.state >= 2) {
            fCalibrator->attemptForcedLocation();
            if (c.state == 2)
                fCalibrator->quitForcedLocationState();
            QJDaemonCache::instance()->clear(JXStrideCalibrator::kLastAttemptKey, -1);
        }
        ASSERT_EQ(fCalibrator->locationFSM().locationState(), c.state);
        // Not running: the step updates fill the window without moving the state.
        fCalibrator->onStepCountNotification(1, steps(PVAbsoluteTimeGetCurrent(), 1000));
        fCalibrator->onStepCountNotification(1, steps(PVAbsoluteTimeGetCurrent() + 0.5, 1000 + c.steps));
        clock.advance(c.fixAfter);
        QJLocationProvider_Type::NotificationData fix;
        fix.location.type = kQJLocationTypeGPS;
        fix.location.coordinate = {47, 8};
        fix.location.horizontalAccuracy = 5;
        fix.location.speed = 1.4;
        fix.location.timestamp = PVAbsoluteTimeGetCurrent();
        fix.locationPrivate.originDevice = 1;
        fCalibrator->onLocationNotification(5, fix);
        double attempt = 0;
        EXPECT_EQ(QJDaemonCache::instance()->get(JXStrideCalibrator::kLastAttemptKey, attempt), c.attempt);
        if (c.attempt) {
            EXPECT_DOUBLE_EQ(attempt, PVAbsoluteTimeGetCurrent());
        }
        EXPECT_EQ(fCalibrator->locationFSM().locationState(), c.state);
        fCalibrator.reset();
    }
}

// Forcing fixes for an opportunistic run is only ever asked out of session; inside one it is our own
// broken invariant.
TEST_F(StrideCalibrator, AForcedAttemptInASessionIsABrokenInvariant) {
    make(true);
    fCalibrator->setSession(17);
    EXPECT_DEATH(fCalibrator->attemptForcedLocation(), "assertion failure");
}

TEST_F(StrideCalibrator, AnAcceptedTrackUpdatesTablesHistoryAndMetrics) {
    make(true);
    mtx::testing::reset();
    fCalibrator->setSession(17);
    QJElevationChangeEntry elevation;
    for (double t : {fNow - 400, fNow + 10}) {
        elevation.startTime = t;
        fCalibrator->onOdometerNotification(7, {}, elevation);
    }
    const CalibrationTrack t = track(fNow, 1.4, 1.2);
    fCalibrator->fsmDidYieldTrack(t);
    const auto walkBin = fKTable.binIntervalForRawSpeed(1.4);
    fCalibrator->updateCalibrationBins(fNow + 60);
    pvtest::drain();
    const std::vector<QJStrideCalEntry> history = fCalibrator->copyHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_DOUBLE_EQ(history[0].kvalueTrack, 1.2);
    EXPECT_DOUBLE_EQ(history[0].speed, 1.4);
    EXPECT_EQ(history[0].session, 17);
    EXPECT_GT(fKTable.kValueForRawSpeed(1.4), 1.0);
    EXPECT_GT(walkBin.second, 1.4);
    EXPECT_NE(fStrideTable.strideLengthForStepCadence(2.0),
              JXPedometerTableStepCadenceToStrideLength::kDefaultStrideLength);
    EXPECT_EQ(pedometerRecords(), 1u);
    EXPECT_DOUBLE_EQ(fCalibrator->stats()->sessionMetrics().success, 420);
    pvtest::drain();
    {
        std::lock_guard<std::mutex> lock(qjtest::ActivityLoggerDouble::mutex());
        ASSERT_EQ(qjtest::ActivityLoggerDouble::entries().size(), 1u);
        EXPECT_TRUE(qjtest::ActivityLoggerDouble::entries()[0]->containsKey("strideCalData"));
    }
    double last = 0;
    EXPECT_TRUE(QJDaemonCache::instance()->get(JXStrideCalibrator::kLastCalibrationKey, last));
}

// A walk through the whole calibrator on the virtual clock: fixes, odometer entries, elevation and step
// updates once a second during an outdoor walk; the track closes when the steps stop and is evaluated a
// minute later.
TEST_F(StrideCalibrator, AnOutdoorWalkBecomesOneCalibration) {
    make(true);
    mtx::testing::reset();
    fCalibrator->onMotionOverride(1, 4, 24, fNow);
    ASSERT_EQ(fCalibrator->locationFSM().locationState(), 3);
    constexpr double kSpeed = 1.4, kK = 1.1;
    const size_t kBin = fKTable.binIndexForValueIn(kSpeed / kK);
    EXPECT_EQ(fKTable.copyBins()[kBin].state, 0);
    walk(kSpeed, kK, 130, 200);
    pvtest::drain();
    const std::vector<QJStrideCalEntry> history = fCalibrator->copyHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_NEAR(history[0].kvalueTrack, kK, 0.02);
    EXPECT_NEAR(history[0].speed, kSpeed / kK, 0.01);
    EXPECT_EQ(history[0].gpsSource, 2);
    EXPECT_DOUBLE_EQ(history[0].percentGrade, 0);
    EXPECT_GT(history[0].distance, 150);
    EXPECT_EQ(fKTable.copyBins()[kBin].state, 2); // natively updated
    EXPECT_GT(fKTable.kValueForRawSpeed(kSpeed / kK), 1.0);
    EXPECT_TRUE(fStrideTable.isCalibrationAvailableForStepCadence(2) ||
                fStrideTable.strideLengthForStepCadence(2) !=
                    JXPedometerTableStepCadenceToStrideLength::kDefaultStrideLength);
    EXPECT_EQ(pedometerRecords(), 1u);
    EXPECT_TRUE(fCalibrator->pendingTracks().empty());
}

// The calibrator going away in the middle of a walk: the location states close the track in progress, but
// no one is left to evaluate it, so it is not taken for a calibration (which would hold off the next
// forced one).
TEST_F(StrideCalibrator, ATrackClosedByTheCalibratorsEndIsNotACalibration) {
    make(true);
    mtx::testing::reset();
    fCalibrator->onMotionOverride(1, 4, 24, fNow);
    ASSERT_EQ(fCalibrator->locationFSM().locationState(), 3);
    walk(1.4, 1.1, 130, 130);
    ASSERT_NE(fCalibrator->locationFSM().trackFinder(), nullptr);
    fCalibrator.reset();
    pvtest::drain();
    double last = 0;
    EXPECT_FALSE(QJDaemonCache::instance()->get(JXStrideCalibrator::kLastCalibrationKey, last));
}

// 400 m at 1.4 m/s: a track closes after 200 m of odometer, so the walk gives two calibrations of the same
// speed bin, each a metrics record.
TEST_F(StrideCalibrator, FourHundredMetresAreTwoTracksOfAtMostTwoHundred) {
    make(true);
    mtx::testing::reset();
    fCalibrator->onMotionOverride(1, 4, 17, fNow);
    constexpr double kSpeed = 1.4, kK = 1.1;
    walk(kSpeed, kK, 286, 360);
    pvtest::drain();
    const std::vector<QJStrideCalEntry> history = fCalibrator->copyHistory();
    ASSERT_EQ(history.size(), 2u);
    for (const QJStrideCalEntry& e : history) {
        EXPECT_NEAR(e.kvalueTrack, kK, 0.02);
        EXPECT_GT(e.distance, 150);
        EXPECT_LE(e.distance, 205);
    }
    EXPECT_EQ(pedometerRecords(), 2u);
}

} // namespace
