#pragma once
// The motion-sensor log file format, shared by the writer and the reader. All integers little-endian.
//
//   file   = "mSl\0" u32 0xE020C5BE, then chunks, each starting at a multiple of 8
//   chunk  = u32 sync1, u32 sync2, u32 type ("sens"), u32 length (12 + compressed size),
//            u32 item count, u32 seconds, u32 nanoseconds (wall clock when the chunk opened),
//            one complete zlib stream, zero padding to the next multiple of 8
//   stream = items back to back, each u32 N then N bytes of one encoded JXMsl::Item
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace JXMsl::Format {

constexpr uint8_t kFileHeader[8] = {0x6D, 0x53, 0x6C, 0x00, 0xBE, 0xC5, 0x20, 0xE0};
constexpr size_t kFileHeaderSize = 8;
constexpr uint32_t kSync1 = 0xD5E07959;
constexpr uint32_t kSync2 = 0x5979AAB3;
constexpr uint32_t kChunkTypeSens = 0x736E6573; // "sens" in file order
constexpr size_t kChunkHeaderSize = 28;
// The length field counts from the item count on: these 12 header bytes and the compressed payload.
constexpr uint32_t kLengthOverhead = 12;
constexpr size_t kAlignment = 8;

inline uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void writeU32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline uint64_t roundUp8(uint64_t n) {
    return (n + 7) & ~uint64_t(7);
}

} // namespace JXMsl::Format
