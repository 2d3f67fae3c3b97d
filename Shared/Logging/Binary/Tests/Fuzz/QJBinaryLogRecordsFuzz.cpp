// Fuzz target of the binary sensor-log file walk: any bytes read record by record, each record printed
// and written again.
#include "Shared/Logging/Binary/QJBinaryLogReading.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJBinaryLogReadRecords(data, size, [](std::unique_ptr<QJBinaryLogTypes::BinaryData> record, bool) {
        std::string text;
        record->toString(text);
        uint8_t out[256];
        size_t written = 0;
        (void)record->serialize(out, sizeof out, written);
    });
    // Every type's deserialize on the same bytes at a few offsets, whatever the header says.
    for (int code = 1; code < 64; ++code)
        if (auto record = QJBinaryLogTypes::makeRecord(uint8_t(code)))
            for (size_t offset : {size_t(0), size_t(1), size / 2, size})
                (void)record->deserialize(data, size, offset);
    return 0;
}
