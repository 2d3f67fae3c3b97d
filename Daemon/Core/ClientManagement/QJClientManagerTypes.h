#pragma once
// The client manager ("QJClientManager") as the location components see it: the notification numbers,
// their data and the typed client. The client manager comes with client management; until then the
// vendor has no class for the name and a client hears nothing.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>

struct QJClientManager_Type {
    enum Notification : int32_t {
        kNotificationReset = 0,
        kNotificationAuthorization = 2,
        kNotificationLocationServicesStatus = 4,
    };

    struct NotificationData {
        int32_t locationServicesState = 0; // kNotificationLocationServicesStatus: 1 on
    };

    using Notifier = QJNotifier<Notification, NotificationData>;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(const char* clientName, Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJClientManager", clientName, callback, context, universe);
        }
    };
};
