// The stair-stepper and elliptical calorie models: the work rate from the machine rhythm, the heart-rate
// choice, and the elliptical's calibration hold.
#include "Daemon/Motion/Calorimetry/QJVerbenaMachineModels.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaHeartRateModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibratorRecorderDb.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

namespace {

// Calorie model tests that set the epoch by hand rather than deriving it from activity records.
// Each test fills the shared input, builds a model over the fixture's settings and recorder, and
// compares the charged METs, their source and the calibration. Settings and recorder rows that
// matter to a model go in before it is constructed, and heart rate has to reach both the input
// buffer and the epoch's own field.
class VerbenaMachineModels : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fDb = std::make_shared<QJWorkloadCalibratorRecorderDb>(false);
        // The three times make an epoch of 2 s, which the step-rate expectations divide by: 3
        // steps become 1.5 steps/s.
        fInput.currentTime = 1000;
        fInput.epochStart = 998;
        fInput.epochEnd = 1000;
    }
    void TearDown() override {
        // Gives up the fixture's reference before the base class tears down; the models that share
        // the recorder are locals of the test body and are already gone.
        fDb.reset();
        SqliteTest::TearDown();
    }
    // With the default interpolation of 2 the elliptical's calibrator takes the sample; tests pass
    // 0 for a held one, which it does not take.
    void heartRate(double bpm, int32_t interpolation = 2) {
        QJMarigoldData hr;
        hr.startTime = 1000;
        hr.heartRate = bpm;
        hr.interpolation = interpolation;
        hr.dataSource = 3;
        // Stored twice because the input looks a sample up in the buffer while the epoch carries
        // its own copy; filling only one would leave the two disagreeing.
        fInputs.marigold.add(hr);
        fInput.heartRate = hr;
    }
    pvtest::VirtualClockScope fClock;
    std::shared_ptr<QJWorkloadCalibratorRecorderDb> fDb;
    // Declaration order matters from here on: the inputs are built from the universe, and the
    // model input refers to both the inputs and the settings, so it comes last and is destroyed
    // first.
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJVerbenametryInputs fInputs{fUniverse, {}, [](const char*, int32_t, bool) {}};
    QJFakeMotionSettings fSettings;
    QJVerbenaModelInput fInput{fInputs, &fSettings};
};

TEST_F(VerbenaMachineModels, StairStepperFromTheStepFrequencyOrHeartRate) {
    QJVerbenaStairClimbingModel model(&fSettings, fDb);
    fInput.activity.extras.machineFrequency = 1.0f;
    QJMetsInfo info = model.computeMETS(fInput);
    EXPECT_NEAR(info.userMets, 7.537, 1e-4);
    EXPECT_EQ(info.userMetsSource, kWorkRate);
    EXPECT_EQ(info.truthMetsSource, kDefaultValue);
    // The frequency stays at -1 for the rest of the test, so the later work rates start from the
    // 2.9705 of a standing machine; the step rhythm of 1.0 had added 4.5665 to it.
    fInput.activity.extras.machineFrequency = -1;
    EXPECT_NEAR(model.computeMETS(fInput).userMets, 2.9705, 1e-4) << "a negative frequency counts as 0";

    heartRate(150);
    QJMetsInfo hr = model.computeMETS(fInput);
    EXPECT_EQ(hr.userMetsSource, kHeartRate);
    EXPECT_FLOAT_EQ(hr.userMets, QJVerbenaHeartRateModel::computeMETS(fInput, fInput.bodyMetrics.hrmin));

    fSettings.put("EnableStepperHRModel", false);
    fSettings.put("StairModelMetsScale", 2.0);
    // A new model is built after the settings change, so the result does not depend on when a
    // model reads them. The heart-rate sample is still in the input, yet metsHR stays 0, and the
    // scale doubles 2.9705 to 5.941.
    QJVerbenaStairClimbingModel off(&fSettings, fDb);
    QJMetsInfo ignored = off.computeMETS(fInput);
    EXPECT_EQ(ignored.userMetsSource, kWorkRate) << "heart-rate mode off";
    EXPECT_EQ(ignored.metsHR, 0);
    EXPECT_NEAR(ignored.userMets, 2.9705 * 2, 1e-4);
}

TEST_F(VerbenaMachineModels, EllipticalFromTheStepRate) {
    QJVerbenaEllipticalModel model(&fSettings, fDb);
    fInput.bodyMetrics.weightKg = 70;
    fInput.steps.stepCount = 3; // 1.5 steps/s over 2 s
    QJMetsInfo info = model.computeMETS(fInput);
    // Traced: 0.8622 + 3.4781 + 2.2441 = 6.584, the last term being the one that depends on
    // weight.
    EXPECT_NEAR(info.userMets, 0.5748 * 1.5 + 3.4781 + 3.0377319 / 70 * 1.5 * 34.4748, 1e-4);
    EXPECT_NEAR(info.userMets, 6.58, 0.005);
    EXPECT_EQ(info.userMetsSource, kWorkRate);

    // Heart-rate METs more than 40 % above the calibrated work rate.
    heartRate(180);
    const float hr = QJVerbenaHeartRateModel::computeMETS(fInput, fInput.bodyMetrics.hrmin);
    // The margin is relative to heart rate, not to work rate: with 6.584 from the steps, heart
    // rate must give more than 6.584 / 0.6 = 10.97 METs. An ASSERT, since the checks below mean
    // nothing unless the sample is that high.
    ASSERT_GT((hr - info.userMets) / hr, 0.4);
    QJMetsInfo high = model.computeMETS(fInput);
    EXPECT_FLOAT_EQ(high.userMets, hr);
    EXPECT_EQ(high.userMetsSource, kHeartRate);
}

// A calibration below 1 from the history: kept while its last sample is recent, dropped 300 s after it.
TEST_F(VerbenaMachineModels, EllipticalDropsAStaleCalibrationBelowOne) {
    struct Case {
        double age;
        float value;
    } cases[] = {{100, 0.8f}, {400, 1.0f}};
    for (const auto& c : cases) {
        // Clears the row of the previous case, which would otherwise still be in the history when
        // the next model is built.
        fDb->deleteRecordsBefore(1e12);
        fDb->insertRecord({0, 2048, 0.8, 0.1, PVAbsoluteTimeGetCurrent() - c.age});
        QJVerbenaEllipticalModel model(&fSettings, fDb);
        fInput.steps.stepCount = 3;
        heartRate(120, 0); // held: the calibrator runs but does not take the sample
        // The result is ignored; the call gives the model the chance to drop the calibration. At
        // 100 s the 0.8 survives, at 400 s it is past the 300 s limit and returns to the neutral
        // 1.0.
        model.computeMETS(fInput);
        EXPECT_FLOAT_EQ(model.calibrationValue(), c.value) << c.age;
    }
}

// A measured heart rate the calibrator takes: the elliptical charges the calibrated work rate from the
// calibrated source while heart rate is within the switch margin.
TEST_F(VerbenaMachineModels, EllipticalChargesTheCalibratedWorkRateWhenTheSampleIsTaken) {
    QJVerbenaEllipticalModel model(&fSettings, fDb);
    fInput.bodyMetrics.weightKg = 70;
    fInput.bodyMetrics.vo2max = 12;
    fInput.steps.stepCount = 3;
    heartRate(130);
    const float hr = QJVerbenaHeartRateModel::computeMETS(fInput, fInput.bodyMetrics.hrmin);
    QJMetsInfo info = model.computeMETS(fInput);
    // These three preconditions place heart rate high enough to calibrate on but within 40 % of
    // the work rate. For 6.584 METs from the steps that means between 4.5 and about 10.97.
    ASSERT_GE(hr, 4.5f);
    ASSERT_LE((hr - info.metsWR) / hr, 0.4f);
    ASSERT_GE(hr / info.metsWR, 4.4668f / info.metsWR);
    EXPECT_EQ(info.userMetsSource, kCalibratedWorkRate);
    EXPECT_FLOAT_EQ(info.metsHR, hr);
    // metsWR stays uncalibrated; the factor is applied only to the charged value.
    EXPECT_FLOAT_EQ(info.userMets, info.metsWR * model.calibrationValue());

    heartRate(130, 0); // held: not taken, the plain work rate
    EXPECT_EQ(model.computeMETS(fInput).userMetsSource, kWorkRate);
}

// The stair stepper keeps a calibration below 1 however old its last sample, and charges it without heart
// rate.
TEST_F(VerbenaMachineModels, StairStepperKeepsAnOldCalibrationBelowOne) {
    fSettings.put("EnableStepperLoadCal", true);
    // At 4000 s the row is far beyond the 300 s after which the elliptical would drop it.
    fDb->insertRecord({0, 2065, 0.8, 0.1, PVAbsoluteTimeGetCurrent() - 4000});
    QJVerbenaStairClimbingModel model(&fSettings, fDb);
    fInput.activity.extras.machineFrequency = 1.0f;
    heartRate(120, 0);
    // Heart rate is what gets charged here, but the calibration from the history is kept alongside
    // it.
    EXPECT_EQ(model.computeMETS(fInput).userMetsSource, kHeartRate);
    EXPECT_FLOAT_EQ(model.calibrationValue(), 0.8f);

    // Separate inputs are needed because the fixture's buffer already holds the sample added
    // above. The epoch fields are then copied so that only heart rate differs.
    QJVerbenametryInputs empty{fUniverse, {}, [](const char*, int32_t, bool) {}};
    QJVerbenaModelInput noHeartRate{empty, &fSettings};
    noHeartRate.currentTime = fInput.currentTime;
    noHeartRate.epochStart = fInput.epochStart;
    noHeartRate.epochEnd = fInput.epochEnd;
    noHeartRate.activity = fInput.activity;
    QJMetsInfo wr = model.computeMETS(noHeartRate);
    // The source reads as plain work rate although the factor is applied: 7.537 * 0.8 = 6.03.
    EXPECT_EQ(wr.userMetsSource, kWorkRate);
    EXPECT_NEAR(wr.userMets, 7.537 * 0.8, 1e-3);
}

} // namespace
