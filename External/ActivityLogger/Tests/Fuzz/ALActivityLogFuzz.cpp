// Decodes random bytes as an activity-log container (records come back from files and tools) and
// exercises what a consumer does with a decoded record: text, dictionary, copy, equality, and writing
// it again only when its required records are set.
#include "External/ActivityLogger/ALActivityLog.h"
#include "Platform/PB/PBReader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ALActivityLog log;
    PB::Reader reader(data, size);
    bool ok = log.readFrom(reader);
    (void)log.formattedText();
    // What the logger's protocol carries, and the record it rebuilds from it.
    if (!ALActivityLog::fromDictionary(*log.dictionaryRepresentation()))
        __builtin_trap();
    (void)log.hash();
    auto copy = log.copy();
    if (ok && log.hasRequiredRecords() && !log.isEqual(copy.get()) && log.hash() != copy->hash())
        __builtin_trap(); // a copy hashes as its source (NaN makes equality fail, never the hash)
    if (auto bytes = log.checkedData()) {
        ALActivityLog again;
        PB::Reader second(bytes->data(), bytes->size());
        if (!again.readFrom(second))
            __builtin_trap(); // our own encoding always decodes
    }
    return 0;
}
