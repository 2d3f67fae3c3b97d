#pragma once
// The Bluetooth service ("QJBluetoothService") as its clients see it: the notification numbers the
// location controller uses, their data and the typed client. The service comes with the Bluetooth
// subsystem; until then the vendor has no class for the name and a client hears nothing.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>

struct QJBluetoothService_Type {
    enum Notification : int32_t {
        kNotificationDeviceConnected = 4,
        kNotificationDeviceDisconnected = 5, // no Bluetooth device connected any more
        kNotificationPowerChanged = 9,
    };

    struct NotificationData {
        bool power = false; // kNotificationPowerChanged: powered
    };

    using Notifier = QJNotifier<Notification, NotificationData>;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(const char* clientName, Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJBluetoothService", clientName, callback, context, universe);
        }
    };
};
