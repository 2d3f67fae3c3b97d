#pragma once
// The byte-level rules every binary sensor-log record shares, for the generated and the hand-written
// record code only: little-endian fields at fixed offsets (unaligned), the header, the Fletcher-16
// checksum and the text line.
//
// checkHeader is the only way a record is read: it refuses a missing buffer, an offset past the end,
// fewer than size bytes after the offset, and a header other than marker 0x40, a format version up to
// 0x30, the type's size and the type's code; nothing is read before those checks pass.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace QJBinaryLogTypes::Codec {

template <class T> inline void putLE(uint8_t* p, T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i)
        p[i] = bytes[__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? i : sizeof(T) - 1 - i];
}
template <class T> inline T getLE(const uint8_t* p) {
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? i : sizeof(T) - 1 - i] = p[i];
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

inline void putU8(uint8_t* p, uint8_t v) {
    *p = v;
}
inline void putI8(uint8_t* p, int8_t v) {
    *p = uint8_t(v);
}
inline void putU16(uint8_t* p, uint16_t v) {
    putLE(p, v);
}
inline void putI16(uint8_t* p, int16_t v) {
    putLE(p, v);
}
inline void putU32(uint8_t* p, uint32_t v) {
    putLE(p, v);
}
inline void putI32(uint8_t* p, int32_t v) {
    putLE(p, v);
}
inline void putU64(uint8_t* p, uint64_t v) {
    putLE(p, v);
}
inline void putF32(uint8_t* p, float v) {
    putLE(p, v);
}
inline void putF64(uint8_t* p, double v) {
    putLE(p, v);
}
inline uint8_t getU8(const uint8_t* p) {
    return *p;
}
inline int8_t getI8(const uint8_t* p) {
    return int8_t(*p);
}
inline uint16_t getU16(const uint8_t* p) {
    return getLE<uint16_t>(p);
}
inline int16_t getI16(const uint8_t* p) {
    return getLE<int16_t>(p);
}
inline uint32_t getU32(const uint8_t* p) {
    return getLE<uint32_t>(p);
}
inline int32_t getI32(const uint8_t* p) {
    return getLE<int32_t>(p);
}
inline uint64_t getU64(const uint8_t* p) {
    return getLE<uint64_t>(p);
}
inline float getF32(const uint8_t* p) {
    return getLE<float>(p);
}
inline double getF64(const uint8_t* p) {
    return getLE<double>(p);
}

// Fletcher-16 over bytes [0, count): sum1 in the low byte, sum2 in the high byte.
uint16_t fletcher16(const uint8_t* p, size_t count);
// Marker, format version, size, code and the reserved 0 byte.
void writeHeader(uint8_t* p, int size, uint8_t code);
// The checksum of bytes [0, size - 2) into the record's last two bytes (sum1, then sum2).
void putChecksum(uint8_t* p, int size);
// Keeps the stored checksum in stored; true when it matches the record's bytes.
bool verifyChecksum(const uint8_t* p, int size, uint16_t& stored);
// The record at offset when the header checks (above) pass, else null.
const uint8_t* checkHeader(const uint8_t* buffer, size_t length, size_t offset, int size, uint8_t code);
// Replaces out with the formatted line, cut at 1023 characters.
void formatLine(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace QJBinaryLogTypes::Codec
