#pragma once
// Reading and writing the metrics aggregators' daemon-cache entries: fixed-length arrays of numbers. The
// cache file may be damaged or written by an older daemon, so a reader answers false for anything that is
// not exactly the expected shape (and never reads past what is there).
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace qjmtx {

inline PVNumberRef numberOf(double v) {
    return PVNumber::createDouble(v);
}
inline PVNumberRef numberOf(float v) {
    return PVNumber::createDouble(double(v));
}
inline PVNumberRef numberOf(uint64_t v) {
    return PVNumber::createUInt64(v);
}
inline PVNumberRef numberOf(int32_t v) {
    return PVNumber::createSInt32(v);
}
inline PVNumberRef numberOf(uint16_t v) {
    return PVNumber::createSInt32(int32_t(v));
}

// A number as T: false when it is not a number or does not fit T exactly (floats may round).
template <class T> bool numberAs(const PVTypeRef& value, T& out) {
    auto number = PVCast<PVNumber>(value);
    if (!number)
        return false;
    if constexpr (std::is_floating_point_v<T>) {
        double d = 0;
        number->getDouble(d);
        out = T(d);
        return true;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return number->getUInt64(out);
    } else {
        int64_t v = 0;
        if (!number->getSInt64(v) || v < int64_t(std::numeric_limits<T>::min()) ||
            v > int64_t(std::numeric_limits<T>::max()))
            return false;
        out = T(v);
        return true;
    }
}

template <class T> PVArrayRef arrayOf(const T* values, size_t count) {
    std::vector<PVTypeRef> items;
    items.reserve(count);
    for (size_t i = 0; i < count; ++i)
        items.push_back(numberOf(values[i]));
    return PVArray::create(std::move(items));
}

// The value under key as stored (the pair's indexed getters would answer an array's first element).
inline PVTypeRef valueAt(const QJNameValuePair& entry, const char* key) {
    const auto& dictionary = entry.getDictionary();
    if (!dictionary)
        return nullptr;
    const auto found = dictionary->entries().find(key);
    return found == dictionary->entries().end() ? nullptr : found->second;
}

inline PVArrayRef arrayAt(const QJNameValuePair& entry, const char* key, size_t count) {
    auto array = PVCast<PVArray>(valueAt(entry, key));
    return array && array->count() == count ? array : nullptr;
}

// Exactly count numbers of kind T under key.
template <class T> bool readArray(const QJNameValuePair& entry, const char* key, T* out, size_t count) {
    auto array = arrayAt(entry, key, count);
    if (!array)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (!numberAs(array->valueAt(i), out[i]))
            return false;
    return true;
}

template <class T> bool readNumber(const QJNameValuePair& entry, const char* key, T& out) {
    return numberAs(valueAt(entry, key), out);
}

} // namespace qjmtx
