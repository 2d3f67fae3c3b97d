#pragma once
// Bounds-checked reading of the Protocol Buffers wire format over a borrowed byte range.
//
// The decoding rules are the motion-sensor log's, which are looser than a general parser in some
// places and stricter in others, and generated messages depend on them exactly:
// - a varint has at most ten bytes; one cut short by the end sets the error state and reads as 0; ten
//   bytes that all carry the continuation bit read as 0 without error (the next byte is a new key);
// - fixed-width values need all their bytes: when fewer remain the error state is set and the
//   destination keeps its old value;
// - a bool is exactly one byte, true when not zero (so the varint 81 00 reads as true and 00 is then
//   the next key);
// - the key's wire type is not checked against the field's declared type, except that repeated
//   scalars also accept a packed run (wire type 2);
// - skip() handles wire types 0, 1, 2, 3 (a group, nested at most kMaxGroupDepth deep) and 5, and fails
//   (setting the error state) on anything else or on short data.
// No value is read past the end position, and nothing is allocated except for strings and bytes.
#include "Platform/PB/PBBase.h"

#include <cstring>

namespace PB {

// The end position saved by placeMark and restored by recallMark.
struct ReaderMark {
    size_t end = 0;
};

class Reader {
public:
    static constexpr int kMaxGroupDepth = 64;
    static constexpr int kMaxMessageDepth = 100;

    Reader(const void* data, size_t length) : fData(static_cast<const uint8_t*>(data)), fEnd(length) {}

    size_t position() const { return fPos; }
    size_t end() const { return fEnd; }
    size_t remaining() const { return fEnd - fPos; }
    bool hasError() const { return fError; }
    void setError() { fError = true; }
    // True while there is input left and no error: the loop condition of every readFrom.
    bool hasMoreData() const { return fPos < fEnd && !fError; }

    uint64_t readVarint() {
        const uint8_t* p = fData + fPos;
        if (fPos < fEnd && p[0] < 0x80) { // most keys and small values: one byte
            ++fPos;
            return p[0];
        }
        if (fEnd - fPos >= 10) {
            uint64_t value = 0;
            for (int i = 0; i < 10; ++i) {
                uint8_t b = p[i];
                value |= uint64_t(b & 0x7f) << (7 * i);
                if (!(b & 0x80)) {
                    fPos += i + 1;
                    return value;
                }
            }
            fPos += 10;
            return 0;
        }
        return readVarintSlow();
    }
    uint32_t readUInt32() { return static_cast<uint32_t>(readVarint()); }
    int32_t readInt32() { return static_cast<int32_t>(static_cast<uint32_t>(readVarint())); }
    int32_t readSInt32() {
        uint32_t n = static_cast<uint32_t>(readVarint());
        return static_cast<int32_t>((n >> 1) ^ (~(n & 1) + 1));
    }
    uint64_t readUInt64() { return readVarint(); }

    void read(double& out) { readFixed(out); }
    void read(float& out) { readFixed(out); }
    void read(bool& out) {
        if (fPos >= fEnd) {
            fError = true;
            out = false;
            return;
        }
        out = fData[fPos++] != 0;
    }
    // A length-delimited value into a string or byte buffer; on failure the error state is set.
    void read(std::string& out);
    void read(Data& out);

    // Skips one value of the given wire type; false (error state set) when it cannot.
    bool skip(uint32_t tag, uint32_t wireType, int depth);

    // Reads a varint length and narrows the end to it; false when the length passes the current end.
    bool placeMark(ReaderMark& mark) {
        size_t n;
        if (!readLength(n))
            return false;
        mark.end = fEnd;
        fEnd = fPos + n;
        return true;
    }
    void recallMark(const ReaderMark& mark) { fEnd = mark.end; }

    // placeMark, message.readFrom, recallMark, with a nesting limit so that hostile input cannot
    // exhaust the stack; false when any step fails.
    // A template so that a final message class is called directly.
    template <typename Message>
    bool readSubmessage(Message& message) {
        ReaderMark mark;
        if (fDepth >= kMaxMessageDepth || !placeMark(mark)) {
            fError = true;
            return false;
        }
        ++fDepth;
        bool ok = message.readFrom(*this);
        --fDepth;
        if (!ok) {
            fError = true;
            return false;
        }
        // A sub-message that stopped at an end-group key leaves the rest of its range unread.
        fPos = fEnd;
        recallMark(mark);
        return true;
    }

private:
    template <typename T> void readFixed(T& out) {
        if (fEnd - fPos < sizeof(T)) {
            fError = true;
            return;
        }
        std::memcpy(&out, fData + fPos, sizeof(T)); // the wire and the host are little-endian
        fPos += sizeof(T);
    }
    uint64_t readVarintSlow();
    bool readLength(size_t& length) {
        uint64_t n = readVarint();
        if (fError)
            return false;
        if (n > fEnd - fPos) {
            fError = true;
            return false;
        }
        length = static_cast<size_t>(n);
        return true;
    }

    const uint8_t* fData;
    size_t fPos = 0;
    size_t fEnd;
    bool fError = false;
    int fDepth = 0;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format's fixed values are read in place");

} // namespace PB
