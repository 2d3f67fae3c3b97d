#include "Daemon/Motion/Swimming/QJSwimTurnDetector.h"

#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"
#include "Daemon/Motion/Swimming/Tests/QJSwimAlgTestDoubles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

// A store whose dominant style and stroke counts the test scripts.
struct StyleStore : swimtest::StoreDouble {
    int32_t style = kQJSwimStyleFreestyle;
    std::function<uint32_t(double)> strokesAt = [](double) { return 0u; };
    int32_t getDominantStyle(std::size_t, double, double) const override { return style; }
    int32_t getStrokeCountAt(double t) const override { return int32_t(strokesAt(t)); }
};

// The watch turned about the vertical by yaw (rad).
QJSwimFusionInput sampleAt(double t, double yaw) {
    QJSwimFusionInput s;
    s.timestamp = t;
    s.wallTime = 1000 + t;
    s.attitude = {0.0f, 0.0f, float(std::sin(yaw / 2)), float(std::cos(yaw / 2))};
    return s;
}

// 100 Hz samples of a yaw profile; the times at which turns are reported.
std::vector<double> run(QJSwimTurnDetector& detector, StyleStore& store, double duration,
                        const std::function<double(double)>& yaw, bool twice = false) {
    std::vector<double> turns;
    for (int i = 1; i <= int(duration * 100); ++i) {
        const double t = i * 0.01;
        const QJSwimFusionInput s = sampleAt(t, yaw(t));
        for (int k = 0; k < (twice ? 2 : 1); ++k) {
            double turnTime = t;
            if (detector.detectTurn(s, store, turnTime, t))
                turns.push_back(turnTime);
        }
    }
    return turns;
}

// Still for 20 s, then a turn of `angle` over 3 s, then still; optionally a second turn at 60 s.
std::function<double(double)> turnsOf(double angle, bool second = false) {
    return [angle, second](double t) {
        auto ramp = [&](double start) { return angle * std::clamp((t - start) / 3.0, 0.0, 1.0); };
        return ramp(20.0) + (second ? ramp(60.0) : 0.0);
    };
}

TEST(QJSwimTurnDetectorTest, HeadingTurnsReportOncePerCrossing) {
    struct Case {
        const char* name;
        double angle;
        bool second;
        std::size_t turns;
    };
    const Case cases[] = {
        {"below the threshold", 1.15, false, 0}, {"above it", 1.35, false, 1},
        {"a large turn", 3.0, false, 1},         {"two turns apart", 1.35, true, 2},
        {"the other way", -1.35, false, 1},
    };
    for (const Case& c : cases) {
        QJSwimTurnDetector detector;
        StyleStore store;
        const std::vector<double> turns = run(detector, store, 90, turnsOf(c.angle, c.second));
        EXPECT_EQ(turns.size(), c.turns) << c.name;
        for (double t : turns) // reported while the turn is in the window, at the sample's time
            EXPECT_TRUE((t > 20 && t < 33) || (t > 60 && t < 73)) << c.name << " " << t;
    }
}

TEST(QJSwimTurnDetectorTest, NothingDuringWarmUp) {
    // Turning from the first sample on: the first 1000 samples only warm up; the 1000th records the
    // first direction with a change of 0.
    QJSwimTurnDetector detector;
    StyleStore store;
    const std::vector<double> turns = run(detector, store, 10.0, [](double t) { return 0.5 * t; });
    EXPECT_TRUE(turns.empty());
    ASSERT_EQ(detector.angleWindow().size(), 1u);
    EXPECT_EQ(detector.angleWindow().sum(), 0.0f);
}

TEST(QJSwimTurnDetectorTest, RepeatedSampleReportsNothing) {
    QJSwimTurnDetector once, twice;
    StyleStore store;
    const std::vector<double> a = run(once, store, 40, turnsOf(1.35));
    const std::vector<double> b = run(twice, store, 40, turnsOf(1.35), true);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a, b);
}

TEST(QJSwimTurnDetectorTest, BackstrokeBoundaryNeedsFiveStrokes) {
    struct Case {
        uint32_t strokes;
        bool turn;
    };
    for (const Case& c : {Case{5, true}, Case{4, false}}) {
        QJSwimTurnDetector detector;
        StyleStore store;
        store.strokesAt = [&c](double t) { return t <= 0 ? 0u : c.strokes; };
        const QJSwimFusionInput still = sampleAt(0, 0);
        double turnTime = -1;
        QJSwimFusionInput s = still;
        s.timestamp = 99;
        EXPECT_FALSE(detector.detectTurn(s, store, turnTime, 99)); // freestyle: no boundary
        store.style = kQJSwimStyleBackstroke;
        s.timestamp = 100;
        EXPECT_EQ(detector.detectTurn(s, store, turnTime, 100), c.turn) << c.strokes;
        if (c.turn) {
            EXPECT_DOUBLE_EQ(turnTime, 94.0);
        } else {
            EXPECT_EQ(turnTime, -1);
            // The latch still moved: staying in backstroke is no boundary, leaving it is.
            s.timestamp = 101;
            EXPECT_FALSE(detector.detectTurn(s, store, turnTime, 101));
            store.strokesAt = [](double t) { return t <= 0 ? 0u : 5u; };
            store.style = kQJSwimStyleFreestyle;
            s.timestamp = 102;
            EXPECT_TRUE(detector.detectTurn(s, store, turnTime, 102));
            EXPECT_DOUBLE_EQ(turnTime, 96.0);
        }
    }
}

TEST(QJSwimTurnDetectorTest, SlidingWindowKeepsTheLastHundred) {
    QJSwimTurn::QJSlidingWindowStats window;
    EXPECT_FALSE(window.valid());
    for (int i = 0; i < 250; ++i)
        window.addSample(i % 2 ? 0.1f : -0.3f);
    EXPECT_TRUE(window.valid());
    EXPECT_EQ(window.size(), 100u);
    EXPECT_NEAR(window.sum(), 50 * 0.1 - 50 * 0.3, 1e-5);
    EXPECT_NEAR(window.sumOfSquares(), 50 * 0.01 + 50 * 0.09, 1e-5);
}

} // namespace
