#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Heron/QJHeronEventSerializer.h"
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"
#include "Shared/Logging/Legacy/QJLog.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {
std::atomic<QJGnssAssistanceSerializer*> sTestInstance{nullptr};
}

QJGnssAssistanceSerializer& QJGnssAssistanceSerializer::instance() {
    if (auto* replaced = sTestInstance.load())
        return *replaced;
    // Never destroyed (writers may outlive static destruction), but what it buffered is written out when
    // the process ends, or up to a buffer of records would be lost at every exit.
    static QJGnssAssistanceSerializer* serializer = [] {
        auto* log = new QJGnssAssistanceSerializer("gnss-assistance");
        std::atexit([] { serializer->flush(); });
        return log;
    }();
    return *serializer;
}

void QJGnssAssistanceSerializer::setInstanceForTesting(QJGnssAssistanceSerializer* serializer) {
    sTestInstance.store(serializer);
}

QJGnssAssistanceSerializer::QJGnssAssistanceSerializer(const std::string& name) {
    auto settings = QJDaemonSettings::instance();
    // A level that is there but no integer (1.5) is as invalid as 2; the line shows its whole part.
    int level = 0;
    if (settings && settings->contains("GnssAssistanceLoggingLevel")) {
        const bool read = settings->get("GnssAssistanceLoggingLevel", level);
        if (read && (level == 0 || level == 1))
            fLoggingLevel = uint32_t(level);
        else
            SATD_LOG_ERROR("QJGnssAssistanceSerializer - GnssAssistanceLoggingLevel,%d is invalid", level);
    }
    // Only a value that reads as exactly 1 turns the log on (1.4 does not).
    int log = 0;
    if (settings)
        settings->getExact("LogGnssAssistance", log);
    SATD_LOG("QJGnssAssistanceSerializer - LogGnssAssistance,%d", log);
    fEnabled = log == 1;
    if (log != 1)
        return;
    fPrefix = name;
    fDirectory = QJCommonGetCrashLogDirectory() + "/";
    // The directory exists only once something has been dumped there; without it nothing would be written.
    std::error_code error;
    std::filesystem::create_directories(fDirectory, error);
    if (error)
        SATD_LOG_ERROR("QJGnssAssistanceSerializer - cannot create %s", fDirectory.c_str());
    fFileName = getUniqueLogFileName(fPrefix);
    fSuffix = ".bin";
    SATD_LOG("QJGnssAssistanceSerializer - Recording gnss assistance data to %s",
             (fDirectory + fFileName + fSuffix).c_str());
    SATD_LOG("QJGnssAssistanceSerializer - GnssAssistanceLoggingLevel,%d", fLoggingLevel);
}

namespace {
template <class Set> bool writeAssistance(QJProtobufSerializer& serializer, Set set) {
    if (!serializer.isEnabled())
        return false;
    QJP::LogEntry::LogEntry entry;
    QJHeronEventSerializer::populateTimeStamp(*entry.mutable_event_record_time());
    set(*entry.mutable_public_data_capture()->mutable_gnss_assistance());
    return serializer.writeRecord(entry);
}
} // namespace

bool QJGnssAssistanceSerializer::logGPSsa(const QJP::LogEntry::PublicData::GPSsa& record) {
    return writeAssistance(*this, [&](auto& assistance) { *assistance.mutable_gpssa() = record; });
}

bool QJGnssAssistanceSerializer::logSpeedAssistance(
    const QJP::LogEntry::PublicData::SpeedAssistance& record) {
    return writeAssistance(*this, [&](auto& assistance) { *assistance.mutable_speed_assistance() = record; });
}

bool QJGnssAssistanceSerializer::logSpeedConstraint(
    const QJP::LogEntry::PublicData::SpeedConstraint& record) {
    return writeAssistance(*this, [&](auto& assistance) { *assistance.mutable_speed_constraint() = record; });
}

// The baseband controllers' records, one field of the entry each.
#define QJ_ASSISTANCE_LOG_CALL(Name, Field)                                                                  \
    bool QJGnssAssistanceSerializer::log##Name(const QJP::LogEntry::PublicData::Name& record) {              \
        return writeAssistance(*this, [&](auto& assistance) { *assistance.mutable_##Field() = record; });    \
    }
QJ_ASSISTANCE_LOG_CALL(AccelMeasurement, accel)
QJ_ASSISTANCE_LOG_CALL(GyroMeasurement, gyro)
QJ_ASSISTANCE_LOG_CALL(BaroMeasurement, baro)
QJ_ASSISTANCE_LOG_CALL(SignalEnvironment, signal_environment)
QJ_ASSISTANCE_LOG_CALL(PositionAssistance, position_assistance)
QJ_ASSISTANCE_LOG_CALL(DigitalElevationModel, dem)
QJ_ASSISTANCE_LOG_CALL(MachTimeOffset, mach_time_offset)
QJ_ASSISTANCE_LOG_CALL(MapVector, map_vector)
QJ_ASSISTANCE_LOG_CALL(MotionActivityContext, motion_activity_context)
QJ_ASSISTANCE_LOG_CALL(TurnStateAssistance, turn_state_assistance)
#undef QJ_ASSISTANCE_LOG_CALL
