// libFuzzer target: the bytes of a sensor-recorder dump file (a 20-byte header, then its payload, repeated),
// walked as a reader of the file walks it. Rules: each header read back writes the same 20 bytes; no
// payload is taken past the end of the input.
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderSensorMeta.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Serializer = QJSensorRecorderSensorMetaSerializer;
    size_t at = 0;
    while (at < size) {
        QJSensorRecorderSensorMeta meta;
        if (!Serializer::deserializeMeta(meta, data + at, size - at)) {
            if (size - at >= Serializer::kHeaderSize)
                pvfuzz::broken("a whole header reads");
            break;
        }
        std::vector<uint8_t> again;
        Serializer::serializeMeta(meta, again);
        if (again.size() != Serializer::kHeaderSize || std::memcmp(again.data(), data + at, again.size()) != 0)
            pvfuzz::broken("a header writes back as read");
        at += Serializer::kHeaderSize;
        if (meta.dataSize > size - at)
            break; // a truncated dump: its last payload is short
        at += meta.dataSize;
    }
    if (at > size)
        pvfuzz::broken("the walk stays inside the input");
    return 0;
}
