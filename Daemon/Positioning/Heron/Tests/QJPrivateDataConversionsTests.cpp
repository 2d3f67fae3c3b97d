// The positioning-event log's private messages filled from the daemon's records: sensor samples in the
// log's units at their own times, fixes with every field, activities, body metrics and step entries with
// their codes one up, and what is refused or left unset.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Positioning/Heron/QJPPrivateDataCapture.pb.h"
#include "Daemon/Positioning/Heron/QJPrivateDataConversions.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/StepCount/QJStepCountEntry.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace PD = QJP::LogEntry::PrivateData;

TEST(PrivateDataConversionTest, SamplesTakeTheLogsUnitsAndTheirOwnTimes) {
    pvtest::VirtualClockScope clock;
    QJAccelerometer::Sample accel;
    accel.timestamp = 1.0; // the monotonic clock starts at 1 s on the virtual clock
    accel.acceleration.x = 0, accel.acceleration.y = -0.5f, accel.acceleration.z = 1;
    PD::AccelSample a;
    ConvertQJAccelerometerSampleToProtobuf(accel, &a);
    EXPECT_EQ(a.z_mps2(), -9.80665f);
    EXPECT_EQ(a.y_mps2(), 4.903325f);
    EXPECT_TRUE(a.has_x_mps2() && std::signbit(a.x_mps2()));
    ASSERT_TRUE(a.has_applicable_time());
    EXPECT_EQ(a.applicable_time().mach_absolute_time_s(), 1.0);
    EXPECT_NEAR(a.applicable_time().pv_absolute_time_s(), clock.absoluteTime(), 1e-6);
    EXPECT_GE(a.applicable_time().mach_continuous_time_s(), 1.0);

    QJGyro::Sample gyro;
    gyro.timestamp = 1.0;
    gyro.rotationRate = {180, -90, 0};
    PD::GyroSample g;
    ConvertQJGyroSampleToProtobuf(gyro, &g);
    EXPECT_EQ(g.x_radps(), float(M_PI));
    EXPECT_EQ(g.y_radps(), float(-M_PI / 2));

    QJMagnetometer::Sample mag;
    mag.timestamp = 1.0;
    mag.field = {12.5, -3, 40};
    PD::MagSample m;
    ConvertQJMagnetometerSampleToProtobuf(mag, &m);
    EXPECT_EQ(m.x_ut(), 12.5f);
    EXPECT_EQ(m.z_ut(), 40.0f);

    QJPressure::Sample baro;
    baro.timestamp = -1; // refused: the sample keeps its values without a time
    baro.pressure = 99.5f;
    baro.temperature = 21.0f;
    PD::BaroSample b;
    ConvertQJPressureSampleToProtobuf(baro, &b);
    EXPECT_EQ(b.pressure(), 99.5f);
    EXPECT_EQ(b.temperature(), 21.0f);
    EXPECT_EQ(b.applicable_time().ByteSizeLong(), 0u);

    pvtest::LogCapture log;
    ConvertQJAccelerometerSampleToProtobuf(accel, nullptr);
    EXPECT_TRUE(log.contains("pAccelSample,Invalid pointer"));
}

TEST(PrivateDataConversionTest, TimesAreRefusedWhenNegativeOrNotFinite) {
    pvtest::VirtualClockScope clock;
    const double kInf = std::numeric_limits<double>::infinity();
    for (double t : {-1.0, kInf, -kInf, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(t);
        PD::TimeStamp stamp;
        EXPECT_FALSE(ConvertMachAbsoluteTimeToProtobuf(t, &stamp));
        EXPECT_EQ(stamp.ByteSizeLong(), 0u);
    }
    PD::TimeStamp zero;
    ConvertMachAbsoluteTimeToProtobuf(-0.0, &zero);
    EXPECT_TRUE(zero.has_mach_absolute_time_s());
    PD::TimeStamp absolute;
    EXPECT_TRUE(ConvertPVAbsoluteTimeToProtobuf(clock.absoluteTime(), &absolute));
    EXPECT_NEAR(absolute.mach_absolute_time_s(), 1.0, 1e-6);
    EXPECT_FALSE(ConvertPVAbsoluteTimeToProtobuf(0, nullptr));
}

TEST(PrivateDataConversionTest, AFixKeepsEveryFieldAndCodesOutsideTheirEnumsStayUnset) {
    QJDaemonLocation location;
    location.coordinate = {37.25, -122.5};
    location.horizontalAccuracy = 5;
    location.type = kQJLocationTypeGPS;
    location.integrity = 50;
    location.floor = kQJLocationFloorUnknown;
    PD::DaemonLocation message;
    ConvertQJDaemonLocationToProtobuf(location, &message);
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    message.GetReflection()->ListFields(message, &fields);
    EXPECT_EQ(fields.size(), 19u);
    EXPECT_EQ(message.suitability(), PD::DaemonLocation::ST_ANY);
    EXPECT_EQ(message.type(), PD::DaemonLocation::LT_GPS);
    EXPECT_EQ(message.integrity(), PD::DaemonLocation::LI_MEDIUM);
    EXPECT_EQ(message.coordinate().latitude(), 37.25);
    EXPECT_EQ(message.speed(), -1);

    location.type = 12;
    location.integrity = 30;
    location.referenceFrame = 3;
    PD::DaemonLocation odd;
    ConvertQJDaemonLocationToProtobuf(location, &odd);
    EXPECT_FALSE(odd.has_type());
    EXPECT_FALSE(odd.has_integrity());
    EXPECT_FALSE(odd.has_reference_frame());
    EXPECT_TRUE(odd.has_raw_reference_frame());

    QJDaemonLocationPrivate extra;
    extra.matchQuality = 1;
    PD::DaemonLocationPrivate privatePart;
    ConvertQJDaemonLocationPrivateToProtobuf(extra, &privatePart);
    EXPECT_EQ(privatePart.match_quality(), PD::DaemonLocationPrivate::MQ_STRONG);
    EXPECT_TRUE(privatePart.has_undulation_model());
    EXPECT_EQ(privatePart.undulation_model(), PD::DaemonLocationPrivate::UM_INVALID);
    EXPECT_FALSE(privatePart.has_delta_distance_accuracy());
    EXPECT_EQ(privatePart.origin_device(), PD::DaemonLocationPrivate::OD_LOCAL);
}

TEST(PrivateDataConversionTest, ActivitiesMetricsAndStepsTakeTheirCodesOneUp) {
    QJMotionActivity activity;
    activity.type = QJMotionActivity::kTypeOutdoorWheelchair;
    activity.confidence = QJMotionActivity::kConfidenceHigh;
    activity.mountedState = QJMotionActivity::kMounted;
    activity.exitC = 2;
    activity.rawMotionType = 7000; // no such activity number
    PD::MotionActivity motion;
    ConvertQJMotionActivityToProtobuf(activity, &motion);
    EXPECT_EQ(motion.type(), PD::DM_OUTDOOR_WHEELCHAIR);
    EXPECT_EQ(motion.confidence(), PD::MotionActivity::C_HIGH);
    EXPECT_EQ(motion.mounted_state(), PD::MotionActivity::MO_MOUNTED);
    EXPECT_EQ(motion.mounted_confidence(), PD::MotionActivity::C_LOW);
    EXPECT_EQ(motion.exit_state(), PD::MotionActivity::VE_DETECTED);
    EXPECT_FALSE(motion.has_raw_type());
    EXPECT_EQ(motion.raw_confidence(), PD::MotionActivity::C_LOW);

    QJBodyMetrics metrics;
    metrics.gender = 1;
    metrics.condition = 9;
    metrics.heightM = 1.8f;
    PD::BodyMetrics body;
    ConvertQJBodyMetricsToProtobuf(metrics, &body);
    EXPECT_EQ(body.gender(), PD::BodyMetrics::NG_FEMALE);
    EXPECT_FALSE(body.has_condition());
    EXPECT_EQ(body.height_m(), 1.8f);
    EXPECT_EQ(body.age(), 30.0f);

    pvtest::VirtualClockScope clock;
    QJStepCountEntry entry;
    entry.timestamp = clock.absoluteTime();
    entry.startTime = clock.absoluteTime();
    entry.count = 42;
    entry.sourceId = "watch";
    entry.elevationAscended = 300;
    PD::StepCountEntry steps;
    ConvertQJStepCountEntryToProtobuf(entry, &steps);
    EXPECT_EQ(steps.count(), 42u);
    EXPECT_EQ(steps.source_id(), "watch");
    EXPECT_EQ(steps.elevation_ascended_cm(), 300u);
    EXPECT_TRUE(steps.timestamp().has_mach_absolute_time_s());
    // No first step (0): a time the clocks cannot tell, present and empty.
    EXPECT_TRUE(steps.has_first_step_time());
    EXPECT_EQ(steps.first_step_time().ByteSizeLong(), 0u);
}
