// The heart-rate statistics on the virtual clock: the state they start from, the nine-record window and
// its extremes, dropouts, the step detection's error line, the fitness-session figures, and the session
// summary with its activity-log record.
#include "Daemon/Motion/Marigold/QJMarigoldStatistics.h"

#include "Daemon/Analytics/QJDaemonStatsFitnessSession.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALHeartRate.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Marks extremes that have seen no value yet: a maximum starting at -inf and a minimum starting at
// +inf are both replaced by the first measured rate, whatever it is.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each test gets a fresh fixture, and so a fresh statistics object on its own virtual clock.
// Summaries written through the callback pile up in fLogged, where a test can count and inspect
// them.
class MarigoldStatistics : public pvtest::VirtualClockTest {
protected:
    // The collector is a process-wide singleton that outlives the fixture, so without the reset
    // the figures of one test would show up in the snapshot of the next.
    void SetUp() override { QJFitnessTrackingMTX::instance().resetForTesting(); }
    // A record at t seconds after the clock's start: measured (2), interpolated (1) or held (0).
    QJMarigoldData record(double t, double rate, int32_t interpolation = 2, double confidence = 0.9) const {
        // The two times use different bases: timestamp counts from 1000, startTime from the
        // clock's start. The times the tests expect, such as kStart + 40 for the logged step, are
        // on the startTime base, so code that mixed the two up would fail them.
        QJMarigoldData r;
        r.dataSource = 3;
        r.interpolation = interpolation;
        r.heartRate = rate;
        r.confidence = confidence;
        r.timestamp = 1000 + t;
        r.startTime = kStart + t;
        r.mode = 1;
        return r;
    }
    static constexpr double kStart = pvtest::VirtualClockScope::kDefaultAbsoluteTime;
    // Declared before fStatistics so that it is built first and destroyed last; the callback held
    // by fStatistics writes into it.
    std::vector<ALActivityLog> fLogged;
    QJMarigoldStatistics fStatistics{[this](const ALActivityLog& e) { fLogged.push_back(e); }};
};

// Fixes what "nothing seen yet" looks like: counters and sums at 0, unknown rates and reasons at
// -1, extremes at the infinity that any value beats. The session start is the clock's time at
// construction, not 0.
TEST_F(MarigoldStatistics, StartWithNoSession) {
    const QJMarigoldStatistics& s = fStatistics;
    // Integers are cast to double so that one loop can compare every row. Exact comparison is fine
    // here, since the values are small whole numbers, the clock's start or infinities, and equal
    // infinities compare equal.
    const struct {
        const char* field;
        double actual, expected;
    } table[] = {
        {"windowMax", s.windowMax, -kInf},
        {"windowMin", s.windowMin, kInf},
        {"sumAll", s.sumAll, 0},
        {"sumGood", s.sumGood, 0},
        {"lastGoodStartTime", s.lastGoodStartTime, 0},
        {"activityType", double(s.activityType), 0},
        {"nMarigold", double(s.nMarigold), 0},
        {"nVeryLowMarigold", double(s.nVeryLowMarigold), 0},
        {"nLowMarigold", double(s.nLowMarigold), 0},
        {"nHighMarigold", double(s.nHighMarigold), 0},
        {"nVeryHighMarigold", double(s.nVeryHighMarigold), 0},
        {"nGoodMarigold", double(s.nGoodMarigold), 0},
        {"nInterpolatedMarigold", double(s.nInterpolatedMarigold), 0},
        {"nSampleAndHoldMarigold", double(s.nSampleAndHoldMarigold), 0},
        {"nDropout", double(s.nDropout), 0},
        {"onsetReason", double(s.onsetReason), -1},
        {"onsetMarigold", s.onsetMarigold, -1},
        {"persistedMinHR", s.persistedMinHR, 0},
        {"userMaxMarigold", s.userMaxMarigold, -1},
        {"userMinMarigold", double(s.userMinMarigold), -1},
        {"minGoodMarigold", s.minGoodMarigold, kInf},
        {"maxGoodMarigold", s.maxGoodMarigold, -kInf},
        {"meanMarigold", s.meanMarigold, -1},
        {"meanGoodMarigold", s.meanGoodMarigold, -1},
        {"firstMarigoldStartTime", s.firstMarigoldStartTime, -kInf},
        {"longestDropout", s.longestDropout, 0},
        {"totalDropoutTime", s.totalDropoutTime, 0},
        {"sessionStartTime", s.sessionStartTime, kStart},
        {"sessionEndTime", s.sessionEndTime, kInf},
        {"lastErrorLogTime", s.lastErrorLogTime, -kInf},
        {"lowThreshold", s.lowThreshold, 60},
        {"highThreshold", s.highThreshold, 180},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.actual, row.expected) << row.field;
    EXPECT_TRUE(s.window.empty());
    EXPECT_FALSE(s.active);
}

// The extremes are kept beside the window, so the risky moment is when the record that holds one
// of them drops out. The rates are chosen so that this happens once for the maximum and once for
// the minimum.
TEST_F(MarigoldStatistics, TheWindowKeepsNineAndRecomputesALeavingMaximum) {
    fStatistics.startSession(QJMotionActivity::Type(4));
    // The oldest record carries the maximum. The loop adds 101 to 108, which fills the window to
    // nine with 150 next to leave.
    fStatistics.addSample(record(0, 150));
    for (int i = 1; i < 9; ++i)
        fStatistics.addSample(record(i, 100 + i));
    EXPECT_EQ(fStatistics.windowMax, 150);
    EXPECT_EQ(fStatistics.windowMin, 101);
    // The tenth record pushes out 150. What remains is 101 to 108 and 120, so the maximum has to
    // fall to 120; one that was only ever raised would stay at 150.
    fStatistics.addSample(record(9, 120));
    ASSERT_EQ(fStatistics.window.size(), 9u);
    EXPECT_EQ(fStatistics.window.front().heartRate, 120) << "newest first";
    EXPECT_EQ(fStatistics.window.back().heartRate, 101);
    EXPECT_EQ(fStatistics.windowMax, 120) << "the maximum left with the oldest record";
    EXPECT_EQ(fStatistics.windowMin, 101);
    // A held record does not count for the extremes.
    fStatistics.addSample(record(10, 90, 0));
    EXPECT_EQ(fStatistics.windowMin, 102) << "101 left, 90 is not measured";
}

// A dropout is counted when a good record arrives and the time since the previous good one was not
// covered by good records. Its length is the distance between those two good records.
TEST_F(MarigoldStatistics, Dropouts) {
    fStatistics.startSession(QJMotionActivity::Type(4));
    fStatistics.addSample(record(0, 80));
    fStatistics.addSample(record(1, 80));
    fStatistics.addSample(record(2, 80));
    EXPECT_EQ(fStatistics.nDropout, 0) << "good records a second apart";
    // The previous good record was at 2 s, so this one closes a gap of 12 - 2 = 10 s.
    fStatistics.addSample(record(12, 80));
    EXPECT_EQ(fStatistics.nDropout, 1);
    EXPECT_EQ(fStatistics.longestDropout, 10);
    // The interpolated record does not count as good, so the next gap runs from 12 s to 14 s. That
    // adds 2 s to the total, 10 + 2 = 12, and leaves the longest at 10.
    fStatistics.addSample(record(13, 80, 1));
    fStatistics.addSample(record(14, 80));
    EXPECT_EQ(fStatistics.nDropout, 2) << "a good record right after an interpolated one";
    EXPECT_EQ(fStatistics.totalDropoutTime, 12);
    EXPECT_EQ(fStatistics.longestDropout, 10);
    EXPECT_EQ(fStatistics.nInterpolatedMarigold, 1);
    // The good records are those at 0, 1, 2, 12 and 14 s.
    EXPECT_EQ(fStatistics.nGoodMarigold, 5);
}

// Covers when the error line is written, how long it is then held back, and how it is laid out for
// a full and for a partly filled window.
TEST_F(MarigoldStatistics, AStepIsLoggedOnceUntil22AndAHalfSecondsLater) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    fStatistics.startSession(QJMotionActivity::Type(4));
    // Five records of 80 at 0 to 20 s, then three of 105 at 25 to 35 s. The step is already in the
    // window, but with eight records over 35 s nothing is logged yet.
    for (int i = 0; i < 5; ++i)
        fStatistics.addSample(record(5 * i, 80));
    for (int i = 5; i < 8; ++i)
        fStatistics.addSample(record(5 * i, 105));
    EXPECT_EQ(log.count("MarigoldStatistics-activityType"), 0u);
    fStatistics.addSample(record(40, 105)); // the ninth record, 40 s after the first
    ASSERT_EQ(log.count("MarigoldStatistics-activityType"), 1u);
    EXPECT_TRUE(log.contains("marigold,105,105,105,105,80,80,80,80,80,confidence,0.900,0.900"));
    // The hold-back time is counted from the start time of the record that caused the line, here
    // 40 s, so it ends at 62.5 s.
    EXPECT_EQ(fStatistics.lastErrorLogTime, kStart + 40);
    // Steps seen again within 22.5 s are not logged; a record more than 22.5 s later is.
    fStatistics.addSample(record(45, 105));
    fStatistics.addSample(record(50, 105));
    EXPECT_EQ(log.count("MarigoldStatistics-activityType"), 1u);
    // A fresh window of five records 10 s apart: the line pads it with -1 to nine values.
    fStatistics.window.clear();
    fStatistics.windowMax = -kInf;
    fStatistics.windowMin = kInf;
    // The records fall at 63, 73, 83, 93 and 103 s, past the 62.5 s limit. Five records 10 s apart
    // span 40 s, the same as nine records 5 s apart, and the line appears with the fifth.
    const double rates[] = {80, 80, 90, 105, 105};
    for (int i = 0; i < 5; ++i)
        fStatistics.addSample(record(63 + 10 * i, rates[i]));
    EXPECT_EQ(log.count("MarigoldStatistics-activityType"), 2u);
    EXPECT_TRUE(log.contains("marigold,105,105,90,80,80,-1,-1,-1,-1,confidence,0.900,0.900,0.900,0.900,0.900,"
                             "-1.00,-1.00,-1.00,-1.00"));
}

// Runs one session with a record of each kind and follows its figures to both receivers: the
// fitness collector's record and the activity-log summary.
TEST_F(MarigoldStatistics, FiguresForTheFitnessSessionAndTheSummary) {
    fStatistics.startSession(QJMotionActivity::Type(8));
    fStatistics.setUserMaxMarigold(180);
    fStatistics.setUserMinMarigold(65);
    clock.advance(10);
    // Each of the four records has its own part: 190 is above the limit of 180 and 55 is below 65,
    // both good; 100 is held and 120 interpolated, so these two count in the total but not as
    // good.
    fStatistics.addSample(record(10, 190)); // above the user's maximum, very high
    fStatistics.addSample(record(11, 55));  // very low, below the minimum
    fStatistics.addSample(record(12, 100, 0));
    fStatistics.addSample(record(13, 120, 1));
    // The onset is handed over separately and not through addSample, which is why the record count
    // stays at 4.
    QJMarigoldData onset = record(14, 70);
    fStatistics.setOnset(onset, 0);
    fStatistics.setPersistedOnset(66);
    clock.advance(20);
    fStatistics.stopSession();
    const auto snapshot = QJFitnessTrackingMTX::instance().snapshotForTesting();
    EXPECT_EQ(snapshot.record.HR, 50) << "2 good of 4";
    EXPECT_TRUE(snapshot.record.HrBoundsFail);
    EXPECT_EQ(snapshot.record.Onset, 14) << "the onset's start, 14 s after the session's";
    ASSERT_EQ(fLogged.size(), 1u);
    ASSERT_TRUE(fLogged[0].sessionMarigoldData());
    const ALQJSessionMarigold& m = *fLogged[0].sessionMarigoldData();
    // The summary carries the time of the stop: 10 s before the records plus 20 s after them.
    EXPECT_EQ(fLogged[0].timestamp(), kStart + 30);
    EXPECT_EQ(m.startTime(), kStart);
    EXPECT_EQ(m.activityType(), 8);
    EXPECT_EQ(m.nMarigold(), 4u);
    EXPECT_EQ(m.nGoodMarigold(), 2u);
    EXPECT_EQ(m.nVeryHighMarigold(), 1u);
    EXPECT_EQ(m.nVeryLowMarigold(), 1u);
    EXPECT_EQ(m.nSampleAndHoldMarigold(), 1u);
    EXPECT_EQ(m.nInterpolatedMarigold(), 1u);
    EXPECT_EQ(m.maxGoodMarigold(), 190.0f);
    EXPECT_EQ(m.minGoodMarigold(), 55.0f);
    // All four records count here: (190 + 55 + 100 + 120) / 4 = 116.25. The good mean is (190 +
    // 55) / 2 = 122.5. Both are exact in a float, so plain equality holds.
    EXPECT_EQ(m.meanMarigold(), 116.25f);
    EXPECT_EQ(m.meanGoodMarigold(), 122.5f);
    EXPECT_EQ(m.onsetMarigold(), 70.0f);
    EXPECT_EQ(m.persistedMinHR(), 66.0f);
    EXPECT_EQ(m.onsetReason(), 0);
    EXPECT_FALSE(fStatistics.active);
    EXPECT_TRUE(fStatistics.window.empty());
    // The counters stay until the next start; a second stop writes nothing.
    EXPECT_EQ(fStatistics.nMarigold, 4);
    fStatistics.stopSession();
    EXPECT_EQ(fLogged.size(), 1u);
}

// A stop without a start writes nothing, whereas a started session without a single record still
// writes its summary.
TEST_F(MarigoldStatistics, ASessionWithoutRecordsOrWithoutAStart) {
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    fStatistics.stopSession();
    EXPECT_TRUE(fLogged.empty()) << "no session running";
    fStatistics.startSession(QJMotionActivity::Type(4));
    clock.advance(60);
    fStatistics.stopSession();
    EXPECT_TRUE(log.contains("firstMarigoldStartTime,-inf,nMarigold,0"));
    EXPECT_TRUE(log.contains("meanMarigold,-1,meanGoodMarigold,-1"));
    ASSERT_EQ(fLogged.size(), 1u);
    const ALQJSessionMarigold& m = *fLogged[0].sessionMarigoldData();
    EXPECT_EQ(m.nMarigold(), 0u);
    // The log line prints -1 for a mean that was never formed, but the record leaves the field
    // unset, so a reader cannot take -1 for a heart rate.
    EXPECT_FALSE(m.hasMeanMarigold() || m.hasNGoodMarigold() || m.hasOnsetMarigold() || m.hasPersistedMinHR());
    const auto entry = fLogged[0].dictionaryRepresentation();
    EXPECT_EQ(PVCast<PVDictionary>(entry->valueForKey("sessionMarigoldData"))->count(), 3u);
}

// The fitness-session figures are the session's: a resting record after a workout, below the user's
// minimum, must not mark the next session's record as having left the range, nor set its availability.
TEST_F(MarigoldStatistics, RecordsBetweenSessionsLeaveTheNextSessionsFiguresAlone) {
    pvtest::TemporaryRoot root; // the collector writes the sessions it submits
    QJFitnessTrackingMTX& collector = QJFitnessTrackingMTX::instance();
    auto workout = [&](int32_t type, uint8_t id) {
        QJFitnessTrackingMTX::WorkoutEvent e;
        e.sessionId[0] = id;
        e.workoutType = 2;
        e.locationType = 1;
        e.eventType = type;
        e.eventTime = PVAbsoluteTimeGetCurrent();
        collector.feedWorkoutEvent(e);
    };
    // Seconds since the clock's start, the form record() expects; record() adds kStart back.
    auto now = [&] { return PVAbsoluteTimeGetCurrent() - kStart; };
    // Runs a whole workout. The statistics start after the opening workout event and stop before
    // the closing one, and each rate gets a second of its own.
    auto session = [&](uint8_t id, std::vector<double> rates) {
        workout(0, id);
        fStatistics.startSession(QJMotionActivity::Type(4));
        fStatistics.setUserMaxMarigold(180);
        fStatistics.setUserMinMarigold(65);
        for (double rate : rates) {
            clock.advance(1);
            fStatistics.addSample(record(now(), rate));
        }
        fStatistics.stopSession();
        workout(1, id);
    };
    session(1, {120, 125});
    // The first session's record goes out (its parties ready) and the collector starts afresh.
    collector.setVO2MaxSessionLogged();
    collector.setStrideStatsReady();
    // Two good records of two would have given 100, so a 0 here shows that the collector really
    // began a new record. Only then do the zero checks below prove anything.
    ASSERT_EQ(collector.snapshotForTesting().record.HR, 0) << "the first session's record went out";
    clock.advance(600);
    fStatistics.addSample(record(now(), 55)); // resting, below the user's minimum
    fStatistics.addSample(record(now() + 1, 56, 0));
    EXPECT_FALSE(collector.snapshotForTesting().record.HrBoundsFail);
    EXPECT_EQ(collector.snapshotForTesting().record.HR, 0);
    // With no records of its own, whatever this session reported would have to come from the 55
    // and 56 seen between the sessions.
    session(2, {}); // a session without heart rate
    EXPECT_FALSE(collector.snapshotForTesting().record.HrBoundsFail);
    EXPECT_EQ(collector.snapshotForTesting().record.HR, 0);
}

} // namespace
