#pragma once
// QJClientManager_Type::Client: a notifier client of the client manager's service ("QJClientManager"),
// made on the caller's silo and called back there with (0, kind, data, context). Registration
// information is never read; registrations pass none.
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <memory>

using QJClientManagerNotifier =
    QJNotifier<QJClientManager_Type::Notification, QJClientManager_Type::NotificationData, char, char>;

class QJClientManager_Type::Client : public QJClientManagerNotifier::Client {
public:
    using QJClientManagerNotifier::Client::Client;

    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>("QJClientManager", nullptr, callback, context, universe);
    }
    static std::unique_ptr<Client> create(const char* delegateEntityName, Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>("QJClientManager", delegateEntityName, callback, context, universe);
    }
};
