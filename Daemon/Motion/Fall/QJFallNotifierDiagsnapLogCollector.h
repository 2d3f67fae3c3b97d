#pragma once
// QJFallNotifierDiagsnapLogCollector: the fall service's part of a diagnostic snapshot: one file
// ("KinetraDebug_AnomalyData_<yyyyMMdd_HH-mm-ss>.bin" in the crash-log directory, written by a fresh fall
// logger) holding, by the bits of the write mask, the configuration record (0x80), the statistics record
// of the last fall event (0x02) and copies of the fall loggers' files (0x04 state, 0x08 statistics, 0x10
// sensors, 0x20 pressure, 0x40 heart rate, 0x100 wrist state, 0x200 suppression features). Each copied
// logger is flushed and stopped first; only regular files whose names begin with its prefix are copied,
// opened without following a link. Class operations only; called on the fall silo.
#include "Daemon/Motion/Fall/QJFallNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

class QJFallLogger;

class QJFallNotifierDiagsnapLogCollector {
public:
    static constexpr uint64_t kWriteAll = 1022;

    // The crash-log directory as a platform path.
    static std::string getDiagsnapOutputPath();
    static std::string getDiagsnapOutputFilename();
    static void writeAnomalyInfoToFile(const QJFall_Types::ImpactEvent& lastFallEvent, uint64_t writeMask,
                                       const QJFallNotifier::Config& config, bool detectorEnabled,
                                       const std::shared_ptr<QJFallLogger>& stateLogger,
                                       const std::shared_ptr<QJFallLogger>& statsLogger,
                                       const std::shared_ptr<QJFallLogger>& sensorsLogger,
                                       const std::shared_ptr<QJFallLogger>& pressureLogger,
                                       const std::shared_ptr<QJFallLogger>& heartRateLogger,
                                       const std::shared_ptr<QJFallLogger>& wristStateLogger,
                                       const std::shared_ptr<QJFallLogger>& suppressionLogger,
                                       const std::string& logDirectory, const std::string& logFilePrefix,
                                       const QJMotionSettings* settings);
    static void writeOtherFallLoggerData(const std::shared_ptr<QJFallLogger>& otherLogger,
                                         const std::string& otherLoggerDirectory, const std::string& otherLoggerFilePrefix,
                                         QJFallLogger& destinationLogger);
};
