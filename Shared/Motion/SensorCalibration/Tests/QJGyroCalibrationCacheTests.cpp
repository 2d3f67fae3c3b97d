// The gyro calibration cache: binning, bin eviction against the sums, the float line fit against a
// double-precision least-squares reference, outlier removal and its recount, and the residual statistic.
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationCache.h"

#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabase_Type.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

QJMotionTypeRotationRate rate(float x, float y, float z) {
    QJMotionTypeRotationRate r;
    r.x = x;
    r.y = y;
    r.z = z;
    return r;
}

TEST(GyroCalibrationCache, BinsRoundHalvesAwayFromZero) {
    const struct {
        float temperature;
        int32_t bin;
    } cases[] = {{24.5f, 25}, {-24.5f, -25}, {24.49f, 24}, {0.4f, 0}, {-0.5f, -1}, {37.0f, 37}};
    for (const auto& c : cases)
        EXPECT_EQ(QJGyroCalibrationCache::binFor(c.temperature), c.bin) << c.temperature;
    QJGyroCalibrationCache cache;
    cache.insert(rate(1, 2, 3), 24.5f);
    cache.insert(rate(4, 5, 6), -24.5f);
    const auto entries = cache.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].temperature, -25.0f); // ascending
    EXPECT_EQ(entries[1].temperature, 25.0f);
}

TEST(GyroCalibrationCache, AFullBinEvictsItsOldestWhileTheSumsCountEverySample) {
    QJGyroCalibrationCache cache;
    for (int i = 0; i < 11; ++i)
        cache.insert(rate(float(i), 0, 0), 30.2f);
    EXPECT_EQ(cache.sampleCount(), 11);
    const auto entries = cache.entries();
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries.front().bias.x, 1.0f);
    EXPECT_EQ(entries.back().bias.x, 10.0f);
}

TEST(GyroCalibrationCache, OneTemperatureGivesNoFitAndNoOutlierRemoval) {
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    QJGyroCalibrationCache cache;
    for (int i = 0; i < 5; ++i)
        cache.insert(rate(0.1f * float(i), 0, 0), 25.0f);
    QJMotionTypeGyroBiasFit fit;
    fit.kind = 7;
    EXPECT_FALSE(cache.getBiasFit(fit));
    EXPECT_EQ(fit.kind, 7);
    cache.removeOutliers();
    EXPECT_TRUE(log.contains("Too few points.  End."));
    EXPECT_EQ(cache.entryCount(), 5u);
    QJMotionTypeRotationRate msr;
    EXPECT_FALSE(cache.meanSquaredResidual(msr));
    cache.clear();
    EXPECT_FALSE(cache.getBiasFit(fit));
    EXPECT_EQ(cache.numberOfTemperatures(), 0u);
}

TEST(GyroCalibrationCache, TheFitMatchesADoublePrecisionLeastSquaresLine) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> temperature(15, 45);
    std::normal_distribution<float> noise(0, 0.01f);
    QJGyroCalibrationCache cache;
    std::vector<double> ts, xs, ys, zs;
    for (int i = 0; i < 60; ++i) {
        const float t = temperature(rng);
        const auto b = rate(0.02f * t - 0.3f + noise(rng), -0.01f * t + 0.5f + noise(rng), 0.2f + noise(rng));
        cache.insert(b, t);
        ts.push_back(t);
        xs.push_back(b.x);
        ys.push_back(b.y);
        zs.push_back(b.z);
    }
    auto line = [&](const std::vector<double>& v, double& slope, double& intercept) {
        double mt = 0, mv = 0;
        for (size_t i = 0; i < ts.size(); ++i)
            mt += ts[i], mv += v[i];
        mt /= double(ts.size());
        mv /= double(ts.size());
        double sxy = 0, sxx = 0;
        for (size_t i = 0; i < ts.size(); ++i)
            sxy += (ts[i] - mt) * (v[i] - mv), sxx += (ts[i] - mt) * (ts[i] - mt);
        slope = sxy / sxx;
        intercept = mv - slope * mt;
    };
    QJMotionTypeGyroBiasFit fit;
    fit.kind = 2;
    ASSERT_TRUE(cache.getBiasFit(fit));
    EXPECT_EQ(fit.kind, 1);
    const std::vector<double>* axes[] = {&xs, &ys, &zs};
    for (int i = 0; i < 3; ++i) {
        double slope = 0, intercept = 0;
        line(*axes[i], slope, intercept);
        // Float sums over temperatures near 30: a few parts in ten thousand of the intercept.
        EXPECT_NEAR(fit.slope[i], slope, 2e-4) << i;
        EXPECT_NEAR(fit.intercept[i], intercept, 5e-3) << i;
    }
}

TEST(GyroCalibrationCache, OutlierRemovalErasesFarEntriesAndRecountsFromTheBins) {
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    QJGyroCalibrationCache cache;
    // A line with small alternating residuals, and one sample far off it; 20 degrees apart so that the
    // spread stays real (the squared residual sum stays near zero).
    for (int t = 10; t <= 40; ++t)
        cache.insert(rate(0.01f * float(t) + (t % 2 ? 0.001f : -0.001f), 0.1f, 0.2f), float(t) + 0.2f);
    cache.insert(rate(5.0f, 0.1f, 0.2f), 25.0f);
    cache.removeOutliers();
    EXPECT_TRUE(log.contains("Begin."));
    EXPECT_TRUE(log.contains("deleted,1"));
    EXPECT_TRUE(log.contains("End."));
    EXPECT_EQ(size_t(cache.sampleCount()), cache.entryCount());
    for (const auto& e : cache.entries())
        EXPECT_LT(e.bias.x, 1.0f);
    QJMotionTypeGyroBiasFit fit;
    ASSERT_TRUE(cache.getBiasFit(fit));
    EXPECT_NEAR(fit.slope[0], 0.01f, 1e-3);
    QJMotionTypeRotationRate msr;
    ASSERT_TRUE(cache.meanSquaredResidual(msr));
    EXPECT_LT(msr.x, 1e-4f);
}

TEST(GyroCalibrationCache, ANaNSpreadErasesNothing) {
    QJGyroCalibrationCache cache;
    // The bin at 20 evicts its first, large bias, which still lifts the fit: every kept residual but one
    // has the same sign, the squared residual sum exceeds the sum of squares, and the spread is NaN.
    cache.insert(rate(0, 0, 0), 10.0f);
    cache.insert(rate(0, 0, 0), 30.0f);
    cache.insert(rate(10, 10, 10), 20.0f);
    for (int i = 0; i < 9; ++i)
        cache.insert(rate(0, 0, 0), 20.0f);
    cache.insert(rate(2, 2, 2), 20.0f);
    EXPECT_EQ(cache.sampleCount(), 13);
    ASSERT_EQ(cache.entryCount(), 12u);
    cache.removeOutliers();
    EXPECT_EQ(cache.entryCount(), 12u);
    EXPECT_EQ(cache.sampleCount(), 12); // recounted from the bins all the same
}

} // namespace
