// libFuzzer program: the JSON reader, and writing back what it read (with nulls refused and dropped).
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PVJSONLimits limits;
    limits.dropNulls = size > 0 && (data[0] & 1);
    PVError error;
    PVTypeRef value = PVJSONCreateWithText(text, &error, limits);
    if (!value)
        return 0;
    // A number beyond the doubles reads as an infinity, which JSON cannot write: refused, not broken.
    std::string written;
    if (!PVJSONWrite(value, written, &error)) {
        if (!pvfuzz::holdsNonFinite(value, true))
            pvfuzz::broken("a value read from JSON can be written as JSON");
        return 0;
    }
    PVTypeRef back = PVJSONCreateWithText(written, &error);
    if (!back)
        pvfuzz::broken("written JSON reads back");
    if (!pvfuzz::holdsNaN(value) && !PVEqual(back, value))
        pvfuzz::broken("written JSON reads back as the value written");
    return 0;
}
