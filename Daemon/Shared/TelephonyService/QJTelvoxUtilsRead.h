/*
 * Turns dictionary entries into plain C++ values. Each reader returns true and writes its output
 * only on success, so a caller's default survives a failed read. The integer readers, and the
 * boolean reader's numeric fallback, go through one range check, which is what makes the narrowing
 * casts after it lossless.
 */
#pragma once
// The typed reads of the telephony client's dictionaries (outside input): a value that is missing, of
// another type or out of range counts as missing.
#include "Platform/Core/PVCore.h"

#include <cstdint>
#include <string>

namespace QJTelvoxUtilsRead {

inline bool readInt64(const PVDictionary& dictionary, const char* key, int64_t low, int64_t high,
                      int64_t& out) {
    auto number = dictionary.valueForKeyAs<PVNumber>(key);
    int64_t value = 0;
    // Both bounds are inclusive and are compared at 64 bits: 4294967296 is refused by readNumber
    // instead of wrapping to 0.
    if (!number || !number->getSInt64(value) || value < low || value > high)
        return false;
    out = value;
    return true;
}

inline bool readNumber(const PVDictionary& dictionary, const char* key, uint32_t& out) {
    int64_t value = 0;
    if (!readInt64(dictionary, key, 0, int64_t(UINT32_MAX), value))
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

inline bool readSigned(const PVDictionary& dictionary, const char* key, int32_t& out) {
    int64_t value = 0;
    if (!readInt64(dictionary, key, INT32_MIN, INT32_MAX, value))
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

inline bool readBool(const PVDictionary& dictionary, const char* key, bool& out) {
    if (auto boolean = dictionary.valueForKeyAs<PVBoolean>(key)) {
        out = boolean->value();
        return true;
    }
    // A number can stand for a boolean: 2 reads as true, but -1 fails the unsigned range.
    uint32_t number = 0;
    if (!readNumber(dictionary, key, number))
        return false;
    out = number != 0;
    return true;
}

inline bool readString(const PVDictionary& dictionary, const char* key, std::string& out) {
    auto text = dictionary.valueForKeyAs<PVString>(key);
    if (!text)
        return false;
    out = text->str();
    return true;
}

} // namespace QJTelvoxUtilsRead
