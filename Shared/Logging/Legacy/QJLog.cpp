// The legacy text log: line formatting, the three outputs, the settings pass, rotation with background
// compression and pruning, and the diagnostics dump.
#include "Shared/Logging/Legacy/QJLog.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Settings/QJPreferences.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJLegacyFileManager.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Logging/Legacy/QJCircularLogBuffer.h"
#include "Shared/Logging/Legacy/QJLogInternal.h"
#include "Shared/Logging/Legacy/QJLogPaths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

using namespace QJLogInternal;

namespace {

// Room for 510 characters and the terminator: shorter lines need no allocation.
constexpr size_t kStackLineCapacity = 511;
constexpr int32_t kMaxBufferSize = 10485760;
constexpr int kMaxBacktraceFrames = 128;
constexpr const char* kHeaderFunction = "void QJLog::logHeader()";

std::atomic<QJLog::DatabaseBackup> gDatabaseBackup{nullptr};

// A threshold below 0 turns its output off; otherwise lines at or below it pass.
bool takes(int threshold, int level) {
    return threshold >= 0 && level <= threshold;
}

const char* text(const char* s) {
    return s ? s : "";
}

void logRefusal(const char* key, const std::string& value, const std::string& reason) {
    PVLOG_ERROR(
        systemLog(),
        "{\"msg%{public}.0s\":\"legacy log setting refused\", \"key\":%{public, location:escape_only}s, "
        "\"value\":%{public, location:escape_only}s, \"reason\":%{public, location:escape_only}s}",
        "", key, value.c_str(), reason.c_str());
}

// Rotated files of prefix: "<prefix>_<time stamp>.log" and its compressed form.
bool isRotatedName(const char* name, const std::string& head) {
    return QJStringHasPrefix(name, head.c_str()) &&
           (QJStringHasSuffix(name, ".log.bz2") || QJStringHasSuffix(name, ".log"));
}

// Keeps the newest count rotated files of prefix in directory (the names sort newest first).
void pruneRotatedFiles(const std::string& directory, const std::string& prefix, int32_t count) {
    const std::string head = prefix + "_";
    int32_t seen = 0;
    QJDirectoryForEachEntry(directory.c_str(), [&](const char* name) {
        if (!isRotatedName(name, head))
            return true;
        if (seen < count) {
            ++seen;
            return true;
        }
        char path[1024];
        const int n = snprintf(path, sizeof path, "%s/%s", directory.c_str(), name);
        if (n < 0 || size_t(n) >= sizeof path) {
            notice(true, "ERROR", "Rotation path is too long, could not delete old logs.");
            return true;
        }
        if (unlink(path) != 0)
            fprintf(stderr, "Failed to delete log: %s\n", strerror(errno));
        return true;
    });
}

} // namespace

QJLog& QJLog::instance() {
    static QJLog* log = new QJLog();
    return *log;
}

QJLog::QJLog()
    : QJLogBase(".log"),
      fCompressionQueue(PVDispatchQueue::createSerial("com.veltrix.vantaged.log.compression",
                                                      PVDispatchQueue::global(PVQoS::Background))) {}

QJLog::~QJLog() {
    stopObservingDiagnostics();
    MutexLock lock(fMutex);
    fSettingsClient.reset();
    fBufferStream = nullptr;
    fRingBuffer.reset();
    setFile(nullptr, false);
}

// ---- lines ----

void QJLog::vlog(const char* category, bool mirrored, int level, const char* function, const char* format,
                 va_list args) {
    if (!format)
        return;
    MutexLock lock(fMutex);
    char stack[kStackLineCapacity];
    va_list copy;
    va_copy(copy, args);
    const int fullContentLength = vsnprintf(stack, sizeof stack, format, copy);
    va_end(copy);
    if (fullContentLength < 0)
        return;
    if (size_t(fullContentLength) < sizeof stack) {
        finishAndWrite(category, mirrored, level, function, stack, size_t(fullContentLength));
        return;
    }
    std::unique_ptr<char[]> heap(new char[size_t(fullContentLength) + 2]);
    va_copy(copy, args);
    const int newFullContentLength = vsnprintf(heap.get(), size_t(fullContentLength) + 1, format, copy);
    va_end(copy);
    PV_ASSERT(newFullContentLength == fullContentLength);
    finishAndWrite(category, mirrored, level, function, heap.get(), size_t(fullContentLength));
}

void QJLog::log(const char* category, bool mirrored, int level, const char* function, const char* format,
                ...) {
    va_list args;
    va_start(args, format);
    vlog(category, mirrored, level, function, format, args);
    va_end(args);
}

void QJLog::vlogOsLogFormat(const char* category, bool mirrored, int level, const char* function,
                            const char* format, va_list args) {
    if (!format)
        return;
    char buffer[kQJCommonLogFormatCapacity];
    strncpy(buffer, format, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    QJLogRepairTruncatedFormat(buffer, sizeof buffer);
    vlogUnified(category, mirrored, level, function, buffer, args);
}

void QJLog::vlogUnified(const char* category, bool mirrored, int level, const char* function,
                        const char* format, va_list args) {
    if (!format)
        return;
    MutexLock lock(fMutex);
    std::string line = PVLogFormatV(format, args, PVLogShowPrivate());
    if (line.empty() || line.back() != '\n')
        line += '\n';
    finishAndWrite(category, mirrored, level, function, line.data(), line.size());
}

void QJLog::finishAndWrite(const char* category, bool mirrored, int level, const char* function, char* buffer,
                           size_t fullContentLength) {
    if (fullContentLength == 0 || buffer[fullContentLength - 1] != '\n')
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "'\\n' == buffer[fullContentLength - 1]");
    // One message is one line.
    std::replace(buffer, buffer + fullContentLength - 1, '\n', ' ');
    writeLine(category, mirrored, level, function, buffer);
}

void QJLog::writeLine(const char* category, bool mirrored, int level, const char* function,
                      const char* line) {
    MutexLock lock(fMutex);
    const char* name = QJCommonLogLevelName(level);
    if (fFile && takes(fFileLevel, level)) {
        fprintf(fFile, "%s,%s,Time,%08.3f,Function,\"%s\",", name, text(category), PVAbsoluteTimeGetCurrent(),
                text(function));
        fputs(line, fFile);
        if (takes(fStackLevel, level))
            writeBacktrace(3, fFile);
        rotateIfNeeded();
    }
    if (fBufferStream && takes(fBufferLevel, level)) {
        fprintf(fBufferStream, "%s,%s,Time,%08.3f,", name, text(category), PVAbsoluteTimeGetCurrent());
        fputs(line, fBufferStream);
    }
    if ((!mirrored || fDiagnosticBuild) && takes(fConsoleLevel, level)) {
        std::string message(line);
        if (!message.empty() && message.back() == '\n')
            message.pop_back();
        PVLogWithFormat(systemLog(), level == 0 ? kPVLogTypeError : kPVLogTypeDefault, "%{public}s",
                        message.c_str());
    }
}

bool QJLog::isEnabled(const char*, int level) const {
    return takes(fFileLevel.load(std::memory_order_relaxed), level) ||
           takes(fBufferLevel.load(std::memory_order_relaxed), level) ||
           takes(fConsoleLevel.load(std::memory_order_relaxed), level);
}

void QJLog::flush() {
    MutexLock lock(fMutex);
    if (fFile)
        fflush(fFile);
}

void QJLog::flushFile() {
    flush();
}

void QJLog::flushIfUnlocked() {
    pthread_mutex_t* raw = fMutex.nativeHandle();
    if (pthread_mutex_trylock(raw) != 0)
        return;
    if (fFile)
        fflush(fFile);
    pthread_mutex_unlock(raw);
}

bool QJLog::isShowUIEnabled() {
    MutexLock lock(fMutex);
    return fShowUI;
}

void QJLog::setDiagnosticBuild(int diagnosticBuild) {
    MutexLock lock(fMutex);
    fDiagnosticBuild = diagnosticBuild;
}

bool QJLog::isDiagnosticBuild() {
    MutexLock lock(fMutex);
    return fDiagnosticBuild != 0;
}

void QJLog::writeBacktrace(int skip, FILE* file) {
    if (!file)
        return;
    MutexLock lock(fMutex);
    const double now = PVAbsoluteTimeGetCurrent();
    void* frames[kMaxBacktraceFrames];
    const int count = backtrace(frames, kMaxBacktraceFrames);
    for (int i = skip + 1; i < count; ++i) {
        const auto address = reinterpret_cast<unsigned long>(frames[i]);
        Dl_info info{};
        if (dladdr(frames[i], &info) == 0 || !info.dli_fname) {
            fprintf(file, "%s,%s,Time,%08.3f,%d\t0x%08lx\n", "STATUS", "STACK", now, i, address);
            continue;
        }
        const char* slash = strrchr(info.dli_fname, '/');
        const char* image = slash ? slash + 1 : info.dli_fname;
        const auto base = reinterpret_cast<unsigned long>(info.dli_fbase);
        if (info.dli_sname)
            fprintf(file, "%s,%s,Time,%08.3f,%d\t%s\t0x%08lx %s + %lu\n", "STATUS", "STACK", now, i, image,
                    address, info.dli_sname, address - base);
        else
            fprintf(file, "%s,%s,Time,%08.3f,%d\t%s\t0x%08lx 0x%08lx + %lu\n", "STATUS", "STACK", now, i,
                    image, address, base, address - base);
    }
}

void QJLog::writeBacktraceToFile() {
    MutexLock lock(fMutex);
    if (fFile)
        writeBacktrace(0, fFile);
}

// ---- settings ----

void QJLog::readSettings() {
    PV_ASSERT(fMutex.__assertOwned());
    if (!fSettings)
        return;
    QJSettings& settings = *fSettings;
    const std::string base = QJLogBaseDirectory();

    settings.getExact("LogShowUI", fShowUI);
    int level = fFileLevel;
    settings.getExact("LogFileLevel", level);
    fFileLevel = level;
    level = fBufferLevel;
    settings.getExact("LogBufferLevel", level);
    fBufferLevel = level;
    level = fConsoleLevel;
    settings.getExact("LogConsoleLevel", level);
    fConsoleLevel = level;
    level = fStackLevel;
    settings.getExact("LogStackLevel", level);
    fStackLevel = level;
    std::string value, confined, reason;
    if (settings.getExact("LogFileDirectory", value)) {
        if (QJLogConfinePath(base, value, confined, reason))
            fDirectory = confined;
        else
            logRefusal("LogFileDirectory", value, reason);
    }
    if (settings.getExact("LogFilePrefix", value)) {
        if (QJLogIsValidPrefix(value, reason))
            fPrefix = value;
        else
            logRefusal("LogFilePrefix", value, reason);
    }
    settings.getExact("LogFileFlush", fFlushImmediately);
    int bufferSize = 0;
    settings.getExact("LogBufferSize", bufferSize);

    // The power log hears the file level and whether rotation was on before this pass.
    QJWattlogLogEventDictionary(
        PVDictionary::create({{"Level", PVNumber::createSInt32(fFileLevel)},
                              {"RotationEnabled", PVBoolean::create(isRotationEnabled())}}),
        "LogLevel");

    // The file output.
    std::string path;
    if (fFileLevel >= 0) {
        if (settings.getExact("LogFile", value) && !value.empty()) {
            if (!QJLogConfinePath(base, value, path, reason)) {
                logRefusal("LogFile", value, reason);
                path.clear();
            }
        }
        if (path.empty() && !fDirectory.empty() && !fPrefix.empty())
            path = fDirectory + "/" + fPrefix + fExtension;
    }
    if (path.empty()) {
        setFile(nullptr, false);
        fCurrentPath.clear();
    } else {
        if (path != fCurrentPath || !fFile) {
            const bool hadFile = fFile != nullptr;
            openFile(path);
            if (!hadFile && fFile && fRingBuffer)
                fRingBuffer->dumpTo(fFile);
        }
        setFlush(fFlushImmediately);
        notice(false, "NOTICE", "logging locations to %s%s", path.c_str(),
               fFlushImmediately ? " and flushing immediately" : " no flush");
    }

    // The ring-buffer output.
    if (fBufferLevel >= 0 && bufferSize > 0) {
        const int32_t capacity = std::min(bufferSize, kMaxBufferSize);
        if (!fRingBuffer || fRingBuffer->capacity() != capacity) {
            auto replacement = std::make_shared<QJCircularLogBuffer>(capacity);
            FILE* stream = replacement->open();
            if (fRingBuffer && stream)
                fRingBuffer->dumpTo(stream);
            fBufferStream = nullptr;
            fRingBuffer = std::move(replacement);
        }
        fBufferStream = fRingBuffer->open();
        notice(false, "NOTICE", "logging locations to an internal buffer with capacity %d", int(capacity));
    } else {
        fBufferStream = nullptr;
        fRingBuffer.reset();
    }
}

// ---- the file ----

void QJLog::openFile(const std::string& path) {
    MutexLock lock(fMutex);
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        makeDirectory(path.substr(0, slash));
    FILE* file = openForAppend(path);
    if (!file) {
        notice(true, "ERROR", "could not open locations log %s, errno %d", path.c_str(), errno);
        return;
    }
    fCurrentPath = path;
    setFile(file, true);
    setFlush(fFlushImmediately);
    logHeader();
}

void QJLog::setFile(FILE* file, bool owned) {
    MutexLock lock(fMutex);
    if (file != fFile && fFile && fOwnsFile)
        fclose(fFile);
    fFile = file;
    fOwnsFile = file && owned;
}

void QJLog::setFlush(bool flush) {
    MutexLock lock(fMutex);
    fFlushImmediately = flush;
    if (!fFile)
        return;
    fflush(fFile);
    setvbuf(fFile, nullptr, flush ? _IOLBF : _IOFBF, BUFSIZ);
}

bool QJLog::isRotationEnabled() {
    MutexLock lock(fMutex);
    return fRotationSize >= 1 && fFile && !fCurrentPath.empty() && !fDirectory.empty();
}

void QJLog::rotateIfNeeded() {
    MutexLock lock(fMutex);
    if (fRotating || !isRotationEnabled())
        return;
    const int64_t position = ftello(fFile);
    if (position >= int64_t(fRotationSize) && position >= fRotationRetryOffset)
        rotate();
}

void QJLog::rotate() {
    MutexLock lock(fMutex);
    fRotating = true;
    const std::string rotated =
        QJLogMakeUniquePath(fDirectory, fPrefix, fExtension, PVAbsoluteTimeGetCurrent(), &fRotatedNames);
    const std::string compressed = rotated + ".bz2";
    const std::string current = fCurrentPath;
    if (fFile)
        fflush(fFile);
    makeDirectory(fDirectory);
    const bool moved = rename(current.c_str(), rotated.c_str()) == 0;
    if (!moved) {
        notice(true, "ERROR", "Failed to move aside log file %s (%d)", compressed.c_str(), errno);
        // The same file is reopened; it grows by another rotation size before the next attempt.
        fRotationRetryOffset = (fFile ? int64_t(ftello(fFile)) : 0) + fRotationSize;
    } else {
        fRotationRetryOffset = 0;
    }
    openFile(current);
    fRotating = false;
    if (!moved)
        return;
    fCompressionQueue->async(
        [rotated, compressed, directory = fDirectory, prefix = fPrefix, count = fStorageCount] {
            // An earlier task's pruning, or a dump, may have taken the file already.
            if (isRegularFile(rotated)) {
                if (count == 0)
                    unlink(rotated.c_str());
                else if (QJCommonBzipFileWithTransaction(rotated.c_str(), compressed.c_str()))
                    unlink(rotated.c_str());
                else
                    notice(true, "ERROR", "Failed to write %s", compressed.c_str());
            }
            if (count >= 0)
                pruneRotatedFiles(directory, prefix, count);
        });
}

void QJLog::logHeader() {
    MutexLock lock(fMutex);
    if (fFile)
        QJCommonWriteBinaryImages(fFile);
    const std::string version = QJPlatformInfo::getFrameworkVersion();
    log("Generic", false, 2, kHeaderFunction, "Ubiqor-%s\n",
        version.empty() ? "Unplugged!" : version.c_str());
    log("Generic", false, 2, kHeaderFunction, "vantaged was compiled on %s at %s\n", __DATE__, __TIME__);
    const std::string model = QJPlatformInfo::getHwModel();
    const std::string system = QJPlatformInfo::getOsVersionString();
    char executable[1024];
    const ssize_t n = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (n > 0) {
        executable[n] = '\0';
        log("Generic", false, 2, kHeaderFunction, "%s @ system model %s / version %s\n", executable,
            model.c_str(), system.c_str());
    } else {
        log("Generic", false, 2, kHeaderFunction, "/usr/libexec/vantaged @ system model %s / version %s\n",
            model.c_str(), system.c_str());
    }
    // The serial number is private in the unified log; the file shows it only where that log would.
    const std::string serial = QJPlatformInfo::getSerialNumber();
    log("Generic", false, 2, kHeaderFunction, "%s: %s\n", PVRegistry::kSerialNumberKey,
        PVLogShowPrivate() ? serial.c_str() : "<private>");
    log("Generic", false, 2, kHeaderFunction,
        "Begin settings dump (read at construction of QJSettings or upon basalt notification "
        "'com.veltrix.vantaged/prefs')\n");
    if (fSettings)
        fSettings->print();
    log("Generic", false, 2, kHeaderFunction, "End settings dump\n");
}

// ---- dumps ----

void QJLog::setDatabaseBackup(DatabaseBackup backup) {
    gDatabaseBackup.store(backup);
}

bool QJLog::hasDumpMaterial() {
    MutexLock lock(fMutex);
    return fRingBuffer || (!fCurrentPath.empty() && isRegularFile(fCurrentPath));
}

void QJLog::dumpFilesAndBuffer() {
    MutexLock lock(fMutex);
    const PVAbsoluteTime date = PVAbsoluteTimeGetCurrent();
    const std::string directory = fDirectory;
    const std::string head = fPrefix + "_";
    const std::string crashDirectory = QJCommonGetCrashLogDirectory();
    makeDirectory(crashDirectory);
    bool dumped = false;

    if (fRingBuffer) {
        notice(false, "NOTICE", "dumping internal buffer");
        const std::string path = makeDumpPath();
        if (FILE* file = openForAppend(path)) {
            fRingBuffer->dumpTo(file);
            fclose(file);
            QJCommonChownToMobileUser(path.c_str());
            dumped = true;
        }
    }

    if (!directory.empty() && isDirectory(directory)) {
        QJDirectoryForEachEntry(directory.c_str(), [&](const char* name) {
            if (isRotatedName(name, head)) {
                const std::string target = crashDirectory + "/" + name;
                if (moveWithoutReplacing(directory + "/" + name, target))
                    QJCommonChownToMobileUser(target.c_str());
            }
            return true;
        });
    }

    if (fFile)
        fflush(fFile);
    if (!fCurrentPath.empty() && isRegularFile(fCurrentPath)) {
        const std::string path = makeDumpPath();
        if (moveWithoutReplacing(fCurrentPath, path)) {
            QJCommonChownToMobileUser(path.c_str());
            dumped = true;
        }
        openFile(fCurrentPath);
    }

    // The protected stores are copied once the mutex is let go: the database backup waits for its
    // connection, whose holders write lines into this log inside their transactions.
    fProtectedCopyPending = true;

    const std::string timed = QJCommonGetMobileCachesDirectory() + "/com.veltrix.timed.plist";
    if (QJCommonFileExists(timed.c_str())) {
        makeDirectory(QJCommonGetSystemCrashLogDirectory());
        const std::string target = makeSystemDumpPath("com.veltrix.timed", ".plist.log", date);
        if (QJCommonCopyFile(timed.c_str(), target.c_str()))
            QJCommonChownToMobileUser(target.c_str());
        else
            notice(false, "WARNING", "could not copy %s log", "com.veltrix.timed");
    }

    if (!dumped)
        notice(false, "WARNING", "could not dump log file");
}

void QJLog::dumpLog() {
    dumpFilesAndBuffer();
    finishDumps();
}

void QJLog::finishDumps() {
    // Held further out (a settings pass): that holder finishes the dump once it lets go.
    if (fMutex.__assertOwned())
        return;
    {
        MutexLock lock(fMutex);
        if (!fProtectedCopyPending)
            return;
        fProtectedCopyPending = false;
    }
    bool verbose = false;
    std::shared_ptr<QJDaemonSettings> daemonSettings = QJDaemonSettings::instance();
    if (!daemonSettings->get("LogVerbenametry", verbose))
        daemonSettings->getExact("LogCalorimetry", verbose);
    if (!verbose)
        return;
    // The cache database and the user's body data are protected: they are copied only into a folder of the
    // user the daemon runs as, and keep their owner and 0600.
    if (!mobileIsCurrentUser()) {
        notice(false, "WARNING", "not copying protected diagnostics into another user's folder");
        return;
    }
    const std::string crashDirectory = QJCommonGetCrashLogDirectory();
    if (DatabaseBackup backup = gDatabaseBackup.load())
        backup((crashDirectory + "/cache_encryptedC.db").c_str());
    const std::string store = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    for (const char* name : {"userinfo", "cache"}) {
        const std::string source = store + name + ".plist";
        if (QJCommonFileExists(source.c_str()))
            QJCommonCopyFile(source.c_str(), (crashDirectory + "/" + name + ".log").c_str());
    }
}

// ---- state for tests ----

bool QJLog::hasFile() {
    MutexLock lock(fMutex);
    return fFile != nullptr;
}

bool QJLog::isFlushImmediately() {
    MutexLock lock(fMutex);
    return fFlushImmediately;
}

int32_t QJLog::bufferCapacity() {
    MutexLock lock(fMutex);
    return fRingBuffer ? fRingBuffer->capacity() : 0;
}

std::string QJLog::takeBufferContents() {
    MutexLock lock(fMutex);
    if (!fRingBuffer)
        return std::string();
    char* bytes = nullptr;
    size_t length = 0;
    FILE* memory = open_memstream(&bytes, &length);
    if (!memory)
        return std::string();
    fRingBuffer->dumpTo(memory);
    fclose(memory);
    std::string contents(bytes, length);
    free(bytes);
    return contents;
}

void QJLog::waitForCompression() {
    fCompressionQueue->sync([] {});
}
