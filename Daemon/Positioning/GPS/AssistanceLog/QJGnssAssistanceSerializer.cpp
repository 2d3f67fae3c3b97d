#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Heron/QJHeronEventSerializer.h"
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"
#include "Shared/Logging/Legacy/QJLog.h"

#include <filesystem>
#include <system_error>

QJGnssAssistanceSerializer& QJGnssAssistanceSerializer::instance() {
    static auto* serializer = new QJGnssAssistanceSerializer("gnss-assistance");
    return *serializer;
}

QJGnssAssistanceSerializer::QJGnssAssistanceSerializer(const std::string& name) {
    auto settings = QJDaemonSettings::instance();
    int level = 0;
    if (settings && settings->get("GnssAssistanceLoggingLevel", level)) {
        if (level == 0 || level == 1)
            fLoggingLevel = uint32_t(level);
        else
            SATD_LOG_ERROR("QJGnssAssistanceSerializer - GnssAssistanceLoggingLevel,%d is invalid", level);
    }
    int log = 0;
    if (settings)
        settings->get("LogGnssAssistance", log);
    SATD_LOG("QJGnssAssistanceSerializer - LogGnssAssistance,%d", log);
    setEnabled(log == 1);
    if (log != 1)
        return;
    fNamePrefix = name;
    fDirectory = QJCommonGetCrashLogDirectory() + "/";
    // The directory exists only once something has been dumped there; without it nothing would be written.
    std::error_code error;
    std::filesystem::create_directories(fDirectory, error);
    if (error)
        SATD_LOG_ERROR("QJGnssAssistanceSerializer - cannot create %s", fDirectory.c_str());
    fFileName = getUniqueLogFileName();
    fExtension = ".bin";
    SATD_LOG("QJGnssAssistanceSerializer - Recording gnss assistance data to %s",
             (fDirectory + fFileName + fExtension).c_str());
    SATD_LOG("QJGnssAssistanceSerializer - GnssAssistanceLoggingLevel,%d", fLoggingLevel);
}

namespace {
template <class Set> bool writeAssistance(QJProtobufSerializer& serializer, Set set) {
    if (!serializer.isEnabled())
        return false;
    QJP::LogEntry::LogEntry entry;
    QJHeronEventSerializer::populateTimeStamp(*entry.mutable_timestamp());
    set(*entry.mutable_public_data_capture()->mutable_gnss_assistance());
    return serializer.write(entry);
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
