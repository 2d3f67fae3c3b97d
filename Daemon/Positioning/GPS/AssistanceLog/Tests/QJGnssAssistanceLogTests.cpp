// The GNSS assistance log: its settings, the entries it writes (read back from the file), and the
// records it is given filled from GNSS epochs, pedometer commands and the baseband controllers' assistance.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/AssistanceLog/Tests/AssistanceLogTestSupport.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantRecords.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLocation.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace QJP::LogEntry::PublicData;

namespace {

// Checks the log from both ends: settings go into a serializer, records go through it to a file
// and are parsed back, and the converters are called straight on fresh messages. The fixture gives
// each test a temporary root and a log capture, and takes the two settings out again afterwards. A
// serializer reads its settings only in its constructor, so a test sets them first and makes the
// log second. Before a file is read back the log must be closed or gone, which the tests get from
// an inner block, from ScopedAssistanceLog::entries() or from the end of a child process.
class AssistanceLogTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;

    void TearDown() override {
        // The settings object is shared by the whole process, so a value left here would be read
        // by the next serializer made. TearDown also runs after a failed ASSERT, which only
        // returns from the test body; removal at the end of each test would be skipped then.
        QJDaemonSettings::instance()->remove("LogGnssAssistance");
        QJDaemonSettings::instance()->remove("GnssAssistanceLoggingLevel");
    }
    static std::vector<QJP::LogEntry::LogEntry> readEntries(const std::string& path) {
        return assistancelogtest::readEntries(path);
    }
};

// Stored as numbers of either kind: a value that is no integer (1.4, 1.5) is no 1, so it neither turns the
// log on nor chooses a level; a level that is there but invalid is rejected with its line.
TEST_F(AssistanceLogTest, SettingsTurnItOnAndChooseTheLevel) {
    struct Case {
        // Empty means the setting is absent, which the constructor tells apart from a stored 0 by
        // contains(). Both are doubles so that whole and fractional values are stored by the same
        // call.
        std::optional<double> log, level;
        bool enabled;
        // The level the serializer ends up with: it stays at its initial 0 when the setting is
        // absent or refused.
        uint32_t effectiveLevel;
        const char* rejection; // the error line, or nullptr
    };
    // The level is read before the on/off setting, so {2, 1} gives a log that is off and still at
    // level one. For {1, 1.5} the read puts the whole part 1 into the variable but reports
    // failure, so the line shows 1 and the level stays 0; {1, 0.5} shows 0 in the same way. {1, 2}
    // reads well but fails the 0-or-1 check.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, 0, nullptr},
        {1, std::nullopt, true, 0, nullptr},
        {2, 1, false, 1, nullptr},
        {1, 1, true, 1, nullptr},
        {1, 2, true, 0, "GnssAssistanceLoggingLevel,2 is invalid"},
        {1.4, std::nullopt, false, 0, nullptr},
        {1, 1.5, true, 0, "GnssAssistanceLoggingLevel,1 is invalid"},
        {1, 0.5, true, 0, "GnssAssistanceLoggingLevel,0 is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.log.value_or(-1) << "/" << c.level.value_or(-1));
        auto settings = QJDaemonSettings::instance();
        // A row with an empty value needs the setting to be absent, not to hold what the row
        // before stored.
        settings->remove("LogGnssAssistance");
        settings->remove("GnssAssistanceLoggingLevel");
        if (c.log)
            settings->set("LogGnssAssistance", *c.log);
        if (c.level)
            settings->set("GnssAssistanceLoggingLevel", *c.level);
        // Cleared just before the constructor runs, so a rejection from one row cannot satisfy or
        // spoil the check of the next.
        log.clear();
        QJGnssAssistanceSerializer serializer("test-assistance");
        EXPECT_EQ(serializer.isEnabled(), c.enabled);
        // Both predicates are asked because each compares with its own number: a stored level of 2
        // would make both false, and one check alone could miss it.
        EXPECT_EQ(serializer.isLoggingLevelOne(), c.effectiveLevel == 1);
        EXPECT_EQ(serializer.isLoggingLevelZero(), c.effectiveLevel == 0);
        if (c.rejection)
            EXPECT_TRUE(log.contains(c.rejection));
        else
            EXPECT_FALSE(log.contains("is invalid"));
        if (!c.enabled) {
            // With the log off the call returns before an entry is built, so even an empty record
            // is enough to show the false result.
            EXPECT_FALSE(serializer.logGPSsa(GPSsa()));
        }
    }
}

TEST_F(AssistanceLogTest, EachRecordBecomesOneTimeStampedEntry) {
    QJDaemonSettings::instance()->set("LogGnssAssistance", 1);
    // Declared outside the block because the file is read after the serializer is gone.
    std::string path;
    {
        // The serializer lives only in this block: records may still sit in its buffer, and its
        // end gets them into the file before readEntries opens it.
        QJGnssAssistanceSerializer serializer("test-assistance");
        GPSsa fix;
        fix.set_latitude_deg(37.5);
        SpeedAssistance speed;
        speed.mutable_horizontal_speed()->set_speed_mps(1.4);
        SpeedConstraint constraint;
        constraint.set_user_speed_upper_bound_mps(3);
        // The entries are looked up by position further down, so a write that failed must stop the
        // test here.
        ASSERT_TRUE(serializer.logGPSsa(fix));
        ASSERT_TRUE(serializer.logSpeedAssistance(speed));
        ASSERT_TRUE(serializer.logSpeedConstraint(constraint));
        // Taken after the first write, as the path is empty until then, and before the serializer
        // goes.
        path = serializer.currentPath();
    }
    EXPECT_NE(path.find("test-assistance_"), std::string::npos);
    EXPECT_EQ(path.substr(path.size() - 4), ".bin");
    const auto entries = readEntries(path);
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& entry : entries) {
        EXPECT_TRUE(entry.event_record_time().has_mach_absolute_time_s());
        // Only the public half of the entry is filled by the log calls; touching the private half,
        // even without setting a field in it, would make it present.
        EXPECT_FALSE(entry.has_private_data_capture());
    }
    const auto& a = entries[0].public_data_capture().gnss_assistance();
    // Each call starts from a new entry, so the second must not still carry the first one's fix.
    // The has checks matter because an absent message reads as one full of defaults.
    EXPECT_TRUE(a.has_gpssa() && !a.has_speed_assistance() && !a.has_speed_constraint());
    EXPECT_DOUBLE_EQ(a.gpssa().latitude_deg(), 37.5);
    const auto& b = entries[1].public_data_capture().gnss_assistance();
    EXPECT_TRUE(b.has_speed_assistance() && !b.has_gpssa());
    EXPECT_DOUBLE_EQ(b.speed_assistance().horizontal_speed().speed_mps(), 1.4);
    const auto& c = entries[2].public_data_capture().gnss_assistance();
    EXPECT_TRUE(c.has_speed_constraint() && !c.has_gpssa());
    EXPECT_DOUBLE_EQ(c.speed_constraint().user_speed_upper_bound_mps(), 3);
}

// The entry's write time goes through the daemon's clock conversions, as the record's own times do: an
// entry written at the instant its record applies to tells the same instant on all three clocks, even
// after the wall clock was stepped (the conversions keep their measured offsets for a while).
TEST_F(AssistanceLogTest, TheWriteTimeTellsTheRecordsInstantOnTheSameClocks) {
    // The record is stamped in the converter and the entry in the log call a moment later. The
    // clock has to stand still between the two, or the exact comparisons below would fail.
    // Declared first, so it also outlives the log.
    pvtest::VirtualClockScope clock;
    assistancelogtest::ScopedAssistanceLog scoped(true, 0, "test-assistance-clocks");
    // This is the scoped log, not the process-wide one; the reference holds only as long as scoped
    // lives.
    auto& serializer = QJGnssAssistanceSerializer::instance();
    // The pass with 0 lets the conversions measure their offsets; the pass with 120 then meets
    // those offsets after the wall clock has moved two minutes.
    for (const double step : {0.0, 120.0}) {
        SCOPED_TRACE(step);
        clock.setAbsoluteTime(clock.absoluteTime() + step);
        SignalEnvironment record;
        // This converter takes no time and stamps the present, which makes the record's instant
        // the same as the write's. The kind 2 is just one that the record accepts.
        QJGnssAssistanceConvertSignalEnvironmentToProtobuf(2, &record);
        ASSERT_TRUE(serializer.logSignalEnvironment(record));
        // Reading closes the file and the next write opens another, so the second pass finds one
        // entry and not two.
        const auto entries = scoped.entries();
        ASSERT_EQ(entries.size(), 1u);
        const auto& written = entries[0].event_record_time();
        const auto& applies = entries[0].public_data_capture().gnss_assistance().signal_environment();
        // Presence comes first: a missing time reads as 0 on both sides, and the comparisons would
        // then pass with nothing recorded.
        ASSERT_TRUE(applies.applicable_time().has_pv_absolute_time_s());
        ASSERT_TRUE(written.has_pv_absolute_time_s() && written.has_mach_continuous_time_s());
        EXPECT_DOUBLE_EQ(written.mach_absolute_time_s(), applies.applicable_time().mach_absolute_time_s());
        EXPECT_DOUBLE_EQ(written.mach_continuous_time_s(), applies.applicable_time().mach_continuous_time_s());
        EXPECT_DOUBLE_EQ(written.pv_absolute_time_s(), applies.applicable_time().pv_absolute_time_s());
    }
}

// The process-wide log buffers its records; a daemon that ends must not lose what it had not written.
TEST_F(AssistanceLogTest, TheProcessWideLogWritesItsBufferWhenTheProcessEnds) {
    // Set before the fork, so the child starts with it. The process-wide log reads its settings
    // once, on first use, so that first use must be in the child: a parent that had already called
    // instance() with no replacement in place would hand down a log made under other settings.
    QJDaemonSettings::instance()->set("LogGnssAssistance", 1);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        GPSsa fix;
        fix.set_latitude_deg(46.5);
        const bool written = QJGnssAssistanceSerializer::instance().logGPSsa(fix);
        // std::exit runs the atexit handlers, and the process-wide log registers its flush there;
        // _exit would skip them and the record would stay in memory. It also does not destroy the
        // fixture, so the child leaves the temporary root to the parent. The code 3 tells a
        // refused write from a record lost at exit.
        std::exit(written ? 0 : 3);
    }
    int status = 0;
    // The child's flush is over once it has been waited for, so the directory is listed only after
    // this. The exit code below has a meaning only when WIFEXITED holds.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Searching backwards from position 0 can match only at the start of the name. The other logs
    // made here have names that begin with "test-", so they are not counted.
    std::vector<std::string> files;
    for (const auto& file : std::filesystem::directory_iterator(QJCommonGetCrashLogDirectory()))
        if (file.path().filename().string().rfind("gnss-assistance_", 0) == 0)
            files.push_back(file.path().string());
    ASSERT_EQ(files.size(), 1u);
    const auto entries = readEntries(files[0]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_DOUBLE_EQ(entries[0].public_data_capture().gnss_assistance().gpssa().latitude_deg(), 46.5);
}

TEST_F(AssistanceLogTest, AnEpochBecomesAFixRecord) {
    GNSS::PerEpochData epoch;
    // The present is a time that all three clocks can tell; one from before the start of the
    // machine's clock would leave the record without applicable_time.
    epoch.time.pvTime = PVAbsoluteTimeGetCurrent();
    epoch.lat = 37.3;
    epoch.lon = -122;
    epoch.hunc = 5;
    // An epoch's altitude includes the undulation, and the record's does not: 40 - 32.5 = 7.5. A
    // baseband fix in the next test already holds the 7.5 and is taken as it stands.
    epoch.altitude = 40;
    epoch.undulation = 32.5;
    epoch.speed = 1.2;
    epoch.speedUnc = 0.3;
    epoch.semiMaj = 6;
    epoch.semiMin = 4;
    epoch.semiMajAz = 30;
    struct Case {
        // The epoch's own validity flags; each decides both the value and its uncertainty in the
        // record.
        bool course, verticalSpeed;
        double distance;
        int32_t reliability;
        uint32_t distanceM;
        GPSsa_GpsReliabilityType recorded;
    };
    // 12.7 and 12.9 both give 12, so the metres are cut off and not rounded. -1 and NaN give 0,
    // and 1e12 stops at the largest 32-bit value. Reliability 4 is recorded one up as GR_HIGH; 0
    // is the exception and becomes GR_UNKNOWN, while 9 has no code, so its field stays unset and
    // reads the same.
    const Case cases[] = {
        {true, true, 12.7, 4, 12, GPSsa_GpsReliabilityType_GR_HIGH},
        {false, false, -1, 0, 0, GPSsa_GpsReliabilityType_GR_UNKNOWN},
        {true, false, NAN, 2, 0, GPSsa_GpsReliabilityType_GR_LOW},
        {true, false, 12.9, 1, 12, GPSsa_GpsReliabilityType_GR_VERY_LOW},
        {false, true, 1e12, 9, 4294967295u, GPSsa_GpsReliabilityType_GR_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        // Only the flags change from row to row. The course and vertical speed always hold good
        // values, so a missing field can come only from its flag.
        epoch.courseValid = c.course;
        epoch.course = 90;
        epoch.courseUnc = 5;
        epoch.verticalSpeedValid = c.verticalSpeed;
        epoch.verticalSpeed = 0.5;
        epoch.verticalSpeedUnc = 0.2;
        epoch.reliability = c.reliability;
        // A new message for each row, since the converter sets fields and never clears them: a
        // reused one would keep the course of the row before.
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

TEST_F(AssistanceLogTest, ABasebandFixBecomesAFixRecord) {
    QJGpsLocation fix;
    fix.location.coordinate.latitude = 37.3;
    fix.location.coordinate.longitude = -122;
    fix.location.horizontalAccuracy = 5;
    fix.location.altitude = 7.5;
    fix.location.verticalAccuracy = 3;
    fix.location.speed = 1.2;
    fix.location.speedAccuracy = 0.3;
    // -32.5, 0.5 and 0.25 are exact in single precision, so they can be compared as doubles after
    // the widening; a value such as 0.3f could not.
    fix.undulation = -32.5f;
    fix.ellipseA = 6;
    fix.ellipseB = 4;
    fix.ellipseAzimuth = 30;
    fix.verticalSpeed = 0.5f;
    fix.verticalSpeedAccuracy = 0.25f;
    struct Case {
        bool gpsTime;
        // A baseband fix has no validity flags: whether its course is kept follows from the course
        // and its accuracy.
        double course, courseAccuracy, distance;
        int32_t reliability;
        bool timed, courseKept;
        uint32_t distanceM;
        GPSsa_GpsReliabilityType recorded;
    };
    // A course of -1 or an accuracy of 0 drops both course fields, while a course of 0 with
    // accuracy 1 is due north and is kept. Unlike in an epoch, reliability 0 is recorded one up
    // too, as GR_NOT_SET. The last row has no time and still fills all its other fields.
    const Case cases[] = {
        {true, 90, 5, 12.7, 4, true, true, 12, GPSsa_GpsReliabilityType_GR_HIGH},
        {true, -1, 5, -1, 0, true, false, 0, GPSsa_GpsReliabilityType_GR_NOT_SET},
        {true, 90, 0, NAN, 2, true, false, 0, GPSsa_GpsReliabilityType_GR_LOW},
        {false, 0, 1, 1e12, 9, false, true, 4294967295u, GPSsa_GpsReliabilityType_GR_UNKNOWN},
    };
    // A GPS time of a few seconds ago, which the log's three clocks can tell.
    const double gpsSeconds = PVAbsoluteTimeGetCurrent() - QJCommonGpsTimeToPVTime(0, 0) - 5;
    // A GPS time is whole weeks of 604800 seconds and the milliseconds into the week. For
    // 1209610.5 seconds the week is 2, and the 10.5 seconds left over give 10500 ms.
    const int week = int(gpsSeconds / 604800);
    const int towMs = int((gpsSeconds - week * 604800.0) * 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        // Week 0 must leave applicable_time absent, although towMs is still set.
        fix.week = c.gpsTime ? uint32_t(week) : 0;
        fix.towMs = uint32_t(towMs);
        fix.location.course = c.course;
        fix.location.courseAccuracy = c.courseAccuracy;
        fix.reliability = c.reliability;
        GPSsa record;
        QJGnssAssistanceConvertGpsLocationToProtobuf(fix, c.distance, &record);
        EXPECT_EQ(record.has_applicable_time(), c.timed);
        if (c.timed) {
            // The expected time is worked out again from week and towMs, because cutting to whole
            // milliseconds has dropped the finer part of gpsSeconds.
            EXPECT_DOUBLE_EQ(record.applicable_time().pv_absolute_time_s(),
                             QJCommonGpsTimeToPVTime(week, towMs));
        }
        EXPECT_DOUBLE_EQ(record.latitude_deg(), 37.3);
        EXPECT_DOUBLE_EQ(record.altitude_m(), 7.5);
        EXPECT_DOUBLE_EQ(record.undulation_m(), -32.5);
        EXPECT_EQ(record.has_course_deg(), c.courseKept);
        EXPECT_EQ(record.has_course_unc_deg(), c.courseKept);
        EXPECT_EQ(record.distance_m(), c.distanceM);
        EXPECT_EQ(record.gps_reliability(), c.recorded);
        EXPECT_DOUBLE_EQ(record.horizontal_unc_semimajor_azimuth_deg(), 30);
        EXPECT_DOUBLE_EQ(record.vertical_speed_unc_mps(), 0.25);
    }
}

TEST_F(AssistanceLogTest, PedometerCommandsBecomeSpeedRecords) {
    const double now = PVAbsoluteTimeGetCurrent();
    SpeedAssistance speed;
    // The 1.4 must arrive as the speed and the 0.2 as its uncertainty. The time sits inside
    // horizontal_speed; a constraint below carries it at its own top level. The 100 is not looked
    // for in either record.
    QJGnssAssistanceConvertSpeedAssistanceToProtobuf({now, 100, 1.4, 0.2}, &speed);
    EXPECT_DOUBLE_EQ(speed.horizontal_speed().applicable_time().pv_absolute_time_s(), now);
    EXPECT_TRUE(speed.horizontal_speed().applicable_time().has_mach_continuous_time_s());
    EXPECT_DOUBLE_EQ(speed.horizontal_speed().speed_mps(), 1.4);
    EXPECT_DOUBLE_EQ(speed.horizontal_speed().speed_unc_mps(), 0.2);

    SpeedConstraint constraint;
    // Three different numbers, so a swap would show: 3.84 is how long the constraint holds, 0.5
    // the lower bound and 2.5 the upper.
    QJGnssAssistanceConvertSpeedConstraintToProtobuf({now, 100, 3.84, 0.5, 2.5}, &constraint);
    EXPECT_TRUE(constraint.has_applicable_time());
    EXPECT_DOUBLE_EQ(constraint.duration_validity_s(), 3.84);
    EXPECT_DOUBLE_EQ(constraint.user_speed_lower_bound_mps(), 0.5);
    EXPECT_DOUBLE_EQ(constraint.user_speed_upper_bound_mps(), 2.5);
}

TEST_F(AssistanceLogTest, EachControllerRecordIsReadBackFromItsOwnField) {
    using Assistance = GnssAssistance;
    struct Case {
        const char* name;
        // Fills one kind of record and passes on the log call's result. It takes the serializer as
        // an argument so that the same writer can run against a log that is off and one that is
        // on.
        std::function<bool(QJGnssAssistanceSerializer&)> write;
        // An ASSERT in a check leaves only that check, which has to return void for it; the loop
        // then goes on to count the fields.
        std::function<void(const Assistance&)> check;
    };
    const Case cases[] = {
        {"accel",
         [](auto& s) {
             AccelMeasurement r;
             r.add_sample()->set_x_mps2(-9.5f);
             return s.logAccelMeasurement(r);
         },
         [](const Assistance& a) {
             ASSERT_EQ(a.accel().sample_size(), 1);
             EXPECT_FLOAT_EQ(a.accel().sample(0).x_mps2(), -9.5f);
         }},
        {"gyro",
         [](auto& s) {
             GyroMeasurement r;
             r.add_sample()->set_z_radps(0.25f);
             // A sample with no field set must still count, since readers take the batch by
             // position.
             r.add_sample();
             return s.logGyroMeasurement(r);
         },
         [](const Assistance& a) { EXPECT_EQ(a.gyro().sample_size(), 2); }},
        {"baro",
         [](auto& s) {
             BaroMeasurement r;
             r.add_sample()->set_pressure_hpa(1013.25);
             return s.logBaroMeasurement(r);
         },
         [](const Assistance& a) { EXPECT_DOUBLE_EQ(a.baro().sample(0).pressure_hpa(), 1013.25); }},
        {"signal environment",
         [](auto& s) {
             SignalEnvironment r;
             r.set_signal_environment(SignalEnvironment_SignalEnvironmentType_SE_DENSE_URBAN);
             return s.logSignalEnvironment(r);
         },
         [](const Assistance& a) {
             EXPECT_EQ(a.signal_environment().signal_environment(),
                       SignalEnvironment_SignalEnvironmentType_SE_DENSE_URBAN);
         }},
        {"position",
         [](auto& s) {
             PositionAssistance r;
             // Code 2 in the record, one up from the daemon's 1. The values in this table differ
             // from what an unset field reads as, or a lost field would pass for a written one.
             r.set_reliability(PositionAssistance_ReliabilityType_R_VERY_LOW);
             return s.logPositionAssistance(r);
         },
         [](const Assistance& a) {
             EXPECT_EQ(a.position_assistance().reliability(), PositionAssistance_ReliabilityType_R_VERY_LOW);
         }},
        {"terrain",
         [](auto& s) {
             DigitalElevationModel r;
             r.set_altitude_wgs84_m(72.5);
             return s.logDigitalElevationModel(r);
         },
         [](const Assistance& a) { EXPECT_DOUBLE_EQ(a.dem().altitude_wgs84_m(), 72.5); }},
        {"time offset",
         [](auto& s) {
             MachTimeOffset r;
             r.set_time_unc_s(0.002);
             return s.logMachTimeOffset(r);
         },
         [](const Assistance& a) { EXPECT_DOUBLE_EQ(a.mach_time_offset().time_unc_s(), 0.002); }},
        {"map vector",
         [](auto& s) {
             MapVector r;
             r.set_segment_azimuth_deg(271);
             return s.logMapVector(r);
         },
         [](const Assistance& a) { EXPECT_DOUBLE_EQ(a.map_vector().segment_azimuth_deg(), 271); }},
        {"motion",
         [](auto& s) {
             MotionActivityContext r;
             r.mutable_activity_context()->set_motion_state(ActivityContext_MotionStateType_MS_MOVING);
             return s.logMotionActivityContext(r);
         },
         [](const Assistance& a) {
             EXPECT_EQ(a.motion_activity_context().activity_context().motion_state(),
                       ActivityContext_MotionStateType_MS_MOVING);
         }},
        {"turn state",
         [](auto& s) {
             TurnStateAssistance r;
             r.set_device_turn_state(TurnStateAssistance_TurnStateType_TS_NOT_TURNING);
             return s.logTurnStateAssistance(r);
         },
         [](const Assistance& a) {
             EXPECT_EQ(a.turn_state_assistance().device_turn_state(),
                       TurnStateAssistance_TurnStateType_TS_NOT_TURNING);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // In a block of its own: its destructor puts the process-wide log back, and if that
            // ran after the next log was installed it would push that one out.
            assistancelogtest::ScopedAssistanceLog off(false);
            EXPECT_FALSE(c.write(QJGnssAssistanceSerializer::instance()));
            // No record was accepted, so no file was opened and the path is still empty.
            EXPECT_TRUE(off.entries().empty());
        }
        // Named after the row, because the rows run within the same second and logs of one name
        // would then share a file.
        assistancelogtest::ScopedAssistanceLog on(true, 0, std::string("test-") + c.name);
        ASSERT_TRUE(c.write(QJGnssAssistanceSerializer::instance()));
        const auto entries = on.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].event_record_time().has_mach_absolute_time_s());
        // Refers into entries, which must stay alive until the fields have been counted.
        const Assistance& a = entries[0].public_data_capture().gnss_assistance();
        c.check(a);
        // Exactly one record per entry, whichever field it is.
        std::vector<const google::protobuf::FieldDescriptor*> fields;
        // Reflection lists the fields that are set, so a stray second record shows up whatever its
        // kind, and new kinds need no change here.
        a.GetReflection()->ListFields(a, &fields);
        EXPECT_EQ(fields.size(), 1u);
    }
}

TEST_F(AssistanceLogTest, MachTimesAreRefusedWhenNegativeOrNotFinite) {
    struct Case {
        double mach;
        bool refused;
    };
    const double now = QJCommonGetMachAbsoluteTimeSeconds();
    // -0.0 is accepted: its sign bit is set, but it does not compare as less than zero. NaN fails
    // every ordered comparison, so a check for negative values alone would let it through.
    const Case cases[] = {{-1, true},        {NAN, true},   {INFINITY, true},
                          {-INFINITY, true}, {-0.0, false}, {now, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mach);
        log.clear();
        TimeStamp stamp;
        const bool ok = QJGnssAssistanceConvertMachAbsoluteTimeToProtobuf(c.mach, &stamp);
        EXPECT_EQ(log.contains("Mach absolute time cannot be negative or infinite"), c.refused);
        // A refused time sets nothing at all, while an accepted one keeps its mach time even if
        // the other clocks cannot be derived from it.
        EXPECT_EQ(stamp.has_mach_absolute_time_s(), !c.refused);
        if (c.refused) {
            EXPECT_FALSE(ok);
        }
        // Success means that all three clocks were set. For -0.0 the test does not fix the result,
        // only that it agrees with the fields.
        EXPECT_EQ(ok, stamp.has_pv_absolute_time_s() && stamp.has_mach_continuous_time_s());
    }
    TimeStamp stamp;
    EXPECT_TRUE(QJGnssAssistanceConvertMachAbsoluteTimeToProtobuf(now, &stamp));
    EXPECT_DOUBLE_EQ(stamp.mach_absolute_time_s(), now);
    // Without a stamp both converters return false and log the line checked below. The capture was
    // last cleared in the loop, before a call that had a stamp, so the line comes from these two
    // calls.
    EXPECT_FALSE(QJGnssAssistanceConvertMachAbsoluteTimeToProtobuf(now, nullptr));
    EXPECT_FALSE(QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(0, nullptr));
    EXPECT_TRUE(log.contains("pTimeStamp,Invalid pointer"));
}

// The legacy log's readers tell the lines apart by their signature: a time the clocks cannot tell is
// written under the time converter's, and a converter given no record under its own, at level 0.
TEST_F(AssistanceLogTest, LegacyLinesCarryTheConvertersSignature) {
    pvtest::VirtualClockScope clock;
    // Compared character by character, including the space before each & and *, so changing the
    // function's parameters or namespaces changes what the log's readers see.
    const std::string kPVSignature =
        "bool QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(const PVAbsoluteTime "
        "&, QJP::LogEntry::PublicData::TimeStamp *)";
    struct Case {
        const char* what;
        const char* text;
        std::string signature; // the whole signature, or empty: one that names converter
        const char* converter;
        std::function<void()> call;
    };
    // The first two rows make the same call and look for different lines: a failed step to mach
    // time does not stop the step to continuous time, and each reports its own failure. The 1e6
    // seconds taken off are about eleven and a half days.
    const Case cases[] = {
        {"a time before the last wake-up", "PV absolute to mach absolute time conversion failed",
         kPVSignature, "",
         [&] {
             TimeStamp stamp;
             EXPECT_FALSE(
                 QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(clock.absoluteTime() - 1e6, &stamp));
         }},
        {"its continuous time", "Mach absolute to mach continuous time conversion failed", kPVSignature, "",
         [&] {
             TimeStamp stamp;
             QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(clock.absoluteTime() - 1e6, &stamp);
         }},
        {"no time stamp", "pTimeStamp,Invalid pointer", kPVSignature, "",
         [] { QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(0, nullptr); }},
        {"a refused mach time", "Mach absolute time cannot be negative or infinite", "",
         "QJGnssAssistanceConvertMachAbsoluteTimeToProtobuf",
         [] {
             TimeStamp stamp;
             QJGnssAssistanceConvertMachAbsoluteTimeToProtobuf(-1.0, &stamp);
         }},
        {"no fix record", "pGPSsa,Invalid pointer", "", "QJGnssAssistanceConvertPerEpochDataToProtobuf",
         [] { QJGnssAssistanceConvertPerEpochDataToProtobuf(GNSS::PerEpochData{}, 0.0, nullptr); }},
        {"no map vector", "pMapVector,Invalid pointer", "",
         "QJGnssAssistanceConvertDirectionOfTravelToProtobuf",
         [] {
             QJGnssAssistanceConvertDirectionOfTravelToProtobuf(
                 QJGpsAssistant_Type::DirectionOfTravelAssistance{}, 0.0, nullptr);
         }},
        {"no turn state", "pTurnStateAssistance,Invalid pointer", "",
         "QJGnssAssistanceConvertTurnStateToProtobuf",
         [] { QJGnssAssistanceConvertTurnStateToProtobuf(1.0, 1, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so a line of the same text from an earlier row cannot be
        // counted.
        QJLegacyLineCapture legacy;
        c.call();
        EXPECT_EQ(legacy.levelOf(c.text), 0);
        const auto signatures = legacy.signaturesOf(c.text);
        // One call must write its line once; this also guards the lookup of the first element
        // below.
        ASSERT_EQ(signatures.size(), 1u);
        // Where no whole signature is given, the converter's name is searched for with its opening
        // bracket, so a longer name that merely starts the same way does not match.
        if (!c.signature.empty())
            EXPECT_EQ(signatures[0], c.signature);
        else
            EXPECT_NE(signatures[0].find(std::string(c.converter) + "("), std::string::npos) << signatures[0];
    }
}

TEST_F(AssistanceLogTest, SensorBatchesTakeTheLogsUnitsAndTimes) {
    const double mach = QJCommonGetMachAbsoluteTimeSeconds();
    QJAccelerometer::Sample accel[3];
    accel[0].timestamp = mach;
    // One g along z becomes -9.80665. The zeros are multiplied by the negative factor as well and
    // turn into -0.0, which is why the sign bits are checked below and a plain comparison with 0
    // would not do.
    accel[0].acceleration = {0, 0, 1};
    accel[1].timestamp = mach + 0.01;
    accel[1].acceleration = {0.5, -1.0, 0};
    accel[2].timestamp = -1; // no time on the three clocks: the sample stays, untimed
    AccelMeasurement a;
    QJConvertAccelSamplesToProtobuf(accel, 3, &a);
    ASSERT_EQ(a.sample_size(), 3);
    EXPECT_EQ(a.sample(0).z_mps2(), -9.80665f);
    EXPECT_TRUE(std::signbit(a.sample(0).x_mps2()) && a.sample(0).x_mps2() == 0);
    EXPECT_TRUE(std::signbit(a.sample(0).y_mps2()) && a.sample(0).y_mps2() == 0);
    // Half a g gives -4.903325, and -1 g gives +9.80665: the sign flips on every axis.
    EXPECT_FLOAT_EQ(a.sample(1).x_mps2(), -0.5f * 9.80665f);
    EXPECT_FLOAT_EQ(a.sample(1).y_mps2(), 9.80665f);
    EXPECT_DOUBLE_EQ(a.sample(1).applicable_time().mach_absolute_time_s(), mach + 0.01);
    EXPECT_TRUE(a.sample(1).applicable_time().has_pv_absolute_time_s());
    EXPECT_TRUE(a.sample(1).applicable_time().has_mach_continuous_time_s());
    EXPECT_FALSE(a.sample(2).has_applicable_time());
    // The sample without a time keeps its place in the batch and its axes; only applicable_time is
    // missing.
    EXPECT_TRUE(a.sample(2).has_x_mps2());

    QJGyro::Sample gyro[1];
    gyro[0].timestamp = mach;
    // 180 degrees per second is pi radians per second, and -90 is minus half of that.
    gyro[0].rotationRate = {180, -90, 0};
    GyroMeasurement g;
    QJConvertGyroSamplesToProtobuf(gyro, 1, &g);
    EXPECT_EQ(g.sample(0).x_radps(), float(M_PI));
    EXPECT_FLOAT_EQ(g.sample(0).y_radps(), float(-M_PI / 2));

    QJPressure::Sample baro[1];
    baro[0].timestamp = mach;
    // 99.5 kPa times 10 is 995 hPa; 99.5 is exact in single precision, so the result can be
    // compared as a double.
    baro[0].pressure = 99.5f;
    BaroMeasurement b;
    QJConvertPressureSamplesToProtobuf(baro, 1, &b);
    EXPECT_DOUBLE_EQ(b.sample(0).pressure_hpa(), 995.0);
    // Nothing to convert, or nowhere to put it.
    QJConvertAccelSamplesToProtobuf(nullptr, 3, &a);
    QJConvertGyroSamplesToProtobuf(gyro, 1, nullptr);
    // Still the three samples of the first call: with no samples to read, the count of 3 adds
    // nothing to the record.
    EXPECT_EQ(a.sample_size(), 3);
    EXPECT_TRUE(log.contains("pGyroMeasurement,Invalid pointer"));
}

TEST_F(AssistanceLogTest, InjectedPositionsTerrainAndPulsesBecomeRecords) {
    QJDaemonLocation location{};
    location.timestamp = PVAbsoluteTimeGetCurrent();
    location.coordinate.latitude = 37.25;
    location.coordinate.longitude = -122.5;
    // Kept different from the 72.5 and 9 passed to the position converter, which must take its
    // altitude and uncertainty from its arguments; the terrain record further down does use these
    // 40 and 6.
    location.altitude = 40;
    location.horizontalAccuracy = 100;
    location.verticalAccuracy = 6;
    struct Case {
        bool altitude;
        int reliability;
        std::optional<PositionAssistance_ReliabilityType> recorded;
    };
    // Reliability 0 is recorded as code 1 and 4 as code 5. A 5 would be code 6, which the record
    // does not have, so the field stays unset.
    const Case cases[] = {
        {true, 0, PositionAssistance_ReliabilityType_R_NOT_SET},
        {false, 4, PositionAssistance_ReliabilityType_R_HIGH},
        {false, 5, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reliability);
        PositionAssistance p;
        QJGnssAssistanceConvertEpiLocationToProtobuf(location, c.reliability, c.altitude, 72.5, 9, &p);
        EXPECT_DOUBLE_EQ(p.applicable_time().pv_absolute_time_s(), double(location.timestamp));
        EXPECT_DOUBLE_EQ(p.latitude_deg(), 37.25);
        EXPECT_DOUBLE_EQ(p.longitude_deg(), -122.5);
        EXPECT_EQ(p.has_altitude_wgs84_m(), c.altitude);
        EXPECT_EQ(p.has_vertical_unc_m(), c.altitude);
        if (c.altitude) {
            EXPECT_DOUBLE_EQ(p.altitude_wgs84_m(), 72.5);
            EXPECT_DOUBLE_EQ(p.vertical_unc_m(), 9);
        }
        // An accuracy of 100 m divided by the square root of 2 gives both semi-axes, so the
        // ellipse is a circle.
        EXPECT_EQ(p.horizontal_unc_semimajor_m(), 70.71067811865474);
        EXPECT_EQ(p.horizontal_unc_semiminor_m(), 70.71067811865474);
        // An unset orientation would read as 0 too, so only the presence check shows that it was
        // written.
        EXPECT_TRUE(p.has_horizontal_orientation_semimajor_deg());
        EXPECT_EQ(p.horizontal_orientation_semimajor_deg(), 0);
        EXPECT_EQ(p.has_reliability(), c.recorded.has_value());
        if (c.recorded) {
            EXPECT_EQ(p.reliability(), *c.recorded);
        }
    }

    DigitalElevationModel dem;
    // The undulation is added here: 40 + (-32.5) = 7.5, with the location's own 6 m as the
    // uncertainty.
    QJGnssAssistanceConvertDemToProtobuf(location, -32.5, &dem);
    EXPECT_DOUBLE_EQ(dem.applicable_time().pv_absolute_time_s(), double(location.timestamp));
    EXPECT_DOUBLE_EQ(dem.altitude_wgs84_m(), 7.5);
    EXPECT_DOUBLE_EQ(dem.altitude_wgs84_unc_m(), 6);

    MachTimeOffset offset;
    // The uncertainty goes in as 250 ms and is stored as 0.25 s; the offset is in seconds already
    // and keeps its sign.
    QJGnssAssistanceConvertMachTimeOffsetToProtobuf(1234.5, -0.25, 250.0, &offset);
    EXPECT_DOUBLE_EQ(offset.applicable_mach_absolute_time_s(), 1234.5);
    EXPECT_DOUBLE_EQ(offset.gps_pv_absolute_time_minus_mach_absolute_time_s(), -0.25);
    EXPECT_DOUBLE_EQ(offset.time_unc_s(), 0.25);

    // The daemon's foliage kind (6) has no value in the record: the field stays unset.
    for (int type : {0, 4, 5, 6, -1}) {
        SCOPED_TRACE(type);
        SignalEnvironment environment;
        QJGnssAssistanceConvertSignalEnvironmentToProtobuf(type, &environment);
        // Kind 0 must be present although it reads like an unset field; 6 and -1 must leave it
        // absent and still get their time.
        EXPECT_EQ(environment.has_signal_environment(), type >= 0 && type <= 5);
        EXPECT_EQ(int(environment.signal_environment()), type >= 0 && type <= 5 ? type : 0);
        EXPECT_TRUE(environment.applicable_time().has_mach_absolute_time_s());
    }

    QJGpsAssistant_Type::DirectionOfTravelAssistance dot;
    dot.segmentStartLatitude = 37.5, dot.segmentStartLongitude = -122.25;
    // These fields have counterparts that are easy to mix up: the record must take the start of
    // the segment, not this 1 and 2.
    dot.latitude = 1, dot.longitude = 2, dot.azimuthUncertainty = 3;
    dot.azimuth = 90, dot.segmentLength = 120, dot.width = 7;
    dot.isTunnel = true, dot.isBridge = true, dot.isFreeway = true;
    MapVector vector;
    QJGnssAssistanceConvertDirectionOfTravelToProtobuf(dot, PVAbsoluteTime(location.timestamp), &vector);
    EXPECT_DOUBLE_EQ(vector.applicable_time().pv_absolute_time_s(), double(location.timestamp));
    EXPECT_DOUBLE_EQ(vector.segment_start_latitude_deg(), 37.5);
    EXPECT_DOUBLE_EQ(vector.segment_start_longitude_deg(), -122.25);
    EXPECT_DOUBLE_EQ(vector.segment_azimuth_deg(), 90);
    EXPECT_DOUBLE_EQ(vector.segment_length_m(), 120);
    EXPECT_DOUBLE_EQ(vector.segment_width_m(), 7);
    EXPECT_TRUE(vector.segment_is_tunnel() && vector.segment_is_bridge());
    // The two flags left alone are still written, as false, so a reader can tell "no" from "not
    // told".
    EXPECT_TRUE(vector.has_segment_is_one_way() && !vector.segment_is_one_way());
    EXPECT_TRUE(vector.has_segment_is_rail_way() && !vector.segment_is_rail_way());
    EXPECT_FALSE(vector.has_segment_start_altitude_m());
    // Left unset even though isFreeway is true above: the record gets four flags, and this is not
    // one of them.
    EXPECT_FALSE(vector.has_segment_is_freeway());
}

TEST_F(AssistanceLogTest, TheMotionContextTakesTheRecordsCodes) {
    using A = QJMotionActivity;
    struct Case {
        A::Type type;
        A::Confidence confidence;
        ActivityContext_MotionStateType state;
        ActivityContext_DominantMotionModeType mode;
        TurnStateAssistance_TurnStateType turn;
    };
    using AC = ActivityContext;
    const auto kNot = TurnStateAssistance_TurnStateType_TS_NOT_TURNING;
    const auto kUnknown = TurnStateAssistance_TurnStateType_TS_UNKNOWN;
    // Walking needs more than low confidence to be recorded as such: medium gives DM_WALKING, low
    // only DM_MOVING. Cycling and running keep their mode even at low confidence, and slow walking
    // is DM_MOVING even at high. A vehicle standing still is not moving and yet in driving mode.
    const Case cases[] = {
        {A::kTypeFrozen, A::kConfidenceLow, AC::MS_FROZEN, AC::DM_UNKNOWN, kNot},
        {A::kTypeStatic, A::kConfidenceHigh, AC::MS_NOT_MOVING, AC::DM_UNKNOWN, kNot},
        {A::kTypeWalkingSlow, A::kConfidenceHigh, AC::MS_MOVING, AC::DM_MOVING, kUnknown},
        {A::kTypeWalking, A::kConfidenceMedium, AC::MS_MOVING, AC::DM_WALKING, kUnknown},
        {A::kTypeWalking, A::kConfidenceLow, AC::MS_MOVING, AC::DM_MOVING, kUnknown},
        {A::kTypeDriving, A::kConfidenceHigh, AC::MS_MOVING, AC::DM_DRIVING, kUnknown},
        {A::kTypeCycling, A::kConfidenceLow, AC::MS_MOVING, AC::DM_CYCLING, kUnknown},
        {A::kTypeRunning, A::kConfidenceLow, AC::MS_MOVING, AC::DM_RUNNING, kUnknown},
        {A::kTypeSwimming, A::kConfidenceHigh, AC::MS_MOVING, AC::DM_SWIMMING, kUnknown},
        {A::kTypeOutdoorWheelchair, A::kConfidenceHigh, AC::MS_MOVING, AC::DM_WHEELCHAIR, kUnknown},
        {A::kTypeInVehicleStatic, A::kConfidenceLow, AC::MS_NOT_MOVING, AC::DM_DRIVING, kNot},
        {A::kTypeUnknown, A::kConfidenceLow, AC::MS_UNKNOWN, AC::DM_UNKNOWN, kUnknown},
    };
    const double mach = QJCommonGetMachAbsoluteTimeSeconds();
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        A activity;
        activity.type = c.type;
        activity.confidence = c.confidence;
        // The turn state is derived from this code and not from the activity, so the motion state
        // has to be worked out first.
        const int state = QJGnssAssistanceMotionStateOf(activity);
        EXPECT_EQ(state, int(c.state));
        EXPECT_EQ(QJGnssAssistanceDominantMotionModeOf(activity), int(c.mode));
        TurnStateAssistance turn;
        QJGnssAssistanceConvertTurnStateToProtobuf(mach, state, &turn);
        EXPECT_EQ(turn.device_turn_state(), c.turn);
        EXPECT_DOUBLE_EQ(turn.applicable_time().mach_absolute_time_s(), mach);
    }

    A activity;
    activity.confidence = A::kConfidenceHigh;
    activity.mountedState = A::kMounted;
    // Different from the activity's confidence, to show which one goes where: high (2) is recorded
    // as 3 for both the motion state and the mode, and medium (1) as 2 for the mount.
    activity.mountedConfidence = A::kConfidenceMedium;
    MotionActivityContext record;
    // The activity's type was never set: state and mode come from the arguments, and the activity
    // supplies only the confidences and the mounted state.
    QJGnssAssistanceConvertMotionStateToProtobuf(activity, mach, AC::MS_MOVING, AC::DM_CYCLING, &record);
    const ActivityContext& context = record.activity_context();
    EXPECT_EQ(context.motion_state(), AC::MS_MOVING);
    EXPECT_EQ(context.dominant_motion_mode(), AC::DM_CYCLING);
    EXPECT_EQ(context.motion_state_confidence(), AC::C_HIGH);
    EXPECT_EQ(context.dominant_motion_mode_confidence(), AC::C_HIGH);
    EXPECT_EQ(record.mount_state().mount_state(), MountState::MO_MOUNTED);
    EXPECT_EQ(record.mount_state().mount_state_confidence(), MountState::C_MEDIUM);
    EXPECT_DOUBLE_EQ(context.applicable_time().mach_absolute_time_s(), mach);
    // The one time passed in is stored twice, as the activity and the mount each carry their own.
    EXPECT_DOUBLE_EQ(record.mount_state().applicable_time().mach_absolute_time_s(), mach);

    // Codes outside the record's enumerations leave their fields unset.
    MotionActivityContext odd;
    // The motion states end at 3 and no mode has the number 7, so both fields stay absent while
    // the confidence is recorded as usual.
    QJGnssAssistanceConvertMotionStateToProtobuf(activity, mach, 7, 7, &odd);
    EXPECT_FALSE(odd.activity_context().has_motion_state());
    EXPECT_FALSE(odd.activity_context().has_dominant_motion_mode());
    EXPECT_TRUE(odd.activity_context().has_motion_state_confidence());
}

} // namespace
