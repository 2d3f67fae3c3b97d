#pragma once
// Base64 of bytes. Encoding goes through libxml2's text writer, so the text is exactly what the XML
// property-list writer puts into <data>: lines of 72 characters separated by "\r\n".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// False when libxml2 could not make its buffer or writer, or the length exceeds what it takes (2^31-1).
bool PVBase64Encode(const void* bytes, size_t length, std::string& out);
// Whitespace is skipped; any other character outside the alphabet, or bad padding, fails.
bool PVBase64Decode(std::string_view text, std::vector<uint8_t>& out);
