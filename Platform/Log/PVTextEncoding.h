#pragma once
// UTF-8 and JSON string text, shared by the unified log (its formatter, its JSON-lines records and the
// "location:escape_only" annotation) and by Platform/Core (its string values, property-list codecs and
// JSON), which sits above this module. No state: any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Length of the well-formed UTF-8 sequence that starts at s, left bytes long (left > 0): 1 for ASCII, 0
// when the bytes there are not one (a stray or truncated byte, an overlong form, a UTF-16 surrogate, a
// code point above U+10FFFF).
size_t PVUTF8SequenceLength(const unsigned char* s, size_t left);

// The value of one hexadecimal digit (either letter case), -1 for any other character.
inline int PVHexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A UUID's sixteen bytes from its text in the 8-4-4-4-12 hexadecimal form (either letter case), nothing for
// any other text; and the bytes back as that text in upper case, the canonical form.
using PVUUIDBytes = std::array<uint8_t, 16>;
std::optional<PVUUIDBytes> PVUUIDBytesFromText(std::string_view text);
std::string PVUUIDBytesText(const PVUUIDBytes& uuid);

// Appends one code point as UTF-8; a surrogate or a value above U+10FFFF becomes U+FFFD.
void PVAppendUTF8(std::string& out, uint32_t codePoint);

// What PVAppendJSONString does with bytes that are not well-formed UTF-8.
enum class PVJSONInvalidUTF8 {
    kReplace,     // each such byte becomes U+FFFD, so that the result always parses
    kPassThrough, // copied unchanged
};

// Appends text as a quoted JSON string: quote and backslash escaped, \b \f \n \r \t for those control
// characters, \u00XX for the other ones below 0x20; every other byte goes out unchanged, except as
// invalid says for bytes that are not valid UTF-8.
void PVAppendJSONString(std::string& out, std::string_view text, PVJSONInvalidUTF8 invalid);

// printf's "%<width>.<precision>f" of value (C locale: a point), written into out as snprintf writes it
// (at most size - 1 characters and a terminating null) and its full length returned, but without the
// C library's multi-precision arithmetic: the log's record times and the fixes' texts format many
// numbers a line.
int PVFormatFixed(char* out, size_t size, double value, int precision, int width = 0);
