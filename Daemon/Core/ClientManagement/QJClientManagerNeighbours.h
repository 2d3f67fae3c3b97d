#pragma once
#include <functional>
// The notifier types of the services the client manager listens to and whose own subsystems are not in
// the daemon yet: carrier settings, the application monitor and
// the Wi-Fi and Bluetooth services. Each is the least the client manager needs: the kind numbers it
// registers for, the data fields it reads and the client that finds the service by name. While a
// service is not in the daemon its client has no proxy and hears nothing.
#include "Daemon/Core/ClientManagement/QJBluetoothServiceTypes.h"
#include "Daemon/Core/ClientManagement/QJNeighbourNotifierType.h"

#include <cstdint>
#include <memory>
#include <string>

struct QJCarrierSettings_Type {
    struct NotificationData {
        int32_t unused = 0;
    };
    using Notifier = QJClientManagerNeighbours::NotifierType<NotificationData>;
    static constexpr const char* kServiceName = "QJCarrierSettings";
};

struct QJAppMonitor_Type {
    struct NotificationData {
        int32_t pid = 0;
        std::string bundleIdentifier;
    };
    using Notifier = QJClientManagerNeighbours::NotifierType<NotificationData>;
    static constexpr const char* kServiceName = "QJAppMonitor";
};

struct QJWifiService_Type {
    struct NotificationData {
        bool power = false;
    };
    using Notifier = QJClientManagerNeighbours::NotifierType<NotificationData>;
    static constexpr const char* kServiceName = "QJWifiService";
};

// Workout detection's directory listing: the entry names of the directory ("." and ".." left out), in
// listing order, until the block answers false; a directory that cannot be read lists nothing.
void QJCommonEnumerateDirectory(const char* path, const std::function<bool(const char*)>& block);
