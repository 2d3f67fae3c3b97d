/*
 * Turns pieces of a simulation script into checked values: a file into text, dictionary entries
 * into ranged integers, hexadecimal text into bytes. readTlvList builds on readInt and hexBytes
 * and passes each decoded entry to the caller's callback. Nothing is kept between calls; bad input
 * shows as a false or empty result.
 */
#include "Platform/Baseband/PVSimScript.h"

#include "Platform/Log/PVTextEncoding.h"

#include <fstream>
#include <sstream>

namespace pvsim::script {

bool fail(std::string* why, const std::string& reason) {
    if (why)
        *why = reason;
    return false;
}

bool readFile(const std::string& path, std::string& text, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(why, "cannot open " + path);
    std::ostringstream out;
    // An empty file still counts as read: text becomes empty and the result is true.
    out << in.rdbuf();
    text = out.str();
    return true;
}

bool readInt(const PVDictionaryRef& d, const char* key, int64_t low, int64_t high, int64_t& out,
             bool required) {
    auto value = d->valueForKey(key);
    // out is left as it was for a missing or refused value, so a caller can preset the default
    // there.
    if (!value)
        return !required;
    auto number = PVCast<PVNumber>(value);
    int64_t v = 0;
    if (!number || number->isFloatType() || !number->getSInt64(v) || v < low || v > high)
        return false;
    out = v;
    return true;
}

std::optional<std::vector<uint8_t>> hexBytes(const std::string& hex, size_t maxBytes) {
    if (hex.size() % 2 || hex.size() / 2 > maxBytes)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = PVHexDigitValue(hex[i]), lo = PVHexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // "2447" gives 2 * 16 + 4 = 0x24, then 4 * 16 + 7 = 0x47; an empty text gives an empty
        // list, not a failure.
        bytes.push_back(uint8_t(hi * 16 + lo));
    }
    return bytes;
}

bool readTlvList(const PVDictionaryRef& d, const char* numberKey, int64_t maxNumber, size_t maxBytes,
                 const std::function<bool(int64_t, const std::vector<uint8_t>&, std::string&)>& add,
                 std::string& why) {
    auto value = d->valueForKey("tlvs");
    if (!value)
        return true;
    auto list = PVCast<PVArray>(value);
    if (!list)
        return why = "\"tlvs\" is not a list", false;
    for (auto& item : *list) {
        auto tlv = PVCast<PVDictionary>(item);
        int64_t number = 0;
        if (!tlv || !readInt(tlv, numberKey, 0, maxNumber, number, true))
            return why =
                       std::string("a TLV without a ") + numberKey + " of 0 to " + std::to_string(maxNumber),
                   false;
        std::string hex;
        if (auto text = tlv->valueForKeyAs<PVString>("hex"))
            hex = text->str();
        // Checked ahead of hexBytes so that a bad length and a bad digit give different reasons.
        // An entry without "hex" passes as a TLV of no bytes.
        if (hex.size() % 2 || hex.size() / 2 > maxBytes)
            return why = "TLV bytes of odd or excessive length", false;
        const auto bytes = hexBytes(hex, maxBytes);
        if (!bytes)
            return why = "TLV bytes that are not hexadecimal", false;
        // Entries before a bad one have already been handed to add, so a caller that refuses the
        // whole list must discard them.
        if (!add(number, *bytes, why))
            return false;
    }
    return true;
}

} // namespace pvsim::script
