// The outdoor cycling calorie model: the work rate at its caps, which of heart rate, work rate or the
// default the user is charged by the inputs of the epoch, and an epoch as the calorimetry's inputs make it.
#include "Daemon/Motion/Calorimetry/QJVerbenaCycleModel.h"

#include "Daemon/Motion/Calorimetry/Tests/QJVerbenaModelFixture.h"

namespace {

using VerbenaCycleModel = QJVerbenaModelFixture;

TEST_F(VerbenaCycleModel, WorkRateFromSpeedAndClimbWithinTheirCaps) {
    fInput.bodyMetrics.weightKg = 70;
    fInput.gps.startTime = 1000;
    fInput.elevation.gradeType = 2;
    QJVerbenaCycleModel model;
    struct Case {
        double speed, verticalSpeed;
        float mets;
    } cases[] = {
        {5, 0, (0.97f + 0.168f * 125 / 70) * 4.285f},
        {40, 0, QJVerbenaCycleModel::computeWRMETS(25, 0, 70)},
        {5, -1, QJVerbenaCycleModel::computeWRMETS(5, 0, 70)},
        {5, 9, QJVerbenaCycleModel::computeWRMETS(5, 5, 70)},
        {-3, 0, 0},
    };
    for (const auto& c : cases) {
        fInput.gps.gpsSpeed = c.speed;
        fInput.elevation.verticalSpeed = c.verticalSpeed;
        QJMetsInfo info = model.computeMETS(fInput);
        EXPECT_NEAR(info.metsWR, c.mets, 1e-4) << c.speed << " " << c.verticalSpeed;
        EXPECT_FLOAT_EQ(info.userMets, info.metsWR);
        EXPECT_EQ(info.truthMetsSource, kDefaultValue);
    }
    EXPECT_NEAR((0.97f + 0.168f * 125 / 70) * 4.285f, 5.44, 0.01);
}

TEST_F(VerbenaCycleModel, SourceByTheInputsOfTheEpoch) {
    struct Case {
        const char* name;
        bool heartRate, gps;
        int32_t grade;
        int32_t source;
    } cases[] = {
        {"nothing", false, false, 2, kDefaultValue},       {"heart rate only", true, false, 0, kHeartRate},
        {"GPS, grade unknown", false, true, 0, kWorkRate}, {"both, grade unknown", true, true, 0, kHeartRate},
        {"GPS uphill", false, true, 1, kWorkRate},         {"both flat", true, true, 2, kWorkRate},
        {"GPS downhill", false, true, 3, kDefaultValue},   {"both downhill", true, true, 3, kHeartRate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJVerbenametryInputs inputs{fUniverse, {}, [](const char*, int32_t, bool) {}};
        QJVerbenaModelInput input{inputs, &fSettings};
        input.currentTime = 1000;
        if (c.heartRate) {
            QJMarigoldData hr;
            hr.startTime = 1000;
            hr.heartRate = 140;
            inputs.marigold.add(hr);
            input.heartRate = hr;
        }
        input.gps.startTime = c.gps ? 1000 : 0;
        input.gps.gpsSpeed = 6;
        input.elevation.gradeType = c.grade;
        QJVerbenaCycleModel model;
        QJMetsInfo info = model.computeMETS(input);
        EXPECT_EQ(info.userMetsSource, c.source);
        const float want = c.source == kHeartRate  ? info.metsHR
                           : c.source == kWorkRate ? info.metsWR
                                                   : QJVerbenaCycleModel::kDefaultMets;
        EXPECT_FLOAT_EQ(info.userMets, want);
    }
}

// The epoch as the calorimetry's own inputs make it: the barometer's cumulative centimetres graded by the
// elevation input (a climb of 0.5 m/s is uphill at 0.5 m/s), the odometer's windowed GPS speed and a
// fresh heart rate; the model charges the work rate of that climb.
TEST_F(VerbenaCycleModel, AClimbAsTheInputsGradeItIsChargedByWorkRate) {
    for (int i = 0; i <= 20; ++i) {
        QJElevationChangeEntry e;
        e.startTime = e.timestamp = 980 + i;
        e.elevationAscended = uint32_t(50 * i);
        e.source = kQJElevationSourcePhone;
        fInputs.elevation.add(e);
    }
    QJOdometerEntry gps;
    gps.startTime = 1000;
    gps.gpsSpeed = 6;
    fInputs.gps.add(gps);
    heartRate(130);
    fInput.setTime(1000);
    ASSERT_EQ(fInput.elevation.gradeType, 1);
    EXPECT_NEAR(fInput.elevation.verticalSpeed, 0.5, 1e-3);
    QJMetsInfo info = QJVerbenaCycleModel().computeMETS(fInput);
    EXPECT_EQ(info.userMetsSource, kWorkRate);
    EXPECT_NEAR(info.metsWR,
                QJVerbenaCycleModel::computeWRMETS(6, float(fInput.elevation.verticalSpeed),
                                                   fInput.bodyMetrics.weightKg),
                1e-4);
    EXPECT_GT(info.metsHR, 0) << "the heart rate was reliable";
    EXPECT_FLOAT_EQ(info.userMets, info.metsWR);
}

} // namespace
