/*
 * Holds a peer's address, optional key and type, and copies key bytes in and out; a missing key is
 * logged at construction and at each request for its data, and the caller goes on.
 */
#include "Daemon/Shared/Bluetooth/QJRangingPeerInternal.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <cstring>

namespace {
PVLogRef proximityLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Proximity");
    return log;
}
} // namespace

QJRangingPeerInternal::QJRangingPeerInternal(uint64_t macAddress, std::optional<SecureKey> key, int32_t type)
    : fMacAddress(macAddress), fKey(key), fType(type) {
    if (!fKey)
        QJ_COMMON_LOG(proximityLog(), kPVLogTypeDefault, 2, "WRTT: peer without a key");
}

std::optional<QJRangingPeerInternal::SecureKey> QJRangingPeerInternal::keyFromBytes(const uint8_t* bytes,
                                                                                    size_t length) {
    // The exact length check makes the fixed-size copy below valid: 63 bytes would be read past
    // their end and 65 would be cut short, so both give no key.
    if (!bytes || length != kQJMaxNumberOfBytesInSecureKey)
        return std::nullopt;
    SecureKey key;
    std::memcpy(key.data(), bytes, key.size());
    return key;
}

PVDataRef QJRangingPeerInternal::getSecureRangingKeyID() const {
    if (!fKey) {
        QJ_COMMON_LOG(proximityLog(), kPVLogTypeDefault, 2, "WRTT: No key when retrieving data");
        return nullptr;
    }
    return PVData::create(fKey->data(), fKey->size());
}
