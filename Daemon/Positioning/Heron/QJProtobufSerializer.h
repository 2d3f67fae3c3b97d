#pragma once
// QJProtobufSerializer: appends protobuf records to a log file, each preceded by its length as a
// varint, under its own mutex. The file is opened on the first write, named
// <prefix>_<serial number>_<UTC time><extension> in the directory the subclass sets; output is flushed
// whenever 16384 bytes have accumulated. The records hold raw locations and sensor samples, so the file
// is private to the daemon (mode 0600) and never opened through a link. Any thread.
#include <cstddef>
#include <mutex>
#include <string>

namespace google::protobuf {
class MessageLite;
}

class QJProtobufSerializer {
public:
    static constexpr std::size_t kFlushThreshold = 16384;

    QJProtobufSerializer();
    virtual ~QJProtobufSerializer();

    // False when disabled, the file cannot be opened or the record cannot be written.
    bool write(const google::protobuf::MessageLite& message);
    void setEnabled(bool enabled);
    // Flushes and closes the current file; the next write opens a new one.
    void closeLogFile();
    bool isEnabled();
    // The file opened by the first write ("" before).
    std::string currentPath();
    std::string getUniqueLogFileName() const;

protected:
    std::string fNamePrefix;
    std::string fDirectory;
    std::string fFileName;
    std::string fExtension;

private:
    std::mutex fMutex;
    bool flushLocked();
    void closeLocked();

    bool fEnabled = true;
    int fFd = -1;
    std::string fPath;
    std::string fPending; // written at the threshold and on close
};
