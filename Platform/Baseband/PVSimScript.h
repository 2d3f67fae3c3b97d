#pragma once
// The readers the simulations' JSON scripts share (pvsim::Modem, pvsim::BasebandPositioning): a whole
// file as text, an integer in a range, and hexadecimal bytes.
#include "Platform/Core/PVCore.h"

#include <cstdint>
#include <functional>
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

// Each entry of d's "tlvs" list (none when absent): its number under numberKey (0 to maxNumber) and the
// bytes of its "hex" text (at most maxBytes), handed to add in order. False, with the reason in why, for
// an entry that is off or that add refuses (add sets why then).
bool readTlvList(
    const PVDictionaryRef& d, const char* numberKey, int64_t maxNumber, size_t maxBytes,
    const std::function<bool(int64_t number, const std::vector<uint8_t>& bytes, std::string& why)>& add,
    std::string& why);

} // namespace pvsim::script
