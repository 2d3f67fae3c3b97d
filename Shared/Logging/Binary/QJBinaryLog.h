#pragma once
// The binary sensor log: one append-only file ("vantagedSensors.bin" in the daemon's cache directory) of
// fixed-layout records (QJBinaryLogTypes) that sensor, motion and fitness components write beside the
// motion-sensor log. Records collect in a 2048-byte buffer that reaches the file in one write when the
// next record does not fit, on flushAndClose and on a diagnostics dump. The file rotates by size into
// "logs" below the cache directory, where a background queue ("com.veltrix.vantaged.binlog.compression")
// compresses rotated files with bzip2 and keeps the newest by name. Off unless "BinaryLogEnable".
//
// Files (live, rotated, compressed and dumped) are 0600, opened without following links; rotated and
// dumped names made within one second get rising suffixes and never replace each other.
//
// Its own warnings and faults go to the unified log and to the legacy log; a buffer write that fails is
// reported by the rotation check after it, once, as a stream's error state would be.
//
// Any thread: every operation holds the log base's recursive mutex; compression and pruning run on the
// compression queue on copies of the paths.
#include "Shared/Logging/Legacy/QJLog.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace QJBinaryLogTypes {
class BinaryData;
}

class QJBinaryLog final : public QJLogBase {
public:
    static constexpr size_t kBufferSize = 2048;

    // The process's log, made on first use; its exit handler writes what is buffered.
    static QJBinaryLog& instance();

    // Off by default. Switching off deletes the live file, drops what is buffered and closes the file.
    void setEnabled(bool enabled);
    bool isEnabled() const { return fEnabled.load(); }

    // Appends the record (dropped while off or without a file). The fit is checked with the bytes the
    // record's serialize writes.
    void write(const QJBinaryLogTypes::BinaryData& record);
    // Writes what is buffered and closes the file.
    void flushAndClose();
    // Moves the live and rotated files into the diagnostic-report directory and opens a new live file.
    void dumpDiagnostics();
    void dumpLog() override { dumpDiagnostics(); }

    size_t bufferedBytes();
    // Waits until compression and pruning queued so far are done.
    void waitForCompression();
    // Tests: closes the file, empties the buffer and moves the log into directory (ending with "/").
    void resetForTesting(const std::string& directory);

protected:
    void readSettings() override;
    // Writes what is buffered, so that a copy of the live file (copyLastLog) holds every record.
    void flushFile() override;

private:
    static QJBinaryLog* create();
    QJBinaryLog();
    ~QJBinaryLog() override;
    void setDirectory(const std::string& directory);
    void open();
    void close();
    bool writeBuffer();
    // Cuts the file back to where a buffer written short began; false while that cannot be done.
    bool cutBackTornRecord();
    void rotateIfNeeded();

    uint8_t fBuffer[kBufferSize] = {};
    uint32_t fBuffered = 0;
    int fFile = -1;
    // errno of the last failed write of the buffer, until the rotation check reports it (0: none).
    int fWriteError = 0;
    // Where a buffer written short began, until the file is cut back to it (-1: the file ends whole).
    off_t fTornAt = -1;
    PVDispatchQueueRef fCompressionQueue;
    std::atomic<bool> fEnabled{false};
    // The log's own keys; the base's fields are set from them (the base reads the text log's keys too).
    int32_t fBinaryRotationSize = 0;
    int32_t fBinaryStorageCount = -1;
};
