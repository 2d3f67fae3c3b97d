#pragma once
// The screener's input made from arbitrary bytes, as a fix record (140 bytes), a compact private record
// (192 bytes) and one flag byte would arrive from outside: shared by the random-input test and the fuzz
// target. Short input is padded with zeros.
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr size_t kQJNmeaScreenerInputSize =
    kQJDaemonLocationByteSize + kQJClientLocationPrivateByteSize + 1;

inline QJLocationProvider_Type::NotificationData QJNmeaScreenerInputFromBytes(const uint8_t* data,
                                                                              size_t size) {
    uint8_t bytes[kQJNmeaScreenerInputSize] = {};
    if (data && size)
        std::memcpy(bytes, data, std::min(size, sizeof bytes));
    QJLocationProvider_Type::NotificationData input;
    QJDaemonLocationFromBytes(bytes, kQJDaemonLocationByteSize, input.location);
    QJClientLocationPrivate compact;
    QJClientLocationPrivateFromBytes(bytes + kQJDaemonLocationByteSize, kQJClientLocationPrivateByteSize,
                                     compact);
    input.locationPrivate = QJDaemonLocationPrivate::fromClient(compact);
    input.locationPrivate.isMatcherPropagatedCoordinates = (bytes[kQJNmeaScreenerInputSize - 1] & 1) != 0;
    return input;
}
