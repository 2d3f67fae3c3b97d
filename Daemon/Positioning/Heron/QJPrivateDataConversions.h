#pragma once
// The positioning-event log's private messages filled from the daemon's records: a time on the three
// clocks, sensor samples, location fixes, motion activities and body metrics. Plain functions, any thread,
// no state; each sets every field it names (the caller passes a fresh message). A null message is logged
// and ignored. A daemon code outside the field's enumeration leaves that field unset.
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMagnetometer.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

// The mach absolute time now, in seconds, from a reading of the clocks that the wake tracking has seen: a
// wake is noticed at the first reading after it, so a time read on its own just before would count as
// before the wake and lose its two converted values, although it lies after it.
double QJHeronMachAbsoluteTimeNow();

namespace QJP::LogEntry::PrivateData {
class AccelSample;
class GyroSample;
class MagSample;
class BaroSample;
class TimeStamp;
class DaemonLocation;
class DaemonLocationPrivate;
class MotionActivity;
class BodyMetrics;
class StepCountEntry;
class MeasurementReportCallbackContents;
class Location;
class DirectionOfTravel;
class DigitalElevationModel;
class WorkoutUpdate;
class SvMeasurementUsage;
} // namespace QJP::LogEntry::PrivateData
namespace gnss {
struct MeasurementData;
struct SvMeasurementUsage;
} // namespace gnss
struct QJDaemonLocation;
struct QJDaemonLocationPrivate;
struct QJMotionActivity;
struct QJBodyMetrics;
struct QJStepCountEntry;
struct QJWorkoutUpdate;
namespace QJGpsAssistant_Type {
struct DirectionOfTravelAssistance;
}
namespace QJLocationProvider_Type {
struct NotificationData;
}

// A mach absolute time (seconds) and the continuous and absolute times derived from it; a negative,
// not-a-number or infinite time is refused (false, nothing set). True only when all three were set.
bool ConvertMachAbsoluteTimeToProtobuf(const double& machAbsolute,
                                       QJP::LogEntry::PrivateData::TimeStamp* stamp);
// An absolute time (stored as it is), the mach time derived from it and the continuous time from that.
bool ConvertPVAbsoluteTimeToProtobuf(const double& absolute, QJP::LogEntry::PrivateData::TimeStamp* stamp);

// Samples at their own mach time: acceleration in g times -9.80665 (m/s^2), rotation rate in degrees per
// second times pi/180 (rad/s), the magnetic field, pressure and temperature as they come.
void ConvertQJAccelerometerSampleToProtobuf(const QJAccelerometer::Sample& sample,
                                            QJP::LogEntry::PrivateData::AccelSample* message);
void ConvertQJGyroSampleToProtobuf(const QJGyro::Sample& sample,
                                   QJP::LogEntry::PrivateData::GyroSample* message);
void ConvertQJMagnetometerSampleToProtobuf(const QJMagnetometer::Sample& sample,
                                           QJP::LogEntry::PrivateData::MagSample* message);
void ConvertQJPressureSampleToProtobuf(const QJPressure::Sample& sample,
                                       QJP::LogEntry::PrivateData::BaroSample* message);

// Every field of the fix as the record holds it.
void ConvertQJDaemonLocationToProtobuf(const QJDaemonLocation& location,
                                       QJP::LogEntry::PrivateData::DaemonLocation* message);
// The daemon-only part of a fix; the match quality one up (the record counts from 0).
void ConvertQJDaemonLocationPrivateToProtobuf(const QJDaemonLocationPrivate& location,
                                              QJP::LogEntry::PrivateData::DaemonLocationPrivate* message);
// A location notification: its fix, the fix's daemon-only part and what the notification carries beside
// them (technology status, signal quality, vehicle speed, assistance-file time, motion detected, the
// location-derived speed). The receipt time and client number are the caller's.
void ConvertQJLocationProviderToProtobuf(const QJLocationProvider_Type::NotificationData& data,
                                         QJP::LogEntry::PrivateData::Location* message);
// The session's activity type (unset when it has no number in the record) and its start time.
void ConvertQJWorkoutUpdateToProtobuf(const QJWorkoutUpdate& update,
                                      QJP::LogEntry::PrivateData::WorkoutUpdate* message);
// A road segment from the map matcher at its time (the record's continuous time, told on the mach
// absolute clock as of now), every field but the speed.
void ConvertQJDirectionOfTravelAssistanceToProtobuf(
    const QJGpsAssistant_Type::DirectionOfTravelAssistance& dot,
    QJP::LogEntry::PrivateData::DirectionOfTravel* message);
// A terrain altitude (above the ellipsoid once offset is added), its uncertainty and the two slopes; the
// time and client are the caller's.
void ConvertQJDemAltitudeToProtobuf(const double& altitude, const double& uncertainty, const double& slope,
                                    const double& maxAbsSlope, const double& offset,
                                    QJP::LogEntry::PrivateData::DigitalElevationModel* message);
// Types as they are; confidences, mounted state and vehicle-exit state one up.
void ConvertQJMotionActivityToProtobuf(const QJMotionActivity& activity,
                                       QJP::LogEntry::PrivateData::MotionActivity* message);
// Gender and condition one up, the eight values as they are.
void ConvertQJBodyMetricsToProtobuf(const QJBodyMetrics& metrics,
                                    QJP::LogEntry::PrivateData::BodyMetrics* message);
// The entry's three times (absolute times in this daemon's record) on the three clocks; a time that
// cannot be converted leaves its message present and empty.
void ConvertQJStepCountEntryToProtobuf(const QJStepCountEntry& entry,
                                       QJP::LogEntry::PrivateData::StepCountEntry* message);
// One measurement report: its reception times, the receiver clock, one measurement per satellite signal,
// satellite information, band corrections and the time information that the GNSS code's validity tests
// pass (GnssMeasurementValidity.h). The daemon's codes take the record's numbering (mostly one up); a code
// without counterpart becomes the _UNSET value.
void ConvertQJGnssMeasurementToProtobuf(
    const gnss::MeasurementData& data,
    QJP::LogEntry::PrivateData::MeasurementReportCallbackContents* contents);
// The innovation always; the residual and final uncertainty only when the triple holds and they are finite.
void ConvertQJMeasurementUsageToProtobuf(const gnss::SvMeasurementUsage& usage,
                                         QJP::LogEntry::PrivateData::SvMeasurementUsage* message);
