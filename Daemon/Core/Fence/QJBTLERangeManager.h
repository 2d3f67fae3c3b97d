#pragma once
// QJBTLERangeManager: what the service "QJBTLERangeManager" offers its clients: a notifier of ranging
// reports, registered with the monitored regions a client wants ranged. The working object is
// QJBTLERangeManagerConcrete; everything runs on "QJBTLERangeManagerSilo" under the notifier's mutex.
#include "Daemon/Core/Fence/QJBTLERangeManager_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <string>

class QJBTLERangeManager : public QJBTLERangeManager_Type::Notifier {
public:
    explicit QJBTLERangeManager(const std::shared_ptr<QJIntersiloUniverse>& universe)
        : QJBTLERangeManager_Type::Notifier("QJBTLERangeManager-Notifier", universe) {}
    ~QJBTLERangeManager() override = default;

    std::string notificationName(QJBTLERangeManager_Type::Notification n) override {
        return std::to_string(n);
    }

    // Whether ranging is offered at all.
    virtual bool isRangingAvailable() = 0;
};
