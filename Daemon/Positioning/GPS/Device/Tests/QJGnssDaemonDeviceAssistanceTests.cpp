// Position, time, map, pedometer, motion, environment and sensor assistance, against the fake daemon.
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Device/Tests/GnssDeviceTestSupport.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentDataManager.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gnss_daemon_device_assistance_tests {

using namespace devicetest;
namespace ps = proto::satd;
namespace pg = proto::gnss;
using Device = QJGnssDaemonDevice;

namespace {

// Puts back the process-wide settings and the leap second count that tests here change, so that no
// test depends on the one run before it.
class AssistanceTest : public DeviceTest {
protected:
    void TearDown() override {
        // Removed whether or not the test set them; only the signal environment and pressure test
        // does.
        for (const char* key : {"SatdEnablePressure", "SatdEnableSignalEnvironment"})
            QJDaemonSettings::instance()->remove(key);
        // The leap second test ends with 19 stored, which would shift the UTC to GPS conversion of
        // a later time assistance test by one second.
        QJCommonResetGpsUtcLeapSecondsForTesting();
        DeviceTest::TearDown();
    }
};

// A position in frame 1, which these tests treat as WGS-84, with an accuracy of 10 and no error
// ellipse. Each caller changes just the fields its case is about; the expected numbers below, such
// as 7.0711 and 12500000000 ns, follow from the values set here.
QJGnssPositionAssistanceData position(int32_t confidence, bool tight = false) {
    QJGnssPositionAssistanceData a;
    a.location.coordinate.latitude = 37.33;
    a.location.coordinate.longitude = -122.03;
    a.location.referenceFrame = 1;
    a.location.horizontalAccuracy = 10;
    a.location.verticalAccuracy = 5;
    a.location.altitude = 40;
    a.location.confidence = confidence;
    a.tightlyCoupled = tight;
    a.machContinuousTime = 12.5;
    a.horizontalReliability = GNSS::kHigh;
    return a;
}

} // namespace

// During a cellular emergency a reference position needs a confidence above 65, while a tightly
// coupled one passes whatever its confidence. The rest of the test runs outside an emergency and
// covers the conversion to the request and the choice of coordinates.
TEST_F(AssistanceTest, PositionsPassTheEmergencyGateInWgs84Only) {
    make(kGroupA1);
    struct Case {
        int32_t confidence;
        bool tight;
        bool sent;
    };
    onDevice([](Device& d) { d.handleEmergencyStateChange(QJEmergencyController::kCellular); });
    // 65 and 66 sit on either side of the limit. The third case has a confidence of only 10 and
    // passes because it is tightly coupled.
    for (const Case& c : {Case{65, false, false}, Case{66, false, true}, Case{10, true, true}}) {
        // The fake daemon's journal keeps growing through the test, so each case compares the
        // count before and after its own injection.
        const size_t before = sentCount(ps::Request_Type_INJECT_ASSISTANCE_POSITION);
        onDevice([&](Device& d) { d.injectPositionAssistance(position(c.confidence, c.tight)); });
        EXPECT_EQ(sentCount(ps::Request_Type_INJECT_ASSISTANCE_POSITION) - before, c.sent ? 1u : 0u)
            << c.confidence;
    }
    EXPECT_TRUE(log.contains("#satd,Not feeding reference position,inCellularEmergency,1,confidence,65"));
    // The gate has to be open again here, because the positions that follow have confidence 0 and
    // would be held back.
    onDevice([](Device& d) { d.handleEmergencyStateChange(QJEmergencyController::kNone); });

    // Ellipse axes of 0 fall back to accuracy / sqrt(2); no time gives 0.
    auto a = position(0);
    a.machContinuousTime = 0;
    // The main frame is not WGS-84 but the raw one is, so the device must take the raw pair, 1.5
    // and 2.5, instead of 37.33 and -122.03.
    a.location.referenceFrame = 2;
    a.location.rawReferenceFrame = 1;
    a.location.rawCoordinate.latitude = 1.5;
    a.location.rawCoordinate.longitude = 2.5;
    onDevice([&](Device& d) { d.injectPositionAssistance(a); });
    auto r = lastRequestOf(ps::Request_Type_INJECT_ASSISTANCE_POSITION).inject_assistance_position();
    // No ellipse is given, so both axes come from the accuracy: 10 / sqrt(2) = 7.0711, with an
    // azimuth of 0.
    EXPECT_NEAR(r.position().semi_major_horizontal_uncertainty(), 7.0711, 1e-4);
    EXPECT_NEAR(r.position().semi_minor_horizontal_uncertainty(), 7.0711, 1e-4);
    EXPECT_EQ(r.position().semi_major_azimuth_horizontal_uncertainty(), 0);
    EXPECT_EQ(r.position().latitude(), 1.5); // the raw WGS-84 coordinates
    EXPECT_EQ(r.mach_continuous_time_ns(), 0u);
    EXPECT_TRUE(r.altitude_valid());
    EXPECT_EQ(r.position().reliability(), pg::REL_kHigh);

    a = position(0);
    // Given axes are scaled down by 2.45 on the way out: 24.5 / 2.45 = 10 and 12.25 / 2.45 = 5.
    // The orientation goes out unchanged.
    a.ellipseSemiMajorAxis = 24.5f;
    a.ellipseSemiMinorAxis = 12.25f;
    a.ellipseOrientation = 30;
    a.assistanceType = gnss::kSuitableForTightCoupling;
    onDevice([&](Device& d) { d.injectPositionAssistance(a); });
    r = lastRequestOf(ps::Request_Type_INJECT_ASSISTANCE_POSITION).inject_assistance_position();
    EXPECT_NEAR(r.position().semi_major_horizontal_uncertainty(), 10.0, 1e-9);
    EXPECT_NEAR(r.position().semi_minor_horizontal_uncertainty(), 5.0, 1e-9);
    EXPECT_EQ(r.position().semi_major_azimuth_horizontal_uncertainty(), 30);
    // 12.5 seconds times 1e9.
    EXPECT_EQ(r.mach_continuous_time_ns(), 12500000000u);
    EXPECT_EQ(r.position_assist_type(), pg::PositionAssistType_kNormalSuitableForTightCoupling);

    // No WGS-84 frame: counted, logged, not sent.
    a = position(0);
    // Unlike the earlier frame 2 case, no raw frame is set either, so there are no WGS-84
    // coordinates to fall back on.
    a.location.referenceFrame = 2;
    const size_t before = sentCount(ps::Request_Type_INJECT_ASSISTANCE_POSITION);
    onDevice([&](Device& d) { d.injectPositionAssistance(a); });
    EXPECT_EQ(sentCount(ps::Request_Type_INJECT_ASSISTANCE_POSITION), before);
    EXPECT_TRUE(log.contains("#satd,Require WGS84 coordinates for injection"));
    uint64_t reference = 0, tight = 0;
    // The session counters belong to the device's queue, so they are read there and not from the
    // test's thread.
    queue->sync([&] {
        reference = device->fSessionData.fReferencePositionCount;
        tight = device->fSessionData.fTightCouplingPositionCount;
    });
    // Six positions were injected and five are counted. The one held back by the emergency gate is
    // not among them, but the one refused for its frame is.
    EXPECT_EQ(reference, 4u);
    EXPECT_EQ(tight, 1u);
    EXPECT_FALSE(log.contains("37.33")); // coordinates never in clear
}

// Time assistance is refused for a zero uncertainty, a zero time or a time before the week of the
// build; an accepted time goes out as GPS nanoseconds.
TEST_F(AssistanceTest, TimeAssistanceBoundsAndTheBuildWeek) {
    make(kGroupA1);
    const int leap = QJCommonGetGpsUtcLeapSeconds();
    // Runs the device's conversion backwards: GPS seconds of the build week's start, less the
    // fixed offset and the leap seconds. Injecting this value plus 10 must therefore come out as
    // exactly 10 seconds into that week.
    const double buildWeekStart = double(Device::buildGpsWeek()) * 604800.0 - 662342400.0 - leap;
    struct Case {
        double time, uncertainty;
        bool sent;
    };
    // The third time lies 604790 seconds before the build week starts and is refused although its
    // uncertainty is fine. The accepted case must stay last, since the request read below is the
    // latest one sent.
    for (const Case& c :
         {Case{buildWeekStart + 10, 0, false}, Case{0, 1, false},
          Case{buildWeekStart - 604800 + 10, 1, false}, Case{buildWeekStart + 10, 0.0015, true}}) {
        const size_t before = sentCount(ps::Request_Type_INJECT_ASSISTANCE_TIME);
        onDevice([&](Device& d) { d.injectTimeAssistance(c.time, c.uncertainty); });
        EXPECT_EQ(sentCount(ps::Request_Type_INJECT_ASSISTANCE_TIME) - before, c.sent ? 1u : 0u) << c.time;
    }
    EXPECT_TRUE(log.contains("#satd,Invalid,time,"));
    EXPECT_TRUE(log.contains("#satd,#Warning,invalid,timeTravel,gpsWeek,"));
    EXPECT_TRUE(log.contains(",uncertaintyMs,1"));
    auto r = lastRequestOf(ps::Request_Type_INJECT_ASSISTANCE_TIME).inject_assistance_time();
    EXPECT_EQ(r.gps_nanoseconds(),
              uint64_t(Device::buildGpsWeek()) * 604800ull * 1000000000ull + 10000000000ull);
    // 0.0015 seconds is 1500000 nanoseconds.
    EXPECT_EQ(r.uncertainty_nanoseconds(), 1500000u);
    EXPECT_GT(r.mach_continuous_time_ns(), 0u);
}

// The cases run in order on one device and one stored count, so each expected value also depends
// on the cases before it. Only the last, with a small uncertainty, a valid flag and a new number,
// changes the stored 18 to 19.
TEST_F(AssistanceTest, LeapSecondsFollowCertainFixesOnly) {
    make(kGroupA1);
    struct Case {
        float uncertaintyNs;
        bool leapValid;
        int leap;
        bool valid;
        int stored;
    } cases[] = {{2.5e8f, true, 19, false, 18},
                 {1e3f, false, 19, true, 18},
                 {1e3f, true, 18, true, 18},
                 {1e3f, true, 19, true, 19}};
    // An uncertainty of 2.5e8 ns, a quarter of a second, is too much and leaves the leap seconds
    // invalid. In the second case the time is certain but the leap flag is off: the device reports
    // valid, yet the offered 19 is not stored.
    for (const Case& c : cases) {
        pg::Time t;
        t.set_gps_time_uncertainty_nano_seconds(c.uncertaintyNs);
        t.set_leap_seconds_from_gps_start_valid(c.leapValid);
        t.set_leap_seconds_from_gps_start(c.leap);
        bool valid = false;
        onDevice([&](Device& d) {
            d.updateLeapSecond(t);
            valid = d.leapSecondsValid();
        });
        EXPECT_EQ(valid, c.valid) << c.uncertaintyNs;
        EXPECT_EQ(QJCommonGetGpsUtcLeapSeconds(), c.stored) << c.uncertaintyNs;
    }
}

// Goes through the smaller assistance calls one after another: terrain height, pedometer limits
// and speed, the road segment and duty cycling. For each refused input it checks that nothing was
// sent, that a log line explains it, or both.
TEST_F(AssistanceTest, TerrainPedometerMapAndDutyCycling) {
    make(kGroupA1);
    GNSS::DaemonLocation where;
    where.locationPrivate.groundAltitude = 100;
    where.locationPrivate.groundAltitudeUncertainty = 3;
    // Both calls carry a location without a timestamp. That only earns a warning, and the second
    // is still sent; it is the low reliability that stops the first.
    onDevice([&](Device& d) {
        d.injectAssistanceDem(GNSS::kLow, where, 0); // reliability 2: too low
        d.injectAssistanceDem(GNSS::kMedium, where, -30);
    });
    EXPECT_EQ(sentCount(ps::Request_Type_SET_ASSISTANCE_DEM), 1u);
    EXPECT_TRUE(log.contains("#satd,DEM,reliability too low to inject,2"));
    EXPECT_TRUE(log.contains("#satd,#Warning DEM timestamp is zero"));
    auto dem = lastRequestOf(ps::Request_Type_SET_ASSISTANCE_DEM).set_assistance_dem();
    // The ground altitude of 100 plus the third argument, -30, gives 70.
    EXPECT_EQ(dem.ellipsoidal_altitude_wgs84(), 70);
    EXPECT_EQ(dem.altitude_uncertainty(), 3);

    struct Constraint {
        double validity, duration, min, max;
        bool sent;
    };
    // Equal limits of 1.2 are a valid range. The refused cases are a zero duration, a negative
    // validity time, a minimum above the maximum and a NaN maximum. The NaN needs a check of its
    // own, because every ordered comparison with it is false.
    for (const Constraint& c :
         {Constraint{1, 5, 1.2, 1.2, true}, Constraint{1, 0, 1, 2, false}, Constraint{-1, 5, 1, 2, false},
          Constraint{1, 5, 2, 1, false}, Constraint{1, 5, 0, NAN, false}}) {
        const size_t before = sentCount(ps::Request_Type_SET_ASSISTANCE_SPEED_CONSTRAINT);
        QJGNSSPedometerConstraintAssistanceCommand command{c.validity, 3, c.duration, c.min, c.max};
        onDevice([&](Device& d) { d.injectAssistancePedometerSpeedConstraint(command); });
        EXPECT_EQ(sentCount(ps::Request_Type_SET_ASSISTANCE_SPEED_CONSTRAINT) - before, c.sent ? 1u : 0u)
            << c.duration;
    }
    struct Speed {
        double validity, speed, uncertainty;
        const char* refusal;
    };
    // Each refused case has one bad value, so the logged reason shows which check caught it. A
    // speed uncertainty of 0 counts as bad, just as it does for time assistance.
    for (const Speed& c : {Speed{1, 1.4, 0.2, nullptr}, Speed{NAN, 1, 1, "invalid validity time"},
                           Speed{1, -1, 1, "invalid speed"}, Speed{1, 1, 0, "invalid uncertainty"}}) {
        const size_t before = sentCount(ps::Request_Type_SET_ASSISTANCE_ALONG_TRACK_VELOCITY);
        QJGNSSPedometerAssistanceCommand command{c.validity, 2, c.speed, c.uncertainty};
        onDevice([&](Device& d) { d.injectAssistancePedometerSpeed(command); });
        EXPECT_EQ(sentCount(ps::Request_Type_SET_ASSISTANCE_ALONG_TRACK_VELOCITY) - before,
                  c.refusal ? 0u : 1u);
        if (c.refusal) {
            EXPECT_TRUE(log.contains(c.refusal)) << c.refusal;
        }
    }
    // No altitude is set for the segment. The request must then say that altitude is not valid and
    // leave the field out, so that a height of 0 is not taken for a real one.
    QJGpsAssistant_Type::DirectionOfTravelAssistance road;
    road.segmentStartLatitude = 48.1;
    road.segmentLength = 120;
    road.isTunnel = true;
    road.machContinuousTime = 1;
    onDevice([&](Device& d) {
        // Of these calls, injectTBF and the scheduled dwell are only answered with a warning in
        // the log. Nothing is checked for the map matched position beyond the device getting
        // through the call.
        d.injectAssistanceMapVector(road);
        d.injectMapMatchedPosition({});
        d.injectTBF({});
        d.injectAssistanceScheduledDwell({});
        d.sendAllowGnssDwellDutyCycling(true);
    });
    auto v = lastRequestOf(ps::Request_Type_SET_ASSISTANCE_MAP_VECTOR).set_assistance_map_vector();
    EXPECT_TRUE(v.is_tunnel());
    EXPECT_FALSE(v.altitude_valid());
    EXPECT_FALSE(v.has_segment_start_alt_wgs84());
    EXPECT_EQ(v.mach_continuous_time_ns(), 1000000000u);
    EXPECT_FALSE(log.contains("48.1"));
    EXPECT_TRUE(
        lastRequestOf(ps::Request_Type_SET_CONFIG_DUTY_CYCLING).set_config_duty_cycling().is_enabled());
    EXPECT_TRUE(log.contains("#satd,#Warning injectTBF not supported"));
    EXPECT_TRUE(log.contains("#satd,#Warning scheduled dwell not supported"));
}

// The rows are one sequence and not independent cases: a type that says too little about the
// context, or comes with too little confidence, keeps the context of the row before. Moving a row
// changes what the next ones must expect.
TEST_F(AssistanceTest, MotionActivitiesFollowTheTable) {
    make(kGroupA1);
    struct Case {
        int type;
        int confidence;
        pg::MovingState moving;
        pg::MotionActivityContext context;
        pg::Reliability reliability;
        int sessionActivity;
        int sessionMoving;
    } cases[] = {
        {4, 1, pg::MS_kMoving, pg::MAC_kMoving, pg::REL_kMedium, 1, 2},     // walking, not sure: moving
        {1, 2, pg::MS_kFrozen, pg::MAC_kMoving, pg::REL_kHigh, 1, 3},       // frozen keeps the context
        {8, 1, pg::MS_kMoving, pg::MAC_kRunning, pg::REL_kMedium, 5, 2},    // running needs 1
        {10, 0, pg::MS_kFrozen, pg::MAC_kRunning, pg::REL_kLow, 5, 3},      // in-vehicle frozen, 0: unchanged
        {10, 1, pg::MS_kFrozen, pg::MAC_kDriving, pg::REL_kMedium, 3, 3},   // ... 1: driving
        {2, 1, pg::MS_kNotMoving, pg::MAC_kDriving, pg::REL_kMedium, 3, 1}, // static
        {4, 2, pg::MS_kMoving, pg::MAC_kWalking, pg::REL_kHigh, 2, 2},      // walking, sure
        {6, 3, pg::MS_kMoving, pg::MAC_kMoving, pg::REL_kNotSet, 1, 2},     // confidence 3: not set
        {15255, 2, pg::MS_kUnknown, pg::MAC_kUnknown, pg::REL_kHigh, 0, 0}, // golf: unhandled
    };
    // As an example, type 10 with confidence 0 reports frozen but keeps running from the row
    // above. The same type with confidence 1 switches to driving, and the static row after it
    // keeps driving in turn. Confidence 0, 1 and 2 become low, medium and high reliability.
    for (const Case& c : cases) {
        QJMotionActivity activity;
        activity.type = QJMotionActivity::Type(c.type);
        activity.confidence = QJMotionActivity::Confidence(c.confidence);
        // Neither code can be -1, so a value the device did not write would show.
        int activityCode = -1, movingCode = -1;
        onDevice([&](Device& d) {
            d.injectAssistanceMotion(activity);
            activityCode = d.fSessionData.fMotionActivity;
            movingCode = d.fSessionData.fMovingState;
        });
        auto m = lastRequestOf(ps::Request_Type_SET_ASSISTANCE_MOTION_ACTIVITY_CONTEXT)
                     .set_assistance_motion_activity_context();
        SCOPED_TRACE(c.type);
        EXPECT_EQ(m.moving_state(), c.moving);
        EXPECT_EQ(m.context(), c.context);
        EXPECT_EQ(m.motion_reliability(), c.reliability);
        EXPECT_GT(m.mach_continuous_time_ns(), 0u); // timestamp 0: the time now
        EXPECT_EQ(activityCode, c.sessionActivity);
        EXPECT_EQ(movingCode, c.sessionMoving);
    }
    EXPECT_TRUE(log.contains("#satd,Unhandled activity confidence case,3"));
    EXPECT_TRUE(log.contains("#satd,Unhandled activity type case,15255"));
    EXPECT_TRUE(log.contains("#satd,injectAssistanceMotion,invalid timestamp,0.0"));
}

// One motion injection gives two requests, the motion context first and the mount state second,
// both with the same timestamp, so that the daemon can pair them.
TEST_F(AssistanceTest, EveryMotionContextIsFollowedByTheMountStateAtTheSameTime) {
    make(kGroupA1);
    struct Case {
        int mounted;
        pg::DeviceMountState sent;
        int sessionCode;
    } cases[] = {
        {QJMotionActivity::kMounted, pg::DMS_kMounted, 1},
        {QJMotionActivity::kNotMounted, pg::DMS_kNotMounted, 2},
        {7, pg::DMS_kUnknown, 0}, // not a state the record knows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mounted);
        // With the journal emptied, the type list below holds this case's two requests and nothing
        // from the case before.
        satd.clearJournal();
        QJMotionActivity activity;
        activity.type = QJMotionActivity::kTypeDriving;
        activity.confidence = QJMotionActivity::kConfidenceHigh;
        activity.mountedState = QJMotionActivity::MountedState(c.mounted);
        int code = -1;
        onDevice([&](Device& d) {
            d.injectAssistanceMotion(activity);
            code = d.fSessionData.fMountedState;
        });
        // The mount state is sent last, so once it has arrived the motion context is in the
        // journal too.
        ASSERT_TRUE(
            pvtest::waitUntil([&] { return sentCount(ps::Request_Type_SET_ASSISTANCE_MOUNT_STATE) == 1; }));
        EXPECT_EQ(journalTypes(), (std::vector<int>{ps::Request_Type_SET_ASSISTANCE_MOTION_ACTIVITY_CONTEXT,
                                                    ps::Request_Type_SET_ASSISTANCE_MOUNT_STATE}));
        const auto context = lastRequestOf(ps::Request_Type_SET_ASSISTANCE_MOTION_ACTIVITY_CONTEXT)
                                 .set_assistance_motion_activity_context();
        const auto mount =
            lastRequestOf(ps::Request_Type_SET_ASSISTANCE_MOUNT_STATE).set_assistance_mount_state();
        EXPECT_EQ(mount.mount_state(), c.sent);
        EXPECT_GT(mount.mach_continuous_time_ns(), 0u);
        // The activity has no timestamp of its own. Equal values show that the time was taken once
        // and used for both requests; two readings of the clock would differ.
        EXPECT_EQ(mount.mach_continuous_time_ns(), context.mach_continuous_time_ns());
        EXPECT_EQ(code, c.sessionCode);
    }
    // The daemon's answers count: one success per mount state sent.
    EXPECT_TRUE(pvtest::waitUntil([&] {
        // The answers come back after the requests, so the counter is polled, each time on the
        // device's queue. Three cases must give three successes.
        uint64_t n = 0;
        queue->sync([&] { n = device->fSessionData.fMountStateRequestCount; });
        return n == std::size(cases);
    }));
}

// Covers the inputs that depend on a setting, signal environment and pressure, together with the
// raw gyro and accelerometer batches and their unit conversion.
TEST_F(AssistanceTest, SignalEnvironmentsPressureAndInertialSamples) {
    // Both settings are in place before the device is made, so it has them from the start.
    QJDaemonSettings::instance()->set("SatdEnablePressure", true);
    QJDaemonSettings::instance()->set("SatdEnableSignalEnvironment", true);
    make(kGroupA1);
    using SE = QJSignalEnvironmentProvider_Type::SignalEnvironmentType;
    struct Env {
        int value;
        bool hasType;
        pg::SignalEnvironmentType type;
        int recorded;
    };
    // Values 5 and 9 have no counterpart to send: the request still goes out, but without a type,
    // and the session records 0. The 9 follows a recorded 6, which shows that the old value is not
    // kept.
    for (const Env& e :
         {Env{5, false, pg::kSignalEnvUnavailable, 0}, Env{4, true, pg::kSignalEnvDenseUrban, 4},
          Env{6, true, pg::kSignalEnvRural, 6}, Env{9, false, pg::kSignalEnvUnavailable, 0}}) {
        int recorded = -1;
        onDevice([&](Device& d) {
            d.injectAssistanceSignalEnv(SE(e.value));
            recorded = d.fSessionData.fSignalEnvironment;
        });
        auto r = lastRequestOf(ps::Request_Type_SET_ASSISTANCE_SIGNAL_ENVIRONMENT)
                     .set_assistance_signal_environment();
        EXPECT_EQ(r.has_signal_environment_type(), e.hasType) << e.value;
        // An absent field would read as its default value, so the type is compared only where it
        // must be present.
        if (e.hasType) {
            EXPECT_EQ(r.signal_environment_type(), e.type);
        }
        EXPECT_EQ(recorded, e.recorded);
    }

    const double now = QJCommonGetMachAbsoluteTimeSeconds();
    // Each sample is time, type and three axes, with type 2 for gyro and 1 for acceleration. The
    // second sample in each batch carries the other type on purpose.
    GNSS::RawSensorSampleVector gyro{{now, 2, 180, -90, 0}, {now + 0.01, 1, 1, 1, 1}};
    GNSS::RawSensorSampleVector accel{{now, 1, 1, 0, -1}, {now + 0.01, 2, 2, 2, 2}};
    bool gyroFlag = false, accelFlag = false;
    onDevice([&](Device& d) {
        // The empty batch and the type 3 batch are only logged.
        d.injectRawSensorSamples({});
        d.injectRawSensorSamples({{now, 3, 0, 0, 0}});
        d.injectRawSensorSamples(gyro);
        d.injectRawSensorSamples(accel);
        d.injectRawPressure({});
        d.injectRawPressure({{now, 1013.25f}, {now + 1, 1013.0f}});
        gyroFlag = d.fSessionData.fGyroInjected;
        accelFlag = d.fSessionData.fAccelInjected;
    });
    EXPECT_TRUE(log.contains("#satd,GPSSENSOR,No Sensor Samples"));
    EXPECT_TRUE(log.contains("#satd,GPSSENSOR,unsupported Type"));
    EXPECT_TRUE(log.contains("#satd,GBRO,Empty Presssure"));
    EXPECT_TRUE(gyroFlag);
    EXPECT_TRUE(accelFlag);
    auto g = lastRequestOf(ps::Request_Type_SET_ASSISTANCE_GYRO).set_assistance_gyro();
    ASSERT_EQ(g.samples_size(), 2);
    // Gyro rates go from degrees to radians: 180 becomes pi, -90 becomes -pi / 2, and 1 becomes
    // 0.0174533.
    EXPECT_NEAR(g.samples(0).x(), 3.14159, 1e-5);
    EXPECT_NEAR(g.samples(0).y(), -1.570796, 1e-5);
    EXPECT_NEAR(g.samples(1).x(), 0.0174533, 1e-6); // the first sample's type decides for the batch
    auto a = lastRequestOf(ps::Request_Type_SET_ASSISTANCE_ACCEL).set_assistance_accel();
    ASSERT_EQ(a.samples_size(), 2);
    // Acceleration is multiplied by -9.80665, so the sign turns as well: 1 becomes -9.80665, -1
    // becomes 9.80665 and 2 becomes -19.6133.
    EXPECT_NEAR(a.samples(0).x(), -9.80665, 1e-5);
    EXPECT_NEAR(a.samples(0).z(), 9.80665, 1e-5);
    EXPECT_NEAR(a.samples(1).x(), -19.6133, 1e-4);
    auto p = lastRequestOf(ps::Request_Type_SET_ASSISTANCE_PRESSURE).set_assistance_pressure();
    ASSERT_EQ(p.samples_size(), 2);
    EXPECT_FLOAT_EQ(p.samples(0).pressure(), 1013.25f);
    // The empty batch produced no request, and the two pressure samples share one.
    EXPECT_EQ(sentCount(ps::Request_Type_SET_ASSISTANCE_PRESSURE), 1u);
}

}  // namespace qj_gnss_daemon_device_assistance_tests
