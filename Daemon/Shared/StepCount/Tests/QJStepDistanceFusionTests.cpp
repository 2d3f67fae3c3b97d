// The step-distance fusion: epochs settled at once or kept pending, the odometer-usage hysteresis and the
// vehicular state machine (an epoch without active time skips the speed test), and the pace check over the
// odometer speeds kept in the step history.
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Daemon/Shared/StepCount/JXPedometerTableStepCadenceToStrideLength.h"
#include "Daemon/Shared/StepCount/QJPedestrianOdometerInput.h"
#include "Daemon/Shared/StepCount/QJStepDistanceEstimator.h"
#include "Daemon/Shared/StepCount/QJStepDistanceFusion.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVLogCapture.h"

#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace {

class StepDistanceFusion : public ::testing::Test {
protected:
    StepDistanceFusion()
        : fUniverse(std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create())),
          fOdometer("Test", fUniverse, false, 5, 5, 30, [](int32_t, bool) {}) {}

    static QJExtendedStepCountEntry epoch(double t, uint32_t steps) {
        QJExtendedStepCountEntry x;
        x.startTime = x.entry.startTime = t;
        x.incrementalSteps = steps;
        x.entry.distance = steps * 0.7;
        x.entry.currentPace = 0.7;
        x.rawPace = 0.7;
        x.firstStepTime = t - 2.56;
        x.lastStepTime = t;
        x.activeTimeDelta = 2.56;
        return x;
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    QJPedestrianOdometerInput fOdometer;
};

TEST_F(StepDistanceFusion, WatchOutsideASessionSettlesEachEpochAtOnce) {
    QJStepDistanceFusion fusion(&fOdometer, true);
    for (int i = 0; i < 5; ++i) {
        const auto out = fusion.feedStepCountEntry(epoch(1000 + 2.56 * i, 4));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_DOUBLE_EQ(out[0].distance, 2.8);
        EXPECT_FALSE(out[0].isOdometerDistance);
    }
}

// The estimator filling the step buffer's slot in place settles and logs as its moved result does, also
// once the buffer reuses slots of dropped entries (other source ids, arm states, a count reset, epochs
// kept pending by the phone's walking test).
TEST_F(StepDistanceFusion, AnEntryBuiltInPlaceSettlesAsAMovedOne) {
    JXPedometerTableRawSpeedToKValue kTable(true);
    JXPedometerTableStepCadenceToStrideLength cadenceTable(true);
    using Fields = std::tuple<double, double, uint32_t, double, double, double, double, std::string, bool,
                              bool, double, double, uint8_t, uint8_t>;
    struct Day {
        std::vector<Fields> settled;
        std::vector<size_t> pending;
        std::vector<std::string> lines;
    };
    auto day = [&](bool inPlace) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        QJPedestrianOdometerInput odometer("Test", fUniverse, false, 5, 5, 30, [](int32_t, bool) {});
        QJStepDistanceEstimator estimator(&kTable, &cadenceTable);
        QJStepDistanceFusion fusion(&odometer, false);
        Day out;
        for (int i = 0; i < 1200; ++i) {
            QJStepCountEntry raw;
            raw.timestamp = raw.startTime = 5000 + 2.56 * i;
            raw.count = uint32_t(i == 700 ? 3 : 100 + 3 * i);
            raw.rawDistance = 0.72;
            raw.currentPace = i % 50 < 5 ? 0 : 0.55 + 0.02 * (i % 9);
            raw.activeTime = 2.4 * i;
            raw.currentCadence = i % 13 == 0 ? 0 : 1.7;
            raw.pedometerArmConstrainedState = uint8_t(i % 11 == 0 ? 1 : 0);
            raw.sourceId = i % 3 == 0 ? std::string(40, char('a' + i % 26)) : "";
            const std::vector<QJStepCountEntry>& settled =
                inPlace ? fusion.feedStepCountEntryBuiltBy([&](QJExtendedStepCountEntry& slot) {
                    estimator.updateEntryDistanceAndPace(std::move(raw), slot);
                })
                        : fusion.feedStepCountEntry(estimator.updateEntryDistanceAndPace(std::move(raw)));
            for (const QJStepCountEntry& e : settled)
                out.settled.emplace_back(
                    e.timestamp, e.startTime, e.count, e.distance, e.rawDistance, e.currentPace, e.activeTime,
                    e.sourceId, e.isOdometerDistance, e.isOdometerPace, e.accelerometerPace.lowerBound,
                    e.accelerometerPace.upperBound, e.pedometerArmConstrainedState, e.distanceSource);
            out.pending.push_back(fusion.pendingEpochs());
        }
        out.lines = log.lines();
        return out;
    };
    const Day moved = day(false), built = day(true);
    EXPECT_GT(moved.settled.size(), 1000u);
    EXPECT_GT(moved.lines.size(), 3000u);
    EXPECT_TRUE(moved.settled == built.settled);
    EXPECT_TRUE(moved.pending == built.pending);
    EXPECT_TRUE(moved.lines == built.lines);
}

TEST_F(StepDistanceFusion, EachSettledEpochLogsItsUnifiedLine) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJStepDistanceFusion fusion(&fOdometer, true);
    for (int i = 0; i < 2; ++i) {
        QJExtendedStepCountEntry x = epoch(1000 + 2.56 * i, 4);
        x.entry.rawDistance = 2.5;
        x.entry.activeTime = 2.56 * (i + 1);
        ASSERT_EQ(fusion.feedStepCountEntry(x).size(), 1u);
    }
    std::vector<std::string> lines;
    for (const std::string& line : log.lines())
        if (line.rfind("unified,", 0) == 0)
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    // Labels and values alternate; the totals run over the epochs, no odometer took part.
    const std::string& second = lines[1];
    EXPECT_EQ(second.rfind(
                  "unified,time,1002.560,count,0,deltaCount,4,deltaDist(m),ped,2.50,calPed,2.80,gps,0.00,"
                  "fused,2.80,totalDist(m),calPed,5.60,gps,0.00,fused,5.60,usedGps,0,pace(s/m),ped,0.7000,",
                  0),
              0u)
        << second;
    EXPECT_NE(second.find(",rawGps,-1.0000,"), std::string::npos) << second;
    EXPECT_NE(second.find(",ratio,0.00,vehicular,0,firstStepTime,1000.000,lastStepTime,1002.560,"
                          "pedometerArmConstrainedState,0,distanceSource,0"),
              std::string::npos)
        << second;
    // Active time since the baseline (the active time before the first epoch, 0) over the fused total.
    EXPECT_NE(second.find(",activeTime,5.120,averageActivePace,0.9143,"), std::string::npos) << second;
}

// The debug level is read once per fed epoch: switching it on or off between epochs takes effect at the
// next one, for the epoch's own lines as for the unified line of the epoch it settles.
TEST_F(StepDistanceFusion, ALevelChangeCountsFromTheNextEpoch) {
    pvtest::LogCapture log;
    const PVLogType before = PVLogMinimumType();
    QJStepDistanceFusion fusion(&fOdometer, true);
    std::vector<size_t> unified, stepCount;
    for (bool debug : {false, true, true, false, true}) {
        PVLogSetMinimumType(debug ? kPVLogTypeDebug : kPVLogTypeDefault);
        log.clear();
        fusion.feedStepCountEntry(epoch(1000 + 2.56 * double(unified.size()), 4));
        unified.push_back(log.count("unified,"));
        stepCount.push_back(log.count("StepCount, "));
    }
    PVLogSetMinimumType(before);
    EXPECT_EQ(unified, (std::vector<size_t>{0, 1, 1, 0, 1}));
    EXPECT_EQ(stepCount, unified);
}

TEST_F(StepDistanceFusion, AWalkingEpochWaitsForItsOdometerData) {
    QJStepDistanceFusion fusion(&fOdometer, true);
    fusion.feedSession({1, QJMotionActivity::kTypeWalking});
    EXPECT_TRUE(fusion.isPedestrianSession());
    EXPECT_TRUE(fusion.feedStepCountEntry(epoch(1000, 4)).empty());    // odometer active, its data may come
    EXPECT_TRUE(fusion.feedStepCountEntry(epoch(1002.56, 4)).empty()); // blocked behind the first
    EXPECT_EQ(fusion.pendingEpochs(), 2u);
    // Past the odometer's latency both settle, on the pedometer's distance.
    const auto out = fusion.feedStepCountEntry(epoch(1010, 4));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(fusion.pendingEpochs(), 1u);
}

TEST_F(StepDistanceFusion, UsageHysteresis) {
    QJStepDistanceFusion fusion(&fOdometer, true);
    std::vector<bool> outputs;
    // Undecided for 8 epochs (wish passes through), then on; off needs 3 refusals in a row.
    for (bool wish :
         {true, true, true, true, true, true, true, true, false, false, true, false, false, false, true})
        outputs.push_back(fusion.updateOdometerUsageHysteresis(wish));
    EXPECT_EQ(outputs, (std::vector<bool>{true, true, true, true, true, true, true, true, true, true, true,
                                          true, true, false, false}));
    EXPECT_EQ(fusion.usageState(), 1);
}

// Every epoch feeds the use-odometer hysteresis, walking or not: epochs without walking wish for no
// odometer, so three of them after it was on turn it off. Their own distance stays the pedometer's (they
// measured no odometer interval), also while the hysteresis still answers on.
TEST_F(StepDistanceFusion, EpochsWithoutWalkingTurnTheOdometerUseOff) {
    QJStepDistanceFusion fusion(&fOdometer, true); // a watch outside a session: no epoch is walking
    for (int i = 0; i < 8; ++i)
        fusion.updateOdometerUsageHysteresis(true);
    ASSERT_EQ(fusion.usageState(), 2);
    std::vector<int32_t> states;
    for (int i = 0; i < 3; ++i) {
        const auto out = fusion.feedStepCountEntry(epoch(1000 + 2.56 * i, 4));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_DOUBLE_EQ(out[0].distance, 2.8);
        EXPECT_FALSE(out[0].isOdometerDistance);
        states.push_back(fusion.usageState());
    }
    EXPECT_EQ(states, (std::vector<int32_t>{2, 2, 1}));
}

TEST_F(StepDistanceFusion, VehicularSpeedTestNeedsActiveTime) {
    struct Case {
        const char* name;
        double activeTime;
        bool switchesAtOnce;
    };
    for (const Case& c : {Case{"no active time: no speed test", 0, false}, Case{"20 m/s", 1, true}}) {
        SCOPED_TRACE(c.name);
        QJStepDistanceFusion fusion(&fOdometer, true);
        for (int i = 0; i < 3; ++i)
            fusion.updateVehicularStateMachine(10, 10, 2.56); // ratio 1: pedestrian after three
        ASSERT_EQ(fusion.vehicularState(), 2);
        EXPECT_EQ(fusion.updateVehicularStateMachine(10, 30, c.activeTime), c.switchesAtOnce); // ratio 3
    }
}

TEST_F(StepDistanceFusion, PaceCheckReadsTheOdometerSpeedsOfEarlierEpochs) {
    // A run at 2.5 m/s in a session: one odometer entry and one step epoch a second. The first epoch (t = 20)
    // gets its odometer speed over the entries before it; then the odometer's window must reach 15 s behind
    // that last pedometer-distance epoch, so the next speed comes at t = 36. The pace check needs six
    // consecutive epochs with one and takes its spreads from t = 41 on.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJStepDistanceFusion fusion(&fOdometer, true);
    fusion.feedSession({1, QJMotionActivity::kTypeRunning});
    auto odometerAt = [this](double t) {
        QJOdometerEntry o;
        o.startTime = o.timestampGps = t;
        o.odometer = 2.5 * t;
        o.gpsSpeed = 2.5;
        o.gpsSpeedAccuracy = 0.3;
        o.accuracy = 0.25 + 0.1 * (int(t) % 3); // bins 2 to 4
        fOdometer.add(o);
    };
    for (int t = 0; t <= 21; ++t)
        odometerAt(t);
    for (int t = 20; t <= 44; ++t) {
        odometerAt(t + 2);
        QJExtendedStepCountEntry x = epoch(t, 4);
        x.entry.distance = 2.5;
        x.entry.currentPace = x.rawPace = 0.4;
        x.firstStepTime = t - 1;
        x.activeTimeDelta = 1;
        fusion.feedStepCountEntry(x);
    }
    std::vector<int> withSpeed, checked;
    for (const std::string& line : log.lines()) {
        if (line.rfind("unified,", 0) != 0)
            continue;
        const int t = std::stoi(line.substr(std::string("unified,time,").size()));
        if (line.find(",rawGps,0.4000,") != std::string::npos)
            withSpeed.push_back(t);
        if (line.find(",tolerance,0.2500,") != std::string::npos) // (1 - k) 0.15 + k 0.35, k = 0.5
            checked.push_back(t);
    }
    EXPECT_EQ(withSpeed, (std::vector<int>{20, 36, 37, 38, 39, 40, 41, 42, 43, 44}));
    EXPECT_EQ(checked, (std::vector<int>{41, 42, 43, 44}));
}

// In a walking session with a usable odometer: the first usable epoch records the pedometer's distance and
// the next ones the odometer's; an arm-constrained slow epoch takes the odometer's at once, over the 10.24 s
// before its start; under 11.92 m of odometer in 20 s the pedometer's stays.
TEST_F(StepDistanceFusion, WhenTheOdometerSuppliesTheDistance) {
    struct Case {
        const char* name;
        double speed;     // of the odometer, m/s
        uint8_t armState; // with a cadence of 2 steps/s
        double firstStepBack;
        std::vector<double> distances;
        std::vector<bool> fromOdometer;
    };
    const Case cases[] = {
        {"free arm: from the second usable epoch", 1.5, 0, 1, {2.5, 1.5, 1.5}, {false, true, true}},
        {"arm-constrained and slow: at once, 10.24 s at most", 1.5, 1, 30, {15.36, 1.5, 1.5}, {true, true, true}},
        {"odometer too slow over 20 s", 0.5, 0, 1, {2.5, 2.5, 2.5}, {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJPedestrianOdometerInput odometer("Test", fUniverse, false, 5, 5, 30, [](int32_t, bool) {});
        auto odometerAt = [&](double t) {
            QJOdometerEntry o;
            o.startTime = o.timestampGps = t;
            o.odometer = c.speed * t;
            o.gpsSpeed = c.speed;
            o.gpsSpeedAccuracy = 0.3;
            o.accuracy = 0.25 + 0.1 * (int(t) % 3);
            odometer.add(o);
        };
        QJStepDistanceFusion fusion(&odometer, true);
        fusion.feedSession({1, QJMotionActivity::kTypeWalking});
        for (int t = 0; t <= 41; ++t)
            odometerAt(t);
        std::vector<double> distances;
        std::vector<bool> fromOdometer;
        for (int t = 40; t < 43; ++t) {
            odometerAt(t + 2);
            QJExtendedStepCountEntry x = epoch(t, 4);
            x.entry.distance = 2.5;
            x.entry.currentCadence = 2;
            x.entry.pedometerArmConstrainedState = c.armState;
            x.firstStepTime = t - (t == 40 ? c.firstStepBack : 1);
            x.activeTimeDelta = 1;
            for (const QJStepCountEntry& out : fusion.feedStepCountEntry(x)) {
                distances.push_back(std::round(out.distance * 100) / 100);
                fromOdometer.push_back(out.isOdometerDistance);
            }
        }
        EXPECT_EQ(distances, c.distances);
        EXPECT_EQ(fromOdometer, c.fromOdometer);
    }
}

// Indoor walking and running are pedestrian sessions (they reset the fusion and make epochs wait), but only
// an outdoor session keeps the GNSS odometer running.
TEST_F(StepDistanceFusion, SessionKinds) {
    struct Case {
        const char* name;
        int32_t type;
        bool pedestrian, odometerActive;
    };
    for (const Case& c : {Case{"walking", QJMotionActivity::kTypeWalking, true, true},
                          Case{"indoor walking", QJMotionActivity::kTypeIndoorWalking, true, false},
                          Case{"indoor running", QJMotionActivity::kTypeIndoorRunning, true, false},
                          Case{"cycling", QJMotionActivity::kTypeCycling, false, false}}) {
        SCOPED_TRACE(c.name);
        QJPedestrianOdometerInput odometer("Test", fUniverse, false, 5, 5, 30, [](int32_t, bool) {});
        QJStepDistanceFusion fusion(&odometer, true);
        fusion.feedSession({1, c.type});
        EXPECT_EQ(fusion.isPedestrianSession(), c.pedestrian);
        const auto out = fusion.feedStepCountEntry(epoch(1000, 4));
        EXPECT_EQ(out.empty(), c.pedestrian); // a walking epoch waits for its odometer data
        EXPECT_EQ(odometer.isActive(), c.odometerActive);
    }
}

// The plausibility warning carries the odometer's and the pedometer's raw distance of the last 20 s.
TEST_F(StepDistanceFusion, PlausibilityWarningCarriesTheLast20Seconds) {
    pvtest::LogCapture log;
    QJStepDistanceFusion fusion(&fOdometer, true);
    for (int i = 0; i <= 12; ++i) {
        QJExtendedStepCountEntry x = epoch(1000 + 2.56 * i, 4);
        x.entry.rawDistance = 0.3; // below the plausible step distance
        fusion.feedStepCountEntry(x);
    }
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The entry nearest 20 s back is the fifth; the eight after it, up to this one, count.
    EXPECT_NE(lines.back().find("#Warning Potential StepDistanceFusion error."), std::string::npos);
    EXPECT_NE(lines.back().find(",odometer20s,0.000000,raw20s,2.400000,"), std::string::npos) << lines.back();
}

} // namespace
