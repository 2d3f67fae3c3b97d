#pragma once
// The Bluetooth service ("QJBluetoothService", Daemon/Shared/Bluetooth/QJBluetoothService.h) as its clients
// see it: the notification kinds, a device as read from the platform, the payload of every kind and the
// typed client. A client registers for kinds without registration information; kinds 0, 1 to 5 and 9 to
// 11 keep their last data, so a client that registers later hears the current one at once; kinds 6 and 7
// (audio) keep nothing. Every client is called back on its own silo.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

struct QJBluetoothService_Type {
    static constexpr const char* kServiceName = "QJBluetoothService";

    // A plain integer kind.
    using Notification = int32_t;
    static constexpr Notification kNotificationAvailability = 0; // session attached and set up, or lost
    static constexpr Notification kNotificationDiscoveryEvent0 = 1;
    static constexpr Notification kNotificationDiscoveryEvent2 = 2;
    static constexpr Notification kNotificationDiscoveryEvent1 = 3;
    static constexpr Notification kNotificationDeviceConnected = 4; // a device connected
    static constexpr Notification kNotificationDeviceDisconnected = 5; // a device disconnected services
    static constexpr Notification kNotificationAudioConnected = 6;
    static constexpr Notification kNotificationAudioDisconnected = 7;
    static constexpr Notification kNotificationPowerState = 9;        // the module's power was read
    static constexpr Notification kNotificationServiceConnected = 10; // a device connected services
    static constexpr Notification kNotificationConnectionLost = 11;   // a device vanished from the list

    // One device as read from the platform.
    struct Device {
        double timestamp = 0; // absolute time the record was read
        std::string address;  // the platform's text form, six hexadecimal fields separated by ":"
        std::string name;
        std::string defaultName;
        uint32_t deviceClass = 0;
        uint32_t deviceType = 0; // clients recognise car kits by it
        uint32_t attributes = 0; // discovery notifications (1, 2, 3) only
        uint32_t connectedServices = 0;
        bool isVeltrixAudioDevice = false;
    };

    // The payload of every kind; fields not named for a kind are zero or empty.
    struct NotificationData {
        bool available = false; // kind 0
        Device device;          // kinds 1 to 7, 10 and 11
        bool spareFlag = false;
        bool powered = false;     // kind 9
        uint32_t serviceMask = 0; // kinds 4, 5, 6, 7, 10 and 11
        int32_t result = 0;       // the platform event's result code (0: success)
    };

    using Notifier = QJNotifier<Notification, NotificationData, char, char>;

    // Registrations carry no information.
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
        }
        static std::unique_ptr<Client> create(const char* clientName, Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>(kServiceName, clientName, callback, context, universe);
        }
    };
};
