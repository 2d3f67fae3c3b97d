// The indoor/outdoor detector over the predictor's inputs on the virtual clock: epochs of steps, GNSS
// samples and turns fed one at a time, the GPS and turn states they lead to, the decided type and the
// callback.
#include "Daemon/Motion/Workout/QJWorkoutIndoorOutdoorDetector.h"

#include "Daemon/Motion/Workout/Tests/QJWorkoutInputsTestSupport.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_workout_indoor_outdoor_detector_tests {

namespace {

using Detector = QJWorkoutIndoorOutdoorDetector;
constexpr double kEpoch = 2.56;

// What a test walks: metres per epoch by steps and by GNSS (none: no GNSS samples), and the turn of the
// wrist's heading per epoch (none: no turn records).
struct Walk {
    double stepMetres = 2.5;
    std::optional<double> gnssMetres;
    std::optional<double> turnPerEpoch;
};

class IndoorOutdoor : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        fDetector = std::make_unique<Detector>(
            fInputs.inputs, [this](QJWorkoutPredictor_Type::Notification n,
                                   const QJWorkoutPredictor_Type::NotificationData& d) {
                EXPECT_EQ(n, QJWorkoutPredictor_Type::kNotificationPredictorState);
                fHeard.push_back({d.words[0], d.words[1], d.words[2], d.words[3], d.words[4]});
            });
    }

    // One epoch: the step record (and GNSS sample, turn record) of now, then the detector's update.
    void epoch(const Walk& walk) {
        clock.advance(kEpoch);
        const double t = clock.absoluteTime();
        ++fSteps;
        fStepDistance += walk.stepMetres;
        auto& sources = fInputs.sources;
        auto step = qjtest::WorkoutInputs::at<QJExtendedStepCountEntry>(t);
        step.entry.count = 3 * fSteps;
        step.entry.distance = walk.stepMetres;
        sources.extendedStepCount().add(step);
        if (walk.gnssMetres) {
            fOdometer += *walk.gnssMetres;
            auto fix = qjtest::WorkoutInputs::at<QJOdometerEntry>(t);
            fix.timestampGps = t;
            fix.odometer = fOdometer;
            fix.distance = *walk.gnssMetres;
            fix.accuracy = 5;
            fix.gpsCourseRadians = fHeading;
            sources.odometer().add(fix);
        }
        if (walk.turnPerEpoch) {
            fHeading += *walk.turnPerEpoch;
            // Turn records lie 15 s behind the step they go with.
            auto turn = qjtest::WorkoutInputs::at<QJWorkoutPredictorTurnDetector::Turn>(t - 15);
            turn.crownHeading = float(fHeading);
            turn.bodySum = 0;
            sources.turns().add(turn);
        }
        fInputs.epoch(t);
        fDetector->update();
    }

    qjtest::WorkoutInputs fInputs;
    std::unique_ptr<Detector> fDetector;
    std::vector<std::array<int32_t, 5>> fHeard;
    uint32_t fSteps = 0;
    double fStepDistance = 0, fOdometer = 0, fHeading = 0;
};

TEST_F(IndoorOutdoor, WithoutGnssTheStateGoesToFiveAndTheTypeToIndoorAfter135Seconds) {
    fDetector->overrideMaxAllowedSecondsForIndoorOutdoorDetector(1000);
    std::vector<int32_t> states{fDetector->gpsState()};
    double detectionStart = 0, elapsedAtIndoor = -1;
    int32_t noFixAtFive = -1;
    for (int i = 0; i < 120; ++i) {
        const bool setsStart = fDetector->epochCount() == 9 && detectionStart == 0;
        epoch({});
        if (setsStart)
            detectionStart = clock.absoluteTime();
        if (fDetector->gpsState() != states.back()) {
            states.push_back(fDetector->gpsState());
            if (states.back() == 5)
                noFixAtFive = fDetector->epochsNoFix();
        }
        // The step an update processes lies one epoch behind the clock.
        if (elapsedAtIndoor < 0 && fDetector->locationType() != 0) {
            EXPECT_EQ(fDetector->locationType(), 1);
            elapsedAtIndoor = clock.absoluteTime() - kEpoch - detectionStart;
        }
    }
    // Evaluations come every other epoch: the first past 135 s decides.
    EXPECT_GT(elapsedAtIndoor, 135);
    EXPECT_LE(elapsedAtIndoor, 135 + 2 * kEpoch);
    EXPECT_EQ(states, (std::vector<int32_t>{0, 1, 5}));
    // One evaluation into state 1, then 26 more.
    EXPECT_EQ(noFixAtFive, 27);
    EXPECT_EQ(fDetector->locationType(), 1);
    EXPECT_DOUBLE_EQ(fDetector->gpsFixBufferSum(), 0);
    EXPECT_TRUE(fHeard.empty()) << "the answer waits for the time limit";
}

TEST_F(IndoorOutdoor, GnssAgreeingWithTheStepsMakesItOutdoor) {
    std::vector<int32_t> states{fDetector->gpsState()};
    for (int i = 0; i < 50; ++i) {
        const uint32_t count = fDetector->epochCount();
        const auto before =
            std::make_tuple(fDetector->gpsState(), fDetector->gpsLLRBufferSum(), fDetector->gpsFixBufferSum(),
                            fDetector->locationType(), fDetector->turnState());
        epoch({2.5, 2.5, std::nullopt});
        if (count >= 9 && (count + 1) % 2 == 1) {
            // An epoch whose (count + 1) mod 8 is odd leaves every state and sum alone.
            EXPECT_EQ(before, std::make_tuple(fDetector->gpsState(), fDetector->gpsLLRBufferSum(),
                                              fDetector->gpsFixBufferSum(), fDetector->locationType(),
                                              fDetector->turnState()))
                << count;
            EXPECT_TRUE(std::isnan(fDetector->residScalar()));
        }
        if (fDetector->gpsState() != states.back())
            states.push_back(fDetector->gpsState());
    }
    EXPECT_EQ(states, (std::vector<int32_t>{0, 1, 2, 4}));
    EXPECT_EQ(fDetector->locationType(), 2);
    // Eight entries of (10 - 20 m) / ln 10 with m = 0.
    EXPECT_NEAR(fDetector->gpsLLRBufferSum(), 8 * 10 / std::log(10.0), 1e-9);
    EXPECT_NEAR(fDetector->gpsLLRBufferSum(), 34.7, 0.05);
    EXPECT_GE(fDetector->gpsWanderLLRBufferSum(), -5);
    EXPECT_DOUBLE_EQ(fDetector->gpsFixBufferSum(), 8);
}

// The scans reach the detector's own access-point detector: the same access points all along say
// indoor, a stream of new ones outdoor, both before the GNSS rules could decide (there is no GNSS).
class IndoorOutdoorWifi : public IndoorOutdoor, public testing::WithParamInterface<bool> {};

TEST_P(IndoorOutdoorWifi, ScansDecideThroughTheAccessPointDetector) {
    const bool sameAccessPoints = GetParam();
    fDetector->overrideMaxAllowedSecondsForIndoorOutdoorDetector(1000);
    const double constructed = clock.absoluteTime();
    double decidedAfter = -1;
    for (int i = 0; i < 70 && decidedAfter < 0; ++i) {
        QJWifiService_Type::ScanResult scan;
        scan.time = clock.absoluteTime() + kEpoch;
        const int count = sameAccessPoints ? 6 : 20;
        for (int k = 0; k < count; ++k) {
            QJWifiService_Type::AccessPoint ap = QJWifiService_Type::AccessPoint::Uninitialized;
            ap.fMac = QJMacAddress(uint64_t(0x100000 + (sameAccessPoints ? k : 100 * i + k)));
            ap.fRssi = -50 - k;
            ap.fAge = 0;
            ap.fTimestamp = scan.time;
            scan.accessPoints.push_back(ap);
        }
        fDetector->feedWifiScanResult(scan, scan.time);
        epoch({});
        if (fDetector->locationType() != 0)
            decidedAfter = clock.absoluteTime() - constructed;
    }
    EXPECT_EQ(fDetector->wifiState(), sameAccessPoints ? 2 : 3);
    EXPECT_EQ(fDetector->locationType(), sameAccessPoints ? 1 : 2);
    EXPECT_GT(decidedAfter, 120) << "the access points are watched for 120 s first";
    EXPECT_LT(decidedAfter, 150);
    EXPECT_NE(fDetector->gpsState(), 4);
    EXPECT_TRUE(fHeard.empty()) << "the answer still waits for the time limit";

    // A reset starts the evidence again but keeps what the access points said.
    const int32_t wifi = fDetector->wifiState();
    fDetector->reset();
    EXPECT_EQ(fDetector->wifiState(), wifi);
    EXPECT_EQ(fDetector->locationType(), 0);
    EXPECT_EQ(fDetector->gpsState(), 0);
}

INSTANTIATE_TEST_SUITE_P(SameOrNew, IndoorOutdoorWifi, testing::Bool());

TEST_F(IndoorOutdoor, TurningPutsTheTurnStateToTwoAndTheLikelihoodStaysCapped) {
    fDetector->overrideMaxAllowedSecondsForIndoorOutdoorDetector(1000);
    double largest = 0;
    for (int i = 0; i < 80; ++i) {
        epoch({2.5, std::nullopt, 0.6});
        largest = std::max(largest, fDetector->turnLLR());
        EXPECT_LE(fDetector->turnLLR(), 25.01);
    }
    EXPECT_DOUBLE_EQ(largest, 25.01);
    EXPECT_EQ(fDetector->turnState(), 2);
    EXPECT_GT(fDetector->turnEnvelope(), 35);
}

TEST_F(IndoorOutdoor, ForcingAndTheTimeLimit) {
    fDetector->forceLocationType(0);
    fDetector->forceLocationType(3);
    EXPECT_TRUE(fHeard.empty());
    fDetector->forceLocationType(1);
    ASSERT_EQ(fHeard.size(), 1u);
    EXPECT_EQ(fHeard[0], (std::array<int32_t, 5>{1, 1, 0, 0, 0}));

    fHeard.clear();
    fDetector->reset();
    for (int i = 0; i < 58; ++i) // 148.5 s
        epoch({});
    EXPECT_TRUE(fHeard.empty());
    epoch({});
    EXPECT_EQ(fHeard.size(), 1u);
    // Every later update calls back again with the current type.
    clock.advance(1);
    fDetector->update();
    fDetector->update();
    ASSERT_EQ(fHeard.size(), 3u);
    EXPECT_EQ(fHeard[2][0], fDetector->locationType());
    EXPECT_EQ(fHeard[2][2], fDetector->gpsState());
}

// The odometer at t between the samples for t and t + 1.5 s: interpolated by their GNSS times, the first
// one's when the odometers agree, and the first one's too when the samples lie no time apart (where the
// interpolation would divide by zero).
TEST_F(IndoorOutdoor, GnssOdometerInterpolation) {
    const double t = clock.absoluteTime();
    const struct {
        double firstTime, secondTime, secondGpsTime, firstOdometer, secondOdometer, expected;
    } cases[] = {
        {t - 0.5, t + 1, t + 0.5, 10, 20, 15},
        {t - 0.5, t + 1, t + 0.5, 10, 10.0005, 10},
        {t, t + 1, t + 0.0005, 10, 20, 10},
        {t, t + 1, t, 10, 20, 10},
    };
    for (const auto& c : cases) {
        qjtest::WorkoutInputs inputs;
        Detector detector(inputs.inputs, nullptr);
        auto a = qjtest::WorkoutInputs::at<QJOdometerEntry>(c.firstTime);
        a.timestampGps = c.firstTime;
        a.odometer = c.firstOdometer;
        auto b = qjtest::WorkoutInputs::at<QJOdometerEntry>(c.secondTime);
        b.timestampGps = c.secondGpsTime;
        b.odometer = c.secondOdometer;
        b.gpsCourseRadians = 0.25;
        inputs.sources.odometer().add(a);
        inputs.sources.odometer().add(b);
        double odometer = NAN, heading = NAN;
        ASSERT_TRUE(detector.gpsOdometerAndHeadingAt(t, odometer, heading, "current"));
        EXPECT_DOUBLE_EQ(odometer, c.expected) << c.secondGpsTime - c.firstTime;
        EXPECT_DOUBLE_EQ(heading, 0.25);
    }
    // A sample marked invalid (distance -1) gives none.
    qjtest::WorkoutInputs inputs;
    Detector detector(inputs.inputs, nullptr);
    auto a = qjtest::WorkoutInputs::at<QJOdometerEntry>(t);
    a.distance = -1;
    inputs.sources.odometer().add(a);
    double odometer = 0, heading = 0;
    EXPECT_FALSE(detector.gpsOdometerAndHeadingAt(t, odometer, heading, "current"));
}

} // namespace

TEST_F(IndoorOutdoor, TurnLikelihoodRatiosAndNormalizers) {
    const struct {
        double difference, llr;
    } cases[] = {{0, 0.2543}, {-10, 3.2407}, {90, -0.8450}, {-60, 2.7657}, {-61, 0}, {NAN, 0}};
    for (const auto& c : cases)
        EXPECT_NEAR(fDetector->computeTurnLLR(c.difference), c.llr, 5e-5) << c.difference;
    EXPECT_EQ(fDetector->computeTurnLLR(-61), 0.0);
    EXPECT_NEAR(fDetector->normalizer(1), 0.98298, 5e-6);
    EXPECT_NEAR(fDetector->normalizer(2), 1.10333, 5e-6);
    EXPECT_NEAR(fDetector->normalizer(3), 105.0785, 5e-5);
    EXPECT_NEAR(fDetector->normalizer(4), 1.000344, 5e-7);
}

TEST_F(IndoorOutdoor, AResetKeepsTheStartAndStartsTheEvidenceAgain) {
    for (int i = 0; i < 30; ++i) // 76.8 s of a turning walk with GNSS
        epoch({2.5, 2.5, 0.6});
    ASSERT_GT(fDetector->epochCount(), 0u);
    double headings[4];
    for (int i = 0; i < 4; ++i) {
        headings[i] = fDetector->residualWindow(i).lastValidHeading;
        ASSERT_NE(headings[i], 0.0) << i;
    }
    fDetector->reset();
    EXPECT_EQ(fDetector->epochCount(), 0u);
    EXPECT_EQ(fDetector->turnState(), 0);
    EXPECT_EQ(fDetector->gpsState(), 0);
    EXPECT_EQ(fDetector->locationType(), 0);
    EXPECT_EQ(fDetector->turnLLR(), 0.0);
    EXPECT_TRUE(std::isnan(fDetector->turnEnvelope()));
    EXPECT_TRUE(std::isnan(fDetector->residScalar()));
    // The residual windows start again at their staggered phases; each keeps only its last valid heading.
    for (int i = 0; i < 4; ++i) {
        const auto& w = fDetector->residualWindow(i);
        EXPECT_EQ(w.phase, 2 * i);
        EXPECT_TRUE(w.track.empty());
        EXPECT_EQ(w.headingOffset, 0.0);
        EXPECT_EQ(w.residual, 0.0);
        EXPECT_EQ(w.imuPathLength, 0.0);
        EXPECT_EQ(w.lastValidHeading, headings[i]) << i;
    }
    // The 150 s still count from construction: 29 more epochs reach them.
    fHeard.clear();
    for (int i = 0; i < 28; ++i)
        epoch({});
    EXPECT_TRUE(fHeard.empty());
    epoch({});
    EXPECT_EQ(fHeard.size(), 1u);
}

}  // namespace qj_workout_indoor_outdoor_detector_tests
