#include "Daemon/Motion/SensorRecorder/QJSensorRecorderSensorMeta.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

void QJSensorRecorderSensorMetaSerializer::serializeMeta(const QJSensorRecorderSensorMeta& meta,
                                                         std::vector<uint8_t>& data) {
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(uint8_t(meta.dataSize >> shift));
    for (int shift = 56; shift >= 0; shift -= 8)
        data.push_back(uint8_t(meta.timestamp >> shift));
    // The start time keeps the platform's own byte order, as the dumps always had it.
    uint8_t raw[8];
    std::memcpy(raw, &meta.startTime, sizeof raw);
    data.insert(data.end(), raw, raw + sizeof raw);
}

bool QJSensorRecorderSensorMetaSerializer::deserializeMeta(QJSensorRecorderSensorMeta& meta,
                                                           const uint8_t* data, size_t length) {
    if (!data || length < kHeaderSize)
        return false;
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size = (size << 8) | data[i];
    uint64_t timestamp = 0;
    for (int i = 4; i < 12; ++i)
        timestamp = (timestamp << 8) | data[i];
    double start = 0;
    std::memcpy(&start, data + 12, sizeof start);
    meta.dataSize = size;
    meta.timestamp = timestamp;
    meta.startTime = start;
    return true;
}

bool QJSensorRecorderSensorMetaSerializer::writeMeta(const QJSensorRecorderSensorMeta& meta, int fd) {
    serializeMeta(meta, fBuffer);
    size_t written = 0;
    while (written < fBuffer.size()) {
        const ssize_t n = ::write(fd, fBuffer.data() + written, fBuffer.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += size_t(n);
    }
    const bool whole = written == fBuffer.size();
    // Emptied for the next header: every header written through this object stands alone.
    fBuffer.clear();
    return whole;
}

bool QJSensorRecorderSensorMetaSerializer::readMeta(QJSensorRecorderSensorMeta& meta, int fd) {
    fBuffer.assign(kHeaderSize, 0);
    size_t got = 0;
    while (got < kHeaderSize) {
        const ssize_t n = ::read(fd, fBuffer.data() + got, kHeaderSize - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    const bool whole = got == kHeaderSize && deserializeMeta(meta, fBuffer.data(), got);
    fBuffer.clear();
    return whole;
}
