// The pedestrian stop model and its step-cadence detector: unknown signals before five entries, the run
// timer by sensitivity, an active epoch that blocks the stop, the stop's date, each entry counted once,
// and the vehicle speeds with and without a stroller.
#include "Daemon/Motion/Workout/StopModels/QJPedestrianStopModel.h"
#include "Daemon/Motion/Workout/StopModels/Tests/StopModelFixture.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_pedestrian_stop_model_tests {

namespace {

using D = QJPedestrianWorkoutStopDetectorFSM;
using StopModelFixture::Driver;
using StopModelFixture::Epoch;

// 8 steps in 2.56 s (3.1 steps/s) is running; no steps is standing.
const Epoch kRunning{.steps = 8, .activeTime = 2.56};
const Epoch kStanding{.steps = 0};

// Feeds the detector one entry an epoch: `running` running entries, then standing ones until the stop
// (or `limit`); answers the standing entries it took, -1 for none.
int standingEntriesToStop(D& d, int running, int limit, int activeAt = -1) {
    double t = 1000;
    for (int i = 0; i < running; ++i, t += 2.56)
        d.feedStepCountEntry(t, 8, 2.56f, false);
    for (int i = 1; i <= limit; ++i, t += 2.56) {
        if (i == activeAt)
            d.feedStepCountEntry(t, 3, 2.56f, false); // 1.2 steps/s of active time, 0.23 over the window
        else
            d.feedStepCountEntry(t, 0, 0, false);
        if (d.currentState == D::kStopped)
            return i;
    }
    return -1;
}

} // namespace

TEST(PedestrianStopDetector, SignalsAreUnknownBeforeFiveEntries) {
    D d;
    d.init();
    for (int i = 0; i < 4; ++i)
        d.feedStepCountEntry(1000 + 2.56 * i, 0, 0, false);
    EXPECT_EQ(d.lastSignals().smallWindowActive, D::kUnknown);
    EXPECT_EQ(d.lastSignals().isRunning, D::kUnknown);
    EXPECT_EQ(d.lastSignals().largeWindowActive, D::kUnknown);
    EXPECT_EQ(d.currentState, D::kStart) << "nothing known moves the start state";
    d.feedStepCountEntry(1000 + 2.56 * 4, 0, 0, false);
    EXPECT_EQ(d.lastSignals().smallWindowActive, D::kFalse);
    EXPECT_EQ(d.currentState, D::kInactive);
}

TEST(PedestrianStopDetector, RunTimerAndWindowBySensitivity) {
    // The run timer restarts at the last entry whose 5-entry cadence is running (the first standing
    // one); the stop needs it at the long window and the window's third-oldest short verdict known idle.
    struct Case {
        int level;
        uint32_t window;
        int entries; // standing entries to the stop
    } cases[] = {{0, 117, 118}, {1, 70, 71}, {2, 23, 24}, {7, 117, 118}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        D d;
        d.init();
        d.setSensitivity(c.level);
        EXPECT_EQ(d.largeWindow(), c.window);
        EXPECT_EQ(standingEntriesToStop(d, 20, 300), c.entries);
    }
}

TEST(PedestrianStopDetector, OneActiveEpochBlocksTheStop) {
    D d;
    d.init();
    EXPECT_EQ(standingEntriesToStop(d, 20, 300, 118), 119);
}

TEST(PedestrianStopDetector, PushingAStrollerKeepsTheWorkoutGoing) {
    // Stroller entries count as active with no steps counted; once the stroller is let go, the stop
    // comes a long window later, as after running.
    struct Case {
        const char* name;
        int strollerEntries;
        int standingToStop;
    } cases[] = {{"stroller throughout", 300, -1}, {"stroller, then standing", 150, 117}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        D d;
        d.init();
        double t = 1000;
        for (int i = 0; i < 20; ++i, t += 2.56)
            d.feedStepCountEntry(t, 8, 2.56f, false);
        for (int i = 0; i < c.strollerEntries; ++i, t += 2.56) {
            d.feedStepCountEntry(t, 0, 0, true);
            ASSERT_NE(d.currentState, D::kStopped) << i;
        }
        EXPECT_EQ(d.lastSignals().epochActive, D::kTrue);
        int stop = -1;
        for (int i = 1; i <= 300 && c.standingToStop > 0 && stop < 0; ++i, t += 2.56) {
            d.feedStepCountEntry(t, 0, 0, false);
            if (d.currentState == D::kStopped)
                stop = i;
        }
        EXPECT_EQ(stop, c.standingToStop);
    }
}

TEST(PedestrianStopDetector, CadenceAndStrollerFraction) {
    D d;
    d.init();
    EXPECT_EQ(d.cadence(5), 0) << "empty";
    double t = 1000;
    for (int i = 0; i < 5; ++i, t += 2.56)
        d.feedStepCountEntry(t, 300, 20, i < 3); // capped at 255 steps and 12.8 s
    // The first entry counts 2.56 s; active time raises the running duration where it is longer.
    EXPECT_NEAR(d.cadence(5), 5 * 255 / (12.8 + 4 * 2.56), 1e-5); // 12.8 in single precision
    EXPECT_NEAR(d.cadence(1), 255 / 12.8, 1e-5);
    EXPECT_DOUBLE_EQ(d.strollerFraction(5), 0.6);
    EXPECT_EQ(d.cadence(6), 0) << "fewer entries than asked";
}

TEST(PedestrianStopModel, StopsLongAfterRunningDatedBackByTheWindow) {
    struct Case {
        int32_t type;
        int standing;
        double back;
    } cases[] = {{1, 118, 299.52}, {2, 118, 299.52}, {17, 71, 179.2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Driver d;
        QJPedestrianStopModel m(c.type);
        const auto r = d.run(m, {{20, kRunning}, {200, kStanding}});
        EXPECT_EQ(r.firstStopEpoch, 20 + c.standing);
        EXPECT_EQ(r.firstStop.reason, QJWorkoutStopDetectionEvent::kWalkingStop);
        EXPECT_NEAR(r.firstStop.timestamp, r.firstStopTime - c.back, 1e-6);
    }
}

TEST(PedestrianStopModel, EachEntryCountsOnce) {
    // An entry every other epoch: the gather answers the older entry in between, which must not count
    // again (it would hold the run timer back by half).
    Driver d;
    QJPedestrianStopModel m(1);
    int stop = -1;
    for (int i = 1; i <= 400 && stop < 0; ++i) {
        const Epoch& e = i <= 20 ? kRunning : (i % 2 ? kStanding : Epoch{});
        if (d.run(m, {{1, e}}).firstStopEpoch > 0)
            stop = i;
    }
    EXPECT_EQ(m.detector().timeSinceRunTimer(), 117u);
    EXPECT_GT(stop, 20 + 2 * 117);
}

TEST(PedestrianStopModel, VehicleSpeed) {
    struct Case {
        double speed;
        uint8_t arm;
        bool stops;
    } cases[] = {
        {6.8, 0, false}, {6.8, 1, true}, {6.8, 3, true}, {6.7, 1, false}, {13.4, 0, false}, {13.5, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << " arm " << int(c.arm));
        Driver d;
        QJPedestrianStopModel m(1);
        const auto r = d.run(m, {{3, Epoch{.steps = 8, .activeTime = 2.56, .arm = c.arm, .speed = c.speed}}});
        EXPECT_EQ(r.firstStopEpoch, c.stops ? 1 : -1);
        if (c.stops) {
            EXPECT_EQ(r.firstStop.reason, QJWorkoutStopDetectionEvent::kVehicleSpeed);
            EXPECT_EQ(r.firstStop.timestamp, r.firstStopTime);
        }
    }
}

}  // namespace qj_pedestrian_stop_model_tests
