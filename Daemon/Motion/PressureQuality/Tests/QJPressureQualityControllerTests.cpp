// The barometer quality controller's transition table, driven by input sequences.
#include "Daemon/Motion/PressureQuality/QJPressureQualityController.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The fields follow the order of update's parameters, so each row of a case reads as one call.
struct Input {
    int32_t count;
    int32_t mode;
    uint16_t flags;
    float value;
};

// With -1 nothing is recorded, so the history stays empty, event 0 is not sent, and the controller
// rests in state 1.
constexpr Input start{0, 2, 0, -1}; // a workout input without a value
constexpr Input stop{0, 0, 0, -1};
// With the default count 0 and mode 2, a value of 18 or less is not recorded; cases that need
// quiet values pass a count of 1.
constexpr Input v(float value, int32_t count = 0, int32_t mode = 2, uint16_t flags = 0) {
    return {count, mode, flags, value};
}

// The latched value is that of the input which caused the last transition. After 300 grades it 3,
// the inputs 100, 200 and 10 each add one value below 275; the third completes the change to 2, so
// 10 is latched. In the last case the single 100 after the second start would move 1 to 2 if the
// water flag had survived the stop.
TEST(PressureQualityController, TransitionTable) {
    struct Case {
        const char* what;
        std::vector<Input> inputs;
        uint8_t state;
        float latched;
    } cases[] = {
        {"nothing before a workout", {}, 0, -1},
        {"a workout input starts it", {start}, 1, -1},
        {"mode 0 never starts it", {v(100, 1, 0)}, 0, -1},
        {"three values of 100 grade it 2", {start, v(100), v(100), v(100)}, 2, 100},
        {"two values of 100 do not", {start, v(100), v(100)}, 1, -1},
        {"one value of 300 grades it 3", {start, v(300)}, 3, 300},
        {"a value of 54 is not middle", {start, v(54), v(54), v(54)}, 1, -1},
        {"three values of 10 with steps go back to 1",
         {start, v(100), v(100), v(100), v(10, 1), v(10, 1), v(10, 1)},
         1,
         10},
        {"from 2 a value of 300 grades it 3", {start, v(100), v(100), v(100), v(300)}, 3, 300},
        {"from 3 three values below 275 grade it 2", {start, v(300), v(100), v(200), v(10, 1)}, 2, 10},
        {"from 3 two values below 275 do not", {start, v(300), v(100), v(200)}, 3, 300},
        {"bit 12 moves 1 to 2 on the next value", {start, v(20, 0, 2, 0x1000)}, 2, 20},
        {"bit 12 stays latched and blocks the way back to 1",
         {start, v(20, 0, 2, 0x1000), v(10, 1), v(10, 1), v(10, 1)},
         2,
         20},
        {"mode 0 in state 2 resets", {start, v(100), v(100), v(100), stop}, 0, -1},
        {"mode 0 in state 3 resets", {start, v(300), stop}, 0, -1},
        {"after a reset the flag is clear",
         {start, v(20, 0, 2, 0x1000), stop, start, v(100), v(10, 1), v(10, 1), v(10, 1)},
         1,
         -1},
    };
    // Each case gets a new controller, so no history, grade or water flag carries over from the
    // case before.
    for (const Case& c : cases) {
        QJPressureQualityController controller;
        for (const Input& i : c.inputs)
            controller.update(i.count, i.mode, i.flags, i.value);
        EXPECT_EQ(controller.currentState(), c.state) << c.what;
        // fResult is a separate copy written by the actions, so it is checked beside the machine's
        // own state; the two must agree after every sequence.
        EXPECT_EQ(controller.fResult, c.state) << c.what;
        EXPECT_EQ(controller.fLatchedValue, c.latched) << c.what;
    }
}

// The history is private, so whether a value was recorded is judged from the grade it leads to.
TEST(PressureQualityController, WhichValuesAreRecorded) {
    // Three such values in state 2 (from three values of 100) go back to 1 only when recorded.
    struct Case {
        const char* what;
        Input input;
        bool recorded;
    } cases[] = {
        {"10 with count 0 and mode 2", v(10, 0, 2), false},
        {"10 with count 1", v(10, 1, 2), true},
        {"10 with mode 6", v(10, 0, 6), true},
        {"-1 with steps", v(-1, 5, 6), false},
        {"19 without steps", v(19, 0, 2), true},
    };
    // The input is repeated three times because going back to 1 takes three quiet values. For 10
    // in mode 6 the count is 0, but the mode alone lets it in; the switch from mode 2 to 6 causes
    // no transition of its own.
    for (const Case& c : cases) {
        QJPressureQualityController controller;
        for (const Input& i : {start, v(100), v(100), v(100), c.input, c.input, c.input})
            controller.update(i.count, i.mode, i.flags, i.value);
        // 19 is recorded but not low: still 2.
        const bool low = c.input.value <= 18 && c.input.value != -1;
        // A 2 is expected both for values left out and for recorded ones above 18, so this check
        // cannot tell those apart; the sequence from state 3 below does so for 19.
        EXPECT_EQ(controller.fResult, c.recorded && low ? 1 : 2) << c.what;
    }
    // 19 recorded: three of them are middle-free but below 275, so from 3 they grade it 2.
    QJPressureQualityController fromThree;
    for (const Input& i : {start, v(300), v(19), v(19), v(19)})
        fromThree.update(i.count, i.mode, i.flags, i.value);
    // Had the 19s been left out, the history would have stayed empty after the 300 and the grade
    // would still be 3.
    EXPECT_EQ(fromThree.fResult, 2);
}

// The thresholds at their edges (values with steps, so that quiet ones are recorded).
TEST(PressureQualityController, GradeBoundaries) {
    // The third of these enters state 2 and empties the history, so the values that follow in a
    // case are counted without them.
    const Input m1 = v(100, 1), m2 = v(100, 1), m3 = v(100, 1); // three moderate values: state 2
    // The edges differ in kind: 18 still counts as quiet, 54 is not yet moderate, and 275 is
    // already high. Moderate values need not be consecutive: 100, 10, 100, 10, 100 has three among
    // the newest five. Quiet ones must be the newest three, so a single 18.5 between two 18s
    // blocks the return to 1. In the last case mode 6 matches no row in state 3 and -1 is not
    // recorded, so nothing happens.
    struct Case {
        const char* what;
        std::vector<Input> inputs;
        uint8_t grade;
    } cases[] = {
        {"18, 18, 18 in state 2 grade it 1", {start, m1, m2, m3, v(18, 1), v(18, 1), v(18, 1)}, 1},
        {"18, 18.5, 18 in state 2 do not", {start, m1, m2, m3, v(18, 1), v(18.5f, 1), v(18, 1)}, 2},
        {"two quiet values in state 2 are not enough", {start, m1, m2, m3, v(18, 1), v(18, 1)}, 2},
        {"exactly 275 in state 1 grades it 3", {start, v(275, 1)}, 3},
        {"274.9 in state 1 does not", {start, v(274.9f, 1)}, 1},
        {"exactly 275 in state 2 grades it 3", {start, m1, m2, m3, v(275, 1)}, 3},
        {"54, 100, 100 in state 1 stay 1", {start, v(54, 1), v(100, 1), v(100, 1)}, 1},
        {"54.5, 100, 100 in state 1 grade it 2", {start, v(54.5f, 1), v(100, 1), v(100, 1)}, 2},
        {"100, 10, 100, 10, 100 in state 1 grade it 2",
         {start, v(100, 1), v(10, 1), v(100, 1), v(10, 1), v(100, 1)},
         2},
        {"300, then 100, 100 stay 3", {start, v(300, 1), v(100, 1), v(100, 1)}, 3},
        {"300, then 100, 100, 100 grade it 2", {start, v(300, 1), v(100, 1), v(100, 1), v(100, 1)}, 2},
        {"300, then 100, 100, 300 stay 3", {start, v(300, 1), v(100, 1), v(100, 1), v(300, 1)}, 3},
        {"water in state 2 keeps quiet values from grading it 1",
         {start, m1, m2, m3, v(18, 1, 2, 0x1000), v(18, 1), v(18, 1), v(18, 1)},
         2},
        {"a workout ended in 3 starts the next at 1", {start, v(300, 1), stop, start}, 1},
        {"another session type changes nothing", {start, v(300, 1), v(-1, 0, 6)}, 3},
    };
    for (const Case& c : cases) {
        QJPressureQualityController controller;
        for (const Input& i : c.inputs)
            controller.update(i.count, i.mode, i.flags, i.value);
        EXPECT_EQ(controller.fResult, c.grade) << c.what;
    }
}

TEST(PressureQualityController, LogsEachResultChange) {
    // The controller logs its changes at debug level, so the capture is opened at that level,
    // before the first update.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJPressureQualityController controller;
    // Three inputs give three transitions: 0 to 1 at the start, 1 to 3 on the 300, and 3 to 0 at
    // the stop.
    for (const Input& i : {start, v(300), stop})
        controller.update(i.count, i.mode, i.flags, i.value);
    // The whole list is compared, so an extra line in this category fails too. The left number is
    // the old fResult and the right one the machine's new state, which pins two orders: the
    // machine moves before it runs the action, and the action logs before it stores the result.
    EXPECT_EQ(log.lines(pvtest::LogFilter{.category = "Pressure"}),
              (std::vector<std::string>{"PressureQualityController::setResult::0 => 1",
                                        "PressureQualityController::setResult::1 => 3",
                                        "PressureQualityController::reset::3 => 0"}));
}

} // namespace
