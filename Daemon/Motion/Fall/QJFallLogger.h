#pragma once
// QJFallLogger: appends byte records to one output, either memory (handed out and reset on demand, for
// the study upload) or a series of files in a directory, one per hour (rotation 0: whole hours since
// 2001-01-01 UTC) or per local calendar day. File names are "<prefix>.v5.<hour or yyyyMMdd>.bin"; a file
// holds its records back to back. Each logger works on its own serial queue "QJFallLogger": writes, the
// clearing and the memory flush only enqueue; currentFilename, stopLogging and flushToFile wait for it.
//
// Fall logs are health data: the directory (below the root) is made 0700, files 0600, opened with
// O_NOFOLLOW, and clearing removes regular files only and never follows a link. An in-memory log keeps at
// most kMemoryCap bytes: beyond it the oldest records are dropped, with a log line.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class QJFallLogger {
public:
    static constexpr size_t kMemoryCap = size_t(4) << 20;
    using Bytes = std::vector<uint8_t>;

    // An in-memory logger.
    QJFallLogger();
    // A file logger; directory is a path of the platform (below the root).
    QJFallLogger(std::string directory, std::string prefix, int32_t rotation);
    ~QJFallLogger();
    QJFallLogger(const QJFallLogger&) = delete;
    QJFallLogger& operator=(const QJFallLogger&) = delete;

    const std::string& logDirectory() const { return fLogDirectory; }
    const std::string& prefix() const { return fPrefix; }
    // The name of the file being written ("" when none is open).
    std::string currentFilename();
    void logData(Bytes bytes);
    // Closes the output when its period is over.
    void flushToFile();
    // Closes the output; a memory log's bytes go with it.
    void stopLogging();
    // Closes the output (a memory log's bytes go with it) and, for a file logger, removes its files and
    // the directory.
    void clearLogs();
    // The bytes written to memory so far (nothing for a file logger), to block on queue; the next write
    // starts an empty buffer.
    void flushInMemoryData(PVDispatchQueueRef queue, std::function<void(Bytes)> block);

    // The name for a period (hour 0 and no day: "").
    static std::string fileName(const std::string& prefix, int64_t hour, const std::string& day);
    static int64_t hourNumber(double absoluteTime);
    static std::string dayText(double absoluteTime);

private:
    struct Rotation {
        bool rotate = false;
        int64_t hour = 0;
        std::string day;
    };
    Rotation shouldRotate() const;
    int outputStream();
    void stopOnQueue();

    PVDispatchQueueRef fQueue;
    std::string fLogDirectory; // the platform path; empty: in memory
    std::string fPrefix;
    int32_t fRotation = 0;
    // Queue state.
    int fFile = -1;
    bool fMemoryOpen = false;
    std::deque<Bytes> fMemory;
    size_t fMemoryBytes = 0;
    int64_t fHour = 0;
    std::string fDate;
};
