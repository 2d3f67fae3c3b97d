// The exercise-minute estimator: the fitness scale, the intensity window with its gaps, climbing credits
// (with the first sample and a counter reset earning none), the wheelchair burst, threshold and coverage
// models, and recording only on a watch.
#include "Daemon/Motion/ExerciseMinute/QJExerciseMinuteEstimator.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Calorimetry/Tests/QJVerbenaModelFixture.h"
#include "Daemon/Motion/Workout/QJExerciseMinuteData.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"

#include <vector>

namespace {

struct Minute {
    double start, avg;
    int32_t mode;
};

// Stands in for both outlets of the estimator: the logged activity and the record meant for the
// history. The logged event's values are copied out, so the checks need not keep the event alive.
class SinkDouble final : public QJExerciseMinuteEstimator::Sink {
public:
    void logActivity(const ALActivityLog& e) override {
        minutes.push_back({e.timestamp(), e.exerciseMinute()->avgIntensity(), e.exerciseMinute()->mode()});
    }
    void recordExerciseMinute(const QJExerciseMinuteData& m) override { recorded.push_back(m); }
    std::vector<Minute> minutes;
    std::vector<QJExerciseMinuteData> recorded;
};

class ExerciseMinuteEstimator : public QJVerbenaModelFixture {
protected:
    // The all-day totals live in a singleton and add up across tests, so they are reset before and
    // after each one. Without that, the exact totals checked below would depend on the order of
    // the tests.
    void SetUp() override {
        QJVerbenaModelFixture::SetUp();
        QJFitnessTrackingAllDayMTX::instance().resetForTesting();
        fInput.activity.activity.type = QJMotionActivity::kTypeCycling; // unscaled unless a test says so
    }
    void TearDown() override { QJFitnessTrackingAllDayMTX::instance().resetForTesting(); }
    // One epoch of d seconds ending at t.
    void epoch(double t, double mets, double d = 10) {
        // fInput is reused from call to call, so an activity type, push count or elevation sample
        // set by a test stays in force until it is replaced.
        fInput.currentTime = fInput.epochEnd = t;
        fInput.epochStart = t - d;
        fEstimator.computeExerciseMinutes(mets, fInput);
    }
    // Zero METs are passed, so pushes alone can earn the minute.
    void pushes(double t, int32_t n, double d = 10) {
        fInput.steps.pushCount = n;
        epoch(t, 0, d);
    }
    std::shared_ptr<SinkDouble> fSink = std::make_shared<SinkDouble>();
    // Declared after fSink because members are initialised in order of declaration and the
    // estimator takes the sink when it is built.
    QJExerciseMinuteEstimator fEstimator{fSink};
};

// The factor is 1 both without a body and for the reference body. The short, heavy and old body
// raises it to about 1.12, a value the walking test relies on.
TEST_F(ExerciseMinuteEstimator, ScaleFactorFromTheBody) {
    EXPECT_EQ(QJExerciseMinuteEstimator().intensityScalingFactor(), 1.0) << "before any body metrics";
    fEstimator.feedBodyMetrics(fInput.bodyMetrics);
    EXPECT_NEAR(fEstimator.intensityScalingFactor(), 1.0, 1e-6)
        << "1.7 m, 68 kg, 30 years: the reference body";
    QJBodyMetrics small = fInput.bodyMetrics;
    small.heightM = 1.2f;
    small.weightKg = 70;
    small.age = 80;
    fEstimator.feedBodyMetrics(small);
    EXPECT_NEAR(fEstimator.intensityScalingFactor(), 1.12, 0.005);
}

TEST_F(ExerciseMinuteEstimator, SixTenSecondEpochsAwardOneMinuteFromTheFirstStart) {
    // Five epochs cover 1000 to 1050, which is 50 s and not yet a minute. The sixth, ending at
    // 1060, completes it.
    for (int i = 1; i <= 5; ++i)
        epoch(1000 + 10 * i, 5);
    EXPECT_TRUE(fSink->minutes.empty());
    epoch(1060, 5);
    ASSERT_EQ(fSink->minutes.size(), 1u);
    EXPECT_DOUBLE_EQ(fSink->minutes[0].start, 1000);
    EXPECT_DOUBLE_EQ(fSink->minutes[0].avg, 5);
    EXPECT_EQ(fSink->minutes[0].mode, ALJXExerciseMinute::kModeThreshold);
    // The six epochs fill the minute exactly, so nothing is carried over into the next one.
    EXPECT_EQ(fEstimator.intensityWindowSize(), 0u);
    ASSERT_EQ(fSink->recorded.size(), 1u);
    // The estimator knows neither row id nor database; the recorder adds both after its insert, to
    // the copy it passes to the handler.
    EXPECT_EQ(fSink->recorded[0].recordId, 0);
    EXPECT_DOUBLE_EQ(fSink->recorded[0].startTime, 1000);
    EXPECT_TRUE(fSink->recorded[0].identifier.empty());
    EXPECT_EQ(QJFitnessTrackingAllDayMTX::instance().totalsForTesting().exerciseMinutes, 1);
}

TEST_F(ExerciseMinuteEstimator, GapsInTheWindow) {
    // Four epochs, a 10-s gap, a fifth: 50 s covered in a 60-s span; the first epoch goes.
    for (double t : {1010, 1020, 1030, 1040, 1060})
        epoch(t, 5);
    EXPECT_TRUE(fSink->minutes.empty());
    EXPECT_EQ(fEstimator.intensityWindowSize(), 4u);

    // Five epochs, a gap, a sixth: 60 s covered in 70 s; the sixth stays whole.
    ExerciseMinuteEstimator::TearDown();
    // A second estimator supplies the empty window, as the first still holds four epochs. The sink
    // is shared, but nothing has been awarded into it so far.
    QJExerciseMinuteEstimator estimator{fSink};
    for (double t : {2010, 2020, 2030, 2040, 2050, 2070}) {
        fInput.currentTime = fInput.epochEnd = t;
        fInput.epochStart = t - 10;
        estimator.computeExerciseMinutes(5, fInput);
    }
    ASSERT_EQ(fSink->minutes.size(), 1u);
    EXPECT_DOUBLE_EQ(fSink->minutes[0].start, 2000);
    // The epoch from 2060 to 2070 is what remains; the five before it were used up by the minute.
    EXPECT_EQ(estimator.intensityWindowSize(), 1u);
}

// The reference must lie above 4 and at or below about 4.48 for all three parts to hold: walking
// at 4 METs times 1.12 earns a minute, while running at 4 does not. Yoga at 2 METs is therefore
// lifted to the reference.
TEST_F(ExerciseMinuteEstimator, YogaEntersAtTheReferenceAndWalkingIsScaled) {
    fInput.activity.activity.type = QJMotionActivity::kTypeYoga;
    for (int i = 1; i <= 6; ++i)
        epoch(1000 + 10 * i, 2);
    ASSERT_EQ(fSink->minutes.size(), 1u);
    EXPECT_NEAR(fSink->minutes[0].avg, QJExerciseMinuteEstimator::kReferenceThreshold, 1e-6);

    // A small body's walking at 4 METs is scaled above the reference; running is not.
    QJBodyMetrics small = fInput.bodyMetrics;
    small.heightM = 1.2f;
    small.weightKg = 70;
    small.age = 80;
    fEstimator.feedBodyMetrics(small);
    fInput.activity.activity.type = QJMotionActivity::kTypeWalking;
    for (int i = 1; i <= 6; ++i)
        epoch(2000 + 10 * i, 4);
    ASSERT_EQ(fSink->minutes.size(), 2u);
    EXPECT_NEAR(fSink->minutes[1].avg, 4 * fEstimator.intensityScalingFactor(), 1e-5);
    // The six walking epochs were consumed by their minute, so running starts with an empty window
    // and cannot borrow their intensity.
    fInput.activity.activity.type = QJMotionActivity::kTypeRunning;
    for (int i = 1; i <= 6; ++i)
        epoch(3000 + 10 * i, 4);
    EXPECT_EQ(fSink->minutes.size(), 2u) << "4 METs of running stay below the reference";
}

// The elevation count is cumulative, and 200 counts make the 2 m of the case names. A rise earns
// the time it took: 1010 to 1050 gives 40 s, and the 10 subtracted is the length of the epoch
// being computed. Over the 200-s gap the credit is 60 s, kept apart as historical, again less 10.
TEST_F(ExerciseMinuteEstimator, ClimbingCreditRaisesEpochs) {
    struct Case {
        const char* name;
        std::vector<QJCoarseElevationChangeEntry> samples; // one per epoch, from 1010
        double credit, historical;
    } cases[] = {
        {"the first sample only sets the reference", {{1010, 500, 0}}, 0, 0},
        {"a rise of 2 m in 40 s", {{1010, 500, 0}, {1050, 700, 0}}, 40 - 10, 0},
        {"a rise below 2 m", {{1010, 500, 0}, {1050, 699, 0}}, 0, 0},
        {"a counter reset", {{1010, 500, 0}, {1050, 100, 0}}, 0, 0},
        {"after a reset the lower count is the reference",
         {{1010, 500, 0}, {1050, 100, 0}, {1070, 300, 0}},
         20 - 10,
         0},
        {"a rise over a 200-s gap is historical", {{1010, 500, 0}, {1210, 700, 0}}, 0, 60 - 10},
    };
    // Each case needs its own estimator, since the reference count and unspent credit would
    // otherwise carry over. The intensity of 1 MET is too low to earn a minute by itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJExerciseMinuteEstimator estimator{fSink};
        for (const auto& s : c.samples) {
            fInput.coarseElevation = s;
            fInput.currentTime = fInput.epochEnd = s.startTime;
            fInput.epochStart = s.startTime - 10;
            estimator.computeExerciseMinutes(1, fInput);
        }
        EXPECT_DOUBLE_EQ(estimator.elevationCredit(), c.credit);
        EXPECT_DOUBLE_EQ(estimator.historicalElevationCredit(), c.historical);
    }
}

TEST_F(ExerciseMinuteEstimator, ACreditedMinuteIsCountedAsSuch) {
    // This sample only sets the reference. The next one, 300 counts higher and 60 s later, brings
    // credit for six epochs of 10 s.
    fInput.coarseElevation = {1000, 500, 0};
    epoch(1000, 1);
    fInput.coarseElevation = {1060, 800, 0}; // 60 s of credit
    // The same sample is repeated for all six epochs, so the credit is earned once and then spent.
    // The epochs end at 1060 to 1110 and each is raised to the credit floor, which is why the
    // average equals it.
    for (int i = 1; i <= 6; ++i)
        epoch(1050 + 10 * i, 1);
    ASSERT_EQ(fSink->minutes.size(), 1u);
    EXPECT_NEAR(fSink->minutes[0].avg, QJExerciseMinuteEstimator::kCreditFloor, 1e-6);
    EXPECT_EQ(QJFitnessTrackingAllDayMTX::instance().totalsForTesting().exerciseMinutesOnGrade, 1);
}

class WheelchairMinutes : public ExerciseMinuteEstimator {
protected:
    void SetUp() override {
        ExerciseMinuteEstimator::SetUp();
        // The condition switches the estimator from intensity to pushes, so the tests below give
        // push counts and pass zero METs.
        fInput.bodyMetrics.condition = 1;
    }
};

// No 14 pushes within 10.24 s and nothing in the middle 20 s (so coverage fails): 43 pushes award a
// threshold minute, 42 none.
TEST_F(WheelchairMinutes, ThresholdOfMoreThanFortyTwoPushes) {
    // The first row adds up to 43 and the second to 42, on either side of the limit. At 11 pushes
    // in 10 s, a span of 10.24 s holds about 11.3, well short of the 14 of a burst.
    struct Case {
        std::vector<int32_t> perEpoch; // six 10-s epochs
        int32_t mode;                  // -1: none
    } cases[] = {
        {{11, 11, 0, 0, 11, 10}, ALJXExerciseMinute::kModeThreshold},
        {{11, 10, 0, 0, 11, 10}, -1},
    };
    for (const auto& c : cases) {
        QJExerciseMinuteEstimator estimator{fSink};
        // The sink is shared by the cases, so the minute of the one before must go or it would
        // count for this one.
        fSink->minutes.clear();
        double t = 1000;
        for (int32_t n : c.perEpoch) {
            t += 10;
            fInput.steps.pushCount = n;
            fInput.currentTime = fInput.epochEnd = t;
            fInput.epochStart = t - 10;
            estimator.computeExerciseMinutes(0, fInput);
            EXPECT_FALSE(estimator.burstActive());
        }
        if (c.mode < 0) {
            EXPECT_TRUE(fSink->minutes.empty());
            continue;
        }
        ASSERT_EQ(fSink->minutes.size(), 1u);
        EXPECT_EQ(fSink->minutes[0].mode, c.mode);
        // Dated from the end of the epoch that completes it less the minute's part before that epoch.
        EXPECT_DOUBLE_EQ(fSink->minutes[0].start, 1010);
        EXPECT_NEAR(fSink->minutes[0].avg, QJExerciseMinuteEstimator::kCreditFloor, 1e-9);
    }
}

TEST_F(WheelchairMinutes, ABurstMakesTheNextMinuteABurstMinute) {
    // The epoch is longer than the burst span, so its pushes count in proportion: 15 * 10.24 /
    // 10.5 is about 14.6, which is above 14.
    pushes(1010.5, 15, 10.5);
    EXPECT_TRUE(fEstimator.burstActive()) << "14.6 pushes in the last 10.24 s";
    // Four empty epochs, ending at 1020.5 to 1050.5, bring the total to 50.5 s, so no minute is
    // due yet. The next one passes 60 s, and 1060.5 - 50.5 gives the start of 1010.
    for (double t = 1020.5; t < 1060; t += 10)
        pushes(t, 0);
    EXPECT_TRUE(fSink->minutes.empty());
    pushes(1060.5, 0);
    ASSERT_EQ(fSink->minutes.size(), 1u);
    EXPECT_EQ(fSink->minutes[0].mode, ALJXExerciseMinute::kModeBurst);
    EXPECT_DOUBLE_EQ(fSink->minutes[0].start, 1010);
    // The award ends the burst, so it does not carry over to a later minute.
    EXPECT_FALSE(fEstimator.burstActive());
    EXPECT_DOUBLE_EQ(QJFitnessTrackingAllDayMTX::instance().totalsForTesting().burst, 50.5);
}

// Three 20-s segments of 8, 8 and 16 pushes (32) pass; 7 in any segment fails.
TEST_F(WheelchairMinutes, CoverageOfEveryTwentySeconds) {
    // No case can pass by another model: the totals are 32, 32 and 24, below the 43 of the
    // threshold, and 8 pushes in 10 s are no burst. The second case has the total of the first but
    // only 4 + 3 = 7 in its first segment.
    struct Case {
        std::vector<int32_t> perEpoch; // six 10-s epochs and a seventh that closes the minute
        bool awarded;
    } cases[] = {
        {{4, 4, 4, 4, 8, 8, 0}, true},
        {{4, 3, 4, 5, 8, 8, 0}, false},
        {{4, 4, 4, 4, 4, 4, 0}, false}, // every segment covered, but 24 pushes
    };
    for (const auto& c : cases) {
        QJExerciseMinuteEstimator estimator{fSink};
        fSink->minutes.clear();
        double t = 1000;
        // The seventh epoch brings no pushes but is needed, as a coverage minute is awarded only
        // once it has been closed. The threshold cases above need just six.
        for (int32_t n : c.perEpoch) {
            t += 10;
            fInput.steps.pushCount = n;
            fInput.currentTime = fInput.epochEnd = t;
            fInput.epochStart = t - 10;
            estimator.computeExerciseMinutes(0, fInput);
        }
        EXPECT_EQ(fSink->minutes.size(), c.awarded ? 1u : 0u);
        if (c.awarded) {
            EXPECT_EQ(fSink->minutes[0].mode, ALJXExerciseMinute::kModeCoverage);
        }
    }
}

TEST_F(WheelchairMinutes, SplitCountsAreTruncatedAsTheyAdd) {
    // These 51 s leave 9 s to fill. Of the next 27 pushes, 9 s take 24.3 and the remaining second
    // 2.7. The first 50 alone already exceed 42, hence the threshold mode.
    pushes(1051, 50, 51);
    pushes(1061, 27, 10); // the minute is full after 9 s: the last 1 s carries 2.7 pushes
    ASSERT_EQ(fSink->minutes.size(), 1u);
    EXPECT_EQ(fSink->minutes[0].mode, ALJXExerciseMinute::kModeThreshold);
    EXPECT_DOUBLE_EQ(fEstimator.pushBufferDuration(), 1);
    EXPECT_DOUBLE_EQ(fEstimator.pushBufferCount(), 2) << "2.7 truncated";
    pushes(1071, 3);
    // The 3 new pushes join the truncated 2. Had the fraction been kept, the buffer would hold
    // 5.7.
    EXPECT_DOUBLE_EQ(fEstimator.pushBufferCount(), 5);
}

TEST_F(WheelchairMinutes, PushesOfACounterResetCountNone) {
    // The third epoch reports -1000, as a counter that starts again would. The other six bring 12
    // pushes, too few for a minute; adding the negative count as it stands would drive the buffer
    // below zero.
    for (int i = 1; i <= 7; ++i)
        pushes(1000 + 10 * i, i == 3 ? -1000 : 2);
    EXPECT_TRUE(fSink->minutes.empty());
    EXPECT_GE(fEstimator.pushBufferCount(), 0);
}

TEST_F(ExerciseMinuteEstimator, OffAWatchNothingIsRecordedButTheWindowMoves) {
    {
        pvtest::TemporaryRoot root;
        // This device profile makes isWatch() false. The file is written under the temporary root
        // and then both the device data and the cached platform answers are reset, since either
        // could still describe a watch.
        auto profile = PVDictionary::create(
            {{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::trueValue()}})}});
        PVDataRef data = PVPropertyListCreateData(profile, kPVPropertyListXMLFormat_v1_0);
        root.writeFile("etc/vantaged/device.plist",
                       std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
        // Without this check the empty results below could not be put down to the device.
        ASSERT_FALSE(QJPlatformInfo::isWatch());
        // The same six epochs earn a minute in the test on a watch, so the empty sink is due to
        // the device alone.
        for (int i = 1; i <= 6; ++i)
            epoch(1000 + 10 * i, 5);
        EXPECT_TRUE(fSink->minutes.empty());
        EXPECT_TRUE(fSink->recorded.empty());
        EXPECT_EQ(fEstimator.intensityWindowSize(), 0u) << "the minute was still taken from the window";
    }
    // Done after the inner block, when the temporary root has been destroyed, so the tests that
    // follow do not keep this profile.
    PVDevice::reload();
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace
