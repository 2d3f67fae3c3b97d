#pragma once
// The message runtime of the motion-sensor log and of any other record family written in the Protocol
// Buffers wire format: the message base class and the owned byte buffer. Messages are plain values: one
// thread at a time. The reader, writer and text formatter are in PBReader.h, PBWriter.h and
// PBTextFormatter.h; this header stays light because every generated message header includes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace PB {

class Reader;
class Writer;
class TextFormatter;

// An owned byte buffer (a bytes field).
struct Data {
    std::vector<uint8_t> bytes;

    Data() = default;
    Data(const void* data, size_t length)
        : bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length) {}
    const uint8_t* data() const { return bytes.data(); }
    size_t length() const { return bytes.size(); }
    bool operator==(const Data&) const = default;
};

// Base of every message class. readFrom decodes from the reader's position to its end (merging into
// the present fields) and answers whether all of it was taken without error; writeTo appends the
// encoding of the present fields; formatText describes the message as one named object.
class Base {
public:
    virtual ~Base();
    virtual bool readFrom(Reader& reader) = 0;
    virtual void writeTo(Writer& writer) const = 0;
    virtual void formatText(TextFormatter& formatter, const char* name) const = 0;

    // Conveniences over the three: the encoding as bytes, decoding a whole buffer, and the text form.
    std::vector<uint8_t> encoded() const;
    bool decode(const void* data, size_t length);
    std::string text(const char* name) const;

    // Lets message classes default their own equality (the base holds nothing).
    bool operator==(const Base&) const = default;

protected:
    Base() = default;
    Base(const Base&) = default;
    Base& operator=(const Base&) = default;
};

} // namespace PB
