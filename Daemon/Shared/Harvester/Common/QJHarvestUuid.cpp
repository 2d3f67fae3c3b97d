#include "Daemon/Shared/Harvester/Common/QJHarvestUuid.h"

#include <cstdint>
#include <cstdio>
#include <random>

std::string QJHarvestMakeUuidString() {
    std::random_device device;
    uint8_t b[16];
    for (auto& byte : b)
        byte = static_cast<uint8_t>(device());
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    char text[37];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}
