#include "Daemon/Motion/SensorRecorder/QJSensorRecorderSensorMeta.h"

#include <cstring>

namespace QJSensorRecorderSensorMetaSerializer {

void serializeMeta(const QJSensorRecorderSensorMeta& meta, std::vector<uint8_t>& data) {
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(uint8_t(meta.dataSize >> shift));
    for (int shift = 56; shift >= 0; shift -= 8)
        data.push_back(uint8_t(meta.timestamp >> shift));
    // The start time keeps the platform's own byte order, as the dumps always had it.
    uint8_t raw[8];
    std::memcpy(raw, &meta.startTime, sizeof raw);
    data.insert(data.end(), raw, raw + sizeof raw);
}

bool deserializeMeta(QJSensorRecorderSensorMeta& meta, const uint8_t* data, size_t length) {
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

} // namespace QJSensorRecorderSensorMetaSerializer
