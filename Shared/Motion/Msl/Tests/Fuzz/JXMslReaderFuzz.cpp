// Fuzz target of the motion-sensor log reader: any bytes, read to the end, each item re-encoded and
// printed.
#include "Shared/Motion/Msl/JXMslReader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Most inputs would fail the header check; give every input a valid header as well.
    static const uint8_t kHeader[8] = {0x6D, 0x53, 0x6C, 0x00, 0xBE, 0xC5, 0x20, 0xE0};
    for (int withHeader = 0; withHeader < 2; ++withHeader) {
        std::vector<uint8_t> file;
        if (withHeader)
            file.assign(kHeader, kHeader + 8);
        file.insert(file.end(), data, data + size);
        JXMsl::Reader reader;
        if (!reader.openBuffer(file.data(), file.size()))
            continue;
        while (auto item = reader.nextItem()) {
            (void)item->encoded();
            (void)item->text("item");
        }
    }
    return 0;
}
