#pragma once
// The notifier type of a service whose own subsystem is not in the daemon yet: integer kinds, the data a
// listener reads, and the client that finds the service by name (no proxy while the service is absent, so
// the client hears nothing).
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
