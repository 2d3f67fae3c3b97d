#pragma once
// The Wi-Fi service ("QJWifiService") as its clients see it: the notification numbers the location
// components use, their data and the typed client. The service itself comes with the Wi-Fi subsystem;
// until then the vendor has no class for the name and a client registers nothing and hears nothing.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>
#include <optional>

struct QJWifiService_Type {
    enum Notification : int32_t {
        kNotificationPower = 1,
        kNotificationLinkStatus = 6,
        kNotificationScanCache = 12,
    };

    // The associated access point; associated when its channel is 1 or more.
    struct AccessPoint {
        int32_t channel = 0;
    };

    struct NotificationData {
        bool power = false;                     // kNotificationPower: powered
        std::optional<AccessPoint> accessPoint; // kNotificationLinkStatus
    };

    using Notifier = QJNotifier<Notification, NotificationData>;

    // A client of "QJWifiService", called back on its universe's silo.
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(const char* clientName, Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJWifiService", clientName, callback, context, universe);
        }
    };
};
