#pragma once
#include <functional>
// The notifier types of the services the client manager listens to and whose own subsystems are not in
// the daemon yet: carrier settings, the region and beacon-region managers, the application monitor and
// the Wi-Fi and Bluetooth services. Each is the least the client manager needs: the kind numbers it
// registers for, the data fields it reads and the client that finds the service by name. While a
// service is not in the daemon its client has no proxy and hears nothing.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QJClientManagerNeighbours {
template <class Data> struct NotifierType {
    using Notification = int32_t;
    using NotificationData = Data;
    using Notifier = QJNotifier<Notification, NotificationData, char, std::string>;
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
    };
    static std::unique_ptr<Client> create(const char* service, typename Notifier::Client::Callback callback,
                                          void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(service, nullptr, callback, context, universe);
    }
};
} // namespace QJClientManagerNeighbours

struct QJCarrierSettings_Type {
    struct NotificationData {
        int32_t unused = 0;
    };
    using Notifier = QJClientManagerNeighbours::NotifierType<NotificationData>;
    static constexpr const char* kServiceName = "QJCarrierSettings";
};

struct QJFenceManager_Type {
    struct Fence {
        std::string identifier;
        std::string onBehalfOfBundleIdentifier;
        double latitude = 0, longitude = 0, radius = 0;
        int32_t referenceFrame = 0;
        uint32_t monitorFlags = 0;
    };
    struct NotificationData {
        Fence fence;
        std::string clientKey;
    };
    using Notifier = QJClientManagerNeighbours::NotifierType<NotificationData>;
    static constexpr const char* kServiceName = "QJFenceManager";
};

struct QJBTLEFenceManager_Type {
    struct NotificationData {
        std::string clientKey;
        std::string regionIdentifier;
        int32_t error = 0;
    };
    using Notifier = QJClientManagerNeighbours::NotifierType<NotificationData>;
    static constexpr const char* kServiceName = "QJBTLEFenceManager";
};

struct QJAppMonitor_Type {
    struct NotificationData {
        int32_t pid = 0;
        std::string bundleIdentifier;
    };
    using Notifier = QJClientManagerNeighbours::NotifierType<NotificationData>;
    static constexpr const char* kServiceName = "QJAppMonitor";
};

struct QJBluetoothService_Type {
    struct NotificationData {
        bool powered = false;
    };
    using Notifier = QJClientManagerNeighbours::NotifierType<NotificationData>;
    static constexpr const char* kServiceName = "QJBluetoothService";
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
