// The stationary-cycle and stair-stepper stop models, driven epoch by epoch through the stop-model
// fixture.
#include "Daemon/Motion/Workout/StopModels/QJStairStepperWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJStationaryCycleStopModel.h"
#include "Daemon/Motion/Workout/StopModels/Tests/StopModelFixture.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_machine_stop_models_tests {

namespace {

using StopModelFixture::Epoch;
using StopModelFixture::Segment;
using Event = QJWorkoutStopDetectionEvent;

using Factory = std::function<std::unique_ptr<QJWorkoutStopModel>()>;
const Factory kCycle = [] { return std::make_unique<QJStationaryCycleStopModel>(); };
const Factory kStair = [] { return std::make_unique<QJStairStepperWorkoutStopModel>(); };

// A steady ride or climb: heading and turn angle still, machine running at 1 Hz.
Epoch steady() {
    return {.steps = 0, .heading = 0, .turn = 0, .vm = 1, .machineFrequency = 1};
}
Epoch with(Epoch e, const std::function<void(Epoch&)>& change) {
    change(e);
    return e;
}

// Warm-up (the first epoch with a full heading window is the 12th, the 71st steady one after it ends the
// warm-up at epoch 82), then a turn of 20 degrees opens a possible exit at epoch 83.
std::vector<Segment> warmUpThenTurn() {
    return {{82, steady()}, {1, with(steady(), [](Epoch& e) { e.turn = 20; })}};
}

// Epochs of the episode that count for nothing: a turn angle of 6 degrees (no early return, no quiet
// riding), a vibration that is neither still nor pedalling, an idle stair machine.
Epoch neutral() {
    return {.steps = 0, .heading = 0, .turn = 6, .vm = 0.3f, .machineFrequency = 0};
}

// An exit episode whose exit test first passes in episode epoch `exitAt`: in the cycle model 18
// epochs of a still wrist of which the last 12 see a heading of 120 degrees in the window; in the stair
// model the first epoch with heading evidence (the idle machine counts in every epoch).
std::vector<Segment> exitPassingAt(int exitAt) {
    Epoch still = with(neutral(), [](Epoch& e) { e.vm = 0.05f; });
    Epoch swing = with(still, [](Epoch& e) { e.heading = 120; });
    auto segments = warmUpThenTurn();
    segments.push_back({exitAt - 18, neutral()});
    segments.push_back({6, still});
    segments.push_back({1, swing});
    segments.push_back({11, still});
    segments.push_back({5, still});
    return segments;
}
std::vector<Segment> stairExitPassingAt(int exitAt) {
    auto segments = warmUpThenTurn();
    const Epoch idle = with(neutral(), [](Epoch& e) { e.vm = 1; });
    segments.push_back({exitAt - 1, idle});
    segments.push_back({1, with(idle, [](Epoch& e) { e.heading = 120; })});
    segments.push_back({60, idle});
    return segments;
}

TEST(QJMachineStopModelsTests, aStopOfTheMachineIsDatedBeforeTheEpisodeAtMost180SecondsBack) {
    struct Case {
        const char* name;
        Factory model;
        std::vector<Segment> segments;
        int stopEpoch;
        double back; // s before the inputs' current time
    };
    const Case cases[] = {
        {"cycle, stop in episode epoch 60", kCycle, exitPassingAt(59), 83 + 60, 2.56 * 60 + 20},
        {"cycle, stop in episode epoch 62", kCycle, exitPassingAt(61), 83 + 62, 2.56 * 62 + 20},
        {"cycle, stop in episode epoch 63", kCycle, exitPassingAt(62), 83 + 63, 180},
        {"stair, stop in episode epoch 60", kStair, stairExitPassingAt(59), 83 + 60, 2.56 * 60 + 20},
        {"stair, stop in episode epoch 63", kStair, stairExitPassingAt(62), 83 + 63, 180},
        {"stair, an exit test passing early waits for 51 epochs", kStair, stairExitPassingAt(30), 83 + 51,
         2.56 * 51 + 20},
    };
    for (const Case& c : cases) {
        StopModelFixture::Driver d;
        auto model = c.model();
        const auto r = d.run(*model, c.segments);
        EXPECT_EQ(r.firstStopEpoch, c.stopEpoch) << c.name;
        EXPECT_EQ(r.firstStop.reason, Event::kModelStop) << c.name;
        EXPECT_NEAR(r.firstStopTime - r.firstStop.timestamp, c.back, 1e-3) << c.name;
    }
}

// Heart rate 150 for 61 epochs gives a baseline exertion of 69.7 %; 100 then is a drop of 41 points,
// 70 a low exertion that stops the heart-rate model after 61 more epochs.
Epoch heartRate(Epoch e, int epoch, double after) {
    e.hr = epoch <= 61 ? 150 : after;
    return e;
}

TEST(QJMachineStopModelsTests, theHeartRateStopIsPassedOnBeforeTheHeadingWindowFills) {
    for (const auto& [name, model] : {std::pair{"cycle", kCycle}, std::pair{"stair", kStair}}) {
        std::vector<Segment> segments;
        for (int i = 1; i <= 130; ++i)
            segments.push_back({1, heartRate(Epoch{}, i, 70)}); // no turn summaries: no heading window
        StopModelFixture::Driver d;
        auto m = model();
        const auto r = d.run(*m, segments);
        EXPECT_EQ(r.firstStopEpoch, 122) << name;
        EXPECT_EQ(r.firstStop.reason, Event::kHeartRate) << name;
        EXPECT_DOUBLE_EQ(r.firstStop.timestamp, r.firstStopTime - 300) << name;
    }
}

TEST(QJMachineStopModelsTests, theBackstopIsFedOnlyFromAFullHeadingWindowAndStopsNow) {
    for (const auto& [name, model] : {std::pair{"cycle", kCycle}, std::pair{"stair", kStair}}) {
        std::vector<Segment> segments;
        for (int i = 1; i <= 140; ++i) {
            Epoch e = heartRate(Epoch{.steps = 0, .vm = 1}, i, 100);
            if (i > 61) // turns from epoch 62: the window is full at 73, the backstop's at 132
                e.heading = i % 2 ? 200 : 0;
            segments.push_back({1, e});
        }
        StopModelFixture::Driver d;
        auto m = model();
        const auto r = d.run(*m, segments);
        EXPECT_EQ(r.firstStopEpoch, 132) << name;
        EXPECT_EQ(r.firstStop.reason, Event::kHeadingBackstop) << name;
        EXPECT_DOUBLE_EQ(r.firstStop.timestamp, r.firstStopTime) << name;
    }
}

TEST(QJMachineStopModelsTests, theCycleModelStaysInTheLikelyExitWhileTheExertionIsFarBelowItsBaseline) {
    // The exit becomes likely in episode epoch 30 (epoch 113); quiet riding from then returns to active
    // in its eighteenth epoch, unless the heart rate has fallen from 150 (the baseline) to 100.
    for (const bool dropped : {false, true}) {
        auto segments = exitPassingAt(30);
        segments.pop_back();
        segments.push_back({40, {.steps = 0, .heading = 0, .turn = 2, .vm = 1}});
        std::vector<Segment> epochs;
        int epoch = 0;
        for (const Segment& s : segments)
            for (int i = 0; i < s.count; ++i)
                epochs.push_back(
                    {1, with(s.epoch, [&](Epoch& e) { e.hr = dropped && ++epoch > 113 ? 100 : 150; })});
        StopModelFixture::Driver d;
        QJStationaryCycleStopModel model;
        const auto r = d.run(model, epochs);
        if (dropped) {
            EXPECT_EQ(r.firstStopEpoch, 83 + 51);
            EXPECT_NEAR(r.firstStopTime - r.firstStop.timestamp, 2.56 * 51 + 20, 1e-3);
        } else {
            EXPECT_EQ(r.firstStopEpoch, -1);
            EXPECT_EQ(model.state(), 1);
        }
    }
}

TEST(QJMachineStopModelsTests, theStairExitEvidenceTakesAFallingHeartRateWithoutABaselineAsADrop) {
    // The machine keeps running through the episode and the wrist turns once (episode epoch 24): only
    // exertion evidence in each epoch makes the exit likely then. Heart rate from epoch 50 on leaves the
    // history below the 61 entries of a baseline.
    struct Case {
        const char* name;
        double fall;       // beats per minute per epoch
        double confidence; //
        uint8_t state;     // after episode epoch 24
    };
    const Case cases[] = {
        {"falling by 1 a minute per epoch", 1, 1, 3},
        {"steady", 0, 1, 2},
        {"falling, confidence 0.7", 1, 0.7, 2},
    };
    for (const Case& c : cases) {
        auto segments = warmUpThenTurn();
        const Epoch running = with(steady(), [](Epoch& e) { e.turn = 6; });
        segments.push_back({23, running});
        segments.push_back({1, with(running, [](Epoch& e) { e.heading = 120; })});
        std::vector<Segment> epochs;
        int epoch = 0;
        for (const Segment& s : segments)
            for (int i = 0; i < s.count; ++i)
                epochs.push_back({1, with(s.epoch, [&](Epoch& e) {
                                      if (++epoch >= 50) {
                                          e.hr = 160 - c.fall * (epoch - 50);
                                          e.hrConfidence = c.confidence;
                                      }
                                  })});
        StopModelFixture::Driver d;
        QJStairStepperWorkoutStopModel model;
        d.run(model, epochs);
        EXPECT_EQ(model.state(), c.state) << c.name;
    }
}

// The "on" field of each epoch's stair line, oldest first.
std::vector<int> machineOn(const pvtest::LogCapture& capture) {
    std::vector<int> on;
    for (const std::string& line : capture.lines()) {
        if (line.rfind("StairStop,", 0) != 0)
            continue;
        const auto at = line.find(",on,");
        on.push_back(std::stoi(line.substr(at + 4)));
    }
    return on;
}

TEST(QJMachineStopModelsTests, theStairMachineRunsOnSteadyFrequenciesOrFourStepEpochs) {
    struct Case {
        const char* name;
        std::function<Epoch(int)> epoch; // of the full-window epoch i, from 0
        std::vector<int> on;             // for the first full-window epochs
    };
    const float cycleOfFour[] = {1.0f, 1.1f, 1.2f, 1.3f};
    const Case cases[] = {
        {"frequencies 1.0 to 1.3",
         [&](int i) { return with(steady(), [&](Epoch& e) { e.machineFrequency = cycleOfFour[i % 4]; }); },
         {0, 0, 0, 1, 1, 1, 1, 1}},
        {"a 0 among the frequencies",
         [&](int i) { return with(steady(), [&](Epoch& e) { e.machineFrequency = i % 4 == 2 ? 0 : 1; }); },
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"an idle machine with steps in every epoch",
         [](int) {
             return with(steady(), [](Epoch& e) {
                 e.machineFrequency = 0;
                 e.steps = 3;
             });
         },
         {0, 0, 0, 1, 1, 1, 1, 1}},
        {"an idle machine, the wearer on the rails",
         [](int) {
             return with(steady(), [](Epoch& e) {
                 e.machineFrequency = 0;
                 e.arm = 3;
             });
         },
         {0, 0, 0, 1, 1, 1, 1, 1}},
        {"one running epoch lasts four",
         [](int i) {
             return with(steady(), [&](Epoch& e) {
                 e.machineFrequency = 0;
                 e.steps = i < 4 ? 3 : 0;
             });
         },
         {0, 0, 0, 1, 1, 1, 1, 0}},
        {"a turn of 15.5 degrees",
         [](int) { return with(steady(), [](Epoch& e) { e.turn = 15.5; }); },
         {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture capture({.category = "Workout"}, kPVLogTypeInfo);
        std::vector<Segment> segments{{11, steady()}};
        for (int i = 0; i < int(c.on.size()); ++i)
            segments.push_back({1, c.epoch(i)});
        StopModelFixture::Driver d;
        QJStairStepperWorkoutStopModel model;
        d.run(model, segments);
        EXPECT_EQ(machineOn(capture), c.on) << c.name;
    }
}

TEST(QJMachineStopModelsTests, aPossibleExitOpensOnATurnAndInTheStairModelOnADrop) {
    struct Case {
        const char* name;
        Factory model;
        Epoch opener;
        uint8_t state; // after the opening epoch
    };
    const Case cases[] = {
        {"cycle, turn of 15.5 degrees", kCycle, with(steady(), [](Epoch& e) { e.turn = 15.5; }), 2},
        {"cycle, turn of 14.5 degrees", kCycle, with(steady(), [](Epoch& e) { e.turn = 14.5; }), 1},
        {"stair, turn of 15.5 degrees", kStair, with(steady(), [](Epoch& e) { e.turn = 15.5; }), 2},
        {"stair, turn of 14.5 degrees", kStair, with(steady(), [](Epoch& e) { e.turn = 14.5; }), 1},
    };
    for (const Case& c : cases) {
        StopModelFixture::Driver d;
        auto model = c.model();
        d.run(*model, {{82, steady()}});
        auto& machine = static_cast<QJExerciseMachineStopModel&>(*model);
        EXPECT_EQ(machine.state(), 1) << c.name;
        d.run(*model, {{1, c.opener}});
        EXPECT_EQ(machine.state(), c.state) << c.name;
    }

    // A drop of 41 points in the exertion: the stair model opens an exit, the cycle model does not.
    for (const auto& [name, model, state] :
         {std::tuple{"cycle", kCycle, 1}, std::tuple{"stair", kStair, 2}}) {
        StopModelFixture::Driver d;
        auto m = model();
        std::vector<Segment> segments;
        for (int i = 1; i <= 90; ++i)
            segments.push_back({1, heartRate(steady(), i, i <= 89 ? 150 : 100)});
        d.run(*m, segments);
        EXPECT_EQ(static_cast<QJExerciseMachineStopModel&>(*m).state(), state) << name;
    }
}

} // namespace

}  // namespace qj_machine_stop_models_tests
