/*
 * Drives the simulator with samples that carry little more than a time and reads the outcome from
 * the store double it was built on. Strokes, turns, live entries and persisted updates come from
 * elapsed time alone, so each test picks a sample spacing and works out which samples must trigger
 * something. The store's session flags, pool length and distributions steer what is simulated. The
 * two settings are put in place before the simulator is constructed, because the tests read their
 * effect before any sample is fed.
 */
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Motion/Swimming/QJSwimAlgSimulator.h"
#include "Daemon/Motion/Swimming/Tests/QJSwimAlgTestDoubles.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_swim_alg_simulator_tests {

using swimtest::sampleAt;

namespace {

// Puts the simulation settings back as the test found them (absent).
struct SettingsScope {
    // Runs before the TemporaryRoot declared ahead of it is destroyed, so the removal still
    // happens while that root exists. Keep the root first in each test.
    ~SettingsScope() {
        QJDaemonSettings::instance()->remove("SimulateSwimmingStyle");
        QJDaemonSettings::instance()->remove("SimulateSwimmingLapInsertion");
    }
};

// Only these three values are set; the other members keep their defaults.
QJSwimStrokesPerTurnDistribution distribution(int32_t style, float poolLength, float mean) {
    QJSwimStrokesPerTurnDistribution d;
    d.style = style;
    d.poolLength = poolLength;
    d.mean = mean;
    return d;
}

} // namespace

// Samples come 1 s apart. After the stroke at 3 s the sample at 5 s is exactly 2 s later and does
// not count, so the next stroke is at 6 s; twelve samples give 3, 6, 9 and 12.
TEST(QJSwimAlgSimulatorTest, StrokesComeWhenMoreThanTwoSecondsHavePassed) {
    swimtest::StoreDouble store;
    store.pool = false;
    QJSwimAlgSimulator simulator(&store, {});
    EXPECT_EQ(simulator.simulatedStyle(), kQJSwimStyleFreestyle);
    EXPECT_FALSE(simulator.lapInsertion());
    QJSwimEntry entry;
    for (int t = 1; t <= 12; ++t)
        simulator.feedFusion(sampleAt(t), entry);
    ASSERT_EQ(store.strokes.size(), 4u);
    for (std::size_t i = 0; i < store.strokes.size(); ++i) {
        EXPECT_EQ(store.strokes[i].timestamp, double(3 * (i + 1)));
        EXPECT_EQ(store.strokes[i].style, 1);
    }
    EXPECT_FALSE(store.strokes[2].swimming);
    EXPECT_TRUE(store.strokes[3].swimming) << "the fourth stroke makes the detector decide";
}

TEST(QJSwimAlgSimulatorTest, NothingBeforeTheSessionStartsAndEntriesEvery2Point56Seconds) {
    swimtest::StoreDouble store;
    store.started = false;
    QJSwimAlgSimulator simulator(&store, {});
    QJSwimEntry entry;
    // This refused sample must leave no trace: the same time, 10, is fed again below and has to
    // give the first entry at once.
    EXPECT_EQ(simulator.feedFusion(sampleAt(10), entry), kQJSwimAlgResultNone);
    EXPECT_TRUE(store.strokes.empty());
    store.started = true;
    std::vector<double> entries;
    for (double t = 10; t < 20; t += 0.5)
        if (simulator.feedFusion(sampleAt(t), entry) & kQJSwimAlgResultEntry)
            entries.push_back(t);
    // The interval runs from the sample that made the last entry, not on a fixed grid: 10 + 2.56 =
    // 12.56 is reached at 13, and 13 + 2.56 = 15.56 at 16. A fixed grid would reach 15.12 at 15.5
    // instead.
    EXPECT_EQ(entries, (std::vector<double>{10, 13, 16, 19}));
    EXPECT_EQ(store.entries[0].duration, 2.56);
}

TEST(QJSwimAlgSimulatorTest, TurnsComeEveryLapOfStrokes) {
    struct Case {
        const char* name;
        float distributionPool;
        double sessionPool;
        double lapFactor;
        double turnEvery;
    };
    // 2 s per stroke x 20 strokes per turn / 25 m = 1.6 s/m, so a 25 m lap takes 40 s. A distribution
    // or a session without a pool length stands for a lap of 33.33 m.
    const std::vector<Case> cases = {
        {"25 m pool", 25, 25, 1.6, 40},
        {"session pool length 0", 25, 0, 1.6, 1.6 * double(33.33f)},
        {"distribution pool length 0", 0, 25, 2.0 * 20 / double(33.33f), 25 * 2.0 * 20 / double(33.33f)},
        {"both 0", 0, 0, 2.0 * 20 / double(33.33f), 40},
    };
    // The expected values use double(33.33f), since the rounding of the float is larger than the
    // 1e-9 allowed for the lap factor.
    for (const Case& c : cases) {
        swimtest::StoreDouble store;
        store.distributions[1] = distribution(1, c.distributionPool, 20);
        store.storedPoolLength = c.sessionPool;
        swimtest::Components parts;
        // Taken before take() gives the doubles away; the pointer stays usable as long as the
        // simulator that holds them.
        auto* laps = parts.laps;
        // One lap for each turn, so that a turn also sets the laps-committed bit checked below.
        laps->lapsPerTurn = {QJSwimDetectedLap{}};
        QJSwimAlgSimulator simulator(&store, parts.take());
        EXPECT_NEAR(simulator.lapFactor(), c.lapFactor, 1e-9) << c.name;
        QJSwimEntry entry;
        uint32_t committed = 0;
        for (double t = 0.25; t < 200; t += 0.25)
            committed |= simulator.feedFusion(sampleAt(t), entry);
        // The longest case has a turn about every 53.3 s, which fits three times into the 200 s
        // fed.
        ASSERT_GE(store.turns.size(), 3u) << c.name;
        for (std::size_t i = 1; i < store.turns.size(); ++i) {
            // A turn falls on the first sample past the lap time, so the spacing may exceed it by
            // up to one step of 0.25 s, never fall short of it.
            EXPECT_GT(store.turns[i] - store.turns[i - 1], c.turnEvery - 1e-6) << c.name;
            EXPECT_LE(store.turns[i] - store.turns[i - 1], c.turnEvery + 0.25 + 1e-6) << c.name;
        }
        EXPECT_NE(committed & kQJSwimAlgResultLapsCommitted, 0u) << c.name;
        // A turn the store took must also have reached the lap detector, once.
        EXPECT_EQ(laps->turns.size(), store.turns.size()) << c.name;
    }
}

TEST(QJSwimAlgSimulatorTest, LapInsertionLeavesOutTheTenthAndEleventhTurns) {
    pvtest::TemporaryRoot root; // what the settings and the daemon cache write lies below it
    SettingsScope scope;
    QJDaemonSettings::instance()->set("SimulateSwimmingLapInsertion", true);
    QJDaemonSettings::instance()->set("SimulateSwimmingStyle", 3);
    swimtest::StoreDouble store;
    // Filed under the style set above. 2 s x 20 strokes is a lap of 40 s, just under the 41 s
    // between samples.
    store.distributions[3] = distribution(3, 25, 20);
    QJSwimAlgSimulator simulator(&store, {});
    EXPECT_TRUE(simulator.lapInsertion());
    EXPECT_EQ(simulator.simulatedStyle(), 3);
    QJSwimEntry entry;
    std::vector<double> opportunities;
    for (int k = 1; k <= 23; ++k)
        simulator.feedFusion(sampleAt(41.0 * k), entry); // every sample is a turn opportunity
    std::vector<int> made;
    // Turns back from a time to the number of its opportunity, for example 492 / 41 = 12.
    for (double t : store.turns)
        made.push_back(int(std::lround(t / 41.0)));
    // The pattern repeats after eleven opportunities: nine turns are made and two left out, so 21
    // and 22 are missing as well as 10 and 11.
    EXPECT_EQ(made, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17, 18, 19, 20, 23}));
    EXPECT_EQ(store.strokes.front().style, 3);
}

TEST(QJSwimAlgSimulatorTest, AStyleSettingThatIsNoStyleIsLoggedAndFreestyleSimulated) {
    pvtest::TemporaryRoot root; // what the settings and the daemon cache write lies below it
    SettingsScope scope;
    QJDaemonSettings::instance()->set("SimulateSwimmingStyle", 9);
    // Has to exist before the simulator, which checks the style before any sample arrives.
    pvtest::LogCapture capture;
    swimtest::StoreDouble store;
    QJSwimAlgSimulator simulator(&store, {});
    EXPECT_EQ(simulator.simulatedStyle(), kQJSwimStyleFreestyle);
    EXPECT_TRUE(capture.contains("SimulateSwimmingStyle 9 is no swim style"));
}

TEST(QJSwimAlgSimulatorTest, OpenWaterPersistsEvery30SecondsAndIgnoresTurns) {
    swimtest::StoreDouble store;
    store.pool = false;
    // The same 40 s lap that gives turns in a pool, so the empty turn list at the end is due to
    // open water and not to a missing distribution.
    store.distributions[1] = distribution(1, 25, 20);
    QJSwimAlgSimulator simulator(&store, {});
    QJSwimEntry entry;
    for (double t = 1; t <= 100; t += 1)
        simulator.feedFusion(sampleAt(t), entry);
    ASSERT_EQ(store.persisted.size(), 3u);
    // The wait must exceed 30 s: after 31 the sample at 61 is exactly 30 s later and is passed
    // over, hence 62, then 93. The next would be 124, after the last sample.
    EXPECT_EQ(store.persisted[0].timestamp, 31);
    EXPECT_EQ(store.persisted[1].timestamp, 62);
    EXPECT_EQ(store.persisted[2].wallTime, sampleAt(93).wallTime);
    EXPECT_TRUE(store.turns.empty());
}

TEST(QJSwimAlgSimulatorTest, EveryFourthLapStartsASegment) {
    for (int32_t totalLaps : {0, 2, 3, 4, 7, 8}) {
        swimtest::StoreDouble store;
        store.hasEntry = true;
        store.latest.totalLaps = totalLaps;
        QJSwimAlgSimulator simulator(&store, {});
        QJSwimDetectedLap lap;
        simulator.markSegment(lap);
        // The lap being marked is one more than those already counted: 3 counted laps make it the
        // fourth and 7 the eighth, both segments.
        EXPECT_EQ(lap.segment, (totalLaps + 1) % 4 == 0) << totalLaps;
    }
    // hasEntry stays false here. That differs from an entry with 0 laps, which gave no segment in
    // the loop above.
    swimtest::StoreDouble empty;
    QJSwimAlgSimulator simulator(&empty, {});
    QJSwimDetectedLap lap;
    simulator.markSegment(lap);
    EXPECT_TRUE(lap.segment) << "the first lap, before any entry";
}

}  // namespace qj_swim_alg_simulator_tests
