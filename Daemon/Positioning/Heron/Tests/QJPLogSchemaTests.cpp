// The GNSS log's schema files as bytes: golden encodings, enumeration values outside their enum kept as
// unknown fields and written back after the known ones, and the order of repeated records.
#include "Daemon/Positioning/Heron/QJPGnssMsmtAnalysisToolData.pb.h"
#include "Daemon/Positioning/Heron/QJPInternalToolData.pb.h"
#include "Platform/Testing/PVTestFiles.h"

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

namespace MA = QJP::LogEntry::InternalToolData::GnssMsmtAnalysisToolData;

std::string bytes(std::string_view spaced) {
    std::string hex;
    for (char c : spaced)
        if (c != ' ')
            hex += c;
    const auto raw = pvtest::bytesFromHex(hex);
    return std::string(raw.begin(), raw.end());
}

std::string hexOf(const std::string& data) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Golden {
    const char* what;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* hex;
};

TEST(QJPLogSchema, GoldenBytes) {
    const Golden cases[] = {
        {"an empty analysis capture", [] { return std::make_unique<MA::GnssMsmtAnalysisToolDataCapture>(); },
         ""},
        {"a negative int32 in ten bytes",
         [] {
             auto m = std::make_unique<MA::GlonassId>();
             m->set_freq_num(-1);
             return m;
         },
         "08 FF FF FF FF FF FF FF FF FF 01"},
        {"a negative int64 whole seconds",
         [] {
             auto m = std::make_unique<MA::TimeStruct>();
             m->set_integer_seconds(-2);
             return m;
         },
         "08 FE FF FF FF FF FF FF FF FF 01"},
        {"a system number outside the enum is a plain uint32",
         [] {
             auto m = std::make_unique<MA::SvId>();
             m->set_system(64);
             m->mutable_constel_id()->set_sbas_prn(131);
             return m;
         },
         "08 40 12 03 30 83 01"},
        {"the multipath indicator, field 14",
         [] {
             auto m = std::make_unique<MA::MeasurementData>();
             m->set_multipath_indicator(MA::MULTIPATH_INDICATOR_NOT_PRESENT);
             return m;
         },
         "70 04"},
        {"the analysis epoch inside the internal tool data",
         [] {
             auto m = std::make_unique<QJP::LogEntry::InternalToolData::InternalToolDataCapture>();
             m->mutable_msmt_analysis_tool_data_capture()->mutable_code_locked_msmt_counts()->set_num_gps(3);
             return m;
         },
         "0A 04 3A 02 08 03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto message = c.make();
        EXPECT_EQ(hexOf(message->SerializeAsString()), c.hex);
        auto parsed = std::unique_ptr<google::protobuf::Message>(message->New());
        ASSERT_TRUE(parsed->ParseFromString(bytes(c.hex)));
        EXPECT_EQ(parsed->SerializeAsString(), message->SerializeAsString());
    }
}

TEST(QJPLogSchema, EnumerationMembership) {
    for (int value = -1; value <= 6; ++value) {
        SCOPED_TRACE(value);
        EXPECT_EQ(MA::MultipathIndicator_IsValid(value), value >= 0 && value <= 4);
        EXPECT_EQ(MA::GlonassSlotSource_IsValid(value), value >= 0 && value <= 4);
    }
    for (int value : {0, 1, 2, 4, 8, 16, 32})
        EXPECT_TRUE(MA::SatelliteSystem_IsValid(value)) << value;
    for (int value : {3, 5, 64})
        EXPECT_FALSE(MA::SatelliteSystem_IsValid(value)) << value;
}

// A value outside the enum leaves the field unset and is written back after the known fields.
TEST(QJPLogSchema, UnknownEnumerationNumbersAreKeptAndWrittenBackLast) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<google::protobuf::Message>()> make;
        const char* in;
        const char* out;
    } const cases[] = {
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
        EXPECT_EQ(message->GetReflection()->GetUnknownFields(*message).field_count(), 1);
    }
    MA::MeasurementData data;
    ASSERT_TRUE(data.ParseFromString(bytes("70 05")));
    EXPECT_FALSE(data.has_multipath_indicator());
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
    target.MergeFrom(source);
    ASSERT_EQ(target.measurement_data_size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(target.measurement_data(i).chan_id(), i + 1);
    EXPECT_EQ(target.receiver_clock_offsets().bias_sec(), 1.0);
    EXPECT_EQ(target.receiver_clock_offsets().drift_ppb(), 5.0);
    EXPECT_FALSE(target.has_time_stamps());
    EXPECT_EQ(target.time_stamps().receiver_time_stamp_ns(), 0u);
}

} // namespace
