// The calorie models' input: the epoch from the activity records, the step-count window, the body-metrics
// defaults and functions, and which inputs an activity waits for.
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"

#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks how the model input turns buffered records into an epoch, a step window, body metrics and
// a readiness answer. Tests add activity and step entries to the input buffers, then call setTime,
// which derives the epoch first and from its length the step window; isDataAvailable instead
// depends on the clock given to update and on which inputs are switched on. Body metrics are read
// from the settings when the input is constructed, so those must be stored beforehand.
class VerbenaModelInput : public ::testing::Test {
protected:
    // A session is expressed through isOverridden, which decides whether some activities also wait
    // for elevation or swim data.
    void addActivity(double t, int32_t type = QJMotionActivity::kTypeWalking, bool session = false) {
        QJVerbenametryMediatedActivity a;
        a.startTime = t;
        a.activity.type = QJMotionActivity::Type(type);
        a.isOverridden = session;
        fInputs.activity.add(a);
    }
    // Count and distance are running totals, so a window's value is the difference of two entries.
    // The pace is the same in each entry and is not differenced.
    void addSteps(double t, uint32_t count, double distance = 0) {
        QJStepCountEntry e;
        e.startTime = t;
        e.count = count;
        e.distance = distance;
        e.currentPace = 0.6;
        fInputs.stepCount.add(e);
    }

    // The members below are built in this order because each relies on the earlier ones: the
    // inputs take the universe, and the model input refers to the inputs and the settings.
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJVerbenametryInputs fInputs{fUniverse, {}, [](const char*, int32_t, bool) {}};
    QJFakeMotionSettings fSettings;
    QJVerbenaModelInput fInput{fInputs, &fSettings};
};

// The epoch ends at the activity record nearest the time and starts at the record before it, kept between
// 0.1 and 10.24 s (2.56 s when unknown).
TEST_F(VerbenaModelInput, EpochSpansTheLastTwoActivityRecords) {
    // An interval that is too long is cut to its last 10.24 s, but one that is too short is not
    // stretched to 0.1 s: it falls back to 2.56 s. In the last case 991 lies 1 s from 990 and 9 s
    // from 1000, so the epoch ends at 990 and not at the requested time; nothing precedes that
    // record, so it starts at 990 - 2.56 = 987.44.
    struct Case {
        const char* name;
        std::vector<double> records;
        double t, start, end;
    } cases[] = {
        {"no earlier record", {1000}, 1000, 997.44, 1000},
        {"no record at all", {}, 1000, 997.44, 1000},
        {"two records 2.56 s apart", {997.44, 1000}, 1000, 997.44, 1000},
        {"records 30 s apart: the last 10.24 s", {970, 1000}, 1000, 989.76, 1000},
        {"records 0.05 s apart: 2.56 s", {999.95, 1000}, 1000, 997.44, 1000},
        {"the time nearer the earlier record", {990, 1000}, 991, 987.44, 990},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh inputs for each case, as records left from an earlier one would change which is
        // nearest.
        QJVerbenametryInputs inputs{fUniverse, {}, [](const char*, int32_t, bool) {}};
        QJVerbenaModelInput input{inputs, &fSettings};
        for (double r : c.records) {
            QJVerbenametryMediatedActivity a;
            a.startTime = r;
            inputs.activity.add(a);
        }
        input.setTime(c.t);
        EXPECT_DOUBLE_EQ(input.currentTime, c.t);
        EXPECT_NEAR(input.epochStart, c.start, 1e-9);
        EXPECT_NEAR(input.epochEnd, c.end, 1e-9);
        // Without step entries the step duration takes the epoch's length, so a rate computed from
        // it never divides by zero.
        EXPECT_NEAR(input.stepDuration, c.end - c.start, 1e-9) << "no step window";
    }
}

// The window pairs the step entry at the time with the newest older one less than 60 s and more than the
// epoch length less 1 s before it.
TEST_F(VerbenaModelInput, StepWindowPairsTheEntryAtTheTimeWithAnOlderOne) {
    addActivity(997.44);
    addActivity(1000);
    addSteps(900, 10);
    addSteps(990, 40, 20);
    addSteps(999, 95, 70);
    addSteps(1000, 100, 75);
    // The epoch is 2.56 s, so a partner must be more than 1.56 s and less than 60 s older. 999 is
    // too near and 900 too far, which leaves 990: 100 - 40 = 60 steps and 75 - 20 = 55 of distance
    // over 10 s.
    fInput.setTime(1000);
    EXPECT_EQ(fInput.steps.stepCount, 60) << "999 lies within 1.56 s, 990 within 60 s";
    EXPECT_DOUBLE_EQ(fInput.steps.distance, 55);
    EXPECT_DOUBLE_EQ(fInput.stepDuration, 10);
    EXPECT_DOUBLE_EQ(fInput.stepBegin, 990);
    EXPECT_DOUBLE_EQ(fInput.stepEnd, 1000);
    EXPECT_DOUBLE_EQ(fInput.steps.pace, 0.6);
    EXPECT_DOUBLE_EQ(fInput.steps.startTime, 1000);

    // No step entry at the time itself: a zero window.
    fInput.setTime(1100);
    EXPECT_EQ(fInput.steps.stepCount, 0);
    EXPECT_EQ(fInput.steps.unsetIndex, -1);
    EXPECT_NEAR(fInput.stepDuration, 2.56, 1e-9);
}

TEST_F(VerbenaModelInput, StepWindowWithoutAnyOlderEntryInReachIsZero) {
    addActivity(1000);
    addSteps(930, 10);
    addSteps(1000, 100);
    fInput.setTime(1000);
    EXPECT_EQ(fInput.steps.stepCount, 0) << "930 lies 70 s before";
    EXPECT_NEAR(fInput.stepDuration, 2.56, 1e-9) << "the epoch length";
    // Begin stays 0 when no pair was found, so it is not a time to calculate with.
    EXPECT_DOUBLE_EQ(fInput.stepBegin, 0);
}

TEST_F(VerbenaModelInput, StepWindowShorterThanATenthCountsAsOneSecond) {
    addActivity(999.5);
    addActivity(1000); // an epoch of 0.5 s lets entries 0.05 s apart form the window
    addSteps(999.95, 10);
    addSteps(1000, 12);
    // The lower limit is 0.5 - 1 = -0.5 s here, so it excludes no older entry. The pair is 0.05 s
    // apart, and dividing by that would turn 2 steps into 40 steps/s; the duration of 1 s keeps
    // the rate at 2.
    fInput.setTime(1000);
    EXPECT_EQ(fInput.steps.stepCount, 2);
    EXPECT_DOUBLE_EQ(fInput.stepDuration, 1.0);
}

TEST_F(VerbenaModelInput, DefaultBodyMetricsAndTheirFunctions) {
    const QJBodyMetrics& m = fInput.bodyMetrics;
    EXPECT_EQ(m.gender, 0u);
    EXPECT_FLOAT_EQ(m.age, 30);
    EXPECT_FLOAT_EQ(m.heightM, 1.7f);
    EXPECT_FLOAT_EQ(m.weightKg, 68.03f);
    EXPECT_FLOAT_EQ(m.hrmin, 65);
    EXPECT_FLOAT_EQ(m.hronset, 65);
    // 187 at age 30 here and 180 at age 40 in the settings test both fit 208 - 0.7 * age.
    EXPECT_FLOAT_EQ(m.hrmax, 187);
    EXPECT_FLOAT_EQ(m.pal, 4);
    EXPECT_FLOAT_EQ(m.runningVo2max, 7);
    EXPECT_NEAR(m.weightKg / (m.heightM * m.heightM), 23.54, 0.005);
    EXPECT_NEAR(m.vo2max, 13.10, 0.005) << "derived (13.10) above revised (11.88)";
    EXPECT_NEAR(QJVerbenaModelInput::estimateHRmin(m), 62.4, 0.05);

    // Never above 65: a fit young body gives a low VO2max floor of 7 and a high estimate.
    QJBodyMetrics heavy = m;
    // Great weight, the lowest activity level used here and a higher age push the derived VO2max
    // down to its floor of 7, while the resting estimate stops at its ceiling of 65. The default
    // body stays under that ceiling at 62.4.
    heavy.weightKg = 200;
    heavy.pal = 1;
    heavy.age = 60;
    EXPECT_FLOAT_EQ(QJVerbenaModelInput::computeDerivedVo2max(heavy), 7.0f);
    EXPECT_FLOAT_EQ(QJVerbenaModelInput::estimateHRmin(heavy), 65.0f);
}

TEST_F(VerbenaModelInput, SettingsReplaceTheDefaultsOnlyInRange) {
    struct Case {
        // Gender is accepted as 0 or 1 and condition up to 6. An out-of-range value becomes 0, and
        // -1 must not wrap into a huge unsigned number.
        int64_t gender, condition;
        uint32_t wantGender, wantCondition;
    } cases[] = {{1, 6, 1, 6}, {2, 7, 0, 0}, {-1, -1, 0, 0}, {0, 3, 0, 3}};
    for (const auto& c : cases) {
        QJFakeMotionSettings settings;
        settings.put("VerbenametryUserInfoGender", c.gender);
        settings.put("VerbenametryUserCondition", c.condition);
        settings.put("VerbenametryUserInfoAge", 40.0);
        settings.put("VerbenametryUserInfoHrmin", 55.0);
        // Constructed only after the settings are filled, because the metrics are checked with no
        // setTime in between.
        QJVerbenaModelInput input{fInputs, &settings};
        SCOPED_TRACE(c.gender);
        EXPECT_EQ(input.bodyMetrics.gender, c.wantGender);
        EXPECT_EQ(input.bodyMetrics.condition, c.wantCondition);
        EXPECT_FLOAT_EQ(input.bodyMetrics.hrmax, 180) << "from the age read before";
        // No onset is stored, so it follows the configured resting rate of 55 instead of staying
        // at the default 65.
        EXPECT_FLOAT_EQ(input.bodyMetrics.hronset, 55) << "from hrmin";
    }
}

TEST_F(VerbenaModelInput, OnsetVo2maxOnlyForTheStoredOnsetWellBelowHrmin) {
    QJBodyMetrics m = fInput.bodyMetrics;
    m.hronset = 50;
    // m is a copy, so a changed onset has no effect on the input until it is handed back.
    fInput.updateBodyMetrics(m);
    // Two conditions must hold: the argument equals the stored onset, and that onset lies at least
    // 10 bpm under hrmin. 50 is 15 below 65 and gives 9.811 + 3.9865 = 13.797; 56 is only 9 below,
    // so the result is -1, the mark for no estimate.
    EXPECT_NEAR(fInput.computeOnsetVo2max(50), 187 * 2.6232 / 50 + 3.9865, 1e-4);
    EXPECT_FLOAT_EQ(fInput.computeOnsetVo2max(51), -1) << "not the onset";
    m.hronset = 56;
    fInput.updateBodyMetrics(m);
    EXPECT_FLOAT_EQ(fInput.computeOnsetVo2max(56), -1) << "not 10 bpm below hrmin 65";
}

// Which inputs an activity waits for: a pedestrian outside a session waits for steps and coarse
// elevation; swimming for swim data only in a session.
TEST_F(VerbenaModelInput, DataAvailableWhenTheActivityNeedsAreServed) {
    // The clock is set before the record is added, since readiness compares the requested time
    // with how far the inputs have advanced.
    fInputs.update(1000);
    addActivity(1000, QJMotionActivity::kTypeWalking);
    EXPECT_FALSE(fInput.isDataAvailable(1000)) << "coarse elevation held back outside a workout";
    // No step or coarse elevation entry is ever added; 300 s later the inputs stop waiting for
    // one, so missing data cannot hold an epoch back forever.
    fInputs.update(1300);
    EXPECT_TRUE(fInput.isDataAvailable(1000)) << "both have settled";
    EXPECT_FALSE(fInput.isDataAvailable(2000)) << "no activity record reachable ahead of the clock";

    QJVerbenametryInputs inputs{fUniverse, {}, [](const char*, int32_t, bool) {}};
    QJVerbenaModelInput input{inputs, &fSettings};
    inputs.update(1000);
    QJVerbenametryMediatedActivity a;
    a.startTime = 1000;
    a.activity.type = QJMotionActivity::kTypeSwimming;
    a.isOverridden = true;
    inputs.activity.add(a);
    // Switches the swim input on. The wait seen below depends on this as well as on the activity
    // being a swim in a session.
    inputs.swim.refreshActive();
    EXPECT_FALSE(input.isDataAvailable(1000)) << "the swim input waits for its data";
    QJSwimEntry swim;
    swim.startTime = 1000;
    inputs.swim.add(swim);
    EXPECT_TRUE(input.isDataAvailable(1000));
}

TEST_F(VerbenaModelInput, HeartRateAndDescription) {
    addActivity(1000);
    fInput.setTime(1000);
    EXPECT_FALSE(fInput.hasHeartRate());
    QJMarigoldData hr;
    // The sample lies 1 s after the requested time and is still picked up: the nearest one counts,
    // whether before or after.
    hr.startTime = 1001;
    hr.heartRate = 120;
    hr.confidence = 1;
    fInputs.marigold.add(hr);
    fInput.setTime(1000);
    EXPECT_TRUE(fInput.hasHeartRate());
    EXPECT_DOUBLE_EQ(fInput.heartRate.heartRate, 120);
    // rfind with position 0 can only match at the very start, so this is a prefix check that
    // leaves the rest of the text free to change.
    EXPECT_EQ(fInput.description().rfind("Act Dur(s), 2.56, Step Dur(s), 2.56, Step Counts, 0,", 0), 0u)
        << fInput.description();
    hr.heartRate = 0;
    hr.startTime = 1000;
    fInputs.marigold.add(hr);
    // There is no setTime after the new sample, so the answer comes from the buffer and not from
    // the heartRate field, which was filled with 120 before. The sample at 1000 is nearer than the
    // one at 1001 and hides it.
    EXPECT_FALSE(fInput.hasHeartRate()) << "the nearest sample carries no heart rate";
}

// Each activity waits for its own switched-on inputs, in session and out of it; without any one of them
// the epoch is not ready, with all of them it is (coarse elevation is always there, so only the
// activity's own needs decide).
TEST_F(VerbenaModelInput, EachActivityWaitsForItsOwnInputs) {
    // One bit per input, so that a set of needs can be combined, reduced by one and stepped
    // through by shifting. A new need has to be the next power of two, and the loop at the end
    // must run up to it.
    enum Need : unsigned { kSteps = 1, kHeartRate = 2, kGps = 4, kElevation = 8, kSwim = 16 };
    using A = QJMotionActivity;
    struct Case {
        int32_t type;
        bool session;
        unsigned needs;
    } cases[] = {
        {A::kTypeWalking, false, kSteps},
        {A::kTypeRunning, true, kSteps | kElevation},
        {A::kTypeIndoorWalking, true, kSteps},
        {A::kTypeElliptical, true, kSteps | kHeartRate},
        {A::kTypeCycling, false, kHeartRate | kGps},
        {A::kTypeCycling, true, kHeartRate | kGps | kElevation},
        {A::kTypeStationaryCycling, true, kHeartRate},
        {A::kTypeStairClimbing, true, kHeartRate},
        {A::kTypeRowing, true, kHeartRate},
        {A::kTypeSwimming, true, kSwim},
        {A::kTypeOutdoorWheelchair, true, kSteps | kGps | kElevation},
        {A::kTypePushingWheelchair, false, kSteps},
        {A::kTypeMoving, false, kSteps},
        {A::kTypeYoga, true, 0},
    };
    // Builds an input holding only the entries named by the bits and asks whether the epoch at
    // 1000 is ready. Everything is created anew on each call, so no entry from one combination can
    // satisfy another.
    auto available = [&](const Case& c, unsigned present) {
        QJVerbenametryInputs inputs{fUniverse, {}, [](const char*, int32_t, bool) {}};
        QJVerbenaModelInput input{inputs, &fSettings};
        // The clock stands exactly at the epoch's time, so no input has had time to settle and
        // absent data really counts as absent.
        inputs.update(1000);
        // Switched on, as while the models read them: an input without data at the time waits for it.
        inputs.marigold.refreshActive();
        inputs.gps.refreshActive();
        inputs.elevation.refreshActive();
        inputs.swim.refreshActive();
        QJVerbenametryMediatedActivity a;
        a.startTime = 1000;
        a.activity.type = QJMotionActivity::Type(c.type);
        a.isOverridden = c.session;
        inputs.activity.add(a);
        QJCoarseElevationChangeEntry coarse;
        coarse.startTime = 1000;
        // Added on every call, so that coarse elevation, which a walk outside a session waits for,
        // is never the cause of a refusal.
        inputs.coarseElevation.add(coarse);
        if (present & kSteps) {
            QJStepCountEntry e;
            e.startTime = 1000;
            inputs.stepCount.add(e);
        }
        if (present & kHeartRate) {
            QJMarigoldData e;
            // Only the time is set; readiness asks whether an entry is there, not whether it holds
            // a usable heart rate.
            e.startTime = 1000;
            inputs.marigold.add(e);
        }
        if (present & kGps) {
            QJOdometerEntry e;
            e.startTime = 1000;
            inputs.gps.add(e);
        }
        if (present & kElevation) {
            QJElevationChangeEntry e; // as the input keeps it: graded (flat)
            e.startTime = 1000;
            e.gradeType = 2;
            // The qualified name calls the buffer's own add and bypasses the elevation input's,
            // which grades entries itself; the grade set by hand is therefore what gets stored.
            inputs.elevation.QJVerbenaInputBuffer<QJElevationChangeEntry>::add(e);
        }
        if (present & kSwim) {
            QJSwimEntry e;
            e.startTime = 1000;
            inputs.swim.add(e);
        }
        return input.isDataAvailable(1000);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << (c.session ? " in a session" : ""));
        // Exactly the listed needs are present, which also proves that the activity waits for
        // nothing else. For yoga, with no needs, this is the only check.
        EXPECT_TRUE(available(c, c.needs));
        for (unsigned need = 1; need <= kSwim; need <<= 1) {
            if (c.needs & need) {
                // Takes away one need at a time. Cycling in a session needs 2 + 4 + 8 = 14;
                // without GPS that leaves 10, and the epoch must not be ready.
                EXPECT_FALSE(available(c, c.needs & ~need)) << "without input " << need;
            }
        }
    }
}

} // namespace
