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

// An emergency report of each kind, its counts claiming more than it carries.
std::string validEmergencyReportBytes(int kind) {
    namespace pe = proto::gnss::Emergency;
    if (kind == 0) {
        pe::PositionReport r;
        auto* polygon = r.mutable_loc_estimate()->mutable_shape()->mutable_polygon();
        polygon->set_no_of_points(18);
        for (int i = 0; i < 17; ++i)
            polygon->add_points()->set_latitude(i);
        return char(0) + r.SerializeAsString();
    }
    if (kind == 1) {
        pe::MeasurementReport r;
        r.mutable_gps_measurements()->set_nr_of_sats(17);
        for (int i = 0; i < 17; ++i)
            r.mutable_gps_measurements()->add_measurements()->set_satellite_id(uint32_t(i + 1));
        auto* signal =
            r.mutable_ganss_measurements()->mutable_ganss_measurement()->mutable_signal_measurement_info();
        signal->set_measurement_count(3);
        signal->add_measurement()->set_doppler(-5);
        r.mutable_ganss_measurements()->set_ganss_measurements_count(2);
        return char(1) + r.SerializeAsString();
    }
    pe::AssistanceNeededReport r;
    r.mutable_assistance_request()->set_num_of_sats(16);
    for (int i = 0; i < 16; ++i)
        r.mutable_assistance_request()->add_sat_id(uint32_t(i + 1));
    auto* ganss = r.mutable_ganss_assistance_request();
    ganss->set_ganss_aid_data_req_array_count(9);
    auto* aid = ganss->add_ganss_aid_data_req_array();
    aid->set_ganss_time_model_info_array_count(4);
    aid->add_ganss_time_model_info_array()->set_delta_t(1);
    aid->mutable_ganss_data_bit_assist()->set_ganss_data_bit_no_of_sats(2);
    aid->mutable_ganss_nav_model_add_data()->set_ganss_sat_related_data_info_array_count(5);
    return char(2) + r.SerializeAsString();
}

TEST(SatdRandomInput, EmergencyReportCountsStayWithinWhatWasKept) {
    std::mt19937 rng(6202);
    for (int kind = 0; kind < 3; ++kind) {
        const std::string seed = validEmergencyReportBytes(kind);
        ASSERT_EQ(satdrules::checkEmergencyReport(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()),
                  nullptr);
    }
    for (int i = 0; i < 3000; ++i) {
        std::string bytes = validEmergencyReportBytes(i % 3);
        if (i % 4 == 3) {
            bytes.resize(1 + rng() % 96);
            for (size_t k = 1; k < bytes.size(); ++k)
                bytes[k] = char(rng());
        } else {
            for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k)
                bytes[1 + rng() % (bytes.size() - 1)] = char(rng());
            if (rng() % 3 == 0)
                bytes.resize(1 + rng() % (bytes.size() - 1));
        }
        const char* broken =
            satdrules::checkEmergencyReport(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ASSERT_EQ(broken, nullptr) << broken << " at " << i;
    }
}

} // namespace
