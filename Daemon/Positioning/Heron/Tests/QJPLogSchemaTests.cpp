// The GNSS log's schema files as bytes: golden encodings, enumeration values outside their enum kept as
// unknown fields and written back after the known ones, and the order of repeated records.
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Positioning/Heron/QJPGnssMeasApi.pb.h"
#include "Daemon/Positioning/Heron/QJPGnssMsmtAnalysisToolData.pb.h"
#include "Daemon/Positioning/Heron/QJPInternalToolData.pb.h"
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"
#include "Daemon/Positioning/Heron/QJPPrivateDataCapture.pb.h"
#include "Platform/Testing/PVTestFiles.h"

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace {

namespace MA = QJP::LogEntry::InternalToolData::GnssMsmtAnalysisToolData;
namespace PD = QJP::LogEntry::PublicData;
namespace PR = QJP::LogEntry::PrivateData;

// Turns a short fill function into a factory for the case tables. M is named by the caller and
// Fill deduced, so a generic lambda taking auto& receives the concrete message type and can use
// its setters, while the table sees only the protobuf base class.
template <class M, class Fill> std::function<std::unique_ptr<google::protobuf::Message>()> build(Fill fill) {
    // The fill function is copied into the closure, so the factory can outlive the full expression
    // that built it. Each call makes a new message, and nothing carries over from an earlier call.
    return [fill] {
        auto m = std::make_unique<M>();
        fill(*m);
        return std::unique_ptr<google::protobuf::Message>(std::move(m));
    };
}

// Reads the spaced hex notation of the tables back into raw bytes, the reverse of hexOf: "48 AC
// 02" becomes the three bytes 48, AC and 02. Spaces are dropped first, so their position has no
// meaning here, although it does when hexOf output is compared with a table entry.
std::string bytes(std::string_view spaced) {
    std::string hex;
    for (char c : spaced)
        if (c != ' ')
            hex += c;
    const auto raw = pvtest::bytesFromHex(hex);
    // Built from a range and not from a C string, because encodings contain zero bytes: "12 00"
    // must stay two bytes long.
    return std::string(raw.begin(), raw.end());
}

// Writes bytes in exactly the form the tables use: upper case, two digits a byte, one space
// between bytes and none at either end. The tests compare this text directly, so a table entry in
// lower case or with a double space would fail.
std::string hexOf(const std::string& data) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned on purpose. With a signed char, the byte FF would be negative
    // and the shift below would index before the start of the digits.
    for (unsigned char c : data) {
        if (!out.empty())
            out += ' ';
        // High half first: for AC, the shift gives 10, digit A, and the mask gives 12, digit C.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One row of the golden table: a label for the failure trace, a factory for the message and its
// expected encoding as hexOf prints it. Rows are brace-initialised by position, so the order of
// these fields matters.
struct Golden {
    const char* what;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* hex;
};

TEST(QJPLogSchema, GoldenBytes) {
    // How to read the rows: a key is the field number times 8 plus the wire type (0 varint, 1
    // eight bytes, 2 length-delimited, 5 four bytes). From field 16 on the key takes two bytes: 80
    // 01 is 0 + 1 * 128 = 128, field 16 as a varint. A field set to zero is still written, as the
    // vertical speed row shows, because these fields track presence.
    const Golden cases[] = {
        {"an empty analysis capture", [] { return std::make_unique<MA::GnssMsmtAnalysisToolDataCapture>(); },
         ""},
        {"a negative int32 in ten bytes",
         [] {
             // A negative int32 is sign-extended to 64 bits before encoding. At seven bits a byte,
             // nine FF bytes carry 63 ones and the final 01 carries the last, which makes ten
             // bytes after the key 08.
             auto m = std::make_unique<MA::GlonassId>();
             m->set_freq_num(-1);
             return m;
         },
         "08 FF FF FF FF FF FF FF FF FF 01"},
        {"a negative int64 whole seconds",
         [] {
             auto m = std::make_unique<MA::TimeStruct>();
             // The lowest seven bits of -2 are 7E, and the continuation bit makes that FE. The
             // remaining bytes are the same sign extension as for -1.
             m->set_integer_seconds(-2);
             return m;
         },
         "08 FE FF FF FF FF FF FF FF FF 01"},
        {"a system number outside the enum is a plain uint32",
         [] {
             auto m = std::make_unique<MA::SvId>();
             // The field accepts 64 although SatelliteSystem_IsValid rejects it, so the number is
             // written as an ordinary known field, 08 40, and is not moved to the unknown fields.
             // In the nested message, 30 is the key of field 6 and 83 01 is 3 + 1 * 128 = 131.
             m->set_system(64);
             m->mutable_constel_id()->set_sbas_prn(131);
             return m;
         },
         "08 40 12 03 30 83 01"},
        {"the multipath indicator, field 14",
         [] {
             auto m = std::make_unique<MA::MeasurementData>();
             // Field 14 as a varint gives the key 14 * 8 = 112, which is 70 in hex.
             m->set_multipath_indicator(MA::MULTIPATH_INDICATOR_NOT_PRESENT);
             return m;
         },
         "70 04"},
        {"the analysis epoch inside the internal tool data",
         [] {
             auto m = std::make_unique<QJP::LogEntry::InternalToolData::InternalToolDataCapture>();
             // Two nested lengths: 0A 04 opens field 1 with four bytes, 3A 02 opens field 7 inside
             // it with two bytes, and 08 03 is the count. Asking for a mutable submessage is
             // enough to create its parents.
             m->mutable_msmt_analysis_tool_data_capture()->mutable_code_locked_msmt_counts()->set_num_gps(3);
             return m;
         },
         "0A 04 3A 02 08 03"},
        {"an assistance entry with an empty accelerometer batch",
         build<PD::GnssAssistance>([](auto& m) { m.mutable_accel(); }), "12 00"},
        {"an accelerometer x of 1.0 as a float", build<PD::AccelSample>([](auto& m) { m.set_x_mps2(1.0f); }),
         "15 00 00 80 3F"},
        {"a pressure of 1.0 hPa as a double", build<PD::BaroSample>([](auto& m) { m.set_pressure_hpa(1.0); }),
         "11 00 00 00 00 00 00 F0 3F"},
        {"wheelchair", build<PD::ActivityContext>([](auto& m) {
             // EB C3 05 decodes low group first: 107 + 67 * 128 + 5 * 16384 = 90603, the number
             // the membership test expects for this enum.
             m.set_dominant_motion_mode(PD::ActivityContext_DominantMotionModeType_DM_WHEELCHAIR);
         }),
         "20 EB C3 05"},
        {"swimming", build<PD::ActivityContext>([](auto& m) {
             // C0 8E 01 is 64 + 14 * 128 + 1 * 16384 = 18240.
             m.set_dominant_motion_mode(PD::ActivityContext_DominantMotionModeType_DM_SWIMMING);
         }),
         "20 C0 8E 01"},
        {"a high fix reliability under a two-byte key",
         build<PD::GPSsa>([](auto& m) { m.set_gps_reliability(PD::GPSsa_GpsReliabilityType_GR_HIGH); }),
         "80 01 05"},
        {"the vertical speed key", build<PD::GPSsa>([](auto& m) { m.set_vertical_speed_mps(0); }),
         "89 01 00 00 00 00 00 00 00 00"},
        {"a distance of 300 m", build<PD::GPSsa>([](auto& m) { m.set_distance_m(300); }), "48 AC 02"},
        {"a tunnel", build<PD::MapVector>([](auto& m) { m.set_segment_is_tunnel(true); }), "50 01"},
        {"a segment start latitude of 1.0",
         build<PD::MapVector>([](auto& m) { m.set_segment_start_latitude_deg(1.0); }),
         "11 00 00 00 00 00 00 F0 3F"},
        {"an empty horizontal speed",
         build<PD::SpeedAssistance>([](auto& m) { m.mutable_horizontal_speed(); }), "0A 00"},
        {"an empty log entry", build<QJP::LogEntry::LogEntry>([](auto&) {}), ""},
        {"a report without usable time information",
         build<PR::MeasurementReportCallbackContents>([](auto& m) { m.mutable_time_conversion(); }), "2A 00"},
        {"the internal tool data under a two-byte key",
         build<PR::PrivateDataCapture>([](auto& m) { m.mutable_internal_tool_data_capture(); }), "C2 3E 00"},
        {"an explicit invalid undulation model in ten bytes", build<PR::DaemonLocationPrivate>([](auto& m) {
             // This value is also the field's default, yet setting it marks the field present and
             // it is written. An absent field would give no bytes at all. The key 88 01 is 136,
             // field 17, and the ten bytes are those of -1.
             m.set_undulation_model(PR::DaemonLocationPrivate::UM_INVALID);
         }),
         "88 01 FF FF FF FF FF FF FF FF FF 01"},
        {"a negative GLONASS channel in ten bytes", build<PR::GlonassId>([](auto& m) { m.set_freq_num(-7); }),
         "08 F9 FF FF FF FF FF FF FF FF 01"},
        {"a clock with every bit set",
         build<PR::Clock>([](auto& m) { m.set_clock_nanoseconds(~uint64_t(0)); }),
         "08 FF FF FF FF FF FF FF FF FF 01"},
        {"any suitability",
         build<PR::DaemonLocation>([](auto& m) { m.set_suitability(PR::DaemonLocation::ST_ANY); }),
         "08 FF FF 03"},
        {"a negative client in ten bytes", build<PR::MotionState>([](auto& m) { m.set_client(-1); }),
         "10 FF FF FF FF FF FF FF FF FF 01"},
        {"a measurement start with every bit set",
         build<PR::Measurement>([](auto& m) { m.set_start_time_nanoseconds(~uint64_t(0)); }),
         "18 FF FF FF FF FF FF FF FF FF 01"},
        {"a satellite system outside the enum",
         build<PR::SvId>([](auto& m) { m.set_system(64); }), "08 40"},
        {"an unachievable reachability",
         build<PR::ReachabilityState>(
             [](auto& m) { m.set_current(PR::ReachabilityState::RT_UNACHIEVABLE); }),
         "10 E9 07"},
        {"a log entry's public capture", build<QJP::LogEntry::LogEntry>([](auto& m) {
             // The record time is field 1, nine bytes long: the key 11 and an eight-byte double.
             // The public capture is field 3, and inside it the lengths shrink from 6 to 4 to 2 as
             // the nesting goes down to the distance, 48 01.
             m.mutable_event_record_time()->set_mach_absolute_time_s(1.0);
             m.mutable_public_data_capture()->mutable_gnss_assistance()->mutable_gpssa()->set_distance_m(1);
         }),
         "0A 09 11 00 00 00 00 00 00 F0 3F 1A 06 0A 04 6A 02 48 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto message = c.make();
        // Compared as hex text, so that a mismatch prints readable bytes.
        EXPECT_EQ(hexOf(message->SerializeAsString()), c.hex);
        // New on the base class gives an empty message of the same concrete type, which lets one
        // loop serve every row. The caller owns the result, hence the unique_ptr.
        auto parsed = std::unique_ptr<google::protobuf::Message>(message->New());
        ASSERT_TRUE(parsed->ParseFromString(bytes(c.hex)));
        EXPECT_EQ(parsed->SerializeAsString(), message->SerializeAsString());
    }
}

TEST(QJPLogSchema, EnumerationMembership) {
    // The range goes one step below the lowest number and two above the highest, so both an added
    // and a removed value at the edges show up.
    for (int value = -1; value <= 6; ++value) {
        SCOPED_TRACE(value);
        EXPECT_EQ(MA::MultipathIndicator_IsValid(value), value >= 0 && value <= 4);
        EXPECT_EQ(MA::GlonassSlotSource_IsValid(value), value >= 0 && value <= 4);
    }
    for (int value : {0, 1, 2, 4, 8, 16, 32})
        EXPECT_TRUE(MA::SatelliteSystem_IsValid(value)) << value;
    // 3 and 5 are sums of valid numbers (1 + 2 and 1 + 4). Validity means a declared number, so
    // combinations of systems are refused.
    for (int value : {3, 5, 64})
        EXPECT_FALSE(MA::SatelliteSystem_IsValid(value)) << value;

    // The private log's activity numbers: 0 to 11 and twenty above.
    const std::set<int> activities = {0,    1,    2,    3,    4,     5,     6,     7,     8,     9,    10,
                                      11,   41,   52,   56,   61,    62,    100,   2010,  2020,  2048, 2061,
                                      2065, 2071, 2150, 3015, 11805, 12150, 17150, 18240, 90603, 19150};
    // The sweep runs past the largest member, 90603, and checks the gaps as well as the members.
    // ASSERT ends it at the first mismatch, where EXPECT could report thousands.
    for (int value = -1; value <= 100000; ++value)
        ASSERT_EQ(PR::DominantMotionModeType_IsValid(value), activities.count(value) == 1) << value;
    // 11 is the first number outside the bands, which the band 11 row of the unknown-field test
    // relies on.
    for (int value = 0; value <= 11; ++value)
        EXPECT_EQ(PR::Band_IsValid(value), value <= 10) << value;
    EXPECT_TRUE(PR::ReachabilityState_ReachabilityType_IsValid(1001));
    // The reachability numbers have a gap: 4 and 1000 are refused although 1001 is accepted.
    EXPECT_FALSE(PR::ReachabilityState_ReachabilityType_IsValid(4));
    EXPECT_FALSE(PR::ReachabilityState_ReachabilityType_IsValid(1000));
    // Two enums share the name LocationType but not their members: 11 belongs to the one in
    // DaemonLocation and not to the one in TechnologyStatus.
    EXPECT_TRUE(PR::DaemonLocation_LocationType_IsValid(11));
    EXPECT_FALSE(PR::TechnologyStatus_LocationType_IsValid(11));
    // The private signal environment goes up to 6, the public one below stops at 5. The same bytes
    // 10 06 are therefore an unknown field when read as the public message.
    EXPECT_TRUE(PR::SignalEnvironment_SignalEnvironmentType_IsValid(6));
    EXPECT_FALSE(PR::SignalEnvironment_SignalEnvironmentType_IsValid(7));

    // The dominant motion mode is sparse: the private log's activity numbers of these modes only.
    for (int value : {0, 3, 4, 5, 6, 8, 18240, 90603})
        EXPECT_TRUE(PD::ActivityContext_DominantMotionModeType_IsValid(value)) << value;
    // Includes the direct neighbours of the two large members, and small activity numbers that the
    // private enum accepts but this one does not.
    for (int value : {-1, 1, 2, 7, 9, 18239, 18241, 90602, 90604})
        EXPECT_FALSE(PD::ActivityContext_DominantMotionModeType_IsValid(value)) << value;
    for (int value = -1; value <= 6; ++value) {
        SCOPED_TRACE(value);
        const bool upToFive = value >= 0 && value <= 5;
        EXPECT_EQ(PD::SignalEnvironment_SignalEnvironmentType_IsValid(value), upToFive);
        EXPECT_EQ(PD::PositionAssistance_ReliabilityType_IsValid(value), upToFive);
        EXPECT_EQ(PD::GPSsa_GpsReliabilityType_IsValid(value), upToFive);
        EXPECT_EQ(PD::TurnStateAssistance_TurnStateType_IsValid(value), value == 0 || value == 1);
        const bool upToThree = value >= 0 && value <= 3;
        EXPECT_EQ(PD::ActivityContext_MotionStateType_IsValid(value), upToThree);
        EXPECT_EQ(PD::ActivityContext_ConfidenceType_IsValid(value), upToThree);
        EXPECT_EQ(PD::MountState_ConfidenceType_IsValid(value), upToThree);
        EXPECT_EQ(PD::MountState_MountStateType_IsValid(value), value >= 0 && value <= 2);
        EXPECT_EQ(PD::SensorRequestInfo_SensorRequestType_IsValid(value), value >= 0 && value <= 4);
        EXPECT_EQ(PD::SensorRequestInfo_SensorCompensationType_IsValid(value), value >= 0 && value <= 2);
    }
}

// An absent enum field reads as its zero value, an absent message as its empty instance.
TEST(QJPLogSchema, AbsentAssistanceFieldsReadAsTheirDefaults) {
    PD::ActivityContext context;
    // Field 4 with the value 7, which is outside the enum. Parsing still succeeds; the number just
    // does not reach the field.
    ASSERT_TRUE(context.ParseFromString(bytes("20 07")));
    EXPECT_FALSE(context.has_dominant_motion_mode());
    EXPECT_EQ(context.dominant_motion_mode(), PD::ActivityContext_DominantMotionModeType_DM_UNKNOWN);
    PR::Battery battery;
    // The default here is -1 and not zero, so a level never set reads differently from a level of
    // 0. Clear must bring back this default as well as drop the presence.
    EXPECT_EQ(battery.level(), -1.0);
    battery.set_level(0.5);
    battery.Clear();
    EXPECT_FALSE(battery.has_level());
    EXPECT_EQ(battery.level(), -1.0);
    EXPECT_EQ(PR::DaemonLocationPrivate().undulation_model(), PR::DaemonLocationPrivate::UM_INVALID);
    PR::PrivateDataCapture kept;
    // C2 3E is 66 + 62 * 128 = 8002, the key of field 1000 with a length. Its two-byte body, 0A
    // 00, is an empty nested record, which must survive the round trip although it carries no
    // values.
    ASSERT_TRUE(kept.ParseFromString(bytes("C2 3E 02 0A 00")));
    EXPECT_TRUE(kept.has_internal_tool_data_capture());
    EXPECT_EQ(hexOf(kept.SerializeAsString()), "C2 3E 02 0A 00");
    PD::GnssAssistance absent;
    EXPECT_FALSE(absent.has_gpssa());
    // Reading through an absent submessage returns the shared default instance and creates
    // nothing, so chains of getters such as the one below need no presence checks. Only the
    // mutable accessors create a submessage.
    EXPECT_EQ(absent.gpssa().distance_m(), 0u);
    EXPECT_EQ(absent.motion_activity_context().mount_state().mount_state(),
              PD::MountState_MountStateType_MO_UNKNOWN);
}

// What a reader does not know (a value outside its enum, field 999 of the assistance records, a log
// entry's field 2, a number the schema skips) leaves the field unset and is written back after the known
// fields.
TEST(QJPLogSchema, UnknownEnumerationNumbersAreKeptAndWrittenBackLast) {
    // A row feeds the bytes of in to an empty message and expects out when it is written again.
    // The count of unknown fields defaults to 1 and is spelled out where two are expected. Unknown
    // fields keep their arrival order: 18 03 08 0C 28 01 comes back as 28 01 18 03 08 0C, with
    // field 3 still ahead of field 1.
    struct Case {
        const char* what;
        std::function<std::unique_ptr<google::protobuf::Message>()> make;
        const char* in;
        const char* out;
        int unknown = 1;
    } const cases[] = {
        {"dominant mode 7", build<PD::ActivityContext>([](auto&) {}), "20 07 18 02", "18 02 20 07"},
        {"request type 5 and number 3", build<PD::SensorRequestInfo>([](auto&) {}),
         "20 05 18 01 09 00 00 00 00 00 00 F0 3F", "09 00 00 00 00 00 00 F0 3F 20 05 18 01", 2},
        {"mount state 3", build<PD::MountState>([](auto&) {}), "10 03", "10 03"},
        {"signal environment 6 (foliage)", build<PD::SignalEnvironment>([](auto&) {}), "10 06", "10 06"},
        {"turn state 2", build<PD::TurnStateAssistance>([](auto&) {}), "10 02", "10 02"},
        {"field 999 of a fix", build<PD::GPSsa>([](auto&) {}), "B8 3E 01 48 01", "48 01 B8 3E 01"},
        {"field 999 of a sample", build<PD::AccelSample>([](auto&) {}), "B8 3E 07", "B8 3E 07"},
        {"field 999 of a map vector", build<PD::MapVector>([](auto&) {}), "B8 3E 07 50 01", "50 01 B8 3E 07"},
        {"field 2 of a log entry", build<QJP::LogEntry::LogEntry>([](auto&) {}), "10 2A 0A 00",
         "0A 00 10 2A"},
        {"band 11", build<PR::SyncState>([](auto&) {}), "08 0B 12 00", "12 00 08 0B"},
        {"health 5", build<PR::SvInfo>([](auto&) {}), "50 05", "50 05"},
        {"reachability 4", build<PR::ReachabilityState>([](auto&) {}), "10 04 18 01", "18 01 10 04"},
        {"signal environment 7", build<PR::SignalEnvironment>([](auto&) {}), "10 07", "10 07"},
        {"notification 18", build<PR::DeviceStatus>([](auto&) {}), "18 12 10 01", "10 01 18 12"},
        {"condition 8", build<PR::BodyMetrics>([](auto&) {}), "50 08", "50 08"},
        {"mounted state 3 and activity 12", build<PR::MotionActivity>([](auto&) {}), "18 03 08 0C 28 01",
         "28 01 18 03 08 0C", 2},
        {"detection method 7", build<PR::MeasurementExtension>([](auto&) {}), "48 07 38 02", "38 02 48 07"},
        {"multipath indicator 5", build<PR::Measurement>([](auto&) {}), "58 05 55 00 00 80 3F",
         "55 00 00 80 3F 58 05"},
        {"full time source 6", build<PR::FullSvTime>([](auto&) {}), "18 06", "18 06"},
        {"slot source 5", build<PR::GlonassSlotInfo>([](auto&) {}), "10 05 08 18", "08 18 10 05"},

        {"multipath indicator 5 before chan_id", [] { return std::make_unique<MA::MeasurementData>(); },
         "70 05 10 07", "10 07 70 05"},
        {"slot source 7 before the slot number", [] { return std::make_unique<MA::GlonassSlotInfo>(); },
         "10 07 08 02", "08 02 10 07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto message = c.make();
        ASSERT_TRUE(message->ParseFromString(bytes(c.in)));
        EXPECT_EQ(hexOf(message->SerializeAsString()), c.out);
        // The bytes alone do not settle the matter: for 10 03 input and output are the same
        // whether the value was accepted or set aside. The count shows that it was set aside.
        EXPECT_EQ(message->GetReflection()->GetUnknownFields(*message).field_count(), c.unknown);
    }
    MA::MeasurementData data;
    ASSERT_TRUE(data.ParseFromString(bytes("70 05")));
    EXPECT_FALSE(data.has_multipath_indicator());
    // The getter gives the declared default and not the rejected 5, so a caller who needs to tell
    // the two apart has to ask has_ or look at the unknown fields.
    EXPECT_EQ(data.multipath_indicator(), MA::MULTIPATH_INDICATOR_PROTOBUF_DEFAULT);
    MA::GlonassSlotInfo slot;
    ASSERT_TRUE(slot.ParseFromString(bytes("10 07")));
    EXPECT_FALSE(slot.has_slot_source());
    EXPECT_EQ(slot.slot_source(), MA::GLONASS_SLOT_SOURCE_PROTOBUF_DEFAULT);
}

TEST(QJPLogSchema, MergingAppendsMeasurementsAndMergesSingularFields) {
    MA::GnssMsmtAnalysisToolDataCapture target, source;
    target.add_measurement_data()->set_chan_id(1);
    target.mutable_receiver_clock_offsets()->set_bias_sec(1.0);
    target.mutable_receiver_clock_offsets()->set_drift_ppb(2.0);
    source.add_measurement_data()->set_chan_id(2);
    source.add_measurement_data()->set_chan_id(3);
    source.mutable_receiver_clock_offsets()->set_drift_ppb(5.0);
    // Repeated entries of the source go after those of the target, giving channels 1, 2, 3. In the
    // clock offsets only the drift is set in the source, so it replaces 2.0 with 5.0 while the
    // bias stays 1.0.
    target.MergeFrom(source);
    ASSERT_EQ(target.measurement_data_size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(target.measurement_data(i).chan_id(), i + 1);
    EXPECT_EQ(target.receiver_clock_offsets().bias_sec(), 1.0);
    EXPECT_EQ(target.receiver_clock_offsets().drift_ppb(), 5.0);
    // Merging does not create a submessage that neither side had, and reading it afterwards leaves
    // it absent.
    EXPECT_FALSE(target.has_time_stamps());
    EXPECT_EQ(target.time_stamps().receiver_time_stamp_ns(), 0u);
}

// Merging: repeated samples are appended in order, a time present in both merged field by field, and two
// band states both kept.
TEST(QJPLogSchema, MergingPrivateCapturesKeepsOrderAndBothBands) {
    PR::Magnetometer target, source;
    target.mutable_event_receipt_time()->set_mach_absolute_time_s(1.0);
    target.mutable_event_receipt_time()->set_pv_absolute_time_s(2.0);
    target.add_sample()->set_x_ut(1);
    source.mutable_event_receipt_time()->set_pv_absolute_time_s(5.0);
    source.add_sample()->set_x_ut(2);
    source.add_sample()->set_x_ut(3);
    // The receipt time is present on both sides and is merged, not replaced: the absolute time
    // from the target stays 1.0 because the source never set it, and the other time becomes 5.0.
    target.MergeFrom(source);
    ASSERT_EQ(target.sample_size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(target.sample(i).x_ut(), float(i + 1));
    EXPECT_EQ(target.event_receipt_time().mach_absolute_time_s(), 1.0);
    EXPECT_EQ(target.event_receipt_time().pv_absolute_time_s(), 5.0);

    PR::Measurement measured, more;
    measured.mutable_sync_state()->set_band(PR::BAND_GPS_QZSS_L1);
    measured.mutable_sync_state()->mutable_gps_l1()->set_code_lock(true);
    measured.set_cn0_dbhz(30);
    more.mutable_sync_state()->set_band(PR::BAND_GALILEO_E1);
    more.mutable_sync_state()->mutable_galileo_e1()->set_tow_decoded(true);
    more.set_cn0_dbhz(40);
    // The band number is a single field, so the later one wins, but the two band states are
    // separate fields. Galileo arriving does not clear the GPS state, as it would if they shared a
    // oneof, so after a merge the band number names just one of the states present.
    measured.MergeFrom(more);
    EXPECT_EQ(measured.sync_state().band(), PR::BAND_GALILEO_E1);
    EXPECT_TRUE(measured.sync_state().gps_l1().code_lock());
    EXPECT_TRUE(measured.sync_state().galileo_e1().tow_decoded());
    EXPECT_EQ(measured.cn0_dbhz(), 40.0f);
}

// A source identifier that is no UTF-8 is only reported: it is written and read back unchanged.
TEST(QJPLogSchema, ASourceIdentifierThatIsNoUtf8IsKept) {
    PR::StepCountEntry entry;
    // The byte FF cannot occur in valid UTF-8, so this identifier is certain to fail a UTF-8
    // check.
    entry.set_source_id(std::string("\xFF\xFE", 2));
    PR::StepCountEntry parsed;
    ASSERT_TRUE(parsed.ParseFromString(entry.SerializeAsString()));
    EXPECT_EQ(parsed.source_id(), std::string("\xFF\xFE", 2));
    // 6A is field 13 with a length, 02 the length in bytes, and then the two bytes as they were
    // set, with no replacement characters.
    EXPECT_EQ(hexOf(entry.SerializeAsString()), "6A 02 FF FE");
}

} // namespace
