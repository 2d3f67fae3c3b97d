// The physical-activity-level estimator: the level from the days (rising at once, falling one step), the
// days after the workouts' correction (floor, invalid days, the step equivalent of a ride, walking and
// running workouts, workouts that cannot be converted, the day a workout belongs to), and whole runs over
// the simulated health store (the watch's sources kept, errors, no timer on a watch).
#include "Daemon/Motion/Calorimetry/QJCaloriePalEstimator.h"

#include "Platform/Health/PVHealthStore.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Pal = QJCaloriePalEstimator;
constexpr double kDay = 86400;

TEST(QJCaloriePalEstimatorTests, TheLevelRisesAtOnceAndFallsOneStep) {
    struct Case {
        const char* name;
        std::vector<double> days;
        float current;
        int32_t pal;
    };
    const std::vector<double> week8000(7, 8000);
    const Case cases[] = {
        {"8000 a day", week8000, 4, 6},
        {"8000 a day at level 6", week8000, 6, 6},
        {"8000 a day at level 8", week8000, 8, 7},
        {"8000 a day at level 4.5", week8000, 4.5f, 6},
        {"four valid days", {8000, 8000, 8000, 8000, 500, 0, 999}, 4, 4},
        {"five valid days", {9000, 9000, 9000, 9000, 9000, 500, 0}, 4, 7},
        {"at the floor", std::vector<double>(7, 5299), 9, 8},
        {"beyond the table", std::vector<double>(7, 30000), 4, 11},
        {"nothing", {}, 4, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pal::estimatePal(c.days, c.current), c.pal) << c.name;
}

TEST(QJCaloriePalEstimatorTests, DaysAfterTheWorkouts) {
    const double run = 8e8; // day i spans [run - (7 - i) days, one day later)
    auto day = [&](int i, double hour) { return run - (7 - i) * kDay + hour * 3600; };
    struct Case {
        const char* name;
        double steps;
        std::vector<Pal::Workout> workouts;
        float weight;
        double adjusted;
    };
    // A 30-minute ride of 300 kcal at 70 kg: 8.57 METs, 4914 steps.
    const Pal::Workout ride{day(3, 10), day(3, 10.5), 300, 13, 400};
    const Case cases[] = {
        {"an invalid day", 500, {}, 70, 500},
        {"a day raised to the floor", 3000, {}, 70, 5299},
        {"a day above the floor", 8000, {}, 70, 8000},
        // The ride's 400 steps are taken off before the floor.
        {"a ride", 2000, {ride}, 70, 5299 + 4914},
        {"a ride on another day", 2000, {{day(4, 10), day(4, 10.5), 300, 13, 400}}, 70, 5299},
        {"a ride starting late, ending the next day",
         8000,
         {{day(3, 23.8), day(4, 0.3), 300, 13, 400}},
         70,
         8000 - 400 + Pal::workoutStepEquivalent(1800, 300 * 3600 / (70.0 * 1800))},
        {"a run with more steps than its energy",
         8000,
         {{day(3, 10), day(3, 10.5), 300, 37, 6000}},
         70,
         8000},
        {"a run with fewer steps", 8000, {{day(3, 10), day(3, 10.5), 300, 37, 3000}}, 70, 5299 + 4914},
        {"a five-minute walk with few steps", 8000, {{day(3, 10), day(3, 10) + 300, 20, 52, 10}}, 70, 8000},
        {"a workout of no duration", 8000, {{day(3, 10), day(3, 10), 300, 13, 400}}, 70, 8000},
        {"no weight", 8000, {ride}, 0, 8000},
    };
    for (const Case& c : cases) {
        std::vector<double> days(7, 0);
        days[3] = c.steps;
        const auto adjusted = Pal::adjustDailySteps(days, c.workouts, run, c.weight);
        ASSERT_EQ(adjusted.size(), 7u) << c.name;
        EXPECT_DOUBLE_EQ(adjusted[3], c.adjusted) << c.name;
        const bool nextDay = c.name == std::string("a ride on another day");
        EXPECT_DOUBLE_EQ(adjusted[4], nextDay ? 5299 + 4914 : 0) << c.name;
    }
    EXPECT_EQ(Pal::workoutStepEquivalent(1800, 300 * 3600 / (70.0 * 1800)), 4914);
    EXPECT_EQ(Pal::workoutStepEquivalent(600, 4), std::trunc(600 * (4 * 6.6833 + 87.98) / 60));
    EXPECT_EQ(Pal::workoutStepEquivalent(600, 5), std::trunc(600 * (5 * 12.8678 + 57.0578) / 60));
}

class PalRun : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::Health::reset();
        fRun = PVAbsoluteTimeGetCurrent();
        for (int i = 0; i < 7; ++i) {
            const double start = fRun - (7 - i) * kDay;
            pvsim::Health::addStepCount({start, start + kDay, 8000, kWatch});
            pvsim::Health::addStepCount({start, start + kDay, 20000, kPhone});
        }
    }
    void TearDown() override {
        fEstimator.reset();
        pvtest::drain();
        pvsim::Health::reset();
    }
    void start(float currentPal) {
        QJBodyMetrics m;
        m.weightKg = 70;
        m.pal = currentPal;
        fEstimator->setBodyMetrics(m);
        fEstimator->setEnabled(true);
        fEstimator->onTimer();
        pvtest::drain();
    }

    const PVHealthStore::Source kWatch{"Watch", "com.veltrix.watch.health", "VXWatch79,1"};
    const PVHealthStore::Source kPhone{"Phone", "com.veltrix.phone.health", "VXHandora8,1"};
    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope fClock;
    double fRun = 0;
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    std::vector<int32_t> fEstimates;
    std::unique_ptr<Pal> fEstimator =
        std::make_unique<Pal>(fUniverse, [this](int32_t pal) { fEstimates.push_back(pal); });
};

TEST_F(PalRun, AWeekOfTheWatchsStepsGivesItsLevel) {
    EXPECT_FALSE(fEstimator->hasTimer()) << "no timer on a watch";
    fEstimator->setEnabled(true);
    pvtest::drain();
    EXPECT_TRUE(fEstimates.empty()) << "enabling alone starts no run";
    start(4);
    EXPECT_EQ(fEstimates, std::vector<int32_t>{6}) << "the phone's 20000 a day are left out";
    EXPECT_EQ(fEstimator->state(), Pal::kIdle);
    start(8);
    EXPECT_EQ(fEstimates, (std::vector<int32_t>{6, 7}));
}

TEST_F(PalRun, AWorkoutReplacesItsStepsOnItsDay) {
    PVHealthStore::WorkoutSample ride;
    ride.start = fRun - 4 * kDay + 36000;
    ride.end = ride.start + 1800;
    ride.activityType = 13;
    ride.energyBurned = 300;
    ride.source = kWatch;
    pvsim::Health::addWorkout(ride);
    pvtest::LogCapture log;
    start(4);
    // 8000 - 8000 x 1800 / 86400 + 4914 on that day: the average rises above 8565.
    EXPECT_EQ(fEstimates, std::vector<int32_t>{7});
    EXPECT_EQ(log.count("PAL,Daily steps,"), 1u);
}

TEST_F(PalRun, AnErrorEndsTheRun) {
    pvtest::LogCapture log;
    pvsim::Health::failNextQuery(PVHealthStore::kErrorDatabaseInaccessible);
    start(4);
    EXPECT_TRUE(fEstimates.empty());
    EXPECT_EQ(fEstimator->state(), Pal::kIdle);
    EXPECT_EQ(log.count("PAL,sources,error"), 0u) << "a locked store is not an error worth a line";
    pvsim::Health::failNextQuery(5);
    start(4);
    EXPECT_TRUE(fEstimates.empty());
    EXPECT_EQ(log.count("PAL,sources,error,5"), 1u);
    start(4);
    EXPECT_EQ(fEstimates, std::vector<int32_t>{6});
}

TEST_F(PalRun, NoSourcesNoEstimate) {
    pvsim::Health::reset();
    pvtest::LogCapture log;
    start(4);
    EXPECT_TRUE(fEstimates.empty());
    EXPECT_EQ(log.count("PAL, No step count / workouts from first party sources."), 1u);
}

// A store that does not answer for 12 h: the next enabling abandons the run and starts another. When the
// old run's answers come at last they belong to no run; only the new run's count.
TEST_F(PalRun, AnAbandonedRunsLateAnswersAreDropped) {
    pvsim::Health::reset();
    for (int i = 0; i < 7; ++i) {
        const double start = fRun - (7 - i) * kDay;
        pvsim::Health::addStepCount({start, start + kDay, i == 6 ? 30000.0 : 8000.0, kWatch});
    }
    pvtest::LogCapture log;
    pvsim::Health::holdAnswers(true);
    start(4);
    EXPECT_EQ(fEstimator->state(), Pal::kRunning);
    fClock.advance(Pal::kRerunAge);
    fEstimator->setEnabled(true);
    pvsim::Health::holdAnswers(false);
    pvtest::drain();
    ASSERT_EQ(fEstimates.size(), 1u);
    // The new run's days lie 12 h later, each half of two records: five of 8000, then 4000 + 15000 and
    // 15000, 10571 a day. (The old run's answers as well would ask its oldest day twice and skip the
    // newest: 9571 a day, level 7.)
    EXPECT_EQ(fEstimates[0], 8);
    EXPECT_EQ(log.count("PAL,Day index,"), 7u);
    EXPECT_EQ(fEstimator->state(), Pal::kIdle);
}

// The estimator may go while the store still holds its questions: the late answers find nothing.
TEST_F(PalRun, AnswersAfterTheEstimatorWentAreDropped) {
    pvsim::Health::holdAnswers(true);
    start(4);
    fEstimator.reset();
    pvsim::Health::holdAnswers(false);
    pvtest::drain();
    EXPECT_TRUE(fEstimates.empty());
}
} // namespace
