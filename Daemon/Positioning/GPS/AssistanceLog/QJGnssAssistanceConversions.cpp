#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantRecords.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLocation.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Heron/QJLogTimeStamps.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cmath>

using namespace QJP::LogEntry::PublicData;

namespace {
// The legacy log's readers tell its lines apart by the writing function's signature: the platform-absolute
// converter's lines keep the one its readers know, whatever this compiler would spell.
constexpr const char* kPVAbsoluteSignature = "bool QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(const "
                                             "PVAbsoluteTime &, QJP::LogEntry::PublicData::TimeStamp *)";

// The assistance log's words for a failed conversion, at error level on the GNSS channel, under the
// signature of the converter that failed.
auto reportTo(double time, const char* signature) {
    return [time, signature](QJLogTimeStampFailure failure) {
        switch (failure) {
        case QJLogTimeStampFailure::kRefused:
            SATD_LOG_FOR(signature, kPVLogTypeError, 0,
                         "Mach absolute time cannot be negative or infinite: %lf", time);
            break;
        case QJLogTimeStampFailure::kToMachAbsolute:
            SATD_LOG_FOR(signature, kPVLogTypeError, 0,
                         "PV absolute to mach absolute time conversion failed");
            break;
        case QJLogTimeStampFailure::kToMachContinuous:
            SATD_LOG_FOR(signature, kPVLogTypeError, 0,
                         "Mach absolute to mach continuous time conversion failed");
            break;
        case QJLogTimeStampFailure::kToPVAbsolute:
            SATD_LOG_FOR(signature, kPVLogTypeError, 0,
                         "Mach absolute to pv absolute time conversion failed");
            break;
        }
    };
}
} // namespace

bool QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(const PVAbsoluteTime& time, TimeStamp* stamp) {
    if (!stamp) {
        SATD_LOG_FOR(kPVAbsoluteSignature, kPVLogTypeError, 0, "pTimeStamp,Invalid pointer");
        return false;
    }
    return QJFillLogTimeStampFromPVAbsolute(time, *stamp, reportTo(time, kPVAbsoluteSignature));
}

bool QJGnssAssistanceConvertMachAbsoluteTimeToProtobuf(const double& machAbsolute, TimeStamp* stamp) {
    if (!stamp) {
        SATD_LOG_FOR(__PRETTY_FUNCTION__, kPVLogTypeError, 0, "pTimeStamp,Invalid pointer");
        return false;
    }
    return QJFillLogTimeStampFromMachAbsolute(machAbsolute, *stamp,
                                              reportTo(machAbsolute, __PRETTY_FUNCTION__));
}

namespace {
// A record's time: absent again when it cannot be told on all three clocks.
template <class Record> void setApplicableTime(Record& record, PVAbsoluteTime time) {
    if (!QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(time, record.mutable_applicable_time()))
        record.clear_applicable_time();
}
template <class Record> void setMachTime(Record& record, double machAbsolute) {
    if (!QJGnssAssistanceConvertMachAbsoluteTimeToProtobuf(machAbsolute, record.mutable_applicable_time()))
        record.clear_applicable_time();
}
// Whole metres; no previous fix (negative) or NaN gives 0, and a huge value stops at the type's limit.
uint32_t wholeMetres(double distance) {
    const double metres = std::isnan(distance) ? 0 : std::floor(distance);
    return metres <= 0 ? 0u : metres >= 4294967295.0 ? 4294967295u : uint32_t(metres);
}
// Sets an enum field only with a member of its enumeration (the generated setter asserts on others).
template <class Enum, class Set> void setIfMember(int value, bool (*isValid)(int), Set set) {
    if (isValid(value))
        set(Enum(value));
}
void setReliability(GPSsa& record, int reliability) {
    setIfMember<GPSsa_GpsReliabilityType>(reliability, GPSsa_GpsReliabilityType_IsValid,
                                          [&](auto v) { record.set_gps_reliability(v); });
}
// A null record is a caller's fault: logged under the converter's own signature, nothing written.
bool present(const void* record, const char* name, const char* signature) {
    if (!record)
        SATD_LOG_FOR(signature, kPVLogTypeFault, 0, "%{public}s,Invalid pointer", name);
    return record != nullptr;
}
#define QJ_PRESENT(record, name) present((record), (name), __PRETTY_FUNCTION__)
} // namespace

void QJGnssAssistanceConvertPerEpochDataToProtobuf(const GNSS::PerEpochData& epoch, const double& distance,
                                                   GPSsa* record) {
    if (!QJ_PRESENT(record, "pGPSsa"))
        return;
    setApplicableTime(*record, epoch.time.pvTime);
    record->set_latitude_deg(epoch.lat);
    record->set_longitude_deg(epoch.lon);
    record->set_horizontal_unc_m(epoch.hunc);
    record->set_speed_mps(epoch.speed);
    if (epoch.courseValid) {
        record->set_course_deg(epoch.course);
        record->set_course_unc_deg(epoch.courseUnc);
    }
    record->set_altitude_m(epoch.altitude - epoch.undulation);
    record->set_vertical_unc_m(epoch.vunc);
    record->set_distance_m(wholeMetres(distance));
    record->set_undulation_m(epoch.undulation);
    record->set_speed_unc_mps(epoch.speedUnc);
    record->set_horizontal_unc_semimajor_axis_m(epoch.semiMaj);
    record->set_horizontal_unc_semiminor_axis_m(epoch.semiMin);
    record->set_horizontal_unc_semimajor_azimuth_deg(epoch.semiMajAz);
    // The epoch's 0 is both "not set" and "not reported": unknown. Its real values count from 1 (very low)
    // like the daemon's scale, one below the record's.
    setReliability(*record, epoch.reliability == 0 ? 0 : epoch.reliability + 1);
    if (epoch.verticalSpeedValid) {
        record->set_vertical_speed_mps(epoch.verticalSpeed);
        record->set_vertical_speed_unc_mps(epoch.verticalSpeedUnc);
    }
}

void QJGnssAssistanceConvertGpsLocationToProtobuf(const QJGpsLocation& fix, const double& distance,
                                                  GPSsa* record) {
    if (!QJ_PRESENT(record, "pGPSsa"))
        return;
    const QJDaemonLocation& loc = fix.location;
    setApplicableTime(*record, QJCommonGpsTimeToPVTime(int(fix.week), int(fix.towMs)));
    record->set_latitude_deg(loc.coordinate.latitude);
    record->set_longitude_deg(loc.coordinate.longitude);
    record->set_horizontal_unc_m(loc.horizontalAccuracy);
    record->set_speed_mps(loc.speed);
    if (loc.course >= 0 && loc.courseAccuracy > 0) {
        record->set_course_deg(loc.course);
        record->set_course_unc_deg(loc.courseAccuracy);
    }
    record->set_altitude_m(loc.altitude);
    record->set_vertical_unc_m(loc.verticalAccuracy);
    record->set_distance_m(wholeMetres(distance));
    record->set_undulation_m(fix.undulation);
    record->set_speed_unc_mps(loc.speedAccuracy);
    record->set_horizontal_unc_semimajor_axis_m(fix.ellipseA);
    record->set_horizontal_unc_semiminor_axis_m(fix.ellipseB);
    record->set_horizontal_unc_semimajor_azimuth_deg(fix.ellipseAzimuth);
    setReliability(*record, fix.reliability + 1);
    record->set_vertical_speed_mps(fix.verticalSpeed);
    record->set_vertical_speed_unc_mps(fix.verticalSpeedAccuracy);
}

void QJGnssAssistanceConvertSpeedAssistanceToProtobuf(const QJGNSSPedometerAssistanceCommand& command,
                                                      SpeedAssistance* record) {
    if (!QJ_PRESENT(record, "pSpeedAssistance"))
        return;
    Speed* speed = record->mutable_horizontal_speed();
    setApplicableTime(*speed, command.validityTime);
    speed->set_speed_mps(command.speed);
    speed->set_speed_unc_mps(command.uncertainty);
}

void QJGnssAssistanceConvertSpeedConstraintToProtobuf(
    const QJGNSSPedometerConstraintAssistanceCommand& command, SpeedConstraint* record) {
    if (!QJ_PRESENT(record, "pSpeedConstraint"))
        return;
    setApplicableTime(*record, command.validityTime);
    record->set_duration_validity_s(command.duration);
    record->set_user_speed_lower_bound_mps(command.minSpeed);
    record->set_user_speed_upper_bound_mps(command.maxSpeed);
}

void QJConvertAccelSamplesToProtobuf(const QJAccelerometer::Sample* samples, size_t count,
                                     AccelMeasurement* record) {
    if (!QJ_PRESENT(record, "pAccelMeasurement") || !samples)
        return;
    constexpr float kMinusGravity = -9.80665f;
    for (size_t i = 0; i < count; ++i) {
        AccelSample* entry = record->add_sample();
        setMachTime(*entry, samples[i].timestamp);
        const auto& a = samples[i].acceleration;
        entry->set_x_mps2(float(a.x) * kMinusGravity);
        entry->set_y_mps2(float(a.y) * kMinusGravity);
        entry->set_z_mps2(float(a.z) * kMinusGravity);
    }
}

void QJConvertGyroSamplesToProtobuf(const QJGyro::Sample* samples, size_t count, GyroMeasurement* record) {
    if (!QJ_PRESENT(record, "pGyroMeasurement") || !samples)
        return;
    constexpr float kRadiansPerDegree = 0.017453292f;
    for (size_t i = 0; i < count; ++i) {
        GyroSample* entry = record->add_sample();
        setMachTime(*entry, samples[i].timestamp);
        const auto& r = samples[i].rotationRate;
        entry->set_x_radps(float(r.x) * kRadiansPerDegree);
        entry->set_y_radps(float(r.y) * kRadiansPerDegree);
        entry->set_z_radps(float(r.z) * kRadiansPerDegree);
    }
}

void QJConvertPressureSamplesToProtobuf(const QJPressure::Sample* samples, size_t count,
                                        BaroMeasurement* record) {
    if (!QJ_PRESENT(record, "pBaroMeasurement") || !samples)
        return;
    for (size_t i = 0; i < count; ++i) {
        BaroSample* entry = record->add_sample();
        setMachTime(*entry, samples[i].timestamp);
        entry->set_pressure_hpa(double(samples[i].pressure * 10.0f));
    }
}

void QJGnssAssistanceConvertLocationToProtobuf(const QJDaemonLocation& location, const int& reliability,
                                               const bool& hasAltitude, const double& altitudeWgs84,
                                               const double& verticalUnc, PositionAssistance* record) {
    if (!QJ_PRESENT(record, "pPositionAssistance"))
        return;
    setApplicableTime(*record, location.timestamp);
    record->set_latitude_deg(location.coordinate.latitude);
    record->set_longitude_deg(location.coordinate.longitude);
    if (hasAltitude) {
        record->set_altitude_wgs84_m(altitudeWgs84);
        record->set_vertical_unc_m(verticalUnc);
    }
    constexpr double kSqrt2 = 1.4142135623730951;
    const double semiAxis = location.horizontalAccuracy / kSqrt2;
    record->set_horizontal_unc_semimajor_m(semiAxis);
    record->set_horizontal_orientation_semimajor_deg(0.0);
    record->set_horizontal_unc_semiminor_m(semiAxis);
    setIfMember<PositionAssistance_ReliabilityType>(reliability + 1,
                                                    PositionAssistance_ReliabilityType_IsValid,
                                                    [&](auto v) { record->set_reliability(v); });
}

void QJGnssAssistanceConvertSignalEnvironmentToProtobuf(const int& type, SignalEnvironment* record) {
    if (!QJ_PRESENT(record, "pSignalEnvironment"))
        return;
    setMachTime(*record, QJCommonGetMachAbsoluteTimeSeconds());
    setIfMember<SignalEnvironment_SignalEnvironmentType>(type,
                                                         SignalEnvironment_SignalEnvironmentType_IsValid,
                                                         [&](auto v) { record->set_signal_environment(v); });
}

void QJGnssAssistanceConvertDemToProtobuf(const QJDaemonLocation& terrain, const double& undulation,
                                          DigitalElevationModel* record) {
    if (!QJ_PRESENT(record, "pDigitalElevationModel"))
        return;
    setApplicableTime(*record, terrain.timestamp);
    record->set_altitude_wgs84_m(terrain.altitude + undulation);
    record->set_altitude_wgs84_unc_m(terrain.verticalAccuracy);
}

void QJGnssAssistanceConvertDemAtMachTimeToProtobuf(const QJDaemonLocation& terrain, const double& undulation,
                                                    const double& machAbsolute,
                                                    DigitalElevationModel* record) {
    if (!QJ_PRESENT(record, "pDigitalElevationModel"))
        return;
    setMachTime(*record, machAbsolute);
    record->set_altitude_wgs84_m(terrain.altitude + undulation);
    record->set_altitude_wgs84_unc_m(terrain.verticalAccuracy);
}

void QJGnssAssistanceConvertMachTimeOffsetToProtobuf(const double& meanMach, const double& gpsMinusMach,
                                                     const double& uncertaintyMs, MachTimeOffset* record) {
    if (!QJ_PRESENT(record, "pMachTimeOffset"))
        return;
    record->set_applicable_mach_absolute_time_s(meanMach);
    record->set_gps_pv_absolute_time_minus_mach_absolute_time_s(gpsMinusMach);
    record->set_time_unc_s(uncertaintyMs / 1000.0);
}

void QJGnssAssistanceConvertDirectionOfTravelToProtobuf(
    const QJGpsAssistant_Type::DirectionOfTravelAssistance& dot, const PVAbsoluteTime& time,
    MapVector* record) {
    if (!QJ_PRESENT(record, "pMapVector"))
        return;
    setApplicableTime(*record, time);
    record->set_segment_start_latitude_deg(dot.segmentStartLatitude);
    record->set_segment_start_longitude_deg(dot.segmentStartLongitude);
    record->set_segment_azimuth_deg(dot.azimuth);
    record->set_segment_length_m(dot.segmentLength);
    record->set_segment_width_m(dot.width);
    record->set_segment_is_one_way(dot.isOneWay);
    record->set_segment_is_rail_way(dot.isRailWay);
    record->set_segment_is_tunnel(dot.isTunnel);
    record->set_segment_is_bridge(dot.isBridge);
}

void QJGnssAssistanceConvertMotionStateToProtobuf(const QJMotionActivity& activity, const double& machTime,
                                                  const int& motionState, const int& dominantMode,
                                                  MotionActivityContext* record) {
    if (!QJ_PRESENT(record, "pMotionActivityContext"))
        return;
    ActivityContext* context = record->mutable_activity_context();
    setMachTime(*context, machTime);
    setIfMember<ActivityContext_MotionStateType>(motionState, ActivityContext_MotionStateType_IsValid,
                                                 [&](auto v) { context->set_motion_state(v); });
    const int confidence = int(activity.confidence) + 1;
    setIfMember<ActivityContext_ConfidenceType>(confidence, ActivityContext_ConfidenceType_IsValid,
                                                [&](auto v) {
                                                    context->set_motion_state_confidence(v);
                                                    context->set_dominant_motion_mode_confidence(v);
                                                });
    setIfMember<ActivityContext_DominantMotionModeType>(
        dominantMode, ActivityContext_DominantMotionModeType_IsValid,
        [&](auto v) { context->set_dominant_motion_mode(v); });
    MountState* mount = record->mutable_mount_state();
    setMachTime(*mount, machTime);
    setIfMember<MountState_MountStateType>(int(activity.mountedState) + 1, MountState_MountStateType_IsValid,
                                           [&](auto v) { mount->set_mount_state(v); });
    setIfMember<MountState_ConfidenceType>(int(activity.mountedConfidence) + 1,
                                           MountState_ConfidenceType_IsValid,
                                           [&](auto v) { mount->set_mount_state_confidence(v); });
}

namespace {
// Frozen and static, in a vehicle or not, are the two states at rest; every kind of motion below moves.
bool inVehicle(const QJMotionActivity& a) {
    return a.type == QJMotionActivity::kTypeInVehicleFrozen ||
           a.type == QJMotionActivity::kTypeInVehicleStatic;
}
} // namespace

int QJGnssAssistanceMotionStateOf(const QJMotionActivity& activity) {
    using A = QJMotionActivity;
    switch (activity.type) {
    case A::kTypeFrozen:
    case A::kTypeInVehicleFrozen:
        return ActivityContext_MotionStateType_MS_FROZEN;
    case A::kTypeStatic:
    case A::kTypeInVehicleStatic:
        return ActivityContext_MotionStateType_MS_NOT_MOVING;
    case A::kTypeUnknown:
        return ActivityContext_MotionStateType_MS_UNKNOWN;
    default:
        return QJGnssAssistanceDominantMotionModeOf(activity) ==
                       ActivityContext_DominantMotionModeType_DM_UNKNOWN
                   ? ActivityContext_MotionStateType_MS_UNKNOWN
                   : ActivityContext_MotionStateType_MS_MOVING;
    }
}

int QJGnssAssistanceDominantMotionModeOf(const QJMotionActivity& activity) {
    using A = QJMotionActivity;
    // Walking and driving count as such only when the classifier is at least fairly sure.
    const bool sure =
        activity.confidence == A::kConfidenceMedium || activity.confidence == A::kConfidenceHigh;
    if (inVehicle(activity))
        return ActivityContext_DominantMotionModeType_DM_DRIVING;
    switch (activity.type) {
    case A::kTypeMoving:
    case A::kTypeSemiStationary:
    case A::kTypeMovingCoarse:
    case A::kTypeWalkingSlow:
        return ActivityContext_DominantMotionModeType_DM_MOVING;
    case A::kTypeWalking:
        return sure ? ActivityContext_DominantMotionModeType_DM_WALKING
                    : ActivityContext_DominantMotionModeType_DM_MOVING;
    case A::kTypeDriving:
    case A::kTypeVehicularInHand:
    case A::kTypeDrivingOther:
        return sure ? ActivityContext_DominantMotionModeType_DM_DRIVING
                    : ActivityContext_DominantMotionModeType_DM_MOVING;
    case A::kTypeCycling:
        return ActivityContext_DominantMotionModeType_DM_CYCLING;
    case A::kTypeRunning:
        return ActivityContext_DominantMotionModeType_DM_RUNNING;
    case A::kTypeSwimming:
        return ActivityContext_DominantMotionModeType_DM_SWIMMING;
    case A::kTypeOutdoorWheelchair:
    case A::kTypePushingWheelchair:
        return ActivityContext_DominantMotionModeType_DM_WHEELCHAIR;
    default:
        return ActivityContext_DominantMotionModeType_DM_UNKNOWN;
    }
}

void QJGnssAssistanceConvertTurnStateToProtobuf(const double& machTime, const int& motionState,
                                                TurnStateAssistance* record) {
    if (!QJ_PRESENT(record, "pTurnStateAssistance"))
        return;
    setMachTime(*record, machTime);
    const bool still = motionState == ActivityContext_MotionStateType_MS_FROZEN ||
                       motionState == ActivityContext_MotionStateType_MS_NOT_MOVING;
    record->set_device_turn_state(still ? TurnStateAssistance_TurnStateType_TS_NOT_TURNING
                                        : TurnStateAssistance_TurnStateType_TS_UNKNOWN);
}
