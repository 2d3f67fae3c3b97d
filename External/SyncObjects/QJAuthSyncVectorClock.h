#pragma once
// QJAuthSyncVectorClock: one counter of the authorization sync's vector clock (a key and a value, each
// optional), carried inside QJPairsyncAuthObject. A plain value.
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <optional>
#include <string>

class QJAuthSyncVectorClock {
public:
    bool hasKey() const { return fKey.has_value(); }
    const std::string& key() const;
    void setKey(std::string key) { fKey = std::move(key); }
    void clearKey() { fKey.reset(); }

    bool hasValue() const { return fValue.has_value(); }
    uint32_t value() const { return fValue.value_or(0); }
    void setValue(uint32_t value) { fValue = value; }
    void setHasValue(bool has);

    bool operator==(const QJAuthSyncVectorClock& other) const = default;
    // The key's hash XOR (value * 2654435761 when present), in 32-bit arithmetic.
    uint32_t hash() const;
    PVDictionaryRef dictionaryRepresentation() const;

private:
    std::optional<std::string> fKey;
    std::optional<uint32_t> fValue;
};
