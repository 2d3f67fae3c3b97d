// Fuzz target of the beacon region's UUID text: any text parses or is refused, never crashing; a parsed
// UUID writes back as the upper-cased input, and a region made with it gives a payload of the layout's
// size for the default power.
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/LocationFramework/QJBeaconRegion.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto uuid = QJBeaconRegion::parseUUID(text);
    if (!uuid)
        return 0;
    std::string upper = text;
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    if (QJBeaconRegion::uuidText(*uuid) != upper)
        pvfuzz::broken("a parsed UUID does not write back as its text");
    const uint16_t major = size > 0 ? data[0] : 0;
    const QJBeaconRegion region(*uuid, major, uint16_t(size), "fuzz");
    const auto payload = region.peripheralData(std::nullopt);
    if (!payload || payload->size() != QJBeaconRegion::kPeripheralDataSize)
        pvfuzz::broken("a region's payload is not of the layout's size");
    return 0;
}
