#pragma once
// A bounded little-endian reader over a coprocessor record. Every field is read by offset and width
// from the bytes it was given and assembled byte by byte, never by casting the bytes onto a packed
// structure, so alignment and host byte order play no part. A field that does not lie wholly inside the
// record reads as 0 (and a float as 0.0) and marks the reader as having overrun; nothing past the
// record's last byte is ever read. Header only, no state beyond the view. Any thread.
#include <cstddef>
#include <cstdint>
#include <cstring>

class JXByteReader {
public:
    JXByteReader(const uint8_t* data, size_t length) : fData(data), fLength(data ? length : 0) {}

    size_t length() const { return fLength; }
    const uint8_t* data() const { return fData; }
    // Whether any read asked for bytes outside the record.
    bool overran() const { return fOverran; }
    bool has(size_t offset, size_t width) const { return offset <= fLength && width <= fLength - offset; }

    uint64_t unsignedAt(size_t offset, size_t width) const {
        if (width > 8 || !has(offset, width)) {
            fOverran = true;
            return 0;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i)
            value |= uint64_t(fData[offset + i]) << (8 * i);
        return value;
    }
    uint8_t u8(size_t offset) const { return uint8_t(unsignedAt(offset, 1)); }
    uint16_t u16(size_t offset) const { return uint16_t(unsignedAt(offset, 2)); }
    uint32_t u32(size_t offset) const { return uint32_t(unsignedAt(offset, 4)); }
    uint64_t u64(size_t offset) const { return unsignedAt(offset, 8); }
    int8_t s8(size_t offset) const { return int8_t(u8(offset)); }
    int16_t s16(size_t offset) const { return int16_t(u16(offset)); }
    int32_t s32(size_t offset) const { return int32_t(u32(offset)); }
    float f32(size_t offset) const {
        const uint32_t bits = u32(offset);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    // Copies width bytes at offset into out; zeros out when they are not all inside.
    void copy(size_t offset, void* out, size_t width) const {
        if (!has(offset, width)) {
            fOverran = true;
            std::memset(out, 0, width);
            return;
        }
        std::memcpy(out, fData + offset, width);
    }

private:
    const uint8_t* fData;
    size_t fLength;
    mutable bool fOverran = false;
};
