// The GPS odometry's sample conversions, distance uncertainty and subsampler settings.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Odometer/QJGpsOdometryInterface.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {
egret::stGPSsa sample(double semiMajor, double semiMinor) {
    egret::stGPSsa s;
    s.semiMajor = semiMajor;
    s.semiMinor = semiMinor;
    return s;
}
} // namespace

TEST(QJGpsOdometryInterfaceTest, EpochSamplesCarryTheFixTimeInSeconds) {
    GNSS::PerEpochData epoch;
    epoch.time.pvTime = 700000123.5;
    epoch.time.gpsNs = uint64_t(2200) * 604800 * 1000000000ull + 3600500000000ull; // week 2200, 3600.5 s
    epoch.lat = 37.5;
    epoch.speedUnc = 0.3;
    egret::stGPSsa s;
    QJGpsOdometryInterface::convertToGPSsa(epoch, s);
    EXPECT_EQ(s.time, 700000123.5);
    EXPECT_EQ(s.gpsWeek, 2200);
    EXPECT_NEAR(s.gpsTimeOfWeekMs, 3600500.0, 1e-3);
    EXPECT_EQ(s.latitude, 37.5);
    EXPECT_EQ(s.speedUncertainty, 0.3);
    EXPECT_EQ(s.carriedDouble1, -1);
    EXPECT_EQ(s.reliability, -1);
    EXPECT_EQ(s.verticalSpeed, 0);
    EXPECT_EQ(s.verticalSpeedUncertainty, 10);
    // Two epochs 1 s apart are 1 s apart as samples, the unit the location samples use too.
    GNSS::PerEpochData next = epoch;
    next.time.pvTime += 1;
    egret::stGPSsa t;
    QJGpsOdometryInterface::convertToGPSsa(next, t);
    EXPECT_EQ(t.time - s.time, 1.0);

    QJGpsLocation location;
    location.location.timestamp = 700000124.5;
    location.timeUncertainty = -7.9;
    location.vtow = 200;
    QJGpsOdometryInterface::convertToGPSsa(location, 12.0, t);
    EXPECT_EQ(t.time - s.time, 1.0);
    EXPECT_EQ(t.ellipsoidalAltitude, 12.0);
    EXPECT_EQ(t.carriedDouble3Truncated, -7);
    EXPECT_EQ(t.carriedByte2, 200);
    EXPECT_EQ(t.unsupplied1, -1);
}

TEST(QJGpsOdometryInterfaceTest, DistanceUncertainty) {
    QJPlatformInfo::resetCachesForTesting(0);
    QJGpsOdometryInterface odometry(false);
    EXPECT_EQ(odometry.distanceUncertainty(sample(0, 0), sample(0, 0), 1), -1);
    // ac = ap = 1, no speed uncertainties: max(0.4 * sqrt(0.0124), 0.25).
    EXPECT_DOUBLE_EQ(odometry.distanceUncertainty(sample(2.45, 0), sample(2.45, 0), 1), 0.25);
    // With speed uncertainties: 10 m is outside the band around the 100 m the speeds expect, so the
    // larger of the ellipse and speed terms decides.
    egret::stGPSsa p = sample(2.45, 0), c = sample(2.45, 0);
    p.speedUncertainty = c.speedUncertainty = 3;
    p.speed = c.speed = 10;
    c.latitude = 10.0 / 111000.0; // about 10 m north
    const double h = 10 * 0.5 * std::sqrt(18.0);
    EXPECT_NEAR(odometry.distanceUncertainty(p, c, 10), 0.4 * h, 1e-9);
    QJPlatformInfo::resetCachesForTesting();
}

TEST(QJGpsOdometryInterfaceTest, TheSubsamplerFollowsTheActivity) {
    QJPlatformInfo::resetCachesForTesting(0);
    QJGpsOdometryInterface odometry(true);
    struct Case {
        int32_t type;
        uint32_t window;
        double multiplier;
    } cases[] = {{QJMotionActivity::kTypeCycling, 3, 1.0},
                 {QJMotionActivity::kTypeSwimming, 15, 1.0},
                 {QJMotionActivity::kTypeRunning, 5, 1.0}, // hardware outside the group
                 {QJMotionActivity::kTypeWalking, 5, 1.0}};
    for (const Case& c : cases) {
        QJMotionActivity activity;
        activity.type = QJMotionActivity::Type(c.type);
        odometry.configureSubsampler(activity);
        EXPECT_EQ(odometry.subsampler()->windowSize(), c.window) << c.type;
        EXPECT_EQ(odometry.subsampler()->distanceMultiplier(), c.multiplier) << c.type;
    }
    QJGpsOdometryInterface withoutSubsampler(false);
    withoutSubsampler.configureSubsampler(QJMotionActivity{});
    EXPECT_EQ(withoutSubsampler.subsampler(), nullptr);
    QJPlatformInfo::resetCachesForTesting();
}

TEST(QJGpsOdometryInterfaceTest, TheGyroBiasEstimatorIsPrimedByTheFitAndAgainAfterAGap) {
    QJGpsOdometryInterface odometry(false);
    struct Heard {
        int calls = 0;
        float biasX = 0;
    } heard;
    odometry.setGyroBiasCallback(
        [](const float bias[3], const float*, const JXGyroBiasEstimator::Status&, void* userData) {
            auto* h = static_cast<Heard*>(userData);
            ++h->calls;
            h->biasX = bias[0];
        },
        &heard);
    JXLinearTemperatureFit::Parameters fit;
    fit.intercept = {1.0f, 0, 0}; // degrees per second
    odometry.setBiasFit(fit);
    const float rate[3] = {0.017453292f, 0, 0};
    EXPECT_FALSE(odometry.feedGyro(rate, 1000000)) << "no temperature yet: no fitted bias";
    odometry.feedGyroTemperature(25);
    EXPECT_EQ(heard.calls, 1);
    EXPECT_FLOAT_EQ(heard.biasX, 0.017453292f);
    uint64_t t = 1020000;
    for (int i = 0; i < 30; ++i, t += 20000)
        odometry.feedGyro(rate, t);
    EXPECT_TRUE(odometry.gyroBiasEstimator().active());
    // A gap over a second restarts (warm) and the fit primes the estimator again.
    const int before = heard.calls;
    EXPECT_FALSE(odometry.feedGyro(rate, t + 2000000));
    EXPECT_TRUE(odometry.gyroBiasEstimator().fitAvailable());
    EXPECT_EQ(heard.calls, before + 2) << "the fit and the temperature again";
    // Half an hour is a cold start; the fit comes back from the stored one.
    odometry.feedGyro(rate, t + 2000000 + 1800000000ull);
    EXPECT_TRUE(odometry.gyroBiasEstimator().fitAvailable());
    EXPECT_FLOAT_EQ(odometry.gyroBiasEstimator().residual()[0], 0.0f);
}
