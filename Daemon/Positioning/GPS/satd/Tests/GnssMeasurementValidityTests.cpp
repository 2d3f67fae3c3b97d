// The validity predicates of a measurement batch, as tables of cases.
#include "Daemon/Positioning/GPS/satd/GnssMeasurementValidity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// Builds a measurement that is valid when the system, number and band fit together. Its times are
// ordered, start 100, applicability 150, end 200, and the table below breaks one property at a
// time.
gnss::Measurement valid(uint32_t system, uint8_t number, uint8_t band) {
    gnss::Measurement m;
    m.id.system = system;
    m.id.number = number;
    // Set whatever the system is; the table shows a GLONASS measurement refused when this is 7.
    m.id.glonassFrequencyNumber = 1;
    m.band = band;
    m.startTimeNs = 100;
    m.endTimeNs = 200;
    m.applicabilityTimeNs = 150;
    m.cn0DbHz = 40;
    return m;
}

// Builds an extension that passes by itself: a finite signal-to-noise ratio, three finite usage
// triples and two detection methods other than 0.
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
        // Applied to the finished measurement before it is judged; null leaves it as valid() built
        // it.
        std::function<void(gnss::Measurement&)> change;
        uint32_t system;
        uint8_t number, band;
        bool valid;
    };
    // The GLONASS rows belong together: slot 5 needs a slot source, so source 0 fails and source 2
    // passes, while slot 0 passes with source 0. Equal start, applicability and end times are
    // accepted, so the time order is not strict, but an unset end is refused.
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
             // One undetected method makes the extension invalid, and an invalid extension makes
             // the whole measurement invalid, although the measurement's own fields are unchanged.
             m.extension->frequencyDetectionMethod = 0;
         },
         1, 5, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = valid(c.system, c.number, c.band);
        // Calling an empty std::function throws std::bad_function_call, so the rows with null have
        // to be skipped here.
        if (c.change)
            c.change(m);
        EXPECT_EQ(gnss::isValidSvMeasurement(m), c.valid);
        // Having a valid extension takes both a valid measurement and an extension, so the valid
        // rows that carry none expect false.
        EXPECT_EQ(gnss::hasValidMeasurementExtension(m), c.valid && m.extension != nullptr);
    }
}

TEST(GnssMeasurementValidity, ExtensionsAndUsageTriples) {
    // One record is changed step by step, and each check depends on the changes before it, so the
    // steps cannot be reordered.
    auto e = validExtension();
    EXPECT_TRUE(gnss::isValidSvPositionAtTime(e));
    EXPECT_FALSE(gnss::hasValidFullSvTime(e)); // no full satellite time
    // The full satellite time comes with its uncertainty and its source; the three are set
    // together before the check turns true.
    e.derivedFullSvTimeNs = 1e9;
    e.derivedFullSvTimeUncNs = 10;
    e.fullSvTimeSource = 1;
    EXPECT_TRUE(gnss::hasValidFullSvTime(e));
    e.frequencyOffsetUsage.finalUncertainty = gnss::kNaNf; // finite residual, NaN uncertainty
    EXPECT_FALSE(gnss::isValidSvPositionAtTime(e));
    // A triple may lack both residual and uncertainty, but not just one of them: NaN in the
    // uncertainty alone failed above, NaN in both passes.
    e.frequencyOffsetUsage.residual = gnss::kNaNf; // both NaN, finite innovation
    EXPECT_TRUE(gnss::isValidSvPositionAtTime(e));
    // The triple is acceptable again at this point, so the infinite ratio is what causes the
    // refusal.
    e.snrAtCorrelatorOutput = INFINITY;
    EXPECT_FALSE(gnss::isValidSvPositionAtTime(e));
}

TEST(GnssMeasurementValidity, TimeConversionAndLeapSeconds) {
    gnss::MeasurementData d;
    // Reads the four pointers again at each call, so records added to d later are seen. A null
    // pointer stands for a system that gave no time.
    const auto converts = [&] {
        return gnss::isValidTimeConversionInfo(d.gpsTime.get(), d.glonassTime.get(), d.beidouTime.get(),
                                               d.galileoTime.get());
    };
    EXPECT_FALSE(converts());
    d.glonassTime = std::make_unique<gnss::GlonassTimeInfo>();
    d.glonassTime->fourYearPeriod = 7;
    // Four years with one leap day have 3 * 365 + 366 = 1461 days, so 1461 is the last day
    // accepted and 1462 is one too many.
    d.glonassTime->day = 1462;
    EXPECT_FALSE(converts());
    d.glonassTime->day = 1461;
    EXPECT_TRUE(converts());
    // One valid system is enough for the conversion, but it does not stand in for the GPS record,
    // which is still null here.
    EXPECT_FALSE(gnss::hasValidGpsTimeInfo(d));
    d.gpsTime = std::make_unique<gnss::GpsTimeInfo>();
    d.gpsTime->week = 2252;
    EXPECT_TRUE(gnss::hasValidGpsTimeInfo(d));

    struct Case {
        uint64_t timeOfChange;
        uint8_t knowledge;
        int16_t newLeap;
        bool passes;
    };
    // With changeKnowledge 2 both the time of change and the new leap second must hold, so a time
    // of 0 or a value of -32768 fails. With 1 neither is required, and the same two values pass.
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
        EXPECT_EQ(gnss::isValidLeapSecondInfo(info), c.passes);
    }
    gnss::GpsTimeInfo unknown;
    unknown.week = 2252;
    EXPECT_FALSE(gnss::isValidLeapSecondInfo(unknown)); // the current leap second is not known
}

// Each system's record and each of its relations to another scale, as the measurement log asks for them.
TEST(GnssMeasurementValidity, SystemTimeRecordsAndTheirConversions) {
    // One usable relation and two that each spoil a single part, the collection time by 0 and the
    // offset by NaN, so a refused row shows which part was needed.
    const gnss::SubSecondConversion good{1000, 2.5, 0.1};
    const gnss::SubSecondConversion noTime{0, 2.5, 0.1};
    const gnss::SubSecondConversion noOffset{1000, NAN, 0.1};
    struct Case {
        const char* name;
        std::function<void(gnss::MeasurementData&)> fill;
        // The expected answers, in the order in which the rows list them: whether each system's
        // record holds, followed for BeiDou and Galileo by its relations to other scales.
        bool glonass, beidou, beidouGps, beidouGlonass, beidouGalileo, galileo, galileoGps;
    };
    const Case cases[] = {
        {"nothing", [](gnss::MeasurementData&) {}, false, false, false, false, false, false, false},
        {"GLONASS day 1461", [](gnss::MeasurementData& d) {
             d.glonassTime = std::make_unique<gnss::GlonassTimeInfo>();
             d.glonassTime->fourYearPeriod = 7;
             d.glonassTime->day = 1461;
         }, true, false, false, false, false, false, false},
        {"GLONASS day 1462", [](gnss::MeasurementData& d) {
             d.glonassTime = std::make_unique<gnss::GlonassTimeInfo>();
             d.glonassTime->fourYearPeriod = 7;
             d.glonassTime->day = 1462;
         }, false, false, false, false, false, false, false},
        {"GLONASS by its GPS relation", [](gnss::MeasurementData& d) {
             d.glonassTime = std::make_unique<gnss::GlonassTimeInfo>();
             // Neither the four-year period nor the day is given; the GPS collection time alone
             // makes this record valid.
             d.glonassTime->gpsCollectionTimeNs = 5;
         }, true, false, false, false, false, false, false},
        {"BeiDou week 0 held by its GPS relation", [&](gnss::MeasurementData& d) {
             d.beidouTime = std::make_unique<gnss::BeidouTimeInfo>();
             d.beidouTime->gps = good;
             d.beidouTime->glonass = noTime;
             // Only the GPS relation is good here, which is enough to hold the record at week 0.
             // The other two relations are still judged separately and refused.
             d.beidouTime->galileo = noOffset;
         }, false, true, true, false, false, false, false},
        {"BeiDou week and all three relations", [&](gnss::MeasurementData& d) {
             d.beidouTime = std::make_unique<gnss::BeidouTimeInfo>();
             d.beidouTime->week = 900;
             d.beidouTime->gps = d.beidouTime->glonass = d.beidouTime->galileo = good;
         }, false, true, true, true, true, false, false},
        {"BeiDou week 0 without a relation", [&](gnss::MeasurementData& d) {
             d.beidouTime = std::make_unique<gnss::BeidouTimeInfo>();
             d.beidouTime->gps = noOffset;
         }, false, false, false, false, false, false, false},
        {"Galileo week without its GPS relation", [&](gnss::MeasurementData& d) {
             d.galileoTime = std::make_unique<gnss::GalileoTimeInfo>();
             d.galileoTime->week = 1200;
             // The reverse of the row below: the week alone holds the record, while its GPS
             // relation is refused for the zero time.
             d.galileoTime->gps = noTime;
         }, false, false, false, false, false, true, false},
        {"Galileo week 0 held by its GPS relation", [&](gnss::MeasurementData& d) {
             d.galileoTime = std::make_unique<gnss::GalileoTimeInfo>();
             d.galileoTime->gps = good;
         }, false, false, false, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gnss::MeasurementData d;
        c.fill(d);
        EXPECT_EQ(gnss::hasValidGlonassTimeInfo(d), c.glonass);
        EXPECT_EQ(gnss::hasValidBeidouTimeInfo(d), c.beidou);
        EXPECT_EQ(gnss::hasValidGalileoTimeInfo(d), c.galileo);
        // The relation predicates take the record itself, so a row without one must not
        // dereference the null pointer. Its relation columns are then not compared.
        if (d.beidouTime) {
            EXPECT_EQ(gnss::isValidBeidouGpsTimeConversion(*d.beidouTime), c.beidouGps);
            EXPECT_EQ(gnss::isValidBeidouGlonassTimeConversion(*d.beidouTime), c.beidouGlonass);
            EXPECT_EQ(gnss::isValidBeidouGalileoTimeConversion(*d.beidouTime), c.beidouGalileo);
        }
        if (d.galileoTime) {
            EXPECT_EQ(gnss::isValidGalileoGpsTimeConversion(*d.galileoTime), c.galileoGps);
        }
    }

    // The clock model: all four values finite, and a clock is valid only with a valid model.
    gnss::MeasurementData clock;
    // No other value of the clock is set, so the two checks that follow also pin that the model's
    // defaults are finite.
    clock.clockNs = 10;
    EXPECT_TRUE(gnss::isValidReceiverClockModel(clock));
    EXPECT_TRUE(gnss::isValidReceiverClock(clock));
    // One infinite value spoils the model, and through it the clock, although clockNs is
    // unchanged.
    clock.clockPhaseVariance = INFINITY;
    EXPECT_FALSE(gnss::isValidReceiverClockModel(clock));
    EXPECT_FALSE(gnss::isValidReceiverClock(clock));
}

} // namespace
