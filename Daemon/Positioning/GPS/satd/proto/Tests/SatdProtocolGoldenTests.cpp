// Our messages against protoc's own reading and writing of the same schemas: each fixture is a small
// message in protoc's text form; protoc --encode of it must give the bytes our message writes, protoc
// --decode of our bytes must give the fixture back, and our parse of protoc's bytes the same message.
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Daemon/Positioning/GPS/satd/proto/Tests/SatdProtocolTestSupport.h"

#include "Platform/Testing/PVRunProgram.h"
#include "Platform/Testing/PVTestFiles.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using satdtest::bytes;
using satdtest::decodeRaw;
using satdtest::hex;
namespace gnss = proto::gnss;
namespace meas = proto::gnss::Measurements;
namespace emerg = proto::gnss::Emergency;
namespace satd = proto::satd;

namespace {

// Runs protoc with the input handed over and returns its output. The mode and the type are joined
// into one argument, such as --encode=proto.satd.Request, and the -I directory is also where
// imports between the schemas are found. A failed run is recorded without stopping the test, so
// the caller goes on to compare whatever output there was.
std::string protoc(const std::string& mode, const std::string& type, const char* file,
                   const std::string& input) {
    std::string output;
    EXPECT_TRUE(pvtest::runProgram({QJ_PROTOC, mode + type, std::string("-I") + QJ_SATD_PROTO_DIR,
                                    std::string(QJ_SATD_PROTO_DIR) + "/" + file},
                                   output, input))
        << mode << type;
    return output;
}

// This and the fillers below have to match their fixtures field by field. A value changed here
// without the same change in the text file fails the test in both directions.
void startRequest(satd::Request& r) {
    r.set_mach_continuous_time_ns(123456789012ull);
    r.set_transaction_id(7);
    r.set_type(satd::Request::START);
    r.mutable_start_context()->set_enablelteband13filter(true);
}

// Adds a second level of sub-messages and floating-point values. The text form must print each of
// these numbers exactly as the fixture spells it, because the decoded text is compared as a
// string.
void assistancePositionRequest(satd::Request& r) {
    r.set_mach_continuous_time_ns(5000000000ull);
    r.set_type(satd::Request::INJECT_ASSISTANCE_POSITION);
    satd::InjectAssistancePosition* a = r.mutable_inject_assistance_position();
    gnss::Position* p = a->mutable_position();
    p->set_latitude(47.3769);
    p->set_longitude(8.5417);
    p->set_alt_wgs84(408.5);
    p->set_undulation(47.25);
    p->set_vertical_uncertainty(12);
    p->set_semi_major_horizontal_uncertainty(7.0710678);
    p->set_semi_minor_horizontal_uncertainty(7.0710678);
    // Setting a field to zero still marks it present in proto2, so it is written. Leaving out this
    // call would give shorter bytes than the fixture's.
    p->set_semi_major_azimuth_horizontal_uncertainty(0);
    p->set_reliability(gnss::REL_kHigh);
    a->set_position_assist_type(gnss::PositionAssistType_kNormalReference);
    a->set_altitude_valid(true);
    // This is 10 ms before the time of the request itself (4990000000 against 5000000000 ns). Two
    // different values make a mix-up of the two like-named fields visible.
    a->set_mach_continuous_time_ns(4990000000ull);
}

// Covers messages nested inside LtlInfo, negative numbers and repeated numbers.
void ltlInfoRequest(satd::Request& r) {
    r.set_type(satd::Request::INJECT_LTL_INFO);
    satd::LtlInfo* l = r.mutable_inject_ltl_info();
    l->set_success(true);
    l->set_error_code(0);
    l->set_info_type(satd::LtlInfoType_kLearntArray);
    satd::LtlInfo::LtlInitialParams* i = l->mutable_initial_params();
    // The order of the setter calls has no effect on the bytes, since the generated code writes
    // known fields by field number. Setting c5 before c0 is therefore harmless.
    i->set_c5(-3);
    i->set_c0(1200);
    i->set_coeff_calibrated(true);
    i->set_ref_temp(25);
    i->set_hw_id(2);
    satd::LtlInfo::LtlLutParams* t = l->mutable_lut_params();
    t->set_ltl_update_count(4);
    t->set_ltl_cleanup_count(1);
    // A zero inside a repeated field is an element like the others: it is written and counts
    // towards the size.
    for (int v : {-2, 0, 5})
        t->add_s_curve_val(v);
    t->add_s_curve_history(65535);
    t->add_s_curve_history(1);
    satd::LtlInfo::LtlCurrentSrcCalibData* c = l->mutable_current_src_calib();
    c->add_correction_factor(-1);
    c->add_correction_factor(2);
    c->set_prod_version(3);
    // The first mutable_ call creates the sub-message and the second returns the same object, so
    // both values end up in one message.
    l->mutable_rac_pmic_adcr_pre_cal()->set_adc_gain(-40);
    l->mutable_rac_pmic_adcr_pre_cal()->set_adc_offset(12);
}

// Covers lists of byte values held as repeated numbers, text fields and flags that are explicitly
// false.
void suplInitRequest(satd::Request& r) {
    r.set_type(satd::Request::SET_SUPL_INIT);
    r.add_supl_init_vec(0);
    // As a varint, 255 needs two bytes, FF 01, while the 0 before it needs one. The list thus has
    // elements of different lengths on the wire.
    r.add_supl_init_vec(255);
    r.add_supl_cert(48);
    r.set_serving_cell_lte(true);
    emerg::SuplContext* s = r.mutable_supl_context();
    s->set_supl_port(7275);
    s->set_supl_server("supl.example.net");
    // An explicit false is present and gets written, which differs from a flag that was not set.
    s->set_enable_msa(false);
    s->set_imsi("001010123456789");
    s->mutable_config()->set_vesper_enabled(true);
    s->mutable_config()->set_early_return_enabled(false);
    s->set_nsuuid("6F1E0C2A-2D34-4C55-8E1B-3D5E6F708192");
}

// Has many fields set to zero on purpose: they must appear in the bytes and in the decoded text,
// where unset ones would be missing.
void emergencyPositionRequest(satd::Request& r) {
    r.set_type(satd::Request::START_EMERGENCY_POSITION);
    emerg::PositionRequest* p = r.mutable_position_request();
    p->set_interval(0);
    p->set_method(emerg::MethodType_kMethodMsbased);
    p->set_response_time(16);
    p->set_horizontal_accuracy(20);
    p->set_velocity_requested(1);
    p->set_horizontal_confidence(68);
    p->set_vertical_accuracy(0);
    p->set_vertical_confidence(0);
    p->set_vertical_requested(0);
    p->set_assistance_availability(1);
    p->set_requested_gnss(3);
    p->set_loc_cordinate_type_allowed(12);
    p->set_velocity_types(0);
    p->set_report_amount(1);
    p->set_pos_protocol(emerg::PosProtocol_kLpp);
    // The largest unsigned 32-bit number. Handled as a signed value anywhere on the way, it would
    // come back as -1 in the text.
    p->set_session_id(0xFFFFFFFFu);
    r.mutable_cplane_context()->mutable_config()->set_vesper_enabled(true);
    r.mutable_cplane_context()->mutable_config()->set_early_return_enabled(false);
}

// Sets flags to both true and false, so that the false one has to survive as a present field.
void statusIndication(satd::Indication& i) {
    i.set_type(satd::Indication::STATUS);
    i.set_mach_continuous_time_ns(77);
    satd::Status* s = i.mutable_status();
    s->set_satd_uptime(1000000000);
    s->set_device_uptime(250000000);
    s->set_is_device_initialized(true);
    s->set_is_device_interface_busy(false);
    s->set_is_device_active(true);
}

// Fills the Fix message on its own, as a top-level message of GnssTypes.proto, while in the
// daemon's traffic it sits inside an Indication.
void fix(gnss::Fix& f) {
    gnss::Time* t = f.mutable_time();
    // The value is above 2^53, so a detour through a double would lose its last digits.
    t->set_gps_nano_seconds(1400000000123456789ull);
    // 25.5 has an exact float form, so its text is the same whichever precision prints it.
    t->set_gps_time_uncertainty_nano_seconds(25.5f);
    t->set_leap_seconds_from_gps_start_valid(true);
    t->set_leap_seconds_from_gps_start(18);
    t->set_clock_nano_seconds(987654321);
    gnss::Position* p = f.mutable_position();
    p->set_latitude(-33.8688);
    p->set_longitude(151.2093);
    p->set_alt_wgs84(58);
    p->set_vertical_uncertainty(4.5);
    p->set_semi_major_horizontal_uncertainty(3);
    p->set_semi_minor_horizontal_uncertainty(4);
    p->set_source(2);
    p->set_reliability(gnss::REL_kMedium);
    p->set_assistance_used(5);
    p->set_gnss_content_in_fix(gnss::GnssContent_kSufficientFor3DFix);
    gnss::Velocity* v = f.mutable_velocity();
    v->set_horiz_speed(1.25);
    v->set_horiz_speed_unc(0.5);
    v->set_vert_velocity(-0.25);
    v->set_course(270);
    v->set_course_unc(10);
    f.set_spoofing_flags(4);
    f.set_estimation_technology(gnss::EstimationTechnology_kFiltered);
}

// The widest of the fillers: two satellite systems in one report, satellite info with positions,
// and corrections both per satellite and for the whole report.
void measurementContents(meas::MeasurementReportCallbackContents& c) {
    c.mutable_received_timestamp()->set_kelo_absolute_sec(788918400.5);
    c.mutable_received_timestamp()->set_mach_continuous_sec(1234.25);
    meas::MeasurementReport* report = c.mutable_meas_report();
    report->mutable_clock()->set_clock_nanoseconds(1000);
    report->mutable_clock()->mutable_receiver_to_gps_time()->set_offset_nanoseconds(-42);
    report->mutable_clock()->mutable_receiver_to_gps_time()->set_drift_ppb(1.5);
    meas::Measurement* gps = report->add_measurements();
    gps->mutable_id()->set_system(meas::SATELLITE_SYSTEM_GPS);
    gps->mutable_id()->mutable_constel_id()->set_gps_prn(5);
    gps->mutable_sync_state()->set_band(meas::BAND_GPS_QZSS_L1);
    gps->mutable_sync_state()->mutable_gps_l1()->set_code_lock(true);
    gps->mutable_sync_state()->mutable_gps_l1()->set_tow_decoded(true);
    gps->mutable_sv_time()->set_time_nanoseconds(123456.5);
    gps->set_cn0_dbhz(41.5f);
    gps->set_multipath_indicator(meas::MULTIPATH_INDICATOR_NOT_PRESENT);
    meas::Measurement* glonass = report->add_measurements();
    glonass->mutable_id()->set_system(meas::SATELLITE_SYSTEM_GLONASS);
    meas::GlonassId* id = glonass->mutable_id()->mutable_constel_id()->mutable_glonass_id();
    // The lowest GLONASS frequency channel number, which keeps a negative value in the fixture.
    id->set_freq_num(-7);
    id->mutable_slot_info()->set_slot_num(3);
    id->mutable_slot_info()->set_slot_source(meas::GLONASS_SLOT_SOURCE_DECODED_OVER_THE_AIR);
    // A present zero again: this measurement has a signal strength of 0, not a missing one.
    glonass->set_cn0_dbhz(0);
    meas::SvInfo* sv = c.add_sv_info();
    sv->mutable_id()->set_system(meas::SATELLITE_SYSTEM_GALILEO);
    sv->mutable_id()->mutable_constel_id()->set_galileo_spreading_code(11);
    sv->set_position_source(meas::SV_POSITION_SOURCE_EPHEMERIS_OVER_THE_AIR);
    meas::SvPositionAtTime* anchor = sv->add_anchor_positions();
    anchor->set_applicable_time_nanoseconds(1);
    anchor->mutable_position()->set_x(1);
    anchor->mutable_position()->set_y(-2);
    anchor->mutable_position()->set_z(3);
    sv->set_integrity_health(meas::SV_HEALTH_INDICATION_HEALTHY);
    sv->add_band_corrections()->set_band(meas::BAND_GALILEO_E1);
    // Index 0 is the element that the line above has just appended. The index must exist already,
    // because mutable_band_corrections(0) does not create it; the same holds for the report's own
    // list below.
    sv->mutable_band_corrections(0)->set_ionospheric_nanoseconds(7.5);
    c.add_band_corrections()->set_band(meas::BAND_GPS_QZSS_L5);
    c.mutable_band_corrections(0)->set_rf_time_bias_nanoseconds(-3);
    meas::TimeConversionInfo* t = c.mutable_time_conversion();
    t->mutable_gps()->set_week(2345);
    t->mutable_gps()->mutable_leap_second()->set_current_leap_second(18);
    t->mutable_gps()->mutable_leap_second()->set_change_knowledge(
        meas::LEAP_SECOND_CHANGE_KNOWLEDGE_PROTOBUF_NOT_CHANGING);
    t->mutable_glonass()->set_four_week_period(8);
    t->mutable_glonass()->set_day(3);
    t->mutable_galileo()->set_week(1300);
    t->mutable_galileo()->mutable_gpstimeconversion()->set_offset_nanoseconds(2.5);
}

// Fills an emergency report through several levels of nesting, with negative numbers at the top
// and deep inside.
void positionReport(emerg::PositionReport& r) {
    r.set_result(emerg::ErrorCodes_kSuccess);
    r.set_response_type(-1);
    r.mutable_session_info()->set_session_protocol(emerg::SessionProtocol_kSessionCplane);
    r.mutable_session_info()->set_pos_protocol(emerg::PosProtocol_kLpp);
    r.mutable_session_info()->set_session_id(300);
    emerg::LocationInfo* l = r.mutable_location_info();
    l->set_gps_tow(345600000);
    // Larger than 65535, so a cut to 16 bits would show up as 4464.
    l->set_gps_week(70000);
    l->set_fix_type(emerg::FixType_kFixType3d);
    l->set_gps_todpresent(0);
    l->mutable_gps_tod()->set_gps_todmsec(1);
    r.mutable_loc_estimate()->set_shape_type(emerg::ShapeType_kShapeTypePointUncertainEllipse);
    // Each mutable_ step creates its parent if needed and marks it present, so this one chain puts
    // the estimate, the shape and the ellipse on the wire.
    emerg::PointUncertainEllipse* e =
        r.mutable_loc_estimate()->mutable_shape()->mutable_point_uncertain_ellipse();
    e->mutable_point()->set_latitude(3000000);
    e->mutable_point()->set_longitude(-1);
    e->set_semi_major_axis(20);
    e->set_semi_minor_axis(10);
    e->set_orientation_angle(45);
    e->set_confidence(68);
    r.mutable_velocity_estimate()->set_velocity_type(emerg::VelocityType_kVelocityTypeHorizontalVelocity);
    // The doubled underscore is right: the field's name is _horizontal, and the accessor puts
    // mutable_ in front of it.
    r.mutable_velocity_estimate()->mutable_velocity()->mutable__horizontal()->set_bearing(90);
    r.mutable_velocity_estimate()->mutable_velocity()->mutable__horizontal()->set_horizontal_speed(5);
    r.set_technology_source(2);
}

void acquisitionAssistance(emerg::GpsAcqAssistance& a) {
    a.set_gps_tow(100);
    // Agrees with the single acquisition element added below. The count is an ordinary field and
    // does not follow the list by itself.
    a.set_nr_of_sats(1);
    emerg::CellTimeAssistance* c = a.mutable_cell_time_assistance();
    c->set_cell_time_assistance_type(emerg::ClsNetworkType_kClsCdmaNetwork);
    c->mutable_cell_time_data()->mutable_eutran_time()->set_physical_cell_id(17);
    c->mutable_cell_time_data()->mutable_cdma_time()->mutable_cdma_tow()->set_int_part(5);
    c->mutable_cell_time_data()->mutable_cdma_time()->mutable_cdma_tow()->set_frac_part(6);
    c->mutable_cell_time_data()->mutable_cdma_time()->set_week_num(2345);
    emerg::GpsAcqElement* e = a.add_acquisition();
    // The setter takes an unsigned number, so -1 goes in as 4294967295, and the fixture has to
    // hold that form.
    e->set_doppler0(static_cast<uint32_t>(-1));
    e->set_doppler_uncer_ext(emerg::GpsDopplerUncMpsExt_kNoInfo);
    e->set_sat_id(12);
    a.set_session_protocol(emerg::SessionProtocol_kSessionCplane);
    a.set_pos_protocol(emerg::PosProtocol_kRrlp);
    a.set_session_id(9);
}

// Turns a typed filler into the type-free MessageMaker that the table stores. T is deduced from
// the filler's parameter, so a table row cannot name a message class that disagrees with its
// filler.
template <typename T> satdtest::MessageMaker make(void (*fill)(T&)) {
    return satdtest::maker<T>(fill);
}

// One row of the table: the fixture's file name, the schema handed to protoc, and the function
// that builds the same message in C++. The schema must be the one that declares the message type.
struct Golden {
    const char* fixture;
    const char* schema;
    satdtest::MessageMaker build;
};

} // namespace

TEST(SatdProtocolGolden, OurBytesAreProtocsBytesBothWays) {
    const Golden cases[] = {
        {"request-start.txt", "SatdProtocol.proto", make(startRequest)},
        {"request-assistance-position.txt", "SatdProtocol.proto", make(assistancePositionRequest)},
        {"request-ltl-info.txt", "SatdProtocol.proto", make(ltlInfoRequest)},
        {"request-supl-init.txt", "SatdProtocol.proto", make(suplInitRequest)},
        {"request-emergency-position.txt", "SatdProtocol.proto", make(emergencyPositionRequest)},
        {"indication-status.txt", "SatdProtocol.proto", make(statusIndication)},
        {"gnss-fix.txt", "GnssTypes.proto", make(fix)},
        {"meas-contents.txt", "GnssMeas.proto", make(measurementContents)},
        {"emergency-position-report.txt", "GnssEmergencyTypes.proto", make(positionReport)},
        {"emergency-acq-assistance.txt", "GnssEmergencyTypes.proto", make(acquisitionAssistance)},
    };
    for (const Golden& g : cases) {
        SCOPED_TRACE(g.fixture);
        const std::string text = pvtest::readFile(std::string(QJ_SATD_PROTO_FIXTURES) + "/" + g.fixture);
        // An empty text would encode to no bytes at all, so there would be nothing to compare.
        ASSERT_FALSE(text.empty());
        const std::unique_ptr<Message> built = g.build();
        // The type name comes from the built message, so the table does not have to repeat it.
        const std::string type = built->GetDescriptor()->full_name();
        const std::string ours = built->SerializeAsString();

        const std::string theirs = protoc("--encode=", type, g.schema, text);
        // Compared as hex so that a failure prints readable bytes.
        EXPECT_EQ(hex(theirs), hex(ours));
        // A plain text comparison: the fixture must have exactly protoc's own layout, including
        // field order, indentation and number format.
        EXPECT_EQ(protoc("--decode=", type, g.schema, ours), text);
        std::unique_ptr<Message> read(built->New());
        ASSERT_TRUE(read->ParseFromString(theirs));
        // Equals also tells a field set to its default from an unset one, which a comparison of
        // getter values would miss.
        EXPECT_TRUE(MessageDifferencer::Equals(*read, *built));
    }
}

TEST(SatdProtocolGolden, ProtocReadsUnknownFieldsWhereWeWriteThem) {
    // An indication type the enum does not know goes out after the known fields, under its own number.
    satd::Indication indication;
    // 08 06 is field 1 with the value 6, and 18 05 is field 3 with the value 5. As 6 is not in the
    // enum it moves to the unknown fields, which reverses the order on output.
    ASSERT_TRUE(indication.ParseFromString(bytes("08 06 18 05")));
    EXPECT_EQ(decodeRaw(indication.SerializeAsString()), "3: 5\n1: 6\n");
    // A repeated field is written one element a tag; a measurement's enum out of range follows the rest.
    satd::Request request;
    request.add_supl_init_vec(0x10);
    request.add_supl_init_vec(0x20);
    // 0x10 and 0x20 print as 16 and 32, under one tag each. The packed form would show a single
    // entry for field 70.
    EXPECT_EQ(decodeRaw(request.SerializeAsString()), "70: 16\n70: 32\n");
    meas::SvInfo sv;
    // 70 07 is field 14 with the value 7. 11 opens field 2 with eight little-endian bytes, here
    // the double 1.0. The input has field 14 first and the output has it last.
    ASSERT_TRUE(sv.ParseFromString(bytes("70 07 11 00 00 00 00 00 00 F0 3F")));
    EXPECT_EQ(decodeRaw(sv.SerializeAsString()), "2: 0x3ff0000000000000\n14: 7\n");
}
