#pragma once
// The meta record of one recorded sensor packet and its 20-byte header: the payload's length (unsigned
// 32-bit, big-endian), the coprocessor time stamp (unsigned 64-bit, big-endian) and the packet's absolute
// start time (a double in the platform's native little-endian order). A reader of a dump reads a header,
// then dataSize bytes of payload, and repeats. Pure functions, any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

struct QJSensorRecorderSensorMeta {
    uint8_t dataType = 0;
    uint32_t dataSize = 0;
    uint64_t timestamp = 0;
    double startTime = 0;
};

namespace QJSensorRecorderSensorMetaSerializer {

constexpr size_t kHeaderSize = 20;

// Appends the header of meta to data.
void serializeMeta(const QJSensorRecorderSensorMeta& meta, std::vector<uint8_t>& data);
// Reads the header at the start of data; false (meta untouched) when fewer than 20 bytes are given.
bool deserializeMeta(QJSensorRecorderSensorMeta& meta, const uint8_t* data, size_t length);

} // namespace QJSensorRecorderSensorMetaSerializer
