/*
 * Reverses the byte order of the numeric fields in tile record images and computes the key of a
 * Wi-Fi tile from a coordinate. The conversions that reverse fields work on a local copy and write
 * it out at the end, which is why source and destination may be the same image. Records that begin
 * with a section header share one helper for those 12 bytes and then reverse their own fields by
 * offset.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJTileRecordSwap.h"
#include "Platform/Core/PVFloatToInteger.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Reverses the n bytes at offset in place.
void reverse(uint8_t* bytes, size_t offset, size_t n) {
    std::reverse(bytes + offset, bytes + offset + n);
}

// Two 2-byte fields followed by two 4-byte fields. The widths matter: bytes 01 02 03 04 at the
// start become 02 01 04 03, not 04 03 02 01.
void swapSectionHeader(uint8_t* bytes) {
    reverse(bytes, 0, 2);
    reverse(bytes, 2, 2);
    reverse(bytes, 4, 4);
    reverse(bytes, 8, 4);
}

} // namespace

void QJTileHeaderSwapBytes(const QJTileRecordImage::SectionHeader& source,
                           QJTileRecordImage::SectionHeader& destination) {
    uint8_t copy[12];
    std::memcpy(copy, source.bytes, sizeof copy);
    swapSectionHeader(copy);
    std::memcpy(destination.bytes, copy, sizeof copy);
}

void QJTileRecordSwapBytes(const QJTileRecordImage::SectionHeader& source,
                           QJTileRecordImage::SectionHeader& destination, int) {
    QJTileHeaderSwapBytes(source, destination);
}

void QJTileRecordSwapBytes(const QJTileRecordImage::TileHeader& source,
                           QJTileRecordImage::TileHeader& destination, int) {
    uint8_t copy[sizeof source.bytes];
    std::memcpy(copy, source.bytes, sizeof copy);
    swapSectionHeader(copy);
    for (size_t offset : {12, 16, 20})
        reverse(copy, offset, 4);
    // Eight 4-byte fields, at offsets 24 to 52. The 8-byte field at 56 has to be reversed as one
    // unit. Bytes 64 to 191 and 196 to 203 are left as they are.
    for (size_t offset = 24; offset <= 52; offset += 4)
        reverse(copy, offset, 4);
    reverse(copy, 56, 8);
    reverse(copy, 192, 4);
    std::memcpy(destination.bytes, copy, sizeof copy);
}

void QJTileRecordSwapBytes(const QJTileRecordImage::TableHeader& source,
                           QJTileRecordImage::TableHeader& destination, int) {
    uint8_t copy[sizeof source.bytes];
    std::memcpy(copy, source.bytes, sizeof copy);
    swapSectionHeader(copy);
    reverse(copy, 12, 4);
    reverse(copy, 16, 4);
    std::memcpy(destination.bytes, copy, sizeof copy);
}

void QJTileRecordSwapBytes(const QJTileRecordImage::AccessPointIndexEntry& source,
                           QJTileRecordImage::AccessPointIndexEntry& destination, int) {
    uint8_t copy[sizeof source.bytes];
    std::memcpy(copy, source.bytes, sizeof copy);
    // The first six bytes keep their order; just the 4-byte number after them is reversed.
    reverse(copy, 6, 4);
    std::memcpy(destination.bytes, copy, sizeof copy);
}

// The location word is a set of bit fields stored least significant byte first: copied as it is.
void QJTileRecordSwapBytes(const QJTileRecordImage::AccessPointEntry& source,
                           QJTileRecordImage::AccessPointEntry& destination, int) {
    if (&source != &destination)
        std::memmove(destination.bytes, source.bytes, sizeof source.bytes);
}

uint64_t QJWifiTileKeyForCoordinate(double latitude, double longitude) {
    constexpr int64_t kDelta = 500; // 0.05 degree in 1/10,000 degree
    // A coordinate off the globe (or NaN) gives some key, never a cast out of range.
    const int64_t x = kDelta * (PVSaturateToInteger<int64_t>((longitude + 180.0) * 10000.0) / kDelta);
    const int64_t y = kDelta * (PVSaturateToInteger<int64_t>((latitude + 90.0) * 10000.0) / kDelta);
    // Passing through uint32_t stops a negative x from extending its sign into the half that holds
    // y.
    return uint64_t(uint32_t(int32_t(x))) | (uint64_t(uint32_t(int32_t(y))) << 32);
}
