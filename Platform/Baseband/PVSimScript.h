#pragma once
// The readers the simulations' JSON scripts share (pvsim::Modem, pvsim::BasebandPositioning): a whole
// file as text, an integer in a range, and hexadecimal bytes.
#include "Platform/Core/PVCore.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pvsim::script {

// Sets *why (when given) and returns false.
bool fail(std::string* why, const std::string& reason);
bool readFile(const std::string& path, std::string& text, std::string* why);
// The integer under key when it lies in [low, high] (not a fraction); a missing key is fine unless
// required.
bool readInt(const PVDictionaryRef& d, const char* key, int64_t low, int64_t high, int64_t& out,
             bool required);
// The bytes of an even-length hexadecimal text of at most maxBytes bytes.
std::optional<std::vector<uint8_t>> hexBytes(const std::string& hex, size_t maxBytes);

} // namespace pvsim::script
