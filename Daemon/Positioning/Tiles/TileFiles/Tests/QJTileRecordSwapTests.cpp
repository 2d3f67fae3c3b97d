// Tile-record byte-order conversions against the readers' own decoding, and the Wi-Fi tile key.
#include "Daemon/Positioning/Tiles/TileFiles/QJTileRecordSwap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace {

// Copies the bytes out instead of casting the pointer, so a field at any offset may be read
// without regard to alignment. The value comes back in the host's own order, so the checks pass
// only if the conversion left each field in that order.
template <class T> T native(const uint8_t* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

TEST(TileRecordSwapTest, ASectionHeaderReadsAsItsFields) {
    QJTileRecordImage::SectionHeader read{
        {0xAB, 0xBA, 0x00, 0x02, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x01, 0x00}};
    QJTileRecordImage::SectionHeader header{};
    QJTileRecordSwapBytes(read, header, 0);
    EXPECT_EQ(native<uint16_t>(header.bytes), 0xABBA);
    EXPECT_EQ(native<uint16_t>(header.bytes + 2), 2);
    EXPECT_EQ(native<uint32_t>(header.bytes + 4), 20u);
    EXPECT_EQ(native<uint32_t>(header.bytes + 8), 256u);
    QJTileRecordImage::SectionHeader back{};
    // The way back takes the host-order header as its source and must restore all twelve file
    // bytes, so the two conversions are checked as a pair.
    QJTileHeaderSwapBytes(header, back);
    EXPECT_EQ(std::memcmp(back.bytes, read.bytes, 12), 0);
}

TEST(TileRecordSwapTest, EntriesAndHeaders) {
    QJTileRecordImage::AccessPointEntry entry{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    const QJTileRecordImage::AccessPointEntry before = entry;
    QJTileRecordSwapBytes(entry, entry, 0);
    EXPECT_EQ(std::memcmp(entry.bytes, before.bytes, 10), 0) << "converts to itself";

    QJTileRecordImage::AccessPointIndexEntry index{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    QJTileRecordSwapBytes(index, index, 0);
    // Only the trailing 32-bit offset is reversed; the six MAC bytes ahead of it keep their order.
    const uint8_t expected[10] = {1, 2, 3, 4, 5, 6, 10, 9, 8, 7};
    EXPECT_EQ(std::memcmp(index.bytes, expected, 10), 0);

    QJTileRecordImage::TableHeader table{};
    std::iota(table.bytes, table.bytes + 20, uint8_t(0));
    QJTileRecordSwapBytes(table, table, 0);
    // Two 16-bit fields, then four 32-bit ones.
    const uint8_t swapped[20] = {1, 0, 3, 2, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 19, 18, 17, 16};
    EXPECT_EQ(std::memcmp(table.bytes, swapped, 20), 0);

    QJTileRecordImage::TileHeader tile{};
    std::iota(tile.bytes, tile.bytes + 204, uint8_t(0));
    const QJTileRecordImage::TileHeader original = tile;
    QJTileRecordSwapBytes(tile, tile, 0);
    // Each byte was filled with its own position, so a value names the place it came from: 15 at
    // position 12 means bytes 12 to 15 were reversed as one 32-bit field.
    EXPECT_EQ(tile.bytes[12], 15);
    EXPECT_EQ(tile.bytes[52], 55);
    EXPECT_EQ(tile.bytes[56], 63) << "the 64-bit value swapped as one";
    EXPECT_EQ(tile.bytes[63], 56);
    EXPECT_EQ(std::memcmp(tile.bytes + 64, original.bytes + 64, 128), 0) << "reserved bytes stay";
    EXPECT_EQ(tile.bytes[192], 195);
    EXPECT_EQ(std::memcmp(tile.bytes + 196, original.bytes + 196, 8), 0);
    QJTileRecordSwapBytes(tile, tile, 0);
    EXPECT_EQ(std::memcmp(tile.bytes, original.bytes, 204), 0) << "twice gives the image back";
}

TEST(TileRecordSwapTest, WifiTileKeys) {
    struct Case {
        double latitude, longitude;
        uint32_t x, y;
    };
    // A key part is the number of whole 0.05-degree cells from -90 or -180, times 500. Latitude
    // 37.3318 lies 127.3318 degrees up, in cell 2546, which gives y 1273000.
    for (const Case& c : {Case{-89.97, -179.97, 0, 0}, Case{-89.93, -179.93, 500, 500},
                          Case{0, 0, 1800000, 900000}, Case{37.3318, -122.0312, 579500, 1273000}}) {
        const uint64_t key = QJWifiTileKeyForCoordinate(c.latitude, c.longitude);
        // x fills the low half of the key and y the high half.
        EXPECT_EQ(uint32_t(key), c.x) << c.latitude << "," << c.longitude;
        EXPECT_EQ(uint32_t(key >> 32), c.y) << c.latitude << "," << c.longitude;
    }
    EXPECT_EQ(QJWifiTileKeyForCoordinate(37.3301, -122.0349), QJWifiTileKeyForCoordinate(37.3349, -122.0301))
        << "one 0.05-degree cell, one key";
}

} // namespace
