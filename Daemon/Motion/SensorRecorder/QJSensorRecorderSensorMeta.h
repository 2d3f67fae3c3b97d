#pragma once
// The meta record of one recorded sensor packet and its 20-byte header: the payload's length (unsigned
// 32-bit, big-endian), the coprocessor time stamp (unsigned 64-bit, big-endian) and the packet's absolute
// start time (a double in the platform's native little-endian order). A reader of a dump reads a header,
// then dataSize bytes of payload, and repeats.
//
// The class functions are pure and run on any thread; an instance (one reusable header buffer) is used by
// one thread at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

struct QJSensorRecorderSensorMeta {
    uint8_t dataType = 0;    // 0 accelerometer, 1 gyroscope
    uint64_t identifier = 0; // the meta row's id
    double startTime = 0;
    uint64_t timestamp = 0;
    uint64_t dataIdentifier = 0; // the container's id; 0 while the packet is still in memory
    uint32_t offset = 0;         // of the packet inside its container
    uint32_t dataSize = 0;
};

class QJSensorRecorderSensorMetaSerializer {
public:
    static constexpr size_t kHeaderSize = 20;

    // Appends the header of meta to data.
    static void serializeMeta(const QJSensorRecorderSensorMeta& meta, std::vector<uint8_t>& data);
    // Reads the header at the start of data; false (meta untouched) when fewer than 20 bytes are given.
    static bool deserializeMeta(QJSensorRecorderSensorMeta& meta, const uint8_t* data, size_t length);

    QJSensorRecorderSensorMetaSerializer() { fBuffer.reserve(kHeaderSize); }

    // Writes the header of meta to the file descriptor; false when it could not be written whole.
    bool writeMeta(const QJSensorRecorderSensorMeta& meta, int fd);
    // Reads the next header from the file descriptor: true with meta set when 20 bytes arrived, false
    // (meta untouched) at the end of the file, after a short header or on an error.
    bool readMeta(QJSensorRecorderSensorMeta& meta, int fd);

private:
    std::vector<uint8_t> fBuffer;
};
