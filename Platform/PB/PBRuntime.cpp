/*
 * Implements the parts of the PB runtime that are not inline: the conveniences of Base, the longer
 * reading paths, the growth of the write buffer, and the text form. Reading reports failure
 * through the reader's error flag, which these functions set and do not clear, so an error
 * anywhere in a message reaches decode. Writing goes into one growing buffer, where a sub-message
 * is encoded in place and its length is filled in afterwards. All text output passes through line,
 * which indents by the current object depth.
 */
#include "Platform/PB/PBReader.h"
#include "Platform/PB/PBTextFormatter.h"
#include "Platform/PB/PBWriter.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace PB {

Base::~Base() = default;

std::vector<uint8_t> Base::encoded() const {
    Writer writer;
    writeTo(writer);
    return std::vector<uint8_t>(writer.data(), writer.data() + writer.length());
}

bool Base::decode(const void* data, size_t length) {
    Reader reader(data, length);
    // Nothing here clears the message beforehand, so decoding into a used message merges with what
    // it holds.
    return readFrom(reader) && !reader.hasError();
}

std::string Base::text(const char* name) const {
    TextFormatter formatter;
    formatText(formatter, name);
    return formatter.text();
}

// Reader

uint64_t Reader::readVarintSlow() {
    // readVarint comes here when fewer than ten bytes remain and the first does not complete a
    // value, so each byte is checked against the end. The low seven bits come first: AC 02 gives
    // 0x2C + (2 << 7) = 300.
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (fPos >= fEnd) {
            fError = true;
            return 0;
        }
        uint8_t b = fData[fPos++];
        value |= uint64_t(b & 0x7f) << (7 * i);
        if (!(b & 0x80))
            return value;
    }
    return 0;
}

void Reader::read(std::string& out) {
    size_t n;
    // readLength has checked n against the bytes left, so a false length cannot cause a huge
    // allocation, and on failure out keeps its old value.
    if (!readLength(n))
        return;
    out.assign(reinterpret_cast<const char*>(fData + fPos), n);
    fPos += n;
}

void Reader::read(Data& out) {
    size_t n;
    if (!readLength(n))
        return;
    out.bytes.assign(fData + fPos, fData + fPos + n);
    fPos += n;
}

// The tag matters only for groups, whose end key must repeat it; depth counts the groups already
// open.
bool Reader::skip(uint32_t tag, uint32_t wireType, int depth) {
    switch (wireType) {
    case 0:
        readVarint();
        return !fError;
    case 1:
    case 5: {
        size_t n = wireType == 1 ? 8 : 4;
        if (fEnd - fPos < n) {
            fError = true;
            return false;
        }
        fPos += n;
        return true;
    }
    case 2: {
        size_t n;
        if (!readLength(n))
            return false;
        fPos += n;
        return true;
    }
    case 3: {
        // Each nested group is one more recursive call, so the limit bounds the stack that input
        // can use.
        if (depth >= kMaxGroupDepth) {
            fError = true;
            return false;
        }
        while (fPos < fEnd && !fError) {
            uint64_t key = readVarint();
            if (fError)
                return false;
            uint32_t type = key & 7;
            // Type 4 ends a group. Field 1 opens with 0B (1 << 3 | 3) and must close with 0C; a 14
            // would close field 2, so the comma expression sets the error and yields false.
            if (type == 4)
                return static_cast<uint32_t>(key >> 3) == tag || (fError = true, false);
            if (!skip(static_cast<uint32_t>(key >> 3), type, depth + 1))
                return false;
        }
        fError = true; // the group never ended
        return false;
    }
    default:
        fError = true;
        return false;
    }
}

// Writer

void Writer::reserve(size_t n) {
    // Doubles until the free part holds n: with 250 bytes used and 600 wanted, 256 and 512 are too
    // small and 1024 leaves 774.
    size_t capacity = fCapacity ? fCapacity : 256;
    while (capacity - fLength < n)
        capacity *= 2;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    if (fLength)
        std::memcpy(buffer.get(), fBuffer.get(), fLength);
    fBuffer = std::move(buffer);
    fCapacity = capacity;
}

void Writer::writeSubmessage(const Base& message, uint32_t tag) {
    key(tag, 2);
    // One length byte is guessed; a longer encoding moves the body up by the extra length bytes.
    size_t lengthAt = fLength;
    grow(1);
    // Writing the body may replace the buffer, which is why the place of the length is kept as an
    // offset and not as a pointer.
    message.writeTo(*this);
    size_t bodyLength = fLength - lengthAt - 1;
    uint8_t lengthBytes[10];
    size_t n = 0;
    // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC
    // 02. An empty body still gets its one byte, 00.
    for (uint64_t v = bodyLength;; v >>= 7) {
        lengthBytes[n++] = static_cast<uint8_t>(v & 0x7f) | (v >= 0x80 ? 0x80 : 0);
        if (v < 0x80)
            break;
    }
    if (n > 1) {
        // Grow first, since it may move the buffer, and take the addresses afterwards. For a body
        // of 300 bytes n is 2 and the body moves up by one; the ranges overlap, hence memmove.
        grow(n - 1);
        std::memmove(fBuffer.get() + lengthAt + n, fBuffer.get() + lengthAt + 1, bodyLength);
    }
    std::memcpy(fBuffer.get() + lengthAt, lengthBytes, n);
}

// TextFormatter

void TextFormatter::line(const char* name, const char* separator, const std::string& value) {
    fText.append(size_t(fDepth) * 2, ' ');
    fText += name ? name : "";
    fText += separator;
    fText += value;
    fText += '\n';
}

void TextFormatter::beginObject(const char* name) {
    line(name, " {", "");
    // Raised after the opening line and lowered before the closing one, so both braces sit at the
    // outer level.
    ++fDepth;
}

void TextFormatter::endObject() {
    // A surplus call leaves the depth at 0; a negative one would turn into a huge indent in line.
    if (fDepth > 0)
        --fDepth;
    line("", "}", "");
}

void TextFormatter::format(const char* name, bool value) {
    line(name, ": ", value ? "true" : "false");
}

// The shortest text that reads back as the same value.
void TextFormatter::format(const char* name, double value) {
    char buf[64];
    // to_chars writes no terminating zero, so the string is built up to the returned end.
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    line(name, ": ", std::string(buf, end));
}

// Kept apart from double because a widened 0.1f would print as 0.10000000149011612 instead of 0.1.
void TextFormatter::format(const char* name, float value) {
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    line(name, ": ", std::string(buf, end));
}

void TextFormatter::format(const char* name, int value) {
    line(name, ": ", std::to_string(value));
}

void TextFormatter::format(const char* name, unsigned int value) {
    line(name, ": ", std::to_string(value));
}

void TextFormatter::format(const char* name, unsigned long long value) {
    line(name, ": ", std::to_string(value));
}

void TextFormatter::format(const char* name, const std::string& value) {
    std::string quoted = "\"";
    // Unsigned, so bytes from 0x80 up are copied as they are; as negative chars they would count
    // as below 0x20 and be escaped.
    for (unsigned char c : value) {
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char esc[8];
                // Always three octal digits, so a digit that follows stays separate: byte 1 before
                // the character 2 gives \0012.
                snprintf(esc, sizeof esc, "\\%03o", c);
                quoted += esc;
            } else {
                quoted += static_cast<char>(c);
            }
        }
    }
    quoted += '"';
    line(name, ": ", quoted);
}

void TextFormatter::format(const char* name, const Data& value) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex = "<";
    for (uint8_t b : value.bytes) {
        // High half first, so 0xAF becomes af; an empty buffer prints as <>.
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    hex += '>';
    line(name, ": ", hex);
}

} // namespace PB
