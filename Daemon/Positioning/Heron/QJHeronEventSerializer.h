#pragma once
// QJHeronEventSerializer: records every input of the positioning engine (sensor samples, fixes, terrain
// heights, map vectors, ...) to the positioning-event log, "heron_input_<serial>_<time>.bin" in the daemon
// cache's directory, one record per event: its time stamp and a capture holding a copy of the event.
// One per process; the Heron controller writes from its silo, the base serializes writes.
#include "Daemon/Positioning/Heron/QJProtobufSerializer.h"

#include <functional>

namespace QJP::LogEntry {
class LogEntry_TimeStamp;
namespace PrivateData {
class Accel;
class Gyro;
class Baro;
class Location;
class MotionState;
class MotionStateObserver;
class Verbenametry;
class Timer;
class DigitalElevationModel;
class MapVector;
class SignalEnvironment;
class MeasurementReportCallbackContents;
class Magnetometer;
class StepCount;
} // namespace PrivateData
} // namespace QJP::LogEntry

class QJHeronEventSerializer : public QJProtobufSerializer {
public:
    static QJHeronEventSerializer& instance();
    explicit QJHeronEventSerializer(const std::string& prefix);

    void serializeAccel(const QJP::LogEntry::PrivateData::Accel& message);
    void serializeGyro(const QJP::LogEntry::PrivateData::Gyro& message);
    void serializeBaro(const QJP::LogEntry::PrivateData::Baro& message);
    void serializeLocation(const QJP::LogEntry::PrivateData::Location& message);
    void serializeMotionState(const QJP::LogEntry::PrivateData::MotionState& message);
    void serializeMotionStateObserver(const QJP::LogEntry::PrivateData::MotionStateObserver& message);
    void serializeVerbenametry(const QJP::LogEntry::PrivateData::Verbenametry& message);
    void serializeTimer(const QJP::LogEntry::PrivateData::Timer& message);
    void serializeDigitalElevationModel(const QJP::LogEntry::PrivateData::DigitalElevationModel& message);
    void serializeMapVector(const QJP::LogEntry::PrivateData::MapVector& message);
    void serializeSignalEnvironment(const QJP::LogEntry::PrivateData::SignalEnvironment& message);
    void
    serializeMeasurementReport(const QJP::LogEntry::PrivateData::MeasurementReportCallbackContents& message);
    void serializeMagnetometer(const QJP::LogEntry::PrivateData::Magnetometer& message);
    void serializeStepCount(const QJP::LogEntry::PrivateData::StepCount& message);

    // The three time values; false when a conversion failed (what could be computed is still set).
    static bool populateTimeStamp(QJP::LogEntry::LogEntry_TimeStamp& stamp);

    // Conversions from monotonic seconds (tests make them fail); null restores the clock's.
    using Conversion = std::function<bool(double monotonic, double& out)>;
    static void setConversionsForTesting(Conversion toContinuous, Conversion toAbsolute);
};
