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
    out << in.rdbuf();
    text = out.str();
    return true;
}

bool readInt(const PVDictionaryRef& d, const char* key, int64_t low, int64_t high, int64_t& out,
             bool required) {
    auto value = d->valueForKey(key);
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
        bytes.push_back(uint8_t(hi * 16 + lo));
    }
    return bytes;
}

} // namespace pvsim::script
