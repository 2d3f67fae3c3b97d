// The validity predicates of a measurement batch, as tables of cases.
#include "Daemon/Positioning/GPS/satd/GnssMeasurementValidity.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

gnss::Measurement valid(uint32_t system, uint8_t number, uint8_t band) {
    gnss::Measurement m;
    m.id.system = system;
    m.id.number = number;
    m.id.glonassFrequencyNumber = 1;
    m.band = band;
    m.startTimeNs = 100;
    m.endTimeNs = 200;
    m.applicabilityTimeNs = 150;
    m.cn0DbHz = 40;
    return m;
}

gnss::MeasurementExtension validExtension() {
    gnss::MeasurementExtension e;
    e.snrAtCorrelatorOutput = 12;
    for (auto* u : {&e.svTimeUsage, &e.frequencyOffsetUsage, &e.carrierPhaseUsage})
        *u = {0.5f, 0.1f, 0.2f};
    e.svTimeDetectionMethod = 2;
    e.frequencyDetectionMethod = 3;
    return e;
}

TEST(GnssMeasurementValidity, Measurements) {
    struct Case {
        const char* name;
        std::function<void(gnss::Measurement&)> change;
        uint32_t system;
        uint8_t number, band;
        bool valid;
    };
    const Case cases[] = {
        {"GPS L1", nullptr, 1, 5, 1, true},
        {"GPS L5", nullptr, 1, 5, 3, true},
        {"GPS on band 4", nullptr, 1, 5, 4, false},
        {"GPS number 33", nullptr, 1, 33, 1, false},
        {"GLONASS slot source 0, slot 5", [](auto& m) { m.id.glonassSlotSource = 0; }, 2, 5, 4, false},
        {"GLONASS slot source 2, slot 5", [](auto& m) { m.id.glonassSlotSource = 2; }, 2, 5, 4, true},
        {"GLONASS slot source 0, slot 0", [](auto& m) { m.id.glonassSlotSource = 0; }, 2, 0, 4, true},
        {"GLONASS frequency number 7", [](auto& m) { m.id.glonassFrequencyNumber = 7; }, 2, 0, 4, false},
        {"BeiDou B2", nullptr, 4, 37, 6, true},
        {"Galileo on L1", nullptr, 8, 3, 1, false},
        {"QZSS L2C", nullptr, 16, 193, 2, true},
        {"SBAS", nullptr, 32, 120, 9, true},
        {"unknown system", nullptr, 64, 1, 1, false},
        {"band 0", nullptr, 1, 5, 0, false},
        {"C/N0 never reported", [](auto& m) { m.cn0DbHz = -1; }, 1, 5, 1, false},
        {"C/N0 NaN", [](auto& m) { m.cn0DbHz = gnss::kNaNf; }, 1, 5, 1, false},
        {"applicability before start", [](auto& m) { m.applicabilityTimeNs = 99; }, 1, 5, 1, false},
        {"equal times", [](auto& m) { m.endTimeNs = m.applicabilityTimeNs = m.startTimeNs; }, 1, 5, 1, true},
        {"end unset", [](auto& m) { m.endTimeNs = gnss::kUnsetTimeNs; }, 1, 5, 1, false},
        {"valid extension",
         [](auto& m) { m.extension = std::make_shared<gnss::MeasurementExtension>(validExtension()); }, 1, 5,
         1, true},
        {"extension not detected",
         [](auto& m) {
             m.extension = std::make_shared<gnss::MeasurementExtension>(validExtension());
             m.extension->frequencyDetectionMethod = 0;
         },
         1, 5, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = valid(c.system, c.number, c.band);
        if (c.change)
            c.change(m);
        EXPECT_EQ(gnss::isValidSvMeasurement(m), c.valid);
        EXPECT_EQ(gnss::isValidSvMeasurementWithExtension(m), c.valid && m.extension != nullptr);
    }
}

TEST(GnssMeasurementValidity, ExtensionsAndUsageTriples) {
    auto e = validExtension();
    EXPECT_TRUE(gnss::isValidMeasurementExtension(e));
    EXPECT_FALSE(gnss::hasValidFullSvTime(e)); // no full satellite time
    e.derivedFullSvTimeNs = 1e9;
    e.derivedFullSvTimeUncNs = 10;
    e.fullSvTimeSource = 1;
    EXPECT_TRUE(gnss::hasValidFullSvTime(e));
    e.frequencyOffsetUsage.finalUncertainty = gnss::kNaNf; // finite residual, NaN uncertainty
    EXPECT_FALSE(gnss::isValidMeasurementExtension(e));
    e.frequencyOffsetUsage.residual = gnss::kNaNf; // both NaN, finite innovation
    EXPECT_TRUE(gnss::isValidMeasurementExtension(e));
    e.snrAtCorrelatorOutput = INFINITY;
    EXPECT_FALSE(gnss::isValidMeasurementExtension(e));
}

TEST(GnssMeasurementValidity, TimeConversionAndLeapSeconds) {
    gnss::MeasurementData d;
    EXPECT_FALSE(gnss::hasTimeConversion(d));
    d.glonassTime = std::make_unique<gnss::GlonassTimeInfo>();
    d.glonassTime->fourYearPeriod = 7;
    d.glonassTime->day = 1462;
    EXPECT_FALSE(gnss::hasTimeConversion(d));
    d.glonassTime->day = 1461;
    EXPECT_TRUE(gnss::hasTimeConversion(d));
    EXPECT_FALSE(gnss::hasGpsTimeConversion(d));
    d.gpsTime = std::make_unique<gnss::GpsTimeInfo>();
    d.gpsTime->week = 2252;
    EXPECT_TRUE(gnss::hasGpsTimeConversion(d));

    struct Case {
        uint64_t timeOfChange;
        uint8_t knowledge;
        int16_t newLeap;
        bool passes;
    };
    const Case cases[] = {{1000, 2, 19, true},
                          {1000, 2, -32768, false},
                          {1000, 1, -32768, true},
                          {0, 2, 19, false},
                          {0, 1, -32768, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeOfChange << "," << int(c.knowledge) << "," << c.newLeap);
        gnss::GpsTimeInfo info;
        info.week = 2252;
        info.currentLeapSecond = 18;
        info.timeOfChange = c.timeOfChange;
        info.changeKnowledge = c.knowledge;
        info.newLeapSecond = c.newLeap;
        EXPECT_EQ(gnss::hasValidLeapSecondInfo(info), c.passes);
    }
    gnss::GpsTimeInfo unknown;
    unknown.week = 2252;
    EXPECT_FALSE(gnss::hasValidLeapSecondInfo(unknown)); // the current leap second is not known
}

} // namespace
