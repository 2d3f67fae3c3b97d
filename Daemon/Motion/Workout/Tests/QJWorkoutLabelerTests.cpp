// The workout labeler and its tier-2 smoother over the predictor's inputs on the virtual clock: epochs of
// motion states (their tier-1 type), tier-2 results, steps, exercise minutes and watch pressure, and the
// label each epoch reports.
#include "Daemon/Motion/Workout/QJWorkoutLabeler.h"

#include "Daemon/Motion/Workout/QJWorkoutPredictorTier2Smoother.h"
#include "Daemon/Motion/Workout/Tests/QJWorkoutInputsTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_workout_labeler_tests {

namespace {

using Smoother = QJWorkoutPredictorTier2Smoother;
using Label = QJWorkoutClassifier_Type::QJWorkoutClassifierResult;
constexpr double kEpoch = 2.56;
constexpr uint32_t kTier1Unknown = 0, kTier1Walking = 16, kTier1Running = 64;

class Labeler : public pvtest::VirtualClockTest {
protected:
    void SetUp() override { restart(); }
    // A new labeler over new inputs, for the next case of a table.
    void restart() {
        fLabeler.reset();
        fLabels.clear();
        fPressureFrom.reset();
        fInputs = std::make_unique<qjtest::WorkoutInputs>();
        fLabeler = std::make_unique<QJWorkoutLabeler>(
            [this](QJWorkoutPredictor_Type::Notification n,
                   const QJWorkoutPredictor_Type::NotificationData& d) {
                EXPECT_EQ(n, QJWorkoutPredictor_Type::kNotificationLabelerUpdate);
                fLabels.push_back(d.label);
            },
            fInputs->inputs);
    }

    // One epoch at the clock's next step: steps (5 in 2.56 s) unless switched off, the tier-2 result and
    // the motion state, then the labeler.
    void epoch(uint32_t tier1, int32_t tier2) {
        clock.advance(kEpoch);
        const double t = clock.absoluteTime();
        auto& sources = fInputs->sources;
        if (fSteps) {
            auto step = qjtest::WorkoutInputs::at<QJExtendedStepCountEntry>(t);
            step.incrementalSteps = 5;
            step.activeTimeDelta = kEpoch;
            sources.extendedStepCount().add(step);
        }
        addPressureUpTo(t);
        auto result = qjtest::WorkoutInputs::at<Label>(t);
        result.workoutType = tier2;
        sources.tier2Classification().add(result);
        fInputs->epoch(t, [tier1](QJWorkoutPredictorInputs::MotionState& s) { s.motionType = tier1; });
        fLabeler->update();
    }
    void epochs(int n, uint32_t tier1, int32_t tier2) {
        for (int i = 0; i < n; ++i)
            epoch(tier1, tier2);
    }
    // n exercise minutes, one a minute, the newest now.
    void exerciseMinutes(int n) {
        for (int i = n - 1; i >= 0; --i) {
            auto minute = qjtest::WorkoutInputs::at<QJExerciseMinuteData>(clock.absoluteTime() - 60.0 * i);
            fInputs->sources.exerciseMinutes().add(minute);
        }
    }
    // Watch pressure once a second from `from` seconds before now: `historical` Pa until 60 s before the
    // first epoch, `recent` after, with the water flag as given.
    void pressure(double from, float historical, float recent, bool occluded) {
        fPressureFrom = clock.absoluteTime() - from;
        fPressureSwitch = clock.absoluteTime() - 60;
        fHistorical = historical;
        fRecent = recent;
        fOccluded = occluded;
        fNextPressure = *fPressureFrom;
        addPressureUpTo(clock.absoluteTime());
    }
    void addPressureUpTo(double t) {
        if (!fPressureFrom)
            return;
        for (; fNextPressure <= t; fNextPressure += 1) {
            auto p = qjtest::WorkoutInputs::at<QJWorkoutPredictorWatchPressure>(fNextPressure);
            p.averagePressure = fNextPressure < fPressureSwitch ? fHistorical : fRecent;
            p.status = fOccluded ? 0x1000 : 0;
            fInputs->sources.watchPressure().add(p);
        }
    }
    uint8_t state() const { return fLabeler->smoother()->currentState; }

    std::unique_ptr<qjtest::WorkoutInputs> fInputs;
    std::unique_ptr<QJWorkoutLabeler> fLabeler;
    std::vector<Label> fLabels;
    bool fSteps = true;
    std::optional<double> fPressureFrom;
    double fPressureSwitch = 0, fNextPressure = 0;
    float fHistorical = 0, fRecent = 0;
    bool fOccluded = false;
};

TEST_F(Labeler, TheSmootherStartsWithTheFirstMotionStateAndReportsEveryEpoch) {
    fLabeler->update();
    EXPECT_EQ(fLabeler->smoother(), nullptr) << "no motion state yet";
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    epoch(kTier1Running, 2);
    ASSERT_NE(fLabeler->smoother(), nullptr);
    EXPECT_TRUE(log.contains("Started Tier2 smoother."));
    ASSERT_EQ(fLabels.size(), 1u);
    EXPECT_EQ(fLabels[0].workoutType, 2);
    EXPECT_DOUBLE_EQ(fLabels[0].startTime, clock.absoluteTime());
    EXPECT_TRUE(log.contains("Tier2Smoothed,2,Confidence,0"));
    fLabeler->stopTier2Smoother();
    EXPECT_EQ(fLabeler->smoother(), nullptr);
    EXPECT_TRUE(log.contains("Stopped Tier2 smoother."));
}

TEST_F(Labeler, ConfidenceWaitsForBothWindowsToHold24) {
    exerciseMinutes(5);
    for (int i = 1; i <= 24; ++i) {
        epoch(kTier1Running, 2);
        EXPECT_EQ(fLabels.back().confidence, i < 24 ? 0 : 1) << i;
    }
    // The newest five tier-2 calls must include the current type.
    epochs(5, kTier1Running, 1);
    EXPECT_EQ(fLabels.back().workoutType, 2);
    EXPECT_EQ(fLabels.back().confidence, 0);
}

// A walking start with 19 swimming calls among the last 24 swims only when the pressure or the water
// flag backs it.
TEST_F(Labeler, SwimmingNeedsTheSwimGuard) {
    const struct {
        const char* name;
        double from;
        float historical, recent;
        bool occluded;
        int32_t expected;
    } cases[] = {
        {"steady pressure", 240, 100000, 100000, false, 1},
        {"small rise", 240, 100000, 100400, false, 1},
        {"rise above 500 Pa", 240, 100000, 100600, false, 19},
        {"water flag", 240, 100000, 100000, true, 19},
        {"no entry 290 s back", 100, 100000, 100000, false, 19},
    };
    for (const auto& c : cases) {
        restart();
        pressure(c.from, c.historical, c.recent, c.occluded);
        exerciseMinutes(6);
        epoch(kTier1Walking, 1);
        ASSERT_EQ(state(), Smoother::kWalking) << c.name;
        epochs(4, kTier1Walking, 1);
        epochs(19, kTier1Walking, 19);
        EXPECT_EQ(fLabels.back().workoutType, c.expected) << c.name;
    }
}

TEST_F(Labeler, FromNoWorkoutWalkingNeedsSevenExerciseMinutesIn600Seconds) {
    for (int minutes : {6, 7}) {
        restart();
        epoch(kTier1Running, 2);
        ASSERT_EQ(state(), Smoother::kRunning);
        epochs(23, kTier1Unknown, 2);
        ASSERT_EQ(state(), Smoother::kNoWorkout) << "no running call in the newest ten";
        EXPECT_EQ(fLabels.back().workoutType, 0);
        exerciseMinutes(minutes);
        epoch(kTier1Walking, 1);
        EXPECT_EQ(fLabels.back().workoutType, minutes >= 7 ? 1 : 0) << minutes;
    }
}

// Thirteen unknown tier-2 calls among 24 end rowing, elliptical and swimming, but walking and running
// have no such way out.
TEST_F(Labeler, UnknownTier2CallsDeEscalateOnlyTheMachineAndSwimStates) {
    const struct {
        uint32_t tier1;
        int32_t escalation;
        int32_t reached, after;
    } cases[] = {
        {kTier1Unknown, 12, 12, 0}, {kTier1Unknown, 9, 9, 0}, {kTier1Unknown, 19, 19, 0},
        {kTier1Walking, 1, 1, 1},   {kTier1Running, 2, 2, 2},
    };
    for (const auto& c : cases) {
        restart();
        epochs(5, c.tier1, 1);
        exerciseMinutes(6);
        epochs(19, c.tier1, c.escalation);
        EXPECT_EQ(fLabels.back().workoutType, c.reached) << c.escalation;
        exerciseMinutes(6);
        epochs(12, c.tier1, 14);
        EXPECT_EQ(fLabels.back().workoutType, c.reached) << c.escalation << ": twelve unknown calls";
        epoch(c.tier1, 14);
        EXPECT_EQ(fLabels.back().workoutType, c.after) << c.escalation;
    }
}

TEST_F(Labeler, RunningDeEscalatesWithoutARunningCallInTheNewestTen) {
    for (int withoutRunning : {9, 10}) {
        restart();
        exerciseMinutes(6);
        epochs(24 - withoutRunning, kTier1Running, 2);
        epochs(withoutRunning, kTier1Walking, 2);
        EXPECT_EQ(fLabels.back().workoutType, withoutRunning == 10 ? 0 : 2) << withoutRunning;
    }
}

TEST_F(Labeler, ExerciseMinuteThresholds) {
    epoch(kTier1Walking, 1);
    const Smoother& smoother = *fLabeler->smoother();
    exerciseMinutes(7);
    EXPECT_TRUE(smoother.areEnoughExerciseMinutesPresent(7));
    EXPECT_TRUE(smoother.areEnoughExerciseMinutesPresent(4));
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    EXPECT_FALSE(smoother.areEnoughExerciseMinutesPresent(5));
    EXPECT_TRUE(log.contains("Tier2Smoother,passed unknown threshold of 5"));
    // The oldest minute lies 360 s back: it counts until the 600 s look-back has passed it.
    clock.advance(240);
    EXPECT_TRUE(smoother.areEnoughExerciseMinutesPresent(7));
    clock.advance(1);
    EXPECT_FALSE(smoother.areEnoughExerciseMinutesPresent(7));
}

// Walking ends in no workout when the steps stop (the smoother's own pedestrian detector with its
// 23-entry window: the window's front must have a known small-window verdict, from the fifth entry on, so
// the 25th entry stops) or, once 24 tier-2 calls are in, when fewer than 4 exercise minutes lie in 420 s.
TEST_F(Labeler, WalkingDeEscalatesOnAPedestrianStopOrTooFewExerciseMinutes) {
    const struct {
        const char* name;
        bool steps;
        int minutes;
        int epochsToNoWorkout; // -1: still walking after 40 epochs
    } cases[] = {
        {"steps and minutes", true, 7, -1},
        {"three minutes", true, 3, 24},
        {"no steps", false, 7, 25},
    };
    for (const auto& c : cases) {
        restart();
        fSteps = c.steps;
        int reached = -1;
        for (int i = 1; i <= 40 && reached < 0; ++i) {
            if (i == 1)
                exerciseMinutes(c.minutes);
            epoch(kTier1Walking, 1);
            if (state() == Smoother::kNoWorkout)
                reached = i;
        }
        EXPECT_EQ(reached, c.epochsToNoWorkout) << c.name;
        fSteps = true;
    }
}

// With both windows full the label is confident only when the newest five epochs hold a tier-2 call of
// the current type, a tier-1 walking, running or pattern call and not only unknown tier-2 calls, and,
// while walking, seven exercise minutes in 600 s.
TEST_F(Labeler, ConfidenceFlagsOverTheNewestFiveEpochs) {
    constexpr uint32_t kTier1Cycling = 128, kTier1Pattern = 0x200000;
    const struct {
        const char* name;
        uint32_t tier1Start, tier1Last;
        int32_t tier2Last;
        int minutes;
        int32_t type, confidence;
    } cases[] = {
        {"running", kTier1Running, kTier1Running, 2, 7, 2, 1},
        {"tier-2 unknown", kTier1Running, kTier1Running, 0, 7, 2, 0},
        {"tier-2 other type", kTier1Running, kTier1Running, 1, 7, 2, 0},
        {"no tier-1 pattern", kTier1Running, kTier1Cycling, 2, 7, 2, 0},
        {"tier-1 pattern", kTier1Running, kTier1Pattern, 2, 7, 2, 1},
        {"walking", kTier1Walking, kTier1Walking, 1, 7, 1, 1},
        {"walking with six minutes", kTier1Walking, kTier1Walking, 1, 6, 1, 0},
    };
    for (const auto& c : cases) {
        restart();
        exerciseMinutes(c.minutes);
        epochs(19, c.tier1Start, c.type);
        epochs(5, c.tier1Last, c.tier2Last);
        EXPECT_EQ(fLabels.back().workoutType, c.type) << c.name;
        EXPECT_EQ(fLabels.back().confidence, c.confidence) << c.name;
    }
}

// Walking escalates to rowing or elliptical on 19 calls among 24; running does not.
TEST_F(Labeler, WalkingEscalatesToAMachineRunningDoesNot) {
    const struct {
        uint32_t tier1;
        int32_t start, machine, expected;
    } cases[] = {
        {kTier1Walking, 1, 12, 12},
        {kTier1Walking, 1, 9, 9},
        {kTier1Running, 2, 12, 2},
    };
    for (const auto& c : cases) {
        restart();
        exerciseMinutes(7);
        epochs(5, c.tier1, c.start);
        epochs(19, c.tier1, c.machine);
        EXPECT_EQ(fLabels.back().workoutType, c.expected) << c.machine;
    }
}

} // namespace

}  // namespace qj_workout_labeler_tests
