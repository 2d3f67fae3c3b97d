// The treadmill and elliptical stop models driven through the per-epoch fixture: the full-window start,
// the warm-up, the zero-step stop with its cool-down and run, and the exit episode through possible and
// likely exit to the stop (or back to active). Without heart rate the exertion tests never hold.
#include "Daemon/Motion/Workout/StopModels/QJTreadmillWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/Tests/StopModelFixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using M = QJTreadmillWorkoutStopModel;
using StopModelFixture::Driver;
using StopModelFixture::Epoch;

// Steady walking on the belt, facing one way.
const Epoch kWalking{.steps = 40, .heading = 0, .vm = 5};
// Standing on the belt without steps.
const Epoch kIdle{.steps = 0, .heading = 0, .vm = 5};
// Stepping off: one step an epoch, turned round, the wrist quiet.
const Epoch kLeaving{.steps = 1, .heading = 180, .turn = 20, .vm = 0};

} // namespace

TEST(TreadmillWorkoutStopModel, NothingMovesUntilTheWindowsAreFull) {
    Driver d;
    M m;
    // Without turns the gather fails every epoch.
    EXPECT_EQ(d.run(m, {{100, {.steps = 0, .vm = 5}}}).firstStopEpoch, -1);
    EXPECT_EQ(m.cooldown(), M::kCooldownEpochs);
    // The heading window fills at the 12th epoch: 11 epochs leave the cool-down untouched.
    d.run(m, {{11, kIdle}});
    EXPECT_EQ(m.cooldown(), M::kCooldownEpochs);
    d.run(m, {{1, kIdle}});
    EXPECT_EQ(m.cooldown(), M::kCooldownEpochs - 1);
}

TEST(TreadmillWorkoutStopModel, WarmUpNeeds71SteadyEpochsAnd181Steps) {
    struct Case {
        const char* name;
        bool elliptical;
        QJWorkoutStopModel::StartType start;
        int32_t steps;
        int activeAt; // first epoch in state 1; 0: from construction
    } cases[] = {
        {"treadmill", false, QJWorkoutStopModel::kStartTypeUser, 40, 82},
        {"few steps", false, QJWorkoutStopModel::kStartTypeUser, 2, 102},
        {"elliptical by user", true, QJWorkoutStopModel::kStartTypeUser, 40, 82},
        {"elliptical predicted", true, QJWorkoutStopModel::kStartTypePredicted, 40, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        std::unique_ptr<M> m =
            c.elliptical ? std::make_unique<QJEllipticalWorkoutStopModel>(c.start) : std::make_unique<M>();
        Epoch walking = kWalking;
        walking.steps = c.steps;
        int activeAt = m->currentState == M::kActive ? 0 : -1;
        for (int i = 1; i <= 120 && activeAt < 0; ++i) {
            d.run(*m, {{1, walking}});
            if (m->currentState == M::kActive)
                activeAt = i;
        }
        EXPECT_EQ(activeAt, c.activeAt);
    }
}

TEST(TreadmillWorkoutStopModel, AWanderingHeadingRestartsTheWarmUp) {
    Driver d;
    M m;
    for (int i = 0; i < 150; ++i) {
        Epoch e = kWalking;
        e.heading = (i / 3) % 2 ? 60 : -60;
        d.run(m, {{1, e}});
    }
    EXPECT_EQ(m.currentState, M::kWarmUp);
}

TEST(TreadmillWorkoutStopModel, ZeroStepStopWaitsForTheCooldownAndA46EpochRun) {
    // From the full-window epoch (12) the check is off for 70 epochs; then 46 epochs of the run must have
    // passed. The stop is dated 9 + the run's length back.
    struct Case {
        const char* name;
        int walkingEpochs;
        Epoch idle;
        int stopEpoch;
    } cases[] = {
        {"idle from the start", 0, kIdle, 128},
        // 10 of 47 zero epochs (21 %) start the run, which passes 46 at the 56th idle epoch.
        {"idle after walking", 100, kIdle, 156},
        {"one step an epoch", 100, Epoch{.steps = 1, .heading = 0, .vm = 5}, -1},
        {"on the rails", 100, Epoch{.steps = 0, .arm = 3, .heading = 0, .vm = 5}, -1},
        {"pushing", 100, Epoch{.steps = 0, .arm = 1, .heading = 0, .vm = 5}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        M m;
        const auto r = d.run(m, {{c.walkingEpochs, kWalking}, {200, c.idle}});
        EXPECT_EQ(r.firstStopEpoch, c.stopEpoch);
        if (c.stopEpoch > 0) {
            EXPECT_EQ(r.firstStop.reason, QJWorkoutStopDetectionEvent::kModelStop);
            EXPECT_EQ(m.currentState, M::kStopped);
            EXPECT_EQ(m.epochsInState(), 9 + 47);
            EXPECT_DOUBLE_EQ(r.firstStop.timestamp, r.firstStopTime - 2.56 * 56);
        }
    }
}

TEST(TreadmillWorkoutStopModel, ZeroStepRunRestartsBelowTwentyPercent) {
    Driver d;
    M m;
    // 30 idle epochs start a run; 40 walking epochs bring the window below 20 % and end it.
    const auto r = d.run(m, {{100, kWalking}, {30, kIdle}, {40, kWalking}, {50, kIdle}});
    EXPECT_EQ(r.firstStopEpoch, -1);
    EXPECT_EQ(m.runCount(), 41);
    EXPECT_EQ(d.run(m, {{10, kIdle}}).firstStopEpoch, 6);
}

TEST(TreadmillWorkoutStopModel, ExitEpisodeEndsInAStopFromLikelyExit) {
    Driver d;
    M m;
    d.run(m, {{100, kWalking}});
    ASSERT_EQ(m.currentState, M::kActive);
    // The first step-free turning epoch opens the episode; a 180-degree turn allows 40 / 2.56 quiet epochs,
    // so the 16th counted one makes the exit likely; 59 epochs of the episode end it.
    d.run(m, {{1, kLeaving}});
    EXPECT_EQ(m.currentState, M::kPossibleExit);
    d.run(m, {{15, kLeaving}});
    EXPECT_EQ(m.currentState, M::kPossibleExit);
    d.run(m, {{1, kLeaving}});
    EXPECT_EQ(m.currentState, M::kLikelyExit);
    const auto r = d.run(m, {{100, kLeaving}});
    EXPECT_EQ(r.firstStopEpoch, 59 - 16);
    EXPECT_EQ(r.firstStop.reason, QJWorkoutStopDetectionEvent::kModelStop);
    EXPECT_DOUBLE_EQ(r.firstStop.timestamp, r.firstStopTime - 2.56 * 59) << "dated to the episode's start";
}

TEST(TreadmillWorkoutStopModel, StepsBringTheExitBackToActive) {
    for (int leaving : {5, 30}) { // possible and likely exit
        SCOPED_TRACE(leaving);
        Driver d;
        M m;
        d.run(m, {{100, kWalking}, {leaving, kLeaving}});
        EXPECT_EQ(m.currentState, leaving < 17 ? M::kPossibleExit : M::kLikelyExit);
        // More than 60 steps without turning.
        d.run(m, {{2, Epoch{.steps = 40, .heading = 180, .vm = 5}}});
        EXPECT_EQ(m.currentState, M::kActive);
        EXPECT_EQ(m.epochsInState(), 0);
    }
}
