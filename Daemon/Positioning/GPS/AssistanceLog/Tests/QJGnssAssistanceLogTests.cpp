// The GNSS assistance log: its settings, the entries it writes (read back from the file), and the
// records it is given filled from GNSS epochs and pedometer commands.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace QJP::LogEntry::PublicData;

namespace {

class AssistanceLogTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;

    void TearDown() override {
        QJDaemonSettings::instance()->remove("LogGnssAssistance");
        QJDaemonSettings::instance()->remove("GnssAssistanceLoggingLevel");
    }
    static std::vector<QJP::LogEntry::LogEntry> readEntries(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<QJP::LogEntry::LogEntry> entries;
        size_t at = 0;
        while (at < bytes.size()) {
            uint64_t length = 0;
            for (int shift = 0; at < bytes.size(); shift += 7) {
                const uint8_t byte = uint8_t(bytes[at++]);
                length |= uint64_t(byte & 0x7F) << shift;
                if (!(byte & 0x80))
                    break;
            }
            QJP::LogEntry::LogEntry entry;
            EXPECT_TRUE(entry.ParseFromString(bytes.substr(at, length)));
            entries.push_back(entry);
            at += length;
        }
        return entries;
    }
};

TEST_F(AssistanceLogTest, SettingsTurnItOnAndChooseTheLevel) {
    struct Case {
        std::optional<int> log, level;
        bool enabled;
        uint32_t effectiveLevel;
        bool rejected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, 0, false},
        {1, std::nullopt, true, 0, false},
        {2, 1, false, 1, false},
        {1, 1, true, 1, false},
        {1, 2, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.log.value_or(-1) << "/" << c.level.value_or(-1));
        auto settings = QJDaemonSettings::instance();
        settings->remove("LogGnssAssistance");
        settings->remove("GnssAssistanceLoggingLevel");
        if (c.log)
            settings->set("LogGnssAssistance", *c.log);
        if (c.level)
            settings->set("GnssAssistanceLoggingLevel", *c.level);
        log.clear();
        QJGnssAssistanceSerializer serializer("test-assistance");
        EXPECT_EQ(serializer.isEnabled(), c.enabled);
        EXPECT_EQ(serializer.isLoggingLevelOne(), c.effectiveLevel == 1);
        EXPECT_EQ(serializer.isLoggingLevelZero(), c.effectiveLevel == 0);
        EXPECT_EQ(log.contains("GnssAssistanceLoggingLevel,2 is invalid"), c.rejected);
        if (!c.enabled) {
            EXPECT_FALSE(serializer.logGPSsa(GPSsa()));
        }
    }
}

TEST_F(AssistanceLogTest, EachRecordBecomesOneTimeStampedEntry) {
    QJDaemonSettings::instance()->set("LogGnssAssistance", 1);
    std::string path;
    {
        QJGnssAssistanceSerializer serializer("test-assistance");
        GPSsa fix;
        fix.set_latitude_deg(37.5);
        SpeedAssistance speed;
        speed.mutable_horizontal_speed()->set_speed_mps(1.4);
        SpeedConstraint constraint;
        constraint.set_user_speed_upper_bound_mps(3);
        ASSERT_TRUE(serializer.logGPSsa(fix));
        ASSERT_TRUE(serializer.logSpeedAssistance(speed));
        ASSERT_TRUE(serializer.logSpeedConstraint(constraint));
        path = serializer.currentPath();
    }
    EXPECT_NE(path.find("test-assistance_"), std::string::npos);
    EXPECT_EQ(path.substr(path.size() - 4), ".bin");
    const auto entries = readEntries(path);
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& entry : entries) {
        EXPECT_TRUE(entry.has_timestamp());
        EXPECT_FALSE(entry.has_privatedatacapture());
    }
    const auto& a = entries[0].public_data_capture().gnss_assistance();
    EXPECT_TRUE(a.has_gpssa() && !a.has_speed_assistance() && !a.has_speed_constraint());
    EXPECT_DOUBLE_EQ(a.gpssa().latitude_deg(), 37.5);
    const auto& b = entries[1].public_data_capture().gnss_assistance();
    EXPECT_TRUE(b.has_speed_assistance() && !b.has_gpssa());
    EXPECT_DOUBLE_EQ(b.speed_assistance().horizontal_speed().speed_mps(), 1.4);
    const auto& c = entries[2].public_data_capture().gnss_assistance();
    EXPECT_TRUE(c.has_speed_constraint() && !c.has_gpssa());
    EXPECT_DOUBLE_EQ(c.speed_constraint().user_speed_upper_bound_mps(), 3);
}

TEST_F(AssistanceLogTest, AnEpochBecomesAFixRecord) {
    GNSS::PerEpochData epoch;
    epoch.time.pvTime = PVAbsoluteTimeGetCurrent();
    epoch.lat = 37.3;
    epoch.lon = -122;
    epoch.hunc = 5;
    epoch.altitude = 40;
    epoch.undulation = 32.5;
    epoch.speed = 1.2;
    epoch.speedUnc = 0.3;
    epoch.semiMaj = 6;
    epoch.semiMin = 4;
    epoch.semiMajAz = 30;
    struct Case {
        bool course, verticalSpeed;
        double distance;
        int32_t reliability;
        uint32_t distanceM;
        GPSsa_GpsReliabilityType recorded;
    };
    const Case cases[] = {
        {true, true, 12.7, 4, 12, GPSsa_GpsReliabilityType_GR_HIGH},
        {false, false, -1, 0, 0, GPSsa_GpsReliabilityType_GR_NOT_SET},
        {true, false, NAN, 2, 0, GPSsa_GpsReliabilityType_GR_LOW},
        {false, true, 1e12, 9, 4294967295u, GPSsa_GpsReliabilityType_GR_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        epoch.courseValid = c.course;
        epoch.course = 90;
        epoch.courseUnc = 5;
        epoch.verticalSpeedValid = c.verticalSpeed;
        epoch.verticalSpeed = 0.5;
        epoch.verticalSpeedUnc = 0.2;
        epoch.reliability = c.reliability;
        GPSsa record;
        QJGnssAssistanceConvertPerEpochDataToProtobuf(epoch, c.distance, &record);
        EXPECT_TRUE(record.has_applicable_time());
        EXPECT_DOUBLE_EQ(record.applicable_time().pv_absolute_time_s(), epoch.time.pvTime);
        EXPECT_TRUE(record.applicable_time().has_mach_absolute_time_s());
        EXPECT_TRUE(record.applicable_time().has_mach_continuous_time_s());
        EXPECT_DOUBLE_EQ(record.altitude_m(), 7.5);
        EXPECT_EQ(record.has_course_deg(), c.course);
        EXPECT_EQ(record.has_course_unc_deg(), c.course);
        EXPECT_EQ(record.has_vertical_speed_mps(), c.verticalSpeed);
        EXPECT_EQ(record.has_vertical_speed_unc_mps(), c.verticalSpeed);
        EXPECT_EQ(record.distance_m(), c.distanceM);
        EXPECT_EQ(record.gps_reliability(), c.recorded);
        EXPECT_DOUBLE_EQ(record.horizontal_unc_semimajor_azimuth_deg(), 30);
    }
}

TEST_F(AssistanceLogTest, PedometerCommandsBecomeSpeedRecords) {
    const double now = PVAbsoluteTimeGetCurrent();
    SpeedAssistance speed;
    QJGnssAssistanceConvertSpeedAssistanceToProtobuf({now, 100, 1.4, 0.2}, &speed);
    EXPECT_DOUBLE_EQ(speed.horizontal_speed().applicable_time().pv_absolute_time_s(), now);
    EXPECT_TRUE(speed.horizontal_speed().applicable_time().has_mach_continuous_time_s());
    EXPECT_DOUBLE_EQ(speed.horizontal_speed().speed_mps(), 1.4);
    EXPECT_DOUBLE_EQ(speed.horizontal_speed().speed_unc_mps(), 0.2);

    SpeedConstraint constraint;
    QJGnssAssistanceConvertSpeedConstraintToProtobuf({now, 100, 3.84, 0.5, 2.5}, &constraint);
    EXPECT_TRUE(constraint.has_applicable_time());
    EXPECT_DOUBLE_EQ(constraint.duration_validity_s(), 3.84);
    EXPECT_DOUBLE_EQ(constraint.user_speed_lower_bound_mps(), 0.5);
    EXPECT_DOUBLE_EQ(constraint.user_speed_upper_bound_mps(), 2.5);
}

} // namespace
