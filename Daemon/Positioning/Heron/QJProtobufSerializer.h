#pragma once
// QJProtobufSerializer: the base of the GNSS diagnostic log writers. It owns one log file at a time,
// "<prefix>_<serial number>_<YYYY-MM-DD-hh-mm-ss><suffix>" in the directory its subclass sets (a part that
// cannot be had is left out with its "_"), opened on the first write and named by that write's UTC time.
// Every record goes whole to the platform's output stream, which is flushed once the record would take
// the bytes appended since the last flush past 16384. A stream that cannot open is logged once and the
// records are dropped until close(). Any thread: one recursive mutex guards everything.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace google::protobuf {
class MessageLite;
}
namespace yqlogging {
class ProtobufOutputStream;
}

class QJProtobufSerializer {
public:
    QJProtobufSerializer();
    virtual ~QJProtobufSerializer();
    QJProtobufSerializer(const QJProtobufSerializer&) = delete;
    QJProtobufSerializer& operator=(const QJProtobufSerializer&) = delete;

    // Decided by the subclass's constructor; read without the mutex.
    bool isEnabled() const { return fEnabled; }
    void write(const google::protobuf::MessageLite& message);
    // write(), telling whether the record reached an open stream (the writers' log calls answer it).
    bool writeRecord(const google::protobuf::MessageLite& message);
    void flush();
    // Flushes and closes the file; the next write opens a new, newly named one.
    void close();
    // The file of the last open ("" before the first write).
    std::string currentPath();

    std::string getUniqueLogFileName(const std::string& prefix);
    // The current UTC time as "YYYY-MM-DD-hh-mm-ss"; false (out untouched) when it cannot be broken down.
    static bool getUTCTime(std::string& out);

protected:
    void openLogFile(const std::string& directory, const std::string& fileName, const std::string& suffix);

    bool fEnabled = true;
    std::unique_ptr<yqlogging::ProtobufOutputStream> fOutputStream;
    BasicMutex fMutex;
    std::string fPrefix;
    std::string fDirectory; // ends in "/"
    std::string fFileName;
    std::string fSuffix;
    std::string fPath;
    int32_t fFlushThreshold = 16384;
    int32_t fBufferedBytes = 0;
};
