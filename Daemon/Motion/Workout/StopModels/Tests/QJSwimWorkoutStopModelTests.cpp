// The swimming stop model, driven epoch by epoch through the stop-model fixture: each epoch carries a
// swim entry (cumulative strokes), the tier-2 class, the motion state and a turn summary at its time.
#include "Daemon/Motion/Workout/StopModels/QJSwimWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/Tests/StopModelFixture.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_swim_workout_stop_model_tests {

namespace {

using StopModelFixture::Epoch;
using StopModelFixture::Segment;
using Event = QJWorkoutStopDetectionEvent;

// strokes: the swim entry's cumulative count.
Epoch swimming(int strokes) {
    return {.heading = 0, .turn = 0, .vm = 1, .activity2 = 19, .swimStrokes = strokes, .swimStyle = 1};
}
Epoch walking(int strokes) {
    return {.heading = 0, .turn = 0, .vm = 1, .activity2 = 1, .swimStrokes = strokes, .swimStyle = 0};
}
// Posture of a swimmer (the vibration, a level arm, no turn) with the tier-2 class still undecided.
Epoch floating(int strokes, double turn = 0) {
    return {.heading = 0, .turn = turn, .vm = 5, .activity2 = 25, .swimStrokes = strokes, .swimStyle = 0};
}

// The stop count of each epoch's line, oldest first.
std::vector<int> stopCounts(const pvtest::LogCapture& capture) {
    std::vector<int> counts;
    for (const std::string& line : capture.lines())
        if (line.rfind("SwimStop,", 0) == 0)
            counts.push_back(std::stoi(line.substr(line.find(",count,") + 7)));
    return counts;
}

TEST(QJSwimWorkoutStopModelTests, eighteenEpochsThenAStopCountOf118StopTenSecondsAfterSwimming) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        int stopEpoch;
        double stopTime;
    };
    const double start = StopModelFixture::Driver::kStart;
    std::vector<Segment> swimThenWalk{{1, swimming(0)}};
    for (int i = 1; i <= 30; ++i)
        swimThenWalk.push_back({1, swimming(5 * i)});
    swimThenWalk.push_back({200, walking(150)});
    const Case cases[] = {
        // The first entry is the reference; the 18th epoch after it starts the count at 18, the 118th
        // reaches 118. Swimming was last seen with the first entry.
        {"never swam", {{200, walking(0)}}, 1 + 118, start + 10},
        // Strokes in epochs 2 to 31; the sixth walking epoch leaves too few tier-2 swim epochs and starts
        // the count, which reaches 118 a hundred epochs later.
        {"swam, then walked", swimThenWalk, 31 + 106, start + 2.56 * 30 + 10},
    };
    for (const Case& c : cases) {
        StopModelFixture::Driver d;
        QJSwimWorkoutStopModel model;
        const auto r = d.run(model, c.segments);
        EXPECT_EQ(r.firstStopEpoch, c.stopEpoch) << c.name;
        EXPECT_EQ(r.firstStop.reason, Event::kModelStop) << c.name;
        EXPECT_NEAR(r.firstStop.timestamp, c.stopTime, 1e-6) << c.name;
    }
}

TEST(QJSwimWorkoutStopModelTests, nineSwimmingLikeEpochsOfEighteenClearTheStopCount) {
    for (const int swimmingLike : {8, 9}) {
        pvtest::LogCapture capture({.category = "Workout"}, kPVLogTypeInfo);
        StopModelFixture::Driver d;
        QJSwimWorkoutStopModel model;
        // Counting from epoch 19; a sharp turn, then floating epochs, of which those from the sixth on see
        // seven undecided classes among the newest twelve and look like swimming.
        d.run(model, {{31, walking(0)}, {1, floating(0, 80)}, {5 + swimmingLike, floating(0)}});
        const auto counts = stopCounts(capture);
        ASSERT_EQ(counts.size(), size_t(31 + 1 + 5 + swimmingLike - 18));
        EXPECT_EQ(counts[31 - 19], 30) << swimmingLike; // 18 in epoch 19, one more per epoch
        EXPECT_EQ(counts[32 + 5 - 19], 36) << swimmingLike;
        EXPECT_EQ(counts.back() == 0, swimmingLike == 9) << swimmingLike;
        EXPECT_GT(counts[counts.size() - 2], 0) << swimmingLike;
    }
}

TEST(QJSwimWorkoutStopModelTests, anEpochNeedsANewSwimEntryAndEveryInputAtItsTime) {
    pvtest::LogCapture capture({.category = "Workout"}, kPVLogTypeInfo);
    struct Case {
        const char* name;
        Epoch epoch;
        const char* line; // logged for the second entry
    };
    const Case cases[] = {
        {"no tier-2 result",
         [] {
             Epoch e = walking(0);
             e.activity2 = -1;
             return e;
         }(),
         "SwimStop is unable to get tier2 data!,the last swim time is 1002.560000"},
        {"no turn summary",
         [] {
             Epoch e = walking(0);
             e.heading = NAN;
             return e;
         }(),
         "SwimStop is unable to get turn data!,the last swim time is 1002.560000"},
    };
    for (const Case& c : cases) {
        capture.clear();
        StopModelFixture::Driver d;
        QJSwimWorkoutStopModel model;
        d.run(model, {{2, c.epoch}});
        EXPECT_TRUE(capture.contains(c.line)) << c.name;
        // Nothing was counted: eighteen more epochs are needed before the first line.
        d.run(model, {{17, walking(5)}});
        EXPECT_FALSE(capture.contains("SwimStop,startTime")) << c.name;
        d.run(model, {{1, walking(5)}});
        EXPECT_TRUE(capture.contains("SwimStop,startTime")) << c.name;
    }

    // Epochs without a new swim entry (the same entry read again) are no epochs.
    capture.clear();
    StopModelFixture::Driver d;
    QJSwimWorkoutStopModel model;
    Epoch noEntry = walking(0);
    noEntry.swimStrokes = -1;
    std::vector<Segment> segments{{1, walking(0)}};
    for (int i = 0; i < 17; ++i)
        segments.insert(segments.end(), {{1, walking(0)}, {1, noEntry}});
    d.run(model, segments);
    EXPECT_FALSE(capture.contains("SwimStop,startTime"));
    d.run(model, {{1, walking(0)}});
    EXPECT_TRUE(capture.contains("SwimStop,startTime"));
}

TEST(QJSwimWorkoutStopModelTests, theModelKeepsTheProducersItReadsSwitchedOn) {
    StopModelFixture::Driver d;
    QJSwimWorkoutStopModel model;
    auto& sources = d.sources();
    // The predictor's switches of the tier-2 classifier and the turn detector.
    std::vector<bool> classifier, turnDetector;
    sources.tier2Classification().setActivationFunction([&](bool on) {
        classifier.push_back(on);
        return true;
    });
    sources.turns().setActivationFunction([&](bool on) {
        turnDetector.push_back(on);
        return true;
    });
    d.run(model, {{1, Epoch{}}}); // no entry of any stream yet
    EXPECT_TRUE(sources.swim().isActive());
    EXPECT_TRUE(d.inputs().fActivity.isActive());
    EXPECT_EQ(classifier, std::vector<bool>{true});
    EXPECT_EQ(turnDetector, std::vector<bool>{true});
}

} // namespace

}  // namespace qj_swim_workout_stop_model_tests
