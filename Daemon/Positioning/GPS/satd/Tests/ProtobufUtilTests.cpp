/*
 * Checks both directions of the conversion between the daemon's protobuf messages and the device's
 * own records. Reading copies what a message has set and leaves the rest of the record as it was,
 * then narrows, saturates or clamps values to what the record can hold. Writing sets every field
 * and sends fixed arrays whole, so zeros are on the wire too. Several tests pass the message
 * through its bytes first, which shows that a loss of high bits happens in the conversion and not
 * in transport. The table tests share check(), and firstUnsetField() proves that a written message
 * is complete.
 */
#include "Daemon/Positioning/GPS/satd/ProtobufUtil.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Daemon/Positioning/GPS/satd/proto/Tests/SatdProtocolTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pe = proto::gnss::Emergency;
namespace ge = gnss::Emergency;
using namespace ProtobufUtil;

namespace {

TEST(ProtobufUtilEnums, FromTheDaemonWithFallbacksAndErrorLines) {
    // Has to be declared before the table: the conversions run while the array is being built, and
    // their error lines would otherwise go unseen.
    pvtest::LogCapture log;
    struct Case {
        // The rows convert to different enumerations; holding the results as int lets one table
        // compare them all.
        int got, want;
        const char* error; // the line an unknown value logs, or null
    };
    // A null error marks a value that converts without a line, even where the result is a
    // fallback, as for shape type 8, which gives 255. A number the enumeration does not know also
    // logs: error code 9 gives -2 and a line that names the 9.
    const Case cases[] = {
        {fromProtobuf(pe::SessionErrorCode(5)), 5, nullptr},
        {fromProtobuf(pe::SessionErrorCode(1)), 0, nullptr},
        {fromProtobuf(pe::SessionErrorCode(4)), 3, nullptr},
        {fromProtobuf(pe::ErrorCodes(9)), -2, "Invalid value 9 for proto::gnss::Emergency::ErrorCodes"},
        {fromProtobuf(pe::ErrorCodes(4)), -8, nullptr},
        {fromProtobuf(pe::ShapeType(8)), 255, nullptr},
        {fromProtobuf(pe::ShapeType(11)), 255, "Invalid value 11 for proto::gnss::Emergency::ShapeType"},
        {fromProtobuf(pe::ShapeType(4)), 5, nullptr},
        {fromProtobuf(proto::gnss::Reliability(40)), 0, "Invalid value 40 for proto::gnss::Reliability"},
        {fromProtobuf(proto::gnss::Reliability(75)), 4, nullptr},
        {fromProtobuf(proto::gnss::TimeQuality(0)), 0, "Invalid value 0 for proto::gnss::TimeQuality"},
        {fromProtobuf(proto::gnss::GnssContent(9)), 5, "Invalid value 9 for proto::gnss::GnssContent"},
        {fromProtobuf(proto::satd::LtlInfoType(0)), -1, "Invalid value 0 for proto::satd::LtlInfoType"},
        {fromProtobuf(proto::satd::LtlInfoType(4)), 2, nullptr},
        {fromProtobuf(proto::satd::SuplInitDecodeResult(4)), 3, nullptr},
        {fromProtobuf(pe::ClsModemState(1)), -1, nullptr},
        {fromProtobuf(pe::ClsNetworkType(4)), 0, nullptr},
        {fromProtobuf(pe::GnssTimeId(0)), 4, "Invalid value 0 for proto::gnss::Emergency::GnssTimeId"},
        {fromProtobuf(pe::VelocityType(5)), 255, nullptr},
        {fromProtobuf(pe::LcsGanssId(7)), 5, "Invalid value 7 for proto::gnss::Emergency::LcsGanssId"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The index is printed because the rows have no names; it counts from 0.
        EXPECT_EQ(cases[i].got, cases[i].want) << i;
        if (cases[i].error) {
            EXPECT_TRUE(log.contains(cases[i].error)) << cases[i].error;
        }
    }
    // The count also catches what the loop cannot: a row with a null error that logged a line
    // after all.
    EXPECT_EQ(log.count("Invalid value"), 8u); // one per line above that names it
}

TEST(ProtobufUtilEnums, ToTheDaemon) {
    pvtest::LogCapture log;
    // An unknown reliability is sent as not set and logs an error line. The assist type below
    // differs: kUnknown logs a warning, while the out-of-range 7 becomes 0 silently.
    EXPECT_EQ(toProtobuf(GNSS::ReliabilityIndication(7)), proto::gnss::REL_kNotSet);
    EXPECT_TRUE(log.contains("Invalid value 7 for GNSS::ReliabilityIndication"));
    EXPECT_EQ(toProtobuf(GNSS::kMedium), proto::gnss::REL_kMedium);
    EXPECT_EQ(toProtobuf(gnss::kUnknown), 0);
    EXPECT_TRUE(log.contains("#Warning,Invalid value gnss::PositionAssistType::kUnknown"));
    // Drops the two lines checked above, so that the empty log below speaks for the next two
    // conversions alone.
    log.clear();
    EXPECT_EQ(toProtobuf(gnss::PositionAssistType(7)), 0);
    EXPECT_EQ(toProtobuf(gnss::kTunnelExit), proto::gnss::PositionAssistType_kTunnelExit);
    EXPECT_TRUE(log.lines().empty());
    // The record marks an absent Doppler uncertainty with 255, which has its own member on the
    // wire and does not fall back to 0 as an unknown number does.
    EXPECT_EQ(toProtobuf(ge::Cplane::GpsDopplerUncMpsExt(255)), pe::GpsDopplerUncMpsExt_kNoInfo);
    EXPECT_EQ(toProtobuf(ge::Cplane::SessionProtocol(-1)), pe::SessionProtocol_kUnknown);
    EXPECT_EQ(toProtobuf(ge::Cplane::MethodType(3)), 0);
    // The network type's two directions are inverse over their ranges.
    for (int p = 1; p <= 5; ++p)
        EXPECT_EQ(toProtobuf(fromProtobuf(pe::ClsNetworkType(p))), p);
    // These two are called with plain integers, so the function's name, not an overload, tells
    // which enumeration is meant.
    EXPECT_EQ(cellTypeToProtobuf(5), pe::CellType_kLTE);
    EXPECT_EQ(freqModeToProtobuf(3), 0);
}

TEST(ProtobufUtilEnums, ToTheDaemonUnknownRecordValuesBecomeZeroAndEveryResultIsAMember) {
    // A sender's value the enumeration has no counterpart for goes out as 0, never as a number the
    // generated setter would refuse.
    struct Case {
        const char* what;
        int got;
        int want;
        // The generated IsValid of the row's enumeration, which tells whether a number is one of
        // its declared members.
        bool (*member)(int);
    };
    // The rows sit on both sides of each range. For the method, -2 and 3 fall back to 0, while -1,
    // 0 and 2 each have a member of their own; for the protocol, -2 and 4 fall outside and 0 and 3
    // inside.
    const Case cases[] = {
        {"method -2", toProtobuf(ge::Cplane::MethodType(-2)), 0, pe::MethodType_IsValid},
        {"method 3", toProtobuf(ge::Cplane::MethodType(3)), 0, pe::MethodType_IsValid},
        {"method -1 is unknown", toProtobuf(ge::Cplane::MethodType(-1)), pe::MethodType_kUnknown,
         pe::MethodType_IsValid},
        {"method 0 is MS-assisted", toProtobuf(ge::Cplane::MethodType(0)), pe::MethodType_kMethodMsassisted,
         pe::MethodType_IsValid},
        {"method 2 is standalone", toProtobuf(ge::Cplane::MethodType(2)), pe::MethodType_kMethodStandalone,
         pe::MethodType_IsValid},
        {"protocol 4", toProtobuf(ge::Cplane::PosProtocol(4)), 0, pe::PosProtocol_IsValid},
        {"protocol -2", toProtobuf(ge::Cplane::PosProtocol(-2)), 0, pe::PosProtocol_IsValid},
        {"protocol 0 is RRLP", toProtobuf(ge::Cplane::PosProtocol(0)), pe::PosProtocol_kRrlp,
         pe::PosProtocol_IsValid},
        {"protocol 3 is CDMA", toProtobuf(ge::Cplane::PosProtocol(3)), pe::PosProtocol_kCdma,
         pe::PosProtocol_IsValid},
        {"session protocol 4", toProtobuf(ge::Cplane::SessionProtocol(4)), 0, pe::SessionProtocol_IsValid},
        {"cell type 6", cellTypeToProtobuf(6), 0, pe::CellType_IsValid},
        {"cell type -1", cellTypeToProtobuf(-1), 0, pe::CellType_IsValid},
        {"cell type 0 is unavailable", cellTypeToProtobuf(0), pe::CellType_kUnavailable,
         pe::CellType_IsValid},
        {"frequency mode -1", freqModeToProtobuf(-1), 0, pe::FreqMode_IsValid},
        {"frequency mode 2 is TDD", freqModeToProtobuf(2), pe::FreqMode_kTDD, pe::FreqMode_IsValid},
        {"doppler uncertainty 4", toProtobuf(ge::Cplane::GpsDopplerUncMpsExt(4)), 0,
         pe::GpsDopplerUncMpsExt_IsValid},
        {"network type 5", toProtobuf(ge::Cplane::ClsNetworkType(5)), 0, pe::ClsNetworkType_IsValid},
        {"network type 0 is the invalid network", toProtobuf(ge::Cplane::ClsNetworkType(0)),
         pe::ClsNetworkType_kClsInvalidNetwork, pe::ClsNetworkType_IsValid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
        // Checked apart from the expected number: a fallback of 0 is of use only if 0 is itself a
        // member of that enumeration.
        EXPECT_TRUE(c.member(c.got)) << c.what;
    }
}

// Zero is no shape and no velocity, so each gives 255 and a line. The last member of each
// enumeration checked here shows that a valid value still converts next to it.
TEST(ProtobufUtilEnums, FromTheDaemonShapeAndVelocityZeroIsInvalid) {
    pvtest::LogCapture log;
    EXPECT_EQ(fromProtobuf(pe::ShapeType(0)), 255);
    EXPECT_TRUE(log.contains("Invalid value 0 for proto::gnss::Emergency::ShapeType"));
    EXPECT_EQ(fromProtobuf(pe::ShapeType_kShapeTypePointAltitudeUncertainEllipsoid), 9);
    EXPECT_EQ(fromProtobuf(pe::VelocityType(0)), 255);
    EXPECT_TRUE(log.contains("Invalid value 0 for proto::gnss::Emergency::VelocityType"));
    EXPECT_EQ(fromProtobuf(pe::VelocityType_kVelocityTypeHorizontalWithVerticalVelocityAndUncertainty), 3);
}

TEST(ProtobufUtilRecords, SlpAddressesPolygonsAndCounts) {
    pvtest::LogCapture log;
    pe::SLPAddress address;
    address.set_is_valid(true);
    address.set_slp_address_type(pe::SLPAddressType_kIpV4);
    // The message says it is valid and its first three elements are bytes; the 300 alone is what
    // turns the record invalid.
    for (uint32_t b : {192u, 168u, 1u, 300u})
        address.add__ipaddress(b);
    ge::Supl::SLPAddress record;
    fromProtobuf(address, record);
    EXPECT_FALSE(record.isValid); // 300 is no byte: never wrapped to 44
    EXPECT_EQ(record.type, 1);
    // The refused element still takes its place, so the size stays 4. An assertion is used because
    // the next line indexes the fourth element.
    ASSERT_EQ(record.ipAddress.size(), 4u);
    EXPECT_NE(record.ipAddress[3], 44);
    EXPECT_TRUE(log.contains("ip address element above 255"));
    address.set__ipaddress(3, 7);
    // A second record, so that nothing the refused address left behind can affect this result.
    ge::Supl::SLPAddress good;
    fromProtobuf(address, good);
    EXPECT_TRUE(good.isValid);
    EXPECT_EQ(good.ipAddress, (std::vector<uint8_t>{192, 168, 1, 7}));

    pe::Polygon polygon;
    // The count claims 20 and 20 points follow, so what limits the result is the record's capacity
    // of 15 and not a shortage of points.
    polygon.set_no_of_points(20);
    for (int i = 0; i < 20; ++i) {
        auto* p = polygon.add_points();
        // Each point carries its own index, so the checks below can tell that the point kept at 14
        // is the fifteenth sent.
        p->set_latitude(i);
        p->set_longitude(-i);
    }
    ge::Cplane::Polygon shape;
    fromProtobuf(polygon, shape);
    EXPECT_EQ(shape.noOfPoints, 15u); // clamped to the points kept
    EXPECT_EQ(shape.points[14].latitude, 14);
    EXPECT_EQ(shape.points[14].longitude, -14);
    // A count below both the capacity and the points sent is taken as it is. The record is reused,
    // so the 15 from the first conversion has to be overwritten.
    polygon.set_no_of_points(3);
    fromProtobuf(polygon, shape);
    EXPECT_EQ(shape.noOfPoints, 3u);
}

// Covers four messages in turn; each shows that a field the sender left out keeps the value the
// record already had.
TEST(ProtobufUtilRecords, FromTheDaemonCopiesOnlyWhatIsSet) {
    pe::SummaryReport m;
    m.set_latitude_degrees(37.5);
    m.set_error_code(pe::SessionErrorCode(5));
    m.set_method_type(pe::PositionMethod_kAutonomousGnss);
    ge::SummaryReport r;
    r.longitude = 9; // left as it was
    fromProtobuf(m, r);
    EXPECT_EQ(r.latitude, 37.5);
    EXPECT_EQ(r.longitude, 9);
    EXPECT_EQ(r.errorCode, 5);
    EXPECT_EQ(r.methodType, 10);

    proto::satd::RecoveryStatistics stats;
    // Each add_ call makes a new entry, so this gives two: the first has a file and no line
    // number, which stays at -1, and the second has a line number only.
    stats.add_recovery_point_vector()->set_file("satd.cpp");
    stats.add_recovery_point_vector()->set_line_number(12);
    stats.mutable_recovery_status()->set_num_recovery_attempts(2);
    QJDaemonStats_Type::LocationGnssSWRecoveryStatistics rs;
    fromProtobuf(stats, rs);
    ASSERT_EQ(rs.recoveryPoints.size(), 2u);
    EXPECT_EQ(rs.recoveryPoints[0].file, "satd.cpp");
    EXPECT_EQ(rs.recoveryPoints[0].lineNumber, -1);
    EXPECT_EQ(rs.recoveryPoints[1].lineNumber, 12);
    EXPECT_EQ(rs.numRecoveryAttempts, 2);

    // One message fills two records: the time goes to data, and the ticks taken before and after
    // the time mark go to mark.
    proto::gnss::TimeTransferDataExtend t;
    t.mutable_data()->mutable_time()->set_gps_nano_seconds(123);
    t.mutable_data()->set_quality(proto::gnss::TimeQuality_kTimeFromTOW);
    t.set_time_mark_before_mach_tick(5);
    t.set_time_mark_after_mach_tick(9);
    gnss::TimeTransferData data;
    GNSS::TimeMark mark;
    fromProtobuf(t, data, mark);
    EXPECT_EQ(data.gpsTimeNs, 123u);
    EXPECT_EQ(data.quality, 4);
    EXPECT_EQ(data.gpsTimeUncertaintyNs, -1); // not set, not touched
    EXPECT_EQ(mark.beforeMachTick, 5u);
    EXPECT_EQ(mark.afterMachTick, 9u);

    pe::Init init;
    // These two limits saturate: 300 becomes 255 and 70000 becomes 65535. The codes in the
    // measurement and position reports keep their low bits instead, so the two rules must not be
    // exchanged.
    init.mutable_qop()->set_horizontal_accuracy(300);
    init.mutable_qop()->set_max_location_age(70000);
    ge::Supl::Init ir;
    fromProtobuf(init, ir);
    EXPECT_EQ(ir.qopHorizontalAccuracy, 255); // saturated, not wrapped
    EXPECT_EQ(ir.qopMaxLocationAge, 65535);
}

TEST(ProtobufUtilRecords, ToTheDaemonSetsEveryFieldAndSendsArraysWhole) {
    ge::Cplane::GpsNavigationModel model;
    model.nrOfSats = 3;
    // The count says 3, yet all 16 ephemeris entries are sent. The reader relies on nr_of_sats,
    // not on the array's size, to know how many mean something.
    model.ephemeris[2].satId = 17;
    pe::GpsNavigationModel m;
    toProtobuf(model, &m);
    EXPECT_EQ(m.nr_of_sats(), 3u);
    ASSERT_EQ(m.ephemeris_size(), 16);
    EXPECT_EQ(m.ephemeris(2).sat_id(), 17u);
    EXPECT_TRUE(m.ephemeris(15).has_reserved4()); // zero, and still on the wire
    EXPECT_EQ(m.session_protocol(), pe::SessionProtocol_kUnknown);

    // Left at its defaults: even an untouched record sends its 16 entries and marks its scalar
    // fields as present.
    ge::Cplane::GpsReferenceTime time;
    pe::GpsReferenceTime tm;
    toProtobuf(time, &tm);
    EXPECT_EQ(tm.tow_assist_size(), 16);
    EXPECT_TRUE(tm.has_gps_week_cycle_number());

    ge::Supl::Context context;
    context.server = "supl.example";
    // Entry 1 of the array is the early return switch on the wire. The switch that was not turned
    // on must be present as well, which the has_ check below asks for.
    context.config[1] = true;
    pe::SuplContext sm;
    toProtobuf(context, &sm);
    // The second overload adds the identifier to the same message and must not clear what the
    // first one wrote; the server name is checked after both calls.
    toProtobuf(std::string("uuid-1"), &sm);
    EXPECT_EQ(sm.supl_server(), "supl.example");
    EXPECT_TRUE(sm.config().has_vesper_enabled());
    EXPECT_TRUE(sm.config().early_return_enabled());
    EXPECT_EQ(sm.nsuuid(), "uuid-1");

    ge::Cplane::CellFTAssistance ft;
    ft.result = 12; // beyond the known results
    ft.networkType = ge::Cplane::ClsNetworkType(0);
    // The record has one cell time for all network types. This member goes out under the EUTRAN
    // part, and the CDMA part is written as well, whatever networkType says.
    ft.cellTime.sfnk = 9;
    pe::CellFTAssistance fm;
    toProtobuf(ft, &fm);
    EXPECT_EQ(fm.result(), proto::gnss::kUnavailable);
    EXPECT_EQ(fm.network_type(), pe::ClsNetworkType_kClsInvalidNetwork);
    EXPECT_EQ(fm.cell_time().eutran_time().sfnk(), 9u);
    EXPECT_TRUE(fm.cell_time().cdma_time().cdma_tow().has_frac_part());

    GnssHal::ExtensionsAlder::LtlInfo ltl;
    ltl.infoType = GnssHal::ExtensionsAlder::LtlInfoType(1);
    // The last of 135 entries, holding the largest 16-bit value: an array cut short or a sign
    // error would show here.
    ltl.sCurveHistory[134] = 65535;
    // The last of 8 factors, and negative, so the sign has to survive the trip.
    ltl.correctionFactor[7] = -3;
    proto::satd::LtlInfo lm;
    toProtobuf(ltl, &lm);
    EXPECT_EQ(lm.info_type(), proto::satd::LtlInfoType_kLtlRefitted);
    EXPECT_EQ(lm.lut_params().s_curve_val_size(), 135);
    ASSERT_EQ(lm.lut_params().s_curve_history_size(), 135);
    EXPECT_EQ(lm.lut_params().s_curve_history(134), 65535u);
    ASSERT_EQ(lm.current_src_calib().correction_factor_size(), 8);
    EXPECT_EQ(lm.current_src_calib().correction_factor(7), -3);
    EXPECT_TRUE(lm.initial_params().has_clock_id());
}

} // namespace

namespace {

// The first field of a message (or of a message below it) that is not on the wire, else "".
std::string firstUnsetField(const google::protobuf::Message& m) {
    // The fields come from the descriptor, not from a list kept here, so a field added to a
    // message later is covered without a change to this function.
    const auto* d = m.GetDescriptor();
    const auto* reflection = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const auto* f = d->field(i);
        const bool isMessage = f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE;
        // Reflection's HasField is for singular fields only, so repeated ones are handled here and
        // skipped below. An empty array does not count as unset, which is why the tests compare
        // array sizes themselves.
        if (f->is_repeated()) {
            // isMessage in the condition keeps arrays of numbers out of GetRepeatedMessage, which
            // may be called for message elements only.
            for (int k = 0; isMessage && k < reflection->FieldSize(m, f); ++k)
                if (auto missing = firstUnsetField(reflection->GetRepeatedMessage(m, f, k)); !missing.empty())
                    return f->name() + "." + missing;
            continue;
        }
        // Presence is tested before going down, because reading an unset message gives its default
        // instance, and the name returned would then be that of an inner field and not of this
        // one.
        if (!reflection->HasField(m, f))
            return f->name();
        if (isMessage)
            if (auto missing = firstUnsetField(reflection->GetMessage(m, f)); !missing.empty())
                return f->name() + "." + missing;
    }
    // Reached when nothing was unset. Otherwise the result is a path from the outer message
    // inwards, the names joined with dots.
    return "";
}

// One row of a comparison. Both numbers are 64-bit signed, so an unsigned 32-bit code such as
// 0xFFFFFFFF keeps its value and does not turn into -1.
struct Expect {
    const char* what;
    int64_t got, want;
};

// Uses a check that does not stop the test, so one run reports each row that differs, by its name.
void check(const std::vector<Expect>& table) {
    for (const Expect& e : table)
        EXPECT_EQ(e.got, e.want) << e.what;
}

TEST(ProtobufUtilEmergencyReports, FromTheDaemonCopyWhatIsSetAndConvertEnums) {
    pe::PositionReport p;
    p.set_result(pe::ErrorCodes_kErrorAssdataMissing);
    p.set_response_type(2);
    p.mutable_session_info()->set_session_protocol(pe::SessionProtocol_kSessionCplane);
    p.mutable_session_info()->set_session_id(41);
    p.mutable_location_info()->set_fix_type(pe::FixType_kFixType3d);
    p.mutable_location_info()->mutable_gps_tod()->set_gps_todunc(7);
    p.mutable_ganss_location_info()->set_time_id(pe::GnssTimeId_kGnssTimeIdGalileo);
    p.mutable_loc_estimate()->set_shape_type(pe::ShapeType_kShapeTypePointAltitudeUncertainEllipsoid);
    // The coordinates sit two levels down, in a point inside the shape. Both the nested value and
    // one beside it are set, so a conversion that stops at the first level would fail.
    auto* ellipsoid = p.mutable_loc_estimate()->mutable_shape()->mutable_point_altitude_uncertain_ellipsoid();
    ellipsoid->mutable_point()->set_latitude(-4500);
    ellipsoid->set_uncertain_altitude(12);
    p.mutable_velocity_estimate()->set_velocity_type(
        pe::VelocityType_kVelocityTypeHorizontalVelocityWithUncertainty);
    p.mutable_velocity_estimate()
        ->mutable_velocity()
        ->mutable__horiz_with_uncertainty()
        ->set_uncertainty_speed(3);
    p.set_technology_source(0x40);
    ge::Cplane::PositionReport pr;
    pr.locationInfo.gpsWeek = 2300; // not in the message: left as it was
    fromProtobuf(p, pr);

    pe::MeasurementReport m;
    m.set_result(pe::ErrorCodes_kSuccess);
    m.mutable_session_info()->set_pos_protocol(pe::PosProtocol_kLpp);
    auto* gps = m.mutable_gps_measurements();
    // Entry 0 has only a multipath code and entry 1 only a Doppler value, so entry 1 also shows
    // the record's default of 4 for a multipath code that was not sent.
    gps->add_measurements()->set_multi_path(pe::MultipathIndicator_kMultiPathHigh);
    gps->add_measurements()->set_doppler(-1200);
    // Each value in its element's width: the record narrows what the message carries.
    auto* wide = gps->add_measurements();
    // 300 - 256 = 44 in 8 bits. The next two work the same way: 70000 - 65536 = 4464 in 16 bits
    // and 263 - 256 = 7 in 8 bits, while -5 and the 32-bit code phase fit and stay whole.
    wide->set_satellite_id(300);
    wide->set_whole_chips(70000);
    wide->set_cn_ratio(263);
    wide->set_doppler(-5);
    wide->set_code_phase(0x12345678);
    gps->set_nr_of_sats(3);
    // 257 keeps only its lowest bit in 8 bits, so the record holds 1.
    gps->set_code_phase_ambiguity(257);
    gps->set_gps_week(70000); // a week number wraps: the record keeps the low 16 bits
    gps->mutable_measured_time_params()->set_gps_time_measured_type(pe::ClsNetworkType_kClsUtranNetwork);
    gps->mutable_measured_time_params()
        ->mutable_gps_time_measured()
        ->mutable_utran_time()
        ->mutable_ue_utran_cell_time()
        ->set_modem_state(pe::ClsModemState_kClsCellFach);
    auto* ganss = m.mutable_ganss_measurements();
    // GLONASS is 3 in the record when it comes from this enumeration, but 4 when it comes from
    // LcsGanssId, used in the assistance request below. The two conversions are not
    // interchangeable.
    ganss->mutable_ganss_measurement()->set_ganss_id(pe::GanssId_kGanssIdGlonass);
    ganss->mutable_ganss_measurement()->mutable_signal_measurement_info()->add_measurement()->set_adr(99);
    // Changes the entry added on the line above and adds no second one; the record's entry 0 must
    // show both the adr 99 and the narrowed satellite id.
    ganss->mutable_ganss_measurement()->mutable_signal_measurement_info()->mutable_measurement(0)->set_satellite_id(
        300);
    // 65537 is 65536 + 1, so the 16-bit fraction in the record is 1.
    ganss->set_ganss_tod_frac(65537);
    ganss->mutable_measured_time_params()
        ->mutable_ganss_time_measured()
        ->mutable_eutran_time()
        ->mutable_plmn()
        ->set_mnc(15);
    m.set_more_ganss_measurements(1);
    ge::Cplane::MeasurementReport mr;
    fromProtobuf(m, mr);

    pe::AssistanceNeededReport a;
    a.mutable_assistance_request()->set_aid_mask(0x3f);
    a.mutable_assistance_request()->add_sat_id(300); // no byte: saturated, never wrapped to 44
    // A single satellite id and a single iode are sent, and no count for them; the record still
    // reports one id kept.
    a.mutable_assistance_request()->add_iode(17);
    auto* aid = a.mutable_ganss_assistance_request()->add_ganss_aid_data_req_array();
    aid->set_ganss_id(pe::LcsGanssId_kLcsGanssIdGlonass);
    aid->mutable_ganss_add_assist_data_choices()->set_ganss_utc_model_id(2);
    // This array holds enumeration values and not messages; QZSS has to be converted to the
    // record's number, 3, like a single field.
    a.mutable_ganss_assistance_request()->add_ganss_time_req_pref_info_array(pe::LcsGanssId_kLcsGanssIdQzss);
    ge::Cplane::AssistanceNeededReport ar;
    fromProtobuf(a, ar);

    // The rows named "not set" pin what the record holds before conversion: -1 for the position
    // protocol and the GANSS fix type, 4 for multipath and -2 for the assistance result.
    check({
        {"position result", pr.result, -8},
        {"response type", pr.responseType, 2},
        {"session protocol", pr.sessionInfo.sessionProtocol, 0},
        {"pos protocol not set", pr.sessionInfo.posProtocol, -1},
        {"session id", pr.sessionInfo.sessionId, 41},
        {"gps week left", pr.locationInfo.gpsWeek, 2300},
        {"fix type", pr.locationInfo.fixType, 1},
        {"tod unc", pr.locationInfo.gpsTod.gpsTodUnc, 7},
        {"ganss time id", pr.ganssLocationInfo.timeId, 3},
        {"ganss fix type not set", pr.ganssLocationInfo.fixType, -1},
        {"shape type", pr.locEstimate.shapeType, 9},
        {"ellipsoid latitude", pr.locEstimate.shape.pointAltitudeUncertainEllipsoid.point.latitude, -4500},
        {"ellipsoid altitude unc", pr.locEstimate.shape.pointAltitudeUncertainEllipsoid.uncertainAltitude,
         12},
        {"velocity type", pr.velocityEstimate.velocityType, 2},
        {"speed uncertainty", pr.velocityEstimate.horizWithUncertainty.uncertaintySpeed, 3},
        {"technology", pr.technologySource, 0x40},
        {"measurement result", mr.result, 0},
        {"measurement pos protocol", mr.sessionInfo.posProtocol, 2},
        {"measurement gps week, low 16 bits", mr.gpsMeasurements.gpsWeek, 70000 - 65536},
        {"multipath", mr.gpsMeasurements.measurements[0].multiPath, 3},
        {"multipath not set", mr.gpsMeasurements.measurements[1].multiPath, 4},
        {"doppler", mr.gpsMeasurements.measurements[1].doppler, -1200},
        {"gps time measured type", mr.gpsMeasurements.measuredTimeParams.gpsTimeMeasuredType, 2},
        {"modem state", mr.gpsMeasurements.measuredTimeParams.utranCellTime.modemState, 1},
        {"ganss id", mr.ganssMeasurements.ganssId, 3},
        {"ganss adr", mr.ganssMeasurements.measurements[0].adr, 99},
        {"satellite id in 8 bits", mr.gpsMeasurements.measurements[2].satelliteId, 44},
        {"whole chips in 16 bits", mr.gpsMeasurements.measurements[2].wholeChips, 70000 - 65536},
        {"cn ratio in 8 bits", mr.gpsMeasurements.measurements[2].cnRatio, 7},
        {"doppler in 16 signed bits", mr.gpsMeasurements.measurements[2].doppler, -5},
        {"code phase in 32 bits", mr.gpsMeasurements.measurements[2].codePhase, 0x12345678},
        {"satellites counted", mr.gpsMeasurements.nrOfSats, 3},
        {"code phase ambiguity in 8 bits", mr.gpsMeasurements.codePhaseAmbiguity, 1},
        {"ganss satellite id in 8 bits", mr.ganssMeasurements.measurements[0].satelliteId, 44},
        {"ganss tod fraction in 16 bits", mr.ganssMeasurements.ganssTodFrac, 1},
        {"eutran mnc", mr.ganssMeasurements.measuredTimeParams.eutranTime.plmn.mnc, 15},
        {"more ganss", mr.moreGanssMeasurements, 1},
        {"assistance result not set", ar.result, -2},
        {"aid mask", ar.assistanceRequest.aidMask, 0x3f},
        {"sat id saturated", ar.assistanceRequest.satId[0], 255},
        {"sat ids kept", ar.assistanceRequest.satIdCount, 1},
        {"iode", ar.assistanceRequest.iode[0], 17},
        {"aid ganss id", ar.ganssAssistanceRequest.ganssAidDataReqArray[0].ganssId, 4},
        {"utc model",
         ar.ganssAssistanceRequest.ganssAidDataReqArray[0].ganssAddAssistDataChoices.ganssUtcModelId, 2},
        {"time preference", ar.ganssAssistanceRequest.ganssTimeReqPrefInfoArray[0], 3},
    });
}

TEST(ProtobufUtilEmergencyReports, AWeekBeyondSixteenBitsSurvivesTheMessageAndTheRecordKeepsItsLowBits) {
    pe::PositionReport p;
    p.mutable_location_info()->set_gps_week(70000);
    pe::PositionReport again;
    // Going through the bytes shows that the message carries all of 70000. The loss to 70000 -
    // 65536 = 4464 happens afterwards, in fromProtobuf.
    ASSERT_TRUE(again.ParseFromString(p.SerializeAsString()));
    EXPECT_EQ(again.location_info().gps_week(), 70000u);
    ge::Cplane::PositionReport pr;
    fromProtobuf(again, pr);
    EXPECT_EQ(pr.locationInfo.gpsWeek, 70000 - 65536);
}

// The time codes of a position report keep their protocol widths in the record (the GPS and GANSS time
// uncertainties 8 bits, the fractions and the reference GNSS 16), as the week does: the message carries
// the wider value whole, the record its low bits.
TEST(ProtobufUtilEmergencyReports, PositionTimeCodesKeepTheirWidthsInTheRecord) {
    pe::PositionReport p;
    auto* li = p.mutable_location_info();
    // The largest 32-bit value must come out unchanged, which a signed or narrower member would
    // not allow.
    li->set_gps_tow(0xFFFFFFFF);
    // 0x1FF keeps its low 8 bits, 0xFF. In the same way 0x101 becomes 0x01 and 0x180 becomes 0x80
    // further down.
    li->set_gps_time_uncertainty(0x1FF);
    // Has the same form as the codes that are cut, but its member is 32 bits wide, so 0x10001 must
    // arrive whole.
    li->set_gps_todpresent(0x10001);
    li->mutable_gps_tod()->set_gps_todmsec(0xFFFFFFFF);
    // 0x12345 loses the digit above its low 16 bits and becomes 0x2345; the reference GNSS 0x10003
    // becomes 3 likewise.
    li->mutable_gps_tod()->set_gps_todfrac(0x12345);
    li->mutable_gps_tod()->set_gps_todunc(0x101);
    auto* gi = p.mutable_ganss_location_info();
    gi->set_ganss_tod(0xFFFFFFFE);
    gi->set_ganss_tod_frac(0x1FFFF);
    gi->set_ganss_tod_uncertainty(0x180);
    gi->set_reference_gnss(0x10003);
    pe::PositionReport arrived;
    ASSERT_TRUE(arrived.ParseFromString(p.SerializeAsString()));
    // Two of the values that are cut later are still whole after parsing, so the message is not
    // where they lose their high bits.
    EXPECT_EQ(arrived.location_info().gps_tod().gps_todfrac(), 0x12345u);
    EXPECT_EQ(arrived.ganss_location_info().reference_gnss(), 0x10003u);
    ge::Cplane::PositionReport r;
    fromProtobuf(arrived, r);
    const auto& l = r.locationInfo;
    const auto& g = r.ganssLocationInfo;
    check({
        {"GPS time of week in 32 bits", l.gpsTow, 0xFFFFFFFF},
        {"GPS time uncertainty in 8 bits", l.gpsTimeUncertainty, 0xFF},
        {"time-of-day presence in 32 bits", l.gpsTodPresent, 0x10001},
        {"GPS time of day in 32 bits", l.gpsTod.gpsTodMsec, 0xFFFFFFFF},
        {"GPS time-of-day fraction in 16 bits", l.gpsTod.gpsTodFrac, 0x2345},
        {"GPS time-of-day uncertainty in 8 bits", l.gpsTod.gpsTodUnc, 0x01},
        {"GANSS time of day in 32 bits", g.ganssTod, 0xFFFFFFFE},
        {"GANSS time-of-day fraction in 16 bits", g.ganssTodFrac, 0xFFFF},
        {"GANSS time-of-day uncertainty in 8 bits", g.ganssTodUncertainty, 0x80},
        {"reference GNSS in 16 bits", g.referenceGnss, 0x0003},
    });
}

// The shapes and velocities keep each code in its own width, as the measurements do: what the session
// records of an estimate is then the code the baseband is given, never a value the message's 32 bits
// carried beyond it.
TEST(ProtobufUtilEmergencyReports, ShapeAndVelocityCodesAreNarrowedToTheirWidths) {
    pe::PositionReport p;
    // Several shapes are filled in one message and no shape type is set. Each has a place of its
    // own in the record, so all of them can be checked after one conversion.
    auto* shape = p.mutable_loc_estimate()->mutable_shape();
    shape->mutable_point_uncertain_circle()->set_uncertain_radius(300);
    auto* ellipse = shape->mutable_point_uncertain_ellipse();
    // The two axes lose a different remainder, 300 to 44 and 257 to 1, so a mix-up of major and
    // minor would be seen. The confidence gives 356 - 256 = 100.
    ellipse->set_semi_major_axis(300);
    ellipse->set_semi_minor_axis(257);
    ellipse->set_orientation_angle(0x1FF);
    ellipse->set_confidence(356);
    auto* ellipsoid = shape->mutable_point_altitude_uncertain_ellipsoid();
    // The largest signed 32-bit value: a latitude is not cut, unlike the codes around it.
    ellipsoid->mutable_point()->set_latitude(0x7FFFFFFF);
    ellipsoid->set_altitude(70000);
    // 511 - 256 = 255 and, on the next line, 383 - 256 = 127: both end at a value with many bits
    // set, which a narrower or signed member would change.
    ellipsoid->set_semi_major_axis(511);
    ellipsoid->set_uncertain_altitude(383);
    ellipsoid->set_confidence(300);
    auto* arc = shape->mutable_ellipsoid_arc();
    // 65537 becomes 1 in 16 bits. The three codes after it are 8 bits wide and give 2, 4 and 5,
    // all different, so each is known to have reached its own member.
    arc->set_inner_radius(65537);
    arc->set_uncertain_radius(258);
    arc->set_offset_angle(260);
    arc->set_included_angle(261);
    // Written as 65536 plus the value expected, as are the bearing and the speeds below: what
    // remains after the cut to 16 bits can be read off directly.
    shape->mutable_point_altitude()->set_altitude(65536 + 120);
    shape->set_no_location(0x101);
    auto* v = p.mutable_velocity_estimate()->mutable_velocity();
    v->mutable__horizontal()->set_bearing(65536 + 90);
    v->mutable__horizontal()->set_horizontal_speed(65536 + 30);
    // The four velocity forms are filled side by side like the shapes. Their 8-bit codes 258, 257,
    // 259, 260 and 261 leave 2, 1, 3, 4 and 5, so no two can be confused.
    v->mutable__horiz_with_vert()->set_vertical_speed(258);
    v->mutable__horiz_with_vert()->set_vertical_speed_direction(257);
    v->mutable__horiz_with_uncertainty()->set_uncertainty_speed(259);
    v->mutable__horiz_with_vert_uncertainty()->set_horiz_uncertainty_speed(260);
    v->mutable__horiz_with_vert_uncertainty()->set_vert_uncertainty_speed(261);
    v->mutable__horiz_with_vert_uncertainty()->set_horizontal_speed(65536 + 7);
    // The report as the device reads it: from the bytes the GNSS daemon sent.
    pe::PositionReport arrived;
    ASSERT_TRUE(arrived.ParseFromString(p.SerializeAsString()));
    ge::Cplane::PositionReport r;
    fromProtobuf(arrived, r);
    const auto& s = r.locEstimate.shape;
    const auto& rv = r.velocityEstimate;
    check({
        {"circle radius in 8 bits", s.pointUncertainCircle.uncertainRadius, 44},
        {"ellipse semi-major in 8 bits", s.pointUncertainEllipse.semiMajorAxis, 44},
        {"ellipse semi-minor in 8 bits", s.pointUncertainEllipse.semiMinorAxis, 1},
        {"ellipse orientation in 8 bits", s.pointUncertainEllipse.orientationAngle, 255},
        {"ellipse confidence in 8 bits", s.pointUncertainEllipse.confidence, 100},
        {"ellipsoid latitude in 32 bits", s.pointAltitudeUncertainEllipsoid.point.latitude, 0x7FFFFFFF},
        {"ellipsoid altitude in 16 bits", s.pointAltitudeUncertainEllipsoid.altitude, 70000 - 65536},
        {"ellipsoid semi-major in 8 bits", s.pointAltitudeUncertainEllipsoid.semiMajorAxis, 255},
        {"ellipsoid altitude uncertainty in 8 bits", s.pointAltitudeUncertainEllipsoid.uncertainAltitude, 127},
        {"ellipsoid confidence in 8 bits", s.pointAltitudeUncertainEllipsoid.confidence, 44},
        {"arc inner radius in 16 bits", s.ellipsoidArc.innerRadius, 1},
        {"arc radius uncertainty in 8 bits", s.ellipsoidArc.uncertainRadius, 2},
        {"arc offset in 8 bits", s.ellipsoidArc.offsetAngle, 4},
        {"arc included angle in 8 bits", s.ellipsoidArc.includedAngle, 5},
        {"point altitude in 16 bits", s.pointAltitude.altitude, 120},
        {"no location in 8 bits", s.noLocation, 1},
        {"bearing in 16 bits", rv.horizontal.bearing, 90},
        {"horizontal speed in 16 bits", rv.horizontal.horizontalSpeed, 30},
        {"vertical speed in 8 bits", rv.horizWithVert.verticalSpeed, 2},
        {"vertical direction in 8 bits", rv.horizWithVert.verticalSpeedDirection, 1},
        {"speed uncertainty in 8 bits", rv.horizWithUncertainty.uncertaintySpeed, 3},
        {"horizontal uncertainty in 8 bits", rv.horizWithVertUncertainty.horizUncertaintySpeed, 4},
        {"vertical uncertainty in 8 bits", rv.horizWithVertUncertainty.vertUncertaintySpeed, 5},
        {"speed of the fourth in 16 bits", rv.horizWithVertUncertainty.horizontalSpeed, 7},
    });
}

// The cell time references of a measurement report keep each code in its element's width too, each
// member in its own place of the record, and the timing of cell frames keeps all 64 bits.
TEST(ProtobufUtilEmergencyReports, CellTimeReferencesAreNarrowedToTheirWidths) {
    pe::MeasurementReport m;
    auto* gpsTime = m.mutable_gps_measurements()->mutable_measured_time_params();
    // The type names GERAN, yet the UTRAN difference set below is kept too: the members are copied
    // for what is set and not by the type.
    gpsTime->set_gps_time_measured_type(pe::ClsNetworkType_kClsGeranNetwork);
    auto* g = gpsTime->mutable_gps_time_measured();
    g->mutable_utran_time()->mutable_gps_umts_time_difference()->set_ms_part(11);
    // The GERAN based and assisted references have a member of the same name, so they get
    // different values to show that neither overwrites the other. Both are 32 bits wide and stay
    // whole.
    g->mutable_geran_time_based()->set_ref_frame_msb(0x12345678);
    g->mutable_geran_time_based()->set_gps_tow_subms(77);
    g->mutable_geran_time_assisted()->set_ref_frame_msb(0x9ABCDEF0);
    g->mutable_geran_time_assisted()->set_delta_tow(258);
    auto* ganssTime = m.mutable_ganss_measurements()->mutable_measured_time_params();
    ganssTime->set_ganss_time_measured_type(pe::ClsNetworkType_kClsEutranNetwork);
    auto* t = ganssTime->mutable_ganss_time_measured();
    // Bit 40 lies above what 32 bits can hold, so a conversion through a 32-bit value would give
    // 0.
    t->mutable_utran_time()->set_utran_timing_of_cell_frames(uint64_t(1) << 40);
    t->mutable_utran_time()->set_ref_sfn(65536 + 9);
    t->mutable_utran_time()->set_ref_psc(65536 + 300);
    // The UTRAN cell keeps 70000 - 65536 = 4464, and the GERAN cell gets 12 below. The two cells
    // are separate in the record, so neither code may appear in the other.
    t->mutable_utran_time()->mutable_cell_info()->set_lac(70000);
    t->mutable_utran_time()->mutable_cell_info()->set_cell_id(0x0FFFFFFF);
    // This frame msb is 8 bits wide in the record, 300 - 256 = 44, although the GPS members of the
    // same name hold 32 bits.
    t->mutable_geran_time()->set_ref_frame_msb(300);
    t->mutable_geran_time()->set_ref_frame_number(65536 + 5);
    t->mutable_geran_time()->mutable_cell_info()->set_lac(12);
    auto* e = t->mutable_eutran_time();
    e->set_physical_cell_id(65536 + 301);
    // Not cut: this channel number has 32 bits in the record, while the cell id before it and the
    // sfn after it have 16.
    e->set_earfcn(70000);
    e->set_sfn(65536 + 1023);
    e->set_sec_from_frame_start(65536 + 6);
    e->set_frac_sec_from_frame_start(0x12345678);
    // The drift is signed and 8 bits wide. 300 leaves 44, which is below 128 and therefore still
    // positive.
    e->set_frame_drift(300);
    e->set_ref_time_uncertainty(257);
    e->set_bs_align(1);
    pe::MeasurementReport arrived;
    ASSERT_TRUE(arrived.ParseFromString(m.SerializeAsString()));
    ge::Cplane::MeasurementReport r;
    fromProtobuf(arrived, r);
    const auto& gp = r.gpsMeasurements.measuredTimeParams;
    const auto& np = r.ganssMeasurements.measuredTimeParams;
    // The timing of cell frames is unsigned and 64 bits wide; it needs the cast because braces do
    // not allow a narrowing conversion to the signed column.
    check({
        {"gps network type", gp.gpsTimeMeasuredType, 1},
        {"utran difference kept beside the geran members", gp.gpsUmtsTimeDifference.msPart, 11},
        {"geran based frame msb in 32 bits", gp.geranBasedRefFrameMsb, 0x12345678},
        {"geran based sub-ms", gp.geranBasedGpsTowSubms, 77},
        {"geran assisted frame msb in 32 bits", gp.geranAssistedRefFrameMsb, 0x9ABCDEF0},
        {"delta tow in 8 bits", gp.geranAssistedDeltaTow, 2},
        {"ganss network type", np.ganssTimeMeasuredType, 3},
        {"timing of cell frames in 64 bits", int64_t(np.utranTimingOfCellFrames), int64_t(1) << 40},
        {"utran sfn in 16 bits", np.utranRefSfn, 9},
        {"utran psc in 16 bits", np.utranRefPsc, 300},
        {"utran lac in 16 bits", np.utranCellInfo.lac, 70000 - 65536},
        {"utran cell id in 32 bits", np.utranCellInfo.cellId, 0x0FFFFFFF},
        {"geran frame msb in 8 bits", np.geranRefFrameMsb, 44},
        {"geran frame number in 16 bits", np.geranRefFrameNumber, 5},
        {"geran lac in its own place", np.geranCellInfo.lac, 12},
        {"physical cell id in 16 bits", np.eutranTime.physicalCellId, 301},
        {"earfcn in 32 bits", np.eutranTime.earfcn, 70000},
        {"eutran sfn in 16 bits", np.eutranTime.sfn, 1023},
        {"seconds from frame start in 16 bits", np.eutranTime.secFromFrameStart, 6},
        {"fraction in 32 bits", np.eutranTime.fracSecFromFrameStart, 0x12345678},
        {"frame drift in 8 signed bits", np.eutranTime.frameDrift, 44},
        {"time uncertainty in 8 bits", np.eutranTime.refTimeUncertainty, 1},
        {"base stations aligned", np.eutranTime.bsAlign, 1},
    });

    // A negative drift stays itself.
    pe::MeasurementReport negative;
    // Fits in 8 signed bits, so it must be unchanged; read as unsigned it would come out as 256 -
    // 64 = 192.
    negative.mutable_ganss_measurements()
        ->mutable_measured_time_params()
        ->mutable_ganss_time_measured()
        ->mutable_eutran_time()
        ->set_frame_drift(-64);
    ge::Cplane::MeasurementReport rn;
    fromProtobuf(negative, rn);
    // Widened to int so that a failure prints a number; an 8-bit integer would be printed as a
    // character.
    EXPECT_EQ(int(rn.ganssMeasurements.measuredTimeParams.eutranTime.frameDrift), -64);
}

// Each count a reader walks its array by never exceeds what the array kept, so a daemon that claims
// more elements than it sent, or more than the record holds, cannot lead a reader past the data.
TEST(ProtobufUtilEmergencyReports, CountMembersAreClampedToTheElementsKept) {
    struct Case {
        // Serves as the label in failures and as the key that picks the converted count from the
        // map below, so the two lists must use the same text.
        const char* what;
        uint32_t sentCount;
        int elements;
        // The smallest of the count sent, the elements sent and the record's capacity, in the rows
        // that send a count for an array.
        int64_t want;
    };
    // The three GPS rows show each limit in turn: 20 claimed with 20 sent gives the capacity 16, 9
    // claimed with 4 sent gives 4, and 3 claimed with 20 sent gives 3. The iode row sends no count
    // of its own; its 20 entries alone give 15.
    const Case cases[] = {
        {"gps nr_of_sats above capacity", 20, 20, 16},
        {"gps nr_of_sats above elements", 9, 4, 4},
        {"gps nr_of_sats below elements", 3, 20, 3},
        {"ganss measurement_count", 40, 40, 32},
        {"ganss blocks", 5, 0, 1},
        {"gps num_of_sats", 200, 20, 15},
        {"time preferences", 10, 10, 8},
        {"aid requests", 9, 9, 8},
        {"time model elements", 16, 16, 15},
        {"data bit satellites", 30, 20, 15},
        {"stored satellites", 20, 2, 2},
        {"polygon no_of_points above capacity", 20, 20, 15},
        {"polygon no_of_points above points", 9, 4, 4},
        {"iode entries above capacity", 0, 20, 15},
    };
    for (const Case& c : cases) {
        // The messages are new for each row, so no element or count is carried over from the one
        // before.
        pe::MeasurementReport m;
        pe::AssistanceNeededReport a;
        pe::PositionReport p;
        auto* polygon = p.mutable_loc_estimate()->mutable_shape()->mutable_polygon();
        const std::string what = c.what;
        auto* gps = m.mutable_gps_measurements();
        auto* signal =
            m.mutable_ganss_measurements()->mutable_ganss_measurement()->mutable_signal_measurement_info();
        auto* request = a.mutable_assistance_request();
        auto* ganss = a.mutable_ganss_assistance_request();
        // The first aid request is made before the loop, because the nested arrays are filled
        // through it even when a row has no elements. The loop adds the others from its second
        // pass on, so 9 elements give 9 requests and not 10. The pointer stays usable, since a
        // repeated message field does not move its elements when it grows.
        auto* aid = ganss->add_ganss_aid_data_req_array();
        for (int i = 0; i < c.elements; ++i) {
            // The id is the position counted from 1, which lets the check at the end recognise the
            // last entry kept.
            gps->add_measurements()->set_satellite_id(uint32_t(i + 1));
            signal->add_measurement()->set_satellite_id(uint32_t(i + 1));
            request->add_sat_id(uint32_t(i + 1));
            request->add_iode(uint32_t(i));
            polygon->add_points()->set_latitude(i);
            ganss->add_ganss_time_req_pref_info_array(pe::LcsGanssId_kLcsGanssIdGalileo);
            if (i > 0)
                ganss->add_ganss_aid_data_req_array();
            aid->add_ganss_time_model_info_array()->set_delta_t(uint32_t(i));
            aid->mutable_ganss_data_bit_assist()->add_ganss_sat_id_info(uint32_t(i));
            aid->mutable_ganss_nav_model_add_data()
                ->add_ganss_sat_related_data_info_array()
                ->set_ganss_sat_id(uint32_t(i));
        }
        // The same claim is written to each count in the three messages, although a row looks at
        // one result only.
        gps->set_nr_of_sats(c.sentCount);
        signal->set_measurement_count(c.sentCount);
        // There is one measurement block and not an array of them, so a claim of 5 has to come out
        // as 1.
        m.mutable_ganss_measurements()->set_ganss_measurements_count(c.sentCount);
        request->set_num_of_sats(c.sentCount);
        ganss->set_ganss_time_req_pref_info_array_count(c.sentCount);
        ganss->set_ganss_aid_data_req_array_count(c.sentCount);
        aid->set_ganss_time_model_info_array_count(c.sentCount);
        aid->mutable_ganss_data_bit_assist()->set_ganss_data_bit_no_of_sats(c.sentCount);
        aid->mutable_ganss_nav_model_add_data()->set_ganss_sat_related_data_info_array_count(c.sentCount);
        polygon->set_no_of_points(c.sentCount);

        ge::Cplane::MeasurementReport mr;
        ge::Cplane::AssistanceNeededReport ar;
        fromProtobuf(m, mr);
        fromProtobuf(a, ar);
        ge::Cplane::PositionReport pr;
        fromProtobuf(p, pr);
        const auto& aidRecord = ar.ganssAssistanceRequest.ganssAidDataReqArray[0];
        // Built in full for each row, and then read with the row's name. A name without an entry
        // makes at() throw, so a row cannot pass by finding a default 0.
        const std::map<std::string, int64_t> got = {
            {"gps nr_of_sats above capacity", mr.gpsMeasurements.nrOfSats},
            {"gps nr_of_sats above elements", mr.gpsMeasurements.nrOfSats},
            {"gps nr_of_sats below elements", mr.gpsMeasurements.nrOfSats},
            {"ganss measurement_count", mr.ganssMeasurements.measurementCount},
            {"ganss blocks", mr.ganssMeasurements.ganssMeasurementsCount},
            {"gps num_of_sats", ar.assistanceRequest.numOfSats},
            {"time preferences", ar.ganssAssistanceRequest.ganssTimeReqPrefInfoArrayCount},
            {"aid requests", ar.ganssAssistanceRequest.ganssAidDataReqArrayCount},
            {"time model elements", aidRecord.ganssTimeModelInfoArrayCount},
            {"data bit satellites", aidRecord.ganssDataBitAssist.ganssDataBitNoOfSats},
            {"stored satellites", aidRecord.ganssNavModelAddData.ganssSatRelatedDataInfoArrayCount},
            {"polygon no_of_points above capacity", pr.locEstimate.shape.polygon.noOfPoints},
            {"polygon no_of_points above points", pr.locEstimate.shape.polygon.noOfPoints},
            {"iode entries above capacity", ar.assistanceRequest.iodeCount},
        };
        EXPECT_EQ(got.at(what), c.want) << what;
        // The kept elements are the first ones, in order.
        const size_t lastGps = std::min<size_t>(size_t(c.elements), 16);
        // The row for the GANSS blocks has no elements, and the index below would then wrap
        // around.
        if (lastGps > 0) {
            EXPECT_EQ(mr.gpsMeasurements.measurements[lastGps - 1].satelliteId, lastGps) << what;
        }
    }
}

TEST(ProtobufUtilEmergencyRequests, ToTheDaemonSetEveryFieldAndConvertEnums) {
    ge::Supl::LocationId id;
    id.cellType = 5;
    // The three cell lists get the different sizes 3, 1 and 2, so a list sent in the place of
    // another is noticed by its size.
    id.lteCells.resize(3);
    id.lteCells[2].ta = -4;
    id.gsmCells.resize(1);
    id.wcdmaCells.resize(2);
    id.wcdmaCells[1].freqMode = 2;
    // Set next to a known mode in the other entry, so the table can show that an unknown one
    // affects its own cell only.
    id.wcdmaCells[0].freqMode = 7; // unknown: the default value
    pe::LocationId idm;
    toProtobuf(id, &idm);

    ge::Cplane::PositionRequest request;
    request.method = ge::Cplane::MethodType(1);
    request.posProtocol = ge::Cplane::PosProtocol(2);
    request.locCoordinateTypeAllowed = 6;
    pe::PositionRequest requestm;
    toProtobuf(request, &requestm);

    ge::Cplane::ReferenceLocation location;
    location.longitude = -123456;
    // The position protocol of this record is left alone and goes out as unknown, a member of its
    // own, while the 9 here has no counterpart and goes out as the default value.
    location.sessionProtocol = ge::Cplane::SessionProtocol(9); // unknown
    pe::ReferenceLocation locationm;
    toProtobuf(location, &locationm);

    ge::Cplane::GpsAcqAssistance acq;
    // The count is sent as it stands and does not shorten the array: entry 15, filled below, lies
    // beyond the 3 satellites counted and must still arrive.
    acq.nrOfSats = 3;
    acq.cellTimeAssistanceType = ge::Cplane::ClsNetworkType(3);
    // Has to reach the EUTRAN part of the cell time data. 6300 is told apart from the zeros that
    // fill the rest.
    acq.cellTimeData.earfcn = 6300;
    acq.acquisition[1].dopplerUncerExt = ge::Cplane::GpsDopplerUncMpsExt(3);
    acq.acquisition[15].satId = 32;
    pe::GpsAcqAssistance acqm;
    toProtobuf(acq, &acqm);

    // An empty string means that each singular field is present, down through the nested messages
    // and the array elements. Array lengths are not covered by it, so the table below compares
    // them.
    EXPECT_EQ(firstUnsetField(idm), "");
    EXPECT_EQ(firstUnsetField(requestm), "");
    EXPECT_EQ(firstUnsetField(locationm), "");
    EXPECT_EQ(firstUnsetField(acqm), "");
    check({
        {"cell type", idm.cell_type(), pe::CellType_kLTE},
        {"lte cells", idm.lte_cell_info_vect_size(), 3},
        {"timing advance", idm.lte_cell_info_vect(2).ta(), -4},
        {"gsm cells", idm.gsm_cell_info_vect_size(), 1},
        {"wcdma cells", idm.wcdma_cell_info_vect_size(), 2},
        {"freq mode", idm.wcdma_cell_info_vect(1).freq_mode(), pe::FreqMode_kTDD},
        {"unknown freq mode", idm.wcdma_cell_info_vect(0).freq_mode(), pe::FreqMode_PROTOBUF_DEFAULT},
        {"method", requestm.method(), pe::MethodType_kMethodMsbased},
        {"request pos protocol", requestm.pos_protocol(), pe::PosProtocol_kLpp},
        {"coordinate types", requestm.loc_cordinate_type_allowed(), 6},
        {"longitude", locationm.longitude(), -123456},
        {"unknown session protocol", locationm.session_protocol(), pe::SessionProtocol_PROTOBUF_DEFAULT},
        {"location pos protocol", locationm.pos_protocol(), pe::PosProtocol_kUnknown},
        {"acquisition sent whole", acqm.acquisition_size(), 16},
        {"acq nr_of_sats as it stands", acqm.nr_of_sats(), 3},
        {"cell time type", acqm.cell_time_assistance().cell_time_assistance_type(),
         pe::ClsNetworkType_kClsEutranNetwork},
        {"earfcn", acqm.cell_time_assistance().cell_time_data().eutran_time().earfcn(), 6300},
        {"doppler ext", acqm.acquisition(1).doppler_uncer_ext(), pe::GpsDopplerUncMpsExt_k120},
        {"doppler ext none", acqm.acquisition(0).doppler_uncer_ext(), pe::GpsDopplerUncMpsExt_kNoInfo},
        {"last acquisition", acqm.acquisition(15).sat_id(), 32},
    });
}

TEST(ProtobufUtilEmergencyRequests, AnAllZeroPositionRequestRecordStillSendsEverySixteenFields) {
    // The record's method and protocol 0 are MS-assisted and RRLP (2 on the wire); every other field is
    // written as its zero.
    ge::Cplane::PositionRequest zero;
    // Both are set explicitly to 0, which for the record is a real method and a real protocol and
    // not the absence of one.
    zero.method = ge::Cplane::MethodType(0);
    zero.posProtocol = ge::Cplane::PosProtocol(0);
    pe::PositionRequest m;
    toProtobuf(zero, &m);
    // Each field is a tag, the field number times 8, followed by its value. Fields 1 to 15 take
    // two bytes each; field 16 has the tag 128, which needs the two bytes 80 01, so the whole is
    // 33 bytes. An omitted zero would shorten it.
    EXPECT_EQ(
        satdtest::hex(m.SerializeAsString()),
        "08 00 10 02 18 00 20 00 28 00 30 00 38 00 40 00 48 00 50 00 58 00 60 00 68 00 70 00 78 02 80 01 00");
    // A method or protocol without a counterpart goes out as 0, still written.
    zero.method = ge::Cplane::MethodType(3);
    zero.posProtocol = ge::Cplane::PosProtocol(4);
    // The largest 32-bit value, which has to come back unsigned and whole after the bytes are read
    // again.
    zero.sessionId = 0xFFFFFFFFu;
    // Empties the message, so the presence checks below can be met only by the second conversion.
    m.Clear();
    toProtobuf(zero, &m);
    // Presence is asked for separately because an unset field reads as its default too, and the
    // two comparisons after this would pass without anything having been written.
    EXPECT_TRUE(m.has_method() && m.has_pos_protocol());
    EXPECT_EQ(m.method(), pe::MethodType_PROTOBUF_DEFAULT);
    EXPECT_EQ(m.pos_protocol(), pe::PosProtocol_PROTOBUF_DEFAULT);
    pe::PositionRequest read;
    ASSERT_TRUE(read.ParseFromString(m.SerializeAsString()));
    EXPECT_EQ(read.session_id(), 0xFFFFFFFFu);
}

} // namespace
