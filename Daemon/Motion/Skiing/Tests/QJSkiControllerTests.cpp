// The ski controller over elevation and odometer records on the virtual clock: the thresholds (an exact
// descent is a run, an exact climb counts towards a lift), the lift test, the sedentary timeout, the
// spacing of elevation records, what a run stores, low power until resume; and the simulator's cycle.
#include "Daemon/Motion/Skiing/QJSkiController.h"
#include "Daemon/Motion/Skiing/QJSkiDataStore.h"
#include "Daemon/Motion/Skiing/QJSkiRecorderDb.h"
#include "Daemon/Motion/Skiing/QJSkiSimulator.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using C = QJSkiController;

class SkiController : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fStore = std::make_unique<QJSkiDataStore>(true);
        QJMotionStateMediator_Type::WorkoutEvent start;
        start.sessionId.fill(7);
        start.workoutType = QJMotionStateMediator_Type::kWorkoutSkiing;
        fStore->onWorkoutEvent(start);
        fController = std::make_unique<QJSkiController>(fStore.get());
        fT0 = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        fController.reset();
        fStore.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    // The clock moves by dt; then one elevation record (the counters moved by up and down cm) and one
    // odometer record (odometer metres further) at that time, and a tick: its code.
    int32_t step(double dt, int64_t up, int64_t down, double odometer = 0, double speed = -1) {
        clock.advance(dt);
        const double t = PVAbsoluteTimeGetCurrent();
        fUp += up;
        fDown += down;
        QJElevationChangeEntry e;
        e.startTime = t;
        e.elevationAscended = uint32_t(fUp);
        e.elevationDescended = uint32_t(fDown);
        fController->addElevation(e);
        QJOdometerEntry o;
        o.startTime = t;
        fOdometer += odometer;
        o.odometer = fOdometer;
        o.gpsSpeed = speed;
        fController->addOdometer(o);
        return fController->tick();
    }
    // n steps of dt seconds at the given vertical rate (cm/s): the last code.
    int32_t steps(int n, double dt, double rate, double metres = 0, double speed = -1) {
        int32_t code = 0;
        for (int i = 0; i < n; ++i) {
            const int64_t change = std::llround(std::fabs(rate) * dt);
            code = step(dt, rate > 0 ? change : 0, rate < 0 ? change : 0, metres, speed);
        }
        return code;
    }
    std::vector<QJSkiEntry> stored() {
        std::vector<QJSkiEntry> out;
        fStore->history()->getAllRecords(out);
        return out;
    }

    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJSkiDataStore> fStore;
    std::unique_ptr<QJSkiController> fController;
    double fT0 = 0;
    int64_t fUp = 0, fDown = 0;
    double fOdometer = 0;
};

TEST_F(SkiController, StartsTrackingWithInputs) {
    EXPECT_EQ(fController->state(), C::kTracking);
    EXPECT_TRUE(fController->hasInputs());
    EXPECT_EQ(fController->tick(), 0);
}

TEST_F(SkiController, TheExactThresholdsAreInclusive) {
    const double below = std::nextafter(C::kRateThreshold, 0.0);
    EXPECT_TRUE(C::isDescent(-C::kRateThreshold)) << "exactly the descent threshold: in run";
    EXPECT_FALSE(C::isDescent(-below));
    EXPECT_TRUE(C::isClimb(C::kRateThreshold)) << "exactly the ascent threshold counts towards a lift";
    EXPECT_FALSE(C::isClimb(below));
    EXPECT_EQ(C::kRateThreshold, double(39.9288f));
}

TEST_F(SkiController, LiftNeedsNineRatesWithFiveClimbs) {
    EXPECT_EQ(steps(9, 5, 50), 0) << "the first record sets the reference: eight climbs are too few";
    EXPECT_EQ(fController->elevationRates().size(), 8u);
    EXPECT_EQ(steps(1, 5, 50), 3) << "the ninth";
    EXPECT_EQ(fController->state(), C::kLowPower);
    EXPECT_FALSE(fController->hasInputs());
    clock.advance(5);
    EXPECT_EQ(fController->tick(), 3) << "low power answers the same code";
    fController->resume();
    EXPECT_EQ(fController->state(), C::kTracking);
    EXPECT_TRUE(fController->hasInputs());
    EXPECT_EQ(fController->tick(), 0);
}

// The cumulative counters wrap at 2^32: a rate is taken modulo 2^32, so a climb across the wrap stays a
// climb (and a descent a descent) instead of a leap of four million metres the other way.
TEST_F(SkiController, RatesAcrossTheCountersWrapKeepTheirSign) {
    fUp = 0xFFFFFFA0; // 96 cm below the wrap: the next climb of 250 cm crosses it
    fDown = 0xFFFFFF50; // 176 cm below: the descent after it crosses it
    steps(1, 5, 0);
    EXPECT_EQ(steps(1, 5, 50), 0);
    ASSERT_EQ(fController->elevationRates().size(), 1u);
    EXPECT_DOUBLE_EQ(fController->elevationRates().back(), 50.0);
    EXPECT_EQ(steps(1, 5, -50), 0);
    ASSERT_EQ(fController->elevationRates().size(), 2u);
    EXPECT_DOUBLE_EQ(fController->elevationRates().back(), -50.0);
    EXPECT_EQ(fController->state(), C::kTracking);
}

TEST_F(SkiController, FourClimbsOfNineAreNoLift) {
    steps(6, 5, 0);
    EXPECT_EQ(steps(4, 5, 50), 0);
    EXPECT_EQ(fController->elevationRates().size(), 9u);
    EXPECT_EQ(fController->state(), C::kTracking);
    EXPECT_EQ(steps(1, 5, 50), 3) << "the fifth climb";
}

TEST_F(SkiController, SedentaryAfterThreeHundredSecondsWithoutARun) {
    // A run, then calm until the timeout: the run is stored and the controller sleeps.
    steps(4, 5, -60, 10, 8);
    ASSERT_NE(fController->runStartTime(), C::kUnset);
    int32_t code = 0;
    for (int n = 0; code == 0 && n < 100; ++n)
        code = steps(1, 5, 0);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(fController->state(), C::kLowPower);
    auto rows = stored();
    ASSERT_EQ(rows.size(), 2u) << "the first entry and the run";
    EXPECT_DOUBLE_EQ(rows[1].runElevationDescent, 6) << "two 300-cm descents after the start record";
    EXPECT_DOUBLE_EQ(rows[1].runMaxSpeed, 8);
    EXPECT_EQ(rows[1].sessionId[0], 7);
    // After a resume the calm counts from the resume: 299.9 s give nothing, 300 s the timeout.
    fController->resume();
    const double resumed = PVAbsoluteTimeGetCurrent();
    steps(59, 5, 0);
    EXPECT_EQ(step(4.9, 0, 0), 0);
    EXPECT_NEAR(PVAbsoluteTimeGetCurrent() - resumed, 299.9, 1e-6);
    EXPECT_EQ(step(0.1, 0, 0), 4);
}

TEST_F(SkiController, TheSpacingOfElevationRecords) {
    step(5, 0, 0);
    EXPECT_EQ(step(4, 0, 100), 0);
    EXPECT_TRUE(fController->elevationRates().empty()) << "4 s apart: no rate";
    step(2, 0, 0);
    ASSERT_EQ(fController->elevationRates().size(), 1u) << "6 s from the kept reference: a rate";
    EXPECT_DOUBLE_EQ(fController->elevationRates().back(), -100.0 / 6);
    step(6.5, 0, 0);
    EXPECT_TRUE(fController->elevationRates().empty()) << "6.5 s apart: the buffer restarts";
    step(5, 0, 0);
    EXPECT_EQ(fController->elevationRates().size(), 1u);
}

TEST_F(SkiController, WhatARunStoresWhenTheSessionEnds) {
    struct Case {
        const char* what;
        int64_t climb; // cm climbed between the two in-run times
        bool stored;
        double descent;
    };
    // In run (300 cm down), a climb that is no lift, in run again (300 cm down); then the session ends.
    const Case cases[] = {
        {"no net change: not stored", 300, false, 0},
        {"ends higher: the absolute change", 1000, true, 7},
        {"ends lower", 0, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = stored().size();
        fController = std::make_unique<QJSkiController>(fStore.get());
        step(5, 0, 0);
        step(5, 0, 300, 20);
        step(5, c.climb, 0, 20);
        step(5, 0, 300, 20);
        fController.reset();
        auto rows = stored();
        ASSERT_EQ(rows.size(), before + (c.stored ? 1 : 0));
        if (c.stored) {
            EXPECT_NEAR(rows.back().runElevationDescent - rows[before - 1].runElevationDescent, c.descent, 1e-9);
            EXPECT_NEAR(rows.back().runDistance - rows[before - 1].runDistance, std::hypot(40, c.descent), 1e-9);
        }
    }
}

TEST_F(SkiController, ARunStartWithoutAnOdometerRecordIsLookedUpAgain) {
    // Elevation every 5 s going down; the odometer (already at 1000 m) reports from 17 s on only, so the
    // run's first in-run time (10 s) finds no odometer record and the next one (15 s) does.
    const double t0 = PVAbsoluteTimeGetCurrent();
    auto at = [&](double t) { clock.advance(t0 + t - PVAbsoluteTimeGetCurrent()); };
    for (int i = 1; i <= 8; ++i) {
        const double t = 5.0 * i;
        if (t > 17) {
            at(t - 3);
            QJOdometerEntry o;
            o.startTime = PVAbsoluteTimeGetCurrent();
            o.odometer = 1000 + 10 * (t - 17);
            fController->addOdometer(o);
        }
        at(t);
        QJElevationChangeEntry e;
        e.startTime = PVAbsoluteTimeGetCurrent();
        e.elevationDescended = i <= 4 ? uint32_t(300 * i) : 1200;
        fController->addElevation(e);
        fController->tick();
    }
    fController.reset();
    auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NEAR(rows[1].runElevationDescent, 6, 1e-9) << "from the 10-s record to the 20-s one";
    EXPECT_LT(rows[1].runDistance, 100) << "not the cumulative odometer";
    EXPECT_GT(rows[1].runDistance, 9);
}

TEST_F(SkiController, TheSimulatorsCycle) {
    fController.reset();
    QJSkiSimulator sim(fStore.get());
    const size_t first = stored().size();
    EXPECT_EQ(sim.tick(), 3) << "the first tick";
    clock.advance(29.9);
    EXPECT_EQ(sim.tick(), 0);
    clock.advance(0.1);
    EXPECT_EQ(sim.tick(), 2);
    EXPECT_TRUE(sim.runPending());
    EXPECT_EQ(stored().size(), first) << "nothing stored yet";
    clock.advance(30);
    const double now = PVAbsoluteTimeGetCurrent();
    EXPECT_EQ(sim.tick(), 3);
    auto rows = stored();
    ASSERT_EQ(rows.size(), first + 1);
    const QJSkiEntry& run = rows.back();
    const double distance = run.runDistance - rows[first - 1].runDistance;
    const double descent = run.runElevationDescent - rows[first - 1].runElevationDescent;
    EXPECT_GE(distance, 261);
    EXPECT_LE(distance, 300);
    EXPECT_GE(descent, 171);
    EXPECT_LE(descent, 180);
    EXPECT_GE(now - run.startTime, 30);
    EXPECT_LE(now - run.startTime, 34);
    EXPECT_EQ(run.endTime, now);
    EXPECT_DOUBLE_EQ(run.runAvgSpeed, distance / (now - run.startTime));
    const double gust = run.runMaxSpeed - run.runAvgSpeed;
    EXPECT_TRUE(gust == 0 || gust == 1) << gust;
    EXPECT_DOUBLE_EQ(run.runSlope, std::atan2(descent, distance));
    sim.resume();
    sim.addElevation({});
    sim.addOdometer({});
    EXPECT_EQ(sim.tick(), 0) << "resume and data change nothing";
}

} // namespace
