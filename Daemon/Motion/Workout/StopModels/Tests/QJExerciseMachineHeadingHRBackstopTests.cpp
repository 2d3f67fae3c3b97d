/*
 * Drives the heading and heart-rate backstop with synthetic epochs and checks in which of them it
 * reports a stop. Each run starts with a fresh backstop and makes one update per epoch, with
 * heading and statistics computed from the epoch's index, so a test shapes its whole history
 * through two callbacks. The tests of the log create their capture before the run, since the lines
 * are written during the updates.
 */
#include "Daemon/Motion/Workout/StopModels/QJExerciseMachineHeadingHRBackstop.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using Statistics = QJWorkoutStopModelHR::Statistics;

// The baseline stays at 60, so delta is the exertion change in points: -25 gives a current
// exertion of 35.
Statistics change(double delta) {
    Statistics s;
    s.baselineExertion = 60;
    s.currentExertion = 60 + delta;
    s.confidence = 1;
    return s;
}

Statistics unknownChange() {
    return Statistics{};
}

// The results of `epochs` updates; statistics and heading of epoch i (0-based) from the callbacks.
std::vector<bool> run(int epochs, const std::function<Statistics(int)>& statistics,
                      const std::function<float(int)>& heading) {
    QJExerciseMachineHeadingHRBackstop backstop;
    std::vector<bool> results;
    for (int i = 0; i < epochs; ++i)
        results.push_back(backstop.update(heading(i), statistics(i)));
    return results;
}

// Headings that alternate between 0 and spread degrees.
std::function<float(int)> sweep(float spread) {
    // Two neighbouring epochs already span the whole spread. It is not wrapped at 180: a sweep of
    // 200 is logged as 200 degrees.
    return [spread](int i) { return i % 2 ? spread : 0.0f; };
}

TEST(QJExerciseMachineHeadingHRBackstopTests, nothingUntilTheWindowIsFullThenTheNewestSixtyCount) {
    const auto results = run(
        70, [](int) { return change(-25); }, sweep(200));
    // Index 58 is the 59th update, the last one with an incomplete window.
    for (int i = 0; i < 59; ++i)
        EXPECT_FALSE(results[size_t(i)]) << "epoch " << i + 1;
    for (int i = 59; i < 70; ++i)
        EXPECT_TRUE(results[size_t(i)]) << "epoch " << i + 1;
}

TEST(QJExerciseMachineHeadingHRBackstopTests, theOldestEpochsLeaveTheWindow) {
    // 60 epochs of rising exertion, then falling: the mean of the newest 60 first falls below -20 when
    // 55 of them are falls ((5 x 25 - 55 x 25) / 60 = -20.8), in epoch 115.
    const auto results = run(
        130, [](int i) { return change(i < 60 ? 25 : -25); }, sweep(200));
    // One fall fewer is not enough: in epoch 114 the mean is (6 x 25 - 54 x 25) / 60 = -20
    // exactly.
    const auto first = std::find(results.begin(), results.end(), true);
    ASSERT_NE(first, results.end());
    EXPECT_EQ(first - results.begin() + 1, 115);
}

TEST(QJExerciseMachineHeadingHRBackstopTests, needsAWideSweepALargeDropAndMostEpochsKnown) {
    struct Case {
        const char* name;
        float spread;
        double delta;
        int known; // of the 60 epochs, the last `known` carry a change; the others are unknown
        bool stopped;
    };
    // The limits themselves do not stop: 45 / 60 is exactly 0.75, while 46 / 60 is about 0.767.
    const Case cases[] = {
        {"drop and sweep", 200, -25, 60, true},      {"sweep of exactly 180 degrees", 180, -25, 60, false},
        {"drop of exactly 20", 200, -20, 60, false}, {"45 of 60 known (fraction 0.75)", 200, -25, 45, false},
        {"46 of 60 known", 200, -25, 46, true},      {"rising exertion", 200, 25, 60, false},
    };
    for (const Case& c : cases) {
        const auto results = run(
            60, [&](int i) { return i >= 60 - c.known ? change(c.delta) : unknownChange(); },
            sweep(c.spread));
        // Only the 60th result counts, the first from a full window.
        EXPECT_EQ(results.back(), c.stopped) << c.name;
    }
}

TEST(QJExerciseMachineHeadingHRBackstopTests, lowConfidenceOrAnUnknownExertionIsNoChange) {
    pvtest::LogCapture capture({.category = "Workout"}, kPVLogTypeInfo);
    const auto results = run(
        60,
        [](int i) {
            Statistics s = change(-25);
            // The three kinds take turns, 20 epochs each, so accepting one of them by mistake
            // would raise the logged fraction from 0 to a third.
            if (i % 3 == 0)
                s.isLowConfidence = true;
            else if (i % 3 == 1)
                s.baselineExertion = -999;
            else
                s.currentExertion = -999;
            return s;
        },
        sweep(200));
    EXPECT_FALSE(results.back());
    EXPECT_TRUE(capture.contains("HRHBS,good,0.000000,eDiff,0.000000,degree,200.000000"));
    EXPECT_FALSE(capture.contains("HRHBS StopDetected"));
}

TEST(QJExerciseMachineHeadingHRBackstopTests, aStopIsLoggedWithTheSpreadAndTheMean) {
    pvtest::LogCapture capture({.category = "Workout"}, kPVLogTypeInfo);
    run(
        60, [](int) { return change(-25); }, sweep(200));
    // The run ends with the first full window, so the stop is logged once.
    EXPECT_EQ(capture.count("HRHBS StopDetected,200.000000,-25.000000"), 1u);
    EXPECT_EQ(capture.count("HRHBS,good,1.000000,eDiff,-25.000000,degree,200.000000"), 1u);
}

} // namespace
