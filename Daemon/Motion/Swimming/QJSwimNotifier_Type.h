#pragma once
// The swim notifier ("QJSwimNotifier") as its clients reach it; notification 0 carries a swim entry.
#include "Daemon/Motion/Swimming/QJSwimEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>

struct QJSwimNotifier_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationSwimEntry = 0;
    struct NotificationData {
        QJSwimEntry entry;
    };
    static constexpr const char* kServiceName = "QJSwimNotifier";
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
        }
    };
};
