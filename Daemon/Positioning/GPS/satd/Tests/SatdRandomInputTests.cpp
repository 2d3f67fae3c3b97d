/*
 * Feeds 3000 pseudo-random byte strings to checkMeasurements and checkMessage and stops at the
 * first broken rule. Odd rounds use pure noise, even rounds a damaged copy of one well-formed
 * measurement report. A check answers with a null pointer when its rules hold and otherwise with a
 * text naming the broken rule.
 */
#include "Daemon/Positioning/GPS/satd/Tests/SatdInputRules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string validReportBytes() {
    proto::gnss::Measurements::MeasurementReportCallbackContents r;
    r.mutable_received_timestamp()->set_mach_continuous_sec(3);
    for (int i = 0; i < 4; ++i) {
        auto* m = r.mutable_meas_report()->add_measurements();
        m->mutable_id()->set_system(i == 3 ? 2 : 1);
        // The fourth measurement carries a frequency number and a slot instead of a PRN, so
        // damaged copies start from both forms of satellite id.
        if (i == 3) {
            m->mutable_id()->mutable_constel_id()->mutable_glonass_id()->set_freq_num(-3);
            m->mutable_id()->mutable_constel_id()->mutable_glonass_id()->mutable_slot_info()->set_slot_num(4);
        } else {
            m->mutable_id()->mutable_constel_id()->set_gps_prn(uint32_t(i + 1));
        }
        m->mutable_sync_state()->mutable_gps_l1()->set_code_lock(true);
        m->mutable_sv_time()->set_time_nanoseconds(1e6 * i);
        m->mutable_sv_time()->set_time_unc_nanoseconds(10 + i);
        m->mutable_extension()->set_coherent_integration_ms(20);
        m->set_cn0_dbhz(30);
    }
    auto* sv = r.add_sv_info();
    sv->mutable_id()->mutable_constel_id()->set_gps_prn(1);
    sv->set_position_source(proto::gnss::Measurements::SV_POSITION_SOURCE_EPHEMERIS_OVER_THE_AIR);
    r.mutable_time_conversion()->mutable_gps()->set_week(2301);
    return r.SerializeAsString();
}

TEST(SatdRandomInput, MessagesAndMeasurementReportsKeepTheirRules) {
    // The fixed seed gives the same inputs on each run, so the index printed with a failure is
    // enough to find its input again.
    std::mt19937 rng(6201);
    const std::string valid = validReportBytes();
    {
        gnss::MeasurementData batch;
        proto::gnss::Measurements::MeasurementReportCallbackContents r;
        ASSERT_TRUE(r.ParseFromString(valid));
        ASSERT_TRUE(gnss::Convert::fromProtobuf(r, batch)); // the seed itself converts
    }
    for (int i = 0; i < 3000; ++i) {
        std::string bytes;
        if (i % 2) {
            bytes.resize(rng() % 96);
            for (char& c : bytes)
                c = char(rng());
        } else {
            bytes = valid;
            // One to four positions are overwritten, and the same one may be hit twice. The
            // remainders here and in the cut below divide by the size, so the seed report must not
            // be empty.
            for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k)
                bytes[rng() % bytes.size()] = char(rng());
            if (rng() % 3 == 0)
                bytes.resize(rng() % bytes.size());
        }
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        const char* broken = satdrules::checkMeasurements(data, bytes.size());
        ASSERT_EQ(broken, nullptr) << broken << " at " << i;
        broken = satdrules::checkMessage(data, bytes.size());
        ASSERT_EQ(broken, nullptr) << broken << " at " << i;
    }
}

} // namespace
