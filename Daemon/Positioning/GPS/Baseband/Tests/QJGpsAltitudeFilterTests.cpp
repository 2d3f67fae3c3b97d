// The GPS altitude filter: series statistics (the P-square median against an exact one), batch
// pre-filtering and its window, spike repair, the bias estimator and the feedback position.
#include "Daemon/Positioning/GPS/Baseband/QJGpsAltitudeFilter.h"

#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using F = QJGpsAltitudeFilter;

// n samples at 25 Hz from t0, around altitude with a small wobble (std well below 3 m, range above 0.1 m).
F::BatchAltitudeVec batch(double t0, size_t n, double altitude = 100.0, double wobble = 0.2) {
    F::BatchAltitudeVec out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({t0 + double(i) * 0.04, altitude + wobble * std::sin(double(i)), 20.0, 0});
    return out;
}

QJDaemonLocation fixAt(double time, double speed = 1.0, double vertical = 2.0, double altitude = 90.0) {
    QJDaemonLocation fix;
    fix.timestamp = time;
    fix.coordinate.latitude = 37.0;
    fix.coordinate.longitude = -122.0;
    fix.altitude = altitude;
    fix.verticalAccuracy = vertical;
    fix.horizontalAccuracy = 1.0;
    fix.speed = speed;
    fix.speedAccuracy = 0.5;
    fix.course = 0;
    return fix;
}

class AltitudeFilterTest : public ::testing::Test {
protected:
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    F filter;
    QJMotionActivity walking;
    void SetUp() override { F::setSensorNoise(0.3); }
    void TearDown() override { F::setSensorNoise(0.3); }
    // Fills the window with 100 good samples ending just before t.
    void fillWindow(double t) {
        for (int k = 4; k >= 1; --k)
            filter.updateWithAltitudeMeasurements(batch(t - k * 1.0, 25));
    }
};

TEST_F(AltitudeFilterTest, ThePSquareMedianFollowsTheExactMedian) {
    std::mt19937 random(7);
    for (size_t n : {5, 6, 17, 100, 1000}) {
        for (int round = 0; round < 20; ++round) {
            std::normal_distribution<double> noise(50.0, 3.0);
            std::vector<double> values(n);
            for (double& v : values)
                v = noise(random);
            const auto stats = F::extractStatistics(values);
            ASSERT_TRUE(stats.valid);
            std::vector<double> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            const double exact = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
            // Five samples are the five markers themselves; short series stay within a sigma, long ones
            // within a quarter of it.
            EXPECT_NEAR(stats.median, exact, n == 5 ? 1e-12 : n < 50 ? 3.0 : 0.75) << n;
            EXPECT_DOUBLE_EQ(stats.range, sorted.back() - sorted.front());
        }
    }
    EXPECT_FALSE(F::extractStatistics({1, 2, 3, 4}).valid);
    EXPECT_TRUE(log.contains("#Warning,GBRO,sampleNum 4 < Threshold 5"));
    // A straight ramp has no noise about its trend away from the ends.
    std::vector<double> ramp;
    for (int i = 0; i < 200; ++i)
        ramp.push_back(0.01 * i);
    EXPECT_LT(F::extractStatistics(ramp).std, 0.05);
}

TEST_F(AltitudeFilterTest, BatchesNeedFiveSamplesAndAFullLivelyWindow) {
    filter.updateWithAltitudeMeasurements(batch(10, 4));
    EXPECT_TRUE(filter.longTermWindow().empty());
    EXPECT_TRUE(log.contains("numInBatch 4 < kMinNumSensorSamplesInBatch"));
    EXPECT_TRUE(F::extractBatchAltitudeStatistics(batch(10, 5)).altitude.valid);

    struct Case {
        const char* name;
        F::BatchAltitudeVec samples;
        bool valid;
    } cases[] = {
        {"fewer than 100 in the window", batch(10, 99), false},
        {"constant altitude", batch(10, 120, 100.0, 0.0), false},
        {"noisy", batch(10, 120, 100.0, 5.0), false},
        {"good", batch(10, 120), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F fresh;
        EXPECT_EQ(fresh.preFilteringOneBatchAltitude(c.samples).valid, c.valid);
    }
    EXPECT_TRUE(log.contains("GBRO,SensorQuality,numMeas,99,kMinNumSensorSamplesInWindow,100"));

    // Out-of-range samples are dropped one by one; a batch of only those is invalid.
    auto bad = batch(40, 10);
    for (auto& s : bad)
        s.temperature = 70;
    EXPECT_FALSE(filter.preFilteringOneBatchAltitude(bad).valid);
    EXPECT_TRUE(log.contains("BarometerTemperature,70.000,BeyondRange,low,-25.000,high,60.000"));

    // Samples older than 20 s before the newest leave the window.
    F windowed;
    windowed.shiftLongTermAltMeasSlidingWindow({{0, 1, 20, 0}, {1, 1, 20, 0}, {2, 1, 20, 0}});
    windowed.shiftLongTermAltMeasSlidingWindow({{20.5, 1, 20, 0}, {21, 1, 20, 0}}); // 0 and 1 are 20 s old
    ASSERT_EQ(windowed.longTermWindow().size(), 3u);
    EXPECT_EQ(windowed.longTermWindow().front().time, 2);
}

TEST_F(AltitudeFilterTest, ASpikeIsInterpolatedAndItsNeighbourIsNotACentre) {
    F::BatchAltitudeVec samples;
    const double altitudes[] = {0, 0, 5, -5, 5, 0, 0};
    for (size_t i = 0; i < std::size(altitudes); ++i)
        samples.push_back({double(i), altitudes[i], 20, 0});
    const auto repaired = F::mitigateSpuriousSensorSamples(samples, 0.3);
    EXPECT_DOUBLE_EQ(repaired[2].altitude, -2.5); // between 0 and -5
    EXPECT_DOUBLE_EQ(repaired[3].altitude, -5);   // skipped as a centre
    EXPECT_DOUBLE_EQ(repaired[4].altitude, -2.5); // between -5 and 0
    EXPECT_TRUE(log.contains("GBRO,Altitude spur detected"));
    // Equal times are never spikes.
    samples[2].time = samples[1].time;
    EXPECT_DOUBLE_EQ(F::mitigateSpuriousSensorSamples(samples, 0.3)[2].altitude, 5);
}

TEST_F(AltitudeFilterTest, TheBiasEstimatorInitialisesAndConsumesEachGnssAltitude) {
    struct Case {
        const char* name;
        F::FilteredAltitude m;
        F::GnssAltitude gnss;
        F::BiasEstimator before;
        bool updated;
    } cases[] = {
        {"first, both near 3 m", {100, 110, 3, 20, true}, {100.5, 100, 3, true}, {}, true},
        {"2 s away", {100, 110, 3, 20, true}, {102, 100, 3, true}, {}, false},
        {"variances of at most 4",
         {100, 110, 1, 20, true},
         {100, 100, 1, true},
         {100, 50, 0, 1.5, true, false},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F f;
        f.setBiasEstimator(c.before);
        f.setLatestGnssAltitude(c.gnss);
        f.estimateAltitudeBiasViaKF(c.m);
        EXPECT_FALSE(f.latestGnssAltitude().valid);
        EXPECT_EQ(f.biasEstimator().updateTime == 100, c.updated);
        if (c.updated) {
            EXPECT_TRUE(f.biasEstimator().initialised);
            EXPECT_NEAR(f.biasEstimator().bias, 10, 0.01);
        }
    }
    // A variance grown past 225 m^2 resets the estimator.
    F f;
    f.setBiasEstimator({0, 0, 4, 200, true, false});
    f.estimateAltitudeBiasViaKF({1000, 110, 3, 20, true});
    EXPECT_FALSE(f.biasEstimator().initialised);
    EXPECT_EQ(f.biasEstimator().variance, F::kInitialBiasVariance);
}

TEST_F(AltitudeFilterTest, FeedbackReplacesTheAltitudeOfAFixNearTheSmoothedOne) {
    // A fix then a batch: the estimator starts, and the smoothed altitude is barometric minus bias.
    const double t = 1000;
    fillWindow(t);
    QJDaemonLocation first = fixAt(t, 1.0, 2.0, 90.0);
    EXPECT_FALSE(filter.getFeedBackLocation(first, walking, false, QJSignalQuality::kStrongest, false));
    filter.updateWithAltitudeMeasurements(batch(t, 25));
    ASSERT_TRUE(filter.smoothedAltitude().valid);
    EXPECT_NEAR(filter.smoothedAltitude().altitude, 90.0, 0.5);

    struct Case {
        const char* name;
        double dt, speed;
        bool airborne;
        bool expected;
    } cases[] = {
        {"1.0 s away", 1.0, 1.0, false, true},
        {"1.6 s away", 1.6, 1.0, false, false},
        {"fast", 1.0, 25.0, false, false},
        {"airborne", 1.0, 1.0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        filter.setIsAirborne(c.airborne);
        QJDaemonLocation fix = fixAt(filter.smoothedAltitude().time + c.dt, c.speed, 2.0, 95.0);
        const bool fed = filter.getFeedBackLocation(fix, walking, false, QJSignalQuality::kStrongest, false);
        EXPECT_EQ(fed, c.expected);
        if (fed) {
            EXPECT_NEAR(double(fix.altitude), filter.smoothedAltitude().altitude, 1e-9);
            EXPECT_DOUBLE_EQ(double(fix.timestamp), filter.smoothedAltitude().time + c.dt + 1.0);
            EXPECT_DOUBLE_EQ(double(fix.horizontalAccuracy), 10.0);
            EXPECT_GT(double(fix.coordinate.latitude), 37.0); // moved 1 m north
        }
    }
    filter.setIsAirborne(false);
    // Driving with DPO on or the strongest signal gets none either, unless the setting allows it; sitting
    // in a vehicle that does not drive (parked, or the watch in hand) is no reason to refuse.
    struct ActivityCase {
        int32_t type;
        bool dpo;
        QJSignalQuality::Quality quality;
        bool allowedInDrive, expected;
    } activities[] = {
        {QJMotionActivity::kTypeDriving, true, QJSignalQuality::kStrong, false, false},
        {QJMotionActivity::kTypeDriving, false, QJSignalQuality::kStrongest, false, false},
        {QJMotionActivity::kTypeDriving, false, QJSignalQuality::kStrong, false, true},
        {QJMotionActivity::kTypeDrivingOther, true, QJSignalQuality::kStrong, false, false},
        {QJMotionActivity::kTypeDriving, true, QJSignalQuality::kStrongest, true, true},
        {QJMotionActivity::kTypeInVehicleStatic, true, QJSignalQuality::kStrongest, false, true},
        {QJMotionActivity::kTypeInVehicleFrozen, true, QJSignalQuality::kStrongest, false, true},
        {QJMotionActivity::kTypeVehicularInHand, true, QJSignalQuality::kStrongest, false, true},
    };
    for (const auto& c : activities) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " dpo " << c.dpo << " quality "
                                        << int(c.quality) << " allowed " << c.allowedInDrive);
        QJMotionActivity activity;
        activity.type = QJMotionActivity::Type(c.type);
        QJDaemonLocation fix = fixAt(filter.smoothedAltitude().time + 1.0);
        EXPECT_EQ(filter.getFeedBackLocation(fix, activity, c.dpo, c.quality, c.allowedInDrive), c.expected);
    }
}

TEST_F(AltitudeFilterTest, DynamicsDecideWhichVerticalAccuracyIsUsable) {
    QJDaemonLocation fix = fixAt(100, 30.0, 7.0);
    filter.updateDynamicsState(fix);
    fix.timestamp = 101;
    filter.updateDynamicsState(fix);
    EXPECT_EQ(filter.dynamicsState(), 2);
    EXPECT_TRUE(filter.canBeAppliedToBiasCalibration(fix, QJSignalQuality::kStrongest));
    // A fix 20 s late resets the speed filter to low dynamics, where 7 m is too coarse.
    fix.timestamp = 121.5;
    filter.updateDynamicsState(fix);
    EXPECT_EQ(filter.dynamicsState(), 1);
    EXPECT_FALSE(filter.canBeAppliedToBiasCalibration(fix, QJSignalQuality::kStrongest));
}

} // namespace
