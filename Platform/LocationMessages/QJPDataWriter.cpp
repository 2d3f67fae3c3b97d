/*
 * Encodes integers, strings and length-delimited fields by appending bytes to one growing buffer,
 * so the order of calls is the order of the output.
 */
#include "Platform/LocationMessages/QJPDataWriter.h"

void QJPDataWriter::writeBigEndianShort(uint16_t value) {
    fData.push_back(uint8_t(value >> 8));
    fData.push_back(uint8_t(value));
}

void QJPDataWriter::writeBigEndianInt(uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        fData.push_back(uint8_t(value >> shift));
}

bool QJPDataWriter::writeBigEndianString(std::string_view text) {
    // Checked before the count goes out, so a refused string leaves no stray bytes.
    if (text.size() > 0xffff)
        return false;
    writeBigEndianShort(uint16_t(text.size()));
    writeRawBytes(text.data(), text.size());
    return true;
}

void QJPDataWriter::writeRawBytes(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (length)
        fData.insert(fData.end(), p, p + length);
}

void QJPDataWriter::writeVarint(uint64_t value) {
    // Low seven bits go first, with the top bit marking that more follow: 200 becomes 0xc8, 0x01.
    while (value >= 0x80) {
        fData.push_back(uint8_t(value | 0x80));
        value >>= 7;
    }
    fData.push_back(uint8_t(value));
}

void QJPDataWriter::writeLengthDelimitedField(uint32_t field, const void* bytes, size_t length) {
    // Widened before the shift so that a large field number keeps its top bits.
    writeVarint((uint64_t(field) << 3) | 2);
    writeVarint(length);
    writeRawBytes(bytes, length);
}
