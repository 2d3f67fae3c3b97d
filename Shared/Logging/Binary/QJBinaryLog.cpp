/*
 * Collects serialized sensor records in a memory buffer, appends them to a live file, and moves
 * that file aside when it grows past a limit. A record goes through write into fBuffer, then
 * through writeBuffer into the file, after which rotateIfNeeded may rename the file and queue its
 * compression. The file descriptor, buffer count and error state are shared under fMutex, and
 * open, close and rotateIfNeeded assert that the caller holds it. Compression jobs run on a serial
 * queue without the mutex, working on values captured when they were queued, which lets a
 * diagnostics dump wait for them while holding it.
 */
#include "Shared/Logging/Binary/QJBinaryLog.h"

#include "Daemon/Core/Settings/QJPreferences.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJLegacyFileManager.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Logging/Legacy/QJLogPaths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kPrefix = "vantagedSensors";
constexpr const char* kExtension = ".bin";

PVLogRef binaryLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "QJBinaryLog");
    return log;
}

// The system-log notices of moves and deletions: "NOTICE", "QJLog" and the text.
void notice(const char* format, const char* a, const char* b = "", int error = 0) {
    char text[1200];
    snprintf(text, sizeof text, format, a, b, error);
    PVLOG_DEFAULT(binaryLog(), "%{public}s,%{public}s,%{public}s", "NOTICE", "QJLog", text);
}

// Uses lstat, so a symbolic link to a directory does not count as one. The regular-file check
// below treats links the same way.
bool isDirectory(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool makeDirectory(const std::string& directory) {
    std::string error;
    if (PVRoot::makeDirectories(directory, 0700, &error))
        return true;
    PVLOG_ERROR(binaryLog(), "could not create %{public}s: %{public}s", directory.c_str(), error.c_str());
    return false;
}

// Rotated files: "<prefix>_<time stamp>.bin" and their compressed form.
bool isRotatedName(const char* name) {
    const std::string head = std::string(kPrefix) + "_";
    return QJStringHasPrefix(name, head.c_str()) &&
           (QJStringHasSuffix(name, ".bin.bz2") || QJStringHasSuffix(name, kExtension));
}

// Renames from into to unless to exists already (a link at to counts as existing).
bool moveWithoutReplacing(const std::string& from, const std::string& to) {
    struct stat st;
    // Sets errno itself because callers print it after a failure, and a successful lstat leaves no
    // useful value there.
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

// Keeps the newest count rotated files by name (the listing comes newest first).
void pruneRotatedFiles(const std::string& directory, int32_t count) {
    int32_t seen = 0;
    QJDirectoryForEachEntry(directory.c_str(), [&](const char* name) {
        if (!isRotatedName(name))
            return true;
        // Only matching names use up the count: with a count of 2 and three rotated files, the
        // third one listed is deleted. Uncompressed files count as well as archives.
        if (seen < count) {
            ++seen;
            return true;
        }
        const std::string path = directory + "/" + name;
        if (unlink(path.c_str()) != 0)
            notice("Failed to delete log: %s", path.c_str());
        return true;
    });
}

// Lets the exit handler reach the log: atexit takes a plain function pointer, so its lambda cannot
// capture anything.
QJBinaryLog* gInstance = nullptr;

} // namespace

QJBinaryLog& QJBinaryLog::instance() {
    // A static pointer, so the object is created once, even with several threads calling, and is
    // not destroyed at exit. The exit handler therefore still finds it alive.
    static QJBinaryLog* log = create();
    return *log;
}

QJBinaryLog* QJBinaryLog::create() {
    QJ_COMMON_LOG(binaryLog(), kPVLogTypeDebug, 2, "creating the BinaryLog instance");
    QJ_COMMON_LOG(binaryLog(), kPVLogTypeDebug, 2, "creating fInstance = new QJBinaryLog()");
    gInstance = new QJBinaryLog();
    atexit([] { gInstance->flushAndClose(); });
    return gInstance;
}

QJBinaryLog::QJBinaryLog()
    : QJLogBase(kExtension),
      fCompressionQueue(PVDispatchQueue::createSerial("com.veltrix.vantaged.binlog.compression",
                                                      PVDispatchQueue::global(PVQoS::Background))) {
    // Sets the paths only. The live file is opened by the first write, so a log that stays off
    // creates no file here.
    setDirectory(QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault));
    QJ_COMMON_LOG(binaryLog(), kPVLogTypeDefault, 2, "#Notice Logging binary sensor data to %{public}s",
                  fCurrentPath.c_str());
    if (!fDirectory.empty() && !isDirectory(fDirectory))
        makeDirectory(fDirectory);
}

QJBinaryLog::~QJBinaryLog() {
    stopObservingDiagnostics();
    MutexLock lock(fMutex);
    close();
}

void QJBinaryLog::setDirectory(const std::string& directory) {
    fDirectory = directory;
    fPrefix = kPrefix;
    // The name is joined without a separator, so directory has to end with "/". An empty directory
    // gives an empty path, with which open does nothing and records are dropped.
    fCurrentPath = directory.empty() ? std::string() : directory + kPrefix + kExtension;
}

void QJBinaryLog::setEnabled(bool enabled) {
    // Stored before the mutex is taken: a write already inside finishes and its bytes are
    // discarded below, and a write that gets the mutex afterwards sees the flag off and does not
    // reopen the file.
    fEnabled.store(enabled);
    if (enabled)
        return;
    // A file left open would take records into a deleted file once switched on again.
    MutexLock lock(fMutex);
    fBuffered = 0;
    close();
    if (!fCurrentPath.empty() && isRegularFile(fCurrentPath))
        unlink(fCurrentPath.c_str());
}

void QJBinaryLog::readSettings() {
    MutexLock lock(fMutex);
    if (fSettings) {
        fSettings->getExact("LogFileRotationSizeBinary", fBinaryRotationSize);
        fSettings->getExact("LogFileStorageCountBinary", fBinaryStorageCount);
    }
    // Copied even without settings, so the base's fields then hold this log's own values. At the
    // initial 0 and -1 the file does not rotate and nothing is pruned.
    fRotationSize = fBinaryRotationSize;
    fStorageCount = fBinaryStorageCount;
}

void QJBinaryLog::open() {
    PV_ASSERT((fMutex).__assertOwned());
    if (fFile >= 0 || fCurrentPath.empty())
        return;
    // O_NOFOLLOW makes the open fail if the last path component is a link. The type is then
    // checked on the descriptor, so the answer concerns the file actually opened and not whatever
    // the path names by then.
    const int fd = ::open(fCurrentPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        QJ_COMMON_LOG(binaryLog(), kPVLogTypeDefault, 1, "#Warning Unable to open %{public}s",
                      fCurrentPath.c_str());
        return;
    }
    // O_APPEND moves the offset only when something is written. Rotation reads the offset as the
    // file size, so a reopened file of 5000 bytes must start at 5000 and not at 0.
    lseek(fd, 0, SEEK_END);
    fFile = fd;
}

void QJBinaryLog::close() {
    PV_ASSERT((fMutex).__assertOwned());
    // Both values describe the file being closed; a torn position kept past this point would cut
    // the next file at the wrong place.
    fWriteError = 0;
    fTornAt = -1;
    if (fFile < 0)
        return;
    ::close(fFile);
    fFile = -1;
}

// Returns true if nothing was buffered or all of it reached the file. The buffer is empty
// afterwards in either case, so a failed write loses its records but leaves room for new ones.
bool QJBinaryLog::writeBuffer() {
    bool complete = fBuffered == 0;
    // An earlier cut that could not be made is tried again first, and nothing is appended until it
    // succeeds.
    if (fFile >= 0 && fBuffered > 0 && cutBackTornRecord()) {
        struct stat st {};
        // The size before the write is where a short write has to be cut back to; -1 means it is
        // unknown, and then no cut is tried.
        const off_t start = fstat(fFile, &st) == 0 ? st.st_size : -1;
        const size_t done = PVWriteCounted(fFile, fBuffer, fBuffered);
        complete = done == fBuffered;
        if (!complete) {
            // Kept for the rotation check, which reports it (a stream's error state).
            fWriteError = errno ? errno : EIO;
            // The file is records back to back, and a reader stops at the first that is cut: what reached
            // the file of this buffer goes again, so that the records written after it are read.
            if (done > 0 && start >= 0) {
                // If the file held 4096 bytes and 700 of 2000 buffered bytes got through, it is
                // now 4796 long and is cut back to 4096. Should the cut fail, fTornAt stays set
                // for the next attempt.
                fTornAt = start;
                cutBackTornRecord();
            }
        }
    }
    fBuffered = 0;
    return complete;
}

bool QJBinaryLog::cutBackTornRecord() {
    if (fTornAt < 0)
        return true;
    // Truncating does not move the offset, so the seek is needed to keep the position that
    // rotation reads equal to the file size.
    if (ftruncate(fFile, fTornAt) != 0 || lseek(fFile, fTornAt, SEEK_SET) < 0) {
        // Nothing goes after a cut record: the buffer is dropped until the cut can be undone.
        QJ_COMMON_LOG(binaryLog(), kPVLogTypeDefault, 1,
                      "#Warning Unable to cut back a record written short in %{public}s (%{public}d)",
                      fCurrentPath.c_str(), errno);
        return false;
    }
    fTornAt = -1;
    return true;
}

void QJBinaryLog::write(const QJBinaryLogTypes::BinaryData& record) {
    MutexLock lock(fMutex);
    if (!fEnabled.load())
        return;
    // Does nothing while a file is open; otherwise each write tries again, so logging resumes by
    // itself after a failed open or a flushAndClose.
    open();
    if (fFile < 0)
        return;
    const size_t size = size_t(record.serializedSize());
    // A record that would exactly fill the buffer also forces a flush: with 2000 bytes held, 47
    // more are added directly, while 48 make 2048 and write the buffer out first.
    if (fBuffered + size >= kBufferSize) {
        writeBuffer();
        // Without a new file after a rotation the record waits in the buffer for the next one.
        rotateIfNeeded();
    }
    size_t written = 0;
    // The count grows only on success, so bytes left by a failed serialize are overwritten by the
    // next record.
    if (record.serialize(fBuffer + fBuffered, kBufferSize - fBuffered, written))
        fBuffered += uint32_t(written);
}

void QJBinaryLog::flushAndClose() {
    MutexLock lock(fMutex);
    if (fFile < 0)
        return;
    writeBuffer();
    close();
}

void QJBinaryLog::flushFile() {
    MutexLock lock(fMutex);
    if (fFile >= 0)
        writeBuffer();
}

void QJBinaryLog::rotateIfNeeded() {
    PV_ASSERT((fMutex).__assertOwned());
    if (fFile < 0)
        return;
    // Relies on open, appends and cuts leaving the offset at the end of the file.
    const off_t position = lseek(fFile, 0, SEEK_CUR);
    if (position < 0 || fWriteError != 0) {
        const int error = position < 0 ? errno : fWriteError;
        // Cleared before reporting, so one failed write gives one message and does not block
        // rotation at later checks.
        fWriteError = 0;
        QJ_COMMON_LOG(binaryLog(), kPVLogTypeFault, 0,
                      "Failed to determine if log rotation is needed. errno, %{public}d, %{public}s", error,
                      strerror(error));
        return;
    }
    // A limit of 0 or less turns rotation off. The file must exceed the limit: with 100000, a
    // position of 100000 stays and 100001 rotates.
    if (fRotationSize <= 0 || position <= off_t(fRotationSize))
        return;
    const std::string logs = fDirectory + "logs";
    if (!isDirectory(logs) && !makeDirectory(logs))
        return;
    const std::string rotated =
        QJLogMakeUniquePath(logs, fPrefix, fExtension, PVAbsoluteTimeGetCurrent(), &fRotatedNames);
    const std::string compressed = rotated + ".bz2";
    // Must come before the rename and the open below. A descriptor follows its file through a
    // rename, and open returns early while one is held, so records would otherwise keep going into
    // the rotated file.
    close();
    const bool moved = moveWithoutReplacing(fCurrentPath, rotated);
    if (!moved)
        QJ_COMMON_LOG(binaryLog(), kPVLogTypeDefault, 1,
                      "#Warning Failed to move aside log file %{public}s to %{public}s (%{public}d)",
                      fCurrentPath.c_str(), rotated.c_str(), errno);
    // Runs after a failed move too; the old file is then still in place and is simply appended to.
    open();
    if (!moved)
        return;
    fCompressionQueue->async([rotated, compressed, logs, count = fStorageCount] {
        // A dump may have taken the file already.
        if (isRegularFile(rotated)) {
            // A count of 0 keeps no rotated file, so compressing it would be wasted work. A
            // negative count compresses and skips pruning; 1 or more compresses and then prunes.
            if (count == 0)
                unlink(rotated.c_str());
            else if (QJCommonBzipFileWithTransaction(rotated.c_str(), compressed.c_str()))
                unlink(rotated.c_str());
        }
        if (count >= 1)
            pruneRotatedFiles(logs, count);
    });
}

void QJBinaryLog::dumpDiagnostics() {
    MutexLock lock(fMutex);
    // A compression under way would hand the report its rotated file beside a half-written archive (the
    // files are collected once the dump returns). Rotations need the mutex, so no job is queued after
    // this one; the jobs take no lock.
    waitForCompression();
    // The buffer is written before the move, so the reported file includes the latest records.
    if (fFile >= 0) {
        if (fBuffered > 0 && !writeBuffer())
            notice("Failed to write QJBinaryLog Buffer to disk\n", "");
        fBuffered = 0;
        close();
    }
    const std::string target = QJCommonGetCrashLogDirectory();
    const bool haveTarget = isDirectory(target) || makeDirectory(target);
    if (haveTarget && !fCurrentPath.empty() && isRegularFile(fCurrentPath)) {
        const std::string path =
            QJLogMakeUniquePath(target, fPrefix, fExtension, PVAbsoluteTimeGetCurrent(), &fDumpNames);
        if (moveWithoutReplacing(fCurrentPath, path))
            QJCommonChownToMobileUser(path.c_str());
        else
            notice("Failed to move file %s to %s (%d)\n", fCurrentPath.c_str(), path.c_str(), errno);
    }
    // Opened again whether or not the move worked: a moved file is replaced by a new one, an
    // unmoved one is continued.
    open();
    const std::string logs = fDirectory + "logs";
    if (haveTarget && isDirectory(logs)) {
        QJDirectoryForEachEntry(logs.c_str(), [&](const char* name) {
            if (!isRotatedName(name))
                return true;
            // Rotated files keep their names in the target. If a name is taken there, the file
            // stays in logs and the notice carries EEXIST.
            const std::string from = logs + "/" + name, to = target + "/" + name;
            if (moveWithoutReplacing(from, to))
                QJCommonChownToMobileUser(to.c_str());
            else
                notice("Failed to move file %s to %s (%d)\n", from.c_str(), to.c_str(), errno);
            return true;
        });
    }
}

size_t QJBinaryLog::bufferedBytes() {
    MutexLock lock(fMutex);
    return fBuffered;
}

void QJBinaryLog::waitForCompression() {
    // The queue is serial, so this empty block runs only after the jobs queued before it.
    fCompressionQueue->sync([] {});
}

void QJBinaryLog::resetForTesting(const std::string& directory) {
    // Queued jobs still hold paths in the old directory, so they finish before the log moves to
    // the new one.
    waitForCompression();
    MutexLock lock(fMutex);
    fBuffered = 0;
    close();
    setDirectory(directory);
    fRotatedNames = {};
    fDumpNames = {};
    // A test's rotation settings end with it: the next starts with none, as the daemon does.
    fBinaryRotationSize = 0;
    fBinaryStorageCount = -1;
    fRotationSize = fBinaryRotationSize;
    fStorageCount = fBinaryStorageCount;
}
