/*
 * Drives the one shared collector of workout figures through its public calls and checks the
 * records it writes to the metrics journal, together with its log lines. A start event opens a
 * session, figures gather while it runs, and the record goes out once the end event, the VO2 max
 * report and the stride report have all arrived. A workout mapped to type 1 waits a further 30 s
 * for the health store, so those tests must move the virtual clock. The collector is a singleton
 * that outlives each test, which is why the fixture resets it and the journal on both sides.
 * Settings and health data come from files below temporary roots, and phones from a simulation.
 */
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Motion/Swimming/QJSwimSessionStats.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Shared/Companion/Tests/QJCompanionSimulation.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

using Message = mtx::metrics::MotionFitnessSession;

// The fitness sessions the hub submitted, read from the metrics journal.
struct SubmittedSessions {
    // The journal is read afresh on each call, so a size taken before a submission does not count
    // it.
    static std::vector<mtx::testing::JournalEntry> entries() { return mtx::testing::journalFor(0xa0012); }
    size_t size() const { return entries().size(); }
    bool empty() const { return entries().empty(); }
    void clear() { mtx::testing::reset(); }
    // Returns a copy because entries() yields a temporary vector. at() throws when the index is
    // past the end, so the tests assert the size before they index.
    Message operator[](size_t i) const {
        Message m;
        m.CopyFrom(*entries().at(i).message);
        return m;
    }
};

// The record holds its four histograms as one flat field, 20 bins after another: bin b of
// histogram h is element h * 20 + b.
std::vector<uint32_t> histogram(const Message& m) {
    return {m.pauseresumehistogram().begin(), m.pauseresumehistogram().end()};
}

using Record = QJDaemonStats_Type::MotionFitnessSession;
using Event = QJFitnessTrackingMTX::WorkoutEvent;

// Four fresh histograms: each holds its seeds in its second and last bins.
std::vector<uint32_t> seededBins() {
    std::vector<uint32_t> bins(4 * QJFitnessTrackingMTX::kHistogramBins, 0);
    // For h = 2 this sets elements 41 and 59. A test adds its own samples on top of these ones, so
    // a bin that shares a seed's place reads one more than the samples put there.
    for (size_t h = 0; h < 4; ++h)
        bins[h * 20 + 1] = bins[h * 20 + 19] = 1;
    return bins;
}

// The clock, the log capture and the journal view are members, so they exist before SetUp runs and
// until TearDown has finished; both resets therefore happen on the virtual clock and with the log
// captured.
class FitnessTrackingMTX : public ::testing::Test {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    void SetUp() override {
        collector().resetForTesting();
        mtx::testing::reset();
    }
    void TearDown() override {
        mtx::testing::reset();
        collector().resetForTesting();
    }
    static QJFitnessTrackingMTX& collector() { return QJFitnessTrackingMTX::instance(); }
    // Event types are 0 start, 1 end, 2 pause and 3 resume. Only the first byte of the session's
    // UUID is set, which is enough to tell sessions apart. The default workout 2 at location 1
    // maps to 4 in the record.
    static Event event(int32_t type, double time, int32_t workout = 2, uint8_t id = 1, int32_t location = 1) {
        Event e;
        e.sessionId[0] = id;
        e.workoutType = workout;
        e.locationType = location;
        e.eventType = type;
        e.eventTime = time;
        return e;
    }
    // Gives the two reports a submission needs besides the end event. With an ended session the
    // second call submits before it returns, unless the workout has to wait for the health store.
    static void ready() {
        collector().setVO2MaxSessionLogged();
        collector().setStrideStatsReady();
    }
    // One complete session of the given length, all three parties reporting.
    static void session(double start, double length, int32_t workout = 2, uint8_t id = 1) {
        // The start must carry the same id as the end, since an end with a foreign id is ignored
        // and the session would stay open.
        collector().feedWorkoutEvent(event(0, start, workout, id));
        collector().feedWorkoutEvent(event(1, start + length, workout, id));
        ready();
    }

    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    SubmittedSessions submitted;
};

TEST_F(FitnessTrackingMTX, StartEndAndReadinessSubmitOneRecord) {
    collector().feedWorkoutEvent(event(0, 1000));
    collector().feedWorkoutEvent(event(0, 1500));       // the running session's UUID again: nothing
    collector().feedWorkoutEvent(event(1, 1800, 2, 9)); // another session's end: ignored
    EXPECT_FALSE(collector().snapshotForTesting().sessionEnded);
    // The end lies 1260 s after the first start but only 760 s after the repeated one. 760 s would
    // give a duration of 20, so the 30 expected below shows that the repeat did not move the
    // start.
    collector().feedWorkoutEvent(event(1, 1000 + 21 * 60));
    collector().setVO2MaxSessionLogged();
    EXPECT_TRUE(submitted.empty()); // the stride statistics have not reported yet
    collector().setStrideStatsReady();
    ASSERT_EQ(submitted.size(), 1u);
    const Message r = submitted[0];
    EXPECT_EQ(r.workouttype(), 4);   // running outdoors
    EXPECT_EQ(r.seshduration(), 30); // measured from the first start
    EXPECT_TRUE(r.islongsession());
    EXPECT_EQ(r.wrhr(), 0); // no calorimetry: WRHR 0, the count fields keep their reset values
    EXPECT_EQ(r.gps(), 0);
    EXPECT_EQ(r.defaultutil(), -1);
    EXPECT_EQ(r.startenddistance(), 0u);
    // 2147483647 is the largest int32_t and stands for a change that was never measured, so that
    // it cannot be taken for a change of 0.
    EXPECT_EQ(r.gpsaltitudechange(), 2147483647);
    EXPECT_EQ(r.weatherpressurechange(), 2147483647);
    EXPECT_TRUE(log.contains("Submitted session stats; session length, 1260.000000"));
    EXPECT_FALSE(log.contains("NOT Submitted"));
    EXPECT_TRUE(log.contains("MTX: workout:4, companion:0, , GPS:0,"));
    EXPECT_TRUE(log.contains("WorkoutElevationFusion,WorkoutType,4,BaroGood,0,"));
    EXPECT_TRUE(log.contains("Auto-pause: Enabled:0, WillResume:0, WillPause:0, ResumeFalse:0"));
    // Submitting closes the session and clears the readiness flags; the next record needs both
    // reports again.
    const auto after = collector().snapshotForTesting();
    EXPECT_FALSE(after.inSession);
    EXPECT_FALSE(after.vo2MaxReady);
}

TEST_F(FitnessTrackingMTX, PausesAndResumesFillTheHistograms) {
    collector().feedWorkoutEvent(event(0, 0));
    collector().feedWorkoutEvent(event(2, 50)); // the first pause: no histogram
    collector().feedWorkoutEvent(event(3, 100));
    collector().feedWorkoutEvent(event(2, 104));
    collector().feedWorkoutEvent(event(1, 600));
    ready();
    ASSERT_EQ(submitted.size(), 1u);
    const Message r = submitted[0];
    EXPECT_EQ(r.willresume(), 1);
    EXPECT_EQ(r.willpause(), 2);
    EXPECT_EQ(r.resumefalse(), 1);
    ASSERT_EQ(size_t(r.pauseresumehistogram_size()), 4 * QJFitnessTrackingMTX::kHistogramBins);
    // An interval runs from the pause or resume just before it. The pause at 104 is counted 4 s
    // after the resume and not 54 s after the first pause, so the first histogram, pause to pause,
    // keeps only its seeds.
    std::vector<uint32_t> expected = seededBins();
    expected[20 + 19] = 2; // pause at 50 to resume at 100: 50 s, the pause-to-resume overflow bin
    expected[40 + 7] = 1;  // 4.0 s: resume-to-pause, bin [3.93, 4.46)
    EXPECT_EQ(histogram(r), expected);
}

// A bin reports its count: 15 of 22 samples is a density whose product with 22 lies just below 15.
TEST_F(FitnessTrackingMTX, HistogramBinsReportWholeCounts) {
    collector().feedWorkoutEvent(event(0, 0));
    double t = 10;
    collector().feedWorkoutEvent(event(2, t)); // the first pause: no histogram
    // The argument advances t before each event, so the intervals are exactly 1 s and later 20 s.
    // Repeated pauses without a resume between them fill the first histogram.
    for (int i = 0; i < 14; ++i)
        collector().feedWorkoutEvent(event(2, t += 1.0));
    for (int i = 0; i < 6; ++i)
        collector().feedWorkoutEvent(event(2, t += 20.0));
    collector().feedWorkoutEvent(event(1, 600));
    ready();
    ASSERT_EQ(submitted.size(), 1u);
    // One opening pause, fourteen at 1 s and six at 20 s make 21 pauses but only 20 intervals.
    // With the two seeds the histogram holds 22 samples, 15 of them in bin 1; cutting off the
    // fraction of 15/22 * 22 would report 14.
    EXPECT_EQ(submitted[0].willpause(), 21);
    std::vector<uint32_t> expected = seededBins();
    expected[1] = 15;  // the seed and fourteen 1 s intervals
    expected[19] = 7; // the seed and six 20 s intervals
    EXPECT_EQ(histogram(submitted[0]), expected);
}

TEST_F(FitnessTrackingMTX, AFreshRecordHasSeededHistograms) {
    session(0, 400);
    ASSERT_EQ(submitted.size(), 1u);
    const std::vector<uint32_t> expected = seededBins();
    EXPECT_EQ(histogram(submitted[0]), expected);
    EXPECT_EQ(submitted[0].willpause(), 0);
}

TEST_F(FitnessTrackingMTX, SessionDurationBuckets) {
    // The usual minimum of 300 s would keep the 30 s and 60 s cases from being submitted at all.
    collector().setMinSessionLengthForTesting(10);
    // The durations fit whole minutes rounded up to the next ten: 1260 s is 21 minutes and gives
    // 30, 1200 s is exactly 20 and stays 20, and 30 s is no whole minute and gives 0.
    const struct {
        double seconds;
        int32_t workout; // the event's type
        int32_t duration;
    } cases[] = {{30, 2, 0},    {60, 2, 10},   {1200, 2, 20}, {1260, 2, 30},
                 {3540, 2, 60}, {3660, 2, 70}, {1260, 14, 0} /* other: not bucketed */};
    uint8_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        submitted.clear();
        // Each case gets an id and a start time of its own, 10000 s apart, so no session can pass
        // for a repeat of the one before or overlap it.
        session(10000.0 * id, c.seconds, c.workout, id);
        ++id;
        clock.advance(31); // an other-workout session waits for the health store
        ASSERT_EQ(submitted.size(), 1u);
        EXPECT_EQ(submitted[0].seshduration(), c.duration);
    }
}

TEST_F(FitnessTrackingMTX, TooShortAndWheelchairSessionsAreNotSubmitted) {
    // The length must exceed the minimum; being equal to it is not enough.
    session(0, 300); // exactly minSessionLength
    EXPECT_TRUE(submitted.empty());
    EXPECT_TRUE(log.contains("NOT Submitted session stats; session length, 300.000000"));
    session(1000, 600, 20, 2); // wheelchair, no permission
    EXPECT_TRUE(submitted.empty());
    EXPECT_FALSE(collector().snapshotForTesting().inSession); // reset either way

    // The managed configuration grants it; its change notice refreshes the collector.
    pvtest::TemporaryRoot root;
    // The path is relative because writeFile places it below the temporary root, where the managed
    // configuration is looked up during this test.
    const std::string managed =
        std::string("private/var/Managed Preferences/mobile/") + PVManagedConfiguration::kDomain + ".plist";
    PVDataRef data = PVPropertyListCreateData(
        PVDictionary::create(
            {{PVManagedConfiguration::kWheelchairDataSubmissionAllowedKey, PVBoolean::trueValue()}}),
        kPVPropertyListXMLFormat_v1_0);
    root.writeFile(managed, std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
    // The file has to be in place before the notice is posted, since the notice is what makes the
    // collector read it. The drain then lets the handler run before the permission is checked.
    PVNotify::post(PVManagedConfiguration::kEffectiveSettingsChangedNotification);
    pvtest::drain();
    EXPECT_TRUE(collector().snapshotForTesting().wheelchairDataAllowed);
    session(2000, 600, 20, 3);
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].workouttype(), 12);
}

TEST_F(FitnessTrackingMTX, CompanionQualifyingHidesTheAltitudeChange) {
    // The session is timed by the virtual clock here, not by fixed numbers, because the share of
    // time with a phone (idsavail) is measured against that clock. The phone connects at the start
    // and stays for all 600 s, hence 100.
    collector().feedWorkoutEvent(event(0, clock.absoluteTime()));
    collector().updateLocation(47.0, 8.0, 400, 3);
    collector().updateCompanionConnection(true, "Phone9,1", true);
    collector().updateLocation(47.001, 8.0, 420, 3);
    clock.advance(600);
    collector().feedWorkoutEvent(event(1, clock.absoluteTime()));
    ready();
    ASSERT_EQ(submitted.size(), 1u);
    // The altitudes 400 and 420 would give 20. The smallest int32_t replaces the change when a
    // qualifying phone was there, and differs from the largest one, which means not measured.
    EXPECT_EQ(submitted[0].gpsaltitudechange(), -2147483648);
    EXPECT_EQ(submitted[0].pairedmodelid(), "Phone9,1");
    EXPECT_TRUE(submitted[0].companion());
    EXPECT_EQ(submitted[0].idsavail(), 100);
    // A step of 0.001 degrees of latitude is about 111 m on the ground.
    EXPECT_NEAR(double(submitted[0].startenddistance()), 111, 1);

    // Without a qualifying phone the altitude change is the GPS one; a single position is no distance.
    collector().updateCompanionConnection(false, "Phone9,1", false);
    collector().feedWorkoutEvent(event(0, 5000, 2, 2));
    collector().updateLocation(47.0, 8.0, 400, 3);
    collector().updateLocation(47.0, 8.0, 390, -1); // no vertical accuracy: altitude not taken
    // A vertical accuracy of 0 is still valid; only the negative one is refused. The change is
    // therefore the last altitude less the first, 380 - 400 = -20.
    collector().updateLocation(47.0, 8.0, 380, 0);
    collector().feedWorkoutEvent(event(1, 5600, 2, 2));
    ready();
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[1].gpsaltitudechange(), -20);
    EXPECT_EQ(submitted[1].startenddistance(), 0u);
}

TEST_F(FitnessTrackingMTX, ASwimSessionsStatisticsGoIntoItsRecord) {
    collector().feedWorkoutEvent(event(0, 0, 19));
    QJSwimSessionStats stats;
    stats.startTime = 5; // start, end and lap count are not the record's
    stats.endTime = 600;
    stats.numLaps = 40;
    stats.avgInterCalibrationTime = 10;
    stats.pctTurnsRejected = 7;
    stats.poolLength = 250;
    stats.avgLapCorrection = 0.75f;
    stats.numLapInsertions = 2;
    stats.numLapsForConvergence = 6;
    stats.pctStrokesFailCurvature = 3;
    stats.pctStrokesFailMA = 4;
    stats.pctStrokesFailAccel = 5;
    // The statistics are handed over while the session runs and before its end, so they are in the
    // record by the time the last report submits it.
    collector().setSwimSessionStats(stats);
    collector().feedWorkoutEvent(event(1, 600, 19));
    ready();
    ASSERT_EQ(submitted.size(), 1u);
    // operator[] returns by value; binding the result to a const reference keeps that temporary
    // alive to the end of the test.
    const Message& r = submitted[0];
    EXPECT_EQ(r.avgintercalibrationtime(), 10u);
    EXPECT_EQ(r.pctturnsrejected(), 7u);
    EXPECT_EQ(r.poollength(), 250u);
    EXPECT_FLOAT_EQ(r.avglapcorrection(), 0.75f);
    EXPECT_EQ(r.numlapinsertions(), 2u);
    EXPECT_EQ(r.numlapsforconvergence(), 6u);
    EXPECT_EQ(r.pctstrokesfailcurvature(), 3u);
    EXPECT_EQ(r.pctstrokesfailma(), 4u);
    EXPECT_EQ(r.pctstrokesfailaccel(), 5u);
}

TEST_F(FitnessTrackingMTX, CountsBecomePercentages) {
    collector().feedWorkoutEvent(event(0, 0, 19)); // pool swimming: styles counted
    // The third argument, 4, is what the counts are divided by: a count of 4 reads 100, 3 reads 75
    // and 1 reads 25.
    collector().addCalorimetryCounts(100, 150, 4, {4, 3, 2, 1, 0, 4, 0, 1, 2, 3, 1});
    // Style shares are also taken of those 4 and not of the seven strokes: style 1 comes twice and
    // gives 50, a single stroke gives 25. The shares may thus add up to more than 100.
    for (int style : {1, 1, 2, 3, 4, 5, 9})
        collector().addSwimStroke(style);
    // One of the 4 epochs without swimming leaves 3, so the swimming share is 75.
    collector().addNonSwimmingEpoch();
    // The mean of 1, 2 and 3 is 2. The deviation divides by n - 1, so it is sqrt(2 / 2) = 1;
    // dividing by n would give about 0.82.
    for (float v : {1.0f, 2.0f, 3.0f})
        collector().addPedometerMETSourceDiff(v);
    collector().addCalorieSampleCount(40);
    collector().addCaloriesFromGradeCount(10);
    collector().setHRAvailability(8, 6);
    // The error is the watch's elevation less the phone's in hundreds: 750 - 1000 = -250 gives -2,
    // the fraction being dropped towards zero.
    collector().setPhoneElevation(1000);
    collector().setWatchElevation(750);
    collector().feedWorkoutEvent(event(1, 600, 19));
    ready();
    ASSERT_EQ(submitted.size(), 1u);
    const Message r = submitted[0];
    EXPECT_EQ(r.workouttype(), 11);
    EXPECT_EQ(r.gps(), 100);
    EXPECT_EQ(r.pedgpsavailable(), 75);
    EXPECT_EQ(r.defaultutil(), 0);
    EXPECT_EQ(r.seshgpssourcephone(), 25);
    EXPECT_EQ(r.wrhr(), 50);
    EXPECT_EQ(r.free(), 50);
    EXPECT_EQ(r.back(), 25);
    EXPECT_EQ(r.swimming(), 75);
    EXPECT_FLOAT_EQ(r.pedmetsourcediffmean(), 2.0f);
    EXPECT_FLOAT_EQ(r.pedmetsourcediffdeviation(), 1.0f);
    EXPECT_EQ(r.seshcaloriesfromgrade(), 25);
    EXPECT_EQ(r.hr(), 75);
    EXPECT_EQ(r.elevationerror(), -2);
    EXPECT_TRUE(log.contains("Swimmming: Free:50, Breast:25, Butter:25, Back:25, Other:25, Swimming:75"));
}

TEST_F(FitnessTrackingMTX, TheCoarseLocationIsLoggedPrivately) {
    collector().feedWorkoutEvent(event(0, 0));
    collector().setCoarseLocation(474, 85);
    collector().feedWorkoutEvent(event(1, 600));
    ready();
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].coarselocationlat(), 474);
    EXPECT_EQ(submitted[0].coarselocationlong(), 85);
    EXPECT_TRUE(log.contains("coarseLocationLat,<private>,coarseLocationLong,<private>,"));
    // The number must not appear anywhere in the captured log, so a later log line that happens to
    // contain these digits would fail the test too.
    EXPECT_FALSE(log.contains("474"));
}

TEST_F(FitnessTrackingMTX, OtherWorkoutsWaitForTheHealthStore) {
    // The simulated store's fixture: the watch's workouts (and one of the phone's) around the session.
    auto fixture = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
               "</dict></plist>\n";
    };
    auto workouts = [&](const std::string& entries) {
        return fixture("<key>Workouts</key><array>" + entries + "</array>");
    };
    auto workout = [](int start, int end, int type, const char* extra = "") {
        return "<dict><key>Start</key><real>" + std::to_string(start) + "</real><key>End</key><real>" +
               std::to_string(end) + "</real><key>ActivityType</key><integer>" + std::to_string(type) +
               "</integer>" + extra + "</dict>";
    };
    // In the first case the phone's workout overlaps the session and is listed first, yet the
    // watch's label 52 must win. Finding no match still submits, with label 0; a store that
    // answers with an error holds the record back.
    const struct {
        const char* name;
        std::string fixture;
        bool submitted;
        int32_t label;
        const char* line;
    } cases[] = {
        {"found",
         workouts(workout(100, 650, 37, "<key>Device</key><string>Phone</string>") + workout(0, 600, 52)),
         true, 52, "Setting otherWorkoutLabel: 52"},
        {"none", workouts(workout(5000, 5600, 52)), true, 0, "Submitted session stats"},
        {"not the preferred source", workouts(workout(0, 600, 52, "<key>PreferredSource</key><false/>")),
         true, 0, "Submitted session stats"},
        {"inaccessible", fixture("<key>Error</key><integer>6</integer>"), false, 0,
         "#Warning Vitara Inaccessible error,6"},
        {"other error", fixture("<key>Error</key><integer>3</integer>"), false, 0,
         "#Warning Vitara query error,3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pvtest::TemporaryRoot root;
        root.writeFile("etc/vantaged/health.plist", c.fixture);
        // Every case reuses the same id and times, so the collector must forget the previous
        // session before the next one starts.
        collector().resetForTesting();
        submitted.clear();
        log.clear();
        session(0, 600, 14); // mapped to 1
        // The two steps of 29 s and 1 s pin the wait to exactly 30 s: nothing is submitted before
        // it, and the query and its outcome come at its end.
        clock.advance(29);
        EXPECT_FALSE(log.contains("Submitted session stats"));
        clock.advance(1);
        EXPECT_TRUE(log.contains(c.line));
        ASSERT_EQ(submitted.size(), c.submitted ? 1u : 0u);
        if (!c.submitted) {
            // The record stays and goes out with the next complete report once the store answers.
            EXPECT_TRUE(collector().snapshotForTesting().sessionEnded);
            root.writeFile("etc/vantaged/health.plist", workouts(workout(0, 600, 52)));
            // The failed query is not repeated by itself. A new pair of reports starts another
            // wait, so the clock has to move by a full 30 s once more.
            ready();
            clock.advance(30);
            ASSERT_EQ(submitted.size(), 1u);
            EXPECT_EQ(submitted[0].otherworkoutlabel(), 52);
        } else {
            EXPECT_EQ(submitted[0].otherworkoutlabel(), c.label);
        }
    }
}

// The barometer's filtered stream, published by the test on the motion thread.
class TestPressureSource : public QJMotionNotifier {
public:
    TestPressureSource() : QJMotionNotifier("TestFilteredPressure", 1) {}
    void publish(float pressure) {
        // runSync returns only after the block has run, so capturing locals by reference is sound
        // and the listeners have been notified by the time publish returns.
        QJMotionCore::runSync([&] {
            QJPressure::Sample sample;
            sample.pressure = pressure;
            notifyClients(0, &sample, sizeof sample);
        });
    }
    ssize_t spectators() {
        ssize_t n = 0;
        // The count is read on the motion thread, where the registrations are made, so it cannot
        // be seen half changed.
        QJMotionCore::runSync([&] { n = numberOfSpectators(0); });
        return n;
    }
};

TEST_F(FitnessTrackingMTX, ASessionListensToTheFilteredPressure) {
    TestPressureSource source;
    // Declared after the source and so destroyed before it: the collector lets go of the pointer
    // while the source still exists, even when an ASSERT leaves the test early.
    struct Detach {
        ~Detach() { QJFitnessTrackingMTX::instance().setPressureSourceForTesting(nullptr); }
    } detach;
    collector().setPressureSourceForTesting(&source);
    source.publish(100.0f); // no session: nobody listens
    EXPECT_EQ(source.spectators(), 0);
    collector().feedWorkoutEvent(event(0, 0));
    collector().feedWorkoutEvent(event(0, 10)); // the same session again: still one registration
    EXPECT_EQ(source.spectators(), 1);
    source.publish(95.0f);
    source.publish(95.5f);
    collector().feedWorkoutEvent(event(1, 600));
    EXPECT_EQ(source.spectators(), 0);
    source.publish(50.0f); // after the end: not heard
    ready();
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].pressurechange(), 50); // (95500 - 95000) / 10
    // The samples 95.0 and 95.5 average 95.25, which is 95250 in thousandths and 9525 after the
    // division by 10. The samples 100 and 50, sent outside the session, would have moved this
    // value.
    EXPECT_EQ(submitted[0].meanpressure(), 9525u);
}

// The companion notifier's connection updates over the simulated paired phone: the phone's model while it
// is connected ("Unknown" once it is not), and whether it is a listed model, which hides the GPS altitude
// change of the session.
TEST_F(FitnessTrackingMTX, TheCompanionNotifierTellsTheConnectionAndThePhonesModel) {
    std::unique_ptr<QJCompanionNotifier_Type::Client> client;
    struct Disconnect {
        std::unique_ptr<QJCompanionNotifier_Type::Client>& client;
        // The order matters: the phone disconnects and the drain delivers that update while the
        // client still listens, then the client is released on the motion thread that created it,
        // and the simulation is reset last.
        ~Disconnect() {
            qjtest::CompanionSimulation::setConnected(false);
            pvtest::drain();
            QJMotionCore::runSync([this] { client.reset(); });
            qjtest::CompanionSimulation::reset();
        }
    } disconnect{client};
    // Any client starts the notifier (in the daemon the Wi-Fi provider and the odometer notifier do).
    QJMotionCore::runSync([&] {
        client = QJCompanionNotifier_Type::Client::create(
            [](int, const QJCompanionNotifier_Type::Notification&, const QJCompanionNotifier_Type::NotificationData&,
               void*) {},
            nullptr, QJMotionCore::sharedUniverse());
        client->registerForNotification(QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
    });
    pvtest::drain();
    struct Case {
        const char* model;
        bool listed;
        double connectedFor; // of the session's 600 s, from its start
        bool companion;
        const char* pairedModel;
        int32_t idsAvail;
    } cases[] = {
        {"Handora9,1", true, 600, true, "Handora9,1", 100},
        {"Handora11,1", false, 600, true, "Handora11,1", 100},
        {"Handora9,2", true, 300, false, "Unknown", 50},
    };
    uint8_t session = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        submitted.clear();
        ++session;
        // The device information is set before the connection, because the model is reported with
        // the connection update.
        PVCompanionSim::setPairedDeviceInfo(c.model, 17, 0, 0, std::string("UID-") + c.model);
        qjtest::CompanionSimulation::setConnected(true);
        pvtest::drain();
        // The start is computed first and the clock then moved up to it, so the phone has been
        // connected for 10 s when the session begins. That lead must not count: the share stays
        // 100 for a phone connected throughout.
        const double start = PVAbsoluteTimeGetCurrent() + 10;
        clock.advance(10);
        collector().feedWorkoutEvent(event(0, start, 2, session));
        collector().updateLocation(47.0, 8.0, 400, 3);
        clock.advance(c.connectedFor);
        // In the third case the phone is there for 300 of the 600 s, which gives 50, and is gone
        // at the end, so the record says no companion and an unknown model.
        if (c.connectedFor < 600) {
            qjtest::CompanionSimulation::setConnected(false);
            pvtest::drain();
            clock.advance(600 - c.connectedFor);
        }
        collector().updateLocation(47.0, 8.0, 420, 3);
        collector().feedWorkoutEvent(event(1, start + 600, 2, session));
        ready();
        ASSERT_EQ(submitted.size(), 1u);
        EXPECT_EQ(submitted[0].companion(), c.companion);
        EXPECT_EQ(submitted[0].pairedmodelid(), c.pairedModel);
        EXPECT_EQ(submitted[0].idsavail(), c.idsAvail);
        // Having had a listed phone during the session is enough to hide the change: the third
        // case ends disconnected and still expects the smallest value. The unlisted model gets the
        // real change, 420 - 400 = 20.
        EXPECT_EQ(submitted[0].gpsaltitudechange(), c.listed ? std::numeric_limits<int32_t>::min() : 20);
        // Disconnecting here makes the next case's connection a new one, so its model is
        // announced.
        qjtest::CompanionSimulation::setConnected(false);
        pvtest::drain();
    }
}

TEST_F(FitnessTrackingMTX, CalibrationAvailabilityIsReadAtSubmission) {
    auto& table = JXPedometerTableRawSpeedToKValue::sharedInstance();
    const auto original = table.copyBins();
    // The table is shared by the whole process, so the test works on a copy with all states
    // cleared. Each session submits inside session(), which makes its record show the bins as they
    // were set just before.
    auto bins = original;
    for (auto& bin : bins)
        bin.state = 0;
    ASSERT_TRUE(table.setBins(bins));
    session(0, 400);
    bins[5].state = 3; // the last walking bin calibrated
    ASSERT_TRUE(table.setBins(bins));
    session(1000, 400, 2, 2);
    bins[5].state = 0;
    bins[10].state = 2; // a running bin
    ASSERT_TRUE(table.setBins(bins));
    session(2000, 400, 2, 3);
    // Restored ahead of the checks, so that a failing assertion below cannot leave the changed
    // bins to later tests.
    table.setBins(original);
    ASSERT_EQ(submitted.size(), 3u);
    const bool expected[3][2] = {{false, false}, {true, false}, {false, true}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(submitted[i].walkavail(), expected[i][0]) << i;
        EXPECT_EQ(submitted[i].runavail(), expected[i][1]) << i;
    }
}

TEST_F(FitnessTrackingMTX, WorkoutTypeTable) {
    // An unlisted workout such as 99 or -1 falls back to 7. The location matters only for some
    // types: 1 and 2 differ between locations 1 and 2, and 1 gives 0 for location 3, while 19
    // treats location 0 like 1.
    const struct {
        int32_t workout, location, mapped;
    } cases[] = {{0, 1, 0},   {26, 2, 0},  {1, 1, 2},   {1, 2, 3},   {1, 3, 0},  {2, 1, 4},
                 {2, 2, 5},   {3, 2, 7},   {4, 1, 7},   {11, 2, 10}, {12, 1, 9}, {19, 1, 11},
                 {19, 2, 13}, {19, 0, 11}, {21, 1, 12}, {27, 1, 17}, {99, 1, 7}, {-1, 2, 7}};
    for (const auto& c : cases)
        EXPECT_EQ(QJFitnessTrackingMTX::mappedWorkoutType(c.workout, c.location), c.mapped)
            << c.workout << "/" << c.location;
}

TEST_F(FitnessTrackingMTX, AFigureSetAfterASubmissionGoesWithTheNextRecord) {
    session(0, 400);
    // No session is running here. The figure goes into the fresh record left by the submission,
    // and the next start must not wipe it. The first record shows 300, the value of a record for
    // which no onset was set.
    collector().setHROnset(42);
    session(1000, 400, 2, 2);
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[0].onset(), 300);
    EXPECT_EQ(submitted[1].onset(), 42);
}

TEST_F(FitnessTrackingMTX, NonFiniteAndHugeInputsSaturate) {
    const double inf = std::numeric_limits<double>::infinity();
    collector().feedWorkoutEvent(event(0, 0));
    // The first altitude is finite but huge and the second infinite, so their difference is
    // infinite and must be clamped before it becomes an int32_t; converting it directly would be
    // undefined.
    collector().updateLocation(47.0, 8.0, -1e12, 3);
    collector().updateLocation(std::nan(""), 8.0, inf, 3);
    collector().updateWeatherPressure(-3e38f);
    // The difference of 6e38 is beyond the range of float, so the subtraction itself overflows to
    // infinity when done in float.
    collector().updateWeatherPressure(3e38f);
    // A NaN has no nearest limit to clamp to, so it is reported as 0.
    collector().setVO2MaxConsistency(std::numeric_limits<float>::quiet_NaN());
    collector().onPressureSample(std::numeric_limits<float>::infinity());
    collector().feedWorkoutEvent(event(1, 600));
    ready();
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].gpsaltitudechange(), 2147483647);
    EXPECT_EQ(submitted[0].weatherpressurechange(), 2147483647);
    EXPECT_EQ(submitted[0].vo2cons(), 0);
    EXPECT_EQ(submitted[0].startenddistance(), 0u); // a NaN position measures nothing
    // An infinite mean is held at the largest uint32_t.
    EXPECT_EQ(submitted[0].meanpressure(), 4294967295u);
}

// A walking session still waiting for the health store when the next workout starts goes out at that
// start, labelled; the new session then runs and is submitted on its own.
TEST_F(FitnessTrackingMTX, AWaitingWalkingSessionGoesOutWhenTheNextStarts) {
    pvtest::TemporaryRoot root;
    root.writeFile("etc/vantaged/health.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Workouts</key>"
                   "<array><dict><key>Start</key><real>0</real><key>End</key><real>600</real>"
                   "<key>ActivityType</key><integer>52</integer></dict></array></dict></plist>\n");
    session(0, 600, 14, 1); // mapped to 1: waits 30 s for the store
    clock.advance(10);
    EXPECT_TRUE(submitted.empty());
    // The start comes 10 s into the 30 s wait and forces the query at once. It must submit the old
    // record before opening the new session, or the two would mix their figures.
    collector().feedWorkoutEvent(event(0, 700, 2, 2));
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].workouttype(), 1);
    EXPECT_EQ(submitted[0].otherworkoutlabel(), 52);
    EXPECT_TRUE(log.contains("Submitted session stats; session length, 600.000000"));
    EXPECT_TRUE(collector().snapshotForTesting().inSession);

    collector().setHROnset(42); // the new session's figure
    clock.advance(60);          // past the old wait: nothing more goes out
    EXPECT_EQ(submitted.size(), 1u);
    collector().feedWorkoutEvent(event(1, 1300, 2, 2));
    ready();
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[1].workouttype(), 4);
    // From 700 to 1300 is 600 s, 10 minutes. The label 0 further down shows that the first
    // session's 52 was not carried over.
    EXPECT_EQ(submitted[1].seshduration(), 10);
    EXPECT_EQ(submitted[1].onset(), 42);
    EXPECT_EQ(submitted[1].otherworkoutlabel(), 0);
}

// The workout application's auto-pause preference, read at the start of a running-variant (17) or
// cycling-variant (18) session; other sessions and an absent preference leave the value as it was.
TEST_F(FitnessTrackingMTX, TheAutoPausePreferenceIsReadAtARunningOrCyclingStart) {
    // The cases build on one another, since the collector keeps the value between sessions: the
    // second and the last expect the true read by the case before them. Reordering the rows
    // changes what they must expect.
    const struct {
        std::optional<bool> preference; // none: absent
        int32_t workout;
        bool enabled;
        const char* line;
    } cases[] = {
        {true, 17, true, "Auto-pause: Enabled:1"},
        {false, 2, true, "Auto-pause: Enabled:1"}, // running but not a variant: not read
        {false, 18, false, "Auto-pause: Enabled:0"},
        {true, 18, true, "Auto-pause: Enabled:1"},
        {std::nullopt, 17, true, "Auto-pause: Enabled:1"}, // absent: stays
    };
    uint8_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(id));
        log.clear();
        submitted.clear();
        // The preference is written before the session because it is read at the start event. A
        // null value removes it, which is how the last case makes it absent.
        PVPreferences::setValue("EnableAutoPause",
                                c.preference ? PVBoolean::create(*c.preference) : nullptr,
                                "com.veltrix.Workout", "mobile");
        session(1000.0 * id, 600, c.workout, id);
        ++id;
        ASSERT_EQ(submitted.size(), 1u);
        EXPECT_EQ(submitted[0].autopauseenabled(), c.enabled);
        EXPECT_TRUE(log.contains(c.line));
    }
}

} // namespace
