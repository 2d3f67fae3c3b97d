// What a contributing process submits: the bytes of a point-of-interest harvest.
#include "Daemon/Shared/Harvester/Service/QJHarvesterSample.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string reason;
    QJHarvesterDecodeSample(data, size, reason);
    return 0;
}
