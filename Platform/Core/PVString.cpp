/*
 * Checks text for well-formed UTF-8 and builds a string object only when the check passes, so
 * holders of one need not check again.
 */
#include "Platform/Core/PVString.h"
#include "Platform/Core/PVSingleBlock.h"

#include "Platform/Log/PVTextEncoding.h"

bool PVIsValidUTF8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t left = bytes.size(); left > 0;) {
        // ASCII bytes skip the call. The sequence length is asked for with the bytes left, and 0
        // marks a malformed sequence.
        size_t n = *p < 0x80 ? 1 : PVUTF8SequenceLength(p, left);
        if (n == 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

PVStringRef PVString::create(std::string_view utf8) {
    if (!PVIsValidUTF8(utf8))
        return nullptr;
    return PVMakeSingleBlock<const PVString>(
        [&](void* where) { return new (where) PVString(std::string(utf8)); });
}

PVStringRef PVString::create(const char* utf8) {
    if (!utf8)
        return nullptr;
    return create(std::string_view(utf8));
}
