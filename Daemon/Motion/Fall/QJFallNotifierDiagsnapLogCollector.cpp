/*
 * Packs the fall data into one diagnostic file. The caller's bit mask chooses the parts: an
 * encoded configuration record, the last event's statistics record, and raw copies of the log
 * files the other loggers left in the statistics directory. Each part goes through one destination
 * logger, which is flushed and stopped at the end. A live logger whose files are chosen is flushed
 * and stopped before the directory is read, so its last data are in the copy.
 */
#include "Daemon/Motion/Fall/QJFallNotifierDiagsnapLogCollector.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Fall/QJFallLog.h"
#include "Daemon/Motion/Fall/QJFallLogger.h"
#include "Daemon/Motion/Fall/QJFallRecords.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// 67,108,864 bytes; a file of exactly this size is still copied. The limit matters because each
// file is held in memory whole.
constexpr size_t kMaxCopiedFile = size_t(64) << 20;

// A regular file's bytes (no link followed); false when it cannot be read or is too large.
bool readRegularFile(const std::string& path, std::vector<uint8_t>& out) {
    // With O_NOFOLLOW the open fails when the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // Checked on the open descriptor, not the path, so the file tested is the file read even if
    // the name is replaced meanwhile.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxCopiedFile;
    if (ok) {
        out.resize(size_t(st.st_size));
        size_t done = 0;
        // One read may return fewer bytes than asked for, so reading goes on until the size seen
        // by fstat is reached. Bytes appended after that are not taken.
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n <= 0) {
                // End of file before the expected size means the file shrank; what was read still
                // counts. A read error makes the whole file fail.
                ok = n == 0;
                break;
            }
            done += size_t(n);
        }
        // Cuts off the zero bytes that resize put in for data that never came.
        out.resize(done);
    }
    ::close(fd);
    return ok;
}

// A record whose encoding failed (logged by the encoder) is left out.
void logRecord(QJFallLogger& logger, std::optional<std::vector<uint8_t>> bytes) {
    if (bytes)
        logger.logData(std::move(*bytes));
}

} // namespace

std::string QJFallNotifierDiagsnapLogCollector::getDiagsnapOutputPath() {
    const std::string full = QJCommonGetCrashLogDirectory();
    const std::string root = PVRoot::directory();
    // Returns the path relative to the platform root: with root "/r", "/r/logs" becomes "/logs". A
    // path outside the root is returned unchanged.
    return PVRoot::contains(full) && full.size() >= root.size() ? full.substr(root.size()) : full;
}

std::string QJFallNotifierDiagsnapLogCollector::getDiagsnapOutputFilename() {
    // Moves a time counted from 2001-01-01 UTC to the Unix epoch: 623228400 becomes 1601535600,
    // which is 2020-10-01 07:00 UTC.
    const time_t unix = time_t(PVAbsoluteTimeGetCurrent() + 978307200);
    struct tm local {};
    localtime_r(&unix, &local);
    char text[32];
    // Gives 17 characters, such as 20201001_07-00-00, in the watch's local time, so names can
    // repeat or run backwards when the clock or zone changes.
    std::strftime(text, sizeof text, "%Y%m%d_%H-%M-%S", &local);
    return std::string("KinetraDebug_AnomalyData_") + text + ".bin";
}

void QJFallNotifierDiagsnapLogCollector::writeOtherFallLoggerData(const std::shared_ptr<QJFallLogger>& other,
                                                                  const std::string& directory,
                                                                  const std::string& prefix,
                                                                  QJFallLogger& destination) {
    // Without a live logger, files left by earlier logging are still copied. With one, flushing
    // comes before stopping, and nothing here starts it again.
    if (other) {
        other->flushToFile();
        other->stopLogging();
    }
    const std::string full = PVRoot::path(directory);
    DIR* dir = ::opendir(full.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Compares only the start of the name; a name shorter than the prefix does not match.
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting by name makes the order of the copies repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::vector<uint8_t> bytes;
        const std::string path = full + "/" + name;
        // A file that cannot be read, is a link or is too large is passed over, and the remaining
        // ones are still copied.
        if (!readRegularFile(path, bytes))
            continue;
        QJ_FALL_DEFAULT("Dumping [%s]", path.c_str());
        destination.logData(std::move(bytes));
    }
}

// The parts are written in a fixed order whatever the mask: 0x86 gives the configuration record,
// then the statistics record, then the "orreryState" files. A logger whose bit is clear is left
// running.
void QJFallNotifierDiagsnapLogCollector::writeAnomalyInfoToFile(
    const QJFall_Types::ImpactEvent& lastFallEvent, uint64_t mask, const QJFallNotifier::Config& config,
    bool detectorEnabled, const std::shared_ptr<QJFallLogger>& stateLogger,
    const std::shared_ptr<QJFallLogger>& statsLogger, const std::shared_ptr<QJFallLogger>& sensorsLogger,
    const std::shared_ptr<QJFallLogger>& pressureLogger, const std::shared_ptr<QJFallLogger>& heartRateLogger,
    const std::shared_ptr<QJFallLogger>& wristStateLogger, const std::shared_ptr<QJFallLogger>& suppressionLogger,
    const std::string& logDirectory, const std::string& logFilePrefix, const QJMotionSettings* settings) {
    QJFallLogger logger(logDirectory, logFilePrefix, 0);
    QJ_FALL_DEFAULT("Logging anomaly info in file [%s] [%s]", logDirectory.c_str(), logFilePrefix.c_str());
    // Keeps the shared settings alive until the function ends, since the lambda below holds only
    // the raw pointer.
    std::shared_ptr<const QJMotionSettings> held;
    if (!settings) {
        held = QJMotionCore::getSettings();
        settings = held.get();
    }
    auto setting = [settings](const char* key) {
        bool v = false;
        if (settings)
            settings->getBool(key, v);
        return uint8_t(v);
    };
    if (mask & 0x80) {
        QJBinaryLogTypes::FallConfig c;
        c.systemHardware = int32_t(QJPlatformInfo::getHardware());
        c.defaultsUserStudyFallStatsEnabled = setting("FallStatsEnabled");
        c.defaultsUserStudyPressureDataCollection = setting("FallStatsPressureEnabled");
        c.defaultsIsSensorRecordingEnabled = setting("FallStatsSensorRecordingEnabled");
        c.defaultsDetectorEnabled = detectorEnabled;
        c.defaultsAnomalyMotionInternalTest = setting("AnomalyMotionInternalTest");
        // Read from the setting, while the field ending in "Second" comes from the configuration
        // passed in, so the record can show the two differing.
        c.spuConfigSensorTestModeEnabled = setting("AnomalySensorTestMode");
        c.spuConfigSensorRecordingEnabled = config.sensorRecordingEnabled;
        c.spuConfigLastReplyAopTimestamp = config.lastReplyAopTimestamp;
        c.spuConfigFallStatsMode = config.mode;
        c.spuConfigSensorRecordingActive = config.sensorRecordingActive;
        c.spuConfigSimulateEvent = config.simulateEvent;
        c.spuConfigUserStudyPressureDataCollection = config.userStudyPressureDataCollection;
        c.spuConfigDetectorEnabled = config.detectorEnabled;
        c.spuConfigSensorTestModeEnabledSecond = config.sensorTestModeEnabled;
        logRecord(logger, QJFallRecords::encodeConfig(c));
    }
    if (mask & 0x02)
        logRecord(logger, QJFallRecords::encodeStats(QJFallRecords::statsRecord(lastFallEvent)));
    const std::string fallDirectory = QJFallNotifier::kStatsDirectory;
    // Each row points at the caller's shared pointer, which outlives the table. The order of the
    // rows is the order of the copies in the file.
    const struct {
        uint64_t bit;
        const std::shared_ptr<QJFallLogger>* logger;
        const char* prefix;
    } copies[] = {{0x04, &stateLogger, "orreryState"},      {0x08, &statsLogger, "orreryStats"},
                  {0x10, &sensorsLogger, "orrerySensors"},  {0x20, &pressureLogger, "pressure"},
                  {0x40, &heartRateLogger, "heartRate"},    {0x100, &wristStateLogger, "wristState"},
                  {0x200, &suppressionLogger, "falsePositiveSuppressionFeatures"}};
    for (const auto& copy : copies)
        if (mask & copy.bit)
            writeOtherFallLoggerData(*copy.logger, fallDirectory, copy.prefix, logger);
    // Flushed before stopping, as with the other loggers, so the records gathered above reach the
    // file.
    logger.flushToFile();
    logger.stopLogging();
    QJ_FALL_DEFAULT("Logging anomaly info done packing file");
}
