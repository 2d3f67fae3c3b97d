// The walking, running, pedestrian and semi-stationary calorie models: the walk-run threshold, the speed
// formulas with stroller and grade, treadmill data, the heart-rate choice and its cadence lock.
#include "Daemon/Motion/Calorimetry/QJVerbenaPedestrianModels.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Calorimetry/Tests/QJVerbenaModelFixture.h"

namespace {

class VerbenaPedestrianModels : public QJVerbenaModelFixture {
protected:
    // Steps over the 2.56-s epoch that make the speed mph.
    void walkAt(float mph) {
        // The distance means a speed only together with the epoch's bounds, so all three are set
        // at once. For 3 mph it is 3 x 2.56 / 2.2369399 = 3.433 m. The pace is left alone, as the
        // models judge it apart from the distance.
        fInput.epochStart = 997.44;
        fInput.epochEnd = 1000;
        fInput.steps.distance = double(mph) * 2.56 / 2.2369399;
    }
};

// The threshold is a straight line from 4.2 mph at 1.4986 m to 4.8 mph at 1.905 m and stays flat
// beyond both ends. At 1.7 m it is 4.2 + 0.6 x 0.2014 / 0.4064 = 4.497 mph.
TEST_F(VerbenaPedestrianModels, WalkRunThresholdByHeight) {
    EXPECT_DOUBLE_EQ(QJVerbenaPedestrianModel::runSpeedThreshold(1.4f), 4.2);
    EXPECT_NEAR(QJVerbenaPedestrianModel::runSpeedThreshold(1.4986f), 4.2, 1e-4);
    EXPECT_NEAR(QJVerbenaPedestrianModel::runSpeedThreshold(1.905f), 4.8, 1e-4);
    EXPECT_DOUBLE_EQ(QJVerbenaPedestrianModel::runSpeedThreshold(2.2f), 4.8);
    EXPECT_NEAR(QJVerbenaPedestrianModel::runSpeedThreshold(1.7f), 4.497, 5e-4);
    // Pace is in seconds per metre, so a smaller number is faster. The 4.497 mph of this height
    // are 2.0105 m/s, or 0.4974 s/m, which lies between the two paces tried. A pace of 0 would be
    // the fastest of all by that comparison, so it has to be ruled out by itself.
    EXPECT_TRUE(QJVerbenaPedestrianModel::isRunningPace(0.4970, 1.7f));
    EXPECT_FALSE(QJVerbenaPedestrianModel::isRunningPace(0.4980, 1.7f));
    EXPECT_FALSE(QJVerbenaPedestrianModel::isRunningPace(0, 1.7f)) << "no pace";
}

TEST_F(VerbenaPedestrianModels, WalkingAndRunningWorkRate) {
    struct Case {
        const char* name;
        bool run, session, stroller;
        float mph;
        // The rows use 0 for an unknown grade, 2 for level and 3 for downhill; with 0 or 3 the
        // vertical speed beside it is ignored.
        int32_t grade;
        double verticalSpeed;
        float mets;
    } cases[] = {
        {"walking 3 mph", false, false, false, 3, 2, 0, 3.9706f},
        {"walking below 1 mph", false, false, false, 0.9f, 2, 0, 0},
        {"walking fast is at most 8", false, false, false, 6, 2, 0, 8},
        {"walking 3 mph with a stroller", false, false, true, 3, 2, 0, 3.9706f * 1.1f},
        {"walking 3 mph downhill as level", false, false, false, 3, 3, -0.5, 3.9706f},
        {"running 6 mph", true, false, false, 6, 2, 0, 9.58016f},
        {"running 6 mph with a stroller", true, false, true, 6, 2, 0, 9.58016f * 1.1f},
        {"running 6 mph of unknown grade", true, false, false, 6, 0, 0.3, 9.58016f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        walkAt(c.mph);
        fInput.steps.stroller = c.stroller;
        fInput.elevation.gradeType = c.grade;
        fInput.elevation.verticalSpeed = c.verticalSpeed;
        // Neither model is given session flags, so both take the speed from the distance that
        // walkAt has set and not from the pace.
        QJVerbenaWalkModel walk(&fSettings);
        QJVerbenaRunModel run(&fSettings);
        fInput.steps.pace = 1; // a walking pace: no intensity floor for running
        const float mets = c.run ? run.computeWorkRateMETS(fInput) : walk.computeWorkRateMETS(fInput);
        EXPECT_NEAR(mets, c.mets, 1e-4);
    }
}

// The speed of an epoch is the step window's distance over the time it was walked in, the window's own span:
// step counts a second apart give a window of 2 s in an epoch of 2.56 s, and counts 10 s apart one of 10 s.
TEST_F(VerbenaPedestrianModels, WorkRateSpeedIsTheStepWindowsDistanceOverItsOwnSpan) {
    // 1.45 m/s is 3.244 mph and 4.32 METs by the walking formula, whichever way the counts are
    // spaced.
    const double metresPerSecond = 1.45;
    struct Case {
        const char* name;
        double countsEvery;
    } cases[] = {{"counts a second apart", 1}, {"counts 10 s apart", 10}, {"counts at the epochs", 2.56}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Buffers of its own for each case: the step counts of one spacing would otherwise mix
        // with those of the next.
        QJVerbenametryInputs inputs{fUniverse, {}, [](const char*, int32_t, bool) {}};
        QJVerbenaModelInput input{inputs, &fSettings};
        for (double t : {997.44, 1000.0}) {
            QJVerbenametryMediatedActivity a;
            a.startTime = t;
            a.activity.type = QJMotionActivity::kTypeWalking;
            inputs.activity.add(a);
        }
        // Added oldest first, with the last one at the epoch's end. Distance and count are running
        // totals, so only differences between entries matter. With counts a second apart the
        // window holds 2.9 m in 2 s; divided by the epoch's 2.56 s that would read as 1.13 m/s.
        // With counts 10 s apart, 14.5 m over 2.56 s would read as 5.66 m/s.
        for (int k = 3; k >= 0; --k) {
            QJStepCountEntry e;
            e.startTime = 1000 - k * c.countsEvery;
            e.distance = metresPerSecond * e.startTime;
            e.count = uint32_t(2 * e.startTime);
            inputs.stepCount.add(e);
        }
        // The buffers must be filled before this call, which draws the epoch's activity and steps
        // from them.
        input.setTime(1000);
        ASSERT_GT(input.steps.distance, 0);
        QJVerbenaWalkModel walk(&fSettings);
        const float mph = float(metresPerSecond * 2.2369399);
        EXPECT_NEAR(walk.computeWorkRateMETS(input), 0.3564f * mph * mph - 0.793f * mph + 3.142f, 1e-3);
    }
}

TEST_F(VerbenaPedestrianModels, GradeFactorOnlyUphillAndNotIndoors) {
    QJVerbenaWalkModel walk(&fSettings);
    walkAt(3);
    fInput.elevation.gradeType = 1;
    fInput.elevation.verticalSpeed = 0.1;
    // The slope is vertical over horizontal speed, both in mph: 0.2237 / 3 = 0.0746. The
    // polynomial there is about 4.217, and over its own constant term 2.5 that makes a factor of
    // 1.687, or some 6.7 METs. On the level x is 0 and the factor exactly 1.
    const float x = float(0.1 * 2.23694) / 3.0f;
    const double factor = (280.5 * std::pow(x, 5) - 58.7 * std::pow(x, 4) - 76.8 * std::pow(x, 3) +
                           51.9 * x * x + 19.6 * x + 2.5) /
                          2.5;
    EXPECT_NEAR(walk.computeWorkRateMETS(fInput), 3.9706 * factor, 1e-3);
    // Only the indoor flag changes; the input still claims an ascent, and it is the flag that
    // makes the model disregard it.
    walk.setSessionFlags(false, true);
    EXPECT_NEAR(walk.computeWorkRateMETS(fInput), 3.9706, 1e-4) << "indoors is flat";

    // The coefficients run from the highest power down and the last argument divides the sum. At x
    // = 1 they add up to 21, and 21 / 3 = 7; at x = 0 only the constant 6 is left, and 6 / 3 = 2.
    // A grade type of 2 or a divisor of 0 gives the neutral factor 1.
    const float k[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_FLOAT_EQ(QJVerbenaPedestrianModelInterface::evaluateRatioPolynomial(2, k, 1, 1, 1), 1.0f);
    EXPECT_FLOAT_EQ(QJVerbenaPedestrianModelInterface::evaluateRatioPolynomial(1, k, 1, 1, 0), 1.0f);
    EXPECT_FLOAT_EQ(QJVerbenaPedestrianModelInterface::evaluateRatioPolynomial(1, k, 1, 1, 3), 7.0f);
    EXPECT_FLOAT_EQ(QJVerbenaPedestrianModelInterface::evaluateRatioPolynomial(1, k, 1, 0.4f, 3), 2.0f)
        << "a denominator below 0.5 gives x = 0";
}

TEST_F(VerbenaPedestrianModels, InASessionSpeedComesFromThePace) {
    QJVerbenaWalkModel walk(&fSettings);
    QJVerbenaRunModel run(&fSettings);
    walk.setSessionFlags(true, false);
    run.setSessionFlags(true, false);
    walkAt(0); // no distance: only the pace tells
    // Speed in mph is 2.23694 over the pace, so this pace is 3 mph and gives the same 3.9706 METs
    // as the distance does outside a session.
    fInput.steps.pace = 2.23694 / 3;
    EXPECT_NEAR(walk.computeWorkRateMETS(fInput), 3.9706, 1e-3);
    fInput.steps.pace = 0;
    EXPECT_FLOAT_EQ(walk.computeWorkRateMETS(fInput), 2.1f) << "below 1 mph in a session";
    EXPECT_FLOAT_EQ(run.computeWorkRateMETS(fInput), 2.1f);
    // 2.23694 s/m is exactly 1 mph; 3 s/m would be 0.75 mph and falls to the same 2.1 as no pace
    // at all. Outside a session, walking below 1 mph gives 0 instead.
    fInput.steps.pace = 3;
    EXPECT_FLOAT_EQ(walk.computeWorkRateMETS(fInput), 2.1f) << "a pace beyond 2.23694 s/m is no speed";
}

TEST_F(VerbenaPedestrianModels, RunningOutsideASessionTakesTheIntensityAtARunningPace) {
    QJVerbenaRunModel run(&fSettings);
    // The speed alone gives 1.5395 x 2 + 0.34316 = 3.42 METs, well under the table's 6.3, so the
    // result shows which of the two was used.
    walkAt(2);
    fInput.activity.extras.vectorMagnitude = 60; // 6.3 METs by the table
    // The running threshold lies between 0.466 and 0.533 s/m over the whole range of heights, so
    // 0.4 is a running pace and 0.6 a walking one for any body.
    fInput.steps.pace = 0.4;
    EXPECT_FLOAT_EQ(run.computeWorkRateMETS(fInput), 6.3f);
    fInput.steps.pace = 0.6;
    EXPECT_NEAR(run.computeWorkRateMETS(fInput), 1.5395 * 2 + 0.34316, 1e-4) << "a walking pace";
}

TEST_F(VerbenaPedestrianModels, TreadmillMetsOnlyIndoorsInASession) {
    QJVerbenaWalkModel walk(&fSettings);
    // The machine's speed is in m/s and goes through the same walking and running formulas as the
    // step speed. Without the session flags the result is 0 even though the type is an indoor one,
    // so setSessionFlags must come before a treadmill value can count.
    fInput.activity.activity.type = QJMotionActivity::kTypeIndoorWalking;
    fInput.fitnessMachine.startTime = 999;
    fInput.fitnessMachine.speed = 3 / 2.2369399;
    EXPECT_FLOAT_EQ(walk.computeFitnessMachineMETS(fInput, 0), 0) << "not in a session";
    walk.setSessionFlags(true, true);
    EXPECT_NEAR(walk.computeFitnessMachineMETS(fInput, 0), 3.9706, 1e-3);
    // An implausible speed is treated like a missing one and ends at the session's floor of 2.1,
    // not at 0 and not at the limit of the formula.
    fInput.fitnessMachine.speed = 20;
    EXPECT_FLOAT_EQ(walk.computeFitnessMachineMETS(fInput, 0), 2.1f) << "20 m/s is no treadmill speed";
    QJVerbenaRunModel run(&fSettings);
    run.setSessionFlags(true, true);
    fInput.fitnessMachine.speed = 6 / 2.2369399;
    EXPECT_NEAR(run.computeFitnessMachineMETS(fInput, 0), 9.58016, 1e-3);
}

// The cadence is in steps per second, so 2 is 120 a minute and the ratio is heart rate over 120.
// Near 1 a confidence of 0.85 still counts as locked and 0.95 does not; at 1.44 the line lies
// lower, between 0.7 and 0.8. At 1.125 even 0.5 is not locked. With no cadence there is no ratio
// to judge, so the answer is false at a confidence as low as 0.1.
TEST_F(VerbenaPedestrianModels, HeartRateLockedToTheCadence) {
    struct Case {
        double hr, cadence, confidence;
        bool locked;
    } cases[] = {
        {120, 2, 0.85, true},   {120, 2, 0.95, false}, {172.8, 2, 0.7, true}, // ratio 1.44
        {172.8, 2, 0.8, false}, {180, 2, 0.5, true},                          // ratio 1.5: a half step
        {135, 2, 0.5, false},                                                 // ratio 1.125
        {120, 0, 0.1, false},
    };
    for (const auto& c : cases) {
        fInput.heartRate.heartRate = c.hr;
        fInput.heartRate.confidence = c.confidence;
        fInput.steps.cadence = c.cadence;
        EXPECT_EQ(QJVerbenaPedestrianModelInterface::isHeartRateCadenceLocked(fInput), c.locked)
            << c.hr << " at " << c.confidence;
    }
}

// A pedestrian model with a fixed work rate, to show the choice between the work rate and heart rate.
class FixedWorkRate final : public QJVerbenaPedestrianModelInterface {
public:
    explicit FixedWorkRate(float wr) : fWr(wr) {}
    float computeWorkRateMETS(const QJVerbenaModelInput&) override { return fWr; }
    float computeFitnessMachineMETS(const QJVerbenaModelInput&, float) override { return fFm; }
    // fFm starts at 0, which stands for no treadmill METs; the test writes it directly when it
    // wants some.
    float fWr, fFm = 0;
};

TEST_F(VerbenaPedestrianModels, HeartRateChosenOverWorkRateInAWorkout) {
    // Heart rate at HRmax: vo2max x 0.8856 METs, made 5.
    fInput.bodyMetrics.vo2max = 5 / 0.8856f;
    heartRate(187);
    fInput.activity.isOverridden = true;
    FixedWorkRate outdoor(3);
    outdoor.setSessionFlags(true, false);
    // Heart rate wins but is held to 1.2 times the work rate: 3 x 1.2 = 3.6, not 5. metsHR keeps
    // the uncut 5, and hrwrDiff is taken from it: (5 - 3) / 3.
    QJMetsInfo info = outdoor.computeMETS(fInput);
    EXPECT_NEAR(info.metsHR, 5, 1e-4);
    EXPECT_FLOAT_EQ(info.userMets, 3.6f);
    EXPECT_EQ(info.userMetsSource, kHeartRate);
    EXPECT_EQ(info.truthMetsSource, kHeartRate);
    EXPECT_NEAR(info.hrwrDiff, 2.0 / 3, 1e-4);

    // Indoors that limit does not apply, and the same heart rate passes in full.
    FixedWorkRate indoor(3);
    indoor.setSessionFlags(true, true);
    EXPECT_NEAR(indoor.computeMETS(fInput).userMets, 5, 1e-4);

    // With two calibrations the limit rises to 1.3 times the work rate, 3 x 1.3 = 3.9. The cache
    // is shared by the process, so the key is cleared again below; left in place it would shift
    // the limit for later tests.
    QJDaemonCache::instance()->set("NumActiveCalibrations", 2);
    FixedWorkRate calibrated(3);
    calibrated.setSessionFlags(true, false);
    EXPECT_FLOAT_EQ(calibrated.computeMETS(fInput).userMets, 3.9f);
    QJDaemonCache::instance()->clear("NumActiveCalibrations", -1);

    // 2.1 is what the walking and running models return in a session when they have no usable
    // speed, and the choice compares with exactly that value.
    FixedWorkRate slow(2.1f);
    slow.setSessionFlags(true, false);
    EXPECT_FLOAT_EQ(slow.computeMETS(fInput).userMets, 2.1f) << "2.1 exactly never takes heart rate";
    EXPECT_EQ(slow.computeMETS(fInput).userMetsSource, kWorkRate);

    // Outside a workout: no treadmill METs, the work rate.
    fInput.activity.isOverridden = false;
    // The model offers 4 treadmill METs, yet metsFM stays 0 until isOverridden is set. The same
    // object then names the machine as the truth source, although the heart rate of 187 is still
    // in the input.
    FixedWorkRate machine(3);
    machine.fFm = 4;
    QJMetsInfo off = machine.computeMETS(fInput);
    EXPECT_EQ(off.metsFM, 0);
    EXPECT_FLOAT_EQ(off.userMets, 3);
    EXPECT_EQ(off.truthMetsSource, kWorkRate);
    fInput.activity.isOverridden = true;
    EXPECT_EQ(machine.computeMETS(fInput).truthMetsSource, kFitnessMachine)
        << "in a workout, not chosen by heart rate";
}

TEST_F(VerbenaPedestrianModels, SemiStationaryFromPostureStepsAndIntensity) {
    // One model runs through all the rows, so each row sets the session, the posture and the
    // magnitude anew. A magnitude of 10 is below the table's first step, which leaves the posture
    // to decide between 2.1 and 1.6; 30 lies between 24 and 50 and takes the table's 5.6.
    QJVerbenaSemiStatModel model(&fSettings);
    struct Case {
        const char* name;
        bool session, standing;
        float vm;
        float mets;
        int32_t source;
    } cases[] = {
        {"still arm outside a workout", false, false, 0.5f, 0, kDefaultValue},
        {"still arm in a workout", true, false, 0.5f, 4.5f, kWorkRate},
        {"standing", false, true, 10, 2.1f, kWorkRate},
        {"sitting", false, false, 10, 1.6f, kWorkRate},
        {"moving hard", false, false, 30, 5.6f, kWorkRate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fInput.activity.isOverridden = c.session;
        fInput.activity.activity.standing = c.standing;
        fInput.activity.extras.vectorMagnitude = c.vm;
        QJMetsInfo info = model.computeMETS(fInput);
        EXPECT_FLOAT_EQ(info.userMets, c.mets);
        EXPECT_EQ(info.userMetsSource, c.source);
        EXPECT_EQ(info.truthMets, 0);
        EXPECT_EQ(info.truthMetsSource, kDefaultValue);
    }
}

TEST_F(VerbenaPedestrianModels, PedestrianPicksRunningByTypeOrPace) {
    QJVerbenaPedestrianModel model(&fSettings);
    // Outside a workout the type decides; inside one a running pace makes even a walking record a
    // run.
    fInput.activity.activity.type = QJMotionActivity::kTypeRunning;
    EXPECT_TRUE(model.isRunning(fInput));
    fInput.activity.activity.type = QJMotionActivity::kTypeWalking;
    EXPECT_FALSE(model.isRunning(fInput));
    fInput.activity.isOverridden = true;
    fInput.steps.pace = 0.4;
    EXPECT_TRUE(model.isRunning(fInput)) << "in a workout, the pace";

    // activateInputs hands the session and indoor flags to both models.
    fInputs.update(1000);
    QJVerbenametryMediatedActivity a;
    a.startTime = 1000;
    a.activity.type = QJMotionActivity::kTypeIndoorRunning;
    a.isOverridden = true;
    fInputs.activity.add(a);
    model.activateInputs(fInput, 1000);
    EXPECT_TRUE(model.runModel()->inSession());
    EXPECT_TRUE(model.walkModel()->indoor());
    EXPECT_TRUE(fInputs.fitnessMachine.isActive());
    EXPECT_TRUE(fInputs.marigold.isActive());
}

} // namespace
