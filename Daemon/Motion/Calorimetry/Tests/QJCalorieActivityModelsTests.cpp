// The activity calorie models: wheelchair pushing indoors and out, yoga, high intensity, stationary
// cycling, the constant models and swimming.
#include "Daemon/Motion/Calorimetry/QJCalorieActivityModels.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaCycleModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaHeartRateModel.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"

#include "Daemon/Motion/Calorimetry/Tests/QJVerbenaModelFixture.h"

namespace {

using CalorieActivityModels = QJVerbenaModelFixture;

// The estimate needs evidence of pushing, and counted pushes lower the bar. With none, intensity
// 20 gives 0 and 20.5 gives (0.0467 * 20.5 + 0.3694) * 0.9308 + 1.8885, about 3.12. With one push,
// 9 is already enough for the formula (about 2.62), while 8 falls back to 1.8.
TEST_F(CalorieActivityModels, WheelchairPushFromIntensityAndPushes) {
    struct Case {
        float intensity;
        int32_t pushes;
        float mets;
        // The truth source is the one output that tells the 1.8 fallback from the formula; the
        // user source is kWorkRate in every row.
        int32_t truthSource;
    } cases[] = {
        {20, 0, 0, kWorkRate},
        {20.5f, 0, (0.0467f * 20.5f + 0.3694f) * 0.9308f + 1.8885f, kWorkRate},
        {9, 1, (0.0467f * 9 + 0.3694f) * 0.9308f + 1.8885f, kWorkRate},
        {8, 1, 1.8f, kDefaultValue},
        {0, 3, 1.8f, kDefaultValue},
    };
    QJCalorieWheelchairPushModel model;
    for (const auto& c : cases) {
        fInput.activity.extras.pushVectorMagnitude = c.intensity;
        fInput.steps.pushCount = c.pushes;
        QJMetsInfo info = model.computeMETS(fInput);
        SCOPED_TRACE(c.intensity);
        EXPECT_FLOAT_EQ(info.userMets, c.mets);
        EXPECT_FLOAT_EQ(info.truthMets, c.mets);
        EXPECT_FLOAT_EQ(info.metsWR, c.mets);
        EXPECT_EQ(info.userMetsSource, kWorkRate);
        EXPECT_EQ(info.truthMetsSource, c.truthSource);
    }
}

// Three epochs of the same intensity differ in one condition each: arm down without pushes, arm up
// without pushes, arm down with a push. A count of 1 therefore means that the first one alone was
// taken as a push failure.
TEST_F(CalorieActivityModels, WheelchairPushCountsHardPushingWithTheArmDownAndNoPushes) {
    auto& collector = QJFitnessTrackingAllDayMTX::instance();
    // The collector is a process-wide instance, so counts left by other tests would add to this
    // one; it is reset again at the end for the same reason.
    collector.resetForTesting();
    QJCalorieWheelchairPushModel model;
    fInput.activity.extras.pushVectorMagnitude = 18;
    fInput.activity.extras.meanAngleX = -0.2f;
    model.computeMETS(fInput);
    fInput.activity.extras.meanAngleX = 0.2f;
    model.computeMETS(fInput);
    fInput.activity.extras.meanAngleX = -0.2f;
    fInput.steps.pushCount = 1;
    model.computeMETS(fInput);
    EXPECT_EQ(collector.recordForTesting().numPushFailures, 1);
    collector.resetForTesting();
}

// The speed curve is 0.7 v² - 0.94 v + 2.3, but the grade decides how it is used. Climbing uphill
// gives 4.4 * 0.5 + 2.4 * 2.06 = 7.144, uphill without vertical speed the bare 2.06, and downhill
// or an unknown grade leaves the 1.5 of no pushing.
TEST_F(CalorieActivityModels, OutdoorWheelchairFromGpsSpeedAndGrade) {
    const float g1 = 0.7f - 0.94f + 2.3f; // GPS METs at 1 m/s: 2.06
    struct Case {
        // Doubles as the trace text, since several rows expect the same 1.5 and the value alone
        // would not tell them apart.
        const char* name;
        double gpsTime, speed, verticalSpeed;
        // 1 is uphill, 2 flat, 3 downhill and 0 unknown.
        int32_t grade;
        // At 30 the push formula gives about 3.54, which beats the slow GPS speed of 0.1 m/s; the
        // other rows leave it at 0 so that GPS or the 1.5 decides.
        float pushIntensity;
        float mets;
    } cases[] = {
        {"at rest without GPS", 0, 0, 0, 0, 0, 1.5f},
        {"uphill at 1 m/s climbing 0.5 m/s", 1000, 1, 0.5, 1, 0, 4.4f * 0.5f + 2.4f * g1},
        {"uphill without climbing", 1000, 1, 0, 1, 0, g1},
        {"flat at 0.4 m/s", 1000, 0.4, 0, 2, 0, 2.0f},
        {"downhill keeps the pushes", 1000, 3, 0, 3, 0, 1.5f},
        {"grade unknown", 1000, 3, 0, 0, 0, 1.5f},
        {"pushes above GPS", 1000, 0.1, 0, 2, 30, (0.0467f * 30 + 0.3694f) * 0.9308f + 1.8885f},
        {"capped at 16", 1000, 8, 2, 1, 0, 16},
        {"flat at 5 m/s", 1000, 5, 0, 2, 0, 0.7f * 25 - 0.94f * 5 + 2.3f},
    };
    QJCalorieOutdoorWheelchairModel model;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A start time of 0 stands for no GPS record. Each row sets all five inputs, because
        // fInput is shared and would otherwise carry values over from the row before.
        fInput.gps.startTime = c.gpsTime;
        fInput.gps.gpsSpeed = c.speed;
        fInput.elevation.verticalSpeed = c.verticalSpeed;
        fInput.elevation.gradeType = c.grade;
        fInput.activity.extras.pushVectorMagnitude = c.pushIntensity;
        QJMetsInfo info = model.computeMETS(fInput);
        EXPECT_FLOAT_EQ(info.userMets, c.mets);
        EXPECT_FLOAT_EQ(info.truthMets, c.mets);
        // The work-rate field stays 0 even in the row where the pushes win, unlike the indoor
        // model, which fills it with the same value as userMets.
        EXPECT_EQ(info.metsWR, 0);
    }
}

// The cap applies to the charged value only: truthMets keeps the full heart-rate METs, and the
// user source stays kDefaultValue even when the heart rate raised the charge to 7.
TEST_F(CalorieActivityModels, YogaChargesAtMostSevenFromHeartRate) {
    QJCalorieYogaModel model;
    fInput.activity.extras.vectorMagnitude = 10;
    QJMetsInfo low = model.computeMETS(fInput);
    EXPECT_FLOAT_EQ(low.userMets, 4.402089f);
    EXPECT_EQ(low.userMetsSource, kDefaultValue);
    EXPECT_FLOAT_EQ(low.truthMets, 0);
    EXPECT_EQ(low.truthMetsSource, kWorkRate);

    heartRate(170); // about 10 METs
    const float h = QJVerbenaHeartRateModel::computeMETS(fInput, fInput.bodyMetrics.hrmin);
    // Without a heart-rate value above 7 the cap would not be reached and the checks below would
    // prove nothing about it.
    ASSERT_GT(h, 7);
    QJMetsInfo high = model.computeMETS(fInput);
    EXPECT_FLOAT_EQ(high.userMets, 7);
    EXPECT_EQ(high.userMetsSource, kDefaultValue);
    EXPECT_FLOAT_EQ(high.truthMets, h);
    EXPECT_EQ(high.truthMetsSource, kHeartRate);

    fInput.heartRate.staleness = 30;
    EXPECT_FLOAT_EQ(model.computeMETS(fInput).userMets, 4.402089f) << "a stale heart rate counts as absent";
}

// 5.6 is charged without a heart rate; a rate that yields more replaces it and changes the user
// source to kHeartRate. The truth value stays 0 even then.
TEST_F(CalorieActivityModels, HighIntensityAtLeastFivePointSix) {
    QJVerbenaHighIntensityModel model;
    QJMetsInfo none = model.computeMETS(fInput);
    EXPECT_FLOAT_EQ(none.userMets, 5.6f);
    EXPECT_EQ(none.userMetsSource, kDefaultValue);
    EXPECT_EQ(none.truthMetsSource, kDefaultValue);
    heartRate(170);
    QJMetsInfo hr = model.computeMETS(fInput);
    EXPECT_GT(hr.userMets, 5.6f);
    EXPECT_FLOAT_EQ(hr.userMets, hr.metsHR);
    EXPECT_EQ(hr.userMetsSource, kHeartRate);
    EXPECT_EQ(hr.truthMets, 0);
}

TEST_F(CalorieActivityModels, StationaryCycleFromHeartRateOrTheMachine) {
    QJVerbenaStationaryCycleModel model;
    QJMetsInfo none = model.computeMETS(fInput);
    EXPECT_FLOAT_EQ(none.userMets, 4.402089f);
    EXPECT_EQ(none.userMetsSource, kDefaultValue);
    EXPECT_FLOAT_EQ(none.truthMets, 0);
    EXPECT_EQ(none.truthMetsSource, kDefaultValue);

    // Below the onset rate: a reserve fraction above 1, so the floor is 2.1.
    heartRate(60);
    QJMetsInfo rest = model.computeMETS(fInput);
    EXPECT_FLOAT_EQ(rest.userMets, 2.1f);
    EXPECT_EQ(rest.userMetsSource, kDefaultValue);
    heartRate(150);
    QJMetsInfo hard = model.computeMETS(fInput);
    EXPECT_GT(hard.userMets, 4.402089f);
    EXPECT_EQ(hard.userMetsSource, kHeartRate);
    EXPECT_EQ(hard.truthMetsSource, kHeartRate);

    // A machine working harder than the heart rate tells, in a workout.
    fInput.activity.isOverridden = true;
    // The heart rate of 150 is still set, so the machine has to beat it rather than fill a gap.
    fInput.fitnessMachine.startTime = 999;
    fInput.fitnessMachine.power = 300;
    // 300 * 10.8 / 68.03 + 7 is about 54.6; divided by 3.5 that makes about 15.6 METs.
    const float fm = float((300 * 10.8 / 68.03 + 7) / 3.5);
    QJMetsInfo machine = model.computeMETS(fInput);
    EXPECT_FLOAT_EQ(machine.metsFM, fm);
    EXPECT_FLOAT_EQ(machine.userMets, fm);
    // The two sources differ on purpose of the check: the user value reports a machine as
    // kWorkRate, and only the truth source names kFitnessMachine.
    EXPECT_EQ(machine.userMetsSource, kWorkRate);
    EXPECT_EQ(machine.truthMetsSource, kFitnessMachine);
}

TEST_F(CalorieActivityModels, ConstantModels) {
    // Both pairs must have the same type for the braced list to be deduced, hence the float
    // literals.
    for (auto [mets, info] : {std::pair{7.3f, QJVerbenaDanceModel().computeMETS(fInput)},
                              std::pair{4.45f, QJCalorieDownhillSkiModel().computeMETS(fInput)}}) {
        EXPECT_FLOAT_EQ(info.userMets, mets);
        EXPECT_FLOAT_EQ(info.truthMets, mets);
        EXPECT_EQ(info.userMetsSource, kWorkRate);
        EXPECT_EQ(info.truthMetsSource, kDefaultValue);
    }
}

TEST_F(CalorieActivityModels, SwimmingFromStrokeRateAndStyle) {
    struct Case {
        float rate;
        int32_t style;
        // Selects the scale: -1 gives 1.3, 20 gives 1.4, 50 gives 1.466 - 0.0033 * 50 = 1.301, and
        // 81 gives 1.2.
        float turns;
        double mets;
        float scale;
        int32_t source;
    } cases[] = {
        {0.08f, 3, 10, 2.1, 1.0f, kDefaultValue},
        {0.08f, 1, 10, 2.1, 1.0f, kDefaultValue},
        {0.5f, 1, -1, 2.0 * double(0.5f * 1.86f) + 6.59, 1.3f, kWorkRate},
        {0.5f, 3, 20, 5.5 * double(0.5f * 1.38f) + 4.44, 1.4f, kWorkRate},
        {0.5f, 4, 50, 2.06 * double(0.5f * 1.82f) + 8.77, 1.466f - 0.0033f * 50, kWorkRate},
        {0.5f, 9, 81, 2.0 * double(0.5f * 1.86f) + 6.59, 1.2f, kWorkRate}, // an unknown style: freestyle
    };
    QJCalorieSwimmingModel model;
    for (const auto& c : cases) {
        fInput.swim.strokeRate = c.rate;
        fInput.swim.style = c.style;
        fInput.swim.medianTurnsPerSession = c.turns;
        QJMetsInfo info = model.computeMETS(fInput);
        SCOPED_TRACE(c.style);
        EXPECT_NEAR(info.metsWR, c.mets, 1e-4);
        EXPECT_NEAR(info.userMets, c.mets * double(c.scale), 1e-4);
        EXPECT_EQ(info.userMetsSource, c.source);
        EXPECT_EQ(info.truthMets, 0);
    }
    // The stroke rate of 0.5 is left over from the last row, so the rows' order matters here.
    // Expected is 2.06 * 1 - 1.44 + 7.77 = 8.39, checked before the turns' scale.
    fInput.bodyMetrics.gender = 1;
    fInput.swim.style = 2;
    EXPECT_NEAR(model.computeMETS(fInput).metsWR, 2.06 * double(0.5f * 2.0f) - 1.44 + 7.77, 1e-4);
}

} // namespace

namespace {

// The inputs that deliver their full stream, one letter each: heart rate, GPS, elevation, step count,
// swim, fitness machine.
std::string activeInputs(QJVerbenametryInputs& inputs) {
    // The letters are appended in a fixed order, so expected strings such as "HGE" must follow it
    // to compare equal.
    std::string out;
    out += inputs.marigold.isActive() ? "H" : "";
    out += inputs.gps.isActive() ? "G" : "";
    out += inputs.elevation.isActive() ? "E" : "";
    out += inputs.stepCount.isActive() ? "S" : "";
    out += inputs.swim.isActive() ? "W" : "";
    out += inputs.fitnessMachine.isActive() ? "F" : "";
    return out;
}

// Those that activateInputs turned on: the letters of after missing from before.
std::string turnedOn(const std::string& before, const std::string& after) {
    // From "S" before and "GES" after comes "GE". An input that was already active, or one that
    // was switched off, leaves no trace in the result.
    std::string out;
    for (char c : after)
        if (before.find(c) == std::string::npos)
            out += c;
    return out;
}

} // namespace

TEST_F(CalorieActivityModels, ActivateInputsRefreshesTheWorkoutsInputsOnlyInAWorkout) {
    QJCalorieWheelchairPushModel push;
    QJCalorieOutdoorWheelchairModel outdoor;
    QJCalorieYogaModel yoga;
    QJVerbenaHighIntensityModel highIntensity;
    QJVerbenaStationaryCycleModel cycle;
    QJVerbenaDanceModel dance;
    QJCalorieDownhillSkiModel ski;
    QJCalorieSwimmingModel swim;
    QJVerbenaCycleModel outdoorCycle;
    struct Case {
        const char* name;
        QJVerbenaModelInterface* model;
        // Expected letters when the activity record is overridden; outside a workout the
        // expectation is the empty string for every model.
        const char* inWorkout;
    } cases[] = {
        {"wheelchair push", &push, ""},
        {"outdoor wheelchair", &outdoor, "GE"}, // the step count is always active
        {"yoga", &yoga, "H"},
        {"high intensity", &highIntensity, ""},
        {"stationary cycle", &cycle, "HF"},
        {"dance", &dance, ""},
        {"downhill ski", &ski, ""},
        {"swimming", &swim, "W"},
        {"outdoor cycle", &outdoorCycle, "HGE"},
    };
    for (const Case& c : cases) {
        for (bool overridden : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (overridden ? " in a workout" : " outside one"));
            // New inputs for each run, so that what one model activated cannot count as already
            // active for the next.
            QJVerbenametryInputs inputs{fUniverse, {}, [](const char*, int32_t, bool) {}};
            QJVerbenaModelInput input{inputs, &fSettings};
            input.currentTime = 1000;
            inputs.update(1000);
            QJVerbenametryMediatedActivity a;
            a.startTime = 1000;
            a.isOverridden = overridden;
            inputs.activity.add(a);
            // Taken after the update and the added record, so the difference shows the effect of
            // activateInputs alone.
            const std::string before = activeInputs(inputs);
            c.model->activateInputs(input, 1000);
            EXPECT_EQ(turnedOn(before, activeInputs(inputs)), overridden ? c.inWorkout : "");
        }
    }
    // Without an activity record at the time nothing is refreshed.
    QJVerbenametryInputs inputs{fUniverse, {}, [](const char*, int32_t, bool) {}};
    QJVerbenaModelInput input{inputs, &fSettings};
    inputs.update(1000);
    QJVerbenametryMediatedActivity a;
    // Yoga would turn on "H" for this overridden record if it were found; being 100 s before the
    // time asked for, it is not used.
    a.startTime = 900;
    a.isOverridden = true;
    inputs.activity.add(a);
    const std::string before = activeInputs(inputs);
    yoga.activateInputs(input, 1000);
    EXPECT_EQ(turnedOn(before, activeInputs(inputs)), "");
}

// Readiness hinges on a step record for the epoch being present, not on its contents: the added
// entry sets nothing but its start time, which equals the 999 asked for.
TEST_F(CalorieActivityModels, WheelchairPushIsReadyWhenTheStepCountIs) {
    QJCalorieWheelchairPushModel push;
    fInputs.update(1000);
    EXPECT_FALSE(push.isInputReady(fInput, 999)) << "the always-active step count waits for its data";
    QJStepCountEntry steps;
    steps.startTime = 999;
    fInputs.stepCount.add(steps);
    EXPECT_TRUE(push.isInputReady(fInput, 999));
}
