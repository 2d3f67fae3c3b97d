#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJUtils.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLocation.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cmath>

using namespace QJP::LogEntry::PublicData;

bool QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(const PVAbsoluteTime& time, TimeStamp* stamp) {
    if (!stamp) {
        SATD_LOG_ERROR("pTimeStamp,Invalid pointer");
        return false;
    }
    stamp->set_pv_absolute_time_s(time);
    double mach = -1.0;
    bool ok = QJUtils::convertPVAbsoluteToMachAbsolute_RealTime(time, mach);
    if (ok) {
        stamp->set_mach_absolute_time_s(mach);
    } else {
        SATD_LOG_ERROR("PV absolute to mach absolute time conversion failed");
        mach = -1.0;
    }
    double continuous = 0;
    if (!QJUtils::convertMachAbsoluteToMachContinuous_RealTime(mach, continuous)) {
        SATD_LOG_ERROR("Mach absolute to mach continuous time conversion failed");
        return false;
    }
    stamp->set_mach_continuous_time_s(continuous);
    return ok;
}

bool QJGnssAssistanceConvertMachAbsoluteTimeToProtobuf(double machAbsolute, TimeStamp* stamp) {
    if (!stamp)
        return false;
    double absolute = 0, continuous = 0;
    if (!QJUtils::convertMachAbsoluteToPVAbsolute_RealTime(machAbsolute, absolute) ||
        !QJUtils::convertMachAbsoluteToMachContinuous_RealTime(machAbsolute, continuous)) {
        SATD_LOG_ERROR("Mach absolute time conversion failed");
        return false;
    }
    stamp->set_pv_absolute_time_s(absolute);
    stamp->set_mach_absolute_time_s(machAbsolute);
    stamp->set_mach_continuous_time_s(continuous);
    return true;
}

namespace {
// A record's time: absent again when it cannot be told on all three clocks.
template <class Record> void setApplicableTime(Record& record, PVAbsoluteTime time) {
    if (!QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(time, record.mutable_applicable_time()))
        record.clear_applicable_time();
}
// Whole metres; no previous fix (negative) or NaN gives 0, and a huge value stops at the type's limit.
uint32_t wholeMetres(double distance) {
    const double metres = std::isnan(distance) ? 0 : std::floor(distance);
    return metres <= 0 ? 0u : metres >= 4294967295.0 ? 4294967295u : uint32_t(metres);
}
// The daemon counts reliability from 0 (not set), the record from 0 (unknown) then 1 (not set).
void setReliability(GPSsa& record, int32_t daemonReliability) {
    const int reliability = daemonReliability + 1;
    if (GPSsa_GpsReliabilityType_IsValid(reliability))
        record.set_gps_reliability(GPSsa_GpsReliabilityType(reliability));
}
template <class Record> void setMachTime(Record& record, double machAbsolute) {
    if (!QJGnssAssistanceConvertMachAbsoluteTimeToProtobuf(machAbsolute, record.mutable_applicable_time()))
        record.clear_applicable_time();
}
} // namespace

void QJGnssAssistanceConvertPerEpochDataToProtobuf(const GNSS::PerEpochData& epoch, const double& distance,
                                                   GPSsa* record) {
    if (!record)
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
    setReliability(*record, epoch.reliability);
    if (epoch.verticalSpeedValid) {
        record->set_vertical_speed_mps(epoch.verticalSpeed);
        record->set_vertical_speed_unc_mps(epoch.verticalSpeedUnc);
    }
}

void QJGnssAssistanceConvertGpsLocationToProtobuf(const QJGpsLocation& fix, double distance, GPSsa* record) {
    if (!record)
        return;
    const QJDaemonLocation& loc = fix.location;
    if (fix.week != 0)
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
    setReliability(*record, fix.reliability);
    record->set_vertical_speed_mps(fix.verticalSpeed);
    record->set_vertical_speed_unc_mps(fix.verticalSpeedAccuracy);
}

void QJGnssAssistanceConvertSpeedAssistanceToProtobuf(const QJGNSSPedometerAssistanceCommand& command,
                                                      SpeedAssistance* record) {
    if (!record)
        return;
    Speed* speed = record->mutable_horizontal_speed();
    setApplicableTime(*speed, command.validityTime);
    speed->set_speed_mps(command.speed);
    speed->set_speed_unc_mps(command.uncertainty);
}

void QJGnssAssistanceConvertSpeedConstraintToProtobuf(
    const QJGNSSPedometerConstraintAssistanceCommand& command, SpeedConstraint* record) {
    if (!record)
        return;
    setApplicableTime(*record, command.validityTime);
    record->set_duration_validity_s(command.duration);
    record->set_user_speed_lower_bound_mps(command.minSpeed);
    record->set_user_speed_upper_bound_mps(command.maxSpeed);
}

void QJConvertAccelSamplesToProtobuf(const QJAccelerometer::Sample* samples, size_t count,
                                     AccelMeasurement* record) {
    if (!record || !samples)
        return;
    constexpr double kGravity = 9.80665;
    for (size_t i = 0; i < count; ++i) {
        AccelSample* entry = record->add_sample();
        setMachTime(*entry, samples[i].timestamp);
        const auto& a = samples[i].acceleration;
        entry->set_x_mps2(float(-a.x * kGravity));
        entry->set_y_mps2(float(-a.y * kGravity));
        entry->set_z_mps2(float(-a.z * kGravity));
    }
}

void QJConvertGyroSamplesToProtobuf(const QJGyro::Sample* samples, size_t count, GyroMeasurement* record) {
    if (!record || !samples)
        return;
    constexpr double kRadiansPerDegree = M_PI / 180.0;
    for (size_t i = 0; i < count; ++i) {
        GyroSample* entry = record->add_sample();
        setMachTime(*entry, samples[i].timestamp);
        const auto& r = samples[i].rotationRate;
        entry->set_x_radps(float(r.x * kRadiansPerDegree));
        entry->set_y_radps(float(r.y * kRadiansPerDegree));
        entry->set_z_radps(float(r.z * kRadiansPerDegree));
    }
}

void QJConvertPressureSamplesToProtobuf(const QJPressure::Sample* samples, size_t count,
                                        BaroMeasurement* record) {
    if (!record || !samples)
        return;
    for (size_t i = 0; i < count; ++i) {
        BaroSample* entry = record->add_sample();
        setMachTime(*entry, samples[i].timestamp);
        entry->set_pressure_kpa(samples[i].pressure);
        entry->set_temperature_c(samples[i].temperature);
    }
}

void QJGnssAssistanceConvertLocationToProtobuf(const QJDaemonLocation& location, int reliability,
                                               PositionAssistance* record) {
    if (!record)
        return;
    setApplicableTime(*record, location.timestamp);
    record->set_latitude_deg(location.coordinate.latitude);
    record->set_longitude_deg(location.coordinate.longitude);
    record->set_altitude_m(location.altitude);
    record->set_horizontal_unc_m(location.horizontalAccuracy);
    record->set_vertical_unc_m(location.verticalAccuracy);
    record->set_reliability(reliability);
}

void QJGnssAssistanceConvertSignalEnvironmentToProtobuf(int type, SignalEnvironment* record) {
    if (!record)
        return;
    setApplicableTime(*record, PVAbsoluteTimeGetCurrent());
    record->set_signal_environment_type(type);
}

void QJGnssAssistanceConvertDemToProtobuf(const QJDaemonLocation& location, double undulation,
                                          int verticalReliability, DigitalElevationModel* record) {
    if (!record)
        return;
    setApplicableTime(*record, location.timestamp);
    record->set_altitude_m(location.altitude);
    record->set_altitude_wgs84_m(location.altitude + undulation);
    record->set_vertical_unc_m(location.verticalAccuracy);
    record->set_vertical_reliability(verticalReliability);
}

void QJGnssAssistanceConvertMachTimeOffsetToProtobuf(double meanMach, double bbMinusMach,
                                                     double uncertaintyMs, MachTimeOffset* record) {
    if (!record)
        return;
    record->set_mean_mach_time_s(meanMach);
    record->set_bb_minus_mach_time_s(bbMinusMach);
    record->set_time_unc_s(uncertaintyMs / 1000.0);
}

void QJGnssAssistanceConvertMapVectorToProtobuf(PVAbsoluteTime time, double course, double courseUnc,
                                                double roadWidth, double length, int reliability,
                                                MapVector* record) {
    if (!record)
        return;
    setApplicableTime(*record, time);
    record->set_course_deg(course);
    record->set_course_unc_deg(courseUnc);
    record->set_road_width_m(roadWidth);
    record->set_length_m(length);
    record->set_reliability(reliability);
}

void QJGnssAssistanceConvertMotionActivityToProtobuf(const QJMotionActivity& activity,
                                                     MotionActivityContext* record) {
    if (!record)
        return;
    using A = QJMotionActivity;
    const bool sure =
        activity.confidence == A::kConfidenceMedium || activity.confidence == A::kConfidenceHigh;
    int type = 0, confidence = 0;
    auto set = [&](int t, int c) { type = t, confidence = c; };
    switch (activity.type) {
    case A::kTypeFrozen:
        set(4, 1);
        break;
    case A::kTypeStatic:
        set(4, 2);
        break;
    case A::kTypeMoving:
    case A::kTypeSemiStationary:
    case A::kTypeMovingCoarse:
    case A::kTypeWalkingSlow:
        set(0, 3);
        break;
    case A::kTypeWalking:
        sure ? set(4, 3) : set(0, 3);
        break;
    case A::kTypeDriving:
    case A::kTypeVehicularInHand:
    case A::kTypeDrivingOther:
        sure ? set(5, 3) : set(0, 3);
        break;
    case A::kTypeCycling:
        set(6, 3);
        break;
    case A::kTypeRunning:
        set(8, 3);
        break;
    case A::kTypeInVehicleFrozen:
        set(5, 1);
        break;
    case A::kTypeInVehicleStatic:
        set(5, 2);
        break;
    default:
        break;
    }
    setApplicableTime(*record, PVAbsoluteTimeGetCurrent());
    record->set_motion_type(type);
    record->set_confidence(confidence);
}

void QJGnssAssistanceConvertTurnStateToProtobuf(int turnState, TurnStateAssistance* record) {
    if (!record)
        return;
    setApplicableTime(*record, PVAbsoluteTimeGetCurrent());
    record->set_turn_state(turnState);
}
