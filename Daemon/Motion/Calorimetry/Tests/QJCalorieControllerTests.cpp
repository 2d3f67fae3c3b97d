// The calorie controller: pausing, averaging outside a workout and single records in one, the spike
// bounds, the climbing add-on, and the resting rate of a still arm.
#include "Daemon/Motion/Calorimetry/QJCalorieController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Calorimetry/QJCalorimetryRestingMetabolicRate.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibratorRecorderDb.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/Msl/JXMslFitnessStatus.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

class CalorieController : public ::testing::Test {
protected:
    void SetUp() override {
        QJFitnessTrackingAllDayMTX::instance().resetForTesting();
        QJFitnessTrackingMTX::instance().resetForTesting();
        mtx::testing::reset();
        // Epochs are computed at once unless a test waits for inputs.
        fSettings.put("VerbenametryMaxDelay", -1.0);
    }
    void TearDown() override {
        mtx::testing::reset();
        QJFitnessTrackingMTX::instance().resetForTesting();
        QJFitnessTrackingAllDayMTX::instance().resetForTesting();
    }
    QJCalorieController& controller() {
        if (!fController)
            fController = std::make_unique<QJCalorieController>(
                fInput, &fSettings, nullptr, std::make_shared<QJWorkloadCalibratorRecorderDb>(true));
        return *fController;
    }
    std::vector<QJVerbenaData> feed(double t, int32_t type, bool session = false, float vm = 10) {
        QJVerbenametryMediatedActivity a;
        a.startTime = t;
        a.activity.type = QJMotionActivity::Type(type);
        a.isOverridden = session;
        a.extras.vectorMagnitude = vm;
        return controller().feedActivity(a);
    }
    float basal(int32_t type) const {
        return QJCalorimetryRestingMetabolicRate(fInput->bodyMetrics, uint32_t(type));
    }
    // A start (0) or end (1) of an indoor run for the fitness-tracking metrics.
    static void workoutEvent(uint8_t sessionId, int32_t eventType, double time) {
        QJFitnessTrackingMTX::WorkoutEvent event;
        event.sessionId[0] = sessionId;
        event.workoutType = 2;
        event.locationType = 1;
        event.eventType = eventType;
        event.eventTime = time;
        QJFitnessTrackingMTX::instance().feedWorkoutEvent(event);
    }
    // The session record the fitness-tracking metrics submit once the ended workout's VO2max and stride
    // reports are in; false unless exactly one was submitted.
    static bool submittedSession(mtx::metrics::MotionFitnessSession& r) {
        QJFitnessTrackingMTX::instance().setVO2MaxSessionLogged();
        QJFitnessTrackingMTX::instance().setStrideStatsReady();
        const auto entries = mtx::testing::journalFor(0xa0012);
        if (entries.size() != 1)
            return false;
        r.CopyFrom(*entries[0].message);
        return true;
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJVerbenametryInputs fInputs{fUniverse, {}, [](const char*, int32_t, bool) {}};
    QJFakeMotionSettings fSettings;
    std::shared_ptr<QJVerbenaModelInput> fInput = std::make_shared<QJVerbenaModelInput>(fInputs, &fSettings);
    std::unique_ptr<QJCalorieController> fController;
};

TEST_F(CalorieController, MaxDelayFromTheSettings) {
    QJFakeMotionSettings settings;
    QJCalorieController standard(fInput, &settings, nullptr,
                                 std::make_shared<QJWorkloadCalibratorRecorderDb>(true));
    EXPECT_DOUBLE_EQ(standard.maxDelay(), 216);
}

TEST_F(CalorieController, SanitizeBoundsTheMets) {
    struct Case {
        float mets, want;
    } cases[] = {{25, 20},
                 {35, 1.2f},
                 {0.5f, 1.2f},
                 {10, 10},
                 {20, 20},
                 {30, 20},
                 {std::numeric_limits<float>::quiet_NaN(), 1.2f},
                 {std::numeric_limits<float>::infinity(), 1.2f}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(QJCalorieController::sanitizeMets(c.mets, 1.2f), c.want) << c.mets;
}

// Yoga without heart rate: 4.402089 at a low intensity, 5.6 at vector magnitude 30.
TEST_F(CalorieController, OutsideAWorkoutTenSecondsMakeOneRecord) {
    const float vm[] = {10, 10, 30, 30};
    std::vector<QJVerbenaData> out;
    for (int i = 0; i < 4; ++i) {
        out = feed(1000 + 2.56 * i, QJMotionActivity::kTypeYoga, false, vm[i]);
        if (i < 3) {
            EXPECT_TRUE(out.empty()) << i;
        }
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].duration, 10.24, 1e-9);
    // The medians of three are averaged: 4.40, 4.40, 4.40 (of 4.40, 4.40, 5.6), 5.6.
    EXPECT_NEAR(out[0].mets, (3 * 4.402089 + 5.6) / 4, 1e-4);
    EXPECT_NEAR(out[0].startTime, 1000 + 2.56 * 3, 1e-9);
    EXPECT_FALSE(out[0].overrideSet);
    const double weight = fInput->bodyMetrics.weightKg;
    EXPECT_EQ(out[0].verbenas,
              int64_t(double(float(10.24 * double(float(out[0].mets)) * weight / 3600)) * 1000));
    EXPECT_GT(out[0].verbenas, out[0].basalVerbenas);
}

TEST_F(CalorieController, InAWorkoutEveryEpochIsARecord) {
    for (int i = 0; i < 3; ++i) {
        const auto out = feed(1000 + 2.56 * i, QJMotionActivity::kTypeCrossTraining, true);
        ASSERT_EQ(out.size(), 1u) << i;
        EXPECT_NEAR(out[0].duration, 2.56, 1e-9);
        EXPECT_FLOAT_EQ(float(out[0].mets), 5);
        EXPECT_TRUE(out[0].overrideSet);
    }
}

TEST_F(CalorieController, PausedEpochsWaitForTheResume) {
    controller().pause();
    EXPECT_TRUE(feed(1000, QJMotionActivity::kTypeCrossTraining, true).empty());
    EXPECT_TRUE(feed(1002.56, QJMotionActivity::kTypeCrossTraining, true).empty());
    EXPECT_EQ(controller().pendingEpochCount(), 2u);
    controller().resume();
    const auto out = feed(1005.12, QJMotionActivity::kTypeCrossTraining, true);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NEAR(out[0].startTime, 1000, 1e-9);
    EXPECT_NEAR(out[2].startTime, 1005.12, 1e-9);
    EXPECT_EQ(controller().pendingEpochCount(), 0u);
}

// Outside a workout the all-day elevation holds the epochs after its newest entry back for 200 s; an
// epoch waits for it until an epoch more than the maximum delay newer is queued.
TEST_F(CalorieController, AnEpochWaitsForItsInputsAtMostTheMaxDelay) {
    fSettings.put("VerbenametryMaxDelay", 100.0);
    fInputs.coarseElevation.add({1000, 0, 0});
    struct Case {
        double t;
        size_t pending;
    } cases[] = {{1001, 1},
                 {1050, 2},
                 {1101, 3},   // 100 s after 1001: it still waits
                 {1101.5, 3}, // more than 100 s: 1001 is computed
                 {1199, 3},   // 1050 is computed, 1101 waits
                 {1300, 1}};  // past its 200 s only the newest epoch waits (2 s)
    for (const auto& c : cases) {
        feed(c.t, QJMotionActivity::kTypeYoga, false);
        EXPECT_EQ(controller().pendingEpochCount(), c.pending) << c.t;
    }
}

// Each update's counts go to the fitness-tracking metrics, which submit them with the workout's session
// record: four workout epochs without GPS, heart rate or a step window (pace 0: the pace test fails).
TEST_F(CalorieController, TheUpdateCountsReachTheWorkoutsSessionRecord) {
    workoutEvent(7, 0, 1000);
    size_t records = 0;
    for (int i = 0; i < 4; ++i)
        records += feed(1000 + 2.56 * i, QJMotionActivity::kTypeCrossTraining, true).size();
    ASSERT_EQ(records, 4u);
    workoutEvent(7, 1, 1600);
    mtx::metrics::MotionFitnessSession r;
    ASSERT_TRUE(submittedSession(r));
    EXPECT_EQ(r.pacefail(), 100);
    EXPECT_EQ(r.gps(), 0);
    EXPECT_EQ(r.hrutil(), 0);
    EXPECT_EQ(r.defaultutil(), 0);
    EXPECT_EQ(r.seshup(), 0);
    EXPECT_EQ(r.wrhr(), 0) << "no epoch had heart-rate METs";
}

// A walk outside a workout that slows to no speed while the heart rate is fresh: that epoch has no
// work-rate METs to compare the heart rate with, so its MET difference is unknown (-1) like one without
// a heart rate. The differences wait in the fitness-tracking metrics for the next workout's session
// record, whose mean and deviation were infinite and not a number with the division by no work rate.
TEST_F(CalorieController, AWalkEpochWithoutSpeedLeavesTheSessionsMetDifferenceFinite) {
    std::vector<QJVerbenaData> out;
    for (int i = 0; i < 4; ++i) {
        const double t = 1000 + 2.56 * i;
        QJMarigoldData hr;
        hr.dataSource = 3;
        hr.interpolation = 2;
        hr.heartRate = 110;
        hr.confidence = 1;
        hr.startTime = t;
        hr.staleness = 0;
        fInputs.marigold.add(hr);
        QJStepCountEntry steps;
        steps.startTime = t;
        steps.count = uint32_t(5 * std::min(i, 2));
        steps.distance = 3.4 * std::min(i, 2); // 3 mph for two epochs, then standing
        fInputs.stepCount.add(steps);
        out = feed(t, QJMotionActivity::kTypeWalking);
    }
    ASSERT_EQ(out.size(), 1u) << "the standing epoch's record (the median is the walk's)";

    workoutEvent(9, 0, 1100);
    workoutEvent(9, 1, 1700);
    mtx::metrics::MotionFitnessSession r;
    ASSERT_TRUE(submittedSession(r));
    EXPECT_FLOAT_EQ(r.pedmetsourcediffmean(), -1);
    EXPECT_FLOAT_EQ(r.pedmetsourcediffdeviation(), 0);
}

// A pause longer than the activity input keeps its records: the epochs whose records it let go are
// dropped at the resume, not charged again as the oldest record it still holds.
TEST_F(CalorieController, AnEpochWhoseRecordWasLetGoDuringAPauseIsDropped) {
    controller().pause();
    const int epochs = 600; // 1536 s of epochs, more than the input's 1200 s
    for (int i = 0; i < epochs; ++i)
        feed(1000 + 2.56 * i, QJMotionActivity::kTypeCrossTraining, true);
    controller().resume();
    const double last = 1000 + 2.56 * epochs;
    const auto out = feed(last, QJMotionActivity::kTypeCrossTraining, true);
    EXPECT_EQ(controller().pendingEpochCount(), 0u);
    ASSERT_FALSE(out.empty());
    std::vector<double> starts;
    for (const auto& r : out)
        starts.push_back(r.startTime);
    EXPECT_TRUE(std::adjacent_find(starts.begin(), starts.end(),
                                   [](double a, double b) { return !(a < b); }) == starts.end())
        << "each record once, in order";
    EXPECT_GT(starts.front(), last - 1200 - 2.56) << "no record older than the input keeps";
    EXPECT_NEAR(starts.back(), last, 1e-9);
    EXPECT_EQ(out.size(), size_t(std::floor(1200 / 2.56)) + 1);
}

TEST_F(CalorieController, WorkoutEpochsAndPausesGoToTheBinaryLogWhenAsked) {
    fSettings.put("LogBinaryVerbenametryOutputs", true);
    qjtest::QJBinaryLogCapture binaryLog;
    feed(1000, QJMotionActivity::kTypeCrossTraining, true);
    feed(1002.56, QJMotionActivity::kTypeCrossTraining, false);
    controller().pause();
    EXPECT_EQ(binaryLog.typeNames(), (std::vector<std::string>{"MetsInfo", "CalorimetryPauseEvent"}))
        << "the epoch outside the workout is not logged";
    const auto mets = binaryLog.recordsOf<QJBinaryLogTypes::MetsInfo>();
    ASSERT_EQ(mets.size(), 1u);
    EXPECT_EQ(mets[0].mets, 5);
    EXPECT_EQ(mets[0].metsHR, 0);
    EXPECT_EQ(mets[0].source, 0u);
    const auto pauses = binaryLog.recordsOf<QJBinaryLogTypes::CalorimetryPauseEvent>();
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0].pause, 1);
}

// The motion-sensor log gets each pause and resume too, a resume as a present false.
TEST_F(CalorieController, PausesAndResumesReachTheMotionSensorLog) {
    fSettings.put("LogBinaryVerbenametryOutputs", true);
    qjtest::JXMslLoggerCapture msl;
    ASSERT_TRUE(msl.active());
    controller().pause();
    controller().resume();
    std::vector<bool> events;
    for (const auto& item : msl.items())
        if (const JXMsl::CalorimetryPauseEvent* e = item->calorimetryPauseEvent.get()) {
            EXPECT_TRUE(e->has.pause);
            EXPECT_TRUE(item->has.cftime);
            events.push_back(e->pause);
        }
    EXPECT_EQ(events, (std::vector<bool>{true, false}));
}

TEST_F(CalorieController, UnknownActivitiesAreNotEpochs) {
    EXPECT_TRUE(feed(1000, QJMotionActivity::kTypeUnknown, true).empty());
    EXPECT_EQ(controller().pendingEpochCount(), 0u);
}

// About 5 m climbed over 60 s: 2 climbing METs on a static epoch, charged 1.3 + 2.
TEST_F(CalorieController, ClimbingIsAddedToAtLeastOnePointThree) {
    fInputs.coarseElevation.add({1000, 0, 0});
    fInputs.coarseElevation.add({1060, 501, 0});
    feed(1000, QJMotionActivity::kTypeStatic, true); // a workout epoch: the climbing reference only
    const auto out = feed(1060, QJMotionActivity::kTypeStatic, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].duration, 10.24, 1e-9) << "a 60-s gap counts 10.24 s";
    EXPECT_NEAR(out[0].mets, 1.3 + 5.01 * 23.94 / 60, 1e-4);
    EXPECT_NEAR(QJFitnessTrackingAllDayMTX::instance().totalsForTesting().caloriesFromGrade, 5.01 * 23.94 / 60, 1e-4);
}

// A still arm in a moving or semi-stationary epoch is charged the resting rate of a frozen one.
TEST_F(CalorieController, AStillArmIsChargedAsFrozen) {
    ASSERT_NE(basal(QJMotionActivity::kTypeFrozen), basal(QJMotionActivity::kTypeMoving));
    struct Case {
        float vm;
        int32_t basalType;
    } cases[] = {{0.8f, QJMotionActivity::kTypeFrozen}, {1.2f, QJMotionActivity::kTypeMoving}};
    double t = 1000;
    for (const auto& c : cases) {
        const auto out = feed(t += 2.56, QJMotionActivity::kTypeMoving, true, c.vm); // 4.5 in a workout
        ASSERT_EQ(out.size(), 1u);
        const double weight = fInput->bodyMetrics.weightKg;
        EXPECT_EQ(out[0].basalVerbenas,
                  int64_t(double(float(2.56 * double(basal(c.basalType)) * weight / 3600)) * 1000))
            << c.vm;
    }
}

// A wheelchair user's semi-stationary epochs above the intensity threshold, with steps but no pushes
// counted: the epoch's steps are what marks the all-day collector's share as pushing at intensity.
TEST_F(CalorieController, AWheelchairEpochWithStepsCountsAsPushingAtIntensity) {
    QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(65)); // a watch
    struct Restore {
        ~Restore() { QJPlatformInfo::resetCachesForTesting(); }
    } restore;
    QJBodyMetrics metrics = fInput->bodyMetrics;
    metrics.condition = 1;
    fInput->updateBodyMetrics(metrics);
    std::vector<QJVerbenaData> out;
    for (int i = -1; i < 4; ++i) {
        const double t = 1000 + 2.56 * i;
        QJStepCountEntry steps;
        steps.startTime = t;
        steps.count = uint32_t(3 * (i + 1));
        fInputs.stepCount.add(steps);
        if (i < 0)
            continue;
        QJVerbenametryMediatedActivity a;
        a.startTime = t;
        a.activity.type = QJMotionActivity::kTypeSemiStationary;
        a.extras.vectorMagnitude = 10;
        a.extras.pushVectorMagnitude = 25; // about 3.3 METs from the push model
        out = controller().feedActivity(a);
    }
    ASSERT_EQ(out.size(), 1u);
    const auto totals = QJFitnessTrackingAllDayMTX::instance().totalsForTesting();
    EXPECT_GT(totals.calories[QJFitnessTrackingAllDayMTX::kPushAtIntensity], 0);
    EXPECT_EQ(totals.calories[QJFitnessTrackingAllDayMTX::kIntensity], 0);
}

} // namespace
