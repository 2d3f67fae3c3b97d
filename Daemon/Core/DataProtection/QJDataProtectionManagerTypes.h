#pragma once
// The data-protection manager's notifications, their data and its client.
//   0  kNotificationEncryptedDataAvailability: data.availability (0 unavailable: the device is locked)
//   1  kNotificationDeviceUnlockedSinceFirstBoot: data.deviceUnlockedSinceBoot
// Each notification fills only its own field. Both are kept as the notification's last data, so a client
// learns the current state as soon as it registers.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>

struct QJDataProtectionManager_Type {
    enum Notification : int32_t {
        kNotificationEncryptedDataAvailability = 0,
        kNotificationDeviceUnlockedSinceFirstBoot = 1,
    };

    enum DataAvailability : int32_t {
        kDataAvailabilityUnavailable = 0,
        kDataAvailabilityAvailable = 1,
    };

    struct NotificationData {
        DataAvailability availability = kDataAvailabilityAvailable;
        bool deviceUnlockedSinceBoot = false;
    };

    using Notifier = QJNotifier<Notification, NotificationData, char, char>;

    // A client of the service "QJDataProtectionManager", called back on its universe's silo.
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe,
                                              const char* entityName = nullptr) {
            return std::make_unique<Client>("QJDataProtectionManager", entityName, callback, context,
                                            universe);
        }
    };
};
