#pragma once
// QJRangingPeerInternal: one peer to range with by Wi-Fi round-trip time, as a client session builds it
// for the peer-ranging service and the Wi-Fi service reads it: the peer's hardware address as a number,
// its secure ranging key (exactly 64 bytes, or none) and its type (for a client's peer the session's
// burst size, which the Wi-Fi service asks the platform for as the measurement count).
#include "Platform/Core/PVData.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

constexpr size_t kQJMaxNumberOfBytesInSecureKey = 64;

class QJRangingPeerInternal {
public:
    using SecureKey = std::array<uint8_t, kQJMaxNumberOfBytesInSecureKey>;

    // Without a key it logs "WRTT: peer without a key".
    QJRangingPeerInternal(uint64_t macAddress, std::optional<SecureKey> key, int32_t type);

    // The key of bytes that are exactly a key's length; none for any other length.
    static std::optional<SecureKey> keyFromBytes(const uint8_t* bytes, size_t length);

    uint64_t macAddress() const { return fMacAddress; }
    int32_t type() const { return fType; }
    bool hasKey() const { return fKey.has_value(); }
    const std::optional<SecureKey>& secureKey() const { return fKey; }
    // The key as 64 bytes of data; null (with "WRTT: No key when retrieving data") when the peer has none.
    PVDataRef getSecureRangingKeyID() const;

private:
    uint64_t fMacAddress = 0;
    std::optional<SecureKey> fKey;
    int32_t fType = 0;
};
