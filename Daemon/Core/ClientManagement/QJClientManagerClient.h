#pragma once
// QJClientManager_Type::Client: a notifier client of the client manager's service ("QJClientManager"),
// made on the caller's silo and called back there with (0, kind, data, context). Registration
// information is never read; registrations pass none. The region, significant-change and visit services
// report their clients' use through its three convenience calls.
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <memory>

using QJClientManagerNotifier =
    QJNotifier<QJClientManager_Type::Notification, QJClientManager_Type::NotificationData, char, char>;

class QJClientManager_Type::Client : public QJClientManagerNotifier::Client {
public:
    Client(const char* delegateEntityName, Callback callback, void* context,
           const std::shared_ptr<QJIntersiloUniverse>& universe)
        : QJClientManagerNotifier::Client("QJClientManager", delegateEntityName, callback, context, universe),
          fUniverse(universe) {}

    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(nullptr, callback, context, universe);
    }
    static std::unique_ptr<Client> create(const char* delegateEntityName, Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(delegateEntityName, callback, context, universe);
    }

    // Region type 0 beacon regions, 1 circular regions.
    void setClientsRegionOfType(const Name& identity, int32_t regionType, bool active) {
        if (auto service = serviceProxy())
            service->setClientsRegionOfTypeTo(QJNotifierData::copyOf(identity), regionType, active);
    }
    void setClientsSignificantLocationChange(const Name& identity, bool active) {
        if (auto service = serviceProxy())
            service->setClientsSignificantLocationChangeTo(QJNotifierData::copyOf(identity), active);
    }
    void setClientsSignificantLocationVisit(const Name& identity, bool active) {
        if (auto service = serviceProxy())
            service->setClientsSignificantLocationVisitTo(QJNotifierData::copyOf(identity), active);
    }

private:
    const std::shared_ptr<QJClientManagerProtocol>& serviceProxy() {
        if (!fService && fUniverse)
            fService =
                fUniverse->vendor()->template proxyForService<QJClientManagerProtocol>("QJClientManager");
        return fService;
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJClientManagerProtocol> fService;
};
