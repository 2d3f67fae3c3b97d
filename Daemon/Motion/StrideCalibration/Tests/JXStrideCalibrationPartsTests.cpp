// The calibrator's parts: step and activity windows, the container's gradient, the elevation buffer, the
// location states, the database's convergence and bounds, and the statistics.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALStepCount.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalLocationFSM.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationArchives.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationBuffers.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationDatabase.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationElevationBuffer.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationStats.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJSilo.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Checks the stride calibrator's parts one by one: the step, activity and elevation buffers, the
// location states, the calibration database, the statistics and the archived containers. Each part
// is driven directly with small hand-made inputs, and a virtual clock stands in wherever ages or
// time limits matter, so that the tests decide when time passes. The metrics journal, the daemon
// cache and the fitness collector are shared by the whole process, so the tests that use them
// clear them first and put them back at the end.
QJExtendedStepCountEntry total(double t, uint32_t count) {
    QJExtendedStepCountEntry e;
    e.entry.startTime = t;
    e.entry.count = count;
    return e;
}

TEST(StrideCalBuffers, StepAndActivityWindows) {
    pvtest::VirtualClockScope clock;
    const double now = PVAbsoluteTimeGetCurrent();
    JXStrideCalibrationStepCountBuffer steps;
    steps.feedStepCountUpdate(total(now - 140, 1000));
    steps.feedStepCountUpdate(total(now - 100, 1020));
    steps.feedStepCountUpdate(total(now, 1100));
    // The counts are running totals, so the steps are the newest total less the oldest one left:
    // 1100 - 1020 = 80. With the entry from 140 s ago it would be 100.
    EXPECT_EQ(steps.stepsInWindow(), 80u); // the first is aged out at the next feed
    JXStrideCalibrationStepCountBuffer repeated;
    repeated.feedStepCountUpdate(total(now - 120, 500));
    repeated.feedStepCountUpdate(total(now - 20, 600));
    repeated.feedStepCountUpdate(total(now, 600)); // not appended: its time does not extend the window
    // The two entries that were taken are now 225 and 125 s old, and ageing them out leaves no
    // steps to count.
    clock.advance(105);
    repeated.ageOutStepArray();
    EXPECT_EQ(repeated.stepsInWindow(), 0u);

    // A walk inside the last minute may be short without ending the run: 5 s of walking leaves 55
    // of 60 s running, which passes, while 7 s leaves 53, which does not.
    for (auto [walkSeconds, running] : {std::pair{5.0, true}, std::pair{7.0, false}}) {
        SCOPED_TRACE(walkSeconds);
        JXStrideCalibrationActivityBuffer activity;
        // Read anew, since the clock was moved on by 105 s above.
        const double t = PVAbsoluteTimeGetCurrent();
        QJMotionActivity a;
        a.type = QJMotionActivity::kTypeRunning;
        a.startTime = t - 120;
        activity.feedMotionStateData(a);
        a.type = QJMotionActivity::kTypeWalking;
        a.startTime = t - 30;
        activity.feedMotionStateData(a);
        a.type = QJMotionActivity::kTypeRunning;
        a.startTime = t - 30 + walkSeconds;
        activity.feedMotionStateData(a);
        EXPECT_EQ(activity.isRunningStateInWindow(), running);
    }
}

// Samples arrive only when the activity changes; the window keeps exactly the last minute of them.
TEST(StrideCalBuffers, ActivityWindowCoversTheLastMinute) {
    struct Sample {
        double ago;
        QJMotionActivity::Type type;
    };
    struct Case {
        const char* name;
        std::vector<Sample> fed;
        bool running;
    };
    using T = QJMotionActivity;
    // In the third case walking lasts from 100 to 40 s ago, so 20 s of it fall in the minute and
    // only 40 s are running. In the fourth the walk from 62 to 58 s ago counts for 2 s, which
    // leaves 58 s of running.
    const Case cases[] = {
        {"a run begun long ago fills the minute", {{300, T::kTypeRunning}}, true},
        {"a run of 50 s does not", {{50, T::kTypeRunning}}, false},
        {"older samples wholly before the minute count for nothing",
         {{300, T::kTypeWalking}, {200, T::kTypeRunning}, {100, T::kTypeWalking}, {40, T::kTypeRunning}},
         false},
        {"the sample that spans the start counts from it",
         {{300, T::kTypeWalking}, {200, T::kTypeRunning}, {62, T::kTypeWalking}, {58, T::kTypeRunning}},
         true},
        {"a repeated type is not a new sample", {{120, T::kTypeRunning}, {10, T::kTypeRunning}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pvtest::VirtualClockScope clock;
        const double now = PVAbsoluteTimeGetCurrent();
        JXStrideCalibrationActivityBuffer activity;
        for (const Sample& s : c.fed) {
            QJMotionActivity a;
            a.type = s.type;
            a.startTime = now - s.ago;
            activity.feedMotionStateData(a);
        }
        EXPECT_EQ(activity.isRunningStateInWindow(), c.running);
    }
    // A first sample without a start time is not taken.
    pvtest::VirtualClockScope clock;
    JXStrideCalibrationActivityBuffer activity;
    QJMotionActivity a;
    a.type = QJMotionActivity::kTypeRunning;
    a.startTime = 0;
    activity.feedMotionStateData(a);
    // Long enough that a sample that had been taken, even one stamped with its time of arrival,
    // would fill the whole minute with running by now.
    clock.advance(120);
    EXPECT_FALSE(activity.isRunningStateInWindow());
}

TEST(StrideCalBuffers, GradientAndElevationBuffer) {
    pvtest::VirtualClockScope clock;
    const double now = PVAbsoluteTimeGetCurrent();
    // The limit of 2 belongs to the valid range and applies to both signs. Validity has three
    // values: -1 until a gradient is set, then 1 or 0.
    for (auto [gradient, validity] : {std::pair{2.0, 1}, std::pair{-2.0, 1}, std::pair{2.01, 0}}) {
        JXStrideCalDataContainer c({}, 17);
        EXPECT_EQ(c.gradientValidity(), -1);
        c.setGradient(gradient);
        EXPECT_EQ(c.gradientValidity(), validity) << gradient;
    }
    // The ascent and descent are running totals like the step counts; a climb is the difference of
    // two entries' ascent less descent.
    auto elevation = [](double start, uint32_t up, uint32_t down = 0) {
        QJElevationChangeEntry e;
        e.startTime = start;
        e.timestamp = start;
        e.elevationAscended = up;
        e.elevationDescended = down;
        return e;
    };
    JXStrideCalibrationElevationBuffer buffer;
    // This entry is past the 600 s the buffer keeps, the next one, 599 s old, just within.
    buffer.feedElevationData(elevation(now - 600.5, 0));
    buffer.feedElevationData(elevation(now - 599, 0));
    buffer.feedElevationData(elevation(now - 100, 10, 5));
    EXPECT_EQ(buffer.count(), 2u); // 600.5 s removed at the next feed, 599 s kept
    buffer.feedElevationData(elevation(now - 50, 40, 5));
    struct Case {
        const char* name;
        double start, stop, distance;
        int64_t validity;
        double gradient;
    };
    // The net heights are 0 at -599 s, 10 - 5 = 5 at -100 s and 40 - 5 = 35 at -50 s. The first
    // case gives (5 - 0) / 5 = 1, the second (35 - 5) / 10 = 3, which is over the limit but is
    // still stored. The last leaves the container as it was made, with validity -1.
    const Case cases[] = {
        {"a start before the oldest entry uses it", now - 700, now - 100, 5, 1, 1},
        {"net 30 over 10 m gives 3, invalid", now - 100, now - 50, 10, 0, 3},
        {"the same entry gives 0", now - 60, now - 55, 10, 1, 0},
        {"a stop after every entry gives nothing", now - 100, now - 10, 10, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationTrack track;
        track.start = c.start;
        track.stop = c.stop;
        track.distanceGps = c.distance;
        JXStrideCalDataContainer container(track, 17);
        buffer.updateGradient(container);
        EXPECT_EQ(container.gradientValidity(), c.validity);
        EXPECT_DOUBLE_EQ(container.gradient(), c.gradient);
    }
    // A gradient already computed, valid or not, is not computed again.
    for (int64_t validity : {0, 1}) {
        CalibrationTrack track;
        track.start = now - 100;
        track.stop = now - 50;
        track.distanceGps = 100;
        JXStrideCalDataContainer container(track, 17);
        // A fresh computation for this track would give 30 / 100 = 0.3 and validity 1, so a 7 that
        // survives shows that nothing was computed. Restoring takes the pair as given: 7 with
        // validity 1 is accepted although setGradient would call it invalid.
        container.restoreGradient(7, validity);
        buffer.updateGradient(container);
        EXPECT_EQ(container.gradientValidity(), validity);
        EXPECT_DOUBLE_EQ(container.gradient(), 7);
    }
}

// Keeps the order of the state changes and the times of the accepted fixes. Tracks are dropped,
// since the state test does not walk far enough to need them.
struct FsmRecorder : JXStrideCalLocationFSM::Delegate {
    std::vector<std::pair<int32_t, int32_t>> transitions;
    std::vector<double> fixes;
    void fsmDidTransition(int32_t from, int32_t to) override { transitions.push_back({from, to}); }
    void fsmDidYieldTrack(const CalibrationTrack&) override {}
    void fsmDidUpdateLocationAtTime(double time) override { fixes.push_back(time); }
};

TEST(StrideCalLocationStates, RequestsFinderAndSources) {
    // Declared before the state machine, which is given its address, and so destroyed after it.
    FsmRecorder delegate;
    JXStrideCalLocationFSM fsm(&delegate, true);
    fsm.requestTransitionToLocationState(3); // ignored in state 0
    EXPECT_TRUE(delegate.transitions.empty());
    fsm.requestTransitionToLocationState(1);
    fsm.requestTransitionToLocationState(2);
    // The finder exists in states 2 and 3 only; going back to state 1 drops it, and this pointer
    // must not be followed after that.
    CalTrackFinder* finder = fsm.trackFinder();
    ASSERT_NE(finder, nullptr);
    fsm.requestTransitionToLocationState(3);
    // The same object, so whatever it has gathered in state 2 carries over into state 3.
    EXPECT_EQ(fsm.trackFinder(), finder); // 2 to 3 keeps the finder
    QJLocationProvider_Type::NotificationData wifi;
    wifi.location.type = kQJLocationTypeWifi;
    wifi.location.timestamp = 800000000;
    // A Wi-Fi fix does not reach the delegate, while the GNSS fix below, a copy with the same
    // timestamp, does: the kind of fix decides.
    fsm.feedDavezadaZata(wifi);
    EXPECT_TRUE(delegate.fixes.empty());
    QJLocationProvider_Type::NotificationData gnss = wifi;
    gnss.location.type = kQJLocationTypeGPS;
    gnss.locationPrivate.originDevice = 2;
    fsm.feedDavezadaZata(gnss);
    EXPECT_EQ(fsm.source(), 1); // relayed from the phone
    EXPECT_EQ(delegate.fixes.size(), 1u);
    fsm.requestTransitionToLocationState(1);
    EXPECT_EQ(fsm.trackFinder(), nullptr);
    EXPECT_EQ(delegate.transitions,
              (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 2}, {2, 3}, {3, 1}}));
    struct Case {
        int32_t origin, type;
        bool watch;
        int32_t source;
    };
    // The same origin means different things on the two devices: origin 1 with type 1 is source 2
    // on a watch and source 1 elsewhere. Origin 0 or type 4 fits no source and gives 0.
    for (const Case& c :
         {Case{1, 1, true, 2}, Case{2, 1, true, 1}, Case{1, 3, true, 4}, Case{2, 3, true, 3},
          Case{1, 1, false, 1}, Case{2, 3, false, 4}, Case{0, 1, true, 0}, Case{1, 4, true, 0}})
        EXPECT_EQ(JXStrideCalLocationFSM::originDeviceToGpsSource(c.origin, c.type, c.watch), c.source)
            << c.origin << "," << c.type << "," << c.watch;
}

// The databases are locals of the tests, so they are gone before the base class tears down, and no
// TearDown is needed here.
class StrideCalDatabase : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fNow = PVAbsoluteTimeGetCurrent();
    }
    // Starts more than a day back, so that the 100 s track lies wholly in the past; t only sets
    // the order of the records.
    QJStrideCalEntry record(double t, double speed, double k) const {
        QJStrideCalEntry e;
        e.startTime = fNow - 100000 + t;
        e.endTime = e.startTime + 100;
        e.speed = speed;
        e.kvalue = k;
        return e;
    }
    pvtest::VirtualClockScope clock;
    // The databases under test are given a pointer to this table, which as a member outlives them.
    JXPedometerTableRawSpeedToKValue fTable{true};
    double fNow = 0;
};

TEST_F(StrideCalDatabase, Convergence) {
    struct Case {
        const char* name;
        std::vector<double> k;
        bool std;
    };
    // Ten records are needed, and their deviation has to be below 0.025. The third case has the
    // mean 0.525 with each value 0.025 away from it, so it sits on the limit and does not count as
    // converged.
    const Case spread[] = {
        {"nine equal records", std::vector<double>(9, 1.0), false},
        {"ten equal records", std::vector<double>(10, 1.0), true},
        {"a deviation of exactly 0.025", {0.5, 0.55, 0.5, 0.55, 0.5, 0.55, 0.5, 0.55, 0.5, 0.55}, false},
    };
    for (const Case& c : spread) {
        SCOPED_TRACE(c.name);
        JXStrideCalibrationDatabase db(QJSilo::main(), true, &fTable);
        for (size_t i = 0; i < c.k.size(); ++i)
            db.addEntry(record(double(i), 1.5, c.k[i]));
        pvtest::drain();
        EXPECT_EQ(db.isCalibrationConvergedStdForBinWithSpeed(1.5), c.std);
    }
    // The table's K for the bin is 1 (no calibration); the median of the last five is compared with it.
    for (auto [median, converged] : {std::pair{1.0 / 1.049, true}, std::pair{1.0 / 1.05, false}}) {
        JXStrideCalibrationDatabase db(QJSilo::main(), true, &fTable);
        for (int i = 0; i < 4; ++i)
            db.addEntry(record(i, 1.5, median));
        // Four records are too few whatever their median is; the fifth makes the answer depend on
        // it.
        EXPECT_FALSE(db.isCalibrationConvergedMedianForSpeed(1.5));
        db.addEntry(record(5, 1.5, median));
        EXPECT_EQ(db.isCalibrationConvergedMedianForSpeed(1.5), converged) << median;
    }
}

TEST_F(StrideCalDatabase, EachBinKeepsItsNewestFiftyOne) {
    JXStrideCalibrationDatabase db(QJSilo::main(), true, &fTable);
    std::vector<double> inserted;
    struct Delegate : JXStrideCalibrationDatabase::Delegate {
        std::vector<double>* seen;
        void strideCalibrationDatabaseDidInsertEntry(const QJStrideCalEntry& e) override {
            seen->push_back(e.startTime);
        }
    } delegate;
    // Set before the delegate is handed over, since the first insert already writes through this
    // pointer.
    delegate.seen = &inserted;
    db.setDelegate(&delegate);
    db.addEntry(record(0, 3.5, 1.0)); // another bin, older than everything below
    for (int i = 1; i <= 51; ++i)
        db.addEntry(record(i, 1.5, 1.0));
    pvtest::drain();
    EXPECT_EQ(db.copyHistory().size(), 52u); // 51 in the bin: all kept
    // The 52nd record of the bin pushes out that bin's oldest, the one at 1 s, so the total stays
    // at 52.
    db.addEntry(record(52, 1.5, 1.0));
    pvtest::drain();
    const std::vector<QJStrideCalEntry> all = db.copyHistory();
    ASSERT_EQ(all.size(), 52u);
    // This is the oldest record of all, so a limit on the whole history instead of on each bin
    // would have removed it first.
    EXPECT_DOUBLE_EQ(all[0].speed, 3.5); // the other bin's record survives
    EXPECT_DOUBLE_EQ(all[1].startTime, record(2, 1.5, 1).startTime);
    // 1 + 51 + 1 inserts, each reported once; the removal changes nothing in this count.
    EXPECT_EQ(inserted.size(), 53u);
}

TEST(StrideCalStats, SessionsAndDetailedRecords) {
    pvtest::TemporaryRoot root; // what the settings and the daemon cache write lies below it
    pvtest::VirtualClockScope clock;
    QJFitnessTrackingMTX::instance().resetForTesting();
    // The times of the last two detailed submissions are kept aside and set to 0, so that both
    // places are free at the start whatever ran before.
    double older = 0, newer = 0;
    QJDaemonCache::instance()->get("StrideCalMTX0", older);
    QJDaemonCache::instance()->get("StrideCalMTX1", newer);
    QJDaemonCache::instance()->set("StrideCalMTX0", 0.0);
    QJDaemonCache::instance()->set("StrideCalMTX1", 0.0);
    // The distance query and the random draw are passed in. Here every query answers 1000 m and
    // every draw 3, so nothing depends on stored steps or on chance.
    JXStrideCalibrationStats stats(
        [](double, double) {
            QJStepDistance d;
            d.distance = 1000;
            return d;
        },
        [] { return 3u; });
    stats.endSessionMetrics(10); // session 0: nothing for the collector
    EXPECT_FALSE(QJFitnessTrackingMTX::instance().snapshotForTesting().hasFusionSummary);
    stats.startSessionMetricsWithTime(0, 17);
    // The three credited distances add up to the 1000 m that the query answers, and the summary
    // shows 0 for other. Success has the largest share, which gives index 0 as the session's
    // result.
    stats.mtxLogDistance(500, JXStrideCalibrationStats::kSuccess, "Yay!");
    stats.mtxLogDistance(250, JXStrideCalibrationStats::kGps, "GainOutOfBounds");
    stats.mtxLogDistance(250, JXStrideCalibrationStats::kSpeed, "SpeedOutOfBounds");
    stats.endSessionMetrics(100);
    const auto collected = QJFitnessTrackingMTX::instance().snapshotForTesting();
    ASSERT_TRUE(collected.hasFusionSummary);
    EXPECT_EQ(collected.record.runStat, 0);
    EXPECT_DOUBLE_EQ(collected.fusionSummary.pedometer, 250);
    EXPECT_DOUBLE_EQ(collected.fusionSummary.other, 0);
    QJStrideCalibrationSessionMetrics tie;
    tie.gps = tie.gradient = 7; // ties go to the earlier
    // The index counts the distance fields in order from success: gps is 2 and gradient 4, and the
    // equal values answer 2.
    EXPECT_EQ(JXStrideCalibrationStats::dominantIndex(tie), 2);

    mtx::testing::reset();
    QJStrideCalEntry r;
    r.startTime = 1;
    r.endTime = 101;
    // Submissions at 0, 3600 and 7200 s. Both free places are used by the first two, so the third
    // sends the plain record but not the detailed one.
    for (double advance : {0.0, 3600.0, 3600.0}) {
        clock.advance(advance);
        stats.mtxMotionFitnessStrideCalibration(r);
    }
    EXPECT_EQ(mtx::testing::journalFor(0xa000f).size(), 3u);
    EXPECT_EQ(mtx::testing::journalFor(0xa0020).size(), 2u); // the third falls within 24 h of the first
    stats.activityLoggerLogStrideCalEntry(r); // without a universe: goes nowhere, and no fault
    ALActivityLog logged = JXStrideCalibrationStats::activityLogEntry(r);
    // The record's start time becomes the log entry's own timestamp, which is why the nested data
    // carries the end time but no timestamp.
    EXPECT_EQ(logged.timestamp(), 1);
    ASSERT_TRUE(logged.hasStrideCalData());
    EXPECT_TRUE(logged.strideCalData()->hasRegularEntry() && logged.strideCalData()->regularEntry());
    EXPECT_FALSE(logged.strideCalData()->hasTimestamp());
    EXPECT_EQ(logged.strideCalData()->endTime(), 101);
    mtx::testing::reset();
    // The cache and the collector outlive this test, so the saved times are put back and the
    // collected session is cleared.
    QJDaemonCache::instance()->set("StrideCalMTX0", older);
    QJDaemonCache::instance()->set("StrideCalMTX1", newer);
    QJFitnessTrackingMTX::instance().resetForTesting();
}

// The detailed record's figures, and the submission times a later daemon reads back from the cache.
TEST(StrideCalStats, DetailedRecordsAtMostTwiceADayAcrossRestarts) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    double older = 0, newer = 0;
    QJDaemonCache::instance()->get("StrideCalMTX0", older);
    QJDaemonCache::instance()->get("StrideCalMTX1", newer);
    QJDaemonCache::instance()->set("StrideCalMTX0", 0.0);
    QJDaemonCache::instance()->set("StrideCalMTX1", 0.0);
    mtx::testing::reset();
    // The same number at every draw keeps chance out of the test, so the count of detailed records
    // depends on the times alone.
    auto equalDraws = [] { return 4u; };
    auto noQuery = [](double, double) { return QJStepDistance{}; };
    QJStrideCalEntry r;
    r.startTime = 1000;
    r.endTime = 1100;
    r.speed = 1.234;
    r.distance = 130.456;
    r.steps = 150;
    r.percentGrade = 0.0456;
    {
        // This block ends the first object's life, so the one made below knows the earlier
        // submissions only through the cache.
        JXStrideCalibrationStats stats(noQuery, equalDraws);
        stats.updateUserHeight(175);
        stats.mtxMotionFitnessStrideCalibration(r);
        clock.advance(3600);
        stats.mtxMotionFitnessStrideCalibration(r);
    }
    const auto detailed = mtx::testing::messagesFor<mtx::metrics::MotionFitnessStrideCalibration>(0xa0020);
    ASSERT_EQ(detailed.size(), 2u);
    // Speed times duration in centimetres: 1.234 m/s × 100 s = 123.4 m.
    EXPECT_EQ(detailed[0].rawpedtrackdistance(), 12340u);
    // 130.456 m is 13045.6 cm and is rounded, not cut off.
    EXPECT_EQ(detailed[0].gpstrackdistance(), 13046u);
    // The 100 s between start and end, in milliseconds.
    EXPECT_EQ(detailed[0].timespantrack(), 100000u);
    EXPECT_EQ(detailed[0].numstepstrack(), 150u);
    // The grade in thousandths, rounded: 0.0456 gives 45.6 and so 46.
    EXPECT_EQ(detailed[0].trackgradient(), 46);
    EXPECT_EQ(detailed[0].height(), 175u);
    EXPECT_EQ(detailed[0].calibrationstatus(), 0);

    struct Step {
        double advance;
        size_t detailedAfter;
    };
    JXStrideCalibrationStats restarted(noQuery, equalDraws);
    // The earlier detailed records went at 0 and 3600 s. The steps reach 7200 s, then exactly
    // 86400 s, where the first still counts as within the day, and then 86401 s, where its place
    // is free again.
    for (const Step& step : {Step{3600, 2}, Step{86400 - 7200, 2}, Step{1, 3}}) {
        clock.advance(step.advance);
        restarted.mtxMotionFitnessStrideCalibration(r);
        EXPECT_EQ(mtx::testing::journalFor(0xa0020).size(), step.detailedAfter) << step.advance;
    }
    EXPECT_EQ(mtx::testing::journalFor(0xa000f).size(), 5u); // the plain record goes every time
    mtx::testing::reset();
    QJDaemonCache::instance()->set("StrideCalMTX0", older);
    QJDaemonCache::instance()->set("StrideCalMTX1", newer);
}

TEST(StrideCalArchives, ContainersRoundTripAndBadFieldsAreRefused) {
    CalibrationTrack track;
    track.start = 800000000;
    track.stop = 800000300;
    track.distanceGps = 420.5;
    track.distanceRawPed = 400.25;
    track.steps = 600;
    track.gpsSource = 2;
    JXStrideCalDataContainer container(track, 17);
    // Above the limit of 2, so the container also carries a gradient marked invalid, and the round
    // trip has to keep that mark.
    container.setGradient(2.5);
    const PVDataRef archive = JXStrideCalDataContainerCreateArchive(container);
    auto back = JXStrideCalDataContainerFromArchive(archive->bytes(), archive->length());
    ASSERT_TRUE(back.has_value());
    // The descriptions are compared in place of the fields one by one.
    EXPECT_EQ(back->description(), container.description());
    EXPECT_EQ(back->gradientValidity(), 0);

    // Starts from the fields of a good container and replaces just one, so a refusal can only come
    // from that field.
    auto withField = [&](const char* key, PVTypeRef value) {
        PVMutableDictionaryRef fields =
            PVMutableDictionary::createCopy(*JXStrideCalDataContainerToArchiveObject(container));
        fields->setValue(key, value);
        return PVKeyedArchiveCreateData(fields);
    };
    struct Case {
        const char* name;
        const char* key;
        PVTypeRef value;
    };
    // Each value archives without trouble and is wrong only for its key: out of the range -1 to 1,
    // not a whole number, or of another class. The whole container is refused, not just the field.
    const Case cases[] = {
        {"a validity of 2", "kJXStrideCalDataContainerKeyGradientValidity", PVNumber::createSInt64(2)},
        {"a fractional session", "kJXStrideCalDataContainerKeySession", PVNumber::createDouble(1.5)},
        {"a gradient that is not a number", "kJXStrideCalDataContainerKeyGradient", PVString::create("x")},
        {"a track of another class", "kJXStrideCalDataContainerKeyTrack", PVDate::create(0)},
    };
    for (const Case& c : cases) {
        const PVDataRef bad = withField(c.key, c.value);
        EXPECT_FALSE(JXStrideCalDataContainerFromArchive(bad->bytes(), bad->length()).has_value()) << c.name;
    }
}

TEST(StrideCalArchives, BoundedRandomArchivesNeverCrash) {
    // A fixed seed gives the same bytes on every run, so a failing round can be repeated.
    std::mt19937 random(54);
    CalibrationTrack track;
    track.start = 800000000;
    track.stop = 800000300;
    track.distanceGps = 420;
    const PVDataRef valid = JXStrideCalDataContainerCreateArchive(JXStrideCalDataContainer(track, 24));
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> bytes(valid->bytes(), valid->bytes() + valid->length());
        // One to eight bytes are overwritten, few enough that much of the archive stays well
        // formed and the damage can reach the deeper checks.
        const int flips = 1 + int(random() % 8);
        for (int i = 0; i < flips; ++i)
            bytes[random() % bytes.size()] = uint8_t(random());
        // Every tenth round also cuts the archive short, possibly to nothing, so a length of 0 has
        // to be handled too.
        if (round % 10 == 0)
            bytes.resize(random() % bytes.size());
        // Either outcome is accepted. A container that does come back is described as well, so
        // that its fields are read.
        if (auto c = JXStrideCalDataContainerFromArchive(bytes.data(), bytes.size()))
            (void)c->description();
    }
}

} // namespace
