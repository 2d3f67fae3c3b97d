// The positioning-event log's private messages filled from the daemon's records: sensor samples in the
// log's units at their own times, fixes with every field, activities, body metrics and step entries with
// their codes one up, and what is refused or left unset.
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Positioning/GPS/satd/GnssMeasurementData.h"
#include "Daemon/Positioning/Heron/QJPGnssMeasApi.pb.h"
#include "Daemon/Positioning/Heron/QJPPrivateDataCapture.pb.h"
#include "Daemon/Positioning/Heron/QJPrivateDataConversions.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Daemon/Shared/StepCount/QJStepCountEntry.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace PD = QJP::LogEntry::PrivateData;

// The accelerometer is the one sensor here whose axes change sign. Its readings in g become m/s²
// through a factor of -9.80665, gyro rates in degrees per second become radians per second, and
// magnetometer and pressure values pass through unscaled.
TEST(PrivateDataConversionTest, SamplesTakeTheLogsUnitsAndTheirOwnTimes) {
    pvtest::VirtualClockScope clock;
    QJAccelerometer::Sample accel;
    accel.timestamp = 1.0; // the monotonic clock starts at 1 s on the virtual clock
    accel.acceleration.x = 0, accel.acceleration.y = -0.5f, accel.acceleration.z = 1;
    PD::AccelSample a;
    ConvertQJAccelerometerSampleToProtobuf(accel, &a);
    // One g on z comes out as 1 * -9.80665, and -0.5 on y as +4.903325, so both the factor and the
    // flipped sign are pinned down.
    EXPECT_EQ(a.z_mps2(), -9.80665f);
    EXPECT_EQ(a.y_mps2(), 4.903325f);
    // Zero times a negative factor is negative zero. An equality check against 0 would pass for
    // either sign, so the sign bit is tested, and the presence test shows that a zero reading is
    // still written.
    EXPECT_TRUE(a.has_x_mps2() && std::signbit(a.x_mps2()));
    ASSERT_TRUE(a.has_applicable_time());
    // The time the sample came with is kept exactly. The wall-clock time is derived from it, so
    // the next check allows a microsecond of slack.
    EXPECT_EQ(a.applicable_time().mach_absolute_time_s(), 1.0);
    EXPECT_NEAR(a.applicable_time().pv_absolute_time_s(), clock.absoluteTime(), 1e-6);
    // The continuous clock also counts time asleep, so it can equal the absolute clock or run
    // ahead of it, but not fall behind.
    EXPECT_GE(a.applicable_time().mach_continuous_time_s(), 1.0);

    QJGyro::Sample gyro;
    gyro.timestamp = 1.0;
    // 180 degrees per second is π radians per second and -90 is -π/2: scaled by π/180, with the
    // sign kept. The expected values are cast to float because the message fields hold floats.
    gyro.rotationRate = {180, -90, 0};
    PD::GyroSample g;
    ConvertQJGyroSampleToProtobuf(gyro, &g);
    EXPECT_EQ(g.x_radps(), float(M_PI));
    EXPECT_EQ(g.y_radps(), float(-M_PI / 2));

    QJMagnetometer::Sample mag;
    mag.timestamp = 1.0;
    // The message fields are in microtesla like the input, so 12.5 and 40 must come back
    // unchanged.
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
    // A size of 0 means that none of the three clock times was filled in. The getter returns an
    // empty default for an absent sub-message, so this holds whether or not the field itself is
    // present.
    EXPECT_EQ(b.applicable_time().ByteSizeLong(), 0u);

    // The capture starts only here, so the line it finds comes from the null call below and not
    // from the conversions above.
    pvtest::LogCapture log;
    ConvertQJAccelerometerSampleToProtobuf(accel, nullptr);
    EXPECT_TRUE(log.contains("pSample,Invalid pointer"));
}

// The converters return whether the conversion succeeded, and a refused monotonic time leaves the
// message untouched.
TEST(PrivateDataConversionTest, TimesAreRefusedWhenNegativeOrNotFinite) {
    pvtest::VirtualClockScope clock;
    const double kInf = std::numeric_limits<double>::infinity();
    // NaN needs a finiteness test of its own, because every ordered comparison with it is false
    // and a plain "less than zero" check would let it through.
    for (double t : {-1.0, kInf, -kInf, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(t);
        PD::TimeStamp stamp;
        EXPECT_FALSE(ConvertMachAbsoluteTimeToProtobuf(t, &stamp));
        EXPECT_EQ(stamp.ByteSizeLong(), 0u);
    }
    PD::TimeStamp zero;
    // Negative zero compares equal to 0 and not less than it, so it is accepted like any other
    // start-of-clock time.
    ConvertMachAbsoluteTimeToProtobuf(-0.0, &zero);
    EXPECT_TRUE(zero.has_mach_absolute_time_s());
    PD::TimeStamp absolute;
    // The reverse direction: the current wall-clock time must map back to the virtual monotonic
    // clock's starting value of 1 s.
    EXPECT_TRUE(ConvertPVAbsoluteTimeToProtobuf(clock.absoluteTime(), &absolute));
    EXPECT_NEAR(absolute.mach_absolute_time_s(), 1.0, 1e-6);
    // A null message gives false as the result, so a caller can tell this failure from the return
    // value as well.
    EXPECT_FALSE(ConvertPVAbsoluteTimeToProtobuf(0, nullptr));
}

// A wall-clock time from before the last wake has no monotonic counterpart, nor then a continuous one:
// both failures are errors in the wall-clock converter's words.
TEST(PrivateDataConversionTest, AWallClockTimeBeforeTheLastWakeFailsInTheConvertersWords) {
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log;
    PD::TimeStamp stamp;
    // One million seconds back is about eleven and a half days, while the monotonic clock stands
    // at 1 s. The counterpart would be 1 - 1000000 = -999999 s, which is negative and so refused.
    EXPECT_FALSE(ConvertPVAbsoluteTimeToProtobuf(clock.absoluteTime() - 1e6, &stamp));
    // The wall-clock time that was handed in is kept even though the call reports failure; only
    // the two derived times are missing.
    EXPECT_TRUE(stamp.has_pv_absolute_time_s());
    EXPECT_FALSE(stamp.has_mach_absolute_time_s());
    EXPECT_FALSE(stamp.has_mach_continuous_time_s());
    // The filter admits only lines of error type, so the same words logged at a milder level would
    // not satisfy the checks.
    const pvtest::LogFilter errors{.type = kPVLogTypeError};
    EXPECT_TRUE(log.contains("PV absolute to mach absolute time conversion failed", errors));
    EXPECT_TRUE(log.contains("Mach absolute to mach continuous time conversion failed", errors));
}

// A converter given no message says so under its own name in the legacy log, at level 0.
TEST(PrivateDataConversionTest, ANullMessageIsLoggedUnderTheConvertersOwnSignature) {
    // One row per converter: the name expected in the logged signature, the parameter label that
    // opens the message text, and the call itself, wrapped so that converters with different
    // argument types can share one loop.
    struct Case {
        const char* converter;
        const char* label;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"ConvertQJGyroSampleToProtobuf", "pSample",
         [] { ConvertQJGyroSampleToProtobuf(QJGyro::Sample{}, nullptr); }},
        {"ConvertQJDaemonLocationToProtobuf", "pLocation",
         [] { ConvertQJDaemonLocationToProtobuf(QJDaemonLocation{}, nullptr); }},
        {"ConvertQJDaemonLocationPrivateToProtobuf", "pLocationPrivate",
         [] { ConvertQJDaemonLocationPrivateToProtobuf(QJDaemonLocationPrivate{}, nullptr); }},
        {"ConvertQJBodyMetricsToProtobuf", "pBodyMetrics",
         [] { ConvertQJBodyMetricsToProtobuf(QJBodyMetrics{}, nullptr); }},
        {"ConvertQJGnssMeasurementToProtobuf", "pMeas",
         [] { ConvertQJGnssMeasurementToProtobuf(gnss::MeasurementData{}, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.converter);
        // A new capture for each row keeps the lines of earlier rows out of the signature count
        // below.
        QJLegacyLineCapture legacy;
        c.call();
        const std::string text = std::string(c.label) + ",Invalid pointer";
        EXPECT_EQ(legacy.levelOf(text), 0);
        const auto signatures = legacy.signaturesOf(text);
        // This must be an assertion that stops the test, because the next check indexes the first
        // signature and would read past the end of an empty list.
        ASSERT_EQ(signatures.size(), 1u);
        // The converter's name is searched for as a substring, since a signature may hold more
        // than the bare name.
        EXPECT_NE(signatures[0].find(c.converter), std::string::npos) << signatures[0];
    }
}

// A code with a counterpart in the message's enum is translated, and one without leaves its field
// unset instead of being written as some neighbouring value.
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
    // ListFields returns only the fields that are set, so the count of 19 also covers those the
    // test never assigned. A new field in the message, or one that stops being written, changes
    // this number.
    EXPECT_EQ(fields.size(), 19u);
    EXPECT_EQ(message.suitability(), PD::DaemonLocation::ST_ANY);
    EXPECT_EQ(message.type(), PD::DaemonLocation::LT_GPS);
    // Integrity 50 is one of the values with an enumerator. The value 30 used further down has
    // none and is not rounded to a neighbour.
    EXPECT_EQ(message.integrity(), PD::DaemonLocation::LI_MEDIUM);
    EXPECT_EQ(message.coordinate().latitude(), 37.25);
    // The test never sets a speed, so -1 is the record's own starting value, and it is passed on
    // as it is.
    EXPECT_EQ(message.speed(), -1);

    // Three codes that match no enumerator. The result goes into a new message, so the type and
    // integrity set by the first conversion cannot show through.
    location.type = 12;
    location.integrity = 30;
    location.referenceFrame = 3;
    PD::DaemonLocation odd;
    ConvertQJDaemonLocationToProtobuf(location, &odd);
    EXPECT_FALSE(odd.has_type());
    EXPECT_FALSE(odd.has_integrity());
    EXPECT_FALSE(odd.has_reference_frame());
    // The raw field still carries the reference frame's number, so an unknown code is not lost
    // from the log although the enum field stays unset.
    EXPECT_TRUE(odd.has_raw_reference_frame());

    // A private part with nothing filled in shows which defaults are written to the log and which
    // fields are left out.
    QJDaemonLocationPrivate extra;
    PD::DaemonLocationPrivate privatePart;
    ConvertQJDaemonLocationPrivateToProtobuf(extra, &privatePart);
    EXPECT_EQ(privatePart.match_quality(), PD::DaemonLocationPrivate::MQ_NONE) << "a fix never matched";
    // Presence is checked besides the value, because the getter of an unset enum field also
    // returns a default and the value alone would not prove that the field was written.
    EXPECT_TRUE(privatePart.has_undulation_model());
    EXPECT_EQ(privatePart.undulation_model(), PD::DaemonLocationPrivate::UM_INVALID);
    EXPECT_FALSE(privatePart.has_delta_distance_accuracy());
    EXPECT_EQ(privatePart.origin_device(), PD::DaemonLocationPrivate::OD_LOCAL);
}

// The daemon's codes and the message's enums are numbered differently, so the checks compare
// enumerators by meaning. A code with no counterpart leaves its field unset.
TEST(PrivateDataConversionTest, ActivitiesMetricsAndStepsTakeTheirCodesOneUp) {
    QJMotionActivity activity;
    activity.type = QJMotionActivity::kTypeOutdoorWheelchair;
    activity.confidence = QJMotionActivity::kConfidenceHigh;
    activity.mountedState = QJMotionActivity::kMounted;
    // An exit code of 2 must arrive as VE_DETECTED.
    activity.exitC = 2;
    activity.rawMotionType = 7000; // no such activity number
    PD::MotionActivity motion;
    ConvertQJMotionActivityToProtobuf(activity, &motion);
    EXPECT_EQ(motion.type(), PD::DM_OUTDOOR_WHEELCHAIR);
    EXPECT_EQ(motion.confidence(), PD::MotionActivity::C_HIGH);
    EXPECT_EQ(motion.mounted_state(), PD::MotionActivity::MO_MOUNTED);
    // Neither the mounted nor the raw confidence was assigned above; their starting values are
    // translated to C_LOW like any confidence that was given.
    EXPECT_EQ(motion.mounted_confidence(), PD::MotionActivity::C_LOW);
    EXPECT_EQ(motion.exit_state(), PD::MotionActivity::VE_DETECTED);
    // Only the raw type is dropped for the unknown number 7000. The raw confidence next to it is
    // still written, so one bad code does not suppress its neighbours.
    EXPECT_FALSE(motion.has_raw_type());
    EXPECT_EQ(motion.raw_confidence(), PD::MotionActivity::C_LOW);

    QJBodyMetrics metrics;
    metrics.gender = 1;
    // Condition 9 has no counterpart and must be left out, while gender 1 has one and becomes
    // NG_FEMALE.
    metrics.condition = 9;
    metrics.heightM = 1.8f;
    PD::BodyMetrics body;
    ConvertQJBodyMetricsToProtobuf(metrics, &body);
    EXPECT_EQ(body.gender(), PD::BodyMetrics::NG_FEMALE);
    EXPECT_FALSE(body.has_condition());
    EXPECT_EQ(body.height_m(), 1.8f);
    // The age was not set, so 30 is the default of the metrics record, logged as if it had been
    // given.
    EXPECT_EQ(body.age(), 30.0f);
}

// The step-count service's entry as it makes it from a coprocessor report: its time stamp is the monotonic
// arrival time, its start the wall-clock time. A report without a last step gives the entry no first-step
// time (0), which is no wall-clock time: it is left empty without an error line (at every epoch, the
// positioning-event log's recorder said both conversions failed).
TEST(PrivateDataConversionTest, AStepEntryKeepsItsArrivalOnTheMonotonicClockAndItsStartOnTheWallClock) {
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log;
    // Moving on by 5 s leaves room for the first step 2 s before arrival that is tested at the
    // end. At the starting value of 1 s that step would fall at -1 s on the monotonic clock and be
    // refused.
    clock.advance(5);
    const double arrival = QJCommonGetMachAbsoluteTimeSeconds();
    QJMotionCoprocessorInterface::StepCountEntry raw;
    // The two times are on different clocks on purpose. Swapping them in the converter would put a
    // value of a few seconds into a wall-clock field, and the checks below would fail.
    raw.timestamp = arrival;
    raw.startTime = clock.absoluteTime();
    raw.count = 42;
    raw.elevationUp = 300;
    QJStepCountEntry entry = QJStepCountNotifier::fromCoprocessor(raw);
    // The source is set on the entry itself, after it has been built from the coprocessor's
    // report.
    entry.sourceId = "watch";
    PD::StepCountEntry steps;
    ConvertQJStepCountEntryToProtobuf(entry, &steps);
    EXPECT_EQ(steps.count(), 42u);
    EXPECT_EQ(steps.source_id(), "watch");
    EXPECT_EQ(steps.elevation_ascended_cm(), 300u);
    // Each time is compared exactly on the clock it was given in, and with a tolerance on the
    // clock it was converted to. For the arrival the monotonic side is exact, for the start the
    // wall-clock side.
    EXPECT_EQ(steps.timestamp().mach_absolute_time_s(), arrival);
    EXPECT_NEAR(steps.timestamp().pv_absolute_time_s(), clock.absoluteTime(), 1e-6);
    EXPECT_TRUE(steps.timestamp().has_mach_continuous_time_s());
    EXPECT_EQ(steps.start_time().pv_absolute_time_s(), clock.absoluteTime());
    EXPECT_NEAR(steps.start_time().mach_absolute_time_s(), arrival, 1e-6);
    // No first step (0): present and empty, and nothing failed.
    EXPECT_TRUE(steps.has_first_step_time());
    EXPECT_EQ(steps.first_step_time().ByteSizeLong(), 0u);
    const pvtest::LogFilter errors{.type = kPVLogTypeError};
    EXPECT_FALSE(log.contains("conversion failed", errors));
    // A first step the coprocessor told is a wall-clock time like the start.
    raw.firstStepTime = clock.absoluteTime() - 2;
    // The same message is filled again, so the first-step time that was present but empty must now
    // be filled.
    ConvertQJStepCountEntryToProtobuf(QJStepCountNotifier::fromCoprocessor(raw), &steps);
    EXPECT_EQ(steps.first_step_time().pv_absolute_time_s(), clock.absoluteTime() - 2);
    EXPECT_NEAR(steps.first_step_time().mach_absolute_time_s(), arrival - 2, 1e-6);
    EXPECT_FALSE(log.contains("conversion failed", errors));
}

namespace {
// A baseline that passes every validity test of the report converter. The tests copy it and spoil
// chosen fields, so whatever is then missing from the output is due to those fields.
gnss::Measurement validGpsMeasurement() {
    gnss::Measurement m;
    m.id.system = 1;
    m.id.number = 7;
    m.band = 1;
    // The applicability time, 150, lies inside the measurement interval from 100 to 200.
    m.startTimeNs = 100, m.endTimeNs = 200, m.applicabilityTimeNs = 150;
    m.cn0DbHz = 35;
    m.svTimeNs = 1e6, m.svTimeUncNs = 3;
    m.frequencyOffsetPpb = 12, m.frequencyOffsetUncPpb = 0.5;
    // The phase interval must end after it starts for the phase tracking to be logged; the spoiled
    // copies break exactly this.
    m.phaseStartTimeNs = 100, m.phaseEndTimeNs = 200;
    m.accumulatedPhaseNs = 4, m.accumulatedPhaseUncNs = 0.1;
    // Flags 0 and 3 are the ones expected back as code lock and decoded time of week on the GPS L1
    // signal.
    m.syncFlags[0] = m.syncFlags[3] = true;
    return m;
}
} // namespace

// The checks go by index, so the order of the push_back calls matters: 0 is the valid GPS
// measurement, 1 to 3 are GLONASS with slots 0, 24 and 25, 4 has bad codes, and 5 has unset ones.
TEST(PrivateDataConversionTest, AMeasurementReportKeepsWhatItsValidityTestsPass) {
    gnss::MeasurementData data;
    data.receivedAbsoluteTime = 800000000, data.receivedMachTime = 12, data.receivedMachContinuousTime = 13;
    data.clockNs = 5;
    data.measurements.push_back(validGpsMeasurement());
    auto glonass = validGpsMeasurement();
    // GLONASS frequency channels can be negative, and -7 is the lowest. A conversion through an
    // unsigned type would show up here.
    glonass.id.system = 2, glonass.id.glonassFrequencyNumber = -7, glonass.band = 4;
    // GLONASS slots run from 1 to 24, so the three values are one below the range, its upper end,
    // and one above it.
    for (uint8_t slot : {0, 24, 25}) {
        glonass.id.number = slot;
        glonass.id.glonassSlotSource = 2;
        data.measurements.push_back(glonass);
    }
    auto odd = validGpsMeasurement();
    // A band with no counterpart, a phase interval that ends at 4 before it starts at 5, and an
    // unknown multipath code. The measurement must still be reported, only without those parts.
    odd.band = 10;
    odd.phaseStartTimeNs = 5, odd.phaseEndTimeNs = 4;
    odd.multipath = 7;
    data.measurements.push_back(odd);
    auto unset = validGpsMeasurement();
    unset.band = 0;
    // The marker for "no time" must suppress the phase tracking just as a reversed interval does.
    unset.phaseEndTimeNs = gnss::kUnsetTimeNs;
    data.measurements.push_back(unset);
    gnss::SvInfo info;
    // After the loop this identifier still holds slot 25, the last one tried.
    info.id = glonass.id;
    info.positionSource = 9;
    // Only the second health entry is set. It belongs to what other satellites reported, so the
    // satellite's own health must come out as unknown and the other as healthy.
    info.health[1] = 1;
    info.bandCorrections.push_back({3, 1, 2, 3});
    data.svInfo.push_back(info);

    PD::MeasurementReportCallbackContents contents;
    ConvertQJGnssMeasurementToProtobuf(data, &contents);
    EXPECT_EQ(contents.received_timestamp().kavu_absolute_sec(), 800000000);
    EXPECT_EQ(contents.received_timestamp().mach_continuous_sec(), 13);
    // No usable time information: the conversion is still there, empty.
    EXPECT_TRUE(contents.has_time_conversion());
    EXPECT_EQ(contents.time_conversion().ByteSizeLong(), 0u);
    // With the default noise values a clock model is written. The next test sets one of them to
    // NaN and expects none.
    EXPECT_TRUE(contents.meas_report().clock().has_model());
    EXPECT_EQ(contents.meas_report().clock().clock_nanoseconds(), 5u);
    // All six measurements are reported, the spoiled ones included: validity is judged part by
    // part and not for the whole measurement.
    ASSERT_EQ(contents.meas_report().measurements_size(), 6);

    const PD::Measurement& gps = contents.meas_report().measurements(0);
    EXPECT_EQ(gps.id().constel_id().gps_prn(), 7u);
    EXPECT_EQ(gps.sync_state().band(), PD::BAND_GPS_QZSS_L1);
    EXPECT_TRUE(gps.sync_state().gps_l1().code_lock() && gps.sync_state().gps_l1().tow_decoded());
    EXPECT_TRUE(gps.sync_state().gps_l1().has_subframe());
    // A multipath value that was never set is logged as unknown, while the out-of-range 7 of
    // measurement 4 is logged as unset.
    EXPECT_EQ(gps.multipath_indicator(), PD::MULTIPATH_INDICATOR_UNKNOWN);
    EXPECT_TRUE(gps.has_sv_time() && gps.has_frequency_offset() && gps.has_phase_tracking());
    EXPECT_FALSE(gps.has_extension());

    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const PD::GlonassId& id = contents.meas_report().measurements(i).id().constel_id().glonass_id();
        EXPECT_EQ(id.freq_num(), -7);
        // Only index 2, which is slot 24, is within range. The other two lose the slot information
        // but keep their frequency number.
        EXPECT_EQ(id.has_slot_info(), i == 2);
    }
    EXPECT_EQ(contents.meas_report().measurements(2).id().constel_id().glonass_id().slot_info().slot_source(),
              PD::GLONASS_SLOT_SOURCE_DECODED_OVER_THE_AIR);

    for (int i : {4, 5}) {
        SCOPED_TRACE(i);
        const PD::Measurement& m = contents.meas_report().measurements(i);
        EXPECT_EQ(m.sync_state().band(), PD::BAND_UNSET);
        std::vector<const google::protobuf::FieldDescriptor*> fields;
        m.sync_state().GetReflection()->ListFields(m.sync_state(), &fields);
        // The single field is the band, written explicitly as unset. The lock flags copied from
        // the baseline have no signal block to go into without a known band, so they are not
        // logged.
        EXPECT_EQ(fields.size(), 1u);
        EXPECT_FALSE(m.has_phase_tracking());
    }
    EXPECT_EQ(contents.meas_report().measurements(4).multipath_indicator(), PD::MULTIPATH_INDICATOR_UNSET);

    ASSERT_EQ(contents.sv_info_size(), 1);
    EXPECT_EQ(contents.sv_info(0).position_source(), PD::SV_POSITION_SOURCE_UNSET);
    EXPECT_EQ(contents.sv_info(0).over_the_air_from_sv_health(), PD::SV_HEALTH_INDICATION_UNKNOWN);
    EXPECT_EQ(contents.sv_info(0).over_the_air_from_other_sv_health(), PD::SV_HEALTH_INDICATION_HEALTHY);
    // The first number of the correction is the band code, and 3 stands for L5.
    EXPECT_EQ(contents.sv_info(0).band_corrections(0).band(), PD::BAND_GPS_QZSS_L5);
    EXPECT_FALSE(contents.sv_info(0).has_applicable_time_nanoseconds());
}

TEST(PrivateDataConversionTest, TimeInformationAndUsageTriplesFollowTheirTests) {
    // The expected result for each change knowledge: 1 keeps the GPS block, 2 drops it entirely.
    struct Case {
        uint8_t knowledge;
        bool gps;
    };
    // Week 0, leap second 18, no time of change: only a change knowledge other than "changing" is
    // consistent.
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(int(c.knowledge));
        gnss::MeasurementData data;
        // The time information is held by pointer. The previous test left it null and got an empty
        // time conversion.
        data.gpsTime = std::make_unique<gnss::GpsTimeInfo>();
        data.gpsTime->currentLeapSecond = 18;
        data.gpsTime->changeKnowledge = c.knowledge;
        PD::MeasurementReportCallbackContents contents;
        data.clockPhaseNoise = NAN; // a noise model that cannot be told: none logged
        ConvertQJGnssMeasurementToProtobuf(data, &contents);
        EXPECT_FALSE(contents.meas_report().clock().has_model());
        // The corrections are written although the noise model is dropped, so the two do not
        // depend on each other.
        EXPECT_TRUE(contents.meas_report().clock().has_corrections());
        EXPECT_EQ(contents.time_conversion().has_gps(), c.gps);
        if (c.gps) {
            EXPECT_EQ(contents.time_conversion().gps().leap_second().current_leap_second(), 18u);
            EXPECT_EQ(contents.time_conversion().gps().leap_second().change_knowledge(),
                      PD::LEAP_SECOND_CHANGE_KNOWLEDGE_PROTOBUF_NOT_CHANGING);
            // Leap-second information can be logged alone; the GPS block being present does not
            // imply a time conversion inside it.
            EXPECT_FALSE(contents.time_conversion().gps().has_conversion());
        }
    }

    // Residual and final uncertainty are kept together or not at all, so one flag describes both.
    struct Usage {
        float innovation, residual, uncertainty;
        bool residualKept;
    };
    // In the last row the residual 2 is a usable number, but its uncertainty is NaN, so both are
    // left out. The innovation is written in each of the three rows.
    const Usage usages[] = {{1, NAN, NAN, false}, {1, 2, 3, true}, {1, 2, NAN, false}};
    for (const Usage& u : usages) {
        PD::SvMeasurementUsage message;
        ConvertQJMeasurementUsageToProtobuf({u.innovation, u.residual, u.uncertainty}, &message);
        EXPECT_EQ(message.innovation(), u.innovation);
        EXPECT_EQ(message.has_residual(), u.residualKept);
        EXPECT_EQ(message.has_final_uncertainty(), u.residualKept);
    }
}

// The notification's parts are carried side by side, and an optional part is present only if it
// holds something.
TEST(PrivateDataConversionTest, ALocationNotificationCarriesWhatItHoldsBesideTheFix) {
    QJLocationProvider_Type::NotificationData data;
    data.location.type = kQJLocationTypeWifi;
    data.technologyStatus.locationType = 11; // the technology status has no "max" type
    data.technologyStatus.active = true;
    data.signalQuality = QJLocationProvider_Type::kSignalQualityGood;
    data.vehicleSpeed.speed = 12.5;
    data.xtraFileAvailable.when = 42;
    data.xtraFileAvailable.where = "somewhere";
    data.motionDetected = QJLocationProvider_Type::kMotionNotMoving;
    data.davezadaZerivedSpeed.speed = 1.5;
    PD::Location message;
    ConvertQJLocationProviderToProtobuf(data, &message);
    EXPECT_EQ(message.location().type(), PD::DaemonLocation::LT_WIFI);
    // The private part is written although the test put nothing into it.
    EXPECT_TRUE(message.has_location_private());
    EXPECT_FALSE(message.status().has_location_type());
    // The unknown location type does not cost the rest of the status: the active flag beside it is
    // kept.
    EXPECT_TRUE(message.status().active());
    EXPECT_EQ(message.signal_quality(), PD::Location::SQ_GOOD);
    EXPECT_EQ(message.vehicle_speed().speed(), 12.5);
    EXPECT_EQ(message.xtra_file_available().when(), 42);
    // The location text of the file was given but is not carried into the log; only its time is.
    EXPECT_FALSE(message.xtra_file_available().has_where());
    EXPECT_EQ(message.motion_detected(), PD::Location::MD_NO);
    EXPECT_EQ(message.location_derived_speed().speed(), 1.5);
    // Vehicle speed was set and vehicle heading was not, so this shows that each is decided by its
    // own content.
    EXPECT_FALSE(message.has_vehicle_heading());
    EXPECT_FALSE(message.has_event_receipt_time() || message.has_client());

    QJWorkoutUpdate session;
    session.userType = QJMotionActivity::kTypeRowing;
    // The start time is copied as a plain number, with no conversion between clocks: 100 in, 100
    // out.
    session.startTime = 100;
    PD::WorkoutUpdate update;
    ConvertQJWorkoutUpdateToProtobuf(session, &update);
    EXPECT_EQ(update.activity_type(), PD::DM_ROWING);
    EXPECT_EQ(update.start_time(), 100);
}

// The map-matching engine's match qualities reach the log as what they mean.
TEST(PrivateDataConversionTest, MatchQualitiesKeepTheirMeaning) {
    // An empty optional means that the field must stay unset. The cases cover the four known codes
    // and the first value beyond each end, 4 and -1.
    const std::pair<int32_t, std::optional<PD::DaemonLocationPrivate_MatchQualityType>> cases[] = {
        {0, PD::DaemonLocationPrivate::MQ_UNKNOWN}, {1, PD::DaemonLocationPrivate::MQ_NONE},
        {2, PD::DaemonLocationPrivate::MQ_STRONG},  {3, PD::DaemonLocationPrivate::MQ_AMBIGUOUS},
        {4, std::nullopt},                          {-1, std::nullopt}};
    for (const auto& [quality, expected] : cases) {
        QJDaemonLocationPrivate extra;
        extra.matchQuality = quality;
        PD::DaemonLocationPrivate message;
        ConvertQJDaemonLocationPrivateToProtobuf(extra, &message);
        // Presence is settled first, because for an unset field the getter would return a default
        // that could pass for a real quality.
        ASSERT_EQ(message.has_match_quality(), expected.has_value()) << quality;
        if (expected) {
            EXPECT_EQ(message.match_quality(), *expected) << quality;
        }
    }
}
