#pragma once
// QJGnssAssistanceSerializer: the process-wide GNSS assistance log, a file of length-prefixed log entries
// ("gnss-assistance_<serial>_<UTC time>.bin" in the crash-log directory), one record for each bit of
// assistance handed to the GNSS receiver. Off unless "LogGnssAssistance" is 1; every writer asks isEnabled()
// before it builds a record. "GnssAssistanceLoggingLevel" (0 or 1) tells the sensor writers how much to log.
// Any thread (the base serializes the writes).
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceRecords.h"
#include "Daemon/Positioning/Heron/QJProtobufSerializer.h"

#include <cstdint>
#include <string>

class QJGnssAssistanceSerializer : public QJProtobufSerializer {
public:
    // The process-wide log, made on first use; a test may put one of its own in its place (null: back to
    // the process-wide one), since the settings are read only when a log is made.
    static QJGnssAssistanceSerializer& instance();
    static void setInstanceForTesting(QJGnssAssistanceSerializer* serializer);

    // Reads the two settings; tests make their own with a name of their own.
    explicit QJGnssAssistanceSerializer(const std::string& name);

    bool isLoggingLevelZero() const { return fLoggingLevel == 0; }
    bool isLoggingLevelOne() const { return fLoggingLevel == 1; }

    // Each wraps a copy of the record in a time-stamped log entry and writes it; false when not written.
    bool logGPSsa(const QJP::LogEntry::PublicData::GPSsa& record);
    bool logSpeedAssistance(const QJP::LogEntry::PublicData::SpeedAssistance& record);
    bool logSpeedConstraint(const QJP::LogEntry::PublicData::SpeedConstraint& record);
    bool logAccelMeasurement(const QJP::LogEntry::PublicData::AccelMeasurement& record);
    bool logGyroMeasurement(const QJP::LogEntry::PublicData::GyroMeasurement& record);
    bool logBaroMeasurement(const QJP::LogEntry::PublicData::BaroMeasurement& record);
    bool logSignalEnvironment(const QJP::LogEntry::PublicData::SignalEnvironment& record);
    bool logPositionAssistance(const QJP::LogEntry::PublicData::PositionAssistance& record);
    bool logDigitalElevationModel(const QJP::LogEntry::PublicData::DigitalElevationModel& record);
    bool logMachTimeOffset(const QJP::LogEntry::PublicData::MachTimeOffset& record);
    bool logMapVector(const QJP::LogEntry::PublicData::MapVector& record);
    bool logMotionActivityContext(const QJP::LogEntry::PublicData::MotionActivityContext& record);
    bool logTurnStateAssistance(const QJP::LogEntry::PublicData::TurnStateAssistance& record);

private:
    uint32_t fLoggingLevel = 0;
};
