#include "Daemon/Positioning/Heron/QJPrivateDataConversions.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJUtils.h"
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Positioning/Heron/QJPPrivateDataCapture.pb.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/StepCount/QJStepCountEntry.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cmath>

namespace PD = QJP::LogEntry::PrivateData;

namespace {

PVLogRef heronLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Heron");
    return log;
}

// A null message is a caller's fault: logged, nothing written.
bool present(const void* message, const char* name) {
    if (!message)
        QJ_COMMON_LOG(heronLog(), kPVLogTypeFault, 0, "%{public}s,Invalid pointer", name);
    return message != nullptr;
}

// Sets an enum field only with a member of its enumeration (the generated setter asserts on others).
template <class Enum, class Set> void setIfMember(int value, bool (*isValid)(int), Set set) {
    if (isValid(value))
        set(Enum(value));
}

void setCoordinate(PD::ClientLocationCoordinate* target, const QJClientLocationCoordinate& source) {
    target->set_latitude(source.latitude);
    target->set_longitude(source.longitude);
}

} // namespace

bool ConvertMachAbsoluteTimeToProtobuf(const double& machAbsolute, PD::TimeStamp* stamp) {
    if (!stamp) {
        QJ_COMMON_LOG(heronLog(), kPVLogTypeError, 0, "pTimeStamp,Invalid pointer");
        return false;
    }
    if (!std::isfinite(machAbsolute) || machAbsolute < 0) {
        QJ_COMMON_LOG(heronLog(), kPVLogTypeError, 0, "Mach absolute time cannot be negative or infinite: %lf",
                      machAbsolute);
        return false;
    }
    stamp->set_mach_absolute_time_s(machAbsolute);
    bool ok = true;
    double continuous = 0;
    if (QJUtils::convertMachAbsoluteToMachContinuous_RealTime(machAbsolute, continuous)) {
        stamp->set_mach_continuous_time_s(continuous);
    } else {
        QJ_COMMON_LOG(heronLog(), kPVLogTypeDebug, 2, "mach absolute to mach continuous time conversion failed");
        ok = false;
    }
    double absolute = 0;
    if (!QJUtils::convertMachAbsoluteToPVAbsolute_RealTime(machAbsolute, absolute)) {
        QJ_COMMON_LOG(heronLog(), kPVLogTypeDebug, 2, "mach absolute to pv absolute time conversion failed");
        return false;
    }
    stamp->set_pv_absolute_time_s(absolute);
    return ok;
}

bool ConvertPVAbsoluteTimeToProtobuf(const double& absolute, PD::TimeStamp* stamp) {
    if (!stamp) {
        QJ_COMMON_LOG(heronLog(), kPVLogTypeError, 0, "pTimeStamp,Invalid pointer");
        return false;
    }
    stamp->set_pv_absolute_time_s(absolute);
    double mach = -1.0;
    bool ok = QJUtils::convertPVAbsoluteToMachAbsolute_RealTime(absolute, mach);
    if (ok) {
        stamp->set_mach_absolute_time_s(mach);
    } else {
        QJ_COMMON_LOG(heronLog(), kPVLogTypeError, 0, "PV absolute to mach absolute time conversion failed");
        mach = -1.0;
    }
    double continuous = 0;
    if (!QJUtils::convertMachAbsoluteToMachContinuous_RealTime(mach, continuous)) {
        QJ_COMMON_LOG(heronLog(), kPVLogTypeError, 0, "Mach absolute to mach continuous time conversion failed");
        return false;
    }
    stamp->set_mach_continuous_time_s(continuous);
    return ok;
}

void ConvertQJAccelerometerSampleToProtobuf(const QJAccelerometer::Sample& sample, PD::AccelSample* message) {
    if (!present(message, "pAccelSample"))
        return;
    ConvertMachAbsoluteTimeToProtobuf(sample.timestamp, message->mutable_applicable_time());
    constexpr double kGravity = 9.80665;
    const auto& a = sample.acceleration;
    message->set_x_mps2(float(-(double(a.x) * kGravity)));
    message->set_y_mps2(float(-(double(a.y) * kGravity)));
    message->set_z_mps2(float(-(double(a.z) * kGravity)));
}

void ConvertQJGyroSampleToProtobuf(const QJGyro::Sample& sample, PD::GyroSample* message) {
    if (!present(message, "pGyroSample"))
        return;
    ConvertMachAbsoluteTimeToProtobuf(sample.timestamp, message->mutable_applicable_time());
    constexpr double kRadiansPerDegree = 0.017453292519943295;
    const auto& r = sample.rotationRate;
    message->set_x_radps(float(double(r.x) * kRadiansPerDegree));
    message->set_y_radps(float(double(r.y) * kRadiansPerDegree));
    message->set_z_radps(float(double(r.z) * kRadiansPerDegree));
}

void ConvertQJMagnetometerSampleToProtobuf(const QJMagnetometer::Sample& sample, PD::MagSample* message) {
    if (!present(message, "pMagSample"))
        return;
    ConvertMachAbsoluteTimeToProtobuf(sample.timestamp, message->mutable_applicable_time());
    message->set_x_ut(float(sample.field.x));
    message->set_y_ut(float(sample.field.y));
    message->set_z_ut(float(sample.field.z));
}

void ConvertQJPressureSampleToProtobuf(const QJPressure::Sample& sample, PD::BaroSample* message) {
    if (!present(message, "pBaroSample"))
        return;
    ConvertMachAbsoluteTimeToProtobuf(sample.timestamp, message->mutable_applicable_time());
    message->set_pressure(sample.pressure);
    message->set_temperature(sample.temperature);
}

void ConvertQJDaemonLocationToProtobuf(const QJDaemonLocation& record, PD::DaemonLocation* message) {
    if (!present(message, "pDaemonLocation"))
        return;
    const QJDaemonLocation location = record; // the record is packed: read a copy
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
        setIfMember<PD::DaemonLocation_LocationIntegrityType>(int(location.integrity),
                                                              PD::DaemonLocation_LocationIntegrityType_IsValid,
                                                              [&](auto v) { message->set_integrity(v); });
    setIfMember<PD::DaemonLocation_ClientLocationReferenceFrameType>(
        location.referenceFrame, PD::DaemonLocation_ClientLocationReferenceFrameType_IsValid,
        [&](auto v) { message->set_reference_frame(v); });
    setIfMember<PD::DaemonLocation_ClientLocationReferenceFrameType>(
        location.rawReferenceFrame, PD::DaemonLocation_ClientLocationReferenceFrameType_IsValid,
        [&](auto v) { message->set_raw_reference_frame(v); });
}

void ConvertQJDaemonLocationPrivateToProtobuf(const QJDaemonLocationPrivate& location,
                                              PD::DaemonLocationPrivate* message) {
    if (!present(message, "pDaemonLocationPrivate"))
        return;
    message->set_odometer(location.odometer);
    message->set_delta_distance(location.deltaDistance);
    message->set_timestamp_gps(location.timestampGps);
    message->set_mach_time(location.machTime);
    message->set_horz_unc_semi_maj(location.horzUncSemiMaj);
    message->set_horz_unc_semi_min(location.horzUncSemiMin);
    message->set_horz_unc_semi_maj_az(location.horzUncSemiMajAz);
    message->set_is_fitness_match(location.isFitnessMatch);
    setIfMember<PD::DaemonLocationPrivate_MatchQualityType>(location.matchQuality + 1,
                                                            PD::DaemonLocationPrivate_MatchQualityType_IsValid,
                                                            [&](auto v) { message->set_match_quality(v); });
    setCoordinate(message->mutable_match_coordinate(), location.matchCoordinate);
    message->set_match_course(location.matchCourse);
    message->set_match_form_of_way(location.matchFormOfWay);
    message->set_match_road_class(location.matchRoadClass);
    message->set_match_shifted(location.matchShifted);
    message->mutable_pressure()->set_value(location.pressure.value);
    message->mutable_pressure()->set_std(location.pressure.std);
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

void ConvertQJMotionActivityToProtobuf(const QJMotionActivity& activity, PD::MotionActivity* message) {
    if (!present(message, "pMotionActivity"))
        return;
    using Confidence = PD::MotionActivity_ConfidenceType;
    const auto confidence = [](int value, auto set) {
        setIfMember<Confidence>(value + 1, PD::MotionActivity_ConfidenceType_IsValid, set);
    };
    setIfMember<PD::DominantMotionModeType>(int(activity.type), PD::DominantMotionModeType_IsValid,
                                            [&](auto v) { message->set_type(v); });
    confidence(int(activity.confidence), [&](Confidence v) { message->set_confidence(v); });
    setIfMember<PD::MotionActivity_MountedStateType>(int(activity.mountedState) + 1,
                                                     PD::MotionActivity_MountedStateType_IsValid,
                                                     [&](auto v) { message->set_mounted_state(v); });
    confidence(int(activity.mountedConfidence), [&](Confidence v) { message->set_mounted_confidence(v); });
    message->set_is_standing(activity.standing);
    message->set_tilt(activity.tilt);
    message->set_timestamp(activity.timestamp);
    message->set_is_vehicle_connected(activity.flag);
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
    if (!present(message, "pBodyMetrics"))
        return;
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
    if (metrics.condition < 7)
        setIfMember<PD::BodyMetrics_UserConditionType>(int(metrics.condition) + 1,
                                                       PD::BodyMetrics_UserConditionType_IsValid,
                                                       [&](auto v) { message->set_condition(v); });
    message->set_run_vo2max(metrics.runningVo2max);
}

void ConvertQJStepCountEntryToProtobuf(const QJStepCountEntry& entry, PD::StepCountEntry* message) {
    if (!present(message, "pStepCountEntry"))
        return;
    const auto stamp = [](double time, PD::TimeStamp* target) {
        if (!ConvertPVAbsoluteTimeToProtobuf(time, target))
            target->Clear();
    };
    stamp(entry.timestamp, message->mutable_timestamp());
    stamp(entry.startTime, message->mutable_start_time());
    stamp(entry.firstStepTime, message->mutable_first_step_time());
    message->set_count(entry.count);
    message->set_distance_m(entry.distance);
    message->set_raw_distance_m(entry.rawDistance);
    message->set_floors_ascended(entry.floorsAscended);
    message->set_floors_descended(entry.floorsDescended);
    message->set_current_pace_spm(entry.currentPace);
    message->set_current_cadence(entry.currentCadence);
    message->set_active_time(entry.activeTime);
    message->set_record_id(entry.recordId);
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
