#pragma once
// Shared by the libFuzzer programs of the value decoders: what a decoded value must allow afterwards.
// A broken rule ends the program with abort(), which the fuzzer reports with the input that did it.
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pvfuzz {

[[noreturn]] inline void broken(const char* rule) {
    fprintf(stderr, "fuzz: broken rule: %s\n", rule);
    abort();
}

// Whether a number or date of the value is NaN (NaN equals nothing: equality checks skip such values)
// or, with infinityToo, not finite at all (JSON has no text for it).
inline bool holdsNonFinite(const PVTypeRef& value, bool infinityToo = false) {
    auto bad = [infinityToo](double d) { return std::isnan(d) || (infinityToo && std::isinf(d)); };
    if (auto number = PVCast<PVNumber>(value)) {
        double d = 0;
        number->getDouble(d);
        return number->isFloatType() && bad(d);
    }
    if (auto date = PVCast<PVDate>(value))
        return bad(date->absoluteTime());
    if (auto array = PVCast<PVArray>(value)) {
        for (const PVTypeRef& child : *array)
            if (holdsNonFinite(child, infinityToo))
                return true;
    } else if (auto dictionary = PVCast<PVDictionary>(value)) {
        for (const auto& entry : *dictionary)
            if (holdsNonFinite(entry.second, infinityToo))
                return true;
    }
    return false;
}
inline bool holdsNaN(const PVTypeRef& value) {
    return holdsNonFinite(value, false);
}

// The number of values in the expanded tree, counting stops past limit (shared children count each
// time they appear, as the readers count them).
inline size_t countElements(const PVTypeRef& value, size_t limit) {
    size_t count = 1;
    if (auto array = PVCast<PVArray>(value)) {
        for (const PVTypeRef& child : *array)
            if ((count += countElements(child, limit - count)) > limit)
                break;
    } else if (auto dictionary = PVCast<PVDictionary>(value)) {
        for (const auto& entry : *dictionary)
            if ((count += countElements(entry.second, limit - count)) > limit)
                break;
    }
    return count;
}

// Writing XML costs libxml2 about half a microsecond per element (many times that under the
// sanitizers): values larger than this are not written back, so that one input stays well inside the
// fuzzer's time limit. The readers' own caps are what is being tested, not the writer's speed.
constexpr size_t kMaxElementsWrittenBack = 50000;

// What was read can be written again in both formats, and what was written reads back: the binary form
// as the same value, the XML form at all (XML keeps whole-second dates only).
inline void checkWritesBack(const PVTypeRef& value) {
    if (countElements(value, kMaxElementsWrittenBack) > kMaxElementsWrittenBack)
        return;
    PVError error;
    if (PVDataRef binary = PVPropertyListCreateData(value, kPVPropertyListBinaryFormat_v1_0, &error)) {
        PVTypeRef back = PVPropertyListCreateWithData(binary, nullptr, &error);
        if (!back)
            broken("a written binary property list reads back");
        if (!holdsNaN(value) && !PVEqual(back, value))
            broken("a binary property list reads back as the value written");
    } else {
        broken("a value that was read can be written as a binary property list");
    }
    // XML refuses some strings that binary holds (control characters, U+FFFE, U+FFFF): failing is fine,
    // writing what the reader then refuses is not.
    if (PVDataRef xml = PVPropertyListCreateData(value, kPVPropertyListXMLFormat_v1_0, &error))
        if (!PVPropertyListCreateWithData(xml, nullptr, &error))
            broken("a written XML property list reads back");
}

} // namespace pvfuzz
