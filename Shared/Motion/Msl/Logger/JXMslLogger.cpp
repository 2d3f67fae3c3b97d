/*
 * Items from producers pass through the logger's lock into a writer manager, which opens a file
 * only when an item needs one, then rotates and prunes. Two locks divide the state: gInstanceLock
 * covers the process-wide pointer, and each logger's fLock covers its manager, its writer and the
 * rotation state. Settings are read once, when the logger is made. The diagnostic copies close the
 * current writer under fLock and copy after releasing it, so producers wait for the sync but not
 * for the copying.
 */
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Logging/Legacy/QJLogPaths.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslInEar.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

namespace JXMsl {

// Until the first item, fOpen says only that the directory exists; after that it holds the result
// of the last file open. fOpenTime starts at -1, so the first writeItem opens a file.
template <class FileManager>
WriterManager<FileManager>::WriterManager(WriterManagerConfig config) : fConfig(std::move(config)) {
    fOpen = FileManager::mkdirIfPossible(fConfig.directory);
    if (!fOpen)
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeError, 0,
                      "Unable to create directory at path: %{public}s", fConfig.directory.c_str());
}

template <class FileManager> WriterManager<FileManager>::~WriterManager() {
    if (fWriter)
        fWriter->close();
}

// The limits are tested before the write, so a file can pass fileSize by its last item. A negative
// fileSize is clamped to 0, since the cast alone would turn it into a huge limit. With an interval
// of 10 and a file opened at 100, an item at 110 stays and one at 111 rotates.
template <class FileManager> void WriterManager<FileManager>::writeItem(const Item& item, double now) {
    // After a failed open the next item tries a new file, so that a passing failure (a full disk) does
    // not stop logging for the rest of the process.
    bool keep = fOpen && fWriter && fOpenTime >= 0 &&
                fWriter->size() <= uint64_t(std::max<int64_t>(fConfig.fileSize, 0)) && fOpenTime <= now &&
                now - fOpenTime <= double(fConfig.fileTimeInterval);
    if (!keep)
        openForTimestamp(now);
    if (fOpen && fWriter)
        fWriter->write(item);
}

// The old file is closed and synced before the new one opens, on the thread that logs the item. If
// the open fails, no writer is left and the item that caused it is dropped.
template <class FileManager> void WriterManager<FileManager>::openForTimestamp(double now) {
    if (fWriter) {
        fWriter->close();
        fWriter.reset();
    }
    auto writer = std::make_unique<Writer>();
    // Must come before open(), after which the writer no longer accepts a timeout.
    if (fConfig.flushTimeout > 0)
        writer->setFlushTimeout(fConfig.flushTimeout);
    // Seconds become whole nanoseconds for the name: 100 gives 100000000000. Converting a double
    // outside the range of uint64_t is undefined, so values from 1.8e19 up, just below 2^64,
    // become UINT64_MAX, and negative or non-finite ones become 0.
    double ns = now * 1e9;
    uint64_t stamp =
        (std::isfinite(ns) && ns > 0) ? (ns < 1.8e19 ? static_cast<uint64_t>(ns) : UINT64_MAX) : 0;
    fCurrentFileName = fConfig.prefix + "_" + std::to_string(stamp) + "." + fConfig.extension;
    std::string path = fConfig.directory + "/" + fCurrentFileName;
    // A second open with the same stamp finds the same name, and the writer appends to that file.
    fOpen = writer->open(path.c_str(), fConfig.dataProtectionClass);
    if (!fOpen) {
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeError, 0, "Unable to open writer for file: %{public}s",
                      path.c_str());
        return;
    }
    fWriter = std::move(writer);
    fOpenTime = now;
    // The new file is one of those kept. Names sort by bytes and the continuous clock starts again at
    // boot, so the new name may sort before older ones: it is passed over, never deleted while written.
    std::vector<std::string> files = FileManager::listFilesWithExt(fConfig.directory, fConfig.extension);
    // With filesToKeep 2 and stamps 50, 800 and 900, where 50 is the new file, excess is 1: 50 is
    // skipped and 800 deleted. With filesToKeep 0 the new file still stays, so the loop can end
    // with excess above zero and needs its bound on i.
    if (files.size() > fConfig.filesToKeep) {
        size_t excess = files.size() - fConfig.filesToKeep;
        for (size_t i = 0; i < files.size() && excess > 0; ++i) {
            const size_t slash = files[i].rfind('/');
            if (files[i].compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                                 fCurrentFileName) == 0)
                continue;
            FileManager::deleteFile(files[i]);
            --excess;
        }
    }
}

// The member definitions live in this source file and the header declares this instantiation
// extern, so another file manager type needs its own line here.
template class WriterManager<QJLegacyFileManager>;

// ---- Logger ----

namespace {

std::mutex gInstanceLock;
std::once_flag gCreateOnce;
std::unique_ptr<Logger> gLogger;

std::string defaultDirectory() {
    std::string cache = QJLogBaseDirectory();
    return cache.empty() ? std::string() : cache + "/MslLogger";
}

// Runs once even when the result is null, so a logger disabled at first use stays absent whatever
// the settings say later.
void create() {
    auto settings = QJMotionCore::getSettings();
    std::unique_ptr<Logger> logger = Logger::make(settings.get());
    std::lock_guard<std::mutex> guard(gInstanceLock);
    gLogger = std::move(logger);
}

} // namespace

WriterManagerConfig Logger::configFromSettings(const QJMotionSettings* settings) {
    WriterManagerConfig config;
    config.fileSize = QJMotionDefaultsWrite<long long>(settings, "MslLogger.FileSize", config.fileSize).value;
    config.fileTimeInterval =
        QJMotionDefaultsWrite<unsigned int>(settings, "MslLogger.FileTimeInterval", config.fileTimeInterval)
            .value;
    config.filesToKeep =
        QJMotionDefaultsWrite<unsigned int>(settings, "MslLogger.FilesToKeep", config.filesToKeep).value;
    std::string fallback = defaultDirectory();
    std::string directory =
        QJMotionDefaultsWrite<std::string>(settings, "MslLogger.Directory", fallback).value;
    std::string confined, reason;
    // The default skips the check. A relative value is resolved below the base directory:
    // "Elsewhere/Logs" becomes base + "/Elsewhere/Logs".
    if (directory != fallback) {
        if (QJLogConfinePath(QJLogBaseDirectory(), directory, confined, reason)) {
            directory = confined;
        } else {
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeError, 0,
                          "MslLogger.Directory refused (%{public}s), using %{public}s", reason.c_str(),
                          fallback.c_str());
            directory = fallback;
        }
    }
    config.directory = directory;
    std::string prefix =
        QJMotionDefaultsWrite<std::string>(settings, "MslLogger.Prefix", config.prefix).value;
    if (QJLogIsValidPrefix(prefix, reason))
        config.prefix = prefix;
    else
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeError, 0, "MslLogger.Prefix refused (%{public}s)",
                      reason.c_str());
    std::string ext = QJMotionDefaultsWrite<std::string>(settings, "MslLogger.Ext", config.extension).value;
    if (QJLogIsValidPrefix(ext, reason))
        config.extension = ext;
    else
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeError, 0, "MslLogger.Ext refused (%{public}s)",
                      reason.c_str());
    config.flushTimeout =
        QJMotionDefaultsWrite<long long>(settings, "MslLogger.FlushTimeout", config.flushTimeout).value;
    return config;
}

std::unique_ptr<Logger> Logger::make(const QJMotionSettings* settings) {
    // Done before the enable test, so obsolete keys are handled even when logging is off.
    for (const char* obsolete : {"MslEnable", "MslFile", "MslFlushTimeout"})
        QJObsoleteMotionDefaultsWrite(settings, obsolete);
    if (!QJMotionDefaultsWrite<bool>(settings, "MslLogger.Enable", false).value)
        return nullptr;
    WriterManagerConfig config = configFromSettings(settings);
    // An empty directory would put the files at the file system root, because the path is built as
    // directory + "/" + name.
    auto manager = config.directory.empty() ? nullptr : std::make_unique<Manager>(config);
    if (!manager || !manager->isOpen()) {
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeFault, 0, "Failed to open MslLogger");
        return nullptr;
    }
    return std::make_unique<Logger>(std::move(manager));
}

Logger* Logger::instance() {
    // Must precede the guard: create() takes gInstanceLock itself, so the opposite order would
    // deadlock.
    std::call_once(gCreateOnce, create);
    std::lock_guard<std::mutex> guard(gInstanceLock);
    return gLogger.get();
}

std::unique_ptr<Logger> Logger::exchangeInstanceForTesting(std::unique_ptr<Logger> logger) {
    // Creating the process's logger first keeps a later first use from overwriting the one put in
    // here.
    std::call_once(gCreateOnce, create);
    std::lock_guard<std::mutex> guard(gInstanceLock);
    std::swap(gLogger, logger);
    return logger;
}

// Only the manager is destroyed; the Logger object stays, so pointers already obtained from
// instance() remain valid.
void Logger::shutdown() {
    if (Logger* logger = instance())
        logger->shutdownManager();
}

Logger::Logger(std::unique_ptr<Manager> manager) : fManager(std::move(manager)) {}

Logger::~Logger() = default;

// The clock is read under the lock, so readings reach the manager in the order of the writes.
// Rotation and file names follow this clock, not the item's cftime.
void Logger::logItem(const Item& item) {
    std::lock_guard<std::mutex> guard(fLock);
    if (fManager)
        fManager->writeItem(item, QJCommonGetMachContinuousTimeSeconds());
}

void Logger::logBuilt(Logger* logger, Item& item, double timestamp) {
    item.cftime = timestamp, item.has.cftime = 1;
    if (logger)
        logger->logItem(item);
}

// The item takes ownership of the record and frees it on return, also when logger is null. A new
// record type needs a line below and an overload in the header.
#define JXMSL_LOG_RECORD(Type, setter)                                                                       \
    void Logger::logRecord(Logger* logger, std::unique_ptr<Type> record, double timestamp) {                 \
        Item item;                                                                                           \
        item.setter(std::move(record));                                                                      \
        logBuilt(logger, item, timestamp);                                                                   \
    }
JXMSL_LOG_RECORD(InEarTransitionEntry, setInEarTransitionEntry)
JXMSL_LOG_RECORD(InEarSession, setInEarSession)
JXMSL_LOG_RECORD(InEarBaseline, setInEarBaseline)
JXMSL_LOG_RECORD(AccessoryProxSensorDrop, setAccessoryProxSensorDrop)
JXMSL_LOG_RECORD(AccessoryProxTempComp, setAccessoryProxTempComp)
JXMSL_LOG_RECORD(InEarAdditionalState, setInEarAdditionalState)
JXMSL_LOG_RECORD(InEarTransition, setInEarTransition)
JXMSL_LOG_RECORD(StaveCalibration, setStaveCalibration)
JXMSL_LOG_RECORD(SonbudEvent, setSonbudEvent)
JXMSL_LOG_RECORD(TapAccept, setTapAccept)
JXMSL_LOG_RECORD(DoubleTap, setDoubleTap)
#undef JXMSL_LOG_RECORD

namespace {

std::optional<std::string> copyToDiagnostics(const std::string& directory, const std::string& name) {
    std::string target = QJCommonGetCrashLogDirectory();
    QJLegacyFileManager::mkdirIfPossible(target);
    target += "/" + name;
    if (!QJCommonCopyFile((directory + "/" + name).c_str(), target.c_str()))
        return std::nullopt;
    QJCommonChownToMobileUser(target.c_str());
    return target;
}

} // namespace

// Selects by prefix alone, whereas pruning selects by extension. A copy that fails is left out of
// the result.
std::vector<std::string> Logger::copyLogsToDiagnostics() {
    std::vector<std::string> names;
    std::string directory;
    {
        std::lock_guard<std::mutex> guard(fLock);
        if (!fManager)
            return {};
        // Closing puts the buffered items on disk before the copy; the writer stays usable, so
        // logging goes on in the same file.
        if (fManager->writer())
            fManager->writer()->close();
        directory = fManager->config().directory;
        const std::string prefix = fManager->config().prefix;
        QJDirectoryForEachEntry(directory.c_str(), [&](const char* name) {
            if (strncmp(name, prefix.c_str(), prefix.size()) == 0)
                names.emplace_back(name);
            return true;
        });
    }
    std::vector<std::string> copies;
    for (const std::string& name : names)
        if (auto copy = copyToDiagnostics(directory, name))
            copies.push_back(*copy);
    return copies;
}

std::optional<std::string> Logger::copyCurrentLogToDiagnostics() {
    std::string directory, name;
    {
        std::lock_guard<std::mutex> guard(fLock);
        // Both tests are needed: before the first item the manager is open but has no file name,
        // and after a failed open the name is set but no file was opened.
        if (!fManager || !fManager->isOpen() || fManager->currentFileName().empty())
            return std::nullopt;
        if (fManager->writer())
            fManager->writer()->close();
        directory = fManager->config().directory;
        name = fManager->currentFileName();
    }
    return copyToDiagnostics(directory, name);
}

// Destroying the manager closes its writer while fLock is held, so a waiting producer then finds
// no manager and drops its item.
void Logger::shutdownManager() {
    std::lock_guard<std::mutex> guard(fLock);
    fManager.reset();
}

bool Logger::hasManager() {
    std::lock_guard<std::mutex> guard(fLock);
    return fManager != nullptr;
}

} // namespace JXMsl
