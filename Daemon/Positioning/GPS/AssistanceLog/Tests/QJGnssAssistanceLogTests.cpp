// The GNSS assistance log: its settings, the entries it writes (read back from the file), and the
// records it is given filled from GNSS epochs, pedometer commands and the baseband controllers' assistance.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/AssistanceLog/Tests/AssistanceLogTestSupport.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLocation.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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
        return assistancelogtest::readEntries(path);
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

TEST_F(AssistanceLogTest, ABasebandFixBecomesAFixRecord) {
    QJGpsLocation fix;
    fix.location.coordinate.latitude = 37.3;
    fix.location.coordinate.longitude = -122;
    fix.location.horizontalAccuracy = 5;
    fix.location.altitude = 7.5;
    fix.location.verticalAccuracy = 3;
    fix.location.speed = 1.2;
    fix.location.speedAccuracy = 0.3;
    fix.undulation = -32.5f;
    fix.ellipseA = 6;
    fix.ellipseB = 4;
    fix.ellipseAzimuth = 30;
    fix.verticalSpeed = 0.5f;
    fix.verticalSpeedAccuracy = 0.25f;
    struct Case {
        bool gpsTime;
        double course, courseAccuracy, distance;
        int32_t reliability;
        bool timed, courseKept;
        uint32_t distanceM;
        GPSsa_GpsReliabilityType recorded;
    };
    const Case cases[] = {
        {true, 90, 5, 12.7, 4, true, true, 12, GPSsa_GpsReliabilityType_GR_HIGH},
        {true, -1, 5, -1, 0, true, false, 0, GPSsa_GpsReliabilityType_GR_NOT_SET},
        {true, 90, 0, NAN, 2, true, false, 0, GPSsa_GpsReliabilityType_GR_LOW},
        {false, 0, 1, 1e12, 9, false, true, 4294967295u, GPSsa_GpsReliabilityType_GR_UNKNOWN},
    };
    // A GPS time of a few seconds ago, which the log's three clocks can tell.
    const double gpsSeconds = PVAbsoluteTimeGetCurrent() - QJCommonGpsTimeToPVTime(0, 0) - 5;
    const int week = int(gpsSeconds / 604800);
    const int towMs = int((gpsSeconds - week * 604800.0) * 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        fix.week = c.gpsTime ? uint32_t(week) : 0;
        fix.towMs = uint32_t(towMs);
        fix.location.course = c.course;
        fix.location.courseAccuracy = c.courseAccuracy;
        fix.reliability = c.reliability;
        GPSsa record;
        QJGnssAssistanceConvertGpsLocationToProtobuf(fix, c.distance, &record);
        EXPECT_EQ(record.has_applicable_time(), c.timed);
        if (c.timed) {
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

TEST_F(AssistanceLogTest, EachControllerRecordIsReadBackFromItsOwnField) {
    using Assistance = GnssAssistance;
    struct Case {
        const char* name;
        std::function<bool(QJGnssAssistanceSerializer&)> write;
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
             ASSERT_EQ(a.accel_measurement().sample_size(), 1);
             EXPECT_FLOAT_EQ(a.accel_measurement().sample(0).x_mps2(), -9.5f);
         }},
        {"gyro",
         [](auto& s) {
             GyroMeasurement r;
             r.add_sample()->set_z_radps(0.25f);
             r.add_sample();
             return s.logGyroMeasurement(r);
         },
         [](const Assistance& a) { EXPECT_EQ(a.gyro_measurement().sample_size(), 2); }},
        {"baro",
         [](auto& s) {
             BaroMeasurement r;
             r.add_sample()->set_pressure_kpa(101.3f);
             return s.logBaroMeasurement(r);
         },
         [](const Assistance& a) { EXPECT_FLOAT_EQ(a.baro_measurement().sample(0).pressure_kpa(), 101.3f); }},
        {"signal environment",
         [](auto& s) {
             SignalEnvironment r;
             r.set_signal_environment_type(3);
             return s.logSignalEnvironment(r);
         },
         [](const Assistance& a) { EXPECT_EQ(a.signal_environment().signal_environment_type(), 3); }},
        {"position",
         [](auto& s) {
             PositionAssistance r;
             r.set_reliability(2);
             return s.logPositionAssistance(r);
         },
         [](const Assistance& a) { EXPECT_EQ(a.position_assistance().reliability(), 2); }},
        {"terrain",
         [](auto& s) {
             DigitalElevationModel r;
             r.set_altitude_wgs84_m(72.5);
             return s.logDigitalElevationModel(r);
         },
         [](const Assistance& a) { EXPECT_DOUBLE_EQ(a.digital_elevation_model().altitude_wgs84_m(), 72.5); }},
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
             r.set_course_deg(271);
             return s.logMapVector(r);
         },
         [](const Assistance& a) { EXPECT_DOUBLE_EQ(a.map_vector().course_deg(), 271); }},
        {"motion",
         [](auto& s) {
             MotionActivityContext r;
             r.set_motion_type(5);
             return s.logMotionActivityContext(r);
         },
         [](const Assistance& a) { EXPECT_EQ(a.motion_activity_context().motion_type(), 5); }},
        {"turn state",
         [](auto& s) {
             TurnStateAssistance r;
             r.set_turn_state(1);
             return s.logTurnStateAssistance(r);
         },
         [](const Assistance& a) { EXPECT_EQ(a.turn_state_assistance().turn_state(), 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            assistancelogtest::ScopedAssistanceLog off(false);
            EXPECT_FALSE(c.write(QJGnssAssistanceSerializer::instance()));
            EXPECT_TRUE(off.entries().empty());
        }
        assistancelogtest::ScopedAssistanceLog on(true, 0, std::string("test-") + c.name);
        ASSERT_TRUE(c.write(QJGnssAssistanceSerializer::instance()));
        const auto entries = on.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].has_timestamp());
        const Assistance& a = entries[0].public_data_capture().gnss_assistance();
        c.check(a);
        // Exactly one record per entry.
        EXPECT_FALSE(a.has_gpssa());
        const int set = int(a.has_accel_measurement()) + a.has_gyro_measurement() + a.has_baro_measurement() +
                        a.has_signal_environment() + a.has_position_assistance() +
                        a.has_digital_elevation_model() + a.has_mach_time_offset() + a.has_map_vector() +
                        a.has_motion_activity_context() + a.has_turn_state_assistance();
        EXPECT_EQ(set, 1);
    }
}

TEST_F(AssistanceLogTest, SensorBatchesTakeTheLogsUnitsAndTimes) {
    const double mach = QJCommonGetMachAbsoluteTimeSeconds();
    QJAccelerometer::Sample accel[2];
    accel[0].timestamp = mach;
    accel[0].acceleration = {0.5, -1.0, 0};
    accel[1].timestamp = mach + 0.01;
    AccelMeasurement a;
    QJConvertAccelSamplesToProtobuf(accel, 2, &a);
    ASSERT_EQ(a.sample_size(), 2);
    EXPECT_FLOAT_EQ(a.sample(0).x_mps2(), float(-0.5 * 9.80665));
    EXPECT_FLOAT_EQ(a.sample(0).y_mps2(), float(9.80665));
    EXPECT_DOUBLE_EQ(a.sample(1).applicable_time().mach_absolute_time_s(), mach + 0.01);
    EXPECT_TRUE(a.sample(1).applicable_time().has_pv_absolute_time_s());
    EXPECT_TRUE(a.sample(1).applicable_time().has_mach_continuous_time_s());

    QJGyro::Sample gyro[1];
    gyro[0].timestamp = mach;
    gyro[0].rotationRate = {180, -90, 0};
    GyroMeasurement g;
    QJConvertGyroSamplesToProtobuf(gyro, 1, &g);
    EXPECT_FLOAT_EQ(g.sample(0).x_radps(), float(M_PI));
    EXPECT_FLOAT_EQ(g.sample(0).y_radps(), float(-M_PI / 2));

    QJPressure::Sample baro[1];
    baro[0].timestamp = mach;
    baro[0].pressure = 99.5f;
    baro[0].temperature = 21.0f;
    BaroMeasurement b;
    QJConvertPressureSamplesToProtobuf(baro, 1, &b);
    EXPECT_FLOAT_EQ(b.sample(0).pressure_kpa(), 99.5f);
    EXPECT_FLOAT_EQ(b.sample(0).temperature_c(), 21.0f);
    // Nothing to convert, or nowhere to put it.
    QJConvertAccelSamplesToProtobuf(nullptr, 3, &a);
    QJConvertGyroSamplesToProtobuf(gyro, 1, nullptr);
    EXPECT_EQ(a.sample_size(), 2);
}

TEST_F(AssistanceLogTest, InjectedPositionsTerrainAndPulsesBecomeRecords) {
    QJDaemonLocation location{};
    location.timestamp = PVAbsoluteTimeGetCurrent();
    location.coordinate.latitude = 37.25;
    location.coordinate.longitude = -122.5;
    location.altitude = 40;
    location.horizontalAccuracy = 12;
    location.verticalAccuracy = 6;
    PositionAssistance p;
    QJGnssAssistanceConvertLocationToProtobuf(location, 3, &p);
    EXPECT_DOUBLE_EQ(p.applicable_time().pv_absolute_time_s(), double(location.timestamp));
    EXPECT_DOUBLE_EQ(p.latitude_deg(), 37.25);
    EXPECT_DOUBLE_EQ(p.longitude_deg(), -122.5);
    EXPECT_DOUBLE_EQ(p.altitude_m(), 40);
    EXPECT_DOUBLE_EQ(p.horizontal_unc_m(), 12);
    EXPECT_DOUBLE_EQ(p.vertical_unc_m(), 6);
    EXPECT_EQ(p.reliability(), 3);

    DigitalElevationModel dem;
    QJGnssAssistanceConvertDemToProtobuf(location, -32.5, 4, &dem);
    EXPECT_DOUBLE_EQ(dem.altitude_m(), 40);
    EXPECT_DOUBLE_EQ(dem.altitude_wgs84_m(), 7.5);
    EXPECT_DOUBLE_EQ(dem.vertical_unc_m(), 6);
    EXPECT_EQ(dem.vertical_reliability(), 4);

    MachTimeOffset offset;
    QJGnssAssistanceConvertMachTimeOffsetToProtobuf(1234.5, -0.25, 1.0, &offset);
    EXPECT_DOUBLE_EQ(offset.mean_mach_time_s(), 1234.5);
    EXPECT_DOUBLE_EQ(offset.bb_minus_mach_time_s(), -0.25);
    EXPECT_DOUBLE_EQ(offset.time_unc_s(), 0.001);

    SignalEnvironment environment;
    QJGnssAssistanceConvertSignalEnvironmentToProtobuf(4, &environment);
    EXPECT_EQ(environment.signal_environment_type(), 4);
    EXPECT_TRUE(environment.has_applicable_time());

    MapVector vector;
    QJGnssAssistanceConvertMapVectorToProtobuf(location.timestamp, 90, 5, 7, 120, 3, &vector);
    EXPECT_DOUBLE_EQ(vector.course_deg(), 90);
    EXPECT_DOUBLE_EQ(vector.course_unc_deg(), 5);
    EXPECT_DOUBLE_EQ(vector.road_width_m(), 7);
    EXPECT_DOUBLE_EQ(vector.length_m(), 120);
    EXPECT_EQ(vector.reliability(), 3);
}

TEST_F(AssistanceLogTest, TheMotionContextTakesTheLogsCodes) {
    using A = QJMotionActivity;
    struct Case {
        A::Type type;
        A::Confidence confidence;
        int logType, logConfidence;
    };
    const Case cases[] = {
        {A::kTypeFrozen, A::kConfidenceLow, 4, 1},
        {A::kTypeStatic, A::kConfidenceHigh, 4, 2},
        {A::kTypeWalkingSlow, A::kConfidenceHigh, 0, 3},
        {A::kTypeWalking, A::kConfidenceMedium, 4, 3},
        {A::kTypeWalking, A::kConfidenceLow, 0, 3},
        {A::kTypeDriving, A::kConfidenceHigh, 5, 3},
        {A::kTypeDrivingOther, A::kConfidenceLow, 0, 3},
        {A::kTypeCycling, A::kConfidenceLow, 6, 3},
        {A::kTypeRunning, A::kConfidenceLow, 8, 3},
        {A::kTypeInVehicleFrozen, A::kConfidenceLow, 5, 1},
        {A::kTypeInVehicleStatic, A::kConfidenceLow, 5, 2},
        {A::kTypeSwimming, A::kConfidenceHigh, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        A activity;
        activity.type = c.type;
        activity.confidence = c.confidence;
        MotionActivityContext record;
        QJGnssAssistanceConvertMotionActivityToProtobuf(activity, &record);
        EXPECT_EQ(record.motion_type(), c.logType);
        EXPECT_EQ(record.confidence(), c.logConfidence);
    }
    TurnStateAssistance turn;
    QJGnssAssistanceConvertTurnStateToProtobuf(2, &turn);
    EXPECT_EQ(turn.turn_state(), 2);
}

} // namespace
