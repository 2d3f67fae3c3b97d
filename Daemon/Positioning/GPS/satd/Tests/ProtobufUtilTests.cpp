#include "Daemon/Positioning/GPS/satd/ProtobufUtil.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

namespace pe = proto::gnss::Emergency;
namespace ge = gnss::Emergency;
using namespace ProtobufUtil;

namespace {

TEST(ProtobufUtilEnums, FromTheDaemonWithFallbacksAndErrorLines) {
    pvtest::LogCapture log;
    struct Case {
        int got, want;
        const char* error; // the line an unknown value logs, or null
    };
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
        EXPECT_EQ(cases[i].got, cases[i].want) << i;
        if (cases[i].error) {
            EXPECT_TRUE(log.contains(cases[i].error)) << cases[i].error;
        }
    }
    EXPECT_EQ(log.count("Invalid value"), 8u); // one per line above that names it
}

TEST(ProtobufUtilEnums, ToTheDaemon) {
    pvtest::LogCapture log;
    EXPECT_EQ(toProtobuf(GNSS::ReliabilityIndication(7)), proto::gnss::REL_kNotSet);
    EXPECT_TRUE(log.contains("Invalid value 7 for GNSS::ReliabilityIndication"));
    EXPECT_EQ(toProtobuf(GNSS::kMedium), proto::gnss::REL_kMedium);
    EXPECT_EQ(toProtobuf(gnss::kUnknown), 0);
    EXPECT_TRUE(log.contains("#Warning,Invalid value gnss::PositionAssistType::kUnknown"));
    log.clear();
    EXPECT_EQ(toProtobuf(gnss::PositionAssistType(7)), 0);
    EXPECT_EQ(toProtobuf(gnss::kTunnelExit), proto::gnss::PositionAssistType_kTunnelExit);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(toProtobuf(ge::Cplane::GpsDopplerUncMpsExt(255)), pe::GpsDopplerUncMpsExt_kNoInfo);
    EXPECT_EQ(toProtobuf(ge::Cplane::SessionProtocol(-1)), pe::SessionProtocol_kUnknown);
    EXPECT_EQ(toProtobuf(ge::Cplane::MethodType(3)), 0);
    // The network type's two directions are inverse over their ranges.
    for (int p = 1; p <= 5; ++p)
        EXPECT_EQ(toProtobuf(fromProtobuf(pe::ClsNetworkType(p))), p);
    EXPECT_EQ(cellTypeToProtobuf(5), pe::CellType_kLTE);
    EXPECT_EQ(freqModeToProtobuf(3), 0);
}

TEST(ProtobufUtilRecords, SlpAddressesPolygonsAndCounts) {
    pvtest::LogCapture log;
    pe::SLPAddress address;
    address.set_is_valid(true);
    address.set_slp_address_type(pe::SLPAddressType_kIpV4);
    for (uint32_t b : {192u, 168u, 1u, 300u})
        address.add__ipaddress(b);
    ge::Supl::SLPAddress record;
    fromProtobuf(address, record);
    EXPECT_FALSE(record.isValid); // 300 is no byte: never wrapped to 44
    EXPECT_EQ(record.type, 1);
    ASSERT_EQ(record.ipAddress.size(), 4u);
    EXPECT_NE(record.ipAddress[3], 44);
    EXPECT_TRUE(log.contains("ip address element above 255"));
    address.set__ipaddress(3, 7);
    ge::Supl::SLPAddress good;
    fromProtobuf(address, good);
    EXPECT_TRUE(good.isValid);
    EXPECT_EQ(good.ipAddress, (std::vector<uint8_t>{192, 168, 1, 7}));

    pe::Polygon polygon;
    polygon.set_no_of_points(20);
    for (int i = 0; i < 20; ++i) {
        auto* p = polygon.add_points();
        p->set_latitude(i);
        p->set_longitude(-i);
    }
    ge::Cplane::Polygon shape;
    fromProtobuf(polygon, shape);
    EXPECT_EQ(shape.noOfPoints, 15u); // clamped to the points kept
    EXPECT_EQ(shape.points[14].latitude, 14);
    EXPECT_EQ(shape.points[14].longitude, -14);
    polygon.set_no_of_points(3);
    fromProtobuf(polygon, shape);
    EXPECT_EQ(shape.noOfPoints, 3u);
}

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
    stats.add_recovery_point_vector()->set_file("satd.cpp");
    stats.add_recovery_point_vector()->set_line_number(12);
    stats.mutable_recovery_status()->set_num_recovery_attempts(2);
    QJDaemonStats_Type::GnssRecoveryStatistics rs;
    fromProtobuf(stats, rs);
    ASSERT_EQ(rs.recoveryPoints.size(), 2u);
    EXPECT_EQ(rs.recoveryPoints[0].file, "satd.cpp");
    EXPECT_EQ(rs.recoveryPoints[0].lineNumber, -1);
    EXPECT_EQ(rs.recoveryPoints[1].lineNumber, 12);
    EXPECT_EQ(rs.numRecoveryAttempts, 2);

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
    model.ephemeris[2].satId = 17;
    pe::GpsNavigationModel m;
    toProtobuf(model, &m);
    EXPECT_EQ(m.nr_of_sats(), 3u);
    ASSERT_EQ(m.ephemeris_size(), 16);
    EXPECT_EQ(m.ephemeris(2).sat_id(), 17u);
    EXPECT_TRUE(m.ephemeris(15).has_reserved4()); // zero, and still on the wire
    EXPECT_EQ(m.session_protocol(), pe::SessionProtocol_kUnknown);

    ge::Cplane::GpsReferenceTime time;
    pe::GpsReferenceTime tm;
    toProtobuf(time, &tm);
    EXPECT_EQ(tm.tow_assist_size(), 16);
    EXPECT_TRUE(tm.has_gps_week_cycle_number());

    ge::Supl::Context context;
    context.server = "supl.example";
    context.config[1] = true;
    pe::SuplContext sm;
    toProtobuf(context, &sm);
    toProtobuf(std::string("uuid-1"), &sm);
    EXPECT_EQ(sm.supl_server(), "supl.example");
    EXPECT_TRUE(sm.config().has_vesper_enabled());
    EXPECT_TRUE(sm.config().early_return_enabled());
    EXPECT_EQ(sm.nsuuid(), "uuid-1");

    ge::Cplane::CellFTAssistance ft;
    ft.result = 12; // beyond the known results
    ft.networkType = ge::Cplane::ClsNetworkType(0);
    ft.sfnk = 9;
    pe::CellFTAssistance fm;
    toProtobuf(ft, &fm);
    EXPECT_EQ(fm.result(), proto::gnss::kUnavailable);
    EXPECT_EQ(fm.network_type(), pe::ClsNetworkType_kClsInvalidNetwork);
    EXPECT_EQ(fm.cell_time().eutran_time().sfnk(), 9u);
    EXPECT_TRUE(fm.cell_time().cdma_time().cdma_tow().has_frac_part());

    GnssHal::ExtensionsAlder::LtlInfo ltl;
    ltl.infoType = GnssHal::ExtensionsAlder::LtlInfoType(1);
    ltl.sCurveHistory[134] = 65535;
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
