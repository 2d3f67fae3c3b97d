#pragma once
// The GNSS assistance log's records filled from the daemon's own: a time on the log's three clocks, a GNSS
// epoch or a baseband fix as a GPSsa fix record, the pedometer's speed and speed-constraint commands, and
// the controllers' assistance (sensor batches, positions, terrain altitudes, signal environment, time
// pulses, motion context, turn state and map vectors). Plain functions, any thread, no state. Each only
// sets fields (the caller passes a fresh message); a null message is logged and ignored. A time that
// cannot be told on all three clocks leaves applicable_time absent; the other fields are set all the same.
// A daemon value outside the field's enumeration leaves that field unset (it reads as the zero value).
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceRecords.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

#include <cstddef>

namespace GNSS {
struct PerEpochData;
}
namespace QJGpsAssistant_Type {
struct DirectionOfTravelAssistance;
}
struct QJDaemonLocation;
struct QJGpsLocation;
struct QJMotionActivity;
struct QJGNSSPedometerAssistanceCommand;
struct QJGNSSPedometerConstraintAssistanceCommand;

// The platform's absolute time, the mach absolute time derived from it and the continuous time from that;
// true only when all three were set. The input is stored as it is.
bool QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(const PVAbsoluteTime& time,
                                                     QJP::LogEntry::PublicData::TimeStamp* stamp);
// The same from a mach absolute time (seconds), the clock of samples and notifications; a negative,
// not-a-number or infinite time is refused (false, nothing set).
bool QJGnssAssistanceConvertMachAbsoluteTimeToProtobuf(const double& machAbsolute,
                                                       QJP::LogEntry::PublicData::TimeStamp* stamp);

// distance: metres from the previous fix, whole metres in the record (negative or NaN: 0; past 2^32 - 1:
// that). The epoch's reliability (0 not set or not reported, 1 very low .. 4 high) is recorded one up,
// 0 as GR_UNKNOWN; the fix's reliability one up in every case (0 is GR_NOT_SET).
void QJGnssAssistanceConvertPerEpochDataToProtobuf(const GNSS::PerEpochData& epoch, const double& distance,
                                                   QJP::LogEntry::PublicData::GPSsa* record);
void QJGnssAssistanceConvertGpsLocationToProtobuf(const QJGpsLocation& fix, const double& distance,
                                                  QJP::LogEntry::PublicData::GPSsa* record);
void QJGnssAssistanceConvertSpeedAssistanceToProtobuf(const QJGNSSPedometerAssistanceCommand& command,
                                                      QJP::LogEntry::PublicData::SpeedAssistance* record);
void QJGnssAssistanceConvertSpeedConstraintToProtobuf(
    const QJGNSSPedometerConstraintAssistanceCommand& command,
    QJP::LogEntry::PublicData::SpeedConstraint* record);

// Sensor batches, one element per sample in delivery order, each at its own mach time: acceleration in g
// times -9.80665, rotation rate in degrees per second times pi/180, pressure in kPa times 10 (hPa), all
// in single precision.
void QJConvertAccelSamplesToProtobuf(const QJAccelerometer::Sample* samples, size_t count,
                                     QJP::LogEntry::PublicData::AccelMeasurement* record);
void QJConvertGyroSamplesToProtobuf(const QJGyro::Sample* samples, size_t count,
                                    QJP::LogEntry::PublicData::GyroMeasurement* record);
void QJConvertPressureSamplesToProtobuf(const QJPressure::Sample* samples, size_t count,
                                        QJP::LogEntry::PublicData::BaroMeasurement* record);

// An assistance position at its own time: the horizontal accuracy as a circle (both semi-axes accuracy /
// sqrt 2, orientation 0), the altitude above the ellipsoid and its uncertainty only when hasAltitude, the
// reliability (0 not set .. 4 high) one up.
void QJGnssAssistanceConvertLocationToProtobuf(const QJDaemonLocation& location, const int& reliability,
                                               const bool& hasAltitude, const double& altitudeWgs84,
                                               const double& verticalUnc,
                                               QJP::LogEntry::PublicData::PositionAssistance* record);
// The position a baseband controller injects: the same record.
inline void
QJGnssAssistanceConvertEpiLocationToProtobuf(const QJDaemonLocation& location, const int& reliability,
                                             const bool& hasAltitude, const double& altitudeWgs84,
                                             const double& verticalUnc,
                                             QJP::LogEntry::PublicData::PositionAssistance* record) {
    QJGnssAssistanceConvertLocationToProtobuf(location, reliability, hasAltitude, altitudeWgs84, verticalUnc,
                                              record);
}
// The signal environment told to the engine now (the daemon's numbering; its foliage kind, 6, has no
// value in the record and leaves the field unset).
void QJGnssAssistanceConvertSignalEnvironmentToProtobuf(const int& type,
                                                        QJP::LogEntry::PublicData::SignalEnvironment* record);
// A terrain altitude for a fix: the fix's time, the model's sea-level altitude plus the undulation there,
// and the model's vertical uncertainty.
void QJGnssAssistanceConvertDemToProtobuf(const QJDaemonLocation& terrain, const double& undulation,
                                          QJP::LogEntry::PublicData::DigitalElevationModel* record);
// The same at a mach absolute time (a fix's own epoch stamp) in place of the fix's absolute time.
void QJGnssAssistanceConvertDemAtMachTimeToProtobuf(const QJDaemonLocation& terrain, const double& undulation,
                                                    const double& machAbsolute,
                                                    QJP::LogEntry::PublicData::DigitalElevationModel* record);
// meanMach: mach absolute seconds of the pulse; the GPS time (as absolute time) minus it, seconds; the
// uncertainty in milliseconds (stored in seconds).
void QJGnssAssistanceConvertMachTimeOffsetToProtobuf(const double& meanMach, const double& gpsMinusMach,
                                                     const double& uncertaintyMs,
                                                     QJP::LogEntry::PublicData::MachTimeOffset* record);
// A road segment from the map: its start, direction, length, width and the four flags, at time (the
// platform's absolute time; the assistant's record carries its own clock).
void QJGnssAssistanceConvertDirectionOfTravelToProtobuf(
    const QJGpsAssistant_Type::DirectionOfTravelAssistance& dot, const PVAbsoluteTime& time,
    QJP::LogEntry::PublicData::MapVector* record);
// One motion-state notification at machTime: motionState and dominantMode already in the record's numbering
// (QJGnssAssistanceMotionStateOf, QJGnssAssistanceDominantMotionModeOf); the activity's confidence (0 low ..
// 2 high), mounted state (0 not, 1 mounted) and mounted confidence one up.
void QJGnssAssistanceConvertMotionStateToProtobuf(const QJMotionActivity& activity, const double& machTime,
                                                  const int& motionState, const int& dominantMode,
                                                  QJP::LogEntry::PublicData::MotionActivityContext* record);
// The record's motion state (1 frozen, 2 not moving, 3 moving, 0 unknown) and dominant mode (3 moving,
// 4 walking, 5 driving, 6 cycling, 8 running, 18240 swimming, 90603 wheelchair, 0 unknown) of an activity.
int QJGnssAssistanceMotionStateOf(const QJMotionActivity& activity);
int QJGnssAssistanceDominantMotionModeOf(const QJMotionActivity& activity);
// Not turning when the motion state is frozen or not moving, otherwise unknown.
void QJGnssAssistanceConvertTurnStateToProtobuf(const double& machTime, const int& motionState,
                                                QJP::LogEntry::PublicData::TurnStateAssistance* record);
