#pragma once
// Reads bytes as a property list (binary or XML) and, when it is a dictionary, decodes it as a tiles
// query request; shared by the fuzz program and the bounded random-input test.
#include "Daemon/Positioning/Tiles/Server/QJTilesQueryRequest.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tilesqueryfuzz {
inline void decodeBytes(const uint8_t* data, size_t size) {
    PVTypeRef value = PVPropertyListCreateWithData(data, size);
    if (auto dictionary = PVCast<PVDictionary>(value))
        (void)QJTilesQueryRequest::decode(*dictionary);
}
} // namespace tilesqueryfuzz
