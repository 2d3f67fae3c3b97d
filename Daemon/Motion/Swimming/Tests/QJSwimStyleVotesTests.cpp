// The style vote counter and the lap detector's attachment to its data store.
#include "Daemon/Motion/Swimming/QJSwimDataInterface.h"
#include "Daemon/Motion/Swimming/QJSwimLapDetect.h"
#include "Daemon/Motion/Swimming/QJSwimStyleVotes.h"
#include "Daemon/Motion/Swimming/Tests/QJSwimDataFake.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// A style wins only with more than half of the valid votes: 1, 1, 2 gives style 1 two of three.
// With 1, 2 each style has exactly half, so the answer is 5 (Mixed), and with no valid vote it is
// 0.
TEST(SwimStyleVotesTest, MajorityNeedsMoreThanHalf) {
    struct Case {
        std::vector<int32_t> votes;
        int32_t majority;
        uint32_t total;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{1, 1, 2}, 1, 3},
        {{1, 2}, 5, 2},
        {{3, 3, 4, 4}, 5, 4},
        {{0, 6, 0}, 0, 0},        // Unknown and 6 are no votes
        {{-1, 7, 1000, 4}, 4, 1}, // nor is anything outside 1..5
        {{5, 5, 1}, 5, 3},        // Mixed may win outright
        {{2, 2, 2, 1, 3}, 2, 5},
    };
    for (const Case& c : cases) {
        QJSwimStyleVotes v;
        for (int32_t s : c.votes)
            v.addVote(s);
        EXPECT_EQ(v.majorityStyle(), c.majority) << ::testing::PrintToString(c.votes);
        EXPECT_EQ(v.total(), c.total);
        // The case 0, 6, 0 votes for style 0 twice, so this also shows that an ignored vote leaves
        // no count behind.
        EXPECT_EQ(v.votes(0), 0u);
    }
}

TEST(SwimStyleVotesTest, ClearForgetsEveryVote) {
    QJSwimStyleVotes v;
    v.addVote(3);
    v.addVote(3);
    v.clear();
    EXPECT_EQ(v.total(), 0u);
    EXPECT_EQ(v.votes(3), 0u);
    EXPECT_EQ(v.majorityStyle(), 0);
}

// Keeps every reported value in order, so comparing the whole vector checks the number of calls as
// well as their values.
class RecordingStore : public swimtest::DataFake {
public:
    void setCountPendingLap(bool detected) override { calls.push_back(detected); }
    std::vector<bool> calls;
};

// Plants a finished turn through setLastTurn, so a test can pick its timestamp without feeding any
// samples.
class TurnedDetector : public QJSwimLapDetect {
public:
    explicit TurnedDetector(double time) {
        QJSwimDetectedTurn turn;
        turn.timestamp = time;
        turn.strokeStyle = 1;
        turn.totalStrokeCount = 12;
        setLastTurn(turn);
    }
};

TEST(SwimLapDetectTest, FreshDetectorStartsEmpty) {
    QJSwimLapDetect d;
    EXPECT_EQ(d.dataInterface(), nullptr);
    EXPECT_EQ(d.lastTurn().timestamp, -1.0);
    EXPECT_EQ(d.lastTurn().strokeStyle, 0);
    EXPECT_EQ(d.lastLap().start, -1.0);
    EXPECT_EQ(d.lastLap().end, -1.0);
    EXPECT_FALSE(d.lastLap().segment);
    EXPECT_EQ(d.turns() + d.turnsRejected() + d.laps(), 0);
}

// Attaching must make exactly one call to the store, true only when the last turn's timestamp is
// above zero. A fresh detector holds -1 and so reports false.
TEST(SwimLapDetectTest, AttachingTellsTheStoreWhetherATurnWasSeen) {
    {
        RecordingStore store;
        QJSwimLapDetect fresh;
        fresh.setDataInterface(&store);
        EXPECT_EQ(fresh.dataInterface(), &store);
        EXPECT_EQ(store.calls, std::vector<bool>{false});
    }
    struct Case {
        double time;
        bool detected;
    };
    // The boundary is strict: 1e-9 counts as a turn and 0.0 does not. NaN fails every ordered
    // comparison, so it must come out as no turn.
    const Case cases[] = {{12.5, true},
                          {1e-9, true},
                          {0.0, false},
                          {-3.0, false},
                          {std::numeric_limits<double>::quiet_NaN(), false}};
    for (const Case& c : cases) {
        RecordingStore store;
        TurnedDetector d(c.time);
        d.setDataInterface(&store);
        EXPECT_EQ(store.calls, std::vector<bool>{c.detected}) << c.time;
    }
    QJSwimLapDetect detached;
    detached.setDataInterface(nullptr); // nothing to tell
    EXPECT_EQ(detached.dataInterface(), nullptr);
}

} // namespace
