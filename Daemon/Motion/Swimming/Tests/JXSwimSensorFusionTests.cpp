// The swim fusion's gyro-bias front end (restarts, priming, unit conversion) and the nonlinear bias-fit
// log item.
#include "Daemon/Motion/Swimming/JXMslNonlinearBiasFitItem.h"
#include "Daemon/Motion/Swimming/JXSwimSensorFusion.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"

#include <gtest/gtest.h>

#include <limits>

namespace {
const float kStill[3] = {0, 0, 0};

// Two gyro samples 10 ms apart: the second is the decimated one, stamped t.
void decimated(JXSwimSensorFusion& f, double t, const float* rate = kStill) {
    f.feedGyro(rate, t - 0.01);
    f.feedGyro(rate, t);
}
} // namespace

TEST(JXSwimSensorFusionTest, DecimatedGapsOverOneSecondRestart) {
    struct Case {
        const char* name;
        double next;
        uint64_t gap; // of a restart, 0 for none
    } cases[] = {{"exactly 1,000,000 us", 3.0, 0},
                 {"1,000,001 us", 3.000001, 1000001},
                 {"20 ms back", 1.98, std::numeric_limits<uint64_t>::max() - 20000 + 1}};
    for (const Case& c : cases) {
        JXSwimSensorFusion f;
        f.feedGyro(kStill, 1.99);
        EXPECT_EQ(f.lastGyroTimeUs(), 0u) << "the first sample only feeds the filter";
        f.feedGyro(kStill, 2.0);
        EXPECT_EQ(f.lastRestartGapUs(), 2000000u) << "the first decimated sample restarts from 0";
        decimated(f, c.next);
        EXPECT_EQ(f.lastRestartGapUs(), c.gap ? c.gap : 2000000u) << c.name;
    }
}

TEST(JXSwimSensorFusionTest, RatesReachTheFilterOnlyOnceAFitAndATemperatureArePresent) {
    JXSwimSensorFusion f;
    JXGyroBiasFitCoefficients fit;
    fit.intercept = {0.5f, 0, 0};
    f.setBiasFit(fit);
    const float rate[3] = {57.29578f, 0, 0};
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(f.feedGyro(rate, 2.0 + 0.01 * i)) << "no temperature yet";
    f.feedGyroTemperature(25);
    bool reached = false;
    for (int i = 10; i < 14; ++i)
        reached = f.feedGyro(rate, 2.0 + 0.01 * i) || reached;
    EXPECT_TRUE(reached);
    EXPECT_TRUE(f.gyroBiasKnown) << "the estimator's bias reached the attitude filter";
    // After a restart the stored fit and temperature prime the estimator again.
    decimated(f, 10.0, rate);
    EXPECT_TRUE(f.gyroBiasEstimator().fitAvailable());
}

TEST(JXSwimSensorFusionTest, TheAttitudeFilterGetsTheUnsmoothedRateInRadiansPerSecond) {
    JXSwimSensorFusion f;
    f.setBiasFit(JXGyroBiasFitCoefficients{});
    f.feedGyroTemperature(25);
    const float one[3] = {57.29578f, 0, 0};
    for (int i = 0; i < 6; ++i)
        f.feedGyro(one, 2.0 + 0.01 * i);
    // A step the smoothing would blur: the filter must hold the new rate itself.
    struct Case {
        float degrees;
        float radians;
    } cases[] = {{114.59156f, 2.0f}, {-57.29578f, -1.0f}, {0.0f, 0.0f}};
    double t = 2.06;
    for (const Case& c : cases) {
        const float rate[3] = {0, c.degrees, 0};
        ASSERT_TRUE(f.feedGyro(rate, t));
        t += 0.01;
        EXPECT_NEAR(f.previousGyro[1], c.radians, 1e-6f) << c.degrees;
        EXPECT_EQ(f.previousGyro[0], 0.0f) << c.degrees;
    }
}

TEST(JXSwimSensorFusionTest, TheBiasFitItemCarriesEveryValueAndUnsignedErrors) {
    QJBinaryLogTypes::NonlinearBiasFit record;
    record.Time = 700000000.5;
    for (int i = 0; i < 24; ++i) {
        record.slope[std::size_t(i)] = float(i);
        record.intercept[std::size_t(i)] = float(-i);
    }
    for (int i = 0; i < 7; ++i)
        record.temperatures[i] = float(10 + 5 * i);
    record.overlap = 0.75f;
    record.errorCodes[0] = 200;
    record.errorCodes[1] = 1;
    std::unique_ptr<JXMsl::Item> item = JXMsl::makeNonlinearBiasFitItem(record);
    ASSERT_TRUE(item->has.cftime);
    EXPECT_EQ(item->cftime, 700000000.5);
    ASSERT_TRUE(item->nonlinearBiasFit);
    const JXMsl::NonlinearBiasFit& fit = *item->nonlinearBiasFit;
    EXPECT_EQ(fit.slope.size(), 24u);
    EXPECT_EQ(fit.intercept.size(), 24u);
    EXPECT_EQ(fit.temperature.size(), 7u);
    EXPECT_EQ(fit.error.size(), 13u);
    EXPECT_EQ(fit.slope[23], 23.0f);
    EXPECT_EQ(fit.intercept[5], -5.0f);
    EXPECT_TRUE(fit.has.overlap);
    EXPECT_EQ(fit.overlap, 0.75f);
    EXPECT_EQ(fit.error[0], 200u);
    EXPECT_EQ(fit.error[1], 1u);
    EXPECT_EQ(fit.error[2], 0u);
    EXPECT_FALSE(item->stepCadenceToStrideLengthBin) << "no other sub-message";
    // Each repeated field is sized once, to its final length.
    EXPECT_EQ(fit.slope.capacity(), 24u);
    EXPECT_EQ(fit.intercept.capacity(), 24u);
    EXPECT_EQ(fit.temperature.capacity(), 7u);
    EXPECT_EQ(fit.error.capacity(), 13u);
}

// A sample that is not a finite number (a failed sensor read) is dropped: the smoothing filters, the bias
// estimator and the attitude would otherwise hold NaN until the swim notifier tore the fusion down, since
// a restart leaves the filters and the last temperature as they are.
TEST(JXSwimSensorFusionTest, ASampleThatIsNotANumberIsDropped) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        void (*inject)(JXSwimSensorFusion&, double);
    } cases[] = {
        {"gyro", [](JXSwimSensorFusion& f, double t) {
             const float bad[3] = {0, kNaN, 0};
             EXPECT_FALSE(f.feedGyro(bad, t));
             EXPECT_FALSE(f.feedGyro(bad, t + 0.005));
         }},
        {"gyro infinite", [](JXSwimSensorFusion& f, double t) {
             const float bad[3] = {kInfinity, 0, 0};
             EXPECT_FALSE(f.feedGyro(bad, t));
             EXPECT_FALSE(f.feedGyro(bad, t + 0.005));
         }},
        {"accelerometer", [](JXSwimSensorFusion& f, double t) {
             const float bad[3] = {kNaN, 0, -1};
             f.feedAccelerometer(bad, t);
             f.feedAccelerometer(bad, t + 0.005);
         }},
        {"temperature", [](JXSwimSensorFusion& f, double) { f.feedGyroTemperature(kNaN); }},
    };
    for (const Case& c : cases) {
        JXSwimSensorFusion f;
        f.setBiasFit(JXGyroBiasFitCoefficients{});
        f.feedGyroTemperature(25);
        const float still[3] = {0, 0, 0};
        const float down[3] = {0, -0.6f, -0.8f}; // tilted: a restart must find it again
        double t = 2.0;
        auto run = [&](double seconds) {
            for (int i = 0; i < int(seconds * 100); ++i, t += 0.01) {
                f.feedAccelerometer(down, t);
                f.feedGyro(still, t);
            }
        };
        run(3);
        c.inject(f, t);
        run(3);
        // Across a restart too: the last temperature primes the estimator again.
        t += 2;
        run(3);
        const JXOQuaternion q = f.quaternion();
        EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w))
            << c.name;
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(q.gravity()[i], down[i], 1e-3f) << c.name << " axis " << i;
        for (float b : f.gyroBias)
            EXPECT_TRUE(std::isfinite(b)) << c.name;
        EXPECT_TRUE(f.feedGyro(still, t)) << c.name;
    }
}
