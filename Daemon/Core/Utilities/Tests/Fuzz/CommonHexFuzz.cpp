// libFuzzer program: hexadecimal text to bytes (QJCommonHexStringToBytes, the carriers' SUPL
// certificates). What it accepts has half the text's length and writes back as the same text in lower
// case (an odd last digit dropped); what it refuses leaves nothing.
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonHex.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> bytes{0x5A};
    if (!QJCommonHexStringToBytes(text, bytes)) {
        if (!bytes.empty())
            pvfuzz::broken("a refused text leaves no bytes");
        return 0;
    }
    if (bytes.size() != size / 2)
        pvfuzz::broken("an accepted text gives half its length in bytes");
    std::string lower;
    for (size_t i = 0; i + 1 < size; i += 2) {
        lower.push_back(char(std::tolower(static_cast<unsigned char>(text[i]))));
        lower.push_back(char(std::tolower(static_cast<unsigned char>(text[i + 1]))));
    }
    if (QJCommonBytesToHexString(bytes.data(), bytes.size()) != lower)
        pvfuzz::broken("the bytes write back as the text");
    return 0;
}
