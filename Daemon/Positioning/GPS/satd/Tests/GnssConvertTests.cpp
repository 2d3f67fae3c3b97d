/*
 * Pins down how protocol messages become the daemon's GNSS records, and how small value rules
 * grade them. The measurement tests start from validReport(), change one part of it and convert it
 * into a fresh record, so a failure points at that change. One group expects the report to be
 * accepted with particular values or defaults, another expects the whole report to be refused. The
 * remaining tests build records or plain numbers directly and check the satellite summary,
 * usability limits, reliability grades and content levels.
 */
#include "Daemon/Positioning/GPS/satd/GnssConvert.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <functional>

namespace pm = proto::gnss::Measurements;

namespace {

TEST(GnssConvertResult, BothDirectionsByNameWithTheirFallbacks) {
    // Has to exist before the first conversion, since the next check looks for the line that
    // conversion logs.
    pvtest::LogCapture log;
    EXPECT_EQ(gnss::Convert::fromProtobuf(proto::gnss::Result(0)), gnss::kUnavailable);
    EXPECT_TRUE(log.contains("#satdUtil,Unhandled proto::gnss::Result enum,0"));
    EXPECT_EQ(gnss::Convert::fromProtobuf(proto::gnss::kDropped), gnss::kDropped);
    EXPECT_EQ(gnss::Convert::fromProtobuf(proto::gnss::Result(42)), gnss::kUnavailable);
    // The fallback works in this direction too: 12 lies outside the 0 to 8 range that the loop
    // below walks.
    EXPECT_EQ(gnss::Convert::toProtobuf(gnss::Result(12)), proto::gnss::kUnavailable);
    // Each value must survive the trip out and back, and both sides must give it the same name.
    // Comparing names catches two results swapped consistently in both directions, which the round
    // trip alone would miss.
    for (int i = 0; i <= 8; ++i) {
        proto::gnss::Result p = gnss::Convert::toProtobuf(gnss::Result(i));
        EXPECT_EQ(gnss::Convert::fromProtobuf(p), i) << i;
        EXPECT_EQ(proto::gnss::Result_Name(p), gnss::resultName(i)) << i;
    }
    EXPECT_STREQ(gnss::resultName(9), "unknown");
    EXPECT_EQ(gnss::Convert::motionActivityToProtobuf(7), 7);
    // 7 passes unchanged, while its neighbour 8 and the negative value both fall back to 0.
    EXPECT_EQ(gnss::Convert::motionActivityToProtobuf(8), 0);
    EXPECT_EQ(gnss::Convert::motionActivityToProtobuf(-1), 0);
}

// A report with one GPS L1 measurement that converts.
pm::MeasurementReportCallbackContents validReport() {
    pm::MeasurementReportCallbackContents r;
    r.mutable_received_timestamp()->set_kelo_absolute_sec(700000000.5);
    r.mutable_received_timestamp()->set_mach_continuous_sec(12.25);
    auto* m = r.mutable_meas_report()->add_measurements();
    // System 1 with PRN 7 is the identity that later cases keep or replace.
    m->mutable_id()->set_system(1);
    m->mutable_id()->mutable_constel_id()->set_gps_prn(7);
    m->mutable_sync_state()->set_band(pm::BAND_GPS_QZSS_L1);
    // These two states come out as syncFlags[0] and syncFlags[3]; the other flags are expected to
    // stay false.
    m->mutable_sync_state()->mutable_gps_l1()->set_code_lock(true);
    m->mutable_sync_state()->mutable_gps_l1()->set_tow_decoded(true);
    m->mutable_sv_time()->set_time_nanoseconds(1.5e9);
    // Must be positive and within float range, or the report is refused, as the damage cases
    // further down show.
    m->mutable_sv_time()->set_time_unc_nanoseconds(20);
    m->mutable_frequency_offset()->set_frequency_offset_ppb(3);
    m->mutable_frequency_offset()->set_frequency_offset_unc_ppb(1);
    m->set_multipath_indicator(pm::MULTIPATH_INDICATOR_NOT_PRESENT);
    return r;
}

TEST(GnssConvertMeasurements, AValidReportKeepsItsFieldsAndDefaults) {
    gnss::MeasurementData data;
    ASSERT_TRUE(gnss::Convert::fromProtobuf(validReport(), data));
    EXPECT_DOUBLE_EQ(data.receivedAbsoluteTime, 700000000.5);
    EXPECT_DOUBLE_EQ(data.receivedMachContinuousTime, 12.25);
    ASSERT_EQ(data.measurements.size(), 1u);
    const gnss::Measurement& m = data.measurements[0];
    EXPECT_EQ(m.id.system, 1u);
    EXPECT_EQ(m.id.number, 7);
    // 127 marks a missing GLONASS frequency number. Zero would not do as a marker, because real
    // channel numbers run on both sides of it.
    EXPECT_EQ(m.id.glonassFrequencyNumber, 127);
    EXPECT_EQ(m.band, 1);
    EXPECT_TRUE(m.syncFlags[0]);
    EXPECT_FALSE(m.syncFlags[1]);
    EXPECT_TRUE(m.syncFlags[3]);
    EXPECT_EQ(m.multipath, 2);
    // The report carries no start time, so the record must hold the unset marker rather than a
    // zero that could pass for a time.
    EXPECT_EQ(m.startTimeNs, gnss::kUnsetTimeNs);
    EXPECT_FALSE(m.extension);   // no extension in the report, none kept
    EXPECT_EQ(m.cn0DbHz, -1.0f); // no cn0_dbHz, -1 kept
    EXPECT_FALSE(data.gpsTime);
}

TEST(GnssConvertMeasurements, GlonassSlotBecomesTheNumber) {
    auto r = validReport();
    auto* id = r.mutable_meas_report()->mutable_measurements(0)->mutable_id();
    id->set_system(2);
    // The PRN has to go first: when both are present the PRN wins, and the number would stay 7
    // instead of becoming 20.
    id->mutable_constel_id()->clear_gps_prn();
    id->mutable_constel_id()->mutable_glonass_id()->set_freq_num(-7);
    id->mutable_constel_id()->mutable_glonass_id()->mutable_slot_info()->set_slot_num(20);
    id->mutable_constel_id()->mutable_glonass_id()->mutable_slot_info()->set_slot_source(
        pm::GLONASS_SLOT_SOURCE_POSITION_KNOWLEDGE);
    gnss::MeasurementData data;
    ASSERT_TRUE(gnss::Convert::fromProtobuf(r, data));
    // The slot supplies the satellite number, while the frequency number -7 is kept beside it in
    // its own field.
    EXPECT_EQ(data.measurements[0].id.number, 20);
    EXPECT_EQ(data.measurements[0].id.glonassSlotSource, 3);
    EXPECT_EQ(data.measurements[0].id.glonassFrequencyNumber, -7);
}

// How a satellite identity and a sync state read, each case a change to the valid report's one
// measurement; an identity with no number of its own (no constellation id) is still a measurement.
TEST(GnssConvertMeasurements, IdentitiesAndSyncStatesReadAsTheyArrive) {
    using Change = std::function<void(pm::Measurement&)>;
    struct Case {
        const char* name;
        Change change;
        uint32_t system;
        int number;
        int setFlag; // the one sync flag set, -1 for the report's own two
    };
    // System 3 combines the values 1 and 2 used for GPS and GLONASS, so it reads as 0, yet the
    // number 7 is kept. The first case removes the constellation id altogether and is accepted
    // with number 0; one that is present but empty is refused in the next test.
    const std::vector<Case> cases = {
        {"system only, no constellation id", [](auto& m) { m.mutable_id()->clear_constel_id(); }, 1, 0, -1},
        {"gps prn before a glonass id",
         [](auto& m) {
             m.mutable_id()->mutable_constel_id()->set_gps_prn(5);
             m.mutable_id()->mutable_constel_id()->mutable_glonass_id()->set_freq_num(3);
         },
         1, 5, -1},
        {"gps and glonass together is no system", [](auto& m) { m.mutable_id()->set_system(3); }, 0, 7, -1},
        {"galileo e5 with only the time of week",
         [](auto& m) {
             // Removes the source of flags 0 and 3, so that flag 9 must be the only one left set.
             m.mutable_sync_state()->clear_gps_l1();
             m.mutable_sync_state()->mutable_galileo_e5()->set_tow_decoded(true);
         },
         1, 7, 9},
    };
    for (const Case& c : cases) {
        auto r = validReport();
        c.change(*r.mutable_meas_report()->mutable_measurements(0));
        // Copied after the change, so the satellite information list receives the same altered
        // identity and must read it exactly as the measurement list does.
        r.add_sv_info()->mutable_id()->CopyFrom(r.meas_report().measurements(0).id());
        gnss::MeasurementData data;
        ASSERT_TRUE(gnss::Convert::fromProtobuf(r, data)) << c.name;
        ASSERT_EQ(data.measurements.size(), 1u) << c.name;
        const gnss::Measurement& m = data.measurements[0];
        EXPECT_EQ(m.id.system, c.system) << c.name;
        EXPECT_EQ(m.id.number, c.number) << c.name;
        ASSERT_EQ(data.svInfo.size(), 1u) << c.name;
        EXPECT_EQ(data.svInfo[0].id.system, c.system) << c.name;
        EXPECT_EQ(data.svInfo[0].id.number, c.number) << c.name;
        for (int i = 0; i < 10; ++i) {
            // With setFlag -1 the report's own flags 0 and 3 are expected; otherwise only the
            // named index, such as 9, may be true.
            const bool expected = c.setFlag < 0 ? (i == 0 || i == 3) : i == c.setFlag;
            EXPECT_EQ(m.syncFlags[i], expected) << c.name << " flag " << i;
        }
    }
}

// One bad element refuses the whole report instead of being skipped. The cases cover numbers
// outside their range, an identity or sync state with nothing usable inside, and enumerators
// explicitly set to their placeholder value.
TEST(GnssConvertMeasurements, AnElementThatDoesNotFitFailsTheReport) {
    using Damage = std::function<void(pm::MeasurementReportCallbackContents&)>;
    auto meas = [](pm::MeasurementReportCallbackContents& r) {
        return r.mutable_meas_report()->mutable_measurements(0);
    };
    // Several values sit just past a width: 256 is one more than 8 bits hold and 65536 one more
    // than 16 bits hold. 1e39 is a valid double but exceeds the largest float, about 3.4e38.
    const std::vector<std::pair<const char*, Damage>> cases = {
        {"uncertainty 0", [&](auto& r) { meas(r)->mutable_sv_time()->set_time_unc_nanoseconds(0); }},
        {"uncertainty negative", [&](auto& r) { meas(r)->mutable_sv_time()->set_time_unc_nanoseconds(-3); }},
        {"uncertainty beyond float",
         [&](auto& r) { meas(r)->mutable_sv_time()->set_time_unc_nanoseconds(1e39); }},
        {"glonass frequency 200",
         [&](auto& r) {
             // With the PRN still present the GLONASS id would be passed over, and the bad
             // frequency would never be tested.
             meas(r)->mutable_id()->mutable_constel_id()->clear_gps_prn();
             meas(r)->mutable_id()->mutable_constel_id()->mutable_glonass_id()->set_freq_num(200);
         }},
        {"glonass slot 256",
         [&](auto& r) {
             // Cleared for the same reason, so that slot 256 is what decides the outcome.
             meas(r)->mutable_id()->mutable_constel_id()->clear_gps_prn();
             meas(r)
                 ->mutable_id()
                 ->mutable_constel_id()
                 ->mutable_glonass_id()
                 ->mutable_slot_info()
                 ->set_slot_num(256);
         }},
        {"number 300", [&](auto& r) { meas(r)->mutable_id()->mutable_constel_id()->set_gps_prn(300); }},
        {"id without a number", [&](auto& r) { meas(r)->mutable_id()->mutable_constel_id()->Clear(); }},
        {"sync state with only a band", [&](auto& r) { meas(r)->mutable_sync_state()->clear_gps_l1(); }},
        {"coherent integration 256",
         [&](auto& r) { meas(r)->mutable_extension()->set_coherent_integration_ms(256); }},
        {"noncoherent count 65536",
         [&](auto& r) { meas(r)->mutable_extension()->set_noncoherent_interval_count(65536); }},
        {"detection method unset value",
         [&](auto& r) {
             // Setting the placeholder explicitly differs from leaving the field out: the valid
             // report has no extension at all and converts.
             meas(r)->mutable_extension()->set_sv_time_detection_method(
                 pm::MEASUREMENT_DETECTION_METHOD_UNSET);
         }},
        {"sv position source default",
         [&](auto& r) { r.add_sv_info()->set_position_source(pm::SV_POSITION_SOURCE_PROTOBUF_DEFAULT); }},
        {"sv health default",
         [&](auto& r) { r.add_sv_info()->set_integrity_health(pm::SV_HEALTH_INDICATION_PROTOBUF_DEFAULT); }},
        {"leap second knowledge default",
         [&](auto& r) {
             // A leap second message without a new leap second is accepted in the next test, so
             // the placeholder knowledge value is what causes the refusal here.
             r.mutable_time_conversion()->mutable_gps()->mutable_leap_second()->set_change_knowledge(
                 pm::LEAP_SECOND_CHANGE_KNOWLEDGE_PROTOBUF_DEFAULT);
         }},
        {"gps week beyond 16 bits",
         [&](auto& r) { r.mutable_time_conversion()->mutable_gps()->set_week(70000); }},
    };
    for (const auto& [name, damage] : cases) {
        // A fresh report for each case keeps one case's damage from making a later one fail for
        // the wrong reason.
        auto r = validReport();
        damage(r);
        gnss::MeasurementData data;
        EXPECT_FALSE(gnss::Convert::fromProtobuf(r, data)) << name;
    }
}

TEST(GnssConvertMeasurements, SvInfoAndTimeConversionConvert) {
    auto r = validReport();
    auto* sv = r.add_sv_info();
    sv->mutable_id()->set_system(8);
    sv->mutable_id()->mutable_constel_id()->set_galileo_spreading_code(11);
    sv->set_position_source(pm::SV_POSITION_SOURCE_LONG_TERM_ORBIT_ASSISTANCE_FILE);
    // The first anchor has a time but no position and the second a position but no time; both must
    // be kept, in this order.
    sv->add_anchor_positions()->set_applicable_time_nanoseconds(5);
    auto* anchor = sv->add_anchor_positions();
    anchor->mutable_position()->set_x(1);
    sv->set_over_the_air_from_sv_health(pm::SV_HEALTH_INDICATION_UNHEALTHY);
    sv->set_assistance_file_health(pm::SV_HEALTH_INDICATION_HEALTHY);
    sv->add_band_corrections()->set_band(pm::BAND_SBAS_L1);
    auto* gps = r.mutable_time_conversion()->mutable_gps();
    gps->set_week(2300);
    gps->mutable_leap_second()->set_current_leap_second(18);
    gps->mutable_leap_second()->set_change_knowledge(pm::LEAP_SECOND_CHANGE_KNOWLEDGE_PROTOBUF_CHANGING);
    r.mutable_time_conversion()->mutable_galileo()->set_week(1200);
    gnss::MeasurementData data;
    ASSERT_TRUE(gnss::Convert::fromProtobuf(r, data));
    ASSERT_EQ(data.svInfo.size(), 1u);
    EXPECT_EQ(data.svInfo[0].id.number, 11);
    EXPECT_EQ(data.svInfo[0].positionSource, 4);
    ASSERT_EQ(data.svInfo[0].anchorPositions.size(), 2u);
    // A missing position reads as NaN, so it can't be mistaken for a real coordinate of 0.
    EXPECT_TRUE(std::isnan(data.svInfo[0].anchorPositions[0].x));
    EXPECT_EQ(data.svInfo[0].anchorPositions[1].x, 1);
    EXPECT_EQ(data.svInfo[0].health[0], 2);
    // The health field left out of the report reads as 0 and does not refuse it, unlike the
    // explicit placeholder in the previous test.
    EXPECT_EQ(data.svInfo[0].health[1], 0);
    EXPECT_EQ(data.svInfo[0].health[2], 1);
    EXPECT_EQ(data.svInfo[0].bandCorrections[0].band, 9);
    ASSERT_TRUE(data.gpsTime);
    EXPECT_EQ(data.gpsTime->week, 2300);
    EXPECT_EQ(data.gpsTime->currentLeapSecond, 18);
    // No new leap second was given, so the lowest 16-bit value stands in for it, while the current
    // value 18 is still delivered.
    EXPECT_EQ(data.gpsTime->newLeapSecond, -32768);
    EXPECT_EQ(data.gpsTime->changeKnowledge, 2);
    // A week alone is enough for a time conversion to be present; BeiDou had no message at all and
    // stays empty.
    ASSERT_TRUE(data.galileoTime);
    EXPECT_FALSE(data.beidouTime);
}

TEST(GnssConvertSummary, KeysUsabilityAndSbas) {
    struct Case {
        uint32_t system;
        float unc;
        double freqUnc;
        GNSS::SatSystem::sys key;
        int number;
        bool usable;
    };
    // Both uncertainty limits are exclusive: 4999 with 49 is usable, while 5000 ns or 50 ppb is
    // not. System 32 has no key of its own here, so it lands under kUnknown with number 0 although
    // the measurement says 7, and it can still be usable.
    const Case cases[] = {
        {1, 4999, 49, GNSS::SatSystem::kGps, 7, true},
        {1, 5000, 49, GNSS::SatSystem::kGps, 7, false},
        {16, 20, 50, GNSS::SatSystem::kQzss, 7, false},
        {32, 20, 1, GNSS::SatSystem::kUnknown, 0, true},
    };
    for (const Case& c : cases) {
        gnss::Measurement m;
        m.id.system = c.system;
        m.id.number = 7;
        m.svTimeNs = 10;
        m.svTimeUncNs = c.unc;
        m.frequencyOffsetPpb = 0;
        m.frequencyOffsetUncPpb = c.freqUnc;
        m.cn0DbHz = 33;
        GNSS::SatelliteSummary summary;
        // A leftover entry under another system: if the conversion only added to the map, the size
        // check below would see two keys.
        summary[GNSS::SatSystem::kGlonass].push_back({}); // cleared first
        gnss::Convert::satelliteSummary({m}, summary);
        ASSERT_EQ(summary.size(), 1u);
        // Checked before the lookup by key, because operator[] would insert a missing key and hide
        // the failure.
        ASSERT_EQ(summary.count(c.key), 1u) << c.system;
        const auto& e = summary[c.key][0];
        EXPECT_EQ(e.svNumber, c.number);
        EXPECT_EQ(e.usable, c.usable) << c.system << " " << c.unc;
        EXPECT_EQ(e.cn0, 33);
        // The measurement holds no elevation and no word on use in a fix, so the summary must show
        // -1 and false.
        EXPECT_EQ(e.elevation, -1);
        EXPECT_FALSE(e.usedInFix);
    }
    // Both uncertainties are 1, well inside the limits, and the frequency offset is a number, so
    // only the NaN time can make this measurement unusable.
    gnss::Measurement nan; // the defaults: NaN satellite time
    nan.svTimeUncNs = 1;
    nan.frequencyOffsetPpb = 0;
    nan.frequencyOffsetUncPpb = 1;
    EXPECT_FALSE(gnss::Convert::isUsable(nan));
}

TEST(GnssValueTests, ReliabilityContentAndTechnique) {
    struct Case {
        int32_t value, grade;
        bool set, atLeastLow;
    };
    // Only exact grades count: 26 is not rounded down to 25 but becomes 0, which means not set.
    // Grade 10 is set yet still below low, and low begins at 25.
    for (const Case& c : {Case{1, 0, false, false}, Case{26, 0, false, false}, Case{10, 10, true, false},
                          Case{25, 25, true, true}, Case{50, 50, true, true}, Case{75, 75, true, true}}) {
        EXPECT_EQ(gnss::reliabilityGrade(c.value), c.grade) << c.value;
        EXPECT_EQ(gnss::isReliabilitySet(gnss::reliabilityGrade(c.value)), c.set) << c.value;
        EXPECT_EQ(gnss::isReliabilityAtLeastLow(gnss::reliabilityGrade(c.value)), c.atLeastLow) << c.value;
    }
    // Both tables are indexed by content value. Content 2 is significant but not sufficient for a
    // fix, 3 and 4 are both, and 5 is neither, so a plain "at least" comparison would give the
    // wrong answer for 5.
    const bool sufficient[] = {false, false, false, true, true, false};
    const bool significant[] = {false, false, true, true, true, false};
    for (int content = 0; content <= 5; ++content) {
        EXPECT_EQ(gnss::isContentSufficientForFix(content), sufficient[content]) << content;
        EXPECT_EQ(gnss::hasSignificantContent(content), significant[content]) << content;
    }
    // Values 0 and 1 count as unfiltered and 2 and 3 do not, which puts the boundary between 1 and
    // 2.
    EXPECT_TRUE(gnss::isUnfilteredEstimate(0));
    EXPECT_TRUE(gnss::isUnfilteredEstimate(1));
    EXPECT_FALSE(gnss::isUnfilteredEstimate(2));
    EXPECT_FALSE(gnss::isUnfilteredEstimate(3));
}

} // namespace
