#pragma once
// yqlogging::ProtobufOutputStream: the navigation library's log stream of protobuf messages. It opens one
// file below the root and appends whole messages to it, each length-delimited (its size as a varint, then
// its bytes), buffering them until flush() or destruction. The file holds positions and satellite data:
// it is made 0600, never opened through a symbolic link, and one that exists already (the same name met
// twice in one second) is appended to, never truncated. A stream whose file cannot be opened stays closed:
// isOpen() is false and append() drops the message. One thread at a time (its owner serializes).
#include <cstddef>
#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace yqlogging {

enum class FileOpenMode : int {
    Append = 0, // create when missing, append when present
};

class ProtobufOutputStream {
public:
    ProtobufOutputStream(const std::string& path, FileOpenMode mode);
    ~ProtobufOutputStream();
    ProtobufOutputStream(const ProtobufOutputStream&) = delete;
    ProtobufOutputStream& operator=(const ProtobufOutputStream&) = delete;

    bool isOpen() const { return fFd >= 0; }
    // False (nothing buffered) when the stream is closed or the message cannot be serialized.
    bool append(const google::protobuf::MessageLite& message);
    // Writes what is buffered; false when the file refused some of it (that part is dropped).
    bool flush();
    // Bytes appended and not yet flushed, framing included.
    std::size_t bufferedBytes() const { return fBuffer.size(); }

private:
    int fFd = -1;
    std::string fBuffer;
};

} // namespace yqlogging
