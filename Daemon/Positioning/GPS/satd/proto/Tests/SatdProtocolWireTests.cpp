// The GNSS daemon protocol on the wire, byte for byte: what our messages write, and what they make of
// what arrives (closed enums, packed input, field-number order, unknown fields kept and written last).
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Daemon/Positioning/GPS/satd/proto/Tests/SatdProtocolTestSupport.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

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

// A message as the daemon builds it, its exact bytes and, where given, protoc's schema-less reading of
// them (the numbers and values a peer without our schema sees).
struct BuiltCase {
    const char* name;
    satdtest::MessageMaker make;
    // Hexadecimal pairs, used in both directions: the built message has to write them, and a fresh
    // message has to read them back as the same content.
    const char* wire;
    // Null skips the protoc reading, which starts a program for each case that has one.
    const char* raw = nullptr;
};

// The quality of position of a SUPL INIT: 30 and 0 as accuracy codes, 60 s of age, delay code 3.
void accuracyAndAge(emerg::QoP& q) {
    q.set_is_valid(true);
    q.set_horizontal_accuracy(30);
    // A zero that was set is still written, here as 18 00, because the fields track presence apart
    // from their value. The five fields together take ten bytes: 08 01 10 1E 18 00 20 3C 28 03.
    q.set_vertical_accuracy(0);
    q.set_max_location_age(60);
    q.set_delay(3);
}

} // namespace

TEST(SatdProtocolWire, BuiltMessagesWriteTheseBytesAndReadBackEqual) {
    const BuiltCase cases[] = {
        {"request with only type START",
         satdtest::maker<satd::Request>([](auto& r) { r.set_type(satd::Request::START); }), "18 01"},
        {"supl_init_vec is two field-70 varints, never packed", satdtest::maker<satd::Request>([](auto& r) {
             // The key of field 70 as a varint is 70 * 8 + 0 = 560, more than seven bits can hold,
             // so it takes two bytes, B0 04. It is repeated before each element.
             r.add_supl_init_vec(0x10);
             r.add_supl_init_vec(0x20);
         }),
         "B0 04 10 B0 04 20"},
        {"indication: field 6 before field 9, whatever the order they were set in",
         satdtest::maker<satd::Indication>([](auto& i) {
             // status is field 9 (key 4A) and power_measurement is field 6 (key 32). Field 9 is
             // set first here, yet the bytes start with 32: the field number decides the order,
             // not the order of the calls.
             i.mutable_status()->set_satd_uptime(1);
             i.mutable_power_measurement()->set_status(gnss::PwrMeasurement::WattloggingStatus_kPowerNormal);
         }),
         "32 02 28 01 4A 02 08 01"},
        {"status with one second of uptime",
         satdtest::maker<satd::Status>([](auto& s) { s.set_satd_uptime(1000000000); }), "08 80 94 EB DC 03"},
        {"cntin clock control false but present",
         satdtest::maker<satd::CntinClockControl>([](auto& c) { c.set_enable_cntin_clock(false); }), "08 00"},
        {"empty cntin clock control", satdtest::maker<satd::CntinClockControl>([](auto&) {}), ""},
        {"assistance position time only (field 10)",
         satdtest::maker<satd::InjectAssistancePosition>([](auto& p) { p.set_mach_continuous_time_ns(1); }),
         "50 01"},
        {"start context with the band-13 filter",
         satdtest::maker<satd::StartContext>([](auto& s) { s.set_enablelteband13filter(true); }), "08 01"},
        {"pvtm report with nothing set, although report_pvt reads true",
         satdtest::maker<satd::SetPvtmReport>([](auto&) {}), ""},
        {"pressure samples without any field set, although their fields declare defaults",
         satdtest::maker<satd::SetAssistancePressure>([](auto& p) {
             // A sample with nothing set still counts as an element and goes out as 0A 00; its
             // declared defaults are not written. The second sample has key 15, field 2 with four
             // fixed bytes, and then 1.0f (3F800000) with its low byte first.
             p.add_samples();
             p.add_samples()->set_pressure(1.0f);
         }),
         "0A 00 0A 05 15 00 00 80 3F"},
        {"glo_frequency_number -7 is the zig-zag varint 13",
         satdtest::maker<gnss::SvId>([](auto& s) { s.set_glo_frequency_number(-7); }), "28 0D"},
        {"prn -1 takes ten bytes", satdtest::maker<gnss::SvId>([](auto& s) { s.set_prn(-1); }),
         "10 FF FF FF FF FF FF FF FF FF 01"},
        {"initial params c0", satdtest::maker<satd::LtlInfo::LtlInitialParams>([](auto& p) { p.set_c0(1); }),
         "30 01"},
        {"initial params c5", satdtest::maker<satd::LtlInfo::LtlInitialParams>([](auto& p) { p.set_c5(1); }),
         "08 01"},
        {"ltl info with only success false",
         satdtest::maker<satd::LtlInfo>([](auto& l) { l.set_success(false); }), "08 00"},
        {"measurement whose cn0 is sent as 0 writes field 10",
         satdtest::maker<meas::Measurement>([](auto& m) { m.set_cn0_dbhz(0); }), "55 00 00 00 00"},
        {"beidou conversions are fields 3, 4 and 5 in that order",
         satdtest::maker<meas::BeidouTimeInfo>([](auto& b) {
             // The calls run 5, 3, 4 by field number, the bytes 3, 4, 5. A drift of 0 was set, so
             // it is written as key 19 and eight zero bytes, which gives the conversion its length
             // of 9.
             b.mutable_galileo_time_conversion()->set_drift_ppb(0);
             b.mutable_gps_time_conversion()->set_applicable_time_nanoseconds(1);
             // Calling the mutable_ accessor is enough to make the submessage present. Nothing is
             // set inside, so it is written as 22 00.
             b.mutable_glonass_time_conversion();
         }),
         "1A 02 08 01 22 00 2A 09 19 00 00 00 00 00 00 00 00"},
        {"negative leap second is a ten-byte varint",
         satdtest::maker<meas::LeapSecondChange>([](auto& c) { c.set_new_leap_second(-1); }),
         "10 FF FF FF FF FF FF FF FF FF 01"},
        // A few of the emergency messages, as the emergency positioning tests will take them further.
        {"emergency configuration, both switches false", satdtest::maker<emerg::Configuration>([](auto& c) {
             // False is written once it has been set, so a reader can tell a switch turned off
             // from a switch not mentioned.
             c.set_vesper_enabled(false);
             c.set_early_return_enabled(false);
         }),
         "08 00 10 00"},
        {"session info", satdtest::maker<emerg::SessionInfo>([](auto& s) {
             s.set_session_protocol(emerg::SessionProtocol_kSessionCplane);
             s.set_pos_protocol(emerg::PosProtocol_kLpp);
             // 300 is 2 * 128 + 44. The low seven bits go first with the continuation bit on, 44 +
             // 128 = AC, and then 02.
             s.set_session_id(300);
         }),
         "08 02 10 04 18 AC 02"},
        {"SUPL session status", satdtest::maker<emerg::SessionStatus>([](auto& s) {
             s.set_session_id(5);
             s.set_status(emerg::Status_kSuplEndReceived);
             // kNone is a member with the value 1, so it travels as 20 01. Field 2 is not set and
             // leaves no trace between 08 05 and 18 1F.
             s.set_end_cause(emerg::EndCause_kNone);
         }),
         "08 05 18 1F 20 01"},
        {"summary report latitude",
         satdtest::maker<emerg::SummaryReport>([](auto& s) { s.set_latitude_degrees(37.5); }),
         "09 00 00 00 00 00 C0 42 40"},
        {"summary report two-byte keys", satdtest::maker<emerg::SummaryReport>([](auto& s) {
             // Field 16 is the first whose key needs two bytes: 16 * 8 = 128, written as 80 01.
             // The fields here are 16 to 19, so their keys are 80 01, 88 01, 90 01 and 98 01.
             s.set_vesper_enabled(true);
             s.set_vesper_injected(false);
             // 2^40 has five groups of seven zero bits below its top group, which holds 2^5 = 32.
             // That gives five times 80 and then 20.
             s.set_assistance_used(uint64_t(1) << 40);
             s.set_session_id(1);
         }),
         "80 01 01 88 01 00 90 01 80 80 80 80 80 20 98 01 01"},
        {"LTE location id", satdtest::maker<emerg::LocationId>([](auto& l) {
             l.set_cell_type(emerg::CellType_kLTE);
             // The pointer leads into the element the location id owns, so filling it in fills the
             // list entry. The ten fields set below take 23 bytes, the 17 after key 12.
             emerg::LteCellInfo* c = l.add_lte_cell_info_vect();
             c->set_is_serving_cell(true);
             c->set_mcc(310);
             c->set_mnc(410);
             c->set_tac(1);
             c->set_cellid(2);
             c->set_pci(3);
             c->set_rsrp(50);
             c->set_rsrq(20);
             c->set_ta(0);
             // 5230 is 40 * 128 + 110, so the low group goes out as EE (110 + 128) and the high
             // one as 28.
             c->set_dlearfcn(5230);
         }),
         "08 06 12 17 08 01 10 B6 02 18 9A 03 20 01 28 02 30 03 38 32 40 14 48 00 50 EE 28"},
        {"acquisition doppler0 -1 as the 32-bit two's complement",
         satdtest::maker<emerg::GpsAcqElement>([](auto& a) { a.set_doppler0(static_cast<uint32_t>(-1)); }),
         "10 FF FF FF FF 0F"},
        {"ephemeris toe and reserved4 take two-byte keys", satdtest::maker<emerg::GpsEphemeris>([](auto& e) {
             e.set_toe(1);
             // The key bytes 90 02 stand for 16 + 2 * 128 = 272, which is 34 * 8: the field number
             // is 34. The value 2 is the byte after them.
             e.set_reserved4(2);
         }),
         "80 01 01 90 02 02"},
        {"control-plane context with both switches false", satdtest::maker<emerg::CplaneContext>([](auto& c) {
             // Both calls reach the same config, since the second mutable_ call returns the
             // submessage the first one made. It appears once, with a length of 4.
             c.mutable_config()->set_vesper_enabled(false);
             c.mutable_config()->set_early_return_enabled(false);
         }),
         "0A 04 08 00 10 00"},
        {"emergency configuration, both switches true", satdtest::maker<emerg::Configuration>([](auto& c) {
             c.set_vesper_enabled(true);
             c.set_early_return_enabled(true);
         }),
         "08 01 10 01", "1: 1\n2: 1\n"},
        {"UTRAN cell time with the largest 32-bit least significant part",
         satdtest::maker<emerg::ClsUtranCellTime>([](auto& t) {
             t.mutable_utran_gps_timing_cell_frames()->set_ms_part(1);
             // The largest uint32 takes five varint bytes, FF FF FF FF 0F, because 32 bits fill
             // four groups of seven and leave four bits over. With its key and the ms_part field
             // the inner message is 8 bytes long.
             t.mutable_utran_gps_timing_cell_frames()->set_ls_part(4294967295u);
             // 4095 is 31 * 128 + 127 and becomes FF 1F; 511 below is 3 * 128 + 127 and becomes FF
             // 03.
             t.set_ref_cell_sfn(4095);
             t.set_ref_cell_psc(511);
             t.set_round_trip_time(0);
             t.set_modem_state(emerg::ClsModemState_kClsCellDch);
         }),
         "0A 08 08 01 10 FF FF FF FF 0F 10 FF 1F 18 FF 03 20 00 28 02",
         "1 {\n  1: 1\n  2: 4294967295\n}\n2: 4095\n3: 511\n4: 0\n5: 2\n"},
        {"plmn with a three-digit mnc", satdtest::maker<emerg::Plmn>([](auto& p) {
             p.set_mcc(310);
             p.set_mnc(410);
             // This field is a number and not a boolean: it takes the count-like value 1 and is
             // written as 18 01 after the two codes.
             p.set_three_digit_mnc(1);
         }),
         "08 B6 02 10 9A 03 18 01", "1: 310\n2: 410\n3: 1\n"},
        // The device writes every field of a position request, zeros included; the record's method and
        // protocol 0 are MethodType_kMethodMsassisted and PosProtocol_kRrlp, both 2.
        {"position request of an all-zero record carries all sixteen fields",
         satdtest::maker<emerg::PositionRequest>([](auto& r) {
             r.set_interval(0);
             // The method is written as 10 02 and the protocol further down as 78 02; the other
             // fourteen fields carry 0.
             r.set_method(emerg::MethodType_kMethodMsassisted);
             r.set_response_time(0);
             r.set_horizontal_accuracy(0);
             r.set_velocity_requested(0);
             r.set_horizontal_confidence(0);
             r.set_vertical_accuracy(0);
             r.set_vertical_confidence(0);
             r.set_vertical_requested(0);
             r.set_assistance_availability(0);
             r.set_requested_gnss(0);
             r.set_loc_cordinate_type_allowed(0);
             r.set_velocity_types(0);
             r.set_report_amount(0);
             r.set_pos_protocol(emerg::PosProtocol_kRrlp);
             // Field 16 needs the two-byte key 80 01, so the message ends in three bytes where the
             // fifteen fields before it take two each, 33 bytes in total.
             r.set_session_id(0);
         }),
         "08 00 10 02 18 00 20 00 28 00 30 00 38 00 40 00 48 00 50 00 58 00 60 00 68 00 70 00 78 02 80 01 00",
         "1: 0\n2: 2\n3: 0\n4: 0\n5: 0\n6: 0\n7: 0\n8: 0\n9: 0\n10: 0\n11: 0\n12: 0\n13: 0\n14: 0\n15: "
         "2\n16: 0\n"},
        {"position request session id 0xFFFFFFFF is a five-byte varint",
         satdtest::maker<emerg::PositionRequest>([](auto& r) { r.set_session_id(0xFFFFFFFFu); }),
         "80 01 FF FF FF FF 0F", "16: 4294967295\n"},
        {"summary report time to first fix and a negative technology source",
         satdtest::maker<emerg::SummaryReport>([](auto& s) {
             s.set_ttff_seconds(12.25);
             // A negative int32 is sign-extended to 64 bits before it is written, hence ten bytes.
             // Without the schema protoc can't know the sign and prints the same bits as
             // 18446744073709551615.
             s.set_technology_source(-1);
         }),
         "31 00 00 00 00 00 80 28 40 38 FF FF FF FF FF FF FF FF FF 01",
         "6: 0x4028800000000000\n7: 18446744073709551615\n"},
        {"quality of position", satdtest::maker<emerg::QoP>(accuracyAndAge), "08 01 10 1E 18 00 20 3C 28 03",
         "1: 1\n2: 30\n3: 0\n4: 60\n5: 3\n"},
        {"IPv4 platform address, one tag a byte", satdtest::maker<emerg::SLPAddress>([](auto& a) {
             a.set_is_valid(true);
             a.set_slp_address_type(emerg::SLPAddressType_kIpV4);
             // The address is a repeated number and not a byte string, so each part has its own
             // key 20. Parts from 128 up need two bytes: 192 goes out as C0 01.
             for (uint32_t b : {192u, 0u, 2u, 1u})
                 a.add__ipaddress(b);
         }),
         "08 01 10 02 20 C0 01 20 00 20 02 20 01", "1: 1\n2: 2\n4: 192\n4: 0\n4: 2\n4: 1\n"},
        {"decoded SUPL INIT", satdtest::maker<emerg::Init>([](auto& i) {
             i.set_pos_method(emerg::PositionMethod_kAgps_SetAssisted);
             // The same filler as in the quality of position case above, so the ten bytes after 12
             // 0A are exactly that case's bytes.
             accuracyAndAge(*i.mutable_qop());
             // The notification is field 4. Field 3 stays unset, so key 22 follows the quality of
             // position directly.
             i.mutable_notification()->set_is_valid(true);
             i.mutable_notification()->set_emergency_call_location_present(true);
         }),
         "08 02 12 0A 08 01 10 1E 18 00 20 3C 28 03 22 04 08 01 10 01",
         "1: 2\n2 {\n  1: 1\n  2: 30\n  3: 0\n  4: 60\n  5: 3\n}\n4 {\n  1: 1\n  2: 1\n}\n"},
        {"SUPL context with every field set, the empty ones included",
         satdtest::maker<emerg::SuplContext>([](auto& c) {
             // 7275 is 56 * 128 + 107, written as EB 38.
             c.set_supl_port(7275);
             c.set_supl_server("");
             c.set_enable_msa(false);
             c.set_imsi("");
             c.mutable_config()->set_vesper_enabled(true);
             c.mutable_config()->set_early_return_enabled(false);
             c.set_nsuuid("");
         }),
         "08 EB 38 12 00 18 00 22 00 2A 04 08 01 10 00 32 00",
         "1: 7275\n2: \"\"\n3: 0\n4: \"\"\n5 {\n  1: 1\n  2: 0\n}\n6: \"\"\n"},
        {"GSM location id with its false and zero fields written",
         satdtest::maker<emerg::LocationId>([](auto& l) {
             l.set_cell_type(emerg::CellType_kGSM);
             emerg::GsmCellInfo* c = l.add_gsm_cell_info_vect();
             // The serving flag, area code and cell id are zero and still written. With the two
             // codes that makes five fields of two bytes, the length 0A after key 1A.
             c->set_is_serving_cell(false);
             c->set_mcc(1);
             c->set_mnc(1);
             c->set_lac(0);
             c->set_cellid(0);
         }),
         "08 02 1A 0A 08 00 10 01 18 01 20 00 28 00",
         "1: 2\n3 {\n  1: 0\n  2: 1\n  3: 1\n  4: 0\n  5: 0\n}\n"},
        {"location id without cells",
         satdtest::maker<emerg::LocationId>([](auto& l) { l.set_cell_type(emerg::CellType_kUnavailable); }),
         "08 01"},
        {"LTE timing advance -1 takes ten bytes",
         satdtest::maker<emerg::LteCellInfo>([](auto& c) { c.set_ta(-1); }),
         "48 FF FF FF FF FF FF FF FF FF 01"},
        {"position report with only its result", satdtest::maker<emerg::PositionReport>([](auto& r) {
             r.set_result(emerg::ErrorCodes_kErrorNotEnoughSats);
         }),
         "08 03"},
        {"position report response type -1 takes ten bytes",
         satdtest::maker<emerg::PositionReport>([](auto& r) { r.set_response_type(-1); }),
         "10 FF FF FF FF FF FF FF FF FF 01"},
        {"an ellipse estimate that also carries a point keeps both",
         satdtest::maker<emerg::LocEstimate>([](auto& e) {
             // The shape type is a separate field beside the shapes. Setting it neither picks nor
             // clears one of them.
             e.set_shape_type(emerg::ShapeType_kShapeTypePointUncertainEllipse);
             e.mutable_shape()->mutable_point_uncertain_ellipse()->set_confidence(68);
             // The shapes are not alternatives that replace each other: setting the point leaves
             // the ellipse in place. The ellipse is written as 12 02 28 44 (68 is 44) and the
             // point as 2A 02 08 01, together the 8 bytes of the shape.
             e.mutable_shape()->mutable_ellipsoid_point()->set_latitude(1);
         }),
         "08 03 12 08 12 02 28 44 2A 02 08 01"},
        {"GPS doppler -5 takes ten bytes",
         satdtest::maker<emerg::GpsMeasurementElement>([](auto& m) { m.set_doppler(-5); }),
         "08 FB FF FF FF FF FF FF FF FF 01"},
        {"UTRAN GANSS timing 2^40 is a six-byte varint",
         satdtest::maker<emerg::UtranGanssTimeMeasured>(
             [](auto& t) { t.set_utran_timing_of_cell_frames(uint64_t(1) << 40); }),
         "08 80 80 80 80 80 20", "1: 1099511627776\n"},
        {"E-UTRAN frame drift -64",
         satdtest::maker<emerg::ClsEutranCell>([](auto& c) { c.set_frame_drift(-64); }),
         "48 C0 FF FF FF FF FF FF FF FF 01"},
        {"fine-time assistance with both cell times", satdtest::maker<emerg::CellFTAssistance>([](auto& f) {
             f.set_result(gnss::kSuccess);
             f.set_network_type(emerg::ClsNetworkType_kClsCdmaNetwork);
             // Two cell times of different networks sit side by side in one message, and neither
             // has to match the network type set above.
             f.mutable_cell_time()->mutable_eutran_time()->set_physical_cell_id(17);
             // 2345 is 18 * 128 + 41, so the week becomes A9 12. The cell time is then 4 bytes for
             // the first entry and 5 for the second, the length 09.
             f.mutable_cell_time()->mutable_cdma_time()->set_week_num(2345);
         }),
         "08 01 10 05 1A 09 0A 02 08 11 12 03 10 A9 12"},
        {"fine-time assistance request", satdtest::maker<emerg::CellFTAssistanceRequest>([](auto& r) {
             r.set_network_type(emerg::ClsNetworkType_kClsEutranNetwork);
         }),
         "08 03"},
        {"reference location with a negative longitude",
         satdtest::maker<emerg::ReferenceLocation>([](auto& r) { r.set_longitude(-1); }),
         "28 FF FF FF FF FF FF FF FF FF 01"},
        {"ephemeris af0 -1 takes ten bytes",
         satdtest::maker<emerg::GpsEphemeris>([](auto& e) { e.set_ephem_af0(-1); }),
         "08 FF FF FF FF FF FF FF FF FF 01"},
        {"emergency configuration with the false and empty values written",
         satdtest::maker<emerg::EmergConfig>([](auto& e) {
             e.set_vesper_enabled(false);
             e.set_imsi("");
             // The field numbers belong to the message that declares them. In cplane_config this
             // switch is field 1 and gives 08 00, while in emerg::Configuration the switch of the
             // same name is field 2.
             e.mutable_cplane_config()->set_early_return_enabled(false);
             // Three set fields of two bytes each make the length 06 after key 22, although none
             // of them carries a value other than zero or empty.
             e.mutable_supl_config()->set_supl_port(0);
             e.mutable_supl_config()->set_supl_server("");
             e.mutable_supl_config()->set_enable_msa(false);
         }),
         "08 00 12 00 1A 02 08 00 22 06 08 00 12 00 18 00"},
    };
    for (const BuiltCase& c : cases) {
        // The trace adds the case name to each failure reported in this pass, as the lines below
        // are the same for the whole table.
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Message> built = c.make();
        const std::string wire = built->SerializeAsString();
        // Both sides are compared as text, so a failure shows readable pairs. The table therefore
        // needs upper case and single blanks, the form hex() gives.
        EXPECT_EQ(hex(wire), c.wire);
        EXPECT_EQ(built->ByteSizeLong(), wire.size());
        if (c.raw) {
            // decodeRaw exists when QJ_PROTOC is defined, so this test needs the build to name a
            // protoc. It reads the bytes just written, not the text of the table.
            EXPECT_EQ(decodeRaw(wire), c.raw);
        }
        // New() on the built message gives an empty message of the same concrete type, so the loop
        // needs no knowledge of the types in the table.
        std::unique_ptr<Message> read(built->New());
        // The bytes come from the table and not from the writer, so a mistake made alike in
        // writing and reading can't cancel itself out. ASSERT_TRUE leaves the whole test; the
        // cases after a failed parse do not run.
        ASSERT_TRUE(read->ParseFromString(bytes(c.wire)));
        EXPECT_TRUE(MessageDifferencer::Equals(*read, *built));
        // A field number or wire type in the table that the schema doesn't know would still parse,
        // but would land here as an unknown field.
        EXPECT_EQ(read->GetReflection()->GetUnknownFields(*read).field_count(), 0);
    }
}

namespace {

// Bytes from the GNSS daemon, what the message makes of them, and what it writes again.
struct ArrivingCase {
    const char* name;
    // A reference to the type's default instance. That object lives as long as the program, so the
    // table can refer to it without owning it; the loop makes its own message from it with New().
    const Message& prototype;
    const char* in;
    // Runs on the parsed message before it is written again.
    std::function<void(const Message&)> check;
    // Differs from the input where the message reorders fields, unpacks a list or normalizes a
    // value.
    const char* out;
};

template <typename T> std::function<void(const Message&)> expect(std::function<void(const T&)> check) {
    // The cast is unchecked, so T has to be the type of the case's prototype. Naming T at the call
    // also lets the cases pass lambdas with an auto& parameter. An ASSERT inside such a lambda
    // returns from the lambda alone, and the comparison of the written bytes still follows.
    return [check](const Message& m) { check(static_cast<const T&>(m)); };
}

// The single unknown field the message keeps, as (number, varint value).
std::pair<int, uint64_t> onlyUnknownVarint(const Message& m) {
    const google::protobuf::UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
    // EXPECT and not ASSERT, because the fatal form can't be used in a function that returns a
    // value.
    EXPECT_EQ(unknown.field_count(), 1);
    // field(0) may be read when there is a field at all, and varint() when it holds a varint, so
    // the count is tested first. The pair {0, 0} can't match a case by chance, as field numbers
    // start at 1.
    if (unknown.field_count() != 1 || unknown.field(0).type() != google::protobuf::UnknownField::TYPE_VARINT)
        return {0, 0};
    return {unknown.field(0).number(), unknown.field(0).varint()};
}

} // namespace

TEST(SatdProtocolWire, ArrivingBytesReadAsTheProtocolSaysAndWriteAgain) {
    using P = std::pair<int, uint64_t>;
    const ArrivingCase cases[] = {
        {"packed supl_init_vec reads as two elements", satd::Request::default_instance(), "B2 04 02 10 20",
         expect<satd::Request>([](auto& r) {
             // B2 04 is field 70 as length-delimited data (70 * 8 + 2 = 562), followed by the
             // length 2 and the two values. The parser takes this form for a list declared
             // unpacked, and writing returns to one key per element. The size is asserted before
             // the elements are indexed.
             ASSERT_EQ(r.supl_init_vec_size(), 2);
             EXPECT_EQ(r.supl_init_vec(0), 0x10u);
             EXPECT_EQ(r.supl_init_vec(1), 0x20u);
         }),
         "B0 04 10 B0 04 20"},
        {"indication type 6 is no type and goes out after the known fields",
         satd::Indication::default_instance(), "08 06 18 05", expect<satd::Indication>([](auto& i) {
             // 6 lies in the gap between the members 0 to 5 and 9 to 23. The parser doesn't reject
             // the message: it leaves the type unset and keeps the number as an unknown field.
             EXPECT_FALSE(i.has_type());
             EXPECT_EQ(i.type(), satd::Indication::PROTOBUF_DEFAULT);
             EXPECT_EQ(i.mach_continuous_time_ns(), 5u);
             // The number survives as field 1 with value 6. It came first and goes out last, 18 05
             // before 08 06, so reading and writing is not byte-identical for such input.
             EXPECT_EQ(onlyUnknownVarint(i), P(1, 6));
         }),
         "18 05 08 06"},
        {"indication type -1 is kept as the ten-byte varint it came as", satd::Indication::default_instance(),
         "08 FF FF FF FF FF FF FF FF FF 01 18 05", expect<satd::Indication>([](auto& i) {
             EXPECT_FALSE(i.has_type());
             // The unknown field stores the 64-bit varint as read, so -1 appears as all 64 bits
             // set.
             EXPECT_EQ(onlyUnknownVarint(i), P(1, ~uint64_t(0)));
         }),
         "18 05 08 FF FF FF FF FF FF FF FF FF 01"},
        // Kept as the value read, so the 32-bit form goes out in five bytes (docs/SatdProtocol.md).
        {"indication type -1 in its 32-bit form is kept as five bytes", satd::Indication::default_instance(),
         "08 FF FF FF FF 0F", expect<satd::Indication>([](auto& i) {
             EXPECT_FALSE(i.has_type());
             // The same five bytes would be -1 when cut to 32 bits, but the stored value is
             // 4294967295. Extending its sign would turn five bytes into ten on the way out.
             EXPECT_EQ(onlyUnknownVarint(i), P(1, 0xFFFFFFFFu));
         }),
         "08 FF FF FF FF 0F"},
        {"a group under a length-delimited number is kept whole and goes out last",
         satd::Indication::default_instance(), "33 08 07 34 08 01", expect<satd::Indication>([](auto& i) {
             // 33 opens a group with number 6 (6 * 8 + 3) and 34 closes it. power_measurement is
             // number 6 too but expects key 32, so the wire type decides that this is not that
             // field.
             EXPECT_FALSE(i.has_power_measurement());
             EXPECT_EQ(i.type(), satd::Indication::PVTM);
             // onlyUnknownVarint doesn't fit here: the unknown field is a group, so its type is
             // checked by hand.
             const google::protobuf::UnknownFieldSet& unknown = i.GetReflection()->GetUnknownFields(i);
             ASSERT_EQ(unknown.field_count(), 1);
             EXPECT_EQ(unknown.field(0).number(), 6);
             EXPECT_EQ(unknown.field(0).type(), google::protobuf::UnknownField::TYPE_GROUP);
         }),
         "08 01 33 08 07 34"},
        {"empty response", satd::Response::default_instance(), "", expect<satd::Response>([](auto& r) {
             EXPECT_EQ(r.request_type(), 0);
             EXPECT_EQ(r.mach_continuous_time_ns(), 0u);
             EXPECT_EQ(r.result_code(), 0);
             // The getters above return 0 for fields that were not sent. Just the has_ calls tell
             // that apart from a 0 on the wire.
             EXPECT_FALSE(r.has_request_type() || r.has_mach_continuous_time_ns() || r.has_result_code());
         }),
         ""},
        {"decode result 3 is not a member", satd::Indication::default_instance(), "A8 03 03",
         expect<satd::Indication>([](auto& i) {
             // The members are 0, 1, 2 and 4, so 3 is a hole inside the range, and a check of the
             // lowest and highest value alone would let it through.
             EXPECT_FALSE(i.has_supl_init_decode_result());
             EXPECT_EQ(i.supl_init_decode_result(), satd::SuplInit_None);
             // The key A8 03 is 40 + 3 * 128 = 424, which is 53 * 8, hence the number 53.
             EXPECT_EQ(onlyUnknownVarint(i), P(53, 3));
         }),
         "A8 03 03"},
        {"decode result 4 is the time-out", satd::Indication::default_instance(), "A8 03 04",
         expect<satd::Indication>([](auto& i) {
             EXPECT_TRUE(i.has_supl_init_decode_result());
             EXPECT_EQ(i.supl_init_decode_result(), satd::SuplInit_Timeout);
         }),
         "A8 03 04"},
        {"exception type 5", satd::Exception::default_instance(), "08 05 10 07",
         expect<satd::Exception>([](auto& e) {
             EXPECT_FALSE(e.has_type());
             // With the type unset the getter gives kUnknown, so a caller that has to notice a
             // foreign type must ask has_type().
             EXPECT_EQ(e.type(), satd::Exception::kUnknown);
             EXPECT_EQ(e.payload(), 7);
         }),
         "10 07 08 05"},
        {"mount state 0 is not a member", satd::SetAssistanceMountState::default_instance(), "10 00",
         expect<satd::SetAssistanceMountState>([](auto& s) {
             // Zero gets no special treatment. It is not a member of this enum, so 10 00 leaves
             // the field unset and the getter returns the default, whose value is 4.
             EXPECT_FALSE(s.has_mount_state());
             EXPECT_EQ(s.mount_state(), gnss::DMS_PROTOBUF_DEFAULT);
         }),
         "10 00"},
        {"signal environment 7 is not a member", satd::SetAssistanceSignalEnvironment::default_instance(),
         "08 07", expect<satd::SetAssistanceSignalEnvironment>([](auto& s) {
             EXPECT_FALSE(s.has_signal_environment_type());
             EXPECT_EQ(s.signal_environment_type(), gnss::SIGNAL_ENV_PROTOBUF_DEFAULT);
         }),
         "08 07"},
        {"cntin status 7", satd::CntinStatusMessage::default_instance(), "08 07",
         expect<satd::CntinStatusMessage>([](auto& s) {
             EXPECT_FALSE(s.has_status());
             EXPECT_EQ(s.status(), satd::CntinStatus_PROTOBUF_DEFAULT);
             EXPECT_EQ(onlyUnknownVarint(s), P(1, 7));
         }),
         "08 07"},
        {"ltl info type 5", satd::LtlInfo::default_instance(), "18 05 08 01",
         expect<satd::LtlInfo>([](auto& l) {
             // The bad info type arrives before success and does not stop the parse: the field
             // after it is read as usual.
             EXPECT_TRUE(l.success());
             EXPECT_FALSE(l.has_info_type());
             EXPECT_EQ(onlyUnknownVarint(l), P(3, 5));
         }),
         "08 01 18 05"},
        {"ltl info request type 5", satd::LtlInfoRequest::default_instance(), "08 05",
         expect<satd::LtlInfoRequest>([](auto& l) {
             EXPECT_FALSE(l.has_info_type());
             EXPECT_EQ(l.info_type(), satd::LtlInfoType_PROTOBUF_DEFAULT);
         }),
         "08 05"},
        {"packed and unpacked s_curve_val append in read order",
         satd::LtlInfo::LtlLutParams::default_instance(), "18 01 1A 02 02 03 18 04",
         expect<satd::LtlInfo::LtlLutParams>([](auto& p) {
             // One list from three pieces: 18 01 gives 1, the packed 1A 02 02 03 gives 2 and 3,
             // and 18 04 gives 4. Both forms append to the same list, so the order of arrival is
             // the order of the elements.
             ASSERT_EQ(p.s_curve_val_size(), 4);
             for (int i = 0; i < 4; ++i)
                 EXPECT_EQ(p.s_curve_val(i), i + 1);
         }),
         "18 01 18 02 18 03 18 04"},
        {"multipath indicator 5", meas::Measurement::default_instance(), "58 05 55 00 00 80 3F",
         expect<meas::Measurement>([](auto& m) {
             EXPECT_FALSE(m.has_multipath_indicator());
             EXPECT_EQ(m.multipath_indicator(), meas::MULTIPATH_INDICATOR_PROTOBUF_DEFAULT);
             // The bytes 00 00 80 3F are exactly 1.0f, so comparing for equality is sound here.
             EXPECT_EQ(m.cn0_dbhz(), 1.0f);
             EXPECT_EQ(onlyUnknownVarint(m), P(11, 5));
         }),
         "55 00 00 80 3F 58 05"},
        {"cn0 sent as a varint is unknown field 10", meas::Measurement::default_instance(), "50 07",
         expect<meas::Measurement>([](auto& m) {
             // The field is declared with four fixed bytes, key 55. Key 50 has the same number 10
             // but says varint, so the value is kept as unknown and not converted.
             EXPECT_FALSE(m.has_cn0_dbhz());
             EXPECT_EQ(onlyUnknownVarint(m), P(10, 7));
         }),
         "50 07"},
        {"band 11", meas::SyncState::default_instance(), "08 0B 12 02 08 01",
         expect<meas::SyncState>([](auto& s) {
             EXPECT_FALSE(s.has_band());
             // The lock sits in another field, gps_l1, and is read although the band is unusable.
             // A reader that relies on the band alone would miss it.
             EXPECT_TRUE(s.gps_l1().code_lock());
             EXPECT_EQ(onlyUnknownVarint(s), P(1, 11));
         }),
         "12 02 08 01 08 0B"},
        {"integrity health 7", meas::SvInfo::default_instance(), "70 07", expect<meas::SvInfo>([](auto& s) {
             EXPECT_FALSE(s.has_integrity_health());
             EXPECT_EQ(onlyUnknownVarint(s), P(14, 7));
         }),
         "70 07"},
        {"leap second change knowledge 9", meas::LeapSecondInfo::default_instance(), "10 09 08 12",
         expect<meas::LeapSecondInfo>([](auto& l) {
             EXPECT_FALSE(l.has_change_knowledge());
             // 12 in hexadecimal is 18. The known field arrives second and is written first.
             EXPECT_EQ(l.current_leap_second(), 18u);
             EXPECT_EQ(onlyUnknownVarint(l), P(2, 9));
         }),
         "08 12 10 09"},
        {"glonass slot source 7", meas::GlonassSlotInfo::default_instance(), "10 07",
         expect<meas::GlonassSlotInfo>([](auto& g) {
             EXPECT_FALSE(g.has_slot_source());
             EXPECT_EQ(onlyUnknownVarint(g), P(2, 7));
         }),
         "10 07"},
        {"a varint under glonass extension number 3 goes out after field 4",
         meas::GlonassTimeInfo::default_instance(), "18 07 08 01 10 02 22 02 08 05",
         expect<meas::GlonassTimeInfo>([](auto& g) {
             // 18 07 carries number 3, which no known field of this message takes as a varint.
             // Numbers 1, 2 and 4 are read around it.
             EXPECT_EQ(g.four_week_period(), 1u);
             EXPECT_EQ(g.day(), 2u);
             EXPECT_EQ(g.gps_time_conversion().collection_time_nanoseconds(), 5u);
             EXPECT_EQ(onlyUnknownVarint(g), P(3, 7));
             // The unknown number 3 doesn't make the message count as incomplete.
             EXPECT_TRUE(g.IsInitialized());
         }),
         "08 01 10 02 22 02 08 05 18 07"},
        {"an empty measurement", meas::Measurement::default_instance(), "",
         expect<meas::Measurement>([](auto& m) {
             EXPECT_FALSE(m.has_sv_time());
             // Reading through an absent submessage gives its default instance and creates
             // nothing, so the message still writes no bytes afterwards.
             EXPECT_FALSE(m.sv_time().has_time_nanoseconds());
             EXPECT_EQ(m.sv_time().time_nanoseconds(), 0.0);
         }),
         ""},
        {"summary error code 40 is kept", emerg::SummaryReport::default_instance(), "78 28 98 01 01",
         expect<emerg::SummaryReport>([](auto& s) {
             // 28 in hexadecimal is 40, not a member of the error codes. Key 78 is field 15; the
             // session id in field 19 is written before it.
             EXPECT_FALSE(s.has_error_code());
             EXPECT_EQ(s.error_code(), emerg::SessionErrorCode_PROTOBUF_DEFAULT);
         }),
         "98 01 01 78 28"},
        {"invalid elements of a repeated enum are kept apart",
         emerg::GanssAssistanceRequest::default_instance(), "18 05 18 07 18 01",
         expect<emerg::GanssAssistanceRequest>([](auto& g) {
             // The list elements 5, 7 and 1 arrive, and 7 is no member. The two valid ones close
             // up to indexes 0 and 1.
             ASSERT_EQ(g.ganss_time_req_pref_info_array_size(), 2);
             EXPECT_EQ(g.ganss_time_req_pref_info_array(0), emerg::LcsGanssId_kLcsGanssIdGlonass);
             EXPECT_EQ(g.ganss_time_req_pref_info_array(1), emerg::LcsGanssId_kLcsGanssIdGalileo);
             // Where the 7 stood in the list is lost: it goes out after both valid elements, 18 05
             // 18 01 18 07, so a peer with a larger enum sees a different order than was sent.
             EXPECT_EQ(onlyUnknownVarint(g), P(3, 7));
         }),
         "18 05 18 01 18 07"},
        {"packed IPv4 address", emerg::SLPAddress::default_instance(), "08 01 10 02 22 05 C0 01 00 02 01",
         expect<emerg::SLPAddress>([](auto& a) { EXPECT_EQ(a._ipaddress_size(), 4); }),
         "08 01 10 02 20 C0 01 20 00 20 02 20 01"},
        {"a boolean varint 2 reads true and writes 1", emerg::EmergConfig::default_instance(), "08 02",
         expect<emerg::EmergConfig>([](auto& e) { EXPECT_TRUE(e.vesper_enabled()); }), "08 01"},
        {"session protocol 9 is no protocol and goes out after the session id",
         emerg::SessionInfo::default_instance(), "08 09 18 07", expect<emerg::SessionInfo>([](auto& i) {
             EXPECT_FALSE(i.has_session_protocol());
             EXPECT_EQ(i.session_protocol(), emerg::SessionProtocol_PROTOBUF_DEFAULT);
             EXPECT_EQ(i.session_id(), 7u);
             // Even a field with a low number goes behind the known ones once it is unknown, here
             // number 1 behind number 3.
             EXPECT_EQ(onlyUnknownVarint(i), P(1, 9));
         }),
         "18 07 08 09"},
        {"position request method 7 goes out after field 16", emerg::PositionRequest::default_instance(),
         "10 07 80 01 05", expect<emerg::PositionRequest>([](auto& r) {
             EXPECT_FALSE(r.has_method());
             EXPECT_EQ(r.method(), emerg::MethodType_PROTOBUF_DEFAULT);
             // The key 80 01 is field 16, the highest number the position request case above sets,
             // and the unknown method is still written after it.
             EXPECT_EQ(r.session_id(), 5u);
             EXPECT_EQ(onlyUnknownVarint(r), P(2, 7));
         }),
         "80 01 05 10 07"},
        {"SUPL status 40 is kept", emerg::SessionStatus::default_instance(), "18 28 08 05",
         expect<emerg::SessionStatus>([](auto& st) {
             EXPECT_FALSE(st.has_status());
             EXPECT_EQ(st.status(), emerg::Status_PROTOBUF_DEFAULT);
             EXPECT_EQ(onlyUnknownVarint(st), P(3, 40));
         }),
         "08 05 18 28"},
        {"a SUPL INIT without its version-2 extension reads an empty one", emerg::Init::default_instance(),
         "08 02", expect<emerg::Init>([](auto& i) {
             EXPECT_FALSE(i.has_supl_initv2_extension());
             // Two levels of absent submessage are read here. The const getters return default
             // instances, so has_supl_initv2_extension() stays false and the output is 08 02
             // alone.
             EXPECT_FALSE(i.supl_initv2_extension().e_slpaddress().is_valid());
             EXPECT_EQ(i.supl_initv2_extension().trigger_type(), emerg::TriggerType_PROTOBUF_DEFAULT);
         }),
         "08 02"},
        {"position report result 9 goes out after field 8", emerg::PositionReport::default_instance(),
         "08 09 40 02", expect<emerg::PositionReport>([](auto& r) {
             EXPECT_FALSE(r.has_result());
             EXPECT_EQ(r.result(), emerg::ErrorCodes_PROTOBUF_DEFAULT);
             // A report can carry other fields while its result is unreadable, so result()
             // returning the default doesn't mean that the report is empty.
             EXPECT_EQ(r.technology_source(), 2);
             EXPECT_EQ(onlyUnknownVarint(r), P(1, 9));
         }),
         "40 02 08 09"},
        {"shape type 9 goes out after the shapes", emerg::LocEstimate::default_instance(),
         "08 09 12 02 40 01", expect<emerg::LocEstimate>([](auto& e) {
             EXPECT_FALSE(e.has_shape_type());
             EXPECT_EQ(e.shape_type(), emerg::ShapeType_PROTOBUF_DEFAULT);
             // The shape is read whole although the type that should name it is unset.
             EXPECT_EQ(e.shape().no_location(), 1u);
             EXPECT_EQ(onlyUnknownVarint(e), P(1, 9));
         }),
         "12 02 40 01 08 09"},
        {"shape type 0 is a member and stored", emerg::LocEstimate::default_instance(), "08 00",
         expect<emerg::LocEstimate>([](auto& e) { EXPECT_TRUE(e.has_shape_type()); }), "08 00"},
        {"GANSS multipath 6 goes out after field 9", emerg::GanssMeasurementElement::default_instance(),
         "28 06 48 01", expect<emerg::GanssMeasurementElement>([](auto& m) {
             EXPECT_FALSE(m.has_multi_path());
             EXPECT_EQ(m.adr(), 1u);
             EXPECT_EQ(onlyUnknownVarint(m), P(5, 6));
         }),
         "48 01 28 06"},
        {"GANSS time measured type 6 goes out after field 2",
         emerg::GanssTimeMeasuredParams::default_instance(), "08 06 12 00",
         expect<emerg::GanssTimeMeasuredParams>([](auto& t) {
             EXPECT_FALSE(t.has_ganss_time_measured_type());
             EXPECT_EQ(t.ganss_time_measured_type(), emerg::ClsNetworkType_PROTOBUF_DEFAULT);
             // 12 00 is a submessage of length zero: present, with nothing in it. It is therefore
             // written again and not dropped.
             EXPECT_TRUE(t.has_ganss_time_measured());
             EXPECT_EQ(onlyUnknownVarint(t), P(1, 6));
         }),
         "12 00 08 06"},
        {"measurement report result 9 goes out after the known fields",
         emerg::MeasurementReport::default_instance(), "08 09 30 01",
         expect<emerg::MeasurementReport>([](auto& r) {
             EXPECT_FALSE(r.has_result());
             EXPECT_EQ(r.more_ganss_measurements(), 1u);
             EXPECT_EQ(onlyUnknownVarint(r), P(1, 9));
         }),
         "30 01 08 09"},
        {"packed satellite ids go out unpacked in the same order",
         emerg::GpsAssistanceRequest::default_instance(), "20 03 2A 05 03 01 1F 07 02",
         expect<emerg::GpsAssistanceRequest>([](auto& a) {
             // The count says 3 while five ids follow. The message doesn't compare the two, so
             // code that walks the ids should go by sat_id_size().
             EXPECT_EQ(a.num_of_sats(), 3u);
             ASSERT_EQ(a.sat_id_size(), 5);
             EXPECT_EQ(a.sat_id(0), 3u);
             EXPECT_EQ(a.sat_id(4), 2u);
         }),
         "20 03 28 03 28 01 28 1F 28 07 28 02"},
        {"cell time assistance type 9 is kept as field 1", emerg::CellTimeAssistance::default_instance(),
         "08 09", expect<emerg::CellTimeAssistance>([](auto& c) {
             EXPECT_FALSE(c.has_cell_time_assistance_type());
             // The message holds nothing but this unknown field, and so writes back the bytes it
             // read.
             EXPECT_EQ(onlyUnknownVarint(c), P(1, 9));
         }),
         "08 09"},
        {"reference time protocol 9 is kept as field 8", emerg::GpsReferenceTime::default_instance(),
         "40 09 48 02", expect<emerg::GpsReferenceTime>([](auto& t) {
             EXPECT_FALSE(t.has_pos_protocol());
             EXPECT_EQ(t.session_id(), 2u);
             // Key 40 is number 8 and key 48 number 9, so the session id moves ahead of the
             // protocol.
             EXPECT_EQ(onlyUnknownVarint(t), P(8, 9));
         }),
         "48 02 40 09"},
        {"doppler0 -1 reads back as 4294967295", emerg::GpsAcqElement::default_instance(),
         "10 FF FF FF FF 0F", expect<emerg::GpsAcqElement>([](auto& a) {
             EXPECT_EQ(a.doppler0(), 4294967295u);
             // The field is declared unsigned and gives 4294967295. The cast back to int32_t
             // recovers the signed value the sender put in.
             EXPECT_EQ(static_cast<int32_t>(a.doppler0()), -1);
         }),
         "10 FF FF FF FF 0F"},
        {"a packed repeated uint32 reads as its elements", emerg::SLPAddress::default_instance(),
         "22 04 0A 00 00 01", expect<emerg::SLPAddress>([](auto& a) {
             // The packed form has one key, 22, and the length 4 for the whole list; the parts 10,
             // 0, 0 and 1 are a byte each. The next case reads the same list with one key per
             // element and writes the same bytes.
             ASSERT_EQ(a._ipaddress_size(), 4);
             EXPECT_EQ(a._ipaddress(0), 10u);
             EXPECT_EQ(a._ipaddress(3), 1u);
         }),
         "20 0A 20 00 20 00 20 01"},
        {"the unpacked form reads alike", emerg::SLPAddress::default_instance(), "20 0A 20 00 20 00 20 01",
         expect<emerg::SLPAddress>([](auto& a) {
             ASSERT_EQ(a._ipaddress_size(), 4);
             EXPECT_EQ(a._ipaddress(0), 10u);
             EXPECT_EQ(a._ipaddress(3), 1u);
         }),
         "20 0A 20 00 20 00 20 01"},
    };
    for (const ArrivingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Message> m(c.prototype.New());
        ASSERT_TRUE(m->ParseFromString(bytes(c.in)));
        // The check looks at the message before it is written. It gets a const reference, so it
        // can't change what the comparison below sees.
        c.check(*m);
        EXPECT_EQ(hex(m->SerializeAsString()), c.out);
    }
}

TEST(SatdProtocolWire, ParsingTheSameBytesTwiceKeepsScalarsAndDoublesRepeatedFields) {
    // Two single values, then two elements of field 4, 192 and 0.
    const std::string wire = bytes("08 01 10 02 20 C0 01 20 00");
    emerg::SLPAddress address;
    ASSERT_TRUE(address.MergeFromString(wire));
    // MergeFromString doesn't clear the message first, as ParseFromString would. The second pass
    // overwrites the two scalars with equal values and appends to the list.
    ASSERT_TRUE(address.MergeFromString(wire));
    EXPECT_TRUE(address.is_valid());
    EXPECT_EQ(address.slp_address_type(), emerg::SLPAddressType_kIpV4);
    // The elements are now 192, 0, 192, 0, and the scalars still appear once each. Code that
    // reuses a message has to clear it before merging, or its lists grow.
    EXPECT_EQ(hex(address.SerializeAsString()), "08 01 10 02 20 C0 01 20 00 20 C0 01 20 00");
}

TEST(SatdProtocolWire, LongListsRoundTripWholeWhateverTheirCounts) {
    // The counts beside the lists are what the GNSS daemon says; the messages keep every element.
    struct Case {
        const char* name;
        satdtest::MessageMaker make;
        // The schema name of the repeated field, looked up by reflection so that one loop serves
        // lists of different messages.
        const char* list;
        // The number of elements added, which can differ from the count stored in the message.
        int elements;
    };
    const Case cases[] = {
        {"a polygon of 20 points that says 3", satdtest::maker<emerg::Polygon>([](auto& p) {
             p.set_no_of_points(3);
             for (int i = 0; i < 20; ++i) {
                 p.add_points()->set_latitude(i * 1000);
                 // The point added on the line before has index i, so this fills in the same
                 // point. The longitudes run from 0 to -19 and add ten-byte varints to the list.
                 p.mutable_points(i)->set_longitude(-i);
             }
         }),
         "points", 20},
        {"40 GANSS elements", satdtest::maker<emerg::GanssSignalMeasurementInfo>([](auto& g) {
             g.set_measurement_count(40);
             for (int i = 0; i < 40; ++i) {
                 g.add_measurement()->set_satellite_id(i);
                 // The dopplers run from 0 to -39, so the elements differ in length and a slip in
                 // one length prefix would spoil those that follow.
                 g.mutable_measurement(i)->set_doppler(-i);
                 g.mutable_measurement(i)->set_multi_path(emerg::MultipathIndicator_kMultiPathLow);
             }
         }),
         "measurement", 40},
        {"20 GPS elements that say 20", satdtest::maker<emerg::GpsMeasurements>([](auto& g) {
             g.set_nr_of_sats(20);
             for (int i = 0; i < 20; ++i)
                 g.add_measurements()->set_satellite_id(i + 1);
         }),
         "measurements", 20},
        {"20 requested satellites", satdtest::maker<emerg::GpsAssistanceRequest>([](auto& a) {
             a.set_num_of_sats(20);
             for (int i = 0; i < 20; ++i)
                 a.add_sat_id(i + 1);
         }),
         "sat_id", 20},
        {"no elements that say 4",
         satdtest::maker<emerg::GpsMeasurements>([](auto& g) { g.set_nr_of_sats(4); }), "measurements", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Message> built = c.make();
        const std::string wire = built->SerializeAsString();
        std::unique_ptr<Message> read(built->New());
        ASSERT_TRUE(read->ParseFromString(wire));
        const google::protobuf::FieldDescriptor* list = read->GetDescriptor()->FindFieldByName(c.list);
        // The lookup gives null for a name the schema doesn't have. ASSERT_NE stops the test
        // there, before the null descriptor reaches FieldSize.
        ASSERT_NE(list, nullptr);
        // The count comes from the list itself. The polygon that says 3 must report 20, and the
        // GPS message that says 4 must report 0.
        EXPECT_EQ(read->GetReflection()->FieldSize(*read, list), c.elements);
        EXPECT_TRUE(MessageDifferencer::Equals(*read, *built));
        EXPECT_EQ(read->SerializeAsString(), wire);
    }
}

TEST(SatdProtocolWire, AClearedRequestWritesNothingAndHasNoType) {
    satd::Request request;
    request.set_type(satd::Request::SET_SUPL_INIT);
    request.add_supl_init_vec(1);
    request.mutable_supl_context()->set_supl_port(7275);
    // Clear() has to undo three kinds of state set above: a scalar, a list and a submessage. An
    // empty output shows that none of them is left.
    request.Clear();
    EXPECT_EQ(request.SerializeAsString(), "");
    // After clearing, the getter falls back to the default while has_type() is false, the same
    // state as a new message.
    EXPECT_EQ(request.type(), satd::Request::PROTOBUF_DEFAULT);
    EXPECT_FALSE(request.has_type());
}

TEST(SatdProtocolWire, UnsetPayloadsReadTheirDeclaredDefaults) {
    const satd::SetPvtmReport pvtm;
    // The declared default is true, so a receiver of an empty message reads report_pvt as on,
    // although no byte was sent. Turning it off takes an explicit false.
    EXPECT_TRUE(pvtm.report_pvt());
    EXPECT_FALSE(pvtm.has_report_pvt());
    EXPECT_FALSE(pvtm.report_measurement() || pvtm.include_extended_measurement_info() ||
                 pvtm.report_sv_info() || pvtm.report_band_corrections() || pvtm.report_time_conversion());

    // The declared default MAC_kUnknown (0), not the enum's first value MAC_PROTOBUF_DEFAULT (8).
    const satd::SetAssistanceMotionActivityContext motion;
    EXPECT_EQ(motion.context(), gnss::MAC_kUnknown);
    // No other default is in force here, so the enum's first listed value applies. That value is 4
    // and not 0.
    EXPECT_EQ(motion.moving_state(), gnss::MS_PROTOBUF_DEFAULT);
    EXPECT_EQ(int(motion.moving_state()), 4);
    EXPECT_EQ(motion.motion_reliability(), gnss::REL_PROTOBUF_DEFAULT);
    // The getter returns the enum by value, so reading it from a temporary message is fine. The
    // number matters because peers compare numbers, not names.
    EXPECT_EQ(int(satd::SetAssistanceMountState().mount_state()), 4);
    EXPECT_EQ(int(satd::SetAssistanceSignalEnvironment().signal_environment_type()), 15);

    std::set<int> reliability;
    // The values are sparse, so the scan collects what is accepted and compares the whole set. It
    // begins below zero and runs well past 75, so that an extra member near the range would show
    // as well.
    for (int v = -1; v <= 200; ++v)
        if (gnss::Reliability_IsValid(v))
            reliability.insert(v);
    EXPECT_EQ(reliability, (std::set<int>{0, 1, 10, 25, 50, 75}));
}

TEST(SatdProtocolWire, EnvelopeEnumChecksAcceptExactlyTheirMembers) {
    // Adds both ends of the range and what lies between to a set passed by value. That lets calls
    // nest: range(9, 23, range(0, 5)) is 0 to 5 together with 9 to 23.
    auto range = [](int from, int to, std::set<int> more = {}) {
        for (int v = from; v <= to; ++v)
            more.insert(v);
        return more;
    };
    struct Case {
        const char* name;
        bool (*check)(int);
        std::set<int> members;
    };
    const Case cases[] = {
        {"Request.Type", satd::Request_Type_IsValid,
         range(60, 75, range(0, 30, {32, 34, 35, 36, 37, 51, 52, 53, 54}))},
        {"Exception.Type", satd::Exception_Type_IsValid, range(0, 4)},
        {"Indication.Type", satd::Indication_Type_IsValid, range(9, 23, range(0, 5))},
        {"SuplInitDecodeResult", satd::SuplInitDecodeResult_IsValid, {0, 1, 2, 4}},
    };
    for (const Case& c : cases) {
        std::set<int> accepted;
        // The scan goes far outside the listed numbers, so the comparison catches a missing member
        // and also one too many between -300 and 300. For Request.Type it shows, for example, that
        // 31 and 33 are refused.
        for (int v = -300; v <= 300; ++v)
            if (c.check(v))
                accepted.insert(v);
        EXPECT_EQ(accepted, c.members) << c.name;
    }
}

TEST(SatdProtocolWire, LookUpTablesOf135EntriesAreWrittenOneTagAnEntry) {
    satd::LtlInfo::LtlLutParams lut;
    for (int i = 0; i < 135; ++i)
        lut.add_s_curve_val(i - 67);
    // The entries run from -67 to 67. Writing them unpacked repeats the key 18 for each one.
    const std::string wire = lut.SerializeAsString();
    // 67 negative entries of a tag and ten bytes, 68 entries of a tag and one byte.
    EXPECT_EQ(wire.size(), 67u * 11 + 68u * 2);
    // -67 ends in the byte BD, whose low seven bits are 3D; with the continuation bit on that is
    // BD again. The remaining groups are all ones because the sign is extended to 64 bits.
    EXPECT_EQ(hex(wire.substr(0, 11)), "18 BD FF FF FF FF FF FF FF FF 01");
    // The last entry is 67, hexadecimal 43, and fits in one byte.
    EXPECT_EQ(hex(wire.substr(wire.size() - 2)), "18 43");
    satd::LtlInfo::LtlLutParams read;
    ASSERT_TRUE(read.ParseFromString(wire));
    ASSERT_EQ(read.s_curve_val_size(), 135);
    EXPECT_EQ(read.s_curve_val(0), -67);
    EXPECT_EQ(read.s_curve_val(134), 67);
}

TEST(SatdProtocolWire, MeasurementPayloadsAreAlwaysInitialized) {
    meas::MeasurementReportCallbackContents contents;
    // IsInitialized() asks whether required fields are missing, and an empty message already
    // passes. The checks below repeat this as parts are added, since a submessage counts once it
    // is present.
    EXPECT_TRUE(contents.IsInitialized());
    // The pointer leads into contents, which owns the conversion. Changes made through it are
    // therefore covered by the check on contents below.
    meas::TimeConversionInfo* conversion = contents.mutable_time_conversion();
    EXPECT_TRUE(conversion->IsInitialized());
    conversion->mutable_gps()->set_week(2300);
    EXPECT_TRUE(conversion->IsInitialized());
    conversion->mutable_glonass()->set_day(3);
    conversion->mutable_beidou()->set_week(900);
    conversion->mutable_galileo()->set_week(1200);
    EXPECT_TRUE(contents.IsInitialized());
    satd::Indication indication;
    indication.set_type(satd::Indication::PVTM);
    // CopyFrom makes a separate copy, so the measurement added on the next line goes into the
    // indication and leaves contents as it was.
    indication.mutable_meas()->CopyFrom(contents);
    indication.mutable_meas()->mutable_meas_report()->add_measurements()->set_cn0_dbhz(40);
    EXPECT_TRUE(indication.IsInitialized());
    satd::Indication read;
    // ParseFromString fails when a required field is missing, so success here already says that
    // the nested payload is complete as it came off the wire.
    ASSERT_TRUE(read.ParseFromString(indication.SerializeAsString()));
    EXPECT_TRUE(read.IsInitialized());
    // A value three submessages deep comes back, so the copy, the write and the read all carried
    // the conversion along.
    EXPECT_EQ(read.meas().time_conversion().galileo().week(), 1200u);
}
