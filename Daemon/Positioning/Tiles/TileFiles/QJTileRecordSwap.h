#pragma once
// Byte-order conversions of tile-file record images, for the Wi-Fi tile readers, and the Wi-Fi tile key of
// a coordinate. Tile files store their numbers big-endian, except the bit-field word of an access-point
// entry; each conversion turns an image into the other byte order (so applying it twice gives the image
// back). Section headers convert from the bytes read into a separate image, the others in place (source
// and destination may be the same). Pure functions, any thread.
#include <cstddef>
#include <cstdint>

namespace QJTileRecordImage {
struct SectionHeader {
    uint8_t bytes[12];
};
struct TileHeader {
    uint8_t bytes[204];
};
// The head of an index (section 2) or access-point table (section 3): section header, count, stride.
struct TableHeader {
    uint8_t bytes[20];
};
struct AccessPointIndexEntry {
    uint8_t bytes[10];
};
struct AccessPointEntry {
    uint8_t bytes[10];
};
} // namespace QJTileRecordImage

// Signature, section id, header size and section size, each swapped.
void QJTileHeaderSwapBytes(const QJTileRecordImage::SectionHeader& source,
                           QJTileRecordImage::SectionHeader& destination);

// The flag is ignored (callers pass 0).
void QJTileRecordSwapBytes(const QJTileRecordImage::SectionHeader& source,
                           QJTileRecordImage::SectionHeader& destination, int flag);
void QJTileRecordSwapBytes(const QJTileRecordImage::TileHeader& source,
                           QJTileRecordImage::TileHeader& destination, int flag);
void QJTileRecordSwapBytes(const QJTileRecordImage::TableHeader& source,
                           QJTileRecordImage::TableHeader& destination, int flag);
void QJTileRecordSwapBytes(const QJTileRecordImage::AccessPointIndexEntry& source,
                           QJTileRecordImage::AccessPointIndexEntry& destination, int flag);
void QJTileRecordSwapBytes(const QJTileRecordImage::AccessPointEntry& source,
                           QJTileRecordImage::AccessPointEntry& destination, int flag);

// The key of the 0.05-degree Wi-Fi tile holding the coordinate: x (1/10,000 degree of longitude + 180,
// rounded down to the tile) in the low 32 bits, y (of latitude + 90) in the high 32 bits.
uint64_t QJWifiTileKeyForCoordinate(double latitude, double longitude);
