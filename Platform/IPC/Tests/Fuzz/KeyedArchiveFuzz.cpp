// libFuzzer program: the keyed-archive decoder of message payloads. What decodes holds only classes of
// the allowed set, and can be archived again into the same value.
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cstddef>
#include <cstdint>

namespace {

// Every object in the value, at any depth, is of a class of the set.
bool classesAllowed(const PVTypeRef& value, const PVKeyedArchiveClassSet& allowed) {
    const std::string name = PVKeyedArchiveClassName(value);
    if (name.empty() || !allowed.count(name))
        return false;
    if (auto array = PVCast<PVArray>(value)) {
        for (const PVTypeRef& child : *array)
            if (!classesAllowed(child, allowed))
                return false;
    } else if (auto dictionary = PVCast<PVDictionary>(value)) {
        // The scalar fields of an object are its own encoding, as the decoder has it.
        const bool object = name != kPVArchiveClassDictionary;
        for (const auto& [key, child] : *dictionary) {
            if (key == kPVKeyedArchiveClassKey)
                continue;
            const PVTypeID type = PVGetTypeID(child);
            if (object && type != kPVArrayTypeID && type != kPVDictionaryTypeID)
                continue;
            if (!classesAllowed(child, allowed))
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PVKeyedArchiveClassSet allowed = [] {
        PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
        classes.insert("QJFuzzRecord");
        return classes;
    }();
    PVError error;
    PVTypeRef value = PVKeyedArchiveCopyRootObject(data, size, allowed, &error);
    if (!value)
        return 0;
    if (!classesAllowed(value, allowed))
        pvfuzz::broken("a decoded payload holds only allowed classes");
    PVDataRef again = PVKeyedArchiveCreateData(value, &error);
    if (!again)
        pvfuzz::broken("a decoded payload can be archived again");
    PVTypeRef back = PVKeyedArchiveCopyRootObject(again, allowed, &error);
    if (!back)
        pvfuzz::broken("an archived payload decodes");
    if (!pvfuzz::holdsNaN(value) && !PVEqual(back, value))
        pvfuzz::broken("an archived payload decodes as the value archived");
    return 0;
}
