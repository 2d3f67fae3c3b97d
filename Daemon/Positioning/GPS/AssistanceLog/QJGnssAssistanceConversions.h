#pragma once
// The GNSS assistance log's records filled from the daemon's own: a GNSS epoch as a GPSsa fix record, the
// pedometer's speed and speed-constraint commands, the baseband controllers' assistance (sensor batches,
// positions, terrain altitudes, signal environment, time pulses, motion and map assistance), and a time on
// the log's three clocks. Plain functions, any thread; a null record is ignored.
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceRecords.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

#include <cstddef>

namespace GNSS {
struct PerEpochData;
}
struct QJDaemonLocation;
struct QJGpsLocation;
struct QJMotionActivity;
struct QJGNSSPedometerAssistanceCommand;
struct QJGNSSPedometerConstraintAssistanceCommand;

// True only when all three clocks were set; a failed conversion is logged.
bool QJGnssAssistanceConvertPVAbsoluteTimeToProtobuf(const PVAbsoluteTime& time,
                                                     QJP::LogEntry::PublicData::TimeStamp* stamp);
// The same from a mach absolute time (seconds), the clock of the sensor samples.
bool QJGnssAssistanceConvertMachAbsoluteTimeToProtobuf(double machAbsolute,
                                                       QJP::LogEntry::PublicData::TimeStamp* stamp);
// distance: metres from the previous fix (negative: none).
void QJGnssAssistanceConvertPerEpochDataToProtobuf(const GNSS::PerEpochData& epoch, const double& distance,
                                                   QJP::LogEntry::PublicData::GPSsa* record);
// A baseband controller's fix: its GPS week and time of week, distance as above.
void QJGnssAssistanceConvertGpsLocationToProtobuf(const QJGpsLocation& fix, double distance,
                                                  QJP::LogEntry::PublicData::GPSsa* record);
void QJGnssAssistanceConvertSpeedAssistanceToProtobuf(const QJGNSSPedometerAssistanceCommand& command,
                                                      QJP::LogEntry::PublicData::SpeedAssistance* record);
void QJGnssAssistanceConvertSpeedConstraintToProtobuf(
    const QJGNSSPedometerConstraintAssistanceCommand& command,
    QJP::LogEntry::PublicData::SpeedConstraint* record);

// Sensor batches in delivery order: acceleration from g to m/s^2 with the sign turned, rotation rate from
// degrees to radians per second, pressure in kPa and temperature in degrees Celsius as they come.
void QJConvertAccelSamplesToProtobuf(const QJAccelerometer::Sample* samples, size_t count,
                                     QJP::LogEntry::PublicData::AccelMeasurement* record);
void QJConvertGyroSamplesToProtobuf(const QJGyro::Sample* samples, size_t count,
                                    QJP::LogEntry::PublicData::GyroMeasurement* record);
void QJConvertPressureSamplesToProtobuf(const QJPressure::Sample* samples, size_t count,
                                        QJP::LogEntry::PublicData::BaroMeasurement* record);
// An injected position (its own time, sea-level altitude) and the reliability sent with it.
void QJGnssAssistanceConvertLocationToProtobuf(const QJDaemonLocation& location, int reliability,
                                               QJP::LogEntry::PublicData::PositionAssistance* record);
// The signal environment told to the engine now.
void QJGnssAssistanceConvertSignalEnvironmentToProtobuf(int type,
                                                        QJP::LogEntry::PublicData::SignalEnvironment* record);
// A terrain altitude fed as an altitude-only position: the location's time, altitude and vertical
// uncertainty, the altitude above the ellipsoid with the undulation added.
void QJGnssAssistanceConvertDemToProtobuf(const QJDaemonLocation& location, double undulation,
                                          int verticalReliability,
                                          QJP::LogEntry::PublicData::DigitalElevationModel* record);
// meanMach and the offset in seconds, the uncertainty in milliseconds (stored in seconds).
void QJGnssAssistanceConvertMachTimeOffsetToProtobuf(double meanMach, double bbMinusMach,
                                                     double uncertaintyMs,
                                                     QJP::LogEntry::PublicData::MachTimeOffset* record);
// A direction of travel at its absolute time.
void QJGnssAssistanceConvertMapVectorToProtobuf(PVAbsoluteTime time, double course, double courseUnc,
                                                double roadWidth, double length, int reliability,
                                                QJP::LogEntry::PublicData::MapVector* record);
// The activity in the log's motion codes (type: 4 still, 0 moving, 5 vehicle, 6 cycling, 8 running;
// confidence 1 frozen, 2 static, 3 moving, 0 unknown), stamped now.
void QJGnssAssistanceConvertMotionActivityToProtobuf(
    const QJMotionActivity& activity, QJP::LogEntry::PublicData::MotionActivityContext* record);
void QJGnssAssistanceConvertTurnStateToProtobuf(int turnState,
                                                QJP::LogEntry::PublicData::TurnStateAssistance* record);
