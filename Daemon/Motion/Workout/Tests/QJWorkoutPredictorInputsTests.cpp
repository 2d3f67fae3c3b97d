// The workout predictor's inputs: the reference time and windows of gatherInputs, activation through
// reads, time rollbacks, the epoch duration and the cleared items.
#include "Daemon/Motion/Workout/Tests/QJWorkoutInputsTestSupport.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cfloat>

namespace {

using Inputs = QJWorkoutPredictorInputs;
using qjtest::WorkoutInputs;

// Entries go in first and the motion state last, then each case gathers once. The cases fix the
// reference time as the newer of the two: with a motion state at 100 and steps at 110 the steps
// match, while the activity, 10 s behind, does not; at 100.1 it is 9.9 s behind and does. Turns
// have a longer window, since one 14 s old still matches.
TEST(WorkoutPredictorInputs, GatherMatchesEachInputAtTheNewestTime) {
    struct Case {
        const char* name;
        double motionState;
        std::vector<double> steps, turns;
        Inputs::Types types;
        bool found;
        double stepTime, turnTime, activityTime;
    };
    // Cleared items carry this time. As an expected value it means that the member was not filled,
    // because its type was not asked for or no entry lay in its window.
    const double none = -DBL_MAX;
    const Case cases[] = {
        {"steps within 10 s of the newer motion state",
         110,
         {100, 108},
         {},
         {Inputs::kSteps},
         true,
         108,
         none,
         none},
        {"steps 11 s old", 110, {99}, {}, {Inputs::kSteps}, false, none, none, none},
        {"a turn 14 s old", 100, {}, {86}, {Inputs::kActivity, Inputs::kTurns}, true, none, 86, 100},
        {"a motion state 10 s older than the steps",
         100,
         {110},
         {},
         {Inputs::kActivity, Inputs::kSteps},
         false,
         110,
         none,
         none},
        {"a motion state 9.9 s older",
         100.1,
         {110},
         {},
         {Inputs::kActivity, Inputs::kSteps},
         true,
         110,
         none,
         100.1},
        {"unknown types are skipped",
         110,
         {108},
         {},
         {Inputs::Type(11), Inputs::kSteps, Inputs::Type(-1)},
         true,
         108,
         none,
         none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkoutInputs w;
        for (double t : c.steps)
            w.sources.stepCount().add(WorkoutInputs::at<QJStepCountEntry>(t));
        for (double t : c.turns)
            w.sources.turns().add(WorkoutInputs::at<QJWorkoutPredictorTurnDetector::Turn>(t));
        w.epoch(c.motionState);
        Inputs::Items items;
        // The result is one answer for all the types asked for, while the items are filled one by
        // one: the case with the motion state 10 s behind expects false and still finds the steps
        // at 110.
        EXPECT_EQ(w.inputs.gatherInputs(c.types, items), c.found);
        EXPECT_EQ(items.stepCount.startTime, c.stepTime);
        EXPECT_EQ(items.turn.time, c.turnTime);
        EXPECT_EQ(items.activity.startTime, c.activityTime);
        // Members nobody asked for keep their cleared values.
        EXPECT_EQ(items.heartRate.startTime, none);
        EXPECT_EQ(items.heartRate.heartRate, 0);
        if (c.turns.empty()) {
            EXPECT_EQ(items.turn.gravityZ, -FLT_MAX);
        }
    }

    // An entry later than the time asked for is never returned, even as the only one.
    WorkoutInputs w;
    w.sources.stepCount().add(WorkoutInputs::at<QJStepCountEntry>(120));
    QJStepCountEntry step;
    EXPECT_FALSE(w.sources.stepCount().getItemAt(110, step));
}

// Heart rate gets no entry, so the gather as a whole fails although the steps from 105 match at
// 110. The failed read still counts as a request and switches heart rate on.
TEST(WorkoutPredictorInputs, ANeverFilledInputFailsAndIsSwitchedOn) {
    WorkoutInputs w;
    w.sources.stepCount().add(WorkoutInputs::at<QJStepCountEntry>(105));
    w.epoch(110);
    Inputs::Items items;
    EXPECT_FALSE(w.inputs.gatherInputs({Inputs::kSteps, Inputs::kHR}, items));
    EXPECT_EQ(items.stepCount.startTime, 105) << "the inputs that match are still filled";
    EXPECT_TRUE(w.sources.heartRate().isActive());
    EXPECT_TRUE(w.sources.stepCount().isActive());
    EXPECT_FALSE(w.sources.odometer().isActive());
    // With no types asked for no input can be missing, so the motion state at 110 is enough for
    // true.
    EXPECT_TRUE(w.inputs.gatherInputs({}, items));
    WorkoutInputs empty;
    EXPECT_FALSE(empty.inputs.gatherInputs({}, items)) << "no motion state: nothing is present";
}

TEST(WorkoutPredictorInputs, AReadKeepsAnInputOnForThirtySeconds) {
    WorkoutInputs w;
    w.epoch(1000);
    Inputs::Items items;
    // The odometer is empty, so the result is of no interest. The read is made for its side effect
    // at 1000, and no later line reads again, so nothing extends the 30 s.
    w.inputs.gatherInputs({Inputs::kGPS}, items);
    auto& odometer = w.sources.odometer();
    ASSERT_TRUE(odometer.isActive());
    for (double t : {1010.0, 1020.0, 1030.0}) {
        w.epoch(t);
        EXPECT_TRUE(odometer.isActive()) << t;
    }
    // The limit is inclusive: at 1030 exactly 30 s have passed and the input is still on, at 1031
    // it is off.
    w.epoch(1031);
    EXPECT_FALSE(odometer.isActive());
}

TEST(WorkoutPredictorInputs, AnUpdateGoingBackEmptiesTheBuffers) {
    WorkoutInputs w;
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    w.sources.heartRate().add(WorkoutInputs::at<QJMarigoldData>(505));
    w.epoch(510);
    Inputs::Items items;
    ASSERT_TRUE(w.inputs.gatherInputs({Inputs::kHR}, items));
    // The last update was at 510, so the heart rate from 505 would now lie in the future. The
    // buffer is emptied, and its last time returns to -1, the value of a buffer without entries.
    w.epoch(500);
    EXPECT_TRUE(w.sources.heartRate().entries().empty());
    EXPECT_EQ(w.sources.heartRate().lastItemTime(), -1);
    EXPECT_TRUE(log.contains("time rollback on update, currentTime, 500.000000, lastUpdateTime, 510.000000"));
    EXPECT_FALSE(w.inputs.gatherInputs({Inputs::kHR}, items));
    w.sources.heartRate().add(WorkoutInputs::at<QJMarigoldData>(501));
    EXPECT_FALSE(w.inputs.gatherInputs({Inputs::kHR}, items)) << "the rollback emptied the motion states too";
    // This epoch supplies a motion state again. The heart rate from 501 is then 1.56 s old and
    // matches.
    w.epoch(502.56);
    EXPECT_TRUE(w.inputs.gatherInputs({Inputs::kHR}, items));
}

TEST(WorkoutPredictorInputs, EpochDuration) {
    WorkoutInputs w;
    EXPECT_EQ(w.inputs.fCurrentTime, -1);
    // The first epoch has no predecessor and gives 0, and so does the step from 105.12 back to
    // 101, which is not reported as -4.12. The comparison below leaves room for rounding, as
    // 102.56 - 100 is not exact in binary.
    const std::pair<double, double> epochs[] = {
        {100, 0}, {102.56, 2.56}, {105.12, 2.56}, {101, 0}, {103.56, 2.56}};
    for (auto [t, duration] : epochs) {
        w.epoch(t);
        EXPECT_EQ(w.inputs.fCurrentTime, t);
        EXPECT_NEAR(w.inputs.fEpochDuration, duration, 1e-9) << t;
    }
}

TEST(WorkoutPredictorInputs, DefaultsAndLatestTimes) {
    WorkoutInputs w;
    EXPECT_EQ(w.inputs.fRestingHeartRate, 65);
    EXPECT_FLOAT_EQ(w.inputs.fBodyMetrics.heightM, 1.7f);
    EXPECT_FLOAT_EQ(w.inputs.fBodyMetrics.weightKg, 68.03f);
    EXPECT_EQ(w.inputs.fBodyMetrics.hrmax, 180);
    EXPECT_EQ(w.inputs.fBodyMetrics.pal, 4);

    pvtest::LogCapture log({}, kPVLogTypeDebug);
    w.sources.swim().add(WorkoutInputs::at<QJSwimEntry>(7));
    // Inputs without entries log -1, and Swim logs the 7 it was just given. Type 12 stands before
    // WatchPressure, so the listing must get past it.
    w.inputs.logLatestTimes("tester",
                            {Inputs::kActivity, Inputs::kSwim, Inputs::Type(12), Inputs::kWatchPressure});
    EXPECT_TRUE(log.contains("logLatestTime for tester"));
    EXPECT_TRUE(log.contains("Activity,lastTime,-1.000000"));
    EXPECT_TRUE(log.contains("Swim,lastTime,7.000000"));
    EXPECT_TRUE(log.contains("WatchPressure,lastTime,-1.000000"));
}

} // namespace
