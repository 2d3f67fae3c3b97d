#pragma once
// Appends the Protocol Buffers wire format to a growing buffer owned by the writer. Keys are written
// with the wire type of the value's operation; int32 values are sign-extended (a negative one takes ten
// bytes); repeated fields are written by their callers one key per element, never packed.
#include "Platform/PB/PBBase.h"

#include <cstring>
#include <memory>

namespace PB {

class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void writeVarInt(int value, uint32_t tag) { key(tag, 0), varint(static_cast<uint64_t>(int64_t(value))); }
    void writeVarInt(unsigned int value, uint32_t tag) { key(tag, 0), varint(value); }
    void writeVarInt(unsigned long long value, uint32_t tag) { key(tag, 0), varint(value); }
    void writeSInt(int value, uint32_t tag) {
        key(tag, 0);
        varint((static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31));
    }
    void write(bool value, uint32_t tag) {
        key(tag, 0);
        *grow(1) = value ? 1 : 0;
    }
    void write(float value, uint32_t tag) { key(tag, 5), std::memcpy(grow(4), &value, 4); }
    void write(double value, uint32_t tag) { key(tag, 1), std::memcpy(grow(8), &value, 8); }
    void write(const std::string& value, uint32_t tag) { bytes(tag, value.data(), value.size()); }
    void write(const Data& value, uint32_t tag) { bytes(tag, value.data(), value.length()); }
    void writeSubmessage(const Base& message, uint32_t tag);

    // Raw appends, for framing around encoded messages.
    void varint(uint64_t value) {
        uint8_t* p = grow(10);
        size_t n = 0;
        while (value >= 0x80) {
            p[n++] = static_cast<uint8_t>(value) | 0x80;
            value >>= 7;
        }
        p[n++] = static_cast<uint8_t>(value);
        fLength -= 10 - n;
    }
    void appendBytes(const void* data, size_t length) {
        if (length)
            std::memcpy(grow(length), data, length);
    }

    const uint8_t* data() const { return fBuffer.get(); }
    size_t length() const { return fLength; }
    // Forgets the content and keeps the storage, so one writer serves many messages.
    void clear() { fLength = 0; }

private:
    void key(uint32_t tag, uint32_t wireType) { varint((uint64_t(tag) << 3) | wireType); }
    void bytes(uint32_t tag, const void* data, size_t length) {
        key(tag, 2);
        varint(length);
        appendBytes(data, length);
    }
    uint8_t* grow(size_t n) {
        if (fCapacity - fLength < n)
            reserve(n);
        uint8_t* p = fBuffer.get() + fLength;
        fLength += n;
        return p;
    }
    void reserve(size_t n);

    std::unique_ptr<uint8_t[]> fBuffer;
    size_t fLength = 0;
    size_t fCapacity = 0;
};

} // namespace PB
