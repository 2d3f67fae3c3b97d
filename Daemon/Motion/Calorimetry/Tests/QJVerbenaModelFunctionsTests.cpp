// The two calorie-model functions that the outdoor-cycle stop detector shares.
#include "Daemon/Motion/Calorimetry/QJVerbenaCycleModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaHeartRateModel.h"

#include <gtest/gtest.h>

TEST(VerbenaModelFunctions, NormalisedMetsByAgeAndReserve) {
    struct Case {
        float fhr, age, mets;
    } cases[] = {
        {0, 30, 0.8856f},                             // at maximum heart rate: the intercept
        {-0.2f, 30, 0.8856f},                         // above the maximum counts as at it
        {0.5f, 30, 0.8856f - 0.7123f * 0.5f},         //
        {1.5f, 30, 0},                                // clamped at 0
        {0.5f, 18, 0.88648564f - 0.71301234f * 0.5f}, // 18 and younger: the other line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fhr);
        EXPECT_FLOAT_EQ(QJVerbenaHeartRateModel::computeNormMETS(c.fhr, c.age), c.mets);
    }
}

TEST(VerbenaModelFunctions, WorkRateMets) {
    // 5 m/s on the level for 70 kg: (0.97 + 0.168 * 125 / 70) * 4.285.
    EXPECT_NEAR(QJVerbenaCycleModel::computeWRMETS(5, 0, 70), 5.44, 0.01);
    EXPECT_NEAR(QJVerbenaCycleModel::computeWRMETS(5, 0.5f, 70), 5.44 + 7.884 * 0.5 * 4.285, 0.01);
    EXPECT_EQ(QJVerbenaCycleModel::computeWRMETS(5, 0, 0), 0);
    EXPECT_EQ(QJVerbenaCycleModel::computeWRMETS(5, 0, -3), 0);
}
