#pragma once
// QJRangingPeerInternal: a peer to range with by Wi-Fi round-trip time, as the peer-ranging component
// hands it to the Wi-Fi service: its hardware address, its secure ranging key (64 bytes, or none) and the
// number of measurements of a burst. A small stand-in until the Bluetooth and proximity subsystem owns
// the type; the Wi-Fi service reads exactly these three things of it.
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Platform/Core/PVData.h"

#include <array>
#include <cstdint>
#include <optional>

constexpr size_t kQJMaxNumberOfBytesInSecureKey = 64;

class QJRangingPeerInternal {
public:
    using SecureKey = std::array<uint8_t, kQJMaxNumberOfBytesInSecureKey>;

    QJRangingPeerInternal(QJMacAddress mac, std::optional<SecureKey> key, int32_t measurementCount)
        : fMac(mac), fKey(key), fMeasurementCount(measurementCount) {}

    const QJMacAddress& mac() const { return fMac; }
    int32_t measurementCount() const { return fMeasurementCount; }
    bool hasKey() const { return fKey.has_value(); }
    // The key as 64 bytes of data; null (with "WRTT: No key when retrieving data") when the peer has none.
    PVDataRef getSecureRangingKeyID() const;

private:
    QJMacAddress fMac;
    std::optional<SecureKey> fKey;
    int32_t fMeasurementCount = 0;
};
