/*
 * Copies the daemon's structures into the messages of the positioning-event log, converting units,
 * clocks and code numberings on the way. The converters write straight into the caller's message
 * and return early on a null one; larger records are built by handing nested messages to the
 * smaller converters. A value the record cannot express does not stop the rest: an enum value
 * without a member is left out through setIfMember, and a GNSS code without a counterpart becomes
 * "unset" through shifted. The optional GNSS groups are written only when the gnss validity tests
 * accept them. No state is kept between calls.
 */
#include "Daemon/Positioning/Heron/QJPrivateDataConversions.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantRecords.h"
#include "Daemon/Positioning/GPS/satd/GnssMeasurementValidity.h"
#include "Daemon/Positioning/Heron/QJHeronLog.h"
#include "Daemon/Positioning/Heron/QJLogTimeStamps.h"
#include "Daemon/Positioning/Heron/QJPGnssMeasApi.pb.h"
#include "Daemon/Positioning/Heron/QJPPrivateDataCapture.pb.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Daemon/Shared/StepCount/QJStepCountEntry.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Time/PVClockSnapshot.h"

#include <cmath>

namespace PD = QJP::LogEntry::PrivateData;

namespace {

// A null message is a caller's fault: logged, nothing written. The legacy line carries the converter's
// own signature, which is how its readers tell the callers apart.
bool present(const void* message, const char* name, const char* signature) {
    if (!message)
        QJ_COMMON_LOG_SIGNED(signature, QJHeronLog(), kPVLogTypeFault, 0, "%{public}s,Invalid pointer", name);
    return message != nullptr;
}
// A macro and not a function, because __PRETTY_FUNCTION__ has to expand inside the converter;
// within present it would name present for every caller.
#define QJ_PRESENT(message, name) present((message), (name), __PRETTY_FUNCTION__)

// Sets an enum field only with a member of its enumeration (the generated setter asserts on others).
template <class Enum, class Set> void setIfMember(int value, bool (*isValid)(int), Set set) {
    // The check is made on the plain int, before the cast, so no value outside the enumeration
    // ever reaches the setter. A refused value leaves the field as it was, which in a fresh
    // message means absent, and the conversion goes on with the next field.
    if (isValid(value))
        set(Enum(value));
}

void setCoordinate(PD::ClientLocationCoordinate* target, const QJClientLocationCoordinate& source) {
    target->set_latitude(source.latitude);
    target->set_longitude(source.longitude);
}

} // namespace

namespace {
// The positioning-event log's words for a failed conversion: a refused time is an error, a conversion
// the clocks cannot make is expected around sleep (debug), except from the wall clock: there both
// failures are errors.
auto reportTo(double time, bool fromWallClock) {
    // Both values are captured by copy, as the returned function is used after this call's
    // parameters are gone. The time appears only in the message for a refused value.
    return [time, fromWallClock](QJLogTimeStampFailure failure) {
        switch (failure) {
        case QJLogTimeStampFailure::kRefused:
            QJ_COMMON_LOG(QJHeronLog(), kPVLogTypeError, 0,
                          "Mach absolute time cannot be negative or infinite: %lf", time);
            break;
        case QJLogTimeStampFailure::kToMachAbsolute:
            QJ_COMMON_LOG(QJHeronLog(), kPVLogTypeError, 0,
                          "PV absolute to mach absolute time conversion failed");
            break;
        case QJLogTimeStampFailure::kToMachContinuous:
            // Only this failure can come from either direction, so only here does the flag matter:
            // a refused time and a failed platform conversion arise on the way from mach time, a
            // failed mach conversion on the way from the wall clock.
            if (fromWallClock)
                QJ_COMMON_LOG(QJHeronLog(), kPVLogTypeError, 0,
                              "Mach absolute to mach continuous time conversion failed");
            else
                QJ_COMMON_LOG(QJHeronLog(), kPVLogTypeDebug, 2,
                              "mach absolute to mach continuous time conversion failed");
            break;
        case QJLogTimeStampFailure::kToPVAbsolute:
            QJ_COMMON_LOG(QJHeronLog(), kPVLogTypeDebug, 2,
                          "mach absolute to pv absolute time conversion failed");
            break;
        }
    };
}
} // namespace

// The time of now in seconds of the mach absolute clock, the same scale the sample times are
// converted from. It comes from a clock snapshot, and from a direct reading of the clock when the
// snapshot cannot be read.
double QJHeronMachAbsoluteTimeNow() {
    PVClockSnapshot snapshot;
    return PVClockSnapshotRead(snapshot) ? QJCommonMachTicksToSeconds(snapshot.machAbsolute)
                                         : QJCommonGetMachAbsoluteTimeSeconds();
}

// True only when all three times were set. On false the stamp may hold a part of them, or nothing
// if the time was refused. The sensor and direction-of-travel converters ignore the result and
// keep whatever was set; the step count converter clears the stamp instead.
bool ConvertMachAbsoluteTimeToProtobuf(const double& machAbsolute, PD::TimeStamp* stamp) {
    if (!stamp) {
        QJ_COMMON_LOG(QJHeronLog(), kPVLogTypeError, 0, "pTimeStamp,Invalid pointer");
        return false;
    }
    return QJFillLogTimeStampFromMachAbsolute(machAbsolute, *stamp, reportTo(machAbsolute, false));
}

// The wall-clock time is stored before any conversion is tried, so a false result still leaves
// that time in the stamp. A caller that wants all or nothing has to clear it.
bool ConvertPVAbsoluteTimeToProtobuf(const double& absolute, PD::TimeStamp* stamp) {
    if (!stamp) {
        QJ_COMMON_LOG(QJHeronLog(), kPVLogTypeError, 0, "pTimeStamp,Invalid pointer");
        return false;
    }
    return QJFillLogTimeStampFromPVAbsolute(absolute, *stamp, reportTo(absolute, true));
}

void ConvertQJAccelerometerSampleToProtobuf(const QJAccelerometer::Sample& sample, PD::AccelSample* message) {
    if (!QJ_PRESENT(message, "pSample"))
        return;
    // The result is not needed here: mutable_applicable_time has already made the stamp present,
    // and the axes below are worth recording even when a clock conversion failed.
    ConvertMachAbsoluteTimeToProtobuf(sample.timestamp, message->mutable_applicable_time());
    constexpr double kGravity = 9.80665;
    const auto& a = sample.acceleration;
    // From units of gravity to metres per second squared, with the sign turned round: 1.0 on an
    // axis is recorded as about -9.80665, and -0.5 as about 4.903. The product is formed in double
    // and narrowed to float once, at the end. All three axes must keep the same sign rule, or the
    // recorded vector would point elsewhere.
    message->set_x_mps2(float(-(double(a.x) * kGravity)));
    message->set_y_mps2(float(-(double(a.y) * kGravity)));
    message->set_z_mps2(float(-(double(a.z) * kGravity)));
}

void ConvertQJGyroSampleToProtobuf(const QJGyro::Sample& sample, PD::GyroSample* message) {
    if (!QJ_PRESENT(message, "pSample"))
        return;
    ConvertMachAbsoluteTimeToProtobuf(sample.timestamp, message->mutable_applicable_time());
    // Degrees to radians, so a rate of 180 is recorded as about 3.14159. Unlike the
    // accelerometer's axes, these keep their sign.
    constexpr double kRadiansPerDegree = 0.017453292519943295;
    const auto& r = sample.rotationRate;
    message->set_x_radps(float(double(r.x) * kRadiansPerDegree));
    message->set_y_radps(float(double(r.y) * kRadiansPerDegree));
    message->set_z_radps(float(double(r.z) * kRadiansPerDegree));
}

void ConvertQJMagnetometerSampleToProtobuf(const QJMagnetometer::Sample& sample, PD::MagSample* message) {
    if (!QJ_PRESENT(message, "pSample"))
        return;
    ConvertMachAbsoluteTimeToProtobuf(sample.timestamp, message->mutable_applicable_time());
    // Neither scaled nor turned round: the field goes over in the unit and the axes the sample
    // has, only narrowed to float.
    message->set_x_ut(float(sample.field.x));
    message->set_y_ut(float(sample.field.y));
    message->set_z_ut(float(sample.field.z));
}

void ConvertQJPressureSampleToProtobuf(const QJPressure::Sample& sample, PD::BaroSample* message) {
    if (!QJ_PRESENT(message, "pSample"))
        return;
    ConvertMachAbsoluteTimeToProtobuf(sample.timestamp, message->mutable_applicable_time());
    // Both values pass without a unit conversion, so the record holds the sample's own units.
    message->set_pressure(sample.pressure);
    message->set_temperature(sample.temperature);
}

void ConvertQJDaemonLocationToProtobuf(const QJDaemonLocation& record, PD::DaemonLocation* message) {
    if (!QJ_PRESENT(message, "pLocation"))
        return;
    const QJDaemonLocation location = record; // the record is packed: read a copy
    // The enum fields are the only ones of this message that can be missing afterwards. The
    // numbers below are copied without a range test, so whatever marker the daemon uses for an
    // unknown accuracy, speed or course reaches the log unchanged.
    setIfMember<PD::DaemonLocation_ClientLocationSuitabilityType>(
        location.suitability, PD::DaemonLocation_ClientLocationSuitabilityType_IsValid,
        [&](auto v) { message->set_suitability(v); });
    setCoordinate(message->mutable_coordinate(), location.coordinate);
    message->set_horizontal_accuracy(location.horizontalAccuracy);
    message->set_altitude(location.altitude);
    message->set_vertical_accuracy(location.verticalAccuracy);
    message->set_speed(location.speed);
    message->set_speed_accuracy(location.speedAccuracy);
    message->set_course(location.course);
    message->set_course_accuracy(location.courseAccuracy);
    message->set_timestamp(location.timestamp);
    message->set_confidence(location.confidence);
    message->set_lifespan(location.lifespan);
    setIfMember<PD::DaemonLocation_LocationType>(location.type, PD::DaemonLocation_LocationType_IsValid,
                                                 [&](auto v) { message->set_type(v); });
    setCoordinate(message->mutable_raw_coordinate(), location.rawCoordinate);
    message->set_raw_course(location.rawCourse);
    message->set_floor(location.floor);
    // Above INT32_MAX the unsigned integrity is no member either.
    if (location.integrity <= 75)
        setIfMember<PD::DaemonLocation_LocationIntegrityType>(
            int(location.integrity), PD::DaemonLocation_LocationIntegrityType_IsValid,
            [&](auto v) { message->set_integrity(v); });
    setIfMember<PD::DaemonLocation_ClientLocationReferenceFrameType>(
        location.referenceFrame, PD::DaemonLocation_ClientLocationReferenceFrameType_IsValid,
        [&](auto v) { message->set_reference_frame(v); });
    // The raw frame is tested on its own, against the same enumeration as the frame above; one of
    // the two can be present without the other.
    setIfMember<PD::DaemonLocation_ClientLocationReferenceFrameType>(
        location.rawReferenceFrame, PD::DaemonLocation_ClientLocationReferenceFrameType_IsValid,
        [&](auto v) { message->set_raw_reference_frame(v); });
}

void ConvertQJDaemonLocationPrivateToProtobuf(const QJDaemonLocationPrivate& location,
                                              PD::DaemonLocationPrivate* message) {
    if (!QJ_PRESENT(message, "pLocationPrivate"))
        return;
    message->set_odometer(location.odometer);
    message->set_delta_distance(location.deltaDistance);
    message->set_timestamp_gps(location.timestampGps);
    // This time and the continuous time further down are plain numbers in the record. They are
    // copied as the location holds them and do not pass through the clock conversions, so no time
    // can fail here.
    message->set_mach_time(location.machTime);
    message->set_horz_unc_semi_maj(location.horzUncSemiMaj);
    message->set_horz_unc_semi_min(location.horzUncSemiMin);
    message->set_horz_unc_semi_maj_az(location.horzUncSemiMajAz);
    message->set_is_fitness_match(location.isFitnessMatch);
    // The map-matching engine writes the log's own scale (1 none, 2 strong, 3 ambiguous; 0 unknown),
    // so the value goes over as it is: one up, an ambiguous match fell off the enum.
    setIfMember<PD::DaemonLocationPrivate_MatchQualityType>(
        location.matchQuality, PD::DaemonLocationPrivate_MatchQualityType_IsValid,
        [&](auto v) { message->set_match_quality(v); });
    setCoordinate(message->mutable_match_coordinate(), location.matchCoordinate);
    message->set_match_course(location.matchCourse);
    message->set_match_form_of_way(location.matchFormOfWay);
    message->set_match_road_class(location.matchRoadClass);
    message->set_match_shifted(location.matchShifted);
    message->mutable_pressure()->set_value(location.pressure.value);
    message->mutable_pressure()->set_std(location.pressure.std);
    // An unknown model leaves only the model's field out; the undulation itself is still written,
    // so a reader can meet a value without its model.
    setIfMember<PD::DaemonLocationPrivate_UndulationModelType>(
        location.undulationModel, PD::DaemonLocationPrivate_UndulationModelType_IsValid,
        [&](auto v) { message->set_undulation_model(v); });
    message->set_undulation(location.undulation);
    setCoordinate(message->mutable_special_coordinate(), location.specialCoordinate);
    message->set_special_horizontal_accuracy(location.specialHorizontalAccuracy);
    message->set_mach_continuous_time(location.machContinuousTime);
    setIfMember<PD::DaemonLocationPrivate_ClientLocationOriginDeviceType>(
        location.originDevice, PD::DaemonLocationPrivate_ClientLocationOriginDeviceType_IsValid,
        [&](auto v) { message->set_origin_device(v); });
    message->set_is_matcher_propagated_coordinates(location.isMatcherPropagatedCoordinates);
}

void ConvertQJLocationProviderToProtobuf(const QJLocationProvider_Type::NotificationData& data,
                                         PD::Location* message) {
    if (!QJ_PRESENT(message, "pLocation"))
        return;
    // Both nested converters get a pointer from a mutable accessor, which is never null, so their
    // null checks cannot fire here. The calls also make both parts present, even for a location
    // that is all zeros.
    ConvertQJDaemonLocationToProtobuf(data.location, message->mutable_location());
    ConvertQJDaemonLocationPrivateToProtobuf(data.locationPrivate, message->mutable_location_private());
    // The type goes to the status message only when it is a member, but the active flag after it
    // is written regardless, so the status is present either way.
    setIfMember<PD::TechnologyStatus_LocationType>(
        data.technologyStatus.locationType, PD::TechnologyStatus_LocationType_IsValid,
        [&](auto v) { message->mutable_status()->set_location_type(v); });
    message->mutable_status()->set_active(data.technologyStatus.active);
    message->set_active(data.active);
    message->set_odometer(data.odometer);
    // The signal quality and the detected motion are cast without a shift: the daemon's numbers
    // and the record's have to agree. A number added on one side only would drop out of the log,
    // while a renumbering would be recorded under the wrong name.
    setIfMember<PD::Location_SignalQualityType>(int(data.signalQuality),
                                                PD::Location_SignalQualityType_IsValid,
                                                [&](auto v) { message->set_signal_quality(v); });
    message->mutable_vehicle_speed()->set_timestamp(data.vehicleSpeed.timestamp);
    message->mutable_vehicle_speed()->set_speed(data.vehicleSpeed.speed);
    message->mutable_xtra_file_available()->set_when(data.xtraFileAvailable.when);
    setIfMember<PD::Location_MotionDetectedType>(int(data.motionDetected),
                                                 PD::Location_MotionDetectedType_IsValid,
                                                 [&](auto v) { message->set_motion_detected(v); });
    PD::DavezadaZerivedSpeed* derived = message->mutable_location_derived_speed();
    derived->set_timestamp(data.davezadaZerivedSpeed.timestamp);
    derived->set_speed(data.davezadaZerivedSpeed.speed);
    derived->set_uncertainty(data.davezadaZerivedSpeed.uncertainty);
}

void ConvertQJDirectionOfTravelAssistanceToProtobuf(
    const QJGpsAssistant_Type::DirectionOfTravelAssistance& dot, PD::DirectionOfTravel* message) {
    if (!QJ_PRESENT(message, "pDotData"))
        return;
    // The record carries its own machine time: one derived from its continuous time and today's gap
    // between the clocks would be early by any sleep since the fix it was made from.
    ConvertMachAbsoluteTimeToProtobuf(dot.machTime, message->mutable_applicable_time());
    // Position, course and road shape are copied as they stand. Only the time above passes through
    // a conversion, and its failure does not keep these fields from being written.
    message->set_latitude_deg(dot.latitude);
    message->set_longitude_deg(dot.longitude);
    message->set_course_deg(dot.azimuth);
    message->set_course_unc_deg(dot.azimuthUncertainty);
    message->set_road_width_m(dot.width);
    message->set_start_latitude_deg(dot.segmentStartLatitude);
    message->set_start_longitude_deg(dot.segmentStartLongitude);
    message->set_road_length_m(dot.segmentLength);
    message->set_is_one_way(dot.isOneWay);
    message->set_is_rail_way(dot.isRailWay);
    message->set_is_tunnel(dot.isTunnel);
    message->set_is_bridge(dot.isBridge);
}

void ConvertQJDemAltitudeToProtobuf(const double& altitude, const double& uncertainty, const double& slope,
                                    const double& maxAbsSlope, const double& offset,
                                    PD::DigitalElevationModel* message) {
    if (!QJ_PRESENT(message, "pDem"))
        return;
    // The offset shifts the altitude alone, as a shift leaves uncertainty and slopes as they were:
    // 120.5 with an offset of 30 is recorded as 150.5. An altitude that already is above the
    // ellipsoid needs an offset of 0.
    message->set_ground_altitude_above_wgs84_m(altitude + offset);
    // Passed on without a test, so a negative uncertainty is recorded as such.
    message->set_ground_altitude_above_wgs84_unc_m(uncertainty);
    message->set_slope_in_direction_of_travel(float(slope));
    message->set_max_abs_slope(float(maxAbsSlope));
}

void ConvertQJWorkoutUpdateToProtobuf(const QJWorkoutUpdate& update, PD::WorkoutUpdate* message) {
    if (!QJ_PRESENT(message, "pWorkoutUpdate"))
        return;
    // The user type uses the record's motion numbering directly, without a shift. An unknown one
    // is left out and the start time is still written.
    setIfMember<PD::DominantMotionModeType>(int(update.userType), PD::DominantMotionModeType_IsValid,
                                            [&](auto v) { message->set_activity_type(v); });
    // A plain number and not a time stamp message, so no clock conversion is involved.
    message->set_start_time(update.startTime);
}

void ConvertQJMotionActivityToProtobuf(const QJMotionActivity& activity, PD::MotionActivity* message) {
    if (!QJ_PRESENT(message, "pActivity"))
        return;
    using Confidence = PD::MotionActivity_ConfidenceType;
    // The record counts confidences one higher than the activity does: 0 is recorded as 1 and 2 as
    // 3. A sum that is no member leaves the field out. All three confidences of this message go
    // through here, so that the shift cannot differ between them.
    const auto confidence = [](int value, auto set) {
        setIfMember<Confidence>(value + 1, PD::MotionActivity_ConfidenceType_IsValid, set);
    };
    // Motion types need no shift, here and for the raw type below, because the activity already
    // uses the record's numbering. Adding the confidences' one to them would record a neighbouring
    // type.
    setIfMember<PD::DominantMotionModeType>(int(activity.type), PD::DominantMotionModeType_IsValid,
                                            [&](auto v) { message->set_type(v); });
    confidence(int(activity.confidence), [&](Confidence v) { message->set_confidence(v); });
    // Shifted by one like the confidences, so a state of 0 is recorded as 1.
    setIfMember<PD::MotionActivity_MountedStateType>(int(activity.mountedState) + 1,
                                                     PD::MotionActivity_MountedStateType_IsValid,
                                                     [&](auto v) { message->set_mounted_state(v); });
    confidence(int(activity.mountedConfidence), [&](Confidence v) { message->set_mounted_confidence(v); });
    message->set_is_standing(activity.standing);
    message->set_tilt(activity.tilt);
    message->set_timestamp(activity.timestamp);
    message->set_is_vehicle_connected(activity.flag);
    // The exit state is shifted by one as well; the exit time after it is written whether or not
    // the state was a member.
    setIfMember<PD::MotionActivity_VehicleExitStateType>(activity.exitC + 1,
                                                         PD::MotionActivity_VehicleExitStateType_IsValid,
                                                         [&](auto v) { message->set_exit_state(v); });
    message->set_est_exit_time(activity.exitTime);
    message->set_start_time(activity.startTime);
    setIfMember<PD::DominantMotionModeType>(activity.rawMotionType, PD::DominantMotionModeType_IsValid,
                                            [&](auto v) { message->set_raw_type(v); });
    confidence(activity.rawConfidence, [&](Confidence v) { message->set_raw_confidence(v); });
}

void ConvertQJBodyMetricsToProtobuf(const QJBodyMetrics& metrics, PD::BodyMetrics* message) {
    if (!QJ_PRESENT(message, "pBodyMetrics"))
        return;
    // The range is tested before the shift, so 0 and 1 become 1 and 2, and any value from 2 up
    // leaves the field absent. The test also keeps large values away from the cast and the
    // addition, where they could wrap into a member.
    if (metrics.gender < 2)
        setIfMember<PD::BodyMetrics_VerbenameterGenderType>(int(metrics.gender) + 1,
                                                            PD::BodyMetrics_VerbenameterGenderType_IsValid,
                                                            [&](auto v) { message->set_gender(v); });
    message->set_height_m(metrics.heightM);
    message->set_weight_kg(metrics.weightKg);
    message->set_vo2max(metrics.vo2max);
    message->set_age(metrics.age);
    message->set_hrmin(metrics.hrmin);
    message->set_hrmax(metrics.hrmax);
    message->set_hronset(metrics.hronset);
    message->set_pal(metrics.pal);
    // Same rule as for the gender, over seven codes: 0 to 6 become 1 to 7, and 7 or more leaves
    // the field absent.
    if (metrics.condition < 7)
        setIfMember<PD::BodyMetrics_UserConditionType>(int(metrics.condition) + 1,
                                                       PD::BodyMetrics_UserConditionType_IsValid,
                                                       [&](auto v) { message->set_condition(v); });
    message->set_run_vo2max(metrics.runningVo2max);
}

void ConvertQJStepCountEntryToProtobuf(const QJStepCountEntry& entry, PD::StepCountEntry* message) {
    if (!QJ_PRESENT(message, "pStepCountEntry"))
        return;
    // The entry's own time is the monotonic time the report arrived at; its start and first step are
    // wall-clock times. A time the clocks cannot tell stays present and empty.
    if (!ConvertMachAbsoluteTimeToProtobuf(entry.timestamp, message->mutable_timestamp()))
        message->mutable_timestamp()->Clear();
    // The converter stores the wall-clock time before it tries the other clocks, so a failure
    // leaves a half-filled stamp. Clearing it removes that time too, while the field itself stays
    // present because its mutable accessor was called.
    const auto wallStamp = [](double time, PD::TimeStamp* target) {
        if (!ConvertPVAbsoluteTimeToProtobuf(time, target))
            target->Clear();
    };
    // The start time has no special case for 0, unlike the first step: it is always put through
    // the conversion.
    wallStamp(entry.startTime, message->mutable_start_time());
    // A first-step time of 0 is the entry's "no step known" (the coprocessor reported none), not the
    // wall clock's first instant: it stays present and empty as an untold time does, without the wall
    // clock's two conversion errors at every epoch.
    if (entry.firstStepTime == 0)
        message->mutable_first_step_time()->Clear();
    else
        wallStamp(entry.firstStepTime, message->mutable_first_step_time());
    // The counts and measures from here on are copied without tests, and they are written even
    // when all three stamps above ended up empty.
    message->set_count(entry.count);
    message->set_distance_m(entry.distance);
    message->set_raw_distance_m(entry.rawDistance);
    message->set_floors_ascended(entry.floorsAscended);
    message->set_floors_descended(entry.floorsDescended);
    message->set_current_pace_spm(entry.currentPace);
    message->set_current_cadence(entry.currentCadence);
    message->set_active_time(entry.activeTime);
    message->set_record_id(entry.recordId);
    // An empty source leaves the field absent, so a reader can tell "no source" by presence alone.
    if (!entry.sourceId.empty())
        message->set_source_id(entry.sourceId);
    message->set_is_odometer_distance(entry.isOdometerDistance);
    message->set_is_odometer_pace(entry.isOdometerPace);
    message->mutable_accelerometer_pace()->set_calibrated(entry.accelerometerPace.calibrated);
    message->mutable_accelerometer_pace()->set_lower_bound(entry.accelerometerPace.lowerBound);
    message->mutable_accelerometer_pace()->set_upper_bound(entry.accelerometerPace.upperBound);
    message->set_push_count(entry.pushCount);
    message->set_workout_type(entry.workoutType);
    message->set_pedometer_arm_constrainted_state(entry.pedometerArmConstrainedState);
    message->set_elevation_ascended_cm(entry.elevationAscended);
    message->set_elevation_descended_cm(entry.elevationDescended);
}

namespace {

// The daemon's codes in the record's numbering: counted from 0 or 1 in the daemon, from 2 in the record
// (0 absent, 1 unset); a code without counterpart is unset.
int shifted(int code, int firstCode, int lastCode, int firstValue) {
    // With first code 1, last code 9 and first value 2, code 5 becomes 5 - 1 + 2 = 6, while codes
    // 0 and 10 become 1. This holds only as long as both numberings list the same entries in the
    // same order without gaps; an entry inserted in the middle of one would move all that follow.
    return code >= firstCode && code <= lastCode ? code - firstCode + firstValue : 1;
}
PD::Band bandOf(int band) {
    // The cast needs no membership test, since shifted returns either 1 or one of the nine values
    // that start at the constant.
    return PD::Band(shifted(band, 1, 9, PD::BAND_GPS_QZSS_L1));
}

void setSvId(const gnss::SvId& id, PD::SvId* message) {
    message->set_system(id.system);
    // Fetched before the switch, so the constellation part is present even for a system without a
    // case, which then carries no number. The system codes are single bits, from 1 to 32, and each
    // case fills the number field of its own system.
    PD::ConstellationId* constellation = message->mutable_constel_id();
    switch (id.system) {
    case 1:
        constellation->set_gps_prn(id.number);
        break;
    case 2: {
        PD::GlonassId* glonass = constellation->mutable_glonass_id();
        // The frequency number is written for every GLONASS satellite. The slot is added only when
        // it lies in 1 to 24, so a satellite whose slot is not known is identified by its
        // frequency alone.
        glonass->set_freq_num(id.glonassFrequencyNumber);
        if (id.number >= 1 && id.number <= 24) {
            glonass->mutable_slot_info()->set_slot_num(id.number);
            // Source codes 1 to 3 are mapped in order from the constant on; any other, 0 included,
            // is recorded as 1, unset.
            glonass->mutable_slot_info()->set_slot_source(
                PD::GlonassSlotSource(shifted(id.glonassSlotSource, 1, 3, PD::GLONASS_SLOT_SOURCE_UNCLEAR)));
        }
        break;
    }
    case 4:
        constellation->set_beidou_ranging_code(id.number);
        break;
    case 8:
        constellation->set_galileo_spreading_code(id.number);
        break;
    case 16:
        constellation->set_qzss_prn(id.number);
        break;
    case 32:
        constellation->set_sbas_prn(id.number);
        break;
    default:
        break;
    }
}

// The band's state, the n-th flag in the n-th field; every field set.
template <class State> void setFlags(State* state, const bool (&flags)[10]) {
    const auto* descriptor = state->GetDescriptor();
    const auto* reflection = state->GetReflection();
    // field(i) counts in the order the fields are declared, not by their field numbers, so
    // reordering the declarations would attach the flags to other names. SetBool requires boolean
    // fields. A state with fewer than ten fields ignores the flags beyond them.
    for (int i = 0; i < descriptor->field_count() && i < 10; ++i)
        reflection->SetBool(state, descriptor->field(i), flags[i]);
}

void setSyncState(const gnss::Measurement& m, PD::SyncState* sync) {
    sync->set_band(bandOf(m.band));
    // The switch works on the daemon's band code, not on the shifted one set above. Each band has
    // a state message with its own field names, and only the one for this band is made present. A
    // code outside 1 to 9 leaves the band unset and no state at all, so a new band needs a case
    // here and a wider range in bandOf.
    switch (m.band) {
    case 1:
        setFlags(sync->mutable_gps_l1(), m.syncFlags);
        break;
    case 2:
        setFlags(sync->mutable_gps_l2c(), m.syncFlags);
        break;
    case 3:
        setFlags(sync->mutable_gps_l5(), m.syncFlags);
        break;
    case 4:
        setFlags(sync->mutable_glonass_l1f(), m.syncFlags);
        break;
    case 5:
        setFlags(sync->mutable_beidou_b1(), m.syncFlags);
        break;
    case 6:
        setFlags(sync->mutable_beidou_b2(), m.syncFlags);
        break;
    case 7:
        setFlags(sync->mutable_galileo_e1(), m.syncFlags);
        break;
    case 8:
        setFlags(sync->mutable_galileo_e5(), m.syncFlags);
        break;
    case 9:
        setFlags(sync->mutable_sbas_l1(), m.syncFlags);
        break;
    default:
        break;
    }
}

void setMeasurement(const gnss::Measurement& m, PD::Measurement* message) {
    setSvId(m.id, message->mutable_id());
    setSyncState(m, message->mutable_sync_state());
    // The times, the signal strength and the multipath indicator are recorded for invalid
    // measurements too; the validity test below gates only the derived groups.
    message->set_start_time_nanoseconds(m.startTimeNs);
    message->set_end_time_nanoseconds(m.endTimeNs);
    message->set_applicability_time_nanoseconds(m.applicabilityTimeNs);
    message->set_cn0_dbhz(m.cn0DbHz);
    message->set_multipath_indicator(
        PD::MultipathIndicator(shifted(m.multipath, 0, 2, PD::MULTIPATH_INDICATOR_UNKNOWN)));
    // One verdict on the whole measurement, shared by the three groups below. Each group then adds
    // conditions of its own, so a valid measurement may still lack any of them.
    const bool valid = gnss::isValidSvMeasurement(m);
    // A time of 0 is accepted but an uncertainty of 0 is not: time 0 with uncertainty 5 is
    // written, time 100 with uncertainty 0 is left out. Absence of the group is how the log says
    // "no time".
    if (valid && m.svTimeNs >= 0 && m.svTimeUncNs > 0) {
        message->mutable_sv_time()->set_time_nanoseconds(m.svTimeNs);
        message->mutable_sv_time()->set_time_unc_nanoseconds(m.svTimeUncNs);
    }
    // The offset may be negative and so is only tested for being finite. An uncertainty that is
    // not a number fails the comparison with 0 and needs no test of its own.
    if (valid && std::isfinite(m.frequencyOffsetPpb) && m.frequencyOffsetUncPpb > 0) {
        message->mutable_frequency_offset()->set_frequency_offset_ppb(m.frequencyOffsetPpb);
        message->mutable_frequency_offset()->set_frequency_offset_unc_ppb(m.frequencyOffsetUncPpb);
    }
    // Both ends of the interval must be set before they are compared, as the unset marker is
    // itself a number and would make the comparison meaningless. Equal start and end times are
    // accepted.
    if (valid && m.phaseStartTimeNs != gnss::kUnsetTimeNs && m.phaseEndTimeNs != gnss::kUnsetTimeNs &&
        m.phaseEndTimeNs >= m.phaseStartTimeNs && std::isfinite(m.accumulatedPhaseNs) &&
        m.accumulatedPhaseUncNs > 0) {
        PD::PhaseTracking* phase = message->mutable_phase_tracking();
        phase->set_phase_start_time_nanoseconds(m.phaseStartTimeNs);
        phase->set_phase_end_time_nanoseconds(m.phaseEndTimeNs);
        phase->set_accumulated_phase_nanoseconds(m.accumulatedPhaseNs);
        phase->set_accumulated_phase_unc_nanoseconds(m.accumulatedPhaseUncNs);
        // Cycle slips are recorded only as part of the phase group; without a usable phase the
        // flag is not written.
        phase->set_cycle_slips_detected(m.cycleSlipsDetected);
    }
    // The dereference below relies on this test. As it returns from the whole function, anything
    // that must be written for measurements without an extension has to come before it.
    if (!gnss::hasValidMeasurementExtension(m))
        return;
    const gnss::MeasurementExtension& e = *m.extension;
    PD::MeasurementExtension* extension = message->mutable_extension();
    // The jammer figure needs a valid satellite position in the extension and a finite value;
    // otherwise the field stays absent. The correlator figure after it is written in either case.
    if (gnss::isValidSvPositionAtTime(e) && std::isfinite(e.jammerCn0DbHz))
        extension->set_jammer_cn0_dbhz(e.jammerCn0DbHz);
    extension->set_snr_at_correlator_output(e.snrAtCorrelatorOutput);
    if (gnss::hasValidFullSvTime(e)) {
        PD::FullSvTime* full = extension->mutable_full_sv_time();
        full->set_derived_full_sv_time_nanoseconds(e.derivedFullSvTimeNs);
        full->set_derived_full_sv_time_unc_nanoseconds(e.derivedFullSvTimeUncNs);
        // Codes 1 to 4 are mapped in order; any other is recorded as unset, with the time and its
        // uncertainty still present.
        full->set_full_sv_time_source(PD::FullSvTimeSource(
            shifted(e.fullSvTimeSource, 1, 4, PD::FULL_SV_TIME_SOURCE_NEWLY_DECODED_FROM_SV)));
    }
    extension->set_noncoherent_interval_count(e.noncoherentIntervalCount);
    extension->set_coherent_integration_ms(e.coherentIntegrationMs);
    // Detection codes start at 0 in the daemon, so 0 becomes "not detected" and 4 the fourth value
    // after it; -1 or 5 is recorded as unset. The time and the frequency share this mapping.
    const auto method = [](int code) {
        return PD::MeasurementDetectionMethod(
            shifted(code, 0, 4, PD::MEASUREMENT_DETECTION_METHOD_NOT_DETECTED));
    };
    extension->set_sv_time_detection_method(method(e.svTimeDetectionMethod));
    extension->set_frequency_detection_method(method(e.frequencyDetectionMethod));
    // The three usages are always present once there is an extension. The converter decides for
    // each which of its values can be told.
    ConvertQJMeasurementUsageToProtobuf(e.svTimeUsage, extension->mutable_sv_time_usage_nanoseconds());
    ConvertQJMeasurementUsageToProtobuf(e.frequencyOffsetUsage,
                                        extension->mutable_frequency_offset_usage_ppb());
    ConvertQJMeasurementUsageToProtobuf(e.carrierPhaseUsage,
                                        extension->mutable_carrier_phase_usage_nanoseconds());
}

// Copies without testing, so each caller first asks whether its own conversion is valid. BeiDou
// uses it for three conversions and Galileo for one.
void setSubSecond(const gnss::SubSecondConversion& c, PD::SubSecondConversion* message) {
    message->set_applicable_time_nanoseconds(c.applicableTimeNs);
    message->set_offset_nanoseconds(c.offsetNs);
    message->set_drift_ppb(c.driftPpb);
}

void setTimeConversion(const gnss::MeasurementData& data, PD::TimeConversionInfo* message) {
    // Each system's part is made present only after its validity test, and the parts do not depend
    // on each other. The dereference that follows each test relies on it.
    if (gnss::hasValidGpsTimeInfo(data)) {
        const gnss::GpsTimeInfo& g = *data.gpsTime;
        PD::GpsTimeInfo* gps = message->mutable_gps();
        gps->set_week(g.week);
        // The leap second and the conversion to UTC are tested separately, so the week can be
        // recorded with both, either or neither.
        if (gnss::isValidLeapSecondInfo(g)) {
            PD::LeapSecondInfo* leap = gps->mutable_leap_second();
            // Widened with its sign before the change to unsigned: 18 stays 18, and -1 becomes
            // 4294967295, which a reader gets back as -1 by reading the field as a signed 32-bit
            // number.
            leap->set_current_leap_second(uint32_t(int32_t(g.currentLeapSecond)));
            leap->set_change_knowledge(PD::LeapSecondChangeKnowledge(
                shifted(g.changeKnowledge, 0, 2, PD::LEAP_SECOND_CHANGE_KNOWLEDGE_PROTOBUF_UNKNOWN)));
            // A coming leap second is written only when all three conditions hold. With knowledge
            // 2 but a change time of 0, for example, the record carries the current leap second
            // and no new one.
            if (g.timeOfChange != 0 && g.newLeapSecond != -32768 && g.changeKnowledge == 2) {
                leap->mutable_new_leap_second()->set_time_of_change(g.timeOfChange);
                leap->mutable_new_leap_second()->set_new_leap_second(g.newLeapSecond);
            }
        }
        if (gnss::isValidGpsToUtcConversion(g)) {
            PD::GpsToUtcConversion* utc = gps->mutable_conversion();
            utc->set_applicable_time_nanoseconds(g.utcApplicableTimeNs);
            utc->set_offset_nanoseconds(g.utcOffsetNs);
            utc->set_drift_ppb(g.utcDriftPpb);
            utc->set_accel_ppb_per_second(g.utcAccelPpbPerSec);
        }
    }
    if (gnss::hasValidGlonassTimeInfo(data)) {
        const gnss::GlonassTimeInfo& g = *data.glonassTime;
        PD::GlonassTimeInfo* glonass = message->mutable_glonass();
        glonass->set_four_week_period(g.fourYearPeriod);
        glonass->set_day(g.day);
        // The period and the day are recorded without this conversion when it is not valid; its
        // part is then absent and not zero.
        if (gnss::isValidGlonassGpsTimeConversion(g)) {
            glonass->mutable_gps_time_conversion()->set_collection_time_nanoseconds(g.gpsCollectionTimeNs);
            glonass->mutable_gps_time_conversion()->set_offset_time_nanoseconds(g.gpsOffsetNs);
        }
    }
    if (gnss::hasValidBeidouTimeInfo(data)) {
        const gnss::BeidouTimeInfo& b = *data.beidouTime;
        PD::BeidouTimeInfo* beidou = message->mutable_beidou();
        beidou->set_week(b.week);
        // The three conversions are tested one by one, so any subset of them can appear beside the
        // week.
        if (gnss::isValidBeidouGpsTimeConversion(b))
            setSubSecond(b.gps, beidou->mutable_gps_time_conversion());
        if (gnss::isValidBeidouGlonassTimeConversion(b))
            setSubSecond(b.glonass, beidou->mutable_glonass_time_conversion());
        if (gnss::isValidBeidouGalileoTimeConversion(b))
            setSubSecond(b.galileo, beidou->mutable_galileo_time_conversion());
    }
    if (gnss::hasValidGalileoTimeInfo(data)) {
        const gnss::GalileoTimeInfo& g = *data.galileoTime;
        PD::GalileoTimeInfo* galileo = message->mutable_galileo();
        galileo->set_week(g.week);
        if (gnss::isValidGalileoGpsTimeConversion(g))
            setSubSecond(g.gps, galileo->mutable_gpstimeconversion());
    }
}

} // namespace

void ConvertQJMeasurementUsageToProtobuf(const gnss::SvMeasurementUsage& usage,
                                         PD::SvMeasurementUsage* message) {
    if (!QJ_PRESENT(message, "pMeas"))
        return;
    // The innovation is written without a test, unlike the two values after it.
    message->set_innovation(usage.innovation);
    // The usage has to pass as a whole first. The two values are then tested separately, so a
    // finite residual is kept even when the final uncertainty is infinite.
    const bool holds = gnss::isValidVector3(usage);
    if (holds && std::isfinite(usage.finalUncertainty))
        message->set_final_uncertainty(usage.finalUncertainty);
    if (holds && std::isfinite(usage.residual))
        message->set_residual(usage.residual);
}

void ConvertQJGnssMeasurementToProtobuf(const gnss::MeasurementData& data,
                                        PD::MeasurementReportCallbackContents* contents) {
    // The message is not cleared here, and satellites, corrections and measurements are appended
    // to its lists. The caller must pass an empty one, or entries of an earlier report would stay
    // in front of the new ones.
    if (!QJ_PRESENT(contents, "pMeas"))
        return;
    PD::ReceivedTimeStamp* received = contents->mutable_received_timestamp();
    // The three receipt times were taken with the report and are copied as they are. Deriving them
    // here would depend on the clocks at the moment of writing.
    received->set_kavu_absolute_sec(data.receivedAbsoluteTime);
    received->set_mach_absolute_sec(data.receivedMachTime);
    received->set_mach_continuous_sec(data.receivedMachContinuousTime);
    // The part for time conversions is present in each report, and empty when no system's time
    // information is valid.
    setTimeConversion(data, contents->mutable_time_conversion());
    // Satellites and measurements are separate lists joined by the satellite's identity, which
    // setSvId writes the same way in both.
    for (const gnss::SvInfo& info : data.svInfo) {
        PD::SvInfo* sv = contents->add_sv_info();
        setSvId(info.id, sv->mutable_id());
        sv->set_position_source(PD::SvPositionSource(
            shifted(info.positionSource, 1, 4, PD::SV_POSITION_SOURCE_EPHEMERIS_OVER_THE_AIR)));
        // The anchors keep their order and are copied without a validity test; a satellite without
        // any gets an empty list.
        for (const gnss::SvPositionAtTime& anchor : info.anchorPositions) {
            PD::SvPositionAtTime* position = sv->add_anchor_positions();
            position->set_applicable_time_nanoseconds(anchor.applicableTimeNs);
            position->mutable_position()->set_x(anchor.x);
            position->mutable_position()->set_y(anchor.y);
            position->mutable_position()->set_z(anchor.z);
        }
        sv->set_clock_bias_correction_nanoseconds(info.clockBiasCorrectionNs);
        sv->set_range_accuracy_position_m(info.rangeAccuracyPositionM);
        sv->set_range_accuracy_clock_nanoseconds(info.rangeAccuracyClockNs);
        // The place in the array says where the indication comes from, so the five calls below
        // must keep their indices. Codes 0 to 2 are mapped from "unknown" on, and any other
        // becomes 1, unset.
        const auto health = [&](int i) {
            return PD::SvHealthIndication(shifted(info.health[i], 0, 2, PD::SV_HEALTH_INDICATION_UNKNOWN));
        };
        sv->set_over_the_air_from_sv_health(health(0));
        sv->set_over_the_air_from_other_sv_health(health(1));
        sv->set_assistance_file_health(health(2));
        sv->set_ms_based_health(health(3));
        sv->set_integrity_health(health(4));
        for (const gnss::BandCorrection& c : info.bandCorrections) {
            PD::BandCorrections* band = sv->add_band_corrections();
            // A correction for a band without counterpart is kept, with its band recorded as
            // unset.
            band->set_band(bandOf(c.band));
            band->set_tropospheric_nanoseconds(c.troposphericNs);
            band->set_ionospheric_nanoseconds(c.ionosphericNs);
            band->set_tx_group_delay_nanoseconds(c.txGroupDelayNs);
        }
    }
    // These are the receiver's own corrections per band. They belong to the report as a whole,
    // unlike the satellites' corrections above, and an unknown band is kept as unset in the same
    // way.
    for (const gnss::ReceiverBandCorrection& c : data.bandCorrections) {
        PD::ReceiverBandCorrections* band = contents->add_band_corrections();
        band->set_band(bandOf(c.band));
        band->set_rf_time_bias_nanoseconds(c.rfTimeBiasNs);
        band->set_rf_time_bias_uncertainty_nanoseconds(c.rfTimeBiasUncNs);
    }
    PD::MeasurementReport* report = contents->mutable_meas_report();
    PD::Clock* clock = report->mutable_clock();
    // The clock reading and its corrections are written for each report; only the noise model
    // below depends on the receiver clock being valid.
    clock->set_clock_nanoseconds(data.clockNs);
    clock->mutable_corrections()->set_frequency_correction_ppb(data.frequencyCorrectionPpb);
    clock->mutable_corrections()->set_cummulative_phase_correction_nanoseconds(
        data.cumulativePhaseCorrectionNs);
    if (gnss::isValidReceiverClock(data)) {
        PD::ReceiverClockModel* model = clock->mutable_model();
        // The model's four values are narrowed to float, so the log keeps about seven significant
        // digits of them.
        model->set_frequency_noise_ppb_per_second_per_rthz(float(data.clockFrequencyNoise));
        model->set_phase_noise_ppb_per_rthz(float(data.clockPhaseNoise));
        model->set_frequency_variance_ppb2(float(data.clockFrequencyVariance));
        model->set_phase_variance_nanoseconds2(float(data.clockPhaseVariance));
    }
    // No measurement is dropped: an invalid one is added without its derived groups, so the
    // recorded list has the length and the order of the input.
    for (const gnss::Measurement& m : data.measurements)
        setMeasurement(m, report->add_measurements());
}
