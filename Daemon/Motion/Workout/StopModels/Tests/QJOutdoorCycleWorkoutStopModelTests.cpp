// The outdoor cycling stop model driven through the per-epoch fixture: riding, standing, walking with
// the bike and vehicles; when the stop counter counts, when riding clears it, the 300-s wait from its
// start, the heart-rate check of a standing rider, and the fresh detector after a reset. Body metrics are
// the inputs' defaults (68.03 kg, heart rate 65 to 180, VO2max 0, so heart rate never disagrees with the
// work rate).
#include "Daemon/Motion/Workout/StopModels/QJOutdoorCycleWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/Tests/StopModelFixture.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_outdoor_cycle_workout_stop_model_tests {

namespace {

using D = QJOutdoorCycleWorkoutStopDetector;
using StopModelFixture::Driver;
using StopModelFixture::Epoch;

const Epoch kRiding{.steps = 0, .speed = 6, .verticalSpeed = 0};
const Epoch kStanding{.steps = 0, .speed = 0, .verticalSpeed = 0};
// 3 steps over 3 m in 2.56 s at 1.2 m/s: the pedestrian speed keeps up with the GPS speed.
const Epoch kPushingBike{.steps = 3, .activeTime = 2.56, .stepDistance = 3, .speed = 1.2, .verticalSpeed = 0};

} // namespace

TEST(OutdoorCycleStopModel, RidingThenStandingStopsDatedToTheCounterStart) {
    // After 60 s of riding the counter counts from the first standing epoch (5/12 per second); the stop
    // needs more than 300 s since then (118 epochs) and is dated to that epoch.
    struct Case {
        const char* name;
        int riding;
        int stopEpoch;
        int counterStart; // 1-based epoch at which the counter started
    } cases[] = {
        {"after a ride", 30, 30 + 119, 31},
        // Riding that never reached 60 s counts only from 300 s after the start.
        {"standing from the start", 0, 118 + 118, 118},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        QJOutdoorCycleWorkoutStopModel m;
        const auto r = d.run(m, {{c.riding, kRiding}, {400, kStanding}});
        EXPECT_EQ(r.firstStopEpoch, c.stopEpoch);
        EXPECT_EQ(r.firstStop.reason, QJWorkoutStopDetectionEvent::kModelStop);
        // The counter's clock runs in epochs of the single-precision 2.56 s: over 118 epochs it lags the
        // inputs' time by some microseconds, and the stop is dated by that clock.
        double sinceCounterStart = 0;
        for (int i = c.counterStart; i < c.stopEpoch; ++i)
            sinceCounterStart += double(2.56f);
        EXPECT_NEAR(r.firstStop.timestamp, Driver::kStart + 2.56 * (c.stopEpoch - 1) - sinceCounterStart, 1e-9);
        EXPECT_EQ(m.detector().currentState, D::kNoStepsNoSpeed);
    }
}

// The 30-s work-rate window empties while the fixes are missing: no stale mean outlives it.
TEST(OutdoorCycleStopModel, TheWorkRateWindowEmptiesWithoutFixes) {
    Driver d;
    QJOutdoorCycleWorkoutStopModel m;
    EXPECT_EQ(m.detector().meanWrMets30s(), -1);
    d.run(m, {{20, kRiding}});
    EXPECT_GT(m.detector().meanWrMets30s(), 0);
    const Epoch noFix{.steps = 0};
    d.run(m, {{5, noFix}}); // the last fixes are still in the window
    EXPECT_GT(m.detector().meanWrMets30s(), 0);
    d.run(m, {{15, noFix}}); // 51.2 s without an entry
    EXPECT_EQ(m.detector().meanWrMets30s(), -1);
}

TEST(OutdoorCycleStopModel, CounterWaitsForSixtySecondsOfRidingOrFiveMinutes) {
    Driver d;
    QJOutdoorCycleWorkoutStopModel m;
    d.run(m, {{117, kStanding}});
    EXPECT_EQ(m.detector().stopCounter(), 0);
    EXPECT_GT(m.detector().stopCounterUpdateRate(), 0);
    d.run(m, {{1, kStanding}});
    EXPECT_NEAR(m.detector().stopCounter(), double(2.56f) * 5 / 12, 1e-12);
}

TEST(OutdoorCycleStopModel, WalkingWithTheBikePassesOneHundredAfterTwelveEpochs) {
    Driver d;
    QJOutdoorCycleWorkoutStopModel m;
    d.run(m, {{30, kRiding}, {11, kPushingBike}});
    EXPECT_EQ(m.detector().currentState, D::kWalkingWithBike);
    EXPECT_LT(m.detector().stopCounter(), 100);
    d.run(m, {{1, kPushingBike}});
    EXPECT_GT(m.detector().stopCounter(), 100);
    // Still no stop until 300 s after the counter started.
    const auto r = d.run(m, {{200, kPushingBike}});
    EXPECT_EQ(r.firstStopEpoch, 119 - 12);
}

TEST(OutdoorCycleStopModel, TwentySecondsOfRidingClearTheCounter) {
    Driver d;
    QJOutdoorCycleWorkoutStopModel m;
    d.run(m, {{30, kRiding}, {12, kPushingBike}, {8, kRiding}});
    EXPECT_EQ(m.detector().currentState, D::kRiding);
    EXPECT_GT(m.detector().stopCounter(), 100) << "riding adds nothing and keeps the counter";
    d.run(m, {{1, kRiding}}); // 20.48 s in a row
    EXPECT_EQ(m.detector().stopCounter(), 0);
    EXPECT_EQ(d.run(m, {{300, kRiding}}).firstStopEpoch, -1);
}

TEST(OutdoorCycleStopModel, AStandingRiderWithAHighHeartRateStaysRiding) {
    // Exertion of the highest confident (0.8) reading of the last 30 s: 1 - (180 - hr) / 115.
    struct Case {
        double hr, confidence;
        uint8_t state;
    } cases[] = {
        {160, 0.9, D::kRiding},          // 83 %
        {140, double(0.8f), D::kRiding}, // 65.2 %, a single-precision 0.8
        {130, 0.9, D::kNoStepsNoSpeed},  // 57 %
        {160, 0.7, D::kNoStepsNoSpeed},  // not confident: no reading
        {-1, 0, D::kNoStepsNoSpeed},     // no heart rate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hr);
        Driver d;
        QJOutdoorCycleWorkoutStopModel m;
        Epoch standing = kStanding;
        standing.hr = c.hr;
        standing.hrConfidence = c.confidence;
        d.run(m, {{30, kRiding}, {5, standing}});
        EXPECT_EQ(m.detector().currentState, c.state);
    }
}

TEST(OutdoorCycleStopModel, VehicleSpeeds) {
    struct Case {
        const char* name;
        double verticalSpeed; // NaN: no elevation at all
        double speed;
        uint8_t state;
    } cases[] = {
        {"23 m/s on the flat", 0, 23, D::kVehicle},
        {"23 m/s without elevation", NAN, 23, D::kSlow},
        {"15 m/s on the flat", 0, 15, D::kRiding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        QJOutdoorCycleWorkoutStopModel m;
        Epoch riding = kRiding, fast = kRiding;
        riding.verticalSpeed = fast.verticalSpeed = c.verticalSpeed;
        fast.speed = c.speed;
        d.run(m, {{10, riding}, {1, fast}});
        EXPECT_EQ(m.detector().currentState, c.state);
    }
}

TEST(OutdoorCycleStopModel, ResetStartsAFreshDetector) {
    Driver d;
    QJOutdoorCycleWorkoutStopModel m;
    d.run(m, {{30, kRiding}, {20, kPushingBike}});
    ASSERT_GT(m.detector().stopCounter(), 0);
    m.reset();
    EXPECT_EQ(m.detector().stopCounter(), 0);
    EXPECT_EQ(m.detector().currentState, D::kStart);
}

TEST(OutdoorCycleStopModel, AHeartRateFarBelowTheWorkRateIsAVehicle) {
    // VO2max 12 METs and 70 bpm: 2.4 METs from the heart rate against 18.9 METs of riding at 10 m/s (175
    // bpm: 10.3 METs, close enough); without heart rate the comparison says nothing.
    struct Case {
        double hr;
        uint8_t state;
        uint8_t discordance;
    } cases[] = {{70, D::kVehicle, 1}, {175, D::kRiding, 0}, {-1, D::kRiding, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hr);
        Driver d;
        d.inputs().fBodyMetrics.vo2max = 12;
        QJOutdoorCycleWorkoutStopModel m;
        Epoch fast = kRiding;
        fast.speed = 10;
        fast.hr = c.hr;
        fast.hrConfidence = 0.9;
        d.run(m, {{10, fast}});
        EXPECT_EQ(m.detector().currentState, c.state);
        EXPECT_EQ(m.detector().discordanceStatus(), c.discordance);
    }
}

TEST(OutdoorCycleStopModel, WithoutAHeartRateRangeTheHeartRateTellsNothing) {
    Driver d;
    d.inputs().fBodyMetrics.vo2max = 12;
    d.inputs().fBodyMetrics.hrmax = d.inputs().fBodyMetrics.hrmin;
    QJOutdoorCycleWorkoutStopModel m;
    Epoch fast = kRiding, standing = kStanding;
    fast.speed = 10;
    fast.hr = standing.hr = 70;
    fast.hrConfidence = standing.hrConfidence = 0.9;
    d.run(m, {{10, fast}});
    EXPECT_EQ(m.detector().discordanceStatus(), 0);
    EXPECT_EQ(m.detector().currentState, D::kRiding);
    d.run(m, {{1, standing}});
    EXPECT_EQ(m.detector().currentState, D::kNoStepsNoSpeed);
}

// The state machine alone: a new detector takes only the elapsed event; the guarded low-exertion event of
// a riding detector; transitions into the state they leave set its rate again.
TEST(OutdoorCycleStopModel, TransitionsAndTheirRates) {
    struct Step {
        uint8_t event;
        uint8_t state;
        double rate;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"a new detector ignores all but the elapsed event",
         {{D::kSignalNoStepsNoSpeed, D::kStart, 0}, {D::kSignalRiding, D::kStart, 0}, {D::kSignalVehicle, D::kStart, 0},
          {D::kSignalVehicleHeldLong, D::kStart, 0}, {D::kSignalElapsed, D::kRiding, 0}}},
        {"vehicle, held, held again", {{D::kSignalElapsed, D::kRiding, 0}, {D::kSignalVehicle, D::kVehicle, 10.0 / 3},
                                      {D::kSignalUncertain, D::kVehicleHeld, 0}, {D::kSignalUncertain, D::kVehicleHeld, 0}}},
        {"slow stays slow", {{D::kSignalElapsed, D::kRiding, 0}, {D::kSignalUncertain, D::kSlow, 0},
                             {D::kSignalUncertain, D::kSlow, 0}}},
        {"walking with the bike, then stopped", {{D::kSignalElapsed, D::kRiding, 0},
                                                 {D::kSignalWalkingWithBike, D::kWalkingWithBike, 10.0 / 3},
                                                 {D::kSignalNoStepsNoSpeed, D::kNoStepsNoSpeed, 5.0 / 12}}},
    };
    for (const Case& c : cases) {
        D detector;
        for (const Step& s : c.steps) {
            detector.signal(s.event, nullptr);
            EXPECT_EQ(detector.currentState, s.state) << c.what << ", event " << int(s.event);
            EXPECT_DOUBLE_EQ(detector.stopCounterUpdateRate(), s.rate) << c.what << ", event " << int(s.event);
        }
    }
    // Riding, the guarded event: without a heart-rate reading the low-exertion check accepts it (a high
    // reading refuses it: AStandingRiderWithAHighHeartRateStaysRiding).
    D riding;
    riding.signal(D::kSignalElapsed, nullptr);
    riding.signal(D::kSignalWalkingWithBike, nullptr);
    riding.signal(D::kSignalRiding, nullptr);
    ASSERT_EQ(riding.currentState, D::kRiding);
    const D::ENoStepsNoSpeed data{0, 65, 180};
    riding.signal(D::kSignalNoStepsNoSpeed, &data);
    EXPECT_EQ(riding.currentState, D::kNoStepsNoSpeed);
    EXPECT_DOUBLE_EQ(riding.stopCounterUpdateRate(), 5.0 / 12);
}

// The whole table, cell by cell: from each state every event either moves to its target and sets that
// target's rate, or leaves state and rate alone. -1 marks an ignored event. Riding's guarded event is
// given data the low-exertion check accepts (no heart-rate reading).
TEST(OutdoorCycleStopModel, EveryCellOfTheTransitionTable) {
    constexpr int kIgnored = -1;
    const int target[8][11] = {
        {-1, -1, -1, -1, -1, -1, 6, -1, -1, -1, -1}, {-1, 6, 2, 3, 7, -1, -1, 7, 6, 7, -1},
        {1, 6, -1, 3, 7, -1, -1, 7, 6, 7, -1},       {5, 4, 2, -1, 4, -1, -1, -1, -1, -1, -1},
        {5, -1, 2, 3, 4, -1, -1, -1, -1, -1, 6},     {-1, 4, 2, 3, 4, -1, -1, -1, -1, -1, -1},
        {1, 6, 2, 3, 7, -1, -1, 7, -1, 7, -1},       {1, 6, 2, 3, 7, 1, -1, -1, 6, 7, -1},
    };
    const double rateOf[8] = {0, 5.0 / 12, 10.0 / 3, 10.0 / 3, 0, 5.0 / 12, 0, 0};
    const D::ENoStepsNoSpeed data{0, 65, 180};
    for (uint8_t from = 0; from < 8; ++from)
        for (uint8_t event = 0; event < 11; ++event) {
            // A rate that no state sets first: the walking state's, left there by a real transition.
            D detector;
            detector.signal(D::kSignalElapsed, nullptr);
            detector.signal(D::kSignalWalkingWithBike, nullptr);
            detector.currentState = from;
            const double before = detector.stopCounterUpdateRate();
            detector.signal(event, &data);
            const int to = target[from][event];
            SCOPED_TRACE(testing::Message() << "state " << int(from) << ", event " << int(event));
            EXPECT_EQ(int(detector.currentState), to == kIgnored ? int(from) : to);
            EXPECT_DOUBLE_EQ(detector.stopCounterUpdateRate(), to == kIgnored ? before : rateOf[to]);
        }
}

TEST(OutdoorCycleStopModel, TheHeartRateHistoryKeepsFifteenSamples) {
    Driver d;
    QJOutdoorCycleWorkoutStopModel m;
    Epoch withHeartRate = kRiding;
    withHeartRate.hr = 150;
    d.run(m, {{20, withHeartRate}});
    EXPECT_EQ(m.detector().heartRateSampleCount(), 15u);
    d.run(m, {{3, kRiding}}); // no heart-rate entries: unchanged
    EXPECT_EQ(m.detector().heartRateSampleCount(), 15u);
}

// A ride that the coprocessor kept calling cycling, then a minute without fixes that it calls something
// else: once more than 70 % of the last minute's tier-1 results are not cycling, the uncertain rider
// counts as stopped; with fixes the ride goes on whatever the coprocessor says.
TEST(OutdoorCycleStopModel, TierOneResultsEndARideWithoutFixes) {
    constexpr uint32_t kCycling = 0x80, kWalking = 0x04;
    Epoch ridingCycling = kRiding;
    ridingCycling.activity = kCycling;
    const Epoch lostFixWalking{.steps = 0, .verticalSpeed = 0, .activity = kWalking};
    Epoch ridingWalking = kRiding;
    ridingWalking.activity = kWalking;
    struct Case {
        const char* what;
        Epoch after;
        int epochs;
        uint8_t state;
    } cases[] = {
        {"a few epochs without fixes", lostFixWalking, 8, D::kSlow},
        {"most of a minute without fixes", lostFixWalking, 18, D::kNoStepsNoSpeed},
        {"a minute with fixes", ridingWalking, 24, D::kRiding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        QJOutdoorCycleWorkoutStopModel m;
        d.run(m, {{60, ridingCycling}});
        ASSERT_EQ(m.detector().currentState, D::kRiding);
        EXPECT_GT(m.detector().percentModelTier1Concordant(), 90);
        d.run(m, {{c.epochs, c.after}});
        EXPECT_EQ(m.detector().currentState, c.state);
    }
    Driver d;
    QJOutdoorCycleWorkoutStopModel m;
    d.run(m, {{60, ridingCycling}, {18, lostFixWalking}});
    EXPECT_GT(m.detector().percentNonCycleInBuffer(), 70);
    EXPECT_GT(m.detector().percentModelTier1Concordant(), 50);
}

}  // namespace qj_outdoor_cycle_workout_stop_model_tests
