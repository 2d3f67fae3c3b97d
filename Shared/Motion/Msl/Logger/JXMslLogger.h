#pragma once
// The process-wide motion-sensor logger and its rotating writer manager.
//
// JXMsl::WriterManager keeps a rotating set of log files in one directory, each written by a
// JXMsl::Writer: a file is replaced once its writer's size passes the size limit or it has been open
// longer than the time interval (or the continuous clock went back), the new file is named
// "<prefix>_<continuous-clock nanoseconds>.<ext>", and after each rotation the oldest files with the
// extension beyond filesToKeep are deleted. One thread at a time (the logger's lock).
//
// JXMsl::Logger is created on first use from the motion settings "MslLogger.*" when
// "MslLogger.Enable" is on, and is otherwise absent (instance() answers null and nothing is created on
// disk). logItem serialises producers on one lock held across the write. The directory setting is
// confined to the daemon's cache directory (a value outside it is refused and the default used), and
// prefix and extension must be plain file-name parts, because pruning deletes files by extension there.
#include "Daemon/Core/Utilities/QJLegacyFileManager.h"
#include "Shared/Motion/Msl/JXMslWriter.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QJMotionSettings;

namespace JXMsl {

class InEarTransitionEntry;
class InEarSession;
class InEarBaseline;
class AccessoryProxSensorDrop;
class AccessoryProxTempComp;
class InEarAdditionalState;
class InEarTransition;
class StaveCalibration;
class SonbudEvent;
class TapAccept;
class DoubleTap;

struct WriterManagerConfig {
    int64_t fileSize = 104857600;
    uint32_t fileTimeInterval = 86400;
    uint32_t filesToKeep = 50;
    std::string directory;
    std::string prefix = "vantagedSensors";
    std::string extension = "msl";
    int dataProtectionClass = 4;
    int64_t flushTimeout = -1; // the writer's own 300 s unless positive
};

template <class FileManager> class WriterManager {
public:
    explicit WriterManager(WriterManagerConfig config);
    ~WriterManager();
    WriterManager(const WriterManager&) = delete;
    WriterManager& operator=(const WriterManager&) = delete;

    // now: continuous-clock seconds.
    void writeItem(const Item& item, double now);
    void openForTimestamp(double now);

    bool isOpen() const { return fOpen; }
    const WriterManagerConfig& config() const { return fConfig; }
    const std::string& currentFileName() const { return fCurrentFileName; }
    Writer* writer() const { return fWriter.get(); }

private:
    WriterManagerConfig fConfig;
    std::string fCurrentFileName;
    std::unique_ptr<Writer> fWriter;
    bool fOpen = false;
    double fOpenTime = -1;
};

extern template class WriterManager<QJLegacyFileManager>;

class Logger {
public:
    using Manager = WriterManager<QJLegacyFileManager>;

    // The process-wide logger, created once from the motion settings; null when disabled or when its
    // directory cannot be made.
    static Logger* instance();
    // Closes the current file; later items are dropped. Creates the logger first if it never was.
    static void shutdown();
    // Tests: puts logger (null: none) in the process's place, creating the process's first if it never
    // was, and returns the one it replaces. Only while no producer runs.
    static std::unique_ptr<Logger> exchangeInstanceForTesting(std::unique_ptr<Logger> logger);

    // What create() does, from the given settings: null when disabled or failed (tests use it).
    static std::unique_ptr<Logger> make(const QJMotionSettings* settings);
    // The configuration the settings give (defaults and confinement applied).
    static WriterManagerConfig configFromSettings(const QJMotionSettings* settings);

    explicit Logger(std::unique_ptr<Manager> manager);
    ~Logger();

    void logItem(const Item& item);
    // An item of cftime now, filled by fill(item) and handed to the process-wide logger; nothing is built
    // without one.
    template <class Fill, class I = Item> static void logNewItem(double now, Fill fill) {
        Logger* logger = instance();
        if (!logger)
            return;
        I item;
        item.cftime = now, item.has.cftime = 1;
        fill(item);
        logger->logItem(item);
    }
    // The record writers: an item of cftime timestamp holding the record, logged and destroyed.
    static void logRecord(Logger* logger, std::unique_ptr<InEarTransitionEntry> record, double timestamp);
    static void logRecord(Logger* logger, std::unique_ptr<InEarSession> record, double timestamp);
    static void logRecord(Logger* logger, std::unique_ptr<InEarBaseline> record, double timestamp);
    static void logRecord(Logger* logger, std::unique_ptr<AccessoryProxSensorDrop> record, double timestamp);
    static void logRecord(Logger* logger, std::unique_ptr<AccessoryProxTempComp> record, double timestamp);
    static void logRecord(Logger* logger, std::unique_ptr<InEarAdditionalState> record, double timestamp);
    static void logRecord(Logger* logger, std::unique_ptr<InEarTransition> record, double timestamp);
    static void logRecord(Logger* logger, std::unique_ptr<StaveCalibration> record, double timestamp);
    static void logRecord(Logger* logger, std::unique_ptr<SonbudEvent> record, double timestamp);
    static void logRecord(Logger* logger, std::unique_ptr<TapAccept> record, double timestamp);
    static void logRecord(Logger* logger, std::unique_ptr<DoubleTap> record, double timestamp);

    // Closes the current file and copies every file of the directory whose name begins with the
    // prefix into the diagnostic-report directory; the copies' paths.
    std::vector<std::string> copyLogsToDiagnostics();
    // The same for the current file only; none without an open manager.
    std::optional<std::string> copyCurrentLogToDiagnostics();

    // Destroys the writer manager under the lock (shutdown()).
    void shutdownManager();
    bool hasManager();

private:
    static void logBuilt(Logger* logger, Item& item, double timestamp);
    std::mutex fLock;
    std::unique_ptr<Manager> fManager;
};

} // namespace JXMsl
