// The rowing stop model and its motion detector, driven epoch by epoch through the stop-model fixture.
#include "Daemon/Motion/Workout/StopModels/QJRowingWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/Tests/StopModelFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_rowing_workout_stop_model_tests {

namespace {

using StopModelFixture::Epoch;
using StopModelFixture::Segment;
using Event = QJWorkoutStopDetectionEvent;
using Detector = QJRowingWorkoutStopModel::RowMotionDetector;

// Strokes of a rowing machine: steady stroke rate, strong strokes, a level arm.
Epoch rowing() {
    return {.heading = 0, .turn = 0, .strokeFrequency = 0.4f, .strokePower = 12, .activity2 = 12, .angeX = 0};
}
// Nothing of rowing.
Epoch resting() {
    return {.heading = 0, .turn = 0, .activity2 = 0};
}
// Strong, level strokes at an uneven rate, tier-2 class none: the newest epoch looks like rowing, the last
// four do not.
Epoch unevenStrokes(int epoch) {
    return {.heading = 0,
            .turn = 6,
            .strokeFrequency = epoch % 2 ? 0.2f : 0.5f,
            .strokePower = 12,
            .activity2 = 0,
            .angeX = 0};
}

std::vector<Segment> perEpoch(int epochs, const std::function<Epoch(int)>& epoch) {
    std::vector<Segment> segments;
    for (int i = 1; i <= epochs; ++i)
        segments.push_back({1, epoch(i)});
    return segments;
}

// Heart rate 150 for 61 epochs (the baseline), then 70: the heart-rate model stops at epoch 122.
Epoch withLowHeartRateLater(Epoch e, int epoch) {
    e.hr = epoch <= 61 ? 150 : 70;
    return e;
}

TEST(QJRowingWorkoutStopModelTests, theHeartRateStopCountsInTheWarmUpAndTheLikelyExitOnly) {
    using StartType = QJWorkoutStopModel::StartType;
    struct Case {
        const char* name;
        StartType start;
        std::function<Epoch(int)> epoch;
        uint8_t state; // at the heart-rate model's stop
        int stopEpoch; // -1: none within 140 epochs
    };
    const Case cases[] = {
        {"warm-up", QJWorkoutStopModel::kStartTypeUser, [](int) { return Epoch{}; }, 0, 122},
        {"active", QJWorkoutStopModel::kStartTypePredicted, [](int) { return Epoch{}; }, 1, -1},
        // The first full windows (epoch 12) see no rowing; rowing then keeps the exit possible as the
        // wrist turns by 6 degrees.
        {"possible exit", QJWorkoutStopModel::kStartTypePredicted,
         [](int i) {
             Epoch e = i <= 12 ? resting() : rowing();
             e.turn = 6;
             return e;
         },
         2, -1},
        // Uneven strokes: no rowing in the last four, so the exit becomes likely at epoch 59, but the
        // newest epoch still looks like rowing and holds the stop back.
        {"likely exit", QJWorkoutStopModel::kStartTypePredicted, unevenStrokes, 3, 122},
    };
    for (const Case& c : cases) {
        StopModelFixture::Driver d;
        QJRowingWorkoutStopModel model(c.start);
        auto r = d.run(model, perEpoch(121, [&](int i) { return withLowHeartRateLater(c.epoch(i), i); }));
        ASSERT_EQ(r.firstStopEpoch, -1) << c.name;
        EXPECT_EQ(model.state(), c.state) << c.name;
        r = d.run(model,
                  perEpoch(19, [&](int i) { return withLowHeartRateLater(c.epoch(121 + i), 121 + i); }));
        if (c.stopEpoch < 0) {
            EXPECT_EQ(r.firstStopEpoch, -1) << c.name;
            continue;
        }
        EXPECT_EQ(121 + r.firstStopEpoch, c.stopEpoch) << c.name;
        EXPECT_EQ(r.firstStop.reason, Event::kHeartRate) << c.name;
        EXPECT_DOUBLE_EQ(r.firstStop.timestamp, r.firstStopTime - 300) << c.name;
    }
}

TEST(QJRowingWorkoutStopModelTests, theModelStopsFromTheWarmUpOrThroughTheExitDatedBackAtMost180Seconds) {
    struct Case {
        const char* name;
        QJWorkoutStopModel::StartType start;
        Epoch epoch;
        int stopEpoch;
        double back;
    };
    const Case cases[] = {
        // Full windows from epoch 12; the 118th warm-up epoch without rowing stops.
        {"never rowed", QJWorkoutStopModel::kStartTypeUser, resting(), 12 + 117, 180},
        // Active at once; the first full windows open the exit (epoch 12), it becomes likely after 47
        // epochs and stops in the 59th.
        {"stopped rowing", QJWorkoutStopModel::kStartTypePredicted, resting(), 12 + 59, 2.56 * 59},
    };
    for (const Case& c : cases) {
        StopModelFixture::Driver d;
        QJRowingWorkoutStopModel model(c.start);
        const auto r = d.run(model, {{200, c.epoch}});
        EXPECT_EQ(r.firstStopEpoch, c.stopEpoch) << c.name;
        EXPECT_EQ(r.firstStop.reason, Event::kModelStop) << c.name;
        EXPECT_NEAR(r.firstStopTime - r.firstStop.timestamp, c.back, 1e-3) << c.name;
    }
}

TEST(QJRowingWorkoutStopModelTests, rowingEndsTheWarmUpAndReturnsFromAnExit) {
    StopModelFixture::Driver d;
    QJRowingWorkoutStopModel model(QJWorkoutStopModel::kStartTypeUser);
    // Full windows at epoch 12; the sixteenth epoch in a row with a rowing history ends the warm-up.
    d.run(model, {{26, rowing()}});
    EXPECT_EQ(model.state(), 0);
    d.run(model, {{1, rowing()}});
    EXPECT_EQ(model.state(), 1);
    // Eight epochs without rowing leave five rowing epochs in the history (the detector looks back four
    // epochs), the ninth four.
    d.run(model, {{8, resting()}});
    EXPECT_EQ(model.state(), 1);
    d.run(model, {{1, resting()}});
    EXPECT_EQ(model.state(), 2);
    // Rowing again with the arm turning by 5 degrees does not count; below 5 it does.
    d.run(model, {{15, [] {
                       Epoch e = rowing();
                       e.turn = 5;
                       return e;
                   }()}});
    EXPECT_EQ(model.state(), 2);
    d.run(model, {{1, rowing()}});
    EXPECT_EQ(model.state(), 1);
}

TEST(QJRowingWorkoutStopModelTests, aWideHeadingSpreadMakesTheExitLikelyAfter24Epochs) {
    // Active at once; the exit opens at epoch 12. A wrist swinging by 100 degrees makes it likely in the
    // 24th epoch of the episode, a still one only in the 47th.
    struct Case {
        const char* name;
        double swing;
        int likelyEpoch;
    };
    for (const Case& c : {Case{"swinging wrist", 100, 12 + 24}, Case{"still wrist", 0, 12 + 47}}) {
        StopModelFixture::Driver d;
        QJRowingWorkoutStopModel model(QJWorkoutStopModel::kStartTypePredicted);
        d.run(model, perEpoch(c.likelyEpoch - 1, [&](int i) {
                  Epoch e = resting();
                  e.heading = i % 2 ? c.swing : 0;
                  return e;
              }));
        EXPECT_EQ(model.state(), 2) << c.name;
        d.run(model, {{1, resting()}});
        EXPECT_EQ(model.state(), 3) << c.name;
    }
}

Detector::Features features(double time, int32_t tier2 = 0, float strokeFreq = 0.4f, float strokePwr = 12,
                            float machineFreq = 0, float angeX = 0) {
    return {angeX, strokeFreq, strokePwr, machineFreq, tier2, time};
}

TEST(QJRowingWorkoutStopModelTests, theMotionDetectorJudgesFourDistinctEpochs) {
    struct Case {
        const char* name;
        std::vector<Detector::Features> entries;
        bool isRow, isRowUnf;
    };
    const Case cases[] = {
        {"three entries", {features(1), features(2), features(3)}, false, false},
        {"an entry of the same time is the same epoch",
         {features(1), features(2), features(2), features(3)},
         false,
         false},
        {"steady strong level strokes", {features(1), features(2), features(3), features(4)}, true, true},
        {"classed as walking four times",
         {features(1, 1), features(2, 1), features(3, 1), features(4, 1)},
         false,
         false},
        {"classed as rowing once, strokes weak",
         {features(1, 12, 0, 0), features(2, 0, 0, 0), features(3, 0, 0, 0), features(4, 0, 0, 0)},
         true,
         false},
        {"uneven strokes",
         {features(1, 0, 0.2f), features(2, 0, 0.5f), features(3, 0, 0.2f), features(4, 0, 0.5f)},
         false,
         true},
        {"uneven strokes on a steady machine",
         {features(1, 0, 0.2f, 12, 1.5f), features(2, 0, 0.5f, 12, 1.6f), features(3, 0, 0.2f, 12, 1.5f),
          features(4, 0, 0.5f, 12, 1.6f)},
         true,
         true},
        {"a tilted arm",
         {features(1), features(2), features(3), features(4, 0, 0.4f, 12, 0, 2.1f)},
         false,
         false},
    };
    for (const Case& c : cases) {
        Detector detector;
        for (const auto& f : c.entries)
            detector.addFeatures(f);
        const auto [isRow, isRowUnf] = detector.detect();
        EXPECT_EQ(isRow, c.isRow) << c.name;
        EXPECT_EQ(isRowUnf, c.isRowUnf) << c.name;
    }
}

} // namespace

}  // namespace qj_rowing_workout_stop_model_tests
