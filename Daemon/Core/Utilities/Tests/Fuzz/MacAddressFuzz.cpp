// libFuzzer program: access-point addresses as text (scan results, server replies, tile and harvest
// records). A text either gives a 48-bit value that both text forms write back to, or throws one of the
// two parse errors; nothing else escapes.
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    QJMacAddress address;
    try {
        address = QJMacAddress::parse(text);
    } catch (const QJEmptyMacAddressError&) {
        if (size != 0)
            pvfuzz::broken("only the empty text is empty");
        return 0;
    } catch (const QJMalformedMacAddressError&) {
        return 0;
    }
    if (address.toUInt64() >> 48)
        pvfuzz::broken("a parsed address fits 48 bits");
    if (!(QJMacAddress::parse(address.toString()) == address) ||
        !(QJMacAddress::parse(address.toShortString()) == address))
        pvfuzz::broken("both text forms read back as the address");
    return 0;
}
