#pragma once
// The vehicle connection notifier ("QJVehicleConnectionNotifier", Daemon/Shared/VehicleConnection) as its
// clients see it: the connection record, which is both the payload of notification 0 (the vehicle
// connection changed) and the answer of the queries, and the typed client. Registrations carry nothing.
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// One vehicle connection: when the current or last one began and ended (absolute seconds; -1 while open
// or when there was none), the connected device's identifier (a hands-free unit's Bluetooth address, or
// the car accessory's identifier; always terminated) and when the user was seen leaving the vehicle
// after the last disconnect (-1: not, or not yet).
struct QJVehicleConnection {
    static constexpr size_t kDeviceIdBytes = 256;

    double startTime = -1;
    double endTime = -1;
    char deviceId[kDeviceIdBytes] = {};
    double exitTime = -1;

    bool isOpen() const { return startTime > 0 && endTime < 0; }
    std::string deviceIdText() const { return std::string(deviceId, ::strnlen(deviceId, kDeviceIdBytes)); }
    // Keeps at most 255 bytes.
    void setDeviceId(std::string_view text) {
        const size_t n = text.size() < kDeviceIdBytes - 1 ? text.size() : kDeviceIdBytes - 1;
        std::memcpy(deviceId, text.data(), n);
        std::memset(deviceId + n, 0, kDeviceIdBytes - n);
    }
};

constexpr const char* kQJVehicleConnectionNotifierServiceName = "QJVehicleConnectionNotifier";

struct QJVehicleConnectionNotifier_Type {
    static constexpr const char* kServiceName = kQJVehicleConnectionNotifierServiceName;
    enum Notification : int32_t { kNotificationVehicleConnection = 0 };
    using NotificationData = QJVehicleConnection;
    using Notifier = QJNotifier<Notification, NotificationData>;
    using Client = QJNamedNotifierClient<QJVehicleConnectionNotifier_Type>;
};
