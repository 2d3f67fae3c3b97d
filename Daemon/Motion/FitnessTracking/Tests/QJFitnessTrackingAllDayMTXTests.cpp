// The all-day fitness collector: what its reporters feed and what a hand-out gives.
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Record = QJDaemonStats_Type::MotionFitnessAllDay;

class AllDayCollector : public ::testing::Test {
protected:
    void SetUp() override { collector.resetForTesting(); }
    void TearDown() override {
        root.reset();
        PVNotify::post(PVManagedConfiguration::kEffectiveSettingsChangedNotification);
        pvtest::drain();
        collector.resetForTesting();
    }
    // The managed configuration allows wheelchair data; its change notice reaches the collector.
    void allowWheelchairData() {
        root = std::make_unique<pvtest::TemporaryRoot>();
        const std::string managed =
            std::string("private/var/Managed Preferences/mobile/") + PVManagedConfiguration::kDomain + ".plist";
        PVDataRef data = PVPropertyListCreateData(
            PVDictionary::create(
                {{PVManagedConfiguration::kWheelchairDataSubmissionAllowedKey, PVBoolean::trueValue()}}),
            kPVPropertyListXMLFormat_v1_0);
        root->writeFile(managed, std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        PVNotify::post(PVManagedConfiguration::kEffectiveSettingsChangedNotification);
        pvtest::drain();
        ASSERT_TRUE(collector.wheelchairCollectionForTesting());
    }
    static QJMotionActivity activity(int32_t type) {
        QJMotionActivity a;
        a.type = QJMotionActivity::Type(type);
        return a;
    }
    Record take() {
        Record r;
        collector.getStats(r);
        return r;
    }

    QJFitnessTrackingAllDayMTX& collector = QJFitnessTrackingAllDayMTX::instance();
    std::unique_ptr<pvtest::TemporaryRoot> root;
};

TEST_F(AllDayCollector, SharesStayZeroWithoutWheelchairCollection) {
    ASSERT_FALSE(collector.wheelchairCollectionForTesting());
    collector.addExerciseMinutes(QJFitnessTrackingAllDayMTX::kBurst, 30);
    collector.addCalories(false, activity(90603), false, 100, 0);
    const Record r = take();
    EXPECT_EQ(r.pctEMBurst, 0);
    EXPECT_EQ(r.pctCaloriesSessionWheelchair, 0);
    EXPECT_FALSE(r.valid);
    EXPECT_DOUBLE_EQ(r.timestamp, -1.0);
}

TEST_F(AllDayCollector, SharesRoundHalvesAwayFromZero) {
    allowWheelchairData();
    collector.addCalories(false, activity(90603), false, 30, 0);          // wheelchair workout
    collector.addCalories(false, activity(QJMotionActivity::kTypeUnknown), false, 70, 0); // the rest
    Record r = take();
    EXPECT_EQ(r.pctCaloriesSessionWheelchair, 30);
    EXPECT_EQ(r.pctCaloriesSessionPedWorkouts + r.pctCaloriesSessionSwimWorkouts +
                  r.pctCaloriesSessionCyclingWorkouts + r.pctCaloriesSessionOtherWorkouts + r.pctCaloriesPush +
                  r.pctCaloriesSSIntensity + r.pctCaloriesSSPush + r.pctCaloriesSSPosture + r.pctCaloriesFrozen,
              0);
    collector.addCalories(false, activity(11805), false, 2.5f, 0); // push
    collector.addCalories(false, activity(QJMotionActivity::kTypeUnknown), false, 97.5f, 0);
    collector.addExerciseMinutes(QJFitnessTrackingAllDayMTX::kBurst, 1);
    collector.addExerciseMinutes(QJFitnessTrackingAllDayMTX::kCoverage, 1);
    collector.addExerciseMinutes(QJFitnessTrackingAllDayMTX::kThreshold, 2);
    collector.addExerciseMinutes(7, 100); // not a kind
    r = take();
    EXPECT_EQ(r.pctCaloriesPush, 3);
    EXPECT_EQ(r.pctCaloriesSessionWheelchair, 0); // a new period
    EXPECT_EQ(r.pctEMBurst, 25);
    EXPECT_EQ(r.pctEMCoverage, 25);
    EXPECT_EQ(r.pctEMThreshold, 50);
}

TEST_F(AllDayCollector, CaloriesAreClassifiedByActivityAndSession) {
    using C = QJFitnessTrackingAllDayMTX;
    struct Case {
        int32_t type;
        bool inSession, push;
        float intensity;
        C::CalorieClass expected;
    };
    const Case cases[] = {
        {90603, true, false, 0, C::kWheelchairWorkout},
        {QJMotionActivity::kTypeWalking, true, false, 0, C::kPedestrianWorkout},
        {61, true, false, 0, C::kPedestrianWorkout},
        {QJMotionActivity::kTypeSwimming, true, false, 0, C::kSwimmingWorkout},
        {QJMotionActivity::kTypeCycling, true, false, 0, C::kCyclingWorkout},
        {11805, true, false, 0, C::kOtherWorkout},
        {7, false, true, 1.7f, C::kPushAtIntensity},
        {7, false, false, 1.7f, C::kIntensity},
        {7, false, true, 1.6f, C::kPosture},
        {11805, false, false, 0, C::kPush},
        {QJMotionActivity::kTypeStatic, false, false, 0, C::kFrozen},
        {QJMotionActivity::kTypeWalking, false, false, 0, C::kRest},
    };
    for (const Case& c : cases) {
        collector.resetForTesting();
        collector.addCalories(c.push, activity(c.type), c.inSession, 10, c.intensity);
        const auto totals = collector.totalsForTesting().calories;
        for (size_t i = 0; i < C::kCalorieClasses; ++i)
            EXPECT_FLOAT_EQ(totals[i], i == size_t(c.expected) ? 10 : 0) << "type " << c.type << " class " << i;
    }
}

TEST_F(AllDayCollector, ListsKeepAHundredValuesAPeriod) {
    QJFitnessTrackingAllDayMTX::FallStatistics statistics;
    statistics.pairs = {{{1, 4}, {2, -3}, {0, 10}}};
    statistics.values = {7, 8, 9};
    for (int i = 0; i < 150; ++i) {
        collector.addFallStatistics(statistics);
        collector.addFallEventDuration(float(i));
        collector.addTimeSinceLastAlert(float(i));
        collector.addWorkoutPredictorValues(1, 2, uint16_t(i));
    }
    Record r = take();
    EXPECT_EQ(r.numFallEvents, 150);
    for (const auto& list : r.fallStatistics)
        EXPECT_EQ(list.size(), 100u);
    EXPECT_EQ(r.fallStatistics[0][0], 3);
    EXPECT_EQ(r.fallStatistics[1][0], -5);
    EXPECT_EQ(r.fallStatistics[5][99], 9);
    EXPECT_EQ(r.fallEventDurations.size(), 100u);
    EXPECT_EQ(r.timesSinceLastAlert.size(), 100u);
    EXPECT_EQ(r.workoutPredictorValues[2].size(), 100u);
    EXPECT_EQ(r.workoutPredictorValues[2][99], 99);
    r = take();
    EXPECT_EQ(r.numFallEvents, 0);
    EXPECT_TRUE(r.fallEventDurations.empty());
}

TEST_F(AllDayCollector, GradeSharesAndCounters) {
    EXPECT_EQ(take().pctAllDayEMOnGrade, 0); // no exercise minute
    collector.addExerciseMinuteGrade(true);
    collector.addExerciseMinuteGrade(false);
    collector.addExerciseMinuteGrade(false);
    collector.addAllDayCalories(80, 10);
    collector.addAllDayCalories(20, 0);
    collector.addPushFailure();
    collector.addFallAlert();
    collector.addUserResponseRejected();
    collector.addGatedFallAlertOnCharger();
    const Record r = take();
    EXPECT_EQ(r.pctAllDayEMOnGrade, 33);
    EXPECT_EQ(r.pctAllDayCaloriesFromGrade, 10);
    EXPECT_EQ(r.numPushFailures, 1);
    EXPECT_EQ(r.NumFallAlerts, 1);
    EXPECT_EQ(r.NumUserResponseRejected, 1);
    EXPECT_EQ(r.NumGatedFallAlertsOnCharger, 1);
}

TEST_F(AllDayCollector, TheAgeGroupSurvivesAHandOut) {
    Record r = take();
    EXPECT_FALSE(r.userAgeGroupSet);
    EXPECT_EQ(r.userAgeGroup, 1);
    collector.setUserAgeGroup(0);
    take();
    r = take();
    EXPECT_TRUE(r.userAgeGroupSet);
    EXPECT_EQ(r.userAgeGroup, 0);
    collector.setUserAgeGroup(1);
    EXPECT_EQ(take().userAgeGroup, 1);
}

} // namespace
