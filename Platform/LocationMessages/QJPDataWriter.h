#pragma once
// The location message library's data writer: the building blocks of the framing around protocol-buffer
// messages (big-endian integers, strings with a big-endian 16-bit byte count, raw bytes, and
// length-delimited fields with their field number and varint length). It appends to its buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class QJPDataWriter {
public:
    void writeBigEndianShort(uint16_t value);
    void writeBigEndianInt(uint32_t value);
    // False (nothing written) for a string longer than 65535 bytes.
    bool writeBigEndianString(std::string_view text);
    void writeRawBytes(const void* bytes, size_t length);
    void writeVarint(uint64_t value);
    // The key ((field << 3) | 2), the length as a varint, then the bytes.
    void writeLengthDelimitedField(uint32_t field, const void* bytes, size_t length);

    const std::vector<uint8_t>& data() const { return fData; }
    std::vector<uint8_t> takeData() { return std::move(fData); }

private:
    std::vector<uint8_t> fData;
};
