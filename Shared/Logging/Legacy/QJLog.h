#pragma once
// The legacy log: the daemon's text log of comma-separated lines beside the unified log.
//
//   QJLogBase   what every rotating log of the daemon shares: the log mutex ("QJLogBase", recursive,
//               lock-time warnings off, because those warnings are written into this very log), the
//               log's own copy of the settings with its change notification, rotation size and kept
//               count, the file-name parts, the dump triggers, the diagnostics-dump notification and the
//               time-stamped file names.
//   QJLog       the text log: a line goes to the current file, an in-memory ring buffer and the system
//               log, each with its own level threshold. The file rotates by size; rotated files are
//               compressed with bzip2 and pruned on a background queue. A dump moves or copies the log's
//               material into the crash-report log directory.
//   QJ::Log::logfile_streambuf / writeJsonRecord   JSON records written straight into the current file.
//
// Any thread: lines come from every silo and thread; every operation but isEnabled holds the log mutex.
// Settings notifications arrive on the main silo; compression and pruning run on the queue
// "com.veltrix.vantaged.log.compression" without the mutex, on copies of the paths.
//
// Everything the log writes lies below its base directory (QJLogPaths.h): file, directory and prefix
// settings that would leave it are refused with a log line and count as absent.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Legacy/QJLogPaths.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <streambuf>
#include <string>

class QJSettings;
class QJCircularLogBuffer;
class QJIntersiloUniverse;
class QJJsonObjectWriter;
namespace QJ::Log {
class logfile_streambuf;
}

// "LogLegacySorrel" values in [lower, upper) switch the daemon's own legacy-log settings on.
constexpr int kQJLogLegacySorrelLowerBound = 20000000;
constexpr int kQJLogLegacySorrelUpperBound = 100000000;
bool QJLogIsLegacySorrelValid(int value);

// Where dumps go: "<home of mobile>/Library/Logs/CrashReporter", the system's "<root>/Library/Logs/
// CrashReporter", and "<home of mobile>/Library/Caches".
std::string QJCommonGetCrashLogDirectory();
std::string QJCommonGetSystemCrashLogDirectory();
std::string QJCommonGetMobileCachesDirectory();

bool QJStringHasPrefix(const char* name, const char* prefix);
bool QJStringHasSuffix(const char* name, const char* suffix);

class QJLogBase {
public:
    QJLogBase(const QJLogBase&) = delete;
    QJLogBase& operator=(const QJLogBase&) = delete;
    virtual ~QJLogBase();

    // Takes a private copy of settings, follows its changes (notification 0 of QJBasaltNotifier on
    // universe, by default a shared-vendor universe of the main silo) and applies it. May be called
    // again: each call replaces the copy and the notification client.
    void setSettings(const QJSettings& settings, std::shared_ptr<QJIntersiloUniverse> universe = nullptr);
    // Copies the current file into a dump file; true when there is no current file or every byte was
    // copied.
    bool copyLastLog();
    // Moves or copies the log's material into the crash-report log directory.
    virtual void dumpLog() = 0;

    // directory + "/" + prefix + "_" + "yyyy-MM-dd_HH-mm-ss" + extension.
    static std::string makeTimestampedPath(const std::string& directory, const std::string& prefix,
                                           const std::string& extension, PVAbsoluteTime date);
    // A new dump file of this log in the crash-report log directory (never one that exists).
    std::string makeDumpPath();
    static std::string makeSystemDumpPath(const std::string& name, const std::string& extension,
                                          PVAbsoluteTime date);

    Mutex& mutex() { return fMutex; }
    int32_t rotationSize();
    int32_t storageCount();
    std::string directory();
    std::string prefix();
    std::string currentPath();

    // Runs on the main silo for each preferences change.
    static void onSettingsNotification(int, const QJBasaltNotifier_Type::Notification& notification,
                                       const QJBasaltNotifier_Type::NotificationData& data, void* context);

protected:
    explicit QJLogBase(std::string extension);

    // Applies the settings copy to the derived log; called with the mutex held.
    virtual void readSettings() = 0;
    // Pushes buffered lines into the current file (before it is copied).
    virtual void flushFile() {}
    // The part of the dumps of this settings pass that must not run under the log mutex; called once the
    // pass has let the mutex go.
    virtual void finishDumps() {}
    void applySettings();
    // The derived destructor calls this first, so that no dump runs into a half-destroyed log.
    void stopObservingDiagnostics();

    bool fDumpOnLoad = false;
    bool fDumpOnUnload = false;
    int32_t fRotationSize = 0;
    int32_t fStorageCount = -1;
    std::shared_ptr<QJSettings> fSettings;
    std::unique_ptr<QJBasaltNotifier_Type::Client> fSettingsClient;
    BasicMutex fMutex{"QJLogBase", true, false};
    std::string fDirectory;
    std::string fPrefix;
    std::string fExtension;
    std::string fCurrentPath;
    // Rotated and dump names made within one second keep rising.
    QJLogNameSequence fRotatedNames;
    QJLogNameSequence fDumpNames;

private:
    struct DumpObserver;
    std::shared_ptr<DumpObserver> fDumpObserver;
};

class QJLog final : public QJLogBase {
public:
    // Saves the daemon's protected cache database into a diagnostics dump (QJLogInstallHooks installs
    // it); false when nothing was written.
    using DatabaseBackup = bool (*)(const char* destinationPath);

    // The process's log, made on first use and never destroyed.
    static QJLog& instance();

    // A log of its own (tests); the daemon uses instance().
    QJLog();
    ~QJLog() override;

    // Formats one line with printf rules and hands it to the outputs. mirrored: the same text went to the
    // unified log already (such lines reach the system log only on diagnostic builds).
    void vlog(const char* category, bool mirrored, int level, const char* function, const char* format,
              va_list args);
    void log(const char* category, bool mirrored, int level, const char* function, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    // A format of the unified log (with its annotations): cut cleanly to 1627 bytes, then rendered by
    // the unified log's rules, so that "%{private}" arguments are redacted here as there.
    void vlogOsLogFormat(const char* category, bool mirrored, int level, const char* function,
                         const char* format, va_list args);
    // The same for a format that is already in its buffer (the common gate cut and repaired it).
    void vlogUnified(const char* category, bool mirrored, int level, const char* function, const char* format,
                     va_list args);

    // Whether some output takes lines of level; no lock.
    bool isEnabled(const char* category, int level) const;
    void flush();
    // The flush of an assertion: only when the mutex can be taken at once, so that a failure on one
    // thread never waits for another thread that holds the log.
    void flushIfUnlocked();
    bool isShowUIEnabled();
    void setDiagnosticBuild(int diagnosticBuild);
    bool isDiagnosticBuild();
    // The calling thread's stack, one line per frame after skip + 1, into file.
    void writeBacktrace(int skip, FILE* file);
    // writeBacktrace(0, current file) when a file is open.
    void writeBacktraceToFile();

    void dumpLog() override;
    // Whether a dump would move anything of this log: its ring buffer, or a current file.
    bool hasDumpMaterial();

    static void setDatabaseBackup(DatabaseBackup backup);

    // State for tests and the hooks.
    int fileLevel() const { return fFileLevel.load(std::memory_order_relaxed); }
    int bufferLevel() const { return fBufferLevel.load(std::memory_order_relaxed); }
    int consoleLevel() const { return fConsoleLevel.load(std::memory_order_relaxed); }
    int stackLevel() const { return fStackLevel.load(std::memory_order_relaxed); }
    bool hasFile();
    bool isFlushImmediately();
    // Capacity of the ring buffer, 0 without one.
    int32_t bufferCapacity();
    // The ring buffer's contents (emptied by the call); "" without one.
    std::string takeBufferContents();
    // Waits until compression and pruning queued so far are done.
    void waitForCompression();

protected:
    void readSettings() override;
    void flushFile() override;
    void finishDumps() override;

private:
    friend class QJ::Log::logfile_streambuf;

    void writeLine(const char* category, bool mirrored, int level, const char* function, const char* text);
    void finishAndWrite(const char* category, bool mirrored, int level, const char* function, char* text,
                        size_t length);
    void openFile(const std::string& path);
    void setFile(FILE* file, bool owned);
    void setFlush(bool flush);
    bool isRotationEnabled();
    void rotateIfNeeded();
    void rotate();
    void logHeader();
    // The dump's steps under the mutex: the ring buffer, the rotated and current files, the time service's
    // state; the protected stores are left to finishDumps.
    void dumpFilesAndBuffer();

    bool fShowUI = false;
    bool fOwnsFile = false;
    bool fFlushImmediately = false;
    std::atomic<int> fFileLevel{-1};
    std::atomic<int> fBufferLevel{-1};
    std::atomic<int> fConsoleLevel{0};
    std::atomic<int> fStackLevel{0};
    int fDiagnosticBuild = 0;
    FILE* fFile = nullptr;
    FILE* fBufferStream = nullptr;
    PVDispatchQueueRef fCompressionQueue;
    std::shared_ptr<QJCircularLogBuffer> fRingBuffer;
    // A rotation (and the header it writes) never starts another one.
    bool fRotating = false;
    // After a failed move aside the file grows by another rotation size before the next attempt.
    int64_t fRotationRetryOffset = 0;
    // A dump made while the mutex was held further out (a dump trigger of a settings pass) leaves its copy
    // of the protected stores to the end of the pass.
    bool fProtectedCopyPending = false;
};

namespace QJ::Log {

// A stream buffer over the legacy log's current file that holds the log mutex from construction to
// destruction, so that a whole JSON record is written without other lines in between. Bytes written
// while no file is open are discarded. Its destruction flushes (when the log flushes immediately) and
// runs the rotation check.
class logfile_streambuf : public std::streambuf {
public:
    explicit logfile_streambuf(QJLog& log = QJLog::instance());
    ~logfile_streambuf() override;

protected:
    std::streamsize xsputn(const char* bytes, std::streamsize n) override;
    int_type overflow(int_type c) override;
    int sync() override;

private:
    QJLog& fLog;
    MutexLock fLock;
};

// The record header: "_lvl" (level name), "_ts" (time, "%13.3lf", unquoted), "_cat", "_fn", "_msg"; a
// null text becomes null.
void writeJsonRecord(QJJsonObjectWriter& writer, int level, const char* category, const char* function,
                     double time, const char* message);

} // namespace QJ::Log
