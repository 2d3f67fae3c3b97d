/*
 * Feeds hand-made turns to the lap detector over a fake data source and checks which turns are
 * taken, which laps come back and with what times. A turn that is taken is held as pending: its
 * lap is returned when a later turn confirms it, or by flushPendingLap at the end. Strokes since
 * the last turn, or since the stored record before the first one, are compared with limits from
 * the style's distribution. Past laps and turns decide on insertions, replacements and
 * convergence.
 */
#include "Daemon/Motion/Swimming/QJSwimLapDetect.h"
#include "Daemon/Motion/Swimming/Tests/QJSwimDataFake.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using swimtest::DataFake;

QJSwimDetectedTurn turnAt(double time, int32_t strokes, int32_t style = kQJSwimStyleFreestyle) {
    QJSwimDetectedTurn t;
    t.timestamp = time;
    t.totalStrokeCount = strokes;
    t.strokeStyle = style;
    return t;
}

// Used as freestyle's limits by the fixture: a minimum of 3 strokes and the given maximum. The
// limits tests expect exactly these values back when no stored swim matches.
QJSwimStrokesPerTurnDistribution withMax(double max) {
    QJSwimStrokesPerTurnDistribution d;
    d.style = 1;
    d.poolLength = 25;
    d.mean = 16;
    d.min = 3;
    d.max = max;
    return d;
}

// A session whose stored record holds 100 strokes at motion time 10, strokes every second from 11 on.
struct LapDetectTest : ::testing::Test {
    DataFake data;
    QJSwimLapDetect detect;
    // Tests with several cases call this again for each one. It resets the record, the strokes and
    // freestyle's distribution, but not data.laps or data.turns, and it attaches the data to the
    // detector of the previous case. So those loops then assign a new detector, which clears its
    // counters and pending turn, and attach the data once more.
    void SetUp() override {
        data.hasEntry = true;
        data.entry.numberOfStrokes = 100;
        data.entry.timestamp = 10;
        data.strokes.clear();
        for (int i = 0; i < 200; ++i)
            data.strokes.push_back({11.0 + i, 1, 101 + i, 0.0f, true});
        data.distributions[1] = withMax(22);
        detect.setDataInterface(&data);
        data.pendingCalls.clear();
    }
    // The stroke whose index is n happened at 10 + (n - 100) s.
    static double strokeTime(int32_t n) { return 10.0 + (n - 100); }
};

// The record ends at stroke 100, so since is the turn's count above that. At the minimum of 3 the
// turn is still rejected, at 4 it is taken. Even then no lap is returned: the turn becomes the
// pending one, which the data source is told by a single true.
TEST_F(LapDetectTest, FirstTurnNeedsMoreThanTheMinimum) {
    struct Case {
        int32_t since;
        bool accepted;
    };
    for (const Case& c : {Case{2, false}, Case{3, false}, Case{4, true}}) {
        SetUp();
        detect = QJSwimLapDetect();
        detect.setDataInterface(&data);
        data.pendingCalls.clear();
        EXPECT_TRUE(detect.addTurn(turnAt(strokeTime(100 + c.since), 100 + c.since)).empty()) << c.since;
        EXPECT_EQ(detect.lastTurn().timestamp > 0, c.accepted) << c.since;
        EXPECT_EQ(data.pendingCalls, c.accepted ? std::vector<bool>{true} : std::vector<bool>{}) << c.since;
        EXPECT_EQ(detect.turnsRejected(), c.accepted ? 0 : 1);
    }
}

// After a turn the limit is inclusive, unlike for the first turn: 119 - 116 = 3 strokes are
// enough. The lap returned is the one that ended at stroke 116; the turn at 119 becomes pending in
// its place.
TEST_F(LapDetectTest, ExactlyTheMinimumAfterATurnEndsALap) {
    ASSERT_TRUE(detect.addTurn(turnAt(strokeTime(116), 116)).empty());
    const auto laps = detect.addTurn(turnAt(strokeTime(119), 119));
    ASSERT_EQ(laps.size(), 1u);
    EXPECT_EQ(laps[0].paceSource, QJSwimLapDetect::kLapAtTurn);
    // Strokes 101..116 at 11..26 s, one per second: from the first stroke's period before it to one after
    // the last.
    EXPECT_DOUBLE_EQ(laps[0].start, 10.0);
    EXPECT_DOUBLE_EQ(laps[0].end, 27.0);
    EXPECT_EQ(detect.lastTurn().totalStrokeCount, 119);
}

TEST_F(LapDetectTest, TooManyStrokesEndTheLapAndMayInsertOne) {
    struct Case {
        const char* name;
        int32_t since;
        bool history;
        std::size_t laps;
        int32_t insertions;
    };
    const Case cases[] = {
        {"40 strokes after laps of 16: a lap inserted", 40, true, 2, 1},
        {"26 strokes, below 1.8 x 16: the turn's lap only", 26, true, 1, 0},
        {"no history: nothing inserted", 40, false, 1, 0},
    };
    // Both counts, 40 and 26, are above the maximum of 22, yet the turn is taken and not counted
    // as rejected. An insertion also needs the count to reach past 1.8 x 16 = 28.8, which 26 does
    // not, and a history to take the 16 from.
    for (const Case& c : cases) {
        SetUp();
        detect = QJSwimLapDetect();
        detect.setDataInterface(&data);
        // Laps of the case before would otherwise serve as history here, and the case without
        // history would insert a lap.
        data.laps.clear();
        if (c.history) // mean 16, between 12 and 20
            data.laps[1] = {{25, 12}, {25, 20}, {25, 16}, {25, 16}, {25, 14}, {25, 18}, {25, 16}, {25, 16}};
        ASSERT_TRUE(detect.addTurn(turnAt(strokeTime(110), 110)).empty());
        const auto laps = detect.addTurn(turnAt(strokeTime(110 + c.since), 110 + c.since));
        ASSERT_EQ(laps.size(), c.laps) << c.name;
        EXPECT_EQ(laps[0].paceSource, QJSwimLapDetect::kLapAtTurn) << c.name;
        if (c.laps == 2) {
            EXPECT_EQ(laps[1].paceSource, QJSwimLapDetect::kLapInserted);
            // Ends one period after the stroke of index 110 + 16.
            EXPECT_DOUBLE_EQ(laps[1].end, strokeTime(126) + 1.0) << c.name;
            // The inserted lap leaves no gap after the confirmed one. With the numbers here it
            // ends at 36 + 1 = 37 s.
            EXPECT_DOUBLE_EQ(laps[1].start, laps[0].end) << c.name;
        }
        EXPECT_EQ(detect.lapInsertions(), c.insertions) << c.name;
        EXPECT_EQ(detect.turnsRejected(), 0) << c.name;
        EXPECT_EQ(detect.lastTurn().totalStrokeCount, 110 + c.since) << c.name;
    }
}

TEST_F(LapDetectTest, ReplacementNeedsHistoryAndTheSameStyle) {
    struct Case {
        const char* name;
        std::size_t historyLaps;
        int32_t style;
        bool replaced;
    };
    const Case cases[] = {
        {"six laps, same style", 6, 1, true},
        {"five laps", 5, 1, false},
        {"another style", 6, 3, false},
    };
    for (const Case& c : cases) {
        SetUp();
        detect = QJSwimLapDetect();
        detect.setDataInterface(&data);
        data.laps[1] = std::vector<DataFake::LengthStrokes>(c.historyLaps, {25, 16});
        // Backstroke's neighbour in this table, style 3, gets the same history and limits as
        // freestyle, so that in the last case nothing but the change of style can prevent the
        // replacement.
        data.laps[3] = data.laps[1];
        data.distributions[3] = withMax(22);
        ASSERT_TRUE(detect.addTurn(turnAt(strokeTime(110), 110)).empty()); // an early turn
        // The turns come 10 and then 6 strokes apart, together the 16 of the history's laps. When
        // replaced, the turn at 110 is dropped without a lap and counted as rejected; otherwise it
        // is confirmed and its lap returned. The turn at 116 is the pending one either way.
        const auto laps = detect.addTurn(turnAt(strokeTime(116), 116, c.style));
        EXPECT_EQ(laps.empty(), c.replaced) << c.name;
        EXPECT_EQ(detect.lastTurn().totalStrokeCount, 116) << c.name;
        EXPECT_EQ(detect.turnsRejected(), c.replaced ? 1 : 0) << c.name;
    }
}

TEST_F(LapDetectTest, FinalLapEndsBeforeTheRest) {
    data.strokes.clear();
    data.addStrokes(21, 60, 1.0); // 60..80 s
    data.addStrokes(1, 95, 1.0);  // after a 15 s rest at the wall
    data.entry.timestamp = 50;
    data.entry.numberOfStrokes = 0;
    ASSERT_TRUE(detect.addTurn(turnAt(100, 22)).empty());
    const auto laps = detect.flushPendingLap();
    ASSERT_EQ(laps.size(), 1u);
    EXPECT_DOUBLE_EQ(laps[0].start, 59.0);
    // The stroke at 95 s is left out, and the end is the last stroke before the gap itself, not
    // one period after it as for a lap without a rest. The start is still one period early: 60 - 1
    // = 59 s.
    EXPECT_DOUBLE_EQ(laps[0].end, 80.0);
    EXPECT_EQ(detect.lastTurn().timestamp, -1.0);
    EXPECT_EQ(data.pendingCalls.back(), false);
    // The first flush has used up the pending turn, so the same lap cannot be returned twice.
    EXPECT_TRUE(detect.flushPendingLap().empty());
}

TEST_F(LapDetectTest, SessionConvergenceIsFreestyles) {
    // Two freestyle laps, then three backstroke laps; backstroke's turns converge at its third lap.
    struct Case {
        const char* name;
        bool freestyleConvergedAtStart;
        bool freestyleConverges;
        uint32_t expected;
    };
    // An expected 0 has two meanings, converged before the first lap or not at all; the statistic
    // does not tell them apart. Backstroke's 3 must not show up in it in either case.
    const Case cases[] = {
        {"freestyle at its second lap, backstroke at its third", false, true, 2},
        {"freestyle converged before the session's first lap", true, true, 0},
        {"freestyle never converged", false, false, 0},
    };
    const std::vector<DataFake::LengthStrokes> steady(6, {25, 16});
    for (const Case& c : cases) {
        SetUp();
        detect = QJSwimLapDetect();
        detect.setDataInterface(&data);
        data.turns.clear();
        if (c.freestyleConvergedAtStart)
            data.turns[1] = steady;
        ASSERT_TRUE(detect.addTurn(turnAt(strokeTime(116), 116)).empty()) << c.name;
        ASSERT_EQ(detect.addTurn(turnAt(strokeTime(132), 132)).size(), 1u) << c.name;
        // Set between the first and second returned laps, so convergence is first seen at lap 2.
        if (c.freestyleConverges)
            data.turns[1] = steady;
        ASSERT_EQ(detect.addTurn(turnAt(strokeTime(148), 148)).size(), 1u) << c.name;
        const int32_t back = kQJSwimStyleBackstroke;
        ASSERT_EQ(detect.addTurn(turnAt(strokeTime(164), 164, back)).size(), 1u) << c.name;
        ASSERT_EQ(detect.addTurn(turnAt(strokeTime(180), 180, back)).size(), 1u) << c.name;
        data.turns[back] = steady;
        ASSERT_EQ(detect.addTurn(turnAt(strokeTime(196), 196, back)).size(), 1u) << c.name;
        EXPECT_EQ(detect.convergence(back), 3) << c.name;
        EXPECT_EQ(detect.statistics().lapsForConvergence, c.expected) << c.name;
    }
}

TEST_F(LapDetectTest, ConvergedDistributionFromTheLastSixTurns) {
    QJSwimStrokesPerTurnDistribution d = withMax(22);
    data.turns[1] = {{25, 20}, {25, 12}, {25, 12}, {25, 13}, {25, 13}, {25, 14}};
    // The last six of these are 20, 12, 12, 13, 13, 14. The seventh turn added below pushes the 20
    // out of the six and leaves 12 to 14.
    EXPECT_FALSE(detect.getConvergedDistribution(1, d)) << "the spread of 20, 12.. is too wide";
    data.turns[1] = {{25, 20}, {25, 12}, {25, 12}, {25, 13}, {25, 13}, {25, 14}, {25, 14}};
    ASSERT_TRUE(detect.getConvergedDistribution(1, d));
    EXPECT_DOUBLE_EQ(d.mean, 13.0);
    // The squared deviations from 13 are 1, 1, 0, 0, 1, 1; their sum is divided by the six
    // samples, not by five.
    EXPECT_NEAR(d.stddev, std::sqrt(4.0 / 6.0), 1e-12);
    EXPECT_EQ(d.median, 13.0);
    EXPECT_EQ(d.prctile10, 12.0);
    EXPECT_EQ(d.prctile90, 14.0);
    EXPECT_EQ(d.samples, 6);
    EXPECT_EQ(d.min, 7.0);
    EXPECT_EQ(d.max, 19.0);
    EXPECT_EQ(d.poolLength, 25.0) << "left as given";
}

TEST_F(LapDetectTest, HistoricalLimitsNeedTwelveMatchingSamples) {
    data.turns[1] = {{25, 16}, {25, 16}, {25, 16}};
    auto stored = [](double p10, double p90, int32_t samples) {
        QJSwimStrokesPerTurnDistribution d;
        d.style = 1;
        d.prctile10 = p10;
        d.prctile90 = p90;
        d.samples = samples;
        return d;
    };
    // The turns' 16 strokes lie within 14 to 30 and 12 to 26 but not within 30 to 40, so the 50
    // samples of the last do not count. The first two have 8 + 6 = 14 samples, enough for a
    // maximum of 26. Below, 8 + 3 = 11 is one short, and the distribution's own 22 stays.
    data.historical = {stored(14, 30, 8), stored(12, 26, 6),
                       stored(30, 40, 50)}; // the last: another pool's swim
    EXPECT_EQ(detect.getLapStrokeThreshold(turnAt(1, 1)), (std::pair<float, float>{3, 26}));
    data.historical = {stored(14, 30, 8), stored(12, 26, 3), stored(30, 40, 50)};
    EXPECT_EQ(detect.getLapStrokeThreshold(turnAt(1, 1)), (std::pair<float, float>{3, 22}))
        << "the last good";
}

} // namespace
