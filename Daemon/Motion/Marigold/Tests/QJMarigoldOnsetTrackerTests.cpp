// The onset tracker on the virtual clock, with HRmin 65 and HRmax 180: the candidate bands in and out of a
// session, the scaling by how late a candidate came, the window of answers, the 90 bpm cap, the fallback,
// the rapid-change guard, and the state it starts from.
#include "Daemon/Motion/Marigold/QJMarigoldOnsetTracker.h"

#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_marigold_onset_tracker_tests {

namespace {

using Event = QJMotionStateMediator_Type::WorkoutEvent;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr int32_t kWorkoutWalking = 1; // activity 4: confidence 0.7
constexpr int32_t kWorkoutCycling = 3; // activity 6: confidence 0.3

class MarigoldOnsetTracker : public pvtest::VirtualClockTest {
protected:
    MarigoldOnsetTracker() {
        fMetrics.hrmin = 65;
        fMetrics.hrmax = 180;
    }
    // A platform sample now (measured, mode 1).
    QJMarigoldData sample(double rate, double confidence) const {
        QJMarigoldData s;
        s.dataSource = 3;
        s.interpolation = 2;
        s.heartRate = rate;
        s.confidence = confidence;
        s.timestamp = 5000;
        s.startTime = PVAbsoluteTimeGetCurrent();
        s.mode = 1;
        return s;
    }
    void event(QJMarigoldOnsetTracker& t, int32_t kind, int32_t workoutType) const {
        Event e;
        e.eventType = kind;
        e.workoutType = workoutType;
        e.eventTime = PVAbsoluteTimeGetCurrent();
        t.feedWorkoutEvent(e);
    }
    std::unique_ptr<QJMarigoldOnsetTracker> make() const {
        return std::make_unique<QJMarigoldOnsetTracker>(&fMetrics, 90, 300);
    }
    QJBodyMetrics fMetrics;
};

TEST_F(MarigoldOnsetTracker, StartsWithNoCandidateAndItsTwoNumbers) {
    auto t = make();
    EXPECT_EQ(t->window(), 90);
    EXPECT_EQ(t->lookBack(), 300);
    EXPECT_FALSE(t->haveOnset());
    EXPECT_TRUE(t->validDeltaHR());
    EXPECT_FALSE(t->inSession());
    EXPECT_EQ(t->onsetReason(), -1);
    EXPECT_EQ(t->minCandidate().heartRate, kInfinity);
    EXPECT_EQ(t->minCandidate().startTime, -kInfinity);
    EXPECT_EQ(t->persistedOnset().heartRate, kInfinity);
    EXPECT_EQ(t->lastUsedOnset(), DBL_MAX);
    EXPECT_EQ(t->lastDeltaHeartRate(), 0);
}

TEST_F(MarigoldOnsetTracker, CandidateBandsInAndOutOfASession) {
    const struct {
        bool inSession;
        double rate, confidence;
        bool candidate;
    } cases[] = {
        // Out of session: 40 to 90 bpm (99.5 capped at 90), confidence above 0.7.
        {false, 41, 0.8, true},
        {false, 89, 0.8, true},
        {false, 90, 0.8, false},
        {false, 40, 0.8, false},
        {false, 60, 0.7, false},
        // In session: 40 to 104 above 0.7, or 60 to 88 (0.8 x 65 + 0.2 x 180) at any confidence.
        {true, 41, 0.8, true},
        {true, 103, 0.8, true},
        {true, 104, 0.8, false},
        {true, 40, 0.8, false},
        {true, 61, 0.5, true},
        {true, 87, 0.5, true},
        {true, 88, 0.5, false},
        {true, 60, 0.5, false},
    };
    for (const auto& c : cases) {
        auto t = make();
        if (c.inSession)
            event(*t, QJMotionStateMediator_Type::kEventStart, kWorkoutCycling);
        t->pushMarigoldData(sample(c.rate, c.confidence));
        EXPECT_EQ(t->haveOnset(), c.candidate)
            << (c.inSession ? "in " : "out ") << c.rate << " " << c.confidence;
        clock.advance(40); // apart by more than the delta check's 30 s
    }
}

TEST_F(MarigoldOnsetTracker, ScalingByHowLateTheCandidateCame) {
    // Seen before the start: exp(-0.11). The first workout of the device caps at 90 first.
    auto t = make();
    t->pushMarigoldData(sample(80, 0.9));
    clock.advance(100);
    event(*t, QJMotionStateMediator_Type::kEventStart, kWorkoutWalking);
    QJMarigoldData onset;
    EXPECT_TRUE(t->getOnsetMarigold(onset));
    EXPECT_DOUBLE_EQ(onset.heartRate, 80 * std::exp(-0.11));
    EXPECT_EQ(t->onsetReason(), 0);
    // Seen 60 s into the session: exp(-0.0031 x 60 - 0.11).
    clock.advance(60);
    t->pushMarigoldData(sample(70, 0.9));
    EXPECT_TRUE(t->getOnsetMarigold(onset));
    EXPECT_DOUBLE_EQ(onset.heartRate, 70 * std::exp(-0.0031 * 60 - 0.11));
    // Answers only during the first 90 s, even while the session goes on.
    clock.advance(29);
    EXPECT_TRUE(t->getOnsetMarigold(onset));
    clock.advance(2);
    EXPECT_FALSE(t->getOnsetMarigold(onset));

    // A candidate dated 90 s or more after the start: exp(-0.389); one above 90 bpm is capped first.
    auto late = make();
    event(*late, QJMotionStateMediator_Type::kEventStart, kWorkoutCycling);
    QJMarigoldData s = sample(100, 0.9);
    s.startTime += 120;
    late->pushMarigoldData(s);
    ASSERT_TRUE(late->haveOnset());
    EXPECT_TRUE(late->getOnsetMarigold(onset));
    EXPECT_DOUBLE_EQ(onset.heartRate, 90 * std::exp(-0.389));
}

TEST_F(MarigoldOnsetTracker, WithoutACandidateTheMinimumHeartRate) {
    auto t = make();
    event(*t, QJMotionStateMediator_Type::kEventStart, kWorkoutWalking);
    QJMarigoldData onset;
    EXPECT_TRUE(t->getOnsetMarigold(onset));
    EXPECT_EQ(onset.heartRate, 65);
    EXPECT_EQ(onset.dataSource, 1);
    EXPECT_EQ(onset.startTime, PVAbsoluteTimeGetCurrent());
    EXPECT_EQ(t->onsetReason(), 3);
    // Once answered from a candidate, the fallback is the smaller of that and the minimum.
    t->pushMarigoldData(sample(60, 0.9));
    EXPECT_TRUE(t->getOnsetMarigold(onset));
    const double used = onset.heartRate;
    EXPECT_LT(used, 65);
    clock.advance(400);
    event(*t, QJMotionStateMediator_Type::kEventStop, 0); // a long session forgets the candidate
    clock.advance(10);
    event(*t, QJMotionStateMediator_Type::kEventStart, kWorkoutWalking);
    EXPECT_FALSE(t->haveOnset());
    EXPECT_TRUE(t->getOnsetMarigold(onset));
    EXPECT_EQ(onset.heartRate, used);
    EXPECT_EQ(t->onsetReason(), 3);
}

TEST_F(MarigoldOnsetTracker, ARapidChangeDisarmsUntilAGapOrASessionEvent) {
    auto t = make();
    t->pushMarigoldData(sample(70, 0.9));
    EXPECT_TRUE(t->haveOnset());
    clock.advance(2);
    t->pushMarigoldData(sample(90, 0.9)); // 10 bpm a second
    EXPECT_FALSE(t->validDeltaHR());
    EXPECT_DOUBLE_EQ(t->lastDeltaHeartRate(), 10);
    // Errors, other modes and rates below 40 leave the delta check alone.
    QJMarigoldData error = sample(50, 0.9);
    error.error = true;
    QJMarigoldData mode = sample(50, 0.9);
    mode.mode = 2;
    for (const QJMarigoldData& s : {error, mode, sample(39, 0.9)}) {
        clock.advance(40);
        t->pushMarigoldData(s);
        EXPECT_FALSE(t->validDeltaHR());
    }
    clock.advance(1);
    t->pushMarigoldData(sample(60, 0.9)); // 121 s after the last sample that passed the check
    EXPECT_TRUE(t->validDeltaHR()) << "a sample 30 s or more after the last one re-arms";
    // A start within 300 s of the rapid change forgets the candidate.
    event(*t, QJMotionStateMediator_Type::kEventStart, kWorkoutWalking);
    EXPECT_FALSE(t->haveOnset());
    EXPECT_TRUE(t->validDeltaHR());
}

TEST_F(MarigoldOnsetTracker, TheNinetyBeatCapFollowsThePreviousSession) {
    // The previous session's length and the gap since it ended decide whether a candidate above 90 bpm
    // is capped before scaling: a first session, a gap of more than an hour, or a previous session
    // shorter than 300 s cap it.
    const struct {
        const char* name;
        double previousLength; // s; negative: no previous session
        double gap;            // s from the previous stop to this start
        bool capped;
    } cases[] = {
        {"first session of the device", -1, 0, true},
        {"a long session ended a minute ago", 400, 60, false},
        {"a long session ended just within the hour", 400, 3599, false},
        {"a long session ended more than an hour ago", 400, 3601, true},
        {"a short session ended a minute ago", 200, 60, true},
    };
    for (const auto& c : cases) {
        auto t = make();
        if (c.previousLength >= 0) {
            event(*t, QJMotionStateMediator_Type::kEventStart, kWorkoutWalking);
            clock.advance(c.previousLength);
            event(*t, QJMotionStateMediator_Type::kEventStop, 0);
        }
        clock.advance(c.gap);
        event(*t, QJMotionStateMediator_Type::kEventStart, kWorkoutWalking);
        t->pushMarigoldData(sample(100, 0.9)); // an in-session candidate: above 0.7, below 104
        ASSERT_TRUE(t->haveOnset()) << c.name;
        QJMarigoldData onset;
        EXPECT_TRUE(t->getOnsetMarigold(onset)) << c.name;
        EXPECT_DOUBLE_EQ(onset.heartRate, (c.capped ? 90 : 100) * std::exp(-0.11)) << c.name;
        EXPECT_EQ(t->onsetReason(), 0) << c.name;
        clock.advance(40);
    }
}

TEST_F(MarigoldOnsetTracker, WhatACandidateSurvivesUntilTheNextStart) {
    // A candidate taken between workouts is kept by a start at most lookBack after it, unless the heart
    // rate jumped within lookBack of the start; a session longer than 300 s forgets it at its stop.
    const struct {
        const char* name;
        double startAfter; // s from the candidate to the start
        bool jump;         // a rapid change between the two
        bool kept;
    } cases[] = {
        {"a start 100 s later", 100, false, true},
        {"a start 300 s later", 300, false, true},
        {"a start 301 s later", 301, false, false},
        {"a start 100 s later after a jump", 100, true, false},
    };
    for (const auto& c : cases) {
        auto t = make();
        t->pushMarigoldData(sample(70, 0.9));
        ASSERT_TRUE(t->haveOnset()) << c.name;
        if (c.jump) {
            clock.advance(2);
            t->pushMarigoldData(sample(95, 0.9));
            ASSERT_FALSE(t->validDeltaHR()) << c.name;
            clock.advance(c.startAfter - 2);
        } else {
            clock.advance(c.startAfter);
        }
        event(*t, QJMotionStateMediator_Type::kEventStart, kWorkoutWalking);
        EXPECT_EQ(t->haveOnset(), c.kept) << c.name;
        EXPECT_EQ(t->minCandidate().heartRate, c.kept ? 70 : kInfinity) << c.name;
        clock.advance(40);
    }
    // After a short session the candidate survives into the next one; after a long one it does not.
    for (double length : {200.0, 301.0}) {
        auto t = make();
        event(*t, QJMotionStateMediator_Type::kEventStart, kWorkoutWalking);
        t->pushMarigoldData(sample(70, 0.9));
        ASSERT_TRUE(t->haveOnset());
        clock.advance(length);
        event(*t, QJMotionStateMediator_Type::kEventStop, 0);
        EXPECT_EQ(t->haveOnset(), length < 300) << length;
        clock.advance(40);
    }
}

TEST_F(MarigoldOnsetTracker, AWithdrawnPredictionEndsOnlyTheSessionItBegan) {
    using M = QJMotionStateMediator_Type;
    // A prediction, then none: the session ends, so candidates are taken out of session again and the
    // next start opens its own window.
    for (int32_t none : {0, 26}) {
        auto t = make();
        event(*t, M::kEventUpdate, 2);
        ASSERT_TRUE(t->inSession());
        clock.advance(30);
        event(*t, M::kEventUpdate, none);
        EXPECT_FALSE(t->inSession()) << none;
        clock.advance(600);
        t->pushMarigoldData(sample(70, 0.9));
        EXPECT_TRUE(t->haveOnset()) << "an out-of-session candidate again, " << none;
        clock.advance(10);
        event(*t, M::kEventStart, kWorkoutWalking);
        QJMarigoldData onset;
        EXPECT_TRUE(t->getOnsetMarigold(onset)) << "the new start's window, " << none;
        EXPECT_EQ(t->onsetReason(), 0) << none;
    }
    // A session the user started, directly or on a prediction, ends only with its stop.
    for (bool predictedFirst : {false, true}) {
        auto t = make();
        if (predictedFirst)
            event(*t, M::kEventUpdate, 2);
        event(*t, M::kEventStart, kWorkoutWalking);
        clock.advance(30);
        event(*t, M::kEventUpdate, 0);
        EXPECT_TRUE(t->inSession()) << predictedFirst;
        event(*t, M::kEventStop, 0);
        EXPECT_FALSE(t->inSession()) << predictedFirst;
        // The next session is one of a prediction again.
        event(*t, M::kEventUpdate, 2);
        event(*t, M::kEventUpdate, 26);
        EXPECT_FALSE(t->inSession()) << predictedFirst;
    }
}

} // namespace

} // namespace qj_marigold_onset_tracker_tests
