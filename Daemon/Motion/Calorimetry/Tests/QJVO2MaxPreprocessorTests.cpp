// The VO2max preprocessor: its starting values, the first input and the warm-up, each gate on a steady
// warmed-up stream (grade, METs, running length, pace and cadence, stroller, heart rate locked to the step
// rate, GPS, confidence), the pair limit, the METs stability after a jump, the session start taken from
// the first input, and a reset that keeps the body metrics.
#include "Daemon/Motion/Calorimetry/QJVO2MaxPreprocessor.h"

#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"
#include "Platform/Testing/PVExpectTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qjvo2_max_preprocessor_tests {

namespace {

using pvtest::expectTable;

constexpr double kStart = 8e8;
constexpr double kEpoch = 2.56;

// A good walking input at t: flat ground, 6 METs, 140 bpm at 120 steps per minute with confidence 0.9.
VO2MaxInput goodInput(double t) {
    VO2MaxInput in;
    in.startTime = t;
    in.mets = 6;
    in.hr = 140;
    in.hrConfidence = 0.9f;
    in.gradeType = 2;
    in.grade = 0;
    in.gps = true;
    in.strideCal = true;
    in.metSource = 0;
    in.workoutType = 15;
    in.cadence = 2.0;
    in.pace = 0.5;
    in.stroller = false;
    return in;
}

struct Stream {
    QJVO2MaxPreprocessor pre;
    std::vector<bool> accepted;
    // n inputs every epoch from the session start plus offset, each changed by change.
    void feed(size_t n, double offset = 0, const std::function<void(VO2MaxInput&)>& change = {}) {
        for (size_t i = 0; i < n; ++i) {
            VO2MaxInput in = goodInput(kStart + offset + double(accepted.size()) * kEpoch);
            if (change)
                change(in);
            HRMetPair pair;
            accepted.push_back(pre.addInput(in, pair));
        }
    }
    Stream() { pre.setSessionStartTime(kStart); }
};

TEST(QJVO2MaxPreprocessorTests, StartsFromItsValues) {
    const QJVO2MaxPreprocessor pre;
    expectTable({
        {"hrMin", pre.hrMin(), 65},
        {"hrMax", pre.hrMax(), 187},
        {"lastMets", pre.lastMets(), 0},
        {"firstInputTime", pre.firstInputTime(), -std::numeric_limits<double>::infinity()},
        {"sessionStartTime", pre.sessionStartTime(), std::numeric_limits<double>::lowest()},
        {"height", pre.height(), 1.7000000476837158},
        {"total", double(pre.pairStats().total), 0},
        {"totalGood", double(pre.pairStats().totalGood), 0},
        {"filteredMets", pre.filteredMets(), 0},
        {"lastMetsTime", pre.lastMetsTime(), -1},
        {"tau", pre.tau(), 30},
        {"metsUnstable", double(pre.metsUnstable()), 0},
    });
    EXPECT_TRUE(std::isnan(pre.strollerShare()));
}

TEST(QJVO2MaxPreprocessorTests, TheFirstInputAndTheWarmUpAreRejected) {
    Stream s;
    s.feed(60);
    const auto& stats = s.pre.pairStats();
    // 2.56 x 46 = 117.8 s, 2.56 x 47 = 120.3 s.
    for (size_t i = 0; i < 60; ++i)
        EXPECT_EQ(s.accepted[i], i >= 47) << i;
    EXPECT_EQ(stats.delta, 59) << "only the first input fails the METs stability";
    EXPECT_EQ(stats.warmup, 13);
    EXPECT_EQ(stats.totalGood, 13);
}

TEST(QJVO2MaxPreprocessorTests, EachGateOnAWarmedUpStream) {
    struct Case {
        const char* name;
        std::function<void(VO2MaxInput&)> change;
        bool accepted;
        double offset = 200; // s after the session start
    };
    const Case cases[] = {
        {"the stream as it is", {}, true},
        {"grade type 0", [](VO2MaxInput& in) { in.gradeType = 0; }, false},
        {"grade 0.02", [](VO2MaxInput& in) { in.grade = 0.02; }, false},
        {"grade -0.019", [](VO2MaxInput& in) { in.grade = -0.019; }, true},
        {"4 METs", [](VO2MaxInput& in) { in.mets = 4; }, false},
        {"4.01 METs", [](VO2MaxInput& in) { in.mets = 4.01f; }, true},
        {"METs above the heart rate's bound", [](VO2MaxInput& in) { in.mets = 16; }, false},
        {"no GPS", [](VO2MaxInput& in) { in.gps = false; }, false},
        {"confidence 0.35", [](VO2MaxInput& in) { in.hrConfidence = 0.35f; }, false},
        {"another METs source", [](VO2MaxInput& in) { in.metSource = 2; }, false},
        {"no pace", [](VO2MaxInput& in) { in.pace = 0; }, false},
        {"walking after an hour", [](VO2MaxInput&) {}, true, 3700},
        {"running after an hour",
         [](VO2MaxInput& in) {
             in.workoutType = 17;
             in.cadence = 2.5;
         },
         false, 3700},
        {"running within the hour",
         [](VO2MaxInput& in) {
             in.workoutType = 17;
             in.cadence = 2.5;
         },
         true},
        // A walking pace passes for the running types when the cadence is above 140 steps per minute.
        {"type 2 at 150 per minute",
         [](VO2MaxInput& in) {
             in.workoutType = 2;
             in.cadence = 2.5;
             in.pace = 1;
         },
         true},
        {"type 18 at 120 per minute",
         [](VO2MaxInput& in) {
             in.workoutType = 18;
             in.pace = 1;
         },
         false},
        {"type 17 at a running pace",
         [](VO2MaxInput& in) {
             in.workoutType = 17;
             in.pace = 0.25;
         },
         true},
        {"stroller with a pace", [](VO2MaxInput& in) { in.stroller = true; }, false},
        // 150 bpm at 2.5 steps per second is a ratio of exactly 1.
        {"locked heart rate at 0.94",
         [](VO2MaxInput& in) {
             in.hr = 150;
             in.cadence = 2.5;
             in.hrConfidence = 0.94f;
         },
         false},
        {"locked heart rate at 0.95",
         [](VO2MaxInput& in) {
             in.hr = 150;
             in.cadence = 2.5;
             in.hrConfidence = 0.95f;
         },
         true},
        {"a ratio 0.067 from a whole number at 0.74",
         [](VO2MaxInput& in) {
             in.hr = 140;
             in.cadence = 2.5;
             in.hrConfidence = 0.74f;
         },
         false},
    };
    for (const Case& c : cases) {
        Stream s;
        s.feed(5, c.offset, c.change);
        EXPECT_FALSE(s.accepted[0]) << c.name;
        EXPECT_EQ(s.accepted[4], c.accepted) << c.name;
    }
}

TEST(QJVO2MaxPreprocessorTests, AStrollerWithoutPaceFailsOnlyThePaceGate) {
    Stream s;
    s.feed(5, 200, [](VO2MaxInput& in) {
        in.stroller = true;
        in.pace = 0;
    });
    EXPECT_EQ(s.pre.pairStats().totalStrollerOK, 5);
    EXPECT_EQ(s.pre.pairStats().totalPaceOK, 0);
    EXPECT_EQ(s.pre.strollerShare(), 0);
    Stream pushed;
    pushed.feed(4, 200);
    pushed.feed(1, 200, [](VO2MaxInput& in) { in.stroller = true; });
    EXPECT_EQ(pushed.pre.strollerShare(), 20);
}

TEST(QJVO2MaxPreprocessorTests, ThePairLimitIs492) {
    Stream s;
    s.feed(1, 200);
    s.feed(494, 200);
    const auto& stats = s.pre.pairStats();
    EXPECT_EQ(stats.totalGood, 492);
    EXPECT_EQ(stats.totalPairLimitOK, 493) << "every input while fewer than 492 were good";
    EXPECT_TRUE(s.accepted[492]) << "the 492nd good input";
    EXPECT_FALSE(s.accepted[493]);
    EXPECT_FALSE(s.accepted[494]);
}

TEST(QJVO2MaxPreprocessorTests, AJumpInMetsRejectsUntilTheSmoothedMetsCatchUp) {
    Stream s;
    s.feed(60, 200);
    s.feed(40, 200, [](VO2MaxInput& in) { in.mets = 9; });
    EXPECT_TRUE(s.accepted[59]);
    EXPECT_FALSE(s.accepted[60]) << "the jump";
    EXPECT_EQ(s.pre.tau(), 30) << "a rise";
    // The smoothed METs (near 6) rise with 30 s: within 1.1 of 9 after about 30 x ln(3 / 1.1) = 30 s,
    // a dozen epochs.
    size_t back = 0;
    for (size_t i = 61; i < s.accepted.size() && !back; ++i)
        if (s.accepted[i])
            back = i;
    EXPECT_GT(back, 60u + 8);
    EXPECT_LT(back, 60u + 16);
    for (size_t i = back; i < s.accepted.size(); ++i)
        EXPECT_TRUE(s.accepted[i]) << i;
}

TEST(QJVO2MaxPreprocessorTests, TheSessionStartsAtTheFirstInputUnnarrowed) {
    // 800000037 is 800000064 in single precision: the warm-up would end 27 s late.
    QJVO2MaxPreprocessor pre;
    const double t0 = 800000037;
    HRMetPair pair;
    pre.addInput(goodInput(t0), pair);
    EXPECT_EQ(pre.sessionStartTime(), t0);
    EXPECT_EQ(pre.firstInputTime(), float(t0));
    EXPECT_TRUE(pre.addInput(goodInput(t0 + 121), pair));
    EXPECT_EQ(pre.pairStats().warmup, 1);
    EXPECT_EQ(pair.hr, 140);
    EXPECT_EQ(pair.mets, 6 * 3.5f);
    EXPECT_EQ(pair.time, t0 + 121);
}

TEST(QJVO2MaxPreprocessorTests, AResetKeepsTheBodyMetricsAndForgetsTheSession) {
    QJVO2MaxPreprocessor pre;
    QJBodyMetrics m;
    m.age = 40;
    m.hrmin = 55;
    m.hronset = 70;
    m.heightM = 1.8f;
    pre.setBodyMetrics(m);
    EXPECT_EQ(pre.hrMin(), 55);
    EXPECT_EQ(pre.hrMax(), 180);
    HRMetPair pair;
    pre.setSessionStartTime(kStart);
    for (int i = 0; i < 60; ++i)
        pre.addInput(goodInput(kStart + 200 + i * kEpoch), pair);
    EXPECT_EQ(pre.range().observedMinimum(), 140);
    pre.reset();
    EXPECT_EQ(pre.hrMin(), 55);
    EXPECT_EQ(pre.hrMax(), 180);
    EXPECT_EQ(pre.height(), double(1.8f));
    EXPECT_EQ(pre.range().observedMinimum(), -1);
    EXPECT_EQ(pre.pairStats().total, 0);
    EXPECT_EQ(pre.sessionStartTime(), std::numeric_limits<double>::lowest());
    EXPECT_EQ(pre.lastMetsTime(), -1);
}

TEST(QJVO2MaxPreprocessorTests, TheSessionFiguresFillTheStatistics) {
    Stream s;
    s.feed(10, 200);
    s.feed(10, 200, [](VO2MaxInput& in) { in.hrConfidence = 0.2f; });
    QJVO2MaxStats stats;
    s.pre.log(stats);
    EXPECT_EQ(stats.pctHRSamplesWithRecentHR, 50);
    EXPECT_EQ(stats.pctMETSamplesWithValidDelta, 95);
}

} // namespace

}  // namespace qjvo2_max_preprocessor_tests
