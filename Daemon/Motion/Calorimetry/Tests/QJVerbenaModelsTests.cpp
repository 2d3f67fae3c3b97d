// The small calorie models and the shared intensity and heart-rate functions: the intensity tables, the
// calisthenics fallbacks, rowing, and the climbing add-on with its reference rules.
#include "Daemon/Motion/Calorimetry/QJVerbenaHeartRateModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModels.h"

#include "Daemon/Motion/Calorimetry/Tests/QJVerbenaModelFixture.h"

#include <cmath>

namespace {

using VerbenaModels = QJVerbenaModelFixture;

// Both tables take their lower bounds as inclusive: with condition 0, 17.9 earns nothing and 18
// already 4.8. The rows with a condition other than 0 start lower, at 5, and pay less for the same
// movement: a magnitude of 20 is 4.8 METs with condition 0 but 2.9 with condition 1.
TEST_F(VerbenaModels, ThresholdMetsByVectorMagnitude) {
    struct Case {
        float vm;
        uint32_t condition;
        float mets;
    } cases[] = {
        {17.9f, 0, 0}, {18, 0, 4.8f}, {20, 0, 4.8f}, {24, 0, 5.6f}, {49.9f, 0, 5.6f},
        {50, 0, 6.3f}, {4.9f, 1, 0},  {5, 2, 2.1f},  {16, 1, 2.9f}, {20, 1, 2.9f},
        {33, 6, 4.6f}, {44, 1, 5.4f}, {55, 1, 6.7f},
    };
    for (const auto& c : cases) {
        fInput.activity.extras.vectorMagnitude = c.vm;
        fInput.bodyMetrics.condition = c.condition;
        EXPECT_FLOAT_EQ(QJVerbenaModel::thresholdMETs(fInput), c.mets)
            << c.vm << " condition " << c.condition;
    }
}

// The reserve fraction is the part of the reserve still unused, (187 - 126) / (187 - 65) = 61 /
// 122 = 0.5, so it falls as the heart rate rises. At 0.5 the used part is the same number, so this
// case alone would not notice a swapped direction; a heart rate at HRmax, where the fraction is 0,
// does.
TEST_F(VerbenaModels, HeartRateMetsFromTheReserveFractionAndOnlyWhenFresh) {
    heartRate(126);
    // HRmax 187 from age 30, rest 65: a reserve fraction of 0.5.
    EXPECT_FLOAT_EQ(QJVerbenaHeartRateModel::reserveFraction(fInput, 65), 0.5f);
    // The factor on vo2max is 0.8856 - 0.35615 = 0.52945 here and grows to 0.8856 at HRmax.
    EXPECT_NEAR(QJVerbenaHeartRateModel::computeMETS(fInput, 65),
                fInput.bodyMetrics.vo2max * (0.8856 - 0.7123 * 0.5), 1e-4);
    EXPECT_TRUE(QJVerbenaHeartRateModel::isUsable(fInput));
    fInput.heartRate.staleness = 30;
    EXPECT_FALSE(QJVerbenaHeartRateModel::isUsable(fInput)) << "30 s old counts as absent";
}

// The dummy's 0 METs still carry the sources kWorkRate and kDefaultValue, the same pair as the
// constant 5 of cross-training, so a reader of the result cannot tell "no estimate" from the
// source alone.
TEST_F(VerbenaModels, ConstantAndDummyModels) {
    QJMetsInfo dummy = QJVerbenaDummyModel().computeMETS(fInput);
    EXPECT_EQ(dummy.userMets, 0);
    EXPECT_EQ(dummy.truthMets, 0);
    EXPECT_EQ(dummy.userMetsSource, kWorkRate);
    EXPECT_EQ(dummy.truthMetsSource, kDefaultValue);
    QJMetsInfo cross = QJVerbenaCrossTrainingModel().computeMETS(fInput);
    EXPECT_FLOAT_EQ(cross.userMets, 5);
    EXPECT_FLOAT_EQ(cross.truthMets, 5);
    EXPECT_EQ(cross.userMetsSource, kWorkRate);
    EXPECT_EQ(cross.truthMetsSource, kDefaultValue);
}

// Heart rate, then a heart rate of the last 150 s (a fifth more while the arm moves hard, which also
// keeps it), then the intensity table; the user never below 2.1.
TEST_F(VerbenaModels, CalisthenicsFallsBackFromHeartRateToTheIntensityTable) {
    // One instance serves the whole test because the model remembers heart-rate METs between
    // calls; the calls below depend on their order.
    QJCalorieCalisthenicsModel model;
    // A magnitude of 10 is below the table's first step of 18, so the table gives 0. The user's
    // value is then lifted to 2.1 and marked kDefaultValue, while the truth value stays at 0 with
    // kWorkRate.
    fInput.activity.extras.vectorMagnitude = 10;
    QJMetsInfo none = model.computeMETS(fInput);
    EXPECT_FLOAT_EQ(none.userMets, 2.1f);
    EXPECT_EQ(none.userMetsSource, kDefaultValue);
    EXPECT_FLOAT_EQ(none.truthMets, 0);
    EXPECT_EQ(none.truthMetsSource, kWorkRate);

    heartRate(126);
    const float hrMets = QJVerbenaHeartRateModel::computeMETS(fInput, fInput.bodyMetrics.hrmin);
    QJMetsInfo hr = model.computeMETS(fInput);
    EXPECT_FLOAT_EQ(hr.userMets, hrMets);
    EXPECT_EQ(hr.userMetsSource, kHeartRate);
    EXPECT_EQ(hr.truthMetsSource, kHeartRate);

    // The memory moves only on the hard-moving step. From 1150 to 1290 is 140 s and still counts;
    // 1301 is 151 s away and does not. Had the step at 1290 moved it too, the one at 1301 would be
    // only 11 s old and the table would not be reached.
    struct Step {
        double t;
        float vm;
        float mets;
        int32_t source;
    } steps[] = {
        {1100, 10, hrMets, kHeartRate},        // remembered
        {1150, 20, hrMets * 1.2f, kHeartRate}, // raised, and the memory moves to 1150
        {1290, 10, hrMets, kHeartRate},        // within 150 s of 1150
        {1301, 20, 4.8f, kWorkRate},           // too old: the table
    };
    for (const auto& s : steps) {
        fInput.currentTime = s.t;
        fInput.activity.extras.vectorMagnitude = s.vm;
        QJMetsInfo info = model.computeMETS(fInput);
        EXPECT_FLOAT_EQ(info.userMets, s.mets) << s.t;
        EXPECT_EQ(info.userMetsSource, s.source) << s.t;
        EXPECT_FLOAT_EQ(info.truthMets, s.mets) << s.t;
    }
}

TEST_F(VerbenaModels, RowingFromStrokeFeaturesWithTheSettingScale) {
    // The scale touches userMets alone; metsWR stays as the formula gives it, about 10.13 METs
    // against 15.20 for the user.
    fSettings.put("RowingModelMetsScale", 1.5);
    QJVerbenaRowingModel model(&fSettings);
    auto& x = fInput.activity.extras;
    x.strokeFrequency = 0.5f; // 30 spm
    x.strokeAmplitude = 1;
    x.strokePower = 100;
    // The stroke rate enters per minute, so the frequency of 0.5 per second appears as 30. The
    // terms add up to a speed of about 4.94, which the next formula takes to the third power, so a
    // small error here grows in the METs.
    const double speed = 0.0139720244 * 1.7 * 30 + 0.5063382 + 1.55430175 - 0.0327639543 * 30 + 3.1474676;
    const double mets = -0.008312061 * speed + 4.7216926 * speed * speed * speed / 68.03 + 1.8195674;
    QJMetsInfo info = model.computeMETS(fInput);
    EXPECT_NEAR(info.metsWR, mets, 1e-4);
    EXPECT_NEAR(info.userMets, mets * 1.5, 1e-4);
    EXPECT_EQ(info.truthMets, 0);
    EXPECT_EQ(info.truthMetsSource, kDefaultValue);

    fInput.bodyMetrics.gender = 1;
    // With gender 1 the speed is cut to nine tenths before it is cubed, and the finished sum is
    // raised by 5 %: about 8.27 METs instead of 10.13. Applying the two factors in another order
    // would give another number.
    const double female =
        (-0.008312061 * speed * 0.9 + 4.7216926 * std::pow(speed * 0.9, 3) / 68.03 + 1.8195674) * 1.05;
    EXPECT_NEAR(model.computeMETS(fInput).metsWR, female, 1e-4);
}

// 2 m over 60 s outside a session: 0.798 METs for the next 24 epochs (60 / 2.56 rounded up).
TEST_F(VerbenaModels, ClimbingSpreadsAnAscentOverItsEpochs) {
    // The counts are in hundredths of a metre: 500 to 700 is 2 m. Over 60 s that is 2 x 23.94 / 60
    // = 0.798 METs.
    QJCalorieClimbingModel model;
    EXPECT_FLOAT_EQ(model.estimateClimbingMETs(1000, {1000, 500, 0}, false), 0)
        << "the first sample: a reference";
    EXPECT_FLOAT_EQ(model.estimateClimbingMETs(1060, {1060, 700, 0}, false), 0.798f);
    // The same sample is passed again on every epoch and must not be counted as a new ascent. The
    // call at 1060 used the first of the 24 epochs, and these 23 calls use the rest.
    for (int i = 1; i < 24; ++i)
        EXPECT_FLOAT_EQ(model.estimateClimbingMETs(1060 + 2.56 * i, {1060, 700, 0}, false), 0.798f) << i;
    EXPECT_FLOAT_EQ(model.estimateClimbingMETs(1200, {1060, 700, 0}, false), 0) << "spent";
}

TEST_F(VerbenaModels, ClimbingReferenceRules) {
    // A reset opens no spread at all, whereas a flat sample opens one of 24 epochs worth 0, hence
    // 23 pending. In the long gap a rise of 50 m over 300 s is cut to 3 m over 60 s, 1.197 METs an
    // epoch. In the short gap 1 m in 2.56 s fits one epoch, so all of its 9.35 METs fall there and
    // nothing is left over.
    struct Case {
        const char* name;
        QJCoarseElevationChangeEntry second;
        bool session;
        double t;
        float first;
        size_t pending; // epochs left after the first
    } cases[] = {
        {"a counter reset earns nothing", {1060, 100, 0}, false, 1060, 0, 0},
        {"in a session nothing", {1060, 700, 0}, true, 1060, 0, 0},
        {"a sample ahead of the epoch waits", {1070, 700, 0}, false, 1060, 0, 0},
        {"no rise", {1060, 500, 0}, false, 1060, 0, 23},
        {"after a long gap at most 3 m over 60 s", {1300, 5500, 0}, false, 1300, 3 * 23.94f / 60, 23},
        {"a short gap", {1002.56, 600, 0}, false, 1002.56, 1 * 23.94f / 2.56f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, since the reference count and the pending epochs live on
        // between calls.
        QJCalorieClimbingModel model;
        model.estimateClimbingMETs(1000, {1000, 500, 0}, false);
        EXPECT_NEAR(model.estimateClimbingMETs(c.t, c.second, c.session), c.first, 1e-4);
        EXPECT_EQ(model.pendingEpochs(), c.pending);
    }
    // After a reset the lower count is the reference: the next rise counts from it.
    QJCalorieClimbingModel model;
    // From 100 to 300 is again 2 m in 60 s. Had 500 stayed the reference, 300 would look like
    // another reset and earn nothing.
    model.estimateClimbingMETs(1000, {1000, 500, 0}, false);
    model.estimateClimbingMETs(1060, {1060, 100, 0}, false);
    EXPECT_NEAR(model.estimateClimbingMETs(1120, {1120, 300, 0}, false), 0.798f, 1e-5);
}

} // namespace
