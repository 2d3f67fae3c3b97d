/*
 * Appends byte records to a file per period or to a list of buffers in memory, with an empty
 * fLogDirectory selecting memory. Each record goes through logData to outputStream, which asks
 * shouldRotate whether the period has changed and, if so, closes the old file and opens the next.
 * The mutable state (descriptor, period, buffers) is touched only on fQueue, which is why the
 * private helpers take no lock and must be called there. stopOnQueue is the common reset: it
 * leaves the hour at 0 and the day empty, which makes the next write to a file logger open a file
 * again.
 */
#include "Daemon/Motion/Fall/QJFallLogger.h"

#include "Daemon/Motion/Fall/QJFallLog.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kUnixEpochOffset = 978307200; // 2001-01-01 in Unix time

PVDispatchQueueRef newQueue() {
    return PVDispatchQueue::createSerial("QJFallLogger");
}

// Deeper folders than this are left in place (each level holds a descriptor).
constexpr int kMaxRemovalDepth = 32;

// Empties the directory open at dirFd (which it takes): files and links are unlinked, never followed, and
// folders are emptied the same way and removed.
void emptyDirectory(int dirFd, int depth) {
    // On success the DIR owns dirFd and closedir closes it; only on failure does the descriptor
    // have to be closed by hand.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    // The names are collected before anything is removed, because deleting entries while readdir
    // is still walking the directory can upset the listing.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(dirFd, name.c_str(), 0);
            continue;
        }
        // At the depth limit the folder is not entered, so the removal below succeeds only if it
        // is already empty.
        if (depth < kMaxRemovalDepth) {
            const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                emptyDirectory(sub, depth + 1);
        }
        ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    }
    ::closedir(dir);
}

// Removes the log directory with everything in it, never following a link: a link at the path or in
// the tree is removed itself, and what it points to stays.
void removeLogDirectory(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    const int dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return;
    emptyDirectory(dirFd, 0);
    ::rmdir(path.c_str());
}

} // namespace

QJFallLogger::QJFallLogger() : fQueue(newQueue()) {}

QJFallLogger::QJFallLogger(std::string directory, std::string prefix, int32_t rotation)
    : fQueue(newQueue()), fLogDirectory(std::move(directory)), fPrefix(std::move(prefix)), fRotation(rotation) {}

QJFallLogger::~QJFallLogger() {
    // Queued blocks hold a bare this. Waiting on the serial queue lets those enqueued earlier
    // finish before the members go away, and then closes the file.
    fQueue->sync([this] { stopOnQueue(); });
}

int64_t QJFallLogger::hourNumber(double absoluteTime) {
    // The cast drops the fraction before the division, so 7199.9 gives hour 1 and 7200 gives hour
    // 2. Non-finite times give 0, since casting them to an integer is undefined.
    return std::isfinite(absoluteTime) ? int64_t(absoluteTime) / 3600 : 0;
}

std::string QJFallLogger::dayText(double absoluteTime) {
    const time_t unix = time_t(absoluteTime + kUnixEpochOffset);
    struct tm local {};
    localtime_r(&unix, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

// A day takes precedence over the hour: prefix "p" with hour 5 and no day gives "p.v5.5.bin", with
// day "20240131" it gives "p.v5.20240131.bin".
std::string QJFallLogger::fileName(const std::string& prefix, int64_t hour, const std::string& day) {
    if (hour == 0 && day.empty())
        return {};
    return prefix + ".v5." + (day.empty() ? std::to_string(hour) : day) + ".bin";
}

std::string QJFallLogger::currentFilename() {
    std::string name;
    fQueue->sync([&] { name = fileName(fPrefix, fHour, fDate); });
    return name;
}

void QJFallLogger::stopOnQueue() {
    if (fFile >= 0)
        ::close(fFile);
    fFile = -1;
    // A closed memory output is gone: the next write starts an empty buffer, so a cleared session never
    // rides along with the next upload.
    fMemoryOpen = false;
    fMemory.clear();
    fMemoryBytes = 0;
    fHour = 0;
    fDate.clear();
}

QJFallLogger::Rotation QJFallLogger::shouldRotate() const {
    Rotation r;
    if (fLogDirectory.empty())
        return r;
    const double now = PVAbsoluteTimeGetCurrent();
    if (fRotation != 0) {
        const std::string today = dayText(now);
        // Any difference counts, not just a later day, so a change of time zone or a clock set
        // back can also switch files. After stopOnQueue fDate is empty and differs from any day.
        if (fDate != today) {
            r.rotate = true;
            r.day = today;
        }
        return r;
    }
    const int64_t hour = hourNumber(now);
    if (hour != fHour) {
        r.rotate = true;
        r.hour = hour;
    }
    return r;
}

// Returns a negative value when there is no output. The 0 for a memory logger only means success;
// logData does not write to it as a descriptor.
int QJFallLogger::outputStream() {
    if (fLogDirectory.empty()) {
        fMemoryOpen = true;
        return 0;
    }
    const Rotation r = shouldRotate();
    if (!r.rotate)
        return fFile;
    stopOnQueue();
    const std::string directory = PVRoot::path(fLogDirectory);
    struct stat st {};
    // lstat does not follow links, so a link at the path is refused even when it points to a
    // directory.
    if (::lstat(directory.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            QJ_FALL_ERROR("Unable to create directory. There is a file with the same name.");
            return -1;
        }
    } else {
        std::string why;
        if (!PVRoot::makeDirectories(directory, 0700, &why)) {
            QJ_FALL_ERROR("Directory creation failed: %{public}s", why.c_str());
            return -1;
        }
    }
    // The period is recorded before the open because the file name is built from it. If the open
    // fails, stopOnQueue clears it again, so the next record makes a new attempt instead of
    // finding the period unchanged.
    fHour = r.hour;
    fDate = r.day;
    const std::string path = directory + "/" + fileName(fPrefix, fHour, fDate);
    // O_APPEND lets logging that was stopped and resumed within one period continue the same file
    // without overwriting its records.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        QJ_FALL_ERROR("File creation failed");
        stopOnQueue();
        return -1;
    }
    fFile = fd;
    return fd;
}

void QJFallLogger::logData(Bytes bytes) {
    fQueue->async([this, bytes = std::move(bytes)]() mutable {
        const int out = outputStream();
        if (out < 0)
            return;
        if (fLogDirectory.empty()) {
            // The in-memory log grows until the next flush: it is capped, the oldest records going first.
            fMemoryBytes += bytes.size();
            fMemory.push_back(std::move(bytes));
            size_t dropped = 0;
            // The newest record is kept even if it alone exceeds the cap. With a cap of 4 MiB, a 3
            // MiB record followed by one of 2 MiB makes 5 MiB, so the first is dropped and 2 MiB
            // remain.
            while (fMemoryBytes > kMemoryCap && fMemory.size() > 1) {
                fMemoryBytes -= fMemory.front().size();
                fMemory.pop_front();
                ++dropped;
            }
            if (dropped)
                QJ_FALL_DEFAULT("#Warning Fall log in memory is full, dropped the oldest %zu records", dropped);
            return;
        }
        // One write of all the bytes; a short write or an error is not retried.
        const ssize_t n = ::write(out, bytes.data(), bytes.size());
        (void)n;
    });
}

void QJFallLogger::flushToFile() {
    // This only closes a file whose period has ended; the next one is opened by the next logData,
    // so idle periods leave no empty files.
    fQueue->sync([this] {
        if (shouldRotate().rotate)
            stopOnQueue();
    });
}

void QJFallLogger::stopLogging() {
    fQueue->sync([this] { stopOnQueue(); });
}

void QJFallLogger::clearLogs() {
    fQueue->async([this] {
        stopOnQueue();
        if (!fLogDirectory.empty())
            removeLogDirectory(PVRoot::path(fLogDirectory));
    });
}

void QJFallLogger::flushInMemoryData(PVDispatchQueueRef queue, std::function<void(Bytes)> block) {
    // The records are joined before stopOnQueue discards them. The block is called even when there
    // are no bytes, as for a file logger, because callers such as QJFallLoggerManager::flushData
    // count the replies. A file logger has its file closed by this call too.
    fQueue->async([this, queue = std::move(queue), block = std::move(block)] {
        Bytes data;
        if (fLogDirectory.empty()) {
            data.reserve(fMemoryBytes);
            for (const Bytes& record : fMemory)
                data.insert(data.end(), record.begin(), record.end());
        }
        if (queue && block)
            queue->async([block, data = std::move(data)]() mutable { block(std::move(data)); });
        stopOnQueue();
    });
}
