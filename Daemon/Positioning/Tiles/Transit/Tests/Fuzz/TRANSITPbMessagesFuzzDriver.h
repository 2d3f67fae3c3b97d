#pragma once
// Decodes bytes as every record of the transit family and re-encodes what decoded; shared by the fuzz
// program and the bounded random-input test.
#include "Daemon/Positioning/Tiles/Transit/TRANSITPbMessages.h"
#include "Platform/PB/PBReader.h"

#include <cstddef>
#include <cstdint>

namespace transitfuzz {

template <class M> inline void decodeOne(const uint8_t* data, size_t size) {
    M message;
    PB::Reader reader(data, size);
    if (message.readFrom(reader)) {
        M again;
        const std::vector<uint8_t> bytes = message.encoded();
        PB::Reader second(bytes.data(), bytes.size());
        again.readFrom(second);
        (void)again.hash();
    }
}

inline void decodeAll(const uint8_t* data, size_t size) {
    decodeOne<TRANSITPbRegionPreloadManifest>(data, size);
    decodeOne<TRANSITPbRegionPreloadMarket>(data, size);
    decodeOne<TRANSITPbTransitTile>(data, size);
    decodeOne<TRANSITPbLocationFingerprint>(data, size);
    decodeOne<TRANSITPbLocationFingerprintsV1>(data, size);
}

} // namespace transitfuzz
