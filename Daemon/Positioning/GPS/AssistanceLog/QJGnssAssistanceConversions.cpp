#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"

#include "Daemon/Core/Utilities/QJUtils.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"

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

namespace {
// A record's time: absent again when it cannot be told on all three clocks.
template <class Record> void setApplicableTime(Record& record, PVAbsoluteTime time) {
    if (!QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(time, record.mutable_applicable_time()))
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
    // Whole metres; no previous fix (negative) or NaN gives 0, and a huge value stops at the type's limit.
    const double metres = std::isnan(distance) ? 0 : std::floor(distance);
    record->set_distance_m(metres <= 0 ? 0u : metres >= 4294967295.0 ? 4294967295u : uint32_t(metres));
    record->set_undulation_m(epoch.undulation);
    record->set_speed_unc_mps(epoch.speedUnc);
    record->set_horizontal_unc_semimajor_axis_m(epoch.semiMaj);
    record->set_horizontal_unc_semiminor_axis_m(epoch.semiMin);
    record->set_horizontal_unc_semimajor_azimuth_deg(epoch.semiMajAz);
    // The daemon counts reliability from 0 (not set), the record from 0 (unknown) then 1 (not set).
    const int reliability = epoch.reliability + 1;
    if (GPSsa_GpsReliabilityType_IsValid(reliability))
        record->set_gps_reliability(GPSsa_GpsReliabilityType(reliability));
    if (epoch.verticalSpeedValid) {
        record->set_vertical_speed_mps(epoch.verticalSpeed);
        record->set_vertical_speed_unc_mps(epoch.verticalSpeedUnc);
    }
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
