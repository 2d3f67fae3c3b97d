// The VO2max estimator's workout context on its own: which queued heart rate an input takes (the newest
// within 5 s, a provider client's as certain), the bound of its queue, the session a workout event leaves,
// and the stride-calibration verdict (none for a pedestrian session, asked again only when 30 s old).
#include "Daemon/Motion/Calorimetry/QJVO2MaxWorkoutContext.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"
#include "Daemon/Shared/StepCount/QJStepCountRecorderDb.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVVirtualClock.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qjvo2_max_workout_context_tests {

namespace {

using Event = QJMotionStateMediator_Type::WorkoutEvent;

QJMarigoldData heartRate(int32_t source, double startTime, double confidence, double bpm) {
    QJMarigoldData h;
    h.dataSource = source;
    h.startTime = startTime;
    h.confidence = confidence;
    h.heartRate = bpm;
    return h;
}

Event event(int32_t type, int32_t workoutType, uint8_t tag) {
    Event e;
    e.sessionId[0] = tag;
    e.workoutType = workoutType;
    e.eventType = type;
    return e;
}

class VO2MaxWorkoutContext : public ::testing::Test {
protected:
    void SetUp() override {
        fContext.setSpeedSource([this](double t) {
            fSpeedTimes.push_back(t);
            return 2.5;
        });
        fContext.setCalibrationCheck([this](double speed) {
            fSpeeds.push_back(speed);
            return fConverged;
        });
    }
    VO2MaxInput input(double startTime) {
        VO2MaxInput in;
        fContext.makeInput(in, 7, 2, startTime, 9.5, 0.01, 2.8, 0.3, true, false);
        return in;
    }

    pvtest::VirtualClockScope fClock;
    QJVO2MaxWorkoutContext fContext;
    std::vector<double> fSpeedTimes, fSpeeds;
    bool fConverged = true;
};

} // namespace

TEST_F(VO2MaxWorkoutContext, AnInputTakesTheNewestHeartRateWithinFiveSeconds) {
    struct Case {
        const char* what;
        std::vector<QJMarigoldData> queued;
        double startTime;
        bool found;
        float hr, confidence;
    } cases[] = {
        {"the newest of two close ones", {heartRate(3, 998, 0.8, 120), heartRate(3, 1002, 0.7, 125)}, 1000,
         true, 125, 0.7f},
        {"a provider client's as certain", {heartRate(4, 1001, 0.2, 140)}, 1000, true, 140, 1.0f},
        {"one 5 s away is too far", {heartRate(3, 995, 0.9, 110), heartRate(3, 1005, 0.9, 111)}, 1000, false,
         0, 0},
        {"the near one behind a far newer one", {heartRate(3, 1004.9, 0.6, 130), heartRate(3, 1020, 0.9, 99)},
         1000, true, 130, 0.6f},
        {"none queued", {}, 1000, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fContext.reset();
        for (const auto& h : c.queued)
            fContext.feedHeartRate(h);
        const VO2MaxInput in = input(c.startTime);
        if (!c.found) {
            EXPECT_EQ(in.startTime, std::numeric_limits<double>::lowest());
            continue;
        }
        EXPECT_EQ(in.startTime, c.startTime);
        EXPECT_FLOAT_EQ(in.hr, c.hr);
        EXPECT_FLOAT_EQ(in.hrConfidence, c.confidence);
        EXPECT_FLOAT_EQ(in.mets, 9.5f);
        EXPECT_EQ(in.metSource, 0); // the caller's source is not carried
        EXPECT_EQ(in.gradeType, 2);
        EXPECT_TRUE(in.gps);
        EXPECT_FALSE(in.stroller);
    }
}

TEST_F(VO2MaxWorkoutContext, TheQueueKeepsTheNewest121) {
    for (int i = 0; i < 130; ++i)
        fContext.feedHeartRate(heartRate(3, 1000 + i, 0.9, 100 + i));
    ASSERT_EQ(fContext.heartRates().size(), 121u);
    EXPECT_EQ(fContext.heartRates().front().startTime, 1009);
    EXPECT_EQ(fContext.heartRates().back().startTime, 1129);
}

TEST_F(VO2MaxWorkoutContext, AWorkoutEventLeavesItsSessionAndAnEndClearsIt) {
    fContext.feedWorkoutEvent(event(0, 2, 0x11)); // a running workout starts
    EXPECT_EQ(fContext.workoutType(), 2);
    EXPECT_EQ(fContext.sessionId()[0], 0x11);
    EXPECT_TRUE(fContext.isPedestrian());
    fContext.feedHeartRate(heartRate(3, 1000, 0.9, 150));
    VO2MaxInput in = input(1000);
    EXPECT_EQ(in.workoutType, 2);
    EXPECT_EQ(in.uuid[0], 0x11);
    EXPECT_FALSE(in.strideCal); // no verdict for a pedestrian session
    EXPECT_TRUE(fSpeeds.empty());

    fContext.feedWorkoutEvent(event(1, 2, 0x11)); // it ends
    EXPECT_EQ(fContext.workoutType(), 0);
    EXPECT_EQ(fContext.sessionId()[0], 0);
    EXPECT_FALSE(fContext.isPedestrian());
    in = input(1000);
    EXPECT_EQ(in.workoutType, 0);
    EXPECT_TRUE(in.strideCal);

    fContext.feedWorkoutEvent(event(0, 3, 0x22)); // a cycling workout: not pedestrian
    EXPECT_EQ(fContext.workoutType(), 3);
    EXPECT_EQ(fContext.sessionId()[0], 0x22);
    EXPECT_FALSE(fContext.isPedestrian());
}

TEST_F(VO2MaxWorkoutContext, TheStrideVerdictIsAskedAgainOnlyWhenThirtySecondsOld) {
    fContext.feedHeartRate(heartRate(3, 1000, 0.9, 150));
    EXPECT_TRUE(input(1000).strideCal);
    ASSERT_EQ(fSpeeds.size(), 1u);
    EXPECT_EQ(fSpeedTimes[0], 1000); // the steps of the 30 s before the input
    EXPECT_EQ(fSpeeds[0], 2.5);

    fConverged = false;
    PVVirtualClock::advance(30); // not more than 30 s: the cached verdict
    EXPECT_TRUE(input(1000).strideCal);
    EXPECT_EQ(fSpeeds.size(), 1u);

    PVVirtualClock::advance(0.5);
    EXPECT_FALSE(input(1000).strideCal);
    EXPECT_EQ(fSpeeds.size(), 2u);

    fContext.reset(); // forgets the verdict: asked at once
    fConverged = true;
    fContext.feedHeartRate(heartRate(3, 1000, 0.9, 150));
    EXPECT_TRUE(input(1000).strideCal);
    EXPECT_EQ(fSpeeds.size(), 3u);
}

// The speed the step-count service is asked about comes from the step-count history the service writes:
// the raw distance (not the calibrated one) of the 30 s before the input, over 30 s.
class VO2MaxWorkoutContextSteps : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fHistory = std::make_unique<QJStepCountRecorderDb>(false);
        fHistory->deleteAllRecords();
        fNow = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        fHistory.reset();
        SqliteTest::TearDown();
    }
    // As the step-count service hands it on: raw counters, distances as increments.
    void steps(double t, uint32_t count, double rawIncrement) {
        QJStepCountEntry e;
        e.startTime = e.timestamp = fNow + t;
        e.count = count;
        e.rawDistance = rawIncrement;
        e.distance = 1.5 * rawIncrement;
        e.firstStepTime = fNow + t - 1;
        e.currentPace = 0.5;
        fHistory->addSuspectRecord(e);
    }

    pvtest::VirtualClockScope fClock;
    std::unique_ptr<QJStepCountRecorderDb> fHistory;
    double fNow = 0;
};

TEST_F(VO2MaxWorkoutContextSteps, TheStrideVerdictIsAskedForTheRawSpeedOfTheStepHistory) {
    steps(-40, 100, 0);
    steps(-20, 130, 40);
    steps(0, 160, 40);
    QJVO2MaxWorkoutContext context(
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create()));
    std::vector<double> speeds;
    context.setCalibrationCheck([&speeds](double speed) {
        speeds.push_back(speed);
        return true;
    });
    context.feedHeartRate(heartRate(3, fNow, 0.9, 150));
    VO2MaxInput in;
    context.makeInput(in, 7, 2, fNow, 9.5, 0.01, 2.8, 0.3, true, false);
    EXPECT_TRUE(in.strideCal);
    ASSERT_EQ(speeds.size(), 1u);
    EXPECT_DOUBLE_EQ(speeds[0], 2.0); // (80 - 20) m of raw distance in 30 s
}

} // namespace qjvo2_max_workout_context_tests
