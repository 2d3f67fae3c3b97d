// The gyro-bias and device-motion metric aggregators over a daemon cache of their own.
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Motion/Utilities/QJDeviceMotionMTXAggregator.h"
#include "Daemon/Motion/Utilities/QJGyroBiasMTXAggregator.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace {

// A daemon cache that counts its file writes.
class CountingCache : public QJDaemonCache {
public:
    CountingCache() : QJDaemonCache(QJIntersiloUniverse::newIsolatedUniverse(QJSilo::main())) {}
    bool store() override {
        ++stores;
        return QJDaemonCache::store();
    }
    int stores = 0;
};

class MTXAggregatorTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    CountingCache cache;
};

using Estimate = QJGyroBiasMTXAggregator::Estimate;

Estimate estimate(float biasChange, uint64_t microseconds = 1000000, uint8_t endCondition = 0) {
    Estimate e;
    e.endCondition = endCondition;
    e.durationMicroseconds = microseconds;
    e.biasChange = biasChange;
    e.firstTemperature = 30;
    e.secondTemperature = 31;
    return e;
}

TEST_F(MTXAggregatorTest, BiasChangesFallIntoTenthDegreeBins) {
    struct Case {
        float change;
        size_t bin;
    };
    const Case cases[] = {{0.0349f, 7}, {0.00174f, 0}, {-0.02f, 0}, {0.002f, 1}, {0.0035f, 2}, {1.0f, 7}};
    for (const Case& c : cases) {
        QJGyroBiasMTXAggregator aggregator(&cache);
        aggregator.addEstimate(estimate(c.change));
        QJDaemonStats_Type::MotionGyroBias out;
        aggregator.getStats(out);
        for (size_t bin = 0; bin < 8; ++bin)
            EXPECT_EQ(out.biasChanges[bin], bin == c.bin ? 1 : 0) << c.change << " bin " << bin;
    }
}

TEST_F(MTXAggregatorTest, DurationsCountInWholeSecondsAndTheMeanIsHandedOut) {
    QJGyroBiasMTXAggregator aggregator(&cache);
    aggregator.addEstimate(estimate(0, 2900000, 1));
    Estimate captured = estimate(0, 3100000, 1);
    captured.imageCaptured = true;
    captured.firstTemperature = 25;
    captured.secondTemperature = 40;
    aggregator.addEstimate(captured);
    QJDaemonStats_Type::MotionGyroBias out;
    aggregator.getStats(out);
    const uint64_t minimum = out.minDuration, maximum = out.maxDuration, mean = out.meanDuration;
    EXPECT_EQ(minimum, 2u);
    EXPECT_EQ(maximum, 3u);
    EXPECT_EQ(mean, 2u);
    EXPECT_EQ(out.endConditions[1], 2);
    EXPECT_EQ(out.imageCaptures[1], 1);
    EXPECT_FLOAT_EQ(out.minTemperature, 25);
    EXPECT_FLOAT_EQ(out.maxTemperature, 40);
    // A period without estimates.
    aggregator.getStats(out);
    const uint64_t emptyMinimum = out.minDuration, emptyMean = out.meanDuration;
    EXPECT_EQ(emptyMinimum, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(emptyMean, 0u);
    EXPECT_EQ(out.endConditions[1], 0);
    EXPECT_DOUBLE_EQ(out.timestamp, -1.0);
}

// The values loaded and stored are logged in the record's own line, nothing before it.
TEST_F(MTXAggregatorTest, TheLoadedAndStoredValuesAreLoggedInTheirOwnLine) {
    { QJGyroBiasMTXAggregator first(&cache); }
    pvtest::LogCapture log({.subsystem = "com.veltrix.vantaged.Motion", .category = "Gyro"}, kPVLogTypeDebug);
    QJGyroBiasMTXAggregator gyro(&cache);
    gyro.addEstimate(estimate(0.01f, 2000000, 1));
    size_t loaded = 0, stored = 0;
    for (const std::string& line : log.lines()) {
        loaded += line.rfind("imageCaptures,[0,0,0,0,0,0],endConditions,[0,0,0,0,0,0],", 0) == 0;
        stored += line == "imageCaptures,[0,0,0,0,0,0],endConditions,[0,1,0,0,0,0],biasChanges,[0,0,0,0,0,1,0,0],"
                          "minDuration,2,maxDuration,2,meanDuration,2,minTemperature,30.00,maxTemperature,31.00";
    }
    EXPECT_EQ(loaded, 1u);
    EXPECT_EQ(stored, 1u);
}

TEST_F(MTXAggregatorTest, AnEndConditionOutsideItsCountersIsDropped) {
    pvtest::LogCapture log;
    QJGyroBiasMTXAggregator aggregator(&cache);
    aggregator.addEstimate(estimate(0.01f, 1000000, 6));
    aggregator.addEstimate(estimate(0.01f, 1000000, 255));
    EXPECT_EQ(aggregator.stateForTesting().count, 0);
    EXPECT_TRUE(log.contains("end condition 6 dropped"));
}

TEST_F(MTXAggregatorTest, AReportDecodesItsFieldsAndAShortOneIsRefused) {
    uint8_t report[24] = {18, 3, 1};
    const uint64_t duration = 5000000;
    std::memcpy(report + 3, &duration, 8);
    const float values[3] = {20.5f, 22.5f, 0.01f};
    std::memcpy(report + 11, values, sizeof values);
    const auto e = QJGyroBiasMTXAggregator::estimateFromReport(report, sizeof report);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->endCondition, 3);
    EXPECT_TRUE(e->imageCaptured);
    EXPECT_EQ(e->durationMicroseconds, duration);
    EXPECT_FLOAT_EQ(e->firstTemperature, 20.5f);
    EXPECT_FLOAT_EQ(e->secondTemperature, 22.5f);
    EXPECT_FLOAT_EQ(e->biasChange, 0.01f);
    EXPECT_FALSE(QJGyroBiasMTXAggregator::estimateFromReport(report, 10));
}

TEST_F(MTXAggregatorTest, MissingEntriesAreWrittenOnceEachAndARestartContinuesThePeriod) {
    {
        QJGyroBiasMTXAggregator gyro(&cache);
        EXPECT_EQ(cache.stores, 1);
        QJDeviceMotionMTXAggregator motion(&cache, false);
        EXPECT_EQ(cache.stores, 3);
        gyro.addEstimate(estimate(0.01f, 4000000));
        motion.updateGyroDaily(5400000000ull, 3.5f);
        EXPECT_EQ(cache.stores, 3); // updates wait for the cache's own schedule
    }
    QJGyroBiasMTXAggregator gyro(&cache);
    QJDeviceMotionMTXAggregator motion(&cache, false);
    EXPECT_EQ(cache.stores, 3);
    EXPECT_EQ(gyro.stateForTesting().count, 1);
    QJDaemonStats_Type::MotionGyroDaily daily;
    motion.getMotionGyroDaily(daily);
    EXPECT_EQ(daily.minsGyroActive, 90);
    EXPECT_EQ(daily.gyroMagMax, 3);
    EXPECT_EQ(daily.gyroMagMin, 2147483647);
}

// A damaged or older cache entry counts as absent: recreated from the initial values.
TEST_F(MTXAggregatorTest, AnEntryOfTheWrongShapeIsRecreated) {
    const auto number = [](int v) { return PVTypeRef(PVNumber::createSInt32(v)); };
    struct Case {
        const char* name;
        PVTypeRef endConditions;
    };
    const Case cases[] = {
        {"short array", PVArray::create({number(1), number(2)})},
        {"long array", PVArray::create({number(1), number(1), number(1), number(1), number(1), number(1), number(1)})},
        {"text element", PVArray::create({number(1), number(1), number(1), number(1), number(1),
                                          PVTypeRef(PVString::create("x"))})},
        {"not an array", number(4)},
    };
    for (const Case& c : cases) {
        {
            QJGyroBiasMTXAggregator gyro(&cache);
            gyro.addEstimate(estimate(0.01f));
        }
        QJNameValuePair entry;
        ASSERT_TRUE(cache.get(QJGyroBiasMTXAggregator::kCacheKey, entry));
        entry.set("EndConditions", c.endConditions);
        cache.set(QJGyroBiasMTXAggregator::kCacheKey, entry);
        const int before = cache.stores;
        QJGyroBiasMTXAggregator gyro(&cache);
        EXPECT_EQ(cache.stores, before + 1) << c.name;
        EXPECT_EQ(gyro.stateForTesting().count, 0) << c.name;
        QJGyroBiasMTXAggregator::State stored;
        ASSERT_TRUE(cache.get(QJGyroBiasMTXAggregator::kCacheKey, entry));
        EXPECT_TRUE(QJGyroBiasMTXAggregator::decodeCache(entry, stored)) << c.name;
    }
    { QJDeviceMotionMTXAggregator first(&cache, false); }
    cache.set(QJDeviceMotionMTXAggregator::kCompassSaturationsKey,
              QJNameValuePair(PVDictionary::create({{"Intensities", PVArray::create({number(1)})}})));
    const int before = cache.stores;
    QJDeviceMotionMTXAggregator motion(&cache, false);
    EXPECT_EQ(cache.stores, before + 1);
    EXPECT_EQ(motion.compassStateForTesting().record.magMagnitudeMin, 2147483647);
}

using Report = QJDeviceMotionMTXAggregator::CalibrationReport;

Report calibration(uint8_t level, float quality, bool saturated = false, float bias = 0, float inverseRadius = 0.02f) {
    Report r;
    r.level = level;
    r.quality = quality;
    r.saturated = saturated;
    r.biasX = r.biasY = r.biasZ = bias;
    r.inverseRadius = inverseRadius;
    return r;
}

// A restart through the cache's own file: every field of a period read back as it was written.
TEST_F(MTXAggregatorTest, APeriodSurvivesTheCacheFile) {
    {
        QJGyroBiasMTXAggregator gyro(&cache);
        gyro.addEstimate(estimate(0.0349f, 2900000, 3));
        gyro.addEstimate(estimate(0.00174f, 3100000, 5));
        QJDeviceMotionMTXAggregator motion(&cache, false);
        motion.updateCalibrationStats(calibration(5, 0.8f, true, 10, 0.02f), 1000.0);
        motion.updateCalibrationStats(calibration(1, 0, true), 1002.5);
        motion.onCoverState(true);
        motion.setMagnetometerMagnitudes(612.9f, 20.2f);
        motion.updateGyroDaily(5400000000ull, 3.5f);
        ASSERT_TRUE(cache.store());
    }
    CountingCache restarted;
    QJGyroBiasMTXAggregator gyro(&restarted);
    QJDeviceMotionMTXAggregator motion(&restarted, false);
    EXPECT_EQ(restarted.stores, 0) << "nothing was missing";
    QJDaemonStats_Type::MotionGyroBias bias;
    gyro.getStats(bias);
    EXPECT_EQ(bias.endConditions[3], 1);
    EXPECT_EQ(bias.endConditions[5], 1);
    EXPECT_EQ(bias.biasChanges[7], 1);
    EXPECT_EQ(bias.biasChanges[0], 1);
    EXPECT_EQ(bias.minDuration, 2u);
    EXPECT_EQ(bias.maxDuration, 3u);
    EXPECT_EQ(bias.meanDuration, 2u);
    EXPECT_FLOAT_EQ(bias.minTemperature, 30);
    EXPECT_FLOAT_EQ(bias.maxTemperature, 31);
    QJDaemonStats_Type::CompassSaturations compass;
    motion.getCompassSaturations(compass);
    EXPECT_EQ(compass.numSaturations, 2);
    EXPECT_EQ(compass.meanDeltaTimeSaturationsMsec, 2500);
    EXPECT_EQ(compass.magMagnitudeMax, 612);
    EXPECT_EQ(compass.magMagnitudeMin, 20);
    EXPECT_FLOAT_EQ(compass.maxCalibrationQuality3D, 0.8f);
    EXPECT_EQ(compass.numCoverAttachments, 1) << "carried by the next stored change";
    EXPECT_FLOAT_EQ(motion.compassStateForTesting().previousCalibration[3], 50);
    QJDaemonStats_Type::MotionGyroDaily daily;
    motion.getMotionGyroDaily(daily);
    EXPECT_EQ(daily.minsGyroActive, 90);
    EXPECT_EQ(daily.gyroMagMax, 3);
}

TEST_F(MTXAggregatorTest, TheSecondSaturationSetsTheMeanInterval) {
    QJDeviceMotionMTXAggregator motion(&cache, false);
    motion.updateCalibrationStats(calibration(1, 0, true), 1000.0);
    EXPECT_EQ(motion.compassStateForTesting().record.meanDeltaTimeSaturationsMsec, 0);
    motion.updateCalibrationStats(calibration(1, 0, true), 1002.5);
    EXPECT_EQ(motion.compassStateForTesting().record.meanDeltaTimeSaturationsMsec, 2500);
    motion.updateCalibrationStats(calibration(1, 0, true), 1003.0); // (2.5 + 0.5) / 2
    QJDaemonStats_Type::CompassSaturations out;
    motion.getCompassSaturations(out);
    EXPECT_EQ(out.numSaturations, 3);
    EXPECT_EQ(out.meanDeltaTimeSaturationsMsec, 1500);
    // After the hand-out the first saturation starts the count again.
    motion.updateCalibrationStats(calibration(1, 0, true), 2000.0);
    EXPECT_EQ(motion.compassStateForTesting().record.numSaturations, 1);
    EXPECT_EQ(motion.compassStateForTesting().record.meanDeltaTimeSaturationsMsec, 0);
}

TEST_F(MTXAggregatorTest, CalibrationDeltasNeedAHighQualityCalibrationInBothPeriods) {
    QJDeviceMotionMTXAggregator motion(&cache, false);
    QJDaemonStats_Type::CompassSaturations out;
    motion.updateCalibrationStats(calibration(5, 0.8f, false, 10, 0.02f), 1); // radius 50
    motion.getCompassSaturations(out);
    EXPECT_EQ(out.deltaBiasHighQuality3D, -1); // no previous calibration yet
    // Not better than the stored maximum, then a reset: no delta.
    motion.updateCalibrationStats(calibration(5, 0.9f, false, 13, 0.01f), 2);
    motion.updateCalibrationStats(calibration(5, 0.5f, false, 40, 0.1f), 3);
    EXPECT_FLOAT_EQ(motion.compassStateForTesting().record.maxCalibrationQuality3D, 0.9f);
    motion.updateCalibrationStats(calibration(0, 0), 4);
    motion.getCompassSaturations(out);
    EXPECT_EQ(out.deltaBiasHighQuality3D, -1);
    EXPECT_EQ(out.deltaRadiusHighQuality3D, -1);
    EXPECT_FLOAT_EQ(out.maxCalibrationQuality3D, -1.0f);
    // A level-5 calibration against the one before (the reset period left zeros behind).
    motion.updateCalibrationStats(calibration(5, 0.7f, false, 10, 0.02f), 5);
    motion.getCompassSaturations(out);
    motion.updateCalibrationStats(calibration(5, 0.7f, false, 12, 0.01f), 6);
    motion.getCompassSaturations(out);
    EXPECT_EQ(out.deltaBiasHighQuality3D, 3);    // sqrt(3 * 2^2) = 3.46
    EXPECT_EQ(out.deltaRadiusHighQuality3D, 50); // 100 - 50
}

TEST_F(MTXAggregatorTest, MagnitudesAndAttachmentsReachTheRecord) {
    QJDeviceMotionMTXAggregator motion(&cache, false);
    motion.setMagnetometerMagnitudes(612.9f, 20.2f);
    motion.onCoverState(true);
    motion.onCoverState(false);
    motion.onKeyboardState(true);
    motion.onKeyboardState(false);
    QJDaemonStats_Type::CompassSaturations out;
    motion.getCompassSaturations(out);
    EXPECT_EQ(out.magMagnitudeMax, 612);
    EXPECT_EQ(out.magMagnitudeMin, 20);
    EXPECT_EQ(out.numCoverAttachments, 2);
    motion.getCompassSaturations(out);
    EXPECT_EQ(out.numCoverAttachments, 0);
    EXPECT_EQ(out.magMagnitudeMax, -1);
}

TEST_F(MTXAggregatorTest, ACalibrationReportDecodesItsFields) {
    uint8_t report[57] = {0, 5, 1};
    const float bias[3] = {1.5f, -2.5f, 3.5f}, inverseRadius = 0.02f, quality = 0.75f;
    std::memcpy(report + 5, bias, sizeof bias);
    std::memcpy(report + 17, &inverseRadius, 4);
    std::memcpy(report + 41, &quality, 4);
    const auto c = QJDeviceMotionMTXAggregator::calibrationFromReport(report, sizeof report);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->level, 5);
    EXPECT_TRUE(c->saturated);
    EXPECT_FLOAT_EQ(c->biasY, -2.5f);
    EXPECT_FLOAT_EQ(c->inverseRadius, 0.02f);
    EXPECT_FLOAT_EQ(c->quality, 0.75f);
    EXPECT_FALSE(QJDeviceMotionMTXAggregator::calibrationFromReport(report, 56));
}

} // namespace

namespace {

// Random entries of the right keys with arrays of random length and element kinds: the readers answer
// without reading past an array, and what they accept is complete.
TEST(MTXCacheReaders, RandomEntriesNeverReadPastTheirArrays) {
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    const char* keys[] = {"EndConditions", "ImageCaptures", "Corrections", "Durations", "Temperatures",
                          "NumSaturations", "BetweenSaturations", "Intensities", "MaxQuality",
                          "DeltaCalibrations", "NumCoverAttach", "PreviousCalibration", "CurrentCalibration",
                          "PreviousSaturationTime", "SumDeltaSaturations", "GyroMagnitude", "ActiveMins"};
    const auto randomValue = [&](int depth, auto& self) -> PVTypeRef {
        switch (next() % 5) {
        case 0:
            return PVNumber::createSInt64(int64_t(next()) - (1 << 23));
        case 1:
            return PVNumber::createDouble(double(next()) / 7.0);
        case 2:
            return PVString::create("x");
        default: {
            std::vector<PVTypeRef> items;
            const size_t n = depth > 1 ? 0 : next() % 10;
            for (size_t i = 0; i < n; ++i)
                items.push_back(self(depth + 1, self));
            return PVArray::create(std::move(items));
        }
        }
    };
    int accepted = 0;
    for (int round = 0; round < 2000; ++round) {
        PVDictionary::Map map;
        for (const char* key : keys)
            if (next() % 8 != 0)
                map[key] = randomValue(0, randomValue);
        const QJNameValuePair entry(PVDictionary::create(map));
        QJGyroBiasMTXAggregator::State gyro;
        QJDeviceMotionMTXAggregator::CompassState compass;
        QJDeviceMotionMTXAggregator::GyroDailyState daily;
        accepted += QJGyroBiasMTXAggregator::decodeCache(entry, gyro);
        accepted += QJDeviceMotionMTXAggregator::decodeCache(entry, compass);
        accepted += QJDeviceMotionMTXAggregator::decodeCache(entry, daily);
    }
    EXPECT_GT(accepted, 0);
}

} // namespace
