#pragma once
// Big- and little-endian field readers for the tile records. Each reads from a pointer the caller has
// already checked to hold the field; nothing here checks bounds.
#include <cstdint>
#include <cstring>

namespace QJTileBytes {
inline uint16_t be16(const uint8_t* p) {
    return uint16_t(uint16_t(p[0]) << 8 | p[1]);
}
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t be64(const uint8_t* p) {
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}
inline uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | uint16_t(p[1]) << 8);
}
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p) {
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}
inline float beFloat(const uint8_t* p) {
    const uint32_t bits = be32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
inline double beDouble(const uint8_t* p) {
    const uint64_t bits = be64(p);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
inline uint64_t be48(const uint8_t* p) {
    return uint64_t(be16(p)) << 32 | be32(p + 2);
}
} // namespace QJTileBytes
