#pragma once
// The GNSS assistance log's records filled from the daemon's own: a GNSS epoch as a GPSsa fix record, the
// pedometer's speed and speed-constraint commands, and a platform absolute time on the log's three clocks.
// Plain functions, any thread.
#include "Platform/Time/PVTime.h"

namespace GNSS {
struct PerEpochData;
}
struct QJGNSSPedometerAssistanceCommand;
struct QJGNSSPedometerConstraintAssistanceCommand;
namespace QJP::LogEntry::PublicData {
class GPSsa;
class SpeedAssistance;
class SpeedConstraint;
class TimeStamp;
} // namespace QJP::LogEntry::PublicData

// True only when all three clocks were set; a failed conversion is logged.
bool QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(const PVAbsoluteTime& time,
                                                     QJP::LogEntry::PublicData::TimeStamp* stamp);
// distance: metres from the previous fix (negative: none).
void QJGnssAssistanceConvertPerEpochDataToProtobuf(const GNSS::PerEpochData& epoch, const double& distance,
                                                   QJP::LogEntry::PublicData::GPSsa* record);
void QJGnssAssistanceConvertSpeedAssistanceToProtobuf(const QJGNSSPedometerAssistanceCommand& command,
                                                      QJP::LogEntry::PublicData::SpeedAssistance* record);
void QJGnssAssistanceConvertSpeedConstraintToProtobuf(
    const QJGNSSPedometerConstraintAssistanceCommand& command,
    QJP::LogEntry::PublicData::SpeedConstraint* record);
