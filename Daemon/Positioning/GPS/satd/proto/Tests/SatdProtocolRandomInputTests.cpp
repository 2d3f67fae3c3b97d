// Bounded random input for the GNSS daemon protocol messages (the fuzz program qj_satd_protocol_fuzz
// does the same without bounds): random bytes, and valid messages with random damage, so that the
// parse gets deep into fixes, measurement reports and the emergency payloads.
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Daemon/Positioning/GPS/satd/proto/Tests/SatdProtocolRoundTrip.h"

#include "Platform/Testing/PVTestFiles.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace satd = proto::satd;
namespace emerg = proto::gnss::Emergency;
namespace meas = proto::gnss::Measurements;

namespace {

// Valid messages of each kind the daemon receives or sends, as the starting points of the damage.
std::vector<std::string> seeds() {
    // Four messages built by hand come first, then the files of QJ_SATD_PROTO_CORPUS. The damage
    // test picks a seed by index, so the content and the order of this list both decide what a
    // given round of its random sequence produces.
    std::vector<std::string> out;
    satd::Indication pvtm;
    pvtm.set_type(satd::Indication::PVTM);
    pvtm.mutable_fix()->mutable_time()->set_gps_nano_seconds(1400000000000000000ull);
    pvtm.mutable_fix()->mutable_position()->set_latitude(47.37);
    pvtm.mutable_fix()->mutable_position()->set_reliability(proto::gnss::REL_kHigh);
    meas::Measurement* m = pvtm.mutable_meas()->mutable_meas_report()->add_measurements();
    // Each mutable_ call on the way down marks its submessage as present, so this one line wraps
    // the slot number in four nested length prefixes. Damage to one of them moves the point where
    // the parser thinks an inner message ends.
    m->mutable_id()->mutable_constel_id()->mutable_glonass_id()->mutable_slot_info()->set_slot_num(3);
    m->mutable_sync_state()->set_band(meas::BAND_GALILEO_E5);
    m->mutable_sync_state()->mutable_galileo_e5()->set_tow_decoded(true);
    m->set_multipath_indicator(meas::MULTIPATH_INDICATOR_PRESENT);
    pvtm.mutable_meas()->add_sv_info()->add_band_corrections()->set_band(meas::BAND_BEIDOU_B1);
    pvtm.mutable_meas()->mutable_time_conversion()->mutable_glonass()->set_day(4);
    // Present but empty: the conversion goes out as a key and a zero length.
    pvtm.mutable_meas()->mutable_time_conversion()->mutable_beidou()->mutable_gps_time_conversion();
    out.push_back(pvtm.SerializeAsString());

    satd::Indication report;
    report.set_type(satd::Indication::EMERG_POSITION_REPORT);
    emerg::PositionReport* p = report.mutable_position_report();
    p->set_result(emerg::ErrorCodes_kSuccess);
    p->mutable_loc_estimate()->mutable_shape()->mutable_polygon()->add_points()->set_longitude(-1);
    p->mutable_velocity_estimate()->mutable_velocity()->mutable__horiz_with_vert()->set_bearing(3);
    report.mutable_assistance_needed_report()
        ->mutable_ganss_assistance_request()
        ->add_ganss_aid_data_req_array()
        ->mutable_ganss_nav_model_add_data()
        ->add_ganss_sat_related_data_info_array()
        ->set_ganss_sat_id(4);
    report.mutable_decoded_supl_init()->mutable_slp_address()->add__ipaddress(192);
    report.mutable_decoded_supl_init()->mutable_slp_address()->set_f_qdn("h-slp.example.net");
    report.mutable_cplane_measurement_report()->mutable_gps_measurements()->add_measurements()->set_doppler(
        -5);
    report.mutable_recovery_statistics()->add_recovery_point_vector()->set_file("Device.cpp");
    out.push_back(report.SerializeAsString());

    satd::Request request;
    request.set_type(satd::Request::SET_NW_ASSISTANCE_GPS_ACQUISITION);
    // -1 as uint32_t is 4294967295, a five-byte varint, while the -2 added to s_curve_val below is
    // sign-extended to ten bytes.
    request.mutable_gps_acq_assistance()->add_acquisition()->set_doppler0(static_cast<uint32_t>(-1));
    request.mutable_inject_ltl_info()->mutable_lut_params()->add_s_curve_val(-2);
    request.add_supl_init_vec(0x10);
    request.mutable_location_id()->add_wcdma_cell_info_vect()->set_freq_mode(emerg::FreqMode_kTDD);
    out.push_back(request.SerializeAsString());

    satd::Response response;
    response.set_request_type(satd::Request::START);
    response.set_result_code(proto::gnss::kSuccess);
    out.push_back(response.SerializeAsString());

    // The fuzz program's seeds: among them one indication of each emergency report the GNSS daemon sends.
    std::vector<std::filesystem::path> files;
    // The iterator throws when the directory can't be opened, so a wrong corpus path fails the
    // test instead of quietly leaving these seeds out.
    for (const auto& entry : std::filesystem::directory_iterator(QJ_SATD_PROTO_CORPUS))
        files.push_back(entry.path());
    // directory_iterator gives its entries in no specified order. Sorting fixes the index of each
    // file, so the same random number picks the same message again as long as the files are the
    // same.
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files)
        out.push_back(pvtest::readFile(file.string()));
    return out;
}

// Keeps the library's log lines (invalid UTF-8 in damaged text) out of the test output, counting them.
class QuietLog {
public:
    // The log handler is shared by the whole process. SetLogHandler returns the one it replaces,
    // which the destructor puts back, so the object has to live as long as the parsing it keeps
    // quiet.
    QuietLog() : fPrevious(google::protobuf::SetLogHandler(&count)) {}
    ~QuietLog() { google::protobuf::SetLogHandler(fPrevious); }

private:
    static void count(google::protobuf::LogLevel, const char*, int, const std::string&) {}
    google::protobuf::LogHandler* fPrevious;
};

void expectRoundTrip(const std::string& input) {
    // The result is null also when none of the three envelope types can parse the bytes, so
    // rejected input passes.
    const char* broken =
        satdtest::roundTripBroken(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    // The streamed text is evaluated when the comparison fails, and then broken points to a
    // message; on success the null pointer is not streamed.
    EXPECT_EQ(broken, nullptr) << broken;
}

} // namespace

TEST(SatdProtocolRandomInput, RandomBytesParseOrFailAndWriteBackTheSame) {
    QuietLog quiet;
    std::mt19937 random(61);
    for (int round = 0; round < 50000; ++round) {
        // Lengths run from 0 to 47. The empty string is a valid message with no field set, so it
        // goes through the write and read-back steps too.
        std::string input(random() % 48, '\0');
        for (char& c : input)
            c = static_cast<char>(random());
        // Mostly a plausible first tag (field 1 to 80, any wire type), so that parses get past it.
        if (!input.empty() && random() % 4 != 0)
            input[0] = static_cast<char>(((random() % 15 + 1) << 3) | (random() % 6));
        expectRoundTrip(input);
        // EXPECT_EQ doesn't leave the test, so without this stop one break could be reported
        // thousands of times.
        if (HasFailure())
            return;
    }
}

TEST(SatdProtocolRandomInput, DamagedMessagesParseOrFailAndWriteBackTheSame) {
    QuietLog quiet;
    std::mt19937 random(1461);
    const std::vector<std::string> valid = seeds();
    // The seeds go through undamaged first, so that a break in them is not blamed on the damage. A
    // seed that fails to parse would pass here; the type check below catches that for the
    // emergency reports.
    for (const std::string& s : valid)
        expectRoundTrip(s);
    // Every emergency report the GNSS daemon sends is among the starting points.
    std::vector<int> emergencyTypes;
    for (const std::string& s : valid) {
        satd::Indication indication;
        if (indication.ParseFromString(s) && indication.type() >= satd::Indication::EMERG_SUMMARY_REPORT &&
            indication.type() <= satd::Indication::EMERG_FT_ASSISTANCE_NEEDED_REPORT)
            emergencyTypes.push_back(indication.type());
    }
    for (satd::Indication::Type type :
         {satd::Indication::EMERG_SUMMARY_REPORT, satd::Indication::EMERG_POSITION_REPORT,
          satd::Indication::EMERG_MEASUREMENT_REPORT, satd::Indication::EMERG_ASSISTANCE_NEEDED_REPORT,
          satd::Indication::EMERG_SUPL_SESSION_STATUS_REPORT, satd::Indication::EMERG_DECODED_SUPL_INIT,
          satd::Indication::EMERG_FT_ASSISTANCE_NEEDED_REPORT})
        EXPECT_NE(std::find(emergencyTypes.begin(), emergencyTypes.end(), type), emergencyTypes.end())
            << satd::Indication::Type_Name(type);
    for (int round = 0; round < 50000; ++round) {
        std::string input = valid[random() % valid.size()];
        // One to four changes. The empty check precedes each of them because a cut at position 0
        // empties the string, and the modulo below would then divide by zero.
        for (int damage = 1 + random() % 4; damage > 0 && !input.empty(); --damage) {
            const size_t at = random() % input.size();
            switch (random() % 4) {
            case 0:
                input[at] = static_cast<char>(random());
                break;
            case 1:
                // Unlike the random byte of case 0, a flipped bit is sure to change the byte.
                // Flipping bit 1 of 08 gives 0A: still field 1, but length-delimited instead of a
                // varint.
                input[at] = static_cast<char>(input[at] ^ (1 << (random() % 8)));
                break;
            case 2:
                // The bytes from this position on move back by one, so a length prefix before them
                // that covered them now ends one byte too early.
                input.insert(at, 1, static_cast<char>(random()));
                break;
            default:
                // The position is below the size, so at least one byte goes, and the cut can fall
                // inside a field.
                input.resize(at);
                break;
            }
        }
        expectRoundTrip(input);
        if (HasFailure())
            return;
    }
}
