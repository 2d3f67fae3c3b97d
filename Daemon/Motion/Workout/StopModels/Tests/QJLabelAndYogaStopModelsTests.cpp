// The undetermined-label and yoga stop models, driven epoch by epoch through the stop-model fixture.
#include "Daemon/Motion/Workout/StopModels/QJUndeterminedWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJYogaWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/Tests/StopModelFixture.h"

#include <gtest/gtest.h>

#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_label_and_yoga_stop_models_tests {

namespace {

using StopModelFixture::Epoch;
using StopModelFixture::Segment;
using Event = QJWorkoutStopDetectionEvent;

Epoch label(int32_t smoothed) {
    return {.activity2Smooth = smoothed};
}

TEST(QJUndeterminedWorkoutStopModelTests, noWorkoutStopsAtOnceAMissingLabelAfter180Seconds) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        int stopEpoch;
        double back; // s before the inputs' current time
    };
    const Case cases[] = {
        {"no workout", {{1, label(25)}, {1, label(0)}}, 2, 0},
        {"the first label only sets the reference", {{1, label(0)}, {1, label(0)}}, 2, 0},
        // 70 epochs after the first label are 179.2 s, the 71st passes 180 s.
        {"undetermined", {{200, label(25)}}, 72, 2.56 * 71},
        {"a label in between starts over",
         {{50, label(25)}, {1, label(2)}, {200, label(25)}},
         51 + 71,
         2.56 * 71},
        {"no label item", {{50, Epoch{}}, {200, label(25)}}, 50 + 72, 2.56 * 71},
    };
    for (const Case& c : cases) {
        StopModelFixture::Driver d;
        QJUndeterminedWorkoutStopModel model;
        const auto r = d.run(model, c.segments);
        EXPECT_EQ(r.firstStopEpoch, c.stopEpoch) << c.name;
        EXPECT_EQ(r.firstStop.reason, Event::kNoLabel) << c.name;
        EXPECT_NEAR(r.firstStopTime - r.firstStop.timestamp, c.back, 1e-6) << c.name;
    }
}

TEST(QJUndeterminedWorkoutStopModelTests, afterAResetTheNextLabelOnlySetsTheReference) {
    StopModelFixture::Driver d;
    QJUndeterminedWorkoutStopModel model;
    d.run(model, {{1, label(25)}});
    model.reset();
    EXPECT_EQ(d.run(model, {{1, label(0)}}).firstStopEpoch, -1);
    EXPECT_EQ(d.run(model, {{1, label(0)}}).firstStopEpoch, 1);
}

Epoch stepping(double activeTime) {
    return {.steps = activeTime > 0 ? 4 : 0, .activeTime = activeTime};
}

TEST(QJYogaWorkoutStopModelTests, thirtySixEpochsWithStepsStopDatedBackOverThem) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        int stopEpoch;
    };
    const Case cases[] = {
        {"36 stepping epochs", {{40, stepping(2)}}, 36},
        {"a still epoch starts over", {{35, stepping(2)}, {1, stepping(0)}, {40, stepping(2)}}, 72},
        // Without a step entry the last one of the past 10 s is read again (three epochs); after that
        // the inputs fail and the count neither grows nor starts over.
        {"no step entries", {{20, stepping(2)}, {8, Epoch{}}, {40, stepping(2)}}, 20 + 8 + 13},
        {"no step entries at first", {{6, Epoch{}}, {40, stepping(2)}}, 6 + 36},
    };
    for (const Case& c : cases) {
        StopModelFixture::Driver d;
        QJYogaWorkoutStopModel model;
        const auto r = d.run(model, c.segments);
        EXPECT_EQ(r.firstStopEpoch, c.stopEpoch) << c.name;
        EXPECT_EQ(r.firstStop.reason, Event::kWalkingStop) << c.name;
        EXPECT_NEAR(r.firstStopTime - r.firstStop.timestamp, 92.16, 1e-9) << c.name;
    }

    // The count starts over after a stop: the next one comes 36 epochs later.
    StopModelFixture::Driver d;
    QJYogaWorkoutStopModel model;
    std::vector<int> stops;
    for (int i = 1; i <= 80; ++i)
        if (d.run(model, {{1, stepping(2)}}).firstStopEpoch == 1)
            stops.push_back(i);
    EXPECT_EQ(stops, (std::vector<int>{36, 72}));
}

} // namespace

}  // namespace qj_label_and_yoga_stop_models_tests
