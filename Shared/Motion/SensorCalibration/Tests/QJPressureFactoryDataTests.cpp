// The barometer's factory records: the temperature-compensation table's fit, the SPPO temperature and the
// acceleration sensitivity, read from a device profile of the test's own, and bounded random input.
#include "Shared/Motion/SensorCalibration/QJNonlinearPrtt.h"
#include "Shared/Motion/SensorCalibration/QJPressureFactoryData.h"
#include "Shared/Motion/SensorCalibration/Tests/QJPressureTestSupport.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_pressure_factory_data_tests {

namespace {

using namespace qjpressuretest;

QJNonlinearPrtt::Syscfg syscfg(const std::vector<uint8_t>& bytes) {
    QJNonlinearPrtt::Syscfg table;
    std::memcpy(table.bytes, bytes.data(), sizeof table.bytes);
    return table;
}

TEST(PressureFactoryData, CompensationTableFit) {
    struct Case {
        const char* name;
        double first, step;
        std::vector<double> offsets;
        float slope;
    } cases[] = {
        // 2 Pa per degree from 20 degrees in steps of 5, one point missing in between.
        {"line", 20, 5, {0, 10, -32768.0 / 64, 30, 40}, 2.0f},
        {"all above 60", 61, 1, {0, 10, 20}, 0.0f},
        {"none", 20, 1, {}, 0.0f},
        {"step 0", 30, 0, {0, 10, 20}, 0.0f},          // equal temperatures are never paired
        {"past 60 cut", 50, 5, {0, 5, 10, 500}, 1.0f}, // 65 degrees is left out
        // A line of 0.5 Pa per degree with one sample far off: the median of the 45 pairs stays.
        {"one outlier", 20, 2, {0, 1, 2, 3, 400, 5, 6, 7, 8, 9}, 0.5f},
    };
    for (const Case& c : cases) {
        const auto fit = QJNonlinearPrtt::computeBiasFit(
            syscfg(compensationTable(100, c.first, c.step, c.offsets)), 38.0f);
        EXPECT_EQ(fit.messageType, 14) << c.name;
        EXPECT_EQ(fit.reserved[0] | fit.reserved[1] | fit.reserved[2], 0) << c.name;
        EXPECT_EQ(fit.fMedianTemperatureOffsetCoefficient, c.slope) << c.name; // exact: the points lie on lines
        EXPECT_NEAR(fit.fMedToc_FactoryTemp, c.slope * 38.0f, 1e-2) << c.name;
        EXPECT_EQ(fit.fMaxTemp, 60.0f) << c.name;
    }
}

TEST(PressureFactoryData, OffsetRecordTemperature) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool parsed;
        float temperature;
    } cases[] = {
        {offsetRecord(2, 30.5), true, 30.5f},
        {offsetRecord(3, 30.5), true, 30.5f}, // another version only warns
        {offsetRecord(5, 71), true, 38.0f},   // out of bounds
        {offsetRecord(5, 9.5), true, 38.0f},
        {{2, 0, 0, 0, 0, 0}, true, 38.0f}, // too short for the temperature
        {{2, 0, 0}, false, -1.0f},
    };
    for (const Case& c : cases) {
        float t = -1.0f;
        pvtest::LogCapture log;
        EXPECT_EQ(QJPressureFactoryData::parseOffsetRecord(c.bytes.data(), c.bytes.size(), t), c.parsed);
        EXPECT_EQ(t, c.temperature);
        if (c.bytes.size() > 3 && c.bytes[0] == 3) {
            EXPECT_TRUE(log.contains("SPPO version (3) does not match expected versions (2, 5)"));
        }
    }
}

TEST(PressureFactoryData, RegistryRecords) {
    pvtest::TemporaryRoot root;
    writeProfile(root, {compensationTable(100, 20, 1, {1, 2}, 221), offsetRecord(2, 25),
                        int32Record({0, 65536, -32768, 131072, 0, 0, 0})});
    pvtest::LogCapture log;
    QJNonlinearPrtt::Syscfg table;
    table.bytes[0] = 0xAB;
    EXPECT_FALSE(QJPressureFactoryData::readFactoryData("pressure", "temp-compensation-table", table));
    EXPECT_TRUE(log.contains("temp-compensation-table property too small"));
    EXPECT_EQ(table.bytes[0], 0xAB);
    EXPECT_FALSE(QJPressureFactoryData::readFactoryData("barometer", "temp-compensation-table", table));
    EXPECT_TRUE(log.contains("Cannot find pressure registry entry"));
    EXPECT_FALSE(QJPressureFactoryData::readFactoryData("pressure", "missing", table));
    EXPECT_TRUE(log.contains("Cannot get missing property"));
    EXPECT_FALSE(QJPressureFactoryData::readFactoryData("pressure", "name", table));
    EXPECT_TRUE(log.contains("name property is not PVData"));
    EXPECT_FALSE(QJPressureFactoryData::readFactoryData(nullptr, "name", table));

    QJPressureInertialCompensation::HWRegType sensitivity;
    ASSERT_TRUE(
        QJPressureFactoryData::readFactoryData("pressure", "pressure-accel-sensitivity", sensitivity));
    const auto inertial = QJPressureInertialCompensation::inertialFit(sensitivity);
    EXPECT_EQ(inertial.messageType, 0);
    EXPECT_EQ(float(inertial.compensationOnX), 1.0f);
    EXPECT_EQ(float(inertial.compensationOnY), -0.5f);
    EXPECT_EQ(float(inertial.compensationOnZ), 2.0f);
    float t = 0;
    QJPressureFactoryData::readFactoryTemperature(t);
    EXPECT_EQ(t, 25.0f);

    // 222 bytes or more: the first 222.
    writeProfile(root, {compensationTable(100, 20, 1, {0, 3}, 230), std::nullopt, std::nullopt});
    ASSERT_TRUE(QJPressureFactoryData::readFactoryData("pressure", "temp-compensation-table", table));
    EXPECT_NEAR(QJNonlinearPrtt::computeBiasFit(table, 0).fMedianTemperatureOffsetCoefficient, 3.0f, 1e-3);
    t = 7;
    QJPressureFactoryData::readFactoryTemperature(t);
    EXPECT_EQ(t, 7.0f);
    EXPECT_TRUE(log.contains("Cannot get SPPO property"));
    writeProfile(root, {});
}

TEST(PressureFactoryData, RandomInputIsHarmless) {
    std::mt19937 random(11);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> bytes(222);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        const auto fit = QJNonlinearPrtt::computeBiasFit(syscfg(bytes), 38.0f);
        EXPECT_EQ(fit.fMaxTemp, 60.0f);
        float t = 0;
        (void)QJPressureFactoryData::parseOffsetRecord(bytes.data(), random() % 24, t);
        EXPECT_TRUE(t == 0 || t == 38.0f || (t >= 10.0f && t <= 70.0f));
    }
}

} // namespace

}  // namespace qj_pressure_factory_data_tests
